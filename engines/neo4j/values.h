#pragma once

// The Query API's typed values ({"$type", "_value"}) to cells, texts, plain
// JSON and value trees, and parameter texts back to typed values. The one
// place that knows Neo4j's types; pure functions, no failure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cell.h"
#include "core/document.h"
#include "core/json/json.h"
#include "core/query_result.h"

namespace zv::engines::neo4j {

/// Text and JSON cells are cut here; binary cells show this many bytes.
inline constexpr std::uint64_t kTextLimit = 262'144;
inline constexpr std::uint64_t kHeadLimit = 32;
/// A value tree keeps this many children of one node.
inline constexpr std::size_t kTreeChildren = 500;

std::string_view typed_type_name(const core::json::Value& value);
core::Cell typed_to_cell(const core::json::Value& value, std::uint64_t text_limit,
                         std::uint64_t head_limit);
std::optional<std::string> typed_to_text(const core::json::Value& value);
core::json::Value typed_to_plain(const core::json::Value& value);
core::ValueNode typed_value_tree(std::string key, const core::json::Value& value,
                                 std::uint64_t text_limit, std::uint64_t head_limit);
std::vector<core::ValueNode> sorted_property_nodes(const core::json::Value& payload,
                                                   std::uint64_t text_limit,
                                                   std::uint64_t head_limit);
std::string point_literal(std::string_view payload);
std::optional<std::int64_t> typed_integer(const core::json::Value& value);

core::json::Value typed_param(std::string_view type_name, core::json::Value payload);
core::json::Value param_from_text(const std::optional<std::string>& text);
core::json::Value param_from_json(const core::json::Value& value);

/// The column's type from the first row whose value there is not null.
core::ColumnMeta column_meta(std::string name,
                             const std::vector<std::vector<core::json::Value>>& rows,
                             std::size_t column);

}  // namespace zv::engines::neo4j
