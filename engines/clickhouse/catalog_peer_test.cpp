// The catalog tree and search over chDB's own system tables, on objects the
// test makes through the front.

#include <gtest/gtest.h>

#include <unistd.h>

#include "engines/clickhouse/session.h"
#include "engines/clickhouse/test_support.h"
#include "testing/matchers.h"

namespace zv::engines::clickhouse {
namespace {

using core::ObjectKind;

std::vector<std::string> names(const std::vector<core::TreeNode>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.object.name);
  return out;
}

TEST(ClickHouseCatalogPeer, TreeAndSearchFromTheSystemTables) {
  const auto peer = ClickHousePeer::from_env();
  ZV_REQUIRE_CLICKHOUSE(peer);
  auto opened = ClickHouseSession::open(peer->request());
  ASSERT_TRUE(opened) << opened.error().message;
  auto& s = **opened;
  const std::string db = "zv_cat_" + std::to_string(::getpid());
  const std::string fn = "zv_fn_" + std::to_string(::getpid());
  for (const std::string& sql :
       {"CREATE DATABASE " + db + " COMMENT 'catalog test'",
        "CREATE TABLE " + db +
            ".a_b (a UInt32, b String, INDEX ix_b b TYPE bloom_filter GRANULARITY 1) ENGINE = "
            "MergeTree ORDER BY a COMMENT 'the table'",
        "CREATE TABLE " + db + ".axb (a UInt32) ENGINE = MergeTree ORDER BY a",
        "CREATE VIEW " + db + ".v AS SELECT a FROM " + db + ".a_b",
        "CREATE MATERIALIZED VIEW " + db + ".mv ENGINE = MergeTree ORDER BY a AS SELECT a FROM " +
            db + ".a_b",
        "CREATE FUNCTION " + fn + " AS (x) -> x + 1"}) {
    auto r = s.execute(sql, {}, 10, 0);
    ASSERT_TRUE(r) << sql << ": " << r.error().message;
  }

  auto dbs = s.list_children(std::nullopt);
  ASSERT_TRUE(dbs) << dbs.error().message;
  bool saw_current = false, saw_made = false;
  for (const auto& n : *dbs) {
    EXPECT_NE(n.object.name, "system");
    if (n.object.name == peer->database) saw_current = n.current;
    if (n.object.name == db) saw_made = n.comment == "catalog test" && n.row_estimate >= 4;
  }
  EXPECT_TRUE(saw_current);
  EXPECT_TRUE(saw_made);

  const core::ObjectRef database{ObjectKind::database, db, std::nullopt, db, std::nullopt};
  auto children = s.list_children(database);
  ASSERT_TRUE(children) << children.error().message;
  EXPECT_EQ(names(*children), (std::vector<std::string>{"a_b", "axb", "mv", "v", "functions"}));
  EXPECT_EQ((*children)[0].comment, "the table");
  EXPECT_TRUE((*children)[0].expandable);
  EXPECT_EQ((*children)[2].object.kind, ObjectKind::materialized_view);
  EXPECT_FALSE((*children)[3].expandable);
  EXPECT_EQ((*children)[4].object.kind, ObjectKind::group);

  auto indexes = s.list_children((*children)[0].object);
  ASSERT_TRUE(indexes) << indexes.error().message;
  ASSERT_EQ(names(*indexes), (std::vector<std::string>{"ix_b"}));
  EXPECT_EQ((*indexes)[0].object.parent, "a_b");
  auto functions = s.list_children((*children)[4].object);
  ASSERT_TRUE(functions);
  EXPECT_NE(std::find(names(*functions).begin(), names(*functions).end(), fn),
            names(*functions).end());
  core::ObjectRef wrong = (*children)[4].object;
  wrong.name = "Functions";
  EXPECT_THAT(s.list_children(wrong),
              zv::testing::ErrorIs(core::ErrorKind::invalid_input, "Unknown group `Functions`."));

  auto found = s.search_objects("a_b", 50);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(names(*found), (std::vector<std::string>{"a_b"}));
  auto percent = s.search_objects("%", 50);
  ASSERT_TRUE(percent);
  EXPECT_TRUE(percent->empty());
  auto many = s.search_objects("", 5000);
  ASSERT_TRUE(many) << many.error().message;
  EXPECT_LE(many->size(), 1000u);
  for (const auto& n : *many) EXPECT_FALSE(n.object.name.starts_with(".inner")) << n.object.name;

  ASSERT_TRUE(s.execute("DROP FUNCTION " + fn, {}, 10, 0));
  ASSERT_TRUE(s.execute("DROP DATABASE " + db, {}, 10, 0));
}

}  // namespace
}  // namespace zv::engines::clickhouse
