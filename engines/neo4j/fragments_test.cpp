/*
 * Pins the exact statement text and error messages that the fragment functions produce. The first
 * test covers the check alone, the second the list helpers, and the last one whole statements,
 * reusing one request whose fields are changed from step to step, so its order matters.
 */
#include "engines/neo4j/fragments.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace zv::engines::neo4j {
namespace {

using core::ErrorKind;
using zv::testing::ErrorIs;

// A label is addressed as a table object.
core::ObjectRef label(std::string name) {
  return {core::ObjectKind::table, "neo4j", std::nullopt, std::move(name), std::nullopt};
}

const std::string filter_error =
    "The filter must be a single expression such as n.age > 30 AND n.name STARTS WITH 'A', "
    "without clauses or `;`.";

TEST(Neo4jFragments, TheCheckKeepsAFragmentToOneExpression) {
  // Passing cases put clause words, brackets and semicolons where they are only names or text.
  // Each failing case breaks one rule, such as a stray clause, a comment, a wrong bracket or an
  // open quote.
  const struct {
    const char* fragment;
    bool passes;
  } cases[] = {
      {"n.set = 1", true},
      {"n.x = {delete: 1}", true},
      {"n:Person AND n.age > 3", true},
      {"n.name = 'RETURN ; // (' AND n.`a)` = 1", true},
      {"n.l = [1, (2)] AND size({k: [3]}) > 0", true},
      {"n.a = 1 RETURN n", false},
      {"n.a = 1;", false},
      {"n.a = 1 // note", false},
      {"n.a = 1 /* note */", false},
      {"insert (:X)", false},
      {"n.a = 1) OR (true", false},
      {"(n.a = 1", false},
      {"n.a = [1)", false},
      {"n.a = 'open", false},
      {"n.`open = 1", false},
      {"n.a = 1 DETACH DELETE n", false},
  };
  for (const auto& c : cases) {
    if (c.passes)
      EXPECT_TRUE(check_cypher_fragment(c.fragment, "filter")) << c.fragment;
    else
      EXPECT_THAT(check_cypher_fragment(c.fragment, "filter"),
                  ErrorIs(ErrorKind::invalid_input, filter_error))
          << c.fragment;
  }
  // "order" is not a part with its own example, so the message falls back to the sort example.
  EXPECT_THAT(check_cypher_fragment("n.a;", "order"),
              ErrorIs(ErrorKind::invalid_input,
                      "The order must be a single expression such as n.name DESC, without "
                      "clauses or `;`."));
}

TEST(Neo4jFragments, ListsAndSortItems) {
  // Covers an empty item between two commas, a trailing comma, and commas within brackets and
  // within a string.
  EXPECT_EQ(split_cypher_list(" n.a , [1, 2],, f(x, 'a,b') ,"),
            (std::vector<std::string>{"n.a", "[1, 2]", "f(x, 'a,b')"}));
  // "n.z + 1" ends in no direction word, so it stays whole.
  EXPECT_EQ(
      cypher_sort_items("n.name DESC, n.age, n.x descending, n.y Asc, n.z + 1"),
      (std::vector<SortItem>{
          {"n.name", true}, {"n.age", false}, {"n.x", true}, {"n.y", false}, {"n.z + 1", false}}));
  // No types must give a predicate that matches nothing, not an empty text.
  EXPECT_EQ(cypher_type_test("n.a", {}), "false");
  EXPECT_EQ(cypher_type_test("n.a", {"INTEGER", "FLOAT"}),
            "n.a IS :: INTEGER NOT NULL OR n.a IS :: FLOAT NOT NULL");
}

TEST(Neo4jFragments, FindStatements) {
  core::FindRequest r;
  // The space and the backtick force quoting, and the backtick inside the name is doubled.
  r.object = label("1 Person`s");
  EXPECT_EQ(cypher_find_statement(r, "$skip", "$limit", "", false).value(),
            "MATCH (n:`1 Person``s`) RETURN elementId(n) AS id, n AS doc SKIP $skip LIMIT $limit");

  r.object = {core::ObjectKind::view, "neo4j", std::nullopt, "KNOWS", std::nullopt};
  r.filter = " n.since > 2000 ";
  r.projection = "n.name, n.age, size(n.tags)";
  r.sort = "n.name DESC";
  // Filter and condition together are each put in parentheses; the sort key list drops DESC while
  // ORDER BY keeps it.
  EXPECT_EQ(cypher_find_statement(r, "0", "50", "n.k > $seek_0", true).value(),
            "MATCH (a)-[n:KNOWS]->(b) WHERE (n.since > 2000) AND (n.k > $seek_0) RETURN "
            "elementId(n) AS id, {name: n.name, age: n.age, `size(n.tags)`: size(n.tags)} AS doc, "
            "[n.name] AS sort_key ORDER BY n.name DESC, elementId(n) SKIP 0 LIMIT 50");
  // A filter of blanks counts as none, so the condition stands alone without parentheses. The sort
  // is still set from above, but no sort_key column is asked for.
  r.filter = "  ";
  r.projection.clear();
  EXPECT_EQ(cypher_find_statement(r, "0", "5", "n.k > 1", false).value(),
            "MATCH (a)-[n:KNOWS]->(b) WHERE n.k > 1 RETURN elementId(n) AS id, n AS doc ORDER BY "
            "n.name DESC, elementId(n) SKIP 0 LIMIT 5");

  // The kind is refused before any fragment is looked at.
  r.object.kind = core::ObjectKind::index;
  r.filter = "n.a;";
  EXPECT_THAT(cypher_find_statement(r, "0", "1", "", false),
              ErrorIs(ErrorKind::invalid_input, "Choose a label or relationship type."));
  r.object.kind = core::ObjectKind::table;
  // This text would close the parenthesis around the filter and comment out the rest, so it must
  // fail before being joined to the condition.
  r.filter = "true) RETURN n //";
  EXPECT_THAT(cypher_find_statement(r, "0", "1", "n.k > 1", false),
              ErrorIs(ErrorKind::invalid_input, filter_error));
}

}  // namespace
}  // namespace zv::engines::neo4j
