// Black-box: DATE and TIMESTAMP values as the grid shows them are written
// back by every road of an Oracle session (grid edits, an import, a data
// compare's sync, a grid filter) on the fake client library, which reads
// text under the session's NLS formats as the server does (DD-MON-RR until
// the engine sets its own at connect).

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/profile/conn_config.h"
#include "engines/oracle/test_support.h"
#include "testing/serve_fixture.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zv::engines::oracle::testing::OraclePeer;

// The HTTP status together with the body parsed by nlohmann::json, which the helpers here index
// and compare directly.
struct Answer {
  unsigned status = 0;
  json value;
};

// Holds one server, one saved profile and one open session per test. The helpers below send their
// commands on that session.
class OracleDatetimeServeTest : public zv::testing::ServeFixture {
 protected:
  void SetUp() override {
    peer_ = OraclePeer::from_env();
    ZV_REQUIRE_PEER(peer_);
    if (!zv::testing::peer_env("ZV_KEYRING_BUS")) ZV_PEER_SKIP() << "the keyring peer is not started";
    auto env = keyring_env();
    // Has to be in the environment before start_server, because the server process gets its
    // variables when it starts.
    env.emplace_back("ZORVANTIS_ORACLE_CLIENT", peer_->client);
    start_server(env);
    zv::core::ConnConfig c;
    c.engine = zv::core::EngineKind::oracle;
    c.host = peer_->host;
    c.port = static_cast<std::uint16_t>(std::stoi(peer_->port));
    c.database = peer_->database;
    c.username = peer_->user;
    c.ssl_mode = zv::core::SslMode::disable;
    const SavedConnection saved{.name = "Oracle dates", .config = c, .password = peer_->password};
    connection_id_ = save_connection_id(saved);
    ASSERT_FALSE(connection_id_.empty());
    // sid_ is still empty here; it is filled from this answer, and from then on ipc adds it to the
    // commands that need a session.
    Answer opened = ipc("connect", {{"connectionId", connection_id_}});
    ASSERT_EQ(opened.status, 200u) << opened.value.dump();
    sid_ = opened.value["session_id"].get<std::string>();
  }

  // Adds the open session to the arguments unless the caller named one. The two compare commands
  // go without: a compare names a saved connection for each table, and its apply names the
  // compare.
  Answer ipc(const std::string& command, json args) {
    if (!sid_.empty() && !args.contains("sessionId") && command != "connect" &&
        command != "data_compare" && command != "data_compare_apply")
      args["sessionId"] = sid_;
    const zv::testing::ServeAnswer a = ServeFixture::ipc(command, args.dump());
    // Parsing without exceptions turns a body that is not JSON into a discarded value, so the
    // caller's status check can still report it.
    return Answer{a.status, json::parse(a.body, nullptr, false)};
  }

  // A statement can fail inside an answer of status 200, so the outcomes are checked one by one as
  // well; a missing error counts as none. The acknowledgement lets statements such as DROP run
  // without a further question.
  void sql(const std::string& text) {
    Answer ran = ipc("run_sql", {{"sql", text}, {"confirmation", {{"acknowledged", true}}}});
    ASSERT_EQ(ran.status, 200u) << ran.value.dump();
    for (const json& o : ran.value["value"]["outcomes"])
      ASSERT_TRUE(o.value("error", json()).is_null()) << text << ": " << o.dump();
  }

  // The table's rows as the grid shows them: "ID|D|TS|TZ" per row, by ID.
  std::string shown(const std::string& table, const std::string& filter = "") {
    // Sorting by ID keeps the rows in a fixed order, so two results can be compared as plain text.
    json request = {{"object", object(table)},
                    {"offset", 0},
                    {"limit", 50},
                    {"sort", {{"column", "ID"}, {"descending", false}}}};
    if (!filter.empty()) request["filter"] = filter;
    Answer page = ipc("table_page", {{"request", request}});
    // A failed page comes back as text starting with "error", which makes a comparison fail with
    // the server's answer in view.
    if (page.status != 200u || !page.value.contains("rows")) return "error: " + page.value.dump();
    std::string out;
    for (const json& row : page.value["rows"]) {
      for (std::size_t i = 0; i < row.size(); ++i) {
        if (i) out += "|";
        // A NULL cell has no value member (a const read of one is undefined).
        const auto value = row[i].find("value");
        out += value != row[i].end() && value->is_string() ? value->get<std::string>() : "NULL";
      }
      out += "\n";
    }
    return out;
  }
  // One cell of `shown`: row `r` (0-based), column `c`.
  std::string cell(const std::string& table, std::size_t r, std::size_t c) {
    // Reads the page anew on each call, so the value is what the table holds at that moment. The
    // cell must hold text: a NULL one has no string to return.
    json request = {{"object", object(table)},
                    {"offset", 0},
                    {"limit", 50},
                    {"sort", {{"column", "ID"}, {"descending", false}}}};
    Answer page = ipc("table_page", {{"request", request}});
    return page.value["rows"][r][c]["value"].get<std::string>();
  }

  json object(const std::string& table) {
    // The search runs until a schema is known and its result is then reused for other tables,
    // which works because the test creates both in the same session and schema.
    if (schema_.empty()) {
      Answer found = ipc("search_objects", {{"query", table}});
      if (found.value.is_array() && !found.value.empty()) {
        for (const char* m : {"database", "schema"})
          if (found.value[0].contains(m) && found.value[0][m].is_string())
            (m[0] == 'd' ? database_ : schema_) = found.value[0][m].get<std::string>();
      }
    }
    json o = {{"kind", "table"}, {"name", table}};
    if (!database_.empty()) o["database"] = database_;
    if (!schema_.empty()) o["schema"] = schema_;
    return o;
  }

  std::optional<OraclePeer> peer_;
  std::string connection_id_, sid_, database_, schema_;
};

// The steps build on one another: the edits fill the source, the filter queries it, the import
// copies it, and the sync repairs the copy. Values travel as the text the grid showed, without a
// TO_DATE, so a step passes if the session's formats read back exactly what they wrote.
TEST_F(OracleDatetimeServeTest, ShownDatesAreWrittenBackByEveryRoad) {
  // Process id and clock together give table names of this run's own, so leftovers of another run
  // do not collide with them.
  const std::string stamp =
      std::to_string(::getpid()) + "_" +
      std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000000);
  const std::string src = "ZV_DT_SRC_" + stamp, dst = "ZV_DT_DST_" + stamp;
  for (const std::string& t : {src, dst})
    sql("CREATE TABLE " + t +
        " (ID NUMBER PRIMARY KEY, D DATE, TS TIMESTAMP(6), TZ TIMESTAMP(6) WITH TIME ZONE)");
  sql("INSERT INTO " + src +
      " VALUES (1, TO_DATE('2024-02-03 10:11:12', 'YYYY-MM-DD HH24:MI:SS'),"
      " TO_TIMESTAMP('2024-02-03 10:11:12.250000', 'YYYY-MM-DD HH24:MI:SS.FF'),"
      " TO_TIMESTAMP_TZ('2024-02-03 10:11:12.5 +02:00', 'YYYY-MM-DD HH24:MI:SS.FF TZH:TZM'))");
  sql("INSERT INTO " + src +
      " VALUES (2, DATE '1999-12-31', TIMESTAMP '1999-12-31 23:59:59.999999',"
      " TO_TIMESTAMP_TZ('1999-12-31 23:59:59 -08:00', 'YYYY-MM-DD HH24:MI:SS TZH:TZM'))");
  sql("INSERT INTO " + src + " VALUES (3, NULL, NULL, NULL)");
  sql("COMMIT");
  const std::string before = shown(src);
  ASSERT_EQ(before.find("error"), std::string::npos) << before;
  SCOPED_TRACE("source as shown:\n" + before);
  // The display widens values to a fixed form: .25 seconds become .250000, .5 become .500000, and
  // a DATE given without a time shows 00:00:00. The zone offset stays as stored.
  ASSERT_EQ(before,
            "1|2024-02-03 10:11:12|2024-02-03 10:11:12.250000|2024-02-03 10:11:12.500000 +02:00\n"
            "2|1999-12-31 00:00:00|1999-12-31 23:59:59.999999|1999-12-31 23:59:59.000000 -08:00\n"
            "3|NULL|NULL|NULL\n");

  // Grid edits: row 3 takes row 1's values as shown, and a new row 4 row 2's.
  auto values = [&](std::size_t row) {
    // Collects a row's D, TS and TZ as shown; c + 1 skips the ID in column 0. Rows count from 0,
    // so values(0) is the row with ID 1.
    json v = json::array();
    const char* columns[] = {"D", "TS", "TZ"};
    for (std::size_t c = 0; c < 3; ++c)
      v.push_back({{"column", columns[c]}, {"value", cell(src, row, c + 1)}});
    return v;
  };
  json edits = json::array(
      {{{"op", "update"}, {"key", json::array({{{"column", "ID"}, {"value", "3"}}})},
        {"values", values(0)}},
       {{"op", "insert"},
        {"values", [&] {
           // values() leaves the ID out, so the new row gets its own key here and does not repeat
           // that of row 2.
           json v = values(1);
           v.push_back({{"column", "ID"}, {"value", "4"}});
           return v;
         }()}}});
  Answer applied = ipc("apply_changes", {{"object", object(src)},
                                         {"changes", edits},
                                         {"confirmation", {{"acknowledged", true}}}});
  ASSERT_EQ(applied.status, 200u) << applied.value.dump();
  ASSERT_EQ(applied.value["status"], "done") << applied.value.dump();
  const std::string edited = shown(src);
  // Skips r line ends and cuts the line at its first bar, so "3|a|b|c" gives "|a|b|c". Rows with
  // different keys can then be compared by their other values.
  auto row_of = [](const std::string& rows, std::size_t r) {
    std::size_t from = 0;
    for (std::size_t i = 0; i < r; ++i) from = rows.find('\n', from) + 1;
    const std::string line = rows.substr(from, rows.find('\n', from) - from);
    return line.substr(line.find('|'));  // without the ID
  };
  EXPECT_EQ(row_of(edited, 2), row_of(before, 0)) << edited;
  EXPECT_EQ(row_of(edited, 3), row_of(before, 1)) << edited;

  // A filter written with a value as shown finds its row.
  EXPECT_EQ(shown(src, "D = '" + cell(src, 1, 1) + "'").substr(0, 2), "2|") << cell(src, 1, 1);

  // An import of the shown values into the empty copy.
  const fs::path csv = dir_ / "dates.csv";
  {
    // The enclosing block closes the file, so its text is written out before the server opens it.
    std::ofstream out(csv);
    out << "ID,D,TS,TZ\n";
    std::string rows = edited;
    // The shown values hold no comma or quote, so swapping the bars is enough to make CSV. No NULL
    // text gets in either, because the update above filled row 3.
    for (std::size_t p; (p = rows.find('|')) != std::string::npos;) rows[p] = ',';
    out << rows;
  }
  json mapping = json::array();
  const char* columns[] = {"ID", "D", "TS", "TZ"};
  // Fields count from 0 in the order of the header line.
  for (int i = 0; i < 4; ++i) mapping.push_back({{"column", columns[i]}, {"field", i}});
  Answer imported =
      ipc("import_data",
          {{"object", object(dst)},
           {"source", {{"type", "csv"}, {"path", csv.string()}, {"options", json::object()}}},
           {"mapping", mapping},
           {"options", {{"commit_rows", 300}}},
           {"jobId", "i1"}});
  ASSERT_EQ(imported.status, 200u) << imported.value.dump();
  ASSERT_EQ(imported.value["status"], "done") << imported.value.dump();
  EXPECT_EQ(shown(dst), edited);

  // A compare's sync puts back what the copy lost and changed.
  sql("DELETE FROM " + dst + " WHERE ID IN (2, 4)");
  // Together with the deletion this gives the compare both kinds of difference: rows 2 and 4 to
  // insert and row 1 to update. Row 3 is untouched and has to stay as it is.
  sql("UPDATE " + dst + " SET D = NULL, TS = NULL WHERE ID = 1");
  sql("COMMIT");
  // Names a table by its saved connection. A database or schema that the search did not give is
  // sent as null rather than as an empty name.
  auto ref = [&](const std::string& table) {
    return json{{"connection_id", connection_id_},
                {"database", database_.empty() ? json(nullptr) : json(database_)},
                {"schema", schema_.empty() ? json(nullptr) : json(schema_)},
                {"table", table}};
  };
  Answer compared = ipc("data_compare", {{"source", ref(src)},
                                         {"target", ref(dst)},
                                         {"options", {{"max_examples", 20}}},
                                         {"jobId", "c"}});
  ASSERT_EQ(compared.status, 200u) << compared.value.dump();
  // Takes the result from under "value" or from the top level. It is a reference into `compared`,
  // which therefore has to stay alive while it is used.
  const json& result = compared.value.contains("value") ? compared.value["value"] : compared.value;
  ASSERT_TRUE(result.contains("compare_id")) << compared.value.dump();
  // Deletions are allowed too, but there are none to make: the copy holds no key that the source
  // lacks.
  Answer synced = ipc("data_compare_apply",
                      {{"compareId", result["compare_id"]},
                       {"kinds", {{"insert", true}, {"update", true}, {"delete", true}}},
                       {"jobId", "a"},
                       {"confirmation", {{"acknowledged", true}}}});
  ASSERT_EQ(synced.status, 200u) << synced.value.dump();
  EXPECT_EQ(shown(dst), edited) << synced.value.dump();

  sql("DROP TABLE " + src);
  sql("DROP TABLE " + dst);
}

}  // namespace
