/*
 * Reads server activity, settings and table sizes through fixed queries, and decides whether a
 * session may be ended. read_snapshot runs its queries one after another on one connection, turns
 * session rows into processes through process_from_row, and derives its counters from that list.
 * Rows are read by column position, so each SELECT list and the code that reads it must change
 * together.
 */
#include "engines/sqlserver/monitor.h"

#include <fmt/format.h>

#include "core/sql/filter.h"
#include "engines/sqlserver/connect_internal.h"

namespace zv::engines::sqlserver {
namespace {

using core::TextRow;

constexpr std::string_view kPermissionSql =
    "SELECT HAS_PERMS_BY_NAME(NULL, NULL, 'VIEW SERVER STATE')";
// The LEFT JOIN keeps idle sessions, for which state and start time fall back to the session's
// own. DATEDIFF_BIG is needed because milliseconds overflow a 32-bit DATEDIFF after about 24 days.
// Running requests sort first and then the longest (column 6), so the 500-row cap cuts idle
// sessions before busy ones. NULLIF turns blocking session 0, meaning not blocked, into null.
constexpr std::string_view kSessionsSql =
    "SELECT TOP 500 s.session_id, s.login_name, DB_NAME(COALESCE(r.database_id, s.database_id)), "
    "s.host_name + COALESCE(' · ' + NULLIF(s.program_name, ''), ''), COALESCE(r.status, s.status), "
    "DATEDIFF_BIG(millisecond, COALESCE(r.start_time, s.last_request_start_time), SYSDATETIME()), "
    "t.text, r.wait_type, NULLIF(r.blocking_session_id, 0), CASE WHEN r.session_id IS NOT NULL AND "
    "r.status NOT IN ('sleeping', 'background') THEN 1 ELSE 0 END FROM sys.dm_exec_sessions s "
    "LEFT JOIN sys.dm_exec_requests r ON r.session_id = s.session_id OUTER APPLY "
    "sys.dm_exec_sql_text(r.sql_handle) t WHERE s.is_user_process = 1 AND s.session_id <> @@SPID "
    "ORDER BY CASE WHEN r.session_id IS NULL THEN 1 ELSE 0 END, 6 DESC";
// Returns sessions in use, the configured limit and the server's maximum. A configured value of 0
// means no explicit limit, which read_snapshot resolves with the third column.
constexpr std::string_view kConnectionsSql =
    "SELECT (SELECT COUNT(*) FROM sys.dm_exec_sessions WHERE is_user_process = 1), CAST((SELECT "
    "value_in_use FROM sys.configurations WHERE name = 'user connections') AS int), "
    "@@MAX_CONNECTIONS";
// Descending status puts WAIT before GRANT, so waiting requests survive the 200-row cap. The name
// is looked up just for OBJECT locks, because for other resource types the entity id need not be
// an object id.
constexpr std::string_view kLocksSql =
    "SELECT TOP 200 l.request_session_id, l.resource_type, l.request_mode, CASE WHEN "
    "l.request_status = 'GRANT' THEN 1 ELSE 0 END, CASE WHEN l.resource_type = 'OBJECT' THEN "
    "OBJECT_SCHEMA_NAME(l.resource_associated_entity_id, l.resource_database_id) + '.' + "
    "OBJECT_NAME(l.resource_associated_entity_id, l.resource_database_id) END FROM "
    "sys.dm_tran_locks l WHERE l.resource_type <> 'DATABASE' AND l.request_session_id <> @@SPID "
    "ORDER BY l.request_status DESC, l.request_session_id";
constexpr std::string_view kSettingsSql =
    "SELECT name, CAST(value_in_use AS nvarchar(64)), CAST(description AS nvarchar(4000)), "
    "is_advanced FROM sys.configurations WHERE name LIKE @P1 ESCAPE '\\' ORDER BY name";
// Pages are 8192 bytes. Index ids 0 and 1 are the heap or clustered index, the table's data;
// higher ids are further indexes. Rows are counted from 0 and 1 alone, since each further index
// repeats them: 1000 rows with two such indexes would otherwise count as 3000. The limit is bound
// as text, hence the CAST.
constexpr std::string_view kLargestSql =
    "SELECT TOP (CAST(@P1 AS int)) OBJECT_SCHEMA_NAME(s.object_id), OBJECT_NAME(s.object_id), "
    "SUM(s.used_page_count) * 8192, SUM(CASE WHEN s.index_id IN (0, 1) THEN s.used_page_count ELSE "
    "0 END) * 8192, SUM(CASE WHEN s.index_id > 1 THEN s.used_page_count ELSE 0 END) * 8192, "
    "SUM(CASE WHEN s.index_id IN (0, 1) THEN s.row_count ELSE 0 END) FROM "
    "sys.dm_db_partition_stats s JOIN sys.objects o ON o.object_id = s.object_id WHERE o.type = "
    "'U' AND o.is_ms_shipped = 0 GROUP BY s.object_id ORDER BY 3 DESC";

}  // namespace

std::string cut_query_text(std::string text) {
  if (text.size() <= kMonitorQueryBytes) return text;
  // text[end] exists because the text is longer than the limit. If a three-byte character starts
  // at offset 3999, offset 4000 is a continuation byte, so end steps back to 3999 and the whole
  // character is dropped instead of being split. The ellipsis comes on top of the limit.
  std::size_t end = kMonitorQueryBytes;
  // Back to the start of the character that byte 4000 falls in.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text + "…";
}

// Null tells the caller to skip the row: it is the session own_spid names. The query's @@SPID test
// excludes the connection that runs it, which may be a different one. A row without an id is kept
// with pid 0.
std::optional<core::MonitorProcess> process_from_row(const TextRow& r, std::int64_t own_spid) {
  const std::optional<std::int64_t> id = core::row_i64(r, 0);
  if (id && *id == own_spid) return std::nullopt;
  core::MonitorProcess p;
  p.pid = id.value_or(0);
  p.user = core::row_opt_text(r, 1);
  p.database = core::row_opt_text(r, 2);
  p.client = core::row_opt_text(r, 3);
  p.state = core::row_opt_text(r, 4);
  p.duration_ms = core::row_i64(r, 5);
  if (auto q = core::row_opt_text(r, 6)) p.query = cut_query_text(std::move(*q));
  p.wait = core::row_opt_text(r, 7);
  if (auto b = core::row_i64(r, 8)) p.blocked_by.push_back(*b);
  p.active = core::row_bool(r, 9);
  return p;
}

core::Result<core::MonitorSnapshot> read_snapshot(TdsConnection& conn, std::string_view version,
                                                  std::int64_t own_spid,
                                                  std::uint32_t long_running_secs) {
  core::MonitorSnapshot snap;
  snap.version = std::string(version);
  ZV_ASSIGN_OR_RETURN(std::optional<TextRow> perm, read_first_text_row(conn, kPermissionSql, {}));
  // A missing permission is noted and reading continues, so the caller still gets whatever the
  // server lets this login see.
  if (!perm || !core::row_bool(*perm, 0)) snap.unavailable.emplace_back(kNoServerState);

  ZV_ASSIGN_OR_RETURN(std::vector<TextRow> sessions, read_text_rows(conn, kSessionsSql, {}));
  for (const TextRow& r : sessions)
    if (auto p = process_from_row(r, own_spid)) snap.processes.push_back(std::move(*p));

  ZV_ASSIGN_OR_RETURN(std::optional<TextRow> use, read_first_text_row(conn, kConnectionsSql, {}));
  if (use) {
    const auto used = core::row_i64(*use, 0);
    const auto configured = core::row_i64(*use, 1);
    const auto server_max = core::row_i64(*use, 2);
    // With 0 configured and a server maximum of 32767, the limit shown is 32767; with 100
    // configured it is 100. Without a count or without either limit, connections stays unset.
    const bool limit = configured && *configured > 0;
    if (used && (limit || server_max))
      snap.connections = core::ConnectionUsage{*used, limit ? *configured : *server_max};
  }

  // Handled by hand rather than with the macro, so a failed lock query becomes a note and does not
  // discard the processes already read.
  auto locks = read_text_rows(conn, kLocksSql, {});
  if (!locks) {
    snap.unavailable.push_back(fmt::format("Locks: {}", locks.error().message));
  } else {
    for (const TextRow& r : *locks) {
      core::LockInfo l;
      l.pid = core::row_i64(r, 0).value_or(0);
      l.lock_type = core::row_text(r, 1);
      l.mode = core::row_text(r, 2);
      l.granted = core::row_bool(r, 3);
      l.object = core::row_opt_text(r, 4);
      snap.locks.push_back(std::move(l));
    }
  }

  std::int64_t active = 0, long_running = 0, blocked = 0;
  // Widened before multiplying: in 32 bits, anything above 4294967 seconds would wrap.
  const std::int64_t limit_ms = static_cast<std::int64_t>(long_running_secs) * 1000;
  for (const core::MonitorProcess& p : snap.processes) {
    if (p.active) ++active;
    // An idle session's duration runs from its last request, so it must be active to count. The
    // comparison is strict: with a limit of 60 seconds, 60000 ms is not long-running and 60001 is.
    if (p.active && p.duration_ms && *p.duration_ms > limit_ms) ++long_running;
    if (!p.blocked_by.empty()) ++blocked;
  }
  snap.active_queries = active;
  snap.long_running = long_running;
  snap.blocked = blocked;
  return snap;
}

core::Result<std::vector<core::ServerSetting>> read_settings(TdsConnection& conn,
                                                             std::string_view search) {
  // Escaping makes % and _ in the search match themselves; the outer % signs find it anywhere in
  // the name.
  const std::string pattern = fmt::format("%{}%", core::escape_like_pattern(search));
  ZV_ASSIGN_OR_RETURN(std::vector<TextRow> rows, read_text_rows(conn, kSettingsSql, {pattern}));
  std::vector<core::ServerSetting> out;
  for (const TextRow& r : rows) {
    core::ServerSetting s;
    s.name = core::row_text(r, 0);
    s.value = core::row_text(r, 1);
    s.category = core::row_bool(r, 3) ? "Advanced" : "General";
    s.description = core::row_opt_text(r, 2);
    out.push_back(std::move(s));
  }
  return out;
}

// The database name just labels the results. The query reads the current database of conn, so the
// caller must pass a connection that is already in that database.
core::Result<std::vector<core::LargeTable>> read_largest_tables(TdsConnection& conn,
                                                                std::string_view database,
                                                                std::uint32_t limit) {
  ZV_ASSIGN_OR_RETURN(std::vector<TextRow> rows,
                      read_text_rows(conn, kLargestSql, {std::to_string(limit)}));
  std::vector<core::LargeTable> out;
  for (const TextRow& r : rows) {
    core::LargeTable t;
    t.object = core::ObjectRef{core::ObjectKind::table, std::string(database),
                               core::row_opt_text(r, 0), core::row_text(r, 1), std::nullopt};
    t.total_bytes = core::row_i64(r, 2).value_or(0);
    t.table_bytes = core::row_i64(r, 3).value_or(0);
    t.index_bytes = core::row_i64(r, 4).value_or(0);
    t.rows = core::row_i64(r, 5);
    out.push_back(std::move(t));
  }
  return out;
}

// Strips leading zeros but keeps the last digit, so "051" becomes "51" and "000" becomes "0".
std::string normalized_process_id(std::string_view digits) {
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  return std::string(digits);
}

// Checks a request without sending anything. Cancelling is refused first, whatever the id. An
// own_spid of 0 or less switches the second check off, and ids are compared as text, so a very
// long id cannot overflow.
core::Status check_kill(std::string_view process_id, bool terminate, std::int64_t own_spid) {
  if (!terminate)
    return core::Error::unsupported(
        "SQL Server cannot cancel another session's statement. End the session instead.");
  // "051" names session 51 too.
  if (own_spid > 0 && normalized_process_id(process_id) == std::to_string(own_spid))
    return core::Error::invalid_input(
        "This is Zorvantis's own query connection; use Cancel in the editor.");
  return core::ok();
}

}  // namespace zv::engines::sqlserver
