// The structure editor's commands: planning, the gate and the history against
// a fake engine whose reads and batch outcome the test controls; the batch and
// framework migrations against SQLite in process.

#include <algorithm>
#include <filesystem>
#include <map>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/args.h"
#include "app/commands/schema_changes.h"
#include "app/state.h"
#include "core/adapter.h"
#include "core/dialect/dialect.h"
#include "core/profile/conn_config.h"
#include "engines/sqlite/adapter.h"

namespace zv::app {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// An engine that records its reads and batches and fails the batch
// statement numbered `fail_at` (counted over the whole session, from 0).
class SchemaFake : public core::Session {
 public:
  // The engine kind also picks the dialect, so a test gets the real SQL of any engine without a
  // server. Tests read and set the public fields directly.
  explicit SchemaFake(core::EngineKind engine) { info_.engine = engine; }

  const core::ServerInfo& info() const override { return info_; }
  const core::SqlDialect& dialect() const override { return core::dialect_for_engine(info_.engine); }
  core::Result<std::vector<core::TreeNode>> list_children(const std::optional<core::ObjectRef>&) override {
    return std::vector<core::TreeNode>{};
  }
  core::Result<std::vector<core::TreeNode>> search_objects(std::string_view, std::uint32_t) override {
    return std::vector<core::TreeNode>{};
  }
  core::Status cancel() override { return core::ok(); }
  // Answers with the same single "id" column for whatever table is asked, which is why the changes
  // below that alter a column name "id". The counter tells a test whether planning needed the
  // read.
  core::Result<core::TableStructure> table_structure(const core::ObjectRef& object) override {
    ++structure_reads;
    core::TableStructure s;
    s.object = object;
    core::ColumnInfo c;
    c.name = "id";
    c.data_type = "integer";
    s.columns = {c};
    return s;
  }
  core::Result<std::string> table_ddl(const core::ObjectRef&) override {
    ++definition_reads;
    return std::string("CREATE TABLE t (id integer)");
  }
  core::Result<core::ObjectDependencies> object_dependencies(const core::ObjectRef&) override {
    return core::ObjectDependencies{};
  }
  // Hands out whatever the test put in model. Left empty, it offers no table that could be
  // recognised.
  core::Result<core::SchemaModel> schema_model(std::string_view, const std::optional<std::string>&) override {
    return model;
  }
  // The count goes up before the error is returned, so queries counts attempts, failed ones
  // included.
  core::Result<core::QueryResult> run_query(std::string_view, std::string_view, const core::Params&,
                                            const core::CellLimits&) override {
    ++queries;
    if (query_error) return *query_error;
    return core::QueryResult{};
  }
  core::Status run_stream(std::string_view, std::string_view, const core::Params&,
                          core::RowSink&) override {
    return core::ok();
  }
  core::Result<core::RowCount> row_count(const core::ObjectRef&) override { return core::RowCount{}; }
  core::Status close() override { return core::ok(); }

  core::ServerInfo info_;
  int structure_reads = 0;
  int definition_reads = 0;
  // One inner list for each run_batch call, holding the statements that were reached. The
  // databases list below runs parallel to it.
  std::vector<std::vector<std::string>> batches;
  std::vector<std::string> databases;
  // The default never equals a count that starts at 0, so nothing fails unless a test sets it.
  int fail_at = -1;
  // Runs on across batches and is never reset here. A test that uses the same fake for a second
  // run has to set it back to 0 itself.
  int ran = 0;
  core::SchemaModel model;
  std::optional<core::Error> query_error;
  int queries = 0;

 protected:
  core::Result<core::QueryResult> execute_statement(std::string_view, const core::Params&, std::uint32_t,
                                                    std::uint32_t) override {
    return core::QueryResult{};
  }
  core::Result<core::RowPage> fetch_page(std::uint32_t) override { return core::no_more_rows(); }
  // Each text is stored before the failure check, so the failing statement is in the record and
  // those after it are not. Success reports zero affected rows for each statement.
  core::Result<std::vector<std::uint64_t>> run_batch(std::string_view database,
                                                     std::vector<core::BatchStatement> batch) override {
    databases.emplace_back(database);
    batches.emplace_back();
    for (const core::BatchStatement& s : batch) {
      batches.back().push_back(s.text);
      // Compares the count before raising it, so fail_at = 0 hits the first statement. With
      // fail_at = 1 and batches of one statement, the first batch passes and the second fails,
      // leaving two batches on record.
      if (ran++ == fail_at) {
        core::Error e = core::Error::server("The server refused the statement.");
        e.detail = "relation does not exist";
        return e;
      }
    }
    return std::vector<std::uint64_t>(batch.size(), 0);
  }
};

json table_ref(const std::string& name, const std::string& database = "db") {
  return {{"kind", "table"}, {"database", database}, {"schema", "public"}, {"name", name}};
}
json column_def(const std::string& name, bool nullable = true) {
  return {{"name", name}, {"data_type", "integer"}, {"nullable", nullable}, {"default", nullptr},
          {"identity", false}};
}
json add_column(const json& table, const std::string& column) {
  return {{"op", "add_column"}, {"table", table}, {"column", column_def(column)}};
}
json drop_table(const json& table) { return {{"op", "drop_table"}, {"table", table}, {"cascade", false}}; }
// Every switch is off; a test turns on the one it is about in its own copy.
json truncate(const json& table) {
  return {{"op", "truncate_table"}, {"table", table}, {"restart_identity", false}, {"cascade", false},
          {"disable_foreign_keys", false}};
}
json empty_table(const json& table) { return {{"op", "empty_table"}, {"table", table}}; }

struct Recorder {
  std::vector<store::HistoryEntry> entries;
  // The outlet holds a pointer to this Recorder, which therefore must outlive it. In the fixture
  // below, env is declared after history and so is destroyed first.
  HistoryOutlet outlet() {
    HistoryOutlet o;
    // Runs the task on the spot instead of handing it to a thread, so the entries are there as
    // soon as the command returns and tests needn't wait.
    o.spawn = [](std::function<void()> task) { task(); };
    o.write = [this](std::vector<store::HistoryEntry> e, std::uint32_t, std::uint32_t) -> core::Status {
      for (auto& x : e) entries.push_back(std::move(x));
      return core::ok();
    };
    return o;
  }
};

class SchemaCommands : public ::testing::Test {
 protected:
  // Registers the session as "s", the id that call() sends. Tests call it again after replacing
  // the fake, and from then on commands must reach the new one. It sets the connection's id and
  // name but leaves its environment, its read-only flag and the settings as they were.
  void use(std::shared_ptr<core::Session> session) {
    entry = std::make_shared<SessionEntry>("c1", std::move(session), nullptr, 0);
    state.insert_session("s", entry);
    saved.id = "c1";
    saved.name = "Sales DB";
    env.state = &state;
    // Both lambdas read the fixture's members at the time of the call, so a test can change saved
    // or settings after use() and the next command sees it.
    env.saved_connection = [this](const std::string&) -> core::Result<store::ConnectionSummary> { return saved; };
    env.settings = [this]() -> core::Result<Settings> { return settings; };
    env.history = history.outlet();
  }
  void SetUp() override {
    fake = std::make_shared<SchemaFake>(core::EngineKind::postgres);
    use(fake);
  }

  // Passes the arguments through JSON text, so a command gets them parsed as from a request. A
  // failure is wrapped as {"failed": true, "error": ...}, which keeps it apart from a successful
  // answer of any JSON type, such as the plain string of a preview.
  json call(Reply (*body)(QueryEnv&, const Args&), std::string_view name, json args) {
    args["sessionId"] = "s";
    ArgBody b = ArgBody::from_json_text(args.dump());
    Args a(name, b);
    Reply r = body(env, a);
    json out = json::parse(r.json);
    if (!r.ok) out = json{{"failed", true}, {"error", out}};
    return out;
  }
  json preview(json changes) { return call(schema_change_preview_in, "schema_change_preview", {{"changes", changes}}); }
  // A null confirmation means the user hasn't been asked yet, so a gated change comes back with
  // status "needs_confirmation" instead of running.
  json apply(json changes, json confirmation = nullptr) {
    return call(apply_schema_changes_in, "apply_schema_changes",
                {{"changes", changes}, {"confirmation", confirmation}});
  }
  // Gives an empty string for an answer without an error. The error may be a bare string or an
  // object with a message; both are handled.
  static std::string message(const json& answer) {
    if (!answer.is_object() || !answer.contains("error")) return "";
    const json& e = answer["error"];
    return e.is_string() ? e.get<std::string>() : e.value("message", "");
  }

  std::shared_ptr<SchemaFake> fake;
  // Replaced by each use(). Tests reach the structure cache through it, so they must fill the
  // cache after the last use().
  std::shared_ptr<SessionEntry> entry;
  AppState state{nullptr, nullptr, nullptr};
  store::ConnectionSummary saved;
  Settings settings;
  Recorder history;
  QueryEnv env;
};

TEST_F(SchemaCommands, CountAndDatabaseAreCheckedBeforeAnyRead) {
  const json t = table_ref("t");
  json many = json::array();
  // Exactly 200 changes is the largest list allowed and must still plan; the one added below makes
  // 201 and tips it over. An empty list gets the same message.
  for (int i = 0; i < 200; ++i) many.push_back(add_column(t, fmt::format("c{}", i)));
  json preview200 = preview(many);
  ASSERT_TRUE(preview200.is_string()) << preview200.dump();
  many.push_back(add_column(t, "c200"));
  const std::string count = "Between 1 and 200 changes can be applied at once.";
  EXPECT_EQ(message(preview(json::array())), count);
  EXPECT_EQ(message(preview(many)), count);
  EXPECT_EQ(message(apply(json::array())), count);
  EXPECT_EQ(message(apply(many)), count);

  // Even a first change the engine would refuse loses to the database check.
  json two = json::array({drop_table(t), add_column(table_ref("u", "other"), "x")});
  EXPECT_EQ(message(preview(two)), "Changes can be applied to one database at a time.");
  // Carries a complete confirmation for the drop, so the refusal can't be the gate asking.
  EXPECT_EQ(message(apply(two, {{"acknowledged", true}, {"typed_name", "Sales DB"}})),
            "Changes can be applied to one database at a time.");
  // Covers everything above: the refusals and the one preview that worked sent no batch and left
  // no history entry.
  EXPECT_TRUE(fake->batches.empty());
  EXPECT_TRUE(history.entries.empty());
}

TEST_F(SchemaCommands, PreviewJoinsStatementsWithBlankLines) {
  const json t = table_ref("t");
  json script = preview({add_column(t, "a"), add_column(t, "b")});
  // Each statement ends with a semicolon and a newline, with one more newline between two
  // statements and none after the last.
  EXPECT_EQ(script, "ALTER TABLE \"public\".\"t\" ADD COLUMN \"a\" integer;\n\n"
                    "ALTER TABLE \"public\".\"t\" ADD COLUMN \"b\" integer;\n");
  EXPECT_TRUE(fake->batches.empty());
}

TEST_F(SchemaCommands, ReadsOnlyWhatTheChangeNeeds) {
  const json t = table_ref("t");
  json duplicate = {{"op", "duplicate_table"}, {"table", t}, {"new_name", "t2"}, {"with_data", false}};
  // A null data_type or nullable leaves that property alone, so this change touches the default
  // only.
  json default_only = {{"op", "alter_column"}, {"table", t}, {"column", "id"}, {"data_type", nullptr}, {"nullable", nullptr},
                       {"default", {{"action", "drop"}}}};
  json new_type = {{"op", "alter_column"}, {"table", t}, {"column", "id"}, {"data_type", "bigint"},
                   {"nullable", nullptr}, {"default", nullptr}};
  json restart = truncate(t);
  restart["restart_identity"] = true;
  // Each row gives the expected number of structure and definition reads. The same change can cost
  // differently by engine: duplicating a table takes both reads on SQLite, the structure on
  // PostgreSQL and nothing on ClickHouse. On MySQL a new type needs the structure while dropping a
  // default doesn't.
  const struct {
    core::EngineKind engine;
    json change;
    int structures;
    int definitions;
  } cases[] = {
      {core::EngineKind::postgres, duplicate, 1, 0},
      {core::EngineKind::sqlite, duplicate, 1, 1},
      {core::EngineKind::clickhouse, duplicate, 0, 0},
      {core::EngineKind::mysql, default_only, 0, 0},
      {core::EngineKind::mysql, new_type, 1, 0},
      {core::EngineKind::postgres, new_type, 0, 0},
      {core::EngineKind::sqlite, restart, 0, 1},
      {core::EngineKind::sqlite, truncate(t), 0, 0},
      {core::EngineKind::postgres, restart, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change.dump());
    // A new fake for each case starts both counters at 0.
    fake = std::make_shared<SchemaFake>(c.engine);
    use(fake);
    json answer = preview({c.change});
    EXPECT_TRUE(answer.is_string()) << answer.dump();
    EXPECT_EQ(fake->structure_reads, c.structures);
    EXPECT_EQ(fake->definition_reads, c.definitions);
  }
}

TEST_F(SchemaCommands, GateTable) {
  const json t = table_ref("t");
  // Non-production, confirm_destructive on: emptying always asks; where the
  // statement itself looks harmless, with the one reason.
  const struct {
    core::EngineKind engine;
    json change;
    std::string reason;
  } empties[] = {
      {core::EngineKind::postgres, truncate(t), "TRUNCATE removes every row."},
      {core::EngineKind::postgres, empty_table(t), "DELETE without WHERE removes every row."},
      {core::EngineKind::clickhouse, empty_table(t), "Deletes every row of the table."},
      {core::EngineKind::bigquery, empty_table(t), "Deletes every row of the table."},
  };
  for (const auto& c : empties) {
    SCOPED_TRACE(c.reason);
    fake = std::make_shared<SchemaFake>(c.engine);
    use(fake);
    json ask = apply({c.change});
    ASSERT_EQ(ask["status"], "needs_confirmation") << ask.dump();
    // Compares the whole array, so a second reason for the same change would fail the test as much
    // as a missing one.
    EXPECT_EQ(ask["request"]["reasons"], json::array({c.reason}));
    // Outside production an acknowledgement is enough; no name has to be typed.
    EXPECT_EQ(ask["request"]["require_typed_name"], nullptr);
    // Not acknowledged counts as no answer.
    EXPECT_EQ(apply({c.change}, {{"acknowledged", false}}), ask);
    // Two requests have been answered by now, and neither reached the engine. Only the
    // acknowledged call below does.
    EXPECT_TRUE(fake->batches.empty());
    EXPECT_EQ(apply({c.change}, {{"acknowledged", true}})["status"], "done");
  }
  fake = std::make_shared<SchemaFake>(core::EngineKind::postgres);
  use(fake);
  EXPECT_TRUE(fake->batches.empty());
  // Adding a column removes nothing, so it runs without a question under the default settings.
  EXPECT_EQ(apply({add_column(t, "a")})["status"], "done");

  // Production without confirm_production_writes: a column runs, a drop asks for the name.
  saved.environment = core::Environment::Production;
  // This switches off the question for ordinary writes to production. The drop is still held back
  // because it is destructive, and in production that calls for the connection's name as well.
  settings.confirm_production_writes = false;
  EXPECT_EQ(apply({add_column(t, "b")})["status"], "done");
  json drop = apply({drop_table(t)});
  ASSERT_EQ(drop["status"], "needs_confirmation") << drop.dump();
  EXPECT_EQ(drop["request"]["require_typed_name"], "Sales DB");
  EXPECT_EQ(drop["request"]["destructive"], true);
  // The name is compared with case: "sales db" is refused. Spaces around it don't count, so "
  // Sales DB " passes below.
  EXPECT_EQ(message(apply({drop_table(t)}, {{"acknowledged", true}, {"typed_name", "sales db"}})),
            "Type Sales DB exactly to confirm.");
  EXPECT_EQ(apply({drop_table(t)}, {{"acknowledged", true}, {"typed_name", " Sales DB "}})["status"], "done");

  // Read-only: refused whatever the answer; the preview still answers.
  saved.config.read_only = true;
  // Taken here because the confirmed changes above already left batches on this fake; only growth
  // from this point would mean a refused change ran.
  const std::size_t batches = fake->batches.size();
  // With no confirmation and with a complete one the answer is the same error, so a read-only
  // connection never gets as far as a request to confirm.
  for (const json& confirmation : {json(nullptr), json{{"acknowledged", true}, {"typed_name", "Sales DB"}}}) {
    json refused = apply({add_column(t, "c")}, confirmation);
    EXPECT_EQ(message(refused), "Sales DB is a read-only connection.");
    EXPECT_EQ(refused["error"]["kind"], "permission");
  }
  EXPECT_TRUE(preview({add_column(t, "c")}).is_string());
  EXPECT_EQ(fake->batches.size(), batches);
}

TEST_F(SchemaCommands, DoneCountsStatementsAndRecordsTheScript) {
  const json t = table_ref("t");
  // Plants an entry so that the cache holds something to lose; without it the size check after the
  // run would pass on a cache that was never touched.
  entry->structure_cache().put_structure(core::ObjectRef{core::ObjectKind::table, "db", "public", "t", {}},
                                         core::TableStructure{});
  json create = {{"op", "create_table"}, {"table", table_ref("n")},
                 {"columns", {column_def("id", false)}},
                 {"primary_key", {"id"}}};
  json done = apply({create, add_column(t, "a")});
  ASSERT_EQ(done["status"], "done") << done.dump();
  EXPECT_EQ(done["value"]["statements"], 2);
  EXPECT_TRUE(done["value"]["duration_ms"].is_number_unsigned());
  ASSERT_EQ(fake->batches.size(), 1u);  // one batch, in the first change's database
  EXPECT_EQ(fake->databases, std::vector<std::string>{"db"});
  EXPECT_EQ(entry->structure_cache().size(), 0u);
  ASSERT_EQ(history.entries.size(), 1u);
  // The history keeps the same text the preview shows, both statements joined, as one entry for
  // the whole list.
  EXPECT_EQ(history.entries[0].sql, preview({create, add_column(t, "a")}).get<std::string>());
  EXPECT_EQ(history.entries[0].status, store::HistoryStatus::ok);
  // The fake reports zero rows for each statement, but a schema change records no row count at all
  // rather than 0.
  EXPECT_EQ(history.entries[0].rows, std::nullopt);
}

TEST_F(SchemaCommands, FailedBatchEmptiesTheCacheAndRecordsTheError) {
  const json t = table_ref("t");
  entry->structure_cache().put_structure(core::ObjectRef{core::ObjectKind::table, "db", "public", "t", {}},
                                         core::TableStructure{});
  // Counted from 0, so the second statement fails. PostgreSQL gets both in one batch.
  fake->fail_at = 1;
  json failed = apply({add_column(t, "a"), add_column(t, "b")});
  EXPECT_EQ(message(failed), "The server refused the statement.");
  // All or nothing here: the detail is the server's alone.
  EXPECT_EQ(failed["error"]["detail"], "relation does not exist");
  // The cache has to go after a failure too: on engines that commit each statement at once, the
  // ones before the failure have already changed the tables.
  EXPECT_EQ(entry->structure_cache().size(), 0u);
  ASSERT_EQ(history.entries.size(), 1u);
  EXPECT_EQ(history.entries[0].status, store::HistoryStatus::error);
  EXPECT_EQ(history.entries[0].error, "The server refused the statement.");
}

TEST_F(SchemaCommands, EnginesThatCommitAtOnceSayWhatStayed) {
  const json t = table_ref("t");
  // The batches column shows how the list is split. In the first case each statement is its own
  // batch: the first passes, the second fails and the third is never sent, which makes 2. The
  // message counts from 1, so fail_at = 1 reads "Statement 2 of 3". A TRUNCATE in the list makes
  // Redshift split the same way.
  const struct {
    core::EngineKind engine;
    std::vector<json> changes;
    int fail_at;
    std::size_t batches;
    std::string detail;
  } cases[] = {
      {core::EngineKind::mysql, {add_column(t, "a"), add_column(t, "b"), add_column(t, "c")}, 1, 2,
       "Statement 2 of 3 failed. This engine commits schema changes at once, so the 1 statement before "
       "it stayed applied.\n\nrelation does not exist"},
      {core::EngineKind::mariadb, {add_column(t, "a"), add_column(t, "b")}, 0, 1,
       "Statement 1 of 2 failed; nothing before it was applied.\n\nrelation does not exist"},
      {core::EngineKind::redshift, {add_column(t, "a"), add_column(t, "b"), truncate(t)}, 2, 3,
       "Statement 3 of 3 failed. This engine commits schema changes at once, so the 2 statements before "
       "it stayed applied.\n\nrelation does not exist"},
      // Without a TRUNCATE, Redshift keeps its transaction.
      {core::EngineKind::redshift, {add_column(t, "a"), add_column(t, "b")}, 1, 1, "relation does not exist"},
  };
  // One case holds a TRUNCATE, which would otherwise stop at the confirmation and never reach the
  // failure.
  settings.confirm_destructive = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("engine {}", static_cast<int>(c.engine)));
    fake = std::make_shared<SchemaFake>(c.engine);
    fake->fail_at = c.fail_at;
    use(fake);
    json failed = apply(c.changes);
    // The sentence about what stayed comes first, then a blank line and the server's own detail.
    // The last case has the server's detail alone.
    EXPECT_EQ(failed["error"]["detail"], c.detail) << failed.dump();
    EXPECT_EQ(fake->batches.size(), c.batches);
  }
}

TEST_F(SchemaCommands, MysqlTruncateRestoresChecksAfterItsFailure) {
  fake = std::make_shared<SchemaFake>(core::EngineKind::mysql);
  use(fake);
  settings.confirm_destructive = false;
  json t = truncate(table_ref("t"));
  t["disable_foreign_keys"] = true;
  json planned = preview({t});
  ASSERT_TRUE(planned.is_string()) << planned.dump();
  const std::string script = planned.get<std::string>();
  ASSERT_NE(script.find("FOREIGN_KEY_CHECKS"), std::string::npos) << script;
  // One change, three statements: the answer counts statements.
  json done = apply({t});
  ASSERT_EQ(done["status"], "done") << done.dump();
  EXPECT_EQ(done["value"]["statements"], 3);
  fake->batches.clear();
  // The successful run left the count at 3. Without the reset fail_at = 1 would never match and
  // the second run would pass.
  fake->ran = 0;
  fake->fail_at = 1;  // the TRUNCATE itself
  json failed = apply({t});
  // The three statements travel as one batch, so the command knows that one of them failed but not
  // which, and names the range instead.
  EXPECT_EQ(failed["error"]["detail"],
            "A statement among 1 to 3 of 3 failed; nothing before it was applied.\n\nrelation does "
            "not exist");
  // The setting holds on one connection only: the change goes as one batch,
  // whose reset is the engine's to run after the failure.
  ASSERT_EQ(fake->batches.size(), 1u);
  // The fake stops at the failing TRUNCATE, so it recorded the statement that turns the checks off
  // and the TRUNCATE, but not the third.
  ASSERT_EQ(fake->batches[0].size(), 2u);
  EXPECT_NE(fake->batches[0][0].find("FOREIGN_KEY_CHECKS = 0"), std::string::npos)
      << fake->batches[0][0];
}

// --- Framework signatures ---------------------------------------------------

core::SchemaTable model_table(std::string name, std::vector<std::string> columns) {
  core::SchemaTable t;
  t.object = core::ObjectRef{core::ObjectKind::table, "main", std::nullopt, std::move(name), {}};
  // Every column is given the type text: the matches tested below depend on names, not on types.
  for (std::string& c : columns) t.columns.push_back(core::SchemaColumn{std::move(c), "text", true, false});
  return t;
}

// A table is queried once it matches a signature. A column that an expression reads but the
// signature leaves out could be absent from a matching table, and the query would then fail.
TEST(FrameworkSignatures, EveryColumnAnExpressionReadsIsInTheSignature) {
  for (const MigrationFramework& f : migration_frameworks()) {
    SCOPED_TRACE(f.framework);
    std::vector<std::string_view> used;
    for (std::string_view e : {f.version, f.name, f.applied_at, f.status, f.batch, f.order}) {
      // Collects the names between braces. For "{dirty} = {true}" the first round takes "dirty";
      // the second finds "true", which stands for the dialect's literal and not for a column, and
      // drops it.
      for (std::size_t i = 0; (i = e.find('{', i)) != std::string_view::npos; ++i) {
        std::string_view n = e.substr(i + 1, e.find('}', i) - i - 1);
        if (n != "true") used.push_back(n);
      }
      // An expression without braces, quotes, spaces or parentheses is a bare column name, unless
      // it is NULL.
      if (e.find_first_of("{' (") == std::string_view::npos && e != "NULL") used.push_back(e);
    }
    // An order such as "id DESC" has a space and is passed over by the check above, so its first
    // word is taken here. Without a space, substr takes the whole text.
    for (std::string_view word : {f.order.substr(0, f.order.find(' '))}) used.push_back(word);
    for (std::string_view u : used) {
      EXPECT_NE(std::ranges::find(f.signature, u), f.signature.end()) << u;
    }
  }
}

TEST(FrameworkSignatures, FirstMatchWins) {
  // Walks the list in its own order and stops at the first match, so the order of the frameworks
  // decides when a table fits two of them. No match gives an empty string.
  auto tool = [](const core::SchemaTable& t) -> std::string {
    for (const MigrationFramework& f : migration_frameworks()) {
      if (table_matches_signature(t, f)) return std::string(f.framework);
    }
    return "";
  };
  // The first table has the columns of both Laravel and TypeORM and must go to Laravel. Likewise a
  // table with version and dirty would also fit Rails, which needs only version, so golang-migrate
  // has to come first. Names of tables and columns match without regard to case, but "migration"
  // is not "migrations".
  const struct {
    core::SchemaTable table;
    std::string framework;
  } cases[] = {
      {model_table("migrations", {"id", "migration", "batch", "timestamp", "name"}), "Laravel"},
      {model_table("Migrations", {"ID", "Migration", "BATCH"}), "Laravel"},
      {model_table("migrations", {"id", "timestamp", "name"}), "TypeORM"},
      // No id to order by: not Laravel's, and not anybody's.
      {model_table("migrations", {"migration", "batch"}), ""},
      {model_table("migration", {"id", "migration", "batch"}), ""},
      {model_table("schema_migrations", {"version", "dirty"}), "golang-migrate"},
      {model_table("schema_migrations", {"version"}), "Rails"},
      {model_table("_prisma_migrations", {"id", "migration_name", "finished_at"}), ""},
      {model_table("sequelizemeta", {"NAME"}), "Sequelize"},
      {model_table("alembic_version", {"version_num"}), "Alembic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table.object.name);
    EXPECT_EQ(tool(c.table), c.framework);
  }
}

TEST(FrameworkSignatures, QueryQuotesTheTablesSpellingAndTheDialectsTrue) {
  // Tied to the position in the list; the assertion below stops the test if the list is reordered,
  // before the query is checked against the wrong framework.
  const MigrationFramework& golang = migration_frameworks()[4];
  ASSERT_EQ(golang.framework, "golang-migrate");
  const std::string sql = migration_query(core::dialect_for_engine(core::EngineKind::postgres),
                                          model_table("schema_migrations", {"Version", "DIRTY"}), golang);
  // Quoted names are case-sensitive in PostgreSQL, so the query must spell the column as the table
  // does, not as the signature does.
  EXPECT_NE(sql.find("\"Version\""), std::string::npos) << sql;
  EXPECT_NE(sql.find("CASE WHEN \"DIRTY\" = TRUE THEN 'dirty'"), std::string::npos) << sql;
  EXPECT_NE(sql.find("ORDER BY \"Version\" DESC"), std::string::npos) << sql;
  EXPECT_NE(sql.find("500"), std::string::npos) << sql;
  // Fields this tool has no column for are selected as NULL, so every framework's query returns
  // the same columns.
  EXPECT_NE(sql.find("NULL"), std::string::npos) << sql;
}

TEST_F(SchemaCommands, AFailingReadOfARecognisedTableEndsTheCommand) {
  core::SchemaTable unrelated;
  unrelated.object = core::ObjectRef{core::ObjectKind::table, "db", "public", "migrations", {}};
  unrelated.columns = {core::SchemaColumn{"migration", "text", true, false}, core::SchemaColumn{"batch", "int", true, false}};
  fake->model.tables = {unrelated};
  // Set before the first run on purpose: any read would fail, so the empty answer there shows that
  // the table was skipped.
  fake->query_error = core::Error::permission("permission denied for table");
  auto run = [&] {
    return call(framework_migrations_in, "framework_migrations", {{"database", "db"}, {"schema", "public"}});
  };
  // Without an id the table is not Laravel's, so it is never read.
  EXPECT_EQ(run(), json::array());
  EXPECT_EQ(fake->queries, 0);
  // With id the signature is complete and the table is read. The error then becomes the answer of
  // the whole command; the table isn't silently left out.
  fake->model.tables[0].columns.push_back(core::SchemaColumn{"id", "int", false, true});
  EXPECT_EQ(message(run()), "permission denied for table");
  EXPECT_EQ(fake->queries, 1);
}

// --- SQLite in process --------------------------------------------------------

class SqliteSchema : public SchemaCommands {
 protected:
  // Replaces the base SetUp without calling it, so fake stays null in these tests and the session
  // is a real SQLite one.
  void SetUp() override {
    // mkdtemp writes the directory's name over the X's, so this has to be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/zv-schema-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    const std::string file = dir + "/s.db";
    std::ofstream(file).close();
    auto config = std::make_shared<core::ConnConfig>();
    config->engine = core::EngineKind::sqlite;
    config->database = file;
    core::ConnectionRequest request;
    request.profile = config;
    auto session = engines::sqlite::make_adapter()->connect(request);
    ASSERT_TRUE(session) << session.error().message;
    lite = *session;
    use(lite);
  }
  // Closes the database before its directory is deleted, so no open file is left behind in it.
  void TearDown() override {
    (void)lite->close();
    fs::remove_all(dir);
  }
  void run(const std::string& sql) {
    auto r = lite->execute(sql, {}, 0, 0);
    ASSERT_TRUE(r) << r.error().message << " in " << sql;
  }
  // Asks SQLite's own catalogue, so the result doesn't depend on the commands under test.
  json tables() {
    auto r = lite->query("main", "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name", {}, {});
    json out = json::array();
    for (const auto& row : r->rows) out.push_back(*row[0].to_text());
    return out;
  }
  json migrations() {
    return call(framework_migrations_in, "framework_migrations", {{"database", "main"}, {"schema", nullptr}});
  }

  std::string dir;
  std::shared_ptr<core::Session> lite;
};

json lite_table(const std::string& name) {
  return {{"kind", "table"}, {"database", "main"}, {"schema", nullptr}, {"name", name}};
}

TEST_F(SqliteSchema, SecondStatementFailingLeavesNothing) {
  json create = {{"op", "create_table"}, {"table", lite_table("made")},
                 {"columns", {column_def("id", false)}},
                 {"primary_key", {"id"}}};
  json failed = apply({create, add_column(lite_table("missing"), "x")});
  ASSERT_TRUE(failed.contains("failed")) << failed.dump();
  // The create was valid by itself, but SQLite can roll back schema changes, so it goes when the
  // second statement fails.
  EXPECT_EQ(tables(), json::array());
  ASSERT_EQ(history.entries.size(), 1u);
  EXPECT_EQ(history.entries[0].status, store::HistoryStatus::error);

  // Sends the same create again. Had the failed list left the table behind, this would be refused
  // because it exists.
  json done = apply({create, add_column(lite_table("made"), "x")});
  ASSERT_EQ(done["status"], "done") << done.dump();
  EXPECT_EQ(tables(), json::array({"made"}));
}

TEST_F(SqliteSchema, FrameworkMigrations) {
  EXPECT_EQ(migrations(), json::array());
  run("CREATE TABLE django_migrations (id integer primary key, app text, name text, applied text)");
  run("INSERT INTO django_migrations (app, name, applied) VALUES ('auth', '0001_initial', '2024-01-01'), "
      "('auth', '0002_more', '2024-01-02')");
  run("CREATE TABLE knex_migrations (id integer primary key, name text, batch integer, migration_time text)");
  // Integer division puts m1000 in batch 10 and m501 in batch 5. The ids follow i, so the newest
  // 500 rows are m1000 down to m501.
  run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
      "INSERT INTO knex_migrations (name, batch, migration_time) SELECT 'm' || i, i / 100, NULL FROM n");
  run("CREATE TABLE schema_migrations (version bigint primary key, dirty boolean)");
  run("INSERT INTO schema_migrations VALUES (1, false), (2, true)");
  run("CREATE TABLE alembic_version (version_num varchar(32) primary key)");
  run("INSERT INTO alembic_version VALUES ('ae1027a6acf')");
  run("CREATE TABLE _prisma_migrations (id text primary key, migration_name text, started_at text, "
      "finished_at text, rolled_back_at text)");
  // The same three states as rows: finished, rolled back after finishing, and never finished.
  run("INSERT INTO _prisma_migrations VALUES ('a', 'init', '1', '1', NULL), ('b', 'two', '2', '2', '2'), "
      "('c', 'three', '3', NULL, NULL)");
  run("CREATE TABLE \"Migrations\" (\"ID\" integer primary key, \"Migration\" text, \"BATCH\" integer)");
  run("INSERT INTO \"Migrations\" (\"Migration\", \"BATCH\") VALUES ('2014_create_users', 1)");
  run("CREATE TABLE flyway_schema_history (installed_rank integer primary key, version text, description text, "
      "script text, installed_on text, success boolean)");
  run("INSERT INTO flyway_schema_history VALUES (1, '1', 'init', 'V1__init.sql', 'now', 1), "
      "(2, NULL, 'repeat', 'R__views.sql', 'now', 0)");
  run("CREATE TABLE unrelated (migration text, batch integer)");

  json answer = migrations();
  ASSERT_TRUE(answer.is_array()) << answer.dump();
  std::map<std::string, json> by_tool;
  std::vector<std::string> order;
  for (const json& o : answer) {
    order.push_back(o["table"]["name"]);
    by_tool[o["framework"]] = o;
  }
  // The schema model's order.
  auto model = lite->schema_model("main", std::nullopt);
  ASSERT_TRUE(model);
  std::vector<std::string> expected;
  for (const core::SchemaTable& t : model->tables) {
    if (t.object.name != "unrelated") expected.push_back(t.object.name);
  }
  EXPECT_EQ(order, expected);
  // Eight tables were created; the one named unrelated has Laravel's migration and batch columns
  // but not its table name, and drops out.
  EXPECT_EQ(order.size(), 7u);

  json django = by_tool["Django"];
  EXPECT_EQ(django["table"], lite_table("django_migrations"));
  // Django's migration name is reported as the version, and its app as the name.
  EXPECT_EQ(django["entries"][0], json({{"version", "0002_more"}, {"name", "auth"}, {"applied_at", "2024-01-02"},
                                        {"status", "applied"}, {"batch", nullptr}}));
  json knex = by_tool["Knex"]["entries"];
  ASSERT_EQ(knex.size(), 500u);
  EXPECT_EQ(knex[0]["version"], "m1000");
  EXPECT_EQ(knex[0]["batch"], "10");
  // The last of 500 entries counted down from m1000 is m501, so the cut drops the oldest rows, not
  // the newest.
  EXPECT_EQ(knex[499]["version"], "m501");
  json golang = by_tool["golang-migrate"]["entries"];
  EXPECT_EQ(golang[0]["status"], "dirty");
  EXPECT_EQ(golang[1]["status"], "applied");
  // Alembic's table stores just a revision, with no name, time or batch to report, and the status
  // is "current" rather than "applied".
  EXPECT_EQ(by_tool["Alembic"]["entries"], json::array({{{"version", "ae1027a6acf"}, {"name", nullptr},
                                                         {"applied_at", nullptr}, {"status", "current"},
                                                         {"batch", nullptr}}}));
  json prisma = by_tool["Prisma"]["entries"];
  ASSERT_EQ(prisma.size(), 3u);
  EXPECT_EQ(prisma[0]["status"], "failed");
  EXPECT_EQ(prisma[1]["status"], "rolled back");
  EXPECT_EQ(prisma[2]["status"], "applied");
  EXPECT_EQ(by_tool["Laravel"]["entries"][0]["version"], "2014_create_users");
  EXPECT_EQ(by_tool["Laravel"]["entries"][0]["batch"], "1");
  json flyway = by_tool["Flyway"]["entries"];
  // The repeatable script has a NULL version, so its file name is shown instead. Its rank 2 puts
  // it ahead of the versioned one.
  EXPECT_EQ(flyway[0]["version"], "R__views.sql");
  EXPECT_EQ(flyway[0]["status"], "failed");
  EXPECT_EQ(flyway[1]["status"], "applied");
  EXPECT_EQ(flyway[1]["batch"], "1");
  // The schema_migrations table would also fit Rails, but each table is reported for one framework
  // only, the first that matches.
  EXPECT_FALSE(by_tool.contains("Rails"));
}

}  // namespace
}  // namespace zv::app
