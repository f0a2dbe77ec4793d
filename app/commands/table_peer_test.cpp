// The grid commands against a real PostgreSQL server through its engine.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/args.h"
#include "app/commands/pg_peer_fixture.h"
#include "app/commands/query.h"
#include "app/commands/table.h"
#include "app/commands/table_test_cases.h"

namespace zv::app {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Fixture for the grid tests on a live PostgreSQL server. The base class gives the schema, the
// connection and its saved record. seed() then fills grid_t with 2,000 rows and ties the command
// environment to `caller`, through which the tests call the grid commands. SQL sent with run()
// goes over the same session that the grid uses, so a test can prepare a state there, call a
// command and read the result back with one().
class PgGrid : public PgPeerFixture {
 protected:
  PgGrid() : PgPeerFixture("zv_grid_", "/tmp/zv-pg-grid-XXXXXX") {}

  void seed() override {
    // Has to come before the tables are made: they are created and later named without a schema,
    // so the search path decides where they land and where the tests find them.
    run("set search_path to " + schema);
    // Row values the tests count on: odd rows have the note 'n' plus their number (a = 3 gives
    // 'n3'), even rows have null (a = 10). Only row 1 has a `bin` of 100 bytes and a `big` of
    // 300,000 characters. The closing analyze fills the planner's statistics for the table.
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
    env.state = &state;
    env.saved_connection = saved_lookup();
    // Reads the member at the time of the call, so a test may change `settings` after seed() and
    // the next command sees it.
    env.settings = [this]() -> core::Result<Settings> { return settings; };
    caller.env = &env;
    caller.session = "pg";
    caller.table = table_ref("grid_t");
  }

  Settings settings;
  TableEnv env;
  table_cases::Caller caller;
};

TEST_F(PgGrid, Pages) { table_cases::pages(caller); }
TEST_F(PgGrid, Counts) { table_cases::counts(caller); }
// The shared case leaves bin.out and null.out in `dir`. The first must hold the 100 bytes of 0xAB
// that row 1 was given; a null cell still makes a file, but one of zero bytes.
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
  // The default fills the rows that exist already, so row 5 holds true without an update.
  run("alter table grid_t add column flag boolean default true");
  const std::string path = dir + "/flag.txt";
  json saved_bytes = caller.call(save_cell_in, "save_cell",
                                 {{"object", caller.table}, {"key", caller.key(5)}, {"column", "flag"}, {"path", path}});
  // Four bytes are the word "true". PostgreSQL's own text form of a boolean is the single letter
  // t, which would give 1.
  EXPECT_EQ(saved_bytes, 4);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "true");
}

TEST_F(PgGrid, ARowDeletedElsewhereFailsTheWholeBatch) {
  // A second connection, so the delete is made and committed outside the session the grid works
  // on.
  auto other = adapter->connect(request);
  ASSERT_TRUE(other) << other.error().message;
  json changes = json::array({
      {{"op", "insert"}, {"values", {{{"column", "a"}, {"value", "7001"}}, {{"column", "b"}, {"value", "k"}}}}},
      {{"op", "update"}, {"key", caller.key(10)}, {"values", {{{"column", "note"}, {"value", "x"}}}}},
  });
  // Row 10 still exists here, so the preview succeeds; the change that makes the batch fail comes
  // between preview and apply.
  json preview = caller.call(preview_changes_in, "preview_changes", {{"object", caller.table}, {"changes", changes}});
  ASSERT_TRUE(preview.is_string()) << preview.dump();
  // The search path belongs to a connection, so the new one needs its own before it can name
  // grid_t.
  ASSERT_TRUE((*other)->execute("set search_path to " + schema, {}, 1, 0));
  auto deleted = (*other)->execute("delete from grid_t where a = 10", {}, 1, 0);
  ASSERT_TRUE(deleted) << deleted.error().message;
  json failed = caller.call(apply_changes_in, "apply_changes", {{"object", caller.table}, {"changes", changes}});
  EXPECT_EQ(failed["error"]["kind"], "constraint") << failed.dump();
  // 2,000 rows less the one deleted by the other connection. If the insert of 7001 had outlived
  // the failed update, the count would be 2,000 again.
  EXPECT_EQ(caller.count(json::object())["count"], 1999);
  (void)(*other)->close();
}

// The editor's open transaction holds the row the grid saves, as a user's
// unfinished edit would: cancel_query stops the waiting save and says so.
TEST_F(PgGrid, CancelQueryStopsASaveWaitingOnTheEditorsLock) {
  // The update inside this open transaction keeps a lock on row 10 until the rollback, so the save
  // has something to wait for.
  run("begin");
  run("update grid_t set note = 'editor' where a = 10");
  json changes = json::array({{{"op", "update"},
                               {"key", caller.key(10)},
                               {"values", {{{"column", "note"}, {"value", "grid"}}}}}});
  // Runs on its own thread because the call blocks on the row lock, while this thread has to go on
  // and cancel it.
  auto saving = std::async(std::launch::async, [&] {
    return caller.call(apply_changes_in, "apply_changes",
                       {{"object", caller.table}, {"changes", changes}});
  });
  // Read beside the editor's transaction, which would see one snapshot only.
  const std::string waiting =
      "select count(*) from pg_stat_activity where application_name = 'Zorvantis (edit)' and "
      "wait_event_type = 'Lock'";
  // Waits at most about 30 seconds (1,500 rounds of 20 ms) until the server shows the save waiting
  // on a lock. A cancel sent before that could arrive when there is nothing to stop.
  for (int i = 0; i < 1500; ++i) {
    auto r = entry->session()->query("", waiting, {}, {});
    if (r && !r->rows.empty() && r->rows[0][0].to_text() == "1") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  QueryEnv query_env;
  query_env.state = &state;
  const ArgBody body = ArgBody::from_json_text(R"({"sessionId": "pg"})");
  EXPECT_EQ(cancel_query_in(query_env, Args("cancel_query", body)).json, "true");
  // A save that never ends is ended by rolling the editor back, so the test
  // fails rather than hangs.
  if (saving.wait_for(std::chrono::seconds(60)) != std::future_status::ready) run("rollback");
  json failed = saving.get();
  EXPECT_EQ(failed["error"]["kind"], "cancelled") << failed.dump();
  // Drops the editor's own update and its lock, so the next read shows what the save left behind.
  run("rollback");
  // Row 10 is even, so its seeded note is null and reads as 'none'. 'grid' would mean the
  // cancelled save was written, 'editor' that the rollback did nothing.
  EXPECT_EQ(one("select coalesce(note, 'none') from grid_t where a = 10"), "none");
}

TEST_F(PgGrid, TextHoldingNulIsRefusedNotCut) {
  // The length must be given: 4 + 1 + 4 = 9 characters. Built from the literal alone, the string
  // would end at the NUL and the test would send a plain "keep".
  const std::string nul_text("keep\0lost", 9);
  const std::string refused = "PostgreSQL text cannot hold the character U+0000.";
  json edit = json::array({{{"op", "update"},
                            {"key", caller.key(3)},
                            {"values", {{{"column", "note"}, {"value", nul_text}}}}}});
  json failed =
      caller.call(apply_changes_in, "apply_changes", {{"object", caller.table}, {"changes", edit}});
  EXPECT_EQ(failed["error"]["kind"], "invalid_input") << failed.dump();
  EXPECT_EQ(table_cases::message(failed), refused);
  // The old note is still there; a cut value would have left "keep".
  EXPECT_EQ(one("select note from grid_t where a = 3"), "n3");
  // "n1" followed by NUL would match row 1 once cut.
  json filtered =
      caller.page({{"matches", {{{"column", "note"}, {"value", std::string("n1\0x", 4)}}}}});
  EXPECT_EQ(table_cases::message(filtered), refused) << filtered.dump();
}

TEST_F(PgGrid, ProductionWritesWaitForTheirConfirmation) {
  saved.environment = core::Environment::Production;
  // Together with the Production environment this makes the first apply ask. The 2,000 rows
  // counted after it show that asking writes nothing; the same arguments plus an acknowledgement
  // then delete row 1.
  settings.confirm_production_writes = true;
  json changes = json::array({{{"op", "delete"}, {"key", caller.key(1)}}});
  json args = {{"object", caller.table}, {"changes", changes}};
  EXPECT_EQ(caller.call(apply_changes_in, "apply_changes", args)["status"], "needs_confirmation");
  EXPECT_EQ(caller.count(json::object())["count"], 2000);
  args["confirmation"] = {{"acknowledged", true}};
  EXPECT_EQ(caller.call(apply_changes_in, "apply_changes", args)["status"], "done");
  EXPECT_EQ(caller.count(json::object())["count"], 1999);

  // The arguments still carry the acknowledgement, so this shows that a confirmation does not lift
  // read-only.
  saved.config.read_only = true;
  json refused = caller.call(apply_changes_in, "apply_changes", args);
  EXPECT_EQ(refused["error"]["kind"], "permission") << refused.dump();
}

}  // namespace
}  // namespace zv::app
