/*
 * Checks the item producers against real dialects, comparing whole strings so that quoting,
 * placeholder spelling and order are all pinned at once. The inputs mix entries that should be
 * kept with ones that should be dropped or refused.
 */
#include "core/sql/column_items.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/dialect/dialect.h"

namespace zv::core {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

ColumnInfo column(std::string name, bool generated = false, bool editable = true) {
  ColumnInfo c;
  c.name = std::move(name);
  c.generated = generated;
  c.editable = editable;
  return c;
}

TEST(UpdateSetItems, SkipsKeysGeneratedAndReadOnlyColumnsAndAdvancesTheCounter) {
  // "full" is generated and "seen" is not editable; both stand before "age", which must still get
  // $p3 rather than $p5.
  const std::vector<ColumnInfo> cols = {column("id"), column("name"), column("full", true),
                                        column("seen", false, false), column("age")};
  std::size_t counter = 0;
  // With no key columns given, "id" is an ordinary column and is updated too.
  EXPECT_THAT(update_set_items(cols, {}, neo4j_dialect(), counter),
              ElementsAre("id = $p1", "name = $p2", "age = $p3"));
  EXPECT_EQ(counter, 3u);

  // Key names are compared exactly: "ID" is not the key "id".
  const std::vector<std::string> keys = {"id"};
  const std::vector<ColumnInfo> upper = {column("id"), column("ID"), column("Total Amount")};
  counter = 4;
  EXPECT_THAT(update_set_items(upper, keys, postgres_dialect(), counter),
              ElementsAre("\"ID\" = $5", "\"Total Amount\" = $6"));
  EXPECT_EQ(counter, 6u);
}

TEST(ClusteringOrderItems, KeepsOnlyTheRoleAndAlwaysQuotes) {
  const std::vector<KeyRole> keys = {{"pk", KeyRoleKind::partition, false},
                                     {"ts", KeyRoleKind::clustering, true},
                                     {"seq", KeyRoleKind::clustering, false}};
  EXPECT_THAT(clustering_order_items(keys, KeyRoleKind::clustering, cassandra_dialect()),
              ElementsAre("\"ts\" DESC", "\"seq\" ASC"));
  // The span covers just the first entry, the partition key, so no entry has the clustering role.
  EXPECT_THAT(
      clustering_order_items({keys.data(), 1}, KeyRoleKind::clustering, cassandra_dialect()),
      IsEmpty());
}

TEST(IndexColumnItems, QuotesMarksDescendingAndChecksNames) {
  const std::vector<IndexColumn> cols = {{"created_at", true}, {"id", false}};
  EXPECT_THAT(*index_column_items(cols, sqlserver_dialect()),
              ElementsAre("[created_at] DESC", "[id]"));
  const std::string kRefused = "Column names must be 1\u2013128 characters.";
  const struct {
    std::string name;
    bool accepted;
  } cases[] = {
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {std::string(" a "), true},  // used untrimmed
      {"   ", false},
      {"", false},
      {"a\tb", false},
      {"a\xC2\x85"
       "b",
       false},  // U+0085, a C1 control
      {"caf\xC3\xA9", true},
  };
  for (const auto& c : cases) {
    // A good name goes first, so a refusal of the second shows that the call fails as a whole
    // instead of returning the item already built.
    const std::vector<IndexColumn> one = {{"ok", false}, {c.name, false}};
    auto r = index_column_items(one, postgres_dialect());
    EXPECT_EQ(r.has_value(), c.accepted) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().message, kRefused);
    }
  }
  // Each character here takes two bytes, so the name is 256 bytes long but 128 characters; it
  // passes only while the limit counts characters.
  std::string wide;
  for (int i = 0; i < 128; ++i) wide += "\xC3\xA9";
  EXPECT_TRUE(check_name("The column", wide));
}

TEST(KeyColumnsLookup, CopiesTheColumnsInTheOrderGiven) {
  TableStructure t;
  t.columns = {column("id"), column("name")};
  // Makes the column differ from a default one in more than its name, so the comparison with the
  // first result shows that the whole column is copied.
  t.columns[1].data_type = "text";
  const std::vector<std::string> names = {"name", "id"};
  auto found = key_columns_lookup(names, t);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0], t.columns[1]);
  EXPECT_EQ((*found)[1].name, "id");
  // "id" is found and both later names are unknown, so the message naming "Name" shows that
  // matching respects case and that the first failure ends the lookup.
  const std::vector<std::string> bad = {"id", "Name", "nope"};
  EXPECT_EQ(key_columns_lookup(bad, t).error().message, "Unknown column `Name`.");
}

}  // namespace
}  // namespace zv::core
