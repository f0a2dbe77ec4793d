// Plans of BigQuery jobs: a dry run's root and tables, a finished job's stage
// tree (cycles and diamonds included), and explain through a session.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "core/json/json.h"
#include "engines/bigquery/connect_internal.h"
#include "engines/bigquery/plan.h"
#include "engines/bigquery/session.h"
#include "engines/bigquery/test_support.h"
#include "testing/matchers.h"

namespace zv::engines::bigquery {
namespace {

namespace json = core::json;
using ::testing::ElementsAre;
using ::testing::Eq;
using ::testing::Pair;
using namespace testing;
using zv::testing::ErrorIs;

// Text that isn't JSON is recorded as a test failure, then stands in as a JSON null, so the test
// goes on instead of dereferencing an empty result.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value::null();
}

// Counts the node itself plus everything below it. A stage that hangs under two parents is a node
// of its own in each place and counts twice, which is why a small diamond of stages can give a
// huge count.
std::size_t count_nodes(const core::PlanNode& n) {
  std::size_t total = 1;
  for (const auto& c : n.children) total += count_nodes(c);
  return total;
}

TEST(BigQueryPlans, DryRunRootWithBytesAndTablesRead) {
  core::PlanNode root = dry_run_plan(parse(R"({"statistics": {"query": {
      "totalBytesProcessed": "1048576", "totalBytesProcessedAccuracy": "PRECISE",
      "statementType": "SELECT", "referencedTables": [
        {"projectId": "p", "datasetId": "d", "tableId": "t"}, {"tableId": "only"}, {}]}}})"));
  EXPECT_EQ(root.label, "SELECT (dry run)");
  // 1048576 is 1024 * 1024, hence exactly 1.0 MiB. ElementsAre also fixes the order of the
  // properties, with the byte estimate first.
  EXPECT_THAT(root.props, ElementsAre(Pair("Bytes processed (estimate)", "1048576 (1.0 MiB)"),
                                      Pair("totalBytesProcessedAccuracy", "PRECISE"),
                                      Pair("statementType", "SELECT")));
  ASSERT_EQ(root.children.size(), 3u);
  EXPECT_EQ(root.children[0].label, "Read table");
  EXPECT_EQ(root.children[0].detail, std::optional<std::string>("p.d.t"));
  EXPECT_EQ(root.children[1].detail, std::optional<std::string>("only"));
  // An entry without any ids still gets its child: the detail is set but empty, which differs from
  // having no detail.
  EXPECT_EQ(root.children[2].detail, std::optional<std::string>(""));

  for (const auto& [bytes, shown] : std::vector<std::pair<std::string, std::string>>{
           {"0", "0 (0 B)"}, {"1023", "1023 (1023 B)"}, {"1024", "1024 (1.0 KiB)"}}) {
    // The doubled braces are fmt's escape for literal ones; the single {} takes the byte count.
    // 1023 is the last value shown in plain bytes and 1024 the first with a unit and a decimal.
    core::PlanNode n = dry_run_plan(parse(
        fmt::format(R"({{"statistics": {{"query": {{"totalBytesProcessed": "{}"}}}}}})", bytes)));
    // Without a statementType the label falls back to QUERY, and the members that are missing add
    // no properties, so the byte estimate stands alone.
    EXPECT_EQ(n.label, "QUERY (dry run)");
    ASSERT_EQ(n.props.size(), 1u);
    EXPECT_EQ(n.props[0].second, shown);
  }
}

TEST(BigQueryPlans, StageTreeFollowsInputStages) {
  // Stage 1 becomes the root because no other stage lists it as an input. It names inputs 0 and 9,
  // but the plan has no stage 9, so the root ends up with one child.
  core::QueryPlan plan = plan_of(parse(R"({"statistics": {"startTime": "1000", "endTime": "1250",
      "query": {"totalBytesProcessed": "10", "queryPlan": [
        {"id": "0", "name": "S00: Input", "startMs": "5", "endMs": "3", "recordsWritten": "7",
         "steps": [{"kind": "READ", "substeps": ["$1:a", "FROM t"]}, {"kind": "WRITE"}]},
        {"id": "1", "startMs": "10", "endMs": "30", "status": "COMPLETE", "slotMs": 12,
         "inputStages": ["0", "9"]}]}}})"),
                                 true);
  ASSERT_TRUE(plan.plan);
  const core::PlanNode& root = *plan.plan;
  EXPECT_TRUE(plan.analyzed);
  // 1250 - 1000, taken from the job's own start and end times, not from those of its stages.
  EXPECT_EQ(plan.execution_ms, std::optional<double>(250));
  // Stage 1 has neither a name nor steps, so it gets the generic label and no detail.
  EXPECT_EQ(root.label, "stage");
  EXPECT_FALSE(root.detail);
  EXPECT_EQ(root.actual_ms, std::optional<double>(20));
  // Has to be fatal: the range below starts at begin() + 1, which needs at least one property.
  ASSERT_GE(root.props.size(), 3u);
  EXPECT_EQ(root.props[0].first, "job");
  // The number 12 in the JSON comes out as the text "12", like values that were sent as strings.
  EXPECT_THAT(std::vector(root.props.begin() + 1, root.props.end()),
              ElementsAre(Pair("status", "COMPLETE"), Pair("slotMs", "12")));
  ASSERT_EQ(root.children.size(), 1u);
  const core::PlanNode& input = root.children[0];
  EXPECT_EQ(input.label, "S00: Input");
  // A step shows its kind and its first substep, so "FROM t" is left out; WRITE has no substeps
  // and stands alone.
  EXPECT_EQ(input.detail, std::optional<std::string>("READ $1:a → WRITE"));
  // The stage ends at 3 but starts at 5; the time is held at 0 instead of becoming -2.
  EXPECT_EQ(input.actual_ms, std::optional<double>(0));
  EXPECT_EQ(input.actual_rows, std::optional<double>(7));
  // Two spaces of indent put startTime at the top level of the raw text, so the text holds the
  // statistics object and not the job around it.
  EXPECT_NE(plan.raw.find("\n  \"startTime\": \"1000\""), std::string::npos) << plan.raw;

  // A job without a queryPlan still yields a plan: a placeholder node that explains the gap and
  // keeps the job property.
  core::QueryPlan none = plan_of(parse(R"({"statistics": {"query": {"totalSlotMs": "5"}}})"), true);
  EXPECT_EQ(none.plan->label, "Query");
  EXPECT_EQ(none.plan->detail,
            std::optional<std::string>("BigQuery returned no stages for this job."));
  ASSERT_EQ(none.plan->props.size(), 1u);
  EXPECT_EQ(none.plan->props[0].first, "job");
  EXPECT_EQ(plan_of(json::Value::null(), true).raw, "null");
}

TEST(BigQueryPlans, CyclesAndDiamondsEndWithinTheNodeCap) {
  // 0 -> 1 -> 2 -> 0: each stage once on a path.
  core::PlanNode cyclic = stage_plan(parse(R"({"query": {"queryPlan": [
      {"id": "1", "inputStages": ["2"]}, {"id": "2", "inputStages": ["0"]},
      {"id": "0", "inputStages": ["1", "0"]}]}})"));
  // Every stage here is the input of another, so none is a natural root, yet a tree must come out.
  // It is a single path of three nodes; the step back to a stage already on the path, and stage 0
  // reading itself, add nothing.
  EXPECT_EQ(count_nodes(cyclic), 3u);

  // 60 layers, each stage reading the two of the layer below: 2^60 paths.
  std::string stages;
  // Each entry ends in a comma, so the closing entries can be appended directly. Layer 59 reads
  // layer 60, which is added afterwards as two stages without inputs.
  for (int layer = 0; layer < 60; ++layer)
    for (int side = 0; side < 2; ++side)
      stages += fmt::format(R"({{"id": "{}-{}", "inputStages": ["{}-0", "{}-1"]}},)", layer, side,
                            layer + 1, layer + 1);
  // "top" is the one stage that nothing reads, which makes it the root above both sides of layer
  // 0.
  stages += R"({"id": "60-0"}, {"id": "60-1"}, {"id": "top", "inputStages": ["0-0", "0-1"]})";
  core::PlanNode diamond = stage_plan(parse(R"({"query": {"queryPlan": [)" + stages + "]}}"));
  // 10'000 + 100: the depth is added to leave room for nodes placed after the cap is reached, such
  // as the markers that say the plan was cut.
  EXPECT_LE(count_nodes(diamond), kPlanNodeCap + kPlanDepthCap);
  // A std::function, because the lambda calls itself through the captured reference. It looks for
  // the marker in last place among the children of each node, then searches below them.
  std::function<bool(const core::PlanNode&)> cut = [&](const core::PlanNode& n) {
    if (!n.children.empty() && n.children.back().label == "… (plan cut)") return true;
    for (const auto& c : n.children)
      if (cut(c)) return true;
    return false;
  };
  EXPECT_TRUE(cut(diamond));
}

// Members are destroyed in reverse order, so the session is released before the fake server it
// talks to.
struct Open {
  std::unique_ptr<fb::FakeBigQuery> fake;
  std::shared_ptr<BigQuerySession> session;
};

// A failed step leaves the session null instead of failing the test here, so callers have to
// assert it before use.
Open open_fake() {
  Open o;
  o.fake = start_fake();
  if (!o.fake) return o;
  core::ConnConfig c = fake_profile(*o.fake);
  c.properties["key_file"] = write_file("sa.json", o.fake->service_account_json());
  auto s = open_session(request_for(c));
  if (s) o.session = *s;
  return o;
}

TEST(BigQueryPlans, SessionExplainsByDryRunOrByATrackedRun) {
  Open o = open_fake();
  ASSERT_TRUE(o.session);
  auto& s = *o.session;
  auto plain = s.explain("SELECT id FROM zv_sales.orders WHERE id = @id", {"1"}, false, 0);
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_FALSE(plain->analyzed);
  EXPECT_EQ(plain->plan->label, "SELECT (dry run)");
  // The table the statement reads, parameters and all.
  ASSERT_EQ(plain->plan->children.size(), 1u);
  EXPECT_EQ(plain->plan->children[0].label, "Read table");
  EXPECT_EQ(plain->plan->children[0].detail, std::optional<std::string>("zv-test.zv_sales.orders"));
  std::size_t jobs_read = 0;
  // A dry run must send no job that would really execute, and its answer already carries the plan,
  // so no job may be read back afterwards.
  for (const auto& r : o.fake->transcript()) {
    if (r.method == "POST" && r.path.ends_with("/jobs")) {
      EXPECT_NE(r.body.find(R"("dryRun":true)"), std::string::npos) << r.body;
    }
    jobs_read += r.method == "GET" && r.path.find("/jobs/") != std::string::npos;
  }
  EXPECT_EQ(jobs_read, 0u);
  // One placeholder but two values: the surplus value is an error and isn't dropped silently.
  EXPECT_THAT(s.explain("SELECT @a", {"1", "2"}, false, 0),
              ErrorIs(core::ErrorKind::invalid_input, ::testing::_));

  auto analyzed = s.explain("SELECT note, COUNT(*) FROM zv_sales.orders GROUP BY note", {}, true,
                            4'000'000'000u);
  ASSERT_TRUE(analyzed) << analyzed.error().message;
  EXPECT_TRUE(analyzed->analyzed);
  ASSERT_TRUE(analyzed->plan);
  EXPECT_TRUE(analyzed->plan->label.starts_with("S")) << analyzed->plan->label;
  EXPECT_FALSE(analyzed->plan->children.empty()) << analyzed->raw;
  EXPECT_EQ(analyzed->plan->props.front().first, "job");

  // The fake's looping and diamond stage plans, read back from finished jobs.
  auto cyclic = s.explain("SELECT 1 AS zv_plan_cycle", {}, true, 0);
  ASSERT_TRUE(cyclic) << cyclic.error().message;
  ASSERT_TRUE(cyclic->plan);
  EXPECT_EQ(cyclic->plan->label, "Stage 0");
  EXPECT_EQ(cyclic->plan->detail, std::optional<std::string>("READ $1"));
  EXPECT_EQ(count_nodes(*cyclic->plan), 3u);
  auto diamond = s.explain("SELECT 1 AS zv_plan_diamond", {}, true, 0);
  ASSERT_TRUE(diamond) << diamond.error().message;
  ASSERT_TRUE(diamond->plan);
  EXPECT_EQ(diamond->plan->label, "Stage top");
  EXPECT_LE(count_nodes(*diamond->plan), kPlanNodeCap + kPlanDepthCap);
  // Follows the first child at each level. The path is top plus layers 0 to 60, 62 nodes and so
  // under the depth cap of 100; it must reach the bottom layer even though the tree is cut
  // elsewhere.
  const core::PlanNode* deepest = &*diamond->plan;
  while (!deepest->children.empty() && deepest->children.front().label != "… (plan cut)")
    deepest = &deepest->children.front();
  EXPECT_EQ(deepest->label, "Stage 60-0");
  std::function<bool(const core::PlanNode&)> cut = [&](const core::PlanNode& n) {
    if (!n.children.empty() && n.children.back().label == "… (plan cut)") return true;
    for (const auto& c : n.children)
      if (cut(c)) return true;
    return false;
  };
  EXPECT_TRUE(cut(*diamond->plan));
  EXPECT_NE(diamond->raw.find("\"id\": \"60-1\""), std::string::npos);

  // Counts the result polls the fake has seen so far; each comparison adds 0 or 1.
  const auto polls = [&] {
    std::size_t n = 0;
    for (const auto& r : o.fake->transcript()) n += r.path.find("/queries/") != std::string::npos;
    return n;
  };
  // Taken before the statement starts, so that a higher count proves its poll has reached the fake
  // and there is something to cancel.
  const std::size_t before = polls();
  // launch::async is required: a deferred call would not start before get(), and the loop that
  // waits for a new poll would spin forever.
  auto held =
      std::async(std::launch::async, [&] { return s.explain("SELECT 1 AS zv_hold", {}, true, 0); });
  while (polls() == before) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(s.cancel().has_value());
  EXPECT_THAT(held.get(), ErrorIs(core::ErrorKind::cancelled, Eq("The statement was cancelled.")));
}

}  // namespace
}  // namespace zv::engines::bigquery
