/*
 * Reads live server state for the PostgreSQL family: sessions, locks, replication, settings, table
 * sizes, and the cancelling of queries or sessions. Each query has a row reader that takes columns
 * by position, so a SELECT list and its reader must change together. The PgSession methods get a
 * client, hold its mutex while they use the connection, and pick the queries and readers by
 * variant. In a snapshot the sessions are read before the locks, because lock rows are matched to
 * them to find who blocks whom, and the totals are counted last. Failed lock or replication reads
 * become notes instead of failing the snapshot.
 */
#include "engines/postgres/monitor.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "core/sql/filter.h"
#include "engines/postgres/catalog.h"
#include "engines/postgres/client_internal.h"
#include "engines/postgres/session.h"

namespace zv::engines::postgres {

using core::Error;
using core::Result;

namespace {

constexpr std::string_view kEllipsis = "\u2026";
constexpr std::string_view kInsufficientPrivilege = "<insufficient privilege>";
constexpr std::int64_t kRedshiftBlockBytes = 1'048'576;
constexpr std::uint32_t kMaxTableLimit = 1000;

// Returns a reference, so callers can bind it without copying as long as the row lives. The static
// null gives a column past the end the same lifetime, and makes a short row read as SQL NULL.
const std::optional<std::string>& at(const CatalogRow& row, std::size_t i) {
  static const std::optional<std::string> kNull;
  return i < row.size() ? row[i] : kNull;
}

Error malformed(std::string_view what) {
  return Error::internal(fmt::format("The server answered an unexpected {} row.", what));
}

// Any other spelling gives no value, which callers that need the flag report as a malformed row
// instead of taking it as false.
std::optional<bool> parse_bool(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  if (*text == "t" || *text == "true") return true;
  if (*text == "f" || *text == "false") return false;
  return std::nullopt;
}

// The whole text must be a number: "1.5s" gives no value because parsing stops before the "s".
std::optional<double> parse_f64(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  double v = 0;
  auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  // "NaN" and "Infinity" read as numbers, but neither is a lag.
  if (ec != std::errc() || ptr != text->data() + text->size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<std::string> cut_optional(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return cut_query_text(*text);
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is needed because std::tolower is undefined for the negative values
  // that a plain char above 0x7F can have.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool same_object(const core::LockInfo& a, const core::LockInfo& b) { return a.object == b.object; }

// Gives the first process with this pid, or null. The pointer goes into the vector, so it must not
// be kept across anything that adds or removes processes.
core::MonitorProcess* process_of(std::vector<core::MonitorProcess>& processes, std::int64_t pid) {
  auto it = std::find_if(processes.begin(), processes.end(),
                         [&](const core::MonitorProcess& p) { return p.pid == pid; });
  return it == processes.end() ? nullptr : &*it;
}

}  // namespace

std::string cut_query_text(std::string_view text) {
  // A text of exactly the limit is returned whole. The ellipsis is added after the cut, so a
  // shortened text can be up to three bytes longer than kMaxQueryTextBytes.
  if (text.size() <= kMaxQueryTextBytes) return std::string(text);
  std::size_t end = kMaxQueryTextBytes;
  // Back to the start of the character that spans the limit.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  std::string out(text.substr(0, end));
  out += kEllipsis;
  return out;
}

// Expects a finished process list: blocked_by must already be filled in from the locks, or the
// blocked total comes out too low. Blocked sessions count even when they are not active.
void count_processes(core::MonitorSnapshot& snapshot, std::uint32_t threshold_secs) {
  // Widened before the multiplication, since a large threshold in milliseconds would wrap in 32
  // bits.
  const std::int64_t limit_ms = static_cast<std::int64_t>(threshold_secs) * 1000;
  std::int64_t active = 0;
  std::int64_t long_running = 0;
  std::int64_t blocked = 0;
  for (const core::MonitorProcess& p : snapshot.processes) {
    if (p.active) {
      ++active;
      // The threshold itself is not long: at 5 seconds, 5000 ms is not counted and 5001 ms is. A
      // process without a duration is never long running.
      if (p.duration_ms && *p.duration_ms > limit_ms) ++long_running;
    }
    if (!p.blocked_by.empty()) ++blocked;
  }
  snapshot.active_queries = active;
  snapshot.long_running = long_running;
  snapshot.blocked = blocked;
}

// --- PostgreSQL and Greenplum ----------------------------------------------

namespace {

constexpr int kWaitEventVersion = 90600;
constexpr int kWaitingVersion = 90200;
constexpr int kBackendTypeVersion = 100000;

// The condition goes straight into a WHERE clause. Servers before 10 have no backend_type column,
// so "true" keeps the clause valid and lets each row through.
std::string_view client_backend_filter(int server_version) {
  return server_version >= kBackendTypeVersion ? "backend_type = 'client backend'" : "true";
}

}  // namespace

std::string connection_count_sql(int server_version) {
  return fmt::format(
      "SELECT (SELECT count(*) FROM pg_stat_activity WHERE {}), current_setting('max_connections')::int8",
      client_backend_filter(server_version));
}

// Builds ten columns in the order pg_process_from_row reads them. Only the wait and blocker
// expressions vary by server, and each variant still fills its column, so the positions stay the
// same.
std::string session_list_sql(PgVariant variant, int server_version) {
  // Joining with || gives NULL when either part is NULL, so a session that waits for nothing has
  // no wait text.
  std::string_view wait = "wait_event_type || ': ' || wait_event";
  std::string_view blockers = "(SELECT array_agg(b::int8) FROM unnest(pg_blocking_pids(pid)) b)";
  if (server_version < kWaitEventVersion) {
    // pg_blocking_pids arrived in 9.6. The typed NULL keeps column 8 in place, and the reader then
    // leaves blocked_by empty.
    blockers = "NULL::int8[]";
    if (variant == PgVariant::Greenplum) {
      wait = "CASE WHEN waiting THEN coalesce(waiting_reason, 'lock') END";
    } else if (server_version >= kWaitingVersion) {
      wait = "CASE WHEN waiting THEN 'lock' END";
    } else {
      wait = "NULL::text";
    }
  }
  // The duration runs from the start of the latest query, or from the connection's start if there
  // was none. For an idle session it is therefore not the time of a running query. The monitoring
  // session leaves itself out by its pid.
  return fmt::format(
      "SELECT pid::int8, usename::text, datname::text, client_addr::text, state, (extract(epoch FROM now() - "
      "coalesce(query_start, backend_start)) * 1000)::int8, query, {}, {}, application_name::text FROM "
      "pg_stat_activity WHERE {} AND pid <> pg_backend_pid() ORDER BY state = 'active' DESC, query_start NULLS LAST LIMIT $1",
      wait, blockers, client_backend_filter(server_version));
}

// One row serves both roles. Column 1 is the delay of a standby and is NULL on a primary, while
// columns 3 and 4 sum up the replicas attached to this server: the largest lag and the distinct
// states. replay_lag exists from 10 on, so older servers give NULL there.
std::string replication_sql(int server_version) {
  return fmt::format(
      "SELECT pg_is_in_recovery(), CASE WHEN pg_is_in_recovery() THEN extract(epoch FROM now() - "
      "pg_last_xact_replay_timestamp())::float8 END, (SELECT count(*) FROM pg_stat_replication), {}, (SELECT "
      "string_agg(DISTINCT state, ', ') FROM pg_stat_replication)",
      server_version >= kBackendTypeVersion
          ? "(SELECT max(extract(epoch FROM replay_lag))::float8 FROM pg_stat_replication)"
          : "NULL::float8");
}

// Waiting locks sort first because false orders before true, so the limit of 500 cuts granted
// locks before waiting ones. Relations are limited to the current database, since regclass can
// name only those. Granted AccessShareLocks on pg_ relations are dropped, because plain catalog
// reads take them all the time.
const std::string_view kPgLocksSql =
    "SELECT l.pid::int8, l.locktype, l.mode, l.granted, CASE WHEN l.relation IS NOT NULL THEN "
    "l.relation::regclass::text END FROM pg_locks l WHERE l.pid IS NOT NULL AND l.pid <> pg_backend_pid() AND "
    "(l.database IS NULL OR l.database = (SELECT oid FROM pg_database WHERE datname = current_database())) AND "
    "(NOT l.granted OR l.locktype IN ('relation', 'transactionid', 'tuple')) AND NOT (l.locktype = 'relation' "
    "AND l.mode = 'AccessShareLock' AND l.granted AND l.relation::regclass::text LIKE 'pg\\_%') ORDER BY "
    "l.granted, l.pid LIMIT 500";

// The five counts are primaries, primaries up, mirrors, mirrors up, and primaries out of sync,
// followed by the list of segments that are down. Content ids below zero belong to the coordinator
// and are left out. A primary counts as out of sync only if it has a mirror, so a cluster without
// mirrors reports none.
const std::string_view kSegmentsSql =
    "SELECT count(*) FILTER (WHERE role = 'p'), count(*) FILTER (WHERE role = 'p' AND status = 'u'), count(*) "
    "FILTER (WHERE role = 'm'), count(*) FILTER (WHERE role = 'm' AND status = 'u'), count(*) FILTER (WHERE role "
    "= 'p' AND mode <> 's' AND EXISTS (SELECT 1 FROM gp_segment_configuration m WHERE m.content = g.content AND "
    "m.role = 'm')), string_agg(CASE WHEN status = 'd' THEN 'seg' || content || ' ' || hostname || ':' || port "
    "END, ', ') FROM gp_segment_configuration g WHERE content >= 0";

// Only the pid is required. The other columns may be NULL and then stay unset, since a session can
// lack a user, a database, a client address or a query.
Result<core::MonitorProcess> pg_process_from_row(const CatalogRow& row) {
  auto pid = parse_i64(at(row, 0));
  if (!pid) return malformed("session");
  core::MonitorProcess p;
  p.pid = *pid;
  p.user = at(row, 1);
  p.database = at(row, 2);
  p.client = at(row, 3);
  p.state = at(row, 4);
  p.duration_ms = parse_i64(at(row, 5));
  // The server's placeholder for a hidden statement is not kept as if it were SQL. pg_snapshot
  // looks at the raw column again to tell the user that statements were hidden.
  if (const auto& q = at(row, 6); q && *q != kInsufficientPrivilege) p.query = cut_query_text(*q);
  p.wait = at(row, 7);
  if (const auto& blockers = at(row, 8)) {
    for (const std::string& b : parse_text_array(*blockers)) {
      if (auto id = parse_i64(b)) p.blocked_by.push_back(*id);
    }
  }
  // An empty name is what libpq sends when the client named itself nothing.
  if (const auto& app = at(row, 9); app && !app->empty()) p.application = *app;
  p.active = p.state == "active";
  return p;
}

Result<core::LockInfo> pg_lock_from_row(const CatalogRow& row) {
  auto pid = parse_i64(at(row, 0));
  auto granted = parse_bool(at(row, 3));
  // The relation in column 4 is not checked, because locks such as those on transaction ids have
  // none.
  if (!pid || !granted || !at(row, 1) || !at(row, 2)) return malformed("lock");
  return core::LockInfo{*pid, *at(row, 1), *at(row, 2), *granted, at(row, 4)};
}

// The role decides which lag column counts. A standby reports its own replay delay from column 1,
// and a primary the largest lag of its replicas from column 3. An unreadable lag stays unset and
// does not fail the row.
Result<core::Replication> replication_from_row(const CatalogRow& row) {
  auto standby = parse_bool(at(row, 0));
  auto replicas = parse_i64(at(row, 2));
  if (!standby || !replicas) return malformed("replication");
  core::Replication r;
  r.replicas = *replicas;
  if (*standby) {
    r.role = "replica";
    r.lag_secs = parse_f64(at(row, 1));
    r.state = "recovering";
  } else {
    r.role = "primary";
    r.lag_secs = parse_f64(at(row, 3));
    r.state = at(row, 4);
  }
  return r;
}

// Turns the counts into one line and leaves out the parts that do not apply. Counts of 4, 3, 4, 4
// and 1 read "3 of 4 primary segments up · 4 of 4 mirrors up · 1 not in sync", with the down list
// after it if there is one.
Result<core::Replication> segments_from_row(const CatalogRow& row) {
  std::int64_t n[5] = {};
  for (std::size_t i = 0; i < 5; ++i) {
    auto v = parse_i64(at(row, i));
    if (!v) return malformed("segment");
    n[i] = *v;
  }
  std::string state = fmt::format("{} of {} primary segments up", n[1], n[0]);
  if (n[2] > 0) state += fmt::format(" \u00b7 {} of {} mirrors up", n[3], n[2]);
  if (n[4] > 0) state += fmt::format(" \u00b7 {} not in sync", n[4]);
  if (const auto& down = at(row, 5)) state += fmt::format(" \u00b7 down: {}", *down);
  core::Replication r;
  r.role = "coordinator";
  // The number of configured mirrors, whether they are up or not.
  r.replicas = n[2];
  r.state = std::move(state);
  return r;
}

// --- CockroachDB -----------------------------------------------------------

const std::string_view kCrdbSessionsSql =
    "SELECT s.pg_backend_pid::int8, s.user_name, q.database, s.client_address, CASE WHEN q.query_id IS NULL THEN "
    "'idle' ELSE coalesce(q.phase, 'executing') END, (extract(epoch FROM now() - coalesce(q.start, "
    "s.session_start)) * 1000)::int8, q.query, s.kv_txn::text FROM crdb_internal.cluster_sessions s LEFT JOIN "
    "crdb_internal.cluster_queries q ON q.session_id = s.session_id WHERE s.status = 'ACTIVE' AND "
    "s.pg_backend_pid <> pg_backend_pid() AND s.application_name NOT LIKE '$ internal%' ORDER BY q.query_id IS "
    "NULL, q.start LIMIT 500";

// The order puts waiting rows before granted ones, so the limit cuts granted rows first. Rows
// without a transaction are left out because they could not be tied to a session.
const std::string_view kCrdbLocksSql =
    "SELECT txn_id::text, lock_key_pretty, lock_strength, granted, schema_name || '.' || table_name, durability "
    "FROM crdb_internal.cluster_locks WHERE txn_id IS NOT NULL ORDER BY granted, lock_key LIMIT 500";

// Besides the process, this records which pid runs which transaction. CockroachDB's lock rows
// carry only a transaction id, so every session row must pass through here before crdb_locks is
// called with the same map.
Result<core::MonitorProcess> crdb_process_from_row(const CatalogRow& row, TxnOwners& owners) {
  auto pid = parse_i64(at(row, 0));
  if (!pid) return malformed("session");
  core::MonitorProcess p;
  p.pid = *pid;
  p.user = at(row, 1);
  p.database = at(row, 2);
  p.client = at(row, 3);
  p.state = at(row, 4);
  p.duration_ms = parse_i64(at(row, 5));
  p.query = cut_optional(at(row, 6));
  // A session whose state is unknown is taken as busy rather than hidden.
  p.active = p.state != "idle";
  if (const auto& txn = at(row, 7)) owners.insert_or_assign(*txn, p.pid);
  return p;
}

// Works in two passes because the query lists waiters before holders. If pid 12 waits for a key
// that pid 7 holds, the first pass notes both, and the second adds 7 to the blocked_by of process
// 12.
Result<std::vector<core::LockInfo>> crdb_locks(std::span<const CatalogRow> rows, const TxnOwners& owners,
                                               std::vector<core::MonitorProcess>& processes) {
  std::vector<core::LockInfo> locks;
  std::map<std::string, std::int64_t, std::less<>> holders;
  std::vector<std::pair<std::string, std::int64_t>> waiters;
  for (const CatalogRow& row : rows) {
    const auto& txn = at(row, 0);
    if (!txn) continue;
    auto owner = owners.find(*txn);
    // A lock whose transaction belongs to none of the listed sessions is skipped, for example one
    // of the monitoring session itself, which the session query leaves out.
    if (owner == owners.end()) continue;
    auto granted = parse_bool(at(row, 3));
    if (!granted) return malformed("lock");
    const std::int64_t pid = owner->second;
    const std::string key = at(row, 1).value_or("");
    if (*granted) {
      // One holder is kept for each key. When several transactions hold the same key, the last row
      // wins, and a waiter names only that one.
      holders.insert_or_assign(key, pid);
    } else {
      waiters.emplace_back(key, pid);
    }
    locks.push_back(core::LockInfo{pid, at(row, 5).value_or("row"), at(row, 2).value_or(""), *granted, at(row, 4)});
  }
  for (const auto& [key, pid] : waiters) {
    auto holder = holders.find(key);
    // Without a known holder the lock still appears in the list, but the waiting process is not
    // marked as blocked.
    if (holder == holders.end()) continue;
    if (core::MonitorProcess* p = process_of(processes, pid)) {
      p->blocked_by.push_back(holder->second);
      p->wait = "lock";
    }
  }
  return locks;
}

// --- Redshift --------------------------------------------------------------

const std::string_view kRedshiftSessionsSql =
    "SELECT s.process::int8, trim(s.user_name)::varchar(128), trim(s.db_name)::varchar(128), r.pid IS NOT NULL, "
    "(CASE WHEN r.pid IS NULL THEN datediff(ms, s.starttime, getdate()) ELSE r.duration / 1000 END)::int8, "
    "trim(r.query)::varchar(600) FROM stv_sessions s LEFT JOIN stv_recents r ON r.pid = s.process AND r.status = "
    "'Running' ORDER BY 4 DESC, 5 DESC LIMIT $1";

const std::string_view kRedshiftLocksSql =
    "SELECT pid::int8, lockable_object_type::varchar(64), lock_mode::varchar(64), granted, relation::int8 FROM "
    "svv_transactions ORDER BY granted, pid LIMIT 500";

// Three outcomes: an error for a row that cannot be read, an empty optional for the monitoring
// session itself, and a process otherwise. The query does not filter out its own session, so that
// is done here.
Result<std::optional<core::MonitorProcess>> redshift_process_from_row(const CatalogRow& row,
                                                                      std::int64_t own_pid) {
  auto pid = parse_i64(at(row, 0));
  auto running = parse_bool(at(row, 3));
  if (!pid || !running) return malformed("session");
  if (*pid == own_pid) return std::optional<core::MonitorProcess>();
  core::MonitorProcess p;
  p.pid = *pid;
  p.user = at(row, 1);
  p.database = at(row, 2);
  p.active = *running;
  p.state = *running ? "running" : "idle";
  p.duration_ms = parse_i64(at(row, 4));
  p.query = cut_optional(at(row, 5));
  return std::optional<core::MonitorProcess>(std::move(p));
}

// Gives each locked relation once, so the name query does not repeat ids: 7, 3, 7 becomes 3, 7.
// The sort is needed because std::unique removes only neighbouring duplicates. Locks without a
// relation id are passed over.
std::vector<std::int64_t> redshift_relation_ids(std::span<const CatalogRow> locks) {
  std::vector<std::int64_t> ids;
  for (const CatalogRow& row : locks) {
    if (auto id = parse_i64(at(row, 4))) ids.push_back(*id);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// The ids must not be empty, because "IN ()" is a syntax error. They are integers, so they can be
// written into the text without quoting.
std::string redshift_names_sql(std::span<const std::int64_t> ids) {
  return fmt::format(
      "SELECT c.oid::int8, n.nspname::text || '.' || c.relname::text FROM pg_class c JOIN pg_namespace n ON n.oid "
      "= c.relnamespace WHERE c.oid IN ({})",
      fmt::join(ids, ", "));
}

// All locks are built first and then compared in pairs, since a holder may come anywhere in the
// list. The compared objects are the names filled in here, so the names map must be complete
// before the call.
Result<std::vector<core::LockInfo>> redshift_locks(std::span<const CatalogRow> rows,
                                                   const std::map<std::int64_t, std::string>& names,
                                                   std::vector<core::MonitorProcess>& processes) {
  std::vector<core::LockInfo> locks;
  locks.reserve(rows.size());
  for (const CatalogRow& row : rows) {
    auto pid = parse_i64(at(row, 0));
    auto granted = parse_bool(at(row, 3));
    if (!pid || !granted) return malformed("lock");
    core::LockInfo l{*pid, at(row, 1).value_or("relation"), at(row, 2).value_or(""), *granted, std::nullopt};
    if (auto id = parse_i64(at(row, 4))) {
      auto name = names.find(*id);
      // A relation missing from the map is shown by its id: 100123 becomes "100123".
      l.object = name != names.end() ? name->second : std::to_string(*id);
    }
    locks.push_back(std::move(l));
  }
  for (const core::LockInfo& waiting : locks) {
    if (waiting.granted) continue;
    core::MonitorProcess* p = process_of(processes, waiting.pid);
    if (!p) continue;
    for (const core::LockInfo& held : locks) {
      // A process that holds one lock on a table and waits for another on the same table is not
      // listed as blocking itself.
      if (held.granted && held.pid != waiting.pid && same_object(held, waiting)) p->blocked_by.push_back(held.pid);
    }
    // Set even when no holder was found in the list, because the ungranted lock alone shows that
    // the process waits.
    p->wait = "lock";
  }
  return locks;
}

// --- Settings, largest tables, kill ------------------------------------------

const std::string_view kPgSettingsSql =
    "SELECT name, setting, unit, category, short_desc FROM pg_settings WHERE $1::text IS NULL OR name ILIKE $1 "
    "ORDER BY category, name";
const std::string_view kCrdbSettingsSql =
    "SELECT variable, value, setting_type, description FROM [SHOW CLUSTER SETTINGS] WHERE $1::text IS NULL OR "
    "variable ILIKE $1 ORDER BY variable";
const std::string_view kPgLargestTablesSql =
    "SELECT n.nspname::text, c.relname::text, c.relkind::text, pg_total_relation_size(c.oid), "
    "COALESCE(pg_relation_size(c.oid), 0), COALESCE(pg_indexes_size(c.oid), 0), c.reltuples::int8 FROM pg_class c "
    "JOIN pg_namespace n ON n.oid = c.relnamespace WHERE c.relkind IN ('r', 'm', 'p') AND n.nspname NOT LIKE "
    "'pg\\_%' AND n.nspname <> 'information_schema' ORDER BY 4 DESC NULLS LAST LIMIT $1";
const std::string_view kRedshiftLargestTablesSql =
    "SELECT trim(\"schema\")::varchar(128), trim(\"table\")::varchar(128), size::int8, tbl_rows::int8 FROM "
    "svv_table_info ORDER BY size DESC LIMIT $1";
const std::string_view kCrdbKillLookupSql =
    "SELECT s.session_id, q.query_id FROM crdb_internal.cluster_sessions s LEFT JOIN crdb_internal.cluster_queries "
    "q ON q.session_id = s.session_id WHERE s.pg_backend_pid = $1 AND s.status = 'ACTIVE' LIMIT 1";

// An empty search becomes NULL, which the "$1::text IS NULL" test in the settings queries takes as
// no filter. Otherwise the percent signs are added after escaping, so they stay wildcards and the
// text can match anywhere in the name.
std::optional<std::string> setting_pattern(std::string_view search) {
  if (search.empty()) return std::nullopt;
  return "%" + core::escape_like_pattern(search) + "%";
}

Result<core::ServerSetting> pg_setting_from_row(const CatalogRow& row) {
  if (!at(row, 0) || !at(row, 1)) return malformed("setting");
  return core::ServerSetting{*at(row, 0), *at(row, 1), at(row, 2), at(row, 3), at(row, 4)};
}

Result<core::ServerSetting> crdb_setting_from_row(const CatalogRow& row) {
  if (!at(row, 0) || !at(row, 1)) return malformed("setting");
  const std::string& name = *at(row, 0);
  // CockroachDB gives no category, so the part before the first dot stands in:
  // "sql.defaults.distsql" falls under "sql". A name without a dot is its own category, since
  // substr with npos takes the whole name. The setting type in column 2 is not passed on.
  return core::ServerSetting{name, *at(row, 1), std::nullopt, name.substr(0, name.find('.')), at(row, 3)};
}

// Filters here because SHOW ALL takes no pattern. The search must already be in lower case, as
// only the name is lowered. A row without a name is dropped like one that does not match.
std::optional<core::ServerSetting> show_all_setting_row(const CatalogRow& row, std::string_view lower_search) {
  const auto& name = at(row, 0);
  if (!name) return std::nullopt;
  if (!lower_search.empty() && lower_ascii(*name).find(lower_search) == std::string::npos) return std::nullopt;
  return core::ServerSetting{*name, at(row, 1).value_or(""), std::nullopt, std::nullopt, at(row, 2)};
}

// A limit of 0 becomes 1, and 5000 becomes 1000.
std::uint32_t bound_table_limit(std::uint32_t limit) { return std::clamp(limit, 1u, kMaxTableLimit); }

// The database name is an identifier inside SHOW RANGES and cannot be a parameter, so it is quoted
// here. Doubling each quote keeps the name from ending early: a"b becomes "a""b".
std::string crdb_largest_tables_sql(std::string_view database) {
  std::string quoted = "\"";
  for (char c : database) {
    quoted += c;
    if (c == '"') quoted += '"';
  }
  quoted += '"';
  // One table can span many ranges, so their sizes are summed per table. table_id is in the GROUP
  // BY because the row count subquery refers to it.
  return fmt::format(
      "SELECT r.schema_name, r.table_name, sum(r.range_size)::int8, (SELECT max(s.estimated_row_count)::int8 FROM "
      "crdb_internal.table_row_statistics s WHERE s.table_id = r.table_id) FROM [SHOW RANGES FROM DATABASE {} WITH "
      "TABLES, DETAILS] r GROUP BY r.schema_name, r.table_name, r.table_id ORDER BY 3 DESC LIMIT $1",
      quoted);
}

namespace {

core::LargeTable table_entry(std::string_view database, const CatalogRow& row, core::ObjectKind kind) {
  core::LargeTable t;
  t.object.kind = kind;
  t.object.database = std::string(database);
  t.object.schema = at(row, 0);
  t.object.name = at(row, 1).value_or("");
  return t;
}

}  // namespace

std::optional<core::LargeTable> pg_table_size_row(const CatalogRow& row, std::string_view database) {
  auto total = parse_i64(at(row, 3));
  // The size is NULL when a table is dropped while the query runs. Such a row is left out instead
  // of being shown as zero bytes.
  if (!total) return std::nullopt;
  core::LargeTable t = table_entry(
      database, row, at(row, 2) == "m" ? core::ObjectKind::materialized_view : core::ObjectKind::table);
  t.total_bytes = *total;
  t.table_bytes = parse_i64(at(row, 4)).value_or(0);
  t.index_bytes = parse_i64(at(row, 5)).value_or(0);
  // A negative reltuples means the table was never analyzed, so the row count stays unset instead
  // of showing -1.
  if (auto rows = parse_i64(at(row, 6)); rows && *rows >= 0) t.rows = *rows;
  return t;
}

std::optional<core::LargeTable> crdb_table_size_row(const CatalogRow& row, std::string_view database) {
  core::LargeTable t = table_entry(database, row, core::ObjectKind::table);
  // The query has one size for the whole table, so it serves as both total and table size, and no
  // index size is given.
  t.total_bytes = t.table_bytes = parse_i64(at(row, 2)).value_or(0);
  t.rows = parse_i64(at(row, 3));
  return t;
}

std::optional<core::LargeTable> redshift_table_size_row(const CatalogRow& row, std::string_view database) {
  core::LargeTable t = table_entry(database, row, core::ObjectKind::table);
  const std::int64_t blocks = parse_i64(at(row, 2)).value_or(0);
  // Sizes come in 1 MB blocks; no table holds 2^43 of them.
  t.total_bytes = t.table_bytes = blocks > std::numeric_limits<std::int64_t>::max() / kRedshiftBlockBytes
                                      ? std::numeric_limits<std::int64_t>::max()
                                      : blocks * kRedshiftBlockBytes;
  t.rows = parse_i64(at(row, 3));
  return t;
}

// Parses as 64 bits and then checks the 32-bit range, so "2147483648" is refused instead of
// wrapping to a negative id. The whole text must be used: "12x" fails because parsing stops at the
// "x", and an empty text fails too.
Result<std::int32_t> pg_process_id(std::string_view decimal) {
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(decimal.data(), decimal.data() + decimal.size(), v);
  if (ec != std::errc() || ptr != decimal.data() + decimal.size() || v < std::numeric_limits<std::int32_t>::min() ||
      v > std::numeric_limits<std::int32_t>::max()) {
    Error e = Error::invalid_input("Not a PostgreSQL process id.");
    e.action.reset();
    return e;
  }
  return static_cast<std::int32_t>(v);
}

std::string_view pg_kill_sql(bool terminate) {
  return terminate ? "SELECT pg_terminate_backend($1)" : "SELECT pg_cancel_backend($1)";
}

// Takes a session id when terminating and a query id otherwise, never a pid. IF EXISTS covers a
// query that ends between the lookup and the cancel.
std::string_view crdb_kill_sql(bool terminate) {
  return terminate ? "CANCEL SESSION $1" : "CANCEL QUERY IF EXISTS $1";
}

// --- PgSession's Monitor ------------------------------------------------------

namespace {

/// One row exactly, or the mapped error of a statement that gave another count.
Result<CatalogRow> one_row(CatalogContext& ctx, std::string_view sql, const core::Params& params = {}) {
  ZV_ASSIGN_OR_RETURN(std::vector<CatalogRow> rows, catalog_query(ctx, sql, params));
  if (rows.size() != 1) {
    return Error::server(fmt::format("The server answered {} rows where one was expected.", rows.size()));
  }
  return std::move(rows.front());
}

/// SHOW ALL in the simple protocol: the data rows as texts.
Result<std::vector<CatalogRow>> simple_rows(CatalogContext& ctx, std::string_view sql) {
  // PQexec needs a terminating zero, which a string_view does not promise.
  const std::string text(sql);
  PgResult r(PQexec(ctx.client.conn(), text.c_str()));
  if (!r || PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
    drain_results(ctx.client.conn());
    return map_pg_error(failure_from_result(r.get(), ctx.client.conn()), ctx.secret);
  }
  std::vector<CatalogRow> rows;
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    CatalogRow row;
    for (int j = 0; j < PQnfields(r.get()); ++j) {
      // PQgetvalue gives an empty string for NULL as well, so NULL has to be asked for separately
      // to keep the two apart.
      if (PQgetisnull(r.get(), i, j)) {
        row.emplace_back();
      } else {
        row.emplace_back(std::string(PQgetvalue(r.get(), i, j), static_cast<std::size_t>(PQgetlength(r.get(), i, j))));
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string lock_note(const Error& e) { return fmt::format("Locks: {}", e.message); }

// The connection count and the sessions are required, and an error there ends the snapshot. Locks
// and replication are extras: their errors go to the unavailable list, and the rest is still
// shown.
core::Status pg_snapshot(CatalogContext& ctx, core::MonitorSnapshot& out) {
  const int version = ctx.flags.server_version;
  const bool greenplum = ctx.flags.variant == PgVariant::Greenplum;
  ZV_ASSIGN_OR_RETURN(CatalogRow count, one_row(ctx, connection_count_sql(version)));
  auto used = parse_i64(at(count, 0));
  auto max = parse_i64(at(count, 1));
  if (!used || !max) return malformed("connection count");
  out.connections = core::ConnectionUsage{*used, *max};

  ZV_ASSIGN_OR_RETURN(std::vector<CatalogRow> sessions,
                      catalog_query(ctx, session_list_sql(ctx.flags.variant, version),
                                    {std::to_string(kMonitorRowLimit)}));
  out.processes.reserve(sessions.size());
  // The server hides other roles' statements, and with them their state.
  bool hidden = false;
  for (const CatalogRow& row : sessions) {
    ZV_ASSIGN_OR_RETURN(core::MonitorProcess p, pg_process_from_row(row));
    // A state without a query also counts as hidden. The raw column is compared because the reader
    // has already removed the placeholder from the process.
    hidden = hidden || at(row, 6) == kInsufficientPrivilege || (p.state && !p.query);
    out.processes.push_back(std::move(p));
  }

  auto locks = catalog_query(ctx, kPgLocksSql);
  if (locks) {
    for (const CatalogRow& row : *locks) {
      auto lock = pg_lock_from_row(row);
      if (!lock) {
        // One unreadable row discards the locks read so far, so a partial list is not taken for
        // the full one.
        out.locks.clear();
        out.unavailable.push_back(lock_note(lock.error()));
        break;
      }
      out.locks.push_back(std::move(*lock));
    }
  } else {
    out.unavailable.push_back(lock_note(locks.error()));
  }

  const std::string_view label = greenplum ? "Segments" : "Replication";
  auto state = one_row(ctx, greenplum ? std::string(kSegmentsSql) : replication_sql(version));
  // A failed query is carried on as a failed Replication, so query and reader errors share the one
  // branch below.
  auto replication = state ? (greenplum ? segments_from_row(*state) : replication_from_row(*state))
                           : Result<core::Replication>(std::move(state).error());
  if (replication) {
    out.replication = std::move(*replication);
  } else {
    out.unavailable.push_back(fmt::format("{}: {}", label, replication.error().message));
  }

  if (hidden) out.unavailable.emplace_back(kHiddenQueryNote);
  return core::ok();
}

core::Status crdb_snapshot(CatalogContext& ctx, core::MonitorSnapshot& out) {
  ZV_ASSIGN_OR_RETURN(std::vector<CatalogRow> sessions, catalog_query(ctx, kCrdbSessionsSql));
  TxnOwners owners;
  for (const CatalogRow& row : sessions) {
    ZV_ASSIGN_OR_RETURN(core::MonitorProcess p, crdb_process_from_row(row, owners));
    out.processes.push_back(std::move(p));
  }
  auto rows = catalog_query(ctx, kCrdbLocksSql);
  // Must follow the session loop: it needs the finished owners map, and it writes blockers into
  // the processes already stored in out.
  auto locks = rows ? crdb_locks(*rows, owners, out.processes)
                    : Result<std::vector<core::LockInfo>>(std::move(rows).error());
  if (locks) {
    out.locks = std::move(*locks);
  } else {
    out.unavailable.push_back(lock_note(locks.error()));
  }
  return core::ok();
}

Result<std::vector<core::LockInfo>> redshift_lock_list(CatalogContext& ctx, std::int64_t own_pid,
                                                       std::vector<core::MonitorProcess>& processes) {
  ZV_ASSIGN_OR_RETURN(std::vector<CatalogRow> rows, catalog_query(ctx, kRedshiftLocksSql));
  // Own locks go first, so their relations are not looked up either. A row with an unreadable pid
  // does not compare equal, stays in, and is reported as malformed by redshift_locks.
  std::erase_if(rows, [&](const CatalogRow& row) { return parse_i64(at(row, 0)) == own_pid; });
  std::map<std::int64_t, std::string> names;
  const std::vector<std::int64_t> ids = redshift_relation_ids(rows);
  if (!ids.empty()) {
    ZV_ASSIGN_OR_RETURN(std::vector<CatalogRow> found, catalog_query(ctx, redshift_names_sql(ids)));
    for (const CatalogRow& row : found) {
      if (auto id = parse_i64(at(row, 0)); id && at(row, 1)) names.insert_or_assign(*id, *at(row, 1));
    }
  }
  return redshift_locks(rows, names, processes);
}

core::Status redshift_snapshot(CatalogContext& ctx, core::MonitorSnapshot& out) {
  // The pid is needed up front, because both the session rows and the lock rows of this connection
  // are filtered by it.
  ZV_ASSIGN_OR_RETURN(CatalogRow own_row, one_row(ctx, "SELECT pg_backend_pid()"));
  auto own_pid = parse_i64(at(own_row, 0));
  if (!own_pid) return malformed("process id");
  ZV_ASSIGN_OR_RETURN(std::vector<CatalogRow> sessions,
                      catalog_query(ctx, kRedshiftSessionsSql, {std::to_string(kMonitorRowLimit)}));
  for (const CatalogRow& row : sessions) {
    ZV_ASSIGN_OR_RETURN(std::optional<core::MonitorProcess> p, redshift_process_from_row(row, *own_pid));
    if (p) out.processes.push_back(std::move(*p));
  }
  // Who blocks whom is worked out only once every lock row and name is in.
  auto locks = redshift_lock_list(ctx, *own_pid, out.processes);
  if (locks) {
    out.locks = std::move(*locks);
  } else {
    out.unavailable.push_back(lock_note(locks.error()));
  }
  return core::ok();
}

}  // namespace

Result<core::MonitorSnapshot> PgSession::snapshot(std::uint32_t long_running_secs) {
  ZV_ASSIGN_OR_RETURN(std::shared_ptr<PgClient> client, client_for_database(""));
  // Catalog reads share the connection; libpq serves one at a time.
  std::lock_guard lock(client->mu);
  CatalogContext ctx{*client, catalog_flags(*client, variant_, pre_v10_), secret()};
  core::MonitorSnapshot out;
  out.version = server_.version;
  if (variant_ == PgVariant::CockroachDb) {
    ZV_TRY(crdb_snapshot(ctx, out));
  } else if (variant_ == PgVariant::Redshift) {
    ZV_TRY(redshift_snapshot(ctx, out));
  } else {
    ZV_TRY(pg_snapshot(ctx, out));
  }
  // Comes after the variant's part, which fills in the blocked_by lists that are counted here.
  count_processes(out, long_running_secs);
  return out;
}

// Redshift is read with SHOW ALL and filtered row by row, while the other variants filter in the
// query. One malformed row fails the call there, but on Redshift a row without a name is just
// skipped.
Result<std::vector<core::ServerSetting>> PgSession::server_settings(std::string_view search) {
  ZV_ASSIGN_OR_RETURN(std::shared_ptr<PgClient> client, client_for_database(""));
  std::lock_guard lock(client->mu);
  CatalogContext ctx{*client, catalog_flags(*client, variant_, pre_v10_), secret()};
  std::vector<core::ServerSetting> out;
  if (variant_ == PgVariant::Redshift) {
    ZV_ASSIGN_OR_RETURN(std::vector<CatalogRow> rows, simple_rows(ctx, "SHOW ALL"));
    const std::string lower = lower_ascii(search);
    for (const CatalogRow& row : rows) {
      if (auto s = show_all_setting_row(row, lower)) out.push_back(std::move(*s));
    }
    return out;
  }
  const bool crdb = variant_ == PgVariant::CockroachDb;
  ZV_ASSIGN_OR_RETURN(std::vector<CatalogRow> rows,
                      catalog_query(ctx, crdb ? kCrdbSettingsSql : kPgSettingsSql, {setting_pattern(search)}));
  out.reserve(rows.size());
  for (const CatalogRow& row : rows) {
    ZV_ASSIGN_OR_RETURN(core::ServerSetting s, crdb ? crdb_setting_from_row(row) : pg_setting_from_row(row));
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::vector<core::LargeTable>> PgSession::largest_tables(std::string_view database, std::uint32_t limit) {
  // The name falls back to the session's own database. It labels each result and, for CockroachDB,
  // also goes into the query.
  const std::string name(database.empty() ? std::string_view(server_.database) : database);
  ZV_ASSIGN_OR_RETURN(std::shared_ptr<PgClient> client, client_for_database(database));
  std::lock_guard lock(client->mu);
  CatalogContext ctx{*client, catalog_flags(*client, variant_, pre_v10_), secret()};
  const core::Params params{std::to_string(bound_table_limit(limit))};
  // Its type comes from pg_table_size_row, so all three readers must have the same signature. The
  // query and the reader have to be switched together, because their columns differ.
  auto read = pg_table_size_row;
  std::string sql(kPgLargestTablesSql);
  if (variant_ == PgVariant::CockroachDb) {
    sql = crdb_largest_tables_sql(name);
    read = crdb_table_size_row;
  } else if (variant_ == PgVariant::Redshift) {
    sql = kRedshiftLargestTablesSql;
    read = redshift_table_size_row;
  }
  ZV_ASSIGN_OR_RETURN(std::vector<CatalogRow> rows, catalog_query(ctx, sql, params));
  std::vector<core::LargeTable> out;
  out.reserve(rows.size());
  for (const CatalogRow& row : rows) {
    // Rows the reader turns down are left out, so the result can be shorter than the limit.
    if (auto t = read(row, name)) out.push_back(std::move(*t));
  }
  return out;
}

bool PgSession::valid_process_id(std::string_view process_id) const {
  // Process ids are signed on the server's side; the range is checked when killing.
  if (!process_id.empty() && process_id.front() == '-') process_id.remove_prefix(1);
  return core::Monitor::valid_process_id(process_id);
}

// True means the server was told to act, and false that there was nothing to act on or that the
// server answered false. CockroachDB takes two steps, because its statements need a session or
// query id that must first be looked up by pid.
Result<bool> PgSession::kill_process(std::string_view process_id, bool terminate) {
  std::optional<std::int32_t> pid;
  if (variant_ != PgVariant::CockroachDb) {
    // Checked before any connection opens: nothing is sent for an id out of range.
    ZV_ASSIGN_OR_RETURN(std::int32_t checked, pg_process_id(process_id));
    pid = checked;
  }
  ZV_ASSIGN_OR_RETURN(std::shared_ptr<PgClient> client, client_for_database(""));
  std::lock_guard lock(client->mu);
  CatalogContext ctx{*client, catalog_flags(*client, variant_, pre_v10_), secret()};
  if (variant_ == PgVariant::CockroachDb) {
    ZV_ASSIGN_OR_RETURN(std::vector<CatalogRow> rows,
                        catalog_query(ctx, kCrdbKillLookupSql, {std::string(process_id)}));
    // No row means no active session has this pid, which is an error for a cancel as well as for a
    // terminate.
    if (rows.empty() || !at(rows.front(), 0)) {
      Error e = Error::not_found("The session has already ended.");
      e.action.reset();
      return e;
    }
    const std::optional<std::string>& query_id = at(rows.front(), 1);
    // The session exists but runs no query, so there is nothing to cancel. Terminating goes on,
    // since it needs only the session id.
    if (!terminate && !query_id) return false;
    ZV_TRY(catalog_query(ctx, crdb_kill_sql(terminate), {terminate ? at(rows.front(), 0) : query_id}));
    return true;
  }
  ZV_ASSIGN_OR_RETURN(CatalogRow row, one_row(ctx, pg_kill_sql(terminate), {std::to_string(*pid)}));
  auto done = parse_bool(at(row, 0));
  if (!done) return malformed("signal");
  return *done;
}

}  // namespace zv::engines::postgres
