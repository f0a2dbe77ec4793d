/*
 * Feeds account changes to user_change_statements and compares the SQL or the error with what each
 * server should give. One table, built by cases(), drives two tests: the first checks exact
 * results, the second searches the same output, and the risk texts, for the password. The small
 * builders keep rows short, and a row's Server value picks both the account model and the dialect,
 * so the two cannot disagree. The remaining tests cover log redaction, risk texts, the password
 * writer and the clause suffix with inputs of their own.
 */
#include "core/sql/user_statements.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/dialect/dialect.h"
#include "core/redact.h"
#include "core/sql/user_change_fixtures.h"
#include "testing/matchers.h"

namespace zv::core {
namespace {

using account_cases::Attrs;
using account_cases::create;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using zv::testing::ErrorIs;

// The two mysql values differ only in the role support passed to mysql_account_model. cockroach
// has an account model of its own but shares the PostgreSQL dialect, so its rows differ from pg in
// what is allowed, not in quoting.
enum class Server { mysql, mysql_no_roles, pg, cockroach };

// There is no default label, so a compiler that warns about unhandled enumerators can point here
// when a server is added. The return after the switch serves values outside the enum.
AccountModel model_of(Server s) {
  switch (s) {
    case Server::mysql:
      return mysql_account_model(true);
    case Server::mysql_no_roles:
      return mysql_account_model(false);
    case Server::pg:
      return pg_account_model();
    case Server::cockroach:
      return pg_variant_account_model();
  }
  return {};
}

// Any value that is not one of the two mysql ones gets the PostgreSQL dialect, so a new server
// with MySQL quoting has to be added to this condition as well as to model_of.
const SqlDialect& dialect_of(Server s) {
  return s == Server::mysql || s == Server::mysql_no_roles ? mysql_dialect() : postgres_dialect();
}

// The one password of the whole table: no preview, risk or error may hold it.
constexpr std::string_view kPassword = "Zv-secret-7f3a";

// The account used by most builders. The host matters to MySQL alone: the same value becomes
// `app`@`%` there and plain "app" in the PostgreSQL rows, which lets one account serve both.
AccountRef app() { return {"app", "%"}; }

// Repeats a character that takes two bytes in UTF-8. With n = 128 the text is 256 bytes long but
// still 128 characters, so a limit that counted bytes would refuse a name the table expects to
// pass.
std::string e_acutes(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "\xC3\xA9";
  return s;
}

// The account can be replaced so that a row can pair an empty attribute set with an empty name and
// show which of the two is reported.
UserChange alter(AccountAttributes attributes, AccountRef account = app()) {
  return {UserChange::Alter{std::move(account), std::move(attributes)}};
}
// The grantee is fixed to app(). option adds WITH GRANT OPTION and is off unless a row asks for
// it.
UserChange grant(GrantTarget target, std::vector<std::string> privileges, bool option = false) {
  return {UserChange::Grant{app(), std::move(target), std::move(privileges), option}};
}
// With option_only the account keeps the privilege and loses just the right to pass it on. It has
// no default because the two forms give different SQL, so each row has to say which one it means.
UserChange revoke(GrantTarget target, std::vector<std::string> privileges, bool option_only) {
  return {UserChange::Revoke{app(), std::move(target), std::move(privileges), option_only}};
}
// The text goes in untouched, so the trimming that the expiry rows expect must come from the code
// under test.
AccountAttributes expiry(std::string text) { return Attrs().valid_until(std::move(text)); }
// Sets the first and the last of the four limits and leaves the middle two at 0. limits(0, -1)
// therefore puts the one bad value in the last place, which catches a check that stops early.
AccountAttributes limits(std::int64_t queries, std::int64_t users) {
  return Attrs().limits(queries, 0, 0, users);
}

// Either the statements or the error of one change.
struct Case {
  // Added to failure messages, since one test runs the whole table and the line of the assertion
  // would not tell which row failed.
  std::string_view what;
  Server server;
  UserChange change;
  // Compared as a whole, so the number of statements and their order count too. Rows that expect
  // an error leave it empty, and it is not looked at there.
  std::vector<std::string> want;
  // This field decides how the row is read: when set, the call must fail with this kind; when
  // empty, it must succeed and give want. The defaults here and below let rows that succeed end
  // after want.
  std::optional<ErrorKind> kind = std::nullopt;
  std::string error = {};
};

// kBad means the input is wrong for a server that has the feature, kNo that the server lacks the
// feature. A connection limit of -2 on pg is kBad, while a limit of 3 on mysql is kNo although the
// number itself is fine.
constexpr auto kBad = ErrorKind::invalid_input;
constexpr auto kNo = ErrorKind::unsupported;
// One text for account names, member roles, new names and the heir of a drop, so the rows for
// these show that they go through the same name check.
const std::string kNameError =
    "The account name must be 1–128 characters, without control characters.";

// Several rows hold two faults on purpose, and the error they expect fixes the order of the
// checks. An empty alter of an empty name reports "Nothing to change.", so the attributes come
// before the name. A rename on cockroach with empty names reports the missing feature, as does
// granting a role on a server without roles, so support is checked before names. A revoke with
// neither schema nor privileges reports the schema, so the target comes before the privileges.
// Reordering checks in the builder breaks these rows.
std::vector<Case> cases() {
  // The name rows sit on both sides of the limit of 128 characters. A sequence cut short counts by
  // its bytes: 127 letters and a lone \xC3 make 128 and pass, while 129 stray \x80 bytes fail. The
  // NUL row passes a length of 3, since a string built from the bare literal would end at the NUL.
  // The C1 row splits its literal because b is a hex digit and would otherwise be read as part of
  // the \x85 escape. An empty host drops the @ part, and PostgreSQL ignores even a bad host.
  const std::string p(kPassword);
  // PostgreSQL statements name the schema and table but not the database, so "db" appears in no
  // expected text for this target. Privileges are trimmed, matched without regard to case, listed
  // once and put in catalogue order: " select ", "Insert", "select" becomes SELECT, INSERT. If
  // "all" is present it replaces the list, so the "bogus" beside it raises no error. What is
  // allowed depends on level and server: on a cockroach table the error for "drop" and "truncate"
  // names TRUNCATE, which shows that DROP was accepted.
  const GrantTarget pg_table{GrantTarget::Table{"db", "public", "t"}};
  // In the drop with owned objects the order of statements matters: objects go to the heir first,
  // DROP OWNED then removes what is left, and the role goes last because PostgreSQL refuses to
  // drop a role that others depend on. MySQL holds the grant option per level, not per privilege,
  // so its REVOKE GRANT OPTION leaves out SELECT, yet the privileges passed in are still checked.
  // Expiry texts are trimmed and limited to 40 characters, and a quote is refused instead of
  // escaped.
  return {
      // Create.
      {"mysql create",
       Server::mysql,
       create(app(), false, p, Attrs().locked(true)),
       {"CREATE USER `app`@`%` IDENTIFIED BY '***' ACCOUNT LOCK"}},
      {"mysql create without host or password",
       Server::mysql,
       create({"app", ""}, false, {}),
       {"CREATE USER `app`"}},
      {"mysql create, every clause in order",
       Server::mysql,
       create(app(), false, p, Attrs().limits(1, 2, 3, 4).locked(false).expire_password()),
       {"CREATE USER `app`@`%` IDENTIFIED BY '***' WITH MAX_QUERIES_PER_HOUR 1 "
        "MAX_UPDATES_PER_HOUR 2 MAX_CONNECTIONS_PER_HOUR 3 MAX_USER_CONNECTIONS 4 ACCOUNT UNLOCK "
        "PASSWORD EXPIRE"}},
      {"pg create ignores the host",
       Server::pg,
       create(app(), false, p, Attrs().flag(AccountFlag::login, true).connection_limit(5)),
       {R"(CREATE ROLE "app" WITH LOGIN CONNECTION LIMIT 5 PASSWORD '***')"}},
      {"pg create has no lock",
       Server::pg,
       create(app(), false, p,
              Attrs().flag(AccountFlag::login, true).connection_limit(5).locked(true)),
       {},
       kNo,
       "This server has no account lock."},
      {"pg create with members",
       Server::pg,
       create({"app", {}}, false, {}, {}, {{"r1", {}}, {"r2", {}}}),
       {R"(CREATE ROLE "app")", R"(GRANT "r1" TO "app")", R"(GRANT "r2" TO "app")"}},
      {"pg create role ignores role",
       Server::pg,
       create({"r", {}}, true, {}),
       {R"(CREATE ROLE "r")"}},
      {"mysql role", Server::mysql, create({"r", {}}, true, {}), {"CREATE ROLE `r`"}},
      {"mysql role with password",
       Server::mysql,
       create({"r", {}}, true, p),
       {},
       kBad,
       "A role has no password, limits or lock; set them on the users."},
      {"mysql role with lock",
       Server::mysql,
       create({"r", {}}, true, {}, Attrs().locked(true)),
       {},
       kBad,
       "A role has no password, limits or lock; set them on the users."},
      {"mysql role without roles",
       Server::mysql_no_roles,
       create({"r", {}}, true, p),
       {},
       kNo,
       "This server version has no roles."},
      {"mysql members without roles",
       Server::mysql_no_roles,
       create(app(), false, {}, {}, {{"r1", {}}}),
       {},
       kNo,
       "This server version has no roles."},
      {"mysql member role",
       Server::mysql,
       create(app(), false, {}, {}, {{"r1", {}}}),
       {"CREATE USER `app`@`%`", "GRANT `r1` TO `app`@`%`"}},
      {"member name checked",
       Server::pg,
       create(app(), false, {}, {}, {{"", {}}}),
       {},
       kBad,
       kNameError},
      {"quotes doubled in names",
       Server::pg,
       create({"a\"b", {}}, false, {}),
       {R"(CREATE ROLE "a""b")"}},

      // Name limits.
      {"empty name", Server::pg, create({"", {}}, false, p), {}, kBad, kNameError},
      {"128 characters",
       Server::pg,
       create({std::string(128, 'a'), {}}, false, {}),
       {"CREATE ROLE \"" + std::string(128, 'a') + "\""}},
      {"128 two-byte characters",
       Server::pg,
       create({e_acutes(128), {}}, false, {}),
       {"CREATE ROLE \"" + e_acutes(128) + "\""}},
      {"129 two-byte characters",
       Server::pg,
       create({e_acutes(129), {}}, false, {}),
       {},
       kBad,
       kNameError},
      {"129 characters",
       Server::pg,
       create({std::string(129, 'a'), {}}, false, {}),
       {},
       kBad,
       kNameError},
      {"129 stray bytes",
       Server::pg,
       create({std::string(129, '\x80'), {}}, false, {}),
       {},
       kBad,
       kNameError},
      {"a cut sequence counts as bytes",
       Server::pg,
       create({std::string(127, 'a') + "\xC3", {}}, false, {}),
       {"CREATE ROLE \"" + std::string(127, 'a') + "\xC3\""}},
      {"three spaces", Server::pg, create({"   ", {}}, false, {}), {}, kBad, kNameError},
      {"a tab", Server::pg, create({"a\tb", {}}, false, {}), {}, kBad, kNameError},
      {"a NUL", Server::pg, create({std::string("a\0b", 3), {}}, false, {}), {}, kBad, kNameError},
      {"a C1 control",
       Server::pg,
       create({"a\xC2\x85"
               "b",
               {}},
              false, {}),
       {},
       kBad,
       kNameError},
      {"host of 256",
       Server::mysql,
       create({"app", std::string(256, 'h')}, false, {}),
       {},
       kBad,
       "The host must be 1–255 characters, without control characters."},
      {"host of 255",
       Server::mysql,
       create({"app", std::string(255, 'h')}, false, {}),
       {"CREATE USER `app`@`" + std::string(255, 'h') + "`"}},
      {"bad host ignored by roles",
       Server::pg,
       create({"app", "\t"}, false, {}),
       {R"(CREATE ROLE "app")"}},

      // Alter.
      {"nothing to change before the name",
       Server::pg,
       alter({}, {"", {}}),
       {},
       kBad,
       "Nothing to change."},
      {"pg flags in the order given",
       Server::pg,
       alter(Attrs().flag(AccountFlag::superuser, true).flag(AccountFlag::login, false)),
       {R"(ALTER ROLE "app" WITH SUPERUSER NOLOGIN)"}},
      {"cockroach lacks superuser",
       Server::cockroach,
       alter(Attrs().flag(AccountFlag::superuser, true)),
       {},
       kNo,
       "This server has no SUPERUSER."},
      {"mysql lacks flags",
       Server::mysql,
       alter(Attrs().flag(AccountFlag::login, true)),
       {},
       kNo,
       "This server has no LOGIN."},
      {"connection limit -1",
       Server::pg,
       alter(Attrs().connection_limit(-1)),
       {R"(ALTER ROLE "app" WITH CONNECTION LIMIT -1)"}},
      {"connection limit -2",
       Server::pg,
       alter(Attrs().connection_limit(-2)),
       {},
       kBad,
       "The connection limit must be -1 (none) or more."},
      {"mysql lacks connection limit",
       Server::mysql,
       alter(Attrs().connection_limit(3)),
       {},
       kNo,
       "This server has no connection limit."},
      {"cockroach lacks connection limit",
       Server::cockroach,
       alter(Attrs().connection_limit(3)),
       {},
       kNo,
       "This server has no connection limit."},
      {"resource limit 0",
       Server::mysql,
       alter(limits(0, 0)),
       {"ALTER USER `app`@`%` WITH MAX_QUERIES_PER_HOUR 0 MAX_UPDATES_PER_HOUR 0 "
        "MAX_CONNECTIONS_PER_HOUR 0 MAX_USER_CONNECTIONS 0"}},
      {"resource limit -1",
       Server::mysql,
       alter(limits(0, -1)),
       {},
       kBad,
       "Limits must be 0 (unlimited) or more."},
      {"pg lacks resource limits",
       Server::pg,
       alter(limits(1, 1)),
       {},
       kNo,
       "This server has no resource limits."},
      {"mysql password expire",
       Server::mysql,
       alter(Attrs().expire_password()),
       {"ALTER USER `app`@`%` PASSWORD EXPIRE"}},
      {"pg lacks password expire",
       Server::pg,
       alter(Attrs().expire_password()),
       {},
       kNo,
       "This server has no password expiry."},
      {"mysql unlock",
       Server::mysql,
       alter(Attrs().locked(false)),
       {"ALTER USER `app`@`%` ACCOUNT UNLOCK"}},

      // Expiry texts.
      {"a date",
       Server::pg,
       alter(expiry("2030-01-31")),
       {R"(ALTER ROLE "app" WITH VALID UNTIL '2030-01-31')"}},
      {"a time and zone, trimmed",
       Server::pg,
       alter(expiry("  2030-01-31 12:30:00+02 ")),
       {R"(ALTER ROLE "app" WITH VALID UNTIL '2030-01-31 12:30:00+02')"}},
      {"ISO form",
       Server::cockroach,
       alter(expiry("2030-01-31T12:30:00.5")),
       {R"(ALTER ROLE "app" WITH VALID UNTIL '2030-01-31T12:30:00.5')"}},
      {"infinity",
       Server::pg,
       alter(expiry("INFINITY")),
       {R"(ALTER ROLE "app" WITH VALID UNTIL 'INFINITY')"}},
      {"40 digits",
       Server::pg,
       alter(expiry(std::string(40, '1'))),
       {"ALTER ROLE \"app\" WITH VALID UNTIL '" + std::string(40, '1') + "'"}},
      {"41 digits",
       Server::pg,
       alter(expiry(std::string(41, '1'))),
       {},
       kBad,
       "Enter the expiry as YYYY-MM-DD [HH:MM:SS], or infinity."},
      {"tomorrow",
       Server::pg,
       alter(expiry("tomorrow")),
       {},
       kBad,
       "Enter the expiry as YYYY-MM-DD [HH:MM:SS], or infinity."},
      {"empty expiry",
       Server::pg,
       alter(expiry("  ")),
       {},
       kBad,
       "Enter the expiry as YYYY-MM-DD [HH:MM:SS], or infinity."},
      {"a quote",
       Server::pg,
       alter(expiry("2030' SUPERUSER")),
       {},
       kBad,
       "Enter the expiry as YYYY-MM-DD [HH:MM:SS], or infinity."},
      {"mysql lacks expiry",
       Server::mysql,
       alter(expiry("2030-01-31")),
       {},
       kNo,
       "This server has no password expiry time."},

      // Passwords.
      {"pg remove password",
       Server::pg,
       {UserChange::SetPassword{app(), {}}},
       {R"(ALTER ROLE "app" PASSWORD NULL)"}},
      {"pg set password",
       Server::pg,
       {UserChange::SetPassword{app(), p}},
       {R"(ALTER ROLE "app" PASSWORD '***')"}},
      {"mysql needs a password",
       Server::mysql,
       {UserChange::SetPassword{app(), {}}},
       {},
       kBad,
       "Enter the new password."},
      {"mysql set password",
       Server::mysql,
       {UserChange::SetPassword{app(), p}},
       {"ALTER USER `app`@`%` IDENTIFIED BY '***'"}},

      // Rename.
      {"cockroach cannot rename",
       Server::cockroach,
       {UserChange::Rename{{"", {}}, ""}},
       {},
       kNo,
       "This server cannot rename accounts."},
      {"mysql keeps the host",
       Server::mysql,
       {UserChange::Rename{app(), "new"}},
       {"RENAME USER `app`@`%` TO `new`@`%`"}},
      {"pg rename",
       Server::pg,
       {UserChange::Rename{app(), "new"}},
       {R"(ALTER ROLE "app" RENAME TO "new")"}},
      {"new name checked", Server::pg, {UserChange::Rename{app(), " "}}, {}, kBad, kNameError},

      // Drop.
      {"pg drop with owned objects",
       Server::pg,
       {UserChange::Drop{{"app", {}}, false, "postgres", true, "db"}},
       {R"(REASSIGN OWNED BY "app" TO "postgres")", R"(DROP OWNED BY "app")",
        R"(DROP ROLE "app")"}},
      {"mysql has no owned objects",
       Server::mysql,
       {UserChange::Drop{app(), false, "postgres", true, {}}},
       {},
       kNo,
       "This server has no REASSIGN OWNED or DROP OWNED."},
      {"mysql drop user",
       Server::mysql,
       {UserChange::Drop{app(), false, {}, false, {}}},
       {"DROP USER `app`@`%`"}},
      {"mysql drop role",
       Server::mysql,
       {UserChange::Drop{{"r", {}}, true, {}, false, {}}},
       {"DROP ROLE `r`"}},
      {"heir checked",
       Server::pg,
       {UserChange::Drop{app(), false, "", false, {}}},
       {},
       kBad,
       kNameError},

      // Grant.
      {"normalised, once, catalogue order",
       Server::pg,
       grant(pg_table, {" select ", "Insert", "select"}),
       {R"(GRANT SELECT, INSERT ON TABLE "public"."t" TO "app")"}},
      {"catalogue order",
       Server::pg,
       grant(pg_table, {"update", "select"}, true),
       {R"(GRANT SELECT, UPDATE ON TABLE "public"."t" TO "app" WITH GRANT OPTION)"}},
      {"all wins",
       Server::pg,
       grant(pg_table, {"bogus", "all"}),
       {R"(GRANT ALL PRIVILEGES ON TABLE "public"."t" TO "app")"}},
      {"all privileges spaced",
       Server::mysql,
       grant({GrantTarget::Server{}}, {"  all \t privileges"}),
       {"GRANT ALL PRIVILEGES ON *.* TO `app`@`%`"}},
      {"usage at table level",
       Server::pg,
       grant(pg_table, {"usage"}),
       {},
       kBad,
       "USAGE cannot be granted at this level."},
      {"no privileges",
       Server::pg,
       grant(pg_table, {}),
       {},
       kBad,
       "Choose at least one privilege."},
      {"pg server level",
       Server::pg,
       grant({GrantTarget::Server{}}, {"select"}),
       {},
       kNo,
       "Privileges cannot be granted at this level on this server."},
      {"mysql schema level",
       Server::mysql,
       grant({GrantTarget::Schema{"db", "s"}}, {"select"}),
       {},
       kNo,
       "Privileges cannot be granted at this level on this server."},
      {"pg table needs a schema",
       Server::pg,
       grant({GrantTarget::Table{"db", {}, "t"}}, {"select"}),
       {},
       kBad,
       "Choose the table's schema."},
      {"mysql table",
       Server::mysql,
       grant({GrantTarget::Table{"db", {}, "t"}}, {"select"}),
       {"GRANT SELECT ON `db`.`t` TO `app`@`%`"}},
      {"mysql table checks the database",
       Server::mysql,
       grant({GrantTarget::Table{"", {}, "t"}}, {"select"}),
       {},
       kBad,
       "The database must be 1–128 characters, without control characters."},
      {"pg table checks the schema",
       Server::pg,
       grant({GrantTarget::Table{"", " ", "t"}}, {"select"}),
       {},
       kBad,
       "The schema must be 1–128 characters, without control characters."},
      {"table name checked",
       Server::pg,
       grant({GrantTarget::Table{"", "s", ""}}, {"select"}),
       {},
       kBad,
       "The table must be 1–128 characters, without control characters."},
      {"mysql database",
       Server::mysql,
       grant({GrantTarget::Database{"d`b"}}, {"create routine", "select"}),
       {"GRANT SELECT, CREATE ROUTINE ON `d``b`.* TO `app`@`%`"}},
      {"mysql server",
       Server::mysql,
       grant({GrantTarget::Server{}}, {" replication   slave ", "process"}),
       {"GRANT PROCESS, REPLICATION SLAVE ON *.* TO `app`@`%`"}},
      {"mysql routines not at table level",
       Server::mysql,
       grant({GrantTarget::Table{"db", {}, "t"}}, {"execute"}),
       {},
       kBad,
       "EXECUTE cannot be granted at this level."},
      {"pg database",
       Server::pg,
       grant({GrantTarget::Database{"db"}}, {"temporary", "connect"}),
       {R"(GRANT CONNECT, TEMPORARY ON DATABASE "db" TO "app")"}},
      {"pg schema",
       Server::pg,
       grant({GrantTarget::Schema{"db", "s"}}, {"usage"}),
       {R"(GRANT USAGE ON SCHEMA "s" TO "app")"}},
      {"pg schema tables",
       Server::pg,
       grant({GrantTarget::SchemaTables{"db", "s"}}, {"select"}),
       {R"(GRANT SELECT ON ALL TABLES IN SCHEMA "s" TO "app")"}},
      {"cockroach drop privilege",
       Server::cockroach,
       grant(pg_table, {"drop", "truncate"}),
       {},
       kBad,
       "TRUNCATE cannot be granted at this level."},

      // Revoke.
      {"mysql grant option only",
       Server::mysql,
       revoke({GrantTarget::Database{"db"}}, {"select"}, true),
       {"REVOKE GRANT OPTION ON `db`.* FROM `app`@`%`"}},
      {"mysql grant option still checks privileges",
       Server::mysql,
       revoke({GrantTarget::Database{"db"}}, {"usage"}, true),
       {},
       kBad,
       "USAGE cannot be granted at this level."},
      {"pg grant option only",
       Server::pg,
       revoke(pg_table, {"select"}, true),
       {R"(REVOKE GRANT OPTION FOR SELECT ON TABLE "public"."t" FROM "app")"}},
      {"pg revoke",
       Server::pg,
       revoke(pg_table, {"insert", "select"}, false),
       {R"(REVOKE SELECT, INSERT ON TABLE "public"."t" FROM "app")"}},
      {"target before privileges",
       Server::pg,
       revoke({GrantTarget::Table{"db", {}, "t"}}, {}, false),
       {},
       kBad,
       "Choose the table's schema."},

      // Roles.
      {"grant role",
       Server::pg,
       {UserChange::GrantRole{app(), {"r", {}}, true}},
       {R"(GRANT "r" TO "app" WITH ADMIN OPTION)"}},
      {"mysql grant role",
       Server::mysql,
       {UserChange::GrantRole{app(), {"r", {}}, false}},
       {"GRANT `r` TO `app`@`%`"}},
      {"grant role without roles",
       Server::mysql_no_roles,
       {UserChange::GrantRole{{"", {}}, {"", {}}, false}},
       {},
       kNo,
       "This server version has no roles."},
      {"revoke role",
       Server::mysql,
       {UserChange::RevokeRole{app(), {"r", {}}}},
       {"REVOKE `r` FROM `app`@`%`"}},
      {"revoke role without roles",
       Server::mysql_no_roles,
       {UserChange::RevokeRole{app(), {"r", {}}}},
       {},
       kNo,
       "This server version has no roles."},
  };
}

TEST(UserStatements, ChangeTable) {
  for (const Case& c : cases()) {
    // The masking writer puts *** where the password would go, which is why the expected texts can
    // be written without it.
    const auto got = user_change_statements(dialect_of(c.server), model_of(c.server), c.change,
                                            masked_password_writer());
    if (c.kind) {
      EXPECT_THAT(got, ErrorIs(*c.kind, c.error)) << c.what;
    } else {
      // An assertion that ends the test, because reading *got below is undefined when the result
      // holds an error. The other checks let the loop go on, so one run can report several wrong
      // rows.
      ASSERT_TRUE(got) << c.what << ": " << got.error().message;
      EXPECT_EQ(*got, c.want) << c.what;
    }
  }
}

// Uses the rows that fail as well as those that succeed, since an error message could repeat its
// input just as a statement could. A role created with a password on mysql is such a row: it is
// refused, and the message must not quote the password.
TEST(UserStatements, NoPasswordInPreviewsRisksOrErrors) {
  for (const Case& c : cases()) {
    const auto got = user_change_statements(dialect_of(c.server), model_of(c.server), c.change,
                                            masked_password_writer());
    if (got) {
      for (const auto& s : *got) EXPECT_EQ(s.find(kPassword), std::string::npos) << c.what;
    } else {
      EXPECT_EQ(got.error().message.find(kPassword), std::string::npos) << c.what;
    }
    // Risks are worked out from the change alone, without server or model, so they are checked
    // even for rows whose statements were refused.
    for (const auto& r : user_change_risks(c.change)) {
      EXPECT_EQ(r.find(kPassword), std::string::npos) << c.what;
    }
  }
}

// The applied statements carry the real password text; should one ever reach
// a log, the log masking must still hide it.
TEST(UserStatements, AppliedPasswordsAreMaskedByRedaction) {
  // The passwords are chosen for what quoting does to them. A quote or a backslash is escaped
  // inside the literal, and a redaction that took the escaped quote for the end would leave the
  // rest of the password readable. "a\\'b" is the four characters a, backslash, quote, b. The last
  // entry has the shape of a SCRAM verifier, with $, : and = in the text.
  const struct {
    Server server;
    std::string password;
  } cases[] = {
      {Server::mysql, "plain-pw"}, {Server::mysql, "it's"},
      {Server::mysql, "a\\'b"},    {Server::pg, "plain-pw"},
      {Server::pg, "it's"},        {Server::pg, "SCRAM-SHA-256$4096:c2FsdA==$a2V5:c2Vy"},
  };
  // Hands the password back unchanged, so the statement holds the real text with nothing but the
  // dialect's escaping applied.
  const PasswordWriter as_is = [](std::string_view pw) { return std::string(pw); };
  for (const auto& [s, pw] : cases) {
    {
      // Covers both changes that carry a password. The MySQL create also expires it, which puts
      // PASSWORD EXPIRE behind the literal and shows that redaction stops at the closing quote and
      // keeps what follows.
      const UserChange changes[] = {
          create(app(), false, pw, s == Server::mysql ? Attrs().expire_password() : Attrs()),
          {UserChange::SetPassword{app(), pw}}};
      for (const auto& change : changes) {
        const auto applied = user_change_statements(dialect_of(s), model_of(s), change, as_is);
        // The preview serves as the expected value, so the masking writer and redact_secrets have
        // to agree on the same mask. Changing the mask in one of them alone fails here.
        const auto preview =
            user_change_statements(dialect_of(s), model_of(s), change, masked_password_writer());
        // Both results are dereferenced below, so an error in either has to end the test first.
        ASSERT_TRUE(applied && preview);
        // The loop runs over the applied statements and indexes the preview with the same i, so a
        // shorter preview would be read past its end.
        ASSERT_EQ(applied->size(), preview->size());
        for (std::size_t i = 0; i < applied->size(); ++i) {
          // Equality tests both directions: a piece of password left over fails, and so does
          // masking that swallows other parts of the statement.
          EXPECT_EQ(redact_secrets((*applied)[i]), (*preview)[i]) << pw;
        }
      }
    }
  }
}

TEST(UserStatements, Risks) {
  // ElementsAre compares the full list in order, so the loss of access must come first and the
  // warning about owned objects second.
  EXPECT_THAT(user_change_risks({UserChange::Drop{app(), false, "postgres", true, {}}}),
              ElementsAre("Dropping the account ends its access to the server.",
                          "DROP OWNED drops every object the role owns in this database."));
  // Without the request to drop owned objects just the first warning remains, and it reads the
  // same for a role as for a user.
  EXPECT_THAT(user_change_risks({UserChange::Drop{app(), true, {}, false, {}}}),
              ElementsAre("Dropping the account ends its access to the server."));
  // Shared by two checks: revoking privileges and taking a role away must give the same warning.
  const std::string revoking = "Revoking privileges can break applications that use this account.";
  EXPECT_THAT(user_change_risks(revoke({GrantTarget::Server{}}, {"all"}, false)),
              ElementsAre(revoking));
  EXPECT_THAT(user_change_risks({UserChange::RevokeRole{app(), {"r", {}}}}), ElementsAre(revoking));
  // Creating an account and granting privileges, even all of them at server level, give no
  // warning.
  EXPECT_THAT(user_change_risks(create(app(), false, "pw")), IsEmpty());
  EXPECT_THAT(user_change_risks(grant({GrantTarget::Server{}}, {"all"})), IsEmpty());
}

// The writer is asked only for a password the change carries, and its text is
// what lands in the literal, escaped by the dialect.
TEST(UserStatements, PasswordWriterText) {
  int calls = 0;
  // Ignores its input and returns a text containing a quote. That shows two things at once: the
  // writer's text replaces the password, and the dialect escapes that text afterwards.
  const PasswordWriter writer = [&](std::string_view) {
    ++calls;
    return std::string("enc'oded");
  };
  auto got = user_change_statements(mysql_dialect(), mysql_account_model(true),
                                    create(app(), false, {}), writer);
  ASSERT_TRUE(got);
  // A create without a password must not call the writer at all, not even with an empty text.
  EXPECT_EQ(calls, 0);
  got = user_change_statements(postgres_dialect(), pg_account_model(),
                               {UserChange::SetPassword{app(), "x"}}, writer);
  ASSERT_TRUE(got);
  // The counter still holds 0 from the first change, so 1 means exactly one call for this one.
  EXPECT_EQ(calls, 1);
  // enc'oded becomes 'enc''oded': the quote inside is doubled, and the "x" passed as password is
  // gone. A writer that did its own escaping would have its quotes doubled again.
  EXPECT_THAT(*got, ElementsAre(R"(ALTER ROLE "app" PASSWORD 'enc''oded')"));
}

TEST(UserStatements, ClauseSuffix) {
  const std::vector<std::string> two = {"LOGIN", "CONNECTION LIMIT 1"};
  // The suffix starts with a space so that it can be appended directly to the account name, and
  // WITH appears once in front of the whole list, not before each clause.
  EXPECT_EQ(attribute_clause_suffix(two, true), " WITH LOGIN CONNECTION LIMIT 1");
  EXPECT_EQ(attribute_clause_suffix(two, false), " LOGIN CONNECTION LIMIT 1");
  // An empty list gives an empty text even when WITH is asked for; otherwise a statement without
  // attributes would end in a dangling WITH.
  EXPECT_EQ(attribute_clause_suffix({}, true), "");
}

}  // namespace
}  // namespace zv::core
