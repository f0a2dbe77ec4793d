/*
 * Tests the session commands and the helpers that rewrite missing-password errors and choose TLS
 * warnings. The fixture cases send JSON arguments through call() and compare the reply with
 * state_, store_ and secrets_, mostly over a fake adapter that records requests and opened
 * sessions. SetUp makes that adapter hand out sessions that count their closes, so a test can
 * check when a session closes and that a refused call opens nothing. A connection must be saved
 * before it can be connected by id. The last cases add the real SQLite adapter instead.
 */
#include "app/commands/session.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/commands/lifecycle_testing.h"
#include "engines/registry.h"
#include "ssh/known_hosts.h"
#include "testing/fake_key_store.h"
#include "testing/matchers.h"

namespace zv::app {
namespace {

using ::testing::HasSubstr;
using zv::testing::ErrorIs;
using zv::testing::IsOk;

// A session that reports its close to the test.
class ObservedSession final : public zv::testing::FakeSession {
 public:
  ObservedSession(const core::ServerInfo& info, std::function<void(ObservedSession*)> on_close)
      : FakeSession(info), on_close_(std::move(on_close)) {}
  core::Status close() override {
    ++closes;
    // The callback runs before the base close, so a test sees the registry as it stands at the
    // moment closing begins.
    if (on_close_) on_close_(this);
    return FakeSession::close();
  }
  int closes = 0;

 private:
  std::function<void(ObservedSession*)> on_close_;
};

class SessionTest : public testing::LifecycleFixture {
 protected:
  void SetUp() override {
    LifecycleFixture::SetUp();
    // The factory captures the fixture and reads on_close when a session closes, not when it is
    // made. A test can therefore connect first and install its callback afterwards; while on_close
    // is empty, closes are just counted.
    adapter_->make_sessions([this](const core::ServerInfo& info) {
      return std::make_shared<ObservedSession>(info, [this](ObservedSession* s) {
        if (on_close) on_close(s);
      });
    });
  }
  // Index i follows the order in which the adapter opened sessions. The cast holds only for
  // sessions made by the factory from SetUp, so a test that installs another factory must not call
  // this. The adapter keeps its sessions, which lets tests read closes after a disconnect or
  // reconnect.
  ObservedSession* session_at(std::size_t i) {
    return static_cast<ObservedSession*>(adapter_->sessions().at(i).get());
  }
  Reply connect(const std::string& connection_id) {
    return call(&commands::connect, "connect", R"({"connectionId":")" + connection_id + R"("})");
  }
  Reply reconnect(const std::string& session_id, const std::string& connection_id) {
    return call(
        &commands::reconnect, "reconnect",
        R"({"sessionId":")" + session_id + R"(","connectionId":")" + connection_id + R"("})");
  }
  // Set by a test that needs to look at shared state during a close; empty by default.
  std::function<void(ObservedSession*)> on_close;
};

// Accepts only the lowercase 36-character form. For example 0f0f0f0f-0000-4000-8000-000000000000
// passes: dashes at 8, 13, 18 and 23, the version digit 4 at index 14 and the variant digit 8 at
// index 19.
bool is_v4_uuid(const std::string& s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Comparing the two conditions rejects both a missing dash and a dash in the wrong place.
    if (dash != (s[i] == '-')) return false;
    // The cast matters because the ctype functions are undefined for negative char values.
    if (!dash && !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
    // isxdigit also accepts A to F, so uppercase needs its own check.
    if (!dash && std::isupper(static_cast<unsigned char>(s[i]))) return false;
  }
  return s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

TEST_F(SessionTest, ConnectRegistersTheSessionAndAnswersIt) {
  ConnectionSummary c = saved(pg_profile(), true);
  secrets_->put(c.id, "pw");
  auto v = testing::answer_of(connect(c.id));
  std::string sid = v.find("session_id")->as_string();
  EXPECT_TRUE(is_v4_uuid(sid)) << sid;
  EXPECT_EQ(v.find("connection")->find("id")->as_string(), c.id);
  EXPECT_TRUE(
      v.find("connection")->find("last_used_at")->is_null());  // the value before this connect
  EXPECT_EQ(v.find("server")->find("version")->as_string(), "Fake 1.0");
  EXPECT_EQ(v.find("flavor")->as_string(), "postgres");
  EXPECT_FALSE(v.find("tunneled")->as_bool());
  EXPECT_TRUE(v.find("insecure")->is_null());
  const auto* actions = v.find("table_actions");
  ASSERT_TRUE(actions && actions->is_object());
  EXPECT_TRUE(actions->find("truncate_restart_identity")->as_bool());
  EXPECT_TRUE(actions->find("truncate_cascade")->as_bool());
  EXPECT_TRUE(actions->find("duplicate")->find("available")->as_bool());
  EXPECT_TRUE(actions->find("duplicate")->find("note")->as_string().starts_with("Copies columns"));
  // Shows that the password stored under the connection's id reached the engine.
  EXPECT_EQ(adapter_->requests().at(0).password, "pw");
  EXPECT_THAT(state_->session(sid), IsOk());
  // The store now has the stamp although the reply above still shows null: the answer carries the
  // record as it was read before the stamp.
  EXPECT_TRUE(store_->connection(c.id)->last_used_at.has_value());
}

TEST_F(SessionTest, ConnectAnswersTheKeyBrowsersProfile) {
  ConnectionSummary c = saved(pg_profile(), true);
  secrets_->put(c.id, "pw");
  // Sessions from the default factory have no key store, so the profile is null rather than an
  // empty object.
  EXPECT_TRUE(testing::answer_of(connect(c.id)).find("keys")->is_null());

  adapter_->make_sessions([](const core::ServerInfo& info) {
    auto s = std::make_shared<zv::testing::FakeSession>(info);
    // The two values come back below as databases 16 and memory_usage true.
    s->set_keys(std::make_shared<zv::testing::FakeKeyStore>(core::KeyspaceInfo{16, true}));
    return s;
  });
  // The answer is kept in a variable because keys points into it.
  const auto answer = testing::answer_of(connect(c.id));
  const core::json::Value* keys = answer.find("keys");
  ASSERT_TRUE(keys && keys->is_object());
  EXPECT_EQ(keys->find("databases")->as_uint64(), 16u);
  EXPECT_TRUE(keys->find("memory_usage")->as_bool());
}

TEST_F(SessionTest, ConnectToAMissingConnection) {
  auto r = connect("nope");
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.json, HasSubstr("This connection no longer exists."));
}

// An error is rewritten if its kind is auth, whatever the text, or if its message mentions a
// password in any letter case. The second row proves the first condition alone, the third row the
// second alone, and the last row meets neither.
TEST(MissingPasswordError, RewritesAuthAndPasswordFailures) {
  const struct {
    core::ErrorKind kind;
    const char* message;
    bool rewritten;
  } cases[] = {
      {core::ErrorKind::auth, "password authentication failed for user \"alice\"", true},
      {core::ErrorKind::auth, "role does not exist", true},
      {core::ErrorKind::network, "server wants a PassWord", true},
      {core::ErrorKind::network, "connection refused", false},
  };
  for (const auto& c : cases) {
    core::Error e = core::Error::make(c.kind, c.message);
    e.code = "28P01";
    e.detail = "server detail";
    core::Error out = missing_password_error(e);
    if (!c.rewritten) {
      // Compares the whole error, so code and detail must pass through untouched as well.
      EXPECT_EQ(out, e) << c.message;
      continue;
    }
    EXPECT_EQ(out.kind, c.kind);
    EXPECT_EQ(out.code, e.code);
    EXPECT_EQ(out.message, "No password is saved for this connection.");
    // The original message takes the place of "server detail", so the cause stays visible under
    // the friendlier text.
    EXPECT_EQ(out.detail, std::optional<std::string>(c.message));
    EXPECT_EQ(out.action,
              std::optional<std::string>("Edit the connection and enter its password."));
  }
}

// With no stored password the failure is explained as a missing one; with a stored but wrong
// password the server's own message has to stay.
TEST_F(SessionTest, AuthFailureIsRewrittenOnlyWithoutAStoredPassword) {
  ConnectionSummary without = saved(pg_profile());
  adapter_->fail_next(core::Error::auth("password authentication failed"));
  EXPECT_THAT(connect(without.id).json, HasSubstr("No password is saved for this connection."));

  ConnectionSummary with = saved(pg_profile(), true);
  secrets_->put(with.id, "wrong");
  adapter_->fail_next(core::Error::auth("password authentication failed"));
  auto r = connect(with.id);
  // Matches the message field and not just the text, since a rewritten error would carry the same
  // text in its detail and pass by mistake.
  EXPECT_THAT(r.json, HasSubstr(R"("message":"password authentication failed")"));
  EXPECT_EQ(state_->session_count(), 0u);
}

// The order matters because a lookup during the switch must not return a session that is being
// closed. The close callback looks up the id at that very moment.
TEST_F(SessionTest, ReconnectRegistersTheNewSessionBeforeClosingTheOld) {
  ConnectionSummary c = saved(pg_profile());
  std::string sid = testing::answer_of(connect(c.id)).find("session_id")->as_string();
  ObservedSession* first = session_at(0);
  // Starts as true so that the test fails if the old session is never closed.
  bool old_still_registered_at_close = true;
  on_close = [&](ObservedSession* closing) {
    // Closes of other sessions must not overwrite the result recorded for the first one.
    if (closing != first) return;
    auto held = state_->session(sid);
    old_still_registered_at_close = held && held->shared()->session().get() == first;
  };
  auto v = testing::answer_of(reconnect(sid, c.id));
  EXPECT_EQ(v.find("session_id")->as_string(), sid);
  EXPECT_TRUE(v.find("table_actions")->find("truncate_cascade")->as_bool());
  EXPECT_EQ(first->closes, 1);
  EXPECT_FALSE(old_still_registered_at_close);
  // The id now leads to the second session opened, and the count below shows it replaced the first
  // instead of joining it.
  EXPECT_EQ(state_->session(sid)->shared()->session().get(), session_at(1));
  EXPECT_EQ(state_->session_count(), 1u);
}

// Stands in for an SSH tunnel that has already gone down, so a session entry with a dead tunnel
// can be built without any SSH connection.
class DeadTunnel final : public Tunnel {
 public:
  bool is_closed() const override { return true; }
  void close() override {}
};

// A session id can be reused only by the connection that owns it. Otherwise connection B could
// take over an id that the caller believes belongs to A.
TEST_F(SessionTest, ReconnectRefusesAnotherConnectionsSession) {
  ConnectionSummary a = saved(pg_profile(), false, {}, "A");
  ConnectionSummary b = saved(pg_profile(), false, {}, "B");
  std::string sid = testing::answer_of(connect(a.id)).find("session_id")->as_string();
  auto r = reconnect(sid, b.id);
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.json, HasSubstr(R"("kind":"invalid_input")"));
  EXPECT_THAT(r.json, HasSubstr("This session belongs to another connection."));
  // Still the single request from the first connect: the refusal comes before the engine is asked
  // to open anything.
  EXPECT_EQ(adapter_->requests().size(), 1u);
  EXPECT_EQ(state_->session(sid)->entry().connection_id(), a.id);
  EXPECT_EQ(session_at(0)->closes, 0);

  // A session whose SSH tunnel died is still that connection's: only its own
  // connection may replace it.
  const std::string tunneled = "0f0f0f0f-0000-4000-8000-00000000000d";
  auto dead = std::make_shared<SessionEntry>(a.id, adapter_->sessions().at(0),
                                             std::make_shared<DeadTunnel>(), 0);
  // Inserted directly into the state, because the connect above opened its session without a
  // tunnel.
  state_->insert_session(tunneled, dead);
  auto refused = reconnect(tunneled, b.id);
  EXPECT_FALSE(refused.ok);
  EXPECT_THAT(refused.json, HasSubstr("This session belongs to another connection."));
  EXPECT_EQ(adapter_->requests().size(), 1u);
  // The owner gets a working session under the same id, even though the old tunnel is dead.
  auto own = reconnect(tunneled, a.id);
  EXPECT_EQ(testing::answer_of(own).find("session_id")->as_string(), tunneled);
}

// Reconnect does not need the old session to exist: it registers the new one under the id the
// caller already holds. If opening fails, the entry under that id stays in place and open.
TEST_F(SessionTest, ReconnectOfAGoneIdOpensUnderThatIdAndAFailureKeepsTheOld) {
  ConnectionSummary c = saved(pg_profile(2));
  const std::string gone = "0f0f0f0f-0000-4000-8000-000000000000";
  EXPECT_EQ(testing::answer_of(reconnect(gone, c.id)).find("session_id")->as_string(), gone);

  adapter_->fail_next(core::Error::network("unreachable"), 3);
  auto r = reconnect(gone, c.id);
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.json, HasSubstr("unreachable"));
  auto held = state_->session(gone);
  ASSERT_THAT(held, IsOk());
  // Index 0 is the session opened by the first reconnect, as this test never calls connect.
  EXPECT_EQ(held->shared()->session().get(), session_at(0));
  EXPECT_EQ(session_at(0)->closes, 0);
}

// Disconnect can be repeated without an error, so a caller that is unsure whether the session is
// still there may just send it again.
TEST_F(SessionTest, DisconnectClosesAndASecondDisconnectStillAnswersNull) {
  ConnectionSummary c = saved(pg_profile());
  std::string sid = testing::answer_of(connect(c.id)).find("session_id")->as_string();
  const std::string args = R"({"sessionId":")" + sid + R"("})";
  EXPECT_EQ(call(&commands::disconnect, "disconnect", args).json, "null");
  EXPECT_EQ(session_at(0)->closes, 1);
  EXPECT_EQ(call(&commands::disconnect, "disconnect", args).json, "null");
  // The count stays at 1: the second call finds nothing registered and must not close the session
  // again.
  EXPECT_EQ(session_at(0)->closes, 1);
  EXPECT_THAT(state_->session(sid),
              ErrorIs(core::ErrorKind::not_found, "The connection is closed. Connect again."));
}

// A failed last-use stamp must not hide a session that is already registered.
TEST_F(SessionTest, AFailedLastUseStampStillAnswersTheSession) {
  // The connection is saved before the trigger exists. From then on each UPDATE of a connections
  // row aborts, which makes the last-use stamp fail while reads still work.
  ConnectionSummary c = saved(pg_profile());
  store::testing::RawDb(dir_.file("zorvantis.db"))
      .exec(
          "CREATE TRIGGER no_touch BEFORE UPDATE ON connections BEGIN SELECT RAISE(ABORT, 'disk "
          "full'); END;");
  auto v = testing::answer_of(connect(c.id));
  EXPECT_THAT(state_->session(v.find("session_id")->as_string()), IsOk());
}

TEST_F(SessionTest, TestConnectionAnswersTheServerAndLeavesNothingBehind) {
  std::string config;
  core::json::Writer w(config);
  // The profile is written as raw JSON and spliced into the draft as an object, not as a quoted
  // string.
  pg_profile().serialize(w);
  auto r =
      call(&commands::test_connection, "test_connection",
           R"({"draft":{"id":null,"name":"x","environment":"Local","favorite":false,"config":)" +
               config + R"(,"password":{"action":"keep"}}})");
  auto v = testing::answer_of(r);
  EXPECT_EQ(v.find("version")->as_string(), "Fake 1.0");
  EXPECT_EQ(v.find("user")->as_string(), "alice");
  // The draft has a null id, so "keep" has no saved password to refer to and the engine gets an
  // empty one. The secret store is not even asked, as the last check shows.
  EXPECT_EQ(adapter_->requests().at(0).password, "");
  // The engine's test ran; no session was opened to be closed again.
  EXPECT_TRUE(adapter_->sessions().empty());
  EXPECT_EQ(state_->session_count(), 0u);
  EXPECT_TRUE(secrets_->calls().empty());
}

// An engine that cannot list databases answers with an unsupported error that names it, rather
// than with an empty list. Asking must neither register a session nor touch the secret store.
TEST_F(SessionTest, DraftDatabasesAsksTheEngineWithoutOpeningAnything) {
  std::string config;
  core::json::Writer w(config);
  pg_profile().serialize(w);
  Reply r = call(&commands::draft_databases, "draft_databases",
                 R"({"draft":{"id":null,"name":"x","environment":"Local","favorite":false,"config":)" +
                     config + R"(,"password":{"action":"keep"}}})");
  ASSERT_FALSE(r.ok);
  EXPECT_NE(r.json.find(R"("kind":"unsupported")"), std::string::npos) << r.json;
  EXPECT_NE(r.json.find("PostgreSQL has no database list to choose from."), std::string::npos) << r.json;
  EXPECT_EQ(state_->session_count(), 0u);
  EXPECT_TRUE(secrets_->calls().empty());
}

// Goes through three refusals in turn: no known-hosts store, a store but no key shown by an
// earlier connect, and a port that does not fit its type.
TEST_F(SessionTest, TrustHostKeyNeedsAKeyShownByAConnect) {
  // Without a known-hosts store the command cannot trust anything.
  Reply none = call(&commands::trust_host_key, "trust_host_key",
                    R"({"host":"127.0.0.1","port":2222,"fingerprint":"SHA256:x"})");
  EXPECT_FALSE(none.ok);
  state_ = std::make_shared<AppState>(store_, secrets_, ssh::KnownHosts::create(dir_.path()));
  // The app holds its own pointer to the state, so both must be replaced or the command would keep
  // using the state without a known-hosts store.
  app_.state = state_;
  // A fingerprint supplied by the caller is not enough by itself; the host's key must first have
  // been seen during a connect.
  Reply r = call(&commands::trust_host_key, "trust_host_key",
                 R"({"host":"127.0.0.1","port":2222,"fingerprint":"SHA256:x"})");
  ASSERT_FALSE(r.ok);
  EXPECT_NE(r.json.find("Connect again to see this host's key before trusting it."), std::string::npos)
      << r.json;
  // 70000 is above 65535, the largest u16, so the arguments are rejected while being decoded.
  Reply bad_port = call(&commands::trust_host_key, "trust_host_key",
                        R"({"host":"127.0.0.1","port":70000,"fingerprint":"SHA256:x"})");
  ASSERT_FALSE(bad_port.ok);
  EXPECT_NE(bad_port.json.find("expected u16"), std::string::npos) << bad_port.json;
}

// Covers both forms of tls_warning: from the saved profile alone, and with the TLS facts of an
// open session.
TEST(TlsWarning, NamesUnprotectedConnections) {
  auto profile = [](core::EngineKind engine, std::string host, core::SslMode mode, bool ssh) {
    core::ConnConfig c;
    c.engine = engine;
    c.host = std::move(host);
    c.ssl_mode = mode;
    // The hop's values do not matter here; what counts is that the profile has an SSH tunnel.
    if (ssh) c.ssh = core::SshTunnel{core::SshHop{"bastion", 22, "ops", {}}, {}};
    return c;
  };
  using E = core::EngineKind;
  using M = core::SslMode;
  const std::optional<std::string> none;
  const std::string off = "TLS is off: passwords and data cross the network unencrypted.";
  const std::string optional = "TLS is optional: the connection may fall back to plain text.";
  const std::string unverified =
      "The server certificate is not verified, so the server's identity is not checked.";
  // With TLS off, a loopback host or an SSH tunnel silences the warning, but the host match is
  // exact, so LOCALHOST still warns. Under prefer the warning stays even for localhost through
  // SSH. Require warns about the unchecked certificate, verify_ca does not, and SQLite gives no
  // warning whatever its mode and host say.
  const struct {
    core::ConnConfig profile;
    std::optional<std::string> warning;
  } cases[] = {
      {profile(E::postgres, "localhost", M::disable, false), none},
      {profile(E::postgres, "::1", M::disable, false), none},
      {profile(E::postgres, "LOCALHOST", M::disable, false), off},
      {profile(E::postgres, "db.example.test", M::disable, false), off},
      {profile(E::postgres, "db.example.test", M::disable, true), none},
      {profile(E::postgres, "localhost", M::prefer, true), optional},
      {profile(E::postgres, "db.example.test", M::require, false), unverified},
      {profile(E::postgres, "db.example.test", M::verify_ca, false), none},
      {profile(E::sqlite, "db.example.test", M::disable, false), none},
  };
  for (const auto& c : cases) EXPECT_EQ(tls_warning(c.profile), c.warning) << c.profile.host;

  // What the session verified wins over the mode: a forced check under prefer
  // or require does not warn, an unverified session still does.
  auto tls = [](bool verified, M mode) { return core::TlsInfo{std::string("TLSv1.3"), verified, mode}; };
  // Compare the first row with the profile-only rule: prefer alone would warn that TLS is
  // optional, but a session whose certificate was verified gives no warning.
  const struct {
    M mode;
    bool verified;
    std::optional<std::string> warning;
  } sessions[] = {
      {M::prefer, true, none},       {M::require, true, none},         {M::prefer, false, optional},
      {M::require, false, unverified}, {M::verify_full, true, none},
  };
  for (const auto& c : sessions) {
    EXPECT_EQ(tls_warning(profile(E::postgres, "db.example.test", c.mode, false), tls(c.verified, c.mode)),
              c.warning)
        << core::ssl_mode_name(c.mode) << " verified " << c.verified;
  }
}

}  // namespace
}  // namespace zv::app

namespace zv::app {
namespace {

// The real SQLite engine through the registry, as serve mode runs it.
TEST_F(SessionTest, ConnectsToARealSqliteFile) {
  state_->add_adapter(
      engines::AdapterRegistry::with_compiled_engines().get(core::EngineKind::sqlite));
  core::ConnConfig c;
  c.engine = core::EngineKind::sqlite;
  // Nothing creates this file beforehand, yet connecting must succeed, unlike the connection test
  // further down.
  c.database = dir_.file("app.db");
  ConnectionSummary s = saved(c);
  auto v = testing::answer_of(connect(s.id));
  EXPECT_EQ(v.find("server")->find("engine")->as_string(), "sqlite");
  EXPECT_EQ(v.find("flavor")->as_string(), "sqlite");
  std::string sid = v.find("session_id")->as_string();
  auto held = state_->session(sid);
  // Stops here on failure, since held is dereferenced on the next line.
  ASSERT_THAT(held, IsOk());
  EXPECT_THAT(held->session().execute("select 1", {}, 10, 5), IsOk());
  // The looked-up handle is still in scope, so disconnect has to succeed while another holder has
  // the session.
  EXPECT_EQ(call(&commands::disconnect, "disconnect", R"({"sessionId":")" + sid + R"("})").json,
            "null");
}

// Testing asks the engine's own test, which opens a SQLite file without
// creating it.
TEST_F(SessionTest, TestConnectionOfAMissingSqliteFileCreatesNothing) {
  state_->add_adapter(
      engines::AdapterRegistry::with_compiled_engines().get(core::EngineKind::sqlite));
  // Builds an unsaved draft for the given file and runs the test command on it, so the missing and
  // the existing file take the same path.
  auto test = [&](const std::string& file) {
    core::ConnConfig c;
    c.engine = core::EngineKind::sqlite;
    c.database = file;
    std::string config;
    core::json::Writer w(config);
    c.serialize(w);
    return call(
        &commands::test_connection, "test_connection",
        R"({"draft":{"id":null,"name":"x","environment":"Local","favorite":false,"config":)" +
            config + R"(,"password":{"action":"keep"}}})");
  };
  const std::string missing = dir_.file("missing.db");
  Reply r = test(missing);
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.json, HasSubstr(missing + " does not exist."));
  // SQLite can create a database file on open, so the error alone would not prove that the disk
  // was left untouched.
  EXPECT_FALSE(std::filesystem::exists(missing));

  // Creating a table makes SQLite write the file, so this second run finds a real database.
  store::testing::RawDb(dir_.file("there.db")).exec("CREATE TABLE t (a)");
  auto v = testing::answer_of(test(dir_.file("there.db")));
  EXPECT_EQ(v.find("engine")->as_string(), "sqlite");
  // Neither the failed nor the successful test may leave a session registered.
  EXPECT_EQ(state_->session_count(), 0u);
}

}  // namespace
}  // namespace zv::app
