#pragma once

// The session of the PostgreSQL family (PostgreSQL, CockroachDB, Redshift,
// Greenplum): the editor's connection with its open result, per-database
// catalog connections, the kept edit connection, and cancel.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/adapter.h"
#include "core/explain.h"
#include "core/lock_wait.h"
#include "core/opening_cut.h"
#include "core/running_statement.h"
#include "core/session_overrides.h"
#include "core/text_rows.h"
#include "engines/postgres/variant.h"

typedef struct pg_cancel PGcancel;  // libpq-fe.h

namespace zv::engines::postgres {

class PgClient;   // client_internal.h
struct OpenResult;
struct PgType;    // values.h
struct Prepared;  // client_internal.h
struct CancelToken;

/// The user's transaction on the editor's connection, as the server reports it.
enum class PgTxState : std::uint8_t { automatic, open, failed };

class PgSession final : public core::Session, public core::Monitor, public core::UserAdmin {
 public:
  /// Validates the profile, connects the editor's connection and probes the
  /// server (version, variant, user, database, recovery, TLS). One attempt;
  /// retries are the connector's. Failures leave no connection behind.
  static core::Result<std::shared_ptr<PgSession>> open(const core::ConnectionRequest& request);

  ~PgSession() override;
  PgSession(const PgSession&) = delete;
  PgSession& operator=(const PgSession&) = delete;

  const core::ServerInfo& info() const override { return server_; }
  PgVariant variant() const { return variant_; }
  bool pre_v10() const { return pre_v10_; }

  /// The transaction state after the last statement or page, from the
  /// server's own report: a failed transaction is `failed` until it ends.
  PgTxState transaction_state() const { return static_cast<PgTxState>(tx_.load()); }
  /// libpq's transaction status after the last statement or page: open in a
  /// block (INTRANS or INERROR), aborted when only ROLLBACK is taken (INERROR).
  std::optional<bool> transaction_open() const override {
    return transaction_state() != PgTxState::automatic;
  }
  std::optional<bool> transaction_aborted() const override {
    return transaction_state() == PgTxState::failed;
  }

  /// Sends a cancel request for the running statement (also while a newer
  /// statement drains an older result). True when one was sent, false when
  /// nothing was running. Safe from any thread; takes no lock the running
  /// statement needs, and waits at most the profile's connect time-out for
  /// the server to take the request. libpq 15 sends it without TLS.
  core::Result<bool> send_cancel();

  /// How long the edit connections opened from now on wait for another
  /// session's lock before the write fails (10 s unless changed).
  void set_edit_lock_timeout(std::chrono::milliseconds timeout) { edit_lock_timeout_ = timeout; }

  /// The query plan of a statement, read on the editor's own connection (its
  /// temporary tables, search path and open transaction), cells whole.
  core::Result<core::QueryPlan> explain(std::string_view sql, const core::Params& params,
                                        bool analyze, std::uint32_t timeout_secs) override;

  /// The activity view's monitor is the session itself (monitor.cpp); its
  /// reads run on the catalog connection, never the editor's.
  core::Monitor* monitor() override { return this; }
  core::Result<core::MonitorSnapshot> snapshot(std::uint32_t long_running_secs) override;
  core::Result<std::vector<core::ServerSetting>> server_settings(std::string_view search) override;
  core::Result<std::vector<core::LargeTable>> largest_tables(std::string_view database,
                                                             std::uint32_t limit) override;
  /// The editor's, catalog, edit and export connections open now; PostgreSQL
  /// and Greenplum only, whose monitor lists processes by the same pid.
  std::vector<core::OwnProcess> own_processes() override;

  /// The account administration is the session itself (accounts.cpp), except
  /// on Redshift, whose users are not managed here.
  core::UserAdmin* users() override;
  core::AccountModel profile() const override;
  core::Result<core::AccountList> accounts() override;
  core::Result<core::AccountPrivileges> privileges(const core::AccountRef& account,
                                                   std::string_view database) override;
  /// SCRAM-SHA-256 by libpq (SASLprep, a fresh salt) without a round trip;
  /// before 10 the MD5 verifier, which those servers store as it is.
  core::Result<std::string> encode_password(std::string_view password,
                                            std::string_view account_name) override;
  core::Status apply(std::span<const std::string> statements, std::string_view database) override;

  // Catalog reads run on the catalog connection of the object's database, so
  // browsing never waits for the editor's statement. Redshift reads its own
  // catalog (redshift_catalog.cpp).
  ZV_SESSION_OVERRIDES;
  /// Cancels each stream on its own connection, which the editor's
  /// statement never shares.
  core::Status cancel_streams() override;

 protected:
  ZV_SESSION_PROTECTED_OVERRIDES;
  /// The statement run with the caller's facts; `execute_statement` reads
  /// them from the text first.
  core::Result<core::QueryResult> execute_known_statement(std::string_view sql,
                                                          const core::StatementFacts& facts,
                                                          const core::Params& params,
                                                          std::uint32_t row_limit,
                                                          std::uint32_t timeout_secs) override;
  /// The page's text written from libpq's rows with no cells in between (or
  /// handed over whole when the read-ahead wrote it).
  core::Result<core::PageText> fetch_page_json(std::uint32_t row_limit) override;
  /// Statements drawn as the batch runs (imports).
  core::Result<std::vector<std::uint64_t>> run_batch_source(std::string_view database,
                                                            core::BatchSource& source) override;
  /// Signed decimal ids; the 32-bit range is checked by `kill_process`.
  bool valid_process_id(std::string_view process_id) const override;
  core::Result<bool> kill_process(std::string_view process_id, bool terminate) override;

 private:
  PgSession() = default;

  std::optional<std::string_view> secret() const;
  /// A run on a connection of its own (an export's stream, an edit batch),
  /// which the user's cancel and the close reach.
  struct SideRun;
  /// Puts a run on `client` where `cancel` and the close find it, for a
  /// scope; a stream's (`stream`) where `cancel_streams` finds it too. Once
  /// the session is closing, nothing is put there: `admitted` is false and
  /// the run is not to start.
  class ReachedByCancel {
   public:
    ReachedByCancel(PgSession& session, const PgClient& client, bool stream = false);
    ~ReachedByCancel();
    ReachedByCancel(const ReachedByCancel&) = delete;
    ReachedByCancel& operator=(const ReachedByCancel&) = delete;
    bool admitted() const { return run_ != nullptr; }

   private:
    PgSession& s_;
    std::shared_ptr<SideRun> run_;
  };
  /// The close's side runs: one cancel request each, sent once on a thread
  /// of its own and bounded by `deadline`; no other run starts afterwards.
  std::vector<std::shared_ptr<SideRun>> cancel_side_runs(
      std::chrono::steady_clock::time_point deadline);
  /// Waits for those runs until `deadline`; a run still going then, or whose
  /// request was refused, has its socket cut.
  void end_side_runs(const std::vector<std::shared_ptr<SideRun>>& runs,
                     std::chrono::steady_clock::time_point deadline);
  /// The export's statement and its rows on `client`, a connection of its own.
  core::Status stream_on(PgClient& client, std::string_view sql, const core::Params& params,
                         core::RowSink& sink, PGcancel* stream_cancel);
  /// Counts a connection the session took out of its keeping for a run (an
  /// edit batch, an export) among its own processes, for a scope.
  class OwnWhileBusy {
   public:
    OwnWhileBusy(PgSession& session, const PgClient& client, std::string_view application);
    ~OwnWhileBusy();
    OwnWhileBusy(const OwnWhileBusy&) = delete;
    OwnWhileBusy& operator=(const OwnWhileBusy&) = delete;

   private:
    PgSession& s_;
    std::int64_t pid_;
  };
  /// Runs `run(BatchConnection&, const BatchWords&)` on the edit connection of `database`.
  template <class Run>
  core::Result<std::vector<std::uint64_t>> on_edit_client(std::string_view database, Run&& run);
  /// The catalog connection of `database` (the session's own when empty).
  core::Result<std::shared_ptr<PgClient>> client_for_database(std::string_view database);
  /// Runs `read(CatalogContext&)` on the catalog connection of `database`,
  /// holding that connection's lock.
  template <class F>
  auto with_catalog(std::string_view database, F&& read);
  /// The rest of a stream sent on `client`, handed to `sink` as text.
  core::Status stream_text(PgClient& client, const Prepared& prepared, core::TextRowSink& sink);
  /// Ends the open result: drained, or cancelled first when cancelling
  /// loses nothing (no transaction block, a statement that does not write).
  /// The drain is a run of its own: a cancel stops it, and so does `deadline`;
  /// either then fails the statement that asked for it.
  core::Status close_open_result(std::optional<std::chrono::steady_clock::time_point> deadline);
  void note_transaction_state();
  /// On a read-only profile: fails with the read-only error when the server
  /// no longer keeps the editor's connection read-only after `sql` (empty:
  /// before a statement), having made it read-only again first.
  core::Status keep_read_only(std::string_view sql);
  /// Sends a statement of the editor's connection and answers its columns,
  /// with `open` ready for its first page.
  core::Result<std::vector<core::ColumnMeta>> start_statement(std::string_view sql,
                                                              const core::Params& params,
                                                              OpenResult& open);
  /// The types of a result's columns while the editor's connection streams
  /// it: those not kept are read on the catalog connection. Never fails.
  std::vector<std::shared_ptr<const PgType>> read_types_aside(std::span<const std::uint32_t> oids);
  /// fetch_page and fetch_page_json: a RowPage or a PageText.
  template <class Answer>
  core::Result<Answer> fetch_page_as(std::uint32_t row_limit);
  /// A statement, all rows and cells whole (at most the explain row limit),
  /// on the editor's connection; `primary_mu_` held.
  core::Result<core::QueryResult> run_whole(std::string_view sql, const core::Params& params,
                                            std::uint32_t timeout_secs);

  friend class RunWatch;
  class Watchdog;
  /// The session's watchdog, made on first use.
  Watchdog& watchdog();
  /// Marks a run on the editor's connection. A cancel request still on its
  /// way for an earlier run is awaited first, so it cannot reach this one.
  /// A read-ahead (`ahead`) is refused, false, while a newer statement waits.
  bool begin_run(bool ahead = false);
  /// Whether `close` has begun: no statement is sent after it.
  bool closing();
  /// After the editor's connection said Terminate: waits until `deadline` at
  /// most for the server to close it, which it does once the backend has
  /// rolled back, let its locks go and left the activity view. Reads only
  /// that connection's socket: a close opens no connection to watch.
  void wait_until_ended(std::chrono::steady_clock::time_point deadline);
  /// Cuts the catalog connections a command holds now (a monitor poll, the
  /// explorer), whose reads may wait on a silent peer, and lets all go.
  void close_catalog_clients();
  /// Ends the run; true when the user asked to cancel it.
  bool end_run();
  /// Cancels the running run on the session's own behalf (a deadline, a
  /// result being closed); not counted as the user's cancel.
  void cancel_own_run();
  struct CancelFlight;
  /// Starts a cancel request on a thread of its own, or joins the one on its
  /// way; the request is given up at `give_up` (the connect time-out from
  /// now when unset). `run_mu_` held.
  std::shared_ptr<CancelFlight> start_cancel(
      std::optional<std::chrono::steady_clock::time_point> give_up = std::nullopt);
  /// Waits for the request until it counts as lost: the connect time-out
  /// after it was sent.
  core::Result<bool> await_cancel(CancelFlight& flight);
  std::chrono::seconds cancel_wait() const;

  // Reading ahead: while the caller handles a page of a result that loses
  // nothing by being read early (read-only, outside a transaction block), a
  // thread of the session reads the next page on the editor's connection,
  // under `primary_mu_`, so that fetch_page answers from rows already in.
  /// Asks for the next page of `open_` to be read ahead; `primary_mu_` held.
  void want_read_ahead();
  void read_ahead_loop();
  void read_ahead_once();
  /// Takes `primary_mu_` for a caller that closes the open result: a
  /// read-ahead under way that no fetch waits for is cancelled first.
  std::unique_lock<std::timed_mutex> lock_to_close();

  core::ConnectionRequest request_;
  std::optional<std::string> password_;
  core::ServerInfo server_;
  PgVariant variant_ = PgVariant::Postgres;
  bool pre_v10_ = false;
  // Shared with a cancel request's thread, which may outlive the session.
  std::shared_ptr<CancelToken> cancel_token_;

  // Timed: a close waits for it no longer than its deadline.
  std::timed_mutex primary_mu_;
  // Guarded by primary_mu_.
  std::unique_ptr<PgClient> primary_;
  std::unique_ptr<OpenResult> open_;
  // The last statement's first answer came within the look for it, so the
  // next one looks too.
  bool answers_quickly_ = true;
  // A read-only profile whose server holds the connection read-only (its
  // start-up options were taken); checked after each statement.
  bool server_read_only_ = false;
  // The session was closed and its connection ended.
  bool primary_closed_ = false;

  // Held only to flip the run's flags and to start or look at a cancel
  // request, never across a network wait.
  std::mutex run_mu_;
  // Guarded by run_mu_.
  bool busy_ = false;
  bool closing_ = false;
  bool user_cancel_ = false;
  std::uint64_t run_id_ = 0;  // counts runs, so a repeated cancel knows its own
  std::shared_ptr<CancelFlight> flight_;
  bool ahead_running_ = false;  // the run is a read-ahead
  int fetch_waiting_ = 0;       // fetches waiting for or running a run
  // Callers waiting for primary_mu_ to close the open result.
  std::atomic<int> closers_waiting_{0};

  std::mutex ahead_mu_;
  std::condition_variable ahead_cv_;
  // Guarded by ahead_mu_.
  bool ahead_wanted_ = false;
  bool ahead_stop_ = false;
  std::thread ahead_thread_;

  std::atomic<std::uint8_t> tx_{0};

  std::once_flag watchdog_once_;
  std::unique_ptr<Watchdog> watchdog_;

  std::mutex streams_mu_;
  // Guarded by streams_mu_: the streams and batches running now, each on a
  // connection of its own, so that `cancel` and the close reach them too.
  std::vector<std::shared_ptr<SideRun>> side_runs_;
  // Guarded by streams_mu_: the close has taken the side runs; no other starts.
  bool side_runs_closed_ = false;
  // The openings of further connections under way, which the close ends.
  core::OpeningCut openings_;
  // Cancel requests sent to those connections, ever.
  std::atomic<std::uint64_t> side_cancels_{0};

  std::mutex catalog_mu_;
  // Guarded by catalog_mu_: least recently used first.
  std::list<std::pair<std::string, std::shared_ptr<PgClient>>> catalog_clients_;

  std::mutex edit_mu_;
  // Guarded by edit_mu_.
  std::unique_ptr<PgClient> edit_client_;

  // The editor's connection's process id, set at open.
  std::int64_t primary_pid_ = 0;
  std::mutex own_mu_;
  // Guarded by own_mu_: the connections OwnWhileBusy counts.
  std::vector<core::OwnProcess> busy_own_;
  std::atomic<std::chrono::milliseconds> edit_lock_timeout_{core::kEditLockTimeout};

  // A user's cancel, sent again until its run ends: a backend that has not
  // started the statement yet ignores the request. Last, so it ends first.
  core::StopRepeats cancel_repeats_;
};

}  // namespace zv::engines::postgres
