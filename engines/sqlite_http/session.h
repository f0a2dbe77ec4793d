#pragma once

// One session over either SQLite-over-HTTP transport. Editor statements keep
// their undelivered rows in their wire form and page through them; the
// catalog is the SQLite engine's readers run over `query`.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/packed_rows.h"
#include "core/session_overrides.h"
#include "engines/sqlite_http/result.h"
#include "engines/sqlite_http/transport.h"

namespace zv::engines::sqlite_http {

/// The one-shot signal of the running statement: a fire before anyone waits
/// is kept, so a cancel never slips between registration and the wait.
struct CancelSignal {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
};

/// The column metadata of a result: the declared type where there is one,
/// else numeric when the first non-null value of the column is a number.
std::vector<core::ColumnMeta> result_columns(const StatementResult& result);

class HttpSqliteSession final : public core::Session {
 public:
  HttpSqliteSession(core::ServerInfo info, std::shared_ptr<SqliteTransport> transport);
  ~HttpSqliteSession() override;

  const core::ServerInfo& info() const override { return info_; }
  // The catalog reads run through the transport's one-off queries with a
  // 60 s limit; `cancel` reaches only statements of `execute` and
  // `run_script`.
  ZV_SESSION_OVERRIDES;
  core::Result<core::QueryPlan> explain(std::string_view statement, const core::Params& params,
                                        bool analyze, std::uint32_t timeout_secs) override;
  /// The server's word where it keeps a session (libSQL's stream); an error
  /// never leaves a SQLite transaction taking only ROLLBACK.
  std::optional<bool> transaction_open() const override { return transport_->holds_transaction(); }
  std::optional<bool> transaction_aborted() const override {
    return transport_->holds_transaction() ? std::optional<bool>(false) : std::nullopt;
  }

 protected:
  ZV_SESSION_PROTECTED_OVERRIDES;
  core::Result<std::vector<std::uint64_t>> run_batch_source(std::string_view database,
                                                            core::BatchSource& source) override;
  core::Result<std::optional<std::vector<core::QueryResult>>> run_whole_script(
      std::span<const std::string> statements, std::uint32_t row_limit,
      std::uint32_t timeout_secs) override;

 private:
  core::Result<std::vector<std::uint64_t>> run_planned(std::vector<core::BatchStatement> batch,
                                                       core::BatchSource* report);
  /// The rows not yet delivered, packed (a tag and the value's bytes each):
  /// a large answer stays near its own size and becomes cells a page at a time.
  struct Pending {
    std::vector<ResultColumn> columns;
    PackedValues values;
  };

  /// Runs `work` on a thread of its own and waits for it, the cancel signal
  /// or the deadline, whichever comes first; the loser is abandoned.
  template <class T, class F>
  core::Result<T> race(F work, Timeout limit, bool& timed_out, bool& cancelled);

  /// Drops the undelivered rows, giving a large result's memory back.
  /// Called with pending_mu_ held.
  void drop_pending();

  core::ServerInfo info_;
  std::shared_ptr<SqliteTransport> transport_;

  std::mutex pending_mu_;  // also runs editor statements one at a time
  std::optional<Pending> pending_;
  std::mutex cancel_mu_;
  std::shared_ptr<CancelSignal> cancel_signal_;
};

}  // namespace zv::engines::sqlite_http
