// The catalog's and the monitor's statements as sent, against scripted
// answers: texts, parameters and settings are kept in
// testdata/catalog_statements.txt (ZV_UPDATE_GOLDEN=1 rewrites it), which the
// peer test runs on chDB. Also the snapshot's reading of process rows.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/profile/conn_config.h"
#include "engines/clickhouse/session.h"
#include "testing/catalog_json.h"
#include "testing/fake_http/fake_http.h"
#include "testing/peers.h"

namespace zv::engines::clickhouse {
namespace {

namespace fh = zv::testing::fake_http;
using core::ObjectKind;
using core::ObjectRef;

// Builds an answer in the compact JSON shape the client reads: a line of column names, a line of
// types, then one line per row. For two columns it starts with `["c0","c1"]` and
// `["String","String"]`. Each given line must already be a JSON array with that many cells; no
// lines make a valid empty result.
fh::Reply rows(std::size_t columns, const std::vector<std::string>& lines) {
  std::string names = "[", types = "[";
  for (std::size_t i = 0; i < columns; ++i) {
    names += (i ? ",\"c" : "\"c") + std::to_string(i) + "\"";
    types += i ? ",\"String\"" : "\"String\"";
  }
  std::string body = names + "]\n" + types + "]\n";
  for (const auto& l : lines) body += l + "\n";
  return fh::Reply::text(200, body);
}

// A fake ClickHouse server that picks its answer from the text of the statement. The route's
// handler keeps a pointer to this object, so the object must stay where it was built for as long
// as requests can arrive.
struct Scripted {
  std::unique_ptr<fh::Server> server = fh::Server::start({});
  // Read anew at each matching request, so a test may fill it after construction, provided it does
  // so before taking the snapshot.
  std::vector<std::string> processes;

  Scripted() {
    server->route("POST", "/", [this](const fh::Request& r) {
      // The first match wins. Statements that match nothing get one column and no rows, which is
      // enough when only the text sent is of interest.
      const std::string& q = r.body;
      if (q.starts_with("SELECT version()")) return rows(4, {R"(["26.5.1.1","zv","zv_test","0"])"});
      if (q.starts_with("USE ")) return fh::Reply::text(200, "");
      if (q.find("FROM system.processes WHERE query_id <>") != std::string::npos)
        return rows(7, processes);
      // The five cells follow the column order of `kTableBaseStatement`. Without this row the
      // lookup of a table would end in a not-found error, and later statements would not be sent.
      if (q.find("AND database = {db:String} AND name = {t:String}") != std::string::npos)
        return rows(5, {R"(["zv_test","zv_numbers","MergeTree","5",""])"});
      // A count of one makes the functions group appear among a database's children.
      if (q.starts_with("SELECT toString(count()) FROM system.functions"))
        return rows(1, {R"(["1"])"});
      if (q.starts_with("SELECT create_")) return rows(1, {R"x(["CREATE TABLE x (a UInt8)"])x"});
      if (q.starts_with("SELECT expr, type_full")) return rows(3, {R"x(["b","set(100)","1"])x"});
      if (q.starts_with("SELECT arrayStringConcat"))
        return rows(3, {R"(["zv_test","zv_numbers","SELECT n FROM zv_test.zv_numbers"])"});
      return rows(1, {});
    });
  }

  // Points a connection at the fake server's own port, with TLS off because it is plain HTTP on
  // the local host.
  core::ConnectionRequest request() const {
    auto p = std::make_shared<core::ConnConfig>();
    p->engine = core::EngineKind::clickhouse;
    p->host = "127.0.0.1";
    p->port = server->port();
    p->username = "zv";
    p->database = "zv_test";
    p->ssl_mode = core::SslMode::disable;
    p->connect_timeout_secs = 5;
    core::ConnectionRequest req;
    req.profile = p;
    req.password = "pw";
    return req;
  }
};

// One block per statement: "# what", the text, then the request's settings
// and parameters as sent (still encoded), one per line.
std::string describe(const std::string& what, const std::vector<fh::Request>& requests) {
  std::string out;
  for (const auto& r : requests) {
    out += "# " + what + "\n" + r.body + "\n";
    // Only these keys reach the golden text; any other request parameter can change without
    // touching the file. `session_id` is among them, so a statement that moved into or out of the
    // session would show up as a difference.
    for (const auto& [k, v] : r.query)
      if (k == "readonly" || k == "max_execution_time" || k == "session_id" || k == "database" ||
          k.starts_with("param_"))
        out += "  " + k + "=" + v + "\n";
    out += "\n";
  }
  return out;
}

TEST(ClickHouseCatalogStatements, MatchTheGoldenFile) {
  Scripted s;
  auto opened = ClickHouseSession::open(s.request());
  ASSERT_TRUE(opened) << opened.error().message;
  auto& session = **opened;
  const ObjectRef db{ObjectKind::database, "zv_test", std::nullopt, "zv_test", std::nullopt};
  const ObjectRef table{ObjectKind::table, "zv_test", std::nullopt, "zv_numbers", std::nullopt};
  const ObjectRef view{ObjectKind::view, "zv_test", std::nullopt, "zv_numbers", std::nullopt};
  const ObjectRef group{ObjectKind::group, "zv_test", std::nullopt, "functions", std::nullopt};
  const ObjectRef function{ObjectKind::function, "zv_test", std::nullopt, "zv_f", std::nullopt};
  const ObjectRef index{ObjectKind::index, "zv_test", std::nullopt, "ix", "zv_numbers"};

  std::string out;
  // Starts after the requests that opening the session made, so those stay out of the golden text.
  std::size_t seen = s.server->transcript().size();
  // Runs one call and records just the requests it added to the transcript. A call that sends
  // several statements yields several blocks under the same title.
  const auto step = [&](const std::string& what, const auto& call) {
    const auto r = call();
    EXPECT_TRUE(r.has_value()) << what << ": " << (r ? "" : r.error().message);
    const auto all = s.server->transcript();
    out += describe(what, {all.begin() + static_cast<std::ptrdiff_t>(seen), all.end()});
    seen = all.size();
  };
  step("databases", [&] { return session.list_children(std::nullopt); });
  step("children of a database", [&] { return session.list_children(db); });
  step("children of a table", [&] { return session.list_children(table); });
  step("children of the functions group", [&] { return session.list_children(group); });
  // The underscore and percent sign put the escaping on record, and 5000 shows the cap: the
  // statement sent carries LIMIT 1000.
  step("search", [&] { return session.search_objects("a_b%", 5000); });
  step("structure", [&] { return session.table_structure(table); });
  step("row count", [&] { return session.row_count(table); });
  step("table definition", [&] { return session.table_ddl(table); });
  step("function definition", [&] { return session.table_ddl(function); });
  step("index definition", [&] { return session.table_ddl(index); });
  step("dependencies", [&] { return session.object_dependencies(view); });
  step("schema model", [&] { return session.schema_model("zv_test", std::nullopt); });
  core::Monitor* m = session.monitor();
  step("snapshot", [&] { return m->snapshot(5); });
  step("settings", [&] { return m->server_settings("max_%"); });
  step("largest tables", [&] { return m->largest_tables("zv_test", 5000); });
  step("kill lookup", [&] {
    // No running statement is scripted: the lookup alone is sent.
    auto r = m->kill("42", false);
    // `step` expects a result with a value, so the error of a query that is no longer running is
    // turned into one.
    return r ? r : core::Result<bool>(r.error().message == "The query has already finished.");
  });

  const std::filesystem::path golden =
      zv::testing::source_root() / "engines" / "clickhouse" / "testdata" / "catalog_statements.txt";
  // Only the exact value `1` rewrites the file, and the test then returns without comparing
  // anything.
  if (const char* update = std::getenv("ZV_UPDATE_GOLDEN"); update && std::string(update) == "1") {
    std::ofstream(golden, std::ios::binary) << out;
    return;
  }
  EXPECT_EQ(zv::testing::read_file(golden), out) << "golden file " << golden;
}

TEST(ClickHouseMonitorScripted, ThresholdAndCancellingFromProcessRows) {
  Scripted s;
  // pid, user, database, address, elapsed ms, query, is_cancelled
  s.processes = {
      R"(["11","u","zv_test","::1","3001","SELECT 1","0"])",
      R"(["12","u","zv_test","::1","3000","SELECT 2","1"])",
      R"(["x",null,"","::1","","",null])",
  };
  auto opened = ClickHouseSession::open(s.request());
  ASSERT_TRUE(opened) << opened.error().message;
  // The limit is given in seconds and the rows in milliseconds, so 3 stands against 3000.
  auto snap = (*opened)->monitor()->snapshot(3);
  ASSERT_TRUE(snap) << snap.error().message;
  // The third row counts although most of its cells are unusable: a bad cell does not drop the
  // process.
  EXPECT_EQ(snap->active_queries, 3);
  EXPECT_EQ(snap->long_running, 1) << "3000 ms is the threshold itself, 3001 ms is past it";
  ASSERT_EQ(snap->processes.size(), 3u);
  EXPECT_EQ(snap->processes[0].state, "running");
  EXPECT_EQ(snap->processes[1].state, "cancelling");
  // `x` is not an integer, so the pid falls back to 0.
  EXPECT_EQ(snap->processes[2].pid, 0);
  // The user is null and the database empty; both come out as absent. The empty elapsed time and
  // query text below are treated the same way.
  EXPECT_FALSE(snap->processes[2].user);
  EXPECT_FALSE(snap->processes[2].database);
  EXPECT_FALSE(snap->processes[2].duration_ms);
  EXPECT_FALSE(snap->processes[2].query);
  // A null cancel flag reads as not cancelled.
  EXPECT_EQ(snap->processes[2].state, "running");
  EXPECT_FALSE(snap->connections) << "the scripted server gives no connection counts";
}

}  // namespace
}  // namespace zv::engines::clickhouse
