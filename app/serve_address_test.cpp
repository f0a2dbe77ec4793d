/*
 * Checks that parse_serve_address refuses text with an error quoting it, and splits a bracketed
 * IPv6 address into host and port.
 */
#include "app/serve.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "testing/matchers.h"

namespace zv::app {
namespace {

using ::zv::testing::ErrorIs;

TEST(ServeAddress, RefusalsQuoteTheAddressAsAnExcerpt) {
  // A million digits come back as the first 160 plus an ellipsis, keeping the message short.
  const std::string huge(1'000'000, '9');
  const struct {
    std::string text, quoted;
  } cases[] = {
      {"0.0.0.0:80", "0.0.0.0:80"},
      {"localhost", "localhost"},
      {huge, std::string(160, '9') + "\u2026"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(parse_serve_address(c.text),
                ErrorIs(core::ErrorKind::invalid_input,
                        "`" + c.quoted + "` is not a loopback address with a port, such as 127.0.0.1:0."))
        << c.text.substr(0, 20);
  }
  const auto ok = parse_serve_address("[::1]:8080");
  ASSERT_TRUE(ok.has_value());
  // The brackets only delimit the address, so host is stored without them.
  EXPECT_EQ(ok->host, "::1");
  EXPECT_EQ(ok->port, 8080);
}

}  // namespace
}  // namespace zv::app
