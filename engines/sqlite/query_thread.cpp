#include <malloc.h>
#include <pthread.h>

#include <fmt/format.h>

#include <deque>
#include <exception>
#include <utility>

#include "core/redact.h"
#include "core/sql/analyze.h"
#include "engines/sqlite/query_thread_internal.h"

namespace zv::engines::sqlite {
namespace {

using Clock = std::chrono::steady_clock;

/// Virtual machine steps between two looks at a stop or a preemption.
constexpr int kProgressSteps = 1000;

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

template <class T>
core::Result<T> await_reply(std::future<core::Result<T>>& reply) {
  try {
    return reply.get();
  } catch (const std::future_error&) {
    return thread_stopped();
  }
}

}  // namespace

struct QueryThread::Request {
  enum class Type : std::uint8_t { execute, fetch, release };
  Type type = Type::execute;
  std::string sql;
  core::Params params;
  std::uint32_t limit = 1;
  std::uint32_t timeout_secs = 0;
  std::promise<core::Result<core::QueryResult>> executed;
  std::promise<core::Result<core::RowPage>> fetched;
  /// A fetch whose page is answered as its text, in `fetched_text`.
  bool as_text = false;
  std::promise<core::Result<core::PageText>> fetched_text;
  std::promise<core::Status> released;

  void refuse(const core::Error& e) {
    switch (type) {
      case Type::execute: executed.set_value(e); break;
      case Type::fetch:
        if (as_text) {
          fetched_text.set_value(e);
        } else {
          fetched.set_value(e);
        }
        break;
      case Type::release: released.set_value(e); break;
    }
  }
};

// A row stepped but not yet answered, with roughly the bytes of its JSON:
// cells, or its JSON array when the last page was asked as text.
struct BufferedRow {
  core::Row cells;
  std::string json;
  bool as_text = false;
  std::size_t bytes = 0;
};

// What a page holds so far. A row joins only while the page stays within
// kMaxPageBytes, except the first, which always does: a page is never empty
// while rows remain.
struct PageFill {
  core::PageBudget budget;
  std::size_t rows = 0;
  bool takes(std::uint32_t limit, std::size_t row_bytes) const {
    if (rows >= limit) return false;
    return rows == 0 || budget.used() + row_bytes <= core::kMaxPageBytes;
  }
  void take(std::size_t row_bytes) {
    budget.add_bytes(row_bytes);
    ++rows;
  }
};

// Rows stepped but not yet answered sit in `buffered`, in order; a page takes
// them from the front before it steps further. The read-ahead keeps stepping
// until the buffer holds the whole next page of the last limit and the row
// after it (which tells has_more), so every page is cut exactly where it would
// be without it.
struct QueryThread::OpenResult {
  Stmt stmt;
  std::vector<std::string> decltypes;
  std::deque<BufferedRow> buffered;
  /// The statement answered its last row; nothing follows `buffered`.
  bool done = false;
  /// The step after `buffered` failed during a read-ahead; answered by the
  /// first page that needs that step, as if it had stepped itself.
  std::optional<core::Error> failure;
  std::uint32_t timeout_secs = 0;
  /// Read ahead only where finalising midway cannot touch data.
  bool read_ahead = false;
  /// The last page's limit: the size of the page read ahead.
  std::uint32_t limit = 1;
  /// The part of `buffered` that the next page of `limit` takes, so far.
  PageFill next;
  /// Roughly the bytes of every page answered so far.
  std::size_t answered_bytes = 0;
  /// The last page was asked as text: rows are stepped into text.
  bool as_text = false;
  /// The size of the last page's text, which the next one reserves.
  std::size_t text_hint = 0;

  /// True when the next page and the row after it (or the end) are in.
  bool next_page_ready() {
    while (next.rows < buffered.size() && next.takes(limit, buffered[next.rows].bytes)) {
      next.take(buffered[next.rows].bytes);
    }
    return done || failure || buffered.size() > next.rows;
  }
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

void QueryThread::shutdown() {
  std::call_once(shutdown_once_, [this] {
    std::deque<std::unique_ptr<Request>> waiting;
    {
      std::lock_guard lk(queue_mu_);
      closed_ = true;
      waiting.swap(queue_);
      pending_ = true;
      preempt_ = true;
    }
    queue_ready_.notify_all();
    queue_space_.notify_all();
    for (auto& r : waiting) r->refuse(session_closed());
    {
      std::lock_guard lk(control_mu_);
      if (running_ && interrupt_ != nullptr) sqlite3_interrupt(interrupt_);
    }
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

core::Status QueryThread::send(std::unique_ptr<Request> request) {
  {
    std::unique_lock lk(queue_mu_);
    queue_space_.wait(lk, [&] { return closed_ || queue_.size() < kQueryQueueSlots; });
    if (closed_) return session_closed();
    if (queue_.empty()) preempt_ = request->type != Request::Type::fetch;
    if (request->type == Request::Type::fetch) {
      // A read-ahead under way now reads what the caller waits for, so the
      // caller's cancel must reach it.
      std::lock_guard control(control_mu_);
      cancellable_ = true;
    }
    queue_.push_back(std::move(request));
    pending_ = true;
  }
  queue_ready_.notify_one();
  return core::ok();
}

namespace {

// Answers a request whose handling threw; one whose promise is already
// satisfied throws again, and that is dropped.
template <class R>
void refuse_after_throw(R& r, const std::exception& e) {
  try {
    r.refuse(core::Error::internal(fmt::format("query thread failure: {}", e.what())));
  } catch (const std::exception&) {
  }
}

}  // namespace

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
  if (borrow()) {
    // The thread is idle and nothing waits: running here saves the two
    // wake-ups of a hand-off, which are most of a small statement's time.
    try {
      handle_execute(*r);
    } catch (const std::exception& e) {
      refuse_after_throw(*r, e);
    }
    give_back();
    return await_reply(reply);
  }
  ZV_TRY(send(std::move(r)));
  return await_reply(reply);
}

bool QueryThread::borrow() {
  std::lock_guard lk(queue_mu_);
  if (closed_ || busy_ || borrowed_ || !queue_.empty()) return false;
  borrowed_ = true;
  return true;
}

void QueryThread::give_back() {
  bool wake = false;
  {
    std::lock_guard lk(queue_mu_);
    // Requests that came meanwhile, a stop, or a result to read ahead.
    wake = closed_ || !queue_.empty() || open_ != nullptr;
    borrowed_ = false;
  }
  if (wake) queue_ready_.notify_one();
}

core::Result<core::RowPage> QueryThread::fetch_more(std::uint32_t limit) {
  auto r = std::make_unique<Request>();
  r->type = Request::Type::fetch;
  r->limit = limit;
  auto reply = r->fetched.get_future();
  ZV_TRY(send(std::move(r)));
  return await_reply(reply);
}

core::Result<core::PageText> QueryThread::fetch_more_json(std::uint32_t limit) {
  auto r = std::make_unique<Request>();
  r->type = Request::Type::fetch;
  r->as_text = true;
  r->limit = limit;
  auto reply = r->fetched_text.get_future();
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

bool QueryThread::cancel() {
  std::lock_guard lk(control_mu_);
  if (!running_ || !cancellable_ || interrupt_ == nullptr) return false;
  stop_ = true;
  sqlite3_interrupt(interrupt_);
  return true;
}

void QueryThread::run() {
  for (;;) {
    std::unique_ptr<Request> r;
    {
      std::unique_lock lk(queue_mu_);
      busy_ = false;
      // While a caller has the connection, neither its result nor the queue
      // is this thread's to touch; the caller wakes it when it is done.
      queue_ready_.wait(lk, [&] {
        return !borrowed_ && (closed_ || !queue_.empty() || wants_read_ahead());
      });
      busy_ = true;
      if (queue_.empty()) {
        if (closed_) break;
        lk.unlock();
        read_ahead();
        continue;
      }
      r = std::move(queue_.front());
      queue_.pop_front();
      pending_ = !queue_.empty();
      preempt_ = !queue_.empty() && queue_.front()->type != Request::Type::fetch;
    }
    queue_space_.notify_one();
    try {
      switch (r->type) {
        case Request::Type::execute: handle_execute(*r); break;
        case Request::Type::fetch: handle_fetch(*r); break;
        case Request::Type::release:
          close_result();
          r->released.set_value(core::ok());
          break;
      }
    } catch (const std::exception& e) {
      refuse_after_throw(*r, e);
    }
  }
  open_.reset();
  {
    std::lock_guard lk(control_mu_);
    interrupt_ = nullptr;
  }
  conn_.reset();
}

void QueryThread::watch() {
  std::unique_lock lk(control_mu_);
  while (!stopping_) {
    if (!running_ || !deadline_) {
      // A wait until an earlier deadline that has not come yet goes on: a
      // run that ends does not wake this thread, so it looks again then.
      if (wakes_at_ != Clock::time_point::max() && Clock::now() < wakes_at_) {
        control_cv_.wait_until(lk, wakes_at_);
        continue;
      }
      wakes_at_ = Clock::time_point::max();
      control_cv_.wait(lk);
      continue;
    }
    const auto due = *deadline_;
    if (Clock::now() < due) {
      wakes_at_ = due;
      control_cv_.wait_until(lk, due);
      continue;  // arm or finish may have moved the deadline meanwhile
    }
    // Still the same run: arm and finish change the deadline under this lock.
    deadline_.reset();
    wakes_at_ = Clock::time_point::max();
    timed_out_ = true;
    stop_ = true;
    if (interrupt_ != nullptr) sqlite3_interrupt(interrupt_);
  }
}

void QueryThread::arm(std::uint32_t timeout_secs, bool cancellable) {
  bool wake = false;
  {
    std::lock_guard lk(control_mu_);
    ++generation_;
    timed_out_ = false;
    stop_ = false;
    running_ = true;
    cancellable_ = cancellable;
    if (timeout_secs != 0) {
      deadline_ = Clock::now() + std::chrono::seconds(timeout_secs);
      // A watchdog already waiting until an earlier time looks again then:
      // runs with the same timeout wake it only when their deadlines come.
      wake = *deadline_ < wakes_at_;
    } else {
      deadline_.reset();
    }
  }
  if (wake) control_cv_.notify_all();
  if (after_arm_) after_arm_();
}

template <class T>
core::Result<T> QueryThread::finish(core::Result<T> outcome, std::uint32_t timeout_secs) {
  bool timed_out;
  {
    std::lock_guard lk(control_mu_);
    running_ = false;
    deadline_.reset();
    timed_out = timed_out_;
  }
  // The watchdog is not woken: at its wake-up it finds nothing running, or a
  // later deadline.
  last_timed_out_ = timed_out;
  if (!outcome && outcome.error().kind == core::ErrorKind::cancelled && timed_out) {
    return timeout_error(timeout_secs);
  }
  return outcome;
}

// One more row into the buffer; false at the end of the result.
core::Result<bool> QueryThread::buffer_row(OpenResult& open) {
  if (open.failure) return *open.failure;
  if (open.done) return false;
  const int rc = sqlite3_step(open.stmt.get());
  if (rc == SQLITE_DONE) {
    open.done = true;
    return false;
  }
  if (rc != SQLITE_ROW) return failure_error(conn_.get(), rc);
  BufferedRow row;
  if (open.as_text) {
    row.as_text = true;
    row.bytes = append_row_json(row.json, open.stmt.get(), open.decltypes, core::kPageTextLimit,
                                core::kPageBinaryHead);
  } else {
    row.cells = read_row_cells(open.stmt.get(), open.decltypes, core::kPageTextLimit,
                               core::kPageBinaryHead);
    for (const core::Cell& c : row.cells) row.bytes += core::approx_json_bytes(c);
  }
  open.buffered.push_back(std::move(row));
  return true;
}

template <class Take>
core::Result<bool> QueryThread::fill_page(OpenResult& open, std::uint32_t limit, Take&& take) {
  PageFill page;
  for (;;) {
    if (open.buffered.empty()) {
      ZV_ASSIGN_OR_RETURN(const bool got, buffer_row(open));
      if (!got) return false;
    }
    // The row that does not join tells that more rows remain.
    if (!page.takes(limit, open.buffered.front().bytes)) break;
    page.take(open.buffered.front().bytes);
    take(open.buffered.front());
    open.buffered.pop_front();
  }
  open.answered_bytes += page.budget.used();
  open.limit = limit;
  open.next = PageFill();
  return true;
}

core::Result<bool> QueryThread::read_page(OpenResult& open, std::uint32_t limit,
                                          std::vector<core::Row>& rows) {
  rows.reserve(std::min<std::size_t>(limit, kPageReserveRows));
  // Rows stepped for a page asked as text are read back.
  auto more = fill_page(open, limit, [&](BufferedRow& row) {
    rows.push_back(row.as_text ? core::row_from_json(row.json) : std::move(row.cells));
  });
  return more;
}

core::Result<bool> QueryThread::read_page_text(OpenResult& open, std::uint32_t limit,
                                               std::string& out) {
  out.reserve(open.text_hint);
  out.assign(core::kRowPageJsonHead);
  bool first = true;
  auto more = fill_page(open, limit, [&](BufferedRow& row) {
    if (!first) out += ',';
    first = false;
    if (row.as_text) {
      out += row.json;
    } else {
      core::json::Writer w(out);
      core::write_row(w, row.cells);
    }
  });
  open.text_hint = out.size() + out.size() / 16;
  return more;
}

void QueryThread::close_result() {
  if (!open_) return;
  const bool large = open_->answered_bytes >= kTrimAfterBytes;
  open_.reset();
  if (!large) return;
  // A large result filled the connection's page cache with pages the next
  // statement is unlikely to want; SQLite frees the unused ones on request.
  if (conn_) (void)sqlite3_db_release_memory(conn_.get());
  // The pages of a large result were freed on the callers' threads into this
  // thread's heap arena, where the C library keeps them; hand them back.
  malloc_trim(0);
}

bool QueryThread::wants_read_ahead() {
  return open_ && open_->read_ahead && !open_->next_page_ready();
}

int QueryThread::preempted(void* self) {
  auto* t = static_cast<QueryThread*>(self);
  return t->preempt_.load(std::memory_order_relaxed) || t->stop_.load(std::memory_order_relaxed)
             ? 1
             : 0;
}

int QueryThread::stopped(void* self) {
  return static_cast<QueryThread*>(self)->stop_.load(std::memory_order_relaxed) ? 1 : 0;
}

// Runs with no request waiting and stops at the first one. A single step can
// be long (a filter that matches rarely), so a request that closes the result
// anyway interrupts it through the progress handler; the interrupted read-only
// statement is then only finalised.
//
// The statement's timeout bounds the reading of a page ahead as it would bound
// the fetch that reads it. The user's cancel reaches it only once a fetch
// waits for it: before that, nothing the user waits for runs.
void QueryThread::read_ahead() {
  OpenResult& open = *open_;
  arm(open.timeout_secs, /*cancellable=*/false);
  sqlite3_progress_handler(conn_.get(), kProgressSteps, &QueryThread::preempted, this);
  while (!pending_.load(std::memory_order_relaxed) && !open.next_page_ready()) {
    auto got = buffer_row(open);
    if (!got) open.failure = std::move(got).error();
  }
  sqlite3_progress_handler(conn_.get(), 0, nullptr, nullptr);
  auto outcome = finish(open.failure ? core::Status(*open.failure) : core::ok(), open.timeout_secs);
  if (!outcome) {
    open.failure = std::move(outcome).error();
  } else if (last_timed_out_) {
    // The deadline passed after the last step: the interrupt waits on the
    // connection for the next one.
    open.failure = timeout_error(open.timeout_secs);
  }
}

void QueryThread::handle_execute(Request& r) {
  close_result();  // a newer statement closes the open result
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
  sqlite3_progress_handler(db, kProgressSteps, &QueryThread::stopped, this);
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
  sqlite3_progress_handler(db, 0, nullptr, nullptr);
  ran = finish(std::move(ran), r.timeout_secs);
  if (!ran) {
    r.executed.set_value(std::move(ran).error());
    return;
  }
  result.has_more = *ran;
  if (result.has_more) {
    open->read_ahead = sqlite3_stmt_readonly(open->stmt.get()) != 0;
    open_ = std::move(open);
  }
  result.duration_ms = elapsed_ms(start);
  r.executed.set_value(std::move(result));
}

void QueryThread::handle_fetch(Request& r) {
  if (r.as_text) {
    handle_fetch_text(r);
    return;
  }
  if (!open_) {
    r.fetched.set_value(core::no_more_rows());
    return;
  }
  open_->as_text = false;
  const auto start = Clock::now();
  arm(open_->timeout_secs);
  sqlite3_progress_handler(conn_.get(), kProgressSteps, &QueryThread::stopped, this);
  core::RowPage page;
  auto more = read_page(*open_, r.limit, page.rows);
  sqlite3_progress_handler(conn_.get(), 0, nullptr, nullptr);
  more = finish(std::move(more), open_->timeout_secs);
  if (!more || !*more) close_result();
  if (!more) {
    r.fetched.set_value(std::move(more).error());
    return;
  }
  page.has_more = *more;
  page.duration_ms = elapsed_ms(start);
  r.fetched.set_value(std::move(page));
}

// The page is written as text here, on the query thread, from rows stepped
// into text (or cells stepped before); the caller only hands it over.
void QueryThread::handle_fetch_text(Request& r) {
  if (!open_) {
    r.fetched_text.set_value(core::no_more_rows());
    return;
  }
  open_->as_text = true;
  const auto start = Clock::now();
  arm(open_->timeout_secs);
  core::PageText page;
  auto more = read_page_text(*open_, r.limit, page.json);
  more = finish(std::move(more), open_->timeout_secs);
  if (!more || !*more) close_result();
  if (!more) {
    r.fetched_text.set_value(std::move(more).error());
    return;
  }
  page.has_more = *more;
  core::end_row_page_json(page.json, page.has_more, elapsed_ms(start));
  r.fetched_text.set_value(std::move(page));
}

}  // namespace zv::engines::sqlite
