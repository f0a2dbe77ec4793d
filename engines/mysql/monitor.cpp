/*
 * Answers the monitor's requests for MySQL, MariaDB and SingleStore by running catalog statements
 * over the context's connection and turning the text rows into core types. The flavour picks the
 * tables that are asked for locks and variables. A snapshot fails as a whole when the connection
 * counts or the process list cannot be read; failures around grants, locks or replication become
 * lines in `unavailable` and the rest still arrives. Within a snapshot the process list comes
 * first, the lock waits then attach blockers to its entries, and the counting runs last because it
 * reads both. Settings, table sizes and kill are single statements that share nothing with a
 * snapshot.
 */
#include "engines/mysql/monitor.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "core/redact.h"
#include "core/sql/filter.h"
#include "engines/mysql/catalog_rows.h"

namespace zv::engines::mysql {

using core::Result;

namespace {

// Compared byte for byte with the COMMAND column, so the spelling and case must be the server's
// own.
constexpr std::string_view kIdleCommands[] = {"Sleep", "Daemon", "Binlog Dump", "Binlog Dump GTID"};
constexpr unsigned kUnknownThread = 1094;

// Changes a to z only and ignores the locale; bytes of multi-byte characters pass through
// untouched.
std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && upper_ascii(a) == upper_ascii(b);
}

// The first row's column named `name` (ASCII case ignored); nullopt when absent.
std::optional<std::string> named(const NamedRows& r, std::string_view name) {
  if (r.rows.empty()) return std::nullopt;
  for (std::size_t i = 0; i < r.columns.size(); ++i) {
    if (equal_ignoring_case(r.columns[i], name)) return core::row_opt_text(r.rows.front(), i);
  }
  return std::nullopt;
}

// Accepts a number only when it fills the whole text: "2.5" gives 2.5, while "2.5s" stops short of
// the end and gives nullopt, as do empty and missing text.
std::optional<double> parse_double(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  double v = 0;
  const char* end = text->data() + text->size();
  auto [ptr, ec] = std::from_chars(text->data(), end, v);
  if (ec != std::errc{} || ptr != end) return std::nullopt;
  return v;
}

// Both lock readers return this for SingleStore, and the snapshot puts its message behind "Lock
// waits: " or "Locks: " as a note.
core::Error single_store_locks() {
  return core::Error::unsupported(core::redact_secrets(kSingleStoreLocks));
}

// Each row is a pair of process ids, the waiting one first and the blocking one second, whichever
// flavour answers. The joins are needed because the wait tables name internal threads or
// transactions, not the ids that the process list shows.
Result<std::vector<core::TextRow>> lock_wait_rows(CatalogContext& ctx) {
  switch (ctx.flavour) {
    case Flavour::mysql:
      return ctx.conn.rows(
          "SELECT r.PROCESSLIST_ID, b.PROCESSLIST_ID FROM performance_schema.data_lock_waits w "
          "JOIN "
          "performance_schema.threads r ON r.THREAD_ID = w.REQUESTING_THREAD_ID JOIN "
          "performance_schema.threads b ON b.THREAD_ID = w.BLOCKING_THREAD_ID",
          {});
    case Flavour::mariadb:
      return ctx.conn.rows(
          "SELECT r.trx_mysql_thread_id, b.trx_mysql_thread_id FROM "
          "information_schema.INNODB_LOCK_WAITS w "
          "JOIN information_schema.INNODB_TRX r ON r.trx_id = w.requesting_trx_id JOIN "
          "information_schema.INNODB_TRX b ON b.trx_id = w.blocking_trx_id",
          {});
    case Flavour::singlestore:
      break;
  }
  return single_store_locks();
}

// Both queries give the columns in the order process id, type, mode, status, object, which the
// snapshot reads by position.
Result<std::vector<core::TextRow>> lock_rows(CatalogContext& ctx) {
  switch (ctx.flavour) {
    case Flavour::mysql:
      // The comparison with 'GRANTED' yields 0 for waiting locks and 1 for granted ones, so
      // waiting locks sort first and the limit drops granted ones before them.
      return ctx.conn.rows(
          "SELECT t.PROCESSLIST_ID, l.LOCK_TYPE, l.LOCK_MODE, l.LOCK_STATUS, "
          "CONCAT(l.OBJECT_SCHEMA, '.', "
          "l.OBJECT_NAME) FROM performance_schema.data_locks l JOIN performance_schema.threads t "
          "ON "
          "t.THREAD_ID = l.THREAD_ID ORDER BY l.LOCK_STATUS = 'GRANTED', t.PROCESSLIST_ID LIMIT "
          "500",
          {});
    case Flavour::mariadb:
      // The status is derived here: a lock that appears as requested in the wait table is WAITING,
      // any other is GRANTED. The words match those of the MySQL query, so the caller needs one
      // comparison for both.
      return ctx.conn.rows(
          "SELECT x.trx_mysql_thread_id, l.lock_type, l.lock_mode, IF(EXISTS (SELECT 1 FROM "
          "information_schema.INNODB_LOCK_WAITS w WHERE w.requested_lock_id = l.lock_id), "
          "'WAITING', "
          "'GRANTED'), l.lock_table FROM information_schema.INNODB_LOCKS l JOIN "
          "information_schema.INNODB_TRX x "
          "ON x.trx_id = l.lock_trx_id LIMIT 500",
          {});
    case Flavour::singlestore:
      break;
  }
  return single_store_locks();
}

// Fills `replication` or appends the note of the last failure.
void read_replication(CatalogContext& ctx, core::MonitorSnapshot& snapshot) {
  Result<NamedRows> status = ctx.conn.named_rows("SHOW REPLICA STATUS");
  // Servers differ in which spelling they know, so the older statement is tried after any failure
  // of the newer one. If both fail, the note carries the second error.
  if (!status) status = ctx.conn.named_rows("SHOW SLAVE STATUS");
  if (!status) {
    snapshot.unavailable.push_back(fmt::format("Replication: {}", status.error().message));
    return;
  }
  core::Replication r;
  // A status row means that this server replicates from another. With no row it is taken as a
  // primary, even when nothing replicates from it, and its replicas are counted instead.
  if (!status->rows.empty()) {
    r.role = "replica";
    std::optional<std::string> lag = named(*status, "Seconds_Behind_Source");
    // A missing column and a null value look alike here. A null lag therefore also tries the old
    // name, finds nothing and leaves lag_secs empty rather than zero.
    if (!lag) lag = named(*status, "Seconds_Behind_Master");
    r.lag_secs = parse_double(lag);
    std::optional<std::string> io = named(*status, "Replica_IO_Running");
    if (!io) io = named(*status, "Slave_IO_Running");
    if (io) r.state = fmt::format("IO thread {}", *io);
    snapshot.replication = std::move(r);
    return;
  }
  Result<std::vector<core::TextRow>> replicas = ctx.conn.rows("SHOW REPLICAS", {});
  if (!replicas) replicas = ctx.conn.rows("SHOW SLAVE HOSTS", {});
  if (!replicas) {
    snapshot.unavailable.push_back(fmt::format("Replication: {}", replicas.error().message));
    return;
  }
  r.role = "primary";
  r.replicas = static_cast<std::int64_t>(replicas->size());
  snapshot.replication = std::move(r);
}

}  // namespace

std::string cut_query_text(std::string_view text) {
  if (text.size() <= kMaxQueryTextBytes) return std::string(text);
  std::size_t end = kMaxQueryTextBytes;
  // Back to the start of the character that the cut would split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "\u2026";
}

// Cells are read by position, so the order must match the SELECT in monitor_snapshot. An
// unreadable id becomes 0, while an unreadable time leaves the duration empty.
core::MonitorProcess process_from_row(const core::TextRow& row) {
  core::MonitorProcess p;
  p.pid = cell_i64(row, 0).value_or(0);
  p.user = core::row_opt_text(row, 1);
  p.client = core::row_opt_text(row, 2);
  p.database = core::row_opt_text(row, 3);
  const std::optional<std::string> command = core::row_opt_text(row, 4);
  const std::optional<std::string> state = core::row_opt_text(row, 6);
  p.state = command.value_or("");
  if (state && !state->empty()) p.state = fmt::format("{} \u00b7 {}", *p.state, *state);
  if (const auto secs = cell_i64(row, 5)) {
    // The range is checked before multiplying because signed overflow is undefined; a time outside
    // it leaves the duration empty.
    if (*secs <= INT64_MAX / 1000 && *secs >= INT64_MIN / 1000) p.duration_ms = *secs * 1000;
  }
  if (const auto info = core::row_opt_text(row, 7)) p.query = cut_query_text(*info);
  // A process counts as active unless its command is a known idle one, so a null or unfamiliar
  // command stays active.
  p.active = true;
  if (command) {
    for (std::string_view idle : kIdleCommands) {
      if (*command == idle) p.active = false;
    }
  }
  return p;
}

bool grants_show_every_session(const std::vector<core::TextRow>& grants) {
  for (const core::TextRow& r : grants) {
    const std::string line = upper_ascii(core::row_text(r, 0));
    // The privilege must stand on the same line as the global scope: ALL PRIVILEGES on a single
    // database does not reveal other users' sessions.
    if (line.find(" ON *.*") == std::string::npos) continue;
    if (line.find("ALL PRIVILEGES") != std::string::npos ||
        line.find("PROCESS") != std::string::npos) {
      return true;
    }
  }
  return false;
}

void count_processes(core::MonitorSnapshot& s, std::uint32_t threshold_secs) {
  std::int64_t active = 0, long_running = 0, blocked = 0;
  // Widened before multiplying, since a threshold above 4,294,967 seconds would wrap in 32 bits.
  const std::int64_t threshold_ms = static_cast<std::int64_t>(threshold_secs) * 1000;
  for (const core::MonitorProcess& p : s.processes) {
    if (p.active) {
      ++active;
      // Strictly greater: with a threshold of 10, a process at 10000 ms is not long-running and
      // one at 11000 ms is. Idle processes never get here, however long they have slept.
      if (p.duration_ms && *p.duration_ms > threshold_ms) ++long_running;
    }
    // Counts the process once however many blockers it has, and whether or not it is active.
    if (!p.blocked_by.empty()) ++blocked;
  }
  s.active_queries = active;
  s.long_running = long_running;
  s.blocked = blocked;
}

Result<core::MonitorSnapshot> monitor_snapshot(CatalogContext& ctx, std::string_view version,
                                               std::uint32_t long_running_secs) {
  core::MonitorSnapshot s;
  s.version = std::string(version);
  ZV_ASSIGN_OR_RETURN(std::vector<core::TextRow> threads,
                      ctx.conn.rows("SHOW GLOBAL STATUS LIKE 'Threads_connected'", {}));
  ZV_ASSIGN_OR_RETURN(std::vector<core::TextRow> max,
                      ctx.conn.rows("SELECT @@max_connections", {}));
  // Usage is reported only when both numbers could be read; otherwise `connections` stays empty.
  // SHOW STATUS returns name and value, hence column 1 for the first and column 0 for the second.
  if (!threads.empty() && !max.empty()) {
    const auto used = cell_i64(threads.front(), 1);
    const auto limit = cell_i64(max.front(), 0);
    if (used && limit) s.connections = core::ConnectionUsage{*used, *limit};
  }
  ZV_ASSIGN_OR_RETURN(
      std::vector<core::TextRow> processes,
      ctx.conn.rows("SELECT ID, USER, HOST, DB, COMMAND, TIME, STATE, INFO FROM "
                    "information_schema.PROCESSLIST "
                    "WHERE ID <> CONNECTION_ID() ORDER BY COMMAND = 'Sleep', TIME DESC LIMIT 500",
                    {}));
  s.processes.reserve(processes.size());
  for (const core::TextRow& r : processes) s.processes.push_back(process_from_row(r));

  auto grants = ctx.conn.rows("SHOW GRANTS", {});
  // A failed SHOW GRANTS adds the same note, because a complete list cannot then be assumed.
  if (!grants || !grants_show_every_session(*grants)) s.unavailable.emplace_back(kProcessNote);

  if (auto waits = lock_wait_rows(ctx)) {
    for (const core::TextRow& r : *waits) {
      const auto waiting = cell_i64(r, 0);
      const auto blocking = cell_i64(r, 1);
      // Ids that are null or not numeric are skipped, as there is no process to attach them to.
      if (!waiting || !blocking) continue;
      for (core::MonitorProcess& p : s.processes) {
        if (p.pid != *waiting) continue;
        // Repeated pairs are kept, so a process that waits on the same holder twice lists it
        // twice. A waiter absent from the process list is passed over.
        p.blocked_by.push_back(*blocking);
        break;
      }
    }
  } else {
    s.unavailable.push_back(fmt::format("Lock waits: {}", waits.error().message));
  }

  if (auto locks = lock_rows(ctx)) {
    for (const core::TextRow& r : *locks) {
      core::LockInfo l;
      l.pid = cell_i64(r, 0).value_or(0);
      l.lock_type = core::row_text(r, 1);
      l.mode = core::row_text(r, 2);
      l.granted = core::row_text(r, 3) == "GRANTED";
      l.object = core::row_opt_text(r, 4);
      s.locks.push_back(std::move(l));
    }
  } else {
    s.unavailable.push_back(fmt::format("Locks: {}", locks.error().message));
  }

  // SingleStore is not asked about replication at all, so its snapshot has neither a replication
  // entry nor a note about one.
  if (ctx.flavour != Flavour::singlestore) read_replication(ctx, s);
  count_processes(s, long_running_secs);
  return s;
}

Result<std::vector<core::ServerSetting>> monitor_settings(CatalogContext& ctx,
                                                          std::string_view search) {
  // An empty search matches every variable. Otherwise the wildcards in the search are escaped, so
  // max_conn% becomes %max\_conn\%% and only the outer percent signs act as wildcards.
  const std::string pattern =
      search.empty() ? "%" : fmt::format("%{}%", core::escape_like_pattern(search));
  const std::string_view table = ctx.flavour == Flavour::mysql
                                     ? "performance_schema.global_variables"
                                     : "information_schema.GLOBAL_VARIABLES";
  // Without backslash escapes LIKE has no escape character unless named.
  const std::string sql = fmt::format(
      "SELECT LOWER(VARIABLE_NAME), VARIABLE_VALUE FROM {} WHERE LOWER(VARIABLE_NAME) LIKE "
      "LOWER(?){} ORDER BY 1",
      table, ctx.no_backslash_escapes ? " ESCAPE '\\'" : "");
  const CatalogParam params[] = {pattern};
  ZV_ASSIGN_OR_RETURN(std::vector<core::TextRow> rows, ctx.conn.rows(sql, params));
  std::vector<core::ServerSetting> out;
  out.reserve(rows.size());
  for (const core::TextRow& r : rows) {
    core::ServerSetting setting;
    setting.name = core::row_text(r, 0);
    setting.value = core::row_text(r, 1);
    out.push_back(std::move(setting));
  }
  // The server sorts by its collation, which puts "_" after letters; names
  // are shown in byte order, max_connect_errors before max_connections.
  std::stable_sort(
      out.begin(), out.end(),
      [](const core::ServerSetting& a, const core::ServerSetting& b) { return a.name < b.name; });
  return out;
}

Result<std::vector<core::LargeTable>> monitor_largest_tables(CatalogContext& ctx,
                                                             std::string_view database,
                                                             std::uint32_t limit) {
  // The name is copied once and then both bound to the query and written into each result, so an
  // empty argument still yields tables labelled with the session's database.
  const std::string db(database.empty() ? ctx.session_database : database);
  // Forces the limit into 1 to 1000: 0 becomes 1 and 5000 becomes 1000.
  const std::uint64_t n = std::clamp<std::uint32_t>(limit, 1, kMaxLargestTables);
  const CatalogParam params[] = {db, n};
  ZV_ASSIGN_OR_RETURN(
      std::vector<core::TextRow> rows,
      ctx.conn.rows(
          "SELECT TABLE_NAME, DATA_LENGTH, INDEX_LENGTH, TABLE_ROWS FROM information_schema.TABLES "
          "WHERE TABLE_SCHEMA = ? AND TABLE_TYPE = 'BASE TABLE' ORDER BY DATA_LENGTH + "
          "INDEX_LENGTH DESC LIMIT ?",
          params));
  std::vector<core::LargeTable> out;
  out.reserve(rows.size());
  for (const core::TextRow& r : rows) {
    core::LargeTable t;
    t.object.kind = core::ObjectKind::table;
    t.object.database = db;
    t.object.name = core::row_text(r, 0);
    // Null sizes count as zero, so 100 data bytes with a null index size total 100. The row count
    // stays empty when null, which keeps unknown apart from none.
    t.table_bytes = cell_i64(r, 1).value_or(0);
    t.index_bytes = cell_i64(r, 2).value_or(0);
    t.total_bytes = t.table_bytes + t.index_bytes;
    t.rows = cell_i64(r, 3);
    out.push_back(std::move(t));
  }
  return out;
}

Result<bool> monitor_kill(CatalogContext& ctx, std::int64_t pid, bool terminate) {
  // Refused before any statement is built. Past this point the id is a plain non-negative integer,
  // so its decimal form can go into the SQL text without a parameter.
  if (pid < 0) return core::Error::invalid_input(core::redact_secrets("Not a MySQL process id."));
  const std::string sql = fmt::format("{} {}", terminate ? "KILL CONNECTION" : "KILL QUERY", pid);
  auto done = ctx.conn.rows(sql, {});
  if (done) return true;
  // The error code is text, so the number is compared in decimal form. A process that has already
  // gone is an ordinary false; any other error goes to the caller.
  if (done.error().code == std::to_string(kUnknownThread)) return false;
  return std::move(done).error();
}

}  // namespace zv::engines::mysql
