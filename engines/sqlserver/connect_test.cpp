// Opening connections against the fake TDS peer: what the login carries,
// the server's facts, TLS by SSL mode, redirects and connection failures.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <future>

#include "engines/sqlserver/connect_internal.h"
#include "engines/sqlserver/session.h"
#include "engines/sqlserver/test_support.h"
#include "testing/hostile_peer.h"
#include "testing/matchers.h"

namespace zv::engines::sqlserver {
namespace {

using core::ErrorKind;
using core::SslMode;
using testing::FakeTdsTest;
using ::testing::HasSubstr;
namespace ft = zv::testing::fake_tds;

// Compared byte for byte with the first batch the server receives, so a change to the session
// settings must be made here as well.
constexpr std::string_view kSettingsBatch =
    "SET TEXTSIZE 2147483647; SET ANSI_NULLS ON; SET QUOTED_IDENTIFIER ON; SET ANSI_PADDING ON; "
    "SET ANSI_WARNINGS ON; SET CONCAT_NULL_YIELDS_NULL ON; SET ARITHABORT ON";

// Opens a whole session and then reads the fake's transcript. The order matters: the settings
// batch has to precede the facts query, so that everything after the login runs under those
// settings.
TEST_F(FakeTdsTest, LoginCarriesAppUserDatabaseAndTheSettingsBatchComesFirst) {
  auto s = SqlServerSession::open(testing::fake_request(*fake_));
  ASSERT_TRUE(s) << s.error().message;
  const auto login = fake_->events(ft::Event::Kind::login);
  ASSERT_EQ(login.size(), 1u);
  EXPECT_EQ(login[0].app, "Zorvantis");
  EXPECT_EQ(login[0].user, "zv");
  EXPECT_EQ(login[0].text, "zv_test");
  EXPECT_EQ(login[0].password, fake_->config().password);
  const auto batches = fake_->events(ft::Event::Kind::batch);
  // At least two, because both entries are indexed below; later batches are allowed.
  ASSERT_GE(batches.size(), 2u);
  EXPECT_EQ(batches[0].text, kSettingsBatch);
  // The length of the literal above, so editing that constant alone also fails here.
  EXPECT_EQ(batches[0].text.size(), 162u);
  EXPECT_EQ(batches[1].text, kFactsQuery);
  // From here on the values come from the fake's answer to the facts query, as
  // server_info_from_facts maps them.
  EXPECT_EQ((*s)->info().version, "SQL Server 2022 16.0.1000.6");
  EXPECT_EQ((*s)->info().database, "zv_test");
  EXPECT_EQ((*s)->info().user, "zv");
  ASSERT_TRUE((*s)->info().tls);
  EXPECT_TRUE((*s)->info().tls->verified);
  EXPECT_GT((*s)->spid(), 0);
}

// Checks what the client offers in the pre-login against what the session reports afterwards. Only
// `disable` offers a different byte and ends without TLS; `prefer` asks for encryption just as
// `require` does.
TEST_F(FakeTdsTest, EncryptionByteByMode) {
  const struct {
    SslMode mode;
    std::uint8_t byte;
    bool tls;
  } cases[] = {
      {SslMode::disable, 0x02, false},    {SslMode::prefer, 0x01, true},
      {SslMode::require, 0x01, true},     {SslMode::verify_ca, 0x01, true},
      {SslMode::verify_full, 0x01, true},
  };
  for (const auto& c : cases) {
    // One fake serves all the cases, so the transcript is emptied before each; otherwise the
    // second case would find two pre-logins and fail the count.
    fake_->clear_transcript();
    auto s = SqlServerSession::open(testing::fake_request(*fake_, c.mode));
    ASSERT_TRUE(s) << core::ssl_mode_name(c.mode) << ": " << s.error().message;
    const auto pre = fake_->events(ft::Event::Kind::prelogin);
    ASSERT_EQ(pre.size(), 1u);
    EXPECT_EQ(pre[0].encryption, c.byte) << core::ssl_mode_name(c.mode);
    // TlsInfo is present only when the facts row says the connection is encrypted, so this checks
    // the server's view of the session and not merely the requested mode.
    EXPECT_EQ((*s)->info().tls.has_value(), c.tls) << core::ssl_mode_name(c.mode);
  }
}

}  // namespace
}  // namespace zv::engines::sqlserver

namespace zv::engines::sqlserver {
namespace {

using core::ErrorKind;
using core::SslMode;
using testing::FakeTdsTest;
using ::testing::HasSubstr;
namespace ft = zv::testing::fake_tds;

// Feeds made-up facts rows straight to server_info_from_facts, with no connection. The cases cover
// a known major (16 gives 2022), Azure winning over major 12, a major without a year, and NULL
// facts. "True" and "true" both count as encrypted, while a lower-case "read_only" does not make
// the session read-only.
TEST(SqlServerFacts, VersionTlsReadOnlyAndSpid) {
  const struct {
    std::optional<std::string> version, edition, encrypt, updateability;
    std::string want_version;
    bool tls;
    bool read_only;
  } cases[] = {
      {"16.0.1000.6", "Developer Edition (64-bit)", "TRUE", "READ_WRITE",
       "SQL Server 2022 16.0.1000.6", true, false},
      {"17.0.1000.7", "Enterprise", "True", "READ_WRITE", "SQL Server 2025 17.0.1000.7", true,
       false},
      {"12.0.2000.8", "SQL Azure", "true", "READ_ONLY", "Azure SQL 12.0.2000.8", true, true},
      {"12.0.6024.0", "Standard", "FALSE", "read_only", "SQL Server 12.0.6024.0", false, false},
      {std::nullopt, "Standard", std::nullopt, std::nullopt, "SQL Server ", false, false},
  };
  core::ConnConfig profile;
  profile.engine = core::EngineKind::sqlserver;
  // A mode that encrypts without verifying, so `verified` must stay false even in the rows that
  // report TLS.
  profile.ssl_mode = SslMode::require;
  for (const auto& c : cases) {
    // Same order as the columns of kFactsQuery: version, edition, login, database, session id,
    // updateability, encryption.
    const core::TextRow row = {c.version, c.edition,       "zv",     "zv_test",
                               "57",      c.updateability, c.encrypt};
    const core::ServerInfo info = server_info_from_facts(profile, row, 3);
    EXPECT_EQ(info.version, c.want_version);
    EXPECT_EQ(info.tls.has_value(), c.tls) << c.want_version;
    if (info.tls) {
      EXPECT_FALSE(info.tls->verified);
    }
    EXPECT_EQ(info.read_only, c.read_only) << c.want_version;
    EXPECT_EQ(info.user, "zv");
    EXPECT_EQ(info.database, "zv_test");
  }
}

// Replaces the fake's answer to the facts query, to show that the session takes its id, database
// and read-only state from the server's row.
TEST_F(FakeTdsTest, ScriptedFactsGiveTheSpid) {
  ft::ResultSet facts;
  for (int i = 0; i < 7; ++i) facts.columns.push_back(ft::Column::of("", ft::type::nvarchar, 128));
  // @@SPID is a smallint, the one column the query does not return as text, so the scripted column
  // must be an integer for the id to be read as it is from a real server.
  facts.columns[4] = ft::Column::of("", ft::type::int2);
  facts.rows.push_back({std::string("12.0.2000.8"), std::string("SQL Azure"), std::string("zv"),
                        std::string("other_db"), std::int64_t{77}, std::string("READ_ONLY"),
                        std::string("TRUE")});
  // The script is registered under the query's own constant, so a change to kFactsQuery carries
  // over, but a change in its number of columns needs the row above adjusted.
  fake_->on(std::string(kFactsQuery), {facts});
  auto s = SqlServerSession::open(testing::fake_request(*fake_));
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ((*s)->info().version, "Azure SQL 12.0.2000.8");
  EXPECT_EQ((*s)->spid(), 77);
  EXPECT_TRUE((*s)->info().read_only);
  // The login asked for another database; the pool must follow the one the server reports, so that
  // its further connections land in the same place.
  EXPECT_EQ((*s)->pool().database(), "other_db");
}

// Runs each pairing of server certificate, SSL mode and CA file against a server of its own. An
// empty `fails` means that the session must open; otherwise it gives the kind of error expected.
TEST(SqlServerTls, VerificationAndNegotiation) {
  const zv::testing::TestPki& pki = zv::testing::test_pki();
  ASSERT_TRUE(pki.ok);
  struct Case {
    std::string name;
    ft::Encryption server;
    std::string cert, key;
    SslMode mode;
    std::optional<std::string> ca;
    std::optional<ErrorKind> fails;
  };
  // Three results are easy to get wrong. verify_ca also refuses a certificate with the wrong name;
  // prefer does not fall back to plain text when the server has no TLS; and prefer and require
  // accept a self-signed certificate even though the CA file given is a foreign one.
  const Case cases[] = {
      {"verify-full, test CA", ft::Encryption::on, pki.cert, pki.key, SslMode::verify_full, pki.ca,
       std::nullopt},
      {"verify-ca, test CA", ft::Encryption::on, pki.cert, pki.key, SslMode::verify_ca, pki.ca,
       std::nullopt},
      {"verify-full, foreign CA", ft::Encryption::on, pki.cert, pki.key, SslMode::verify_full,
       pki.foreign_ca, ErrorKind::tls},
      {"verify-full, wrong name", ft::Encryption::on, pki.misnamed_cert, pki.misnamed_key,
       SslMode::verify_full, pki.ca, ErrorKind::tls},
      {"verify-ca, wrong name", ft::Encryption::on, pki.misnamed_cert, pki.misnamed_key,
       SslMode::verify_ca, pki.ca, ErrorKind::tls},
      // The CA's own certificate is self-signed.
      {"prefer, self-signed", ft::Encryption::on, pki.self_signed_cert, pki.self_signed_key,
       SslMode::prefer, pki.foreign_ca, std::nullopt},
      {"require, self-signed", ft::Encryption::on, pki.self_signed_cert, pki.self_signed_key,
       SslMode::require, pki.foreign_ca, std::nullopt},
      {"require, no TLS", ft::Encryption::not_sup, pki.cert, pki.key, SslMode::require, pki.ca,
       ErrorKind::tls},
      {"prefer, no TLS", ft::Encryption::not_sup, pki.cert, pki.key, SslMode::prefer, pki.ca,
       ErrorKind::tls},
      {"disable, no TLS", ft::Encryption::not_sup, pki.cert, pki.key, SslMode::disable, pki.ca,
       std::nullopt},
  };
  // The certificate and encryption are part of the fake's start configuration, so each case starts
  // a new one; its transcript therefore holds this case's events alone.
  for (const Case& c : cases) {
    ft::Config config;
    config.encryption = c.server;
    config.cert_file = c.cert;
    config.key_file = c.key;
    auto fake = testing::start_fake(config);
    ASSERT_TRUE(fake) << c.name;
    auto request = testing::with_profile(testing::fake_request(*fake, c.mode),
                                         [&](core::ConnConfig& p) { p.tls_files.ca_file = c.ca; });
    auto s = SqlServerSession::open(request);
    // The conditional in the message matters: error() may only be read when the open failed.
    if (!c.fails) {
      EXPECT_TRUE(s) << c.name << ": " << (s ? "" : s.error().message);
      continue;
    }
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().kind, *c.fails) << c.name << ": " << s.error().message;
    // Nothing secret goes to a server that failed the check.
    EXPECT_TRUE(fake->events(ft::Event::Kind::login).empty()) << c.name;
  }
}

// The first server answers the login with a route to the second. The session must turn that into
// an error naming the new address, and must not follow it.
TEST(SqlServerConnect, RedirectIsRefused) {
  auto target = testing::start_fake();
  ASSERT_TRUE(target);
  ft::Config config;
  // Both servers take the same password, so a client that did follow the redirect could sign in at
  // the target and would then fail the ASSERT_FALSE below.
  config.password = target->config().password;
  config.route = std::make_pair(std::string("127.0.0.1"), target->port());
  auto fake = testing::start_fake(config);
  ASSERT_TRUE(fake);
  // Without TLS: FreeTDS 1.3 follows a redirect over TLS into a broken
  // handshake that only ends at the time-out.
  auto s = SqlServerSession::open(
      testing::with_profile(testing::fake_request(*fake, SslMode::disable),
                            [](core::ConnConfig& p) { p.connect_timeout_secs = 3; }));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, ErrorKind::network) << s.error().message;
  EXPECT_EQ(s.error().message,
            "The server redirects connections to 127.0.0.1:" + std::to_string(target->port()) +
                ". Connect to that address instead.");
}

// With a tunnel the socket goes to a loopback address. The verifying modes are refused outright,
// while `require` connects through it and still names the profile's host in the login.
TEST(SqlServerConnect, VerifiedModesThroughATunnelAreRefusedBeforeDialling) {
  auto fake = testing::start_fake();
  ASSERT_TRUE(fake);
  for (SslMode mode : {SslMode::verify_ca, SslMode::verify_full}) {
    auto request = testing::fake_request(*fake, mode);
    // The tunnel's loopback end: here the fake itself.
    request.tunnel = core::SocketAddress::parse("127.0.0.1", fake->port());
    auto s = SqlServerSession::open(request);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, ErrorKind::tls);
    EXPECT_THAT(s.error().message, HasSubstr("through an SSH tunnel"));
  }
  // Has to stand before the `require` attempt below, which does reach the fake. An empty
  // transcript shows that neither refused mode got as far as a pre-login.
  EXPECT_TRUE(fake->transcript().empty());
  // A host no other test of this process names: FreeTDS sends the settings
  // section's name as the login's server name, the host while it is free.
  auto request = testing::with_profile(testing::fake_request(*fake, SslMode::require),
                                       [](core::ConnConfig& p) { p.host = "tunnelled.invalid"; });
  // Names under .invalid never resolve, so this open can succeed only if the socket goes to the
  // tunnel's address and not to the profile's host.
  request.tunnel = core::SocketAddress::parse("127.0.0.1", fake->port());
  auto s = SqlServerSession::open(request);
  ASSERT_TRUE(s) << s.error().message;
  // The login names the profile's host, not the tunnel's address.
  EXPECT_EQ(fake->events(ft::Event::Kind::login).at(0).server, "tunnelled.invalid");
}

// Three ways to fail, each with its own kind: a refused password is `auth`, a server that does not
// answer is `timeout`, and a name that does not resolve is `network`.
TEST(SqlServerConnect, FailuresOfTheLogin) {
  auto fake = testing::start_fake();
  ASSERT_TRUE(fake);
  auto wrong = testing::fake_request(*fake);
  wrong.password = "not-the-password";
  auto s = SqlServerSession::open(wrong);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, ErrorKind::auth) << s.error().message;
  // 18456 is SQL Server's number for a failed login; it is passed on as the code, and the detail
  // keeps the server's level and state.
  EXPECT_EQ(s.error().code, "18456");
  EXPECT_THAT(s.error().detail.value_or(""), HasSubstr("Msg 18456, Level 14, State 1"));
  EXPECT_EQ(s.error().action,
            "Check the username and password. The saved password was not changed.");

  std::uint16_t port = 0;
  // The descriptor must stay open until the attempt has returned. Closed earlier, the port would
  // refuse the connection and the result would be a network error, not a time-out.
  const int fd = testing::silent_listener(port);
  ASSERT_GE(fd, 0);
  auto silent = testing::with_profile(testing::fake_request(*fake), [&](core::ConnConfig& p) {
    p.port = port;
    p.connect_timeout_secs = 1;
  });
  s = SqlServerSession::open(silent);
  ::close(fd);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, ErrorKind::timeout) << s.error().message;
  // The message names the profile's host and port, as the user typed them, not a resolved address.
  EXPECT_EQ(s.error().message, "Timed out connecting to localhost:" + std::to_string(port) + ".");

  // The credentials are still valid here, so the name lookup is the only thing that can fail.
  auto nowhere = testing::with_profile(testing::fake_request(*fake), [](core::ConnConfig& p) {
    p.host = "no-such-host.invalid";
    p.port = 1433;
  });
  s = SqlServerSession::open(nowhere);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, ErrorKind::network);
  EXPECT_EQ(s.error().message,
            "Could not reach no-such-host.invalid:1433: could not resolve to any address");
}

// Every read of the sign-in ends at the connect time-out, not only the first:
// a server that answers one byte a second holds no attempt past it.
TEST(SqlServerConnect, SignInAgainstAHostilePeerEndsAtTheConnectTimeout) {
  // Only supplies a well-formed request; the port is replaced below, so no attempt reaches this
  // fake.
  auto fake = testing::start_fake();
  ASSERT_TRUE(fake);
  using zv::testing::HostileMode;
  const struct {
    HostileMode mode;
    // Heads with zero bytes are built with an explicit length of 8, since a std::string made from
    // the bare literal would end at the first zero.
    std::string head;
    SslMode ssl;
  } cases[] = {
      {HostileMode::drip, {}, SslMode::disable},  // 'A' bytes: a header promising 16 KiB
      {HostileMode::drip, {}, SslMode::require},
      // A pre-login answer header promising 4 KiB, then a byte a second.
      {HostileMode::drip,
       std::string("\x04\x01\x10\x00\x00\x00\x01\x00", 8) + std::string(600, 'x'),
       SslMode::disable},
      {HostileMode::silent, {}, SslMode::require},
      {HostileMode::stall_after_head, std::string("\x04\x01\x00\x40\x00\x00\x01\x00", 8),
       SslMode::disable},
  };
  for (const auto& c : cases) {
    // The peer lives for 60 seconds, longer than the 45-second watchdog, so an attempt that
    // ignores its time-out is caught by the watchdog and not ended by the peer hanging up.
    zv::testing::HostilePeer peer({.mode = c.mode,
                                   .transport = zv::testing::HostileTransport::tcp,
                                   .tcp_head = c.head,
                                   .lifetime = std::chrono::seconds(60)});
    auto request = testing::with_profile(testing::fake_request(*fake), [&](core::ConnConfig& p) {
      p.port = peer.port();
      p.ssl_mode = c.ssl;
      p.connect_timeout_secs = 2;
    });
    const auto start = std::chrono::steady_clock::now();
    // std::launch::async forces a thread; a deferred task would not start, and wait_for would
    // never report ready. Capturing `request` by reference is sound because the future's
    // destructor waits for the task, and `attempt` is destroyed before `request`.
    auto attempt = std::async(std::launch::async, [&] { return SqlServerSession::open(request); });
    // The watchdog only keeps a fault from hanging the run.
    ASSERT_EQ(attempt.wait_for(std::chrono::seconds(45)), std::future_status::ready)
        << "mode " << static_cast<int>(c.mode) << " still signing in";
    const auto s = attempt.get();
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(s);
    // Either kind is accepted, since the way the attempt is cut short may differ by mode, but the
    // text shown to the user must be the same time-out message.
    EXPECT_TRUE(s.error().kind == ErrorKind::timeout || s.error().kind == ErrorKind::network)
        << s.error().message;
    EXPECT_EQ(s.error().message,
              "Timed out connecting to localhost:" + std::to_string(peer.port()) + ".");
    // The 2-second time-out plus 20 seconds of slack for a slow machine. At a byte a second the
    // promised 4 KiB would take far longer, so a limit applied to each read separately would not
    // pass.
    EXPECT_LT(took, std::chrono::seconds(2 + 20)) << "mode " << static_cast<int>(c.mode);
  }
}

}  // namespace
}  // namespace zv::engines::sqlserver
