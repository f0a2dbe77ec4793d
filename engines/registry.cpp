#include "engines/registry.h"

#include <fmt/format.h>

#if ZV_HAVE_POSTGRES
#include "engines/postgres/adapter.h"
#endif
#if ZV_HAVE_SQLITE
#include "engines/sqlite/adapter.h"
#endif
#if ZV_HAVE_MYSQL
#include "engines/mysql/adapter.h"
#endif
#if ZV_HAVE_MONGODB
#include "engines/mongodb/adapter.h"
#endif
#if ZV_HAVE_DUCKDB
#include "engines/duckdb/adapter.h"
#endif
#if ZV_HAVE_REDIS
#include "engines/redis/adapter.h"
#endif
#if ZV_HAVE_SQLSERVER
#include "engines/sqlserver/adapter.h"
#endif
#if ZV_HAVE_DYNAMODB
#include "engines/dynamodb/adapter.h"
#endif
#if ZV_HAVE_VERTICA
#include "engines/vertica/adapter.h"
#endif
#if ZV_HAVE_BIGQUERY
#include "engines/bigquery/adapter.h"
#endif
#if ZV_HAVE_CLICKHOUSE
#include "engines/clickhouse/adapter.h"
#endif
#if ZV_HAVE_NEO4J
#include "engines/neo4j/adapter.h"
#endif
#if ZV_HAVE_ELASTICSEARCH
#include "engines/elasticsearch/adapter.h"
#endif
#if ZV_HAVE_CASSANDRA
#include "engines/cassandra/adapter.h"
#endif
#if ZV_HAVE_SQLITE_HTTP
#include "engines/sqlite_http/adapter.h"
#endif
#if ZV_HAVE_SNOWFLAKE
#include "engines/snowflake/adapter.h"
#endif
#if ZV_HAVE_ORACLE
#include "engines/oracle/adapter.h"
#endif

namespace zv::engines {

AdapterRegistry AdapterRegistry::with_compiled_engines(const EngineFolders& folders) {
  AdapterRegistry r;
#if ZV_HAVE_POSTGRES
  for (core::EngineKind k : postgres::kFamilyKinds) r.add(postgres::make_adapter(k));
#endif
#if ZV_HAVE_SQLITE
  r.add(sqlite::make_adapter());
#endif
#if ZV_HAVE_MYSQL
  for (core::EngineKind k :
       {core::EngineKind::mysql, core::EngineKind::mariadb, core::EngineKind::singlestore}) {
    r.add(mysql::make_adapter(k));
  }
#endif
#if ZV_HAVE_MONGODB
  r.add(mongodb::make_adapter());
#endif
#if ZV_HAVE_DUCKDB
  r.add(duckdb::make_adapter(folders.private_dir));
#endif
#if ZV_HAVE_REDIS
  for (core::EngineKind k : redis::kFamilyKinds) r.add(redis::make_adapter(k));
#endif
#if ZV_HAVE_SQLSERVER
  r.add(sqlserver::make_adapter());
#endif
#if ZV_HAVE_DYNAMODB
  r.add(dynamodb::make_adapter());
#endif
#if ZV_HAVE_VERTICA
  r.add(vertica::make_adapter());
#endif
#if ZV_HAVE_BIGQUERY
  r.add(bigquery::make_adapter());
#endif
#if ZV_HAVE_CLICKHOUSE
  r.add(clickhouse::make_adapter());
#endif
#if ZV_HAVE_NEO4J
  r.add(neo4j::make_adapter());
#endif
#if ZV_HAVE_ELASTICSEARCH
  r.add(elasticsearch::make_adapter());
#endif
#if ZV_HAVE_CASSANDRA
  for (core::EngineKind k : cassandra::kFamilyKinds) r.add(cassandra::make_adapter(k));
#endif
#if ZV_HAVE_SQLITE_HTTP
  r.add(sqlite_http::make_adapter(core::EngineKind::libsql));
  r.add(sqlite_http::make_adapter(core::EngineKind::d1));
#endif
#if ZV_HAVE_SNOWFLAKE
  r.add(snowflake::make_adapter());
#endif
#if ZV_HAVE_ORACLE
  r.add_lazy(std::make_shared<LazyAdapter>(core::EngineKind::oracle, &oracle::load_adapter));
#endif
  // The other engines register here as their libraries land.
  return r;
}

void AdapterRegistry::add(std::shared_ptr<core::Adapter> adapter) {
  if (!adapter) return;
  auto i = static_cast<std::size_t>(adapter->kind());
  if (i < by_kind_.size()) by_kind_[i] = std::move(adapter);
}

void AdapterRegistry::add_lazy(std::shared_ptr<LazyAdapter> adapter) {
  if (!adapter) return;
  auto i = static_cast<std::size_t>(adapter->kind());
  if (i < lazy_by_kind_.size()) lazy_by_kind_[i] = std::move(adapter);
}

std::vector<std::shared_ptr<LazyAdapter>> AdapterRegistry::lazy_adapters() const {
  std::vector<std::shared_ptr<LazyAdapter>> out;
  for (const auto& a : lazy_by_kind_) {
    if (a) out.push_back(a);
  }
  return out;
}

core::Result<std::shared_ptr<core::Adapter>> LazyAdapter::get() {
  std::lock_guard lock(mu_);
  if (adapter_) return adapter_;
  ZV_ASSIGN_OR_RETURN(std::shared_ptr<core::Adapter> loaded, load_());
  adapter_ = std::move(loaded);
  return adapter_;
}

std::shared_ptr<core::Adapter> AdapterRegistry::get(core::EngineKind kind) const {
  auto i = static_cast<std::size_t>(kind);
  return i < by_kind_.size() ? by_kind_[i] : nullptr;
}

std::vector<std::shared_ptr<core::Adapter>> AdapterRegistry::adapters() const {
  std::vector<std::shared_ptr<core::Adapter>> out;
  for (const auto& a : by_kind_) {
    if (a) out.push_back(a);
  }
  return out;
}

core::Error engine_not_available(core::EngineKind kind) {
  return core::Error::unsupported(
      fmt::format("{} is not available in this build yet.", core::display_name(kind)));
}

core::Result<std::shared_ptr<core::Adapter>> find_adapter(const AdapterRegistry& registry,
                                                          core::EngineKind kind) {
  auto a = registry.get(kind);
  if (a) return a;
  for (const auto& lazy : registry.lazy_adapters()) {
    if (lazy->kind() == kind) return lazy->get();
  }
  return engine_not_available(kind);
}

}  // namespace zv::engines
