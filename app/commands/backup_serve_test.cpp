// Black-box: a backup job through the real binary in serve mode, and what is
// left of its tool when the program is told to stop in the middle of it.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
  for (const char* folder : {"home", "shared", "theirs"}) fs::create_directories(top_ / folder);
  ASSERT_EQ(::chmod((top_ / "home").c_str(), 0700), 0);
  ASSERT_EQ(::chmod((top_ / "shared").c_str(), 01777), 0);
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
  const fs::path ran = top_ / "ran";
  wrap_tools({{"psql", "echo psql >> '" + ran.string() + "'"},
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

}  // namespace
