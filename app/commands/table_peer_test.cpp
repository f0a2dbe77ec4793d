// The grid commands against a real PostgreSQL server through its engine.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/commands/table.h"
#include "app/commands/table_test_cases.h"
#include "app/state.h"
#include "core/profile/conn_config.h"
#include "engines/postgres/adapter.h"
#include "testing/peers.h"

namespace zv::app {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class PgGrid : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto pg = testing::PgPeer::from_env();
    ZV_REQUIRE_PEER(pg);
    auto config = std::make_shared<core::ConnConfig>();
    config->engine = core::EngineKind::postgres;
    config->host = pg->host;
    config->port = pg->port;
    config->database = pg->database;
    config->username = pg->user;
    config->ssl_mode = core::SslMode::verify_full;
    config->tls_files.ca_file = pg->ca;
    adapter = engines::postgres::make_adapter(core::EngineKind::postgres);
    request.profile = config;
    request.password = pg->password;
    auto session = adapter->connect(request);
    ASSERT_TRUE(session) << session.error().message;
    entry = std::make_shared<SessionEntry>("c1", *session, nullptr, 0);
    state.insert_session("pg", entry);
    // Each test process has a schema of its own: ctest runs the cases side by side.
    schema = "zv_grid_" + std::to_string(getpid());
    run("drop schema if exists " + schema + " cascade");
    run("create schema " + schema);
    run("set search_path to " + schema);
    for (const char* sql : {
             "create table grid_t (a integer, b text, note text, doc json, bin bytea, big text, "
             "primary key (a, b))",
             "insert into grid_t select i, 'k', case when i % 2 = 0 then null else 'n' || i end, "
             "json_build_object('i', i), case when i = 1 then decode(repeat('ab', 100), 'hex') end, "
             "case when i = 1 then repeat('x', 300000) end from generate_series(1, 2000) i",
             "create table grid_nokey (x integer, j json)",
             "analyze grid_t",
         }) {
      run(sql);
    }
    char tmpl[] = "/tmp/zv-pg-grid-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    saved.id = "c1";
    saved.name = "Sales DB";
    env.state = &state;
    env.saved_connection = [this](const std::string&) -> core::Result<store::ConnectionSummary> { return saved; };
    env.settings = [this]() -> core::Result<Settings> { return settings; };
    caller.env = &env;
    caller.session = "pg";
    caller.table = {{"kind", "table"}, {"database", pg->database}, {"schema", schema}, {"name", "grid_t"}};
  }
  void TearDown() override {
    if (entry && !schema.empty()) (void)entry->session()->execute("drop schema " + schema + " cascade", {}, 1, 0);
    if (entry) (void)entry->session()->close();
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
  void run(const std::string& sql) {
    auto r = entry->session()->execute(sql, {}, 1, 0);
    ASSERT_TRUE(r) << sql << ": " << r.error().message;
  }

  std::shared_ptr<core::Adapter> adapter;
  core::ConnectionRequest request;
  AppState state{nullptr, nullptr, nullptr};
  std::shared_ptr<SessionEntry> entry;
  store::ConnectionSummary saved;
  Settings settings;
  TableEnv env;
  table_cases::Caller caller;
  std::string dir;
  std::string schema;
};

TEST_F(PgGrid, Pages) { table_cases::pages(caller); }
TEST_F(PgGrid, Counts) { table_cases::counts(caller); }
TEST_F(PgGrid, Cells) {
  table_cases::cells(caller, dir);
  std::ifstream in(dir + "/bin.out", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes, std::string(100, '\xab'));
  EXPECT_EQ(fs::file_size(dir + "/null.out"), 0u);
}
TEST_F(PgGrid, Edits) { table_cases::edits(caller); }
TEST_F(PgGrid, Structure) {
  // The json column cannot be compared, so it stays out of the full-row key.
  table_cases::structure(
      caller, "alter table grid_t add column extra text", [this](const std::string& sql) { run(sql); },
      json::array({"x"}));
}

TEST_F(PgGrid, ABoolCellIsSavedAsItsWord) {
  run("alter table grid_t add column flag boolean default true");
  const std::string path = dir + "/flag.txt";
  json saved_bytes = caller.call(save_cell_in, "save_cell",
                                 {{"object", caller.table}, {"key", caller.key(5)}, {"column", "flag"}, {"path", path}});
  EXPECT_EQ(saved_bytes, 4);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "true");
}

TEST_F(PgGrid, ARowDeletedElsewhereFailsTheWholeBatch) {
  auto other = adapter->connect(request);
  ASSERT_TRUE(other) << other.error().message;
  json changes = json::array({
      {{"op", "insert"}, {"values", {{{"column", "a"}, {"value", "7001"}}, {{"column", "b"}, {"value", "k"}}}}},
      {{"op", "update"}, {"key", caller.key(10)}, {"values", {{{"column", "note"}, {"value", "x"}}}}},
  });
  json preview = caller.call(preview_changes_in, "preview_changes", {{"object", caller.table}, {"changes", changes}});
  ASSERT_TRUE(preview.is_string()) << preview.dump();
  ASSERT_TRUE((*other)->execute("set search_path to " + schema, {}, 1, 0));
  auto deleted = (*other)->execute("delete from grid_t where a = 10", {}, 1, 0);
  ASSERT_TRUE(deleted) << deleted.error().message;
  json failed = caller.call(apply_changes_in, "apply_changes", {{"object", caller.table}, {"changes", changes}});
  EXPECT_EQ(failed["error"]["kind"], "constraint") << failed.dump();
  EXPECT_EQ(caller.count(json::object())["count"], 1999);
  (void)(*other)->close();
}

TEST_F(PgGrid, ProductionWritesWaitForTheirConfirmation) {
  saved.environment = core::Environment::Production;
  settings.confirm_production_writes = true;
  json changes = json::array({{{"op", "delete"}, {"key", caller.key(1)}}});
  json args = {{"object", caller.table}, {"changes", changes}};
  EXPECT_EQ(caller.call(apply_changes_in, "apply_changes", args)["status"], "needs_confirmation");
  EXPECT_EQ(caller.count(json::object())["count"], 2000);
  args["confirmation"] = {{"acknowledged", true}};
  EXPECT_EQ(caller.call(apply_changes_in, "apply_changes", args)["status"], "done");
  EXPECT_EQ(caller.count(json::object())["count"], 1999);

  saved.config.read_only = true;
  json refused = caller.call(apply_changes_in, "apply_changes", args);
  EXPECT_EQ(refused["error"]["kind"], "permission") << refused.dump();
}

}  // namespace
}  // namespace zv::app
