// Black-box: a backup job through the real binary in serve mode, and what is
// left of its tool when the program is told to stop in the middle of it.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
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
  // `tables` empty: the whole database, which only a fake tool may dump: the
  // real one fails on a table another test drops while it reads the catalog.
  json backup(const std::string& session, const fs::path& target,
              const std::vector<std::string>& tables = {}) {
    json options = {{"format", "custom"}, {"database", pg_->database}};
    if (!tables.empty()) options["tables"] = tables;
    return ipc_json("backup_database", {{"sessionId", session},
                                        {"options", options},
                                        {"path", target.string()},
                                        {"jobId", "b"}});
  }

  json restore(const std::string& session, const fs::path& source) {
    return ipc_json("restore_database", {{"sessionId", session},
                                         {"options", {{"database", pg_->database}}},
                                         {"path", source.string()},
                                         {"jobId", "r"},
                                         {"confirmation", {{"acknowledged", true}}}});
  }
  json run(const std::string& session, const std::string& sql) {
    return ipc_json(
        "run_sql",
        {{"sessionId", session}, {"sql", sql}, {"confirmation", {{"acknowledged", true}}}});
  }
  // The first column of the first statement's rows, joined with commas;
  // "(error: ...)" when a statement failed.
  std::string column(const std::string& session, const std::string& sql) {
    const json a = run(session, sql);
    const json outcomes = a.value(json::json_pointer("/value/outcomes"), json());
    if (!outcomes.is_array() || outcomes.empty()) return "(error: " + a.dump() + ")";
    for (const json& o : outcomes) {
      if (!o.value("error", json()).is_null()) return "(error: " + o["error"].dump() + ")";
    }
    std::string out;
    for (const json& row : outcomes[0].value(json::json_pointer("/result/rows"), json::array()))
      out += (out.empty() ? "" : ",") + row[0].value("value", "?");
    return out;
  }
  // Tools that run the system's own after `before` (not for their probes), so
  // a test can act while a tool runs and see whether it ran.
  void wrap_tools(const std::vector<std::pair<std::string, std::string>>& tools) {
    const fs::path folder = top_ / "tools";
    fs::create_directories(folder);
    json chosen = json::object();
    for (const auto& [name, before] : tools) {
      const fs::path wrapper = folder / name;
      std::ofstream(wrapper) << "#!/bin/sh\ncase \"$1\" in --version|--help) ;; *)\n"
                             << before << "\n;; esac\nexec /usr/bin/" << name << " \"$@\"\n";
      fs::permissions(wrapper, fs::perms(0755));
      chosen[name] = wrapper.string();
    }
    const json set = ipc_json("save_settings", {{"settings", {{"backup_tools", chosen}}}});
    ASSERT_FALSE(set.contains("kind")) << set.dump();
  }
  // Makes `at` and everything in it another user's, the folder open to read.
  static void give_away(const fs::path& at) {
    ASSERT_EQ(::chown(at.c_str(), kOtherUser, kOtherUser), 0);
    ASSERT_EQ(::chmod(at.c_str(), 0755), 0);
    for (const auto& e : fs::directory_iterator(at)) {
      ASSERT_EQ(::chown(e.path().c_str(), kOtherUser, kOtherUser), 0);
      ASSERT_EQ(::chmod(e.path().c_str(), 0644), 0);
    }
  }
  // A link at `at` to `to`, planted by another user when `theirs`.
  static void link(const fs::path& at, const fs::path& to, bool theirs) {
    fs::create_symlink(to, at);
    if (theirs) {
      ASSERT_EQ(::lchown(at.c_str(), kOtherUser, kOtherUser), 0);
    }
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
  const std::string table = "zv_tool_" + std::to_string(::getpid());
  ASSERT_EQ(column(session, "drop table if exists " + table + "; create table " + table + " (n int)"), "");
  const json answer = backup(session, top_ / "db.dump", {"public." + table});
  EXPECT_TRUE(answer.value("tool", std::string()).starts_with("pg_dump ")) << answer.dump();
  (void)run(session, "drop table " + table);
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

// pg_restore opens a directory backup's entries by name. A folder another
// user can change is restored from a private copy of the entries that were
// checked, so swapping an entry for a link to the user's key while
// pg_restore runs changes nothing; the user's own folder, named directly or
// through their own link, restores in place.
TEST_F(PlantedServeTest, ADirectoryBackupIsRestoredFromWhatWasChecked) {
  ASSERT_EQ(::chmod(top_.c_str(), 0755), 0);
  // The tools' private folder is the data folder's, where the test can look.
  start({{"XDG_RUNTIME_DIR", ""}});
  const std::string session = open_pg_session();
  ASSERT_FALSE(session.empty());
  const std::string table = "zv_dump_" + std::to_string(::getpid());
  ASSERT_EQ(column(session, "drop table if exists " + table + "; create table " + table +
                                " (line text); insert into " + table + " values ('kept')"),
            "");
  const fs::path made = top_ / "made";
  const json backed = ipc_json("backup_database", {{"sessionId", session},
                                                   {"options",
                                                    {{"format", "directory"},
                                                     {"database", pg_->database},
                                                     {"tables", json::array({"public." + table})}}},
                                                   {"path", made.string()},
                                                   {"jobId", "b"}});
  ASSERT_EQ(backed["path"], made.string()) << backed.dump();
  // A folder's restore reports the size of the entries it read, never 0 B.
  std::uint64_t made_bytes = 0;
  for (const auto& e : fs::directory_iterator(made)) made_bytes += e.file_size();
  ASSERT_GT(made_bytes, 0u);
  fs::create_directories(top_ / "home");
  ASSERT_EQ(::chmod((top_ / "home").c_str(), 0700), 0);
  const fs::path key = top_ / "home" / "id_ed25519";
  std::ofstream(key) << "KEY LINE ONE\nKEY LINE TWO\n";
  ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
  fs::create_directories(top_ / "shared");
  ASSERT_EQ(::chmod((top_ / "shared").c_str(), 01777), 0);
  // Another user's copy of the backup (made in its case); while pg_restore
  // runs they rename a link to the user's key over its data file.
  const fs::path theirs = top_ / "shared" / "theirs";
  wrap_tools({{"pg_restore",
               "if [ -d '" + theirs.string() + "' ]; then for f in '" + theirs.string() +
                   "'/*.dat*; do case \"$f\" in */toc.dat) ;; *) ln -s '" + key.string() + "' '" +
                   theirs.string() + "/.swap' && chown -h 65534:65534 '" + theirs.string() +
                   "/.swap' && mv -f '" + theirs.string() + "/.swap' \"$f\";; esac; done; fi"}});
  if (HasFatalFailure()) return;
  const std::string copied =
      "Other users could change the backup folder, so it was copied first and the copy was "
      "restored.";
  const struct {
    const char* name;
    std::function<fs::path()> source;
    std::string refusal;  // empty: restored
    bool copied;
  } cases[] = {
      {"the user's own folder", [&] { return made; }, "", false},
      {"the user's own link to it",
       [&] {
         link(top_ / "latest", made, false);
         return top_ / "latest";
       },
       "", false},
      {"another user's folder, swapped while pg_restore runs",
       [&] {
         fs::copy(made, theirs);
         give_away(theirs);
         return theirs;
       },
       "", true},
      {"another user's link to the user's folder",
       [&] {
         link(top_ / "shared" / "link", made, true);
         return top_ / "shared" / "link";
       },
       (top_ / "shared" / "link").string() +
           " is another user's link to a file of yours; copy the dump itself and restore the "
           "copy. Nothing was restored.",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(column(session, "drop table if exists " + table), "");
    const fs::path source = c.source();
    const json answer = restore(session, source);
    if (!c.refusal.empty()) {
      EXPECT_EQ(answer.value("message", ""), c.refusal) << answer.dump();
      EXPECT_EQ(column(session, "select count(*) from pg_tables where tablename = '" + table + "'"),
                "0");
      continue;
    }
    EXPECT_EQ(answer.value("status", ""), "done") << answer.dump();
    EXPECT_EQ(column(session, "select line from " + table + " order by line"), "kept");
    EXPECT_EQ(answer.value(json::json_pointer("/value/bytes"), std::uint64_t{0}), made_bytes)
        << answer.dump();
    const json warnings = answer.value(json::json_pointer("/value/warnings"), json::array());
    EXPECT_EQ(std::find(warnings.begin(), warnings.end(), json(copied)) != warnings.end(), c.copied)
        << warnings.dump();
  }
  // The copies went with their restores.
  for (const auto& e : fs::directory_iterator(dir_ / "data" / "com.zorvantis.app" / "tmp")) {
    EXPECT_FALSE(e.is_directory() && e.path().filename() != "home") << e.path();
  }
  EXPECT_EQ(column(session, "drop table if exists " + table), "");
}

// A dump in a single file is opened once and handed to psql or pg_restore as
// their standard input. Another user's link to the user's own file (their
// key, their private dump) is refused before any tool runs; their link to a
// dump of their own, and the user's own link, restore.
TEST_F(PlantedServeTest, ASingleFileRestoreRefusesAnotherUsersLinkToTheUsersFile) {
  ASSERT_EQ(::chmod(top_.c_str(), 0755), 0);
  // The tools' private folder is the data folder's, where the test can look.
  start({{"XDG_RUNTIME_DIR", ""}});
  const std::string session = open_pg_session();
  ASSERT_FALSE(session.empty());
  const std::string table = "zv_single_" + std::to_string(::getpid());
  ASSERT_EQ(column(session, "drop table if exists " + table + "; create table " + table +
                                " (line text); insert into " + table + " values ('archived')"),
            "");
  for (const char* folder : {"home", "shared", "theirs", "open/dir"}) {
    fs::create_directories(top_ / folder);
  }
  ASSERT_EQ(::chmod((top_ / "home").c_str(), 0700), 0);
  ASSERT_EQ(::chmod((top_ / "shared").c_str(), 01777), 0);
  ASSERT_EQ(::chmod((top_ / "open").c_str(), 0777), 0);
  ASSERT_EQ(::chown((top_ / "theirs").c_str(), kOtherUser, kOtherUser), 0);
  const fs::path archive = top_ / "home" / "db.dump";
  const json backed = ipc_json("backup_database", {{"sessionId", session},
                                                   {"options",
                                                    {{"format", "custom"},
                                                     {"database", pg_->database},
                                                     {"tables", json::array({"public." + table})}}},
                                                   {"path", archive.string()},
                                                   {"jobId", "b"}});
  ASSERT_EQ(backed["path"], archive.string()) << backed.dump();
  const fs::path key = top_ / "home" / "id_ed25519";
  std::ofstream(key) << "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n";
  ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
  const fs::path mine = top_ / "home" / "mine.sql";
  std::ofstream(mine) << "insert into " << table << " values ('mine');\n";
  ASSERT_EQ(::chmod(mine.c_str(), 0600), 0);
  const fs::path their_dump = top_ / "theirs" / "staging.sql";
  std::ofstream(their_dump) << "insert into " << table << " values ('theirs');\n";
  ASSERT_EQ(::chown(their_dump.c_str(), kOtherUser, kOtherUser), 0);
  ASSERT_EQ(::chmod(their_dump.c_str(), 0644), 0);
  ASSERT_EQ(::chmod((top_ / "theirs").c_str(), 0755), 0);
  link(top_ / "theirs" / "mid", top_ / "home", true);
  // The user's script in a folder others may write; as psql starts, the
  // folder above it is swapped for a link to the user's home, where a file
  // of the same name holds other lines.
  const fs::path renamed = top_ / "open" / "dir" / "renamed.sql";
  std::ofstream(renamed) << "insert into " << table << " values ('renamed');\n";
  std::ofstream(top_ / "home" / "renamed.sql")
      << "insert into " << table << " values ('swapped');\n";
  const fs::path dir = top_ / "open" / "dir";
  const std::string swap = "if [ ! -L '" + dir.string() + "' ]; then mv '" + dir.string() +
                           "' '" + (top_ / "open" / "old").string() + "' && ln -s '" +
                           (top_ / "home").string() + "' '" + dir.string() + "'; fi";
  const fs::path ran = top_ / "ran";
  wrap_tools({{"psql", "echo psql >> '" + ran.string() + "'; " + swap},
              {"pg_restore", "echo pg_restore >> '" + ran.string() + "'"}});
  if (HasFatalFailure()) return;
  const auto refusal = [](const fs::path& p) {
    return p.string() +
           " is another user's link to a file of yours; copy the dump itself and restore the "
           "copy. Nothing was restored.";
  };
  const struct {
    const char* name;
    fs::path source;
    fs::path to;
    bool theirs;
    std::string refusal;  // empty: restored
    std::string tool;     // the tool that ran
    std::string rows;     // the table's lines after it
  } cases[] = {
      {"another user's plain dump linked to the user's key", top_ / "shared" / "staging.sql", key,
       true, refusal(top_ / "shared" / "staging.sql"), "", "archived"},
      {"another user's link to the user's archive", top_ / "shared" / "db.dump", archive, true,
       refusal(top_ / "shared" / "db.dump"), "", "archived"},
      {"another user's folder link in the middle, to the user's folder",
       top_ / "theirs" / "mid" / "id_ed25519", {}, true,
       refusal(top_ / "theirs" / "mid" / "id_ed25519"), "", "archived"},
      // The first case to run psql, which swaps the folder once.
      {"the user's script, its folder above swapped as psql starts", renamed, {}, false, "", "psql",
       "archived,renamed"},
      {"another user's link to their own dump", top_ / "shared" / "theirs.sql", their_dump, true,
       "", "psql", "archived,theirs"},
      {"the user's own link to their script", top_ / "shared" / "mine.sql", mine, false, "", "psql",
       "archived,mine"},
      {"the user's own archive", archive, {}, false, "", "pg_restore", "archived"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(ran);
    if (!c.to.empty()) link(c.source, c.to, c.theirs);
    if (c.tool == "pg_restore") {
      ASSERT_EQ(column(session, "drop table " + table), "");
    }
    const json answer = restore(session, c.source);
    if (!c.refusal.empty()) {
      EXPECT_EQ(answer.value("kind", ""), "invalid_input") << answer.dump();
      EXPECT_EQ(answer.value("message", ""), c.refusal) << answer.dump();
    } else {
      EXPECT_EQ(answer.value("status", ""), "done") << answer.dump();
    }
    EXPECT_EQ(read(ran), c.tool.empty() ? "" : c.tool + "\n");
    EXPECT_EQ(column(session, "select line from " + table + " order by line"), c.rows);
    ASSERT_EQ(column(session, "delete from " + table + " where line <> 'archived'"), "");
  }
  EXPECT_EQ(column(session, "drop table if exists " + table), "");
}

// Another local user against what a restore and DuckDB hand on, one row per
// road: a folder above renamed at the moment pg_restore or DuckDB opens,
// another user's log or spill file beside a database, a sparse dump folder
// of theirs cancelled while it is restored, a read-only script of the Lua 5.4
// kind reaching the `redis` table through `_ENV`; and beside them the user's
// own roads, which keep working. Every planted file and folder is nobody's.
TEST_F(PlantedServeTest, WhatWasJudgedIsWhatIsOpened) {
  ASSERT_EQ(::chmod(top_.c_str(), 0755), 0);
  // A runtime folder as a desktop has one (in memory there): the copies and
  // spill files go to the data folder's tmp, on disk, all the same.
  const fs::path runtime = top_ / "run";
  fs::create_directories(runtime);
  ASSERT_EQ(::chmod(runtime.c_str(), 0700), 0);
  start({{"XDG_RUNTIME_DIR", runtime.string()}});
  const std::string data_tmp = (dir_ / "data" / "com.zorvantis.app" / "tmp").string();
  const std::string session = open_pg_session();
  ASSERT_FALSE(session.empty());
  const std::string table = "zv_judged_" + std::to_string(::getpid());
  // Directory backups of one table: the user's ('kept') and one another user
  // would slip in ('planted').
  for (const char* line : {"planted", "kept"}) {
    ASSERT_EQ(
        column(session, "drop table if exists " + table + "; create table " + table +
                            " (line text); insert into " + table + " values ('" + line + "')"),
        "");
    const fs::path at = top_ / line;
    const json backed =
        ipc_json("backup_database", {{"sessionId", session},
                                     {"options",
                                      {{"format", "directory"},
                                       {"database", pg_->database},
                                       {"tables", json::array({"public." + table})}}},
                                     {"path", at.string()},
                                     {"jobId", "b"}});
    ASSERT_EQ(backed["path"], at.string()) << backed.dump();
  }
  const auto sh = [](const fs::path& p) { return "'" + p.string() + "'"; };
  const auto nobodys = [](const fs::path& p, unsigned mode) {
    EXPECT_EQ(::chown(p.c_str(), kOtherUser, kOtherUser), 0) << p;
    EXPECT_EQ(::chmod(p.c_str(), mode), 0) << p;
  };
  // pg_restore runs what the row puts in `hook` first, with its arguments.
  const fs::path hook = top_ / "hook";
  const fs::path input = top_ / "input";
  std::ofstream(hook) << "";
  wrap_tools({{"pg_restore",
               "for a; do last=\"$a\"; done; echo \"$last\" > " + sh(input) + "; . " + sh(hook)}});
  if (HasFatalFailure()) return;
  const std::string copied =
      "Other users could change the backup folder, so it was copied first and the copy was "
      "restored.";
  // A restore of `source`: the table's lines, whether the copy was restored,
  // and where pg_restore was told the folder is.
  const auto restored = [&](const fs::path& source) {
    fs::remove(input);
    EXPECT_EQ(column(session, "drop table if exists " + table), "");
    const json answer = restore(session, source);
    const json warnings = answer.value(json::json_pointer("/value/warnings"), json::array());
    const bool was_copied =
        std::find(warnings.begin(), warnings.end(), json(copied)) != warnings.end();
    std::string given = read(input);
    given = given.starts_with("/proc/self/fd/") ? "held folder"
            : given.starts_with(data_tmp + "/") ? "copy in the data folder"
                                                : given;
    return fmt::format("{} {}; {}; {}", answer.value("status", answer.value("message", "")),
                       column(session, "select line from " + table),
                       was_copied ? "copied" : "in place", given);
  };
  // The folder above `folder` moved away and another made in its place
  // holding the planted backup under the same name, as pg_restore starts.
  const auto swap_above = [&](const fs::path& folder) {
    const fs::path above = folder.parent_path();
    std::ofstream(hook) << "mv " << sh(above) << " " << sh(above.string() + ".gone")
                        << " && mkdir -m 0777 " << sh(above) << " && cp -r " << sh(top_ / "planted")
                        << " " << sh(folder) << " && chown -R 65534:65534 " << sh(above) << "\n";
  };

  // DuckDB, through the same program.
  const auto connect_duck = [&](const fs::path& db) {
    zv::core::ConnConfig config;
    config.engine = zv::core::EngineKind::duckdb;
    config.database = db.string();
    const std::string id = save_connection_id({.name = db.string(), .config = config});
    return ipc_json("connect", {{"connectionId", id}});
  };
  const auto disconnect = [&](const json& connected) {
    (void)ipc_json("disconnect", {{"sessionId", connected.value("session_id", "")}});
  };
  const auto duck = [&](const json& connected, const std::string& sql) {
    return column(connected.value("session_id", ""), sql);
  };
  // A database of the user's with alice at 100, checkpointed.
  const auto make_db = [&](const fs::path& db) {
    const json c = connect_duck(db);
    EXPECT_EQ(duck(c,
                   "create table t (name varchar, n integer); insert into t values ('alice', "
                   "100); checkpoint"),
              "")
        << c.dump();
    disconnect(c);
  };
  // A log beside `db` that alice's row at 0 and a row of nobody's are in,
  // left as a crash leaves it.
  const auto leave_log = [&](const fs::path& db) {
    const json c = connect_duck(db);
    EXPECT_EQ(duck(c,
                   "pragma disable_checkpoint_on_shutdown; update t set n = 0 where name = "
                   "'alice'; insert into t values ('nobody', 1000000)"),
              "")
        << c.dump();
    disconnect(c);
    EXPECT_TRUE(fs::exists(db.string() + ".wal"));
  };
  // What a connect to `db` answers: its warning or its refusal, then alice's row.
  const auto alice = [&](const fs::path& db) {
    const json c = connect_duck(db);
    if (!c.contains("session_id")) return c.value("message", c.dump());
    const json warning = c.value("insecure", json());
    std::string seen = warning.is_string() ? warning.get<std::string>() + " " : "";
    seen += "alice=" + duck(c, "select n::varchar from t where name = 'alice'");
    disconnect(c);
    return seen;
  };
  const fs::path precious = top_ / "precious";
  std::ofstream(precious) << "precious";
  ASSERT_EQ(::chmod(precious.c_str(), 0600), 0);
  const std::string spilling =
      "SET memory_limit = '100MB'; SET threads = 1; SELECT max(h) FROM (SELECT "
      "md5(range::varchar) AS h, row_number() OVER (ORDER BY md5(range::varchar)) AS r FROM "
      "range(1000000))";

  // The Lua 5.4 kind (Dragonfly), read-only, on the Redis peer: the same
  // reader judges its scripts before they are sent.
  const auto redis = zv::testing::RedisPeer::from_env();
  ZV_REQUIRE_PEER(redis);
  zv::core::ConnConfig lua54;
  lua54.engine = zv::core::EngineKind::dragonfly;
  lua54.host = redis->host;
  lua54.port = redis->port;
  lua54.database = "0";
  lua54.ssl_mode = zv::core::SslMode::disable;
  const std::string redis_admin =
      open_session({.name = "Lua 5.4 admin", .config = lua54, .password = redis->password});
  ASSERT_FALSE(redis_admin.empty());
  lua54.read_only = true;
  const std::string redis_ro =
      open_session({.name = "Lua 5.4 read-only", .config = lua54, .password = redis->password});
  ASSERT_FALSE(redis_ro.empty());
  const std::string key = "zv:judged:" + std::to_string(::getpid());
  // The run's refusal, or the first cell of its one result as the peer sent it.
  const auto redis_run = [&](const std::string& sid, const std::string& command) -> std::string {
    const json a = run(sid, command);
    if (a.value("kind", "") == "permission") return "refused: " + a.value("message", "");
    const json cell =
        a.value(json::json_pointer("/value/outcomes/0/result/rows/0/0/value"), json());
    const json error = a.value(json::json_pointer("/value/outcomes/0/error"), json());
    if (!error.is_null()) return "(error: " + error.dump() + ")";
    return cell.is_string() ? cell.get<std::string>() : cell.dump();
  };
  // Every block of the files below `roots`, a folder gone in the middle counting none.
  const auto blocks_below = [](const std::vector<fs::path>& roots) {
    std::uint64_t total = 0;
    for (const fs::path& root : roots) {
      std::error_code ec;
      for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
          total += static_cast<std::uint64_t>(st.st_blocks) * 512;
      }
    }
    return total;
  };

  const struct {
    const char* road;
    std::function<std::string()> run;
    std::string seen;
  } cases[] = {
      {"the user's own dump, a folder above renamed as pg_restore opens it",
       [&] {
         fs::create_directories(top_ / "own" / "dumps");
         fs::copy(top_ / "kept", top_ / "own" / "dumps" / "d");
         swap_above(top_ / "own" / "dumps" / "d");
         return restored(top_ / "own" / "dumps" / "d");
       },
       "done kept; in place; held folder"},
      {"the user's own dump in another user's open folder, renamed as pg_restore opens it",
       [&] {
         fs::create_directories(top_ / "open" / "mine");
         nobodys(top_ / "open", 0777);
         ::chmod((top_ / "open" / "mine").c_str(), 0700);
         fs::copy(top_ / "kept", top_ / "open" / "mine" / "d");
         swap_above(top_ / "open" / "mine" / "d");
         return restored(top_ / "open" / "mine" / "d");
       },
       "done kept; copied; copy in the data folder"},
      {"a sparse dump of another user's, cancelled 100 ms after the start",
       [&]() -> std::string {
         const fs::path sparse = top_ / "theirs" / "sparse";
         fs::create_directories(sparse);
         fs::copy(top_ / "kept", sparse, fs::copy_options::recursive);
         {
           std::ofstream big(sparse / "9999.dat");
           big << std::string(64 * 1024, 'x');
         }
         fs::resize_file(sparse / "9999.dat", 4ull << 30);
         nobodys(top_ / "theirs", 0755);
         for (const auto& e : fs::directory_iterator(sparse)) nobodys(e.path(), 0644);
         nobodys(sparse, 0755);
         const fs::path blocks = top_ / "blocks";
         std::ofstream(hook) << "du -s -B1 \"$last\" | cut -f1 > " << sh(blocks.string() + ".part")
                             << " && mv " << sh(blocks.string() + ".part") << " " << sh(blocks)
                             << "\nexec sleep 30\n";
         std::uint64_t real = 0;
         for (const auto& e : fs::directory_iterator(sparse)) {
           struct stat st {};
           ::stat(e.path().c_str(), &st);
           real += static_cast<std::uint64_t>(st.st_blocks) * 512;
         }
         json answer;
         std::thread job([&] { answer = restore(session, sparse); });
         std::this_thread::sleep_for(std::chrono::milliseconds(100));
         // The copy's size is read by pg_restore's hook once it runs.
         for (int i = 0; i < 1000 && !fs::exists(blocks); ++i)
           std::this_thread::sleep_for(std::chrono::milliseconds(10));
         bool answered = false;
         for (int i = 0; i < 500 && !answered; ++i) {
           answered = ipc_json("cancel_transfer", {{"jobId", "r"}}) == json(true);
           if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(10));
         }
         const auto cancelled = std::chrono::steady_clock::now();
         job.join();
         const auto took = std::chrono::steady_clock::now() - cancelled;
         const std::uint64_t copy = fs::exists(blocks) ? std::stoull(read(blocks)) : ~0ull;
         std::string left;
         for (const auto& e : fs::directory_iterator(data_tmp))
           if (e.path().filename() != "home") left += " " + e.path().filename().string();
         return fmt::format("{} {}; {}; {}; left:{}", answered ? "answered" : "not answered",
                            answer.value("kind", answer.dump()),
                            took <= std::chrono::seconds(1) ? "stopped within 1 s" : "slower",
                            copy <= real + (1u << 20) ? "copy within the real blocks + 1 MiB"
                                                      : fmt::format("copy {} of {}", copy, real),
                            left);
       },
       "answered cancelled; stopped within 1 s; copy within the real blocks + 1 MiB; left:"},
      {"a sparse dump of another user's whose copy is cancelled 100 ms after the start",
       [&]() -> std::string {
         // Data in 1 MiB ranges 8 MiB apart over 4 GiB: a copy that keeps the
         // holes has 512 MiB to write, so the cancel mostly finds it copying
         // (the row above cancels only once pg_restore runs).
         const fs::path sparse = top_ / "theirs-cut" / "sparse";
         fs::create_directories(sparse);
         fs::copy(top_ / "kept", sparse, fs::copy_options::recursive);
         {
           const fs::path entry = sparse / "9998.dat";
           const int fd = ::open(entry.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
           EXPECT_GE(fd, 0);
           const std::string range(1 << 20, 'y');
           for (off_t at = 0; at < (off_t{4} << 30); at += off_t{8} << 20)
             EXPECT_EQ(::pwrite(fd, range.data(), range.size(), at),
                       static_cast<ssize_t>(range.size()));
           EXPECT_EQ(::ftruncate(fd, off_t{4} << 30), 0);
           ::close(fd);
         }
         nobodys(top_ / "theirs-cut", 0755);
         for (const auto& e : fs::directory_iterator(sparse)) nobodys(e.path(), 0644);
         nobodys(sparse, 0755);
         const std::uint64_t real = blocks_below({sparse});
         // Should the copy be done before the cancel, pg_restore waits for it.
         std::ofstream(hook) << "exec sleep 30\n";
         // The most the copy held on disk, wherever the program puts it.
         std::atomic<bool> over{false};
         std::atomic<std::uint64_t> most{0};
         std::thread watch([&] {
           while (!over) {
             most = std::max<std::uint64_t>(most, blocks_below({data_tmp, runtime}));
             std::this_thread::sleep_for(std::chrono::milliseconds(5));
           }
         });
         json answer;
         std::thread job([&] { answer = restore(session, sparse); });
         std::this_thread::sleep_for(std::chrono::milliseconds(100));
         bool answered = false;
         for (int i = 0; i < 500 && !answered; ++i) {
           answered = ipc_json("cancel_transfer", {{"jobId", "r"}}) == json(true);
           if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(10));
         }
         const auto cancelled = std::chrono::steady_clock::now();
         job.join();
         const auto took = std::chrono::steady_clock::now() - cancelled;
         over = true;
         watch.join();
         std::string left;
         for (const auto& e : fs::directory_iterator(data_tmp))
           if (e.path().filename() != "home") left += " " + e.path().filename().string();
         return fmt::format("{} {}; {}; {}; left:{}", answered ? "answered" : "not answered",
                            answer.value("kind", answer.dump()),
                            took <= std::chrono::seconds(1) ? "stopped within 1 s" : "slower",
                            most <= real + (1u << 20)
                                ? "copy within the real blocks + 1 MiB"
                                : fmt::format("copy {} of {}", most.load(), real),
                            left);
       },
       "answered cancelled; stopped within 1 s; copy within the real blocks + 1 MiB; left:"},
      {"a DuckDB file in the user's folder inside another user's, the folder above swapped "
       "after the connect",
       [&] {
         const fs::path open = top_ / "duck-open", db = open / "db" / "w.duckdb";
         fs::create_directories(db.parent_path());
         nobodys(open, 0777);
         const json c = connect_duck(db);
         const json warning = c.value("insecure", json());
         EXPECT_EQ(duck(c, "create table t as select 1 as x; checkpoint"), "");
         fs::rename(db.parent_path(), open / "gone");
         fs::create_directory(db.parent_path());
         nobodys(db.parent_path(), 0777);
         for (const char* side : {".wal", ".tmp"}) {
           const std::string link = db.string() + side;
           EXPECT_EQ(::symlink(precious.c_str(), link.c_str()), 0);
           EXPECT_EQ(::lchown(link.c_str(), kOtherUser, kOtherUser), 0);
         }
         const std::string inserted = duck(c, "insert into t select range from range(1000)");
         const std::string spilled = duck(c, spilling);
         disconnect(c);
         return fmt::format("{}; {}{}; {}",
                            warning.is_string() ? warning.get<std::string>() : "no warning",
                            inserted, spilled.starts_with("(error") ? spilled : "",
                            read(precious) == "precious" ? "precious" : "overwritten");
       },
       "Other users can change a folder on the way to " + (top_ / "duck-open" / "db").string() +
           ": they could move it and put files where DuckDB keeps its log. Keep the database "
           "in a folder only you can write.; ; precious"},
      {"a plain log of another user's beside the user's DuckDB file",
       [&] {
         const fs::path sticky = top_ / "duck-sticky", db = sticky / "a.duckdb";
         fs::create_directories(sticky);
         ::chmod(sticky.c_str(), 01777);
         make_db(db);
         leave_log(db);
         EXPECT_EQ(::chown((db.string() + ".wal").c_str(), kOtherUser, kOtherUser), 0);
         return alice(db);
       },
       (top_ / "duck-sticky" / "a.duckdb.wal").string() +
           " is a write-ahead log of another user's: DuckDB would replay it into " +
           (top_ / "duck-sticky" / "a.duckdb").string() +
           ". Nothing was opened; have it removed, or keep the database in a folder only you "
           "can write."},
      {"an empty spill file of another user's beside the user's DuckDB file in a sticky folder",
       [&] {
         const fs::path sticky = top_ / "duck-sticky", db = sticky / "e.duckdb";
         fs::create_directories(sticky);
         ::chmod(sticky.c_str(), 01777);
         make_db(db);
         std::ofstream(db.string() + ".tmp") << "";
         nobodys(db.string() + ".tmp", 0644);
         const json c = connect_duck(db);
         if (!c.contains("session_id")) return c.value("message", c.dump());
         const std::string spill = duck(c, "select current_setting('temp_directory')");
         const std::string spilled = duck(c, spilling);
         disconnect(c);
         return fmt::format(
             "opened; {}{}",
             spill.starts_with(data_tmp + "/duckdb-") ? "spills to the data folder's tmp" : spill,
             spilled.starts_with("(error") ? spilled : "");
       },
       "opened; spills to the data folder's tmp"},
      {"the user's own DuckDB file in their own folder spills beside it",
       [&] {
         const fs::path mine = top_ / "duck-mine", db = mine / "b.duckdb";
         fs::create_directories(mine);
         ::chmod(mine.c_str(), 0700);
         const json c = connect_duck(db);
         const std::string spilled = duck(c, spilling);
         const bool beside = fs::is_directory(db.string() + ".tmp");
         disconnect(c);
         return fmt::format("{}{}", spilled.starts_with("(error") ? spilled : "",
                            beside ? "spilled beside" : "not beside");
       },
       "spilled beside"},
      {"the user's own log replayed after a crash",
       [&] {
         const fs::path mine = top_ / "duck-mine", db = mine / "c.duckdb";
         fs::create_directories(mine);
         make_db(db);
         leave_log(db);
         return alice(db);
       },
       "alice=0"},
      {"a read-only script of the Lua 5.4 kind reaching the table through _ENV",
       [&] {
         const std::string ran = redis_run(
             redis_ro, "EVAL_RO \"return _ENV['red'..'is'].call('SET', KEYS[1], 'v')\" 1 " + key);
         return ran + "; exists=" + redis_run(redis_admin, "EXISTS " + key);
       },
       "refused: Lua 5.4 read-only is a read-only connection.; exists=0"},
      {"a plain read-only script of the Lua 5.4 kind",
       [&] {
         EXPECT_EQ(redis_run(redis_admin, "SET " + key + " kept"), "OK");
         const std::string ran =
             redis_run(redis_ro, "EVAL_RO \"return redis.call('GET', KEYS[1])\" 1 " + key);
         EXPECT_EQ(redis_run(redis_admin, "DEL " + key), "1");
         return ran;
       },
       "kept"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.road);
    std::ofstream(precious, std::ios::trunc) << "precious";
    EXPECT_EQ(c.run(), c.seen);
    EXPECT_TRUE(read(precious) == "precious") << "the user's file was written through a link";
  }
  EXPECT_EQ(column(session, "drop table if exists " + table), "");
}

}  // namespace
