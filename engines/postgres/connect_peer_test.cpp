/*
 * Opens real sessions against a live server and checks the kind, code and advice of each failure,
 * and what info() reports after a success. Conditions that server lacks are made on the spot:
 * SilentPort never answers, PlainCluster runs without TLS, and ShimRole makes the server name
 * itself CockroachDB or Redshift. Each of these helpers undoes its setup in its destructor, so it
 * must stay in scope while its sessions are being opened.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "core/dialect/dialect.h"
#include "engines/postgres/test_support.h"
#include "testing/matchers.h"
#include "testing/skip.h"

namespace zv::engines::postgres {
namespace {

using core::ErrorKind;
using testing::peer_request;
using testing::with_profile;
using zv::testing::ErrorIs;

class PgConnectPeer : public testing::PgPeerTest {};

// A TCP port that completes handshakes (the kernel's backlog) but never says a word.
class SilentPort {
 public:
  // Assigned in the body on purpose. port_ is declared after fd_, so in an initialiser list its
  // own initialiser would run after the call and set the port just written back to 0.
  SilentPort() { fd_ = testing::listen_on_loopback(port_); }
  ~SilentPort() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A loopback port nobody listens on (free when asked).
std::uint16_t free_port() {
  // The port is copied out before p's destructor closes the listener. Nothing reserves it
  // afterwards, so use it promptly.
  SilentPort p;
  return p.port();
}

// The kernel accepts the connection, so reaching the port succeeds and libpq then waits for an
// answer that never comes. After one second the loop in open_pg_client gives up, and the exact
// message shows that its overall deadline was what ended it.
TEST_F(PgConnectPeer, SilentServerHitsTheOverallDeadline) {
  SilentPort silent;
  auto r = PgSession::open(with_profile(peer_request(*peer_), [&](core::ConnConfig& c) {
    c.host = "127.0.0.1";
    c.port = silent.port();
    c.connect_timeout_secs = 1;
  }));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::timeout);
  EXPECT_EQ(r.error().message, fmt::format("Timed out connecting to 127.0.0.1:{}.", silent.port()));
  EXPECT_EQ(r.error().action, "The server did not answer in time. Try again or raise the timeout.");
}

TEST_F(PgConnectPeer, OpeningFailuresAreMapped) {
  auto req = peer_request(*peer_);
  req.password = "not-the-password";
  auto auth = PgSession::open(req);
  ASSERT_FALSE(auth.has_value());
  EXPECT_EQ(auth.error().kind, ErrorKind::auth);
  // A failed start-up leaves no PGresult, so the code is read from libpq's message text, which
  // carries it because open_pg_client turns on verbose errors for the handshake.
  EXPECT_EQ(auth.error().code, "28P01");
  EXPECT_EQ(auth.error().action, "Check the username and password. The saved password was not changed.");

  // Under prefer a failed TLS attempt is retried in plain text; the answer
  // is the TLS attempt's reason, not the retry's.
  auto prefer_req = peer_request(*peer_, core::SslMode::prefer);
  prefer_req.password = "not-the-password";
  auto prefer = PgSession::open(prefer_req);
  ASSERT_FALSE(prefer.has_value());
  EXPECT_EQ(prefer.error().kind, ErrorKind::auth);
  EXPECT_THAT(prefer.error().message,
              ::testing::HasSubstr("password authentication failed for user"));

  // The sign-in itself is good here; the server turns the session down afterwards because the
  // database does not exist.
  auto nodb = PgSession::open(with_profile(peer_request(*peer_), [](core::ConnConfig& c) { c.database = "zv_no_such_db"; }));
  ASSERT_FALSE(nodb.has_value());
  EXPECT_EQ(nodb.error().code, "3D000");
  EXPECT_EQ(nodb.error().kind, ErrorKind::not_found);

  const std::uint16_t port = free_port();
  auto refused = PgSession::open(with_profile(peer_request(*peer_), [&](core::ConnConfig& c) { c.port = port; }));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::network);
  EXPECT_THAT(refused.error().message, ::testing::HasSubstr("Connection refused"));

  // Through a tunnel's loopback end the certificate is still checked against
  // the profile's host, which this certificate does not carry.
  auto tunnelled = with_profile(peer_request(*peer_), [](core::ConnConfig& c) { c.host = "db.example.invalid"; });
  tunnelled.tunnel = core::SocketAddress::parse("127.0.0.1", peer_->port);
  auto mismatch = PgSession::open(tunnelled);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().kind, ErrorKind::tls) << mismatch.error().message;
  // The counterpart to the mismatch above: the same tunnel with a host name the certificate does
  // carry. Its success shows that the name caused the failure, not the tunnel.
  auto trusted = with_profile(peer_request(*peer_), [](core::ConnConfig& c) { c.host = "localhost"; });
  trusted.tunnel = core::SocketAddress::parse("127.0.0.1", peer_->port);
  EXPECT_TRUE(PgSession::open(trusted).has_value());
}

// A second cluster without TLS, started for this suite (initdb refuses root).
class PlainCluster {
 public:
  // Makes a throwaway cluster in its own directory under /tmp and waits until it accepts
  // connections. A null return means there is no cluster, and the caller skips the rest of its
  // test.
  static std::unique_ptr<PlainCluster> start(std::string* why) {
    const std::string bin = "/usr/lib/postgresql/15/bin";
    // Root is needed to hand the directory to the postgres user and to run the tools as that user.
    if (::geteuid() != 0 || !std::filesystem::exists(bin + "/initdb")) {
      *why = "needs root and PostgreSQL 15's binaries";
      return nullptr;
    }
    // The constructor is private, which std::make_unique could not reach.
    auto c = std::unique_ptr<PlainCluster>(new PlainCluster());
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/zv-pg-plain.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return nullptr;
    c->dir_ = tmpl;
    c->port_ = free_port();
    const std::string d = c->dir_;
    // Each step runs only if the one before it succeeded. The settings are appended because
    // PostgreSQL takes the last value given for a name. The socket directory moves into the
    // cluster's own, away from other servers; skipping syncs (-N, fsync=off) is fine for data that
    // is thrown away. pg_ctl's -w waits for the server, for up to 30 seconds.
    const std::string cmd = fmt::format(
        "chown postgres: {0} && cd {0} && runuser -u postgres -- {1}/initdb -D {0}/data -U zv -A trust -N "
        ">{0}/initdb.log 2>&1 && printf \"listen_addresses='127.0.0.1'\\nport={2}\\nunix_socket_directories='{0}'\\n"
        "ssl=off\\nfsync=off\\n\" >>{0}/data/postgresql.conf && runuser -u postgres -- {1}/pg_ctl -D {0}/data -l "
        "{0}/server.log -w -t 30 -s start </dev/null >{0}/pg_ctl.log 2>&1",
        d, bin, c->port_);
    if (std::system(cmd.c_str()) != 0) {
      *why = "the plain cluster did not start; see " + d;
      c->started_ = false;
      return nullptr;
    }
    // Set only once the server runs, so that the destructor does not try to stop one that never
    // started.
    c->started_ = true;
    return c;
  }
  // The server has to stop before its directory is removed. Immediate mode skips the final
  // checkpoint, which is of no use for data about to be deleted.
  ~PlainCluster() {
    if (started_) {
      (void)std::system(fmt::format("runuser -u postgres -- /usr/lib/postgresql/15/bin/pg_ctl -D {}/data -m "
                                    "immediate -s stop >/dev/null 2>&1",
                                    dir_)
                            .c_str());
    }
    // The overload with an error code does not throw, as a throw out of a destructor would end the
    // program.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::uint16_t port() const { return port_; }

 private:
  PlainCluster() = default;
  std::string dir_;
  std::uint16_t port_ = 0;
  bool started_ = false;
};

TEST_F(PgConnectPeer, TlsModesAgainstServersWithAndWithoutTls) {
  auto prefer = PgSession::open(peer_request(*peer_, core::SslMode::prefer));
  ASSERT_TRUE(prefer.has_value()) << prefer.error().message;
  // An ASSERT, because the next lines dereference tls.
  ASSERT_TRUE((*prefer)->info().tls);
  // prefer encrypts when the server can, but checks no certificate, so TLS is reported as present
  // and unverified.
  EXPECT_FALSE((*prefer)->info().tls->verified);
  EXPECT_EQ((*prefer)->info().tls->mode, core::SslMode::prefer);
  auto off = PgSession::open(peer_request(*peer_, core::SslMode::disable));
  ASSERT_TRUE(off.has_value());
  EXPECT_FALSE((*off)->info().tls);

  std::string why;
  // The checks against the main peer come first, so they still count when this machine cannot
  // start the plain cluster.
  auto plain = PlainCluster::start(&why);
  if (!plain) ZV_PEER_SKIP() << why;
  // Keeps the peer's request and swaps only what the plain cluster needs: its port, the user zv
  // that initdb created, and the postgres database every new cluster has. Under trust sign-in the
  // password left in the request does not matter.
  auto to_plain = [&](core::SslMode mode) {
    return with_profile(peer_request(*peer_, mode), [&](core::ConnConfig& c) {
      c.port = plain->port();
      c.database = "postgres";
      c.username = "zv";
    });
  };
  // The server declines TLS and prefer carries on in plain text, so tls is empty. require, below,
  // must fail instead of falling back.
  auto plain_prefer = PgSession::open(to_plain(core::SslMode::prefer));
  ASSERT_TRUE(plain_prefer.has_value()) << plain_prefer.error().message;
  EXPECT_FALSE((*plain_prefer)->info().tls);
  auto plain_require = PgSession::open(to_plain(core::SslMode::require));
  ASSERT_FALSE(plain_require.has_value());
  EXPECT_EQ(plain_require.error().kind, ErrorKind::tls);
  EXPECT_EQ(plain_require.error().action,
            "The server does not accept TLS. Choose SSL mode `disable` only if this network is trusted.");
}

// A role whose search_path puts a shim version() before pg_catalog's, so
// that PostgreSQL 15 answers as another server of the family would.
class ShimRole {
 public:
  // Creates the schema first, then the function in it and the role that uses both. The text is
  // placed between $q$ marks, so it may hold quotes and parentheses but not $q$ or $v$ itself.
  ShimRole(PgSession& admin, std::string_view version_text) {
    std::random_device rd;
    // Roles are shared by the whole cluster, so a random name keeps runs against the same server
    // apart.
    name_ = fmt::format("zv_shim_{:08x}", rd());
    password_ = fmt::format("{:08x}{:08x}", rd(), rd());
    admin_ = &admin;
    exec(fmt::format("CREATE SCHEMA IF NOT EXISTS {0}", name_));
    exec(fmt::format("CREATE FUNCTION {0}.version() RETURNS text LANGUAGE sql AS $v$SELECT $q${1}$q$::text$v$", name_,
                     version_text));
    exec(fmt::format("CREATE ROLE {0} LOGIN PASSWORD '{1}'", name_, password_));
    // Without USAGE the name lookup would pass over the schema, and the server's own version()
    // would answer.
    exec(fmt::format("GRANT USAGE ON SCHEMA {0} TO {0}", name_));
    // pg_catalog has to be named, and named second: when it is left out, PostgreSQL searches it
    // first and the shim is never found. The setting takes hold at sign-in, so it affects sessions
    // opened after this.
    exec(fmt::format("ALTER ROLE {0} SET search_path = {0}, pg_catalog", name_));
  }
  ~ShimRole() {
    // The schema goes first, taking the function and the grant with it; a role that still holds
    // privileges on an object cannot be dropped.
    exec(fmt::format("DROP SCHEMA IF EXISTS {0} CASCADE", name_));
    exec(fmt::format("DROP ROLE IF EXISTS {0}", name_));
  }
  // Builds a request that signs in as the shim's role. The engine is the caller's choice, since
  // the profile's engine and the variant detected from version() are separate things.
  core::ConnectionRequest request(const zv::testing::PgPeer& peer, core::EngineKind engine, bool read_only) const {
    auto r = with_profile(peer_request(peer), [&](core::ConnConfig& c) {
      c.username = name_;
      c.engine = engine;
      c.read_only = read_only;
    });
    r.password = password_;
    return r;
  }

 private:
  void exec(const std::string& sql) {
    auto r = admin_->execute(sql, {}, 10, 0);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  }
  // Not owned. The admin session must outlive the shim, whose destructor still runs statements on
  // it.
  PgSession* admin_ = nullptr;
  std::string name_;
  std::string password_;
};

TEST_F(PgConnectPeer, CockroachDbAndRedshiftPathsThroughAShim) {
  auto admin = open();
  ASSERT_TRUE(admin);
  {
    // A postgres profile meets a server that calls itself CockroachDB: the variant follows the
    // text, while the engine and the dialect stay with the profile.
    ShimRole crdb(*admin, "CockroachDB CCL v23.1.11 (x86_64-pc-linux-gnu, built 2023/09/27, go1.19.10)");
    auto s = open(crdb.request(*peer_, core::EngineKind::postgres, false));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->variant(), PgVariant::CockroachDb);
    EXPECT_EQ(s->info().engine, core::EngineKind::postgres);
    EXPECT_EQ(s->info().version, "CockroachDB 23.1.11");
    ASSERT_TRUE(s->info().tls);
    // On this path TLS is inferred from the SSL mode and the server is not asked, so its presence
    // is known but not its protocol version.
    EXPECT_FALSE(s->info().tls->version);
    EXPECT_TRUE(s->info().tls->verified);
    EXPECT_EQ(&s->dialect(), &core::postgres_dialect());
  }
  {
    // The text opens with PostgreSQL 8.0.2 and names Redshift only at the end. Detection must go
    // by the latter, and the version shown is 1.0.77467, not 8.0.2.
    ShimRole rs(*admin,
                "PostgreSQL 8.0.2 on i686-pc-linux-gnu, compiled by GCC gcc (GCC) 3.4.2 20041017 (Red Hat "
                "3.4.2-6.fc3), Redshift 1.0.77467");
    auto s = open(rs.request(*peer_, core::EngineKind::redshift, true));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->variant(), PgVariant::Redshift);
    EXPECT_TRUE(s->pre_v10());
    EXPECT_EQ(s->info().version, "Amazon Redshift 1.0.77467");
    EXPECT_EQ(&s->dialect(), &core::redshift_dialect());
    EXPECT_TRUE(s->info().read_only);
    // No start-up options reach a Redshift profile's server ...
    auto shown = s->execute("SHOW default_transaction_read_only", {}, 10, 0);
    ASSERT_TRUE(shown.has_value());
    // A postgres profile with read_only set would show "on" here, through startup_options.
    EXPECT_EQ(shown->rows[0][0], core::Cell::text("off"));
    // ... so the read-only profile is enforced on our side.
    EXPECT_THAT(s->execute("CREATE TABLE zv_rs_nope (n int)", {}, 10, 0),
                ErrorIs(ErrorKind::permission, "This connection is read-only."));
    // On the server this would open a writable transaction whatever the session's default, so it
    // has to be refused as well.
    EXPECT_THAT(s->execute("BEGIN READ WRITE", {}, 10, 0),
                ErrorIs(ErrorKind::permission, "This connection is read-only."));
  }
}

}  // namespace
}  // namespace zv::engines::postgres
