// The session's dialect against Snowflake's own words for paging,
// transactions, identity columns, inserts and the two ways of naming a table.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/adapter.h"
#include "core/dialect/dialect.h"

namespace zv::engines::snowflake {
namespace {

// Pins the exact SQL text and limits that the shared Snowflake dialect object returns, by calling
// it directly with no connection. One test compares fixed strings and numbers; the other runs a
// table of object references through both naming methods, then checks which bare words need
// quotes. The small builder below keeps an absent schema and an empty one distinct, because the
// dialect treats them differently.
const core::SqlDialect& d() { return core::snowflake_dialect(); }

core::ObjectRef table(std::string database, std::optional<std::string> schema, std::string name) {
  core::ObjectRef o;
  o.database = std::move(database);
  o.schema = std::move(schema);
  o.name = std::move(name);
  return o;
}

TEST(SnowflakeDialect, PagingTransactionsIdentityAndInserts) {
  // Offset comes before limit in the arguments: 20 and 10 give LIMIT 10 OFFSET 20. With both at 0,
  // LIMIT 0 is still written and OFFSET is not.
  EXPECT_EQ(d().paging_clause("SELECT 1", true, 0, 0), "SELECT 1 LIMIT 0");
  EXPECT_EQ(d().paging_clause("SELECT 1", false, 20, 10), "SELECT 1 LIMIT 10 OFFSET 20");
  EXPECT_EQ(d().begin_sql(), "BEGIN TRANSACTION");
  EXPECT_EQ(d().commit_sql(), "COMMIT");
  EXPECT_EQ(d().rollback_sql(), "ROLLBACK");
  EXPECT_EQ(d().identity_clause(), " IDENTITY(1,1)");
  EXPECT_EQ(d().copy_table_option(), "INCLUDING ALL");
  EXPECT_FALSE(d().client_side_offset());
  EXPECT_FALSE(d().error_aborts_transaction());
  EXPECT_EQ(d().max_bind_params(), 65535u);
  EXPECT_EQ(d().max_insert_rows(), 16384u);
  const std::vector<std::string> rows = {"(:1, :2)", "(:3, :4)"};
  EXPECT_EQ(d().multi_row_insert("T", "A, B", rows),
            "INSERT INTO T (A, B) VALUES (:1, :2), (:3, :4)");
  EXPECT_EQ(d().default_row_insert("T", "ID"), "INSERT INTO T DEFAULT VALUES");
  // The type name is case-sensitive here: lower-case "text" gets a bare placeholder, "TEXT" a
  // cast.
  EXPECT_EQ(d().typed_placeholder(2, "text"), ":2");
  EXPECT_EQ(d().typed_placeholder(2, "TEXT"), "CAST(:2 AS TEXT)");
}

TEST(SnowflakeDialect, TablesAreAlwaysQuotedAndDisplayNamesOnlyWhereNeeded) {
  // With SALES and ORDERS, a nullopt schema leaves only the quoted table, while an empty one keeps
  // the database in front.
  const struct {
    core::ObjectRef object;
    const char* table;
    const char* name;
  } cases[] = {
      {table("SALES", "PUBLIC", "ORDERS"), R"("SALES"."PUBLIC"."ORDERS")", "PUBLIC.ORDERS"},
      {table("SALES", std::nullopt, "ORDERS"), R"("ORDERS")", "ORDERS"},
      {table("SALES", "", "ORDERS"), R"("SALES"."ORDERS")", "ORDERS"},
      {table("", "PUBLIC", "ORDERS"), R"("PUBLIC"."ORDERS")", "PUBLIC.ORDERS"},
      {table("DB", "Sales", "select"), R"("DB"."Sales"."select")", R"("Sales"."select")"},
      {table("DB", "S", R"(a"b)"), R"("DB"."S"."a""b")", R"(S."a""b")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(d().qualified_table(c.object), c.table) << c.table;
    EXPECT_EQ(d().qualified_name(c.object), c.name) << c.name;
  }
  // Covers the empty name, lower and mixed case, a leading $ or digit, and reserved words.
  for (const char* name : {"", "orders", "$X", "1X", "Select", "CURRENT_TIMESTAMP", "GSCLUSTER"})
    EXPECT_TRUE(d().needs_quoting(name)) << name;
  EXPECT_FALSE(d().needs_quoting("_X1$"));
}

}  // namespace
}  // namespace zv::engines::snowflake
