// The grid commands, and a schema change, against the real MariaDB server
// through its engine: the shared grid cases, then what only the MySQL family
// shows (FLOAT in a full-row key, tables without transactions, foreign key
// checks around a TRUNCATE).

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/commands/query.h"
#include "app/commands/schema_changes.h"
#include "app/commands/table.h"
#include "app/commands/table_test_cases.h"
#include "app/history_batch.h"
#include "app/state.h"
#include "core/adapter.h"
#include "core/profile/conn_config.h"
#include "engines/mysql/adapter.h"
#include "store/store.h"
#include "testing/peers.h"

namespace zv::app {
namespace {

using nlohmann::json;

// Runs the grid commands against a live MariaDB server, with one session per test. SetUp connects,
// creates a database named after the process, fills grid_t, leaves grid_nokey empty and points env
// and caller at them; TearDown drops the database and closes the session. The short tests hand
// caller to the shared cases. The longer ones make their own tables with run, change them through
// the app's commands and read the stored rows back with one, so that the answer and the data are
// checked separately.
class MariaGrid : public ::testing::Test {
 protected:
  void SetUp() override {
    peer = zv::testing::MariaDbPeer::from_env();
    ZV_REQUIRE_PEER(peer);
    // Each test process has a database of its own: ctest runs the cases side by side.
    database = "zv_grid_" + std::to_string(getpid());
    auto config = std::make_shared<core::ConnConfig>();
    config->engine = core::EngineKind::mariadb;
    config->host = peer->host;
    config->port = peer->port;
    config->database = peer->database;
    config->username = peer->user;
    config->ssl_mode = core::SslMode::verify_full;
    config->tls_files.ca_file = peer->ca;
    adapter = engines::mysql::make_adapter(core::EngineKind::mariadb);
    request.profile = config;
    request.password = peer->password;
    auto session = adapter->connect(request);
    ASSERT_TRUE(session) << session.error().message;
    entry = std::make_shared<SessionEntry>("c1", *session, nullptr, 0);
    // The commands find the session by this id, so it has to match caller.session below.
    state.insert_session("maria", entry);
    saved.id = "c1";
    saved.name = "Sales DB";
    saved.config = *config;
    // A process id can come round again, so a database left by an earlier run is dropped first.
    run("DROP DATABASE IF EXISTS " + database);
    run("CREATE DATABASE " + database + " DEFAULT CHARSET utf8mb4");
    // The choice holds for this server session, which lets later statements in run and one name
    // their tables without the database.
    run("USE " + database);
    std::string tmpl = "/tmp/zv-maria-grid-XXXXXX";
    // mkdtemp replaces the X characters in place and so needs a writable buffer. dir is set only
    // after it succeeds, so TearDown never removes a directory that was not created.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;

    // seq_1_to_2000 is MariaDB's built-in sequence table and yields a = 1 to 2000. note is NULL in
    // even rows and n1, n3 and so on in odd ones. Only row 1 has a bin, 100 bytes long, and a big
    // of 300,000 characters.
    for (const char* sql : {
             "CREATE TABLE grid_t (a integer, b varchar(10), note text, doc json, bin blob, "
             "big longtext, PRIMARY KEY (a, b))",
             "INSERT INTO grid_t SELECT seq, 'k', IF(seq % 2 = 0, NULL, CONCAT('n', seq)), "
             "JSON_OBJECT('i', seq), IF(seq = 1, UNHEX(REPEAT('ab', 100)), NULL), "
             "IF(seq = 1, REPEAT('x', 300000), NULL) FROM seq_1_to_2000",
             "CREATE TABLE grid_nokey (x integer, j json)",
         }) {
      run(sql);
    }
    env.state = &state;
    env.saved_connection = [this](const std::string&) -> core::Result<store::ConnectionSummary> {
      return saved;
    };
    // Reads the fixture's settings at the time of the call, so a test can still change them after
    // SetUp.
    env.settings = [this]() -> core::Result<Settings> { return settings; };
    caller.env = &env;
    caller.session = "maria";
    caller.table = table_ref("grid_t");
  }

  void TearDown() override {
    // TearDown also runs when SetUp stopped early, so each step first checks that there is
    // something to undo.
    if (entry && !database.empty()) {
      (void)entry->session()->execute("DROP DATABASE IF EXISTS " + database, {}, 1, 0);
    }
    if (entry) (void)entry->session()->close();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }

  // A failed ASSERT leaves only this helper; the test is marked as failed but goes on with its
  // next statement.
  void run(const std::string& sql) {
    auto r = entry->session()->execute(sql, {}, 1, 0);
    ASSERT_TRUE(r) << sql << ": " << r.error().message;
  }

  // Returns the first cell as text. An error, an empty result and NULL each become a marker
  // string, so a comparison with the expected value fails and shows the cause.
  std::string one(const std::string& sql) {
    auto r = entry->session()->execute(sql, {}, 1, 0);
    if (!r) return "error: " + r.error().message;
    if (r->rows.empty()) return "<no row>";
    return r->rows.at(0).at(0).to_text().value_or("NULL");
  }

  // The schema is null because MariaDB has no level between database and table.
  json table_ref(const std::string& name) const {
    return {{"kind", "table"}, {"database", database}, {"schema", nullptr}, {"name", name}};
  }

  json apply(const std::string& table, json changes, bool full_row = false) {
    json args = {{"object", table_ref(table)}, {"changes", std::move(changes)}};
    // Sent only when true, so saves by primary key also cover the case of a missing argument.
    if (full_row) args["fullRow"] = true;
    return caller.call(apply_changes_in, "apply_changes", args);
  }

  std::optional<zv::testing::MariaDbPeer> peer;
  std::shared_ptr<core::Adapter> adapter;
  core::ConnectionRequest request;
  AppState state{nullptr, nullptr, nullptr};
  std::shared_ptr<SessionEntry> entry;
  store::ConnectionSummary saved;
  Settings settings;
  TableEnv env;
  table_cases::Caller caller;
  std::string database;
  std::string dir;
};

// One column and value pair of a change; nullopt becomes a JSON null.
json cv(const std::string& column, std::optional<std::string> value) {
  return {{"column", column}, {"value", value ? json(*value) : json(nullptr)}};
}

TEST_F(MariaGrid, Pages) { table_cases::pages(caller); }
TEST_F(MariaGrid, Counts) { table_cases::counts(caller); }
TEST_F(MariaGrid, Cells) { table_cases::cells(caller, dir); }
TEST_F(MariaGrid, Edits) { table_cases::edits(caller); }
TEST_F(MariaGrid, Structure) {
  // MariaDB keeps json as longtext with a check, so it can be compared.
  table_cases::structure(
      caller, "ALTER TABLE grid_t ADD COLUMN extra text",
      [this](const std::string& sql) { run(sql); }, json::array({"x", "j"}));
}

// Each editable type of a keyless table, saved through its full-row key;
// inexact and generated columns stay out of the key.
TEST_F(MariaGrid, EveryTypeOfAKeylessTableIsEditedThroughItsFullRowKey) {
  run("CREATE TABLE typed (i int, big bigint unsigned, d decimal(10,2), f float, g double, "
      "t varchar(20), dt datetime, dd date, tm time, yes tinyint(1), e enum('a','b'), "
      "doubled int AS (i * 2) VIRTUAL)");
  // big holds 2^64 - 1, which neither a signed 64-bit integer nor a double can represent. A key
  // that passed through either would no longer find the row.
  run("INSERT INTO typed (i, big, d, f, g, t, dt, dd, tm, yes, e) VALUES (1, 18446744073709551615, "
      "12.50, 3.3, 2.5, 'it''s', '2024-02-29 10:11:12', '2024-02-29', '10:11:12', 1, 'b')");
  json s = caller.call(table_structure_in, "table_structure", {{"object", table_ref("typed")}});
  // f is left out because a FLOAT rarely equals its own decimal text: 3.3 is stored as the nearest
  // single-precision number, so f = 3.3 finds no row. The DOUBLE g stays in, and the generated
  // doubled is left out.
  EXPECT_EQ(s["full_row_key"],
            json::array({"i", "big", "d", "g", "t", "dt", "dd", "tm", "yes", "e"}))
      << s.dump();

  json row =
      caller.call(table_page_in, "table_page",
                  {{"request", {{"object", table_ref("typed")}, {"offset", 0}, {"limit", 5}}}});
  ASSERT_EQ(row["rows"].size(), 1u) << row.dump();
  // The key as the grid holds it: the page's text of each key column.
  json key = json::array();
  const json& columns = row["columns"];
  // Cells stand in the order of the columns, so the same index serves both. Reading a null as a
  // string would throw, so the row inserted above gives each key column a value.
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const std::string name = columns[i]["name"];
    for (const json& k : s["full_row_key"]) {
      if (k == name) key.push_back(cv(name, row["rows"][0][i]["value"].get<std::string>()));
    }
  }
  const struct {
    std::string column;
    std::string value;
  } edits[] = {
      {"f", "4.5"},
      {"t", "new"},
      {"dt", "2025-01-01 00:00:00"},
      {"d", "0.01"},
  };
  for (const auto& e : edits) {
    SCOPED_TRACE(e.column);
    json done = apply(
        "typed", {{{"op", "update"}, {"key", key}, {"values", {cv(e.column, e.value)}}}}, true);
    ASSERT_EQ(done["status"], "done") << done.dump();
    // The next save has to find the row by its current values. After the edit of t, for example,
    // the key must hold new instead of it's. Editing f changes nothing here, since f is not in the
    // key.
    for (json& k : key) {
      if (k["column"] == e.column) k["value"] = e.value;
    }
  }
  // i is never edited and stays 1, so doubled still reads 2.
  EXPECT_EQ(one("SELECT CONCAT_WS('|', f, t, dt, d, doubled) FROM typed"),
            "4.5|new|2025-01-01 00:00:00|0.01|2");
  // The key was kept current through the edits, so it still names the row, and the refusal comes
  // from the attempt to write a generated column.
  json generated =
      apply("typed", {{{"op", "update"}, {"key", key}, {"values", {cv("doubled", "5")}}}}, true);
  EXPECT_EQ(generated["error"]["kind"], "invalid_input") << generated.dump();
}

TEST_F(MariaGrid, AFailedSaveOnATableWithoutTransactionsNamesTheChangesThatStayed) {
  run("CREATE TABLE plain (id int PRIMARY KEY, n text) ENGINE=MyISAM");
  run("INSERT INTO plain VALUES (1, 'a'), (2, 'b'), (3, 'c')");
  // Change 3 deletes id 99, which does not exist. A keyed change that matches no row counts as a
  // failure, with two changes before it and one after.
  json changes = json::array({
      {{"op", "update"}, {"key", {cv("id", "1")}}, {"values", {cv("n", "x")}}},
      {{"op", "insert"}, {"values", {cv("id", "4"), cv("n", "d")}}},
      {{"op", "delete"}, {"key", {cv("id", "99")}}},
      {{"op", "delete"}, {"key", {cv("id", "3")}}},
  });
  json failed = apply("plain", changes);
  EXPECT_EQ(failed["error"]["kind"], "constraint") << failed.dump();
  EXPECT_EQ(table_cases::message(failed),
            "Change 3 of 4 failed. This table's storage has no transactions, so the 2 changes "
            "before it stayed saved.");
  const json& d = failed["error"]["detail"];
  const std::string detail = d.is_string() ? d.get<std::string>() : "";
  // Only the part before the first blank line is compared, so the text after it may vary. A detail
  // that is not a string was turned into an empty one and fails here instead of throwing.
  EXPECT_EQ(detail.substr(0, detail.find("\n\n")),
            "Saved before the failure:\n1. update id = 1\n2. insert id = 4");
  // Exactly those: the change after the failure never ran.
  EXPECT_EQ(one("SELECT GROUP_CONCAT(id, n ORDER BY id) FROM plain"), "1x,2b,3c,4d");

  // A transactional table keeps its all-or-nothing save.
  run("ALTER TABLE plain ENGINE=InnoDB");
  // The ALTER went straight to the server through run, so the structure is requested again before
  // a save that depends on the table's storage.
  caller.call(table_structure_in, "table_structure", {{"object", table_ref("plain")}});
  json undone = apply("plain", json::array({changes[0], changes[2]}));
  EXPECT_EQ(undone["error"]["kind"], "constraint") << undone.dump();
  EXPECT_NE(table_cases::message(undone).find("Nothing was saved"), std::string::npos);
  EXPECT_EQ(one("SELECT n FROM plain WHERE id = 1"), "x");
}

TEST_F(MariaGrid, TruncateWithForeignKeyChecksOffEmptiesAReferencedTable) {
  run("CREATE TABLE parent (id int PRIMARY KEY) ENGINE=InnoDB");
  run("CREATE TABLE child (id int PRIMARY KEY, parent_id int, FOREIGN KEY (parent_id) "
      "REFERENCES parent (id)) ENGINE=InnoDB");
  run("INSERT INTO parent VALUES (1), (2)");
  // The request below carries no confirmation, so the setting that asks for one is turned off
  // first.
  settings.confirm_destructive = false;
  QueryEnv query;
  query.state = &state;
  query.saved_connection = env.saved_connection;
  query.settings = env.settings;
  // The history task runs at once on the calling thread and its write stores nothing, so no work
  // is left that could outlive the local query.
  query.history.spawn = [](std::function<void()> task) { task(); };
  query.history.write = [](std::vector<store::HistoryEntry>, std::uint32_t, std::uint32_t) {
    return core::ok();
  };
  // InnoDB refuses to truncate a table that a foreign key refers to while the checks are on, even
  // when the child table is empty, as it is here. With cascade off, disable_foreign_keys is what
  // lets this change through.
  json truncate = {{"op", "truncate_table"},
                   {"table", table_ref("parent")},
                   {"restart_identity", false},
                   {"cascade", false},
                   {"disable_foreign_keys", true}};
  json args = {{"sessionId", "maria"}, {"changes", json::array({truncate})}};
  ArgBody body = ArgBody::from_json_text(args.dump());
  Args a("apply_schema_changes", body);
  Reply r = apply_schema_changes_in(query, a);
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(one("SELECT COUNT(*) FROM parent"), "0");
}

}  // namespace
}  // namespace zv::app
