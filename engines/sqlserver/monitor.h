#pragma once

// The server monitor of SQL Server from the DMVs: user sessions, connection
// use, locks, configuration options, the largest tables and KILL.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/adapter.h"
#include "core/document.h"

namespace zv::engines::sqlserver {

class TdsConnection;

inline constexpr std::string_view kNoServerState =
    "Other sessions and locks need the VIEW SERVER STATE permission.";
/// Statement texts longer than this many bytes are cut and end in "…".
inline constexpr std::size_t kMonitorQueryBytes = 4000;

/// `own_spid` (the editor's connection) is left out of the sessions.
core::Result<core::MonitorSnapshot> read_snapshot(TdsConnection& conn, std::string_view version,
                                                  std::int64_t own_spid,
                                                  std::uint32_t long_running_secs);
/// The process of one session row; none for the own session.
std::optional<core::MonitorProcess> process_from_row(const core::TextRow& row,
                                                     std::int64_t own_spid);
/// At most `kMonitorQueryBytes` bytes, cut at a character boundary, then "…".
std::string cut_query_text(std::string text);

core::Result<std::vector<core::ServerSetting>> read_settings(TdsConnection& conn,
                                                             std::string_view search);
core::Result<std::vector<core::LargeTable>> read_largest_tables(TdsConnection& conn,
                                                                std::string_view database,
                                                                std::uint32_t limit);

/// Decimal digits without their leading zeros ("0" stays).
std::string normalized_process_id(std::string_view digits);

/// The refusals decided before any connection: a statement cannot be
/// cancelled alone, and the editor's own session is not ended from here.
core::Status check_kill(std::string_view process_id, bool terminate, std::int64_t own_spid);

}  // namespace zv::engines::sqlserver
