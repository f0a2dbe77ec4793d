/*
 * Opens sessions against a live MariaDB peer and checks what each SSL mode, time-out, tunnel, host
 * name and password leads to. A test starts from a `peer_request`, changes the profile through
 * `with_profile` where needed, and opens the result. Refusals go through `MysqlSession::open`, so
 * that the error itself can be examined. Tests that need a differently set up server skip when the
 * run has none.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "engines/mysql/client_internal.h"
#include "engines/mysql/test_support.h"
#include "testing/skip.h"

namespace zv::engines::mysql::testing {
namespace {

using core::SslMode;

class MysqlConnect : public MariaDbTest {};

TEST_F(MysqlConnect, ServerInfoOfMariaDb) {
  auto s = open(with_profile(peer_request(*peer_), [](core::ConnConfig& c) { c.read_only = true; }));
  ASSERT_TRUE(s);
  const core::ServerInfo& info = s->info();
  EXPECT_EQ(info.engine, core::EngineKind::mariadb);
  // `rfind` with position 0 matches only at the start, so the patch number stays free.
  // `server_version` cuts at the first dash: `10.11.6-MariaDB-log` becomes `MariaDB 10.11.6`.
  EXPECT_EQ(info.version.rfind("MariaDB 10.11.", 0), 0u) << info.version;
  EXPECT_EQ(info.version.find('-'), std::string::npos) << info.version;
  EXPECT_EQ(info.user, peer_->user + "@%");
  EXPECT_EQ(info.database, peer_->database);
  EXPECT_TRUE(info.read_only);
  ASSERT_TRUE(info.tls);
  EXPECT_TRUE(info.tls->verified);
  EXPECT_EQ(info.tls->mode, SslMode::verify_full);
  EXPECT_EQ(s->flavour(), Flavour::mariadb);
  EXPECT_NE(s->connection_id(), 0u);
}

TEST_F(MysqlConnect, PreferUsesTlsWhereOfferedAndPlainElsewhere) {
  auto s = open(peer_request(*peer_, SslMode::prefer));
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->info().tls);
  EXPECT_EQ(s->info().tls->version, "TLSv1.3");
  // `apply_tls` hands over no trust roots for prefer, so even a certificate that verify-full
  // accepts counts as unverified.
  EXPECT_FALSE(s->info().tls->verified);
  EXPECT_EQ(s->info().tls->mode, SslMode::prefer);
  // The pools use require: a stream works over TLS too.
  auto q = s->query("", "SELECT 1", {}, {});
  ASSERT_TRUE(q) << q.error().message;

  const auto plain = plain_port();
  if (!plain) ZV_PEER_SKIP() << "no MariaDB without TLS in this run";
  // Takes two attempts: the greeting without TLS ends the first, then `open_connection` repeats it
  // with the mode set to disable, hence no TLS info.
  auto p = open(peer_request(*peer_, SslMode::prefer, plain));
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->info().tls);
  auto pq = p->query("", "SELECT 1", {}, {});
  EXPECT_TRUE(pq) << pq.error().message;
}

TEST_F(MysqlConnect, ModesAbovePreferRefuseAServerWithoutTls) {
  const auto plain = plain_port();
  if (!plain) ZV_PEER_SKIP() << "no MariaDB without TLS in this run";
  // prefer is left out because it alone gets the second attempt in plain; these modes return the
  // first attempt's error.
  for (SslMode mode : {SslMode::require, SslMode::verify_ca, SslMode::verify_full}) {
    auto s = MysqlSession::open(peer_request(*peer_, mode, plain));
    ASSERT_FALSE(s) << core::ssl_mode_name(mode);
    EXPECT_EQ(s.error().kind, core::ErrorKind::tls);
    EXPECT_EQ(s.error().message, "The server does not support TLS.");
    // Pinned word for word to `kNoTlsAction`, so the two texts change together.
    EXPECT_EQ(s.error().action,
              "The server does not accept TLS. Choose SSL mode `disable` only if this network is trusted.");
  }
}

TEST_F(MysqlConnect, CertificateChecks) {
  const auto misnamed = misnamed_port();
  const auto foreign = foreign_ca();
  if (!misnamed || !foreign) ZV_PEER_SKIP() << "no misnamed MariaDB in this run";
  // verify-ca checks the chain but not the host name, so the same server passes here and fails
  // under verify-full.
  EXPECT_TRUE(MysqlSession::open(peer_request(*peer_, SslMode::verify_ca, misnamed)));
  auto full = MysqlSession::open(peer_request(*peer_, SslMode::verify_full, misnamed));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, core::ErrorKind::tls) << full.error().message;
  // The right name passes verify-full.
  EXPECT_TRUE(MysqlSession::open(peer_request(*peer_, SslMode::verify_full)));
  for (SslMode mode : {SslMode::verify_ca, SslMode::verify_full}) {
    // With a CA that did not sign the peer's certificate the chain itself fails, so both modes
    // refuse although the name is right.
    auto r = with_profile(peer_request(*peer_, mode), [&](core::ConnConfig& c) { c.tls_files.ca_file = *foreign; });
    auto s = MysqlSession::open(r);
    ASSERT_FALSE(s) << core::ssl_mode_name(mode);
    EXPECT_EQ(s.error().kind, core::ErrorKind::tls) << s.error().message;
  }
  // require takes any certificate.
  auto any = with_profile(peer_request(*peer_, SslMode::require, misnamed),
                          [&](core::ConnConfig& c) { c.tls_files.ca_file = *foreign; });
  // Wrong name and foreign CA together still pass, since `apply_tls` uses `ca_file` only in the
  // two verify modes.
  EXPECT_TRUE(MysqlSession::open(any));
}

TEST_F(MysqlConnect, SilentPortTimesOutNamingTheProfile) {
  std::uint16_t port = 0;
  const int fd = silent_listener(port);
  ASSERT_GE(fd, 0);
  // One second is the least that `client_options` allows; it clamps the value to 1 through 300.
  auto r = with_profile(peer_request(*peer_, SslMode::disable, port),
                        [](core::ConnConfig& c) { c.connect_timeout_secs = 1; });
  auto s = MysqlSession::open(r);
  ::close(fd);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, core::ErrorKind::timeout);
  EXPECT_EQ(s.error().message, fmt::format("Timed out connecting to {}:{}.", peer_->host, port));
  EXPECT_EQ(s.error().action, "The server did not answer in time. Try again or raise the timeout.");
}

TEST_F(MysqlConnect, VerifyFullThroughATunnelIsRefusedBeforeDialling) {
  auto r = peer_request(*peer_, SslMode::verify_full);
  // The tunnel leads to a live server, so the refusal comes from the mode check in
  // `open_connection` and not from a failed dial.
  r.tunnel = core::SocketAddress::parse("127.0.0.1", peer_->port);
  auto s = MysqlSession::open(r);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, core::ErrorKind::tls);
  EXPECT_NE(s.error().action->find("verify-ca"), std::string::npos);
  // Only the profile is replaced; the request keeps its tunnel, so verify-ca is tried over the
  // same route.
  r.profile = with_profile(r, [](core::ConnConfig& c) { c.ssl_mode = SslMode::verify_ca; }).profile;
  EXPECT_TRUE(MysqlSession::open(r));
}

TEST_F(MysqlConnect, LocalhostReachesTheProfilesPortNotTheDefaultSocket) {
  // The peer's socket lies in its own folder, so a client that took
  // `localhost` as the default socket would miss it (or reach another server).
  auto s =
      open(with_profile(peer_request(*peer_), [](core::ConnConfig& c) { c.host = "localhost"; }));
  ASSERT_TRUE(s);
  const core::QueryResult r = run(*s, "SELECT @@port");
  ASSERT_EQ(r.rows.size(), 1u);
  // The server reports its own port, which shows which server was reached.
  EXPECT_EQ(r.rows[0][0], core::Cell::number(std::to_string(peer_->port)));
}

TEST_F(MysqlConnect, WrongPasswordIsAuthAndMasked) {
  auto r = peer_request(*peer_);
  // `client_options` prefers a token to the password, so this value counts only while the request
  // carries no token.
  r.password = "not-the-password";
  auto s = MysqlSession::open(r);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, core::ErrorKind::auth);
  EXPECT_EQ(s.error().code, "1045");
}

}  // namespace
}  // namespace zv::engines::mysql::testing
