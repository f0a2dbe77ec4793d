// The session over a scripted transport: paging, the kept result, scripts,
// cancel, time limits, streams and explain.

#include "engines/sqlite_http/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/dialect/dialect.h"
#include "testing/matchers.h"

namespace zv::engines::sqlite_http {
namespace {

using core::ErrorKind;
using ::testing::HasSubstr;
using zv::testing::ErrorIs;
using zv::testing::IsOk;

// Each row holds its own index, 0 to n - 1, in one INTEGER column, so a test can tell from a cell
// where a page began. With n = 0 the column is still there and only the rows are missing.
StatementResult numbers(std::size_t n) {
  StatementResult r;
  r.columns = {{"n", "INTEGER"}};
  r.rows.reserve(n);
  for (std::size_t i = 0; i < n; ++i) r.rows.push_back({StoredValue::of_integer(std::int64_t(i))});
  return r;
}

// One request as the transport received it. For a batch, `sql` holds only the first statement's
// text, or nothing when the batch is empty.
struct Call {
  std::string op;
  Timeout timeout;
  std::string sql;
};

// Answers each statement from `answer`; "hold" blocks until released or cancelled.
class ScriptedTransport final : public SqliteTransport {
 public:
  // Called after `mu` is released, so an answer may be slow or large without blocking `count`. Set
  // it before the statement that needs it.
  std::function<StatementResult(std::string_view)> answer = [](std::string_view) {
    return numbers(0);
  };
  // Left empty, `run_script` returns nullopt, which is how a server without a script mode looks to
  // the session.
  std::optional<std::vector<StatementResult>> script_answer;
  // Runs inside `execute` once the call is recorded and before the answer is made, with `mu` free,
  // so the hook may call back into the session.
  std::function<void()> on_execute;
  std::vector<Call> calls;
  // Guards `calls`, because the session runs its work on a thread of its own while the test thread
  // reads the list.
  std::mutex mu;
  std::atomic<bool> held{false};
  std::promise<void> release;
  // Shared, so more than one "hold" can wait on it. The promise is set once: after the first
  // cancel, a later "hold" returns without blocking.
  std::shared_future<void> released = release.get_future().share();

  core::Result<StatementResult> query(Timeout t, std::string_view sql, const Params&) override {
    {
      std::lock_guard lock(mu);
      calls.push_back({"query", t, std::string(sql)});
    }
    return answer(sql);
  }
  core::Result<StatementResult> execute(Timeout t, std::string_view sql, const Params&) override {
    {
      std::lock_guard lock(mu);
      calls.push_back({"execute", t, std::string(sql)});
    }
    if (on_execute) on_execute();
    if (sql == "hold") {
      // Set before the wait, so a test that sees `held` knows the statement has reached the
      // transport.
      held = true;
      released.wait();
    }
    return answer(sql);
  }
  // Reports one changed row for each statement and never fails, so `failed` is left untouched.
  core::Result<std::vector<std::uint64_t>> execute_batch(
      const std::vector<BatchStatement>& s, std::optional<std::size_t>* /*failed*/) override {
    std::lock_guard lock(mu);
    calls.push_back({"batch", std::nullopt, s.empty() ? "" : s[0].sql});
    return std::vector<std::uint64_t>(s.size(), 1);
  }
  std::optional<core::Result<std::vector<StatementResult>>> run_script(
      Timeout, const std::vector<std::string>&) override {
    if (!script_answer) return std::nullopt;
    return core::Result<std::vector<StatementResult>>(*script_answer);
  }
  // A second `set_value` on the same promise throws `future_error`. Swallowing it lets cancel be
  // called repeatedly, or with nothing held.
  void cancel() override {
    try {
      release.set_value();
    } catch (const std::future_error&) {
    }
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return calls.size();
  }
};

core::ServerInfo info_of(core::EngineKind kind, bool read_only = false) {
  core::ServerInfo i;
  i.engine = kind;
  i.database = "main";
  i.read_only = read_only;
  return i;
}

// The test and the session share one transport, so a test can change `answer` between statements
// and inspect `calls` afterwards.
struct Fixture {
  std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
  std::shared_ptr<HttpSqliteSession> session;
  explicit Fixture(core::EngineKind kind = core::EngineKind::libsql, bool read_only = false) {
    session = std::make_shared<HttpSqliteSession>(info_of(kind, read_only), transport);
  }
};

// The caller asks for 250,000 rows at a time, but a page stops at 100,000, so the result arrives
// as 100,000, 100,000 and 50,000 rows.
TEST(HttpSqliteSession, PagesALargeResultAndKeepsNothingAfterTheLastPage) {
  Fixture f;
  f.transport->answer = [](std::string_view) { return numbers(250'000); };
  auto first = f.session->execute("SELECT n FROM t", {}, 250'000, 0);
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(first->rows.size(), 100'000u);
  EXPECT_TRUE(first->has_more);
  EXPECT_EQ(first->command, "SELECT");
  EXPECT_FALSE(first->affected);
  EXPECT_TRUE(first->columns[0].numeric);
  // query and stream in between leave the kept result alone.
  ASSERT_THAT(f.session->query("main", "SELECT 1", {}, {}), IsOk());
  auto second = f.session->fetch_more(250'000);
  ASSERT_THAT(second, IsOk());
  EXPECT_EQ(second->rows.size(), 100'000u);
  // Rows carry their index, so a second page starting at 100,000 proves that no row was skipped or
  // repeated at the boundary.
  EXPECT_EQ(second->rows.front()[0],
            sqlite::sqlite_value_to_cell(StoredValue::of_integer(100'000).view(), "INTEGER",
                                         std::nullopt, std::nullopt));
  auto third = f.session->fetch_more(250'000);
  ASSERT_THAT(third, IsOk());
  EXPECT_EQ(third->rows.size(), 50'000u);
  EXPECT_FALSE(third->has_more);
  EXPECT_THAT(f.session->fetch_more(10), ErrorIs(ErrorKind::invalid_input,
                                                 "No more rows: the result was closed by a "
                                                 "newer query."));
  // Exactly one page keeps nothing.
  f.transport->answer = [](std::string_view) { return numbers(5); };
  // Five rows under a limit of five is the boundary case: the page is full, yet `has_more` must be
  // false and nothing may stay behind.
  auto one = f.session->execute("SELECT n FROM t", {}, 5, 0);
  ASSERT_THAT(one, IsOk());
  EXPECT_FALSE(one->has_more);
  EXPECT_THAT(f.session->fetch_more(10), ErrorIs(ErrorKind::invalid_input, HasSubstr("No more")));
}

TEST(HttpSqliteSession, KeptPagesAreExactlyTheRowsInOrderWhateverTheirValues) {
  // Every value type, NULLs, unicode, a value past the page's text limit and
  // an empty text, over pages of odd sizes: each page must equal the cells the
  // answer's rows make directly.
  StatementResult r;
  r.columns = {{"i", "INTEGER"}, {"x", ""}, {"t", "TEXT"}, {"b", "BLOB"}, {"j", "JSON"}};
  // 5,000 characters over the limit, so the cell made from it has to go through the page's text
  // limit.
  const std::string big(core::PAGE_TEXT_LIMIT + 5'000, 'z');
  for (std::int64_t k = 0; k < 1'000; ++k) {
    std::vector<StoredValue> row;
    // Rows 0, 7, 14 and so on are null; the others are negative, such as -1,000,003 for row 1.
    row.push_back(k % 7 == 0 ? StoredValue::null() : StoredValue::of_integer(k * -1'000'003));
    row.push_back(k % 2 ? StoredValue::of_real(k / 3.0) : StoredValue::of_text(""));
    row.push_back(k % 100 == 3 ? StoredValue::of_text(big)
                               : StoredValue::of_text("žluťoučký 🐎 " + std::to_string(k)));
    // The explicit length 3 keeps the leading zero byte, which would otherwise end the string. Row
    // k then adds k more bytes, so blob sizes vary from row to row.
    row.push_back(k % 5 == 0
                      ? StoredValue::null()
                      : StoredValue::of_blob(std::string("\0\xff\x01", 3) + big.substr(0, k)));
    row.push_back(StoredValue::of_text("{\"k\":" + std::to_string(k) + "}"));
    r.rows.push_back(std::move(row));
  }
  const std::vector<ResultColumn> columns = r.columns;
  std::vector<core::Row> expected;
  // The expected cells are made straight from the stored values with the page limits, bypassing
  // the packed form, so a packing error shows up as a difference.
  for (const auto& values : r.rows) {
    core::Row row;
    for (std::size_t c = 0; c < values.size(); ++c)
      row.push_back(sqlite::sqlite_value_to_cell(values[c].view(), columns[c].declared_type,
                                                 core::PAGE_TEXT_LIMIT, core::PAGE_BINARY_HEAD));
    expected.push_back(std::move(row));
  }
  Fixture f;
  f.transport->answer = [&](std::string_view) { return r; };
  auto first = f.session->execute("SELECT * FROM t", {}, 7, 0);
  ASSERT_THAT(first, IsOk());
  std::vector<core::Row> got = first->rows;
  bool more = first->has_more;
  // With the first page of 7 these sizes deliver 421 of the 1,000 rows. The loop below fetches the
  // other 579 as 250, 250 and 79.
  for (std::uint32_t size : {1u, 13u, 300u, 100u}) {
    ASSERT_TRUE(more);
    auto page = f.session->fetch_more(size);
    ASSERT_THAT(page, IsOk());
    EXPECT_EQ(page->rows.size(), size);
    got.insert(got.end(), page->rows.begin(), page->rows.end());
    more = page->has_more;
  }
  while (more) {
    auto page = f.session->fetch_more(250);
    ASSERT_THAT(page, IsOk());
    got.insert(got.end(), page->rows.begin(), page->rows.end());
    more = page->has_more;
  }
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t k = 0; k < got.size(); ++k) ASSERT_EQ(got[k], expected[k]) << "row " << k;
  EXPECT_THAT(f.session->fetch_more(10), ErrorIs(ErrorKind::invalid_input, HasSubstr("No more")));
}

// One of three rows is delivered first, so two are kept. Both refusals must come before the kept
// rows are dropped and before anything reaches the transport.
TEST(HttpSqliteSession, ReadOnlyRefusalsKeepThePreviousResultAndSendNothing) {
  Fixture f(core::EngineKind::libsql, true);
  f.transport->answer = [](std::string_view) { return numbers(3); };
  ASSERT_THAT(f.session->execute("SELECT n FROM t", {}, 1, 0), IsOk());
  const std::size_t sent = f.transport->count();
  // The text starts with a SELECT, so judging it by its first statement alone would let the DELETE
  // through.
  EXPECT_THAT(f.session->execute("SELECT 1; DELETE FROM t", {}, 1, 0),
              ErrorIs(ErrorKind::permission, "This connection is read-only."));
  // A batch is refused on a read-only connection even when its only statement is a SELECT.
  EXPECT_THAT(f.session->execute_batch("main", {{std::nullopt, "SELECT 1", {}, false}}),
              ErrorIs(ErrorKind::permission, "This connection is read-only."));
  EXPECT_EQ(f.transport->count(), sent);
  auto page = f.session->fetch_more(10);
  ASSERT_THAT(page, IsOk());
  EXPECT_EQ(page->rows.size(), 2u);
}

TEST(HttpSqliteSession, ScriptsOnD1PageEachResultAndLibsqlHasNone) {
  Fixture libsql;
  libsql.transport->answer = [](std::string_view) { return numbers(3); };
  ASSERT_THAT(libsql.session->execute("SELECT n FROM t", {}, 1, 0), IsOk());
  const std::vector<std::string> texts = {"SELECT n FROM t", "UPDATE t SET n = 1", "SELECT 3"};
  // An empty optional inside a successful result means there is no script mode. The call still
  // closes the result kept by the earlier `execute`, as the next `fetch_more` shows.
  auto none = libsql.session->run_script(texts, 2, 0);
  ASSERT_THAT(none, IsOk());
  EXPECT_FALSE(*none);
  EXPECT_THAT(libsql.session->fetch_more(10),
              ErrorIs(ErrorKind::invalid_input, HasSubstr("No more")));

  Fixture d1(core::EngineKind::d1);
  StatementResult big = numbers(3);
  StatementResult rounded;
  rounded.columns = {{"x", ""}};
  // 2^53 + 1 has no exact double, so the literal itself becomes 9007199254740992. The notice is
  // prompted by `numbers_rounded`, set by hand below.
  rounded.rows = {{StoredValue::of_real(9007199254740993.0)}};
  rounded.numbers_rounded = true;
  rounded.affected_rows = 4;
  d1.transport->script_answer = std::vector<StatementResult>{big, rounded};
  auto results = d1.session->run_script(texts, 2, 0);
  ASSERT_THAT(results, IsOk());
  ASSERT_TRUE(*results);
  ASSERT_EQ((*results)->size(), 2u);
  const auto& a = (**results)[0];
  EXPECT_EQ(a.rows.size(), 2u);
  // A script keeps no rows for later pages: of three rows the first two are returned, and a notice
  // takes the place of `has_more`.
  EXPECT_FALSE(a.has_more);
  EXPECT_EQ(a.notices, std::vector<std::string>{"Showing the first 2 rows of this result."});
  const auto& b = (**results)[1];
  EXPECT_EQ(b.affected, 4u);
  // The column declares no type, so it counts as numeric because its first value is a real.
  EXPECT_TRUE(b.columns[0].numeric);
  ASSERT_EQ(b.notices.size(), 1u);
  EXPECT_THAT(b.notices[0], HasSubstr("9,007,199,254,740,991"));
  EXPECT_THAT(d1.session->fetch_more(10), ErrorIs(ErrorKind::invalid_input, HasSubstr("No more")));
}

// The statement blocks in the transport, so `execute` can only return here because of the cancel.
// Nothing of the cancelled statement may be left to page.
TEST(HttpSqliteSession, CancelEndsTheRunningStatementAtOnce) {
  Fixture f;
  // `launch::async` is required: a deferred task would not start before `get`, and the loop
  // waiting for `held` would spin forever.
  auto running =
      std::async(std::launch::async, [&] { return f.session->execute("hold", {}, 10, 0); });
  while (!f.transport->held) std::this_thread::yield();
  ASSERT_THAT(f.session->cancel(), IsOk());
  EXPECT_THAT(running.get(), ErrorIs(ErrorKind::cancelled, "The statement was cancelled."));
  EXPECT_THAT(f.session->fetch_more(10), ErrorIs(ErrorKind::invalid_input, HasSubstr("No more")));
  // The session stays usable.
  EXPECT_THAT(f.session->execute("SELECT 1", {}, 10, 0), IsOk());
}

// The transport still answers normally after the hook, so the statement would succeed if a signal
// fired before the wait were lost.
TEST(HttpSqliteSession, ACancelBeforeTheWaitBeginsStillCancels) {
  Fixture f;
  // The cancel lands once the statement is registered, before its answer is awaited.
  f.transport->on_execute = [&] { (void)f.session->cancel(); };
  EXPECT_THAT(f.session->execute("SELECT 1", {}, 10, 0),
              ErrorIs(ErrorKind::cancelled, "The statement was cancelled."));
}

// Zero seconds means no limit for `execute` but 60 s for `explain`, and 100,000 s is cut to 86,400
// s, one day.
TEST(HttpSqliteSession, TimeLimitsFollowTheCallersSeconds) {
  Fixture f;
  ASSERT_THAT(f.session->execute("SELECT 1", {}, 10, 0), IsOk());
  ASSERT_THAT(f.session->execute("SELECT 1", {}, 10, 100'000), IsOk());
  ASSERT_THAT(f.session->explain("SELECT 1 ;; ", {}, false, 0), IsOk());
  ASSERT_EQ(f.transport->calls.size(), 3u);
  EXPECT_FALSE(f.transport->calls[0].timeout);
  EXPECT_EQ(f.transport->calls[1].timeout, std::chrono::seconds(86'400));
  EXPECT_EQ(f.transport->calls[2].timeout, std::chrono::seconds(60));
  // The trailing semicolons go, but the space before them stays, hence the blank at the end of the
  // text.
  EXPECT_EQ(f.transport->calls[2].sql, "EXPLAIN QUERY PLAN SELECT 1 ");
  EXPECT_THAT(f.session->explain("SELECT 1", {}, true, 0),
              ErrorIs(ErrorKind::unsupported,
                      "SQLite has no EXPLAIN ANALYZE. Run the query to see its time, or use "
                      "Explain for the plan."));
  EXPECT_THAT(f.session->explain("SELECT 1; DELETE FROM t", {}, false, 0),
              ErrorIs(ErrorKind::invalid_input, HasSubstr("one statement")));
  // Still three calls: ANALYZE and the two-statement text were both refused before anything was
  // sent.
  EXPECT_EQ(f.transport->calls.size(), 3u);
}

// Accepts the first batch and refuses the second. `rows` counts only accepted rows, while
// `batches` also counts the refused push.
class FailingSink final : public core::RowSink {
 public:
  std::size_t rows = 0;
  int batches = 0;
  core::Status push_batch(std::span<const core::ColumnMeta>, std::vector<core::Row> r) override {
    if (++batches == 2) return core::Error::storage("disk full");
    rows += r.size();
    return {};
  }
};

TEST(HttpSqliteSession, AStreamEndsAtTheSinksFailure) {
  Fixture f;
  f.transport->answer = [](std::string_view) { return numbers(5'000); };
  FailingSink sink;
  EXPECT_THAT(f.session->stream("main", "SELECT n FROM t", {}, sink),
              ErrorIs(ErrorKind::storage, "disk full"));
  // At 2,048 rows a batch, 5,000 rows would take three pushes. Stopping at two shows that the
  // stream ends at the error and passes it on.
  EXPECT_EQ(sink.rows, 2'048u);
  EXPECT_EQ(sink.batches, 2);
}

// Column a skips its null and finds 2, so it is numeric. Column b stops at the text "x" and
// ignores the later 3. Column c is declared TEXT, which outweighs its integer values.
TEST(HttpSqliteSession, AnUndeclaredColumnIsNumericByItsFirstValue) {
  StatementResult r;
  r.columns = {{"a", ""}, {"b", ""}, {"c", "TEXT"}};
  r.rows = {{StoredValue::null(), StoredValue::of_text("x"), StoredValue::of_integer(1)},
            {StoredValue::of_integer(2), StoredValue::of_integer(3), StoredValue::of_integer(1)}};
  auto m = result_columns(r);
  EXPECT_TRUE(m[0].numeric);
  EXPECT_FALSE(m[1].numeric);
  EXPECT_FALSE(m[2].numeric);
}

}  // namespace
}  // namespace zv::engines::sqlite_http

namespace zv::engines::sqlite_http {
namespace {

// The two kinds share the SQLite flavor and differ here in bound parameters per statement, 32,766
// against 100. Blob types must be recognised in either case, with a length, and inside a longer
// name such as `longblob`.
TEST(HttpSqliteSession, EachKindAnswersItsOwnDialect) {
  Fixture libsql;
  Fixture d1(core::EngineKind::d1);
  EXPECT_EQ(libsql.session->dialect().max_bind_params(), 32766u);
  EXPECT_EQ(d1.session->dialect().max_bind_params(), 100u);
  for (const core::SqlDialect* d : {&libsql.session->dialect(), &d1.session->dialect()}) {
    EXPECT_EQ(d->flavor(), core::SqlFlavor::sqlite);
    for (std::string_view t : {"BLOB", "blob(16)", "longblob"})
      EXPECT_FALSE(d->is_comparable_type(t)) << t;
    EXPECT_TRUE(d->is_comparable_type("INTEGER"));
  }
}

}  // namespace
}  // namespace zv::engines::sqlite_http
