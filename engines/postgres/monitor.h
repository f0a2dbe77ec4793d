#pragma once

// The server monitor of the PostgreSQL family: the statements of each
// variant and the pure readers that turn their rows into the monitor's
// records. Not part of the library's interface: PgSession's Monitor
// operations (monitor.cpp) run the statements on a catalog connection.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/adapter.h"
#include "engines/postgres/catalog_rows.h"
#include "engines/postgres/variant.h"

namespace zv::engines::postgres {

/// Both lists of a snapshot stop at this many rows.
inline constexpr std::int64_t kMonitorRowLimit = 500;
/// Query texts longer than this many bytes are cut.
inline constexpr std::size_t kMaxQueryTextBytes = 4000;
inline constexpr std::string_view kHiddenQueryNote =
    "Query text of other roles' sessions needs the pg_read_all_stats role.";

/// Whole up to 4000 bytes; else the longest prefix of at most 4000 bytes that
/// ends between characters, then "…".
std::string cut_query_text(std::string_view text);

/// The counters over the final process list: running, running longer than
/// `threshold_secs`, blocked.
void count_processes(core::MonitorSnapshot& snapshot, std::uint32_t threshold_secs);

// --- PostgreSQL and Greenplum ----------------------------------------------

/// The statements of the activity view, chosen by server_version_num: the
/// wait columns and pg_blocking_pids from 9.6, `waiting` before it
/// (`waiting_reason` only on Greenplum), backend_type from 10.
std::string connection_count_sql(int server_version);
std::string session_list_sql(PgVariant variant, int server_version);
/// replay_lag exists from 10; earlier standbys report no lag.
std::string replication_sql(int server_version);
extern const std::string_view kPgLocksSql;
extern const std::string_view kSegmentsSql;

/// A row of the session list (pid, user, database, client, state, duration,
/// query, wait, blockers as an int8 array).
core::Result<core::MonitorProcess> pg_process_from_row(const CatalogRow& row);
core::Result<core::LockInfo> pg_lock_from_row(const CatalogRow& row);
/// The recovery flag, standby lag, standby count, largest replay lag and
/// states of the replication row.
core::Result<core::Replication> replication_from_row(const CatalogRow& row);
/// Primaries, primaries up, mirrors, mirrors up, out of sync, down list.
core::Result<core::Replication> segments_from_row(const CatalogRow& row);

// --- CockroachDB -----------------------------------------------------------

extern const std::string_view kCrdbSessionsSql;
extern const std::string_view kCrdbLocksSql;

/// Transaction id to the pid of the listed session that runs it.
using TxnOwners = std::map<std::string, std::int64_t, std::less<>>;

/// A session row; notes its transaction in `owners`.
core::Result<core::MonitorProcess> crdb_process_from_row(const CatalogRow& row, TxnOwners& owners);
/// The lock rows of listed sessions as locks, and who blocks whom in
/// `processes`; rows of other transactions are dropped.
core::Result<std::vector<core::LockInfo>> crdb_locks(std::span<const CatalogRow> rows, const TxnOwners& owners,
                                                     std::vector<core::MonitorProcess>& processes);

// --- Redshift --------------------------------------------------------------

extern const std::string_view kRedshiftSessionsSql;
extern const std::string_view kRedshiftLocksSql;

/// A session row; none for the monitor's own process.
core::Result<std::optional<core::MonitorProcess>> redshift_process_from_row(const CatalogRow& row,
                                                                            std::int64_t own_pid);
/// The distinct relation ids of the lock rows, ascending.
std::vector<std::int64_t> redshift_relation_ids(std::span<const CatalogRow> locks);
/// The name lookup for `ids` (server-returned integers, written in decimal).
std::string redshift_names_sql(std::span<const std::int64_t> ids);
/// The lock rows as locks (objects named from `names`, else the id in
/// decimal), and who blocks whom in `processes`.
core::Result<std::vector<core::LockInfo>> redshift_locks(std::span<const CatalogRow> rows,
                                                         const std::map<std::int64_t, std::string>& names,
                                                         std::vector<core::MonitorProcess>& processes);

// --- Settings, largest tables, kill ------------------------------------------

extern const std::string_view kPgSettingsSql;
extern const std::string_view kCrdbSettingsSql;
extern const std::string_view kPgLargestTablesSql;
extern const std::string_view kRedshiftLargestTablesSql;
extern const std::string_view kCrdbKillLookupSql;

/// "%{}%" around the escaped search; none without a search.
std::optional<std::string> setting_pattern(std::string_view search);
core::Result<core::ServerSetting> pg_setting_from_row(const CatalogRow& row);
/// The category is the name up to its first dot.
core::Result<core::ServerSetting> crdb_setting_from_row(const CatalogRow& row);
/// A SHOW ALL row, kept when its lower-cased name holds `lower_search`.
std::optional<core::ServerSetting> show_all_setting_row(const CatalogRow& row, std::string_view lower_search);

/// 0 asks for one table, more than 1000 for 1000.
std::uint32_t bound_table_limit(std::uint32_t limit);
/// The ranges statement of one database, its name quoted.
std::string crdb_largest_tables_sql(std::string_view database);
/// None for a table whose size is unknown (dropped while measured).
std::optional<core::LargeTable> pg_table_size_row(const CatalogRow& row, std::string_view database);
std::optional<core::LargeTable> crdb_table_size_row(const CatalogRow& row, std::string_view database);
std::optional<core::LargeTable> redshift_table_size_row(const CatalogRow& row, std::string_view database);

/// The pid as the server's 32-bit process id; invalid_input "Not a
/// PostgreSQL process id." outside that range.
core::Result<std::int32_t> pg_process_id(std::string_view decimal);
/// The statement that signals a process.
std::string_view pg_kill_sql(bool terminate);
std::string_view crdb_kill_sql(bool terminate);

}  // namespace zv::engines::postgres
