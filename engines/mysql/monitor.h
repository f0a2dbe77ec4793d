#pragma once

// The server monitor of the MySQL family: snapshot, server variables, the
// largest tables and kill, over one metadata-pool connection. Not part of the
// library's interface: MysqlSession's Monitor operations call these.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/adapter.h"
#include "engines/mysql/catalog.h"

namespace zv::engines::mysql {

/// Both lists of a snapshot stop at this many rows.
inline constexpr std::size_t kMonitorRowLimit = 500;
/// Query texts longer than this many bytes are cut.
inline constexpr std::size_t kMaxQueryTextBytes = 4000;
inline constexpr std::uint32_t kMaxLargestTables = 1000;
inline constexpr std::string_view kProcessNote =
    "Other users' sessions need the PROCESS privilege.";
inline constexpr std::string_view kSingleStoreLocks =
    "SingleStore does not expose row locks or lock waits.";

/// Whole up to 4000 bytes; else the longest prefix of at most 4000 bytes that
/// ends between characters, then "…".
std::string cut_query_text(std::string_view text);

/// One process from ID, USER, HOST, DB, COMMAND, TIME, STATE, INFO.
core::MonitorProcess process_from_row(const core::TextRow& row);

/// True when a SHOW GRANTS line gives PROCESS (or everything) on *.*.
bool grants_show_every_session(const std::vector<core::TextRow>& grants);

/// Running, running longer than `threshold_secs`, blocked.
void count_processes(core::MonitorSnapshot& snapshot, std::uint32_t threshold_secs);

core::Result<core::MonitorSnapshot> monitor_snapshot(CatalogContext& ctx, std::string_view version,
                                                     std::uint32_t long_running_secs);
core::Result<std::vector<core::ServerSetting>> monitor_settings(CatalogContext& ctx,
                                                                std::string_view search);
core::Result<std::vector<core::LargeTable>> monitor_largest_tables(CatalogContext& ctx,
                                                                   std::string_view database,
                                                                   std::uint32_t limit);
/// "KILL QUERY" or "KILL CONNECTION" with a decimal id; false when the server
/// knows no such process (1094).
core::Result<bool> monitor_kill(CatalogContext& ctx, std::int64_t pid, bool terminate);

}  // namespace zv::engines::mysql
