#pragma once

// The query worker: one thread per session that alone uses the editor's
// connection, serving execute and fetch-more requests from a bounded queue,
// keeping the open result between pages, and stopping a statement by a TDS
// Attention when it is cancelled or runs out of time.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/adapter.h"

namespace zv::core {
class SocketCut;
}

namespace zv::engines::sqlserver {

class TdsConnection;

/// Requests that may wait in the queue while one runs.
inline constexpr std::size_t kWorkerQueueRoom = 8;
/// How long FreeTDS may wait for a stopped statement's acknowledgement before
/// the connection is given up (and the next request logs in again).
inline constexpr std::chrono::seconds kAttentionGrace{5};
/// How long the read of the transaction state after a statement may take.
inline constexpr std::chrono::seconds kTransactionProbeTime{10};
/// The limits of cells on an editor page.
inline constexpr std::size_t kPageTextLimit = 262'144;
inline constexpr std::size_t kPageBinaryLimit = 32;

/// Shared by the session and its worker; safe from any thread.
struct CancelState {
  /// A statement or page read is in flight.
  std::atomic<bool> running{false};
  /// A result is open between pages.
  std::atomic<bool> result_open{false};
  std::atomic<bool> cancel_requested{false};
  /// What the server said of the editor connection's transaction after the
  /// last statement, when it failed or its text touches a transaction: 1
  /// open, 0 none (also when the connection went with it), -1 not asked.
  std::atomic<int> transaction{-1};
};

/// Whether the text may change the transaction count: a BEGIN TRAN,
/// COMMIT, ROLLBACK or SAVE TRAN anywhere in the batch, or a procedure call
/// (EXEC, or a name alone as the batch's first statement) or a block of
/// statements the classifier does not know, which may hold any of them.
bool touches_transaction(std::string_view sql);

/// What a `SET IMPLICIT_TRANSACTIONS ON|OFF` in the text sets it to (the
/// last one of the batch); nullopt when the text sets it nowhere.
std::optional<bool> sets_implicit_transactions(std::string_view sql);

/// Whether the statement text answers rows: its first statement is not an
/// INSERT, UPDATE, DELETE or MERGE, or it has an OUTPUT clause.
bool returns_rows(std::string_view sql);

class QueryWorker {
 public:
  /// Starts the thread; it owns `conn` from now on.
  QueryWorker(std::unique_ptr<TdsConnection> conn, core::ConnectionRequest target,
              std::shared_ptr<CancelState> cancel);
  /// Closes the queue and stops a running statement; the thread drops any
  /// open result, closes its connection and ends. Waits for it.
  ~QueryWorker();
  /// As the destructor: requests still queued are answered "The session is
  /// closed.", the running one is stopped, an open transaction is rolled
  /// back and the connection closed before this returns. Idempotent; call
  /// it from no more than one thread at a time.
  void close();
  /// As `close`, within `deadline` whatever the peer does: past it the
  /// connection's socket is cut, so that the thread's blocked read returns.
  /// When the close ends something (`ends_work`: a statement or an open
  /// result; or a transaction the worker saw open), the server's close of
  /// the connection is waited for within the deadline.
  void close(std::chrono::steady_clock::time_point deadline, bool ends_work);

  /// Waits for queue room (8) and for the reply.
  core::Result<core::QueryResult> execute(std::string_view sql, const core::Params& params,
                                          std::uint32_t limit, std::uint32_t timeout_secs);
  core::Result<core::RowPage> fetch_more(std::uint32_t limit);
  /// Runs `on_sql`, the statement under the time limit and cancel, then
  /// `off_sql` either way; answers the texts of every non-NULL value the
  /// statement returned, in order.
  core::Result<std::vector<std::string>> explain_texts(std::string_view on_sql,
                                                       std::string_view sql,
                                                       const core::Params& params,
                                                       std::string_view off_sql,
                                                       std::uint32_t timeout_secs);

  /// Requests waiting in the queue now (for tests).
  std::size_t queued() const;

  struct Request;

 private:
  void close_within(std::optional<std::chrono::steady_clock::time_point> deadline, bool ends_work);
  bool push(std::unique_ptr<Request> request);
  bool is_closed() const;
  std::unique_ptr<Request> pop();
  void run();
  struct Impl;
  std::unique_ptr<Impl> impl_;

  mutable std::mutex mu_;
  std::condition_variable room_;
  std::condition_variable ready_;
  // Guarded by mu_.
  std::deque<std::unique_ptr<Request>> queue_;
  bool closed_ = false;
  bool ended_ = false;  // the thread has closed its connection
  std::optional<std::chrono::steady_clock::time_point> close_deadline_;
  bool close_ends_work_ = false;
  std::condition_variable ended_cv_;
  // The socket of the worker's connection now, for the close to cut.
  std::shared_ptr<core::SocketCut> cut_;

  std::thread thread_;
};

}  // namespace zv::engines::sqlserver
