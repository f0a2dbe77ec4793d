// Plan documents as trees: the statement's shape, chains and roots, labels,
// and parent links that would otherwise grow the tree without bound.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "engines/snowflake/explain.h"

namespace zv::engines::snowflake {
namespace {

namespace json = core::json;

// Parses small plan documents and checks the shape of the resulting trees. This helper reports a
// parse failure and then hands back an empty plan, so callers assert that the tree is there before
// going deep into it where that matters. The growth tests count nodes recursively and compare the
// total with the cap.
core::QueryPlan plan_of(const std::string& text) {
  auto plan = plan_from_text(text);
  EXPECT_TRUE(plan) << (plan ? "" : plan.error().message);
  return plan ? *plan : core::QueryPlan{};
}

// Counts the node itself too, so a leaf gives 1.
std::size_t count_nodes(const core::PlanNode& n) {
  std::size_t total = 1;
  for (const auto& c : n.children) total += count_nodes(c);
  return total;
}

TEST(SnowflakeExplain, StatementKeepsTheInnerTextAndDropsFinalSemicolons) {
  // White space goes first, then the semicolons; the space that stood before them stays.
  EXPECT_EQ(explain_statement("  SELECT 1 ;;\n"), "EXPLAIN USING JSON SELECT 1 ");
  // The last character is the quote, so the semicolon inside the literal is not touched.
  EXPECT_EQ(explain_statement("SELECT ';'"), "EXPLAIN USING JSON SELECT ';'");
}

TEST(SnowflakeExplain, ChainsRootsAndStatistics) {
  const std::string chain =
      R"([{"id":0,"operation":"Result"},{"id":1,"operation":"Filter","parentOperators":[0]},)"
      R"({"id":2,"operation":"TableScan","objects":["DB.S.A","DB.S.B"],"partitionsAssigned":4,)"
      R"("parentOperators":[1],"bytesAssigned":1024}])";
  // `chain` is already an array, so the brackets added here make the array of arrays that the
  // reader expects. Empty statistics and one root mean no "query" wrapper.
  auto bare = plan_of(R"({"GlobalStats":{},"Operations":[)" + chain + "]}");
  ASSERT_TRUE(bare.plan);
  EXPECT_EQ(bare.plan->label, "Result");
  ASSERT_EQ(bare.plan->children.size(), 1u);
  const core::PlanNode& scan = bare.plan->children[0].children.at(0);
  EXPECT_EQ(scan.label, "TableScan");
  EXPECT_EQ(scan.detail, "DB.S.A, DB.S.B");
  EXPECT_EQ(scan.rows, 4.0);
  // Properties keep the document's order, without the id, operation, objects and parent links.
  EXPECT_EQ(scan.props, (std::vector<std::pair<std::string, std::string>>{
                            {"partitionsAssigned", "4"}, {"bytesAssigned", "1024"}}));

  // The same chain with one statistic now gets the wrapper, and "Result" moves down one level.
  auto stats = plan_of(R"({"GlobalStats":{"partitionsTotal":9},"Operations":[)" + chain + "]}");
  EXPECT_EQ(stats.plan->label, "query");
  EXPECT_EQ(stats.plan->props.at(0), (std::pair<std::string, std::string>{"partitionsTotal", "9"}));
  EXPECT_EQ(stats.plan->children.at(0).label, "Result");

  // Two roots, an unlabelled operation, and one whose parent does not exist.
  auto two = plan_of(
      R"({"Operations":[[{"id":1,"operation":"A"},{"id":2},{"id":3,"parentOperators":[7]}]]})");
  EXPECT_EQ(two.plan->label, "query");
  // Ids 1 and 2 are roots; id 3 names the absent parent 7 and is dropped.
  ASSERT_EQ(two.plan->children.size(), 2u);
  EXPECT_EQ(two.plan->children[1].label, "operation");

  auto bad = plan_from_text("{\"Operations\":[");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message.rfind("unreadable plan: ", 0), 0u);
}

TEST(SnowflakeExplain, CyclesAndLatticesStayUnderTheNodeCap) {
  // Two operations naming each other below a root: each appears once on a path.
  auto mutual = plan_of(
      R"({"Operations":[[{"id":0},{"id":1,"parentOperators":[0,2]},{"id":2,"parentOperators":[1]}]]})");
  // The path is 0, 1, 2. Below 2, operation 1 would come next but is already on the path, so
  // growth ends at three nodes.
  EXPECT_EQ(count_nodes(*mutual.plan), 3u);

  // A diamond lattice 60 levels deep would give 2^60 paths.
  std::string ops = R"({"id":0})";
  int next = 1;
  std::vector<int> level = {0};
  for (int depth = 0; depth < 60; ++depth) {
    // Both new operations name every id of the previous level, so the number of paths doubles with
    // each step: ids 1 and 2 hang below 0, then 3 and 4 each below both 1 and 2.
    const int a = next++, b = next++;
    std::string parents;
    for (int p : level) parents += (parents.empty() ? "" : ",") + std::to_string(p);
    ops += R"(,{"id":)" + std::to_string(a) + R"(,"parentOperators":[)" + parents + "]}";
    ops += R"(,{"id":)" + std::to_string(b) + R"(,"parentOperators":[)" + parents + "]}";
    level = {a, b};
  }
  auto diamond = plan_of(R"({"Operations":[[)" + ops + "]]}");
  ASSERT_TRUE(diamond.plan);
  // The extra one is the cut marker. There is a single root without statistics, so no wrapper adds
  // to the count, and 60 levels stay under the depth limit, which leaves the node cap to stop the
  // growth.
  EXPECT_LE(count_nodes(*diamond.plan), kPlanNodes + 1);
  // A `std::function` because the lambda has to call itself by name.
  std::function<bool(const core::PlanNode&)> has_cut = [&](const core::PlanNode& n) {
    if (n.label == "… (plan cut)") return true;
    for (const auto& c : n.children)
      if (has_cut(c)) return true;
    return false;
  };
  EXPECT_TRUE(has_cut(*diamond.plan));
}

}  // namespace
}  // namespace zv::engines::snowflake
