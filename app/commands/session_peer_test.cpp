// Connect commands against the CI PostgreSQL (scripts/start-test-peers).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/commands/lifecycle_testing.h"
#include "app/commands/session.h"
#include "engines/registry.h"
#include "testing/peers.h"

namespace zv::app {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs the connect command against a live server through the compiled engine adapters, so the TLS
// check and the login are real rather than faked.
class SessionPeerTest : public testing::LifecycleFixture {
 protected:
  void SetUp() override {
    pg_ = zv::testing::PgPeer::from_env();
    // Must come before any use of pg_, because save_pg and the tests dereference it without
    // checking.
    ZV_REQUIRE_PEER(pg_);
    LifecycleFixture::SetUp();
    for (auto& a : engines::AdapterRegistry::with_compiled_engines().adapters())
      state_->add_adapter(a);
  }

  // A saved verify-full connection to the peer; its password stored as given.
  std::string save_pg(const std::string& password) {
    core::ConnConfig c;
    c.engine = core::EngineKind::postgres;
    c.host = pg_->host;
    c.port = pg_->port;
    c.database = pg_->database;
    c.username = pg_->user;
    c.ssl_mode = core::SslMode::verify_full;
    c.tls_files.ca_file = pg_->ca;
    ConnectionSummary s = saved(c, true);
    // Secrets are keyed by the saved connection's id, so saving has to come first; the command
    // then receives that id and no password.
    secrets_->put(s.id, password);
    return s.id;
  }

  std::optional<zv::testing::PgPeer> pg_;
};

TEST_F(SessionPeerTest, ConnectAnswersTheServerUnderVerifyFull) {
  std::string id = save_pg(pg_->password);
  auto v = testing::answer_of(
      call(&commands::connect, "connect", R"({"connectionId":")" + id + R"("})"));
  // Only the major version is pinned, so a minor update of the peer still passes.
  EXPECT_THAT(v.find("server")->find("version")->as_string(), StartsWith("PostgreSQL 15."));
  EXPECT_TRUE(v.find("insecure")->is_null());
  EXPECT_TRUE(v.find("server")->find("tls")->find("verified")->as_bool());
  EXPECT_EQ(state_->session_count(), 1u);
}

TEST_F(SessionPeerTest, AWrongPasswordIsAnAuthError) {
  // Appending to the real password guarantees a mismatch, whatever the environment supplies.
  std::string id = save_pg(pg_->password + "-wrong");
  auto r = call(&commands::connect, "connect", R"({"connectionId":")" + id + R"("})");
  ASSERT_FALSE(r.ok);
  auto v = core::json::parse(r.json);
  ASSERT_TRUE(v.has_value()) << r.json;
  EXPECT_EQ(v->find("kind")->as_string(), "auth");
  EXPECT_EQ(v->find("action")->as_string(),
            "Check the username and password. The saved password was not changed.");
  // Searches the whole reply, not one field, because the attempted password must not leak through
  // the message, detail or action.
  EXPECT_THAT(r.json, ::testing::Not(HasSubstr(pg_->password + "-wrong")));
  EXPECT_EQ(state_->session_count(), 0u);
}

}  // namespace
}  // namespace zv::app
