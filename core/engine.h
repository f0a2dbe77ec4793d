#pragma once

// Engine kinds, their constant descriptors, capability flags and query languages.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zv::core {

enum class EngineKind : std::uint8_t {
  postgres, mysql, mariadb, singlestore, sqlite, sqlserver, oracle, cockroachdb, redshift,
  greenplum, clickhouse, duckdb, snowflake, bigquery, vertica, redis, valkey, dragonfly,
  mongodb, dynamodb, cassandra, scylladb, elasticsearch, neo4j, libsql, d1,
};
inline constexpr std::size_t kEngineKindCount = 26;

/// The query language of a session.
enum class SqlFlavor : std::uint8_t {
  postgres, mysql, sqlserver, oracle, clickhouse, duckdb, sqlite, snowflake, bigquery, vertica,
  mongodb, partiql, redis, cql, query_dsl, cypher,
};
inline constexpr std::size_t kSqlFlavorCount = 16;

enum class EngineGroup : std::uint8_t { relational, analytical, key_value, document, wide_column, search_graph };
enum class EnginePriority : std::uint8_t { mvp, p0, p1, p2 };

/// The thirteen capability flags, in the order of their JSON keys.
struct EngineFeatures {
  bool explorer = false;
  bool query_editor = false;
  bool grid_edit = false;
  bool import_export = false;
  bool cancel = false;
  bool ddl = false;
  bool schemas = false;
  bool materialized_views = false;
  bool explain = false;
  bool monitoring = false;
  bool transactions = false;
  bool schema_diff = false;
  bool backup = false;

  bool operator==(const EngineFeatures&) const = default;
};

struct EngineDescriptor {
  EngineKind kind;
  std::string_view name;
  std::string_view mark;
  std::uint16_t hue;
  EngineGroup group;
  std::string_view language;
  std::optional<std::uint16_t> default_port;
  std::string_view summary;
  std::string_view versions;
  EnginePriority priority;
};

/// The constant record of a kind; every kind has exactly one.
const EngineDescriptor& engine_descriptor(EngineKind kind);
/// All 26 records in kind order.
const std::array<EngineDescriptor, kEngineKindCount>& engine_descriptors();

/// "PostgreSQL", "Cloudflare D1", ...
std::string_view display_name(EngineKind kind);
/// The query language an engine's sessions speak.
SqlFlavor engine_flavor(EngineKind kind);
/// The constant features an engine's adapter reports.
EngineFeatures engine_features(EngineKind kind);

std::string_view engine_kind_name(EngineKind kind);
std::optional<EngineKind> engine_kind_from_name(std::string_view name);
std::string_view sql_flavor_name(SqlFlavor flavor);
std::optional<SqlFlavor> sql_flavor_from_name(std::string_view name);
std::string_view engine_group_name(EngineGroup group);
std::string_view engine_priority_name(EnginePriority priority);

/// The names in declaration order, for readers and their refusals.
const std::array<std::string_view, kEngineKindCount>& engine_kind_names();
const std::array<std::string_view, kSqlFlavorCount>& sql_flavor_names();

/// Appends the thirteen-key object.
void write_features_json(std::string& out, const EngineFeatures& f);

/// One entry of the engine list: the descriptor, then `available`, `beta`,
/// `file_based` and `capabilities` (all false when not available).
void write_engine_list_entry(std::string& out, EngineKind kind, bool available,
                             const EngineFeatures& capabilities);

}  // namespace zv::core
