#pragma once

// Account administration of MySQL and MariaDB: the account list with roles,
// limits and memberships, one account's grants, and the JSON the account
// commands send. Reading is tolerant: what the account may not read becomes a
// note. Not part of the library's interface: MysqlSession's UserAdmin calls these.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/accounts.h"
#include "core/adapter.h"
#include "core/json/json.h"
#include "engines/mysql/catalog.h"

namespace zv::engines::mysql {

struct ResourceLimits {
  std::int64_t max_queries_per_hour = 0;
  std::int64_t max_updates_per_hour = 0;
  std::int64_t max_connections_per_hour = 0;
  std::int64_t max_user_connections = 0;
};

struct AccountInfo {
  std::string name;
  std::optional<std::string> host;
  bool role = false;
  std::vector<core::AccountRef> member_of;
  std::optional<bool> locked;
  std::optional<bool> password_expired;
  std::optional<std::string> auth_plugin;
  std::optional<ResourceLimits> limits;
  bool system = false;
  bool current = false;
};

struct AccountList {
  std::vector<AccountInfo> accounts;
  std::vector<std::string> unavailable;
};

struct GrantEntry {
  core::GrantLevel level = core::GrantLevel::server;
  std::optional<std::string> database;
  std::optional<std::string> object;
  std::optional<std::string> object_kind;
  std::vector<core::GrantedPrivilege> privileges;
};

struct AccountPrivileges {
  std::vector<GrantEntry> grants;
  std::vector<std::string> statements;
  std::vector<std::string> unavailable;
};

/// MariaDB always; MySQL from major version 8 of the version text ("MySQL 8.0.36").
bool roles_supported(Flavour flavour, std::string_view version);

/// CURRENT_USER() split at its last "@"; no host without one.
core::AccountRef split_current_user(std::string_view text);

/// `name` (backticks doubled), then @`host` when a host is given.
std::string account_target(const core::AccountRef& account);

/// One grant row (level, schema, table, privilege, grantable) folded into `grants`.
void add_grant_row(std::vector<GrantEntry>& grants, const core::TextRow& row);

core::Result<AccountList> read_accounts(CatalogContext& ctx, std::string_view version);
/// Fails only when a statement cannot be sent at all; refusals become notes.
core::Result<AccountPrivileges> read_privileges(CatalogContext& ctx,
                                                const core::AccountRef& account);

void write_account_list(core::json::Writer& w, const AccountList& list);
void write_account_privileges(core::json::Writer& w, const AccountPrivileges& p);

/// The literals that follow IDENTIFIED BY or PASSWORD( in account statements,
/// as written and unescaped: what an error text must never show.
std::vector<std::string> password_literals(std::string_view statement);

}  // namespace zv::engines::mysql
