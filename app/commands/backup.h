#pragma once

// backup_database: a backup of the database behind an open session, written
// beside the chosen target and moved onto it only when it is complete.

#include "app/commands/transfer.h"
#include "app/router.h"

namespace zv::app {

Reply backup_database(CommandContext& c);
Reply backup_database_in(TransferEnv& env, const Args& args);

}  // namespace zv::app
