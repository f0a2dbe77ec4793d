#include "app/commands/query.h"

#include <chrono>
#include <future>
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
#include "core/query_result.h"
#include "core/sql/analyze.h"
#include "core/sql/cql.h"
#include "core/sql/tx_effect.h"

namespace zv::app {
namespace json = core::json;

// Reads one argument or answers the argument error. Expands into several
// statements.
#define ZV_ARG(lhs, expr)                                              \
  auto ZV_CONCAT(zv_arg_, __LINE__) = (expr);                          \
  if (!ZV_CONCAT(zv_arg_, __LINE__)) {                                 \
    return Reply::text(ZV_CONCAT(zv_arg_, __LINE__).error());          \
  }                                                                    \
  lhs = std::move(*ZV_CONCAT(zv_arg_, __LINE__))

// Looks the session up or answers its error. Expands into several statements.
#define ZV_SESSION(use, env, id)                                       \
  auto ZV_CONCAT(zv_use_, __LINE__) = (env).state->session(id);        \
  if (!ZV_CONCAT(zv_use_, __LINE__)) {                                 \
    return Reply::error(ZV_CONCAT(zv_use_, __LINE__).error());         \
  }                                                                    \
  SessionUse use = std::move(*ZV_CONCAT(zv_use_, __LINE__))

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

std::uint64_t history_rows(const core::QueryResult& r) {
  return r.affected ? *r.affected : static_cast<std::uint64_t>(r.rows.size());
}

std::string done_answer(std::span<const core::StatementOutcome> outcomes, std::uint32_t skipped,
                        std::uint64_t duration_ms, TxState tx) {
  std::string out;
  out.reserve(256);
  json::Writer w(out);
  w.begin_object().member("status", "done").key("value").begin_object();
  w.key("outcomes").begin_array();
  for (const core::StatementOutcome& o : outcomes) core::write_statement_outcome(w, o);
  w.end_array();
  w.member_u64("skipped", skipped).member_u64("duration_ms", duration_ms);
  w.member("tx", tx_state_name(tx)).end_object().end_object();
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

}  // namespace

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

RunHold::RunHold(std::string_view session_id) : run_(session_run(session_id)) {
  run_->mu.lock();
  run_->running.store(true);
}

RunHold::~RunHold() {
  run_->running.store(false);
  run_->mu.unlock();
}

QueryEnv query_env(App& app) {
  QueryEnv env;
  env.state = app.state.get();
  std::shared_ptr<store::Store> store = app.state->store();
  Runtime* rt = app.runtime;
  env.saved_connection = [store, rt](const std::string& id) -> core::Result<store::ConnectionSummary> {
    return rt->blocking<store::ConnectionSummary>([store, id] { return store->connection(id); });
  };
  env.settings = [store, rt]() -> core::Result<Settings> {
    return rt->blocking<Settings>([store] { return read_settings(*store); });
  };
  env.history = store_history_outlet(store, *rt);
  return env;
}

// ---------------------------------------------------------------------------
// run_sql

Reply run_sql_in(QueryEnv& env, const Args& args) {
  ZV_ARG(std::string session_id, args.required<std::string>("sessionId"));
  ZV_ARG(std::string sql, args.required<std::string>("sql"));
  ZV_ARG(std::optional<core::Params> params,
         (args.optional_with<core::Params>("params", read_params)));
  ZV_ARG(std::optional<Confirmation> confirmation, args.optional<Confirmation>("confirmation"));

  // Before anything else: an oversized text costs no lookup and no tokenizing.
  if (sql.size() > kMaxEditorScriptBytes) {
    return Reply::error(core::Error::invalid_input("Scripts larger than 8 MB cannot be run from the editor."));
  }
  ZV_SESSION(use, env, session_id);
  core::Session& session = use.session();
  const core::SqlFlavor flavor = session.dialect().flavor();
  const std::vector<core::Statement> statements = core::split_statements(sql, flavor);
  if (statements.empty()) {
    return Reply::error(core::Error::invalid_input("There is no statement to run."));
  }
  if (params && params->empty()) params.reset();
  if (params) {
    if (statements.size() > 1) {
      return Reply::error(core::Error::invalid_input("Parameters can be given for one statement at a time."));
    }
    std::size_t bytes = 0;
    for (const auto& p : *params) bytes += p ? p->size() : 0;
    if (params->size() > kMaxParamValues || bytes > kMaxParamBytes) {
      return Reply::error(core::Error::invalid_input("Too many or too large parameter values."));
    }
  }

  auto settings_task = std::async(std::launch::async, env.settings);
  core::Result<store::ConnectionSummary> saved = env.saved_connection(use->connection_id());
  core::Result<Settings> loaded = settings_task.get();
  if (!saved) return Reply::error(saved.error());
  if (!loaded) return Reply::error(loaded.error());
  const Settings& settings = *loaded;

  const RiskSummary risk = risk_reasons(statements);
  GateDecision gate = check_write_confirmation(gate_connection(*saved), settings, risk, confirmation);
  if (auto* e = std::get_if<core::Error>(&gate)) return Reply::error(*e);
  if (auto* request = std::get_if<ConfirmationRequest>(&gate)) {
    return Reply::answer(needs_confirmation_answer(*request, risk.statements));
  }

  // From the first statement to the answer no other run of this session may
  // slip in between, or the transaction state would follow neither.
  RunHold run_hold(session_id);

  const auto started = Steady::now();
  const std::uint32_t row_limit = settings.row_limit;
  const std::uint32_t timeout = settings.timeout_secs;

  std::shared_ptr<core::Adapter> adapter = env.state->adapter(session.info().engine);
  const bool has_transactions = adapter && adapter->features().transactions;
  bool only_transaction_statements = true;
  for (const auto& s : statements) {
    if (s.kind != core::StatementKind::transaction) only_transaction_statements = false;
  }
  if (has_transactions && settings.manual_commit && use->tx_state() == TxState::automatic &&
      !only_transaction_statements) {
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
  }

  if (!ran) {
    const bool error_aborts = core::dialect_for_flavor(flavor).error_aborts_transaction();
    const core::Params no_params;
    for (std::size_t i = 0; i < statements.size(); ++i) {
      const auto statement_start = Steady::now();
      auto r = session.execute(texts[i], params ? *params : no_params, row_limit, timeout);
      const TxState before = use->tx_state();
      use->set_tx_state(state_after(before, r.has_value(), core::transaction_effect(texts[i], flavor),
                                    error_aborts));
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
  history.flush();
  return Reply::answer(done_answer(outcomes, skipped, duration, tx));
}

// ---------------------------------------------------------------------------
// transaction, fetch_more, cancel_query

Reply transaction_in(QueryEnv& env, const Args& args) {
  ZV_ARG(std::string session_id, args.required<std::string>("sessionId"));
  ZV_ARG(TransactionAction action, args.required<TransactionAction>("action"));
  ZV_SESSION(use, env, session_id);
  core::Session& session = use.session();

  RunHold run_hold(session_id);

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
  if (action == TransactionAction::begin) {
    if (r) {
      use->set_tx_state(TxState::open);
      return Reply::answer(json_string(tx_state_name(TxState::open)));
    }
    use->set_tx_state(before);
    invalidate_session_cache(use.shared(), std::nullopt);
    return Reply::error(r.error());
  }
  // Whether or not the server took it, the transaction is over.
  use->set_tx_state(TxState::automatic);
  invalidate_session_cache(use.shared(), std::nullopt);
  if (!r) return Reply::error(r.error());
  return Reply::answer(json_string(tx_state_name(TxState::automatic)));
}

Reply fetch_more_in(QueryEnv& env, const Args& args) {
  ZV_ARG(std::string session_id, args.required<std::string>("sessionId"));
  ZV_ARG(std::uint32_t limit, args.required<std::uint32_t>("limit"));
  ZV_SESSION(use, env, session_id);
  auto page = use.session().fetch_more(limit);
  if (!page) return Reply::error(page.error());
  return Reply::answer(core::to_json(*page));
}

Reply cancel_query_in(QueryEnv& env, const Args& args) {
  ZV_ARG(std::string session_id, args.required<std::string>("sessionId"));
  ZV_SESSION(use, env, session_id);
  // The statement belongs to another task; this one neither waits for it nor
  // takes the run lock that task holds.
  // The engine's cancel reports only its failure, so whether a statement was
  // running is read from the session's run, which this never waits for.
  const bool running = session_run(session_id)->running.load();
  auto sent = use.session().cancel();
  if (!sent) return Reply::error(sent.error());
  return Reply::answer(running ? "true" : "false");
}

// ---------------------------------------------------------------------------
// explain

Reply explain_in(QueryEnv& env, const Args& args) {
  ZV_ARG(std::string session_id, args.required<std::string>("sessionId"));
  ZV_ARG(std::string sql, args.required<std::string>("sql"));
  ZV_ARG(std::optional<core::Params> params,
         (args.optional_with<core::Params>("params", read_params)));
  ZV_ARG(bool analyze, args.required<bool>("analyze"));
  ZV_SESSION(use, env, session_id);
  core::Session& session = use.session();
  const core::SqlFlavor flavor = session.dialect().flavor();
  const std::vector<core::Statement> statements = core::split_statements(sql, flavor);
  if (statements.size() != 1) {
    return Reply::error(core::Error::invalid_input("Explain one statement at a time."));
  }
  const core::Statement& statement = statements.front();
  const std::string_view text = core::statement_text(statement, sql);

  std::optional<RunHold> run_hold;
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
    run_hold.emplace(session_id);
  }
  core::Result<Settings> settings = env.settings();
  if (!settings) return Reply::error(settings.error());
  auto plan = session.explain(text, params ? *params : core::Params{}, analyze, settings->timeout_secs);
  if (!plan) return Reply::error(plan.error());
  return Reply::answer(core::to_json(*plan));
}

// ---------------------------------------------------------------------------
// query_analysis, session_options, set_session_option

Reply query_analysis_in(QueryEnv& env, const Args& args) {
  ZV_ARG(std::string session_id, args.required<std::string>("sessionId"));
  ZV_ARG(std::string sql, args.required<std::string>("sql"));
  ZV_SESSION(use, env, session_id);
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
  ZV_ARG(std::string session_id, args.required<std::string>("sessionId"));
  ZV_SESSION(use, env, session_id);
  return Reply::answer(session_options_to_json(use.session().session_options()));
}

Reply set_session_option_in(QueryEnv& env, const Args& args) {
  ZV_ARG(std::string session_id, args.required<std::string>("sessionId"));
  ZV_ARG(std::string name, args.required<std::string>("name"));
  ZV_ARG(std::string value, args.required<std::string>("value"));
  ZV_SESSION(use, env, session_id);
  auto set = use.session().set_session_option(name, value);
  if (!set) return Reply::error(set.error());
  return Reply::answer(session_options_to_json(use.session().session_options()));
}

// ---------------------------------------------------------------------------
// The bodies of the command table.

Reply run_sql(CommandContext& c) {
  QueryEnv env = query_env(c.app);
  return run_sql_in(env, c.args);
}
Reply fetch_more(CommandContext& c) {
  QueryEnv env = query_env(c.app);
  return fetch_more_in(env, c.args);
}
Reply cancel_query(CommandContext& c) {
  QueryEnv env = query_env(c.app);
  return cancel_query_in(env, c.args);
}
Reply transaction(CommandContext& c) {
  QueryEnv env = query_env(c.app);
  return transaction_in(env, c.args);
}
Reply explain(CommandContext& c) {
  QueryEnv env = query_env(c.app);
  return explain_in(env, c.args);
}
Reply query_analysis(CommandContext& c) {
  QueryEnv env = query_env(c.app);
  return query_analysis_in(env, c.args);
}
Reply session_options(CommandContext& c) {
  QueryEnv env = query_env(c.app);
  return session_options_in(env, c.args);
}
Reply set_session_option(CommandContext& c) {
  QueryEnv env = query_env(c.app);
  return set_session_option_in(env, c.args);
}

}  // namespace zv::app
