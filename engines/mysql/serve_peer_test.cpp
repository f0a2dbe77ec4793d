// Black-box: the real binary in serve mode with a fresh data folder saves a
// MariaDB connection (its password in the keyring peer), connects, runs,
// pages, cancels and disconnects through the HTTP command channel.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/json/json.h"
#include "core/profile/conn_config.h"
#include "testing/peers.h"
#include "testing/serve_fixture.h"

namespace {

namespace json = zv::core::json;
using Answer = zv::testing::ServeAnswer;

// Each test follows one chain of ids through ipc(): saving the peer yields a connection id,
// connect turns it into a session id, and the later session commands carry that one. The steps
// lean on each other, so ASSERT guards the answers whose values are read next, while EXPECT marks
// checks the rest can go on without. The tests end by disconnecting and deleting the saved
// connection.
class MysqlServeTest : public zv::testing::ServeFixture {
 protected:
  void SetUp() override {
    peer_ = zv::testing::MariaDbPeer::from_env();
    ZV_REQUIRE_PEER(peer_);
    // Saving a connection stores its password in the keyring, so without that peer the test is
    // skipped instead of failed. The server starts last, after both peers are known to be there.
    if (!zv::testing::peer_env("ZV_KEYRING_BUS")) ZV_PEER_SKIP() << "the keyring peer is not started";
    start_server(keyring_env());
  }

  /// Saves the peer's database as `name`, with its password; the id, or ""
  /// after a failure that is already reported.
  std::string save_peer(const std::string& name) const {
    return save_connection_id({.name = name,
                               .config = peer_config(zv::core::EngineKind::mariadb, *peer_),
                               .password = peer_->password});
  }

  // Set in SetUp. Test bodies and save_peer dereference it unchecked, which holds because
  // GoogleTest does not run a body whose SetUp was skipped.
  std::optional<zv::testing::MariaDbPeer> peer_;
};

// Returns the text as a JSON string with its quotes, so callers splice it in without adding their
// own: shop becomes "shop", giving "name":"shop".
std::string json_string(const std::string& s) {
  std::string out;
  json::Writer w(out);
  w.string(s);
  return out;
}

TEST_F(MysqlServeTest, SaveConnectRunPageCancelDisconnect) {
  const std::string id = save_peer("MariaDB");
  ASSERT_FALSE(id.empty());

  // The ids are spliced between quotes unescaped, which works only while they hold no character
  // that JSON must escape.
  Answer opened = ipc("connect", R"({"connectionId":")" + id + R"("})");
  ASSERT_EQ(opened.status, 200u) << opened.body;
  const std::string sid = opened.value.find("session_id")->as_string();
  EXPECT_EQ(opened.value.find("server")->find("engine")->as_string(), "mariadb");
  // rfind with position 0 can match only at the start, so 0 means the version begins with this
  // prefix; a version from another series gives npos.
  EXPECT_EQ(opened.value.find("server")->find("version")->as_string().rfind("MariaDB 10.11.", 0),
            0u)
      << opened.body;

  // seq_1_to_25000 is a virtual table of MariaDB's Sequence engine: it yields exactly that many
  // rows with nothing to create or drop.
  Answer ran =
      ipc("run_sql", R"({"sessionId":")" + sid + R"(","sql":"SELECT seq FROM seq_1_to_25000"})");
  ASSERT_EQ(ran.status, 200u) << ran.body;
  ASSERT_EQ(ran.value.find("status")->as_string(), "done") << ran.body;
  const auto& outcomes = ran.value.find("value")->find("outcomes")->items();
  ASSERT_EQ(outcomes.size(), 1u) << ran.body;
  ASSERT_TRUE(outcomes[0].find("error")->is_null()) << ran.body;
  std::size_t rows = outcomes[0].find("result")->find("rows")->items().size();
  // The first page's size is not asserted, because a page ends at its row limit or when its byte
  // budget is full. Rows must remain, though, or fetch_more would have no open result to read.
  ASSERT_TRUE(outcomes[0].find("can_fetch_more")->as_bool()) << ran.body;
  // Full pages of 5000 would need at most five rounds for 25000 rows. The bound leaves room for
  // shorter pages and ends the loop even if has_more never turns false.
  for (int i = 0; i < 30; ++i) {
    Answer page = ipc("fetch_more", R"({"sessionId":")" + sid + R"(","limit":5000})");
    ASSERT_EQ(page.status, 200u) << page.body;
    rows += page.value.find("rows")->items().size();
    if (!page.value.find("has_more")->as_bool()) break;
  }
  // A row lost or repeated where two pages meet would change this sum.
  EXPECT_EQ(rows, 25000u);

  // run_sql answers only when its statement ends, so it runs on a second thread and leaves this
  // one free to cancel it.
  auto running = std::async(std::launch::async, [&] {
    // The join has 100000 x 100000 = 10,000,000,000 pairs to test, far too many to finish before
    // the cancel arrives.
    return ipc(
        "run_sql",
        R"({"sessionId":")" + sid +
            R"(","sql":"SELECT COUNT(*) FROM seq_1_to_100000 a, seq_1_to_100000 b WHERE a.seq * b.seq > 0"})");
  });
  // Gives the statement time to start: a cancel that finds the session idle also succeeds, but
  // stops nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Answer cancelled = ipc("cancel_query", R"({"sessionId":")" + sid + R"("})");
  EXPECT_EQ(cancelled.status, 200u) << cancelled.body;
  Answer stopped = running.get();
  // A cancelled statement is still a 200; the cancellation is reported as an error inside the
  // body.
  ASSERT_EQ(stopped.status, 200u) << stopped.body;
  EXPECT_NE(stopped.body.find(R"("kind":"cancelled")"), std::string::npos) << stopped.body;

  Answer closed = ipc("disconnect", R"({"sessionId":")" + sid + R"("})");
  EXPECT_EQ(closed.status, 200u);
  EXPECT_EQ(closed.body, "null");
  // Takes the saved password out of the shared keyring again.
  Answer deleted = ipc("delete_connection", R"({"id":")" + id + R"("})");
  EXPECT_EQ(deleted.status, 200u) << deleted.body;
}

TEST_F(MysqlServeTest, ExplorerCommandsBrowseTheCatalog) {
  const std::string id = save_peer("MariaDB catalog");
  ASSERT_FALSE(id.empty());
  Answer opened = ipc("connect", R"({"connectionId":")" + id + R"("})");
  ASSERT_EQ(opened.status, 200u) << opened.body;
  const std::string sid = opened.value.find("session_id")->as_string();
  // The process id keeps test runs sharing one database server from using the same table.
  const std::string table = fmt::format("zv_serve_cat_{}", ::getpid());
  // The SQL holds a parenthesis followed by a quote, which would end a plain raw string early,
  // hence the x delimiter.
  Answer made =
      ipc("run_sql", R"({"sessionId":")" + sid + R"(","sql":"CREATE TABLE IF NOT EXISTS )" + table +
                         R"x( (id INT NOT NULL PRIMARY KEY, note VARCHAR(10) COMMENT 'n')"})x");
  ASSERT_EQ(made.status, 200u) << made.body;
  ASSERT_EQ(made.value.find("status")->as_string(), "done") << made.body;

  const std::string db = json_string(peer_->database);
  const std::string object =
      R"({"kind":"table","database":)" + db + R"(,"schema":null,"name":")" + table + R"("})";
  Answer roots = ipc("list_children", R"({"sessionId":")" + sid + R"("})");
  ASSERT_EQ(roots.status, 200u) << roots.body;
  // Matches raw text, so it also relies on expandable being written directly after name.
  EXPECT_NE(roots.body.find(R"("name":)" + db + R"(,"expandable":true)"), std::string::npos)
      << roots.body;
  EXPECT_EQ(roots.body.find(R"("name":"sys")"), std::string::npos) << roots.body;
  Answer objects = ipc("list_children", R"({"sessionId":")" + sid +
                                            R"(","parent":{"kind":"database","database":)" + db +
                                            R"(,"schema":null,"name":)" + db + "}}");
  ASSERT_EQ(objects.status, 200u) << objects.body;
  EXPECT_NE(objects.body.find(table), std::string::npos) << objects.body;
  // The upper-case fragment must find the lower-case table, so the search has to ignore case and
  // match part of a name.
  Answer found = ipc("search_objects", R"({"sessionId":")" + sid + R"(","query":"ZV_SERVE_CAT"})");
  ASSERT_EQ(found.status, 200u) << found.body;
  EXPECT_NE(found.body.find(table), std::string::npos) << found.body;
  Answer structure =
      ipc("table_structure", R"({"sessionId":")" + sid + R"(","object":)" + object + "}");
  ASSERT_EQ(structure.status, 200u) << structure.body;
  EXPECT_NE(structure.body.find("PRIMARY KEY (id)"), std::string::npos) << structure.body;
  Answer ddl = ipc("table_ddl", R"({"sessionId":")" + sid + R"(","object":)" + object + "}");
  ASSERT_EQ(ddl.status, 200u) << ddl.body;
  EXPECT_NE(ddl.body.find("CREATE TABLE"), std::string::npos) << ddl.body;
  Answer deps =
      ipc("object_dependencies", R"({"sessionId":")" + sid + R"(","object":)" + object + "}");
  EXPECT_EQ(deps.status, 200u) << deps.body;
  Answer model = ipc("schema_model", R"({"sessionId":")" + sid + R"(","database":""})");
  ASSERT_EQ(model.status, 200u) << model.body;
  EXPECT_NE(model.body.find(table), std::string::npos);
  // A table that does not exist must give a 400 naming it, not an empty definition.
  Answer gone =
      ipc("table_ddl", R"({"sessionId":")" + sid + R"(","object":{"kind":"table","database":)" +
                           db + R"(,"schema":null,"name":"zv_serve_cat_missing"}})");
  EXPECT_EQ(gone.status, 400u) << gone.body;
  EXPECT_NE(gone.body.find("zv_serve_cat_missing no longer exists."), std::string::npos)
      << gone.body;

  // The monitor and plans through the same session.
  Answer snapshot =
      ipc("monitor_snapshot", R"({"sessionId":")" + sid + R"(","longRunningSecs":10})");
  ASSERT_EQ(snapshot.status, 200u) << snapshot.body;
  EXPECT_NE(snapshot.body.find(R"("role":"primary")"), std::string::npos) << snapshot.body;
  Answer settings = ipc("server_settings", R"({"sessionId":")" + sid + R"(","search":"max_conn"})");
  ASSERT_EQ(settings.status, 200u) << settings.body;
  EXPECT_NE(settings.body.find("max_connections"), std::string::npos) << settings.body;
  Answer largest =
      ipc("largest_tables", R"({"sessionId":")" + sid + R"(","database":"","limit":5})");
  EXPECT_EQ(largest.status, 200u) << largest.body;
  // The statement ends in two semicolons, which explain must still take as a single statement.
  Answer plan = ipc("explain", R"({"sessionId":")" + sid + R"(","sql":"SELECT * FROM )" + table +
                                   R"( WHERE id = 1;;","analyze":false})");
  ASSERT_EQ(plan.status, 200u) << plan.body;
  EXPECT_NE(plan.body.find(R"("plan":{)"), std::string::npos) << plan.body;

  (void)ipc("run_sql", R"({"sessionId":")" + sid + R"(","sql":"DROP TABLE )" + table +
                           R"(","confirmation":{"acknowledged":true}})");
  EXPECT_EQ(ipc("disconnect", R"({"sessionId":")" + sid + R"("})").status, 200u);
  EXPECT_EQ(ipc("delete_connection", R"({"id":")" + id + R"("})").status, 200u);
}

}  // namespace
