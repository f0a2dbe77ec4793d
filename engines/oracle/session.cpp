#include "engines/oracle/session.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/dialect/dialect.h"
#include "core/lost_transaction.h"
#include "core/profile/conn_config.h"
#include "core/sql/analyze.h"
#include "engines/oracle/catalog.h"
#include "engines/oracle/connect.h"
#include "engines/oracle/errors.h"
#include "engines/oracle/explain.h"
#include "engines/oracle/server_info.h"
#include "engines/oracle/statements.h"
#include "engines/oracle/structure.h"

namespace zv::engines::oracle {

namespace {

// Holds the editor's turn for one operation.
class Turn {
 public:
  explicit Turn(FifoSemaphore& s) : s_(s) { s_.acquire(); }
  ~Turn() { s_.release(); }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

 private:
  FifoSemaphore& s_;
};

// Interrupts the running statement once it has run longer than its
// time-out; stopped, and waited for, as soon as the statement answers.
class Watchdog {
 public:
  Watchdog(std::function<void()> interrupt, std::uint32_t seconds) {
    if (seconds == 0) return;
    thread_ = std::thread([this, interrupt = std::move(interrupt), seconds] {
      std::unique_lock lock(mu_);
      if (cv_.wait_for(lock, std::chrono::seconds(seconds), [this] { return done_; })) return;
      fired_ = true;
      lock.unlock();
      interrupt();
    });
  }
  ~Watchdog() { stop(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void stop() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  bool fired() const { return fired_.load(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;  // Guarded by mu_.
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

// The batch connection as the shared batch runner sees it. The server
// begins the transaction with the first change, so no begin is sent.
class OracleBatchConnection final : public core::BatchConnection {
 public:
  OracleBatchConnection(Connection& conn, std::string_view password)
      : conn_(conn), password_(password) {}
  bool in_transaction() const override { return false; }
  core::Result<std::uint64_t> run(const core::BatchStatement& st) override {
    auto stmt = prepare_and_bind(conn_, st.text, st.values, false, 0);
    if (!stmt) return std::unexpected(map_oracle_error(stmt.error(), password_));
    if (auto ran = (*stmt)->execute(); !ran)
      return std::unexpected(map_oracle_error(ran.error(), password_));
    auto n = (*stmt)->row_count();
    if (!n) return std::unexpected(map_oracle_error(n.error(), password_));
    ++completed_;
    return *n;
  }
  core::Status control(std::string_view sql) override {
    DbStatus done;
    if (sql.empty()) return {};
    if (sql == "COMMIT") {
      done = conn_.commit();
    } else if (sql == "ROLLBACK") {
      done = conn_.rollback();
    } else {
      auto stmt = conn_.prepare(sql, PrepareOptions{});
      done = stmt ? (*stmt)->execute() : DbStatus(std::unexpected(stmt.error()));
    }
    if (!done) return std::unexpected(map_oracle_error(done.error(), password_));
    return {};
  }
  /// Statements of the batch that ran to their row count.
  std::size_t completed() const { return completed_; }

 private:
  Connection& conn_;
  std::string_view password_;
  std::size_t completed_ = 0;
};

core::BatchWords batch_words() {
  core::BatchWords words;
  words.begin = "";
  return words;
}

// Draws from `source` and keeps the first statement, so that a batch that
// failed at it can start again on another session.
class ReplayFirst final : public core::BatchSource {
 public:
  explicit ReplayFirst(core::BatchSource& source) : source_(source) {}
  std::optional<core::Result<core::BatchStatement>> next() override {
    if (replay_ && first_) {
      replay_ = false;
      return core::Result<core::BatchStatement>(*first_);
    }
    auto item = source_.next();
    if (!first_ && item && *item) first_ = **item;
    return item;
  }
  void replay() { replay_ = true; }

 private:
  core::BatchSource& source_;
  std::optional<core::BatchStatement> first_;
  bool replay_ = false;
};

core::Error statement_timed_out(std::uint32_t seconds) {
  core::Error e = core::Error::timeout(
      fmt::format("The statement ran longer than {} s and was stopped.", seconds));
  e.action = "Narrow the query or raise the statement timeout in Settings.";
  return e;
}

std::uint64_t ms_since(std::chrono::steady_clock::time_point t) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t)
          .count());
}

// How long a cancel waits for a pooled session before it breaks instead.
constexpr std::chrono::milliseconds kCancelPermitWait{1000};
// How often close repeats its cancel while a statement still holds the editor.
constexpr std::chrono::milliseconds kCloseCancelEvery{200};

}  // namespace

core::Result<std::shared_ptr<OracleSession>> OracleSession::open(
    std::shared_ptr<Client> client, const core::ConnectionRequest& request) {
  auto facts = read_server_info(*client, request, std::chrono::steady_clock::now());
  if (!facts) return std::unexpected(facts.error());
  std::shared_ptr<OracleSession> s(new OracleSession());
  s->info_ = std::move(facts->info);
  s->id_ = facts->id;
  s->query_ = track_own_session(std::move(facts->connection), s->own_, s->id_.sid);
  s->password_ = request.password;
  // Every further session is the program's own: recorded until it closes.
  s->reopen_ = [client, request, own = s->own_]() -> core::Result<std::unique_ptr<Connection>> {
    auto conn = open_connection(*client, request);
    if (!conn) return conn;
    return track_own_session(std::move(*conn), own);
  };
  s->pool_ = std::make_shared<SessionPool>(
      [client, request, own = s->own_]() -> core::Result<std::unique_ptr<Connection>> {
        auto conn = open_connection(*client, request);
        if (!conn) return conn;
        prepare_pooled_session(**conn);
        return track_own_session(std::move(*conn), own);
      },
      request.profile->options.pool_size);
  return s;
}

OracleSession::~OracleSession() { (void)close(); }

std::optional<bool> OracleSession::transaction_open() const {
  const int known = server_tx_.load();
  if (known < 0) return std::nullopt;
  return known > 0;
}

const core::SqlDialect& OracleSession::dialect() const { return core::oracle_dialect(); }

core::Result<core::QueryResult> OracleSession::execute_statement(std::string_view sql,
                                                                 const core::Params& params,
                                                                 std::uint32_t row_limit,
                                                                 std::uint32_t timeout_secs) {
  Turn turn(editor_);
  if (closed_ || !query_)
    return std::unexpected(map_oracle_error(DbError::layer(std::string(kNotConnected))));
  // A newer statement closes the open result, whatever its own outcome.
  open_.reset();
  const auto started = std::chrono::steady_clock::now();
  const std::string text(prepare_statement_text(sql));
  const std::uint32_t limit = timeout_secs == 0 ? 0 : std::min<std::uint32_t>(timeout_secs, 86400);
  std::optional<Running::Scope> running(std::in_place, running_, ++statements_);
  Watchdog watchdog([this] { interrupt_statement(); }, limit);
  auto r = run_statement(*query_, text, params, password_, row_limit, tx_.keeps_open(text));
  watchdog.stop();
  running.reset();
  // The text cannot tell a COMMIT inside a PL/SQL block, a DML that began a
  // transaction or a SELECT FOR UPDATE holding its locks: the server can.
  const DbResult<bool> in_progress = query_->transaction_in_progress();
  if (in_progress) tx_.follow_server(*in_progress);
  server_tx_ = in_progress ? (*in_progress ? 1 : 0) : -1;
  if (!r) {
    // The break the watchdog sent comes back as a cancellation.
    core::Error e = watchdog.fired() && r.error().kind == core::ErrorKind::cancelled
                        ? statement_timed_out(limit)
                        : r.error();
    if (e.kind == core::ErrorKind::network || e.kind == core::ErrorKind::timeout) {
      const bool had_transaction = tx_.open();
      if (recover_query_connection() && had_transaction)
        e.action = std::string(core::kLostTransactionAction);
    }
    tx_open_ = tx_.open();
    return std::unexpected(std::move(e));
  }
  if (!in_progress) tx_.after_success(text);
  tx_open_ = tx_.open();
  core::QueryResult out;
  out.columns = std::move(r->columns);
  out.rows = std::move(r->rows);
  out.has_more = r->has_more;
  out.affected = r->affected;
  out.command = core::command_word(text, core::SqlFlavor::oracle);
  if (r->open) open_ = std::move(*r->open);
  out.duration_ms = ms_since(started);
  return out;
}

core::Result<core::RowPage> OracleSession::fetch_page(std::uint32_t row_limit) {
  const auto started = std::chrono::steady_clock::now();
  Turn turn(editor_);
  if (!open_) return std::unexpected(core::no_more_rows());
  OpenResult result = std::move(*open_);
  open_.reset();
  std::optional<Running::Scope> running(std::in_place, running_, ++statements_);
  auto page = read_next_page(result, row_limit, password_);
  running.reset();
  if (!page) return std::unexpected(page.error());
  if (page->has_more) open_ = std::move(result);
  core::RowPage out;
  out.rows = std::move(page->rows);
  out.has_more = page->has_more;
  out.duration_ms = ms_since(started);
  return out;
}

core::Result<core::QueryResult> OracleSession::run_query(std::string_view, std::string_view sql,
                                                         const core::Params& params,
                                                         const core::CellLimits& limits) {
  struct Collector : core::RowSink {
    core::QueryResult result;
    core::Status push_batch(std::span<const core::ColumnMeta> columns,
                            std::vector<core::Row> rows) override {
      if (result.columns.empty()) result.columns.assign(columns.begin(), columns.end());
      for (auto& r : rows) result.rows.push_back(std::move(r));
      return {};
    }
  } collector;
  const std::string text(sql);
  const std::optional<std::uint64_t> text_limit(limits.text), head_limit(limits.binary_head);
  auto n = pool_->run<std::uint64_t>([&](Connection& c) {
    return stream_rows(c, text, params, text_limit, head_limit, password_, collector);
  });
  if (!n) return std::unexpected(n.error());
  collector.result.command = "SELECT";
  return std::move(collector.result);
}

core::Status OracleSession::run_stream(std::string_view, std::string_view sql,
                                       const core::Params& params, core::RowSink& sink) {
  const std::string text(sql);
  auto n = pool_->run<std::uint64_t>([&](Connection& c) {
    return stream_rows(c, text, params, std::nullopt, std::nullopt, password_, sink);
  });
  if (!n) return std::unexpected(n.error());
  return {};
}

bool OracleSession::recover_query_connection() {
  if (query_->server_status_normal()) return false;
  auto fresh = reopen_();
  if (!fresh) return false;
  auto id = query_session_id(**fresh);
  if (!id) {
    (*fresh)->close();
    return false;
  }
  std::unique_ptr<Connection> old;
  {
    std::lock_guard lock(query_mu_);
    old = std::exchange(query_, std::move(*fresh));
    id_ = *id;
  }
  old->close();
  open_.reset();
  // A transaction of the old session is gone with it.
  tx_.reset();
  tx_open_ = false;
  server_tx_ = 0;
  return true;
}

core::Status OracleSession::cancel() {
  // A batch (a grid save) runs on its own connection, which only a break stops.
  {
    std::lock_guard lock(batch_mu_);
    for (BatchRun* b : batches_running_)
      if (b->conn != nullptr) {
        (void)b->conn->break_execution();
        b->broken = true;
      }
  }
  // The statement running now is the one to stop; none: nothing to do.
  const auto target = running_.cancel();
  if (!target) return {};
  // The wait for a pooled session holds nothing the statement needs, so a
  // statement that ends meanwhile is not kept from ending; the stop itself is
  // sent while that statement cannot end, and never to the next one.
  with_cancel_session([&](Connection* pooled) {
    core::Status asked;
    (void)running_.cancel([&](const std::uint64_t& found, const auto&) {
      if (found != *target) return;
      if (on_cancel_found) on_cancel_found();
      asked = interrupt_statement(pooled);
    });
    return asked;
  });
  return {};
}

void OracleSession::interrupt_statement() {
  with_cancel_session([this](Connection* pooled) { return interrupt_statement(pooled); });
}

void OracleSession::with_cancel_session(const std::function<core::Status(Connection*)>& stop) {
  bool server_can_stop = false;
  {
    std::lock_guard lock(query_mu_);
    server_can_stop = query_ && id_.serial.has_value();
  }
  bool ran = false;
  if (server_can_stop)
    (void)pool_->run_within<bool>(kCancelPermitWait, [&](Connection& c) -> core::Result<bool> {
      ran = true;
      if (auto asked = stop(&c); !asked) return std::unexpected(asked.error());
      return true;
    });
  if (!ran) (void)stop(nullptr);
}

core::Status OracleSession::interrupt_statement(Connection* pooled) {
  std::lock_guard lock(query_mu_);
  if (!query_) return {};
  // The server stops the statement when asked from another session; without
  // the privilege (or the serial), or when every pooled session stays busy
  // (an export on the only one), the client library's break does it.
  core::Status asked;
  if (pooled != nullptr && id_.serial) {
    const std::string sql = fmt::format("ALTER SYSTEM CANCEL SQL '{}, {}'", id_.sid, *id_.serial);
    auto stmt = prepare_and_bind(*pooled, sql, {}, false, 0);
    if (!stmt) {
      asked = std::unexpected(map_oracle_error(stmt.error()));
    } else if (auto ran = (*stmt)->execute(); !ran) {
      asked = std::unexpected(map_oracle_error(ran.error()));
    } else {
      return {};
    }
  }
  // The query connection lives until close, which waits for the editor's turn;
  // a break is safe against that close. Its failure leaves nothing to do.
  (void)query_->break_execution();
  // The pooled session learns of its own failure, a lost one is dropped.
  return asked;
}

core::Status OracleSession::close() {
  // A statement still running is stopped first, then awaited: the cancel is
  // repeated in case it came before the statement had started.
  (void)cancel();
  while (!editor_.try_acquire_for(kCloseCancelEvery)) (void)cancel();
  struct Release {
    FifoSemaphore& s;
    ~Release() { s.release(); }
  } release{editor_};
  if (closed_) return {};
  closed_ = true;
  open_.reset();
  if (query_) query_->close();
  if (pool_) pool_->close_idle();
  {
    std::lock_guard lock(batch_mu_);
    batch_closed_ = true;
    if (batch_) batch_->close();
    batch_.reset();
  }
  return {};
}

core::Result<std::vector<core::TreeNode>> OracleSession::list_children(
    const std::optional<core::ObjectRef>& parent) {
  if (!parent) {
    core::TreeNode root;
    root.object.kind = core::ObjectKind::database;
    root.object.name = root.object.database = info_.database;
    root.expandable = root.current = true;
    return std::vector<core::TreeNode>{std::move(root)};
  }
  const core::ObjectRef ref = *parent;
  return pool_->run<std::vector<core::TreeNode>>(
      [&](Connection& c) { return list_children_of(c, ref); });
}
core::Result<std::vector<core::TreeNode>> OracleSession::search_objects(std::string_view text,
                                                                        std::uint32_t limit) {
  const std::string needle(text);
  return pool_->run<std::vector<core::TreeNode>>(
      [&](Connection& c) { return search_relations(c, info_.database, needle, limit); });
}
core::Result<core::TableStructure> OracleSession::table_structure(const core::ObjectRef& object) {
  const core::ObjectRef ref = object;
  return pool_->run<core::TableStructure>(
      [&](Connection& c) { return read_table_structure(c, ref); });
}
core::Result<std::string> OracleSession::table_ddl(const core::ObjectRef& object) {
  const core::ObjectRef ref = object;
  return pool_->run<std::string>([&](Connection& c) { return read_definition(c, ref); });
}
core::Result<core::ObjectDependencies> OracleSession::object_dependencies(
    const core::ObjectRef& object) {
  const core::ObjectRef ref = object;
  return pool_->run<core::ObjectDependencies>(
      [&](Connection& c) { return read_dependencies(c, ref); });
}
core::Result<core::SchemaModel> OracleSession::schema_model(
    std::string_view, const std::optional<std::string>& schema) {
  const std::string owner = schema.value_or(info_.user);
  return pool_->run<core::SchemaModel>(
      [&](Connection& c) { return read_schema_model(c, info_.database, owner); });
}
core::Result<core::RowCount> OracleSession::row_count(const core::ObjectRef& object) {
  const core::ObjectRef ref = object;
  return pool_->run<core::RowCount>([&](Connection& c) { return read_row_count(c, ref); });
}
core::Result<std::vector<std::uint64_t>> OracleSession::on_batch_connection(
    const std::function<core::Result<std::vector<std::uint64_t>>(core::BatchConnection&, bool)>&
        body) {
  std::unique_ptr<Connection> conn;
  {
    // Held only to take the kept session: batches run side by side.
    std::lock_guard lock(batch_mu_);
    if (batch_closed_)
      return std::unexpected(map_oracle_error(DbError::layer(std::string(kNotConnected))));
    conn = std::move(batch_);
  }
  const bool kept = conn != nullptr;
  if (!kept) {
    auto opened = reopen_();
    if (!opened) return std::unexpected(opened.error());
    conn = std::move(*opened);
  }
  // Cancel breaks the batch while it runs; the scope ends before the close.
  BatchRun run;
  struct Listed {
    OracleSession& self;
    BatchRun& run;
    // Guarded by batch_mu_: the connection cancel may break, none once the batch is over.
    void on(Connection* c) {
      std::lock_guard lock(self.batch_mu_);
      run.conn = c;
    }
    bool broken() {
      std::lock_guard lock(self.batch_mu_);
      return run.broken;
    }
    ~Listed() {
      std::lock_guard lock(self.batch_mu_);
      std::erase(self.batches_running_, &run);
    }
  } running{*this, run};
  {
    std::lock_guard lock(batch_mu_);
    run.conn = conn.get();
    batches_running_.push_back(&run);
  }
  std::optional<OracleBatchConnection> batch(std::in_place, *conn, password_);
  auto r = body(*batch, false);
  // A kept session the server has dropped since the last batch: once more on
  // a new one, when nothing of the batch had completed.
  if (!r && kept && batch->completed() == 0 && r.error().kind == core::ErrorKind::network) {
    running.on(nullptr);
    conn->close();
    auto opened = reopen_();
    if (!opened) return std::unexpected(opened.error());
    conn = std::move(*opened);
    running.on(conn.get());
    batch.emplace(*conn, password_);
    r = body(*batch, true);
  }
  running.on(nullptr);
  if (r && !running.broken()) {
    std::lock_guard lock(batch_mu_);
    if (!batch_ && !batch_closed_) {
      batch_ = std::move(conn);
      return r;
    }
  } else {
    (void)conn->rollback();
  }
  conn->close();
  return r;
}
// --- The monitor on the pool ---------------------------------------------------------

core::Result<core::MonitorSnapshot> OracleSession::snapshot(std::uint32_t long_running_secs) {
  const std::string version = info_.version;
  const std::set<std::int64_t> own = own_->all();
  return pool_->run<core::MonitorSnapshot>(
      [&](Connection& c) { return monitor_snapshot(c, version, own, long_running_secs); });
}

core::Result<std::vector<core::ServerSetting>> OracleSession::server_settings(
    std::string_view search) {
  const std::string text(search);
  return pool_->run<std::vector<core::ServerSetting>>(
      [&](Connection& c) { return monitor_settings(c, text); });
}

core::Result<std::vector<core::LargeTable>> OracleSession::largest_tables(std::string_view,
                                                                          std::uint32_t limit) {
  // Always the connected user's tables, named in the session's own database.
  const std::string database = info_.database;
  return pool_->run<std::vector<core::LargeTable>>(
      [&](Connection& c) { return monitor_largest_tables(c, database, limit); });
}

core::Result<bool> OracleSession::kill_process(std::string_view process_id, bool terminate) {
  std::int64_t sid = 0;
  const auto [end, ec] =
      std::from_chars(process_id.data(), process_id.data() + process_id.size(), sid);
  // Past the largest SID there is no session to end.
  if (ec != std::errc{} || end != process_id.data() + process_id.size())
    return std::unexpected(core::Error::not_found("The session has already ended."));
  if (own_->contains(sid)) return std::unexpected(core::Error::invalid_input(kOwnQueryConnection));
  auto done = pool_->run<bool>([&](Connection& c) -> core::Result<bool> {
    ZV_TRY(monitor_kill(c, sid, terminate));
    return true;
  });
  return done;
}

core::Result<std::vector<std::uint64_t>> OracleSession::run_batch(
    std::string_view, std::vector<core::BatchStatement> batch) {
  return on_batch_connection([&](core::BatchConnection& conn, bool) {
    return core::run_batch_in_transaction(conn, batch, batch_words());
  });
}

core::Result<std::vector<std::uint64_t>> OracleSession::run_batch_source(
    std::string_view, core::BatchSource& source) {
  ReplayFirst replayable(source);
  return on_batch_connection([&](core::BatchConnection& conn, bool again) {
    if (again) replayable.replay();
    return core::run_batch_in_transaction(conn, replayable, batch_words());
  });
}
core::Result<core::QueryPlan> OracleSession::explain(std::string_view statement,
                                                     const core::Params& params, bool analyze,
                                                     std::uint32_t timeout_secs) {
  Turn turn(editor_);
  if (closed_ || !query_)
    return std::unexpected(map_oracle_error(DbError::layer(std::string(kNotConnected))));
  const std::string text(prepare_statement_text(statement));
  if (analyze && !analyzable(text))
    return std::unexpected(core::Error::invalid_input(
        "Only a query can be explained with analysis: analysis runs the statement."));
  // An analysis runs the statement for real: Cancel may stop it as any other.
  std::optional<Running::Scope> running;
  if (analyze) running.emplace(running_, ++statements_);
  Watchdog watchdog([this] { interrupt_statement(); }, timeout_secs);
  auto r = analyze ? explain_analyze(*query_, text, params, password_, tx_.open())
                   : explain_plan(*query_, text, password_, tx_.open());
  watchdog.stop();
  running.reset();
  if (!r && watchdog.fired() && r.error().kind == core::ErrorKind::cancelled)
    return std::unexpected(statement_timed_out(timeout_secs));
  return r;
}

}  // namespace zv::engines::oracle
