// The SQL rules an Elasticsearch session hands the shared builders: JSON
// strings for names and texts, no placeholders or paging, index paths.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/adapter.h"
#include "core/dialect/dialect.h"

namespace zv::engines::elasticsearch {
namespace {

// Reads the shared dialect object through its base interface and pins its answers one by one.
// EXPECT rather than ASSERT is used throughout, so one changed rule does not hide the results of
// those after it.
TEST(EsDialect, AnswersEachRule) {
  const core::SqlDialect& d = core::elasticsearch_dialect();
  EXPECT_EQ(d.flavor(), core::SqlFlavor::query_dsl);
  EXPECT_EQ(d.quote_identifier("a\"b\nc"), R"("a\"b\nc")");
  const struct {
    std::string name;
    bool quoted;
  } names[] = {{"", true},    {"logs-2024", false}, {"a b", true},  {"a\tb", true}, {"a,b", true},
               {"a/b", true}, {"a\\b", true},       {"a\"b", true}, {"it's", false}};
  // A name needs quotes when it is empty or holds a space, tab, comma, slash, backslash or double
  // quote; a hyphen or an apostrophe alone does not call for them. The name is printed on failure
  // because the loop shares one line.
  for (const auto& n : names) EXPECT_EQ(d.needs_quoting(n.name), n.quoted) << n.name;
  EXPECT_EQ(d.string_literal("x\"y"), R"("x\"y")");
  EXPECT_EQ(d.placeholder(1), "null");
  EXPECT_EQ(d.typed_placeholder(3, "long"), "null");
  EXPECT_EQ(d.text_cast("n"), "n");
  EXPECT_FALSE(d.is_comparable_type("keyword"));
  // The search text is dropped: the field name comes back alone, with no condition around it.
  EXPECT_EQ(d.contains_filter("f", "x"), "f");
  EXPECT_EQ(d.display_expression("f", "long"), "f");
  // The request text must come back unchanged, with neither 20 nor 10 showing up in it.
  EXPECT_EQ(d.paging_clause("GET /a/_search", true, 20, 10), "GET /a/_search");
  EXPECT_EQ(d.begin_sql(), "BEGIN");
  EXPECT_EQ(d.commit_sql(), "COMMIT");
  EXPECT_EQ(d.rollback_sql(), "ROLLBACK");
  EXPECT_EQ(d.identity_clause(), std::nullopt);
  EXPECT_EQ(d.copy_table_option(), "INCLUDING ALL");
  EXPECT_TRUE(d.can_reset_identity());
  EXPECT_FALSE(d.identity_forbids_default());
  EXPECT_FALSE(d.client_side_offset());
  EXPECT_TRUE(d.can_sort_any_column());
  EXPECT_FALSE(d.error_aborts_transaction());
  EXPECT_EQ(d.boolean_literal(true), "TRUE");
  EXPECT_EQ(d.boolean_literal(false), "FALSE");
  EXPECT_EQ(d.max_bind_params(), 65535u);
  EXPECT_EQ(d.max_insert_rows(), std::numeric_limits<std::size_t>::max());
  EXPECT_EQ(d.binary_order_expr("f", "binary"), "f");
  EXPECT_FALSE(d.rewrites_zoned_timestamps());
  EXPECT_FALSE(d.three_part_names());
  const std::vector<std::string> rows = {"(1)", "(2)"};
  EXPECT_EQ(d.multi_row_insert("/t", "a, b", rows), "INSERT INTO /t (a, b) VALUES (1), (2)");
  EXPECT_EQ(d.default_row_insert("/t", std::nullopt), "INSERT INTO /t DEFAULT VALUES");
  core::ObjectRef index;
  index.name = "logs-2024";
  EXPECT_EQ(d.container_name(index), std::nullopt);
  // The table form is a path with a leading slash, while the qualified name below is the bare
  // index name.
  EXPECT_EQ(d.qualified_table(index), "/logs-2024");
  EXPECT_EQ(d.qualified_name(index), "logs-2024");
  // An index name is a path segment: what would change the path is encoded.
  index.name = "a b/c";
  // The space becomes %20 and the inner slash %2F; only the leading slash stays a separator.
  EXPECT_EQ(d.qualified_table(index), "/a%20b%2Fc");
}

}  // namespace
}  // namespace zv::engines::elasticsearch
