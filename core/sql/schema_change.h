#pragma once

// The structure editor's edits as DDL for the session's engine: the checks
// that turn the user's names, types, defaults and check expressions into
// statement text, the column pieces, the whole-table statements (create,
// truncate, empty, duplicate) and the router over every schema change.
//
// Every identifier is quoted and every table name qualified through the
// dialect. Types are held to type-shaped tokens; defaults and check
// expressions are the user's own SQL held to one expression. Statements come
// without a final ";" (see `join_statements_script` for a script). Every
// function is pure and safe from any thread; failures are `invalid_input` for
// text the user can correct, `unsupported` for what the engine cannot do and
// `internal` for an input the caller should have supplied.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/adapter.h"
#include "core/requests.h"
#include "core/result.h"

namespace zv::core {

class SqlDialect;

inline constexpr std::size_t kMaxColumnTypeBytes = 200;

// --- Column pieces -------------------------------------------------------------

/// The trimmed type text, its case kept: words, numbers, quoted names,
/// balanced parentheses (and angle brackets for CQL and BigQuery), ",", ".",
/// "[" and "]"; string literals only inside MySQL enum(...) and set(...).
Result<std::string> column_type_text(const SqlDialect& dialect, std::string_view text);

/// The trimmed expression, held to one expression by the grid filter's check;
/// an absent or blank text fails with "Enter the {label}.".
Result<std::string> expression_text(const SqlDialect& dialect,
                                    const std::optional<std::string>& text, std::string_view label);

/// The quoted names joined by ", "; empty lists and bad names are refused.
Result<std::string> column_list(const SqlDialect& dialect, std::span<const std::string> names);

/// One column of CREATE TABLE or ADD COLUMN: quoted name, type, identity
/// clause, DEFAULT and NOT NULL, as the engine writes them.
Result<std::string> column_definition(const SqlDialect& dialect, const ColumnDef& column);

/// The statements that alter one existing column, in running order. MySQL,
/// SQL Server and ClickHouse read the current column from `structure` when a
/// type or nullability is changed. The column name is already checked and at
/// least one change is given.
Result<std::vector<std::string>> alter_column_statements(
    const SqlDialect& dialect, const ObjectRef& table, std::string_view column,
    const std::optional<std::string>& data_type, std::optional<bool> nullable,
    const std::optional<DefaultChange>& default_change,
    const std::optional<TableStructure>& structure);

// --- Whole-table statements ----------------------------------------------------

/// One column of a Cassandra primary key.
struct KeyColumn {
  std::string name;
  /// False for a partition key column.
  bool clustering = false;
  bool descending = false;
};

/// A Cassandra CREATE TABLE with its partition and clustering keys, static
/// columns and clustering order.
Result<std::string> create_table_statement(const SqlDialect& dialect, const ObjectRef& table,
                                           std::span<const ColumnDef> columns,
                                           std::span<const std::string> static_columns,
                                           std::span<const KeyColumn> key_columns);

/// The first CREATE TABLE statement of `definition` with its table name
/// replaced by `new_name` (already quoted and qualified); everything else is
/// kept byte for byte. Any other statement is refused.
Result<std::string> rewrite_create_table(std::string_view definition, SqlFlavor flavor,
                                         std::string_view new_name);

// --- The router ----------------------------------------------------------------

/// The statements performing one change on the dialect's engine, in running
/// order; the first refusal ends it and no statement is returned. `structure`
/// is the change's table as the session reads it (duplicates; MySQL, SQL
/// Server and ClickHouse column rebuilds); `definition` its CREATE text
/// (DuckDB and SQLite duplicates, SQLite truncates restarting the row ids).
Result<std::vector<std::string>> schema_change_statements(
    const SqlDialect& dialect, const SchemaChange& change,
    const std::optional<TableStructure>& structure, const std::optional<std::string>& definition);

/// The same statements ready for `run_batch_in_transaction`: a statement that
/// restores the connection's settings after an earlier one of the change (the
/// MySQL foreign key switch) is flagged `cleanup`, so it runs even when that
/// earlier statement fails.
Result<std::vector<BatchStatement>> schema_change_batch(
    const SqlDialect& dialect, const SchemaChange& change,
    const std::optional<TableStructure>& structure, const std::optional<std::string>& definition);

/// " {label} {ACTION}" for one of CASCADE, RESTRICT, SET NULL, NO ACTION, SET
/// DEFAULT (any ASCII case, trimmed); empty for an absent or blank action.
Result<std::string> on_action_clause(std::string_view label,
                                     const std::optional<std::string>& action);

/// Each statement followed by ";", separated by a blank line, with one final
/// line feed (a lone line feed for no statements).
std::string join_statements_script(std::span<const std::string> statements);

}  // namespace zv::core
