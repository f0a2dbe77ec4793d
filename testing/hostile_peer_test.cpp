// The hostile peer's modes as a plain client meets them.

#include "testing/hostile_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace zv::testing {
namespace {

using namespace std::chrono_literals;

class Client {
 public:
  explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  void send(const std::string& s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size())); }
  /// Reads until `want` bytes came, the peer closed, or `limit` passed; `closed` says which.
  std::string read(std::size_t want, std::chrono::milliseconds limit, bool* closed = nullptr) {
    std::string out;
    const auto until = std::chrono::steady_clock::now() + limit;
    if (closed) *closed = false;
    while (out.size() < want && std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        if (closed) *closed = true;
        break;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int fd_;
  bool connected_ = false;
};

const std::string kGet = "GET /v HTTP/1.1\r\nHost: x\r\n\r\n";

TEST(HostilePeer, SilentAcceptsAndNeverWrites) {
  HostilePeer peer({.mode = HostileMode::silent});
  Client c(peer.port());
  ASSERT_TRUE(c.connected());
  c.send(kGet);
  EXPECT_EQ(c.read(1, 300ms), "");
  EXPECT_EQ(peer.connections(), 1u);
  EXPECT_EQ(peer.received(), kGet);
}

TEST(HostilePeer, HttpModesAnswerAsNamed) {
  struct Case {
    HostileMode mode;
    std::string starts;  // what the answer begins with
    bool closes;         // the peer closes after it
  };
  const Case cases[] = {
      {HostileMode::stall_after_head, "HTTP/1.1 200 OK\r\n", false},
      {HostileMode::cut, "HTTP/1.1 200 OK\r\n", true},
      {HostileMode::huge_error_body, "HTTP/1.1 500 ", false},
      {HostileMode::huge_body, "HTTP/1.1 200 OK\r\n", false},
      {HostileMode::repeat, "HTTP/1.1 200 OK\r\n", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(static_cast<int>(k.mode));
    HostilePeer peer({.mode = k.mode, .body = R"({"next":"same"})", .huge_bytes = 4 * 1024 * 1024});
    Client c(peer.port());
    c.send(kGet);
    bool closed = false;
    const std::string got = c.read(k.closes ? 1 << 20 : k.starts.size(), 10s, &closed);
    EXPECT_EQ(got.substr(0, k.starts.size()), k.starts);
    if (k.closes) {
      EXPECT_TRUE(closed);
    }
  }
}

TEST(HostilePeer, HugeAnswersAreAsLargeAsPromised) {
  {
    HostilePeer peer({.mode = HostileMode::huge_error_body});
    Client c(peer.port());
    c.send(kGet);
    std::string got = c.read(1, 20s);
    std::size_t body = std::string::npos;
    for (int i = 0; i < 10000; ++i) {
      body = got.find("\r\n\r\n");
      if (body != std::string::npos && got.size() >= body + 4 + (std::size_t{1} << 20)) break;
      const std::string more = c.read(1, 20s);
      if (more.empty()) break;
      got += more;
    }
    ASSERT_NE(body, std::string::npos);
    EXPECT_NE(got.find("Content-Type: text/html"), std::string::npos);
    EXPECT_EQ(got.size() - body - 4, std::size_t{1} << 20);
  }
  {
    HostilePeer peer({.mode = HostileMode::huge_body,
                      .transport = HostileTransport::tcp,
                      .huge_bytes = 3 * 1024 * 1024});
    Client c(peer.port());
    const std::string got = c.read(4 + 3 * 1024 * 1024, 20s);
    ASSERT_EQ(got.size(), 4u + 3 * 1024 * 1024);
    EXPECT_EQ(got.substr(0, 4), std::string("\x00\x30\x00\x00", 4));
  }
}

TEST(HostilePeer, RepeatAnswersTheSameBodyToEveryRequest) {
  const std::string body = R"({"Items":[],"LastEvaluatedKey":{"k":{"S":"a"}}})";
  HostilePeer peer({.mode = HostileMode::repeat, .body = body});
  Client c(peer.port());
  for (int i = 0; i < 3; ++i) {
    c.send(kGet);
    std::string all = c.read(1, 10s);
    for (int j = 0; j < 1000; ++j) {
      const std::size_t head = all.find("\r\n\r\n");
      if (head != std::string::npos && all.size() >= head + 4 + body.size()) break;
      all += c.read(1, 10s);
    }
    EXPECT_EQ(all.substr(all.size() - body.size()), body);
  }
  EXPECT_EQ(peer.requests(), 3u);
}

TEST(HostilePeer, TcpCutSendsHalfTheHeadAndCloses) {
  HostilePeer peer({.mode = HostileMode::cut, .transport = HostileTransport::tcp, .tcp_head = "abcdefgh"});
  Client c(peer.port());
  bool closed = false;
  EXPECT_EQ(c.read(100, 10s, &closed), "abcd");
  EXPECT_TRUE(closed);
}

TEST(HostilePeer, StopsByItselfAfterItsLifetime) {
  HostilePeer peer({.mode = HostileMode::silent, .lifetime = 1s});
  Client c(peer.port());
  bool closed = false;
  c.read(1, 30s, &closed);
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace zv::testing
