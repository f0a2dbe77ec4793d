/*
 * Plays a MySQL-family server in memory, with no socket: each opened connection appends one entry
 * to shared state, and every statement sent through it is recorded there and then answered. KILL
 * QUERY is handled directly; other statements get the answer of the newest rule whose text they
 * contain, or plain success. One mutex guards all of that state, and one condition variable joins
 * the threads: a long-running statement sleeps on it until killed or timed out, while a test waits
 * on it to see that statement start. The factories preload the rules that a session's opening
 * probes need, and rules added later override them.
 */
#include "testing/scripted_mysql/scripted_mysql.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <deque>

#include <fmt/format.h>

#include "engines/mysql/errors.h"

namespace zv::testing {

using engines::mysql::ColumnDef;
using engines::mysql::Conn;
using engines::mysql::Cursor;
using engines::mysql::Value;

namespace {

// Connection ids are this base plus the connection's index, so the first connection opened is 101,
// the second 102, and a KILL target converts back by subtraction.
constexpr std::uint32_t kFirstId = 101;
constexpr std::uint16_t kUtf8mb4 = 45;
// A statement left running by a test that forgot to stop it ends on its own.
constexpr auto kLongestRun = std::chrono::seconds(30);
// The trailing space matters: number_after expects the digits directly after the prefix, and it
// compares case exactly.
constexpr std::string_view kKillQuery = "KILL QUERY ";
constexpr std::string_view kSetMaxExecution = "SET SESSION max_execution_time = ";

// Skips leading spaces, newlines and opening parentheses, then compares without regard to ASCII
// case. Just `sql` is folded, so `word` has to be given in upper case: "(select 1" matches
// "SELECT".
bool starts_with_word(std::string_view sql, std::string_view word) {
  while (!sql.empty() && (sql.front() == ' ' || sql.front() == '\n' || sql.front() == '('))
    sql.remove_prefix(1);
  if (sql.size() < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = sql[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != word[i]) return false;
  }
  return true;
}

// Text after the digits is ignored, so "KILL QUERY 102;" yields 102. Missing digits, or a number
// too large for 32 bits, give nullopt, and the statement is then treated like an ordinary one.
std::optional<std::uint32_t> number_after(std::string_view sql, std::string_view prefix) {
  if (!sql.starts_with(prefix)) return std::nullopt;
  std::uint32_t n = 0;
  const char* first = sql.data() + prefix.size();
  const auto [end, ec] = std::from_chars(first, sql.data() + sql.size(), n);
  if (ec != std::errc{} || end == first) return std::nullopt;
  return n;
}

// Owns its own copy of the answer, so reading rows needs neither the lock nor the rule the answer
// came from.
class ScriptedCursor final : public Cursor {
 public:
  explicit ScriptedCursor(ScriptedAnswer a) : a_(std::move(a)) {}
  const std::vector<ColumnDef>& columns() const override { return a_.columns; }
  bool has_result_set() const override { return !a_.columns.empty(); }
  std::uint64_t affected() const override { return a_.affected; }
  // `row` is cleared even at the end, so no values of the previous row remain when this returns
  // false. A nullopt cell becomes NULL, whereas an empty string stays a text value.
  core::Result<bool> next(std::vector<Value>& row) override {
    row.clear();
    if (done_ || next_ >= a_.rows.size()) return false;
    for (const auto& v : a_.rows[next_]) {
      if (v) {
        row.emplace_back(std::string_view(*v));
      } else {
        row.emplace_back(engines::mysql::NullValue{});
      }
    }
    ++next_;
    return true;
  }
  // No unread packets exist to drain, so finishing and abandoning both just stop further rows.
  void finish() override { done_ = true; }
  void abandon() override { done_ = true; }

 private:
  ScriptedAnswer a_;
  std::size_t next_ = 0;
  bool done_ = false;
};

}  // namespace

// Held by shared_ptr from the server object and from each connection, so a connection may outlive
// the ScriptedMysql that opened it. `connections` and `live` run in parallel: the same index means
// the same connection, and entries are not removed, which keeps ids stable.
struct ScriptedMysql::State {
  struct Live {
    std::optional<std::string> running;
    bool killed = false;
    std::uint32_t max_execution_ms = 0;
    bool in_transaction = false;
    unsigned warnings = 0;
  };
  std::mutex mu;
  // Notified when a long statement starts, when a KILL QUERY is accepted and when a connection
  // closes.
  std::condition_variable cv;
  // Guarded by mu. Deques: a statement waiting for its end keeps a reference
  // while other connections open.
  std::vector<std::pair<std::string, ScriptedAnswer>> rules;
  std::deque<Connection> connections;
  std::deque<Live> live;
};

namespace {

class ScriptedConn final : public Conn {
 public:
  ScriptedConn(std::shared_ptr<ScriptedMysql::State> state, std::size_t index,
               std::optional<std::string_view> secret)
      : state_(std::move(state)), index_(index) {
    // Copied because the caller's view need not outlive the call to open, while errors are mapped
    // for as long as the connection lives.
    if (secret) secret_ = std::string(*secret);
  }
  // The entry is marked closed rather than erased: erasing would shift later indexes, and tests
  // can still read what the connection received. A later KILL QUERY for this id gets error 1094.
  ~ScriptedConn() override {
    std::lock_guard lock(state_->mu);
    state_->connections[index_].closed = true;
    state_->cv.notify_all();
  }

  core::Result<std::unique_ptr<Cursor>> start(std::string_view sql,
                                              const core::Params& params) override {
    std::unique_lock lock(state_->mu);
    auto& self = state_->connections[index_];
    // Recording comes before any check, so statements that are refused or fail show up in
    // `received` too, with `values` kept in step.
    self.received.emplace_back(sql);
    self.values.push_back(params);
    ScriptedMysql::State::Live& live = state_->live[index_];
    // The count is compared just when values are given: two '?' with one value is refused, while a
    // '?' in a statement without values passes.
    if (!params.empty()) {
      const auto marks = static_cast<std::size_t>(std::count(sql.begin(), sql.end(), '?'));
      if (marks != params.size()) {
        return core::Error::invalid_input(fmt::format(
            "The statement has {} parameter(s) but {} value(s) were given.", marks, params.size()));
      }
    }
    // Handled before the rules, so a rule cannot change the answer to a well-formed KILL QUERY.
    if (auto target = number_after(sql, kKillQuery)) {
      // KILL QUERY 102 gives index 1. For a target below 101 the unsigned subtraction wraps, which
      // is why the next condition tests the target itself before the index is used.
      const std::size_t at = *target - kFirstId;
      if (*target < kFirstId || at >= state_->connections.size() ||
          state_->connections[at].closed) {
        return server_error(1094, "HY000", fmt::format("Unknown thread id: {}", *target));
      }
      // Killing an idle connection succeeds but leaves no mark, so its next statement is not
      // interrupted.
      if (state_->live[at].running) state_->live[at].killed = true;
      state_->cv.notify_all();
      return std::unique_ptr<Cursor>(new ScriptedCursor(ScriptedAnswer::ok()));
    }
    // Noted here, then answered through the rules like other statements. A value of 0 lifts the
    // limit.
    if (auto ms = number_after(sql, kSetMaxExecution)) live.max_execution_ms = *ms;
    if (starts_with_word(sql, "START TRANSACTION") || starts_with_word(sql, "BEGIN")) {
      live.in_transaction = true;
    } else if (starts_with_word(sql, "COMMIT") || starts_with_word(sql, "ROLLBACK")) {
      live.in_transaction = false;
    }

    ScriptedAnswer answer = ScriptedAnswer::ok();
    // Walked from the newest rule back, so a test's rule beats a preloaded one with matching text.
    // The answer is copied, leaving the rule ready for the next statement.
    for (auto r = state_->rules.rbegin(); r != state_->rules.rend(); ++r) {
      if (sql.find(r->first) != std::string_view::npos) {
        answer = r->second;
        break;
      }
    }
    if (answer.until_stopped) {
      live.running = std::string(sql);
      live.killed = false;
      // Wakes wait_running, whose predicate looks at `running`.
      state_->cv.notify_all();
      const bool select = starts_with_word(sql, "SELECT");
      const auto began = std::chrono::steady_clock::now();
      // With max_execution_time at 200, a SELECT waits at most 200 ms, but an UPDATE gets the 30 s
      // cap.
      const auto limit = select && live.max_execution_ms > 0
                             ? std::chrono::milliseconds(live.max_execution_ms)
                             : std::chrono::duration_cast<std::chrono::milliseconds>(kLongestRun);
      // The wait releases `mu`, which lets another connection deliver the KILL QUERY. The result
      // is the predicate's final value, so a kill seen at the deadline still counts as a kill and
      // not as a timeout.
      const bool stopped = state_->cv.wait_until(lock, began + limit, [&] { return live.killed; });
      // Cleared before returning, so wait_running stops matching this statement and the connection
      // can take another.
      live.running.reset();
      live.killed = false;
      if (stopped) return server_error(1317, "70100", "Query execution was interrupted");
      if (select && live.max_execution_ms > 0) {
        return server_error(3024, "HY000",
                            "Query execution was interrupted, maximum statement execution time "
                            "exceeded");
      }
      return server_error(2013, "HY000", "Lost connection to server during query");
    }
    if (answer.error) {
      return server_error(answer.error->code, answer.error->sqlstate, answer.error->message);
    }
    // Has to precede the move of `answer` below. Statements that end in an error return earlier
    // and leave the previous count.
    live.warnings = answer.warnings;
    return std::unique_ptr<Cursor>(new ScriptedCursor(std::move(answer)));
  }

  // Passes through start, so these statements are recorded and matched against the rules as well.
  core::Status run(std::string_view sql) override {
    ZV_ASSIGN_OR_RETURN(std::unique_ptr<Cursor> c, start(sql, {}));
    c->finish();
    return core::ok();
  }
  unsigned warning_count() override {
    std::lock_guard lock(state_->mu);
    return state_->live[index_].warnings;
  }
  std::uint32_t thread_id() override { return static_cast<std::uint32_t>(kFirstId + index_); }
  bool in_transaction() override {
    std::lock_guard lock(state_->mu);
    return state_->live[index_].in_transaction;
  }
  core::Status select_database(std::string_view database) override {
    return run(fmt::format("USE `{}`", database));
  }
  bool alive() override { return true; }

 private:
  // Uses the engine's own error mapping, so callers get a scripted failure in the form the engine
  // gives a server's error.
  core::Error server_error(std::uint16_t code, std::string sqlstate, std::string message) const {
    engines::mysql::MysqlFailure f;
    f.source = engines::mysql::MysqlFailure::Source::server;
    f.code = code;
    f.sqlstate = std::move(sqlstate);
    f.text = std::move(message);
    return engines::mysql::map_mysql_error(
        f, secret_ ? std::optional<std::string_view>(*secret_) : std::nullopt);
  }

  std::shared_ptr<ScriptedMysql::State> state_;
  std::size_t index_;
  std::optional<std::string> secret_;
};

ColumnDef text_column(std::string name) {
  ColumnDef c;
  c.name = std::move(name);
  c.type = static_cast<std::uint8_t>(engines::mysql::FieldType::var_string);
  c.charset = kUtf8mb4;
  return c;
}

// The keys are substrings, so the first rule also matches a longer probe that selects all five
// columns listed in its answer.
std::shared_ptr<ScriptedMysql::State> probed(std::string version, std::string comment) {
  auto state = std::make_shared<ScriptedMysql::State>();
  state->rules.emplace_back(
      "SELECT VERSION(), CURRENT_USER()",
      ScriptedAnswer::rows_of(
          {"VERSION()", "CURRENT_USER()", "DATABASE()", "@@global.read_only", "@@version_comment"},
          {{std::move(version), "app@%", "shop", "0", std::move(comment)}}));
  // Column names with no rows still make a result set, since has_result_set looks at the columns
  // alone.
  state->rules.emplace_back("SHOW SESSION STATUS LIKE 'Ssl_version'",
                            ScriptedAnswer::rows_of({"Variable_name", "Value"}, {}));
  state->rules.emplace_back(
      "SELECT @@SESSION.sql_mode",
      ScriptedAnswer::rows_of({"@@SESSION.sql_mode"}, {{"STRICT_TRANS_TABLES"}}));
  return state;
}

}  // namespace

// Cells are nullopt for NULL. Row widths are not checked against `names`, so the caller keeps them
// equal.
ScriptedAnswer ScriptedAnswer::rows_of(std::vector<std::string> names,
                                       std::vector<std::vector<std::optional<std::string>>> rows) {
  ScriptedAnswer a;
  for (std::string& n : names) a.columns.push_back(text_column(std::move(n)));
  a.rows = std::move(rows);
  return a;
}

ScriptedAnswer ScriptedAnswer::ok(std::uint64_t affected) {
  ScriptedAnswer a;
  a.affected = affected;
  return a;
}

ScriptedAnswer ScriptedAnswer::fails(std::uint16_t code, std::string sqlstate,
                                     std::string message) {
  ScriptedAnswer a;
  a.error = ServerError{code, std::move(sqlstate), std::move(message)};
  return a;
}

ScriptedAnswer ScriptedAnswer::long_running() {
  ScriptedAnswer a;
  a.until_stopped = true;
  return a;
}

std::shared_ptr<ScriptedMysql> ScriptedMysql::mysql8() {
  return std::shared_ptr<ScriptedMysql>(
      new ScriptedMysql(probed("8.0.36", "MySQL Community Server - GPL")));
}

std::shared_ptr<ScriptedMysql> ScriptedMysql::singlestore(
    std::optional<std::string> memsql_version) {
  auto state = probed("5.7.32", "SingleStore source distribution (compatible; MySQL Enterprise)");
  // A nullopt version yields one row holding NULL, not an empty result.
  state->rules.emplace_back("SELECT @@memsql_version",
                            ScriptedAnswer::rows_of({"@@memsql_version"}, {{memsql_version}}));
  return std::shared_ptr<ScriptedMysql>(new ScriptedMysql(std::move(state)));
}

// Applies to statements started afterwards; one already waiting holds its own copy of its answer.
void ScriptedMysql::on(std::string contains, ScriptedAnswer answer) {
  std::lock_guard lock(state_->mu);
  state_->rules.emplace_back(std::move(contains), std::move(answer));
}

// Returns a copy taken under the lock, so it does not change as connections go on working.
std::vector<ScriptedMysql::Connection> ScriptedMysql::connections() const {
  std::lock_guard lock(state_->mu);
  return {state_->connections.begin(), state_->connections.end()};
}

std::vector<std::string> ScriptedMysql::received_containing(std::string_view part) const {
  std::lock_guard lock(state_->mu);
  std::vector<std::string> out;
  for (const Connection& c : state_->connections) {
    for (const std::string& s : c.received) {
      if (s.find(part) != std::string::npos) out.push_back(s);
    }
  }
  return out;
}

// Returns at once if such a statement is already running, and false after 5 seconds. Calling it
// before sending KILL QUERY matters, because a kill that arrives too early has no effect.
bool ScriptedMysql::wait_running(std::string_view part) {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, std::chrono::seconds(5), [&] {
    for (const State::Live& l : state_->live) {
      if (l.running && l.running->find(part) != std::string::npos) return true;
    }
    return false;
  });
}

core::Result<std::unique_ptr<Conn>> ScriptedMysql::open(
    const engines::mysql::ClientOptions& options, std::optional<std::string_view> secret) {
  std::size_t index = 0;
  {
    // The lock ends with this block because the init statements below lock `mu` again in start;
    // holding it across them would deadlock.
    std::lock_guard lock(state_->mu);
    index = state_->connections.size();
    Connection c;
    c.id = static_cast<std::uint32_t>(kFirstId + index);
    c.options = options;
    state_->connections.push_back(std::move(c));
    // Added under the same lock as the connection entry, so both deques keep equal length.
    state_->live.emplace_back();
  }
  auto conn = std::make_unique<ScriptedConn>(state_, index, secret);
  for (const std::string& init : options.init) ZV_TRY(conn->run(init));
  return std::unique_ptr<Conn>(std::move(conn));
}

}  // namespace zv::testing
