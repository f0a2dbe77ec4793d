// The connection against the fake Vertica of testing/fake_vertica, started in
// process: sign-in, start-up, TLS, statements, drains, cancels and faults,
// each checked on both sides.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "engines/vertica/conn.h"
#include "engines/vertica/test_support.h"
#include "testing/fake_vertica/fake_vertica.h"
#include "testing/hostile_peer.h"
#include "testing/test_pki.h"

namespace zv::engines::vertica {
namespace {

namespace fv = zv::testing::fake_vertica;
using core::ErrorKind;
using core::SslMode;
using ::testing::HasSubstr;

// Both sides share this password: start_fake hands it to the fake and params uses it as the
// default, so a test signs in unless it passes another. The code 3 case also uses it as a regular
// expression; it holds only letters and hyphens, so it matches itself literally.
constexpr char kPassword[] = "pw-of-this-test";

// Without tls the fake gets no certificate, and misnamed has no effect. The misnamed pair is what
// separates verify_ca from verify_full in TlsModes. Callers check the returned pointer before they
// use it.
std::unique_ptr<fv::FakeVertica> start_fake(bool tls, bool misnamed = false) {
  fv::Config c;
  c.password = kPassword;
  if (tls) {
    const auto& pki = zv::testing::test_pki();
    c.cert_file = misnamed ? pki.misnamed_cert : pki.cert;
    c.key_file = misnamed ? pki.misnamed_key : pki.key;
  }
  return fv::FakeVertica::start(c);
}

// The one-second connect time-out keeps the silent-peer tests short: a start-up is bounded by that
// plus 2 s, so 3 s, and a cancel by 1 s. The CA file is set for every mode, so a test can change
// ssl_mode later without touching the files.
core::ConnConfig profile(std::uint16_t port, SslMode mode = SslMode::disable) {
  core::ConnConfig c;
  c.engine = core::EngineKind::vertica;
  c.host = "127.0.0.1";
  c.port = port;
  c.database = "zv_test";
  c.username = "zv";
  c.ssl_mode = mode;
  c.connect_timeout_secs = 1;
  c.tls_files.ca_file = zv::testing::test_pki().ca;
  return c;
}

// The profile is taken by value, so a test may go on changing its own copy between two opens, as
// the tunnel test does. A nullopt password means none is configured, which is not the same as an
// empty one.
std::shared_ptr<const VerticaConnectParams> params(
    core::ConnConfig c, std::optional<std::string> pw = kPassword,
    std::optional<core::SocketAddress> tunnel = std::nullopt) {
  auto p = VerticaConnectParams::make(std::move(c), std::move(pw), tunnel);
  EXPECT_TRUE(p) << p.error().message;
  return *p;
}

// Returns the result unchecked, because several tests expect the opening to fail and read its
// error. Autocommit is always on here.
core::Result<std::unique_ptr<VerticaConnection>> open(
    const std::shared_ptr<const VerticaConnectParams>& p,
    ConnectionRole role = ConnectionRole::query) {
  return VerticaConnection::connect(p, role, true);
}

// One fake serves all the cases. Its sign-in code is changed before each opening, and in the first
// loop the transcript is cleared too, so the events read afterwards belong to that one connection.
TEST(VerticaConnPeer, EverySignInCodeIsAnswered) {
  auto fake = start_fake(false);
  ASSERT_TRUE(fake);
  const struct {
    std::uint32_t code;
    std::string answer_pattern;  // empty: no password is sent
  } ok_cases[] = {{0, ""},
                  {3, kPassword},
                  {5, "md5[0-9a-f]{32}"},
                  {65541, "md5[0-9a-f]{32}"},
                  {65536, "sha512[0-9a-f]{128}"},
                  {66048, "sha512[0-9a-f]{128}"},
                  {11, "md5[0-9a-f]{32}"}};
  for (const auto& c : ok_cases) {
    fake->set_auth_code(c.code);
    fake->clear_transcript();
    auto conn = open(params(profile(fake->port())));
    ASSERT_TRUE(conn) << c.code << ": " << conn.error().message;
    // A default CancelKey is 0/0, so any other value shows that the server's key was taken in
    // during the start-up.
    EXPECT_NE((*conn)->cancel_key(), CancelKey{}) << c.code;
    const auto answers = fake->events(fv::Event::Kind::password);
    // With code 0 the client must send no password message at all. The loop moves on here because
    // there is no first answer to index.
    if (c.answer_pattern.empty()) {
      EXPECT_TRUE(answers.empty()) << c.code;
      continue;
    }
    ASSERT_EQ(answers.size(), 1u) << c.code;
    // regex_match must cover the whole text, so the length is checked as well: "md5" plus 32
    // digits is 35 characters and "sha512" plus 128 is 134. Upper-case digits or a trailing byte
    // would fail.
    EXPECT_TRUE(std::regex_match(answers[0].text, std::regex(c.answer_pattern))) << c.code;
    // Equal to the fake's own computation.
    EXPECT_TRUE(answers[0].accepted) << c.code;
  }

  // An unoffered method is reported as unsupported with its code in the message, not as a sign-in
  // failure. A missing password ends in the same error as a wrong one, and an expired one fails
  // although the password is right.
  const struct {
    std::uint32_t code;
    std::optional<std::string> password;
    ErrorKind kind;
    std::string message;
  } failing[] = {
      {9, kPassword, ErrorKind::auth, "The password of this user has expired."},
      {7, kPassword, ErrorKind::unsupported,
       "The server asks for an authentication method Zorvantis does not offer (code 7)."},
      {65536, std::string("wrong-password"), ErrorKind::auth, "Invalid username or password"},
      {5, std::nullopt, ErrorKind::auth, "Invalid username or password"},
  };
  for (const auto& c : failing) {
    fake->set_auth_code(c.code);
    auto conn = open(params(profile(fake->port()), c.password));
    ASSERT_FALSE(conn) << c.code;
    EXPECT_EQ(conn.error().kind, c.kind) << c.code;
    EXPECT_EQ(conn.error().message, c.message) << c.code;
  }
}

// Calls auth_response directly, without a connection. The MD5 answer depends on the user name and
// the salt; the SHA-512 one takes the user salt instead of the name.
TEST(VerticaConnPeer, DigestsMatchTheFakesOwnComputation) {
  const Bytes salt{1, 2, 3, 4};
  const Bytes user_salt(16, 0xAB);
  EXPECT_EQ(auth_response({5, salt, {}}, "zv", "pw"),
            fv::FakeVertica::md5_answer("pw", "zv", std::string(salt.begin(), salt.end())));
  EXPECT_EQ(auth_response({65536, salt, user_salt}, "zv", "pw"),
            fv::FakeVertica::sha512_answer("pw", std::string(user_salt.begin(), user_salt.end()),
                                           std::string(salt.begin(), salt.end())));
  // An empty password still yields a digest. A nullopt answer would compare unequal to the string
  // and fail.
  EXPECT_EQ(auth_response({5, salt, {}}, "zv", ""),
            fv::FakeVertica::md5_answer("", "zv", std::string(salt.begin(), salt.end())));
}

TEST(VerticaConnPeer, StartupParametersAndReadOnlySessions) {
  auto fake = start_fake(false);
  ASSERT_TRUE(fake);
  auto conn = open(params(profile(fake->port())));
  ASSERT_TRUE(conn) << conn.error().message;
  const auto startups = fake->events(fv::Event::Kind::startup);
  ASSERT_EQ(startups.size(), 1u);
  EXPECT_EQ(startups[0].version, 0x00030005u);
  std::vector<std::string> names;
  for (const auto& [n, v] : startups[0].params) names.push_back(n);
  // The names are compared in order and in full, so an added, missing or moved one fails. The
  // indexes below count along this list: 0 is protocol_version, 3 is client_label and 12 is
  // auth_category.
  EXPECT_THAT(names,
              ::testing::ElementsAre("protocol_version", "user", "database", "client_label",
                                     "client_type", "client_version", "client_os", "client_pid",
                                     "autocommit", "binary_data_protocol", "protocol_features",
                                     "protocol_compat", "auth_category"));
  // The parameter travels as decimal text: 0x00030010 is 3 * 65536 + 16, so "196624" is expected.
  // It differs from the version in the start-up message itself, 0x00030005.
  EXPECT_EQ(startups[0].params[0].second, std::to_string(0x00030010));
  EXPECT_EQ(startups[0].params[3].second, "Zorvantis");
  EXPECT_EQ(startups[0].params[12].second, "User");

  const std::string read_only = "SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY";
  const struct {
    bool profile_read_only;
    ConnectionRole role;
    bool want;
  } cases[] = {{false, ConnectionRole::query, false},  {false, ConnectionRole::edit, false},
               {false, ConnectionRole::catalog, true}, {false, ConnectionRole::export_rows, true},
               {true, ConnectionRole::query, true},    {true, ConnectionRole::edit, true}};
  // A session is expected to be read-only when the profile says so or when the role is catalog or
  // export_rows. The query and edit roles follow the profile.
  for (const auto& c : cases) {
    fake->clear_transcript();
    auto p = profile(fake->port());
    p.read_only = c.profile_read_only;
    auto conn2 = open(params(p), c.role);
    ASSERT_TRUE(conn2) << conn2.error().message;
    const auto queries = fake->events(fv::Event::Kind::query);
    // The SET statement has to be the first query of the connection, ahead of anything a caller
    // could run. The emptiness test guards the index and makes a connection without queries count
    // as not read-only.
    EXPECT_EQ(!queries.empty() && queries[0].text == read_only, c.want)
        << static_cast<int>(c.role) << " " << c.profile_read_only;
  }
  // The server, not the client, refuses the write.
  auto p = profile(fake->port());
  p.read_only = true;
  auto ro = open(params(p));
  ASSERT_TRUE(ro);
  // The opening succeeded, so the restriction shows only when a write is tried. The server's
  // refusal must arrive as a permission error whose action tells the user why.
  auto write = (*ro)->run_statement("CREATE TABLE zv_ro (n INT)");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().kind, ErrorKind::permission);
  EXPECT_EQ(write.error().action, "This connection is read-only.");
}

TEST(VerticaConnPeer, TlsModes) {
  ASSERT_TRUE(zv::testing::test_pki().ok);
  auto plain = start_fake(false);
  auto tls = start_fake(true);
  auto misnamed = start_fake(true, true);
  ASSERT_TRUE(plain && tls && misnamed);
  // Against the plain fake, prefer asks for TLS, is refused and goes on unencrypted, while require
  // stops there. Against the misnamed certificate, verify_ca is content with the issuer, while
  // verify_full also compares the host name and fails.
  const struct {
    fv::FakeVertica* fake;
    SslMode mode;
    bool ok;
    bool ssl_request;
    std::optional<ErrorKind> kind;
    std::string message;
  } cases[] = {
      {plain.get(), SslMode::disable, true, false, {}, ""},
      {plain.get(), SslMode::prefer, true, true, {}, ""},
      {plain.get(), SslMode::require, false, true, ErrorKind::tls,
       "The server does not accept TLS connections."},
      {tls.get(), SslMode::verify_full, true, true, {}, ""},
      {misnamed.get(), SslMode::verify_full, false, true, ErrorKind::tls, "TLS handshake failed"},
      {misnamed.get(), SslMode::verify_ca, true, true, {}, ""},
  };
  for (const auto& c : cases) {
    c.fake->clear_transcript();
    auto conn = open(params(profile(c.fake->port(), c.mode)));
    const std::string label = std::string(core::ssl_mode_name(c.mode));
    // Checked before the outcome, so a case that ends wrongly still reports its request count. One
    // is the exact number: a repeated SSLRequest on a second try would fail.
    EXPECT_EQ(c.fake->events(fv::Event::Kind::ssl_request).size(), c.ssl_request ? 1u : 0u)
        << label;
    ASSERT_EQ(conn.has_value(), c.ok)
        << label << ": " << (conn ? std::string() : conn.error().message);
    if (c.ok) {
      // The success of prefer against the plain fake must not pass for an encrypted connection, so
      // a TLS version is expected only from the other fakes.
      EXPECT_EQ((*conn)->tls_version().has_value(), c.fake != plain.get()) << label;
      continue;
    }
    EXPECT_EQ(conn.error().kind, *c.kind) << label;
    EXPECT_THAT(conn.error().message, HasSubstr(c.message)) << label;
  }
}

TEST(VerticaConnPeer, TunnelCarriesTcpWhileNamesStayConfigured) {
  auto tls = start_fake(true);
  ASSERT_TRUE(tls);
  // The profile names a host and port nobody listens on; the tunnel's
  // loopback end is the fake. The certificate is for localhost.
  auto c = profile(1, SslMode::verify_full);
  c.host = "localhost";
  auto conn = open(params(c, kPassword, core::SocketAddress::parse("127.0.0.1", tls->port())));
  ASSERT_TRUE(conn) << conn.error().message;
  EXPECT_TRUE((*conn)->tls_version());

  // This fake needs no certificate: it never answers the SSLRequest, so no handshake begins.
  fv::Config silent_config;
  silent_config.password = kPassword;
  auto silent = fv::FakeVertica::start(silent_config);
  ASSERT_TRUE(silent);
  silent->set_fault(fv::Fault::silent);
  // The host need not resolve, since TCP goes to the tunnel's end. The time-out message must still
  // name this configured host and port, not the loopback address that was dialled.
  c.host = "db.example";
  c.port = 5433;
  c.ssl_mode = SslMode::require;
  auto timed = open(params(c, kPassword, core::SocketAddress::parse("127.0.0.1", silent->port())));
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().kind, ErrorKind::timeout);
  EXPECT_EQ(timed.error().message, "Timed out connecting to db.example:5433.");
}

TEST(VerticaConnPeer, CancelReachesTheRunningStatement) {
  auto fake = start_fake(false);
  ASSERT_TRUE(fake);
  const auto p = params(profile(fake->port()));
  auto conn = open(p);
  ASSERT_TRUE(conn);
  // The statement blocks its own thread while this one only reads the cancel key and uses sockets
  // of its own. The future is declared after conn and, coming from std::async, waits in its
  // destructor, so the connection outlives the thread even when an assertion returns early.
  auto running =
      std::async(std::launch::async, [&] { return (*conn)->run_statement("SELECT sleep(30)"); });
  // A cancel that arrives before the statement runs is dropped, as on the
  // server: repeat it (bounded) until the statement has answered.
  while (running.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
    ASSERT_TRUE(send_cancel(*p, (*conn)->cancel_key()));
  const auto r = running.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::cancelled);
  const auto cancels = fake->events(fv::Event::Kind::cancel);
  ASSERT_FALSE(cancels.empty());
  // Opened with the query role on a writable profile, the connection sends no SET statement, so
  // the first query event is the sleeping statement.
  const auto query_connection = fake->events(fv::Event::Kind::query)[0].connection;
  for (const auto& c : cancels) {
    EXPECT_EQ(c.pid, (*conn)->cancel_key().pid);
    EXPECT_EQ(c.key, (*conn)->cancel_key().key);
    EXPECT_TRUE(c.accepted);
    // A cancel travels on a separate short connection; the one running the statement is still
    // waiting for its reply.
    EXPECT_NE(c.connection, query_connection);
  }
  EXPECT_TRUE((*conn)->run_statement("SELECT 1"));
}

TEST(VerticaConnPeer, WatchdogRaisesTheFlagThenCancels) {
  auto fake = start_fake(false);
  ASSERT_TRUE(fake);
  const auto p = params(profile(fake->port()));
  auto conn = open(p);
  ASSERT_TRUE(conn);
  {
    // Stopped before it fires: no flag, no cancel.
    auto flag = std::make_shared<std::atomic<bool>>(false);
    // The 60 s are far longer than the statement takes, so only stop ends this watchdog.
    StatementWatchdog early(flag, p, (*conn)->cancel_key(), 60);
    ASSERT_TRUE((*conn)->run_statement("SELECT 1"));
    early.stop();
    EXPECT_FALSE(flag->load());
  }
  auto flag = std::make_shared<std::atomic<bool>>(false);
  // Armed before the call below, which blocks until the statement ends; the cancel fires after 1 s
  // of the 30 s sleep.
  StatementWatchdog watchdog(flag, p, (*conn)->cancel_key(), 1);
  const auto r = (*conn)->run_statement("SELECT sleep(30)");
  // stop waits until a cancel already under way was sent, so the flag and the events checked below
  // are settled.
  watchdog.stop();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::cancelled);
  EXPECT_TRUE(flag->load());
  // The transcript was not cleared in between, so a count of one also proves that the stopped
  // watchdog sent nothing.
  ASSERT_EQ(fake->events(fv::Event::Kind::cancel).size(), 1u);
  EXPECT_TRUE(fake->events(fv::Event::Kind::cancel)[0].accepted);
}

TEST(VerticaConnPeer, CancelToASilentPeerEndsWithinTheConnectTimeout) {
  auto fake = start_fake(false);
  ASSERT_TRUE(fake);
  fake->set_fault(fv::Fault::silent);
  // The peer accepts and never answers the SSLRequest: only the bound ends it.
  const auto r = send_cancel(*params(profile(fake->port(), SslMode::require)), {1, 2});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::timeout);
}

// One connection runs every step in order, and the statement after a failure proves that the
// connection is still usable. The COPY LOCAL step has to stay last because it leaves the
// connection broken.
TEST(VerticaConnPeer, StatementFlows) {
  auto fake = start_fake(false);
  ASSERT_TRUE(fake);
  auto opened = open(params(profile(fake->port())));
  ASSERT_TRUE(opened);
  auto& conn = **opened;
  ASSERT_TRUE(conn.run_statement("CREATE TABLE zv_t (n INT, name VARCHAR(20), ok BOOLEAN)"));

  // COPY FROM STDIN is refused with CopyFail; the next statement runs.
  auto copy = conn.run_statement("COPY zv_t FROM STDIN");
  EXPECT_FALSE(copy);
  const auto fails = fake->events(fv::Event::Kind::copy_fail);
  ASSERT_EQ(fails.size(), 1u);
  EXPECT_EQ(fails[0].text, "Zorvantis does not send COPY data.");
  // This row is the one the parameter query below finds.
  EXPECT_TRUE(conn.run_statement("INSERT INTO zv_t VALUES (1, 'a', 1)"));

  // Parameters travel bound with the described OIDs.
  auto rows = conn.query_text("SELECT name FROM zv_t WHERE n = ?", {"1"});
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0][0], "a");
  // The last Bind is the one just sent, and comparing the whole vector also fixes the number of
  // parameters at one.
  EXPECT_EQ(fake->events(fv::Event::Kind::bind).back().oids, std::vector<std::uint32_t>{9});

  // Two values, no placeholder: refused after the sync; the connection stays ready.
  auto counted = conn.start_statement("SELECT 1", {"a", "b"});
  ASSERT_FALSE(counted);
  EXPECT_EQ(counted.error().kind, ErrorKind::invalid_input);
  EXPECT_EQ(counted.error().message, "The statement has 0 parameter(s) but 2 value(s) were given.");
  EXPECT_FALSE(conn.pending());
  EXPECT_TRUE(conn.run_statement("SELECT 1"));

  // Several statements: the first outcome, then the first later error after the drain.
  auto head = conn.start_statement("SELECT 7; SELECT * FROM zv_missing; SELECT 8", {});
  // The outer test means that no error came back, the inner one that the statement has columns.
  // Without values the text goes through the simple flow, which may hold several statements.
  ASSERT_TRUE(head && *head);
  auto first = conn.next_row();
  ASSERT_TRUE(first && *first);
  // The only row of the first statement was 7, so this call reaches the second statement's error.
  // It must return that error rather than nullopt, which would look like a normal end; the row 8
  // is dropped.
  auto after = conn.next_row();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind, ErrorKind::not_found);
  EXPECT_TRUE(conn.run_statement("SELECT 1"));

  // An abandoned result is drained by the next statement.
  auto many = conn.start_statement("SELECT n FROM (SELECT 1 AS n UNION ALL SELECT 2)", {});
  ASSERT_TRUE(many && *many);
  auto next = conn.query_text("SELECT 3", {});
  ASSERT_TRUE(next);
  // A single "3" shows that none of the two unread rows leaked into this result.
  EXPECT_EQ((*next)[0][0], "3");

  // A failing statement names itself, never an empty success.
  auto bad = conn.run_statement("SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::syntax);

  // COPY LOCAL asks for client files, which the program does not send.
  auto local = conn.run_statement("COPY zv_t FROM LOCAL '/tmp/x.csv'");
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().kind, ErrorKind::unsupported);
  EXPECT_EQ(local.error().message,
            "COPY \u2026 FROM LOCAL is not supported; load files with Import instead.");
  EXPECT_TRUE(conn.broken());
}

TEST(VerticaConnPeer, BrokenFramesBreakTheConnection) {
  auto fake = start_fake(false);
  ASSERT_TRUE(fake);
  // A frame's length counts its own four bytes, so 3 can never be valid. The second case ends the
  // stream inside a frame instead. The first message is reported once; after that both cases
  // answer alike.
  const struct {
    fv::Fault fault;
    std::string first;
  } cases[] = {
      {fv::Fault::bad_frame_length, "Connection to the server failed: message of 3 bytes"},
      {fv::Fault::cut_mid_frame, "The connection to the server was lost."},
  };
  for (const auto& c : cases) {
    auto conn = open(params(profile(fake->port())));
    ASSERT_TRUE(conn);
    // Set after the sign-in, so that the fault strikes the reply to the statement. Every case
    // opens a connection of its own because the one before is broken.
    fake->set_fault(c.fault);
    auto r = (*conn)->run_statement("SELECT 1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.first);
    auto again = (*conn)->run_statement("SELECT 1");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "The connection to the server was lost.");
    (*conn)->terminate();
  }
}

// Resident memory in bytes, from /proc/self/statm.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  // The file counts in pages: the first number is the total size, read only to get past it, and
  // the second the resident part. With pages of 4096 bytes, 5000 resident pages make 20480000
  // bytes.
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// A peer that answers the start-up with a message far longer than any sign-in
// message is refused before its body is read or kept.
TEST(VerticaConnPeer, AHugeMessageDuringSignInIsRefusedUnread) {
  // The cap must hold whatever the message type, including S, a ParameterStatus, which
  // read_message consumes on the way instead of returning.
  for (const char type : {'R', 'E', 'S', 'Z'}) {
    zv::testing::HostilePeer peer({.mode = zv::testing::HostileMode::huge_body,
                                   .transport = zv::testing::HostileTransport::tcp,
                                   .frame_prefix = std::string(1, type),
                                   .huge_bytes = std::size_t{300} * 1000 * 1000,
                                   .lifetime = std::chrono::seconds(60)});
    // Taken once the peer stands, so that its set-up does not count as growth caused by the
    // connection.
    const std::size_t before = resident_bytes();
    auto conn = open(params(profile(peer.port())));
    const std::size_t after = resident_bytes();
    ASSERT_FALSE(conn) << type;
    EXPECT_EQ(conn.error().kind, ErrorKind::network) << type;
    EXPECT_EQ(conn.error().message,
              "Unexpected reply from the server: a message of 300000000 bytes during sign-in")
        << type;
    // The allowance is 8 MiB, or 8388608 bytes, far below the announced 300000000, so keeping the
    // body would show. Adding it to the earlier figure, rather than subtracting the two, avoids an
    // unsigned wrap when memory has shrunk.
    EXPECT_LT(after, before + std::size_t{8} * 1024 * 1024) << type;
  }
}

}  // namespace
}  // namespace zv::engines::vertica

namespace zv::engines::vertica {
namespace {

TEST(VerticaScriptPeer, AnswersFromItsFixtureOverVerifiedTls) {
  const auto peer = testing::VerticaPeer::from_env();
  // Has to come before the first use of peer, which is dereferenced from the next line on.
  ZV_REQUIRE_PEER(peer);
  auto p = VerticaConnectParams::make(peer->profile(), peer->password, std::nullopt);
  ASSERT_TRUE(p) << p.error().message;
  auto conn = VerticaConnection::connect(*p, ConnectionRole::query, true);
  ASSERT_TRUE(conn) << conn.error().message;
  EXPECT_TRUE((*conn)->tls_version());
  // The bound is passed as text and the count comes back as text too. The fixture is expected to
  // hold exactly 100 rows with n up to 100.
  auto rows = (*conn)->query_text("SELECT count(*) FROM zv_many WHERE n <= ?", {"100"});
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0][0], "100");
}

}  // namespace
}  // namespace zv::engines::vertica
