// The account-administration records as the front end sends them: one table
// of cases, JSON in, record or exact refusal out.

#include <gtest/gtest.h>

#include "core/record_cases.h"
#include "core/requests.h"

namespace zv::core {
namespace {

using testing::accept;
using testing::expect_refusals;
using testing::Refusal;

// Three tests decode JSON through `accept` and `expect_refusals`, moving from grant targets,
// through small nested records, to whole user changes that contain them. Each test first compares
// accepted records or their fields with expected values, then hands over tables that pair a bad
// input with its full message, so rewording a message or reordering a listed variant breaks a
// case. The tests share no state and can run in any order.
TEST(AccountRecords, GrantTargets) {
  const struct {
    std::string_view json;
    // The tag may be a name or a zero-based index and need not come first in an object: level 4
    // gives Table, and a trailing level 1 gives Database. In an array the tag leads and the fields
    // follow in order. Server drops the stray `database` key.
    GrantTarget want;
  } cases[] = {
      {R"({"level":"server","database":"ignored"})", {GrantTarget::Server{}}},
      {R"({"level":4,"database":"d","schema":"s","table":"t"})",
       {GrantTarget::Table{"d", "s", "t"}}},
      {R"({"database":"d","level":1})", {GrantTarget::Database{"d"}}},
      {R"(["schema_tables","d","s"])", {GrantTarget::SchemaTables{"d", "s"}}},
      {R"([0])", {GrantTarget::Server{}}},
  };
  // EXPECT_EQ does not stop the loop, so the JSON is streamed to show which case failed.
  for (const auto& c : cases) EXPECT_EQ(accept<GrantTarget>(c.json), c.want) << c.json;

  // Five variants make 4 the last valid index, so 5 is the first one refused. Names match by exact
  // case.
  const Refusal bad[] = {
      {R"({"level":5})", "invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {R"({"level":"Table"})",
       "unknown variant `Table`, expected one of `server`, `database`, `schema`, `schema_tables`, "
       "`table`"},
      {R"({"level":"schema","database":"d"})", "missing field `schema`"},
      {R"({"database":"d"})", "missing field `level`"},
      {R"({"level":"server","level":"table"})", "duplicate field `level`"},
  };
  expect_refusals<GrantTarget>(bad);
}

TEST(AccountRecords, NestedRecords) {
  // For `host`, an explicit null and an absent key must give equal records.
  EXPECT_EQ(accept<AccountRef>(R"({"name":"a","host":null})"),
            accept<AccountRef>(R"({"name":"a"})"));
  EXPECT_EQ(accept<AccountRef>(R"(["a","%"])").host, "%");
  // A flag may also be a map with one key, whose value here is an empty object or null.
  EXPECT_EQ(accept<FlagSetting>(R"({"flag":{"login":{}},"on":true})"),
            (FlagSetting{AccountFlag::login, true}));
  EXPECT_EQ(accept<FlagSetting>(R"({"flag":{"bypassrls":null},"on":false})").flag,
            AccountFlag::bypassrls);
  EXPECT_EQ(
      accept<ResourceLimits>(
          R"({"max_queries_per_hour":-1,"max_updates_per_hour":0,"max_connections_per_hour":9223372036854775807,"max_user_connections":1})"),
      (ResourceLimits{-1, 0, 9223372036854775807, 1}));

  // Leaving out `host` is allowed only in an object: `["a"]` is refused for its length, while
  // `{"name":"a"}` is accepted above.
  const Refusal refs[] = {
      {R"(["a"])", "invalid length 1, expected struct AccountRef with 2 elements"},
      {R"({"host":"%"})", "missing field `name`"},
      {"7", "invalid type: integer `7`, expected struct AccountRef"},
  };
  expect_refusals<AccountRef>(refs);
  const Refusal flags[] = {
      {R"({"flag":"LOGIN","on":true})",
       "unknown variant `LOGIN`, expected one of `login`, `superuser`, `createdb`, `createrole`, "
       "`inherit`, `replication`, `bypassrls`"},
      {R"({"flag":{"login":null,"inherit":null},"on":true})",
       "invalid value: map, expected map with a single key"},
      {R"({"flag":1,"on":true})", "invalid type: integer `1`, expected string or map"},
  };
  expect_refusals<FlagSetting>(flags);
  // 18446744073709551615 is 2^64-1, which does not fit i64. It must be refused and not wrap to -1,
  // which is itself an accepted limit.
  const Refusal limits[] = {
      {R"({"max_queries_per_hour":18446744073709551615,"max_updates_per_hour":0,"max_connections_per_hour":0,"max_user_connections":0})",
       "invalid value: integer `18446744073709551615`, expected i64"},
      {R"({"max_queries_per_hour":0,"max_updates_per_hour":0,"max_connections_per_hour":0})",
       "missing field `max_user_connections`"},
  };
  expect_refusals<ResourceLimits>(limits);
}

TEST(AccountRecords, UserChanges) {
  const auto set_pw =
      accept<UserChange>(R"({"op":"set_password","account":{"name":"b"},"password":null})");
  EXPECT_FALSE(std::get<UserChange::SetPassword>(set_pw.v).password);
  // An empty `member_of` list is accepted, but omitting the key is an error, as the first refusal
  // below shows.
  const auto with_members = accept<UserChange>(
      R"({"op":"create","account":{"name":"r"},"role":false,"attributes":{"flags":[],"expire_password":false},"member_of":[]})");
  EXPECT_TRUE(std::get<UserChange::Create>(with_members.v).member_of.empty());
  // With `op` last, the other fields arrive before the variant is known, and they must still reach
  // Grant.
  const auto grant = accept<UserChange>(
      R"({"account":{"name":"a","host":"h"},"target":{"level":"schema_tables","database":"d","schema":"s"},)"
      R"("privileges":["SELECT"],"grant_option":false,"op":"grant"})");
  EXPECT_EQ(std::get<UserChange::Grant>(grant.v).target,
            (GrantTarget{GrantTarget::SchemaTables{"d", "s"}}));
  const auto role = accept<UserChange>(R"(["revoke_role",{"name":"a"},{"name":"r"}])");
  EXPECT_EQ(std::get<UserChange::RevokeRole>(role.v).role.name, "r");

  // Unlike `level`, `op` takes no integer index. The length in the `rename` case leaves out the
  // tag: one account after it counts as 1 of 2.
  const Refusal bad[] = {
      {R"({"op":"create","account":{"name":"r"},"role":false,"attributes":{"flags":[],"expire_password":false}})",
       "missing field `member_of`"},
      {R"({"op":"drop","account":{"name":"a"},"role":true})", "missing field `drop_owned`"},
      {R"({"op":1,"account":{"name":"a"}})",
       "invalid type: integer `1`, expected variant identifier"},
      {R"({"op":"set_password","op":"rename"})", "duplicate field `op`"},
      {R"({"op":"unlock","account":{"name":"a"}})",
       "unknown variant `unlock`, expected one of `create`, `alter`, `set_password`, `rename`, "
       "`drop`, "
       "`grant`, `revoke`, `grant_role`, `revoke_role`"},
      {"[]", "missing field `op`"},
      {R"(["rename",{"name":"a"}])",
       "invalid length 1, expected struct variant UserChange::Rename with 2 elements"},
      {"null", "invalid type: null, expected internally tagged enum UserChange"},
  };
  expect_refusals<UserChange>(bad);
}

}  // namespace
}  // namespace zv::core
