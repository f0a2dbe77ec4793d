#pragma once

// Redshift's catalog reads on one catalog connection: relations looked up
// among kinds r and v or as external tables, columns with their encoding,
// distribution and sort keys, sizes from svv_table_info, and the structure,
// definition, row count, dependencies and search built from them. Names
// always travel as bound parameters.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/adapter.h"
#include "engines/postgres/catalog.h"
#include "engines/postgres/redshift.h"

namespace zv::engines::postgres {

struct RedshiftLocal {
  std::uint32_t oid = 0;
  core::ObjectKind kind = core::ObjectKind::table;
  std::optional<std::int64_t> row_estimate;
  std::optional<std::string> comment;
};
using RedshiftRelation = std::variant<RedshiftLocal, ExternalTableInfo>;

/// invalid_input without a schema; not_found "{} no longer exists." when
/// neither a local relation (kinds r, v) nor an external table has the name.
core::Result<RedshiftRelation> lookup_redshift_relation(CatalogContext& ctx, const core::ObjectRef& object);
core::Result<std::vector<RedshiftColumn>> read_redshift_columns(CatalogContext& ctx, std::uint32_t oid);
core::Result<std::vector<core::ConstraintInfo>> read_redshift_constraints(CatalogContext& ctx,
                                                                           std::uint32_t oid);
/// (bytes, rows); none when svv_table_info has no row or cannot be read,
/// which is not an error.
std::optional<std::pair<std::int64_t, std::int64_t>> read_redshift_table_info(CatalogContext& ctx,
                                                                               const core::ObjectRef& object);
core::Result<std::vector<RedshiftColumn>> read_external_columns(CatalogContext& ctx,
                                                                const core::ObjectRef& object);
/// The first column of every row of a simple-protocol statement, joined by
/// line feeds; none when it fails or gives no text.
std::optional<std::string> simple_query_text(CatalogContext& ctx, const std::string& sql);

/// A column as the structure view shows it.
core::ColumnInfo redshift_column_info(const RedshiftColumn& column, std::span<const std::string> primary_key,
                                      bool external);

core::Result<core::TableStructure> redshift_table_structure(CatalogContext& ctx, const core::ObjectRef& object);
core::Result<std::string> redshift_object_definition(CatalogContext& ctx, const core::ObjectRef& object);
core::Result<core::RowCount> redshift_row_count(CatalogContext& ctx, const core::ObjectRef& object);
core::Result<core::ObjectDependencies> redshift_dependencies(CatalogContext& ctx, const core::ObjectRef& object);
/// The explorer's children of `parent` (the databases without one); tables
/// and views have none here.
core::Result<std::vector<core::TreeNode>> redshift_children(CatalogContext& ctx,
                                                            const std::optional<core::ObjectRef>& parent,
                                                            std::string_view own_database);
/// Tables and views with columns, primary keys and foreign keys; at most
/// 2000 tables and 40000 column rows, else marked truncated.
core::Result<core::SchemaModel> redshift_schema_model(CatalogContext& ctx, std::string_view database,
                                                      const std::optional<std::string>& schema);
core::Result<std::vector<core::TreeNode>> redshift_search(CatalogContext& ctx, std::string_view database,
                                                          std::string_view query, std::uint32_t limit);

}  // namespace zv::engines::postgres
