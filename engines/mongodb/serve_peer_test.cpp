// Black-box: the real binary in serve mode with a fresh data folder lists
// MongoDB as available, tests, saves (its password in the keyring peer),
// connects to and disconnects from the fake MongoDB program of
// scripts/start-test-peers, over TLS verified with the run's CA.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "core/json/json.h"
#include "core/profile/conn_config.h"
#include "engines/mongodb/test_support.h"
#include "testing/peers.h"
#include "testing/serve_fixture.h"

namespace {

namespace json = zv::core::json;
using Answer = zv::testing::ServeAnswer;
using zv::engines::mongodb::testing::MongoPeer;

class MongoServeTest : public zv::testing::ServeFixture {
 protected:
  void SetUp() override {
    peer_ = MongoPeer::from_env();
    ZV_REQUIRE_PEER(peer_);
    if (!zv::testing::peer_env("ZV_KEYRING_BUS")) GTEST_SKIP() << "the keyring peer is not started";
    start_server(keyring_env());
  }

  /// The peer's database as a connection that stores `password`.
  SavedConnection connection(const std::string& password) const {
    return {.name = "MongoDB",
            .config = peer_config(zv::core::EngineKind::mongodb, *peer_),
            .password = password};
  }

  std::optional<MongoPeer> peer_;
};

std::string json_string(const std::string& s) {
  std::string out;
  json::Writer w(out);
  w.string(s);
  return out;
}

TEST_F(MongoServeTest, ListTestSaveConnectDisconnect) {
  Answer engines = ipc("list_engines", "{}");
  ASSERT_EQ(engines.status, 200u) << engines.body;
  bool listed = false;
  for (const auto& e : engines.value.items()) {
    if (e.find("engine") && e.find("engine")->as_string() == "mongodb") {
      listed = true;
      EXPECT_TRUE(e.find("available")->as_bool()) << engines.body;
    }
  }
  EXPECT_TRUE(listed) << engines.body;

  Answer tested =
      ipc("test_connection", R"({"draft":)" + draft_json(connection(peer_->password)) + "}");
  ASSERT_EQ(tested.status, 200u) << tested.body;
  EXPECT_EQ(tested.value.find("version")->as_string(), "MongoDB 7.0.0-fake");
  EXPECT_EQ(tested.value.find("user")->as_string(), peer_->user);
  EXPECT_EQ(tested.value.find("database")->as_string(), peer_->database);

  Answer wrong = ipc("test_connection", R"({"draft":)" + draft_json(connection("not-it")) + "}");
  EXPECT_EQ(wrong.status, 400u) << wrong.body;
  EXPECT_EQ(wrong.kind(), "auth") << wrong.body;
  EXPECT_EQ(wrong.body.find(peer_->password), std::string::npos);

  const std::string id = save_connection_id(connection(peer_->password));
  ASSERT_FALSE(id.empty());

  Answer opened = ipc("connect", R"({"connectionId":")" + id + R"("})");
  ASSERT_EQ(opened.status, 200u) << opened.body;
  const std::string sid = opened.value.find("session_id")->as_string();
  const json::Value* server = opened.value.find("server");
  EXPECT_EQ(server->find("engine")->as_string(), "mongodb");
  EXPECT_EQ(server->find("version")->as_string(), "MongoDB 7.0.0-fake");
  EXPECT_TRUE(server->find("tls")->find("verified")->as_bool()) << opened.body;

  Answer closed = ipc("disconnect", R"({"sessionId":")" + sid + R"("})");
  EXPECT_EQ(closed.status, 200u);
  EXPECT_EQ(closed.body, "null");
  // Takes the saved password out of the shared keyring again.
  Answer deleted = ipc("delete_connection", R"({"id":")" + id + R"("})");
  EXPECT_EQ(deleted.status, 200u) << deleted.body;
}

TEST_F(MongoServeTest, ScriptPageCancelAndTransaction) {
  const std::string id = save_connection_id(connection(peer_->password));
  ASSERT_FALSE(id.empty());
  Answer opened = ipc("connect", R"({"connectionId":")" + id + R"("})");
  ASSERT_EQ(opened.status, 200u) << opened.body;
  const std::string sid = opened.value.find("session_id")->as_string();

  // The fake program's `numbers` holds 2500 documents.
  Answer ran =
      ipc("run_sql",
          R"({"sessionId":")" + sid +
              R"j(","sql":"use zv_test;\ndb.things.insertOne({ a: 1 });\ndb.numbers.find()"})j");
  ASSERT_EQ(ran.status, 200u) << ran.body;
  ASSERT_EQ(ran.value.find("status")->as_string(), "done") << ran.body;
  const auto& outcomes = ran.value.find("value")->find("outcomes")->items();
  ASSERT_EQ(outcomes.size(), 3u) << ran.body;
  for (const auto& o : outcomes) ASSERT_TRUE(o.find("error")->is_null()) << ran.body;
  EXPECT_EQ(outcomes[1].find("result")->find("affected")->as_uint64(), 1u) << ran.body;
  std::size_t rows = outcomes[2].find("result")->find("rows")->items().size();
  ASSERT_TRUE(outcomes[2].find("can_fetch_more")->as_bool()) << ran.body;
  for (int i = 0; i < 10; ++i) {
    Answer page = ipc("fetch_more", R"({"sessionId":")" + sid + R"(","limit":1000})");
    ASSERT_EQ(page.status, 200u) << page.body;
    rows += page.value.find("rows")->items().size();
    if (!page.value.find("has_more")->as_bool()) break;
  }
  EXPECT_EQ(rows, 2500u);

  // Every find on `slow` runs until it is killed.
  auto running = std::async(std::launch::async, [&] {
    return ipc("run_sql", R"({"sessionId":")" + sid + R"j(","sql":"db.slow.find()"})j");
  });
  Answer cancelled;
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancelled = ipc("cancel_query", R"({"sessionId":")" + sid + R"("})");
    if (cancelled.body == "true") break;
  }
  EXPECT_EQ(cancelled.body, "true");
  Answer stopped = running.get();
  ASSERT_EQ(stopped.status, 200u) << stopped.body;
  EXPECT_NE(stopped.body.find(R"("kind":"cancelled")"), std::string::npos) << stopped.body;

  Answer begun = ipc("transaction", R"({"sessionId":")" + sid + R"(","action":"begin"})");
  ASSERT_EQ(begun.status, 200u) << begun.body;
  Answer inside =
      ipc("run_sql", R"({"sessionId":")" + sid + R"j(","sql":"db.things.insertOne({ a: 2 })"})j");
  ASSERT_EQ(inside.status, 200u) << inside.body;
  Answer committed = ipc("transaction", R"({"sessionId":")" + sid + R"(","action":"commit"})");
  ASSERT_EQ(committed.status, 200u) << committed.body;

  EXPECT_EQ(ipc("disconnect", R"({"sessionId":")" + sid + R"("})").status, 200u);
  EXPECT_EQ(ipc("delete_connection", R"({"id":")" + id + R"("})").status, 200u);
}

TEST_F(MongoServeTest, DocumentBrowserFindsPagesAndWrites) {
  const std::string id = save_connection_id(connection(peer_->password));
  ASSERT_FALSE(id.empty());
  Answer opened = ipc("connect", R"({"connectionId":")" + id + R"("})");
  ASSERT_EQ(opened.status, 200u) << opened.body;
  const std::string sid = opened.value.find("session_id")->as_string();
  const json::Value* documents = opened.value.find("documents");
  ASSERT_TRUE(documents && documents->is_object()) << opened.body;
  EXPECT_EQ(documents->find("language")->as_string(), "MQL");

  const std::string object = R"("object":{"kind":"table","database":")" + peer_->database +
                             R"(","schema":null,"name":"numbers","parent":null})";
  const std::string s = R"({"sessionId":")" + sid + R"(",)";
  // The fake program's `numbers` holds 2500 documents.
  Answer first = ipc("documents_find", s + R"("request":{)" + object + R"(,"limit":1000}})");
  ASSERT_EQ(first.status, 200u) << first.body.substr(0, 300);
  EXPECT_EQ(first.value.find("documents")->items().size(), 1000u);
  const json::Value* next = first.value.find("next");
  ASSERT_TRUE(next->is_string()) << first.body.substr(0, 300);
  EXPECT_EQ(next->as_string().substr(0, 1), "k");
  Answer second =
      ipc("documents_find", s + R"("request":{)" + object + R"(,"limit":1000,"cursor":)" +
                                json_string(next->as_string()) + "}}");
  ASSERT_EQ(second.status, 200u) << second.body.substr(0, 300);

  const std::string ack = R"(,"confirmation":{"acknowledged":true}})";
  Answer inserted = ipc("documents_write",
                        s + object + R"(,"change":{"op":"insert","text":"{ name: 'a' }"})" + ack);
  ASSERT_EQ(inserted.status, 200u) << inserted.body;
  EXPECT_EQ(inserted.value.find("status")->as_string(), "done") << inserted.body;
  EXPECT_EQ(inserted.value.find("value")->as_string().substr(0, 10), "ObjectId('") << inserted.body;
  Answer replaced =
      ipc("documents_write",
          s + object + R"(,"change":{"op":"replace","key":"1","text":"{ _id: 1, n: 2 }"})" + ack);
  ASSERT_EQ(replaced.status, 200u) << replaced.body;
  EXPECT_EQ(replaced.value.find("status")->as_string(), "done") << replaced.body;
  Answer deleted =
      ipc("documents_write",
          s + object + R"(,"change":{"op":"delete","key":"1","label":"_id: 1"})" + ack);
  ASSERT_EQ(deleted.status, 200u) << deleted.body;
  EXPECT_EQ(deleted.value.find("status")->as_string(), "done") << deleted.body;

  // The explorer, structure, plans and monitor through the same session.
  Answer databases = ipc("list_children", R"({"sessionId":")" + sid + R"("})");
  ASSERT_EQ(databases.status, 200u) << databases.body;
  EXPECT_NE(databases.body.find(R"("name":")" + peer_->database + R"(","expandable":true)"),
            std::string::npos)
      << databases.body;
  Answer collections =
      ipc("list_children", R"({"sessionId":")" + sid +
                               R"(","parent":{"kind":"database","database":")" + peer_->database +
                               R"(","schema":null,"name":")" + peer_->database + R"("}})");
  ASSERT_EQ(collections.status, 200u) << collections.body;
  EXPECT_NE(collections.body.find(R"("comment":"view on numbers")"), std::string::npos)
      << collections.body;
  EXPECT_NE(collections.body.find(R"("row_estimate":2500)"), std::string::npos) << collections.body;
  Answer structure = ipc("table_structure", s + object + "}");
  ASSERT_EQ(structure.status, 200u) << structure.body;
  EXPECT_NE(structure.body.find(R"("row_identity":["_id"])"), std::string::npos) << structure.body;
  EXPECT_NE(structure.body.find(R"("data_type":"Int32")"), std::string::npos) << structure.body;
  Answer ddl = ipc("table_ddl", s + object + "}");
  ASSERT_EQ(ddl.status, 200u) << ddl.body;
  EXPECT_EQ(ddl.body, R"j("db.createCollection('numbers')")j");
  Answer snapshot = ipc("monitor_snapshot", s + R"("longRunningSecs":10})");
  ASSERT_EQ(snapshot.status, 200u) << snapshot.body;
  EXPECT_NE(snapshot.body.find("MongoDB locks are shown per operation"), std::string::npos)
      << snapshot.body;

  EXPECT_EQ(ipc("disconnect", R"({"sessionId":")" + sid + R"("})").status, 200u);
  EXPECT_EQ(ipc("delete_connection", R"({"id":")" + id + R"("})").status, 200u);
}

}  // namespace
