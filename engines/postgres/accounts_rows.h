#pragma once

// The account administration's statements and row readers: roles with their
// attributes and memberships, privilege rows and their grouping, default
// privileges and owned objects. Pure functions of their inputs.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/accounts.h"
#include "core/result.h"
#include "engines/postgres/catalog_rows.h"
#include "engines/postgres/variant.h"

namespace zv::engines::postgres {

/// The role sub-select every privileges statement names the account by ($1).
inline constexpr std::string_view kRoleOid = "(SELECT oid FROM pg_roles WHERE rolname = $1)";
/// Rows of the grants statement before grouping.
inline constexpr int kMaxGrantRows = 5000;

/// The account model of the server: CockroachDB's reduced one; else every
/// role attribute, bypassrls only from PostgreSQL 10 on.
core::AccountModel pg_profile(PgVariant variant, bool pre_v10);

/// The accounts statement (columns: name, seven attribute flags, connection
/// limit, valid until, member-of array, current).
std::string accounts_sql(bool pre_v10);
/// The attributes of a row whose columns 1 to 7 are the flags in the fixed
/// order, kept where `offered` holds them; false and NULL leave one out.
std::vector<core::AccountFlag> account_attributes_from_row(const CatalogRow& row,
                                                           std::span<const core::AccountFlag> offered);
/// One account of the accounts statement. `internal` for a row without a name.
core::Result<core::AccountEntry> account_from_row(const CatalogRow& row,
                                                  std::span<const core::AccountFlag> offered,
                                                  PgVariant variant);

/// The grants statement; CockroachDB's names the account quoted in it.
std::string grants_sql(PgVariant variant, std::string_view account);
/// The level of a grants row from its column 0: 0 database, 1 schema, else a
/// relation; on CockroachDB the object type text.
core::GrantLevel privilege_level(PgVariant variant, const std::optional<std::string>& kind);

/// One privilege row (columns 1 to 6) at `level`.
struct PrivilegeRow {
  core::GrantLevel level = core::GrantLevel::table;
  std::optional<std::string> database, schema, object, object_kind;
  std::string privilege;
  bool grantable = false;
};
PrivilegeRow pg_privilege_from_row(const CatalogRow& row, core::GrantLevel level);

/// Rows grouped per object in first-seen order; a pair already in its group
/// is not added again.
std::vector<core::ObjectGrant> group_grants(std::span<const PrivilegeRow> rows);

std::string default_privileges_sql();
/// "r" tables, "S" sequences, "f" functions, "T" types, "n" schemas, else objects.
std::string_view default_object_type(std::string_view code);
/// Rows (owner, schema, type code, privilege, grantable) grouped per
/// (owner, schema, type) in first-seen order.
std::vector<core::DefaultPrivilege> group_default_privileges(std::span<const CatalogRow> rows);

std::string owned_objects_sql();
/// A row (database, owned, privileges); `internal` for counts that are not numbers.
core::Result<core::OwnedObjects> owned_from_row(const CatalogRow& row);

}  // namespace zv::engines::postgres
