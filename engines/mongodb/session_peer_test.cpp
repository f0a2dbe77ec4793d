// Editor statements on the fake MongoDB peer (in process): the commands sent,
// paging with look-ahead, cancel and time limits, transactions and batches.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "engines/mongodb/peer_fixture.h"
#include "testing/fake_mongo/fake_mongo.h"
#include "testing/matchers.h"

namespace zv::engines::mongodb {
namespace {

using core::ErrorKind;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using zv::testing::ErrorIs;
using zv::testing::IsOk;
namespace fm = zv::testing::fake_mongo;
using namespace std::chrono_literals;

// Both fields hold the document's position, so a test can tell which document came back:
// numbered(3) gives 1, 2 and 3, and numbered(2, 5) gives 5 and 6. An n of 0 gives an empty list.
std::vector<fm::Bson> numbered(int n, int from = 1) {
  std::vector<fm::Bson> out;
  for (int i = from; i < from + n; ++i) {
    out.push_back(
        fm::from_json("{\"_id\": " + std::to_string(i) + ", \"n\": " + std::to_string(i) + "}"));
  }
  return out;
}

/// The string value of `key` in a recorded command, or "".
std::string text_of(const fm::Request& r, const char* key) {
  bson_iter_t it;
  // A missing field and a field of another type look the same to the caller, so a comparison with
  // the expected text fails in both cases.
  if (bson_iter_init_find(&it, r.doc.get(), key) && BSON_ITER_HOLDS_UTF8(&it))
    return bson_iter_utf8(&it, nullptr);
  return "";
}

/// The canonical JSON of field `key` of a recorded command, or "".
std::string json_of(const fm::Request& r, const char* key) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, r.doc.get(), key)) return "";
  // libbson writes whole documents as JSON, not single values, so the value is wrapped under the
  // key "v"; that is why the expected strings below read { "v" : ... }. Canonical form keeps the
  // number type visible, as $numberInt or $numberLong.
  bson_t one = BSON_INITIALIZER;
  bson_append_value(&one, "v", -1, bson_iter_value(&it));
  char* s = bson_as_canonical_extended_json(&one, nullptr);
  // Copied first, because the buffer belongs to libbson and is freed on the next line.
  std::string out = s;
  bson_free(s);
  bson_destroy(&one);
  return out;
}

/// The number at a dotted `path` of a recorded command, whatever its width.
std::optional<std::int64_t> number_at(const fm::Request& r, const char* path) {
  // The descendant search follows dots, so "cursor.batchSize" reaches the nested field of an
  // aggregate. An absent or non-numeric field gives nullopt, which never equals an expected
  // number.
  bson_iter_t it, found;
  if (!bson_iter_init(&it, r.doc.get()) || !bson_iter_find_descendant(&it, path, &found) ||
      !BSON_ITER_HOLDS_NUMBER(&found))
    return std::nullopt;
  return bson_iter_as_int64(&found);
}

// Tells presence apart from value: a field set to false or null still counts as there.
bool has(const fm::Request& r, const char* key) {
  bson_iter_t it;
  return bson_iter_init_find(&it, r.doc.get(), key);
}

// Runs each test against the in-process fake server that FakeMongoFixture holds in fake_; a test
// scripts the replies per command name, runs statements, then inspects the requests the fake
// recorded.
class MongoStatements : public testing::FakeMongoFixture {
 protected:
  // Gives nullptr when connecting fails, so a caller that wants a clean failure asserts the
  // pointer before using it.
  std::shared_ptr<MongoSession> open(bool read_only = false) {
    auto s = connect([read_only](core::ConnConfig& p) { p.read_only = read_only; });
    return s.has_value() ? s.value() : nullptr;
  }

  // A later handler for the same command replaces the earlier one, which is how tests change the
  // data halfway. The count is captured by value and the documents are built anew for each
  // request, so the handler can run long after this call returns.
  void serve(const char* command, int n) {
    fake_->on(command, [n](const fm::Request&) { return fm::Action::cursor(numbered(n)); });
  }
};

TEST_F(MongoStatements, FindSendsOneTaggedCommandAndAnswersThePage) {
  serve("find", 5);
  auto s = open();
  auto r = s->execute(R"(db.orders.find({ status: "paid" }).limit(5))", {}, 500, 30);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r.value().command, "find");
  ASSERT_EQ(r.value().rows.size(), 5u);
  ASSERT_FALSE(r.value().columns.empty());
  EXPECT_EQ(r.value().columns[0].name, "_id");
  EXPECT_FALSE(r.value().has_more);
  EXPECT_FALSE(r.value().affected.has_value());
  EXPECT_TRUE(r.value().notices.empty());

  const auto finds = fake_->requests("find");
  ASSERT_EQ(finds.size(), 1u);
  EXPECT_EQ(finds[0].database, "app");
  EXPECT_EQ(text_of(finds[0], "find"), "orders");
  EXPECT_EQ(json_of(finds[0], "filter"), R"({ "v" : { "status" : "paid" } })");
  // The limit written as a plain 5 travels as a 64-bit integer, which canonical JSON shows as
  // $numberLong.
  EXPECT_EQ(json_of(finds[0], "limit"), R"({ "v" : { "$numberLong" : "5" } })");
  EXPECT_THAT(text_of(finds[0], "comment"),
              MatchesRegex(
                  "zorvantis-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  // 10 characters of "zorvantis-" plus the 36 of a UUID.
  EXPECT_EQ(text_of(finds[0], "comment").size(), 46u);
  // The time limit is given in seconds and sent in milliseconds: 30 becomes 30000.
  EXPECT_THAT(json_of(finds[0], "maxTimeMS"), HasSubstr("30000"));
  // All five documents fitted the page, so no result stays open and there is nothing to page
  // through.
  EXPECT_THAT(s->fetch_more(10), ErrorIs(ErrorKind::invalid_input,
                                         "No more rows: the result was closed by a newer query."));
}

TEST_F(MongoStatements, ExactPagesAndOneDocumentOfLookAhead) {
  auto s = open();
  // Exactly one page: the look-ahead for a fourth document finds none, so has_more is false and no
  // empty extra page is promised.
  serve("find", 3);
  auto exact = s->execute("db.c.find()", {}, 3, 0);
  ASSERT_THAT(exact, IsOk());
  EXPECT_EQ(exact.value().rows.size(), 3u);
  EXPECT_FALSE(exact.value().has_more);
  EXPECT_TRUE(exact.value().notices.empty());
  EXPECT_THAT(s->fetch_more(3), ErrorIs(ErrorKind::invalid_input, HasSubstr("No more rows")));

  // One document more than the page: the look-ahead reads document 4, reports has_more and keeps
  // it for the next page.
  serve("find", 4);
  auto more = s->execute("db.c.find()", {}, 3, 0);
  ASSERT_THAT(more, IsOk());
  EXPECT_EQ(more.value().rows.size(), 3u);
  EXPECT_TRUE(more.value().has_more);
  ASSERT_EQ(more.value().notices.size(), 1u);
  EXPECT_THAT(more.value().notices[0],
              ::testing::StartsWith("Columns come from the first 3 documents; "));
  auto last = s->fetch_more(0);
  ASSERT_THAT(last, IsOk());
  ASSERT_EQ(last.value().rows.size(), 1u);
  // The value 4 shows that the document read as look-ahead was neither lost nor returned twice.
  EXPECT_EQ(core::to_json(last.value().rows[0][0]), R"({"kind":"number","value":"4"})");
  EXPECT_FALSE(last.value().has_more);
  EXPECT_THAT(s->fetch_more(3), ErrorIs(ErrorKind::invalid_input,
                                        "No more rows: the result was closed by a newer query."));

  // A newer statement ends the open cursor on the server; a parse error does not.
  serve("find", 50);
  // The batch of 10 covers the page of 5 and its look-ahead but not all 50 documents, so a cursor
  // stays open on the server for the steps below.
  ASSERT_THAT(s->execute("db.c.find().batchSize(10)", {}, 5, 0), IsOk());
  EXPECT_THAT(s->execute("db.c.find(", {}, 5, 0), ErrorIs(ErrorKind::syntax, ::testing::_));
  // Still answers, which proves that the failed parse left the open result in place.
  EXPECT_THAT(s->fetch_more(2), IsOk());
  // Cleared here so that the killCursors counted below can come only from the next statement.
  fake_->clear_requests();
  // The statement's own outcome does not matter; starting it is what must close the open cursor.
  ASSERT_THAT(s->execute("db.c.countDocuments()", {}, 5, 0), ::testing::_);
  EXPECT_EQ(fake_->requests("killCursors").size(), 1u);
  EXPECT_THAT(s->fetch_more(2), ErrorIs(ErrorKind::invalid_input, HasSubstr("No more rows")));
}

TEST_F(MongoStatements, UseSwitchesTheEditorButNotQuery) {
  auto s = open();
  serve("find", 2);
  auto used = s->execute("use shop", {}, 10, 0);
  ASSERT_THAT(used, IsOk());
  EXPECT_EQ(used.value().command, "USE");
  EXPECT_EQ(used.value().notices, std::vector<std::string>{"Switched to database shop."});
  ASSERT_THAT(s->execute("db.c.find()", {}, 10, 0), IsOk());
  // Runs after `use shop` and must still read the connection's own database, because query does
  // not share the editor's current database.
  ASSERT_THAT(s->query("", "db.c.find()", {}, core::CellLimits{}), IsOk());
  const auto finds = fake_->requests("find");
  ASSERT_EQ(finds.size(), 2u);
  EXPECT_EQ(finds[0].database, "shop");
  EXPECT_EQ(finds[1].database, "app");
  // Reads outside the editor carry this fixed tag instead of a random one, so a search for an
  // editor statement's tag does not match them.
  EXPECT_EQ(text_of(finds[1], "comment"), "zorvantis-read");
}

TEST_F(MongoStatements, QueryReadsEverythingAndStreamStopsAtTheSinksError) {
  auto s = open();
  serve("find", 2500);
  auto all = s->query("app", "db.c.find()", {}, core::CellLimits{});
  ASSERT_THAT(all, IsOk());
  // The number is well above one batch, so this also proves that the read goes on past the first
  // reply.
  EXPECT_EQ(all.value().rows.size(), 2500u);
  // These three are refused for different reasons: a write, a statement that is not db.…, and
  // parameters, which MongoDB statements do not take.
  EXPECT_THAT(s->query("app", "db.c.insertOne({})", {}, core::CellLimits{}),
              ErrorIs(ErrorKind::invalid_input, "Only read-only statements can run here."));
  EXPECT_THAT(s->query("app", "use x", {}, core::CellLimits{}),
              ErrorIs(ErrorKind::invalid_input, "Use a db.… statement here."));
  EXPECT_THAT(s->query("app", "db.c.find()", {std::string("1")}, core::CellLimits{}),
              ErrorIs(ErrorKind::invalid_input, "MongoDB statements take no parameters."));

  // Whole reads ask for batches of 1000 on the wire, whatever the statement
  // asked for: 2500 documents come as 1000, 1000 and 500.
  const struct {
    const char* statement;
    const char* command;
    // find carries the field at the top level, while aggregate nests it in its cursor document,
    // hence a path for number_at rather than a plain key.
    const char* batch_size;  // the path of batchSize in the command
  } reads[] = {
      {"db.c.find()", "find", "batchSize"},
      {"db.c.find().batchSize(7)", "find", "batchSize"},
      {"db.c.aggregate([{ $match: {} }])", "aggregate", "cursor.batchSize"},
  };
  for (const auto& c : reads) {
    SCOPED_TRACE(c.statement);
    serve(c.command, 2500);
    // Drops the requests of the previous round, whose find and getMore commands would otherwise be
    // counted again.
    fake_->clear_requests();
    auto read = s->query("app", c.statement, {}, core::CellLimits{});
    ASSERT_THAT(read, IsOk());
    EXPECT_EQ(read.value().rows.size(), 2500u);
    const auto first = fake_->requests(c.command);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(number_at(first[0], c.batch_size), 1000);
    const auto more = fake_->requests("getMore");
    // The first command brings 1000 documents and the two getMores bring 1000 and 500; the last
    // batch ends the cursor, so no third getMore follows.
    ASSERT_EQ(more.size(), 2u);
    for (const auto& m : more) EXPECT_EQ(number_at(m, "batchSize"), 1000);
  }

  // Counts a batch before deciding to fail it, so the total includes the rejected batch: 1000
  // passes, 2000 reaches the threshold of 1200 and fails.
  struct FailingSink : core::RowSink {
    std::size_t rows = 0;
    core::Status push_batch(std::span<const core::ColumnMeta>,
                            std::vector<core::Row> batch) override {
      rows += batch.size();
      if (rows >= 1200) return core::Error::storage("The disk is full.");
      return {};
    }
  } sink;
  fake_->on("find", [](const fm::Request&) {
    std::vector<fm::Bson> docs = numbered(3000);
    return fm::Action::cursor(std::move(docs));
  });
  // Batches of 1000 reach the sink; the second one fails.
  fake_->clear_requests();
  // The statement asks for 500, yet batches of 1000 must arrive. If its own size were used, the
  // sink would see 500, 1000 and 1500 and stop at 1500 instead of the 2000 expected below.
  EXPECT_THAT(s->stream("app", "db.c.find().batchSize(500)", {}, sink),
              ErrorIs(ErrorKind::storage, "The disk is full."));
  EXPECT_EQ(sink.rows, 2000u);
  // 1000 of the 3000 documents were still unread when the sink failed, so the server's cursor has
  // to be ended explicitly.
  EXPECT_EQ(fake_->requests("killCursors").size(), 1u);

  // A field that the first batch fixed no column for stops the stream at that
  // document, after the first batch was written.
  struct CountingSink : core::RowSink {
    std::size_t rows = 0;
    core::Status push_batch(std::span<const core::ColumnMeta>,
                            std::vector<core::Row> batch) override {
      rows += batch.size();
      return {};
    }
  } counted;
  fake_->on("find", [](const fm::Request&) {
    std::vector<fm::Bson> docs = numbered(3000);
    // Index 1199 is document 1200, which falls in the second batch (1001 to 2000), after the
    // columns were fixed by the first.
    docs[1199] = fm::from_json(R"({"_id": 1200, "n": 1200, "extra": true})");
    return fm::Action::cursor(std::move(docs));
  });
  fake_->clear_requests();
  EXPECT_THAT(s->stream("app", "db.c.find()", {}, counted),
              ErrorIs(ErrorKind::invalid_input,
                      "Document 1200 has the field `extra`, which the first 1199 documents do not "
                      "have. Name the fields with a projection to export every document."));
  // Documents 1001 to 1199 would have fitted the columns, but they share a batch with the failing
  // one, so none of them reaches the sink.
  EXPECT_EQ(counted.rows, 1000u);
  EXPECT_EQ(fake_->requests("killCursors").size(), 1u);
}

TEST_F(MongoStatements, CancelKillsTheTaggedOperation) {
  auto s = open();
  // The held find gives no reply of its own, so the statement is certain to be running on the
  // server when the cancel comes.
  fake_->on("find", [](const fm::Request&) { return fm::Action::hold(); });
  // execute blocks until the statement ends, so it runs on another thread while this one waits for
  // the find to arrive and then cancels.
  auto running =
      std::async(std::launch::async, [&] { return s->execute("db.c.find()", {}, 10, 0); });
  while (fake_->held() == 0) std::this_thread::sleep_for(5ms);
  EXPECT_THAT(s->cancel(), IsOk());
  auto r = running.get();
  EXPECT_THAT(r, ErrorIs(ErrorKind::cancelled, "The statement was cancelled."));

  // The tag is random for each statement, so the test takes it from the recorded find and looks
  // for the same text in the search.
  const std::string tag = text_of(fake_->requests("find").at(0), "comment");
  const auto searches = fake_->requests("aggregate");
  ASSERT_FALSE(searches.empty());
  // $currentOp runs as an aggregate on the admin database, which is why the search shows up among
  // the aggregate requests.
  EXPECT_EQ(searches[0].database, "admin");
  EXPECT_THAT(searches[0].json,
              HasSubstr(R"("$currentOp" : { "allUsers" : false, "idleConnections" : false })"));
  EXPECT_THAT(searches[0].json, HasSubstr(R"({ "command.comment" : ")" + tag + "\" }"));
  // While a cursor is being read, the running command is a getMore, and the tag of the original
  // find then appears under the cursor's originating command; both places must be searched.
  EXPECT_THAT(searches[0].json,
              HasSubstr(R"({ "cursor.originatingCommand.comment" : ")" + tag + "\" }"));
  const auto kills = fake_->requests("killOp");
  ASSERT_FALSE(kills.empty());
  EXPECT_EQ(json_of(kills[0], "op"), R"({ "v" : { "$numberLong" : "1000" } })");

  // The next statement runs normally; a cancel with nothing running sends nothing.
  serve("find", 1);
  fake_->clear_requests();
  EXPECT_THAT(s->cancel(), IsOk());
  EXPECT_TRUE(fake_->requests().empty());
  EXPECT_THAT(s->execute("db.c.find()", {}, 10, 0), IsOk());
}

TEST_F(MongoStatements, ACancelJustBeforeTheReplyStillCancels) {
  auto s = open();
  // A plain pointer keeps the handler stored in the fake from sharing ownership of the session; s
  // outlives every statement run here.
  MongoSession* raw = s.get();
  // The cancel lands while the command is on the server and the reply follows
  // at once: the statement ends as cancelled, not with the late reply.
  fake_->on("find", [raw](const fm::Request&) {
    // Called from inside the fake's handling of the find, so the cancel is complete before a reply
    // exists.
    EXPECT_THAT(raw->cancel(), IsOk());
    return fm::Action::cursor(numbered(3));
  });
  EXPECT_THAT(s->execute("db.c.find()", {}, 10, 0),
              ErrorIs(ErrorKind::cancelled, "The statement was cancelled."));
  // The cancel was for that statement only.
  serve("find", 3);
  // The same text runs again and must succeed: the cancel mark belongs to one tag and does not
  // carry over to the next statement.
  auto next = s->execute("db.c.find()", {}, 10, 0);
  ASSERT_THAT(next, IsOk());
  EXPECT_EQ(next.value().rows.size(), 3u);
}

TEST_F(MongoStatements, ACancelBeforeTheWaitStillCancels) {
  auto s = open();
  serve("find", 3);
  MongoSession* raw = s.get();
  // The cancel lands after the tag is set and before execute starts waiting
  // for the body, which then answers normally.
  MongoSession::RaceHooks hooks;
  // At this point nobody is waiting yet, and a condition variable forgets a signal without a
  // waiter. The cancel must therefore leave a mark that execute checks before it waits.
  hooks.after_tag_set = [raw] { EXPECT_THAT(raw->cancel(), IsOk()); };
  s->set_race_hooks(std::move(hooks));
  EXPECT_THAT(s->execute("db.c.find()", {}, 10, 0),
              ErrorIs(ErrorKind::cancelled, "The statement was cancelled."));
  // Without this the hook would cancel the next statement as well.
  s->set_race_hooks({});
  auto next = s->execute("db.c.find()", {}, 10, 0);
  ASSERT_THAT(next, IsOk());
  EXPECT_EQ(next.value().rows.size(), 3u);
}

TEST_F(MongoStatements, ALateCancelLeavesTheNextStatementAlone) {
  auto s = open();
  // Each find waits until the test lets it answer.
  std::promise<void> release_first, release_second;
  std::shared_future<void> first = release_first.get_future().share();
  std::shared_future<void> second = release_second.get_future().share();
  // Atomic because the fake's handler raises it while the test thread polls it.
  std::atomic<int> finds{0};
  fake_->on("find", [&, first, second](const fm::Request&) {
    (++finds == 1 ? first : second).wait();
    return fm::Action::cursor(numbered(3));
  });
  const auto wait_for_finds = [&](int n) {
    while (finds.load() < n) std::this_thread::sleep_for(2ms);
  };
  // The cancel reads the first statement's tag, then stalls until the first
  // statement has ended and the second one is running.
  std::promise<void> tag_read, resume;
  std::shared_future<void> resumed = resume.get_future().share();
  MongoSession::RaceHooks hooks;
  // set_value throws if called a second time, so this hook suits the single cancel made in this
  // test.
  hooks.after_tag_read = [&tag_read, resumed] {
    tag_read.set_value();
    resumed.wait();
  };
  s->set_race_hooks(std::move(hooks));

  auto a = std::async(std::launch::async, [&] { return s->execute("db.c.find()", {}, 10, 0); });
  wait_for_finds(1);
  auto cancelling = std::async(std::launch::async, [&] { return s->cancel(); });
  tag_read.get_future().wait();
  // The first statement now ends normally while the stalled cancel still holds its tag, so that
  // tag is already out of date.
  release_first.set_value();
  auto ra = a.get();
  ASSERT_THAT(ra, IsOk());
  EXPECT_EQ(ra.value().rows.size(), 3u);

  auto b = std::async(std::launch::async, [&] { return s->execute("db.c.find()", {}, 10, 0); });
  // Resuming before the second find is running would miss the case under test: the cancel has to
  // meet a different running tag.
  wait_for_finds(2);
  // The cancel continues with the first tag, finds the second statement running and must leave it
  // alone. Answering ok with nothing to stop is the expected result.
  resume.set_value();
  EXPECT_THAT(cancelling.get(), IsOk());
  release_second.set_value();
  auto rb = b.get();
  // The hook refers to promises local to this test, while the session was declared earlier and so
  // is destroyed after them. Clearing it is possible here because the cancel has already returned.
  s->set_race_hooks({});
  ASSERT_THAT(rb, IsOk());
  EXPECT_EQ(rb.value().rows.size(), 3u);
}

TEST_F(MongoStatements, CancelFindsTheTagWhereverCurrentOpShowsIt) {
  // The places where $currentOp can show an operation's comment; the fake lists the held find in a
  // different one each round, and the kill must work for each.
  const fm::Listing listings[] = {fm::Listing::command, fm::Listing::cursor_originating_command,
                                  fm::Listing::originating_command};
  auto s = open();
  for (const fm::Listing listing : listings) {
    SCOPED_TRACE(static_cast<int>(listing));
    fake_->on("find", [listing](const fm::Request&) { return fm::Action::hold(listing); });
    fake_->clear_requests();
    auto running =
        std::async(std::launch::async, [&] { return s->execute("db.c.find()", {}, 10, 0); });
    while (fake_->held() == 0) std::this_thread::sleep_for(2ms);
    EXPECT_THAT(s->cancel(), IsOk());
    EXPECT_THAT(running.get(), ErrorIs(ErrorKind::cancelled, "The statement was cancelled."));
    // The killOp ends the hold; the fake may count it a moment after the answer.
    for (int i = 0; i < 2500 && fake_->held() != 0; ++i) std::this_thread::sleep_for(2ms);
    // The loop above gives up after 2500 waits of 2 ms, about 5 s, so a kill that never arrives
    // fails here instead of hanging the test.
    EXPECT_EQ(fake_->held(), 0u);
    EXPECT_FALSE(fake_->requests("killOp").empty());
  }
  // A running operation of another tag is not found, so not killed.
  fake_->on("find", [](const fm::Request&) { return fm::Action::hold(); });
  auto running =
      std::async(std::launch::async, [&] { return s->execute("db.c.find()", {}, 10, 0); });
  while (fake_->held() == 0) std::this_thread::sleep_for(2ms);
  fake_->clear_requests();
  auto other = s->kill_tagged_operations("zorvantis-other");
  ASSERT_THAT(other, IsOk());
  // Finding no match is a successful answer of false, not an error.
  EXPECT_FALSE(other.value());
  EXPECT_TRUE(fake_->requests("killOp").empty());
  EXPECT_EQ(fake_->held(), 1u);
  // Ends the held find; otherwise running.get() below would wait forever, as the statement has no
  // time limit.
  EXPECT_THAT(s->cancel(), IsOk());
  EXPECT_THAT(running.get(), ErrorIs(ErrorKind::cancelled, ::testing::_));
}

TEST_F(MongoStatements, KillOpGetsTheOpidAsListed) {
  auto s = open();
  // Replaces the answer to the $currentOp search, so that the listed operations are fully under
  // the test's control.
  fake_->on("aggregate", [](const fm::Request&) {
    std::vector<fm::Bson> ops;
    ops.push_back(fm::from_json(R"({"opid": "shard1:77"})"));
    // An entry without an opid cannot be killed and must be skipped without ending the loop: three
    // are listed, two are killed.
    ops.push_back(fm::from_json(R"({"other": 1})"));
    ops.push_back(fm::from_json(R"({"opid": {"$numberInt": "12"}})"));
    return fm::Action::cursor(std::move(ops));
  });
  auto killed = s->kill_tagged_operations("zorvantis-x");
  ASSERT_THAT(killed, IsOk());
  EXPECT_TRUE(killed.value());
  const auto kills = fake_->requests("killOp");
  ASSERT_EQ(kills.size(), 2u);
  // The opid goes back with the type it was listed with. Sharded clusters use strings such as
  // "shard1:77", and the 32-bit 12 below must not be widened to $numberLong.
  EXPECT_EQ(json_of(kills[0], "op"), R"({ "v" : "shard1:77" })");
  EXPECT_EQ(json_of(kills[1], "op"), R"({ "v" : { "$numberInt" : "12" } })");
}

TEST_F(MongoStatements, TimeLimitStopsTheStatement) {
  auto s = open();
  fake_->on("find", [](const fm::Request&) { return fm::Action::hold(); });
  const auto start = std::chrono::steady_clock::now();
  auto r = s->execute("db.c.find()", {}, 10, 1);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_THAT(r, ErrorIs(ErrorKind::timeout, "The statement ran longer than 1 s and was stopped."));
  EXPECT_EQ(r.error().action,
            std::string("The server did not answer in time. Try again or raise the timeout."));
  // The limit of 1 s plus kClientGraceSecs of 2 s: the held find does not answer with the server's
  // own time-limit error, so the client's later deadline is what ends the wait.
  EXPECT_GE(waited, 3s);
  EXPECT_FALSE(fake_->requests("killOp").empty());
  EXPECT_THAT(json_of(fake_->requests("find").at(0), "maxTimeMS"), HasSubstr("1000"));
  // The session must remain usable after a timeout, with the same limit.
  serve("find", 1);
  EXPECT_THAT(s->execute("db.c.find()", {}, 10, 1), IsOk());
}

// A statement the server keeps running whatever killOp says ties up its own
// client until the server lets go; nothing else of the session waits for it.
TEST_F(MongoStatements, AStatementTheServerDoesNotStopHoldsUpNothing) {
  // A call still waiting after a minute is freed by stopping the fake, so
  // that the test fails rather than hangs.
  const auto without_hanging = [&](auto call) {
    // Runs the call on its own thread, so that this thread can watch the clock.
    auto f = std::async(std::launch::async, std::move(call));
    if (f.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "waited for the statement the server keeps running";
      // f.get() below blocks until the call returns, so the fake is stopped first to free it.
      fake_->stop();
    }
    return f.get();
  };
  // Leaves one statement running on the server, cancelled or out of time.
  const auto leave_stuck = [&](MongoSession& s, std::uint32_t timeout_secs) {
    fake_->on("find", [](const fm::Request&) { return fm::Action::hold_past_kill(); });
    // Statements left stuck earlier are still held, so arrival is seen as a change from this
    // count, not from zero.
    const std::size_t before = fake_->held();
    auto running = std::async(std::launch::async, [&s, timeout_secs] {
      return s.execute("db.c.find()", {}, 10, timeout_secs);
    });
    for (int i = 0; i < 5000 && fake_->held() == before; ++i) std::this_thread::sleep_for(2ms);
    // With 0 no time limit would end the statement, so it is cancelled; any other value lets the
    // limit end it.
    if (timeout_secs == 0) {
      EXPECT_THAT(s.cancel(), IsOk());
    }
    // The caller has its answer although the next line shows the operation still running on the
    // server.
    EXPECT_FALSE(running.get().has_value());
    EXPECT_EQ(fake_->held(), before + 1);
    // New finds are answered again; the one already held stays held.
    serve("find", 1);
  };

  auto s = open();
  ASSERT_TRUE(s);
  leave_stuck(*s, 0);
  EXPECT_THAT(without_hanging([&] { return s->fetch_more(5); }),
              ErrorIs(ErrorKind::invalid_input, HasSubstr("No more rows")));
  // After a failure the fake may have been stopped, so the remaining steps would report nothing
  // useful.
  if (HasFailure()) return;
  // This one ends by its time limit rather than a cancel, so both ways of abandoning a body are
  // covered.
  leave_stuck(*s, 1);
  EXPECT_THAT(without_hanging([&] { return s->execute("db.c.find()", {}, 10, 0); }), IsOk());
  if (HasFailure()) return;
  leave_stuck(*s, 0);
  EXPECT_THAT(without_hanging([&] { return s->close(); }), IsOk());
  if (HasFailure()) return;

  // Inside a transaction the next statement would share the stuck one's
  // client: it is refused until that ends, and releasing the session ends both.
  auto t = open();
  ASSERT_TRUE(t);
  ASSERT_THAT(t->execute("BEGIN", {}, 10, 0), IsOk());
  leave_stuck(*t, 0);
  // settle_body waits kStoppingWait for the old body and then refuses: a transaction is bound to
  // its client, so the statement cannot move to another one.
  EXPECT_THAT(without_hanging([&] { return t->execute("db.c.find()", {}, 10, 0); }),
              ErrorIs(ErrorKind::timeout, std::string(kStillStopping)));
  if (HasFailure()) return;
  without_hanging([&] {
    // Drops the last owner, so the destructor itself runs inside the timed call.
    t.reset();
    return 0;
  });
}

TEST_F(MongoStatements, ExplicitTransactionCarriesOneSession) {
  auto s = open();
  fake_->on("insert", [](const fm::Request&) { return fm::Action::reply_json(R"({"n": 1})"); });
  serve("find", 5);
  ASSERT_THAT(s->execute("BEGIN", {}, 10, 0), IsOk());
  EXPECT_THAT(s->execute("begin", {}, 10, 0),
              ErrorIs(ErrorKind::invalid_input, "A transaction is already open."));
  auto inserted = s->execute("db.c.insertOne({ a: 1 })", {}, 10, 0);
  ASSERT_THAT(inserted, IsOk());
  EXPECT_EQ(inserted.value().affected, std::optional<std::uint64_t>(1));
  // A page of 3 cannot be filled from batches of 2, so at least one getMore is sent inside the
  // transaction and can be checked below.
  auto found = s->execute("db.c.find().batchSize(2)", {}, 3, 0);
  ASSERT_THAT(found, IsOk());
  ASSERT_THAT(s->fetch_more(5), IsOk());
  auto committed = s->execute("COMMIT", {}, 10, 0);
  ASSERT_THAT(committed, IsOk());
  EXPECT_EQ(committed.value().command, "COMMIT");
  EXPECT_THAT(s->execute("COMMIT", {}, 10, 0),
              ErrorIs(ErrorKind::invalid_input, "No transaction is open."));
  EXPECT_THAT(s->execute("rollback", {}, 10, 0),
              ErrorIs(ErrorKind::invalid_input, "No transaction is open."));

  // Keeps just the commands that belong to the transaction, in the order sent; connection and
  // other housekeeping commands would break the comparisons.
  std::vector<fm::Request> in_txn;
  for (auto& r : fake_->requests()) {
    if (r.command == "insert" || r.command == "find" || r.command == "getMore" ||
        r.command == "commitTransaction") {
      in_txn.push_back(std::move(r));
    }
  }
  // The insert, the find, at least one getMore and the commit.
  ASSERT_GE(in_txn.size(), 4u);
  EXPECT_EQ(in_txn.back().command, "commitTransaction");
  EXPECT_EQ(in_txn.back().database, "admin");
  for (std::size_t i = 0; i < in_txn.size(); ++i) {
    SCOPED_TRACE(in_txn[i].command);
    EXPECT_EQ(json_of(in_txn[i], "lsid"), json_of(in_txn[0], "lsid"));
    EXPECT_EQ(json_of(in_txn[i], "txnNumber"), json_of(in_txn[0], "txnNumber"));
    // The comparison above would also hold if no command carried a transaction number, so its
    // presence is checked separately.
    EXPECT_NE(json_of(in_txn[i], "txnNumber"), "");
    EXPECT_EQ(json_of(in_txn[i], "autocommit"), R"({ "v" : false })");
    // The server opens the transaction on the command with this flag, so it must be on the first
    // one and on no other.
    EXPECT_EQ(has(in_txn[i], "startTransaction"), i == 0);
  }
}

TEST_F(MongoStatements, StandaloneRefusesTransactionNumbers) {
  auto s = open();
  fake_->on("insert", [](const fm::Request&) {
    return fm::Action::error(
        20, "IllegalOperation",
        "Transaction numbers are only allowed on a replica set member or mongos");
  });
  // BEGIN succeeds even here, because the driver starts a transaction locally; the server first
  // hears of it, and refuses, with the insert.
  ASSERT_THAT(s->execute("BEGIN", {}, 10, 0), IsOk());
  EXPECT_THAT(
      s->execute("db.c.insertOne({ a: 1 })", {}, 10, 0),
      ErrorIs(ErrorKind::unsupported, "Transactions need a replica set or sharded cluster."));
  // The result is left open; the rollback just ends the transaction the driver still holds.
  EXPECT_THAT(s->execute("ROLLBACK", {}, 10, 0), ::testing::_);
}

TEST_F(MongoStatements, BatchesRunAllOrNothing) {
  auto s = open();
  fake_->on("update", [](const fm::Request&) {
    return fm::Action::reply_json(R"({"n": 1, "nModified": 1})");
  });
  std::vector<core::BatchStatement> batch(2);
  batch[0].text = "db.c.updateOne({ _id: 1 }, { $set: { a: 2 } })";
  // The number of rows the statement must match for the batch to be committed.
  batch[0].expected_rows = 1;
  batch[1].text = "db.c.updateOne({ _id: 2 }, { $set: { a: 3 } })";
  batch[1].expected_rows = 1;
  auto counts = s->execute_batch("", batch);
  ASSERT_THAT(counts, IsOk());
  EXPECT_EQ(counts.value(), (std::vector<std::uint64_t>{1, 1}));
  const auto updates = fake_->requests("update");
  ASSERT_EQ(updates.size(), 2u);
  for (const auto& u : updates) {
    EXPECT_EQ(u.database, "app");
    // Batch statements share this fixed tag instead of getting a random one each.
    EXPECT_THAT(u.json, HasSubstr(R"("comment" : "zorvantis-tx")"));
    EXPECT_EQ(json_of(u, "lsid"), json_of(updates[0], "lsid"));
  }
  EXPECT_TRUE(has(updates[0], "startTransaction"));
  EXPECT_EQ(fake_->requests("commitTransaction").size(), 1u);

  fake_->clear_requests();
  // The fake still reports one matched document for the second update, so 2 expected against 1
  // must undo the first update too.
  batch[1].expected_rows = 2;
  EXPECT_THAT(s->execute_batch("", batch),
              ErrorIs(ErrorKind::constraint,
                      "Expected to change 2 row(s) but 1 matched. Nothing was saved; the row "
                      "may have been changed or deleted by someone else."));
  EXPECT_EQ(fake_->requests("abortTransaction").size(), 1u);
  EXPECT_TRUE(fake_->requests("commitTransaction").empty());

  std::vector<core::BatchStatement> odd(1);
  odd[0].text = "use other";
  EXPECT_THAT(s->execute_batch("", odd),
              ErrorIs(ErrorKind::invalid_input, "Only db.… statements can run in a transaction."));
  // An empty batch is a success, not an invalid input.
  EXPECT_THAT(s->execute_batch("", {}), IsOk());
}

TEST_F(MongoStatements, ReadOnlyRefusesWritesBeforeParsing) {
  auto s = open(true);
  serve("find", 10);
  // A page of 3 out of 10 leaves a result open, which the refusals below must not close.
  ASSERT_THAT(s->execute("db.c.find()", {}, 3, 0), IsOk());
  fake_->clear_requests();
  EXPECT_THAT(s->execute("db.c.insertOne({ a: 1 })", {}, 3, 0),
              ErrorIs(ErrorKind::permission, "This connection is read-only."));
  // Even a harmless ping is refused: runCommand can carry any command, so a read-only connection
  // turns it away.
  EXPECT_THAT(s->execute("db.runCommand({ ping: 1 })", {}, 3, 0),
              ErrorIs(ErrorKind::permission, "This connection is read-only."));
  // Refused before parsing: a broken write is a permission error, not a syntax one.
  EXPECT_THAT(s->execute("db.c.insertOne({ a: ", {}, 3, 0),
              ErrorIs(ErrorKind::permission, "This connection is read-only."));
  EXPECT_THAT(s->execute_batch("", std::vector<core::BatchStatement>(1)),
              ErrorIs(ErrorKind::permission, "This connection is read-only."));
  EXPECT_TRUE(fake_->requests().empty() || fake_->requests("insert").empty());
  // The next page still comes, so a refused statement does not end the open result.
  auto page = s->fetch_more(3);
  ASSERT_THAT(page, IsOk());
  EXPECT_EQ(page.value().rows.size(), 3u);
  EXPECT_THAT(s->execute("db.c.find()", {std::string("x")}, 3, 0),
              ErrorIs(ErrorKind::invalid_input, HasSubstr("take no parameters")));
}

TEST_F(MongoStatements, RepliesThatListManyDocumentsAreCut) {
  auto s = open();
  fake_->on("listDatabases", [](const fm::Request&) {
    return fm::Action::reply_json(
        R"({"databases": [{"name": "a"}, {"name": "b"}, {"name": "c"}], "totalSize": 0})");
  });
  auto r = s->execute("show dbs", {}, 2, 0);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r.value().command, "SHOW");
  EXPECT_EQ(r.value().rows.size(), 2u);
  // The reply is a single document with a list inside, not a cursor, so the third entry cannot be
  // fetched later. The cut is told in a notice, and has_more stays false.
  EXPECT_EQ(r.value().notices, std::vector<std::string>{"Showing the first 2 of 3 documents."});
  EXPECT_FALSE(r.value().has_more);
}

TEST_F(MongoStatements, RunCommandKeepsNoCursorOpen) {
  auto s = open();
  // More documents than one first batch, so the server leaves a cursor open behind the reply.
  serve("aggregate", 300);
  auto r = s->execute(R"(db.runCommand({ aggregate: "c", pipeline: [], cursor: {} }))", {}, 500, 0);
  ASSERT_THAT(r, IsOk());
  // 101 is MongoDB's default first batch when the command names no size; the page of 500 does not
  // trigger a getMore.
  EXPECT_EQ(r.value().rows.size(), 101u);  // the first batch only
  EXPECT_FALSE(r.value().has_more);
  const auto kills = fake_->requests("killCursors");
  // Nothing will read the other 199 documents, so the cursor is ended at once rather than left to
  // expire on the server.
  ASSERT_EQ(kills.size(), 1u);
  EXPECT_EQ(kills[0].database, "app");
  EXPECT_EQ(text_of(kills[0], "killCursors"), "c");
}

TEST_F(MongoStatements, CloseAbortsTheOpenTransaction) {
  auto s = open();
  ASSERT_THAT(s->execute("BEGIN", {}, 10, 0), IsOk());
  fake_->on("insert", [](const fm::Request&) { return fm::Action::reply_json(R"({"n": 1})"); });
  // A transaction without any command is unknown to the server, and the driver then sends no
  // abort; this insert gives close something to abort.
  ASSERT_THAT(s->execute("db.c.insertOne({ a: 1 })", {}, 10, 0), IsOk());
  EXPECT_THAT(s->close(), IsOk());
  EXPECT_EQ(fake_->requests("abortTransaction").size(), 1u);
  // Closing twice is allowed and succeeds again.
  EXPECT_THAT(s->close(), IsOk());
}

}  // namespace
}  // namespace zv::engines::mongodb
