// Batches against the fake TDS peer: the transaction texts, per-statement
// counts, the expected-row check, and the kept connection's reuse window.

#include "engines/sqlserver/batch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "core/requests.h"
#include "core/sql/builder.h"
#include "engines/sqlserver/catalog.h"
#include "engines/sqlserver/session.h"
#include "engines/sqlserver/test_support.h"
#include "testing/matchers.h"

namespace zv::engines::sqlserver {
namespace {

using core::ErrorKind;
using testing::FakeTdsTest;
using zv::testing::ErrorIs;
namespace ft = zv::testing::fake_tds;
using Ev = ft::Event::Kind;

// A failed open records a test failure and answers null, so each caller asserts on the pointer
// before using it.
std::shared_ptr<SqlServerSession> open(const ft::FakeTds& fake, bool read_only = false) {
  auto r = testing::with_profile(testing::fake_request(fake),
                                 [&](core::ConnConfig& p) { p.read_only = read_only; });
  auto s = SqlServerSession::open(r);
  EXPECT_TRUE(s) << (s ? "" : s.error().message);
  return s ? *s : nullptr;
}

// Without `expected` any count is accepted, as the 1, 0 and 5 of the first test show; with it, a
// differing count fails the whole batch.
core::BatchStatement stmt(std::string text, core::Params values = {},
                          std::optional<std::uint64_t> expected = std::nullopt) {
  core::BatchStatement s;
  s.text = std::move(text);
  s.values = std::move(values);
  s.expected_rows = expected;
  return s;
}

// The batch and RPC texts the fake received, in order.
std::vector<std::string> requests(const ft::FakeTds& fake) {
  std::vector<std::string> out;
  for (const ft::Event& e : fake.transcript()) {
    // The session settings every new connection sends, and the lock bound
    // of a new batch connection (checked on its own).
    if (e.kind == Ev::batch &&
        (e.text.starts_with("SET TEXTSIZE") || e.text.starts_with("SET LOCK_TIMEOUT")))
      continue;
    // The prefix keeps plain batches apart from RPCs, which carry their procedure name instead.
    // Events of other kinds, logins among them, add nothing to the list.
    if (e.kind == Ev::batch) out.push_back("batch: " + e.text);
    if (e.kind == Ev::rpc) out.push_back(e.procedure + ": " + e.text);
  }
  return out;
}

// Counts since the transcript was last cleared, so a test either clears it first or compares two
// readings.
std::size_t logins(const ft::FakeTds& fake) { return fake.events(Ev::login).size(); }

// Tables t (2 rows), s (5), a (3) and b (2) in the fake's database.
void make_tables(SqlServerSession& s) {
  // Each string goes out as one query holding several statements. An ASSERT in this void helper
  // returns from the helper alone, so a failed set-up is recorded but the calling test goes on.
  for (const char* sql :
       {"CREATE TABLE t (id int PRIMARY KEY, a nvarchar(10)); INSERT INTO t VALUES (1, N'a'), "
        "(2, N'b')",
        "CREATE TABLE s (id int PRIMARY KEY, a nvarchar(10)); INSERT INTO s VALUES (11, N'k'), "
        "(12, N'l'), (13, N'm'), (14, N'n'), (15, N'o')",
        "CREATE TABLE a (x int); INSERT INTO a VALUES (0), (0), (0); CREATE TABLE b (x int); "
        "INSERT INTO b VALUES (0), (0)"}) {
    auto r = s.query("", sql, {}, core::CellLimits{});
    ASSERT_TRUE(r) << r.error().message;
  }
}

// The first cell of a query, read back through the session.
core::Cell cell(SqlServerSession& s, const std::string& sql) {
  // Errors and empty results come back as text cells: a comparison then fails with a readable
  // value instead of indexing into rows that are not there.
  auto r = s.query("", sql, {}, core::CellLimits{});
  if (!r) return core::Cell::text("error: " + r.error().message);
  if (r->rows.empty()) return core::Cell::text("no row");
  return r->rows[0][0];
}

TEST_F(FakeTdsTest, BatchRunsInOneTransactionWithCountsPerStatement) {
  auto s = open(*fake_);
  ASSERT_TRUE(s);
  make_tables(*s);
  // Drops the set-up queries from the transcript, since the list below is compared in full and in
  // order.
  fake_->clear_transcript();

  // Row 1 matches the update, giving 1. The delete compares with NULL, which matches no row,
  // giving 0. The insert copies the five rows of s, giving 5.
  auto counts = s->execute_batch("", {stmt("UPDATE t SET a = @P1 WHERE id = @P2", {"x", "1"}),
                                      stmt("DELETE FROM t WHERE a = @P1", {std::nullopt}),
                                      stmt("INSERT INTO t SELECT * FROM s")});
  ASSERT_TRUE(counts) << counts.error().message;
  EXPECT_EQ(*counts, (std::vector<std::uint64_t>{1, 0, 5}));
  EXPECT_EQ(requests(*fake_),
            (std::vector<std::string>{"batch: SET XACT_ABORT ON; BEGIN TRANSACTION",
                                      "sp_executesql: UPDATE t SET a = @P1 WHERE id = @P2",
                                      "sp_executesql: DELETE FROM t WHERE a = @P1",
                                      "sp_executesql: INSERT INTO t SELECT * FROM s",
                                      "batch: COMMIT TRANSACTION"}));
  // A save waits at most 10 s on another session's lock, not for ever.
  EXPECT_THAT(fake_->events(Ev::batch),
              ::testing::Contains(::testing::Field(&ft::Event::text, "SET LOCK_TIMEOUT 10000")));
  const auto rpcs = fake_->events(Ev::rpc);
  ASSERT_EQ(rpcs.size(), 3u);
  ASSERT_EQ(rpcs[0].params.size(), 3u);  // @params, @P1, @P2
  EXPECT_EQ(rpcs[0].params[1].second, "x");
  // Position 0 holds the parameter declaration, so `at(1)` is @P1. A missing value must arrive as
  // NULL, not as an empty string.
  EXPECT_EQ(rpcs[1].params.at(1).second, std::nullopt);
  // Committed: the update and the copied rows are there.
  EXPECT_EQ(cell(*s, "SELECT a FROM t WHERE id = 1"), core::Cell::text("x"));
  // The 2 rows t started with, none deleted, plus the 5 copied from s.
  EXPECT_EQ(cell(*s, "SELECT COUNT(*) FROM t"), core::Cell::number("7"));

  // A text of two statements counts the second's rows.
  auto two = s->execute_batch("", {stmt("UPDATE a SET x = 1; UPDATE b SET x = 1")});
  ASSERT_TRUE(two) << two.error().message;
  // run_batch_on overwrites its count at each result that reports one: the 3 rows of a are
  // replaced by the 2 of b, not added up to 5.
  EXPECT_EQ(*two, (std::vector<std::uint64_t>{2}));

  // An empty batch still begins and commits, and keeps its connection.
  auto none = s->execute_batch("", {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // With no statements the source ends at its first call, so run_batch_on goes straight from begin
  // to commit and then puts the connection into the slot.
  EXPECT_TRUE(s->batch_slot().holds());
}

TEST_F(FakeTdsTest, BatchFailuresRollBackAndCloseTheConnection) {
  auto s = open(*fake_);
  ASSERT_TRUE(s);
  make_tables(*s);
  // The baseline is read before any batch has run, so a batch connection left open by a failure
  // shows up as a higher number.
  const int before = fake_->open_connections();

  struct Case {
    std::string name;
    std::vector<core::BatchStatement> batch;
    ErrorKind kind;
    std::string message;
  };
  // Both cases change row 1 in their first statement and fail in the second: id 9 does not exist,
  // so 0 rows stand against the expected 1, and id 1 is a duplicate key. The third names a table
  // that does not exist and must not be reached.
  const std::vector<Case> cases = {
      {"expected rows differ",
       {stmt("UPDATE t SET a = N'1'"), stmt("UPDATE t SET a = N'2' WHERE id = 9", {}, 1),
        stmt("DELETE FROM never_sent")},
       ErrorKind::constraint,
       "Expected to change 1 row(s) but 0 matched. Nothing was saved; the row may have been "
       "changed or deleted by someone else."},
      {"statement fails",
       {stmt("UPDATE t SET a = N'3'"), stmt("INSERT INTO t VALUES (1, N'again')"),
        stmt("DELETE FROM never_sent")},
       ErrorKind::constraint,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->clear_transcript();
    auto r = s->execute_batch("", c.batch);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind) << r.error().message;
    // An empty message means that only the error kind is compared; the duplicate key's text is
    // left open.
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message);
    }
    const auto sent = requests(*fake_);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front(), "batch: SET XACT_ABORT ON; BEGIN TRANSACTION");
    // The rollback has to be the last request, as the connection is closed right after it. Its
    // @@TRANCOUNT test covers a transaction that XACT_ABORT has already ended on the server.
    EXPECT_EQ(sent.back(), "batch: IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION");
    EXPECT_THAT(sent, ::testing::Not(::testing::Contains("sp_executesql: DELETE FROM never_sent")));
    EXPECT_FALSE(s->batch_slot().holds());
    // The fake may notice the closed connection a little later than the client drops it, so this
    // polls for up to 2 s (200 times 10 ms) before the check.
    for (int i = 0; i < 200 && fake_->open_connections() != before; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(fake_->open_connections(), before);
    // Nothing of the batch stayed.
    EXPECT_EQ(cell(*s, "SELECT a FROM t WHERE id = 1"), core::Cell::text("a"));
  }
}

// Covers the two ways a stop reaches run_batch_on: its own check after each row it reads, and the
// interrupt callback that FreeTDS asks while it waits for the server.
TEST_F(FakeTdsTest, CancelStopsARunningBatchAndNothingStays) {
  const struct {
    const char* what;
    int rows;
    std::chrono::milliseconds row_delay;
  } cases[] = {
      {"rows keep coming", 100, std::chrono::milliseconds(100)},
      // As a statement waiting on a lock: FreeTDS asks between its waits.
      {"the server says nothing", 1, std::chrono::milliseconds(8000)},
  };
  // Left alone, the first case would send rows for about 10 s (100 times 100 ms), while the second
  // stays silent for 8 s before its one row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ft::ResultSet slow;
    slow.columns = {ft::Column::of("n", ft::type::intn, 4)};
    for (std::int64_t i = 1; i <= c.rows; ++i) slow.rows.push_back({i});
    slow.row_delay = c.row_delay;
    fake_->on("SELECT n FROM slow", {slow});
    auto s = open(*fake_);
    ASSERT_TRUE(s);
    fake_->clear_transcript();
    // execute_batch blocks until the batch ends, so it runs on another thread while this one
    // cancels it.
    auto running = std::async(std::launch::async,
                              [&] { return s->execute_batch("", {stmt("SELECT n FROM slow")}); });
    // Waits, for at most 10 s, until the statement has reached the fake. A cancel sent before
    // begin_run would find no running batch, as stop_running then answers false, and the batch
    // would run to its end.
    for (int i = 0; i < 1000 && fake_->events(Ev::rpc).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_THAT(s->cancel(), zv::testing::IsOk());
    // `get()` also waits for the batch thread to finish, so the slot is read below only after the
    // batch has let go of its connection.
    EXPECT_THAT(running.get(), ErrorIs(ErrorKind::cancelled, "The statement was cancelled."));
    EXPECT_FALSE(s->batch_slot().holds());
  }
}

TEST_F(FakeTdsTest, BatchSourceErrorAndFailingBegin) {
  auto s = open(*fake_);
  ASSERT_TRUE(s);
  // A slot of the test's own, with run_batch_on called directly: execute_batch takes finished
  // statements and so has no way to pass on a producer's error.
  BatchSlot slot;
  const core::ConnectionRequest target = testing::fake_request(*fake_);

  // An error the producer met comes back unchanged after begin and rollback.
  fake_->clear_transcript();
  // The source gives an error on its first call and the end on any later one; a second call sets
  // this flag, which shows that reading went on after the error.
  bool asked_again = false;
  int calls = 0;
  auto r =
      run_batch_on(slot, target, "", [&]() -> std::optional<core::Result<core::BatchStatement>> {
        if (calls++ == 0)
          return core::Result<core::BatchStatement>(core::Error::invalid_input("bad cell"));
        asked_again = true;
        return std::nullopt;
      });
  EXPECT_THAT(r, ErrorIs(ErrorKind::invalid_input, "bad cell"));
  EXPECT_FALSE(asked_again);
  EXPECT_EQ(requests(*fake_),
            (std::vector<std::string>{"batch: SET XACT_ABORT ON; BEGIN TRANSACTION",
                                      "batch: IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION"}));
  EXPECT_FALSE(slot.holds());

  // A failing begin sends no rollback and keeps nothing.
  fake_->on(
      "SET XACT_ABORT ON; BEGIN TRANSACTION",
      {ft::ServerError{3906, 1, 16, "Failed to update database because it is read-only.", "", 1}});
  fake_->clear_transcript();
  // This source ends at once, so an error can come only from the begin or from opening the
  // connection, and the request list below shows that the begin was sent.
  auto begun = run_batch_on(slot, target, "",
                            [] { return std::optional<core::Result<core::BatchStatement>>(); });
  ASSERT_FALSE(begun);
  // The begin's error returns before the `fail` helper comes into play, so no rollback text
  // follows and the connection closes with its owner.
  EXPECT_EQ(requests(*fake_),
            (std::vector<std::string>{"batch: SET XACT_ABORT ON; BEGIN TRANSACTION"}));
  EXPECT_FALSE(slot.holds());
}

TEST_F(FakeTdsTest, KeptBatchConnectionReuseWindowAndDatabase) {
  ASSERT_TRUE(fake_->create_database("other"));
  auto s = open(*fake_);
  ASSERT_TRUE(s);
  // The slot's clock reads this variable by reference, so adding to it moves time on without
  // sleeping.
  auto now = BatchSlot::Clock::now();
  s->batch_slot().set_clock([&] { return now; });
  // Fills the slot with a connection kept under "zv_test" at the starting time, which the first
  // step then finds.
  ASSERT_TRUE(s->execute_batch("zv_test", {}));

  struct Step {
    std::string name;
    std::chrono::seconds later;
    std::string database;
    bool logs_in;
  };
  // Each success keeps its connection with a new time, so `later` counts from the step before. 10
  // s is under the 60 s window and reuses; 61 s is over it and logs in. The remaining steps stay
  // within the window and turn on the database text alone: "OTHER" differs from "other", and
  // "zv_test" from "", even where both might lead to the same database.
  const std::vector<Step> steps = {
      {"same database 10 s later", std::chrono::seconds(10), "zv_test", false},
      {"61 s later", std::chrono::seconds(61), "zv_test", true},
      {"another database", std::chrono::seconds(1), "other", true},
      {"same name in another case", std::chrono::seconds(1), "OTHER", true},
      {"empty database", std::chrono::seconds(1), "", true},
      {"empty again", std::chrono::seconds(1), "", false},
      {"named after empty", std::chrono::seconds(1), "zv_test", true},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    now += st.later;
    const std::size_t before = logins(*fake_);
    auto r = s->execute_batch(st.database, {});
    ASSERT_TRUE(r) << r.error().message;
    // The transcript is not cleared between steps, so the login is counted as a difference.
    EXPECT_EQ(logins(*fake_) - before, st.logs_in ? 1u : 0u);
    // An empty database is handed to open_connection as no database at all, which leaves the step
    // no name to compare with the login.
    if (st.logs_in && !st.database.empty()) {
      EXPECT_EQ(fake_->events(Ev::login).back().text, st.database);
    }
  }
  // Only one kept connection: the editor's and the slot's stay open.
  for (int i = 0; i < 200 && fake_->open_connections() != 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(fake_->open_connections(), 2);
  // Closing the session must also empty the slot, or the kept connection would outlive it.
  ASSERT_TRUE(s->close());
  EXPECT_FALSE(s->batch_slot().holds());
}

TEST_F(FakeTdsTest, ReadOnlyBatchTakesNoConnection) {
  auto s = open(*fake_, true);
  ASSERT_TRUE(s);
  fake_->clear_transcript();
  // The empty batch is refused too, so the read-only check cannot depend on what the statements
  // are.
  for (auto batch : {std::vector<core::BatchStatement>{}, {stmt("DELETE FROM t")}}) {
    auto r = s->execute_batch("", batch);
    EXPECT_THAT(r, ErrorIs(ErrorKind::permission, "This connection is read-only."));
  }
  // The session's own login was cleared from the transcript above, so even one login here would be
  // the batch's.
  EXPECT_EQ(logins(*fake_), 0u);
  EXPECT_TRUE(requests(*fake_).empty());
}

// The grid's save: the structure read from the catalog, the grid's statements
// built by the dialect, and the batch with its exact-row checks.
TEST_F(FakeTdsTest, GridSaveOverTheReadStructure) {
  // Builds a result of `n` unnamed text columns. Names can stay empty because the catalog code
  // reads its cells by position.
  auto texts = [](std::size_t n, std::vector<ft::Row> rows) {
    ft::ResultSet rs;
    for (std::size_t i = 0; i < n; ++i)
      rs.columns.push_back(ft::Column::of("", ft::type::nvarchar, 400));
    rs.rows = std::move(rows);
    return rs;
  };
  const ft::Value null = std::monostate{};
  // Builds one row of the column query, 16 cells in the order that query selects them. `pk` fills
  // the eleventh cell and, turned round, the sixth: "1" for the key gives "0" there.
  auto column = [&](std::string name, std::string type, std::string len,
                    std::string pk) -> ft::Row {
    return {name,
            type,
            len,
            std::string("0"),
            std::string("0"),
            std::string(pk == "1" ? "0" : "1"),
            null,
            std::string("0"),
            std::string("0"),
            null,
            pk,
            null,
            null,
            null,
            null,
            null};
  };
  std::atomic<int> matched{1};
  // Answers the catalog queries and the saves in place of the fake's own tables. Returning nullopt
  // leaves a request to the fake's usual handling, as for the plain batches that begin, commit and
  // roll back.
  fake_->on_any([&](const ft::Event& e) -> std::optional<ft::Reply> {
    if (e.kind != Ev::rpc) return std::nullopt;
    // This fragment is how lookup_object ends its query. The five cells are schema, name, type
    // code, row estimate and comment; the code is padded as in "U " because the server's type
    // column is two characters wide.
    if (e.text.find("AND o.object_id = OBJECT_ID") != std::string::npos)
      return ft::Reply{texts(
          5, {{std::string("dbo"), std::string("t"), std::string("U "), std::string("2"), null}})};
    if (e.text == column_statement())
      return ft::Reply{
          texts(16, {column("id", "int", "4", "1"), column("name", "nvarchar", "100", "0")})};
    if (e.text == index_statement())
      return ft::Reply{texts(10, {{std::string("PK_t"), std::string("1"), std::string("1"),
                                   std::string("0"), std::string("CLUSTERED"), null,
                                   std::string("id"), std::string("0"), std::string("0"), null}})};
    // The count comes from `matched`, so the test decides whether the row still exists without
    // keeping real data.
    if (e.text.starts_with("UPDATE") || e.text.starts_with("DELETE"))
      return ft::Reply{ft::Count{static_cast<std::uint64_t>(matched.load())}};
    return std::nullopt;
  });
  auto s = open(*fake_);
  ASSERT_TRUE(s);
  const core::ObjectRef t{core::ObjectKind::table, "zv_test", "dbo", "t", {}};
  auto structure = s->table_structure(t);
  ASSERT_TRUE(structure) << structure.error().message;
  // The identity is derived from the primary key index answered above, and the changes below
  // address their rows by it.
  EXPECT_EQ(structure->row_identity, (std::vector<std::string>{"id"}));

  const std::vector<core::RowChange> changes = {
      {core::RowChange::Update{{{"id", "1"}}, {{"name", "Ann"}}}},
      {core::RowChange::Delete{{{"id", "2"}}}},
  };
  // The statements come from the dialect, not from the test, so their texts, parameters and
  // expected counts are the ones a grid save would send.
  auto statements = core::row_change_statements(s->dialect(), *structure, changes);
  ASSERT_TRUE(statements) << statements.error().message;
  fake_->clear_transcript();
  auto saved = s->execute_batch("zv_test", *statements);
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(*saved, (std::vector<std::uint64_t>{1, 1}));
  const auto rpcs = fake_->events(Ev::rpc);
  ASSERT_EQ(rpcs.size(), 2u);
  EXPECT_THAT(rpcs[0].text, ::testing::HasSubstr("@P1"));
  // The new value is @P1, so the assigned values are numbered ahead of the identity value in the
  // WHERE clause.
  EXPECT_EQ(rpcs[0].params.at(1).second, "Ann");

  // The row was changed by someone else: nothing is saved.
  matched = 0;
  fake_->clear_transcript();
  // The same statements run again, but the first update now reports 0 rows where 1 is expected, so
  // the delete is not sent and the batch ends in a rollback.
  auto lost = s->execute_batch("zv_test", *statements);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind, ErrorKind::constraint);
  EXPECT_EQ(requests(*fake_).back(), "batch: IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION");
}

}  // namespace
}  // namespace zv::engines::sqlserver
