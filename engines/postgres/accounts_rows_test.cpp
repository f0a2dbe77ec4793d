// The account administration's row readers, on rows as the catalog sends
// them in the text format.

#include "engines/postgres/accounts_rows.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace zv::engines::postgres {
namespace {

using core::AccountFlag;
using core::GrantLevel;
using std::nullopt;

// Builds the twelve columns in the order of the accounts statement. Superuser and inherit are
// fixed to true, createrole to NULL and valid-until to NULL; the parameters cover what the cases
// vary.
CatalogRow role_row(std::string name, std::string login, std::string bypass, std::optional<std::string> limit,
                    std::optional<std::string> members, std::string current = "f") {
  return {name, login, "t", "f", nullopt, "t", "f", bypass, limit, nullopt, members, current};
}

TEST(AccountRows, ProfileOffersWhatTheServerHas) {
  const core::AccountModel v15 = pg_profile(PgVariant::Postgres, false);
  const core::AccountModel v96 = pg_profile(PgVariant::Postgres, true);
  EXPECT_EQ(v15.flags.back(), AccountFlag::bypassrls);
  // Exactly one flag may go missing before version 10, and the next check shows that it is
  // bypassrls.
  EXPECT_EQ(v96.flags.size(), v15.flags.size() - 1);
  EXPECT_EQ(std::ranges::find(v96.flags, AccountFlag::bypassrls), v96.flags.end());
  // CockroachDB's reduced model, whatever its version says.
  EXPECT_EQ(pg_profile(PgVariant::CockroachDb, true), core::pg_variant_account_model());
  EXPECT_EQ(pg_profile(PgVariant::CockroachDb, false), core::pg_variant_account_model());
  // Greenplum stands for the variants without a model of their own, which fall through to
  // PostgreSQL's.
  EXPECT_EQ(pg_profile(PgVariant::Greenplum, false), v15);
  // Looks for the literal together with the column after it, which proves that false took the
  // place of bypassrls and shifted nothing.
  EXPECT_NE(accounts_sql(true).find(", false, r.rolconnlimit"), std::string::npos);
  EXPECT_NE(accounts_sql(false).find("r.rolbypassrls"), std::string::npos);
  // The C++ literal holds one backslash, which LIKE needs to match the underscore itself.
  EXPECT_NE(accounts_sql(false).find("LIKE 'pg\\_%'"), std::string::npos);
}

TEST(AccountRows, AttributesAgainstTheOfferedSet) {
  // login, superuser, createdb, createrole, inherit, replication, bypassrls
  const CatalogRow all = {"r", "t", "t", "t", "t", "t", "t", "t"};
  // Holds superuser, inherit and bypassrls. The createrole NULL must be left out just like an f.
  const CatalogRow mixed = {"r", "f", "t", nullopt, "f", "t", "f", "t"};
  const auto v15 = pg_profile(PgVariant::Postgres, false).flags;
  const auto v96 = pg_profile(PgVariant::Postgres, true).flags;
  const auto crdb = pg_profile(PgVariant::CockroachDb, false).flags;
  // With all flags set the result equals the offered set, which works because the models list
  // their flags in enum order. The last case is empty since CockroachDB offers none of the three
  // flags that the mixed row holds.
  const struct {
    const CatalogRow* row;
    std::vector<AccountFlag> offered;
    std::vector<AccountFlag> expected;
  } cases[] = {
      {&all, v15, v15},
      {&all, v96, v96},
      {&all, crdb, {AccountFlag::login, AccountFlag::createdb, AccountFlag::createrole}},
      {&mixed, v15, {AccountFlag::superuser, AccountFlag::inherit, AccountFlag::bypassrls}},
      {&mixed, v96, {AccountFlag::superuser, AccountFlag::inherit}},
      {&mixed, crdb, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(account_attributes_from_row(*c.row, c.offered), c.expected);
  }
}

TEST(AccountRows, Accounts) {
  const auto offered = pg_profile(PgVariant::Postgres, false).flags;
  // The limits cover -1 as no value, 0 as a limit and 5 as itself. The names probe the edges of
  // the system test: pg is one character short, pg_ just qualifies, and node counts on CockroachDB
  // but not on PostgreSQL. A NULL member array must act like an empty one, and "b c" checks that
  // array quoting is undone.
  const struct {
    CatalogRow row;
    PgVariant variant;
    std::optional<std::int64_t> limit;
    bool role;
    bool system;
    std::vector<std::string> member_of;
  } cases[] = {
      {role_row("app", "t", "f", "-1", "{}"), PgVariant::Postgres, nullopt, false, false, {}},
      {role_row("app", "t", "f", "0", "{}"), PgVariant::Postgres, 0, false, false, {}},
      {role_row("app", "f", "f", "5", "{a,\"b c\"}"), PgVariant::Postgres, 5, true, false, {"a", "b c"}},
      {role_row("pg_monitor", "f", "f", "-1", "{}"), PgVariant::Postgres, nullopt, true, true, {}},
      {role_row("pg", "f", "f", "-1", "{}"), PgVariant::Postgres, nullopt, true, false, {}},
      {role_row("pg_", "f", "f", "-1", "{}"), PgVariant::Postgres, nullopt, true, true, {}},
      {role_row("node", "t", "f", "-1", nullopt), PgVariant::Postgres, nullopt, false, false, {}},
      {role_row("node", "t", "f", "-1", nullopt), PgVariant::CockroachDb, nullopt, false, true, {}},
  };
  for (const auto& c : cases) {
    // Several cases share a name, so the trace adds the limit. It dereferences column 0, so a row
    // without a name cannot go into this table.
    SCOPED_TRACE(*c.row[0] + " " + c.row[8].value_or("null"));
    auto a = account_from_row(c.row, offered, c.variant);
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_EQ(a->connection_limit, c.limit);
    EXPECT_EQ(a->role, c.role);
    EXPECT_EQ(a->system, c.system);
    std::vector<std::string> names;
    for (const auto& m : a->member_of) {
      names.push_back(m.name);
      EXPECT_EQ(m.host, nullopt);
    }
    EXPECT_EQ(names, c.member_of);
    // PostgreSQL roles have no host, lock state or further limits, so the reader must leave these
    // unset and not fill in defaults.
    EXPECT_EQ(a->host, nullopt);
    EXPECT_EQ(a->locked, nullopt);
    EXPECT_EQ(a->limits, nullopt);
  }
  auto current = account_from_row(role_row("me", "t", "f", "-1", "{}", "t"), offered, PgVariant::Postgres);
  EXPECT_TRUE(current->current);
  // A row without a name is an error, not an account with an empty name. This one also ends after
  // its first column.
  EXPECT_FALSE(account_from_row({nullopt}, offered, PgVariant::Postgres));
}

TEST(AccountRows, PrivilegeLevels) {
  // Each variant reads its own notation: the word schema means nothing on PostgreSQL, where 1
  // does. On CockroachDB the match is case-sensitive, so Schema falls back to table, as NULL does
  // for both.
  const struct {
    PgVariant variant;
    std::optional<std::string> kind;
    GrantLevel level;
  } cases[] = {
      {PgVariant::Postgres, "0", GrantLevel::database},
      {PgVariant::Postgres, "1", GrantLevel::schema},
      {PgVariant::Postgres, "2", GrantLevel::table},
      {PgVariant::Postgres, "schema", GrantLevel::table},
      {PgVariant::Postgres, nullopt, GrantLevel::table},
      {PgVariant::CockroachDb, "database", GrantLevel::database},
      {PgVariant::CockroachDb, "schema", GrantLevel::schema},
      {PgVariant::CockroachDb, "Schema", GrantLevel::table},
      {PgVariant::CockroachDb, "table", GrantLevel::table},
      {PgVariant::CockroachDb, nullopt, GrantLevel::table},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(privilege_level(c.variant, c.kind), c.level) << c.kind.value_or("NULL");
  }
  // A database row has NULL schema, object and kind, which must stay unset and not turn into empty
  // strings.
  const PrivilegeRow db = pg_privilege_from_row({"0", "app", nullopt, nullopt, nullopt, "CONNECT", "f"},
                                                GrantLevel::database);
  EXPECT_EQ(db.database, "app");
  EXPECT_EQ(db.schema, nullopt);
  EXPECT_EQ(db.object, nullopt);
  EXPECT_EQ(db.object_kind, nullopt);
  EXPECT_FALSE(db.grantable);
  const PrivilegeRow view = pg_privilege_from_row({"2", "app", "s", "v", "view", "SELECT", "t"},
                                                  GrantLevel::table);
  EXPECT_EQ(view.object_kind, "view");
  EXPECT_TRUE(view.grantable);
}

TEST(AccountRows, GrantsGroupPerObject) {
  // Varies just the object, privilege and grant option, so two rows with the same object name
  // belong to one group.
  auto row = [](std::string object, std::string privilege, bool grantable) {
    return PrivilegeRow{GrantLevel::table, "app", "s", object, "table", privilege, grantable};
  };
  PrivilegeRow schema{GrantLevel::schema, "app", "s", nullopt, nullopt, "USAGE", false};
  // Six rows make three groups. For t the third row repeats the first and is dropped, while the
  // fourth differs in its grant option and stays, leaving three privileges. The schema row has no
  // object and so forms its own group between t and u.
  const std::vector<PrivilegeRow> rows = {row("t", "SELECT", false), row("t", "INSERT", false),
                                          row("t", "SELECT", false), row("t", "SELECT", true),
                                          schema, row("u", "SELECT", false)};
  const auto grants = group_grants(rows);
  ASSERT_EQ(grants.size(), 3u);
  EXPECT_EQ(grants[0].object, "t");
  EXPECT_EQ(grants[0].privileges,
            (std::vector<core::GrantedPrivilege>{{"SELECT", false}, {"INSERT", false}, {"SELECT", true}}));
  EXPECT_EQ(grants[1].level, GrantLevel::schema);
  EXPECT_EQ(grants[2].object, "u");
}

TEST(AccountRows, DefaultPrivileges) {
  // Codes match as a whole, so rr is not taken for r; it ends up as objects, as do an unknown
  // letter and an empty code.
  const struct {
    std::string code;
    std::string type;
  } types[] = {{"r", "tables"}, {"S", "sequences"}, {"f", "functions"}, {"T", "types"},
               {"n", "schemas"}, {"x", "objects"},  {"rr", "objects"},  {"", "objects"}};
  for (const auto& t : types) EXPECT_EQ(default_object_type(t.code), t.type) << t.code;

  // The first two rows are identical and land in one group with two entries. The third has the
  // same owner and type but names a schema, and that alone puts it in a second group.
  const std::vector<CatalogRow> rows = {{"owner", nullopt, "r", "SELECT", "f"},
                                        {"owner", nullopt, "r", "SELECT", "f"},
                                        {"owner", "s", "r", "INSERT", "t"}};
  const auto d = group_default_privileges(rows);
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].schema, nullopt);
  EXPECT_EQ(d[0].object_type, "tables");
  EXPECT_EQ(d[0].privileges.size(), 2u);  // no test for duplicates here
  EXPECT_EQ(d[1].schema, "s");
  EXPECT_TRUE(d[1].privileges[0].grantable);
}

TEST(AccountRows, OwnedAndGrantsStatements) {
  // A NULL database is valid: it stands for objects shared by the whole cluster. Zero is a count
  // like any other.
  auto owned = owned_from_row({nullopt, "3", "0"});
  ASSERT_TRUE(owned);
  EXPECT_EQ(*owned, (core::OwnedObjects{nullopt, 3, 0}));
  // A count that is not a number must fail the row and not pass as 0.
  EXPECT_FALSE(owned_from_row({"app", "x", "0"}));
  EXPECT_NE(grants_sql(PgVariant::Postgres, "x").find("LIMIT 5000"), std::string::npos);
  // The quote inside the name has to arrive doubled within the quoted identifier.
  EXPECT_NE(grants_sql(PgVariant::CockroachDb, "we\"ird").find("[SHOW GRANTS FOR \"we\"\"ird\"]"),
            std::string::npos);
  // Both statements must look the account up through the shared sub-select, so that $1 is the name
  // and not an oid.
  EXPECT_NE(owned_objects_sql().find(kRoleOid), std::string::npos);
  EXPECT_NE(default_privileges_sql().find(kRoleOid), std::string::npos);
}

}  // namespace
}  // namespace zv::engines::postgres
