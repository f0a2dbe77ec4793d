/*
 * Feeds three batches through one collector and checks the two caller-owned lists afterwards.
 */
#include "core/row_collector.h"

#include <gtest/gtest.h>

namespace zv::core {
namespace {

TEST(RowCollector, KeepsTheFirstColumnsAndEveryRowInOrder) {
  std::vector<ColumnMeta> columns;
  std::vector<Row> rows;
  RowCollector sink(columns, rows);
  const std::vector<ColumnMeta> none;
  const std::vector<ColumnMeta> first = {{"a", "N", true}};
  const std::vector<ColumnMeta> later = {{"b", "S", false}};
  // An empty column list leaves the stored one empty, so the next batch still gets to set it.
  ASSERT_TRUE(sink.push_batch(none, {}).has_value());
  ASSERT_TRUE(sink.push_batch(first, {{Cell::number("1")}, {Cell::number("2")}}).has_value());
  ASSERT_TRUE(sink.push_batch(later, {{Cell::number("3")}}).has_value());
  EXPECT_EQ(columns, first);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2][0], Cell::number("3"));
}

}  // namespace
}  // namespace zv::core
