#pragma once

// Snowflake's JSON texts of values, turned into what the cells show.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace zv::engines::snowflake {

/// Seconds since 1970 with a decimal fraction ("12.5", "-0.25") as whole
/// seconds and nanoseconds (0 to 999,999,999), without floating point; the
/// nanoseconds always count forward, so "-0.25" is (-1 s, 750000000 ns).
/// Fraction digits past the ninth are cut. nullopt for any other text.
std::optional<std::pair<std::int64_t, std::uint32_t>> parse_epoch_fraction(std::string_view text);

}  // namespace zv::engines::snowflake
