#pragma once

// ClickHouse type names and JSON row values to the shared result model. The
// server is asked for 64-bit integers, decimals and non-finite floats as JSON
// strings and for dates as plain text, so the column type, not the JSON form,
// decides what a string is. Pure functions.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cell.h"
#include "core/json/json.h"
#include "core/query_result.h"
#include "engines/clickhouse/client.h"

namespace zv::engines::clickhouse {

/// The type without its Nullable( ) and LowCardinality( ) wrappers, in any order.
std::string core_type(std::string_view type_name);
/// Int*, UInt*, Float*, Decimal*, BFloat16.
bool is_numeric_type(std::string_view type_name);
/// AggregateFunction*, SimpleAggregateFunction*, Object*.
bool is_aggregate_or_object_type(std::string_view type_name);
/// One column per position up to the shorter list; types kept as sent.
std::vector<core::ColumnMeta> column_metas(const std::vector<std::string>& names,
                                           const std::vector<std::string>& types);
/// One value of a column of `type_name`; texts cut at `text_limit` bytes.
core::Cell value_to_cell(const core::json::Value& value, std::string_view type_name,
                         std::size_t text_limit);
StringKind string_kind(std::string_view type_name);
/// `value_to_cell` with the column's kind read once; the value's text moves
/// into the cell.
core::Cell take_cell(core::json::Value&& value, StringKind kind, std::size_t text_limit);
/// Catalog parameters: every value present, in order.
std::vector<QueryParam> text_params(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace zv::engines::clickhouse
