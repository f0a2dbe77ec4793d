#pragma once

// The catalog reads of the MySQL family (MySQL, MariaDB, SingleStore) from
// information_schema: the explorer's tree, search, table lookup, structure,
// definitions, dependencies, the schema model and row estimates. Not part of
// the library's interface: the session calls these with one metadata-pool
// connection held for the whole call.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/adapter.h"
#include "core/document.h"
#include "engines/mysql/flavour.h"

namespace zv::core {
class SqlDialect;
}

namespace zv::engines::mysql {

/// One bound value of a catalog statement: a name or a count.
using CatalogParam = std::variant<std::string, std::uint64_t>;

/// Rows with the names of their columns.
struct NamedRows {
  std::vector<std::string> columns;
  std::vector<core::TextRow> rows;
};

/// The connection seam of the catalog: statement text and bound values in,
/// rows as texts (NULL as nullopt) or the mapped error out. The session's
/// implementation runs on a pooled connection; tests script one.
class MetaConn {
 public:
  virtual ~MetaConn() = default;
  /// Every row of `sql`: prepared when `params` is not empty, else as text.
  virtual core::Result<std::vector<core::TextRow>> rows(std::string_view sql,
                                                        std::span<const CatalogParam> params) = 0;
  /// The rows of a plain text statement with its column names (SHOW statements
  /// whose columns differ between servers are read by name).
  virtual core::Result<NamedRows> named_rows(std::string_view sql) = 0;
};

/// One catalog call: its connection and what chooses the statements.
struct CatalogContext {
  MetaConn& conn;
  Flavour flavour = Flavour::mariadb;
  /// The database the session is in; may be empty.
  std::string_view session_database;
  const core::SqlDialect& dialect;
  /// The session runs under NO_BACKSLASH_ESCAPES: LIKE has no default escape.
  bool no_backslash_escapes = false;
};

/// What `lookup_table` answers; only tables carry an estimate, comment and size.
struct TableInfo {
  core::ObjectKind kind = core::ObjectKind::table;
  std::optional<std::int64_t> row_estimate;
  std::optional<std::string> comment;
  std::optional<core::TableSize> size;
  bool transactional = true;
};

/// The three selections of `read_foreign_keys`: a closed set, so no caller
/// can hand it statement text.
enum class ForeignKeysOf : std::uint8_t {
  /// Keys of one table (its database and name).
  table,
  /// Keys pointing at one table (its database and name).
  referencing,
  /// Keys of a whole database (the database alone).
  database,
};

/// Kind, estimate, comment and size of one table, view or sequence by the
/// object's database and name. Fails `not_found` "{} no longer exists." with
/// the qualified name when the catalog has no row.
core::Result<TableInfo> lookup_table(CatalogContext& ctx, const core::ObjectRef& object);

/// The triggers of `table` as rows whose column 0 is the name, in `order`
/// (an ORDER BY text of ours: "ACTION_ORDER, TRIGGER_NAME" or "TRIGGER_NAME").
core::Result<std::vector<core::TextRow>> read_trigger_names(CatalogContext& ctx,
                                                            const core::ObjectRef& table,
                                                            std::string_view order);

/// The foreign keys `of` selects with `database` (and `table` unless `of` is
/// `database`); empty on SingleStore without a statement.
core::Result<std::vector<core::ForeignKey>> read_foreign_keys(CatalogContext& ctx, ForeignKeysOf of,
                                                              std::string_view database,
                                                              std::string_view table = {});

/// The children of `parent`; nullopt: the databases.
core::Result<std::vector<core::TreeNode>> catalog_children(
    CatalogContext& ctx, const std::optional<core::ObjectRef>& parent);

/// Tables, views and sequences of the user databases whose names contain
/// `text` (ignoring case; % and _ match only themselves), shortest first.
core::Result<std::vector<core::TreeNode>> catalog_search(CatalogContext& ctx, std::string_view text,
                                                         std::uint32_t limit);

/// The catalog's estimate of a table; nullopt for a view or a sequence.
core::Result<std::optional<std::int64_t>> catalog_row_estimate(CatalogContext& ctx,
                                                               const core::ObjectRef& object);

/// Every table and view of `database` (empty: the session's) with columns and
/// foreign keys; at most 2000 tables and 40000 column rows.
core::Result<core::SchemaModel> catalog_schema_model(CatalogContext& ctx,
                                                     std::string_view database);

core::Result<core::ObjectDependencies> catalog_dependencies(CatalogContext& ctx,
                                                            const core::ObjectRef& object);

/// structure.cpp
core::Result<core::TableStructure> read_table_structure(CatalogContext& ctx,
                                                        const core::ObjectRef& object);

/// definitions.cpp
core::Result<std::string> object_definition(CatalogContext& ctx, const core::ObjectRef& object);

inline constexpr std::size_t kMaxModelColumnRows = 40'000;
inline constexpr std::size_t kMaxModelTables = 2'000;

}  // namespace zv::engines::mysql
