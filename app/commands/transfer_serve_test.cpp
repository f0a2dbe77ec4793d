// Black-box test of the transfer commands: starts the real binary in serve
// mode, saves a connection (SQLite, and PostgreSQL when the test peers run),
// and exports, previews and imports over HTTP.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json/json.h"
#include "core/profile/conn_config.h"
#include "testing/peers.h"
#include "testing/serve_fixture.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Drives the transfer commands through HTTP requests, with each test getting its own server from
// SetUp. open() starts a session and keeps its id in sid_, and ipc() then adds that id to any
// command that names no session, so open() has to come before sql(), round() and the rest. round()
// and cancel_reaches_server() hold scenarios that several engines share, while the tests prepare
// the tables and connections for them. With no direct database connection here, table contents are
// checked by exporting a count to a JSON file and reading it back, or through cell() on a second
// session.
struct Answer {
  unsigned status = 0;
  json value;
};

// Binary mode keeps line ends as written, so sizes and exact texts can be compared. A file that
// cannot be opened reads as an empty string.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class TransferServeTest : public zv::testing::ServeFixture {
 protected:
  void SetUp() override { start_server(keyring_env()); }

  // A sessionId already in args wins over sid_, which is how cell() reaches another session. The
  // arguments are a copy, so the caller's object does not gain the id.
  Answer ipc(const std::string& command, json args) {
    if (!sid_.empty() && !args.contains("sessionId")) args["sessionId"] = sid_;
    // The base class has to be named: this overload hides the inherited one, and an unqualified
    // call would find itself.
    const zv::testing::ServeAnswer a = ServeFixture::ipc(command, args.dump());
    // Parsing without exceptions turns a body that is not JSON into a discarded value, so the
    // caller's status check fails with a message instead of the parse throwing.
    return Answer{a.status, json::parse(a.body, nullptr, false)};
  }

  // The helpers with ASSERT lines return void, as GoogleTest requires. A failed one ends the
  // helper itself, not the test that called it.
  void open(const zv::core::ConnConfig& config, std::optional<std::string> password) {
    sid_ = open_session({.name = "Transfer DB",
                         .config = config,
                         .environment = "Development",
                         .password = password});
    ASSERT_FALSE(sid_.empty());
  }

  // The confirmation is sent along from the start, so a statement that would otherwise be answered
  // with a question runs at once.
  void sql(const std::string& text) {
    Answer ran = ipc("run_sql", {{"sql", text}, {"confirmation", {{"acknowledged", true}}}});
    ASSERT_EQ(ran.status, 200u) << ran.value.dump();
    ASSERT_EQ(ran.value["status"], "done") << ran.value.dump();
    // The command can be done while a single statement in it failed, so the error of each outcome
    // is looked at too.
    for (const json& o : ran.value["value"]["outcomes"]) ASSERT_TRUE(o["error"].is_null()) << o.dump();
  }

  // The first cell of `text` run on session `on`, as text.
  std::string cell(const std::string& on, const std::string& text) {
    // Failures come back as text starting with "error: ", which equals neither "0" nor "1". The
    // polling loop below therefore simply asks again.
    Answer ran = ipc("run_sql", {{"sessionId", on}, {"sql", text}});
    if (ran.status != 200u || ran.value["status"] != "done") return "error: " + ran.value.dump();
    return ran.value["value"]["outcomes"][0]["result"]["rows"][0][0]["value"].get<std::string>();
  }

  // An export of `slow` is cancelled once its statement runs on the server
  // (`running` counts it, run on a second session): the export answers
  // cancelled long before the statement would have ended, saying what became
  // of its file, and the statement is gone from the server by then.
  void cancel_reaches_server(const zv::core::ConnConfig& config,
                             std::optional<std::string> password, const std::string& slow,
                             const std::string& running) {
    using Clock = std::chrono::steady_clock;
    open(config, password);
    // The first session is taken up by the slow export, so the server is watched from a second
    // one.
    const std::string watcher =
        open_session({.name = "Watcher", .config = config, .password = password});
    ASSERT_FALSE(watcher.empty());
    const fs::path file = dir_ / "slow.csv";
    // The tests call this twice in the same directory, and the closing export of the first pass
    // leaves slow.csv behind. Without the removal, the check that no file exists would find the
    // old one.
    fs::remove(file);
    Answer exported;
    // The request blocks until the export ends, so it needs a thread of its own. That thread
    // writes exported, which may be read only after join(); sid_ is read by both threads and must
    // not change meanwhile.
    std::thread job([&] {
      exported = ipc("export_data", {{"source", {{"type", "query"}, {"sql", slow}}},
                                     {"format", "csv"},
                                     {"path", file.string()},
                                     {"jobId", "slow1"}});
    });
    const Clock::time_point until = Clock::now() + std::chrono::seconds(15);
    // Cancelling before the statement has reached the server would show nothing about stopping it
    // there, so the loop waits up to 15 seconds for the watcher to see it.
    while (cell(watcher, running) != "1" && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (cell(watcher, running) != "1") {
      (void)ipc("cancel_transfer", {{"jobId", "slow1"}});
      // A std::thread destroyed while still joinable ends the whole process, so the job is
      // cancelled and joined before FAIL returns. The join also makes exported readable for the
      // message.
      job.join();
      FAIL() << "the export's statement never ran: " << exported.value.dump();
    }
    const Clock::time_point cancelled = Clock::now();
    // This is an EXPECT on purpose of order: an ASSERT would return here with the thread not yet
    // joined.
    EXPECT_EQ(ipc("cancel_transfer", {{"jobId", "slow1"}}).value, json(true));
    job.join();
    // The statement sleeps 20 s: an answer well before that came from the cancel.
    EXPECT_LT(Clock::now() - cancelled, std::chrono::seconds(10));
    EXPECT_EQ(exported.status, 400u) << exported.value.dump();
    EXPECT_EQ(exported.value["kind"], "cancelled") << exported.value.dump();
    EXPECT_EQ(exported.value["message"],
              "The export was cancelled. The partial file was removed; nothing was written to " +
                  file.string() + ".");
    // The export's answer alone could come from a client that merely stopped waiting. Asking the
    // server shows that the statement itself has ended.
    EXPECT_EQ(cell(watcher, running), "0") << "the statement still runs on the server";
    EXPECT_FALSE(fs::exists(file));
    // The session goes on: the next export of it works.
    Answer again = ipc("export_data", {{"source", {{"type", "query"}, {"sql", "select 1 as n"}}},
                                       {"format", "csv"},
                                       {"path", file.string()},
                                       {"jobId", "slow2"}});
    EXPECT_EQ(again.status, 200u) << again.value.dump();
  }

  // Export, preview and import back, on `src` (id, name: 1000 rows) and an empty `dst` of the same shape.
  void round(const json& src, const json& dst) {
    const fs::path csv = dir_ / "out.csv";
    // The sort fixes the row order, and the check of the file's first lines depends on it.
    Answer exported = ipc("export_data", {{"source", {{"type", "table"}, {"object", src}, {"sort", {{"column", "id"}, {"descending", false}}}}},
                                          {"format", "csv"}, {"path", csv.string()}, {"jobId", "e1"}});
    ASSERT_EQ(exported.status, 200u) << exported.value.dump();
    EXPECT_EQ(exported.value["rows"], 1000);
    EXPECT_EQ(exported.value["bytes"], fs::file_size(csv));
    EXPECT_TRUE(read(csv).starts_with("id,name\n1,n1\n2,n2\n"));
    // The same command answers true for a running export in cancel_reaches_server(); e1 has
    // already finished, so there is nothing left to cancel.
    EXPECT_EQ(ipc("cancel_transfer", {{"jobId", "e1"}}).value, json(false));

    Answer relative = ipc("export_data", {{"source", {{"type", "query"}, {"sql", "select 1"}}}, {"format", "csv"},
                                          {"path", "out.csv"}, {"jobId", "e2"}});
    EXPECT_EQ(relative.status, 400u);
    EXPECT_EQ(relative.value["message"], "Choose a file with the file dialog.");
    // The same refusal is expected on both engines, though only the SQLite test creates a table
    // called t. It has to come from looking at the statement, not from running it.
    Answer writes = ipc("export_data", {{"source", {{"type", "query"}, {"sql", "delete from t"}}}, {"format", "json"},
                                        {"path", (dir_ / "w.json").string()}, {"jobId", "e3"}});
    EXPECT_EQ(writes.value["message"], "Only read-only statements can be exported.");
    EXPECT_FALSE(fs::exists(dir_ / "w.json"));

    // A CSV source names its options: without them it is refused, not read with guesses.
    for (const char* command : {"import_preview", "import_data"}) {
      // One set of arguments serves both commands. The mapping is empty as well, but the missing
      // options are what the answer must name.
      Answer bare = ipc(command, {{"object", dst}, {"source", {{"type", "csv"}, {"path", csv.string()}}},
                                  {"mapping", json::array()}, {"jobId", "i0"}});
      EXPECT_EQ(bare.status, 400u) << command << ": " << bare.value.dump();
      EXPECT_NE(bare.value.dump().find("missing field `options`"), std::string::npos) << bare.value.dump();
    }
    // An empty options object is enough: the field has to be present, and what it leaves out takes
    // defaults, under which the first line is read as headers.
    Answer preview =
        ipc("import_preview", {{"source", {{"type", "csv"}, {"path", csv.string()}, {"options", json::object()}}}});
    ASSERT_EQ(preview.status, 200u) << preview.value.dump();
    EXPECT_EQ(preview.value["headers"], json::array({"id", "name"}));
    // The preview stops at 20 of the 1000 rows, and its cells are plain text, so the id comes back
    // as "1".
    EXPECT_EQ(preview.value["rows"].size(), 20u);
    EXPECT_EQ(preview.value["rows"][0], json::array({"1", "n1"}));

    json mapping = json::array({{{"column", "id"}, {"field", 0}}, {{"column", "name"}, {"field", 1}}});
    // 1000 is no multiple of 300: after three full lots, 100 rows remain, and the count below
    // shows that they were written too.
    Answer imported = ipc("import_data", {{"object", dst}, {"source", {{"type", "csv"}, {"path", csv.string()}, {"options", json::object()}}},
                                          {"mapping", mapping}, {"options", {{"commit_rows", 300}}}, {"jobId", "i1"}});
    ASSERT_EQ(imported.status, 200u) << imported.value.dump();
    ASSERT_EQ(imported.value["status"], "done") << imported.value.dump();
    EXPECT_EQ(imported.value["value"]["rows"], 1000);
    EXPECT_EQ(imported.value["value"]["stopped"], false);

    const fs::path back = dir_ / "back.json";
    // The table name goes into the query bare, without quotes or schema, so dst must have a plain
    // name that the session finds by itself.
    Answer again = ipc("export_data", {{"source", {{"type", "query"}, {"sql", "select count(*) as n from " + dst["name"].get<std::string>()}}},
                                       {"format", "json"}, {"path", back.string()}, {"jobId", "e4"}});
    ASSERT_EQ(again.status, 200u) << again.value.dump();
    // The whole file is compared, layout included. The count is a 64-bit number and is written as
    // a string.
    EXPECT_EQ(read(back), "[\n  {\"n\":\"1000\"}\n]\n");
  }

  // Empty until open() succeeds. GoogleTest builds a new fixture object for each test, so no id
  // carries over, while a second open() within a test replaces the first id.
  std::string sid_;
};

TEST_F(TransferServeTest, Sqlite) {
  zv::core::ConnConfig config;
  config.engine = zv::core::EngineKind::sqlite;
  config.database = (dir_ / "x.db").string();
  // SQLite takes an existing file of zero bytes as a new, empty database, so this is all the
  // preparation the connection needs.
  std::ofstream(config.database).close();
  open(config, std::nullopt);
  sql("create table t (id integer primary key, name text)");
  // The recursion stops at 1000 and yields n1 to n1000, the rows whose count and first lines
  // round() checks.
  sql("with recursive n(i) as (select 1 union all select i + 1 from n where i < 1000) insert into t select i, 'n' || i from n");
  sql("create table t_copy (id integer primary key, name text)");
  // SQLite calls the opened file's database main and has no schema level below it, hence the null.
  round({{"kind", "table"}, {"database", "main"}, {"schema", nullptr}, {"name", "t"}},
        {{"kind", "table"}, {"database", "main"}, {"schema", nullptr}, {"name", "t_copy"}});
}

TEST_F(TransferServeTest, SqliteFileBackupAndRestore) {
  zv::core::ConnConfig config;
  config.engine = zv::core::EngineKind::sqlite;
  config.database = (dir_ / "live.db").string();
  std::ofstream(config.database).close();
  open(config, std::nullopt);
  sql("create table t (id integer primary key)");
  sql("insert into t values (1), (2), (3)");
  const fs::path copy = dir_ / "copy.db";
  // The order carries the proof: back up three rows, delete them, restore, and count three again.
  Answer backup = ipc("backup_database", {{"options", {{"format", "file"}}}, {"path", copy.string()}, {"jobId", "b"}});
  ASSERT_EQ(backup.status, 200u) << backup.value.dump();
  // This backup involves no external program, so there is no tool to name.
  EXPECT_EQ(backup.value["tool"], nullptr);
  EXPECT_EQ(backup.value["objects"], 0);
  EXPECT_EQ(backup.value["bytes"], fs::file_size(copy));
  // Without the delete, the final count of 3 would hold even if the restore did nothing.
  sql("delete from t");
  // The first request carries no confirmation and gets a question back, still with status 200, so
  // status in the body is what tells the two outcomes apart. The same request with the
  // acknowledgement then does the work.
  Answer ask = ipc("restore_database", {{"options", json::object()}, {"path", copy.string()}, {"jobId", "r"}});
  ASSERT_EQ(ask.status, 200u) << ask.value.dump();
  EXPECT_EQ(ask.value["status"], "needs_confirmation");
  EXPECT_EQ(ask.value["request"]["title"], "Restore into main?");
  Answer restored = ipc("restore_database", {{"options", json::object()}, {"path", copy.string()}, {"jobId", "r"},
                                             {"confirmation", {{"acknowledged", true}}}});
  ASSERT_EQ(restored.status, 200u) << restored.value.dump();
  ASSERT_EQ(restored.value["status"], "done") << restored.value.dump();
  const fs::path back = dir_ / "n.json";
  // The count runs on the session opened before the restore, so that session has to see the
  // restored rows.
  Answer count = ipc("export_data", {{"source", {{"type", "query"}, {"sql", "select count(*) as n from t"}}},
                                     {"format", "json"}, {"path", back.string()}, {"jobId", "e"}});
  ASSERT_EQ(count.status, 200u) << count.value.dump();
  EXPECT_EQ(read(back), "[\n  {\"n\":\"3\"}\n]\n");
}

TEST_F(TransferServeTest, Postgres) {
  const auto pg = zv::testing::PgPeer::from_env();
  ZV_REQUIRE_PEER(pg);
  if (!std::getenv("ZV_KEYRING_BUS")) ZV_PEER_SKIP() << "the keyring peer keeps the saved password";
  const zv::core::ConnConfig config = peer_config(zv::core::EngineKind::postgres, *pg);
  open(config, pg->password);
  // The tables go into the shared public schema, so the process id keeps runs apart. The drop
  // below clears what an earlier run with the same id may have left.
  const std::string t = "xfer_serve_" + std::to_string(getpid());
  sql("drop table if exists " + t + ", " + t + "_copy");
  sql("create table " + t + " (id integer primary key, name text)");
  sql("insert into " + t + " select i, 'n' || i from generate_series(1, 1000) i");
  sql("create table " + t + "_copy (id integer primary key, name text)");
  round({{"kind", "table"}, {"database", pg->database}, {"schema", "public"}, {"name", t}},
        {{"kind", "table"}, {"database", pg->database}, {"schema", "public"}, {"name", t + "_copy"}});
  sql("drop table " + t + ", " + t + "_copy");
}

// JSON values keep their own text out to a JSON file and back in: every
// digit of a long number, and a number beyond a double's range. The json
// column keeps the text as written, jsonb as the server writes it.
TEST_F(TransferServeTest, PostgresJsonValuesRoundTrip) {
  const auto pg = zv::testing::PgPeer::from_env();
  ZV_REQUIRE_PEER(pg);
  if (!std::getenv("ZV_KEYRING_BUS")) GTEST_SKIP() << "the keyring peer keeps the saved password";
  open(peer_config(zv::core::EngineKind::postgres, *pg), pg->password);
  const std::string t = "xfer_json_" + std::to_string(getpid());
  sql("drop table if exists " + t + ", " + t + "_copy");
  sql("create table " + t + " (id integer primary key, j json, jb jsonb)");
  sql("create table " + t + "_copy (id integer primary key, j json, jb jsonb)");
  // As a double, the second value would shrink to 0.1, and 1e400 lies beyond the largest double,
  // about 1.8e308. The last value puts that number inside an array.
  const std::vector<std::string> values = {"123456789012345678901234567890123456789",
                                           "0.1000000000000000000001", "1e400", "[1e400]"};
  // The values are pasted between single quotes, so none of them may contain one. The ids run from
  // 0 to 3.
  for (std::size_t i = 0; i < values.size(); ++i)
    sql("insert into " + t + " values (" + std::to_string(i) + ", '" + values[i] + "', '" +
        values[i] + "')");
  const json src = {{"kind", "table"}, {"database", pg->database}, {"schema", "public"}, {"name", t}};
  const json dst = {{"kind", "table"}, {"database", pg->database}, {"schema", "public"}, {"name", t + "_copy"}};
  const fs::path file = dir_ / "values.json";
  Answer exported = ipc("export_data", {{"source", {{"type", "table"}, {"object", src}, {"sort", {{"column", "id"}, {"descending", false}}}}},
                                        {"format", "json"}, {"path", file.string()}, {"jobId", "j1"}});
  ASSERT_EQ(exported.status, 200u) << exported.value.dump();
  const std::string text = read(file);
  // The colon right before the value and the comma right after it show that the number is unquoted
  // and complete. The comma is there because jb follows j in each row.
  for (const std::string& v : values)
    EXPECT_NE(text.find("\"j\":" + v + ","), std::string::npos) << v << " in " << text;
  // Neither column may fall back to writing the large number as a string.
  EXPECT_EQ(text.find("\"1e400\""), std::string::npos) << text;

  json mapping = json::array();
  // JSON rows are matched by member name, so key is set and field is null, the reverse of the CSV
  // mapping in round().
  for (const char* c : {"id", "j", "jb"}) mapping.push_back({{"column", c}, {"field", nullptr}, {"key", c}});
  Answer imported = ipc("import_data", {{"object", dst}, {"source", {{"type", "json"}, {"path", file.string()}}},
                                        {"mapping", mapping}, {"jobId", "j2"}});
  ASSERT_EQ(imported.status, 200u) << imported.value.dump();
  ASSERT_EQ(imported.value["status"], "done") << imported.value.dump();
  EXPECT_EQ(imported.value["value"]["rows"], 4) << imported.value.dump();
  // The copy holds the same texts: compared by the server, not through doubles.
  const fs::path diff = dir_ / "diff.json";
  // The json column is compared as text, which keeps the spelling, and jsonb by its own equality.
  // A row lost or changed on the way drops out of the join, so only four intact rows give 4.
  Answer compared = ipc("export_data", {{"source", {{"type", "query"}, {"sql",
                            "select count(*) as n from " + t + " a join " + t + "_copy b using (id) "
                            "where a.j::text = b.j::text and a.jb = b.jb"}}},
                                        {"format", "json"}, {"path", diff.string()}, {"jobId", "j3"}});
  ASSERT_EQ(compared.status, 200u) << compared.value.dump();
  EXPECT_EQ(read(diff), "[\n  {\"n\":\"4\"}\n]\n");
  sql("drop table " + t + ", " + t + "_copy");
}

TEST_F(TransferServeTest, PostgresCancelStopsTheExportStatement) {
  const auto pg = zv::testing::PgPeer::from_env();
  ZV_REQUIRE_PEER(pg);
  if (!std::getenv("ZV_KEYRING_BUS")) ZV_PEER_SKIP() << "the keyring peer keeps the saved password";
  // One statement that sends nothing until it ends, one that sends rows slowly.
  for (const char* slow : {"select pg_sleep(20) as zv_slow_export",
                           "select i as zv_slow_export, pg_sleep(0.02) from generate_series(1, 1000) i"}) {
    SCOPED_TRACE(slow);
    // The server lists the watcher's own query as active too. Its pattern is joined from two
    // pieces, so its text does not contain the name in one run and it does not count itself. The
    // state filter is needed because an idle session still shows its last query.
    cancel_reaches_server(peer_config(zv::core::EngineKind::postgres, *pg), pg->password, slow,
                          "select count(*) from pg_stat_activity where state = 'active' and "
                          "query like '%zv_slow_' || 'export%'");
  }
}

TEST_F(TransferServeTest, MariadbCancelStopsTheExportStatement) {
  const auto maria = zv::testing::MariaDbPeer::from_env();
  ZV_REQUIRE_PEER(maria);
  if (!std::getenv("ZV_KEYRING_BUS")) ZV_PEER_SKIP() << "the keyring peer keeps the saved password";
  // Both statements last about 20 seconds: one sleeps in a single call, the other 0.02 seconds for
  // each of the 1000 rows of MariaDB's sequence table.
  for (const char* slow : {"select sleep(20) as zv_slow_export",
                           "select seq as zv_slow_export, sleep(0.02) from seq_1_to_1000"}) {
    SCOPED_TRACE(slow);
    // No state filter is needed here, since info is NULL for a connection that runs nothing.
    // concat keeps the watcher's own text from matching the pattern.
    cancel_reaches_server(peer_config(zv::core::EngineKind::mariadb, *maria), maria->password, slow,
                          "select count(*) from information_schema.processlist where "
                          "info like concat('%zv_slow_', 'export%')");
  }
}

}  // namespace
