// Black-box: the real binary in serve mode tests a ClickHouse connection
// against a server that answers every request with an exception carrying no
// words after its prefix.

#include <gtest/gtest.h>

#include <string>

#include "core/profile/conn_config.h"
#include "testing/fake_http/fake_http.h"
#include "testing/serve_fixture.h"

namespace {

namespace fh = zv::testing::fake_http;

class ClickHouseErrorsServeTest : public zv::testing::ServeFixture {};

TEST_F(ClickHouseErrorsServeTest, AnExceptionWithoutWordsIsOurSentenceWithItsTextInTheDetail) {
  // The rows reach an empty message by different routes: the first and third through the exception
  // marker, the second by stripping the number, and the third also drops a version that has no
  // words before it.
  const struct {
    const char* what;
    std::string body;
  } cases[] = {
      {"nothing after the prefix", "Code: 241. DB::Exception: "},
      {"only the number", "Code: 241."},
      {"only the version", "Code: 241. DB::Exception: (version 26.5.1.1)"},
  };
  for (const auto& c : cases) {
    auto server = fh::Server::start({});
    ASSERT_TRUE(server) << c.what;
    // Capturing c by reference works because the server belongs to the same loop pass.
    server->route("POST", "/", [&](const fh::Request&) {
      fh::Reply r = fh::Reply::text(500, c.body);
      // The number arrives in the header as well as in the body, as server_error prefers the
      // header.
      r.headers.push_back({"X-ClickHouse-Exception-Code", "241"});
      return r;
    });
    zv::core::ConnConfig config;
    config.engine = zv::core::EngineKind::clickhouse;
    config.host = "127.0.0.1";
    config.port = server->port();
    config.username = "zv";
    config.database = "zv_test";
    config.ssl_mode = zv::core::SslMode::disable;
    const std::string draft =
        draft_json({.name = "silent", .config = config, .password = "zv-pw-1"});
    const zv::testing::ServeAnswer tested = ipc("test_connection", R"({"draft":)" + draft + "}");
    // This is the status of the binary's own answer, not the 500 sent by the fake server.
    EXPECT_EQ(tested.status, 400u) << c.what << ": " << tested.body;
    EXPECT_EQ(tested.message(), "The server reported error 241 without a message.")
        << c.what << ": " << tested.body;
    // The detail is filled because no words were left for the message, and it must still hold the
    // server's raw text.
    const zv::core::json::Value* detail = tested.value.find("detail");
    ASSERT_TRUE(detail && detail->is_string()) << c.what << ": " << tested.body;
    EXPECT_NE(detail->as_string().find("Code: 241"), std::string::npos) << c.what;
  }
}

}  // namespace
