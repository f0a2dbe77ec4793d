// Black-box: the real binary in serve mode lists Neo4j as available, tests,
// saves (its password in the keyring peer), connects to and disconnects from
// the fake Neo4j program of scripts/start-test-peers over TLS verified with
// the run's CA.

#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/json/json.h"
#include "engines/neo4j/test_support.h"
#include "testing/peers.h"
#include "testing/serve_fixture.h"

namespace {

namespace json = zv::core::json;
using Answer = zv::testing::ServeAnswer;
using zv::engines::neo4j::testing::Neo4jPeer;

// A label no other run on the same started fake has made.
std::string run_label(std::string_view prefix) {
  // The process id keeps runs going at the same time apart, and the clock ticks keep later calls
  // apart. Only the prefix, digits and an underscore come out, so a prefix such as ServeDoc gives
  // a name that goes bare into Cypher and unescaped into JSON.
  return std::string(prefix) + std::to_string(::getpid()) + "_" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

// Returns the text with its JSON quotes and escapes, so a caller pastes it as a complete value and
// adds no quotes. The page cursor and the CSV path go through it, since a backslash or quote in
// either would break a body joined by hand.
std::string json_text(std::string_view text) {
  std::string out;
  json::Writer(out).string(text);
  return out;
}

// Joins the peer's settings to the serve fixture: tests build JSON bodies, send them with ipc() or
// run(), and read statement results through outcome() and failed(). Assertions look only at
// answers of the served commands, not at the engine's own classes.
class Neo4jServeTest : public zv::testing::ServeFixture {
 protected:
  // The peer is read and required first because connection() and the tests dereference peer_ with
  // no check of their own. The server is started last, with the environment that points it at the
  // keyring.
  void SetUp() override {
    peer_ = Neo4jPeer::from_env();
    ZV_REQUIRE_PEER(peer_);
    if (!zv::testing::peer_env("ZV_KEYRING_BUS")) ZV_PEER_SKIP() << "the keyring peer is not started";
    start_server(keyring_env());
  }

  // The password is a separate argument so that a test can send a wrong one while host, port and
  // the rest stay right. An empty database name leaves the value peer_config() chose.
  SavedConnection connection(const std::string& password, std::string database = {}) const {
    zv::core::ConnConfig config = peer_config(zv::core::EngineKind::neo4j, *peer_);
    if (!database.empty()) config.database = std::move(database);
    return {.name = "Neo4j", .config = config, .password = password};
  }

  // The writer escapes the script, so Cypher with quotes needs no care from the caller. A
  // statement the server fails still comes back with status 200 and its error inside the outcome,
  // so checking the status alone does not show that it worked.
  Answer run(const std::string& sid, const std::string& script) const {
    std::string body;
    json::Writer w(body);
    w.begin_object().key("sessionId").string(sid).key("sql").string(script).end_object();
    return ipc("run_sql", body);
  }

  // Gives the first outcome only. A status other than 200 or an absent or empty list records a
  // failure and returns null, and the test runs on, so callers must assert the pointer before
  // using it. ADD_FAILURE is used because gtest's ASSERT macros need a function returning void.
  static const json::Value* outcome(const Answer& a) {
    const json::Value* value = a.value.is_object() ? a.value.find("value") : nullptr;
    const json::Value* outcomes = value ? value->find("outcomes") : nullptr;
    if (a.status != 200u || !outcomes || outcomes->items().empty()) {
      ADD_FAILURE() << a.body.substr(0, 400);
      return nullptr;
    }
    return &outcomes->items()[0];
  }
  // The outcome points into the answer, which must outlive it.
  static const json::Value* outcome(const Answer&&) = delete;

  // An outcome without an error key and one whose error is null both count as success.
  static bool failed(const json::Value& outcome) {
    const json::Value* error = outcome.find("error");
    return error && !error->is_null();
  }

  std::optional<Neo4jPeer> peer_;
};

TEST_F(Neo4jServeTest, ListTestSaveConnectDisconnect) {
  Answer engines = ipc("list_engines", "{}");
  ASSERT_EQ(engines.status, 200u) << engines.body;
  // The flag makes a list without Neo4j fail; without it the loop would find nothing to check and
  // the test would pass.
  bool listed = false;
  for (const auto& e : engines.value.items()) {
    if (e.find("engine") && e.find("engine")->as_string() == "neo4j") {
      listed = true;
      EXPECT_TRUE(e.find("available")->as_bool()) << engines.body;
    }
  }
  EXPECT_TRUE(listed) << engines.body;

  Answer tested =
      ipc("test_connection", R"({"draft":)" + draft_json(connection(peer_->password)) + "}");
  ASSERT_EQ(tested.status, 200u) << tested.body;
  EXPECT_EQ(tested.value.find("version")->as_string(), "Neo4j 5.26.0 (enterprise)");
  EXPECT_EQ(tested.value.find("database")->as_string(), "neo4j");

  // Only the password differs from the draft that has just passed, so the kind must be auth. The
  // body is then searched for the peer's real password, which an error must not repeat.
  Answer wrong = ipc("test_connection", R"({"draft":)" + draft_json(connection("not-it")) + "}");
  EXPECT_EQ(wrong.status, 400u) << wrong.body;
  EXPECT_EQ(wrong.kind(), "auth") << wrong.body;
  EXPECT_EQ(wrong.body.find(peer_->password), std::string::npos);

  // A database name with a slash or a question mark reaches the server as
  // one segment, which names no database.
  for (const char* db : {"a/../b", "x?y"}) {
    // The password is right here, so the refusal has to come from the database name: not_found,
    // and not auth as above.
    Answer odd =
        ipc("test_connection", R"({"draft":)" + draft_json(connection(peer_->password, db)) + "}");
    EXPECT_EQ(odd.status, 400u) << odd.body;
    EXPECT_EQ(odd.kind(), "not_found") << db << ": " << odd.body;
  }

  // From here the connection is used by its id alone. The connect request carries no password, so
  // opening the session shows that the saved one can be read back.
  const std::string id = save_connection_id(connection(peer_->password));
  ASSERT_FALSE(id.empty());
  Answer opened = ipc("connect", R"({"connectionId":")" + id + R"("})");
  ASSERT_EQ(opened.status, 200u) << opened.body;
  const std::string sid = opened.value.find("session_id")->as_string();
  const json::Value* server = opened.value.find("server");
  EXPECT_EQ(server->find("engine")->as_string(), "neo4j");
  EXPECT_EQ(server->find("version")->as_string(), "Neo4j 5.26.0 (enterprise)");
  EXPECT_TRUE(server->find("tls")->find("verified")->as_bool()) << opened.body;

  // Undone in reverse order: the session ends before its saved connection is deleted. A disconnect
  // has no result to give, so its body is the JSON word null.
  Answer closed = ipc("disconnect", R"({"sessionId":")" + sid + R"("})");
  EXPECT_EQ(closed.status, 200u);
  EXPECT_EQ(closed.body, "null");
  Answer deleted = ipc("delete_connection", R"({"id":")" + id + R"("})");
  EXPECT_EQ(deleted.status, 200u) << deleted.body;
}

TEST_F(Neo4jServeTest, StatementsPagesTransactionsPlansAndBadInput) {
  const std::string sid = open_session(connection(peer_->password));
  ASSERT_FALSE(sid.empty());
  // An object left open on purpose: each use adds a comma, its own members and the closing brace,
  // as in session + ,"limit":5000}.
  const std::string session = R"({"sessionId":")" + sid + R"(")";

  // 100,001 nodes: 100,000 are kept, over the first page and fetch_more.
  Answer ran = run(sid, "MATCH (n:Many) RETURN n.i AS i");
  // This pointer, and the result and more pointers taken from it, point into ran, so ran has to
  // stay a named variable for as long as they are read.
  const json::Value* all = outcome(ran);
  ASSERT_NE(all, nullptr);
  const json::Value* result = all->find("result");
  const json::Value* more = all->find("can_fetch_more");
  ASSERT_TRUE(result && result->find("rows") && more) << ran.body.substr(0, 600);
  // Starts from the rows run_sql already returned; fetch_more gives only the ones after them.
  // Counting the pages alone would fall short of 100,000 by the first page.
  std::size_t rows = result->find("rows")->items().size();
  EXPECT_NE(ran.body.find("Only the first 100000 rows are kept."), std::string::npos);
  // The more flag belongs to the first answer and does not change, so it only decides whether
  // paging starts; has_more ends it. At 5,000 rows a page, 20 pages are enough for 100,000, and
  // the bound of 200 stops a server that keeps promising more.
  for (int i = 0; i < 200 && more->as_bool(); ++i) {
    Answer page = ipc("fetch_more", session + R"(,"limit":5000})");
    ASSERT_EQ(page.status, 200u) << page.body.substr(0, 400);
    const json::Value* page_rows = page.value.find("rows");
    const json::Value* has_more = page.value.find("has_more");
    ASSERT_TRUE(page_rows && has_more) << page.body.substr(0, 400);
    rows += page_rows->items().size();
    if (!has_more->as_bool()) break;
  }
  EXPECT_EQ(rows, 100'000u);

  // A transaction begun and committed by the command.
  const std::string made = run_label("ServeMade");
  // The label is new to this run, so a count of exactly 1 after the commit can come only from the
  // node created here. The number is compared as text because cells carry numbers as strings.
  ASSERT_EQ(ipc("transaction", session + R"(,"action":"begin"})").status, 200u);
  const Answer create = run(sid, "CREATE (:" + made + " {n: 1})");
  const json::Value* created = outcome(create);
  ASSERT_NE(created, nullptr);
  EXPECT_FALSE(failed(*created));
  Answer committed = ipc("transaction", session + R"(,"action":"commit"})");
  EXPECT_EQ(committed.status, 200u) << committed.body;
  EXPECT_NE(run(sid, "MATCH (n:" + made + ") RETURN count(n)")
                .body.find(R"({"kind":"number","value":"1"})"),
            std::string::npos);

  // The same statement is explained without and then with analyze. It ends in a semicolon, which
  // the command must accept, and both plans must name the ProduceResults operator.
  for (const char* analyze : {"false", "true"}) {
    Answer plan =
        ipc("explain",
            session + R"(,"sql":"MATCH (n:Many) RETURN n LIMIT 1;","analyze":)" + analyze + "}");
    ASSERT_EQ(plan.status, 200u) << plan.body.substr(0, 400);
    EXPECT_NE(plan.body.find("ProduceResults"), std::string::npos) << plan.body.substr(0, 400);
  }

  // Bad input fails with a clear error and the session stays usable.
  const std::string huge = "RETURN '" + std::string(1 << 20, 'x') + "' AS big";
  for (const std::string& bad :
       {std::string("RETURN 'unbalanced"), std::string("RETURN $unbound"), huge}) {
    const Answer answer = run(sid, bad);
    const json::Value* o = outcome(answer);
    ASSERT_NE(o, nullptr);
    if (bad == huge) {
      // A long text is a statement like another; its cell is cut.
      EXPECT_FALSE(failed(*o));
      continue;
    }
    ASSERT_TRUE(failed(*o)) << bad.substr(0, 40) << " " << answer.body.substr(0, 400);
    const json::Value* message = o->find("error")->find("message");
    EXPECT_TRUE(message && !message->as_string().empty()) << bad.substr(0, 40);
  }
  EXPECT_NE(run(sid, "RETURN 1 AS one").body.find(R"({"kind":"number","value":"1"})"),
            std::string::npos);
}

TEST_F(Neo4jServeTest, CancelTerminatesAHeldStatement) {
  const std::string sid = open_session(connection(peer_->password));
  ASSERT_FALSE(sid.empty());
  // The started fake holds statements on :Slow until they are terminated.
  for (bool plan : {false, true}) {
    SCOPED_TRACE(plan ? "explain" : "run_sql");
    // The held statement blocks its request until it is terminated, so it runs on a second thread
    // while this one cancels. The lambda borrows sid and plan by reference; running.get() below
    // ends it before either goes out of scope.
    auto running = std::async(std::launch::async, [&] {
      return plan ? ipc("explain", R"({"sessionId":")" + sid +
                                       R"(","sql":"MATCH (n:Slow) RETURN n","analyze":true})")
                  : run(sid, "MATCH (n:Slow) RETURN n");
    });
    Answer cancelled;
    // A cancel can arrive before the statement is running and then has nothing to stop, so it is
    // repeated until the answer is true. The sleeps allow about 5 seconds in all: 100 tries of 50
    // ms.
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      cancelled = ipc("cancel_query", R"({"sessionId":")" + sid + R"("})");
      if (cancelled.body == "true") break;
    }
    EXPECT_EQ(cancelled.body, "true");
    const Answer stopped = running.get();
    // The two commands report a cancel differently. For explain it is the error of the request
    // itself, read with kind() and message(); for run_sql the request succeeds with 200 and the
    // error sits in the outcome.
    if (plan) {
      EXPECT_EQ(stopped.kind(), "cancelled") << stopped.body.substr(0, 600);
      EXPECT_EQ(stopped.message(), "The statement was cancelled.");
      EXPECT_EQ(stopped.body.find("The server may still finish"), std::string::npos);
      continue;
    }
    ASSERT_EQ(stopped.status, 200u) << stopped.body;
    // Matching the fields as one run of text also pins code, detail and hint to null, so no server
    // code may show through when the user cancelled.
    EXPECT_NE(
        stopped.body.find(
            R"("kind":"cancelled","code":null,"message":"The statement was cancelled.","detail":null,"hint":null)"),
        std::string::npos)
        << stopped.body.substr(0, 600);
  }
  // The same session has now had a run_sql and an explain cancelled; an ordinary statement must
  // still work on it.
  EXPECT_NE(run(sid, "RETURN 1 AS one").body.find(R"({"kind":"number","value":"1"})"),
            std::string::npos);
}

TEST_F(Neo4jServeTest, TheMonitorTerminatesAnotherSessionsHeldStatement) {
  // Two sessions are needed: the first is blocked by its own statement, and the second looks on
  // and kills it.
  const std::string sid = open_session(connection(peer_->password));
  const std::string watcher = open_session(connection(peer_->password));
  ASSERT_FALSE(sid.empty() || watcher.empty());
  // Other tests hold :Slow statements on the same started fake: this one is
  // told apart by a mark of its own.
  const std::string mark = "monitor-" + std::to_string(::getpid());
  auto running = std::async(std::launch::async, [&] {
    return run(sid, "MATCH (n:Slow {probe: '" + mark + "'}) RETURN n");
  });
  // An empty pid also means not found yet, so it keeps the polling going until the marked
  // statement shows up in a snapshot.
  std::string pid;
  Answer shown;
  for (int i = 0; i < 100 && pid.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    shown = ipc("monitor_snapshot", R"({"sessionId":")" + watcher + R"(","longRunningSecs":60})");
    ASSERT_EQ(shown.status, 200u) << shown.body;
    // The query is checked to be a string before it is read as one. The pid is kept as JSON text,
    // quotes included if it has them, so it can be pasted into the kill_process body as it stands.
    for (const auto& p : shown.value.find("processes")->items())
      if (p.find("query")->is_string() &&
          p.find("query")->as_string().find(mark) != std::string::npos)
        pid = json::to_string(*p.find("pid"), false);
  }
  ASSERT_FALSE(pid.empty()) << shown.body;
  // The monitor's own query must not appear among the processes it lists.
  EXPECT_EQ(shown.body.find("SHOW TRANSACTIONS"), std::string::npos) << shown.body;
  const Answer killed =
      ipc("kill_process", R"({"sessionId":")" + watcher + R"(","pid":)" + pid +
                              R"(,"terminate":true,"confirmation":{"acknowledged":true}})");
  EXPECT_EQ(killed.status, 200u) << killed.body;
  EXPECT_EQ(killed.body, R"({"status":"done","value":true})");
  const Answer stopped = running.get();
  // Here another session ended the statement, so its owner sees the server's own error code,
  // unlike a cancel from the same session, whose code is null.
  EXPECT_NE(stopped.body.find("Neo.TransientError.Transaction.Terminated"), std::string::npos)
      << stopped.body.substr(0, 600);
}

TEST_F(Neo4jServeTest, TheExplorerListsDatabasesGroupsAndCountedLabels) {
  const std::string sid = open_session(connection(peer_->password));
  ASSERT_FALSE(sid.empty());
  const Answer roots = ipc("list_children", R"({"sessionId":")" + sid + R"("})");
  ASSERT_EQ(roots.status, 200u) << roots.body;
  ASSERT_FALSE(roots.value.items().empty()) << roots.body;
  // The system database is expected last in the list, not merely somewhere in it.
  EXPECT_EQ(roots.value.items().back().find("name")->as_string(), "system") << roots.body;
  // Each level is asked for by sending the node above it as the parent: the database gives three
  // groups, and the labels group gives the labels.
  const Answer groups = ipc(
      "list_children",
      R"({"sessionId":")" + sid +
          R"(","parent":{"kind":"database","database":"neo4j","schema":null,"name":"neo4j","parent":null}})");
  ASSERT_EQ(groups.status, 200u) << groups.body;
  ASSERT_EQ(groups.value.items().size(), 3u) << groups.body;
  const Answer labels = ipc(
      "list_children",
      R"({"sessionId":")" + sid +
          R"(","parent":{"kind":"group","database":"neo4j","schema":null,"name":"labels","parent":null}})");
  ASSERT_EQ(labels.status, 200u) << labels.body;
  bool many = false;
  for (const auto& n : labels.value.items())
    if (n.find("name")->as_string() == "Many") {
      many = true;
      // The count includes the node past the 100,000 rows a result keeps, so it cannot have been
      // taken from a capped read.
      EXPECT_EQ(json::to_string(*n.find("row_estimate")), "100001") << labels.body;
    }
  EXPECT_TRUE(many) << labels.body;
  // MAN has to find Many, so the search ignores case and matches part of a name.
  const Answer found = ipc("search_objects", R"({"sessionId":")" + sid + R"(","query":"MAN"})");
  ASSERT_EQ(found.status, 200u) << found.body;
  EXPECT_NE(found.body.find(R"("name":"Many")"), std::string::npos) << found.body;
}

TEST_F(Neo4jServeTest, TheDocumentBrowserPagesCountsAndImportsAndTheSettingsHideSecrets) {
  const std::string sid = open_session(connection(peer_->password));
  ASSERT_FALSE(sid.empty());
  const std::string label = run_label("ServeDoc");
  const Answer created = run(sid, "UNWIND range(1, 5) AS i CREATE (:" + label + " {i: i})");
  const json::Value* made = outcome(created);
  ASSERT_TRUE(made && !failed(*made));
  // This prefix already ends in a comma, so what follows starts with a member name. The object
  // text below is such a member, key included, and fits both inside a request and directly in the
  // body.
  const std::string s = R"({"sessionId":")" + sid + R"(",)";
  const std::string object =
      R"("object":{"kind":"table","database":"neo4j","schema":null,"name":")" + label +
      R"(","parent":null})";

  // Sorted pages through the keyset cursor, filtered.
  std::vector<std::string> seen;
  // Holds JSON text, not a plain string: the bare word null asks for the first page, and later
  // values arrive quoted from json_text().
  std::string cursor = "null";
  // Of the values 1 to 5 the filter leaves 5, 4, 3, 2 in falling order, so a limit of 2 gives 5, 4
  // and then 3, 2. The loop ends when next is missing or null, and its bound of 5 leaves room for
  // an empty last page.
  for (int page = 0; page < 5; ++page) {
    Answer found =
        ipc("documents_find", s + R"("request":{)" + object +
                                  R"(,"filter":"n.i > 1","sort":"n.i DESC","limit":2,"cursor":)" +
                                  cursor + "}}");
    ASSERT_EQ(found.status, 200u) << found.body.substr(0, 400);
    for (const auto& d : found.value.find("documents")->items()) {
      const std::string& text = d.find("text")->as_string();
      // Skips the five characters of "i": and its space, then takes one character. That is enough
      // only because the values created above have one digit.
      seen.push_back(text.substr(text.find("\"i\": ") + 5, 1));
      EXPECT_TRUE(d.find("label")->as_string().starts_with("(:" + label + ") ")) << found.body;
    }
    const json::Value* next = found.value.find("next");
    if (!next || next->is_null()) break;
    EXPECT_TRUE(next->as_string().starts_with("k")) << found.body;
    cursor = json_text(next->as_string());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"5", "4", "3", "2"}));
  Answer bad =
      ipc("documents_find", s + R"("request":{)" + object + R"(,"limit":2,"cursor":"-1"}})");
  EXPECT_EQ(bad.status, 400u) << bad.body;
  EXPECT_EQ(bad.message(), "Invalid cursor.") << bad.body;

  Answer counted = ipc("documents_count", s + object + R"(,"filter":"n.i > 2"})");
  ASSERT_EQ(counted.status, 200u) << counted.body;
  EXPECT_EQ(json::to_string(*counted.value.find("count")), "3") << counted.body;

  // Rows of a file become nodes of a new label.
  const std::string imported = run_label("ServeImported");
  const std::string target =
      R"("object":{"kind":"table","database":"neo4j","schema":null,"name":")" + imported +
      R"(","parent":null})";
  const std::filesystem::path csv = std::filesystem::temp_directory_path() / (imported + ".csv");
  {
    // The inner block destroys the stream, which flushes and closes the file before import_data
    // opens it by its path.
    std::ofstream out(csv);
    out << "name,age\nAnn,30\nBo,41\nCy,52\n";
  }
  Answer loaded = ipc("import_data",
                      s + target + R"(,"source":{"type":"csv","path":)" + json_text(csv.string()) +
                          R"(,"options":{}},"mapping":[{"column":"name","field":0},{"column":"age","field":1}],)"
                          R"("jobId":"neo-import","confirmation":{"acknowledged":true}})");
  // Removed before the first assertion, so a failed import leaves no file behind.
  std::filesystem::remove(csv);
  ASSERT_EQ(loaded.status, 200u) << loaded.body;
  EXPECT_EQ(loaded.value.find("status")->as_string(), "done") << loaded.body;
  // Of the ages 30, 41 and 52, two are above 40. The count also shows that ages were stored as
  // numbers: in Cypher a string compared with a number gives null, and the filter would match
  // nothing.
  Answer older = ipc("documents_count", s + target + R"(,"filter":"n.age > 40"})");
  ASSERT_EQ(older.status, 200u) << older.body;
  EXPECT_EQ(json::to_string(*older.value.find("count")), "2") << older.body;

  // The capital S must still find dbms.security, while server.bolt has to be filtered out. A
  // secret setting stays in the list with its value shown as ***.
  Answer settings = ipc("server_settings", R"({"sessionId":")" + sid + R"(","search":"Security"})");
  ASSERT_EQ(settings.status, 200u) << settings.body;
  EXPECT_NE(settings.body.find("dbms.security.auth_enabled"), std::string::npos) << settings.body;
  EXPECT_NE(settings.body.find("\"***\""), std::string::npos) << settings.body;
  EXPECT_EQ(settings.body.find("s3cr3t-value"), std::string::npos) << settings.body;
  EXPECT_EQ(settings.body.find("server.bolt"), std::string::npos) << settings.body;
}

// An export takes every node of a label, as a table and as a documents
// source without a limit, far past one page of the browser.
TEST_F(Neo4jServeTest, AnExportTakesEveryNodeOfALabel) {
  const std::string sid = open_session(connection(peer_->password));
  ASSERT_FALSE(sid.empty());
  const std::string label = run_label("ServeExport");
  const Answer created = run(sid, "UNWIND range(1, 10001) AS i CREATE (:" + label + " {i: i})");
  const json::Value* made = outcome(created);
  ASSERT_TRUE(made && !failed(*made));
  const std::string object = R"({"kind":"table","database":"neo4j","schema":null,"name":")" +
                             label + R"(","parent":null})";
  // All four counts must be 10,001, for the table source and for the documents source alike. The
  // latter sends a limit of 0, which must not be taken as zero nodes.
  const ExportCounts all{10001, 10001, 10001, 10001};
  EXPECT_EQ(export_counts(sid, R"({"type":"table","object":)" + object + "}"), all);
  EXPECT_EQ(export_counts(sid, R"({"type":"documents","request":{"object":)" + object +
                                   R"(,"filter":"","projection":"","sort":"","limit":0,"cursor":null}})"),
            all);
}

// The tab's transaction is the one the server holds: opened by the engine's
// BEGIN request, ended by COMMIT, ROLLBACK or a statement the server fails,
// after which only ROLLBACK is taken. A refusal before anything is sent
// leaves it as it was; a text that only starts with BEGIN is Cypher.
TEST_F(Neo4jServeTest, TheWindowShowsTheTransactionAsTheServerHoldsIt) {
  using nlohmann::json;
  const std::string sid = open_session(connection(peer_->password));
  ASSERT_FALSE(sid.empty());
  const std::string label = run_label("ServeTx");
  // An open prefix: a step adds its key and the closing brackets, so create + "1})" makes a node
  // with k = 1.
  const std::string create = "CREATE (:" + label + " {k: ";
  // Case matters in sql: lower-case begin, commit and rollback go to the transaction command,
  // while the same words in capitals are sent as statement text through run_sql.
  struct Step {
    std::string sql;  // "begin", "commit", "rollback": the transaction command
    std::string tx;   // the tab's state afterwards
    bool fails = false;
  };
  // The cases share one session and one label, so their order counts and keys adds up over them.
  // The first commits 1, the second rolls 2 back, the third commits 3, and from then on 1,3 must
  // stay. Each case also ends in auto, ready for the next.
  const struct {
    std::string name;
    std::vector<Step> steps;
    std::string keys;  // the label's keys afterwards
  } cases[] = {
      {"the command's begin and commit",
       {{"begin", "open"}, {create + "1})", "open"}, {"commit", "auto"}},
       "1"},
      {"BEGIN and ROLLBACK words",
       {{"BEGIN", "open"}, {create + "2})", "open"}, {"ROLLBACK", "auto"}},
       "1"},
      {"a BEGIN inside the transaction is refused and it goes on",
       {{"BEGIN", "open"}, {"BEGIN", "open", true}, {create + "3})", "open"}, {"COMMIT", "auto"}},
       "1,3"},
      {"a text that starts with BEGIN is Cypher the server refuses",
       {{"BEGIN RETURN 1", "auto", true},
        {"begin", "open"},
        {create + "4})", "open"},
        {"BEGIN RETURN 1", "failed", true},
        {"rollback", "auto"}},
       "1,3"},
      {"a failed statement ends the transaction on the server",
       {{"begin", "open"},
        {create + "5})", "open"},
        {"RETURN $unbound", "failed", true},
        {create + "6})", "failed", true},
        {"COMMIT", "failed", true},
        {"ROLLBACK", "auto"}},
       "1,3"},
      {"CALL IN TRANSACTIONS runs in no explicit transaction",
       {{"begin", "open"},
        {"CALL { CREATE (:" + label + " {k: 7}) } IN TRANSACTIONS", "failed", true},
        {"rollback", "auto"}},
       "1,3"},
      {"COMMIT and ROLLBACK with none open",
       {{"COMMIT", "auto", true}, {"ROLLBACK", "auto", true}},
       "1,3"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    for (const Step& step : tc.steps) {
      SCOPED_TRACE(step.sql);
      if (step.sql == "begin" || step.sql == "commit" || step.sql == "rollback") {
        Answer a = ipc("transaction", json{{"sessionId", sid}, {"action", step.sql}}.dump());
        EXPECT_EQ(a.status, 200u) << a.body;
        EXPECT_EQ(a.body, "\"" + step.tx + "\"");
      } else {
        const Answer a = run(sid, step.sql);
        // Parsing with exceptions turned off gives a discarded value for a malformed body. The
        // transaction state is read from the same answer as the statement, so it is the state
        // right after that step.
        json got = json::parse(a.body, nullptr, false)["value"];
        ASSERT_TRUE(got.is_object()) << a.body;
        EXPECT_EQ(got["outcomes"].back()["error"].is_null(), !step.fails) << a.body;
        EXPECT_EQ(got["tx"], step.tx) << a.body;
      }
    }
    // Runs after the case has returned to auto, so it sees what was really committed and not the
    // pending work of an open transaction.
    const Answer all = run(sid, "MATCH (n:" + label + ") RETURN n.k ORDER BY n.k");
    const json rows =
        json::parse(all.body, nullptr, false)["value"]["outcomes"][0]["result"]["rows"];
    std::string keys;
    // Rows that are not an array are treated as none, leaving keys empty, so the comparison fails
    // and prints the body. Otherwise the first cell of each row is joined: cells 1 and 3 become
    // 1,3.
    for (const json& r : rows.is_array() ? rows : json::array())
      keys += (keys.empty() ? "" : ",") + r.at(0).value("value", "");
    EXPECT_EQ(keys, tc.keys) << all.body;
  }

  // A commit the server refuses ends the transaction too: the transaction
  // deleted a node another session linked to after it began, which the
  // server finds at the commit.
  const std::string other = open_session(connection(peer_->password));
  ASSERT_FALSE(other.empty());
  ASSERT_EQ(ipc("transaction", json{{"sessionId", sid}, {"action", "begin"}}.dump()).body,
            "\"open\"");
  // Sent from the other session with no transaction open there, so the link is committed at once,
  // while the first session's transaction is already open.
  const Answer linked =
      run(other, "MATCH (a:" + label + " {k: 1}) CREATE (a)-[:LINKS]->(:" + label + " {k: 8})");
  EXPECT_TRUE(json::parse(linked.body, nullptr, false)["value"]["outcomes"][0]["error"].is_null())
      << linked.body;
  // Sent without run() because a DELETE carries a confirmation, which run() has no place for. The
  // statement itself must succeed, so that the refusal can only come at the commit.
  const Answer deleted = ipc("run_sql", json{{"sessionId", sid},
                                             {"sql", "MATCH (n:" + label + " {k: 1}) DELETE n"},
                                             {"confirmation", {{"acknowledged", true}}}}
                                            .dump());
  EXPECT_TRUE(json::parse(deleted.body, nullptr, false)["value"]["outcomes"][0]["error"].is_null())
      << deleted.body;
  const Answer refused = run(sid, "COMMIT");
  json commit = json::parse(refused.body, nullptr, false)["value"];
  // A refused commit leaves auto and not failed: the transaction is over, and no ROLLBACK is
  // needed as it is after a failed statement.
  EXPECT_FALSE(commit["outcomes"][0]["error"].is_null()) << refused.body;
  EXPECT_EQ(commit["tx"], "auto") << refused.body;
  const Answer left = run(sid, "MATCH (n:" + label + ") RETURN n.k ORDER BY n.k");
  // Node 1 is still there because its deletion was undone, 3 remains from the cases above, and 8
  // is the node the other session committed.
  EXPECT_NE(
      left.body.find(
          R"("rows":[[{"kind":"number","value":"1"}],[{"kind":"number","value":"3"}],[{"kind":"number","value":"8"}]])"),
      std::string::npos)
      << left.body;
}

}  // namespace
