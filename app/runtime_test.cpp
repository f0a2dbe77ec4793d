/*
 * Checks that ordered tasks neither overlap nor change places, although eight blocking threads are
 * free to take them.
 */
#include "app/runtime.h"

#include <mutex>
#include <vector>

#include <gtest/gtest.h>

namespace zv::app {
namespace {

TEST(RuntimeTest, OrderedBlockingTasksRunOneAtATimeInOrder) {
  constexpr int kTasks = 2000;
  std::mutex mu;
  std::vector<int> order;
  int running = 0;
  int most_at_once = 0;
  {
    Runtime rt(2, 8);
    for (int i = 0; i < kTasks; ++i) {
      rt.spawn_blocking_ordered([&, i] {
        {
          std::lock_guard lock(mu);
          most_at_once = std::max(most_at_once, ++running);
          order.push_back(i);
        }
        // The lock is dropped between raising and lowering `running`, so a task overlapping this
        // one could enter and push the count to 2.
        std::lock_guard lock(mu);
        --running;
      });
    }
    rt.join();  // every task given before join runs
  }
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kTasks));
  for (int i = 0; i < kTasks; ++i) ASSERT_EQ(order[i], i);
  EXPECT_EQ(most_at_once, 1);
}

}  // namespace
}  // namespace zv::app
