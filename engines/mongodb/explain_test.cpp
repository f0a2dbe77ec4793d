// Explain replies read into plan trees. The fixtures follow the reply shapes
// shown in the MongoDB manual's explain-results reference (queryPlanner,
// executionStats, sharded and aggregation forms), cut to the fields read here.

#include "engines/mongodb/explain.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/fake_mongo/fake_mongo.h"

namespace zv::engines::mongodb {
namespace {

namespace fm = zv::testing::fake_mongo;

// label[detail](rows/ms){props} children, for compact comparison.
std::string shape(const core::PlanNode& n) {
  // Builds the text depth first. Each optional part adds its brackets only when present, so a bare
  // node is just its label and the expected strings also prove that absent fields stay absent.
  std::string out = n.label;
  if (n.detail) out += "[" + *n.detail + "]";
  if (n.actual_rows || n.actual_ms) {
    // One missing figure shows as -, so 2 rows without a time reads (2/-). The casts cut off
    // fractions.
    out += "(" + (n.actual_rows ? std::to_string(static_cast<long>(*n.actual_rows)) : "-") + "/" +
           (n.actual_ms ? std::to_string(static_cast<long>(*n.actual_ms)) : "-") + ")";
  }
  if (!n.props.empty()) {
    out += "{";
    for (std::size_t i = 0; i < n.props.size(); ++i) {
      out += (i ? "; " : "") + n.props[i].first + "=" + n.props[i].second;
    }
    out += "}";
  }
  if (!n.children.empty()) {
    out += " <";
    for (std::size_t i = 0; i < n.children.size(); ++i)
      out += (i ? ", " : "") + shape(n.children[i]);
    out += ">";
  }
  return out;
}

// A reply without a plan becomes (none), so the table below can expect it like any other text.
std::string summary(std::string_view json, bool analyze) {
  fm::Bson reply = fm::from_json(json);
  std::optional<core::PlanNode> plan = plan_summary(*reply, analyze);
  return plan ? shape(*plan) : "(none)";
}

// One reply for both modes: with analyze false the expected tree shows the key pattern and bounds,
// with true the row counts, times and keysExamined. The executed stages carry no namespace, yet
// app.orders is still expected there, taken from queryPlanner.
constexpr std::string_view kIndexed = R"({
  "queryPlanner": {
    "namespace": "app.orders",
    "winningPlan": {"stage": "FETCH", "inputStage": {
      "stage": "IXSCAN", "keyPattern": {"status": 1}, "indexName": "status_1",
      "direction": "forward", "indexBounds": {"status": ["[\"paid\", \"paid\"]"]}}}},
  "executionStats": {"executionTimeMillis": 3, "nReturned": 2,
    "executionStages": {"stage": "FETCH", "nReturned": 2, "executionTimeMillisEstimate": 1,
      "inputStage": {"stage": "IXSCAN", "nReturned": 2, "executionTimeMillisEstimate": 0,
        "indexName": "status_1", "keysExamined": 2}}}})";

// In the sharded case the shard name becomes the child's detail, in place of the index name a_1,
// and the stray 7 is dropped. In the aggregation case $cursor gives way to the plan inside it, the
// empty stage {} still makes a node with an empty label (hence the comma and space before the
// closing >), and the 5 is dropped.
TEST(MongoPlanSummary, DocumentedReplies) {
  const struct {
    std::string_view name;
    std::string_view reply;
    bool analyze;
    std::string expected;
  } cases[] = {
      {"collection scan",
       R"({"queryPlanner": {"namespace": "app.orders", "winningPlan": {"stage": "COLLSCAN", "filter": {"status": {"$eq": "paid"}}, "direction": "forward"}}})",
       false, "COLLSCAN[app.orders]{filter={ status: { $eq: 'paid' } }; direction=forward}"},
      {"index scan under fetch", kIndexed, false,
       "FETCH <IXSCAN[app.orders using status_1]{keyPattern={ status: 1 }; direction=forward; "
       "indexBounds={ status: [ '[\"paid\", \"paid\"]' ] }}>"},
      {"executed stages", kIndexed, true,
       "FETCH(2/1) <IXSCAN[app.orders using status_1](2/0){keysExamined=2}>"},
      {"slot-based plan under queryPlan",
       R"({"queryPlanner": {"namespace": "app.orders", "winningPlan": {"queryPlan": {"stage": "COLLSCAN", "planNodeId": 1}, "slotBasedPlan": {"slots": "..."}}}})",
       false, "COLLSCAN[app.orders]"},
      {"sharded",
       R"({"queryPlanner": {"winningPlan": {"stage": "SHARD_MERGE", "shards": [
            {"shardName": "shardA", "winningPlan": {"stage": "COLLSCAN"}},
            {"shardName": "shardB", "executionStages": {"stage": "IXSCAN", "indexName": "a_1"}},
            7]}}})",
       false, "SHARD_MERGE <COLLSCAN[shardA], IXSCAN[shardB]>"},
      {"aggregation stages",
       R"({"stages": [
            {"$cursor": {"queryPlanner": {"namespace": "app.orders", "winningPlan": {"stage": "COLLSCAN"}}}},
            {"$group": {"_id": "$status", "n": {"$sum": 1}}, "nReturned": 3, "executionTimeMillisEstimate": 4},
            {}, 5]})",
       false,
       "aggregate <COLLSCAN[app.orders], $group(3/4){spec={ _id: '$status', n: { $sum: 1 } }}, >"},
      {"no plan", R"({"ok": 1})", false, "(none)"},
  };
  // The case name is printed on a mismatch, and EXPECT_EQ lets the remaining cases run.
  for (const auto& c : cases) EXPECT_EQ(summary(c.reply, c.analyze), c.expected) << c.name;
}

}  // namespace
}  // namespace zv::engines::mongodb
