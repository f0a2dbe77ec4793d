// Black-box: the real binary in serve mode lists BigQuery, tests, saves,
// connects to and disconnects from the fake BigQuery program of
// scripts/start-test-peers, signed in with the run's key file; a broken key
// file comes back with its own message.

#include <gtest/gtest.h>

#include <string>

#include "core/json/json.h"
#include "engines/bigquery/test_support.h"
#include "testing/serve_fixture.h"

namespace {

using Answer = zv::testing::ServeAnswer;
using zv::engines::bigquery::testing::BigQueryPeer;

class BigQueryServeTest : public zv::testing::ServeFixture {
 protected:
  void SetUp() override {
    peer_ = BigQueryPeer::from_env();
    ZV_REQUIRE_PEER(peer_);
    start_server({});
  }
  SavedConnection connection(zv::core::ConnConfig config) const {
    return {.name = "BigQuery", .config = std::move(config)};
  }
  std::optional<BigQueryPeer> peer_;
};

TEST_F(BigQueryServeTest, ListTestSaveConnectDisconnect) {
  Answer engines = ipc("list_engines", "{}");
  ASSERT_EQ(engines.status, 200u) << engines.body;
  bool listed = false;
  for (const auto& e : engines.value.items()) {
    if (e.find("engine") && e.find("engine")->as_string() == "bigquery") {
      listed = true;
      EXPECT_TRUE(e.find("available")->as_bool()) << engines.body;
    }
  }
  EXPECT_TRUE(listed) << engines.body;

  Answer tested =
      ipc("test_connection", R"({"draft":)" + draft_json(connection(peer_->profile())) + "}");
  ASSERT_EQ(tested.status, 200u) << tested.body;
  EXPECT_EQ(tested.value.find("version")->as_string(), "BigQuery (REST API v2)") << tested.body;
  EXPECT_EQ(tested.value.find("database")->as_string(), peer_->project) << tested.body;

  const std::string id = save_connection_id(connection(peer_->profile()));
  ASSERT_FALSE(id.empty());
  Answer opened = ipc("connect", R"({"connectionId":")" + id + R"("})");
  ASSERT_EQ(opened.status, 200u) << opened.body;
  const std::string sid = opened.value.find("session_id")->as_string();
  EXPECT_EQ(opened.value.find("server")->find("engine")->as_string(), "bigquery");
  EXPECT_TRUE(opened.value.find("server")->find("tls")->find("verified")->as_bool()) << opened.body;
  Answer closed = ipc("disconnect", R"({"sessionId":")" + sid + R"("})");
  EXPECT_EQ(closed.status, 200u) << closed.body;

  zv::core::ConnConfig broken = peer_->profile();
  broken.properties["key_file"] = zv::engines::bigquery::testing::write_file("broken.json", "{");
  Answer refused = ipc("test_connection", R"({"draft":)" + draft_json(connection(broken)) + "}");
  EXPECT_EQ(refused.status, 400u) << refused.body;
  EXPECT_EQ(refused.kind(), "auth") << refused.body;
  EXPECT_EQ(refused.message(),
            "The key file is not a usable Google credentials file: it is not JSON.")
      << refused.body;
}

}  // namespace
