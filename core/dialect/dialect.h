#pragma once

// One engine's rules for writing statement text: quoting, literals, casts,
// placeholders, paging, transaction words, limits and object names. Every
// statement builder asks a dialect for these pieces instead of writing an
// engine's syntax itself.
//
// A dialect has no per-call state: each is one immutable instance that lives for
// the whole run and is shared by every thread without locking. The operations
// do not check their input; a text given as a value, expression or type is
// written into the result after the quoting the operation applies. The one
// exception is `binary_literal`, which refuses anything but hexadecimal digits
// because its argument is written into SQL unquoted.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/engine.h"
#include "core/result.h"

namespace zv::core {

struct ObjectRef;  // core/adapter.h

/// What a text-match condition of the grid filter tests.
enum class TextMatch : std::uint8_t { contains, starts_with, ends_with };

/// `max_insert_rows` of a dialect without a limit: a caller's minimum with any
/// other bound gives that bound.
inline constexpr std::size_t kNoInsertRowLimit = std::numeric_limits<std::size_t>::max();

class SqlDialect {
 public:
  virtual ~SqlDialect() = default;

  /// The query language the dialect writes.
  virtual SqlFlavor flavor() const = 0;

  // --- Identifiers ---------------------------------------------------------

  /// The name always quoted. The default doubles `"` inside double quotes.
  virtual std::string quote_identifier(std::string_view name) const;
  /// `quote_identifier` when `needs_quoting` says so, else the name unchanged;
  /// always through this dialect's own two operations.
  std::string quote_identifier_if_needed(std::string_view name) const;
  /// True when the bare name would not read back as the same name. The default
  /// is the PostgreSQL rule.
  virtual bool needs_quoting(std::string_view name) const;

  // --- Literals, casts, filters, display -----------------------------------

  /// The value as a string literal that reads back byte for byte under the
  /// session's settings. The default doubles `'` inside single quotes.
  virtual std::string string_literal(std::string_view value) const;
  /// The value as a string literal of a script file, read back byte for byte
  /// by the engine's command-line client once `script_preamble` has run. The
  /// default is `string_literal`.
  virtual std::string script_string_literal(std::string_view value) const;
  /// The statements a script file starts with so that its literals read as
  /// they were written; empty by default.
  virtual std::string_view script_preamble() const;
  /// Writes the bytes given as hexadecimal digits as a binary literal. Fails
  /// with `invalid_input` unless the text is an even number (zero included) of
  /// digits 0-9, a-f, A-F, and with `unsupported` in a language without one.
  Result<std::string> binary_literal(std::string_view hex) const;
  /// "TRUE"/"FALSE" by default.
  virtual std::string_view boolean_literal(bool value) const;
  /// The value as a literal of the column's type, for a language that does not
  /// convert a quoted text where a number or boolean is compared (BigQuery's
  /// INT64 = STRING is refused); nullopt where the string literal serves, which
  /// is the default. The value is the text a bound parameter would carry.
  virtual std::optional<std::string> typed_literal(std::string_view value,
                                                   std::string_view type) const;
  /// Any column read as text; the default is the expression unchanged.
  virtual std::string text_cast(std::string_view expression) const;
  /// Whether a column of the type may be compared with a value; the default is no.
  virtual bool is_comparable_type(std::string_view type) const;
  /// Whether a stored value, read as text and bound back, still matches itself
  /// with "=": the columns that may stand in for a row key or guard an edit.
  /// The default is `is_comparable_type`.
  virtual bool is_exact_type(std::string_view type) const;
  /// The "contains" condition for a pattern expression (a placeholder or a
  /// literal of `text_match_pattern(TextMatch::contains, value)`); the default
  /// is the expression unchanged.
  virtual std::string contains_filter(std::string_view expression, std::string_view pattern) const;
  /// The value to bind or write as a literal for a text match. The default is
  /// LIKE-shaped: `\`, `%` and `_` each escaped with a backslash, then wrapped
  /// in % as the match asks. Engines whose operator takes plain text answer the
  /// value in their own shape.
  virtual std::string text_match_pattern(TextMatch match, std::string_view value) const;
  /// The condition for a text match with the pattern expression, or nullopt
  /// when the engine has no operator for it (the builder refuses the filter).
  /// The default is `contains_filter`, whose LIKE pattern carries the anchoring.
  virtual std::optional<std::string> text_match_filter(TextMatch match, std::string_view expression,
                                                       std::string_view pattern) const;
  /// How the grid reads a column of the type; the default is this dialect's
  /// `text_cast` of the expression.
  virtual std::string display_expression(std::string_view expression, std::string_view type) const;
  /// The expression sorting by bytes; the default is the expression unchanged.
  virtual std::string binary_order_expr(std::string_view expression, std::string_view type) const;
  /// Whether a temporal value with an offset is rewritten before it is written
  /// as a literal; no by default.
  virtual bool rewrites_zoned_timestamps() const;

  // --- Placeholders and paging ---------------------------------------------

  /// The placeholder of value `position` (from 1); "?" by default.
  virtual std::string placeholder(std::size_t position) const;
  /// The placeholder with a cast to the column's type where the engine would
  /// not convert a text; the default is `placeholder`.
  virtual std::string typed_placeholder(std::size_t position, std::string_view type) const;
  /// The whole statement with its paging; "{} LIMIT {}[ OFFSET {}]" by default.
  virtual std::string paging_clause(std::string_view statement, bool ordered, std::uint64_t offset,
                                    std::uint64_t limit) const;

  // --- Transactions, identity, copying -------------------------------------

  virtual std::string_view begin_sql() const;
  virtual std::string_view commit_sql() const;
  virtual std::string_view rollback_sql() const;
  /// The words appended (with their leading space) to an identity column;
  /// nullopt when the engine has no identity columns.
  virtual std::optional<std::string_view> identity_clause() const;
  /// The option of the LIKE form that duplicates a table.
  virtual std::string_view copy_table_option() const;
  virtual bool can_reset_identity() const;
  virtual bool identity_forbids_default() const;
  virtual bool client_side_offset() const;
  virtual bool can_sort_any_column() const;
  /// A failed statement leaves an open transaction failed until rolled back.
  virtual bool error_aborts_transaction() const;

  // --- Limits and inserts --------------------------------------------------

  virtual std::size_t max_bind_params() const;
  virtual std::size_t max_insert_rows() const;
  /// Rows already in parentheses.
  virtual std::string multi_row_insert(std::string_view table, std::string_view columns,
                                       std::span<const std::string> rows) const;
  virtual std::string default_row_insert(std::string_view table,
                                         std::optional<std::string_view> column) const;

  // --- Object names --------------------------------------------------------

  /// The part written before the name; none by default.
  virtual std::optional<std::string> container_name(const ObjectRef& object) const;
  /// The name for statements that run: every part always quoted.
  virtual std::string qualified_table(const ObjectRef& object) const;
  /// The name shown to the user: every part quoted when needed.
  virtual std::string qualified_name(const ObjectRef& object) const;
  /// True where table names may carry the database as a third part.
  virtual bool three_part_names() const;

 protected:
  /// The literal for digits already checked by `binary_literal`.
  virtual std::string write_binary_literal(std::string_view hex) const = 0;
  /// Why the language has no binary literal at all; nullopt (the default) when it has one.
  virtual std::optional<std::string_view> binary_literal_refusal() const;
};

// --- The dialects ------------------------------------------------------------

/// PostgreSQL, CockroachDB and Greenplum. A value holding a backslash is written
/// as an E'' literal, which reads the same whatever standard_conforming_strings
/// says (a session may turn it off at any time).
const SqlDialect& postgres_dialect();
const SqlDialect& redshift_dialect();

/// How the MySQL family reads a backslash inside a string literal.
enum class MysqlBackslashes : std::uint8_t {
  /// The default: a backslash escapes, so it is doubled.
  escape,
  /// sql_mode NO_BACKSLASH_ESCAPES: a backslash is an ordinary character.
  literal,
};
/// MySQL, MariaDB and SingleStore under the session's sql_mode.
const SqlDialect& mysql_dialect(MysqlBackslashes backslashes = MysqlBackslashes::escape);
/// The backslash rule of an @@sql_mode value (a comma-separated list).
MysqlBackslashes mysql_backslashes_for_sql_mode(std::string_view sql_mode);

const SqlDialect& sqlserver_dialect();
const SqlDialect& oracle_dialect();
const SqlDialect& sqlite_dialect();
const SqlDialect& libsql_dialect();
const SqlDialect& d1_dialect();
const SqlDialect& duckdb_dialect();
const SqlDialect& clickhouse_dialect();
const SqlDialect& snowflake_dialect();
const SqlDialect& bigquery_dialect();
const SqlDialect& vertica_dialect();
const SqlDialect& redis_dialect();
const SqlDialect& mongodb_dialect();
const SqlDialect& dynamodb_dialect();
const SqlDialect& cassandra_dialect();
const SqlDialect& elasticsearch_dialect();
const SqlDialect& neo4j_dialect();

/// The dialect an engine's sessions use by default (Redshift its own; MySQL
/// family with backslash escapes on).
const SqlDialect& dialect_for_engine(EngineKind kind);

/// One dialect per query language, for callers that keep only the flavour. The
/// Redshift, libSQL and D1 dialects are not in it (postgres gives PostgreSQL,
/// sqlite gives SQLite); mysql gives the MySQL dialect with backslash escapes.
const SqlDialect& dialect_for_flavor(SqlFlavor flavor);

}  // namespace zv::core
