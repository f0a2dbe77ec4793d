/*
 * Runs one user session over several Vertica connections. Statements, pages and the transaction
 * state stay on the main connection, catalog and monitor reads share a second one opened on
 * demand, an export opens its own, and grid saves use one that is kept as a spare for a while. A
 * mutex per connection lets these work side by side. cancel() and close() must act while a
 * statement holds main_mu_, so they rely on copied cancel keys and socket cuts. close() sets
 * closing_ first, and the other paths check it after publishing anything that close() has to find.
 */
#include "engines/vertica/session.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <thread>

#include "core/close_deadline.h"
#include "core/dialect/dialect.h"
#include "core/profile/validate.h"
#include "core/sql/analyze.h"
#include "core/sql/tx_effect.h"
#include "engines/vertica/catalog.h"
#include "engines/vertica/monitor.h"
#include "engines/vertica/values.h"

namespace zv::engines::vertica {

using core::Error;
using core::Result;
using core::Status;
using Clock = std::chrono::steady_clock;

namespace {

// The most rows a stream holds back before it hands them to the sink, which bounds the memory of
// an export.
constexpr std::size_t kStreamBatchRows = 1000;
// How long a new statement waits for the rest of an unfinished earlier result before it cancels
// it.
constexpr auto kPendingDrain = std::chrono::milliseconds(200);
// How long a close waits, once it has cut a socket, for the command blocked
// on it to let go of its lock.
constexpr auto kCutUnwinds = std::chrono::milliseconds(250);

// Takes `lock` by `until` at the latest. A try-lock in short steps rather
// than a timed mutex: glibc's clock-based timed lock is one that
// ThreadSanitizer does not see taken.
bool lock_by(std::unique_lock<std::mutex>& lock, Clock::time_point until) {
  // The lock is tried before the clock is read, so a free lock is taken even when the time is
  // already over.
  for (;;) {
    if (lock.try_lock()) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Whole milliseconds, rounded down: 1.9 ms gives 1. A negative span gives 0 and not a huge
// unsigned number.
std::uint64_t ms_since(Clock::time_point start) {
  const auto d = Clock::now() - start;
  return d.count() < 0 ? 0
                       : static_cast<std::uint64_t>(
                             std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Accepts digits with one optional plus sign before them: "+12" is 12, while "", "+", "-1" and "1
// 2" give no count.
std::optional<std::uint64_t> parse_count(std::string_view t) {
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. For 18446744073709551615 the last step has v =
    // 1844674407370955161 and d = 5, which just equals the limit. With 6 as the last digit the
    // limit is one lower and the text is refused instead of wrapping to 0.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

// True for OFF, false for ON, and empty when the text is not exactly this SET statement, in which
// case the session's state must stay as it is. Case and spacing do not matter: " set session
// autocommit to off; " gives true.
std::optional<bool> autocommit_set_off(std::string_view sql) {
  const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!sql.empty() && space(sql.back())) sql.remove_suffix(1);
  // A single closing semicolon is dropped. A space left before it does no harm, as the split below
  // skips spaces.
  if (!sql.empty() && sql.back() == ';') sql.remove_suffix(1);
  std::vector<std::string> words;
  // Stops after the sixth word. That is enough to know the statement is longer than the five words
  // looked for, so a huge script is not copied and upper-cased here.
  for (std::size_t i = 0; i < sql.size() && words.size() <= 5;) {
    if (space(sql[i])) {
      ++i;
      continue;
    }
    std::string word;
    for (; i < sql.size() && !space(sql[i]); ++i)
      word += static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i])));
    words.push_back(std::move(word));
  }
  if (words.size() != 5 || words[0] != "SET" || words[1] != "SESSION" || words[2] != "AUTOCOMMIT" ||
      words[3] != "TO")
    return std::nullopt;
  if (words[4] == "ON") return false;
  if (words[4] == "OFF") return true;
  return std::nullopt;
}

// Takes the first word that is a small v followed by a digit: "Vertica Analytic Database
// v24.1.0-0" becomes "Vertica 24.1.0-0". The word Vertica itself does not match, because of its
// capital and the letter after it. When no word matches, the whole text is kept after the name.
std::string vertica_version_text(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t j = i;
    while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
    const auto word = text.substr(i, j - i);
    if (word.size() >= 2 && word[0] == 'v' && word[1] >= '0' && word[1] <= '9')
      return "Vertica " + std::string(word.substr(1));
    i = j;
  }
  return "Vertica " + std::string(text);
}

// The server answers a changing statement with a small result: one row with one column named
// OUTPUT that holds the count. All of that shape has to match, and the command too, before the
// result is read as a number. Otherwise a SELECT with a column called output would lose its row to
// a count.
std::optional<std::uint64_t> affected_from_output(std::string_view command,
                                                  const std::vector<Column>& columns,
                                                  const std::vector<std::vector<Value>>& rows) {
  if (command != "INSERT" && command != "UPDATE" && command != "DELETE" && command != "MERGE" &&
      command != "COPY")
    return std::nullopt;
  if (columns.size() != 1 || rows.size() != 1 || columns[0].type_oid != 6) return std::nullopt;
  std::string name = columns[0].name;
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A null cell or an empty row gives no count, and the caller then shows the result as it came.
  if (name != "output" || rows[0].empty() || !rows[0][0]) return std::nullopt;
  return parse_count(text_of(*rows[0][0]));
}

// Connects and probes before it builds the session, so a failure on the way returns the error and
// leaves no half-open session behind.
Result<std::shared_ptr<VerticaSession>> VerticaSession::open(
    const core::ConnectionRequest& request) {
  const auto start = Clock::now();
  ZV_TRY(core::validate_conn_config(*request.profile));
  std::optional<std::string> password;
  // An empty password is passed on as none at all, so the connection parameters can tell the two
  // apart from a real one.
  if (!request.password.empty()) password = request.password;
  ZV_ASSIGN_OR_RETURN(auto params,
                      VerticaConnectParams::make(*request.profile, password, request.tunnel));
  ZV_ASSIGN_OR_RETURN(auto conn, VerticaConnection::connect(params, ConnectionRole::query, true));
  ZV_ASSIGN_OR_RETURN(auto probe,
                      conn->query_text("SELECT version(), CURRENT_USER(), CURRENT_DATABASE()", {}));
  // Reads a cell of the probe's only row. A missing row, a missing column and a null all become an
  // empty string.
  const auto value = [&](std::size_t i) {
    return !probe.empty() && i < probe[0].size() && probe[0][i] ? *probe[0][i] : std::string();
  };
  std::shared_ptr<VerticaSession> s(new VerticaSession());
  s->info_.engine = request.profile->engine;
  s->info_.version = vertica_version_text(value(0));
  s->info_.user = value(1);
  s->info_.database = value(2);
  s->info_.read_only = request.profile->read_only;
  // A connection without TLS leaves the field unset. The flag in the middle is true only for the
  // two modes that verify the server's certificate.
  if (conn->tls_version()) {
    const auto mode = request.profile->ssl_mode;
    s->info_.tls =
        core::TlsInfo{conn->tls_version(),
                      mode == core::SslMode::verify_ca || mode == core::SslMode::verify_full, mode};
  }
  // Covers the checks, the sign-in and the probe query, not a single round trip.
  s->info_.latency_ms = ms_since(start);
  s->params_ = std::move(params);
  // The key and the socket cut are copied out before the connection moves into the session.
  // cancel() and close() use the copies, as they cannot wait for main_mu_ while a statement holds
  // it.
  s->cancel_key_ = conn->cancel_key();
  s->main_cut_ = conn->socket_cut();
  s->main_ = std::move(conn);
  return s;
}

// Calling close() a second time is harmless: the first call emptied main_, the catalog and the
// spare.
VerticaSession::~VerticaSession() { (void)close(); }

const core::SqlDialect& VerticaSession::dialect() const {
  return core::dialect_for_engine(core::EngineKind::vertica);
}

// Reads up to n rows and then one more, to know for certain whether the result goes on. With n = 2
// and three rows, the page has two, has_more is set and the third waits as look_ahead. With
// exactly two rows the extra read finds the end.
Result<VerticaSession::Page> VerticaSession::read_page(
    VerticaConnection& conn, std::uint32_t n, std::optional<std::vector<Value>> look_ahead) {
  Page page;
  // Capped so that a large limit does not reserve memory for rows that may never come.
  page.rows.reserve(std::min<std::uint32_t>(n, 1024));
  // This row was taken off the connection by the page before, so it has to come first to keep the
  // order and not get lost.
  if (look_ahead) page.rows.push_back(std::move(*look_ahead));
  while (page.rows.size() < n) {
    ZV_ASSIGN_OR_RETURN(auto row, conn.next_row());
    if (!row) return page;
    page.rows.push_back(std::move(*row));
  }
  ZV_ASSIGN_OR_RETURN(auto extra, conn.next_row());
  if (extra) {
    page.has_more = true;
    page.look_ahead = std::move(*extra);
  }
  return page;
}

// Holds main_mu_ from start to end, so statements and pages of a session run one after another.
// Between begin_run() and end_run() the statement can be cancelled. The steps after it turn the
// raw error into what the user should see and bring the transaction state up to date.
Result<core::QueryResult> VerticaSession::execute_statement(std::string_view sql,
                                                            const core::Params& params,
                                                            std::uint32_t row_limit,
                                                            std::uint32_t timeout_secs) {
  std::lock_guard lock(main_mu_);
  if (!main_) return session_closed();
  auto& conn = *main_;
  // The connection carries one result at a time, so a new statement gives up the rows of the old
  // one that were not fetched.
  open_result_.reset();
  if (conn.pending()) {
    // A result the server has finished sending only needs reading; a cancel
    // sent for it would arrive when nothing runs, or on the next statement.
    // One still running past a short drain is cancelled once.
    auto ended = conn.drain_before(Clock::now() + kPendingDrain);
    if (ended && !*ended) {
      (void)send_cancel(*params_, cancel_key_);
      (void)conn.sync_to_ready();
    }
  }
  (void)conn.take_notices();
  // The main connection autocommits, so a BEGIN would hold nothing: it
  // switches autocommit off first, for as long as the server keeps the
  // transaction open.
  if (core::transaction_effect(sql, core::SqlFlavor::vertica) == core::TxEffect::Begin &&
      !autocommit_off_ && !user_autocommit_off_ && !conn.pending() &&
      conn.transaction_status() == 'I') {
    // The conditions above skip this when autocommit is already off, by an earlier BEGIN or by the
    // user, and when a transaction is open. A BEGIN inside a transaction therefore changes nothing
    // here.
    ZV_TRY(conn.run_statement("SET SESSION AUTOCOMMIT TO OFF"));
    // Set only after the server accepted the change. It marks the switch as the session's own,
    // which follow_transaction() has to undo later.
    autocommit_off_ = true;
  }
  if (!begin_run()) return session_closed();
  // Shared with the watchdog, which cancels through the server like a user would. The flag is the
  // only thing that tells the two apart afterwards.
  auto timed_out = std::make_shared<std::atomic<bool>>(false);
  std::optional<StatementWatchdog> watchdog;
  if (timeout_secs > 0) watchdog.emplace(timed_out, params_, cancel_key_, timeout_secs);
  const auto start = Clock::now();
  const std::string command = core::command_word(sql, core::SqlFlavor::vertica);

  // The early returns of the macros leave this lambda and not the method, so the watchdog,
  // end_run() and the transaction check below also run when the statement fails.
  auto outcome = [&]() -> Result<core::QueryResult> {
    ZV_ASSIGN_OR_RETURN(auto columns, conn.start_statement(sql, params));
    core::QueryResult r;
    r.command = command;
    // No columns means the statement has no result set, so the answer holds just the command and
    // the time.
    if (!columns) {
      r.duration_ms = ms_since(start);
      return r;
    }
    ZV_ASSIGN_OR_RETURN(auto page, read_page(conn, row_limit, std::nullopt));
    // A count is looked for only when the result has been read whole, since it must be the one and
    // only row.
    if (!page.has_more) {
      if (auto n = affected_from_output(command, *columns, page.rows)) {
        r.affected = n;
        r.duration_ms = ms_since(start);
        return r;
      }
    }
    r.columns = column_metas(*columns);
    r.rows.reserve(page.rows.size());
    for (const auto& row : page.rows)
      r.rows.push_back(row_cells(*columns, row, kGridTextLimit, kGridBinaryHead));
    r.has_more = page.has_more;
    // The columns are kept with the extra row because later pages convert their cells with them.
    if (page.has_more) open_result_ = OpenResult{std::move(*columns), std::move(*page.look_ahead)};
    r.duration_ms = ms_since(start);
    return r;
  }();
  // Stopped before the flag is read and before another statement runs on this connection, so that
  // the watchdog's cancel cannot be meant for the wrong one.
  if (watchdog) watchdog->stop();
  // A cancel by the user arrives with the same error kind but leaves the flag false, and so stays
  // a cancel.
  if (!outcome && outcome.error().kind == core::ErrorKind::cancelled && timed_out->load()) {
    Error e = Error::timeout(
        fmt::format("The statement ran longer than {} s and was stopped.", timeout_secs));
    e.action = "Narrow the query or raise the statement timeout in Settings.";
    outcome = e;
  }
  end_run();
  // A statement the close's cancel stopped says so; one whose socket the
  // close cut answers as a closed session's.
  if (!outcome && outcome.error().kind != core::ErrorKind::cancelled && closing())
    return session_closed();
  if (outcome) {
    // Reached only for a successful statement: a refused SET leaves the user's setting as it was.
    if (const std::optional<bool> off = autocommit_set_off(sql)) {
      // The user's own setting from now on: a BEGIN's end leaves it alone.
      user_autocommit_off_ = *off;
      // The switch no longer belongs to the session's BEGIN, so follow_transaction() will not turn
      // autocommit on again behind the user's back.
      autocommit_off_ = false;
    }
  }
  // Runs after failures as well, since a failed DDL ends the transaction too. If autocommit cannot
  // be switched back, that error is returned in place of the outcome.
  ZV_TRY(follow_transaction(conn));
  auto notices = conn.take_notices();
  if (outcome) outcome->notices = std::move(notices);
  return outcome;
}

// Continues the result that execute_statement() or an earlier page left open. Without one the
// answer is an empty end of rows and not a failure.
Result<core::RowPage> VerticaSession::fetch_page(std::uint32_t row_limit) {
  const auto start = Clock::now();
  std::lock_guard lock(main_mu_);
  if (!main_) return session_closed();
  if (!open_result_) return core::no_more_rows();
  // Moved out and cleared before reading. A read that fails thus leaves no open result, and a
  // later call does not go on from a broken position.
  OpenResult open = std::move(*open_result_);
  open_result_.reset();
  if (!begin_run()) return session_closed();
  auto page = read_page(*main_, row_limit, std::move(open.look_ahead));
  end_run();
  if (!page && page.error().kind != core::ErrorKind::cancelled && closing())
    return session_closed();
  // The result's end brings its ReadyForQuery; a read cannot end a
  // transaction, so a failure to switch autocommit back is not the page's.
  (void)follow_transaction(*main_);
  if (!page) return std::move(page).error();
  core::RowPage out;
  out.rows.reserve(page->rows.size());
  for (const auto& row : page->rows)
    out.rows.push_back(row_cells(open.columns, row, kGridTextLimit, kGridBinaryHead));
  out.has_more = page->has_more;
  // Put back only while rows remain, with the new extra row. After the last page the next call
  // finds nothing open.
  if (page->has_more)
    open_result_ = OpenResult{std::move(open.columns), std::move(*page->look_ahead)};
  out.duration_ms = ms_since(start);
  return out;
}

// Copies the server's transaction status into tx_status_ and ends the session's own autocommit
// switch once the transaction is over. Callers hold main_mu_ and call it after a statement or
// page.
Status VerticaSession::follow_transaction(VerticaConnection& conn) {
  if (conn.broken()) {
    // The server rolls back the transaction of a connection it lost.
    tx_status_.store('I');
    return {};
  }
  // The status of a result still being read arrives with its end.
  if (conn.pending()) return {};
  tx_status_.store(conn.transaction_status());
  if (autocommit_off_ && conn.transaction_status() == 'I') {
    // The BEGIN's transaction is over (COMMIT, ROLLBACK, a DDL's implicit
    // commit, a DDL failure's rollback, or the BEGIN failed): autocommit goes
    // back on, or each later statement would open a transaction that waits
    // for a COMMIT nobody sends.
    ZV_TRY(conn.run_statement("SET SESSION AUTOCOMMIT TO ON"));
    // Cleared only after the server agreed, so a failed switch is tried again at the next call.
    autocommit_off_ = false;
  }
  return {};
}

// Reads an atomic and not the connection, so it answers while a statement runs, with the state
// last reported. Each status but 'I' counts as open, the failed state 'E' included.
std::optional<bool> VerticaSession::transaction_open() const { return tx_status_.load() != 'I'; }

std::optional<bool> VerticaSession::transaction_aborted() const { return tx_status_.load() == 'E'; }

// Marks the main connection as busy, unless the session is closing. Both are decided under
// run_mu_: either close() sees the run and cancels it, or the run sees closing_ and does not
// start.
bool VerticaSession::begin_run() {
  std::lock_guard lock(run_mu_);
  if (closing_) return false;
  busy_ = true;
  // The new number lets a repeated cancel notice that its own run is over, even when another one
  // has made the session busy again.
  ++run_id_;
  return true;
}

bool VerticaSession::closing() {
  std::lock_guard lock(run_mu_);
  return closing_;
}

core::Error VerticaSession::session_closed() {
  return Error::not_found("The connection is closed. Connect again.");
}

// Lists the socket of an export or a save for as long as it runs, so that close() can cut it from
// another thread. Without a cut to begin with, the connection reports one through the hook while
// it signs in.
VerticaSession::SideRun::SideRun(VerticaSession& session,
                                 const std::shared_ptr<core::SocketCut>& cut)
    : session_(session) {
  if (cut) hold(cut);
}

void VerticaSession::SideRun::hold(const std::shared_ptr<core::SocketCut>& cut) {
  {
    std::lock_guard lock(session_.cuts_mu_);
    // Taking on another socket drops the earlier one from the list, so one run never has two
    // entries.
    if (cut_) std::erase(session_.side_cuts_, cut_);
    cut_ = cut;
    if (cut_) session_.side_cuts_.push_back(cut_);
  }
  // A close that began before the socket was listed found nothing to cut.
  if (cut_ && session_.closing()) cut_->cut();
}

VerticaSession::SideRun::~SideRun() {
  if (!cut_) return;
  std::lock_guard lock(session_.cuts_mu_);
  std::erase(session_.side_cuts_, cut_);
}

void VerticaSession::end_run() {
  {
    // The block releases run_mu_ before the repeats are ended. A repeat takes the same mutex, so
    // waiting for it with the lock held could block both for good.
    std::lock_guard lock(run_mu_);
    busy_ = false;
  }
  // Once this returns no repeated request is on its way.
  cancel_repeats_.end();
}

// Publishes the key of the edit connection, which makes cancel() reach a save. Runs may nest when
// a batch is repeated on a fresh connection: the inner key replaces the outer one and the
// destructor puts it back.
VerticaSession::EditRun::EditRun(VerticaSession& session, CancelKey key) : session_(session) {
  std::lock_guard lock(session_.edit_mu_);
  previous_ = session_.edit_key_;
  session_.edit_key_ = key;
}

VerticaSession::EditRun::~EditRun() {
  std::lock_guard lock(session_.edit_mu_);
  session_.edit_key_ = previous_;
}

// Works from any thread and without main_mu_. It sends a request for a running save and one for a
// running statement. With neither running it succeeds and does nothing.
Status VerticaSession::cancel() {
  {
    // A grid save runs on the edit connection: its cancel goes there. The
    // caller repeats a cancel while the save goes on.
    std::lock_guard lock(edit_mu_);
    if (edit_key_) (void)send_cancel(*params_, *edit_key_);
  }
  std::uint64_t run = 0;
  Status sent;
  {
    // The request is sent under run_mu_, so the run cannot end and a new one begin in between. The
    // cancel can therefore not be addressed to a later statement.
    std::lock_guard lock(run_mu_);
    if (!busy_.load()) return {};
    run = run_id_;
    sent = send_cancel(*params_, cancel_key_);
  }
  if (!sent) return sent;
  // The request may have reached the server before the statement did: it is
  // sent again while the same run goes on.
  cancel_repeats_.start([this, run] {
    std::lock_guard lock(run_mu_);
    // Returning false ends the repeats: the run is over, another has taken its place, or close()
    // now sends its own cancel.
    if (!busy_.load() || run_id_ != run || closing_) return false;
    (void)send_cancel(*params_, cancel_key_);
    return true;
  });
  return sent;
}

// Runs EXPLAIN as an ordinary statement on the main connection, so it shares its lock, time-out
// and cancel, and it ends a result that was still open for paging.
Result<core::QueryPlan> VerticaSession::explain(std::string_view statement,
                                                const core::Params& params, bool analyze,
                                                std::uint32_t timeout_secs) {
  if (analyze)
    return Error::unsupported(
        "Vertica measures a run with PROFILE; its counters are in "
        "v_monitor.execution_engine_profiles.");
  if (!params.empty())
    return Error::unsupported(
        "Vertica cannot plan a statement with ? parameters. Write the values into the statement "
        "to see its plan.");
  std::string_view t = statement;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  while (!t.empty() && t.back() == ';') t.remove_suffix(1);
  // The text was trimmed above: " SELECT 1;; " is sent as "EXPLAIN SELECT 1". The plan comes back
  // as rows of text, of which at most 10,000 are read.
  ZV_ASSIGN_OR_RETURN(auto r,
                      execute_statement("EXPLAIN " + std::string(t), {}, 10'000, timeout_secs));
  core::QueryPlan plan;
  std::string text;
  for (const auto& row : r.rows) {
    if (row.empty()) continue;
    auto line = row[0].to_text();
    if (!line) continue;
    // The newline goes between lines, so the text has none at its start or end. Rows without a
    // value are skipped.
    if (!text.empty()) text += "\n";
    text += *line;
  }
  plan.raw = std::move(text);
  return plan;
}

// Reads a result to its end and passes it on in batches of 1,000: 2,500 rows arrive as 1,000,
// 1,000 and 500. The last push happens even when its batch is empty, so a result without rows
// still tells the sink its columns.
Status VerticaSession::stream_rows(VerticaConnection& conn, std::string_view sql,
                                   const core::Params& params,
                                   std::optional<std::size_t> text_limit,
                                   std::optional<std::size_t> head_limit, core::RowSink& sink,
                                   std::uint64_t* total) {
  *total = 0;
  ZV_ASSIGN_OR_RETURN(auto columns, conn.start_statement(sql, params));
  if (!columns) return sink.push_batch({}, {});
  const auto metas = column_metas(*columns);
  // Without a limit the cells keep their whole value, which is what an export needs. The grid's
  // queries pass real limits.
  const std::size_t tl = text_limit.value_or(SIZE_MAX), hl = head_limit.value_or(SIZE_MAX);
  std::vector<core::Row> batch;
  batch.reserve(kStreamBatchRows);
  for (;;) {
    ZV_ASSIGN_OR_RETURN(auto row, conn.next_row());
    if (!row) break;
    batch.push_back(row_cells(*columns, *row, tl, hl));
    if (batch.size() == kStreamBatchRows) {
      *total += batch.size();
      // The exchange hands the full batch over and leaves a fresh empty vector behind. An error
      // from the sink ends the stream here, with rows still unread on the connection.
      ZV_TRY(sink.push_batch(metas, std::exchange(batch, {})));
      batch.reserve(kStreamBatchRows);
    }
  }
  *total += batch.size();
  return sink.push_batch(metas, std::move(batch));
}

namespace {

// Keeps every batch: the whole-result form of `query`.
class CollectingSink final : public core::RowSink {
 public:
  core::Status push_batch(std::span<const core::ColumnMeta> columns,
                          std::vector<core::Row> rows) override {
    // The columns come with each batch but are copied only from the first.
    if (!have_columns_) {
      result.columns.assign(columns.begin(), columns.end());
      have_columns_ = true;
    }
    for (auto& r : rows) result.rows.push_back(std::move(r));
    return {};
  }
  core::QueryResult result;

 private:
  bool have_columns_ = false;
};

}  // namespace

// Opens the catalog connection on first use and replaces it once it is broken. The caller must
// hold catalog_mu_.
Status VerticaSession::open_catalog() {
  if (closing()) return session_closed();
  if (!catalog_ || catalog_->broken()) {
    // The socket is listed while it signs in, so that a close can cut it.
    const auto listed = [this](const std::shared_ptr<core::SocketCut>& cut) {
      {
        std::lock_guard lock(cuts_mu_);
        catalog_cut_ = cut;
      }
      // The socket is listed first and closing_ checked second, the reverse of the order in
      // close(). Whichever comes first, one of the two sides cuts it.
      if (closing()) cut->cut();
    };
    ZV_ASSIGN_OR_RETURN(auto fresh,
                        VerticaConnection::connect(params_, ConnectionRole::catalog, true, listed));
    catalog_ = std::move(fresh);
    if (closing()) return session_closed();
  }
  return {};
}

// Runs one read on the catalog connection. Holding catalog_mu_ makes such reads take turns, but
// they do not wait for a statement on the main connection. An error that appears while the session
// closes is reported as a closed connection, since the cut socket would only give a confusing one.
template <class F>
auto VerticaSession::on_catalog(F&& read) -> decltype(read(std::declval<VerticaConnection&>())) {
  std::lock_guard lock(catalog_mu_);
  ZV_TRY(open_catalog());
  auto r = read(*catalog_);
  if (!r && closing()) return session_closed();
  return r;
}

Result<core::MonitorSnapshot> VerticaSession::snapshot(std::uint32_t long_running_secs) {
  return on_catalog([&](VerticaConnection& c) {
    return vertica_snapshot(c, long_running_secs, info_.version, info_.database);
  });
}

Result<std::vector<core::ServerSetting>> VerticaSession::server_settings(std::string_view search) {
  // The rows are fetched under the lock and turned into settings after it is released, so other
  // catalog reads wait only for the query.
  std::vector<TextRow> rows;
  {
    std::lock_guard lock(catalog_mu_);
    ZV_TRY(open_catalog());
    ZV_ASSIGN_OR_RETURN(
        rows, catalog_->query_text(
                  "SELECT parameter_name, MAX(current_value), MAX(groups), MAX(description) FROM "
                  "v_monitor.configuration_parameters WHERE parameter_name ILIKE ? ESCAPE '\\' "
                  "GROUP BY parameter_name ORDER BY parameter_name LIMIT 2000",
                  {settings_pattern(search)}));
  }
  return build_settings(rows);
}

Result<std::vector<core::LargeTable>> VerticaSession::largest_tables(std::string_view database,
                                                                     std::uint32_t limit) {
  std::vector<TextRow> rows;
  {
    std::lock_guard lock(catalog_mu_);
    ZV_TRY(open_catalog());
    ZV_ASSIGN_OR_RETURN(rows, catalog_->query_text(largest_tables_sql(limit), {}));
  }
  // An empty database name is filled in with the one the session is connected to.
  return build_largest(rows, database.empty() ? info_.database : std::string(database));
}

Result<bool> VerticaSession::kill_process(std::string_view process_id, bool terminate) {
  std::int64_t pid = 0;
  const auto [end, ec] =
      std::from_chars(process_id.data(), process_id.data() + process_id.size(), pid);
  // The whole text must be a number that fits: "12x", "" and an overflow all get the answer for a
  // session that no longer exists, without asking the server.
  if (ec != std::errc() || end != process_id.data() + process_id.size())
    return Error::not_found("The session has ended.");
  return on_catalog([&](VerticaConnection& c) { return vertica_kill(c, pid, terminate); });
}

// Runs on the catalog connection and gathers the whole result in memory, cut only by the given
// cell limits. The first parameter, unnamed here, has no effect.
Result<core::QueryResult> VerticaSession::run_query(std::string_view, std::string_view sql,
                                                    const core::Params& params,
                                                    const core::CellLimits& limits) {
  std::lock_guard lock(catalog_mu_);
  ZV_TRY(open_catalog());
  CollectingSink sink;
  std::uint64_t total = 0;
  ZV_TRY(stream_rows(*catalog_, sql, params, limits.text, limits.binary_head, sink, &total));
  sink.result.command = core::command_word(sql, core::SqlFlavor::vertica);
  return std::move(sink.result);
}

// An export gets a connection of its own, so a long one holds up neither the user's statements nor
// the catalog.
Status VerticaSession::run_stream(std::string_view, std::string_view sql,
                                  const core::Params& params, core::RowSink& sink) {
  if (closing()) return session_closed();
  // Declared before the connection, so it is destroyed after it and the socket stays listed for
  // the connection's whole life.
  SideRun side(*this);
  ZV_ASSIGN_OR_RETURN(auto conn, VerticaConnection::connect(params_, ConnectionRole::export_rows,
                                                            true, side.hook()));
  if (closing()) return session_closed();
  std::uint64_t total = 0;
  const Status r = stream_rows(*conn, sql, params, std::nullopt, std::nullopt, sink, &total);
  // close() cuts the socket of a running export, which shows up here as a failed read. The user is
  // told that the connection is closed instead.
  if (!r && closing()) return session_closed();
  conn->terminate();
  return r;
}

namespace {

// An idle edit connection older than this is dropped and not used again.
constexpr auto kSpareLifetime = std::chrono::seconds(60);

// The edit connection as the shared batch runner sees it. Autocommit is off
// on it, so nothing a failed batch did survives the rollback.
class EditConnection final : public core::BatchConnection {
 public:
  // Each statement is cancelled at `timeout_secs` (0: none), a wait for a
  // lock another session holds included: the server's LockTimeout alone
  // would hold a save for 300 s.
  EditConnection(VerticaConnection& conn, std::shared_ptr<const VerticaConnectParams> params,
                 std::uint32_t timeout_secs)
      : conn_(conn), params_(std::move(params)), timeout_secs_(timeout_secs) {}
  // Tells the batch runner that no transaction is open yet. The connection is either new or a
  // spare whose last batch succeeded.
  bool in_transaction() const override { return false; }
  Result<std::uint64_t> run(const core::BatchStatement& statement) override {
    return bounded([&] { return run_one(statement); });
  }
  // The transaction commands run under the same time limit as the changes themselves.
  Status control(std::string_view sql) override {
    return bounded([&] { return seen(conn_.run_statement(sql)); });
  }

  /// False while no request of the batch got an answer: a failure then
  /// means the connection was dead before the batch, and nothing was applied.
  bool answered() const { return answered_; }

 private:
  // The limit applies to each statement and not to the batch: with 30 s, three statements may take
  // up to 90 s together. Each call has its own flag and watchdog, so an earlier time-out cannot
  // colour a later error.
  template <class F>
  auto bounded(F&& f) -> decltype(f()) {
    if (timeout_secs_ == 0) return f();
    auto timed_out = std::make_shared<std::atomic<bool>>(false);
    StatementWatchdog watchdog(timed_out, params_, conn_.cancel_key(), timeout_secs_);
    auto r = f();
    watchdog.stop();
    if (!r && r.error().kind == core::ErrorKind::cancelled && timed_out->load()) {
      Error e = Error::timeout(fmt::format(
          "The save waited longer than {} s and was stopped; nothing was saved.", timeout_secs_));
      e.action =
          "Try again once the other session's transaction is done, or raise the statement "
          "timeout in Settings.";
      return e;
    }
    return r;
  }
  // Runs one change and returns how many rows it touched. An answer in any other form than the
  // server's count gives 0.
  Result<std::uint64_t> run_one(const core::BatchStatement& statement) {
    ZV_ASSIGN_OR_RETURN(auto columns,
                        seen(conn_.start_statement(statement.text, statement.values)));
    if (!columns) return std::uint64_t{0};
    std::vector<std::vector<Value>> kept;
    for (;;) {
      ZV_ASSIGN_OR_RETURN(auto row, conn_.next_row());
      if (!row) break;
      // The result is read to its end so that the connection is free for the next statement, but
      // two rows are enough to see that it is not a one-row count.
      if (kept.size() < 2) kept.push_back(std::move(*row));
    }
    return affected_from_output(core::command_word(statement.text, core::SqlFlavor::vertica),
                                *columns, kept)
        .value_or(0);
  }
  // An error from the server is an answer as well; only a network error is not. Once set, the flag
  // stays set for the whole batch.
  template <class R>
  R seen(R r) {
    if (r || r.error().kind != core::ErrorKind::network) answered_ = true;
    return r;
  }
  VerticaConnection& conn_;
  std::shared_ptr<const VerticaConnectParams> params_;
  std::uint32_t timeout_secs_ = 0;
  bool answered_ = false;
};

}  // namespace

// Without a source there is no time-out to ask for, so the statements run without a watchdog.
Result<std::vector<std::uint64_t>> VerticaSession::run_batch(
    std::string_view, std::vector<core::BatchStatement> batch) {
  return run_batch_reporting(std::move(batch), nullptr);
}

// A spare connection may have to run the batch again: it is drawn whole first.
Result<std::vector<std::uint64_t>> VerticaSession::run_batch_source(std::string_view,
                                                                    core::BatchSource& source) {
  std::vector<core::BatchStatement> batch;
  while (std::optional<Result<core::BatchStatement>> item = source.next()) {
    // A source that fails part way ends the save before any statement has been sent.
    if (!*item) return std::move(*item).error();
    batch.push_back(std::move(**item));
  }
  return run_batch_reporting(std::move(batch), &source);
}

// Runs a batch in one transaction on the spare edit connection, or on a new one when there is no
// usable spare. After success the connection becomes the spare for the next save.
Result<std::vector<std::uint64_t>> VerticaSession::run_batch_reporting(
    std::vector<core::BatchStatement> batch, core::BatchSource* report) {
  if (closing()) return session_closed();
  std::unique_ptr<VerticaConnection> conn;
  {
    std::lock_guard lock(spare_mu_);
    const auto now = now_();
    // The spare is moved out under the lock, so two saves can never share it. One taken back at
    // second 59 is used and one at second 60 is not. A start time later than now counts as fresh.
    if (spare_ && !spare_->broken() && (now - spare_since_ < kSpareLifetime || spare_since_ > now))
      conn = std::move(spare_);
    spare_.reset();
  }
  const bool reused = conn != nullptr;
  // Optional so that it can be replaced below when the batch moves to a second connection.
  std::optional<SideRun> side(std::in_place, *this);
  if (!conn) {
    ZV_ASSIGN_OR_RETURN(
        conn, VerticaConnection::connect(params_, ConnectionRole::edit, false, side->hook()));
  } else {
    side->hold(conn->socket_cut());
  }
  const std::uint32_t timeout_secs = report ? report->timeout_secs() : 0;
  std::optional<std::vector<core::BatchStatement>> again;
  // The runner consumes the batch, so a copy is kept, but only for a reused connection: a new one
  // is never tried twice.
  if (reused) again = batch;
  Result<std::vector<std::uint64_t>> counts = std::vector<std::uint64_t>{};
  {
    const EditRun cancellable(*this, conn->cancel_key());
    if (closing()) return session_closed();
    EditConnection edit(*conn, params_, timeout_secs);
    counts = core::run_batch_in_transaction(edit, std::move(batch), {}, report);
    // A repeat is allowed only while the spare gave no answer at all. One answered request would
    // mean that part of the batch may have run, and repeating it could apply changes twice.
    if (!counts && reused && !edit.answered() && !closing()) {
      // The server dropped the idle spare: once more on a fresh connection.
      conn->terminate();
      // Replacing the object takes the dead socket off the list before the new one is added.
      side.emplace(*this);
      ZV_ASSIGN_OR_RETURN(
          conn, VerticaConnection::connect(params_, ConnectionRole::edit, false, side->hook()));
      // Redirects a cancel to the fresh connection. The outer run still holds the key of the
      // dropped one.
      const EditRun fresh_run(*this, conn->cancel_key());
      if (closing()) return session_closed();
      EditConnection fresh(*conn, params_, timeout_secs);
      counts = core::run_batch_in_transaction(fresh, std::move(*again), {}, report);
    }
  }
  if (!counts && closing()) return session_closed();
  if (!counts || conn->broken()) {
    // A failed batch's connection is not trusted again.
    conn->terminate();
    return counts;
  }
  std::lock_guard lock(spare_mu_);
  // A close that has begun keeps no spare.
  if (closing()) {
    conn->terminate(std::nullopt);
    return counts;
  }
  // From here the next save can take it without signing in. The time is noted for the lifetime
  // check.
  spare_ = std::move(conn);
  spare_since_ = now_();
  return counts;
}

// Ends all work of the session from any thread, without waiting on a lock that a blocked read may
// hold for long. The order counts: closing_ first, then the side connections, the catalog and the
// spare, and the main connection last.
Status VerticaSession::close() {
  // Everything below fits in one deadline, whatever the peer does: past it,
  // or once the cancel could not be sent, the main connection is cut, so
  // that the statement's blocked read returns and its lock comes free.
  const auto deadline = Clock::now() + core::kCloseDeadline;
  bool running = false;
  {
    std::lock_guard lock(run_mu_);
    // Set under run_mu_ before anything is cut, so no statement can begin later, and a side
    // connection opened from now on finds it and gives up.
    closing_ = true;
    running = busy_.load();
  }
  {
    // An export, a grid save and a catalog read under way end at once:
    // they read, or write in a transaction the server rolls back.
    std::lock_guard lock(cuts_mu_);
    for (const auto& cut : side_cuts_) cut->cut();
  }
  {
    std::unique_lock lock(catalog_mu_, std::defer_lock);
    // A busy lock means that a read is under way or the connection is signing in. Cutting the
    // socket makes that call return, and the lock normally comes free within the short wait.
    if (!lock.try_lock()) {
      std::shared_ptr<core::SocketCut> cut;
      {
        std::lock_guard cuts(cuts_mu_);
        cut = catalog_cut_;
      }
      if (cut) cut->cut();
      (void)lock_by(lock, Clock::now() + kCutUnwinds);
    }
    // If the lock did not come free, another thread still uses the connection, so it is left alone
    // here.
    if (lock.owns_lock() && catalog_) {
      catalog_->terminate(std::nullopt);
      catalog_.reset();
    }
  }
  // Taken out under the lock but ended after it, so a save that is finishing does not wait for the
  // network.
  std::unique_ptr<VerticaConnection> spare;
  {
    std::lock_guard lock(spare_mu_);
    spare = std::move(spare_);
  }
  if (spare) spare->terminate(std::nullopt);
  // One cancel, sent once within the deadline, stops the statement under way.
  const bool cancelled = running && send_cancel(*params_, cancel_key_, deadline);
  std::unique_lock lock(main_mu_, std::defer_lock);
  if (!lock.try_lock()) {
    // A failed cancel leads to the cut at once, as waiting would gain nothing. Otherwise the
    // cancelled statement has until the deadline to unwind and release the lock.
    if ((running && !cancelled) || !lock_by(lock, deadline)) {
      if (main_cut_) main_cut_->cut();
      (void)lock_by(lock, Clock::now() + kCutUnwinds);
    }
  }
  if (lock.owns_lock() && main_) {
    // The session's transaction and its locks end with it: the server's
    // close after Terminate says they are gone. An idle session's close
    // waits for nothing.
    const bool ended_work =
        running || open_result_.has_value() || main_->pending() || tx_status_.load() != 'I';
    const bool was_cut = main_cut_ && main_cut_->was_cut();
    // The wait for the server's close is worth it only when there may be locks to release and the
    // socket still works. A cut socket has nothing more to say.
    main_->terminate(ended_work && !was_cut ? std::optional(deadline) : std::nullopt);
    main_.reset();
    open_result_.reset();
    tx_status_.store('I');
  }
  return {};
}

Result<std::vector<core::TreeNode>> VerticaSession::list_children(
    const std::optional<core::ObjectRef>& parent) {
  return on_catalog(
      [&](VerticaConnection& c) { return vertica_children(c, info_.database, parent); });
}
Result<std::vector<core::TreeNode>> VerticaSession::search_objects(std::string_view text,
                                                                   std::uint32_t limit) {
  return on_catalog(
      [&](VerticaConnection& c) { return vertica_search(c, info_.database, text, limit); });
}
Result<core::TableStructure> VerticaSession::table_structure(const core::ObjectRef& object) {
  return on_catalog([&](VerticaConnection& c) { return vertica_table_structure(c, object); });
}
Result<std::string> VerticaSession::table_ddl(const core::ObjectRef& object) {
  return on_catalog([&](VerticaConnection& c) { return vertica_table_ddl(c, object); });
}
Result<core::ObjectDependencies> VerticaSession::object_dependencies(
    const core::ObjectRef& object) {
  return on_catalog([&](VerticaConnection& c) { return vertica_dependencies(c, object); });
}
// Passes the schema on as given and fills in an empty database name with the session's own.
Result<core::SchemaModel> VerticaSession::schema_model(std::string_view database,
                                                       const std::optional<std::string>& schema) {
  return on_catalog([&](VerticaConnection& c) {
    return vertica_schema_model(c, database.empty() ? info_.database : std::string(database),
                                schema);
  });
}
// An estimate from the catalog and not a counted number. A missing or negative estimate gives no
// count at all, since a negative one would turn into a huge unsigned value.
Result<core::RowCount> VerticaSession::row_count(const core::ObjectRef& object) {
  std::lock_guard lock(catalog_mu_);
  ZV_TRY(open_catalog());
  ZV_ASSIGN_OR_RETURN(auto estimate, vertica_row_estimate(*catalog_, object));
  if (!estimate || *estimate < 0) return core::RowCount::none();
  return core::RowCount{static_cast<std::uint64_t>(*estimate), false, true};
}

}  // namespace zv::engines::vertica
