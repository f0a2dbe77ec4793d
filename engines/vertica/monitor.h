#pragma once

// Server activity of a Vertica session, read from v_monitor on the catalog
// connection: sessions, their locks and blockers, settings, the largest
// tables, and ending or interrupting another session. The records are built
// from the rows by pure functions, apart from the statements.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/adapter.h"
#include "engines/vertica/conn.h"

namespace zv::engines::vertica {

/// The number the monitor shows for a session id text: FNV-1a 64 of its
/// bytes, low 53 bits (so that it survives a JSON number).
std::int64_t session_pid(std::string_view session_id);

/// The snapshot from the rows of the sessions statement, the locks
/// statement (or its failure's message) and MaxClientSessions when read.
core::MonitorSnapshot build_snapshot(const std::vector<TextRow>& sessions,
                                     const std::vector<TextRow>& locks,
                                     const std::optional<std::string>& locks_failure,
                                     std::optional<std::int64_t> max_sessions,
                                     std::uint32_t long_running_secs, const std::string& version,
                                     const std::string& database);

/// Rows of the settings statement; values of credential-like names masked.
std::vector<core::ServerSetting> build_settings(const std::vector<TextRow>& rows);
/// The settings pattern for a search text: "%" + escaped text + "%".
std::string settings_pattern(std::string_view search);
/// The largest-tables statement for a limit, clamped to 1..1000.
std::string largest_tables_sql(std::uint32_t limit);
std::vector<core::LargeTable> build_largest(const std::vector<TextRow>& rows,
                                            const std::string& database);

core::Result<core::MonitorSnapshot> vertica_snapshot(VerticaConnection& conn,
                                                     std::uint32_t long_running_secs,
                                                     const std::string& version,
                                                     const std::string& database);
core::Result<bool> vertica_kill(VerticaConnection& conn, std::int64_t pid, bool terminate);

}  // namespace zv::engines::vertica
