#pragma once

// Saved scripts and snippets: list, save and delete each, and the script
// text update that refuses to overwrite a text changed since the tab read
// it. Every rule (names, sizes, tags, prefixes) is the store's.

#include "app/router.h"

namespace zv::app::commands {

Reply list_scripts(CommandContext& ctx);
Reply save_script(CommandContext& ctx);
/// `base` absent or null overwrites whatever is stored.
Reply update_script_sql(CommandContext& ctx);
Reply delete_script(CommandContext& ctx);
Reply list_snippets(CommandContext& ctx);
Reply save_snippet(CommandContext& ctx);
Reply delete_snippet(CommandContext& ctx);

}  // namespace zv::app::commands
