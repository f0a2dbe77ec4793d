/*
 * Checks the catalog helpers on literal rows, with no server: integer parsing, the object kind of
 * an engine name, the tree node of a table row and the error for a vanished object.
 */
#include "engines/clickhouse/catalog.h"

#include <gtest/gtest.h>

namespace zv::engines::clickhouse {
namespace {

TEST(ClickHouseCatalogRows, IntegersKindsAndNodes) {
  // The whole cell must be an integer that fits 64 bits: 9223372036854775808 is INT64_MAX plus one
  // and gives no value rather than a clamped one.
  const struct {
    std::optional<std::string> cell;
    std::optional<std::int64_t> value;
  } cases[] = {
      {"42", 42},
      {"-9223372036854775808", INT64_MIN},
      {"+7", 7},
      {"9223372036854775808", std::nullopt},
      {"-", std::nullopt},
      {" 1", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
      {"1.5", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cell_integer({c.cell}, 0), c.value) << c.cell.value_or("NULL");
  // A row too short for the index reads like a NULL cell.
  EXPECT_EQ(cell_integer({}, 0), std::nullopt);

  EXPECT_EQ(engine_object_kind("View"), core::ObjectKind::view);
  EXPECT_EQ(engine_object_kind("WindowView"), core::ObjectKind::view);
  EXPECT_EQ(engine_object_kind("MaterializedView"), core::ObjectKind::materialized_view);
  // Case matters, and a name that matches no view engine falls back to table.
  EXPECT_EQ(engine_object_kind("view"), core::ObjectKind::table);
  EXPECT_EQ(engine_object_kind(""), core::ObjectKind::table);

  // A NULL estimate and an empty comment both end up absent.
  const core::TreeNode t = table_row_to_node({"db", "t", "MergeTree", std::nullopt, ""});
  EXPECT_TRUE(t.expandable);
  EXPECT_FALSE(t.row_estimate);
  EXPECT_FALSE(t.comment);
  const core::TreeNode v = table_row_to_node({"db", "v", "View", "3", "note"});
  EXPECT_FALSE(v.expandable);
  EXPECT_EQ(v.row_estimate, 3);
  EXPECT_EQ(v.comment, "note");
  EXPECT_EQ(
      object_gone_error({core::ObjectKind::table, "db", std::nullopt, "a b", std::nullopt}).message,
      "db.`a b` no longer exists.");
}

}  // namespace
}  // namespace zv::engines::clickhouse
