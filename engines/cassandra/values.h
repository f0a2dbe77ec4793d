#pragma once

// CQL values as cells, display text and JSON, and statement parameter texts
// read into typed CQL values. Pure functions; safe from any thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cell.h"
#include "core/json/json.h"
#include "core/query_result.h"
#include "core/result.h"
#include "engines/cassandra/protocol.h"
#include "engines/cassandra/value.h"

namespace zv::engines::cassandra {

/// Varint and decimal values longer than this become `unsupported` cells:
/// their decimal text costs time quadratic in the length.
inline constexpr std::size_t kMaxBigNumberBytes = 4096;

// ---- Values to cells, text and JSON ----

std::string cql_type_name(const CqlType& type);
/// True for the nine numeric type names, compared exactly.
bool is_numeric_cql_type(std::string_view type_name);

std::string cql_float_text(double d);
std::string cql_decimal_text(std::string_view unscaled, std::int32_t scale);
std::string cql_duration_text(std::int32_t months, std::int32_t days, std::int64_t nanos);
std::string cql_timestamp_text(std::int64_t millis);

/// The display text; never fails.
std::string cql_value_to_text(const CqlValue& value);
/// The JSON form; never fails.
core::json::Value cql_value_to_json(const CqlValue& value);
/// The compact JSON text of `cql_value_to_json`, written in one pass.
std::string cql_value_json_text(const CqlValue& value);
/// The grid cell, texts cut to `text_limit` bytes and binary heads to
/// `binary_head` bytes.
core::Cell cql_value_to_cell(const std::optional<CqlValue>& value, std::size_t text_limit,
                             std::size_t binary_head);

struct CqlPage {
  std::vector<core::ColumnMeta> columns;
  std::vector<core::Row> rows;
  std::vector<std::string> warnings;
};

/// One result as cells. `rows` is null for a result without rows. Fails
/// (internal) when a row value does not decode; nothing read is kept.
core::Result<CqlPage> cql_result_page(const RowsResult* rows,
                                      const std::vector<std::string>& warnings,
                                      std::size_t text_limit, std::size_t binary_head);

/// Every row as optional values; an empty list for a result without rows.
core::Result<std::vector<std::vector<std::optional<CqlValue>>>> cql_result_rows(
    const RowsResult* rows);

/// A one-column "result" answer holding `message`, for client-side commands.
core::QueryResult single_text_result(std::string_view command, std::string_view message,
                                     std::chrono::steady_clock::time_point start);

// ---- Parameter texts to values ----

/// A refusal's reason, before it is framed with the parameter's position.
using Reason = std::string;

/// A parameter as a value of the bind marker's type; none text is null.
/// Refusals are `invalid_input` "Parameter {} ({}): {}".
core::Result<std::optional<CqlValue>> cql_param_value(std::size_t position,
                                                      const std::optional<std::string>& text,
                                                      const CqlType& type);
std::expected<CqlValue, Reason> cql_param_from_text(std::string_view text, const CqlType& type);
std::expected<CqlValue, Reason> cql_native_from_text(std::string_view text, NativeType type);
std::expected<CqlValue, Reason> cql_value_from_json(const core::json::Value& json,
                                                    const CqlType& type);
/// One element of a collection, tuple, user-defined type or vector.
std::expected<CqlValue, Reason> cql_param_element(const core::json::Value& json,
                                                  const CqlType& type);
std::expected<std::pair<CqlValue, CqlValue>, Reason> map_entry_from_pair(
    const core::json::Value& pair, const CqlType& key, const CqlType& value);
std::expected<std::pair<CqlValue, CqlValue>, Reason> map_entry_from_member(
    std::string_view name, const core::json::Value& value, const CqlType& key_type,
    const CqlType& value_type);

}  // namespace zv::engines::cassandra
