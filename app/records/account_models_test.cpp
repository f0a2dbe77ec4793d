// The account models as the connect answer sends them under `users`.

#include <gtest/gtest.h>

#include <string>

#include "app/records/accounts.h"
#include "core/record_cases.h"

namespace zv::app {
namespace {

using core::testing::expect_golden;

// Expected at both the schema_tables and the table level, which offer the same privileges for this
// model.
constexpr std::string_view kPgTables =
    R"(["SELECT","INSERT","UPDATE","DELETE","TRUNCATE","REFERENCES","TRIGGER"])";

// The expected text lists keys in the order write_json writes them, so a key added there has to be
// added at the same place in the tests below as well.
TEST(AccountModelsJson, Postgres) {
  expect_golden(
      users_to_json(core::pg_account_model()),
      std::string(
          R"({"model":"role","flags":["login","superuser","createdb","createrole","inherit",)"
          R"("replication","bypassrls"],"roles":true,"connection_limit":true,"valid_until":true,)"
          R"("rename":true,"lock":false,"expire_password":false,"resource_limits":false,)"
          R"("owned_objects":true,"levels":[)"
          R"({"level":"database","privileges":["CONNECT","CREATE","TEMPORARY"]},)"
          R"({"level":"schema","privileges":["USAGE","CREATE"]},)"
          R"({"level":"schema_tables","privileges":)") +
          std::string(kPgTables) + R"(},{"level":"table","privileges":)" + std::string(kPgTables) +
          "}]}");
}

// This variant has the same four levels as the Postgres model but fewer flags, no TEMPORARY on
// databases, and DROP in place of TRUNCATE, REFERENCES and TRIGGER on tables.
TEST(AccountModelsJson, Cockroach) {
  expect_golden(
      users_to_json(core::pg_variant_account_model()),
      R"({"model":"role","flags":["login","createdb","createrole"],"roles":true,)"
      R"("connection_limit":false,"valid_until":true,"rename":false,"lock":false,)"
      R"("expire_password":false,"resource_limits":false,"owned_objects":true,"levels":[)"
      R"({"level":"database","privileges":["CONNECT","CREATE"]},)"
      R"({"level":"schema","privileges":["USAGE","CREATE"]},)"
      R"({"level":"schema_tables","privileges":["SELECT","INSERT","UPDATE","DELETE","DROP"]},)"
      R"({"level":"table","privileges":["SELECT","INSERT","UPDATE","DELETE","DROP"]}]})");
}

TEST(AccountModelsJson, MysqlWithAndWithoutRoles) {
  // These three fragments carry no brackets so that they can be joined with commas. The levels
  // nest: a table takes the 12 object privileges, a database adds the 6 in `routines` for 18, and
  // the server adds the 6 in `administration` for 24.
  const std::string objects =
      R"("SELECT","INSERT","UPDATE","DELETE","CREATE","DROP","ALTER","INDEX","REFERENCES",)"
      R"("TRIGGER","CREATE VIEW","SHOW VIEW")";
  const std::string routines =
      R"("CREATE ROUTINE","ALTER ROUTINE","EXECUTE","EVENT","CREATE TEMPORARY TABLES",)"
      R"("LOCK TABLES")";
  const std::string administration =
      R"("PROCESS","RELOAD","SHOW DATABASES","CREATE USER","REPLICATION CLIENT",)"
      R"("REPLICATION SLAVE")";
  const std::string with_roles =
      R"({"model":"user_host","flags":[],"roles":true,"connection_limit":false,)"
      R"("valid_until":false,"rename":true,"lock":true,"expire_password":true,)"
      R"("resource_limits":true,"owned_objects":false,"levels":[)"
      R"({"level":"server","privileges":[)" +
      objects + "," + routines + "," + administration + R"(]},{"level":"database","privileges":[)" +
      objects + "," + routines + R"(]},{"level":"table","privileges":[)" + objects + "]}]}";
  expect_golden(users_to_json(core::mysql_account_model(true)), with_roles);

  // The model without roles differs in this one member alone. If the text were not found,
  // replace() would get npos as its position and throw, so a renamed key fails the test rather
  // than passing unnoticed.
  std::string without = with_roles;
  const std::string_view on = R"("roles":true)";
  without.replace(without.find(on), on.size(), R"("roles":false)");
  expect_golden(users_to_json(core::mysql_account_model(false)), without);
}

}  // namespace
}  // namespace zv::app
