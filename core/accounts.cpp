/*
 * Builds fixed descriptions of what account administration offers on MySQL-like and
 * PostgreSQL-like servers. Constant name lists are joined into one group per grant level by
 * privilege_group, and the public builders put those groups into an AccountModel together with the
 * feature switches. No server is asked and no state is kept, so the calls need no order. A switch
 * that a builder doesn't set keeps the false given in the header.
 */
#include "core/accounts.h"

#include <array>

namespace zv::core {
namespace {

// All three MySQL levels start with this list, so an entry added here appears at server, database
// and table level alike.
constexpr std::array<std::string_view, 12> kMysqlObjects = {
    "SELECT", "INSERT", "UPDATE",     "DELETE",  "CREATE",      "DROP",
    "ALTER",  "INDEX",  "REFERENCES", "TRIGGER", "CREATE VIEW", "SHOW VIEW"};
constexpr std::array<std::string_view, 6> kMysqlRoutines = {
    "CREATE ROUTINE", "ALTER ROUTINE",           "EXECUTE",
    "EVENT",          "CREATE TEMPORARY TABLES", "LOCK TABLES"};
constexpr std::array<std::string_view, 6> kMysqlAdministration = {
    "PROCESS",          "RELOAD", "SHOW DATABASES", "CREATE USER", "REPLICATION CLIENT",
    "REPLICATION SLAVE"};
constexpr std::array<std::string_view, 3> kPgDatabase = {"CONNECT", "CREATE", "TEMPORARY"};
constexpr std::array<std::string_view, 2> kSchema = {"USAGE", "CREATE"};
constexpr std::array<std::string_view, 7> kPgTables = {"SELECT",   "INSERT",     "UPDATE", "DELETE",
                                                       "TRUNCATE", "REFERENCES", "TRIGGER"};
constexpr std::array<std::string_view, 2> kCockroachDatabase = {"CONNECT", "CREATE"};
constexpr std::array<std::string_view, 5> kCockroachTables = {"SELECT", "INSERT", "UPDATE",
                                                              "DELETE", "DROP"};

// The PostgreSQL family: roles with owned objects; the caller sets the rest.
AccountModel role_model(std::vector<AccountFlag> flags, std::span<const std::string_view> database,
                        std::span<const std::string_view> tables) {
  AccountModel m;
  m.model = AccountKind::role;
  m.flags = std::move(flags);
  m.roles = true;
  m.valid_until = true;
  m.owned_objects = true;
  // Both table levels take the same list, so one table and all tables of a schema offer the same
  // privileges in the same order.
  m.levels = {privilege_group(GrantLevel::database, database),
              privilege_group(GrantLevel::schema, kSchema),
              privilege_group(GrantLevel::schema_tables, tables),
              privilege_group(GrantLevel::table, tables)};
  return m;
}

}  // namespace

PrivilegeGroup privilege_group(GrantLevel level, std::span<const std::string_view> first,
                               std::span<const std::string_view> second,
                               std::span<const std::string_view> third) {
  PrivilegeGroup g;
  g.level = level;
  g.privileges.reserve(first.size() + second.size() + third.size());
  // Each name is copied into an owned string, so the group may outlive the lists. An empty span,
  // the default for the second and third, adds nothing.
  for (auto list : {first, second, third}) {
    for (std::string_view name : list) g.privileges.emplace_back(name);
  }
  return g;
}

AccountModel mysql_account_model(bool roles) {
  AccountModel m;
  m.model = AccountKind::user_host;
  m.roles = roles;
  m.rename = true;
  m.lock = true;
  m.expire_password = true;
  m.resource_limits = true;
  // 12 object names, 6 routine names and 6 administration names give 24 entries for the server, 18
  // for a database and 12 for a table.
  m.levels = {
      privilege_group(GrantLevel::server, kMysqlObjects, kMysqlRoutines, kMysqlAdministration),
      privilege_group(GrantLevel::database, kMysqlObjects, kMysqlRoutines),
      privilege_group(GrantLevel::table, kMysqlObjects)};
  return m;
}

AccountModel pg_account_model() {
  AccountModel m = role_model(
      {AccountFlag::login, AccountFlag::superuser, AccountFlag::createdb, AccountFlag::createrole,
       AccountFlag::inherit, AccountFlag::replication, AccountFlag::bypassrls},
      kPgDatabase, kPgTables);
  m.connection_limit = true;
  m.rename = true;
  return m;
}

AccountModel pg_variant_account_model() {
  return role_model({AccountFlag::login, AccountFlag::createdb, AccountFlag::createrole},
                    kCockroachDatabase, kCockroachTables);
}

}  // namespace zv::core
