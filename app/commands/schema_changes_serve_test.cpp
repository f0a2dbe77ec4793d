// Black-box test of the structure editor's commands: the real binary in serve
// mode against SQLite and, when the test peers run, PostgreSQL (each run in a
// schema of its own, so that runs can share the server).

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/json.h"
#include "core/profile/conn_config.h"
#include "testing/peers.h"
#include "testing/serve_fixture.h"

namespace {

using nlohmann::json;

// Drives the schema commands end to end: every call goes out as JSON to the served process and
// comes back as JSON. A test opens a session first, and its id is kept in sid_ and joined to the
// arguments of the calls that follow. One shared round then creates, alters and fails to alter
// tables, each step relying on what the step before left in the database. After it the tests build
// the bookkeeping tables of migration tools through run_sql and compare what framework_migrations
// reports about them.
class SchemaServeTest : public zv::testing::ServeFixture {
 protected:
  void SetUp() override { start_server(keyring_env()); }

  // Hides the fixture's ipc, which takes text. Arguments that already hold a sessionId keep it.
  // Parsing runs with exceptions off, so an answer that isn't JSON comes back as a discarded
  // value, and callers test is_object or is_array before indexing.
  json ipc(const std::string& command, json args) {
    if (!sid_.empty() && !args.contains("sessionId")) args["sessionId"] = sid_;
    return json::parse(ServeFixture::ipc(command, args.dump()).body, nullptr, false);
  }

  void open(const zv::core::ConnConfig& config, std::optional<std::string> password) {
    sid_ = open_session({.name = "Editor DB", .config = config, .password = password});
    ASSERT_FALSE(sid_.empty());
  }

  // The acknowledgement goes along from the start, so a DROP needs no second call. Status "done"
  // covers the run as a whole, while each outcome carries its own error, so both are checked. A
  // failed ASSERT leaves only this helper; the calling test goes on.
  void sql(const std::string& text) {
    json ran = ipc("run_sql", {{"sql", text}, {"confirmation", {{"acknowledged", true}}}});
    ASSERT_EQ(ran["status"], "done") << ran.dump();
    for (const json& o : ran["value"]["outcomes"]) ASSERT_TRUE(o["error"].is_null()) << o.dump();
  }

  static json column(const std::string& name, const std::string& type) {
    return {{"name", name}, {"data_type", type}, {"nullable", true}, {"default", nullptr}, {"identity", false}};
  }

  // Names keep the order of the page, so comparing the result also checks column order. An error
  // answer fails the test and gives an empty list instead of being indexed.
  std::vector<std::string> page_columns(const json& table) {
    json page = ipc("table_page", {{"request", {{"object", table}, {"offset", 0}, {"limit", 5}}}});
    std::vector<std::string> out;
    EXPECT_TRUE(page.is_object() && page.contains("columns")) << page.dump();
    if (!page.is_object() || !page.contains("columns")) return out;
    for (const json& c : page["columns"]) out.push_back(c["name"]);
    return out;
  }

  // Polls up to 200 times with 10 ms between tries, about two seconds in all, and returns the size
  // of the first answer that isn't empty. Running out of tries gives 0.
  std::size_t history_errors() {
    // The history is stored behind the answer, on the blocking pool.
    for (int i = 0; i < 200; ++i) {
      json h = ipc("list_history", {{"query", {{"status", "error"}, {"limit", 100}}}});
      EXPECT_TRUE(h.is_object()) << h.dump();
      if (!h.is_object()) return 0;
      if (!h["entries"].empty()) return h["entries"].size();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
  }

  // Create, add a column seen by the next page, and a failing list that
  // leaves nothing behind.
  void apply_round(const json& made, const json& other) {
    // A braced list with one element becomes a JSON array here: columns is an array holding one
    // object and primary_key is ["id"].
    json create = {{"op", "create_table"}, {"table", made},
                   {"columns", {column("id", "integer")}}, {"primary_key", {"id"}}};
    json done = ipc("apply_schema_changes", {{"changes", {create}}});
    ASSERT_EQ(done["status"], "done") << done.dump();
    EXPECT_EQ(page_columns(made), std::vector<std::string>{"id"});  // now cached

    json added = ipc("apply_schema_changes",
                     {{"changes", {{{"op", "add_column"}, {"table", made}, {"column", column("note", "text")}}}}});
    ASSERT_EQ(added["status"], "done") << added.dump();
    EXPECT_EQ(added["value"]["statements"], 1);
    // The page read above put the one-column structure in the cache. If applying a change didn't
    // drop it, this read would still list "id" alone.
    EXPECT_EQ(page_columns(made), (std::vector<std::string>{"id", "note"}));

    // The list starts with a valid create and ends with a column for a table that doesn't exist,
    // so the failure comes after a statement that could have succeeded by itself.
    json missing = made;
    missing["name"] = "zv_missing";
    json create_other = create;
    create_other["table"] = other;
    json failed = ipc("apply_schema_changes",
                      {{"changes", {create_other, {{"op", "add_column"}, {"table", missing},
                                                   {"column", column("x", "text")}}}}});
    EXPECT_TRUE(failed.contains("kind")) << failed.dump();
    // Two statements were sent but the list leaves one error entry. The count covers the whole
    // history, so a command that fails and is recorded before this round would break it.
    EXPECT_EQ(history_errors(), 1u);
    json gone = ipc("table_page", {{"request", {{"object", other}, {"offset", 0}, {"limit", 5}}}});
    EXPECT_TRUE(gone.contains("kind")) << "the first statement stayed: " << gone.dump();

    // The table exists by now, and the preview still answers with a script, because it plans the
    // create without running it.
    json script = ipc("schema_change_preview", {{"changes", {create}}});
    ASSERT_TRUE(script.is_string()) << script.dump();
    EXPECT_EQ(script.get<std::string>().back(), '\n');
  }

  std::string sid_;
};

TEST_F(SchemaServeTest, Sqlite) {
  zv::core::ConnConfig config;
  config.engine = zv::core::EngineKind::sqlite;
  config.database = (dir_ / "editor.db").string();
  // SQLite takes a zero-length file for an empty database, so the session starts without tables.
  std::ofstream(config.database).close();
  open(config, std::nullopt);
  auto table = [](const std::string& name) {
    return json{{"kind", "table"}, {"database", "main"}, {"schema", nullptr}, {"name", name}};
  };
  apply_round(table("made"), table("other"));

  sql("CREATE TABLE knex_migrations (id integer primary key, name text, batch integer, migration_time text)");
  sql("INSERT INTO knex_migrations (name, batch) VALUES ('first', 1), ('second', 2)");
  json found = ipc("framework_migrations", {{"database", "main"}});
  ASSERT_EQ(found.size(), 1u) << found.dump();
  EXPECT_EQ(found[0]["framework"], "Knex");
  // Entries come newest first: "second" has id 2 and stands before "first".
  EXPECT_EQ(found[0]["entries"][0]["version"], "second");
}

TEST_F(SchemaServeTest, Postgres) {
  const auto pg = zv::testing::PgPeer::from_env();
  ZV_REQUIRE_PEER(pg);
  if (!std::getenv("ZV_KEYRING_BUS")) ZV_PEER_SKIP() << "the keyring peer keeps the saved password";
  const zv::core::ConnConfig config = peer_config(zv::core::EngineKind::postgres, *pg);
  open(config, pg->password);
  const std::string schema = "zv_schema_" + std::to_string(getpid());
  // The tools' tables get a schema of their own, so that the first schema can serve at the end as
  // one without any bookkeeping table.
  const std::string migrations = schema + "_fw";
  sql("DROP SCHEMA IF EXISTS " + schema + " CASCADE");
  sql("DROP SCHEMA IF EXISTS " + migrations + " CASCADE");
  sql("CREATE SCHEMA " + schema);
  auto table = [&](const std::string& name) {
    return json{{"kind", "table"}, {"database", pg->database}, {"schema", schema}, {"name", name}};
  };
  apply_round(table("made"), table("other"));

  // Bookkeeping tables of several tools, spelled as their tools spell them.
  sql("CREATE SCHEMA " + migrations);
  const std::string s = migrations + ".";
  sql("CREATE TABLE " + s + "_prisma_migrations (id varchar(36) primary key, migration_name text, "
      "started_at timestamptz, finished_at timestamptz, rolled_back_at timestamptz)");
  // One row for each state: 'a' finished, 'b' finished but has a rollback time, which wins, and
  // 'c' has neither. Newest first, the statuses are failed, rolled back, applied.
  sql("INSERT INTO " + s + "_prisma_migrations VALUES ('a', 'init', '2024-01-01', '2024-01-01', NULL), "
      "('b', 'undone', '2024-01-02', '2024-01-02', '2024-01-03'), ('c', 'broken', '2024-01-03', NULL, NULL)");
  // PostgreSQL folds unquoted names to lower case. The quotes keep the capitals, so recognition
  // has to ignore case while the query has to use this exact spelling.
  sql("CREATE TABLE " + s + "\"Migrations\" (\"ID\" serial primary key, \"Migration\" text, \"BATCH\" int)");
  sql("INSERT INTO " + s + "\"Migrations\" (\"Migration\", \"BATCH\") VALUES ('create_users', 1), ('create_posts', 2)");
  sql("CREATE TABLE " + s + "schema_migrations (version bigint primary key, dirty boolean not null)");
  sql("INSERT INTO " + s + "schema_migrations VALUES (20240101, false), (20240102, true)");
  sql("CREATE TABLE " + s + "alembic_version (version_num varchar(32) primary key)");
  sql("INSERT INTO " + s + "alembic_version VALUES ('ae1027a6acf')");
  sql("CREATE TABLE " + s + "knex_migrations (id serial primary key, name text, batch int, migration_time timestamptz)");
  // Integer division gives m1000 batch 10. A thousand rows are twice what the command returns, so
  // the cut at 500 shows.
  sql("INSERT INTO " + s + "knex_migrations (name, batch) SELECT 'm' || i, i / 100 FROM generate_series(1, 1000) i");
  sql("CREATE TABLE " + s + "flyway_schema_history (installed_rank int primary key, version text, "
      "description text, script text, installed_on timestamp, success boolean)");
  // The second row has no version, so its script name has to stand in as the version.
  sql("INSERT INTO " + s + "flyway_schema_history VALUES (1, '1', 'init', 'V1__init.sql', now(), true), "
      "(2, NULL, 'views', 'R__views.sql', now(), false)");
  // Has the column names migration and batch but another table name, so it must not be reported.
  sql("CREATE TABLE " + s + "migrations_other (migration text, batch int)");

  json found = ipc("framework_migrations", {{"database", pg->database}, {"schema", migrations}});
  ASSERT_TRUE(found.is_array()) << found.dump();
  std::map<std::string, json> by;
  for (const json& o : found) by[o["framework"]] = o;
  // Counted on the array, not on the map, where two answers for one framework would fall together
  // and hide a duplicate.
  EXPECT_EQ(found.size(), 6u) << found.dump();
  // In the schema model's order.
  json model = ipc("schema_model", {{"database", pg->database}, {"schema", migrations}});
  std::vector<std::string> expected, got;
  // The expected order is taken from the model itself, so the test assumes nothing about how
  // capitals and underscores sort.
  for (const json& t : model["tables"]) {
    if (t["object"]["name"] != "migrations_other") expected.push_back(t["object"]["name"]);
  }
  for (const json& o : found) got.push_back(o["table"]["name"]);
  EXPECT_EQ(got, expected) << model.dump();
  EXPECT_EQ(by["Prisma"]["entries"][0]["status"], "failed");
  EXPECT_EQ(by["Prisma"]["entries"][1]["status"], "rolled back");
  EXPECT_EQ(by["Prisma"]["entries"][2]["status"], "applied");
  EXPECT_EQ(by["Laravel"]["table"]["name"], "Migrations");
  // The integer batch arrives as text, and fields the tool has no column for are null rather than
  // left out.
  EXPECT_EQ(by["Laravel"]["entries"][0], json({{"version", "create_posts"}, {"name", nullptr},
                                               {"applied_at", nullptr}, {"status", "applied"}, {"batch", "2"}}));
  EXPECT_EQ(by["golang-migrate"]["entries"][0]["status"], "dirty");
  EXPECT_EQ(by["Alembic"]["entries"][0]["status"], "current");
  EXPECT_EQ(by["Alembic"]["entries"][0]["name"], nullptr);
  EXPECT_EQ(by["Knex"]["entries"].size(), 500u);
  EXPECT_EQ(by["Knex"]["entries"][0]["version"], "m1000");
  EXPECT_EQ(by["Flyway"]["entries"][0]["version"], "R__views.sql");
  EXPECT_EQ(by["Flyway"]["entries"][0]["status"], "failed");
  // Only "made" is left in this schema, since "other" went with its failed list. No match gives an
  // empty array, not an error.
  EXPECT_EQ(ipc("framework_migrations", {{"database", pg->database}, {"schema", schema}}), json::array());

  sql("DROP SCHEMA " + schema + " CASCADE");
  sql("DROP SCHEMA " + migrations + " CASCADE");
}

}  // namespace
