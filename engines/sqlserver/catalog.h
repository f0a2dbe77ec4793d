#pragma once

// The catalog reads of SQL Server from the sys.* views of one database: the
// explorer's tree, search, row estimates, table structure, definitions and
// the schema model. Each runs on one pooled connection already switched to
// the database concerned; objects are named only through bound @P1/@P2.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/adapter.h"
#include "core/document.h"

namespace zv::engines::sqlserver {

class TdsConnection;

/// One row per user table and view: schema, name, type code, estimate,
/// description. Ends inside its WHERE clause; callers append " AND ...".
inline constexpr std::string_view kObjectListSql =
    "SELECT s.name AS schema_name, o.name, o.type, (SELECT SUM(p.rows) FROM sys.partitions p "
    "WHERE p.object_id = o.object_id AND p.index_id IN (0, 1)) AS estimate, CAST(ep.value AS "
    "nvarchar(4000)) AS comment FROM sys.objects o JOIN sys.schemas s ON s.schema_id = "
    "o.schema_id LEFT JOIN sys.extended_properties ep ON ep.class = 1 AND ep.major_id = "
    "o.object_id AND ep.minor_id = 0 AND ep.name = 'MS_Description' WHERE o.type IN ('U', 'V') "
    "AND o.is_ms_shipped = 0";

/// Names one object by @P1 (schema) and @P2 (name).
inline constexpr std::string_view kObjectIdExpr =
    "OBJECT_ID(QUOTENAME(@P1) + '.' + QUOTENAME(@P2))";

/// The kind of a sys.objects type code (trimmed); table for anything unknown.
core::ObjectKind object_kind_for_type(std::string_view code);

/// The node of one row of `kObjectListSql` (or the same five columns).
core::TreeNode object_row_to_node(std::string_view database, const core::TextRow& row);

/// not_found "{} no longer exists." with the qualified name.
core::Error object_gone_error(const core::ObjectRef& object);

/// @P1 and @P2 of `kObjectIdExpr`: the schema ("dbo" when absent) and name.
std::vector<std::string> object_params(const core::ObjectRef& object);

/// One level of the tree under `parent` (none: the databases).
core::Result<std::vector<core::TreeNode>> catalog_children(
    TdsConnection& conn, std::string_view session_database,
    const std::optional<core::ObjectRef>& parent);

/// Tables and views of the session database whose name holds `text`
/// (compared in lower case), shortest names first.
core::Result<std::vector<core::TreeNode>> catalog_search(TdsConnection& conn,
                                                         std::string_view session_database,
                                                         std::string_view text,
                                                         std::uint32_t limit);


struct ObjectFacts {
  core::ObjectKind kind = core::ObjectKind::table;
  std::optional<std::int64_t> row_estimate;
  std::optional<std::string> comment;
};

/// Kind, estimate and comment of a table or view; `object_gone_error` when gone.
core::Result<ObjectFacts> lookup_object(TdsConnection& conn, const core::ObjectRef& object);

// --- Foreign keys and types ---------------------------------------------------

/// The conditions `load_foreign_keys` knows: a closed set, so no caller
/// hands it statement text.
enum class ForeignKeysOf : std::uint8_t {
  /// Keys of the table @P1.@P2.
  table,
  /// Keys pointing at the table @P1.@P2.
  referencing,
  /// Keys of the schema @P1.
  schema,
  /// Every key of the database.
  database,
};

/// The foreign keys selected by `of`, grouped into records in key order.
core::Result<std::vector<core::ForeignKey>> load_foreign_keys(
    TdsConnection& conn, std::string_view database, ForeignKeysOf of,
    const std::vector<std::string>& params);

/// The rows of the foreign-key statement grouped into records.
std::vector<core::ForeignKey> foreign_keys_from_rows(std::string_view database,
                                                     const std::vector<core::TextRow>& rows);

/// None for NULL and NO_ACTION; otherwise "_" becomes a blank.
std::optional<std::string> referential_action_text(const std::optional<std::string>& action);

/// The display text of a column type from its lower-case name and lengths.
/// A user type (`user_schema` present) is written as its bracket-quoted
/// schema-qualified name as stored, so that it can go into statements.
std::string sqlserver_type_text(std::string_view type, std::int64_t max_length,
                                std::int64_t precision, std::int64_t scale,
                                const std::optional<std::string>& user_schema = std::nullopt);

/// The text inside parentheses that enclose the whole of it, repeatedly:
/// ((0)) gives 0, (1) + (2) stays.
std::string strip_outer_parens(std::string_view text);

/// Each name quoted where needed, joined with ", ".
std::string quote_column_list(const std::vector<std::string>& names);
/// "FOREIGN KEY (...) REFERENCES target (...)" with its actions.
std::string foreign_key_definition(const core::ForeignKey& key, const core::ObjectRef& table);

/// What a table or view uses and what uses it: foreign keys both ways,
/// expression dependencies both ways, and its triggers.
core::Result<core::ObjectDependencies> read_dependencies(TdsConnection& conn,
                                                         const core::ObjectRef& object);

// --- Structure, definitions, model --------------------------------------------------

/// Per column, what its definition needs beyond the shared record.
struct ColumnClauses {
  std::optional<std::string> computed;
  std::optional<std::string> identity;
};
/// Per index, its constraint kind (primary_key, unique, or none) and whether
/// it can identify rows.
struct IndexFacts {
  std::optional<core::ConstraintKind> constraint;
  bool identifies_rows = false;
};
struct StructureDetail {
  core::TableStructure structure;
  std::vector<ColumnClauses> column_clauses;
  std::vector<IndexFacts> index_facts;
};

/// The column and index statements of one table (@P1.@P2).
std::string column_statement();
std::string index_statement();
/// Column records from the rows of the column statement.
void columns_from_rows(const std::vector<core::TextRow>& rows, StructureDetail& out);
/// Index records from the rows of the index statement.
void indexes_from_rows(const std::vector<core::TextRow>& rows, const core::ObjectRef& table,
                       StructureDetail& out);

core::Result<StructureDetail> read_table_structure(TdsConnection& conn,
                                                   const core::ObjectRef& object);

/// The CREATE text of a table, the source of a module, or the statement of
/// an index or sequence.
core::Result<std::string> object_definition(TdsConnection& conn, const core::ObjectRef& object);
/// The CREATE TABLE text (with its index statements) of a read structure.
std::string create_table_text(const StructureDetail& detail);

inline constexpr std::size_t kModelRowLimit = 40000;
inline constexpr std::size_t kModelTableLimit = 2000;

/// The tables and views of `database` (one schema, or all user schemas) with
/// their columns and foreign keys.
core::Result<core::SchemaModel> read_schema_model(TdsConnection& conn, std::string_view database,
                                                  const std::optional<std::string>& schema);
/// The tables of the column statement's rows; `truncated` by the limits.
core::SchemaModel model_from_rows(std::string_view database,
                                  const std::vector<core::TextRow>& rows);

}  // namespace zv::engines::sqlserver
