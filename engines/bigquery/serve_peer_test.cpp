// Black-box: the real binary in serve mode lists BigQuery, tests, saves,
// connects to and disconnects from the fake BigQuery program of
// scripts/start-test-peers, signed in with the run's key file; a broken key
// file comes back with its own message. The program logs at trace level into
// a file of the test's, which must hold no token, key, assertion or secret.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>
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
    // The program writes its log to standard output, which it inherits.
    log_path_ = zv::engines::bigquery::testing::write_file("serve.log", "");
    const int saved = ::dup(STDOUT_FILENO);
    const int log = ::open(log_path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(log, 0);
    ::fflush(stdout);
    ::dup2(log, STDOUT_FILENO);
    start_server({{"ZORVANTIS_LOG", "trace"}});
    ::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(log);
  }
  // Ends the program so that its log is complete.
  void stop_server() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static std::string member(const std::string& json_text, const char* key) {
    auto v = zv::core::json::parse(json_text);
    const zv::core::json::Value* m = v && v->is_object() ? v->find(key) : nullptr;
    return m && m->is_string() ? m->as_string() : std::string();
  }
  std::string log_path_;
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

  // An authorized user's refresh grant, when the peer wrote one.
  const auto user_file = zv::testing::peer_env("ZV_BIGQUERY_USER_FILE");
  std::string client_secret, refresh_token;
  if (user_file) {
    zv::core::ConnConfig user = peer_->profile();
    user.properties["key_file"] = *user_file;
    Answer signed_in = ipc("test_connection", R"({"draft":)" + draft_json(connection(user)) + "}");
    EXPECT_EQ(signed_in.status, 200u) << signed_in.body;
    client_secret = member(read(*user_file), "client_secret");
    refresh_token = member(read(*user_file), "refresh_token");
  }
  stop_server();

  const std::string log = read(log_path_);
  EXPECT_THAT(log, ::testing::HasSubstr("serving on")) << "the log was not captured";
  const std::string pem = member(read(peer_->key_file), "private_key");
  const std::string pem_body = pem.substr(pem.find('\n') + 1, 32);
  for (const std::string& secret :
       {pem_body, client_secret, refresh_token, std::string("ya29."), std::string("eyJ")}) {
    if (secret.empty()) continue;
    EXPECT_EQ(log.find(secret), std::string::npos) << "the log holds " << secret.substr(0, 8);
  }
}

}  // namespace
