/*
 * Drives the Neo4j adapter and session against an in-process fake server and checks both what the
 * caller gets and what was sent. A test starts the fake, opens a session on it, runs statements,
 * then reads the fake's transcript, its counts of open transactions and running statements, or the
 * graph itself through run. A reply queued with script_next replaces the fake's own answer once,
 * so it is queued just before the call it is meant for. A reply with a hold name keeps its request
 * in flight until release gets that name, which lets another thread cancel, close or look on
 * meanwhile. Threads that run a held statement are joined before their results are read.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "engines/neo4j/adapter.h"
#include "engines/neo4j/session.h"
#include "engines/neo4j/test_support.h"
#include "testing/matchers.h"
#include "testing/test_pki.h"

namespace zv::engines::neo4j {
namespace {

using core::ErrorKind;
using core::SslMode;
using testing::fake_request;
using testing::start_fake;
using testing::with_profile;
using zv::testing::ErrorIs;
namespace fh = zv::testing::fake_http;
namespace fn = zv::testing::fake_neo4j;

// Waits, bounded, for `done`; the checks after it say what must hold.
template <class F>
bool eventually(F&& done) {
  // Up to 500 tries with 10 ms between them give about five seconds. The call after the loop
  // counts a condition that came true during the last sleep.
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// Counts the requests whose path and body contain both parts. An empty part is found in any
// string, so "" for the body counts by path alone. The cast lets callers pass a const fake; the
// transcript is only read.
std::size_t count_requests(const fn::FakeNeo4j& fake, std::string_view path_part,
                           std::string_view body_part) {
  std::size_t n = 0;
  for (const auto& r : const_cast<fn::FakeNeo4j&>(fake).http().transcript())
    if (r.path.find(path_part) != std::string::npos && r.body.find(body_part) != std::string::npos)
      ++n;
  return n;
}

TEST(Neo4jConnect, TestAnswersTheVersionAfterAnAnonymousDiscovery) {
  fn::Options options;
  auto fake = start_fake(options);
  ASSERT_TRUE(fake);
  auto adapter = make_adapter();
  auto info = adapter->test(fake_request(*fake, options));
  ASSERT_TRUE(info) << info.error().message;
  // Built from the probe's two fields: version 5.26.0 and edition enterprise give "Neo4j 5.26.0
  // (enterprise)".
  EXPECT_EQ(info->version, "Neo4j 5.26.0 (enterprise)");
  EXPECT_EQ(info->database, "neo4j");
  ASSERT_TRUE(info->tls);
  EXPECT_TRUE(info->tls->verified);
  const auto seen = fake->http().transcript();
  // Exactly two requests make up a test of the connection: the discovery of the root, which must
  // not carry credentials, and then the probe, which must.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/");
  EXPECT_FALSE(seen[0].header("Authorization"));
  EXPECT_EQ(seen[1].path, "/db/neo4j/query/v2");
  // The whole body is compared, so this pins the order of the keys as well as READ access for the
  // probe.
  EXPECT_EQ(
      seen[1].body,
      R"({"statement":"CALL dbms.components() YIELD versions, edition","includeCounters":true,"accessMode":"READ"})");
  EXPECT_THAT(seen[1].header("Authorization").value_or(""), ::testing::StartsWith("Basic "));
}

TEST(Neo4jConnect, ProfilesAndFailures) {
  const zv::testing::TestPki& pki = zv::testing::test_pki();
  ASSERT_TRUE(pki.ok);
  fn::Options options;
  auto fake = start_fake(options);
  fn::Options misnamed;
  // This fake shows a certificate made out to another name. Encryption works with it, but checking
  // the server's name does not.
  misnamed.cert_file = pki.misnamed_cert;
  misnamed.key_file = pki.misnamed_key;
  auto misnamed_fake = start_fake(misnamed);
  fn::Options mutual;
  // Giving the fake an authority for clients makes it demand a client certificate, which the last
  // two calls on it rely on.
  mutual.client_ca_file = pki.ca;
  auto mutual_fake = start_fake(mutual);
  ASSERT_TRUE(fake && misnamed_fake && mutual_fake);
  auto adapter = make_adapter();

  // An empty database opens "neo4j".
  auto blank =
      adapter->test(with_profile(fake_request(*fake, options), [](auto& c) { c.database = "  "; }));
  ASSERT_TRUE(blank) << blank.error().message;
  EXPECT_EQ(blank->database, "neo4j");
  // Prefer encrypts without proving the server: the answer says so.
  auto prefer = adapter->test(fake_request(*misnamed_fake, misnamed, SslMode::prefer));
  ASSERT_TRUE(prefer) << prefer.error().message;
  EXPECT_FALSE(prefer->tls->verified);
  // The same server under fake_request's default mode, which does check the name, must fail as a
  // TLS error and not connect unverified.
  EXPECT_EQ(adapter->test(fake_request(*misnamed_fake, misnamed)).error().kind, ErrorKind::tls);
  // A client certificate with its key in a file of its own.
  auto cert = with_profile(fake_request(*mutual_fake, mutual), [&](auto& c) {
    c.tls_files.client_cert_file = pki.client_cert;
    c.tls_files.client_key_file = pki.client_key;
  });
  auto with_cert = adapter->test(cert);
  EXPECT_TRUE(with_cert) << with_cert.error().message;
  // The control for the case above: without the certificate and key the same server turns the
  // connection down, so the success really came from them.
  EXPECT_FALSE(adapter->test(fake_request(*mutual_fake, mutual)));
  // A wrong password fails the probe, for test and connect alike.
  auto wrong = fake_request(*fake, options);
  wrong.password = "not-the-password";
  EXPECT_THAT(adapter->test(wrong),
              ErrorIs(ErrorKind::auth, "The user name or password was not accepted."));
  EXPECT_THAT(adapter->connect(wrong),
              ErrorIs(ErrorKind::auth, "The user name or password was not accepted."));
  // A database name is one path segment, never a path.
  for (const char* db : {"a/../b", "x?y"}) {
    // The names reach the server encoded, and not_found is its answer that it has no such
    // database.
    auto odd = adapter->test(
        with_profile(fake_request(*fake, options), [&](auto& c) { c.database = db; }));
    ASSERT_FALSE(odd) << db;
    EXPECT_EQ(odd.error().kind, ErrorKind::not_found) << db << ": " << odd.error().message;
  }
  // The transcript proves the encoding: the slash is sent as %2F and the question mark as %3F.
  // Sent raw, "a/../b" would be read as several path segments and "x?y" would start a query
  // string.
  const auto seen = fake->http().transcript();
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(),
                          [](const auto& r) { return r.path == "/db/a%2F..%2Fb/query/v2"; }));
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(),
                          [](const auto& r) { return r.path == "/db/x%3Fy/query/v2"; }));
}

TEST(Neo4jConnect, DiscoveryVersionStandsInForAnEmptyProbeAndHtmlIsNamed) {
  fn::Options options;
  // Makes the fake's discovery answer carry a version, which the session can fall back on when the
  // probe returns no row.
  options.discovery_version = true;
  auto fake = start_fake(options);
  ASSERT_TRUE(fake);
  // The probe takes this reply, not the discovery before it: the version expected below can only
  // have come from the discovery.
  fake->script_next(
      fh::Reply::json(200, R"({"data":{"fields":["versions","edition"],"values":[]}})"));
  auto info = make_adapter()->test(fake_request(*fake, options));
  ASSERT_TRUE(info) << info.error().message;
  // No row means no edition either, so the text ends after the version and has no empty
  // parentheses.
  EXPECT_EQ(info->version, "Neo4j 5.26.0");
  fake->script_next(fh::Reply::text(200, "<html>not here</html>"));
  EXPECT_THAT(
      make_adapter()->test(fake_request(*fake, options)),
      ErrorIs(ErrorKind::server,
              "Neo4j answered HTTP 200 OK with a body that is not JSON. Is this the HTTP port?"));
}

// Gives a test one fake with default options. Sessions opened in the same test share that fake and
// so its graph, which the tests with two sessions depend on.
class Neo4jSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = start_fake(options_);
    ASSERT_TRUE(fake_);
  }
  // Opens a session with the given keep-alive period. A failure is recorded and gives a null
  // pointer, so the caller must assert the pointer before using it.
  std::shared_ptr<Neo4jSession> open(std::chrono::milliseconds period = kKeepAlivePeriod) {
    SessionTuning tuning;
    tuning.keep_alive_period = period;
    auto s = Neo4jSession::open(fake_request(*fake_, options_), tuning);
    // error() may be read only when there is one, hence the choice in the message.
    EXPECT_TRUE(s) << (s ? "" : s.error().message);
    return s ? *s : nullptr;
  }
  // Used both to start the fake and to build the connection request, so that the two sides agree
  // on the credentials.
  fn::Options options_;
  std::unique_ptr<fn::FakeNeo4j> fake_;
};

TEST_F(Neo4jSessionTest, KeepAliveTicksOnlyWhileIdleAndEndsWithTheSession) {
  // The normal period is 30 seconds; 50 ms lets several ticks fall within the test.
  auto session = open(std::chrono::milliseconds(50));
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->execute("BEGIN", {}, 100, 0));
  const auto tx = session->transaction();
  ASSERT_TRUE(tx && tx->affinity);
  // Two ticks show that the keep-alive repeats and does not merely fire once after BEGIN.
  ASSERT_TRUE(eventually([&] { return count_requests(*fake_, "/tx/", "RETURN 1") >= 2; }));
  // The slash after "/tx" leaves out BEGIN itself, whose path ends in "/tx" and which is sent
  // before the server has named an affinity. Later requests must carry it so that a cluster routes
  // them to the member holding the transaction.
  for (const auto& r : fake_->http().transcript()) {
    if (r.path.find("/tx/") != std::string::npos) {
      EXPECT_EQ(r.header("neo4j-cluster-affinity"), tx->affinity);
    }
  }

  // A statement in flight holds the state: no tick goes out meanwhile.
  fh::Reply held = fh::Reply::json(202, R"({"data":{"fields":[],"values":[]}})");
  held.hold = "statement";
  fake_->script_next(held);
  std::thread statement([&] { (void)session->execute("MATCH (n) RETURN n", {}, 100, 0); });
  ASSERT_TRUE(eventually([&] { return fake_->http().requests_in_flight() == 1; }));
  // The statement is in flight by now, so the count is taken while it holds the state. The 300 ms
  // that follow span six periods, and a keep-alive that ignored the lock would add ticks.
  const std::size_t before = count_requests(*fake_, "/tx/", "RETURN 1");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(count_requests(*fake_, "/tx/", "RETURN 1"), before);
  fake_->http().release("statement");
  statement.join();

  // Drops the test's reference to the session. The first 100 ms let a tick that was already on its
  // way arrive, so that it is not taken for one sent after the end; the next 300 ms must then stay
  // quiet.
  session.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::size_t after_drop = count_requests(*fake_, "/tx/", "RETURN 1");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(count_requests(*fake_, "/tx/", "RETURN 1"), after_drop);
}

TEST_F(Neo4jSessionTest, CloseRollsBackAnOpenTransactionEvenWhenThatFails) {
  auto plain = open();
  ASSERT_TRUE(plain);
  // Counted after opening, which sends requests of its own. A close with no open transaction has
  // nothing to roll back and must send nothing.
  const std::size_t before = fake_->http().transcript().size();
  EXPECT_TRUE(plain->close());
  EXPECT_EQ(fake_->http().transcript().size(), before);

  auto session = open();
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->execute("BEGIN", {}, 100, 0));
  ASSERT_TRUE(session->execute("CREATE (:Kept {n: 1})", {}, 100, 0));
  EXPECT_EQ(fake_->open_transactions(), 1u);
  EXPECT_TRUE(session->close());
  EXPECT_EQ(fake_->open_transactions(), 0u);
  // An empty body part counts by path alone. BEGIN ends in "/tx" and is not counted, and with the
  // default period of 30 seconds no tick adds to the number.
  EXPECT_EQ(count_requests(*fake_, "/tx/", ""), 2u);  // the statement and the rollback

  auto failing = open();
  ASSERT_TRUE(failing);
  ASSERT_TRUE(failing->execute("BEGIN", {}, 100, 0));
  // The rollback of the close gets this reply. Closing must still succeed and forget the
  // transaction, since the user cannot do anything more with the session.
  fake_->script_next(fh::Reply::json(500, ""));
  EXPECT_TRUE(failing->close());
  EXPECT_FALSE(failing->transaction());
}

TEST_F(Neo4jSessionTest, StatementsReadAndWriteTheGraph) {
  auto session = open();
  ASSERT_TRUE(session);
  auto created = session->execute("CREATE (:FromEngine {name: 'engine'})", {}, 100, 0);
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ(created->affected, 2u);  // one node, one property
  // Asks for a property and for the whole node, so that both a plain value and a graph type are
  // converted: the second column reports "Node".
  auto read = session->execute("MATCH (n:FromEngine) RETURN n.name AS name, n", {}, 100, 0);
  ASSERT_TRUE(read) << read.error().message;
  ASSERT_EQ(read->rows.size(), 1u);
  EXPECT_EQ(read->rows[0][0], core::Cell::text("engine"));
  EXPECT_EQ(read->columns[1].type_name, "Node");
  // The position counts in the user's text, not in the tagged one sent.
  auto bad = session->execute("  RETURN 1 + nope", {}, 100, 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::syntax);
  // Positions start at 1 and include the leading blanks: two blanks, RETURN at 3 to 8, 1 at 10, +
  // at 12, so "nope" begins at 14.
  EXPECT_EQ(bad.error().position, 14u);
}

TEST_F(Neo4jSessionTest, DatesAndTextLengthsAreReadAsTheServerReadsThem) {
  auto session = open();
  ASSERT_TRUE(session);
  // The dates cover a leap day, a day past it, 29 February of a common year, a thirteenth month
  // and 31 April. The sizes count code points: the emoji with "a" gives 2, though it takes five
  // bytes in UTF-8 and three units in UTF-16.
  const struct {
    std::string cypher;
    std::string code;  // empty: it runs
    core::Cell want;
  } cases[] = {
      {"RETURN date('2024-02-29') AS v", "", core::Cell::temporal("2024-02-29", false)},
      {"RETURN date('2024-02-30') AS v", "Neo.ClientError.Statement.ArgumentError", {}},
      {"RETURN date('2023-02-29') AS v", "Neo.ClientError.Statement.ArgumentError", {}},
      {"RETURN date('2024-13-01') AS v", "Neo.ClientError.Statement.ArgumentError", {}},
      {"RETURN date('2024-04-31') AS v", "Neo.ClientError.Statement.ArgumentError", {}},
      {"RETURN size('\u00e9') AS v", "", core::Cell::number("1")},
      {"RETURN size('\u65e5\u672c\u8a9e') AS v", "", core::Cell::number("3")},
      {"RETURN size('\U0001F600a') AS v", "", core::Cell::number("2")},
      {"RETURN size('') AS v", "", core::Cell::number("0")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cypher);
    auto got = session->execute(c.cypher, {}, 100, 0);
    if (!c.code.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code, c.code) << got.error().message;
      // The server's ArgumentError is reported to callers as a syntax error, while its own code
      // stays readable in the error.
      EXPECT_EQ(got.error().kind, ErrorKind::syntax);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_EQ(got->rows.size(), 1u);
    EXPECT_EQ(got->rows[0][0], c.want);
  }
  // A statement a date refuses writes nothing.
  EXPECT_FALSE(session->execute("CREATE (:Day {on: date('2024-02-30')})", {}, 100, 0));
  // The Query API writes integers as quoted text, so a count of one would show as "1" with its
  // quotes.
  EXPECT_EQ(fake_->run("neo4j", "MATCH (n:Day) RETURN count(n)").find(R"("1")"), std::string::npos);
}

TEST_F(Neo4jSessionTest, ExplicitTransactionsCommitAndRollBack) {
  auto session = open();
  ASSERT_TRUE(session);
  // Asks the fake directly and not through the session, so it sees what is committed and not what
  // the open transaction has written.
  auto count = [&](const char* label) {
    return fake_->run("neo4j", std::string("MATCH (n:") + label + ") RETURN count(n)");
  };
  // The typed form of a count of zero. Below, finding it means no such node exists, and not
  // finding it means at least one does.
  const std::string none = R"({"$type":"Integer","_value":"0"})";
  // Lower case and a closing semicolon: the transaction words must be recognised in this form too,
  // and not be sent as Cypher.
  auto begun = session->execute("begin;", {}, 100, 0);
  ASSERT_TRUE(begun) << begun.error().message;
  EXPECT_EQ(begun->notices, std::vector<std::string>{"Transaction started."});
  ASSERT_TRUE(session->execute("CREATE (:Pending {n: 1})", {}, 100, 0));
  // Still zero: the node exists inside the transaction but is not visible outside it before
  // COMMIT.
  EXPECT_NE(count("Pending").find(none), std::string::npos);
  auto committed = session->execute("COMMIT", {}, 100, 0);
  ASSERT_TRUE(committed) << committed.error().message;
  EXPECT_EQ(committed->notices, std::vector<std::string>{"Transaction committed."});
  EXPECT_EQ(count("Pending").find(none), std::string::npos);
  std::vector<std::string> paths;
  for (const auto& r : fake_->http().transcript()) {
    if (r.path.find("/tx") == std::string::npos) continue;
    // Replaces the id the server chose with {id}, so that the paths can be compared with fixed
    // text: a path ending in "/tx/", an id and "/commit" becomes "/tx/{id}/commit".
    paths.push_back(r.method + " " + r.path.substr(0, r.path.find("/tx") + 3) +
                    (r.path.ends_with("/commit") ? "/{id}/commit"
                     : r.path.ends_with("/tx")   ? ""
                                                 : "/{id}"));
    // The first path is BEGIN, which cannot know the affinity yet; it comes with the answer. The
    // statement and the commit after it must repeat it.
    if (paths.size() > 1) {
      EXPECT_EQ(r.header("neo4j-cluster-affinity"), "fake-neo4j-core-1");
    }
  }
  // One request per step: BEGIN opens the transaction, the statement runs under its id, and the
  // commit goes to a path of its own.
  EXPECT_EQ(paths, (std::vector<std::string>{"POST /db/neo4j/query/v2/tx",
                                             "POST /db/neo4j/query/v2/tx/{id}",
                                             "POST /db/neo4j/query/v2/tx/{id}/commit"}));

  ASSERT_TRUE(session->execute("BEGIN", {}, 100, 0));
  ASSERT_TRUE(session->execute("CREATE (:Dropped {n: 1})", {}, 100, 0));
  auto rolled = session->execute("ROLLBACK", {}, 100, 0);
  ASSERT_TRUE(rolled);
  EXPECT_EQ(rolled->notices, std::vector<std::string>{"Transaction rolled back."});
  EXPECT_NE(count("Dropped").find(none), std::string::npos);
  // ROLLBACK has cleared the transaction, so COMMIT has nothing to end and is refused as the
  // user's mistake.
  EXPECT_THAT(session->execute("COMMIT", {}, 100, 0),
              ErrorIs(ErrorKind::invalid_input, "No transaction is open."));
}

TEST_F(Neo4jSessionTest, ACommitKeepsWhatOtherSessionsCommittedMeanwhile) {
  auto mine = open();
  auto other = open();
  ASSERT_TRUE(mine && other);
  ASSERT_TRUE(other->execute("CREATE (:Shared {n: 0})", {}, 100, 0));
  ASSERT_TRUE(mine->execute("BEGIN", {}, 100, 0));
  ASSERT_TRUE(mine->execute("CREATE (:Shared {n: 1})", {}, 100, 0));
  // Changes a node that was committed before this transaction began, so the commit has to carry an
  // update as well as a new node.
  ASSERT_TRUE(mine->execute("MATCH (s:Shared {n: 0}) SET s.seen = true", {}, 100, 0));
  // Written and committed by another session while the transaction is open.
  ASSERT_TRUE(other->execute("CREATE (:Shared {n: 2})", {}, 100, 0));
  ASSERT_TRUE(other->execute("CREATE (:Shared {n: 3})-[:NEXT]->(:Shared {n: 4})", {}, 100, 0));
  auto committed = mine->execute("COMMIT", {}, 100, 0);
  ASSERT_TRUE(committed) << committed.error().message;
  const std::string null = R"({"$type":"Null","_value":null})";
  auto n = [](int i) { return R"({"$type":"Integer","_value":")" + std::to_string(i) + R"("})"; };
  // Ordered by n, the rows are 0 with seen true, then 1 to 4 with null. Row 1 comes from the
  // transaction and 2 to 4 from the other session. A commit that put back the graph as it stood at
  // BEGIN would lose the last three.
  EXPECT_NE(fake_->run("neo4j", "MATCH (s:Shared) RETURN s.n AS n, s.seen AS seen ORDER BY n")
                .find(R"("values":[[)" + n(0) + R"(,{"$type":"Boolean","_value":true}],[)" + n(1) +
                      "," + null + "],[" + n(2) + "," + null + "],[" + n(3) + "," + null + "],[" +
                      n(4) + "," + null + "]]"),
            std::string::npos);
  // The relationship written meanwhile must survive as well as its nodes: following it from 3
  // leads to 4.
  EXPECT_NE(fake_->run("neo4j", "MATCH (:Shared {n: 3})-[:NEXT]->(b) RETURN b.n")
                .find(R"({"$type":"Integer","_value":"4"})"),
            std::string::npos);
}

TEST_F(Neo4jSessionTest, AFailedTransactionIsRefusedUntilRollback) {
  auto session = open();
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->execute("BEGIN", {}, 100, 0));
  auto failed = session->execute("RETURN nope", {}, 100, 0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ErrorKind::syntax);
  // "nope" follows "RETURN ", which is seven characters long, so the error is at position 8.
  EXPECT_EQ(failed.error().position, 8u);
  // Taken after the failure. The size must not change below, which proves that the next statement
  // is refused by the session without asking the server.
  const std::size_t sent = fake_->http().transcript().size();
  EXPECT_THAT(session->execute("CREATE (:Lost)", {}, 100, 0),
              ErrorIs(ErrorKind::invalid_input,
                      "The transaction failed and was rolled back. Run ROLLBACK to continue."));
  EXPECT_EQ(fake_->http().transcript().size(), sent);
  // The server's transaction is gone already, but the user must still acknowledge it. Until then a
  // statement meant for the transaction would commit on its own.
  ASSERT_TRUE(session->execute("ROLLBACK", {}, 100, 0));
  ASSERT_TRUE(session->execute("CREATE (:After)", {}, 100, 0));
  // Not finding "0" means the node was created, so statements commit by themselves again after the
  // ROLLBACK.
  EXPECT_EQ(fake_->run("neo4j", "MATCH (n:After) RETURN count(n)").find(R"("0")"),
            std::string::npos);
}

TEST_F(Neo4jSessionTest, LongResultsAreCappedAndPaged) {
  auto session = open();
  ASSERT_TRUE(session);
  // One row more than kMaxRows. The extra row is what tells a full result from a cut one and
  // brings the notice.
  auto big = session->execute("UNWIND range(1, 100001) AS i RETURN i", {}, 10, 0);
  ASSERT_TRUE(big) << big.error().message;
  EXPECT_EQ(big->rows.size(), 10u);
  ASSERT_FALSE(big->notices.empty());
  EXPECT_EQ(
      big->notices.back(),
      "Only the first 100000 rows are kept. Add LIMIT or a more selective MATCH to see the rest.");
  std::size_t total = big->rows.size();
  while (true) {
    // Ten rows came with execute, so the pages hold 50,000 and then the remaining 49,990.
    auto page = session->fetch_more(50'000);
    ASSERT_TRUE(page);
    for (const auto& row : page->rows) {
      // The range starts at 1, so the row after `total` rows must hold total + 1. A lost, repeated
      // or swapped row breaks this at once.
      ASSERT_EQ(row.at(0).to_text(), std::to_string(total + 1));
      ++total;
    }
    if (!page->has_more) break;
  }
  EXPECT_EQ(total, 100'000u);

  // The kept rows page out exactly as one whole page shows them: unicode,
  // nulls, a long text, in order.
  const std::string mixed =
      "UNWIND range(1, 2500) AS i RETURN i, 'ž 🐎 ' + toString(i) AS t, null AS n, i / 7.0 AS r, "
      "'" +
      std::string(70'000, 'w') + "' AS long";
  // The page size is above the 2500 rows, so nothing is kept for later and this result never goes
  // through the packed form. The long text has 70,000 characters, more than a 16-bit length could
  // count.
  auto whole = session->execute(mixed, {}, 100'000, 0);
  ASSERT_TRUE(whole) << whole.error().message;
  ASSERT_EQ(whole->rows.size(), 2500u);
  ASSERT_FALSE(whole->has_more);
  // The same statement with a first page of 7 leaves 2493 rows packed, to be compared with the
  // whole result.
  auto paged = session->execute(mixed, {}, 7, 0);
  ASSERT_TRUE(paged);
  std::vector<core::Row> rows = paged->rows;
  for (bool more = paged->has_more; more;) {
    // The parity makes the page sizes alternate: 7 rows are odd, so 333 come next; 340 are even,
    // so 1 comes; 341 are odd again. Both a tiny page and one that ends at an uneven place are
    // read this way.
    auto page = session->fetch_more(rows.size() % 2 ? 333 : 1);
    ASSERT_TRUE(page);
    rows.insert(rows.end(), page->rows.begin(), page->rows.end());
    more = page->has_more;
  }
  EXPECT_TRUE(rows == whole->rows);
  // Paging sends no request, so the last one is still the execute. Its limit is the cap plus one,
  // so the server need not produce far more rows than are kept.
  const auto sent = fake_->http().transcript().back().body;
  EXPECT_NE(sent.find(R"(\nLIMIT 100001")"), std::string::npos) << sent;

  // Eleven rows in three parts: 1 with execute, then 4, then 6. The last call asks for 10, gets
  // what is left, and has_more turns false.
  auto ten = session->execute("UNWIND range(0, 10) AS i RETURN i", {}, 1, 0);
  ASSERT_TRUE(ten);
  EXPECT_EQ(ten->rows.size(), 1u);
  EXPECT_TRUE(ten->has_more);
  auto four = session->fetch_more(4);
  auto six = session->fetch_more(10);
  ASSERT_TRUE(four && six);
  EXPECT_EQ(four->rows.size(), 4u);
  EXPECT_EQ(six->rows.size(), 6u);
  EXPECT_FALSE(six->has_more);
}

TEST(Neo4jCancel, TransactionWordsAreCancelledAndDisconnectEndsAStalledCommit) {
  for (const char* word : {"COMMIT", "ROLLBACK"}) {
    SCOPED_TRACE(word);
    fn::Options options;
    auto fake = start_fake(options);
    ASSERT_TRUE(fake);
    auto session = Neo4jSession::open(fake_request(*fake, options));
    ASSERT_TRUE(session);
    ASSERT_TRUE((*session)->execute("BEGIN", {}, 100, 0));
    fh::Reply held = fh::Reply::json(200, R"({"data":{"fields":[],"values":[]}})");
    held.hold = "stalled";
    fake->script_next(held);
    std::optional<core::Error> failure;
    // BEGIN's exchange can still count as in flight just after its answer: wait for the word's own.
    const std::size_t before = fake->http().transcript().size();
    // Runs the word on a thread of its own, because it blocks until the reply is released or the
    // exchange is ended. `failure` needs no lock: it is read after the join.
    std::thread ending([&] {
      auto done = (*session)->execute(word, {}, 100, 0);
      if (!done) failure = done.error();
    });
    const auto word_in_flight = [&] {
      return fake->http().transcript().size() > before && fake->http().requests_in_flight() > 0;
    };
    // Waits up to about ten seconds (2000 times 5 ms). Closing before the word is in flight would
    // test an ordinary rollback and not a stalled request.
    for (int i = 0; i < 2000 && !word_in_flight(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(word_in_flight());
    // Disconnect cancels the stalled word rather than waiting for the server.
    EXPECT_TRUE((*session)->close());
    ending.join();
    ASSERT_TRUE(failure);
    // The thread that ran the word learns that it was cancelled, and not that the network failed,
    // although the close ended its exchange.
    EXPECT_EQ(failure->kind, ErrorKind::cancelled) << failure->message;
    fake->http().release("stalled");
  }
}

TEST(Neo4jCancel, CancelAndTimeOutTerminateTheTaggedStatement) {
  // One way to stop a statement and what the user must then see. visible_from_lookup is the number
  // of the first lookup in which the fake lists the statement; a timeout_secs of 0 means the test
  // calls cancel itself.
  struct Case {
    const char* name;
    int visible_from_lookup;
    std::uint32_t timeout_secs;
    ErrorKind kind;
    std::string message;
    std::optional<std::string> hint;
    bool terminated;
    /// Through explain (with analyze: PROFILE) instead of execute.
    std::optional<bool> plan = std::nullopt;
  };
  // The session gives up after ten lookups, so 11 stands for a statement that is not found in
  // time. That case still ends as cancelled, but with a hint that the server may go on.
  const Case cases[] = {
      {"cancel", 1, 0, ErrorKind::cancelled, "The statement was cancelled.", std::nullopt, true},
      {"cancel, listed late", 3, 0, ErrorKind::cancelled, "The statement was cancelled.",
       std::nullopt, true},
      {"cancel, never listed", 11, 0, ErrorKind::cancelled, "The statement was cancelled.",
       "The server may still finish the statement.", false},
      {"time-out", 1, 1, ErrorKind::timeout,
       "The statement ran longer than 1 seconds and was stopped.", std::nullopt, true},
      {"explain, cancel", 1, 0, ErrorKind::cancelled, "The statement was cancelled.", std::nullopt,
       true, false},
      {"profile, time-out", 2, 1, ErrorKind::timeout,
       "The statement ran longer than 1 seconds and was stopped.", std::nullopt, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fn::Options options;
    options.visible_from_lookup = c.visible_from_lookup;
    auto fake = start_fake(options);
    ASSERT_TRUE(fake);
    auto session = Neo4jSession::open(fake_request(*fake, options));
    ASSERT_TRUE(session);
    fh::Reply held = fh::Reply::json(200, R"({"data":{"fields":[],"values":[]}})");
    held.hold = "slow";
    fake->script_next(held);
    std::optional<core::Error> failure;
    std::thread statement([&] {
      if (c.plan) {
        auto planned = (*session)->explain("MATCH (n) RETURN n", {}, *c.plan, c.timeout_secs);
        if (!planned) failure = planned.error();
      } else {
        auto ran = (*session)->execute("MATCH (n) RETURN n", {}, 100, c.timeout_secs);
        if (!ran) failure = ran.error();
      }
    });
    // The fake must be running the statement before cancel is called, or there would be nothing in
    // flight to stop.
    EXPECT_TRUE(eventually([&] { return fake->running_statements() == 1; }));
    if (c.timeout_secs == 0) {
      EXPECT_TRUE((*session)->cancel());
    }
    statement.join();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind, c.kind);
    EXPECT_EQ(failure->message, c.message);
    EXPECT_EQ(failure->hint, c.hint);
    // A terminated statement is gone from the fake. The one that was not found still runs there,
    // just as its hint says.
    EXPECT_EQ(fake->running_statements(), c.terminated ? 0u : 1u);
    const auto seen = fake->http().transcript();
    // Index 0 is the discovery and 1 the probe, both sent while opening, so 2 is the user's
    // statement.
    const std::string& sent = seen[2].body;
    const std::string tag = sent.substr(sent.find("/* zv:") + 6, 32);
    std::size_t lookups = 0, terminates = 0;
    for (const auto& r : seen) {
      if (r.body.find("SHOW TRANSACTIONS") != std::string::npos) {
        ++lookups;
        EXPECT_NE(r.body.find("zv:" + tag), std::string::npos) << r.body;
      }
      if (r.body.find("TERMINATE TRANSACTIONS $ids") != std::string::npos) ++terminates;
    }
    // A statement listed from the third lookup on takes three lookups and one TERMINATE. One that
    // is not found takes all ten lookups and no TERMINATE.
    EXPECT_EQ(lookups, c.terminated ? static_cast<std::size_t>(c.visible_from_lookup) : 10u);
    EXPECT_EQ(terminates, c.terminated ? 1u : 0u);
    // Lets go of the held reply, which in the case that was not found is still waiting in the
    // fake.
    fake->http().release("slow");
  }
}

// Keeps the size and the columns of the batches it is given. fail_on counts from 1 and makes that
// batch report a cancel; 0 matches no batch, since the size is at least 1 by the time it is
// compared.
struct CountingSink : core::RowSink {
  std::vector<std::size_t> batches;
  std::vector<std::vector<core::ColumnMeta>> columns;
  int fail_on = 0;
  core::Status push_batch(std::span<const core::ColumnMeta> cols,
                          std::vector<core::Row> rows) override {
    batches.push_back(rows.size());
    columns.emplace_back(cols.begin(), cols.end());
    if (static_cast<int>(batches.size()) == fail_on)
      return core::Error::cancelled("The transfer was cancelled.");
    return {};
  }
};

// Hands out the statements one by one and ends with nullopt. `taken` shows afterwards how many the
// session asked for, which tells whether it stopped at a failure.
struct Drawn : core::BatchSource {
  std::vector<core::BatchStatement> statements;
  std::size_t taken = 0;
  std::optional<core::Result<core::BatchStatement>> next() override {
    if (taken == statements.size()) return std::nullopt;
    return core::Result<core::BatchStatement>(statements[taken++]);
  }
};

TEST_F(Neo4jSessionTest, StreamsCountsAndBatches) {
  auto session = open();
  ASSERT_TRUE(session);
  CountingSink sink;
  auto streamed = session->stream("neo4j", "UNWIND range(1, 2500) AS i RETURN i;", {}, sink);
  ASSERT_TRUE(streamed) << streamed.error().message;
  // 2500 rows in batches of kStreamBatchRows, which is 1000, leave 500 for the last. The columns
  // go along with the batches and must be the same in the first and the last.
  EXPECT_EQ(sink.batches, (std::vector<std::size_t>{1000, 1000, 500}));
  EXPECT_EQ(sink.columns.front(), sink.columns.back());
  CountingSink failing;
  // The sink refuses the second batch. Its error must come back as it is, and the third batch must
  // not be pushed.
  failing.fail_on = 2;
  EXPECT_THAT(session->stream("neo4j", "UNWIND range(1, 2500) AS i RETURN i", {}, failing),
              ErrorIs(ErrorKind::cancelled, "The transfer was cancelled."));
  EXPECT_EQ(failing.batches.size(), 2u);

  ASSERT_TRUE(session->execute("CREATE (:Counted), (:Counted)", {}, 100, 0));
  auto counted =
      session->row_count({core::ObjectKind::table, "neo4j", std::nullopt, "Counted", std::nullopt});
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->count, 2u);
  // An index has no rows to count, so the answer is "none" and not an error or a zero.
  EXPECT_EQ(session->row_count({core::ObjectKind::index, "neo4j", std::nullopt, "x", std::nullopt})
                .value(),
            core::RowCount::none());

  // The second statement fails: the batch rolls back and draws no third one.
  Drawn drawn;
  // The value is given as the text 1 and is sent as a typed integer, as the check of the
  // parameters below shows.
  drawn.statements = {{std::nullopt, "CREATE (:Batch {n: $p1})", {std::string("1")}, false},
                      {std::nullopt, "RETURN nope", {}, false},
                      {std::nullopt, "CREATE (:Batch {n: 3})", {}, false}};
  const std::size_t before = fake_->http().transcript().size();
  auto failed = session->execute_batch("neo4j", drawn);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ErrorKind::syntax);
  EXPECT_EQ(drawn.taken, 2u);
  const auto seen = fake_->http().transcript();
  // Three requests: the first statement also opens the transaction, the second one fails, and the
  // DELETE rolls back. No separate BEGIN is sent.
  ASSERT_EQ(seen.size(), before + 3);
  EXPECT_TRUE(seen[before].path.ends_with("/query/v2/tx"));
  EXPECT_NE(seen[before].body.find(R"("parameters":{"p1":{"$type":"Integer","_value":"1"}})"),
            std::string::npos);
  EXPECT_EQ(seen[before + 2].method, "DELETE");
  EXPECT_NE(fake_->run("neo4j", "MATCH (n:Batch) RETURN count(n)").find(R"("0")"),
            std::string::npos);

  auto good = session->execute_batch("neo4j", {{1, "CREATE (:Batch {n: 1})", {}, false},
                                               {std::nullopt, "CREATE (:Batch)", {}, false}});
  ASSERT_TRUE(good) << good.error().message;
  // The affected count adds nodes and properties: the first statement makes one of each, which is
  // 2, and the second a bare node, which is 1.
  EXPECT_EQ(*good, (std::vector<std::uint64_t>{2, 1}));
  EXPECT_EQ(fake_->run("neo4j", "MATCH (n:Batch) RETURN count(n)").find(R"("0")"),
            std::string::npos);

  // A success that names no transaction. Going on would leave the batch with nothing to commit or
  // roll back, so it must stop with an error.
  fake_->script_next(fh::Reply::json(200, R"({"data":{"fields":[],"values":[]}})"));
  EXPECT_THAT(session->execute_batch("neo4j", {{std::nullopt, "CREATE (:NoTx)", {}, false}}),
              ErrorIs(ErrorKind::internal, "Neo4j opened no transaction."));

  // What restores the connection still runs after the rollback, on its own;
  // inside a batch that succeeds it runs once, as the others do.
  const auto count_of = [&](const std::string& label) {
    // Cuts the number out of the typed JSON. The searched text is ten characters long, so the
    // digits run from there to the next quote. An answer without it gives "?", which equals no
    // expected count.
    const std::string body = fake_->run("neo4j", "MATCH (n:" + label + ") RETURN count(n)");
    const std::size_t at = body.find(R"("_value":")");
    return at == std::string::npos ? std::string("?")
                                   : body.substr(at + 10, body.find('"', at + 10) - at - 10);
  };
  // The last field marks the third statement as one that restores the connection. It must run
  // although the second one fails, and the caller must still see the second one's error.
  auto restored = session->execute_batch("neo4j", {{std::nullopt, "CREATE (:Work)", {}, false},
                                                   {std::nullopt, "RETURN nope", {}, false},
                                                   {std::nullopt, "CREATE (:Restored)", {}, true}});
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().kind, ErrorKind::syntax);
  EXPECT_EQ(count_of("Work"), "0");
  EXPECT_EQ(count_of("Restored"), "1");
  ASSERT_TRUE(session->execute_batch("neo4j", {{std::nullopt, "CREATE (:Work)", {}, false},
                                               {std::nullopt, "CREATE (:Restored)", {}, true}}));
  EXPECT_EQ(count_of("Work"), "1");
  // One node from the failed batch and one from the batch that succeeded. A third would mean the
  // statement ran twice.
  EXPECT_EQ(count_of("Restored"), "2");
}

// `count` integer rows as the Query API writes them, in `split` pieces.
std::vector<std::string> row_body(std::size_t count, std::size_t split) {
  // The first piece opens the reply and the last one closes it; between them a new piece starts
  // every `split` rows. 100,001 rows by 1000 give 101 pieces of rows, so 103 in all. Joined, they
  // are one JSON text.
  std::vector<std::string> pieces{R"({"data":{"fields":["i"],"values":[)"};
  for (std::size_t i = 0; i < count; ++i) {
    if (i % split == 0) pieces.emplace_back();
    // The comma goes before a row, except before row 0, so a piece can be cut off at any row
    // without leaving a doubled or missing comma.
    pieces.back() += fmt::format(R"({}[{{"$type":"Integer","_value":"{}"}}])", i ? "," : "", i);
  }
  pieces.push_back(R"(]},"bookmarks":[]})");
  return pieces;
}

TEST_F(Neo4jSessionTest, CutRepliesFailAndLongStreamedRepliesAreCapped) {
  auto session = open();
  ASSERT_TRUE(session);
  std::string whole;
  for (const std::string& piece : row_body(2000, 2000)) whole += piece;
  // Cut half-way through the rows: a network failure, never the rows that came.
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with a length");
    ASSERT_TRUE(session->execute("BEGIN", {}, 100, 0));
    ASSERT_TRUE(session->execute("CREATE (:BeforeCut)", {}, 100, 0));
    fh::Reply cut = fh::Reply::json(200, whole);
    // Both ways of framing a body are tried, since a cut shows differently: a chunked body lacks
    // its final chunk, the other is shorter than its stated length.
    cut.chunked = chunked;
    cut.chunk_bytes = 64;
    cut.cut_after = 200 + whole.size() / 2;
    fake_->script_next(cut);
    auto failed = session->execute("MATCH (n) RETURN n", {}, 100, 0);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, ErrorKind::network) << failed.error().message;
    // No rows were kept from the cut reply, so there is no result to page through.
    EXPECT_EQ(session->fetch_more(100).error().kind, ErrorKind::invalid_input);
    // The transaction is the server's still: it commits.
    EXPECT_TRUE(session->transaction());
    ASSERT_TRUE(session->execute("COMMIT", {}, 100, 0));
  }
  // The loop ran twice and committed one node each time.
  EXPECT_NE(fake_->run("neo4j", "MATCH (n:BeforeCut) RETURN count(n)").find(R"("2")"),
            std::string::npos);

  // 100,001 rows streamed in pieces of 1,000: the first 100,000 are kept.
  auto pieces = std::make_shared<std::vector<std::string>>(row_body(100'001, 1000));
  fh::Reply streamed;
  streamed.headers.push_back({"Content-Type", "application/vnd.neo4j.query"});
  // Adds one piece per call and returns false with the last one. `at` lives inside the callback,
  // which is why it is mutable.
  streamed.stream = [pieces, at = std::size_t{0}](std::string& out) mutable {
    out += (*pieces)[at++];
    return at < pieces->size();
  };
  fake_->script_next(streamed);
  // The scripted reply takes no notice of a LIMIT, so the cap has to be applied while the rows are
  // being read.
  auto many = session->execute("MATCH (n) RETURN n.i AS i", {}, 1000, 0);
  ASSERT_TRUE(many) << many.error().message;
  ASSERT_FALSE(many->notices.empty());
  EXPECT_EQ(many->notices.back(),
            "Only the first 100000 rows are kept. Add LIMIT or a more selective MATCH to see the "
            "rest.");
  std::size_t rows = many->rows.size();
  core::Row last;
  for (bool more = many->has_more; more;) {
    auto page = session->fetch_more(10'000);
    ASSERT_TRUE(page);
    rows += page->rows.size();
    if (!page->rows.empty()) last = page->rows.back();
    more = page->has_more;
  }
  EXPECT_EQ(rows, 100'000u);
  // The rows count from 0, so the 100,000th holds 99999. The row after it was dropped, and the
  // kept ones are the first, not the last.
  EXPECT_EQ(last, core::Row{core::Cell::number("99999")});
}

TEST_F(Neo4jSessionTest, PlansFromExplainAndProfile) {
  auto session = open();
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->execute("CREATE (:P {n: 1})-[:K]->(:P {n: 2})", {}, 100, 0));
  const std::size_t before = fake_->http().transcript().size();
  // The user's own "explain" and the semicolons are taken off before the keyword is put in front,
  // or the server would see EXPLAIN twice.
  auto planned = session->explain(" explain match (n:P)-[r]->(m) return n;;", {}, false, 0);
  ASSERT_TRUE(planned) << planned.error().message;
  ASSERT_TRUE(planned->plan);
  EXPECT_FALSE(planned->analyzed);
  EXPECT_EQ(planned->plan->label, "ProduceResults");
  ASSERT_EQ(planned->plan->children.size(), 1u);
  EXPECT_EQ(planned->plan->children[0].label, "Expand(All)");
  EXPECT_FALSE(planned->plan->cost);
  // One request for one plan: there is no second run of the statement beside it.
  ASSERT_EQ(fake_->http().transcript().size(), before + 1);
  const auto sent = fake_->http().transcript().back();
  EXPECT_TRUE(sent.body.starts_with(R"({"statement":"/* zv:)")) << sent.body;
  EXPECT_TRUE(sent.body.ends_with(
      R"js( */ EXPLAIN match (n:P)-[r]->(m) return n","includeCounters":true})js"))
      << sent.body;

  auto profiled = session->explain("match (n:P)-[r]->(m) return n", {}, true, 0);
  ASSERT_TRUE(profiled) << profiled.error().message;
  EXPECT_TRUE(profiled->analyzed);
  EXPECT_TRUE(profiled->execution_ms);
  EXPECT_EQ(profiled->plan->actual_rows, 1.0);
  ASSERT_FALSE(profiled->plan->props.empty());
  EXPECT_EQ(profiled->plan->props[0].first, "DB hits");
  // PROFILE really runs the statement, and here it is sent with READ access. The EXPLAIN above,
  // which does not run it, was sent without an access mode.
  EXPECT_TRUE(fake_->http().transcript().back().body.ends_with(
      R"js( */ PROFILE match (n:P)-[r]->(m) return n","includeCounters":true,"accessMode":"READ"})js"));

  // A valid answer that holds no plan must become an error, and not an empty plan that looks like
  // a result.
  fake_->script_next(fh::Reply::json(200, R"({"data":{"fields":[],"values":[]}})"));
  EXPECT_THAT(session->explain("MATCH (n) RETURN n", {}, false, 0),
              ErrorIs(ErrorKind::server, "Neo4j returned no plan."));

  // The position counts in the user's text, without the tag and keyword sent.
  for (bool analyze : {false, true}) {
    auto bad = session->explain("  profile  RETURN 1 + nope;", {}, analyze, 0);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, ErrorKind::syntax);
    // In the user's text two blanks, "profile" at 3 to 9, two more blanks, RETURN at 12 and 1 at
    // 19 put "nope" at 23. It is the same for both keywords, though EXPLAIN and PROFILE replace
    // the typed word.
    EXPECT_EQ(bad.error().position, 23u) << bad.error().message;
  }
}

// The drivers team's client, on another connection, sees the statement this
// session holds open, under its tag.
TEST(Neo4jCancel, TheQueryApiClientSeesTheHeldStatement) {
  const std::filesystem::path client = ZV_FAKE_NEO4J_CLIENT_DIR;
  ASSERT_TRUE(
      std::filesystem::exists(client / "node_modules/@neo4j-labs/experimental-query-api-wrapper"))
      << "run scripts/install-deps";
  fn::Options options;
  auto fake = start_fake(options);
  ASSERT_TRUE(fake);
  auto session = Neo4jSession::open(fake_request(*fake, options));
  ASSERT_TRUE(session);
  fh::Reply held = fh::Reply::json(200, R"({"data":{"fields":[],"values":[]}})");
  held.hold = "slow";
  fake->script_next(held);
  // Starts as an error of another kind, so the last check cannot pass unless the thread has stored
  // its own result.
  core::Result<core::QueryResult> result = core::Error::internal("not run");
  std::thread statement([&] { result = (*session)->execute("MATCH (n) RETURN n", {}, 100, 0); });
  // The client must look while the statement is held, so the test waits until the fake counts it
  // as running.
  EXPECT_TRUE(eventually([&] { return fake->running_statements() == 1; }));
  const std::string cmd = "cd '" + client.string() +
                          "' && ZV_NEO4J_URL=https://127.0.0.1:" + std::to_string(fake->port()) +
                          " ZV_NEO4J_USER=" + options.user +
                          " ZV_NEO4J_PASSWORD=pw-for-this-run NODE_EXTRA_CA_CERTS='" +
                          zv::testing::test_pki().ca + "' '" + zv::testing::node_binary() +
                          "' --import ./register.mjs proof.mjs show-transactions 2>&1";
  // Returns when the Node.js process has ended, so the statement is held the whole time the client
  // looks at the server.
  const std::string text = zv::testing::run_capture(cmd);
  EXPECT_NE(text.find("/* zv:"), std::string::npos) << text;
  EXPECT_NE(text.find("MATCH (n) RETURN n"), std::string::npos) << text;
  EXPECT_TRUE((*session)->cancel());
  statement.join();
  EXPECT_THAT(result, ErrorIs(ErrorKind::cancelled, "The statement was cancelled."));
  fake->http().release("slow");
}

TEST_F(Neo4jSessionTest, UnreportedFailuresEndTheServersTransactionAndReadOnlyRefusesBatches) {
  auto session = open();
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->execute("BEGIN", {}, 100, 0));
  EXPECT_EQ(fake_->open_transactions(), 1u);
  // A proxy's 502 says nothing of the transaction: the engine ends it itself.
  fake_->script_next(fh::Reply::text(502, "bad gateway"));
  auto failed = session->execute("CREATE (:Proxied)", {}, 100, 0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ErrorKind::server);
  EXPECT_EQ(fake_->open_transactions(), 0u);
  // The DELETE is the session's own rollback, sent after the 502. Without it the server would keep
  // the transaction and its locks until it times out.
  EXPECT_EQ(fake_->http().transcript().back().method, "DELETE");
  // The session still wants the user's ROLLBACK, as after a failure reported by the server.
  ASSERT_TRUE(session->execute("ROLLBACK", {}, 100, 0));

  SessionTuning tuning;
  auto read_only = Neo4jSession::open(
      with_profile(fake_request(*fake_, options_), [](auto& c) { c.read_only = true; }), tuning);
  ASSERT_TRUE(read_only);
  // Counted after the session is open. The empty batch is refused for the read-only profile before
  // anything is sent, so even a batch with no statements gets the permission error.
  const std::size_t before = fake_->http().transcript().size();
  EXPECT_EQ((*read_only)->execute_batch("neo4j", std::vector<core::BatchStatement>{}).error().kind,
            ErrorKind::permission);
  EXPECT_EQ(fake_->http().transcript().size(), before);
}

TEST_F(Neo4jSessionTest, TheMonitorListsAndTerminatesTransactionsAndRanksLabels) {
  auto session = open();
  auto other = open();
  ASSERT_TRUE(session && other);
  fh::Reply held = fh::Reply::json(200, R"({"data":{"fields":[],"values":[]}})");
  held.hold = "monitored";
  fake_->script_next(held);
  std::thread statement([&] { (void)other->execute("MATCH (n) RETURN n", {}, 100, 0); });
  // The snapshot must see a running statement, so the test waits for the one of the other session.
  ASSERT_TRUE(eventually([&] { return fake_->running_statements() == 1; }));

  // The monitor's own lookup is listed by the server but is no process.
  auto shown = session->snapshot(5);
  ASSERT_TRUE(shown) << shown.error().message;
  // The other session's statement alone. The sessions themselves are not processes; what is listed
  // is their running transactions.
  ASSERT_EQ(shown->processes.size(), 1u);
  const core::MonitorProcess& p = shown->processes[0];
  EXPECT_TRUE(p.active);
  ASSERT_TRUE(p.query);
  EXPECT_NE(p.query->find("MATCH (n) RETURN n"), std::string::npos);
  EXPECT_EQ(shown->active_queries, 1);
  EXPECT_EQ(
      shown->unavailable,
      (std::vector<std::string>{"Connection counts are not available through the Query API."}));

  // The process number from the snapshot is turned back into the transaction's name, so number n
  // goes out as neo4j-transaction-n.
  auto killed = session->monitor()->kill(std::to_string(p.pid), true);
  ASSERT_TRUE(killed) << killed.error().message;
  EXPECT_TRUE(*killed);
  statement.join();
  EXPECT_EQ(fake_->running_statements(), 0u);
  const std::string sent = fake_->http().transcript().back().body;
  EXPECT_NE(sent.find("TERMINATE TRANSACTION $id"), std::string::npos) << sent;
  EXPECT_NE(sent.find(fmt::format("neo4j-transaction-{}", p.pid)), std::string::npos) << sent;
  // A number no snapshot listed is named as the server numbers its own.
  EXPECT_THAT(session->monitor()->kill("77", true), zv::testing::IsOk());
  EXPECT_NE(fake_->http().transcript().back().body.find("neo4j-transaction-77"), std::string::npos);

  // Settings: the search is lower-cased without its quotes; secrets stay hidden.
  auto settings = session->server_settings("SECURITY\"");
  ASSERT_TRUE(settings) << settings.error().message;
  ASSERT_EQ(settings->size(), 2u);
  EXPECT_EQ((*settings)[0].name, "dbms.security.auth_enabled");
  // The category is the part of the name before its first dot.
  EXPECT_EQ((*settings)[0].category, "dbms");
  EXPECT_EQ((*settings)[0].value, "true");
  EXPECT_EQ((*settings)[1].value, "***");
  auto every = session->server_settings("");
  ASSERT_TRUE(every);
  EXPECT_EQ(every->size(), 4u);

  // D has the most nodes, while A and C tie at 10. With a limit of 2 one of the tied labels is
  // left out, and the result must be A, so the order is the same on every run.
  for (const auto& [label, n] : {std::pair{"A", 10}, std::pair{"C", 10}, std::pair{"D", 50}})
    fake_->run("neo4j", fmt::format("UNWIND range(1, {}) AS i CREATE (:{})", n, label));
  auto ranked = session->largest_tables("neo4j", 2);
  ASSERT_TRUE(ranked) << ranked.error().message;
  ASSERT_EQ(ranked->size(), 2u);
  EXPECT_EQ((*ranked)[0].object.name, "D");
  EXPECT_EQ((*ranked)[0].rows, 50);
  EXPECT_EQ((*ranked)[1].object.name, "A");
}

TEST(Neo4jCatalog, TreeGroupsCountsAndSearch) {
  fn::Options options;
  options.databases = {"neo4j", "movies"};
  options.offline_databases = {"archive"};
  // A plain index, an index that belongs to a constraint, and that constraint under the same name.
  // They let the checks below tell the three apart.
  options.schema = {
      {"person_name",
       "RANGE",
       "NODE",
       {"Person"},
       {"name"},
       "ONLINE",
       "",
       "CREATE RANGE INDEX person_name FOR (n:Person) ON (n.name)",
       false},
      {"person_id",
       "RANGE",
       "NODE",
       {"Person"},
       {"id"},
       "ONLINE",
       "person_id",
       "CREATE RANGE INDEX person_id FOR (n:Person) ON (n.id)",
       false},
      {"person_id",
       "UNIQUENESS",
       "NODE",
       {"Person"},
       {"id"},
       "",
       "",
       "CREATE CONSTRAINT person_id FOR (n:Person) REQUIRE n.id IS UNIQUE",
       true},
  };
  auto fake = start_fake(options);
  ASSERT_TRUE(fake);
  auto session = Neo4jSession::open(fake_request(*fake, options));
  ASSERT_TRUE(session);
  // Three Person nodes, one node labelled KNOWS and one relationship of type KNOWS. The shared
  // name checks that labels and types are kept apart.
  fake->run("neo4j", "CREATE (:Person)-[:KNOWS]->(:Person), (:Person), (:KNOWS)");

  auto roots = (*session)->list_children(std::nullopt);
  ASSERT_TRUE(roots) << roots.error().message;
  std::vector<std::string> names;
  for (const auto& n : *roots) names.push_back(n.object.name);
  // Sorted by name, with the offline database among the others and not left out; its state is in
  // the comment instead.
  EXPECT_EQ(names, (std::vector<std::string>{"archive", "movies", "neo4j", "system"}));
  EXPECT_EQ((*roots)[0].comment, "offline");
  EXPECT_EQ((*roots)[1].comment, std::nullopt);
  EXPECT_FALSE((*roots)[1].current);
  EXPECT_TRUE((*roots)[2].current);
  EXPECT_TRUE((*roots)[2].expandable);

  auto groups = (*session)->list_children((*roots)[2].object);
  ASSERT_TRUE(groups) << groups.error().message;
  ASSERT_EQ(groups->size(), 3u);
  EXPECT_EQ((*groups)[0].object.name, "labels");
  EXPECT_EQ((*groups)[0].row_estimate, 2);  // KNOWS and Person
  EXPECT_EQ((*groups)[1].object.name, "relationships");
  EXPECT_EQ((*groups)[1].row_estimate, 1);
  EXPECT_EQ((*groups)[2].row_estimate, 2);  // the constraint is no index
  auto indexes = (*session)->list_children((*groups)[2].object);
  ASSERT_TRUE(indexes) << indexes.error().message;
  ASSERT_EQ(indexes->size(), 2u);
  EXPECT_EQ((*indexes)[0].object.kind, core::ObjectKind::index);
  EXPECT_EQ((*indexes)[0].object.parent, "Person");
  EXPECT_EQ((*indexes)[0].comment, "RANGE ONLINE");

  // A label's own indexes and constraints; an index a constraint owns is not listed.
  const auto label_ref = [](std::string name) {
    return core::ObjectRef{core::ObjectKind::table, "neo4j", std::nullopt, std::move(name),
                           std::nullopt};
  };
  // The index person_id is missing here on purpose: creating the constraint makes it again, so
  // running both statements would clash.
  EXPECT_EQ((*session)->table_ddl(label_ref("Person")).value(),
            "CREATE RANGE INDEX person_name FOR (n:Person) ON (n.name);\n"
            "CREATE CONSTRAINT person_id FOR (n:Person) REQUIRE n.id IS UNIQUE;\n");
  EXPECT_EQ((*session)->table_ddl(label_ref("KNOWS")).value(),
            "// No indexes or constraints on :KNOWS.\n");
  // A line break in the name cannot end the comment.
  EXPECT_EQ((*session)->table_ddl(label_ref("a\nMATCH (n) DETACH DELETE n")).value(),
            "// No indexes or constraints on :`a\\nMATCH (n) DETACH DELETE n`.\n");

  auto labels = (*session)->list_children((*groups)[0].object);
  ASSERT_TRUE(labels) << labels.error().message;
  ASSERT_EQ(labels->size(), 2u);
  EXPECT_EQ((*labels)[1].object.kind, core::ObjectKind::table);
  EXPECT_EQ((*labels)[1].object.name, "Person");
  EXPECT_EQ((*labels)[1].row_estimate, 3);
  auto types = (*session)->list_children((*groups)[1].object);
  ASSERT_TRUE(types);
  ASSERT_EQ(types->size(), 1u);
  EXPECT_EQ((*types)[0].object.kind, core::ObjectKind::view);
  EXPECT_EQ((*types)[0].row_estimate, 1);

  // The search ignores case and matches inside a name, so "PER" finds Person.
  auto found = (*session)->search_objects("PER", 50);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].object.name, "Person");
  // A label and a type of one name both match, the label first.
  auto both = (*session)->search_objects("knows", 50);
  ASSERT_TRUE(both);
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ((*both)[0].object.kind, core::ObjectKind::table);
  EXPECT_EQ((*both)[1].object.kind, core::ObjectKind::view);
  // An empty search matches all names, and the limit of 1 still holds.
  EXPECT_EQ((*session)->search_objects("", 1)->size(), 1u);

  // Of 250 labels only the first 200 are counted.
  std::string many = "CREATE (:L000)";
  // The numbers are padded to three digits, so sorting by name is also sorting by number and index
  // 199 is the 200th label.
  for (int i = 1; i < 250; ++i) many += fmt::format(", (:L{:03})", i);
  fake->run("movies", many);
  auto movies = (*session)->list_children(
      core::ObjectRef{core::ObjectKind::group, "movies", std::nullopt, "labels", std::nullopt});
  ASSERT_TRUE(movies) << movies.error().message;
  ASSERT_EQ(movies->size(), 250u);
  EXPECT_EQ((*movies)[199].row_estimate, 1);
  // Beyond the 200 counted labels the estimate is absent, which means unknown. A zero would claim
  // that the label has no nodes.
  EXPECT_EQ((*movies)[200].row_estimate, std::nullopt);
}

TEST(Neo4jCatalog, StructuresFromSamplesAndTheSchemaModel) {
  fn::Options options;
  options.schema = {
      {"typed_name",
       "RANGE",
       "NODE",
       {"Typed"},
       {"name"},
       "ONLINE",
       "",
       "CREATE RANGE INDEX typed_name FOR (n:Typed) ON (n.name)",
       false},
      {"typed_age",
       "RANGE",
       "NODE",
       {"Typed"},
       {"age"},
       "ONLINE",
       "typed_age",
       "CREATE RANGE INDEX typed_age FOR (n:Typed) ON (n.age)",
       false},
      {"typed_age",
       "UNIQUENESS",
       "NODE",
       {"Typed"},
       {"age"},
       "",
       "",
       "CREATE CONSTRAINT typed_age FOR (n:Typed) REQUIRE n.age IS UNIQUE",
       true},
  };
  auto fake = start_fake(options);
  ASSERT_TRUE(fake);
  auto session = Neo4jSession::open(fake_request(*fake, options));
  ASSERT_TRUE(session);
  // "age" and "Age" differ in case alone and must stay two columns with types of their own.
  fake->run("neo4j", "CREATE (:Typed {name: 'a', age: 'x', Age: 1})-[:LINKS {w: 1}]->(:Other)");
  // Sets up the choice of a type by majority: Mixed has 60 integers against 40 strings, and Half
  // has 50 of each.
  fake->run("neo4j", "UNWIND range(1, 60) AS i CREATE (:Mixed {v: i})");
  fake->run("neo4j", "UNWIND range(1, 40) AS i CREATE (:Mixed {v: 'x'})");
  fake->run("neo4j", "UNWIND range(1, 50) AS i CREATE (:Half {v: i}), (:Half {v: 'x'})");
  const auto ref = [](core::ObjectKind kind, std::string name) {
    return core::ObjectRef{kind, "neo4j", std::nullopt, std::move(name), std::nullopt};
  };
  const auto column_names = [](const core::TableStructure& t) {
    std::vector<std::string> out;
    for (const auto& c : t.columns) out.push_back(c.name + ":" + c.data_type);
    return out;
  };

  auto typed = (*session)->table_structure(ref(core::ObjectKind::table, "Typed"));
  ASSERT_TRUE(typed) << typed.error().message;
  // elementId comes first, then the properties by name in byte order, which puts "Age" before
  // "age".
  EXPECT_EQ(column_names(*typed), (std::vector<std::string>{"elementId:String", "Age:Integer",
                                                            "age:String", "name:String"}));
  EXPECT_TRUE(typed->columns[0].primary_key);
  EXPECT_FALSE(typed->columns[0].editable);
  EXPECT_TRUE(typed->columns[1].numeric);
  EXPECT_EQ(typed->row_identity, (std::vector<std::string>{"elementId"}));
  EXPECT_EQ(typed->row_estimate, 1);
  // Unlike the DDL of a label, the structure does list the index a constraint owns. It is the
  // unique one of the two.
  ASSERT_EQ(typed->indexes.size(), 2u);
  EXPECT_FALSE(typed->indexes[0].unique);
  EXPECT_TRUE(typed->indexes[1].unique);
  ASSERT_EQ(typed->constraints.size(), 1u);
  EXPECT_EQ(typed->constraints[0].kind, core::ConstraintKind::unique);

  // Integer wins by 60 to 40.
  EXPECT_EQ(
      column_names((*session)->table_structure(ref(core::ObjectKind::table, "Mixed")).value()),
      (std::vector<std::string>{"elementId:String", "v:Integer"}));
  // At 50 to 50 neither type leads, and the answer must be String.
  EXPECT_EQ(column_names((*session)->table_structure(ref(core::ObjectKind::table, "Half")).value()),
            (std::vector<std::string>{"elementId:String", "v:String"}));
  // A relationship type also gets the columns start and end, placed before its properties.
  EXPECT_EQ(
      column_names((*session)->table_structure(ref(core::ObjectKind::view, "LINKS")).value()),
      (std::vector<std::string>{"elementId:String", "start:String", "end:String", "w:Integer"}));
  // An index and a database have no properties to sample, so both are refused without a request.
  const std::size_t before = fake->http().transcript().size();
  for (core::ObjectKind kind : {core::ObjectKind::index, core::ObjectKind::database})
    EXPECT_THAT(
        (*session)->table_structure(ref(kind, "Typed")),
        ErrorIs(ErrorKind::unsupported, "Only labels and relationship types have a structure."));
  EXPECT_EQ(fake->http().transcript().size(), before);

  auto model = (*session)->schema_model("neo4j", std::nullopt);
  ASSERT_TRUE(model) << model.error().message;
  EXPECT_FALSE(model->truncated);
  std::vector<std::string> tables;
  for (const auto& t : model->tables) tables.push_back(t.object.name);
  EXPECT_EQ(tables, (std::vector<std::string>{"Half", "Mixed", "Other", "Typed"}));
  // Age, age and name: the schema model leaves out the elementId column that the structure of the
  // label adds.
  ASSERT_EQ(model->tables[3].columns.size(), 3u);
  EXPECT_EQ(model->tables[3].columns[0].name, "Age");

  // A-KNOWS->B and C-LIKES->A, as the schema visualization answers them.
  const auto node = [](std::string id, std::string label) {
    return R"({"$type":"Node","_value":{"_element_id":")" + id + R"(","_labels":[")" + label +
           R"("]}})";
  };
  // A relationship names its two ends by element id, so the labels shown below have to be looked
  // up among the nodes of the same answer.
  const auto rel = [](std::string type, std::string from, std::string to) {
    return R"({"$type":"Relationship","_value":{"_type":")" + type +
           R"(","_start_node_element_id":")" + from + R"(","_end_node_element_id":")" + to +
           R"("}})";
  };
  const std::string nodes = node("-1", "A") + "," + node("-2", "B") + "," + node("-3", "C");
  const std::string rels = rel("KNOWS", "-1", "-2") + "," + rel("LIKES", "-3", "-1");
  const std::string visualization =
      R"({"data":{"fields":["nodes","relationships"],"values":[[{"$type":"List","_value":[)" +
      nodes + R"(]},{"$type":"List","_value":[)" + rels + R"(]}]]},"bookmarks":[]})";
  for (core::ObjectKind kind : {core::ObjectKind::table, core::ObjectKind::view}) {
    // Queued anew in each round, since a scripted reply serves one request.
    fake->script_next(fh::Reply::json(200, visualization));
    auto deps =
        (*session)->object_dependencies(ref(kind, kind == core::ObjectKind::table ? "A" : "KNOWS"));
    ASSERT_TRUE(deps) << deps.error().message;
    std::vector<std::string> uses, used_by;
    for (const auto& d : deps->uses) uses.push_back(d.object.name + " " + d.relation);
    for (const auto& d : deps->used_by) used_by.push_back(d.object.name + " " + d.relation);
    if (kind == core::ObjectKind::table) {
      // Seen from A, an outgoing relationship counts as a use and an incoming one as being used by
      // the other label.
      EXPECT_EQ(uses, (std::vector<std::string>{"KNOWS outgoing to :B"}));
      EXPECT_EQ(used_by, (std::vector<std::string>{"LIKES incoming from :C"}));
    } else {
      // Seen from the type KNOWS, both ends are uses and nothing is listed as using it. LIKES is
      // in the same answer and must not appear.
      EXPECT_EQ(uses, (std::vector<std::string>{"A start node", "B end node"}));
      EXPECT_TRUE(used_by.empty());
    }
  }
}

}  // namespace
}  // namespace zv::engines::neo4j
