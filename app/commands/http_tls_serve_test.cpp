// Black-box: every engine that speaks HTTP, asked for TLS against a loopback
// server that speaks plain HTTP, says so in one sentence, through the real
// binary's test_connection. Two such servers: one that answers the
// handshake's bytes with a plain "400 Bad Request" and one that waits for the
// end of a request line that never comes.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/profile/conn_config.h"
#include "engines/common/silent_peer.h"
#include "testing/serve_fixture.h"

namespace {

using zv::core::EngineKind;

// Answers whatever arrives first with a plain HTTP 400 and hangs up, as an
// HTTP server does with bytes it cannot parse.
class PlainHttpPeer {
 public:
  PlainHttpPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 16) != 0)
      return;
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        pollfd in{c, POLLIN, 0};
        char buf[4096];
        if (::poll(&in, 1, 5000) > 0 && ::recv(c, buf, sizeof buf, 0) > 0) {
          constexpr std::string_view kAnswer =
              "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 11\r\n"
              "Connection: close\r\n\r\nBad Request";
          (void)::send(c, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL);
        }
        ::close(c);
      }
    });
  }
  ~PlainHttpPeer() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  PlainHttpPeer(const PlainHttpPeer&) = delete;
  PlainHttpPeer& operator=(const PlainHttpPeer&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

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
  PlainHttpPeer answering;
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
