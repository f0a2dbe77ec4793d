#include "engines/postgres/session.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <functional>
#include <iterator>
#include <thread>
#include <type_traits>
#include <unordered_map>

#include <fmt/format.h>

#include "core/ahead_rows.h"
#include "core/dialect/dialect.h"
#include "core/lost_transaction.h"
#include "core/profile/conn_config.h"
#include "core/profile/tls.h"
#include "core/profile/validate.h"
#include "core/sql/analyze.h"
#include "engines/postgres/catalog.h"
#include "engines/postgres/client_internal.h"
#include "engines/postgres/greenplum.h"
#include "engines/postgres/read_only_guard_internal.h"
#include "engines/postgres/redshift_catalog.h"

namespace zv::engines::postgres {

using core::Error;
using core::Status;
using Clock = std::chrono::steady_clock;

struct CancelToken {
  PgCancel cancel;
  int pid = 0;  // the editor's connection's backend
};

using core::AheadRows;

/// The rest of a statement's rows, still on the editor's connection.
struct OpenResult {
  PgResult lookahead;
  /// A result already taken from libpq that is not a row (the end of a
  /// statement, an error), read by the page before libpq's next.
  PgResult pending;
  std::vector<std::shared_ptr<const PgType>> types;
  PgTxState tx_before = PgTxState::automatic;
  bool writes = true;
  /// The statement's time-out, which bounds each wait for a page.
  std::uint32_t timeout_secs = 0;
  /// A deadline passed and the statement was cancelled for it, but rows the
  /// server had sent before still made a page: the cancel's error arrives
  /// with a later page and is the time-out's.
  bool deadline_fired = false;
  /// Rows read ahead, in order, before `lookahead`, in the form the last
  /// page was asked in.
  AheadRows buffered;
  /// The last page was asked as text: the read-ahead writes text.
  bool ahead_as_text = false;
  /// The size of the last page's text, which the read-ahead reserves.
  std::size_t text_hint = 0;
  /// The read-ahead met the end after `buffered`: the statement's tag.
  std::optional<std::string> end_tag;
  /// The read-ahead met this error after `buffered` (the connection is idle
  /// again); answered by the page that reaches it, as if it had read it.
  std::optional<core::Error> failure;
  /// Reading early loses nothing: a read-only statement outside a
  /// transaction block, which closing cancels anyway.
  bool read_ahead = false;
  /// The last page's row limit: the size of the page read ahead.
  std::uint32_t limit = 0;
};

/// One cancel request on its way, sent on a thread of its own, which ends
/// by `give_up` at the latest.
struct PgSession::CancelFlight {
  /// Past this the request counts as lost: nobody waits for it any longer,
  /// and a new cancel sends a request of its own.
  Clock::time_point give_up;
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu.
  bool done = false;
  bool sent = false;
  bool timed_out = false;
  std::string error;
};

/// Cancels a run that passes its deadline, from a thread of its own, so that
/// the run itself can wait inside libpq (which also sees the bytes TLS has
/// buffered). One per session, started with its first deadline.
class PgSession::Watchdog {
 public:
  explicit Watchdog(PgSession& session) : session_(session) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void arm(Clock::time_point deadline) {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { watch(); });
    deadline_ = deadline;
    armed_ = true;
    fired_ = false;
    // A thread already waiting until an earlier time looks again then: runs
    // with the same time-out wake it only when their deadlines come.
    if (deadline < wakes_at_) cv_.notify_all();
  }

  /// Ends the watch, after a cancel being sent for it has gone; true when the
  /// deadline passed and the run was cancelled for it. The thread is not
  /// woken: at its wake-up it finds nothing armed, or a later deadline.
  bool disarm() {
    std::lock_guard lock(mu_);
    armed_ = false;
    return fired_;
  }

 private:
  void watch() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (!armed_) {
        // Nothing is due: a wait for a deadline already passed may resume.
        if (wakes_at_ == Clock::time_point::max() || Clock::now() >= wakes_at_) {
          wakes_at_ = Clock::time_point::max();
          cv_.wait(lock);
        } else {
          cv_.wait_until(lock, wakes_at_);
        }
      } else if (Clock::now() < deadline_) {
        wakes_at_ = deadline_;
        cv_.wait_until(lock, deadline_);
      } else {
        wakes_at_ = Clock::time_point::max();
        armed_ = false;
        fired_ = true;
        // Held across the request, so the run cannot end and the next begin
        // before it is sent; waits at most the connect time-out.
        session_.cancel_own_run();
      }
    }
  }

  PgSession& session_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  bool stop_ = false;
  bool armed_ = false;
  bool fired_ = false;
  Clock::time_point deadline_;
  // When the thread's current wait ends by itself (max: it waits for a call).
  Clock::time_point wakes_at_ = Clock::time_point::max();
  std::thread thread_;
};

/// The deadline of one run (a statement's first page, a further page, the
/// drain of an older result), watched while it is in scope.
class RunWatch {
 public:
  RunWatch(PgSession& session, std::optional<Clock::time_point> deadline) : session_(session) {
    if (deadline) {
      session_.watchdog().arm(*deadline);
      armed_ = true;
    }
  }
  ~RunWatch() { (void)end(); }
  RunWatch(const RunWatch&) = delete;
  RunWatch& operator=(const RunWatch&) = delete;

  /// Ends the watch; true when the deadline passed and the run was cancelled.
  bool end() {
    if (armed_) {
      fired_ = session_.watchdog().disarm();
      armed_ = false;
    }
    return fired_;
  }

 private:
  PgSession& session_;
  bool armed_ = false;
  bool fired_ = false;
};

namespace {

constexpr std::size_t kStreamBatchRows = 1000;
// How long a close waits for the server to drop the backend it ended.
// How long a statement takes to unwind once its socket was cut under it.
constexpr auto kCutUnwinds = std::chrono::milliseconds(250);

// ROLLBACK on `conn`, its answer awaited until `deadline`; false when it did
// not come (the connection is then cut) or the server refused it.
bool rolled_back_within(PGconn* conn, Clock::time_point deadline) {
  if (PQsendQuery(conn, "ROLLBACK") == 0) return false;
  bool ok = true;
  for (;;) {
    while (PQisBusy(conn) == 0) {
      PgResult r(PQgetResult(conn));
      if (!r) return ok;
      ok = ok && PQresultStatus(r.get()) == PGRES_COMMAND_OK;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{PQsocket(conn), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return false;
    if (PQconsumeInput(conn) == 0) return false;
  }
}

core::Error session_closed() {
  return core::Error::not_found("The connection is closed. Connect again.");
}
constexpr auto kEditIdleLimit = std::chrono::seconds(60);
// How long a run looks for its first answer before it sleeps in libpq's
// poll(). On a server nearby `select 1` answers within 50-100 us, later on a
// busy machine; measured against poll() alone and looks of 20-200 us, 100 us
// was the shortest that answered as fast as 200 us did, at a bounded cost of
// processor time (200 us cost 116-132 us a call).
constexpr auto kAnswerSpin = std::chrono::microseconds(100);
// The next run looks again while answers come within this: one that just
// missed the look (a busy server, a wake-up) says little of the next, and a
// server far away, or statements that run for long, stop the looks.
constexpr auto kQuickAnswer = std::chrono::microseconds(500);

// Waking a thread that slept for an answer costs tens of microseconds (more
// on a virtual machine, whose idle processors halt), so the run reads what
// has come for a moment first. A slower answer is then awaited asleep; a
// broken connection is left for PQgetResult to report.
void await_answer_briefly(PGconn* conn) {
  const auto until = Clock::now() + kAnswerSpin;
  while (PQisBusy(conn) != 0 && Clock::now() < until) {
    if (PQconsumeInput(conn) == 0) return;
  }
}

std::uint64_t elapsed_ms(Clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

PgTxState tx_from_status(PGTransactionStatusType st, PgTxState current) {
  switch (st) {
    case PQTRANS_IDLE: return PgTxState::automatic;
    case PQTRANS_INTRANS: return PgTxState::open;
    case PQTRANS_INERROR: return PgTxState::failed;
    case PQTRANS_ACTIVE: return current;
    case PQTRANS_UNKNOWN: return PgTxState::automatic;
  }
  return current;
}

// The leading keyword without the ";" that may follow it.
std::string_view bare_keyword(std::string_view keyword) {
  while (!keyword.empty() && keyword.back() == ';') keyword.remove_suffix(1);
  return keyword;
}

// Statements that cannot rename or change a type the connection keeps; after
// any other (ALTER TYPE ... RENAME, a rolled-back ALTER, DISCARD, a DO
// block) the kept types are read again when next met. Takes the bare keyword.
bool keeps_types(std::string_view kw) {
  static constexpr std::string_view kKeep[] = {
      "SELECT", "WITH",  "VALUES",    "TABLE",   "INSERT",  "UPDATE", "DELETE", "MERGE",
      "SHOW",   "SET",   "EXPLAIN",   "BEGIN",   "START",   "COMMIT", "END",    "CREATE",
      "FETCH",  "MOVE",  "CLOSE",     "COPY",    "LISTEN",  "NOTIFY", "RESET",  "SAVEPOINT",
      "RELEASE", "VACUUM", "ANALYZE", "TRUNCATE"};
  return std::find(std::begin(kKeep), std::end(kKeep), kw) != std::end(kKeep);
}

Error commit_became_rollback() {
  Error e = Error::server(
      "The transaction had failed, so the server rolled it back instead of committing; nothing was "
      "saved.");
  e.action = "Run the transaction's statements again.";
  return e;
}

// Rows a page reserves room for up front; a larger limit grows from there.
constexpr std::size_t kRowsReserveCap = 16'384;

struct PageOutcome {
  bool has_more = false;
  std::string tag;
};

// The deadline of a wait that may take `timeout_secs` (0: none) from `from`.
std::optional<Clock::time_point> deadline_after(Clock::time_point from,
                                                std::uint32_t timeout_secs) {
  if (timeout_secs == 0) return std::nullopt;
  return from + std::chrono::seconds(timeout_secs);
}

// A 57014 is read with what the session knows of the run: its own deadline
// passed (a time-out, in the server's words for one), or the user cancelled.
void classify_cancel(core::Error& e, bool deadline_fired, bool user_cancel) {
  if (e.code != "57014") return;
  const bool timeout =
      (deadline_fired && !user_cancel) || e.message.find("statement timeout") != std::string::npos;
  if (timeout && deadline_fired && !user_cancel) {
    e.message = "canceling statement due to statement timeout";
  }
  e.kind = timeout ? core::ErrorKind::timeout : core::ErrorKind::cancelled;
  e.action =
      timeout ? std::optional<std::string>(std::string(kStatementTimeoutAdvice)) : std::nullopt;
}

std::size_t row_budget_bytes(const core::Row& row) {
  std::size_t n = 0;
  for (const core::Cell& c : row) n += core::approx_json_bytes(c);
  return n;
}

// A page's rows as cells. Each `add_*` returns the row's count for the page
// budget.
class CellPage {
 public:
  CellPage(std::vector<core::Row>& rows, std::size_t expected) : rows_(rows) {
    rows_.reserve(std::min(expected, kRowsReserveCap));
  }
  std::size_t count() const { return rows_.size(); }
  std::size_t add_result(const PGresult* r, std::span<const std::shared_ptr<const PgType>> types,
                         const PgCellLimits& limits) {
    rows_.push_back(row_cells(r, 0, types, limits));
    return row_budget_bytes(rows_.back());
  }
  std::size_t add_cells(core::Row row) {
    rows_.push_back(std::move(row));
    return row_budget_bytes(rows_.back());
  }
  // A row read ahead as text (the page before was asked as text): read back.
  std::size_t add_text(std::string_view row_json, std::size_t bytes) {
    rows_.push_back(core::row_from_json(row_json));
    return bytes;
  }
  // Takes every text row read ahead at once; cells cannot.
  bool adopt_text(AheadRows&) { return false; }

 private:
  std::vector<core::Row>& rows_;
};

// A page's rows written straight to its JSON text (after kRowPageJsonHead),
// optionally noting where each row ends and what it counts.
class TextPage {
 public:
  explicit TextPage(std::string& out, AheadRows* notes = nullptr) : out_(out), notes_(notes) {
    out_.assign(core::kRowPageJsonHead);
  }
  std::size_t count() const { return count_; }
  std::size_t add_result(const PGresult* r, std::span<const std::shared_ptr<const PgType>> types,
                         const PgCellLimits& limits) {
    if (count_ > 0) out_ += ',';
    out_ += '[';
    std::size_t bytes = 0;
    const int n = PQnfields(r);
    for (int c = 0; c < n; ++c) {
      if (c > 0) out_ += ',';
      bytes += append_pg_cell_json(out_, *types[static_cast<std::size_t>(c)],
                                   reinterpret_cast<const std::uint8_t*>(PQgetvalue(r, 0, c)),
                                   static_cast<std::size_t>(PQgetlength(r, 0, c)),
                                   PQgetisnull(r, 0, c) != 0, limits);
    }
    out_ += ']';
    return noted(bytes);
  }
  std::size_t add_cells(const core::Row& row) {
    if (count_ > 0) out_ += ',';
    core::json::Writer w(out_);
    core::write_row(w, row);
    return noted(row_budget_bytes(row));
  }
  std::size_t add_text(std::string_view row_json, std::size_t bytes) {
    if (count_ > 0) out_ += ',';
    out_ += row_json;
    return noted(bytes);
  }
  // An empty page takes the text read ahead whole, without a copy.
  bool adopt_text(AheadRows& ahead) {
    if (count_ > 0 || notes_ || ahead.front != 0 || !ahead.cells.empty()) return false;
    out_.swap(ahead.text);
    count_ = ahead.ends.size();
    ahead.clear_text();
    return true;
  }

 private:
  std::size_t noted(std::size_t bytes) {
    ++count_;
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

// Reads up to `limit` rows, then one more as look-ahead, so that has_more is
// true only when a further row has already arrived. With a budget the page
// also stops once its rows fill it (the first row is always taken). Rows read
// ahead come first, taken by the same rule, so pages are cut where they would
// be without them, in whichever form they were read.
template <class Page>
core::Result<PageOutcome> read_page(PGconn* conn, OpenResult& open, std::uint32_t limit, Page& page,
                                    const PgCellLimits& limits, core::PageBudget* budget,
                                    std::optional<std::string_view> secret) {
  PageOutcome out;
  auto room = [&] { return page.count() < limit && !(budget && budget->full()); };
  auto count = [&](std::size_t bytes) {
    if (budget) budget->add_bytes(bytes);
  };
  AheadRows& ahead = open.buffered;
  // The read-ahead took its rows by this same rule from an empty page, so a
  // page as large takes them all, and their count is already known.
  if (page.count() == 0 && !ahead.empty() && ahead.size() <= limit &&
      (!budget || budget->used() == 0)) {
    if (page.adopt_text(ahead)) {
      count(ahead.bytes);
      ahead.bytes = 0;
    } else if (!ahead.cells.empty()) {
      while (!ahead.cells.empty()) {
        (void)page.add_cells(std::move(ahead.cells.front()));
        ahead.cells.pop_front();
      }
      count(ahead.bytes);
      ahead.bytes = 0;
    }
  }
  while (!ahead.empty()) {
    if (page.count() > 0 && !room()) {
      out.has_more = true;
      return out;
    }
    count(core::take_ahead_row(page, ahead));
  }
  if (open.failure) {
    Error e = std::move(*open.failure);
    open.failure.reset();
    return e;
  }
  if (open.end_tag) {
    out.tag = std::move(*open.end_tag);
    open.end_tag.reset();
    return out;
  }
  if (open.lookahead) {
    if (page.count() > 0 && !room()) {
      out.has_more = true;
      return out;
    }
    count(page.add_result(open.lookahead.get(), open.types, limits));
    open.lookahead.reset();
  }
  std::optional<Error> failure;
  while (PgResult r = open.pending ? std::move(open.pending) : PgResult(PQgetResult(conn))) {
    switch (PQresultStatus(r.get())) {
      case PGRES_SINGLE_TUPLE:
        if (room()) {
          count(page.add_result(r.get(), open.types, limits));
          break;
        }
        open.lookahead = std::move(r);
        out.has_more = true;
        return out;
      case PGRES_TUPLES_OK:
      case PGRES_COMMAND_OK:
        out.tag = PQcmdStatus(r.get());
        break;
      case PGRES_EMPTY_QUERY:
        break;
      case PGRES_COPY_IN:
        (void)PQputCopyEnd(conn, "COPY from the client is not supported here.");
        break;
      case PGRES_COPY_OUT: {
        char* buf = nullptr;
        while (PQgetCopyData(conn, &buf, 0) > 0) PQfreemem(buf);
        failure = Error::unsupported("COPY TO STDOUT is not supported here; use Export instead.");
        break;
      }
      default:
        if (!failure) failure = map_pg_error(failure_from_result(r.get(), conn), secret);
        break;
    }
  }
  if (failure) return *failure;
  if (PQstatus(conn) == CONNECTION_BAD) return map_pg_error(failure_from_conn(conn), secret);
  return out;
}

// The edit connection's statements, for run_batch_in_transaction.
// A statement text the batch sends again (an import's batches of rows, a
// grid's updates of one shape) is prepared on its second use, so the server
// parses and plans it once; the statements are dropped when the batch ends.
class EditBatch final : public core::BatchConnection {
 public:
  EditBatch(PgClient& client, std::optional<std::string_view> secret) : client_(client), secret_(secret) {}
  EditBatch(const EditBatch&) = delete;
  EditBatch& operator=(const EditBatch&) = delete;
  ~EditBatch() override {
    if (!client_.is_open()) return;
    for (const auto& [text, name] : shapes_) {
      if (name) PgResult(PQexec(client_.conn(), fmt::format("DEALLOCATE {}", *name).c_str()));
    }
    for (const std::string& name : made_names_) {
      PgResult(PQexec(client_.conn(), fmt::format("DEALLOCATE {}", name).c_str()));
    }
  }
  bool in_transaction() const override { return false; }
  core::Result<std::uint64_t> run(const core::BatchStatement& s) override {
    ZV_TRY(check_no_nul(s.text));
    ZV_ASSIGN_OR_RETURN(const std::vector<const char*> values, text_param_values(s.values));
    ZV_ASSIGN_OR_RETURN(const std::optional<std::string>* prepared,
                        prepared_name(s.text, values.size()));
    PgResult r(prepared && *prepared
                   ? PQexecPrepared(client_.conn(), (*prepared)->c_str(),
                                    static_cast<int>(values.size()), values.data(), nullptr,
                                    nullptr, 0)
                   : PQexecParams(client_.conn(), s.text.c_str(), static_cast<int>(values.size()),
                                  nullptr, values.data(), nullptr, nullptr, 0));
    const ExecStatusType st = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
      return map_pg_error(failure_from_result(r.get(), client_.conn()), secret_);
    }
    return affected_from_tag(PQcmdStatus(r.get()));
  }
  Status control(std::string_view sql) override {
    std::string tag;
    ZV_TRY(run_simple(client_, sql, secret_, &tag));
    if (sql == "COMMIT" && tag == "ROLLBACK") return commit_became_rollback();
    return core::ok();
  }

  /// The statements drawn from `source`, all or nothing in one transaction,
  /// sent ahead of their answers: a few are in flight at once so the server
  /// never waits for the next one. The answers are read in order; the first
  /// failure (a statement's, a row count's, the source's, or `stopped`) ends
  /// the drawing, and the batch is rolled back and answers it.
  core::Result<std::vector<std::uint64_t>> run_pipelined(core::BatchSource& source,
                                                         const core::BatchWords& words,
                                                         const std::function<bool()>& stopped);

 private:
  // One answer the pipeline waits for, in the order it was sent.
  struct InFlight {
    enum class Kind { statement, prepare, sync } kind = Kind::statement;
    std::optional<std::uint64_t> expected_rows;
    std::size_t bytes = 0;
    std::string name;  // a prepare's statement name
  };
  // Bounds on what is sent ahead of its answer: enough statements to cover a
  // round trip, few enough bytes that a batch of large values stays small.
  static constexpr std::size_t kMaxInFlight = 16;
  static constexpr std::size_t kMaxBytesInFlight = std::size_t{8} << 20;

  core::Error lost() { return map_pg_error(failure_from_conn(client_.conn()), secret_); }
  // Waits until the server answers or takes more of what is queued, sending
  // and reading what it can meanwhile, so neither side's buffers stall.
  Status wait_io() {
    PGconn* c = client_.conn();
    const int pending = PQflush(c);
    if (pending < 0) return lost();
    pollfd p{PQsocket(c), static_cast<short>(POLLIN | (pending == 1 ? POLLOUT : 0)), 0};
    int n = 0;
    do {
      n = poll(&p, 1, -1);
    } while (n < 0 && errno == EINTR);
    if (n < 0 || PQconsumeInput(c) == 0) return lost();
    return core::ok();
  }
  // Reads one result of the oldest answer; false when `block` is unset and
  // none has come yet.
  core::Result<bool> read_one(bool block);
  Status send(const core::BatchStatement& s);

  // Bounds what one batch keeps on the server: a batch of many shapes sends
  // the ones past the bound unprepared.
  static constexpr std::size_t kMaxShapes = 64;

  // Pipeline state of run_pipelined.
  std::deque<InFlight> in_flight_;
  std::size_t statements_in_flight_ = 0;
  std::size_t bytes_in_flight_ = 0;
  std::optional<core::Error> failure_;
  std::vector<std::uint64_t> counts_;
  std::unordered_map<std::string, std::string> sent_names_;  // text -> name sent to prepare
  std::vector<std::string> made_names_;                      // prepares the server confirmed
  // The statement's prepared name when it has one; nullptr the first time a
  // text is seen and past the bound.
  core::Result<const std::optional<std::string>*> prepared_name(const std::string& text,
                                                                std::size_t params) {
    const auto seen = shapes_.find(text);
    if (seen == shapes_.end()) {
      if (shapes_.size() < kMaxShapes) shapes_.emplace(text, std::nullopt);
      return nullptr;
    }
    if (!seen->second) {
      static std::atomic<std::uint64_t> next{0};
      std::string name = fmt::format("zv_batch_{}", next.fetch_add(1));
      PgResult r(
          PQprepare(client_.conn(), name.c_str(), text.c_str(), static_cast<int>(params), nullptr));
      if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
        return map_pg_error(failure_from_result(r.get(), client_.conn()), secret_);
      }
      seen->second = std::move(name);
    }
    return &seen->second;
  }

  PgClient& client_;
  std::optional<std::string_view> secret_;
  std::unordered_map<std::string, std::optional<std::string>> shapes_;
};

Status EditBatch::send(const core::BatchStatement& s) {
  ZV_TRY(check_no_nul(s.text));
  ZV_ASSIGN_OR_RETURN(const std::vector<const char*> values, text_param_values(s.values));
  PGconn* c = client_.conn();
  const int n = static_cast<int>(values.size());
  std::size_t bytes = s.text.size();
  for (const auto& v : s.values) bytes += v ? v->size() : 0;
  // A text seen before runs prepared; the prepare travels in the pipeline
  // just ahead of it.
  const std::string* name = nullptr;
  if (const auto named = sent_names_.find(s.text); named != sent_names_.end()) {
    name = &named->second;
  } else if (const auto seen = shapes_.find(s.text); seen != shapes_.end()) {
    static std::atomic<std::uint64_t> next{0};
    std::string fresh = fmt::format("zv_batch_{}", next.fetch_add(1));
    if (PQsendPrepare(c, fresh.c_str(), s.text.c_str(), n, nullptr) == 0) return lost();
    in_flight_.push_back(InFlight{InFlight::Kind::prepare, std::nullopt, 0, fresh});
    name = &sent_names_.emplace(s.text, std::move(fresh)).first->second;
    shapes_.erase(seen);
  } else if (shapes_.size() + sent_names_.size() < kMaxShapes) {
    shapes_.emplace(s.text, std::nullopt);
  }
  const int sent = name != nullptr
                       ? PQsendQueryPrepared(c, name->c_str(), n, values.data(), nullptr, nullptr, 0)
                       : PQsendQueryParams(c, s.text.c_str(), n, nullptr, values.data(), nullptr,
                                           nullptr, 0);
  // The server holds its answers until a sync: one after each statement
  // has it answer each as it ends. Inside the transaction a sync commits
  // nothing, and a statement after a failure fails as well.
  if (sent == 0) return lost();
  in_flight_.push_back(InFlight{InFlight::Kind::statement, s.expected_rows, bytes, {}});
  if (PQpipelineSync(c) == 0) return lost();
  in_flight_.push_back(InFlight{InFlight::Kind::sync, std::nullopt, 0, {}});
  ++statements_in_flight_;
  bytes_in_flight_ += bytes;
  if (PQflush(c) < 0) return lost();
  return core::ok();
}

core::Result<bool> EditBatch::read_one(bool block) {
  PGconn* c = client_.conn();
  if (PQconsumeInput(c) == 0) return lost();
  while (PQisBusy(c) != 0) {
    if (!block) return false;
    ZV_TRY(wait_io());
  }
  PgResult r(PQgetResult(c));
  InFlight& front = in_flight_.front();
  const auto pop = [&] {
    if (front.kind == InFlight::Kind::statement) {
      --statements_in_flight_;
      bytes_in_flight_ -= front.bytes;
    }
    in_flight_.pop_front();
  };
  // Each statement's results end with a null one; a sync's does not.
  if (!r) {
    if (front.kind == InFlight::Kind::sync) return lost();
    pop();
    return true;
  }
  const ExecStatusType st = PQresultStatus(r.get());
  if (front.kind == InFlight::Kind::sync) {
    if (st != PGRES_PIPELINE_SYNC) return lost();
    pop();
    return true;
  }
  if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) {
    if (front.kind == InFlight::Kind::prepare) {
      made_names_.push_back(front.name);
    } else if (!failure_) {
      const std::uint64_t affected = affected_from_tag(PQcmdStatus(r.get()));
      if (Status checked = core::check_expected_rows(front.expected_rows, affected); !checked) {
        failure_ = std::move(checked).error();
      } else {
        counts_.push_back(affected);
      }
    }
  } else if (st != PGRES_PIPELINE_ABORTED && !failure_) {
    // What comes after the first failure is only its echo (aborted, or the
    // transaction's failed state): the first one is the answer.
    failure_ = map_pg_error(failure_from_result(r.get(), c), secret_);
  }
  return true;
}

core::Result<std::vector<std::uint64_t>> EditBatch::run_pipelined(core::BatchSource& source,
                                                                  const core::BatchWords& words,
                                                                  const std::function<bool()>& stopped) {
  ZV_TRY(control(words.begin));
  PGconn* c = client_.conn();
  if (PQsetnonblocking(c, 1) != 0 || PQenterPipelineMode(c) == 0) return lost();
  in_flight_.clear();
  statements_in_flight_ = 0;
  bytes_in_flight_ = 0;
  failure_.reset();
  counts_.clear();
  std::optional<core::Error> drawn_failure;  // the source's own, or a stop
  // Draws while the answers so far hold no failure and there is room.
  auto pump = [&]() -> Status {
    while (true) {
      while (!in_flight_.empty()) {
        ZV_ASSIGN_OR_RETURN(const bool got, read_one(false));
        if (!got) break;
      }
      if (failure_) return core::ok();
      if (statements_in_flight_ >= kMaxInFlight || bytes_in_flight_ >= kMaxBytesInFlight) {
        ZV_TRY(read_one(true));
        continue;
      }
      if (stopped()) {
        drawn_failure = core::Error::cancelled("The statement was cancelled.");
        return core::ok();
      }
      std::optional<core::Result<core::BatchStatement>> item = source.next();
      if (!item) return core::ok();
      if (!*item) {
        drawn_failure = std::move(*item).error();
        return core::ok();
      }
      if (Status sent = send(**item); !sent) {
        drawn_failure = std::move(sent).error();
        return core::ok();
      }
    }
  };
  Status io = pump();
  // The rest of the answers, up to the sync that ends the pipeline.
  if (io) {
    if (PQpipelineSync(c) == 0) {
      io = lost();
    } else {
      in_flight_.push_back(InFlight{InFlight::Kind::sync, std::nullopt, 0, {}});
      while (io && !in_flight_.empty()) {
        auto got = read_one(true);
        if (!got) io = std::move(got).error();
      }
    }
  }
  // A connection that broke mid-pipeline is dropped by the caller.
  if (!io) return std::move(io).error();
  if (PQexitPipelineMode(c) == 0 || PQsetnonblocking(c, 0) != 0) return lost();
  // Answers come in order: the first failure is the statement after the counted ones.
  if (failure_) source.failed_at(counts_.size());
  std::optional<core::Error> failed = failure_ ? std::move(failure_) : std::move(drawn_failure);
  if (failed) {
    (void)control(words.rollback);
    return std::move(*failed);
  }
  ZV_TRY(control(words.commit));
  return std::move(counts_);
}

}  // namespace

PgSession::~PgSession() {
  // The threads use the session: they end first, the read-ahead's before the
  // watchdog it arms.
  cancel_repeats_.end();
  {
    std::lock_guard lock(ahead_mu_);
    ahead_stop_ = true;
  }
  ahead_cv_.notify_all();
  (void)lock_to_close();
  if (ahead_thread_.joinable()) ahead_thread_.join();
  watchdog_.reset();
}

PgSession::Watchdog& PgSession::watchdog() {
  std::call_once(watchdog_once_, [this] { watchdog_ = std::make_unique<Watchdog>(*this); });
  return *watchdog_;
}

std::optional<std::string_view> PgSession::secret() const {
  if (!password_) return std::nullopt;
  return std::string_view(*password_);
}

const core::SqlDialect& PgSession::dialect() const {
  return variant_ == PgVariant::Redshift ? core::redshift_dialect() : core::postgres_dialect();
}

core::Result<std::shared_ptr<PgSession>> PgSession::open(const core::ConnectionRequest& request) {
  if (!request.profile) return Error::invalid_input("The connection has no profile.");
  const core::ConnConfig& cfg = *request.profile;
  ZV_TRY(core::validate_conn_config(cfg));
  // libpq does its own TLS; this reads and checks the profile's files first
  // so that a bad file fails with the same texts as every other engine.
  ZV_TRY(core::tls_client_config(cfg.ssl_mode, cfg.tls_files));

  std::shared_ptr<PgSession> s(new PgSession());
  s->request_ = request;
  const std::string& pw = request.token ? *request.token : request.password;
  if (!pw.empty()) s->password_ = pw;

  const auto start = Clock::now();
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<PgClient> client,
                      open_pg_client(request, cfg.database, ConnPurpose::Primary));
  ZV_ASSIGN_OR_RETURN(ServerProbe probe, probe_server(*client, cfg, s->secret()));
  s->variant_ = probe.detected.variant;
  s->pre_v10_ = probe.detected.pre_v10;
  s->server_ = std::move(probe.info);
  s->server_.latency_ms = elapsed_ms(start);

  // Redshift takes no start-up options: its editor connection turns the
  // server's timeout off here, as the others do at start-up.
  if (cfg.engine == core::EngineKind::redshift) {
    ZV_TRY(run_simple(*client, "SET statement_timeout = 0", s->secret()));
  }

  s->cancel_token_ = std::make_shared<CancelToken>();
  s->cancel_token_->cancel.reset(PQgetCancel(client->conn()));
  if (!s->cancel_token_->cancel) return Error::internal("out of memory while connecting");
  s->cancel_token_->pid = client->backend_pid();
  s->primary_pid_ = client->backend_pid();
  s->primary_ = std::move(client);
  // Servers given no start-up options (Redshift) never held it read-only:
  // their read-only profiles rest on the statement guard alone.
  s->server_read_only_ = request.profile->read_only && !read_only_lifted(s->primary_->conn(), "");
  return s;
}

std::chrono::seconds PgSession::cancel_wait() const {
  return std::chrono::seconds(std::max<std::uint32_t>(request_.profile->connect_timeout_secs, 1));
}

std::shared_ptr<PgSession::CancelFlight> PgSession::start_cancel(
    std::optional<Clock::time_point> give_up) {
  const auto now = Clock::now();
  if (flight_ && now < flight_->give_up) {
    std::lock_guard fl(flight_->mu);
    if (!flight_->done) return flight_;
  }
  auto flight = std::make_shared<CancelFlight>();
  flight->give_up = give_up.value_or(now + cancel_wait());
  flight_ = flight;
  std::thread([token = cancel_token_, flight] {
    std::string error;
    const CancelOutcome outcome =
        send_cancel_request(token->cancel.get(), token->pid, flight->give_up, &error);
    {
      std::lock_guard fl(flight->mu);
      flight->done = true;
      flight->sent = outcome == CancelOutcome::taken;
      flight->timed_out = outcome == CancelOutcome::unanswered;
      flight->error = std::move(error);
    }
    flight->cv.notify_all();
  }).detach();
  return flight;
}

core::Result<bool> PgSession::await_cancel(CancelFlight& flight) {
  std::unique_lock fl(flight.mu);
  if (!flight.cv.wait_until(fl, flight.give_up, [&] { return flight.done; }) || flight.timed_out) {
    return map_pg_error(PgFailure{std::nullopt, "error sending the cancel request: timed out",
                                  PgClientCondition::io_timeout},
                        secret());
  }
  if (!flight.sent) {
    return map_pg_error(
        PgFailure{std::nullopt, fmt::format("error sending the cancel request: {}", flight.error),
                  PgClientCondition::io},
        secret());
  }
  return true;
}

bool PgSession::begin_run(bool ahead) {
  std::shared_ptr<CancelFlight> earlier;
  {
    std::lock_guard lock(run_mu_);
    earlier = flight_;
  }
  // Bounded: a request that never reaches a silent server is given up.
  if (earlier) (void)await_cancel(*earlier);
  std::lock_guard lock(run_mu_);
  // Checked under run_mu_, where lock_to_close looks for a read-ahead to stop.
  if (ahead && closers_waiting_.load() > 0) return false;
  busy_ = true;
  user_cancel_ = false;
  ++run_id_;
  ahead_running_ = ahead;
  return true;
}

bool PgSession::end_run() {
  bool user_cancel = false;
  {
    std::lock_guard lock(run_mu_);
    busy_ = false;
    ahead_running_ = false;
    user_cancel = user_cancel_;
  }
  // Once this returns no repeated request is on its way to the next run.
  cancel_repeats_.end();
  return user_cancel;
}

std::unique_lock<std::timed_mutex> PgSession::lock_to_close() {
  closers_waiting_.fetch_add(1);
  {
    std::lock_guard lock(run_mu_);
    // Closing cancels such a result anyway; the request is awaited by the
    // next run's begin_run. A fetch waiting for the page keeps it.
    if (busy_ && ahead_running_ && fetch_waiting_ == 0) (void)start_cancel();
  }
  std::unique_lock lock(primary_mu_);
  closers_waiting_.fetch_sub(1);
  return lock;
}

void PgSession::want_read_ahead() {
  if (!open_ || !open_->read_ahead) return;
  std::lock_guard lock(ahead_mu_);
  if (ahead_stop_) return;
  if (!ahead_thread_.joinable()) ahead_thread_ = std::thread([this] { read_ahead_loop(); });
  ahead_wanted_ = true;
  ahead_cv_.notify_one();
}

void PgSession::read_ahead_loop() {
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

// One page ahead at most, read as fetch_page would read it (its limit, cell
// limits, byte bound and time-out), so the page it answers is the same. The
// user's cancel reaches the read only while a fetch waits for it.
void PgSession::read_ahead_once() {
  std::lock_guard lock(primary_mu_);
  {
    std::lock_guard stop(ahead_mu_);
    if (ahead_stop_) return;
  }
  if (!open_ || !open_->read_ahead || !open_->lookahead || !open_->buffered.empty()) return;
  if (!begin_run(/*ahead=*/true)) return;
  OpenResult& open = *open_;
  PGconn* conn = primary_->conn();
  RunWatch watch(*this, deadline_after(Clock::now(), open.timeout_secs));
  core::PageBudget budget;
  core::Result<PageOutcome> read = PageOutcome{};
  if (open.ahead_as_text) {
    // The page's text is written here, on the session's own thread, so that
    // the fetch that asks for it only hands it over.
    // The rows are noted apart from `open.buffered`, which read_page reads
    // first; the lists keep their room from one page to the next.
    AheadRows ahead;
    ahead.ends = std::move(open.buffered.ends);
    ahead.row_bytes = std::move(open.buffered.row_bytes);
    ahead.ends.reserve(open.limit);
    ahead.row_bytes.reserve(open.limit);
    ahead.text.reserve(open.text_hint);
    TextPage page(ahead.text, &ahead);
    read = read_page(conn, open, open.limit, page, kPgPageLimits, &budget, secret());
    open.buffered = std::move(ahead);
  } else {
    std::vector<core::Row> rows;
    CellPage page(rows, open.limit);
    read = read_page(conn, open, open.limit, page, kPgPageLimits, &budget, secret());
    open.buffered.cells.assign(std::make_move_iterator(rows.begin()),
                               std::make_move_iterator(rows.end()));
  }
  const bool fired = watch.end();
  const bool user_cancel = end_run();
  open.buffered.bytes = budget.used();
  if (!read) {
    core::Error e = std::move(read).error();
    classify_cancel(e, fired || open.deadline_fired, user_cancel);
    drain_results(conn);
    note_transaction_state();
    open.failure = std::move(e);
  } else if (!read->has_more) {
    open.end_tag = std::move(read->tag);
    note_transaction_state();
  }
  open.deadline_fired = open.deadline_fired || fired;
}

void PgSession::cancel_own_run() {
  std::shared_ptr<CancelFlight> flight;
  {
    std::lock_guard lock(run_mu_);
    if (!busy_) return;
    flight = start_cancel();
  }
  (void)await_cancel(*flight);
}

core::Status PgSession::keep_read_only(std::string_view sql) {
  if (!server_read_only_ || !read_only_lifted(primary_->conn(), sql)) return core::ok();
  // What lifted it has run, but nothing after it may: the transaction it
  // opened is rolled back and the default put back.
  (void)restore_read_only(primary_->conn());
  note_transaction_state();
  return Error::read_only();
}

void PgSession::note_transaction_state() {
  tx_.store(static_cast<std::uint8_t>(
      tx_from_status(PQtransactionStatus(primary_->conn()), transaction_state())));
}

core::Status PgSession::close_open_result(std::optional<Clock::time_point> deadline) {
  if (!open_) return core::ok();
  std::unique_ptr<OpenResult> old = std::move(open_);
  begin_run();
  // A cancel aborts the statement and, inside a transaction block, the whole
  // transaction; outside one it would undo a writing statement's changes
  // (INSERT ... RETURNING commits only after its last row). Those are drained.
  // The request is awaited before draining, so it cannot reach the next
  // statement.
  if (old->tx_before == PgTxState::automatic && !old->writes) cancel_own_run();
  old->lookahead.reset();
  RunWatch watch(*this, deadline);
  drain_results(primary_->conn());
  const bool fired = watch.end();
  const bool user_cancel = end_run();
  note_transaction_state();
  if (user_cancel) {
    return Error::cancelled(
        "The statement was cancelled while the previous result was being closed.");
  }
  if (fired) {
    Error e =
        Error::timeout("The previous result could not be closed within the statement timeout.");
    e.action = std::string(kStatementTimeoutAdvice);
    return e;
  }
  return core::ok();
}

core::Result<core::QueryResult> PgSession::execute_statement(std::string_view sql, const core::Params& params,
                                                             std::uint32_t row_limit,
                                                             std::uint32_t timeout_secs) {
  return execute_known_statement(sql, core::statement_facts(sql, core::SqlFlavor::postgres), params,
                                 row_limit, timeout_secs);
}

core::Result<core::QueryResult> PgSession::execute_known_statement(std::string_view sql,
                                                                   const core::StatementFacts& given,
                                                                   const core::Params& params,
                                                                   std::uint32_t row_limit,
                                                                   std::uint32_t timeout_secs) {
  // Facts read in another language are read again in the server's.
  std::optional<core::StatementFacts> own;
  if (given.flavor != core::SqlFlavor::postgres) own = core::statement_facts(sql, core::SqlFlavor::postgres);
  const core::StatementFacts& facts = own ? *own : given;
  const std::string_view kw = bare_keyword(facts.keyword);
  if (request_.profile->read_only && reopens_writes(sql)) return Error::read_only();
  const std::unique_lock lock = lock_to_close();
  if (primary_closed_) return session_closed();
  PGconn* conn = primary_->conn();
  const auto start = Clock::now();
  // The time-out bounds this statement's wait for its first page, closing
  // the previous result included; the server's own timeout stays off.
  const std::optional<Clock::time_point> deadline = deadline_after(start, timeout_secs);
  ZV_TRY(close_open_result(deadline));
  ZV_TRY(keep_read_only(""));
  primary_->notices().clear();

  auto open = std::make_unique<OpenResult>();
  open->tx_before = transaction_state();
  open->writes = facts.writes;
  open->timeout_secs = timeout_secs;
  begin_run();
  // Checked after the run is marked: a close either finds it busy and
  // cancels it, or has begun and the statement is never sent.
  if (closing()) {
    (void)end_run();
    return session_closed();
  }
  RunWatch watch(*this, deadline);
  auto run = [&]() -> core::Result<core::QueryResult> {
    core::QueryResult result;
    ZV_ASSIGN_OR_RETURN(result.columns, start_statement(sql, params, *open));
    core::PageBudget budget;
    CellPage rows(result.rows, row_limit);
    auto page = read_page(conn, *open, row_limit, rows, kPgPageLimits, &budget, secret());
    if (!page) return std::move(page).error();
    result.has_more = page->has_more;
    result.command = core::command_word(sql, core::SqlFlavor::postgres);
    if (!page->has_more) {
      if (result.columns.empty()) result.affected = affected_from_tag(page->tag);
      if ((kw == "COMMIT" || kw == "END" || kw == "PREPARE") && page->tag == "ROLLBACK") {
        return commit_became_rollback();
      }
    }
    return result;
  };
  auto result = run();
  const bool fired = watch.end();
  const bool user_cancel = end_run();
  if (!result) classify_cancel(result.error(), fired, user_cancel);
  if (!keeps_types(kw)) primary_->forget_types();
  const std::uint64_t duration = elapsed_ms(start);
  if (!result) {
    drain_results(conn);
    primary_->notices().clear();
    note_transaction_state();
    // A transaction does not outlive its connection: the server rolled it
    // back when the session ended, and the caller's state must say so.
    if (open->tx_before != PgTxState::automatic && PQstatus(conn) == CONNECTION_BAD &&
        result.error().kind == core::ErrorKind::network) {
      result.error().action = std::string(core::kLostTransactionAction);
    }
    ZV_TRY(keep_read_only(sql));
    return result;
  }
  if (!result->has_more) ZV_TRY(keep_read_only(sql));
  result->duration_ms = duration;
  if (result->has_more) {
    open->deadline_fired = fired;
    open->read_ahead = open->tx_before == PgTxState::automatic && !open->writes;
    open->limit = row_limit;
    open_ = std::move(open);
    want_read_ahead();
  } else {
    note_transaction_state();
  }
  result->notices = primary_->notices().take();
  return result;
}

core::Result<std::vector<core::ColumnMeta>> PgSession::start_statement(std::string_view sql,
                                                                       const core::Params& params,
                                                                       OpenResult& open) {
  // Inside a transaction block a failure aborts the transaction, so the
  // parameter count is checked before the statement is bound, and a type made
  // in the transaction is seen only by this connection: prepare, then run.
  if (open.tx_before != PgTxState::automatic) {
    ZV_ASSIGN_OR_RETURN(Prepared prepared, prepare_statement(*primary_, sql, params.size(), secret()));
    ZV_TRY(send_prepared(*primary_, params, true, secret()));
    open.types = std::move(prepared.types);
    return std::move(prepared.columns);
  }
  // Outside one, the statement goes out whole and its columns come with its
  // first result: one round trip.
  PGconn* conn = primary_->conn();
  ZV_TRY(send_statement(*primary_, sql, params, true, secret()));
  // Looking for the answer pays only while answers come within the look: a
  // server far away, or statements that run for long, are awaited asleep.
  const auto sent = Clock::now();
  if (answers_quickly_) await_answer_briefly(conn);
  PgResult first{PQgetResult(conn)};
  answers_quickly_ = Clock::now() - sent <= kQuickAnswer;
  if (!first) return map_pg_error(failure_from_conn(conn), secret());
  const ExecStatusType st = PQresultStatus(first.get());
  if (st == PGRES_FATAL_ERROR) {
    Error server = map_pg_error(failure_from_result(first.get(), conn), secret());
    // 08P01 is how the server refuses a bind whose values do not match the
    // statement's parameters; the statement's own count says it in our words.
    if (server.code == "08P01") {
      drain_results(conn);
      ZV_TRY(prepare_statement(*primary_, sql, params.size(), secret()));
    }
    return server;
  }
  std::vector<core::ColumnMeta> columns;
  if (st == PGRES_SINGLE_TUPLE || st == PGRES_TUPLES_OK) {
    const int n = PQnfields(first.get());
    std::vector<std::uint32_t> oids(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) oids[static_cast<std::size_t>(i)] = PQftype(first.get(), i);
    std::optional<std::vector<std::shared_ptr<const PgType>>> types = primary_->known_types(oids);
    if (!types) types = read_types_aside(oids);
    open.types = std::move(*types);
    columns = result_columns(first.get(), open.types);
  }
  if (st == PGRES_SINGLE_TUPLE) {
    open.lookahead = std::move(first);
  } else {
    open.pending = std::move(first);
  }
  return columns;
}

std::vector<std::shared_ptr<const PgType>> PgSession::read_types_aside(
    std::span<const std::uint32_t> oids) {
  // The editor's connection is busy with the statement's rows, and outside a
  // transaction block every type it can name is committed: the catalog
  // connection of the same database reads them.
  std::vector<std::uint32_t> missing;
  for (std::uint32_t o : oids) {
    if (!builtin_pg_type(o) && !primary_->known_types(std::span(&o, 1))) missing.push_back(o);
  }
  if (auto client = client_for_database("")) {
    std::lock_guard lock((*client)->mu);
    if (auto read = (*client)->resolve_types(missing, /*fresh=*/true)) primary_->remember_types(*read);
  }
  if (auto known = primary_->known_types(oids)) return std::move(*known);
  // The catalog connection could not be had: the values are still shown, as
  // unsupported cells named by the type's number, and the next statement
  // asks again.
  std::vector<std::shared_ptr<const PgType>> out;
  out.reserve(oids.size());
  for (std::uint32_t o : oids) {
    auto known = primary_->known_types(std::span(&o, 1));
    out.push_back(known ? std::move(known->front()) : unread_pg_type(o));
  }
  return out;
}

template <class Answer>
core::Result<Answer> PgSession::fetch_page_as(std::uint32_t row_limit) {
  constexpr bool kText = std::is_same_v<Answer, core::PageText>;
  const auto start = Clock::now();
  {
    std::lock_guard run(run_mu_);
    ++fetch_waiting_;
  }
  std::lock_guard lock(primary_mu_);
  // Counted until the page is answered, before the read-ahead can start again.
  struct Waiting {
    PgSession& s;
    ~Waiting() {
      std::lock_guard run(s.run_mu_);
      --s.fetch_waiting_;
    }
  } waiting{*this};
  if (!open_) return core::no_more_rows("query");
  std::unique_ptr<OpenResult> open = std::move(open_);
  begin_run();
  // The time-out bounds the wait for this page, never the pause before it.
  RunWatch watch(*this, deadline_after(Clock::now(), open->timeout_secs));
  Answer answer;
  core::PageBudget budget;
  auto read = [&] {
    if constexpr (kText) {
      if (open->buffered.empty()) answer.json.reserve(open->text_hint);
      TextPage page(answer.json);
      return read_page(primary_->conn(), *open, row_limit, page, kPgPageLimits, &budget, secret());
    } else {
      CellPage page(answer.rows, std::max<std::size_t>(row_limit, open->buffered.size()));
      return read_page(primary_->conn(), *open, row_limit, page, kPgPageLimits, &budget, secret());
    }
  }();
  const bool fired = watch.end();
  const bool user_cancel = end_run();
  if (!read) {
    core::Error e = std::move(read).error();
    classify_cancel(e, fired || open->deadline_fired, user_cancel);
    drain_results(primary_->conn());
    note_transaction_state();
    return e;
  }
  answer.has_more = read->has_more;
  if (answer.has_more) {
    open->deadline_fired = open->deadline_fired || fired;
    open->limit = row_limit;
    open->ahead_as_text = kText;
    if constexpr (kText) open->text_hint = answer.json.size() + answer.json.size() / 16;
    open_ = std::move(open);
    want_read_ahead();
  } else {
    note_transaction_state();
  }
  if constexpr (kText) {
    core::end_row_page_json(answer.json, answer.has_more, elapsed_ms(start));
  } else {
    answer.duration_ms = elapsed_ms(start);
  }
  return answer;
}

core::Result<core::RowPage> PgSession::fetch_page(std::uint32_t row_limit) {
  return fetch_page_as<core::RowPage>(row_limit);
}

core::Result<core::PageText> PgSession::fetch_page_json(std::uint32_t row_limit) {
  return fetch_page_as<core::PageText>(row_limit);
}

core::Result<bool> PgSession::send_cancel() {
  std::shared_ptr<CancelFlight> flight;
  std::uint64_t run = 0;
  {
    std::lock_guard lock(run_mu_);
    // A read-ahead is nothing the user waits for until a fetch does.
    if (!busy_ || (ahead_running_ && fetch_waiting_ == 0)) return false;
    user_cancel_ = true;
    run = run_id_;
    flight = start_cancel();
  }
  core::Result<bool> sent = await_cancel(*flight);
  if (!sent) return sent;
  // The request may have reached the backend before the statement did; it
  // is sent again while the same run goes on.
  cancel_repeats_.start([this, run] {
    std::shared_ptr<CancelFlight> again;
    {
      std::lock_guard lock(run_mu_);
      // A close sends its own request, once.
      if (!busy_ || run_id_ != run || closing_) return false;
      again = start_cancel();
    }
    (void)await_cancel(*again);
    return true;
  });
  return sent;
}

struct PgSession::SideRun {
  // A handle of its own: a close's request may outlive the run.
  PgCancel cancel;
  int pid = 0;
  std::shared_ptr<core::SocketCut> cut;
  bool stream = false;
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu.
  bool ended = false;
  bool cancel_done = false;
  bool cancel_taken = false;
};

Status PgSession::cancel() {
  {
    std::lock_guard lock(streams_mu_);
    for (const auto& run : side_runs_) {
      char err[256];
      (void)PQcancel(run->cancel.get(), err, sizeof err);
    }
    if (!side_runs_.empty()) side_cancels_.fetch_add(1);
  }
  ZV_TRY(send_cancel());
  return core::ok();
}

Status PgSession::cancel_streams() {
  std::lock_guard lock(streams_mu_);
  bool any = false;
  for (const auto& run : side_runs_) {
    if (!run->stream) continue;
    char err[256];
    (void)PQcancel(run->cancel.get(), err, sizeof err);
    any = true;
  }
  if (any) side_cancels_.fetch_add(1);
  return core::ok();
}

std::vector<std::shared_ptr<PgSession::SideRun>> PgSession::cancel_side_runs(
    Clock::time_point deadline) {
  std::vector<std::shared_ptr<SideRun>> runs;
  {
    std::lock_guard lock(streams_mu_);
    side_runs_closed_ = true;
    runs = side_runs_;
  }
  // One request each, on a thread of its own, bounded by the deadline.
  for (const auto& run : runs) {
    std::thread([run, deadline] {
      const CancelOutcome outcome =
          send_cancel_request(run->cancel.get(), run->pid, deadline, nullptr);
      {
        std::lock_guard lock(run->mu);
        run->cancel_done = true;
        run->cancel_taken = outcome == CancelOutcome::taken;
      }
      run->cv.notify_all();
    }).detach();
  }
  return runs;
}

void PgSession::end_side_runs(const std::vector<std::shared_ptr<SideRun>>& runs,
                              Clock::time_point deadline) {
  for (const auto& run : runs) {
    std::unique_lock lock(run->mu);
    run->cv.wait_until(lock, deadline,
                       [&] { return run->ended || (run->cancel_done && !run->cancel_taken); });
    // The blocked read returns on a cut socket; the run unwinds.
    if (!run->ended && run->cut) run->cut->cut();
    // The request's thread is done by the deadline.
    run->cv.wait_until(lock, deadline, [&] { return run->cancel_done; });
  }
}

core::Result<core::QueryResult> PgSession::run_whole(std::string_view sql,
                                                     const core::Params& params,
                                                     std::uint32_t timeout_secs) {
  PGconn* conn = primary_->conn();
  begin_run();
  RunWatch watch(*this, deadline_after(Clock::now(), timeout_secs));
  OpenResult open;
  auto run = [&]() -> core::Result<core::QueryResult> {
    ZV_ASSIGN_OR_RETURN(Prepared prepared, prepare_statement(*primary_, sql, params.size(), secret()));
    ZV_TRY(send_prepared(*primary_, params, true, secret()));
    open.types = prepared.types;
    core::QueryResult result;
    result.columns = std::move(prepared.columns);
    CellPage rows(result.rows, core::kExplainRowLimit);
    ZV_ASSIGN_OR_RETURN(PageOutcome page, read_page(conn, open, core::kExplainRowLimit, rows,
                                                    kPgNoLimits, nullptr, secret()));
    // Rows past the limit are not read.
    if (page.has_more) {
      open.lookahead.reset();
      drain_results(conn);
    }
    return result;
  };
  auto result = run();
  const bool fired = watch.end();
  const bool user_cancel = end_run();
  if (!result) {
    classify_cancel(result.error(), fired, user_cancel);
    drain_results(conn);
  }
  note_transaction_state();
  return result;
}

core::Result<core::QueryPlan> PgSession::explain(std::string_view sql, const core::Params& params,
                                                 bool analyze, std::uint32_t timeout_secs) {
  const std::uint32_t timeout = core::clamp_timeout(timeout_secs);
  const std::unique_lock lock = lock_to_close();
  if (primary_closed_) return session_closed();
  ZV_TRY(close_open_result(deadline_after(Clock::now(), timeout)));
  ZV_TRY(keep_read_only(""));
  auto plan = core::default_explain(*this, sql, params, analyze, timeout,
                                    transaction_state() != PgTxState::automatic,
                                    [&](std::string_view text, const core::Params& values) {
                                      return run_whole(text, values, timeout);
                                    });
  // The plan's notices belong to no statement of the user's.
  primary_->notices().clear();
  // An analysed plan ran the statement.
  ZV_TRY(keep_read_only(sql));
  return plan;
}

core::Result<std::shared_ptr<PgClient>> PgSession::client_for_database(std::string_view database) {
  // A closed session opens nothing.
  if (closing()) return session_closed();
  const std::string name(database.empty() ? std::string_view(server_.database) : database);
  auto find = [&]() -> std::shared_ptr<PgClient> {
    for (auto it = catalog_clients_.begin(); it != catalog_clients_.end(); ++it) {
      if (it->first == name && it->second->is_open()) {
        catalog_clients_.splice(catalog_clients_.end(), catalog_clients_, it);
        return catalog_clients_.back().second;
      }
    }
    return nullptr;
  };
  {
    std::lock_guard lock(catalog_mu_);
    if (auto c = find()) return c;
  }
  auto opened =
      open_pg_client(request_, name, ConnPurpose::Catalog, core::kEditLockTimeout, &openings_);
  if (!opened) return openings_.ended() ? session_closed() : std::move(opened).error();
  std::shared_ptr<PgClient> fresh(std::move(*opened));
  std::lock_guard lock(catalog_mu_);
  // The close ends the openings before it takes the catalog connections.
  if (openings_.ended()) return session_closed();
  if (auto c = find()) return c;
  catalog_clients_.remove_if([&](const auto& e) { return e.first == name || !e.second->is_open(); });
  const std::size_t pool = std::max<std::uint32_t>(request_.profile->options.pool_size, 1);
  while (catalog_clients_.size() >= pool) catalog_clients_.pop_front();
  catalog_clients_.emplace_back(name, fresh);
  return fresh;
}

core::Result<core::QueryResult> PgSession::run_query(std::string_view database,
                                                     std::string_view sql,
                                                     const core::Params& params,
                                                     const core::CellLimits& limits) {
  ZV_ASSIGN_OR_RETURN(std::shared_ptr<PgClient> client, client_for_database(database));
  // Operations may share a catalog connection; libpq serves one at a time.
  std::lock_guard lock(client->mu);
  const auto start = Clock::now();
  ZV_ASSIGN_OR_RETURN(Prepared prepared, prepare_statement(*client, sql, params.size(), secret()));
  ZV_TRY(send_prepared(*client, params, false, secret()));
  core::QueryResult out;
  out.columns = std::move(prepared.columns);
  const PgCellLimits cell_limits{limits.text, limits.binary_head};
  std::optional<Error> failure;
  std::string tag;
  while (PgResult r{PQgetResult(client->conn())}) {
    const ExecStatusType st = PQresultStatus(r.get());
    if (st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK) {
      for (int i = 0; i < PQntuples(r.get()); ++i) out.rows.push_back(row_cells(r.get(), i, prepared.types, cell_limits));
      tag = PQcmdStatus(r.get());
    } else if (!failure) {
      failure = map_pg_error(failure_from_result(r.get(), client->conn()), secret());
    }
  }
  if (server_read_only_ && read_only_lifted(client->conn(), sql)) {
    (void)restore_read_only(client->conn());
    return Error::read_only();
  }
  if (failure) return *failure;
  out.command = core::command_word(sql, core::SqlFlavor::postgres);
  if (out.columns.empty()) out.affected = affected_from_tag(tag);
  out.duration_ms = elapsed_ms(start);
  return out;
}

Status PgSession::run_stream(std::string_view database, std::string_view sql,
                             const core::Params& params, core::RowSink& sink) {
  if (closing()) return session_closed();
  auto opened =
      open_pg_client(request_, database.empty() ? std::string_view(server_.database) : database,
                     ConnPurpose::Export, core::kEditLockTimeout, &openings_);
  if (!opened) return closing() ? session_closed() : std::move(opened).error();
  const std::unique_ptr<PgClient> client = std::move(*opened);
  const OwnWhileBusy own(*this, *client, "Zorvantis (export)");
  PgCancel stream_cancel(PQgetCancel(client->conn()));
  const ReachedByCancel reached(*this, *client, true);
  if (!reached.admitted()) return session_closed();
  // A close cuts the stream's socket under the read: the session's error, not the cut's.
  Status streamed = stream_on(*client, sql, params, sink, stream_cancel.get());
  if (!streamed && client->socket_cut().was_cut()) return session_closed();
  return streamed;
}

Status PgSession::stream_on(PgClient& conn, std::string_view sql, const core::Params& params,
                            core::RowSink& sink, PGcancel* stream_cancel) {
  PgClient* client = &conn;
  ZV_ASSIGN_OR_RETURN(Prepared prepared, prepare_statement(*client, sql, params.size(), secret()));
  ZV_TRY(send_prepared(*client, params, true, secret()));
  // A cancel that came between the statement's preparing and its sending
  // found nothing running on the server.
  if (sink.cancelled() && stream_cancel) {
    char err[256];
    (void)PQcancel(stream_cancel, err, sizeof err);
  }
  // A file writer takes the values as text, with no cells in between.
  if (auto* text = dynamic_cast<core::TextRowSink*>(&sink);
      text != nullptr && text->takes_text() && !prepared.columns.empty()) {
    return stream_text(*client, prepared, *text);
  }
  std::vector<core::Row> batch;
  batch.reserve(kStreamBatchRows);
  while (PgResult r{PQgetResult(client->conn())}) {
    switch (PQresultStatus(r.get())) {
      case PGRES_SINGLE_TUPLE:
        batch.push_back(row_cells(r.get(), 0, prepared.types, kPgNoLimits));
        if (batch.size() == kStreamBatchRows) {
          // An error of the sink ends the stream; the connection ends with it.
          ZV_TRY(sink.push_batch(prepared.columns, std::move(batch)));
          batch = {};
          batch.reserve(kStreamBatchRows);
        }
        break;
      case PGRES_TUPLES_OK:
      case PGRES_COMMAND_OK:
        break;
      default:
        return map_pg_error(failure_from_result(r.get(), client->conn()), secret());
    }
  }
  return sink.push_batch(prepared.columns, std::move(batch));
}

// The rows written straight to text, as the sink would write their cells.
Status PgSession::stream_text(PgClient& client, const Prepared& prepared, core::TextRowSink& sink) {
  core::TextRows batch;
  batch.width = prepared.columns.size();
  const bool kinds = sink.wants_kinds();
  std::optional<core::Cell> unsupported;
  std::size_t rows = 0;
  while (PgResult r{PQgetResult(client.conn())}) {
    switch (PQresultStatus(r.get())) {
      case PGRES_SINGLE_TUPLE:
        for (int c = 0; c < static_cast<int>(batch.width); ++c) {
          const bool null = PQgetisnull(r.get(), 0, c) != 0;
          const PgType& type = *prepared.types[static_cast<std::size_t>(c)];
          const auto* raw = reinterpret_cast<const std::uint8_t*>(PQgetvalue(r.get(), 0, c));
          const auto len = static_cast<std::size_t>(PQgetlength(r.get(), 0, c));
          if (!kinds) {
            if (!null) append_pg_cell_text(batch.text, type, raw, len);
            batch.end_field(null);
            continue;
          }
          const std::uint8_t kind =
              null ? std::uint8_t{0} : append_pg_cell_text(batch.text, type, raw, len, unsupported);
          if (unsupported) {
            batch.unsupported.emplace_back(batch.ends.size(), std::move(*unsupported));
            unsupported.reset();
          }
          batch.end_field(null, kind);
        }
        if (++rows == kStreamBatchRows) {
          // An error of the sink ends the stream; the connection ends with it.
          ZV_TRY(sink.push_text_batch(prepared.columns, batch));
          batch.clear();
          rows = 0;
        }
        break;
      case PGRES_TUPLES_OK:
      case PGRES_COMMAND_OK:
        break;
      default:
        return map_pg_error(failure_from_result(r.get(), client.conn()), secret());
    }
  }
  return sink.push_text_batch(prepared.columns, batch);
}

PgSession::ReachedByCancel::ReachedByCancel(PgSession& session, const PgClient& client, bool stream)
    : s_(session) {
  auto run = std::make_shared<SideRun>();
  run->cancel.reset(PQgetCancel(client.conn()));
  run->pid = client.backend_pid();
  run->cut = client.shared_socket_cut();
  run->stream = stream;
  std::lock_guard lock(s_.streams_mu_);
  if (s_.side_runs_closed_ || !run->cancel) return;
  s_.side_runs_.push_back(run);
  run_ = std::move(run);
}

PgSession::ReachedByCancel::~ReachedByCancel() {
  if (!run_) return;
  {
    std::lock_guard lock(s_.streams_mu_);
    std::erase(s_.side_runs_, run_);
  }
  {
    std::lock_guard lock(run_->mu);
    run_->ended = true;
    // The socket goes with its connection, whoever still holds the run.
    run_->cut.reset();
  }
  run_->cv.notify_all();
}

PgSession::OwnWhileBusy::OwnWhileBusy(PgSession& session, const PgClient& client,
                                      std::string_view application)
    : s_(session), pid_(client.backend_pid()) {
  std::lock_guard lock(s_.own_mu_);
  s_.busy_own_.push_back({pid_, std::string(application)});
}

PgSession::OwnWhileBusy::~OwnWhileBusy() {
  std::lock_guard lock(s_.own_mu_);
  auto it = std::ranges::find_if(s_.busy_own_, [&](const core::OwnProcess& p) { return p.pid == pid_; });
  if (it != s_.busy_own_.end()) s_.busy_own_.erase(it);
}

std::vector<core::OwnProcess> PgSession::own_processes() {
  // CockroachDB and Redshift number their sessions otherwise than the
  // connection's start-up reply does.
  if (variant_ != PgVariant::Postgres && variant_ != PgVariant::Greenplum) return {};
  std::vector<core::OwnProcess> out;
  if (primary_pid_ != 0) out.push_back({primary_pid_, "Zorvantis"});
  {
    std::lock_guard lock(catalog_mu_);
    for (const auto& [name, client] : catalog_clients_) {
      if (client->is_open()) out.push_back({client->backend_pid(), "Zorvantis (catalog)"});
    }
  }
  {
    std::lock_guard lock(edit_mu_);
    if (edit_client_ && edit_client_->is_open()) out.push_back({edit_client_->backend_pid(), "Zorvantis (edit)"});
  }
  std::lock_guard lock(own_mu_);
  out.insert(out.end(), busy_own_.begin(), busy_own_.end());
  return out;
}

template <class Run>
core::Result<std::vector<std::uint64_t>> PgSession::on_edit_client(std::string_view database, Run&& run) {
  const std::string name(database.empty() ? std::string_view(server_.database) : database);
  std::unique_ptr<PgClient> client;
  {
    std::lock_guard lock(edit_mu_);
    client = std::move(edit_client_);
  }
  if (client && (client->database() != name || Clock::now() - client->last_used >= kEditIdleLimit ||
                 !client->is_open())) {
    client.reset();
  }
  if (!client) {
    if (closing()) return session_closed();
    auto opened =
        open_pg_client(request_, name, ConnPurpose::Edit, edit_lock_timeout_.load(), &openings_);
    if (!opened) return closing() ? session_closed() : std::move(opened).error();
    client = std::move(*opened);
  }
  const OwnWhileBusy own(*this, *client, "Zorvantis (edit)");
  // The user's cancel and the close reach a save that waits on a lock as well.
  const ReachedByCancel reached(*this, *client);
  if (!reached.admitted()) return session_closed();
  const std::uint64_t cancels_before = side_cancels_.load();
  EditBatch conn(*client, secret());
  core::BatchWords words;
  words.begin = "START TRANSACTION";
  // On failure the batch is rolled back and the connection ends with `client`.
  auto ran = run(conn, words);
  // A close cuts the batch's socket under the read: the session's error, not the cut's.
  if (!ran) return client->socket_cut().was_cut() ? session_closed() : std::move(ran).error();
  std::vector<std::uint64_t> counts = std::move(*ran);
  // A cancel that came as the batch ended could still reach the connection's
  // next statement: such a connection is not kept.
  if (side_cancels_.load() != cancels_before) return counts;
  client->last_used = Clock::now();
  std::lock_guard lock(edit_mu_);
  edit_client_ = std::move(client);
  return counts;
}

core::Result<std::vector<std::uint64_t>> PgSession::run_batch(std::string_view database,
                                                              std::vector<core::BatchStatement> batch) {
  return on_edit_client(database, [&](core::BatchConnection& conn, const core::BatchWords& words) {
    return core::run_batch_in_transaction(conn, std::move(batch), words);
  });
}

core::Result<std::vector<std::uint64_t>> PgSession::run_batch_source(std::string_view database,
                                                                     core::BatchSource& source) {
  return on_edit_client(database, [&](core::BatchConnection& conn, const core::BatchWords& words) {
    // on_edit_client runs every batch on an EditBatch.
    // A cancel that lands between two statements finds none running: the
    // batch sees it before drawing the next.
    const std::uint64_t cancels_before = side_cancels_.load();
    return static_cast<EditBatch&>(conn).run_pipelined(
        source, words, [&] { return side_cancels_.load() != cancels_before; });
  });
}

Status PgSession::close() {
  // Everything below fits in one deadline, whatever the peer does: past it,
  // or once the cancel is refused, the editor's connection is cut, so that
  // the statement's blocked read returns and its lock comes free.
  const auto deadline = Clock::now() + core::kCloseDeadline;
  {
    std::lock_guard lock(ahead_mu_);
    ahead_stop_ = true;
  }
  std::shared_ptr<CancelFlight> flight;
  {
    std::lock_guard lock(run_mu_);
    closing_ = true;
    // One request, sent once: the statement or read-ahead under way stops.
    if (busy_) flight = start_cancel(deadline);
  }
  // Openings under way end at once; the runs on connections of their own
  // (an export, an edit batch) are asked to stop now and ended by the
  // deadline, once the editor's connection has had its turn.
  openings_.end();
  close_catalog_clients();
  const std::vector<std::shared_ptr<SideRun>> side_runs = cancel_side_runs(deadline);
  core::SocketCut& socket = primary_->socket_cut();
  closers_waiting_.fetch_add(1);
  std::unique_lock lock(primary_mu_, std::defer_lock);
  if (!lock.try_lock()) {
    bool refused = false;
    if (flight) {
      std::unique_lock fl(flight->mu);
      flight->cv.wait_until(fl, deadline, [&] { return flight->done; });
      refused = flight->done && !flight->sent;
    }
    if (refused || !lock.try_lock_until(deadline)) {
      socket.cut();
      // The read returns at once on a cut socket; the statement unwinds.
      (void)lock.try_lock_for(kCutUnwinds);
    }
  }
  closers_waiting_.fetch_sub(1);
  end_side_runs(side_runs, deadline);
  // A statement that still holds the connection past the cut keeps it until
  // it unwinds; the session's destructor frees it then.
  if (!lock.owns_lock() || primary_closed_) return core::ok();
  // The editor's connection holds the user's transaction and its locks: it
  // ends here, not when the last command holding the session lets go.
  PGconn* conn = primary_->conn();
  const PGTransactionStatusType status = PQtransactionStatus(conn);
  const bool in_transaction = status == PQTRANS_INTRANS || status == PQTRANS_INERROR;
  // What the close ends on the server, which it then sees gone.
  const bool ends_work = flight || open_ || in_transaction;
  if (open_ && !socket.was_cut()) {
    // The rest of the rows stop on the server, whose backend then reads the
    // Terminate; the backend's exit rolls back what the result kept open.
    std::lock_guard run(run_mu_);
    (void)start_cancel(deadline);
  } else if (in_transaction && !socket.was_cut() && !rolled_back_within(conn, deadline)) {
    // The server releases the locks before it answers; a bare close would
    // leave them to the backend's exit.
    socket.cut();
  }
  open_.reset();
  primary_->finish_keeping_socket();
  if (ends_work && !socket.was_cut()) wait_until_ended(deadline);
  socket.release();
  primary_closed_ = true;
  tx_.store(static_cast<std::uint8_t>(PgTxState::automatic));
  std::lock_guard edit(edit_mu_);
  edit_client_.reset();
  return core::ok();
}

bool PgSession::closing() {
  std::lock_guard lock(run_mu_);
  return closing_;
}

void PgSession::wait_until_ended(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() > 0) (void)primary_->socket_cut().ended_within(left);
}

void PgSession::close_catalog_clients() {
  std::list<std::pair<std::string, std::shared_ptr<PgClient>>> clients;
  {
    std::lock_guard lock(catalog_mu_);
    clients.swap(catalog_clients_);
  }
  for (auto& [name, client] : clients) {
    // An idle one is ended by its destructor (Terminate); one in use would
    // wait for its peer with no end.
    std::unique_lock in_use(client->mu, std::try_to_lock);
    if (!in_use.owns_lock()) client->socket_cut().cut();
  }
}

template <class F>
auto PgSession::with_catalog(std::string_view database, F&& read) {
  using Answer = std::invoke_result_t<F, CatalogContext&>;
  auto client = client_for_database(database);
  if (!client) return Answer(std::move(client).error());
  // Catalog reads share the connection; libpq serves one at a time.
  std::lock_guard lock((*client)->mu);
  CatalogContext ctx{**client, catalog_flags(**client, variant_, pre_v10_), secret()};
  Answer answer(read(ctx));
  // A close cuts the connection under the read: the session's error, not the cut's.
  if (!answer && (*client)->socket_cut().was_cut()) return Answer(session_closed());
  return answer;
}

core::Result<std::vector<core::TreeNode>> PgSession::list_children(const std::optional<core::ObjectRef>& parent) {
  std::string_view database;
  if (parent) {
    switch (parent->kind) {
      case core::ObjectKind::database: database = parent->name; break;
      case core::ObjectKind::schema:
      case core::ObjectKind::group:
      case core::ObjectKind::table:
      case core::ObjectKind::materialized_view: database = parent->database; break;
      default:
        // Leaves: nothing to ask the server.
        return std::vector<core::TreeNode>{};
    }
  }
  return with_catalog(database, [&](CatalogContext& ctx) {
    const std::string name = database.empty() ? server_.database : std::string(database);
    if (variant_ == PgVariant::Redshift) return redshift_children(ctx, parent, server_.database);
    return catalog_children(ctx, parent, name, server_.database);
  });
}

core::Result<std::vector<core::TreeNode>> PgSession::search_objects(std::string_view query, std::uint32_t limit) {
  return with_catalog("", [&](CatalogContext& ctx) {
    if (variant_ == PgVariant::Redshift) return redshift_search(ctx, server_.database, query, limit);
    return catalog_search(ctx, server_.database, query, limit);
  });
}

core::Result<core::TableStructure> PgSession::table_structure(const core::ObjectRef& object) {
  return with_catalog(object.database, [&](CatalogContext& ctx) {
    if (variant_ == PgVariant::Redshift) return redshift_table_structure(ctx, object);
    return read_table_structure(ctx, object);
  });
}

core::Result<std::string> PgSession::table_ddl(const core::ObjectRef& object) {
  return with_catalog(object.database, [&](CatalogContext& ctx) {
    if (variant_ == PgVariant::Redshift) return redshift_object_definition(ctx, object);
    if (variant_ == PgVariant::Greenplum) return greenplum_table_definition(ctx, object, pre_v10_);
    return object_definition(ctx, object);
  });
}

core::Result<core::ObjectDependencies> PgSession::object_dependencies(const core::ObjectRef& object) {
  return with_catalog(object.database, [&](CatalogContext& ctx) {
    if (variant_ == PgVariant::Redshift) return redshift_dependencies(ctx, object);
    return catalog_dependencies(ctx, object);
  });
}

core::Result<core::SchemaModel> PgSession::schema_model(std::string_view database,
                                                        const std::optional<std::string>& schema) {
  return with_catalog(database, [&](CatalogContext& ctx) {
    const std::string_view name = database.empty() ? std::string_view(server_.database) : database;
    if (variant_ == PgVariant::Redshift) return redshift_schema_model(ctx, name, schema);
    return catalog_schema_model(ctx, name, schema);
  });
}

core::Result<core::RowCount> PgSession::row_count(const core::ObjectRef& object) {
  return with_catalog(object.database, [&](CatalogContext& ctx) {
    if (variant_ == PgVariant::Redshift) return redshift_row_count(ctx, object);
    return catalog_row_count(ctx, object);
  });
}

}  // namespace zv::engines::postgres
