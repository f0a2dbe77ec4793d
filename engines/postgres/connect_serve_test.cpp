// Black-box: the real binary in serve mode tests a PostgreSQL connection
// against a peer whose answer to the start-up is an error report stripped of
// its fields, as a broken or hostile server sends it.

#include <gtest/gtest.h>

#include <string>

#include "core/profile/conn_config.h"
#include "testing/hostile_peer.h"
#include "testing/serve_fixture.h"

namespace {

class PgConnectServeTest : public zv::testing::ServeFixture {};

// An ErrorResponse ('E') carrying only the given fields, each a code byte
// and a NUL-ended text.
std::string error_response(const std::string& fields) {
  const std::string body = fields + '\0';
  const auto n = static_cast<std::uint32_t>(body.size() + 4);
  std::string m = "E";
  for (int shift = 24; shift >= 0; shift -= 8) m += static_cast<char>((n >> shift) & 0xff);
  return m + body;
}

// The peer's bytes reach the user only in the detail, however libpq words
// the report it could not read; the message is ours.
TEST_F(PgConnectServeTest, APeersBrokenErrorReportStaysOutOfTheMessage) {
  const struct {
    const char* what;
    std::string fields;
  } cases[] = {
      {"only a position", std::string("P\xEF\xBF\xBDSq~ <b>x</b>") + '\0'},
      {"only a detail", std::string("Dnot a message \x01\x02") + '\0'},
  };
  for (const auto& c : cases) {
    zv::testing::HostilePeer peer({.mode = zv::testing::HostileMode::repeat,
                                   .transport = zv::testing::HostileTransport::tcp,
                                   .tcp_head = error_response(c.fields)});
    zv::core::ConnConfig config;
    config.engine = zv::core::EngineKind::postgres;
    config.host = "127.0.0.1";
    config.port = peer.port();
    config.database = "zv";
    config.username = "zv";
    config.ssl_mode = zv::core::SslMode::disable;
    const std::string draft =
        draft_json({.name = "broken", .config = config, .password = "zv-pw-1"});
    const zv::testing::ServeAnswer tested = ipc("test_connection", R"({"draft":)" + draft + "}");
    EXPECT_EQ(tested.status, 400u) << c.what << ": " << tested.body;
    EXPECT_EQ(tested.message(), "The connection to the server failed.")
        << c.what << ": " << tested.body;
    const zv::core::json::Value* detail = tested.value.find("detail");
    ASSERT_TRUE(detail && detail->is_string()) << c.what << ": " << tested.body;
    EXPECT_FALSE(detail->as_string().empty()) << c.what;
    peer.stop();
  }
}

}  // namespace
