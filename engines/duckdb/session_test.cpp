/*
 * Exercises a DuckDB session from outside: paging, cancelling, time limits, streaming, batches,
 * read-only refusals and the rules for attaching files. Statements run on a thread owned by the
 * session, which also reads the next page ahead, so many tests start a call with std::async and
 * steer it from the test thread. To do that without guessing at timing they look into the state
 * returned by running(), whose fields are read under its mutex. The helpers at the top open
 * in-memory sessions, and two endless or stalling queries supply statements that only a cancel, a
 * close, a time limit or a newer statement can end.
 */
#include "engines/duckdb/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "core/json/json.h"
#include "core/profile/conn_config.h"
#include "core/query_result.h"
#include "engines/duckdb/adapter.h"
#include "engines/duckdb/query_thread_internal.h"
#include "testing/matchers.h"

namespace zv::engines::duckdb {
namespace {

using core::ErrorKind;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using zv::testing::ErrorIs;
using zv::testing::IsOk;

// Far too many rows to ever finish; only an interrupt ends it.
constexpr const char* kEndless = "SELECT count(*) FROM range(1000000000) a, range(1000000) b";

// The database name has blanks on both sides, so tests built on this profile also depend on the
// session reading it as the in-memory database.
core::ConnConfig memory_profile(bool read_only = false) {
  core::ConnConfig p;
  p.engine = core::EngineKind::duckdb;
  p.database = " :memory: ";
  p.read_only = read_only;
  return p;
}

// EXPECT_THAT records a failed open without leaving the helper, and the caller then gets a null
// pointer, which the tests dereference unchecked.
std::shared_ptr<DuckDbSession> open_memory(bool read_only = false) {
  auto s = DuckDbSession::open(memory_profile(read_only));
  EXPECT_THAT(s, IsOk());
  return s ? *s : nullptr;
}

// ASSERT_THAT needs a function returning void and leaves only this helper: after a failure the
// calling test carries on. The SQL is printed to tell which statement failed.
void run(core::Session& s, const char* sql) {
  ASSERT_THAT(s.execute(sql, {}, 10, 0), IsOk()) << sql;
}

// Interrupts as soon as something runs; answers whether it got to.
bool cancel_when_running(DuckDbSession& s) {
  // Up to 20,000 tries with 100 microseconds between them allow at least two seconds. The call
  // that returns true has already sent the cancel, so callers must not cancel again.
  for (int i = 0; i < 20000; ++i) {
    if (s.cancel_running()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return false;
}

TEST(DuckDbSession, ClampsRowLimits) {
  auto s = open_memory();
  struct Case {
    std::uint32_t limit;
    std::size_t rows;
  };
  // A limit of 0 is raised to 1 and 250,000 is cut to 100,000, while 3000 passes unchanged. Each
  // leaves part of the 250,000 rows unread, so has_more is true in all three cases.
  for (const Case c : {Case{0, 1}, Case{250'000, 100'000}, Case{3000, 3000}}) {
    auto r = s->execute("SELECT range FROM range(250000)", {}, c.limit, 0);
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->rows.size(), c.rows) << c.limit;
    EXPECT_TRUE(r->has_more);
    EXPECT_EQ(r->command, "SELECT");
    EXPECT_EQ(r->columns[0].type_name, "BIGINT");
  }
}

TEST(DuckDbSession, PagesWithLookAheadAndTheNewerQueryRule) {
  auto s = open_memory();
  // The page takes exactly the whole result, so has_more can be false only if the session looks
  // beyond the 5000th row before it answers.
  auto exact = s->execute("SELECT range FROM range(5000)", {}, 5000, 0);
  ASSERT_THAT(exact, IsOk());
  EXPECT_EQ(exact->rows.size(), 5000u);
  EXPECT_FALSE(exact->has_more);
  // A result read to its end is refused with the same message as one that a newer query closed.
  EXPECT_THAT(s->fetch_more(10), ErrorIs(ErrorKind::invalid_input,
                                         "No more rows: the result was closed by a newer query."));

  auto first = s->execute("SELECT range FROM range(5001)", {}, 5000, 0);
  ASSERT_THAT(first, IsOk());
  EXPECT_TRUE(first->has_more);
  auto rest = s->fetch_more(100);
  ASSERT_THAT(rest, IsOk());
  ASSERT_EQ(rest->rows.size(), 1u);
  // The range starts at 0, so the one row left after 5000 is the value 5000.
  EXPECT_EQ(rest->rows[0][0], core::Cell::number("5000"));
  EXPECT_FALSE(rest->has_more);
  EXPECT_THAT(s->fetch_more(10), ErrorIs(ErrorKind::invalid_input, HasSubstr("No more rows")));

  // Eight of the ten rows are still unread when the next statement runs; that statement discards
  // them.
  ASSERT_THAT(s->execute("SELECT range FROM range(10)", {}, 2, 0), IsOk());
  run(*s, "SELECT 1");
  EXPECT_THAT(s->fetch_more(10), ErrorIs(ErrorKind::invalid_input, HasSubstr("No more rows")));
}

// Pages asked as text skip the cells for common types; they must read as the
// cell pages of the same rows, across chunks, with pages of either form in turn.
TEST(DuckDbSession, TextPagesMatchCellPages) {
  auto s = open_memory();
  // The columns mix plain types with awkward values: quotes, backslashes and a control character
  // in text, NULLs, nan and inf, an infinite timestamp, lists, structs, blobs and intervals. In
  // every thousandth row the last column repeats a two-byte letter 150,000 times, which makes
  // 300,000 bytes.
  const char* sql =
      "SELECT i, i % 3 = 0 AS b, CASE WHEN i % 5 = 0 THEN NULL ELSE i * 1.25 END AS d, "
      "CAST(i AS DECIMAL(12,3)) / 7 AS dec, 'n\"\\' || i || ' é' || chr(1) AS t, "
      "CASE i % 4 WHEN 0 THEN 'nan'::DOUBLE WHEN 1 THEN 'inf'::DOUBLE ELSE i / 3 END AS f, "
      "DATE '2024-02-29' + CAST(i AS INTEGER) AS day, "
      "CASE WHEN i = 7 THEN 'infinity'::TIMESTAMPTZ ELSE TIMESTAMPTZ '2024-01-01 00:00:00+00' "
      "+ i * INTERVAL 1 SECOND END AS tz, TIMESTAMP '2024-01-01' + i * INTERVAL 1 MINUTE AS ts, "
      "TIME '12:00:00' AS tm, [i, i + 1] AS l, {'k': i} AS st, '\\x00FF'::BLOB AS bl, "
      "INTERVAL 1 DAY AS iv, CASE WHEN i % 1000 = 0 THEN repeat('é', 150000) END AS big FROM "
      "range(5000) t(i)";
  // With `text` true each fetched page is JSON of up to 1500 rows. Otherwise cell pages of 900 and
  // text pages of 700 alternate, so the forms change in the middle of DuckDB's chunks. Failures
  // come back as the returned string and then show up in the comparisons below.
  const auto pages = [&](bool text) {
    std::string all;
    auto first = s->execute(sql, {}, 3, 0);
    if (!first) return first.error().message;
    bool more = first->has_more;
    for (int i = 0; more; ++i) {
      std::string body;
      if (text || i % 2 == 1) {
        auto page = s->fetch_more_json(text ? 1500 : 700);
        if (!page) return page.error().message;
        body = page->json;
        more = page->has_more;
      } else {
        auto page = s->fetch_more(900);
        if (!page) return page.error().message;
        body = core::to_json(*page);
        more = page->has_more;
      }
      auto v = core::json::parse(body);
      if (!v) return "unreadable page: " + body.substr(0, 200);
      // Parsing and writing each row again puts both forms into one notation, and joining the rows
      // line by line removes the page boundaries, which differ between the two runs.
      for (const auto& row : v->find("rows")->items()) all += core::json::to_string(row) + "\n";
    }
    return all;
  };
  const std::string as_text = pages(true);
  EXPECT_EQ(as_text, pages(false));
  // The first page of 3 rows is not collected, so 5000 - 3 = 4997 lines remain. The count also
  // catches both runs failing with the same message, which the comparison alone would accept.
  EXPECT_EQ(std::count(as_text.begin(), as_text.end(), '\n'), 4997) << as_text.substr(0, 300);
  EXPECT_NE(as_text.find(R"({"kind":"text","value":"n\"\\3 é\u0001"})"), std::string::npos)
      << as_text.substr(0, 2000);
}

TEST(DuckDbSession, ChangeCountsAndCountColumns) {
  auto s = open_memory();
  run(*s, "CREATE TABLE t(id INTEGER PRIMARY KEY, v VARCHAR)");
  auto inserted = s->execute("INSERT INTO t VALUES (1, 'a'), (2, 'b')", {}, 10, 0);
  ASSERT_THAT(inserted, IsOk());
  EXPECT_EQ(inserted->affected, 2u);
  EXPECT_TRUE(inserted->columns.empty());
  EXPECT_TRUE(inserted->rows.empty());
  EXPECT_EQ(inserted->command, "INSERT");

  // Parameters are passed as text, yet "0" is compared with an integer column: ids 1 and 2 are
  // both above it, so two rows change.
  auto updated = s->execute("UPDATE t SET v = $1 WHERE id > $2", {"x", "0"}, 10, 0);
  ASSERT_THAT(updated, IsOk());
  EXPECT_EQ(updated->affected, 2u);

  // Statements that change no rows answer neither a count nor an empty "Count" column.
  for (const char* sql : {"CREATE TABLE u(i INTEGER)", "CREATE VIEW w AS SELECT * FROM t", "SET threads = 2",
                          "BEGIN", "COMMIT", "DROP VIEW w"}) {
    SCOPED_TRACE(sql);
    auto nothing = s->execute(sql, {}, 10, 0);
    ASSERT_THAT(nothing, IsOk());
    EXPECT_EQ(nothing->affected, std::nullopt);
    EXPECT_TRUE(nothing->columns.empty());
    EXPECT_TRUE(nothing->rows.empty());
    EXPECT_FALSE(nothing->has_more);
  }

  // A query may name its own column Count. It must come back as an ordinary column with its row,
  // so the column name alone cannot decide that a result is a change count.
  auto counted = s->execute("SELECT 1 AS Count", {}, 10, 0);
  ASSERT_THAT(counted, IsOk());
  EXPECT_EQ(counted->affected, std::nullopt);
  ASSERT_EQ(counted->columns.size(), 1u);
  EXPECT_EQ(counted->rows.size(), 1u);

  // Id 1 is already in the table, so the primary key refuses the row.
  EXPECT_THAT(s->execute("INSERT INTO t VALUES (1, 'again')", {}, 10, 0),
              ErrorIs(ErrorKind::constraint, HasSubstr("Constraint Error")));
  EXPECT_THAT(
      s->execute("SELECT $1, $2", {"a"}, 10, 0),
      ErrorIs(ErrorKind::server, "Wrong number of parameters passed to query. Got 1, needed 2"));
}

TEST(DuckDbSession, CancelStopsARunningStatementOnly) {
  auto s = open_memory();
  ASSERT_THAT(s->execute("SELECT range FROM range(100)", {}, 10, 0), IsOk());
  // Rows are still unread here, but no request is being served, so there is nothing to cancel, and
  // the attempt must leave the open result usable for the fetch below.
  EXPECT_FALSE(s->cancel_running());  // idle between pages
  auto page = s->fetch_more(10);
  ASSERT_THAT(page, IsOk());
  EXPECT_EQ(page->rows.size(), 10u);

  // The call blocks until its statement ends, so it runs on another thread while this one cancels
  // it.
  auto long_run = std::async(std::launch::async, [&] { return s->execute(kEndless, {}, 10, 0); });
  EXPECT_TRUE(cancel_when_running(*s));
  EXPECT_THAT(long_run.get(), ErrorIs(ErrorKind::cancelled, HasSubstr("INTERRUPT")));
  run(*s, "SELECT 1");  // the thread serves on
}

// The lock covers only this one read, so the answer may be out of date when the caller uses it;
// the tests poll it for a state that then lasts.
bool statement_running(DuckDbSession& s) {
  auto r = s.running();
  std::lock_guard lk(r->mu);
  return r->busy;
}

// Counts the requests sent to the session's thread since it was opened. Tests compare it with
// fixed numbers, so adding or removing a call before such a wait means changing the number too.
std::uint64_t requests_sent(DuckDbSession& s) {
  auto r = s.running();
  std::lock_guard lk(r->mu);
  return r->submitted;
}

TEST(DuckDbSession, ACancelRightAfterTheSendStopsTheStatement) {
  // However early the cancel comes after the send (before the thread takes the
  // request, before DuckDB starts it), the statement stops.
  for (int round = 0; round < 20; ++round) {
    auto s = open_memory();
    // The limit of 5 seconds is a backstop: a cancel that got lost would end as a timeout, which
    // fails the check for cancelled, instead of running for ever.
    auto ran = std::async(std::launch::async, [&] { return s->execute(kEndless, {}, 10, 5); });
    while (requests_sent(*s) < 1) std::this_thread::yield();
    EXPECT_TRUE(s->cancel_running());
    EXPECT_THAT(ran.get(), ErrorIs(ErrorKind::cancelled, ::testing::_)) << round;
  }
}

TEST(DuckDbSession, CancelAlsoStopsWhatWaitsToRun) {
  auto s = open_memory();
  auto first = std::async(std::launch::async, [&] { return s->execute(kEndless, {}, 10, 0); });
  while (!statement_running(*s)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Sent while the first runs: the thread has not begun it when the cancel comes.
  auto second = std::async(std::launch::async, [&] { return s->execute(kEndless, {}, 10, 3); });
  while (requests_sent(*s) < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // One cancel has to reach both the running statement and the one still waiting. If it missed the
  // second, that one would start and end in a timeout after its 3 seconds.
  EXPECT_TRUE(s->cancel_running());
  EXPECT_THAT(first.get(), ErrorIs(ErrorKind::cancelled, ::testing::_));
  EXPECT_THAT(second.get(), ErrorIs(ErrorKind::cancelled, ::testing::_));
  EXPECT_FALSE(s->cancel_running());  // nothing left to stop
  run(*s, "SELECT 1");
  // Requests answered without running anything leave nothing to stop either.
  EXPECT_THAT(s->fetch_more(10), ErrorIs(ErrorKind::invalid_input, HasSubstr("No more rows")));
  EXPECT_FALSE(s->cancel_running());
}

// Waits until the thread has the next page in after the last request sent,
// read ahead or found there.
bool next_page_in(DuckDbSession& s) {
  auto r = s.running();
  std::unique_lock lk(r->mu);
  // Read under the same lock as the wait, so the number cannot change before the first check. A
  // page that was ready earlier satisfies the condition at once, and after a minute the false
  // result fails the test.
  const std::uint64_t last = r->submitted;
  return r->changed.wait_for(lk, std::chrono::minutes(1),
                             [&] { return r->next_page_ready_after >= last; });
}

// Pages of either form in turn, each read ahead in the form of the one
// before it (rows left as cells, chunks not yet converted, rows written as
// text), must give every row once and in order.
TEST(DuckDbSession, PagesReadAheadInEitherFormKeepTheirOrder) {
  // `text` chooses between fetch_more_json and fetch_more, and `limit` is the page size asked for.
  struct Step {
    bool text;
    std::uint32_t limit;
  };
  // The first page takes 10,000 of the 50,000 rows and the steps share the rest. In the first case
  // they ask for 6000 + 10,000 + 3000 + 20,000 = 39,000 rows, so the final step, asking for
  // 50,000, gets the last 1000. Sizes such as 1, 2049 and 4095 end pages off the 2048-row chunk
  // boundaries.
  const std::vector<std::vector<Step>> cases = {
      {{true, 6000}, {true, 10000}, {false, 3000}, {true, 20000}, {false, 50000}},
      {{false, 10000}, {true, 6000}, {true, 100}, {false, 7}, {true, 2049}, {true, 50000}},
      {{true, 1}, {false, 4096}, {true, 4095}, {false, 9000}, {true, 9000}, {false, 50000}},
  };
  auto s = open_memory();
  for (const auto& steps : cases) {
    SCOPED_TRACE(steps.size());
    auto first = s->execute("SELECT range AS i, 'r' || range AS t FROM range(50000)", {}, 10000, 0);
    ASSERT_THAT(first, IsOk());
    std::vector<std::string> ids;
    for (const core::Row& row : first->rows) ids.push_back(*row[0].to_text());
    bool more = first->has_more;
    for (const Step& step : steps) {
      ASSERT_TRUE(more);
      // Waiting for the page read ahead makes sure that the fetch starts from stored rows, kept in
      // the form of the previous page, and not from a fresh read.
      ASSERT_TRUE(next_page_in(*s));
      if (step.text) {
        auto page = s->fetch_more_json(step.limit);
        ASSERT_THAT(page, IsOk());
        auto v = core::json::parse(page->json);
        ASSERT_TRUE(v.has_value());
        for (const auto& row : v->find("rows")->items()) {
          // Takes the value of the first column, the row number, out of the cell written as JSON;
          // the cell branch below collects the same number with to_text.
          ids.push_back(row.items().at(0).find("value")->as_string());
        }
        more = page->has_more;
      } else {
        auto page = s->fetch_more(step.limit);
        ASSERT_THAT(page, IsOk());
        for (const core::Row& row : page->rows) ids.push_back(*row[0].to_text());
        more = page->has_more;
      }
    }
    EXPECT_FALSE(more);
    ASSERT_EQ(ids.size(), 50000u);
    // The value must equal the position, so a row that is lost, repeated or out of order is found
    // at the first place where it shows.
    for (std::size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(ids[i], std::to_string(i)) << i;
  }
}

// After its first 3000 rows the rest of this result never comes.
constexpr const char* kStalling =
    "SELECT range FROM range(1000000000000000) WHERE range < 3000 OR range = 999999999999999";

// A session closed or let go while it reads ahead into rows that never come
// ends at once rather than with the statement.
TEST(DuckDbSession, EndingASessionStopsItsReadingAhead) {
  for (const bool close_first : {true, false}) {
    SCOPED_TRACE(close_first ? "closed, then let go" : "let go");
    auto s = open_memory();
    // Set before the query so that DuckDB hands out the first rows instead of holding them back
    // while the scan goes on.
    run(*s, "SET streaming_buffer_size = '1KB'");
    // The page takes 2000 of the 3000 early rows. Reading ahead finds the other 1000 and then
    // hangs in the scan.
    auto first = s->execute(kStalling, {}, 2000, 0);
    ASSERT_THAT(first, IsOk());
    ASSERT_TRUE(first->has_more);
    {
      // The session must be ended while it is really reading ahead, so this waits for that state.
      // The inner block then releases the lock and the handle before the session is closed or let
      // go.
      auto r = s->running();
      std::unique_lock lk(r->mu);
      ASSERT_TRUE(r->changed.wait_for(lk, std::chrono::minutes(1), [&] { return r->reading_ahead; }));
    }
    // Ends the session on another thread so that this one can put a limit of a minute on it.
    // Without the close, dropping the pointer alone has to stop the scan.
    auto ended = std::async(std::launch::async, [&] {
      if (close_first) {
        EXPECT_THAT(s->close(), IsOk());
      }
      s.reset();
    });
    ASSERT_EQ(ended.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  }
}

TEST(DuckDbSession, ReadingAheadGivesWayAndKeepsTheRules) {
  auto s = open_memory();
  // DuckDB holds back a streamed result's rows until about a megabyte waits;
  // a small buffer lets the first rows out before the endless scan.
  run(*s, "SET streaming_buffer_size = '1KB'");
  // Of the 3000 early rows 1000 are left, enough to answer has_more before the scan stalls.
  auto first = s->execute(kStalling, {}, 2000, 0);
  ASSERT_THAT(first, IsOk());
  EXPECT_TRUE(first->has_more);
  // The thread now reads ahead for ever; a newer statement stops that.
  run(*s, "SELECT 1");
  // The abandoned reading ahead must not count as a running statement once the newer one has
  // finished.
  EXPECT_FALSE(s->cancel_running());

  // A fetch that waits for the reading ahead can be cancelled like any fetch.
  ASSERT_THAT(s->execute(kStalling, {}, 2000, 0), IsOk());
  // Only 1000 rows can be had, so a fetch of 2000 waits. It is the fifth request of this session,
  // after SET, the first stalling query, SELECT 1 and the second stalling query, and the loop
  // below waits for that count before it cancels.
  auto stalled = std::async(std::launch::async, [&] { return s->fetch_more(2000); });
  while (requests_sent(*s) < 5) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  while (!s->cancel_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_THAT(stalled.get(), ErrorIs(ErrorKind::cancelled, ::testing::_));

  // The statement's time limit bounds the rows read ahead as it bounds a fetch.
  ASSERT_THAT(s->execute(kStalling, {}, 2000, 1), IsOk());
  // Sleeps past the limit of 1 second with no fetch under way; the limit has to run out during the
  // reading ahead and be reported by the next fetch.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_THAT(s->fetch_more(2000),
              ErrorIs(ErrorKind::timeout, "The statement ran longer than 1 s and was stopped."));

  // Rows read ahead page exactly as rows read on demand.
  ASSERT_THAT(s->execute("SELECT range FROM range(7000)", {}, 3000, 0), IsOk());
  // Gives the thread time to read ahead. The 7000 rows must still divide into pages of 3000, 3000
  // and 1000, with 3000 as the first value of the second page.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto second = s->fetch_more(3000);
  ASSERT_THAT(second, IsOk());
  EXPECT_EQ(second->rows.size(), 3000u);
  EXPECT_EQ(second->rows[0][0], core::Cell::number("3000"));
  EXPECT_TRUE(second->has_more);
  auto third = s->fetch_more(3000);
  ASSERT_THAT(third, IsOk());
  EXPECT_EQ(third->rows.size(), 1000u);
  EXPECT_FALSE(third->has_more);
}

TEST(DuckDbSession, CloseInterruptsTheRunningStatement) {
  auto s = open_memory();
  auto long_run = std::async(std::launch::async, [&] { return s->execute(kEndless, {}, 10, 0); });
  while (!s->cancel_running()) {  // wait for it to run: cancel itself stops it
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_THAT(long_run.get(), ErrorIs(ErrorKind::cancelled, ::testing::_));
  auto again = std::async(std::launch::async, [&] { return s->execute(kEndless, {}, 10, 0); });
  // Gives the second statement time to start, so that close meets it running. No cancel is sent
  // this time, so the close itself has to interrupt it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_THAT(s->close(), IsOk());
  EXPECT_THAT(again.get(), ErrorIs(ErrorKind::cancelled, ::testing::_));
}

TEST(DuckDbSession, ReleaseWhileRunningEndsTheThread) {
  auto s = open_memory();
  // The lambda holds its own copy of the pointer, so the reset below gives up only the test's
  // share and the session outlives it while the call is still running.
  auto long_run = std::async(std::launch::async, [s] { return s->execute(kEndless, {}, 10, 0); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  (void)s->close();
  s.reset();  // the statement's caller still holds the session
  EXPECT_THAT(long_run.get(), ErrorIs(ErrorKind::cancelled, ::testing::_));
}

TEST(DuckDbSession, CancelAndCloseRaceStatementsAndRelease) {
  for (int round = 0; round < 5; ++round) {
    auto s = open_memory();
    std::atomic<bool> done = false;
    // Cancels and closes without pause while the main thread runs statements, so either can arrive
    // before, during or after any of them.
    std::thread hammer([&] {
      while (!done) {
        (void)s->cancel_running();
        (void)s->close();
      }
    });
    for (int i = 0; i < 50; ++i) {
      auto r = s->execute("SELECT range FROM range(20000)", {}, 100, 1);
      if (!r) {
        // A statement may succeed or be cancelled, depending on when the other thread strikes; an
        // error of another kind fails the test. The result of the fetch is ignored because its
        // page may be gone by then.
        EXPECT_EQ(r.error().kind, ErrorKind::cancelled);
      } else if (r->has_more) {
        (void)s->fetch_more(100);
      }
    }
    // The other thread uses the session through a reference, so it must be stopped and joined
    // before the session goes out of scope at the end of the round.
    done = true;
    hammer.join();
  }
}

TEST(DuckDbSession, TimeLimitStopsTheStatement) {
  auto s = open_memory();
  core::Error e;
  auto r = s->execute(kEndless, {}, 10, 1);
  // Needs no second thread: the limit of 1 second, the last argument, ends the call by itself and
  // is reported as a timeout, not as a cancel.
  ASSERT_THAT(r, ErrorIs(ErrorKind::timeout, "The statement ran longer than 1 s and was stopped."));
  EXPECT_EQ(r.error().action, "Narrow the query or raise the statement timeout in Settings.");
}

TEST(DuckDbSession, AnEarlierTimeLimitSparesTheNextStatement) {
  auto s = open_memory();
  // Finishes far inside its limit of 1 second. If that limit stayed armed, it would strike during
  // the slow statement that follows.
  ASSERT_THAT(s->execute("SELECT 1", {}, 10, 1), IsOk());
  // Runs past the first statement's second, well within its own minute even on a busy machine.
  auto slow = s->execute(
      "SELECT count(*) FROM range(12000) a, range(12000) b WHERE (a.range * b.range) % 7 = 3", {},
      10, 60);
  ASSERT_THAT(slow, IsOk());
  // The check means something only if the second statement outlasted the first one's limit. On a
  // machine that gets through the 144 million pairs in less than 1100 ms the test is skipped
  // instead of passing without proof.
  if (slow->duration_ms < 1100) GTEST_SKIP() << "too fast here: " << slow->duration_ms << " ms";
}

TEST(DuckDbSession, ReadOnlyRefusesWritesEverywhere) {
  auto s = open_memory(/*read_only=*/true);
  struct Case {
    const char* sql;
  };
  // The first case puts the write behind a harmless SELECT, so every statement of the text has to
  // be examined. Table t does not exist, yet the expected error is permission and not not_found.
  for (const Case c : {Case{"SELECT 1; DELETE FROM t"}, Case{"ATTACH ':memory:' AS other"},
                       Case{"COPY (SELECT 1) TO '/tmp/zv-never.csv'"}, Case{"INSTALL json"},
                       Case{"CREATE TABLE t(i INTEGER)"}}) {
    EXPECT_THAT(s->execute(c.sql, {}, 10, 0), ErrorIs(ErrorKind::permission, ::testing::_))
        << c.sql;
    // Each text is tried through execute, stream and query, because each of these must refuse it.
    // The sink is there only because stream needs one.
    struct NoSink final : core::RowSink {
      core::Status push_batch(std::span<const core::ColumnMeta>, std::vector<core::Row>) override {
        return core::ok();
      }
    } sink;
    EXPECT_THAT(s->stream("", c.sql, {}, sink), ErrorIs(ErrorKind::permission, ::testing::_))
        << c.sql;
    EXPECT_THAT(s->query("", c.sql, {}, {}), ErrorIs(ErrorKind::permission, ::testing::_)) << c.sql;
  }
  run(*s, "SELECT 1");
  // A batch is refused as a whole on a read-only session, even when it holds nothing but a SELECT.
  EXPECT_THAT(s->execute_batch("", {{std::nullopt, "SELECT 1", {}}}),
              ErrorIs(ErrorKind::permission, "This connection is read-only."));
}

// Records the size of each batch before it looks at `fail`, so the batch that it refuses is
// counted too.
struct RecordingSink final : core::RowSink {
  core::Status push_batch(std::span<const core::ColumnMeta> columns,
                          std::vector<core::Row> rows) override {
    column_count = columns.size();
    sizes.push_back(rows.size());
    if (fail) return core::Error::cancelled("The export was cancelled.");
    return core::ok();
  }
  bool fail = false;
  std::size_t column_count = 0;
  std::vector<std::size_t> sizes;
};

TEST(DuckDbSession, StreamsInChunks) {
  auto s = open_memory();
  RecordingSink five;
  ASSERT_THAT(s->stream("", "SELECT range, 'x' FROM range(5000)", {}, five), IsOk());
  // Batches follow DuckDB's chunks of 2048 rows: 5000 = 2048 + 2048 + 904.
  EXPECT_THAT(five.sizes, ElementsAre(2048u, 2048u, 904u));
  EXPECT_EQ(five.column_count, 2u);

  RecordingSink empty;
  ASSERT_THAT(s->stream("", "SELECT range AS a FROM range(0)", {}, empty), IsOk());
  // An empty result still pushes one batch without rows, which is how the sink learns the columns.
  EXPECT_THAT(empty.sizes, ElementsAre(0u));
  EXPECT_EQ(empty.column_count, 1u);

  RecordingSink failing;
  failing.fail = true;
  EXPECT_THAT(s->stream("", "SELECT range FROM range(1000000000)", {}, failing),
              ErrorIs(ErrorKind::cancelled, "The export was cancelled."));
  // The sink's error must end the stream at once and reach the caller unchanged, so of a billion
  // rows only the first batch is delivered.
  EXPECT_EQ(failing.sizes.size(), 1u);

  RecordingSink broken;
  EXPECT_THAT(s->stream("", "SELECT * FROM missing", {}, broken),
              ErrorIs(ErrorKind::not_found, ::testing::_));
  // The statement fails before it has a result, so the sink is never called.
  EXPECT_TRUE(broken.sizes.empty());
}

TEST(DuckDbSession, QueryReadsWholeResultsWithLimits) {
  auto s = open_memory();
  core::CellLimits limits;
  // The limit counts bytes: the text is ten two-byte letters, 20 bytes, and is cut to 10, which is
  // five whole letters. The cell is marked as truncated.
  limits.text = 10;
  auto r = s->query("", "SELECT repeat('é', 10) AS t, range FROM range(3000) WHERE range >= $1",
                    {"1"}, limits);
  ASSERT_THAT(r, IsOk());
  // The range gives 0 to 2999 and the parameter removes only 0.
  ASSERT_EQ(r->rows.size(), 2999u);
  ASSERT_EQ(r->columns.size(), 2u);
  const auto* text = std::get_if<core::Cell::Text>(&r->rows[0][0].v);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->value.size(), 10u);
  EXPECT_EQ(text->truncated, true);

  auto empty = s->query("", "SELECT 1 AS a WHERE false", {}, {});
  ASSERT_THAT(empty, IsOk());
  EXPECT_EQ(empty->columns.size(), 1u);
  EXPECT_TRUE(empty->rows.empty());
}

TEST(DuckDbSession, StreamDoesNotWaitForAQueryOnTheSameSession) {
  auto s = open_memory();
  std::atomic<bool> streaming = false;
  std::promise<void> release;
  auto released = release.get_future().share();
  // Reports that the first batch has arrived and then blocks until the test lets it go, which
  // keeps the stream open for as long as the test needs.
  struct WaitingSink final : core::RowSink {
    std::atomic<bool>* started;
    std::shared_future<void> until;
    core::Status push_batch(std::span<const core::ColumnMeta>, std::vector<core::Row>) override {
      *started = true;
      until.wait();
      return core::Error::cancelled("stop");
    }
  } sink;
  sink.started = &streaming;
  sink.until = released;
  auto streamed = std::async(std::launch::async, [&] {
    return s->stream("", "SELECT range FROM range(100000)", {}, sink);
  });
  while (!streaming) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The sink is released only after this returns, so a query that had to wait for the stream would
  // never finish.
  EXPECT_THAT(s->query("", "SELECT 42", {}, {}), IsOk());  // while the stream holds its own
  release.set_value();
  EXPECT_THAT(streamed.get(), ErrorIs(ErrorKind::cancelled, ::testing::_));
}

TEST(DuckDbSession, BatchesAreAllOrNothing) {
  auto s = open_memory();
  run(*s, "CREATE TABLE t(id INTEGER PRIMARY KEY, v VARCHAR)");
  run(*s, "INSERT INTO t VALUES (1, 'a')");

  auto none = s->execute_batch("", {});
  ASSERT_THAT(none, IsOk());
  EXPECT_TRUE(none->empty());

  // Each entry holds the number of rows it is expected to change, the SQL and its parameters;
  // nullopt sets no expectation. The first inserts ids 2 and 3 in one statement and the second
  // changes id 1, hence the counts 2 and 1.
  auto counts =
      s->execute_batch("", {{std::nullopt, "INSERT INTO t VALUES ($1, $2), (3, 'c')", {"2", "b"}},
                            {1, "UPDATE t SET v = 'z' WHERE id = $1", {"1"}}});
  ASSERT_THAT(counts, IsOk());
  EXPECT_THAT(*counts, ElementsAre(2u, 1u));

  // The insert of id 10 succeeds, but the DELETE matches no row where one is expected, so the
  // insert has to be undone as well.
  auto missed = s->execute_batch("", {{std::nullopt, "INSERT INTO t VALUES (10, 'x')", {}},
                                      {1, "DELETE FROM t WHERE id = 99", {}}});
  EXPECT_THAT(missed, ErrorIs(ErrorKind::constraint,
                              "Expected to change 1 row(s) but 0 matched. Nothing was saved; the "
                              "row may have been changed or deleted by someone else."));
  auto syntax = s->execute_batch("", {{std::nullopt, "INSERT INTO t VALUES (11, 'x')", {}},
                                      {std::nullopt, "UPDATE t SET WHERE", {}}});
  EXPECT_THAT(syntax, ErrorIs(ErrorKind::syntax, ::testing::_));

  auto left = s->query("", "SELECT count(*)::VARCHAR FROM t", {}, {});
  ASSERT_THAT(left, IsOk());
  // Only ids 1, 2 and 3 are left: the rows 10 and 11 of the two failed batches were taken back.
  // The cast to VARCHAR makes the count a text cell.
  EXPECT_EQ(left->rows[0][0], core::Cell::text("3"));
  // The batch connection is usable again: nothing stayed open.
  EXPECT_THAT(s->execute_batch("", {{std::nullopt, "DELETE FROM t WHERE id = 3", {}}}), IsOk());
}

TEST(DuckDbAdapter, TestAnswersTheFactsAndKeepsNothing) {
  DuckDbAdapter adapter;
  core::ConnectionRequest request;
  request.profile = std::make_shared<core::ConnConfig>(memory_profile());
  auto info = adapter.test(request);
  ASSERT_THAT(info, IsOk());
  // Pins the exact version of the linked library, so this line has to change whenever DuckDB is
  // upgraded.
  EXPECT_EQ(info->version, "DuckDB v1.4.4");
  EXPECT_EQ(info->user, "");
  EXPECT_EQ(info->tls, std::nullopt);
  EXPECT_EQ(info->database, "memory");
  EXPECT_EQ(adapter.kind(), core::EngineKind::duckdb);
  const core::EngineFeatures f = adapter.features();
  EXPECT_TRUE(f.explorer && f.query_editor && f.grid_edit && f.import_export && f.cancel && f.ddl &&
              f.schemas && f.explain && f.monitoring && f.transactions && f.schema_diff);
  EXPECT_FALSE(f.materialized_views || f.backup);

  auto session = adapter.connect(request);
  ASSERT_THAT(session, IsOk());
  EXPECT_THAT((*session)->session_options(), ::testing::IsEmpty());
  EXPECT_EQ((*session)->run_script({}, 10, 0).value_or(std::nullopt), std::nullopt);
}

TEST(DuckDbSession, MemoryDatabasesAreSeparate) {
  auto a = open_memory();
  auto b = open_memory();
  run(*a, "CREATE TABLE only_here(i INTEGER)");
  EXPECT_THAT(b->execute("SELECT * FROM only_here", {}, 10, 0),
              ErrorIs(ErrorKind::not_found, ::testing::_));
}

// One file is one DuckDB instance in the process: an ATTACH must not make a
// second one beside a session's open file, nor an open beside an ATTACH.
TEST(DuckDbSession, AFileIsNeverOpenInTwoInstancesThroughAttach) {
  // mkdtemp writes the final name over the X characters, so the pattern must be a writable array
  // and not a pointer to a literal.
  char pattern[] = "/tmp/zv-duckdb-attach-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const std::string opened = dir + "/opened.duckdb";
  // The quote in the file name tests how ATTACH is read: the SQL below has to double it, while the
  // profile and the error message carry it once.
  const std::string attached = dir + "/attached's.duckdb";
  core::ConnConfig file_profile = memory_profile();
  file_profile.database = opened;
  auto owner = DuckDbSession::open(file_profile);
  ASSERT_THAT(owner, IsOk());
  run(**owner, "CREATE TABLE t (id int)");
  auto other = open_memory();

  // Three ways to name the open file: plainly, in lower case with extra clauses and a detour
  // through "/./", and behind another statement. Each error must still name the file by its plain
  // path.
  const struct {
    std::string sql;
  } refused[] = {
      {"ATTACH '" + opened + "' AS o"},
      {"attach if not exists '" + dir + "/./opened.duckdb' as o (READ_ONLY)"},
      {"SELECT 1; ATTACH '" + opened + "'"},
  };
  for (const auto& c : refused) {
    EXPECT_THAT(other->execute(c.sql, {}, 10, 0),
                ErrorIs(ErrorKind::invalid_input, HasSubstr(opened + " is open in another")))
        << c.sql;
  }
  auto names = other->execute("SELECT count(*)::VARCHAR FROM duckdb_databases() WHERE NOT internal",
                              {}, 10, 0);
  ASSERT_THAT(names, IsOk());
  // Only the session's own in-memory database is left, so none of the refused texts attached
  // anything.
  EXPECT_EQ(names->rows[0][0].to_text(), "1");

  // The other way round: a file attached in one session cannot be opened in another.
  run(*other, ("ATTACH '" + dir + "/attached''s.duckdb' AS a").c_str());
  core::ConnConfig attached_profile = memory_profile();
  attached_profile.database = attached;
  EXPECT_THAT(DuckDbSession::open(attached_profile),
              ErrorIs(ErrorKind::invalid_input, HasSubstr(attached + " is attached in another")));
  // Detaching has to release the claim on the file, or the open that follows would be refused as
  // well.
  run(*other, "DETACH a");
  auto now_free = DuckDbSession::open(attached_profile);
  EXPECT_THAT(now_free, IsOk());
  if (now_free) (void)(*now_free)->close();

  // Once the owner is gone its file may be attached.
  (void)(*owner)->close();
  // Drops the shared pointer inside the result, the test's last hold on the owning session, so
  // that the file is free to be attached below.
  owner->reset();
  run(*other, ("ATTACH '" + opened + "' AS o").c_str());
  std::filesystem::remove_all(dir);
}

// Every other name of a file open in a session is that file to ATTACH too,
// in another session and in its own.
TEST(DuckDbSession, AttachKnowsAFileByEveryName) {
  char pattern[] = "/tmp/zv-duckdb-names-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::filesystem::path dir = pattern;
  const std::string opened = (dir / "opened.duckdb").string();
  core::ConnConfig file_profile = memory_profile();
  file_profile.database = opened;
  auto owner = DuckDbSession::open(file_profile);
  ASSERT_THAT(owner, IsOk());
  run(**owner, "CREATE TABLE t (id int)");
  run(**owner, "INSERT INTO t VALUES (1)");
  // A hard link is a second directory entry for the same file, so resolving paths does not reveal
  // it; the file's identity has to be compared. The symbolic links to the file and to its folder
  // do resolve to the opened path.
  std::filesystem::create_hard_link(opened, dir / "hard.duckdb");
  std::filesystem::create_symlink(opened, dir / "soft.duckdb");
  std::filesystem::create_directory_symlink(dir, dir / "folder");
  const std::string relative =
      std::filesystem::relative(opened, std::filesystem::current_path()).string();
  auto other = open_memory();

  // The messages name the file by the path under which it was opened, not by the alias in the
  // ATTACH. The write-ahead log has its own message because it is a different file that belongs to
  // the open database.
  const struct {
    std::string name;
    std::string message;
  } names[] = {
      {(dir / "hard.duckdb").string(), opened + " is open in another connection"},
      {(dir / "soft.duckdb").string(), opened + " is open in another connection"},
      {(dir / "folder" / "opened.duckdb").string(), opened + " is open in another connection"},
      {relative, opened + " is open in another connection"},
      {opened + ".wal", opened + ".wal is the write-ahead log of " + opened},
  };
  for (const auto& c : names) {
    EXPECT_THAT(other->execute("ATTACH '" + c.name + "' AS o", {}, 10, 0),
                ErrorIs(ErrorKind::invalid_input, HasSubstr(c.message)))
        << c.name;
  }
  // Its own session must not attach its file a second time under another name either.
  EXPECT_THAT((*owner)->execute("ATTACH '" + (dir / "hard.duckdb").string() + "' AS again", {}, 10, 0),
              ErrorIs(ErrorKind::invalid_input, HasSubstr("own database file")));
  EXPECT_THAT((*owner)->execute("ATTACH '" + opened + ".wal' AS log", {}, 10, 0),
              ErrorIs(ErrorKind::invalid_input, HasSubstr("write-ahead log")));
  // The refused attachments must leave the owner able to write; this row is looked for after the
  // reopening.
  run(**owner, "INSERT INTO t VALUES (2)");
  (void)(*owner)->close();
  owner->reset();
  (void)other->close();
  other.reset();

  // Both sessions are closed and let go before this, so the file is opened afresh and what it
  // holds comes from disk.
  file_profile.read_only = true;
  auto reopened = DuckDbSession::open(file_profile);
  ASSERT_THAT(reopened, IsOk());
  auto sum = (*reopened)->execute("SELECT sum(id)::VARCHAR FROM t", {}, 10, 0);
  ASSERT_THAT(sum, IsOk());
  // 1 + 2 = 3: the row written before the refused attachments and the one written after them have
  // both survived.
  EXPECT_EQ(sum->rows[0][0].to_text(), "3");
  (void)(*reopened)->close();
  reopened->reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zv::engines::duckdb
