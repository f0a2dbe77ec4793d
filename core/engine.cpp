/*
 * Answers questions about an engine kind from constant tables and two switches, and writes the
 * answers as JSON. The tables are indexed by enum value, so their order must follow the enums in
 * engine.h; the name readers search the same tables backwards. A kind's descriptor and name come
 * from tables, its flavor and features from switches, so a new kind touches all four.
 * write_engine_list_entry joins descriptor and name with the availability and capabilities its
 * caller passes.
 */
#include "core/engine.h"

#include "core/json/json.h"

namespace zv::core {
namespace {

using G = EngineGroup;
using P = EnginePriority;
using K = EngineKind;

// Row i must describe the kind with value i, since engine_descriptor looks up by position and does
// not compare the kind field. A surplus row fails to compile, but a missing one does not: the last
// element would be zero-filled and claim to be postgres, value 0. A nullopt port marks a kind
// without a default port.
constexpr std::array<EngineDescriptor, kEngineKindCount> kDescriptors = {{
    {K::postgres, "PostgreSQL", "Pg", 250, G::relational, "SQL", 5432, "5432 · SQL · v12–17",
     "Versions 12–17 · also Timescale, Supabase, Neon", P::mvp},
    {K::mysql, "MySQL", "My", 220, G::relational, "SQL", 3306, "3306 · SQL · v5.7–8.4",
     "Versions 5.7–8.4", P::p0},
    {K::mariadb, "MariaDB", "Ma", 60, G::relational, "SQL", 3306, "3306 · SQL · v10.6–11",
     "Versions 10.6–11 · MySQL adapter", P::p0},
    {K::singlestore, "SingleStore", "S2", 290, G::analytical, "SQL", 3306,
     "3306 · MySQL wire · v8–9", "Versions 8–9 (tested 9.1) · MySQL adapter", P::p2},
    {K::sqlite, "SQLite", "Sl", 200, G::relational, "SQL", std::nullopt, "local file · SQL",
     "Local database file", P::p0},
    {K::sqlserver, "SQL Server", "Ms", 0, G::relational, "T-SQL", 1433, "1433 · T-SQL · 2017–2022",
     "2017–2022", P::p1},
    {K::oracle, "Oracle", "Or", 15, G::relational, "PL/SQL", 1521, "1521 · PL/SQL · 19c–23ai",
     "19c–23ai", P::p2},
    {K::cockroachdb, "CockroachDB", "Cr", 280, G::relational, "SQL", 26257, "26257 · Postgres wire",
     "Postgres wire protocol", P::p2},
    {K::redshift, "Amazon Redshift", "Rs", 235, G::analytical, "SQL", 5439, "5439 · Postgres wire",
     "Provisioned and Serverless · password sign-in", P::p2},
    {K::greenplum, "Greenplum", "Gp", 165, G::analytical, "SQL", 5432, "5432 · SQL · v6–7",
     "Greenplum 6–7 · also Apache Cloudberry", P::p2},
    {K::clickhouse, "ClickHouse", "Ch", 95, G::analytical, "SQL", 8123, "8123 · SQL",
     "Read-heavy analytics", P::p1},
    {K::duckdb, "DuckDB", "Dk", 85, G::analytical, "SQL", std::nullopt, "local file · SQL",
     "Local files, Parquet and CSV", P::p2},
    {K::snowflake, "Snowflake", "Sf", 210, G::analytical, "SQL", 443, "HTTPS · SQL",
     "Cloud warehouse", P::p2},
    {K::bigquery, "BigQuery", "Bq", 235, G::analytical, "GoogleSQL", std::nullopt,
     "HTTPS · GoogleSQL", "Google Cloud warehouse · REST API v2", P::p2},
    {K::vertica, "Vertica", "Vt", 125, G::analytical, "SQL", 5433, "5433 · SQL · v12–26",
     "OpenText Vertica 12–26 · columnar MPP", P::p2},
    {K::redis, "Redis", "Rd", 25, G::key_value, "Commands", 6379, "6379 · commands · v6–7",
     "Versions 6–7", P::p1},
    {K::valkey, "Valkey", "Vk", 175, G::key_value, "Commands", 6379, "6379 · Redis-compatible",
     "Redis-compatible", P::p2},
    {K::dragonfly, "Dragonfly", "Df", 265, G::key_value, "Commands", 6379,
     "6379 · Redis-compatible", "Redis-compatible (Dragonfly 1.x)", P::p2},
    {K::mongodb, "MongoDB", "Mg", 145, G::document, "MQL", 27017, "27017 · MQL · v5–8",
     "Versions 5–8", P::p2},
    {K::dynamodb, "DynamoDB", "Dy", 330, G::document, "PartiQL", 443, "AWS · PartiQL",
     "AWS or DynamoDB Local", P::p2},
    {K::cassandra, "Cassandra", "Cs", 300, G::wide_column, "CQL", 9042, "9042 · CQL · v4–5",
     "Versions 4–5", P::p2},
    {K::scylladb, "ScyllaDB", "Sc", 330, G::wide_column, "CQL", 9042, "9042 · CQL",
     "Cassandra adapter", P::p2},
    {K::elasticsearch, "Elasticsearch", "Es", 55, G::search_graph, "Query DSL", 9200,
     "9200 · Query DSL", "Also OpenSearch", P::p2},
    {K::neo4j, "Neo4j", "N4", 190, G::search_graph, "Cypher", 7474, "7474 · Cypher (HTTP)",
     "Graph · Neo4j 5.19+ Query API", P::p2},
    {K::libsql, "libSQL", "Ls", 170, G::relational, "SQL", 443, "HTTPS · SQLite (Hrana)",
     "Turso or self-hosted sqld", P::p2},
    {K::d1, "Cloudflare D1", "D1", 45, G::relational, "SQL", 443, "Cloudflare API · SQLite",
     "Serverless SQLite on Cloudflare", P::p2},
}};

// Position equals enum value here too: "d1" is entry 25, the last of 26. These texts are both the
// JSON "engine" values and the input of engine_kind_from_name, so a changed spelling changes both.
constexpr std::array<std::string_view, kEngineKindCount> kKindNames = {
    "postgres", "mysql",     "mariadb",   "singlestore", "sqlite",    "sqlserver", "oracle",
    "cockroachdb", "redshift", "greenplum", "clickhouse", "duckdb",   "snowflake", "bigquery",
    "vertica",  "redis",     "valkey",    "dragonfly",   "mongodb",   "dynamodb",  "cassandra",
    "scylladb", "elasticsearch", "neo4j", "libsql",      "d1",
};

// Flavors have their own numbering, so a kind must go through engine_flavor and not be cast:
// sqlite is kind 4 but flavor 6, and redis is kind 15 but flavor 12.
constexpr std::array<std::string_view, kSqlFlavorCount> kFlavorNames = {
    "postgres", "mysql",   "sqlserver", "oracle", "clickhouse", "duckdb", "sqlite",    "snowflake",
    "bigquery", "vertica", "mongodb",   "partiql", "redis",     "cql",    "query_dsl", "cypher",
};

// The size is a plain 6, not a shared count, so a group added to the enum needs both a name and a
// larger size here, or the lookup reads past the end.
constexpr std::array<std::string_view, 6> kGroupNames = {
    "relational", "analytical", "key_value", "document", "wide_column", "search_graph",
};

constexpr std::array<std::string_view, 4> kPriorityNames = {"MVP", "P0", "P1", "P2"};

// Builds a feature set from a row of the capability table, flags in JSON order.
constexpr EngineFeatures row(bool explorer, bool query_editor, bool grid_edit, bool import_export,
                             bool cancel, bool ddl, bool schemas, bool materialized_views,
                             bool explain, bool monitoring, bool transactions, bool schema_diff,
                             bool backup) {
  // Thirteen bools are matched by position alone, so two swapped arguments still compile. The
  // order must be that of the EngineFeatures fields.
  return EngineFeatures{explorer,  query_editor, grid_edit,  import_export, cancel,
                        ddl,       schemas,      materialized_views, explain, monitoring,
                        transactions, schema_diff, backup};
}

constexpr bool Y = true;
constexpr bool N = false;

}  // namespace

// There is no bounds check: a kind cast from a number must be below 26. The reference points into
// the constant table and stays valid for the whole run.
const EngineDescriptor& engine_descriptor(EngineKind kind) {
  return kDescriptors[static_cast<std::size_t>(kind)];
}

const std::array<EngineDescriptor, kEngineKindCount>& engine_descriptors() { return kDescriptors; }

std::string_view display_name(EngineKind kind) { return engine_descriptor(kind).name; }

// Folds the 26 kinds into 16 flavors by query language, not by group: SingleStore is analytical
// yet maps to mysql. Without a default label, compilers that warn on incomplete switches can point
// out a new kind.
SqlFlavor engine_flavor(EngineKind kind) {
  switch (kind) {
    case K::postgres:
    case K::cockroachdb:
    case K::redshift:
    case K::greenplum:
      return SqlFlavor::postgres;
    case K::mysql:
    case K::mariadb:
    case K::singlestore:
      return SqlFlavor::mysql;
    case K::sqlite:
    case K::libsql:
    case K::d1:
      return SqlFlavor::sqlite;
    case K::sqlserver:
      return SqlFlavor::sqlserver;
    case K::oracle:
      return SqlFlavor::oracle;
    case K::clickhouse:
      return SqlFlavor::clickhouse;
    case K::duckdb:
      return SqlFlavor::duckdb;
    case K::snowflake:
      return SqlFlavor::snowflake;
    case K::bigquery:
      return SqlFlavor::bigquery;
    case K::vertica:
      return SqlFlavor::vertica;
    case K::redis:
    case K::valkey:
    case K::dragonfly:
      return SqlFlavor::redis;
    case K::mongodb:
      return SqlFlavor::mongodb;
    case K::dynamodb:
      return SqlFlavor::partiql;
    case K::cassandra:
    case K::scylladb:
      return SqlFlavor::cql;
    case K::elasticsearch:
      return SqlFlavor::query_dsl;
    case K::neo4j:
      return SqlFlavor::cypher;
  }
  return SqlFlavor::postgres;
}

EngineFeatures engine_features(EngineKind kind) {
  switch (kind) {
    case K::postgres:
    case K::greenplum:
    case K::cockroachdb:
    case K::redshift: {
      // The PostgreSQL family derives its set from the kind it serves.
      EngineFeatures f = row(Y, Y, Y, Y, Y, Y, Y, Y, Y, Y, Y, Y, Y);
      f.schema_diff = kind != K::redshift;
      f.backup = kind == K::postgres || kind == K::greenplum;
      return f;
    }
    case K::mysql:
    case K::mariadb:
    case K::singlestore:
      return row(Y, Y, Y, Y, Y, Y, N, N, Y, Y, Y, Y, Y);
    case K::sqlserver:
    case K::duckdb:
    case K::vertica:
      return row(Y, Y, Y, Y, Y, Y, Y, N, Y, Y, Y, Y, N);
    case K::oracle:
      return row(Y, Y, Y, Y, Y, Y, Y, Y, Y, Y, Y, Y, N);
    case K::sqlite:
      return row(Y, Y, Y, Y, Y, Y, N, N, Y, N, Y, Y, Y);
    case K::libsql:
      return row(Y, Y, Y, Y, Y, Y, N, N, Y, N, Y, Y, N);
    case K::d1:
      // The three SQLite-flavored kinds differ near the end of the row: sqlite has transactions
      // and backup, libsql has transactions but no backup, d1 has neither.
      return row(Y, Y, Y, Y, Y, Y, N, N, Y, N, N, Y, N);
    case K::clickhouse:
      return row(Y, Y, N, Y, Y, Y, N, Y, Y, Y, N, Y, N);
    case K::snowflake:
      return row(Y, Y, Y, Y, Y, Y, Y, Y, Y, N, Y, Y, N);
    case K::bigquery:
      return row(Y, Y, Y, Y, Y, Y, Y, Y, Y, Y, N, Y, N);
    case K::redis:
    case K::valkey:
    case K::dragonfly:
      return row(Y, Y, Y, Y, Y, N, N, N, N, Y, Y, N, N);
    case K::mongodb:
      return row(Y, Y, Y, Y, Y, N, N, N, Y, Y, Y, N, Y);
    case K::dynamodb:
      return row(Y, Y, Y, Y, Y, N, N, N, N, N, Y, N, N);
    case K::cassandra:
    case K::scylladb:
      return row(Y, Y, Y, Y, Y, Y, N, Y, Y, Y, N, Y, N);
    case K::elasticsearch:
      return row(Y, Y, Y, Y, Y, N, N, N, Y, Y, N, N, N);
    case K::neo4j:
      return row(Y, Y, N, Y, Y, N, N, N, Y, Y, Y, N, N);
  }
  // A value outside the enum gets every flag off, whereas engine_flavor answers postgres for it.
  return EngineFeatures{};
}

std::string_view engine_kind_name(EngineKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }

// Scans for an exact, case-sensitive match and casts the index back to the enum, the reverse of
// engine_kind_name. The display name "PostgreSQL" gives nullopt, while "postgres" matches at index
// 0.
std::optional<EngineKind> engine_kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kKindNames.size(); ++i) {
    if (kKindNames[i] == name) return static_cast<EngineKind>(i);
  }
  return std::nullopt;
}

std::string_view sql_flavor_name(SqlFlavor flavor) {
  return kFlavorNames[static_cast<std::size_t>(flavor)];
}

std::optional<SqlFlavor> sql_flavor_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kFlavorNames.size(); ++i) {
    if (kFlavorNames[i] == name) return static_cast<SqlFlavor>(i);
  }
  return std::nullopt;
}

std::string_view engine_group_name(EngineGroup group) {
  return kGroupNames[static_cast<std::size_t>(group)];
}

std::string_view engine_priority_name(EnginePriority priority) {
  return kPriorityNames[static_cast<std::size_t>(priority)];
}

const std::array<std::string_view, kEngineKindCount>& engine_kind_names() { return kKindNames; }
const std::array<std::string_view, kSqlFlavorCount>& sql_flavor_names() { return kFlavorNames; }

void write_features_json(std::string& out, const EngineFeatures& f) {
  json::Writer w(out);
  w.begin_object();
  w.member("explorer", f.explorer);
  w.member("query_editor", f.query_editor);
  w.member("grid_edit", f.grid_edit);
  w.member("import_export", f.import_export);
  w.member("cancel", f.cancel);
  w.member("ddl", f.ddl);
  w.member("schemas", f.schemas);
  w.member("materialized_views", f.materialized_views);
  w.member("explain", f.explain);
  w.member("monitoring", f.monitoring);
  w.member("transactions", f.transactions);
  w.member("schema_diff", f.schema_diff);
  w.member("backup", f.backup);
  w.end_object();
}

// Writes one bare object with no comma or bracket around it; a caller that builds a list adds
// those between calls.
void write_engine_list_entry(std::string& out, EngineKind kind, bool available,
                             const EngineFeatures& capabilities) {
  const EngineDescriptor& d = engine_descriptor(kind);
  json::Writer w(out);
  w.begin_object();
  w.member("engine", engine_kind_name(d.kind));
  w.member("name", d.name);
  w.member("mark", d.mark);
  w.member_u64("hue", d.hue);
  w.member("group", engine_group_name(d.group));
  w.member("language", d.language);
  w.key("default_port");
  if (d.default_port) {
    w.uint64(*d.default_port);
  } else {
    w.null();
  }
  w.member("summary", d.summary);
  w.member("versions", d.versions);
  w.member("priority", engine_priority_name(d.priority));
  w.member("available", available);
  // Neither flag is part of the descriptor; both are decided here by kind. A missing port does not
  // imply file_based: BigQuery has no default port and still gets false.
  w.member("beta", kind == K::redshift || kind == K::dynamodb);
  w.member("file_based", kind == K::sqlite || kind == K::duckdb);
  // write_features_json opens a Writer of its own, so the nested object is built in a separate
  // string and then goes in whole as a raw value.
  std::string caps;
  // The caller's flags count only when the engine is available; otherwise a default EngineFeatures
  // writes thirteen false values.
  write_features_json(caps, available ? capabilities : EngineFeatures{});
  w.key("capabilities").raw(caps);
  w.end_object();
}

}  // namespace zv::core
