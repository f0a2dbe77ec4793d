/*
 * Pins the account models and the joining of privilege lists to literal names, order and counts.
 * Two helpers reduce a model to its sequence of levels or to the group of one level, so the tests
 * compare plain lists. A deliberate change to a name list in the builders has to be repeated here.
 */
#include "core/accounts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>

namespace zv::core {
namespace {

using ::testing::ElementsAre;

std::vector<GrantLevel> levels_of(const AccountModel& m) {
  std::vector<GrantLevel> out;
  for (const auto& g : m.levels) out.push_back(g.level);
  return out;
}

// The result refers into `m`, which must outlive it. A missing level records a failure without
// ending the test and yields a static empty group, so the reference stays valid.
const PrivilegeGroup& group(const AccountModel& m, GrantLevel level) {
  for (const auto& g : m.levels) {
    if (g.level == level) return g;
  }
  static const PrivilegeGroup kNone;
  ADD_FAILURE() << "no group " << grant_level_name(level);
  return kNone;
}

TEST(AccountModels, Mysql) {
  const AccountModel m = mysql_account_model(true);
  EXPECT_EQ(m.model, AccountKind::user_host);
  EXPECT_TRUE(m.flags.empty());
  EXPECT_THAT(levels_of(m),
              ElementsAre(GrantLevel::server, GrantLevel::database, GrantLevel::table));
  const auto& server = group(m, GrantLevel::server).privileges;
  // ASSERT stops the test on a wrong size, because front() and back() on an empty vector would be
  // undefined.
  ASSERT_EQ(server.size(), 24u);
  EXPECT_EQ(server.front(), "SELECT");
  EXPECT_EQ(server.back(), "REPLICATION SLAVE");
  const auto& database = group(m, GrantLevel::database).privileges;
  ASSERT_EQ(database.size(), 18u);
  EXPECT_EQ(database.back(), "LOCK TABLES");
  const auto& table = group(m, GrantLevel::table).privileges;
  ASSERT_EQ(table.size(), 12u);
  EXPECT_EQ(table.back(), "SHOW VIEW");
  // The wider levels begin with the narrower ones.
  EXPECT_TRUE(std::equal(table.begin(), table.end(), database.begin()));
  // This form of std::equal reads as many elements from the second range as the first one has, so
  // it relies on the sizes asserted above: 18 entries compared against 24.
  EXPECT_TRUE(std::equal(database.begin(), database.end(), server.begin()));

  AccountModel without = mysql_account_model(false);
  EXPECT_FALSE(without.roles);
  // Once the one differing switch is set by hand, the defaulted comparison covers every other
  // field, which shows that the argument changes nothing else.
  without.roles = true;
  EXPECT_EQ(without, m);
}

TEST(AccountModels, PostgresFamily) {
  const AccountModel pg = pg_account_model();
  EXPECT_THAT(pg.flags,
              ElementsAre(AccountFlag::login, AccountFlag::superuser, AccountFlag::createdb,
                          AccountFlag::createrole, AccountFlag::inherit, AccountFlag::replication,
                          AccountFlag::bypassrls));
  const std::array<GrantLevel, 4> four = {GrantLevel::database, GrantLevel::schema,
                                          GrantLevel::schema_tables, GrantLevel::table};
  EXPECT_THAT(levels_of(pg), ElementsAre(four[0], four[1], four[2], four[3]));
  EXPECT_THAT(group(pg, GrantLevel::database).privileges,
              ElementsAre("CONNECT", "CREATE", "TEMPORARY"));
  EXPECT_THAT(group(pg, GrantLevel::schema).privileges, ElementsAre("USAGE", "CREATE"));
  // Equality includes the level, so the expected group is rebuilt with schema_tables around the
  // table level's names.
  EXPECT_EQ(group(pg, GrantLevel::schema_tables),
            (PrivilegeGroup{GrantLevel::schema_tables, group(pg, GrantLevel::table).privileges}));
  EXPECT_THAT(
      group(pg, GrantLevel::table).privileges,
      ElementsAre("SELECT", "INSERT", "UPDATE", "DELETE", "TRUNCATE", "REFERENCES", "TRIGGER"));

  const AccountModel crdb = pg_variant_account_model();
  EXPECT_EQ(crdb.model, AccountKind::role);
  EXPECT_THAT(crdb.flags,
              ElementsAre(AccountFlag::login, AccountFlag::createdb, AccountFlag::createrole));
  // pg_account_model sets these two switches after calling role_model; the reduced model leaves
  // them at false.
  EXPECT_FALSE(crdb.rename);
  EXPECT_FALSE(crdb.connection_limit);
  EXPECT_TRUE(crdb.owned_objects);
  EXPECT_THAT(levels_of(crdb), ElementsAre(four[0], four[1], four[2], four[3]));
  EXPECT_THAT(group(crdb, GrantLevel::database).privileges, ElementsAre("CONNECT", "CREATE"));
  EXPECT_THAT(group(crdb, GrantLevel::table).privileges,
              ElementsAre("SELECT", "INSERT", "UPDATE", "DELETE", "DROP"));
}

TEST(AccountModels, PrivilegeGroupConcatenates) {
  constexpr std::array<std::string_view, 2> a = {"A", "B"};
  constexpr std::array<std::string_view, 1> b = {"C"};
  // The empty middle list leaves no gap between B and C.
  EXPECT_EQ(privilege_group(GrantLevel::schema, a, {}, b),
            (PrivilegeGroup{GrantLevel::schema, {"A", "B", "C"}}));
  EXPECT_EQ(privilege_group(GrantLevel::table, {}), (PrivilegeGroup{GrantLevel::table, {}}));
}

}  // namespace
}  // namespace zv::core
