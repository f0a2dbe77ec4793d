#pragma once

// The answers several commands share, written in one pass straight to text
// (compact, into a buffer that starts at 128 bytes), and the JSON entries of
// result values and catalog results that those answers embed.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/records/connection.h"
#include "core/adapter.h"
#include "core/engine.h"
#include "core/json/json.h"
#include "core/query_result.h"

namespace zv::app {

/// The answer of connect and reconnect. The engine-specific parts whose
/// records are written by their own subsystems come as finished JSON values.
struct SessionOpened {
  std::string session_id;
  ConnectionSummary connection;
  core::ServerInfo server;
  core::EngineFeatures capabilities;
  core::SqlFlavor flavor = core::SqlFlavor::postgres;
  std::optional<std::string> documents_json;  // DocumentProfile, or null
  std::optional<std::string> keys_json;       // KeyspaceInfo, or null
  std::optional<std::string> users_json;      // AccountModel, or null
  bool tunneled = false;
  std::optional<std::string> insecure;
  std::string table_actions_json;  // TableActions, always written

  std::string to_json() const;
};

/// ["a","b"]: model names, database names.
std::string string_list_to_json(std::span<const std::string> list);
/// An array of catalog-tree nodes in the engine's order.
std::string serialize_tree_nodes(std::span<const core::TreeNode> nodes);
/// An array of {name,label,value,choices}.
std::string session_options_to_json(std::span<const core::SessionOption> options);

/// The table page: `columns`, `rows`, `offset`, `has_more`, `duration_ms`.
struct TablePage {
  std::vector<core::ColumnMeta> columns;
  std::vector<core::Row> rows;
  std::uint64_t offset = 0;
  bool has_more = false;
  std::uint64_t duration_ms = 0;
};
std::string serialize_table_page(const TablePage& page);

/// {"count":N,"exact":B}
std::string serialize_row_count(const core::RowCount& c);

/// One node of a plan tree.
struct PlanNode {
  std::string label;
  std::optional<std::string> detail;
  std::optional<double> cost;
  std::optional<double> rows;
  std::optional<double> actual_ms;
  std::optional<double> actual_rows;
  std::optional<double> loops;
  std::vector<std::pair<std::string, std::string>> props;
  std::vector<PlanNode> children;

  /// Depth first; NaN, infinities and absent numbers as null.
  void serialize(core::json::Writer& w) const;
};
/// The member `props`: an array of [name, value] pairs.
void serialize_props(core::json::Writer& w, std::span<const std::pair<std::string, std::string>> props);

// Catalog results.
void write_dependencies(core::json::Writer& w, const core::ObjectDependencies& d);
void write_foreign_keys_entry(core::json::Writer& w, std::span<const core::ForeignKey> fks);
void write_locks_entry(core::json::Writer& w, std::span<const core::LockInfo> locks);
/// The member `size`: null or {total_bytes, table_bytes, index_bytes}.
void write_size_entry(core::json::Writer& w, const std::optional<core::TableSize>& size);
std::string key_roles_to_json(std::span<const core::KeyRole> roles);

/// Cells of a grid sent back for an export: an array of rows of cells.
core::json::Read<std::vector<core::Row>> rows_from_value(const core::json::Value& v);
core::json::Read<std::vector<core::ColumnMeta>> columns_from_value(const core::json::Value& v);

}  // namespace zv::app
