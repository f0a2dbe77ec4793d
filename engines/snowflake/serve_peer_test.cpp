// Black-box: the real binary in serve mode lists Snowflake as available,
// tests, saves and connects a profile to the fake that the test peers start,
// runs and pages a result over several chunks, explains a join, cancels a held statement and
// disconnects over HTTP; and browses, describes and edits a table made in the
// editor; and ends a grid save that waits for another tab's lock at the
// statement time-out or at Cancel.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/json/json.h"
#include "core/profile/conn_config.h"
#include "engines/snowflake/test_support.h"
#include "testing/serve_fixture.h"

namespace {

using Answer = zv::testing::ServeAnswer;
using zv::engines::snowflake::SnowflakePeer;

// Each test runs against a server process started in SetUp and reaches it through ipc(), which
// posts a command with JSON arguments and returns the HTTP status and the answer.
class SnowflakeServeTest : public zv::testing::ServeFixture {
 protected:
  // Both peers are checked before the server starts, because its environment points at the keyring
  // that will hold the saved password.
  void SetUp() override {
    peer_ = SnowflakePeer::from_env();
    ZV_REQUIRE_PEER(peer_);
    if (!zv::testing::peer_env("ZV_KEYRING_BUS")) ZV_PEER_SKIP() << "the keyring peer is not started";
    start_server(keyring_env());
  }
  std::optional<SnowflakePeer> peer_;
};

TEST_F(SnowflakeServeTest, SaveTestConnectRunPageCancelDisconnect) {
  Answer engines = ipc("list_engines", "{}");
  ASSERT_EQ(engines.status, 200u) << engines.body;
  bool listed = false;
  // Each member is looked up before it is dereferenced, so an entry without an engine name is
  // passed over.
  for (const auto& e : engines.value.items())
    if (e.find("engine") && e.find("engine")->as_string() == "snowflake")
      listed = e.find("available")->as_bool();
  EXPECT_TRUE(listed) << engines.body;

  zv::core::ConnConfig config = peer_config(zv::core::EngineKind::snowflake, *peer_);
  config.properties["account"] = "ZV_TEST_ACCOUNT";
  config.properties["warehouse"] = "ZV_WH";
  const SavedConnection saved{.name = "Snowflake", .config = config, .password = peer_->password};
  // The draft is tried before anything is saved, with its password in the request itself.
  Answer tested = ipc("test_connection", R"({"draft":)" + draft_json(saved) + "}");
  ASSERT_EQ(tested.status, 200u) << tested.body;
  EXPECT_EQ(tested.value.find("version")->as_string(), "Snowflake 8.40.1") << tested.body;

  const std::string id = save_connection_id(saved);
  // An empty id means the save failed, and everything after it needs the id.
  ASSERT_FALSE(id.empty());
  Answer opened = ipc("connect", R"({"connectionId":")" + id + R"("})");
  ASSERT_EQ(opened.status, 200u) << opened.body;
  // Every later command names this session.
  const std::string sid = opened.value.find("session_id")->as_string();
  EXPECT_EQ(opened.value.find("server")->find("engine")->as_string(), "snowflake");
  EXPECT_EQ(opened.value.find("server")->find("database")->as_string(), peer_->database);

  // More rows than one chunk holds, so the pages download further chunks.
  Answer ran = ipc("run_sql", R"({"sessionId":")" + sid +
                                  R"(","sql":"SELECT range AS n FROM range(3500) ORDER BY n"})");
  ASSERT_EQ(ran.status, 200u) << ran.body;
  ASSERT_EQ(ran.value.find("status")->as_string(), "done") << ran.body;
  // One statement gives one outcome, and an outcome carries its own error even when the request as
  // a whole answers 200.
  const auto& outcomes = ran.value.find("value")->find("outcomes")->items();
  ASSERT_EQ(outcomes.size(), 1u) << ran.body;
  ASSERT_TRUE(outcomes[0].find("error")->is_null()) << ran.body;
  std::size_t rows = outcomes[0].find("result")->find("rows")->items().size();
  // Without further pages the loop below would prove nothing, so this stops the test.
  ASSERT_TRUE(outcomes[0].find("can_fetch_more")->as_bool()) << ran.body;
  // Ten pages are more than enough for 3,500 rows. The bound ends the loop if has_more never turns
  // false; the row count below then tells whether all came.
  for (int i = 0; i < 10; ++i) {
    Answer page = ipc("fetch_more", R"({"sessionId":")" + sid + R"(","limit":1000})");
    ASSERT_EQ(page.status, 200u) << page.body;
    rows += page.value.find("rows")->items().size();
    if (!page.value.find("has_more")->as_bool()) break;
  }
  EXPECT_EQ(rows, 3500u);

  // With analyze false only the plan is asked for. The table's name must appear in it, which shows
  // that the plan is of this join.
  Answer plan = ipc(
      "explain",
      R"({"sessionId":")" + sid +
          R"(","sql":"SELECT O.ID FROM ORDERS O JOIN ORDERS P ON P.ID = O.ID","analyze":false})");
  ASSERT_EQ(plan.status, 200u) << plan.body;
  ASSERT_TRUE(plan.value.find("plan") && plan.value.find("plan")->is_object()) << plan.body;
  EXPECT_NE(plan.body.find("ORDERS"), std::string::npos) << plan.body;

  // run_sql answers only when the statement ends, so it runs on another thread while this one
  // cancels. The SQL ends in a parenthesis before its quote, which would close a plain raw string;
  // hence the j delimiter.
  auto running = std::async(std::launch::async, [&] {
    return ipc("run_sql", R"({"sessionId":")" + sid + R"j(","sql":"SELECT SYSTEM$WAIT(30)"})j");
  });
  // A cancel that comes before the statement is sent finds nothing to stop,
  // so it is repeated until the statement has ended.
  for (int i = 0; i < 200; ++i) {
    Answer cancelled = ipc("cancel_query", R"({"sessionId":")" + sid + R"("})");
    ASSERT_EQ(cancelled.status, 200u) << cancelled.body;
    if (running.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Answer stopped = running.get();
  ASSERT_EQ(stopped.status, 200u) << stopped.body;
  // A cancelled statement is an outcome of the run and not a failed request, so the status stays
  // 200 and the kind is in the body.
  EXPECT_NE(stopped.body.find(R"("kind":"cancelled")"), std::string::npos) << stopped.body;

  Answer closed = ipc("disconnect", R"({"sessionId":")" + sid + R"("})");
  EXPECT_EQ(closed.status, 200u);
  // The saved profile outlives the session, so it is deleted separately.
  EXPECT_EQ(ipc("delete_connection", R"({"id":")" + id + R"("})").status, 200u);
}

TEST_F(SnowflakeServeTest, TableMadeInTheEditorIsBrowsedDescribedAndEdited) {
  using nlohmann::json;
  zv::core::ConnConfig config = peer_config(zv::core::EngineKind::snowflake, *peer_);
  config.properties["account"] = "ZV_TEST_ACCOUNT";
  const std::string id =
      save_connection_id({.name = "Snowflake grid", .config = config, .password = peer_->password});
  ASSERT_FALSE(id.empty());
  Answer opened = ipc("connect", R"({"connectionId":")" + id + R"("})");
  ASSERT_EQ(opened.status, 200u) << opened.body;
  const std::string sid = opened.value.find("session_id")->as_string();
  // Adds the session to the arguments. Parsing without exceptions turns a body that is not JSON
  // into a discarded value, which the is_array and contains checks below refuse.
  auto call = [&](const std::string& command, json args) {
    args["sessionId"] = sid;
    const Answer a = ipc(command, args.dump());
    return json::parse(a.body, nullptr, false);
  };
  // The answer is a temporary that is not const, so a missing member of an object reads as null
  // here instead of being undefined.
  auto run = [&](const std::string& sql) {
    return call("run_sql", {{"sql", sql}})["value"]["outcomes"];
  };
  // Unique to the run, so runs against the same peer never meet.
  const std::string table =
      "ZV_GRID_" + std::to_string(::getpid()) + "_" +
      std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000);
  // The primary key is what later gives the grid its row identity; the edit below finds its row by
  // it.
  json made =
      run("CREATE TABLE " + table +
          " (ID NUMBER(38,0) NOT NULL, NAME VARCHAR(40), CONSTRAINT PK_GRID PRIMARY KEY (ID))");
  ASSERT_TRUE(made[0]["error"].is_null()) << made.dump();
  json filled = run("INSERT INTO " + table + " VALUES (1, 'one'), (2, 'two'), (3, 'three')");
  ASSERT_TRUE(filled[0]["error"].is_null()) << filled.dump();

  const json schema = {
      {"kind", "schema"}, {"database", peer_->database}, {"schema", "PUBLIC"}, {"name", "PUBLIC"}};
  const json listed = call("list_children", {{"parent", schema}});
  bool found = false;
  // An error answer is an object and not an array. It is replaced by an empty array, so the loop
  // finds nothing and the check below prints the answer.
  for (const json& n : listed.is_array() ? listed : json::array())
    found = found || (n["name"] == table && n["kind"] == "table" && n["row_estimate"] == 3);
  EXPECT_TRUE(found) << listed.dump();
  const json searched = call("search_objects", {{"query", table}});
  // The table's name is unique to the run, so exactly one hit is expected.
  ASSERT_TRUE(searched.is_array() && searched.size() == 1) << searched.dump();
  EXPECT_EQ(searched[0]["name"], table);

  const json object = {
      {"kind", "table"}, {"database", peer_->database}, {"schema", "PUBLIC"}, {"name", table}};
  const json structure = call("table_structure", {{"object", object}});
  ASSERT_TRUE(structure.contains("columns")) << structure.dump();
  ASSERT_EQ(structure["columns"].size(), 2u) << structure.dump();
  EXPECT_EQ(structure["columns"][0]["data_type"], "NUMBER(38,0)");
  EXPECT_EQ(structure["columns"][0]["primary_key"], true);
  EXPECT_EQ(structure["columns"][1]["data_type"], "VARCHAR(40)");
  // The columns by which the grid addresses a row, here the primary key.
  EXPECT_EQ(structure["row_identity"], json::array({"ID"})) << structure.dump();
  const json ddl = call("table_ddl", {{"object", object}});
  EXPECT_NE(ddl.dump().find("CREATE TABLE"), std::string::npos) << ddl.dump();

  // A grid edit runs in a transaction on the batch session and is read back.
  const json edited =
      call("apply_changes",
           {{"object", object},
            {"changes",
             {{{"op", "update"},
               {"key", json::array({{{"column", "ID"}, {"value", "2"}}})},
               {"values", json::array({{{"column", "NAME"}, {"value", "renamed"}}})}}}}});
  ASSERT_EQ(edited["status"], "done") << edited.dump();
  // One changed row is counted, and the query below reads it back to show that the save was
  // committed.
  EXPECT_EQ(edited["value"]["updated"], 1) << edited.dump();
  const json read = run("SELECT NAME FROM " + table + " WHERE ID = 2");
  EXPECT_EQ(read[0]["result"]["rows"][0][0]["value"], "renamed") << read.dump();

  // A DROP asks to be confirmed first; unconfirmed it would answer with no outcome at all.
  const json dropped =
      call("run_sql", {{"sql", "DROP TABLE " + table}, {"confirmation", {{"acknowledged", true}}}});
  EXPECT_EQ(dropped.value(json::json_pointer("/value/outcomes/0/error"), json(0)), nullptr) << dropped.dump();
  EXPECT_EQ(ipc("disconnect", R"({"sessionId":")" + sid + R"("})").status, 200u);
  EXPECT_EQ(ipc("delete_connection", R"({"id":")" + id + R"("})").status, 200u);
}

// A grid save of a value its column cannot hold is Snowflake's refusal,
// shown as a clear error, and nothing of the save is kept; an INT column is
// NUMBER(38,0) and holds a value past 64 bits.
TEST_F(SnowflakeServeTest, GridSavesTheServerRefusesKeepNothing) {
  using nlohmann::json;
  zv::core::ConnConfig config = peer_config(zv::core::EngineKind::snowflake, *peer_);
  config.properties["account"] = "ZV_TEST_ACCOUNT";
  const std::string id = save_connection_id(
      {.name = "Snowflake refusals", .config = config, .password = peer_->password});
  ASSERT_FALSE(id.empty());
  Answer opened = ipc("connect", R"({"connectionId":")" + id + R"("})");
  ASSERT_EQ(opened.status, 200u) << opened.body;
  const std::string sid = opened.value.find("session_id")->as_string();
  // The session is added here, so callers pass only what is special to the command.
  auto call = [&](const std::string& command, json args) {
    args["sessionId"] = sid;
    const Answer a = ipc(command, args.dump());
    return json::parse(a.body, nullptr, false);
  };
  auto run = [&](const std::string& sql) {
    return call("run_sql", {{"sql", sql}})["value"]["outcomes"];
  };
  const std::string table =
      "ZV_REFUSED_" + std::to_string(::getpid()) + "_" +
      std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000);
  // NAME holds three characters and the seed row fills it, so a fourth is one too many. The date
  // columns are there for years past 9999.
  json made = run("CREATE TABLE " + table +
                  " (ID NUMBER(38,0) NOT NULL, NAME VARCHAR(3), BORN DATE, SEEN TIMESTAMP_NTZ, "
                  "N INT, CONSTRAINT PK_REFUSED PRIMARY KEY (ID))");
  ASSERT_TRUE(made[0]["error"].is_null()) << made.dump();
  json filled =
      run("INSERT INTO " + table + " VALUES (1, 'abc', '2020-01-01', '2020-01-01 00:00:00', 7)");
  ASSERT_TRUE(filled[0]["error"].is_null()) << filled.dump();
  const json object = {
      {"kind", "table"}, {"database", peer_->database}, {"schema", "PUBLIC"}, {"name", table}};
  // Saves one cell of the row with ID 1, as the grid does. The value travels as text whatever the
  // column's type.
  const auto save = [&](const std::string& column, const std::string& value) {
    return call("apply_changes",
                {{"object", object},
                 {"changes",
                  {{{"op", "update"},
                    {"key", json::array({{{"column", "ID"}, {"value", "1"}}})},
                    {"values", json::array({{{"column", column}, {"value", value}}})}}}}});
  };
  // Each refusal is the server's own sentence with the value in it, so the check also shows that
  // the value arrived unchanged.
  const struct {
    const char* column;
    const char* value;
    const char* refusal;
  } refused[] = {
      {"NAME", "abcd", "String 'abcd' is too long and would be truncated"},
      {"BORN", "10000-01-01", "Date '10000-01-01' is not recognized"},
      {"SEEN", "10000-01-01 00:00:00", "Timestamp '10000-01-01 00:00:00' is not recognized"},
  };
  for (const auto& c : refused) {
    const json saved = save(c.column, c.value);
    // A refusal's answer has no status member: a const lookup of it is undefined.
    EXPECT_NE(saved.value("status", ""), "done") << c.column << ": " << saved.dump();
    EXPECT_NE(saved.dump().find(c.refusal), std::string::npos) << c.column << ": " << saved.dump();
  }
  // Read after all three refusals, so a part kept from any one of the first two columns would show
  // here. The casts make the server write the dates as text.
  const json kept = run("SELECT NAME, BORN::VARCHAR, SEEN::VARCHAR FROM " + table);
  EXPECT_EQ(kept[0]["result"]["rows"][0][0]["value"], "abc") << kept.dump();
  EXPECT_EQ(kept[0]["result"]["rows"][0][1]["value"], "2020-01-01") << kept.dump();

  // Thirty digits: past the 19 of a 64-bit integer, within the 38 of the column.
  const json wide = save("N", "123456789012345678901234567890");
  EXPECT_EQ(wide.value("status", ""), "done") << wide.dump();
  const json read = run("SELECT N FROM " + table);
  // Compared as text, digit by digit. A detour through a double would keep only about 17 of them.
  EXPECT_EQ(read[0]["result"]["rows"][0][0]["value"], "123456789012345678901234567890")
      << read.dump();

  // A DROP asks to be confirmed first; unconfirmed it would answer with no outcome at all.
  const json dropped =
      call("run_sql", {{"sql", "DROP TABLE " + table}, {"confirmation", {{"acknowledged", true}}}});
  EXPECT_EQ(dropped.value(json::json_pointer("/value/outcomes/0/error"), json(0)), nullptr) << dropped.dump();
  EXPECT_EQ(ipc("disconnect", R"({"sessionId":")" + sid + R"("})").status, 200u);
  EXPECT_EQ(ipc("delete_connection", R"({"id":")" + id + R"("})").status, 200u);
}

// Another tab's open transaction updated a row of a table: a grid save of
// another table goes at once, and one of that table waits for its lock
// until the statement time-out of the settings (the server's LOCK_TIMEOUT is
// 12 hours), or until Cancel, either way with a plain message and nothing
// saved.
TEST_F(SnowflakeServeTest, AGridSaveOnAHeldTableEndsAtTheStatementTimeOutOrCancel) {
  using nlohmann::json;
  zv::core::ConnConfig config = peer_config(zv::core::EngineKind::snowflake, *peer_);
  config.properties["account"] = "ZV_TEST_ACCOUNT";
  const std::string id =
      save_connection_id({.name = "Snowflake held", .config = config, .password = peer_->password});
  ASSERT_FALSE(id.empty());
  // Returns void because it asserts. The setting is saved on the server and is not bound to one
  // session.
  const auto timeout = [&](int secs) {
    const Answer a =
        ipc("save_settings", R"({"settings":{"timeout_secs":)" + std::to_string(secs) + "}}");
    ASSERT_EQ(a.status, 200u) << a.body;
  };
  // Short enough for the wait below to end by itself soon.
  timeout(2);
  std::string holder, saver;
  // Two sessions of one saved connection play the two tabs: holder keeps the transaction open and
  // saver does the grid saves.
  for (std::string* sid : {&holder, &saver}) {
    const Answer opened = ipc("connect", R"({"connectionId":")" + id + R"("})");
    ASSERT_EQ(opened.status, 200u) << opened.body;
    *sid = opened.value.find("session_id")->as_string();
  }
  // Every statement is sent as confirmed, which only the DROPs at the end need.
  const auto run = [&](const std::string& on, const std::string& sql) {
    const Answer a = ipc(
        "run_sql",
        json{{"sessionId", on}, {"sql", sql}, {"confirmation", {{"acknowledged", true}}}}.dump());
    const json answer = json::parse(a.body, nullptr, false);
    // A refused request has no value member. The whole answer is handed back then, so that the
    // message of a failed check shows it.
    return answer.contains("value") ? answer["value"]["outcomes"] : answer;
  };
  const std::string run_id =
      std::to_string(::getpid()) + "_" +
      std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000);
  const std::string held = "ZV_HELD_" + run_id, other = "ZV_FREE_" + run_id;
  // Both tables are made before the transaction begins, because DDL would commit it and release
  // the lock.
  for (const std::string& t : {held, other}) {
    for (const std::string& sql : {"CREATE TABLE " + t +
                                       " (ID NUMBER(38,0) NOT NULL, NAME VARCHAR(9), "
                                       "CONSTRAINT PK_" +
                                       t + " PRIMARY KEY (ID))",
                                   "INSERT INTO " + t + " VALUES (1, 'one'), (2, 'two')"}) {
      const json done = run(holder, sql);
      ASSERT_TRUE(done[0]["error"].is_null()) << sql << ": " << done.dump();
    }
  }
  ASSERT_EQ(ipc("transaction", json{{"sessionId", holder}, {"action", "begin"}}.dump()).status,
            200u);
  // This leaves the table locked by the holder's open transaction until the rollback near the end.
  const json updated = run(holder, "UPDATE " + held + " SET NAME = 'tab' WHERE ID = 1");
  ASSERT_TRUE(updated[0]["error"].is_null()) << updated.dump();

  // Another row of the held table, as the grid saves it.
  const auto save = [&](const std::string& table) {
    // Changes the row with ID 2 while the holder changed the one with ID 1, so the save is held up
    // by the table's lock and not by a shared row.
    return ipc(
        "apply_changes",
        json{{"sessionId", saver},
             {"object",
              {{"kind", "table"},
               {"database", peer_->database},
               {"schema", "PUBLIC"},
               {"name", table}}},
             {"changes", json::parse(R"([{"op":"update","key":[{"column":"ID","value":"2"}],)"
                                     R"("values":[{"column":"NAME","value":"grid"}]}])")}}
            .dump());
  };
  // The free table goes first: it shows that the saver's session and the save itself work, so the
  // wait that follows comes from the lock alone.
  const Answer free_save = save(other);
  EXPECT_EQ(free_save.status, 200u) << free_save.body;
  EXPECT_NE(free_save.body.find(R"("updated":1)"), std::string::npos) << free_save.body;

  const Answer waited = save(held);
  // Unlike a failed statement of run_sql, a save that was stopped fails the whole request.
  EXPECT_EQ(waited.status, 400u) << waited.body;
  EXPECT_NE(waited.body.find(R"("kind":"timeout")"), std::string::npos) << waited.body;
  // The message names the limit in seconds, so this text is tied to the 2 set above.
  EXPECT_NE(waited.body.find("The save waited longer than 2 s and was stopped; nothing was saved."),
            std::string::npos)
      << waited.body;

  // Cancel ends the wait sooner than a long time-out.
  timeout(600);
  auto saving = std::async(std::launch::async, [&] { return save(held); });
  // The wait in the condition is also the pause, so the first cancel leaves after 50 ms and the
  // last after about 20 s. It is repeated because one that arrives before the save has reached the
  // server stops nothing.
  for (int i = 0;
       i < 400 && saving.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready; ++i)
    ipc("cancel_query", json{{"sessionId", saver}}.dump());
  const Answer cancelled = saving.get();
  EXPECT_EQ(cancelled.status, 400u) << cancelled.body;
  // If no cancel had worked, get() would have sat out the long time-out and the kind would be a
  // timeout.
  EXPECT_NE(cancelled.body.find(R"("kind":"cancelled")"), std::string::npos) << cancelled.body;

  // Releases the lock and undoes the holder's own update.
  ASSERT_EQ(ipc("transaction", json{{"sessionId", holder}, {"action", "rollback"}}.dump()).status,
            200u);
  const json rows = run(saver, "SELECT NAME FROM " + held + " ORDER BY ID");
  std::string names;
  for (const json& r : rows[0]["result"]["rows"]) names += r[0]["value"].get<std::string>() + ";";
  // Neither "tab" nor "grid" is left: the holder's update was rolled back and both stopped saves
  // kept nothing.
  EXPECT_EQ(names, "one;two;") << rows.dump();
  // Comes after the rollback, as an open transaction still holds one of the tables.
  for (const std::string& t : {held, other}) run(saver, "DROP TABLE " + t);
  for (const std::string& sid : {holder, saver})
    EXPECT_EQ(ipc("disconnect", json{{"sessionId", sid}}.dump()).status, 200u);
  EXPECT_EQ(ipc("delete_connection", json{{"id", id}}.dump()).status, 200u);
}

}  // namespace

// The tab's transaction is the one Snowflake holds, asked of it after each
// statement that may touch it: a BEGIN inside one is ignored, DDL commits it,
// a DML statement under AUTOCOMMIT off begins one, a block's own BEGIN opens
// none, and a block may neither end the tab's transaction nor leave its own
// open.
TEST_F(SnowflakeServeTest, TheWindowShowsTheTransactionAsTheServerHasIt) {
  using nlohmann::json;
  zv::core::ConnConfig config = peer_config(zv::core::EngineKind::snowflake, *peer_);
  config.properties["account"] = "ZV_TEST_ACCOUNT";
  const std::string id =
      save_connection_id({.name = "Snowflake tx", .config = config, .password = peer_->password});
  ASSERT_FALSE(id.empty());
  Answer opened = ipc("connect", R"({"connectionId":")" + id + R"("})");
  ASSERT_EQ(opened.status, 200u) << opened.body;
  const std::string sid = opened.value.find("session_id")->as_string();
  // Returns the whole value, because the checks need the transaction state in "tx" beside the
  // outcomes.
  auto run = [&](const std::string& sql) {
    // A DROP asks to be confirmed first.
    const Answer a = ipc(
        "run_sql",
        json{{"sessionId", sid}, {"sql", sql}, {"confirmation", {{"acknowledged", true}}}}.dump());
    const json answer = json::parse(a.body, nullptr, false);
    return answer.contains("value") ? answer["value"] : answer;
  };
  const std::string t =
      "ZV_TX_" + std::to_string(::getpid()) + "_" +
      std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000);
  ASSERT_TRUE(run("CREATE TABLE " + t + " (N INT)")["outcomes"][0]["error"].is_null());
  const std::string insert = "INSERT INTO " + t + " VALUES ";
  struct Step {
    // The match is exact and in lower case: "begin" goes through the transaction command, while
    // "BEGIN" is sent as SQL.
    std::string sql;  // "begin", "commit", "rollback": the transaction command
    bool open;        // whether CURRENT_TRANSACTION() names one afterwards
    // The statement is expected to end in an error; open still says what must hold afterwards.
    bool fails = false;
    bool same = false;  // the transaction is the one open before the step
  };
  // The cases share one table and one session and run in this order, so each list of keys builds
  // on the one before. The second case rolls back 2 and still expects "1"; the third commits 3 and
  // expects "1,3". A case that is added, moved or removed changes the lists after it. A case must
  // also leave no transaction open and put AUTOCOMMIT back to TRUE, or the next one starts from a
  // different state.
  const struct {
    std::string name;
    std::vector<Step> steps;
    // Read after the last step. With AUTOCOMMIT off, 12 is committed and 13 rolled back; 14 is
    // inserted after it is on again, so "12,14" is added.
    std::string rows;  // the table's keys afterwards
  } cases[] = {
      {"BEGIN and COMMIT", {{"BEGIN", true}, {insert + "(1)", true}, {"COMMIT", false}}, "1"},
      {"BEGIN TRANSACTION and ROLLBACK",
       {{"BEGIN TRANSACTION", true}, {insert + "(2)", true}, {"ROLLBACK", false}},
       "1"},
      {"START TRANSACTION NAME and COMMIT WORK",
       {{"START TRANSACTION NAME t1", true}, {insert + "(3)", true}, {"COMMIT WORK", false}},
       "1,3"},
      {"a BEGIN WORK inside the transaction is ignored",
       {{"begin", true},
        {"BEGIN WORK", true, false, true},
        {insert + "(4)", true, false, true},
        {"ROLLBACK WORK", false}},
       "1,3"},
      {"DDL commits the open transaction",
       {{"BEGIN NAME t2", true},
        {insert + "(5)", true},
        {"CREATE TABLE " + t + "_DDL (N INT)", false},
        {"DROP TABLE " + t + "_DDL", false}},
       "1,3,5"},
      {"a failed statement leaves the transaction open",
       {{"begin", true}, {insert + "('x')", true, true}, {insert + "(6)", true}, {"commit", false}},
       "1,3,5,6"},
      {"a block's own BEGIN opens no transaction",
       {{"BEGIN\n  " + insert + "(7);\nEND;", false}},
       "1,3,5,6,7"},
      {"a block that begins and commits",
       {{"BEGIN\n  BEGIN TRANSACTION;\n  " + insert + "(8);\n  COMMIT;\nEND;", false},
        {"EXECUTE IMMEDIATE $$\nBEGIN\n  START TRANSACTION;\n  " + insert +
             "(9);\n  COMMIT;\nEND\n$$",
         false}},
       "1,3,5,6,7,8,9"},
      {"a block may not commit the tab's transaction",
       {{"begin", true},
        {insert + "(10)", true},
        {"BEGIN\n  COMMIT;\nEND;", true, true, true},
        {"rollback", false}},
       "1,3,5,6,7,8,9"},
      {"AUTOCOMMIT off: a DML statement begins one",
       {{"ALTER SESSION SET AUTOCOMMIT = FALSE", false},
        {insert + "(12)", true},
        {"commit", false},
        {insert + "(13)", true},
        {"ROLLBACK", false},
        {"ALTER SESSION SET AUTOCOMMIT = TRUE", false},
        {insert + "(14)", false}},
       "1,3,5,6,7,8,9,12,14"},
      {"a block that leaves its transaction open has it rolled back",
       {{"BEGIN\n  BEGIN TRANSACTION;\n  " + insert + "(11);\nEND;", false, true}},
       "1,3,5,6,7,8,9,12,14"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Null before the first step of each case, and kept current by the end of the loop.
    json id;  // CURRENT_TRANSACTION() after the step before
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.sql);
      // The two words the server uses for the tab's state: a transaction is open, or statements
      // commit by themselves.
      const std::string want = step.open ? "open" : "auto";
      if (step.sql == "begin" || step.sql == "commit" || step.sql == "rollback") {
        Answer a = ipc("transaction", json{{"sessionId", sid}, {"action", step.sql}}.dump());
        EXPECT_EQ(a.status, 200u) << a.body;
        // The command answers with a bare JSON string, so the quotes belong to the body.
        EXPECT_EQ(a.body, "\"" + want + "\"");
      } else {
        json got = run(step.sql);
        ASSERT_TRUE(got.is_object()) << got.dump();
        // The last outcome decides, as a step's text may give more than one.
        EXPECT_EQ(got["outcomes"].back()["error"].is_null(), !step.fails) << got.dump();
        EXPECT_EQ(got["tx"], want) << got.dump();
      }
      // A NULL cell has no value; a missing one reads as null.
      json current = run("SELECT CURRENT_TRANSACTION()");
      const json now = current["outcomes"][0]["result"]["rows"][0][0]["value"];
      // Asks Snowflake itself, so the state shown by the window is checked against the server's
      // and not only against the expected word.
      EXPECT_EQ(now.is_string(), step.open) << current.dump();
      if (step.same) {
        // An equal id proves that the same transaction went on. A BEGIN that had committed it and
        // opened another would also read as open, but under a different id.
        EXPECT_EQ(now, id) << current.dump();
      }
      // The question is a statement too, and asking it must not change the state.
      EXPECT_EQ(current["tx"], want) << current.dump();
      // Set only after the comparison, which needs the id from before the step.
      id = now;
    }
    json rows = run("SELECT N FROM " + t + " ORDER BY N")["outcomes"][0]["result"]["rows"];
    std::string keys;
    // An error leaves no array of rows; the keys then stay empty and the check below prints what
    // came instead.
    for (const json& r : rows.is_array() ? rows : json::array())
      keys += (keys.empty() ? "" : ",") + r.at(0).value("value", "");
    EXPECT_EQ(keys, c.rows) << rows.dump();
  }
  EXPECT_TRUE(run("DROP TABLE " + t)["outcomes"][0]["error"].is_null());
  EXPECT_EQ(ipc("disconnect", R"({"sessionId":")" + sid + R"("})").status, 200u);
  EXPECT_EQ(ipc("delete_connection", R"({"id":")" + id + R"("})").status, 200u);
}
