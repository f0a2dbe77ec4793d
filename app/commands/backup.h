#pragma once

// backup_database: a backup of the database behind an open session, written
// beside the chosen target and moved onto it only when it is complete;
// restore_database: a backup loaded into it after the user's confirmation.
// PostgreSQL, MySQL-family and MongoDB databases go through the engines' own
// tools (pg_dump, pg_restore, psql, mysqldump, mysql, mongodump,
// mongorestore) run as child processes; SQLite through the engine's own
// file backup.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/transfer.h"
#include "app/records/transfer.h"
#include "app/router.h"
#include "core/backup/tools.h"

namespace zv::app {

inline constexpr std::chrono::milliseconds kToolVersionTimeLimit{10'000};

/// Where the engines' tools are looked for and how long a version probe may run.
struct ToolSearch {
  std::vector<std::string> folders;
  std::chrono::milliseconds time_limit = kToolVersionTimeLimit;
  /// The private folder whose empty home the probes get, as the tools do;
  /// empty: the probes get no HOME. The commands fill it from their
  /// environment when the caller left it empty.
  std::string private_dir;
  /// PATH, the usual install folders, $HOME/.local/bin and the versioned ones.
  static ToolSearch from_environment();
};

/// One tool as discovery found it: the answer entry and, when a program was
/// chosen, its path and version.
struct DiscoveredTool {
  BackupToolInfo info;
  std::optional<std::string> path;
  std::optional<core::backup::ToolVersion> version;
  /// What to do about a chosen path refused because others can change it: make
  /// it safe, or clear the setting for the trusted tool the search finds.
  std::optional<std::string> advice;
};

/// Probes the tool's candidates (or only the custom path, when it is not
/// blank) with "--version" and chooses the one that best suits the server.
/// A candidate another user could have placed or changed (TrustRule
/// owner_and_writers; for the custom path, writers) is not run and counts as
/// a problem "{path}: Not run: {reason}.". Never fails: problems go to
/// `info.error`, and for a custom path others can change, `advice` says how
/// to go on. Blocks while the probes run.
DiscoveredTool discover_tool(core::backup::ToolKind tool, core::EngineKind engine,
                             const std::optional<core::backup::ServerVersion>& server,
                             const std::optional<std::string>& custom_path,
                             const ToolSearch& search);

Reply backup_database(CommandContext& c);
Reply backup_database_in(TransferEnv& env, const Args& args);
/// The same with the tool search of the caller's.
Reply backup_database_with(TransferEnv& env, const ToolSearch& search, const Args& args);
Reply restore_database(CommandContext& c);
Reply backup_tools(CommandContext& c);
Reply backup_plan(CommandContext& c);
/// The bodies on an environment and tool search of the caller's.
Reply backup_tools_in(TransferEnv& env, const ToolSearch& search, const Args& args);
Reply backup_plan_in(TransferEnv& env, const ToolSearch& search, const Args& args);
Reply restore_database_in(TransferEnv& env, const Args& args);
Reply restore_database_with(TransferEnv& env, const ToolSearch& search, const Args& args);

/// True when the program's --help names --sandbox (cached while the file is
/// unchanged); false when it cannot be run. Probed as discovery probes.
bool tool_offers_sandbox(const std::string& path, const ToolSearch& search);

}  // namespace zv::app
