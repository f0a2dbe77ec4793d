/*
 * Feeds literal plan JSON and statement texts to plan_node and explain_text and compares the
 * results. The plan test builds the same tree twice, with and without measured figures.
 */
#include "engines/neo4j/explain.h"

#include <gtest/gtest.h>

namespace zv::engines::neo4j {
namespace {

// The result is dereferenced without a look at it, so `text` must be valid JSON.
core::json::Value parse(std::string_view text) { return *core::json::parse(text); }

TEST(Neo4jPlans, NodesTakeLabelsFiguresAndArguments) {
  const auto plan =
      parse(R"json({"operatorType":"Expand(All)@neo4j","dbHits":7,"records":3,"time":2500000,
      "arguments":{"Details":{"$type":"String","_value":"(n)-[r]->(m)"},"EstimatedRows":{"$type":"Float","_value":"4.5"},
                   "Order":{"$type":"List","_value":[1]},"Memory":{"$type":"Null","_value":null}},
      "identifiers":["n","r"],"children":[{"operatorType":"@x"},{}, 5]})json");
  const core::PlanNode profiled = plan_node(plan, true);
  EXPECT_EQ(profiled.label, "Expand(All)");
  EXPECT_EQ(profiled.detail, "(n)-[r]->(m)");
  EXPECT_EQ(profiled.rows, 4.5);
  EXPECT_EQ(profiled.cost, 7.0);
  // A time of 2500000 divided by 1,000,000 gives 2.5 ms.
  EXPECT_EQ(profiled.actual_ms, 2.5);
  EXPECT_EQ(profiled.actual_rows, 3.0);
  // Details and EstimatedRows already fill `detail` and `rows`, so they are not repeated here, and
  // the null Memory is dropped.
  const std::vector<std::pair<std::string, std::string>> props = {
      {"DB hits", "7"}, {"Order", "[1]"}, {"Identifiers", "n, r"}};
  EXPECT_EQ(profiled.props, props);
  // The bare 5 still becomes a node, so no child is lost.
  ASSERT_EQ(profiled.children.size(), 3u);
  EXPECT_EQ(profiled.children[0].label, "");
  EXPECT_EQ(profiled.children[1].label, "Operator");
  EXPECT_EQ(profiled.children[2].label, "Operator");
  const core::PlanNode plain = plan_node(plan, false);
  EXPECT_FALSE(plain.cost || plain.actual_ms || plain.actual_rows);
  EXPECT_EQ(plain.rows, 4.5);
}

TEST(Neo4jPlans, StatementText) {
  EXPECT_EQ(explain_text(" explain match (n) return n;;"), "match (n) return n");
  EXPECT_EQ(explain_text(";;"), "");
  EXPECT_EQ(explain_text("EXPLAIN\nMATCH (n) RETURN n"), "EXPLAIN\nMATCH (n) RETURN n");
}

}  // namespace
}  // namespace zv::engines::neo4j
