// Black-box: the real binary in serve mode lists Cassandra and ScyllaDB as
// available, tests, saves and connects a profile to the started fake CQL
// peer, writes and reads a row of its own table, pages a result, cancels a statement the peer
// answers late and disconnects.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "core/json/json.h"
#include "core/profile/conn_config.h"
#include "engines/cassandra/test_support.h"
#include "testing/peers.h"
#include "testing/serve_fixture.h"

namespace {

using Answer = zv::testing::ServeAnswer;
using zv::engines::cassandra::CassandraPeer;

struct ServePeer {
  std::string host, user, password, database, ca;
  std::uint16_t port = 0;
};

class CassandraServeTest : public zv::testing::ServeFixture {
 protected:
  void SetUp() override {
    auto peer = CassandraPeer::from_env();
    ZV_REQUIRE_PEER(peer);
    if (!zv::testing::peer_env("ZV_KEYRING_BUS")) GTEST_SKIP() << "the keyring peer is not started";
    peer_ = {peer->host, peer->user, peer->password, peer->keyspace, peer->ca, peer->port};
    start_server(keyring_env());
  }
  ServePeer peer_;
};

const zv::core::json::Value& outcome(const Answer& ran) {
  return ran.value.find("value")->find("outcomes")->items().at(0);
}

TEST_F(CassandraServeTest, SaveTestConnectRunPageCancelDisconnect) {
  Answer engines = ipc("list_engines", "{}");
  ASSERT_EQ(engines.status, 200u) << engines.body;
  int listed = 0;
  for (const auto& e : engines.value.items()) {
    const auto name = e.find("engine")->as_string();
    if ((name == "cassandra" || name == "scylladb") && e.find("available")->as_bool()) ++listed;
  }
  EXPECT_EQ(listed, 2) << engines.body;

  const SavedConnection saved{.name = "Cassandra",
                              .config = peer_config(zv::core::EngineKind::cassandra, peer_),
                              .password = peer_.password};
  Answer tested = ipc("test_connection", R"({"draft":)" + draft_json(saved) + "}");
  ASSERT_EQ(tested.status, 200u) << tested.body;
  EXPECT_EQ(tested.value.find("version")->as_string(), "Cassandra 4.1.3") << tested.body;

  const std::string id = save_connection_id(saved);
  ASSERT_FALSE(id.empty());
  Answer opened = ipc("connect", R"({"connectionId":")" + id + R"("})");
  ASSERT_EQ(opened.status, 200u) << opened.body;
  const std::string sid = opened.value.find("session_id")->as_string();
  EXPECT_EQ(opened.value.find("server")->find("engine")->as_string(), "cassandra");

  auto run = [&](const std::string& sql) {
    return ipc("run_sql", R"({"sessionId":")" + sid + R"(","sql":")" + sql + R"("})");
  };
  Answer wrote = run("INSERT INTO zv_served (n, name) VALUES (77, 'served')");
  ASSERT_EQ(wrote.status, 200u) << wrote.body;
  ASSERT_TRUE(outcome(wrote).find("error")->is_null()) << wrote.body;
  Answer read = run("SELECT name FROM zv_served WHERE n = 77");
  ASSERT_EQ(read.status, 200u) << read.body;
  ASSERT_TRUE(outcome(read).find("error")->is_null()) << read.body;
  EXPECT_NE(read.body.find("served"), std::string::npos) << read.body;

  Answer many = run("SELECT n FROM zv_many");
  ASSERT_EQ(many.status, 200u) << many.body;
  ASSERT_TRUE(outcome(many).find("error")->is_null()) << many.body;
  std::size_t rows = outcome(many).find("result")->find("rows")->items().size();
  ASSERT_TRUE(outcome(many).find("can_fetch_more")->as_bool()) << many.body;
  for (int i = 0; i < 10; ++i) {
    Answer page = ipc("fetch_more", R"({"sessionId":")" + sid + R"(","limit":500})");
    ASSERT_EQ(page.status, 200u) << page.body;
    rows += page.value.find("rows")->items().size();
    if (!page.value.find("has_more")->as_bool()) break;
  }
  EXPECT_EQ(rows, 1200u);

  // The catalog: search has no screen yet, so it is held here.
  Answer found = ipc("search_objects", R"({"sessionId":")" + sid + R"(","query":"ZV_SERV"})");
  ASSERT_EQ(found.status, 200u) << found.body;
  EXPECT_NE(found.body.find(R"("name":"zv_served")"), std::string::npos) << found.body;
  EXPECT_EQ(found.body.find(R"("database":"system)"), std::string::npos) << found.body;
  const std::string object =
      R"({"kind":"table","database":")" + peer_.database + R"(","schema":null,"name":"zv_served"})";
  Answer structure =
      ipc("table_structure", R"({"sessionId":")" + sid + R"(","object":)" + object + "}");
  ASSERT_EQ(structure.status, 200u) << structure.body;
  EXPECT_NE(structure.body.find("PRIMARY KEY (n)"), std::string::npos) << structure.body;
  Answer ddl = ipc("table_ddl", R"({"sessionId":")" + sid + R"(","object":)" + object + "}");
  ASSERT_EQ(ddl.status, 200u) << ddl.body;
  EXPECT_NE(ddl.body.find("CREATE TABLE"), std::string::npos) << ddl.body;

  auto running = std::async(std::launch::async, [&] { return run("SELECT n FROM zv_delayed"); });
  // A cancel that lands before the statement is sent finds nothing to stop:
  // cancel again until the statement ends.
  for (int i = 0; i < 200; ++i) {
    Answer cancelled = ipc("cancel_query", R"({"sessionId":")" + sid + R"("})");
    ASSERT_EQ(cancelled.status, 200u) << cancelled.body;
    if (running.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Answer stopped = running.get();
  ASSERT_EQ(stopped.status, 200u) << stopped.body;
  EXPECT_NE(stopped.body.find(R"("kind":"cancelled")"), std::string::npos) << stopped.body;

  Answer closed = ipc("disconnect", R"({"sessionId":")" + sid + R"("})");
  EXPECT_EQ(closed.status, 200u);
  EXPECT_EQ(ipc("delete_connection", R"({"id":")" + id + R"("})").status, 200u);
}

}  // namespace
