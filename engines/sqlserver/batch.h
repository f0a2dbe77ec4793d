#pragma once

// Statements applied all or nothing (grid edits, schema changes, imports) on
// a connection of their own, kept for a short while so that batches following
// each other closely do not log in again.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/adapter.h"
#include "core/lock_wait.h"

namespace zv::engines::sqlserver {

class TdsConnection;

inline constexpr std::string_view kBatchBegin = "SET XACT_ABORT ON; BEGIN TRANSACTION";
inline constexpr std::string_view kBatchCommit = "COMMIT TRANSACTION";
inline constexpr std::string_view kBatchRollback = "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION";
/// How long a kept batch connection may be reused.
inline constexpr std::chrono::seconds kBatchReuseWindow{60};

/// Holds at most one connection a successful batch left. The lock is held only
/// while the content moves, never while the server is waited for.
class BatchSlot {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  struct Kept {
    /// The database argument of the batch that left it, possibly empty.
    std::string database;
    Clock::time_point kept_at;
    std::unique_ptr<TdsConnection> connection;
  };

  BatchSlot();
  ~BatchSlot();
  /// Replaces the clock the reuse window reads (tests move time on).
  void set_clock(Now now);
  Clock::time_point now() const;

  /// Takes the content out; the slot is empty afterwards.
  std::optional<Kept> take();
  /// Puts `connection` in; one already there is dropped after the unlock.
  void put(std::string database, std::unique_ptr<TdsConnection> connection);
  /// Closes a kept connection.
  void close();
  bool holds() const;

  /// Asks the batch running on the slot's connection to stop (an Attention
  /// within about a second); false when none runs. Safe from any thread.
  bool stop_running();
  /// A batch starts and ends on the slot's connection; whether it was asked to stop.
  void begin_run();
  void end_run() { running_.fetch_sub(1); }
  bool stop_asked() const { return stop_.load(); }

 private:
  std::atomic<int> running_{0};  // batches of the session, each on its own connection
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  Now now_;
  std::optional<Kept> kept_;
};

/// The next statement of a batch, an error its producer met, or none at the end.
using BatchSource = std::function<std::optional<core::Result<core::BatchStatement>>()>;

/// Runs the source's statements in one XACT_ABORT transaction on the slot's
/// connection when it fits (same database byte for byte, within the reuse
/// window), else on a new one. Answers one count per statement (the last
/// count its text reported, 0 without one). After a success the connection
/// goes into the slot; after a failure it is rolled back and closed, and no
/// further item is read. A failing begin drops the connection unrolled. A
/// new connection waits at most `lock_timeout` for another session's lock.
/// `failed_statement`, when given, is set to the index of the statement whose
/// run or count failed the batch.
core::Result<std::vector<std::uint64_t>> run_batch_on(
    BatchSlot& slot, const core::ConnectionRequest& target, std::string_view database,
    const BatchSource& source, std::chrono::milliseconds lock_timeout = core::kEditLockTimeout,
    std::optional<std::size_t>* failed_statement = nullptr);

}  // namespace zv::engines::sqlserver
