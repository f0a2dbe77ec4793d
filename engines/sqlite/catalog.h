#pragma once

// The catalog readers of the SQLite family, written once over a query source
// so that the local engine and the engines that reach SQLite over HTTP
// (libSQL, D1) share every query and every rule. Readers never change data and
// keep nothing between calls. Table and object names reach SQL only as bound
// parameters; a schema name is written into statement text only through
// `schema_master_table`.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/adapter.h"
#include "core/document.h"
#include "core/result.h"

namespace zv::engines::sqlite {

/// What the readers run on. Blocking; called from one thread at a time.
class CatalogSource {
 public:
  virtual ~CatalogSource() = default;
  /// Runs one statement with ?1, ?2, ... bound to `params` and answers every row.
  virtual core::Result<std::vector<core::TextRow>> query_rows_text(
      std::string_view sql, std::span<const std::string> params) = 0;
  /// LIKE patterns (escape '\') of the engine's internal table names.
  virtual std::span<const std::string_view> hidden_name_prefixes() const = 0;
  /// True when the only schema is main (the HTTP engines).
  virtual bool main_schema_only() const = 0;
  /// False when the source's connection cannot see the editor's temporary
  /// tables, so that the readers leave the temp schema out rather than show a
  /// schema whose reads would answer another connection's objects.
  virtual bool lists_temp_schema() const = 0;
};

/// `"schema".sqlite_master` with inner double quotes doubled.
std::string schema_master_table(std::string_view schema);
/// "{col} NOT LIKE '{prefix}%' ESCAPE '\'" for each hidden prefix, joined by " AND ".
std::string hidden_tables_filter(const CatalogSource& source, std::string_view column);

core::Result<std::optional<core::TextRow>> query_first_row(CatalogSource& source,
                                                           std::string_view sql,
                                                           std::span<const std::string> params);
/// main, temp while it holds a visible table (and the source can see it),
/// then the attached databases in attachment order.
core::Result<std::vector<std::string>> list_schemas(CatalogSource& source);
core::Result<std::int64_t> count_tables_and_views(CatalogSource& source, std::string_view schema);
/// Table name to the largest first number of its sqlite_stat1 entries. Never
/// fails: a schema never analysed gives an empty map.
std::unordered_map<std::string, std::int64_t> stat1_row_estimates(CatalogSource& source,
                                                                   std::string_view schema);
std::optional<std::int64_t> stat1_row_estimate(CatalogSource& source, const core::ObjectRef& table);
/// The primary-key columns in key order; empty without a declared key.
core::Result<std::vector<std::string>> primary_key_columns(CatalogSource& source,
                                                           const core::ObjectRef& table);
core::Result<std::vector<core::ForeignKey>> table_foreign_keys(CatalogSource& source,
                                                               std::string_view schema,
                                                               std::string_view table);
core::Result<std::vector<core::ForeignKey>> schema_foreign_keys(CatalogSource& source,
                                                                std::string_view schema);
/// Groups rows (owner, id, table, from, to, on_update, on_delete) into keys and
/// fills implicit parent columns from the parent's primary key.
core::Result<std::vector<core::ForeignKey>> collect_foreign_keys(
    CatalogSource& source, std::string_view schema, const std::vector<core::TextRow>& rows);

/// not_found "{} no longer exists." with the object's qualified name.
core::Error object_gone_error(const core::ObjectRef& object);

/// The catalog tree: schemas at the root, tables and views of a schema,
/// indexes and triggers of a table; other kinds have no children.
core::Result<std::vector<core::TreeNode>> read_children(
    CatalogSource& source, const std::optional<core::ObjectRef>& parent);
/// Tables and views whose names contain `text` (LIKE, ASCII case ignored),
/// schema by schema, at most `limit`.
core::Result<std::vector<core::TreeNode>> search_catalog(CatalogSource& source,
                                                         std::string_view text,
                                                         std::uint32_t limit);
/// Foreign keys both ways plus the views and triggers whose SQL names the object.
core::Result<core::ObjectDependencies> read_dependencies(CatalogSource& source,
                                                         const core::ObjectRef& object);

/// Every table and view of a schema with its columns, bounded in size. An
/// object whose columns cannot be read (a view over a dropped table) is kept
/// without columns and the model is marked truncated.
core::Result<core::SchemaModel> read_schema_model(CatalogSource& source, std::string_view schema);

/// One index of the index list.
struct IndexListEntry {
  std::string name;
  bool unique = false;
  std::string origin;
  std::vector<std::string> columns;
  /// Every key a named column, ascending, of the default collation; no WHERE clause.
  bool plain = true;
  /// The index has a WHERE clause.
  bool partial = false;
  /// At least one key is an expression.
  bool expression = false;
};
/// Names joined by ", ", each quoted only when it needs quoting.
std::string quoted_name_list(std::span<const std::string> names);
/// The structure of a table or view; not_found when it is neither. The
/// indexes are the primary key, then the created indexes by name; a UNIQUE
/// constraint is listed among the constraints only. `row_identity` is the
/// primary key, else the columns of the first unique index by name (a UNIQUE
/// constraint's automatic one included) over NOT NULL columns that is neither
/// partial nor on an expression, else empty.
core::Result<core::TableStructure> read_table_structure(CatalogSource& source,
                                                        const core::ObjectRef& object);

/// The stored SQL trimmed and without trailing semicolons.
std::string tidy_statement(std::string_view sql);
/// The stored definition of a table (with its indexes and triggers), view,
/// index or trigger.
core::Result<std::string> read_definition(CatalogSource& source, const core::ObjectRef& object);

}  // namespace zv::engines::sqlite
