/*
 * Runs FolderWatcher against a real temporary folder and counts its callbacks. The fixture makes a
 * fresh folder for each test and keeps the count in an atomic, since the callback runs on the
 * watcher's thread. Tests change files, wait past the settle time and compare the count. Each
 * watcher is a local of its test, so its thread is joined before the fixture it points to goes
 * away.
 */
#include "app/folder_watch.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

namespace zv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FolderWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template must be a writable array.
    char tmpl[] = "/tmp/zv-watch-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The filter refuses hidden names at any depth: ".hidden.tmp" by its first character, "a/.b" by
  // the "/." inside it. A failed start fails the test and gives null.
  std::unique_ptr<FolderWatcher> watch(bool recursive) {
    auto w = FolderWatcher::start({dir_.string(), recursive,
                                   [](std::string_view rel) {
                                     return rel.find("/.") == std::string_view::npos &&
                                            rel.front() != '.';
                                   },
                                   [this] { calls_.fetch_add(1); }, 1000ms});
    EXPECT_TRUE(w.has_value());
    return w ? std::move(*w) : nullptr;
  }
  void write(const fs::path& rel) {
    fs::create_directories((dir_ / rel).parent_path());
    std::ofstream(dir_ / rel) << "x";
  }
  fs::path dir_;
  std::atomic<int> calls_{0};
};

TEST_F(FolderWatch, ABurstIsOneCallAndHiddenNamesDoNotCount) {
  auto w = watch(false);
  for (int i = 0; i < 10; ++i) {
    write("a.sql");
    std::this_thread::sleep_for(30ms);
  }
  // A long settle time keeps the burst one even on a loaded machine.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(calls_.load(), 1);
  write(".hidden.tmp");
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(calls_.load(), 1);
}

TEST_F(FolderWatch, RecursiveWatchesSeeNewSubFoldersButNotHiddenOnes) {
  auto w = watch(true);
  fs::create_directories(dir_ / "new" / "deeper");
  std::this_thread::sleep_for(2000ms);
  // Creating the folders may count by itself, so the checks below are relative to the count
  // reached here.
  const int after_mkdir = calls_.load();
  write("new/deeper/b.sql");
  std::this_thread::sleep_for(2000ms);
  EXPECT_EQ(calls_.load(), after_mkdir + 1);
  write(".git/objects/c");
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(calls_.load(), after_mkdir + 1);
}

TEST_F(FolderWatch, AFolderMovedInWithFilesCounts) {
  // Only files count here, so the folder's own event is not what counts.
  auto w = FolderWatcher::start({dir_.string(), true,
                                 [](std::string_view rel) { return rel.ends_with(".sql"); },
                                 [this] { calls_.fetch_add(1); }, 200ms});
  ASSERT_TRUE(w.has_value());
  const fs::path outside = dir_.string() + "-outside";
  fs::create_directories(outside / "q1");
  std::ofstream(outside / "q1" / "a.sql") << "x";
  // The file is there before the move, so no write inside the watched folder announces it.
  fs::rename(outside, dir_ / "reports");
  // Polls for up to 5 s (50 times 100 ms) and stops at the first call.
  for (int n = 0; n < 50 && calls_.load() == 0; ++n) std::this_thread::sleep_for(100ms);
  EXPECT_GE(calls_.load(), 1);
}

TEST_F(FolderWatch, AMissingFolderCannotBeWatched) {
  EXPECT_FALSE(FolderWatcher::start({(dir_ / "missing").string(), false,
                                     [](std::string_view) { return true; }, [] {}})
                   .has_value());
}

}  // namespace
}  // namespace zv::app
