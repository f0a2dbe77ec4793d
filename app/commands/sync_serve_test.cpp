// Black-box: two installations (two serve-mode instances with their own data
// folders) keep their connections in step through one sync folder, with the
// Secret Service of scripts/start-test-peers holding the passphrase.

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "testing/peers.h"
#include "testing/serve_fixture.h"

namespace {

namespace fs = std::filesystem;
using zv::testing::ServeAnswer;

class Instance : public zv::testing::ServeFixture {
 public:
  void TestBody() override {}
  using ServeFixture::ipc;
  using ServeFixture::save_connection;
  using ServeFixture::SavedConnection;
  using ServeFixture::start_server;
  using ServeFixture::subscribe;
  using ServeFixture::TearDown;
};

class SyncServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bus = zv::testing::peer_env("ZV_KEYRING_BUS");
    if (!bus) {
      if (zv::testing::peers_required()) FAIL() << "ZV_KEYRING_BUS is unset";
      ZV_PEER_SKIP() << "Secret Service peer not started (run scripts/start-test-peers)";
    }
    char tmpl[] = "/tmp/zv-sync-serve-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    folder_ = tmpl;
    a_.start_server({{"DBUS_SESSION_BUS_ADDRESS", *bus}});
    b_.start_server({{"DBUS_SESSION_BUS_ADDRESS", *bus}});
  }
  void TearDown() override {
    a_.TearDown();
    b_.TearDown();
    std::error_code ec;
    if (!folder_.empty()) fs::remove_all(folder_, ec);
  }
  static Instance::SavedConnection shop(const std::string& host,
                                        std::optional<std::string> id = std::nullopt) {
    zv::core::ConnConfig config;
    config.engine = zv::core::EngineKind::postgres;
    config.host = host;
    config.port = 5432;
    config.database = "app";
    config.username = "ann";
    config.ssl_mode = zv::core::SslMode::prefer;
    return {.name = "Shop", .config = config, .password = "pw-Shop", .id = std::move(id)};
  }
  static std::vector<std::string> hosts(Instance& i) {
    ServeAnswer list = i.ipc("list_connections", "{}");
    std::vector<std::string> out;
    for (const auto& c : list.value.find("connections")->items()) {
      out.push_back(c.find("name")->as_string() + "@" + c.find("config")->find("host")->as_string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Waits (bounded) until `i` lists `want`: its watcher runs by itself.
  static bool converges(Instance& i, const std::vector<std::string>& want) {
    for (int n = 0; n < 100; ++n) {
      if (hosts(i) == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  Instance a_, b_;
  std::string folder_;
};

TEST_F(SyncServeTest, TwoInstancesConvergeThroughOneFolder) {
  const std::string configure = R"({"folder":")" + folder_ + R"(","passphrase":"shared-passphrase-1"})";
  ASSERT_EQ(a_.ipc("sync_configure", configure).status, 200u);
  ServeAnswer made = a_.save_connection(shop("db.example"));
  ASSERT_EQ(made.status, 200u) << made.body;
  const std::string id = made.value.find("id")->as_string();
  ASSERT_EQ(a_.ipc("sync_now", "{}").status, 200u);
  ServeAnswer on = b_.ipc("sync_configure", configure);
  ASSERT_EQ(on.status, 200u) << on.body;
  EXPECT_EQ(hosts(b_), std::vector<std::string>{"Shop@db.example"});

  // An edit on B reaches A through A's watcher of the folder.
  auto events = a_.subscribe();
  ASSERT_EQ(b_.save_connection(shop("moved.example", id)).status, 200u);
  ASSERT_EQ(b_.ipc("sync_now", "{}").status, 200u);
  EXPECT_GE(events->wait_for([](const std::string& f) {
              return f.find("\"event\":\"sync-status\"") != std::string::npos &&
                     f.find("\"changed\":true") != std::string::npos;
            }),
            1u);
  EXPECT_TRUE(converges(a_, {"Shop@moved.example"}));
  ServeAnswer status = a_.ipc("sync_status", "{}");
  EXPECT_TRUE(status.value.find("error")->is_null()) << status.body;

  // A second run with nothing new writes nothing.
  const auto mtime = fs::last_write_time(fs::path(folder_) / "Zorvantis.connections.zvsync");
  ASSERT_EQ(a_.ipc("sync_now", "{}").status, 200u);
  EXPECT_EQ(fs::last_write_time(fs::path(folder_) / "Zorvantis.connections.zvsync"), mtime);

  // A deletion on A empties B.
  ASSERT_EQ(a_.ipc("delete_connection", R"({"id":")" + id + R"("})").status, 200u);
  ASSERT_EQ(a_.ipc("sync_now", "{}").status, 200u);
  EXPECT_TRUE(converges(b_, {}));

  // Local changes travel by themselves while sync is on: a new connection with
  // its Production label, then its deletion, reach B without "Sync now".
  Instance::SavedConnection prod = shop("prod.example");
  prod.name = "Prod";
  prod.environment = "Production";
  ServeAnswer made_prod = a_.save_connection(prod);
  ASSERT_EQ(made_prod.status, 200u) << made_prod.body;
  EXPECT_TRUE(converges(b_, {"Prod@prod.example"}));
  ServeAnswer on_b = b_.ipc("list_connections", "{}");
  EXPECT_NE(on_b.body.find("\"Production\""), std::string::npos) << on_b.body;
  const std::string prod_id = made_prod.value.find("id")->as_string();
  ASSERT_EQ(a_.ipc("delete_connection", R"({"id":")" + prod_id + R"("})").status, 200u);
  EXPECT_TRUE(converges(b_, {}));

  // Another passphrase: the settings are answered, the status tells why nothing synced.
  ServeAnswer other = b_.ipc("sync_configure", R"({"folder":")" + folder_ + R"(","passphrase":"another-passphrase"})");
  ASSERT_EQ(other.status, 200u) << other.body;
  EXPECT_EQ(other.value.find("sync_folder")->as_string(), folder_);
  ServeAnswer wrong = b_.ipc("sync_status", "{}");
  EXPECT_EQ(wrong.value.find("error")->as_string(),
            "The sync passphrase does not match the one this sync file was written with.");
  ASSERT_EQ(b_.ipc("sync_disable", "{}").status, 200u);
}

}  // namespace
