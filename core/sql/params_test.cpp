#include "core/sql/params.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace zv::core {
namespace {

using ::testing::ElementsAre;
using ::testing::Eq;
using ::testing::IsEmpty;
using zv::testing::ErrorIs;
using F = SqlFlavor;
using Values = std::vector<std::optional<std::string>>;

TEST(NamedParameters, NamesPerFlavor) {
  EXPECT_THAT(named_parameters("SELECT @a, @b, @a, @@version", F::bigquery), ElementsAre("a", "b"));
  EXPECT_THAT(named_parameters("MATCH (n {id: $id}) RETURN $id, $limit", F::cypher), ElementsAre("id", "limit"));
  EXPECT_THAT(named_parameters("SELECT {x:UInt8} + {x:UInt8} + {y:String}", F::clickhouse), ElementsAre("x", "y"));
  EXPECT_THAT(named_parameters("SELECT $1, $2", F::postgres), IsEmpty());
  EXPECT_THAT(named_parameters("RETURN $1", F::cypher), ElementsAre("1"));
}

TEST(NamedParameters, Pairing) {
  using P = NamedValue;
  auto r = pair_named_parameters("SELECT {p2:String}, {p1:String}", F::clickhouse, Values{"a", "b"});
  ASSERT_TRUE(r.has_value());
  EXPECT_THAT(*r, ElementsAre(P{"p2", "b"}, P{"p1", "a"}));
  r = pair_named_parameters("SELECT @since, @p1", F::bigquery, Values{"a", std::nullopt});
  ASSERT_TRUE(r.has_value());
  EXPECT_THAT(*r, ElementsAre(P{"since", "a"}, P{"p1", std::nullopt}));
  r = pair_named_parameters("SELECT @p3, @p1", F::bigquery, Values{"a", "b"});
  ASSERT_TRUE(r.has_value());
  EXPECT_THAT(*r, ElementsAre(P{"p3", "a"}, P{"p1", "b"}));
  r = pair_named_parameters("SELECT 1", F::bigquery, Values{});
  ASSERT_TRUE(r.has_value());
  EXPECT_THAT(*r, IsEmpty());

  EXPECT_THAT(pair_named_parameters("SELECT @a, @b", F::bigquery, Values{"1", "2", "3"}),
              ErrorIs(ErrorKind::invalid_input, Eq("The statement has 2 parameter(s) but 3 value(s) were given.")));
  auto e = pair_named_parameters("SELECT 1", F::bigquery, Values{"1"});
  EXPECT_THAT(e, ErrorIs(ErrorKind::invalid_input, Eq("The statement has 0 parameter(s) but 1 value(s) were given.")));
  EXPECT_FALSE(e.error().action.has_value());
}

TEST(MaskStringLiterals, ReplacesEveryLiteralOnly) {
  EXPECT_EQ(mask_string_literals("SELECT 'x', E'y', $$z$$ -- 'c'", F::postgres),
            "SELECT '\xE2\x80\xA6', '\xE2\x80\xA6', '\xE2\x80\xA6' -- 'c'");
  EXPECT_EQ(mask_string_literals("SET k 'v'", F::redis), "SET k '\xE2\x80\xA6'");
  EXPECT_EQ(mask_string_literals("SELECT N'v', \"id\"", F::sqlserver), "SELECT N'\xE2\x80\xA6', \"id\"");
}

}  // namespace
}  // namespace zv::core
