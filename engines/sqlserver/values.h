#pragma once

// TDS values to cells and columns: pure functions over what FreeTDS decoded,
// tested without a server.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/adapter.h"
#include "core/cell.h"
#include "core/document.h"
#include "core/query_result.h"

namespace zv::engines::sqlserver {

__extension__ typedef __int128 Int128;

/// A column as the server describes it: its name and TDS data type byte.
struct TdsColumn {
  std::string name;
  int tds_type = 0;
};

/// Date and time kinds, calendar parts in the value's own offset.
struct TdsTemporal {
  enum class Kind : std::uint8_t { datetime, smalldatetime, time, date, datetime2, datetimeoffset };
  Kind kind = Kind::datetime2;
  /// Days since 0001-01-01 (local to the offset).
  std::int64_t days = 0;
  /// Nanoseconds since midnight.
  std::uint64_t nanos = 0;
  /// datetimeoffset: minutes east of UTC.
  int offset_minutes = 0;
};

/// money and smallmoney as the scaled integer (units of 1/10000).
struct TdsMoney {
  std::int64_t scaled = 0;
};
struct TdsDecimal {
  Int128 value = 0;
  std::uint8_t scale = 0;
};
struct TdsText {
  std::string_view text;  // UTF-8
};
struct TdsBytes {
  std::span<const std::uint8_t> bytes;
};
struct TdsGuid {
  std::array<std::uint8_t, 16> bytes{};  // in text order
};

/// A value the client library cannot decode (sql_variant through db-lib).
struct TdsUndecoded {
  std::string_view type_name;
};

/// One decoded value; monostate is NULL. Views point into the client's row
/// buffer and are valid until the next row is read.
using TdsValue = std::variant<std::monostate, std::int64_t, float, double, bool, TdsText, TdsGuid,
                              TdsBytes, TdsDecimal, TdsMoney, TdsTemporal, TdsUndecoded>;

/// The display name of a TDS type byte ("int" for INTN of any length).
std::string_view tds_type_name(int tds_type);
/// Whether the type shows numbers.
bool tds_type_numeric(int tds_type);
std::vector<core::ColumnMeta> columns_to_meta(std::span<const TdsColumn> columns);
/// Each column that `table` holds (by name, exactly, else without ASCII case)
/// takes the base of its declared type ("varchar" of "varchar(10)"); the
/// others, computed ones among them, keep their result type.
void declared_column_types(const core::TableStructure& table,
                           std::vector<core::ColumnMeta>& columns);
/// The rows of sp_describe_first_result_set (is_hidden, column_ordinal, name,
/// is_nullable, system_type_id, system_type_name, ...) give each column the
/// base of the type the server derives for it; nothing changes unless they
/// describe as many visible columns as the result has.
void described_column_types(const std::vector<core::TextRow>& described,
                            std::vector<core::ColumnMeta>& columns);

/// The cell of one value; texts cut to `limits.text` bytes on a character
/// boundary, binaries to `limits.binary_head` bytes of head. Never fails.
core::Cell value_to_cell(const TdsValue& value, const core::CellLimits& limits);

/// `value` / 10^scale with exactly `scale` digits after the point.
std::string format_decimal(Int128 value, std::uint8_t scale);
/// Exact money text: at most four decimals, trailing zeros and point dropped.
std::string format_money(std::int64_t scaled);
/// The shortest text that reads back to the same float, never in exponent form.
std::string format_float(double value, bool single);
/// 8-4-4-4-12 upper-case hex.
std::string format_guid(const std::array<std::uint8_t, 16>& bytes);
/// The text of a temporal value; nullopt when it cannot be represented.
std::optional<std::string> format_temporal(const TdsTemporal& t);

}  // namespace zv::engines::sqlserver
