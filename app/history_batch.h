#pragma once

// The query history of one command run: entries are collected as statements
// finish and handed to the store in batches of 100 and at the end, on the
// blocking pool, so that neither the run nor its answer waits for the store.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/clock.h"
#include "core/engine.h"
#include "core/error.h"
#include "core/result.h"
#include "store/store.h"

namespace zv::core {
class Session;
}  // namespace zv::core

namespace zv::app {

class Runtime;
struct Settings;

/// Where hand-overs go.
struct HistoryOutlet {
  /// Stores one hand-over with the retention limits (0 = none). Runs inside
  /// a task started by `spawn`.
  std::function<core::Status(std::vector<store::HistoryEntry> entries, std::uint32_t max_entries,
                             std::uint32_t max_days)>
      write;
  /// Starts a task and returns at once.
  std::function<void(std::function<void()>)> spawn;
  /// When set, takes each hand-over in place of `spawn`: the entries as
  /// pushed (masked by the taker), the flavour whose literals are masked,
  /// and the retention limits. Never waits for the store.
  std::function<void(std::vector<store::HistoryEntry> entries, std::optional<core::SqlFlavor> literals,
                     std::uint32_t max_entries, std::uint32_t max_days)>
      append;
};

/// The history's one writer for the whole run: hand-overs are queued and a
/// thread of its own stores what queued up in one transaction, at most once
/// every `gather`, so that a burst of short runs costs one write rather than
/// one each and no run's thread waits or wakes another: only the first
/// hand-over after the writer fell asleep (a `gather` with nothing handed
/// over) wakes it, or a full queue. Entries are stored in the order handed
/// over. `flush` waits until all handed over is stored;
/// `close` (and the destructor) stores what is left and stops the thread;
/// a hand-over after that is stored at once on the caller's thread.
class HistoryWriter {
 public:
  using Write = std::function<core::Status(std::vector<store::HistoryEntry> entries,
                                           std::uint32_t max_entries, std::uint32_t max_days)>;
  static constexpr std::chrono::milliseconds kGather{50};
  /// A write starts at once when this many entries are queued.
  static constexpr std::size_t kMaxWrite = 2000;

  explicit HistoryWriter(Write write, std::chrono::milliseconds gather = kGather);
  HistoryWriter(const HistoryWriter&) = delete;
  HistoryWriter& operator=(const HistoryWriter&) = delete;
  ~HistoryWriter();

  void append(std::vector<store::HistoryEntry> entries, std::optional<core::SqlFlavor> literals,
              std::uint32_t max_entries, std::uint32_t max_days);
  void flush();
  void close();
  /// How many hand-overs had to wake the writer, for tests: a burst of runs
  /// wakes it once.
  std::uint64_t woken_by_hand_overs() const;
  /// An outlet that appends here.
  HistoryOutlet outlet(std::shared_ptr<HistoryWriter> self);

 private:
  struct HandOver {
    std::vector<store::HistoryEntry> entries;
    std::optional<core::SqlFlavor> literals;
    std::uint32_t max_entries = 0;
    std::uint32_t max_days = 0;
  };
  void run();
  // Masks and stores hand-overs on the calling thread, in one write.
  void store_now(std::span<HandOver> taken);
  void store_now(HandOver one);

  Write write_;
  std::chrono::milliseconds gather_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable written_;
  std::vector<HandOver> pending_;  // Guarded by mu_.
  std::size_t pending_entries_ = 0;  // Guarded by mu_.
  std::uint64_t appended_ = 0;  // hand-overs given; guarded by mu_
  std::uint64_t stored_ = 0;    // hand-overs done with; guarded by mu_
  bool hurry_ = false;          // a flush waits; guarded by mu_
  bool asleep_ = false;         // waits for a hand-over to wake it; guarded by mu_
  std::uint64_t woken_ = 0;     // hand-overs that woke it; guarded by mu_
  bool closing_ = false;        // Guarded by mu_.
  std::thread thread_;
};

/// The application store, through one writer.
std::shared_ptr<HistoryWriter> store_history_writer(std::shared_ptr<store::Store> store);

/// The application store, written on the runtime's blocking pool.
HistoryOutlet store_history_outlet(std::shared_ptr<store::Store> store, Runtime& runtime);

/// Masks a statement or error text for the history: secrets always, string
/// literals too when `literals` names the flavour to tokenize with.
std::string history_text(std::string_view text, std::optional<core::SqlFlavor> literals);

/// Owned by the one command task that made it; not thread-safe.
class HistoryBatch {
 public:
  static constexpr std::size_t kBatchSize = 100;

  struct Options {
    std::string connection_id;
    std::string connection_name;
    std::string database;
    /// None: history is off and every push is dropped.
    std::optional<HistoryOutlet> outlet;
    std::uint32_t max_entries = 0;
    std::uint32_t max_days = 0;
    /// Set when string literals are masked before storing.
    std::optional<core::SqlFlavor> redact_literals;
    const Clock* clock = nullptr;  // the system clock when null
  };

  explicit HistoryBatch(Options options);
  /// The batch of a run on `session` under these settings: no outlet unless
  /// `keep_history`, literal masking in the session's flavour when
  /// `history_redact_literals`, the session's current database.
  static HistoryBatch for_run(HistoryOutlet outlet, const Settings& settings,
                              std::string connection_id, std::string connection_name,
                              const core::Session& session);

  HistoryBatch(HistoryBatch&&) = default;
  HistoryBatch& operator=(HistoryBatch&&) = delete;
  HistoryBatch(const HistoryBatch&) = delete;
  HistoryBatch& operator=(const HistoryBatch&) = delete;
  /// Flushes what is left.
  ~HistoryBatch();

  /// A statement that succeeded. Never fails, never waits.
  void push_ok(std::string_view sql, std::chrono::nanoseconds duration,
               std::optional<std::uint64_t> rows);
  /// A statement that failed; kind cancelled is stored as cancelled. Only the
  /// error's message is kept.
  void push_error(std::string_view sql, std::chrono::nanoseconds duration, const core::Error& error);
  /// Hands the held entries to a background task. Never fails, never waits.
  void flush();

  bool recording() const { return options_.outlet.has_value(); }

 private:
  store::HistoryEntry entry(std::string_view sql, std::chrono::nanoseconds duration) const;
  void add(store::HistoryEntry e);

  Options options_;
  std::vector<store::HistoryEntry> entries_;
};

}  // namespace zv::app
