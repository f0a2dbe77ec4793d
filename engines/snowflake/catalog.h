#pragma once

// The Snowflake catalog: the explorer tree, the object search, a table's
// structure, keys and dependencies, the schema model and definitions. All of
// it is read from SHOW commands and each database's INFORMATION_SCHEMA, sent
// as ordinary statements. Database names are written into the text quoted;
// every other name and pattern travels as a bound value. Nothing is cached.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/adapter.h"
#include "core/document.h"
#include "engines/snowflake/client.h"

namespace zv::engines::snowflake {

/// A catalog statement's answer: lower-cased column names and text rows.
struct CatalogAnswer {
  std::vector<std::string> columns;
  std::vector<core::TextRow> rows;
};

/// The rows of one constraint of a SHOW ... KEYS answer.
struct KeyGroup {
  std::string key;  // table, U+001F, constraint name
  std::vector<core::TextRow> rows;
  std::vector<std::string> columns;
};

/// Runs one catalog statement with its bound texts.
using CatalogRun = std::function<core::Result<CatalogAnswer>(
    std::string_view sql, const std::vector<std::string>& binds)>;

/// One catalog statement on `client`, values never cut, within the catalog's
/// time limit; `cancel`, when given, stops it.
core::Result<CatalogAnswer> catalog_query(SnowflakeClient& client, std::string_view sql,
                                          const std::vector<std::string>& binds,
                                          std::shared_ptr<const std::atomic<bool>> cancel = {});

/// `"db".INFORMATION_SCHEMA`, inner double quotes doubled.
std::string info_schema_prefix(std::string_view database);
/// Database, schema and name, each double-quoted, joined by dots.
std::string quoted_full_name(const core::ObjectRef& object);
/// Schema and name (the database never), each quoted only where needed.
std::string object_display_name(const core::ObjectRef& object);
/// The names joined with ", ", each quoted only where needed.
std::string column_list_text(const std::vector<std::string>& names);
/// not_found "{} no longer exists.".
core::Error object_gone_error(const core::ObjectRef& object);
/// The display type of an INFORMATION_SCHEMA.COLUMNS row's type.
std::string column_type_name(std::string_view type, std::optional<std::int64_t> length,
                             std::optional<std::int64_t> precision,
                             std::optional<std::int64_t> scale,
                             std::optional<std::int64_t> datetime_precision);

/// A TABLES or VIEWS row (schema, name, type, row count, comment) as a node.
core::TreeNode table_node(std::string_view database, const core::TextRow& row);
/// The nodes of `rows` whose name none of `collected` has.
std::vector<core::TreeNode> new_table_nodes(std::string_view database,
                                            const std::vector<core::TextRow>& rows,
                                            const std::vector<core::TreeNode>& collected);
/// SHOW SCHEMAS rows as schema nodes, INFORMATION_SCHEMA left out.
std::vector<core::TreeNode> schema_nodes(const std::vector<core::TextRow>& rows,
                                         std::size_t name_column, std::string_view database);
/// PUBLIC first, then byte order; stable.
void sort_schema_nodes(std::vector<core::TreeNode>& nodes);
/// SHOW DATABASES as nodes in byte order, `current` marked.
std::vector<core::TreeNode> database_nodes(const CatalogAnswer& answer, std::string_view current);

/// A SHOW ... KEYS answer grouped by table and constraint, in arrival order.
std::vector<KeyGroup> key_groups(const CatalogAnswer& answer);
std::vector<core::ForeignKey> foreign_keys_from_groups(std::string_view database,
                                                       const std::vector<KeyGroup>& groups);
/// (table, column) of every row of SHOW PRIMARY KEYS answers.
std::vector<std::pair<std::string, std::string>> primary_key_pairs(
    const std::vector<CatalogAnswer>& answers);
/// One row of the structure's columns statement.
core::ColumnInfo column_info(const core::TextRow& row, const std::vector<std::string>& primary_key);
/// The CREATE TABLE text built from a structure.
std::string create_table_text(const core::ObjectRef& object, const core::TableStructure& structure);

/// The search's LIKE pattern: the text escaped and wrapped in "%".
std::string search_pattern(std::string_view query);

/// The catalog operations of one session over a statement runner.
class Catalog {
 public:
  Catalog(CatalogRun run, std::string current_database)
      : run_(std::move(run)), current_(std::move(current_database)) {}

  core::Result<std::vector<core::TreeNode>> list_children(
      const std::optional<core::ObjectRef>& parent) const;
  core::Result<std::vector<core::TreeNode>> search(std::string_view query,
                                                   std::uint32_t limit) const;
  core::Result<core::TableStructure> table_structure(const core::ObjectRef& object) const;
  /// Never fails: keys that cannot be read are no keys.
  core::ObjectDependencies dependencies(const core::ObjectRef& object) const;
  core::Result<core::RowCount> row_count(const core::ObjectRef& object) const;
  core::Result<core::SchemaModel> schema_model(std::string_view database,
                                               const std::optional<std::string>& schema) const;
  core::Result<std::string> table_ddl(const core::ObjectRef& object) const;

 private:
  core::Result<std::vector<core::TextRow>> rows(std::string_view sql,
                                                const std::vector<std::string>& binds) const;
  /// Never fails: a refused statement is no keys.
  std::vector<KeyGroup> show_keys(std::string_view kind, std::string_view scope) const;
  core::Result<core::TextRow> find_table_row(const core::ObjectRef& object) const;
  /// The columns statement, once more without DATETIME_PRECISION when the
  /// server has no such column.
  core::Result<std::vector<core::TextRow>> with_datetime_retry(
      const std::string& sql_template, const std::vector<std::string>& binds) const;

  CatalogRun run_;
  std::string current_;
};

/// Most tables a schema model keeps, and most column rows it reads.
inline constexpr std::size_t kModelTables = 2000;
inline constexpr std::size_t kModelColumnRows = 40000;
/// Most rows a search asks for.
inline constexpr std::uint32_t kSearchRows = 1000;

}  // namespace zv::engines::snowflake
