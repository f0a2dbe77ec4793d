#pragma once

// The account editor's commands: user_accounts and user_privileges (read
// through the engine's account administration), user_change_preview (the
// change's statements with the password hidden) and apply_user_change (run
// behind the write gate, recorded masked in the history).

#include <string_view>

#include "app/commands/query.h"
#include "app/router.h"

namespace zv::app {

/// What every account command answers on an engine without account
/// administration.
inline constexpr std::string_view kNoUserAdmin =
    "User and role management is available for PostgreSQL, CockroachDB, Greenplum, MySQL and "
    "MariaDB.";

// Command bodies, as the command table holds them.
Reply user_accounts(CommandContext& c);
Reply user_privileges(CommandContext& c);
Reply user_change_preview(CommandContext& c);
Reply apply_user_change(CommandContext& c);

// The same bodies on an environment of the caller's.
Reply user_accounts_in(QueryEnv& env, const Args& args);
Reply user_privileges_in(QueryEnv& env, const Args& args);
Reply user_change_preview_in(QueryEnv& env, const Args& args);
Reply apply_user_change_in(QueryEnv& env, const Args& args);

}  // namespace zv::app
