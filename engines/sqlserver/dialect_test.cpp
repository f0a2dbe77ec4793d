// The dialect as SQL Server sessions answer it, slot by slot.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/adapter.h"
#include "core/dialect/dialect.h"

namespace zv::engines::sqlserver {
namespace {

// Pins the exact SQL text and flags, since other code may splice these strings straight into
// statements.
TEST(SqlServerDialectSlots, FixedAnswers) {
  const core::SqlDialect& d = core::sqlserver_dialect();
  EXPECT_EQ(d.flavor(), core::SqlFlavor::sqlserver);
  // Inside brackets just the closing one is special, so it is doubled and the opening one stays.
  EXPECT_EQ(d.quote_identifier("a]b[c"), "[a]]b[c]");
  // The quote is doubled, but the backslash stays single: it is no escape character in a T-SQL
  // string. The N prefix keeps characters outside the code page.
  EXPECT_EQ(d.string_literal("O'Brien\\n"), "N'O''Brien\\n'");
  EXPECT_EQ(d.placeholder(3), "@P3");
  // Character types and an empty type name keep the bare parameter; the others are wrapped in a
  // CAST. Matching ignores case, yet the type is written into the CAST as it was given.
  const struct {
    const char* type;
    const char* placeholder;
  } typed[] = {{"nvarchar(100)", "@P3"},
               {"text", "@P3"},
               {"", "@P3"},
               {"NTEXT", "@P3"},
               // A CAST would cut a longer text where the column refuses it.
               {"varchar(3)", "@P3"},
               {"CHAR(2)", "@P3"},
               {"nchar(4)", "@P3"},
               {"int", "CAST(@P3 AS int)"},
               {"DECIMAL(10,2)", "CAST(@P3 AS DECIMAL(10,2))"}};
  for (const auto& t : typed) EXPECT_EQ(d.typed_placeholder(3, t.type), t.placeholder) << t.type;
  EXPECT_EQ(d.text_cast("c"), "CONVERT(nvarchar(max), c)");
  // LIKE has no default escape character in SQL Server, so the clause must name one. The C++
  // literal holds a single backslash.
  EXPECT_EQ(d.contains_filter("c", "@P1"), "CONVERT(nvarchar(max), c) LIKE @P1 ESCAPE '\\'");
  EXPECT_EQ(d.display_expression("c", "geography"), "c.ToString()");
  EXPECT_EQ(d.display_expression("c", "hierarchyid"), "c.ToString()");
  EXPECT_EQ(d.display_expression("c", "money"), "CONVERT(nvarchar(max), c)");
  // The old `text` and `ntext` types cannot be compared with `=`, unlike `nvarchar(max)` below.
  for (const char* t : {"XML", "ntext", "image", "timestamp", "rowversion", "sql_variant",
                        "geography", "text", "geometry"})
    EXPECT_FALSE(d.is_comparable_type(t)) << t;
  for (const char* t : {"nvarchar(max)", "varbinary(max)", "datetime2", "int"})
    EXPECT_TRUE(d.is_comparable_type(t)) << t;
  // OFFSET is valid only after ORDER BY, so an unsorted query gets a constant sort. The flag tells
  // the dialect that the statement already has one, as in the next case.
  EXPECT_EQ(d.paging_clause("SELECT 1", false, 0, 101),
            "SELECT 1 ORDER BY (SELECT NULL) OFFSET 0 ROWS FETCH NEXT 101 ROWS ONLY");
  EXPECT_EQ(d.paging_clause("SELECT 1 ORDER BY a", true, 200, 101),
            "SELECT 1 ORDER BY a OFFSET 200 ROWS FETCH NEXT 101 ROWS ONLY");
  EXPECT_EQ(d.begin_sql(), "BEGIN TRANSACTION");
  EXPECT_EQ(d.commit_sql(), "COMMIT");
  EXPECT_EQ(d.rollback_sql(), "ROLLBACK");
  EXPECT_EQ(d.identity_clause(), " IDENTITY(1,1)");
  EXPECT_EQ(d.copy_table_option(), "INCLUDING ALL");
  EXPECT_TRUE(d.can_reset_identity());
  EXPECT_FALSE(d.identity_forbids_default());
  EXPECT_FALSE(d.client_side_offset());
  EXPECT_TRUE(d.can_sort_any_column());
  EXPECT_FALSE(d.error_aborts_transaction());
  EXPECT_EQ(d.binary_literal("0aff").value_or(""), "0x0aff");
  EXPECT_EQ(d.boolean_literal(true), "1");
  EXPECT_EQ(d.boolean_literal(false), "0");
  // Both stay within the server's own limits of 2100 parameters per request and 1000 rows per
  // VALUES list.
  EXPECT_EQ(d.max_bind_params(), 2000u);
  EXPECT_EQ(d.max_insert_rows(), 1000u);
  const std::vector<std::string> rows = {"(1)", "(2)"};
  EXPECT_EQ(d.multi_row_insert("[t]", "[a]", rows), "INSERT INTO [t] ([a]) VALUES (1), (2)");
  EXPECT_EQ(d.default_row_insert("[t]", std::nullopt), "INSERT INTO [t] DEFAULT VALUES");
  // COLLATE applies to character types alone, so the `int` column is returned untouched.
  EXPECT_EQ(d.binary_order_expr("c", "nvarchar(20)"), "c COLLATE Latin1_General_BIN2");
  EXPECT_EQ(d.binary_order_expr("c", "int"), "c");
  EXPECT_FALSE(d.rewrites_zoned_timestamps());
  EXPECT_FALSE(d.three_part_names());
}

TEST(SqlServerDialectSlots, Names) {
  const core::SqlDialect& d = core::sqlserver_dialect();
  const struct {
    const char* name;
    bool quote;
  } cases[] = {{"Orders", false}, {"_tmp", false},     {"order_2", false}, {"order", true},
               {"ORDER", true},   {"2fa", true},       {"#temp", true},    {"@x", true},
               {"price$", true},  {"my table", true},  {"\xC3\xA4", true}, {"", true},
               {"within", true},  {"writetext", true}, {"select1", false}};
  // Keywords match in either case but as whole words, so `select1` stays bare. A leading digit,
  // `$`, a space, non-ASCII bytes and the empty name all force brackets.
  for (const auto& c : cases) EXPECT_EQ(d.needs_quoting(c.name), c.quote) << c.name;
  core::ObjectRef order{core::ObjectKind::table, "shop", std::string("dbo"), "order", std::nullopt};
  // qualified_table brackets each part, while qualified_name does so just where needed: `dbo`
  // stays bare and `order`, a keyword, does not.
  EXPECT_EQ(d.qualified_table(order), "[dbo].[order]");
  EXPECT_EQ(d.qualified_name(order), "dbo.[order]");
  EXPECT_EQ(d.container_name(order), "dbo");
  // An empty schema has to behave like an absent one; otherwise the name would start with a stray
  // dot.
  order.schema = "";
  EXPECT_EQ(d.qualified_table(order), "[order]");
  EXPECT_EQ(d.qualified_name(order), "[order]");
  EXPECT_EQ(d.container_name(order), std::nullopt);
  order.schema.reset();
  EXPECT_EQ(d.qualified_table(order), "[order]");
}

}  // namespace
}  // namespace zv::engines::sqlserver
