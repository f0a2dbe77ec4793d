// Black-box: the real binary in serve mode loads no Oracle client library
// while the window opens (start-up, the list of engines and the window's
// first commands), even with a client in an "instantclient" folder under
// HOME; the list still says that one was found. The first test or connect of
// an Oracle profile loads it. The stand-in library leaves a mark (a file)
// when its code first runs.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/profile/conn_config.h"
#include "engines/oracle/test_support.h"
#include "testing/serve_fixture.h"

namespace {

namespace fs = std::filesystem;
using zv::engines::oracle::testing::OraclePeer;

class OracleServeLoadTest : public zv::testing::ServeFixture {
 protected:
  void SetUp() override {
    peer_ = OraclePeer::from_env();
    ZV_REQUIRE_PEER(peer_);
    char tmpl[] = "/tmp/zv-ora-home-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    mark_ = home_ / "loaded.mark";
  }

  void TearDown() override {
    ServeFixture::TearDown();
    std::error_code ec;
    if (!home_.empty()) fs::remove_all(home_, ec);
  }

  // Starts the server with the client found one of two ways: named by
  // ZORVANTIS_ORACLE_CLIENT, or as HOME/Downloads/instantclient_23_4.
  void start(bool through_home) {
    std::vector<std::pair<std::string, std::string>> env = keyring_env();
    env.emplace_back("HOME", home_.string());
    env.emplace_back("ZV_FAKE_OCI_LOAD_MARK", mark_.string());
    if (through_home) {
      fs::create_directories(home_ / "Downloads");
      fs::create_directory_symlink(peer_->client, home_ / "Downloads" / "instantclient_23_4");
      env.emplace_back("ZORVANTIS_ORACLE_CLIENT", "");
    } else {
      env.emplace_back("ZORVANTIS_ORACLE_CLIENT", peer_->client);
    }
    start_server(env);
  }

  // Whether the server process has the peer's client library mapped.
  bool library_mapped() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/maps");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str().find("/libclntsh.so") != std::string::npos;
  }

  bool oracle_listed_available() {
    auto engines = ipc("list_engines", "{}");
    EXPECT_EQ(engines.status, 200u) << engines.body;
    for (const auto& e : engines.value.items())
      if (e.find("engine") && e.find("engine")->as_string() == "oracle")
        return e.find("available")->as_bool();
    ADD_FAILURE() << "oracle is not listed: " << engines.body;
    return false;
  }

  SavedConnection saved() const {
    zv::core::ConnConfig c;
    c.engine = zv::core::EngineKind::oracle;
    c.host = peer_->host;
    c.port = static_cast<std::uint16_t>(std::stoi(peer_->port));
    c.database = peer_->database;
    c.username = peer_->user;
    c.ssl_mode = zv::core::SslMode::disable;
    return {.name = "Oracle", .config = c, .password = peer_->password};
  }
  std::string draft() const { return draft_json(saved()); }

  void open_window_then_test(bool through_home);

  std::optional<OraclePeer> peer_;
  fs::path home_, mark_;
};

// The window's first commands load nothing; the first test does.
void OracleServeLoadTest::open_window_then_test(bool through_home) {
  start(through_home);
  for (const char* command : {"app_info", "list_connections", "get_settings", "keychain_status",
                              "sync_status", "list_engines"})
    (void)ipc(command, "{}");
  EXPECT_TRUE(oracle_listed_available());
  EXPECT_FALSE(fs::exists(mark_)) << "a library's code ran before any Oracle test";
  EXPECT_FALSE(library_mapped());

  auto tested = ipc("test_connection", R"({"draft":)" + draft() + "}");
  EXPECT_EQ(tested.status, 200u) << tested.body;
  EXPECT_TRUE(fs::exists(mark_));
  EXPECT_TRUE(library_mapped());
}

TEST_F(OracleServeLoadTest, OpeningTheWindowLoadsNoLibraryNamedByTheVariable) {
  open_window_then_test(false);
}

TEST_F(OracleServeLoadTest, OpeningTheWindowLoadsNoLibraryFoundUnderHome) {
  open_window_then_test(true);
}

TEST_F(OracleServeLoadTest, TheFirstConnectLoadsTheLibrary) {
  start(true);
  EXPECT_TRUE(oracle_listed_available());
  EXPECT_FALSE(fs::exists(mark_));
  const std::string id = save_connection_id(saved());
  ASSERT_FALSE(id.empty());
  EXPECT_FALSE(fs::exists(mark_)) << "saving a profile ran a library's code";
  auto opened = ipc("connect", R"({"connectionId":")" + id + R"("})");
  ASSERT_EQ(opened.status, 200u) << opened.body;
  EXPECT_TRUE(fs::exists(mark_));
  EXPECT_TRUE(library_mapped());
}

}  // namespace
