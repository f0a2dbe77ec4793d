#pragma once

// The catalog reads of a Vertica session: the tree, search and row
// estimates, a table's structure with its projections, definition texts,
// dependencies and the schema model. Caller values always travel as
// statement values; the assembly from rows is kept apart so it can be
// checked without a server.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/adapter.h"
#include "engines/vertica/conn.h"

namespace zv::engines::vertica {

/// Tables and views outside the system ones, with their comments: columns
/// name, kind ("TABLE" or "VIEW"), comment, schema.
extern const std::string_view kRelationQuery;

core::TreeNode relation_node(std::string_view database, const TextRow& row);

/// The smallest summed row count over the object's projections; nullopt when
/// it has none or the estimate cannot be read.
core::Result<std::optional<std::int64_t>> vertica_row_estimate(VerticaConnection& conn,
                                                               const core::ObjectRef& object);

core::Error vertica_gone_error(const core::ObjectRef& object);

/// One constraint as the constraint query lists it, its key columns in order.
struct ConstraintGroup {
  std::string table_name, constraint_name, constraint_type;
  std::vector<std::string> columns;
  /// The referenced schema (empty when NULL) and table, for a foreign key.
  std::optional<std::pair<std::string, std::string>> reference;
  std::vector<std::string> reference_columns;
  std::optional<std::string> predicate;
  bool operator==(const ConstraintGroup&) const = default;
};

/// The primary, foreign, unique and check constraints of a schema, or of one
/// table of it: table, constraint, type, column, referenced schema, table and
/// column, check predicate.
core::Result<std::vector<TextRow>> vertica_constraint_rows(VerticaConnection& conn,
                                                           const std::string& schema,
                                                           const std::optional<std::string>& table);
/// Adjacent rows of one table and constraint name make one group.
std::vector<ConstraintGroup> group_constraint_rows(const std::vector<TextRow>& rows);
std::optional<core::ForeignKey> constraint_foreign_key(const std::string& database,
                                                       const std::string& schema,
                                                       const ConstraintGroup& group);

core::Result<std::vector<core::TreeNode>> vertica_children(
    VerticaConnection& conn, const std::string& session_database,
    const std::optional<core::ObjectRef>& parent);
core::Result<std::vector<core::TreeNode>> vertica_search(VerticaConnection& conn,
                                                         const std::string& session_database,
                                                         std::string_view text,
                                                         std::uint32_t limit);

// --- Structure and definitions ---------------------------------------------

/// The type up to its first "(", trimmed and in ASCII lower case:
/// Numeric(10,2) gives numeric.
std::string vertica_base_type(std::string_view data_type);
/// Spatial, array, set, row and map types, which the grid cannot write back.
bool vertica_complex_type(std::string_view data_type);
/// Names joined with ", ", each quoted only where Vertica needs it.
std::string vertica_column_list(const std::vector<std::string>& names);

/// One column from a row of the table or view column query: name, type,
/// nullable, default, identity.
core::ColumnInfo vertica_column(const TextRow& row, const std::vector<std::string>& primary_key);
core::ConstraintInfo vertica_constraint(const std::string& database, const ConstraintGroup& group);
/// Projections as indexes: rows of the projection query (name, segmented,
/// segment expression, super, bytes) with their sort columns (projection,
/// column, in sort order).
std::vector<core::IndexInfo> vertica_projections(const std::vector<TextRow>& projections,
                                                 const std::vector<TextRow>& sort_columns);
/// One CREATE FUNCTION text per overload row (name, arguments, return type,
/// definition), separated by an empty line; empty when there is no row.
std::string vertica_function_ddl(const std::string& schema, const std::vector<TextRow>& rows);

core::Result<core::TableStructure> vertica_table_structure(VerticaConnection& conn,
                                                           const core::ObjectRef& object);
core::Result<std::string> vertica_table_ddl(VerticaConnection& conn, const core::ObjectRef& object);

// --- Dependencies and the schema model --------------------------------------

/// What the object uses and what uses it: its schema's constraint groups,
/// the foreign keys of other schemas that reference it (schema, table,
/// constraint) and the view references that touch it (view schema, view,
/// referenced schema, referenced name).
core::ObjectDependencies build_dependencies(const core::ObjectRef& object,
                                            const std::vector<ConstraintGroup>& groups,
                                            const std::vector<TextRow>& other_schema_keys,
                                            const std::vector<TextRow>& view_references);
core::Result<core::ObjectDependencies> vertica_dependencies(VerticaConnection& conn,
                                                            const core::ObjectRef& object);

inline constexpr std::size_t kModelRowLimit = 40000;
inline constexpr std::size_t kModelTableLimit = 2000;
/// The model query's text for one schema, or for every user schema.
std::string schema_model_sql(bool one_schema);
/// Tables and views from the model query's rows (schema, name, kind, column,
/// type, nullable), and the schemas they are in, in order of appearance.
core::SchemaModel model_tables(const std::string& database, const std::vector<TextRow>& rows,
                               std::vector<std::string>& schemas);
/// Adds one schema's foreign keys and primary-key flags.
void add_model_constraints(core::SchemaModel& model, const std::string& database,
                           const std::string& schema, const std::vector<ConstraintGroup>& groups);
/// Keeps the first 2000 tables; truncated when more were read or the row
/// limit was reached.
void limit_model(core::SchemaModel& model, std::size_t rows_read);
core::Result<core::SchemaModel> vertica_schema_model(VerticaConnection& conn,
                                                     const std::string& database,
                                                     const std::optional<std::string>& schema);

}  // namespace zv::engines::vertica
