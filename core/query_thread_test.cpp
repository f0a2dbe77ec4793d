/*
 * Runs take_page over an in-memory result whose rows carry just a size and an index.
 * FakeResult::page passes its own refill as the source and collects the indexes handed out. The
 * buffer and read position live in FakeResult, so a second call to page goes on where the first
 * stopped.
 */
#include "core/query_thread.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace zv::core {
namespace {

// The id is the row's index in `sizes`, so a test sees which rows joined and in what order.
struct NumberedRow : BufferedRow {
  std::int64_t id = 0;
};

// A result of rows of the given sizes, read `chunk` rows at a time.
struct FakeResult {
  FakeResult(std::vector<std::size_t> s, std::size_t c) : sizes(std::move(s)), chunk(c) {}

  std::vector<std::size_t> sizes;
  // Must be at least 1: with 0, refill would answer true without adding a row and take_page would
  // loop forever.
  std::size_t chunk = 1;
  std::size_t next = 0;
  int refills = 0;
  bool fails = false;
  std::deque<NumberedRow> buffered;

  Result<bool> refill() {
    ++refills;
    // The end, or the failure, takes a call of its own after the last rows. take_page refills
    // before it checks the limit, so a page that takes exactly the rest still learns that nothing
    // remains.
    if (next == sizes.size()) {
      if (fails) return Error::internal("step failed");
      return false;
    }
    for (std::size_t i = 0; i < chunk && next < sizes.size(); ++i, ++next) {
      NumberedRow row;
      row.bytes = sizes[next];
      row.id = static_cast<std::int64_t>(next);
      buffered.push_back(std::move(row));
    }
    return true;
  }

  // The indexes of the rows of the next page, and what take_page answered.
  Result<bool> page(std::uint32_t limit, std::vector<std::int64_t>& got) {
    // Each page starts with a fresh budget and row count; rows left in `buffered` carry over.
    PageFill fill;
    return take_page(
        buffered, limit, fill, [&] { return refill(); },
        [&](NumberedRow& row) { got.push_back(row.id); });
  }
};

TEST(TakePage, CutsAtTheLimitOrTheByteBudgetAndTellsWhetherRowsRemain) {
  // Two halves still fit, as the budget check is inclusive; the one-byte row after them goes over.
  constexpr std::size_t kHalf = kMaxPageBytes / 2;
  const struct {
    const char* name;
    std::vector<std::size_t> sizes;
    std::size_t chunk;
    std::uint32_t limit;
    std::vector<std::int64_t> rows;
    bool more;
  } cases[] = {
      {"the limit cuts, a row remains", {10, 10, 10}, 1, 2, {0, 1}, true},
      {"the limit is exactly the rest", {10, 10}, 1, 2, {0, 1}, false},
      {"fewer rows than the limit", {10}, 3, 5, {0}, false},
      {"the bytes cut before the limit", {kHalf, kHalf, 1}, 3, 10, {0, 1}, true},
      {"a first row over the budget still joins", {kMaxPageBytes + 1, 1}, 2, 10, {0}, true},
      {"no rows at all", {}, 1, 10, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeResult r(c.sizes, c.chunk);
    std::vector<std::int64_t> got;
    auto more = r.page(c.limit, got);
    ASSERT_TRUE(more.has_value());
    EXPECT_EQ(*more, c.more);
    EXPECT_EQ(got, c.rows);
  }
}

TEST(TakePage, TheNextPageStartsWithTheRowThatDidNotJoin) {
  // Reads bring rows 0-1, 2-3, then 4. Row 3 is buffered when the first page reaches its limit,
  // and opens the second.
  FakeResult r({10, 10, 10, 10, 10}, 2);
  std::vector<std::int64_t> first;
  ASSERT_TRUE(*r.page(3, first));
  std::vector<std::int64_t> second;
  ASSERT_FALSE(*r.page(3, second));
  EXPECT_EQ(first, (std::vector<std::int64_t>{0, 1, 2}));
  EXPECT_EQ(second, (std::vector<std::int64_t>{3, 4}));
}

TEST(TakePage, AFailedReadIsAnsweredAfterTheRowsBeforeIt) {
  FakeResult r({10, 10}, 1);
  r.fails = true;
  std::vector<std::int64_t> got;
  // The third refill fails, when both rows have already been handed over.
  auto more = r.page(10, got);
  ASSERT_FALSE(more.has_value());
  EXPECT_EQ(more.error().message, "step failed");
  EXPECT_EQ(got, (std::vector<std::int64_t>{0, 1}));
}

TEST(TakePage, RefillsOnlyAnEmptyBuffer) {
  FakeResult r({10, 10, 10, 10}, 4);
  std::vector<std::int64_t> got;
  ASSERT_TRUE(*r.page(2, got));
  EXPECT_EQ(r.refills, 1);
  // Row 2 was looked at but not popped, so it waits with row 3.
  EXPECT_EQ(r.buffered.size(), 2U);
}

}  // namespace
}  // namespace zv::core
