/*
 * Runs the query commands against a scripted fake session and checks the reply JSON, the
 * statements sent, the transaction state kept in the session entry and the history written. Tests
 * on QueryCommands call a command body directly with an environment of callbacks that read and
 * fill fixture fields. Tests on QueryOnTheApp send calls through the router onto a Runtime, with a
 * store in a temporary directory. The session's run lock is also tested by itself, without
 * commands. Statements held at the session's gate stay there until release(), which has to come
 * before the thread running them is joined.
 */
#include "app/commands/query.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/args.h"
#include "app/router.h"
#include "app/runtime.h"
#include "app/schema_cache.h"
#include "app/state.h"
#include "core/lost_transaction.h"
#include "store/store.h"
#include "testing/fake_session.h"
#include "testing/matchers.h"

namespace zv::app {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using nlohmann::json;

// Fails every statement holding "boom" (kind syntax) or "slow-cancel"
// (kind cancelled, once released); a statement holding "block" (and, once
// asked, every page fetch) waits until the test releases it. Records the
// order in which statements start and end.
class ScriptSession : public testing::FakeSession {
 public:
  explicit ScriptSession(core::EngineKind engine = core::EngineKind::postgres)
      : FakeSession(info_for(engine)) {}

  // Static, so that the constructor can call it while the base class is not built yet. The engine
  // set here is what the tests vary to get another engine's transaction rules.
  static core::ServerInfo info_for(core::EngineKind engine) {
    core::ServerInfo i;
    i.engine = engine;
    i.database = "app";
    return i;
  }

  // Opens the gate for good: released_ is not set back, so later statements holding "block" pass
  // straight through. One call is therefore enough for any number of waiting runs, and a second
  // call does no harm. A test that needs a closed gate again needs a new session.
  void release() {
    std::lock_guard lock(gate_mu_);
    released_ = true;
    gate_cv_.notify_all();
  }
  // True once a statement or fetch has reached the gate, false after ten seconds without one.
  // blocked_ is not cleared either, so this tells that the gate was reached, not that something is
  // waiting there now.
  bool wait_until_blocked() {
    std::unique_lock lock(gate_mu_);
    return gate_cv_.wait_for(lock, std::chrono::seconds(10), [&] { return blocked_; });
  }
  void block_fetches() { block_fetches_ = true; }
  std::vector<std::string> events() const {
    std::lock_guard lock(events_mu_);
    return events_;
  }
  std::vector<std::string> statements() const {
    std::vector<std::string> out;
    for (const auto& c : calls()) out.push_back(c.sql);
    return out;
  }

 protected:
  core::Result<core::QueryResult> execute_statement(std::string_view sql, const core::Params& params,
                                                    std::uint32_t row_limit,
                                                    std::uint32_t timeout_secs) override {
    // Noted before the gate, so that a run slipping in while another is held would put its own
    // start between that run's start and end.
    note("start " + std::string(sql));
    if (sql.find("block") != std::string_view::npos) wait_for_release();
    // The base call comes before the checks that turn the result into an error. Failing statements
    // are therefore in calls() too, and tests can list "select boom" among the statements sent.
    auto r = FakeSession::execute_statement(sql, params, row_limit, timeout_secs);
    note("end " + std::string(sql));
    if (sql.find("boom") != std::string_view::npos) return core::Error::syntax("syntax error at boom");
    if (sql.find("cancel-me") != std::string_view::npos) {
      return core::Error::cancelled("canceling statement due to user request");
    }
    return r;
  }
  core::Result<core::RowPage> fetch_page(std::uint32_t row_limit) override {
    // The gate stands before the base fetch, so a fetch can be held even when the session has no
    // open result.
    if (block_fetches_) wait_for_release();
    return FakeSession::fetch_page(row_limit);
  }

 private:
  // blocked_ is set and announced before the wait, so a test returning from wait_until_blocked
  // knows that the work is inside the session. The wait itself has no time limit and ends only
  // through release().
  void wait_for_release() {
    std::unique_lock lock(gate_mu_);
    blocked_ = true;
    gate_cv_.notify_all();
    gate_cv_.wait(lock, [&] { return released_; });
  }
  void note(std::string e) {
    std::lock_guard lock(events_mu_);
    events_.push_back(std::move(e));
  }
  // Mutable so that the const events() can lock it while another thread is still adding entries.
  mutable std::mutex events_mu_;
  std::vector<std::string> events_;
  std::mutex gate_mu_;
  std::condition_variable gate_cv_;
  bool blocked_ = false;
  bool released_ = false;
  std::atomic<bool> block_fetches_{false};
};

// An adapter of which only the kind and the features matter. Transactions are declared for
// whatever kind it is given, even one whose own features lack them. Tests put their sessions into
// the state directly, so both connecting calls can simply refuse.
class TxAdapter : public core::Adapter {
 public:
  explicit TxAdapter(core::EngineKind kind) : kind_(kind) {}
  core::EngineKind kind() const override { return kind_; }
  core::EngineFeatures features() const override {
    core::EngineFeatures f;
    f.transactions = true;
    return f;
  }
  core::Result<core::ServerInfo> test(const core::ConnectionRequest&) override {
    return core::Error::unsupported("no");
  }
  core::Result<std::shared_ptr<core::Session>> connect(const core::ConnectionRequest&) override {
    return core::Error::unsupported("no");
  }

 private:
  core::EngineKind kind_;
};

// An adapter declaring exactly the kind's own features.
class DeclaredAdapter : public TxAdapter {
 public:
  using TxAdapter::TxAdapter;
  // Takes the place of the base's forced transactions flag, so that an engine without transactions
  // is treated as one. With a plain TxAdapter the same kind would be taken to support Begin.
  core::EngineFeatures features() const override { return core::engine_features(kind()); }
};

// A session whose engine keeps its own transaction, as DynamoDB's queued
// writes or Redis's MULTI do: BEGIN opens it, COMMIT and ROLLBACK close it
// whether they succeed or not, and "COMMIT" fails as a refused
// ExecuteTransaction does.
class TrackingSession : public ScriptSession {
 public:
  using ScriptSession::ScriptSession;
  // Gives the commands the engine's own view of its transaction. The tests using this session
  // expect that view to decide the state after a statement that ends a transaction, even when the
  // statement failed.
  std::optional<bool> transaction_open() const override { return open_.load(); }

 protected:
  core::Result<core::QueryResult> execute_statement(std::string_view sql,
                                                    const core::Params& params,
                                                    std::uint32_t row_limit,
                                                    std::uint32_t timeout_secs) override {
    // The base runs first, so the statement is recorded whatever is returned. For COMMIT and EXEC
    // open_ is cleared and an error returned all the same: the statement fails and yet the
    // transaction is over. The text is compared whole and by case, so "commit" or "COMMIT boom"
    // would leave open_ as it was.
    auto r = ScriptSession::execute_statement(sql, params, row_limit, timeout_secs);
    if (sql == "BEGIN") open_ = true;
    if (sql == "COMMIT" || sql == "ROLLBACK" || sql == "EXEC") {
      open_ = false;
      if (sql != "ROLLBACK") return core::Error::constraint("The transaction was not committed.");
    }
    return r;
  }

 private:
  std::atomic<bool> open_{false};
};

// Calls the command bodies without router or thread pool. The callbacks in env capture this
// fixture, so a change to saved or settings is seen by the next call, and the history entries of a
// run land in the vectors below.
class QueryCommands : public ::testing::Test {
 protected:
  void SetUp() override { open(core::EngineKind::postgres); }

  // Puts a new session and entry under "s1", with no recorded statements and the gate closed.
  // SetUp has already done this for PostgreSQL, so a test for another engine calls it a second
  // time. settings and the other fields of saved keep what the test gave them; only the id and
  // name are written again.
  void open(core::EngineKind engine) {
    session = std::make_shared<ScriptSession>(engine);
    state.add_adapter(std::make_shared<TxAdapter>(engine));
    entry = std::make_shared<SessionEntry>("c1", session, nullptr, 0);
    state.insert_session("s1", entry);
    saved.id = "c1";
    saved.name = "Sales DB";
    env.state = &state;
    env.saved_connection = [this](const std::string&) -> core::Result<store::ConnectionSummary> {
      return saved;
    };
    env.settings = [this]() -> core::Result<Settings> { return settings; };
    // Runs the task on the spot, so the history is complete when the command returns and the tests
    // need not wait for it.
    env.history.spawn = [](std::function<void()> task) { task(); };
    // One call is one batch: batches keeps its size and history its entries, in the order they
    // come. The lock is there because some tests run commands on more than one thread.
    env.history.write = [this](std::vector<store::HistoryEntry> entries, std::uint32_t, std::uint32_t) {
      std::lock_guard lock(history_mu);
      batches.push_back(entries.size());
      for (auto& e : entries) history.push_back(std::move(e));
      return core::ok();
    };
  }

  // Dumps the arguments to text and parses them again, so a body reads them through
  // ArgBody::from_json_text just as it does for a routed call.
  Reply call(Reply (*body)(QueryEnv&, const Args&), std::string_view name, const json& args) {
    ArgBody b = ArgBody::from_json_text(args.dump());
    Args a(name, b);
    return body(env, a);
  }
  // EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and so do not fit a
  // function returning json. After an unexpected failure the caller goes on with the error's JSON.
  json run_args(const json& args) {
    Reply r = call(run_sql_in, "run_sql", args);
    EXPECT_TRUE(r.ok) << r.json;
    return json::parse(r.json);
  }
  json run(std::string_view sql) { return run_args(json{{"sessionId", "s1"}, {"sql", sql}}); }
  json run_error(const json& args) {
    Reply r = call(run_sql_in, "run_sql", args);
    EXPECT_FALSE(r.ok) << r.json;
    return json::parse(r.json);
  }

  // Has no store behind it: the settings, the saved connection and the history all go through the
  // callbacks in env.
  AppState state{nullptr, nullptr, nullptr};
  std::shared_ptr<ScriptSession> session;
  std::shared_ptr<SessionEntry> entry;
  store::ConnectionSummary saved;
  Settings settings;
  QueryEnv env;
  std::mutex history_mu;
  std::vector<std::size_t> batches;
  std::vector<store::HistoryEntry> history;
};

TEST_F(QueryCommands, RefusesScriptsOverEightMegabytesBeforeTheLookup) {
  std::string exact = "select 1";
  // 8'388'608 is 8 * 1024 * 1024, the largest size accepted. Padding with spaces keeps the script
  // one statement, so only the size decides; one space more, 8'388'609 bytes, is refused.
  exact.resize(8'388'608, ' ');
  json ok = run(exact);
  EXPECT_EQ(ok["status"], "done");
  EXPECT_EQ(ok["value"]["outcomes"].size(), 1u);

  std::string over = exact + " ";
  // A closed session still gets the size message: the size comes first.
  json e = run_error({{"sessionId", "closed"}, {"sql", over}});
  EXPECT_EQ(e["kind"], "invalid_input");
  EXPECT_EQ(e["message"], "Scripts larger than 8 MB cannot be run from the editor.");
}

TEST_F(QueryCommands, RefusesEmptyScriptsAndBadParameters) {
  const std::string many = "select $1; select 2";
  json ten_thousand = json::array();
  for (int i = 0; i < 10'000; ++i) ten_thousand.push_back("v");
  json over = ten_thousand;
  over.push_back("v");
  // The largest total size still accepted is one string of 8'388'608 bytes. The two nulls beside
  // it add nothing to the total, while the one-byte "y" in too_big takes it over. The count has
  // its own limit: 10'000 values pass and 10'001 do not, however short they are.
  json big_with_nulls = json::array({std::string(8'388'608, 'x'), nullptr, nullptr});
  json too_big = json::array({std::string(8'388'608, 'x'), "y"});

  // An empty parameter array counts as no parameters, so the script of two statements runs with it
  // but not with ["1"]. A script of comments alone holds no statement and is refused.
  const struct {
    std::string sql;
    json params;
    std::string error;  // empty: runs
  } cases[] = {
      {"-- only a comment\n  /* and this */ ", nullptr, "There is no statement to run."},
      {many, json::array({"1"}), "Parameters can be given for one statement at a time."},
      {many, json::array(), ""},
      {"select $1", ten_thousand, ""},
      {"select $1", over, "Too many or too large parameter values."},
      {"select $1", big_with_nulls, ""},
      {"select $1", too_big, "Too many or too large parameter values."},
  };
  for (const auto& c : cases) {
    Reply r = call(run_sql_in, "run_sql", {{"sessionId", "s1"}, {"sql", c.sql}, {"params", c.params}});
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok) << c.sql << ": " << r.json.substr(0, 200);
    } else {
      ASSERT_FALSE(r.ok) << c.sql;
      EXPECT_EQ(json::parse(r.json)["message"], c.error);
    }
  }
}

// A failing statement ends the script but not the command: the reply is still ok and carries the
// error inside the outcome. Of three statements two have outcomes and one is skipped, so the two
// numbers add up to the script's length. The failed statement gets a history entry, the skipped
// one does not.
TEST_F(QueryCommands, StopsAtTheFirstFailureAndRecordsWhatRan) {
  json v = run("select 1; select boom; select 3")["value"];
  ASSERT_EQ(v["outcomes"].size(), 2u);
  EXPECT_TRUE(v["outcomes"][0]["error"].is_null());
  EXPECT_EQ(v["outcomes"][1]["index"], 1);
  EXPECT_EQ(v["outcomes"][1]["error"]["kind"], "syntax");
  EXPECT_TRUE(v["outcomes"][1]["result"].is_null());
  EXPECT_EQ(v["skipped"], 1);
  EXPECT_THAT(session->statements(), ElementsAre("select 1", "select boom"));
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].status, store::HistoryStatus::ok);
  EXPECT_EQ(history[1].status, store::HistoryStatus::error);
  EXPECT_EQ(history[1].error, "syntax error at boom");
}

TEST_F(QueryCommands, OnlyTheLastOutcomeCanFetchMore) {
  // Three rows under a limit of 2 leave a row over for each select. The first outcome therefore
  // has more rows and still cannot fetch them, because the second select has taken over the
  // session's result.
  settings.row_limit = 2;
  session->set_rows({{"n", "int4", true}}, {{core::Cell::number("1")}, {core::Cell::number("2")},
                                            {core::Cell::number("3")}});
  json v = run("select a; select b")["value"];
  ASSERT_EQ(v["outcomes"].size(), 2u);
  EXPECT_TRUE(v["outcomes"][0]["result"]["has_more"]);
  EXPECT_FALSE(v["outcomes"][0]["can_fetch_more"]);
  EXPECT_TRUE(v["outcomes"][1]["can_fetch_more"]);

  // The failed statement comes last, so the earlier select cannot offer more rows here either,
  // although it was cut at the limit too.
  json failed = run("select a; select boom")["value"];
  for (const auto& o : failed["outcomes"]) EXPECT_FALSE(o["can_fetch_more"]);
}

TEST_F(QueryCommands, HandsHistoryOverInBatchesOfAHundred) {
  std::string script;
  for (int i = 0; i < 250; ++i) script += "select " + std::to_string(i) + ";\n";
  json v = run(script)["value"];
  EXPECT_EQ(v["outcomes"].size(), 250u);
  // 250 statements give two full batches and a rest of 50, which must be handed over as well when
  // the run ends.
  EXPECT_THAT(batches, ElementsAre(100, 100, 50));

  // Turning history off holds for the very next run: the count stays at 250 instead of going to
  // 251.
  settings.keep_history = false;
  run("select 1");
  EXPECT_EQ(history.size(), 250u);
}

TEST_F(QueryCommands, TwoRunsOnOneSessionDoNotInterleave) {
  std::thread first([&] { run("select block_a1; select a2"); });
  // The first run has to be inside its first statement before the second thread starts. Otherwise
  // either run could take the session first and the expected order would not be fixed.
  ASSERT_TRUE(session->wait_until_blocked());
  std::thread second([&] { run("select b1; select b2"); });
  // Give the second run every chance to slip in before the first finishes.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  session->release();
  first.join();
  second.join();
  // The events cover start and end of each statement. Had the second run slipped in, "start select
  // b1" would stand before "end select a2".
  EXPECT_THAT(session->events(),
              ElementsAre("start select block_a1", "end select block_a1", "start select a2",
                          "end select a2", "start select b1", "end select b1", "start select b2",
                          "end select b2"));
}

// A run that tries the lock while it passes from one run to a queued one
// never gets it in between, and trying queues nothing.
TEST(SessionRunLock, PassesToTheQueuedRunWithoutBeingFreeInBetween) {
  SessionRun lock;
  ASSERT_TRUE(lock.try_acquire());
  EXPECT_FALSE(lock.try_acquire());
  EXPECT_EQ(lock.waiting(), 0u);

  // The callback given to acquire_or_queue runs inside release(), when the lock is passed on,
  // which is why the flag can be read right after it. The flag starts as true so that the check
  // fails both when the lock was free for a moment and when the callback was not called at all.
  bool tried_while_passed = true;
  EXPECT_FALSE(lock.acquire_or_queue([&] { tried_while_passed = lock.try_acquire(); }));
  EXPECT_EQ(lock.waiting(), 1u);
  // Two runs need two releases. This one hands the lock to the queued run, so running() stays
  // true; only the next one, with nobody queued, frees it.
  lock.release();
  EXPECT_FALSE(tried_while_passed);
  EXPECT_TRUE(lock.running());

  lock.release();
  EXPECT_FALSE(lock.running());
  EXPECT_TRUE(lock.try_acquire());
  lock.release();
}

// A run that has answered is over for cancel_query while it still holds the
// lock; the run the lock passes to next is running again.
TEST(SessionRunLock, AnAnsweredRunIsOverAndTheNextIsNot) {
  SessionRun lock;
  ASSERT_TRUE(lock.try_acquire());
  // Starts as false so that a callback that is not called fails the check after the release.
  bool busy_when_passed = false;
  EXPECT_FALSE(lock.acquire_or_queue([&] { busy_when_passed = lock.busy(); }));
  EXPECT_TRUE(lock.busy());
  // Ends the run for busy() only. The lock stays held, and release() is still needed to pass it to
  // the queued run, for which busy() is true again.
  lock.answered();
  EXPECT_FALSE(lock.busy());
  lock.release();
  EXPECT_TRUE(busy_when_passed);
  EXPECT_TRUE(lock.busy());
  lock.release();
  EXPECT_FALSE(lock.busy());
}

// An engine that has not started the statement yet ignores its cancel, as
// a server ignores a kill for a statement still on its way: the cancel is
// sent again until one lands, and never once the run has ended.
TEST(SessionRunLock, ACancelStaysInForceUntilTheRunEnds) {
  // The number of cancels the engine is taken to miss. The wait below ends when the count goes
  // above it, so 0 needs the first cancel only and 4 needs a fifth one, which can come only from
  // sending it again.
  for (const int ignored : {0, 1, 4}) {
    SCOPED_TRACE(ignored);
    SessionRun lock;
    ASSERT_TRUE(lock.try_acquire());
    std::mutex mu;
    std::condition_variable cv;
    int cancels = 0;
    // Can be called from another thread while the test waits, hence the mutex and the
    // notification. It reports ok each time, so the repeats do not depend on a failed cancel.
    const auto cancel = [&]() -> core::Status {
      std::lock_guard l(mu);
      ++cancels;
      cv.notify_all();
      return core::ok();
    };
    // The result holds two answers: an error if the cancel could not be sent, otherwise whether a
    // run was going on. Here a run holds the lock, so it must be true.
    auto running = lock.cancel_in_force(cancel);
    ASSERT_TRUE(running);
    EXPECT_TRUE(*running);
    {
      std::unique_lock l(mu);
      EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return cancels > ignored; }))
          << "the cancel was not sent again while the run went on";
    }
    // The repeats have to be over when release() returns. One sent after the count is taken below
    // would make the final comparison with at_end + 1 fail.
    lock.release();
    int at_end = 0;
    {
      std::lock_guard l(mu);
      at_end = cancels;
    }
    // With nothing running the cancel is still sent, but once and with the answer false. That
    // single call is the + 1 in the last check.
    auto late = lock.cancel_in_force(cancel);
    ASSERT_TRUE(late);
    EXPECT_FALSE(*late) << "nothing runs after the release";
    std::lock_guard l(mu);
    EXPECT_EQ(cancels, at_end + 1) << "a cancel of the ended run was sent again";
  }
}

TEST_F(QueryCommands, CancelReachesRunningWorkWithoutWaitingAndSaysSo) {
  // Both kinds of work hold the session while they wait at its gate, and cancel_query has to get
  // past each of them. The work runs on a thread of its own, because it does not return before
  // release().
  const struct {
    const char* what;
    std::function<void()> work;
  } cases[] = {
      {"a statement", [this] { run("select block"); }},
      {"a page fetch",
       [this] {
         // Holds the fetch at the gate before the base class looks for a result, so no query has
         // to be run first. The reply is dropped, as only the cancel matters here.
         session->block_fetches();
         (void)call(fetch_more_in, "fetch_more", {{"sessionId", "s1"}, {"limit", 10}});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs its own session: the gate of the one before is open for good and its cancels
    // are already counted.
    open(core::EngineKind::postgres);
    // The answer is JSON text, so the bare word false is the whole reply. It says that nothing was
    // running, not that the command failed.
    Reply idle = call(cancel_query_in, "cancel_query", {{"sessionId", "s1"}});
    EXPECT_EQ(idle.json, "false");

    std::thread runner(c.work);
    ASSERT_TRUE(session->wait_until_blocked());
    Reply busy = call(cancel_query_in, "cancel_query", {{"sessionId", "s1"}});
    EXPECT_EQ(busy.json, "true");
    // Once, and again while the work goes on: the cancel stays in force.
    EXPECT_GE(session->cancels(), 2);
    session->release();
    runner.join();
    // Read only after the join, when the work has ended and no repeat may follow. The cancel sent
    // next reaches the session once although it finds nothing to stop, so the count grows by
    // exactly one.
    const int at_end = session->cancels();
    EXPECT_EQ(call(cancel_query_in, "cancel_query", {{"sessionId", "s1"}}).json, "false");
    EXPECT_EQ(session->cancels(), at_end + 1) << "a cancel of ended work was sent again";
  }
}

// A cancel sent the moment the answer arrives, while the run still hands
// its history over, finds nothing running and says so.
TEST_F(QueryCommands, ACancelSentOnTheAnswerFindsTheRunOver) {
  std::vector<std::string> cancels;
  // With spawn and later set, run_sql gives its answer through later and returns a reply marked
  // deferred. Spawn runs the task on the spot, so the cancel inside later is sent from within the
  // run, before the call to run_sql returns.
  env.spawn = [](std::function<void()> task) { task(); };
  env.later = [&](Reply answer) {
    EXPECT_TRUE(answer.ok) << answer.json;
    cancels.push_back(call(cancel_query_in, "cancel_query", {{"sessionId", "s1"}}).json);
  };
  const Reply r = call(run_sql_in, "run_sql", {{"sessionId", "s1"}, {"sql", "select 1"}});
  EXPECT_TRUE(r.deferred);
  EXPECT_THAT(cancels, ElementsAre("false"));
  EXPECT_EQ(call(cancel_query_in, "cancel_query", {{"sessionId", "s1"}}).json, "false");
}

TEST_F(QueryCommands, CancelledStatementsAreRecordedAsCancelled) {
  json v = run("select cancel-me")["value"];
  EXPECT_EQ(v["outcomes"][0]["error"]["kind"], "cancelled");
  ASSERT_EQ(history.size(), 1u);
  // The history status follows the kind of the error: a cancelled statement is kept apart from one
  // with a syntax error, which is stored as error. The engine's message is stored for both.
  EXPECT_EQ(history[0].status, store::HistoryStatus::cancelled);
  EXPECT_EQ(history[0].error, "canceling statement due to user request");
}

TEST_F(QueryCommands, FollowsTheTransactionState) {
  // Each row sets the state by hand, runs one statement and compares the state in the reply.
  // Rolling back to a savepoint turns failed into open, because the transaction goes on, while a
  // plain ROLLBACK ends it. A failure outside a transaction leaves the state automatic, as there
  // is nothing to fail.
  const struct {
    TxState before;
    std::string sql;
    TxState after;
  } cases[] = {
      {TxState::automatic, "BEGIN", TxState::open},
      {TxState::open, "select boom", TxState::failed},
      {TxState::failed, "ROLLBACK TO SAVEPOINT s", TxState::open},
      {TxState::open, "ROLLBACK TO SAVEPOINT s", TxState::open},
      {TxState::failed, "ROLLBACK", TxState::automatic},
      {TxState::open, "COMMIT", TxState::automatic},
      {TxState::automatic, "select boom", TxState::automatic},
  };
  for (const auto& c : cases) {
    entry->set_tx_state(c.before);
    json v = run(c.sql)["value"];
    EXPECT_EQ(v["tx"], tx_state_name(c.after)) << c.sql;
  }
}

TEST_F(QueryCommands, AFailureOnMySqlKeepsTheTransactionOpen) {
  state.remove_session("s1");
  open(core::EngineKind::mysql);
  // The same statement from the same state gives failed on PostgreSQL. MySQL keeps a transaction
  // usable after a statement error, so the user can still commit what ran before.
  entry->set_tx_state(TxState::open);
  EXPECT_EQ(run("select boom")["value"]["tx"], "open");
}

// A script that opens its own transaction and fails before its COMMIT is
// rolled back where the engine's transaction would outlive the failure; a
// transaction the user or the implicit BEGIN opened stays theirs.
TEST_F(QueryCommands, AScriptsOwnTransactionIsRolledBackWhenAStatementFails) {
  // sent_after_failure is what reaches the session after the failing statement, and
  // rolled_back_from is the index of the statement that opened the script's transaction, or null
  // when nothing was undone. In the MySQL row START TRANSACTION has index 1: the insert before it
  // was committed by itself and is not part of the rollback.
  const struct {
    core::EngineKind engine;
    bool manual_commit;
    TxState before;
    std::string sql;
    std::vector<std::string> sent_after_failure;
    std::string tx;
    json rolled_back_from;
  } cases[] = {
      {core::EngineKind::sqlite,
       false,
       TxState::automatic,
       "BEGIN; create table fresh (a); select boom; drop table old; COMMIT",
       {"ROLLBACK"},
       "auto",
       0},
      {core::EngineKind::mysql,
       false,
       TxState::automatic,
       "insert into t values (1); START TRANSACTION; insert into t values (2); select boom",
       {"ROLLBACK"},
       "auto",
       1},
      {core::EngineKind::sqlserver,
       false,
       TxState::automatic,
       "BEGIN TRANSACTION; insert into t values (2); select boom; COMMIT TRANSACTION",
       {"ROLLBACK"},
       "auto",
       0},
      // A failed COMMIT leaves the transaction open on such engines too.
      {core::EngineKind::sqlite,
       false,
       TxState::automatic,
       "BEGIN; insert into t values (1); COMMIT boom",
       {"ROLLBACK"},
       "auto",
       0},
      // Committed before the failure: nothing of this run is open.
      {core::EngineKind::sqlite,
       false,
       TxState::automatic,
       "BEGIN; insert into t values (1); COMMIT; select boom",
       {},
       "auto",
       nullptr},
      // The user's own transaction, and the one the implicit BEGIN opened.
      {core::EngineKind::sqlite,
       false,
       TxState::open,
       "insert into t values (1); select boom",
       {},
       "open",
       nullptr},
      {core::EngineKind::sqlite,
       true,
       TxState::automatic,
       "insert into t values (1); select boom",
       {},
       "open",
       nullptr},
      // PostgreSQL fails the transaction itself: only Rollback is left.
      {core::EngineKind::postgres,
       false,
       TxState::automatic,
       "BEGIN; select boom; COMMIT",
       {},
       "failed",
       nullptr},
  };
  for (const auto& c : cases) {
    // A new session for each row, so that the statement list read below holds this row's
    // statements only.
    state.remove_session("s1");
    open(c.engine);
    settings.manual_commit = c.manual_commit;
    entry->set_tx_state(c.before);
    // Every script is sent already confirmed, so that one with a drop table is run instead of
    // being answered with a request for confirmation.
    json v = run_args(
        {{"sessionId", "s1"}, {"sql", c.sql}, {"confirmation", {{"acknowledged", true}}}})["value"];
    const std::vector<std::string> sent = session->statements();
    // The script stops at its first failure, so whatever follows that statement in the list was
    // sent by the command itself. For a row that expects no ROLLBACK this rest must be empty.
    const auto failed = std::find_if(sent.begin(), sent.end(), [](const std::string& s) {
      return s.find("boom") != std::string::npos;
    });
    ASSERT_NE(failed, sent.end()) << c.sql;
    EXPECT_EQ(std::vector<std::string>(failed + 1, sent.end()), c.sent_after_failure) << c.sql;
    EXPECT_EQ(v["tx"], c.tx) << c.sql;
    EXPECT_EQ(v["rolled_back"], !c.rolled_back_from.is_null()) << c.sql;
    EXPECT_EQ(v["rolled_back_from"], c.rolled_back_from) << c.sql;
    EXPECT_EQ(entry->tx_state() == TxState::automatic, c.tx == "auto") << c.sql;
  }
}

// A ROLLBACK the engine refuses leaves the transaction to the user, with
// Rollback the only way on.
TEST_F(QueryCommands, ARefusedRollbackOfTheScriptsTransactionLeavesItFailed) {
  // Lets the base record the ROLLBACK and then refuses it, so the test can see both that it was
  // sent and what its failure leads to.
  class RefusesRollback : public ScriptSession {
   public:
    using ScriptSession::ScriptSession;

   protected:
    core::Result<core::QueryResult> execute_statement(std::string_view sql,
                                                      const core::Params& params,
                                                      std::uint32_t row_limit,
                                                      std::uint32_t timeout_secs) override {
      auto r = ScriptSession::execute_statement(sql, params, row_limit, timeout_secs);
      if (sql == "ROLLBACK") return core::Error::network("The connection was lost.");
      return r;
    }
  };
  state.remove_session("s1");
  // Built by hand because open() would make a plain ScriptSession. The adapter and entry have to
  // be set up again with it, since the entry holds the session it was made with.
  session = std::make_shared<RefusesRollback>(core::EngineKind::sqlite);
  state.add_adapter(std::make_shared<TxAdapter>(core::EngineKind::sqlite));
  entry = std::make_shared<SessionEntry>("c1", session, nullptr, 0);
  state.insert_session("s1", entry);
  json v = run("BEGIN; insert into t values (1); select boom")["value"];
  EXPECT_THAT(session->statements(),
              ElementsAre("BEGIN", "insert into t values (1)", "select boom", "ROLLBACK"));
  // Failed and not open: the transaction may still exist on the engine, and in this state Commit
  // is refused while Rollback can be tried again.
  EXPECT_EQ(v["tx"], "failed");
  EXPECT_EQ(v["rolled_back"], false);
  // Four statements were sent but three have outcomes, because the ROLLBACK is the command's own.
  // Its network error does not replace the script's error either, which is still the syntax error
  // at index 2.
  EXPECT_EQ(v["outcomes"].size(), 3u);
  EXPECT_EQ(v["outcomes"][2]["error"]["message"], "syntax error at boom");
}

// A connection the server ended takes the transaction with it: the state is
// automatic at once and what ran in it shows as rolled back.
TEST_F(QueryCommands, ALostConnectionEndsTheTransactionItHeld) {
  class LosesConnection : public ScriptSession {
   public:
    using ScriptSession::ScriptSession;

   protected:
    core::Result<core::QueryResult> execute_statement(std::string_view sql,
                                                      const core::Params& params,
                                                      std::uint32_t row_limit,
                                                      std::uint32_t timeout_secs) override {
      auto r = ScriptSession::execute_statement(sql, params, row_limit, timeout_secs);
      // Any statement holding "lost" fails as if the server had ended the connection. The error
      // carries a code and kLostTransactionAction besides the network kind. The refused ROLLBACK
      // in the test above returns a network error without them, and its transaction ends as
      // failed, not as automatic.
      if (sql.find("lost") == std::string_view::npos) return r;
      core::Error e = core::Error::network("terminating connection due to administrator command");
      e.code = "57P01";
      e.action = std::string(core::kLostTransactionAction);
      return e;
    }
  };
  // rolled_back_from counts the script's statements, not those sent. The BEGIN that manual commit
  // adds has no index, so the last row starts at 0. In the third row the insert at 0 was committed
  // before the script's BEGIN at 1, so the loss undoes the script from 1 on.
  const struct {
    bool manual_commit;
    TxState before;
    std::string sql;
    json rolled_back_from;
  } cases[] = {
      // Begun by the user (or an earlier run): the whole run was in it.
      {false, TxState::open, "insert into t values (1); select lost", 0},
      {false, TxState::failed, "select lost", 0},
      // Begun by this run's own BEGIN, after a statement in autocommit.
      {false, TxState::automatic,
       "insert into t values (1); BEGIN; insert into t values (2); select lost", 1},
      // Begun by the implicit BEGIN of manual commit.
      {true, TxState::automatic, "insert into t values (1); select lost", 0},
  };
  for (const auto& c : cases) {
    state.remove_session("s1");
    session = std::make_shared<LosesConnection>(core::EngineKind::postgres);
    state.add_adapter(std::make_shared<TxAdapter>(core::EngineKind::postgres));
    entry = std::make_shared<SessionEntry>("c1", session, nullptr, 0);
    state.insert_session("s1", entry);
    settings.manual_commit = c.manual_commit;
    entry->set_tx_state(c.before);
    json v = run(c.sql)["value"];
    EXPECT_EQ(v["tx"], "auto") << c.sql;
    EXPECT_EQ(v["rolled_back"], true) << c.sql;
    EXPECT_EQ(v["rolled_back_from"], c.rolled_back_from) << c.sql;
    EXPECT_EQ(entry->tx_state(), TxState::automatic) << c.sql;
    // Nothing is sent after the loss: no ROLLBACK on a connection that is gone.
    EXPECT_NE(session->statements().back().find("lost"), std::string::npos) << c.sql;
  }
  // Outside a transaction the same failure marks nothing rolled back.
  settings.manual_commit = false;
  // Works on the session and entry left by the loop's last row, so the state and the setting are
  // put back to autocommit by hand first.
  entry->set_tx_state(TxState::automatic);
  json v = run("select lost")["value"];
  EXPECT_EQ(v["tx"], "auto");
  EXPECT_EQ(v["rolled_back"], false);
}

// The script's own BEGIN opens the transaction manual commit asks for; a
// BEGIN sent before it would fail it on most engines.
TEST_F(QueryCommands, ManualCommitSendsNoBeginBeforeAScriptsOwn) {
  // The script's first statement decides, whatever its case and even behind a comment: "-- mine"
  // followed by "begin immediate" counts as its own BEGIN, and the comment is sent along with it.
  // In the last row the first statement is an insert, so the session gets two BEGINs, the implicit
  // one and the script's.
  const struct {
    core::EngineKind engine;
    std::string sql;
    std::vector<std::string> sent;
    std::string tx;
  } cases[] = {
      {core::EngineKind::sqlite,
       "BEGIN; insert into t values (1); COMMIT",
       {"BEGIN", "insert into t values (1)", "COMMIT"},
       "auto"},
      {core::EngineKind::sqlite,
       "-- mine\nbegin immediate; insert into t values (1)",
       {"-- mine\nbegin immediate", "insert into t values (1)"},
       "open"},
      {core::EngineKind::mysql,
       "START TRANSACTION; insert into t values (1); COMMIT",
       {"START TRANSACTION", "insert into t values (1)", "COMMIT"},
       "auto"},
      {core::EngineKind::sqlserver,
       "BEGIN TRAN; insert into t values (1)",
       {"BEGIN TRAN", "insert into t values (1)"},
       "open"},
      // A BEGIN later in the script is not the start: the implicit one comes first.
      {core::EngineKind::postgres,
       "insert into t values (1); BEGIN",
       {"BEGIN", "insert into t values (1)", "BEGIN"},
       "open"},
  };
  for (const auto& c : cases) {
    state.remove_session("s1");
    open(c.engine);
    settings.manual_commit = true;
    json v = run_args(
        {{"sessionId", "s1"}, {"sql", c.sql}, {"confirmation", {{"acknowledged", true}}}})["value"];
    // Compares the whole list, so an extra BEGIN fails the row wherever it was sent.
    EXPECT_EQ(session->statements(), c.sent) << c.sql;
    EXPECT_EQ(v["tx"], c.tx) << c.sql;
    for (const json& o : v["outcomes"]) EXPECT_TRUE(o["error"].is_null()) << c.sql << o.dump();
  }
}

// A server without transactions (a MongoDB standalone) is asked for none,
// though its kind has them: no implicit BEGIN, no Begin, Commit or Rollback.
TEST_F(QueryCommands, ASessionWhoseServerOffersNoTransactionsIsAskedForNone) {
  // TxAdapter declares transactions for the kind and this session denies them for its server. The
  // session's answer must win, or manual commit would send a BEGIN ahead of the insert.
  class NoTransactions : public ScriptSession {
   public:
    using ScriptSession::ScriptSession;
    bool offers_transactions() const override { return false; }
  };
  state.remove_session("s1");
  session = std::make_shared<NoTransactions>(core::EngineKind::mongodb);
  state.add_adapter(std::make_shared<TxAdapter>(core::EngineKind::mongodb));
  entry = std::make_shared<SessionEntry>("c1", session, nullptr, 0);
  state.insert_session("s1", entry);
  settings.manual_commit = true;
  json v = run("db.t.insertOne({})")["value"];
  EXPECT_EQ(v["tx"], "auto");
  EXPECT_THAT(session->statements(), ElementsAre("db.t.insertOne({})"));
  for (const std::string action : {"begin", "commit", "rollback"}) {
    Reply r = call(transaction_in, "transaction", {{"sessionId", "s1"}, {"action", action}});
    ASSERT_FALSE(r.ok) << action;
    const json e = json::parse(r.json);
    EXPECT_EQ(e["kind"], "unsupported") << action;
    EXPECT_EQ(e["message"], "MongoDB has no transactions; each statement is applied on its own.")
        << action;
  }
  // The list is the same as before the loop, so all three actions were refused before anything
  // went to the server.
  EXPECT_THAT(session->statements(), ElementsAre("db.t.insertOne({})"));
  EXPECT_EQ(entry->tx_state(), TxState::automatic);
}

TEST_F(QueryCommands, ManualCommitBeginsFirstUnlessTheScriptIsOnlyTransactionControl) {
  settings.manual_commit = true;
  json v = run("update t set a = 1 where id = 2; select 1")["value"];
  EXPECT_EQ(v["tx"], "open");
  EXPECT_EQ(v["outcomes"].size(), 2u);
  EXPECT_THAT(session->statements(),
              ElementsAre("BEGIN", "update t set a = 1 where id = 2", "select 1"));
  // The session got three statements, but outcomes and history hold two: the implicit BEGIN is not
  // part of what the user ran.
  EXPECT_EQ(history.size(), 2u);

  // The first run left the state open, which would need no new BEGIN anyway. Back in automatic, a
  // script of COMMIT alone must go out without one, so the total grows from 3 to 4 and not to 5.
  entry->set_tx_state(TxState::automatic);
  run("COMMIT");
  EXPECT_EQ(session->statements().back(), "COMMIT");
  EXPECT_EQ(session->statements().size(), 4u);
}

TEST_F(QueryCommands, AsksBeforeADestructiveStatementOnProductionAndRunsAfterTheTypedName) {
  saved.environment = core::Environment::Production;
  // The first statement is harmless on purpose: it shows that the reply points at the second one,
  // which has index 1, and that the first does not run ahead of the question.
  const json args = {{"sessionId", "s1"}, {"sql", "select 1; delete from t"}};
  json ask = run_args(args);
  EXPECT_EQ(ask["status"], "needs_confirmation");
  EXPECT_EQ(ask["request"]["title"], "Run a destructive statement?");
  EXPECT_EQ(ask["request"]["require_typed_name"], "Sales DB");
  // The request names what it confirms: the second statement, by place.
  ASSERT_EQ(ask["statements"].size(), 1u);
  EXPECT_EQ(ask["statements"][0]["index"], 1);
  EXPECT_EQ(ask["statements"][0]["risk"], "delete_without_where");
  // The question is asked for the script as a whole before anything is sent, so even the plain
  // select has not run and there is nothing to record.
  EXPECT_TRUE(session->statements().empty());
  EXPECT_TRUE(history.empty());

  json wrong = args;
  // The typed name is compared by case, so "sales db" is refused although the box is acknowledged.
  // Spaces around the name are dropped, which is why "  Sales DB " is accepted below.
  wrong["confirmation"] = {{"acknowledged", true}, {"typed_name", "sales db"}};
  EXPECT_EQ(run_error(wrong)["message"], "Type Sales DB exactly to confirm.");

  json right = args;
  right["confirmation"] = {{"acknowledged", true}, {"typed_name", "  Sales DB "}};
  EXPECT_EQ(run_args(right)["status"], "done");
  EXPECT_THAT(session->statements(), ElementsAre("select 1", "delete from t"));
}

TEST_F(QueryCommands, RefusesWritesOnAReadOnlyConnection) {
  saved.config.read_only = true;
  // The confirmation is already given, to show that it does not lift the read-only rule: the
  // insert is refused and no question is asked.
  json e = run_error({{"sessionId", "s1"},
                      {"sql", "insert into t values (1)"},
                      {"confirmation", {{"acknowledged", true}}}});
  EXPECT_EQ(e["kind"], "permission");
  EXPECT_EQ(e["message"], "Sales DB is a read-only connection.");
  EXPECT_EQ(run("select 1")["status"], "done");
}

TEST_F(QueryCommands, DropsTheStructureCacheOnlyAfterSchemaStatementsThatRan) {
  // The test keeps this pointer through all rows, so a drop has to empty the cache attached to the
  // entry. Swapping in a new one would leave the size here at 1.
  auto cache = structure_cache_of(entry);
  const core::ObjectRef t{core::ObjectKind::table, "app", "public", "t", std::nullopt};
  const struct {
    std::string sql;
    bool dropped;
  } cases[] = {
      {"select 1; select 2", false},
      {"select boom; create table x (a int)", false},
      {"select 1; create table x (a int)", true},
  };
  for (const auto& c : cases) {
    // Put in again for each row, as the row before may have dropped it. The key is the same each
    // time, so the size is 1 or 0. In the second row the create table comes after the failure and
    // does not run, so the entry has to stay.
    cache->put_structure(t, core::TableStructure{});
    run(c.sql);
    EXPECT_EQ(cache->size(), c.dropped ? 0u : 1u) << c.sql;
  }
}

TEST_F(QueryCommands, TransactionCommandChecksTheStateFirst) {
  // A refused action must leave the state as it was, and one that runs moves it on. The answers
  // are JSON strings, hence the quotes inside them. Failed counts as a transaction being open, so
  // Begin is refused there just as it is in open.
  const struct {
    TxState before;
    std::string action;
    std::string error;  // empty: runs
    std::string answer;
    TxState after;
  } cases[] = {
      {TxState::failed, "begin", "A transaction is already open.", "", TxState::failed},
      {TxState::automatic, "commit", "No transaction is open.", "", TxState::automatic},
      {TxState::failed, "commit", "The transaction failed; only Rollback is possible.", "", TxState::failed},
      {TxState::failed, "rollback", "", "\"auto\"", TxState::automatic},
      {TxState::automatic, "begin", "", "\"open\"", TxState::open},
  };
  for (const auto& c : cases) {
    entry->set_tx_state(c.before);
    Reply r = call(transaction_in, "transaction", {{"sessionId", "s1"}, {"action", c.action}});
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok) << c.action;
      EXPECT_EQ(r.json, c.answer);
    } else {
      EXPECT_EQ(json::parse(r.json)["message"], c.error) << c.action;
    }
    EXPECT_EQ(entry->tx_state(), c.after) << c.action;
  }
  // Five actions were asked for and two statements sent: the refusals come before the session is
  // used.
  EXPECT_THAT(session->statements(), ElementsAre("ROLLBACK", "BEGIN"));
}

// Engines without transactions refuse Begin before anything is sent, and a
// BEGIN typed in the editor never shows one open.
TEST_F(QueryCommands, AnEngineWithoutTransactionsRefusesBeginUnsent) {
  const struct {
    core::EngineKind engine;
    std::string message;
  } cases[] = {
      {core::EngineKind::clickhouse,
       "ClickHouse has no transactions; each statement is applied on its own."},
      {core::EngineKind::elasticsearch,
       "Elasticsearch has no transactions; each statement is applied on its own."},
      {core::EngineKind::cassandra,
       "Cassandra has no transactions; each statement is applied on its own."},
      {core::EngineKind::bigquery,
       "BigQuery has no transactions; each statement is applied on its own."},
      {core::EngineKind::d1,
       "Cloudflare D1 has no transactions; each statement is applied on its own."},
  };
  for (const auto& c : cases) {
    state.remove_session("s1");
    open(c.engine);
    // Has to follow open(), which registers a TxAdapter for the same kind. That one declares
    // transactions for any kind, so the refusals below depend on this adapter taking its place.
    state.add_adapter(std::make_shared<DeclaredAdapter>(c.engine));
    for (const char* action : {"begin", "commit", "rollback"}) {
      Reply r = call(transaction_in, "transaction", {{"sessionId", "s1"}, {"action", action}});
      ASSERT_FALSE(r.ok) << r.json;
      json e = json::parse(r.json);
      EXPECT_EQ(e["kind"], "unsupported");
      EXPECT_EQ(e["message"], c.message);
    }
    EXPECT_TRUE(session->statements().empty()) << c.message;
    EXPECT_EQ(run("BEGIN")["value"]["tx"], "auto") << c.message;
    EXPECT_EQ(entry->tx_state(), TxState::automatic) << c.message;
  }
}

// The state after COMMIT, ROLLBACK or EXEC is the engine's: a failed COMMIT
// that closed the engine's transaction shows it closed, so the next write is
// not shown as held in a transaction that no longer exists.
TEST_F(QueryCommands, TheStateAfterAnEndingStatementIsTheEngines) {
  state.remove_session("s1");
  // An engine that keeps its own transaction needs a session that reports it, and the adapter
  // declares the kind's real features. The state can then come from transaction_open() and not
  // from guessing by whether the statement succeeded.
  session = std::make_shared<TrackingSession>(core::EngineKind::dynamodb);
  state.add_adapter(std::make_shared<DeclaredAdapter>(core::EngineKind::dynamodb));
  entry = std::make_shared<SessionEntry>("c1", session, nullptr, 0);
  state.insert_session("s1", entry);

  EXPECT_EQ(run("BEGIN")["value"]["tx"], "open");
  // The reply is ok and the error sits in the outcome. The session closed its transaction while
  // refusing the COMMIT, so the state goes from open to automatic although the statement failed.
  json failed = run("COMMIT")["value"];
  EXPECT_EQ(failed["outcomes"][0]["error"]["message"], "The transaction was not committed.");
  EXPECT_EQ(failed["tx"], "auto");

  // Through the transaction command the same.
  Reply begun = call(transaction_in, "transaction", {{"sessionId", "s1"}, {"action", "begin"}});
  EXPECT_EQ(begun.json, "\"open\"");
  // Here the engine's refusal is the command's own reply, so ok is false. The state must be
  // updated on this path too, or the entry would still show a transaction as open.
  Reply commit = call(transaction_in, "transaction", {{"sessionId", "s1"}, {"action", "commit"}});
  EXPECT_FALSE(commit.ok);
  EXPECT_EQ(entry->tx_state(), TxState::automatic);

  // Redis's aborted EXEC ends MULTI.
  state.remove_session("s1");
  session = std::make_shared<TrackingSession>(core::EngineKind::redis);
  state.add_adapter(std::make_shared<DeclaredAdapter>(core::EngineKind::redis));
  entry = std::make_shared<SessionEntry>("c1", session, nullptr, 0);
  state.insert_session("s1", entry);
  EXPECT_EQ(run("BEGIN")["value"]["tx"], "open");
  EXPECT_EQ(run("EXEC")["value"]["tx"], "auto");
}

TEST_F(QueryCommands, FetchMoreContinuesTheOpenResult) {
  // A limit of 1 with two rows leaves one row for the first fetch. That fetch asks for 10, gets
  // the last row and reports that no more follow; the result is then finished, so the second fetch
  // is refused.
  settings.row_limit = 1;
  session->set_rows({{"n", "int4", true}}, {{core::Cell::number("1")}, {core::Cell::number("2")}});
  run("select n");
  Reply page = call(fetch_more_in, "fetch_more", {{"sessionId", "s1"}, {"limit", 10}});
  ASSERT_TRUE(page.ok);
  EXPECT_FALSE(json::parse(page.json)["has_more"]);
  Reply none = call(fetch_more_in, "fetch_more", {{"sessionId", "s1"}, {"limit", 10}});
  EXPECT_EQ(json::parse(none.json)["message"], "No more rows: the result was closed by a newer query.");
}

TEST_F(QueryCommands, ExplainTakesOneReadOnlyStatement) {
  // The last two rows send the same update. On a read-only connection it is refused with the
  // permission error, so that check comes before the rule that only reading statements can be
  // analyzed. An empty script gets the same message as one with two statements.
  const struct {
    std::string sql;
    bool analyze;
    bool read_only;
    std::string kind;
    std::string message;
  } cases[] = {
      {"", false, false, "invalid_input", "Explain one statement at a time."},
      {"select 1; select 2", false, false, "invalid_input", "Explain one statement at a time."},
      {"update t set a = 1", true, false, "invalid_input",
       "EXPLAIN ANALYZE runs the statement. Only read-only statements can be analyzed; use Explain "
       "for writes."},
      {"update t set a = 1", true, true, "permission", "Sales DB is a read-only connection."},
  };
  for (const auto& c : cases) {
    saved.config.read_only = c.read_only;
    Reply r = call(explain_in, "explain", {{"sessionId", "s1"}, {"sql", c.sql}, {"analyze", c.analyze}});
    ASSERT_FALSE(r.ok) << c.sql;
    json e = json::parse(r.json);
    EXPECT_EQ(e["kind"], c.kind) << c.sql;
    EXPECT_EQ(e["message"], c.message) << c.sql;
  }
  EXPECT_TRUE(session->statements().empty());
}

TEST_F(QueryCommands, QueryAnalysisAdvisesOnlyOnCql) {
  // The session is the fixture's PostgreSQL one. For it the analysis answers null and the list of
  // options is empty, both as ok replies, whereas setting an option is an error that names the
  // unknown option.
  Reply r = call(query_analysis_in, "query_analysis", {{"sessionId", "s1"}, {"sql", "select * from t"}});
  EXPECT_EQ(r.json, "null");
  Reply opts = call(session_options_in, "session_options", {{"sessionId", "s1"}});
  EXPECT_EQ(opts.json, "[]");
  Reply set = call(set_session_option_in, "set_session_option",
                   {{"sessionId", "s1"}, {"name", "consistency"}, {"value", "ONE"}});
  ASSERT_FALSE(set.ok);
  EXPECT_EQ(json::parse(set.json)["message"], "This connection has no setting `consistency`.");
}

// The query commands as the application runs them: through the router, on the
// real command pool, with the store on a file of its own.
class QueryOnTheApp : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array and not a pointer to the literal, because mkdtemp writes the name it has chosen
    // over the X characters.
    char tmpl[] = "/tmp/zv-query-app-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto opened = store::Store::open(dir_ + "/zorvantis.db");
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    store_ = std::move(*opened);
    store::ConnectionDraft draft;
    draft.name = "Sales DB";
    draft.config.engine = core::EngineKind::sqlite;
    draft.config.database = dir_ + "/sales.db";
    auto saved = store_->save_connection(draft, false, {});
    ASSERT_TRUE(saved.has_value()) << saved.error().message;
    draft_ = draft;
    // With the saved id the draft stands for the stored connection, so a test can change a field
    // and save it again to alter that connection instead of adding another.
    draft_.id = saved->id;

    app_.runtime = &runtime_;
    app_.state = std::make_shared<AppState>(store_, nullptr, nullptr);
    // Matches the kind ScriptSession reports by default. The saved connection is a SQLite one, but
    // its session is put in ready-made below, so no connection is opened from that record.
    app_.state->add_adapter(std::make_shared<TxAdapter>(core::EngineKind::postgres));
    session_ = std::make_shared<ScriptSession>();
    app_.state->insert_session("s1",
                               std::make_shared<SessionEntry>(saved->id, session_, nullptr, 0));
    router_.emplace(app_);
  }
  void TearDown() override {
    // The gate is opened first, because a run still held in the session would keep its pool thread
    // busy and the join waiting. A test may have called release() and join() already, so both are
    // called a second time then.
    session_->release();
    runtime_.join();
    // With an error_code remove_all reports a failure there instead of throwing, so leftover files
    // do not break the teardown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Routes one call; the future holds its one answer. A second answer to
  // the same call fails the test (the transport would send it as another
  // response).
  std::future<Reply> route(std::string name, const json& args) {
    // Shared because the callback outlives this function, and because a std::promise cannot be
    // copied while a callback kept in a std::function has to be.
    auto answer = std::make_shared<std::promise<Reply>>();
    auto answers = std::make_shared<std::atomic<int>>(0);
    std::future<Reply> f = answer->get_future();
    bool routed = router_->route(Call{name, ArgBody::from_json_text(args.dump()),
                                      [answer, answers, name](Reply r) {
                                        // fetch_add gives the count before the call: 0 for the
                                        // first answer, 1 for the second. The second must return
                                        // before set_value, which throws on a promise that already
                                        // has its value.
                                        if (answers->fetch_add(1) > 0) {
                                          ADD_FAILURE() << name << " answered twice: " << r.json;
                                          return;
                                        }
                                        answer->set_value(std::move(r));
                                      }});
    EXPECT_TRUE(routed);
    return f;
  }
  // A guard against a hang, not a measure: the answer is expected at once.
  static Reply await(std::future<Reply>& f) {
    // After 30 seconds the test is marked as failed and gets an empty Reply, so it goes on to its
    // own checks and the teardown. get() empties the future, so each one can be awaited once only.
    if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return Reply{};
    }
    return f.get();
  }
  json run(std::string_view sql) {
    auto f = route("run_sql", {{"sessionId", "s1"}, {"sql", sql}});
    Reply r = await(f);
    EXPECT_TRUE(r.ok) << r.json;
    return r.ok ? json::parse(r.json) : json();
  }

  std::string dir_;
  std::shared_ptr<store::Store> store_;
  store::ConnectionDraft draft_;
  // Declared before app_, which holds a plain pointer to it, and before router_, which is built
  // from app_. Members are destroyed in reverse order, so the router goes first and the runtime
  // last of the three.
  Runtime runtime_;
  App app_;
  std::shared_ptr<ScriptSession> session_;
  std::optional<Router> router_;
};

TEST_F(QueryOnTheApp, CancelAndAppInfoAnswerWhileAHundredRunsWaitOnOneSession) {
  constexpr int kRuns = 100;  // more than the command pool's threads
  std::vector<std::future<Reply>> runs;
  for (int i = 0; i < kRuns; ++i)
    runs.push_back(route("run_sql", {{"sessionId", "s1"}, {"sql", "select block"}}));
  // From here on one run is held inside the session and the others are waiting for their turn on
  // it. If each of them kept a pool thread while waiting, none would be left for the calls below.
  ASSERT_TRUE(session_->wait_until_blocked());

  auto info = route("app_info", json::object());
  Reply info_reply = await(info);
  EXPECT_TRUE(info_reply.ok) << info_reply.json;
  EXPECT_THAT(info_reply.json, HasSubstr("\"name\":\"Zorvantis\""));
  auto cancel = route("cancel_query", {{"sessionId", "s1"}});
  Reply cancel_reply = await(cancel);
  EXPECT_TRUE(cancel_reply.ok) << cancel_reply.json;
  EXPECT_EQ(cancel_reply.json, "true");
  EXPECT_EQ(session_->cancels(), 1);
  auto page = route("fetch_more", {{"sessionId", "s1"}, {"limit", 10}});
  Reply page_reply = await(page);
  EXPECT_FALSE(page_reply.ok);  // no result is open yet: the engine's refusal, not a wait

  // One release serves all hundred runs, since the gate stays open. Each run still has to wait for
  // the one before it to end.
  session_->release();
  for (auto& r : runs) {
    Reply reply = await(r);
    EXPECT_TRUE(reply.ok) << reply.json;
    EXPECT_THAT(reply.json, HasSubstr("\"status\":\"done\""));
  }
  // One after another, never two at once.
  std::vector<std::string> events = session_->events();
  // Each run leaves a start and an end, so 100 runs give 200 events. Going through them in pairs
  // catches an overlap: two runs at once would put a second start where an end is expected.
  ASSERT_EQ(events.size(), 2u * kRuns);
  for (std::size_t i = 0; i < events.size(); i += 2) {
    EXPECT_EQ(events[i], "start select block");
    EXPECT_EQ(events[i + 1], "end select block");
  }
}

TEST_F(QueryOnTheApp, RunsSeeSettingsAndConnectionChangesAtOnce) {
  session_->release();
  session_->set_rows(
      {{"a", "int4", true}},
      {{core::Cell::number("1")}, {core::Cell::number("2")}, {core::Cell::number("3")}});
  json first = run("select a from t");
  EXPECT_EQ(first["value"]["outcomes"][0]["result"]["rows"].size(), 3u);
  // With no settings saved yet the run uses a row limit of 500, which is why all three rows come
  // back.
  EXPECT_EQ(session_->calls().back().row_limit, 500u);

  // Written to the store directly and not through a command, so nothing tells the query code about
  // the change. That the next run uses 2 and 7 shows that a run reads the stored settings afresh.
  ASSERT_TRUE(
      store_->save_settings(*core::json::parse(R"({"row_limit":2,"timeout_secs":7})")).has_value());
  json second = run("select a from t");
  EXPECT_EQ(second["value"]["outcomes"][0]["result"]["rows"].size(), 2u);
  EXPECT_EQ(session_->calls().back().row_limit, 2u);
  EXPECT_EQ(session_->calls().back().timeout_secs, 7u);

  // Marking the connection as production asks before the next write.
  EXPECT_EQ(run("update t set a = 1 where a = 2")["status"], "done");
  // Only the environment changes, and again only in the store. The update that has just run
  // without a question is now answered with one, for a session that was opened before the change.
  draft_.environment = core::Environment::Production;
  ASSERT_TRUE(store_->save_connection(draft_, false, {}).has_value());
  EXPECT_EQ(run("update t set a = 1 where a = 2")["status"], "needs_confirmation");

  // Every run's history is stored, in the order of the runs.
  runtime_.join();
  app_.state->history_writer()->flush();
  auto page = store_->search_history(store::HistoryQuery{});
  ASSERT_TRUE(page.has_value());
  std::vector<std::string> texts;
  for (const auto& e : page->entries) texts.push_back(e.sql);
  // The newest entry comes first. Four runs give three entries, because the second update was only
  // answered with a request for confirmation and did not run.
  EXPECT_THAT(texts,
              ElementsAre("update t set a = 1 where a = 2", "select a from t", "select a from t"));
}

}  // namespace
}  // namespace zv::app
