#pragma once

// The session's query thread (core/query_thread.h): it owns the query
// connection, runs the editor's statements one request at a time and keeps the
// open result between pages. A statement that finds the thread idle and
// nothing queued runs on the caller's thread instead. While no request waits it
// reads the next page of a read-only result ahead, so that the rows are ready
// when the client asks.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/adapter.h"
#include "core/query_thread.h"
#include "engines/sqlite/client_internal.h"

namespace zv::engines::sqlite {

/// A result that answered pages of this many bytes, or held this much read
/// ahead, returns the freed heap to the system when it closes.
inline constexpr std::size_t kTrimAfterBytes = 32 * 1024 * 1024;

struct QueryRequest;

class QueryThread : private core::QueryThreadBase<QueryThread, QueryRequest> {
 public:
  /// Starts the thread and its watchdog, which own `conn` from now on.
  static core::Result<std::unique_ptr<QueryThread>> start(Db conn);
  /// Stops both threads (see `shutdown`).
  ~QueryThread();

  QueryThread(const QueryThread&) = delete;
  QueryThread& operator=(const QueryThread&) = delete;

  /// Runs one statement; limits already clamped.
  core::Result<core::QueryResult> execute(std::string sql, core::Params params, std::uint32_t limit,
                                          std::uint32_t timeout_secs);
  /// The next page of the open result.
  core::Result<core::RowPage> fetch_more(std::uint32_t limit);
  /// The same page as its JSON text (`to_json` of fetch_more's page).
  core::Result<core::PageText> fetch_more_json(std::uint32_t limit);
  /// Finalises the open result, if any (before a restore overwrites the file).
  core::Status release_result();
  /// Interrupts the running statement; false when none runs. Any thread.
  /// A statement that has not begun stepping stops at its first steps.
  bool cancel();
  /// Interrupts what runs, refuses what waits with "The session is closed.",
  /// ends both threads and closes the connection. Idempotent; any thread but
  /// the query thread.
  void shutdown();

  /// A seam for tests: runs on the statement's thread once it is marked
  /// running and before it steps. Set before the first request.
  void set_after_arm_for_testing(std::function<void()> hook) { after_arm_ = std::move(hook); }
  /// A seam for tests: runs on the query thread when a read-ahead stops with
  /// nothing more to read for now (the result is in, or as much of it as may
  /// be held), not when a request stopped it. Set before the first request.
  void set_read_ahead_rested_for_testing(std::function<void()> hook) {
    read_ahead_rested_ = std::move(hook);
  }

  /// True while an open result's statement is not finished: it holds the
  /// file's read lock (a result too large to be kept in memory). Any thread.
  bool holds_file();
  /// SQLite's own word after the last statement: false in autocommit mode,
  /// true while a transaction (BEGIN or an outer SAVEPOINT) is open. Any thread.
  bool in_transaction() const { return in_transaction_.load(); }

 private:
  friend class core::QueryThreadBase<QueryThread, QueryRequest>;
  using Request = QueryRequest;
  struct OpenResult;

  QueryThread() = default;
  // What the shared thread asks of this engine (see QueryThreadBase).
  void on_queued(Request& r, bool first);
  void on_dequeued(const Request* next);
  void on_closed();
  void handle(Request& r);
  void after_throw(Request&) {}
  void thread_ended();
  void watch();
  void interrupt_running();
  void stop_watchdog();
  void after_stop();

  void handle_execute(Request& r);
  void handle_fetch(Request& r);
  void handle_fetch_text(Request& r);
  void arm(std::uint32_t timeout_secs, bool cancellable = true);
  template <class T>
  core::Result<T> finish(core::Result<T> outcome, std::uint32_t timeout_secs);
  /// Takes the rows of the next page of `limit`, handing each to `take`.
  template <class Take>
  core::Result<bool> fill_page(OpenResult& open, std::uint32_t limit, Take&& take);
  core::Result<bool> read_page(OpenResult& open, std::uint32_t limit, std::vector<core::Row>& rows);
  /// The page's rows written after kRowPageJsonHead into `out`.
  core::Result<bool> read_page_text(OpenResult& open, std::uint32_t limit, std::string& out);
  core::Result<bool> buffer_row(OpenResult& open);
  bool wants_read_ahead();
  void close_result();
  void read_ahead();
  /// Brings `holds_file_` up to date with `open_`.
  void note_held();
  static int preempted(void* self);
  static int stopped(void* self);

  // Used by the query thread, or by a caller while it has borrowed them.
  Db conn_;
  bool last_timed_out_ = false;  // the last run met its deadline
  std::unique_ptr<OpenResult> open_;

  // Read by the read-ahead without the lock, set under the queue's: the first
  // waiting request closes the open result (or the thread stops), so a
  // read-ahead step may be abandoned.
  std::atomic<bool> preempt_ = false;

  // The statement state shared by the thread (arm, finish), the watchdog and
  // cancel. Guarded by control_mu_. `interrupt_` is cleared before the
  // connection closes, so a late interrupt never touches a closed handle.
  std::mutex control_mu_;
  std::condition_variable control_cv_;
  sqlite3* interrupt_ = nullptr;
  std::uint64_t generation_ = 0;
  bool running_ = false;
  bool timed_out_ = false;
  bool cancellable_ = false;  // the user's cancel reaches what runs
  // Set with every interrupt of the run and cleared by arm. SQLite ignores an
  // interrupt that comes before the statement steps; the progress handler
  // reads this and stops the statement at its first steps instead.
  std::atomic<bool> stop_ = false;
  // Set on the query thread before a statement's answer goes out.
  std::atomic<bool> in_transaction_ = false;
  std::function<void()> after_arm_;          // the thread that runs the statement
  std::function<void()> read_ahead_rested_;  // the query thread
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  // When the watchdog's current wait ends by itself (max: it waits for a call).
  std::chrono::steady_clock::time_point wakes_at_ = std::chrono::steady_clock::time_point::max();
  bool stopping_ = false;

  std::mutex held_mu_;
  bool holds_file_ = false;  // guarded by held_mu_
};

}  // namespace zv::engines::sqlite
