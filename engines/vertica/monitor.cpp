/*
 * Reads sessions, locks, limits and table sizes from Vertica's monitoring tables and shapes them
 * for the shared monitor types. The functions that take a connection run the queries, and the
 * build functions work purely on rows already fetched. Rows are read by column index, so a SELECT
 * list and the indexes that read it must change together. Sessions are known to callers by a
 * number hashed from their text id, which the kill path recomputes to find the session again.
 */
#include "engines/vertica/monitor.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "core/document.h"
#include "core/redact.h"
#include "core/sql/filter.h"

namespace zv::engines::vertica {

using core::Error;
using core::Result;

namespace {

// Columns 0 to 6 are read by position in build_snapshot and vertica_kill. False sorts before true,
// so sessions running a statement come first, oldest start first, and survive the cap of
// kMaxProcesses. The monitor's own session is left out.
constexpr std::string_view kSessionsSql =
    "SELECT session_id, user_name, client_hostname, transaction_id, statement_id, "
    "DATEDIFF('millisecond', statement_start, CLOCK_TIMESTAMP()), current_statement FROM "
    "v_monitor.sessions WHERE session_id <> CURRENT_SESSION() ORDER BY current_statement = '', "
    "statement_start";
// Locks still waiting sort first, so the limit cuts granted ones before them.
constexpr std::string_view kLocksSql =
    "SELECT transaction_id, object_name, lock_mode, lock_scope, grant_timestamp IS NOT NULL FROM "
    "v_monitor.locks ORDER BY grant_timestamp IS NOT NULL, transaction_id LIMIT 500";
constexpr std::string_view kMaxSql =
    "SELECT MAX(current_value) FROM v_monitor.configuration_parameters WHERE parameter_name = "
    "'MaxClientSessions'";
constexpr std::size_t kMaxProcesses = 500;
constexpr std::size_t kQueryBytes = 4000;

// Cut at a character boundary at or before `n` bytes, with an ellipsis.
std::string cut_text(std::string text, std::size_t n) {
  if (text.size() <= n) return text;
  // text[end] is the first byte to be dropped. If it is a UTF-8 continuation byte, the cut would
  // split a character, so end moves back to that character's start. With bytes 61 C3 A9 and n = 2,
  // end goes from 2 to 1 and only "a" is kept. The ellipsis comes on top of the n bytes.
  std::size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text + "\xE2\x80\xA6";
}

bool credential_like(std::string_view name) {
  std::string lower(name);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static constexpr std::array<std::string_view, 6> kWords = {"auth",   "pswd",       "password",
                                                             "secret", "credential", "key"};
  return std::any_of(kWords.begin(), kWords.end(),
                     [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

}  // namespace

// Mixes each byte in by xor and multiplication, with unsigned wraparound, so the same id gives the
// same number on every call. The id cannot be read back from it, which is why vertica_kill hashes
// the listed sessions again.
std::int64_t session_pid(std::string_view session_id) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : session_id) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  // Keeps the low 53 bits, so the result is never negative and a double can hold it exactly.
  return static_cast<std::int64_t>(h & 0x1FFFFFFFFFFFFFULL);
}

core::MonitorSnapshot build_snapshot(const std::vector<TextRow>& sessions,
                                     const std::vector<TextRow>& locks,
                                     const std::optional<std::string>& locks_failure,
                                     std::optional<std::int64_t> max_sessions,
                                     std::uint32_t long_running_secs, const std::string& version,
                                     const std::string& database) {
  core::MonitorSnapshot snap;
  snap.version = version;
  // A failed lock query becomes a note in the snapshot; the sessions are still reported.
  if (locks_failure) snap.unavailable.push_back("Locks: " + *locks_failure);
  for (const auto& lock : locks) {
    const std::string tx = core::row_text(lock, 0);
    const TextRow* holder = nullptr;
    for (const auto& s : sessions) {
      // Locks name a transaction, not a session, so the two are joined on the transaction id.
      // Sessions without one never match.
      if (auto t = core::row_opt_text(s, 3); t && *t == tx) {
        holder = &s;
        break;
      }
    }
    // A lock whose transaction belongs to no listed session, such as the monitor's own, is
    // dropped.
    if (!holder) continue;
    core::LockInfo l;
    l.pid = session_pid(core::row_text(*holder, 0));
    l.lock_type = core::row_text(lock, 3);
    l.mode = core::row_text(lock, 2);
    l.object = core::row_opt_text(lock, 1);
    l.granted = core::row_bool(lock, 4);
    snap.locks.push_back(std::move(l));
  }
  std::int64_t active = 0, long_running = 0, blocked = 0;
  // The cap applies to the process list and the three counters, while the locks above were matched
  // against all the sessions.
  for (std::size_t i = 0; i < sessions.size() && i < kMaxProcesses; ++i) {
    const auto& s = sessions[i];
    core::MonitorProcess p;
    p.pid = session_pid(core::row_text(s, 0));
    const auto statement = core::row_opt_text(s, 6);
    p.active = statement && !statement->empty();
    p.user = core::row_opt_text(s, 1);
    p.client = core::row_opt_text(s, 2);
    p.database = database;
    // Without a statement, an open transaction id tells "idle in transaction" from plain "idle".
    p.state = p.active ? "active" : core::row_opt_text(s, 3) ? "idle in transaction" : "idle";
    if (p.active) {
      p.duration_ms = core::row_i64(s, 5);
      // Another session's statement may carry a password: redacted before the cut.
      p.query = cut_text(core::redact_secrets(*statement), kQueryBytes);
    }
    // Holds pointers into snap.locks, so nothing may be added to that vector while they are in
    // use.
    std::vector<const core::LockInfo*> waiting;
    for (const auto& l : snap.locks)
      if (l.pid == p.pid && !l.granted) waiting.push_back(&l);
    if (!waiting.empty()) {
      p.wait = "Lock: " + waiting[0]->mode + " " + waiting[0]->object.value_or("");
      // Blockers are other sessions with a granted lock on an object this one waits for. If pid 10
      // waits on table t and pid 20 holds t, then 20 goes into the blocked_by of 10.
      for (const auto& l : snap.locks) {
        if (!l.granted || l.pid == p.pid) continue;
        if (std::any_of(waiting.begin(), waiting.end(),
                        [&](const core::LockInfo* w) { return w->object == l.object; }))
          p.blocked_by.push_back(l.pid);
      }
    }
    if (p.active) ++active;
    // Strictly greater: with a limit of 10 seconds, 10000 ms does not count and 10001 does.
    // Widening before the multiplication avoids a 32-bit wrap.
    if (p.active && p.duration_ms &&
        *p.duration_ms > static_cast<std::int64_t>(long_running_secs) * 1000)
      ++long_running;
    if (!p.blocked_by.empty()) ++blocked;
    snap.processes.push_back(std::move(p));
  }
  snap.active_queries = active;
  snap.long_running = long_running;
  snap.blocked = blocked;
  // The added one is the monitor's own session, which kSessionsSql filters out. Without a known
  // maximum, the usage stays unset.
  if (max_sessions)
    snap.connections =
        core::ConnectionUsage{static_cast<std::int64_t>(sessions.size()) + 1, *max_sessions};
  return snap;
}

std::vector<core::ServerSetting> build_settings(const std::vector<TextRow>& rows) {
  std::vector<core::ServerSetting> out;
  for (const auto& row : rows) {
    core::ServerSetting s;
    s.name = core::row_text(row, 0);
    // The name alone decides the masking; any name containing one of the words, in any letter
    // case, has its value replaced.
    s.value = credential_like(s.name) ? "***" : core::row_text(row, 1);
    // Empty text is treated like null, leaving the optional field unset.
    if (auto c = core::row_opt_text(row, 2); c && !c->empty()) s.category = std::move(c);
    if (auto d = core::row_opt_text(row, 3); d && !d->empty()) s.description = std::move(d);
    out.push_back(std::move(s));
  }
  return out;
}

std::string settings_pattern(std::string_view search) {
  // The search text is escaped before wrapping, so only the two outer percent signs are meant as
  // wildcards.
  return "%" + core::escape_like_pattern(search) + "%";
}

std::string largest_tables_sql(std::uint32_t limit) {
  return fmt::format(
      "SELECT anchor_table_schema, anchor_table_name, SUM(used_bytes)::INT, SUM(row_count)::INT "
      "FROM v_monitor.projection_storage GROUP BY 1, 2 ORDER BY 3 DESC LIMIT {}",
      std::clamp<std::uint32_t>(limit, 1, 1000));
}

std::vector<core::LargeTable> build_largest(const std::vector<TextRow>& rows,
                                            const std::string& database) {
  std::vector<core::LargeTable> out;
  for (const auto& row : rows) {
    core::LargeTable t;
    t.object = core::ObjectRef{.kind = core::ObjectKind::table,
                               .database = database,
                               .schema = core::row_text(row, 0),
                               .name = core::row_text(row, 1),
                               .parent = std::nullopt};
    // A missing size counts as 0, whereas a missing row count stays unset.
    t.total_bytes = t.table_bytes = core::row_i64(row, 2).value_or(0);
    t.rows = core::row_i64(row, 3);
    out.push_back(std::move(t));
  }
  return out;
}

Result<core::MonitorSnapshot> vertica_snapshot(VerticaConnection& conn,
                                               std::uint32_t long_running_secs,
                                               const std::string& version,
                                               const std::string& database) {
  // Only this query is required; its failure ends the call. The lock and limit queries may fail
  // and the snapshot is still built.
  ZV_ASSIGN_OR_RETURN(auto sessions, conn.query_text(kSessionsSql, {}));
  std::vector<TextRow> locks;
  std::optional<std::string> locks_failure;
  if (auto l = conn.query_text(kLocksSql, {}))
    locks = std::move(*l);
  else
    locks_failure = l.error().message;
  std::optional<std::int64_t> max;
  if (auto m = conn.query_text(kMaxSql, {}); m && !m->empty()) max = core::row_i64((*m)[0], 0);
  return build_snapshot(sessions, locks, locks_failure, max, long_running_secs, version, database);
}

Result<bool> vertica_kill(VerticaConnection& conn, std::int64_t pid, bool terminate) {
  // Lists the sessions afresh, since a pid is only a hash and the server needs the text id. The
  // monitor's own session is not in the list, so it cannot be chosen.
  ZV_ASSIGN_OR_RETURN(auto sessions, conn.query_text(kSessionsSql, {}));
  const TextRow* found = nullptr;
  for (const auto& s : sessions) {
    if (session_pid(core::row_text(s, 0)) == pid) {
      found = &s;
      break;
    }
  }
  if (!found) return Error::not_found(core::redact_secrets("The session has ended."));
  const std::string id = core::row_text(*found, 0);
  if (terminate) {
    ZV_ASSIGN_OR_RETURN(auto rows, conn.query_text("SELECT CLOSE_SESSION(?)", {id}));
    return !rows.empty();
  }
  const auto statement = core::row_opt_text(*found, 4);
  // No statement id means there is nothing to interrupt, so the result is false, not an error.
  if (!statement) return false;
  // The statement id was read as text and is bound as text, hence the cast to INT in the SQL.
  ZV_ASSIGN_OR_RETURN(auto rows,
                      conn.query_text("SELECT INTERRUPT_STATEMENT(?, ?::INT)", {id, *statement}));
  return !rows.empty();
}

}  // namespace zv::engines::vertica
