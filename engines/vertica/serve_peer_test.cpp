// Black-box: the real binary in serve mode with a fresh data folder saves a
// Vertica connection to the fake Vertica that scripts/start-test-peers
// started (its password in the keyring peer), tests it, connects, runs a
// script, pages, cancels a sleeping statement, lists and searches its
// catalog, reads a table's structure, definition, dependencies and the
// schema model, uses the monitor, and disconnects over HTTP. The window
// shows the transaction as the server reports it after each statement, the
// user's own autocommit setting kept. A grid save that waits for another
// tab's lock ends at the statement time-out or at Cancel.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/json.h"
#include "engines/vertica/test_support.h"
#include "testing/serve_fixture.h"

namespace {

using Answer = zv::testing::ServeAnswer;
using zv::engines::vertica::testing::VerticaPeer;

// Each test gets a server started by SetUp, while the fake Vertica behind it is shared and keeps
// its tables. Tests that create tables therefore put the process id and the clock into the names.
class VerticaServeTest : public zv::testing::ServeFixture {
 protected:
  // The test bodies dereference peer_ without a check, so the peer requirement has to come before
  // anything else. The server starts last, with the keyring's environment, because saving a
  // connection stores its password there.
  void SetUp() override {
    peer_ = VerticaPeer::from_env();
    ZV_REQUIRE_PEER(peer_);
    if (!zv::testing::peer_env("ZV_KEYRING_BUS")) ZV_PEER_SKIP() << "the keyring peer is not started";
    start_server(keyring_env());
  }
  std::optional<VerticaPeer> peer_;
};

// One session carries the whole test and the steps build on each other: the tables made by early
// scripts are what the structure, edit and catalog steps read later. A step moved up may find
// nothing to work on.
TEST_F(VerticaServeTest, SaveTestConnectRunPageCancelDisconnect) {
  const SavedConnection saved{.name = "Vertica",
                              .config = peer_config(zv::core::EngineKind::vertica, *peer_),
                              .password = peer_->password};
  // The draft is tried before it is saved, so this request carries the password itself, while
  // connect below names only the id.
  Answer tested = ipc("test_connection", R"({"draft":)" + draft_json(saved) + "}");
  ASSERT_EQ(tested.status, 200u) << tested.body;
  const std::string id = save_connection_id(saved);
  ASSERT_FALSE(id.empty());
  Answer opened = ipc("connect", R"({"connectionId":")" + id + R"("})");
  ASSERT_EQ(opened.status, 200u) << opened.body;
  const std::string sid = opened.value.find("session_id")->as_string();
  EXPECT_EQ(opened.value.find("server")->find("engine")->as_string(), "vertica");
  EXPECT_EQ(opened.value.find("server")->find("version")->as_string(), "Vertica 24.1.0-0");

  // Two statements in one script give two outcomes. Only the last one's result can be paged
  // further, as a session keeps one open result at a time.
  Answer ran =
      ipc("run_sql", R"({"sessionId":")" + sid +
                         R"(","sql":"SELECT 1 AS one; SELECT n FROM zv_many ORDER BY n"})");
  ASSERT_EQ(ran.status, 200u) << ran.body;
  ASSERT_EQ(ran.value.find("status")->as_string(), "done") << ran.body;
  const auto& outcomes = ran.value.find("value")->find("outcomes")->items();
  ASSERT_EQ(outcomes.size(), 2u) << ran.body;
  ASSERT_TRUE(outcomes[1].find("error")->is_null()) << ran.body;
  // The rows of the first page count towards the total, as fetch_more continues after them and
  // does not repeat them.
  std::size_t rows = outcomes[1].find("result")->find("rows")->items().size();
  ASSERT_TRUE(outcomes[1].find("can_fetch_more")->as_bool()) << ran.body;
  // Pages of 5,000 reach the end of 25,000 rows in five calls at most. The bound of 30 only keeps
  // a has_more that never turns false from looping forever.
  for (int i = 0; i < 30; ++i) {
    Answer page = ipc("fetch_more", R"({"sessionId":")" + sid + R"(","limit":5000})");
    ASSERT_EQ(page.status, 200u) << page.body;
    rows += page.value.find("rows")->items().size();
    if (!page.value.find("has_more")->as_bool()) break;
  }
  // The exact total shows that no row was lost or repeated where one page ends and the next
  // begins.
  EXPECT_EQ(rows, 25000u);
  // A result read to its end must leave the connection ready, so the next statement runs without
  // an error.
  Answer next = ipc("run_sql", R"({"sessionId":")" + sid + R"(","sql":"SELECT 2"})");
  ASSERT_EQ(next.status, 200u) << next.body;
  EXPECT_NE(next.body.find(R"("error":null)"), std::string::npos) << next.body;

  // The raw string needs the delimiter J because the SQL contains a closing parenthesis followed
  // by a double quote, which would end a plain raw string early.
  const std::string sleeping = R"J({"sessionId":")J" + sid + R"J(","sql":"SELECT sleep(60)"})J";
  // The request returns only when the statement ends, so it runs on a thread of its own while this
  // one sends the cancels.
  auto running = std::async(std::launch::async, [&] { return ipc("run_sql", sleeping); });
  // The cancel may come before the statement runs: repeat it (bounded) until
  // the statement has answered.
  for (int i = 0;
       i < 200 && running.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready; ++i)
    ipc("cancel_query", R"({"sessionId":")" + sid + R"("})");
  // The loop above waits 50 ms before each of at most 200 cancels, about 10 s in all. That is well
  // below the 60 s of the sleep, so an early answer is the work of a cancel.
  Answer stopped = running.get();
  ASSERT_EQ(stopped.status, 200u) << stopped.body;
  // A stopped statement is still a 200 answer: run_sql puts a statement's failure into its outcome
  // and not into the HTTP status.
  EXPECT_NE(stopped.body.find(R"("kind":"cancelled")"), std::string::npos) << stopped.body;

  // A 1 MB statement and a name with quotes in it: answered exactly, and the
  // session stays usable.
  const std::string big = std::string(R"({"sessionId":")") + sid + R"(","sql":"SELECT ')" +
                          std::string(1 << 20, 'x') + R"(' AS big"})";
  // The literal is 1,048,576 characters long. The statement must arrive whole, while the cell that
  // comes back is cut for the grid and marked as truncated.
  Answer large = ipc("run_sql", big);
  ASSERT_EQ(large.status, 200u);
  EXPECT_NE(large.body.find(R"("truncated":true)"), std::string::npos) << large.body.substr(0, 300);
  // Names of this run's own: the started fake keeps its tables.
  const std::string run =
      std::to_string(::getpid()) + "_" +
      std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
  // The name as the catalog holds it, with one double quote inside. The next line has the same
  // name as SQL writes it, quoted and with the inner quote doubled: we"ird_1 becomes "we""ird_1".
  const std::string weird = "we\"ird_" + run;
  const std::string weird_sql = "\"we\"\"ird_" + run + "\"";
  // Built as a JSON value because the SQL contains double quotes, which dump() escapes. The
  // strings joined by hand above could not carry them.
  const nlohmann::json script = {
      {"sessionId", sid},
      {"sql", "CREATE TABLE " + weird_sql + " (n INT); INSERT INTO " + weird_sql +
                  " VALUES (7); SELECT n FROM " + weird_sql}};
  Answer quoted = ipc("run_sql", script.dump());
  ASSERT_EQ(quoted.status, 200u) << quoted.body;
  // An outcome's error is null or an object, so the absence of an opened error object shows that
  // none of the three statements failed.
  EXPECT_EQ(quoted.body.find(R"("error":{)"), std::string::npos) << quoted.body;
  EXPECT_NE(quoted.body.find(R"("7")"), std::string::npos) << quoted.body;

  // The quoted table's structure, definition, dependencies and model; names
  // from the caller are bound, never spliced.
  const auto object = [](std::string schema, std::string name) {
    // The tests for hostile names use this too: schema and name go into the request exactly as
    // given.
    return nlohmann::json{
        {"kind", "table"}, {"database", "zv_test"}, {"schema", schema}, {"name", name}};
  };
  // Sends a command about one object on the session of this test. The table commands below differ
  // only in the command's name and the object.
  const auto on = [&](const char* command, const nlohmann::json& o) {
    return ipc(command, nlohmann::json{{"sessionId", sid}, {"object", o}}.dump());
  };
  Answer structure = on("table_structure", object("public", weird));
  ASSERT_EQ(structure.status, 200u) << structure.body;
  EXPECT_NE(structure.body.find(R"("name":"n")"), std::string::npos) << structure.body;
  // The projection's description has to come through the catalog for a table whose name needs
  // quoting, not only its columns.
  EXPECT_NE(structure.body.find("super projection: UNSEGMENTED ALL NODES"), std::string::npos)
      << structure.body;
  Answer definition = on("table_ddl", object("public", weird));
  ASSERT_EQ(definition.status, 200u) << definition.body;
  // Two escapes lie on top of each other here. SQL doubles the quote inside the name, and the JSON
  // body puts a backslash before each quote.
  EXPECT_NE(definition.body.find(R"(CREATE TABLE public.\"we\"\"ird_)"), std::string::npos)
      << definition.body;
  // Spliced into the catalog query, this name would turn its condition true for other tables and
  // bring back a structure. Bound as a value it matches no table, which gives the message for a
  // table that is gone.
  Answer missing = on("table_structure", object("public", "x' OR '1'='1"));
  EXPECT_NE(missing.body.find("no longer exists."), std::string::npos) << missing.body;
  Answer deps = on("object_dependencies", object("x' OR '1'='1", "zv_numbers"));
  ASSERT_EQ(deps.status, 200u) << deps.body;
  // An unknown schema is no error here: the answer is 200 with both lists empty.
  EXPECT_EQ(deps.body, R"({"uses":[],"used_by":[]})");
  // A grid edit of a keyed table lands in one batch on the edit connection.
  const std::string edited = "zv_edit_" + run;
  // The primary key is what a grid edit finds its row by. Two rows are needed so that the later
  // save can match one and miss another.
  const nlohmann::json setup = {
      {"sessionId", sid},
      {"sql", "CREATE TABLE " + edited + " (id INT PRIMARY KEY, name VARCHAR(20)); INSERT INTO " +
                  edited + " VALUES (1, 'one'), (2, 'two')"}};
  Answer made = ipc("run_sql", setup.dump());
  ASSERT_EQ(made.status, 200u) << made.body;
  ASSERT_EQ(made.body.find(R"("error":{)"), std::string::npos) << made.body;
  // Key and values travel as text, the integer id included. The apostrophe in the new name would
  // break the statement if the value were pasted into it unescaped.
  Answer applied = ipc(
      "apply_changes",
      nlohmann::json{{"sessionId", sid},
                     {"object", object("public", edited)},
                     {"changes", nlohmann::json::parse(
                                     R"([{"op":"update","key":[{"column":"id","value":"2"}],)"
                                     R"("values":[{"column":"name","value":"it's renamed"}]}])")}}
          .dump());
  ASSERT_EQ(applied.status, 200u) << applied.body << made.body;
  EXPECT_NE(applied.body.find(R"("updated":1)"), std::string::npos) << applied.body;
  // Read on the session's main connection, while the save ran on the edit connection: the new name
  // is visible here only because the batch was committed.
  Answer read = ipc(
      "run_sql",
      nlohmann::json{{"sessionId", sid}, {"sql", "SELECT name FROM " + edited + " WHERE id = 2"}}
          .dump());
  EXPECT_NE(read.body.find("it's renamed"), std::string::npos) << read.body;
  // A save whose second change matches no row names it, and keeps neither.
  Answer stale = ipc(
      "apply_changes",
      nlohmann::json{{"sessionId", sid},
                     {"object", object("public", edited)},
                     {"changes", nlohmann::json::parse(
                                     R"([{"op":"update","key":[{"column":"id","value":"1"}],)"
                                     R"("values":[{"column":"name","value":"not kept"}]},)"
                                     R"({"op":"update","key":[{"column":"id","value":"99"}],)"
                                     R"("values":[{"column":"name","value":"gone"}]}])")}}
          .dump());
  // Unlike a failing statement in run_sql, a failing save fails the request as a whole.
  EXPECT_EQ(stale.status, 400u) << stale.body;
  // Changes are counted from 1 and the message names the key, so the user can find the row: id 99
  // does not exist.
  EXPECT_NE(stale.body.find("Change 2 of 2 failed (update id = 99)."), std::string::npos)
      << stale.body;
  // The first change did match row 1 before the second one failed. The row still says 'one'
  // because the rollback took that change back as well.
  Answer first = ipc(
      "run_sql",
      nlohmann::json{{"sessionId", sid}, {"sql", "SELECT name FROM " + edited + " WHERE id = 1"}}
          .dump());
  EXPECT_NE(first.body.find(R"("one")"), std::string::npos) << first.body;
  // An empty database name stands for the one the session is connected to.
  Answer model =
      ipc("schema_model",
          nlohmann::json{{"sessionId", sid}, {"database", ""}, {"schema", "public"}}.dump());
  ASSERT_EQ(model.status, 200u) << model.body;
  EXPECT_NE(model.body.find(R"("name":"zv_rows_250")"), std::string::npos)
      << model.body.substr(0, 300);

  // The explorer and search; names from the caller are bound, never spliced.
  Answer roots = ipc("list_children", R"({"sessionId":")" + sid + R"("})");
  // Without a parent the answer is the top level of the tree, here the one database of the
  // connection.
  ASSERT_EQ(roots.status, 200u) << roots.body;
  ASSERT_EQ(roots.value.items().size(), 1u) << roots.body;
  // The parent goes back to the server as an object with its kind and names, one level at a time:
  // the database gives its schemas, a schema its tables.
  const auto children = [&](const nlohmann::json& parent) {
    return ipc("list_children", nlohmann::json{{"sessionId", sid}, {"parent", parent}}.dump());
  };
  Answer schemas = children({{"kind", "database"}, {"database", "zv_test"}, {"name", "zv_test"}});
  ASSERT_EQ(schemas.status, 200u) << schemas.body;
  EXPECT_NE(schemas.body.find(R"("name":"public")"), std::string::npos) << schemas.body;
  Answer tables = children({{"kind", "schema"}, {"database", "zv_test"}, {"name", "public"}});
  ASSERT_EQ(tables.status, 200u) << tables.body;
  EXPECT_NE(tables.body.find(R"("name":"zv_rows_250")"), std::string::npos) << tables.body;
  // A schema name that would select everything if it became part of the SQL. It has to be an
  // unknown schema with no children, and not an error.
  Answer hostile =
      children({{"kind", "schema"}, {"database", "zv_test"}, {"name", "x' OR '1'='1"}});
  ASSERT_EQ(hostile.status, 200u) << hostile.body;
  EXPECT_EQ(hostile.body, "[]");
  // This one also closes a parenthesis and comments out the rest, for queries that put the name
  // inside a bracketed condition.
  Answer group = children({{"kind", "group"},
                           {"database", "zv_test"},
                           {"schema", "public') OR 1=1 --"},
                           {"name", "sequences"}});
  ASSERT_EQ(group.status, 200u) << group.body;
  EXPECT_EQ(group.body, "[]");
  // The search text is only part of the names, and it has to find both tables that contain it.
  Answer found =
      ipc("search_objects", nlohmann::json{{"sessionId", sid}, {"query", "rows_25"}}.dump());
  ASSERT_EQ(found.status, 200u) << found.body;
  EXPECT_NE(found.body.find(R"("name":"zv_rows_250")"), std::string::npos) << found.body;
  EXPECT_NE(found.body.find(R"("name":"zv_rows_2500")"), std::string::npos) << found.body;
  // After the hostile names the session still answers and the table still has its 250 rows.
  Answer still =
      ipc("run_sql", R"({"sessionId":")" + sid + R"(","sql":"SELECT COUNT(*) FROM zv_rows_250"})");
  EXPECT_NE(still.body.find(R"("250")"), std::string::npos) << still.body;

  // The monitor on the catalog connection.
  Answer snap =
      ipc("monitor_snapshot", nlohmann::json{{"sessionId", sid}, {"longRunningSecs", 60}}.dump());
  ASSERT_EQ(snap.status, 200u) << snap.body;
  EXPECT_NE(snap.body.find(R"("version":"Vertica 24.1.0-0")"), std::string::npos) << snap.body;
  // The search text is bound into a pattern match, so this one is looked for literally and no
  // parameter has such a name.
  Answer settings =
      ipc("server_settings", nlohmann::json{{"sessionId", sid}, {"search", "x' OR 1=1 --"}}.dump());
  ASSERT_EQ(settings.status, 200u) << settings.body;
  EXPECT_EQ(settings.body, "[]");
  Answer largest = ipc("largest_tables",
                       nlohmann::json{{"sessionId", sid}, {"database", ""}, {"limit", 5}}.dump());
  ASSERT_EQ(largest.status, 200u) << largest.body;
  // The number belongs to no session of the fake, so the expected answer is the plain message that
  // the session has ended. The confirmation is sent along so that the request gets as far as
  // looking for it.
  Answer ended = ipc("kill_process", nlohmann::json{{"sessionId", sid},
                                                    {"pid", 12345},
                                                    {"terminate", false},
                                                    {"confirmation", {{"acknowledged", true}}}}
                                         .dump());
  EXPECT_NE(ended.body.find("The session has ended."), std::string::npos)
      << ended.status << ended.body;

  // Schema comparison reads every table's structure: public against itself
  // differs in nothing.
  const nlohmann::json side = {
      {"connection_id", id}, {"database", "zv_test"}, {"schema", "public"}};
  Answer same = ipc("schema_diff", nlohmann::json{{"source", side}, {"target", side}}.dump());
  ASSERT_EQ(same.status, 200u) << same.body.substr(0, 500);
  EXPECT_NE(same.body.find(R"("items":[])"), std::string::npos) << same.body.substr(0, 500);

  // The session goes before its saved connection is deleted. A successful disconnect has no value
  // to return, hence the null body.
  Answer closed = ipc("disconnect", R"({"sessionId":")" + sid + R"("})");
  EXPECT_EQ(closed.status, 200u);
  EXPECT_EQ(closed.body, "null");
  Answer deleted = ipc("delete_connection", R"({"id":")" + id + R"("})");
  EXPECT_EQ(deleted.status, 200u) << deleted.body;
}

// Two things depend on the verb found behind the WITH: the command name shown to the user, and
// whether the server's one-row answer is taken as a count of changed rows or as a result to
// display.
TEST_F(VerticaServeTest, AWithThatChangesRowsIsNamedByItsVerbAndCountsThem) {
  const SavedConnection saved{.name = "Vertica",
                              .config = peer_config(zv::core::EngineKind::vertica, *peer_),
                              .password = peer_->password};
  const std::string sid = open_session(saved);
  ASSERT_FALSE(sid.empty());
  const std::string t = "zv_with_" + std::to_string(::getpid()) + "_" +
                        std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
  // Each statement is sent with the confirmation already given, so that none of them is held back
  // to ask for it.
  const auto run = [&](const std::string& sql) {
    return ipc(
        "run_sql",
        nlohmann::json{{"sessionId", sid}, {"sql", sql}, {"confirmation", {{"acknowledged", true}}}}
            .dump());
  };
  ASSERT_EQ(run("CREATE TABLE " + t + " (n INT)").body.find(R"("error":{)"), std::string::npos);
  // The order matters, as each case works on the rows left by the one before. The insert makes 1,
  // 2 and 3; the update turns 2 and 3 into 12 and 13; the delete removes 12; the last insert adds
  // 4.
  const struct {
    std::string sql;
    std::string command;
    // Empty for a statement that returns rows and changes none: its answer must carry no count at
    // all, not a count of 0.
    std::optional<std::uint64_t> affected;
  } cases[] = {
      {"WITH v AS (SELECT 1 AS n UNION ALL SELECT 2 UNION ALL SELECT 3) INSERT INTO " + t +
           " SELECT n FROM v",
       "INSERT", 3},
      {"with v (n) as (select 2) update " + t + " set n = n + 10 where n >= (select n from v)",
       "UPDATE", 2},
      {"WITH v AS (SELECT 12 AS n) DELETE FROM " + t + " WHERE n IN (SELECT n FROM v)", "DELETE",
       1},
      {"INSERT INTO " + t + " WITH v AS (SELECT 4 AS n) SELECT n FROM v", "INSERT", 1},
      {"WITH v AS (SELECT count(*) AS c FROM " + t + ") SELECT c FROM v", "WITH", std::nullopt},
  };
  for (const auto& c : cases) {
    const Answer ran = run(c.sql);
    ASSERT_EQ(ran.status, 200u) << c.sql << "\n" << ran.body;
    // A reference into the answer's parsed value, so the answer has to stay alive for the rest of
    // the loop body.
    const auto& o = ran.value.find("value")->find("outcomes")->items().at(0);
    ASSERT_TRUE(o.find("error")->is_null()) << c.sql << "\n" << ran.body;
    const auto* result = o.find("result");
    EXPECT_EQ(result->find("command")->as_string(), c.command) << c.sql;
    const auto* affected = result->find("affected");
    // A count has to be a JSON number and exact. Without one, a missing field and a null are both
    // accepted.
    if (c.affected) {
      ASSERT_TRUE(affected && affected->is_number()) << c.sql << "\n" << ran.body;
      EXPECT_EQ(affected->as_uint64(), *c.affected) << c.sql;
    } else {
      EXPECT_TRUE(!affected || affected->is_null()) << c.sql << "\n" << ran.body;
    }
  }
  (void)run("DROP TABLE " + t);
}

// Each answer's transaction state is the one the server reported after the
// statement: a BEGIN inside a transaction keeps it, a savepoint leaves it
// open, DDL commits it, a failed statement keeps it while a failed DDL rolls
// it back. The rows another session reads at the end of each case show what
// the server committed.
TEST_F(VerticaServeTest, TheWindowShowsTheTransactionAsTheServerReportsIt) {
  using nlohmann::json;
  const SavedConnection saved{.name = "Vertica transactions",
                              .config = peer_config(zv::core::EngineKind::vertica, *peer_),
                              .password = peer_->password};
  const std::string id = save_connection_id(saved);
  ASSERT_FALSE(id.empty());
  // An empty string stands for a connect that failed or answered without a session id. The
  // assertions after the two calls turn it into a test failure.
  const auto connect = [&] {
    const Answer opened = ipc("connect", json{{"connectionId", id}}.dump());
    const auto* sid = opened.status == 200u ? opened.value.find("session_id") : nullptr;
    return sid && sid->is_string() ? sid->as_string() : std::string();
  };
  // Two sessions of one saved connection. The observer has no transaction of its own, so it sees
  // only what the first session has committed.
  const std::string sid = connect(), observer = connect();
  ASSERT_FALSE(sid.empty());
  ASSERT_FALSE(observer.empty());
  // The returned value holds the outcomes and, beside them, the transaction state as tx. The steps
  // below compare both.
  const auto run = [&](const std::string& on, const std::string& sql) {
    return json::parse(
        ipc("run_sql",
            json{{"sessionId", on}, {"sql", sql}, {"confirmation", {{"acknowledged", true}}}}
                .dump())
            .body,
        nullptr, false)["value"];
  };
  const std::string t = "zv_tx_" + std::to_string(::getpid()) + "_" +
                        std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
  ASSERT_TRUE(run(sid, "CREATE TABLE " + t + " (n INT)")["outcomes"][0]["error"].is_null());
  // The value is pasted in as SQL text, so the same helper can build an insert that fails, by
  // passing a quoted word for the integer column.
  const auto insert = [&](const std::string& v) {
    return "INSERT INTO " + t + " VALUES (" + v + ")";
  };
  struct Step {
    // The case of the letters chooses the route: begin goes through the transaction command as the
    // window's button would, BEGIN is run as a statement. Both must end in the same state.
    std::string sql;         // "begin", "commit", "rollback": the transaction command
    std::string tx;          // the state the answer shows
    // When set, the step has to fail with a message containing this text. The default lets a
    // successful step be written with two values.
    std::string error = {};  // a part of the refusal; empty when the step succeeds
  };
  // The cases share one table and run in order, so the expected rows include what earlier cases
  // committed. In the savepoint case 3 is kept, 4 is undone by the rollback to s1 and 5 survives
  // the release of s2, which gives 1,3,5 after the 1 of the first case.
  const struct {
    std::string name;
    std::vector<Step> steps;
    // Joined with commas in the order of n, without spaces, as the loop below builds it.
    std::string rows;  // the table's values afterwards, as another session reads them
  } cases[] = {
      {"BEGIN, a BEGIN inside it and COMMIT",
       {{"BEGIN", "open"}, {insert("1"), "open"}, {"BEGIN", "open"}, {"COMMIT", "auto"}},
       "1"},
      {"START TRANSACTION and ROLLBACK",
       {{"START TRANSACTION", "open"}, {insert("2"), "open"}, {"ROLLBACK", "auto"}},
       "1"},
      {"a savepoint rolled back to and one released, then END",
       {{"begin", "open"},
        {insert("3"), "open"},
        {"SAVEPOINT s1", "open"},
        {insert("4"), "open"},
        {"ROLLBACK TO SAVEPOINT s1", "open"},
        {"SAVEPOINT s2", "open"},
        {insert("5"), "open"},
        {"RELEASE SAVEPOINT s2", "open"},
        {"END", "auto"}},
       "1,3,5"},
      {"DDL after an INSERT commits it",
       {{"begin", "open"},
        {insert("6"), "open"},
        {"CREATE TABLE " + t + "_ddl (n INT)", "auto"},
        {"commit", "auto", "No transaction is open."},
        {"DROP TABLE " + t + "_ddl", "auto"}},
       "1,3,5,6"},
      {"ABORT", {{"BEGIN", "open"}, {insert("7"), "open"}, {"ABORT", "auto"}}, "1,3,5,6"},
      {"failed statements roll back only themselves",
       {{"begin", "open"},
        {insert("8"), "open"},
        {insert("'eight'"), "open", "Invalid input syntax for integer"},
        {"SELECT n FROM " + t + "_none", "open", t + "_none"},
        {"ROLLBACK TO SAVEPOINT s9", "open", "s9"},
        {"commit", "auto"}},
       "1,3,5,6,8"},
      {"a failed DDL rolls the transaction back",
       {{"begin", "open"},
        {insert("9"), "open"},
        {"CREATE TABLE " + t + " (n INT)", "auto", "already exists"},
        {"rollback", "auto", "No transaction is open."}},
       "1,3,5,6,8"},
      {"outside a transaction each statement commits",
       {{"SAVEPOINT s10", "auto", "transaction blocks"},
        {"COMMIT", "auto"},
        {insert("10"), "auto"}},
       "1,3,5,6,8,10"},
      {"the user's own AUTOCOMMIT OFF stays in force after their BEGIN ends",
       {{"SET SESSION AUTOCOMMIT TO OFF", "auto"},
        {"BEGIN", "open"},
        {insert("11"), "open"},
        {"COMMIT", "auto"},
        {insert("12"), "open"},
        {"ROLLBACK", "auto"},
        {"SET SESSION AUTOCOMMIT TO ON", "auto"},
        {insert("13"), "auto"}},
       "1,3,5,6,8,10,11,13"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.sql);
      if (step.sql == "begin" || step.sql == "commit" || step.sql == "rollback") {
        // The answer of this command is the new state alone, as a JSON string. That is why the
        // expected text carries its own quotes.
        const Answer a = ipc("transaction", json{{"sessionId", sid}, {"action", step.sql}}.dump());
        if (step.error.empty()) {
          EXPECT_EQ(a.status, 200u) << a.body;
          EXPECT_EQ(a.body, "\"" + step.tx + "\"");
        } else {
          // A refused command answers with an error and no state, so only the message is compared
          // here.
          EXPECT_NE(a.body.find(step.error), std::string::npos) << a.body;
        }
        continue;
      }
      // Each step is one statement, so the last outcome is the outcome of that statement.
      const json got = run(sid, step.sql);
      ASSERT_TRUE(got.is_object());
      const json& error = got["outcomes"].back()["error"];
      if (step.error.empty())
        EXPECT_TRUE(error.is_null()) << got.dump();
      else
        EXPECT_NE(error.dump().find(step.error), std::string::npos) << got.dump();
      // Compared after failed steps too: a failed insert must leave the transaction open, while a
      // failed CREATE TABLE must show it as ended.
      EXPECT_EQ(got["tx"], step.tx) << got.dump();
    }
    // Read after each case and by the other session, so a row that is visible only inside an open
    // transaction does not appear in the list.
    const json rows = run(observer, "SELECT n FROM " + t + " ORDER BY n")["outcomes"][0];
    std::string values;
    for (const json& r : rows["result"]["rows"])
      values += (values.empty() ? "" : ",") + r[0]["value"].get<std::string>();
    EXPECT_EQ(values, c.rows) << rows.dump();
  }
  EXPECT_TRUE(run(sid, "DROP TABLE " + t)["outcomes"][0]["error"].is_null());
}

// Another tab's open transaction updated a table: a grid save of another
// table goes at once, and one of that table waits for its lock until the
// statement time-out of the settings (the server's LockTimeout is 300 s), or
// until Cancel, either way with a plain message and nothing saved.
TEST_F(VerticaServeTest, AGridSaveOnAHeldTableEndsAtTheStatementTimeOutOrCancel) {
  using nlohmann::json;
  const SavedConnection saved{.name = "Vertica held",
                              .config = peer_config(zv::core::EngineKind::vertica, *peer_),
                              .password = peer_->password};
  const std::string id = save_connection_id(saved);
  ASSERT_FALSE(id.empty());
  // Changes the setting for the whole server, not for one session. It applies to saves started
  // afterwards, which lets the test change it between two saves.
  const auto timeout = [&](int secs) {
    const Answer a =
        ipc("save_settings", R"({"settings":{"timeout_secs":)" + std::to_string(secs) + "}}");
    ASSERT_EQ(a.status, 200u) << a.body;
  };
  // Short enough that the save which waits for the lock ends soon, and far below the server's own
  // lock limit.
  timeout(2);
  std::string holder, saver;
  // Both sessions use the same saved connection. The holder keeps the lock and the saver sends the
  // grid's changes, like two tabs of one user.
  for (std::string* sid : {&holder, &saver}) {
    const Answer opened = ipc("connect", json{{"connectionId", id}}.dump());
    ASSERT_EQ(opened.status, 200u) << opened.body;
    *sid = opened.value.find("session_id")->as_string();
  }
  const auto run = [&](const std::string& on, const std::string& sql) {
    return json::parse(
        ipc("run_sql",
            json{{"sessionId", on}, {"sql", sql}, {"confirmation", {{"acknowledged", true}}}}
                .dump())
            .body,
        nullptr, false)["value"]["outcomes"];
  };
  const std::string run_id =
      std::to_string(::getpid()) + "_" +
      std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
  const std::string held = "zv_held_" + run_id, other = "zv_free_" + run_id;
  for (const std::string& t : {held, other}) {
    // The script has two statements, so both outcomes are checked before the tables are used.
    const json made =
        run(holder, "CREATE TABLE " + t + " (id INT PRIMARY KEY, name VARCHAR(20)); INSERT INTO " +
                        t + " VALUES (1, 'one'), (2, 'two')");
    ASSERT_TRUE(made[0]["error"].is_null() && made[1]["error"].is_null()) << made.dump();
  }
  // Without the explicit begin the update below would commit at once, and no lock would be left
  // for the save to wait for. The transaction stays open until the rollback near the end.
  ASSERT_EQ(ipc("transaction", json{{"sessionId", holder}, {"action", "begin"}}.dump()).status,
            200u);
  // The holder changes row 1 and the grid save below changes row 2. That the save still waits
  // shows that the lock covers the table and not just the row.
  const json updated = run(holder, "UPDATE " + held + " SET name = 'tab' WHERE id = 1");
  ASSERT_TRUE(updated[0]["error"].is_null()) << updated.dump();

  // The same change for both tables: row 2 gets the name 'grid'. Only the lock makes the
  // difference between them.
  const auto save = [&](const std::string& table) {
    return ipc(
        "apply_changes",
        json{{"sessionId", saver},
             {"object",
              {{"kind", "table"}, {"database", "zv_test"}, {"schema", "public"}, {"name", table}}},
             {"changes", json::parse(R"([{"op":"update","key":[{"column":"id","value":"2"}],)"
                                     R"("values":[{"column":"name","value":"grid"}]}])")}}
            .dump());
  };
  // Run first, while the other table is already held: its success shows that the saver can save,
  // so the failure that follows comes from the lock.
  const Answer free_save = save(other);
  EXPECT_EQ(free_save.status, 200u) << free_save.body;
  EXPECT_NE(free_save.body.find(R"("updated":1)"), std::string::npos) << free_save.body;

  // This call blocks for about the 2 s of the setting and then fails as a whole, with a kind that
  // tells a time-out from a cancel.
  const Answer waited = save(held);
  EXPECT_EQ(waited.status, 400u) << waited.body;
  EXPECT_NE(waited.body.find(R"("kind":"timeout")"), std::string::npos) << waited.body;
  EXPECT_NE(waited.body.find("The save waited longer than 2 s and was stopped; nothing was saved."),
            std::string::npos)
      << waited.body;

  // Cancel ends the wait sooner than a long time-out.
  timeout(600);
  // The time-out is now 600 s, while the loop gives up after 400 waits of 50 ms, about 20 s. So a
  // save that ends in time was ended by the cancel.
  auto saving = std::async(std::launch::async, [&] { return save(held); });
  for (int i = 0;
       i < 400 && saving.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready; ++i)
    ipc("cancel_query", json{{"sessionId", saver}}.dump());
  const Answer cancelled = saving.get();
  EXPECT_EQ(cancelled.status, 400u) << cancelled.body;
  EXPECT_NE(cancelled.body.find(R"("kind":"cancelled")"), std::string::npos) << cancelled.body;

  // Releases the lock and takes back the holder's own update. It has to come before the reads and
  // the drops, which need the table.
  ASSERT_EQ(ipc("transaction", json{{"sessionId", holder}, {"action", "rollback"}}.dump()).status,
            200u);
  // A failed read returns the raw answer, so the comparison below fails and shows what went wrong.
  const auto names = [&](const std::string& t) {
    const json read = run(saver, "SELECT name FROM " + t + " ORDER BY id");
    if (!read.is_array() || !read[0]["error"].is_null()) return read.dump();
    std::string out;
    for (const json& r : read[0]["result"]["rows"]) out += r[0]["value"].get<std::string>() + ";";
    return out;
  };
  // Row 1 is 'one' again through the rollback, and row 2 is still 'two' because neither the
  // timed-out save nor the cancelled one left anything behind.
  EXPECT_EQ(names(held), "one;two;");
  EXPECT_EQ(names(other), "one;grid;");
  for (const std::string& t : {held, other}) run(saver, "DROP TABLE " + t);
  // Both sessions are closed before the connection they share is deleted.
  for (const std::string& sid : {holder, saver})
    EXPECT_EQ(ipc("disconnect", json{{"sessionId", sid}}.dump()).status, 200u);
  EXPECT_EQ(ipc("delete_connection", json{{"id", id}}.dump()).status, 200u);
}

}  // namespace
