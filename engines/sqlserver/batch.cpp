#include "engines/sqlserver/batch.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "engines/sqlserver/connect_internal.h"

namespace zv::engines::sqlserver {

BatchSlot::BatchSlot() : now_([] { return Clock::now(); }) {}
BatchSlot::~BatchSlot() = default;

void BatchSlot::set_clock(Now now) {
  std::lock_guard lock(mu_);
  now_ = std::move(now);
}

BatchSlot::Clock::time_point BatchSlot::now() const {
  Now now;
  {
    std::lock_guard lock(mu_);
    now = now_;
  }
  return now();
}

std::optional<BatchSlot::Kept> BatchSlot::take() {
  std::lock_guard lock(mu_);
  return std::exchange(kept_, std::nullopt);
}

void BatchSlot::put(std::string database, std::unique_ptr<TdsConnection> connection) {
  const Clock::time_point at = now();
  std::optional<Kept> old;
  {
    std::lock_guard lock(mu_);
    old = std::exchange(kept_, Kept{std::move(database), at, std::move(connection)});
  }
  // `old`, left by a batch that ran at the same time, closes here.
}

void BatchSlot::close() { (void)take(); }

bool BatchSlot::holds() const {
  std::lock_guard lock(mu_);
  return kept_.has_value();
}

void BatchSlot::begin_run() {
  if (running_.fetch_add(1) == 0) stop_.store(false);
}

bool BatchSlot::stop_running() {
  if (running_.load() == 0) return false;
  stop_.store(true);
  return true;
}

core::Result<std::vector<std::uint64_t>> run_batch_on(BatchSlot& slot,
                                                      const core::ConnectionRequest& target,
                                                      std::string_view database,
                                                      const BatchSource& source,
                                                      std::chrono::milliseconds lock_timeout,
                                                      std::optional<std::size_t>* failed_statement) {
  std::unique_ptr<TdsConnection> conn;
  if (std::optional<BatchSlot::Kept> kept = slot.take()) {
    if (kept->database == database && slot.now() - kept->kept_at < kBatchReuseWindow)
      conn = std::move(kept->connection);
    // Otherwise the old connection is dropped with `kept`.
  }
  if (!conn) {
    ZV_ASSIGN_OR_RETURN(
        conn,
        open_connection(
            target, database.empty() ? std::nullopt : std::optional<std::string_view>(database)));
    // A save never waits on another session's lock for longer than this (the
    // server's default is to wait for ever); the setting stays with the
    // connection while it is kept.
    ZV_TRY(conn->run_batch(
        fmt::format("SET LOCK_TIMEOUT {}", std::max<std::int64_t>(lock_timeout.count(), 1))));
  }
  // The user's cancel reaches the batch while FreeTDS waits on the server,
  // a save waiting on a lock included.
  slot.begin_run();
  conn->state().interrupt = [&slot] { return slot.stop_asked(); };
  struct Running {
    BatchSlot& slot;
    ~Running() { slot.end_run(); }
  } running{slot};

  // A failure here (also a kept connection the server dropped meanwhile)
  // leaves no transaction to roll back: the connection just goes.
  ZV_TRY(conn->run_batch(kBatchBegin));

  auto fail = [&](core::Error e) -> core::Error {
    if (slot.stop_asked()) e = core::Error::cancelled("The statement was cancelled.");
    conn->state().interrupt = nullptr;
    (void)conn->run_batch(kBatchRollback);
    conn.reset();
    return e;
  };

  std::vector<std::uint64_t> counts;
  for (;;) {
    std::optional<core::Result<core::BatchStatement>> item = source();
    if (!item) break;
    if (!*item) return fail(std::move(*item).error());
    const core::BatchStatement& s = **item;
    auto fail_here = [&](core::Error e) {
      if (failed_statement != nullptr) *failed_statement = counts.size();
      return fail(std::move(e));
    };
    // Always sp_executesql, so that each statement inside the text reports its count.
    if (core::Status sent = conn->send(s.text, s.values, true); !sent) return fail_here(sent.error());
    std::uint64_t count = 0;
    for (;;) {
      core::Result<bool> more = conn->next_result();
      if (!more) return fail_here(std::move(more).error());
      if (!*more) break;
      for (;;) {
        core::Result<bool> row = conn->next_row();
        if (!row) return fail_here(std::move(row).error());
        if (!*row) break;
        // Rows that keep coming never give FreeTDS a quiet second to ask.
        if (slot.stop_asked()) {
          (void)conn->discard();
          return fail_here(core::Error::cancelled("The statement was cancelled."));
        }
      }
      if (auto n = conn->affected()) count = *n;
    }
    if (core::Status checked = core::check_expected_rows(s.expected_rows, count); !checked)
      return fail_here(checked.error());
    counts.push_back(count);
  }
  if (core::Status committed = conn->run_batch(kBatchCommit); !committed)
    return fail(committed.error());
  conn->state().interrupt = nullptr;
  slot.put(std::string(database), std::move(conn));
  return counts;
}

}  // namespace zv::engines::sqlserver
