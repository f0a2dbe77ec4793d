#include "testing/fake_oci/vviews.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "testing/sqlite_prepare.h"

namespace fake_oci::vviews {
namespace {

using json = nlohmann::json;

constexpr const char* kViews[] = {"v$session", "v$sql", "v$lock", "v$parameter"};

// The registry: one row per logged-on session of every process that loads
// the library from this folder. Opened once per loaded library.
std::mutex g_reg_mu;
sqlite3* g_reg = nullptr;  // guarded by g_reg_mu

// What a session's busy handler needs to mark it as waiting.
struct Waiter {
  SessionKey key;
  const std::atomic<bool>* broken = nullptr;
};
std::map<sqlite3*, std::unique_ptr<Waiter>> g_waiters;  // guarded by g_reg_mu

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Runs one registry statement with integer and text binds; the caller holds g_reg_mu.
struct Arg {
  std::optional<long long> i;
  std::optional<std::string> t;
};
Arg num(long long v) { return {v, std::nullopt}; }
Arg text(std::string v) { return {std::nullopt, std::move(v)}; }

int reg_exec(const char* sql, const std::vector<Arg>& args) {
  if (g_reg == nullptr) return 0;
  sqlite3_stmt* st = nullptr;
  if (fake_sqlite::prepare(g_reg, sql, -1, &st, nullptr) != SQLITE_OK) return 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const int k = static_cast<int>(i + 1);
    if (args[i].i)
      sqlite3_bind_int64(st, k, *args[i].i);
    else if (args[i].t)
      sqlite3_bind_text(st, k, args[i].t->c_str(), -1, SQLITE_TRANSIENT);
    else
      sqlite3_bind_null(st, k);
  }
  sqlite3_step(st);
  sqlite3_finalize(st);
  return sqlite3_changes(g_reg);
}

void open_registry(const std::string& folder) {
  if (g_reg != nullptr) return;
  const std::string path = folder + "/v_sessions.db";
  if (sqlite3_open_v2(path.c_str(), &g_reg,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    sqlite3_close_v2(g_reg);
    g_reg = nullptr;
    return;
  }
  sqlite3_busy_timeout(g_reg, 10000);
  sqlite3_exec(g_reg,
               "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF;"
               "CREATE TABLE IF NOT EXISTS sessions (sid INTEGER, serial INTEGER, pid INTEGER,"
               " username TEXT, machine TEXT, program TEXT, status TEXT, since INTEGER,"
               " sql_text TEXT, tx INTEGER DEFAULT 0, waiting INTEGER DEFAULT 0,"
               " killed INTEGER DEFAULT 0, tm_table TEXT, PRIMARY KEY (sid, serial, pid));"
               "CREATE TABLE IF NOT EXISTS locks (tbl TEXT PRIMARY KEY, sid INTEGER,"
               " serial INTEGER, pid INTEGER)",
               nullptr, nullptr, nullptr);
  // A registry left by an older library lacks the waiter's columns.
  sqlite3_exec(g_reg, "ALTER TABLE sessions ADD COLUMN blocker INTEGER", nullptr, nullptr, nullptr);
  sqlite3_exec(g_reg, "ALTER TABLE sessions ADD COLUMN wait_tbl TEXT", nullptr, nullptr, nullptr);
  // Sessions of processes that ended without logging off.
  sqlite3_stmt* st = nullptr;
  std::vector<long long> gone;
  if (fake_sqlite::prepare(g_reg, "SELECT DISTINCT pid FROM sessions", -1, &st, nullptr) ==
      SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      const auto pid = sqlite3_column_int64(st, 0);
      if (pid != getpid() && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
        gone.push_back(pid);
    }
    sqlite3_finalize(st);
  }
  for (long long pid : gone) {
    reg_exec("DELETE FROM sessions WHERE pid = ?", {num(pid)});
    reg_exec("DELETE FROM locks WHERE pid = ?", {num(pid)});
  }
}

// SQLite waits for another connection's write lock here: the session shows
// as waiting on the TX lock until its statement ends.
int busy_wait(void* p, int count) {
  auto* w = static_cast<Waiter*>(p);
  if (count == 0) {
    std::lock_guard lock(g_reg_mu);
    reg_exec("UPDATE sessions SET waiting = 1 WHERE sid = ? AND serial = ? AND pid = ?",
             {num(w->key.sid), num(w->key.serial), num(getpid())});
  }
  // A break ends the wait as it ends a running statement.
  if (w->broken != nullptr && w->broken->load()) return 0;
  // At least 30 s: a test on a loaded machine may look at the waiter late.
  if (count >= 1500) return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return 1;
}

void fn_to_number(sqlite3_context* c, int, sqlite3_value** v) {
  if (sqlite3_value_type(v[0]) == SQLITE_NULL) return sqlite3_result_null(c);
  const auto* t = reinterpret_cast<const char*>(sqlite3_value_text(v[0]));
  char* end = nullptr;
  const double d = std::strtod(t, &end);
  if (end == t || *end != 0) return sqlite3_result_error(c, "ORA-01722: invalid number", -1);
  if (d == static_cast<double>(static_cast<long long>(d)))
    return sqlite3_result_int64(c, static_cast<long long>(d));
  sqlite3_result_double(c, d);
}

json default_parameters() {
  return json::array({
      {{"name", "sessions"},
       {"value", "472"},
       {"isdefault", "TRUE"},
       {"description", "user and system sessions"}},
      {{"name", "log_buffer"},
       {"value", "16777216"},
       {"isdefault", "TRUE"},
       {"description", "redo circular buffer size"}},
      {{"name", "open_cursors"},
       {"value", "300"},
       {"isdefault", "FALSE"},
       {"description", "max # cursors per session"}},
      {{"name", "statistics_level"},
       {"value", "TYPICAL"},
       {"isdefault", "TRUE"},
       {"description", "statistics level"}},
  });
}

void make_views(sqlite3* db, const json& fixture) {
  sqlite3_exec(
      db,
      "CREATE TEMP TABLE IF NOT EXISTS zv_v_sessions (sid INTEGER, serial INTEGER, type TEXT,"
      " username TEXT, machine TEXT, program TEXT, status TEXT, last_call_et INTEGER,"
      " sql_id TEXT, sql_text CLOB, tx INTEGER, waiting INTEGER, blocker INTEGER,"
      " tm_table TEXT);"
      "CREATE TEMP TABLE IF NOT EXISTS \"v$parameter\" (name TEXT, value TEXT,"
      " isdefault TEXT, description TEXT);"
      "CREATE TEMP VIEW IF NOT EXISTS \"v$session\" AS SELECT sid, serial AS \"SERIAL#\","
      " username, username AS schemaname, machine, program, type, status, last_call_et, sql_id,"
      " CASE WHEN sql_id IS NULL THEN NULL ELSE 0 END AS sql_child_number,"
      " CASE WHEN waiting = 1 THEN 'enq: TX - row lock contention'"
      "  WHEN status = 'ACTIVE' THEN 'SQL*Net message to client'"
      "  ELSE 'SQL*Net message from client' END AS event,"
      " CASE WHEN waiting = 1 THEN blocker END AS blocking_session,"
      " CASE WHEN waiting = 1 THEN 'Application' WHEN status = 'ACTIVE' THEN 'Network'"
      "  ELSE 'Idle' END AS wait_class FROM zv_v_sessions;"
      "CREATE TEMP VIEW IF NOT EXISTS \"v$sql\" AS SELECT sql_id, 0 AS child_number, sql_text"
      " FROM zv_v_sessions WHERE sql_id IS NOT NULL;"
      "CREATE TEMP VIEW IF NOT EXISTS \"v$lock\" AS"
      " SELECT sid, 'TX' AS type, sid * 65536 AS id1, 0 AS id2, 6 AS lmode, 0 AS request"
      " FROM zv_v_sessions WHERE tx = 1"
      " UNION ALL SELECT sid, 'TX', blocker * 65536, 0, 0, 6 FROM zv_v_sessions"
      " WHERE waiting = 1 AND blocker IS NOT NULL"
      // The table the transaction first changed, by the id all_objects gives it.
      " UNION ALL SELECT sid, 'TM', (SELECT m.rootpage FROM main.sqlite_schema m WHERE"
      "  m.type = 'table' AND upper(m.name) = upper(tm_table)), 0, 3, 0 FROM zv_v_sessions"
      " WHERE tx = 1 AND tm_table IS NOT NULL;",
      nullptr, nullptr, nullptr);
  sqlite3_exec(db, "DELETE FROM \"v$parameter\"", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  fake_sqlite::prepare(db, "INSERT INTO \"v$parameter\" VALUES (?, ?, ?, ?)", -1, &st, nullptr);
  for (const auto& p : fixture.value("parameters", default_parameters())) {
    const std::string fields[] = {"name", "value", "isdefault", "description"};
    for (int i = 0; i < 4; ++i) {
      if (p.contains(fields[i]) && p[fields[i]].is_string())
        sqlite3_bind_text(st, i + 1, p[fields[i]].get<std::string>().c_str(), -1, SQLITE_TRANSIENT);
      else
        sqlite3_bind_null(st, i + 1);
    }
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
}

// Copies the registry into the connection's own rows, just before a read.
void refresh(sqlite3* db) {
  struct Row {
    long long sid, serial, pid;
    std::string user, machine, program, status;
    long long since;
    std::optional<std::string> sql;
    long long tx, waiting;
    std::optional<std::string> tm_table;
    std::optional<long long> blocker;
  };
  std::vector<Row> rows;
  {
    std::lock_guard lock(g_reg_mu);
    sqlite3_stmt* st = nullptr;
    if (g_reg != nullptr &&
        fake_sqlite::prepare(
            g_reg,
            "SELECT sid, serial, pid, username, machine, program, status, since,"
            " sql_text, tx, waiting, tm_table, blocker FROM sessions WHERE killed = 0"
            " ORDER BY since",
            -1, &st, nullptr) == SQLITE_OK) {
      auto col = [&](int i) {
        const auto* t = sqlite3_column_text(st, i);
        return t == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(t));
      };
      while (sqlite3_step(st) == SQLITE_ROW) {
        Row r{sqlite3_column_int64(st, 0),
              sqlite3_column_int64(st, 1),
              sqlite3_column_int64(st, 2),
              col(3),
              col(4),
              col(5),
              col(6),
              sqlite3_column_int64(st, 7),
              std::nullopt,
              sqlite3_column_int64(st, 9),
              sqlite3_column_int64(st, 10),
              std::nullopt,
              std::nullopt};
        if (sqlite3_column_type(st, 8) != SQLITE_NULL) r.sql = col(8);
        if (sqlite3_column_type(st, 11) != SQLITE_NULL) r.tm_table = col(11);
        if (sqlite3_column_type(st, 12) != SQLITE_NULL) r.blocker = sqlite3_column_int64(st, 12);
        rows.push_back(std::move(r));
      }
      sqlite3_finalize(st);
    }
  }
  // A waiter for a table's lock names its holder; one waiting inside SQLite
  // waits for the session writing to the store.
  std::optional<long long> holder;
  for (const auto& r : rows)
    if (r.tx == 1 && !holder) holder = r.sid;
  sqlite3_exec(db, "DELETE FROM zv_v_sessions", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  fake_sqlite::prepare(db,
                     "INSERT INTO zv_v_sessions VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                     -1, &ins, nullptr);
  const long long now = now_ms();
  auto put = [&](const Row& r, const char* type) {
    sqlite3_bind_int64(ins, 1, r.sid);
    sqlite3_bind_int64(ins, 2, r.serial);
    sqlite3_bind_text(ins, 3, type, -1, SQLITE_STATIC);
    if (r.user.empty())
      sqlite3_bind_null(ins, 4);
    else
      sqlite3_bind_text(ins, 4, r.user.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 5, r.machine.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 6, r.program.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 7, r.status.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(ins, 8, (now - r.since) / 1000);
    if (r.sql) {
      const std::string id = "zv" + std::to_string(r.sid) + "x" + std::to_string(r.serial) + "x" +
                             std::to_string(r.pid);
      sqlite3_bind_text(ins, 9, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 10, r.sql->c_str(), -1, SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_null(ins, 9);
      sqlite3_bind_null(ins, 10);
    }
    sqlite3_bind_int64(ins, 11, r.tx);
    sqlite3_bind_int64(ins, 12, r.waiting);
    if (r.waiting == 1 && r.blocker)
      sqlite3_bind_int64(ins, 13, *r.blocker);
    else if (r.waiting == 1 && holder && *holder != r.sid)
      sqlite3_bind_int64(ins, 13, *holder);
    else
      sqlite3_bind_null(ins, 13);
    if (r.tm_table)
      sqlite3_bind_text(ins, 14, r.tm_table->c_str(), -1, SQLITE_TRANSIENT);
    else
      sqlite3_bind_null(ins, 14);
    sqlite3_step(ins);
    sqlite3_reset(ins);
  };
  // The instance's own process, which the monitor's filter leaves out.
  put(Row{1, 1, 0, "", "fake", "oracle@fake (PMON)", "ACTIVE", now, std::nullopt, 0, 0,
          std::nullopt, std::nullopt},
      "BACKGROUND");
  for (const auto& r : rows) put(r, "USER");
  sqlite3_finalize(ins);
}

std::optional<Failure> refusal(const json& fixture, const std::string& lowered) {
  if (!fixture.contains("refuse_v_views")) return std::nullopt;
  const json& r = fixture["refuse_v_views"];
  const int code = r.value("error", 1031);
  std::vector<std::string> names;
  for (const auto& v : r.value("views", json::array()))
    names.push_back(lower(v.get<std::string>()));
  if (names.empty()) names.assign(std::begin(kViews), std::end(kViews));
  for (const auto& n : names)
    if (lowered.find(n) != std::string::npos)
      return Failure{
          code, code == 942 ? "table or view does not exist" : "insufficient privileges", {}};
  return std::nullopt;
}

bool reads_views(const std::string& lowered) { return lowered.find("v$") != std::string::npos; }

}  // namespace

void on_logon(sqlite3* db, const json& fixture, const std::string& folder, SessionKey key,
              const std::string& user, const std::atomic<bool>* broken) {
  sqlite3_create_function(db, "TO_NUMBER", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                          fn_to_number, nullptr, nullptr);
  make_views(db, fixture);
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) std::strcpy(host, "localhost");
  std::lock_guard lock(g_reg_mu);
  open_registry(folder);
  reg_exec(
      "INSERT OR REPLACE INTO sessions (sid, serial, pid, username, machine, program,"
      " status, since) VALUES (?, ?, ?, ?, ?, ?, 'INACTIVE', ?)",
      {num(key.sid), num(key.serial), num(getpid()), text(user), text(host),
       text(program_invocation_short_name), num(now_ms())});
  auto& w = g_waiters[db];
  w = std::make_unique<Waiter>(Waiter{key, broken});
  sqlite3_busy_handler(db, busy_wait, w.get());
}

void on_logoff(sqlite3* db, SessionKey key) {
  std::lock_guard lock(g_reg_mu);
  reg_exec("DELETE FROM sessions WHERE sid = ? AND serial = ? AND pid = ?",
           {num(key.sid), num(key.serial), num(getpid())});
  reg_exec("DELETE FROM locks WHERE sid = ? AND serial = ? AND pid = ?",
           {num(key.sid), num(key.serial), num(getpid())});
  if (db != nullptr) {
    sqlite3_busy_handler(db, nullptr, nullptr);
    g_waiters.erase(db);
  }
}

std::optional<Failure> killed(SessionKey key) {
  std::lock_guard lock(g_reg_mu);
  // The first call after the kill hears it, later ones find no session.
  if (reg_exec("UPDATE sessions SET killed = 2 WHERE sid = ? AND serial = ? AND pid = ?"
               " AND killed = 1",
               {num(key.sid), num(key.serial), num(getpid())}) > 0)
    return Failure{28, "your session has been killed", {}};
  return std::nullopt;
}

std::optional<Failure> on_call(sqlite3* db, const json& fixture, SessionKey key,
                               const std::string& sql) {
  if (auto f = killed(key)) return f;
  const std::vector<Arg> me = {num(key.sid), num(key.serial), num(getpid())};
  {
    std::lock_guard lock(g_reg_mu);
    if (reg_exec("UPDATE sessions SET killed = 2 WHERE sid = ? AND serial = ? AND pid = ?"
                 " AND killed = 2",
                 me) > 0)
      return Failure{1012, "not logged on", {}};
    reg_exec(
        "UPDATE sessions SET status = 'ACTIVE', since = ?, sql_text = ?, waiting = 0,"
        " blocker = NULL, wait_tbl = NULL"
        " WHERE sid = ? AND serial = ? AND pid = ? AND killed = 0",
        {num(now_ms()), text(sql), me[0], me[1], me[2]});
    if (auto target = changed_table(sql))
      reg_exec(
          "UPDATE sessions SET tm_table = COALESCE(tm_table, ?)"
          " WHERE sid = ? AND serial = ? AND pid = ? AND killed = 0",
          {text(*target), me[0], me[1], me[2]});
  }
  const std::string lowered = lower(sql);
  if (!reads_views(lowered)) return std::nullopt;
  if (auto refused = refusal(fixture, lowered)) return refused;
  refresh(db);
  return std::nullopt;
}

void on_call_end(SessionKey key, bool tx) {
  std::lock_guard lock(g_reg_mu);
  reg_exec(
      "UPDATE sessions SET status = 'INACTIVE', since = ?, sql_text = NULL, waiting = 0,"
      " blocker = NULL, wait_tbl = NULL, tx = ?2, tm_table = CASE WHEN ?2 = 1 THEN tm_table END"
      " WHERE sid = ? AND serial = ? AND pid = ? AND killed = 0",
      {num(now_ms()), num(tx ? 1 : 0), num(key.sid), num(key.serial), num(getpid())});
}

std::optional<std::string> changed_table(const std::string& sql) {
  static const std::regex dml(
      R"re(^\s*(?:insert\s+into|update|delete\s+from|delete|merge\s+into)\s+)re"
      R"re((?:"?[A-Za-z0-9_$#]+"?\.)?"?([A-Za-z0-9_$#]+)"?)re",
      std::regex::icase);
  std::smatch m;
  if (!std::regex_search(sql, m, dml)) return std::nullopt;
  return m[1].str();
}

namespace {

struct Holder {
  long long sid, serial, pid;
};

// The lock's holder, after letting go the locks of sessions that are gone;
// the caller holds g_reg_mu.
std::optional<Holder> holder_of(const std::string& table) {
  for (int round = 0; round < 2; ++round) {
    sqlite3_stmt* st = nullptr;
    if (fake_sqlite::prepare(g_reg, "SELECT sid, serial, pid FROM locks WHERE tbl = ?", -1, &st,
                           nullptr) != SQLITE_OK)
      return std::nullopt;
    sqlite3_bind_text(st, 1, table.c_str(), -1, SQLITE_TRANSIENT);
    std::optional<Holder> h;
    if (sqlite3_step(st) == SQLITE_ROW)
      h = Holder{sqlite3_column_int64(st, 0), sqlite3_column_int64(st, 1),
                 sqlite3_column_int64(st, 2)};
    sqlite3_finalize(st);
    if (!h) return std::nullopt;
    const bool process_gone =
        h->pid != getpid() && kill(static_cast<pid_t>(h->pid), 0) != 0 && errno == ESRCH;
    if (!process_gone) {
      sqlite3_stmt* q = nullptr;
      bool logged_on = true;
      if (fake_sqlite::prepare(g_reg,
                             "SELECT 1 FROM sessions WHERE sid = ? AND serial = ? AND pid = ?", -1,
                             &q, nullptr) == SQLITE_OK) {
        sqlite3_bind_int64(q, 1, h->sid);
        sqlite3_bind_int64(q, 2, h->serial);
        sqlite3_bind_int64(q, 3, h->pid);
        logged_on = sqlite3_step(q) == SQLITE_ROW;
        sqlite3_finalize(q);
      }
      if (logged_on) return h;
    }
    reg_exec("DELETE FROM locks WHERE sid = ? AND serial = ? AND pid = ?",
             {num(h->sid), num(h->serial), num(h->pid)});
  }
  return std::nullopt;
}

bool is(const Holder& h, SessionKey key) {
  return h.sid == key.sid && h.serial == key.serial && h.pid == getpid();
}

}  // namespace

std::optional<long long> try_lock(SessionKey key, const std::string& table) {
  std::lock_guard lock(g_reg_mu);
  if (g_reg == nullptr) return std::nullopt;
  if (auto h = holder_of(table)) {
    if (is(*h, key)) return std::nullopt;
    return h->sid;
  }
  reg_exec("INSERT INTO locks (tbl, sid, serial, pid) VALUES (?, ?, ?, ?) ON CONFLICT DO NOTHING",
           {text(table), num(key.sid), num(key.serial), num(getpid())});
  auto h = holder_of(table);
  if (!h || is(*h, key)) return std::nullopt;
  return h->sid;
}

std::optional<long long> held_by_other(SessionKey key, const std::string& table) {
  std::lock_guard lock(g_reg_mu);
  if (g_reg == nullptr) return std::nullopt;
  auto h = holder_of(table);
  if (!h || is(*h, key)) return std::nullopt;
  return h->sid;
}

bool wait_for_lock(SessionKey key, const std::string& table) {
  std::lock_guard lock(g_reg_mu);
  if (g_reg == nullptr) return false;
  auto h = holder_of(table);
  if (!h || is(*h, key)) return false;
  reg_exec(
      "UPDATE sessions SET waiting = 1, blocker = ?, wait_tbl = ?"
      " WHERE sid = ? AND serial = ? AND pid = ?",
      {num(h->sid), text(table), num(key.sid), num(key.serial), num(getpid())});
  sqlite3_stmt* st = nullptr;
  bool deadlock = false;
  if (fake_sqlite::prepare(g_reg,
                         "SELECT 1 FROM sessions s JOIN locks m ON m.tbl = s.wait_tbl"
                         " WHERE s.sid = ? AND s.serial = ? AND s.pid = ? AND s.waiting = 1"
                         " AND m.sid = ? AND m.serial = ? AND m.pid = ?",
                         -1, &st, nullptr) == SQLITE_OK) {
    const long long v[] = {h->sid, h->serial, h->pid, key.sid, key.serial, getpid()};
    for (int i = 0; i < 6; ++i) sqlite3_bind_int64(st, i + 1, v[i]);
    deadlock = sqlite3_step(st) == SQLITE_ROW;
    sqlite3_finalize(st);
  }
  return deadlock;
}

void unlock(SessionKey key, const std::optional<std::string>& table) {
  std::lock_guard lock(g_reg_mu);
  if (table)
    reg_exec("DELETE FROM locks WHERE tbl = ? AND sid = ? AND serial = ? AND pid = ?",
             {text(*table), num(key.sid), num(key.serial), num(getpid())});
  else
    reg_exec("DELETE FROM locks WHERE sid = ? AND serial = ? AND pid = ?",
             {num(key.sid), num(key.serial), num(getpid())});
}

std::string rewrite(const std::string& sql) {
  // SQLite reads "#" as no part of a name: the column is named quoted.
  std::string out;
  const std::string lowered = lower(sql);
  std::size_t from = 0;
  for (std::size_t p = lowered.find("serial#"); p != std::string::npos;
       p = lowered.find("serial#", p + 7)) {
    const bool word_start = p == 0 || !(std::isalnum(static_cast<unsigned char>(sql[p - 1])) ||
                                        sql[p - 1] == '_' || sql[p - 1] == '"');
    if (!word_start) continue;
    out += sql.substr(from, p - from) + "\"SERIAL#\"";
    from = p + 7;
  }
  return out + sql.substr(from);
}

std::optional<Failure> kill_session(const json& fixture, const std::string& sql) {
  const std::string lowered = lower(sql);
  std::size_t p = lowered.find_first_not_of(" \t\r\n");
  const std::string head = "alter system kill session";
  std::string compact;
  for (std::size_t i = p == std::string::npos ? lowered.size() : p; i < lowered.size(); ++i) {
    if (std::isspace(static_cast<unsigned char>(lowered[i]))) {
      if (!compact.empty() && compact.back() != ' ') compact += ' ';
    } else {
      compact += lowered[i];
    }
    if (compact.size() > head.size()) break;
  }
  if (!compact.starts_with(head)) return std::nullopt;
  if (fixture.value("refuse_kill_session", false))
    return Failure{1031, "insufficient privileges", {}};
  long long sid = 0, serial = 0;
  const auto q = sql.find('\'');
  if (q == std::string::npos || std::sscanf(sql.c_str() + q + 1, "%lld , %lld", &sid, &serial) != 2)
    return Failure{922, "missing or invalid option", {}};
  std::lock_guard lock(g_reg_mu);
  if (reg_exec("UPDATE sessions SET killed = 1 WHERE sid = ? AND serial = ? AND killed = 0",
               {num(sid), num(serial)}) == 0)
    return Failure{30, "User session ID does not exist.", {}};
  return Failure{0, {}, {sid, serial}};
}

}  // namespace fake_oci::vviews
