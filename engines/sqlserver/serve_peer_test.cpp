// Black-box: the real binary in serve mode with a fresh data folder saves a
// SQL Server connection to the fake TDS peer (its password in the keyring
// peer), connects, runs, pages, cancels and disconnects over HTTP.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "core/json/json.h"
#include "core/profile/conn_config.h"
#include "engines/sqlserver/test_support.h"
#include "testing/serve_fixture.h"

namespace {

namespace json = zv::core::json;
using Answer = zv::testing::ServeAnswer;
using zv::engines::sqlserver::testing::MssqlPeer;

class SqlServerServeTest : public zv::testing::ServeFixture {
 protected:
  void SetUp() override {
    peer_ = MssqlPeer::from_env();
    ZV_REQUIRE_PEER(peer_);
    if (!zv::testing::peer_env("ZV_KEYRING_BUS")) GTEST_SKIP() << "the keyring peer is not started";
    start_server(keyring_env());
  }
  std::optional<MssqlPeer> peer_;
};

TEST_F(SqlServerServeTest, SaveConnectRunPageCancelDisconnect) {
  const std::string id =
      save_connection_id({.name = "SQL Server",
                          .config = peer_config(zv::core::EngineKind::sqlserver, *peer_),
                          .password = peer_->password});
  ASSERT_FALSE(id.empty());

  Answer opened = ipc("connect", R"({"connectionId":")" + id + R"("})");
  ASSERT_EQ(opened.status, 200u) << opened.body;
  const std::string sid = opened.value.find("session_id")->as_string();
  EXPECT_EQ(opened.value.find("server")->find("engine")->as_string(), "sqlserver");
  EXPECT_EQ(opened.value.find("server")->find("version")->as_string(),
            "SQL Server 2022 16.0.1000.6");

  Answer ran = ipc("run_sql", R"({"sessionId":")" + sid + R"(","sql":"SELECT n FROM zv_many"})");
  ASSERT_EQ(ran.status, 200u) << ran.body;
  ASSERT_EQ(ran.value.find("status")->as_string(), "done") << ran.body;
  const auto& outcomes = ran.value.find("value")->find("outcomes")->items();
  ASSERT_EQ(outcomes.size(), 1u) << ran.body;
  ASSERT_TRUE(outcomes[0].find("error")->is_null()) << ran.body;
  std::size_t rows = outcomes[0].find("result")->find("rows")->items().size();
  ASSERT_TRUE(outcomes[0].find("can_fetch_more")->as_bool()) << ran.body;
  for (int i = 0; i < 30; ++i) {
    Answer page = ipc("fetch_more", R"({"sessionId":")" + sid + R"(","limit":5000})");
    ASSERT_EQ(page.status, 200u) << page.body;
    rows += page.value.find("rows")->items().size();
    if (!page.value.find("has_more")->as_bool()) break;
  }
  EXPECT_EQ(rows, 25000u);

  auto running = std::async(std::launch::async, [&] {
    return ipc("run_sql", R"({"sessionId":")" + sid + R"(","sql":"SELECT n, name FROM zv_slow"})");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Answer cancelled = ipc("cancel_query", R"({"sessionId":")" + sid + R"("})");
  EXPECT_EQ(cancelled.status, 200u) << cancelled.body;
  Answer stopped = running.get();
  ASSERT_EQ(stopped.status, 200u) << stopped.body;
  EXPECT_NE(stopped.body.find(R"("kind":"cancelled")"), std::string::npos) << stopped.body;

  Answer closed = ipc("disconnect", R"({"sessionId":")" + sid + R"("})");
  EXPECT_EQ(closed.status, 200u);
  EXPECT_EQ(closed.body, "null");
  Answer deleted = ipc("delete_connection", R"({"id":")" + id + R"("})");
  EXPECT_EQ(deleted.status, 200u) << deleted.body;
}

}  // namespace
