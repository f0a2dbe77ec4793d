#include "engines/sqlserver/worker_internal.h"

#include <fmt/format.h>

#include "core/socket_cut.h"
#include "core/sql/analyze.h"
#include "core/sql/lexer.h"
#include "engines/sqlserver/client_internal.h"
#include "engines/sqlserver/connect_internal.h"

namespace zv::engines::sqlserver {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kMoreResults =
    "The batch returned more than one result set; only the first is shown.";

std::uint64_t ms_since(Clock::time_point t0) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

enum class Stop : std::uint8_t { none, cancelled, timed_out };

}  // namespace

bool returns_rows(std::string_view sql) {
  using core::StatementKind;
  const std::optional<core::Statement> first =
      core::first_statement(sql, core::SqlFlavor::sqlserver);
  if (!first) return true;
  if (first->kind != StatementKind::insert && first->kind != StatementKind::update &&
      first->kind != StatementKind::delete_ && first->kind != StatementKind::merge)
    return true;
  for (const core::Token& t : core::tokenize_sql(sql, core::SqlFlavor::sqlserver))
    if (t.kind == core::TokenKind::Word && iequals(sql.substr(t.start, t.end - t.start), "OUTPUT"))
      return true;
  return false;
}

bool touches_transaction(std::string_view sql) {
  // A batch may call a procedure by its name alone as its first statement
  // (`dbo.p_begin`, `sp_executesql N'BEGIN TRAN'`), and a block (DECLARE, IF)
  // reads as no statement the classifier knows: either may hold any of them.
  if (const std::optional<core::Statement> first =
          core::first_statement(sql, core::SqlFlavor::sqlserver);
      first &&
      (first->kind == core::StatementKind::other || first->kind == core::StatementKind::call))
    return true;
  const std::vector<core::Token> tokens = core::tokenize_sql(sql, core::SqlFlavor::sqlserver);
  bool after_begin = false;
  for (const core::Token& t : tokens) {
    if (!core::is_significant(t)) continue;
    if (t.kind != core::TokenKind::Word) {
      after_begin = false;
      continue;
    }
    const std::string_view w = sql.substr(t.start, t.end - t.start);
    if (after_begin &&
        (iequals(w, "TRAN") || iequals(w, "TRANSACTION") || iequals(w, "DISTRIBUTED")))
      return true;
    if (iequals(w, "COMMIT") || iequals(w, "ROLLBACK") || iequals(w, "SAVE") ||
        iequals(w, "EXEC") || iequals(w, "EXECUTE"))
      return true;
    after_begin = iequals(w, "BEGIN");
  }
  return false;
}

std::optional<bool> sets_implicit_transactions(std::string_view sql) {
  std::optional<bool> set;
  // The last three words seen: SET, IMPLICIT_TRANSACTIONS, ON|OFF.
  std::string_view before2, before1;
  for (const core::Token& t : core::tokenize_sql(sql, core::SqlFlavor::sqlserver)) {
    if (!core::is_significant(t)) continue;
    const std::string_view w =
        t.kind == core::TokenKind::Word ? sql.substr(t.start, t.end - t.start) : "";
    if (iequals(before2, "SET") && iequals(before1, "IMPLICIT_TRANSACTIONS") &&
        (iequals(w, "ON") || iequals(w, "OFF")))
      set = iequals(w, "ON");
    before2 = before1;
    before1 = w;
  }
  return set;
}

struct QueryWorker::Request {
  enum class Kind : std::uint8_t { execute, fetch_more, explain } kind = Kind::execute;
  std::string sql;
  core::Params params;
  std::uint32_t limit = 1;
  std::uint32_t timeout_secs = 0;
  std::promise<core::Result<core::QueryResult>> execute_reply;
  std::promise<core::Result<core::RowPage>> fetch_reply;
  // explain: the plan switches around the statement.
  std::string on_sql, off_sql;
  std::promise<core::Result<std::vector<std::string>>> texts_reply;
};

// The worker thread's own state; touched by that thread alone.
struct QueryWorker::Impl {
  QueryWorker* owner = nullptr;
  std::unique_ptr<TdsConnection> conn;
  core::ConnectionRequest target;
  std::shared_ptr<CancelState> cancel;
  std::unique_ptr<Request> pending;

  // The statement in flight.
  Stop stop = Stop::none;
  Clock::time_point stop_at;
  std::optional<Clock::time_point> deadline;
  std::uint32_t timeout_secs = 0;

  // The connection's IMPLICIT_TRANSACTIONS as its statements set it: while
  // ON, a write (or a read of a table) opens a transaction no statement's
  // words name, so the count is asked after every statement.
  bool implicit_transactions = false;
  // Whether the connection may hold a transaction: the server's count said
  // so after the last statement that could change it, or could not be read.
  bool transaction_maybe_open = false;

  // Whether the server's count is asked after `sql`.
  bool asks_transaction(std::string_view sql) {
    const std::optional<bool> implicit = sets_implicit_transactions(sql);
    if (implicit) implicit_transactions = *implicit;
    return touches_transaction(sql) || implicit.has_value() || implicit_transactions;
  }

  // The open result.
  bool open = false;
  bool in_rows = false;
  bool columns_known = false;
  std::vector<core::ColumnMeta> columns;
  std::optional<core::Row> held;
  std::uint32_t open_timeout = 0;

  struct Page {
    std::vector<core::Row> rows;
    bool has_more = false;
    bool more_results = false;
  };

  // Asked by FreeTDS about once a second while it waits for the server, and
  // by the page loop between rows. Once a stop fired, FreeTDS has sent the
  // Attention; a second yes after the grace gives the connection up.
  bool should_stop() {
    const auto now = Clock::now();
    if (stop != Stop::none) return now >= stop_at + kAttentionGrace;
    if (cancel->cancel_requested.load()) {
      stop = Stop::cancelled;
      stop_at = now;
      return true;
    }
    if (deadline && now >= *deadline) {
      stop = Stop::timed_out;
      stop_at = now;
      return true;
    }
    return false;
  }

  void begin(std::uint32_t timeout) {
    stop = Stop::none;
    timeout_secs = timeout;
    deadline.reset();
    if (timeout > 0) deadline = Clock::now() + std::chrono::seconds(timeout);
    cancel->cancel_requested.store(false);
    cancel->running.store(true);
  }
  void end() { cancel->running.store(false); }

  core::Error stop_error() const {
    if (stop == Stop::cancelled) {
      core::Error e;
      e.kind = core::ErrorKind::cancelled;
      e.message = "The statement was cancelled.";
      return e;
    }
    core::Error e;
    e.kind = core::ErrorKind::timeout;
    e.message = fmt::format("The statement ran longer than {} s and was stopped.", timeout_secs);
    e.action = "Narrow the query or raise the statement timeout in Settings.";
    return e;
  }

  // A failure of the statement becomes the stop error when a stop caused it.
  core::Error failure(core::Error e) const {
    return stop != Stop::none ? stop_error() : std::move(e);
  }

  core::Status ensure_connection() {
    if (conn) return core::ok();
    implicit_transactions = false;
    transaction_maybe_open = false;
    ZV_ASSIGN_OR_RETURN(conn, open_connection(target, std::nullopt));
    install_interrupt();
    publish_cut();
    return core::ok();
  }

  // The close cuts the socket of the connection there is now.
  void publish_cut() {
    std::lock_guard lock(owner->mu_);
    owner->cut_ = conn ? conn->socket_cut() : nullptr;
    if (owner->closed_ && owner->cut_ && owner->close_deadline_ &&
        Clock::now() >= *owner->close_deadline_)
      owner->cut_->cut();
  }

  void install_interrupt() {
    if (conn) conn->state().interrupt = [this] { return should_stop(); };
  }

  // Attention and read to its acknowledgement; a connection that cannot be
  // brought back is closed, and the next request logs in again.
  void resynchronize() {
    clear_open();
    if (!conn) return;
    if (dbdead(conn->handle()) || !conn->discard()) conn.reset();
  }

  void clear_open() {
    cancel->result_open.store(false);
    open = false;
    in_rows = false;
    columns_known = false;
    columns.clear();
    held.reset();
  }

  core::Row convert_row(int n) {
    const core::CellLimits page{kPageTextLimit, kPageBinaryLimit};
    core::Row cells;
    cells.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) cells.push_back(value_to_cell(conn->value(i), page));
    return cells;
  }

  core::Result<Page> read_page(std::uint32_t limit) {
    Page page;
    if (held) page.rows.push_back(std::move(*std::exchange(held, std::nullopt)));
    for (;;) {
      if (!in_rows) {
        ZV_ASSIGN_OR_RETURN(bool more, conn->next_result());
        if (!more) return page;
        if (conn->column_count() == 0) continue;  // a count, no rows
        if (columns_known) {
          page.more_results = true;
          return page;
        }
        columns = columns_to_meta(conn->columns());
        columns_known = true;
        in_rows = true;
      }
      if (should_stop()) return stop_error();
      ZV_ASSIGN_OR_RETURN(bool row, conn->next_row());
      if (!row) {
        in_rows = false;
        continue;
      }
      core::Row cells = convert_row(conn->column_count());
      if (page.rows.size() >= limit) {
        held = std::move(cells);
        page.has_more = true;
        return page;
      }
      page.rows.push_back(std::move(cells));
    }
  }

  // After a failed statement the server may have ended the transaction
  // itself (a conversion error, XACT_ABORT, a deadlock); after one that
  // touches it, only the server's count says where it stands (a nested
  // COMMIT or a ROLLBACK to a savepoint leaves it open). db-lib shows
  // neither, so the connection is asked. A lost connection lost it too.
  void read_transaction_state() {
    if (conn && dbdead(conn->handle())) conn.reset();
    if (!conn) {
      cancel->transaction.store(0);
      transaction_maybe_open = false;
      return;
    }
    // Not the statement's stop or limit: its own short one.
    stop = Stop::none;
    cancel->cancel_requested.store(false);
    deadline = Clock::now() + kTransactionProbeTime;
    timeout_secs = static_cast<std::uint32_t>(kTransactionProbeTime.count());
    auto row = read_first_text_row(*conn, "SELECT @@TRANCOUNT", {});
    deadline.reset();
    transaction_maybe_open = true;
    if (!row) {
      if (stop != Stop::none || dbdead(conn->handle())) {
        resynchronize();
        if (!conn) {
          cancel->transaction.store(0);
          transaction_maybe_open = false;
        }
      }
      return;
    }
    if (const std::optional<std::int64_t> n = *row ? core::row_i64(**row, 0) : std::nullopt) {
      cancel->transaction.store(*n > 0 ? 1 : 0);
      transaction_maybe_open = *n > 0;
    }
  }

  // The server would roll back once it notices the client gone; asked
  // first, it has let the transaction's locks go before the close returns.
  // Only a close that ended something waits for the server to end the
  // session, on this connection; an idle one just closes it.
  void end_connection() {
    clear_open();
    std::optional<Clock::time_point> until;
    bool ends_work = false;
    {
      std::lock_guard lock(owner->mu_);
      until = owner->close_deadline_;
      ends_work = owner->close_ends_work_;
    }
    const bool cut = conn && conn->socket_cut() && conn->socket_cut()->was_cut();
    if (conn && !cut && !dbdead(conn->handle()) && transaction_maybe_open) {
      stop = Stop::none;
      cancel->cancel_requested.store(false);
      deadline = until ? *until : Clock::now() + kTransactionProbeTime;
      timeout_secs = static_cast<std::uint32_t>(kTransactionProbeTime.count());
      (void)conn->run_batch("IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION");
      deadline.reset();
      ends_work = true;
    }
    if (conn && until && ends_work && !dbdead(conn->handle())) (void)conn->ended_before(*until);
    conn.reset();
  }

  // Statements without rows: sp_executesql, one count per statement.
  core::Result<std::optional<std::uint64_t>> run_counts(const Request& r) {
    ZV_TRY(conn->send(r.sql, r.params, true));
    std::optional<std::uint64_t> last;
    for (;;) {
      ZV_ASSIGN_OR_RETURN(bool more, conn->next_result());
      if (!more) break;
      for (;;) {
        ZV_ASSIGN_OR_RETURN(bool row, conn->next_row());
        if (!row) break;
      }
      if (auto n = conn->affected()) last = n;
    }
    return last;
  }

  void execute(std::unique_ptr<Request> r, QueryWorker& q) {
    const auto t0 = Clock::now();
    core::QueryResult result;
    result.command = core::command_word(r->sql, core::SqlFlavor::sqlserver);
    cancel->transaction.store(-1);
    if (core::Status s = ensure_connection(); !s) {
      cancel->transaction.store(0);
      r->execute_reply.set_value(s.error());
      return;
    }
    clear_open();
    const bool ask_transaction = asks_transaction(r->sql);
    begin(r->timeout_secs);
    // Checked once the run is marked: a close either finds it running and
    // stops it, or has begun and the statement is never sent.
    if (q.is_closed()) {
      end();
      r->execute_reply.set_value(core::Error::invalid_input("The session is closed."));
      return;
    }
    if (!returns_rows(r->sql)) {
      auto counts = run_counts(*r);
      end();
      if (!counts) {
        core::Error e = failure(counts.error());
        if (stop != Stop::none) resynchronize();
        read_transaction_state();
        r->execute_reply.set_value(std::move(e));
        return;
      }
      result.affected = counts->value_or(0);
      result.duration_ms = ms_since(t0);
      if (ask_transaction) read_transaction_state();
      r->execute_reply.set_value(std::move(result));
      return;
    }
    core::Status sent = conn->send(r->sql, r->params);
    core::Result<Page> page = sent ? read_page(r->limit) : core::Result<Page>(sent.error());
    end();
    if (!page) {
      core::Error e = failure(page.error());
      resynchronize();
      read_transaction_state();
      r->execute_reply.set_value(std::move(e));
      return;
    }
    result.columns = columns;
    result.rows = std::move(page->rows);
    result.has_more = page->has_more;
    if (page->more_results) result.notices.emplace_back(kMoreResults);
    result.duration_ms = ms_since(t0);
    // The count is read before the answer goes out, so the caller finds it;
    // while later pages wait on the connection it cannot be asked, and the
    // statements' text stands.
    if (!page->has_more && ask_transaction) {
      if (page->more_results)
        resynchronize();
      else
        clear_open();
      read_transaction_state();
      r->execute_reply.set_value(std::move(result));
      return;
    }
    r->execute_reply.set_value(std::move(result));
    if (page->more_results) {
      resynchronize();
      return;
    }
    if (!page->has_more) {
      clear_open();
      return;
    }
    open = true;
    cancel->result_open.store(true);
    open_timeout = r->timeout_secs;
    paging(q);
  }

  // Every non-NULL value of every result set of the statement, as text.
  core::Result<std::vector<std::string>> read_texts(const Request& r) {
    ZV_TRY(conn->send(r.sql, r.params));
    const core::CellLimits whole{std::nullopt, std::nullopt};
    std::vector<std::string> texts;
    for (;;) {
      ZV_ASSIGN_OR_RETURN(bool more, conn->next_result());
      if (!more) return texts;
      const int n = conn->column_count();
      for (;;) {
        ZV_ASSIGN_OR_RETURN(bool row, conn->next_row());
        if (!row) break;
        for (int i = 0; i < n; ++i)
          if (auto t = value_to_cell(conn->value(i), whole).to_text())
            texts.push_back(std::move(*t));
      }
    }
  }

  // The statement between its plan switches; the switch back runs whatever
  // happened, and a connection that cannot be switched back is closed rather
  // than left compiling every later statement without running it.
  void explain(std::unique_ptr<Request> r) {
    if (core::Status s = ensure_connection(); !s) {
      r->texts_reply.set_value(s.error());
      return;
    }
    clear_open();
    if (core::Status on = conn->run_batch(r->on_sql); !on) {
      r->texts_reply.set_value(on.error());
      if (!conn->run_batch(r->off_sql)) conn.reset();
      return;
    }
    begin(r->timeout_secs);
    core::Result<std::vector<std::string>> texts = read_texts(*r);
    end();
    if (!texts) {
      texts = failure(texts.error());
      if (stop != Stop::none) resynchronize();
    }
    if (conn && !conn->run_batch(r->off_sql)) conn.reset();
    r->texts_reply.set_value(std::move(texts));
  }

  void paging(QueryWorker& q) {
    for (;;) {
      std::unique_ptr<Request> r = q.pop();
      if (!r) {
        resynchronize();
        return;
      }
      if (r->kind != Request::Kind::fetch_more) {
        resynchronize();
        pending = std::move(r);
        return;
      }
      const auto t0 = Clock::now();
      const std::uint32_t limit = core::clamp_row_limit(r->limit);
      begin(open_timeout);
      core::Result<Page> page = read_page(limit);
      end();
      if (!page) {
        r->fetch_reply.set_value(failure(page.error()));
        resynchronize();
        return;
      }
      core::RowPage out;
      out.rows = std::move(page->rows);
      out.has_more = page->has_more;
      out.duration_ms = ms_since(t0);
      r->fetch_reply.set_value(std::move(out));
      if (page->has_more) continue;
      if (page->more_results)
        resynchronize();
      else
        clear_open();
      return;
    }
  }
};

QueryWorker::QueryWorker(std::unique_ptr<TdsConnection> conn, core::ConnectionRequest target,
                         std::shared_ptr<CancelState> cancel)
    : impl_(std::make_unique<Impl>()) {
  impl_->conn = std::move(conn);
  impl_->target = std::move(target);
  impl_->cancel = std::move(cancel);
  impl_->owner = this;
  impl_->install_interrupt();
  cut_ = impl_->conn ? impl_->conn->socket_cut() : nullptr;
  thread_ = std::thread([this] { run(); });
}

QueryWorker::~QueryWorker() { close(); }

void QueryWorker::close() { close_within(std::nullopt, false); }

void QueryWorker::close(std::chrono::steady_clock::time_point deadline, bool ends_work) {
  close_within(deadline, ends_work);
}

void QueryWorker::close_within(std::optional<std::chrono::steady_clock::time_point> deadline,
                               bool ends_work) {
  std::deque<std::unique_ptr<Request>> dropped;
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      close_deadline_ = deadline;
      close_ends_work_ = ends_work;
    }
    closed_ = true;
    dropped.swap(queue_);
  }
  // A statement still running is stopped rather than waited for.
  if (impl_->cancel->running.load()) impl_->cancel->cancel_requested.store(true);
  ready_.notify_all();
  room_.notify_all();
  for (std::unique_ptr<Request>& r : dropped) {
    const core::Error closed = core::Error::invalid_input("The session is closed.");
    switch (r->kind) {
      case Request::Kind::execute:
        r->execute_reply.set_value(closed);
        break;
      case Request::Kind::fetch_more:
        r->fetch_reply.set_value(closed);
        break;
      case Request::Kind::explain:
        r->texts_reply.set_value(closed);
        break;
    }
  }
  if (!thread_.joinable()) return;
  if (deadline) {
    std::unique_lock lock(mu_);
    if (!ended_cv_.wait_until(lock, *deadline, [&] { return ended_; })) {
      // A silent peer holds the thread in a read: its socket is cut, so the
      // read returns and the thread ends.
      if (cut_) cut_->cut();
    }
  }
  thread_.join();
}

bool QueryWorker::push(std::unique_ptr<Request> request) {
  std::unique_lock lock(mu_);
  room_.wait(lock, [&] { return closed_ || queue_.size() < kWorkerQueueRoom; });
  if (closed_) return false;
  queue_.push_back(std::move(request));
  ready_.notify_one();
  return true;
}

std::unique_ptr<QueryWorker::Request> QueryWorker::pop() {
  std::unique_lock lock(mu_);
  ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
  if (queue_.empty()) return nullptr;
  std::unique_ptr<Request> r = std::move(queue_.front());
  queue_.pop_front();
  room_.notify_one();
  return r;
}

bool QueryWorker::is_closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::size_t QueryWorker::queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void QueryWorker::run() {
  for (;;) {
    std::unique_ptr<Request> r = impl_->pending ? std::move(impl_->pending) : pop();
    if (!r) break;
    if (r->kind == Request::Kind::fetch_more) {
      r->fetch_reply.set_value(core::no_more_rows());
      continue;
    }
    if (r->kind == Request::Kind::explain) {
      impl_->explain(std::move(r));
      continue;
    }
    impl_->execute(std::move(r), *this);
  }
  impl_->end_connection();
  std::lock_guard lock(mu_);
  ended_ = true;
  ended_cv_.notify_all();
}

core::Result<core::QueryResult> QueryWorker::execute(std::string_view sql,
                                                     const core::Params& params,
                                                     std::uint32_t limit,
                                                     std::uint32_t timeout_secs) {
  auto r = std::make_unique<Request>();
  r->kind = Request::Kind::execute;
  r->sql = std::string(sql);
  r->params = params;
  r->limit = limit;
  r->timeout_secs = timeout_secs;
  std::future<core::Result<core::QueryResult>> reply = r->execute_reply.get_future();
  if (!push(std::move(r))) return core::Error::invalid_input("The session is closed.");
  try {
    return reply.get();
  } catch (const std::future_error&) {
    return core::Error::internal("the query connection stopped");
  }
}

core::Result<std::vector<std::string>> QueryWorker::explain_texts(std::string_view on_sql,
                                                                  std::string_view sql,
                                                                  const core::Params& params,
                                                                  std::string_view off_sql,
                                                                  std::uint32_t timeout_secs) {
  auto r = std::make_unique<Request>();
  r->kind = Request::Kind::explain;
  r->on_sql = std::string(on_sql);
  r->sql = std::string(sql);
  r->params = params;
  r->off_sql = std::string(off_sql);
  r->timeout_secs = timeout_secs;
  auto reply = r->texts_reply.get_future();
  if (!push(std::move(r))) return core::Error::invalid_input("The session is closed.");
  try {
    return reply.get();
  } catch (const std::future_error&) {
    return core::Error::internal("the query connection stopped");
  }
}

core::Result<core::RowPage> QueryWorker::fetch_more(std::uint32_t limit) {
  auto r = std::make_unique<Request>();
  r->kind = Request::Kind::fetch_more;
  r->limit = limit;
  std::future<core::Result<core::RowPage>> reply = r->fetch_reply.get_future();
  if (!push(std::move(r))) return core::Error::invalid_input("The session is closed.");
  try {
    return reply.get();
  } catch (const std::future_error&) {
    return core::Error::internal("the query connection stopped");
  }
}

}  // namespace zv::engines::sqlserver
