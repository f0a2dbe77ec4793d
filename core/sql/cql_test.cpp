/*
 * Pins the table lookup and the advice for sample statements. Each advice case gives the key
 * columns, the expected level and only the start of the message, so the later wording is not fixed
 * here.
 */
#include "core/sql/cql.h"

#include <gtest/gtest.h>

namespace zv::core {
namespace {

TEST(CqlSelectTable, FindsTheTable) {
  EXPECT_EQ(cql_select_table("select * from Orders", "shop"), (CqlTable{"shop", "orders"}));
  // The statement's own keyspace makes the empty current one irrelevant; unquoted Shop folds to
  // shop, while quoted Orders keeps its case.
  EXPECT_EQ(cql_select_table("SELECT * FROM Shop.\"Orders\"", ""), (CqlTable{"shop", "Orders"}));
  EXPECT_EQ(cql_select_table("SELECT * FROM \"a\"\"b\"", "k"), (CqlTable{"k", "a\"b"}));
  EXPECT_EQ(cql_select_table("select * from orders", ""), std::nullopt);
  // A dangling dot is refused rather than reading ks as a table of k.
  EXPECT_EQ(cql_select_table("select * from ks.", "k"), std::nullopt);
  EXPECT_EQ(cql_select_table("insert into t (a) values (1)", "k"), std::nullopt);
  EXPECT_EQ(cql_select_table("select * from 'x'", "k"), std::nullopt);
}

TEST(CqlAdviceRules, Levels) {
  const std::vector<std::string> ab = {"a", "b"};
  const std::vector<std::string> a = {"a"};
  // Passed with has_key_columns true, an empty key list makes c = 1 count as a fully specified
  // key.
  const std::vector<std::string> none;
  using L = AdviceLevel;
  const struct {
    std::string_view text;
    const std::vector<std::string>* keys;
    L level;
    std::string_view starts;
  } cases[] = {
      {"SELECT * FROM t WHERE a = 1 AND b = 2 allow Filtering", &ab, L::caution, "ALLOW FILTERING:"},
      {"SELECT * FROM t", &ab, L::caution, "Full table scan:"},
      {"SELECT * FROM t WHERE token(id) > 100", &ab, L::info, "Token range scan:"},
      {"SELECT * FROM t WHERE a = 1 AND b = 2", &ab, L::good, "Single-partition read."},
      {"SELECT * FROM t WHERE a = 1 AND b IN (2, 3)", &ab, L::info, "Multi-partition read:"},
      {"SELECT * FROM t WHERE a = 1", &ab, L::caution, "The partition key (a, b) is not fully restricted"},
      {"SELECT * FROM t WHERE a = 1 AND b >= 2", &ab, L::caution, "The partition key (a, b)"},
      {"SELECT * FROM t WHERE (a, b) = (1, 2)", &ab, L::good, "Single-partition read."},
      {"SELECT * FROM t WHERE a = 1 AND a > 0", &a, L::good, "Single-partition read."},
      {"SELECT * FROM t WHERE c = 1", &none, L::good, "Single-partition read."},
      {"SELECT * FROM t WHERE a = 1 LIMIT 10", &a, L::good, "Single-partition read."},
      {"SELECT * FROM t WHERE a = 1 AND (b = 2)", &ab, L::good, "Single-partition read."},
  };
  // The cases hold pointers to the key vectors above, which must therefore outlive this loop.
  for (const auto& c : cases) {
    auto adv = cql_query_advice(c.text, *c.keys, true);
    ASSERT_TRUE(adv.has_value()) << c.text;
    EXPECT_EQ(adv->level, c.level) << c.text;
    EXPECT_TRUE(adv->message.starts_with(c.starts)) << c.text << ": " << adv->message;
  }
  // The flag beats the statement: without key columns even a full scan gets no advice.
  EXPECT_EQ(cql_query_advice("SELECT * FROM t", ab, false), std::nullopt);
  EXPECT_EQ(cql_query_advice("UPDATE t SET a = 1", ab, true), std::nullopt);
}

}  // namespace
}  // namespace zv::core
