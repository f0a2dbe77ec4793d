/*
 * Checks explain from three sides: the text sent to a server, the reading of its answer into a
 * QueryPlan, and the statements default_explain wraps around it. The parser tests feed captured
 * server output from testdata, or short inline texts, through must_parse and then inspect the
 * tree. The default_explain tests need no server: ScriptedSession answers by statement prefix and
 * logs what it was sent, so the order of transaction, timeout, explain and rollback statements can
 * be compared as one list. One test passes its own runner instead, to show that the statements
 * then bypass the session.
 */
#include "core/explain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/adapter.h"
#include "core/dialect/dialect.h"
#include "testing/peers.h"

namespace zv::core {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using ::testing::StartsWith;

// Reads a captured server answer as raw bytes; binary mode keeps line ends unchanged. The check is
// an EXPECT because gtest's ASSERT macros return without a value and so do not compile in a
// function returning a string. After a failed open the text is empty and the calling test goes on.
std::string fixture(std::string_view name) {
  const std::filesystem::path dir =
      zv::testing::source_root() / "core" / "dialect" / "testdata";
  std::ifstream in(dir / name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Parses text that is expected to be readable. On failure the parser's message is reported and an
// empty QueryPlan comes back, whose `plan` is absent, so callers assert `plan.plan` before they
// dereference it.
QueryPlan must_parse(ExplainFlavor flavor, std::string text, bool analyzed) {
  Result<QueryPlan> r = parse_plan(flavor, std::move(text), analyzed);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r ? *r : QueryPlan{};
}

// Fixes the exact text per flavour. Trimming comes before the semicolons are cut, and the blank in
// front of them stays: "  SELECT 1 ;;" becomes "SELECT 1 ;;" and then "SELECT 1 ". Redshift gives
// the same text with and without `analyze`; turning an analysing explain down is left to
// default_explain.
TEST(ExplainStatement, Prefixes) {
  const struct {
    ExplainFlavor flavor;
    bool analyze;
    std::string_view statement;
    std::string_view expected;
  } cases[] = {
      {ExplainFlavor::postgres, false, "  SELECT 1 ;;", "EXPLAIN (FORMAT JSON, VERBOSE) SELECT 1 "},
      {ExplainFlavor::postgres, true, "SELECT 1",
       "EXPLAIN (FORMAT JSON, VERBOSE, ANALYZE, BUFFERS) SELECT 1"},
      {ExplainFlavor::cockroachdb, false, "SELECT 1", "EXPLAIN (VERBOSE) SELECT 1"},
      {ExplainFlavor::cockroachdb, true, "SELECT 1", "EXPLAIN ANALYZE (VERBOSE) SELECT 1"},
      {ExplainFlavor::redshift, false, "SELECT 1", "EXPLAIN SELECT 1"},
      {ExplainFlavor::redshift, true, "SELECT 1", "EXPLAIN SELECT 1"},
      {ExplainFlavor::mysql, false, "SELECT 1", "EXPLAIN FORMAT=JSON SELECT 1"},
      {ExplainFlavor::mysql, true, "SELECT 1 ;", "EXPLAIN ANALYZE SELECT 1 "},
      {ExplainFlavor::mariadb, true, "SELECT 1", "ANALYZE FORMAT=JSON SELECT 1"},
      {ExplainFlavor::singlestore, false, "SELECT 1", "EXPLAIN JSON SELECT 1"},
      {ExplainFlavor::singlestore, true, "SELECT 1", "PROFILE SELECT 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(explain_statement(c.flavor, c.statement, c.analyze), c.expected);
  }
}

// The order in which version texts are tried matters: a text that names no known product falls
// back to the plain flavour, as "8.0.36" does to mysql. A SQL flavour outside postgres and mysql
// gives nullopt whatever its version says.
TEST(ExplainFlavorFor, ByVersionText) {
  EXPECT_EQ(explain_flavor_for(SqlFlavor::postgres, "PostgreSQL 15.4"), ExplainFlavor::postgres);
  EXPECT_EQ(explain_flavor_for(SqlFlavor::postgres, "CockroachDB CCL v23.1"),
            ExplainFlavor::cockroachdb);
  EXPECT_EQ(explain_flavor_for(SqlFlavor::postgres, "Amazon Redshift 1.0"),
            ExplainFlavor::redshift);
  EXPECT_EQ(explain_flavor_for(SqlFlavor::mysql, "8.0.36"), ExplainFlavor::mysql);
  EXPECT_EQ(explain_flavor_for(SqlFlavor::mysql, "MariaDB 10.11"), ExplainFlavor::mariadb);
  // What a MariaDB server really reports as its version.
  EXPECT_EQ(explain_flavor_for(SqlFlavor::mysql, "10.11.19-MariaDB-0+deb12u1"),
            ExplainFlavor::mariadb);
  EXPECT_EQ(explain_flavor_for(SqlFlavor::mysql, "SingleStore 8.5"), ExplainFlavor::singlestore);
  EXPECT_EQ(explain_flavor_for(SqlFlavor::sqlite, "3.40"), std::nullopt);
}

// A plain explain of a sort over an index scan. Costs are compared exactly, which works because
// the parsed decimal and the literal 8.60 round to the same double.
TEST(ParsePlan, PostgresCapturedFromServer) {
  const QueryPlan plan = must_parse(ExplainFlavor::postgres, fixture("pg_explain.json"), false);
  ASSERT_TRUE(plan.plan);
  EXPECT_EQ(plan.plan->label, "Sort");
  EXPECT_EQ(plan.plan->cost, 8.60);
  EXPECT_EQ(plan.plan->rows, 9);
  EXPECT_EQ(plan.plan->actual_ms, std::nullopt);
  EXPECT_THAT(plan.plan->props, ::testing::Contains(Pair("Output", "id, name")));
  ASSERT_EQ(plan.plan->children.size(), 1u);
  const PlanNode& scan = plan.plan->children[0];
  EXPECT_EQ(scan.label, "Index Scan");
  // The detail joins schema, relation and index, so these names can be read without searching the
  // props.
  EXPECT_EQ(scan.detail, "public.plan_t using plan_t_pkey");
  // Structural keys must not come back as props. Plan Width and Startup Cost have no field in
  // PlanNode either, so they remain visible in `raw` alone.
  for (const auto& [name, value] : scan.props) {
    EXPECT_NE(name, "Plan Width");
    EXPECT_NE(name, "Startup Cost");
  }
  // `raw` is the JSON printed again with two-space indents, not the bytes received, so this holds
  // whatever layout the server used.
  EXPECT_THAT(plan.raw, StartsWith("[\n  {\n    \"Plan\": {\n      \"Node Type\": \"Sort\","));
  EXPECT_FALSE(plan.analyzed);
}

// The measured counterpart of the plain capture. Estimates and measured figures sit side by side
// in the same node; row and loop counts are pinned to numbers, while times are tested for presence
// alone.
TEST(ParsePlan, PostgresAnalyzeCapturedFromServer) {
  const QueryPlan plan =
      must_parse(ExplainFlavor::postgres, fixture("pg_explain_analyze.json"), true);
  ASSERT_TRUE(plan.plan);
  EXPECT_EQ(plan.plan->label, "Sort");
  EXPECT_EQ(plan.plan->cost, 8.60);
  EXPECT_EQ(plan.plan->rows, 9);
  EXPECT_EQ(plan.plan->actual_rows, 9);
  EXPECT_EQ(plan.plan->loops, 1);
  EXPECT_TRUE(plan.plan->actual_ms.has_value());
  EXPECT_TRUE(plan.planning_ms.has_value());
  EXPECT_TRUE(plan.execution_ms.has_value());
  EXPECT_TRUE(plan.analyzed);
}

// Depth-first search that tries the node itself before its children and returns the first match,
// so with several equal labels the one met earliest in plan order wins. The pointer refers into
// the tree passed in and is valid only while that QueryPlan lives and stays unmodified.
const PlanNode* find_label(const PlanNode& node, std::string_view label) {
  if (node.label == label) return &node;
  for (const PlanNode& c : node.children) {
    if (const PlanNode* hit = find_label(c, label)) return hit;
  }
  return nullptr;
}

// MySQL-style output has no node type, so object keys serve as labels and the whole answer hangs
// under a root labelled "query". Tables can sit at different depths in the plain and the measured
// answer, which is why they are looked up by label instead of by child index.
TEST(ParsePlan, MariaDbCapturedFromServer) {
  const QueryPlan plan = must_parse(ExplainFlavor::mariadb, fixture("mariadb_explain.json"), false);
  ASSERT_TRUE(plan.plan);
  EXPECT_EQ(plan.plan->label, "query");
  ASSERT_EQ(plan.plan->children.size(), 1u);
  EXPECT_EQ(plan.plan->children[0].label, "query_block");
  const PlanNode* table = find_label(*plan.plan, "table");
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->detail, "plan_t");
  EXPECT_EQ(table->rows, 9);
  EXPECT_THAT(table->props, ::testing::Contains(Pair("possible_keys", "PRIMARY")));

  const QueryPlan measured =
      must_parse(ExplainFlavor::mariadb, fixture("mariadb_analyze.json"), true);
  ASSERT_TRUE(measured.plan);
  const PlanNode* block = find_label(*measured.plan, "query_block");
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->loops, 1);
  EXPECT_TRUE(block->actual_ms.has_value());
  const PlanNode* mtable = find_label(*measured.plan, "table");
  ASSERT_NE(mtable, nullptr);
  EXPECT_EQ(mtable->rows, 9);
  EXPECT_EQ(mtable->actual_rows, 9);
  EXPECT_EQ(mtable->loops, 1);
  EXPECT_TRUE(measured.analyzed);
}

// Separates three failures: text that is not JSON, JSON with no first plan entry, and a first
// entry without a "Plan" member. They share the kind `internal`, so the message is what tells them
// apart.
TEST(ParsePlan, PostgresJsonRefusals) {
  const struct {
    std::string_view text;
    std::string_view message;
  } cases[] = {
      {"[]", "empty plan"},
      {"{}", "empty plan"},
      {"[1]", "plan without a root node"},
      {"[{}]", "plan without a root node"},
  };
  for (const auto& c : cases) {
    const Result<QueryPlan> r = parse_plan(ExplainFlavor::postgres, std::string(c.text), false);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind, ErrorKind::internal);
    EXPECT_EQ(r.error().message, c.message);
  }
  // The text is valid up to the stray x, so a reader that stopped after the first plan would
  // wrongly accept it. The mysql flavour belongs in this list because `analyzed` is false; with
  // true the same text would be kept as it is and never parsed.
  for (ExplainFlavor f : {ExplainFlavor::postgres, ExplainFlavor::mariadb, ExplainFlavor::mysql}) {
    const Result<QueryPlan> r = parse_plan(f, "[{\"Plan\": {}} x", false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::internal);
    EXPECT_THAT(r.error().message, StartsWith("unreadable plan: "));
  }
  // A "Plan" member that is present but is no object still counts as a root. It yields a node with
  // the fallback label "Node", and comparing whole nodes proves that nothing else was filled in.
  const QueryPlan bare = must_parse(ExplainFlavor::postgres, R"([{"Plan": 5}])", false);
  PlanNode node_only;
  node_only.label = "Node";
  EXPECT_EQ(bare.plan, node_only);
}

// Covers the forms a detail can take. Schema "s", relation "r" and index "i" give "s.r using i";
// an index without a relation gives "using i"; a CTE scan gives the CTE's name.
TEST(ParsePlan, PostgresNodeDetailsAndProps) {
  const QueryPlan plan = must_parse(ExplainFlavor::postgres, R"([{
    "Plan": {"Node Type": "Nested Loop", "Total Cost": "9", "Plan Rows": 3, "Plans": [
      {"Node Type": "Index Scan", "Relation Name": "r", "Schema": "s", "Index Name": "i"},
      {"Node Type": "Bitmap Index Scan", "Index Name": "i",
       "Output": ["a", "b"], "Shared Hit Blocks": 4},
      {"Node Type": "CTE Scan", "CTE Name": "c", "Plan Width": 4, "Startup Cost": 1.0}
    ]},
    "Planning Time": 0.5, "Execution Time": "1"}])",
                                    true);
  ASSERT_TRUE(plan.plan);
  EXPECT_EQ(plan.plan->cost, std::nullopt);  // a string is no JSON number
  EXPECT_EQ(plan.plan->rows, 3);
  EXPECT_EQ(plan.planning_ms, 0.5);
  // "Execution Time" is the string "1" here and is dropped like the string cost, whereas the real
  // number 0.5 of "Planning Time" is taken.
  EXPECT_EQ(plan.execution_ms, std::nullopt);
  ASSERT_EQ(plan.plan->children.size(), 3u);
  EXPECT_EQ(plan.plan->children[0].detail, "s.r using i");
  EXPECT_EQ(plan.plan->children[1].detail, "using i");
  // An array of plain values is joined with ", ", and a number becomes its text. The index name is
  // absent from the props because the detail already carries it.
  EXPECT_THAT(plan.plan->children[1].props,
              ElementsAre(Pair("Output", "a, b"), Pair("Shared Hit Blocks", "4")));
  EXPECT_EQ(plan.plan->children[2].detail, "c");
  // The CTE name is kept in both places, as detail and as prop, unlike the index name above. Plan
  // Width and Startup Cost are dropped as structural.
  EXPECT_THAT(plan.plan->children[2].props, ElementsAre(Pair("CTE Name", "c")));
}

// Shows how nesting maps to the tree: objects become child nodes, arrays of objects become several
// children, and scalars or arrays of scalars become props. Unlike the PostgreSQL reader, this one
// accepts a number written as a string, so "12.5" gives the cost 12.5.
TEST(ParsePlan, MysqlJsonShapes) {
  const QueryPlan plan = must_parse(ExplainFlavor::mysql, R"({
    "query_block": {
      "cost_info": {"query_cost": "12.5"},
      "nested_loop": [{"table": {"table_name": "a", "rows": 4}},
                      {"table": {"table_name": "b", "rows_produced_per_join": true, "rows": 7}}],
      "two": [{"x": 1, "y": 2}],
      "empty": [],
      "names": ["p", "q"]
    }})",
                                    false);
  ASSERT_TRUE(plan.plan);
  EXPECT_EQ(plan.plan->label, "query");
  ASSERT_EQ(plan.plan->children.size(), 1u);
  const PlanNode& block = plan.plan->children[0];
  EXPECT_EQ(block.label, "query_block");
  EXPECT_EQ(block.cost, 12.5);
  // The members of cost_info are flattened into the block's own props under the prefix "cost." and
  // make no child. An empty array has no objects to turn into children, so it stays as a prop with
  // an empty value.
  EXPECT_THAT(block.props, ElementsAre(Pair("cost.query_cost", "12.5"), Pair("empty", ""),
                                       Pair("names", "p, q")));
  // Three children come from two arrays: two tables from nested_loop and one object from "two". An
  // element that merely wraps a single object is unwrapped and takes the inner key as its label,
  // hence "table".
  ASSERT_EQ(block.children.size(), 3u);
  EXPECT_EQ(block.children[0].label, "table");
  EXPECT_EQ(block.children[0].detail, "a");
  EXPECT_EQ(block.children[0].rows, 4);
  // The row estimate is copied into `rows` and also stays a prop, while table_name moves to the
  // detail and leaves the props.
  EXPECT_THAT(block.children[0].props, ElementsAre(Pair("rows", "4")));
  // This table has "rows": 7, yet no estimate is expected: rows_produced_per_join is present with
  // the value true, which is no number, and the reader does not fall back to the other key.
  EXPECT_EQ(block.children[1].rows, std::nullopt);
  // An element with several members cannot be unwrapped, so it is labelled with the array's key
  // and its index.
  EXPECT_EQ(block.children[2].label, "two[0]");
  EXPECT_EQ(plan.plan->props.size(), 0u);

  // JSON that is a bare scalar is still a plan: the value is stored under the prop name "value"
  // instead of being refused.
  const QueryPlan scalar = must_parse(ExplainFlavor::singlestore, "5", false);
  EXPECT_THAT(scalar.plan->props, ElementsAre(Pair("value", "5")));
}

// MySQL's measured plan is text, so with `analyzed` set the output must not reach the JSON parser.
// The sample is deliberately invalid JSON and would fail there.
TEST(ParsePlan, MysqlAnalyzeIsKeptAsText) {
  const QueryPlan plan = must_parse(ExplainFlavor::mysql, "-> not { json", true);
  EXPECT_EQ(plan.plan, std::nullopt);
  EXPECT_EQ(plan.raw, "-> not { json");
  EXPECT_TRUE(plan.analyzed);
  EXPECT_EQ(plan.planning_ms, std::nullopt);
}

// Lines before the first node describe the whole statement. Timings among them go to the
// QueryPlan, 250 microseconds becoming 0.25 ms, and other entries need a node to hold them.
TEST(ParsePlan, CockroachTreeText) {
  const std::string text =
      "planning time: 250\xC2\xB5s\n"
      "distribution: local\n"
      "\n"
      "\xE2\x80\xA2 scan\n"
      "  table: t@t_pkey\n"
      "  estimated row count: 1,234 (100% of the table)\n"
      "  index: ignored\n";
  const QueryPlan plan = must_parse(ExplainFlavor::cockroachdb, text, false);
  EXPECT_EQ(plan.planning_ms, 0.25);
  ASSERT_TRUE(plan.plan);
  // Because "distribution" has to be kept, a root labelled "plan" is added above the scan. The
  // nested sample below has no such entry, so there its own top node is the root.
  EXPECT_EQ(plan.plan->label, "plan");
  EXPECT_THAT(plan.plan->props, ElementsAre(Pair("distribution", "local")));
  ASSERT_EQ(plan.plan->children.size(), 1u);
  const PlanNode& scan = plan.plan->children[0];
  EXPECT_EQ(scan.label, "scan");
  EXPECT_EQ(scan.detail, "t@t_pkey");
  // The estimate is read from "1,234 (100% of the table)": the comma is dropped and reading stops
  // at the blank, giving 1234.
  EXPECT_EQ(scan.rows, 1234);
  EXPECT_THAT(scan.props, ElementsAre(Pair("index", "ignored")));
  EXPECT_EQ(plan.raw, text);

  // The drawing characters at the start of a line set the depth and must not end up in names or
  // figures. Both scans hang below join as siblings, although different characters lead to the
  // last one.
  const std::string nested =
      "\xE2\x80\xA2 join\n"
      "\xE2\x94\x82 execution time: 2ms\n"
      "\xE2\x94\x82 actual row count: 3\n"
      "\xE2\x94\x9C\xE2\x94\x80\xE2\x94\x80 \xE2\x80\xA2 scan a\n"
      "\xE2\x94\x94\xE2\x94\x80\xE2\x94\x80 \xE2\x80\xA2 scan b\n";
  const QueryPlan tree = must_parse(ExplainFlavor::cockroachdb, nested, true);
  ASSERT_TRUE(tree.plan);
  EXPECT_EQ(tree.plan->label, "join");
  EXPECT_EQ(tree.plan->actual_ms, 2);
  EXPECT_EQ(tree.plan->actual_rows, 3);
  ASSERT_EQ(tree.plan->children.size(), 2u);
  EXPECT_EQ(tree.plan->children[1].label, "scan b");

  // Timings alone make no node, so `plan` stays absent while the two times are still reported;
  // "2s" gives 2000 ms.
  const QueryPlan none =
      must_parse(ExplainFlavor::cockroachdb, "planning time: 1ms\nexecution time: 2s\n", true);
  EXPECT_EQ(none.plan, std::nullopt);
  EXPECT_EQ(none.planning_ms, 1);
  EXPECT_EQ(none.execution_ms, 2000);
}

// Text plans carry their structure in the indentation. The first sample ends its lines with CRLF,
// so a carriage return must not leak into a figure or a note; a dashed remark becomes a "note"
// prop without its dashes.
TEST(ParsePlan, RedshiftIndentedText) {
  const QueryPlan plan = must_parse(ExplainFlavor::redshift,
                                    "XN Seq Scan on t  (cost=0.00..0.01 rows=1 width=4)\r\n"
                                    "----- Tables missing statistics: t -----\r\n",
                                    false);
  ASSERT_TRUE(plan.plan);
  EXPECT_EQ(plan.plan->label, "XN Seq Scan");
  EXPECT_EQ(plan.plan->detail, "t");
  // Of the range 0.00..0.01 the second number, the total cost, is taken.
  EXPECT_EQ(plan.plan->cost, 0.01);
  EXPECT_EQ(plan.plan->rows, 1);
  EXPECT_THAT(plan.plan->props, ElementsAre(Pair("note", "Tables missing statistics: t")));

  const QueryPlan tree =
      must_parse(ExplainFlavor::redshift,
                 "Hash Join  (cost=1.00..2.50 rows=10 width=8)\n"
                 "  Hash Cond: (a.id = b.id)\n"
                 "  ->  Seq Scan on a  (cost=0.00..1.00 rows=10 width=4)\n"
                 "  ->  Hash  (cost=1.00..1.00 rows=5 width=4)\n"
                 "        ->  Index Scan using b_pkey on b  (cost=0.1..0.9 rows=5 width=4)\n"
                 "              odd line\n"
                 "Planning Time: 0.123 ms\n",
                 false);
  ASSERT_TRUE(tree.plan);
  // "Planning Time" stands at the left margin after the deepest node. It is recognised as a timing
  // of the whole plan and does not become a prop or a second root.
  EXPECT_EQ(tree.planning_ms, 0.123);
  EXPECT_EQ(tree.plan->label, "Hash Join");
  // A line without figures belongs to the node above it and is split at its colon into name and
  // value. "odd line" has no colon, so it is kept under the name "note" on the index scan it
  // follows.
  EXPECT_THAT(tree.plan->props, ElementsAre(Pair("Hash Cond", "(a.id = b.id)")));
  ASSERT_EQ(tree.plan->children.size(), 2u);
  ASSERT_EQ(tree.plan->children[1].children.size(), 1u);
  const PlanNode& index = tree.plan->children[1].children[0];
  // The text reader splits at " on " and leaves the index name in the label, whereas the JSON
  // reader puts it in the detail.
  EXPECT_EQ(index.label, "Index Scan using b_pkey");
  EXPECT_EQ(index.detail, "b");
  EXPECT_THAT(index.props, ElementsAre(Pair("note", "odd line")));

  // Two node lines at the same outermost indent would be two roots, but QueryPlan holds one, so
  // they are gathered under an added "plan" node.
  const QueryPlan two =
      must_parse(ExplainFlavor::redshift,
                 "A  (cost=1..2 rows=1 width=1)\nB  (cost=1..3 rows=1 width=1)\n", false);
  ASSERT_TRUE(two.plan);
  EXPECT_EQ(two.plan->label, "plan");
  EXPECT_EQ(two.plan->children.size(), 2u);

  const QueryPlan none = must_parse(ExplainFlavor::redshift, "just words\n", false);
  EXPECT_EQ(none.plan, std::nullopt);
}

TEST(ParseTextPlanNode, Figures) {
  const PlanNode n = parse_text_plan_node(
      "  Hash Join  (cost=1.00..2.50 rows=10 width=8) (actual time=0.010..0.020 rows=9 loops=2)");
  EXPECT_EQ(n.label, "Hash Join");
  EXPECT_EQ(n.detail, std::nullopt);
  EXPECT_EQ(n.cost, 2.5);
  EXPECT_EQ(n.rows, 10);
  EXPECT_EQ(n.actual_ms, 0.02);
  EXPECT_EQ(n.actual_rows, 9);
  EXPECT_EQ(n.loops, 2);
  const PlanNode bad = parse_text_plan_node("Scan  (cost=x rows=1 rows=oops)");
  EXPECT_EQ(bad.cost, std::nullopt);
  EXPECT_EQ(bad.rows, std::nullopt);  // a later word of the same name replaces an earlier one
}

// Blanks between number and unit are allowed, and "m" means minutes, so "1m" is 60000 ms. A number
// without a unit is refused by parse_duration_ms, but parse_plan_number ignores what follows its
// number; it does need the number to come first.
TEST(PlanNumbers, DurationsAndNumbers) {
  const struct {
    std::string_view text;
    std::optional<double> ms;
  } durations[] = {
      {"1.5ms", 1.5},      {"2 s", 2000},          {"1m", 60000},
      {"250us", 0.25},     {"250\xC2\xB5s", 0.25}, {"500ns", 0.0005},
      {"7", std::nullopt}, {"ms", std::nullopt},   {"1h", std::nullopt},
  };
  for (const auto& c : durations) EXPECT_EQ(parse_duration_ms(c.text), c.ms) << c.text;
  EXPECT_EQ(parse_plan_number("1,234.5 rows"), 1234.5);
  EXPECT_EQ(parse_plan_number("rows 5"), std::nullopt);
  EXPECT_EQ(parse_plan_number(""), std::nullopt);
}

// Pins the exact JSON text, including key order, which differs from the order of the fields in
// PlanNode. Absent values are written as null and not left out, so a reader finds the same keys in
// both nodes.
TEST(QueryPlanJson, KeysInOrder) {
  QueryPlan plan;
  PlanNode scan, leaf;
  scan.cost = 1.0;
  scan.label = "Scan";
  scan.props = {{"a", "b"}};
  scan.detail = "t";
  // JSON has no infinity, so this figure must be written as null; the leaf's "actual_ms" below
  // shows it.
  leaf.actual_ms = std::numeric_limits<double>::infinity();
  leaf.label = "Leaf";
  scan.children.push_back(leaf);
  plan.plan = scan;
  plan.raw = "x";
  plan.analyzed = true;
  plan.execution_ms = 2.5;
  EXPECT_EQ(to_json(plan),
            R"({"plan":{"label":"Scan","detail":"t","cost":1.0,"rows":null,"actual_ms":null,)"
            R"("actual_rows":null,"loops":null,"props":[["a","b"]],"children":[{"label":"Leaf",)"
            R"("detail":null,"cost":null,"rows":null,"actual_ms":null,"actual_rows":null,)"
            R"("loops":null,"props":[],"children":[]}]},"raw":"x","analyzed":true,)"
            R"("planning_ms":null,"execution_ms":2.5})");
}

// --- The default explain operation --------------------------------------------------

// A session that answers `query` from a script and records what ran.
class ScriptedSession : public Session {
 public:
  // The engine and version given here steer default_explain, since the flavour is chosen from
  // them. The dialect is kept by reference and must outlive the session.
  ScriptedSession(EngineKind engine, std::string version, const SqlDialect& dialect)
      : dialect_(dialect) {
    info_.engine = engine;
    info_.version = std::move(version);
    info_.database = "db";
  }

  std::vector<std::string> ran;
  std::vector<Params> params_seen;
  std::vector<CellLimits> limits_seen;
  // Answers by statement prefix; anything else answers an empty result.
  std::vector<std::pair<std::string, Result<QueryResult>>> answers;
  // Public so that a test can change the server's state after construction, such as marking the
  // session read-only.
  ServerInfo info_;

  const ServerInfo& info() const override { return info_; }
  const SqlDialect& dialect() const override { return dialect_; }
  Result<QueryResult> run_query(std::string_view, std::string_view sql, const Params& params,
                                const CellLimits& limits) override {
    // Recorded before an answer is looked up, so statements that are scripted to fail appear in
    // the log too.
    ran.emplace_back(sql);
    params_seen.push_back(params);
    limits_seen.push_back(limits);
    // The first matching prefix wins, so a longer prefix has to be added before a shorter one that
    // it begins with. Statements without an entry, such as BEGIN or ROLLBACK, succeed with no
    // rows, which keeps the scripts short.
    for (const auto& [prefix, answer] : answers) {
      if (sql.starts_with(prefix)) return answer;
    }
    return QueryResult{};
  }

  Result<std::vector<TreeNode>> list_children(const std::optional<ObjectRef>&) override {
    return Error::unsupported("no");
  }
  Result<std::vector<TreeNode>> search_objects(std::string_view, std::uint32_t) override {
    return Error::unsupported("no");
  }
  Status cancel() override { return ok(); }
  Result<TableStructure> table_structure(const ObjectRef&) override {
    return Error::unsupported("no");
  }
  Result<std::string> table_ddl(const ObjectRef&) override { return Error::unsupported("no"); }
  Result<ObjectDependencies> object_dependencies(const ObjectRef&) override {
    return Error::unsupported("no");
  }
  Result<SchemaModel> schema_model(std::string_view, const std::optional<std::string>&) override {
    return Error::unsupported("no");
  }
  Status run_stream(std::string_view, std::string_view, const Params&, RowSink&) override {
    return Error::unsupported("no");
  }
  Result<RowCount> row_count(const ObjectRef&) override { return Error::unsupported("no"); }
  Status close() override { return ok(); }

 protected:
  // Fails on purpose: execute cuts cells to page limits, so a plan read through it must make the
  // test fail. The marked entry in `ran` shows which statement came this way.
  Result<QueryResult> execute_statement(std::string_view sql, const Params&, std::uint32_t,
                                        std::uint32_t) override {
    ran.push_back("execute: " + std::string(sql));
    return Error::internal("the plan must be read whole, not through execute");
  }
  Result<RowPage> fetch_page(std::uint32_t) override { return Error::unsupported("no"); }
  Result<std::vector<std::uint64_t>> run_batch(std::string_view,
                                               std::vector<BatchStatement>) override {
    return Error::unsupported("no");
  }

 private:
  const SqlDialect& dialect_;
};

QueryResult rows_of(std::vector<Row> rows) {
  QueryResult r;
  r.rows = std::move(rows);
  return r;
}

// Both refusals are made from the session's info alone. The empty log for Redshift shows that not
// even a transaction was opened before the request was turned down.
TEST(DefaultExplain, UnsupportedFlavoursAndRedshiftAnalyze) {
  ScriptedSession redis(EngineKind::redis, "7.2", redis_dialect());
  auto r = default_explain(redis, "GET a", {}, false, 0, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::unsupported);
  EXPECT_EQ(r.error().message, "Query plans are not available for this engine.");

  ScriptedSession rs(EngineKind::redshift, "Amazon Redshift 1.0.1", redshift_dialect());
  r = default_explain(rs, "SELECT 1", {}, true, 0, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::unsupported);
  EXPECT_THAT(r.error().message, StartsWith("Amazon Redshift cannot run a statement"));
  EXPECT_TRUE(rs.ran.empty());
}

TEST(DefaultExplain, ReadsLargePlansWhole) {
  // A plan bigger than a result page's cell limit must arrive uncut.
  std::string big = R"([{"Plan": {"Node Type": "Result", "Filter": ")";
  big += std::string(PAGE_TEXT_LIMIT + 100, 'x');
  big += R"("}}])";
  ScriptedSession pg(EngineKind::postgres, "PostgreSQL 15", postgres_dialect());
  pg.answers.emplace_back("EXPLAIN", rows_of({{Cell::text(big)}}));
  const Params params = {std::string("1")};
  // The timeout of 30 seconds adds no statement here: a plain explain does not execute the query,
  // so it needs neither a transaction nor a SET, and exactly one statement is expected.
  auto r = default_explain(pg, " SELECT $1;", params, false, 30, false);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ASSERT_TRUE(r->plan);
  EXPECT_EQ(r->plan->label, "Result");
  EXPECT_EQ(r->plan->props.at(0).second.size(), PAGE_TEXT_LIMIT + 100);
  ASSERT_EQ(pg.ran.size(), 1u);
  EXPECT_EQ(pg.ran[0], "EXPLAIN (FORMAT JSON, VERBOSE) SELECT $1");
  EXPECT_EQ(pg.params_seen[0], params);
  // No text limit was passed along. A limit would cut the JSON in the middle of the Filter string
  // and make it unreadable.
  EXPECT_EQ(pg.limits_seen[0].text, std::nullopt);
}

TEST(DefaultExplain, AnalyzeRunsInARolledBackReadOnlyTransaction) {
  const std::string plan = R"([{"Plan": {"Node Type": "Result"}, "Execution Time": 1.5}])";
  ScriptedSession pg(EngineKind::postgres, "PostgreSQL 15", postgres_dialect());
  pg.answers.emplace_back("EXPLAIN", rows_of({{Cell::text(plan)}}));
  auto r = default_explain(pg, "SELECT 1", {}, true, 30, false);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->execution_ms, 1.5);
  EXPECT_TRUE(r->analyzed);
  // The order carries the protection: read-only mode comes before the statement runs, and SET
  // LOCAL needs the open transaction and ends with it. PostgreSQL takes the timeout in
  // milliseconds, so 30 seconds become 30000.
  EXPECT_THAT(pg.ran,
              ElementsAre("BEGIN READ ONLY", "SET LOCAL statement_timeout = 30000",
                          "EXPLAIN (FORMAT JSON, VERBOSE, ANALYZE, BUFFERS) SELECT 1", "ROLLBACK"));

  // Inside the user's transaction: a savepoint, undone whether or not the
  // statement failed.
  ScriptedSession in_tx(EngineKind::postgres, "PostgreSQL 15", postgres_dialect());
  in_tx.answers.emplace_back("EXPLAIN", Result<QueryResult>(Error::server("boom")));
  r = default_explain(in_tx, "SELECT 1", {}, true, 0, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "boom");
  // The savepoint must precede SET TRANSACTION READ ONLY, so that rolling back to it also gives
  // the user's transaction its write access back. ROLLBACK TO leaves the savepoint in place, hence
  // the RELEASE after it. A timeout of 0 adds no statement.
  EXPECT_THAT(in_tx.ran,
              ElementsAre("SAVEPOINT zv_explain", "SET TRANSACTION READ ONLY",
                          "EXPLAIN (FORMAT JSON, VERBOSE, ANALYZE, BUFFERS) SELECT 1",
                          "ROLLBACK TO SAVEPOINT zv_explain", "RELEASE SAVEPOINT zv_explain"));

  ScriptedSession maria(EngineKind::mariadb, "10.11.19-MariaDB", mysql_dialect());
  // The scripted prefix is "SET STATEMENT" because MariaDB's limit wraps the explain itself. It
  // counts in seconds, so 5 is passed through unscaled.
  maria.answers.emplace_back("SET STATEMENT", rows_of({{Cell::text("{\"query_block\": {}}")}}));
  r = default_explain(maria, "SELECT 1", {}, true, 5, false);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_THAT(maria.ran,
              ElementsAre("START TRANSACTION READ ONLY",
                          "SET STATEMENT max_statement_time=5 FOR ANALYZE FORMAT=JSON SELECT 1",
                          "ROLLBACK"));
}

TEST(DefaultExplain, ReadOnlySessionRefusesToAnalyseAWrite) {
  // A DELETE writes under the installed check and under the default alike.
  ScriptedSession pg(EngineKind::postgres, "PostgreSQL 15", postgres_dialect());
  pg.info_.read_only = true;
  auto r = default_explain(pg, "DELETE FROM t", {}, true, 0, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::permission);
  // The refusal comes before BEGIN, so a read-only session sends nothing at all to the server for
  // a writing statement.
  EXPECT_TRUE(pg.ran.empty());
}

TEST(DefaultExplain, RunnerPositionsAndSavepointInsideATransaction) {
  ScriptedSession pg(EngineKind::postgres, "PostgreSQL 15", postgres_dialect());
  std::vector<std::string> ran;
  // While set, the runner fails EXPLAIN with this position; savepoint statements still succeed.
  // When empty, EXPLAIN answers without rows.
  std::optional<std::uint32_t> server_position;
  auto runner = [&](std::string_view sql, const Params&) -> Result<QueryResult> {
    ran.emplace_back(sql);
    if (sql.starts_with("EXPLAIN") && server_position) {
      Error e = Error::syntax("column \"nope\" does not exist");
      e.position = server_position;
      return e;
    }
    return QueryResult{};
  };
  // The server counts in "EXPLAIN (FORMAT JSON, VERBOSE) SELECT nope;" (31
  // characters of prefix); the user in " \n SELECT nope ;;" with its blanks.
  const struct {
    std::string_view statement;
    std::uint32_t server;
    std::optional<std::uint32_t> user;
  } cases[] = {
      {"SELECT nope", 39, 8},
      {" \n SELECT nope;;", 39, 11},
      {"SELECT é, nope", 42, 11},
      {"SELECT nope", 9, std::nullopt},  // inside the EXPLAIN words
  };
  // The prefix is subtracted and the trimmed start added back: 39 - 31 = 8, and with three leading
  // blanks 8 + 3 = 11. In the third case 42 - 31 = 11 counts é as one character; counting its two
  // UTF-8 bytes would give 12. Position 9 lies within the 31, so there is nothing to point at.
  for (const auto& c : cases) {
    ran.clear();
    server_position = c.server;
    auto r = default_explain(pg, c.statement, {}, false, 0, true, runner);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().position, c.user) << c.statement;
    // In the user's transaction even a plain explain is undone, so a failing
    // one cannot abort it.
    EXPECT_THAT(ran,
                ElementsAre("SAVEPOINT zv_explain",
                            ::testing::StartsWith("EXPLAIN (FORMAT JSON, VERBOSE) "),
                            "ROLLBACK TO SAVEPOINT zv_explain", "RELEASE SAVEPOINT zv_explain"));
  }
  ran.clear();
  server_position.reset();
  EXPECT_FALSE(default_explain(pg, "SELECT 1", {}, false, 0, false, runner)
                   .has_value());  // no rows: empty plan
  EXPECT_THAT(ran, ElementsAre("EXPLAIN (FORMAT JSON, VERBOSE) SELECT 1"));
  // The session served for its info and dialect alone; with a runner given, no statement may reach
  // the session's own connection.
  EXPECT_TRUE(pg.ran.empty());
}

// Measuring takes two statements here: PROFILE runs the query and its own answer is not the plan,
// then SHOW PROFILE JSON fetches it. They must run in this order, inside the transaction that is
// rolled back.
TEST(DefaultExplain, SingleStoreProfileAndRowText) {
  ScriptedSession s2(EngineKind::singlestore, "SingleStore 8.5", mysql_dialect());
  // One row with a null between two halves of the JSON: the null cell must add nothing, since a
  // word in its place would break the document.
  s2.answers.emplace_back("SHOW PROFILE JSON",
                          rows_of({{Cell::text("{\"a\":"), Cell::null(), Cell::text("1}")}}));
  auto r = default_explain(s2, "SELECT 1", {}, true, 0, false);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_THAT(s2.ran, ElementsAre("BEGIN", "PROFILE SELECT 1", "SHOW PROFILE JSON", "ROLLBACK"));
  // The two texts of the row were joined with a tab, which JSON reads as space.
  EXPECT_THAT(r->plan->props, ElementsAre(Pair("a", "1")));
}

}  // namespace
}  // namespace zv::core
