#include "app/commands/query.h"

#include "app/commands/command_support.h"
#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/records/ai.h"
#include "app/records/answers.h"
#include "app/records/confirmation.h"
#include "app/risk.h"
#include "app/runtime.h"
#include "app/schema_cache.h"
#include "app/state.h"
#include "core/adapter.h"
#include "core/dialect/dialect.h"
#include "core/json/json.h"
#include "core/lost_transaction.h"
#include "core/query_result.h"
#include "core/sql/analyze.h"
#include "core/sql/cql.h"
#include "core/sql/tx_effect.h"

namespace zv::app {
namespace json = core::json;

namespace {

using Steady = std::chrono::steady_clock;

std::uint64_t elapsed_ms(Steady::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - since).count());
}

core::Result<Settings> read_settings(store::Store& store) {
  ZV_ASSIGN_OR_RETURN(std::optional<json::Value> stored, store.load_settings());
  if (!stored) return Settings::defaults();
  auto s = Settings::from_value(*stored);
  if (!s) return store::data_error(s.error().bare());
  return s->normalize();
}

// Statements that leave table structures as they were; anything else may
// change them.
bool keeps_schema(core::StatementKind kind) {
  using K = core::StatementKind;
  switch (kind) {
    case K::select:
    case K::insert:
    case K::update:
    case K::delete_:
    case K::merge:
    case K::set:
    case K::show:
    case K::explain:
    case K::use:
      return true;
    default:
      return false;
  }
}

TxState state_after(TxState before, bool succeeded, core::TxEffect effect, bool error_aborts) {
  if (succeeded) {
    switch (effect) {
      case core::TxEffect::Begin: return TxState::open;
      case core::TxEffect::End: return TxState::automatic;
      case core::TxEffect::RollbackToSavepoint:
        return before == TxState::failed ? TxState::open : before;
      case core::TxEffect::Unchanged: return before;
    }
    return before;
  }
  if (before == TxState::open && error_aborts) return TxState::failed;
  return before;
}

// Where the engine tracks its own transaction, its word wins over what the
// statements suggested: a failed COMMIT may have closed it, an aborted EXEC
// ended it. An engine without transactions never shows one open.
TxState engine_tx_state(const core::Session& session, TxState followed, bool has_transactions) {
  if (!has_transactions) return TxState::automatic;
  const std::optional<bool> open = session.transaction_open();
  if (!open) return followed;
  if (!*open) return TxState::automatic;
  if (const std::optional<bool> aborted = session.transaction_aborted())
    return *aborted ? TxState::failed : TxState::open;
  return followed == TxState::automatic ? TxState::open : followed;
}

std::uint64_t history_rows(const core::QueryResult& r) {
  return r.affected ? *r.affected : static_cast<std::uint64_t>(r.rows.size());
}

// `rolled_back_from`: the index of the statement that opened the transaction
// the run rolled back after a failure, so that the outcomes from there on
// show as undone; none when the run rolled nothing back.
// `tx_from`: "server" where the engine said what it holds after the run,
// "statements" where the state follows the statements' words (the kinds
// docs/limits.md names).
std::string done_answer(std::span<const core::StatementOutcome> outcomes, std::uint32_t skipped,
                        std::uint64_t duration_ms, TxState tx,
                        std::optional<std::uint32_t> rolled_back_from, std::string_view tx_from) {
  core::PageBudget size(static_cast<std::size_t>(-1));
  for (const core::StatementOutcome& o : outcomes) {
    if (o.result) {
      for (const core::Row& r : o.result->rows) size.add(r);
    }
  }
  std::string out;
  out.reserve(size.used() + 256 * (outcomes.size() + 1));
  json::Writer w(out);
  w.begin_object().member("status", "done").key("value").begin_object();
  w.key("outcomes").begin_array();
  for (const core::StatementOutcome& o : outcomes) core::write_statement_outcome(w, o);
  w.end_array();
  w.member_u64("skipped", skipped).member_u64("duration_ms", duration_ms);
  w.member("tx", tx_state_name(tx)).member("rolled_back", rolled_back_from.has_value());
  w.key("rolled_back_from");
  if (rolled_back_from) {
    w.uint64(*rolled_back_from);
  } else {
    w.null();
  }
  w.member("tx_from", tx_from);
  w.end_object().end_object();
  return out;
}

std::string json_string(std::string_view s) {
  std::string out;
  json::write_escaped(out, s);
  return out;
}

struct RunLocks {
  std::mutex mu;
  // Guarded by mu.
  std::map<std::string, std::weak_ptr<SessionRun>, std::less<>> locks;
};

RunLocks& run_locks() {
  static RunLocks r;
  return r;
}

// The settings record and the saved connections that runs read, kept while
// the store's profile generation stays where it was when they were read: a
// run then costs no store read, no blocking-pool round trip and no wait
// behind a history write holding the store's lock.
struct ProfileCache {
  std::mutex mu;
  // Guarded by mu.
  std::weak_ptr<store::Store> store;
  std::uint64_t generation = 0;
  std::optional<Settings> settings;
  std::map<std::string, store::ConnectionSummary, std::less<>> connections;

  // Starts over for another store or a newer generation. Called holding mu.
  void refresh(const std::shared_ptr<store::Store>& s, std::uint64_t gen) {
    const bool same = !store.owner_before(s) && !s.owner_before(store) && !store.expired();
    if (same && generation == gen) return;
    store = s;
    generation = gen;
    settings.reset();
    connections.clear();
  }
  // Whether a value read at `gen` may be kept. Called holding mu.
  bool current(const std::shared_ptr<store::Store>& s, std::uint64_t gen) const {
    return !store.owner_before(s) && !s.owner_before(store) && generation == gen;
  }
};

ProfileCache& profile_cache() {
  static ProfileCache c;
  return c;
}

core::Result<Settings> cached_settings(const std::shared_ptr<store::Store>& store, Runtime& rt) {
  ProfileCache& c = profile_cache();
  // Read before the record, so that a save in between is seen by the next run.
  const std::uint64_t gen = store->profile_generation();
  {
    std::lock_guard lock(c.mu);
    c.refresh(store, gen);
    if (c.settings) return *c.settings;
  }
  ZV_ASSIGN_OR_RETURN(Settings loaded,
                      rt.blocking<Settings>([store] { return read_settings(*store); }));
  std::lock_guard lock(c.mu);
  if (c.current(store, gen)) c.settings = loaded;
  return loaded;
}

core::Result<store::ConnectionSummary> cached_connection(const std::shared_ptr<store::Store>& store,
                                                         Runtime& rt, const std::string& id) {
  ProfileCache& c = profile_cache();
  const std::uint64_t gen = store->profile_generation();
  {
    std::lock_guard lock(c.mu);
    c.refresh(store, gen);
    auto it = c.connections.find(id);
    if (it != c.connections.end()) return it->second;
  }
  ZV_ASSIGN_OR_RETURN(
      store::ConnectionSummary loaded,
      rt.blocking<store::ConnectionSummary>([store, id] { return store->connection(id); }));
  std::lock_guard lock(c.mu);
  if (c.current(store, gen)) c.connections.insert_or_assign(id, loaded);
  return loaded;
}

}  // namespace

bool SessionRun::try_acquire() {
  std::lock_guard lock(mu_);
  if (held_) return false;
  held_ = true;
  return true;
}

bool SessionRun::acquire_or_queue(std::function<void()> resume) {
  std::lock_guard lock(mu_);
  if (!held_) {
    held_ = true;
    return true;
  }
  queue_.push_back(std::move(resume));
  return false;
}

void SessionRun::acquire() {
  std::mutex mu;
  std::condition_variable cv;
  bool mine = false;
  if (acquire_or_queue([&] {
        std::lock_guard lock(mu);
        mine = true;
        cv.notify_one();
      })) {
    return;
  }
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return mine; });
}

void SessionRun::release() {
  work_ends();
  std::function<void()> next;
  {
    std::lock_guard lock(mu_);
    answered_ = false;
    if (queue_.empty()) {
      held_ = false;
      return;
    }
    next = std::move(queue_.front());
    queue_.pop_front();
  }
  next();
}

bool SessionRun::running() const {
  std::lock_guard lock(mu_);
  return held_;
}

std::size_t SessionRun::waiting() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void SessionRun::begin_beside() {
  std::lock_guard lock(mu_);
  ++beside_;
}

void SessionRun::end_beside() {
  work_ends();
  std::lock_guard lock(mu_);
  --beside_;
}

void SessionRun::work_ends() {
  {
    std::lock_guard lock(cancel_mu_);
    ++ends_;
  }
  cancel_repeats_.end();
}

core::Result<bool> SessionRun::cancel_in_force(std::function<core::Status()> cancel) {
  std::uint64_t ends = 0;
  {
    // Read before busy(): work that ends in between leaves the repeats
    // nothing to reach, never the work after.
    std::lock_guard lock(cancel_mu_);
    ends = ends_;
  }
  const bool running = busy();
  ZV_TRY(cancel());
  if (!running) return false;
  cancel_repeats_.start([this, ends, cancel = std::move(cancel)] {
    std::lock_guard lock(cancel_mu_);
    if (ends_ != ends || !busy()) return false;
    (void)cancel();
    return true;
  });
  return true;
}

void SessionRun::answered() {
  {
    std::lock_guard lock(mu_);
    answered_ = true;
  }
  work_ends();
}

bool SessionRun::busy() const {
  std::lock_guard lock(mu_);
  return (held_ && !answered_) || beside_ > 0;
}

std::shared_ptr<SessionRun> session_run(std::string_view session_id) {
  RunLocks& r = run_locks();
  std::lock_guard lock(r.mu);
  std::erase_if(r.locks, [](const auto& kv) { return kv.second.expired(); });
  auto it = r.locks.find(session_id);
  if (it != r.locks.end()) {
    if (auto held = it->second.lock()) return held;
  }
  auto fresh = std::make_shared<SessionRun>();
  r.locks.insert_or_assign(std::string(session_id), fresh);
  return fresh;
}

BesideRun::BesideRun(std::string_view session_id) : run_(session_run(session_id)) {
  run_->begin_beside();
}

BesideRun::~BesideRun() { run_->end_beside(); }

RunHold::RunHold(std::string_view session_id) : run_(session_run(session_id)) { run_->acquire(); }

RunHold::RunHold(std::shared_ptr<SessionRun> run, Adopt) : run_(std::move(run)) {}

RunHold::~RunHold() { run_->release(); }

QueryEnv query_env(App& app) {
  QueryEnv env;
  env.state = app.state.get();
  std::shared_ptr<store::Store> store = app.state->store();
  Runtime* rt = app.runtime;
  env.saved_connection = [store,
                          rt](const std::string& id) -> core::Result<store::ConnectionSummary> {
    return cached_connection(store, *rt, id);
  };
  env.settings = [store, rt]() -> core::Result<Settings> { return cached_settings(store, *rt); };
  // One writer for the whole run: each run's entries are stored after the
  // run before it, never beside it, and a burst of runs in one write.
  if (std::shared_ptr<HistoryWriter> writer = app.state->history_writer()) {
    env.history = writer->outlet(writer);
  } else {
    env.history = store_history_outlet(store, *rt);
    env.history.spawn = [rt](std::function<void()> task) {
      rt->spawn_blocking_ordered(std::move(task));
    };
  }
  env.spawn = [rt](std::function<void()> task) { rt->spawn(std::move(task)); };
  return env;
}

namespace {

// Runs `locked(env)` holding the session's run lock. When the lock is held
// and the caller can be answered later, the work is queued without a thread
// and Reply::later() comes back; the queued work runs on the command pool
// once the run before it ended and answers through `env.later`. Only queued
// work copies the environment: a run that finds the lock free uses the
// caller's.
template <class Locked>
Reply under_run_lock(const QueryEnv& env, std::string_view session_id, Locked locked) {
  std::shared_ptr<SessionRun> run = session_run(session_id);
  if (!env.later || !env.spawn) {
    run->acquire();
    RunHold hold(run, RunHold::Adopt{});
    return locked(env);
  }
  if (run->try_acquire()) {
    RunHold hold(run, RunHold::Adopt{});
    return locked(env);
  }
  auto resumed = [run, env, locked]() {
    Reply reply;
    {
      RunHold hold(run, RunHold::Adopt{});
      try {
        reply = locked(env);
      } catch (const std::exception& e) {
        reply =
            Reply::error(core::Error::internal(fmt::format("The command failed: {}", e.what())));
      } catch (...) {
        reply = Reply::error(core::Error::internal("The command failed."));
      }
    }
    // A body that answered through `later` itself has nothing more to send.
    if (!reply.deferred) env.later(std::move(reply));
  };
  // The lock may have been freed since it was tried.
  if (run->acquire_or_queue([spawn = env.spawn, resumed] { spawn(resumed); })) {
    RunHold hold(run, RunHold::Adopt{});
    return locked(env);
  }
  return Reply::later();
}

}  // namespace

bool session_has_transactions(const core::Adapter* adapter, const core::Session& session) {
  return adapter && adapter->features().transactions && session.offers_transactions();
}

// ---------------------------------------------------------------------------
// run_sql

namespace {

// What a run took from its arguments, the session table and the store
// before it waits for the session's run lock.
struct PreparedRun {
  SessionUse use;
  std::string sql;
  std::vector<core::Statement> statements;
  std::optional<core::Params> params;
  Settings settings;
  store::ConnectionSummary saved;
  core::SqlFlavor flavor;
};

// After a failed statement, on an engine whose transaction outlives the
// failure: the run stops short of its COMMIT, and a transaction it opened
// itself would keep the statements before the failure for anyone's Commit.
// Undone here, so the script is all or nothing as its BEGIN meant. Answers
// `opened_at` when the transaction is gone; a ROLLBACK the engine refused
// leaves it failed, so that only Rollback is offered.
std::optional<std::uint32_t> roll_back_own_transaction(SessionUse& use, std::uint32_t timeout,
                                                       std::uint32_t opened_at) {
  core::Session& session = use.session();
  if (use->tx_state() != TxState::automatic) {
    auto r = session.execute(session.dialect().rollback_sql(), {}, 1, timeout);
    use->set_tx_state(engine_tx_state(session, r ? TxState::automatic : TxState::failed, true));
    // Under autocommit off the tab stays open after a ROLLBACK that went
    // through: what ran is undone all the same.
    if (!r) return std::nullopt;
  }
  if (use->tx_state() == TxState::failed) return std::nullopt;
  return opened_at;
}

// The statements of a run, holding the session's run lock.
Reply run_locked(const QueryEnv& env, PreparedRun& run, SessionRun& lock) {
  SessionUse& use = run.use;
  core::Session& session = use.session();
  const std::string& sql = run.sql;
  const std::vector<core::Statement>& statements = run.statements;
  const std::optional<core::Params>& params = run.params;
  const Settings& settings = run.settings;
  const store::ConnectionSummary* saved = &run.saved;
  const core::SqlFlavor flavor = run.flavor;

  const auto started = Steady::now();
  const std::uint32_t row_limit = settings.row_limit;
  const std::uint32_t timeout = settings.timeout_secs;

  std::shared_ptr<core::Adapter> adapter = env.state->adapter(session.info().engine);
  const bool has_transactions = session_has_transactions(adapter.get(), session);
  bool only_transaction_statements = true;
  for (const auto& s : statements) {
    if (s.kind != core::StatementKind::transaction) only_transaction_statements = false;
  }
  // A script that begins with its own BEGIN opens the transaction itself; a
  // BEGIN sent before it would make that one fail on most engines.
  const bool opens_its_own =
      core::statement_facts(statements.front(), sql, flavor).tx == core::TxEffect::Begin;
  if (has_transactions && settings.manual_commit && use->tx_state() == TxState::automatic &&
      !only_transaction_statements && !opens_its_own) {
    auto begun = session.execute(session.dialect().begin_sql(), {}, 1, timeout);
    if (!begun) return Reply::error(begun.error());
    use->set_tx_state(TxState::open);
  }

  std::vector<core::StatementOutcome> outcomes;
  outcomes.reserve(statements.size());
  HistoryBatch history =
      HistoryBatch::for_run(env.history, settings, saved->id, saved->name, session);
  std::vector<std::string_view> texts;
  texts.reserve(statements.size());
  for (const auto& s : statements) texts.push_back(core::statement_text(s, sql));

  bool ran = false;
  if (statements.size() > 1 && !params) {
    std::vector<std::string> script(texts.begin(), texts.end());
    auto whole = session.run_script(script, row_limit, timeout);
    if (!whole) {
      core::StatementOutcome o;
      o.index = 0;
      o.from = statements.front().from;
      o.to = statements.back().to;
      o.error = whole.error();
      outcomes.push_back(std::move(o));
      history.push_error(sql, Steady::now() - started, whole.error());
      ran = true;
    } else if (*whole) {
      // An engine may answer fewer results than statements, never more.
      std::vector<core::QueryResult>& results = **whole;
      const std::size_t n = std::min(results.size(), statements.size());
      for (std::size_t i = 0; i < n; ++i) {
        history.push_ok(texts[i], Steady::now() - started, history_rows(results[i]));
        core::StatementOutcome o;
        o.index = static_cast<std::uint32_t>(i);
        o.from = statements[i].from;
        o.to = statements[i].to;
        o.result = std::move(results[i]);
        outcomes.push_back(std::move(o));
      }
      ran = true;
    }
    if (ran) use->set_tx_state(engine_tx_state(session, use->tx_state(), has_transactions));
  }

  std::optional<std::uint32_t> rolled_back_from;
  if (!ran) {
    const bool error_aborts = core::dialect_for_flavor(flavor).error_aborts_transaction();
    const core::Params no_params;
    // The statement of this run that opened the transaction now open, when
    // none was open before it.
    std::optional<std::uint32_t> opened_at;
    for (std::size_t i = 0; i < statements.size(); ++i) {
      const auto statement_start = Steady::now();
      // Read once here; the session and its engine take what was read.
      const core::StatementFacts facts = core::statement_facts(statements[i], sql, flavor);
      auto r = session.execute(texts[i], facts, params ? *params : no_params, row_limit, timeout);
      const TxState before = use->tx_state();
      use->set_tx_state(state_after(before, r.has_value(), facts.tx, error_aborts));
      const bool lost =
          !r && before != TxState::automatic && r.error().action == core::kLostTransactionAction;
      if (lost) {
        // The server rolled the transaction back with the connection: what
        // ran in it, from its BEGIN or from the run's start, is undone.
        use->set_tx_state(TxState::automatic);
        rolled_back_from = opened_at.value_or(0);
      }
      use->set_tx_state(engine_tx_state(session, use->tx_state(), has_transactions));
      const TxState after = use->tx_state();
      if (r && before == TxState::automatic && after != TxState::automatic) {
        opened_at = static_cast<std::uint32_t>(i);
      } else if (r && after == TxState::automatic) {
        opened_at.reset();
      }
      core::StatementOutcome o;
      o.index = static_cast<std::uint32_t>(i);
      o.from = statements[i].from;
      o.to = statements[i].to;
      if (r) {
        history.push_ok(texts[i], Steady::now() - statement_start, history_rows(*r));
        o.result = std::move(*r);
        outcomes.push_back(std::move(o));
      } else {
        history.push_error(texts[i], Steady::now() - statement_start, r.error());
        o.error = std::move(r).error();
        outcomes.push_back(std::move(o));
        if (before != TxState::automatic && after == TxState::automatic) {
          // The server ended the transaction with the failure (or with the
          // connection): what ran in it, from its start (before this run,
          // when it opened earlier), is undone.
          rolled_back_from = opened_at.value_or(0);
        } else if (!lost && opened_at && before == TxState::open && after == TxState::open) {
          rolled_back_from = roll_back_own_transaction(use, timeout, *opened_at);
        }
        break;
      }
    }
  }

  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    if (!keeps_schema(statements[i].kind)) {
      invalidate_session_cache(use.shared(), std::nullopt);
      break;
    }
  }
  core::mark_fetchable(outcomes);
  const auto skipped = static_cast<std::uint32_t>(statements.size() - outcomes.size());
  const std::uint64_t duration = elapsed_ms(started);
  const TxState tx = use->tx_state();
  const std::string_view tx_from =
      has_transactions && !session.transaction_open() ? "statements" : "server";
  Reply reply =
      Reply::answer(done_answer(outcomes, skipped, duration, tx, rolled_back_from, tx_from));
  if (env.later) {
    // The answer goes out before the history is handed over, so the caller
    // never waits for the wake-up of the store's thread; the run is over for
    // a cancel sent the moment the caller has it.
    lock.answered();
    env.later(std::move(reply));
    history.flush();
    return Reply::later();
  }
  history.flush();
  return reply;
}

}  // namespace

Reply run_sql_in(QueryEnv& env, const Args& args) {
  ZV_CMD_ARG(std::string session_id, args.required<std::string>("sessionId"));
  ZV_CMD_ARG(std::string sql, args.required<std::string>("sql"));
  ZV_CMD_ARG(std::optional<core::Params> params,
         (args.optional_with<core::Params>("params", read_params)));
  ZV_CMD_ARG(std::optional<Confirmation> confirmation, args.optional<Confirmation>("confirmation"));

  // Before anything else: an oversized text costs no lookup and no tokenizing.
  if (sql.size() > kMaxEditorScriptBytes) {
    return Reply::error(
        core::Error::invalid_input("Scripts larger than 8 MB cannot be run from the editor."));
  }
  ZV_CMD_SESSION(use, *env.state, session_id);
  const core::SqlFlavor flavor = use.session().dialect().flavor();
  std::vector<core::Statement> statements = core::split_statements(sql, flavor);
  if (statements.empty()) {
    return Reply::error(core::Error::invalid_input("There is no statement to run."));
  }
  if (params && params->empty()) params.reset();
  if (params) {
    if (statements.size() > 1) {
      return Reply::error(
          core::Error::invalid_input("Parameters can be given for one statement at a time."));
    }
    std::size_t bytes = 0;
    for (const auto& p : *params) bytes += p ? p->size() : 0;
    if (params->size() > kMaxParamValues || bytes > kMaxParamBytes) {
      return Reply::error(core::Error::invalid_input("Too many or too large parameter values."));
    }
  }

  core::Result<store::ConnectionSummary> saved = env.saved_connection(use->connection_id());
  if (!saved) return Reply::error(saved.error());
  core::Result<Settings> loaded = env.settings();
  if (!loaded) return Reply::error(loaded.error());
  const Settings& settings = *loaded;

  const RiskSummary risk = risk_reasons(statements);
  GateDecision gate =
      check_write_confirmation(gate_connection(*saved), settings, risk, confirmation);
  if (auto* e = std::get_if<core::Error>(&gate)) return Reply::error(*e);
  if (auto* request = std::get_if<ConfirmationRequest>(&gate)) {
    return Reply::answer(needs_confirmation_answer(*request, risk.statements));
  }

  // From the first statement to the answer no other run of this session may
  // slip in between, or the transaction state would follow neither.
  auto run = std::make_shared<PreparedRun>(
      PreparedRun{std::move(use), std::move(sql), std::move(statements), std::move(params),
                  std::move(*loaded), std::move(*saved), flavor});
  return under_run_lock(env, session_id, [run, lock = session_run(session_id)](const QueryEnv& e) {
    return run_locked(e, *run, *lock);
  });
}

// ---------------------------------------------------------------------------
// transaction, fetch_more, cancel_query

namespace {

// How many COMMITs one Commit sends at most to end nested levels; past it
// the transaction stays open, as the engine then says.
constexpr std::uint32_t kMaxCommitRounds = 64;

// Where a COMMIT ends only the innermost of nested BEGINs (SQL Server counts
// them). Elsewhere a transaction still open after a COMMIT that went through
// is the server's autocommit being off, and one COMMIT is all the Commit sends.
bool nests_transactions(core::EngineKind engine) { return engine == core::EngineKind::sqlserver; }

Reply transaction_locked(const QueryEnv& env, SessionUse& use, TransactionAction action) {
  core::Session& session = use.session();
  const core::EngineKind engine = session.info().engine;
  std::shared_ptr<core::Adapter> adapter = env.state->adapter(engine);
  if (!session_has_transactions(adapter.get(), session)) {
    // Refused before anything is sent: such an engine (or server) applies
    // each statement at once, and a BEGIN it accepted would only pretend
    // otherwise.
    return Reply::error(core::Error::unsupported(
        fmt::format("{} has no transactions; each statement is applied on its own.",
                    core::display_name(engine))));
  }
  const TxState before = use->tx_state();
  switch (action) {
    case TransactionAction::begin:
      if (before != TxState::automatic) {
        return Reply::error(core::Error::invalid_input("A transaction is already open."));
      }
      break;
    case TransactionAction::commit:
      if (before == TxState::automatic) return Reply::error(core::Error::invalid_input("No transaction is open."));
      if (before == TxState::failed) {
        return Reply::error(core::Error::invalid_input("The transaction failed; only Rollback is possible."));
      }
      break;
    case TransactionAction::rollback:
      if (before == TxState::automatic) return Reply::error(core::Error::invalid_input("No transaction is open."));
      break;
  }
  const core::SqlDialect& dialect = session.dialect();
  const std::string_view text = action == TransactionAction::begin    ? dialect.begin_sql()
                                : action == TransactionAction::commit ? dialect.commit_sql()
                                                                      : dialect.rollback_sql();
  core::Result<Settings> settings = env.settings();
  if (!settings) return Reply::error(settings.error());

  auto r = session.execute(text, {}, 1, settings->timeout_secs);
  // A server that nests transactions (SQL Server counts each BEGIN) still
  // holds one after the COMMIT of an inner level: the Commit ends the whole
  // transaction the window shows, so it commits while the engine says one is
  // still open.
  for (std::uint32_t round = 1;
       action == TransactionAction::commit && r && round < kMaxCommitRounds &&
       nests_transactions(engine) && session.transaction_open().value_or(false);
       ++round)
    r = session.execute(text, {}, 1, settings->timeout_secs);
  if (action == TransactionAction::begin) {
    if (r) {
      const TxState now = engine_tx_state(session, TxState::open, true);
      use->set_tx_state(now);
      return Reply::answer(json_string(tx_state_name(now)));
    }
    use->set_tx_state(engine_tx_state(session, before, true));
    invalidate_session_cache(use.shared(), std::nullopt);
    return Reply::error(r.error());
  }
  // Whether or not the server took it, the transaction is over, unless the
  // engine says it still holds one.
  const TxState now = engine_tx_state(session, TxState::automatic, true);
  use->set_tx_state(now);
  invalidate_session_cache(use.shared(), std::nullopt);
  if (!r) {
    core::Error e = std::move(r).error();
    if (now != TxState::automatic) e.action = std::string(core::kTransactionStillOpenAction);
    return Reply::error(std::move(e));
  }
  return Reply::answer(json_string(tx_state_name(now)));
}

}  // namespace

Reply transaction_in(QueryEnv& env, const Args& args) {
  ZV_CMD_ARG(std::string session_id, args.required<std::string>("sessionId"));
  ZV_CMD_ARG(TransactionAction action, args.required<TransactionAction>("action"));
  ZV_CMD_SESSION(use, *env.state, session_id);
  auto held = std::make_shared<SessionUse>(std::move(use));
  return under_run_lock(env, session_id, [held, action](const QueryEnv& e) {
    return transaction_locked(e, *held, action);
  });
}

Reply fetch_more_in(QueryEnv& env, const Args& args) {
  ZV_CMD_ARG(std::string session_id, args.required<std::string>("sessionId"));
  ZV_CMD_ARG(std::uint32_t limit, args.required<std::uint32_t>("limit"));
  ZV_CMD_SESSION(use, *env.state, session_id);
  // A cancel sent while the page is read stops it, and says so.
  const BesideRun fetching(session_id);
  auto page = use.session().fetch_more_json(limit);
  if (!page) return Reply::error(page.error());
  if (!page->has_more) {
    // The result is over: what its pages took goes back to the system now
    // rather than staying with the C library until the heap grows again.
    malloc_trim(0);
  }
  return Reply::answer(std::move(page->json));
}

Reply cancel_query_in(QueryEnv& env, const Args& args) {
  ZV_CMD_ARG(std::string session_id, args.required<std::string>("sessionId"));
  ZV_CMD_SESSION(use, *env.state, session_id);
  // The statement belongs to another task; this one neither waits for it nor
  // takes the run lock that task holds.
  // The engine's cancel reports only its failure, so whether a statement or
  // a page was under way is read from the session's run, never waited for.
  // The repeats keep the session, which a disconnect may drop meanwhile.
  auto running = session_run(session_id)->cancel_in_force([session = use->session()] {
    return session->cancel();
  });
  if (!running) return Reply::error(running.error());
  return Reply::answer(*running ? "true" : "false");
}

// ---------------------------------------------------------------------------
// explain

Reply explain_in(QueryEnv& env, const Args& args) {
  ZV_CMD_ARG(std::string session_id, args.required<std::string>("sessionId"));
  ZV_CMD_ARG(std::string sql, args.required<std::string>("sql"));
  ZV_CMD_ARG(std::optional<core::Params> params,
         (args.optional_with<core::Params>("params", read_params)));
  ZV_CMD_ARG(bool analyze, args.required<bool>("analyze"));
  ZV_CMD_SESSION(use, *env.state, session_id);
  core::Session& session = use.session();
  const core::SqlFlavor flavor = session.dialect().flavor();
  const std::vector<core::Statement> statements = core::split_statements(sql, flavor);
  if (statements.size() != 1) {
    return Reply::error(core::Error::invalid_input("Explain one statement at a time."));
  }
  const core::Statement& statement = statements.front();
  const std::string_view text = core::statement_text(statement, sql);

  if (analyze) {
    // Analysing runs the statement: the same write test as the read-only
    // guard of execute, and the same refusal as run_sql on such a connection.
    const bool writes = statement.writes || core::script_writes(text, flavor);
    core::Result<store::ConnectionSummary> saved = env.saved_connection(use->connection_id());
    if (!saved) return Reply::error(saved.error());
    RiskSummary summary;
    summary.writes = writes;
    if (auto refusal = read_only_refusal(gate_connection(*saved), summary)) return Reply::error(*refusal);
    if (writes) {
      return Reply::error(core::Error::invalid_input(
          "EXPLAIN ANALYZE runs the statement. Only read-only statements can be analyzed; use "
          "Explain for writes."));
    }
  }
  auto held = std::make_shared<SessionUse>(std::move(use));
  auto explain_now = [held, text = std::string(text), params = params ? *params : core::Params{},
                      analyze](const QueryEnv& env) -> Reply {
    core::Result<Settings> settings = env.settings();
    if (!settings) return Reply::error(settings.error());
    auto plan = held->session().explain(text, params, analyze, settings->timeout_secs);
    if (!plan) return Reply::error(plan.error());
    return Reply::answer(core::to_json(*plan));
  };
  // Analysing runs the statement, so it waits its turn like a run.
  if (!analyze) return explain_now(env);
  return under_run_lock(env, session_id, explain_now);
}

// ---------------------------------------------------------------------------
// query_analysis, session_options, set_session_option

Reply query_analysis_in(QueryEnv& env, const Args& args) {
  ZV_CMD_ARG(std::string session_id, args.required<std::string>("sessionId"));
  ZV_CMD_ARG(std::string sql, args.required<std::string>("sql"));
  ZV_CMD_SESSION(use, *env.state, session_id);
  core::Session& session = use.session();
  if (session.dialect().flavor() != core::SqlFlavor::cql) return Reply::answer("null");
  const auto statements = core::split_statements(sql, core::SqlFlavor::cql);
  if (statements.size() != 1) return Reply::answer("null");
  const std::string_view text = core::statement_text(statements.front(), sql);
  const auto table = core::cql_select_table(text, session.info().database);
  if (!table) return Reply::answer("null");
  core::ObjectRef object;
  object.kind = core::ObjectKind::table;
  object.database = table->keyspace;
  object.name = table->table;
  // Advice without keys is still advice; a failed key read is not the user's problem.
  std::vector<core::KeyRole> keys;
  if (auto k = session.key_roles(object)) keys = std::move(*k);
  std::vector<std::string> partition;
  for (const auto& k : keys) {
    if (k.role == core::KeyRoleKind::partition) partition.push_back(k.column);
  }
  const auto advice = core::cql_query_advice(text, partition, !keys.empty());
  if (!advice) return Reply::answer("null");
  std::string out;
  json::Writer w(out);
  w.begin_object().member("level", core::advice_level_name(advice->level));
  w.member("message", std::string_view(advice->message)).key("object");
  core::write_object_ref(w, object);
  w.key("keys").begin_array();
  for (const auto& k : keys) core::write_key_role(w, k);
  w.end_array().end_object();
  return Reply::answer(std::move(out));
}

Reply session_options_in(QueryEnv& env, const Args& args) {
  ZV_CMD_ARG(std::string session_id, args.required<std::string>("sessionId"));
  ZV_CMD_SESSION(use, *env.state, session_id);
  return Reply::answer(session_options_to_json(use.session().session_options()));
}

Reply set_session_option_in(QueryEnv& env, const Args& args) {
  ZV_CMD_ARG(std::string session_id, args.required<std::string>("sessionId"));
  ZV_CMD_ARG(std::string name, args.required<std::string>("name"));
  ZV_CMD_ARG(std::string value, args.required<std::string>("value"));
  ZV_CMD_SESSION(use, *env.state, session_id);
  auto set = use.session().set_session_option(name, value);
  if (!set) return Reply::error(set.error());
  return Reply::answer(session_options_to_json(use.session().session_options()));
}

// ---------------------------------------------------------------------------
// The bodies of the command table.

namespace {
// A body of the command table on the application's environment; the call
// can be answered later, so a run waiting for its session holds no thread.
template <Reply (*Body)(QueryEnv&, const Args&)>
Reply on_app(CommandContext& c) {
  QueryEnv env = query_env(c.app);
  env.later = c.later;
  return Body(env, c.args);
}
}  // namespace

Reply run_sql(CommandContext& c) { return on_app<run_sql_in>(c); }
Reply fetch_more(CommandContext& c) { return on_app<fetch_more_in>(c); }
Reply cancel_query(CommandContext& c) { return on_app<cancel_query_in>(c); }
Reply transaction(CommandContext& c) { return on_app<transaction_in>(c); }
Reply explain(CommandContext& c) { return on_app<explain_in>(c); }
Reply query_analysis(CommandContext& c) { return on_app<query_analysis_in>(c); }
Reply session_options(CommandContext& c) { return on_app<session_options_in>(c); }
Reply set_session_option(CommandContext& c) { return on_app<set_session_option_in>(c); }

}  // namespace zv::app
