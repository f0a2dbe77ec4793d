#pragma once

// Our own reader of the Apache Arrow IPC streaming format, as far as
// Snowflake's results need it: the schema, dictionary batches and record
// batches, with their FlatBuffers metadata read by hand. Every offset, length
// and count in a stream is checked against the bytes it claims before it is
// used, so a hostile stream ends in a reason, never in a read out of bounds.
// The arrays point into the stream's bytes, which must outlive them.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::engines::snowflake::arrow {

// GCC's 128-bit integer, named once so that -Wpedantic stays quiet.
__extension__ typedef __int128 Int128;

/// Arrow's tags of the Type union.
enum TypeId : std::uint8_t {
  kNull = 1,
  kInt = 2,
  kFloatingPoint = 3,
  kBinary = 4,
  kUtf8 = 5,
  kBool = 6,
  kDecimal = 7,
  kDate = 8,
  kTime = 9,
  kTimestamp = 10,
  kInterval = 11,
  kList = 12,
  kStruct = 13,
  kUnion = 14,
  kFixedSizeBinary = 15,
  kFixedSizeList = 16,
  kMap = 17,
  kDuration = 18,
  kLargeBinary = 19,
  kLargeUtf8 = 20,
  kLargeList = 21,
};

struct Field {
  std::string name;
  std::uint8_t type = 0;
  /// Int and Decimal: bits per value; Time: bits per value.
  int bit_width = 0;
  bool is_signed = false;
  /// FloatingPoint: 0 half, 1 single, 2 double. Decimal: digits.
  int precision = 0;
  int scale = 0;
  /// Date: 0 days, 1 milliseconds. FixedSizeBinary/FixedSizeList: the size.
  int unit = 0;
  /// Dictionary-encoded: the values sit in that dictionary, indexed by
  /// integers of `index_width` bits.
  std::optional<std::int64_t> dictionary_id;
  int index_width = 32;
  std::vector<Field> children;
};

struct Array {
  /// The type of the values (for a dictionary-encoded array, the dictionary's).
  const Field* field = nullptr;
  std::int64_t length = 0;
  std::int64_t null_count = 0;
  std::string_view validity;
  /// Fixed-width values, the bytes of a binary or string array, or the
  /// indices of a dictionary-encoded one.
  std::string_view values;
  std::string_view offsets;
  std::vector<Array> children;
  const Array* dictionary = nullptr;
};

struct RecordBatch {
  std::int64_t length = 0;
  std::vector<Array> columns;
};

/// Why a stream could not be read.
template <class T>
using Read = std::expected<T, std::string>;

using BatchSink = std::function<Read<void>(const RecordBatch&)>;

/// Reads every message of a stream (with or without the continuation marker)
/// and hands each record batch, in order, to `sink`. An empty byte string is
/// an empty stream without a schema, and no fault.
Read<void> read_stream(std::string_view bytes, const BatchSink& sink);

/// The value at `row` after the dictionary, if any: the array and index to read.
std::pair<const Array*, std::int64_t> resolve(const Array& a, std::int64_t row);
bool is_null(const Array& a, std::int64_t row);
/// Int8 to Int64 (sign-extended, or zero-extended when unsigned) and
/// Decimal128's unscaled value; nullopt for any other type.
std::optional<Int128> int_value(const Array& a, std::int64_t row);
/// The bytes of a Binary, Utf8 or LargeUtf8 value.
std::string_view bytes_value(const Array& a, std::int64_t row);
double double_value(const Array& a, std::int64_t row);
std::int32_t int32_value(const Array& a, std::int64_t row);
bool bool_value(const Array& a, std::int64_t row);

/// Standard base64 with padding, with the reason of the first fault:
/// "Invalid symbol {}, offset {}.", "Invalid input length: {}", "Invalid last
/// symbol {}, offset {}." or "Invalid padding".
Read<std::string> decode_base64(std::string_view text);

}  // namespace zv::engines::snowflake::arrow
