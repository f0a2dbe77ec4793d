#pragma once

// The editor's and the connection dialog's commands: opening and saving SQL
// files, parsing a pasted connection URL, formatting and analysing SQL text.

#include <cstdint>
#include <string_view>

#include "app/router.h"

namespace zv::app {

/// The largest SQL file the editor opens (8 MiB, counted in bytes).
inline constexpr std::uint64_t kMaxSqlFileBytes = 8 * 1024 * 1024;
inline constexpr std::string_view kSqlFileTooLarge =
    "SQL files larger than 8 MB cannot be opened in the editor.";
inline constexpr std::string_view kNotUtf8 = "The file is not UTF-8 text.";

namespace commands {

/// The file's text exactly as stored (a byte-order mark stays).
Reply read_sql_file(CommandContext& ctx);
/// Replaces the file atomically; the old content survives any failure.
Reply write_sql_file(CommandContext& ctx);
Reply parse_url(CommandContext& ctx);
Reply format_sql(CommandContext& ctx);
/// One object per statement with offsets in UTF-16 code units.
Reply analyze_sql(CommandContext& ctx);

}  // namespace commands
}  // namespace zv::app
