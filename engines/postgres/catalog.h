#pragma once

// The catalog reads of PostgreSQL, CockroachDB and Greenplum on one catalog
// connection: relation lookup, the explorer's tree, search, table structure,
// definitions, dependencies, the schema model and row estimates. Not part of
// the library's interface: the session calls these with the connection it
// took for the object's database, holding that connection's lock.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/adapter.h"
#include "engines/postgres/catalog_rows.h"

namespace zv::engines::postgres {

class PgClient;

/// One catalog connection with what chooses its statements.
struct CatalogContext {
  PgClient& client;
  CatalogFlags flags;
  /// Masked out of every error text.
  std::optional<std::string_view> secret;
};

/// The flags of `client`'s server: the session's variant and legacy flag, the
/// server version the connection reports.
CatalogFlags catalog_flags(const PgClient& client, PgVariant variant, bool legacy);

/// Runs one parameterised statement (text parameters, text results) and
/// answers every row; failures go through map_pg_error.
core::Result<std::vector<CatalogRow>> catalog_query(CatalogContext& ctx, std::string_view sql,
                                                    const core::Params& params = {});

/// One statement of a pipeline.
struct PipelinedQuery {
  std::string sql;
  core::Params params;
};

/// Sends the statements together in one pipeline and answers each one's rows
/// or error, in order. A statement after a failed one answers the error
/// "aborted" with no code.
std::vector<core::Result<std::vector<CatalogRow>>> catalog_pipeline(
    CatalogContext& ctx, std::span<const PipelinedQuery> queries);

/// What `lookup_relation` answers.
struct RelationInfo {
  std::uint32_t oid = 0;
  core::ObjectKind kind = core::ObjectKind::table;
  /// The catalog's letter: r, p, f, v or m.
  std::string relkind;
  std::optional<std::int64_t> row_estimate;
  std::optional<std::string> comment;
};

core::Result<RelationInfo> lookup_relation(CatalogContext& ctx, const core::ObjectRef& object);

/// The filters of `load_foreign_keys`: the keys of a relation, or those that
/// point at it.
inline constexpr std::string_view kKeysOfRelation = "c.conrelid = $1";
inline constexpr std::string_view kKeysToRelation = "c.confrelid = $1";

/// The foreign keys (name, table, columns, referenced table and columns,
/// update and delete actions) that match `filter`, in `order_by` order.
std::string foreign_keys_sql(std::string_view filter, std::string_view order_by = "c.conname");

core::Result<std::vector<core::ForeignKey>> load_foreign_keys(CatalogContext& ctx,
                                                              std::string_view filter,
                                                              std::uint32_t oid,
                                                              std::string_view database);

/// The children of `parent` (nullopt: the databases). `database` is the one
/// the connection is on; `own_database` marks the current database node.
core::Result<std::vector<core::TreeNode>> catalog_children(
    CatalogContext& ctx, const std::optional<core::ObjectRef>& parent, std::string_view database,
    std::string_view own_database);

/// Relations whose names contain `query` (ignoring case), shortest first.
core::Result<std::vector<core::TreeNode>> catalog_search(CatalogContext& ctx,
                                                         std::string_view database,
                                                         std::string_view query,
                                                         std::uint32_t limit);

core::Result<core::TableStructure> read_table_structure(CatalogContext& ctx,
                                                        const core::ObjectRef& object);

core::Result<std::string> object_definition(CatalogContext& ctx, const core::ObjectRef& object);

core::Result<core::ObjectDependencies> catalog_dependencies(CatalogContext& ctx,
                                                            const core::ObjectRef& object);

core::Result<core::SchemaModel> catalog_schema_model(CatalogContext& ctx, std::string_view database,
                                                     const std::optional<std::string>& schema);

/// The planner's estimate, or an exact count when the catalog has none.
core::Result<core::RowCount> catalog_row_count(CatalogContext& ctx, const core::ObjectRef& object);

}  // namespace zv::engines::postgres
