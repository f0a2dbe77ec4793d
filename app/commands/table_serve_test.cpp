// Black-box test of the table grid: starts the real binary in serve mode,
// saves a connection (SQLite, and PostgreSQL when the test peer runs), makes
// a fixture table with run_sql and drives the grid commands over HTTP.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/json/json.h"
#include "core/profile/conn_config.h"
#include "testing/peers.h"
#include "testing/serve_fixture.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// One reply of the server: the HTTP status and the body as JSON. A body that is not JSON becomes a
// discarded value instead of an exception, so a test can still print it.
struct Answer {
  unsigned status = 0;
  json value;
};

// Each test starts its own server, calls open() once to set the session, builds grid_t with sql()
// and hands its object reference to grid_round(), which holds the checks common to both engines.
// The order matters: without open() the calls carry no session id.
class TableServeTest : public zv::testing::ServeFixture {
 protected:
  void SetUp() override { start_server(keyring_env()); }

  Answer ipc(const std::string& command, json args) {
    // Adds the current session unless the caller named one, which lets a test send a wrong id on
    // purpose.
    if (!sid_.empty() && !args.contains("sessionId")) args["sessionId"] = sid_;
    const zv::testing::ServeAnswer a = ServeFixture::ipc(command, args.dump());
    return Answer{a.status, json::parse(a.body, nullptr, false)};
  }

  // Saves and connects; the session id is used by every later call.
  void open(const zv::core::ConnConfig& config, const std::string& environment,
            std::optional<std::string> password) {
    // The name given here is the one sql() types back as its confirmation, so the two must stay
    // equal.
    sid_ = open_session(
        {.name = "Grid DB", .config = config, .environment = environment, .password = password});
    ASSERT_FALSE(sid_.empty());
  }

  void sql(const std::string& text) {
    // Sent with every statement, because the connection is opened as Production and the fixture's
    // creates, inserts and drops must run without a question coming back.
    json confirm = {{"acknowledged", true}, {"typed_name", "Grid DB"}};
    Answer ran = ipc("run_sql", {{"sql", text}, {"confirmation", confirm}});
    ASSERT_EQ(ran.status, 200u) << ran.value.dump();
    ASSERT_EQ(ran.value["status"], "done") << ran.value.dump();
    // "done" speaks for the run as a whole; each statement reports its own error in its outcome,
    // so each one is checked.
    for (const json& o : ran.value["value"]["outcomes"]) ASSERT_TRUE(o["error"].is_null()) << o.dump();
  }

  // Entries of `extra` replace the defaults: {"limit", 1} asks for offset 0 and limit 1, and
  // "sort" is simply added.
  json page(const json& object, json extra) {
    json request = {{"object", object}, {"offset", 0}, {"limit", 50}};
    for (auto& [k, v] : extra.items()) request[k] = v;
    return ipc("table_page", {{"request", request}}).value;
  }

  // Key values travel as text even for the integer column, so key(3) holds "3" and "k".
  json key(int a) { return json::array({{{"column", "a"}, {"value", std::to_string(a)}}, {{"column", "b"}, {"value", "k"}}}); }

  // The grid's whole road on the fixture `grid_t` of 2,000 rows, keyed (a, b).
  void grid_round(const json& object) {
    // A limit of 0 is raised to 1. A limit of 100,000 is accepted and gives the whole table of
    // 2,000 rows.
    EXPECT_EQ(page(object, {{"limit", 0}})["rows"].size(), 1u);
    EXPECT_EQ(page(object, {{"limit", 100000}})["rows"].size(), 2000u);
    // The edge of the table: 1990 + 10 reaches row 2,000 exactly, so nothing is left, while 1989 +
    // 10 leaves one row and has_more must be true.
    json last = page(object, {{"offset", 1990}, {"limit", 10}});
    EXPECT_FALSE(last["has_more"]);
    EXPECT_TRUE(page(object, {{"offset", 1989}, {"limit", 10}})["has_more"]);
    // A page past the end is an empty page, not an error, and still names its columns.
    json past = page(object, {{"offset", 9000}});
    EXPECT_TRUE(past["rows"].empty());
    EXPECT_FALSE(past["columns"].empty());
    EXPECT_EQ(page(object, {{"sort", {{"column", "x"}, {"descending", false}}}})["message"],
              "Unknown sort column `x`.");
    // Cells are picked by position, so both fixtures must declare their columns in the same order:
    // index 3 is `big`, index 4 is `bin`. The 300,000 characters are cut to 262,144. For the
    // binary cell `length` is the full 100 bytes, while the 64 hex digits cover just the first 32.
    json first = page(object, {{"limit", 1}})["rows"][0];
    EXPECT_EQ(first[3]["truncated"], true);
    EXPECT_EQ(first[3]["value"].get<std::string>().size(), 262144u);
    EXPECT_EQ(first[4]["length"], 100);
    EXPECT_EQ(first[4]["head_hex"].get<std::string>().size(), 64u);

    json structure = ipc("table_structure", {{"object", object}}).value;
    EXPECT_EQ(structure["row_identity"], json::array({"a", "b"})) << structure.dump();
    EXPECT_EQ(ipc("key_roles", {{"object", object}}).value, json::array());

    json count = ipc("row_count", {{"object", object}, {"rows", json::object()}}).value;
    EXPECT_EQ(count, json({{"count", 2000}, {"exact", true}}));

    const std::string path = (dir_ / "bin.out").string();
    Answer saved = ipc("save_cell", {{"object", object}, {"key", key(1)}, {"column", "bin"}, {"path", path}});
    EXPECT_EQ(saved.value, 100) << saved.value.dump();
    EXPECT_EQ(fs::file_size(path), 100u);
    // The session id is wrong as well, so getting the message about the path proves that the path
    // is checked before the session is looked up.
    Answer relative = ipc("save_cell", {{"sessionId", "nobody"}, {"object", object}, {"key", key(1)},
                                        {"column", "bin"}, {"path", "bin.out"}});
    EXPECT_EQ(relative.status, 400u);
    EXPECT_EQ(relative.value["message"], "Choose a file with the file dialog.");

    // Two inserts, one update and three deletes: 2000 + 2 - 3 = 1999 rows at the end. The numbers
    // differ per kind, so swapped counters in the answer would show.
    json changes = json::array({
        {{"op", "insert"}, {"values", {{{"column", "a"}, {"value", "5001"}}, {{"column", "b"}, {"value", "k"}}}}},
        {{"op", "insert"}, {"values", {{{"column", "a"}, {"value", "5002"}}, {{"column", "b"}, {"value", "k"}}}}},
        {{"op", "update"}, {"key", key(3)}, {"values", {{{"column", "note"}, {"value", "x"}}}}},
        {{"op", "delete"}, {"key", key(4)}},
        {{"op", "delete"}, {"key", key(6)}},
        {{"op", "delete"}, {"key", key(8)}},
    });
    // Previews only the update, the third change, and writes nothing.
    json preview = ipc("preview_changes", {{"object", object}, {"changes", {changes[2]}}}).value;
    ASSERT_TRUE(preview.is_string()) << preview.dump();
    EXPECT_EQ(preview.get<std::string>().back(), '\n');
    // The position form of a change reads as the object form.
    json positional = ipc("preview_changes",
                          {{"object", object},
                           {"changes", json::array({json::array({"update", key(3), {{{"column", "note"}, {"value", "x"}}}})})}})
                          .value;
    EXPECT_EQ(positional, preview) << positional.dump();
    // A Production connection: asked first, applied once acknowledged.
    json ask = ipc("apply_changes", {{"object", object}, {"changes", changes}}).value;
    EXPECT_EQ(ask["status"], "needs_confirmation") << ask.dump();
    json done = ipc("apply_changes", {{"object", object}, {"changes", changes},
                                      {"confirmation", {{"acknowledged", true}}}}).value;
    ASSERT_EQ(done["status"], "done") << done.dump();
    EXPECT_EQ(done["value"]["inserted"], 2);
    EXPECT_EQ(done["value"]["updated"], 1);
    EXPECT_EQ(done["value"]["deleted"], 3);
    // Also shows that the unconfirmed call before applied nothing: a first round of the same batch
    // would have taken these rows already.
    EXPECT_EQ(ipc("row_count", {{"object", object}, {"rows", json::object()}}).value["count"], 1999);
  }

  // Empty until open() succeeds; ipc() adds no session id while it is empty.
  std::string sid_;
};

TEST_F(TableServeTest, SqliteGrid) {
  zv::core::ConnConfig config;
  config.engine = zv::core::EngineKind::sqlite;
  config.database = (dir_ / "grid.db").string();
  // Creates an empty file, which SQLite takes as a valid empty database.
  std::ofstream(config.database).close();
  open(config, "Production", std::nullopt);
  sql("create table grid_t (a integer not null, b text not null, note text, big text, bin blob, doc json, "
      "primary key (a, b))");
  // hex() writes two digits per byte, so 150,000 zero bytes become the 300,000 characters that
  // grid_round() expects to see cut. Only row 1 gets the large text and the 100-byte blob.
  sql("with recursive n(i) as (select 1 union all select i + 1 from n where i < 2000) "
      "insert into grid_t select i, 'k', null, case when i = 1 then hex(zeroblob(150000)) end, "
      "case when i = 1 then randomblob(100) end, '{}' from n");
  grid_round({{"kind", "table"}, {"database", "main"}, {"schema", nullptr}, {"name", "grid_t"}});
}

TEST_F(TableServeTest, PostgresGrid) {
  const auto pg = zv::testing::PgPeer::from_env();
  ZV_REQUIRE_PEER(pg);
  // The connection is opened with a password, which the server has to keep somewhere between
  // saving and connecting.
  if (!std::getenv("ZV_KEYRING_BUS")) ZV_PEER_SKIP() << "the keyring peer keeps the saved password";
  const zv::core::ConnConfig config = peer_config(zv::core::EngineKind::postgres, *pg);
  open(config, "Production", pg->password);
  // The table lives in the public schema of a server that outlasts the test, so one left by a
  // broken run has to go first.
  sql("drop table if exists grid_t");
  sql("create table grid_t (a integer, b text, note text, big text, bin bytea, doc json, primary key (a, b))");
  // Same row count and cell sizes as the SQLite fixture, since both go through the same checks.
  sql("insert into grid_t select i, 'k', null, case when i = 1 then repeat('x', 300000) end, "
      "case when i = 1 then decode(repeat('ab', 100), 'hex') end, '{}'::json from generate_series(1, 2000) i");
  grid_round({{"kind", "table"}, {"database", pg->database}, {"schema", "public"}, {"name", "grid_t"}});
  // A failed ASSERT inside grid_round() leaves that method only, so this drop still runs after it.
  sql("drop table grid_t");
}

}  // namespace
