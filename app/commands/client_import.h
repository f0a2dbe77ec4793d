#pragma once

// Bringing saved connections over from other database tools: listing their
// files found on this machine, reading one into candidates marked against
// the saved connections, and importing the kept ones with their secrets.

#include "app/router.h"

namespace zv::app::commands {

/// At most this many connections per import_connection_list call.
inline constexpr std::size_t kMaxImportList = 5000;

Reply detect_connection_sources(CommandContext& ctx);
Reply read_connection_source(CommandContext& ctx);
Reply import_connection_list(CommandContext& ctx);

}  // namespace zv::app::commands
