// Black-box: the real binary in serve mode with a fresh data folder saves a
// DynamoDB connection to the started fake (its secret in the keyring peer),
// tests and connects it, runs and pages PartiQL, commits a client-side
// transaction, cancels a slow page and disconnects over HTTP.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <unistd.h>

#include "core/json/json.h"
#include "core/profile/conn_config.h"
#include "engines/dynamodb/test_support.h"
#include "testing/peers.h"
#include "testing/serve_fixture.h"

namespace {

namespace json = zv::core::json;
using Answer = zv::testing::ServeAnswer;
using zv::engines::dynamodb::test::DynamoPeer;

class DynamoServeTest : public zv::testing::ServeFixture {
 protected:
  void SetUp() override {
    peer_ = DynamoPeer::from_env();
    ZV_REQUIRE_PEER(peer_);
    if (!zv::testing::peer_env("ZV_KEYRING_BUS")) GTEST_SKIP() << "the keyring peer is not started";
    start_server(keyring_env());
  }

  SavedConnection connection() const {
    zv::core::ConnConfig c;
    c.engine = zv::core::EngineKind::dynamodb;
    c.host = peer_->host;
    c.port = peer_->port;
    c.username = peer_->user;
    c.ssl_mode = zv::core::SslMode::verify_full;
    c.tls_files.ca_file = peer_->ca;
    c.properties["region"] = peer_->database;
    return {.name = "DynamoDB", .config = c, .password = peer_->password};
  }

  Answer run(const std::string& sid, const std::string& sql) {
    std::string body;
    json::Writer w(body);
    w.begin_object().member("sessionId", sid).member("sql", sql).end_object();
    return ipc("run_sql", body);
  }

  static const json::Value& outcome(const Answer& ran) {
    return ran.value.find("value")->find("outcomes")->items().at(0);
  }

  std::optional<DynamoPeer> peer_;
};

TEST_F(DynamoServeTest, SaveTestConnectRunPageCommitCancelDisconnect) {
  Answer tested = ipc("test_connection", R"({"draft":)" + draft_json(connection()) + "}");
  ASSERT_EQ(tested.status, 200u) << tested.body;
  EXPECT_EQ(tested.value.find("engine")->as_string(), "dynamodb");
  EXPECT_EQ(tested.value.find("version")->as_string(), "DynamoDB Local");
  EXPECT_TRUE(tested.value.find("tls")->find("verified")->as_bool()) << tested.body;

  const std::string id = save_connection_id(connection());
  ASSERT_FALSE(id.empty());
  Answer opened = ipc("connect", R"({"connectionId":")" + id + R"("})");
  ASSERT_EQ(opened.status, 200u) << opened.body;
  const std::string sid = opened.value.find("session_id")->as_string();
  EXPECT_EQ(opened.value.find("server")->find("database")->as_string(), peer_->database);

  Answer ran = run(sid, R"(SELECT * FROM "zv_many")");
  ASSERT_EQ(ran.status, 200u) << ran.body;
  ASSERT_TRUE(outcome(ran).find("error")->is_null()) << ran.body;
  std::size_t rows = outcome(ran).find("result")->find("rows")->items().size();
  ASSERT_TRUE(outcome(ran).find("can_fetch_more")->as_bool()) << ran.body;
  for (int i = 0; i < 10; ++i) {
    Answer page = ipc("fetch_more", R"({"sessionId":")" + sid + R"(","limit":500})");
    ASSERT_EQ(page.status, 200u) << page.body;
    rows += page.value.find("rows")->items().size();
    if (!page.value.find("has_more")->as_bool()) break;
  }
  EXPECT_EQ(rows, 1200u) << ran.body.substr(0, 300);

  // The peer outlives one run of the test: the item's key is this run's own.
  const std::string pk =
      "serve-" + std::to_string(::getpid()) + "-" +
      std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  Answer begun = ipc("transaction", R"({"sessionId":")" + sid + R"(","action":"begin"})");
  ASSERT_EQ(begun.status, 200u) << begun.body;
  Answer queued = run(sid, "INSERT INTO \"zv_items\" VALUE {'pk': '" + pk + "', 'n': 1}");
  ASSERT_EQ(queued.status, 200u) << queued.body;
  EXPECT_NE(queued.body.find("Queued; runs at COMMIT."), std::string::npos) << queued.body;
  Answer committed = ipc("transaction", R"({"sessionId":")" + sid + R"(","action":"commit"})");
  ASSERT_EQ(committed.status, 200u) << committed.body;
  Answer read = run(sid, "SELECT * FROM \"zv_items\" WHERE pk = '" + pk + "'");
  ASSERT_EQ(read.status, 200u) << read.body;
  EXPECT_EQ(outcome(read).find("result")->find("rows")->items().size(), 1u) << read.body;

  Answer huge =
      run(sid, "SELECT * FROM \"zv_items\" WHERE pk = '" + std::string(5'000'000, 'x') + "'");
  ASSERT_EQ(huge.status, 200u);
  EXPECT_NE(huge.body.find("Member must have length less than or equal to 8192"), std::string::npos)
      << huge.body.substr(0, 400);

  // A typed value 200 levels deep, as a parameter text: refused with its reason, nothing sent.
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += R"({"M":{"a":)";
  deep += R"({"S":"x"})";
  for (int i = 0; i < 200; ++i) deep += "}}";
  std::string deep_args;
  json::Writer dw(deep_args);
  dw.begin_object()
      .member("sessionId", sid)
      .member("sql", "INSERT INTO \"zv_items\" VALUE {'pk': ?, 'v': ?}");
  dw.key("params").begin_array().string(pk + "-deep").string(deep).end_array().end_object();
  Answer nested = ipc("run_sql", deep_args);
  ASSERT_EQ(nested.status, 200u) << nested.body.substr(0, 400);
  EXPECT_NE(nested.body.find("Parameter 2 nests deeper than the 32 levels DynamoDB allows."),
            std::string::npos)
      << nested.body.substr(0, 400);

  auto running =
      std::async(std::launch::async, [&] { return run(sid, R"(SELECT * FROM "zv_slow")"); });
  std::string signalled;
  for (int i = 0; i < 200 && signalled != "true"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    signalled = ipc("cancel_query", R"({"sessionId":")" + sid + R"("})").body;
  }
  EXPECT_EQ(signalled, "true");
  Answer stopped = running.get();
  EXPECT_NE(stopped.body.find(R"("kind":"cancelled")"), std::string::npos) << stopped.body;

  Answer closed = ipc("disconnect", R"({"sessionId":")" + sid + R"("})");
  EXPECT_EQ(closed.status, 200u) << closed.body;
  Answer deleted = ipc("delete_connection", R"({"id":")" + id + R"("})");
  EXPECT_EQ(deleted.status, 200u) << deleted.body;
}

}  // namespace
