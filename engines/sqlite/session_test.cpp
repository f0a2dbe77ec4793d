/*
 * Runs a SQLite session, and the query thread type on its own, against temporary files and
 * in-memory databases. Most tests share a fixture that seeds an eleven-row table and opens a
 * session on it. A result opened by execute is continued by fetch_more until has_more turns false,
 * a fetch fails or a newer statement closes it, and much of the testing is about that life cycle.
 * What reached the disk is read back by path, not through the session that wrote it. Several tests
 * depend on real elapsed time, on a second thread calling cancel, or on how many named threads are
 * alive.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <sqlite3.h>

#include "core/dialect/dialect.h"
#include "core/query_result.h"
#include "engines/sqlite/adapter.h"
#include "engines/sqlite/query_thread_internal.h"
#include "engines/sqlite/session.h"
#include "engines/sqlite/test_support.h"
#include "testing/matchers.h"

namespace zv::engines::sqlite {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using zv::testing::ErrorIs;
using zv::testing::IsOk;
using namespace zv::engines::sqlite::testing;
using core::ErrorKind;

// The recursion has neither a WHERE nor a LIMIT, so the count never completes and not even a first
// row comes. A statement like this ends only when something stops it.
constexpr const char* kEndless =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";

// Gives a statement that answers one row, n, after work that grows with n, so the caller sets the
// run time through it. For n = 3 the recursion yields 1, 2 and 3, then stops because 3 < 3 is
// false. An n below 1 still counts the seed row.
std::string counting_to(long n) {
  return "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " +
         std::to_string(n) + ") SELECT count(*) FROM c";
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.file("t.db");
    // Ids 1 to 11 with texts v1 to v11: one row more than the page of ten used below, so such a
    // page has exactly one row left behind it.
    run_sql(path, "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"
                  "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 11) "
                  "INSERT INTO t SELECT x, 'v' || x FROM c;");
    session = open_session(path);
    // A fatal failure in SetUp keeps the test body from running, so the tests can use the pointer
    // without checking it.
    ASSERT_TRUE(session);
  }
  // Members are destroyed in reverse order, so the session goes before the directory that holds
  // its database file. Keep this declaration first.
  TempDir dir;
  std::string path;
  std::shared_ptr<SqliteSession> session;
};

TEST_F(SessionTest, PagesWithOneLookAheadRow) {
  // The third argument is the page size and the last is the timeout in seconds; the tests pass 0
  // where no time limit should step in.
  auto first = session->execute("SELECT id FROM t ORDER BY id", {}, 10, 0);
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(first->rows.size(), 10u);
  EXPECT_TRUE(first->has_more);
  EXPECT_EQ(first->command, "SELECT");
  // A SELECT has no count at all, which is different from a write that changed 0 rows.
  EXPECT_EQ(first->affected, std::nullopt);
  auto rest = session->fetch_more(100);
  ASSERT_THAT(rest, IsOk());
  ASSERT_EQ(rest->rows.size(), 1u);
  EXPECT_EQ(rest->rows[0][0], core::Cell::number("11"));
  EXPECT_FALSE(rest->has_more);
  // The page that reported has_more as false also closed the result, so asking again is an error
  // and not an empty page.
  EXPECT_THAT(session->fetch_more(10),
              ErrorIs(ErrorKind::invalid_input,
                      "No more rows: the result was closed by a newer query."));

  // Exactly `limit` rows keep nothing open.
  auto exact = session->execute("SELECT id FROM t", {}, 11, 0);
  // With a limit of 11 the look-ahead finds no twelfth row, which settles has_more without a
  // further fetch.
  ASSERT_THAT(exact, IsOk());
  EXPECT_FALSE(exact->has_more);
  EXPECT_THAT(session->fetch_more(1), ErrorIs(ErrorKind::invalid_input, HasSubstr("No more rows")));
}

// What a run of pages answered: rows per page, whether more were announced,
// and the first error, if any.
struct Paged {
  std::vector<std::size_t> sizes;
  std::vector<core::Row> rows;
  // Drives the loop in page_through, and after a failed fetch it still holds the value of the last
  // good page.
  bool last_has_more = false;
  // Set by the call that failed; the pages before it stay in sizes and rows.
  std::optional<core::Error> error;
};

// Reads a whole result, using limits in order and repeating the last one until has_more is false.
// The list must not be empty, since at(0) throws on an empty vector. An error ends the run and is
// returned with the pages gathered so far.
Paged page_through(SqliteSession& s, const std::string& sql, std::vector<std::uint32_t> limits) {
  Paged out;
  auto first = s.execute(sql, {}, limits.at(0), 0);
  if (!first) {
    out.error = first.error();
    return out;
  }
  // The size is noted before the next line moves the rows away.
  out.sizes.push_back(first->rows.size());
  out.rows = std::move(first->rows);
  out.last_has_more = first->has_more;
  for (std::size_t i = 1; out.last_has_more; ++i) {
    // For limits {3, 1}, i = 1 takes 1 and so does each later page, because min(i, 1) stays at 1.
    auto page = s.fetch_more(limits[std::min(i, limits.size() - 1)]);
    if (!page) {
      out.error = page.error();
      break;
    }
    out.sizes.push_back(page->rows.size());
    for (auto& r : page->rows) out.rows.push_back(std::move(r));
    out.last_has_more = page->has_more;
  }
  return out;
}

TEST_F(SessionTest, PagesCutWhereTheLimitsSayWhateverIsReadAhead) {
  ASSERT_THAT(session->execute("CREATE TABLE n(x INTEGER, label TEXT)", {}, 10, 0), IsOk());
  ASSERT_THAT(session->execute("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                               "WHERE x < 1000) INSERT INTO n SELECT x, 'row ' || x FROM c",
                               {}, 10, 0),
              IsOk());
  // The unpaged answer is the reference. The joined pages must equal it row by row, so a row lost
  // or doubled at a page border shows even where the sizes add up.
  auto whole = session->query("", "SELECT x, label FROM n ORDER BY x", {}, {});
  ASSERT_THAT(whole, IsOk());
  const struct {
    std::vector<std::uint32_t> limits;
    // The last size is what the earlier pages leave: 100 + 450 + 7 = 557, so a limit of 1000 gets
    // 443. In {999, 1} the second page ends exactly on row 1000 and must report no more, without
    // an empty third page.
    std::vector<std::size_t> sizes;
  } cases[] = {
      {{400}, {400, 400, 200}},
      {{1000}, {1000}},
      {{999, 1}, {999, 1}},
      {{100, 450, 7, 1000}, {100, 450, 7, 443}},
      {{500, 100, 600}, {500, 100, 400}},
      {{1, 998, 5}, {1, 998, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.limits));
    // A pause between pages lets the read-ahead run to its end.
    Paged p = page_through(*session, "SELECT x, label FROM n ORDER BY x", c.limits);
    EXPECT_FALSE(p.error);
    EXPECT_EQ(p.sizes, c.sizes);
    EXPECT_FALSE(p.last_has_more);
    EXPECT_EQ(p.rows, whole->rows);
  }
}

// Pages asked as text against the same pages asked as cells, the form and
// the limit changing between pages (rows read ahead in one form are taken by
// a page of the other): the same bytes but for the duration.
TEST_F(SessionTest, PagesAsTextAreThePagesAsCells) {
  // One column for each kind of value the two page forms must write alike: integer, real, text,
  // JSON and blob.
  ASSERT_THAT(
      session->execute("CREATE TABLE m(i INTEGER, r REAL, s TEXT, j JSON, b BLOB)", {}, 10, 0),
      IsOk());
  // The texts carry a quote, a tab and a non-ASCII character, and every third one is NULL. The
  // random blobs are stored once, so the repeated reads below see the same bytes.
  ASSERT_THAT(session->execute("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                               "WHERE x < 600) INSERT INTO m SELECT x, x / 4.0, "
                               "CASE WHEN x % 3 = 0 THEN NULL ELSE 'r\"' || x || char(9, 233) END, "
                               "'{\"x\":' || x || '}', CASE WHEN x % 5 = 0 THEN randomblob(40) "
                               "WHEN x % 5 = 1 THEN x'00ff' END FROM c",
                               {}, 10, 0),
              IsOk());
  // The byte ff can't occur in UTF-8, so row 7 holds text that is not valid. First pages are not
  // compared, so the limits {1, 1000}, which put row 7 on the second page, are what bring it into
  // the comparison.
  ASSERT_THAT(session->execute("UPDATE m SET s = CAST(x'61ff62' AS TEXT) WHERE i = 7", {}, 10, 0),
              IsOk());
  // Cuts from the last duration key to the end, so whatever follows that key is left out too.
  // Without the key, rfind gives npos and the page stays whole.
  auto without_duration = [](std::string_view page) {
    return std::string(page.substr(0, page.rfind(",\"duration_ms\":")));
  };
  const std::vector<std::vector<std::uint32_t>> limit_runs = {
      {100}, {100, 37, 250, 1, 400}, {1, 1000}};
  // Indexed by page number modulo length. Page 0 always comes from execute as cells, so {true,
  // false} makes page 1 cells and page 2 text. The first entry, all cells, is the reference run.
  const std::vector<std::vector<bool>> forms = {
      {false}, {true}, {true, false}, {false, true, true}};
  for (const auto& limits : limit_runs) {
    std::vector<std::vector<std::string>> runs;
    for (const auto& as_text : forms) {
      std::vector<std::string> pages;
      auto first = session->execute("SELECT * FROM m ORDER BY i", {}, limits[0], 0);
      ASSERT_THAT(first, IsOk());
      bool more = first->has_more;
      for (std::size_t i = 1; more; ++i) {
        // A pause between pages lets the read-ahead run.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const std::uint32_t limit = limits[std::min(i, limits.size() - 1)];
        // Both branches advance the same open result, so a text page may have to use rows that
        // were read ahead as cells, and the other way round.
        if (as_text[i % as_text.size()]) {
          auto page = session->fetch_more_json(limit);
          ASSERT_THAT(page, IsOk());
          pages.push_back(without_duration(page->json));
          more = page->has_more;
        } else {
          auto page = session->fetch_more(limit);
          ASSERT_THAT(page, IsOk());
          pages.push_back(without_duration(core::to_json(*page)));
          more = page->has_more;
        }
      }
      runs.push_back(std::move(pages));
    }
    // Whole vectors are compared, so the number of pages and the places where they are cut must
    // agree as well as the bytes.
    for (std::size_t i = 1; i < runs.size(); ++i) {
      EXPECT_EQ(runs[i], runs[0]) << ::testing::PrintToString(limits) << " form " << i;
    }
  }
}

TEST_F(SessionTest, AFailingRowFailsThePageThatReachesIt) {
  // Row 5 fails to compute; the pages before it are whole.
  const std::string sql =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 10) "
      "SELECT CASE WHEN x = 5 THEN json('not json') ELSE x END FROM c";
  // A page of n rows is answered only once row n + 1 has been tried. With {3, 1} the first page
  // holds rows 1 to 3 and looks at row 4; the second holds row 4, needs row 5 and fails, which
  // leaves the sizes {3}.
  const struct {
    std::vector<std::uint32_t> limits;
    std::vector<std::size_t> sizes;  // pages answered before the failure
  } cases[] = {
      {{2}, {2}},        // the second page needs row 5 to tell has_more
      {{1}, {1, 1, 1}},  // the fourth page holds row 4 and needs row 5
      {{3, 1}, {3}},
      {{4}, {}},         // the first page needs row 5
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.limits));
    Paged p = page_through(*session, sql, c.limits);
    EXPECT_EQ(p.sizes, c.sizes);
    ASSERT_TRUE(p.error);
    EXPECT_THAT(p.error->message, HasSubstr("malformed JSON"));
    // The failure closed the result: a further fetch reports that nothing is open and doesn't
    // repeat the JSON error.
    EXPECT_THAT(session->fetch_more(10), ErrorIs(ErrorKind::invalid_input, HasSubstr("No more rows")));
  }
}

// Each zero byte becomes two hex digits, so zeroblob(100000) gives 200,000 characters. The letter
// put in their place needs no JSON escape, which keeps the size of a page close to the size of its
// texts.
TEST_F(SessionTest, WideRowPagesStayUnderTheByteBound) {
  // 30 rows of eight 200,000-byte texts: about 1.6 MB a row, 48 MB in all.
  const std::string sql =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 30), "
      "w(x, t) AS (SELECT x, x || replace(hex(zeroblob(100000)), '0', 'w') FROM c) "
      "SELECT x, t, t AS b, t AS c, t AS d, t AS e, t AS f, t AS g, t AS h FROM w";
  std::size_t rows = 0;
  std::vector<std::size_t> sizes;
  auto first = session->execute(sql, {}, 1000, 0);
  ASSERT_THAT(first, IsOk());
  ASSERT_TRUE(first->has_more);
  EXPECT_LE(core::to_json(*first).size(), core::kMaxPageBytes);
  sizes.push_back(first->rows.size());
  rows += first->rows.size();
  // The first page already said that more rows follow, so the loop fetches before it tests.
  for (bool more = true; more;) {
    auto page = session->fetch_more(1000);
    ASSERT_THAT(page, IsOk());
    EXPECT_LE(core::to_json(*page).size(), core::kMaxPageBytes);
    sizes.push_back(page->rows.size());
    rows += page->rows.size();
    more = page->has_more;
  }
  EXPECT_EQ(rows, 30u);
  // The limit of 1000 would take all 30 rows, so the byte bound makes the cuts. Ten rows are about
  // 16 MB and fit; an eleventh would bring the page to about 17.6 MB.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{10, 10, 10}));
}

// Seventy texts of 250,000 bytes make a row of about 17.5 MB. The page has to take that row
// anyway: if the bound could leave a page empty, paging would never move forward.
TEST_F(SessionTest, ARowLargerThanTheByteBoundIsAPageAlone) {
  // 70 columns of 250,000 bytes: one row passes the bound by itself.
  std::string columns = "t";
  // Column t is already in the list, so counting from 1 adds 69 aliases and makes 70 columns.
  for (int i = 1; i < 70; ++i) columns += ", t AS c" + std::to_string(i);
  const std::string sql =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3), "
      "w(t) AS (SELECT replace(hex(zeroblob(125000)), '0', 'r') FROM c) SELECT " + columns + " FROM w";
  Paged p = page_through(*session, sql, {100});
  EXPECT_FALSE(p.error);
  EXPECT_EQ(p.sizes, (std::vector<std::size_t>{1, 1, 1}));
}

TEST_F(SessionTest, ANewStatementStopsAnEndlessReadAhead) {
  // After its first page the rest of this result never comes: the read-ahead
  // would step forever looking for the row after the next page.
  const std::string sql =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c WHERE x <= 2";
  // Row 1 fills the page and row 2, seen as the look-ahead, makes has_more true. The next page
  // would hold row 2 and wait for a row 3 that the outer WHERE never lets through.
  auto first = session->execute(sql, {}, 1, 0);
  ASSERT_THAT(first, IsOk());
  ASSERT_TRUE(first->has_more);
  // Must stop the read-ahead and not wait for it; otherwise this call would never return.
  auto next = session->execute("SELECT count(*) FROM t", {}, 10, 0);
  ASSERT_THAT(next, IsOk());
  EXPECT_EQ(next->rows.at(0).at(0), core::Cell::number("11"));

  // The statement's timeout bounds the page read ahead as it bounds a fetch;
  // the user's cancel finds nothing running between pages.
  ASSERT_TRUE(session->execute(sql, {}, 1, 1)->has_more);
  EXPECT_FALSE(session->cancel_running());
  // No timeout is passed here: the 1 s given to execute still applies to the pages that follow.
  EXPECT_THAT(session->fetch_more(1),
              ErrorIs(ErrorKind::timeout, "The statement ran longer than 1 s and was stopped."));

  // A fetch that waits for the read-ahead can be cancelled like any fetch.
  ASSERT_TRUE(session->execute(sql, {}, 1, 0)->has_more);
  // The cancel answers false until the fetch is under way, so the loop below repeats it until one
  // lands. A single early call could miss and leave get() waiting forever.
  auto waiting = std::async(std::launch::async, [&] { return session->fetch_more(1); });
  while (!session->cancel_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_THAT(waiting.get(), ErrorIs(ErrorKind::cancelled, ::testing::_));

  // Closing the session stops it as well.
  ASSERT_TRUE(session->execute(sql, {}, 1, 0)->has_more);
  EXPECT_THAT(session->close(), IsOk());
}

TEST_F(SessionTest, NewerStatementClosesTheOpenResult) {
  // Two of eleven rows are taken, so this result is still open when the next statement arrives.
  ASSERT_TRUE(session->execute("SELECT id FROM t ORDER BY id", {}, 2, 0)->has_more);
  // Ten rows in descending order run from id 11 to id 2, which leaves id 1 for the next page.
  auto second = session->execute("SELECT v FROM t ORDER BY id DESC", {}, 10, 0);
  ASSERT_TRUE(second->has_more);
  auto page = session->fetch_more(5);
  ASSERT_THAT(page, IsOk());
  EXPECT_EQ(page->rows[0][0], core::Cell::text("v1"));  // the second statement's last row
  ASSERT_TRUE(session->execute("SELECT id FROM t", {}, 2, 0)->has_more);
  // An UPDATE returns no rows, yet it closes the open SELECT just as another query would.
  ASSERT_THAT(session->execute("UPDATE t SET v = 'x' WHERE id < 4", {}, 10, 0), IsOk());
  EXPECT_THAT(session->fetch_more(5), ErrorIs(ErrorKind::invalid_input, HasSubstr("No more rows")));
}

// Another program's write to the file, refused at once while anything holds it.
bool writes_at_once(const std::string& path, const std::string& sql) {
  // A connection opened this way has no busy timeout, so a lock held elsewhere fails the write
  // immediately and no wait hides it. Any other SQL error gives false as well.
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return rc == SQLITE_OK;
}

TEST_F(SessionTest, AnOpenResultThatFitsInMemoryLeavesTheFileFree) {
  // Ids 12 to 2000 join the eleven from SetUp, so a first page of 500 leaves 1,500 rows to be read
  // ahead.
  run_sql(path, "WITH RECURSIVE c(x) AS (SELECT 12 UNION ALL SELECT x + 1 FROM c WHERE x < 2000) "
                "INSERT INTO t SELECT x, 'v' || x FROM c;");
  auto first = session->execute("SELECT id, v FROM t ORDER BY id", {}, 500, 0);
  ASSERT_THAT(first, IsOk());
  ASSERT_TRUE(first->has_more);
  // The rest is read into memory after the first page and the statement
  // finished: another program then writes (and so reads) the file at once.
  bool written = false;
  // The read-ahead finishes at a moment the test can't observe, so the write is retried, with 10
  // ms between up to 1,000 tries, before the file counts as held.
  for (int i = 0; i < 1000 && !written; ++i) {
    written = writes_at_once(path, "UPDATE t SET v = 'outside' WHERE id = 1999");
    if (!written) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(written) << "the open result still holds the file";
  // The session's own save does not wait for its own result either.
  const auto start = std::chrono::steady_clock::now();
  // The leading 1 is the number of rows the statement must change. The save runs while the SELECT
  // still has pages to give.
  ASSERT_THAT(session->execute_batch("", {{1, "UPDATE t SET v = 'saved' WHERE id = 2", {}}}), IsOk());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // The pages still come, whole and in order, as the statement read them.
  std::vector<core::Row> rows = first->rows;
  bool more = true;
  while (more) {
    auto page = session->fetch_more(500);
    ASSERT_THAT(page, IsOk());
    rows.insert(rows.end(), page->rows.begin(), page->rows.end());
    more = page->has_more;
  }
  ASSERT_EQ(rows.size(), 2000u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i][0], core::Cell::number(std::to_string(i + 1)));
  }
  // Index 1998 is id 1999, which the outside write has already changed in the file. The old text
  // shows that the page was served from rows read before that write.
  EXPECT_EQ(rows[1998][1], core::Cell::text("v1999"));
  EXPECT_EQ(scalar(path, "SELECT v FROM t WHERE id = 2"), "saved");
}

// The subquery on t makes the statement read the file and so keep a lock on it, which the
// recursion alone would not. Its LIMIT 1 keeps the join from multiplying the 100,000 rows of about
// 1,000 bytes each.
TEST_F(SessionTest, ASaveBlockedByTheSessionsOwnLargeResultSaysSo) {
  // About 100 MB of rows, more than is kept in memory: the statement stays open.
  const std::string sql =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 100000) "
      "SELECT x, printf('%.1000c', 'a') FROM c, (SELECT id FROM t LIMIT 1)";
  ASSERT_TRUE(session->execute(sql, {}, 500, 0)->has_more);
  auto saved = session->execute_batch("", {{1, "UPDATE t SET v = 'saved' WHERE id = 2", {}}});
  ASSERT_FALSE(saved);
  // The action is optional; value_or turns a missing one into a failed match.
  EXPECT_THAT(saved.error().action.value_or(""), HasSubstr("A result of this connection's Query tab is still open"));
  // Once it is closed, the save goes through.
  ASSERT_THAT(session->execute("SELECT 1", {}, 10, 0), IsOk());
  EXPECT_THAT(session->execute_batch("", {{1, "UPDATE t SET v = 'saved' WHERE id = 2", {}}}), IsOk());
}

TEST_F(SessionTest, AffectedCounts) {
  // Parameters are passed as strings, yet "3" must compare as a number with the integer id, so
  // rows 1 to 3 change.
  auto update = session->execute("UPDATE t SET v = ?1 WHERE id <= ?2", {"n", "3"}, 10, 0);
  ASSERT_THAT(update, IsOk());
  EXPECT_EQ(update->affected, 3u);
  EXPECT_TRUE(update->columns.empty());
  EXPECT_EQ(update->command, "UPDATE");
  // A schema change reports no count, not 0.
  auto create = session->execute("CREATE TABLE u(a)", {}, 10, 0);
  EXPECT_EQ(create->affected, std::nullopt);
  // With RETURNING, a write gives rows and a count together.
  auto returning = session->execute("INSERT INTO u VALUES (1), (2) RETURNING a", {}, 10, 0);
  ASSERT_THAT(returning, IsOk());
  EXPECT_EQ(returning->rows.size(), 2u);
  EXPECT_EQ(returning->affected, 2u);
  EXPECT_THAT(session->execute("SELECT ?1", {"a", "b"}, 10, 0),
              ErrorIs(ErrorKind::invalid_input,
                      "Wrong number of parameters passed to query. Got 2, needed 1"));
  // Text after the first statement is refused if it is another statement; the trailing comment in
  // the next check is accepted.
  EXPECT_THAT(session->execute("SELECT 1; SELECT 2", {}, 10, 0),
              ErrorIs(ErrorKind::invalid_input, "Multiple statements provided"));
  EXPECT_THAT(session->execute("SELECT 1; -- done", {}, 10, 0), IsOk());
}

TEST_F(SessionTest, TimeoutAndCancel) {
  EXPECT_THAT(session->execute(kEndless, {}, 10, 1),
              ErrorIs(ErrorKind::timeout, "The statement ran longer than 1 s and was stopped."));

  // The timed-out statement must be gone by now, or this cancel would find it and answer true.
  EXPECT_FALSE(session->cancel_running());
  auto running = std::async(std::launch::async, [&] { return session->execute(kEndless, {}, 10, 0); });
  while (!session->cancel_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_THAT(running.get(), ErrorIs(ErrorKind::cancelled, ::testing::_));
  // The cancel must not carry over to the next statement.
  EXPECT_THAT(session->execute("SELECT 1", {}, 10, 0), IsOk());
}

// SQLite ignores an interrupt that comes before the statement steps; the
// cancel still stops it. Counting runs about a second, so the statement ends
// either way, cancelled or not.
TEST(QueryThreadTest, ACancelBeforeTheFirstStepStillStops) {
  auto db = open_connection(":memory:", kFlagsReadWrite, false);
  ASSERT_THAT(db, IsOk());
  auto thread = QueryThread::start(std::move(db).value());
  ASSERT_THAT(thread, IsOk());
  // Borrowed from the result above, which owns the thread and has to live as long as this pointer
  // is used.
  QueryThread* t = thread.value().get();
  bool answered = false;
  // Runs inside execute, after the statement is armed and before its first step, so the cancel
  // falls in that gap on every run without depending on timing.
  t->set_after_arm_for_testing([t, &answered] { answered = t->cancel(); });
  EXPECT_THAT(t->execute(counting_to(20'000'000), {}, 10, 0),
              ErrorIs(ErrorKind::cancelled, ::testing::_));
  EXPECT_TRUE(answered);
  // Left in place, the hook would cancel the next statement too.
  t->set_after_arm_for_testing({});
  // The stop belonged to that statement only.
  EXPECT_THAT(t->execute("SELECT 1", {}, 10, 0), IsOk());
}

// The read-ahead's budget counts what held rows cost, not their JSON: a
// million one-number rows (about 10 MB of JSON, over 100 MB held) are not all
// read ahead, and every row still comes, in order, when asked for.
TEST(QueryThreadTest, TheReadAheadHoldsNoMoreThanItsBudget) {
  // Outlive the thread, whose hook uses them.
  std::promise<void> rested;
  std::atomic<bool> once = false;
  auto db = open_connection(":memory:", kFlagsReadWrite, false);
  ASSERT_THAT(db, IsOk());
  auto thread = QueryThread::start(std::move(db).value());
  ASSERT_THAT(thread, IsOk());
  QueryThread* t = thread.value().get();
  t->set_read_ahead_rested_for_testing([&] {
    // The hook can run more than once and a promise throws if it is set twice. exchange returns
    // the old value, which is false just the first time.
    if (!once.exchange(true)) rested.set_value();
  });
  constexpr long kRows = 1'000'000;
  auto first = t->execute("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT " +
                              std::to_string(kRows) + ") SELECT x FROM c",
                          {}, 1000, 0);
  ASSERT_THAT(first, IsOk());
  ASSERT_TRUE(first->has_more);
  // The wait is bounded, so a read-ahead that never comes to rest fails the test and doesn't hang
  // it.
  ASSERT_EQ(rested.get_future().wait_for(std::chrono::minutes(2)), std::future_status::ready);
  // Still holding the file at rest means the read-ahead stopped at its budget with rows left to
  // step.
  EXPECT_TRUE(t->holds_file()) << "the whole result was read ahead into memory";
  // The number the next page must begin with: 1,001 after the first page of 1,000, then 101,001 if
  // a full page of 100,000 follows.
  long next = static_cast<long>(first->rows.size()) + 1;
  bool more = true;
  while (more) {
    auto page = t->fetch_more(100'000);
    ASSERT_THAT(page, IsOk());
    // An empty page would make front() undefined, and repeated ones would keep the loop from
    // ending.
    ASSERT_FALSE(page->rows.empty());
    ASSERT_EQ(page->rows.front().at(0), core::Cell::number(std::to_string(next)));
    next += static_cast<long>(page->rows.size());
    more = page->has_more;
  }
  EXPECT_EQ(next, kRows + 1);
  EXPECT_FALSE(t->holds_file());
  t->set_read_ahead_rested_for_testing({});
}

// The watchdog sleeps until the earliest deadline it knows; a shorter one
// that comes after a long one must still wake it.
TEST_F(SessionTest, AShortDeadlineAfterALongOneStillStops) {
  // Ends quickly but brings in a deadline an hour away. A watchdog asleep until then would leave
  // the endless statement below running.
  ASSERT_THAT(session->execute("SELECT 1", {}, 10, 3600), IsOk());
  EXPECT_THAT(session->execute(kEndless, {}, 10, 1),
              ErrorIs(ErrorKind::timeout, "The statement ran longer than 1 s and was stopped."));
}

TEST(QueryThreadTest, AStatementOnAnIdleThreadRunsOnTheCaller) {
  auto db = open_connection(":memory:", kFlagsReadWrite, false);
  ASSERT_THAT(db, IsOk());
  auto thread = QueryThread::start(std::move(db).value());
  ASSERT_THAT(thread, IsOk());
  QueryThread* t = thread.value().get();
  std::thread::id ran_on;
  // A default-constructed thread id matches no running thread, so the comparison below also fails
  // if the hook never ran.
  t->set_after_arm_for_testing([&ran_on] { ran_on = std::this_thread::get_id(); });
  auto r = t->execute("SELECT 1", {}, 10, 0);
  EXPECT_THAT(r, IsOk());
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  // ran_on is declared after the thread and so destroyed before it; the hook that refers to it is
  // removed first.
  t->set_after_arm_for_testing({});
}

TEST_F(SessionTest, LateWatchdogNeverStopsTheNextStatement) {
  // Size B to run about two seconds here, past A's one-second deadline.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_THAT(session->execute(counting_to(1'000'000), {}, 10, 0), IsOk());
  const double per_million =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Scales the measured time to two seconds: at 0.05 s per million, n is 40 million. The floor of
  // 1e-4 avoids a division by zero and caps n at 20 billion.
  const long n = static_cast<long>(2.0 / std::max(per_million, 1e-4) * 1'000'000);

  // Finishes long before its 1 s deadline, which then passes while B runs. A watchdog that stopped
  // whatever was running at that moment would end B with a timeout.
  ASSERT_THAT(session->execute("SELECT 1", {}, 10, 1), IsOk());  // A
  // B's own limit is far off: a busy machine may stretch its two seconds.
  auto b = session->execute(counting_to(n), {}, 10, 60);
  EXPECT_THAT(b, IsOk());
}

TEST_F(SessionTest, OneWatchdogWhateverTheScript) {
  // Each statement sets its own deadline, so a thread made for each timeout would show in the
  // counts below.
  for (int i = 0; i < 30; ++i) ASSERT_THAT(session->execute("SELECT 1", {}, 10, 5), IsOk());
  EXPECT_EQ(threads_named("sqlite-watchdog"), 1);
  EXPECT_EQ(threads_named("sqlite-query"), 1);
}

TEST_F(SessionTest, CloseEndsTheThread) {
  auto other = open_session(":memory:");
  // The fixture's session and this one have a query thread each.
  ASSERT_EQ(threads_named("sqlite-query"), 2);
  ASSERT_THAT(other->close(), IsOk());
  EXPECT_EQ(threads_named("sqlite-query"), 1);
  EXPECT_THAT(other->execute("SELECT 1", {}, 10, 0),
              ErrorIs(ErrorKind::invalid_input, "The session is closed."));
  other.reset();
  session.reset();
  // Read with no wait after the reset, so the threads must have ended by the time the session is
  // released. The watchdog goes too once no session is left.
  EXPECT_EQ(threads_named("sqlite-query"), 0);
  EXPECT_EQ(threads_named("sqlite-watchdog"), 0);
}

TEST_F(SessionTest, ReadOnlyRefusesWritesBeforeRunning) {
  auto ro = open_session(path, /*read_only=*/true);
  auto refused = ro->execute("DELETE FROM t", {}, 10, 0);
  ASSERT_THAT(refused, ErrorIs(ErrorKind::permission, "This connection is read-only."));
  EXPECT_EQ(refused.error().action, "Edit the connection and turn off Read-only to change data.");
  EXPECT_THAT(ro->execute("SELECT count(*) FROM t", {}, 10, 0), IsOk());
  // The library refuses too, for a write the statement check lets through.
  EXPECT_THAT(ro->query("", "DELETE FROM t", {}, {}), ErrorIs(ErrorKind::permission, ::testing::_));
  // Read by path: both refusals left the eleven rows in place.
  EXPECT_EQ(scalar(path, "SELECT count(*) FROM t"), "11");
}

TEST_F(SessionTest, CompileErrorsCarryAnExcerptNotTheStatement) {
  const std::string filler(8'000'000, ' ');
  // The error sits behind eight million spaces, so a message that quoted the statement from its
  // start would be huge or would miss the faulty part.
  const std::string sql = "SELECT 1 FROM t WHERE " + filler + "id = = 2";
  auto failed = session->execute(sql, {}, 10, 0);
  ASSERT_THAT(failed, ErrorIs(ErrorKind::syntax, HasSubstr("syntax error")));
  EXPECT_LT(failed.error().message.size(), 200u);
  EXPECT_THAT(failed.error().message, HasSubstr("id = = 2"));
  EXPECT_EQ(failed.error().code, std::nullopt);
  ASSERT_TRUE(failed.error().position);
  // Counts from 0 in the whole statement, not in the excerpt: 22 characters before the filler,
  // 8,000,000 spaces and 5 for "id = " put the second equals sign at 8,000,027.
  EXPECT_EQ(*failed.error().position, sql.find("= 2"));
}

TEST(SqliteOpenTest, MemorySessionsAreIsolatedAndShareTheirConnections) {
  // The spaces around the name must not turn it into a file name.
  auto a = open_session("  :memory: ");
  auto b = open_session(":memory:");
  ASSERT_THAT(a->execute("CREATE TABLE only_a(x)", {}, 10, 0), IsOk());
  EXPECT_THAT(b->execute("SELECT * FROM only_a", {}, 10, 0),
              ErrorIs(ErrorKind::not_found, HasSubstr("no such table")));
  // SQLite gives each plain :memory: connection a database of its own, so the listing sees only_a
  // only if the session's connections share one.
  auto tables = a->list_children(core::ObjectRef{core::ObjectKind::database, "main", {}, "main", {}});
  ASSERT_THAT(tables, IsOk());
  ASSERT_EQ(tables->size(), 1u);
  EXPECT_EQ((*tables)[0].object.name, "only_a");
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(a->info().version.rfind("SQLite 3.", 0), 0u);
  EXPECT_EQ(a->info().database, "main");
  EXPECT_EQ(a->info().tls, std::nullopt);
}

TEST(SqliteOpenTest, FilesThatCannotOpen) {
  TempDir dir;
  const std::string text = dir.file("notes.txt");
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // open.
  std::ofstream(text) << "these are not the pages of a database, just some text to read\n";
  auto r = SqliteSession::open(profile(text));
  ASSERT_THAT(r, ErrorIs(ErrorKind::storage, ::testing::_));
  EXPECT_EQ(r.error().action, "Choose a SQLite database file.");

  const std::string missing = dir.file("missing.db");
  EXPECT_THAT(SqliteSession::open(profile(missing, true)),
              ErrorIs(ErrorKind::storage, missing + " does not exist."));
  EXPECT_THAT(SqliteSession::open(profile(dir.file("no/such/folder.db"))),
              ErrorIs(ErrorKind::storage, HasSubstr("The folder of")));
  // Neither an open that fails nor the check before it may leave a new file behind.
  EXPECT_FALSE(std::filesystem::exists(missing));

  // Testing a profile never creates its file; connecting does.
  SqliteAdapter adapter;
  core::ConnectionRequest request;
  request.profile = std::make_shared<core::ConnConfig>(profile(missing));
  auto tested = adapter.test(request);
  ASSERT_THAT(tested, ErrorIs(ErrorKind::storage, missing + " does not exist."));
  EXPECT_THAT(*tested.error().action, HasSubstr("Connecting creates it"));
  // The code sets a file that is merely not there yet apart from other storage errors.
  EXPECT_EQ(tested.error().code, "NEW_FILE");
  EXPECT_FALSE(std::filesystem::exists(missing));
  ASSERT_THAT(adapter.connect(request), IsOk());
  EXPECT_TRUE(std::filesystem::exists(missing));
  // The same profile now passes, because connecting has created the file.
  EXPECT_THAT(adapter.test(request), IsOk());
}

TEST(SqliteOpenTest, HostileSchemaFeaturesAreOff) {
  TempDir dir;
  auto s = open_session(dir.file("h.db"));
  // At 0, functions that aren't marked innocuous can't be called from views, triggers and similar
  // parts of the schema.
  auto trusted = s->query("", "PRAGMA trusted_schema", {}, {});
  ASSERT_THAT(trusted, IsOk());
  EXPECT_EQ(trusted->rows[0][0], core::Cell::number("0"));
  EXPECT_THAT(s->execute("SELECT load_extension('/nonexistent/ext')", {}, 10, 0),
              ErrorIs(ErrorKind::server, HasSubstr("not authorized")));
  // Defensive mode: even with writable_schema the catalog cannot be edited.
  ASSERT_THAT(s->execute("CREATE TABLE a(x)", {}, 10, 0), IsOk());
  ASSERT_THAT(s->execute("PRAGMA writable_schema = ON", {}, 10, 0), IsOk());
  EXPECT_FALSE(s->execute("UPDATE sqlite_master SET sql = 'x' WHERE name = 'a'", {}, 10, 0));
}

TEST_F(SessionTest, AttachReachesEveryConnection) {
  const std::string other = dir.file("other.db");
  run_sql(other, "CREATE TABLE remote(x); INSERT INTO remote VALUES (1), (2);");
  // SQLite attaches a database to one connection only, so the listing, stream and batch below work
  // only if the attach is repeated wherever they run. The lower-case keyword and the bound file
  // name must be recognised as well.
  ASSERT_THAT(session->execute("attach ?1 AS extra", {other}, 10, 0), IsOk());
  auto roots = session->list_children(std::nullopt);
  ASSERT_THAT(roots, IsOk());
  ASSERT_EQ(roots->size(), 2u);
  EXPECT_EQ((*roots)[1].object.name, "extra");
  EXPECT_FALSE((*roots)[1].current);

  struct Count : core::RowSink {
    std::size_t rows = 0;
    // Returning ok asks for the next batch; the rows are only counted.
    core::Status push_batch(std::span<const core::ColumnMeta>, std::vector<core::Row> r) override {
      rows += r.size();
      return core::ok();
    }
  } sink;
  EXPECT_THAT(session->stream("", "SELECT * FROM extra.remote", {}, sink), IsOk());
  EXPECT_EQ(sink.rows, 2u);
  EXPECT_THAT(session->execute_batch("", {{std::nullopt, "INSERT INTO extra.remote VALUES (3)", {}}}),
              IsOk());
  EXPECT_EQ(scalar(other, "SELECT count(*) FROM remote"), "3");
}

TEST_F(SessionTest, StreamBatchesAndSinkFailure) {
  ASSERT_THAT(session->execute("CREATE TABLE big(x)", {}, 10, 0), IsOk());
  // 2,049 rows are one more than a full batch of 2,048, so the last batch holds a single row.
  ASSERT_THAT(session->execute("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                               "WHERE x < 2049) INSERT INTO big SELECT x FROM c",
                               {}, 10, 0),
              IsOk());
  struct Sizes : core::RowSink {
    std::vector<std::size_t> sizes;
    bool fail = false;
    core::Status push_batch(std::span<const core::ColumnMeta> c, std::vector<core::Row> r) override {
      EXPECT_EQ(c.size(), 1u);
      sizes.push_back(r.size());
      // An error from the sink ends the stream and comes back as the stream's own result.
      if (fail) return core::Error::cancelled("The transfer was cancelled.");
      return core::ok();
    }
  } sink;
  ASSERT_THAT(session->stream("", "SELECT x FROM big", {}, sink), IsOk());
  EXPECT_EQ(sink.sizes, (std::vector<std::size_t>{2048, 1}));
  sink.sizes.clear();
  ASSERT_THAT(session->stream("", "SELECT x FROM big WHERE x < 0", {}, sink), IsOk());
  // An empty result still pushes one batch without rows, and with it the sink receives the
  // columns.
  EXPECT_EQ(sink.sizes, (std::vector<std::size_t>{0}));
  sink.sizes.clear();
  sink.fail = true;
  EXPECT_THAT(session->stream("", "SELECT x FROM big", {}, sink),
              ErrorIs(ErrorKind::cancelled, "The transfer was cancelled."));
  // The stream stopped at the refused batch: the last row was never pushed.
  EXPECT_EQ(sink.sizes.size(), 1u);
}

TEST_F(SessionTest, BatchIsAllOrNothing) {
  // The first member is the number of rows a statement must change, and nullopt leaves it
  // unchecked. Id 999 matches none, so the second statement fails, the first is undone and the
  // DELETE has no effect.
  std::vector<core::BatchStatement> batch = {
      {std::nullopt, "UPDATE t SET v = 'changed' WHERE id = 1", {}},
      {1, "UPDATE t SET v = 'gone' WHERE id = ?1", {"999"}},
      {std::nullopt, "DELETE FROM t", {}},
  };
  auto r = session->execute_batch("", batch);
  ASSERT_THAT(r, ErrorIs(ErrorKind::constraint,
                         "Expected to change 1 row(s) but 0 matched. Nothing was saved; the row "
                         "may have been changed or deleted by someone else."));
  EXPECT_EQ(scalar(path, "SELECT v FROM t WHERE id = 1"), "v1");
  EXPECT_EQ(scalar(path, "SELECT count(*) FROM t"), "11");

  EXPECT_THAT(session->execute_batch("", {{std::nullopt, "SELECT 1", {}}}),
              ErrorIs(ErrorKind::invalid_input, HasSubstr("Execute returned results")));
  auto ok = session->execute_batch("", {{1, "UPDATE t SET v = 'one' WHERE id = 1", {}},
                                        {std::nullopt, "DELETE FROM t WHERE id > 100", {}}});
  ASSERT_THAT(ok, IsOk());
  // One count per statement, in order. The DELETE matches 0 rows and passes because it set no
  // expected number.
  EXPECT_EQ(*ok, (std::vector<std::uint64_t>{1, 0}));
  EXPECT_EQ(scalar(path, "SELECT v FROM t WHERE id = 1"), "one");
  auto ro = open_session(path, true);
  // Even an empty batch is refused, so the permission check doesn't depend on what the batch
  // holds.
  EXPECT_THAT(ro->execute_batch("", {}), ErrorIs(ErrorKind::permission, "This connection is read-only."));
}

TEST_F(SessionTest, QueryCutsCellsAtTheCallersLimits) {
  // The limits are 10 characters of text and 2 bytes of blob. The text keeps ten letters and is
  // flagged as cut; the blob reports its full size of 4 with just its first two bytes as hex.
  auto r = session->query("", "SELECT ?1, X'00112233'", {std::string(100, 'a')},
                          core::CellLimits{10, 2});
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->rows[0][0], core::Cell(core::Cell::Text{std::string(10, 'a'), true}));
  EXPECT_EQ(r->rows[0][1], core::Cell(core::Cell::Binary{4, "0011"}));
}

TEST_F(SessionTest, SessionOptionsAndParts) {
  // A session without settings refuses any name with an error and lists no options. Parts it
  // doesn't offer come back as null, so callers must test the pointer.
  EXPECT_THAT(session->set_session_option("journal_mode", "wal"),
              ErrorIs(ErrorKind::unsupported, "This connection has no setting `journal_mode`."));
  EXPECT_TRUE(session->session_options().empty());
  EXPECT_EQ(session->monitor(), nullptr);
  EXPECT_EQ(session->users(), nullptr);
  EXPECT_NE(session->file_ops(), nullptr);
  EXPECT_EQ(session->dialect().paging_clause("SELECT 1", false, 40, 20), "SELECT 1 LIMIT 20 OFFSET 40");
}

}  // namespace
}  // namespace zv::engines::sqlite
