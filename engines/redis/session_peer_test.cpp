// The editor, query, stream, batches and the catalog against the real Redis
// of scripts/start-test-peers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "engines/redis/probe.h"
#include "engines/redis/test_support.h"

namespace zv::engines::redis::testing {
namespace {

using core::ErrorKind;
using ::testing::HasSubstr;

// Drives a real Redis through two connections: session_ is the one under test, and side_ seeds
// keys, cleans up and reads server counters. Keeping them apart means that setup commands do not
// disturb the session's pending rows, open transaction or selected database. Both see the same
// server data, so the tests delete their keys before use and again at the end. Each connection has
// its own selected database, and a test that moves side_ with SELECT has to move it back before
// touching keys elsewhere.
class RedisSessionTest : public RedisPeerTest {
 protected:
  void SetUp() override {
    RedisPeerTest::SetUp();
    // Must come before the dereferences of peer_ below; returning here leaves both connections
    // null.
    if (!peer_) return;
    side_ = side_connection(*peer_);
    session_ = open(plain_request(*peer_));
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use both
    // pointers without checking them.
    ASSERT_TRUE(session_ && side_);
  }
  // Runs on the side connection; fails the test on an error reply.
  Reply side(const Command& c) {
    auto r = side_->run(c);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a Reply. After a failure the caller goes on with an empty Reply.
    EXPECT_TRUE(r) << c[0] << ": " << (r ? "" : r.error().description);
    return r ? *r : Reply{};
  }
  core::Result<core::QueryResult> run(std::string_view line, std::uint32_t limit = 1000,
                                      std::uint32_t timeout = 0) {
    return session_->execute(line, {}, limit, timeout);
  }
  // Reads how often the server has run a command from INFO commandstats. A subcommand is written
  // with a bar, as in client|kill. The count covers all clients of the server, not just this
  // test's.
  std::int64_t calls_of(std::string_view command) {
    auto r = side_->run({"INFO", "commandstats"});
    const InfoMap m = parse_info(r ? reply_text(*r).value_or("") : "");
    auto it = m.find("cmdstat_" + std::string(command));
    // The server lists no entry for a command it has not run yet, which counts as zero.
    if (it == m.end()) return 0;
    // The value looks like calls=12,usec=...; the first 6 characters are "calls=" and the comma is
    // at index 8, so 8 - 6 = 2 characters are taken, giving 12.
    return std::stoll(it->second.substr(6, it->second.find(',') - 6));
  }

  std::shared_ptr<Connection> side_;
  std::shared_ptr<RedisSession> session_;
};

TEST_F(RedisSessionTest, LongRepliesPageThroughFetchMore) {
  // RPUSH appends, so a list left by an aborted run would shift every index checked below.
  side({"DEL", "zv:long"});
  for (int chunk = 0; chunk < 25; ++chunk) {
    Command push = {"RPUSH", "zv:long"};
    // Each element's text equals its index, e.g. chunk 2 with i = 5 pushes 20005, so a row's value
    // tells its place in the list.
    for (int i = 0; i < 10000; ++i) push.push_back(std::to_string(chunk * 10000 + i));
    side(push);
  }
  auto first = run("LRANGE zv:long 0 -1", 1000);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->rows.size(), 1000u);
  EXPECT_TRUE(first->has_more);
  EXPECT_EQ(first->command, "LRANGE");
  EXPECT_FALSE(first->affected);
  auto a = session_->fetch_more(60000);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->rows.size(), 60000u);
  EXPECT_TRUE(a->has_more);
  // Column 0 is the row number and column 1 the value. The first page took elements 0 to 999, so
  // this one starts at 1000.
  EXPECT_EQ(a->rows.front()[1], core::Cell::text("1000"));
  auto b = session_->fetch_more(60000);
  ASSERT_TRUE(b);
  // The list has 250000 elements, but paging ends after 1000 + 60000 + 40000 = 101000 rows: the
  // last page comes back short and has_more is false.
  EXPECT_EQ(b->rows.size(), 40000u);
  EXPECT_FALSE(b->has_more);
  // Fetching past the end is an error, not an empty page.
  auto none = session_->fetch_more(10);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "No more rows: the result was closed by a newer command.");

  auto one = run("LRANGE zv:long 0 9", 0);
  ASSERT_TRUE(one);
  // A limit of 0 still yields one row.
  EXPECT_EQ(one->rows.size(), 1u);
  side({"DEL", "zv:long"});
}

TEST_F(RedisSessionTest, ARefusedStatementKeepsThePendingRows) {
  side({"DEL", "zv:ro"});
  side({"RPUSH", "zv:ro", "a", "b", "c"});
  auto ro =
      open(with_profile(plain_request(*peer_), [](core::ConnConfig& c) { c.read_only = true; }));
  ASSERT_TRUE(ro);
  // A limit of 1 on three elements leaves b and c pending, which the refusals below must not drop.
  ASSERT_TRUE(ro->execute("LRANGE zv:ro 0 -1", {}, 1, 0));
  auto refused = ro->execute("SET zv:ro x", {}, 1, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::permission);
  EXPECT_FALSE(ro->execute("MONITOR", {}, 1, 0));
  auto rest = ro->fetch_more(10);
  ASSERT_TRUE(rest) << rest.error().message;
  EXPECT_EQ(rest->rows.size(), 2u);
  side({"DEL", "zv:ro"});
}

TEST_F(RedisSessionTest, CancelKillsTheEditorConnectionAndReopensOnItsDatabase) {
  EXPECT_FALSE(session_->cancel_running());
  // A database other than the default, so that the check for db=3 at the end proves the reopened
  // connection was moved back to it.
  ASSERT_TRUE(run("select 3"));
  const std::int64_t old_id = session_->editor_client_id();
  const std::int64_t kills = calls_of("client|kill");
  // BLPOP with a timeout of 0 waits forever, so it needs its own thread while this one cancels.
  auto blocked = std::async(std::launch::async, [&] { return run("BLPOP zv:never 0", 1000, 0); });
  bool cancelled = false;
  // cancel_running answers false until the command is under way, so it is retried every 10 ms, for
  // about 2 s at most.
  for (int i = 0; i < 200 && !cancelled; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancelled = session_->cancel_running();
  }
  EXPECT_TRUE(cancelled);
  auto r = blocked.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::cancelled);
  EXPECT_EQ(r.error().message, "The command was cancelled.");
  // Other tests may kill clients at the same time: the counter only grows.
  EXPECT_GE(calls_of("client|kill"), kills + 1);
  const std::int64_t new_id = session_->editor_client_id();
  EXPECT_NE(new_id, old_id);
  const std::string list = client_list(*peer_);
  // The space after the id keeps id=12 from matching id=123.
  EXPECT_THAT(list, ::testing::Not(HasSubstr("id=" + std::to_string(old_id) + " ")));
  EXPECT_THAT(list, HasSubstr("id=" + std::to_string(new_id) + " "));
  // [^\n]* keeps the match within one client's line, so the name and database belong to this very
  // id.
  EXPECT_THAT(list, ::testing::ContainsRegex("id=" + std::to_string(new_id) +
                                             " [^\n]*name=Zorvantis-editor [^\n]* db=3 "));
}

TEST_F(RedisSessionTest, ATimeOutStopsABlockingCommand) {
  const auto start = std::chrono::steady_clock::now();
  // The server itself would wait forever here; the 1 s passed to the session is what ends the
  // command.
  auto r = run("BLPOP zv:never 0", 1000, 1);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::timeout);
  EXPECT_EQ(r.error().message, "The command ran longer than 1 s and was stopped.");
  // Allows 100 ms of slack below the full second.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  auto after = run("PING");
  ASSERT_TRUE(after) << after.error().message;
}

TEST_F(RedisSessionTest, Outcomes) {
  side({"MSET", "zv:a", "1", "zv:b", "2"});
  auto del = run("DEL zv:a zv:b");
  ASSERT_TRUE(del);
  EXPECT_EQ(del->affected, 2u);
  EXPECT_EQ(del->command, "DEL");
  auto size = run("dbsize");
  ASSERT_TRUE(size);
  // DBSIZE answers an integer just as DEL does, but it is not a count of changed keys, so affected
  // stays unset.
  EXPECT_FALSE(size->affected);
  EXPECT_EQ(size->command, "DBSIZE");

  ASSERT_TRUE(run("SELECT 2"));
  side({"SELECT", "2"});
  side({"SET", "zv:str", "x"});
  const std::int64_t id = session_->editor_client_id();
  auto wrong = run("LPUSH zv:str y");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, ErrorKind::constraint);
  EXPECT_EQ(wrong.error().code, "WRONGTYPE");
  // An ordinary error reply must not cost the connection: the same client id means it was not
  // reopened, and database 2 is still selected for the GET below.
  EXPECT_EQ(session_->editor_client_id(), id);
  auto still = run("GET zv:str");
  ASSERT_TRUE(still);
  EXPECT_EQ(still->rows[0][0], core::Cell::text("x"));
  side({"DEL", "zv:str"});
  side({"SELECT", "0"});

  auto params = session_->execute("GET k", {std::string("v")}, 10, 0);
  ASSERT_FALSE(params);
  EXPECT_EQ(params.error().message,
            "Redis commands take no parameters; write the values in the command.");
  auto blank = run("   ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message, "Type a command, e.g. GET key.");
}

TEST_F(RedisSessionTest, ConnectionStateCommandsKeepTheEditorUsable) {
  // HELLO 3 answers a RESP3 map; the editor connection is then opened again
  // on RESP2, so later replies are what the rest of the engine expects.
  const std::int64_t before = session_->editor_client_id();
  auto hello = run("HELLO 3");
  ASSERT_TRUE(hello) << hello.error().message;
  ASSERT_EQ(hello->columns.size(), 2u);
  EXPECT_EQ(hello->columns[0].name, "field");
  EXPECT_NE(session_->editor_client_id(), before);
  EXPECT_THAT(client_list(*peer_), ::testing::ContainsRegex(
                                       "id=" + std::to_string(session_->editor_client_id()) + " [^\n]* resp=2"));
  auto ping = run("PING");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->rows[0][0], core::Cell::text("PONG"));

  // A SELECT queued inside MULTI answers QUEUED: the editor's database stays.
  auto multi = session_->console("MULTI", 0);
  ASSERT_TRUE(multi);
  auto queued = session_->console("SELECT 5", 0);
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->text, "QUEUED");
  EXPECT_EQ(queued->database, 0u);
  auto discard = session_->console("DISCARD", 0);
  ASSERT_TRUE(discard);
  EXPECT_EQ(discard->database, 0u);

  // EXEC runs the queued SELECTs: the session follows each one that
  // succeeded, and the server agrees. RESET runs at once and ends the block.
  const struct {
    // The cases run in order on one session, so each starts in the database the last one left.
    // SELECT 99 fails inside EXEC and leaves 6; NOSUCHCOMMAND makes EXEC abort, so SELECT 8 does
    // not run; SWAPDB swaps contents but not the selected index. RESET puts a Redis connection
    // back on database 0, yet the session has to end on 6 again.
    std::vector<std::string_view> lines;
    std::uint32_t database;
  } cases[] = {
      {{"MULTI", "SELECT 5", "SET zv:tx 1", "EXEC"}, 5},
      {{"MULTI", "SELECT 6", "SELECT 99", "EXEC"}, 6},
      {{"MULTI", "SELECT 7", "DISCARD"}, 6},
      {{"MULTI", "SELECT 8", "NOSUCHCOMMAND", "EXEC"}, 6},
      {{"MULTI", "SWAPDB 6 7", "EXEC", "SWAPDB 6 7"}, 6},
      {{"MULTI", "SELECT 9", "RESET", "EXEC"}, 6},
      {{"SELECT 0"}, 0},
  };
  for (const auto& c : cases) {
    // No database has this number, so a missing answer cannot pass for a right one.
    std::uint32_t answered = 99;
    for (std::string_view line : c.lines) {
      SCOPED_TRACE(line);
      auto r = session_->console(line, 0);
      // An error reply from the server, such as the one to NOSUCHCOMMAND, still counts as an
      // answer from console.
      ASSERT_TRUE(r) << r.error().message;
      answered = r->database;
    }
    SCOPED_TRACE(c.lines.front());
    EXPECT_EQ(answered, c.database);
    // Checks the server's own view as well as the session's. The client id is read anew for each
    // case, since the editor connection may have been reopened.
    EXPECT_THAT(client_list(*peer_),
                ::testing::ContainsRegex("id=" + std::to_string(session_->editor_client_id()) +
                                         " [^\n]* db=" + std::to_string(c.database) + " "));
  }
  // The first case wrote zv:tx in database 5, so it has to be deleted there.
  side({"SELECT", "5"});
  side({"DEL", "zv:tx"});
  side({"SELECT", "0"});
}

TEST_F(RedisSessionTest, Refusals) {
  for (std::string_view line : {"MONITOR", "subscribe chan", "PSYNC ? -1", "REPLCONF ACK 0"}) {
    auto r = run(line);
    ASSERT_FALSE(r) << line;
    EXPECT_EQ(r.error().kind, ErrorKind::invalid_input) << line;
  }
  // Nothing reached the server, so the editor still answers in turn.
  auto echo = run("ECHO in-turn");
  ASSERT_TRUE(echo) << echo.error().message;
  ASSERT_EQ(echo->rows.size(), 1u);
  EXPECT_EQ(echo->rows[0][0], core::Cell::text("in-turn"));
  // query refuses commands that change the connection's state or block it, and points to the
  // editor instead.
  for (std::string_view line : {"SELECT 1", "BLPOP k 0"}) {
    auto r = session_->query("", line, {}, {});
    ASSERT_FALSE(r) << line;
    EXPECT_EQ(r.error().message, "Run this command in the editor.") << line;
  }
  std::vector<core::BatchStatement> batch(2);
  // execute_batch already runs its statements as one transaction, so a MULTI of the caller's own
  // is refused.
  batch[0].text = "MULTI";
  batch[1].text = "SET zv:m 1";
  auto b = session_->execute_batch("", batch);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message, "Run this command in the editor.");
}

// Without an expected count any number of changed rows is accepted.
core::BatchStatement statement(std::string text,
                               std::optional<std::uint64_t> expected = std::nullopt) {
  core::BatchStatement s;
  s.text = std::move(text);
  s.expected_rows = expected;
  return s;
}

TEST_F(RedisSessionTest, BatchesRunAsOneTransaction) {
  side({"DEL", "zv:ba", "zv:bb", "zv:bs"});
  auto counts = session_->execute_batch("", {statement("SET zv:ba 1"), statement("DEL zv:bb")});
  ASSERT_TRUE(counts) << counts.error().message;
  // SET counts as 1 and DEL of a missing key as 0; neither statement set an expected count, so the
  // 0 is no error.
  EXPECT_THAT(*counts, ::testing::ElementsAre(1u, 0u));

  // The count is known only after EXEC has run, so a mismatch is reported but cannot be undone;
  // the message has to say so.
  auto mismatch =
      session_->execute_batch("", {statement("SET zv:ba 2"), statement("DEL zv:bb", 1)});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind, ErrorKind::constraint);
  EXPECT_EQ(mismatch.error().message,
            "Expected to change 1 row(s) but 0 matched. The transaction was already applied; "
            "reload and check the data.");

  // Redis rejects an unknown command while queueing and then discards the whole transaction, so
  // zv:bb must not exist afterwards.
  auto discarded =
      session_->execute_batch("", {statement("SET zv:bb 1"), statement("NOSUCHCOMMAND x")});
  ASSERT_FALSE(discarded);
  EXPECT_EQ(discarded.error().kind, ErrorKind::constraint);
  EXPECT_EQ(discarded.error().code, "EXECABORT");
  EXPECT_EQ(side({"EXISTS", "zv:bb"}).integer, 0);

  side({"SET", "zv:bs", "text"});
  // A wrong type shows up only when the command runs, and Redis does not roll back: LPUSH fails on
  // the string while the SET after it still takes effect.
  auto applied =
      session_->execute_batch("", {statement("LPUSH zv:bs x"), statement("SET zv:bb 1")});
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().code, "WRONGTYPE");
  EXPECT_THAT(applied.error().message,
              HasSubstr("The other commands of the transaction were applied."));
  EXPECT_EQ(side({"EXISTS", "zv:bb"}).integer, 1);

  auto ro =
      open(with_profile(plain_request(*peer_), [](core::ConnConfig& c) { c.read_only = true; }));
  ASSERT_TRUE(ro);
  // That nothing of it is sent is shown against the fake: the server's
  // command counts are shared with the tests running beside this one.
  auto refused = ro->execute_batch("", {statement("GET zv:ba")});
  ASSERT_FALSE(refused);
  // A read-only session refuses batches even when they hold nothing but a read.
  EXPECT_EQ(refused.error().kind, ErrorKind::permission);
  side({"DEL", "zv:ba", "zv:bb", "zv:bs"});
}

// Keeps the size of each batch but only the last row, enough to check how a stream was cut.
class RecordingSink final : public core::RowSink {
 public:
  core::Status push_batch(std::span<const core::ColumnMeta> columns,
                          std::vector<core::Row> rows) override {
    columns_.assign(columns.begin(), columns.end());
    sizes_.push_back(rows.size());
    // back() on an empty vector is undefined, and a result without rows does arrive as an empty
    // batch.
    if (!rows.empty()) last_ = rows.back();
    return core::ok();
  }
  std::vector<core::ColumnMeta> columns_;
  std::vector<std::size_t> sizes_;
  core::Row last_;
};

TEST_F(RedisSessionTest, StreamsInBatchesOfAThousand) {
  side({"DEL", "zv:s", "zv:empty", "zv:big"});
  Command push = {"RPUSH", "zv:s"};
  for (int i = 0; i < 2500; ++i) push.push_back(std::to_string(i));
  side(push);
  RecordingSink sink;
  ASSERT_TRUE(session_->stream("", "LRANGE zv:s 0 -1", {}, sink));
  // 2500 rows are cut into 1000, 1000 and the remaining 500.
  EXPECT_THAT(sink.sizes_, ::testing::ElementsAre(1000u, 1000u, 500u));
  ASSERT_EQ(sink.columns_.size(), 2u);

  RecordingSink empty;
  ASSERT_TRUE(session_->stream("", "LRANGE zv:empty 0 -1", {}, empty));
  // An empty result still pushes one batch of zero rows, which is how the sink learns the columns.
  EXPECT_THAT(empty.sizes_, ::testing::ElementsAre(0u));
  ASSERT_EQ(empty.columns_.size(), 2u);
  EXPECT_EQ(empty.columns_[0].name, "#");
  EXPECT_EQ(empty.columns_[1].name, "value");

  // A single value of 10 MB has to arrive whole in one cell.
  const std::string big(10 * 1000 * 1000, 'z');
  side({"SET", "zv:big", big});
  RecordingSink whole;
  ASSERT_TRUE(session_->stream("", "GET zv:big", {}, whole));
  ASSERT_EQ(whole.last_.size(), 1u);
  EXPECT_EQ(whole.last_[0], core::Cell::text(big));
  side({"DEL", "zv:s", "zv:big"});
}

TEST_F(RedisSessionTest, CatalogListsDatabasesAndFindsKeysLiterally) {
  side({"SELECT", "7"});
  // The exact key count checked below needs an empty database to start from.
  side({"FLUSHDB"});
  side({"SET", "a*b", "1"});
  side({"SET", "axxb", "1"});
  side({"SELECT", "0"});
  auto tree = session_->list_children(std::nullopt);
  ASSERT_TRUE(tree) << tree.error().message;
  ASSERT_EQ(tree->size(), 16u);
  EXPECT_EQ((*tree)[7].row_estimate, 2);
  EXPECT_EQ((*tree)[7].object.kind, core::ObjectKind::database);
  EXPECT_TRUE((*tree)[0].current);
  EXPECT_FALSE((*tree)[7].current);

  // A second session opened on database 7, where the two keys are; session_ is on 0.
  auto in7 =
      open(with_profile(plain_request(*peer_), [](core::ConnConfig& c) { c.database = "7"; }));
  ASSERT_TRUE(in7);
  auto found = in7->search_objects("a*b", 50);
  ASSERT_TRUE(found) << found.error().message;
  // Taken as a glob, a*b would also match axxb; a single hit shows the star was matched literally.
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].object.name, "a*b");
  EXPECT_EQ((*found)[0].object.kind, core::ObjectKind::key);
  auto zero = in7->search_objects("a", 0);
  ASSERT_TRUE(zero);
  // Here a limit of 0 means no results, unlike execute, which still returns one row.
  EXPECT_TRUE(zero->empty());

  const core::ObjectRef key{core::ObjectKind::key, "7", std::nullopt, "a*b", std::nullopt};
  EXPECT_EQ(in7->table_ddl(key).error().message, "Redis keys have no definition.");
  EXPECT_EQ(in7->table_structure(key).error().message,
            "Redis keys have no table structure. Open the key in the key browser.");
  EXPECT_EQ(in7->explain("GET a", {}, false, 0).error().message,
            "Query plans are not available for this engine.");
  EXPECT_EQ(in7->explain("GET a", {}, false, 0).error().kind, ErrorKind::unsupported);
  // side_ went back to database 0 above. FLUSHDB empties whichever database is selected, so
  // without this SELECT it would wipe database 0.
  side({"SELECT", "7"});
  side({"FLUSHDB"});
  side({"SELECT", "0"});
}

}  // namespace
}  // namespace zv::engines::redis::testing
