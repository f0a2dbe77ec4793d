// Black-box: a backup job through the real binary in serve mode, and what is
// left of its tool when the program is told to stop in the middle of it.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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
    if (!std::getenv("ZV_KEYRING_BUS")) ZV_PEER_SKIP() << "the keyring peer keeps the saved password";
    start_server({{"DBUS_SESSION_BUS_ADDRESS", std::getenv("ZV_KEYRING_BUS")}});
  }

  json ipc_json(const std::string& command, const json& args) {
    const zv::testing::ServeAnswer a = ServeFixture::ipc(command, args.dump());
    return json::parse(a.body, nullptr, false);
  }

  // Saves the peer's database as a connection and connects; the session id,
  // or "" after a failure that is already reported.
  std::string open_pg_session() {
    const zv::core::ConnConfig config = peer_config(zv::core::EngineKind::postgres, *pg_);
    return open_session({.name = "Backup DB",
                         .config = config,
                         .environment = "Development",
                         .password = pg_->password});
  }

  // Points backup_tools' pg_dump at a fake: `body` runs after its version answer.
  fs::path fake_pg_dump(const std::string& body) {
    const fs::path tools = dir_ / "tools";
    fs::create_directories(tools);
    const fs::path fake = tools / "pg_dump";
    std::ofstream(fake) << "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 'pg_dump (PostgreSQL) "
                           "15.4'; exit 0; fi\n"
                        << body << "\n";
    fs::permissions(fake, fs::perms::owner_all);
    json set = ipc_json("save_settings",
                        {{"settings", {{"backup_tools", {{"pg_dump", fake.string()}}}}}});
    EXPECT_FALSE(set.contains("kind")) << set.dump();
    return tools;
  }

  // Sends SIGTERM to the server and waits for it to exit; its wait status.
  int stop_server() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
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

  const std::string session = open_pg_session();
  ASSERT_FALSE(session.empty());

  std::thread job([&] {
    try {
      (void)ServeFixture::ipc(
          "backup_database", json({{"sessionId", session},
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

TEST_F(BackupServeTest, StoppingTheProgramDuringABackupRemovesThePartialFile) {
  // A pg_dump that has written part of its output and then takes its time.
  const fs::path tools = fake_pg_dump(
      "for a; do case \"$a\" in --file=*) out=\"${a#--file=}\";; esac; done\n"
      "echo half > \"$out\"\necho $$ > " +
      (dir_ / "tools" / "pid").string() + "\nsleep 30");
  const std::string session = open_pg_session();
  ASSERT_FALSE(session.empty());
  const fs::path out = dir_ / "out";
  fs::create_directories(out);
  std::ofstream(out / "backup.dump") << "old";

  std::thread job([&] {
    try {
      (void)ServeFixture::ipc(
          "backup_database", json({{"sessionId", session},
                                   {"options", {{"format", "custom"}, {"database", pg_->database}}},
                                   {"path", (out / "backup.dump").string()},
                                   {"jobId", "b"}})
                                 .dump());
    } catch (...) {
      // The server may go away before it answers.
    }
  });
  for (int i = 0; i < 1000 && !(fs::exists(tools / "pid") && fs::file_size(tools / "pid") > 0);
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(tools / "pid"));
  const int status = stop_server();
  job.join();
  EXPECT_TRUE(WIFEXITED(status)) << status;
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(out)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"backup.dump"});
  EXPECT_EQ(read(out / "backup.dump"), "old");
}

// The program as a user starts it, with a PATH and an XDG_RUNTIME_DIR where
// another local user (`nobody`) has planted things.
class PlantedServeTest : public zv::testing::ServeFixture {
 protected:
  static constexpr uid_t kOtherUser = 65534;
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "files of another user need root";
    pg_ = zv::testing::PgPeer::from_env();
    ZV_REQUIRE_PEER(pg_);
    if (!std::getenv("ZV_KEYRING_BUS")) ZV_PEER_SKIP() << "the keyring peer keeps the saved password";
    char tmpl[] = "/tmp/zv-planted-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    top_ = tmpl;
  }
  void TearDown() override {
    ServeFixture::TearDown();
    std::error_code ec;
    if (!top_.empty()) fs::remove_all(top_, ec);
  }
  void start(std::vector<std::pair<std::string, std::string>> env) {
    env.emplace_back("DBUS_SESSION_BUS_ADDRESS", std::getenv("ZV_KEYRING_BUS"));
    start_server(env);
  }
  json ipc_json(const std::string& command, const json& args) {
    return json::parse(ServeFixture::ipc(command, args.dump()).body, nullptr, false);
  }
  std::string open_pg_session() {
    return open_session({.name = "Backup DB",
                         .config = peer_config(zv::core::EngineKind::postgres, *pg_),
                         .environment = "Development",
                         .password = pg_->password});
  }
  json backup(const std::string& session, const fs::path& target) {
    return ipc_json("backup_database",
                    {{"sessionId", session},
                     {"options", {{"format", "custom"}, {"database", pg_->database}}},
                     {"path", target.string()},
                     {"jobId", "b"}});
  }

  std::optional<zv::testing::PgPeer> pg_;
  fs::path top_;
};

// Another user's pg_dump, last on PATH and claiming the server's own major
// version (which the choice prefers), is passed over for the system's own.
TEST_F(PlantedServeTest, AnotherUsersToolOnThePathIsNotRun) {
  const fs::path planted = top_ / "bin";
  fs::create_directories(planted);
  const fs::path mark = top_ / "ran";
  for (const char* name : {"pg_dump", "pg_restore", "psql"}) {
    const fs::path tool = planted / name;
    std::ofstream(tool) << "#!/bin/sh\necho \"$0\" >> " << mark.string() << "\necho '" << name
                        << " (PostgreSQL) 15.0'\n";
    fs::permissions(tool, fs::perms(0755));
    ASSERT_EQ(::chown(tool.c_str(), kOtherUser, kOtherUser), 0);
  }
  start({{"PATH", "/usr/bin:/bin:" + planted.string()}});
  const std::string session = open_pg_session();
  ASSERT_FALSE(session.empty());
  const json plan = ipc_json("backup_plan", {{"sessionId", session}});
  ASSERT_EQ(plan["tools"].size(), 3u) << plan.dump();
  for (const json& tool : plan["tools"]) {
    EXPECT_TRUE(tool["path"].is_string()) << tool.dump();
    EXPECT_FALSE(tool.value("path", "").starts_with(planted.string())) << tool.dump();
  }
  const json answer = backup(session, top_ / "db.dump");
  EXPECT_TRUE(answer.value("tool", std::string()).starts_with("pg_dump ")) << answer.dump();
  EXPECT_FALSE(fs::exists(mark)) << read(mark);
}

// With XDG_RUNTIME_DIR a folder others share, another user's link in the
// program's place there would have the first backup sweep "leftovers" where
// it leads; the program keeps its tools' files in its data folder instead.
TEST_F(PlantedServeTest, ASharedRuntimeFolderIsNotUsedNorSweptThrough) {
  const fs::path runtime = top_ / "run";
  const fs::path elsewhere = top_ / "elsewhere";
  fs::create_directories(runtime);
  fs::create_directories(elsewhere);
  fs::permissions(runtime, fs::perms(01777));
  fs::create_symlink(elsewhere, runtime / "com.zorvantis.app");
  ASSERT_EQ(::lchown((runtime / "com.zorvantis.app").c_str(), kOtherUser, kOtherUser), 0);
  // A file of the user's that the sweep would take for one of its own.
  const fs::path victim = elsewhere / "zorvantis-notes.txt";
  std::ofstream(victim) << "keep me";
  start({{"XDG_RUNTIME_DIR", runtime.string()}});
  const fs::path tools = top_ / "tools";
  fs::create_directories(tools);
  const fs::path fake = tools / "pg_dump";
  std::ofstream(fake) << "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 'pg_dump (PostgreSQL) 15.4'; exit 0; fi\n"
                      << "dirname \"$PGPASSFILE\" > " << (tools / "private").string() << "\n"
                      << "for a; do case \"$a\" in --file=*) : > \"${a#--file=}\";; esac; done\n";
  fs::permissions(fake, fs::perms::owner_all);
  const json set = ipc_json("save_settings", {{"settings", {{"backup_tools", {{"pg_dump", fake.string()}}}}}});
  ASSERT_FALSE(set.contains("kind")) << set.dump();
  const std::string session = open_pg_session();
  ASSERT_FALSE(session.empty());
  const json answer = backup(session, top_ / "db.dump");
  EXPECT_EQ(answer["tool"], "pg_dump 15.4") << answer.dump();
  EXPECT_EQ(read(tools / "private"), (dir_ / "data" / "com.zorvantis.app" / "tmp").string() + "\n");
  EXPECT_EQ(read(victim), "keep me");
}

}  // namespace
