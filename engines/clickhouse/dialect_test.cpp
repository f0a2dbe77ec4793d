// The session's dialect against the engine's own rules for quoting, typed
// placeholders, comparable types and paging.

#include <gtest/gtest.h>

#include "core/adapter.h"
#include "core/dialect/dialect.h"

namespace zv::engines::clickhouse {
namespace {

// Every test reads the dialect through this accessor, so they check the shared instance handed out
// by core and not one built here.
const core::SqlDialect& d() { return core::clickhouse_dialect(); }

TEST(ClickHouseDialect, QuotingAndTypedPlaceholders) {
  // Both sides are escaped once more by C++. The input is a, one backslash, a backtick, b. The
  // backslash is doubled and the backtick gains its own, so three backslashes stand before the
  // inner backtick.
  EXPECT_EQ(d().quote_identifier("a\\`b"), "`a\\\\\\`b`");
  for (const char* name : {"a-b", "a b", "1a", "é", "SeLeCt", "final", ""})
    EXPECT_TRUE(d().needs_quoting(name)) << name;
  EXPECT_FALSE(d().needs_quoting("Abc_1"));
  EXPECT_EQ(d().string_literal("a\\'b"), "'a\\\\\\'b'");

  // A value is always bound as Nullable(String). The CAST is left out only where the type already
  // amounts to that, and otherwise names the type exactly as given, wrapper order included.
  const struct {
    const char* type;
    const char* placeholder;
  } cases[] = {
      {"LowCardinality(Nullable(String))", "{p2:Nullable(String)}"},
      {"Nullable(Int32)", "CAST({p2:Nullable(String)} AS Nullable(Int32))"},
      {"Nullable(LowCardinality(String))",
       "CAST({p2:Nullable(String)} AS Nullable(LowCardinality(String)))"},
  };
  for (const auto& c : cases) EXPECT_EQ(d().typed_placeholder(2, c.type), c.placeholder) << c.type;
  EXPECT_EQ(d().placeholder(1), "{p1:String}");
}

TEST(ClickHouseDialect, ComparableTypesPagingAndNames) {
  for (const char* t : {"Nullable(JSON)", "Array(UInt8)", "Map(String, UInt8)", "Tuple(a UInt8)"})
    EXPECT_FALSE(d().is_comparable_type(t)) << t;
  // "U8" is here to show that an unfamiliar type name counts as comparable.
  for (const char* t : {"String", "DateTime64(3)", "SimpleAggregateFunction(sum, UInt64)", "U8"})
    EXPECT_TRUE(d().is_comparable_type(t)) << t;
  EXPECT_EQ(d().paging_clause("SELECT 1", true, 0, 100), "SELECT 1 LIMIT 100");
  EXPECT_EQ(d().paging_clause("SELECT 1", false, 50, 100), "SELECT 1 LIMIT 100 OFFSET 50");
  core::ObjectRef t{core::ObjectKind::table, "", std::nullopt, "t`x", std::nullopt};
  EXPECT_EQ(d().qualified_table(t), "`t\\`x`");
  t.database = "db";
  EXPECT_EQ(d().qualified_table(t), "`db`.`t\\`x`");
  // qualified_name quotes only the parts that need it, so db stays bare, while qualified_table
  // quotes both.
  EXPECT_EQ(d().qualified_name(t), "db.`t\\`x`");
  EXPECT_EQ(d().container_name(t), "db");
}

}  // namespace
}  // namespace zv::engines::clickhouse
