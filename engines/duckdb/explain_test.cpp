/*
 * Tests the plan reader at two levels. Hand-written JSON checks how single nodes and whole plans
 * are converted, including missing and mistyped members, and sessions on in-memory databases check
 * that real EXPLAIN output passes through the same code. The session tests also cover parameters,
 * a very large plan and the refusal to analyse a write on a read-only profile.
 */
#include "engines/duckdb/explain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/profile/conn_config.h"
#include "engines/duckdb/session.h"
#include "testing/matchers.h"

namespace zv::engines::duckdb {
namespace {

using core::ErrorKind;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using zv::testing::ErrorIs;
using zv::testing::IsOk;

core::PlanNode node_of(std::string_view json) {
  auto v = core::json::parse(json);
  EXPECT_TRUE(v.has_value()) << json;
  return profile_to_plan_node(*v);
}

TEST(DuckDbPlan, NodeConversion) {
  // Each member takes a different path: the blank after SEQ_SCAN is trimmed, 0.0125 seconds become
  // 12.5 ms, and "~1000" loses its tilde.
  const core::PlanNode scan =
      node_of(R"({"name":"SEQ_SCAN ","operator_cardinality":42,"operator_timing":0.0125,)"
              R"("extra_info":{"Projections":["a","b"],"Table":"t","Filters":3,)"
              R"("Estimated Cardinality":"~1000","Nested":{"x":[1,2]}},"children":[]})");
  EXPECT_EQ(scan.label, "SEQ_SCAN");
  EXPECT_EQ(scan.actual_rows, 42.0);
  EXPECT_EQ(scan.actual_ms, 12.5);
  EXPECT_EQ(scan.rows, 1000.0);
  EXPECT_EQ(scan.detail, "t");
  // Table and Estimated Cardinality are missing here because they went to detail and rows. The
  // other members keep their order; a list is joined with commas and an object stays JSON.
  EXPECT_THAT(scan.props, ElementsAre(Pair("Projections", "a, b"), Pair("Filters", "3"),
                                      Pair("Nested", R"({"x":[1,2]})")));
  EXPECT_EQ(scan.cost, std::nullopt);
  EXPECT_EQ(scan.loops, std::nullopt);

  // A blank name is still a string, so it wins and gives an empty label. The number 7 is passed
  // over for operator_name, and values that are no object fall back to "operator".
  const struct {
    const char* json;
    const char* label;
  } labels[] = {
      {R"({"name":"   "})", ""},
      {R"({"name":7,"operator_name":"HASH_JOIN"})", "HASH_JOIN"},
      {R"({"operator_type":"FILTER"})", "FILTER"},
      {R"({})", "operator"},
      {R"([1,2])", "operator"},
      {R"("SCAN")", "operator"},
  };
  for (const auto& c : labels) EXPECT_EQ(node_of(c.json).label, c.label) << c.json;

  // A plain plan: estimates only; an unreadable estimate is neither rows nor a property.
  const core::PlanNode plain =
      node_of(R"({"name":"PROJECTION","extra_info":{"Estimated Cardinality":"about 5"},)"
              R"("children":[{"name":"SCAN","extra_info":{"Estimated Cardinality":"12"}}]})");
  EXPECT_EQ(plain.rows, std::nullopt);
  EXPECT_TRUE(plain.props.empty());
  EXPECT_EQ(plain.actual_ms, std::nullopt);
  ASSERT_EQ(plain.children.size(), 1u);
  EXPECT_EQ(plain.children[0].rows, 12.0);
}

TEST(DuckDbPlan, PlainAndAnalysedShapes) {
  auto plain = read_duckdb_plan(R"([{"name":"A"}])", false);
  ASSERT_THAT(plain, IsOk());
  EXPECT_EQ(plain->plan->label, "A");
  // The compact input comes back indented, because raw is written from the parsed value.
  EXPECT_EQ(plain->raw, "[\n  {\n    \"name\": \"A\"\n  }\n]");
  EXPECT_FALSE(plain->analyzed);
  EXPECT_EQ(plain->execution_ms, std::nullopt);

  auto one = read_duckdb_plan(R"({"latency":0.25,"children":[{"name":"ONLY"}]})", true);
  ASSERT_THAT(one, IsOk());
  EXPECT_EQ(one->plan->label, "ONLY");
  EXPECT_EQ(one->execution_ms, 250.0);
  EXPECT_TRUE(one->analyzed);
  EXPECT_EQ(one->planning_ms, std::nullopt);

  // A latency that is no number is left out without failing the plan, and two children need the
  // added "query" root.
  auto two = read_duckdb_plan(R"({"latency":"x","children":[{"name":"A"},{"name":"B"}]})", true);
  ASSERT_THAT(two, IsOk());
  EXPECT_EQ(two->plan->label, "query");
  EXPECT_EQ(two->plan->children.size(), 2u);
  EXPECT_EQ(two->execution_ms, std::nullopt);
  // For an analysed plan an array is accepted as a plan without children, whereas a plain plan
  // without a node is an error, as the checks below show.
  auto none = read_duckdb_plan(R"([1])", true);
  ASSERT_THAT(none, IsOk());
  EXPECT_EQ(none->plan->label, "query");
  EXPECT_TRUE(none->plan->children.empty());

  EXPECT_THAT(read_duckdb_plan("[]", false), ErrorIs(ErrorKind::internal, "empty plan"));
  EXPECT_THAT(read_duckdb_plan("{}", false), ErrorIs(ErrorKind::internal, "empty plan"));
  EXPECT_THAT(read_duckdb_plan("[{", false),
              ErrorIs(ErrorKind::internal, HasSubstr("unreadable plan: ")));
}

TEST(DuckDbPlan, ExplainStatements) {
  // Blanks and a run of semicolons at the end are removed together here, since no blank stands
  // between the text and the first semicolon.
  EXPECT_EQ(explain_sql("  SELECT 1;; \n", false), "EXPLAIN (FORMAT JSON) SELECT 1");
  EXPECT_EQ(explain_sql("SELECT 1 ;", true), "EXPLAIN (ANALYZE, FORMAT JSON) SELECT 1 ");
}

// Gives each test its own in-memory session with a table t that holds the numbers 0 to 99.
class DuckDbExplain : public ::testing::Test {
 protected:
  void SetUp() override {
    core::ConnConfig p;
    p.engine = core::EngineKind::duckdb;
    p.database = ":memory:";
    auto s = DuckDbSession::open(p);
    // A fatal failure here keeps the test body from running with a null session.
    ASSERT_THAT(s, IsOk());
    session_ = *s;
    ASSERT_THAT(session_->execute("CREATE TABLE t AS SELECT range AS a FROM range(100)", {}, 10, 0),
                IsOk());
  }
  std::shared_ptr<DuckDbSession> session_;
};

TEST_F(DuckDbExplain, PlainAndMeasuredPlans) {
  auto bare = session_->explain("SELECT a FROM t WHERE a > $1", {"5"}, false, 0);
  ASSERT_THAT(bare, IsOk());
  auto padded = session_->explain("  SELECT a FROM t WHERE a > $1;;  ", {"5"}, false, 0);
  ASSERT_THAT(padded, IsOk());
  // Plain plans carry no timings, so the two texts can be compared whole: the padding and the
  // extra semicolons must not change the plan.
  EXPECT_EQ(bare->raw, padded->raw);
  ASSERT_TRUE(bare->plan.has_value());
  EXPECT_FALSE(bare->analyzed);

  auto measured = session_->explain("SELECT count(*) FROM t", {}, true, 0);
  ASSERT_THAT(measured, IsOk());
  EXPECT_TRUE(measured->analyzed);
  ASSERT_TRUE(measured->execution_ms.has_value());
  ASSERT_TRUE(measured->plan.has_value());
  EXPECT_NE(measured->plan->label, "query");  // one child of the top object
  EXPECT_TRUE(measured->plan->actual_ms.has_value());

  // Only the kind is compared, since the wording is DuckDB's.
  EXPECT_THAT(session_->explain("SELECT * FROM missing", {}, false, 0),
              ErrorIs(ErrorKind::not_found, ::testing::_));
}

TEST_F(DuckDbExplain, LargePlansAreReadWhole) {
  std::string columns;
  // The 33-character start of each alias alone adds up to 264,000 characters in the statement,
  // already more than the 262,144 compared below.
  for (int i = 0; i < 8000; ++i) {
    columns += fmt::format("{}a + {} AS a_rather_long_column_name_number_{}", i ? ", " : "", i, i);
  }
  auto plan = session_->explain(fmt::format("SELECT {} FROM t", columns), {}, false, 0);
  ASSERT_THAT(plan, IsOk());
  // Even written compactly the plan is longer than a page's cell may be.
  auto compact = core::json::parse(plan->raw);
  ASSERT_TRUE(compact.has_value());
  // Measured in compact form, because the indentation in raw would inflate the size.
  EXPECT_GT(core::json::to_string(*compact).size(), 262'144u);
}

TEST(DuckDbExplainReadOnly, AnalysingAWriteIsRefused) {
  core::ConnConfig p;
  p.engine = core::EngineKind::duckdb;
  p.database = ":memory:";
  p.read_only = true;
  auto s = DuckDbSession::open(p);
  ASSERT_THAT(s, IsOk());
  // EXPLAIN ANALYZE runs its statement, so this one would really create the table.
  EXPECT_THAT((*s)->explain("CREATE TABLE x(i INTEGER)", {}, true, 0),
              ErrorIs(ErrorKind::permission, ::testing::_));
  // A read is still analysed on the same session, which shows that the refusal is about the write
  // and not about analysing.
  EXPECT_THAT((*s)->explain("SELECT 1", {}, true, 0), IsOk());
}

}  // namespace
}  // namespace zv::engines::duckdb
