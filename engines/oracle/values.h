#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/cell.h"
#include "core/query_result.h"
#include "engines/oracle/client.h"

namespace zv::engines::oracle {

/// The client type of a column: `code` 0..28 as the result model numbers
/// them (0 VARCHAR2 ... 26 XMLTYPE, 27 native integer, 28 unsigned integer)
/// with the parameters that code keeps.
struct OracleColumnType {
  std::uint8_t code = 0;
  std::uint32_t size = 0;
  std::int16_t precision = 0;
  std::int16_t scale = 0;
  std::uint8_t fs_precision = 0;
  std::uint8_t lead_precision = 0;
  std::string object_schema{};
  std::string object_name{};

  bool operator==(const OracleColumnType&) const = default;
};

/// The column's client type; nullopt for an Oracle type number outside the table.
std::optional<OracleColumnType> column_type_of(const ColumnInfo& column);
/// Its display text: "NUMBER(10,2)", "TIMESTAMP(3) WITH TIME ZONE", ...
std::string display_text(const OracleColumnType& type);
bool is_numeric(const OracleColumnType& type);

/// One `ColumnMeta` per column, in order. Never fails.
std::vector<core::ColumnMeta> describe_columns(const std::vector<ColumnInfo>& columns);

/// The limits that the reader of a value needs from the client: how much of a
/// LOB to read (texts one byte past the limit, binaries only their head).
ReadLimit read_limit_for(const OracleColumnType& type, std::optional<std::uint64_t> text_limit,
                         std::optional<std::uint64_t> head_limit);

/// One fetched value as a cell: texts cut to `text_limit` bytes on a character
/// boundary, binaries with `length` whole and the first `head_limit` bytes in
/// hex. No limit keeps everything. Never fails: a value that cannot be read
/// in its type is an unsupported cell named by the type's display text.
core::Cell read_cell(const Value& value, const OracleColumnType& type,
                     std::optional<std::uint64_t> text_limit,
                     std::optional<std::uint64_t> head_limit);

/// "2024-05-01 13:45:10.123 +02:00" forms of the temporal types.
std::string timestamp_text(const Timestamp& t, std::uint8_t fs_precision, bool with_offset);
std::string interval_ds_text(const IntervalDS& v, std::uint8_t lead_precision,
                             std::uint8_t fs_precision);
std::string interval_ym_text(const IntervalYM& v, std::uint8_t lead_precision);
/// The shortest decimal that reads back to `d`, never in exponent form:
/// "0.1", "1", "1000000000000000000000", "0.0000001", "NaN", "inf", "-inf".
std::string double_text(double d);
/// A NUMBER's text as OCI writes it (".5", "-.25", "1E+126") with the leading
/// zero a decimal number needs: "0.5", "-0.25"; other texts unchanged.
std::string number_text(std::string text);

}  // namespace zv::engines::oracle
