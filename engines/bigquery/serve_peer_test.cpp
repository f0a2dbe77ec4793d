// Black-box: the real binary in serve mode lists BigQuery, tests, saves,
// connects to and disconnects from the fake BigQuery program of
// scripts/start-test-peers, signed in with the run's key file; a broken key
// file comes back with its own message. The program logs at trace level into
// a file of the test's, which must hold no token, key, assertion or secret.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "core/json/json.h"
#include "engines/bigquery/test_support.h"
#include "testing/serve_fixture.h"

namespace {

using Answer = zv::testing::ServeAnswer;
using zv::engines::bigquery::testing::BigQueryPeer;

class BigQueryServeTest : public zv::testing::ServeFixture {
 protected:
  void SetUp() override {
    peer_ = BigQueryPeer::from_env();
    ZV_REQUIRE_PEER(peer_);
    // The program writes its log to standard output, which it inherits.
    log_path_ = zv::engines::bigquery::testing::write_file("serve.log", "");
    const int saved = ::dup(STDOUT_FILENO);
    const int log = ::open(log_path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(log, 0);
    ::fflush(stdout);
    ::dup2(log, STDOUT_FILENO);
    start_server({{"ZORVANTIS_LOG", "trace"}});
    ::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(log);
  }
  // Ends the program so that its log is complete.
  void stop_server() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static std::string member(const std::string& json_text, const char* key) {
    auto v = zv::core::json::parse(json_text);
    const zv::core::json::Value* m = v && v->is_object() ? v->find(key) : nullptr;
    return m && m->is_string() ? m->as_string() : std::string();
  }
  std::string log_path_;
  SavedConnection connection(zv::core::ConnConfig config) const {
    return {.name = "BigQuery", .config = std::move(config)};
  }
  std::optional<BigQueryPeer> peer_;
};

TEST_F(BigQueryServeTest, ListTestSaveConnectDisconnect) {
  Answer engines = ipc("list_engines", "{}");
  ASSERT_EQ(engines.status, 200u) << engines.body;
  bool listed = false;
  for (const auto& e : engines.value.items()) {
    if (e.find("engine") && e.find("engine")->as_string() == "bigquery") {
      listed = true;
      EXPECT_TRUE(e.find("available")->as_bool()) << engines.body;
    }
  }
  EXPECT_TRUE(listed) << engines.body;

  Answer tested =
      ipc("test_connection", R"({"draft":)" + draft_json(connection(peer_->profile())) + "}");
  ASSERT_EQ(tested.status, 200u) << tested.body;
  EXPECT_EQ(tested.value.find("version")->as_string(), "BigQuery (REST API v2)") << tested.body;
  EXPECT_EQ(tested.value.find("database")->as_string(), peer_->project) << tested.body;

  const std::string id = save_connection_id(connection(peer_->profile()));
  ASSERT_FALSE(id.empty());
  Answer opened = ipc("connect", R"({"connectionId":")" + id + R"("})");
  ASSERT_EQ(opened.status, 200u) << opened.body;
  const std::string sid = opened.value.find("session_id")->as_string();
  EXPECT_EQ(opened.value.find("server")->find("engine")->as_string(), "bigquery");
  EXPECT_TRUE(opened.value.find("server")->find("tls")->find("verified")->as_bool()) << opened.body;
  Answer closed = ipc("disconnect", R"({"sessionId":")" + sid + R"("})");
  EXPECT_EQ(closed.status, 200u) << closed.body;

  zv::core::ConnConfig broken = peer_->profile();
  broken.properties["key_file"] = zv::engines::bigquery::testing::write_file("broken.json", "{");
  Answer refused = ipc("test_connection", R"({"draft":)" + draft_json(connection(broken)) + "}");
  EXPECT_EQ(refused.status, 400u) << refused.body;
  EXPECT_EQ(refused.kind(), "auth") << refused.body;
  EXPECT_EQ(refused.message(),
            "The key file is not a usable Google credentials file: it is not JSON.")
      << refused.body;

  // An authorized user's refresh grant, when the peer wrote one.
  const auto user_file = zv::testing::peer_env("ZV_BIGQUERY_USER_FILE");
  std::string client_secret, refresh_token;
  if (user_file) {
    zv::core::ConnConfig user = peer_->profile();
    user.properties["key_file"] = *user_file;
    Answer signed_in = ipc("test_connection", R"({"draft":)" + draft_json(connection(user)) + "}");
    EXPECT_EQ(signed_in.status, 200u) << signed_in.body;
    client_secret = member(read(*user_file), "client_secret");
    refresh_token = member(read(*user_file), "refresh_token");
  }
  stop_server();

  const std::string log = read(log_path_);
  EXPECT_THAT(log, ::testing::HasSubstr("serving on")) << "the log was not captured";
  const std::string pem = member(read(peer_->key_file), "private_key");
  const std::string pem_body = pem.substr(pem.find('\n') + 1, 32);
  for (const std::string& secret :
       {pem_body, client_secret, refresh_token, std::string("ya29."), std::string("eyJ")}) {
    if (secret.empty()) continue;
    EXPECT_EQ(log.find(secret), std::string::npos) << "the log holds " << secret.substr(0, 8);
  }
}

// The editor's statements on the started fake: a large result paged on, the
// cost notice, Cancel of a held job, and failures that leave the session usable.
TEST_F(BigQueryServeTest, StatementsPageCancelAndFailClearly) {
  const std::string id = save_connection_id(connection(peer_->profile()));
  ASSERT_FALSE(id.empty());
  Answer opened = ipc("connect", R"({"connectionId":")" + id + R"("})");
  ASSERT_EQ(opened.status, 200u) << opened.body;
  const std::string sid = opened.value.find("session_id")->as_string();
  const auto run = [&](const std::string& sql, const std::string& params = "") {
    std::string body = R"({"sessionId":")" + sid + R"(","sql":)" +
                       zv::core::json::to_string(zv::core::json::Value::string(sql));
    if (!params.empty()) body += R"(,"params":)" + params;
    return ipc("run_sql", body + "}");
  };
  const auto outcome = [](const Answer& a) -> const zv::core::json::Value& {
    return a.value.find("value")->find("outcomes")->items().at(0);
  };
  // Each run makes its own table, so that runs against one started fake do not meet.
  const std::string table = "zv_sales.many_" + std::to_string(::getpid());
  Answer made = run("CREATE TABLE " + table + " AS SELECT range AS n FROM range(250000)");
  ASSERT_EQ(made.status, 200u) << made.body;
  ASSERT_TRUE(outcome(made).find("error")->is_null()) << made.body;

  Answer ran = run("SELECT n FROM " + table);
  ASSERT_EQ(ran.status, 200u) << ran.body;
  ASSERT_TRUE(outcome(ran).find("error")->is_null()) << ran.body;
  std::size_t rows = outcome(ran).find("result")->find("rows")->items().size();
  ASSERT_TRUE(outcome(ran).find("can_fetch_more")->as_bool()) << ran.body;
  EXPECT_NE(ran.body.find("BigQuery: "), std::string::npos) << "no cost notice";
  std::vector<std::size_t> pages;
  for (int i = 0; i < 5; ++i) {
    Answer page = ipc("fetch_more", R"({"sessionId":")" + sid + R"(","limit":100000})");
    ASSERT_EQ(page.status, 200u) << page.body.substr(0, 300);
    pages.push_back(page.value.find("rows")->items().size());
    rows += pages.back();
    if (!page.value.find("has_more")->as_bool()) break;
  }
  EXPECT_EQ(rows, 250'000u);
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0], 100'000u);
  EXPECT_EQ(pages[1], 100'000u);

  auto held = std::async(std::launch::async, [&] { return run("SELECT 1 AS zv_hold"); });
  for (;;) {
    Answer cancelled = ipc("cancel_query", R"({"sessionId":")" + sid + R"("})");
    ASSERT_EQ(cancelled.status, 200u) << cancelled.body;
    if (cancelled.body == "true") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Answer stopped = held.get();
  ASSERT_EQ(stopped.status, 200u) << stopped.body;
  EXPECT_NE(stopped.body.find(R"("kind":"cancelled")"), std::string::npos) << stopped.body;

  Answer miscounted = run("SELECT @a, @b", R"(["1"])");
  EXPECT_NE(miscounted.body.find("The statement has 2 parameter(s) but 1 value(s) were given."),
            std::string::npos)
      << miscounted.body;
  Answer huge = run("SELECT '" + std::string(1024 * 1024, 'x') + "' AS s");
  EXPECT_NE(huge.body.find("The query is too large."), std::string::npos)
      << huge.body.substr(0, 300);
  Answer quoted = run("SELECT * FROM `zv_sales.or'ders`");
  ASSERT_EQ(quoted.status, 200u) << quoted.body;
  EXPECT_FALSE(outcome(quoted).find("error")->is_null()) << quoted.body;
  // BigQuery answers a missing table as notFound, never as a syntax error.
  EXPECT_NE(quoted.body.find(R"("kind":"not_found")"), std::string::npos) << quoted.body;
  // A grid edit of a table with a key lands in the fake's database.
  const std::string edited = "edit_" + std::to_string(::getpid());
  ASSERT_EQ(run("CREATE TABLE zv_sales." + edited + " (id INT64 PRIMARY KEY, name STRING)").status,
            200u);
  ASSERT_EQ(run("INSERT INTO zv_sales." + edited + " VALUES (1, 'one'), (2, 'two')").status, 200u);
  const std::string object = R"({"kind":"table","database":")" + peer_->project +
                             R"(","schema":"zv_sales","name":")" + edited + R"("})";
  Answer applied = ipc(
      "apply_changes",
      R"({"sessionId":")" + sid + R"(","object":)" + object +
          R"(,"changes":[{"op":"update","key":[{"column":"id","value":"2"}],"values":[{"column":"name","value":"renamed"}]}]})");
  ASSERT_EQ(applied.status, 200u) << applied.body;
  EXPECT_NE(applied.body.find(R"("updated":1)"), std::string::npos) << applied.body;
  Answer read = run("SELECT name FROM zv_sales." + edited + " WHERE id = 2");
  EXPECT_NE(read.body.find(R"("value":"renamed")"), std::string::npos) << read.body;

  Answer after = run("SELECT 41 + 1 AS n");
  ASSERT_EQ(after.status, 200u) << after.body;
  EXPECT_NE(after.body.find(R"("value":"42")"), std::string::npos) << after.body;
  EXPECT_EQ(ipc("disconnect", R"({"sessionId":")" + sid + R"("})").status, 200u);
}

// A grid save of a value its column cannot hold is BigQuery's refusal, shown
// as a clear error, and nothing of the save is kept; a keyless table whose
// values the grid casts to FLOAT64 saves.
TEST_F(BigQueryServeTest, GridSavesTheServerRefusesKeepNothing) {
  const std::string id = save_connection_id(connection(peer_->profile()));
  ASSERT_FALSE(id.empty());
  Answer opened = ipc("connect", R"({"connectionId":")" + id + R"("})");
  ASSERT_EQ(opened.status, 200u) << opened.body;
  const std::string sid = opened.value.find("session_id")->as_string();
  const auto run = [&](const std::string& sql) {
    return ipc("run_sql", R"({"sessionId":")" + sid + R"(","sql":)" +
                              zv::core::json::to_string(zv::core::json::Value::string(sql)) + "}");
  };
  const auto error_of = [](const Answer& a) -> std::string {
    const zv::core::json::Value* e =
        a.value.find("value")->find("outcomes")->items().at(0).find("error");
    return e && !e->is_null() ? zv::core::json::to_string(*e) : std::string();
  };
  // Fresh tables for each run of the test, in this process and across processes.
  static int runs = 0;
  const std::string suffix = std::to_string(::getpid()) + "_" + std::to_string(++runs);
  const std::string typed = "typed_" + suffix;
  Answer made =
      run("CREATE TABLE zv_sales." + typed +
          " (id INT64 PRIMARY KEY, name STRING(3), born DATE, seen TIMESTAMP, opens TIME)");
  ASSERT_EQ(error_of(made), "") << made.body;
  Answer filled = run("INSERT INTO zv_sales." + typed +
                      " VALUES (1, 'abc', DATE '2020-01-01', TIMESTAMP '2020-01-01 00:00:00+00', "
                      "TIME '09:00:00')");
  ASSERT_EQ(error_of(filled), "") << filled.body;
  const auto object = [&](const std::string& table) {
    return R"({"kind":"table","database":")" + peer_->project +
           R"(","schema":"zv_sales","name":")" + table + R"("})";
  };
  const auto save = [&](const std::string& table, const std::string& key, const std::string& values,
                        bool full_row = false) {
    return ipc("apply_changes", R"({"sessionId":")" + sid + R"(","object":)" + object(table) +
                                    (full_row ? R"(,"fullRow":true)" : "") +
                                    R"(,"changes":[{"op":"update","key":)" + key + R"(,"values":)" +
                                    values + "}]}");
  };
  const struct {
    const char* column;
    const char* value;
    const char* refusal;
  } refused[] = {
      {"name", "abcd", "Field name: STRING(3) has maximum length 3 but got a value with length 4"},
      {"born", "10000-01-01", "Invalid date: '10000-01-01'"},
      {"seen", "10000-01-01 00:00:00+00", "Invalid timestamp: '10000-01-01"},
      {"opens", "24:00:00", R"(Invalid time string \"24:00:00\")"},
  };
  for (const auto& c : refused) {
    Answer saved =
        save(typed, R"([{"column":"id","value":"1"}])",
             std::string(R"([{"column":")") + c.column + R"(","value":")" + c.value + R"("}])");
    EXPECT_NE(saved.body.find(c.refusal), std::string::npos) << c.column << ": " << saved.body;
    EXPECT_EQ(saved.body.find(R"("updated":1)"), std::string::npos) << saved.body;
  }
  Answer kept = run(
      "SELECT CONCAT(name, ' ', CAST(born AS STRING), ' ', CAST(opens AS STRING)) FROM zv_sales." +
      typed);
  EXPECT_NE(kept.body.find(R"("value":"abc 2020-01-01 09:00:00")"), std::string::npos) << kept.body;

  const std::string keyless = "scores_" + suffix;
  ASSERT_EQ(error_of(run("CREATE TABLE zv_sales." + keyless + " (player STRING, score FLOAT64)")),
            "");
  ASSERT_EQ(error_of(run("INSERT INTO zv_sales." + keyless + " VALUES ('ada', 1.5)")), "");
  Answer scored =
      save(keyless, R"([{"column":"player","value":"ada"},{"column":"score","value":"1.5"}])",
           R"([{"column":"score","value":"2.25"}])", true);
  ASSERT_EQ(scored.status, 200u) << scored.body;
  EXPECT_NE(scored.body.find(R"("updated":1)"), std::string::npos) << scored.body;
  Answer rescored = run("SELECT CAST(score AS STRING) FROM zv_sales." + keyless);
  EXPECT_NE(rescored.body.find(R"("value":"2.25")"), std::string::npos) << rescored.body;

  // A BEGIN of the editor's own is refused, so that no transaction outlives its request.
  Answer begun = run("BEGIN TRANSACTION");
  EXPECT_NE(error_of(begun).find("supported only in scripts or sessions"), std::string::npos)
      << begun.body;
  Answer after = run("SELECT 41 + 1 AS n");
  EXPECT_EQ(error_of(after), "") << after.body;
  EXPECT_EQ(ipc("disconnect", R"({"sessionId":")" + sid + R"("})").status, 200u);
}

TEST_F(BigQueryServeTest, CatalogDefinitionsModelPlansAndMonitor) {
  const std::string id = save_connection_id(connection(peer_->profile()));
  ASSERT_FALSE(id.empty());
  const auto open = [&] {
    Answer opened = ipc("connect", R"({"connectionId":")" + id + R"("})");
    EXPECT_EQ(opened.status, 200u) << opened.body;
    return opened.value.find("session_id")->as_string();
  };
  const std::string sid = open();
  const auto text = [](const std::string& t) {
    return zv::core::json::to_string(zv::core::json::Value::string(t));
  };
  const auto call = [&](const char* command, const std::string& args) {
    return ipc(command, R"({"sessionId":")" + sid + "\"" + (args.empty() ? "" : "," + args) + "}");
  };
  const auto object = [&](const std::string& kind, const std::string& name) {
    return R"({"kind":")" + kind + R"(","database":")" + peer_->project +
           R"(","schema":"zv_sales","name":)" + text(name) + "}";
  };
  const std::string table = "cat_" + std::to_string(::getpid());
  ASSERT_EQ(call("run_sql", R"("sql":)" + text("CREATE TABLE zv_sales." + table +
                                               " (id INT64 PRIMARY KEY, note STRING)"))
                .status,
            200u);

  Answer top = call("list_children", "");
  ASSERT_EQ(top.status, 200u) << top.body;
  EXPECT_NE(top.body.find(text(peer_->project)), std::string::npos) << top.body;
  Answer tables = call("list_children", R"("parent":{"kind":"schema","database":")" +
                                            peer_->project + R"(","name":"zv_sales"})");
  ASSERT_EQ(tables.status, 200u) << tables.body;
  EXPECT_NE(tables.body.find(text(table)), std::string::npos) << tables.body;
  Answer found = call("search_objects", R"("query":)" + text("CAT_" + std::to_string(::getpid())));
  ASSERT_EQ(found.status, 200u) << found.body;
  EXPECT_NE(found.body.find(text(table)), std::string::npos) << found.body;

  Answer structure = call("table_structure", R"("object":)" + object("table", table));
  ASSERT_EQ(structure.status, 200u) << structure.body;
  EXPECT_NE(structure.body.find("PRIMARY KEY (id) NOT ENFORCED"), std::string::npos)
      << structure.body;
  Answer ddl = call("table_ddl", R"("object":)" + object("table", table));
  ASSERT_EQ(ddl.status, 200u) << ddl.body;
  ASSERT_TRUE(ddl.value.is_string()) << ddl.body;
  EXPECT_TRUE(ddl.value.as_string().starts_with("CREATE TABLE")) << ddl.body;
  EXPECT_TRUE(ddl.value.as_string().ends_with("\n")) << ddl.body;
  Answer model =
      call("schema_model", R"("database":")" + peer_->project + R"(","schema":"zv_sales")");
  ASSERT_EQ(model.status, 200u) << model.body.substr(0, 300);
  EXPECT_NE(model.body.find(text(table)), std::string::npos);
  EXPECT_NE(model.body.find(R"("primary_key":true)"), std::string::npos);

  Answer dry = call("explain",
                    R"("sql":)" + text("SELECT * FROM zv_sales." + table) + R"(,"analyze":false)");
  ASSERT_EQ(dry.status, 200u) << dry.body;
  EXPECT_NE(dry.body.find("SELECT (dry run)"), std::string::npos) << dry.body;
  EXPECT_NE(dry.body.find(peer_->project + ".zv_sales." + table), std::string::npos) << dry.body;
  Answer analyzed = call("explain", R"("sql":"SELECT 1","analyze":true)");
  ASSERT_EQ(analyzed.status, 200u) << analyzed.body;
  // The fake's stages come from DuckDB's own plan, the root last.
  EXPECT_NE(analyzed.body.find(R"("label":"S0)"), std::string::npos) << analyzed.body;

  // Odd names come back as exact names or clear errors, never as SQL.
  for (const std::string& odd : std::vector<std::string>{"a`b", "a.b", std::string(300, 'n')}) {
    Answer a = call("table_ddl", R"("object":)" + object("table", odd));
    EXPECT_NE(a.body.find("not_found"), std::string::npos) << a.body.substr(0, 300);
    EXPECT_EQ(a.body.find("Parser Error"), std::string::npos) << a.body.substr(0, 300);
  }

  // Another client's held job is listed and cancelled from the monitor.
  const std::string other = open();
  auto held = std::async(std::launch::async, [&] {
    return ipc("run_sql", R"({"sessionId":")" + other + R"(","sql":"SELECT 7 AS zv_hold"})");
  });
  std::int64_t pid = 0;
  while (pid == 0) {
    Answer snap = call("monitor_snapshot", R"("longRunningSecs":60)");
    ASSERT_EQ(snap.status, 200u) << snap.body;
    for (const auto& p : snap.value.find("processes")->items())
      if (p.find("query") && p.find("query")->is_string() &&
          p.find("query")->as_string() == "SELECT 7 AS zv_hold")
        pid = p.find("pid")->as_int64();
    if (pid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Answer killed =
      call("kill_process", R"("pid":)" + std::to_string(pid) +
                               R"(,"terminate":false,"confirmation":{"acknowledged":true})");
  ASSERT_EQ(killed.status, 200u) << killed.body;
  EXPECT_NE(killed.body.find("true"), std::string::npos) << killed.body;
  Answer stopped = held.get();
  EXPECT_NE(stopped.body.find(R"("kind":"cancelled")"), std::string::npos) << stopped.body;
}

}  // namespace

// "Preview SQL" of a keyless table's edit shows the statement the save runs:
// its values as literals of their columns' types, since BigQuery compares no
// STRING with an INT64 or a FLOAT64, and the preview runs as shown.
TEST_F(BigQueryServeTest, APreviewOfAKeylessEditRunsAsShown) {
  const std::string id = save_connection_id(connection(peer_->profile()));
  ASSERT_FALSE(id.empty());
  Answer opened = ipc("connect", R"({"connectionId":")" + id + R"("})");
  ASSERT_EQ(opened.status, 200u) << opened.body;
  const std::string sid = opened.value.find("session_id")->as_string();
  const auto run = [&](const std::string& sql) {
    return ipc("run_sql", R"({"sessionId":")" + sid + R"(","sql":)" +
                              zv::core::json::to_string(zv::core::json::Value::string(sql)) + "}");
  };
  const std::string name = "loose_" + std::to_string(::getpid());
  ASSERT_EQ(run("CREATE TABLE zv_sales." + name + " (id INT64, secs FLOAT64, ok BOOL, note STRING)")
                .status,
            200u);
  ASSERT_EQ(run("INSERT INTO zv_sales." + name + " VALUES (1, 1.5, TRUE, 'a'), (2, 2.5, FALSE, 'b')")
                .status,
            200u);
  const std::string object = R"({"kind":"table","database":")" + peer_->project +
                             R"(","schema":"zv_sales","name":")" + name + R"("})";
  Answer preview = ipc(
      "preview_changes",
      R"({"sessionId":")" + sid + R"(","object":)" + object +
          R"(,"fullRow":true,"changes":[{"op":"update","key":[{"column":"id","value":"1"},)" +
          R"({"column":"secs","value":"1.5"},{"column":"ok","value":"true"},{"column":"note","value":"a"}],)" +
          R"("values":[{"column":"note","value":"z"}]}]})");
  ASSERT_EQ(preview.status, 200u) << preview.body;
  ASSERT_TRUE(preview.value.is_string()) << preview.body;
  const std::string shown = preview.value.as_string();
  EXPECT_NE(shown.find("`id` = 1 AND `secs` = 1.5 AND `ok` = TRUE AND `note` = 'a'"),
            std::string::npos)
      << shown;
  Answer ran = run(shown);
  ASSERT_EQ(ran.status, 200u) << ran.body;
  const auto& outcome = ran.value.find("value")->find("outcomes")->items().at(0);
  EXPECT_TRUE(outcome.find("error")->is_null()) << ran.body;
  Answer read = run("SELECT note FROM zv_sales." + name + " WHERE id = 1");
  EXPECT_NE(read.body.find(R"("value":"z")"), std::string::npos) << read.body;
  EXPECT_EQ(ipc("disconnect", R"({"sessionId":")" + sid + R"("})").status, 200u);
}
