/*
 * Packs rows of every cell kind, including an empty row, both truncation flags and text with a
 * zero byte, and checks that they come back equal and in order. It also watches the buffer's
 * capacity, to see that memory stays bounded while rows are held and is returned as they are read.
 */
#include "core/packed_rows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zv::core {
namespace {

TEST(PackedRows, GivesBackEqualRowsInOrderForEveryKind) {
  // Larger than the 1 MiB that must be read before the buffer drops anything, so reading one copy
  // of the rows already passes that minimum.
  const std::string big(3'000'000, 'q');
  const std::vector<Row> rows = {
      {},
      {Cell::null(), Cell::text(""), Cell::number("-0.000001"), Cell::boolean(false)},
      {Cell::text("日本語 🐎 \n\t\"x\""), Cell(Cell::Text{"cut", true}),
       Cell(Cell::Text{"whole", false}), Cell::boolean(true)},
      {Cell::temporal("2026-12-29T02:00:00Z", true), Cell::temporal("12:00", false),
       Cell::json("{\"a\":[1,null]}"), Cell(Cell::Json{"[1,", true})},
      {Cell(Cell::Binary{0, ""}), Cell(Cell::Binary{1ull << 40, "00ff"}),
       Cell::unsupported("geometry"), Cell::unsupported("point", std::string("(1,2)"))},
      {Cell::text(big), Cell::null(), Cell::text(std::string("a\0b", 3))},
  };
  PackedRows packed;
  // Enough copies that reading passes the release threshold several times.
  for (int k = 0; k < 5; ++k)
    for (const Row& r : rows) packed.push(r);
  EXPECT_EQ(packed.size(), rows.size() * 5);
  const std::size_t full = packed.bytes();
  EXPECT_GT(full, 5 * big.size());
  EXPECT_LT(full, 5 * big.size() * 2 + 4096);
  for (int k = 0; k < 5; ++k) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      auto got = packed.pop();
      ASSERT_TRUE(got) << k << "/" << i;
      EXPECT_EQ(*got, rows[i]) << k << "/" << i;
    }
    // Three of the five copies are read here, more than half of the buffer, so at least one
    // release has run.
    if (k == 2) {
      EXPECT_LT(packed.bytes(), full);
    }
  }
  EXPECT_TRUE(packed.empty());
  EXPECT_FALSE(packed.pop());
  EXPECT_LT(packed.bytes(), 64u);  // the empty buffer, nothing of the rows
  // Pushing after a partial read and after clear keeps the order.
  packed.push(rows[1]);
  packed.push(rows[2]);
  EXPECT_EQ(*packed.pop(), rows[1]);
  packed.push(rows[3]);
  EXPECT_EQ(*packed.pop(), rows[2]);
  EXPECT_EQ(*packed.pop(), rows[3]);
  packed.push(rows[4]);
  packed.clear();
  EXPECT_TRUE(packed.empty());
  EXPECT_FALSE(packed.pop());
}

}  // namespace
}  // namespace zv::core
