// The Neo4j session's dialect, as the generic code (statement builders, the
// transaction command, paging) writes Cypher through it.

#include <gtest/gtest.h>

#include <limits>

#include "core/adapter.h"
#include "core/dialect/dialect.h"

namespace zv::engines::neo4j {
namespace {

// Goes through the generic lookup, so the checks run on the very object that the statement
// builders receive.
const core::SqlDialect& cypher() { return core::dialect_for_engine(core::EngineKind::neo4j); }

TEST(Neo4jDialect, NamesLiteralsAndPaging) {
  const core::SqlDialect& d = cypher();
  // Compares addresses: looking up by engine and by flavor must lead to one shared dialect.
  EXPECT_EQ(&d, &core::dialect_for_flavor(core::SqlFlavor::cypher));
  // Only a plain ASCII name that is no keyword stays bare. Keywords are matched in any letter
  // case, an empty name becomes a quoted empty one, and a backtick inside is doubled. The literal
  // is split before "B" because B is a hex digit and would be absorbed into the escape.
  const struct {
    const char* name;
    const char* written;
  } names[] = {
      {"Person", "Person"},
      {"_x9", "_x9"},
      {"Person Node", "`Person Node`"},
      {"1abc", "`1abc`"},
      {"\xC3\x84"
       "B",
       "`\xC3\x84"
       "B`"},
      {"Match", "`Match`"},
      {"yield", "`yield`"},
      {"", "``"},
      {"a`b", "`a``b`"},
  };
  for (const auto& n : names) {
    EXPECT_EQ(d.quote_identifier_if_needed(n.name), n.written) << n.name;
    EXPECT_EQ(
        d.qualified_name({core::ObjectKind::table, "neo4j", std::nullopt, n.name, std::nullopt}),
        n.written);
  }
  // Unlike `qualified_name`, this quotes even a plain name; both leave the database out.
  EXPECT_EQ(
      d.qualified_table({core::ObjectKind::table, "neo4j", std::nullopt, "Person", std::nullopt}),
      "`Person`");
  EXPECT_EQ(d.string_literal(R"(a\b'c)"), R"('a\\b\'c')");
  EXPECT_EQ(d.placeholder(3), "$p3");
  EXPECT_EQ(d.typed_placeholder(2, "Integer"), "$p2");
  // An offset of 0 writes no SKIP at all.
  EXPECT_EQ(d.paging_clause("MATCH (n) RETURN n", false, 0, 50), "MATCH (n) RETURN n LIMIT 50");
  EXPECT_EQ(d.paging_clause("MATCH (n) RETURN n", true, 100, 50),
            "MATCH (n) RETURN n SKIP 100 LIMIT 50");
  EXPECT_EQ(d.begin_sql(), "BEGIN");
  EXPECT_EQ(d.commit_sql(), "COMMIT");
  EXPECT_EQ(d.rollback_sql(), "ROLLBACK");
  EXPECT_EQ(d.text_cast("n.x"), "toString(n.x)");
  EXPECT_EQ(d.display_expression("n.x", "Integer"), "toString(n.x)");
  EXPECT_EQ(d.container_name({core::ObjectKind::table, "movies", std::nullopt, "P", std::nullopt}),
            "movies");
  // An empty database counts as none.
  EXPECT_EQ(d.container_name({core::ObjectKind::table, "", std::nullopt, "P", std::nullopt}),
            std::nullopt);
  EXPECT_EQ(d.max_bind_params(), 65535u);
  EXPECT_EQ(d.max_insert_rows(), core::kNoInsertRowLimit);
  EXPECT_EQ(d.boolean_literal(true), "true");
  EXPECT_TRUE(d.error_aborts_transaction());
}

}  // namespace
}  // namespace zv::engines::neo4j
