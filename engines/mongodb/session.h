#pragma once

// The MongoDB session: the server facts learned when connecting, the pool of
// driver clients every operation runs through, and the state the editor's
// statements share (current database, open result, the user's transaction)
// under one session lock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/adapter.h"
#include "core/session_overrides.h"

namespace zv::engines::mongodb {

class ClientPool;
struct BrowserWrites;
struct OpenResult;
struct Transaction;
struct StatementRun;

/// The comment that tags one editor statement: "zorvantis-" and a random UUID.
std::string operation_tag();
inline constexpr std::string_view kBatchTag = "zorvantis-tx";
inline constexpr std::string_view kReadTag = "zorvantis-read";
/// How much longer than its time limit the client waits for a statement, so
/// that the server's own time-limit error normally comes first.
inline constexpr std::uint32_t kClientGraceSecs = 2;
/// How long the next statement, page or close waits for the body of a
/// cancelled or timed-out statement that the server has not stopped yet.
inline constexpr std::chrono::seconds kStoppingWait{3};
/// The answer when that body holds the user's transaction and is still running.
inline constexpr std::string_view kStillStopping =
    "The previous statement is still stopping on the server.";
/// Documents read per batch by query and stream, and the most operations one
/// cancel examines.
inline constexpr std::size_t kReadBatch = 1000;
inline constexpr std::size_t kMaxKilledOperations = 100;

class MongoSession final : public core::Session {
 public:
  /// Validates the profile, builds the client options, makes the first client,
  /// runs buildInfo (its failure ends the attempt) and connectionStatus (its
  /// failure only means the profile's user name is reported). One attempt;
  /// retries are the connector's. No error carries the password.
  static core::Result<std::shared_ptr<MongoSession>> open(const core::ConnectionRequest& request);

  ~MongoSession() override;
  MongoSession(const MongoSession&) = delete;
  MongoSession& operator=(const MongoSession&) = delete;

  const core::ServerInfo& info() const override { return info_; }
  /// The clients of this session; shared by every operation.
  ClientPool& pool() const { return *pool_; }
  /// The database `use` chose (the profile's at first).
  std::string current_database() const;

  /// Finds the server operations whose comment is `tag` ($currentOp of this
  /// user) and kills each with killOp; true when one was killed.
  core::Result<bool> kill_tagged_operations(std::string_view tag);

  // execute: one statement at a time under the session lock. Its body runs on
  // a thread of its own that owns its client; cancel and the time limit
  // (plus 2 s) answer at once and kill the statement's tagged server
  // operations, while the abandoned body finishes on its own. The next
  // statement waits a few seconds for it; then, outside a transaction, it
  // leaves the body to a reaper and runs on another client, and inside one
  // it answers that the previous statement is still stopping. A cancel
  // reaches only the statement it was aimed at, also when it comes before
  // that statement starts waiting. It also kills the document browser's
  // writes under way (a save waiting for a document another transaction
  // holds).
  // fetch_more: the open result's next page (one document of look-ahead).
  // query, stream: reading db.… statements only, beside the editor's work,
  // on the connection's database. cancel and close are safe from any thread;
  // close ends within core::kCloseDeadline: it answers the running statement
  // at once, sends its kill once, hands a body the server has not stopped
  // (and the transaction it runs in) to a reaper, and a second close sends
  // nothing.
  // Catalog reads (catalog.cpp, structure.cpp) take no session lock and run
  // beside the editor's work, never in its transaction.
  ZV_SESSION_OVERRIDES;
  /// The plan of one db.… statement (a chained explain() is dropped; analyze
  /// alone picks the verbosity). Refuses $out and $merge with analyze before
  /// anything is sent.
  core::Result<core::QueryPlan> explain(std::string_view statement, const core::Params& params,
                                        bool analyze, std::uint32_t timeout_secs) override;
  /// Seams for tests of the cancel races, run where a cancel can fall
  /// between two steps: `after_tag_set` in execute, once the statement's tag
  /// is set and before it waits for its body; `after_tag_read` in cancel, once
  /// it has read the running tag and before it marks that tag cancelled.
  /// Neither runs under a lock. Set them before the session is shared.
  struct RaceHooks {
    std::function<void()> after_tag_set;
    std::function<void()> after_tag_read;
  };
  void set_race_hooks(RaceHooks hooks) { hooks_ = std::move(hooks); }

  /// False on a standalone server: transactions need a replica set or a mongos.
  bool offers_transactions() const override { return transactions_; }
  /// Whether the driver holds the user's transaction, read after each
  /// statement.
  std::optional<bool> transaction_open() const override { return in_transaction_.load(); }
  /// Where one is open: whether a command of it failed on the server (or was
  /// killed there), which aborted it though the driver holds it until
  /// Rollback. A statement refused before it was sent leaves it going on.
  std::optional<bool> transaction_aborted() const override {
    if (!in_transaction_.load()) return std::nullopt;
    return tx_aborted_.load();
  }

  /// The server monitor; lives as long as the session.
  core::Monitor* monitor() override;
  /// The document browser; lives as long as the session.
  core::DocumentStore* documents() override;

 protected:
  ZV_SESSION_PROTECTED_OVERRIDES;
  bool in_open_transaction() const override;

 private:
  MongoSession(core::ServerInfo info, std::shared_ptr<ClientPool> pool);

  /// Waits at most kStoppingWait for an abandoned statement body, then
  /// leaves one still running to a reaper, unless it runs in the user's
  /// transaction: that answers kStillStopping. session_mu_ held.
  core::Status settle_body();
  core::Result<core::QueryResult> read_whole(std::string_view database, std::string_view sql,
                                             const core::Params& params,
                                             const core::CellLimits* limits, core::RowSink* sink);

  core::ServerInfo info_;
  std::shared_ptr<ClientPool> pool_;
  bool transactions_ = true;
  // The document browser's writes, which cancel reaches too.
  std::shared_ptr<BrowserWrites> browser_writes_;
  std::unique_ptr<core::DocumentStore> store_;
  std::unique_ptr<core::Monitor> monitor_;
  RaceHooks hooks_;

  // Set by the first close: a statement it answered sends no kill of its own.
  std::atomic<bool> closing_{false};
  // The session lock: statements, pages and close, one at a time.
  mutable std::mutex session_mu_;
  // Guarded by session_mu_.
  std::string current_database_;
  std::unique_ptr<OpenResult> open_result_;
  std::unique_ptr<Transaction> transaction_;
  std::thread body_;
  std::shared_ptr<StatementRun> body_run_;
  bool body_in_transaction_ = false;
  // Mirrors whether transaction_ is set, for readers that hold no lock.
  std::atomic<bool> in_transaction_{false};
  // Whether the server aborted the transaction transaction_ holds.
  std::atomic<bool> tx_aborted_{false};

  // The running statement's tag and the cancel signal; held only to read or
  // change them, never across a server call. Shared with the statement
  // bodies, which may outlive the session in the reaper.
  struct RunSync {
    std::mutex mu;
    std::condition_variable changed;
  };
  std::shared_ptr<RunSync> sync_ = std::make_shared<RunSync>();
  std::mutex& run_mu_ = sync_->mu;
  std::condition_variable& run_changed_ = sync_->changed;
  // Guarded by run_mu_.
  std::optional<std::string> running_tag_;
  std::optional<std::string> cancelled_tag_;
  std::shared_ptr<StatementRun> run_;
};

}  // namespace zv::engines::mongodb
