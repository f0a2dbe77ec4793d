/*
 * Builds the catalog queries for accounts, grants, default privileges and owned objects, and turns
 * the rows they return into core types. Queries and readers are tied together by column position
 * alone, so a change to a SELECT list needs the matching change in its reader. Grants pass through
 * three steps: privilege_level reads column 0, pg_privilege_from_row fills a PrivilegeRow, and
 * group_grants folds the rows into one entry per object. Nothing here talks to a server or keeps
 * state; the privilege and ownership queries expect the account name bound as $1.
 */
#include "engines/postgres/accounts_rows.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include <fmt/format.h>

namespace zv::engines::postgres {
namespace {

using core::AccountFlag;

// A column beyond the end of the row reads as NULL, so the readers need no length checks of their
// own.
std::optional<std::string> at(const CatalogRow& row, std::size_t i) {
  return i < row.size() ? row[i] : std::nullopt;
}

bool flag_at(const CatalogRow& row, std::size_t i) {
  const auto v = at(row, i);
  return v && (*v == "t" || *v == "true");
}

// The whole text has to be a number: NULL, an empty string, "5x" and a value beyond 64 bits all
// give no value.
std::optional<std::int64_t> int_at(const CatalogRow& row, std::size_t i) {
  const auto v = at(row, i);
  if (!v) return std::nullopt;
  std::int64_t n = 0;
  const char* end = v->data() + v->size();
  auto [p, ec] = std::from_chars(v->data(), end, n);
  if (ec != std::errc() || p != end) return std::nullopt;
  return n;
}

// Doubles embedded quotes, so we"ird becomes "we""ird" and cannot end the identifier early.
std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

core::AccountModel pg_profile(PgVariant variant, bool pre_v10) {
  // CockroachDB returns before pre_v10 is looked at. The remaining variants share PostgreSQL's
  // model.
  if (variant == PgVariant::CockroachDb) return core::pg_variant_account_model();
  core::AccountModel m = core::pg_account_model();
  if (pre_v10) std::erase(m.flags, AccountFlag::bypassrls);
  return m;
}

std::string accounts_sql(bool pre_v10) {
  // Without rolbypassrls a literal false fills its column, so the later positions stay put. False
  // sorts before true, which puts pg_ roles last; the escaped underscore is literal, so pgadmin is
  // not taken for one of them.
  return fmt::format(
      "SELECT r.rolname::text, r.rolcanlogin, r.rolsuper, r.rolcreatedb, r.rolcreaterole, "
      "r.rolinherit, r.rolreplication, {}, r.rolconnlimit::int8, r.rolvaliduntil::text, "
      "ARRAY(SELECT b.rolname::text FROM pg_auth_members m JOIN pg_roles b ON b.oid = m.roleid "
      "WHERE m.member = r.oid ORDER BY 1), r.rolname = current_user FROM pg_roles r "
      "ORDER BY r.rolname LIKE 'pg\\_%', r.rolname",
      pre_v10 ? "false" : "r.rolbypassrls");
}

std::vector<AccountFlag> account_attributes_from_row(const CatalogRow& row,
                                                     std::span<const AccountFlag> offered) {
  std::vector<AccountFlag> out;
  // Flag value k is read from column k + 1, so login (0) comes from column 1 and bypassrls (6)
  // from column 7. The enum order, the SELECT list and bypassrls as the last flag must stay in
  // step. The result follows enum order, whatever the order of the offered flags.
  for (std::uint8_t k = 0; k <= static_cast<std::uint8_t>(AccountFlag::bypassrls); ++k) {
    const auto flag = static_cast<AccountFlag>(k);
    if (std::ranges::find(offered, flag) == offered.end()) continue;
    if (flag_at(row, k + 1u)) out.push_back(flag);
  }
  return out;
}

core::Result<core::AccountEntry> account_from_row(const CatalogRow& row,
                                                  std::span<const AccountFlag> offered,
                                                  PgVariant variant) {
  const auto name = at(row, 0);
  if (!name) return core::Error::internal("a role without a name");
  core::AccountEntry a;
  a.name = *name;
  a.role = !flag_at(row, 1);
  a.flags = account_attributes_from_row(row, offered);
  // The server's -1 for unlimited becomes no value, while 0 is kept as a limit.
  if (auto limit = int_at(row, 8); limit && *limit >= 0) a.connection_limit = *limit;
  a.valid_until = at(row, 9);
  if (auto members = at(row, 10)) {
    for (std::string& m : parse_text_array(*members)) a.member_of.push_back({std::move(m), std::nullopt});
  }
  a.current = flag_at(row, 11);
  // The prefix needs all three characters: pg_ counts as a system role, pg does not.
  a.system = (a.name.size() >= 3 && a.name.starts_with("pg_")) ||
             (variant == PgVariant::CockroachDb && a.name == "node");
  return a;
}

std::string grants_sql(PgVariant variant, std::string_view account) {
  // SHOW GRANTS FOR takes an identifier, not a parameter, so the name is quoted into the text. The
  // WHERE clause still uses $1, and both must name the same account.
  if (variant == PgVariant::CockroachDb) {
    return fmt::format(
        "SELECT object_type, database_name, schema_name, object_name, object_type, privilege_type, "
        "is_grantable FROM [SHOW GRANTS FOR {}] WHERE grantee = $1 ORDER BY 2, 3, 4",
        quote_identifier(account));
  }
  // The leading 0, 1 or 2 gives the level and the first sort key, so when the limit cuts rows,
  // relations go before schemas and databases. An object whose ACL is NULL yields no rows from
  // aclexplode.
  return fmt::format(
      "SELECT 0, d.datname::text, NULL::text, NULL::text, NULL::text, a.privilege_type, "
      "a.is_grantable FROM pg_database d, aclexplode(d.datacl) a WHERE a.grantee = {0} "
      "UNION ALL SELECT 1, current_database()::text, n.nspname::text, NULL, NULL, a.privilege_type, "
      "a.is_grantable FROM pg_namespace n, aclexplode(n.nspacl) a WHERE a.grantee = {0} "
      "UNION ALL SELECT 2, current_database()::text, n.nspname::text, c.relname::text, "
      "CASE c.relkind WHEN 'S' THEN 'sequence' WHEN 'v' THEN 'view' WHEN 'm' THEN 'materialized view' "
      "WHEN 'f' THEN 'foreign table' ELSE 'table' END, a.privilege_type, a.is_grantable "
      "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace, aclexplode(c.relacl) a "
      "WHERE a.grantee = {0} AND c.relkind IN ('r', 'p', 'v', 'm', 'f', 'S') "
      "ORDER BY 1, 2, 3, 4 LIMIT {1}",
      kRoleOid, kMaxGrantRows);
}

// An empty optional equals none of the texts, so NULL falls through to table, as does an unknown
// kind.
core::GrantLevel privilege_level(PgVariant variant, const std::optional<std::string>& kind) {
  if (variant == PgVariant::CockroachDb) {
    if (kind == "database") return core::GrantLevel::database;
    if (kind == "schema") return core::GrantLevel::schema;
    return core::GrantLevel::table;
  }
  if (kind == "0") return core::GrantLevel::database;
  if (kind == "1") return core::GrantLevel::schema;
  return core::GrantLevel::table;
}

PrivilegeRow pg_privilege_from_row(const CatalogRow& row, core::GrantLevel level) {
  PrivilegeRow r;
  r.level = level;
  r.database = at(row, 1);
  r.schema = at(row, 2);
  r.object = at(row, 3);
  r.object_kind = at(row, 4);
  r.privilege = at(row, 5).value_or("");
  r.grantable = flag_at(row, 6);
  return r;
}

std::vector<core::ObjectGrant> group_grants(std::span<const PrivilegeRow> rows) {
  std::vector<core::ObjectGrant> out;
  for (const PrivilegeRow& r : rows) {
    // The object kind is not part of the key; a group keeps the kind of its first row. The search
    // covers all groups, so rows of one object need not be adjacent.
    auto same = [&](const core::ObjectGrant& g) {
      return g.level == r.level && g.database == r.database && g.schema == r.schema &&
             g.object == r.object;
    };
    auto group = std::ranges::find_if(out, same);
    // Grantable is part of the pair, so SELECT with and without grant option stay as two entries.
    const core::GrantedPrivilege pair{r.privilege, r.grantable};
    if (group == out.end()) {
      out.push_back(core::ObjectGrant{r.level, r.database, r.schema, r.object, r.object_kind, {pair}});
    } else if (std::ranges::find(group->privileges, pair) == group->privileges.end()) {
      group->privileges.push_back(pair);
    }
  }
  return out;
}

std::string default_privileges_sql() {
  // The LEFT JOIN keeps entries that are not bound to a schema; their schema comes out as NULL.
  return fmt::format(
      "SELECT pg_get_userbyid(d.defaclrole)::text, n.nspname::text, d.defaclobjtype::text, "
      "a.privilege_type, a.is_grantable FROM pg_default_acl d "
      "LEFT JOIN pg_namespace n ON n.oid = d.defaclnamespace, aclexplode(d.defaclacl) a "
      "WHERE a.grantee = {} ORDER BY 1, 2, 3",
      kRoleOid);
}

// Case matters: the catalog uses S and T in upper case, r, f and n in lower case.
std::string_view default_object_type(std::string_view code) {
  if (code == "r") return "tables";
  if (code == "S") return "sequences";
  if (code == "f") return "functions";
  if (code == "T") return "types";
  if (code == "n") return "schemas";
  return "objects";
}

std::vector<core::DefaultPrivilege> group_default_privileges(std::span<const CatalogRow> rows) {
  std::vector<core::DefaultPrivilege> out;
  for (const CatalogRow& row : rows) {
    const std::string owner = at(row, 0).value_or("");
    const std::optional<std::string> schema = at(row, 1);
    const std::string type(default_object_type(at(row, 2).value_or("")));
    auto group = std::ranges::find_if(out, [&](const core::DefaultPrivilege& d) {
      return d.owner == owner && d.schema == schema && d.object_type == type;
    });
    if (group == out.end()) {
      out.push_back(core::DefaultPrivilege{owner, schema, type, {}});
      // push_back may move the vector's storage, so the iterator is taken anew before use.
      group = out.end() - 1;
    }
    group->privileges.push_back({at(row, 3).value_or(""), flag_at(row, 4)});
  }
  return out;
}

std::string owned_objects_sql() {
  // pg_shdepend is shared by the whole cluster, so one connection counts objects in all databases.
  // Shared objects match no database and form the NULL row that sorts first.
  return fmt::format(
      "SELECT d.datname::text, count(*) FILTER (WHERE s.deptype = 'o'), "
      "count(*) FILTER (WHERE s.deptype = 'a') FROM pg_shdepend s "
      "LEFT JOIN pg_database d ON d.oid = s.dbid WHERE s.refclassid = 'pg_authid'::regclass "
      "AND s.refobjid = {} AND s.deptype IN ('o', 'a') GROUP BY 1 ORDER BY 1 NULLS FIRST",
      kRoleOid);
}

core::Result<core::OwnedObjects> owned_from_row(const CatalogRow& row) {
  // Both counts are required, but the database may be NULL.
  const auto owned = int_at(row, 1);
  const auto privileges = int_at(row, 2);
  if (!owned || !privileges) return core::Error::internal("an owned-objects row without counts");
  return core::OwnedObjects{at(row, 0), *owned, *privileges};
}

}  // namespace zv::engines::postgres
