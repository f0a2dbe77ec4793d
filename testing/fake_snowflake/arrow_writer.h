#pragma once

// The fake's own writer of Arrow IPC streams in Snowflake's encodings: one
// schema, one record batch and the end marker, the FlatBuffers metadata laid
// out by hand. Independent of the engine's reader, and checked by the official
// apache-arrow package in the fake's Node proof.

#include <cstdint>
#include <string>
#include <vector>

namespace zv::testing::fake_snowflake {

__extension__ typedef __int128 ArrowInt128;

struct ArrowColumn {
  enum class Kind {
    /// Scaled whole numbers: the narrowest of Int8 to Int64 that holds the
    /// batch's values, Decimal128 (with `scale`) past 64 bits.
    fixed,
    float64,
    date32,
    boolean,
    binary,
    utf8,
    /// A struct of Int64 `epoch` seconds and Int32 `fraction` nanoseconds,
    /// and an Int32 `timezone` (minutes + 1440) when `zoned`.
    timestamp,
  };
  std::string name;
  Kind kind = Kind::utf8;
  int precision = 38;
  int scale = 0;
  bool zoned = false;
  std::vector<bool> valid;
  /// fixed, date32 (days), boolean (0/1) and timestamp (epoch seconds).
  std::vector<ArrowInt128> ints;
  std::vector<std::int32_t> fractions;
  std::vector<std::int32_t> zones;
  std::vector<double> reals;
  /// binary and utf8.
  std::vector<std::string> bytes;
};

/// The stream of one batch of `rows` rows.
std::string arrow_stream(const std::vector<ArrowColumn>& columns, std::size_t rows);

}  // namespace zv::testing::fake_snowflake
