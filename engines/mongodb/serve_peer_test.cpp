// Black-box: the real binary in serve mode with a fresh data folder lists
// MongoDB as available, tests, saves (its password in the keyring peer),
// connects to and disconnects from the fake MongoDB program of
// scripts/start-test-peers, over TLS verified with the run's CA.

#include <gtest/gtest.h>

#include <string>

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
    const auto bus = zv::testing::peer_env("ZV_KEYRING_BUS");
    if (!bus) GTEST_SKIP() << "the keyring peer is not started";
    start_server({{"DBUS_SESSION_BUS_ADDRESS", *bus}});
  }

  std::string config_json() const {
    zv::core::ConnConfig config;
    config.engine = zv::core::EngineKind::mongodb;
    config.host = peer_->host;
    config.port = peer_->port;
    config.database = peer_->database;
    config.username = peer_->user;
    config.ssl_mode = zv::core::SslMode::verify_full;
    config.tls_files.ca_file = peer_->ca;
    std::string out;
    json::Writer w(out);
    config.serialize(w);
    return out;
  }

  std::string draft(const std::string& password_json) const {
    return R"({"id":null,"name":"MongoDB","folder_id":null,"environment":"Local","favorite":false,"config":)" +
           config_json() + R"(,"password":)" + password_json + R"(,"ssh_secrets":[]})";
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

  const std::string password = R"({"action":"set","value":)" + json_string(peer_->password) + "}";
  Answer tested = ipc("test_connection", R"({"draft":)" + draft(password) + "}");
  ASSERT_EQ(tested.status, 200u) << tested.body;
  EXPECT_EQ(tested.value.find("version")->as_string(), "MongoDB 7.0.0-fake");
  EXPECT_EQ(tested.value.find("user")->as_string(), peer_->user);
  EXPECT_EQ(tested.value.find("database")->as_string(), peer_->database);

  Answer wrong = ipc("test_connection", R"({"draft":)" + draft(R"({"action":"set","value":"not-it"})") + "}");
  EXPECT_EQ(wrong.status, 400u) << wrong.body;
  EXPECT_EQ(wrong.kind(), "auth") << wrong.body;
  EXPECT_EQ(wrong.body.find(peer_->password), std::string::npos);

  Answer saved = ipc("save_connection", R"({"draft":)" + draft(password) + "}");
  ASSERT_EQ(saved.status, 200u) << saved.body;
  const std::string id = saved.value.find("id")->as_string();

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

}  // namespace
