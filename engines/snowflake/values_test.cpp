// Snowflake's epoch texts, positive and before 1970.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "engines/snowflake/values.h"

namespace zv::engines::snowflake {
namespace {

TEST(SnowflakeEpochText, SecondsAndNanosecondsWithoutFloatingPoint) {
  using Split = std::optional<std::pair<std::int64_t, std::uint32_t>>;
  const struct {
    std::string text;
    Split split;
  } cases[] = {
      {"12.123456789", {{12, 123456789}}},
      {"12.5", {{12, 500000000}}},
      {"12", {{12, 0}}},
      {"12.1234567891", {{12, 123456789}}},
      {"+12.+1234567", {{12, 12345670}}},
      {"9223372036854775807.1", {{INT64_MAX, 100000000}}},
      {"-12.25", {{-13, 750000000}}},
      {"-0.25", {{-1, 750000000}}},
      {"-12", {{-12, 0}}},
      {"-9223372036854775808", {{INT64_MIN, 0}}},
      {"-9223372036854775808.5", std::nullopt},
      {".", std::nullopt},
      {"-", std::nullopt},
      {"+", std::nullopt},
      {"12a.5", std::nullopt},
      {"1.2.3", std::nullopt},
      {"", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"12.-5", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_epoch_fraction(c.text), c.split) << c.text;
}

}  // namespace
}  // namespace zv::engines::snowflake
