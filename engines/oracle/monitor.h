#pragma once

// The Oracle server monitor: sessions, locks, instance parameters, the
// user's largest tables and ending another session, read from the V$ and
// dictionary views over one pooled session. Not part of the library's
// interface: OracleSession's Monitor operations call these.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/adapter.h"
#include "core/document.h"
#include "engines/oracle/client.h"

namespace zv::engines::oracle {

inline constexpr std::string_view kSessionsSql =
    "SELECT s.sid, s.username, s.schemaname, s.machine || NVL2(s.program, ' \u00b7 ' || "
    "s.program, ''), s.status, s.last_call_et * 1000, q.sql_text, s.event, s.blocking_session, "
    "s.wait_class FROM v$session s LEFT JOIN v$sql q ON q.sql_id = s.sql_id AND q.child_number = "
    "s.sql_child_number WHERE s.type = 'USER' AND s.sid <> SYS_CONTEXT('USERENV', 'SID') ORDER BY "
    "CASE s.status WHEN 'ACTIVE' THEN 0 ELSE 1 END, s.last_call_et DESC FETCH FIRST 500 ROWS ONLY";
inline constexpr std::string_view kCountersSql =
    "SELECT (SELECT COUNT(*) FROM v$session WHERE type = 'USER'), (SELECT TO_NUMBER(value) FROM "
    "v$parameter WHERE name = 'sessions') FROM DUAL";
inline constexpr std::string_view kLocksSql =
    "SELECT l.sid, l.type, l.lmode, l.request, o.owner || '.' || o.object_name FROM v$lock l LEFT "
    "JOIN all_objects o ON l.type = 'TM' AND o.object_id = l.id1 WHERE l.type IN ('TM', 'TX') AND "
    "l.sid <> SYS_CONTEXT('USERENV', 'SID') ORDER BY l.request DESC, l.sid FETCH FIRST 500 ROWS "
    "ONLY";
inline constexpr std::string_view kSettingsSql =
    "SELECT name, value, description, CASE isdefault WHEN 'TRUE' THEN 'Default' ELSE 'Changed' "
    "END FROM v$parameter WHERE name LIKE :1 ESCAPE '\\' ORDER BY name";
/// The user's tables by table and index segment bytes, largest first; :1 the limit.
const std::string& largest_tables_sql();
inline constexpr std::string_view kSerialSql = "SELECT serial# FROM v$session WHERE sid = :1";

inline constexpr std::size_t kMaxQueryTextBytes = 4000;
inline constexpr std::uint32_t kMaxLargestTables = 1000;
inline constexpr std::string_view kOwnQueryConnection =
    "This is Zorvantis's own query connection; use Cancel in the editor.";

/// The SIDs of every database session one OracleSession has open: its query
/// connection, its pooled sessions and its batch session. Thread-safe.
class OwnSessions {
 public:
  void add(std::int64_t sid);
  void remove(std::int64_t sid);
  bool contains(std::int64_t sid) const;
  std::set<std::int64_t> all() const;

 private:
  mutable std::mutex mu_;
  std::multiset<std::int64_t> sids_;  // Guarded by mu_.
};

/// `conn` with its SID recorded in `own` until it is closed or dropped; the
/// connection is closed and the error answered when its SID cannot be read.
core::Result<std::unique_ptr<Connection>> track_own_session(std::unique_ptr<Connection> conn,
                                                            std::shared_ptr<OwnSessions> own);
/// The same for a session whose SID is known.
std::unique_ptr<Connection> track_own_session(std::unique_ptr<Connection> conn,
                                              std::shared_ptr<OwnSessions> own, std::int64_t sid);

/// Whole up to 4000 bytes; else the longest prefix of at most 4000 bytes that
/// ends between characters, then "…".
std::string cut_query_text(std::string_view text);

/// Oracle's name of a lock mode number; "NONE" for any other.
std::string_view lock_mode_name(std::int64_t mode);

/// One sessions-query row; nothing for a session of `own`.
std::optional<core::MonitorProcess> process_from_row(const core::TextRow& row,
                                                     const std::set<std::int64_t>& own);
/// One locks-query row.
core::LockInfo lock_from_row(const core::TextRow& row);
core::ServerSetting setting_from_row(const core::TextRow& row);
core::LargeTable largest_table_from_row(const core::TextRow& row, std::string_view database);

/// Counts the active, long-running (strictly over `long_running_secs`) and
/// blocked processes.
void count_processes(core::MonitorSnapshot& snapshot, std::uint32_t long_running_secs);

/// The LIKE pattern of a settings search: lower-cased, escaped, "%...%".
std::string settings_pattern(std::string_view search);
/// 1 for 0, at most 1000.
std::int64_t largest_tables_limit(std::uint32_t limit);

/// A permission or not_found failure of a V$ view as the grant it needs.
core::Error monitor_privilege_error(core::Error e);

/// The ALTER SYSTEM statement that cancels (or with `terminate` ends) a session.
std::string kill_statement(std::int64_t sid, std::int64_t serial, bool terminate);

/// The monitor's work on one pooled session. Blocking.
core::Result<core::MonitorSnapshot> monitor_snapshot(Connection& conn, std::string_view version,
                                                     const std::set<std::int64_t>& own,
                                                     std::uint32_t long_running_secs);
core::Result<std::vector<core::ServerSetting>> monitor_settings(Connection& conn,
                                                                std::string_view search);
core::Result<std::vector<core::LargeTable>> monitor_largest_tables(Connection& conn,
                                                                   std::string_view database,
                                                                   std::uint32_t limit);
core::Status monitor_kill(Connection& conn, std::int64_t sid, bool terminate);

}  // namespace zv::engines::oracle
