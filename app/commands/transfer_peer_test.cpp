// The transfer commands against a real PostgreSQL server through its engine.

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/commands/backup.h"
#include "app/commands/pg_peer_fixture.h"
#include "app/commands/transfer.h"
#include "app/commands/transfer_test_cases.h"
#include "core/sql/analyze.h"

namespace zv::app {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Runs the shared transfer cases, and several PostgreSQL-only round trips, against a live server
// by calling the commands in process. seed() creates a filled source table and an empty
// destination in the fixture's schema, then ties one TransferEnv and one Caller together; the test
// bodies need that wiring before they use caller. Data leaves through an export into caller.dir,
// comes back through an import or by running the written SQL, and is then compared by queries on
// the server itself. The env and the caller share one events object and point at fixture members,
// so neither may outlive the fixture.
class PgTransfer : public PgPeerFixture {
 protected:
  PgTransfer() : PgPeerFixture("zv_xfer_", "/tmp/zv-pg-xfer-XXXXXX") {}

  // xfer_src gets ids 1 to 20000 with names n1 to n20000. xfer_dst stays empty, and its stricter
  // columns make the server refuse a row without a qty or with a name of 21 letters.
  void seed() override {
    run("create table " + schema + ".xfer_src (id integer primary key, name text)");
    run("insert into " + schema + ".xfer_src select i, 'n' || i from generate_series(1, 20000) i");
    run("create table " + schema + ".xfer_dst (id integer primary key, qty integer not null, name varchar(20))");
    // Exported files get a directory apart from work_dir and private_dir, so a test that counts
    // the entries of caller.dir sees only what an export left there.
    fs::create_directory(dir + "/files");
    password = pg->password;
    env.state = &state;
    env.events = &events;
    env.saved_connection = saved_lookup();
    env.settings = []() -> core::Result<Settings> { return Settings{}; };
    env.work_dir = dir;
    env.private_dir = dir + "/private";
    // The lambda reads the member on each call rather than capturing a copy of the text. A test
    // that assigns password therefore changes what the next tool run is given, while pg->password
    // stays as it was.
    env.tool_password = [this](const store::ConnectionSummary&) -> core::Result<std::optional<std::string>> {
      return std::optional<std::string>(password);
    };
    // A zero interval lets each statement's progress through. The progress test relies on it: it
    // expects exactly 400 reports for 4000 rows, and a longer interval could swallow some of them.
    env.progress_interval = std::chrono::nanoseconds(0);
    caller.env = &env;
    caller.events = &events;
    caller.session = "pg";
    caller.dir = dir + "/files";
    caller.src = table_ref("xfer_src");
    caller.dst = table_ref("xfer_dst");
    caller.src_sql = schema + ".xfer_src";
    // The shared cases may name tables without a schema, so the search path is set first.
    // PostgreSQL keeps that setting for the session, which is why both run calls have to use the
    // same connection.
    caller.exec = [this](const std::string& sql) {
      run("set search_path to " + schema);
      run(sql);
    };
    // The count arrives as text and is parsed here; std::stoll throws if the text does not start
    // with a number. The table name goes in unquoted, so the server folds it to lower case.
    caller.count = [this](const std::string& table) -> std::int64_t {
      return std::stoll(one("select count(*) from " + schema + "." + table));
    };
  }

  // Both env and caller point here. A test can set on_event to watch the reports while a command
  // is still running.
  transfer_cases::Events events;
  TransferEnv env;
  transfer_cases::Caller caller;
  std::string password;
};

// These five tests hand over nothing but caller, so whatever the shared bodies need from this
// engine has to be set up in seed().
TEST_F(PgTransfer, ExportRefusals) { transfer_cases::export_refusals(caller); }
TEST_F(PgTransfer, ExportRoads) { transfer_cases::export_roads(caller); }
TEST_F(PgTransfer, ExportCancel) { transfer_cases::export_cancel(caller); }
TEST_F(PgTransfer, ImportChecksAndWrites) { transfer_cases::import_checks_and_writes(caller); }
TEST_F(PgTransfer, ImportCancelAndChange) { transfer_cases::import_cancel_and_change(caller); }

// The SQL INSERT file, run into an empty copy of the table, reproduces every row.
// What an import's progress shows is never more than the rows the server
// has written plus the statements the engine keeps in flight, however far the
// reading has run ahead of the engine. A sequence counts the rows the server
// has inserted: it moves outside the import's transaction, so another
// connection sees it as the rows go in. Each row costs the server some work,
// so that the engine's pipeline is full and the reading as far ahead as it
// goes.
TEST_F(PgTransfer, ImportProgressKeepsUpWithTheServer) {
  // The engine's bound on statements sent ahead of their answers.
  constexpr std::int64_t kInFlight = 16;
  // 4000 rows in statements of 10 make 400 statements. kRows has to stay a multiple of this: with
  // 4005 rows the integer division below would still give 400, though a 401st, shorter statement
  // would be sent.
  constexpr std::int64_t kPerStatement = 10;
  constexpr int kRows = 4'000;
  run("create sequence " + schema + ".xfer_seen");
  // The counting loop comes before nextval, so the sequence moves only once a row's work is done.
  // The other way round, it would count rows the server is still busy with.
  run("create function " + schema +
      ".xfer_seen_next() returns bigint language plpgsql as $$ begin "
      "perform count(*) from generate_series(1, 2000); return nextval('" +
      schema + ".xfer_seen'); end $$");
  // A volatile default is worked out for every row already in the table when the column is added.
  // xfer_dst is still empty at this point, so the sequence has not moved when the import begins.
  run("alter table " + schema + ".xfer_dst add column seen bigint default " + schema +
      ".xfer_seen_next()");
  const std::string path = transfer_cases::import_file(caller, "progress.csv", kRows);
  std::int64_t reports = 0, most_ahead = 0, last = 0;
  // The reported number is taken first and the server is asked second. The server can only have
  // gone further in between, so the difference may come out too small but not too large: 500 shown
  // against 360 seen is 140 ahead, within the limit of 160.
  events.on_event = [&](const json& p) {
    const std::int64_t shown = p["rows"].get<std::int64_t>();
    // A report of zero rows stands for no finished statement and would spoil the count of 400.
    if (shown == 0) return;
    // A fresh sequence already has last_value 1 with is_called false. Reading last_value alone
    // would give 1 both before the first row and after it.
    const std::int64_t seen = std::stoll(
        one("select case when is_called then last_value else 0 end from " + schema + ".xfer_seen"));
    ++reports;
    most_ahead = std::max(most_ahead, shown - seen);
    EXPECT_GE(shown, last);
    last = shown;
  };
  const json answer = caller.import(path, {{"batch_rows", kPerStatement}});
  // The hook refers to locals of this test, while events belongs to the fixture and lives longer.
  // It is cleared before the first ASSERT, which could leave the function early.
  events.on_event = nullptr;
  ASSERT_EQ(answer["status"], "done") << answer.dump();
  EXPECT_EQ(answer["value"]["rows"], kRows);
  EXPECT_EQ(caller.count("xfer_dst"), kRows);
  EXPECT_EQ(reports, kRows / kPerStatement);
  EXPECT_EQ(last, kRows);
  // 16 statements of 10 rows allow a lead of 160. Progress that counted rows read from the file,
  // not rows answered for, could run far past that.
  EXPECT_LE(most_ahead, kInFlight * kPerStatement);
}

// The written file is replayed statement by statement and both tables are then hashed on the
// server, so no value passes through a C++ type for the comparison. With batches of 2, the three
// rows leave a short last batch.
TEST_F(PgTransfer, SqlInsertRoundTrip) {
  const std::string t = schema + ".kinds";
  run("create table " + t + " (id integer primary key, t text, b bytea, j jsonb, n numeric, f boolean, "
      "d double precision, ts timestamptz, u uuid)");
  // Row 1 carries quotes, a line break, a closing backslash, a zero byte and 12345678901234567,
  // which a double would round to 12345678901234568. Rows 2 and 3 set empty text and empty bytea
  // against NULL, and add NaN, -Infinity and non-ASCII text.
  run("insert into " + t + " values "
      "(1, E'a,b \"q\" \\r\\n end\\\\', '\\x000aff', '{\"b\":1,\"a\":[2]}', 12345678901234567, true, 1.5e10, "
      "'2024-01-02 03:04:05+00', '550e8400-e29b-41d4-a716-446655440000'),"
      "(2, '', null, null, -0.25, false, 'NaN', null, null),"
      "(3, 'éā😀', '', '\"s\"', null, null, '-Infinity', null, null)");
  // LIKE copies the columns in their order, which the whole-row comparison below depends on.
  run("create table " + schema + ".kinds_copy (like " + t + ")");
  json answer = caller.export_({{"type", "table"}, {"object", {{"kind", "table"}, {"database", caller.src["database"]},
                                                               {"schema", schema}, {"name", "kinds"}}}},
                               "sql_insert", caller.file("kinds.sql"), {{"sql_table", "kinds_copy"}, {"sql_batch_rows", 2}});
  ASSERT_FALSE(answer.contains("failed")) << answer.dump();
  EXPECT_EQ(answer["rows"], 3);
  const std::string script = transfer_cases::read(caller.file("kinds.sql"));
  // The export was given the bare name kinds_copy, so the search path decides which table the
  // script's statements reach. It has to be set before the first of them runs.
  run("set search_path to " + schema);
  for (const core::Statement& s : core::split_statements(script, core::SqlFlavor::postgres)) {
    run(std::string(core::statement_text(s, script)));
  }
  // k::text renders a whole row as one text, in which NULL is nothing and the empty string is a
  // pair of quotes: row 2 begins (2,"",,,-0.25. The ordering by id makes the digest independent of
  // how the rows are stored.
  const std::string digest = "select md5(string_agg(k::text, '|' order by id)) from ";
  EXPECT_EQ(one(digest + t + " k"), one(digest + schema + ".kinds_copy k"));
  // string_agg over no rows is NULL, so two empty tables would also give matching digests. The
  // count rules that out.
  EXPECT_EQ(one("select count(*) from " + schema + ".kinds_copy"), "3");
}

// A CSV export of the common types, over more rows than one streamed batch,
// imported into an empty copy, gives every value back, NULL apart from the
// empty text.
TEST_F(PgTransfer, CsvRoundTripOfTheCommonTypes) {
  const std::string t = schema + ".wide";
  // Both tables are created from this one list, so their columns stand in the same order for the
  // mapping and for the digest.
  const std::string columns =
      "id integer primary key, s smallint, b bigint, n numeric(12,2), f boolean, t text, v "
      "varchar(30), "
      "c char(3), d date, tm time, ts timestamp, tz timestamptz, u uuid, j json, jb jsonb, "
      "iv interval, a integer[], r double precision";
  run("create table " + t + " (" + columns + ")");
  // The text column cycles through NULL, empty, a quoted line break and non-ASCII by g % 4, which
  // puts 625 of the 2500 rows in each group. The smallint stays between -150 and 149, the bigint
  // goes far beyond 32 bits, and char(3) pads c1 with a blank that has to survive as well.
  run("insert into " + t +
      " select g, (g % 300 - 150)::smallint, g * 100000000003, (g * 1.25 - 700)::numeric(12,2), "
      "case when g % 5 = 0 then null else g % 2 = 0 end, "
      "case g % 4 when 0 then null when 1 then '' when 2 then E'a,\"q\"\r\n' || g else 'é😀 ' || g "
      "end, "
      "'v' || g, 'c' || (g % 10), date '2024-02-28' + g, time '00:00:01' + g * interval '1 "
      "second', "
      "timestamp '1999-12-31 23:59:59.5' + g * interval '1 minute', "
      "timestamptz '2024-03-31 01:30:00+00' + g * interval '1 hour', md5(g::text)::uuid, "
      "('{\"a\": ' || g || '}')::json, ('[' || g || ', null]')::jsonb, "
      "g * interval '1 day 1 second', array[g, -g], g / 7.0 from generate_series(1, 2500) g");
  run("create table " + schema + ".wide_copy (" + columns + ")");
  const json object = {{"kind", "table"},
                       {"database", caller.src["database"]},
                       {"schema", schema},
                       {"name", "wide"}};
  json answer =
      caller.export_({{"type", "table"}, {"object", object}}, "csv", caller.file("wide.csv"));
  ASSERT_FALSE(answer.contains("failed")) << answer.dump();
  EXPECT_EQ(answer["rows"], 2500);
  json mapping = json::array();
  int field = 0;
  // Fields are matched by position, from 0 for id to 17 for r. The names must follow the order of
  // the column list above, since one left out would shift each field after it.
  for (const char* c : {"id", "s", "b", "n", "f", "t", "v", "c", "d", "tm", "ts", "tz", "u", "j",
                        "jb", "iv", "a", "r"}) {
    mapping.push_back({{"column", c}, {"field", field++}});
  }
  json copy = object;
  copy["name"] = "wide_copy";
  // The window's statements of 250 rows, and statements of 7 whose last
  // one is shorter: each statement text serves every statement of its size.
  for (const int per_statement : {250, 7}) {
    // 2500 rows are ten full statements of 250, but 357 statements of 7 and a last one holding a
    // single row.
    SCOPED_TRACE(per_statement);
    // The second pass brings the same ids again and would collide with the primary key if the
    // first pass's rows were still there.
    run("truncate " + schema + ".wide_copy");
    // empty_as_null is on, yet the source holds empty texts beside its NULLs. The counts below
    // expect 625 of each in the copy, so the two must stay distinct in the file.
    answer = caller.call(import_data_in, "import_data",
                         {{"object", copy},
                          {"source",
                           {{"type", "csv"},
                            {"path", caller.file("wide.csv")},
                            {"options", {{"empty_as_null", true}}}}},
                          {"mapping", mapping},
                          {"options", {{"batch_rows", per_statement}}},
                          {"jobId", "imp-w"}});
    ASSERT_EQ(answer["status"], "done") << answer.dump();
    EXPECT_EQ(answer["value"]["rows"], 2500) << answer.dump();
    const std::string digest = "select md5(string_agg(k::text, '|' order by id)) from ";
    EXPECT_EQ(one(digest + t + " k"), one(digest + schema + ".wide_copy k"));
    EXPECT_EQ(one("select count(*) from " + schema + ".wide_copy where t is null"), "625");
    EXPECT_EQ(one("select count(*) from " + t + " where t = ''"), "625");
    EXPECT_EQ(one("select count(*) from " + schema + ".wide_copy where t = ''"), "625");
  }
}

// The file is written behind the stream: a value the chosen encoding cannot
// hold, several batches in, still fails the export with the writer's own
// words, and neither the chosen file nor a temporary is left.
TEST_F(PgTransfer, AWriterFailureBehindTheStreamFailsTheExport) {
  // The snowman is U+2603 and Latin-1 ends at U+00FF, so row 4500 is the only one that cannot be
  // written.
  const std::string query =
      "select g as id, case when g = 4500 then 'snow ☃' else 'n' || g end as name "
      "from generate_series(1, 6000) g";
  const json answer = caller.export_({{"type", "query"}, {"sql", query}}, "csv",
                                     caller.file("latin.csv"), {{"encoding", "latin1"}});
  ASSERT_TRUE(answer.contains("failed")) << answer.dump();
  EXPECT_EQ(transfer_cases::message(answer),
            "CSV error: `☃` cannot be written in Latin-1. Choose UTF-8.");
  // Counting entries, not looking for one name, also catches a temporary file whatever it is
  // called.
  EXPECT_EQ(transfer_cases::entries(caller.dir), 0u);
  // The same rows without the snowman go through whole.
  const json whole =
      caller.export_({{"type", "query"},
                      {"sql", "select g as id, 'n' || g as name from generate_series(1, 6000) g"}},
                     "csv", caller.file("latin.csv"), {{"encoding", "latin1"}});
  // Row count, path and encoding match the failed export, which leaves the one character as the
  // cause of that failure.
  ASSERT_FALSE(whole.contains("failed")) << whole.dump();
  EXPECT_EQ(whole["rows"], 6000);
}

// json and jsonb values come back from a JSON export unchanged, with SQL NULL
// and the JSON null apart.
TEST_F(PgTransfer, JsonColumnsSurviveAJsonRoundTrip) {
  const std::string t = schema + ".docs";
  run("create table " + t + " (id integer primary key, j jsonb, k json)");
  // The rows pair values that are easily confused: the string "42" in row 1 with the number in row
  // 7, the string "true" with the boolean in row 2, and the JSON null of row 3 with the SQL NULL
  // of row 4.
  run("insert into " + t +
      " values (1, '\"42\"', '\"42\"'), (2, 'true', '\"true\"'), (3, 'null', 'null'), "
      "(4, null, null), (5, '\"str\"', '[1, \"a\"]'), (6, '{\"a\": [1, null, \"x\\\\y\"]}', "
      "'{\"b\":{}}'), "
      "(7, '42', '1.50')");
  run("create table " + schema + ".docs_copy (like " + t + ")");
  const json object = {{"kind", "table"},
                       {"database", caller.src["database"]},
                       {"schema", schema},
                       {"name", "docs"}};
  json answer =
      caller.export_({{"type", "table"}, {"object", object}}, "json", caller.file("docs.json"));
  ASSERT_FALSE(answer.contains("failed")) << answer.dump();
  json mapping = json::array();
  for (const char* c : {"id", "j", "k"}) mapping.push_back({{"column", c}, {"key", c}});
  json copy = object;
  copy["name"] = "docs_copy";
  answer = caller.call(import_data_in, "import_data",
                       {{"object", copy},
                        {"source", {{"type", "json"}, {"path", caller.file("docs.json")}}},
                        {"mapping", mapping},
                        {"jobId", "imp-j"}});
  ASSERT_EQ(answer["status"], "done") << answer.dump();
  EXPECT_EQ(answer["value"]["rows"], 7) << answer.dump();
  // IS NOT DISTINCT FROM treats two NULLs as equal; with a plain = row 4 would drop out and the
  // count would be 6. The json column is cast because PostgreSQL has no equality operator for
  // json, so k is compared by value and not by spelling.
  EXPECT_EQ(one("select count(*) from " + t + " a join " + schema +
                ".docs_copy b on a.id = b.id and "
                "a.j is not distinct from b.j and a.k::jsonb is not distinct from b.k::jsonb"),
            "7");
  // Row 4 alone may be SQL NULL. An export that merged it with the JSON null of row 3 would give 0
  // or 2.
  EXPECT_EQ(one("select count(*) from " + schema + ".docs_copy where j is null"), "1");
}

// pg_dump through the runner: exact names, the formats, the password kept out of sight.
TEST_F(PgTransfer, PgDumpBackups) {
  // The capital letter forces quoting wherever the name is used, and the process id keeps this
  // schema apart from those of other runs, as it lies outside the fixture's own.
  const std::string sales = "Sales_" + std::to_string(getpid());
  run("drop schema if exists \"" + sales + "\" cascade");
  run("create schema \"" + sales + "\"");
  run("create table \"" + sales + "\".\"Orders\" (id integer)");
  run("create table \"" + sales + "\".orders (id integer)");
  // pg_dump reads its table arguments as patterns and folds unquoted letters to lower case. Passed
  // on raw, a* would also select ab, and Orders would select orders.
  run("create table " + schema + ".\"a*\" (id integer)");
  run("create table " + schema + ".ab (id integer)");
  // The options are taken by value, so adding the database leaves the caller's object alone.
  auto backup = [&](json options, const std::string& file) {
    options["database"] = caller.src["database"];
    return caller.call(backup_database_in, "backup_database",
                       {{"options", options}, {"path", caller.file(file)}, {"jobId", "pgb"}});
  };
  json answer = backup({{"format", "plain"}, {"tables", {sales + ".Orders"}}}, "orders.sql");
  ASSERT_FALSE(answer.contains("failed")) << answer.dump();
  std::string dump = transfer_cases::read(caller.file("orders.sql"));
  EXPECT_NE(dump.find("CREATE TABLE \"" + sales + "\".\"Orders\""), std::string::npos);
  // pg_dump quotes only names that need it, so the lower-case table would show up without quotes.
  EXPECT_EQ(dump.find("CREATE TABLE \"" + sales + "\".orders"), std::string::npos) << "exact case";
  EXPECT_TRUE(answer["tool"].get<std::string>().starts_with("pg_dump ")) << answer.dump();
  EXPECT_EQ(answer["bytes"], dump.size());

  answer = backup({{"format", "plain"}, {"tables", {schema + ".a*"}}}, "star.sql");
  ASSERT_FALSE(answer.contains("failed")) << answer.dump();
  dump = transfer_cases::read(caller.file("star.sql"));
  EXPECT_NE(dump.find("CREATE TABLE " + schema + ".\"a*\""), std::string::npos) << dump.substr(0, 2000);
  EXPECT_EQ(dump.find("CREATE TABLE " + schema + ".ab"), std::string::npos) << "no pattern";

  answer = backup({{"format", "custom"}, {"schemas", {schema}}}, "all.dump");
  ASSERT_FALSE(answer.contains("failed")) << answer.dump();
  // Files in pg_dump's custom format open with these five letters, whereas the directory format
  // below writes a folder with a toc.dat in it.
  EXPECT_TRUE(transfer_cases::read(caller.file("all.dump")).starts_with("PGDMP"));
  EXPECT_GT(answer["objects"].get<int>(), 0);
  answer = backup({{"format", "directory"}, {"schemas", {schema}}}, "all.dir");
  ASSERT_FALSE(answer.contains("failed")) << answer.dump();
  EXPECT_TRUE(fs::exists(caller.file("all.dir") + "/toc.dat"));

  // A name that matches nothing fails, and the partial output goes.
  answer = backup({{"format", "plain"}, {"tables", {schema + ".missing"}}}, "none.sql");
  EXPECT_TRUE(answer.contains("failed"));
  EXPECT_FALSE(fs::exists(caller.file("none.sql")));
  // A wrong password: the tool's message comes back without it.
  password = "wrong-" + password;
  answer = backup({{"format", "plain"}}, "denied.sql");
  EXPECT_EQ(transfer_cases::kind(answer), "auth") << answer.dump();
  EXPECT_EQ(answer.dump().find(password), std::string::npos);
  // This looks over the output of all the backups above, the two failed ones included.
  for (const auto& e : fs::directory_iterator(caller.dir)) {
    EXPECT_FALSE(e.path().filename().string().ends_with(".partial")) << e.path();
  }
  run("drop schema \"" + sales + "\" cascade");
}

}  // namespace
}  // namespace zv::app
