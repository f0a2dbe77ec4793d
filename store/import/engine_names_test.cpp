/*
 * Runs one table of names through engine_from_name, covering letter case, fragments inside longer
 * text, names without an engine and texts where several fragments compete.
 */
#include "store/import/engine_names.h"

#include <gtest/gtest.h>

namespace zv::store::import {
namespace {

using core::EngineKind;

TEST(EngineNamesTest, OtherToolsNames) {
  // An empty result has two causes here: "turso" and "BigQuery" contain no fragment, while
  // "libsql-sqlite" hits a row that holds no engine. In the competing cases, such as "MariaDB
  // (MySQL)", both fragments are present, so swapping their rows would change the answer.
  const struct {
    std::string_view text;
    std::optional<EngineKind> engine;
  } cases[] = {
      {"", std::nullopt},
      {"POSTGRESQL", EngineKind::postgres},
      {"PostgreSQL 16", EngineKind::postgres},
      {"org.postgresql.Driver", EngineKind::postgres},
      {"pgsql", EngineKind::postgres},
      {"jdbc:postgresql", EngineKind::postgres},
      {"net.sourceforge.jtds.jdbc.Driver", EngineKind::sqlserver},
      {"Microsoft SQL Server", EngineKind::sqlserver},
      {"SQLSERVER", EngineKind::sqlserver},
      {"mongodb+srv", EngineKind::mongodb},
      {"DynamoDB", EngineKind::dynamodb},
      {"OpenSearch", EngineKind::elasticsearch},
      {"libsql-sqlite", std::nullopt},
      {"turso", std::nullopt},
      {"BigQuery", std::nullopt},
      {"\xEF\xBC\xAD\xEF\xBD\x99\xEF\xBC\xB3\xEF\xBC\xB1\xEF\xBC\xAC", std::nullopt},  // full-width MySQL
      {"greengage", EngineKind::greenplum},
      {"Cloudberry", EngineKind::greenplum},
      // The order decides between fragments that occur together.
      {"Amazon Redshift (postgresql)", EngineKind::redshift},
      {"CockroachDB postgres", EngineKind::cockroachdb},
      {"MariaDB (MySQL)", EngineKind::mariadb},
      {"memsql-mysql", EngineKind::singlestore},
      {"Valkey redis", EngineKind::valkey},
      {"dragonfly-redis", EngineKind::dragonfly},
      {"ScyllaDB Cassandra", EngineKind::scylladb},
  };
  // The text is printed on failure, since all cases share this one line.
  for (const auto& c : cases) EXPECT_EQ(engine_from_name(c.text), c.engine) << c.text;
}

}  // namespace
}  // namespace zv::store::import
