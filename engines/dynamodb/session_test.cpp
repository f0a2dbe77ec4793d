/*
 * Runs a real DynamoSession against a fake DynamoDB server and checks both what the caller gets
 * back and what went over the wire. Every test calls start() first, which brings up the fake,
 * fills one table and opens the session on it. From there a test may queue faults, which replace,
 * hold or lose the fake's answers, and then calls the session. Afterwards it reads the recorded
 * request bodies and the stored items, so a refusal can be shown to have happened before anything
 * was sent. Tests that need a statement under way run it on a second thread and wait until the
 * fake has recorded its request before they act.
 */
#include "engines/dynamodb/session.h"

#include <chrono>
#include <future>
#include <thread>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engines/common/silent_peer.h"
#include "engines/dynamodb/test_support.h"

namespace zv::engines::dynamodb {
namespace {

namespace fd = testing::fake_dynamodb;
namespace json = core::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The fake is declared before the session, so at teardown the session is destroyed first, while
// its server still exists. A second start() in one test replaces the fake before the session, so
// the old session must not be used in between.
class DynamoSessionTest : public ::testing::Test {
 protected:
  // `page_items` goes to the fake as its own page size, apart from any Limit the session sends. A
  // failed ASSERT in here returns from this helper alone, and the test body would carry on.
  void start(std::size_t page_items = 1000, std::size_t items = 0, bool read_only = false) {
    fd::Config config;
    config.secret_access_key = "fake-secret-for-tests";
    config.page_items = page_items;
    fake_ = fd::FakeDynamo::start(config);
    ASSERT_TRUE(fake_);
    fake_->create_table("tbl", "pk");
    // Keys are padded to five digits: i = 7 stores pk "k00007" with n = 7. Tests that name a row,
    // such as "k00001", depend on that form.
    for (std::size_t i = 0; i < items; ++i) {
      ASSERT_TRUE(fake_->put_item(
          "tbl", fmt::format(R"({{"pk":{{"S":"k{:05}"}},"n":{{"N":"{}"}}}})", i, i)));
    }
    // Opening already sends one ListTables as its probe, so a test that counts those requests must
    // take a baseline first.
    auto s = DynamoSession::open(test::fake_request(*fake_, read_only));
    ASSERT_TRUE(s.has_value()) << s.error().message;
    session_ = *s;
  }

  // The Limit of every ExecuteStatement request so far (0: none).
  std::vector<std::int64_t> limits() const {
    // The list keeps the order of the recorded bodies. A body that does not parse also counts as
    // 0, the same as a request without a Limit.
    std::vector<std::int64_t> out;
    for (const std::string& body : fake_->bodies("ExecuteStatement")) {
      auto v = json::parse(body);
      const json::Value* l = v ? v->find("Limit") : nullptr;
      out.push_back(l ? l->as_int64() : 0);
    }
    return out;
  }

  // By default a fault serves one request. Tests that queue several of them rely on their being
  // used in the order they were added.
  void fault(std::string operation, ::zv::testing::fake_http::Reply reply, std::size_t times = 1) {
    fd::Fault f;
    f.operation = std::move(operation);
    f.times = times;
    f.reply = std::move(reply);
    fake_->add_fault(std::move(f));
  }

  std::unique_ptr<fd::FakeDynamo> fake_;
  std::shared_ptr<DynamoSession> session_;
};

// With 2600 items and a page of 2500 rows, the session asks for 1000, 1000 and then just the 500
// still missing. The remaining 100 items come from fetch_more, whose page is not filled and which
// reports the end.
TEST_F(DynamoSessionTest, APageIsFilledFromSeveralRequests) {
  start(1000, 2600);
  auto r = session_->execute("SELECT * FROM \"tbl\";", {}, 2500, 0);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->rows.size(), 2500u);
  EXPECT_TRUE(r->has_more);
  EXPECT_THAT(limits(), ElementsAre(1000, 1000, 500));
  // The semicolon typed after the statement must be gone from the request, while the quotes around
  // the table name stay, escaped for JSON.
  EXPECT_THAT(fake_->bodies("ExecuteStatement")[0],
              HasSubstr(R"("Statement":"SELECT * FROM \"tbl\"")"));

  auto more = session_->fetch_more(1000);
  ASSERT_TRUE(more.has_value()) << more.error().message;
  EXPECT_EQ(more->rows.size(), 100u);
  EXPECT_FALSE(more->has_more);
}

// A limit of zero is raised to one instead of meaning "no rows" or "no limit"; the request itself
// already carries Limit 1.
TEST_F(DynamoSessionTest, RowLimitZeroGivesOneRow) {
  start(1000, 3);
  auto r = session_->execute("SELECT * FROM tbl", {}, 0, 0);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->rows.size(), 1u);
  EXPECT_THAT(limits(), ElementsAre(1));
}

// A row limit past the most a page holds is cut to 100,000: a table that
// never runs out is read in 100 requests of 1,000.
TEST_F(DynamoSessionTest, ARowLimitPastTheMostAPageHoldsGivesOneHundredThousand) {
  // The table stays empty on purpose: all the rows come from the queued answers, which share one
  // list of 1000 items.
  start();
  std::string items;
  for (int i = 0; i < 1000; ++i)
    items += fmt::format(R"({}{{"pk":{{"S":"k{}"}}}})", i ? "," : "", i);
  // Each answer's token is new, as DynamoDB's are: a repeated one would end the read.
  for (int i = 0; i < 101; ++i)
    fault("ExecuteStatement",
          ::zv::testing::fake_http::Reply::json(
              200, fmt::format(R"({{"Items":[{}],"NextToken":"more{}"}})", items, i)));
  // 101 answers are queued for the 100 requests expected, so the read stops because of its limits
  // and not because the answers run out. The last token received is "more99", hence has_more. The
  // limit on requests per page, also 100, is reached at the same moment.
  auto r = session_->execute("SELECT * FROM tbl", {}, 250'000, 0);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->rows.size(), 100'000u);
  EXPECT_TRUE(r->has_more);
  EXPECT_EQ(limits(), std::vector<std::int64_t>(100, 1000));
}

// An empty token counts as no token. One row of the ten asked for has arrived, so if the token
// were taken as a position the session would send a second request to fill the page.
TEST_F(DynamoSessionTest, AnEmptyNextTokenEndsTheResult) {
  start();
  fault("ExecuteStatement", ::zv::testing::fake_http::Reply::json(
                                200, R"({"Items":[{"a":{"S":"x"}}],"NextToken":""})"));
  auto r = session_->execute("SELECT * FROM tbl", {}, 10, 0);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_more);
  EXPECT_EQ(limits().size(), 1u);
}

// The first statement leaves three of five rows unread. The second one matches a single row and
// has nothing to continue, yet it must still drop the older result, or fetch_more would return
// rows of a statement the user has moved on from.
TEST_F(DynamoSessionTest, ANewerStatementClosesTheOpenResult) {
  start(1000, 5);
  ASSERT_TRUE(session_->execute("SELECT * FROM tbl", {}, 2, 0).value().has_more);
  ASSERT_TRUE(session_->execute("SELECT * FROM tbl WHERE pk = ?", {"k00001"}, 2, 0).has_value());
  auto more = session_->fetch_more(2);
  ASSERT_FALSE(more.has_value());
  EXPECT_EQ(more.error().message, "No more rows: the result was closed by a newer query.");
}

// The columns are the union over the page's items in the order first met: a and b from the first
// item, then c from the second. A row gets a null cell for a column its item lacks.
TEST_F(DynamoSessionTest, ColumnsGrowOverTheFirstPage) {
  start();
  fault("ExecuteStatement",
        ::zv::testing::fake_http::Reply::json(
            200, R"({"Items":[{"a":{"N":"1"},"b":{"S":"x"}},{"b":{"N":"2"},"c":{"BOOL":true}}]})"));
  auto r = session_->execute("SELECT * FROM tbl", {}, 10, 0);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->columns.size(), 3u);
  EXPECT_EQ(r->columns[0].name, "a");
  EXPECT_TRUE(r->columns[0].numeric);
  // b is a string in the first item and a number in the second. The column keeps the type met
  // first, while the cell further down still follows the type of its own item.
  EXPECT_EQ(r->columns[1].type_name, "S");
  EXPECT_EQ(r->columns[2].name, "c");
  EXPECT_EQ(r->rows[0][2], core::Cell::null());
  EXPECT_EQ(r->rows[1][0], core::Cell::null());
  EXPECT_EQ(r->rows[1][1], core::Cell::number("2"));
}

// Writes between BEGIN and COMMIT are kept in the session, and reads go straight to the server.
// The words are recognised in lower case and with a trailing semicolon.
TEST_F(DynamoSessionTest, ClientSideTransaction) {
  start();
  ASSERT_TRUE(session_->execute("begin", {}, 10, 0).has_value());
  for (const char* pk : {"a", "b"}) {
    auto q = session_->execute("INSERT INTO tbl VALUE {'pk': ?, 'v': 1}", {pk}, 10, 0);
    ASSERT_TRUE(q.has_value());
    EXPECT_THAT(q->notices, ElementsAre("Queued; runs at COMMIT."));
  }
  // Nothing may have been sent at this point, which is why the check stands before the read that
  // follows.
  EXPECT_TRUE(fake_->bodies("ExecuteStatement").empty());
  auto read = session_->execute("SELECT * FROM tbl", {}, 10, 0);
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->rows.empty());
  EXPECT_THAT(read->notices,
              ElementsAre("This read ran at once; queued writes are not visible until COMMIT."));

  // The refusal must leave the transaction open with its queue intact: the COMMIT below still
  // sends both writes.
  auto savepoint = session_->execute("SAVEPOINT s1", {}, 10, 0);
  ASSERT_FALSE(savepoint.has_value());
  EXPECT_EQ(savepoint.error().kind, core::ErrorKind::unsupported);
  EXPECT_EQ(savepoint.error().message, "DynamoDB does not support `SAVEPOINT`.");

  auto commit = session_->execute("COMMIT;", {}, 10, 0);
  ASSERT_TRUE(commit.has_value()) << commit.error().message;
  EXPECT_THAT(commit->notices, ElementsAre("2 statements committed in one transaction."));
  EXPECT_EQ(commit->affected, 2u);
  const auto sent = fake_->bodies("ExecuteTransaction");
  ASSERT_EQ(sent.size(), 1u);
  auto body = json::parse(sent[0]);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(body->find("TransactStatements")->items().size(), 2u);
  EXPECT_EQ(fake_->items("tbl").size(), 2u);
}

// The limit is applied when a write is queued, not at COMMIT. The 101st write is refused without
// being added and without ending the transaction, so ROLLBACK still finds 100 to discard.
TEST_F(DynamoSessionTest, ATransactionHoldsAtMostOneHundredWrites) {
  start();
  ASSERT_TRUE(session_->execute("BEGIN", {}, 10, 0).has_value());
  for (int i = 0; i < 100; ++i)
    ASSERT_TRUE(session_->execute("INSERT INTO tbl VALUE {'pk': ?}", {std::to_string(i)}, 10, 0)
                    .has_value());
  auto over = session_->execute("INSERT INTO tbl VALUE {'pk': 'x'}", {}, 10, 0);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message, "DynamoDB transactions hold at most 100 statements.");
  EXPECT_EQ(session_->execute("ROLLBACK", {}, 10, 0).value().notices,
            std::vector<std::string>{"100 queued statements discarded."});
}

// A COMMIT that DynamoDB refuses ends the transaction all the same: the
// session says it is closed, the message says nothing of it was applied,
// and the next write runs at once instead of joining a transaction that no
// longer exists.
TEST_F(DynamoSessionTest, ARefusedCommitClosesTheTransactionAndSaysSo) {
  start();
  // transaction_open returns an optional, and an empty one would not equal false. The comparison
  // therefore also proves that the session gives a definite answer.
  EXPECT_EQ(session_->transaction_open(), false);
  ASSERT_TRUE(session_->execute("BEGIN", {}, 10, 0).has_value());
  EXPECT_EQ(session_->transaction_open(), true);
  ASSERT_TRUE(session_->execute("INSERT INTO tbl VALUE {'pk': 'a'}", {}, 10, 0).has_value());
  // The queued reply takes the place of the fake's own handling, so the insert never reaches the
  // table.
  fault("ExecuteTransaction",
        ::zv::testing::fake_http::Reply::json(
            400,
            R"({"__type":"com.amazonaws.dynamodb.v20120810#TransactionCanceledException",)"
            R"("message":"Transaction cancelled, please refer cancellation reasons for specific )"
            R"(reasons [ConditionalCheckFailed]"})"));
  auto commit = session_->execute("COMMIT", {}, 10, 0);
  ASSERT_FALSE(commit.has_value());
  EXPECT_THAT(commit.error().message, HasSubstr("none of its 1 writes were applied"));
  EXPECT_EQ(session_->transaction_open(), false);
  EXPECT_TRUE(fake_->items("tbl").empty());

  auto after = session_->execute("INSERT INTO tbl VALUE {'pk': 'b'}", {}, 10, 0);
  ASSERT_TRUE(after.has_value()) << after.error().message;
  // A queued write carries the notice "Queued; runs at COMMIT.", so an empty list shows that this
  // one ran at once.
  EXPECT_TRUE(after->notices.empty());
  EXPECT_EQ(fake_->items("tbl").size(), 1u);
}

// A peer that hands back the token it was given, or cycles between two,
// would keep the editor's page, its next page and a whole-table read asking
// for ever: each ends with an error after a few requests.
TEST_F(DynamoSessionTest, APageTokenThatDoesNotAdvanceEndsTheRead) {
  start();
  const auto page_with = [](std::string_view token) {
    return ::zv::testing::fake_http::Reply::json(
        200, fmt::format(R"({{"Items":[{{"pk":{{"S":"x"}}}}],"NextToken":"{}"}})", token));
  };
  // A tail, then a cycle that the peer repeats for ever.
  const std::vector<std::vector<std::string>> cases = {{"same"}, {"a", "b"}, {"t", "a", "b", "c"}};
  // The whole list of a case is queued in each of the 20 rounds, so the last case comes back as t,
  // a, b, c, t, a and so on.
  for (const auto& cycle : cases) {
    // A fresh fake for each case drops the unused answers of the one before and sets the count of
    // recorded requests back to zero.
    start();
    for (int round = 0; round < 20; ++round)
      for (const std::string& t : cycle) fault("ExecuteStatement", page_with(t));
    // A page of 5000 rows needs many requests of one item each.
    auto page = session_->execute("SELECT * FROM tbl", {}, 5000, 0);
    ASSERT_FALSE(page.has_value()) << cycle.size();
    EXPECT_THAT(page.error().message, HasSubstr("answered a page position it had answered before"));
    // The bound is 8, 12 and 20 requests for the three cases, against 20, 40 and 80 queued
    // answers. The read must therefore end because a token was repeated, not because the answers
    // ran out.
    EXPECT_LE(fake_->bodies("ExecuteStatement").size(), 4 * cycle.size() + 4);
  }
  // Answers left over from the last case would otherwise be served to the whole read below.
  start();
  // A whole read (the table grid's and the export's) ends the same way.
  for (int i = 0; i < 3; ++i) fault("ExecuteStatement", page_with("loop"));
  auto whole = session_->query("", "SELECT * FROM tbl", {}, {});
  ASSERT_FALSE(whole.has_value());
  EXPECT_THAT(whole.error().message, HasSubstr("DynamoDB answered a page position"));
}

// A cycle whose turns fall in different fetch_more calls, one page each, is
// the same fault: the guard follows the whole result, not one page.
TEST_F(DynamoSessionTest, APageTokenCycleAcrossFetchMoreEndsTheResult) {
  start();
  const auto page_with = [](std::string_view token) {
    return ::zv::testing::fake_http::Reply::json(
        200, fmt::format(R"({{"Items":[{{"pk":{{"S":"x"}}}}],"NextToken":"{}"}})", token));
  };
  // With one row per page, each call uses one answer: execute gets "a", the first fetch_more gets
  // "b", and the second gets "a" again and fails. The fourth answer is never asked for, which the
  // count of 3 at the end confirms.
  for (std::string_view t : {"a", "b", "a", "b"}) fault("ExecuteStatement", page_with(t));
  auto first = session_->execute("SELECT * FROM tbl", {}, 1, 0);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  ASSERT_TRUE(first->has_more);
  auto second = session_->fetch_more(1);
  ASSERT_TRUE(second.has_value()) << second.error().message;
  ASSERT_TRUE(second->has_more);
  auto third = session_->fetch_more(1);
  ASSERT_FALSE(third.has_value()) << "the token came round again and the result went on";
  EXPECT_THAT(third.error().message, HasSubstr("answered a page position it had answered before"));
  EXPECT_EQ(fake_->bodies("ExecuteStatement").size(), 3u);
}

// A 503 does not tell the client whether the transaction was applied, so a retry has to be
// recognisable as the same one. DynamoDB does this by ClientRequestToken.
TEST_F(DynamoSessionTest, ARetriedCommitAppliesOnce) {
  start();
  // The first attempt is applied, but its answer is lost to a 503.
  fd::Fault lost;
  // With `apply_first` the fake carries out the write and then sends the 503 in place of its real
  // answer.
  lost.operation = "ExecuteTransaction";
  lost.reply = ::zv::testing::fake_http::Reply::text(503, "<html>busy</html>");
  lost.apply_first = true;
  fake_->add_fault(lost);
  ASSERT_TRUE(session_->execute("BEGIN", {}, 10, 0).has_value());
  ASSERT_TRUE(session_->execute("INSERT INTO tbl VALUE {'pk': 'a'}", {}, 10, 0).has_value());
  auto commit = session_->execute("COMMIT", {}, 10, 0);
  ASSERT_TRUE(commit.has_value()) << commit.error().message;
  const auto sent = fake_->bodies("ExecuteTransaction");
  ASSERT_EQ(sent.size(), 2u);
  // The retry must repeat the first body exactly. A new token would make it a second transaction,
  // and inserting the same key again would be refused.
  EXPECT_EQ(sent[0], sent[1]);
  EXPECT_THAT(sent[0], HasSubstr("\"ClientRequestToken\":\""));
  EXPECT_EQ(fake_->items("tbl").size(), 1u);
}

TEST_F(DynamoSessionTest, CancelStopsTheWaitForAHeldPage) {
  start(1000, 3);
  // With no statement running there is nothing to wake, and the call must not leave a mark that
  // stops the next statement.
  EXPECT_FALSE(session_->cancel_running());
  fd::Fault hold;
  hold.operation = "ExecuteStatement";
  hold.hold = "page";
  fake_->add_fault(hold);
  // execute blocks until it is answered or cancelled, so it needs a thread of its own while this
  // one sends the cancel.
  auto run = std::async(std::launch::async, [&] {
    return session_->execute("UPDATE tbl SET v = 1 WHERE pk = 'k00001'", {}, 10, 0);
  });
  // Waits up to 2000 times 5 ms, about ten seconds, for the request to reach the fake, so that the
  // cancel meets a statement already waiting for its answer.
  for (int i = 0; i < 2000 && fake_->bodies("ExecuteStatement").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  bool signalled = false;
  for (int i = 0; i < 2000 && !signalled; ++i) {
    signalled = session_->cancel_running();
    if (!signalled) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(signalled);
  // The result is collected before the page is released. If the cancel did not end the wait, this
  // would block instead of passing by way of a late answer.
  auto r = run.get();
  fake_->release("page");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, core::ErrorKind::cancelled);
  EXPECT_EQ(r.error().message, "The statement was cancelled.");
  // The hint belongs to writes: the request had already been sent, so giving up the wait says
  // nothing about whether the server applied it.
  EXPECT_EQ(r.error().hint, "The write may still have been applied.");
  // A cancel ends one statement and must not stick to the session, so the next one runs normally.
  EXPECT_TRUE(session_->execute("SELECT * FROM tbl", {}, 10, 0).has_value());
}

TEST_F(DynamoSessionTest, TheExplorerAnswersBesideAHeldStatementAndCancelStopsOnlyTheStatement) {
  start(1000, 3);
  fd::Fault hold;
  hold.operation = "ExecuteStatement";
  hold.hold = "page";
  fake_->add_fault(hold);
  auto run = std::async(std::launch::async,
                        [&] { return session_->execute("SELECT * FROM tbl", {}, 10, 0); });
  for (int i = 0; i < 2000 && fake_->bodies("ExecuteStatement").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The held execute keeps result_mu_ locked for its whole run. The explorer can answer here only
  // because it does not wait for that lock.
  auto root = session_->list_children(std::nullopt);
  ASSERT_TRUE(root.has_value()) << root.error().message;
  auto nodes = session_->list_children(root->front().object);
  ASSERT_TRUE(nodes.has_value()) << nodes.error().message;
  EXPECT_EQ(nodes->back().object.name, "tbl");

  // An explorer call held beside the statement outlives the statement's cancel.
  fd::Fault held_list;
  held_list.operation = "ListTables";
  held_list.hold = "list";
  fake_->add_fault(held_list);
  // The probe at open and the listing above have already recorded ListTables requests. The loop
  // below therefore waits for the count to grow, not for the first request.
  const std::size_t lists = fake_->bodies("ListTables").size();
  auto listing =
      std::async(std::launch::async, [&] { return session_->list_children(root->front().object); });
  for (int i = 0; i < 2000 && fake_->bodies("ListTables").size() == lists; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(session_->cancel_running());
  auto r = run.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, core::ErrorKind::cancelled);
  // A cancel after the statement ended finds nothing to stop.
  EXPECT_FALSE(session_->cancel_running());
  // The listing is let go after the cancel has done its work. Its success shows that the cancel
  // did not reach a call running beside the statement.
  fake_->release("list");
  auto listed = listing.get();
  ASSERT_TRUE(listed.has_value()) << listed.error().message;
  EXPECT_EQ(listed->back().object.name, "tbl");
  fake_->release("page");
}

TEST_F(DynamoSessionTest, ConnectToASilentServerEndsWithinTheConnectTimeOut) {
  start();
  common::SilentPeer peer;
  ASSERT_NE(peer.port(), 0);
  core::ConnectionRequest req = test::fake_request(*fake_);
  // The profile is shared, so it is copied, changed and put back into the request instead of being
  // edited in place.
  auto p = std::make_shared<core::ConnConfig>(*req.profile);
  p->port = peer.port();
  p->connect_timeout_secs = 1;
  req.profile = p;
  const auto started = std::chrono::steady_clock::now();
  auto s = DynamoSession::open(req);
  ASSERT_FALSE(s.has_value());
  // Either kind is accepted, as the test is about how soon the attempt ends and not about how the
  // failure is classed.
  EXPECT_TRUE(s.error().kind == core::ErrorKind::timeout ||
              s.error().kind == core::ErrorKind::network)
      << s.error().message;
  // Proves that a connection was really accepted. A port that refused it would also fail quickly,
  // without testing the wait for an answer.
  EXPECT_GE(peer.accepted(), 1u);
  // Generous: the fault this guards against waited five minutes.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

// The last argument of execute is the time-out in seconds, here 2. The page is released after
// execute has returned, so the time-out alone can end the wait.
TEST_F(DynamoSessionTest, TheTimeOutStopsTheWait) {
  start(1000, 3);
  fd::Fault hold;
  hold.operation = "ExecuteStatement";
  hold.hold = "slow";
  fake_->add_fault(hold);
  auto r = session_->execute("SELECT * FROM tbl", {}, 10, 2);
  fake_->release("slow");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, core::ErrorKind::timeout);
  EXPECT_EQ(r.error().message, "The statement ran longer than 2 s and was stopped waiting for.");
}

// The fake's pages of two split five items into 2, 2 and 1, which makes three requests. The zeros
// show that none of them carried a Limit, so the server sets the page size.
TEST_F(DynamoSessionTest, StreamReadsEveryPageWithoutALimit) {
  start(2, 5);
  struct Sink : core::RowSink {
    std::size_t rows = 0, batches = 0;
    core::Status push_batch(std::span<const core::ColumnMeta>, std::vector<core::Row> r) override {
      rows += r.size();
      ++batches;
      return core::ok();
    }
  } sink;
  ASSERT_TRUE(session_->stream("", "SELECT * FROM tbl", {}, sink).has_value());
  EXPECT_EQ(sink.rows, 5u);
  // Checked before query below, which adds requests of its own to the record.
  EXPECT_THAT(limits(), ElementsAre(0, 0, 0));

  auto all = session_->query("", "SELECT * FROM tbl", {}, {});
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->rows.size(), 5u);
  EXPECT_EQ(all->columns.size(), 2u);
}

// The size is checked before anything is sent, with the same message as for a transaction typed by
// hand. Cut to two statements, the batch goes through and reports one affected row for each.
TEST_F(DynamoSessionTest, ABatchOverOneHundredIsRefusedUnsent) {
  start();
  std::vector<core::BatchStatement> batch(101);
  for (auto& s : batch) s.text = "INSERT INTO tbl VALUE {'pk': 'a'}";
  auto r = session_->execute_batch("", batch);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "DynamoDB transactions hold at most 100 statements.");
  EXPECT_TRUE(fake_->bodies("ExecuteTransaction").empty());

  batch.resize(2);
  batch[1].text = "INSERT INTO tbl VALUE {'pk': ?}";
  batch[1].values = {"b"};
  auto ok = session_->execute_batch("", batch);
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_THAT(*ok, ElementsAre(1, 1));
  EXPECT_EQ(fake_->items("tbl").size(), 2u);
}

// {"M":{"a":{"M":{"a": ... {"S":"x"} ...}}}} with `levels` maps.
std::string nested_map(int levels) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += R"({"M":{"a":)";
  text += R"({"S":"x"})";
  // Each level opened two braces, so it closes two. Two levels give
  // {"M":{"a":{"M":{"a":{"S":"x"}}}}}.
  for (int i = 0; i < levels; ++i) text += "}}";
  return text;
}

TEST_F(DynamoSessionTest, ParametersNestedDeeperThanDynamoDbAllowsAreRefusedUnsent) {
  start();
  // 32 is the deepest value allowed and 33 the first one refused; 200 lies far past the limit. A
  // refused value must not be sent as plain text instead.
  const struct {
    int levels;
    bool sent;
  } cases[] = {{32, true}, {33, false}, {200, false}};
  for (const auto& c : cases) {
    const std::size_t before = fake_->bodies("ExecuteStatement").size();
    auto r = session_->execute("INSERT INTO tbl VALUE {'pk': ?, 'v': ?}",
                               {"deep" + std::to_string(c.levels), nested_map(c.levels)}, 10, 0);
    // The difference counts this case's requests alone, since the fake keeps the bodies of earlier
    // cases.
    EXPECT_EQ(fake_->bodies("ExecuteStatement").size() - before, c.sent ? 1u : 0u) << c.levels;
    if (c.sent) {
      EXPECT_TRUE(r.has_value()) << c.levels;
    } else {
      ASSERT_FALSE(r.has_value()) << c.levels;
      EXPECT_EQ(r.error().kind, core::ErrorKind::invalid_input);
      // The position in the message counts from one: the nested value is the second parameter,
      // after the key.
      EXPECT_EQ(r.error().message, "Parameter 2 nests deeper than the 32 levels DynamoDB allows.");
    }
  }
}

// The explorer has two levels here: a single root node, and the tables under it. "users" follows
// the "tbl" made by start(), and a table's database field holds the region.
TEST_F(DynamoSessionTest, ExplorerListsTheTables) {
  start();
  fake_->create_table("users", "id", "N");
  auto root = session_->list_children(std::nullopt);
  ASSERT_TRUE(root.has_value());
  ASSERT_EQ(root->size(), 1u);
  auto nodes = session_->list_children(root->front().object);
  ASSERT_TRUE(nodes.has_value());
  ASSERT_EQ(nodes->size(), 2u);
  EXPECT_EQ((*nodes)[1].object.name, "users");
  EXPECT_EQ((*nodes)[1].object.database, "us-east-1");
}

}  // namespace
}  // namespace zv::engines::dynamodb
