#pragma once

// The connection sync commands: the status, switching the sync on with a
// folder and a passphrase, switching it off, and a run at once.

#include "app/router.h"

namespace zv::app::commands {

Reply sync_status(CommandContext& ctx);
Reply sync_configure(CommandContext& ctx);
Reply sync_disable(CommandContext& ctx);
Reply sync_now(CommandContext& ctx);

}  // namespace zv::app::commands
