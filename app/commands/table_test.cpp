// The grid commands: against a fake engine where a count of engine calls or
// an estimate must be controlled, and against SQLite in process.

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/args.h"
#include "app/commands/table.h"
#include "app/commands/table_test_cases.h"
#include "app/state.h"
#include "core/adapter.h"
#include "core/dialect/dialect.h"
#include "core/file_io.h"
#include "core/profile/conn_config.h"
#include "engines/sqlite/adapter.h"

namespace zv::app {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// An engine whose structure, estimate and query answers the test sets, and
// which records every query it is asked.
class GridFake : public core::Session {
 public:
  // Makes dialect() return the PostgreSQL dialect, so the SQL text that the tests search is in
  // that form.
  GridFake() { info_.engine = core::EngineKind::postgres; }

  const core::ServerInfo& info() const override { return info_; }
  const core::SqlDialect& dialect() const override { return core::dialect_for_engine(info_.engine); }
  core::Result<std::vector<core::TreeNode>> list_children(const std::optional<core::ObjectRef>&) override {
    return std::vector<core::TreeNode>{};
  }
  core::Result<std::vector<core::TreeNode>> search_objects(std::string_view, std::uint32_t) override {
    return std::vector<core::TreeNode>{};
  }
  core::Status cancel() override { return core::ok(); }
  // Counts the read, then answers with a copy of the structure the test set, carrying the object
  // that was asked for. A test therefore fills in only columns and row identity.
  core::Result<core::TableStructure> table_structure(const core::ObjectRef& object) override {
    ++structure_reads;
    core::TableStructure s = structure;
    s.object = object;
    return s;
  }
  core::Result<std::string> table_ddl(const core::ObjectRef&) override { return std::string("ddl"); }
  core::Result<core::ObjectDependencies> object_dependencies(const core::ObjectRef&) override {
    return core::ObjectDependencies{};
  }
  core::Result<core::SchemaModel> schema_model(std::string_view, const std::optional<std::string>&) override {
    return core::SchemaModel{};
  }
  // Records the SQL and gives the same answer whatever it says. Filters, sorts and limits have no
  // effect on the rows, so a test checks them in the recorded text and sets `answer` to fit the
  // call.
  core::Result<core::QueryResult> run_query(std::string_view, std::string_view sql,
                                            const core::Params&, const core::CellLimits&) override {
    queries.emplace_back(sql);
    return answer;
  }
  core::Status run_stream(std::string_view, std::string_view, const core::Params&,
                          core::RowSink&) override {
    return core::ok();
  }
  // Counted apart from `queries`, so a test can tell asking for an estimate from running a count.
  core::Result<core::RowCount> row_count(const core::ObjectRef&) override {
    ++estimates;
    return estimate;
  }
  // Null unless a test sets it, and the same holds for keys(); with both null the fake passes for
  // a relational engine.
  core::DocumentStore* documents() override { return documents_store; }
  core::KeyStore* keys() override { return key_store; }
  core::Status close() override { return core::ok(); }

  core::ServerInfo info_;
  core::TableStructure structure;
  core::RowCount estimate;
  core::QueryResult answer;
  // Statements in the order they came; it grows through a whole test unless the test clears it.
  std::vector<std::string> queries;
  int estimates = 0;
  int structure_reads = 0;
  // Only compared with null by the commands, never used.
  core::DocumentStore* documents_store = nullptr;
  core::KeyStore* key_store = nullptr;
  // Number of batches that reached the engine. It stays at 0 as long as a write is held back or
  // refused.
  int batches = 0;

 protected:
  core::Result<core::QueryResult> execute_statement(std::string_view, const core::Params&, std::uint32_t,
                                                    std::uint32_t) override {
    return core::QueryResult{};
  }
  core::Result<core::RowPage> fetch_page(std::uint32_t) override { return core::no_more_rows(); }
  // Reports one affected row for each statement, so an update or delete looks as if it found
  // exactly its row: a batch of three gives {1, 1, 1}.
  core::Result<std::vector<std::uint64_t>> run_batch(std::string_view,
                                                     std::vector<core::BatchStatement> batch) override {
    ++batches;
    return std::vector<std::uint64_t>(batch.size(), 1);
  }
};

// Builds column metadata for the fake structure; a key column is marked not nullable, any other
// nullable.
core::ColumnInfo column(std::string name, std::string type, bool pk = false) {
  core::ColumnInfo c;
  c.name = std::move(name);
  c.data_type = std::move(type);
  c.primary_key = pk;
  c.nullable = !pk;
  return c;
}

// Puts a GridFake behind a session named "s" and points `caller` at it. The fixture and the
// session share the one fake, so what a test sets on it counts from the next command on, and what
// the command did can be read from its counters.
class GridFakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = std::make_shared<GridFake>();
    // One column per case: an integer key, a text column to search and edit, and a json column
    // that cannot be compared with values.
    fake->structure.columns = {column("id", "integer", true), column("name", "text"), column("doc", "json")};
    fake->structure.row_identity = {"id"};
    state.insert_session("s", std::make_shared<SessionEntry>("c1", fake, nullptr, 0));
    saved.id = "c1";
    saved.name = "Sales DB";
    env.state = &state;
    // Ignores the id it is given and returns `saved` as it is at that moment, so a test can switch
    // environment or read-only between two calls.
    env.saved_connection = [this](const std::string&) -> core::Result<store::ConnectionSummary> { return saved; };
    env.settings = [this]() -> core::Result<Settings> { return settings; };
    caller.env = &env;
    caller.session = "s";
    caller.table = {{"kind", "table"}, {"database", "db"}, {"schema", "public"}, {"name", "t"}};
  }
  // Shapes the fake's answer like the result of count(*): one row with one cell. It replaces the
  // whole earlier answer.
  void answer_count(core::Cell cell) {
    fake->answer = core::QueryResult{};
    fake->answer.columns = {core::ColumnMeta{"count", "bigint", true}};
    fake->answer.rows = {{std::move(cell)}};
  }
  // Sends one fixed update of row 1. Without an argument the confirmation is sent as JSON null,
  // which the gate treats as not confirmed.
  json apply(json confirmation = nullptr) {
    json changes = json::array({{{"op", "update"},
                                 {"key", {{{"column", "id"}, {"value", "1"}}}},
                                 {"values", {{{"column", "name"}, {"value", "x"}}}}}});
    return caller.call(apply_changes_in, "apply_changes",
                       {{"object", caller.table}, {"changes", changes}, {"confirmation", confirmation}});
  }

  std::shared_ptr<GridFake> fake;
  AppState state{nullptr, nullptr, nullptr};
  store::ConnectionSummary saved;
  Settings settings;
  TableEnv env;
  table_cases::Caller caller;
};

TEST_F(GridFakeTest, RefusedFiltersNeverReachTheEngine) {
  // One character above the limit of 1,000, used both for a search and for a compared value.
  const std::string long_text(1001, 'x');
  json many = json::array();
  // Each condition is valid by itself, so only their number, 101 against a limit of 100, can cause
  // the refusal.
  for (int i = 0; i < 101; ++i) many.push_back({{"column", "id"}, {"op", "eq"}, {"value", "1"}});
  std::string too_many_in;
  // 101 times "1," and the last "1" added in the case make 102 values, above the limit of 100.
  for (int i = 0; i < 101; ++i) too_many_in += "1,";
  struct Case {
    json filter;
    std::string message;
  } cases[] = {
      {{{"filter", std::string(8001, 'a')}}, "The filter is too long."},
      {{{"filter", "name = 'x"}}, "The filter has an unterminated quote or comment."},
      {{{"filter", "(id = 1"}}, "The filter has an unmatched `(`."},
      {{{"filter", "id = 1; drop table t"}}, "The filter must be a single expression without `;`."},
      {{{"filter", "id = 1)"}}, "The filter has an unmatched `)`."},
      {{{"filter", "id = 1 -- x"}}, "Line comments are not allowed in a filter."},
      {{{"conditions", many}}, "Use at most 100 filter conditions."},
      {{{"searches", {{{"column", "name"}, {"contains", long_text}}}}}, "A column search is limited to 1000 characters."},
      {{{"matches", {{{"column", "nope"}, {"value", "1"}}}}}, "Unknown column `nope`."},
      {{{"conditions", {{{"column", "doc"}, {"op", "eq"}, {"value", "1"}}}}}, "`doc` (json) cannot be compared with values."},
      {{{"conditions", {{{"column", "id"}, {"op", "in"}, {"value", too_many_in + "1"}}}}}, "`in` needs 1–100 comma-separated values."},
      {{{"conditions", {{{"column", "name"}, {"op", "eq"}, {"value", long_text}}}}}, "The value for `name` is longer than 1000 characters."},
  };
  // Pages and counts must refuse a filter with the same words, so each case runs through both.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(table_cases::message(caller.page(c.filter)), c.message);
    EXPECT_EQ(table_cases::message(caller.count(c.filter)), c.message);
  }
  // Neither a query nor an estimate was asked for: the refusal comes from the filter text and the
  // table structure alone.
  EXPECT_TRUE(fake->queries.empty());
  EXPECT_EQ(fake->estimates, 0);
}

TEST_F(GridFakeTest, KeyAndDocumentEnginesAreRefusedBeforeTheObjectIsLooked_at) {
  // Lends its address as a pointer that is not null. The commands only compare the store pointers
  // with null; reading through one would be invalid, as there is no store behind it.
  int tag = 0;
  json index = caller.table;
  // The page is asked for an object of kind index, yet the answer must be the engine's message, so
  // the engine is checked before the object.
  index["kind"] = "index";
  json key = {{{"column", "id"}, {"value", "1"}}};
  struct Case {
    bool documents;
    std::string message;
  } cases[] = {{true, "Open this collection in the Documents view."}, {false, "Browse keys in the key browser."}};
  for (const Case& c : cases) {
    // Sets exactly one of the two stores per round, so each message can be traced to its own
    // store.
    fake->documents_store = c.documents ? reinterpret_cast<core::DocumentStore*>(&tag) : nullptr;
    fake->key_store = c.documents ? nullptr : reinterpret_cast<core::KeyStore*>(&tag);
    EXPECT_EQ(table_cases::message(caller.call(table_page_in, "table_page",
                                               {{"request", {{"object", index}, {"offset", 0}, {"limit", 1}}}})),
              c.message);
    EXPECT_EQ(table_cases::message(caller.count(json::object())), c.message);
    EXPECT_EQ(table_cases::message(caller.call(cell_value_in, "cell_value",
                                               {{"object", caller.table}, {"key", key}, {"column", "id"}})),
              c.message);
    // Even an empty list of changes gets the message, so the engine check does not depend on there
    // being work to do.
    EXPECT_EQ(table_cases::message(caller.call(preview_changes_in, "preview_changes",
                                               {{"object", caller.table}, {"changes", json::array()}})),
              c.message);
  }
  // The refusals came without reading a structure or running a query.
  EXPECT_EQ(fake->structure_reads, 0);
  EXPECT_TRUE(fake->queries.empty());
}

TEST_F(GridFakeTest, PagesAskForOneRowMoreThanTheClampedSize) {
  fake->answer.columns = {core::ColumnMeta{"id", "integer", true}};
  // 5,001 rows are what the engine returns when a full page of 5,000 has at least one row after
  // it.
  for (int i = 0; i < 5001; ++i) fake->answer.rows.push_back({core::Cell::number(std::to_string(i))});
  // The limit of 100,000 is cut to 5,000 and the engine is asked for 5,001. The extra row is not
  // returned; it only sets has_more, which saves a separate count.
  json page = caller.page({{"limit", 100000}});
  EXPECT_EQ(page["rows"].size(), 5000u);
  EXPECT_TRUE(page["has_more"]);
  ASSERT_EQ(fake->queries.size(), 1u);
  EXPECT_NE(fake->queries[0].find("5001"), std::string::npos) << fake->queries[0];
  // A limit of 0 becomes 1, plus the one extra row gives LIMIT 2.
  caller.page({{"limit", 0}});
  EXPECT_NE(fake->queries[1].find("LIMIT 2"), std::string::npos) << fake->queries[1];
  // One structure read for both pages.
  EXPECT_EQ(fake->structure_reads, 1);
}

TEST_F(GridFakeTest, CountsUseAnEstimateOnlyWhenItIsLarge) {
  // 42 differs from every estimate below, so the number in the answer tells whether it came from
  // count(*) or from the estimate.
  answer_count(core::Cell::number("42"));
  struct Case {
    // What the engine reports: a row count and whether it is exact. The limit lies at 500,000:
    // 500,001 is shown as an estimate without a query, 500,000 is counted and gives 42. A real
    // filter always forces a count, as the estimate covers the whole table, but an empty search
    // and a blank filter do not count as one.
    core::RowCount engine;
    json filter;
    std::int64_t count;
    bool exact;
    std::size_t queries;
  } cases[] = {
      {{2'000'000, false}, json::object(), 2'000'000, false, 0},
      {{500'001, false}, json::object(), 500'001, false, 0},
      {{500'000, false}, json::object(), 42, true, 1},
      {{7, true}, json::object(), 7, true, 0},  // the engine counted already
      {core::RowCount::none(), json::object(), 42, true, 1},  // no estimate: counted
      {{0, false}, json::object(), 42, true, 1},
      {{2'000'000, false}, {{"filter", "id > 1"}}, 42, true, 1},
      {{2'000'000, false}, {{"searches", {{{"column", "name"}, {"contains", "a"}}}}}, 42, true, 1},
      {{2'000'000, false}, {{"searches", {{{"column", "name"}, {"contains", ""}}}}, {"filter", "  "}}, 2'000'000, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter.dump() + " " + std::to_string(c.engine.count));
    // The fake keeps its record between rounds, so it is cleared to check each case's own number
    // of queries.
    fake->queries.clear();
    fake->estimates = 0;
    fake->estimate = c.engine;
    json answer = caller.count(c.filter);
    EXPECT_EQ(answer["count"], c.count) << answer.dump();
    EXPECT_EQ(answer["exact"], c.exact);
    EXPECT_EQ(fake->queries.size(), c.queries);
  }
}

TEST_F(GridFakeTest, CountCellsMustBeWholeNumbers) {
  // Small and not exact, so each case goes on to run count(*). As no case expects 3, falling back
  // to the estimate would show.
  fake->estimate = {3, false};
  struct Case {
    core::Cell cell;
    // Empty where the command must fail. A sign in front is accepted, so -3 and +12 pass; a
    // fraction, a lone sign, a leading space and null do not. 9223372036854775807 is the largest
    // 64-bit value, and one more must be an error, not a wrapped number.
    std::optional<std::int64_t> count;
  } cases[] = {
      {core::Cell::number("-3"), -3},
      {core::Cell::text("+12"), 12},
      {core::Cell::number("9223372036854775807"), INT64_MAX},
      {core::Cell::number("1.5"), std::nullopt},
      {core::Cell::number("9223372036854775808"), std::nullopt},
      {core::Cell::number("-"), std::nullopt},
      {core::Cell::number(" 3"), std::nullopt},
      {core::Cell::null(), std::nullopt},
  };
  for (Case& c : cases) {
    answer_count(c.cell);
    json answer = caller.count(json::object());
    if (c.count) {
      EXPECT_EQ(answer["count"], *c.count) << answer.dump();
    } else {
      EXPECT_EQ(table_cases::message(answer), "count(*) returned no number") << answer.dump();
    }
  }
  // An answer with no row at all gets the same message as a cell that cannot be read.
  fake->answer.rows.clear();
  EXPECT_EQ(table_cases::message(caller.count(json::object())), "count(*) returned no number");
}

TEST_F(GridFakeTest, WritesPassTheGateFirst) {
  // The setting and the Production environment are set together; the reason text in the answer
  // takes the connection's name from `saved`.
  settings.confirm_production_writes = true;
  saved.environment = core::Environment::Production;
  json ask = apply();
  EXPECT_EQ(ask["status"], "needs_confirmation");
  EXPECT_EQ(ask["request"]["title"], "Write to production?");
  EXPECT_EQ(ask["request"]["reasons"], json::array({"This changes data on the production connection Sales DB."}));
  // Asking for confirmation must not touch the engine.
  EXPECT_EQ(fake->batches, 0);
  json done = apply({{"acknowledged", true}});
  EXPECT_EQ(done["status"], "done");
  EXPECT_EQ(done["value"]["updated"], 1);
  // Exactly one batch, from the confirmed call; the fake's one affected row per statement becomes
  // the updated count of 1.
  EXPECT_EQ(fake->batches, 1);

  // Checked with an acknowledgement on purpose: read-only refuses the write all the same, and the
  // batch count stays at 1.
  saved.config.read_only = true;
  json refused = apply({{"acknowledged", true}});
  EXPECT_EQ(refused["error"]["kind"], "permission");
  EXPECT_EQ(table_cases::message(refused), "Sales DB is a read-only connection.");
  EXPECT_EQ(fake->batches, 1);

  // The gate comes before the engine is looked at.
  int tag = 0;
  // With a key store set, the engine would be refused with a message of its own. Getting
  // "permission" instead shows which check comes first.
  fake->key_store = reinterpret_cast<core::KeyStore*>(&tag);
  EXPECT_EQ(apply()["error"]["kind"], "permission");
}

TEST_F(GridFakeTest, ARelativePathIsRefusedBeforeTheSession) {
  // No such session exists, so the message about the path can only come back if the path is
  // checked first.
  caller.session = "unknown";
  json refused = caller.call(save_cell_in, "save_cell",
                        {{"object", caller.table}, {"key", {{{"column", "id"}, {"value", "1"}}}},
                         {"column", "id"}, {"path", "a.bin"}});
  EXPECT_EQ(table_cases::message(refused), "Choose a file with the file dialog.");
  // This path is absolute but has a NUL after "/tmp/a"; the length of 8 keeps it in the string.
  // File calls that take a C string would stop there and write to another file than the one named.
  refused = caller.call(save_cell_in, "save_cell",
                        {{"object", caller.table}, {"key", {{{"column", "id"}, {"value", "1"}}}},
                         {"column", "id"}, {"path", std::string("/tmp/a\0b", 8)}});
  EXPECT_EQ(table_cases::message(refused), "Choose a file with the file dialog.");
}

TEST_F(GridFakeTest, SavedCellsAreTheirBytes) {
  struct Case {
    core::Cell cell;
    // The expected file content, or empty where the cell must be refused. Hex digits are read in
    // either case, so "0AfF" gives the bytes 0A and FF. "zz" has the right number of digits but is
    // not hex. A length of 3 with two bytes of hex means the cell was cut, and cut text is refused
    // in the same way.
    std::optional<std::string> bytes;
  } cases[] = {
      {core::Cell::null(), ""},
      {core::Cell::boolean(true), "true"},
      {core::Cell::boolean(false), "false"},
      {core::Cell::text("é"), "é"},
      {core::binary_cell(std::string_view("\x00\xff", 2), std::nullopt), std::string("\x00\xff", 2)},
      {core::Cell(core::Cell::Binary{2, "0AfF"}), std::string("\x0a\xff", 2)},
      {core::Cell(core::Cell::Binary{1, "zz"}), std::nullopt},
      {core::Cell(core::Cell::Binary{3, "00ff"}), std::nullopt},  // cut: never saved as whole
      {core::Cell::text_limited("abcdef", 3), std::nullopt},
  };
  for (const Case& c : cases) {
    // Calls the conversion directly, with no session or file, so cut or malformed cells can be
    // made by hand.
    auto bytes = cell_file_bytes(c.cell);
    if (c.bytes) {
      ASSERT_TRUE(bytes) << bytes.error().message;
      EXPECT_EQ(*bytes, *c.bytes);
    } else {
      EXPECT_FALSE(bytes);
    }
  }
}

// --- SQLite in process --------------------------------------------------------

class SqliteGrid : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be a writable array: mkdtemp replaces the X characters in place with the name of the
    // directory it made.
    char tmpl[] = "/tmp/zv-grid-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    const std::string file = dir + "/grid.db";
    // An empty file is a valid empty database for SQLite, so the connection starts with no tables.
    std::ofstream(file).close();
    auto config = std::make_shared<core::ConnConfig>();
    config->engine = core::EngineKind::sqlite;
    config->database = file;
    core::ConnectionRequest request;
    request.profile = config;
    auto session = engines::sqlite::make_adapter()->connect(request);
    ASSERT_TRUE(session) << session.error().message;
    // Kept in the fixture as well as in `state`, since run() and TearDown() need the session
    // without going through a command.
    entry = std::make_shared<SessionEntry>("c1", *session, nullptr, 0);
    state.insert_session("lite", entry);
    // Holds the data the shared cases expect: 2,000 rows keyed (a, b), a note on odd rows only,
    // and in row 1 a blob of 100 random bytes and a text of 300,000 characters, two hex digits for
    // each of 150,000 bytes. grid_nokey has no key, for the case where the whole row must identify
    // itself.
    for (const char* sql : {
             "create table grid_t (a integer not null, b text not null, note text, doc json, bin blob, "
             "big text, primary key (a, b))",
             "with recursive n(i) as (select 1 union all select i + 1 from n where i < 2000) "
             "insert into grid_t select i, 'k', case when i % 2 = 0 then null else 'n' || i end, "
             "'{\"i\":' || i || '}', case when i = 1 then randomblob(100) end, "
             "case when i = 1 then hex(zeroblob(150000)) end from n",
             "create table grid_nokey (x integer, j json)",
         }) {
      run(sql);
    }
    saved.id = "c1";
    saved.name = "Local";
    env.state = &state;
    env.saved_connection = [this](const std::string&) -> core::Result<store::ConnectionSummary> { return saved; };
    // Returns default settings on every call; no test of this fixture changes them.
    env.settings = []() -> core::Result<Settings> { return Settings{}; };
    caller.env = &env;
    caller.session = "lite";
    caller.table = {{"kind", "table"}, {"database", "main"}, {"schema", nullptr}, {"name", "grid_t"}};
  }
  void TearDown() override {
    // `entry` is null when SetUp() stopped at a failed ASSERT. The session is closed before its
    // directory is removed, so the database file is no longer in use.
    if (entry) (void)entry->session()->close();
    std::error_code ec;
    // The form with an error code does not throw, so a failed clean-up cannot end the test run.
    fs::remove_all(dir, ec);
  }
  // A failed ASSERT leaves only this method; the calling test is marked as failed but goes on with
  // its next line.
  void run(const std::string& sql) {
    auto r = entry->session()->execute(sql, {}, 1, 0);
    ASSERT_TRUE(r) << sql << ": " << r.error().message;
  }

  std::string dir;
  AppState state{nullptr, nullptr, nullptr};
  std::shared_ptr<SessionEntry> entry;
  store::ConnectionSummary saved;
  TableEnv env;
  table_cases::Caller caller;
};

TEST_F(SqliteGrid, Pages) { table_cases::pages(caller); }
TEST_F(SqliteGrid, Counts) { table_cases::counts(caller); }
// The blob is random, so only its size can be checked here; the PostgreSQL fixture knows its bytes
// and compares them.
TEST_F(SqliteGrid, Cells) {
  table_cases::cells(caller, dir);
  std::ifstream in(dir + "/bin.out", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes.size(), 100u);
  EXPECT_EQ(fs::file_size(dir + "/null.out"), 0u);
}
TEST_F(SqliteGrid, Edits) { table_cases::edits(caller); }
// grid_nokey is identified by both of its columns here, the json one included, whereas on
// PostgreSQL only `x` is used.
TEST_F(SqliteGrid, Structure) {
  table_cases::structure(
      caller, "alter table grid_t add column extra text", [this](const std::string& sql) { run(sql); },
      json::array({"x", "j"}));
}

TEST_F(SqliteGrid, LargeCellsAreCutOrSavedWhole) {
  run("create table blobs (id integer primary key, t text, b blob, f integer)");
  // The text is 2 x 2,621,440 = 5,242,880 characters, above the 4,194,304 that cell_value returns.
  // The blob of 1,000,000 bytes is also larger than the part shown of it.
  run("insert into blobs values (1, hex(zeroblob(2621440)), randomblob(1000000), 1)");
  json key = {{{"column", "id"}, {"value", "1"}}};
  json object = {{"kind", "table"}, {"database", "main"}, {"schema", nullptr}, {"name", "blobs"}};
  json text = caller.call(cell_value_in, "cell_value", {{"object", object}, {"key", key}, {"column", "t"}});
  EXPECT_EQ(text["value"].get<std::string>().size(), 4194304u);
  EXPECT_EQ(text["truncated"], true);
  // `length` stays the full size, while head_hex holds 131,072 digits, the first 65,536 bytes.
  json bin = caller.call(cell_value_in, "cell_value", {{"object", object}, {"key", key}, {"column", "b"}});
  EXPECT_EQ(bin["length"], 1000000);
  EXPECT_EQ(bin["head_hex"].get<std::string>().size(), 131072u);

  const std::string path = dir + "/blob.bin";
  // The target exists already, so the save has to replace it; the exact size checked afterwards
  // rules out old content left in front or behind.
  std::ofstream(path) << "the user's old file";
  // The same blob that cell_value showed in part must be written in full: the display limit does
  // not apply to saving.
  json saved_bytes = caller.call(save_cell_in, "save_cell",
                                 {{"object", object}, {"key", key}, {"column", "b"}, {"path", path}});
  EXPECT_EQ(saved_bytes, 1000000);
  EXPECT_EQ(fs::file_size(path), 1000000u);
  // Same bytes as the database holds.
  auto whole = entry->session()->query("main", "select hex(b) from blobs", {}, core::CellLimits{std::nullopt, std::nullopt});
  ASSERT_TRUE(whole);
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string hex;
  // The bytes are taken as unsigned, since a signed char of 0x80 or more would be formatted as a
  // negative number. Upper-case digits match what SQLite's hex() returns.
  for (unsigned char ch : bytes) hex += fmt::format("{:02X}", ch);
  EXPECT_EQ(hex, whole->rows[0][0].to_text().value_or(""));
}

TEST_F(SqliteGrid, AFailedSaveKeepsTheOldFile) {
  run("create table blobs (id integer primary key, b blob)");
  run("insert into blobs values (1, randomblob(200000))");
  json key = {{{"column", "id"}, {"value", "1"}}};
  json object = {{"kind", "table"}, {"database", "main"}, {"schema", nullptr}, {"name", "blobs"}};
  const std::string path = dir + "/keep.bin";
  // The content that must survive; it is compared in full after the failed save.
  std::ofstream(path) << "the user's old file";
  // The disk is full.
  core::set_write_fault([](std::uint64_t) { return ENOSPC; });
  json failed = caller.call(save_cell_in, "save_cell",
                            {{"object", object}, {"key", key}, {"column", "b"}, {"path", path}});
  // Takes the fault away right after the call. It is set through a free function and not on the
  // fixture, so it would otherwise reach writes made later in this process.
  core::set_write_fault({});
  EXPECT_EQ(failed["error"]["kind"], "storage") << failed.dump();
  // Compares only the start of the message, with the path in it; what follows is the reason for
  // the failure and is left open.
  EXPECT_EQ(table_cases::message(failed).rfind("Cannot write " + path + ": ", 0), 0u) << failed.dump();
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "the user's old file");
  // No temporary is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);  // grid.db, keep.bin
}

}  // namespace
}  // namespace zv::app
