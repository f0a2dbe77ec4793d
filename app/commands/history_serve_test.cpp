// Black-box: the query history through the real binary in serve mode, fed by
// statements run on a SQLite session and by rows written straight into the
// application database.

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "testing/serve_fixture.h"
#include "core/profile/conn_config.h"
#include "store/test_support.h"

namespace {

namespace json = zv::core::json;
using zv::testing::ServeAnswer;

// The result is pasted into request bodies with no quotes around it, so write_escaped has to
// supply them together with the escapes.
std::string json_text(std::string_view text) {
  std::string out;
  json::write_escaped(out, text);
  return out;
}

class HistoryServeTest : public zv::testing::ServeFixture {
 protected:
  // `query` holds bare JSON members without braces, so callers can join several with commas.
  ServeAnswer list(const std::string& query) const {
    return ipc("list_history", R"({"query":{)" + query + "}}");
  }
  // Keeps the order of the answer, so comparing against a list also checks newest first. Needs a
  // successful answer, since `entries` is used without a check.
  std::vector<std::int64_t> ids(const ServeAnswer& a) const {
    std::vector<std::int64_t> out;
    for (const auto& e : a.value.find("entries")->items()) out.push_back(e.find("id")->as_int64());
    return out;
  }
  std::int64_t total(const ServeAnswer& a) const { return a.value.find("total")->as_int64(); }

  // Recording does not hold up the run's answer: waits (bounded) for it.
  ServeAnswer wait_for_total(std::int64_t n) const {
    ServeAnswer a;
    // At most 500 tries 10 ms apart, so about five seconds plus the requests themselves. On a
    // timeout the last answer comes back as it is, so callers must check the total again. A
    // surplus row also ends the wait, and their equality check catches it.
    for (int i = 0; i < 500; ++i) {
      a = list(R"("limit":500)");
      if (a.status == 200u && total(a) >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return a;
  }

  // Returns void because ASSERT_EQ needs that. A failure here leaves only this helper, and the
  // calling test runs on.
  void save_settings(const std::string& members) const {
    ServeAnswer s = ipc("save_settings", R"({"settings":{)" + members + "}}");
    ASSERT_EQ(s.status, 200u) << s.body;
  }

  // Seeds rows 1..n (skipping `gaps`): connection c1 for even ids, c2 for
  // odd, executed at 1000 + id.
  void seed(int n, const std::vector<std::pair<int, std::string>>& texts = {},
            const std::set<int>& gaps = {}) const {
    zv::store::testing::RawDb db(db_path());
    // One transaction around all inserts, so hundreds of rows cost a single commit and appear
    // together.
    std::string sql = "BEGIN;";
    for (int i = 1; i <= n; ++i) {
      if (gaps.count(i)) continue;
      std::string text = fmt::format("select {}", i);
      for (const auto& [id, t] : texts) {
        if (id == i) text = t;
      }
      std::string q;
      q = "'";
      // Doubles each single quote for the SQL literal: it's becomes 'it''s'.
      for (char c : text) q += c == '\'' ? std::string("''") : std::string(1, c);
      q += "'";
      sql += fmt::format(
          "INSERT INTO history (id, connection_id, connection_name, database, sql, executed_at, "
          "duration_ms, status, rows, error) VALUES ({}, '{}', 'Local', 'main', {}, {}, 1, 'ok', "
          "1, NULL);",
          i, i % 2 == 0 ? "c1" : "c2", q, 1000 + i);
    }
    db.exec(sql + "COMMIT;");
  }
};

TEST_F(HistoryServeTest, StatementsOfASqliteSessionAreRecordedMasked) {
  zv::core::ConnConfig config;
  config.engine = zv::core::EngineKind::sqlite;
  config.database = (dir_ / "app.db").string();
  ServeAnswer saved = save_connection({.name = "Local file", .config = config});
  ASSERT_EQ(saved.status, 200u) << saved.body;
  ServeAnswer opened =
      ipc("connect", R"({"connectionId":")" + saved.value.find("id")->as_string() + R"("})");
  ASSERT_EQ(opened.status, 200u) << opened.body;
  const std::string sid = opened.value.find("session_id")->as_string();
  auto run = [&](const std::string& sql) {
    ServeAnswer r =
        ipc("run_sql", R"({"sessionId":")" + sid + R"(","sql":)" + json_text(sql) + "}");
    EXPECT_EQ(r.status, 200u) << r.body;
  };

  save_settings(R"("history_redact_literals":true)");
  run("select 'x', 42");
  ServeAnswer one = wait_for_total(1);
  ASSERT_EQ(total(one), 1);
  // Only the text literal is masked: its quotes stay around the ellipsis, and the number 42 is
  // kept.
  EXPECT_EQ(one.value.find("entries")->items()[0].find("sql")->as_string(), "select '\u2026', 42");

  // Secrets are masked with literal masking off.
  save_settings(R"("history_redact_literals":false)");
  run("select 'password=hunter2'");
  ServeAnswer two = wait_for_total(2);
  ASSERT_EQ(total(two), 2);
  const std::string masked = two.value.find("entries")->items()[0].find("sql")->as_string();
  EXPECT_EQ(masked.find("hunter2"), std::string::npos) << masked;

  // With history off nothing is recorded: once the later statement is in,
  // the earlier one can no longer come.
  save_settings(R"("keep_history":false)");
  run("select 'off'");
  save_settings(R"("keep_history":true)");
  run("select 'on'");
  // Had 'off' been recorded, it could be the third row and end this wait early. The loop below
  // would then find it by its text, and the first entry would not be 'on'.
  ServeAnswer three = wait_for_total(3);
  EXPECT_EQ(total(three), 3);
  for (const auto& e : three.value.find("entries")->items()) {
    EXPECT_NE(e.find("sql")->as_string(), "select 'off'");
  }
  EXPECT_EQ(three.value.find("entries")->items()[0].find("sql")->as_string(), "select 'on'");
}

TEST_F(HistoryServeTest, PagesAndFilters) {
  // 600 rows exceed the largest page of 500, so page size and total can be told apart. Rows 2 and
  // 4 are decoys: they would match the searches for rows 1 and 3 if % and _ worked as wildcards.
  seed(600, {{1, "SELECT 50%"}, {2, "select 500"}, {3, "select a_b"}, {4, "select axb"}});
  // A limit outside 1 to 500 is moved to the nearest bound, not refused: 0 gives one row, 100000
  // gives 500.
  EXPECT_EQ(ids(list(R"("limit":0)")).size(), 1u);
  ServeAnswer most = list(R"("limit":100000)");
  EXPECT_EQ(ids(most).size(), 500u);
  EXPECT_EQ(total(most), 600);

  ServeAnswer first = list(R"("limit":250)");
  ASSERT_EQ(ids(first).size(), 250u);
  EXPECT_EQ(ids(first).front(), 600);
  // `before_id` is exclusive: the first page runs from 600 to 351, so passing 351 starts the next
  // at 350.
  ServeAnswer next = list(fmt::format(R"("limit":250,"before_id":{})", ids(first).back()));
  ASSERT_EQ(ids(next).size(), 250u);
  EXPECT_EQ(ids(next).front(), ids(first).back() - 1) << "no overlap, no gap";
  // The cursor does not narrow the count: still 600, not the 350 rows below it.
  EXPECT_EQ(total(next), 600);

  // Blanks around a search are trimmed. "select 59" then matches 59 and 590 to 599, and the limit
  // of 10 cuts off the oldest, 59. The time range includes `from_ms` and excludes `to_ms`: 1010 to
  // 1020 gives ids 10 to 19, and row 20 at 1020 is out.
  const struct {
    std::string query;
    std::vector<std::int64_t> ids;
  } cases[] = {
      {R"("search":"select 50%")", {1}},  // % matches itself; ASCII case ignored
      {R"("search":"a_b")", {3}},         // so does _
      {R"("search":"  select 59","limit":10)", {599, 598, 597, 596, 595, 594, 593, 592, 591, 590}},
      {R"("from_ms":1010,"to_ms":1020)", {19, 18, 17, 16, 15, 14, 13, 12, 11, 10}},
      {R"("connection_id":"c2","to_ms":1006)", {5, 3, 1}},
      {R"("status":"error")", {}},
  };
  for (const auto& c : cases) {
    // Adds a limit where the case has none, because a query without one is refused, as checked
    // further down.
    ServeAnswer a =
        list(c.query + (c.query.find("limit") == std::string::npos ? R"(,"limit":500)" : ""));
    ASSERT_EQ(a.status, 200u) << c.query << ": " << a.body;
    EXPECT_EQ(ids(a), c.ids) << c.query;
  }
  EXPECT_EQ(total(list(R"("search":"   ","limit":1)")), 600);

  ServeAnswer no_limit = list(R"("search":"x")");
  EXPECT_NE(no_limit.status, 200u);
  EXPECT_TRUE(no_limit.value.is_string()) << no_limit.body;

  // An unknown connection is no error: the answer is the same null, and no row goes.
  EXPECT_EQ(ipc("clear_history", R"({"connectionId":"none"})").body, "null");
  EXPECT_EQ(total(list(R"("limit":1)")), 600);
  EXPECT_EQ(ipc("clear_history", R"({"connectionId":"c2"})").body, "null");
  // Ids 1 to 600 alternate between the two connections, so clearing c2 leaves the 300 even ones.
  EXPECT_EQ(total(list(R"("limit":1)")), 300);
  EXPECT_EQ(ipc("clear_history", R"({"connectionId":null})").body, "null");
  EXPECT_EQ(total(list(R"("limit":1)")), 0);
}

TEST_F(HistoryServeTest, RetentionCountsFromTheLargestId) {
  seed(25, {}, {20});
  // History off: retention prunes all the same.
  save_settings(R"("history_max_entries":10,"keep_history":false)");
  ASSERT_EQ(ipc("apply_history_retention", "{}").body, "null");
  ServeAnswer left = list(R"("limit":500)");
  // The bound is 25 - 10 = 15 and ids above it stay. The gap at 20 is not made up for: nine rows
  // are left, where counting rows would have kept 15 as well.
  EXPECT_EQ(ids(left), (std::vector<std::int64_t>{25, 24, 23, 22, 21, 19, 18, 17, 16}));
}

TEST_F(HistoryServeTest, NoLimitsKeepEverything) {
  seed(30);
  // Zero switches a limit off. The seeded rows are dated about a second after the epoch, so an age
  // limit of some days would remove them all.
  save_settings(R"("history_max_entries":0,"history_max_days":0)");
  ASSERT_EQ(ipc("apply_history_retention", "{}").body, "null");
  EXPECT_EQ(total(list(R"("limit":1)")), 30);
}

}  // namespace
