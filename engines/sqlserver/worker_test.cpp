// Editor statements through the query worker against the fake TDS peer:
// paging, the row decision, time limits, cancel by Attention, the queue.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "core/profile/conn_config.h"
#include "engines/sqlserver/adapter.h"
#include "engines/sqlserver/session.h"
#include "engines/sqlserver/test_support.h"
#include "engines/sqlserver/worker_internal.h"

namespace zv::engines::sqlserver {
namespace {

using core::ErrorKind;
using testing::FakeTdsTest;
using ::testing::HasSubstr;
namespace ft = zv::testing::fake_tds;

// Builds one int column `n` holding 1 to `n`. The delay sets how long a scripted statement runs:
// 100 rows at 100 ms take about 10 s, long enough to be stopped half way by a time limit or a
// cancel.
ft::ResultSet numbers(int n, std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
  ft::ResultSet rs;
  rs.columns = {ft::Column::of("n", ft::type::intn, 4)};
  for (std::int64_t i = 1; i <= n; ++i) rs.rows.push_back({i});
  rs.row_delay = delay;
  return rs;
}

// Sets the read-only flag in the profile before the session opens. A failed open is recorded
// without ending the test and answers null, so each caller asserts the pointer before using it.
std::shared_ptr<SqlServerSession> open(const ft::FakeTds& fake, bool read_only = false) {
  auto r = testing::with_profile(testing::fake_request(fake),
                                 [&](core::ConnConfig& p) { p.read_only = read_only; });
  auto s = SqlServerSession::open(r);
  EXPECT_TRUE(s) << (s ? "" : s.error().message);
  return s ? *s : nullptr;
}

// Polls every 10 ms, at most 500 times, so about 5 s plus the time `done` takes. Running out of
// tries is not reported: a test that depends on the condition has to check it again afterwards.
void wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < 500 && !done(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// The batches after which the server's count is asked: those whose words may
// change it, or that may call a procedure holding any of them.
TEST(SqlServerWorker, TheBatchesThatMayTouchTheTransaction) {
  // `dbo.p_begin` counts although it holds no transaction statement, because a bare name at the
  // start of a batch is a procedure call. The words inside a quoted text or a comment do not
  // count, and a plain INSERT or UPDATE leaves the answer false.
  const struct {
    std::string_view sql;
    bool touches;
  } cases[] = {
      {"BEGIN TRAN", true},
      {"begin transaction t1", true},
      {"COMMIT", true},
      {"SAVE TRANSACTION s", true},
      {"EXEC dbo.p", true},
      {"INSERT INTO t VALUES (1); EXECUTE p", true},
      {"dbo.p_begin", true},
      {"[dbo].[p_begin] 1, 2", true},
      {"sp_executesql N'BEGIN TRAN'", true},
      {"DECLARE @n int = 1; IF @n = 1 BEGIN TRAN", true},
      {"INSERT INTO t VALUES (1)", false},
      {"SELECT 1", false},
      {"UPDATE t SET n = 2 WHERE n = 1", false},
      {"SELECT 'BEGIN TRAN' AS text", false},
      {"/* EXEC p */ SELECT 1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(touches_transaction(c.sql), c.touches) << c.sql;
}

// What a batch sets IMPLICIT_TRANSACTIONS to, the last SET counting; the
// words in a text or a comment set nothing.
TEST(SqlServerWorker, TheBatchesThatSetImplicitTransactions) {
  // Three answers are told apart: a batch that sets the option off gives false, while one that
  // never mentions it, such as `SET NOCOUNT ON`, gives nullopt. Taking the second for the first
  // would switch off a mode the batch left alone.
  const struct {
    std::string_view sql;
    std::optional<bool> sets;
  } cases[] = {
      {"SET IMPLICIT_TRANSACTIONS ON", true},
      {"set implicit_transactions off", false},
      {"SET IMPLICIT_TRANSACTIONS ON; INSERT INTO t VALUES (1); SET IMPLICIT_TRANSACTIONS OFF",
       false},
      {"SET NOCOUNT ON; SET IMPLICIT_TRANSACTIONS ON", true},
      {"SET NOCOUNT ON", std::nullopt},
      {"SELECT 'SET IMPLICIT_TRANSACTIONS ON' AS text", std::nullopt},
      {"/* SET IMPLICIT_TRANSACTIONS ON */ SELECT 1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sets_implicit_transactions(c.sql), c.sets) << c.sql;
}

// One row beyond the limit is read to learn whether more follow, and is kept for the next page.
// With five rows and a limit of 2 the pages are 1 and 2 (3 held back), 3 and 4 (5 held back), then
// 5 alone with `has_more` false.
TEST_F(FakeTdsTest, PagesWithAHeldBackRow) {
  fake_->on("SELECT n FROM five", {numbers(5)});
  fake_->on("SELECT n FROM two", {numbers(2)});
  auto s = open(*fake_);
  ASSERT_TRUE(s);
  auto first = s->execute("SELECT n FROM five", {}, 2, 0);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->rows.size(), 2u);
  EXPECT_TRUE(first->has_more);
  EXPECT_EQ(first->command, "SELECT");
  EXPECT_FALSE(first->affected);
  ASSERT_EQ(first->columns.size(), 1u);
  auto second = s->fetch_more(2);
  ASSERT_TRUE(second) << second.error().message;
  ASSERT_EQ(second->rows.size(), 2u);
  // The held-back row opens the second page, so it is neither lost nor shown twice.
  EXPECT_EQ(second->rows[0][0], core::Cell::number("3"));
  EXPECT_TRUE(second->has_more);
  auto third = s->fetch_more(2);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->rows.size(), 1u);
  EXPECT_FALSE(third->has_more);
  // The third page read the result to its end, which closes it. A further fetch is then an error
  // rather than an empty page.
  auto none = s->fetch_more(2);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "No more rows: the result was closed by a newer query.");

  // Exactly `limit` rows: the answer is read to its end, no Attention.
  auto exact = s->execute("SELECT n FROM two", {}, 2, 0);
  ASSERT_TRUE(exact);
  EXPECT_FALSE(exact->has_more);
  // The events add up from the start of the test, so this also covers the five rows paged to their
  // end above.
  EXPECT_TRUE(fake_->events(ft::Event::Kind::attention).empty());

  // Limit 0 reads one row.
  ASSERT_TRUE(s->execute("SELECT n FROM five", {}, 1, 0));
  auto one = s->fetch_more(0);
  ASSERT_TRUE(one);
  // Row 1 went out with the statement and row 2 comes here, so 3 to 5 still wait and `has_more`
  // stays true.
  EXPECT_EQ(one->rows.size(), 1u);
  EXPECT_TRUE(one->has_more);
  // All three statements and their pages share the first login; closing a result does not cost the
  // connection.
  EXPECT_EQ(fake_->events(ft::Event::Kind::login).size(), 1u);
}

TEST_F(FakeTdsTest, RowDecisionAndCounts) {
  // The second result set is still arriving when the first is shown.
  fake_->on("SELECT 1; SELECT 2", {numbers(1), numbers(50, std::chrono::milliseconds(100))});
  // An UPDATE normally answers a count; the OUTPUT clause turns it into a statement with rows. The
  // lower case shows that the decision does not hang on the case of the keywords.
  fake_->on("update t set a = 1 output inserted.a", {numbers(3)});
  fake_->on("UPDATE t SET a = 1", {ft::Count{4}});
  fake_->on("DELETE FROM t", {ft::Count{2}});
  fake_->on("MERGE t USING s ON t.id = s.id WHEN MATCHED THEN DELETE;", {ft::Count{6}});
  // The first statement decides, so this batch counts as one without rows although a SELECT
  // follows. Its seven rows are dropped and the last count is reported: 7, not 1 and not the sum
  // 8.
  fake_->on("INSERT INTO t VALUES (1); SELECT a FROM t", {ft::Count{1}, numbers(7)});
  auto s = open(*fake_);
  ASSERT_TRUE(s);

  auto two = s->execute("SELECT 1; SELECT 2", {}, 100, 0);
  ASSERT_TRUE(two) << two.error().message;
  EXPECT_EQ(two->rows.size(), 1u);
  // `has_more` speaks of the first result set alone. The second one is announced by the notice and
  // can't be fetched as a further page.
  EXPECT_FALSE(two->has_more);
  EXPECT_EQ(two->notices,
            std::vector<std::string>{
                "The batch returned more than one result set; only the first is shown."});
  // The reply comes first; the Attention that stops the rest follows it.
  wait_until([&] { return !fake_->events(ft::Event::Kind::attention).empty(); });
  // The wait above may end without the event, so the count is checked here. One Attention is
  // enough, and the same session goes on to serve the statements below.
  EXPECT_EQ(fake_->events(ft::Event::Kind::attention).size(), 1u);

  auto output = s->execute("update t set a = 1 output inserted.a", {}, 100, 0);
  ASSERT_TRUE(output) << output.error().message;
  EXPECT_EQ(output->rows.size(), 3u);
  // Rows and a count exclude each other in the reply: with OUTPUT the three rows are shown and
  // `affected` stays empty.
  EXPECT_FALSE(output->affected);

  const struct {
    std::string sql;
    std::uint64_t affected;
  } counts[] = {{"UPDATE t SET a = 1", 4},
                {"DELETE FROM t", 2},
                {"MERGE t USING s ON t.id = s.id WHEN MATCHED THEN DELETE;", 6},
                {"INSERT INTO t VALUES (1); SELECT a FROM t", 7}};
  // These four are the only statements of the test up to here that go out as RPCs; the two that
  // answered rows before them do not add to the count checked after the loop.
  for (const auto& c : counts) {
    auto r = s->execute(c.sql, {}, 100, 0);
    ASSERT_TRUE(r) << c.sql << ": " << r.error().message;
    EXPECT_EQ(r->affected, c.affected) << c.sql;
    EXPECT_TRUE(r->columns.empty()) << c.sql;
    EXPECT_TRUE(r->rows.empty()) << c.sql;
  }
  // Statements without rows go as sp_executesql.
  EXPECT_EQ(fake_->events(ft::Event::Kind::rpc).size(), 4u);

  // CREATE is not one of the four verbs that answer a count, so it is handled as a statement that
  // may answer rows. It ends with no columns, and `affected` stays empty instead of becoming 0.
  auto create = s->execute("CREATE TABLE t (a int)", {}, 100, 0);
  ASSERT_TRUE(create) << create.error().message;
  EXPECT_TRUE(create->columns.empty());
  EXPECT_FALSE(create->affected);
  EXPECT_EQ(create->command, "CREATE");
}

TEST_F(FakeTdsTest, ParametersGoAsNvarcharThroughSpExecutesql) {
  fake_->on("SELECT @P1, @P2", {numbers(1)});
  auto s = open(*fake_);
  ASSERT_TRUE(s);
  // The first value is "hé" in UTF-8, to show that text beyond ASCII arrives unharmed; the second
  // is NULL.
  auto r = s->execute("SELECT @P1, @P2", {std::string("h\xC3\xA9"), std::nullopt}, 10, 0);
  ASSERT_TRUE(r) << r.error().message;
  const auto rpc = fake_->events(ft::Event::Kind::rpc);
  ASSERT_EQ(rpc.size(), 1u);
  EXPECT_EQ(rpc[0].procedure, "sp_executesql");
  EXPECT_EQ(rpc[0].text, "SELECT @P1, @P2");
  // Two values make three parameters: the first is the list of declarations, and the values follow
  // it in order, so value number i sits at index i.
  ASSERT_EQ(rpc[0].params.size(), 3u);
  EXPECT_EQ(rpc[0].params[0].second, "@P1 nvarchar(max), @P2 nvarchar(max)");
  EXPECT_EQ(rpc[0].params[1].first, "@P1");
  EXPECT_EQ(rpc[0].params[1].second, "h\xC3\xA9");
  // A NULL is sent as a NULL, not as an empty text, and is declared nvarchar(max) like the other.
  EXPECT_EQ(rpc[0].params[2].second, std::nullopt);
}

// An acknowledged Attention, prompt or late, leaves the connection usable, so one login serves
// both statements. When the peer never acknowledges, the connection is given up after
// `kAttentionGrace` and the next statement logs in again, which makes two.
TEST(SqlServerWorker, TimeLimitAndAttention) {
  const struct {
    ft::Attention attention;
    std::size_t logins_after;
  } cases[] = {{ft::Attention::ack, 1}, {ft::Attention::late, 1}, {ft::Attention::never, 2}};
  for (const auto& c : cases) {
    ft::Config config;
    config.attention = c.attention;
    // The Attention behaviour is part of the configuration a fake is started with, so each case
    // starts its own, which also lets the login count begin at zero.
    auto fake = testing::start_fake(config);
    ASSERT_TRUE(fake);
    // About 10 s of rows against a limit of 2 s: the time runs out while rows are arriving, well
    // before the 1000 row limit could matter.
    fake->on("SELECT n FROM slow", {numbers(100, std::chrono::milliseconds(100))});
    fake->on("SELECT n FROM five", {numbers(5)});
    auto s = open(*fake);
    ASSERT_TRUE(s);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = s->execute("SELECT n FROM slow", {}, 1000, 2);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::timeout);
    EXPECT_EQ(r.error().message, "The statement ran longer than 2 s and was stopped.");
    EXPECT_EQ(r.error().action, "Narrow the query or raise the statement timeout in Settings.");
    // Only the lower bound is checked, since the wait for the acknowledgement may come on top of
    // the 2 s.
    EXPECT_GE(took, std::chrono::seconds(2));
    // The next statement must see its own five rows and nothing left over from the stopped one.
    auto next = s->execute("SELECT n FROM five", {}, 10, 0);
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(next->rows.size(), 5u);
    EXPECT_EQ(fake->events(ft::Event::Kind::login).size(), c.logins_after)
        << static_cast<int>(c.attention);
  }
}

TEST_F(FakeTdsTest, CancelWhileRunningPagingAndIdle) {
  fake_->on("SELECT n FROM slow", {numbers(100, std::chrono::milliseconds(100))});
  fake_->on("SELECT n FROM five", {numbers(5)});
  auto s = open(*fake_);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->cancel_running());  // idle

  auto running =
      std::async(std::launch::async, [&] { return s->execute("SELECT n FROM slow", {}, 1000, 0); });
  // The cancel has to meet a running statement, otherwise it would answer false as it does when
  // idle. An empty queue and the batch seen by the peer show that the worker has taken the request
  // and sent it.
  wait_until([&] {
    return s->worker().queued() == 0 && !fake_->events(ft::Event::Kind::batch).empty() &&
           fake_->events(ft::Event::Kind::batch).back().text == "SELECT n FROM slow";
  });
  // Lets about three rows arrive, so that the cancel falls into the reading of rows.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(s->cancel_running());
  auto r = running.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::cancelled);
  EXPECT_EQ(r.error().message, "The statement was cancelled.");
  // Unlike the time limit, a cancel carries no advice on what to do next.
  EXPECT_FALSE(r.error().action);

  ASSERT_TRUE(s->execute("SELECT n FROM five", {}, 2, 0));
  // A result waiting between pages is not running work: the cancel answers false and leaves it
  // open, so the fetch below still gets the remaining 5 - 2 = 3 rows.
  EXPECT_FALSE(s->cancel_running());  // the open result only waits
  auto more = s->fetch_more(10);
  ASSERT_TRUE(more) << more.error().message;
  EXPECT_EQ(more->rows.size(), 3u);
  // The acknowledged cancel kept the connection, so no second login took place.
  EXPECT_EQ(fake_->events(ft::Event::Kind::login).size(), 1u);
}

TEST_F(FakeTdsTest, QueueHoldsEightAndTheNinthWaits) {
  fake_->on("SELECT n FROM slow", {numbers(100, std::chrono::milliseconds(100))});
  auto s = open(*fake_);
  ASSERT_TRUE(s);
  auto running =
      std::async(std::launch::async, [&] { return s->execute("SELECT n FROM slow", {}, 1000, 0); });
  // The slow statement must have left the queue before the fetches start; while still waiting
  // there it would take one of the eight places.
  wait_until([&] {
    return !fake_->events(ft::Event::Kind::batch).empty() &&
           fake_->events(ft::Event::Kind::batch).back().text == "SELECT n FROM slow";
  });
  std::vector<std::future<bool>> waiting;
  std::atomic<int> answered{0};
  // Each fetch blocks until it is answered, so each needs a thread of its own. Eight fill the
  // queue and the ninth waits for room.
  for (int i = 0; i < 9; ++i)
    waiting.push_back(std::async(std::launch::async, [&] {
      auto r = s->fetch_more(1);
      ++answered;
      return !r.has_value();
    }));
  wait_until([&] { return s->worker().queued() == kWorkerQueueRoom; });
  // Reaching eight once is not enough: the pause gives the ninth request time to slip in if the
  // bound did not hold.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(s->worker().queued(), kWorkerQueueRoom);
  // One thread serves the requests, so none of the fetches is answered while the statement runs.
  EXPECT_EQ(answered.load(), 0);
  // The cancel ends the running statement only. The waiting requests stay queued and are served
  // after it, which also makes room for the ninth.
  EXPECT_TRUE(s->cancel_running());
  EXPECT_FALSE(running.get());
  for (auto& w : waiting) EXPECT_TRUE(w.get());  // each meets no open result
}

TEST_F(FakeTdsTest, ReleasedSessionClosesTheWorkersConnection) {
  auto s = open(*fake_);
  ASSERT_TRUE(s);
  EXPECT_EQ(fake_->open_connections(), 1);
  s.reset();
  // The peer notices the closed connection in its own time, so the count is polled instead of read
  // once.
  wait_until([&] { return fake_->open_connections() == 0; });
  EXPECT_EQ(fake_->open_connections(), 0);

  // Released while a long statement runs: it is stopped, not waited for
  // (finishing it would answer 600 rows).
  fake_->on("SELECT n FROM slow", {numbers(600, std::chrono::milliseconds(100))});
  s = open(*fake_);
  ASSERT_TRUE(s);
  // The task gets the worker's address and not a copy of `s`, because a second owner would keep
  // the session alive through the reset below.
  QueryWorker* worker = &s->worker();
  auto running = std::async(
      std::launch::async, [worker] { return worker->execute("SELECT n FROM slow", {}, 1000, 0); });
  // The release has to find the statement at the server. A request still in the queue would be
  // answered "The session is closed." instead of being stopped.
  wait_until([&] {
    const auto batches = fake_->events(ft::Event::Kind::batch);
    return !batches.empty() && batches.back().text == "SELECT n FROM slow";
  });
  s.reset();
  auto result = running.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::cancelled);
}

TEST_F(FakeTdsTest, LostConnectionIsReplacedAndAFailedReconnectTriesAgain) {
  fake_->on("SELECT n FROM five", {numbers(5)});
  fake_->on("SELECT lost", {ft::Drop{}});
  auto s = open(*fake_);
  ASSERT_TRUE(s);
  auto lost = s->execute("SELECT lost", {}, 10, 0);
  ASSERT_FALSE(lost);
  // The statement that meets the loss fails and is not sent again on a new connection. Only the
  // next request logs in, hence two logins after it.
  EXPECT_EQ(lost.error().kind, ErrorKind::network) << lost.error().message;
  auto again = s->execute("SELECT n FROM five", {}, 10, 0);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(fake_->events(ft::Event::Kind::login).size(), 2u);

  // Loses the connection a second time, so that the worker has to reconnect just when the peer is
  // gone.
  ASSERT_TRUE(s->execute("SELECT lost", {}, 10, 0).has_value() == false);
  fake_->stop();
  // The second round matters: a failed reconnect must leave the worker able to try again and to
  // report the same network error.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto down = s->execute("SELECT n FROM five", {}, 10, 0);
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().kind, ErrorKind::network) << down.error().message;
    EXPECT_THAT(down.error().message, HasSubstr("Could not reach localhost:"));
  }
}

TEST_F(FakeTdsTest, ReadOnlyRefusesWritesBeforeSendingAnything) {
  fake_->on("SELECT n FROM five", {numbers(5)});
  auto s = open(*fake_, true);
  ASSERT_TRUE(s);
  // Opening the session leaves entries of its own. Clearing them makes the empty transcript below
  // speak of the refused batch alone.
  fake_->clear_transcript();
  // The write comes third, so the check has to look at the whole batch; the two harmless SELECTs
  // before it are not sent either.
  auto refused = s->execute("SELECT 1; SELECT 2; UPDATE t SET a = 1", {}, 10, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::permission);
  EXPECT_EQ(refused.error().message, "This connection is read-only.");
  EXPECT_TRUE(fake_->transcript().empty());
  EXPECT_TRUE(s->execute("SELECT n FROM five", {}, 10, 0));

  // Accepts whatever it is given, so the failure below can't come from the sink.
  struct Sink final : core::RowSink {
    core::Status push_batch(std::span<const core::ColumnMeta>, std::vector<core::Row>) override {
      return core::ok();
    }
  } sink;
  auto st = s->stream("", "DELETE FROM t", {}, sink);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, ErrorKind::permission);
}

TEST_F(FakeTdsTest, QueryAndStream) {
  // A result with columns and no rows: the two columns must still reach the caller, who could not
  // draw an empty grid without them.
  ft::ResultSet empty;
  empty.columns = {ft::Column::of("a", ft::type::nvarchar, 10),
                   ft::Column::of("b", ft::type::intn, 4)};
  fake_->on("SELECT a, b FROM none", {empty});
  fake_->on("SELECT n FROM five", {numbers(5)});
  auto s = open(*fake_);
  ASSERT_TRUE(s);
  auto q = s->query("", "SELECT a, b FROM none", {}, core::CellLimits{});
  ASSERT_TRUE(q) << q.error().message;
  EXPECT_EQ(q->columns.size(), 2u);
  EXPECT_TRUE(q->rows.empty());

  struct Failing final : core::RowSink {
    core::Status push_batch(std::span<const core::ColumnMeta>, std::vector<core::Row>) override {
      ++calls;
      return core::Error::storage("the disk is full");
    }
    int calls = 0;
  } failing;
  auto st = s->stream("", "SELECT n FROM five", {}, failing);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "the disk is full");
  // The sink's own error comes back unchanged, and after refusing a batch the sink is not called
  // again.
  EXPECT_EQ(failing.calls, 1);
}

TEST(SqlServerAdapter, OperationTable) {
  auto adapter = make_adapter();
  EXPECT_EQ(adapter->kind(), core::EngineKind::sqlserver);
  const core::EngineFeatures f = adapter->features();
  EXPECT_TRUE(f.schemas);
  EXPECT_FALSE(f.materialized_views);
  EXPECT_FALSE(f.backup);
  // The flags are tested as one expression, so a failure here does not tell which of them is off.
  EXPECT_TRUE(f.explorer && f.query_editor && f.grid_edit && f.import_export && f.cancel && f.ddl &&
              f.explain && f.monitoring && f.transactions && f.schema_diff);
  auto fake = testing::start_fake();
  ASSERT_TRUE(fake);
  // The missing list is an `unsupported` error and not an empty list, which would read as a server
  // without databases.
  auto dbs = adapter->list_databases(testing::fake_request(*fake));
  ASSERT_FALSE(dbs);
  EXPECT_EQ(dbs.error().kind, ErrorKind::unsupported);
  EXPECT_EQ(dbs.error().message, "SQL Server has no database list to choose from.");
  auto info = adapter->test(testing::fake_request(*fake));
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->version, "SQL Server 2022 16.0.1000.6");
  auto session = adapter->connect(testing::fake_request(*fake));
  ASSERT_TRUE(session) << session.error().message;
  auto opt = (*session)->set_session_option("anything", "1");
  ASSERT_FALSE(opt);
  EXPECT_EQ(opt.error().kind, ErrorKind::unsupported);
  EXPECT_EQ(opt.error().message, "This connection has no setting `anything`.");
  EXPECT_TRUE((*session)->session_options().empty());
  EXPECT_EQ((*session)->users(), nullptr);
  // Here, unlike with the session option, the answer is a success with nothing in it.
  auto roles = (*session)->key_roles(core::ObjectRef{});
  ASSERT_TRUE(roles);
  EXPECT_TRUE(roles->empty());
  // There are two levels to test: the call succeeds, yet what it holds is empty. A caller has to
  // check both before using an answer.
  auto script = (*session)->run_script(std::vector<std::string>{"SELECT 1"}, 10, 0);
  ASSERT_TRUE(script);
  EXPECT_FALSE(*script);
}

// What SQLite alone would take and the server refuses reaches the user as
// the server's error, and typed columns hold what the server would store.
TEST_F(FakeTdsTest, TheServersRefusalsAndConversions) {
  // Nothing is scripted with `on` here: the statements work on a table the peer keeps, so the
  // three below must succeed in this order before the later cases mean anything.
  auto s = open(*fake_);
  ASSERT_TRUE(s);
  for (const char* sql :
       {"CREATE TABLE zv_strict (n int, name nvarchar(4), code varchar(3), d decimal(5,2))",
        "CREATE UNIQUE INDEX ux_strict_code ON zv_strict (code)",
        "INSERT INTO zv_strict (n, name, code) VALUES ('12', N'abcd', 'abc')"}) {
    auto r = s->execute(sql, {}, 10, 0);
    ASSERT_TRUE(r) << sql << ": " << r.error().message;
  }
  // The limits come from the table above: decimal(5,2) has three digits before the point, so 1000
  // overflows; an int ends at 2147483647, below 3000000000; N'abcde' is five characters for
  // nvarchar(4). 'ABC ' meets the unique index because case and trailing spaces do not count,
  // which makes it equal to the stored 'abc'.
  const struct {
    std::string sql;
    core::Params params;
    std::string code;
  } refused[] = {
      {"SELECT n FROM zv_strict LIMIT 1", {}, "102"},
      {"SELECT name || 'x' FROM zv_strict", {}, "102"},
      {"SELECT sqlite_version()", {}, "195"},
      {"SELECT typeof(n) FROM zv_strict", {}, "195"},
      {"INSERT INTO zv_strict (n) VALUES ('abc')", {}, "245"},
      {"UPDATE zv_strict SET n = @P1", {std::string("x1")}, "245"},
      {"INSERT INTO zv_strict (n) VALUES (3000000000)", {}, "8115"},
      {"INSERT INTO zv_strict (d) VALUES (1000)", {}, "8115"},
      {"INSERT INTO zv_strict (name) VALUES (N'abcde')", {}, "2628"},
      {"UPDATE zv_strict SET code = @P1", {std::string("abcd")}, "2628"},
      {"INSERT INTO zv_strict (code) VALUES ('ABC ')", {}, "2601"},
  };
  for (const auto& c : refused) {
    auto r = s->execute(c.sql, c.params, 10, 0);
    ASSERT_FALSE(r) << c.sql;
    // An error without a code is compared as an empty text, so it fails the check with its message
    // shown.
    EXPECT_EQ(r.error().code.value_or(""), c.code) << c.sql << ": " << r.error().message;
  }
  // Nothing refused was stored; '12' was stored as 12; trailing spaces are
  // padding, in a comparison and beyond a declared length.
  auto padded = s->execute(
      "SELECT n, COUNT(*) OVER () FROM zv_strict WHERE code = 'ABC  ' AND name = N'abcd '", {}, 10,
      0);
  ASSERT_TRUE(padded) << padded.error().message;
  ASSERT_EQ(padded->rows.size(), 1u);
  EXPECT_EQ(padded->rows[0][0], core::Cell::number("12"));
  // The window count covers the rows that pass the filter: one row, holding the 12 that was
  // inserted as text.
  EXPECT_EQ(padded->rows[0][1], core::Cell::number("1"));
  // Six characters go into varchar(3) because the excess is only spaces, while 'abcd' was refused
  // above.
  auto spaces = s->execute("UPDATE zv_strict SET code = 'xyz   '", {}, 10, 0);
  ASSERT_TRUE(spaces) << spaces.error().message;
}

}  // namespace
}  // namespace zv::engines::sqlserver
