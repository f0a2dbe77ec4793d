// The hostile peer's modes as a plain client meets them.

#include "testing/hostile_peer.h"
#include "testing/hostile_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "testing/test_pki.h"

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
  int fd() const { return fd_; }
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

// The relay passes bytes, then goes silent with its connections kept open
// (new ones taken and held the same), then resets every new connection
// while the open ones pass again; it counts every connection asked for.
TEST(HostileRelay, PassesGoesSilentAndResetsNewConnections) {
  HostilePeer target(
      {.mode = HostileMode::repeat, .transport = HostileTransport::tcp, .tcp_head = "pong"});
  HostileRelay relay(target.port());
  ASSERT_NE(relay.port(), 0);
  Client open(relay.port());
  ASSERT_TRUE(open.connected());
  open.send("ping");
  EXPECT_EQ(open.read(4, 5s), "pong");

  relay.set_mode(RelayMode::silent);
  open.send("ping");
  bool closed = false;
  EXPECT_EQ(open.read(1, 300ms, &closed), "");
  EXPECT_FALSE(closed) << "a silent relay keeps its connections open";
  Client held(relay.port());
  ASSERT_TRUE(held.connected()) << "a silent relay still takes new connections";
  EXPECT_EQ(held.read(1, 300ms, &closed), "");
  EXPECT_FALSE(closed);

  relay.set_mode(RelayMode::refuse_new);
  EXPECT_EQ(open.read(4, 5s), "pong") << "an open connection passes again";
  const std::size_t before = relay.connections();
  Client refused(relay.port());
  (void)refused.read(1, 5s, &closed);
  EXPECT_TRUE(closed) << "a new connection is reset";
  EXPECT_EQ(relay.connections(), before + 1);
  EXPECT_EQ(target.connections(), 2u) << "the reset connection reached the target";
}

// Never closing: bytes pass, but neither the target's close nor the
// client's shutdown is passed on. Reset: every open connection and each new
// one is reset. Holding new connections: a new one is taken and never
// answered (nothing reaches the target) while the open ones pass.
TEST(HostileRelay, NeverClosesResetsAndHoldsNewConnections) {
  bool closed = false;
  {
    HostilePeer cutting(
        {.mode = HostileMode::cut, .transport = HostileTransport::tcp, .tcp_head = "pongpong"});
    HostileRelay relay(cutting.port());
    relay.set_mode(RelayMode::never_closes);
    Client c(relay.port());
    c.send("ping");
    EXPECT_EQ(c.read(4, 5s), "pong");
    EXPECT_EQ(c.read(1, 500ms, &closed), "");
    EXPECT_FALSE(closed) << "the target's close was passed on";
    EXPECT_EQ(relay.client_bytes(), 4u);
  }
  HostilePeer target(
      {.mode = HostileMode::repeat, .transport = HostileTransport::tcp, .tcp_head = "pong"});
  HostileRelay relay(target.port());
  relay.set_mode(RelayMode::never_closes);
  Client shut(relay.port());
  shut.send("ping");
  EXPECT_EQ(shut.read(4, 5s), "pong");
  ASSERT_EQ(::shutdown(shut.fd(), SHUT_WR), 0);
  EXPECT_EQ(shut.read(1, 500ms, &closed), "");
  EXPECT_FALSE(closed) << "the relay closed its end after the client's";

  relay.set_mode(RelayMode::pass);
  Client open(relay.port());
  open.send("ping");
  EXPECT_EQ(open.read(4, 5s), "pong");
  relay.set_mode(RelayMode::hold_new);
  const std::size_t reached = target.connections();
  Client held(relay.port());
  ASSERT_TRUE(held.connected());
  held.send("ping");
  EXPECT_EQ(held.read(1, 500ms, &closed), "");
  EXPECT_FALSE(closed) << "a held connection stays open";
  open.send("ping");
  EXPECT_EQ(open.read(4, 5s), "pong") << "an open connection passes";
  EXPECT_EQ(target.connections(), reached) << "a held connection reached the target";

  relay.set_mode(RelayMode::reset);
  for (Client* c : {&open, &held}) {
    const std::string got = c->read(1, 5s, &closed);
    EXPECT_TRUE(closed) << "an open connection stayed: " << got;
  }
  Client late(relay.port());
  (void)late.read(1, 5s, &closed);
  EXPECT_TRUE(closed) << "a new connection is reset";
}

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

std::uint64_t be(std::string_view s) {
  std::uint64_t v = 0;
  for (char c : s) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}
std::uint64_t le(std::string_view s) {
  std::uint64_t v = 0;
  for (std::size_t i = s.size(); i > 0; --i) v = (v << 8) | static_cast<unsigned char>(s[i - 1]);
  return v;
}

// What each protocol's client sends first, and how it reads the length of
// the answer's first frame: the huge answer claims a frame of about the
// huge size, the garbage answer a frame holding the 4 KiB of noise.
struct FramingCase {
  HostileFraming framing;
  std::string request;  // "" where the server speaks first
  std::size_t header;   // bytes to read before the length is known
  std::uint64_t (*length)(std::string_view head);
};

const FramingCase kFramings[] = {
    {HostileFraming::postgres, std::string("\0\0\0\x08\x04\xd2\x16\x2f", 8), 5,
     [](std::string_view h) { return be(h.substr(1, 4)) - 4; }},
    {HostileFraming::tds, std::string("\x12\x01\x00\x08\x00\x00\x01\x00", 8), 8,
     [](std::string_view h) { return be(h.substr(2, 2)) - 8; }},
    {HostileFraming::cql, std::string("\x04\x00\x00\x07\x05\x00\x00\x00\x00", 9), 9,
     [](std::string_view h) { return be(h.substr(5, 4)); }},
    {HostileFraming::mysql, "", 4, [](std::string_view h) { return le(h.substr(0, 3)); }},
    {HostileFraming::mongodb,
     std::string(
         "\x15\x00\x00\x00\x2a\x00\x00\x00\x00\x00\x00\x00\xdd\x07\x00\x00\x00\x00\x00\x00\x00",
         21),
     4, [](std::string_view h) { return le(h.substr(0, 4)) - 21; }},
};

TEST(HostilePeer, FramedAnswersAreFramesOfTheirProtocol) {
  constexpr std::size_t kHuge = 200 * 1000 * 1000;
  for (const FramingCase& k : kFramings) {
    SCOPED_TRACE(static_cast<int>(k.framing));
    {
      HostilePeer peer({.mode = HostileMode::huge_body,
                        .transport = HostileTransport::tcp,
                        .framing = k.framing,
                        .huge_bytes = kHuge});
      Client c(peer.port());
      if (!k.request.empty()) c.send(k.request);
      const std::string head = c.read(k.header, 10s).substr(0, k.header);
      ASSERT_EQ(head.size(), k.header);
      const std::uint64_t n = k.length(head);
      // TDS and MySQL split a long message into packets: the first is full.
      if (k.framing == HostileFraming::tds) {
        EXPECT_EQ(n, 4096u - 8);
        EXPECT_EQ(head[1], '\0') << "the first packet ends the message";
      } else if (k.framing == HostileFraming::mysql) {
        EXPECT_EQ(n, 0xffffffu);
      } else {
        EXPECT_GE(n, kHuge - 64);
        EXPECT_LE(n, kHuge);
      }
    }
    {
      HostilePeer peer(
          {.mode = HostileMode::garbage, .transport = HostileTransport::tcp, .framing = k.framing});
      Client c(peer.port());
      if (!k.request.empty()) c.send(k.request);
      bool closed = false;
      const std::string all = c.read(1 << 20, 10s, &closed);
      EXPECT_TRUE(closed);
      ASSERT_GE(all.size(), k.header);
      EXPECT_EQ(k.length(all), k.framing == HostileFraming::tds ? 4096u - 8 : 4096u)
          << "the frame holds the noise";
    }
  }
}

TEST(HostilePeer, FramedAnswersEchoTheirRequest) {
  {
    HostilePeer peer({.mode = HostileMode::stall_after_head,
                      .transport = HostileTransport::tcp,
                      .framing = HostileFraming::cql});
    Client c(peer.port());
    c.send(std::string("\x04\x00\x12\x34\x05\x00\x00\x00\x00", 9));
    const std::string head = c.read(9, 10s).substr(0, 9);
    ASSERT_EQ(head.size(), 9u);
    EXPECT_EQ(head.substr(0, 5), std::string("\x84\x00\x12\x34\x06", 5));
  }
  {
    HostilePeer peer({.mode = HostileMode::stall_after_head,
                      .transport = HostileTransport::tcp,
                      .framing = HostileFraming::mongodb});
    Client c(peer.port());
    // An OP_QUERY is answered with an OP_REPLY naming it.
    c.send(std::string("\x10\x00\x00\x00\x2a\x00\x00\x00\x00\x00\x00\x00\xd4\x07\x00\x00", 16));
    const std::string head = c.read(16, 10s).substr(0, 16);
    ASSERT_EQ(head.size(), 16u);
    EXPECT_EQ(le(head.substr(8, 4)), 0x2au);
    EXPECT_EQ(le(head.substr(12, 4)), 1u);
  }
  {
    HostilePeer peer({.mode = HostileMode::huge_error_body,
                      .transport = HostileTransport::tcp,
                      .framing = HostileFraming::resp});
    Client c(peer.port());
    c.send("*1\r\n$4\r\nPING\r\n");
    const std::string all = c.read((1 << 20) + 7, 10s);
    EXPECT_EQ(all.substr(0, 5), "-ERR ");
    EXPECT_EQ(all.substr(all.size() - 2), "\r\n");
    EXPECT_EQ(all.find('\n'), all.size() - 1) << "an error is one line";
  }
}

TEST(HostilePeer, ResetEndsTheConnectionWithAReset) {
  HostilePeer peer({.mode = HostileMode::reset,
                    .transport = HostileTransport::tcp,
                    .framing = HostileFraming::postgres});
  Client c(peer.port());
  c.send(std::string("\0\0\0\x08\x04\xd2\x16\x2f", 8));
  std::string got;
  int last_error = 0;
  for (int i = 0; i < 1000; ++i) {
    pollfd p{c.fd(), POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
    if (n < 0) last_error = errno;
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(got.substr(0, 1), "R");
  EXPECT_EQ(last_error, ECONNRESET);
}

// A TLS client over `fd` trusting `ca`: whether the handshake succeeded.
bool tls_handshake(int fd, const std::string& ca, std::string* said = nullptr) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  const bool ok = SSL_connect(ssl) == 1;
  if (ok && said) {
    SSL_write(ssl, "hello", 5);
    char buf[256];
    const int n = SSL_read(ssl, buf, sizeof buf);
    if (n > 0) said->assign(buf, static_cast<std::size_t>(n));
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return ok;
}

TEST(HostilePeer, TlsShowsItsCertificateOrStallsTheHandshake) {
  const TestPki& pki = test_pki();
  ASSERT_TRUE(pki.ok);
  {
    HostilePeer peer({.mode = HostileMode::repeat,
                      .transport = HostileTransport::tcp,
                      .tls = HostileTls::untrusted,
                      .tls_cert = pki.self_signed_cert,
                      .tls_key = pki.self_signed_key,
                      .tcp_head = "inside"});
    Client distrusting(peer.port());
    EXPECT_FALSE(tls_handshake(distrusting.fd(), pki.ca));
    // A client that trusts the certificate meets the mode inside TLS.
    Client trusting(peer.port());
    std::string said;
    EXPECT_TRUE(tls_handshake(trusting.fd(), pki.self_signed_cert, &said));
    EXPECT_EQ(said, "inside");
  }
  {
    HostilePeer peer({.mode = HostileMode::repeat,
                      .transport = HostileTransport::tcp,
                      .tls = HostileTls::stall_handshake,
                      .tcp_head = "inside"});
    Client c(peer.port());
    c.send(std::string("\x16\x03\x01\x00\x05hello", 10));
    EXPECT_EQ(c.read(1, 500ms), "");
  }
}

TEST(HostilePeer, InBandTlsAnswersThePlainPartFirst) {
  const TestPki& pki = test_pki();
  ASSERT_TRUE(pki.ok);
  const struct {
    HostileFraming framing;
    std::string request;  // the client's plain request for TLS; "" after a greeting
    std::string answer;   // what the peer answers before the handshake begins
  } cases[] = {
      {HostileFraming::postgres, std::string("\0\0\0\x08\x04\xd2\x16\x2f", 8), "S"},
      {HostileFraming::tds, std::string("\x12\x01\x00\x08\x00\x00\x01\x00", 8),
       std::string("\x04\x01", 2)},
      {HostileFraming::mysql, "", std::string("\x0a", 1)},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(static_cast<int>(k.framing));
    HostilePeer peer({.mode = HostileMode::silent,
                      .transport = HostileTransport::tcp,
                      .framing = k.framing,
                      .tls = HostileTls::stall_handshake});
    Client c(peer.port());
    if (!k.request.empty()) c.send(k.request);
    // The MySQL greeting's protocol version follows its 4-byte packet header.
    const std::size_t at = k.framing == HostileFraming::mysql ? 4 : 0;
    const std::string got = c.read(at + k.answer.size(), 10s);
    ASSERT_GE(got.size(), at + k.answer.size());
    EXPECT_EQ(got.substr(at, k.answer.size()), k.answer);
    if (k.framing == HostileFraming::tds) {
      // The whole pre-login answer, its ENCRYPTION option on.
      ASSERT_EQ(got.size(), 8u + 18u);
      EXPECT_EQ(got[8 + 17], '\x01');
    }
    if (k.framing == HostileFraming::mysql) c.send(std::string(36, '\0'));
    // The handshake that follows is never answered.
    c.send(std::string("\x16\x03\x01\x00\x05hello", 10));
    EXPECT_EQ(c.read(1 << 16, 500ms).find("\x16\x03"), std::string::npos);
  }
  // PostgreSQL then shows the untrusted certificate.
  HostilePeer peer({.mode = HostileMode::silent,
                    .transport = HostileTransport::tcp,
                    .framing = HostileFraming::postgres,
                    .tls = HostileTls::untrusted,
                    .tls_cert = pki.self_signed_cert,
                    .tls_key = pki.self_signed_key});
  Client c(peer.port());
  c.send(std::string("\0\0\0\x08\x04\xd2\x16\x2f", 8));
  ASSERT_EQ(c.read(1, 10s), "S");
  EXPECT_TRUE(tls_handshake(c.fd(), pki.self_signed_cert));
}

TEST(HostilePeer, StopsByItselfAfterItsLifetime) {
  HostilePeer peer({.mode = HostileMode::silent, .lifetime = 1s});
  Client c(peer.port());
  bool closed = false;
  c.read(1, 30s, &closed);
  EXPECT_TRUE(closed);
}

// Each protocol's own "no" to TLS, then the plain request for the password.
TEST(HostilePeer, DeclinedTlsSaysNoTheProtocolsWay) {
  {
    HostilePeer peer({.transport = HostileTransport::tcp,
                      .framing = HostileFraming::postgres,
                      .tls = HostileTls::declined});
    Client c(peer.port());
    c.send(std::string("\0\0\0\x08\x04\xd2\x16\x2f", 8));  // SSLRequest
    EXPECT_EQ(c.read(1, 5s), "N");
    std::string startup("\0\0\0\x11\0\x03\0\0user\0zv\0\0", 17);
    c.send(startup);
    EXPECT_EQ(c.read(9, 5s), std::string("R\0\0\0\x08\0\0\0\x03", 9))
        << "a clear-text password request";
  }
  {
    HostilePeer peer({.transport = HostileTransport::tcp,
                      .framing = HostileFraming::mysql,
                      .tls = HostileTls::declined});
    Client c(peer.port());
    const std::string greeting = c.read(4 + 60, 5s);
    ASSERT_GT(greeting.size(), 4u + 30u);
    const std::size_t caps = greeting.find('\0', 5) + 1 + 4 + 8 + 1;
    EXPECT_EQ(static_cast<unsigned char>(greeting[caps + 1]) & 0x08, 0) << "no SSL capability";
  }
  {
    HostilePeer peer({.transport = HostileTransport::tcp,
                      .framing = HostileFraming::tds,
                      .tls = HostileTls::declined});
    Client c(peer.port());
    c.send(std::string("\x12\x01\0\x0d\0\0\x01\0\xff\0\0\0\0", 13));  // an empty pre-login
    // Two options (VERSION, ENCRYPTION) and the terminator, then their data: the last byte.
    const std::string answer = c.read(8 + 18, 5s);
    ASSERT_EQ(answer.size(), 8u + 18u);
    EXPECT_EQ(answer[8 + 17], '\x02') << "ENCRYPT_NOT_SUP";
  }
  {
    HostilePeer peer({.transport = HostileTransport::http, .tls = HostileTls::declined});
    Client c(peer.port());
    c.send(std::string("\x16\x03\x01\0\x05hello", 10));  // the start of a ClientHello
    bool closed = false;
    EXPECT_EQ(c.read(1 << 16, 5s, &closed).rfind("HTTP/1.1 400 ", 0), 0u);
    EXPECT_TRUE(closed);
  }
}

}  // namespace
}  // namespace zv::testing
