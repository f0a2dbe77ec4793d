#pragma once

// The Oracle session: the query connection for the editor's statements, with
// its open result and the user's transaction, a kept session for batches, and
// a pool of further sessions for table pages and exports.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/running_statement.h"
#include "core/session_overrides.h"
#include "engines/oracle/client.h"
#include "engines/oracle/execute.h"
#include "engines/oracle/monitor.h"
#include "engines/oracle/paging.h"
#include "engines/oracle/pool.h"
#include "engines/oracle/server_info.h"

namespace zv::engines::oracle {

/// Statements of the editor run one at a time on the query connection, in
/// arrival order (execute, fetch_more and close wait for each other);
/// `query` and `stream` run on pooled sessions in parallel up to the pool's
/// size. `cancel` may come from any thread: it breaks the statement running
/// on the query connection, and does nothing when none runs. A statement
/// past its time-out is broken the same way. Batches run whole or not at all
/// on a session of their own, kept between batches. Catalog reads and the
/// monitor run on pooled sessions. Explain runs on the query connection in
/// the editor's turn, inside a savepoint while the user's transaction is open.
class OracleSession final : public core::Session, public core::Monitor {
 public:
  /// Opens the query connection through `client`, reads the server's facts
  /// and sets up the pool, whose sessions come from the same client.
  static core::Result<std::shared_ptr<OracleSession>> open(std::shared_ptr<Client> client,
                                                           const core::ConnectionRequest& request);
  ~OracleSession() override;

  const core::ServerInfo& info() const override { return info_; }
  ZV_SESSION_OVERRIDES;
  /// The server's word (OCI_ATTR_TRANSACTION_IN_PROGRESS) after the editor's
  /// last statement; nullopt when the server could not be asked then.
  std::optional<bool> transaction_open() const override;
  core::Result<core::QueryPlan> explain(std::string_view statement, const core::Params& params,
                                        bool analyze, std::uint32_t timeout_secs) override;

  // The monitor: each call holds one pooled session. None of the program's
  // own sessions is listed, and none of them may be ended from here.
  core::Monitor* monitor() override { return this; }
  core::Result<core::MonitorSnapshot> snapshot(std::uint32_t long_running_secs) override;
  core::Result<std::vector<core::ServerSetting>> server_settings(std::string_view search) override;
  core::Result<std::vector<core::LargeTable>> largest_tables(std::string_view database,
                                                             std::uint32_t limit) override;

  SessionPool& pool() { return *pool_; }
  /// Test seam: called by a cancel that found a statement, before it stops it.
  std::function<void()> on_cancel_found;
  /// The SIDs of the query connection, the pooled and the batch sessions open now.
  std::set<std::int64_t> own_sids() const { return own_->all(); }

 protected:
  ZV_SESSION_PROTECTED_OVERRIDES;
  bool in_open_transaction() const override { return tx_open_.load(); }
  core::Result<bool> kill_process(std::string_view process_id, bool terminate) override;
  core::Result<std::vector<std::uint64_t>> run_batch_source(std::string_view database,
                                                            core::BatchSource& source) override;

 private:
  OracleSession() = default;
  // After a network or time-out failure: a query connection whose server
  // status is no longer normal is replaced by a new one, so that the next
  // statement works again. Its own failures are dropped. Holds the editor's turn.
  /// Answers whether the connection was replaced.
  bool recover_query_connection();
  // Asks the server, from a pooled session, to stop the query connection's
  // statement, or breaks it; its failures leave nothing to report.
  void interrupt_statement();
  // The same from `pooled` (or by a break alone when null); answers how the
  // server's stop went, for the pooled session's sake.
  core::Status interrupt_statement(Connection* pooled);
  // Calls `stop` with a pooled session taken within the cancel's wait, or
  // with none when the server cannot be asked or every session stays busy.
  void with_cancel_session(const std::function<core::Status(Connection*)>& stop);
  // Runs `body` on the kept batch session (or a new one), once more on a new
  // session when a kept one failed with a network error before any statement
  // completed (`body`'s flag is then true); keeps the session after a success.
  core::Result<std::vector<std::uint64_t>> on_batch_connection(
      const std::function<core::Result<std::vector<std::uint64_t>>(core::BatchConnection&, bool)>&
          body);

  core::ServerInfo info_;
  SessionId id_;
  std::string password_;
  std::shared_ptr<OwnSessions> own_ = std::make_shared<OwnSessions>();
  std::shared_ptr<SessionPool> pool_;
  // The statement a Cancel is for, by its number.
  using Running = core::RunningStatement<std::uint64_t>;
  Running running_;
  std::atomic<std::uint64_t> statements_{0};
  std::atomic<bool> tx_open_{false};
  // What the server said after the last statement: 1 open, 0 none, -1 not asked.
  std::atomic<int> server_tx_{0};

  // The editor's side, in arrival order.
  FifoSemaphore editor_{1};
  // The kept session of batches, apart from the editor's transaction.
  std::mutex batch_mu_;
  std::unique_ptr<Connection> batch_;  // Guarded by batch_mu_.
  bool batch_closed_ = false;          // Guarded by batch_mu_.
  // A batch running now, for a cancel to break: a save waiting on another
  // session's lock waits until it is stopped. A broken batch's session is
  // not kept, since a late break could still reach its next statement.
  struct BatchRun {
    Connection* conn = nullptr;
    bool broken = false;
  };
  std::vector<BatchRun*> batches_running_;  // Guarded by batch_mu_.
  // Opens a new query connection, set up as the first was.
  std::function<core::Result<std::unique_ptr<Connection>>()> reopen_;
  // Guarded by editor_; swapping it also takes query_mu_, which cancel holds.
  std::mutex query_mu_;
  std::unique_ptr<Connection> query_;
  std::optional<OpenResult> open_;
  TransactionState tx_;
  bool closed_ = false;
};

}  // namespace zv::engines::oracle
