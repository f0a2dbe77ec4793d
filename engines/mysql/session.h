#pragma once

// The session of the MySQL family (MySQL, MariaDB, SingleStore): the editor's
// query connection with its open result, the metadata pool (read-only, 60 s
// statement limit) for query and stream, the write pool (found rows) for
// batches, and cancel over a short-lived control connection.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/accounts.h"
#include "core/adapter.h"
#include "core/close_deadline.h"
#include "core/lock_wait.h"
#include "core/opening_cut.h"
#include "core/running_statement.h"
#include "core/session_overrides.h"
#include "core/socket_cut.h"
#include "engines/mysql/flavour.h"

namespace zv::core {
class SqlDialect;
}

namespace zv::engines::mysql {

class ConnPool;
struct CatalogContext;
class Conn;
class Connector;
class Cursor;
struct OpenResult;
struct QueryConnection;

class MysqlSession final : public core::Session, public core::Monitor, public core::UserAdmin {
 public:
  /// Validates the profile, opens the query connection (TLS by SSL mode, the
  /// whole opening bounded by the connect time-out), probes the server and
  /// makes both pools (no pooled connection is opened yet). One attempt.
  /// Every connection of the session comes from `connector`: Connector/C
  /// unless a test gives a stand-in.
  static core::Result<std::shared_ptr<MysqlSession>> open(const core::ConnectionRequest& request);
  /// The write pool's connections wait at most `edit_lock_timeout` (whole
  /// seconds, at least 1) for a lock another session holds.
  static core::Result<std::shared_ptr<MysqlSession>> open(
      const core::ConnectionRequest& request, std::shared_ptr<Connector> connector,
      std::chrono::milliseconds edit_lock_timeout = core::kEditLockTimeout);

  ~MysqlSession() override;
  MysqlSession(const MysqlSession&) = delete;
  MysqlSession& operator=(const MysqlSession&) = delete;

  const core::ServerInfo& info() const override { return server_; }
  Flavour flavour() const { return flavour_; }
  /// The server's id of the query connection, named by KILL QUERY.
  std::uint32_t connection_id() const { return connection_id_; }

  // execute: one statement at a time; the statement limit is the server's
  // (MariaDB max_statement_time, MySQL max_execution_time for SELECT) or a
  // timer that kills the statement (SingleStore, MySQL's other statements).
  // cancel: KILL QUERY over a control connection of its own, never waiting
  // for a pool; a kill meant for one statement never reaches the next.
  // query, stream: on the metadata pool; stream has no statement limit.
  // Catalog reads: each call holds one metadata-pool connection for all its
  // statements, so browsing never waits for the editor's connection.
  ZV_SESSION_OVERRIDES;
  /// KILL QUERY for each pooled connection running a stream.
  core::Status cancel_streams() override;

  // The monitor: each call holds one metadata-pool connection; a part of the
  // snapshot the server or the account refuses becomes a note.
  core::Monitor* monitor() override { return this; }
  core::Result<core::MonitorSnapshot> snapshot(std::uint32_t long_running_secs) override;
  /// The editor's connection, the idle catalog and edit connections and the
  /// edit connections running a batch.
  std::vector<core::OwnProcess> own_processes() override;
  core::Result<std::vector<core::ServerSetting>> server_settings(std::string_view search) override;
  core::Result<std::vector<core::LargeTable>> largest_tables(std::string_view database,
                                                             std::uint32_t limit) override;

  // Accounts (MySQL and MariaDB; SingleStore has none): reads on the metadata
  // pool, statements on a write-pool connection that is closed afterwards.
  core::UserAdmin* users() override;
  /// The account editor's model: MySQL and MariaDB with roles where the server has them.
  core::AccountModel account_model() const;
  core::AccountModel profile() const override { return account_model(); }
  core::Result<core::AccountList> accounts() override;
  /// MySQL's grants are the server's: `database` does not narrow them.
  core::Result<core::AccountPrivileges> privileges(const core::AccountRef& account,
                                                   std::string_view database) override;
  /// The password as it stands: the server hashes it.
  core::Result<std::string> encode_password(std::string_view password, std::string_view account_name) override;
  /// The engine's own JSON of the two reads (its tests read these).
  core::Result<std::string> accounts_json();
  core::Result<std::string> privileges_json(const core::AccountRef& account);
  /// Never logged: the statements carry new passwords. A failure's texts are
  /// masked with those passwords and the connection's secret.
  core::Status apply(std::span<const std::string> statements, std::string_view database) override;

  /// EXPLAIN on the query connection, so that the analysing guard (a
  /// read-only transaction rolled back, or a savepoint inside the user's open
  /// transaction) and the plan statement run together; plan cells whole.
  core::Result<core::QueryPlan> explain(std::string_view statement, const core::Params& params,
                                        bool analyze, std::uint32_t timeout_secs) override;

  /// The query connection's server status after its last statement or page:
  /// open while the server reports a transaction (SERVER_STATUS_IN_TRANS) or
  /// autocommit off, where the next statement begins one. A failed statement
  /// never leaves one taking only ROLLBACK: a deadlock rolls it back whole,
  /// which the status then shows.
  std::optional<bool> transaction_open() const override { return tx_open_.load(); }
  std::optional<bool> transaction_aborted() const override { return false; }

 protected:
  ZV_SESSION_PROTECTED_OVERRIDES;
  core::Result<core::PageText> fetch_page_json(std::uint32_t row_limit) override;
  /// Statements drawn as they run, so an import is never held whole.
  core::Result<std::vector<std::uint64_t>> run_batch_source(std::string_view database,
                                                            core::BatchSource& source) override;
  /// A vanished id (server error 1094) answers false.
  core::Result<bool> kill_process(std::string_view process_id, bool terminate) override;

 private:
  MysqlSession();

  std::optional<std::string_view> secret() const;
  /// Sends KILL QUERY for the statement of generation `generation`, unless
  /// that statement has ended (or, with `only_busy`, is not running).
  core::Status kill_statement(std::uint64_t generation, bool only_busy);
  /// Stops the open result and reads away its rest; `query_mu_` held.
  void drop_open_result();
  core::Status apply_timeout(std::uint32_t timeout_secs);
  /// A read-only profile on a server whose session default a routine can lift.
  bool guards_read_only() const;
  /// Reads the query connection's read-only default back; after a lift it
  /// rolls back, sets it again and answers the read-only refusal, and when
  /// that fails the connection is closed. `query_mu_` held.
  core::Status restore_read_only();
  /// fetch_page and fetch_page_json: a RowPage or a PageText.
  template <class Answer>
  core::Result<Answer> fetch_page_as(std::uint32_t row_limit);
  core::Result<core::QueryResult> run_statement(std::string_view sql, const core::Params& params,
                                                std::uint32_t row_limit);
  /// Reads the query connection's transaction flags; `query_mu_` held.
  void note_transaction_state();
  /// Notes them when it goes out of scope, whichever way the caller returns.
  struct TransactionNote {
    MysqlSession& session;
    ~TransactionNote() { session.note_transaction_state(); }
  };
  std::vector<std::string> read_notices();
  core::Status stream_statement(std::string_view sql, const core::Params& params,
                                const core::CellLimits& limits, bool no_time_limit,
                                core::RowSink& sink);
  /// Runs `body` with a catalog context over one leased metadata connection.
  template <class F>
  auto with_catalog(F&& body) -> decltype(body(std::declval<CatalogContext&>()));
  /// The query connection; `query_mu_` held.
  Conn& query_connection();
  /// Every cell whole, at most `max_rows` rows; the rest is read and dropped.
  core::Result<core::QueryResult> read_whole_rows(Conn& conn, std::string_view sql,
                                                  const core::Params& params,
                                                  std::uint32_t max_rows);
  /// Runs `body` on a write-pool connection in `database` (blank: the
  /// profile's); after a failure the connection is closed, not given back.
  core::Result<std::vector<std::uint64_t>> on_write_connection(
      std::string_view database,
      const std::function<core::Result<std::vector<std::uint64_t>>(core::BatchConnection&)>& body);
  std::uint64_t begin_run();
  /// Whether `close` has begun; no statement is sent after it.
  bool closing();
  static core::Error session_closed();
  /// Waits until `deadline` at most for the server to list `thread_id` no
  /// more, asking on `control` (the KILL's own connection).
  void wait_until_ended(Conn& control, std::uint32_t thread_id,
                        std::chrono::steady_clock::time_point deadline);
  /// The close's KILL QUERY, once each, of the running statement (when
  /// `running`) and of what the `pooled` connections leased out run, on a
  /// connection of its own opened, sent and answered by `deadline`; the
  /// connection, or null when a KILL could not be sent.
  std::unique_ptr<Conn> kill_to_close(std::chrono::steady_clock::time_point deadline, bool running,
                                      const std::vector<std::uint32_t>& pooled);
  /// Marks a read-ahead's run; refused, false, while a newer statement waits.
  bool begin_read_ahead();
  void end_run();

  // Reading ahead: while the caller handles a page of a result that loses
  // nothing by being read early (read-only, outside a transaction), a thread
  // of the session reads the next page on the query connection, under
  // `query_mu_`, so that fetch_page answers from rows already in.
  /// Asks for the next page of the open result; `query_mu_` held.
  void want_read_ahead();
  void read_ahead_loop();
  void read_ahead_once();
  /// Kills a read-ahead under way that no fetch waits for.
  void stop_read_ahead();
  /// Takes `query_mu_` for a caller that closes the open result, stopping a
  /// read-ahead under way first.
  std::unique_lock<std::timed_mutex> lock_to_close();
  /// Marks a write-pool connection busy for a scope, so `cancel` reaches it.
  class WriteRun;
  /// KILL QUERY for each write-pool connection still marked busy.
  struct RunningWrite {
    std::uint32_t thread_id = 0;
    std::uint64_t serial = 0;  // tells two runs on one pooled connection apart
    bool operator==(const RunningWrite&) const = default;
  };
  /// Kills those of `runs` that still run (are still in `among`); `left`
  /// says whether any did.
  core::Status kill_writes(
      const std::vector<RunningWrite>& runs, bool* left = nullptr,
      std::vector<RunningWrite> MysqlSession::*among = &MysqlSession::writes_running_);

  std::shared_ptr<Connector> connector_;
  core::ConnectionRequest request_;  // TLS mode settled for the pools
  std::optional<std::string> secret_;
  core::ServerInfo server_;
  Flavour flavour_{};
  const core::SqlDialect* dialect_ = nullptr;
  bool no_backslash_escapes_ = false;
  std::uint32_t connection_id_ = 0;

  std::unique_ptr<ConnPool> metadata_pool_;
  std::unique_ptr<ConnPool> write_pool_;

  // Timed: a close waits for it no longer than its deadline.
  std::timed_mutex query_mu_;
  // Guarded by query_mu_.
  std::unique_ptr<QueryConnection> query_;
  // Written under query_mu_, read from any thread.
  std::atomic<bool> tx_open_{false};
  // The query connection's socket, set at open: a close cuts it without
  // query_mu_, which the blocked statement holds.
  std::shared_ptr<core::SocketCut> query_cut_;
  // The openings of pooled connections under way, which the close ends.
  std::shared_ptr<core::OpeningCut> openings_ = std::make_shared<core::OpeningCut>();

  // Held to flip the run's flags and while a KILL is sent, so that no new
  // statement starts between the check and the kill.
  std::mutex run_mu_;
  // Guarded by run_mu_.
  bool busy_ = false;
  bool closing_ = false;
  bool ahead_running_ = false;  // the run is a read-ahead
  int fetch_waiting_ = 0;       // fetches waiting for or running a run
  std::uint64_t generation_ = 0;
  std::uint64_t killed_generation_ = 0;        // the last run a KILL QUERY reached
  std::vector<RunningWrite> writes_running_;   // busy write connections
  std::vector<RunningWrite> streams_running_;  // pooled connections running a stream
  std::uint64_t write_serial_ = 0;
  // Callers waiting for query_mu_ to close the open result.
  std::atomic<int> closers_waiting_{0};

  std::mutex ahead_mu_;
  std::condition_variable ahead_cv_;
  // Guarded by ahead_mu_.
  bool ahead_wanted_ = false;
  bool ahead_stop_ = false;
  std::thread ahead_thread_;

  // A user's cancel, killed again until its run ends: KILL QUERY finds the
  // thread idle while the statement is still on its way. Last, so it ends
  // first.
  core::StopRepeats cancel_repeats_;
  // The same for the saves a cancel stopped.
  core::StopRepeats write_cancel_repeats_;
};

}  // namespace zv::engines::mysql
