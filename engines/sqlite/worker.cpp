/*
 * Runs the statements of one SQLite session on a dedicated query thread, while callers block on a
 * future for each reply. Execute, fetch and release calls wrap their arguments in a Request, pass
 * it through a bounded queue and wait; the query thread takes requests in order, so the open
 * result needs no lock of its own. A second thread, the watchdog, sleeps until the armed deadline
 * and interrupts the statement. queue_mu_ guards the queue and closed_, while control_mu_ guards
 * the run state and the handle used for interrupts.
 */
#include <pthread.h>

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "core/redact.h"
#include "core/sql/analyze.h"
#include "engines/sqlite/worker_internal.h"

namespace zv::engines::sqlite {
namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t elapsed_ms(Clock::time_point start) {
  const auto d = Clock::now() - start;
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

core::Error session_closed() { return core::Error::invalid_input("The session is closed."); }
core::Error thread_stopped() { return core::Error::internal("the query thread stopped"); }

core::Error timeout_error(std::uint32_t secs) {
  core::Error e;
  e.kind = core::ErrorKind::timeout;
  e.message =
      core::redact_secrets(fmt::format("The statement ran longer than {} s and was stopped.", secs));
  e.action = "Narrow the query or raise the statement timeout in Settings.";
  return e;
}

// Tells whether SQLite's change counter belongs to this statement. The counter keeps the value of
// the last insert, update or delete, so after a CREATE TABLE it would still show an older count.
bool changes_rows(std::string_view sql) {
  const auto first = core::first_statement(sql, core::SqlFlavor::sqlite);
  if (!first) return false;
  switch (first->kind) {
    case core::StatementKind::insert:
    case core::StatementKind::update:
    case core::StatementKind::delete_:
    case core::StatementKind::merge:
      return true;
    default:
      return false;
  }
}

// Waits for the query thread's answer. A Request destroyed before it was answered breaks its
// promise, and get() then throws future_error, which becomes an ordinary error here.
template <class T>
core::Result<T> await_reply(std::future<core::Result<T>>& reply) {
  try {
    return reply.get();
  } catch (const std::future_error&) {
    return thread_stopped();
  }
}

}  // namespace

// One queued call with its reply slot. The type decides which of the three promises is answered,
// and the caller holds the future of that one alone.
struct QueryThread::Request {
  enum class Type : std::uint8_t { execute, fetch, release };
  Type type = Type::execute;
  std::string sql;
  core::Params params;
  std::uint32_t limit = 1;
  std::uint32_t timeout_secs = 0;
  std::promise<core::Result<core::QueryResult>> executed;
  std::promise<core::Result<core::RowPage>> fetched;
  std::promise<core::Status> released;

  void refuse(const core::Error& e) {
    switch (type) {
      case Type::execute: executed.set_value(e); break;
      case Type::fetch: fetched.set_value(e); break;
      case Type::release: released.set_value(e); break;
    }
  }
};

// A statement being paged through. The lookahead is a row SQLite has already stepped past, so it
// must be handed out first on the next page or it would be lost.
struct QueryThread::OpenResult {
  Stmt stmt;
  std::vector<std::string> decltypes;
  std::optional<core::Row> lookahead;
  std::uint32_t timeout_secs = 0;
};

core::Result<std::unique_ptr<QueryThread>> QueryThread::start(Db conn) {
  std::unique_ptr<QueryThread> t(new QueryThread());
  t->interrupt_ = conn.get();
  t->conn_ = std::move(conn);
  try {
    t->watchdog_ = std::thread([p = t.get()] { p->watch(); });
    t->thread_ = std::thread([p = t.get()] { p->run(); });
    // Named from here so that the names hold as soon as the session is open.
    pthread_setname_np(t->watchdog_.native_handle(), "sqlite-watchdog");
    pthread_setname_np(t->thread_.native_handle(), "sqlite-query");
  } catch (const std::exception& e) {
    // The destructor stops whichever thread did start.
    return core::Error::internal(fmt::format("The query thread could not be started: {}", e.what()));
  }
  return t;
}

QueryThread::~QueryThread() { shutdown(); }

// Stops both threads and closes the connection once; a second caller waits in call_once until the
// first is done. The query thread must not call this, as it would be joining itself.
void QueryThread::shutdown() {
  std::call_once(shutdown_once_, [this] {
    std::deque<std::unique_ptr<Request>> waiting;
    {
      std::lock_guard lk(queue_mu_);
      closed_ = true;
      waiting.swap(queue_);
    }
    queue_ready_.notify_all();
    queue_space_.notify_all();
    for (auto& r : waiting) r->refuse(session_closed());
    {
      std::lock_guard lk(control_mu_);
      if (running_ && interrupt_ != nullptr) sqlite3_interrupt(interrupt_);
    }
    // The query thread is joined before the watchdog is told to stop, so a statement still running
    // keeps its deadline during the wait.
    if (thread_.joinable()) thread_.join();
    {
      std::lock_guard lk(control_mu_);
      stopping_ = true;
      interrupt_ = nullptr;
    }
    control_cv_.notify_all();
    if (watchdog_.joinable()) watchdog_.join();
    open_.reset();
    conn_.reset();
  });
}

// Blocks while the queue is full. Closing wakes the waiters, and the request is then dropped
// unanswered, so callers must check this status before they wait on the future.
core::Status QueryThread::send(std::unique_ptr<Request> request) {
  {
    std::unique_lock lk(queue_mu_);
    queue_space_.wait(lk, [&] { return closed_ || queue_.size() < kQueryQueueSlots; });
    if (closed_) return session_closed();
    queue_.push_back(std::move(request));
  }
  queue_ready_.notify_one();
  return core::ok();
}

core::Result<core::QueryResult> QueryThread::execute(std::string sql, core::Params params,
                                                     std::uint32_t limit,
                                                     std::uint32_t timeout_secs) {
  auto r = std::make_unique<Request>();
  r->type = Request::Type::execute;
  r->sql = std::move(sql);
  r->params = std::move(params);
  r->limit = limit;
  r->timeout_secs = timeout_secs;
  auto reply = r->executed.get_future();
  ZV_TRY(send(std::move(r)));
  return await_reply(reply);
}

core::Result<core::RowPage> QueryThread::fetch_more(std::uint32_t limit) {
  auto r = std::make_unique<Request>();
  r->type = Request::Type::fetch;
  r->limit = limit;
  auto reply = r->fetched.get_future();
  ZV_TRY(send(std::move(r)));
  return await_reply(reply);
}

core::Status QueryThread::release_result() {
  auto r = std::make_unique<Request>();
  r->type = Request::Type::release;
  auto reply = r->released.get_future();
  ZV_TRY(send(std::move(r)));
  try {
    return reply.get();
  } catch (const std::future_error&) {
    return thread_stopped();
  }
}

// True means an interrupt was sent, not that the statement has stopped: it may still finish first.
// Between runs the answer is false, even with a result open.
bool QueryThread::cancel() {
  std::lock_guard lk(control_mu_);
  if (!running_ || interrupt_ == nullptr) return false;
  sqlite3_interrupt(interrupt_);
  return true;
}

void QueryThread::run() {
  for (;;) {
    std::unique_ptr<Request> r;
    {
      std::unique_lock lk(queue_mu_);
      queue_ready_.wait(lk, [&] { return closed_ || !queue_.empty(); });
      if (queue_.empty()) break;
      r = std::move(queue_.front());
      queue_.pop_front();
    }
    queue_space_.notify_one();
    try {
      switch (r->type) {
        case Request::Type::execute: handle_execute(*r); break;
        case Request::Type::fetch: handle_fetch(*r); break;
        case Request::Type::release:
          open_.reset();
          r->released.set_value(core::ok());
          break;
      }
    } catch (const std::exception& e) {
      // A request whose promise is already satisfied throws again; drop that.
      try {
        r->refuse(core::Error::internal(fmt::format("query thread failure: {}", e.what())));
      } catch (const std::exception&) {
      }
    }
  }
  // The statement goes before its connection, as SQLite cannot finish closing a connection with
  // statements left. The interrupt handle is cleared under the lock first, so cancel and the
  // watchdog cannot reach a closed connection.
  open_.reset();
  {
    std::lock_guard lk(control_mu_);
    interrupt_ = nullptr;
  }
  conn_.reset();
}

// Sleeps without a limit when nothing is timed, otherwise until the deadline, and checks the state
// again after every wake-up. Clearing the deadline before the interrupt gives a timed-out run one
// interrupt.
void QueryThread::watch() {
  std::unique_lock lk(control_mu_);
  while (!stopping_) {
    if (!running_ || !deadline_) {
      control_cv_.wait(lk);
      continue;
    }
    const auto due = *deadline_;
    if (Clock::now() < due) {
      control_cv_.wait_until(lk, due);
      continue;  // arm or finish may have moved the deadline meanwhile
    }
    // Still the same run: arm and finish change the deadline under this lock.
    deadline_.reset();
    timed_out_ = true;
    if (interrupt_ != nullptr) sqlite3_interrupt(interrupt_);
  }
}

// Opens the window in which cancel and the watchdog may interrupt. A timeout of 0 sets no
// deadline. The flag from the previous run is cleared here, or a later cancel would be reported as
// a timeout.
void QueryThread::arm(std::uint32_t timeout_secs) {
  {
    std::lock_guard lk(control_mu_);
    ++generation_;
    timed_out_ = false;
    running_ = true;
    if (timeout_secs != 0) {
      deadline_ = Clock::now() + std::chrono::seconds(timeout_secs);
    } else {
      deadline_.reset();
    }
  }
  control_cv_.notify_all();
}

// Closes the window opened by arm. SQLite reports a cancel and a timeout alike as an interrupt, so
// timed_out_ tells them apart. A statement that completed just as the deadline passed keeps its
// result.
template <class T>
core::Result<T> QueryThread::finish(core::Result<T> outcome, std::uint32_t timeout_secs) {
  bool timed_out;
  {
    std::lock_guard lk(control_mu_);
    running_ = false;
    deadline_.reset();
    timed_out = timed_out_;
  }
  control_cv_.notify_all();
  if (!outcome && outcome.error().kind == core::ErrorKind::cancelled && timed_out) {
    return timeout_error(timeout_secs);
  }
  return outcome;
}

// Fills one page and steps one row further to learn whether more follow. With three rows and a
// limit of 2, the first call returns two rows, holds the third and answers true; the next returns
// the third, meets SQLITE_DONE and answers false. With exactly two rows the first call already
// answers false, so no empty last page appears.
core::Result<bool> QueryThread::read_page(OpenResult& open, std::uint32_t limit,
                                          std::vector<core::Row>& rows) {
  sqlite3_stmt* stmt = open.stmt.get();
  rows.reserve(std::min<std::size_t>(limit, kPageReserveRows));
  if (open.lookahead) {
    rows.push_back(std::move(*open.lookahead));
    open.lookahead.reset();
  }
  while (rows.size() < limit) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) return false;
    if (rc != SQLITE_ROW) return failure_error(conn_.get(), rc);
    rows.push_back(read_row_cells(stmt, open.decltypes, core::kPageTextLimit, core::kPageBinaryHead));
  }
  const int rc = sqlite3_step(stmt);
  if (rc == SQLITE_DONE) return false;
  if (rc != SQLITE_ROW) return failure_error(conn_.get(), rc);
  open.lookahead = read_row_cells(stmt, open.decltypes, core::kPageTextLimit, core::kPageBinaryHead);
  return true;
}

void QueryThread::handle_execute(Request& r) {
  open_.reset();  // a newer statement closes the open result
  const auto start = Clock::now();
  sqlite3* db = conn_.get();
  core::QueryResult result;
  result.command = core::leading_keyword(r.sql, core::SqlFlavor::sqlite);

  auto prepared = prepare_one(db, r.sql);
  if (!prepared) {
    r.executed.set_value(std::move(prepared).error());
    return;
  }
  auto open = std::make_unique<OpenResult>();
  open->stmt = std::move(*prepared);
  open->timeout_secs = r.timeout_secs;
  if (!open->stmt) {
    // Only comments or blanks: nothing runs, but a value with nowhere to go is refused.
    auto bound = bind_params(nullptr, r.params);
    if (!bound) {
      r.executed.set_value(std::move(bound).error());
      return;
    }
    result.duration_ms = elapsed_ms(start);
    r.executed.set_value(std::move(result));
    return;
  }
  result.columns = read_column_metas(open->stmt.get(), &open->decltypes);
  const bool dml = changes_rows(r.sql);

  arm(r.timeout_secs);
  // The work sits in a lambda so that an early return from the macros still passes through finish,
  // which must follow arm.
  auto ran = [&]() -> core::Result<bool> {
    ZV_TRY(bind_params(open->stmt.get(), r.params));
    if (result.columns.empty()) {
      ZV_TRY(run_to_end(db, open->stmt.get()));
      if (dml) result.affected = static_cast<std::uint64_t>(sqlite3_changes64(db));
      return false;
    }
    ZV_ASSIGN_OR_RETURN(const bool more, read_page(*open, r.limit, result.rows));
    if (!more && dml) result.affected = static_cast<std::uint64_t>(sqlite3_changes64(db));
    return more;
  }();
  ran = finish(std::move(ran), r.timeout_secs);
  if (!ran) {
    r.executed.set_value(std::move(ran).error());
    return;
  }
  result.has_more = *ran;
  if (result.has_more) open_ = std::move(open);
  result.duration_ms = elapsed_ms(start);
  r.executed.set_value(std::move(result));
}

void QueryThread::handle_fetch(Request& r) {
  if (!open_) {
    r.fetched.set_value(core::no_more_rows());
    return;
  }
  const auto start = Clock::now();
  // Each page gets the full timeout of the original statement again: with 30 s, every fetch may
  // take 30 s.
  arm(open_->timeout_secs);
  core::RowPage page;
  auto more = read_page(*open_, r.limit, page.rows);
  more = finish(std::move(more), open_->timeout_secs);
  // A failed or exhausted statement is closed at once, so the next fetch answers no_more_rows.
  if (!more || !*more) open_.reset();
  if (!more) {
    r.fetched.set_value(std::move(more).error());
    return;
  }
  page.has_more = *more;
  page.duration_ms = elapsed_ms(start);
  r.fetched.set_value(std::move(page));
}

}  // namespace zv::engines::sqlite
