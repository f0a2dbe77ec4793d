// Black-box: the scripts folder through the real binary, its watcher picking
// up an editor's saves by itself, and a folder another user made again.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "testing/other_user.h"
#include "testing/serve_fixture.h"
#include "testing/skip.h"

namespace {

namespace fs = std::filesystem;
using zv::testing::ServeAnswer;

class ScriptsFolderServeTest : public zv::testing::ServeFixture {
 protected:
  void SetUp() override {
    ServeFixture::SetUp();
    folder_ = dir_ / "scripts";
    fs::create_directories(folder_);
  }
  // An editor's save: a temporary file, then a rename onto the name.
  void save(const fs::path& relative, const std::string& sql) {
    const fs::path target = folder_ / relative;
    fs::create_directories(target.parent_path());
    const fs::path tmp = target.parent_path() / ("." + target.filename().string() + ".swp");
    std::ofstream(tmp) << sql;
    fs::rename(tmp, target);
  }
  std::vector<std::string> names() {
    ServeAnswer list = ipc("list_scripts", "{}");
    std::vector<std::string> out;
    for (const auto& s : list.value.items()) out.push_back(s.find("name")->as_string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Waits (bounded) for the watcher's run: its debounce and the import can take
  // seconds on a loaded machine.
  bool appears(const std::vector<std::string>& want) {
    for (int n = 0; n < 200; ++n) {
      if (names() == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  std::string stored_index() {
    sqlite3* db = nullptr;
    sqlite3_open_v2(db_path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT value FROM kv WHERE key = 'scripts_folder:index'", -1, &s, nullptr);
    std::string out = sqlite3_step(s) == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(s, 0)) : "";
    sqlite3_finalize(s);
    sqlite3_close(db);
    return out;
  }
  // Stops the server and starts it again on the same data folder.
  void restart() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    const fs::path kept = dir_;
    start_server({{"XDG_DATA_HOME", (kept / "data").string()}});
    // The new server's own folder holds only its ready file.
    std::error_code ec;
    fs::remove_all(dir_, ec);
    dir_ = kept;
  }
  fs::path folder_;
};

TEST_F(ScriptsFolderServeTest, TheWatcherPicksUpSavesByItself) {
  ServeAnswer set = ipc("set_scripts_folder", R"({"folder":"  )" + folder_.string() + R"(  "})");
  ASSERT_EQ(set.status, 200u) << set.body;
  EXPECT_EQ(set.value.find("scripts_folder")->as_string(), folder_.string());

  auto events = subscribe();
  auto imported_one = [](const std::string& f) {
    return f.find("\"event\":\"scripts-folder\"") != std::string::npos && f.find("\"imported\":1,") != std::string::npos;
  };
  save("daily.sql", "select 1;\n");
  EXPECT_EQ(events->wait_for(imported_one), 1u);
  EXPECT_TRUE(appears({"daily"}));
  save("reports/q1/summary.sql", "select 2;\n");  // a sub-folder made after the watch began
  EXPECT_TRUE(appears({"daily", "summary"}));

  // Hidden folders never count, and a run finds nothing new there either.
  save(".git/objects/x.sql", "select 3;\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(names(), (std::vector<std::string>{"daily", "summary"}));

  ServeAnswer status = ipc("scripts_folder_status", "{}");
  EXPECT_EQ(status.value.find("folder")->as_string(), folder_.string());
  EXPECT_TRUE(status.value.find("error")->is_null()) << status.body;

  ServeAnswer cleared = ipc("set_scripts_folder", R"({"folder":null})");
  ASSERT_EQ(cleared.status, 200u) << cleared.body;
  EXPECT_EQ(cleared.value.find("scripts_folder")->as_string(), "");
  EXPECT_EQ(stored_index(), "{}");
  EXPECT_TRUE(ipc("scripts_folder_status", "{}").value.find("folder")->is_null());

  ServeAnswer empty = ipc("set_scripts_folder", R"({"folder":""})");
  EXPECT_EQ(empty.message(), "Choose a folder with the folder dialog.");
}

// A scripts folder in a shared place that vanishes and is made again by
// another user gets none of the user's scripts after a restart, and none of
// that user's files are taken in; the user's own folder made again keeps
// working.
TEST_F(ScriptsFolderServeTest, AFolderAnotherUserMadeAgainIsRefusedAfterARestart) {
  if (::geteuid() != 0) ZV_PEER_SKIP() << "needs root to make a folder as another user";
  const fs::path shared = dir_ / "shared";
  fs::create_directories(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const struct {
    const char* road;
    uid_t later_owner;
    bool refused;
  } cases[] = {
      {"made again by nobody", zv::testing::kNobodyUid, true},
      {"made again by the user", ::geteuid(), false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.road);
    const std::string tag = std::to_string(n++);
    const fs::path at = shared / ("scripts-" + tag);
    fs::create_directory(at);
    ServeAnswer set = ipc("set_scripts_folder", R"({"folder":")" + at.string() + R"("})");
    ASSERT_EQ(set.status, 200u) << set.body;
    ServeAnswer saved =
        ipc("save_script", R"({"draft":{"name":"Before )" + tag + R"(","sql":"select 1"}})");
    ASSERT_EQ(saved.status, 200u) << saved.body;
    ServeAnswer synced = ipc("scripts_folder_sync", "{}");
    ASSERT_TRUE(synced.value.find("error")->is_null()) << synced.body;
    ASSERT_TRUE(fs::exists(at / ("Before " + tag + ".sql")));

    fs::remove_all(at);
    ASSERT_EQ(::mkdir(at.c_str(), 0777), 0);
    ASSERT_EQ(::chown(at.c_str(), c.later_owner, c.later_owner), 0);
    ASSERT_EQ(::chmod(at.c_str(), 0777), 0);
    const fs::path planted = at / ("Planted " + tag + ".sql");
    std::ofstream(planted) << "drop table accounts; -- nobody\n";
    ASSERT_EQ(::chown(planted.c_str(), c.later_owner, c.later_owner), 0);
    restart();
    if (HasFatalFailure()) return;

    ServeAnswer after =
        ipc("save_script", R"({"draft":{"name":"After )" + tag + R"(","sql":"select 2"}})");
    ASSERT_EQ(after.status, 200u) << after.body;
    const ServeAnswer again = ipc("scripts_folder_sync", "{}");
    ASSERT_EQ(again.status, 200u) << again.body;
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(at)) files.push_back(e.path().filename().string());
    std::sort(files.begin(), files.end());
    const auto has = [](const std::vector<std::string>& list, const std::string& item) {
      return std::find(list.begin(), list.end(), item) != list.end();
    };
    const bool imported = has(names(), "Planted " + tag);
    if (c.refused) {
      EXPECT_EQ(again.value.find("error")->as_string(),
                at.string() +
                    " now belongs to another user; no script was written there. "
                    "Choose another scripts folder.");
      EXPECT_EQ(files, std::vector<std::string>{"Planted " + tag + ".sql"});
      EXPECT_FALSE(imported);
    } else {
      EXPECT_TRUE(again.value.find("error")->is_null()) << again.body;
      EXPECT_TRUE(has(files, "After " + tag + ".sql"));
      EXPECT_TRUE(imported);
    }
  }
}

// The folder's name made another user's link to a folder root owns and
// anyone may write (/var/tmp, say) while the program is stopped: after the
// restart no script is written there and none of that user's is taken in.
// The user's own link to their own folder, there when it was set, keeps
// working after a restart.
TEST_F(ScriptsFolderServeTest, AFolderNameMadeAnotherUsersLinkIsRefusedAfterARestart) {
  if (::geteuid() != 0) ZV_PEER_SKIP() << "needs root to plant a link as another user";
  const fs::path shared = dir_ / "names";
  fs::create_directories(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const struct {
    const char* road;
    const char* set;   // the name the folder is set by, below the row's own folder
    const char* real;  // the folder made when it was set; when they differ, the
                       // user's link `link` leads to `own` on the way
    bool swapped;      // nobody puts a link at `set` to a fresh root-owned 1777 folder
  } cases[] = {
      {"nobody's link at the folder's name to root's shared folder", "scripts", "scripts", true},
      {"the user's own link on the way to their own folder", "link/scripts", "own/scripts", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.road);
    const std::string tag = std::to_string(n);
    const fs::path base = shared / std::to_string(n++);
    const fs::path at = base / c.set;
    fs::create_directories(base / c.real);
    if (std::string_view(c.set) != c.real)
      fs::create_directory_symlink(base / "own", base / "link");
    ServeAnswer set = ipc("set_scripts_folder", R"({"folder":")" + at.string() + R"("})");
    ASSERT_EQ(set.status, 200u) << set.body;
    ServeAnswer saved =
        ipc("save_script", R"({"draft":{"name":"Before )" + tag + R"(","sql":"select 1"}})");
    ASSERT_EQ(saved.status, 200u) << saved.body;
    ServeAnswer synced = ipc("scripts_folder_sync", "{}");
    ASSERT_TRUE(synced.value.find("error")->is_null()) << synced.body;
    ASSERT_TRUE(fs::exists(at / ("Before " + tag + ".sql")));

    // Where the name leads after the restart, and a script waiting there to
    // be taken in: nobody's in root's shared folder, the user's own in theirs.
    fs::path lands = base / c.real;
    uid_t planter = ::geteuid();
    if (c.swapped) {
      lands = dir_ / ("var-tmp-" + tag);
      ASSERT_EQ(::mkdir(lands.c_str(), 0700), 0);
      ASSERT_EQ(::chmod(lands.c_str(), 01777), 0);
      planter = zv::testing::kNobodyUid;
      fs::remove_all(at);
      fs::create_directory_symlink(lands, at);
      ASSERT_EQ(::lchown(at.c_str(), planter, planter), 0);
    }
    const fs::path planted = lands / ("Planted " + tag + ".sql");
    std::ofstream(planted) << "drop table accounts; -- dropped in while stopped\n";
    ASSERT_EQ(::chown(planted.c_str(), planter, planter), 0);
    restart();
    if (HasFatalFailure()) return;

    ServeAnswer after =
        ipc("save_script", R"({"draft":{"name":"After )" + tag + R"(","sql":"select 2"}})");
    ASSERT_EQ(after.status, 200u) << after.body;
    const ServeAnswer again = ipc("scripts_folder_sync", "{}");
    ASSERT_EQ(again.status, 200u) << again.body;
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(lands))
      files.push_back(e.path().filename().string());
    std::sort(files.begin(), files.end());
    const std::vector<std::string> listed = names();
    const bool imported = std::find(listed.begin(), listed.end(), "Planted " + tag) != listed.end();
    if (c.swapped) {
      EXPECT_EQ(again.value.find("error")->as_string(),
                at.string() +
                    " now belongs to another user; no script was written there. "
                    "Choose another scripts folder.");
      EXPECT_EQ(files, std::vector<std::string>{"Planted " + tag + ".sql"});
      EXPECT_FALSE(imported);
    } else {
      EXPECT_TRUE(again.value.find("error")->is_null()) << again.body;
      // The earlier row's scripts are the user's too, and follow to this folder.
      for (const char* name : {"After ", "Before ", "Planted "})
        EXPECT_NE(std::find(files.begin(), files.end(), name + tag + ".sql"), files.end()) << name;
      EXPECT_TRUE(imported);
    }
  }
}

}  // namespace
