#pragma once

// The session's query thread (core/query_thread.h): it owns the query
// connection, runs the editor's statements one request at a time and keeps the
// open result between pages.
// While no request waits it reads the next page of a reading statement's
// result ahead, so that a fetch finds its rows converted. The statement state
// it shares with cancel, close and the session's one watchdog lives in
// `RunningStatement`.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/adapter.h"
#include "core/query_thread.h"
#include "engines/duckdb/handles.h"

namespace zv::engines::duckdb {

/// DuckDB forgets an interrupt that arrives before its statement starts
/// executing; one asked for is repeated this often while the statement runs.
inline constexpr std::chrono::milliseconds kInterruptRepeat{100};

/// The statement in progress on the query connection. Everything is guarded
/// by `mu`; nothing holds it while a statement runs.
struct RunningStatement {
  using Clock = std::chrono::steady_clock;

  std::mutex mu;
  std::condition_variable changed;
  /// The query connection, for interrupts from other threads; cleared by the
  /// thread before it disconnects.
  duckdb_connection connection = nullptr;
  std::uint64_t generation = 0;
  std::optional<std::string> statement;
  Clock::time_point started{};
  bool busy = false;
  bool timed_out = false;
  std::optional<Clock::time_point> deadline;
  /// The generation whose interrupt is repeated; 0 for none.
  std::uint64_t interrupting = 0;
  bool stopping = false;
  /// Requests are numbered as they are sent. A cancel stops every request
  /// sent before it that has not been answered: the one that runs, and those
  /// the thread has not begun, which then answer cancelled without running.
  std::uint64_t submitted = 0;
  std::uint64_t answered = 0;
  std::uint64_t cancelled_through = 0;
  /// The thread reads the open result ahead; nobody waits for it, so a cancel
  /// does not stop it, but the statement's deadline does.
  bool reading_ahead = false;
  /// The last request after which the next page was in, read ahead or
  /// already there (or the result over); what waits for the reading watches it.
  std::uint64_t next_page_ready_after = 0;

  /// Interrupts what runs and keeps interrupting it until it ends; false when
  /// nothing runs. Caller holds `mu`.
  bool interrupt_locked();
  /// `interrupt_locked`, and marks every request sent and not yet answered
  /// as stopped; false when there was none. Caller holds `mu`.
  bool cancel_locked();
};

struct QueryRequest;

class QueryThread : private core::QueryThreadBase<QueryThread, QueryRequest> {
 public:
  /// Starts the thread and the watchdog, which own `conn` from now on.
  static core::Result<std::unique_ptr<QueryThread>> start(Connection conn);
  /// Stops both threads (see `shutdown`).
  ~QueryThread();

  QueryThread(const QueryThread&) = delete;
  QueryThread& operator=(const QueryThread&) = delete;

  /// Runs one statement; limits already clamped. `cells` cuts the values of
  /// this statement's pages.
  core::Result<core::QueryResult> execute(std::string sql, core::Params params, std::uint32_t limit,
                                          std::uint32_t timeout_secs,
                                          const core::CellLimits& cells = {});
  /// The next page of the open result; the thread clamps `limit`.
  core::Result<core::RowPage> fetch_more(std::uint32_t limit);
  /// The next page as the JSON text `to_json(RowPage)` gives, written on the
  /// query thread without cells for the common types.
  core::Result<core::PageText> fetch_more_json(std::uint32_t limit);
  /// Interrupts the running statement; false when none runs. Any thread.
  bool cancel();
  /// Interrupts what runs, refuses what waits with "The session is closed.",
  /// joins both threads and closes the connection. Idempotent; any thread
  /// but the query thread.
  void shutdown();

  std::shared_ptr<RunningStatement> running() const { return running_; }

  /// What the connection said of its transaction after the last statement
  /// failed; unknown after a success, where the statement's words tell.
  enum class TxAfterFailure : std::uint8_t { unknown, none, open, aborted };
  TxAfterFailure tx_after_failure() const { return tx_after_failure_.load(); }

 private:
  friend class core::QueryThreadBase<QueryThread, QueryRequest>;
  using Request = QueryRequest;
  struct OpenResult;

  QueryThread() = default;
  // What the shared thread asks of this engine (see QueryThreadBase).
  void on_queued(Request& r, bool first);
  void on_dequeued(const Request*) {}
  void on_closed() {}
  void handle(Request& r);
  void after_throw(Request& r);
  void thread_ended();
  void watch();
  void interrupt_running();
  void stop_watchdog();
  void after_stop();

  void handle_execute(Request& r);
  void handle_fetch(Request& r);
  void handle_fetch_text(Request& r);
  bool wants_read_ahead() const;
  void read_ahead();
  void note_next_page_ready();
  /// Records the statement as running; false, with the request answered as
  /// far as the record goes, when a cancel stopped it before it began.
  bool begin(std::uint64_t ticket, const std::string& sql, std::uint32_t timeout_secs);
  /// For a request answered without running a statement.
  void mark_answered(std::uint64_t ticket);
  template <class T>
  core::Result<T> finish(core::Result<T> outcome, std::uint64_t ticket, std::uint32_t timeout_secs);
  core::Result<bool> read_page(OpenResult& open, std::uint32_t limit, std::vector<core::Row>& rows);
  core::Result<bool> read_page_text(OpenResult& open, std::uint32_t limit, std::string& out);
  core::Result<bool> buffer_chunk(OpenResult& open);

  /// After a failed statement: whether a transaction outlived it, and
  /// whether the server still takes statements in it.
  void read_transaction_after_failure();

  Connection conn_;                   // used only by the query thread
  std::atomic<TxAfterFailure> tx_after_failure_{TxAfterFailure::unknown};
  std::unique_ptr<OpenResult> open_;  // query thread only
  std::shared_ptr<RunningStatement> running_ = std::make_shared<RunningStatement>();
};

}  // namespace zv::engines::duckdb
