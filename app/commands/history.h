#pragma once

// The query history commands: list_history (one page of matches, newest
// first, with the count of all of them), clear_history and
// apply_history_retention. Recording is the history batch's business.

#include "app/router.h"

namespace zv::app::commands {

Reply list_history(CommandContext& ctx);
/// `connectionId` absent or null clears every connection's history.
Reply clear_history(CommandContext& ctx);
/// Prunes by the stored settings' two limits, whatever `keep_history` says.
Reply apply_history_retention(CommandContext& ctx);

}  // namespace zv::app::commands
