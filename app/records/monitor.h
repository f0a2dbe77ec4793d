#pragma once

// The answers of the server activity commands: the snapshot, the settings,
// the largest tables and the kill answer. Optional members are written as
// null, never left out.

#include <span>
#include <string>

#include "core/adapter.h"

namespace zv::app {

/// {version, connections ({used, max} or null), active_queries, long_running,
/// blocked, replication, processes, locks, unavailable}. A process is {pid,
/// user, database, client, application, session_id, state, duration_ms, query,
/// wait, blocked_by, active}; session_id names the program's own open session
/// the process is a connection of, null for anybody else's.
std::string monitor_snapshot_to_json(const core::MonitorSnapshot& s);
/// [{name, value, unit, category, description}] in the engine's order.
std::string server_settings_to_json(std::span<const core::ServerSetting> settings);
/// [{object, total_bytes, table_bytes, index_bytes, rows}] in the engine's order.
std::string largest_tables_to_json(std::span<const core::LargeTable> tables);
/// {"status":"done","value":B}
std::string kill_done_to_json(bool value);

}  // namespace zv::app
