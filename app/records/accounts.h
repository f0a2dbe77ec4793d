#pragma once

// The account-administration answers: the account model of the connect
// answer and the entries of the account and privilege lists.

#include <optional>
#include <span>
#include <string>

#include "core/accounts.h"
#include "core/json/json.h"

namespace zv::app {

/// `flags`: an array of role-flag names in the given order.
void write_flags_entry(core::json::Writer& w, std::span<const core::AccountFlag> flags);
/// `privileges`: an array of {privilege, grantable}.
void write_privileges_entry(core::json::Writer& w, std::span<const core::GrantedPrivilege> list);
/// `level`: the grant level's name.
void write_level_entry(core::json::Writer& w, core::GrantLevel level);

void write_json(core::json::Writer& w, const core::AccountModel& m);
/// The user_accounts answer: {accounts, unavailable}, thirteen keys per
/// account, absent values null.
std::string serialize_accounts(const core::AccountList& list);
/// The user_privileges answer: the five arrays, always present.
std::string serialize_privileges(const core::AccountPrivileges& privileges);

/// The value of `users`: the model, or null for a server without account
/// administration (never an empty object).
std::string users_to_json(const std::optional<core::AccountModel>& model);

}  // namespace zv::app
