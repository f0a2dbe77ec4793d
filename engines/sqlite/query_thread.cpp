#include <malloc.h>

#include <deque>
#include <exception>
#include <utility>

#include "core/sql/analyze.h"
#include "engines/sqlite/query_thread_internal.h"

namespace zv::engines::sqlite {
namespace {

using Clock = std::chrono::steady_clock;

/// Virtual machine steps between two looks at a stop or a preemption.
constexpr int kProgressSteps = 1000;
/// A read-only result is read to its end and its statement finished while the
/// rows not yet answered fit in this much memory: an open statement holds the
/// file's read lock, which would block every write to it, the program's own
/// saves included. What a row costs is counted as it is held (see held_cost).
constexpr std::size_t kHeldResultBytes = std::size_t{64} << 20;
/// What the C library's allocator adds to each block it hands out.
constexpr std::size_t kAllocOverhead = 16;

using core::elapsed_ms;
using core::kPageReserveRows;
using core::statement_timeout;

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

}  // namespace

struct QueryRequest {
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
      case Type::execute:
        executed.set_value(e);
        break;
      case Type::fetch:
        if (as_text) {
          fetched_text.set_value(e);
        } else {
          fetched.set_value(e);
        }
        break;
      case Type::release:
        released.set_value(e);
        break;
    }
  }
};

namespace {

using core::PageFill;

// A row stepped but not yet answered: cells, or its JSON array when the last
// page was asked as text.
struct BufferedRow : core::BufferedRow {
  std::string json;
  bool as_text = false;
  /// What holding the row costs (held_cost).
  std::size_t held = 0;
};

// The heap a text holds beyond its own object: none while it is short enough
// to sit inside it.
std::size_t heap_of(const std::string& s) {
  const char* self = reinterpret_cast<const char*>(&s);
  if (s.data() >= self && s.data() < self + sizeof(s)) return 0;
  return s.capacity() + 1 + kAllocOverhead;
}

// The memory a buffered row takes, its place in the buffer included: a short
// row costs several times its JSON, which alone would let a result of small
// rows grow the program far past the budget.
std::size_t held_cost(const BufferedRow& row) {
  std::size_t n = sizeof(BufferedRow) + heap_of(row.json);
  if (row.cells.capacity() > 0) n += row.cells.capacity() * sizeof(core::Cell) + kAllocOverhead;
  for (const core::Cell& c : row.cells) {
    if (const auto* t = std::get_if<core::Cell::Text>(&c.v)) {
      n += heap_of(t->value);
    } else if (const auto* num = std::get_if<core::Cell::Number>(&c.v)) {
      n += heap_of(num->value);
    } else if (const auto* tm = std::get_if<core::Cell::Temporal>(&c.v)) {
      n += heap_of(tm->value);
    } else if (const auto* j = std::get_if<core::Cell::Json>(&c.v)) {
      n += heap_of(j->value);
    } else if (const auto* b = std::get_if<core::Cell::Binary>(&c.v)) {
      n += heap_of(b->head_hex);
    } else if (const auto* u = std::get_if<core::Cell::Unsupported>(&c.v)) {
      n += heap_of(u->type_name) + (u->value ? heap_of(*u->value) : 0);
    }
  }
  return n;
}

}  // namespace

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
  /// What the rows in `buffered` cost (held_cost).
  std::size_t held_bytes = 0;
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

  /// More rows may be read to the end into memory (see kHeldResultBytes).
  bool can_hold_more() const { return !done && !failure && held_bytes < kHeldResultBytes; }

  /// Read to the end: the statement is finished, so that it no longer holds the file.
  void finish_if_done() {
    if (done && stmt) stmt.reset();
  }
};

core::Result<std::unique_ptr<QueryThread>> QueryThread::start(Db conn) {
  std::unique_ptr<QueryThread> t(new QueryThread());
  t->interrupt_ = conn.get();
  t->conn_ = std::move(conn);
  // On a failure the destructor stops whichever thread did start.
  ZV_TRY(t->start_threads("sqlite-query", "sqlite-watchdog"));
  return t;
}

QueryThread::~QueryThread() { shutdown(); }

void QueryThread::shutdown() { stop(); }

void QueryThread::on_closed() {
  pending_ = true;
  preempt_ = true;
}

void QueryThread::interrupt_running() {
  std::lock_guard lk(control_mu_);
  if (running_ && interrupt_ != nullptr) sqlite3_interrupt(interrupt_);
}

void QueryThread::stop_watchdog() {
  {
    std::lock_guard lk(control_mu_);
    stopping_ = true;
    interrupt_ = nullptr;
  }
  control_cv_.notify_all();
}

void QueryThread::after_stop() {
  open_.reset();
  conn_.reset();
}

void QueryThread::on_queued(Request& r, bool first) {
  if (first) preempt_ = r.type != Request::Type::fetch;
  if (r.type == Request::Type::fetch) {
    // A read-ahead under way now reads what the caller waits for, so the
    // caller's cancel must reach it.
    std::lock_guard control(control_mu_);
    cancellable_ = true;
  }
}

void QueryThread::on_dequeued(const Request* next) {
  preempt_ = next != nullptr && next->type != Request::Type::fetch;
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
  if (borrow()) {
    // The thread is idle and nothing waits: running here saves the two
    // wake-ups of a hand-off, which are most of a small statement's time.
    try {
      handle_execute(*r);
    } catch (const std::exception& e) {
      core::refuse_after_throw(*r, e);
    }
    give_back(open_ != nullptr);
    return core::await_reply(reply);
  }
  return submit(std::move(r), std::move(reply));
}

core::Result<core::RowPage> QueryThread::fetch_more(std::uint32_t limit) {
  auto r = std::make_unique<Request>();
  r->type = Request::Type::fetch;
  r->limit = limit;
  auto reply = r->fetched.get_future();
  return submit(std::move(r), std::move(reply));
}

core::Result<core::PageText> QueryThread::fetch_more_json(std::uint32_t limit) {
  auto r = std::make_unique<Request>();
  r->type = Request::Type::fetch;
  r->as_text = true;
  r->limit = limit;
  auto reply = r->fetched_text.get_future();
  return submit(std::move(r), std::move(reply));
}

core::Status QueryThread::release_result() {
  auto r = std::make_unique<Request>();
  r->type = Request::Type::release;
  auto reply = r->released.get_future();
  return submit(std::move(r), std::move(reply));
}

bool QueryThread::cancel() {
  std::lock_guard lk(control_mu_);
  if (!running_ || !cancellable_ || interrupt_ == nullptr) return false;
  stop_ = true;
  sqlite3_interrupt(interrupt_);
  return true;
}

void QueryThread::handle(Request& r) {
  switch (r.type) {
    case Request::Type::execute:
      handle_execute(r);
      break;
    case Request::Type::fetch:
      handle_fetch(r);
      break;
    case Request::Type::release:
      close_result();
      r.released.set_value(core::ok());
      break;
  }
  note_held();
}

void QueryThread::thread_ended() {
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
    return statement_timeout(timeout_secs);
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
    open.finish_if_done();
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
  row.held = held_cost(row);
  open.held_bytes += row.held;
  open.buffered.push_back(std::move(row));
  return true;
}

template <class Take>
core::Result<bool> QueryThread::fill_page(OpenResult& open, std::uint32_t limit, Take&& take) {
  PageFill page;
  ZV_ASSIGN_OR_RETURN(const bool more,
                      core::take_page(
                          open.buffered, limit, page, [&] { return buffer_row(open); },
                          [&](BufferedRow& row) {
                            open.held_bytes -= row.held;
                            take(row);
                          }));
  if (!more) return false;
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
  // Rows read ahead and never asked for count as much as pages answered.
  const bool large =
      open_->answered_bytes >= kTrimAfterBytes || open_->held_bytes >= kTrimAfterBytes;
  open_.reset();
  note_held();
  if (!large) return;
  // A large result filled the connection's page cache with pages the next
  // statement is unlikely to want; SQLite frees the unused ones on request.
  if (conn_) (void)sqlite3_db_release_memory(conn_.get());
  // The pages of a large result were freed on the callers' threads into this
  // thread's heap arena, where the C library keeps them; hand them back.
  malloc_trim(0);
}

bool QueryThread::wants_read_ahead() {
  return open_ && open_->read_ahead && (!open_->next_page_ready() || open_->can_hold_more());
}

bool QueryThread::holds_file() {
  std::lock_guard lk(held_mu_);
  return holds_file_;
}

void QueryThread::note_held() {
  const bool held = open_ && open_->stmt;
  std::lock_guard lk(held_mu_);
  holds_file_ = held;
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
  // The next page first, then (for a result that fits in memory) the rest.
  while (!pending_.load(std::memory_order_relaxed) && (!open.next_page_ready() || open.can_hold_more())) {
    auto got = buffer_row(open);
    if (!got) open.failure = std::move(got).error();
  }
  note_held();
  sqlite3_progress_handler(conn_.get(), 0, nullptr, nullptr);
  const bool rests = open.next_page_ready() && !open.can_hold_more();
  auto outcome = finish(open.failure ? core::Status(*open.failure) : core::ok(), open.timeout_secs);
  if (!outcome) {
    open.failure = std::move(outcome).error();
  } else if (last_timed_out_) {
    // The deadline passed after the last step: the interrupt waits on the
    // connection for the next one.
    open.failure = statement_timeout(open.timeout_secs);
  }
  if (rests && read_ahead_rested_) read_ahead_rested_();
}

void QueryThread::handle_execute(Request& r) {
  close_result();  // a newer statement closes the open result
  const auto start = Clock::now();
  sqlite3* db = conn_.get();
  // The state is read before each answer leaves, so that the caller finds it
  // with the answer: a RELEASE, COMMIT or failure may have ended it.
  const auto answer = [&](core::Result<core::QueryResult> value) {
    in_transaction_.store(sqlite3_get_autocommit(db) == 0);
    r.executed.set_value(std::move(value));
  };
  core::QueryResult result;
  result.command = core::command_word(r.sql, core::SqlFlavor::sqlite);

  auto prepared = prepare_one(db, r.sql);
  if (!prepared) {
    answer(std::move(prepared).error());
    return;
  }
  auto open = std::make_unique<OpenResult>();
  open->stmt = std::move(*prepared);
  open->timeout_secs = r.timeout_secs;
  if (!open->stmt) {
    // Only comments or blanks: nothing runs, but a value with nowhere to go is refused.
    auto bound = bind_params(nullptr, r.params);
    if (!bound) {
      answer(std::move(bound).error());
      return;
    }
    result.duration_ms = elapsed_ms(start);
    answer(std::move(result));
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
    answer(std::move(ran).error());
    return;
  }
  result.has_more = *ran;
  if (result.has_more) {
    open->read_ahead = sqlite3_stmt_readonly(open->stmt.get()) != 0;
    open_ = std::move(open);
    note_held();
  }
  result.duration_ms = elapsed_ms(start);
  answer(std::move(result));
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
