// The SQL rules the DuckDB session hands out, checked case by case.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/adapter.h"
#include "core/dialect/dialect.h"

namespace zv::engines::duckdb {
namespace {

// The tests reach the dialect through this reference, so a case names only the rule it checks.
const core::SqlDialect& d() { return core::duckdb_dialect(); }

// Keeps an absent schema (nullopt) apart from an empty one (""), because the name tests feed both.
core::ObjectRef ref(std::string database, std::optional<std::string> schema, std::string name) {
  core::ObjectRef r;
  r.database = std::move(database);
  r.schema = std::move(schema);
  r.name = std::move(name);
  return r;
}

TEST(DuckDbDialect, QuotesAndLiterals) {
  EXPECT_EQ(d().flavor(), core::SqlFlavor::duckdb);
  // A quote inside a name is doubled: a"b becomes "a""b".
  EXPECT_EQ(d().quote_identifier(R"(a"b)"), R"("a""b")");
  struct Case {
    const char* name;
    bool needs;
  };
  // Quotes are needed for a capital letter, a leading digit, the empty name and a reserved word in
  // either case. A $ after the first character needs none.
  for (const Case c : {Case{"my_table", false}, Case{"t$1", false}, Case{"MyTable", true},
                       Case{"1abc", true}, Case{"", true}, Case{"order", true}, Case{"ORDER", true}}) {
    EXPECT_EQ(d().needs_quoting(c.name), c.needs) << c.name;
  }
  EXPECT_EQ(d().string_literal("It's"), "'It''s'");
  EXPECT_EQ(d().text_cast("x"), "CAST(x AS VARCHAR)");
  // The pattern arrives as a finished literal with its wildcards. The C++ text '\\' is a single
  // backslash in the SQL.
  EXPECT_EQ(d().contains_filter("c", "'%a%'"), "CAST(c AS VARCHAR) ILIKE '%a%' ESCAPE '\\'");
  EXPECT_EQ(d().display_expression("c", "INTEGER"), "CAST(c AS VARCHAR)");
  // value_or turns a missing literal into a failed comparison instead of a read of an empty
  // optional.
  EXPECT_EQ(d().binary_literal("0A0B").value_or(""), "from_hex('0A0B')");
  EXPECT_EQ(d().boolean_literal(true), "TRUE");
  EXPECT_EQ(d().boolean_literal(false), "FALSE");
}

TEST(DuckDbDialect, PlaceholdersPagingAndWords) {
  EXPECT_EQ(d().placeholder(3), "$3");
  EXPECT_EQ(d().typed_placeholder(3, "INTEGER"), "CAST($3 AS INTEGER)");
  // The type name is compared with its case: "text" leaves the placeholder bare, while "TEXT" on
  // the next line gets a cast.
  EXPECT_EQ(d().typed_placeholder(3, "text"), "$3");
  EXPECT_EQ(d().typed_placeholder(3, "TEXT"), "CAST($3 AS TEXT)");
  // The offset comes before the limit: 0, 100 gives only LIMIT 100, while 200, 100 also skips the
  // first 200 rows.
  EXPECT_EQ(d().paging_clause("SELECT 1", false, 0, 100), "SELECT 1 LIMIT 100");
  EXPECT_EQ(d().paging_clause("SELECT 1", true, 200, 100), "SELECT 1 LIMIT 100 OFFSET 200");
  EXPECT_EQ(d().begin_sql(), "BEGIN TRANSACTION");
  EXPECT_EQ(d().commit_sql(), "COMMIT");
  EXPECT_EQ(d().rollback_sql(), "ROLLBACK");
  EXPECT_EQ(d().identity_clause(), std::nullopt);
  EXPECT_EQ(d().copy_table_option(), "INCLUDING ALL");
  EXPECT_TRUE(d().can_reset_identity());
  EXPECT_FALSE(d().identity_forbids_default());
  EXPECT_FALSE(d().client_side_offset());
  EXPECT_TRUE(d().can_sort_any_column());
  EXPECT_TRUE(d().error_aborts_transaction());
  EXPECT_EQ(d().max_bind_params(), 65535u);
  // With no cap on rows, the bind limit above is what bounds an insert with parameters: at 10
  // columns, 65535 / 10 leaves room for 6553 full rows.
  EXPECT_EQ(d().max_insert_rows(), std::numeric_limits<std::size_t>::max());
  EXPECT_FALSE(d().rewrites_zoned_timestamps());
  EXPECT_EQ(d().binary_order_expr("c", "BLOB"), "c");
  const std::vector<std::string> rows = {"(1, 2)", "(3, 4)"};
  // Each row comes with its own parentheses; the dialect only joins them with commas.
  EXPECT_EQ(d().multi_row_insert("t", "a, b", rows), "INSERT INTO t (a, b) VALUES (1, 2), (3, 4)");
  EXPECT_EQ(d().default_row_insert("t", std::nullopt), "INSERT INTO t DEFAULT VALUES");
}

TEST(DuckDbDialect, ComparableTypes) {
  struct Case {
    const char* type;
    bool comparable;
  };
  // A list without a length, INTEGER[], is not comparable, but the fixed array INTEGER[3] is.
  // Parentheses alone do not make a type nested, as DECIMAL(18,3) shows.
  for (const Case c : {Case{"STRUCT(a INTEGER)", false}, Case{"MAP(VARCHAR, INTEGER)", false},
                       Case{"JSON", false}, Case{"UNION(a INTEGER, b VARCHAR)", false},
                       Case{"INTEGER[]", false}, Case{"VARCHAR", true}, Case{"INTEGER[3]", true},
                       Case{"DECIMAL(18,3)", true}}) {
    EXPECT_EQ(d().is_comparable_type(c.type), c.comparable) << c.type;
  }
}

TEST(DuckDbDialect, Names) {
  EXPECT_EQ(d().qualified_table(ref("db", "main", "t")), R"("db"."main"."t")");
  // Without a schema the database is dropped too, since "db"."t" would put it where a schema can
  // stand.
  EXPECT_EQ(d().qualified_table(ref("db", std::nullopt, "t")), R"("t")");
  EXPECT_EQ(d().qualified_table(ref("", "main", "t")), R"("main"."t")");
  // This form leaves the database out and quotes only the parts that need it, here Orders for its
  // capital.
  EXPECT_EQ(d().qualified_name(ref("db", "main", "Orders")), R"(main."Orders")");
  EXPECT_EQ(d().qualified_name(ref("db", std::nullopt, "t")), "t");
  EXPECT_EQ(d().container_name(ref("db", "main", "t")), "main");
  // An empty schema counts as no container, the same as an absent one.
  EXPECT_EQ(d().container_name(ref("db", "", "t")), std::nullopt);
}

}  // namespace
}  // namespace zv::engines::duckdb
