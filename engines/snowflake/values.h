#pragma once

// Snowflake's values, as JSON texts or Arrow columns, turned into what the
// cells show.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cell.h"
#include "core/json/json.h"
#include "core/query_result.h"
#include "engines/snowflake/arrow.h"
#include "engines/snowflake/client.h"

namespace zv::engines::snowflake {

// GCC's 128-bit integers, named once so that -Wpedantic stays quiet.
__extension__ typedef __int128 Int128;
__extension__ typedef unsigned __int128 UInt128;

/// Seconds since 1970 with a decimal fraction ("12.5", "-0.25") as whole
/// seconds and nanoseconds (0 to 999,999,999), without floating point; the
/// nanoseconds always count forward, so "-0.25" is (-1 s, 750000000 ns).
/// Fraction digits past the ninth are cut. nullopt for any other text.
std::optional<std::pair<std::int64_t, std::uint32_t>> parse_epoch_fraction(std::string_view text);

/// The decimal text of an unscaled value: 12345 with scale 2 is "123.45".
std::string decimal_text(Int128 value, std::int64_t scale);

/// "%Y-%m-%d %H:%M:%S" and, for a scale of 1 or more, that many fraction
/// digits (at most nine); nullopt outside years 1 to 9999 or for nanoseconds
/// of a second or more (allowed on a leap second only).
std::optional<std::string> format_timestamp(std::int64_t seconds, std::uint32_t nanos,
                                            std::int64_t scale);
/// The wall clock at the offset and " +HH:MM" (or "-HH:MM").
std::optional<std::string> format_timestamp_tz(std::int64_t seconds, std::uint32_t nanos,
                                               std::int64_t offset_minutes, std::int64_t scale);

/// The display type of a column ("NUMBER(10,2)", "TIMESTAMP_NTZ(9)", ...).
std::string row_type_text(const RowType& column);
/// One description per column; "real" and "fixed" are numeric.
std::vector<core::ColumnMeta> row_type_columns(const std::vector<RowType>& columns);

/// The cells of JSON rows: at most as many per row as there are columns. No
/// limit keeps whole texts and binary values.
std::vector<core::Row> json_rows(const std::vector<std::vector<core::json::Value>>& rows,
                                 const std::vector<RowType>& columns,
                                 std::optional<std::size_t> text_limit,
                                 std::optional<std::size_t> binary_limit);

/// An Arrow column's value at `row` as a whole number: Int8 to Int64 or
/// Decimal128's unscaled value; nullopt for any other column.
std::optional<Int128> arrow_int_value(const arrow::Array& column, std::int64_t row);

/// The cells of one Arrow record batch in Snowflake's encodings: at most as
/// many per row as there are columns. A column whose Arrow type does not suit
/// its Snowflake type gives unsupported cells.
std::vector<core::Row> arrow_batch_rows(const arrow::RecordBatch& batch,
                                        const std::vector<RowType>& columns,
                                        std::optional<std::size_t> text_limit,
                                        std::optional<std::size_t> binary_limit);

}  // namespace zv::engines::snowflake
