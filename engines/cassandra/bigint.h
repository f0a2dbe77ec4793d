#pragma once

// Arbitrary-size integers as CQL carries them (varint, a decimal's unscaled
// part): big-endian two's-complement bytes. Both conversions cost time
// quadratic in the length; callers bound the length.

#include <optional>
#include <string>
#include <string_view>

namespace zv::engines::cassandra {

/// The decimal text of two's-complement bytes ("-" for negatives); the empty
/// byte string reads as 0.
std::string twos_complement_to_decimal(std::string_view bytes);

/// The shortest two's-complement bytes of an optionally signed run of decimal
/// digits; nullopt when `text` is not one (no digits, another character).
std::optional<std::string> decimal_to_twos_complement(std::string_view text);

/// The shortest two's-complement bytes of a 64-bit integer.
std::string int64_to_twos_complement(long long v);

/// The value when it fits a signed 64-bit integer.
std::optional<long long> twos_complement_to_int64(std::string_view bytes);

}  // namespace zv::engines::cassandra
