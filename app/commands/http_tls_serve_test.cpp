// Black-box: every engine that speaks HTTP, asked for TLS against a loopback
// server that speaks plain HTTP, says so in one sentence, through the real
// binary's test_connection. Two such servers: one that answers the
// handshake's bytes with a plain "400 Bad Request" and one that waits for the
// end of a request line that never comes.

#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/profile/conn_config.h"
#include "engines/common/silent_peer.h"
#include "testing/hostile_peer.h"
#include "testing/serve_fixture.h"

namespace {

using zv::core::EngineKind;

// Answers whatever arrives with a plain HTTP 400, as an HTTP server does
// with bytes it cannot parse.
constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 11\r\n"
    "Connection: close\r\n\r\nBad Request";

class HttpTlsServeTest : public zv::testing::ServeFixture {};

// A connection of the kind at the loopback port, TLS asked without a
// certificate check, with what each kind needs to pass its own checks.
zv::core::ConnConfig asking_tls(EngineKind kind, std::uint16_t port) {
  zv::core::ConnConfig c;
  c.engine = kind;
  c.host = "127.0.0.1";
  c.port = port;
  c.username = "zv";
  c.ssl_mode = zv::core::SslMode::require;
  c.connect_timeout_secs = 2;
  switch (kind) {
    case EngineKind::dynamodb:
      c.properties["region"] = "eu-west-1";
      break;
    case EngineKind::snowflake:
      c.properties["account"] = "acme-test";
      c.database = "DB";
      break;
    case EngineKind::d1:
      c.properties["account_id"] = "0123456789abcdef0123456789abcdef";
      c.database = "db";
      break;
    case EngineKind::bigquery:
      c.host.clear();
      c.port = 0;
      c.username.clear();
      c.database = "my-project";
      c.properties["endpoint"] = "https://127.0.0.1:" + std::to_string(port);
      break;
    default:
      break;
  }
  return c;
}

TEST_F(HttpTlsServeTest, EveryHttpEngineSaysTheServerMayServePlainHttp) {
  zv::testing::HostilePeer answering({.mode = zv::testing::HostileMode::repeat,
                                      .transport = zv::testing::HostileTransport::tcp,
                                      .tcp_head = std::string(kBadRequest)});
  zv::engines::common::SilentPeer silent;
  ASSERT_NE(answering.port(), 0);
  ASSERT_NE(silent.port(), 0);
  const EngineKind kinds[] = {EngineKind::elasticsearch, EngineKind::clickhouse,
                              EngineKind::neo4j,         EngineKind::dynamodb,
                              EngineKind::snowflake,     EngineKind::bigquery,
                              EngineKind::libsql,        EngineKind::d1};
  for (const EngineKind kind : kinds) {
    for (const auto& [server, port] : {std::pair{"answers 400", answering.port()},
                                       std::pair{"keeps silent", silent.port()}}) {
      SCOPED_TRACE(std::string(zv::core::engine_kind_name(kind)) + ", a server that " + server);
      const SavedConnection draft{.name = "plain", .config = asking_tls(kind, port),
                                  .password = "secret-password"};
      const zv::testing::ServeAnswer tested =
          ipc("test_connection", R"({"draft":)" + draft_json(draft) + "}");
      EXPECT_NE(tested.status, 200u) << tested.body;
      const zv::core::json::Value* message =
          tested.value.is_object() ? tested.value.find("message") : nullptr;
      ASSERT_NE(message, nullptr) << tested.body;
      EXPECT_EQ(message->as_string(),
                "The server did not answer the TLS handshake; it may serve plain HTTP.")
          << tested.body;
      const zv::core::json::Value* action = tested.value.find("action");
      ASSERT_NE(action, nullptr) << tested.body;
      EXPECT_EQ(action->as_string(),
                "Check the port, or set TLS to Off for a server that serves plain HTTP.");
      EXPECT_EQ(tested.body.find("raise the timeout"), std::string::npos) << tested.body;
    }
  }
}

}  // namespace
