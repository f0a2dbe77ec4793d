/*
 * Maps free text from other tools to an engine by looking for known fragments in it.
 * engine_from_name lower-cases a copy, walks the table from the top and lets the first row found
 * decide, so the order of the rows is part of the rule.
 */
#include "store/import/engine_names.h"

#include <array>
#include <string>
#include <utility>

namespace zv::store::import {
namespace {

using core::EngineKind;
using Row = std::pair<std::string_view, std::optional<EngineKind>>;

// Searched in order: the specific fragments stand before the general ones
// that also occur in the same names ("redshift" before "postgre").
constexpr std::array<Row, 32> kFragments = {{
    {"redshift", EngineKind::redshift},       {"greenplum", EngineKind::greenplum},
    {"greengage", EngineKind::greenplum},     {"cloudberry", EngineKind::greenplum},
    {"libsql", std::nullopt},                 {"cockroach", EngineKind::cockroachdb},
    {"mariadb", EngineKind::mariadb},         {"singlestore", EngineKind::singlestore},
    {"memsql", EngineKind::singlestore},      {"mysql", EngineKind::mysql},
    {"postgre", EngineKind::postgres},        {"pgsql", EngineKind::postgres},
    {"sqlserver", EngineKind::sqlserver},     {"sql server", EngineKind::sqlserver},
    {"mssql", EngineKind::sqlserver},         {"jtds", EngineKind::sqlserver},
    {"oracle", EngineKind::oracle},           {"clickhouse", EngineKind::clickhouse},
    {"duckdb", EngineKind::duckdb},           {"sqlite", EngineKind::sqlite},
    {"snowflake", EngineKind::snowflake},     {"vertica", EngineKind::vertica},
    {"valkey", EngineKind::valkey},           {"dragonfly", EngineKind::dragonfly},
    {"redis", EngineKind::redis},             {"mongo", EngineKind::mongodb},
    {"dynamo", EngineKind::dynamodb},         {"scylla", EngineKind::scylladb},
    {"cassandra", EngineKind::cassandra},     {"elastic", EngineKind::elasticsearch},
    {"opensearch", EngineKind::elasticsearch}, {"neo4j", EngineKind::neo4j},
}};

}  // namespace

std::optional<EngineKind> engine_from_name(std::string_view text) {
  std::string lower(text);
  // Only ASCII letters change, whatever the locale; bytes of multi-byte characters pass through
  // untouched. Fragments in the table must therefore be lower case, or they could never match.
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& [fragment, engine] : kFragments) {
    // A matching row without an engine ends the search too: "libsql-sqlite" stops at "libsql" and
    // gives nullopt, never reaching "sqlite".
    if (lower.find(fragment) != std::string::npos) return engine;
  }
  return std::nullopt;
}

}  // namespace zv::store::import
