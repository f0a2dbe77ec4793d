#include "app/state.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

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

// A job's stop runs on its cancel (and at once when the cancel came first),
// never for a newer job under the same id, and not once the job finished;
// finish waits for a stop under way, so the stop may refer to what the job owns.
TEST(TransferRegistryStops, StopRunsOnCancelAndNeverAfterFinish) {
  TransferRegistry registry;
  std::atomic<int> stops{0};

  auto flag = registry.start("j");
  registry.stop_with("j", flag, [&] { ++stops; });
  EXPECT_EQ(stops.load(), 0);
  EXPECT_TRUE(registry.cancel("j"));
  EXPECT_EQ(stops.load(), 1);
  registry.finish("j", flag);
  EXPECT_FALSE(registry.cancel("j"));
  EXPECT_EQ(stops.load(), 1);

  auto early = registry.start("k");
  EXPECT_TRUE(registry.cancel("k"));
  registry.stop_with("k", early, [&] { ++stops; });
  EXPECT_EQ(stops.load(), 2) << "a cancel that came first stops at once";
  registry.finish("k", early);

  auto old = registry.start("m");
  auto newer = registry.start("m");
  registry.stop_with("m", old, [&] { ++stops; });
  EXPECT_TRUE(registry.cancel("m"));
  EXPECT_EQ(stops.load(), 2) << "the older job's stop is not the newer one's";
  registry.finish("m", newer);

  auto slow = registry.start("s");
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> stopping{false};
  registry.stop_with("s", slow, [&] {
    stopping = true;
    entered.set_value();
    released.wait();
    stopping = false;
  });
  std::thread canceller([&] { (void)registry.cancel("s"); });
  entered.get_future().wait();
  std::thread finisher([&] { registry.finish("s", slow); });
  release.set_value();
  finisher.join();
  EXPECT_FALSE(stopping.load()) << "finish returned while the stop ran";
  canceller.join();
  registry.cancel_all();
  EXPECT_EQ(stops.load(), 2);
}

}  // namespace
}  // namespace zv::app
