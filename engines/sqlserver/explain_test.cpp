// Showplan documents read into plan trees, and explain on the editor's
// connection against the fake TDS peer.

#include "engines/sqlserver/explain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engines/sqlserver/session.h"
#include "engines/sqlserver/test_support.h"
#include "testing/matchers.h"

namespace zv::engines::sqlserver {
namespace {

using core::ErrorKind;
using testing::FakeTdsTest;
using zv::testing::ErrorIs;
namespace ft = zv::testing::fake_tds;

// The declaration says utf-16 while the bytes are UTF-8, so each document built on this head also
// checks that parse_showplan overrides the declared encoding.
constexpr std::string_view kHead =
    R"X(<?xml version="1.0" encoding="utf-16"?>)X"
    R"X(<ShowPlanXML xmlns="http://schemas.microsoft.com/sqlserver/2004/07/showplan" Version="1.564" Build="16.0.1000.6">)X"
    "<BatchSequence><Batch><Statements>";
constexpr std::string_view kTail = "</Statements></Batch></BatchSequence></ShowPlanXML>";

// Wraps statements in the surrounding showplan elements, which the reader passes through without
// building nodes for them.
std::string doc(std::string_view statements) {
  return std::string(kHead) + std::string(statements) + std::string(kTail);
}

// An estimated single statement: a seek under the statement.
const std::string kEstimate = doc(
    R"X(<StmtSimple StatementText="SELECT * FROM dbo.Orders WHERE Id = 1  " StatementType="SELECT" StatementSubTreeCost="0.0032831" StatementEstRows="1">)X"
    R"X(<QueryPlan CachedPlanSize="16"><RelOp NodeId="0" PhysicalOp="Clustered Index Seek" LogicalOp="Clustered Index Seek" EstimateRows="1" EstimateIO="0.003125" EstimateCPU="0.0001581" AvgRowSize="35" EstimatedTotalSubtreeCost="0.0032831" Parallel="0" EstimatedExecutionMode="Row">)X"
    R"X(<IndexScan Ordered="1"><Object Database="[shop]" Schema="[dbo]" Table="[Orders]" Index="[PK_Orders]" IndexKind="Clustered"/>)X"
    R"X(<Object Schema="[dbo]" Table="[Other]"/></IndexScan></RelOp></QueryPlan></StmtSimple>)X");

// An actual plan: a filter over a scan run on two threads.
const std::string kActual = doc(
    R"X(<StmtSimple StatementText="SELECT * FROM Orders WHERE Total &lt; 10" StatementType="SELECT">)X"
    R"X(<QueryPlan><QueryTimeStats CpuTime="3" ElapsedTime="12"/>)X"
    R"X(<RelOp PhysicalOp="Filter" LogicalOp="Filter" EstimateRows="1.5E+07" EstimatedTotalSubtreeCost="abc">)X"
    R"X(<RunTimeInformation><RunTimeCountersPerThread Thread="1" ActualRows="4" ActualExecutions="1" ActualElapsedms="7"/>)X"
    R"X(<RunTimeCountersPerThread Thread="2" ActualRows="6" ActualExecutions="1" ActualElapsedms="9"/></RunTimeInformation>)X"
    R"X(<Filter><RelOp PhysicalOp="Hash Match" LogicalOp="Inner Join" EstimateRows="abc">)X"
    R"X(<RunTimeInformation><RunTimeCountersPerThread Thread="0" ActualRows="10" ActualExecutions="2" ActualElapsedms="3"/></RunTimeInformation>)X"
    R"X(<IndexScan><Object Table="[Orders]" Index="[PK_Orders]"/></IndexScan></RelOp>)X"
    R"X(<Predicate><ScalarOperator ScalarString="[Total]&lt;(10)"><Compare><ScalarOperator ScalarString="inner"/></Compare></ScalarOperator></Predicate>)X"
    R"X(</Filter></RelOp></QueryPlan></StmtSimple>)X");

// A batch of two statements, one of them without an operator.
const std::string kBatch =
    doc(R"X(<StmtSimple StatementText="SELECT 1" StatementType="SELECT WITHOUT QUERY"/>)X"
        R"X(<StmtSimple StatementText="SELECT a FROM t" StatementType="SELECT"><QueryPlan>)X"
        R"X(<RelOp EstimateRows="3"><IndexScan><Object Index="[ix_a]"/></IndexScan></RelOp>)X"
        R"X(<RelOp PhysicalOp="Table Scan"><TableScan><Object Schema="[s]"/></TableScan></RelOp>)X"
        R"X(</QueryPlan></StmtSimple>)X");

// With one statement and one operator, the operator becomes the root and the statement survives as
// its first property. The second Object in the document, "Other", must not replace the detail
// taken from the first.
TEST(SqlServerShowplan, EstimatedSingleStatement) {
  auto p = parse_showplan(kEstimate, false);
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_FALSE(p->analyzed);
  EXPECT_EQ(p->raw, kEstimate);
  ASSERT_TRUE(p->plan);
  const core::PlanNode& n = *p->plan;
  EXPECT_EQ(n.label, "Clustered Index Seek");
  EXPECT_EQ(n.detail, "dbo.Orders using PK_Orders");
  ASSERT_FALSE(n.props.empty());
  // The source text ends in two spaces, which trim removes.
  EXPECT_EQ(n.props[0], (std::pair<std::string, std::string>{
                            "Statement", "SELECT * FROM dbo.Orders WHERE Id = 1"}));
  // Logical Op equals PhysicalOp: not repeated.
  std::vector<std::string> names;
  for (const auto& [k, v] : n.props) names.push_back(k);
  // The order matters as well as the content: finish inserts "Statement" at the front, and the
  // rest follow the fixed list in the RelOp branch, not the order of the XML attributes.
  EXPECT_EQ(names, (std::vector<std::string>{"Statement", "EstimateIO", "EstimateCPU", "Parallel",
                                             "EstimatedExecutionMode", "AvgRowSize"}));
  EXPECT_DOUBLE_EQ(n.cost.value_or(0), 0.0032831);
  EXPECT_EQ(n.rows, 1.0);
  // An estimated plan has no runtime counters, so these stay null rather than zero.
  EXPECT_FALSE(n.actual_rows || n.loops || n.actual_ms);
  EXPECT_EQ(p->execution_ms, std::nullopt);
}

// Covers merging of per-thread counters, values that are not numbers, and the choice of predicate
// text, with one operator nested in another.
TEST(SqlServerShowplan, ActualPlanCounters) {
  auto p = parse_showplan(kActual, true);
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_TRUE(p->analyzed);
  // Comes from ElapsedTime; the CpuTime of 3 beside it is not used.
  EXPECT_EQ(p->execution_ms, 12.0);
  ASSERT_TRUE(p->plan);
  const core::PlanNode& filter = *p->plan;
  EXPECT_EQ(filter.label, "Filter");
  // Threads report 4 and 6 rows, 1 execution each, and 7 and 9 ms: rows and executions are summed
  // to 10 and 2, and time is the larger value, 9.
  EXPECT_EQ(filter.actual_rows, 10.0);
  EXPECT_EQ(filter.loops, 2.0);
  EXPECT_EQ(filter.actual_ms, 9.0);
  EXPECT_EQ(filter.rows, 15'000'000.0);
  // "abc" is not a number, so the cost is null and the plan is still accepted.
  EXPECT_EQ(filter.cost, std::nullopt);
  // The Object belongs to the nested Hash Match, which is the innermost open operator when it is
  // read, so the filter gets no detail.
  EXPECT_EQ(filter.detail, std::nullopt);
  ASSERT_EQ(filter.props.size(), 2u);
  EXPECT_EQ(filter.props[0].second, "SELECT * FROM Orders WHERE Total < 10");
  // Exactly two properties means that the ScalarOperator with "inner", whose parent is Compare,
  // was passed over. The filter had closed its child by then, so the predicate lands on the filter
  // and not on the join.
  EXPECT_EQ(filter.props[1], (std::pair<std::string, std::string>{"Predicate", "[Total]<(10)"}));
  ASSERT_EQ(filter.children.size(), 1u);
  const core::PlanNode& join = filter.children[0];
  EXPECT_EQ(join.label, "Hash Match");
  EXPECT_EQ(join.props.at(0), (std::pair<std::string, std::string>{"Logical Op", "Inner Join"}));
  // Without a Schema attribute the table name stands alone, with no leading dot.
  EXPECT_EQ(join.detail, "Orders using PK_Orders");
  EXPECT_EQ(join.rows, std::nullopt);
  EXPECT_EQ(join.actual_rows, 10.0);
}

// Goes through the root choices in finish and the fallbacks for missing attributes, then feeds
// documents that are empty, cut short or that declare an external entity.
TEST(SqlServerShowplan, BatchesOddOperatorsAndBadInput) {
  auto p = parse_showplan(kBatch, false);
  ASSERT_TRUE(p) << p.error().message;
  ASSERT_TRUE(p->plan);
  EXPECT_EQ(p->plan->label, "batch");
  ASSERT_EQ(p->plan->children.size(), 2u);
  const core::PlanNode& first = p->plan->children[0];
  EXPECT_EQ(first.label, "SELECT WITHOUT QUERY");
  EXPECT_EQ(first.detail, "SELECT 1");
  // The self-closing statement gets no end event. The operators that follow must go to the second
  // statement, not to this one.
  EXPECT_TRUE(first.children.empty());
  const core::PlanNode& second = p->plan->children[1];
  // Two top-level operators under one statement both stay its children, in document order.
  ASSERT_EQ(second.children.size(), 2u);
  // The RelOp has no PhysicalOp, so the default label is used. Its Object has just an index, which
  // is then the whole detail.
  EXPECT_EQ(second.children[0].label, "Operator");
  EXPECT_EQ(second.children[0].detail, "ix_a");
  EXPECT_EQ(second.children[1].detail, "s");

  // One statement without an operator stays the root.
  auto lone_statement = parse_showplan(doc(R"X(<StmtSimple StatementType="SET ON/OFF"/>)X"), false);
  ASSERT_TRUE(lone_statement);
  ASSERT_TRUE(lone_statement->plan);
  EXPECT_EQ(lone_statement->plan->label, "SET ON/OFF");
  EXPECT_EQ(lone_statement->plan->detail, std::nullopt);

  // A well-formed document without statements is a success with a null plan, not an error.
  auto lone = parse_showplan(R"X(<ShowPlanXML xmlns="x"/>)X", false);
  ASSERT_TRUE(lone);
  EXPECT_EQ(lone->plan, std::nullopt);

  // An Object without schema, table or index leaves the detail unset.
  auto bare =
      parse_showplan(doc(R"X(<RelOp PhysicalOp="Scan"><Object Database="[d]"/></RelOp>)X"), false);
  ASSERT_TRUE(bare && bare->plan);
  EXPECT_EQ(bare->plan->detail, std::nullopt);

  // Cuts inside the attribute name, leaving "Inde", so the input ends in the middle of a tag.
  const std::string cut = kEstimate.substr(0, kEstimate.find("IndexKind") + 4);
  auto broken = parse_showplan(cut, false);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, ErrorKind::internal);
  // Just the prefix is compared, because the rest is libxml2's own wording.
  EXPECT_THAT(broken.error().message, ::testing::StartsWith("unreadable plan: "));

  // An external entity is neither fetched nor expanded.
  auto entity = parse_showplan(
      R"X(<?xml version="1.0"?><!DOCTYPE x [<!ENTITY e SYSTEM "file:///etc/passwd">]>)X"
      R"X(<ShowPlanXML><StmtSimple StatementText="&e;" StatementType="SELECT"/></ShowPlanXML>)X",
      false);
  // Refusing the document and returning a plan are both accepted; what is checked is that no file
  // content reaches the detail.
  if (entity && entity->plan) {
    EXPECT_THAT(entity->plan->detail.value_or(""), ::testing::Not(::testing::HasSubstr("root:")));
  }
}

// Schema appears twice and the first wins. Repeated brackets at both ends are all removed, and
// names are compared with case, so "schema" finds nothing.
TEST(SqlServerShowplan, TrimmedAttribute) {
  const XmlAttributes a = {
      {"Schema", "[dbo]"}, {"Table", "[[x]]"}, {"Schema", "[other]"}, {"Index", ""}};
  EXPECT_EQ(trimmed_attribute(a, "Schema"), "dbo");
  EXPECT_EQ(trimmed_attribute(a, "Table"), "x");
  EXPECT_EQ(trimmed_attribute(a, "Index"), "");
  EXPECT_EQ(trimmed_attribute(a, "schema"), std::nullopt);
}

// One column and one row holding the document, the form in which the fake server hands over a
// plan.
ft::ResultSet xml_text(std::string text) {
  ft::ResultSet rs;
  rs.columns = {
      ft::Column::of("Microsoft SQL Server 2005 XML Showplan", ft::type::nvarchar, 0xFFFF)};
  rs.rows = {{std::move(text)}};
  return rs;
}

// The statements the client sent, in order. SET TEXTSIZE is left out so that the expected lists
// hold just the plan switches and the statement between them.
std::vector<std::string> batches_and_rpcs(const ft::FakeTds& fake) {
  std::vector<std::string> out;
  for (const ft::Event& e : fake.transcript())
    if ((e.kind == ft::Event::Kind::batch || e.kind == ft::Event::Kind::rpc) &&
        !e.text.starts_with("SET TEXTSIZE"))
      out.push_back(e.text);
  return out;
}

// Checks the order of commands on the wire: the switch goes on, the statement runs, and the switch
// goes off again, also when no plan comes back or the statement fails. Left on, SHOWPLAN_XML would
// make later statements return plans instead of running.
TEST_F(FakeTdsTest, ExplainSwitchesThePlanAroundTheStatement) {
  ft::ResultSet rows;
  rows.columns = {ft::Column::of("n", ft::type::intn, 4)};
  rows.rows = {{std::int64_t{1}}};
  fake_->on("SELECT * FROM dbo.Orders WHERE Id = 1", {xml_text(kEstimate)});
  // The statement's own rows hold a showplan document too (a read of cached plans).
  fake_->on("SELECT n FROM t", {rows, xml_text(kEstimate), xml_text(kActual)});
  // Rows alone, with no plan marker in them, to reach the "no plan" error.
  fake_->on("SELECT nothing", {rows});
  auto opened = SqlServerSession::open(testing::fake_request(*fake_));
  ASSERT_TRUE(opened) << opened.error().message;
  auto s = *opened;

  // Drops what opening the session sent, so that the comparison starts at explain.
  fake_->clear_transcript();
  auto est = s->explain("SELECT * FROM dbo.Orders WHERE Id = 1", {}, false, 0);
  ASSERT_TRUE(est) << est.error().message;
  EXPECT_EQ(est->plan->label, "Clustered Index Seek");
  EXPECT_EQ(
      batches_and_rpcs(*fake_),
      (std::vector<std::string>{"SET SHOWPLAN_XML ON", "SELECT * FROM dbo.Orders WHERE Id = 1",
                                "SET SHOWPLAN_XML OFF"}));

  fake_->clear_transcript();
  auto act = s->explain("SELECT n FROM t", {}, true, 0);
  ASSERT_TRUE(act) << act.error().message;
  EXPECT_TRUE(act->analyzed);
  // Both documents contain the marker. "Filter" is the root of kActual, the last one; taking the
  // first would give "Clustered Index Seek".
  EXPECT_EQ(act->plan->label, "Filter");
  EXPECT_EQ(batches_and_rpcs(*fake_),
            (std::vector<std::string>{"SET STATISTICS XML ON", "SELECT n FROM t",
                                      "SET STATISTICS XML OFF"}));

  fake_->clear_transcript();
  EXPECT_THAT(s->explain("SELECT nothing", {}, false, 0),
              ErrorIs(ErrorKind::internal, "the server returned no plan"));
  // The error arises after the statement ran, and the switch must have been turned off by then.
  EXPECT_EQ(batches_and_rpcs(*fake_).back(), "SET SHOWPLAN_XML OFF");

  // A failing statement still switches the plan off.
  fake_->on("SELECT bad", {ft::ServerError{208, 1, 16, "Invalid object name 'bad'.", "", 1}});
  fake_->clear_transcript();
  auto failed = s->explain("SELECT bad", {}, false, 0);
  ASSERT_FALSE(failed);
  // The server's own error comes through with its kind, instead of being replaced by the missing
  // plan.
  EXPECT_EQ(failed.error().kind, ErrorKind::not_found) << failed.error().message;
  EXPECT_EQ(batches_and_rpcs(*fake_).back(), "SET SHOWPLAN_XML OFF");

  // The connection is back in the editor's hands afterwards.
  auto after = s->execute("SELECT n FROM t", {}, 10, 0);
  // The same session can run an ordinary statement after a failed explain.
  ASSERT_TRUE(after) << after.error().message;
}

// An actual plan requires running the statement, so explaining an UPDATE with analyze set would
// write. The read-only check has to refuse it before anything is sent.
TEST_F(FakeTdsTest, ExplainAnalyzeOfAWriteOnAReadOnlySessionSendsNothing) {
  auto r = testing::with_profile(testing::fake_request(*fake_),
                                 [](core::ConnConfig& p) { p.read_only = true; });
  auto opened = SqlServerSession::open(r);
  ASSERT_TRUE(opened) << opened.error().message;
  fake_->clear_transcript();
  EXPECT_THAT((*opened)->explain("UPDATE t SET a = 1", {}, true, 0),
              ErrorIs(ErrorKind::permission, "This connection is read-only."));
  // Empty means that not even SET STATISTICS XML ON went out.
  EXPECT_TRUE(batches_and_rpcs(*fake_).empty());
}

}  // namespace
}  // namespace zv::engines::sqlserver
