#pragma once

// The SQLite engine's Session over a local database file (or a private
// in-memory database). A session owns a query thread for the editor's
// statements, a shared read connection for catalog reads and whole results,
// and a shared write connection for batches and restores.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/adapter.h"
#include "core/explain.h"
#include "core/session_overrides.h"

struct sqlite3;

namespace zv::engines::sqlite {

class QueryThread;
struct SharedConnection;

/// Row estimates above this are answered as they stand; below it a count is
/// cheap enough to be exact.
inline constexpr std::int64_t kEstimateAbove = 500'000;
/// How long `row_count` may count before it gives up.
inline constexpr std::chrono::milliseconds kCountTimeLimit{5000};

using core::TransferControl;
using core::TransferProgress;

/// An ATTACH or DETACH that succeeded on the query thread; replayed on every
/// other connection of the session so that all see the same databases.
struct AttachStatement {
  std::string sql;
  core::Params params;
};

class SqliteSession final : public core::Session, public core::FileOps {
 public:
  /// Opens the three connections and starts the query thread. With `create`
  /// false a missing read-write file is refused instead of created (the
  /// connection test must not leave an empty database behind).
  static core::Result<std::shared_ptr<SqliteSession>> open(const core::ConnConfig& profile,
                                                           bool create = true);
  ~SqliteSession() override;

  const core::ServerInfo& info() const override { return info_; }
  // cancel interrupts the running editor statement and never fails.
  // row_count answers the statistics estimate when it is above
  // `kEstimateAbove` rows, else an exact count of at most `kCountTimeLimit`;
  // a count that takes longer gives the smaller estimate where there is one,
  // else `timeout`; it never holds the catalog connection while it counts.
  // close interrupts what runs and ends the query thread; later statements
  // are refused with "The session is closed.".
  ZV_SESSION_OVERRIDES;
  core::FileOps* file_ops() override { return this; }
  /// SQLite's autocommit flag after the editor's last statement. An error
  /// inside a transaction never leaves it taking only ROLLBACK: SQLite either
  /// goes on with it or has rolled it back, which the flag then shows.
  std::optional<bool> transaction_open() const override;
  std::optional<bool> transaction_aborted() const override;

  /// True when a running statement was interrupted, false when none ran.
  bool cancel_running();
  /// count(*) of a table or view on a fresh connection, stopped with `timeout`
  /// once `limit` has passed.
  core::Result<std::uint64_t> exact_row_count(const core::ObjectRef& object,
                                              std::chrono::milliseconds limit);
  /// The statistics estimate alone; none when the table was never analysed.
  core::Result<std::optional<std::int64_t>> row_estimate(const core::ObjectRef& object);
  /// EXPLAIN QUERY PLAN on the read connection; `analyze` is refused.
  core::Result<core::QueryPlan> explain(std::string_view sql, const core::Params& params,
                                        bool analyze, std::uint32_t timeout_secs) override;

  /// Copies one database of the session (blank: main) into the file at `path`
  /// on a connection of its own. Refuses a destination that is one of the
  /// session's own database files. Answers the bytes copied. A copy that
  /// fails or is cancelled leaves an existing destination as it was and
  /// removes one it created.
  core::Result<std::uint64_t> backup(std::string_view database, std::string_view path,
                                     const TransferControl& control) override;
  /// Copies the main database of the file at `path` over one database of the
  /// session (blank: main), all or nothing. The editor's open result is
  /// closed first.
  core::Result<std::uint64_t> restore(std::string_view database, std::string_view path,
                                      const TransferControl& control) override;

 protected:
  ZV_SESSION_PROTECTED_OVERRIDES;
  /// The page written as its text on the query thread.
  core::Result<core::PageText> fetch_page_json(std::uint32_t row_limit) override;
  /// Statements drawn as the batch runs (imports).
  core::Result<std::vector<std::uint64_t>> run_batch_source(std::string_view database,
                                                            core::BatchSource& source) override;

 private:
  SqliteSession() = default;
  /// A new connection with the session's attachments replayed.
  core::Result<std::shared_ptr<SharedConnection>> open_fresh_connection();
  core::Status replay_attach(std::string_view sql, const core::Params& params);
  /// A write refused as busy while this session's own open result holds the file says so.
  template <class T>
  core::Result<T> name_own_reader(core::Result<T> outcome);

  core::ServerInfo info_;
  std::string location_;
  int open_flags_ = 0;
  bool read_only_ = false;
  std::unique_ptr<QueryThread> worker_;
  std::shared_ptr<SharedConnection> read_conn_;
  std::shared_ptr<SharedConnection> write_conn_;

  std::mutex attachments_mu_;
  std::vector<AttachStatement> attachments_;  // guarded by attachments_mu_
};

}  // namespace zv::engines::sqlite
