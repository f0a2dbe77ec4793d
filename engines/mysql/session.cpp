#include "engines/mysql/session.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <iterator>
#include <thread>
#include <type_traits>

#include <fmt/format.h>

#include "core/ahead_rows.h"
#include "core/dialect/dialect.h"
#include "core/lost_transaction.h"
#include "core/profile/validate.h"
#include "core/redact.h"
#include "core/sql/analyze.h"
#include "engines/mysql/catalog.h"
#include "engines/mysql/conn.h"
#include "engines/mysql/monitor.h"
#include "engines/mysql/pool.h"
#include "engines/mysql/users.h"

namespace zv::engines::mysql {

using core::Result;
using core::Status;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kReadOnlyInit = "SET SESSION TRANSACTION READ ONLY";
constexpr std::size_t kStreamBatch = 1000;
constexpr std::size_t kMaxReserve = 1024;
constexpr int kMaxWarnings = 50;
constexpr std::string_view kUnknownThread = "1094";
// How long a close waits for the server to drop the session it ended.
constexpr std::chrono::milliseconds kSessionEndPoll{2};
// How long a statement takes to unwind once its socket was cut under it.
constexpr std::chrono::milliseconds kCutUnwinds{250};

// Cuts `socket` at `deadline` unless the scope ended first: Connector/C's
// reads have no deadline of their own once connected.
class CutAtDeadline {
 public:
  CutAtDeadline(std::shared_ptr<core::SocketCut> socket,
                std::chrono::steady_clock::time_point deadline)
      : socket_(std::move(socket)) {
    if (!socket_) return;
    thread_ = std::thread([this, deadline] {
      std::unique_lock lock(mu_);
      if (!cv_.wait_until(lock, deadline, [&] { return done_; })) socket_->cut();
    });
  }
  ~CutAtDeadline() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  CutAtDeadline(const CutAtDeadline&) = delete;
  CutAtDeadline& operator=(const CutAtDeadline&) = delete;

 private:
  std::shared_ptr<core::SocketCut> socket_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;  // Guarded by mu_.
  std::thread thread_;
};

std::uint64_t ms_since(Clock::time_point t0) {
  const auto d = Clock::now() - t0;
  return d.count() < 0 ? 0
                       : static_cast<std::uint64_t>(
                             std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

core::Row to_cells(const std::vector<Value>& values, const std::vector<ColumnDef>& columns,
                   const core::CellLimits& limits) {
  core::Row row;
  row.reserve(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i >= values.size()) {
      row.push_back(core::Cell::null());
    } else {
      row.push_back(value_to_cell(values[i], columns[i], limits.text, limits.binary_head));
    }
  }
  return row;
}

// Collects every batch of a stream for `query`.
class CollectSink final : public core::RowSink {
 public:
  Status push_batch(std::span<const core::ColumnMeta> columns,
                    std::vector<core::Row> rows) override {
    if (!got_columns_) {
      result.columns.assign(columns.begin(), columns.end());
      got_columns_ = true;
    }
    for (core::Row& r : rows) result.rows.push_back(std::move(r));
    return core::ok();
  }
  core::QueryResult result;

 private:
  bool got_columns_ = false;
};

// Runs `kill` once when `secs` pass before `stop` is called.
class Timer {
 public:
  template <class F>
  Timer(std::uint32_t secs, F kill) {
    if (secs == 0) return;
    thread_ = std::thread([this, secs, kill = std::move(kill)]() mutable {
      std::unique_lock lock(mu_);
      if (cv_.wait_for(lock, std::chrono::seconds(secs), [this] { return stopped_; })) return;
      fired_ = true;
      lock.unlock();
      kill();
    });
  }
  ~Timer() { stop(); }
  /// Ends the wait; true when the time ran out first.
  bool stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mu_);
    return fired_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  bool fired_ = false;
  std::thread thread_;
};

// A save, schema change or account change never waits on another
// session's lock for longer than this: the row locks of InnoDB and the
// table (metadata) locks that a waiting ALTER would hold up readers with.
// SingleStore has neither variable.
std::optional<std::string> edit_lock_init(Flavour flavour, std::chrono::milliseconds timeout) {
  if (flavour == Flavour::singlestore) return std::nullopt;
  const auto secs = std::max<std::int64_t>((timeout.count() + 999) / 1000, 1);
  return fmt::format("SET SESSION lock_wait_timeout = {0}, innodb_lock_wait_timeout = {0}", secs);
}

// A stored routine can turn the session's read-only default off (SET
// tx_read_only inside a function), which no reading of the statement's text
// sees. After a statement that might have run one, the server's state is read
// back. A SELECT or SHOW without parentheses calls no routine and reads no
// view; "select 1" and its kind cost nothing more.
bool may_run_routine(std::string_view sql) {
  if (sql.find('(') != std::string_view::npos || sql.find("/*") != std::string_view::npos) {
    return true;
  }
  const std::string word = core::leading_keyword(sql, core::SqlFlavor::mysql);
  if (word == "SHOW") return false;
  if (word != "SELECT") return true;
  // A FROM may name a view whose columns call routines.
  std::string lower(sql);
  std::ranges::transform(lower, lower.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("from") != std::string::npos;
}

// MariaDB 10.11 knows only the older name, MySQL 8 only the newer one.
std::string_view read_only_probe(Flavour flavour) {
  return flavour == Flavour::mariadb ? "SELECT @@session.tx_read_only, @@tx_read_only"
                                     : "SELECT @@session.transaction_read_only, "
                                       "@@transaction_read_only";
}

// A scope-less SET (or SET TRANSACTION READ WRITE) in a routine makes only
// the next transaction writable, and no variable shows it; it lasts until a
// transaction runs. Outside a transaction it is simply set again.
constexpr std::string_view kNextTransactionReadOnly = "SET TRANSACTION READ ONLY";

Result<bool> session_read_only(Conn& conn, Flavour flavour) {
  ZV_ASSIGN_OR_RETURN(auto rows, text_rows(conn, read_only_probe(flavour)));
  if (rows.empty() || rows.front().size() < 2) return false;
  return std::ranges::all_of(rows.front(),
                             [](const std::optional<std::string>& v) { return v && *v == "1"; });
}

// The connection's read-only default after a statement: kept, or lifted and
// put back (what the routine began is rolled back first), or lifted and not
// put back, or unknown because the connection failed to answer. The last two
// leave a connection that must not be used any more.
enum class ReadOnlyState { kept, restored, lifted, unknown };

struct ReadOnlyCheck {
  ReadOnlyState state;
  std::optional<core::Error> failure;  // why the state is unknown
};

ReadOnlyCheck keep_read_only(Conn& conn, Flavour flavour) {
  auto still = session_read_only(conn, flavour);
  if (!still) return {ReadOnlyState::unknown, std::move(still).error()};
  if (*still) {
    if (!conn.in_transaction()) {
      if (Status next = conn.run(kNextTransactionReadOnly); !next) {
        return {ReadOnlyState::unknown, std::move(next).error()};
      }
    }
    return {ReadOnlyState::kept, std::nullopt};
  }
  if (!conn.run("ROLLBACK") || !conn.run(kReadOnlyInit))
    return {ReadOnlyState::lifted, std::nullopt};
  auto again = session_read_only(conn, flavour);
  return {again && *again ? ReadOnlyState::restored : ReadOnlyState::lifted, std::nullopt};
}

// Stands in for a query connection that was closed because it could not be
// made read-only again: nothing reaches a server through it.
class ClosedConn final : public Conn {
 public:
  explicit ClosedConn(std::uint32_t id, core::Error error = core::Error::read_only())
      : id_(id), error_(std::move(error)) {}
  Result<std::unique_ptr<Cursor>> start(std::string_view, const core::Params&) override {
    return closed();
  }
  Status run(std::string_view) override { return closed(); }
  unsigned warning_count() override { return 0; }
  std::uint32_t thread_id() override { return id_; }
  bool in_transaction() override { return false; }
  Status select_database(std::string_view) override { return closed(); }
  bool alive() override { return false; }

 private:
  core::Error closed() const { return error_; }
  std::uint32_t id_;
  core::Error error_;
};

core::Error statement_timeout(std::uint32_t secs) {
  core::Error e = core::Error::timeout(
      fmt::format("The statement ran longer than {} s and was stopped.", secs));
  e.action = "Narrow the query or raise the statement timeout in Settings.";
  return e;
}

}  // namespace

using core::AheadRows;

/// The partly read result of the last statement on the query connection.
struct OpenResult {
  std::unique_ptr<Cursor> cursor;
  std::optional<core::Row> lookahead;
  /// Rows read ahead, in order, before `lookahead`, in the form the last
  /// page was asked in.
  AheadRows buffered;
  /// The read-ahead met the end of the rows after `buffered`.
  bool ended = false;
  /// The read-ahead met this error after `buffered`; answered by the page
  /// that reaches it, as if it had read it.
  std::optional<core::Error> failure;
  /// Reading early loses nothing: a read-only statement outside a
  /// transaction, which closing kills anyway.
  bool read_ahead = false;
  /// The last page was asked as text: the read-ahead writes text.
  bool ahead_as_text = false;
  /// The last page's row limit: the size of the page read ahead.
  std::uint32_t limit = 0;
  /// The size of the last page's text, which the read-ahead reserves.
  std::size_t text_hint = 0;
};

struct QueryConnection {
  std::unique_ptr<Conn> conn;
  std::unique_ptr<OpenResult> open;
  std::optional<std::uint32_t> applied_timeout;
  /// The open result came from a statement that might have lifted the
  /// read-only default: checked once its rows are read.
  bool check_read_only = false;
  /// The connection broke under a statement: the server ended its session
  /// and its transaction with it, whatever the last status said.
  bool lost = false;
};

MysqlSession::MysqlSession() = default;

MysqlSession::~MysqlSession() {
  // The read-ahead's thread uses the session: it ends first.
  cancel_repeats_.end();
  write_cancel_repeats_.end();
  {
    std::lock_guard lock(ahead_mu_);
    ahead_stop_ = true;
  }
  ahead_cv_.notify_all();
  (void)lock_to_close();
  if (ahead_thread_.joinable()) ahead_thread_.join();
  // Closing the connection must not read a big result to its end first.
  if (query_ && query_->open) {
    query_->open->cursor->abandon();
    query_->conn.reset();
    query_->open.reset();
  }
}

std::optional<std::string_view> MysqlSession::secret() const {
  if (secret_) return std::string_view(*secret_);
  return std::nullopt;
}

Result<std::shared_ptr<MysqlSession>> MysqlSession::open(const core::ConnectionRequest& request) {
  return open(request, driver_connector());
}

Result<std::shared_ptr<MysqlSession>> MysqlSession::open(
    const core::ConnectionRequest& request, std::shared_ptr<Connector> connector,
    std::chrono::milliseconds edit_lock_timeout) {
  if (!request.profile) return core::Error::invalid_input("The connection has no profile.");
  const core::ConnConfig& p = *request.profile;
  ZV_TRY(core::validate_conn_config(p));
  std::shared_ptr<MysqlSession> s(new MysqlSession());
  s->connector_ = std::move(connector);
  if (request.token) {
    s->secret_ = *request.token;
  } else if (!request.password.empty()) {
    s->secret_ = request.password;
  }
  const auto t0 = Clock::now();
  std::vector<std::string> init;
  if (p.read_only) init.emplace_back(kReadOnlyInit);
  const ClientOptions options = client_options(request, p.ssl_mode, false, init);
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<Conn> conn, s->connector_->open(options, s->secret()));
  Conn& m = *conn;

  ZV_ASSIGN_OR_RETURN(auto probe, text_rows(m,
                                            "SELECT VERSION(), CURRENT_USER(), DATABASE(), "
                                            "@@global.read_only, @@version_comment"));
  if (probe.empty()) return core::Error::internal("the server returned no version");
  const auto& row = probe.front();
  const auto col = [&](std::size_t i) -> std::optional<std::string> {
    return i < row.size() ? row[i] : std::nullopt;
  };
  ZV_ASSIGN_OR_RETURN(auto ssl, text_rows(m, "SHOW SESSION STATUS LIKE 'Ssl_version'"));
  std::optional<std::string> tls_version;
  if (!ssl.empty() && ssl.front().size() > 1 && ssl.front()[1] && !ssl.front()[1]->empty())
    tls_version = ssl.front()[1];

  std::string version = col(0).value_or("");
  const std::optional<std::string> comment = col(4);
  s->flavour_ = detect_server_flavour(
      version, comment ? std::optional<std::string_view>(*comment) : std::nullopt);
  if (s->flavour_ == Flavour::singlestore) {
    ZV_ASSIGN_OR_RETURN(auto mv, text_rows(m, "SELECT @@memsql_version"));
    if (!mv.empty() && !mv.front().empty() && mv.front()[0]) version = *mv.front()[0];
  }
  // The backslash rule of string literals follows the session's sql_mode.
  core::MysqlBackslashes backslashes = core::MysqlBackslashes::escape;
  if (auto mode = text_rows(m, "SELECT @@SESSION.sql_mode");
      mode && !mode->empty() && !mode->front().empty() && mode->front()[0]) {
    backslashes = core::mysql_backslashes_for_sql_mode(*mode->front()[0]);
  }
  s->dialect_ = &core::mysql_dialect(backslashes);
  s->no_backslash_escapes_ = backslashes == core::MysqlBackslashes::literal;

  core::ServerInfo& info = s->server_;
  info.engine = p.engine;
  info.version = server_version(s->flavour_, version);
  info.latency_ms = ms_since(t0);
  if (tls_version) {
    info.tls = core::TlsInfo{
        tls_version,
        p.ssl_mode == core::SslMode::verify_ca || p.ssl_mode == core::SslMode::verify_full,
        p.ssl_mode};
  }
  info.user = col(1).value_or("");
  info.database = col(2).value_or("");
  info.read_only = p.read_only || col(3).value_or("") == "1";

  // The pools never repeat prefer's fallback: they use what the query connection got.
  core::ConnectionRequest settled = request;
  if (p.ssl_mode == core::SslMode::prefer) {
    auto cfg = std::make_shared<core::ConnConfig>(p);
    cfg->ssl_mode = info.tls ? core::SslMode::require : core::SslMode::disable;
    settled.profile = cfg;
  }
  const std::size_t pool_max = p.options.pool_size == 0 ? 1 : p.options.pool_size;
  // The pools' openings end with the session's close.
  ClientOptions metadata =
      client_options(settled, settled.profile->ssl_mode, false, metadata_init(s->flavour_));
  metadata.openings = s->openings_;
  s->metadata_pool_ =
      std::make_unique<ConnPool>(s->connector_, std::move(metadata), pool_max, s->secret_);
  std::vector<std::string> write_init = init;
  if (auto lock = edit_lock_init(s->flavour_, edit_lock_timeout)) write_init.push_back(*lock);
  ClientOptions writes = client_options(settled, settled.profile->ssl_mode, true, write_init);
  writes.openings = s->openings_;
  s->write_pool_ =
      std::make_unique<ConnPool>(s->connector_, std::move(writes), pool_max, s->secret_);
  s->request_ = std::move(settled);
  s->connection_id_ = m.thread_id();
  s->query_ = std::make_unique<QueryConnection>();
  s->query_cut_ = conn->socket_cut();
  s->query_->conn = std::move(conn);
  return s;
}

const core::SqlDialect& MysqlSession::dialect() const { return *dialect_; }

Conn& MysqlSession::query_connection() { return *query_->conn; }

Result<core::QueryResult> MysqlSession::read_whole_rows(Conn& conn, std::string_view sql,
                                                        const core::Params& params,
                                                        std::uint32_t max_rows) {
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<Cursor> cursor, conn.start(sql, params));
  core::QueryResult out;
  out.columns = column_metas(cursor->columns());
  out.command = core::command_word(sql, core::SqlFlavor::mysql);
  const core::CellLimits whole{std::nullopt, std::nullopt};
  std::vector<Value> values;
  while (cursor->has_result_set() && out.rows.size() < max_rows) {
    ZV_ASSIGN_OR_RETURN(bool more, cursor->next(values));
    if (!more) break;
    out.rows.push_back(to_cells(values, cursor->columns(), whole));
  }
  cursor->finish();
  if (!cursor->has_result_set()) out.affected = cursor->affected();
  return out;
}

// --- Runs and cancel -------------------------------------------------------------

std::uint64_t MysqlSession::begin_run() {
  std::lock_guard lock(run_mu_);
  busy_ = true;
  return ++generation_;
}

bool MysqlSession::closing() {
  std::lock_guard lock(run_mu_);
  return closing_;
}

bool MysqlSession::begin_read_ahead() {
  std::lock_guard lock(run_mu_);
  // Checked under run_mu_, where stop_read_ahead looks for a read-ahead to stop.
  if (closers_waiting_.load() > 0) return false;
  busy_ = true;
  ahead_running_ = true;
  ++generation_;
  return true;
}

void MysqlSession::end_run() {
  {
    std::lock_guard lock(run_mu_);
    busy_ = false;
    ahead_running_ = false;
  }
  // Once this returns no repeated kill is on its way.
  cancel_repeats_.end();
}

void MysqlSession::stop_read_ahead() {
  std::optional<std::uint64_t> generation;
  {
    std::lock_guard lock(run_mu_);
    if (busy_ && ahead_running_ && fetch_waiting_ == 0) generation = generation_;
  }
  // Closing kills such a result anyway; a fetch waiting for the page keeps it.
  if (generation) (void)kill_statement(*generation, true);
}

std::unique_lock<std::timed_mutex> MysqlSession::lock_to_close() {
  closers_waiting_.fetch_add(1);
  stop_read_ahead();
  std::unique_lock lock(query_mu_);
  closers_waiting_.fetch_sub(1);
  return lock;
}

void MysqlSession::want_read_ahead() {
  if (!query_->open || !query_->open->read_ahead) return;
  std::lock_guard lock(ahead_mu_);
  if (ahead_stop_) return;
  if (!ahead_thread_.joinable()) ahead_thread_ = std::thread([this] { read_ahead_loop(); });
  ahead_wanted_ = true;
  ahead_cv_.notify_one();
}

void MysqlSession::read_ahead_loop() {
  std::unique_lock lock(ahead_mu_);
  while (!ahead_stop_) {
    if (!ahead_wanted_) {
      ahead_cv_.wait(lock);
      continue;
    }
    ahead_wanted_ = false;
    lock.unlock();
    read_ahead_once();
    lock.lock();
  }
}

Status MysqlSession::kill_statement(std::uint64_t generation, bool only_busy) {
  // A connection of its own, outside the pool's limit: an export holding
  // every pooled connection cannot hold up a cancel.
  ClientOptions control = metadata_pool_->options();
  control.init.clear();
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<Conn> conn, connector_->open(control, secret()));
  std::lock_guard lock(run_mu_);
  if (generation_ != generation || (only_busy && !busy_)) return core::ok();
  Status sent = conn->run(fmt::format("KILL QUERY {}", connection_id_));
  if (sent) killed_generation_ = generation;
  // The statement ended before the kill arrived.
  if (!sent && sent.error().code == kUnknownThread) return core::ok();
  return sent;
}

class MysqlSession::WriteRun {
 public:
  WriteRun(MysqlSession& s, std::uint32_t thread_id,
           std::vector<RunningWrite> MysqlSession::*list = &MysqlSession::writes_running_)
      : s_(s), list_(list) {
    std::lock_guard lock(s_.run_mu_);
    id_ = {thread_id, ++s_.write_serial_};
    (s_.*list_).push_back(id_);
  }
  ~WriteRun() {
    std::lock_guard lock(s_.run_mu_);
    auto& runs = s_.*list_;
    auto it = std::find(runs.begin(), runs.end(), id_);
    if (it != runs.end()) runs.erase(it);
  }
  WriteRun(const WriteRun&) = delete;
  WriteRun& operator=(const WriteRun&) = delete;

 private:
  MysqlSession& s_;
  std::vector<RunningWrite> MysqlSession::*list_;
  RunningWrite id_;
};

Status MysqlSession::kill_writes(const std::vector<RunningWrite>& runs, bool* left,
                                 std::vector<RunningWrite> MysqlSession::*among) {
  if (left) *left = false;
  ClientOptions control = metadata_pool_->options();
  control.init.clear();
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<Conn> conn, connector_->open(control, secret()));
  for (const RunningWrite& run : runs) {
    std::lock_guard lock(run_mu_);
    // A connection back in the pool may already run someone else's batch.
    if (std::find((this->*among).begin(), (this->*among).end(), run) == (this->*among).end()) {
      continue;
    }
    if (left) *left = true;
    Status sent = conn->run(fmt::format("KILL QUERY {}", run.thread_id));
    if (!sent && sent.error().code != kUnknownThread) return sent;
  }
  return core::ok();
}

Status MysqlSession::cancel_streams() {
  std::vector<RunningWrite> streams;
  {
    std::lock_guard lock(run_mu_);
    streams = streams_running_;
  }
  if (streams.empty()) return core::ok();
  return kill_writes(streams, nullptr, &MysqlSession::streams_running_);
}

Status MysqlSession::cancel() {
  std::uint64_t generation = 0;
  bool busy = false;
  std::vector<RunningWrite> writes;
  {
    std::lock_guard lock(run_mu_);
    // A read-ahead is nothing the user waits for until a fetch does.
    busy = busy_ && !(ahead_running_ && fetch_waiting_ == 0);
    generation = generation_;
    writes = writes_running_;
  }
  // The saves, schema changes and account changes of the session stop too.
  if (!writes.empty()) {
    ZV_TRY(kill_writes(writes));
    // A kill between two statements of a save finds its thread idle and is
    // forgotten: it is sent again while any of those saves runs.
    write_cancel_repeats_.start([this, writes] {
      bool left = false;
      (void)kill_writes(writes, &left);
      return left;
    });
  }
  if (!busy) return core::ok();
  Status sent = kill_statement(generation, true);
  if (!sent) return sent;
  // The kill may have found the thread idle, the statement still on its way:
  // it is sent again while the same run goes on.
  cancel_repeats_.start([this, generation] {
    {
      std::lock_guard lock(run_mu_);
      if (generation_ != generation || !busy_ || (ahead_running_ && fetch_waiting_ == 0))
        return false;
    }
    (void)kill_statement(generation, true);
    return true;
  });
  return sent;
}

void MysqlSession::drop_open_result() {
  if (!query_->open) return;
  std::unique_ptr<OpenResult> open = std::move(query_->open);
  std::uint64_t generation = 0;
  bool killed = false;
  {
    std::lock_guard lock(run_mu_);
    generation = generation_;
    killed = killed_generation_ == generation;
  }
  // A read-ahead stopped on the way here was killed already.
  if (!killed) (void)kill_statement(generation, false);
  open->cursor->finish();
}

bool MysqlSession::guards_read_only() const {
  return request_.profile && request_.profile->read_only && flavour_ != Flavour::singlestore;
}

Status MysqlSession::restore_read_only() {
  query_->check_read_only = false;
  ReadOnlyCheck check = keep_read_only(*query_->conn, flavour_);
  if (check.state == ReadOnlyState::kept) return core::ok();
  if (check.state == ReadOnlyState::restored) return core::Error::read_only();
  // Closed, so that nothing runs on a connection that may write.
  if (query_->open) {
    query_->open->cursor->abandon();
    query_->conn.reset();
    query_->open.reset();
  }
  query_->conn = std::make_unique<ClosedConn>(connection_id_);
  if (query_cut_) query_cut_->release();
  if (check.failure) return std::move(*check.failure);
  return core::Error::read_only();
}

Status MysqlSession::apply_timeout(std::uint32_t timeout_secs) {
  if (query_->applied_timeout == timeout_secs) return core::ok();
  if (auto sql = time_limit_statement(flavour_, timeout_secs)) {
    ZV_TRY(query_->conn->run(*sql));
  }
  query_->applied_timeout = timeout_secs;
  return core::ok();
}

std::vector<std::string> MysqlSession::read_notices() {
  Conn& m = *query_->conn;
  if (m.warning_count() == 0) return {};
  auto rows = text_rows(m, fmt::format("SHOW WARNINGS LIMIT {}", kMaxWarnings));
  if (!rows) return {};
  std::vector<std::string> out;
  for (const auto& r : *rows) {
    const auto at = [&](std::size_t i) { return i < r.size() && r[i] ? *r[i] : std::string(); };
    out.push_back(fmt::format("{} {}: {}", at(0), at(1), at(2)));
  }
  return out;
}

namespace {

// A page's rows as cells.
class CellRows {
 public:
  explicit CellRows(std::vector<core::Row>& rows) : rows_(rows) {}
  std::size_t count() const { return rows_.size(); }
  void reserve(std::size_t n) { rows_.reserve(n); }
  std::size_t add_cells(core::Row row) {
    rows_.push_back(std::move(row));
    return row_bytes(rows_.back());
  }
  std::size_t add_values(const std::vector<Value>& values, const std::vector<ColumnDef>& columns,
                         const core::CellLimits& limits) {
    return add_cells(to_cells(values, columns, limits));
  }
  // A row read ahead as text (the page before was asked as text): read back.
  std::size_t add_text(std::string_view row_json, std::size_t bytes) {
    rows_.push_back(core::row_from_json(row_json));
    return bytes;
  }
  // Takes every row read ahead as cells at once; text cannot.
  bool adopt(AheadRows& ahead) {
    if (count() > 0 || ahead.cells.empty() || ahead.ends.size() != ahead.front) return false;
    rows_.insert(rows_.end(), std::make_move_iterator(ahead.cells.begin()),
                 std::make_move_iterator(ahead.cells.end()));
    ahead.cells.clear();
    return true;
  }

 private:
  static std::size_t row_bytes(const core::Row& row) {
    std::size_t n = 0;
    for (const core::Cell& c : row) n += core::approx_json_bytes(c);
    return n;
  }
  std::vector<core::Row>& rows_;
};

// A page's rows written straight to its JSON text (after kRowPageJsonHead),
// the bytes `to_json(RowPage)` gives for the same cells.
class TextRows {
 public:
  /// With `notes`, where each row ends and what it counts are noted there.
  explicit TextRows(std::string& out, AheadRows* notes = nullptr) : out_(out), notes_(notes) {
    out_.assign(core::kRowPageJsonHead);
  }
  std::size_t count() const { return count_; }
  void reserve(std::size_t) {}
  std::size_t add_cells(const core::Row& row) {
    if (count_++ > 0) out_ += ',';
    core::json::Writer w(out_);
    core::write_row(w, row);
    std::size_t n = 0;
    for (const core::Cell& c : row) n += core::approx_json_bytes(c);
    return noted(n);
  }
  std::size_t add_text(std::string_view row_json, std::size_t bytes) {
    if (count_++ > 0) out_ += ',';
    out_ += row_json;
    return noted(bytes);
  }
  // An empty page takes the text read ahead whole, without a copy.
  bool adopt(AheadRows& ahead) {
    if (count_ > 0 || notes_ || ahead.front != 0 || !ahead.cells.empty() || ahead.ends.empty()) {
      return false;
    }
    out_.swap(ahead.text);
    count_ = ahead.ends.size();
    ahead.clear_text();
    return true;
  }
  std::size_t add_values(const std::vector<Value>& values, const std::vector<ColumnDef>& columns,
                         const core::CellLimits& limits) {
    if (count_++ > 0) out_ += ',';
    out_ += '[';
    std::size_t n = 0;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (i > 0) out_ += ',';
      n += i < values.size()
               ? append_value_json(out_, values[i], columns[i], limits.text, limits.binary_head)
               : append_value_json(out_, NullValue{}, columns[i], limits.text, limits.binary_head);
    }
    out_ += ']';
    return noted(n);
  }

 private:
  std::size_t noted(std::size_t bytes) {
    if (notes_) {
      notes_->ends.push_back(out_.size());
      notes_->row_bytes.push_back(bytes);
    }
    return bytes;
  }

  std::string& out_;
  AheadRows* notes_;
  std::size_t count_ = 0;
};

// One page and a lookahead row; true when rows remain after the page. The
// first row is always taken. Rows read ahead come first, taken by the same
// rule, so pages are cut where they would be without them, in whichever form
// they were read.
template <class Page>
Result<bool> read_page(OpenResult& r, std::uint32_t page, Page& rows, core::PageBudget& budget) {
  const core::CellLimits limits;  // the page limits
  rows.reserve(std::min<std::size_t>(page, kMaxReserve));
  const auto room = [&] { return rows.count() < page && !budget.full(); };
  AheadRows& ahead = r.buffered;
  // The read-ahead took its rows by this same rule from an empty page, so a
  // page as large takes them all, and their count is already known.
  if (rows.count() == 0 && !ahead.empty() && ahead.size() <= page && budget.used() == 0 &&
      rows.adopt(ahead)) {
    budget.add_bytes(ahead.bytes);
    ahead.bytes = 0;
  }
  while (!ahead.empty()) {
    if (rows.count() > 0 && !room()) return true;
    budget.add_bytes(core::take_ahead_row(rows, ahead));
  }
  if (r.failure) {
    core::Error e = std::move(*r.failure);
    r.failure.reset();
    return e;
  }
  if (r.ended) return false;
  if (r.lookahead) {
    if (rows.count() > 0 && !room()) return true;
    budget.add_bytes(rows.add_cells(std::move(*r.lookahead)));
    r.lookahead.reset();
  }
  std::vector<Value> values;
  const auto& columns = r.cursor->columns();
  while (room()) {
    ZV_ASSIGN_OR_RETURN(bool more, r.cursor->next(values));
    if (!more) return false;
    budget.add_bytes(rows.add_values(values, columns, limits));
  }
  ZV_ASSIGN_OR_RETURN(bool more, r.cursor->next(values));
  if (!more) return false;
  r.lookahead = to_cells(values, columns, limits);
  return true;
}

}  // namespace

Result<core::QueryResult> MysqlSession::run_statement(std::string_view sql,
                                                      const core::Params& params,
                                                      std::uint32_t row_limit) {
  const auto t0 = Clock::now();
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<Cursor> cursor, query_->conn->start(sql, params));
  core::QueryResult out;
  out.columns = column_metas(cursor->columns());
  out.command = core::command_word(sql, core::SqlFlavor::mysql);
  if (!cursor->has_result_set()) {
    cursor->finish();
    out.affected = cursor->affected();
    out.notices = read_notices();
    out.duration_ms = ms_since(t0);
    return out;
  }
  auto open = std::make_unique<OpenResult>();
  open->cursor = std::move(cursor);
  CellRows rows(out.rows);
  core::PageBudget budget;
  ZV_ASSIGN_OR_RETURN(bool more, read_page(*open, row_limit, rows, budget));
  if (more) {
    query_->open = std::move(open);
    out.has_more = true;
    out.duration_ms = ms_since(t0);
    return out;
  }
  open->cursor->finish();
  out.notices = read_notices();
  out.duration_ms = ms_since(t0);
  return out;
}

void MysqlSession::note_transaction_state() {
  Conn& conn = *query_->conn;
  tx_open_.store(!query_->lost && (conn.in_transaction() || conn.autocommit_off()));
}

Result<core::QueryResult> MysqlSession::execute_statement(std::string_view sql,
                                                          const core::Params& params,
                                                          std::uint32_t row_limit,
                                                          std::uint32_t timeout_secs) {
  if (core::split_statements(sql, core::SqlFlavor::mysql).size() > 1) {
    return core::Error::invalid_input("Run one statement at a time.");
  }
  const std::unique_lock lock = lock_to_close();
  // Read from the server's last status once the statement (or its refusal)
  // is in, before the lock goes: the caller asks for it next.
  const TransactionNote noted{*this};
  drop_open_result();
  // Read before anything is sent: a transaction does not outlive its
  // connection, and the server rolled it back when it ended the session
  // (killed, shut down, gone idle).
  const bool had_transaction = query_->conn->in_transaction();
  const auto lost_with = [had_transaction](core::Error e) {
    // The certificate and the mode were settled at connect: a TLS failure
    // now is the connection breaking under it (the server closed it).
    if (e.kind == core::ErrorKind::tls) {
      e.kind = core::ErrorKind::network;
      e.action = std::string(*core::default_action(e.kind));
    }
    if (had_transaction && e.kind == core::ErrorKind::network)
      e.action = std::string(core::kLostTransactionAction);
    return e;
  };
  if (query_->check_read_only) {
    if (Status restored = restore_read_only(); !restored) return lost_with(restored.error());
  }
  if (Status applied = apply_timeout(timeout_secs); !applied) return lost_with(applied.error());
  // The server limits MariaDB's statements and MySQL's SELECTs itself; the
  // rest are stopped by a timer.
  const bool timer = needs_statement_timer(flavour_, sql, timeout_secs);
  const std::uint64_t generation = begin_run();
  // Checked after the run is marked: a close either finds it busy and kills
  // it, or has begun and the statement is never sent.
  if (closing()) {
    end_run();
    return session_closed();
  }
  Result<core::QueryResult> result = [&] {
    if (!timer) return run_statement(sql, params, row_limit);
    Timer t(timeout_secs, [this, generation] { (void)kill_statement(generation, true); });
    Result<core::QueryResult> r = run_statement(sql, params, row_limit);
    if (t.stop()) {
      if (query_->open) {
        query_->open->cursor->finish();
        query_->open.reset();
      }
      return Result<core::QueryResult>(statement_timeout(timeout_secs));
    }
    return r;
  }();
  end_run();
  if (!result) result = lost_with(std::move(result).error());
  if (!result && result.error().kind == core::ErrorKind::network) query_->lost = true;
  if (guards_read_only() && may_run_routine(sql)) {
    if (query_->open) {
      query_->check_read_only = true;
    } else if (Status kept = restore_read_only(); !kept) {
      result = std::move(kept).error();
    }
  }
  if (result && query_->open) {
    OpenResult& open = *query_->open;
    open.read_ahead =
        !core::text_writes(core::SqlFlavor::mysql, sql) && !query_->conn->in_transaction();
    open.limit = row_limit;
    want_read_ahead();
  }
  return result;
}

// One page ahead at most, read as fetch_page would read it (its limit, its
// form and the page budget), so the page it answers is the same. The user's
// cancel reaches the read only while a fetch waits for it.
void MysqlSession::read_ahead_once() {
  std::lock_guard lock(query_mu_);
  {
    std::lock_guard stop(ahead_mu_);
    if (ahead_stop_) return;
  }
  if (!query_->open) return;
  OpenResult& open = *query_->open;
  if (!open.read_ahead || !open.lookahead || open.ended || open.failure || !open.buffered.empty()) {
    return;
  }
  if (!begin_read_ahead()) return;
  core::PageBudget budget;
  Result<bool> more = true;
  AheadRows ahead;
  if (open.ahead_as_text) {
    // The page's text is written here, on the session's own thread, so that
    // the fetch that asks for it only hands it over. The lists keep their
    // room from one page to the next.
    ahead.ends = std::move(open.buffered.ends);
    ahead.row_bytes = std::move(open.buffered.row_bytes);
    ahead.ends.clear();
    ahead.row_bytes.clear();
    ahead.ends.reserve(open.limit);
    ahead.row_bytes.reserve(open.limit);
    ahead.text.reserve(open.text_hint);
    TextRows page(ahead.text, &ahead);
    more = read_page(open, open.limit, page, budget);
  } else {
    std::vector<core::Row> rows;
    CellRows page(rows);
    more = read_page(open, open.limit, page, budget);
    ahead.cells.assign(std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
  }
  end_run();
  ahead.bytes = budget.used();
  open.buffered = std::move(ahead);
  if (!more) {
    open.failure = std::move(more).error();
  } else if (!*more) {
    open.ended = true;
  }
}

template <class Answer>
Result<Answer> MysqlSession::fetch_page_as(std::uint32_t row_limit) {
  constexpr bool kText = std::is_same_v<Answer, core::PageText>;
  const auto t0 = Clock::now();
  {
    std::lock_guard run(run_mu_);
    ++fetch_waiting_;
  }
  std::lock_guard lock(query_mu_);
  const TransactionNote noted{*this};
  // Counted until the page is answered, before the read-ahead can start again.
  struct Waiting {
    MysqlSession& s;
    ~Waiting() {
      std::lock_guard run(s.run_mu_);
      --s.fetch_waiting_;
    }
  } waiting{*this};
  if (!query_->open) return core::no_more_rows();
  std::unique_ptr<OpenResult> open = std::move(query_->open);
  begin_run();
  Answer page;
  core::PageBudget budget;
  Result<bool> more = [&] {
    if constexpr (kText) {
      TextRows rows(page.json);
      if (open->buffered.empty()) page.json.reserve(open->text_hint);
      return read_page(*open, row_limit, rows, budget);
    } else {
      CellRows rows(page.rows);
      return read_page(*open, row_limit, rows, budget);
    }
  }();
  end_run();
  if (!more) {
    open->cursor->finish();
    // The cursor goes before a check that may close its connection.
    open.reset();
    if (query_->check_read_only) ZV_TRY(restore_read_only());
    return std::move(more).error();
  }
  if (*more) {
    open->limit = row_limit;
    open->ahead_as_text = kText;
    if constexpr (kText) open->text_hint = page.json.size() + page.json.size() / 16;
    query_->open = std::move(open);
    want_read_ahead();
  } else {
    open->cursor->finish();
    open.reset();
    if (query_->check_read_only) ZV_TRY(restore_read_only());
  }
  page.has_more = *more;
  if constexpr (kText) {
    core::end_row_page_json(page.json, page.has_more, ms_since(t0));
  } else {
    page.duration_ms = ms_since(t0);
  }
  return page;
}

Result<core::RowPage> MysqlSession::fetch_page(std::uint32_t row_limit) {
  return fetch_page_as<core::RowPage>(row_limit);
}

Result<core::PageText> MysqlSession::fetch_page_json(std::uint32_t row_limit) {
  return fetch_page_as<core::PageText>(row_limit);
}

// --- The metadata pool -----------------------------------------------------------

Status MysqlSession::stream_statement(std::string_view sql, const core::Params& params,
                                      const core::CellLimits& limits, bool no_time_limit,
                                      core::RowSink& sink) {
  if (flavour_ == Flavour::singlestore && core::text_writes(core::SqlFlavor::mysql, sql)) {
    return core::Error::read_only();
  }
  ZV_ASSIGN_OR_RETURN(ConnPool::Lease lease, metadata_pool_->acquire());
  std::string text(sql);
  bool close_after = false;
  if (no_time_limit) {
    text = unlimited_statement(flavour_, sql);
    if (lift_limit_on_connection(flavour_)) {
      ZV_TRY(lease->run(*time_limit_statement(flavour_, 0)));
      close_after = true;
    }
  }
  // A pooled connection whose read-only default a routine lifted is closed.
  const bool check = guards_read_only() && may_run_routine(sql);
  const auto lifted = [&]() -> bool {
    const ReadOnlyState state = keep_read_only(*lease, flavour_).state;
    if (state == ReadOnlyState::kept) return false;
    lease.discard();
    return state != ReadOnlyState::unknown;
  };
  // An export's stream runs on a pooled connection: `cancel_streams` kills
  // its statement there.
  std::optional<WriteRun> streaming;
  if (no_time_limit) streaming.emplace(*this, lease->thread_id(), &MysqlSession::streams_running_);
  if (no_time_limit && sink.cancelled()) {
    lease.discard();
    return core::Error::cancelled("The statement was cancelled.");
  }
  auto started = lease->start(text, params);
  if (!started) {
    if (check && lifted()) return core::Error::read_only();
    if (close_after) lease.discard();
    return std::move(started).error();
  }
  std::unique_ptr<Cursor> cursor = std::move(*started);
  const std::vector<core::ColumnMeta> columns = column_metas(cursor->columns());
  std::vector<core::Row> batch;
  batch.reserve(kStreamBatch);
  std::vector<Value> values;
  Status outcome = core::ok();
  for (;;) {
    Result<bool> more = cursor->next(values);
    if (!more) {
      outcome = std::move(more).error();
      break;
    }
    if (!*more) {
      outcome = sink.push_batch(columns, std::move(batch));
      break;
    }
    batch.push_back(to_cells(values, cursor->columns(), limits));
    if (batch.size() == kStreamBatch) {
      outcome = sink.push_batch(columns, std::move(batch));
      batch = {};
      batch.reserve(kStreamBatch);
      if (!outcome) break;
    }
  }
  if (!outcome) {
    // The rest is not read: the connection is closed instead of drained.
    cursor->abandon();
    lease.discard();
    return outcome;
  }
  cursor->finish();
  if (check && lifted()) return core::Error::read_only();
  if (close_after) lease.discard();
  return core::ok();
}

Result<core::QueryResult> MysqlSession::run_query(std::string_view, std::string_view sql,
                                                  const core::Params& params,
                                                  const core::CellLimits& limits) {
  const auto t0 = Clock::now();
  CollectSink sink;
  ZV_TRY(stream_statement(sql, params, limits, false, sink));
  sink.result.command = core::command_word(sql, core::SqlFlavor::mysql);
  sink.result.duration_ms = ms_since(t0);
  return std::move(sink.result);
}

Status MysqlSession::run_stream(std::string_view, std::string_view sql, const core::Params& params,
                                core::RowSink& sink) {
  const core::CellLimits whole{std::nullopt, std::nullopt};
  return stream_statement(sql, params, whole, true, sink);
}

// --- Batches on the write pool ----------------------------------------------------

namespace {

core::BatchWords batch_words() {
  core::BatchWords words;
  words.begin = "START TRANSACTION";
  return words;
}

class WriteConnection final : public core::BatchConnection {
 public:
  explicit WriteConnection(Conn& m) : m_(m) {}
  bool in_transaction() const override { return false; }
  Result<std::uint64_t> run(const core::BatchStatement& s) override {
    ZV_ASSIGN_OR_RETURN(std::unique_ptr<Cursor> c, m_.start(s.text, s.values));
    c->finish();
    ++ran_;
    // A schema change commits at once and ends the transaction: what ran up
    // to here stays whatever follows.
    if (!m_.in_transaction()) committed_ = ran_;
    return c->affected();
  }
  Status control(std::string_view sql) override { return m_.run(sql); }
  /// The statements the server committed on its own before the batch ended.
  std::size_t committed() const { return committed_; }

 private:
  Conn& m_;
  std::size_t ran_ = 0;
  std::size_t committed_ = 0;
};

}  // namespace

Result<std::vector<std::uint64_t>> MysqlSession::on_write_connection(
    std::string_view database,
    const std::function<Result<std::vector<std::uint64_t>>(core::BatchConnection&)>& body) {
  ZV_ASSIGN_OR_RETURN(ConnPool::Lease lease, write_pool_->acquire());
  if (!database.empty()) {
    if (Status st = lease->select_database(database); !st) {
      lease.discard();
      return std::move(st).error();
    }
  }
  WriteConnection conn(*lease);
  auto counts = [&] {
    const WriteRun running(*this, lease->thread_id());
    return body(conn);
  }();
  if (!counts) {
    // Closed, not given back: the server drops whatever the transaction held.
    lease.discard();
    core::Error e = std::move(counts).error();
    if (conn.committed() > 0) {
      const std::string applied = fmt::format(
          "{} statement(s) before the failing one stayed applied: the server commits schema "
          "changes at once.",
          conn.committed());
      e.detail = e.detail ? *e.detail + "\n" + applied : applied;
    }
    return e;
  }
  // The next user of the connection starts in the profile's database again.
  if (!database.empty()) lease.discard();
  return counts;
}

Result<std::vector<std::uint64_t>> MysqlSession::run_batch(
    std::string_view database, std::vector<core::BatchStatement> batch) {
  return on_write_connection(database, [&](core::BatchConnection& conn) {
    return core::run_batch_in_transaction(conn, std::move(batch), batch_words());
  });
}

Result<std::vector<std::uint64_t>> MysqlSession::run_batch_source(std::string_view database,
                                                                  core::BatchSource& source) {
  return on_write_connection(database, [&](core::BatchConnection& conn) {
    return core::run_batch_in_transaction(conn, source, batch_words());
  });
}

// --- The catalog on the metadata pool ----------------------------------------------

namespace {

// The catalog seam over one leased connection.
class PooledMetaConn final : public MetaConn {
 public:
  explicit PooledMetaConn(Conn& m) : m_(m) {}

  Result<NamedRows> named_rows(std::string_view sql) override {
    ZV_ASSIGN_OR_RETURN(std::unique_ptr<Cursor> c, m_.start(sql, {}));
    NamedRows out;
    for (const core::ColumnMeta& col : column_metas(c->columns())) out.columns.push_back(col.name);
    ZV_ASSIGN_OR_RETURN(out.rows, read_rows(*c));
    return out;
  }

  Result<std::vector<core::TextRow>> rows(std::string_view sql,
                                          std::span<const CatalogParam> params) override {
    core::Params texts;
    texts.reserve(params.size());
    for (const CatalogParam& p : params) {
      if (const auto* s = std::get_if<std::string>(&p)) {
        texts.emplace_back(*s);
      } else {
        texts.emplace_back(std::to_string(std::get<std::uint64_t>(p)));
      }
    }
    ZV_ASSIGN_OR_RETURN(std::unique_ptr<Cursor> c, m_.start(sql, texts));
    return read_rows(*c);
  }

 private:
  static Result<std::vector<core::TextRow>> read_rows(Cursor& c) {
    std::vector<core::TextRow> out;
    std::vector<Value> row;
    while (c.has_result_set()) {
      ZV_ASSIGN_OR_RETURN(bool more, c.next(row));
      if (!more) break;
      core::TextRow texts_row;
      texts_row.reserve(row.size());
      for (std::size_t i = 0; i < row.size(); ++i) texts_row.push_back(mysql::row_text(row, i));
      out.push_back(std::move(texts_row));
    }
    c.finish();
    return out;
  }

  Conn& m_;
};

}  // namespace

template <class F>
auto MysqlSession::with_catalog(F&& body) -> decltype(body(std::declval<CatalogContext&>())) {
  ZV_ASSIGN_OR_RETURN(ConnPool::Lease lease, metadata_pool_->acquire());
  PooledMetaConn conn(*lease);
  CatalogContext ctx{conn, flavour_, server_.database, *dialect_, no_backslash_escapes_};
  auto result = body(ctx);
  // A connection that lost its server is not given back.
  if (!result && (result.error().kind == core::ErrorKind::network ||
                  result.error().kind == core::ErrorKind::timeout ||
                  result.error().kind == core::ErrorKind::cancelled)) {
    lease.discard();
  }
  return result;
}

Result<std::vector<core::TreeNode>> MysqlSession::list_children(
    const std::optional<core::ObjectRef>& parent) {
  return with_catalog([&](CatalogContext& ctx) { return catalog_children(ctx, parent); });
}
Result<std::vector<core::TreeNode>> MysqlSession::search_objects(std::string_view text,
                                                                 std::uint32_t limit) {
  return with_catalog([&](CatalogContext& ctx) { return catalog_search(ctx, text, limit); });
}
Result<core::TableStructure> MysqlSession::table_structure(const core::ObjectRef& object) {
  return with_catalog([&](CatalogContext& ctx) { return read_table_structure(ctx, object); });
}
Result<std::string> MysqlSession::table_ddl(const core::ObjectRef& object) {
  // Checked before a connection is taken: nothing reaches the server.
  if (object.kind == core::ObjectKind::index && !core::parent_table(object)) {
    return core::Error::invalid_input("An index needs its table.");
  }
  return with_catalog([&](CatalogContext& ctx) { return object_definition(ctx, object); });
}
Result<core::ObjectDependencies> MysqlSession::object_dependencies(const core::ObjectRef& object) {
  return with_catalog([&](CatalogContext& ctx) { return catalog_dependencies(ctx, object); });
}
Result<core::SchemaModel> MysqlSession::schema_model(std::string_view database,
                                                     const std::optional<std::string>&) {
  return with_catalog([&](CatalogContext& ctx) { return catalog_schema_model(ctx, database); });
}
Result<core::RowCount> MysqlSession::row_count(const core::ObjectRef& object) {
  ZV_ASSIGN_OR_RETURN(std::optional<std::int64_t> estimate, with_catalog([&](CatalogContext& ctx) {
                        return catalog_row_estimate(ctx, object);
                      }));
  // No estimate (a view or a sequence) is an estimate of nothing: the caller counts.
  if (!estimate) return core::RowCount::none();
  return core::RowCount{estimate && *estimate > 0 ? static_cast<std::uint64_t>(*estimate) : 0,
                        false};
}

// --- The monitor on the metadata pool ----------------------------------------------

Result<core::MonitorSnapshot> MysqlSession::snapshot(std::uint32_t long_running_secs) {
  ZV_ASSIGN_OR_RETURN(core::MonitorSnapshot snap, with_catalog([&](CatalogContext& ctx) {
                        return monitor_snapshot(ctx, server_.version, long_running_secs);
                      }));
  // The server reports no program name for these connections; this session
  // knows its own, and names them as the other engines' sessions name theirs.
  const std::vector<std::uint32_t> catalog = metadata_pool_->idle_thread_ids();
  const std::vector<std::uint32_t> edits = write_pool_->idle_thread_ids();
  const auto holds = [](const std::vector<std::uint32_t>& ids, std::int64_t pid) {
    return std::ranges::any_of(ids, [pid](std::uint32_t id) { return id == pid; });
  };
  for (core::MonitorProcess& p : snap.processes) {
    if (p.application) continue;
    if (p.pid == connection_id_) {
      p.application = "Zorvantis";
    } else if (holds(catalog, p.pid)) {
      p.application = "Zorvantis (catalog)";
    } else if (holds(edits, p.pid)) {
      p.application = "Zorvantis (edit)";
    }
  }
  return snap;
}
std::vector<core::OwnProcess> MysqlSession::own_processes() {
  std::vector<core::OwnProcess> out;
  out.push_back({connection_id_, "Zorvantis"});
  for (std::uint32_t id : metadata_pool_->idle_thread_ids()) out.push_back({id, "Zorvantis (catalog)"});
  for (std::uint32_t id : write_pool_->idle_thread_ids()) out.push_back({id, "Zorvantis (edit)"});
  std::lock_guard lock(run_mu_);
  for (const RunningWrite& run : writes_running_) out.push_back({run.thread_id, "Zorvantis (edit)"});
  return out;
}

Result<std::vector<core::ServerSetting>> MysqlSession::server_settings(std::string_view search) {
  return with_catalog([&](CatalogContext& ctx) { return monitor_settings(ctx, search); });
}
Result<std::vector<core::LargeTable>> MysqlSession::largest_tables(std::string_view database,
                                                                   std::uint32_t limit) {
  return with_catalog(
      [&](CatalogContext& ctx) { return monitor_largest_tables(ctx, database, limit); });
}
Result<bool> MysqlSession::kill_process(std::string_view process_id, bool terminate) {
  std::int64_t pid = -1;
  const auto [end, ec] =
      std::from_chars(process_id.data(), process_id.data() + process_id.size(), pid);
  if (ec != std::errc{} || end != process_id.data() + process_id.size()) pid = -1;
  return with_catalog([&](CatalogContext& ctx) { return monitor_kill(ctx, pid, terminate); });
}

// --- Accounts -----------------------------------------------------------------------

core::UserAdmin* MysqlSession::users() {
  if (flavour_ == Flavour::singlestore) return nullptr;
  return this;
}

core::AccountModel MysqlSession::account_model() const {
  return core::mysql_account_model(roles_supported(flavour_, server_.version));
}

Result<std::string> MysqlSession::accounts_json() {
  ZV_ASSIGN_OR_RETURN(AccountList list, with_catalog([&](CatalogContext& ctx) {
                        return read_accounts(ctx, server_.version);
                      }));
  std::string out;
  core::json::Writer w(out);
  write_account_list(w, list);
  return out;
}

Result<std::string> MysqlSession::privileges_json(const core::AccountRef& account) {
  ZV_ASSIGN_OR_RETURN(AccountPrivileges p, with_catalog([&](CatalogContext& ctx) {
                        return read_privileges(ctx, account);
                      }));
  std::string out;
  core::json::Writer w(out);
  write_account_privileges(w, p);
  return out;
}

Result<std::string> MysqlSession::encode_password(std::string_view password, std::string_view) {
  return std::string(password);
}

Result<core::AccountList> MysqlSession::accounts() {
  ZV_ASSIGN_OR_RETURN(AccountList list, with_catalog([&](CatalogContext& ctx) {
                        return read_accounts(ctx, server_.version);
                      }));
  core::AccountList out;
  out.unavailable = std::move(list.unavailable);
  for (AccountInfo& a : list.accounts) {
    core::AccountEntry e;
    e.name = std::move(a.name);
    e.host = std::move(a.host);
    e.role = a.role;
    e.member_of = std::move(a.member_of);
    e.locked = a.locked;
    e.password_expired = a.password_expired;
    e.auth_plugin = std::move(a.auth_plugin);
    if (a.limits) {
      e.limits =
          core::ResourceLimits{a.limits->max_queries_per_hour, a.limits->max_updates_per_hour,
                               a.limits->max_connections_per_hour, a.limits->max_user_connections};
    }
    e.system = a.system;
    e.current = a.current;
    out.accounts.push_back(std::move(e));
  }
  return out;
}

Result<core::AccountPrivileges> MysqlSession::privileges(const core::AccountRef& account,
                                                         std::string_view) {
  ZV_ASSIGN_OR_RETURN(AccountPrivileges p, with_catalog([&](CatalogContext& ctx) {
                        return read_privileges(ctx, account);
                      }));
  core::AccountPrivileges out;
  for (GrantEntry& g : p.grants) {
    core::ObjectGrant o;
    o.level = g.level;
    o.database = std::move(g.database);
    o.object = std::move(g.object);
    o.object_kind = std::move(g.object_kind);
    o.privileges = std::move(g.privileges);
    out.grants.push_back(std::move(o));
  }
  out.statements = std::move(p.statements);
  out.unavailable = std::move(p.unavailable);
  return out;
}

Status MysqlSession::apply(std::span<const std::string> statements, std::string_view database) {
  const auto masked = [&](core::Error e) {
    for (const std::string& s : statements) {
      for (const std::string& literal : password_literals(s))
        e = core::Error::redact_with_secret(std::move(e), literal);
    }
    return e;
  };
  ZV_ASSIGN_OR_RETURN(ConnPool::Lease lease, write_pool_->acquire());
  // The connection's session changes (sql_mode, database) never reach another user.
  struct Closer {
    ConnPool::Lease& lease;
    ~Closer() { lease.discard(); }
  } closer{lease};
  if (!database.empty()) {
    if (auto st = lease->select_database(database); !st) return masked(std::move(st).error());
  }
  // The statements' literals were written by the session's dialect: they run
  // under the backslash rule it wrote them for, whatever this connection's
  // own sql_mode.
  const std::string_view mode =
      no_backslash_escapes_
          ? "SET SESSION sql_mode = CONCAT_WS(',', NULLIF(@@SESSION.sql_mode, ''), "
            "'NO_BACKSLASH_ESCAPES')"
          : "SET SESSION sql_mode = REPLACE(@@SESSION.sql_mode, 'NO_BACKSLASH_ESCAPES', '')";
  if (auto st = lease->run(mode); !st) {
    return masked(std::move(st).error());
  }
  const WriteRun running(*this, lease->thread_id());
  for (const std::string& statement : statements) {
    if (auto st = lease->run(statement); !st) return masked(std::move(st).error());
  }
  return core::ok();
}

Status MysqlSession::close() {
  // Everything below fits in one deadline, whatever the peer does: past it,
  // or once the KILL could not be sent, the query connection is cut, so that
  // the statement's blocked read returns and its lock comes free.
  const auto deadline = Clock::now() + core::kCloseDeadline;
  {
    std::lock_guard lock(ahead_mu_);
    ahead_stop_ = true;
  }
  bool running = false;
  {
    std::lock_guard lock(run_mu_);
    closing_ = true;
    running = busy_;
  }
  // Openings of pooled connections under way (a catalog read, a monitor
  // poll, an export) end at once; those leased out run something.
  openings_->end();
  std::vector<std::uint32_t> leased = metadata_pool_->stop_lending();
  const std::vector<std::uint32_t> writes = write_pool_->stop_lending();
  leased.insert(leased.end(), writes.begin(), writes.end());
  // One KILL each, sent once: the statement or read-ahead under way stops,
  // and so does what the pooled connections run. Its connection then
  // watches the session go.
  std::unique_ptr<Conn> control =
      running || !leased.empty() ? kill_to_close(deadline, running, leased) : nullptr;
  const auto cut = [&] {
    if (query_cut_) query_cut_->cut();
  };
  closers_waiting_.fetch_add(1);
  std::unique_lock lock(query_mu_, std::defer_lock);
  if (!lock.try_lock()) {
    if ((running && !control) || !lock.try_lock_until(deadline)) {
      cut();
      (void)lock.try_lock_for(kCutUnwinds);
    }
  }
  closers_waiting_.fetch_sub(1);
  const bool was_cut = query_cut_ && query_cut_->was_cut();
  std::uint32_t ended = connection_id_;
  bool ends_work = running;
  bool rolled_back = false;
  if (lock.owns_lock()) {
    // The query connection holds the user's transaction and its locks: it
    // ends here, not when the last command holding the session lets go.
    if (query_->open) {
      query_->open->cursor->abandon();
      query_->conn.reset();
      query_->open.reset();
      ends_work = true;
    } else if (!was_cut && query_->conn->in_transaction()) {
      // The server releases the locks before it answers; after a bare close
      // it would roll back on its own time.
      const CutAtDeadline bound(query_cut_, deadline);
      (void)query_->conn->run("ROLLBACK");
      rolled_back = true;
    }
    if (query_->conn) ended = query_->conn->thread_id();
    query_->conn = std::make_unique<ClosedConn>(connection_id_, session_closed());
    tx_open_.store(false);
    lock.unlock();
  }
  // After QUIT the server closes the connection as it ends the session.
  if (rolled_back && !control && query_cut_ && !query_cut_->was_cut()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() > 0) (void)query_cut_->ended_within(left);
  }
  // What the pooled connections ran was KILLed above; their sockets are cut
  // now: a command may hold its lease past its statement (between a
  // catalog read's statements, say), and the close does not wait for it.
  metadata_pool_->close();
  write_pool_->close();
  if (ends_work && running && control && !was_cut) wait_until_ended(*control, ended, deadline);
  if (query_cut_) query_cut_->release();
  return core::ok();
}

std::unique_ptr<Conn> MysqlSession::kill_to_close(Clock::time_point deadline, bool running,
                                                  const std::vector<std::uint32_t>& pooled) {
  ClientOptions control = metadata_pool_->options();
  control.init.clear();
  // The close's own connection, opened after the others were ended.
  control.openings.reset();
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - Clock::now());
  control.connect_timeout_secs =
      std::clamp<std::uint32_t>(static_cast<std::uint32_t>(std::max<std::int64_t>(left.count(), 1)),
                                1, control.connect_timeout_secs);
  auto conn = connector_->open(control, secret());
  if (!conn) return nullptr;
  const CutAtDeadline bound((*conn)->socket_cut(), deadline);
  std::vector<std::uint32_t> ids = pooled;
  if (running) ids.insert(ids.begin(), connection_id_);
  for (const std::uint32_t id : ids) {
    Status sent = (*conn)->run(fmt::format("KILL QUERY {}", id));
    // The statement ended before the kill arrived: nothing is left to stop.
    if (!sent && sent.error().code != kUnknownThread) return nullptr;
    if ((*conn)->socket_cut() && (*conn)->socket_cut()->was_cut()) return nullptr;
  }
  return std::move(*conn);
}

core::Error MysqlSession::session_closed() {
  return core::Error::not_found("The connection is closed. Connect again.");
}

void MysqlSession::wait_until_ended(Conn& control, std::uint32_t thread_id,
                                    Clock::time_point deadline) {
  // The server takes a session out of its process list only after the
  // client has gone; until then another session may still see it.
  const CutAtDeadline bound(control.socket_cut(), deadline);
  const std::string sql =
      fmt::format("SELECT ID FROM information_schema.PROCESSLIST WHERE ID = {}", thread_id);
  for (;;) {
    auto rows = read_whole_rows(control, sql, {}, 1);
    if (!rows || rows->rows.empty() || Clock::now() >= deadline) return;
    std::this_thread::sleep_for(kSessionEndPoll);
  }
}

}  // namespace zv::engines::mysql
