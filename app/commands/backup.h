#pragma once

// backup_database: a backup of the database behind an open session, written
// beside the chosen target and moved onto it only when it is complete;
// restore_database: a backup loaded into it after the user's confirmation.
// This build runs them through the engine's own file backup (SQLite); the
// engines' command-line tools are not run yet.

#include "app/commands/transfer.h"
#include "app/router.h"

namespace zv::app {

Reply backup_database(CommandContext& c);
Reply backup_database_in(TransferEnv& env, const Args& args);
Reply restore_database(CommandContext& c);
Reply restore_database_in(TransferEnv& env, const Args& args);

}  // namespace zv::app
