#pragma once

// Finding the engines' command-line tools: the folders searched, the
// candidate files of a tool, the version a tool prints, the server version
// it is judged against, and the choice among the tools that answered.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine.h"

namespace zv::core::backup {

/// In the order `backup_tools` lists them.
enum class ToolKind : std::uint8_t { pg_dump, pg_restore, psql, mysqldump, mysql, mongodump, mongorestore };
inline constexpr std::size_t kToolKindCount = 7;
/// Candidates probed per tool.
inline constexpr std::size_t kMaxToolCandidates = 12;

std::string_view tool_name(ToolKind tool);
/// The executable names tried, in order ("mysqldump", "mariadb-dump", ...).
std::span<const std::string_view> tool_executables(ToolKind tool);
/// What to install when the tool is missing.
std::string_view tool_install_hint(ToolKind tool);

struct ToolVersion {
  std::string text;
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  bool mariadb = false;
};

struct ServerVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  bool mariadb = false;
  bool singlestore = false;
};

/// The version word of a text: after "Distrib ", else after " from ", else
/// the first word starting with a digit and holding a ".", else the first
/// starting with a digit; trailing ")", "," and ";" removed.
std::optional<std::string> parse_version_word(std::string_view text);
/// (major, minor) of the version word; minor 0 when absent.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_major_version(std::string_view text);
/// The first non-blank line of a tool's output, only.
std::optional<ToolVersion> parse_tool_version(std::string_view output);
std::optional<ServerVersion> parse_server_version(std::string_view text);

/// The folders searched: PATH's entries (empty and relative ones skipped),
/// the usual install folders, $HOME/.local/bin and the versioned install
/// folders; each folder once.
std::vector<std::string> tool_search_dirs(std::string_view path_env, const std::optional<std::string>& home);
/// The regular files named `name` (or with .exe or .cmd) in the folders, in order.
std::vector<std::string> tool_candidate_files(std::span<const std::string> folders, std::string_view name);
/// The tool's candidates in search order, a file and the links to it counted
/// once, at most 12.
std::vector<std::string> tool_candidates(ToolKind tool, std::span<const std::string> folders);

/// True when `candidate` should replace `current` for a server (or none).
bool better_tool(ToolKind tool, EngineKind engine, const std::optional<ServerVersion>& server,
                 const ToolVersion& candidate, const ToolVersion& current);

/// The warning a found tool earns against the server, if any (PostgreSQL
/// tools older than the server, pg_restore 17 against a server of 16 or less).
std::optional<std::string> tool_version_warning(ToolKind tool, const ToolVersion& version,
                                                const std::optional<ServerVersion>& server);

}  // namespace zv::core::backup
