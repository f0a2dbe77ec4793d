// The transfer commands: the job bookkeeping on its own, and the commands
// against SQLite in process.

#include "app/commands/transfer.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/commands/backup.h"
#include "app/commands/transfer_test_cases.h"
#include "app/state.h"
#include "core/profile/conn_config.h"
#include "engines/sqlite/adapter.h"
#include "testing/fake_document_store.h"
#include "testing/fake_key_store.h"
#include "testing/fake_session.h"

namespace zv::app {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using transfer_cases::Events;

// The clock is a lambda over the local variable now, so the test moves time by hand and never
// sleeps. Reports come at 0, 100, 199, 200, 399 and 599 ms after the start; those at 0, 200 and
// 599 ms get through. The interval therefore runs from the last report that was sent, not from the
// last attempt, and exactly 200 ms is enough.
TEST(ProgressReporterTest, ThrottlesToOneReportPer200Ms) {
  Events events;
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  ProgressReporter r(&events, "j", [&now] { return now; });
  const struct {
    int advance_ms;
    bool emitted;
  } steps[] = {{0, true}, {100, false}, {99, false}, {1, true}, {199, false}, {200, true}};
  std::size_t expected = 0;
  for (const auto& s : steps) {
    now += std::chrono::milliseconds(s.advance_ms);
    // The same numbers are reported at every step, so it is elapsed time, not a change in the
    // counts, that lets a report through.
    r.report(core::TransferProgress{7, 9, std::nullopt, std::nullopt});
    if (s.emitted) ++expected;
    // The count is compared after every step, so a failure names the advance at which a report was
    // wrongly sent or held back.
    EXPECT_EQ(events.payloads.size(), expected) << s.advance_ms;
  }
  EXPECT_EQ(events.names.front(), "transfer-progress");
  // Absent optionals are written as null rather than left out, so a reader of the event finds the
  // same five keys in both payloads.
  EXPECT_EQ(transfer_progress_payload("j", {7, 9, std::nullopt, std::nullopt}),
            R"({"job_id":"j","rows":7,"bytes":9,"total_bytes":null,"detail":null})");
  EXPECT_EQ(transfer_progress_payload("j", {1, 2, 3, "line"}),
            R"({"job_id":"j","rows":1,"bytes":2,"total_bytes":3,"detail":"line"})");
}

// The registry holds one entry per id, and the later registration wins. When the first job is
// destroyed it must notice that the entry is no longer its own; if it erased by id alone, the
// second job would go on running with no way to cancel it.
TEST(TransferJobTest, TwoJobsUnderOneId) {
  AppState state{nullptr, nullptr, nullptr};
  auto first = std::make_unique<TransferJob>(state, nullptr, "same");
  auto second = std::make_unique<TransferJob>(state, nullptr, "same");
  // The first job ends first: the id stays with the second, which can still be cancelled.
  first.reset();
  EXPECT_TRUE(state.transfers().cancel("same"));
  // Cancelling through the registry sets a state that the job itself sees, and check() turns that
  // state into the error a command can return.
  EXPECT_TRUE(second->cancelled());
  EXPECT_EQ(second->check().error().message, "The transfer was cancelled.");
  second.reset();
  // False means that no job holds the id: the last job took its entry away when it was destroyed.
  EXPECT_FALSE(state.transfers().cancel("same"));
}

// Runs the commands against a real SQLite file in a fresh temporary folder. SetUp opens the
// connection, fills a source table with 20,000 rows and creates an empty target table, then wires
// env and caller to the fixture's own members. Because the connection details and settings are
// served from those members, a test changes them to alter what the next command sees.
class SqliteTransfer : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/zv-xfer-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    // Files that tests export or back up go into a subfolder apart from x.db and the work folder.
    // Tests can then count its entries to prove that no partial file was left behind.
    fs::create_directory(root + "/files");
    const std::string db = root + "/x.db";
    // SQLite takes a file of zero length as an empty database, so creating the file is all the
    // preparation it needs.
    std::ofstream(db).close();
    auto config = std::make_shared<core::ConnConfig>();
    config->engine = core::EngineKind::sqlite;
    config->database = db;
    core::ConnectionRequest request;
    request.profile = config;
    auto session = engines::sqlite::make_adapter()->connect(request);
    ASSERT_TRUE(session) << session.error().message;
    entry = std::make_shared<SessionEntry>("c1", *session, nullptr, 0);
    state.insert_session("lite", entry);
    exec("create table xfer_src (id integer primary key, name text)");
    // The recursive query counts i from 1 to 20000, which gives rows such as (1, 'n1') and (20000,
    // 'n20000') without a loop of inserts. FileRestoreAndItsGate relies on this exact number.
    exec("with recursive n(i) as (select 1 union all select i + 1 from n where i < 20000) "
         "insert into xfer_src select i, 'n' || i from n");
    exec("create table xfer_dst (id integer primary key, qty integer not null, name varchar(20))");
    saved.id = "c1";
    saved.name = "Local";
    saved.config.engine = core::EngineKind::sqlite;
    env.state = &state;
    env.events = &events;
    // Both lookups read the fixture's members when they are called, so changing saved or settings
    // between two commands takes effect on the next one. The id passed in is ignored.
    env.saved_connection = [this](const std::string&) -> core::Result<store::ConnectionSummary> { return saved; };
    env.settings = [this]() -> core::Result<Settings> { return settings; };
    env.work_dir = root;
    // A zero interval switches off the throttling that ProgressReporterTest checks, so a test that
    // cancels from inside a progress event does not depend on how fast the machine is.
    env.progress_interval = std::chrono::nanoseconds(0);
    caller.env = &env;
    caller.events = &events;
    caller.session = "lite";
    caller.dir = root + "/files";
    caller.src = {{"kind", "table"}, {"database", "main"}, {"schema", nullptr}, {"name", "xfer_src"}};
    caller.dst = {{"kind", "table"}, {"database", "main"}, {"schema", nullptr}, {"name", "xfer_dst"}};
    caller.exec = [this](const std::string& sql) { exec(sql); };
    // Counts go straight through the session, not through a command, so they check a command's
    // answer against what the database really holds.
    caller.count = [this](const std::string& table) -> std::int64_t {
      auto r = entry->session()->execute("select count(*) from " + table, {}, 1, 0);
      return std::stoll(*r->rows.at(0).at(0).to_text());
    };
  }
  // GoogleTest calls this even when an ASSERT stopped SetUp, so entry may still be null. The
  // session is closed before its database file is deleted, and the error_code overload keeps a
  // failed removal from throwing.
  void TearDown() override {
    if (entry) (void)entry->session()->close();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  void exec(const std::string& sql) {
    // ASSERT_TRUE leaves only this function. A statement that fails marks the test as failed, but
    // the calling test body runs on.
    auto r = entry->session()->execute(sql, {}, 1, 0);
    ASSERT_TRUE(r) << sql << ": " << r.error().message;
  }

  std::string root;
  // The order of these members matters: env points at state and events, and caller points at env.
  // Members are destroyed in reverse order, so the holders of the pointers go before what they
  // point at.
  AppState state{nullptr, nullptr, nullptr};
  std::shared_ptr<SessionEntry> entry;
  store::ConnectionSummary saved;
  Settings settings;
  Events events;
  TransferEnv env;
  transfer_cases::Caller caller;
};

TEST_F(SqliteTransfer, ExportRefusals) { transfer_cases::export_refusals(caller); }
TEST_F(SqliteTransfer, ExportRoads) { transfer_cases::export_roads(caller); }
TEST_F(SqliteTransfer, ExportCancel) { transfer_cases::export_cancel(caller); }
TEST_F(SqliteTransfer, ImportChecksAndWrites) { transfer_cases::import_checks_and_writes(caller); }
TEST_F(SqliteTransfer, ImportCancelAndChange) { transfer_cases::import_cancel_and_change(caller); }

// With skip_invalid, a malformed element is skipped and the rest imported; a
// file that cannot be read past an element imports nothing and says where.
TEST_F(SqliteTransfer, JsonImportSkipsOnlyWhatItCanReadPast) {
  // Writes the text to a file and imports it into xfer_dst with skip_invalid on. The stream is a
  // temporary that closes at the end of its statement, so the whole text is on disk before the
  // command reads it.
  auto import_json = [&](const std::string& name, const std::string& text) {
    std::ofstream(caller.file(name)) << text;
    json mapping =
        json::array({{{"column", "id"}, {"key", "id"}}, {{"column", "qty"}, {"key", "qty"}}});
    return caller.call(import_data_in, "import_data",
                       {{"object", caller.dst},
                        {"source", {{"type", "json"}, {"path", caller.file(name)}}},
                        {"mapping", mapping},
                        {"options", {{"skip_invalid", true}}},
                        {"jobId", "imp-j"}});
  };
  std::string objects = "[";
  for (int i = 1; i <= 1000; ++i) {
    objects += i == 1 ? "" : ",";
    // Two elements out of 1000 are bad in different ways. Element 3 has a key with no value and is
    // not valid JSON; element 7 is a valid number but not an object. In both cases the reader can
    // still find the next comma, so 998 rows are imported and 2 are counted as skipped.
    objects += i == 3   ? std::string(R"({"id":3,"qty":})")
               : i == 7 ? std::string("7")
                        : fmt::format(R"({{"id":{},"qty":1}})", i);
  }
  json answer = import_json("skips.json", objects + "]");
  ASSERT_EQ(answer["status"], "done") << answer.dump();
  EXPECT_EQ(answer["value"]["stopped"], false) << answer.dump();
  EXPECT_EQ(answer["value"]["rows"], 998);
  EXPECT_EQ(answer["value"]["skipped"], 2);
  EXPECT_EQ(caller.count("xfer_dst"), 998);
  // Empties the table so that the zero count at the end belongs to the second file, and so that
  // ids 1 to 3 are free again.
  exec("delete from xfer_dst");

  // The comma between the second and third objects is missing, so the reader cannot tell where the
  // next element begins. The two good rows before the break are not kept either: the import is all
  // or nothing here, even with skip_invalid on.
  answer = import_json("lost.json", R"([{"id":1,"qty":1},{"id":2,"qty":1} {"id":3,"qty":1}])");
  // A stopped import is still a "done" reply. Whether rows were written has to be read from
  // stopped, rows and message, not from the status.
  ASSERT_EQ(answer["status"], "done") << answer.dump();
  EXPECT_EQ(answer["value"]["stopped"], true);
  EXPECT_EQ(answer["value"]["rows"], 0);
  EXPECT_EQ(answer["value"]["message"],
            "Nothing was imported: the file cannot be read past row 3. Fix the file and import it "
            "again.");
  // The column counts from 1: the bracket is column 1, the first object fills 2 to 17, the comma
  // is 18, the second object fills 19 to 34 and a blank is 35. Column 36 is the brace of the third
  // object, where a comma was due.
  EXPECT_EQ(answer["value"]["errors"][0]["message"],
            "JSON error: expected `,` or `]` at line 1 column 36");
  EXPECT_EQ(caller.count("xfer_dst"), 0);
}

TEST_F(SqliteTransfer, ImportIntoAViewIsRefused) {
  // The view really exists and has the same columns as the table, so the refusal is about the kind
  // of object and not about a missing name or column.
  exec("create view xfer_v as select * from xfer_dst");
  const std::string path = transfer_cases::import_file(caller, "v.csv", 3);
  json view = caller.dst;
  view["name"] = "xfer_v";
  view["kind"] = "view";
  json answer = caller.call(import_data_in, "import_data",
                            {{"object", view}, {"source", {{"type", "csv"}, {"path", path}, {"options", json::object()}}},
                             {"mapping", {{{"column", "id"}, {"field", 0}}}}, {"jobId", "v"}});
  EXPECT_EQ(transfer_cases::message(answer), "Rows can only be imported into tables.");
}

TEST_F(SqliteTransfer, FileBackup) {
  exec("create table blobs (b blob)");
  // Adds 3000 blobs of 1000 random bytes, about 3 MB, to the rows from SetUp, so the backup has a
  // file of some size to copy.
  exec("with recursive n(i) as (select 1 union all select i + 1 from n where i < 3000) "
       "insert into blobs select randomblob(1000) from n");
  const std::string target = caller.file("backup.db");
  // Content that is plainly not a database shows whether the target was touched: it must survive
  // the cancelled backup and be replaced by the finished one.
  std::ofstream(target) << "old";
  json options = {{"format", "file"}, {"database", ""}};
  // options is captured by reference, so changing its format further down changes what later calls
  // of this lambda send.
  auto backup = [&](const std::string& job) {
    return caller.call(backup_database_in, "backup_database", {{"options", options}, {"path", target}, {"jobId", job}});
  };
  // Cancelled at its first report: the old file stays and no partial file is left.
  events.on_event = [this](const json& p) {
    // The cancel is sent from inside the progress event, while the backup is still at work, so no
    // second thread or timing is needed.
    if (p["job_id"] == "b1") (void)caller.call(cancel_transfer_in, "cancel_transfer", {{"jobId", "b1"}});
  };
  json answer = backup("b1");
  events.on_event = nullptr;
  EXPECT_EQ(transfer_cases::kind(answer), "cancelled") << answer.dump();
  EXPECT_EQ(transfer_cases::message(answer), "The backup was cancelled. The partial file was removed.");
  EXPECT_EQ(transfer_cases::read(target), "old");
  // The one entry is the old backup.db. A leftover partial file beside it would make this 2.
  EXPECT_EQ(transfer_cases::entries(caller.dir), 1u);

  answer = backup("b2");
  ASSERT_FALSE(answer.contains("failed")) << answer.dump();
  EXPECT_EQ(answer["path"], target);
  EXPECT_EQ(answer["format"], "file");
  EXPECT_EQ(answer["objects"], 0);
  EXPECT_EQ(answer["tool"], nullptr);
  EXPECT_EQ(answer["warnings"], json::array());
  EXPECT_EQ(answer["bytes"], fs::file_size(target));
  // The SQLite header is 15 characters followed by a NUL byte. The explicit length of 16 keeps
  // that NUL in the string; without it the constructor would stop there and the last byte would go
  // unchecked.
  EXPECT_TRUE(transfer_cases::read(target).starts_with(std::string("SQLite format 3\0", 16)));
  EXPECT_EQ(transfer_cases::entries(caller.dir), 1u);
  // Cancelling a job that has ended answers false, which shows that the finished backup gave its
  // id back.
  EXPECT_EQ(caller.call(cancel_transfer_in, "cancel_transfer", {{"jobId", "b2"}}), json(false));

  options["format"] = "plain";
  EXPECT_EQ(transfer_cases::message(backup("b3")), "This format is not available for this database.");
  options["format"] = "file";
  // A bare relative name is refused: the command wants a full path, such as a file dialog returns.
  EXPECT_EQ(transfer_cases::message(caller.call(backup_database_in, "backup_database",
                                                {{"options", options}, {"path", "b.db"}, {"jobId", "b4"}})),
            "Choose a file with the file dialog.");
  // A path that ends in a slash names a folder and leaves no file name to write to, so it gets a
  // message of its own.
  EXPECT_EQ(transfer_cases::message(caller.call(backup_database_in, "backup_database",
                                                {{"options", options}, {"path", caller.dir + "/"}, {"jobId", "b5"}})),
            "Choose a file name for the backup.");
}

TEST_F(SqliteTransfer, FileRestoreAndItsGate) {
  const std::string backup_file = caller.file("copy.db");
  json answer = caller.call(backup_database_in, "backup_database",
                            {{"options", {{"format", "file"}}}, {"path", backup_file}, {"jobId", "b"}});
  ASSERT_FALSE(answer.contains("failed")) << answer.dump();
  // Leaves 10 of the 20,000 rows. The count now tells the two states apart: 10 means the restore
  // has not run, 20000 means it has.
  exec("delete from xfer_src where id > 10");
  // The confirmation goes with the request itself. A first call with null gets the question back,
  // and the caller then repeats the same call with its answer filled in.
  auto restore = [&](json confirmation, json options = json::object()) {
    return caller.call(restore_database_in, "restore_database",
                       {{"options", options}, {"path", backup_file}, {"jobId", "r"}, {"confirmation", confirmation}});
  };

  // Asked first; nothing runs until it is acknowledged.
  answer = restore(nullptr);
  ASSERT_EQ(answer["status"], "needs_confirmation") << answer.dump();
  EXPECT_EQ(answer["request"]["title"], "Restore into main?");
  EXPECT_EQ(answer["request"]["reasons"],
            json::array({"Restore copy.db into main: objects with the same names are replaced or changed, and this "
                         "cannot be undone."}));
  // Outside production a plain acknowledgement is enough, so no name has to be typed.
  EXPECT_EQ(answer["request"]["require_typed_name"], nullptr);
  EXPECT_EQ(answer["request"]["destructive"], true);
  EXPECT_EQ(caller.count("xfer_src"), 10);

  // A structure cached before the restore is read again afterwards.
  core::TableStructure stale;
  stale.object = core::ObjectRef{core::ObjectKind::table, "main", std::nullopt, "xfer_src", std::nullopt};
  stale.columns = {core::ColumnInfo::named("stale")};
  // Plants a structure that cannot be true, with a single column called "stale". If the restore
  // left the cache alone, the lookup below would return this column instead of "id".
  entry->structure_cache().put_structure(stale.object, stale);
  answer = restore({{"acknowledged", true}});
  ASSERT_EQ(answer["status"], "done") << answer.dump();
  EXPECT_EQ(answer["value"]["format"], "file");
  EXPECT_EQ(answer["value"]["tool"], nullptr);
  EXPECT_EQ(caller.count("xfer_src"), 20000);
  auto structure = entry->structure_cache().table_structure(entry->session().operator*(), stale.object);
  ASSERT_TRUE(structure);
  EXPECT_EQ((*structure)->columns.at(0).name, "id");
  EXPECT_EQ(caller.call(cancel_transfer_in, "cancel_transfer", {{"jobId", "r"}}), json(false));

  // Production asks for the name: a trailing blank passes, another letter case does not.
  saved.environment = core::Environment::Production;
  EXPECT_EQ(restore(nullptr)["request"]["require_typed_name"], "Local");
  // Here the request is acknowledged and only the typed name is wrong, so the refusal comes from
  // the name check alone.
  EXPECT_EQ(transfer_cases::message(restore({{"acknowledged", true}, {"typed_name", "local"}})),
            "Type Local exactly to confirm.");
  EXPECT_EQ(restore({{"acknowledged", true}, {"typed_name", "Local "}})["status"], "done");
  saved.config.read_only = true;
  // The right name is typed this time. Being read-only stops the restore even when the
  // confirmation is complete.
  EXPECT_EQ(transfer_cases::message(restore({{"acknowledged", true}, {"typed_name", "Local"}})),
            "Local is a read-only connection.");
  saved.config.read_only = false;
  saved.environment = core::Environment::Local;
  // The remaining calls carry no acknowledgement. With the environment back to Local and this
  // setting off, their answers are about the file and not a request to confirm.
  settings.confirm_destructive = false;

  // A file of another engine is refused by its first bytes, or by the format given.
  std::ofstream(caller.file("pg.dump")) << "PGDMP\x01";
  answer = caller.call(restore_database_in, "restore_database",
                       {{"options", json::object()}, {"path", caller.file("pg.dump")}, {"jobId", "r2"}});
  EXPECT_EQ(transfer_cases::message(answer),
            "This file is a PostgreSQL custom-format archive; it cannot be restored into SQLite.");
  // backup_file is the same SQLite copy that was restored above, so its first bytes are
  // acceptable. The stated format alone leads to this refusal.
  EXPECT_EQ(transfer_cases::message(restore(nullptr, {{"format", "archive"}})),
            "This file is a MongoDB archive; it cannot be restored into SQLite.");
}

TEST_F(SqliteTransfer, Preview) {
  const std::string path = caller.file("p.csv");
  std::ofstream(path) << "a,b\n1,2\n3,4\n";
  json answer = caller.call(import_preview_in, "import_preview", {{"source", {{"type", "csv"}, {"path", path}, {"options", json::object()}}}});
  // With no options given, the first line becomes the headers. The values stay text, so 1 comes
  // back as "1" and no type is guessed in the preview.
  EXPECT_EQ(answer, json::parse(R"({"headers":["a","b"],"rows":[["1","2"],["3","4"]]})"));
  answer = caller.call(import_preview_in, "import_preview", {{"source", {{"type", "json"}, {"path", "x.json"}}}});
  EXPECT_EQ(transfer_cases::message(answer), "Choose a file with the file dialog.");
}

// A document engine: its collection streams two rows whatever the statement,
// and its structure knows one field.
class DocumentFake : public testing::FakeSession {
 public:
  DocumentFake() : FakeSession(mongo_info()) {}
  // Static because its result is passed to the base class constructor, which runs before a
  // DocumentFake object exists to call a member on.
  static core::ServerInfo mongo_info() {
    core::ServerInfo i;
    i.engine = core::EngineKind::mongodb;
    i.database = "app";
    return i;
  }
  // Returns a pointer to a member, so the session keeps ownership and the store lives exactly as
  // long as the session does.
  core::DocumentStore* documents() override { return &store; }
  core::Result<core::TableStructure> table_structure(const core::ObjectRef& object) override {
    core::TableStructure s;
    s.object = object;
    // Listing "_id" alone matters in two tests: the export also writes the streamed "doc" column,
    // and the import accepts "Name" and "age", neither of which appears here.
    s.columns = {core::ColumnInfo::named("_id")};
    return s;
  }
  core::Status run_stream(std::string_view, std::string_view sql, const core::Params&,
                          core::RowSink& sink) override {
    // Keeps the statement text so that a test can check what the command asked for, since the rows
    // below do not depend on it.
    streamed.emplace_back(sql);
    const std::vector<core::ColumnMeta> columns = {{"_id", "objectId", false}, {"doc", "document", false}};
    // The first document has its keys in the order b, a, so an export that sorted keys would show.
    // The second is null, to cover a missing value. The sink's status is returned, so a failure
    // there reaches whoever started the stream.
    return sink.push_rows(columns, {{core::Cell::text("1"), core::Cell::json(R"({"b":1,"a":2})")},
                                    {core::Cell::text("2"), core::Cell::null()}});
  }
  testing::FakeDocumentStore store;
  std::vector<std::string> streamed;
};

// Puts two fake sessions into one AppState, "docs" for documents and "keys" for Redis. A test
// picks one through caller.session, and docs is the default. The fixture shares ownership of the
// fakes with the session entries, so tests can load them beforehand and look at them afterwards.
class FakeRoads : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zv-xfer-fake-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    docs = std::make_shared<DocumentFake>();
    state.insert_session("docs", std::make_shared<SessionEntry>("c1", docs, nullptr, 0));
    core::ServerInfo redis;
    redis.engine = core::EngineKind::redis;
    keyed = std::make_shared<testing::FakeSession>(redis);
    keys = std::make_shared<testing::FakeKeyStore>();
    keyed->set_keys(keys);
    state.insert_session("keys", std::make_shared<SessionEntry>("c1", keyed, nullptr, 0));
    saved.id = "c1";
    saved.name = "Docs";
    env.state = &state;
    env.events = &events;
    env.saved_connection = [this](const std::string&) -> core::Result<store::ConnectionSummary> { return saved; };
    env.settings = []() -> core::Result<Settings> { return Settings{}; };
    env.work_dir = dir;
    env.progress_interval = std::chrono::nanoseconds(0);
    caller.env = &env;
    caller.events = &events;
    caller.dir = dir;
    caller.session = "docs";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string dir;
  AppState state{nullptr, nullptr, nullptr};
  std::shared_ptr<DocumentFake> docs;
  std::shared_ptr<testing::FakeSession> keyed;
  std::shared_ptr<testing::FakeKeyStore> keys;
  store::ConnectionSummary saved;
  Events events;
  TransferEnv env;
  transfer_cases::Caller caller;
};

TEST_F(FakeRoads, ACollectionExportsWhole) {
  const json coll = {{"kind", "table"}, {"database", "app"}, {"schema", nullptr}, {"name", "people"}};
  // The condition matches only the document with _id "1", yet both documents are expected in the
  // file. That is what shows the condition is dropped for a collection.
  json table = {{"type", "table"}, {"object", coll}, {"conditions", {{{"column", "_id"}, {"op", "eq"}, {"value", "1"}}}}};
  json answer = caller.export_(table, "json", caller.file("c.json"));
  ASSERT_FALSE(answer.contains("failed")) << answer.dump();
  // No limit: the whole collection, and the grid's filter does not apply here.
  ASSERT_EQ(docs->store.statements().size(), 1u);
  EXPECT_EQ(docs->store.statements()[0].limit, 0u);
  EXPECT_EQ(docs->streamed.at(0), "find app.people filter= limit=0");
  // The document is written as nested JSON, not as a quoted string, with b still before a, and the
  // null cell becomes a JSON null.
  EXPECT_EQ(transfer_cases::read(caller.file("c.json")), "[\n  {\"_id\":\"1\",\"doc\":{\"b\":1,\"a\":2}},\n  {\"_id\":\"2\",\"doc\":null}\n]\n");
}

TEST_F(FakeRoads, KeysExportAsRedisKeys) {
  // The key has no expiry or other details set, and the expected INSERT has just the key and type
  // columns, in a table named redis_keys.
  keys->put(0, {"user:1", core::KeyType::string, "", std::nullopt, {}});
  caller.session = "keys";
  json request = {{"pattern", "*"}, {"database", 0}, {"cursor", nullptr}, {"count", 100}};
  json answer = caller.export_({{"type", "keys"}, {"request", request}}, "sql_insert", caller.file("k.sql"));
  ASSERT_FALSE(answer.contains("failed")) << answer.dump();
  EXPECT_EQ(answer["rows"], 1);
  EXPECT_EQ(transfer_cases::read(caller.file("k.sql")),
            "INSERT INTO \"redis_keys\" (\"key\", \"type\") VALUES\n  ('user:1', 'string');\n");
}

TEST_F(FakeRoads, DocumentsImportInBatchesOf500) {
  const std::string path = caller.file("d.json");
  {
    // The inner block closes the stream, which flushes all 1200 lines before the first import
    // opens the file. The file has one object per line with no enclosing array, and the JSON
    // import takes that form too.
    std::ofstream out(path);
    for (int i = 0; i < 1200; ++i) out << "{\"name\":\"p" << i << "\",\"age\":" << i << "}\n";
  }
  const json coll = {{"kind", "table"}, {"database", "app"}, {"schema", nullptr}, {"name", "people"}};
  auto import = [&](const std::string& job) {
    return caller.call(import_data_in, "import_data",
                       {{"object", coll}, {"source", {{"type", "json"}, {"path", path}}},
                        {"mapping", {{{"column", "Name"}, {"key", "name"}}, {{"column", "age"}, {"key", "age"}}}},
                        {"jobId", job}});
  };
  json answer = import("d1");
  ASSERT_EQ(answer["status"], "done") << answer.dump();
  EXPECT_EQ(answer["value"]["rows"], 1200);
  // 1200 documents in batches of 500 make three calls: 500, 500 and 200.
  EXPECT_EQ(docs->store.insert_calls(), 3u);
  ASSERT_EQ(docs->store.documents().size(), 1200u);
  EXPECT_EQ(docs->store.documents()[7], (testing::FakeDocumentStore::Document{{"Name", "p7"}, {"age", "7"}}));

  // A cancel between batches after a write answers what was written.
  events.on_event = [this](const json& p) {
    // A report of 500 rows comes after the first batch, so the cancel takes effect before the
    // second one is sent.
    if (p["rows"] == 500) (void)caller.call(cancel_transfer_in, "cancel_transfer", {{"jobId", "d2"}});
  };
  answer = import("d2");
  events.on_event = nullptr;
  // Since documents were already written, the reply is "done" with a message, not a "cancelled"
  // failure. The caller needs the count to know what is now in the collection.
  ASSERT_EQ(answer["status"], "done") << answer.dump();
  EXPECT_EQ(answer["value"]["message"], "The transfer was cancelled. 500 documents were written before this.");
  EXPECT_EQ(answer["value"]["rows"], 500);

  // The fake counts insert calls over its whole life: three for d1 and one for d2, so the number
  // passed is 5. The failure has to hit the second batch of d3, because the message expects the
  // 500 documents of the first batch to be written already.
  docs->store.fail_insert(docs->store.insert_calls() + 1, core::Error::server("disk full"));
  answer = import("d3");
  EXPECT_EQ(answer["value"]["message"], "disk full 500 documents were written before this.");
}

// Fake engine tools: shell scripts that print a version line (or sleep).
class FakeTools : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zv-fake-tools-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    search.time_limit = std::chrono::milliseconds(2000);
    saved.id = "c1";
    saved.name = "Tools";
    env.state = &state;
    env.events = &events;
    env.private_dir = dir + "/private";
    env.progress_interval = std::chrono::nanoseconds(0);
    env.saved_connection = [this](const std::string&) -> core::Result<store::ConnectionSummary> { return saved; };
    env.settings = [this]() -> core::Result<Settings> { return settings; };
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // A tool in its own folder, searched in the order made.
  std::string tool(const std::string& folder, const std::string& name, const std::string& body) {
    fs::create_directories(dir + "/" + folder);
    const std::string path = dir + "/" + folder + "/" + name;
    // The temporary stream closes at the end of this statement. That matters because Linux refuses
    // to execute a file that is still open for writing.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    search.folders.push_back(dir + "/" + folder);
    return path;
  }
  // Takes a command body as a function pointer and runs it with this fixture's env and search.
  // Commands called this way probe the fake scripts.
  json call(Reply (*body)(TransferEnv&, const ToolSearch&, const Args&), std::string_view name, json args) {
    ArgBody b = ArgBody::from_json_text(args.dump());
    Args a(name, b);
    return json::parse(body(env, search, a).json);
  }
  std::string dir;
  ToolSearch search;
  AppState state{nullptr, nullptr, nullptr};
  store::ConnectionSummary saved;
  Settings settings;
  Events events;
  TransferEnv env;
};

TEST_F(FakeTools, ABackupToolThatWritesNothingIsNamed) {
  settings.backup_tools["pg_dump"] =
      tool("custom", "pg_dump",
           "if [ \"$1\" = --version ]; then echo 'pg_dump (PostgreSQL) 15.4'; fi; exit 0");
  core::ServerInfo info;
  info.engine = core::EngineKind::postgres;
  info.version = "PostgreSQL 15.4";
  state.insert_session("pg", std::make_shared<SessionEntry>(
                                 "c1", std::make_shared<testing::FakeSession>(info), nullptr, 0));
  saved.config.engine = core::EngineKind::postgres;
  const std::string target = dir + "/backup.sql";
  ArgBody body =
      ArgBody::from_json_text(json({{"sessionId", "pg"},
                                    {"options", {{"format", "plain"}, {"database", "db"}}},
                                    {"path", target},
                                    {"jobId", "bk"}})
                                  .dump());
  json answer = json::parse(backup_database_with(env, search, Args("backup_database", body)).json);
  EXPECT_EQ(answer["message"], "pg_dump reported success but wrote nothing to " + target + ".")
      << answer.dump();
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(FakeTools, ACancelledBackupLeavesNoPartialFile) {
  const std::string fake = tool("custom", "pg_dump",
                                "if [ \"$1\" = --version ]; then echo 'pg_dump (PostgreSQL) 15.4'; exit 0; fi\n"
                                "for a; do case \"$a\" in --file=*) f=\"${a#--file=}\";; esac; done\n"
                                "echo partial > \"$f\"\necho 'pg_dump: dumping contents of table \"t\"' >&2\nsleep 30");
  settings.backup_tools["pg_dump"] = fake;
  core::ServerInfo info;
  info.engine = core::EngineKind::postgres;
  info.version = "PostgreSQL 15.4";
  state.insert_session("pg", std::make_shared<SessionEntry>("c1", std::make_shared<testing::FakeSession>(info), nullptr, 0));
  saved.config.engine = core::EngineKind::postgres;
  const std::string target = dir + "/out/backup.dump";
  // The target gets a folder of its own, because dir also holds the script's folder and would
  // spoil the count of entries below.
  fs::create_directories(dir + "/out");
  std::ofstream(target) << "old";
  events.on_event = [this](const json& p) {
    // The single stderr line of the script is what brings the row count to 1, so by now the
    // partial data has been written and the tool is asleep.
    if (p["rows"] == 1) (void)state.transfers().cancel("bk");
  };
  ArgBody body = ArgBody::from_json_text(
      json({{"sessionId", "pg"}, {"options", {{"format", "custom"}, {"database", "db"}}}, {"path", target}, {"jobId", "bk"}})
          .dump());
  Reply r = backup_database_with(env, search, Args("backup_database", body));
  events.on_event = nullptr;
  json answer = json::parse(r.json);
  EXPECT_EQ(answer["kind"], "cancelled") << r.json;
  EXPECT_EQ(answer["message"], "The backup was cancelled. The partial file was removed.");
  // The old content survives, so the tool was given another file to write to and the target is
  // replaced only when a backup succeeds.
  EXPECT_EQ(transfer_cases::read(target), "old");
  EXPECT_EQ(transfer_cases::entries(dir + "/out"), 1u);
  EXPECT_FALSE(state.transfers().cancel("bk"));
}

TEST_F(FakeTools, DiscoveryChoosesTheToolForTheServer) {
  tool("v14", "pg_dump", "echo 'pg_dump (PostgreSQL) 14.9'");
  // This script prints its version to stderr, so the probe has to read both output streams. For a
  // server of version 15, 14.9 is too old; 16.1 and 17.0 are both new enough, and the first of
  // them in the search, also the nearest, is expected.
  const std::string v16 = tool("v16", "pg_dump", "echo 'pg_dump (PostgreSQL) 16.1' >&2");
  tool("v17", "pg_dump", "echo 'pg_dump (PostgreSQL) 17.0'");
  const core::backup::ServerVersion pg15{15, 0, false, false};
  DiscoveredTool d = discover_tool(core::backup::ToolKind::pg_dump, core::EngineKind::postgres, pg15, std::nullopt, search);
  EXPECT_EQ(d.info.path, v16);
  EXPECT_EQ(d.info.version, "16.1");
  EXPECT_EQ(d.info.error, std::nullopt);
  EXPECT_FALSE(d.info.custom);

  // A custom path that is not a file is reported, with no search.
  d = discover_tool(core::backup::ToolKind::pg_dump, core::EngineKind::postgres, pg15, std::string("rel/pg_dump"), search);
  EXPECT_EQ(d.info.error, "rel/pg_dump: rel/pg_dump is not a file.");
  EXPECT_TRUE(d.info.custom);
  EXPECT_EQ(d.info.path, std::nullopt);
  // Blanks are no custom path.
  d = discover_tool(core::backup::ToolKind::pg_dump, core::EngineKind::postgres, pg15, std::string("  "), search);
  EXPECT_FALSE(d.info.custom);
  EXPECT_EQ(d.info.path, v16);
}

TEST_F(FakeTools, ProbeProblems) {
  // Shortens the wait so that the script, which sleeps 11 seconds, runs out of time quickly. The
  // message has a fixed text and names 10 seconds whatever limit is set here.
  search.time_limit = std::chrono::milliseconds(300);
  const std::string runs = dir + "/slow-runs";
  const std::string slow =
      tool("slow", "mongodump",
           "echo run >> '" + runs + "'; sleep 11; echo 'mongodump version: 100.9.4'");
  DiscoveredTool d = discover_tool(core::backup::ToolKind::mongodump, core::EngineKind::mongodb, std::nullopt, std::nullopt, search);
  EXPECT_EQ(d.info.error, slow + ": It did not print its version within 10 seconds.");
  // A probe that timed out is remembered: the next plan does not wait for it again.
  d = discover_tool(core::backup::ToolKind::mongodump, core::EngineKind::mongodb, std::nullopt,
                    std::nullopt, search);
  EXPECT_EQ(d.info.error, slow + ": It did not print its version within 10 seconds.");
  // One line after two discoveries: the second answer came from memory and did not start the
  // script again.
  EXPECT_EQ(transfer_cases::read(runs), "run\n");
  const std::string mute = tool("mute", "psql", "echo 'usage: psql'");
  d = discover_tool(core::backup::ToolKind::psql, core::EngineKind::postgres, std::nullopt, std::nullopt, search);
  EXPECT_EQ(d.info.error, mute + ": It printed no version; is it the right program?");
  d = discover_tool(core::backup::ToolKind::mysql, core::EngineKind::mysql, std::nullopt, std::nullopt, search);
  EXPECT_EQ(d.info.error, "mysql was not found.");
  // The probe sees none of our environment's secrets.
  setenv("PGPASSWORD", "hunter2", 1);
  tool("env", "pg_restore", "if [ -n \"$PGPASSWORD\" ]; then echo leaked; else echo 'pg_restore (PostgreSQL) 15.1'; fi");
  d = discover_tool(core::backup::ToolKind::pg_restore, core::EngineKind::postgres, std::nullopt, std::nullopt, search);
  unsetenv("PGPASSWORD");
  EXPECT_EQ(d.info.version, "15.1");
}

TEST_F(FakeTools, ToolsAndPlanCommands) {
  tool("pg", "pg_dump", "echo 'pg_dump (PostgreSQL) 14.9'");
  json tools = call(backup_tools_in, "backup_tools", json::object());
  ASSERT_TRUE(tools.is_array()) << tools.dump();
  // The list has a fixed length and order. Programs that were not found keep their place and carry
  // an error, as pg_restore does here, so the reader sees what is missing.
  ASSERT_EQ(tools.size(), 7u);
  std::vector<std::string> names;
  for (const json& t : tools) names.push_back(t["tool"]);
  EXPECT_EQ(names, (std::vector<std::string>{"pg_dump", "pg_restore", "psql", "mysqldump", "mysql", "mongodump", "mongorestore"}));
  EXPECT_EQ(tools[0]["version"], "14.9");
  EXPECT_EQ(tools[1]["error"], "pg_restore was not found.");

  core::ServerInfo info;
  info.engine = core::EngineKind::postgres;
  // The full version text of a server, platform included, has to be reduced to the major number 15
  // before it can be compared with the tool's 14.
  info.version = "PostgreSQL 15.4 on x86_64-pc-linux-gnu";
  state.insert_session("pg", std::make_shared<SessionEntry>("c1", std::make_shared<testing::FakeSession>(info), nullptr, 0));
  saved.config.engine = core::EngineKind::postgres;
  json plan = call(backup_plan_in, "backup_plan", {{"sessionId", "pg"}});
  EXPECT_EQ(plan["family"], "postgres") << plan.dump();
  EXPECT_EQ(plan["formats"], json::array({"custom", "plain", "directory", "tar"}));
  EXPECT_EQ(plan["tools"].size(), 3u);
  // Three tools are listed and two of them are missing, but the one warning is about the age of
  // pg_dump. A tool that is too old does not block the plan.
  ASSERT_EQ(plan["warnings"].size(), 1u);
  EXPECT_TRUE(plan["warnings"][0].get<std::string>().starts_with("pg_dump 14.9 is older than the server (PostgreSQL 15)"));

  // The session still reports PostgreSQL. The plan follows the engine in the saved connection,
  // which is why the tests that back up PostgreSQL set saved.config.engine as well as the
  // session's info.
  saved.config.engine = core::EngineKind::sqlite;
  plan = call(backup_plan_in, "backup_plan", {{"sessionId", "pg"}});
  EXPECT_EQ(plan, json::parse(R"({"family":"sqlite","formats":["file"],"tools":[],"warnings":[]})"));
  saved.config.engine = core::EngineKind::cockroachdb;
  EXPECT_EQ(call(backup_plan_in, "backup_plan", {{"sessionId", "pg"}})["message"],
            "Backup and restore are not available for CockroachDB.");
}

}  // namespace
}  // namespace zv::app
