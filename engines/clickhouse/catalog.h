#pragma once

// The catalog tree and object search of a ClickHouse connection, read from the
// server's system tables outside the editor's session. Names and patterns
// travel as query parameters; only the system database list and limits are
// written into the statement text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/adapter.h"
#include "engines/clickhouse/client.h"

namespace zv::engines::clickhouse {

using TextRow = std::vector<std::optional<std::string>>;

inline constexpr std::string_view kSystemDatabaseList =
    "('system', 'INFORMATION_SCHEMA', 'information_schema')";
inline constexpr std::string_view kTableBaseStatement =
    "SELECT database, name, engine, toString(total_rows), comment FROM system.tables WHERE NOT "
    "is_temporary AND name NOT LIKE '.inner%'";
inline constexpr std::uint32_t kCatalogTimeoutSecs = 60;
inline constexpr std::uint32_t kMaxSearchResults = 1000;

/// View, LiveView and WindowView are views, MaterializedView a materialized
/// view, everything else (the empty text too) a table. Exact, case-sensitive.
core::ObjectKind engine_object_kind(std::string_view engine);
/// A plain decimal integer (one optional sign, no white space) in cell `i`.
std::optional<std::int64_t> cell_integer(const TextRow& row, std::size_t i);
/// The node of one row of `kTableBaseStatement`.
core::TreeNode table_row_to_node(const TextRow& row);
/// not_found "{qualified name} no longer exists.".
core::Error object_gone_error(const core::ObjectRef& object);

/// The catalog's reads on one client.
class Catalog {
 public:
  Catalog(ClickHouseClient& client, std::string current_database)
      : client_(client), current_(std::move(current_database)) {}

  /// One statement outside the session, read-only, 60 s.
  core::Result<std::vector<TextRow>> query(
      std::string_view statement, const std::vector<std::pair<std::string, std::string>>& params);
  core::Result<TextRow> find_table_row(const core::ObjectRef& object);
  core::Result<std::vector<core::TreeNode>> list_children(
      const std::optional<core::ObjectRef>& parent);
  core::Result<std::vector<core::TreeNode>> search(std::string_view text, std::uint32_t limit);

 private:
  ClickHouseClient& client_;
  std::string current_;
};

}  // namespace zv::engines::clickhouse
