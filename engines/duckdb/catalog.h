#pragma once

// The DuckDB catalog read through DuckDB's own table functions on a connection
// the caller holds alone (the session's shared connection under its lock).
// Every value reaches SQL as a bound parameter; the only texts formatted into
// a statement are the fixed objects query, numeric limits and, for the
// storage measure, a quoted and escaped table name.

#include <duckdb.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/adapter.h"
#include "core/document.h"
#include "core/result.h"

namespace zv::engines::duckdb {

/// Every table and every non-internal view of every attached database:
/// schema_name, table_name, kind, estimate, comment, database_name.
extern const std::string_view kObjectsQuery;

/// At most this many nodes answer a search.
inline constexpr std::uint32_t kMaxSearchResults = 1000;
/// The schema model reads at most this many column rows and answers at most
/// this many tables.
inline constexpr std::uint32_t kMaxModelColumns = 40'000;
inline constexpr std::size_t kMaxModelTables = 2000;

/// The foreign keys a reader may ask for: a closed set, so that no caller
/// hands a condition text of its own to the statement.
enum class ForeignKeysOf : std::uint8_t {
  table,        // database, schema, table: the keys the table holds
  referencing,  // database, schema, table: the keys that point at the table
  schema,       // database, schema
  database,     // database
};

// --- Pure readers (tested without a database) --------------------------------

/// A table or view node from a row of the objects query, in `database`.
core::TreeNode object_row_node(std::string_view database, const core::TextRow& row);
/// "{} no longer exists." (`not_found`) with the schema and name, each quoted
/// only where needed.
core::Error object_gone_error(const core::ObjectRef& object);
/// The pieces between U+001F characters, empty ones kept; none or empty text
/// gives an empty list.
std::vector<std::string> split_unit_separated(const std::optional<std::string>& text);
/// The column texts of DuckDB's bracketed, comma-separated index expressions.
std::vector<std::string> index_column_list(std::string_view expressions);
/// The data type as a statement may use it: a user-defined type shown by its
/// name is written quoted, so that a name from someone else's file cannot
/// change a statement built around it; any other type text stays as DuckDB
/// wrote it.
std::string column_type_text(std::string data_type,
                             const std::unordered_set<std::string>& user_types);

/// A catalog definition as answered: trimmed, without its trailing
/// semicolons, then ";" and a line feed.
std::string definition_text(std::string_view sql);
/// A default that draws from a sequence: at least 8 bytes starting with
/// "nextval(" exactly as DuckDB writes it.
bool is_sequence_default(const std::optional<std::string>& column_default);
/// The grid may edit values of this DuckDB type (not BLOB, MAP, UNION,
/// STRUCT or a list).
bool editable_type(std::string_view data_type);
/// The base of the type (before any "(", list suffix ignored) is a number type.
bool numeric_type(std::string_view data_type);

// --- Readers on a connection ---------------------------------------------------

/// The object's row of the objects query; "A schema is required." without a
/// schema, `object_gone_error` without a row.
core::Result<core::TextRow> lookup_object(duckdb_connection c, const core::ObjectRef& object);
/// The table's indexes in name order.
core::Result<std::vector<core::IndexInfo>> list_indexes(duckdb_connection c,
                                                        const core::ObjectRef& table);
/// The foreign keys of `of` with its values in the order the enum states.
core::Result<std::vector<core::ForeignKey>> list_foreign_keys(duckdb_connection c, ForeignKeysOf of,
                                                              std::span<const std::string> values);
/// The names of the non-internal types of `database`.
core::Result<std::unordered_set<std::string>> user_type_names(duckdb_connection c,
                                                              std::string_view database);

/// The tree below `parent` (none: the attached databases, `current_database`
/// first and marked).
core::Result<std::vector<core::TreeNode>> catalog_children(
    duckdb_connection c, const std::optional<core::ObjectRef>& parent,
    std::string_view current_database);
/// Tables and views of every attached database whose name holds `query`.
core::Result<std::vector<core::TreeNode>> catalog_search(duckdb_connection c,
                                                         std::string_view query,
                                                         std::uint32_t limit);
core::Result<core::TableStructure> catalog_structure(duckdb_connection c,
                                                     const core::ObjectRef& object);
core::Result<std::string> catalog_definition(duckdb_connection c, const core::ObjectRef& object);
core::Result<core::ObjectDependencies> catalog_dependencies(duckdb_connection c,
                                                            const core::ObjectRef& object);
core::Result<core::SchemaModel> catalog_schema_model(duckdb_connection c, std::string_view database,
                                                     const std::optional<std::string>& schema);
/// DuckDB's stored estimate: none for a view.
core::Result<std::optional<std::int64_t>> catalog_row_estimate(duckdb_connection c,
                                                               const core::ObjectRef& object);

}  // namespace zv::engines::duckdb
