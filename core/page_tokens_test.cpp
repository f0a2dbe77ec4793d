#include "core/page_tokens.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zv::core {
namespace {

using ::testing::HasSubstr;

// Feeds a guard `tail` distinct tokens, then a cycle of `cycle` tokens for
// ever; answers how many tokens it took before the guard stopped the read
// (0: it never did within the bound).
std::size_t steps_to_stop(std::size_t tail, std::size_t cycle, std::size_t bound) {
  PageTokenGuard guard("Cassandra");
  for (std::size_t i = 0; i < bound; ++i) {
    const std::string token =
        i < tail ? "t" + std::to_string(i) : "c" + std::to_string((i - tail) % cycle);
    if (!guard.next(token)) return i + 1;
  }
  return 0;
}

TEST(PageTokenGuard, StopsAtARepeatOrACycleOfAnyLength) {
  const struct {
    std::size_t tail, cycle;
  } cases[] = {{0, 1}, {5, 1}, {0, 2}, {3, 2}, {0, 7}, {10, 100}, {1000, 3}, {1, 5000}};
  for (const auto& c : cases) {
    const std::size_t stopped = steps_to_stop(c.tail, c.cycle, 100'000);
    EXPECT_GT(stopped, c.tail + c.cycle) << c.tail << "/" << c.cycle;
    // Brent's method finds it within a small multiple of the tail and cycle.
    EXPECT_LE(stopped, 4 * (c.tail + c.cycle) + 4) << c.tail << "/" << c.cycle;
  }
}

TEST(PageTokenGuard, DistinctTokensReadOnAndTheErrorNamesTheEngine) {
  PageTokenGuard guard("DynamoDB");
  for (int i = 0; i < 50'000; ++i) ASSERT_TRUE(guard.next(std::to_string(i))) << i;
  auto again = guard.next("49999");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ErrorKind::server);
  EXPECT_THAT(again.error().message, HasSubstr("DynamoDB answered a page position"));

  PageTokenGuard empty_first("BigQuery");
  EXPECT_TRUE(empty_first.next(""));
  EXPECT_TRUE(empty_first.next("a"));
  EXPECT_FALSE(empty_first.next("a"));

  PageTokenGuard huge("MongoDB");
  auto over = huge.next(std::string(kMaxPageTokenBytes + 1, 'x'));
  ASSERT_FALSE(over);
  EXPECT_THAT(over.error().message, HasSubstr("larger than 1 MiB"));
}

}  // namespace
}  // namespace zv::core
