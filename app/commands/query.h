#pragma once

// The editor's statement commands: run_sql, fetch_more, cancel_query,
// transaction, explain, query_analysis, session_options and
// set_session_option.
//
// Runs on one session never interleave: run_sql holds the session's run lock
// from its first statement (the implicit BEGIN included) to its answer, and
// transaction and an analysing explain take the same lock. Those waiting for
// it are queued without a pool thread, so any number of them leave the pool
// to other commands. cancel_query and fetch_more never take it, so a cancel
// reaches a statement that is running.

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/history_batch.h"
#include "app/records/settings.h"
#include "app/router.h"
#include "core/result.h"
#include "core/running_statement.h"
#include "store/store.h"

namespace zv::core {
class Adapter;
class Session;
}  // namespace zv::core

namespace zv::app {

class AppState;

/// Editor texts up to 8 MiB run; the message says "8 MB".
inline constexpr std::size_t kMaxEditorScriptBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxParamValues = 10'000;
/// The total of the non-null parameter texts.
inline constexpr std::size_t kMaxParamBytes = 8 * 1024 * 1024;

/// What the query commands reach besides the session table.
struct QueryEnv {
  AppState* state = nullptr;
  /// The saved connection of a session (blocking-pool work, awaited).
  std::function<core::Result<store::ConnectionSummary>(const std::string& connection_id)>
      saved_connection;
  /// The settings record, defaults when none is stored (awaited).
  std::function<core::Result<Settings>()> settings;
  /// Where run histories go.
  HistoryOutlet history;
  /// Starts a task on the command pool. With `later` set, a run that finds
  /// its session's run lock held is queued without a thread and answered
  /// through `later` once it ran; otherwise the caller's thread waits.
  std::function<void(std::function<void()>)> spawn;
  Resolver later;
};

/// The environment of the running application: its store on its blocking
/// pool, the settings and saved connections kept between runs until the store
/// says they changed.
QueryEnv query_env(App& app);

/// The run lock of one session id. A run that finds it held waits in a queue
/// of what it will do once it holds it; the queue holds no thread. The lock
/// passes from a run to the next queued one without being free in between.
class SessionRun {
 public:
  /// True when the lock was free and is now the caller's. Otherwise `resume`
  /// is queued and later called, holding the lock, by the release before it.
  bool acquire_or_queue(std::function<void()> resume);
  /// True when the lock was free and is now the caller's; nothing is queued
  /// otherwise.
  bool try_acquire();
  /// Waits, holding the calling thread, until the lock is the caller's.
  void acquire();
  /// Hands the lock to the first queued run (calling its `resume` on this
  /// thread), or frees it.
  void release();
  /// A run holds the lock.
  bool running() const;
  /// Runs queued for the lock.
  std::size_t waiting() const;
  /// Work that the session's cancel reaches without the lock (a page being
  /// fetched) begins and ends; cancel_query counts it as running.
  void begin_beside();
  void end_beside();
  /// The run holding the lock has answered: until it releases the lock (or
  /// passes it on), cancel_query finds it over and no repeated cancel reaches
  /// what it still does after its answer. Called before the answer is sent.
  void answered();
  /// A run that has not answered holds the lock, or work beside it is under way.
  bool busy() const;
  /// Cancels the work under way now with `cancel`, and keeps that cancel in
  /// force: `cancel` is called again until the work ends, because a cancel
  /// that arrives before the engine has started the statement (or before
  /// its server has) finds nothing to stop. Answers the first cancel's
  /// failure, else whether work was under way.
  core::Result<bool> cancel_in_force(std::function<core::Status()> cancel);

 private:
  /// Work ends: no repeated cancel is sent after this returns.
  void work_ends();

  mutable std::mutex mu_;
  // Guarded by mu_.
  bool held_ = false;
  bool answered_ = false;  // the holder has answered
  int beside_ = 0;
  std::deque<std::function<void()>> queue_;

  // Held while a repeated cancel is sent and while work ends, so that a
  // repeat never reaches the work after.
  std::mutex cancel_mu_;
  std::uint64_t ends_ = 0;  // Guarded by cancel_mu_: work that ended, ever.
  // Last, so that it ends before what its thread uses.
  core::StopRepeats cancel_repeats_;
};
/// One per id while any command holds it; made on first use.
std::shared_ptr<SessionRun> session_run(std::string_view session_id);

/// Marks, for a scope, work on a session that its cancel reaches without the
/// run lock (a page being fetched, a save being applied), so that
/// cancel_query answers that it stopped something.
class BesideRun {
 public:
  explicit BesideRun(std::string_view session_id);
  ~BesideRun();
  BesideRun(const BesideRun&) = delete;
  BesideRun& operator=(const BesideRun&) = delete;

 private:
  std::shared_ptr<SessionRun> run_;
};

/// Holds a session's run lock for a scope.
class RunHold {
 public:
  /// Waits for the run before it.
  explicit RunHold(std::string_view session_id);
  /// Takes over a lock already acquired for the caller.
  struct Adopt {};
  RunHold(std::shared_ptr<SessionRun> run, Adopt);
  ~RunHold();
  RunHold(const RunHold&) = delete;
  RunHold& operator=(const RunHold&) = delete;

 private:
  std::shared_ptr<SessionRun> run_;
};

/// Whether `session` can hold a user transaction: its kind has them and the
/// server it reached offers them (a MongoDB standalone server does not). The
/// connect answer, the implicit BEGIN of manual commit and `transaction` all
/// ask this one question. A null adapter answers false.
bool session_has_transactions(const core::Adapter* adapter, const core::Session& session);

// Command bodies, as the command table holds them.
Reply run_sql(CommandContext& c);
Reply fetch_more(CommandContext& c);
Reply cancel_query(CommandContext& c);
Reply transaction(CommandContext& c);
Reply explain(CommandContext& c);
Reply query_analysis(CommandContext& c);
Reply session_options(CommandContext& c);
Reply set_session_option(CommandContext& c);

// The same bodies on an environment of the caller's.
Reply run_sql_in(QueryEnv& env, const Args& args);
Reply fetch_more_in(QueryEnv& env, const Args& args);
Reply cancel_query_in(QueryEnv& env, const Args& args);
Reply transaction_in(QueryEnv& env, const Args& args);
Reply explain_in(QueryEnv& env, const Args& args);
Reply query_analysis_in(QueryEnv& env, const Args& args);
Reply session_options_in(QueryEnv& env, const Args& args);
Reply set_session_option_in(QueryEnv& env, const Args& args);

}  // namespace zv::app
