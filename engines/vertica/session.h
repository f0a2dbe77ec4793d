#pragma once

// A Vertica session: the main connection for the user's statements with at
// most one open result, a read-only catalog connection opened on first use,
// a connection per export, and a spare edit connection that batches reuse
// for a minute. The catalog and the monitor read the catalog connection one
// call at a time.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/running_statement.h"
#include "core/session_overrides.h"
#include "core/socket_cut.h"
#include "engines/vertica/conn.h"

namespace zv::engines::vertica {

class VerticaSession final : public core::Session, public core::Monitor {
 public:
  /// Opens the main connection and reads the server's facts. Opens nothing
  /// when the TLS settings cannot be built.
  static core::Result<std::shared_ptr<VerticaSession>> open(const core::ConnectionRequest& request);
  ~VerticaSession() override;

  const core::ServerInfo& info() const override { return info_; }
  /// The clock that ages the spare edit connection; tests inject one. Set it
  /// before the session is shared.
  void set_clock(std::function<std::chrono::steady_clock::time_point()> now) {
    now_ = std::move(now);
  }

  // Editor statements run on the main connection one at a time; cancel is
  // safe from any thread and sends nothing when no statement runs; close
  // ends every connection within core::kCloseDeadline whatever the peer
  // does (engines/README.md), and never fails.
  ZV_SESSION_OVERRIDES;
  core::Result<core::QueryPlan> explain(std::string_view statement, const core::Params& params,
                                        bool analyze, std::uint32_t timeout_secs) override;
  /// The server's word, from the status of the main connection's last
  /// ReadyForQuery once the statement's result has ended: open while it is
  /// 'T' or 'E', aborted while it is 'E'. Safe from any thread.
  std::optional<bool> transaction_open() const override;
  std::optional<bool> transaction_aborted() const override;

  // Server activity, read on the catalog connection.
  core::Monitor* monitor() override { return this; }
  core::Result<core::MonitorSnapshot> snapshot(std::uint32_t long_running_secs) override;
  core::Result<std::vector<core::ServerSetting>> server_settings(std::string_view search) override;
  core::Result<std::vector<core::LargeTable>> largest_tables(std::string_view database,
                                                             std::uint32_t limit) override;

 protected:
  ZV_SESSION_PROTECTED_OVERRIDES;
  core::Result<std::vector<std::uint64_t>> run_batch_source(std::string_view database,
                                                            core::BatchSource& source) override;

  bool in_open_transaction() const override { return tx_status_.load() != 'I'; }
  core::Result<bool> kill_process(std::string_view process_id, bool terminate) override;

 private:
  VerticaSession() = default;
  core::Result<std::vector<std::uint64_t>> run_batch_reporting(
      std::vector<core::BatchStatement> batch, core::BatchSource* report);

  struct OpenResult {
    std::vector<Column> columns;
    std::vector<Value> look_ahead;
  };
  struct Page {
    std::vector<std::vector<Value>> rows;
    bool has_more = false;
    std::optional<std::vector<Value>> look_ahead;
  };
  /// Opens the catalog connection when there is none or it broke; with
  /// catalog_mu_ held. Refused once the close has begun.
  core::Status open_catalog();
  /// Runs `read` on the catalog connection under catalog_mu_; a failure
  /// once the close has begun is the closed-session error.
  template <class F>
  auto on_catalog(F&& read) -> decltype(read(std::declval<VerticaConnection&>()));
  /// Whether `close` has begun; nothing is sent after it.
  bool closing();
  static core::Error session_closed();
  /// Lists a connection's socket while a command runs on it apart from the
  /// main one (an export, a grid save), so that a close can cut it.
  class SideRun {
   public:
    explicit SideRun(VerticaSession& session,
                     const std::shared_ptr<core::SocketCut>& cut = nullptr);
    ~SideRun();
    SideRun(const SideRun&) = delete;
    SideRun& operator=(const SideRun&) = delete;
    /// Lists `cut` in place of the one listed; cut at once when the close
    /// has begun.
    void hold(const std::shared_ptr<core::SocketCut>& cut);
    /// For VerticaConnection::connect: lists the socket while it signs in.
    auto hook() {
      return [this](const std::shared_ptr<core::SocketCut>& cut) { hold(cut); };
    }

   private:
    VerticaSession& session_;
    std::shared_ptr<core::SocketCut> cut_;
  };
  /// Takes the transaction status from main_ once its result has ended, and
  /// turns autocommit back on when the BEGIN's transaction is over; with
  /// main_mu_ held. Fails only when autocommit cannot be turned back on.
  core::Status follow_transaction(VerticaConnection& conn);
  static core::Result<Page> read_page(VerticaConnection& conn, std::uint32_t n,
                                      std::optional<std::vector<Value>> look_ahead);
  core::Status stream_rows(VerticaConnection& conn, std::string_view sql,
                           const core::Params& params, std::optional<std::size_t> text_limit,
                           std::optional<std::size_t> head_limit, core::RowSink& sink,
                           std::uint64_t* total);

  core::ServerInfo info_;
  std::shared_ptr<const VerticaConnectParams> params_;
  CancelKey cancel_key_;

  // A close waits for it no longer than its deadline.
  std::mutex main_mu_;
  std::unique_ptr<VerticaConnection> main_;  // Guarded by main_mu_; null once closed
  // main_'s socket, set at open: a close cuts it without main_mu_, which the
  // blocked statement holds.
  std::shared_ptr<core::SocketCut> main_cut_;
  std::optional<OpenResult> open_result_;  // Guarded by main_mu_
  // The transaction status the server last reported on main_; written under
  // main_mu_.
  std::atomic<std::uint8_t> tx_status_{'I'};
  // Whether a BEGIN switched main_'s autocommit off. Guarded by main_mu_
  bool autocommit_off_ = false;
  // Whether the user's own SET SESSION AUTOCOMMIT TO OFF is in force on
  // main_: a BEGIN then needs no switch, and its end turns nothing back on.
  // Guarded by main_mu_
  bool user_autocommit_off_ = false;

  std::mutex catalog_mu_;
  std::unique_ptr<VerticaConnection> catalog_;  // Guarded by catalog_mu_
  // The sockets of the catalog connection and of the side runs under way,
  // for the close to cut. Guarded by cuts_mu_
  std::mutex cuts_mu_;
  std::shared_ptr<core::SocketCut> catalog_cut_;
  std::vector<std::shared_ptr<core::SocketCut>> side_cuts_;

  // The edit connection a batch runs on, for the session's cancel.
  class EditRun {
   public:
    EditRun(VerticaSession& session, CancelKey key);
    ~EditRun();
    EditRun(const EditRun&) = delete;
    EditRun& operator=(const EditRun&) = delete;

   private:
    VerticaSession& session_;
    std::optional<CancelKey> previous_;
  };
  std::mutex edit_mu_;                 // also held while a cancel request is sent there
  std::optional<CancelKey> edit_key_;  // Guarded by edit_mu_

  std::mutex spare_mu_;
  std::unique_ptr<VerticaConnection> spare_;             // Guarded by spare_mu_
  std::chrono::steady_clock::time_point spare_since_{};  // Guarded by spare_mu_

  /// Marks the main connection's statement running, and its end; a cancel
  /// request goes out only between the two. False, marking nothing, once the
  /// close has begun.
  bool begin_run();
  void end_run();

  // Held to flip busy_ and while a cancel request is sent, so that no new
  // statement starts between the check and the request.
  std::mutex run_mu_;
  std::atomic<bool> busy_{false};
  std::uint64_t run_id_ = 0;  // Guarded by run_mu_: counts the runs.
  bool closing_ = false;      // Guarded by run_mu_
  std::function<std::chrono::steady_clock::time_point()> now_ = std::chrono::steady_clock::now;

  // A user's cancel, sent again until its run ends: the server ignores a
  // request that arrives before it started the statement. Last, so it ends
  // first.
  core::StopRepeats cancel_repeats_;
};

/// For `SET SESSION AUTOCOMMIT TO ON | OFF` (any case and spacing, one
/// trailing semicolon at most): true for OFF, false for ON; nullopt for any
/// other text.
std::optional<bool> autocommit_set_off(std::string_view sql);

/// "Vertica " and the version word ("v24.1.0-0" gives "Vertica 24.1.0-0"),
/// or "Vertica " and the whole text when it has none.
std::string vertica_version_text(std::string_view text);

/// The count of an INSERT, UPDATE, DELETE, MERGE or COPY that Vertica answers
/// with a one-row, one-column integer result named "output"; nullopt otherwise.
std::optional<std::uint64_t> affected_from_output(std::string_view command,
                                                  const std::vector<Column>& columns,
                                                  const std::vector<std::vector<Value>>& rows);

}  // namespace zv::engines::vertica
