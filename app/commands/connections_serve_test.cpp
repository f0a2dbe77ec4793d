// Black-box test of saved connections and sessions: starts the real binary in
// serve mode with a fresh data folder, saves a SQLite connection, connects and
// disconnects through the HTTP command channel.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>


#include "testing/serve_fixture.h"
#include "core/json/json.h"
#include "core/profile/conn_config.h"

namespace {

namespace fs = std::filesystem;
namespace json = zv::core::json;

using Answer = zv::testing::ServeAnswer;
// Adds nothing to its base: ipc(), save_connection() and dir_ are inherited, and the empty class
// only gives these tests a suite name of their own.
class ConnectionsServeTest : public zv::testing::ServeFixture {};

// Checks the shape only: 36 characters, hyphens at 8, 13, 18 and 23, the version digit 4 at 14 and
// a variant digit of 8, 9, a or b at 19. The length test comes first because the fixed indexes
// after it rely on it.
bool is_v4_uuid(const std::string& s) {
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return false;
  return s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

TEST_F(ConnectionsServeTest, SaveListConnectAndDisconnectASqliteConnection) {
  zv::core::ConnConfig config;
  config.engine = zv::core::EngineKind::sqlite;
  config.database = (dir_ / "app.db").string();

  Answer saved = save_connection({.name = "Local file", .config = config});
  // ASSERT and not EXPECT: the following lines dereference what find() returns, so an error answer
  // has to end the test here, with its body printed.
  ASSERT_EQ(saved.status, 200u) << saved.body;
  std::string id = saved.value.find("id")->as_string();
  EXPECT_TRUE(is_v4_uuid(id)) << id;
  EXPECT_FALSE(saved.value.find("has_password")->as_bool());

  Answer list = ipc("list_connections", "{}");
  ASSERT_EQ(list.status, 200u) << list.body;
  const auto& conns = list.value.find("connections")->items();
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].find("id")->as_string(), id);
  EXPECT_EQ(conns[0].find("name")->as_string(), "Local file");

  Answer opened = ipc("connect", R"({"connectionId":")" + id + R"("})");
  ASSERT_EQ(opened.status, 200u) << opened.body;
  std::string sid = opened.value.find("session_id")->as_string();
  EXPECT_TRUE(is_v4_uuid(sid)) << sid;
  // The session has an id of its own. Later commands pass it as sessionId, while the saved
  // connection's id is only used to connect.
  EXPECT_NE(sid, id);
  EXPECT_EQ(opened.value.find("server")->find("engine")->as_string(), "sqlite");
  EXPECT_EQ(opened.value.find("flavor")->as_string(), "sqlite");
  // The key must be present with a JSON null, since the result of find() is dereferenced.
  EXPECT_TRUE(opened.value.find("insecure")->is_null());
  const json::Value* actions = opened.value.find("table_actions");
  ASSERT_NE(actions, nullptr) << opened.body;
  EXPECT_EQ(actions->find("truncate")->find("note")->as_string(),
            "SQLite has no TRUNCATE: every row is deleted with DELETE.");
  EXPECT_TRUE(actions->find("truncate_restart_identity")->as_bool());
  EXPECT_FALSE(actions->find("truncate_cascade")->as_bool());

  // A script whose last result is larger than one page, then the rest of it.
  Answer ran = ipc("run_sql", R"({"sessionId":")" + sid +
                                  R"(","sql":"create table t(a); with recursive c(x) as (select 1 union all )"
                                  R"(select x+1 from c where x<25000) insert into t select x from c; select a from t"})");
  ASSERT_EQ(ran.status, 200u) << ran.body;
  // A failing statement is reported inside a 200 answer, so the run's status and each outcome's
  // error are checked apart from the HTTP status.
  ASSERT_EQ(ran.value.find("status")->as_string(), "done") << ran.body;
  const auto& outcomes = ran.value.find("value")->find("outcomes")->items();
  // One outcome per statement: create, insert, select, so the rows are in outcomes[2]. The
  // recursive query starts at 1 and adds 1 while x<25000, so the last step turns 24999 into 25000
  // and the table holds 25000 rows.
  ASSERT_EQ(outcomes.size(), 3u) << ran.body;
  const json::Value& last = outcomes[2];
  ASSERT_TRUE(last.find("error")->is_null()) << ran.body;
  const std::size_t first_page = last.find("result")->find("rows")->items().size();
  // If everything fitted in the first page, the loop below would prove nothing about paging.
  ASSERT_TRUE(last.find("can_fetch_more")->as_bool()) << ran.body;
  std::size_t rows = first_page;
  // At 5000 rows a page, even all 25000 rows take five full pages. The bound of 20 leaves room for
  // shorter pages and still ends the loop if has_more never turns false.
  for (int i = 0; i < 20; ++i) {
    Answer page = ipc("fetch_more", R"({"sessionId":")" + sid + R"(","limit":5000})");
    ASSERT_EQ(page.status, 200u) << page.body;
    rows += page.value.find("rows")->items().size();
    if (!page.value.find("has_more")->as_bool()) break;
  }
  // The first page plus the fetched ones: a row lost or sent twice at a page border would change
  // the sum.
  EXPECT_EQ(rows, 25000u);

  const std::string session_arg = R"({"sessionId":")" + sid + R"("})";
  Answer closed = ipc("disconnect", session_arg);
  EXPECT_EQ(closed.status, 200u);
  EXPECT_EQ(closed.body, "null");
  // Disconnecting a session that is already closed gives the same answer as the first time, so a
  // client may repeat it.
  Answer again = ipc("disconnect", session_arg);
  EXPECT_EQ(again.status, 200u);
  EXPECT_EQ(again.body, "null");

  // The connect stamped the last use.
  list = ipc("list_connections", "{}");
  EXPECT_TRUE(list.value.find("connections")->items()[0].find("last_used_at")->is_integer())
      << list.body;
}

TEST_F(ConnectionsServeTest, RunPageAndCancelOnADuckDbConnection) {
  zv::core::ConnConfig config;
  config.engine = zv::core::EngineKind::duckdb;
  config.database = (dir_ / "app.duckdb").string();
  Answer saved = save_connection({.name = "Analytics", .config = config});
  ASSERT_EQ(saved.status, 200u) << saved.body;
  const std::string id = saved.value.find("id")->as_string();

  Answer opened = ipc("connect", R"({"connectionId":")" + id + R"("})");
  ASSERT_EQ(opened.status, 200u) << opened.body;
  const std::string sid = opened.value.find("session_id")->as_string();
  EXPECT_EQ(opened.value.find("server")->find("engine")->as_string(), "duckdb");
  EXPECT_EQ(opened.value.find("flavor")->as_string(), "duckdb");

  // range(25000) yields 0 to 24999, again 25000 rows, but from two statements, so the select is
  // outcomes[1].
  Answer ran = ipc("run_sql", R"({"sessionId":")" + sid +
                                  R"(","sql":"create table t as select range as a from range(25000); )"
                                  R"(select a from t"})");
  ASSERT_EQ(ran.status, 200u) << ran.body;
  const auto& outcomes = ran.value.find("value")->find("outcomes")->items();
  ASSERT_EQ(outcomes.size(), 2u) << ran.body;
  ASSERT_TRUE(outcomes[1].find("error")->is_null()) << ran.body;
  ASSERT_TRUE(outcomes[1].find("can_fetch_more")->as_bool()) << ran.body;
  std::size_t rows = outcomes[1].find("result")->find("rows")->items().size();
  for (int i = 0; i < 20; ++i) {
    Answer page = ipc("fetch_more", R"({"sessionId":")" + sid + R"(","limit":5000})");
    ASSERT_EQ(page.status, 200u) << page.body;
    rows += page.value.find("rows")->items().size();
    if (!page.value.find("has_more")->as_bool()) break;
  }
  EXPECT_EQ(rows, 25000u);

  const std::string session_arg = R"({"sessionId":")" + sid + R"("})";
  // With no query running, a cancel is no error: it answers false. The loop below relies on this
  // to tell an early cancel from one that took effect.
  EXPECT_EQ(ipc("cancel_query", session_arg).body, "false");
  Answer endless;
  // Atomic because the loop reads it while the runner thread may write it. The plain variable
  // endless is read only after join().
  std::atomic<bool> finished{false};
  std::thread runner([&] {
    // The cross join has 10^9 times 10^6, or 10^15, row pairs to count, so the query is still
    // running when the cancel arrives.
    endless = ipc("run_sql", R"({"sessionId":")" + sid +
                                 R"(","sql":"select count(*) from range(1000000000) a, range(1000000) b"})");
    finished = true;
  });
  // A cancel that comes before the run reaches the session has nothing to
  // stop, so cancelling goes on until the run answers.
  bool cancelled = false;
  // Up to 1000 rounds with a 10 ms pause, so at least ten seconds of trying before the loop gives
  // up.
  for (int i = 0; i < 1000 && !finished; ++i) {
    // The call stands left of || so that it is made in every round, and one "true" is kept when
    // later rounds answer false.
    cancelled = ipc("cancel_query", session_arg).body == "true" || cancelled;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Keep ASSERT macros out of the lines between the thread's start and this join: they return from
  // the test, and destroying a joinable std::thread ends the whole process.
  runner.join();
  EXPECT_TRUE(cancelled);
  ASSERT_EQ(endless.status, 200u) << endless.body;
  EXPECT_EQ(endless.value.find("value")->find("outcomes")->items()[0].find("error")->find("kind")->as_string(),
            "cancelled")
      << endless.body;

  Answer closed = ipc("disconnect", session_arg);
  EXPECT_EQ(closed.status, 200u);
  EXPECT_EQ(closed.body, "null");
}

TEST_F(ConnectionsServeTest, SqlFileAndExportFileRoundTrips) {
  const std::string sql_path = (dir_ / "q.sql").string();
  Answer wrote =
      ipc("write_sql_file", R"({"path":")" + sql_path + R"(","contents":"\uFEFFselect 'é';\r\n"})");
  ASSERT_EQ(wrote.status, 200u) << wrote.body;
  EXPECT_EQ(wrote.body, "null");
  Answer read = ipc("read_sql_file", R"({"path":")" + sql_path + R"("})");
  ASSERT_EQ(read.status, 200u) << read.body;
  // The byte order mark (EF BB BF), the two-byte é (C3 A9) and the CR LF must all come back:
  // neither writing nor reading may normalise the text.
  EXPECT_EQ(read.value.as_string(), "\xEF\xBB\xBFselect '\xC3\xA9';\r\n");
  // A file q.sql does exist in the test folder, yet a path that is not absolute is refused.
  Answer relative = ipc("read_sql_file", R"({"path":"q.sql"})");
  EXPECT_EQ(relative.status, 400u);
  EXPECT_EQ(relative.value.find("message")->as_string(), "Choose a file with the file dialog.");

  zv::core::ConnConfig config;
  config.engine = zv::core::EngineKind::sqlite;
  config.database = (dir_ / "app.db").string();
  Answer saved = save_connection({.name = "Local file", .config = config, .favorite = true});
  ASSERT_EQ(saved.status, 200u) << saved.body;

  const std::string export_path = (dir_ / "connections.json").string();
  Answer exported = ipc("export_connections", R"({"path":")" + export_path + R"("})");
  ASSERT_EQ(exported.status, 200u) << exported.body;
  EXPECT_EQ(exported.body, "1");
  // Compares the whole permission set, so a single bit for group or others fails the test.
  EXPECT_EQ(fs::status(export_path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  Answer imported = ipc("import_connections", R"({"path":")" + export_path + R"("})");
  ASSERT_EQ(imported.status, 200u) << imported.body;
  EXPECT_EQ(imported.body, R"({"imported":1,"with_password":0,"skipped":[]})");
  Answer list = ipc("list_connections", "{}");
  // Importing adds a row and does not merge with the equal connection already saved: 1 + 1 = 2.
  ASSERT_EQ(list.value.find("connections")->items().size(), 2u) << list.body;
}

}  // namespace
