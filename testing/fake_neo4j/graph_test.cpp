/*
 * Runs Cypher statements against small in-memory graphs and compares what comes back with literal
 * expectations. Most checks go through one helper that turns either outcome, rows or a failure,
 * into a single string, so a table can list results and error codes side by side. Each test builds
 * its own graph, but statements within a test usually share it, so later expectations depend on
 * what earlier ones wrote. The merge and lock tests instead copy graphs to stand for concurrent
 * sessions or for the state before and after a statement.
 */
#include "testing/fake_neo4j/graph.h"

#include <gtest/gtest.h>

#include <string>

namespace zv::testing::fake_neo4j {
namespace {

// The rows of a statement as compact typed JSON, or "error CODE".
std::string run(Graph& g, const std::string& statement, bool read_only = false) {
  // `p` is bound to 2 for every statement, so `$p` resolves while any other parameter name is
  // reported as missing.
  auto [out, err] = run_cypher(g, statement, {{"p", Val::integer(2)}}, read_only, ServerFacts{});
  if (err) return "error " + err->code;
  std::string text;
  core::json::Writer w(text);
  w.begin_array();
  // A statement that returns no rows, such as a CREATE without RETURN, gives "[]", which the setup
  // steps assert as success.
  for (const auto& row : out->rows) {
    w.begin_array();
    for (const Val& v : row) write_typed(w, g, v);
    w.end_array();
  }
  w.end_array();
  return text;
}

TEST(FakeNeo4jCypher, AnswersFromTheGraph) {
  Graph g;
  g.id = "t";
  // Reusing `a` in the second pattern refers to the same node, so this makes three nodes and two K
  // relationships, both starting at n = 1; only the first has `w`.
  ASSERT_EQ(run(g, "CREATE (a:P {n: 1})-[:K {w: 5}]->(b:P {n: 2}), (a)-[:K]->(:Q {n: 3})"), "[]");
  struct Case {
    const char* statement;
    const char* want;
  };
  // The OR case pins precedence: for n = 1 the left side holds, giving one row, whereas grouping
  // the OR first would require n < 0 and give none. The plain DELETE is refused because the P
  // nodes still have relationships.
  const Case cases[] = {
      {"MATCH (x:P) WHERE x.n >= $p RETURN x.n AS n", R"([[{"$type":"Integer","_value":"2"}]])"},
      {"MATCH (x)-[r:K]->(y) RETURN count(*) AS c", R"([[{"$type":"Integer","_value":"2"}]])"},
      {"MATCH (x:P)<-[:K]-(y) RETURN y.n", R"([[{"$type":"Integer","_value":"1"}]])"},
      {"MATCH (x) RETURN x.n ORDER BY x.n DESC SKIP 1 LIMIT 1",
       R"([[{"$type":"Integer","_value":"2"}]])"},
      {"MATCH (x)-[r]->(y) WHERE r.w IS NOT NULL RETURN r.w * 2",
       R"([[{"$type":"Integer","_value":"10"}]])"},
      {"UNWIND [1, 2.5, 'a'] AS v RETURN v",
       R"([[{"$type":"Integer","_value":"1"}],[{"$type":"Float","_value":"2.5"}],[{"$type":"String","_value":"a"}]])"},
      {"RETURN {a: [true, null]} AS m, date('2024-01-02') AS d",
       R"([[{"$type":"Map","_value":{"a":{"$type":"List","_value":[{"$type":"Boolean","_value":true},{"$type":"Null","_value":null}]}}},{"$type":"Date","_value":"2024-01-02"}]])"},
      {"CALL db.labels() YIELD label RETURN label ORDER BY label",
       R"([[{"$type":"String","_value":"P"}],[{"$type":"String","_value":"Q"}]])"},
      {"MATCH (x:P) WHERE x.n = 1 OR NOT x.n = 1 AND x.n < 0 RETURN x.n",
       R"([[{"$type":"Integer","_value":"1"}]])"},
      {"MATCH (x:P) DELETE x", "error Neo.ClientError.Schema.ConstraintValidationFailed"},
      {"CREATE (n)", "error Neo.ClientError.Statement.AccessMode"},
      {"MERGE (n)", "error Neo.ClientError.Statement.SyntaxError"},
      {"MATCH (n RETURN n", "error Neo.ClientError.Statement.SyntaxError"},
      {"RETURN nope", "error Neo.ClientError.Statement.SyntaxError"},
      {"CALL db.nothing()", "error Neo.ClientError.Procedure.ProcedureNotFound"},
      {"RETURN $missing", "error Neo.ClientError.Statement.ParameterMissing"},
  };
  for (const Case& c : cases) {
    // Matched by the statement's text, so rewording that case means changing it here too; run with
    // writes allowed, it would add a node instead of failing.
    const bool read_only = std::string(c.statement) == "CREATE (n)";
    EXPECT_EQ(run(g, c.statement, read_only), c.want) << c.statement;
  }
  // A failed statement changes nothing; a detached delete removes both ends.
  EXPECT_EQ(run(g, "MATCH (x:Q) SET x.n = 9 RETURN x.n"),
            R"([[{"$type":"Integer","_value":"9"}]])");
  // Node 1 is the start of both relationships, so detaching it leaves none, and the count below
  // still returns one row holding 0.
  EXPECT_EQ(run(g, "MATCH (x:P {n: 1}) DETACH DELETE x"), "[]");
  EXPECT_EQ(run(g, "MATCH ()-[r]->() RETURN count(r)"), R"([[{"$type":"Integer","_value":"0"}]])");
}

TEST(FakeNeo4jCypher, ADoubledBackquoteIsOneBackquoteOfTheName) {
  Graph g;
  g.id = "t";
  ASSERT_EQ(run(g, "CREATE (:`a``b` {`x``y`: 1}), (:`a` {n: 2}), (:```` {n: 3})"), "[]");
  // In the four-backquote label the outer pair delimits and the inner pair is the name, a single
  // backquote. In the last case the doubled backquote does not close the name, so it never ends.
  const struct {
    const char* statement;
    const char* want;
  } cases[] = {
      {"MATCH (n:`a``b`) RETURN n.`x``y`", R"([[{"$type":"Integer","_value":"1"}]])"},
      {"MATCH (n:`a`) RETURN n.n", R"([[{"$type":"Integer","_value":"2"}]])"},
      {"MATCH (n:````) RETURN labels(n)",
       R"([[{"$type":"List","_value":[{"$type":"String","_value":"`"}]}]])"},
      {"CALL db.labels() YIELD label RETURN label ORDER BY label",
       R"([[{"$type":"String","_value":"`"}],[{"$type":"String","_value":"a"}],[{"$type":"String","_value":"a`b"}]])"},
      {"MATCH (n:`a``b) RETURN n", "error Neo.ClientError.Statement.SyntaxError"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(g, c.statement), c.want) << c.statement;
}

TEST(FakeNeo4jCypher, ACommitMergesWhatTheTransactionChanged) {
  Graph committed;
  committed.id = "t";
  ASSERT_EQ(run(committed, "CREATE (:K {n: 1}), (:K {n: 2})"), "[]");
  // Taken before either side changes, since the merge tells the transaction's changes by comparing
  // against it.
  const Graph base = committed;
  Graph tx = committed;
  ASSERT_EQ(run(tx, "CREATE (:T {n: 10})-[:R]->(:T {n: 11})"), "[]");
  // 1 and 1.0 compare equal as numbers, so this checks that a change of type alone is still
  // merged.
  ASSERT_EQ(run(tx, "MATCH (k:K {n: 1}) SET k.n = 1.0"), "[]");
  ASSERT_EQ(run(tx, "MATCH (k:K {n: 2}) DELETE k"), "[]");
  // Another session's commit in between: a new node and a change of its own.
  ASSERT_EQ(run(committed, "CREATE (:O {n: 20})"), "[]");
  ASSERT_FALSE(merge_committed(committed, base, tx));
  EXPECT_EQ(
      run(committed, "MATCH (n) RETURN n.n ORDER BY n.n"),
      R"([[{"$type":"Float","_value":"1.0"}],[{"$type":"Integer","_value":"10"}],[{"$type":"Integer","_value":"11"}],[{"$type":"Integer","_value":"20"}]])");
  // Both sides added nodes to the same two-node snapshot, so this checks that R still joins 10 to
  // 11 and not the other session's 20.
  EXPECT_EQ(run(committed, "MATCH (a)-[:R]->(b) RETURN a.n, b.n"),
            R"([[{"$type":"Integer","_value":"10"},{"$type":"Integer","_value":"11"}]])");

  // A delete that another session's new relationship would outlive fails
  // whole, and so does a relationship to a node another session deleted.
  const Graph before = committed;
  Graph deleting = committed;
  ASSERT_EQ(run(deleting, "MATCH (o:O) DELETE o"), "[]");
  Graph linking = committed;
  ASSERT_EQ(run(linking, "MATCH (o:O) CREATE (o)-[:L]->(:New)"), "[]");
  // Must be merged first: it gives the O node the relationship that makes the delete below fail.
  ASSERT_FALSE(merge_committed(committed, before, linking));
  auto refused = merge_committed(committed, before, deleting);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, "Neo.ClientError.Schema.ConstraintValidationFailed");
  EXPECT_EQ(run(committed, "MATCH (o:O)-[:L]->(n:New) RETURN o.n"),
            R"([[{"$type":"Integer","_value":"20"}]])");
}

TEST(FakeNeo4jCypher, SyntaxErrorsCarryTheirOffset) {
  Graph g;
  auto [out, err] = run_cypher(g, "RETURN 1 +", {}, false, ServerFacts{});
  ASSERT_TRUE(err);
  // The statement is 10 characters long, so offset 10, counted from zero, is its end, where the
  // operand is missing.
  EXPECT_NE(err->message.find("(offset: 10)"), std::string::npos) << err->message;
}

// The committed nodes a statement writes, whose locks it takes: what it
// changed or deleted, and the ends of relationships it made or deleted;
// nothing for a read, a new node alone, or a SET that changes nothing.
TEST(FakeNeo4jCypher, WrittenNodesAreTheLocksAStatementTakes) {
  Graph g;
  g.id = "t";
  ASSERT_EQ(run(g, "CREATE (a:P {n: 1})-[:K]->(b:P {n: 2}), (c:P {n: 3})"), "[]");
  // The numbers are node indexes in creation order: a is 0, b is 1, c is 2. A node the statement
  // itself creates, like the `:Q`, lies past the committed count and is not listed.
  const struct {
    const char* statement;
    std::set<std::size_t> written;
  } cases[] = {
      {"MATCH (x:P {n: 1}) SET x.m = 5", {0}},
      {"MATCH (x:P {n: 1}) SET x.n = 1", {}},
      {"MATCH (x:P {n: 3}) DELETE x", {2}},
      {"MATCH (x:P {n: 2}), (y:P {n: 3}) CREATE (x)-[:K]->(y)", {1, 2}},
      {"MATCH ()-[r:K]->() DELETE r", {0, 1}},
      {"MATCH (x:P {n: 3}) CREATE (x)-[:K]->(:Q)", {2}},
      {"CREATE (:P {n: 4})", {}},
      {"MATCH (x) RETURN x", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    // A fresh copy per case keeps `g` as the unchanged "before" state and the cases independent of
    // each other.
    Graph after = g;
    // A failed statement leaves the graph unchanged and would otherwise pass the cases that expect
    // an empty set.
    ASSERT_NE(run(after, c.statement).rfind("error", 0), 0u);
    EXPECT_EQ(written_nodes(g, after, g.nodes.size()), c.written);
  }
}

}  // namespace
}  // namespace zv::testing::fake_neo4j
