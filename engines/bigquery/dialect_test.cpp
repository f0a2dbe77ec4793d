// The session's dialect against GoogleSQL's rules for names, literals,
// placeholders, paging, transactions and table names.

#include <gtest/gtest.h>

#include "core/adapter.h"
#include "core/dialect/dialect.h"

namespace zv::engines::bigquery {
namespace {

const core::SqlDialect& d() { return core::bigquery_dialect(); }

core::ObjectRef ref(std::string project, std::optional<std::string> dataset, std::string name) {
  core::ObjectRef r;
  r.database = std::move(project);
  r.schema = std::move(dataset);
  r.name = std::move(name);
  return r;
}

TEST(BigQueryDialect, NamesAndLiterals) {
  for (const char* name : {"", "1x", "Limit", "ASSERT_ROWS_MODIFIED", "\xc3\xa9t\xc3\xa9", "a-b",
                           "a b", "qualify", "within"})
    EXPECT_TRUE(d().needs_quoting(name)) << name;
  for (const char* name : {"_x1", "MyTable", "orders", "limits"})
    EXPECT_FALSE(d().needs_quoting(name)) << name;
  EXPECT_EQ(d().quote_identifier("a`b\\c"), "`a\\`b\\\\c`");
  // A raw carriage return would end a quoted literal in GoogleSQL, so it is escaped too.
  EXPECT_EQ(d().string_literal("it's a\\b\nc\rd"), "'it\\'s a\\\\b\\nc\\rd'");
  EXPECT_EQ(d().boolean_literal(true), "TRUE");
  EXPECT_EQ(d().boolean_literal(false), "FALSE");
  auto hex = d().binary_literal("0aff");
  ASSERT_TRUE(hex);
  EXPECT_EQ(*hex, "b'\\x0a\\xff'");
  auto empty = d().binary_literal("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "b''");
}

TEST(BigQueryDialect, PlaceholdersExpressionsAndPaging) {
  EXPECT_EQ(d().placeholder(3), "@p3");
  const struct {
    const char* type;
    const char* placeholder;
  } cases[] = {{"string", "@p2"},
               {"TEXT", "@p2"},
               {"  STRING(20)  ", "@p2"},
               {"NUMERIC(10, 2)", "CAST(@p2 AS NUMERIC(10, 2))"},
               {" INT64 ", "CAST(@p2 AS INT64)"}};
  for (const auto& c : cases) EXPECT_EQ(d().typed_placeholder(2, c.type), c.placeholder) << c.type;
  EXPECT_EQ(d().text_cast("x"), "CAST(x AS STRING)");
  EXPECT_EQ(d().contains_filter("c", "@p1"), "LOWER(FORMAT('%t', c)) LIKE LOWER(@p1)");
  EXPECT_EQ(d().display_expression("c", "ARRAY<STRUCT<a INT64>>"), "TO_JSON_STRING(c)");
  EXPECT_EQ(d().display_expression("c", "GEOGRAPHY"), "ST_ASTEXT(c)");
  EXPECT_EQ(d().display_expression("c", "BYTES"), "CAST(c AS STRING)");
  for (const char* t : {"JSON", "array<int64>", "STRUCT<a INT64>", "RECORD", "GEOGRAPHY"})
    EXPECT_FALSE(d().is_comparable_type(t)) << t;
  for (const char* t : {"STRING(10)", " numeric ", "BYTES", "TIMESTAMP"})
    EXPECT_TRUE(d().is_comparable_type(t)) << t;
  EXPECT_EQ(d().paging_clause("SELECT 1", true, 0, 51), "SELECT 1 LIMIT 51");
  EXPECT_EQ(d().paging_clause("SELECT 1", false, 100, 51), "SELECT 1 LIMIT 51 OFFSET 100");
  EXPECT_EQ(d().paging_clause("SELECT 1", false, 0, 0), "SELECT 1 LIMIT 0");
  EXPECT_EQ(d().begin_sql(), "BEGIN TRANSACTION");
  EXPECT_EQ(d().commit_sql(), "COMMIT TRANSACTION");
  EXPECT_EQ(d().rollback_sql(), "ROLLBACK TRANSACTION");
  EXPECT_EQ(d().copy_table_option(), "INCLUDING ALL");
  EXPECT_FALSE(d().identity_clause());
  EXPECT_TRUE(d().can_reset_identity());
  EXPECT_FALSE(d().identity_forbids_default());
  EXPECT_FALSE(d().client_side_offset());
  EXPECT_TRUE(d().can_sort_any_column());
  EXPECT_FALSE(d().error_aborts_transaction());
  EXPECT_FALSE(d().rewrites_zoned_timestamps());
  EXPECT_EQ(d().max_bind_params(), 10'000u);
  EXPECT_EQ(d().max_insert_rows(), 1'000u);
  EXPECT_EQ(d().binary_order_expr("c", "BYTES"), "c");
}

TEST(BigQueryDialect, TableNamesAndInserts) {
  EXPECT_EQ(d().qualified_table(ref("p1", "sales", "orders")), "`p1`.`sales`.`orders`");
  EXPECT_EQ(d().qualified_table(ref("", "sales", "orders")), "`sales`.`orders`");
  EXPECT_EQ(d().qualified_table(ref("p1", std::nullopt, "orders")), "`orders`");
  EXPECT_EQ(d().qualified_table(ref("p1", "", "orders")), "`p1`.`orders`");
  EXPECT_EQ(d().qualified_name(ref("p1", "sales", "orders")), "sales.orders");
  EXPECT_EQ(d().qualified_name(ref("p1", "my-set", "select")), "`my-set`.`select`");
  EXPECT_EQ(d().qualified_name(ref("p1", std::nullopt, "orders")), "orders");
  EXPECT_EQ(d().container_name(ref("p1", "sales", "t")), std::optional<std::string>("sales"));
  EXPECT_FALSE(d().container_name(ref("p1", "", "t")));
  const std::vector<std::string> rows = {"(1, 'a')", "(2, 'b')"};
  EXPECT_EQ(d().multi_row_insert("`d`.`t`", "a, b", rows),
            "INSERT INTO `d`.`t` (a, b) VALUES (1, 'a'), (2, 'b')");
  EXPECT_EQ(d().default_row_insert("`d`.`t`", "a"), "INSERT INTO `d`.`t` (a) VALUES (DEFAULT)");
  EXPECT_EQ(d().default_row_insert("`d`.`t`", std::nullopt), "INSERT INTO `d`.`t` DEFAULT VALUES");
}

}  // namespace
}  // namespace zv::engines::bigquery
