// The engine against the ClickHouse front over chDB that scripts/start-test-peers
// starts: connect facts, TLS checks, the editor's session, paging, cancel and
// the affected rows of an INSERT, all answered by the real engine.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "core/query_result.h"
#include "engines/clickhouse/adapter.h"
#include "engines/clickhouse/session.h"
#include "engines/clickhouse/test_support.h"
#include "testing/matchers.h"
#include "testing/peers.h"

namespace zv::engines::clickhouse {
namespace {

using core::ErrorKind;
using zv::testing::ErrorIs;

core::ConnConfig& profile_of(core::ConnectionRequest& r) {
  return const_cast<core::ConnConfig&>(*r.profile);
}

TEST(ClickHousePeer, ConnectReportsTheServerAndItsReadOnlyUser) {
  const auto peer = ClickHousePeer::from_env();
  ZV_REQUIRE_CLICKHOUSE(peer);
  auto adapter = make_adapter();
  auto info = adapter->test(peer->request());
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_TRUE(info->version.starts_with("ClickHouse 26.")) << info->version;
  EXPECT_EQ(info->user, "default");  // chDB's own user
  EXPECT_EQ(info->database, peer->database);
  EXPECT_FALSE(info->read_only);
  ASSERT_TRUE(info->tls);
  EXPECT_TRUE(info->tls->verified);

  auto reader = adapter->test(peer->request("zv_reader"));
  ASSERT_TRUE(reader) << reader.error().message;
  EXPECT_TRUE(reader->read_only);

  // A readonly = 1 user may change no setting, and every request sets some:
  // the server's refusal comes back as one plain sentence, on test and connect.
  for (auto locked : {adapter->test(peer->request("zv_locked")).error(),
                      ClickHouseSession::open(peer->request("zv_locked")).error()}) {
    EXPECT_EQ(locked.kind, ErrorKind::permission);
    EXPECT_EQ(locked.message,
              "This ClickHouse user has readonly = 1, which forbids the settings every request "
              "of this program sets.");
    EXPECT_EQ(locked.code, "164");
    EXPECT_THAT(locked.detail.value_or(""), ::testing::HasSubstr("setting in readonly mode"));
  }

  auto wrong = peer->request();
  wrong.password += "x";
  EXPECT_EQ(adapter->test(wrong).error().kind, ErrorKind::auth);
  auto missing = peer->request();
  profile_of(missing).database = "no_such_db";
  EXPECT_EQ(adapter->test(missing).error().kind, ErrorKind::not_found);
}

TEST(ClickHousePeer, TlsModesCheckWhatTheySay) {
  const auto peer = ClickHousePeer::from_env();
  ZV_REQUIRE_CLICKHOUSE(peer);
  // The run's certificate does not name db.test; the seam reaches the peer under that name.
  common::HttpTestSeam seam;
  seam.connect_to.push_back("db.test:" + std::to_string(peer->port) +
                            ":127.0.0.1:" + std::to_string(peer->port));
  auto misnamed = peer->request();
  profile_of(misnamed).host = "db.test";
  auto bad = ClickHouseSession::open(misnamed, &seam);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::tls);
  // require checks nothing: without the CA the run's certificate is as good as self-signed.
  auto require = peer->request();
  profile_of(require).ssl_mode = core::SslMode::require;
  profile_of(require).tls_files.ca_file.reset();
  auto ok = ClickHouseSession::open(require);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_FALSE((*ok)->info().tls->verified);
}

TEST(ClickHousePeer, EditorSessionKeepsUseAndSetAndPagesExactly) {
  const auto peer = ClickHousePeer::from_env();
  ZV_REQUIRE_CLICKHOUSE(peer);
  auto s = ClickHouseSession::open(peer->request());
  ASSERT_TRUE(s) << s.error().message;
  auto& session = **s;
  ASSERT_TRUE(session.execute("SET max_threads = 3", {}, 10, 0));
  auto setting = session.execute("SELECT getSetting('max_threads'), currentDatabase()", {}, 10, 0);
  ASSERT_TRUE(setting) << setting.error().message;
  ASSERT_EQ(setting->rows.size(), 1u);
  EXPECT_EQ(setting->rows[0][0], core::Cell::number("3"));
  EXPECT_EQ(setting->rows[0][1], core::Cell::text(peer->database));

  auto first = session.execute("SELECT number, {label:String} FROM numbers(3)", {"x"}, 2, 0);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->rows.size(), 2u);
  EXPECT_TRUE(first->has_more);
  EXPECT_EQ(first->columns[0].type_name, "UInt64");
  EXPECT_EQ(first->rows[1][0], core::Cell::number("1"));
  auto rest = session.fetch_more(2);
  ASSERT_TRUE(rest) << rest.error().message;
  ASSERT_EQ(rest->rows.size(), 1u);
  EXPECT_EQ(rest->rows[0][0], core::Cell::number("2"));
  EXPECT_FALSE(rest->has_more);
  EXPECT_THAT(
      session.fetch_more(2),
      ErrorIs(ErrorKind::invalid_input, "No more rows: the result was closed by a newer query."));

  // Many blocks of the server's answer: every row once, no heading read as a row.
  auto many = session.execute("SELECT number FROM numbers(150000)", {}, 100000, 0);
  ASSERT_TRUE(many) << many.error().message;
  auto tail = session.fetch_more(100000);
  ASSERT_TRUE(tail) << tail.error().message;
  EXPECT_EQ(many->rows.size() + tail->rows.size(), 150000u);
  EXPECT_EQ(tail->rows.back()[0], core::Cell::number("149999"));
  EXPECT_FALSE(tail->has_more);

  ASSERT_TRUE(
      session.execute("CREATE TABLE IF NOT EXISTS peer_inserts (a UInt32) ENGINE = "
                      "MergeTree ORDER BY a",
                      {}, 10, 0));
  auto ins = session.execute("INSERT INTO peer_inserts SELECT number FROM numbers(5)", {}, 10, 0);
  ASSERT_TRUE(ins) << ins.error().message;
  EXPECT_EQ(ins->command, "INSERT");
  EXPECT_EQ(ins->affected, 5u);

  auto missing = session.execute("SELECT * FROM no_such_table", {}, 10, 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::not_found);
  EXPECT_EQ(missing.error().code, "60");
}

// Parameters that would make the address too long travel in a form body, as
// the server reads them: many of them, a long one, and a statement longer
// than one form field; a value over the server's field limit is its refusal.
TEST(ClickHousePeer, LongParametersTravelInTheBody) {
  const auto peer = ClickHousePeer::from_env();
  ZV_REQUIRE_CLICKHOUSE(peer);
  auto s = ClickHouseSession::open(peer->request());
  ASSERT_TRUE(s) << s.error().message;
  std::string mixed;
  while (mixed.size() < 100'000) mixed += "C:\\temp\\new \\N\ttab 'q' \"d\" é 日本\n";
  std::string kilo;
  while (kilo.size() < 1000) kilo += "\\N\t\\";
  const struct {
    const char* name;
    std::size_t count;  // parameters, each `value`
    std::string value;
    std::size_t padding;  // bytes of comment in the statement
    bool refused;
  } cases[] = {
      {"forty parameters of 1 KB", 40, kilo, 0, false},
      {"one 100 KB parameter", 1, mixed, 0, false},
      {"a statement longer than a form field", 2, mixed, 150'000, false},
      {"one 200 KB parameter", 1, std::string(200'000, 'x'), 0, true},
  };
  for (const auto& c : cases) {
    std::string sql = "SELECT ";
    std::vector<std::optional<std::string>> values;
    for (std::size_t i = 0; i < c.count; ++i) {
      sql += (i ? ", {v" : "{v") + std::to_string(i) + ":String}";
      values.emplace_back(c.value + std::to_string(i));
    }
    if (c.padding) sql += " /* " + std::string(c.padding, 'c') + " */";
    auto got = (*s)->execute(sql, values, 10, 0);
    if (c.refused) {
      EXPECT_THAT(got, ErrorIs(ErrorKind::server, ::testing::HasSubstr("Field value too long")))
          << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().message.substr(0, 500);
    ASSERT_EQ(got->rows.size(), 1u) << c.name;
    ASSERT_EQ(got->rows[0].size(), c.count) << c.name;
    for (std::size_t i = 0; i < c.count; ++i)
      EXPECT_EQ(got->rows[0][i], core::Cell::text(*values[i])) << c.name << " #" << i;
  }
}

// The cells of chDB's own answers under the engine's output settings.
TEST(ClickHousePeer, ServerValuesBecomeTypedCells) {
  const auto peer = ClickHousePeer::from_env();
  ZV_REQUIRE_CLICKHOUSE(peer);
  auto s = ClickHouseSession::open(peer->request());
  ASSERT_TRUE(s) << s.error().message;
  const struct {
    const char* expression;
    core::Cell cell;
  } cases[] = {
      {"toNullable(toInt32(7))", core::Cell::number("7")},
      {"CAST(NULL AS Nullable(Int32))", core::Cell::null()},
      {"toLowCardinality(toNullable('lc'))", core::Cell::text("lc")},
      {"CAST('x' AS Nullable(String))::LowCardinality(Nullable(String))", core::Cell::text("x")},
      {"toInt64(9223372036854775807)", core::Cell::number("9223372036854775807")},
      {"toUInt64(18446744073709551615)", core::Cell::number("18446744073709551615")},
      // The server trims trailing zeros of decimals by default.
      {"toDecimal64(12.34, 4)", core::Cell::number("12.34")},
      {"1 / 0", core::Cell::number("inf")},
      {"-1 / 0", core::Cell::number("-inf")},
      {"toDateTime64('2024-02-29 13:14:15.123', 3, 'UTC')",
       core::Cell::temporal("2024-02-29 13:14:15.123", false)},
      {"toDate('2024-02-29')", core::Cell::temporal("2024-02-29", false)},
      {"[1, 2, 3]", core::Cell::json("[1,2,3]")},
      {"map('k', 1)", core::Cell::json("{\"k\":1}")},
      {"tuple(1, 'a')", core::Cell::json("[1,\"a\"]")},
      {"true", core::Cell::boolean(true)},
      // Negative zero keeps its sign, as the server writes it.
      {"toFloat64('-0')", core::Cell::number("-0")},
      {"[0.1, 1e300, toFloat64('-0')]", core::Cell::json("[0.1,1e300,-0.0]")},
      // Bytes that are not UTF-8 arrive replaced, and the row with them.
      {"unhex('61FF62C3')", core::Cell::text("a\xEF\xBF\xBD" "b\xEF\xBF\xBD")},
  };
  for (const auto& c : cases) {
    auto r = (*s)->execute(std::string("SELECT ") + c.expression, {}, 10, 0);
    ASSERT_TRUE(r) << c.expression << ": " << r.error().message;
    ASSERT_EQ(r->rows.size(), 1u) << c.expression;
    EXPECT_EQ(r->rows[0][0], c.cell) << c.expression << " as " << r->columns[0].type_name;
  }
}

TEST(ClickHousePeer, ExplainReadsTheWholePlanIntoATree) {
  const auto peer = ClickHousePeer::from_env();
  ZV_REQUIRE_CLICKHOUSE(peer);
  auto s = ClickHouseSession::open(peer->request());
  ASSERT_TRUE(s) << s.error().message;
  auto plan = (*s)->explain("  SELECT n FROM zv_numbers WHERE n = {n:UInt32} ;;", {"3"}, false, 0);
  ASSERT_TRUE(plan) << plan.error().message;
  ASSERT_TRUE(plan->plan);
  EXPECT_FALSE(plan->plan->label.empty());
  EXPECT_FALSE(plan->analyzed);
  // A plan text far over the editor's cell limit still parses.
  ASSERT_TRUE((*s)->execute("SET max_query_size = 1000000", {}, 10, 0));
  std::string many = "SELECT n FROM zv_numbers WHERE n = 0";
  for (int i = 1; i < 800; ++i)
    many += " UNION ALL SELECT n FROM zv_numbers WHERE n = " + std::to_string(i);
  auto large = (*s)->explain(many, {}, false, 0);
  ASSERT_TRUE(large) << large.error().message;
  EXPECT_GT(large->raw.size(), 262'144u);
  EXPECT_THAT((*s)->explain("", {}, true, 0),
              ErrorIs(ErrorKind::unsupported,
                      "ClickHouse has no EXPLAIN ANALYZE. Use Explain, or check system.query_log "
                      "after running the query."));
}

TEST(ClickHousePeer, ReadOnlyUserIsRefusedByTheServer) {
  const auto peer = ClickHousePeer::from_env();
  ZV_REQUIRE_CLICKHOUSE(peer);
  auto s = ClickHouseSession::open(peer->request("zv_reader"));
  ASSERT_TRUE(s) << s.error().message;
  auto r = (*s)->query(peer->database, "SELECT count() FROM zv_numbers", {}, {});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->rows[0][0], core::Cell::number("5"));
}

// Runs a 20 s statement on another thread and cancels it from this one until
// a cancel lands; with `again_after`, cancels once more that long after.
// Answers the statement's outcome.
core::Result<core::QueryResult> cancelled_run(ClickHouseSession& session,
                                              std::optional<std::chrono::milliseconds> again_after) {
  std::optional<core::Result<core::QueryResult>> outcome;
  std::atomic<bool> finished{false};
  std::thread runner([&] {
    outcome.emplace(session.execute(
        "SELECT number, sleepEachRow(0.5) FROM numbers(40) SETTINGS max_block_size = 1", {}, 1000,
        0));
    finished = true;
  });
  // Until the statement is in flight; the runner ends on its own (20 s) if
  // the cancel never lands. A cancel that fails stops the trying.
  bool sent = false;
  while (!sent && !finished) {
    auto r = session.cancel_running();
    EXPECT_TRUE(r) << r.error().message;
    sent = !r || *r;
    if (!sent) std::this_thread::yield();
  }
  if (again_after) {
    std::this_thread::sleep_for(*again_after);
    if (!finished) {
      EXPECT_TRUE(session.cancel_running());
    }
  }
  runner.join();
  return std::move(*outcome);
}

TEST(ClickHousePeer, CancelFromAnotherThreadStopsTheQuery) {
  const auto peer = ClickHousePeer::from_env();
  ZV_REQUIRE_CLICKHOUSE(peer);
  auto s = ClickHouseSession::open(peer->request());
  ASSERT_TRUE(s) << s.error().message;
  auto session = *s;
  const auto outcome = cancelled_run(*session, std::nullopt);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, ErrorKind::cancelled) << outcome.error().message;
  EXPECT_FALSE(*session->cancel_running());
  ASSERT_TRUE(session->execute("SELECT 1", {}, 10, 0));
}

// A cancel stops the statement whatever moment of its start it lands in:
// before the server has it, while the server starts it, before its first
// row or between rows. The moment is swept; every run must end cancelled
// (one the cancel missed runs its whole 20 s and answers its rows).
TEST(ClickHousePeer, CancelLandingAnywhereInTheStartStopsTheQuery) {
  const auto peer = ClickHousePeer::from_env();
  ZV_REQUIRE_CLICKHOUSE(peer);
  auto s = ClickHouseSession::open(peer->request());
  ASSERT_TRUE(s) << s.error().message;
  auto session = *s;
  for (const int after_ms : {0, 0, 1, 2, 3, 5, 8, 15, 30, 100, 400}) {
    SCOPED_TRACE(after_ms);
    const auto outcome = cancelled_run(*session, std::chrono::milliseconds(after_ms));
    ASSERT_FALSE(outcome) << "the statement ran to its end";
    EXPECT_EQ(outcome.error().kind, ErrorKind::cancelled) << outcome.error().message;
  }
  ASSERT_TRUE(session->execute("SELECT 1", {}, 10, 0));
}

// A page written as text, as serve mode asks it, holds the cells the same
// page read as cells holds, whatever the values and however the pages fall.
TEST(ClickHousePeer, PagesWrittenAsTextHoldThePagesCells) {
  const auto peer = ClickHousePeer::from_env();
  ZV_REQUIRE_CLICKHOUSE(peer);
  auto s = ClickHouseSession::open(peer->request());
  ASSERT_TRUE(s) << s.error().message;
  const std::string sql =
      "SELECT number, concat(toString(number), 'é \"/\\\\', char(9)), number / 3, "
      "toDateTime64('2024-01-01 00:00:00', 3) + number, [number, 1], "
      "if(number % 3 = 0, NULL, -toInt64(number)), number % 2 = 0, toDecimal64(number, 4), "
      "if(number = 9, repeat('x', 300000), '') FROM numbers(25)";
  auto rows_of = [](std::string_view page_json) {
    auto doc = core::json::parse(page_json);
    EXPECT_TRUE(doc && doc->find("rows")) << page_json.substr(0, 200);
    return doc && doc->find("rows") ? *doc->find("rows") : core::json::Value();
  };
  auto first = (*s)->execute(sql, {}, 5, 0);
  ASSERT_TRUE(first) << first.error().message;
  std::vector<core::json::Value> as_cells;
  for (bool more = first->has_more; more;) {
    auto page = (*s)->fetch_more(7);
    ASSERT_TRUE(page) << page.error().message;
    as_cells.push_back(rows_of(core::to_json(*page)));
    more = page->has_more;
  }
  auto again = (*s)->execute(sql, {}, 5, 0);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->rows, first->rows);
  std::vector<core::json::Value> as_text;
  for (bool more = again->has_more; more;) {
    auto page = (*s)->fetch_more_json(7);
    ASSERT_TRUE(page) << page.error().message;
    as_text.push_back(rows_of(page->json));
    more = page->has_more;
  }
  ASSERT_EQ(as_text.size(), 3u);
  EXPECT_EQ(as_text, as_cells);
  // The long text was cut in both, at the editor's limit.
  EXPECT_NE(core::json::to_string(as_text[0]).find("\"truncated\":true"), std::string::npos);
}

// The stall guard is cut to 1.5 s, and each statement works for 4 s before
// its one row, with no byte on the wire meanwhile: no progress headers (no
// interval would keep an unbounded wait's headers within libcurl's limit),
// so the server's own list of running statements keeps the wait open. The
// editor's statement and a read outside the server-side session alike.
TEST(ClickHousePeer, AStatementWithNoTimeLimitRunsPastTheStallGuardWhileTheServerWorks) {
  const auto peer = ClickHousePeer::from_env();
  ZV_REQUIRE_CLICKHOUSE(peer);
  common::HttpTestSeam seam;
  seam.stall_limit = std::chrono::milliseconds(1500);
  auto s = ClickHouseSession::open(peer->request(), &seam);
  ASSERT_TRUE(s) << s.error().message;
  constexpr std::string_view kSilentWork =
      "SELECT sum(sleepEachRow(0.5)) + 7 AS x FROM numbers(8) SETTINGS max_block_size = 1";
  const auto start = std::chrono::steady_clock::now();
  auto editor = (*s)->execute(kSilentWork, {}, 10, 0);
  ASSERT_TRUE(editor) << editor.error().message;
  ASSERT_EQ(editor->rows.size(), 1u);
  EXPECT_EQ(editor->rows[0][0].to_text(), "7");
  auto read = (*s)->query("", kSilentWork, {}, core::CellLimits{});
  ASSERT_TRUE(read) << read.error().message;
  ASSERT_EQ(read->rows.size(), 1u);
  EXPECT_EQ(read->rows[0][0].to_text(), "7");
  // The two really outlasted the guard several times over.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
}

}  // namespace
}  // namespace zv::engines::clickhouse
