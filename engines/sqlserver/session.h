#pragma once

// A SQL Server session: the editor's connection, a pool of further
// connections for everything else, and the server's facts read at open.

#include <memory>

#include "core/session_overrides.h"
#include "engines/sqlserver/batch.h"
#include "engines/sqlserver/pool.h"
#include "engines/sqlserver/worker_internal.h"

namespace zv::engines::sqlserver {

class TdsConnection;

/// Shared by the commands that use it; the pool has its own lock, and the
/// editor's connection belongs to the worker thread.
class SqlServerSession final : public core::Session, public core::Monitor {
 public:
  /// Validates the profile, opens the first connection and reads the facts.
  static core::Result<std::shared_ptr<SqlServerSession>> open(
      const core::ConnectionRequest& request);
  ~SqlServerSession() override;

  const core::ServerInfo& info() const override { return info_; }
  /// The server process id of the editor's connection; 0 when unknown.
  std::int64_t spid() const { return spid_; }
  ConnectionPool& pool() { return *pool_; }
  QueryWorker& worker() { return *worker_; }
  /// Where a successful batch leaves its connection.
  BatchSlot& batch_slot() { return batch_slot_; }

  /// Asks the running statement to stop; true when one was running. Never
  /// waits. While a result only waits for paging nothing runs: false.
  bool cancel_running();

  // Editor statements go to the worker; query and stream run on the pool;
  // catalog operations answer unsupported for now; cancel never fails;
  // close stops what runs, empties the pool and always succeeds, within
  // core::kCloseDeadline whatever the peer does (engines/README.md).
  ZV_SESSION_OVERRIDES;
  /// The result describes every character type as one and every long text as
  /// one, so a table's columns take the base of their declared types.
  void use_declared_types(const core::TableStructure& table,
                          std::vector<core::ColumnMeta>& columns) const override;
  /// What the server's @@TRANCOUNT said after the last editor statement that
  /// failed (it ends a transaction itself on some errors) or whose text
  /// touches a transaction (nested BEGIN and COMMIT only count). Nothing
  /// after any other success.
  std::optional<bool> transaction_open() const override;
  core::Monitor* monitor() override { return this; }
  core::Result<core::MonitorSnapshot> snapshot(std::uint32_t long_running_secs) override;
  core::Result<std::vector<core::ServerSetting>> server_settings(std::string_view search) override;
  core::Result<std::vector<core::LargeTable>> largest_tables(std::string_view database,
                                                             std::uint32_t limit) override;
  /// The showplan of one statement on the editor's connection: estimated
  /// (SHOWPLAN_XML) or, with `analyze`, actual (STATISTICS XML, which runs it).
  core::Result<core::QueryPlan> explain(std::string_view statement, const core::Params& params,
                                        bool analyze, std::uint32_t timeout_secs) override;

 protected:
  ZV_SESSION_PROTECTED_OVERRIDES;
  core::Result<std::vector<std::uint64_t>> run_batch_source(std::string_view database,
                                                            core::BatchSource& source) override;
  core::Result<bool> kill_process(std::string_view process_id, bool terminate) override;

 private:
  SqlServerSession() = default;
  // The result describes every character type as one and every long text as
  // one: a single query's columns then take the types the server derives for
  // them, asked once on a pooled connection.
  static bool describes_collapsed_types(std::string_view sql,
                                        const std::vector<core::ColumnMeta>& columns);
  void use_described_types(std::string_view sql, const core::Params& params,
                           core::QueryResult& result);

  core::ServerInfo info_;
  core::ConnectionRequest request_;
  BatchSlot batch_slot_;
  std::unique_ptr<ConnectionPool> pool_;
  std::int64_t spid_ = 0;
  std::shared_ptr<CancelState> cancel_ = std::make_shared<CancelState>();
  // Last member: destroyed first, so the worker ends before the pool goes.
  std::unique_ptr<QueryWorker> worker_;
};

}  // namespace zv::engines::sqlserver
