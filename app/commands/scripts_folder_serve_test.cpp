// Black-box: the scripts folder through the real binary, its watcher picking
// up an editor's saves by itself.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <sqlite3.h>

#include "testing/serve_fixture.h"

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

}  // namespace
