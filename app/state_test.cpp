#include "app/state.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace zv::app {
namespace {

// Threads handed to the registry outlive the call that started them but not
// the registry: its end joins every one, a throwing one included, and one
// started after others have ended reaps them on the way.
TEST(TransferRegistryThreads, EveryThreadHasEndedWhenTheRegistryGoes) {
  constexpr int kThreads = 8;
  std::atomic<int> ran{0};
  std::atomic<int> quick{0};
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  {
    TransferRegistry registry;
    ASSERT_TRUE(registry.spawn([&] { ++quick; }));
    for (int i = 0; i < kThreads; ++i) {
      ASSERT_TRUE(registry.spawn([&, i] {
        released.wait();
        ++ran;
        if (i == 0) throw std::runtime_error("side failed");
      }));
    }
    go.set_value();
  }
  EXPECT_EQ(quick.load(), 1);
  EXPECT_EQ(ran.load(), kThreads);
}

// A job that has not ended by the time the process exits leaves its partial
// output to shutdown: only files still held are removed, a released one stays.
TEST(TransferRegistryFiles, ShutdownRemovesOnlyTheFilesStillHeld) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("zv-held-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string partial = (dir / ".out.partial").string();
  const std::string kept = (dir / "out").string();
  std::ofstream(partial) << "half";
  std::ofstream(kept) << "done";
  TransferRegistry registry;
  registry.hold_file(partial);
  registry.hold_file(kept);
  registry.release_file(kept);
  registry.remove_held_files();
  EXPECT_FALSE(std::filesystem::exists(partial));
  EXPECT_TRUE(std::filesystem::exists(kept));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zv::app
