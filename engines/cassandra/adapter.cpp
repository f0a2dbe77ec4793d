/*
 * Connects the core adapter interface to CassandraSession for a family of engines that share one
 * implementation. make_adapter settles the engine kind, and the adapter keeps it only to report it
 * back. Both test and connect open a session; connect hands it to the caller, while test reads its
 * server info and lets it go.
 */
#include "engines/cassandra/adapter.h"

#include <algorithm>

#include "engines/cassandra/session.h"

namespace zv::engines::cassandra {
namespace {

class CassandraAdapter final : public core::Adapter {
 public:
  explicit CassandraAdapter(core::EngineKind kind) : kind_(kind) {}
  core::EngineKind kind() const override { return kind_; }
  core::EngineFeatures features() const override { return cassandra_features(); }

  // Nothing runs on a test's session: dropping it closes its connections.
  core::Result<core::ServerInfo> test(const core::ConnectionRequest& request) override {
    ZV_ASSIGN_OR_RETURN(std::shared_ptr<CassandraSession> session, CassandraSession::open(request));
    return session->info();
  }

  core::Result<std::shared_ptr<core::Session>> connect(
      const core::ConnectionRequest& request) override {
    // A failed open returns its error from here, so a session that is handed out has been opened.
    ZV_ASSIGN_OR_RETURN(std::shared_ptr<CassandraSession> session, CassandraSession::open(request));
    return std::shared_ptr<core::Session>(std::move(session));
  }

 private:
  core::EngineKind kind_;
};

}  // namespace

core::EngineFeatures cassandra_features() {
  core::EngineFeatures f;
  f.explorer = f.query_editor = f.grid_edit = f.import_export = f.cancel = f.ddl =
      f.materialized_views = f.explain = f.monitoring = f.schema_diff = true;
  f.schemas = f.transactions = f.backup = false;
  return f;
}

std::shared_ptr<core::Adapter> make_adapter(core::EngineKind kind) {
  if (std::find(kFamilyKinds.begin(), kFamilyKinds.end(), kind) == kFamilyKinds.end())
    kind = core::EngineKind::cassandra;
  return std::make_shared<CassandraAdapter>(kind);
}

}  // namespace zv::engines::cassandra
