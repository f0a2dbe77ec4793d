#include "engines/oracle/session.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/dialect/dialect.h"
#include "core/profile/conn_config.h"
#include "core/sql/analyze.h"
#include "engines/oracle/catalog.h"
#include "engines/oracle/connect.h"
#include "engines/oracle/errors.h"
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

// A batch's outcome on one session; `at_first` when it failed before any
// statement of the batch had completed.
struct BatchRun {
  core::Result<std::vector<std::uint64_t>> counts;
  bool at_first = false;
};

// Runs the statements in the server's own transaction (begun by the first
// change) and commits; the caller rolls back on a failure.
BatchRun run_batch_on(Connection& conn, const std::vector<core::BatchStatement>& batch,
                      std::string_view password) {
  std::vector<std::uint64_t> counts;
  auto failed = [&](core::Error e) {
    return BatchRun{std::unexpected(std::move(e)), counts.empty()};
  };
  for (const auto& st : batch) {
    auto stmt = prepare_and_bind(conn, st.text, st.values, false, 0);
    if (!stmt) return failed(map_oracle_error(stmt.error(), password));
    if (auto ran = (*stmt)->execute(); !ran) return failed(map_oracle_error(ran.error(), password));
    auto n = (*stmt)->row_count();
    if (!n) return failed(map_oracle_error(n.error(), password));
    if (auto checked = core::check_expected_rows(st.expected_rows, *n); !checked)
      return failed(checked.error());
    counts.push_back(*n);
  }
  if (auto c = conn.commit(); !c) return {std::unexpected(map_oracle_error(c.error(), password))};
  return {std::move(counts)};
}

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

core::Error not_yet(std::string_view what) {
  return core::Error::unsupported(
      fmt::format("Oracle {} is not available in this build yet.", what));
}

}  // namespace

core::Result<std::shared_ptr<OracleSession>> OracleSession::open(
    std::shared_ptr<Client> client, const core::ConnectionRequest& request) {
  auto facts = read_server_info(*client, request, std::chrono::steady_clock::now());
  if (!facts) return std::unexpected(facts.error());
  std::shared_ptr<OracleSession> s(new OracleSession());
  s->info_ = std::move(facts->info);
  s->id_ = facts->id;
  s->query_ = std::move(facts->connection);
  s->password_ = request.password;
  s->reopen_ = [client, request] { return open_connection(*client, request); };
  s->pool_ = std::make_shared<SessionPool>(
      [client, request]() -> core::Result<std::unique_ptr<Connection>> {
        auto conn = open_connection(*client, request);
        if (conn) prepare_pooled_session(**conn);
        return conn;
      },
      request.profile->options.pool_size);
  return s;
}

OracleSession::~OracleSession() { (void)close(); }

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
  running_ = true;
  Watchdog watchdog([this] { (void)cancel(); }, limit);
  auto r = run_statement(*query_, text, params, password_, row_limit, tx_.keeps_open(text));
  watchdog.stop();
  running_ = false;
  if (!r) {
    // The break the watchdog sent comes back as a cancellation.
    core::Error e = watchdog.fired() && r.error().kind == core::ErrorKind::cancelled
                        ? statement_timed_out(limit)
                        : r.error();
    if (e.kind == core::ErrorKind::network || e.kind == core::ErrorKind::timeout)
      recover_query_connection();
    return std::unexpected(std::move(e));
  }
  tx_.after_success(text);
  tx_open_ = tx_.open();
  core::QueryResult out;
  out.columns = std::move(r->columns);
  out.rows = std::move(r->rows);
  out.has_more = r->has_more;
  out.affected = r->affected;
  out.command = core::leading_keyword(text, core::SqlFlavor::oracle);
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
  running_ = true;
  auto page = read_next_page(result, row_limit, password_);
  running_ = false;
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

void OracleSession::recover_query_connection() {
  if (query_->server_status_normal()) return;
  auto fresh = reopen_();
  if (!fresh) return;
  auto id = query_session_id(**fresh);
  if (!id) {
    (*fresh)->close();
    return;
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
}

core::Status OracleSession::cancel() {
  std::lock_guard lock(query_mu_);
  if (!running_) return {};
  // The server stops the statement when asked from another session; without
  // the privilege (or the serial) the client library's break does it.
  if (id_.serial) {
    const std::string sql = fmt::format("ALTER SYSTEM CANCEL SQL '{}, {}'", id_.sid, *id_.serial);
    auto asked = pool_->run<bool>([&](Connection& c) -> core::Result<bool> {
      auto stmt = prepare_and_bind(c, sql, {}, false, 0);
      if (!stmt) return std::unexpected(map_oracle_error(stmt.error()));
      if (auto ran = (*stmt)->execute(); !ran)
        return std::unexpected(map_oracle_error(ran.error()));
      return true;
    });
    if (asked) return {};
  }
  // The query connection lives until close, which waits for the editor's turn;
  // a break is safe against that close.
  if (auto broke = query_->break_execution(); !broke)
    return std::unexpected(map_oracle_error(broke.error()));
  return {};
}

core::Status OracleSession::close() {
  Turn turn(editor_);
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
core::Result<std::vector<std::uint64_t>> OracleSession::run_batch(
    std::string_view, std::vector<core::BatchStatement> batch) {
  std::lock_guard lock(batch_mu_);
  if (batch_closed_)
    return std::unexpected(map_oracle_error(DbError::layer(std::string(kNotConnected))));
  std::unique_ptr<Connection> conn = std::move(batch_);
  const bool kept = conn != nullptr;
  if (!kept) {
    auto opened = reopen_();
    if (!opened) return std::unexpected(opened.error());
    conn = std::move(*opened);
  }
  BatchRun r = run_batch_on(*conn, batch, password_);
  // A kept session the server has dropped since the last batch: once more on a new one.
  if (!r.counts && kept && r.at_first && r.counts.error().kind == core::ErrorKind::network) {
    conn->close();
    auto opened = reopen_();
    if (!opened) return std::unexpected(opened.error());
    conn = std::move(*opened);
    r = run_batch_on(*conn, batch, password_);
  }
  if (r.counts) {
    batch_ = std::move(conn);
    return std::move(r.counts);
  }
  (void)conn->rollback();
  conn->close();
  return std::unexpected(r.counts.error());
}
core::Result<core::QueryPlan> OracleSession::explain(std::string_view, const core::Params&, bool,
                                                     std::uint32_t) {
  return std::unexpected(not_yet("explain"));
}

}  // namespace zv::engines::oracle
