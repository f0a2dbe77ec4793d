/*
 * Checks that a tunnel changes where the socket goes but not the TLS name, and that SSL mode texts
 * become modes through two readers: a lenient one for aliases and an exact one for names.
 */
#include "core/endpoint.h"

#include <gtest/gtest.h>

#include "core/ssl_mode.h"

namespace zv::core {
namespace {

TEST(EndpointTest, TunnelDialsLoopbackButKeepsTheTlsName) {
  Endpoint profile{"DB.Example.com", 5432};
  EXPECT_EQ(connect_endpoint(profile, std::nullopt),
            (DialTarget{"DB.Example.com", 5432, "DB.Example.com"}));
  // An IPv6 host in a profile passes through as it is, with no brackets added.
  EXPECT_EQ(connect_endpoint(Endpoint{"fe80::1", 1}, std::nullopt).host, "fe80::1");

  auto v4 = SocketAddress::parse("127.0.0.1", 50123);
  ASSERT_TRUE(v4);
  EXPECT_EQ(connect_endpoint(profile, v4), (DialTarget{"127.0.0.1", 50123, "DB.Example.com"}));
  // The long form parses to the same bytes as the short one, so address_text prints it as "::1".
  auto v6 = SocketAddress::parse("0:0:0:0:0:0:0:1", 40000);
  ASSERT_TRUE(v6);
  EXPECT_EQ(connect_endpoint(profile, v6), (DialTarget{"::1", 40000, "DB.Example.com"}));
  EXPECT_FALSE(SocketAddress::parse("[::1]", 1));
  EXPECT_FALSE(SocketAddress::parse("localhost", 1));
}

TEST(SslModeTest, Aliases) {
  // Letter case is ignored, but " require" with its leading space is refused.
  const struct {
    std::string_view text;
    std::optional<SslMode> mode;
  } cases[] = {
      {"VERIFY_CA", SslMode::verify_ca},       {"Verify_Identity", SslMode::verify_full},
      {"REQUIRED", SslMode::require},          {"true", SslMode::require},
      {"false", SslMode::disable},             {"Disabled", SslMode::disable},
      {"allow", SslMode::prefer},              {"preferred", SslMode::prefer},
      {"verify-full", SslMode::verify_full},   {" require", std::nullopt},
      {"verify", std::nullopt},                {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ssl_mode_from_alias(c.text), c.mode) << c.text;
  for (int i = 0; i < 5; ++i) {
    auto m = static_cast<SslMode>(i);
    EXPECT_EQ(ssl_mode_from_name(ssl_mode_name(m)), m);
  }
  EXPECT_EQ(ssl_mode_name(SslMode::verify_ca), "verify-ca");
  EXPECT_EQ(ssl_mode_from_name("REQUIRE"), std::nullopt);
}

}  // namespace
}  // namespace zv::core
