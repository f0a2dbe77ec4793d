/*
 * Holds the account writers to exact expected JSON: a whole model through users_to_json, then the
 * entry writers called one after another inside one open object.
 */
#include "app/records/accounts.h"

#include <gtest/gtest.h>

#include "core/record_cases.h"

namespace zv::app {
namespace {

using core::testing::expect_golden;

TEST(AccountRecordsJson, ModelAndLists) {
  core::AccountModel m;
  m.model = core::AccountKind::user_host;
  m.flags = {core::AccountFlag::login, core::AccountFlag::superuser};
  m.rename = true;
  m.lock = true;
  m.resource_limits = true;
  // The second level has no privileges; the expected text keeps it with an empty array instead of
  // dropping the level.
  m.levels = {{core::GrantLevel::server, {"PROCESS", "RELOAD"}},
              {core::GrantLevel::schema_tables, {}}};
  expect_golden(users_to_json(m),
                R"({"model":"user_host","flags":["login","superuser"],"roles":false,)"
                R"("connection_limit":false,"valid_until":false,"rename":true,"lock":true,)"
                R"("expire_password":false,"resource_limits":true,"owned_objects":false,)"
                R"("levels":[{"level":"server","privileges":["PROCESS","RELOAD"]},)"
                R"({"level":"schema_tables","privileges":[]}]})");
  expect_golden(users_to_json(std::nullopt), "null");

  std::string out;
  core::json::Writer w(out);
  w.begin_object();
  // The entry writers emit a key with its value, so an object must be open before the first call.
  write_flags_entry(w, {});
  const core::GrantedPrivilege granted[] = {{"SELECT", true}, {"INSERT", false}};
  write_privileges_entry(w, granted);
  // Writes the same key again: the expected text holds both `privileges` members, the second one
  // empty.
  write_privileges_entry(w, {});
  write_level_entry(w, core::GrantLevel::table);
  w.end_object();
  EXPECT_EQ(out, R"({"flags":[],"privileges":[{"privilege":"SELECT","grantable":true},)"
                 R"({"privilege":"INSERT","grantable":false}],"privileges":[],"level":"table"})");
}

}  // namespace
}  // namespace zv::app
