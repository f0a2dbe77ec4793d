// Black-box: the real binary in serve mode lists Cassandra and ScyllaDB as
// available, tests, saves and connects a profile to the started fake CQL
// peer, writes and reads a row of its own table, pages a result, cancels a statement the peer
// answers late and disconnects; applies grid edits, explains and takes a
// monitor snapshot.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/json/json.h"
#include "core/profile/conn_config.h"
#include "engines/cassandra/test_support.h"
#include "testing/peers.h"
#include "testing/serve_fixture.h"

namespace {

using Answer = zv::testing::ServeAnswer;
using zv::engines::cassandra::CassandraPeer;

// The field names are what peer_config is given to work with; the keyspace takes the place of a
// database.
struct ServePeer {
  std::string host, user, password, database, ca;
  std::uint16_t port = 0;
};

class CassandraServeTest : public zv::testing::ServeFixture {
 protected:
  // The checks come first so that peer is not read when absent and no server is started without
  // the keyring, which is needed for saving a password. peer_ is filled by position, so its order
  // must match ServePeer's.
  void SetUp() override {
    auto peer = CassandraPeer::from_env();
    ZV_REQUIRE_PEER(peer);
    if (!zv::testing::peer_env("ZV_KEYRING_BUS")) ZV_PEER_SKIP() << "the keyring peer is not started";
    peer_ = {peer->host, peer->user, peer->password, peer->keyspace, peer->ca, peer->port};
    start_server(keyring_env());
  }
  ServePeer peer_;
};

// Returns the first statement's outcome as a reference into the answer, which must therefore
// outlive it. The lookups are dereferenced unchecked, so callers test the status first; an answer
// of another shape has no outcomes to find.
const zv::core::json::Value& outcome(const Answer& ran) {
  return ran.value.find("value")->find("outcomes")->items().at(0);
}

TEST_F(CassandraServeTest, SaveTestConnectRunPageCancelDisconnect) {
  Answer engines = ipc("list_engines", "{}");
  ASSERT_EQ(engines.status, 200u) << engines.body;
  // Counts entries that carry one of the two names and are available, so a missing engine, an
  // unavailable one and a duplicate all move the total away from 2.
  int listed = 0;
  for (const auto& e : engines.value.items()) {
    const auto name = e.find("engine")->as_string();
    if ((name == "cassandra" || name == "scylladb") && e.find("available")->as_bool()) ++listed;
  }
  EXPECT_EQ(listed, 2) << engines.body;

  const SavedConnection saved{.name = "Cassandra",
                              .config = peer_config(zv::core::EngineKind::cassandra, peer_),
                              .password = peer_.password};
  // The draft is tested before it is saved, so this answer depends on the data sent here and not
  // on a stored profile.
  Answer tested = ipc("test_connection", R"({"draft":)" + draft_json(saved) + "}");
  ASSERT_EQ(tested.status, 200u) << tested.body;
  EXPECT_EQ(tested.value.find("version")->as_string(), "Cassandra 4.1.3") << tested.body;

  // Saving yields the id that connect takes, and connect yields the session id that the later
  // commands take. Each step needs the one before it, hence the ASSERTs.
  const std::string id = save_connection_id(saved);
  ASSERT_FALSE(id.empty());
  Answer opened = ipc("connect", R"({"connectionId":")" + id + R"("})");
  ASSERT_EQ(opened.status, 200u) << opened.body;
  const std::string sid = opened.value.find("session_id")->as_string();
  EXPECT_EQ(opened.value.find("server")->find("engine")->as_string(), "cassandra");

  // The SQL is pasted into a JSON string without escaping, so it may hold single quotes but no
  // double quotes or backslashes.
  auto run = [&](const std::string& sql) {
    return ipc("run_sql", R"({"sessionId":")" + sid + R"(","sql":")" + sql + R"("})");
  };
  // An INSERT in Cassandra overwrites a row with the same key, so repeated runs against one peer
  // leave a single row 77.
  Answer wrote = run("INSERT INTO zv_served (n, name) VALUES (77, 'served')");
  ASSERT_EQ(wrote.status, 200u) << wrote.body;
  // A failed statement is reported inside its outcome while the request itself can still be 200,
  // so both are checked.
  ASSERT_TRUE(outcome(wrote).find("error")->is_null()) << wrote.body;
  Answer read = run("SELECT name FROM zv_served WHERE n = 77");
  ASSERT_EQ(read.status, 200u) << read.body;
  ASSERT_TRUE(outcome(read).find("error")->is_null()) << read.body;
  EXPECT_NE(read.body.find("served"), std::string::npos) << read.body;

  Answer many = run("SELECT n FROM zv_many");
  ASSERT_EQ(many.status, 200u) << many.body;
  ASSERT_TRUE(outcome(many).find("error")->is_null()) << many.body;
  // The first page comes with run_sql itself and the rest through fetch_more, so the total starts
  // from these rows.
  std::size_t rows = outcome(many).find("result")->find("rows")->items().size();
  ASSERT_TRUE(outcome(many).find("can_fetch_more")->as_bool()) << many.body;
  // The loop ends when has_more turns false. Ten rounds are a ceiling against an answer that never
  // does: at 500 a page, even all 1,200 rows would take three.
  for (int i = 0; i < 10; ++i) {
    Answer page = ipc("fetch_more", R"({"sessionId":")" + sid + R"(","limit":500})");
    ASSERT_EQ(page.status, 200u) << page.body;
    rows += page.value.find("rows")->items().size();
    if (!page.value.find("has_more")->as_bool()) break;
  }
  EXPECT_EQ(rows, 1200u);

  // The catalog: search has no screen yet, so it is held here.
  Answer found = ipc("search_objects", R"({"sessionId":")" + sid + R"(","query":"ZV_SERV"})");
  // The query is the start of the name in upper case, so a match shows that search ignores case
  // and accepts part of a name.
  ASSERT_EQ(found.status, 200u) << found.body;
  EXPECT_NE(found.body.find(R"("name":"zv_served")"), std::string::npos) << found.body;
  // The pattern has no closing quote, so it catches system as well as system_schema and its like:
  // none of the server's own keyspaces may appear among the matches.
  EXPECT_EQ(found.body.find(R"("database":"system)"), std::string::npos) << found.body;
  // Cassandra has no level between keyspace and table, so the keyspace goes in database and schema
  // is null.
  const std::string object =
      R"({"kind":"table","database":")" + peer_.database + R"(","schema":null,"name":"zv_served"})";
  Answer structure =
      ipc("table_structure", R"({"sessionId":")" + sid + R"(","object":)" + object + "}");
  ASSERT_EQ(structure.status, 200u) << structure.body;
  EXPECT_NE(structure.body.find("PRIMARY KEY (n)"), std::string::npos) << structure.body;
  Answer ddl = ipc("table_ddl", R"({"sessionId":")" + sid + R"(","object":)" + object + "}");
  ASSERT_EQ(ddl.status, 200u) << ddl.body;
  EXPECT_NE(ddl.body.find("CREATE TABLE"), std::string::npos) << ddl.body;

  // The request blocks until it is answered, so it runs on its own thread while this one cancels.
  // If an ASSERT below leaves the test early, the future's destructor still waits for that thread,
  // which uses locals by reference.
  auto running = std::async(std::launch::async, [&] { return run("SELECT n FROM zv_delayed"); });
  // A cancel that lands before the statement is sent finds nothing to stop:
  // cancel again until the statement ends.
  for (int i = 0; i < 200; ++i) {
    Answer cancelled = ipc("cancel_query", R"({"sessionId":")" + sid + R"("})");
    ASSERT_EQ(cancelled.status, 200u) << cancelled.body;
    // A wait of zero only polls. With 20 ms between tries the loop goes on for at least four
    // seconds before it gives up.
    if (running.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Answer stopped = running.get();
  // Cancelling is not a failed request: the status stays 200 and the body carries the kind
  // cancelled.
  ASSERT_EQ(stopped.status, 200u) << stopped.body;
  EXPECT_NE(stopped.body.find(R"("kind":"cancelled")"), std::string::npos) << stopped.body;

  // The session is closed before its profile is deleted, and the deletion keeps test profiles from
  // piling up.
  Answer closed = ipc("disconnect", R"({"sessionId":")" + sid + R"("})");
  EXPECT_EQ(closed.status, 200u);
  EXPECT_EQ(ipc("delete_connection", R"({"id":")" + id + R"("})").status, 200u);
}

TEST_F(CassandraServeTest, GridEditsExplainAndTheMonitor) {
  const SavedConnection saved{.name = "Cassandra edits",
                              .config = peer_config(zv::core::EngineKind::cassandra, peer_),
                              .password = peer_.password};
  const std::string id = save_connection_id(saved);
  ASSERT_FALSE(id.empty());
  Answer opened = ipc("connect", R"({"connectionId":")" + id + R"("})");
  ASSERT_EQ(opened.status, 200u) << opened.body;
  const std::string sid = opened.value.find("session_id")->as_string();
  // The arguments are written as the tail of an object, with a leading comma and the closing
  // brace. The first character is dropped and a comma added after the session id, so
  // ,"parent":null} becomes {"sessionId":"...","parent":null}.
  const auto call = [&](const char* command, const std::string& args) {
    return ipc(command, R"({"sessionId":")" + sid + "\"," + args.substr(1));
  };
  // A lambda that returns a value cannot use ASSERT, so failures are recorded with EXPECT and the
  // outcome is read only after its presence is confirmed.
  auto run = [&](const std::string& sql) {
    Answer a = ipc("run_sql", R"({"sessionId":")" + sid + R"(","sql":")" + sql + R"("})");
    EXPECT_EQ(a.status, 200u) << a.body;
    const auto* value = a.value.find("value");
    EXPECT_TRUE(value && value->find("outcomes")) << a.body;
    if (value && value->find("outcomes")) {
      EXPECT_TRUE(outcome(a).find("error")->is_null()) << a.body;
    }
    return a;
  };
  // Process id and time keep the name apart from those of other runs against the same peer.
  const std::string table =
      "zv_edits_" + std::to_string(::getpid()) + "_" + std::to_string(std::time(nullptr));
  run("CREATE TABLE " + table + " (k int PRIMARY KEY, v text)");
  run("INSERT INTO " + table + " (k, v) VALUES (1, 'one')");
  run("INSERT INTO " + table + " (k, v) VALUES (2, 'two')");
  const std::string object = R"({"kind":"table","database":")" + peer_.database +
                             R"(","schema":null,"name":")" + table + R"("})";
  // Names the row by its key alone and sends no original values, so it can be refused for a
  // missing row but not for a changed one. The guarded form further down adds them.
  auto update = [](int k, const std::string& v) {
    return R"({"op":"update","key":[{"column":"k","value":")" + std::to_string(k) +
           R"("}],"values":[{"column":"v","value":")" + v + R"("}]})";
  };
  Answer one =
      call("apply_changes", R"(,"object":)" + object + R"(,"changes":[)" + update(1, "uno") + "]}");
  ASSERT_EQ(one.status, 200u) << one.body;
  // One save with two kinds of change. Row 1 is edited again after the single edit above, so eins
  // in the result shows that the second save took effect.
  Answer three = call(
      "apply_changes",
      R"(,"object":)" + object + R"(,"changes":[)" + update(1, "eins") + "," + update(2, "zwei") +
          R"(,{"op":"insert","values":[{"column":"k","value":"3"},{"column":"v","value":"drei"}]}]})");
  ASSERT_EQ(three.status, 200u) << three.body;
  Answer read = run("SELECT v FROM " + table);
  for (const char* v : {"eins", "zwei", "drei"})
    EXPECT_NE(read.body.find(v), std::string::npos) << read.body;
  // An edit of a row deleted meanwhile is refused, not written back.
  run("DELETE FROM " + table + " WHERE k = 2");
  // In Cassandra a plain UPDATE of a missing row creates it, so without a condition this edit
  // would bring the deleted row back with only the edited value.
  Answer stale = call("apply_changes",
                      R"(,"object":)" + object + R"(,"changes":[)" + update(2, "stale") + "]}");
  EXPECT_NE(stale.body.find("The row changed or no longer exists. Reload."), std::string::npos)
      << stale.body;
  // The message alone would not prove that nothing was written, so the row is read again.
  EXPECT_EQ(run("SELECT v FROM " + table + " WHERE k = 2").body.find("stale"), std::string::npos);

  // The read values go in the statements' IF: a concurrent change refuses
  // the edit and the delete, one at a time and in a save of several rows,
  // and a save of rows that still hold their read values goes through.
  run("INSERT INTO " + table + " (k, v) VALUES (4, 'four')");
  run("INSERT INTO " + table + " (k, v) VALUES (5, 'five')");
  // Builds a change that also sends the values the grid had read. A null v leaves out the values
  // member, as a delete needs. guarded("delete", 1, "eins", nullptr) gives op delete, key k = 1
  // and original k = 1, v = eins. The first two pieces end in a comma because original always
  // follows.
  auto guarded = [](const char* op, int k, const std::string& read, const char* v) {
    std::string c = std::string(R"({"op":")") + op + R"(","key":[{"column":"k","value":")" +
                    std::to_string(k) + R"("}],)";
    if (v) c += R"("values":[{"column":"v","value":")" + std::string(v) + R"("}],)";
    return c + R"("original":[{"column":"k","value":")" + std::to_string(k) +
           R"("},{"column":"v","value":")" + read + R"("}]})";
  };
  // The cases run in order on one table and depend on it. Row 4 holds four, so a read value of
  // vier is stale in the first three. The third updates row 5 before row 4 refuses, and the
  // message counts that one statement as applied. The last works because the refusals left row 4
  // at four and the earlier save left row 1 at eins.
  const struct {
    const char* what;
    std::string changes;
    const char* refusal;  // nullptr: applied
  } cases[] = {
      {"a stale update", guarded("update", 4, "vier", "stale"),
       "The row changed or no longer exists. Reload."},
      {"a stale delete", guarded("delete", 4, "vier", nullptr),
       "The row changed or no longer exists. Reload."},
      {"a save whose second row is stale",
       guarded("update", 5, "five", "fuenf") + "," + guarded("update", 4, "vier", "stale"),
       "The row changed or no longer exists. Reload. 1 statements before it were applied."},
      {"a save of rows still as read",
       guarded("update", 4, "four", "vier") + "," + guarded("delete", 1, "eins", nullptr),
       nullptr},
  };
  for (const auto& c : cases) {
    Answer a =
        call("apply_changes", R"(,"object":)" + object + R"(,"changes":[)" + c.changes + "]}");
    // A refusal must come with status 400 and the exact wording. In the third case the wording
    // matters most, as it tells the user that part of the save went in.
    if (c.refusal) {
      EXPECT_EQ(a.status, 400u) << c.what << ": " << a.body;
      EXPECT_NE(a.body.find(c.refusal), std::string::npos) << c.what << ": " << a.body;
    } else {
      EXPECT_EQ(a.status, 200u) << c.what << ": " << a.body;
    }
  }
  // Sums up the cases: no stale value was written, rows 4 and 5 hold their new text, and row 1 is
  // gone. That fuenf is there shows that the rows before a refusal are not rolled back.
  Answer after = run("SELECT k, v FROM " + table);
  EXPECT_EQ(after.body.find("stale"), std::string::npos) << after.body;
  EXPECT_NE(after.body.find("vier"), std::string::npos) << after.body;
  EXPECT_NE(after.body.find("fuenf"), std::string::npos) << after.body;
  EXPECT_EQ(after.body.find("eins"), std::string::npos) << after.body;

  // The tree lists the server's own keyspaces, after the user's.
  Answer tree = call("list_children", R"(,"parent":null})");
  ASSERT_EQ(tree.status, 200u) << tree.body;
  std::vector<std::string> keyspaces;
  for (const auto& node : tree.value.items()) keyspaces.push_back(node.find("name")->as_string());
  // The position of the user's keyspace is the mark the system keyspaces are compared with, so the
  // test stops if it is missing.
  const auto user_at = std::find(keyspaces.begin(), keyspaces.end(), peer_.database);
  ASSERT_NE(user_at, keyspaces.end()) << tree.body;
  for (const char* name :
       {"system", "system_auth", "system_distributed", "system_schema", "system_traces"}) {
    const auto at = std::find(keyspaces.begin(), keyspaces.end(), name);
    // Needed beside the order check: for a missing name the search returns the end, which also
    // compares as greater than user_at.
    EXPECT_NE(at, keyspaces.end()) << name << ": " << tree.body;
    EXPECT_GT(at, user_at) << name << ": " << tree.body;
  }

  // The condition fixes the whole partition key, which is what makes this a read of a single
  // partition. With analyze false the plan must come without a trace being asked for.
  Answer plain =
      call("explain", R"(,"sql":"SELECT * FROM )" + table + R"( WHERE k = 1","analyze":false})");
  ASSERT_EQ(plain.status, 200u) << plain.body;
  EXPECT_NE(plain.body.find("Single-partition read"), std::string::npos) << plain.body;
  // With analyze true the answer must show a trace id and step times in microseconds.
  Answer analysed = call("explain", R"(,"sql":"SELECT * FROM )" + table + R"(","analyze":true})");
  ASSERT_EQ(analysed.status, 200u) << analysed.body;
  EXPECT_NE(analysed.body.find("Trace id"), std::string::npos) << analysed.body;
  EXPECT_NE(analysed.body.find(" \u00b5s  "), std::string::npos) << analysed.body;

  // The monitor must report the same version text as the connection test and at least one process.
  Answer snap = call("monitor_snapshot", R"(,"longRunningSecs":60})");
  ASSERT_EQ(snap.status, 200u) << snap.body;
  EXPECT_EQ(snap.value.find("version")->as_string(), "Cassandra 4.1.3") << snap.body;
  EXPECT_FALSE(snap.value.find("processes")->items().empty()) << snap.body;

  EXPECT_EQ(ipc("disconnect", R"({"sessionId":")" + sid + R"("})").status, 200u);
  EXPECT_EQ(ipc("delete_connection", R"({"id":")" + id + R"("})").status, 200u);
}

// A grid sorted by the first clustering column shows the whole clustering
// order reversed, the later clustering columns too, as the server answers.
TEST_F(CassandraServeTest, AGridSortedDescendingReversesEveryClusteringColumn) {
  const SavedConnection saved{.name = "Cassandra order",
                              .config = peer_config(zv::core::EngineKind::cassandra, peer_),
                              .password = peer_.password};
  const std::string id = save_connection_id(saved);
  ASSERT_FALSE(id.empty());
  Answer opened = ipc("connect", R"({"connectionId":")" + id + R"("})");
  ASSERT_EQ(opened.status, 200u) << opened.body;
  const std::string sid = opened.value.find("session_id")->as_string();
  // Checks the request's status alone; whether the rows went in shows in the page comparison
  // below.
  auto run = [&](const std::string& sql) {
    Answer a = ipc("run_sql", R"({"sessionId":")" + sid + R"(","sql":")" + sql + R"("})");
    EXPECT_EQ(a.status, 200u) << a.body;
    return a;
  };
  const std::string table =
      "zv_order_" + std::to_string(::getpid()) + "_" + std::to_string(std::time(nullptr));
  // k is the partition key, c and d the clustering columns, so rows within a partition are stored
  // by c and then by d.
  run("CREATE TABLE " + table + " (k int, c int, d int, v text, PRIMARY KEY (k, c, d))");
  for (const char* row : {"(1, 1, 1, 'a')", "(1, 1, 2, 'b')", "(1, 2, 1, 'c')", "(1, 2, 2, 'd')"})
    run("INSERT INTO " + table + " (k, c, d, v) VALUES " + row);
  const std::string object = R"({"kind":"table","database":")" + peer_.database +
                             R"(","schema":null,"name":")" + table + R"("})";
  // Descending gives (2,2), (2,1), (1,2), (1,1), that is d,c,b,a. Reversing c alone would give
  // c,d,a,b, so the two rows for each value of c are what tells the cases apart. The ascending
  // case shows the stored order unchanged.
  const struct {
    bool descending;
    const char* answer;  // the v texts in order
  } cases[] = {{true, "d,c,b,a"}, {false, "a,b,c,d"}};
  for (const auto& c : cases) {
    // The match on k keeps the page within one partition, where the server can order by a
    // clustering column.
    Answer page =
        ipc("table_page", R"({"sessionId":")" + sid + R"(","request":{"object":)" + object +
                              R"(,"offset":0,"limit":50,"sort":{"column":"c","descending":)" +
                              (c.descending ? "true" : "false") +
                              R"(},"matches":[{"column":"k","value":"1"}]}})");
    ASSERT_EQ(page.status, 200u) << page.body;
    std::string got;
    // Cells come in the order k, c, d, v, so index 3 is v. The texts are joined with commas and
    // compared as one string, which checks the order and the number of rows together.
    for (const auto& row : page.value.find("rows")->items())
      got += (got.empty() ? "" : ",") + row.items().at(3).find("value")->as_string();
    EXPECT_EQ(got, c.answer) << page.body;
  }
  EXPECT_EQ(ipc("disconnect", R"({"sessionId":")" + sid + R"("})").status, 200u);
  EXPECT_EQ(ipc("delete_connection", R"({"id":")" + id + R"("})").status, 200u);
}

TEST_F(CassandraServeTest, KeyCellsStayAndSortingIsOnlyWhereTheServerSorts) {
  const SavedConnection saved{.name = "Cassandra keys",
                              .config = peer_config(zv::core::EngineKind::cassandra, peer_),
                              .password = peer_.password};
  const std::string id = save_connection_id(saved);
  ASSERT_FALSE(id.empty());
  Answer opened = ipc("connect", R"({"connectionId":")" + id + R"("})");
  ASSERT_EQ(opened.status, 200u) << opened.body;
  const std::string sid = opened.value.find("session_id")->as_string();
  auto run = [&](const std::string& sql) {
    Answer a = ipc("run_sql", R"({"sessionId":")" + sid + R"(","sql":")" + sql + R"("})");
    EXPECT_EQ(a.status, 200u) << a.body;
    return a;
  };
  const std::string table =
      "zv_keys_" + std::to_string(::getpid()) + "_" + std::to_string(std::time(nullptr));
  run("CREATE TABLE " + table + " (k int, c int, v text, PRIMARY KEY (k, c))");
  // Three rows share partition 1 so that an order can be seen. The row x in partition 2 must stay
  // out of the page filtered to k = 1.
  for (const char* row : {"(1, 1, 'a')", "(1, 2, 'b')", "(1, 3, 'c')", "(2, 1, 'x')"})
    run("INSERT INTO " + table + " (k, c, v) VALUES " + row);
  const std::string object = R"({"kind":"table","database":")" + peer_.database +
                             R"(","schema":null,"name":")" + table + R"("})";

  // A key cell is not set: the edit is refused and the row stays where it is.
  for (const char* column : {"k", "c"}) {
    // Tried for the partition key column and the clustering column alike. The row is named by its
    // full key (1, 1), and the value 7 is used by no existing row, so a moved row would be easy to
    // find.
    Answer moved = ipc("apply_changes",
                       R"({"sessionId":")" + sid + R"(","object":)" + object +
                           R"(,"changes":[{"op":"update","key":[{"column":"k","value":"1"},)"
                           R"({"column":"c","value":"1"}],"values":[{"column":")" + column +
                           R"(","value":"7"}]}]})");
    EXPECT_EQ(moved.status, 400u) << moved.body;
    EXPECT_NE(moved.body.find(std::string("Column `") + column +
                              "` is part of the primary key, which Cassandra cannot change."),
              std::string::npos)
        << moved.body;
  }
  // The refusal must leave the data alone: the row is still found under its old key, and no row
  // with its text exists under k = 7.
  Answer kept = run("SELECT v FROM " + table + " WHERE k = 1 AND c = 1");
  EXPECT_NE(kept.body.find(R"("value":"a")"), std::string::npos) << kept.body;
  EXPECT_EQ(run("SELECT v FROM " + table + " WHERE k = 7 ALLOW FILTERING").body.find(R"("value":"a")"),
            std::string::npos);

  // Sorting needs two things: a clustering column, and a filter that fixes the partition key. The
  // first case has both, the second sorts by a regular column, and the third has no matches member
  // and so spans partitions. Row x would appear in the first answer if the filter were lost.
  const struct {
    const char* what;
    std::string request;  // the page request's sort and filter members
    const char* answer;   // the v texts in order, or a part of the refusal
    bool refused;
  } cases[] = {
      {"a clustering column in one partition",
       R"("sort":{"column":"c","descending":true},"matches":[{"column":"k","value":"1"}])",
       "c,b,a", false},
      {"a regular column", R"("sort":{"column":"v","descending":false},"matches":[{"column":"k","value":"1"}])",
       "Sorting by `v` is not available: Cassandra sorts rows only by the clustering columns (c).",
       true},
      {"across partitions", R"("sort":{"column":"c","descending":false})",
       "Sorting by `c` is not available until the filter sets every partition key column (k) to "
       "one value",
       true},
  };
  // A refused request is checked by status and by part of its message and then skipped, since it
  // has no rows to read.
  for (const auto& c : cases) {
    Answer page = ipc("table_page", R"({"sessionId":")" + sid + R"(","request":{"object":)" +
                                        object + R"(,"offset":0,"limit":50,)" + c.request + "}}");
    if (c.refused) {
      EXPECT_EQ(page.status, 400u) << c.what << ": " << page.body;
      EXPECT_NE(page.body.find(c.answer), std::string::npos) << c.what << ": " << page.body;
      continue;
    }
    ASSERT_EQ(page.status, 200u) << c.what << ": " << page.body;
    std::string got;
    // This table has one clustering column fewer than the one in the previous test, so v is at
    // index 2.
    for (const auto& row : page.value.find("rows")->items())
      got += (got.empty() ? "" : ",") + row.items().at(2).find("value")->as_string();
    EXPECT_EQ(got, c.answer) << c.what << ": " << page.body;
  }
  EXPECT_EQ(ipc("disconnect", R"({"sessionId":")" + sid + R"("})").status, 200u);
  EXPECT_EQ(ipc("delete_connection", R"({"id":")" + id + R"("})").status, 200u);
}

}  // namespace
