// Black-box test of the DuckDB catalog, explain and monitor through serve
// mode: the real binary, a saved connection to a file, the explorer, table,
// query and monitor commands over the HTTP command channel.

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/json/json.h"
#include "core/profile/conn_config.h"
#include "testing/other_user.h"
#include "testing/serve_fixture.h"

namespace {

namespace json = zv::core::json;
using Answer = zv::testing::ServeAnswer;

// Each test keeps the session it is talking to in sid_, and call() sends every command there.
// Tests that need two sessions at once save the first id, point sid_ at the second, and either
// switch back or address the first directly through ipc().
class DuckDbServeTest : public zv::testing::ServeFixture {
 protected:
  // Saves and opens a connection to a fresh file; answers the session id.
  std::string connect_file(const std::string& name) { return connect_to((dir_ / name).string()); }

  // Saves and opens a connection to `database`; answers the session id.
  std::string connect_to(const std::string& database) {
    zv::core::ConnConfig config;
    config.engine = zv::core::EngineKind::duckdb;
    config.database = database;
    return open_session({.name = "Warehouse", .config = config});
  }

  // The rest is raw JSON members pasted in as they are, so callers must quote and escape it
  // themselves. With sid_ "s1" and the rest "limit":5 the body is {"sessionId":"s1","limit":5};
  // with no rest the comma is left out too.
  Answer call(const std::string& command, const std::string& rest) {
    return ipc(command, R"({"sessionId":")" + sid_ + "\"" + (rest.empty() ? "" : "," + rest) + "}");
  }

  // Whether the server has DuckDB's library mapped.
  bool duckdb_mapped() const {
    // Reads the server process's memory map, not the test's own. If the map cannot be read, the
    // loop sees no line and the answer is false.
    std::ifstream maps("/proc/" + std::to_string(pid_) + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
      if (line.find("/libduckdb.so") != std::string::npos) return true;
    }
    return false;
  }

  // Whether every statement of a run went through.
  static bool all_done(const Answer& a) {
    const json::Value* value = a.value.is_object() ? a.value.find("value") : nullptr;
    const json::Value* outcomes = value ? value->find("outcomes") : nullptr;
    // A statement's error is reported inside its outcome, so status 200 alone does not prove
    // success. A run without outcomes counts as failed, so an empty answer cannot pass.
    if (a.status != 200u || !outcomes || outcomes->items().empty()) return false;
    for (const json::Value& o : outcomes->items()) {
      // A missing error and a null error both mean the statement succeeded.
      const json::Value* error = o.find("error");
      if (error && !error->is_null()) return false;
    }
    return true;
  }

  // The texts in the cells of the run's last result.
  static std::vector<std::string> cell_texts(const Answer& a) {
    std::vector<std::string> out;
    const json::Value* value = a.value.is_object() ? a.value.find("value") : nullptr;
    const json::Value* outcomes = value ? value->find("outcomes") : nullptr;
    // An answer of another shape gives an empty list, which the callers' comparisons then report,
    // instead of a crash on a missing member.
    if (!outcomes || outcomes->items().empty()) return out;
    const json::Value* result = outcomes->items().back().find("result");
    const json::Value* rows = result ? result->find("rows") : nullptr;
    if (!rows) return out;
    // Walks the rows with a stack, whatever their nesting. The last value pushed is visited first,
    // so several cells come out in reverse order; callers here ask for a single cell.
    std::vector<const json::Value*> todo{rows};
    while (!todo.empty()) {
      const json::Value* v = todo.back();
      todo.pop_back();
      if (v->is_string()) out.push_back(v->as_string());
      for (const json::Value& item : v->items()) todo.push_back(&item);
      // The "kind" member is text as well and would otherwise be returned as if it were a cell.
      for (const auto& m : v->members())
        if (m.key != "kind") todo.push_back(&m.value);
    }
    return out;
  }

  // The session that call() addresses, read anew at each call.
  std::string sid_;
};

// A sort bigger than the memory it is let use spills, one thread writing the
// spill files DuckDB names after their block sizes.
constexpr std::string_view kSpillingRun =
    R"x("sql":"SET memory_limit = '100MB'; SET threads = 1; )x"
    R"x(SELECT max(h) FROM (SELECT md5(range::varchar) AS h, )x"
    R"x(row_number() OVER (ORDER BY md5(range::varchar)) AS r FROM range(1000000))")x";

// The library is large and most sessions never use it: it loads with the
// first DuckDB session and then stays.
TEST_F(DuckDbServeTest, LoadsDuckDbWithTheFirstSession) {
  // A command that needs no session comes first, so the check below looks at a server that is
  // already answering requests.
  ASSERT_EQ(ipc("list_connections", "{}").status, 200u);
  EXPECT_FALSE(duckdb_mapped());
  sid_ = connect_to(":memory:");
  EXPECT_TRUE(duckdb_mapped());
  Answer one = call("run_sql", R"("sql":"select 41 + 1")");
  // The statement says 41 + 1, so an answer that merely echoed it would not contain 42.
  EXPECT_NE(one.body.find("42"), std::string::npos) << one.body;
  EXPECT_EQ(call("disconnect", "").status, 200u);
  // Closing the last session must not unload the library.
  EXPECT_TRUE(duckdb_mapped());
}

TEST_F(DuckDbServeTest, BrowseExplainAndMonitor) {
  sid_ = connect_file("shop.duckdb");
  // The ids run from 0 to 999 and the names from c0 to c999; the checks below count on ids 3, 4
  // and 5 being there. Orders refers to customers and v_orders reads orders, which gives the model
  // and dependency checks something to find.
  Answer made = call(
      "run_sql",
      R"("sql":"create table customers(id integer primary key, name varchar); )"
      R"(create table orders(id integer primary key, customer_id integer references customers(id)); )"
      R"(create view v_orders as select * from orders; )"
      R"zv(insert into customers select range, 'c' || range from range(1000)")zv");
  ASSERT_EQ(made.status, 200u) << made.body;

  Answer databases = call("list_children", "");
  ASSERT_EQ(databases.status, 200u) << databases.body;
  // The database is named after its file without the extension.
  const json::Value& first = databases.value.items().at(0);
  EXPECT_EQ(first.find("name")->as_string(), "shop");
  EXPECT_TRUE(first.find("current")->as_bool());

  Answer main = call("list_children",
                     R"("parent":{"kind":"schema","database":"shop","schema":null,"name":"main"})");
  ASSERT_EQ(main.status, 200u) << main.body;
  // The tables customers and orders, then the view v_orders: tables are listed before views, which
  // is why index 2 is the view.
  ASSERT_EQ(main.value.items().size(), 3u) << main.body;
  EXPECT_EQ(main.value.items()[2].find("kind")->as_string(), "view");

  // Upper case and only part of a name: it has to match both orders and v_orders.
  Answer found = call("search_objects", R"("query":"ORD")");
  ASSERT_EQ(found.status, 200u) << found.body;
  EXPECT_EQ(found.value.items().size(), 2u) << found.body;

  const std::string orders =
      R"("object":{"kind":"table","database":"shop","schema":"main","name":"orders"})";
  Answer structure = call("table_structure", orders);
  ASSERT_EQ(structure.status, 200u) << structure.body;
  EXPECT_EQ(structure.value.find("row_identity")->items().at(0).as_string(), "id");
  Answer ddl = call("table_ddl", orders);
  ASSERT_EQ(ddl.status, 200u) << ddl.body;
  // Searching backwards from position 0 can only match at the start, so this is a starts-with
  // test.
  EXPECT_EQ(ddl.value.as_string().rfind("CREATE TABLE orders", 0), 0u) << ddl.body;
  Answer deps = call("object_dependencies", orders);
  ASSERT_EQ(deps.status, 200u) << deps.body;
  EXPECT_NE(deps.body.find("v_orders"), std::string::npos) << deps.body;
  Answer model = call("schema_model", R"("database":"")");
  ASSERT_EQ(model.status, 200u) << model.body;
  EXPECT_NE(model.body.find("customer_id"), std::string::npos) << model.body;

  // The grid's road: a page, the count and an edit keyed by the primary key.
  const std::string customers =
      R"({"kind":"table","database":"shop","schema":"main","name":"customers"})";
  // 10 of the 1000 customers, so the page must also report that there are more.
  Answer page =
      call("table_page", R"("request":{"object":)" + customers + R"(,"offset":0,"limit":10})");
  ASSERT_EQ(page.status, 200u) << page.body;
  EXPECT_EQ(page.value.find("rows")->items().size(), 10u) << page.body;
  EXPECT_TRUE(page.value.find("has_more")->as_bool()) << page.body;
  Answer count = call("row_count", R"("object":)" + customers + R"(,"rows":{})");
  ASSERT_EQ(count.status, 200u) << count.body;
  EXPECT_EQ(count.value.find("count")->as_int64(), 1000) << count.body;
  // Key and new value travel as text although id is an integer. The row read "c3" before this.
  Answer edited =
      call("apply_changes", R"("object":)" + customers +
                                R"(,"changes":[{"op":"update","key":[{"column":"id","value":"3"}],)"
                                R"("values":[{"column":"name","value":"renamed"}]}])");
  ASSERT_EQ(edited.status, 200u) << edited.body;
  EXPECT_EQ(edited.value.find("status")->as_string(), "done") << edited.body;
  // Reads the row back through an ordinary query, so the edit is checked in the table and not just
  // in the answer to the save.
  Answer check = call("run_sql", R"("sql":"select name from customers where id = 3")");
  EXPECT_NE(check.body.find("renamed"), std::string::npos) << check.body;
  // A refused save names the change it stopped at, and keeps none of them.
  Answer refused = call(
      "apply_changes",
      R"("object":)" + customers +
          R"(,"changes":[{"op":"update","key":[{"column":"id","value":"3"}],"values":[{"column":"name","value":"kept?"}]},)"
          R"({"op":"update","key":[{"column":"id","value":"4"}],"values":[{"column":"id","value":"5"}]}])");
  EXPECT_EQ(refused.status, 400u) << refused.body;
  // The first change is valid by itself; the second moves id 4 onto 5, which exists, and breaks
  // the primary key. The message therefore counts 2 of 2 and gives the key of the failing row.
  EXPECT_NE(refused.body.find("Change 2 of 2 failed (update id = 4)."), std::string::npos)
      << refused.body;
  // The name is still the one from the earlier save and not "kept?", so the valid first change was
  // undone with the second.
  EXPECT_NE(call("run_sql", R"("sql":"select name from customers where id = 3")").body.find("renamed"),
            std::string::npos);

  // The statement ends in a semicolon, as users type it, and must still be explained. Asking for
  // analyze is what makes an execution time available.
  Answer plan =
      call("explain", R"("sql":"select count(*) from customers where id > 5;","analyze":true)");
  ASSERT_EQ(plan.status, 200u) << plan.body;
  EXPECT_TRUE(plan.value.find("analyzed")->as_bool()) << plan.body;
  EXPECT_TRUE(plan.value.find("plan")->is_object()) << plan.body;
  EXPECT_TRUE(plan.value.find("execution_ms")->is_number()) << plan.body;

  Answer settings = call("server_settings", R"("search":"threads")");
  ASSERT_EQ(settings.status, 200u) << settings.body;
  EXPECT_NE(settings.body.find("\"threads\""), std::string::npos) << settings.body;
  Answer largest = call("largest_tables", R"("database":"","limit":5)");
  ASSERT_EQ(largest.status, 200u) << largest.body;
  EXPECT_NE(largest.body.find("customers"), std::string::npos) << largest.body;

  // While a long statement runs: the monitor shows it and browsing answers.
  std::atomic<bool> finished{false};
  // Written by the runner thread and read only after join(). While the thread runs, the loops
  // below look at nothing but the atomic flag.
  Answer endless;
  std::thread runner([&] {
    // The cross join has 10^15 rows, so the statement does not end by itself within the test and
    // has to be cancelled.
    endless =
        call("run_sql", R"("sql":"select count(*) from range(1000000000) a, range(1000000) b")");
    finished = true;
  });
  bool seen = false;
  // Asks up to 1000 times, 10 ms apart, because the statement may not have started at the first
  // snapshot. It also stops once the runner is done, so a statement that failed early is reported
  // by the check on seen and not after a long wait.
  for (int i = 0; i < 1000 && !seen && !finished; ++i) {
    Answer snap = call("monitor_snapshot", R"("longRunningSecs":1)");
    ASSERT_EQ(snap.status, 200u) << snap.body;
    const json::Value& process = snap.value.find("processes")->items().at(0);
    EXPECT_EQ(process.find("client")->as_string(), "Zorvantis (embedded)");
    seen = process.find("state")->as_string() == "active";
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(seen);
  // The same session answers a browse command before any cancel has been sent, so the running
  // statement does not block it.
  EXPECT_EQ(call("list_children", "").status, 200u);
  // The cancel is repeated until the runner reports back, so one that arrives at a moment when it
  // has no effect does not leave the test waiting in join().
  for (int i = 0; i < 1000 && !finished; ++i) {
    (void)call("cancel_query", "");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  runner.join();
  EXPECT_NE(endless.body.find("cancelled"), std::string::npos) << endless.body;

  EXPECT_EQ(call("disconnect", "").status, 200u);
}

// One file is one database whatever its name: an ATTACH of a hard link to a
// file another session holds is refused, for a file that existed and for one
// the session's own open created. A FIFO is refused at once, never waited on.
TEST_F(DuckDbServeTest, AFileIsKnownByItsIdentityAndAFifoIsRefused) {
  {
    std::ofstream(dir_ / "made.txt") << "x";
  }
  // The two ways a held file can come about: "old" is made and closed by an earlier session, "new"
  // is created by the very session that then holds it.
  const struct {
    const char* held;
    bool exists_first;
  } cases[] = {{"old.duckdb", true}, {"new.duckdb", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held);
    // This session only creates the file. It is closed again so that the next connect finds an
    // existing file that nobody holds.
    if (c.exists_first) {
      const std::string seed = connect_file(c.held);
      ASSERT_FALSE(seed.empty());
      EXPECT_EQ(ipc("disconnect", R"({"sessionId":")" + seed + R"("})").status, 200u);
    }
    sid_ = connect_file(c.held);
    ASSERT_FALSE(sid_.empty());
    Answer made = call("run_sql", R"x("sql":"create table t (i int); insert into t values (1)")x");
    ASSERT_EQ(made.status, 200u) << made.body;
    const std::filesystem::path link = dir_ / (std::string("link-") + c.held);
    // The link has a different path but is the same file, so comparing paths would not recognise
    // it.
    std::filesystem::create_hard_link(dir_ / c.held, link);
    // The first session must stay open during the ATTACH, since it is what the refusal is about.
    // Its id is kept here because sid_ moves on to the second session.
    const std::string held_sid = sid_;
    sid_ = connect_file(std::string("other-") + c.held);
    ASSERT_FALSE(sid_.empty());
    std::string sql;
    // Produces the statement as a quoted, escaped JSON string, ready to follow the "sql" key.
    json::Writer(sql).string("ATTACH '" + link.string() + "' AS linked");
    Answer attached = call("run_sql", R"("sql":)" + sql);
    EXPECT_NE(attached.body.find("is open in another connection"), std::string::npos)
        << attached.body;
    // Both sessions are closed, so the next case starts with no file held.
    EXPECT_EQ(call("disconnect", "").status, 200u);
    EXPECT_EQ(ipc("disconnect", R"({"sessionId":")" + held_sid + R"("})").status, 200u);
  }

  const std::filesystem::path fifo = dir_ / "pipe.duckdb";
  // Opening a FIFO for reading normally blocks until someone opens it for writing, and nobody does
  // here. A server that simply opened the path would hang instead of answering.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  zv::core::ConnConfig config;
  config.engine = zv::core::EngineKind::duckdb;
  config.database = fifo.string();
  // The connection is saved and the connect sent separately, so the refusal itself can be
  // examined.
  const std::string id = save_connection_id({.name = "Pipe", .config = config});
  Answer refused = ipc("connect", R"({"connectionId":")" + id + R"("})");
  EXPECT_EQ(refused.status, 400u) << refused.body;
  EXPECT_EQ(refused.kind(), "invalid_input") << refused.body;
  EXPECT_NE(refused.message().find("Not a regular file"), std::string::npos) << refused.body;
  std::string path;
  json::Writer(path).string(fifo.string());
  // The CSV import reads a path the user names as well, and must turn the same FIFO away with the
  // same kind of error.
  Answer preview = ipc("import_preview", R"({"source":{"type":"csv","path":)" + path +
                                             R"(,"options":{}}})");
  EXPECT_EQ(preview.status, 400u) << preview.body;
  EXPECT_EQ(preview.kind(), "invalid_input") << preview.body;
}

// Two connects at once to a file that does not exist yet, each through its
// own mount of one folder, share one database: after both closed, each one's
// writes are in the file.
TEST_F(DuckDbServeTest, ANewFileOpenedAtOnceThroughTwoMountsIsOneDatabase) {
  namespace fs = std::filesystem;
  const fs::path files = dir_ / "files", mount = dir_ / "mount";
  fs::create_directory(files);
  fs::create_directory(mount);
  // The bind mount shows one folder under two paths, so files/new0.duckdb and mount/new0.duckdb
  // are the same file although neither path is a link.
  if (::mount(files.c_str(), mount.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    ZV_PEER_SKIP() << "the bind mount needs root: " << std::strerror(errno);
  }
  // Takes the mount away on every way out of the test, including an ASSERT that returns early.
  // MNT_DETACH works even while files below it are still open.
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{mount};
  // The race exists only while the file is missing, so each round uses a new name, from new0 to
  // new3.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const std::string name = "new" + std::to_string(round) + ".duckdb";
    std::string ids[2];
    for (int i = 0; i < 2; ++i) {
      zv::core::ConnConfig config;
      config.engine = zv::core::EngineKind::duckdb;
      // Side 0 goes through the folder itself, side 1 through its mount.
      config.database = ((i == 0 ? files : mount) / name).string();
      ids[i] = save_connection_id({.name = "Side " + std::to_string(i), .config = config});
      ASSERT_FALSE(ids[i].empty());
    }
    Answer opened[2];
    {
      // The jthreads join when the block ends, so both answers are complete before they are read.
      // Each thread writes its own element, and i is captured by value because the loop changes
      // it.
      std::vector<std::jthread> connects;
      for (int i = 0; i < 2; ++i)
        connects.emplace_back(
            [&, i] { opened[i] = ipc("connect", R"({"connectionId":")" + ids[i] + R"("})"); });
    }
    std::string sids[2];
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(opened[i].status, 200u) << opened[i].body;
      sids[i] = opened[i].value.find("session_id")->as_string();
    }
    // Runs a statement on one side and checks both the status and the body, since a failed
    // statement can come back with status 200.
    auto run = [&](int side, const std::string& sql) {
      std::string quoted;
      json::Writer(quoted).string(sql);
      const Answer a =
          ipc("run_sql", R"({"sessionId":")" + sids[side] + R"(","sql":)" + quoted + "}");
      EXPECT_EQ(a.status, 200u) << a.body;
      EXPECT_EQ(a.body.find("\"error\":{"), std::string::npos) << a.body;
      return a;
    };
    // Side 1 inserts into a table that side 0 has just created, which works only if both connects
    // ended up in one database.
    run(0, "create table t(who varchar)");
    run(1, "insert into t values ('second')");
    run(0, "insert into t values ('first')");
    for (const std::string& sid : sids)
      EXPECT_EQ(ipc("disconnect", R"({"sessionId":")" + sid + R"("})").status, 200u);
    // Opened after both sides closed, so it shows what reached the file. Sorted by name, the rows
    // must read "first,second"; a side whose writes were lost would be missing.
    sid_ = connect_to((files / name).string());
    const Answer both =
        call("run_sql", R"("sql":"select string_agg(who, ',' order by who) from t")");
    EXPECT_NE(both.body.find("first,second"), std::string::npos) << both.body;
    EXPECT_EQ(call("disconnect", "").status, 200u);
  }
}

// A connect and an INSERT as the user makes them: a log link planted in a
// shared folder is refused before DuckDB writes through it, and a folder
// where others can create the log is named in the connect answer.
TEST_F(DuckDbServeTest, APlantedLogIsRefusedAndAnOpenFolderIsNamed) {
  namespace fs = std::filesystem;
  // Giving a link to another user takes root.
  if (::geteuid() != 0) ZV_PEER_SKIP() << "needs root to plant a link as another user";
  const fs::path shared = dir_ / "shared";
  fs::create_directory(shared);
  // Set with chmod because the mode of a newly created folder is cut by the umask. 01777 is the
  // mode of /tmp: anyone may create entries, but not remove those of others.
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const fs::path precious = dir_ / "precious";
  std::ofstream(precious) << "precious";
  const std::string db = (shared / "team.duckdb").string();
  sid_ = connect_to(db);
  ASSERT_FALSE(sid_.empty());
  // The checkpoint and the disconnect leave no log behind, so the name NAME.wal is free for the
  // link planted next.
  ASSERT_EQ(call("run_sql", R"("sql":"create table t as select 1 as x; checkpoint")").status, 200u);
  ASSERT_EQ(call("disconnect", "").status, 200u);
  const std::string wal = db + ".wal";
  ASSERT_EQ(::symlink(precious.c_str(), wal.c_str()), 0);
  // lchown changes the owner of the link itself; chown would follow it and change the file it
  // points at.
  ASSERT_EQ(::lchown(wal.c_str(), zv::testing::kNobodyUid, zv::testing::kNobodyGid), 0);

  zv::core::ConnConfig config;
  config.engine = zv::core::EngineKind::duckdb;
  config.database = db;
  const std::string id = save_connection_id({.name = "Team", .config = config});
  const Answer refused = ipc("connect", R"({"connectionId":")" + id + R"("})");
  EXPECT_EQ(refused.status, 400u) << refused.body;
  EXPECT_EQ(refused.kind(), "invalid_input") << refused.body;
  EXPECT_EQ(refused.message(), wal + " is a link: DuckDB would write its write-ahead log through "
                                     "it. Remove the link to open " + db + " for writing.");
  // Runs only if the connect was wrongly accepted. The insert then makes DuckDB write its log, so
  // the check on the precious file shows whether the link was really followed.
  if (refused.status == 200u) {
    sid_ = refused.value.find("session_id")->as_string();
    call("run_sql", R"x("sql":"insert into t select range from range(1000)")x");
    call("disconnect", "");
  }
  std::ifstream in(precious);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious");

  // A warning is due when others can create files in the folder and the session writes. That
  // covers 0777 and the group-writable 0775; a read-only session, a sticky folder and 0755 get
  // none.
  const struct {
    const char* folder;
    unsigned mode;
    bool read_only;
    bool warned;
  } cases[] = {
      {"open", 0777, false, true},     {"group", 0775, false, true},
      {"open-read", 0777, true, false}, {"sticky", 01777, false, false},
      {"closed", 0755, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const fs::path folder = dir_ / c.folder;
    fs::create_directory(folder);
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    zv::core::ConnConfig at;
    at.engine = zv::core::EngineKind::duckdb;
    at.database = (folder / "w.duckdb").string();
    // A read-only open cannot create the database, so a writable session makes it first and
    // closes.
    if (c.read_only) {
      sid_ = open_session({.name = std::string("Made ") + c.folder, .config = at});
      ASSERT_EQ(call("disconnect", "").status, 200u);
      at.read_only = true;
    }
    sid_ = open_session({.name = c.folder, .config = at});
    ASSERT_FALSE(sid_.empty());
    // The member must be in the answer either way: text when there is something to warn about,
    // null otherwise.
    const json::Value* warning = last_connect_.find("insecure");
    ASSERT_NE(warning, nullptr);
    if (c.warned) {
      ASSERT_TRUE(warning->is_string());
      EXPECT_EQ(warning->as_string(),
                "Other users can create files in " + folder.string() +
                    ", beside this database: they could put files where DuckDB keeps its log. "
                    "Keep the database in a folder only you can write.");
    } else {
      EXPECT_TRUE(warning->is_null());
    }
    EXPECT_EQ(call("disconnect", "").status, 200u);
  }
}

// A connect or an ATTACH at an open database's log, under a second mount of
// its folder or through a hard link, is refused: the log would take that
// file back and lose what was reported saved there.
TEST_F(DuckDbServeTest, TheLogOfAnOpenDatabaseIsRefusedUnderEveryName) {
  namespace fs = std::filesystem;
  const fs::path files = dir_ / "files", mount = dir_ / "mount";
  fs::create_directory(files);
  fs::create_directory(mount);
  if (::mount(files.c_str(), mount.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    ZV_PEER_SKIP() << "the bind mount needs root: " << std::strerror(errno);
  }
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{mount};
  // The function in make runs once the held database is open, and second is the path that must
  // then be refused. The hard link cases need a log that exists, since there is nothing to link
  // otherwise. The mount cases have none, so there the path must be recognised before any log file
  // is there.
  const struct {
    const char* road;
    std::string held;
    bool held_logs;
    std::function<void()> make;
    std::string second;
    bool attach;  // by another session's ATTACH rather than a connect
  } cases[] = {
      {"a second mount", (files / "a.duckdb").string(), false, [] {},
       (mount / "a.duckdb.wal").string(), false},
      {"a hard link", (files / "d.duckdb").string(), true,
       [&] { fs::create_hard_link(files / "d.duckdb.wal", files / "d-link.duckdb"); },
       (files / "d-link.duckdb").string(), false},
      {"a second mount, attached", (files / "b.duckdb").string(), false, [] {},
       (mount / "b.duckdb.wal").string(), true},
      {"a hard link, attached", (files / "e.duckdb").string(), true,
       [&] { fs::create_hard_link(files / "e.duckdb.wal", files / "e-link.duckdb"); },
       (files / "e-link.duckdb").string(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.road);
    sid_ = connect_to(c.held);
    ASSERT_FALSE(sid_.empty());
    // After the checkpoint the row with 1 is in the database file and no log remains.
    ASSERT_EQ(call("run_sql", R"("sql":"create table t as select 1 as x; checkpoint")").status,
              200u);
    // This row is committed but stays in the log, which is exactly what would be lost if the log
    // were opened as a database.
    if (c.held_logs) {
      ASSERT_EQ(call("run_sql", R"x("sql":"insert into t values (2)")x").status, 200u);
    }
    // Makes sure the case is what it claims to be before the links are made: a log exists in the
    // hard link cases only.
    ASSERT_EQ(fs::exists(c.held + ".wal"), c.held_logs);
    c.make();
    const std::string held_sid = sid_;

    const std::string refusal =
        c.second + " is the write-ahead log of " + c.held + ", which is open in this program.";
    if (c.attach) {
      // The second session has an in-memory database, so the ATTACH is the only thing that touches
      // the held one's files.
      sid_ = connect_to(":memory:");
      ASSERT_FALSE(sid_.empty());
      std::string sql;
      // The CREATE TABLE would write to the attached file if the ATTACH got through, so the sum at
      // the end would show the damage as well as the missing message.
      json::Writer(sql).string("ATTACH '" + c.second + "' AS second; "
                               "CREATE TABLE second.lost AS SELECT 7 AS y");
      const Answer attached = call("run_sql", R"("sql":)" + sql);
      EXPECT_NE(attached.body.find(refusal), std::string::npos) << attached.body;
      EXPECT_EQ(call("disconnect", "").status, 200u);
    } else {
      zv::core::ConnConfig config;
      config.engine = zv::core::EngineKind::duckdb;
      config.database = c.second;
      const std::string id =
          save_connection_id({.name = std::string("Log ") + c.road, .config = config});
      const Answer refused = ipc("connect", R"({"connectionId":")" + id + R"("})");
      EXPECT_EQ(refused.status, 400u) << refused.body;
      EXPECT_EQ(refused.message(), refusal);
      // Does the same for a connect that was wrongly accepted: it writes to the file, so that the
      // final sum can show a loss.
      if (refused.status == 200u) {
        sid_ = refused.value.find("session_id")->as_string();
        call("run_sql", R"("sql":"create table lost as select 7 as y")");
        call("disconnect", "");
      }
    }
    sid_ = held_sid;
    // The refusal must leave the held session usable, so it writes one more row before closing.
    EXPECT_EQ(call("run_sql", R"x("sql":"insert into t values (3)")x").status, 200u);
    EXPECT_EQ(call("disconnect", "").status, 200u);
    sid_ = connect_to(c.held);
    const Answer sum = call("run_sql", R"("sql":"select 'sum=' || sum(x) as s from t")");
    // The rows are 1, 2 and 3 where the log was filled, which gives 6, and 1 and 3 elsewhere,
    // which gives 4. The "sum=" prefix keeps a stray digit in the answer from matching.
    EXPECT_NE(sum.body.find(c.held_logs ? "sum=6" : "sum=4"), std::string::npos) << sum.body;
    EXPECT_EQ(call("disconnect", "").status, 200u);
  }
}

// Another user's open folder at NAME.tmp, full of links named as DuckDB's
// spill files and pointing at the user's files, is of no use whether it is
// there at the connect or comes after: a database in a folder others can
// write spills to a private folder of the program's, removed at the
// disconnect, and NAME.tmp is left alone. In the user's own folder DuckDB
// spills to NAME.tmp as it always did.
TEST_F(DuckDbServeTest, ASpillFolderAnotherUserPlantedIsNeverWrittenThrough) {
  namespace fs = std::filesystem;
  if (::geteuid() != 0) ZV_PEER_SKIP() << "needs root to plant links as another user";
  using zv::testing::kNobodyGid;
  using zv::testing::kNobodyUid;
  const fs::path targets = dir_ / "targets";
  fs::create_directory(targets);
  // A 0777 folder of nobody's with a link per spill file name.
  const auto plant = [&](const std::string& db) {
    const std::string tmp = db + ".tmp";
    ASSERT_EQ(::mkdir(tmp.c_str(), 0777), 0);
    ASSERT_EQ(::chown(tmp.c_str(), kNobodyUid, kNobodyGid), 0);
    // The mode given to mkdir is cut by the umask, so it is set again.
    ASSERT_EQ(::chmod(tmp.c_str(), 0777), 0);
    // Eight size names with two numbers each make 16 links, so a spill is met by a link whichever
    // of these names it picks.
    for (const char* size :
         {"DEFAULT", "S32K", "S64K", "S96K", "S128K", "S160K", "S192K", "S224K"}) {
      for (int i = 0; i < 2; ++i) {
        const std::string name = fmt::format("{}-{}", size, i);
        const fs::path target = targets / (fs::path(db).filename().string() + "-" + name);
        std::ofstream(target) << "precious";
        ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
        // For w.duckdb the link duckdb_temp_storage_S32K-0.tmp leads to targets/w.duckdb-S32K-0.
        // With a target of its own per link, a write through any one of them changes a file that
        // is checked.
        const std::string link = fmt::format("{}/duckdb_temp_storage_{}.tmp", tmp, name);
        ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
        ASSERT_EQ(::lchown(link.c_str(), kNobodyUid, kNobodyGid), 0);
      }
    }
  };
  // Compares whole contents, so a target that was truncated, overwritten or appended to counts as
  // damaged. With nothing planted yet the folder is empty and the answer is true.
  const auto targets_intact = [&] {
    for (const auto& e : fs::directory_iterator(targets)) {
      std::ifstream in(e.path());
      if (std::string(std::istreambuf_iterator<char>(in), {}) != "precious") return false;
    }
    return true;
  };
  enum class When { never, before, after };
  const struct {
    const char* road;
    const char* folder;
    unsigned mode;
    When planted;
    bool refused;
    bool spills_beside;  // NAME.tmp, DuckDB's own choice
  } cases[] = {
      {"planted before the connect", "open-a", 0777, When::before, false, false},
      {"planted after the connect", "open-b", 0777, When::after, false, false},
      {"planted after the connect in a sticky folder", "sticky", 01777, When::after, false, false},
      {"the user's own folder", "mine", 0700, When::never, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.road);
    const fs::path folder = dir_ / c.folder;
    fs::create_directory(folder);
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    const std::string db = (folder / "w.duckdb").string();
    if (c.planted == When::before) {
      plant(db);
      // An ASSERT inside the lambda returns only from the lambda, so the test has to stop itself
      // when planting failed.
      if (HasFatalFailure()) return;
    }
    zv::core::ConnConfig config;
    config.engine = zv::core::EngineKind::duckdb;
    config.database = db;
    const std::string id = save_connection_id({.name = c.folder, .config = config});
    const Answer connected = ipc("connect", R"({"connectionId":")" + id + R"("})");
    if (c.refused) {
      EXPECT_EQ(connected.status, 400u) << connected.body;
      EXPECT_EQ(connected.message(),
                db +
                    ".tmp is not a folder of yours that only you can write: DuckDB would keep "
                    "its temporary files there. Remove it to open " +
                    db + " for writing.");
      EXPECT_TRUE(targets_intact());
      continue;
    }
    ASSERT_EQ(connected.status, 200u) << connected.body;
    sid_ = connected.value.find("session_id")->as_string();
    // The folder appears after the connect but before anything has spilled, so a check made only
    // while connecting would not see it.
    if (c.planted == When::after) {
      plant(db);
      if (HasFatalFailure()) return;
    }
    // Asks DuckDB which folder it will really spill to. The path is needed again after the
    // disconnect, when the session can no longer be asked.
    const std::vector<std::string> setting =
        cell_texts(call("run_sql", R"x("sql":"SELECT current_setting('temp_directory')")x"));
    ASSERT_EQ(setting.size(), 1u);
    const std::string spill = setting[0];
    // Every statement of the run must succeed: the targets would also stay intact if the sort had
    // failed before it spilled.
    const Answer spilled = call("run_sql", std::string(kSpillingRun));
    EXPECT_TRUE(all_done(spilled)) << spilled.body.substr(0, 600);
    EXPECT_TRUE(targets_intact()) << "a spill went through another user's link";
    // A path below /proc/self/fd has a meaning only inside the server process, so the test checks
    // the text of the setting and looks for the folder under its ordinary name.
    if (c.spills_beside) {
      // DuckDB's own NAME.tmp, below the folder it was handed.
      EXPECT_TRUE(spill.starts_with("/proc/self/fd/") && spill.ends_with("/w.duckdb.tmp")) << spill;
      EXPECT_TRUE(fs::is_directory(db + ".tmp")) << "the run did not spill";
    } else {
      // The private folder must lie outside the database's folder, where others can create
      // entries.
      EXPECT_EQ(spill.find(folder.string()), std::string::npos) << spill;
      EXPECT_NE(spill.find("/duckdb-"), std::string::npos) << spill;
      struct stat st {};
      // lstat does not follow links, so a link to a folder would fail the directory check.
      ASSERT_EQ(::lstat(spill.c_str(), &st), 0) << spill;
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      // No rights at all for group and others.
      EXPECT_EQ(st.st_mode & 077, 0u);
    }
    ASSERT_EQ(call("disconnect", "").status, 200u);
    // NAME.tmp in the user's own folder is DuckDB's to manage, so only the private folder is
    // required to be gone.
    if (!c.spills_beside) {
      EXPECT_FALSE(fs::exists(spill)) << "the private spill folder stayed";
    }
  }
}

// The user's own link at NAME.wal (a log kept on another disk) is followed,
// and the log is written where it points.
TEST_F(DuckDbServeTest, TheUsersOwnLinkAtTheLogIsFollowed) {
  namespace fs = std::filesystem;
  const fs::path logs = dir_ / "logs";
  fs::create_directory(logs);
  const std::string db = (dir_ / "team.duckdb").string();
  sid_ = connect_to(db);
  ASSERT_FALSE(sid_.empty());
  ASSERT_TRUE(all_done(call("run_sql", R"("sql":"create table t as select 1 as x; checkpoint")")));
  ASSERT_EQ(call("disconnect", "").status, 200u);
  // symlink_status looks at the name itself, so even a link that leads nowhere would count as
  // present. The name has to be free for the link made next.
  ASSERT_FALSE(fs::exists(fs::symlink_status(db + ".wal")));
  // The link's target does not exist yet; DuckDB has to create the log through the link.
  fs::create_symlink(logs / "team.wal", db + ".wal");

  sid_ = connect_to(db);
  ASSERT_FALSE(sid_.empty());
  const Answer inserted =
      call("run_sql", R"x("sql":"insert into t select range from range(1000)")x");
  EXPECT_TRUE(all_done(inserted)) << inserted.body.substr(0, 400);
  // The log must not have been put in place of the link as a regular file.
  EXPECT_TRUE(fs::is_symlink(db + ".wal"));
  // Measured while the session is still open, because closing the database normally checkpoints it
  // and empties or removes the log.
  EXPECT_GT(fs::file_size(logs / "team.wal"), 0u) << "the log was not written through the link";
  // One row from the first session and 1000 from the insert. The count is cast to text because
  // cell_texts() collects only strings.
  EXPECT_EQ(cell_texts(call("run_sql", R"x("sql":"select count(*)::varchar from t")x")),
            std::vector<std::string>{"1001"});
}

// DuckDB has no savepoints, no COMMIT AND CHAIN and no procedures, and its
// DDL stays in the transaction; some errors abort the transaction (only
// ROLLBACK is taken then), others leave it going. After each form the tab
// shows what the database has: a transaction's statements share one id,
// and an aborted one refuses every statement.
TEST_F(DuckDbServeTest, TheTabShowsTheTransactionAsTheDatabaseHasIt) {
  sid_ = connect_file("forms.duckdb");
  // Sends the statement as an escaped JSON string with the confirmation already acknowledged, and
  // returns the parsed answer for tx_of() and database_state() to read.
  auto run = [&](const std::string& sql) {
    json::Value v = call("run_sql", R"("sql":)" + [&] {
                      std::string q;
                      json::write_escaped(q, sql);
                      return q;
                    }() + R"(,"confirmation":{"acknowledged":true})")
                        .value;
    return v;
  };
  // "no answer" matches none of the expected states, so a missing member fails the comparison
  // instead of being followed as a null pointer.
  auto tx_of = [](const json::Value& v) -> std::string {
    const json::Value* value = v.is_object() ? v.find("value") : nullptr;
    const json::Value* tx = value ? value->find("tx") : nullptr;
    return tx && tx->is_string() ? tx->as_string() : "no answer";
  };
  // The database's own state, asked in statements that change nothing.
  auto database_state = [&]() -> std::string {
    std::string ids[2];
    for (std::string& id : ids) {
      const json::Value v = run("SELECT CAST(txid_current() AS VARCHAR)");
      const json::Value& outcome = v.find("value")->find("outcomes")->items()[0];
      // An aborted transaction refuses this query too, so an error means "failed". Otherwise two
      // equal ids mean both queries ran in one open transaction, and different ids mean each had
      // its own.
      if (!outcome.find("error")->is_null()) return "failed";
      id = outcome.find("result")->find("rows")->items()[0].items()[0].find("value")->as_string();
    }
    return ids[0] == ids[1] ? "open" : "auto";
  };
  // The row with 1 is what the duplicate key case collides with later.
  ASSERT_EQ(tx_of(run("CREATE TABLE k (n INTEGER PRIMARY KEY); INSERT INTO k VALUES (1)")), "auto");
  // Steps run in order and only the state after the last one is compared. The last case has no
  // "begin" step: the script opens its own transaction and then fails, and the tab must be back at
  // "auto".
  const struct {
    const char* name;
    std::vector<std::string> steps;  // "begin": the transaction command
    const char* state;               // the database's, which the tab must show
  } cases[] = {
      {"a BEGIN inside the transaction", {"begin", "BEGIN TRANSACTION"}, "failed"},
      {"a savepoint", {"begin", "SAVEPOINT s1"}, "open"},
      {"a release of a savepoint", {"begin", "RELEASE SAVEPOINT s1"}, "open"},
      {"a rollback to a savepoint", {"begin", "ROLLBACK TO SAVEPOINT s1"}, "open"},
      {"DDL", {"begin", "CREATE TABLE made_inside (n INTEGER)"}, "open"},
      {"COMMIT AND CHAIN", {"begin", "COMMIT AND CHAIN"}, "open"},
      {"ROLLBACK AND CHAIN", {"begin", "ROLLBACK AND CHAIN"}, "open"},
      {"END", {"begin", "INSERT INTO k VALUES (2)", "END"}, "auto"},
      {"ABORT", {"begin", "INSERT INTO k VALUES (3)", "ABORT"}, "auto"},
      {"an unknown table", {"begin", "SELECT * FROM nowhere"}, "open"},
      {"a misspelt statement", {"begin", "SELEC 1"}, "open"},
      {"a duplicate key", {"begin", "INSERT INTO k VALUES (1)"}, "failed"},
      {"a script's own transaction", {"BEGIN TRANSACTION; INSERT INTO k VALUES (4); SELEC 1"},
       "auto"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string shown;
    for (const std::string& step : c.steps) {
      if (step == "begin") {
        // Goes through the tab's transaction command, not through SQL text. The answer is a bare
        // JSON string, so its quotes are part of the expected body.
        Answer a = call("transaction", R"("action":"begin")");
        ASSERT_EQ(a.body, R"("open")");
        shown = "open";
      } else {
        shown = tx_of(run(step));
      }
    }
    EXPECT_EQ(shown, c.state);
    // Comparing both with the same expected value also shows that the tab and the database agree.
    EXPECT_EQ(database_state(), c.state);
    // Open and failed transactions both accept a rollback, and each case must leave "auto" behind
    // for the next one. It also undoes the table made in the DDL case.
    if (shown != "auto") {
      EXPECT_EQ(call("transaction", R"("action":"rollback")").body, R"("auto")");
    }
  }
  // What END committed stayed; what ABORT and the failed script held did not.
  const json::Value rows = run("SELECT string_agg(CAST(n AS VARCHAR), ',' ORDER BY n) FROM k");
  // 1 comes from the setup and 2 from the case ended with END. 3 went with ABORT and 4 with the
  // script that failed before committing.
  EXPECT_EQ(rows.find("value")->find("outcomes")->items()[0].find("result")->find("rows")->items()[0]
                .items()[0].find("value")->as_string(),
            "1,2");
  EXPECT_EQ(call("disconnect", "").status, 200u);
}

}  // namespace
