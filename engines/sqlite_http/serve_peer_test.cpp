// Black-box: the real binary in serve mode saves, tests and connects a libSQL
// and a D1 connection to the started fakes, runs and pages a large result,
// cancels a long statement, edits a row and disconnects.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "core/close_deadline.h"
#include "core/json/json.h"
#include "core/profile/conn_config.h"
#include "testing/fake_d1/fake_d1.h"
#include "testing/fake_libsql/fake_libsql.h"
#include "testing/hostile_relay.h"
#include "testing/peers.h"
#include "testing/serve_fixture.h"
#include "testing/test_pki.h"

namespace {

using Answer = zv::testing::ServeAnswer;
using zv::core::EngineKind;
using zv::testing::peer_env;

// `prefix` starts the names of the environment variables that describe a peer: "ZV_D1_" gives
// ZV_D1_PORT. It is empty for the suites that start their own fake. `version` is compared exactly
// with what `test_connection` answers.
struct Case {
  EngineKind kind;
  std::string prefix;
  std::string engine;
  std::string version;
};

// Runs against peers started outside the test and found through the environment. `SetUp` turns
// them into one connection config, which the test uses first as a draft and then as a saved
// connection.
class HttpSqliteServeTest : public zv::testing::ServeFixture,
                            public ::testing::WithParamInterface<Case> {
 protected:
  // The environment is checked in full before the server is started, so a run without peers ends
  // here with nothing launched.
  void SetUp() override {
    const Case& c = GetParam();
    auto port = peer_env(c.prefix + "PORT");
    auto password = peer_env(c.prefix + "PASSWORD");
    auto ca = peer_env(c.prefix + "CA");
    if (!port || !password || !ca) {
      // Where peers are required a missing one is a failure; elsewhere the test is skipped.
      // Without this a run meant to cover the peers could pass having tested nothing.
      if (zv::testing::peers_required()) FAIL() << c.prefix << " peer not started";
      ZV_PEER_SKIP() << c.prefix << " peer not started";
    }
    if (!peer_env("ZV_KEYRING_BUS")) {
      if (zv::testing::peers_required()) FAIL() << "the keyring peer is not started";
      ZV_PEER_SKIP() << "the keyring peer is not started";
    }
    config_.engine = c.kind;
    config_.host = "localhost";
    config_.port = static_cast<std::uint16_t>(std::stoul(*port));
    config_.ssl_mode = zv::core::SslMode::verify_full;
    config_.tls_files.ca_file = *ca;
    // Only D1 needs a database and an account id; the account id comes from the variable ending in
    // USER. If either is unset it stays empty.
    if (c.kind == EngineKind::d1) {
      config_.database = peer_env(c.prefix + "DATABASE").value_or("");
      config_.properties["account_id"] = peer_env(c.prefix + "USER").value_or("");
    }
    password_ = *password;
    start_server(keyring_env());
  }

  // The statement is pasted into the JSON as it stands, so it must contain no double quote or
  // backslash. The statements of this suite use single quotes only.
  Answer run(const std::string& sid, const std::string& sql) {
    return ipc("run_sql", R"({"sessionId":")" + sid + R"(","sql":")" + sql + R"("})");
  }

  zv::core::ConnConfig config_;
  std::string password_;
};

// One long story in which later steps rest on earlier ones: the session id comes from the connect,
// and the table made for paging is also the one edited and read back by the official client. Fatal
// assertions guard the steps whose result the next ones read.
TEST_P(HttpSqliteServeTest, SaveTestConnectRunPageCancelEditDisconnect) {
  const Case& c = GetParam();
  Answer engines = ipc("list_engines", "{}");
  ASSERT_EQ(engines.status, 200u) << engines.body;
  // Stays false when the engine is absent from the list, and is false too when it is listed but
  // not available, so the one check covers both.
  bool listed = false;
  for (const auto& e : engines.value.items())
    if (e.find("engine") && e.find("engine")->as_string() == c.engine)
      listed = e.find("available")->as_bool();
  EXPECT_TRUE(listed) << engines.body;

  const SavedConnection saved{.name = c.engine, .config = config_, .password = password_};
  // The draft is tested before anything is saved, so this covers connecting from unsaved settings.
  Answer tested = ipc("test_connection", R"({"draft":)" + draft_json(saved) + "}");
  ASSERT_EQ(tested.status, 200u) << tested.body;
  EXPECT_EQ(tested.value.find("version")->as_string(), c.version) << tested.body;

  Answer listed_dbs = ipc("draft_databases", R"({"draft":)" + draft_json(saved) + "}");
  if (c.kind == EngineKind::d1) {
    ASSERT_EQ(listed_dbs.status, 200u) << listed_dbs.body;
    // The surrounding quotes make this match the whole id as a JSON string, not a part of a longer
    // one.
    EXPECT_NE(listed_dbs.body.find('"' + config_.database + '"'), std::string::npos)
        << listed_dbs.body;
  } else {
    EXPECT_NE(listed_dbs.body.find("libSQL has no database list to choose from."),
              std::string::npos)
        << listed_dbs.body;
  }

  // The id is needed twice more: to connect, and at the end to delete the saved connection.
  const std::string id = save_connection_id(saved);
  ASSERT_FALSE(id.empty());
  Answer opened = ipc("connect", R"({"connectionId":")" + id + R"("})");
  ASSERT_EQ(opened.status, 200u) << opened.body;
  const std::string sid = opened.value.find("session_id")->as_string();
  EXPECT_EQ(opened.value.find("server")->find("database")->as_string(), "main");

  // D1 has no transaction to hold: Begin is refused before anything is sent,
  // and a BEGIN typed in the editor never shows one open.
  Answer begun = ipc("transaction", R"({"sessionId":")" + sid + R"(","action":"begin"})");
  if (c.kind == EngineKind::d1) {
    ASSERT_EQ(begun.status, 400u) << begun.body;
    EXPECT_NE(begun.body.find(R"("kind":"unsupported")"), std::string::npos) << begun.body;
    EXPECT_NE(begun.body.find("Cloudflare D1 has no transactions; each statement is applied on "
                              "its own."),
              std::string::npos)
        << begun.body;
  } else {
    // The state comes back as a bare JSON string, so the quotes belong to the comparison. The
    // transaction is rolled back at once, so the statements that follow do not run inside it.
    ASSERT_EQ(begun.status, 200u) << begun.body;
    EXPECT_EQ(begun.body, R"("open")");
    Answer rolled = ipc("transaction", R"({"sessionId":")" + sid + R"(","action":"rollback"})");
    ASSERT_EQ(rolled.status, 200u) << rolled.body;
    EXPECT_EQ(rolled.body, R"("auto")");
  }

  // Set to the table's full size, so that this setting does not cut the result short before the
  // paging is checked.
  Answer limit = ipc("save_settings", R"({"settings":{"row_limit":250000}})");
  ASSERT_EQ(limit.status, 200u) << limit.body;
  // A table left by an earlier run on the same peer: the DROP is confirmed.
  Answer dropped = ipc("run_sql", R"({"sessionId":")" + sid +
                                      R"(","sql":"DROP TABLE IF EXISTS serve_many",)"
                                      R"("confirmation":{"acknowledged":true}})");
  ASSERT_EQ(dropped.status, 200u) << dropped.body;
  // A statement that fails still gives status 200, with the error inside its outcome. The opening
  // brace in the pattern matters: a successful outcome has a null error, which this does not
  // match.
  ASSERT_EQ(dropped.body.find(R"("error":{)"), std::string::npos) << dropped.body;
  // `n` is the primary key, which the edits further down use to find their row.
  Answer made = run(sid, "CREATE TABLE serve_many(n INTEGER PRIMARY KEY, label TEXT)");
  ASSERT_EQ(made.status, 200u) << made.body;
  // 250,000 rows are two and a half pages of 100,000, so the paging check meets full pages as well
  // as a short last one.
  Answer filled = run(sid,
                      "INSERT INTO serve_many WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT "
                      "x + 1 FROM c WHERE x < 250000) SELECT x, 'row ' || x FROM c");
  ASSERT_EQ(filled.status, 200u) << filled.body;
  ASSERT_EQ(filled.body.find(R"("error":{)"), std::string::npos) << filled.body;

  Answer ran = ipc("run_sql", R"({"sessionId":")" + sid +
                                  R"(","sql":"SELECT n, label FROM serve_many ORDER BY n"})");
  // The body can hold 100,000 rows, so failure messages show only its start.
  ASSERT_EQ(ran.status, 200u) << ran.body.substr(0, 500);
  ASSERT_EQ(ran.value.find("status")->as_string(), "done") << ran.body.substr(0, 500);
  const auto& outcomes = ran.value.find("value")->find("outcomes")->items();
  ASSERT_EQ(outcomes.size(), 1u);
  ASSERT_TRUE(outcomes[0].find("error")->is_null()) << ran.body.substr(0, 500);
  // The first page comes with the answer to `run_sql` itself; only the later ones are fetched.
  std::vector<std::size_t> pages = {outcomes[0].find("result")->find("rows")->items().size()};
  ASSERT_TRUE(outcomes[0].find("can_fetch_more")->as_bool());
  // Two fetches are enough: 150,000 rows are left after the first page, then 50,000, then none.
  // The cap of five ends the loop even if `has_more` never turned false.
  for (int i = 0; i < 5; ++i) {
    Answer page = ipc("fetch_more", R"({"sessionId":")" + sid + R"(","limit":250000})");
    ASSERT_EQ(page.status, 200u) << page.body.substr(0, 500);
    pages.push_back(page.value.find("rows")->items().size());
    if (!page.value.find("has_more")->as_bool()) break;
  }
  // Each fetch asked for 250,000 rows, yet no page is longer than 100,000. Comparing the whole
  // list checks the sizes, their order and the number of pages at once.
  EXPECT_EQ(pages, (std::vector<std::size_t>{100'000, 100'000, 50'000}));

  // A statement that keeps the server busy for seconds.
  auto running = std::async(std::launch::async, [&] {
    return run(sid,
               "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < "
               "9000000) SELECT count(*) FROM c");
  });
  // A cancel can arrive before the statement is running and then does not answer true, so it is
  // repeated every 20 ms. 500 rounds make about 10 seconds of waiting at most. The loop also ends
  // if the statement has already finished.
  for (int i = 0; i < 500; ++i) {
    Answer cancelled = ipc("cancel_query", R"({"sessionId":")" + sid + R"("})");
    ASSERT_EQ(cancelled.status, 200u) << cancelled.body;
    if (running.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) break;
    if (cancelled.body == "true") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Answer stopped = running.get();
  ASSERT_EQ(stopped.status, 200u) << stopped.body;
  // A statement that ran to its end would answer with a count and no such sentence, so a cancel
  // that came too late fails here.
  EXPECT_NE(stopped.body.find("The statement was cancelled."), std::string::npos) << stopped.body;

  // Names the table for both saves below, so they are aimed at the same object.
  const std::string table = R"({"kind":"table","database":"main","name":"serve_many"})";
  Answer edited =
      ipc("apply_changes", R"({"sessionId":")" + sid + R"(","object":)" + table +
                               R"(,"changes":[{"op":"update","key":[{"column":"n","value":"3"}],)"
                               R"("values":[{"column":"label","value":"renamed"}]}]})");
  ASSERT_EQ(edited.status, 200u) << edited.body;
  EXPECT_EQ(edited.value.find("status")->as_string(), "done") << edited.body;
  // Reads the row with a new statement, so the check rests on what the server stored and not on
  // what the save reported.
  Answer check = run(sid, "SELECT label FROM serve_many WHERE n = 3");
  EXPECT_NE(check.body.find("renamed"), std::string::npos) << check.body;
  // A save whose second change matches no row keeps neither; libSQL's answer
  // names the step that failed, D1's only the batch.
  Answer stale =
      ipc("apply_changes", R"({"sessionId":")" + sid + R"(","object":)" + table +
                               R"(,"changes":[{"op":"update","key":[{"column":"n","value":"3"}],)"
                               R"("values":[{"column":"label","value":"not kept"}]},)"
                               R"({"op":"update","key":[{"column":"n","value":"999999"}],)"
                               R"("values":[{"column":"label","value":"gone"}]}]})");
  // Unlike a failed `run_sql`, a failed save gives an error status for the call itself.
  EXPECT_EQ(stale.status, 400u) << stale.body;
  // Compares two truth values: the sentence must be there for libSQL and must be missing for D1.
  EXPECT_EQ(stale.body.find("Change 2 of 2 failed (update n = 999999).") != std::string::npos,
            c.kind == EngineKind::libsql)
      << stale.body;
  // The first change alone would have matched row 3 and set "not kept". Finding "renamed" shows
  // that it was undone together with the second.
  EXPECT_NE(run(sid, "SELECT label FROM serve_many WHERE n = 3").body.find("renamed"),
            std::string::npos);
  if (c.kind == EngineKind::libsql) {
    // The official client reads the edit back from the server.
    const std::string read = zv::testing::run_capture(
        "cd '" ZV_FAKE_LIBSQL_NODE_DIR "' && NODE_EXTRA_CA_CERTS='" + *config_.tls_files.ca_file +
        "' '" + zv::testing::node_binary() +
        "' read.mjs 'https://localhost:" + std::to_string(config_.port) + "' '" + password_ +
        "' 'SELECT n, label FROM serve_many WHERE n = 3' 2>&1");
    // The key must come back as a bare number and the label as a string. Node is given the test CA
    // through NODE_EXTRA_CA_CERTS, since it would otherwise reject the peer's certificate.
    EXPECT_NE(read.find(R"([[3,"renamed"]])"), std::string::npos) << read;
  } else {
    // The same read for D1, whose client also needs the account id and the database id, in that
    // order after the token.
    const std::string read = zv::testing::run_capture(
        "cd '" ZV_FAKE_D1_NODE_DIR "' && NODE_EXTRA_CA_CERTS='" + *config_.tls_files.ca_file +
        "' '" + zv::testing::node_binary() +
        "' read.mjs 'https://localhost:" + std::to_string(config_.port) + "' '" + password_ +
        "' '" + config_.properties["account_id"] + "' '" + config_.database +
        "' 'SELECT n, label FROM serve_many WHERE n = 3' 2>&1");
    EXPECT_NE(read.find(R"([[3,"renamed"]])"), std::string::npos) << read;
  }

  // No parent is named in the request, and the answer is expected to contain the "main" database.
  Answer tree = ipc("list_children", R"({"sessionId":")" + sid + R"("})");
  ASSERT_EQ(tree.status, 200u) << tree.body;
  EXPECT_NE(tree.body.find(R"("name":"main")"), std::string::npos) << tree.body;

  ASSERT_EQ(run(sid, "DROP TABLE serve_many").status, 200u);
  Answer closed = ipc("disconnect", R"({"sessionId":")" + sid + R"("})");
  EXPECT_EQ(closed.status, 200u);
  EXPECT_EQ(ipc("delete_connection", R"({"id":")" + id + R"("})").status, 200u);
}

// Each kind's fake started here, in a folder of its own, with its answers
// compressed as a relay or a CDN compresses them (Content-Length of the
// compressed body).
class HttpSqliteOwnFakeServeTest : public zv::testing::ServeFixture,
                                   public ::testing::WithParamInterface<Case> {
 protected:
  static constexpr const char* kToken = "zv-own-fake-token";
  static constexpr const char* kAccount = "0123456789abcdef0123456789abcdef";
  static constexpr const char* kUuid = "5f0e4a3c-0000-4000-8000-00000000000d";

  // Starts the fake first, because the connection config needs the port it is listening on, and
  // the serve process last.
  void SetUp() override {
    if (!peer_env("ZV_KEYRING_BUS")) {
      if (zv::testing::peers_required()) FAIL() << "the keyring peer is not started";
      ZV_PEER_SKIP() << "the keyring peer is not started";
    }
    const auto& pki = zv::testing::test_pki();
    ASSERT_TRUE(pki.ok);
    // `mkdtemp` writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/zv-own-fake-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // Stored straight away, so that `TearDown` finds and removes the folder even if a later step
    // of the set-up fails.
    fake_dir_ = tmpl;
    const std::string file = (fake_dir_ / "db.sqlite").string();
    std::string error;
    // Sets exactly one of `libsql_` and `d1_`; the other stays null, and `transcript` relies on
    // that to choose.
    if (GetParam().kind == EngineKind::libsql) {
      zv::testing::fake_libsql::Config c;
      c.db_file = file;
      c.token = kToken;
      c.cert_file = pki.cert;
      c.key_file = pki.key;
      c.gzip_answers = true;
      libsql_ = zv::testing::fake_libsql::FakeLibsql::start(c, &error);
      ASSERT_TRUE(libsql_) << error;
      config_.port = libsql_->port();
    } else {
      zv::testing::fake_d1::Config c;
      c.account_id = kAccount;
      c.token = kToken;
      c.databases = {{kUuid, "zv_own", file}};
      c.cert_file = pki.cert;
      c.key_file = pki.key;
      c.gzip_answers = true;
      d1_ = zv::testing::fake_d1::FakeD1::start(c, &error);
      ASSERT_TRUE(d1_) << error;
      config_.port = d1_->port();
      // The connection names the database by its id, not by the name "zv_own" that the fake also
      // knows it under.
      config_.database = kUuid;
      config_.properties["account_id"] = kAccount;
    }
    config_.engine = GetParam().kind;
    config_.host = "localhost";
    config_.ssl_mode = zv::core::SslMode::verify_full;
    // With full verification the serve process accepts the fake's certificate only through this
    // CA.
    config_.tls_files.ca_file = pki.ca;
    start_server(keyring_env());
  }

  // The serve process goes first, then the fakes it was connected to, and last the folder holding
  // their database file. A skipped set-up leaves the path empty, which must not reach
  // `remove_all`. The error code overload keeps a failed removal from throwing.
  void TearDown() override {
    ServeFixture::TearDown();
    libsql_.reset();
    d1_.reset();
    std::error_code ec;
    if (!fake_dir_.empty()) std::filesystem::remove_all(fake_dir_, ec);
  }

  // The requests that reached the fake.
  std::vector<zv::testing::fake_http::Request> transcript() {
    return libsql_ ? libsql_->http().transcript() : d1_->http().transcript();
  }

  // Saves a new connection from `config_` as it is at the moment of the call and opens it, so a
  // test can choose the route by changing the port first. Gives an empty string on failure, which
  // callers must check: a fatal assertion cannot be used in a function that returns a value.
  std::string connect() {
    const SavedConnection saved{.name = GetParam().engine, .config = config_, .password = kToken};
    const std::string id = save_connection_id(saved);
    if (id.empty()) return "";
    Answer opened = ipc("connect", R"({"connectionId":")" + id + R"("})");
    EXPECT_EQ(opened.status, 200u) << opened.body;
    // The type is checked before the lookup because an error may have a body of another shape.
    const auto* sid = opened.value.is_object() ? opened.value.find("session_id") : nullptr;
    return sid && sid->is_string() ? sid->as_string() : "";
  }

  // The JSON writer adds the quotes and escapes what is inside, so statements may contain any
  // quote; that is why the pattern here has no quotes around the statement.
  Answer run(const std::string& sid, std::string_view sql) {
    std::string quoted;
    zv::core::json::Writer(quoted).string(sql);
    return ipc("run_sql", R"({"sessionId":")" + sid + R"(","sql":)" + quoted + "}");
  }

  std::filesystem::path fake_dir_;
  std::unique_ptr<zv::testing::fake_libsql::FakeLibsql> libsql_;
  std::unique_ptr<zv::testing::fake_d1::FakeD1> d1_;
  zv::core::ConnConfig config_;
};

TEST_P(HttpSqliteOwnFakeServeTest, CompressedAnswersAreReadWhole) {
  const SavedConnection saved{.name = GetParam().engine, .config = config_, .password = kToken};
  Answer tested = ipc("test_connection", R"({"draft":)" + draft_json(saved) + "}");
  ASSERT_EQ(tested.status, 200u) << tested.body;
  EXPECT_EQ(tested.value.find("version")->as_string(), GetParam().version) << tested.body;
  const std::string sid = connect();
  ASSERT_FALSE(sid.empty());
  // Rows enough that the compressed answer is far shorter than the rows.
  Answer ran =
      run(sid,
          "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 20000) "
          "SELECT x, 'row ' || x AS label FROM c");
  ASSERT_EQ(ran.status, 200u) << ran.body.substr(0, 400);
  const auto* outcomes = ran.value.find("value")->find("outcomes");
  ASSERT_TRUE(outcomes->items()[0].find("error")->is_null()) << ran.body.substr(0, 400);
  const auto& rows = outcomes->items()[0].find("result")->find("rows")->items();
  ASSERT_FALSE(rows.empty());
  EXPECT_NE(ran.body.find(R"("row 1")"), std::string::npos) << ran.body.substr(0, 400);
  // The program asked for compressed answers, and the fake gave them.
  bool asked = false;
  // One request with the header is enough; the test does not ask that every request carry it.
  for (const auto& r : transcript()) asked = asked || r.header("Accept-Encoding").has_value();
  EXPECT_TRUE(asked);
}

// Neither server lets a statement open a file beside the database: libSQL's
// sqld refuses ATTACH for the pipeline (HTTP 401, unless the namespace
// allows it), D1's authorizer refuses it and VACUUM INTO as a statement.
TEST_P(HttpSqliteOwnFakeServeTest, AttachAndVacuumIntoAreRefusedAndWriteNoFile) {
  const std::string sid = connect();
  ASSERT_FALSE(sid.empty());
  const bool libsql = GetParam().kind == EngineKind::libsql;
  // Lies beside the fake's folder, not in it. The process id in the name keeps test processes
  // running at the same time from seeing each other's files.
  const std::string outside =
      (fake_dir_ / ".." / ("zv-attach-" + std::to_string(getpid()))).string();
  // The cases vary how the statement is written: upper case, lower case with a relative path, and
  // a leading comment with an in-memory database. A refusal that only looked at the first word as
  // typed would miss some of them.
  const struct {
    std::string sql;
    std::string file;  // must not exist afterwards; "" for none
    // The refusal; "" where only its failing is known (how either server
    // answers VACUUM INTO is not documented: the fakes refuse it in SQLite's
    // words, whatever comes first).
    std::string kind;
    std::string in_message;
  } cases[] = {
      {"ATTACH DATABASE '" + outside + "-a.db' AS other", outside + "-a.db", "permission",
       libsql ? "The server does not allow this statement" : "not authorized"},
      {"attach 'zv_relative.db' as rel", "zv_relative.db", "permission",
       libsql ? "The server does not allow this statement" : "not authorized"},
      {"  /* note */ ATTACH ':memory:' AS mem", "", "permission",
       libsql ? "The server does not allow this statement" : "not authorized"},
      {"VACUUM INTO '" + outside + "-v.db'", outside + "-v.db", "", ""},
  };
  for (const auto& c : cases) {
    Answer a = run(sid, c.sql);
    // The refusal is an outcome of the statement, so the call itself still succeeds.
    ASSERT_EQ(a.status, 200u) << c.sql << ": " << a.body;
    const auto* outcomes = a.value.find("value")->find("outcomes");
    ASSERT_TRUE(outcomes && outcomes->is_array() && !outcomes->items().empty()) << a.body;
    const auto* e = outcomes->items()[0].find("error");
    ASSERT_TRUE(e && e->is_object()) << c.sql << ": " << a.body;
    // For libSQL the server's own words must also appear somewhere in the answer, beside the
    // sentence checked below. VACUUM INTO is left out, as its wording is not fixed.
    if (libsql && c.sql.find("VACUUM") == std::string::npos) {
      EXPECT_NE(a.body.find("doesn't allow attach"), std::string::npos) << c.sql << ": " << a.body;
    }
    if (!c.kind.empty()) {
      EXPECT_EQ(e->find("kind")->as_string(), c.kind) << c.sql << ": " << a.body;
      EXPECT_NE(e->find("message")->as_string().find(c.in_message), std::string::npos)
          << c.sql << ": " << a.body;
    }
    // A relative name could be resolved against the test's working directory or the fake's folder,
    // so both are looked at. For an absolute name the second path is the same as the first,
    // because joining an absolute path replaces the left side.
    if (!c.file.empty()) {
      EXPECT_FALSE(std::filesystem::exists(c.file)) << c.sql;
      EXPECT_FALSE(std::filesystem::exists(fake_dir_ / c.file)) << c.sql;
    }
    // The session goes on.
    Answer after = run(sid, "SELECT 1");
    // A plain statement must still work after each refusal, so a refusal may not leave the session
    // broken for the next case.
    EXPECT_EQ(after.body.find(R"("error":{)"), std::string::npos) << c.sql << ": " << after.body;
  }
  // Only the database itself (and its journal) is in the fake's folder.
  for (const auto& entry : std::filesystem::directory_iterator(fake_dir_))
    EXPECT_TRUE(entry.path().filename().string().starts_with("db.sqlite")) << entry.path();
}

// The fake runs every statement to its end, so nothing is held on it: the
// relay in front of it goes silent both ways (its sockets kept open) and the
// command is sent into the silence. Disconnect answers within the close
// deadline and a second, so does the command (an error: the session is
// gone), and another session of the program answers meanwhile. A refused
// cancel has no case here: neither engine sends one, and an open
// connection passes under a relay that refuses new ones.
TEST_P(HttpSqliteOwnFakeServeTest, CloseOverASilentPeerEndsWithinTheDeadline) {
  // Kept because `config_.port` is switched to the relay and back for every command.
  const std::uint16_t fake_port = config_.port;
  // This session goes straight to the fake, so the relay's silence does not reach it. It is the
  // one that must keep answering while the other is being closed.
  const std::string sid_direct = connect();
  ASSERT_FALSE(sid_direct.empty());
  const std::string table =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 300) "
      "SELECT x FROM c";
  // Three commands that use the connection in different ways. Each takes the session id as an
  // argument because every round opens a session of its own.
  const struct {
    std::string name;
    std::function<Answer(const std::string&)> command;
  } commands[] = {
      {"a statement", [this](const std::string& sid) { return run(sid, "SELECT 1"); }},
      {"an export",
       [&](const std::string& sid) {
         std::string sql;
         zv::core::json::Writer(sql).string(table);
         return ipc("export_data",
                    R"({"sessionId":")" + sid + R"(","source":{"type":"query","sql":)" + sql +
                        R"(},"format":"csv","path":")" + (fake_dir_ / "export.csv").string() +
                        R"(","jobId":"close-export"})");
       }},
      {"the explorer",
       [this](const std::string& sid) {
         return ipc("list_children", R"({"sessionId":")" + sid + R"("})");
       }},
  };
  for (const auto& c : commands) {
    SCOPED_TRACE(c.name);
    // A new relay for each command, since the previous one has gone silent and been stopped.
    zv::testing::HostileRelay relay(fake_port);
    ASSERT_NE(relay.port(), 0);
    // The port points at the relay only while this session is saved and opened, and is put back
    // before anything else can use it.
    config_.port = relay.port();
    const std::string sid = connect();
    config_.port = fake_port;
    ASSERT_FALSE(sid.empty());
    // The connection the command goes on is open before the silence.
    ASSERT_EQ(run(sid, "SELECT 1").status, 200u);
    // The silence begins only after the session has connected and answered once; earlier it would
    // hold up the connect, not the command under test.
    relay.set_mode(zv::testing::RelayMode::silent);
    // Runs on another thread because it is expected to hang until the session is closed.
    auto held = std::async(std::launch::async, [&] { return c.command(sid); });
    // A command still unsent when the close comes fails at once, which the
    // bounds below hold too; a while lets it reach the silence first.
    ASSERT_EQ(held.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
        << held.get().body;
    const auto bound = zv::core::kCloseDeadline + std::chrono::seconds(1);
    // All the waits below count from this one moment, so they share a single limit and do not add
    // up.
    const auto sent = std::chrono::steady_clock::now();
    // Sent from a thread of its own, so that the other session can be used while the close is
    // still under way.
    auto closed = std::async(
        std::launch::async, [&] { return ipc("disconnect", R"({"sessionId":")" + sid + R"("})"); });
    const Answer other = run(sid_direct, "SELECT 2");
    EXPECT_EQ(other.status, 200u) << other.body;
    // Fails if the server handles the close in a way that blocks its other sessions until it is
    // done.
    EXPECT_LT(std::chrono::steady_clock::now(), sent + bound)
        << "another session waited for the close";
    ASSERT_EQ(closed.wait_until(sent + bound), std::future_status::ready)
        << "disconnect had not answered within the deadline and 1 s";
    EXPECT_EQ(closed.get().status, 200u);
    ASSERT_EQ(held.wait_until(sent + bound), std::future_status::ready)
        << "the command had not answered within the deadline and 1 s";
    const Answer answer = held.get();
    // The commands may report failure in two ways, by the call's status or by an error inside a
    // statement's outcome, and either is accepted. A plain success is not, as no answer could have
    // come through the relay.
    EXPECT_TRUE(answer.status != 200u || answer.body.find(R"("error":{)") != std::string::npos)
        << "the command answered as if the peer had: " << answer.body.substr(0, 300);
    relay.stop();
  }
}

using LibsqlOwnFakeServeTest = HttpSqliteOwnFakeServeTest;

// A refused token, or a proxy's refusal page, gives our sentence; the body
// is the detail.
TEST_P(LibsqlOwnFakeServeTest, ARefusalGivesOurSentenceWithTheBodyInTheDetail) {
  const std::string page = "<html><body><h1>403 Forbidden</h1>by the proxy</body></html>";
  // In the first case the fake itself refuses a wrong token; in the second the token is right and
  // an HTML page with status 403 comes back instead of the fake's answer.
  const struct {
    std::string password;
    bool proxy;
    std::string detail;
  } cases[] = {
      {"wrong-token", false, "Unauthorized: the auth token is missing or invalid"},
      {kToken, true, page},
  };
  for (const auto& c : cases) {
    // Returning nothing lets the fake answer as usual. The function refers to `page` and to the
    // current case, both local to this test, so it is taken out again at the end.
    libsql_->set_intercept([&](const zv::testing::fake_http::Request&)
                               -> std::optional<zv::testing::fake_http::Reply> {
      if (!c.proxy) return std::nullopt;
      return zv::testing::fake_http::Reply::text(403, page);
    });
    const SavedConnection saved{.name = "libsql", .config = config_, .password = c.password};
    Answer tested = ipc("test_connection", R"({"draft":)" + draft_json(saved) + "}");
    ASSERT_EQ(tested.status, 400u) << tested.body;
    // Both refusals must look the same to the user in kind and message; only the detail differs.
    EXPECT_EQ(tested.value.find("kind")->as_string(), "auth") << tested.body;
    EXPECT_EQ(tested.value.find("message")->as_string(), "The server refused the auth token.")
        << tested.body;
    const auto* detail = tested.value.find("detail");
    ASSERT_TRUE(detail && detail->is_string()) << tested.body;
    EXPECT_EQ(detail->as_string(), c.detail) << tested.body;
  }
  libsql_->set_intercept(nullptr);
}

// Disconnect during a long statement answers within the close deadline and
// a second, the statement answers as well, and it no longer runs on the fake:
// the close aborts its transfer, whose hang-up the fake sees.
TEST_P(LibsqlOwnFakeServeTest, CloseDuringALongStatementEndsWithinTheDeadlineAndStopsIt) {
  const std::string sid = connect();
  ASSERT_FALSE(sid.empty());
  auto held = std::async(std::launch::async, [&] {
    return run(sid,
               "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
               "SELECT COUNT(*) FROM c");
  });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Waits until the fake reports the statement as running, so that the close does not overtake it.
  // The wait of 5 ms on the answer sets the polling pace and also fails at once if the statement
  // comes back early; after 20 seconds the test gives up.
  while (libsql_->running_pipelines() == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the statement never ran";
    ASSERT_NE(held.wait_for(std::chrono::milliseconds(5)), std::future_status::ready)
        << held.get().body;
  }
  // The same limit as for a silent peer, counted from the moment the disconnect is sent, and it
  // holds for the disconnect and the statement alike.
  const auto bound = zv::core::kCloseDeadline + std::chrono::seconds(1);
  const auto sent = std::chrono::steady_clock::now();
  auto closed = std::async(std::launch::async,
                           [&] { return ipc("disconnect", R"({"sessionId":")" + sid + R"("})"); });
  ASSERT_EQ(closed.wait_until(sent + bound), std::future_status::ready)
      << "disconnect had not answered within the deadline and 1 s";
  EXPECT_EQ(closed.get().status, 200u);
  // Only that an answer arrives in time is checked; its content is dropped on the next line.
  ASSERT_EQ(held.wait_until(sent + bound), std::future_status::ready)
      << "the statement had not answered within the deadline and 1 s";
  (void)held.get();
  // The fake's progress check sees the hang-up within a moment.
  while (libsql_->running_pipelines() != 0)
    ASSERT_LT(std::chrono::steady_clock::now(), sent + 2 * bound)
        << "the statement runs on on the fake";
}

// Only the libSQL case, as these tests use that fake directly. The prefix is empty because this
// fixture does not read the variables of a started peer.
INSTANTIATE_TEST_SUITE_P(Engines, LibsqlOwnFakeServeTest,
                         ::testing::Values(Case{EngineKind::libsql, "", "libsql",
                                                "libSQL (SQLite 3.40.1)"}),
                         [](const auto& info) { return info.param.engine; });

// The version strings name SQLite 3.40.1 and are compared exactly, so they must be changed
// together with the version the fakes report.
INSTANTIATE_TEST_SUITE_P(
    Engines, HttpSqliteOwnFakeServeTest,
    ::testing::Values(Case{EngineKind::libsql, "", "libsql", "libSQL (SQLite 3.40.1)"},
                      Case{EngineKind::d1, "", "d1", "Cloudflare D1 (SQLite 3.40.1)"}),
    [](const auto& info) { return info.param.engine; });

// The prefixes include the trailing underscore, since the fixture appends the rest of each
// variable's name directly. The engine name becomes the end of the test's name, so it may contain
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Engines, HttpSqliteServeTest,
    ::testing::Values(Case{EngineKind::libsql, "ZV_LIBSQL_", "libsql", "libSQL (SQLite 3.40.1)"},
                      Case{EngineKind::d1, "ZV_D1_", "d1", "Cloudflare D1 (SQLite 3.40.1)"}),
    [](const auto& info) { return info.param.engine; });

}  // namespace
