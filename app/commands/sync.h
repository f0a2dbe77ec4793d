#pragma once

// The connection sync commands (the status, switching the sync on with a
// folder and a passphrase, switching it off, a run at once) and the scripts
// folder's commands.

#include "app/router.h"

namespace zv::app::commands {

Reply sync_status(CommandContext& ctx);
Reply sync_configure(CommandContext& ctx);
Reply sync_disable(CommandContext& ctx);
Reply sync_now(CommandContext& ctx);

// The scripts folder: its status, choosing or clearing it, a run at once.
Reply scripts_folder_status(CommandContext& ctx);
Reply set_scripts_folder(CommandContext& ctx);
Reply scripts_folder_sync(CommandContext& ctx);

}  // namespace zv::app::commands
