#pragma once

// The server activity commands: monitor_snapshot, server_settings,
// largest_tables and kill_process. They bound the arguments, guard
// kill_process with a confirmation, and reach the engine through the
// session's Monitor; an engine without one gets one fixed refusal.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "app/records/confirmation.h"
#include "app/router.h"
#include "core/adapter.h"
#include "store/store.h"

namespace zv::app {

class AppState;
struct QueryEnv;

inline constexpr std::uint32_t kMinLongRunningSecs = 1;
inline constexpr std::uint32_t kMaxLongRunningSecs = 86'400;
/// Characters (not bytes) of a settings search that reach the engine.
inline constexpr std::size_t kMaxSettingSearchChars = 100;

/// The refusal of an engine without a monitor.
inline constexpr std::string_view kNoMonitorMessage = "Monitoring is not available for this engine.";

/// 0 asks with 1 s, anything above a day with a day.
std::uint32_t bound_long_running(std::uint32_t secs);
/// Trimmed of Unicode white space and cut to its first 100 characters;
/// empty means no search.
std::string bound_setting_search(std::string_view search);

/// The connections an open session of the program holds on the server.
struct SessionProcesses {
  std::string session_id;
  std::vector<core::OwnProcess> processes;
};

/// Marks each process that is a connection of exactly one of `sessions` with
/// that session's id, and names its application where the server gave none.
/// A pid claimed by two sessions (one of them stale) is left unmarked.
void mark_own_processes(core::MonitorSnapshot& snapshot, std::span<const SessionProcesses> sessions);

/// The question kill_process asks before the engine is told anything.
ConfirmationRequest kill_confirmation(const store::ConnectionSummary& saved, std::int64_t pid,
                                      const std::optional<std::string>& user,
                                      const std::optional<std::string>& application,
                                      bool terminate);

Reply monitor_snapshot(CommandContext& c);
Reply server_settings(CommandContext& c);
Reply largest_tables(CommandContext& c);
Reply kill_process(CommandContext& c);

// The same bodies on a state (and, for kill_process, a saved-connection
// lookup) of the caller's.
Reply monitor_snapshot_in(AppState& state, const Args& args);
Reply server_settings_in(AppState& state, const Args& args);
Reply largest_tables_in(AppState& state, const Args& args);
Reply kill_process_in(const QueryEnv& env, const Args& args);

}  // namespace zv::app
