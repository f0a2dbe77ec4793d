// The TLS of one connection attempt against a MySQL-protocol server of the
// test's own on loopback (testing/hostile_peer.h), judged by what the server
// received: a greeting without TLS is never answered where the SSL mode asks
// for TLS, and a password never goes as typed outside TLS.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "engines/mysql/client_internal.h"
#include "testing/hostile_peer.h"
#include "testing/test_pki.h"

namespace zv::engines::mysql {
namespace {

using core::SslMode;
using ::zv::testing::HostileFraming;
using ::zv::testing::HostileMode;
using ::zv::testing::HostileOptions;
using ::zv::testing::HostilePeer;
using ::zv::testing::HostileTls;
using ::zv::testing::HostileTransport;
using namespace std::chrono_literals;

constexpr std::string_view kUser = "zv-wire-user";
constexpr std::string_view kPassword = "zv-wire-password-7Q";
constexpr std::string_view kSignInRefused =
    "The server asked for a sign-in method that this client does not use without TLS.";

// A server that leaves TLS out of its greeting and then switches the
// sign-in to `plugin`, which sends the password as typed.
HostileOptions declining(std::string plugin = "mysql_clear_password") {
  return {.transport = HostileTransport::tcp,
          .framing = HostileFraming::mysql,
          .tls = HostileTls::declined,
          .clear_text_plugin = std::move(plugin),
          .lifetime = 60s};
}

ClientOptions options_for(std::uint16_t port, SslMode mode) {
  auto cfg = std::make_shared<core::ConnConfig>();
  cfg->engine = core::EngineKind::mysql;
  cfg->host = "127.0.0.1";
  cfg->port = port;
  cfg->username = std::string(kUser);
  cfg->ssl_mode = mode;
  cfg->tls_files.ca_file = ::zv::testing::test_pki().ca;
  cfg->connect_timeout_secs = 10;
  core::ConnectionRequest r;
  r.profile = cfg;
  r.password = std::string(kPassword);
  return client_options(r, mode, false, {});
}

std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1))
    ++n;
  return n;
}

TEST(MysqlConnectTls, ModesAbovePreferNeverAnswerAGreetingWithoutTls) {
  ASSERT_TRUE(::zv::testing::test_pki().ok);
  for (SslMode mode : {SslMode::require, SslMode::verify_ca, SslMode::verify_full}) {
    HostilePeer peer(declining());
    auto r = open_connection(options_for(peer.port(), mode), kPassword);
    ASSERT_FALSE(r) << core::ssl_mode_name(mode);
    EXPECT_EQ(r.error().kind, core::ErrorKind::tls) << core::ssl_mode_name(mode);
    EXPECT_EQ(r.error().message, "The server does not support TLS.");
    EXPECT_EQ(r.error().action,
              "The server does not accept TLS. Choose SSL mode `disable` only "
              "if this network is trusted.");
    EXPECT_TRUE(peer.wait_closed(10s));
    // Not even the HandshakeResponse, which carries the user name.
    EXPECT_EQ(peer.bytes_received(), 0u) << core::ssl_mode_name(mode);
    EXPECT_EQ(peer.connections(), 1u) << "no second attempt";
  }
}

TEST(MysqlConnectTls, PreferTriesOnceMoreInPlainAndKeepsThePassword) {
  ASSERT_TRUE(::zv::testing::test_pki().ok);
  HostilePeer peer(declining());
  auto r = open_connection(options_for(peer.port(), SslMode::prefer), kPassword);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, core::ErrorKind::unsupported);
  EXPECT_EQ(r.error().message, kSignInRefused);
  EXPECT_TRUE(peer.wait_closed(10s));
  // The first attempt sent nothing; the second, in plain, signed in once.
  EXPECT_EQ(peer.connections(), 2u);
  const std::string got = peer.received();
  EXPECT_EQ(count_of(got, kUser), 1u);
  EXPECT_EQ(got.find(kPassword), std::string::npos);
}

TEST(MysqlConnectTls, ClearTextSignInRunsOnlyInsideTls) {
  const ::zv::testing::TestPki& pki = ::zv::testing::test_pki();
  ASSERT_TRUE(pki.ok);
  // Without TLS: refused, whichever of the two methods the server asks for.
  for (std::string plugin : {"mysql_clear_password", "dialog"}) {
    HostilePeer peer(declining(plugin));
    auto r = open_connection(options_for(peer.port(), SslMode::disable), kPassword);
    ASSERT_FALSE(r) << plugin;
    EXPECT_EQ(r.error().kind, core::ErrorKind::unsupported) << plugin;
    EXPECT_EQ(r.error().message, kSignInRefused) << plugin;
    EXPECT_TRUE(peer.wait_closed(10s));
    const std::string got = peer.received();
    EXPECT_NE(got.find(kUser), std::string::npos) << plugin << ": the sign-in went on in plain";
    EXPECT_EQ(got.find(kPassword), std::string::npos) << plugin;
  }
  // Inside TLS the same request is answered: the password travels encrypted.
  struct Case {
    SslMode mode;
    std::string cert, key;
  };
  const Case cases[] = {{SslMode::require, pki.self_signed_cert, pki.self_signed_key},
                        {SslMode::verify_full, pki.cert, pki.key}};
  for (const Case& c : cases) {
    HostilePeer peer({.mode = HostileMode::ask_password,
                      .transport = HostileTransport::tcp,
                      .framing = HostileFraming::mysql,
                      .tls = HostileTls::untrusted,
                      .tls_cert = c.cert,
                      .tls_key = c.key,
                      .lifetime = 60s});
    auto r = open_connection(options_for(peer.port(), c.mode), kPassword);
    ASSERT_FALSE(r) << core::ssl_mode_name(c.mode);
    EXPECT_EQ(r.error().kind, core::ErrorKind::auth) << r.error().message;
    EXPECT_TRUE(peer.wait_closed(10s));
    EXPECT_NE(peer.received_inside_tls().find(kPassword), std::string::npos)
        << core::ssl_mode_name(c.mode);
    EXPECT_EQ(peer.received().find(kPassword), std::string::npos);
  }
}

}  // namespace
}  // namespace zv::engines::mysql
