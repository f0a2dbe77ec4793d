#include "app/state.h"

#include <atomic>
#include <future>
#include <stdexcept>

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

}  // namespace
}  // namespace zv::app
