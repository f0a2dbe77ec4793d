// The family's dialect as its sessions answer it, slot by slot.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/adapter.h"
#include "core/dialect/dialect.h"

namespace zv::engines::mysql {
namespace {

// Needs no server: every answer comes from the dialect object alone, so a changed expectation here
// means changed SQL for its callers.
TEST(MysqlDialectSlots, FixedAnswers) {
  const core::SqlDialect& d = core::mysql_dialect();
  EXPECT_EQ(d.flavor(), core::SqlFlavor::mysql);
  EXPECT_EQ(d.quote_identifier("a`b"), "`a``b`");
  EXPECT_EQ(d.quote_identifier(""), "``");
  // The input holds a backslash and the letter n, not a line break. MySQL reads a backslash in a
  // string as an escape, so it is doubled just like the quote.
  EXPECT_EQ(d.string_literal("O'Brien\\n"), "'O''Brien\\\\n'");
  EXPECT_EQ(d.placeholder(3), "?");
  // MySQL's placeholders are bare question marks, so neither the position 3 nor the type shows up;
  // values bind purely by order.
  EXPECT_EQ(d.typed_placeholder(3, "int"), "?");
  EXPECT_EQ(d.text_cast("c"), "CAST(c AS CHAR)");
  EXPECT_EQ(d.contains_filter("c", "?"), "CAST(c AS CHAR) LIKE ?");
  EXPECT_EQ(d.display_expression("c", "geometry"), "CAST(c AS CHAR)");
  // JSON is refused in either letter case, so the type name is matched without regard to case.
  EXPECT_FALSE(d.is_comparable_type("JSON"));
  EXPECT_FALSE(d.is_comparable_type("json"));
  EXPECT_TRUE(d.is_comparable_type("int"));
  EXPECT_TRUE(d.is_comparable_type("geometry"));
  EXPECT_TRUE(d.is_comparable_type("longtext"));
  // With offset 0 the clause is LIMIT alone; with offset 200 the OFFSET follows the LIMIT.
  EXPECT_EQ(d.paging_clause("SELECT 1", false, 0, 101), "SELECT 1 LIMIT 101");
  EXPECT_EQ(d.paging_clause("SELECT 1", true, 200, 101), "SELECT 1 LIMIT 101 OFFSET 200");
  EXPECT_EQ(d.begin_sql(), "START TRANSACTION");
  EXPECT_EQ(d.commit_sql(), "COMMIT");
  EXPECT_EQ(d.rollback_sql(), "ROLLBACK");
  EXPECT_EQ(d.identity_clause(), " AUTO_INCREMENT");
  EXPECT_TRUE(d.can_reset_identity());
  EXPECT_FALSE(d.identity_forbids_default());
  EXPECT_FALSE(d.client_side_offset());
  EXPECT_TRUE(d.can_sort_any_column());
  EXPECT_FALSE(d.error_aborts_transaction());
  EXPECT_EQ(d.binary_literal("0aff").value_or(""), "X'0aff'");
  EXPECT_EQ(d.boolean_literal(true), "TRUE");
  EXPECT_EQ(d.max_bind_params(), 65535u);
  // Empty column and value lists are MySQL's way to insert a row made only of defaults.
  EXPECT_EQ(d.default_row_insert("`t`", std::nullopt), "INSERT INTO `t` () VALUES ()");
  // A text column is cast so that it orders by bytes rather than by its collation; a number has no
  // collation and stays as it is.
  EXPECT_EQ(d.binary_order_expr("c", "varchar(20)"), "CAST(c AS BINARY)");
  EXPECT_EQ(d.binary_order_expr("c", "int"), "c");
  EXPECT_TRUE(d.rewrites_zoned_timestamps());
  EXPECT_EQ(d.copy_table_option(), "INCLUDING ALL");
  EXPECT_EQ(d.max_insert_rows(), core::kNoInsertRowLimit);
  const std::vector<std::string> rows = {"(1)", "(2)"};
  EXPECT_EQ(d.multi_row_insert("`t`", "`a`", rows), "INSERT INTO `t` (`a`) VALUES (1), (2)");
}

TEST(MysqlDialectSlots, Names) {
  const core::SqlDialect& d = core::mysql_dialect();
  struct Case {
    const char* name;
    bool quote;
  };
  // Reserved words need quotes in any letter case, but a longer word that starts with one does
  // not. A name of digits only would read as a number, so 2024 is quoted and 2024a is not. The
  // empty name and the non-ASCII one are quoted too, while a dollar sign is accepted bare.
  const Case cases[] = {{"select", true},  {"SELECT", true},  {"selected", false},
                        {"current_timestamp", true}, {"2024", true}, {"2024a", false},
                        {"col-1", true},   {"price$", false}, {"", true},
                        {"\xC3\xA4", true}, {"1st", false},  {"$tmp", false}};
  for (const Case& c : cases) EXPECT_EQ(d.needs_quoting(c.name), c.quote) << c.name;
  core::ObjectRef order{core::ObjectKind::table, "shop", std::nullopt, "order", std::nullopt};
  // qualified_table quotes each part, whereas qualified_name quotes only where needed: shop stays
  // bare and the reserved word order does not.
  EXPECT_EQ(d.qualified_table(order), "`shop`.`order`");
  EXPECT_EQ(d.qualified_name(order), "shop.`order`");
  EXPECT_EQ(d.container_name(order), "shop");
  // An empty database means an unqualified name: the dot disappears as well, and the container is
  // absent rather than an empty string.
  order.database.clear();
  EXPECT_EQ(d.qualified_table(order), "`order`");
  EXPECT_EQ(d.qualified_name(order), "`order`");
  EXPECT_EQ(d.container_name(order), std::nullopt);
}

}  // namespace
}  // namespace zv::engines::mysql
