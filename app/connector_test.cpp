/*
 * Drives the connector through a fixture whose adapter fails on demand, whose secret store records
 * its reads and whose environment records the waits. Failures queued on the adapter are used up
 * one per attempt, so the number of requests and the list of waits together show how the retry
 * loop ran. Refusals are recognised by an adapter that never received a request. The later tests
 * look at which stored secrets are read for a saved connection or a draft, and which are left out.
 */
#include "app/connector.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/commands/lifecycle_testing.h"
#include "ssh/known_hosts.h"
#include "testing/matchers.h"

namespace zv::app {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using zv::testing::ErrorIs;
using zv::testing::IsOk;

// Adds nothing to the base fixture; it gives these tests a suite name of their own.
class ConnectorTest : public testing::LifecycleFixture {};

// A loopback port that nothing listens on.
std::uint16_t closed_port() {
  // Binds a socket to learn a free port, then closes it without ever listening, so that a connect
  // to that port is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed structure leaves the port at 0, which asks the system to choose one.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // getsockname overwrites the address with the one really bound, so the chosen port can be read
  // from it afterwards.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // The port is stored in network byte order and has to be turned into host order for a profile.
  return ntohs(a.sin_port);
}

int count_of(const std::string& text, std::string_view needle) {
  int n = 0;
  // The search goes on one character after the start of the last match, so overlapping matches
  // count: "aa" is found twice in "aaa".
  for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

TEST(RetryDelay, DoublesFromHalfASecondUpToEightSeconds) {
  // Entry n - 1 belongs to failed attempt n. The last two entries show that the wait stays at its
  // ceiling after attempt 5.
  const std::int64_t expected[] = {500, 1000, 2000, 4000, 8000, 8000, 8000};
  for (std::uint32_t n = 1; n <= 7; ++n) EXPECT_EQ(retry_delay(n).count(), expected[n - 1]) << n;
}

TEST_F(ConnectorTest, NetworkFailuresAreRetriedWithGrowingWaitsAndLogged) {
  // Three retries make four attempts, so four queued failures let none succeed. Only three waits
  // follow, because the last failure is answered directly.
  adapter_->fail_next(core::Error::network("connection refused"), 4);
  ::testing::internal::CaptureStdout();
  auto r = connect_with_retry(app_, pg_profile(3), {});
  // This also ends the capture, so it comes before the expectations, whose own output would
  // otherwise be caught in it.
  std::string logged = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(r, ErrorIs(core::ErrorKind::network, "connection refused"));
  EXPECT_EQ(adapter_->requests().size(), 4u);
  EXPECT_THAT(sleeps(), ElementsAre(500, 1000, 2000));
  EXPECT_EQ(count_of(logged, "connect failed, retrying"), 3) << logged;
  // The logged number is the attempt that failed: the third failure is followed by 500 << 2 = 2000
  // ms.
  EXPECT_THAT(logged, HasSubstr("attempt=3 delay=2000ms"));
  EXPECT_THAT(logged, ::testing::Not(HasSubstr("connection refused")));
}

TEST_F(ConnectorTest, ARetryThatSucceedsAnswersTheSession) {
  // Two failures leave the third attempt to succeed, with one of the three retries unused.
  adapter_->fail_next(core::Error::timeout("no answer"), 2);
  auto r = connect_with_retry(app_, pg_profile(3), {});
  ASSERT_THAT(r, IsOk());
  EXPECT_NE(r->session, nullptr);
  // The profile has no SSH part, so there is no tunnel to hand over.
  EXPECT_EQ(r->tunnel, nullptr);
  EXPECT_THAT(sleeps(), ElementsAre(500, 1000));
}

TEST_F(ConnectorTest, SevenRetriesEndWithEightSecondWaits) {
  // Seven retries make eight attempts, so eight failures are needed to see all seven waits.
  adapter_->fail_next(core::Error::network("unreachable"), 8);
  auto r = connect_with_retry(app_, pg_profile(7), {});
  EXPECT_THAT(r, ErrorIs(core::ErrorKind::network, "unreachable"));
  EXPECT_THAT(sleeps(), ElementsAre(500, 1000, 2000, 4000, 8000, 8000, 8000));
}

TEST_F(ConnectorTest, OtherKindsAreAnsweredAfterOneAttempt) {
  // The three failures are queued first and each connect below should use up one. A retry would
  // take a failure meant for a later connect, which would then succeed and break the check in the
  // loop.
  for (core::ErrorKind kind :
       {core::ErrorKind::auth, core::ErrorKind::tls, core::ErrorKind::server}) {
    adapter_->fail_next(core::Error::make(kind, "refused"));
  }
  for (int i = 0; i < 3; ++i) {
    auto r = connect_with_retry(app_, pg_profile(5), {});
    EXPECT_FALSE(r.has_value());
  }
  EXPECT_EQ(adapter_->requests().size(), 3u);
  EXPECT_THAT(sleeps(), IsEmpty());
}

TEST_F(ConnectorTest, NoRetriesMeansOneAttemptAndNoWait) {
  // With no retries the limit is one attempt, so even a failure of a retryable kind is answered
  // without a wait.
  adapter_->fail_next(core::Error::network("down"));
  EXPECT_FALSE(connect_with_retry(app_, pg_profile(0), {}).has_value());
  EXPECT_EQ(adapter_->requests().size(), 1u);
  EXPECT_THAT(sleeps(), IsEmpty());
}

TEST_F(ConnectorTest, RefusalsBeforeAnyAttempt) {
  // Each of the three profiles fails a different check: the profile rules, the adapter lookup and
  // the TLS files.
  core::ConnConfig invalid = pg_profile();
  invalid.port = 0;
  core::ConnConfig absent_engine = pg_profile();
  absent_engine.engine = core::EngineKind::mysql;
  // A valid port for this engine lets the profile pass validation, so that it is the adapter
  // lookup that refuses it.
  absent_engine.port = 3306;
  core::ConnConfig missing_ca = pg_profile();
  // TLS has to be on for this case, as the files are not checked when it is disabled.
  missing_ca.ssl_mode = core::SslMode::require;
  missing_ca.tls_files.ca_file = dir_.file("missing-ca.pem");
  const struct {
    const char* name;
    core::ConnConfig profile;
    core::ErrorKind kind;
    std::string message;
  } cases[] = {
      {"invalid profile", invalid, core::ErrorKind::invalid_input,
       "Port must be between 1 and 65535."},
      {"engine left out", absent_engine, core::ErrorKind::unsupported,
       "MySQL is not available in this build yet."},
      {"unreadable CA file", missing_ca, core::ErrorKind::tls,
       "Cannot read the CA file " + dir_.file("missing-ca.pem")},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(connect_with_retry(app_, c.profile, {}), ErrorIs(c.kind, HasSubstr(c.message)))
        << c.name;
  }
  // Checked once after the loop: a request from any of the cases would show up here.
  EXPECT_THAT(adapter_->requests(), IsEmpty());
}

// A NUL ends a C string: the part before it would be sent as the whole
// secret. Each secret holding one is refused by name before any attempt,
// whether it is passed in, loaded from the store or typed in a draft.
TEST_F(ConnectorTest, SecretsWithANulAreRefusedBeforeAnyAttempt) {
  // The length is given explicitly, since building the string from the literal alone would stop at
  // the NUL and leave just "pw".
  const std::string nul("pw\0rest", 7);
  // The jump counts as the first hop and the SSH host as the last. So hop 1 is "jump" with a
  // password and hop 2 is "bastion" with a private key, which is why the messages below differ in
  // wording.
  core::ConnConfig tunnelled = pg_profile();
  tunnelled.ssh = core::SshTunnel{
      core::SshHop{"bastion", 22, "ops", {core::SshAuth::Method::private_key, "/k"}},
      {core::SshHop{"jump", 22, "ops", {}}}};
  const struct {
    const char* name;
    core::ConnConfig profile;
    ConnectionSecrets secrets;
    std::string field;
  } cases[] = {
      {"password", pg_profile(), {nul, {}}, "The password holds a NUL character"},
      {"only a NUL", pg_profile(), {std::string(1, '\0'), {}}, "The password holds"},
      {"first hop's password", tunnelled, {"pw", {nul, std::nullopt}},
       "The password of SSH hop 1 holds"},
      {"second hop's key passphrase", tunnelled, {"pw", {std::nullopt, nul}},
       "The key passphrase of SSH hop 2 holds"},
  };
  for (const auto& c : cases) {
    // One matcher serves both calls, since connecting and testing have to refuse the same secrets
    // in the same words.
    const auto matches = ErrorIs(core::ErrorKind::invalid_input, HasSubstr(c.field));
    EXPECT_THAT(connect_with_retry(app_, c.profile, c.secrets), matches) << c.name;
    EXPECT_THAT(test_with_retry(app_, c.profile, c.secrets), matches) << c.name;
    auto r = check_connection_secrets(c.profile, c.secrets);
    ASSERT_FALSE(r.has_value()) << c.name;
    // "rest" is the part of the secret after the NUL, so finding it in the message would mean the
    // secret had been shown.
    EXPECT_THAT(r.error().message, ::testing::Not(HasSubstr("rest"))) << c.name;
  }
  EXPECT_THAT(adapter_->requests(), IsEmpty());
  EXPECT_THAT(sleeps(), IsEmpty());

  ConnectionSummary saved;
  saved.id = "c1";
  saved.config = pg_profile();
  // Without this flag the loader would not read the entry, and the NUL would go unnoticed.
  saved.has_password = true;
  secrets_->put("c1", nul);
  EXPECT_THAT(load_connection_secrets(app_, saved),
              ErrorIs(core::ErrorKind::invalid_input, HasSubstr("The password holds")));
  // The draft has no id, so its password can only be the typed one.
  ConnectionDraft draft;
  draft.config = pg_profile();
  draft.password = {core::PasswordChange::Action::set, nul};
  EXPECT_THAT(resolve_draft_secrets(app_, draft),
              ErrorIs(core::ErrorKind::invalid_input, HasSubstr("The password holds")));
  // A secret without one goes through.
  EXPECT_THAT(connect_with_retry(app_, pg_profile(), {"pw rest \x01", {}}), IsOk());
}

TEST_F(ConnectorTest, TlsFilesAreLeftAloneWhenTlsIsOff) {
  core::ConnConfig p = pg_profile();
  p.ssl_mode = core::SslMode::disable;
  // The same missing file makes a connect fail when TLS is required; here it must not even be
  // looked at.
  p.tls_files.ca_file = dir_.file("missing-ca.pem");
  EXPECT_THAT(connect_with_retry(app_, p, {}), IsOk());
}

// Every attempt opens the tunnel again; a hop that cannot be reached is a
// network failure, retried like the engine's own.
TEST_F(ConnectorTest, TunnelFailuresAreRetriedBeforeTheEngineIsDialled) {
  // The fixture's own state has no host-key store, without which a tunnel is refused before it is
  // dialled. This state is built with one and takes over the same store and secrets.
  state_ = std::make_shared<AppState>(
      store_, secrets_, std::make_shared<ssh::KnownHosts>(dir_.file("known_hosts"), std::nullopt));
  // The adapter has to be registered again with the new state; otherwise the lookup would fail
  // before any tunnel is tried.
  state_->add_adapter(adapter_);
  app_.state = state_;
  core::ConnConfig p = pg_profile(1);
  p.connect_timeout_secs = 2;
  // The only hop points at a port where nothing listens, so the failure comes from the tunnel and
  // not from the engine.
  p.ssh = core::SshTunnel{core::SshHop{"127.0.0.1", closed_port(), "ops", {}}, {}};
  auto r = connect_with_retry(app_, p, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(core::is_retryable(r.error().kind)) << r.error().message;
  // One retry gives one wait, which proves that the tunnel was tried twice.
  EXPECT_THAT(sleeps(), ElementsAre(500));
  EXPECT_THAT(adapter_->requests(), IsEmpty());
}

TEST_F(ConnectorTest, SshNeedsTheHostKeyStore) {
  core::ConnConfig p = pg_profile();
  // The host is never dialled, as the missing store is noticed first.
  p.ssh = core::SshTunnel{core::SshHop{"bastion.example.test", 22, "ops", {}}, {}};
  EXPECT_THAT(connect_with_retry(app_, p, {}),
              ErrorIs(core::ErrorKind::internal, HasSubstr("host-key store")));
}

TEST_F(ConnectorTest, TheRequestCarriesTheProfileAndPassword) {
  ConnectionSecrets s;
  s.password = "pw-1";
  ASSERT_THAT(connect_with_retry(app_, pg_profile(), s), IsOk());
  auto req = adapter_->requests().at(0);
  // Compared by value, because the request carries its own copy of the profile.
  EXPECT_EQ(*req.profile, pg_profile());
  EXPECT_EQ(req.password, "pw-1");
  // A typed password and a sign-in token travel in separate fields, and only the one in use is
  // filled.
  EXPECT_FALSE(req.token.has_value());
  EXPECT_FALSE(req.tunnel.has_value());
}

TEST_F(ConnectorTest, SavedSecretsAreReadOnlyWhereFlagged) {
  ConnectionSummary c;
  c.id = "c1";
  c.has_password = false;
  c.ssh_secrets = {false, true};
  // Entries with a false flag are put in the store on purpose: a loader that ignored the flags
  // would return "stale".
  secrets_->put("c1", "stale");
  secrets_->put("c1:ssh:0", "stale");
  secrets_->put("c1:ssh:1", "hop-1");
  auto r = load_connection_secrets(app_, c);
  ASSERT_THAT(r, IsOk());
  EXPECT_FALSE(r->password.has_value());
  EXPECT_THAT(r->ssh, ElementsAre(std::nullopt, std::optional<std::string>("hop-1")));
  // The list of reads is the stronger proof: the unflagged entries were not fetched at all, rather
  // than fetched and thrown away.
  EXPECT_THAT(secrets_->calls(), ElementsAre("get:c1:ssh:1"));
}

TEST_F(ConnectorTest, ASecretStoreFailureEndsTheLoading) {
  ConnectionSummary c;
  c.id = "c1";
  c.has_password = true;
  // Only the read of the password entry is made to fail, and its error must end the loading
  // instead of passing for an absent password.
  secrets_->fail("get:c1");
  EXPECT_THAT(load_connection_secrets(app_, c),
              ErrorIs(core::ErrorKind::keychain, HasSubstr("access refused")));
}

// A draft's "keep" uses the stored secret only while it points where the
// secret belongs.
TEST_F(ConnectorTest, DraftSecretsKeepOnlyWhileTheTargetMatches) {
  core::ConnConfig base = pg_profile();
  base.ssh = core::SshTunnel{core::SshHop{"bastion", 22, "ops", {}},
                             {core::SshHop{"jump", 22, "ops", {}}}};
  ConnectionSummary s = saved(base, true, {true, true});
  secrets_->put(s.id, "db-secret");
  // Stored entries follow the order of the hops, jumps first. Index 0 is therefore the jump and
  // index 1 the bastion, although the profile names the bastion first.
  secrets_->put(s.id + ":ssh:0", "jump-secret");
  secrets_->put(s.id + ":ssh:1", "bastion-secret");

  using PC = core::PasswordChange;
  const PC keep{PC::Action::keep, {}};
  // Builds a draft that keeps all its secrets and applies one change to it, so each case below
  // shows the effect of that change alone.
  auto with = [&](auto change) {
    ConnectionDraft d;
    d.id = s.id;
    d.config = base;
    d.password = keep;
    d.ssh_secrets = {keep};  // hop 1 has no entry: it keeps too
    change(d);
    return d;
  };
  using Opt = std::optional<std::string>;
  // The expected values tell the two rules apart. A change to the database target loses only the
  // password, while a change to a hop loses the secret of that hop, those of the hops after it and
  // the password.
  const struct {
    const char* name;
    ConnectionDraft draft;
    Opt password;
    std::vector<Opt> ssh;
  } cases[] = {
      {"unchanged", with([](ConnectionDraft&) {}), "db-secret", {"jump-secret", "bastion-secret"}},
      {"other host",
       with([](ConnectionDraft& d) { d.config.host = "evil.example.test"; }),
       std::nullopt,
       {"jump-secret", "bastion-secret"}},
      {"other port",
       with([](ConnectionDraft& d) { d.config.port = 5433; }),
       std::nullopt,
       {"jump-secret", "bastion-secret"}},
      {"other user",
       with([](ConnectionDraft& d) { d.config.username = "mallory"; }),
       std::nullopt,
       {"jump-secret", "bastion-secret"}},
      {"other engine",
       with([](ConnectionDraft& d) { d.config.engine = core::EngineKind::cockroachdb; }),
       std::nullopt,
       {"jump-secret", "bastion-secret"}},
      // The database and the SSH host are reached through the jump: a new
      // jump is a new place for all three secrets.
      {"other jump host",
       with([](ConnectionDraft& d) { d.config.ssh->jumps[0].host = "elsewhere"; }),
       std::nullopt,
       {std::nullopt, std::nullopt}},
      {"other ssh host",
       with([](ConnectionDraft& d) { d.config.ssh->host.port = 2222; }),
       std::nullopt,
       {"jump-secret", std::nullopt}},
      {"never saved",
       with([](ConnectionDraft& d) { d.id.reset(); }),
       std::nullopt,
       {std::nullopt, std::nullopt}},
      {"set empty, clear",
       with([](ConnectionDraft& d) {
         // All three secrets exist in the store, so an empty result here shows that setting an
         // empty text or clearing does not fall back to the stored one.
         d.password = PC{PC::Action::set, ""};
         d.ssh_secrets = {PC{PC::Action::clear, {}}, PC{PC::Action::set, "typed"}};
       }),
       std::nullopt,
       {std::nullopt, "typed"}},
  };
  for (const auto& c : cases) {
    auto r = resolve_draft_secrets(app_, c.draft);
    ASSERT_THAT(r, IsOk()) << c.name;
    EXPECT_EQ(r->password, c.password) << c.name;
    EXPECT_THAT(r->ssh, ElementsAreArray(c.ssh)) << c.name;
  }
}

TEST_F(ConnectorTest, ADraftOfAVanishedConnectionHasNoStoredSecret) {
  ConnectionDraft d;
  // No saved connection has this id. That must count as never saved and give an empty password,
  // not an error.
  d.id = "00000000-0000-4000-8000-000000000000";
  d.config = pg_profile();
  auto r = resolve_draft_secrets(app_, d);
  ASSERT_THAT(r, IsOk());
  EXPECT_FALSE(r->password.has_value());
}

}  // namespace
}  // namespace zv::app
