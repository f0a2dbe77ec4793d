/*
 * Supplies the default answers a dialect falls back on, plus the lookups that turn an engine or a
 * query language into a dialect object. Many defaults are built from other virtual operations, so
 * overriding one changes those that rest on it: a new `text_cast` also changes
 * `display_expression`, and a new `quote_identifier` changes both name-writing forms. Binary
 * literals follow a fixed sequence here, with checks first and the dialect's own writing last.
 * Text matching runs in two steps: a pattern is made from the user's value, then a condition is
 * built around the placeholder or literal that carries it.
 */
#include "core/dialect/dialect.h"

#include <fmt/format.h>

#include "core/adapter.h"
#include "core/dialect/dialect_internal.h"
#include "core/dialect/quoting.h"
#include "core/dialect/text_util.h"
#include "core/text.h"

namespace zv::core {

std::string SqlDialect::quote_identifier(std::string_view name) const {
  return quote_identifier_double(name);
}

std::string SqlDialect::quote_identifier_if_needed(std::string_view name) const {
  // A dialect that changes one of these two operations must keep the other in step: a name that
  // `needs_quoting` lets through is written bare and gets no other protection.
  return needs_quoting(name) ? quote_identifier(name) : std::string(name);
}

bool SqlDialect::needs_quoting(std::string_view name) const { return postgres_needs_quoting(name); }

// `It's` becomes `'It''s'`. Only the quote is treated, so this suits an engine that reads a
// backslash as an ordinary character. Where a backslash escapes, the value `\'` written as `'\'''`
// would leave the literal open, and the dialect has to override this.
std::string SqlDialect::string_literal(std::string_view value) const {
  return "'" + replace_all(value, "'", "''") + "'";
}

std::string SqlDialect::script_string_literal(std::string_view value) const {
  return string_literal(value);
}

std::string_view SqlDialect::script_preamble() const { return {}; }

Result<std::string> SqlDialect::binary_literal(std::string_view hex) const {
  // The digits go into the statement as they stand: anything else could end
  // the literal early.
  if (has_non_hex_digit(hex)) {
    return Error::invalid_input("A binary value must be written as hexadecimal digits.");
  }
  // `abc` stops here with three digits; an empty text has size 0 and goes on.
  if (hex.size() % 2 != 0) {
    return Error::invalid_input(
        "A binary value needs an even number of hexadecimal digits (two per byte).");
  }
  // Asked after the digit checks, so malformed input reports `invalid_input` even in a language
  // that has no binary literal.
  if (auto why = binary_literal_refusal()) return Error::unsupported(std::string(*why));
  return write_binary_literal(hex);
}

std::optional<std::string_view> SqlDialect::binary_literal_refusal() const { return std::nullopt; }

std::string_view SqlDialect::boolean_literal(bool value) const { return value ? "TRUE" : "FALSE"; }

std::optional<std::string> SqlDialect::typed_literal(std::string_view, std::string_view) const {
  return std::nullopt;
}

std::string SqlDialect::text_cast(std::string_view expression) const {
  return std::string(expression);
}

bool SqlDialect::is_comparable_type(std::string_view) const { return false; }

// Follows an overridden `is_comparable_type`. A type that compares but does not survive the trip
// through text needs its own answer here, or it could be picked to identify a row.
bool SqlDialect::is_exact_type(std::string_view type) const { return is_comparable_type(type); }

// The pattern is dropped, so the result holds no placeholder for it. `text_match_filter` inherits
// this until a dialect overrides one of the two.
std::string SqlDialect::contains_filter(std::string_view expression, std::string_view) const {
  return std::string(expression);
}

// Works in one pass over the original value, so a backslash added here is not escaped again. With
// specials `\%_`, `a%b` as starts_with gives `a\%b%`. Leave the backslash out of the specials and
// one in the value would escape whatever follows it.
std::string like_pattern(TextMatch match, std::string_view value, std::string_view specials) {
  std::string escaped;
  escaped.reserve(value.size() + 2);
  for (char c : value) {
    if (specials.find(c) != std::string_view::npos) escaped += '\\';
    escaped += c;
  }
  switch (match) {
    case TextMatch::contains:
      return "%" + escaped + "%";
    case TextMatch::starts_with:
      return escaped + "%";
    case TextMatch::ends_with:
      return "%" + escaped;
  }
  // Reached only by a value outside the three enumerators; the text is then escaped but not
  // wrapped.
  return escaped;
}

std::string SqlDialect::text_match_pattern(TextMatch match, std::string_view value) const {
  // The specials are three characters: backslash, percent and underscore. This escaping serves
  // LIKE alone; the result must still be bound or passed through `string_literal`.
  return like_pattern(match, value, "\\%_");
}

std::optional<std::string> SqlDialect::text_match_filter(TextMatch, std::string_view expression,
                                                         std::string_view pattern) const {
  // The match kind is dropped because the percent signs in the pattern already express it. A
  // dialect whose `contains_filter` is not LIKE-shaped must override this as well, or starts_with
  // and ends_with would test the same thing as contains.
  return contains_filter(expression, pattern);
}

std::string SqlDialect::display_expression(std::string_view expression, std::string_view) const {
  return text_cast(expression);
}

std::string SqlDialect::binary_order_expr(std::string_view expression, std::string_view) const {
  return std::string(expression);
}

bool SqlDialect::rewrites_zoned_timestamps() const { return false; }

// The position is not written, so values must be bound in the order their markers appear in the
// statement.
std::string SqlDialect::placeholder(std::size_t) const { return "?"; }

std::string SqlDialect::typed_placeholder(std::size_t position, std::string_view) const {
  return placeholder(position);
}

// Limit 50 at offset 0 appends ` LIMIT 50`; at offset 100 it appends ` LIMIT 50 OFFSET 100`. The
// parameters come offset first, the reverse of the text.
std::string SqlDialect::paging_clause(std::string_view statement, bool, std::uint64_t offset,
                                      std::uint64_t limit) const {
  if (offset == 0) return fmt::format("{} LIMIT {}", statement, limit);
  return fmt::format("{} LIMIT {} OFFSET {}", statement, limit, offset);
}

std::string_view SqlDialect::begin_sql() const { return "BEGIN"; }
std::string_view SqlDialect::commit_sql() const { return "COMMIT"; }
std::string_view SqlDialect::rollback_sql() const { return "ROLLBACK"; }
std::optional<std::string_view> SqlDialect::identity_clause() const { return std::nullopt; }
std::string_view SqlDialect::copy_table_option() const { return "INCLUDING ALL"; }
bool SqlDialect::can_reset_identity() const { return true; }
bool SqlDialect::identity_forbids_default() const { return false; }
bool SqlDialect::client_side_offset() const { return false; }
bool SqlDialect::can_sort_any_column() const { return true; }
bool SqlDialect::error_aborts_transaction() const { return false; }

std::size_t SqlDialect::max_bind_params() const { return 65535; }
std::size_t SqlDialect::max_insert_rows() const { return kNoInsertRowLimit; }

// Needs at least one row, since an empty span leaves nothing after VALUES. The table and column
// texts are written as given, so they must already be quoted.
std::string SqlDialect::multi_row_insert(std::string_view table, std::string_view columns,
                                         std::span<const std::string> rows) const {
  return fmt::format("INSERT INTO {} ({}) VALUES {}", table, columns, fmt::join(rows, ", "));
}

std::string SqlDialect::default_row_insert(std::string_view table,
                                           std::optional<std::string_view>) const {
  return fmt::format("INSERT INTO {} DEFAULT VALUES", table);
}

std::optional<std::string> SqlDialect::container_name(const ObjectRef&) const {
  return std::nullopt;
}

// Container and name are quoted separately: `s` and `t` give `"s"."t"` with the default quoting.
// Quoting the joined text would make one identifier with a dot in it.
std::string SqlDialect::qualified_table(const ObjectRef& object) const {
  std::string out;
  if (auto container = container_name(object)) {
    out = quote_identifier(*container);
    out += '.';
  }
  out += quote_identifier(object.name);
  return out;
}

std::string SqlDialect::qualified_name(const ObjectRef& object) const {
  std::string out;
  if (auto container = container_name(object)) {
    out = quote_identifier_if_needed(*container);
    out += '.';
  }
  out += quote_identifier_if_needed(object.name);
  return out;
}

bool SqlDialect::three_part_names() const { return false; }

MysqlBackslashes mysql_backslashes_for_sql_mode(std::string_view sql_mode) {
  std::size_t pos = 0;
  // The bound is inclusive so that an empty list or a trailing comma yields one last empty entry;
  // `substr` accepts a start equal to the size. For `ANSI,NO_BACKSLASH_ESCAPES` the first entry
  // ends at 4, the second starts at 5 and matches. Entries are compared whole, never as a
  // substring of the list.
  while (pos <= sql_mode.size()) {
    std::size_t comma = sql_mode.find(',', pos);
    if (comma == std::string_view::npos) comma = sql_mode.size();
    if (iequals_ascii(trim_ascii(sql_mode.substr(pos, comma - pos)), "NO_BACKSLASH_ESCAPES")) {
      return MysqlBackslashes::literal;
    }
    pos = comma + 1;
  }
  return MysqlBackslashes::escape;
}

// A session running with NO_BACKSLASH_ESCAPES must not take its dialect from here; it needs
// `mysql_dialect` with the result of `mysql_backslashes_for_sql_mode`.
const SqlDialect& dialect_for_engine(EngineKind kind) {
  switch (kind) {
    case EngineKind::postgres:
    case EngineKind::cockroachdb:
    case EngineKind::greenplum:
      return postgres_dialect();
    case EngineKind::redshift:
      return redshift_dialect();
    case EngineKind::mysql:
    case EngineKind::mariadb:
    case EngineKind::singlestore:
      return mysql_dialect();
    case EngineKind::sqlserver:
      return sqlserver_dialect();
    case EngineKind::oracle:
      return oracle_dialect();
    case EngineKind::sqlite:
      return sqlite_dialect();
    case EngineKind::libsql:
      return libsql_dialect();
    case EngineKind::d1:
      return d1_dialect();
    case EngineKind::duckdb:
      return duckdb_dialect();
    case EngineKind::clickhouse:
      return clickhouse_dialect();
    case EngineKind::snowflake:
      return snowflake_dialect();
    case EngineKind::bigquery:
      return bigquery_dialect();
    case EngineKind::vertica:
      return vertica_dialect();
    case EngineKind::redis:
    case EngineKind::valkey:
    case EngineKind::dragonfly:
      return redis_dialect();
    case EngineKind::mongodb:
      return mongodb_dialect();
    case EngineKind::dynamodb:
      return dynamodb_dialect();
    case EngineKind::cassandra:
    case EngineKind::scylladb:
      return cassandra_dialect();
    case EngineKind::elasticsearch:
      return elasticsearch_dialect();
    case EngineKind::neo4j:
      return neo4j_dialect();
  }
  // Only a value outside the enumerators gets here. The switch has no default label, so a compiler
  // can warn when an engine is added without a case.
  return postgres_dialect();
}

const SqlDialect& dialect_for_flavor(SqlFlavor flavor) {
  switch (flavor) {
    case SqlFlavor::postgres:
      return postgres_dialect();
    case SqlFlavor::mysql:
      return mysql_dialect();
    case SqlFlavor::sqlserver:
      return sqlserver_dialect();
    case SqlFlavor::oracle:
      return oracle_dialect();
    case SqlFlavor::clickhouse:
      return clickhouse_dialect();
    case SqlFlavor::duckdb:
      return duckdb_dialect();
    case SqlFlavor::sqlite:
      return sqlite_dialect();
    case SqlFlavor::snowflake:
      return snowflake_dialect();
    case SqlFlavor::bigquery:
      return bigquery_dialect();
    case SqlFlavor::vertica:
      return vertica_dialect();
    case SqlFlavor::mongodb:
      return mongodb_dialect();
    case SqlFlavor::partiql:
      return dynamodb_dialect();
    case SqlFlavor::redis:
      return redis_dialect();
    case SqlFlavor::cql:
      return cassandra_dialect();
    case SqlFlavor::query_dsl:
      return elasticsearch_dialect();
    case SqlFlavor::cypher:
      return neo4j_dialect();
  }
  return postgres_dialect();
}

}  // namespace zv::core
