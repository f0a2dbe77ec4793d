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
  const std::vector<ColumnInfo> cols = {column("id"), column("name"), column("full", true),
                                        column("seen", false, false), column("age")};
  std::size_t counter = 0;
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
  EXPECT_THAT(
      clustering_order_items({keys.data(), 1}, KeyRoleKind::clustering, cassandra_dialect()),
      IsEmpty());
}

}  // namespace
}  // namespace zv::core
