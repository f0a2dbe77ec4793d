/*
 * Runs small hand-written row sets through format_query_plan and checks both the indented text and
 * the tree, including a lone row, no rows, a missing parent and a cycle.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engines/sqlite/explain.h"

namespace zv::engines::sqlite {
namespace {

TEST(SqlitePlanTest, FormatsRowsIntoATree) {
  const auto plan = format_query_plan({{2, 0, "SCAN t"}, {5, 0, "USE TEMP B-TREE FOR ORDER BY"},
                                       {7, 2, "CO-ROUTINE sub"}, {9, 7, "scan lower"}, {11, 99, "ORPHAN x"}});
  // Row 11 names parent 99, which does not exist: it shows here with one level of indent but is
  // not among the root's two children below.
  EXPECT_EQ(plan.raw,
            "SCAN t\nUSE TEMP B-TREE FOR ORDER BY\n  CO-ROUTINE sub\n    scan lower\n  ORPHAN x");
  ASSERT_TRUE(plan.plan);
  EXPECT_EQ(plan.plan->label, "QUERY PLAN");
  ASSERT_EQ(plan.plan->children.size(), 2u);
  EXPECT_EQ(plan.plan->children[0].label, "SCAN");
  EXPECT_EQ(plan.plan->children[0].detail, "t");
  EXPECT_EQ(plan.plan->children[1].label, "USE");
  const auto& co = plan.plan->children[0].children.at(0);
  EXPECT_EQ(co.label, "CO-ROUTINE");
  EXPECT_EQ(co.children.at(0).label, "scan lower");
  EXPECT_EQ(co.children.at(0).detail, std::nullopt);

  const auto single = format_query_plan({{3, 0, "SCAN t"}});
  EXPECT_EQ(single.plan->label, "SCAN");
  EXPECT_EQ(format_query_plan({}).plan->label, "QUERY PLAN");
  EXPECT_EQ(format_query_plan({}).raw, "");
  // Rows from a server may link in a cycle; the walk still ends.
  const auto cycle = format_query_plan({{1, 2, "A"}, {2, 1, "B"}});
  // Neither row has parent 0, so nothing is reachable from the top and the root stays empty.
  EXPECT_EQ(cycle.plan->children.size(), 0u);
}

}  // namespace
}  // namespace zv::engines::sqlite
