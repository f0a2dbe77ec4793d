/*
 * Decides which of truncate, empty and duplicate a table offers for a query language and engine,
 * and turns down a requested change that the decision rules out. table_actions derives a
 * TableActions value from its two arguments alone; check_table_action then holds a SchemaChange
 * against that value, so a caller computes the first and passes it to the second. The notes serve
 * both steps: beside an available action the text is a remark, beside an unavailable one it
 * becomes the error message.
 */
#include "core/table_actions.h"

#include <fmt/format.h>

#include <variant>

#include "core/requests.h"

namespace zv::core {
namespace {

constexpr std::string_view kDocumentNote = "Document collections have no SQL table actions.";
// The single slot takes the name of the missing option, so "CASCADE" gives "This engine has no
// CASCADE for TRUNCATE."
constexpr std::string_view kNoTruncateOption = "This engine has no {} for TRUNCATE.";

constexpr std::string_view kPostgresDuplicate =
    "Copies columns, defaults, constraints, indexes and comments (LIKE \u2026 INCLUDING ALL). "
    "Foreign keys and triggers are not copied; serial columns keep using the original sequence.";
constexpr std::string_view kRedshiftTruncate =
    "TRUNCATE commits the open transaction at once and cannot be rolled back; use Empty to stay "
    "in it.";
constexpr std::string_view kRedshiftDuplicate =
    "Copies columns, defaults, NOT NULL, distribution and sort keys (LIKE \u2026 INCLUDING "
    "DEFAULTS). Primary, unique and foreign keys are not copied.";
constexpr std::string_view kMysqlTruncate =
    "TRUNCATE commits at once, resets AUTO_INCREMENT and fails while other tables' foreign keys "
    "reference the table, unless foreign key checks are turned off.";
constexpr std::string_view kMysqlDuplicate =
    "Copies columns and indexes (CREATE TABLE \u2026 LIKE). Foreign keys and triggers are not "
    "copied.";
constexpr std::string_view kSqlServerTruncate =
    "TRUNCATE resets IDENTITY and is refused while a foreign key references the table; use Empty "
    "instead.";
constexpr std::string_view kSqlServerDuplicate =
    "SELECT \u2026 INTO copies columns and IDENTITY, then the primary key is added. Other "
    "indexes, defaults, foreign keys, checks and triggers are not copied.";
constexpr std::string_view kOracleDuplicate =
    "CREATE TABLE \u2026 AS SELECT copies columns and NOT NULL, then the primary key is added. "
    "Other indexes, defaults, constraints and identity are not copied.";
constexpr std::string_view kClickHouseEmpty = "Runs a lightweight DELETE (MergeTree tables).";
constexpr std::string_view kClickHouseDuplicate =
    "Copies the columns and the table engine with its keys (CREATE TABLE \u2026 AS).";
constexpr std::string_view kDefinitionDuplicate =
    "Copies the table definition (columns, keys, constraints, defaults). Indexes and triggers "
    "are not copied.";
constexpr std::string_view kSqliteTruncate =
    "SQLite has no TRUNCATE: every row is deleted with DELETE.";
constexpr std::string_view kSnowflakeDuplicate =
    "With rows: a zero-copy CLONE. Structure only: CREATE TABLE \u2026 LIKE.";
constexpr std::string_view kBigQueryTruncate =
    "TRUNCATE TABLE keeps the schema, partitioning and clustering.";
constexpr std::string_view kBigQueryDuplicate =
    "With rows: CREATE TABLE \u2026 COPY (partitioning, clustering and options too). Structure "
    "only: CREATE TABLE \u2026 LIKE.";
constexpr std::string_view kVerticaTruncate = "TRUNCATE commits the open transaction at once.";
constexpr std::string_view kVerticaDuplicate =
    "Copies columns, defaults, constraints and projections (CREATE TABLE \u2026 LIKE \u2026 "
    "INCLUDING PROJECTIONS).";
constexpr std::string_view kCqlTruncate = "Every node of the cluster must be up.";
constexpr std::string_view kCqlEmpty =
    "Cassandra deletes rows by partition key only; use Truncate to remove every row.";
constexpr std::string_view kCqlDuplicate = "CQL cannot copy rows from one table into another.";

// The optional is unwrapped by hand because a string_view converts to std::string only explicitly,
// so the two optional types do not convert on their own in the braces.
ActionNote available(std::optional<std::string_view> note = std::nullopt) {
  return {true, note ? std::optional<std::string>(*note) : std::nullopt};
}
// The note is mandatory here, unlike in available(), because check_table_action shows it as the
// reason for the refusal.
ActionNote unavailable(std::string_view note) { return {false, std::string(note)}; }

Error refuse(std::string_view message) { return Error::unsupported(message); }

}  // namespace

// Works in two passes: the document languages leave at once, then the rest start from a common
// baseline that the second switch adjusts. The engine is consulted for the postgres flavor alone.
// Options that no case sets keep the defaults of TableActions.
TableActions table_actions(SqlFlavor flavor, std::optional<EngineKind> engine) {
  TableActions a;
  switch (flavor) {
    case SqlFlavor::mongodb:
    case SqlFlavor::partiql:
    case SqlFlavor::redis:
    case SqlFlavor::query_dsl:
    case SqlFlavor::cypher:
      a.truncate = unavailable(kDocumentNote);
      a.empty = unavailable(kDocumentNote);
      a.duplicate = unavailable(kDocumentNote);
      return a;
    default:
      break;
  }
  // Baseline for the remaining flavors: both actions offered, without a note. It has to precede
  // the second switch, whose cases overwrite it. duplicate gets no baseline, so a new case must
  // set it.
  a.truncate = available();
  a.empty = available();
  // An empty optional compares unequal to a value, so an unknown engine is treated as plain
  // PostgreSQL: redshift is false, and both RESTART IDENTITY and CASCADE end up on offer.
  const bool redshift = engine == EngineKind::redshift;
  switch (flavor) {
    case SqlFlavor::postgres:
      // CockroachDB loses only the identity restart and keeps CASCADE, while Redshift loses both.
      a.truncate_restart_identity = !redshift && engine != EngineKind::cockroachdb;
      a.truncate_cascade = !redshift;
      // Truncate stays available on Redshift; it is replaced only to attach the warning about the
      // commit.
      if (redshift) a.truncate = available(kRedshiftTruncate);
      a.duplicate = available(redshift ? kRedshiftDuplicate : kPostgresDuplicate);
      break;
    case SqlFlavor::mysql:
      a.truncate = available(kMysqlTruncate);
      // The mysql case is the only one that turns this option on; elsewhere a request for it is
      // refused.
      a.truncate_disable_foreign_keys = true;
      a.duplicate = available(kMysqlDuplicate);
      break;
    case SqlFlavor::sqlserver:
      a.truncate = available(kSqlServerTruncate);
      a.duplicate = available(kSqlServerDuplicate);
      break;
    case SqlFlavor::oracle:
      a.truncate_cascade = true;
      a.duplicate = available(kOracleDuplicate);
      break;
    case SqlFlavor::clickhouse:
      a.empty = available(kClickHouseEmpty);
      a.duplicate = available(kClickHouseDuplicate);
      break;
    case SqlFlavor::duckdb:
      a.duplicate = available(kDefinitionDuplicate);
      break;
    case SqlFlavor::sqlite:
      a.truncate = available(kSqliteTruncate);
      // The restart is offered even though truncation is a DELETE here; cascade is left at its
      // default.
      a.truncate_restart_identity = true;
      a.duplicate = available(kDefinitionDuplicate);
      break;
    case SqlFlavor::snowflake:
      a.duplicate = available(kSnowflakeDuplicate);
      break;
    case SqlFlavor::bigquery:
      a.truncate = available(kBigQueryTruncate);
      a.duplicate = available(kBigQueryDuplicate);
      break;
    case SqlFlavor::vertica:
      a.truncate = available(kVerticaTruncate);
      a.duplicate = available(kVerticaDuplicate);
      break;
    case SqlFlavor::cql:
      a.truncate = available(kCqlTruncate);
      // Past the first switch, cql is the only flavor that rules out an action. Truncate remains,
      // which is why the note for empty can point the user to it.
      a.empty = unavailable(kCqlEmpty);
      a.duplicate = unavailable(kCqlDuplicate);
      break;
    // A flavor without a case keeps the baseline, with duplicate as TableActions initializes it.
    default:
      break;
  }
  return a;
}

// Checks availability first, then the options in the order restart, cascade, foreign key switch,
// and reports only the first failure. With mysql, a truncate asking for both restart and cascade
// is refused for RESTART IDENTITY and never mentions CASCADE.
Status check_table_action(const TableActions& actions, const SchemaChange& change) {
  if (const auto* t = std::get_if<SchemaChange::TruncateTable>(&change.v)) {
    // Notes from unavailable() are always set; the fallback covers a TableActions filled in by
    // other means, where reading an empty optional would be undefined.
    if (!actions.truncate.available) return refuse(actions.truncate.note.value_or(""));
    // An option counts only when the request sets it, so an engine lacking it still accepts a
    // plain truncate.
    if (t->restart_identity && !actions.truncate_restart_identity) {
      return refuse(fmt::format(kNoTruncateOption, "RESTART IDENTITY"));
    }
    if (t->cascade && !actions.truncate_cascade) {
      return refuse(fmt::format(kNoTruncateOption, "CASCADE"));
    }
    if (t->disable_foreign_keys && !actions.truncate_disable_foreign_keys) {
      return refuse(fmt::format(kNoTruncateOption, "foreign key switch"));
    }
  } else if (std::holds_alternative<SchemaChange::EmptyTable>(change.v)) {
    if (!actions.empty.available) return refuse(actions.empty.note.value_or(""));
  } else if (std::holds_alternative<SchemaChange::DuplicateTable>(change.v)) {
    if (!actions.duplicate.available) return refuse(actions.duplicate.note.value_or(""));
  }
  // Kinds of change other than these three, such as AddColumn, also end here, so an ok says
  // nothing about whether the engine supports them.
  return ok();
}

}  // namespace zv::core
