// Black-box: the real binary in serve mode lists ClickHouse as available,
// tests, saves and connects a profile to the fake front over chDB, runs and
// pages a result, cancels a long query and disconnects over HTTP.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "core/json/json.h"
#include "core/profile/conn_config.h"
#include "engines/clickhouse/test_support.h"
#include "testing/serve_fixture.h"

namespace {

using Answer = zv::testing::ServeAnswer;
using zv::engines::clickhouse::ClickHousePeer;

// The base fixture runs the binary and speaks to it over HTTP; this adds the ClickHouse peer and a
// confirmed run_sql. Each test gets a fresh fixture object, and SetUp starts the server anew for
// it.
class ClickHouseServeTest : public zv::testing::ServeFixture {
 protected:
  // Both peers are looked for before start_server, so a run without them doesn't get as far as
  // starting the binary. The keyring is needed because saved passwords go there.
  void SetUp() override {
    peer_ = ClickHousePeer::from_env();
    ZV_REQUIRE_CLICKHOUSE(peer_);
    if (!zv::testing::peer_env("ZV_KEYRING_BUS")) ZV_PEER_SKIP() << "the keyring peer is not started";
    start_server(keyring_env());
  }
  // Confirmed, as the window sends a statement once its user has agreed: the
  // cleanup's DROP would otherwise only be asked about, and the table stay.
  Answer run(const std::string& sid, const std::string& sql) {
    std::string body;
    zv::core::json::Writer w(body);
    w.begin_object().key("sessionId").string(sid).key("sql").string(sql);
    w.key("confirmation").begin_object().key("acknowledged").boolean(true).end_object();
    w.end_object();
    return ipc("run_sql", body);
  }
  std::optional<ClickHousePeer> peer_;
};

// Each step feeds the next: the draft is tested, then saved for a connection id, connect turns
// that into a session id, and the session id serves until disconnect. The connection id is needed
// again to delete the profile.
TEST_F(ClickHouseServeTest, SaveTestConnectRunPageCancelDisconnect) {
  Answer engines = ipc("list_engines", "{}");
  ASSERT_EQ(engines.status, 200u) << engines.body;
  bool listed = false;
  for (const auto& e : engines.value.items())
    if (e.find("engine") && e.find("engine")->as_string() == "clickhouse")
      listed = e.find("available")->as_bool();
  EXPECT_TRUE(listed) << engines.body;

  const SavedConnection saved{.name = "ClickHouse",
                              .config = peer_config(zv::core::EngineKind::clickhouse, *peer_),
                              .password = peer_->password};
  Answer tested = ipc("test_connection", R"({"draft":)" + draft_json(saved) + "}");
  ASSERT_EQ(tested.status, 200u) << tested.body;
  EXPECT_EQ(tested.value.find("version")->as_string().rfind("ClickHouse 26.", 0), 0u)
      << tested.body;

  const std::string id = save_connection_id(saved);
  ASSERT_FALSE(id.empty());
  Answer opened = ipc("connect", R"({"connectionId":")" + id + R"("})");
  ASSERT_EQ(opened.status, 200u) << opened.body;
  const std::string sid = opened.value.find("session_id")->as_string();
  EXPECT_EQ(opened.value.find("server")->find("engine")->as_string(), "clickhouse");
  EXPECT_EQ(opened.value.find("server")->find("database")->as_string(), peer_->database);

  // Sent without a confirmation, unlike run(): a SELECT must come back as done without being asked
  // about.
  Answer ran = ipc("run_sql", R"({"sessionId":")" + sid +
                                  R"(","sql":"SELECT n, label FROM zv_many ORDER BY n"})");
  ASSERT_EQ(ran.status, 200u) << ran.body;
  // HTTP 200 only says that the command was answered; whether the statement worked is in the
  // status and in the outcome's error.
  ASSERT_EQ(ran.value.find("status")->as_string(), "done") << ran.body;
  const auto& outcomes = ran.value.find("value")->find("outcomes")->items();
  ASSERT_EQ(outcomes.size(), 1u) << ran.body;
  ASSERT_TRUE(outcomes[0].find("error")->is_null()) << ran.body;
  std::size_t rows = outcomes[0].find("result")->find("rows")->items().size();
  // Without rows left over, the paging below would prove nothing.
  ASSERT_TRUE(outcomes[0].find("can_fetch_more")->as_bool()) << ran.body;
  // Three full pages of 2000 would be enough for 5000 rows; the bound of ten keeps a has_more that
  // never turns false from hanging the test.
  for (int i = 0; i < 10; ++i) {
    Answer page = ipc("fetch_more", R"({"sessionId":")" + sid + R"(","limit":2000})");
    ASSERT_EQ(page.status, 200u) << page.body;
    rows += page.value.find("rows")->items().size();
    if (!page.value.find("has_more")->as_bool()) break;
  }
  EXPECT_EQ(rows, 5000u);

  // On its own thread, because ipc waits for the answer while cancel_query has to be sent. Sixty
  // rows at half a second each would take some 30 seconds, which leaves time to cancel; one-row
  // blocks let the server stop between rows.
  auto running = std::async(std::launch::async, [&] {
    return ipc(
        "run_sql",
        R"({"sessionId":")" + sid +
            R"(","sql":"SELECT number, sleepEachRow(0.5) FROM numbers(60) SETTINGS max_block_size = 1"})");
  });
  // cancel_query answers whether a statement was running: until it was.
  for (int i = 0; i < 200; ++i) {
    // A cancel sent before the statement has started does not answer true, so it is sent again
    // after 20 ms, up to 200 times in all. A run_sql that has already finished ends the loop too.
    Answer cancelled = ipc("cancel_query", R"({"sessionId":")" + sid + R"("})");
    ASSERT_EQ(cancelled.status, 200u) << cancelled.body;
    if (running.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) break;
    if (cancelled.body == "true") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Answer stopped = running.get();
  ASSERT_EQ(stopped.status, 200u) << stopped.body;
  // The cancellation is an outcome inside a 200 answer, not an HTTP error.
  EXPECT_NE(stopped.body.find(R"("kind":"cancelled")"), std::string::npos) << stopped.body;

  Answer closed = ipc("disconnect", R"({"sessionId":")" + sid + R"("})");
  EXPECT_EQ(closed.status, 200u);
  EXPECT_EQ(ipc("delete_connection", R"({"id":")" + id + R"("})").status, 200u);
}

TEST_F(ClickHouseServeTest, BothReadOnlyUsersAsTheServerTreatsThem) {
  auto as = [&](const char* user) {
    SavedConnection saved{.name = "ClickHouse",
                          .config = peer_config(zv::core::EngineKind::clickhouse, *peer_),
                          .password = peer_->password};
    saved.config.username = user;
    return saved;
  };
  // readonly = 2: reads run, writes are the server's refusal.
  const SavedConnection reader = as("zv_reader");
  Answer tested = ipc("test_connection", R"({"draft":)" + draft_json(reader) + "}");
  ASSERT_EQ(tested.status, 200u) << tested.body;
  const std::string id = save_connection_id(reader);
  ASSERT_FALSE(id.empty());
  Answer opened = ipc("connect", R"({"connectionId":")" + id + R"("})");
  ASSERT_EQ(opened.status, 200u) << opened.body;
  const std::string sid = opened.value.find("session_id")->as_string();
  Answer read = ipc(
      "run_sql", R"({"sessionId":")" + sid + R"(","sql":"SELECT count() AS n FROM zv_numbers"})");
  ASSERT_EQ(read.status, 200u) << read.body;
  // Numbers travel as text inside the cell, so count() is "5" and not 5.
  EXPECT_NE(read.body.find(R"("rows":[[{"kind":"number","value":"5"}]])"), std::string::npos)
      << read.body;
  EXPECT_EQ(ipc("disconnect", R"({"sessionId":")" + sid + R"("})").status, 200u);
  EXPECT_EQ(ipc("delete_connection", R"({"id":")" + id + R"("})").status, 200u);

  // readonly = 1: every request's settings are refused, so the test says why.
  Answer locked = ipc("test_connection", R"({"draft":)" + draft_json(as("zv_locked")) + "}");
  // test_connection reports the refusal as HTTP 400, where run_sql puts a statement's error into a
  // 200 answer.
  EXPECT_EQ(locked.status, 400u) << locked.body;
  EXPECT_EQ(locked.kind(), "permission") << locked.body;
  EXPECT_EQ(locked.message(),
            "This ClickHouse user has readonly = 1, which forbids the settings every request of "
            "this program sets.")
      << locked.body;
}

// Texts an import sends arrive as written, however many and long: a
// backslash, the text \N, a tab and a line break are not read as the server's
// escapes, and 2,000 rows of escape-heavy 50-byte texts in one statement, or a
// 200 KB text, fit no request address or form field yet are all stored.
TEST_F(ClickHouseServeTest, ImportedTextsArriveAsWritten) {
  const std::string sid = open_session({.name = "ClickHouse values",
                                        .config = peer_config(zv::core::EngineKind::clickhouse, *peer_),
                                        .password = peer_->password});
  ASSERT_FALSE(sid.empty());
  // The process id keeps runs that share the peer from meeting in one table.
  const std::string table = "zv_texts_" + std::to_string(::getpid());
  // Hides the fixture's run() to check each statement as well. The checks are EXPECT because
  // ASSERT can't be used in a function that returns a value, and the printed bodies are cut
  // because they may hold the 200 KB text.
  auto run = [&](const std::string& sql) {
    std::string body;
    zv::core::json::Writer w(body);
    w.begin_object().key("sessionId").string(sid).key("sql").string(sql);
    w.key("confirmation").begin_object().key("acknowledged").boolean(true).end_object();
    w.end_object();
    Answer a = ipc("run_sql", body);
    EXPECT_EQ(a.status, 200u) << a.body.substr(0, 2000);
    EXPECT_EQ(a.body.find(R"("error":{)"), std::string::npos) << a.body.substr(0, 2000);
    return a;
  };
  // v is nullable so that a \N taken for NULL would show up in the read below.
  run("CREATE TABLE " + table +
      " (k UInt32, v Nullable(String), w String) ENGINE = MergeTree ORDER BY k");
  std::string long_text;
  while (long_text.size() < 200'000) long_text += "line \\ with\ttab, 'quote' \"and\" \\N é 日\n";
  // These nine fill v in rows 0 to 8. The last, the empty text, must come back as empty and not as
  // NULL.
  const std::vector<std::string> texts = {"C:\\temp\\new", "\\N", "a\tb\nc", "back\\\\slash",
                                          "it's \"quoted\"", "żółć 日本語 🙂", std::string(50, '\\'),
                                          long_text, ""};
  // Exactly 50 bytes of whole characters, most of them escaped on the way.
  auto fifty = [](std::size_t i) {
    static const std::vector<std::string> pieces = {"\\", "\t", "\\N", "'", "\"", "é", "\\t", "\\\\"};
    std::string s = std::to_string(i) + ":";
    // Starting at piece i makes neighbouring rows differ. size() counts bytes, so é weighs two.
    // For i = 100, "100:" and the pieces come to 49 bytes, the next piece needs two, and one x
    // fills the row.
    for (std::size_t j = i; s.size() + pieces[j % pieces.size()].size() <= 50; ++j)
      s += pieces[j % pieces.size()];
    return s + std::string(50 - s.size(), 'x');
  };
  constexpr std::size_t kRows = 2000;
  std::vector<std::string> v(kRows), w(kRows);
  for (std::size_t i = 0; i < kRows; ++i) {
    v[i] = i < texts.size() ? texts[i] : fifty(i);
    // Shifted by three so that the two columns differ within a row and a swap would be noticed.
    w[i] = fifty(i + 3);
  }
  // Each field is quoted and an inner quote doubled: a"b becomes "a""b". Commas, tabs and line
  // breaks then stay inside the field.
  auto csv_field = [](const std::string& s) {
    std::string out = "\"";
    for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
  };
  const std::filesystem::path csv = std::filesystem::temp_directory_path() / (table + ".csv");
  {
    // Binary, so that line breaks in the texts are written as they are. The end of the block
    // flushes and closes the file before the import opens it.
    std::ofstream out(csv, std::ios::binary);
    out << "k,v,w\n";
    for (std::size_t i = 0; i < kRows; ++i) out << i << "," << csv_field(v[i]) << "," << csv_field(w[i]) << "\n";
  }
  std::string path;
  // Turns the path into a JSON string with its quotes, which is why none stand around it in the
  // request.
  zv::core::json::Writer(path).string(csv.string());
  const std::string object = R"({"kind":"table","database":")" + peer_->database +
                             R"(","schema":null,"name":")" + table + R"("})";
  // batch_rows equals kRows, so the row count alone gives no reason to split the import. The
  // mapping picks the fields by position, counted from 0.
  Answer imported = ipc("import_data", R"({"sessionId":")" + sid + R"(","object":)" + object +
                                           R"(,"source":{"type":"csv","path":)" + path +
                                           R"(,"options":{}},"mapping":[{"column":"k","field":0},)"
                                           R"({"column":"v","field":1},{"column":"w","field":2}],)"
                                           R"("options":{"batch_rows":2000},"jobId":"ch1"})");
  // Before the checks, so that a failed import leaves no file behind.
  std::filesystem::remove(csv);
  ASSERT_EQ(imported.status, 200u) << imported.body;
  ASSERT_NE(imported.body.find(R"("rows":2000)"), std::string::npos) << imported.body;

  // Ordered by k, which is the row's index, so row i can be compared with v[i] and w[i].
  Answer read = run("SELECT v, v IS NULL, w FROM " + table + " ORDER BY k");
  // Holds copies, because the answer a page came in is gone at the next turn of the loop.
  std::vector<zv::core::json::Value> rows;
  const auto* result = read.value.find("value")->find("outcomes")->items().at(0).find("result");
  ASSERT_TRUE(result) << read.body.substr(0, 2000);
  for (const auto& r : result->find("rows")->items()) rows.push_back(r);
  bool more = read.value.find("value")->find("outcomes")->items().at(0).find("can_fetch_more")->as_bool();
  while (more) {
    Answer page = ipc("fetch_more", R"({"sessionId":")" + sid + R"(","limit":2000})");
    ASSERT_EQ(page.status, 200u) << page.body.substr(0, 2000);
    for (const auto& r : page.value.find("rows")->items()) rows.push_back(r);
    more = page.value.find("has_more")->as_bool();
  }
  ASSERT_EQ(rows.size(), kRows);
  for (std::size_t i = 0; i < kRows; ++i) {
    const auto* got_v = rows[i].items()[0].find("value");
    const auto* null = rows[i].items()[1].find("value");
    const auto* got_w = rows[i].items()[2].find("value");
    ASSERT_TRUE(got_v && got_v->is_string() && null && null->is_string() && got_w && got_w->is_string())
        << i << ": " << rows[i].items()[0].find("kind")->as_string();
    EXPECT_EQ(got_v->as_string(), v[i]) << "row " << i;
    EXPECT_EQ(null->as_string(), "0") << "row " << i;
    EXPECT_EQ(got_w->as_string(), w[i]) << "row " << i;
  }
  run("DROP TABLE " + table);
}

// The edits send the row as it was read; when no stored row matches that, the save must be refused
// and leave the row that is there now alone.
TEST_F(ClickHouseServeTest, GridEditsOfRowsThatAreNotAsReadSaveNothing) {
  const std::string sid = open_session({.name = "ClickHouse edits",
                                        .config = peer_config(zv::core::EngineKind::clickhouse, *peer_),
                                        .password = peer_->password});
  ASSERT_FALSE(sid.empty());
  const std::string table = "zv_edits_" + std::to_string(::getpid());
  ASSERT_EQ(run(sid, "CREATE TABLE " + table +
                    " (k UInt32, v String) ENGINE = MergeTree ORDER BY k").status, 200u);
  ASSERT_EQ(run(sid, "INSERT INTO " + table + " VALUES (1, 'one'), (2, 'two'), (3, 'three')").status,
            200u);
  const std::string object = R"({"kind":"table","database":")" + peer_->database +
                             R"(","schema":null,"name":")" + table + R"("})";
  // A ClickHouse table has no primary key in the grid's sense: a row is
  // named by all of its values as read.
  auto change = [](const char* op, int k, const char* read, const char* v) {
    std::string c = std::string(R"({"op":")") + op + R"(","key":[{"column":"k","value":")" +
                    std::to_string(k) + R"("},{"column":"v","value":")" + read + R"("}])";
    // An update sends values; a delete passes nullptr and leaves them out. The texts go in
    // unescaped, so the cases must keep to plain words.
    if (v) c += R"(,"values":[{"column":"v","value":")" + std::string(v) + R"("}])";
    return c + "}";
  };
  constexpr const char* kStale =
      "Expected to change 1 row(s) but 0 matched. Nothing was saved; the row may have been "
      "changed or deleted by someone else.";
  // The cases share one table and run in order. The two saves that go through come last: they
  // match "one" and "two", so they would fail if an earlier refused edit had changed those rows.
  const struct {
    const char* what;
    std::string changes;
    const char* refusal;  // nullptr: saved
  } cases[] = {
      {"an update of a missing row", change("update", 9, "nine", "new"), kStale},
      {"a delete of a missing row", change("delete", 9, "nine", nullptr), kStale},
      {"an update of a row changed since it was read", change("update", 1, "uno", "stale"), kStale},
      {"a delete of a row changed since it was read", change("delete", 2, "dos", nullptr), kStale},
      {"a save whose second row is gone",
       change("update", 3, "three", "drei") + "," + change("update", 9, "nine", "new"),
       "1 earlier statement(s) were applied"},
      {"an update of a row as read", change("update", 1, "one", "eins"), nullptr},
      {"a delete of a row as read", change("delete", 2, "two", nullptr), nullptr},
  };
  for (const auto& c : cases) {
    Answer a = ipc("apply_changes", R"({"sessionId":")" + sid + R"(","object":)" + object +
                                        R"(,"fullRow":true,"changes":[)" + c.changes + "]}");
    if (c.refusal) {
      // For the save of two changes the refusal comes after the first was applied: it is not taken
      // back, and the message says how many went through.
      EXPECT_EQ(a.status, 400u) << c.what << ": " << a.body;
      EXPECT_NE(a.body.find(c.refusal), std::string::npos) << c.what << ": " << a.body;
      EXPECT_EQ(a.body.find(R"("updated")"), std::string::npos) << c.what << ": " << a.body;
    } else {
      EXPECT_EQ(a.status, 200u) << c.what << ": " << a.body;
    }
  }
  // The subquery fixes the order and groupArray puts the table into one cell, so one comparison
  // covers all rows.
  Answer after = run(sid, "SELECT groupArray(concat(toString(k), '=', v)) FROM (SELECT * FROM " +
                         table + " ORDER BY k)");
  ASSERT_EQ(after.status, 200u) << after.body;
  // Row 1 is updated, row 2 deleted, and row 3 holds drei from the save that was refused at its
  // second change. The backslashes are there because the array is text inside a JSON string.
  EXPECT_NE(after.body.find(R"([\"1=eins\",\"3=drei\"])"), std::string::npos) << after.body;
  run(sid, "DROP TABLE " + table);
}

TEST_F(ClickHouseServeTest, ExportsWriteWhatIsStoredAndSayWhatWasNotUtf8) {
  const std::string sid = open_session({.name = "ClickHouse export",
                                        .config = peer_config(zv::core::EngineKind::clickhouse, *peer_),
                                        .password = peer_->password});
  ASSERT_FALSE(sid.empty());
  const std::string table = "zv_bytes_" + std::to_string(::getpid());
  ASSERT_EQ(run(sid, "CREATE TABLE " + table +
                    " (k UInt32, v String) ENGINE = MergeTree ORDER BY k").status, 200u);
  // FF never occurs in UTF-8, C3 needs a continuation byte but is followed by 28, a bracket, and
  // EFBFBD is U+FFFD itself, stored as valid text.
  ASSERT_EQ(run(sid, "INSERT INTO " + table +
                    " VALUES (1, unhex('61FF62')), (2, 'caf\u00e9'), (3, unhex('C328')), "
                    "(4, unhex('EFBFBD'))").status,
            200u);
  const std::string object = R"({"kind":"table","database":")" + peer_->database +
                             R"(","schema":null,"name":")" + table + R"("})";
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / (table + ".csv");
  std::string path;
  zv::core::json::Writer(path).string(file.string());
  Answer exported = ipc("export_data", R"({"sessionId":")" + sid +
                                           R"(","source":{"type":"table","object":)" + object +
                                           R"(},"format":"csv","path":)" + path +
                                           R"(,"jobId":"ch-bytes"})");
  ASSERT_EQ(exported.status, 200u) << exported.body;
  // Two values held bytes that are not UTF-8; a stored U+FFFD is no replacement.
  EXPECT_NE(exported.body.find(R"("replaced_values":2)"), std::string::npos) << exported.body;
  std::ifstream in(file, std::ios::binary);
  // The extra brackets around the first iterator keep the line from being read as the declaration
  // of a function.
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(file);
  // Rows 1, 3 and 4 all show EF BF BD, so the file alone can't tell a replacement from a stored
  // U+FFFD; the count above does. The literal is split before b because b is a hex digit and would
  // be drawn into \xBD.
  EXPECT_EQ(bytes, "k,v\n1,a\xEF\xBF\xBD" "b\n2,caf\xC3\xA9\n3,\xEF\xBF\xBD(\n4,\xEF\xBF\xBD\n");
  run(sid, "DROP TABLE " + table);
}

TEST_F(ClickHouseServeTest, AnExceptionAfterRowsIsTheServersOwnError) {
  const std::string sid = open_session({.name = "ClickHouse late error",
                                        .config = peer_config(zv::core::EngineKind::clickhouse, *peer_),
                                        .password = peer_->password});
  ASSERT_FALSE(sid.empty());
  // With one-row blocks, rows 0 to 2 can be on their way before row 3 throws. The server's HTTP
  // status has then been sent, so the error has to be found in the stream after the rows.
  Answer ran = run(sid, 
      "SELECT number, throwIf(number = 3, 'boom in the stream') FROM numbers(10) "
      "SETTINGS max_block_size = 1");
  ASSERT_EQ(ran.status, 200u) << ran.body;
  const auto& outcome = ran.value.find("value")->find("outcomes")->items().at(0);
  const auto* error = outcome.find("error");
  ASSERT_TRUE(error && error->is_object()) << ran.body;
  EXPECT_EQ(error->find("code")->as_string(), "395") << ran.body;
  EXPECT_NE(error->find("message")->as_string().find("boom in the stream"), std::string::npos)
      << ran.body;
}

}  // namespace
