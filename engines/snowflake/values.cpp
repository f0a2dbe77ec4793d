#include "engines/snowflake/values.h"

#include <charconv>
#include <string>

namespace zv::engines::snowflake {

std::optional<std::pair<std::int64_t, std::uint32_t>> parse_epoch_fraction(std::string_view text) {
  const std::size_t dot = text.find('.');
  std::string_view whole = text.substr(0, dot);
  std::string fraction = dot == std::string_view::npos ? "0" : std::string(text.substr(dot + 1));
  if (fraction.size() < 9) fraction.append(9 - fraction.size(), '0');
  fraction.resize(9);
  std::string_view digits = fraction;
  // A sign in front of eight digits is read as those digits.
  if (digits.front() == '+') digits.remove_prefix(1);
  std::uint32_t nanos = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    nanos = nanos * 10 + static_cast<std::uint32_t>(c - '0');
  }

  bool negative = false;
  if (!whole.empty() && (whole.front() == '+' || whole.front() == '-')) {
    negative = whole.front() == '-';
    whole.remove_prefix(1);
  }
  if (whole.empty()) return std::nullopt;
  for (char c : whole)
    if (c < '0' || c > '9') return std::nullopt;
  // The magnitude may be one past the signed maximum only when negative.
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), magnitude);
  if (ec != std::errc() || end != whole.data() + whole.size()) return std::nullopt;
  constexpr std::uint64_t kMax = 9'223'372'036'854'775'807ULL;
  if (magnitude > kMax + (negative ? 1 : 0)) return std::nullopt;
  if (!negative) return std::make_pair(static_cast<std::int64_t>(magnitude), nanos);

  // A negative text is one signed decimal: -12.25 is 13 seconds back, then 0.75 forward.
  std::int64_t seconds = magnitude == kMax + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  if (nanos == 0) return std::make_pair(seconds, nanos);
  if (seconds == INT64_MIN) return std::nullopt;
  return std::make_pair(seconds - 1, 1'000'000'000U - nanos);
}

}  // namespace zv::engines::snowflake
