/*
 * Checks the account helpers with direct calls first, then runs the readers against a scripted
 * connection in place of a server. A scripted test registers rows or an error under a piece of SQL
 * text, builds a context over that connection and calls the reader. It then inspects the result,
 * and in places also which SQL was sent. Several tests pin down partial results: a refused query
 * leaves a usable answer plus a note in `unavailable`. The last test fixes the exact JSON text of
 * an account list.
 */
#include "engines/mysql/users.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/dialect/dialect.h"
#include "engines/mysql/scripted_conn.h"

namespace zv::engines::mysql {
namespace {

using core::AccountRef;
using core::TextRow;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(MysqlUsers, RoleSupportByFlavourAndVersion) {
  // For MySQL the major version decides: 5 has no roles, 8 and 9 do. A version with no number,
  // with a letter before the digits, or with a number too large for 32 bits counts as no support
  // instead of an error. A tab separates the name from the number as well as a space does.
  const struct {
    Flavour flavour;
    std::string_view version;
    bool roles;
  } cases[] = {
      {Flavour::mariadb, "MariaDB 10.1.2", true},
      {Flavour::mysql, "MySQL 8.0.36", true},
      {Flavour::mysql, "MySQL 9.1.0", true},
      {Flavour::mysql, "MySQL 5.7.44", false},
      {Flavour::mysql, "MySQL", false},
      {Flavour::mysql, "MySQL x8.0", false},
      {Flavour::mysql, "MySQL 99999999999.1", false},
      {Flavour::mysql, "MySQL\t10", true},
      {Flavour::singlestore, "SingleStore 8.5", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(roles_supported(c.flavour, c.version), c.roles) << c.version;
}

TEST(MysqlUsers, CurrentUserAndTargets) {
  EXPECT_EQ(split_current_user("app@%"), (AccountRef{"app", "%"}));
  // The split falls at the last `@`, because a user name may itself contain one.
  EXPECT_EQ(split_current_user("a@b@localhost"), (AccountRef{"a@b", "localhost"}));
  // Text without `@` gives an absent host, which is not the same as an empty one.
  EXPECT_EQ(split_current_user("role"), (AccountRef{"role", std::nullopt}));
  // Name and host are quoted separately, and a backtick inside a name is doubled so that it can't
  // end the quoted part early.
  EXPECT_EQ(account_target(AccountRef{"we`ird", "%"}), "`we``ird`@`%`");
  EXPECT_EQ(account_target(AccountRef{"role", std::nullopt}), "`role`");
}

TEST(MysqlUsers, GrantRowsFoldIntoEntries) {
  std::vector<GrantEntry> grants;
  // The columns are level, schema, object, privilege and whether it can be granted on. Rows of the
  // same level, schema and object share one entry, so these seven rows fold into four.
  for (const TextRow& r : std::vector<TextRow>{{"0", std::nullopt, std::nullopt, "PROCESS", "NO"},
                                               {"1", "shop", std::nullopt, "SELECT", "NO"},
                                               {"2", "shop", "t", "SELECT", "NO"},
                                               {"2", "shop", "t", "SELECT", "NO"},
                                               {"2", "shop", "t", "SELECT", "YES"},
                                               {"2", "shop", "u", "INSERT", "NO"},
                                               {"x", std::nullopt, std::nullopt, "RELOAD", "NO"}}) {
    add_grant_row(grants, r);
  }
  ASSERT_EQ(grants.size(), 4u);
  EXPECT_EQ(grants[0].level, core::GrantLevel::server);
  EXPECT_EQ(grants[0].privileges.size(), 2u);  // "x" reads as 0: the server level again
  EXPECT_EQ(grants[1].level, core::GrantLevel::database);
  EXPECT_EQ(grants[2].object_kind, "table");
  // Three SELECT rows for `shop.t` leave two privileges: the exact repeat is dropped, while the
  // grantable one stays beside the plain one.
  EXPECT_EQ(grants[2].privileges,
            (std::vector<core::GrantedPrivilege>{{"SELECT", false}, {"SELECT", true}}));
  EXPECT_EQ(grants[3].object, "u");
}

TEST(MysqlUsers, PasswordLiteralsOfAccountStatements) {
  EXPECT_THAT(password_literals("ALTER USER `a`@`%` IDENTIFIED BY 'S3cret'"),
              ElementsAre("S3cret"));
  // Keywords match in lower case and across two spaces. The SQL text holds a doubled quote and two
  // backslashes, so the literal comes back twice: as written, then with its escapes resolved to
  // `it's\x`. A password without escapes, as above, comes back once.
  EXPECT_THAT(password_literals("create user x identified  by 'it''s\\\\x'"),
              ElementsAre("it''s\\\\x", "it's\\x"));
  EXPECT_THAT(password_literals("SET PASSWORD FOR x = PASSWORD(\"pw\")"), ElementsAre("pw"));
  EXPECT_TRUE(password_literals("GRANT SELECT ON *.* TO x").empty());
  // A statement that stops right after BY has no literal to collect and yields an empty list.
  EXPECT_TRUE(password_literals("ALTER USER x IDENTIFIED BY").empty());
}

// GoogleTest builds a new fixture object for each test, so rows scripted in one test don't reach
// another.
class ScriptedUsers : public ::testing::Test {
 protected:
  CatalogContext context(Flavour f) {
    return CatalogContext{conn_, f, "shop", core::mysql_dialect(), false};
  }
  ScriptedConn conn_;
};

TEST_F(ScriptedUsers, MySql8RolesFromFlagsAndEdges) {
  conn_.on("CURRENT_USER()", {{"app@%"}});
  // After the plugin come the four resource limits and then the role flag. `reader` has the same
  // values as `app` here, so nothing in this row marks it as a role.
  conn_.on("FROM mysql.user ORDER BY",
           {{"app", "%", "N", "N", "caching_sha2_password", "0", "0", "0", "0", "0"},
            {"locked_role", "%", "Y", "Y", "caching_sha2_password", "0", "0", "0", "0", "1"},
            {"reader", "%", "N", "N", "caching_sha2_password", "0", "0", "0", "0", "0"},
            {"mysql.session", "localhost", "Y", "N", "", "0", "0", "0", "5", "0"}});
  // An edge names the member first and the granted account second. It fills `member_of` of `app`
  // and also turns `reader` into a role.
  conn_.on("mysql.role_edges", {{"app", "%", "reader", "%"}});
  auto ctx = context(Flavour::mysql);
  auto list = read_accounts(ctx, "MySQL 8.0.36");
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->accounts.size(), 4u);
  const auto& app = list->accounts[0];
  EXPECT_TRUE(app.current);
  EXPECT_FALSE(app.role);
  EXPECT_THAT(app.member_of, ElementsAre(AccountRef{"reader", "%"}));
  // This one is a role through its own flag, since no edge mentions it.
  EXPECT_TRUE(list->accounts[1].role);
  EXPECT_TRUE(list->accounts[1].locked.value_or(false));
  EXPECT_TRUE(list->accounts[2].role);
  EXPECT_TRUE(list->accounts[3].system);
  // The empty plugin text of `mysql.session` reads as no plugin at all.
  EXPECT_FALSE(list->accounts[3].auth_plugin);
  EXPECT_EQ(list->accounts[3].limits->max_user_connections, 5);
  EXPECT_TRUE(list->unavailable.empty());
}

TEST_F(ScriptedUsers, MySql57HasNoMembershipQuery) {
  conn_.on("CURRENT_USER()", {{"root@localhost"}});
  conn_.on("FROM mysql.user ORDER BY",
           {{"root", "localhost", "N", "N", "mysql_native_password", "0", "0", "0", "0", "0"}});
  auto ctx = context(Flavour::mysql);
  ASSERT_TRUE(read_accounts(ctx, "MySQL 5.7.44"));
  // Version 5.7 has no roles and no `role_edges` table, so the query must not be sent at all.
  EXPECT_FALSE(conn_.sent_containing("role_edges"));
}

TEST_F(ScriptedUsers, RefusedReadsBecomeNotes) {
  conn_.on("CURRENT_USER()", {{"app@%"}});
  conn_.fail("FROM mysql.user", core::Error::permission("SELECT command denied"));
  auto ctx = context(Flavour::mariadb);
  auto list = read_accounts(ctx, "MariaDB 10.11.6");
  ASSERT_TRUE(list) << list.error().message;
  // The one account left comes from CURRENT_USER(), which was answered before the table read was
  // refused.
  ASSERT_EQ(list->accounts.size(), 1u);
  EXPECT_TRUE(list->accounts[0].current);
  EXPECT_THAT(
      list->unavailable,
      ElementsAre(
          "Other accounts need SELECT on the mysql system database: SELECT command denied"));
  // Once the account table is refused, the membership query is skipped, so the list carries one
  // note and not two.
  EXPECT_FALSE(conn_.sent_containing("roles_mapping"));

  // Here the accounts can be read and just the memberships are refused: the account stays in the
  // list with an empty `member_of`.
  ScriptedConn edges;
  edges.on("CURRENT_USER()", {{"app@%"}});
  // The MariaDB row has the same ten positions, but writes `false` and `N` where the MySQL rows
  // have `N` and `0`.
  edges.on("FROM mysql.user u", {{"app", "%", "false", "N", "", "0", "0", "0", "0", "N"}});
  edges.fail("roles_mapping", core::Error::permission("denied"));
  CatalogContext ctx2{edges, Flavour::mariadb, "shop", core::mysql_dialect(), false};
  list = read_accounts(ctx2, "MariaDB 10.11.6");
  ASSERT_TRUE(list);
  EXPECT_THAT(list->unavailable, ElementsAre("Role memberships: denied"));
  EXPECT_TRUE(list->accounts[0].member_of.empty());

  // With both sources refused the read still succeeds, holding one note per source in the order
  // shown.
  ScriptedConn privileges;
  privileges.fail("SHOW GRANTS", core::Error::permission("no"));
  privileges.fail("USER_PRIVILEGES", core::Error::permission("none"));
  CatalogContext ctx3{privileges, Flavour::mariadb, "shop", core::mysql_dialect(), false};
  auto p = read_privileges(ctx3, AccountRef{"x", "%"});
  ASSERT_TRUE(p);
  EXPECT_THAT(p->unavailable, ElementsAre("SHOW GRANTS: no", "Privilege tables: none"));
}

TEST(MysqlUsers, JsonKeepsTheKeyOrder) {
  AccountList list;
  AccountInfo a;
  a.name = "app";
  a.host = "%";
  a.member_of = {AccountRef{"r", std::nullopt}};
  a.locked = false;
  // Four different numbers make a swapped pair of limits visible in the output.
  a.limits = ResourceLimits{1, 2, 3, 4};
  list.accounts.push_back(a);
  list.unavailable = {"n"};
  std::string out;
  core::json::Writer w(out);
  write_account_list(w, list);
  // Unset optionals are written as null and not left out, so `locked` false (known) differs from
  // `password_expired` null (unknown). Comparing the whole string fixes the key order too.
  EXPECT_EQ(
      out,
      R"({"accounts":[{"name":"app","host":"%","role":false,"flags":[],"connection_limit":null,)"
      R"("valid_until":null,"member_of":[{"name":"r","host":null}],"locked":false,"password_expired":null,)"
      R"("auth_plugin":null,"limits":{"max_queries_per_hour":1,"max_updates_per_hour":2,)"
      R"("max_connections_per_hour":3,"max_user_connections":4},"system":false,"current":false}],)"
      R"("unavailable":["n"]})");
}

}  // namespace
}  // namespace zv::engines::mysql
