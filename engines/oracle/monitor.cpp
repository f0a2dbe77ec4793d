#include "engines/oracle/monitor.h"

#include <utility>

#include <fmt/format.h>

#include "core/sql/filter.h"
#include "core/text.h"
#include "engines/oracle/errors.h"
#include "engines/oracle/server_info.h"
#include "engines/oracle/statements.h"
#include "engines/oracle/text_rows.h"

namespace zv::engines::oracle {

namespace {

// Item `n` of a row, counted from 1 as the select lists are read.
std::optional<std::string> item(const core::TextRow& row, std::size_t n) {
  return core::row_opt_text(row, n - 1);
}
std::optional<std::int64_t> item_i64(const core::TextRow& row, std::size_t n) {
  return core::row_i64(row, n - 1);
}

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

void OwnSessions::add(std::int64_t sid) {
  std::lock_guard lock(mu_);
  sids_.insert(sid);
}

void OwnSessions::remove(std::int64_t sid) {
  std::lock_guard lock(mu_);
  if (auto it = sids_.find(sid); it != sids_.end()) sids_.erase(it);
}

bool OwnSessions::contains(std::int64_t sid) const {
  std::lock_guard lock(mu_);
  return sids_.contains(sid);
}

std::set<std::int64_t> OwnSessions::all() const {
  std::lock_guard lock(mu_);
  return {sids_.begin(), sids_.end()};
}

namespace {

// Forwards every call; the SID leaves the set when the session ends.
class OwnConnection final : public Connection {
 public:
  OwnConnection(std::unique_ptr<Connection> inner, std::shared_ptr<OwnSessions> own,
                std::int64_t sid)
      : inner_(std::move(inner)), own_(std::move(own)), sid_(sid) {
    own_->add(sid_);
  }
  ~OwnConnection() override { forget(); }

  DbResult<std::unique_ptr<Statement>> prepare(std::string_view sql,
                                               const PrepareOptions& options) override {
    return inner_->prepare(sql, options);
  }
  DbStatus commit() override { return inner_->commit(); }
  DbStatus rollback() override { return inner_->rollback(); }
  DbStatus break_execution() override { return inner_->break_execution(); }
  DbResult<bool> transaction_in_progress() override { return inner_->transaction_in_progress(); }
  bool server_status_normal() override { return inner_->server_status_normal(); }
  DbResult<std::string> server_banner() override { return inner_->server_banner(); }
  DbResult<std::string> server_version() override { return inner_->server_version(); }
  DbStatus ping() override { return inner_->ping(); }
  void close() override {
    inner_->close();
    forget();
  }

 private:
  void forget() {
    if (std::exchange(tracked_, false)) own_->remove(sid_);
  }

  std::unique_ptr<Connection> inner_;
  std::shared_ptr<OwnSessions> own_;
  std::int64_t sid_;
  bool tracked_ = true;
};

}  // namespace

core::Result<std::unique_ptr<Connection>> track_own_session(std::unique_ptr<Connection> conn,
                                                            std::shared_ptr<OwnSessions> own) {
  auto row = query_first_text_row(*conn, kSessionSidSql, {});
  std::optional<std::int64_t> sid = row && *row ? item_i64(**row, 1) : std::nullopt;
  if (!sid) {
    conn->close();
    if (!row) return std::unexpected(std::move(row).error());
    return std::unexpected(core::Error::internal("The session's SID could not be read."));
  }
  return track_own_session(std::move(conn), std::move(own), *sid);
}

std::unique_ptr<Connection> track_own_session(std::unique_ptr<Connection> conn,
                                              std::shared_ptr<OwnSessions> own, std::int64_t sid) {
  return std::make_unique<OwnConnection>(std::move(conn), std::move(own), sid);
}

const std::string& largest_tables_sql() {
  static const std::string sql = [] {
    const std::string table_bytes =
        "NVL((SELECT SUM(s.bytes) FROM user_segments s WHERE  s.segment_name = t.table_name), 0)";
    const std::string index_bytes =
        "NVL((SELECT SUM(s.bytes) FROM user_segments s JOIN all_indexes i ON i.index_name = "
        "s.segment_name WHERE  i.table_owner = t.owner AND i.table_name = t.table_name), 0)";
    return fmt::format(
        "SELECT t.owner, t.table_name, {0}, {1}, t.num_rows FROM all_tables t WHERE t.owner = "
        "USER ORDER BY {0} + {1} DESC FETCH FIRST :1 ROWS ONLY",
        table_bytes, index_bytes);
  }();
  return sql;
}

std::string cut_query_text(std::string_view text) {
  if (text.size() <= kMaxQueryTextBytes) return std::string(text);
  std::size_t end = kMaxQueryTextBytes;
  // Back to the first byte of the character that byte 4000 belongs to.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "\u2026";
}

std::string_view lock_mode_name(std::int64_t mode) {
  switch (mode) {
    case 1:
      return "NULL";
    case 2:
      return "ROW SHARE";
    case 3:
      return "ROW EXCLUSIVE";
    case 4:
      return "SHARE";
    case 5:
      return "SHARE ROW EXCLUSIVE";
    case 6:
      return "EXCLUSIVE";
    default:
      return "NONE";
  }
}

std::optional<core::MonitorProcess> process_from_row(const core::TextRow& row,
                                                     const std::set<std::int64_t>& own) {
  const auto sid = item_i64(row, 1);
  if (sid && own.contains(*sid)) return std::nullopt;
  core::MonitorProcess p;
  p.pid = sid.value_or(0);
  p.user = item(row, 2);
  p.database = item(row, 3);
  p.client = item(row, 4);
  if (auto status = item(row, 5)) p.state = ascii_lower(*status);
  p.duration_ms = item_i64(row, 6);
  if (auto q = item(row, 7)) p.query = cut_query_text(*q);
  const auto wait_class = item(row, 10);
  const bool idle = wait_class == "Idle";
  if (!idle) p.wait = item(row, 8);
  if (auto blocker = item_i64(row, 9)) p.blocked_by.push_back(*blocker);
  p.active = p.state == "active" && !idle;
  return p;
}

core::LockInfo lock_from_row(const core::TextRow& row) {
  core::LockInfo l;
  l.pid = item_i64(row, 1).value_or(0);
  l.lock_type = item(row, 2).value_or("");
  const auto held = item_i64(row, 3);
  const auto request = item_i64(row, 4);
  if (request && *request > 0)
    l.mode = lock_mode_name(*request);
  else
    l.mode = held ? lock_mode_name(*held) : "NONE";
  l.granted = !request || *request == 0;
  l.object = item(row, 5);
  return l;
}

core::ServerSetting setting_from_row(const core::TextRow& row) {
  core::ServerSetting s;
  s.name = item(row, 1).value_or("");
  s.value = item(row, 2).value_or("");
  s.description = item(row, 3);
  s.category = item(row, 4);
  return s;
}

core::LargeTable largest_table_from_row(const core::TextRow& row, std::string_view database) {
  core::LargeTable t;
  t.object.database = std::string(database);
  t.object.schema = item(row, 1);
  t.object.name = item(row, 2).value_or("");
  t.object.kind = core::ObjectKind::table;
  t.table_bytes = item_i64(row, 3).value_or(0);
  t.index_bytes = item_i64(row, 4).value_or(0);
  t.total_bytes = t.table_bytes + t.index_bytes;
  t.rows = item_i64(row, 5);
  return t;
}

void count_processes(core::MonitorSnapshot& snap, std::uint32_t long_running_secs) {
  const std::int64_t threshold_ms = static_cast<std::int64_t>(long_running_secs) * 1000;
  std::int64_t active = 0, long_running = 0, blocked = 0;
  for (const auto& p : snap.processes) {
    if (p.active) ++active;
    if (p.active && p.duration_ms && *p.duration_ms > threshold_ms) ++long_running;
    if (!p.blocked_by.empty()) ++blocked;
  }
  snap.active_queries = active;
  snap.long_running = long_running;
  snap.blocked = blocked;
}

std::string settings_pattern(std::string_view search) {
  return fmt::format("%{}%", core::escape_like_pattern(core::unicode_lower(search)));
}

std::int64_t largest_tables_limit(std::uint32_t limit) {
  if (limit == 0) return 1;
  return std::min(limit, kMaxLargestTables);
}

core::Error monitor_privilege_error(core::Error e) {
  if (e.kind != core::ErrorKind::permission && e.kind != core::ErrorKind::not_found) return e;
  core::Error out =
      core::Error::permission("Monitoring reads the V$ views, which need SELECT_CATALOG_ROLE.");
  out.action = "Ask a DBA to grant SELECT_CATALOG_ROLE to this user.";
  return out;
}

std::string kill_statement(std::int64_t sid, std::int64_t serial, bool terminate) {
  return terminate ? fmt::format("ALTER SYSTEM KILL SESSION '{},{}' IMMEDIATE", sid, serial)
                   : fmt::format("ALTER SYSTEM CANCEL SQL '{},{}'", sid, serial);
}

core::Result<core::MonitorSnapshot> monitor_snapshot(Connection& conn, std::string_view version,
                                                     const std::set<std::int64_t>& own,
                                                     std::uint32_t long_running_secs) {
  core::MonitorSnapshot snap;
  snap.version = std::string(version);
  auto sessions = query_text_rows(conn, kSessionsSql, {});
  if (!sessions) return std::unexpected(monitor_privilege_error(std::move(sessions).error()));
  for (const auto& row : *sessions)
    if (auto p = process_from_row(row, own)) snap.processes.push_back(std::move(*p));

  ZV_ASSIGN_OR_RETURN(auto counters, query_first_text_row(conn, kCountersSql, {}));
  if (counters) {
    const auto used = item_i64(*counters, 1), max = item_i64(*counters, 2);
    if (used && max) snap.connections = core::ConnectionUsage{*used, *max};
  }

  auto locks = query_text_rows(conn, kLocksSql, {});
  if (locks) {
    for (const auto& row : *locks) snap.locks.push_back(lock_from_row(row));
  } else {
    snap.unavailable.push_back(fmt::format("Locks: {}", locks.error().message));
  }

  count_processes(snap, long_running_secs);
  return snap;
}

core::Result<std::vector<core::ServerSetting>> monitor_settings(Connection& conn,
                                                                std::string_view search) {
  auto rows = query_text_rows(conn, kSettingsSql, {settings_pattern(search)});
  if (!rows) return std::unexpected(monitor_privilege_error(std::move(rows).error()));
  std::vector<core::ServerSetting> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) out.push_back(setting_from_row(row));
  return out;
}

core::Result<std::vector<core::LargeTable>> monitor_largest_tables(Connection& conn,
                                                                   std::string_view database,
                                                                   std::uint32_t limit) {
  ZV_ASSIGN_OR_RETURN(auto rows,
                      query_text_rows(conn, largest_tables_sql(), {largest_tables_limit(limit)}));
  std::vector<core::LargeTable> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(largest_table_from_row(row, database));
  return out;
}

core::Status monitor_kill(Connection& conn, std::int64_t sid, bool terminate) {
  // The serial is read now, not carried from the snapshot (a process has no
  // field for it): a SID the server has handed to a new session since the
  // user looked ends that newer session. The window is this call's length.
  auto serial_row = query_first_text_row(conn, kSerialSql, {sid});
  if (!serial_row) return std::unexpected(monitor_privilege_error(std::move(serial_row).error()));
  const auto serial = *serial_row ? item_i64(**serial_row, 1) : std::nullopt;
  if (!serial) return std::unexpected(core::Error::not_found("The session has already ended."));
  const std::string sql = kill_statement(sid, *serial, terminate);
  auto stmt = prepare_and_bind(conn, sql, {}, false, 0);
  if (!stmt) return std::unexpected(map_oracle_error(stmt.error()));
  if (auto ran = (*stmt)->execute(); !ran) return std::unexpected(map_oracle_error(ran.error()));
  return {};
}

}  // namespace zv::engines::oracle
