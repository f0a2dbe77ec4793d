#pragma once

// What the account administration of a connected server offers, and the
// privileges granted to one account. Filled by the account-model builders;
// written into the connect and `user_privileges` answers.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/requests.h"

namespace zv::core {

/// The forms of `GrantTarget`, in the same order.
enum class GrantLevel : std::uint8_t { server, database, schema, schema_tables, table };
inline std::string_view grant_level_name(GrantLevel level) {
  constexpr std::string_view kNames[] = {"server", "database", "schema", "schema_tables", "table"};
  return kNames[static_cast<std::size_t>(level)];
}

/// How accounts are identified: by name alone (roles) or by user name and host.
enum class AccountKind : std::uint8_t { role, user_host };
inline std::string_view account_kind_name(AccountKind kind) {
  return kind == AccountKind::role ? "role" : "user_host";
}

/// The privileges grantable at one level, in the model's order.
struct PrivilegeGroup {
  GrantLevel level = GrantLevel::server;
  std::vector<std::string> privileges;
  bool operator==(const PrivilegeGroup&) const = default;
};

struct AccountModel {
  AccountKind model = AccountKind::role;
  std::vector<AccountFlag> flags;
  bool roles = false;
  bool connection_limit = false;
  bool valid_until = false;
  bool rename = false;
  bool lock = false;
  bool expire_password = false;
  bool resource_limits = false;
  bool owned_objects = false;
  std::vector<PrivilegeGroup> levels;
  bool operator==(const AccountModel&) const = default;
};

/// The level with the lists concatenated in the order given.
PrivilegeGroup privilege_group(GrantLevel level, std::span<const std::string_view> first,
                               std::span<const std::string_view> second = {},
                               std::span<const std::string_view> third = {});

/// The MySQL and MariaDB model; `roles` says whether the server version has
/// roles (the engine decides). Never fails.
AccountModel mysql_account_model(bool roles);
/// The PostgreSQL model, with every role attribute; an engine drops the ones
/// its server lacks. Never fails.
AccountModel pg_account_model();
/// The reduced model of CockroachDB servers. Never fails.
AccountModel pg_variant_account_model();

struct GrantedPrivilege {
  std::string privilege;
  /// The grantee may grant it on.
  bool grantable = false;
  bool operator==(const GrantedPrivilege&) const = default;
};

// --- What an account administration answers ------------------------------

/// One account or role of `UserAdmin::accounts`.
struct AccountEntry {
  std::string name;
  std::optional<std::string> host;
  /// A role rather than a login account.
  bool role = false;
  /// The attributes the account has, in the server model's order.
  std::vector<AccountFlag> flags;
  std::optional<std::int64_t> connection_limit;
  std::optional<std::string> valid_until;
  std::vector<AccountRef> member_of;
  std::optional<bool> locked;
  std::optional<bool> password_expired;
  std::optional<std::string> auth_plugin;
  std::optional<ResourceLimits> limits;
  /// A built-in account of the server.
  bool system = false;
  /// The account the session is signed in as.
  bool current = false;
  bool operator==(const AccountEntry&) const = default;
};

struct AccountList {
  std::vector<AccountEntry> accounts;
  /// One note per part the server would not give.
  std::vector<std::string> unavailable;
  bool operator==(const AccountList&) const = default;
};

/// The privileges held on one object (database, schema, relation).
struct ObjectGrant {
  GrantLevel level = GrantLevel::table;
  std::optional<std::string> database;
  std::optional<std::string> schema;
  std::optional<std::string> object;
  std::optional<std::string> object_kind;
  std::vector<GrantedPrivilege> privileges;
  bool operator==(const ObjectGrant&) const = default;
};

/// Privileges that objects created later by `owner` will carry.
struct DefaultPrivilege {
  std::string owner;
  std::optional<std::string> schema;
  /// tables, sequences, functions, types, schemas or objects.
  std::string object_type;
  std::vector<GrantedPrivilege> privileges;
  bool operator==(const DefaultPrivilege&) const = default;
};

/// What an account owns, and holds privileges on, in one database.
struct OwnedObjects {
  std::optional<std::string> database;
  std::int64_t owned = 0;
  std::int64_t privileges = 0;
  bool operator==(const OwnedObjects&) const = default;
};

struct AccountPrivileges {
  std::vector<ObjectGrant> grants;
  std::vector<DefaultPrivilege> default_privileges;
  std::vector<OwnedObjects> owned;
  /// The account's grants as statements, where the server lists them so.
  std::vector<std::string> statements;
  /// "{part}: {the server's error}" per part that could not be read.
  std::vector<std::string> unavailable;
  bool operator==(const AccountPrivileges&) const = default;
};

}  // namespace zv::core
