#include "engines/duckdb/query_thread_internal.h"

#include "engines/duckdb/text_rows.h"

#include <algorithm>
#include <exception>
#include <future>
#include <utility>

#include "core/sql/analyze.h"
#include "engines/duckdb/errors.h"
#include "engines/duckdb/statement_internal.h"
#include "engines/duckdb/values.h"

namespace zv::engines::duckdb {
namespace {

using Clock = RunningStatement::Clock;

constexpr std::uint32_t kMaxPageRows = 100'000;

using core::elapsed_ms;
using core::kPageReserveRows;
using core::PageFill;
using core::statement_timeout;

// What DuckDB answers for an interrupted statement, for one stopped before it ran.
core::Error stopped_before_start() { return map_duckdb_error("INTERRUPT Error: Interrupted!"); }
}  // namespace

bool RunningStatement::interrupt_locked() {
  if (!busy || connection == nullptr) return false;
  duckdb_interrupt(connection);
  interrupting = generation;
  changed.notify_all();
  return true;
}

bool RunningStatement::cancel_locked() {
  bool stopped = interrupt_locked();
  if (answered < submitted) {
    cancelled_through = submitted;
    // A fetch waits for the page being read ahead: stop that reading too.
    if (reading_ahead && connection != nullptr) duckdb_interrupt(connection);
    stopped = true;
  }
  return stopped;
}

struct QueryRequest {
  enum class Type : std::uint8_t { execute, fetch };
  Type type = Type::execute;
  std::string sql;
  core::Params params;
  std::uint32_t limit = 1;
  std::uint32_t timeout_secs = 0;
  std::uint64_t ticket = 0;
  core::CellLimits cells;
  std::promise<core::Result<core::QueryResult>> executed;
  std::promise<core::Result<core::RowPage>> fetched;
  /// A fetch whose page is answered as its text, in `fetched_text`.
  bool as_text = false;
  std::promise<core::Result<core::PageText>> fetched_text;

  void refuse(const core::Error& e) {
    if (type == Type::execute) {
      executed.set_value(e);
    } else if (as_text) {
      fetched_text.set_value(e);
    } else {
      fetched.set_value(e);
    }
  }
};

namespace {

using core::BufferedRow;

}  // namespace

// The result kept between pages. The result is declared after the statement
// it came from, so that it is destroyed first. Rows converted but not yet
// answered wait in the form the last page was asked in: as cells in
// `buffered`, or as the text of the next page in `text`; after them come the
// chunks read ahead in `ahead`. The read-ahead computes DuckDB's chunks, until
// they hold the next page of the last limit and the row after it (which tells
// has_more); converting them into cells waits for the fetch, so that the
// cells of a page are made while the caller is not freeing the previous page.
// When the last page was asked as text, the read-ahead writes the rows' text
// too, into `text`, which the next page then takes whole or cuts.
// Pages are cut exactly where they would be without it.
struct QueryThread::OpenResult {
  Prepared statement;
  QueryResult result;
  std::vector<ValueType> types;
  std::deque<BufferedRow> buffered;
  /// kRowPageJsonHead, then the rows from `text_front` on (those before it
  /// were taken by a page).
  JsonRows text{std::string(core::kRowPageJsonHead), {}, {}};
  std::size_t text_front = 0;
  bool done = false;
  std::string sql;
  std::uint32_t timeout_secs = 0;
  core::CellLimits cells;
  /// Only a statement that writes nothing is read further than asked.
  bool read_ahead = false;
  /// The last page's limit: the size of the page read ahead.
  std::uint32_t limit = 1;
  std::deque<DataChunk> ahead;
  std::size_t ahead_rows = 0;
  /// Reading ahead failed after `buffered`; answered by the fetch that needs
  /// the rows that failed, as if it had read them itself.
  std::optional<core::Error> failure;
  /// The last page was asked as text: chunks are converted into text.
  bool as_text = false;
  /// The size of the last page's text, which the next one reserves.
  std::size_t text_hint = 0;

  std::size_t text_rows() const { return text.size() - text_front; }
  /// True when the next page and the row after it (or the end) are in.
  bool next_page_ready() const {
    return done || failure || buffered.size() + text_rows() + ahead_rows > limit;
  }
  /// Rows converted as the other form are converted again, in order, for a
  /// page asked as text (or not).
  void convert_to(bool as_text);
  void clear_text() {
    text.text.assign(core::kRowPageJsonHead);
    text.ends.clear();
    text.bytes.clear();
    text_front = 0;
  }
};

core::Result<std::unique_ptr<QueryThread>> QueryThread::start(Connection conn) {
  std::unique_ptr<QueryThread> t(new QueryThread());
  t->running_->connection = conn.get();
  t->conn_ = std::move(conn);
  // On a failure the destructor stops whichever thread did start.
  ZV_TRY(t->start_threads("duckdb-query", "duckdb-watchdog"));
  return t;
}

QueryThread::~QueryThread() { shutdown(); }

void QueryThread::shutdown() { stop(); }

void QueryThread::interrupt_running() {
  RunningStatement& s = *running_;
  std::lock_guard lk(s.mu);
  // Reading ahead waits for rows nobody asked for, which may never come:
  // the thread must not wait for them to end.
  if (!s.interrupt_locked() && s.reading_ahead && s.connection != nullptr) {
    duckdb_interrupt(s.connection);
  }
}

void QueryThread::stop_watchdog() {
  std::lock_guard lk(running_->mu);
  running_->stopping = true;
  running_->connection = nullptr;
  running_->changed.notify_all();
}

void QueryThread::after_stop() {
  open_.reset();
  conn_.reset();
}

void QueryThread::on_queued(Request& r, bool first) {
  // Numbered in queue order, so that a cancel covers exactly what was sent before it.
  std::lock_guard run_lk(running_->mu);
  r.ticket = ++running_->submitted;
  // A newer statement closes the result being read ahead: stop the reading
  // rather than wait for its chunk. Not when a fetch waits before it, which
  // wants those rows.
  if (first && r.type == Request::Type::execute && running_->reading_ahead &&
      running_->connection != nullptr) {
    duckdb_interrupt(running_->connection);
  }
}

core::Result<core::QueryResult> QueryThread::execute(std::string sql, core::Params params,
                                                     std::uint32_t limit,
                                                     std::uint32_t timeout_secs,
                                                     const core::CellLimits& cells) {
  auto r = std::make_unique<Request>();
  r->type = Request::Type::execute;
  r->cells = cells;
  r->sql = std::move(sql);
  r->params = std::move(params);
  r->limit = limit;
  r->timeout_secs = timeout_secs;
  auto reply = r->executed.get_future();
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

bool QueryThread::cancel() {
  std::lock_guard lk(running_->mu);
  return running_->cancel_locked();
}

void QueryThread::handle(Request& r) {
  if (r.type == Request::Type::execute) {
    handle_execute(r);
  } else {
    handle_fetch(r);
  }
  if (!wants_read_ahead()) note_next_page_ready();
}

void QueryThread::note_next_page_ready() {
  std::lock_guard lk(running_->mu);
  running_->next_page_ready_after = running_->answered;
  running_->changed.notify_all();
}

void QueryThread::after_throw(Request& r) {
  {
    // Whatever ran is over: the record must not show it running on.
    std::lock_guard lk(running_->mu);
    running_->busy = false;
    running_->statement.reset();
    running_->deadline.reset();
    running_->interrupting = 0;
  }
  mark_answered(r.ticket);
}

void QueryThread::thread_ended() {
  open_.reset();
  {
    // From here no interrupt can reach the connection that closes next.
    std::lock_guard lk(running_->mu);
    running_->connection = nullptr;
  }
  conn_.reset();
}

// One watchdog per session: the statement's deadline, and the repeats of an
// interrupt that DuckDB may have dropped because it came before the statement
// started executing.
void QueryThread::watch() {
  RunningStatement& s = *running_;
  std::unique_lock lk(s.mu);
  while (!s.stopping) {
    const auto now = Clock::now();
    std::optional<Clock::time_point> wake;
    if ((s.busy || s.reading_ahead) && s.deadline) {
      if (now >= *s.deadline) {
        s.deadline.reset();
        s.timed_out = true;
        if (s.reading_ahead && s.connection != nullptr) duckdb_interrupt(s.connection);
        (void)s.interrupt_locked();
      } else {
        wake = *s.deadline;
      }
    }
    if (s.busy && s.interrupting != 0 && s.interrupting == s.generation) {
      if (s.connection != nullptr) duckdb_interrupt(s.connection);
      const auto next = now + kInterruptRepeat;
      wake = wake ? std::min(*wake, next) : next;
    }
    if (wake) {
      s.changed.wait_until(lk, *wake);
    } else {
      s.changed.wait(lk);
    }
  }
}

void QueryThread::mark_answered(std::uint64_t ticket) {
  std::lock_guard lk(running_->mu);
  running_->answered = std::max(running_->answered, ticket);
}

bool QueryThread::begin(std::uint64_t ticket, const std::string& sql, std::uint32_t timeout_secs) {
  RunningStatement& s = *running_;
  std::lock_guard lk(s.mu);
  if (ticket <= s.cancelled_through) {
    s.answered = ticket;
    return false;
  }
  s.statement = sql;
  s.started = Clock::now();
  ++s.generation;
  s.timed_out = false;
  s.busy = true;
  s.interrupting = 0;
  if (timeout_secs != 0) {
    s.deadline = s.started + std::chrono::seconds(timeout_secs);
  } else {
    s.deadline.reset();
  }
  s.changed.notify_all();
  return true;
}

template <class T>
core::Result<T> QueryThread::finish(core::Result<T> outcome, std::uint64_t ticket,
                                    std::uint32_t timeout_secs) {
  bool timed_out;
  {
    RunningStatement& s = *running_;
    std::lock_guard lk(s.mu);
    s.answered = ticket;
    s.busy = false;
    s.statement.reset();
    s.deadline.reset();
    s.interrupting = 0;
    timed_out = s.timed_out;
    s.changed.notify_all();
  }
  if (!outcome && outcome.error().kind == core::ErrorKind::cancelled && timed_out) {
    return statement_timeout(timeout_secs);
  }
  return outcome;
}

void QueryThread::OpenResult::convert_to(bool want_text) {
  if (want_text == as_text) return;
  as_text = want_text;
  if (want_text) {
    if (text_rows() == 0) clear_text();
    for (BufferedRow& row : buffered) {
      if (!text.ends.empty()) text.text += ',';
      core::json::Writer w(text.text);
      core::write_row(w, row.cells);
      text.ends.push_back(text.text.size());
      text.bytes.push_back(row.bytes);
    }
    buffered.clear();
    return;
  }
  for (std::size_t i = text_front; i < text.size(); ++i) {
    const std::size_t from = i == 0 ? core::kRowPageJsonHead.size() : text.ends[i - 1] + 1;
    BufferedRow row;
    row.cells = core::row_from_json(std::string_view(text.text).substr(from, text.ends[i] - from));
    row.bytes = text.bytes[i];
    buffered.push_back(std::move(row));
  }
  clear_text();
}

// The next chunk into the buffer, in the form of the last page; false at the
// end of the result.
core::Result<bool> QueryThread::buffer_chunk(OpenResult& open) {
  DataChunk chunk;
  if (!open.ahead.empty()) {
    chunk = std::move(open.ahead.front());
    open.ahead.pop_front();
    open.ahead_rows -= duckdb_data_chunk_get_size(chunk.get());
  } else {
    if (open.done || open.failure) return false;
    ZV_ASSIGN_OR_RETURN(chunk, next_chunk(open.result));
    if (!chunk) {
      open.done = true;
      return false;
    }
  }
  if (open.as_text) {
    // A fresh text makes room for a page like the last one at once, rather
    // than growing to it by doubling.
    if (open.text.ends.empty()) open.text.text.reserve(open.text_hint);
    chunk_to_json_rows(chunk.get(), open.types, open.cells, open.text);
    return true;
  }
  std::vector<core::Row> rows;
  chunk_to_cells(chunk.get(), open.types, open.cells, rows);
  for (core::Row& row : rows) {
    BufferedRow b;
    b.cells = std::move(row);
    for (const core::Cell& c : b.cells) b.bytes += core::approx_json_bytes(c);
    open.buffered.push_back(std::move(b));
  }
  return true;
}

// Takes rows until the page is full, then looks ahead: more rows remain when a
// buffered row is left or a further chunk yields one.
core::Result<bool> QueryThread::read_page(OpenResult& open, std::uint32_t limit,
                                          std::vector<core::Row>& rows) {
  open.convert_to(false);
  rows.reserve(std::min<std::size_t>(limit, kPageReserveRows));
  open.limit = limit;
  PageFill page;
  auto refill = [&]() -> core::Result<bool> {
    ZV_ASSIGN_OR_RETURN(const bool got, buffer_chunk(open));
    if (!got && open.failure) return *open.failure;
    return got;
  };
  return core::take_page(open.buffered, limit, page, refill,
                         [&](BufferedRow& row) { rows.push_back(std::move(row.cells)); });
}

// The same rule as read_page, on rows written as text: the page is the
// text's first rows. A page that takes most of the text takes the text
// itself, and the few rows after it move to a new one; a smaller page is
// copied out.
core::Result<bool> QueryThread::read_page_text(OpenResult& open, std::uint32_t limit,
                                               std::string& out) {
  open.convert_to(true);
  open.limit = limit;
  PageFill page;
  JsonRows& text = open.text;
  std::size_t taken = open.text_front;
  bool more = true;
  for (;;) {
    while (taken < text.size() && page.takes(limit, text.bytes[taken])) {
      page.take(text.bytes[taken++]);
    }
    if (taken < text.size()) break;  // the page is full and a row remains
    ZV_ASSIGN_OR_RETURN(const bool got, buffer_chunk(open));
    if (!got) {
      if (open.failure) return *open.failure;
      more = false;
      break;
    }
  }
  const std::size_t head = core::kRowPageJsonHead.size();
  const std::size_t first = open.text_front;
  if (taken == first) {
    out.assign(core::kRowPageJsonHead);
  } else {
    const std::size_t from = first == 0 ? head : text.ends[first - 1] + 1;
    const std::size_t to = text.ends[taken - 1];
    const std::size_t rest = text.text.size() - to;
    if (first == 0 && rest < to) {
      out.swap(text.text);
      std::string left;
      left.reserve(std::max(open.text_hint, head + rest));
      left.assign(core::kRowPageJsonHead);
      if (rest > 1) left.append(out, to + 1, rest - 1);
      out.resize(to);
      text.text.swap(left);
      // The rows left keep their order; their ends move with them.
      const std::size_t shift = to + 1 - head;
      text.ends.erase(text.ends.begin(), text.ends.begin() + static_cast<std::ptrdiff_t>(taken));
      text.bytes.erase(text.bytes.begin(), text.bytes.begin() + static_cast<std::ptrdiff_t>(taken));
      for (std::size_t& e : text.ends) e -= shift;
      taken = 0;
    } else {
      out.reserve(head + to - from);
      out.assign(core::kRowPageJsonHead);
      out.append(text.text, from, to - from);
    }
  }
  open.text_front = taken;
  if (open.text_rows() == 0) open.clear_text();
  open.text_hint = out.size() + out.size() / 4;
  return more;
}

bool QueryThread::wants_read_ahead() const {
  return open_ && open_->read_ahead && !open_->next_page_ready();
}

// Runs while no request waits and stops at the first one between chunks (an
// execute that arrives interrupts the chunk: it closes the result anyway).
// The statement's time limit bounds reading ahead as it bounds the fetch that
// would read the same rows; a failure waits for the fetch that needs them.
void QueryThread::read_ahead() {
  OpenResult& open = *open_;
  RunningStatement& s = *running_;
  {
    std::lock_guard lk(s.mu);
    s.reading_ahead = true;
    s.timed_out = false;
    if (open.timeout_secs != 0) {
      s.deadline = Clock::now() + std::chrono::seconds(open.timeout_secs);
    } else {
      s.deadline.reset();
    }
    s.changed.notify_all();
  }
  while (!pending_.load(std::memory_order_relaxed) && !open.next_page_ready()) {
    auto chunk = next_chunk(open.result);
    if (!chunk) {
      open.failure = std::move(chunk).error();
    } else if (!*chunk) {
      open.done = true;
    } else if (open.as_text) {
      // Pages asked as text are written here, while the caller still sends
      // the last one: the fetch then only hands the text over. Chunks read
      // ahead before come first.
      open.ahead_rows += duckdb_data_chunk_get_size(chunk->get());
      open.ahead.push_back(std::move(*chunk));
      while (!open.ahead.empty()) {
        auto written = buffer_chunk(open);
        if (!written) open.failure = std::move(written).error();
      }
    } else {
      open.ahead_rows += duckdb_data_chunk_get_size(chunk->get());
      open.ahead.push_back(std::move(*chunk));
    }
  }
  std::lock_guard lk(s.mu);
  s.reading_ahead = false;
  s.deadline.reset();
  if (s.timed_out) {
    // Stopped by the deadline, or the deadline's interrupt still waits on the
    // connection for the next chunk: either way the result ends here.
    open.failure = statement_timeout(open.timeout_secs);
    s.timed_out = false;
  }
  if (open.next_page_ready()) s.next_page_ready_after = s.answered;
  s.changed.notify_all();
}

void QueryThread::handle_execute(Request& r) {
  open_.reset();  // a newer statement closes the open result
  const auto start = Clock::now();
  core::QueryResult result;
  result.command = core::command_word(r.sql, core::SqlFlavor::duckdb);
  if (!begin(r.ticket, r.sql, r.timeout_secs)) {
    r.executed.set_value(stopped_before_start());
    return;
  }

  auto open = std::make_unique<OpenResult>();
  open->sql = r.sql;
  open->timeout_secs = r.timeout_secs;
  open->cells = r.cells;
  open->read_ahead = !core::text_writes(core::SqlFlavor::duckdb, r.sql);
  auto ran = [&]() -> core::Result<bool> {
    ZV_ASSIGN_OR_RETURN(open->statement, prepare(conn_.get(), r.sql));
    ZV_TRY(bind_params(open->statement.get(), r.params));
    ZV_TRY(run_streaming(open->statement.get(), open->result));
    if (is_change(open->result)) {
      ZV_ASSIGN_OR_RETURN(result.affected, change_count(open->result));
      return false;
    }
    if (returns_nothing(open->result)) return false;
    open->types = result_types(open->result.get());
    result.columns = result_columns(open->result.get(), open->types);
    return read_page(*open, std::clamp<std::uint32_t>(r.limit, 1, kMaxPageRows), result.rows);
  }();
  ran = finish(std::move(ran), r.ticket, r.timeout_secs);
  if (!ran) {
    open.reset();
    read_transaction_after_failure();
    r.executed.set_value(std::move(ran).error());
    return;
  }
  tx_after_failure_.store(TxAfterFailure::unknown);
  result.has_more = *ran;
  if (result.has_more) open_ = std::move(open);
  result.duration_ms = elapsed_ms(start);
  r.executed.set_value(std::move(result));
}

// The library does not say, and errors differ: a constraint violation or a
// BEGIN inside the transaction aborts it, a misspelt statement or an unknown
// table does not. A transaction gives the same id to each of its statements,
// and an aborted one refuses every statement until ROLLBACK.
void QueryThread::read_transaction_after_failure() {
  constexpr std::string_view kId = "SELECT CAST(txid_current() AS VARCHAR)";
  auto first = query_first_text_row(conn_.get(), kId);
  if (!first) {
    tx_after_failure_.store(TxAfterFailure::aborted);
    return;
  }
  auto second = query_first_text_row(conn_.get(), kId);
  if (!second || !*first || !*second) {
    tx_after_failure_.store(TxAfterFailure::unknown);
    return;
  }
  tx_after_failure_.store(core::row_text(**first, 0) == core::row_text(**second, 0)
                              ? TxAfterFailure::open
                              : TxAfterFailure::none);
}

void QueryThread::handle_fetch(Request& r) {
  if (r.as_text) {
    handle_fetch_text(r);
    return;
  }
  if (!open_) {
    mark_answered(r.ticket);
    r.fetched.set_value(core::no_more_rows());
    return;
  }
  const auto start = Clock::now();
  if (!begin(r.ticket, open_->sql, open_->timeout_secs)) {
    open_.reset();  // as a fetch interrupted midway closes the result
    r.fetched.set_value(stopped_before_start());
    return;
  }
  core::RowPage page;
  auto more = read_page(*open_, std::clamp<std::uint32_t>(r.limit, 1, kMaxPageRows), page.rows);
  more = finish(std::move(more), r.ticket, open_->timeout_secs);
  if (!more || !*more) open_.reset();
  if (!more) {
    r.fetched.set_value(std::move(more).error());
    return;
  }
  page.has_more = *more;
  page.duration_ms = elapsed_ms(start);
  r.fetched.set_value(std::move(page));
}

// The page is written as text here, on the query thread, from chunks
// converted into text (or rows converted before as cells).
void QueryThread::handle_fetch_text(Request& r) {
  if (!open_) {
    mark_answered(r.ticket);
    r.fetched_text.set_value(core::no_more_rows());
    return;
  }
  const auto start = Clock::now();
  if (!begin(r.ticket, open_->sql, open_->timeout_secs)) {
    open_.reset();  // as a fetch interrupted midway closes the result
    r.fetched_text.set_value(stopped_before_start());
    return;
  }
  core::PageText page;
  auto more =
      read_page_text(*open_, std::clamp<std::uint32_t>(r.limit, 1, kMaxPageRows), page.json);
  more = finish(std::move(more), r.ticket, open_->timeout_secs);
  if (!more || !*more) open_.reset();
  if (!more) {
    r.fetched_text.set_value(std::move(more).error());
    return;
  }
  page.has_more = *more;
  core::end_row_page_json(page.json, page.has_more, elapsed_ms(start));
  r.fetched_text.set_value(std::move(page));
}

}  // namespace zv::engines::duckdb
