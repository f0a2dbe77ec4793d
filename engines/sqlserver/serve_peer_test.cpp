// Black-box: the real binary in serve mode with a fresh data folder saves a
// SQL Server connection to the fake TDS peer (its password in the keyring
// peer), connects, runs, pages, cancels and disconnects over HTTP; a table
// made in the editor is browsed, filtered, edited and counted from its data.

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/json/json.h"
#include "core/profile/conn_config.h"
#include "engines/sqlserver/test_support.h"
#include "testing/serve_fixture.h"

namespace {

namespace json = zv::core::json;
using Answer = zv::testing::ServeAnswer;
using zv::engines::sqlserver::testing::MssqlPeer;

class SqlServerServeTest : public zv::testing::ServeFixture {
 protected:
  void SetUp() override {
    peer_ = MssqlPeer::from_env();
    ZV_REQUIRE_PEER(peer_);
    if (!zv::testing::peer_env("ZV_KEYRING_BUS"))
      ZV_PEER_SKIP() << "the keyring peer is not started";
    start_server(keyring_env());
  }
  // A connection to the peer named `name`, with its password.
  SavedConnection peer_connection(std::string name) const {
    return {.name = std::move(name),
            .config = peer_config(zv::core::EngineKind::sqlserver, *peer_),
            .password = peer_->password};
  }
  // `command` on session `sid` with `args`, its answer parsed (discarded when not JSON).
  nlohmann::json call_on(const std::string& sid, const std::string& command,
                         nlohmann::json args) const {
    args["sessionId"] = sid;
    return nlohmann::json::parse(ipc(command, args.dump()).body, nullptr, false);
  }
  std::optional<MssqlPeer> peer_;
};

TEST_F(SqlServerServeTest, SaveConnectRunPageCancelDisconnect) {
  const std::string id = save_connection_id(peer_connection("SQL Server"));
  ASSERT_FALSE(id.empty());

  Answer opened = ipc("connect", R"({"connectionId":")" + id + R"("})");
  ASSERT_EQ(opened.status, 200u) << opened.body;
  const std::string sid = opened.value.find("session_id")->as_string();
  EXPECT_EQ(opened.value.find("server")->find("engine")->as_string(), "sqlserver");
  EXPECT_EQ(opened.value.find("server")->find("version")->as_string(),
            "SQL Server 2022 16.0.1000.6");

  Answer ran = ipc("run_sql", R"({"sessionId":")" + sid + R"(","sql":"SELECT n FROM zv_many"})");
  ASSERT_EQ(ran.status, 200u) << ran.body;
  ASSERT_EQ(ran.value.find("status")->as_string(), "done") << ran.body;
  const auto& outcomes = ran.value.find("value")->find("outcomes")->items();
  ASSERT_EQ(outcomes.size(), 1u) << ran.body;
  ASSERT_TRUE(outcomes[0].find("error")->is_null()) << ran.body;
  std::size_t rows = outcomes[0].find("result")->find("rows")->items().size();
  ASSERT_TRUE(outcomes[0].find("can_fetch_more")->as_bool()) << ran.body;
  for (int i = 0; i < 30; ++i) {
    Answer page = ipc("fetch_more", R"({"sessionId":")" + sid + R"(","limit":5000})");
    ASSERT_EQ(page.status, 200u) << page.body;
    rows += page.value.find("rows")->items().size();
    if (!page.value.find("has_more")->as_bool()) break;
  }
  EXPECT_EQ(rows, 25000u);

  auto running = std::async(std::launch::async, [&] {
    return ipc("run_sql",
               R"({"sessionId":")" + sid + R"(","sql":"WAITFOR DELAY '00:05:00'; SELECT 1"})");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Answer cancelled = ipc("cancel_query", R"({"sessionId":")" + sid + R"("})");
  EXPECT_EQ(cancelled.status, 200u) << cancelled.body;
  Answer stopped = running.get();
  ASSERT_EQ(stopped.status, 200u) << stopped.body;
  EXPECT_NE(stopped.body.find(R"("kind":"cancelled")"), std::string::npos) << stopped.body;

  Answer closed = ipc("disconnect", R"({"sessionId":")" + sid + R"("})");
  EXPECT_EQ(closed.status, 200u);
  EXPECT_EQ(closed.body, "null");
  Answer deleted = ipc("delete_connection", R"({"id":")" + id + R"("})");
  EXPECT_EQ(deleted.status, 200u) << deleted.body;
}

TEST_F(SqlServerServeTest, TableMadeInTheEditorIsBrowsedFilteredEditedAndCounted) {
  using nlohmann::json;
  const std::string id = save_connection_id(peer_connection("SQL Server grid"));
  ASSERT_FALSE(id.empty());
  Answer opened = ipc("connect", R"({"connectionId":")" + id + R"("})");
  ASSERT_EQ(opened.status, 200u) << opened.body;
  const std::string sid = opened.value.find("session_id")->as_string();
  auto call = [&](const std::string& command, json args) {
    return call_on(sid, command, std::move(args));
  };
  // The outcomes of a script: each one's rows, or its error.
  auto run = [&](const std::string& sql) {
    return call("run_sql", {{"sql", sql}})["value"]["outcomes"];
  };
  const std::string table = "zv_grid_" + std::to_string(::getpid());
  json made =
      run("CREATE TABLE [" + table +
          "] (id int IDENTITY(1,1) PRIMARY KEY, name nvarchar(40) NOT NULL, price "
          "decimal(10,2), born date, at datetime2, ok bit, g uniqueidentifier, ratio float, "
          "raw varbinary(16))");
  ASSERT_TRUE(made[0]["error"].is_null()) << made.dump();
  json filled =
      run("INSERT INTO [" + table +
          "] (name, price, born, at, ok, g, ratio, raw) VALUES (N'\u00e9clair', 12.50, "
          "'2024-02-29', '2024-02-29 13:14:15.1234567', 1, "
          "'6F9619FF-8B86-D011-B42D-00C04FC964FF', 0.25, 0x00FF10); WITH n(i) AS (SELECT 2 "
          "UNION ALL SELECT i + 1 FROM n WHERE i < 30) INSERT INTO [" +
          table +
          "] (name, price, ok) SELECT 'item ' + CAST(i AS nvarchar(10)), i * 1.5, i % 2 "
          "FROM n");
  ASSERT_EQ(filled.size(), 2u) << filled.dump();
  EXPECT_EQ(filled[1]["result"]["affected"], 29) << filled.dump();

  // The explorer finds the table under dbo.
  const json schema = {
      {"kind", "schema"}, {"database", peer_->database}, {"schema", "dbo"}, {"name", "dbo"}};
  const json listed = call("list_children", {{"parent", schema}});
  bool found = false;
  for (const json& n : listed.is_array() ? listed : json::array())
    found = found || (n["name"] == table && n["row_estimate"] == 30);
  EXPECT_TRUE(found) << listed.dump();

  // Values come back in their own types.
  json first = run("SELECT * FROM [" + table + "] WHERE id = 1");
  ASSERT_TRUE(first[0]["error"].is_null()) << first.dump();
  EXPECT_EQ(first[0]["result"]["rows"][0], json::parse(R"([
      {"kind": "number", "value": "1"}, {"kind": "text", "value": "\u00e9clair"},
      {"kind": "number", "value": "12.50"},
      {"kind": "temporal", "value": "2024-02-29", "zoned": false},
      {"kind": "temporal", "value": "2024-02-29 13:14:15.123456700", "zoned": false},
      {"kind": "bool", "value": true},
      {"kind": "text", "value": "6F9619FF-8B86-D011-B42D-00C04FC964FF"},
      {"kind": "number", "value": "0.25"}, {"kind": "binary", "length": 3, "head_hex": "00ff10"}])"))
      << first.dump();
  std::vector<std::string> types;
  for (const json& c : first[0]["result"]["columns"]) types.push_back(c["type_name"]);
  EXPECT_EQ(types, (std::vector<std::string>{"int", "nvarchar", "decimal", "date", "datetime2",
                                             "bit", "uniqueidentifier", "float", "varbinary"}));

  const json object = {
      {"kind", "table"}, {"database", peer_->database}, {"schema", "dbo"}, {"name", table}};
  // A filter, a sort and a page.
  const json page =
      call("table_page", {{"request",
                           {{"object", object},
                            {"offset", 2},
                            {"limit", 3},
                            {"sort", {{"column", "price"}, {"descending", true}}},
                            {"conditions", {{{"column", "ok"}, {"op", "eq"}, {"value", "1"}}}}}}});
  std::vector<std::string> ids;
  for (const json& r : page["rows"]) ids.push_back(r[0]["value"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"25", "23", "21"})) << page.dump();

  // A grid edit lands and is read back.
  const json key = json::array({{{"column", "id"}, {"value", "2"}}});
  const json edited =
      call("apply_changes", {{"object", object},
                             {"changes",
                              {{{"op", "update"},
                                {"key", key},
                                {"values", {{{"column", "name"}, {"value", "renamed"}}}}}}}});
  ASSERT_EQ(edited["status"], "done") << edited.dump();
  EXPECT_EQ(edited["value"]["updated"], 1) << edited.dump();
  EXPECT_EQ(
      run("SELECT name FROM [" + table + "] WHERE id = 2")[0]["result"]["rows"][0][0]["value"],
      "renamed");
  // A save whose second change matches no row names it, and keeps neither.
  const json stale = call(
      "apply_changes",
      {{"object", object},
       {"changes",
        {{{"op", "update"}, {"key", key}, {"values", {{{"column", "name"}, {"value", "not kept"}}}}},
         {{"op", "update"},
          {"key", json::array({{{"column", "id"}, {"value", "999"}}})},
          {"values", {{{"column", "name"}, {"value", "gone"}}}}}}}});
  EXPECT_NE(stale.dump().find("Change 2 of 2 failed (update id = 999)."), std::string::npos)
      << stale.dump();
  EXPECT_EQ(
      run("SELECT name FROM [" + table + "] WHERE id = 2")[0]["result"]["rows"][0][0]["value"],
      "renamed");

  // Exact counts, of everything and of a filter.
  EXPECT_EQ(call("row_count", {{"object", object}, {"rows", json::object()}}),
            json({{"count", 30}, {"exact", true}}));
  EXPECT_EQ(call("row_count",
                 {{"object", object},
                  {"rows",
                   {{"conditions", {{{"column", "ok"}, {"op", "eq"}, {"value", "0"}}}}}}})["count"],
            15);

  // The server's own errors for what does not exist.
  for (const auto& [sql, code, message] :
       {std::tuple{"SELECT * FROM zv_nowhere", "208", "Invalid object name 'zv_nowhere'."},
        std::tuple{"EXEC zv_no_such_procedure", "2812",
                   "Could not find stored procedure 'zv_no_such_procedure'."}}) {
    const json failed = run(sql)[0]["error"];
    EXPECT_EQ(failed["code"], code) << failed.dump();
    EXPECT_EQ(failed["message"], message) << failed.dump();
  }

  // What the catalog, the plans and the monitor read comes from the same data.
  const json ddl = call("table_ddl", {{"object", object}});
  ASSERT_TRUE(ddl.is_string()) << ddl.dump();
  EXPECT_NE(ddl.get<std::string>().find("id int IDENTITY(1,1) NOT NULL"), std::string::npos) << ddl;
  EXPECT_NE(ddl.get<std::string>().find("price decimal(10,2) NULL"), std::string::npos) << ddl;
  EXPECT_NE(ddl.get<std::string>().find("PRIMARY KEY CLUSTERED (id)"), std::string::npos) << ddl;
  const json children = call("list_children", {{"parent", object}});
  EXPECT_EQ(children.size(), 1u) << children.dump();
  EXPECT_EQ(children[0]["name"], "PK_" + table) << children.dump();
  // Searched without case; another run's tables on the same peer do not match.
  std::string upper = table;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const json searched = call("search_objects", {{"query", upper}});
  EXPECT_EQ(searched.size(), 1u) << searched.dump();
  for (const bool analyze : {false, true}) {
    const json plan = call(
        "explain", {{"sql", "SELECT * FROM [" + table + "] WHERE id = 3"}, {"analyze", analyze}});
    EXPECT_EQ(plan["plan"]["label"], "Index Seek") << plan.dump();
  }
  const json monitor = call("monitor_snapshot", {{"longRunningSecs", 10}});
  ASSERT_TRUE(monitor.contains("processes")) << monitor.dump();
  for (const json& p : monitor["processes"]) EXPECT_EQ(p["user"], "zv") << monitor.dump();
  // Other tests' tables on the same peer can be larger: the list is asked for whole.
  bool sized = false;
  for (const json& t : call("largest_tables", {{"database", ""}, {"limit", 10000}}))
    sized = sized || (t["object"]["name"] == table && t["rows"] == 30);
  EXPECT_TRUE(sized);

  // A table that refers to it, an index and a view over it.
  const std::string child = table + "_child", view = table + "_v";
  const json related =
      run("CREATE TABLE [" + child + "] (id int PRIMARY KEY, grid_id int NOT NULL REFERENCES [" +
          table + "](id) ON DELETE CASCADE); CREATE INDEX ix_" + child + " ON [" + child +
          "] (grid_id); CREATE VIEW [" + view + "] AS SELECT id, name FROM [" + table + "]");
  for (const json& o : related) ASSERT_TRUE(o["error"].is_null()) << related.dump();
  const json child_object = {
      {"kind", "table"}, {"database", peer_->database}, {"schema", "dbo"}, {"name", child}};
  const json structure = call("table_structure", {{"object", child_object}});
  ASSERT_EQ(structure["foreign_keys"].size(), 1u) << structure.dump();
  EXPECT_EQ(structure["foreign_keys"][0]["target"]["name"], table);
  EXPECT_EQ(structure["foreign_keys"][0]["columns"], json::array({"grid_id"}));
  EXPECT_EQ(structure["foreign_keys"][0]["on_delete"], "CASCADE");
  ASSERT_EQ(structure["indexes"].size(), 2u) << structure.dump();
  EXPECT_EQ(structure["indexes"][1]["columns"], json::array({"grid_id"}));
  std::vector<std::string> users;
  const json dependencies = call("object_dependencies", {{"object", object}});
  for (const json& d : dependencies["used_by"]) users.push_back(d["object"]["name"]);
  EXPECT_EQ(users, (std::vector<std::string>{child, view}));
  // A view keeps the text it was written in.
  const json view_ddl = call(
      "table_ddl",
      {{"object",
        {{"kind", "view"}, {"database", peer_->database}, {"schema", "dbo"}, {"name", view}}}});
  EXPECT_EQ(view_ddl, "CREATE VIEW [" + view + "] AS SELECT id, name FROM [" + table + "]\nGO\n");
  EXPECT_EQ(run("INSERT INTO [" + child + "] VALUES (1, 999)")[0]["error"]["code"], "547");
  for (const std::string& gone : {view, child}) {
    const json d =
        call("run_sql", {{"sql", (gone == view ? "DROP VIEW [" : "DROP TABLE [") + gone + "]"},
                         {"confirmation", {{"acknowledged", true}}}});
    EXPECT_EQ(d["status"], "done") << d.dump();
  }

  const json dropped = call("run_sql", {{"sql", "DROP TABLE [" + table + "]"},
                                        {"confirmation", {{"acknowledged", true}}}});
  EXPECT_EQ(dropped["status"], "done") << dropped.dump();
  EXPECT_EQ(ipc("disconnect", R"({"sessionId":")" + sid + R"("})").status, 200u);
  EXPECT_EQ(ipc("delete_connection", R"({"id":")" + id + R"("})").status, 200u);
}

// A grid save of a value the column cannot take comes back as the server's
// refusal, with its number and text, and nothing of the edit is kept: the
// change before it in the same save is rolled back with it. Values that fit
// are kept exactly.
TEST_F(SqlServerServeTest, AGridSaveTheServerCannotConvertIsRefusedAndNothingIsKept) {
  using nlohmann::json;
  const std::string sid = open_session(peer_connection("SQL Server refusals"));
  ASSERT_FALSE(sid.empty());
  auto call = [&](const std::string& command, json args) {
    return call_on(sid, command, std::move(args));
  };
  auto run = [&](const std::string& sql) {
    return call("run_sql", {{"sql", sql}})["value"]["outcomes"];
  };
  const std::string table = "zv_refuse_" + std::to_string(::getpid());
  const json made = run("CREATE TABLE [" + table +
                        "] (id int PRIMARY KEY, name nvarchar(20), n int, t tinyint, d date, "
                        "at datetime, p decimal(38,10), g uniqueidentifier, code varchar(3)); "
                        "INSERT INTO [" +
                        table + "] (id, name, n) VALUES (1, N'before', 5)");
  ASSERT_TRUE(made[0]["error"].is_null() && made[1]["error"].is_null()) << made.dump();
  const json object = {
      {"kind", "table"}, {"database", peer_->database}, {"schema", "dbo"}, {"name", table}};
  const json key = json::array({{{"column", "id"}, {"value", "1"}}});
  auto save = [&](const std::string& column, const std::string& value) {
    return call("apply_changes",
                {{"object", object},
                 {"changes",
                  {{{"op", "update"},
                    {"key", key},
                    {"values", {{{"column", "name"}, {"value", "changed"}}}}},
                   {{"op", "update"},
                    {"key", key},
                    {"values", {{{"column", column}, {"value", value}}}}}}}});
  };
  const struct {
    const char* column;
    const char* value;
    const char* code;
    const char* message;
  } refused[] = {
      {"n", "abc", "245",
       "Conversion failed when converting the nvarchar value 'abc' to data type int."},
      {"n", "12.5", "245",
       "Conversion failed when converting the nvarchar value '12.5' to data type int."},
      {"t", "300", "244",
       "The conversion of the nvarchar value '300' overflowed an INT1 column. Use a larger "
       "integer column."},
      {"d", "2024-02-30", "241",
       "Conversion failed when converting date and/or time from character string."},
      {"at", "1700-01-01", "242",
       "The conversion of a nvarchar data type to a datetime data type resulted in an "
       "out-of-range value."},
      {"p", "x1", "8114", "Error converting data type nvarchar to numeric."},
      {"g", "not-a-guid", "8169",
       "Conversion failed when converting from a character string to uniqueidentifier."},
      {"code", "abcdef", "2628", "String or binary data would be truncated"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(std::string(c.column) + " <- " + c.value);
    // Not const: a missing member reads as null, where a const read is undefined.
    json answer = save(c.column, c.value);
    EXPECT_NE(answer["status"], "done") << answer.dump();
    EXPECT_EQ(answer.dump().find("updated"), std::string::npos) << answer.dump();
    EXPECT_NE(answer.dump().find(std::string("\"") + c.code + "\""), std::string::npos)
        << answer.dump();
    EXPECT_NE(answer.dump().find(c.message), std::string::npos) << answer.dump();
    json row = run("SELECT name, n FROM [" + table + "] WHERE id = 1")[0]["result"]["rows"][0];
    EXPECT_EQ(row[0]["value"], "before") << row.dump();
    EXPECT_EQ(row[1]["value"], "5") << row.dump();
  }
  // What fits is kept, every digit of it.
  json kept = save("p", "12345678901234567890123456.1234567891");
  ASSERT_EQ(kept["status"], "done") << kept.dump();
  EXPECT_EQ(kept["value"]["updated"], 2) << kept.dump();
  EXPECT_EQ(run("SELECT p FROM [" + table + "] WHERE id = 1")[0]["result"]["rows"][0][0]["value"],
            "12345678901234567890123456.1234567891");
  EXPECT_EQ(run("DROP TABLE [" + table + "]")[0]["error"], json()) << table;
}

// What the server takes from the editor's SQL it keeps as it keeps it:
// number literals exact (a fraction or more digits than a double holds),
// datetime rounded to its three-hundredths (into the next day), and what it
// refuses it refuses: a text longer than its column in UTF-16 units, and a
// second NULL in a unique key.
TEST_F(SqlServerServeTest, EditorSqlIsKeptAndRefusedAsTheServerDoes) {
  using nlohmann::json;
  const std::string sid = open_session(peer_connection("SQL Server literals"));
  ASSERT_FALSE(sid.empty());
  auto run = [&](const std::string& sql) {
    return call_on(sid, "run_sql", {{"sql", sql}})["value"]["outcomes"][0];
  };
  const std::string t = "zv_literal_" + std::to_string(::getpid());
  ASSERT_TRUE(run("CREATE TABLE [" + t +
                  "] (id int PRIMARY KEY, d38 decimal(38,10), d12 decimal(12,10), m money, at "
                  "datetime, sat smalldatetime, nv nvarchar(3), u int UNIQUE, w int)")["error"]
                  .is_null());
  ASSERT_TRUE(run("INSERT INTO [" + t + "] (id) VALUES (1)")["error"].is_null());
  ASSERT_TRUE(
      run("CREATE UNIQUE INDEX [" + t + "_w] ON [" + t + "] (w) WHERE w IS NOT NULL")["error"]
          .is_null());
  const struct {
    std::string sql;
    std::string code;   // empty: it runs
    std::string value;  // what `read` answers then, or a part of the error's message
    std::string read;
  } cases[] = {
      {"UPDATE [" + t + "] SET d38 = 12345678901234567.5 WHERE id = 1", "",
       "12345678901234567.5000000000", "d38"},
      {"UPDATE [" + t + "] SET d38 = -1234567890123456789012345678.1234567890 WHERE id = 1", "",
       "-1234567890123456789012345678.1234567890", "d38"},
      {"UPDATE [" + t + "] SET d38 = 99999999999999999999 WHERE id = 1", "",
       "99999999999999999999.0000000000", "d38"},
      {"UPDATE [" + t + "] SET d12 = -0.0000000001 WHERE id = 1", "", "-0.0000000001", "d12"},
      {"UPDATE [" + t + "] SET d12 = .5 WHERE id = 1", "", "0.5000000000", "d12"},
      {"UPDATE [" + t + "] SET d12 = 123.5 WHERE id = 1", "8115",
       "Arithmetic overflow error converting numeric to data type numeric.", ""},
      {"UPDATE [" + t + "] SET m = 922337203685477.5807 WHERE id = 1", "", "922337203685477.5807",
       "m"},
      {"UPDATE [" + t + "] SET m = -922337203685477.5808 WHERE id = 1", "", "-922337203685477.5808",
       "m"},
      {"UPDATE [" + t + "] SET m = 922337203685477.5808 WHERE id = 1", "8115",
       "Arithmetic overflow error", ""},
      {"SELECT CAST(1234567890123456789012345678.1234567890 AS decimal(38,10))", "",
       "1234567890123456789012345678.1234567890", ""},
      {"SELECT CAST(12.5 AS decimal(38,2)) + 0", "", "12.5", ""},
      {"SELECT CAST(12.7 AS int)", "", "12", ""},
      {"SELECT CASE WHEN 2 > 1.5 AND 0.5 < 1 THEN 'y' ELSE 'n' END", "", "y", ""},
      {"SELECT 1 WHERE 2.5 IN (1.5, 2.5)", "", "1", ""},
      {"UPDATE [" + t + "] SET at = '2024-12-31 23:59:59.999' WHERE id = 1", "",
       "2025-01-01 00:00:00", "at"},
      {"UPDATE [" + t + "] SET at = '2024-02-01 10:00:00.998' WHERE id = 1", "",
       "2024-02-01 10:00:00.997", "at"},
      {"SELECT CAST('2024-02-28 23:59:59.999' AS datetime)", "", "2024-02-29 00:00:00", ""},
      {"UPDATE [" + t + "] SET sat = '2024-01-01 23:59:30' WHERE id = 1", "", "2024-01-02 00:00:00",
       "sat"},
      {"UPDATE [" + t + "] SET nv = N'\U0001F600a' WHERE id = 1", "", "\U0001F600a", "nv"},
      {"UPDATE [" + t + "] SET nv = N'\U0001F600\U0001F600' WHERE id = 1", "2628",
       "String or binary data would be truncated", ""},
      {"INSERT INTO [" + t + "] (id) VALUES (2)", "2627", "Violation of UNIQUE KEY constraint", ""},
      {"INSERT INTO [" + t + "] (id, u) VALUES (2, 7)", "", "", ""},
      {"UPDATE [" + t + "] SET u = NULL WHERE id = 2", "2627", "Violation of UNIQUE KEY", ""},
      {"INSERT INTO [" + t + "] (id, u) VALUES (3, 8)", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    json got = run(c.sql);
    if (!c.code.empty()) {
      EXPECT_EQ(got["error"]["code"], c.code) << got.dump();
      EXPECT_NE(got["error"].dump().find(c.value), std::string::npos) << got.dump();
      continue;
    }
    ASSERT_TRUE(got["error"].is_null()) << got.dump();
    if (c.value.empty()) continue;
    json answer = c.read.empty() ? got : run("SELECT " + c.read + " FROM [" + t + "] WHERE id = 1");
    const json value = answer["result"]["rows"][0][0]["value"];
    ASSERT_TRUE(value.is_string()) << answer.dump();
    EXPECT_EQ(value.get<std::string>().substr(0, c.value.size()), c.value) << answer.dump();
  }
  // The filtered key takes any number of NULLs; the others kept their one.
  EXPECT_EQ(run("SELECT COUNT(*) FROM [" + t +
                "] WHERE u IS NULL AND w IS NULL")["result"]["rows"][0][0]["value"],
            "1");
  // A DROP asks to be confirmed first; unconfirmed it would answer with no outcome at all.
  const nlohmann::json dropped = call_on(
      sid, "run_sql", {{"sql", "DROP TABLE [" + t + "]"}, {"confirmation", {{"acknowledged", true}}}});
  EXPECT_EQ(dropped.value(nlohmann::json::json_pointer("/value/outcomes/0/error"), nlohmann::json(0)), nullptr)
      << dropped.dump();
}

// The server decides what a failure ends: a conversion error ends the
// transaction with the batch (XACT_ABORT OFF), as every run-time error does
// under XACT_ABORT ON; then the state is automatic again, Commit is refused
// and the run's answer marks what ran in the transaction as rolled back. A
// duplicate key ends only its statement: the transaction stays open, and a
// batch of several statements goes on after it.
TEST_F(SqlServerServeTest, AFailedStatementLeavesTheTransactionAsTheServerLeftIt) {
  using nlohmann::json;
  const std::string sid = open_session(peer_connection("SQL Server transactions"));
  ASSERT_FALSE(sid.empty());
  const std::string t = "zv_tx_rules_" + std::to_string(::getpid());
  auto run = [&](const std::string& sql) { return call_on(sid, "run_sql", {{"sql", sql}}); };
  ASSERT_TRUE(run("CREATE TABLE [" + t + "] (n int PRIMARY KEY)")["value"]["outcomes"][0]["error"]
                  .is_null());
  const std::string insert = "INSERT INTO [" + t + "] VALUES ";
  struct Step {
    std::string sql;  // "begin", "commit", "rollback": the transaction command
    std::string tx;   // the state the answer gives
    std::string code;  // the failure's code, empty for none
    json rolled_back_from = nullptr;
  };
  const struct {
    std::string name;
    std::vector<Step> steps;
    std::string rows;  // the table's keys afterwards
  } cases[] = {
      {"a conversion error in the run that began",
       {{"BEGIN TRANSACTION; " + insert + "(1); " + insert + "('abc')", "auto", "245", 0},
        {"commit", "auto", "No transaction is open."}},
       ""},
      {"a conversion error in a later run",
       {{"begin", "open", ""},
        {insert + "(2)", "open", ""},
        {insert + "(3); " + insert + "('abc')", "auto", "245", 0},
        {"commit", "auto", "No transaction is open."}},
       ""},
      {"a duplicate key keeps the transaction",
       {{"begin", "open", ""},
        {insert + "(4)", "open", ""},
        {insert + "(4)", "open", "2627"},
        {"commit", "auto", ""}},
       "4"},
      {"a duplicate key under XACT_ABORT",
       {{"SET XACT_ABORT ON", "auto", ""},
        {"BEGIN TRANSACTION; " + insert + "(5); " + insert + "(5)", "auto", "2627", 0},
        {"SET XACT_ABORT OFF", "auto", ""}},
       "4"},
      {"a batch goes on after a duplicate key",
       {{insert + "(6)\n" + insert + "(6)\n" + insert + "(7)", "auto", "2627"}},
       "4,6,7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.sql);
      if (step.sql == "begin" || step.sql == "commit" || step.sql == "rollback") {
        Answer a = ipc("transaction", json{{"sessionId", sid}, {"action", step.sql}}.dump());
        if (step.code.empty()) {
          EXPECT_EQ(a.status, 200u) << a.body;
          EXPECT_EQ(a.body, "\"" + step.tx + "\"");
        } else {
          EXPECT_EQ(a.status, 400u) << a.body;
          EXPECT_NE(a.body.find(step.code), std::string::npos) << a.body;
        }
        continue;
      }
      const json got = run(step.sql)["value"];
      ASSERT_TRUE(got.is_object());
      EXPECT_EQ(got["tx"], step.tx) << got.dump();
      EXPECT_EQ(got["rolled_back"], !step.rolled_back_from.is_null()) << got.dump();
      EXPECT_EQ(got["rolled_back_from"], step.rolled_back_from) << got.dump();
      const json& last = got["outcomes"].back();
      if (step.code.empty())
        EXPECT_TRUE(last["error"].is_null()) << got.dump();
      else
        EXPECT_EQ(last["error"]["code"], step.code) << got.dump();
    }
    const json rows = run("SELECT n FROM [" + t + "] ORDER BY n")["value"]["outcomes"][0];
    std::string keys;
    for (const json& r : rows["result"]["rows"])
      keys += (keys.empty() ? "" : ",") + r[0]["value"].get<std::string>();
    EXPECT_EQ(keys, c.rows) << rows.dump();
  }
  // A DROP asks to be confirmed first; unconfirmed it would answer with no outcome at all.
  const nlohmann::json dropped = call_on(
      sid, "run_sql", {{"sql", "DROP TABLE [" + t + "]"}, {"confirmation", {{"acknowledged", true}}}});
  EXPECT_EQ(dropped.value(nlohmann::json::json_pointer("/value/outcomes/0/error"), nlohmann::json(0)), nullptr)
      << dropped.dump();
}

// The server only counts down: a nested COMMIT and a ROLLBACK to a savepoint
// leave the transaction open, a COMMIT inside a batch may end it. After every
// step the window shows what @@TRANCOUNT says, and its Commit ends the whole
// transaction, nested levels and all, keeping what was written.
TEST_F(SqlServerServeTest, TheWindowShowsTheTransactionAsTheServerCountsIt) {
  using nlohmann::json;
  const std::string sid = open_session(peer_connection("SQL Server nesting"));
  ASSERT_FALSE(sid.empty());
  const std::string t = "zv_tx_nesting_" + std::to_string(::getpid());
  auto run = [&](const std::string& sql) { return call_on(sid, "run_sql", {{"sql", sql}}); };
  ASSERT_TRUE(run("CREATE TABLE [" + t + "] (n int PRIMARY KEY)")["value"]["outcomes"][0]["error"]
                  .is_null());
  const std::string insert = "INSERT INTO [" + t + "] VALUES ";
  struct Step {
    std::string sql;  // "begin", "commit", "rollback": the transaction command
    int trancount;    // @@TRANCOUNT afterwards
  };
  const struct {
    std::string name;
    std::vector<Step> steps;
    std::string rows;  // the table's keys afterwards
  } cases[] = {
      {"a nested BEGIN TRAN and its COMMIT",
       {{"begin", 1},
        {insert + "(1)", 1},
        {"BEGIN TRAN", 2},
        {insert + "(2)", 2},
        {"COMMIT", 1},
        {"commit", 0}},
       "1,2"},
      {"a savepoint rolled back to",
       {{"begin", 1},
        {insert + "(3)", 1},
        {"SAVE TRAN s1", 1},
        {insert + "(4)", 1},
        {"ROLLBACK TRAN s1", 1},
        {"commit", 0}},
       "1,2,3"},
      {"Commit with a level still nested",
       {{"BEGIN TRAN", 1}, {insert + "(5)", 1}, {"BEGIN TRANSACTION", 2}, {"commit", 0}},
       "1,2,3,5"},
      {"a ROLLBACK ends every level",
       {{"begin", 1}, {"BEGIN TRAN", 2}, {insert + "(6)", 2}, {"ROLLBACK", 0}},
       "1,2,3,5"},
      {"a COMMIT inside a batch's IF",
       {{"begin", 1}, {insert + "(7)", 1}, {"IF @@TRANCOUNT > 0 COMMIT", 0}},
       "1,2,3,5,7"},
      // A write opens the transaction no word of it names; OFF ends nothing.
      {"IMPLICIT_TRANSACTIONS ON, then writes",
       {{"SET IMPLICIT_TRANSACTIONS ON", 0},
        {insert + "(8)", 1},
        {"ROLLBACK", 0},
        {insert + "(9)", 1},
        {"SET IMPLICIT_TRANSACTIONS OFF", 1},
        {"commit", 0}},
       "1,2,3,5,7,9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.sql);
      const std::string want = step.trancount > 0 ? "open" : "auto";
      if (step.sql == "begin" || step.sql == "commit" || step.sql == "rollback") {
        Answer a = ipc("transaction", json{{"sessionId", sid}, {"action", step.sql}}.dump());
        EXPECT_EQ(a.status, 200u) << a.body;
        EXPECT_EQ(a.body, "\"" + want + "\"");
      } else {
        const json got = run(step.sql)["value"];
        ASSERT_TRUE(got.is_object());
        EXPECT_TRUE(got["outcomes"].back()["error"].is_null()) << got.dump();
        EXPECT_EQ(got["tx"], want) << got.dump();
      }
      const json count = run("SELECT @@TRANCOUNT")["value"];
      EXPECT_EQ(count["outcomes"][0]["result"]["rows"][0][0]["value"], std::to_string(step.trancount))
          << count.dump();
      EXPECT_EQ(count["tx"], want) << count.dump();
    }
    const json rows = run("SELECT n FROM [" + t + "] ORDER BY n")["value"]["outcomes"][0];
    std::string keys;
    for (const json& r : rows["result"]["rows"])
      keys += (keys.empty() ? "" : ",") + r[0]["value"].get<std::string>();
    EXPECT_EQ(keys, c.rows) << rows.dump();
  }
  // A DROP asks to be confirmed first; unconfirmed it would answer with no outcome at all.
  const nlohmann::json dropped = call_on(
      sid, "run_sql", {{"sql", "DROP TABLE [" + t + "]"}, {"confirmation", {{"acknowledged", true}}}});
  EXPECT_EQ(dropped.value(nlohmann::json::json_pointer("/value/outcomes/0/error"), nlohmann::json(0)), nullptr)
      << dropped.dump();
}

// The character, binary and long types that a result describes alike keep
// their declared names: in the structure view with their lengths, in the
// grid of the table and in the editor's query of it as the type alone. A
// computed column of a query has no declared type and keeps the one the
// server derives for it.
// Two tabs write two tables inside open transactions at once, and a grid
// save of a third goes through meanwhile: the server locks rows, not the
// database. Neither tab sees the other's rows before its commit.
TEST_F(SqlServerServeTest, TwoTabsChangeTwoTablesInOpenTransactionsAtOnce) {
  using nlohmann::json;
  const std::string id = save_connection_id(peer_connection("SQL Server two tabs"));
  ASSERT_FALSE(id.empty());
  std::string sids[2];
  for (auto& sid : sids) {
    Answer opened = ipc("connect", R"({"connectionId":")" + id + R"("})");
    ASSERT_EQ(opened.status, 200u) << opened.body;
    sid = opened.value.find("session_id")->as_string();
  }
  auto run = [&](const std::string& sid, const std::string& sql) {
    return call_on(sid, "run_sql", {{"sql", sql}})["value"];
  };
  const std::string stem = "zv_tabs_" + std::to_string(::getpid()) + "_";
  const std::string tables[] = {stem + "a", stem + "b", stem + "grid"};
  for (const auto& t : tables) {
    const json made =
        run(sids[0], "CREATE TABLE [" + t + "] (id int PRIMARY KEY, label nvarchar(9))");
    ASSERT_TRUE(made["outcomes"][0]["error"].is_null()) << made.dump();
  }
  const json seeded = run(sids[0], "INSERT INTO [" + tables[2] + "] VALUES (1, N'one')");
  ASSERT_TRUE(seeded["outcomes"][0]["error"].is_null()) << seeded.dump();
  auto count = [&](const std::string& sid, const std::string& table) {
    const json read = run(sid, "SELECT COUNT(*) FROM [" + table + "]");
    const json& result = read["outcomes"][0]["result"];
    if (result.is_null()) return "error: " + read.dump();
    return result["rows"][0][0]["value"].get<std::string>();
  };

  for (int i = 0; i < 2; ++i) {
    const json begun = call_on(sids[i], "transaction", {{"action", "begin"}});
    ASSERT_FALSE(begun.is_discarded());
    const json wrote =
        run(sids[i], "INSERT INTO [" + tables[i] + "] VALUES (" + std::to_string(i) + ", N'tab')");
    ASSERT_TRUE(wrote["outcomes"][0]["error"].is_null()) << wrote.dump();
    EXPECT_EQ(wrote["tx"], "open") << wrote.dump();
  }
  EXPECT_EQ(count(sids[0], tables[1]), "0");
  EXPECT_EQ(count(sids[1], tables[0]), "0");

  // The grid saves a row of the third table while both stay open.
  const json object = {
      {"kind", "table"}, {"database", peer_->database}, {"schema", "dbo"}, {"name", tables[2]}};
  const json saved = call_on(sids[1], "apply_changes",
                             {{"object", object},
                              {"changes",
                               {{{"op", "update"},
                                 {"key", json::array({{{"column", "id"}, {"value", "1"}}})},
                                 {"values", {{{"column", "label"}, {"value", "uno"}}}}}}}});
  EXPECT_EQ(saved.value("status", ""), "done") << saved.dump();

  for (const auto& sid : sids) {
    const json committed = call_on(sid, "transaction", {{"action", "commit"}});
    EXPECT_FALSE(committed.is_discarded()) << committed.dump();
  }
  for (const auto& sid : sids)
    for (int i = 0; i < 2; ++i) EXPECT_EQ(count(sid, tables[i]), "1") << sid << " " << tables[i];
  const json label = run(sids[0], "SELECT label FROM [" + tables[2] + "]");
  EXPECT_EQ(label["outcomes"][0]["result"]["rows"][0][0]["value"], "uno") << label.dump();

  for (const auto& t : tables) run(sids[0], "DROP TABLE [" + t + "]");
  for (const auto& sid : sids)
    EXPECT_EQ(ipc("disconnect", R"({"sessionId":")" + sid + R"("})").status, 200u);
  EXPECT_EQ(ipc("delete_connection", R"({"id":")" + id + R"("})").status, 200u);
}

TEST_F(SqlServerServeTest, ATableShowsTheTypesItsColumnsWereDeclaredWith) {
  using nlohmann::json;
  const std::string sid = open_session(peer_connection("SQL Server types"));
  ASSERT_FALSE(sid.empty());
  auto call = [&](const std::string& command, json args) {
    return call_on(sid, command, std::move(args));
  };
  const struct {
    const char* column;
    const char* declared;
    const char* structure;
    const char* grid;
  } cases[] = {
      {"a", "varchar(10)", "varchar(10)", "varchar"},
      {"b", "nvarchar(10)", "nvarchar(10)", "nvarchar"},
      {"c", "text", "text", "text"},
      {"d", "ntext", "ntext", "ntext"},
      {"e", "char(3)", "char(3)", "char"},
      {"f", "nchar(3)", "nchar(3)", "nchar"},
      {"g", "varbinary(5)", "varbinary(5)", "varbinary"},
      {"h", "datetime2", "datetime2(7)", "datetime2"},
      {"i", "decimal(10,2)", "decimal(10,2)", "decimal"},
      {"j", "varchar(max)", "varchar(max)", "varchar"},
  };
  const std::string table = "zv_types_" + std::to_string(::getpid());
  std::string columns;
  for (const auto& c : cases) {
    columns += columns.empty() ? "" : ", ";
    columns += std::string(c.column) + " " + c.declared;
  }
  const json made = call("run_sql", {{"sql", "CREATE TABLE [" + table + "] (id int PRIMARY KEY, " +
                                                 columns + ")"}})["value"]["outcomes"];
  ASSERT_TRUE(made[0]["error"].is_null()) << made.dump();
  const json filled = call("run_sql", {{"sql", "INSERT INTO [" + table +
                                                   "] VALUES (1, 'a', N'b', 'c', N'd', 'e', "
                                                   "N'f', 0x01, '2024-01-02', 1.5, 'j')"}});
  ASSERT_EQ(filled["status"], "done") << filled.dump();

  const json object = {
      {"kind", "table"}, {"database", peer_->database}, {"schema", "dbo"}, {"name", table}};
  const json structure = call("table_structure", {{"object", object}});
  const json page =
      call("table_page", {{"request", {{"object", object}, {"offset", 0}, {"limit", 5}}}});
  ASSERT_EQ(structure["columns"].size(), std::size(cases) + 1) << structure.dump();
  ASSERT_EQ(page["columns"].size(), std::size(cases) + 1) << page.dump();
  EXPECT_EQ(page["columns"][0]["type_name"], "int") << page.dump();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].declared);
    EXPECT_EQ(structure["columns"][i + 1]["name"], cases[i].column);
    EXPECT_EQ(structure["columns"][i + 1]["data_type"], cases[i].structure) << structure.dump();
    EXPECT_EQ(page["columns"][i + 1]["name"], cases[i].column);
    EXPECT_EQ(page["columns"][i + 1]["type_name"], cases[i].grid) << page.dump();
  }
  ASSERT_EQ(page["rows"].size(), 1u) << page.dump();
  EXPECT_EQ(page["rows"][0][1]["value"], "a") << page.dump();

  // The editor's query of the table shows them as the grid does.
  const json all = call("run_sql", {{"sql", "SELECT * FROM [" + table + "]"}})["value"]["outcomes"];
  ASSERT_TRUE(all[0]["error"].is_null()) << all.dump();
  const json& shown = all[0]["result"]["columns"];
  ASSERT_EQ(shown.size(), std::size(cases) + 1) << all.dump();
  EXPECT_EQ(shown[0]["type_name"], "int") << all.dump();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].declared);
    EXPECT_EQ(shown[i + 1]["name"], cases[i].column);
    EXPECT_EQ(shown[i + 1]["type_name"], cases[i].grid) << all.dump();
  }
  EXPECT_EQ(all[0]["result"]["rows"][0][1]["value"], "a") << all.dump();

  const json computed = call("run_sql", {{"sql", "SELECT a, a + 'x' AS ax, id * 2 AS twice FROM [" +
                                                     table + "]"}})["value"]["outcomes"];
  ASSERT_TRUE(computed[0]["error"].is_null()) << computed.dump();
  EXPECT_EQ(computed[0]["result"]["columns"][0]["type_name"], "varchar") << computed.dump();
  EXPECT_EQ(computed[0]["result"]["columns"][2]["type_name"], "int") << computed.dump();

  const json dropped = call("run_sql", {{"sql", "DROP TABLE [" + table + "]"},
                                        {"confirmation", {{"acknowledged", true}}}});
  EXPECT_EQ(dropped["status"], "done") << dropped.dump();
}

}  // namespace
