// Black-box: a backup job through the real binary in serve mode, and what is
// left of its tool when the program is told to stop in the middle of it.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json/json.h"
#include "core/profile/conn_config.h"
#include "testing/peers.h"
#include "testing/serve_fixture.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Dead, or at most a zombie waiting for its new parent.
bool alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  return read("/proc/" + std::to_string(pid) + "/stat").find(") Z") == std::string::npos;
}

class BackupServeTest : public zv::testing::ServeFixture {
 protected:
  void SetUp() override {
    pg_ = zv::testing::PgPeer::from_env();
    ZV_REQUIRE_PEER(pg_);
    if (!std::getenv("ZV_KEYRING_BUS")) GTEST_SKIP() << "the keyring peer keeps the saved password";
    start_server({{"DBUS_SESSION_BUS_ADDRESS", std::getenv("ZV_KEYRING_BUS")}});
  }

  json ipc_json(const std::string& command, const json& args) {
    const zv::testing::ServeAnswer a = ServeFixture::ipc(command, args.dump());
    return json::parse(a.body, nullptr, false);
  }

  std::optional<zv::testing::PgPeer> pg_;
};

TEST_F(BackupServeTest, StoppingTheProgramDuringABackupLeavesNoToolProcess) {
  // A pg_dump that starts a child of its own and then takes its time.
  const fs::path tools = dir_ / "tools";
  fs::create_directories(tools);
  const fs::path fake = tools / "pg_dump";
  std::ofstream(fake)
      << "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 'pg_dump (PostgreSQL) 15.4'; exit 0; fi\n"
      << "echo $$ > " << (tools / "pid").string() << "\nsleep 30 &\necho $! > "
      << (tools / "grandchild.pid").string() << "\nsleep 30\n";
  fs::permissions(fake, fs::perms::owner_all);
  json set =
      ipc_json("save_settings", {{"settings", {{"backup_tools", {{"pg_dump", fake.string()}}}}}});
  ASSERT_FALSE(set.contains("kind")) << set.dump();

  zv::core::ConnConfig config;
  config.engine = zv::core::EngineKind::postgres;
  config.host = pg_->host;
  config.port = pg_->port;
  config.database = pg_->database;
  config.username = pg_->user;
  config.ssl_mode = zv::core::SslMode::verify_full;
  config.tls_files.ca_file = pg_->ca;
  std::string config_json;
  zv::core::json::Writer w(config_json);
  config.serialize(w);
  json draft = {{"id", nullptr},
                {"name", "Backup DB"},
                {"folder_id", nullptr},
                {"environment", "Development"},
                {"favorite", false},
                {"config", json::parse(config_json)},
                {"password", {{"action", "set"}, {"value", pg_->password}}},
                {"ssh_secrets", json::array()}};
  json saved = ipc_json("save_connection", {{"draft", draft}});
  ASSERT_TRUE(saved.contains("id")) << saved.dump();
  json opened = ipc_json("connect", {{"connectionId", saved["id"]}});
  ASSERT_TRUE(opened.contains("session_id")) << opened.dump();

  std::thread job([&] {
    try {
      (void)ServeFixture::ipc(
          "backup_database", json({{"sessionId", opened["session_id"]},
                                   {"options", {{"format", "custom"}, {"database", pg_->database}}},
                                   {"path", (dir_ / "backup.dump").string()},
                                   {"jobId", "b"}})
                                 .dump());
    } catch (...) {
      // The server went away in the middle of the answer: what this test wants.
    }
  });
  for (int i = 0; i < 1000 && !(fs::exists(tools / "grandchild.pid") &&
                                fs::file_size(tools / "grandchild.pid") > 0);
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(tools / "grandchild.pid"));
  const pid_t tool = std::stoi(read(tools / "pid"));
  const pid_t grandchild = std::stoi(read(tools / "grandchild.pid"));
  ASSERT_TRUE(alive(grandchild));

  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  job.join();
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_FALSE(alive(tool));
  EXPECT_FALSE(alive(grandchild));
}

}  // namespace
