// Black-box: the real binary in serve mode finds the Oracle client library
// in ZORVANTIS_ORACLE_CLIENT on first need, tests, saves and connects a
// profile to the fake client library, pages a result, commits a transaction,
// watches another session in the monitor and disconnects; cancels, explains
// and loses a transaction through the commands; applies grid edits together
// or not at all; reads and exports the texts of a single-byte database and
// LONG values whole, or marked where a page cuts them; without a library it
// lists Oracle as unavailable and a connect says how to install one.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "core/json/json.h"
#include "core/lost_transaction.h"
#include "core/profile/conn_config.h"
#include "engines/oracle/test_support.h"
#include "testing/serve_fixture.h"

namespace {

using Answer = zv::testing::ServeAnswer;
using zv::engines::oracle::testing::OraclePeer;

// Common ground for the tests below: start the server with a chosen client folder, save profiles
// for the peer, run SQL and take the answers apart.
class OracleServeTest : public zv::testing::ServeFixture {
 protected:
  // Both peers are needed: the Oracle one for the database and the keyring one because saving a
  // profile stores its password. Without them the test is skipped rather than failed.
  void SetUp() override {
    peer_ = OraclePeer::from_env();
    ZV_REQUIRE_PEER(peer_);
    if (!zv::testing::peer_env("ZV_KEYRING_BUS")) ZV_PEER_SKIP() << "the keyring peer is not started";
  }

  // The folder is the one thing that differs between tests: the peer's own, a copy with another
  // character set, or an empty one. It has to be set before the server process starts.
  void start_with_client_folder(const std::string& folder) {
    auto env = keyring_env();
    env.emplace_back("ZORVANTIS_ORACLE_CLIENT", folder);
    start_server(env);
  }

  // The `available` flag list_engines gives Oracle; fails the test when absent.
  bool oracle_listed_available() {
    Answer engines = ipc("list_engines", "{}");
    EXPECT_EQ(engines.status, 200u) << engines.body;
    for (const auto& e : engines.value.items())
      if (e.find("engine") && e.find("engine")->as_string() == "oracle")
        return e.find("available")->as_bool();
    ADD_FAILURE() << "oracle is not listed: " << engines.body;
    return false;
  }

  // The profiles differ in name alone; host, service and login are the peer's in every one.
  SavedConnection saved(const std::string& name) const {
    zv::core::ConnConfig c;
    c.engine = zv::core::EngineKind::oracle;
    c.host = peer_->host;
    c.port = static_cast<std::uint16_t>(std::stoi(peer_->port));
    c.database = peer_->database;
    c.username = peer_->user;
    c.ssl_mode = zv::core::SslMode::disable;
    return {.name = name, .config = c, .password = peer_->password};
  }

  Answer run(const std::string& sid, const std::string& sql) {
    std::string args;
    zv::core::json::Writer w(args);
    // The writer escapes the statement, so SQL with quotes, line breaks or backslashes arrives
    // intact. The commands built by joining strings carry plain ids and names instead.
    w.begin_object().member("sessionId", sid).member("sql", sql).end_object();
    return ipc("run_sql", args);
  }

  // Runs a DROP confirmed, as the window asks for one, and expects it to have
  // run: unconfirmed it answers with no outcome and leaves the object behind.
  void drop(const std::string& sid, const std::string& sql) {
    std::string args;
    zv::core::json::Writer w(args);
    w.begin_object().member("sessionId", sid).member("sql", sql);
    w.key("confirmation").begin_object().member("acknowledged", true).end_object();
    w.end_object();
    const Answer a = ipc("run_sql", args);
    // Each step yields null when the one before it found nothing, so an answer with no outcome
    // fails the check below instead of dereferencing a null pointer.
    const zv::core::json::Value* value = a.value.find("value");
    const zv::core::json::Value* outcomes = value ? value->find("outcomes") : nullptr;
    const zv::core::json::Value* error =
        outcomes && !outcomes->items().empty() ? outcomes->items().front().find("error") : nullptr;
    EXPECT_TRUE(error && error->is_null()) << sql << ": " << a.body;
  }

  // Needs an answer that has value.outcomes with at least one entry, so callers check the status
  // first where a command might be refused as a whole.
  static const zv::core::json::Value& outcome(const Answer& a) {
    return a.value.find("value")->find("outcomes")->items().at(0);
  }

  // The error's member `name` of a run's first outcome, empty when it has none.
  static std::string error_member(const Answer& a, const char* name) {
    // No error, a null error and a null or missing member all read as "". Comparing the "message"
    // or "kind" with "" is therefore how the tests ask whether a statement ran.
    const auto* e = outcome(a).find("error");
    if (e == nullptr || e->is_null() || e->find(name) == nullptr || e->find(name)->is_null())
      return "";
    return e->find(name)->as_string();
  }

  // The grid's object for `table`, as search_objects names it.
  std::string table_object(const std::string& sid, const std::string& table) {
    Answer found =
        ipc("search_objects", R"({"sessionId":")" + sid + R"(","query":")" + table + R"("})");
    // The names searched for are made from the process id, so exactly one match is expected; two
    // would leave the table ambiguous.
    EXPECT_TRUE(found.value.is_array() && found.value.items().size() == 1u) << found.body;
    std::string object = R"({"kind":"table","name":")" + table + R"(")";
    // Copies database and schema when the search gave them as strings and leaves them out
    // otherwise, so the object has the same parts as the one found.
    if (found.value.is_array() && !found.value.items().empty())
      for (const char* member : {"database", "schema"})
        if (const auto* v = found.value.items().at(0).find(member); v != nullptr && v->is_string())
          object += std::string(R"(,")") + member + R"(":")" + v->as_string() + R"(")";
    return object + "}";
  }

  // The first value of a query's rows, joined by ";", or the answer when it failed.
  std::string column_values(const std::string& sid, const std::string& sql) {
    // Rows 1 and 2 give "1;2;", a NULL gives "null;" and a result without rows gives "". A failed
    // query gives text starting with "error", so a comparison shows the server's answer.
    Answer read = run(sid, sql);
    const auto* result = outcome(read).find("result");
    if (result == nullptr || result->is_null()) return "error: " + read.body;
    std::string seen;
    for (const auto& row : result->find("rows")->items()) {
      const auto* v = row.items().at(0).find("value");
      seen += (v->is_null() ? std::string("null") : v->as_string()) + ";";
    }
    return seen;
  }

  std::optional<OraclePeer> peer_;
};

TEST_F(OracleServeTest, SaveTestConnectRunPageCommitDisconnect) {
  start_with_client_folder(peer_->client);
  EXPECT_TRUE(oracle_listed_available());

  const SavedConnection conn = saved("Oracle");
  Answer tested = ipc("test_connection", R"({"draft":)" + draft_json(conn) + "}");
  ASSERT_EQ(tested.status, 200u) << tested.body;
  EXPECT_EQ(tested.value.find("version")->as_string(), "Oracle 23.4.0.24.5 (Database 23ai Free)")
      << tested.body;

  // The profile is tested as a draft first and saved afterwards, so both ways of reaching the
  // database are covered.
  const std::string id = save_connection_id(conn);
  ASSERT_FALSE(id.empty());
  Answer opened = ipc("connect", R"({"connectionId":")" + id + R"("})");
  ASSERT_EQ(opened.status, 200u) << opened.body;
  const std::string sid = opened.value.find("session_id")->as_string();
  EXPECT_EQ(opened.value.find("server")->find("engine")->as_string(), "oracle") << opened.body;

  // Pages follow on from the first without a gap or a repeat.
  Answer ran = run(sid, "SELECT ID, LABEL FROM ZV_ROWS_250000 ORDER BY ID");
  ASSERT_EQ(ran.status, 200u) << ran.body.substr(0, 400);
  ASSERT_EQ(ran.value.find("status")->as_string(), "done") << ran.body.substr(0, 400);
  // The status is 200 and the run is "done" even when a statement failed, so the outcome's own
  // error has to be looked at as well.
  ASSERT_TRUE(outcome(ran).find("error")->is_null()) << ran.body.substr(0, 400);
  ASSERT_TRUE(outcome(ran).find("can_fetch_more")->as_bool()) << ran.body.substr(0, 400);
  // Runs on across the first answer and the pages after it. As the IDs count up from 1, a skipped
  // or repeated row makes the next comparison fail at once.
  std::size_t next_id = 1;
  auto check_rows = [&](const zv::core::json::Value& rows) {
    for (const auto& row : rows.items()) {
      ASSERT_EQ(row.items().at(0).find("value")->as_string(), std::to_string(next_id));
      ++next_id;
    }
  };
  check_rows(*outcome(ran).find("result")->find("rows"));
  // Three pages take 6,000 rows after the first answer, far fewer than the 250,000 in the table,
  // so has_more stays true throughout.
  for (int i = 0; i < 3; ++i) {
    Answer page = ipc("fetch_more", R"({"sessionId":")" + sid + R"(","limit":2000})");
    ASSERT_EQ(page.status, 200u) << page.body.substr(0, 400);
    EXPECT_EQ(page.value.find("rows")->items().size(), 2000u);
    EXPECT_TRUE(page.value.find("has_more")->as_bool());
    check_rows(*page.value.find("rows"));
  }

  // A table of this run's own: the peer's database outlives one run.
  const std::string table =
      "ZV_SERVE_" + std::to_string(::getpid()) + "_" +
      std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000000);
  // Created before the transaction begins: DDL commits in Oracle and would end it.
  ASSERT_EQ(run(sid, "CREATE TABLE " + table + " (ID NUMBER)").status, 200u);
  Answer begun = ipc("transaction", R"({"sessionId":")" + sid + R"(","action":"begin"})");
  ASSERT_EQ(begun.status, 200u) << begun.body;
  Answer inserted = run(sid, "INSERT INTO " + table + " VALUES (7)");
  ASSERT_EQ(inserted.status, 200u) << inserted.body;
  ASSERT_TRUE(outcome(inserted).find("error")->is_null()) << inserted.body;
  // Another session sees the row only once the user commits.
  Answer other = ipc("connect", R"({"connectionId":")" + id + R"("})");
  ASSERT_EQ(other.status, 200u) << other.body;
  const std::string sid2 = other.value.find("session_id")->as_string();
  // Reads through the second session, so it counts committed rows alone. It gives 0 while the
  // insert is pending and 1 after the commit.
  auto rows_seen = [&] {
    Answer read = run(sid2, "SELECT ID FROM " + table);
    EXPECT_EQ(read.status, 200u) << read.body;
    return outcome(read).find("result")->find("rows")->items().size();
  };
  EXPECT_EQ(rows_seen(), 0u);
  Answer committed = ipc("transaction", R"({"sessionId":")" + sid + R"(","action":"commit"})");
  ASSERT_EQ(committed.status, 200u) << committed.body;
  EXPECT_EQ(rows_seen(), 1u);

  // The monitor of one session lists the other's query connection, not its own.
  auto sid_of = [&](const std::string& session) {
    // Asks the server for a session's own number, which is what the monitor reports as "pid". The
    // session_id used by the commands is a different identifier.
    Answer a = run(session, "SELECT SYS_CONTEXT('USERENV', 'SID') FROM dual");
    return std::stoll(outcome(a)
                          .find("result")
                          ->find("rows")
                          ->items()
                          .at(0)
                          .items()
                          .at(0)
                          .find("value")
                          ->as_string());
  };
  const long long mine = sid_of(sid), theirs = sid_of(sid2);
  Answer snap = ipc("monitor_snapshot", R"({"sessionId":")" + sid + R"(","longRunningSecs":60})");
  ASSERT_EQ(snap.status, 200u) << snap.body;
  bool listed = false;
  for (const auto& p : snap.value.find("processes")->items()) {
    // Checked for every process, since the caller's own connection must not appear anywhere in the
    // list; the other one has to appear just once or more.
    EXPECT_NE(p.find("pid")->as_int64(), mine) << snap.body;
    listed = listed || p.find("pid")->as_int64() == theirs;
  }
  EXPECT_TRUE(listed) << snap.body;
  // Searched in mixed case and found as open_cursors, so the search ignores case.
  Answer settings =
      ipc("server_settings", R"({"sessionId":")" + sid + R"(","search":"Open_Cursors"})");
  ASSERT_EQ(settings.status, 200u) << settings.body;
  EXPECT_NE(settings.body.find("open_cursors"), std::string::npos) << settings.body;
  // The user's tables, at most 1000: the new one has no segments and no statistics.
  Answer tables =
      ipc("largest_tables", R"({"sessionId":")" + sid + R"(","database":"","limit":5000})");
  ASSERT_EQ(tables.status, 200u) << tables.body;
  const auto& listed_tables = tables.value.items();
  // The request asked for 5,000 tables, so a list longer than 1,000 would mean that the cap was
  // not applied.
  ASSERT_LE(listed_tables.size(), 1000u);
  bool found = false;
  for (const auto& t : listed_tables) {
    if (t.find("object")->find("name")->as_string() != table) continue;
    found = true;
    EXPECT_EQ(t.find("table_bytes")->as_int64(), 0) << tables.body;
    EXPECT_TRUE(t.find("rows")->is_null()) << tables.body;
  }
  // A full list may have cut off the new table, which has no bytes to rank by. Its absence is
  // therefore a failure only when the list is shorter than the cap.
  if (listed_tables.size() < 1000u) {
    EXPECT_TRUE(found) << tables.body.substr(0, 400);
  }

  EXPECT_EQ(ipc("disconnect", R"({"sessionId":")" + sid + R"("})").status, 200u);
  // The second session does this, the first being closed by now.
  drop(sid2, "DROP TABLE " + table);
  EXPECT_EQ(ipc("disconnect", R"({"sessionId":")" + sid2 + R"("})").status, 200u);
  EXPECT_EQ(ipc("delete_connection", R"({"id":")" + id + R"("})").status, 200u);
}

TEST_F(OracleServeTest, CancelExplainAndALostTransactionThroughTheCommands) {
  start_with_client_folder(peer_->client);
  const std::string id = save_connection_id(saved("Oracle statements"));
  ASSERT_FALSE(id.empty());
  Answer opened = ipc("connect", R"({"connectionId":")" + id + R"("})");
  ASSERT_EQ(opened.status, 200u) << opened.body;
  const std::string sid = opened.value.find("session_id")->as_string();

  // A statement that waits until it is stopped.
  std::atomic<bool> finished{false};
  // Written by the runner thread and read here after the join, which makes the access ordered
  // without a lock.
  Answer held;
  std::thread runner([&] {
    held = run(sid, "SELECT zv_sleep(120000) FROM dual");
    finished = true;
  });
  bool answered_true = false;
  // A cancel sent before the statement has started finds nothing to stop, so it is repeated every
  // 20 ms until the run returns. The statement would otherwise sleep for two minutes.
  while (!finished) {
    Answer c = ipc("cancel_query", R"({"sessionId":")" + sid + R"("})");
    ASSERT_EQ(c.status, 200u) << c.body;
    // Remembers one true among many answers: those before the start and after the end may be
    // false.
    answered_true = answered_true || c.body == "true";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  runner.join();
  EXPECT_TRUE(answered_true);
  ASSERT_EQ(held.status, 200u) << held.body;
  // A cancelled statement is reported as an outcome's error; the command itself still answers 200.
  EXPECT_EQ(error_member(held, "kind"), "cancelled") << held.body;
  // Nothing is running any more, so there is nothing to cancel, and that is a plain false rather
  // than an error.
  Answer idle = ipc("cancel_query", R"({"sessionId":")" + sid + R"("})");
  EXPECT_EQ(idle.body, "false");

  Answer plan =
      ipc("explain", R"({"sessionId":")" + sid +
                         R"(","sql":"SELECT ID FROM ZV_ROWS_250 WHERE ID = 3","analyze":false})");
  ASSERT_EQ(plan.status, 200u) << plan.body;
  // The plan has to name both the statement and the table with its owner, which shows that the
  // object's schema is filled in.
  EXPECT_NE(plan.body.find(R"("label":"SELECT STATEMENT")"), std::string::npos) << plan.body;
  EXPECT_NE(plan.body.find(R"("detail":"ZV.ZV_ROWS_250")"), std::string::npos) << plan.body;

  // The lost session took the open transaction: the state is automatic again.
  ASSERT_EQ(ipc("transaction", R"({"sessionId":")" + sid + R"(","action":"begin"})").status, 200u);
  // The marked comment makes the fake client drop the connection in the middle of an open
  // transaction.
  Answer lost = run(sid, "SELECT DUMMY FROM dual /*zv:drop*/ WHERE 1 = 1");
  ASSERT_EQ(lost.status, 200u) << lost.body;
  EXPECT_EQ(error_member(lost, "kind"), "network") << lost.body;
  // The error carries a special action because more than the connection went: the uncommitted work
  // is gone too, and the user has to be told.
  EXPECT_EQ(error_member(lost, "action"), std::string(zv::core::kLostTransactionAction));
  EXPECT_NE(lost.body.find(R"("tx":"auto")"), std::string::npos) << lost.body;
  // The same session id works again, so a lost connection does not force the user to connect anew.
  Answer after = run(sid, "SELECT DUMMY FROM dual");
  EXPECT_EQ(error_member(after, "kind"), "") << after.body;

  EXPECT_EQ(ipc("disconnect", R"({"sessionId":")" + sid + R"("})").status, 200u);
  EXPECT_EQ(ipc("delete_connection", R"({"id":")" + id + R"("})").status, 200u);
}

// The transaction the window shows is the one the server holds, however
// a script ended or began it: a COMMIT or ROLLBACK inside a block or a
// procedure, DDL's implicit commit, a ROLLBACK TO, SET TRANSACTION, a
// locking read. Commit and Rollback follow the server's word, and another
// session sees what the server committed.
TEST_F(OracleServeTest, TheWindowShowsTheTransactionAsTheServerHasIt) {
  start_with_client_folder(peer_->client);
  const std::string id = save_connection_id(saved("Oracle transaction forms"));
  ASSERT_FALSE(id.empty());
  // The first session runs the steps and the second watches. Locks and rows are read from the
  // second, so looking does not touch the transaction under test.
  std::string sids[2];
  for (auto& s : sids) {
    Answer opened = ipc("connect", R"({"connectionId":")" + id + R"("})");
    ASSERT_EQ(opened.status, 200u) << opened.body;
    s = opened.value.find("session_id")->as_string();
  }
  const std::string& sid = sids[0];
  const std::string& other = sids[1];
  const std::string t = "ZV_TXF_" + std::to_string(::getpid());
  const std::string proc = t + "_P";
  // The cases append the row to this prefix, as in "(1)", and give their own key to each insert,
  // so a key in the final list tells which step was committed.
  const std::string insert = "INSERT INTO " + t + " VALUES ";
  // The table comes first because the procedure's body inserts into it.
  for (const std::string& ddl :
       {"CREATE TABLE " + t + " (N NUMBER PRIMARY KEY)",
        "CREATE PROCEDURE " + proc + " AS BEGIN " + insert + "(8); COMMIT; END;"}) {
    Answer made = run(sid, ddl);
    ASSERT_EQ(made.status, 200u) << made.body;
    ASSERT_TRUE(outcome(made).find("error")->is_null()) << made.body;
  }
  const std::string own = column_values(sid, "SELECT SYS_CONTEXT('USERENV', 'SID') FROM DUAL");
  ASSERT_FALSE(own.starts_with("error")) << own;
  // column_values ends each value with ";", so "57;" is cut to 57 before it goes into the
  // condition.
  const std::string tx_locks = "SELECT COUNT(*) FROM v$lock WHERE type = 'TX' AND sid = " +
                               own.substr(0, own.size() - 1);
  struct Step {
    std::string sql;  // "begin", "commit", "rollback": the transaction command
    bool open;        // the server's transaction afterwards
    bool wrote;       // it holds a row lock (a TX lock) then
  };
  // The cases run in this order on one table, and each list of rows includes what earlier cases
  // committed. The second case leaves its transaction open for the third to commit, which is why
  // key 2 shows up one case later. Keys 3, 6, 7, 9 and 11 are rolled back and stay out of the
  // lists.
  const struct {
    std::string name;
    std::vector<Step> steps;
    std::string rows;  // the committed keys another session sees afterwards
  } cases[] = {
      {"a plain INSERT outside a transaction is committed at once",
       {{insert + "(1)", false, false}},
       "1;"},
      {"an INSERT opens one where nothing commits it",
       {{"begin", true, false}, {insert + "(2)", true, true}},
       "1;"},
      {"and Commit ends it", {{"commit", false, false}}, "1;2;"},
      {"SET TRANSACTION READ ONLY",
       {{"SET TRANSACTION READ ONLY", true, false}, {"rollback", false, false}},
       "1;2;"},
      {"a savepoint rolled back to keeps the transaction",
       {{"begin", true, false},
        {"SAVEPOINT S1;\n" + insert + "(3);\nROLLBACK TO SAVEPOINT S1", true, false},
        {"commit", false, false}},
       "1;2;"},
      {"DDL after an INSERT commits it",
       {{"begin", true, false},
        {insert + "(4);\nCREATE TABLE " + t + "_D (N NUMBER)", false, false}},
       "1;2;4;"},
      {"a block's COMMIT ends it",
       {{"begin", true, false}, {"BEGIN " + insert + "(5); COMMIT; END;", false, false}},
       "1;2;4;5;"},
      {"a block's ROLLBACK ends it and takes the row",
       {{"begin", true, false},
        {insert + "(6)", true, true},
        {"BEGIN " + insert + "(7); ROLLBACK; END;", false, false}},
       "1;2;4;5;"},
      {"a block without either leaves it open",
       {{"begin", true, false},
        {"BEGIN " + insert + "(9); END;", true, true},
        {"rollback", false, false}},
       "1;2;4;5;"},
      {"a procedure that commits ends it",
       {{"begin", true, false}, {"BEGIN " + proc + "; END;", false, false}},
       "1;2;4;5;8;"},
      {"COMMIT",
       {{"begin", true, false}, {insert + "(10)", true, true}, {"COMMIT", false, false}},
       "1;2;4;5;8;10;"},
      {"ROLLBACK",
       {{"begin", true, false}, {insert + "(11)", true, true}, {"ROLLBACK", false, false}},
       "1;2;4;5;8;10;"},
      {"a locking read outside a transaction holds one",
       {{"SELECT N FROM " + t + " WHERE N = 1 FOR UPDATE", true, true},
        {"rollback", false, false}},
       "1;2;4;5;8;10;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.sql);
      const std::string want = step.open ? "open" : "auto";
      // Case matters here: lowercase "commit" goes through the transaction command, as the
      // window's button does, while uppercase "COMMIT" runs as a script like any other statement.
      if (step.sql == "begin" || step.sql == "commit" || step.sql == "rollback") {
        Answer a = ipc("transaction", R"({"sessionId":")" + sid + R"(","action":")" + step.sql +
                                          R"("})");
        EXPECT_EQ(a.status, 200u) << a.body;
        // The command answers with a bare JSON string, so the expected text includes the quotes.
        EXPECT_EQ(a.body, "\"" + want + "\"");
      } else {
        Answer a = run(sid, step.sql);
        ASSERT_EQ(a.status, 200u) << a.body;
        const auto& value = *a.value.find("value");
        // A script such as the savepoint one has several outcomes, and a failure in any of them
        // would make the state that follows meaningless.
        for (const auto& o : value.find("outcomes")->items())
          EXPECT_TRUE(o.find("error")->is_null()) << a.body;
        EXPECT_EQ(value.find("tx")->as_string(), want) << a.body;
      }
      // An open transaction need not hold a lock: after "begin" the state is open with a count of
      // 0, and the first insert makes it 1. This separates what the window says from what the
      // server holds.
      EXPECT_EQ(column_values(other, tx_locks), step.wrote ? "1;" : "0;");
    }
    // Read from the other session, so a row that was inserted but not committed is missing from
    // the list.
    EXPECT_EQ(column_values(other, "SELECT N FROM " + t + " ORDER BY N"), c.rows);
  }

  // After the block's COMMIT there is nothing to commit or roll back.
  ASSERT_EQ(ipc("transaction", R"({"sessionId":")" + sid + R"(","action":"begin"})").body,
            "\"open\"");
  Answer block = run(sid, "BEGIN " + insert + "(12); COMMIT; END;");
  ASSERT_EQ(block.status, 200u) << block.body;
  EXPECT_EQ(block.value.find("value")->find("tx")->as_string(), "auto") << block.body;
  // Both actions are refused, because the state went back to automatic with the block's own
  // COMMIT. Neither may pretend to have ended something.
  for (const char* action : {"commit", "rollback"}) {
    Answer a = ipc("transaction",
                   R"({"sessionId":")" + sid + R"(","action":")" + action + R"("})");
    EXPECT_EQ(a.status, 400u) << a.body;
    EXPECT_NE(a.body.find("No transaction is open."), std::string::npos) << a.body;
  }
  // The refused rollback must not have taken the row, which the block had already committed.
  EXPECT_EQ(column_values(other, "SELECT COUNT(*) FROM " + t + " WHERE N = 12"), "1;");
  // As the window says, the next write is committed at once.
  Answer after = run(sid, insert + "(13)");
  ASSERT_EQ(after.status, 200u) << after.body;
  EXPECT_EQ(after.value.find("value")->find("tx")->as_string(), "auto") << after.body;
  EXPECT_EQ(column_values(other, "SELECT COUNT(*) FROM " + t + " WHERE N = 13"), "1;");

  // Includes the extra table that the DDL case created along the way.
  for (const std::string& sql : {"DROP PROCEDURE " + proc, "DROP TABLE " + t + "_D", "DROP TABLE " + t}) {
    drop(sid, sql);
  }
}

// One session sends the edits and another reads the table, so the labels compared are the
// committed ones and not a view from inside the saving session.
TEST_F(OracleServeTest, TwoGridEditsApplyTogetherOrNotAtAll) {
  start_with_client_folder(peer_->client);
  const std::string id = save_connection_id(saved("Oracle grid"));
  ASSERT_FALSE(id.empty());
  Answer opened = ipc("connect", R"({"connectionId":")" + id + R"("})");
  ASSERT_EQ(opened.status, 200u) << opened.body;
  const std::string sid = opened.value.find("session_id")->as_string();
  Answer other = ipc("connect", R"({"connectionId":")" + id + R"("})");
  ASSERT_EQ(other.status, 200u) << other.body;
  const std::string sid2 = other.value.find("session_id")->as_string();

  const std::string table =
      "ZV_GRID_" + std::to_string(::getpid()) + "_" +
      std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000000);
  for (const std::string& sql :
       {"CREATE TABLE " + table + " (ID NUMBER PRIMARY KEY, LABEL VARCHAR2(20))",
        "INSERT INTO " + table + " VALUES (1, 'one')",
        "INSERT INTO " + table + " VALUES (2, 'two')"}) {
    Answer a = run(sid, sql);
    ASSERT_EQ(a.status, 200u) << a.body;
    ASSERT_EQ(error_member(a, "message"), "") << sql << ": " << a.body;
  }
  Answer found =
      ipc("search_objects", R"({"sessionId":")" + sid + R"(","query":")" + table + R"("})");
  ASSERT_EQ(found.status, 200u) << found.body;
  ASSERT_TRUE(found.value.is_array() && found.value.items().size() == 1u) << found.body;
  const auto* ref = &found.value.items().at(0);
  std::string object = R"({"kind":"table","name":")" + table + R"(")";
  for (const char* member : {"database", "schema"}) {
    const auto* v = ref->find(member);
    if (v != nullptr && v->is_string())
      object += std::string(R"(,")") + member + R"(":")" + v->as_string() + R"(")";
  }
  object += "}";

  // Builds one update addressed by key. Key and label go in unescaped, so they have to be free of
  // quotes and backslashes.
  auto edit = [](int key, const std::string& label) {
    return R"({"op":"update","key":[{"column":"ID","value":")" + std::to_string(key) +
           R"("}],"values":[{"column":"LABEL","value":")" + label + R"("}]})";
  };
  // Both edits travel in one request, and that request is the unit that succeeds or fails as a
  // whole.
  auto apply = [&](const std::string& first, const std::string& second) {
    return ipc("apply_changes", R"({"sessionId":")" + sid + R"(","object":)" + object +
                                    R"(,"changes":[)" + first + "," + second + "]}");
  };
  // What another session reads: the labels of rows 1 and 2, in order.
  auto labels = [&] {
    // Ordered by ID, so the text has a fixed form: "uno;dos;" means row 1 is uno and row 2 is dos.
    Answer read = run(sid2, "SELECT LABEL FROM " + table + " ORDER BY ID");
    std::string seen;
    const auto* result = outcome(read).find("result");
    if (result == nullptr || result->is_null()) return "error: " + read.body;
    for (const auto& row : result->find("rows")->items())
      seen += row.items().at(0).find("value")->as_string() + ";";
    return seen;
  };

  Answer both = apply(edit(1, "uno"), edit(2, "dos"));
  ASSERT_EQ(both.status, 200u) << both.body;
  EXPECT_NE(both.body.find(R"("updated":2)"), std::string::npos) << both.body;
  EXPECT_EQ(labels(), "uno;dos;");

  // The second edit's row is gone: the first edit is undone with it.
  Answer failed = apply(edit(1, "eins"), edit(99, "neunundneunzig"));
  // Key 99 matches no row although the edit expects one, and that mismatch is what fails the
  // batch: the UPDATE alone would be valid SQL.
  EXPECT_NE(failed.status, 200u) << failed.body;
  EXPECT_NE(failed.body.find("Expected to change 1 row(s) but 0 matched. Nothing was saved"),
            std::string::npos)
      << failed.body;
  // "eins" would show here if the first edit had been kept, so the unchanged labels prove that it
  // was undone.
  EXPECT_EQ(labels(), "uno;dos;");

  // The next batch works after a failed one.
  Answer again = apply(edit(1, "een"), edit(2, "twee"));
  ASSERT_EQ(again.status, 200u) << again.body;
  EXPECT_EQ(labels(), "een;twee;");

  drop(sid2, "DROP TABLE " + table);
  EXPECT_EQ(ipc("disconnect", R"({"sessionId":")" + sid + R"("})").status, 200u);
  EXPECT_EQ(ipc("disconnect", R"({"sessionId":")" + sid2 + R"("})").status, 200u);
  EXPECT_EQ(ipc("delete_connection", R"({"id":")" + id + R"("})").status, 200u);
}

// Two tabs write two tables inside open transactions at once, and a grid
// save of a third goes through meanwhile: the server locks rows, not the
// database. Neither tab sees the other's rows before its commit.
TEST_F(OracleServeTest, TwoTabsChangeTwoTablesInOpenTransactionsAtOnce) {
  // Both sessions come from the same saved profile but have their own transaction, as two tabs of
  // the window do.
  start_with_client_folder(peer_->client);
  const std::string id = save_connection_id(saved("Oracle two tabs"));
  ASSERT_FALSE(id.empty());
  std::string sids[2];
  for (auto& sid : sids) {
    Answer opened = ipc("connect", R"({"connectionId":")" + id + R"("})");
    ASSERT_EQ(opened.status, 200u) << opened.body;
    sid = opened.value.find("session_id")->as_string();
  }
  const std::string stem = "ZV_TABS_" + std::to_string(::getpid()) + "_";
  // The first two tables belong to the session with the same index; the third is for the grid
  // save.
  const std::string tables[] = {stem + "A", stem + "B", stem + "GRID"};
  for (const auto& t : tables) {
    Answer made = run(sids[0], "CREATE TABLE " + t + " (ID NUMBER PRIMARY KEY, LABEL VARCHAR2(9))");
    ASSERT_EQ(error_member(made, "message"), "") << made.body;
  }
  Answer seeded = run(sids[0], "INSERT INTO " + tables[2] + " VALUES (1, 'one')");
  ASSERT_EQ(error_member(seeded, "message"), "") << seeded.body;
  // Gives the count as text, so a failed read can return its error in the same way and appear in
  // the failed comparison.
  auto count = [&](const std::string& sid, const std::string& table) {
    Answer read = run(sid, "SELECT COUNT(*) FROM " + table);
    const auto* result = outcome(read).find("result");
    if (result == nullptr || result->is_null()) return "error: " + read.body;
    return result->find("rows")->items().at(0).items().at(0).find("value")->as_string();
  };

  // Both transactions are left open when the loop ends, so the second insert has to go through
  // while the first is still uncommitted.
  for (int i = 0; i < 2; ++i) {
    Answer begun = ipc("transaction", R"({"sessionId":")" + sids[i] + R"(","action":"begin"})");
    ASSERT_EQ(begun.status, 200u) << begun.body;
    Answer wrote =
        run(sids[i], "INSERT INTO " + tables[i] + " VALUES (" + std::to_string(i) + ", 'tab')");
    ASSERT_EQ(error_member(wrote, "message"), "") << wrote.body;
  }
  // Each session looks at the other's table and gets 0 at once: readers in Oracle do not wait for
  // writers.
  EXPECT_EQ(count(sids[0], tables[1]), "0");
  EXPECT_EQ(count(sids[1], tables[0]), "0");

  // The grid saves a row of the third table while both stay open.
  Answer found =
      ipc("search_objects", R"({"sessionId":")" + sids[1] + R"(","query":")" + tables[2] + R"("})");
  ASSERT_TRUE(found.value.is_array() && found.value.items().size() == 1u) << found.body;
  std::string object = R"({"kind":"table","name":")" + tables[2] + R"(")";
  for (const char* member : {"database", "schema"})
    if (const auto* v = found.value.items().at(0).find(member); v != nullptr && v->is_string())
      object += std::string(R"(,")") + member + R"(":")" + v->as_string() + R"(")";
  object += "}";
  // Sent on a session that has a transaction of its own open. That transaction has to survive the
  // save, because committing when none is open is refused and the commit below expects 200.
  Answer saved_edit =
      ipc("apply_changes", R"({"sessionId":")" + sids[1] + R"(","object":)" + object +
                               R"(,"changes":[{"op":"update","key":[{"column":"ID","value":"1"}],)"
                               R"("values":[{"column":"LABEL","value":"uno"}]}]})");
  ASSERT_EQ(saved_edit.status, 200u) << saved_edit.body;
  EXPECT_NE(saved_edit.body.find(R"("updated":1)"), std::string::npos) << saved_edit.body;

  for (const auto& sid : sids) {
    Answer committed = ipc("transaction", R"({"sessionId":")" + sid + R"(","action":"commit"})");
    ASSERT_EQ(committed.status, 200u) << committed.body;
  }
  // After both commits the two sessions agree: one row in each table, whichever of them asks.
  for (const auto& sid : sids)
    for (int i = 0; i < 2; ++i) EXPECT_EQ(count(sid, tables[i]), "1") << sid << " " << tables[i];
  Answer label = run(sids[0], "SELECT LABEL FROM " + tables[2]);
  EXPECT_NE(label.body.find("uno"), std::string::npos) << label.body;

  for (const auto& t : tables) drop(sids[0], "DROP TABLE " + t);
  for (const auto& sid : sids)
    EXPECT_EQ(ipc("disconnect", R"({"sessionId":")" + sid + R"("})").status, 200u);
  EXPECT_EQ(ipc("delete_connection", R"({"id":")" + id + R"("})").status, 200u);
}

// A grid save that empties a key cell is refused with the server's error,
// and the row keeps its key.
TEST_F(OracleServeTest, ASaveOfAClearedKeyCellIsRefusedAndChangesNothing) {
  start_with_client_folder(peer_->client);
  const std::string id = save_connection_id(saved("Oracle cleared key"));
  ASSERT_FALSE(id.empty());
  Answer opened = ipc("connect", R"({"connectionId":")" + id + R"("})");
  ASSERT_EQ(opened.status, 200u) << opened.body;
  const std::string sid = opened.value.find("session_id")->as_string();
  const std::string table = "ZV_NULLKEY_" + std::to_string(::getpid());
  for (const std::string& sql :
       {"CREATE TABLE " + table + " (ID NUMBER PRIMARY KEY, LABEL VARCHAR2(9))",
        "INSERT INTO " + table + " VALUES (1, 'one')", std::string("COMMIT")}) {
    Answer a = run(sid, sql);
    ASSERT_EQ(error_member(a, "message"), "") << sql << ": " << a.body;
  }
  // The edit clears the key and changes the label together, so the check afterwards can tell
  // whether the harmless half was saved on its own.
  Answer cleared =
      ipc("apply_changes",
          R"({"sessionId":")" + sid + R"(","object":)" + table_object(sid, table) +
              R"(,"changes":[{"op":"update","key":[{"column":"ID","value":"1"}],)"
              R"("values":[{"column":"ID","value":null},{"column":"LABEL","value":"uno"}]}]})");
  // The server's own error number has to reach the user: ORA-01407 says that a column cannot be
  // updated to NULL.
  EXPECT_EQ(cleared.status, 400u) << cleared.body;
  EXPECT_NE(cleared.body.find("ORA-01407"), std::string::npos) << cleared.body;
  // Joins key and label into one value, so a single comparison covers both columns of the row.
  EXPECT_EQ(column_values(sid, "SELECT ID || ' ' || LABEL FROM " + table), "1 one;");

  drop(sid, "DROP TABLE " + table);
  EXPECT_EQ(ipc("disconnect", R"({"sessionId":")" + sid + R"("})").status, 200u);
  EXPECT_EQ(ipc("delete_connection", R"({"id":")" + id + R"("})").status, 200u);
}

// Another tab's open transaction holds the row a grid save changes: the
// save waits for it, is seen running (the server shows the wait, Cancel
// finds it), and Cancel ends it without a change.
TEST_F(OracleServeTest, ASaveWaitingOnAnotherTabsRowRunsUntilCancelled) {
  start_with_client_folder(peer_->client);
  const std::string id = save_connection_id(saved("Oracle held row"));
  ASSERT_FALSE(id.empty());
  std::string holder, saver;
  for (std::string* sid : {&holder, &saver}) {
    Answer opened = ipc("connect", R"({"connectionId":")" + id + R"("})");
    ASSERT_EQ(opened.status, 200u) << opened.body;
    *sid = opened.value.find("session_id")->as_string();
  }
  const std::string table = "ZV_HELD_" + std::to_string(::getpid());
  for (const std::string& sql :
       {"CREATE TABLE " + table + " (ID NUMBER PRIMARY KEY, LABEL VARCHAR2(9))",
        "INSERT INTO " + table + " VALUES (1, 'one')", std::string("COMMIT")}) {
    Answer a = run(holder, sql);
    ASSERT_EQ(error_member(a, "message"), "") << sql << ": " << a.body;
  }
  ASSERT_EQ(ipc("transaction", R"({"sessionId":")" + holder + R"(","action":"begin"})").status,
            200u);
  // The update is not committed, so the row stays locked for the holder until its transaction
  // ends.
  Answer held = run(holder, "UPDATE " + table + " SET LABEL = 'tab' WHERE ID = 1");
  ASSERT_EQ(error_member(held, "message"), "") << held.body;
  const std::string holder_sid =
      column_values(holder, "SELECT SYS_CONTEXT('USERENV', 'SID') FROM dual");

  // Looked up before the save starts, because the saver's session is busy from then on.
  const std::string object = table_object(saver, table);
  // Runs on its own thread, since the request does not return while the row is locked. The lambda
  // refers to locals of this test, so it has to finish before they go away.
  auto saving = std::async(std::launch::async, [&] {
    return ipc("apply_changes",
               R"({"sessionId":")" + saver + R"(","object":)" + object +
                   R"(,"changes":[{"op":"update","key":[{"column":"ID","value":"1"}],)"
                   R"("values":[{"column":"LABEL","value":"grid"}]}]})");
  });
  // The holder's own tab sees a session waiting for it.
  const std::string waiting = "SELECT COUNT(*) FROM v$session WHERE blocking_session = " +
                              holder_sid.substr(0, holder_sid.find(';'));
  // Polls until the server reports the wait. The 20 ms wait on the future serves as the pause and
  // also as a check: a save that has already answered fails the test here instead of leaving the
  // loop turning.
  while (column_values(holder, waiting) != "1;")
    ASSERT_EQ(saving.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout)
        << "the save did not wait: " << saving.get().body;
  // Still waiting past any lock time-out: Oracle's wait for a row has none.
  EXPECT_EQ(saving.wait_for(std::chrono::seconds(31)), std::future_status::timeout);
  // Sent for the saver's session while its own request is still in progress; "true" shows that the
  // waiting save counts as a running operation.
  Answer cancelled = ipc("cancel_query", R"({"sessionId":")" + saver + R"("})");
  EXPECT_EQ(cancelled.body, "true") << "the waiting save was not running";
  // A save that the cancel missed is ended by the holder's rollback, so the
  // test fails rather than hangs.
  if (saving.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
    ipc("transaction", R"({"sessionId":")" + holder + R"(","action":"rollback"})");
  Answer stopped = saving.get();
  // Unlike run_sql, which reports a cancel inside an answer of status 200, a cancelled save is
  // itself refused.
  EXPECT_EQ(stopped.status, 400u) << stopped.body;
  EXPECT_NE(stopped.body.find(R"("kind":"cancelled")"), std::string::npos) << stopped.body;
  // The holder gives up its change as well, so the row is free again and the label read next can
  // be neither "tab" nor "grid".
  ASSERT_EQ(ipc("transaction", R"({"sessionId":")" + holder + R"(","action":"rollback"})").status,
            200u);
  EXPECT_EQ(column_values(saver, "SELECT LABEL FROM " + table), "one;");

  drop(holder, "DROP TABLE " + table);
  for (const auto& sid : {holder, saver})
    EXPECT_EQ(ipc("disconnect", R"({"sessionId":")" + sid + R"("})").status, 200u);
  EXPECT_EQ(ipc("delete_connection", R"({"id":")" + id + R"("})").status, 200u);
}

// A quoted alias is named again as it was given, in ORDER BY, from an
// outer query and after WITH, though a table holds a column of that name in
// another case; a quoted name that is neither stays refused.
TEST_F(OracleServeTest, QuotedAliasesAreNamedAgainAsGiven) {
  start_with_client_folder(peer_->client);
  const std::string sid = open_session(saved("Oracle aliases"));
  ASSERT_FALSE(sid.empty());
  const std::string table = "ZV_ALIAS_" + std::to_string(::getpid());
  // ID, X and K hold different values in every row, for example 1, 10 and 100, so taking the
  // column X for the alias "x" would show in the result. Key 2 goes in first, which makes the
  // ordering matter.
  for (const std::string& sql : {"CREATE TABLE " + table + " (ID NUMBER, X NUMBER, K NUMBER)",
                                 "INSERT INTO " + table + " VALUES (2, 20, 200)",
                                 "INSERT INTO " + table + " VALUES (1, 10, 100)"}) {
    Answer a = run(sid, sql);
    ASSERT_EQ(error_member(a, "message"), "") << sql << ": " << a.body;
  }
  // The last case has no alias: unquoted names are stored in capitals, so "x" in quotes does not
  // match the column X and the server refuses it.
  const struct {
    std::string sql;
    std::string code;  // empty: it runs
    std::string first;  // the first row's first value, or a part of the error's message
  } cases[] = {
      {"SELECT ID AS \"x\" FROM " + table + " ORDER BY \"x\"", "", "1"},
      {"SELECT \"x\" FROM (SELECT ID \"x\" FROM " + table + ") ORDER BY 1 DESC", "", "2"},
      {"WITH w AS (SELECT ID AS \"k\" FROM " + table + ") SELECT \"k\" FROM w ORDER BY \"k\"",
       "", "1"},
      {"SELECT \"x\" FROM " + table, "ORA-00904", "\"x\": invalid identifier"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    Answer a = run(sid, c.sql);
    ASSERT_EQ(a.status, 200u) << a.body;
    // For a refused statement `first` holds part of the message instead of a value, and there are
    // no rows to look at.
    if (!c.code.empty()) {
      EXPECT_EQ(error_member(a, "code"), c.code) << a.body;
      EXPECT_NE(error_member(a, "message").find(c.first), std::string::npos) << a.body;
      continue;
    }
    ASSERT_EQ(error_member(a, "message"), "") << a.body;
    const auto& rows = outcome(a).find("result")->find("rows")->items();
    ASSERT_FALSE(rows.empty()) << a.body;
    EXPECT_EQ(rows.at(0).items().at(0).find("value")->as_string(), c.first) << a.body;
  }
  drop(sid, "DROP TABLE " + table);
}

TEST_F(OracleServeTest, SingleByteDatabaseTextsAndLongValuesComeBackWholeOrMarked) {
  // The peer's client library over a database of its own in ISO 8859-1.
  char tmpl[] = "/tmp/zv-ora-latin1-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string folder = tmpl;
  // The folder gets its own copy of the library next to its own settings, so the other character
  // set does not affect the peer that the other tests use.
  std::filesystem::copy_file(peer_->client + "/libclntsh.so", folder + "/libclntsh.so");
  {
    // Host, port, service and login repeat those of the peer, so the profile made by saved() fits
    // this database too. The enclosing block closes the file before the server starts.
    std::ofstream fixture(folder + "/fake_oci.json");
    fixture << R"({"host": ")" << peer_->host << R"(", "port": )" << peer_->port
            << R"(, "service": ")" << peer_->database << R"(", "database": "oracle.db",
 "charset": "WE8ISO8859P1", "users": [{"name": ")"
            << peer_->user << R"(", "password": ")" << peer_->password << R"("}]})";
  }
  start_with_client_folder(folder);
  const std::string id = save_connection_id(saved("Oracle ISO 8859-1"));
  ASSERT_FALSE(id.empty());
  Answer opened = ipc("connect", R"({"connectionId":")" + id + R"("})");
  ASSERT_EQ(opened.status, 200u) << opened.body;
  const std::string sid = opened.value.find("session_id")->as_string();

  std::string grown;  // 100,000 bytes in the database, 200,000 in UTF-8
  // The letter takes two bytes in UTF-8, so 100,000 of them make the 200,000 bytes that the LONG
  // value is compared with.
  for (int i = 0; i < 100000; ++i) grown += "é";
  for (const std::string& sql :
       {std::string("CREATE TABLE LATIN1_TEXTS (ID NUMBER, V VARCHAR2(10), L LONG)"),
        std::string("INSERT INTO LATIN1_TEXTS VALUES (1, 'éééééééééé', RPAD('é', 200000, 'é'))"),
        std::string("INSERT INTO LATIN1_TEXTS VALUES (2, 'abc', RPAD('x', 300000, 'x'))")}) {
    Answer a = run(sid, sql);
    ASSERT_EQ(a.status, 200u) << a.body.substr(0, 400);
    // Statement and answer are shortened in the message, because they can run to hundreds of
    // thousands of characters.
    ASSERT_EQ(error_member(a, "message"), "") << sql.substr(0, 80) << ": " << a.body.substr(0, 400);
  }
  Answer read = run(sid, "SELECT V, L FROM LATIN1_TEXTS ORDER BY ID");
  ASSERT_EQ(read.status, 200u) << read.body.substr(0, 400);
  const auto* result = outcome(read).find("result");
  ASSERT_TRUE(result != nullptr && !result->is_null()) << read.body.substr(0, 400);
  const auto& rows = result->find("rows")->items();
  ASSERT_EQ(rows.size(), 2u);
  auto value = [](const zv::core::json::Value& cell) { return cell.find("value")->as_string(); };
  // A cell without the flag counts as whole, the same as one where it is false.
  auto marked = [](const zv::core::json::Value& cell) {
    const auto* t = cell.find("truncated");
    return t != nullptr && t->is_bool() && t->as_bool();
  };
  // Ten characters stored in ten bytes come back as all twenty of their bytes.
  EXPECT_EQ(value(rows.at(0).items().at(0)), "éééééééééé");
  EXPECT_FALSE(marked(rows.at(0).items().at(0)));
  // A LONG beyond 64 KiB: whole within the page's 256 KiB, cut there and marked beyond it.
  const std::string long_grown = value(rows.at(0).items().at(1));
  // 200,000 bytes are more than 64 KiB but fewer than the page's 262,144, so this value has to
  // arrive uncut. The limit applies to the converted text, which is twice the stored size.
  EXPECT_EQ(long_grown.size(), grown.size());
  // Compared inside EXPECT_TRUE so that a failure does not print both texts in full; the size
  // check before it gives the useful number.
  EXPECT_TRUE(long_grown == grown);
  EXPECT_FALSE(marked(rows.at(0).items().at(1)));
  const std::string long_cut = value(rows.at(1).items().at(1));
  // The stored value has 300,000 bytes, so 37,856 are left out and the flag has to say so.
  EXPECT_EQ(long_cut.size(), 262144u);
  EXPECT_TRUE(long_cut == std::string(262144, 'x'));
  EXPECT_TRUE(marked(rows.at(1).items().at(1)));

  // An export has no limit: both LONG values are written whole.
  const std::string csv = folder + "/export.csv";
  std::string args;
  // The export names a query as its source rather than the result shown above, so the values are
  // read anew and not taken from the cut page.
  zv::core::json::Writer w(args);
  w.begin_object().member("sessionId", sid);
  w.key("source").begin_object().member("type", "query");
  w.member("sql", "SELECT L FROM LATIN1_TEXTS ORDER BY ID").end_object();
  w.member("format", "csv").member("path", csv).member("jobId", "latin1").end_object();
  Answer exported = ipc("export_data", args);
  ASSERT_EQ(exported.status, 200u) << exported.body;
  // The values contain no comma, quote or line break, so a line of the file is exactly one value
  // and can be compared directly.
  std::ifstream in(csv);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "L");
  std::getline(in, line);
  EXPECT_EQ(line.size(), grown.size());
  EXPECT_TRUE(line == grown);
  std::getline(in, line);
  // The same value that the page cut at 262,144 bytes is complete here.
  EXPECT_EQ(line.size(), 300000u);
  EXPECT_TRUE(line == std::string(300000, 'x'));

  EXPECT_EQ(ipc("disconnect", R"({"sessionId":")" + sid + R"("})").status, 200u);
  EXPECT_EQ(ipc("delete_connection", R"({"id":")" + id + R"("})").status, 200u);
  // An error while removing the folder is ignored: it would say nothing about what the test
  // checks.
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

TEST_F(OracleServeTest, WithoutALibraryOracleIsUnavailableAndConnectSaysHowToInstall) {
  char tmpl[] = "/tmp/zv-ora-empty-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string empty = tmpl;
  // The folder exists but holds no library, so the variable is set and the search in it still
  // finds nothing.
  start_with_client_folder(empty);
  EXPECT_FALSE(oracle_listed_available());

  // Saving works without a library; the failure comes with the connect, when the library is first
  // needed.
  const std::string id = save_connection_id(saved("Oracle without a client"));
  ASSERT_FALSE(id.empty());
  Answer refused = ipc("connect", R"({"connectionId":")" + id + R"("})");
  EXPECT_NE(refused.status, 200u);
  EXPECT_NE(refused.body.find("The Oracle client library could not be loaded"), std::string::npos)
      << refused.body;
  // The user can mend a missing library, so the message must not read as if Oracle were left out
  // of the program; it names the variable to set instead.
  EXPECT_EQ(refused.body.find("not available in this build"), std::string::npos) << refused.body;
  EXPECT_NE(refused.body.find("ZORVANTIS_ORACLE_CLIENT"), std::string::npos) << refused.body;
  std::error_code ec;
  std::filesystem::remove_all(empty, ec);
}

}  // namespace
