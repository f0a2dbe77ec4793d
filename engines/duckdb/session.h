#pragma once

// The DuckDB engine's Session over a database file or a private in-memory
// database. A session keeps three connections to its one database: the query
// connection on the session's query thread (the editor's statements), the
// shared connection (catalog reads and whole results) and the batch
// connection (transactions of edits), each used by one operation at a time.

#include <memory>

#include "core/adapter.h"
#include "core/session_overrides.h"
#include "engines/duckdb/handles.h"
#include "engines/duckdb/open.h"

namespace zv::engines::duckdb {

class QueryThread;
struct LockedConnection;
struct RunningStatement;

/// Rows per chunk handed from a result's reader to its receiver.
inline constexpr std::size_t kChunkRows = 2048;
/// Chunks that may wait for the receiver before the reader waits too.
inline constexpr std::size_t kChunkSlots = 2;

class DuckDbSession final : public core::Session, public core::Monitor {
 public:
  /// Opens the database (`private_dir` as open_duckdb takes it), reads its
  /// version and name, opens the further connections and starts the query
  /// thread. Blocks while DuckDB opens the file.
  static core::Result<std::shared_ptr<DuckDbSession>> open(const core::ConnConfig& profile,
                                                           const std::string& private_dir = {});
  /// Interrupts what runs on the query thread and joins it.
  ~DuckDbSession() override;

  const core::ServerInfo& info() const override { return info_; }
  // cancel interrupts the editor's running statement, and stops the editor's
  // requests sent before it that have not begun; it never fails.
  // query and stream read the result as it is computed, in chunks of
  // `kChunkRows`; query runs on the shared connection (the catalog waits for
  // it), stream on a connection of its own. On a read-only session both
  // refuse a writing statement. close interrupts the editor's statement;
  // the connections close when the session is released.
  // The catalog reads run on the shared connection under its lock, each call
  // as one task, so browsing answers while an editor statement runs.
  ZV_SESSION_OVERRIDES;
  /// After a failed editor statement, what the connection showed of its
  /// transaction; nothing after a success, whose words tell.
  std::optional<bool> transaction_open() const override;
  std::optional<bool> transaction_aborted() const override;

  /// Runs DuckDB's EXPLAIN (FORMAT JSON) on the query thread, its output read
  /// whole. Analysing runs the statement: a read-only session refuses that for
  /// a writing statement.
  core::Result<core::QueryPlan> explain(std::string_view statement, const core::Params& params,
                                        bool analyze, std::uint32_t timeout_secs) override;

  /// The monitor is the session itself (monitor.cpp). The snapshot and kill
  /// read only the query thread's statement record; settings and sizes wait
  /// for the shared connection.
  core::Monitor* monitor() override { return this; }
  core::Result<core::MonitorSnapshot> snapshot(std::uint32_t long_running_secs) override;
  core::Result<std::vector<core::ServerSetting>> server_settings(std::string_view search) override;
  core::Result<std::vector<core::LargeTable>> largest_tables(std::string_view database,
                                                             std::uint32_t limit) override;

  /// True when a running statement was interrupted or a request sent before
  /// the call was stopped before it began; false when nothing was waiting.
  bool cancel_running();
  /// The statement state of the query thread (for the monitor).
  std::shared_ptr<RunningStatement> running() const;

 protected:
  ZV_SESSION_PROTECTED_OVERRIDES;
  core::Result<std::vector<std::uint64_t>> run_batch_source(std::string_view database,
                                                            core::BatchSource& source) override;
  core::Result<core::PageText> fetch_page_json(std::uint32_t row_limit) override;
  /// Only process 1 exists; ending it is refused, cancelling it is `cancel`.
  core::Result<bool> kill_process(std::string_view process_id, bool terminate) override;

 private:
  DuckDbSession() = default;
  core::Status run_rows(LockedConnection& conn, std::string_view sql, const core::Params& params,
                        const core::CellLimits& limits, core::RowSink& sink,
                        std::uint64_t* delivered);

  /// After a statement that attached or detached files: records what the
  /// instance holds now, and detaches again what another session holds.
  core::Status settle_attached();

  // The instance's place in the process's record of open files; given up
  // after the database closes.
  InstanceClaim claim_;
  // Declared first so that it closes last; connections hold the database
  // open on their own as well.
  Database database_;
  core::ServerInfo info_;
  bool read_only_ = false;
  std::unique_ptr<QueryThread> worker_;
  std::shared_ptr<LockedConnection> shared_;
  std::shared_ptr<LockedConnection> batch_;
};

}  // namespace zv::engines::duckdb
