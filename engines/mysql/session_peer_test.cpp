#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engines/mysql/test_support.h"

namespace zv::engines::mysql::testing {
namespace {

using core::Cell;
using core::ErrorKind;
using namespace std::chrono_literals;

// Long enough to be stopped by hand: a cross join of two sequences.
constexpr std::string_view kLong =
    "SELECT COUNT(*) FROM seq_1_to_100000 a, seq_1_to_100000 b WHERE a.seq * b.seq > 0";

class MysqlSessionPeer : public MariaDbTest {};

TEST_F(MysqlSessionPeer, PagesWithALookaheadRow) {
  auto s = open();
  ASSERT_TRUE(s);
  core::QueryResult r = run(*s, "SELECT seq FROM seq_1_to_11", {}, 10);
  EXPECT_EQ(r.rows.size(), 10u);
  EXPECT_TRUE(r.has_more);
  EXPECT_EQ(r.command, "SELECT");
  EXPECT_FALSE(r.affected);
  auto more = s->fetch_more(10);
  ASSERT_TRUE(more) << more.error().message;
  ASSERT_EQ(more->rows.size(), 1u);
  EXPECT_EQ(more->rows[0][0], Cell::number("11"));
  EXPECT_FALSE(more->has_more);
  auto none = s->fetch_more(10);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "No more rows: the result was closed by a newer query.");

  // Exactly a page: no rest, nothing open.
  r = run(*s, "SELECT seq FROM seq_1_to_10", {}, 10);
  EXPECT_EQ(r.rows.size(), 10u);
  EXPECT_FALSE(r.has_more);
}

// Pages asked as text are written without cells; they must read as the
// cell pages of the same rows do, values of every kind and the lookahead row
// carried from one form to the other included.
TEST_F(MysqlSessionPeer, TextPagesMatchCellPages) {
  auto s = open();
  ASSERT_TRUE(s);
  const std::string sql =
      "SELECT seq, CONCAT('n\\\"', seq, _utf8mb4 x'C3A9'), seq * 1.5, IF(seq % 3 = 0, NULL, seq), "
      "TIMESTAMP '2024-01-01 00:00:00' + INTERVAL seq SECOND, UNHEX('00FF'), "
      "JSON_OBJECT('k', seq), CAST(x'C328' AS CHAR CHARACTER SET latin1), "
      "CONVERT(x'C328' USING binary) FROM seq_1_to_25";
  const auto pages = [&](bool text) {
    std::vector<std::string> out;
    core::QueryResult first = run(*s, sql, {}, 5);
    out.push_back("first page");
    bool more = first.has_more;
    for (int i = 0; more; ++i) {
      std::string body;
      if (text || i % 2 == 1) {
        auto page = s->fetch_more_json(text ? 7 : 4);
        if (!page) return std::vector<std::string>{page.error().message};
        body = page->json;
        more = page->has_more;
      } else {
        auto page = s->fetch_more(4);
        if (!page) return std::vector<std::string>{page.error().message};
        body = core::to_json(*page);
        more = page->has_more;
      }
      // The duration differs between runs.
      out.push_back(body.substr(0, body.rfind(R"(,"duration_ms")")));
    }
    return out;
  };
  const std::vector<std::string> as_text = pages(true);
  ASSERT_GT(as_text.size(), 2u) << as_text.front();
  const std::vector<std::string> mixed = pages(false);
  const auto rows_of = [](const std::vector<std::string>& ps) {
    std::string all;
    for (std::size_t i = 1; i < ps.size(); ++i) {
      const auto v = core::json::parse(ps[i] + "}");
      if (!v) return std::string("unreadable page: ") + ps[i];
      for (const auto& row : v->find("rows")->items()) all += core::json::to_string(row) + "\n";
    }
    return all;
  };
  EXPECT_EQ(rows_of(as_text), rows_of(mixed));
  EXPECT_NE(rows_of(as_text).find(R"({"kind":"binary","length":2,"head_hex":"00ff"})"),
            std::string::npos);
}

// A page's text without its duration, which differs from run to run.
std::string without_duration(std::string_view page) {
  return std::string(page.substr(0, page.rfind(R"(,"duration_ms":)")));
}

// Pages of a result read ahead (autocommit) against the same result read only
// on demand (inside a transaction), asked as text or as cells, with the form
// and the limit changing between pages: the same bytes, cut at the same rows.
TEST_F(MysqlSessionPeer, PagesReadAheadAreCutAsPagesReadOnDemand) {
  auto s = open();
  ASSERT_TRUE(s);
  const struct {
    const char* sql;
    std::vector<std::vector<std::uint32_t>> limit_runs;
  } cases[] = {
      {"SELECT seq, REPEAT('x', seq % 7), CONCAT('n\\\"', seq, _utf8mb4 x'C3A9'), seq * 1.25, "
       "IF(seq % 5 = 0, NULL, seq), TIMESTAMP '2024-01-01 00:00:00' + INTERVAL seq SECOND, "
       "UNHEX(MD5(seq)), JSON_OBJECT('k', seq) FROM seq_1_to_700",
       {{100, 37, 250, 1, 400}, {10, 1000}, {1, 1, 698}}},
      // Cut by their bytes before their row limit (three pages).
      {"SELECT seq, REPEAT('x', 200000) FROM seq_1_to_170", {{1000, 1000, 1000, 1000}}},
  };
  const std::vector<std::vector<bool>> forms = {
      {false}, {true}, {true, false}, {false, true, true}};
  auto pages = [&](const char* sql, const std::vector<std::uint32_t>& limits,
                   const std::vector<bool>& as_text) {
    std::vector<std::string> out;
    const core::QueryResult first = run(*s, sql, {}, limits[0]);
    core::RowPage head;
    head.rows = first.rows;
    head.has_more = first.has_more;
    out.push_back(without_duration(core::to_json(head)));
    bool more = first.has_more;
    for (std::size_t i = 1; i < limits.size() && more; ++i) {
      // Time for the next page to be read ahead.
      std::this_thread::sleep_for(10ms);
      std::string text;
      if (as_text[i % as_text.size()]) {
        auto page = s->fetch_more_json(limits[i]);
        if (!page) return std::vector<std::string>{page.error().message};
        text = std::move(page->json);
        more = page->has_more;
      } else {
        auto page = s->fetch_more(limits[i]);
        if (!page) return std::vector<std::string>{page.error().message};
        text = core::to_json(*page);
        more = page->has_more;
      }
      out.push_back(without_duration(text));
    }
    EXPECT_FALSE(more);
    return out;
  };
  for (const auto& c : cases) {
    for (const auto& limits : c.limit_runs) {
      SCOPED_TRACE(::testing::PrintToString(limits));
      run(*s, "START TRANSACTION");
      const auto on_demand = pages(c.sql, limits, {false});
      run(*s, "ROLLBACK");
      ASSERT_GE(on_demand.size(), 2u) << on_demand.front();
      for (const auto& as_text : forms) {
        SCOPED_TRACE(::testing::PrintToString(as_text));
        EXPECT_EQ(pages(c.sql, limits, as_text), on_demand);
        run(*s, "START TRANSACTION");
        EXPECT_EQ(pages(c.sql, limits, as_text), on_demand);
        run(*s, "ROLLBACK");
      }
    }
  }
}

// A statement that fails at its 450th row: the error read ahead is answered by
// the page that reaches it, as on demand, and the session goes on.
TEST_F(MysqlSessionPeer, AnErrorReadAheadFailsThePageThatReachesIt) {
  auto s = open();
  ASSERT_TRUE(s);
  constexpr const char* kFails =
      "SELECT seq, IF(seq = 450, (SELECT 1 UNION SELECT 2), seq) FROM seq_1_to_1000";
  auto pages = [&] {
    std::size_t rows = run(*s, kFails, {}, 100).rows.size();
    for (;;) {
      std::this_thread::sleep_for(10ms);
      auto page = s->fetch_more(100);
      if (!page) return std::make_pair(rows, page.error().message);
      rows += page->rows.size();
      if (!page->has_more) return std::make_pair(rows, std::string("no error"));
    }
  };
  run(*s, "START TRANSACTION");
  const auto on_demand = pages();
  run(*s, "ROLLBACK");
  EXPECT_NE(on_demand.second, "no error");
  EXPECT_EQ(pages(), on_demand);
  EXPECT_EQ(run(*s, "SELECT 3").rows[0][0], Cell::number("3"));
}

// Wide rows, so that the server sends each row before the slow one while that
// one sleeps: the first page and its lookahead arrive, the next page waits.
constexpr std::string_view kSlowAt5 =
    "SELECT seq, REPEAT('x', 20000), IF(seq = 5, SLEEP({}), 0) FROM seq_1_to_10";

// A read-ahead waiting for slow rows is stopped by a newer statement (which
// would otherwise wait ten minutes) and by closing; the user's cancel does
// not count it as running, and reaches it once a fetch waits for its page.
TEST_F(MysqlSessionPeer, AReadAheadYieldsToNewerStatementsCancelAndClose) {
  const std::string slow = fmt::format(kSlowAt5, 600);
  auto s = open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(run(*s, slow, {}, 2).has_more);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(run(*s, "SELECT 2").rows[0][0], Cell::number("2"));
  EXPECT_FALSE(s->fetch_more(2));

  // Nothing the user waits for: the cancel leaves the read-ahead alone, and
  // every page arrives.
  ASSERT_TRUE(run(*s, fmt::format(kSlowAt5, 1), {}, 2).has_more);
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(s->cancel());
  std::size_t rows = 2;
  for (bool more = true; more;) {
    auto page = s->fetch_more(2);
    ASSERT_TRUE(page) << page.error().message;
    rows += page->rows.size();
    more = page->has_more;
  }
  EXPECT_EQ(rows, 10u);

  ASSERT_TRUE(run(*s, slow, {}, 2).has_more);
  std::this_thread::sleep_for(200ms);
  auto fetching = std::async(std::launch::async, [&] { return s->fetch_more(2); });
  // Until the fetch is seen waiting.
  while (fetching.wait_for(100ms) != std::future_status::ready) ASSERT_TRUE(s->cancel());
  auto page = fetching.get();
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().kind, ErrorKind::cancelled) << page.error().message;
  EXPECT_EQ(run(*s, "SELECT 1").rows.size(), 1u);

  ASSERT_TRUE(run(*s, slow, {}, 2).has_more);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(s->close());
  s.reset();
}

TEST_F(MysqlSessionPeer, ANewStatementStopsTheOpenResult) {
  auto s = open();
  ASSERT_TRUE(s);
  core::QueryResult big = run(*s, "SELECT seq FROM seq_1_to_50000000", {}, 5);
  EXPECT_TRUE(big.has_more);
  const auto t0 = std::chrono::steady_clock::now();
  core::QueryResult next = run(*s, "SELECT 7");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  ASSERT_EQ(next.rows.size(), 1u);
  EXPECT_EQ(next.rows[0][0], Cell::number("7"));
  EXPECT_FALSE(s->fetch_more(5));
  // A small result fully sent already: the stop finds nothing running and
  // must not reach the statement after it.
  run(*s, "SELECT seq FROM seq_1_to_3", {}, 1);
  next = run(*s, "SELECT SLEEP(0.2)");
  ASSERT_EQ(next.rows.size(), 1u);
  EXPECT_EQ(next.rows[0][0], Cell::number("0"));
}

TEST_F(MysqlSessionPeer, ClosingWithAnOpenResultDoesNotReadItToTheEnd) {
  for (const core::Params& params : {core::Params{}, core::Params{"1"}}) {
    auto s = open();
    ASSERT_TRUE(s);
    const std::string sql = params.empty() ? "SELECT seq FROM seq_1_to_50000000"
                                           : "SELECT seq FROM seq_1_to_50000000 WHERE 1 = ?";
    EXPECT_TRUE(run(*s, sql, params, 5).has_more);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(s->close());
    s.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  }
}

// A sink that refuses the first batch.
class FailingSink final : public core::RowSink {
 public:
  core::Status push_batch(std::span<const core::ColumnMeta>, std::vector<core::Row>) override {
    return core::Error::storage("disk full");
  }
};

TEST_F(MysqlSessionPeer, AFailedSinkStopsTheStreamAndThePoolGoesOn) {
  auto s = open(
      with_profile(peer_request(*peer_), [](core::ConnConfig& c) { c.options.pool_size = 1; }));
  ASSERT_TRUE(s);
  FailingSink failing;
  auto st = s->stream("", "SELECT seq FROM seq_1_to_50000000", {}, failing);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "disk full");
  auto q = s->query("", "SELECT 5", {}, {});
  ASSERT_TRUE(q) << q.error().message;
  EXPECT_EQ(q->rows.at(0).at(0), Cell::number("5"));
}

TEST_F(MysqlSessionPeer, CancelStopsTheRunningStatement) {
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->cancel());  // nothing runs: nothing sent
  auto running = std::async(std::launch::async, [&] { return s->execute(kLong, {}, 10, 0); });
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(s->cancel());
  auto r = running.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::cancelled) << r.error().message;

  // A stopped SLEEP answers 1 on MySQL; MariaDB reports the interruption.
  auto sleeping =
      std::async(std::launch::async, [&] { return s->execute("SELECT SLEEP(30)", {}, 10, 0); });
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(s->cancel());
  auto slept = sleeping.get();
  if (slept) {
    EXPECT_EQ(slept->rows.at(0).at(0), Cell::number("1"));
  } else {
    EXPECT_EQ(slept.error().kind, ErrorKind::cancelled);
  }
  // The session goes on.
  EXPECT_EQ(run(*s, "SELECT 2").rows[0][0], Cell::number("2"));
}

// Holds the stream's connection until released.
class BlockingSink final : public core::RowSink {
 public:
  core::Status push_batch(std::span<const core::ColumnMeta>, std::vector<core::Row>) override {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    return core::ok();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool released = false;
};

TEST_F(MysqlSessionPeer, CancelWorksWhileAnExportHoldsThePool) {
  auto s = open(
      with_profile(peer_request(*peer_), [](core::ConnConfig& c) { c.options.pool_size = 1; }));
  ASSERT_TRUE(s);
  BlockingSink sink;
  auto exporting = std::async(
      std::launch::async, [&] { return s->stream("", "SELECT seq FROM seq_1_to_5000", {}, sink); });
  {
    std::unique_lock lock(sink.mu);
    sink.cv.wait(lock, [&] { return sink.entered; });
  }
  auto running = std::async(std::launch::async, [&] { return s->execute(kLong, {}, 10, 0); });
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(s->cancel());
  auto r = running.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::cancelled);
  {
    std::lock_guard lock(sink.mu);
    sink.released = true;
  }
  sink.cv.notify_all();
  EXPECT_TRUE(exporting.get());
}

TEST_F(MysqlSessionPeer, TimeLimits) {
  auto s = open();
  ASSERT_TRUE(s);
  auto r = s->execute(kLong, {}, 10, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::timeout);
  EXPECT_EQ(r.error().code, "1969");
  EXPECT_EQ(r.error().action, "Narrow the query or raise the statement timeout in Settings.");

  // The SET goes out only when the limit changes.
  const auto sets = [&](std::uint32_t limit) {
    core::QueryResult q = run(*s, "SHOW SESSION STATUS LIKE 'Com_set_option'", {}, 10, limit);
    return std::stoll(*q.rows.at(0).at(1).to_text());
  };
  const long long a = sets(5);
  const long long b = sets(5);
  const long long c = sets(6);
  EXPECT_EQ(b, a);
  EXPECT_EQ(c, b + 1);
}

TEST_F(MysqlSessionPeer, StatementRules) {
  auto s = open();
  ASSERT_TRUE(s);
  auto two = s->execute("SELECT 1; SELECT 2", {}, 10, 0);
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().kind, ErrorKind::invalid_input);
  EXPECT_EQ(two.error().message, "Run one statement at a time.");

  auto params = s->execute("SELECT ?, ?", {"1", "2", "3"}, 10, 0);
  ASSERT_FALSE(params);
  EXPECT_EQ(params.error().kind, ErrorKind::invalid_input);
  EXPECT_EQ(params.error().message, "The statement has 2 parameter(s) but 3 value(s) were given.");

  core::QueryResult bound = run(*s, "SELECT ? + 1, ?", {"41", std::nullopt});
  EXPECT_EQ(bound.rows.at(0).at(0).to_text(), "42");
  EXPECT_TRUE(bound.rows.at(0).at(1).is_null());

  auto empty = s->execute("", {}, 10, 0);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, ErrorKind::syntax);

  // A CALL leaves a further result behind; the next statement must not see it.
  run(*s, "DROP PROCEDURE IF EXISTS zv_test_two_rows");
  run(*s, "CREATE PROCEDURE zv_test_two_rows() BEGIN SELECT 1; SELECT 2; END");
  for (int i = 0; i < 2; ++i) {
    core::QueryResult call = run(*s, "CALL zv_test_two_rows()");
    ASSERT_EQ(call.rows.size(), 1u);
  }
  EXPECT_EQ(run(*s, "SELECT 3").rows.at(0).at(0), Cell::number("3"));
  run(*s, "DROP PROCEDURE zv_test_two_rows");
}

// Counts each batch handed to it.
class CountingSink final : public core::RowSink {
 public:
  core::Status push_batch(std::span<const core::ColumnMeta> columns,
                          std::vector<core::Row> rows) override {
    sizes.push_back(rows.size());
    column_count = columns.size();
    return core::ok();
  }
  std::vector<std::size_t> sizes;
  std::size_t column_count = 0;
};

TEST_F(MysqlSessionPeer, StreamHandsOnBatchesOfAThousand) {
  auto s = open();
  ASSERT_TRUE(s);
  CountingSink sink;
  ASSERT_TRUE(s->stream("", "SELECT seq, seq * 2 FROM seq_1_to_2500", {}, sink));
  EXPECT_EQ(sink.sizes, (std::vector<std::size_t>{1000, 1000, 500}));
  CountingSink empty;
  ASSERT_TRUE(s->stream("", "SELECT seq FROM seq_1_to_10 WHERE seq > 10", {}, empty));
  EXPECT_EQ(empty.sizes, (std::vector<std::size_t>{0}));
  EXPECT_EQ(empty.column_count, 1u);
  // Exempt from the pool's statement limit.
  CountingSink slow;
  EXPECT_TRUE(s->stream("", "SELECT SLEEP(0.1)", {}, slow));
}

TEST_F(MysqlSessionPeer, ValuesInBothProtocols) {
  auto s = open();
  ASSERT_TRUE(s);
  run(*s, "DROP TABLE IF EXISTS zv_test_values");
  run(*s,
      "CREATE TABLE zv_test_values (vb VARBINARY(200), d DECIMAL(30,10), dt DATETIME(3), t TIME, "
      "txt LONGTEXT, bi BIGINT UNSIGNED, e ENUM('a','b'), bin BINARY(16)) CHARACTER SET utf8mb4");
  std::string text(262141, 'x');
  text += "\xF0\x9F\x98\x80";
  run(*s,
      "INSERT INTO zv_test_values VALUES (REPEAT(X'AB', 100), 12345678901234567890.0123456789, "
      "'2024-01-02 03:04:05.678', '-26:00:00', ?, 18446744073709551615, 'b', X'00')",
      {text});
  for (const core::Params& params : {core::Params{}, core::Params{"1"}}) {
    const std::string sql = params.empty() ? "SELECT * FROM zv_test_values"
                                           : "SELECT * FROM zv_test_values WHERE 1 = ?";
    core::QueryResult r = run(*s, sql, params);
    ASSERT_EQ(r.rows.size(), 1u);
    const core::Row& row = r.rows[0];
    const auto& vb = std::get<Cell::Binary>(row[0].v);
    EXPECT_EQ(vb.length, 100u);
    EXPECT_EQ(vb.head_hex.size(), 64u);
    EXPECT_EQ(row[1], Cell::number("12345678901234567890.0123456789"));
    EXPECT_EQ(row[2], Cell::temporal("2024-01-02 03:04:05.678", false));
    EXPECT_EQ(row[3], Cell::temporal("-26:00:00", false));
    const auto& t = std::get<Cell::Text>(row[4].v);
    EXPECT_EQ(t.value.size(), 262141u);
    EXPECT_EQ(t.truncated, true);
    EXPECT_EQ(row[5], Cell::number("18446744073709551615"));
    EXPECT_EQ(r.columns[5].type_name, "bigint unsigned");
    EXPECT_EQ(r.columns[6].type_name, "enum");
    EXPECT_EQ(r.columns[7].type_name, "binary");
    EXPECT_EQ(r.columns[4].type_name, "text");
  }
  run(*s, "DROP TABLE zv_test_values");
}

TEST_F(MysqlSessionPeer, ReadOnlyProfileRefusesTheBypasses) {
  auto w = open();
  ASSERT_TRUE(w);
  run(*w, "DROP TABLE IF EXISTS zv_test_ro");
  run(*w, "CREATE TABLE zv_test_ro (a INT)");
  run(*w, "INSERT INTO zv_test_ro VALUES (1)");
  auto s =
      open(with_profile(peer_request(*peer_), [](core::ConnConfig& c) { c.read_only = true; }));
  ASSERT_TRUE(s);
  const std::string_view bypasses[] = {
      "SET SESSION TRANSACTION READ WRITE",
      "SET STATEMENT tx_read_only=0 FOR UPDATE zv_test_ro SET a = 2",
      "SET GLOBAL read_only = 0",
      "SET @@session.transaction_read_only = 0",
      "/*!50000 UPDATE zv_test_ro SET a = 2 */",
      "UPDATE zv_test_ro SET a = 2",
      "KILL QUERY 1",
  };
  for (std::string_view sql : bypasses) {
    auto r = s->execute(sql, {}, 10, 0);
    ASSERT_FALSE(r) << sql;
    EXPECT_EQ(r.error().kind, ErrorKind::permission) << sql;
    CountingSink sink;
    auto st = s->stream("", sql, {}, sink);
    ASSERT_FALSE(st) << sql;
    EXPECT_EQ(st.error().kind, ErrorKind::permission) << sql;
  }
  EXPECT_EQ(side_query(*peer_, "SELECT a FROM zv_test_ro"), (std::vector<std::string>{"1"}));
  EXPECT_EQ(side_query(*peer_, "SELECT @@global.read_only"), (std::vector<std::string>{"0"}));
  run(*w, "DROP TABLE zv_test_ro");
}

TEST_F(MysqlSessionPeer, BatchesCountMatchedRows) {
  auto s = open();
  ASSERT_TRUE(s);
  run(*s, "DROP TABLE IF EXISTS zv_test_batch");
  run(*s, "CREATE TABLE zv_test_batch (a INT)");
  run(*s, "INSERT INTO zv_test_batch VALUES (1), (1)");
  std::vector<core::BatchStatement> batch;
  batch.push_back(core::BatchStatement{2, "UPDATE zv_test_batch SET a = ? WHERE a = 1", {"1"}});
  auto counts = s->execute_batch("", std::move(batch));
  ASSERT_TRUE(counts) << counts.error().message;
  EXPECT_EQ(*counts, (std::vector<std::uint64_t>{2}));
  run(*s, "DROP TABLE zv_test_batch");
}

// A close during an edit batch that waits on another session's row lock:
// the batch's statement is killed on its pooled connection before the close
// returns (a cut alone would leave the server waiting out its lock time-out
// with the batch's transaction open), and the batch answers.
TEST_F(MysqlSessionPeer, CloseKillsTheEditBatchOfAPooledConnection) {
  auto holder = open();
  auto s = open();
  ASSERT_TRUE(holder && s);
  run(*holder, "DROP TABLE IF EXISTS zv_test_close_batch");
  run(*holder, "CREATE TABLE zv_test_close_batch (a INT PRIMARY KEY) ENGINE=InnoDB");
  run(*holder, "INSERT INTO zv_test_close_batch VALUES (1)");
  run(*holder, "START TRANSACTION");
  run(*holder, "UPDATE zv_test_close_batch SET a = 1 WHERE a = 1");
  auto batch = std::async(std::launch::async, [&] {
    std::vector<core::BatchStatement> b;
    b.push_back(core::BatchStatement{1, "UPDATE zv_test_close_batch SET a = 2 WHERE a = 1", {}});
    return s->execute_batch("", std::move(b));
  });
  const std::string waiting =
      "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID <> CONNECTION_ID() AND INFO "
      "LIKE 'UPDATE zv_test_close_batch SET a = 2%'";
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (run(*holder, waiting).rows[0][0] != Cell::number("1") &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(run(*holder, waiting).rows[0][0], Cell::number("1"))
      << "the batch did not wait on the lock";
  EXPECT_TRUE(s->close());
  // The KILL went out before the close returned; the server ends the
  // statement as it reads it (without it, the batch would wait out its
  // 10 s lock time-out).
  const auto killed_by = std::chrono::steady_clock::now() + 3s;
  while (run(*holder, waiting).rows[0][0] != Cell::number("0") &&
         std::chrono::steady_clock::now() < killed_by)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(run(*holder, waiting).rows[0][0], Cell::number("0"))
      << "the server still runs the closed session's batch";
  ASSERT_EQ(batch.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(batch.get());
  run(*holder, "ROLLBACK");
  run(*holder, "DROP TABLE zv_test_close_batch");
}

TEST_F(MysqlSessionPeer, ExplainReadsThePlan) {
  auto s = open();
  ASSERT_TRUE(s);
  auto plan = s->explain("SELECT seq FROM seq_1_to_10", {}, false, 0);
  ASSERT_TRUE(plan) << plan.error().message;
  // The catalog answers on the metadata pool meanwhile.
  auto tree = s->list_children(std::nullopt);
  ASSERT_TRUE(tree) << tree.error().message;
  EXPECT_FALSE(tree->empty());
}

TEST_F(MysqlSessionPeer, QueryKeepsTheCallersLimits) {
  auto s = open();
  ASSERT_TRUE(s);
  auto q = s->query("", "SELECT REPEAT('a', 10), X'0102'", {}, core::CellLimits{4, 1});
  ASSERT_TRUE(q) << q.error().message;
  EXPECT_EQ(std::get<Cell::Text>(q->rows[0][0].v).value, "aaaa");
  EXPECT_EQ(std::get<Cell::Binary>(q->rows[0][1].v).head_hex, "01");
  // The pool is read-only.
  auto write = s->query("", "CREATE TABLE zv_test_never (a INT)", {}, {});
  EXPECT_FALSE(write);
}

}  // namespace
}  // namespace zv::engines::mysql::testing
