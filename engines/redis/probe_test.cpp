/*
 * Checks the text helpers of the probe without a server: INFO parsing, the choice of product and
 * version, the user name from ACL WHOAMI and strict number reading. The version cases send raw
 * INFO text through parse_info first, so a failing row may come from either function.
 */
#include "engines/redis/probe.h"

#include <gtest/gtest.h>

namespace zv::engines::redis {
namespace {

TEST(ParseInfo, TrimsSkipsHeadersAndSplitsAtTheFirstColon) {
  // Of these lines only two keys survive, and the later 7.2.5 replaces 7.2.4.
  const InfoMap m = parse_info(
      "# Server\r\n  redis_version : 7.2.4 \r\n\r\nexecutable:/a:b\r\nnocolon\r\n"
      "redis_version:7.2.5\r\n");
  EXPECT_EQ(m.at("redis_version"), "7.2.5");
  EXPECT_EQ(m.at("executable"), "/a:b");
  EXPECT_EQ(m.size(), 2u);
}

TEST(ServerVersionText, ProductRules) {
  // Dragonfly's field wins over Valkey's, and Valkey's over Redis's; server_name counts only in
  // lower case.
  const struct {
    std::string_view info;
    std::string_view want;
  } cases[] = {
      {"dragonfly_version:df-v1.21.2\nredis_version:7.2.0\nvalkey_version:8.0.1",
       "Dragonfly 1.21.2"},
      {"dragonfly_version:v1.21.2", "Dragonfly 1.21.2"},
      {"dragonfly_version:df-vdf-vv1.0", "Dragonfly 1.0"},
      {"valkey_version:8.0.1\nredis_version:7.2.4", "Valkey 8.0.1"},
      {"server_name:valkey\nredis_version:7.2.4", "Valkey 7.2.4"},
      {"server_name:Valkey\nredis_version:7.2.4", "Redis 7.2.4"},
      {"redis_version:7.0.15", "Redis 7.0.15"},
      {"uptime_in_seconds:5", "Redis "},
  };
  for (const auto& c : cases) EXPECT_EQ(server_version_text(parse_info(c.info)), c.want) << c.info;
}

TEST(WhoamiUser, ExactPrefixOnly) {
  EXPECT_EQ(whoami_user("default"), "default");
  EXPECT_EQ(whoami_user("User is alice"), "alice");
  EXPECT_EQ(whoami_user("user is alice"), "user is alice");
  EXPECT_EQ(whoami_user("User is "), "");
}

TEST(ReadU32, DigitsWithAnOptionalPlus) {
  // 4294967295 is the largest 32-bit value, so the next number must give nothing instead of
  // wrapping to 0.
  const struct {
    std::string_view text;
    std::optional<std::uint32_t> want;
  } cases[] = {{"32", 32},         {"+3", 3},   {"4294967295", 4294967295u},
               {"4294967296", {}}, {" 32", {}}, {"+", {}},
               {"-1", {}},         {"", {}},    {"1x", {}}};
  for (const auto& c : cases) EXPECT_EQ(read_u32(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace zv::engines::redis
