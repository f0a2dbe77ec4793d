// Black-box: the real binary in serve mode lists Neo4j as available, tests,
// saves (its password in the keyring peer), connects to and disconnects from
// the fake Neo4j program of scripts/start-test-peers over TLS verified with
// the run's CA.

#include <gtest/gtest.h>

#include <string>

#include "core/json/json.h"
#include "engines/neo4j/test_support.h"
#include "testing/peers.h"
#include "testing/serve_fixture.h"

namespace {

namespace json = zv::core::json;
using Answer = zv::testing::ServeAnswer;
using zv::engines::neo4j::testing::Neo4jPeer;

class Neo4jServeTest : public zv::testing::ServeFixture {
 protected:
  void SetUp() override {
    peer_ = Neo4jPeer::from_env();
    ZV_REQUIRE_PEER(peer_);
    if (!zv::testing::peer_env("ZV_KEYRING_BUS")) GTEST_SKIP() << "the keyring peer is not started";
    start_server(keyring_env());
  }

  SavedConnection connection(const std::string& password, std::string database = {}) const {
    zv::core::ConnConfig config = peer_config(zv::core::EngineKind::neo4j, *peer_);
    if (!database.empty()) config.database = std::move(database);
    return {.name = "Neo4j", .config = config, .password = password};
  }

  std::optional<Neo4jPeer> peer_;
};

TEST_F(Neo4jServeTest, ListTestSaveConnectDisconnect) {
  Answer engines = ipc("list_engines", "{}");
  ASSERT_EQ(engines.status, 200u) << engines.body;
  bool listed = false;
  for (const auto& e : engines.value.items()) {
    if (e.find("engine") && e.find("engine")->as_string() == "neo4j") {
      listed = true;
      EXPECT_TRUE(e.find("available")->as_bool()) << engines.body;
    }
  }
  EXPECT_TRUE(listed) << engines.body;

  Answer tested =
      ipc("test_connection", R"({"draft":)" + draft_json(connection(peer_->password)) + "}");
  ASSERT_EQ(tested.status, 200u) << tested.body;
  EXPECT_EQ(tested.value.find("version")->as_string(), "Neo4j 5.26.0 (enterprise)");
  EXPECT_EQ(tested.value.find("database")->as_string(), "neo4j");

  Answer wrong = ipc("test_connection", R"({"draft":)" + draft_json(connection("not-it")) + "}");
  EXPECT_EQ(wrong.status, 400u) << wrong.body;
  EXPECT_EQ(wrong.kind(), "auth") << wrong.body;
  EXPECT_EQ(wrong.body.find(peer_->password), std::string::npos);

  // A database name with a slash or a question mark reaches the server as
  // one segment, which names no database.
  for (const char* db : {"a/../b", "x?y"}) {
    Answer odd =
        ipc("test_connection", R"({"draft":)" + draft_json(connection(peer_->password, db)) + "}");
    EXPECT_EQ(odd.status, 400u) << odd.body;
    EXPECT_EQ(odd.kind(), "not_found") << db << ": " << odd.body;
  }

  const std::string id = save_connection_id(connection(peer_->password));
  ASSERT_FALSE(id.empty());
  Answer opened = ipc("connect", R"({"connectionId":")" + id + R"("})");
  ASSERT_EQ(opened.status, 200u) << opened.body;
  const std::string sid = opened.value.find("session_id")->as_string();
  const json::Value* server = opened.value.find("server");
  EXPECT_EQ(server->find("engine")->as_string(), "neo4j");
  EXPECT_EQ(server->find("version")->as_string(), "Neo4j 5.26.0 (enterprise)");
  EXPECT_TRUE(server->find("tls")->find("verified")->as_bool()) << opened.body;

  Answer closed = ipc("disconnect", R"({"sessionId":")" + sid + R"("})");
  EXPECT_EQ(closed.status, 200u);
  EXPECT_EQ(closed.body, "null");
  Answer deleted = ipc("delete_connection", R"({"id":")" + id + R"("})");
  EXPECT_EQ(deleted.status, 200u) << deleted.body;
}

}  // namespace
