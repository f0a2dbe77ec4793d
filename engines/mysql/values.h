#pragma once

// MySQL-family values to cells and column metadata. Pure functions over the
// protocol's column definitions and row values, so they are tested without a
// server; the session turns Connector/C's structures into these.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/cell.h"
#include "core/query_result.h"

namespace zv::engines::mysql {

/// Protocol type codes (the column definition's type byte).
enum class FieldType : std::uint8_t {
  decimal = 0, tiny = 1, shortint = 2, longint = 3, float32 = 4, float64 = 5, null = 6,
  timestamp = 7, longlong = 8, int24 = 9, date = 10, time = 11, datetime = 12, year = 13,
  newdate = 14, varchar = 15, bit = 16, timestamp2 = 17, datetime2 = 18, time2 = 19,
  json = 245, newdecimal = 246, enumeration = 247, set = 248, tiny_blob = 249,
  medium_blob = 250, long_blob = 251, blob = 252, var_string = 253, string = 254,
  geometry = 255,
};

inline constexpr std::uint16_t kBinaryCharset = 63;
inline constexpr std::uint32_t kUnsignedFlag = 0x20;
inline constexpr std::uint32_t kEnumFlag = 0x100;
inline constexpr std::uint32_t kSetFlag = 0x800;

/// What a result column says of itself.
struct ColumnDef {
  std::string name;  // raw bytes as the server sent them
  std::uint8_t type = 0;
  std::uint16_t charset = 0;
  std::uint32_t flags = 0;
  std::uint32_t decimals = 0;
};

struct DateTimeValue {
  std::uint32_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::uint32_t microsecond = 0;
};

struct TimeValue {
  bool negative = false;
  std::uint32_t days = 0, hours = 0, minutes = 0, seconds = 0, microseconds = 0;
};

struct NullValue {};

/// One value of a row. Bytes borrow the driver's buffer; the last six kinds
/// come only from prepared statements (the binary protocol).
using Value = std::variant<NullValue, std::string_view, std::int64_t, std::uint64_t, float,
                           double, DateTimeValue, TimeValue>;

/// The display name of a column's type ("bigint unsigned", "varbinary", ...).
std::string mysql_type_name(const ColumnDef& column);

/// True for the types whose values are numbers (BIT is not).
bool is_numeric_type(std::uint8_t type);

/// One ColumnMeta per column, names decoded as UTF-8 with U+FFFD for bad bytes.
std::vector<core::ColumnMeta> column_metas(std::span<const ColumnDef> columns);

/// The cell of one value; texts and JSON cut at `text_limit` bytes on a
/// character boundary, binary values shown by their first `binary_head` bytes.
/// No limit keeps everything. Never fails.
core::Cell value_to_cell(const Value& value, const ColumnDef& column,
                         std::optional<std::size_t> text_limit,
                         std::optional<std::size_t> binary_head);

/// Appends the JSON text of `value_to_cell` of the same arguments (the bytes `write_cell` gives)
/// and answers that cell's `approx_json_bytes`. Texts, numbers and times that are valid UTF-8 are
/// written without a cell in between: a page has millions of them.
std::size_t append_value_json(std::string& out, const Value& value, const ColumnDef& column,
                              std::optional<std::size_t> text_limit,
                              std::optional<std::size_t> binary_head);

/// Column `index` of a row read as text for catalog and probe readers; nullopt
/// for NULL or a missing column. Temporal values read as their SQL literal
/// without quotes (a time's hours with at least three digits).
std::optional<std::string> row_text(std::span<const Value> row, std::size_t index);

/// The shortest decimal text that reads back as `v`, never with an exponent.
std::string float_text(double v);
std::string float_text(float v);

}  // namespace zv::engines::mysql
