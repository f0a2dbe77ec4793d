// Our client against the fake CQL peer, in process: the handshake over TLS,
// statements on data the peer holds, and the faults a real server can show.

#include "engines/cassandra/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "core/profile/tls.h"
#include "engines/cassandra/errors.h"
#include "engines/cassandra/values.h"
#include "testing/fake_cql/fake_cql.h"
#include "testing/matchers.h"
#include "testing/test_pki.h"

namespace zv::engines::cassandra {
namespace {

using ::testing::HasSubstr;
using ::zv::testing::ErrorIs;

// An upper bound for replies that are expected to come, so a hang fails the test instead of
// blocking it. Tests that expect a time-out set a shorter limit of their own.
constexpr auto kWait = std::chrono::seconds(10);

// A per-process password: never a credential in the source.
std::string run_password() {
  // The process id and the current second make up the value, so two calls a second apart differ.
  // Code that needs the same password on both sides must call once and keep the result.
  return "pw-" + std::to_string(::getpid()) + "-" + std::to_string(std::time(nullptr));
}

// A fake server together with client options that match it. After construction ks.t holds (1, 1,
// 'a'), (1, 2, 'b') and (2, 1, 'c'), and the row counts in the tests rest on these three. Tests
// may still change `options` before they open a client. Declare a Peer before its client, so that
// the client is destroyed first.
struct Peer {
  // Drawn once and stored, because the fake's configuration and the client options below must hold
  // the same string.
  std::string password = run_password();
  std::unique_ptr<testing::FakeCql> fake;
  ClientOptions options;

  // Checks here are EXPECT, not ASSERT: a fatal assertion returns from its function, which a
  // constructor cannot do. A failed step is recorded and construction goes on.
  explicit Peer(bool tls, std::string flavour = "cassandra") {
    const auto& pki = testing::test_pki();
    // The certificates matter just for TLS peers, so plain TCP tests still run where the test PKI
    // could not be made.
    EXPECT_TRUE(!tls || pki.ok);
    testing::FakeCqlConfig c;
    c.user = "zv";
    c.password = password;
    c.flavour = flavour;
    if (tls) {
      c.tls_cert = pki.cert;
      c.tls_key = pki.key;
    }
    fake = std::make_unique<testing::FakeCql>(c);
    options.port = fake->port();
    options.user = "zv";
    options.password = password;
    if (tls) {
      core::TlsFiles files;
      files.ca_file = pki.ca;
      auto cfg = core::tls_client_config(core::SslMode::verify_full, files);
      EXPECT_TRUE(cfg.has_value());
      // The check above does not stop the constructor, so the result is tested again before it is
      // opened.
      if (cfg) options.tls = *cfg;
    }
    // The script runs on the peer itself, without a client. It returns an error text, and an empty
    // one means that each statement succeeded. Its USE does not reach client connections, which is
    // why the tests write ks.t in full.
    EXPECT_EQ(fake->run_script("CREATE KEYSPACE ks WITH replication = {'class': 'SimpleStrategy'};"
                               "USE ks; CREATE TABLE t (k int, c int, v text, PRIMARY KEY (k, c));"
                               "INSERT INTO t (k, c, v) VALUES (1, 1, 'a'); INSERT INTO t (k, c, "
                               "v) VALUES (1, 2, 'b');"
                               "INSERT INTO t (k, c, v) VALUES (2, 1, 'c');"),
              "");
  }
};

// The time is read at each call, so every request gets the full wait, not what earlier requests
// left over.
Clock::time_point deadline() { return Clock::now() + kWait; }

// The text cells of a Rows answer, row by row.
std::vector<std::vector<std::string>> texts(const Response& r) {
  // Needs a Rows answer; check the opcode first where an error is possible, because a server error
  // also arrives as a Response.
  std::vector<std::vector<std::string>> out;
  auto rows = cql_result_rows(&r.result.rows);
  EXPECT_TRUE(rows.has_value());
  for (const auto& row : *rows) {
    out.emplace_back();
    // A null cell becomes the word "null", so a text cell holding that same word would look
    // identical in a comparison.
    for (const auto& v : row) out.back().push_back(v ? cql_value_to_text(*v) : "null");
  }
  return out;
}

TEST(CqlClient, SignsInOverTlsAndRefusesAWrongPassword) {
  Peer peer(true);
  auto client = Client::open(peer.options);
  ASSERT_TRUE(client.has_value()) << client.error().message;
  auto r = (*client)->query("SELECT v FROM ks.t WHERE k = 1", {}, deadline());
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(texts(*r), (std::vector<std::vector<std::string>>{{"a"}, {"b"}}));

  // Port, user and TLS settings are copied from the options that just worked, so the refusal can
  // come from nothing but the password.
  ClientOptions wrong = peer.options;
  wrong.password = peer.password + "x";
  auto refused = Client::open(wrong);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error(), ErrorIs(core::ErrorKind::auth,
                                       HasSubstr("Authentication failed: Provided username zv")));
  // The password never reaches a message.
  EXPECT_THAT(refused.error().message, ::testing::Not(HasSubstr(wrong.password)));
  EXPECT_EQ(refused.error().action, std::string(kCredentialsAdvice));
}

TEST(CqlClient, VerifyFullRefusesACertificateForAnotherName) {
  const auto& pki = testing::test_pki();
  ASSERT_TRUE(pki.ok);
  testing::FakeCqlConfig c;
  c.user = "zv";
  c.password = run_password();
  // Built by hand because Peer serves the well-named certificate. The client trusts the same CA
  // file as in Peer; what differs is the certificate the server shows.
  c.tls_cert = pki.misnamed_cert;
  c.tls_key = pki.misnamed_key;
  testing::FakeCql fake(c);
  ClientOptions o;
  o.port = fake.port();
  o.user = "zv";
  o.password = c.password;
  core::TlsFiles files;
  files.ca_file = pki.ca;
  o.tls = core::tls_client_config(core::SslMode::verify_full, files).value();
  auto refused = Client::open(o);
  EXPECT_THAT(refused, ErrorIs(core::ErrorKind::tls, HasSubstr("certificate")));
  // The transcript records CQL frames. Zero of them means that the failure came during the TLS
  // handshake, before OPTIONS or STARTUP.
  EXPECT_EQ(fake.transcript().size(), 0u);  // nothing, the password least of all, was sent
}

TEST(CqlClient, PreparedValuesPagingBatchAndConditionalWrites) {
  Peer peer(false);
  auto client = std::move(Client::open(peer.options).value());
  auto ins = client->prepare("INSERT INTO ks.t (k, c, v) VALUES (?, ?, ?)", deadline());
  ASSERT_TRUE(ins.has_value()) << ins.error().message;
  // Bind columns follow the order of the question marks, k, c, v, so index 2 is the text column.
  ASSERT_EQ(ins->bind.columns.size(), 3u);
  EXPECT_EQ(cql_type_name(ins->bind.columns[2].type), "text");
  QueryParams p;
  for (std::size_t i = 0; i < 3; ++i) {
    // Each text is converted by the type the server reported for its marker, then encoded for the
    // wire. The inputs "3", "3", "z" become int, int and text, which adds the row (3, 3, 'z').
    // Parameters are numbered from 1, hence i + 1.
    auto v = cql_param_value(i + 1, std::string(i == 2 ? "z" : "3"), ins->bind.columns[i].type);
    ASSERT_TRUE(v.has_value());
    p.values.push_back(encode_value(ins->bind.columns[i].type, **v).value());
  }
  // A value here means that a reply arrived, not that the statement succeeded: server errors come
  // back as a Response with the error opcode. The count of four rows below is what shows that the
  // insert took effect.
  ASSERT_TRUE(client->execute(*ins, "INSERT INTO ks.t (k, c, v) VALUES (?, ?, ?)", p, deadline())
                  .has_value());

  // Pages of one row: every row once, in the same order as one whole read.
  QueryParams whole;
  auto all = client->query("SELECT k, c FROM ks.t", whole, deadline());
  ASSERT_TRUE(all.has_value());
  std::vector<std::vector<std::string>> paged;
  QueryParams page;
  page.page_size = 1;
  while (true) {
    auto r = client->query("SELECT k, c FROM ks.t", page, deadline());
    ASSERT_TRUE(r.has_value());
    for (auto& row : texts(*r)) paged.push_back(row);
    // Tested after the rows are added, so the last page counts too. A missing paging state is the
    // end mark; a short or empty page is not.
    if (!r->result.rows.metadata.paging_state) break;
    // The state goes back as received. Without it the next request would start again at the first
    // row and the loop would not end.
    page.paging_state = r->result.rows.metadata.paging_state;
  }
  EXPECT_EQ(paged, texts(*all));
  // Three seeded rows and the one inserted above. The comparison before this would also pass if
  // both reads missed the same row.
  EXPECT_EQ(paged.size(), 4u);

  // A logged batch with a failing statement changes nothing.
  std::vector<BatchStatement> batch = {{false, "INSERT INTO ks.t (k, c, v) VALUES (9, 9, 'x')", {}},
                                       {false, "INSERT INTO ks.nope (k) VALUES (1)", {}}};
  // The valid insert stands first in the batch. If statements were applied one by one, k = 9 would
  // be there by the time the second failed.
  auto b = client->batch(batch, {}, deadline());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->opcode, Opcode::error);
  EXPECT_EQ(b->error.code, error_code::invalid);
  auto none = client->query("SELECT v FROM ks.t WHERE k = 9", {}, deadline());
  EXPECT_TRUE(texts(*none).empty());

  // IF NOT EXISTS answers [applied] false with the stored row.
  auto lwt =
      client->query("INSERT INTO ks.t (k, c, v) VALUES (1, 1, 'q') IF NOT EXISTS", {}, deadline());
  ASSERT_TRUE(lwt.has_value());
  // The first cell is the [applied] column, then come k, c and v as stored. The value is 'a', not
  // the 'q' that was offered.
  EXPECT_EQ(texts(*lwt), (std::vector<std::vector<std::string>>{{"false", "1", "1", "a"}}));

  // Client timestamps decide: an older write loses to the stored one.
  QueryParams old;
  // Write timestamps count microseconds since 1970, so 1 is older than the seeded row. The update
  // is accepted without an error, and reading the row back is what shows that it lost.
  old.default_timestamp = 1;
  ASSERT_TRUE(client->query("UPDATE ks.t SET v = 'old' WHERE k = 2 AND c = 1", old, deadline())
                  .has_value());
  auto kept = client->query("SELECT v FROM ks.t WHERE k = 2", {}, deadline());
  EXPECT_EQ(texts(*kept), (std::vector<std::vector<std::string>>{{"c"}}));
}

TEST(CqlClient, UnpreparedOnceGivesOnePrepareAndOneRetry) {
  Peer peer(false);
  auto client = std::move(Client::open(peer.options).value());
  // Kept in a variable because `execute` needs the same text that was prepared: it prepares it
  // again when the server no longer knows the id.
  const std::string cql = "SELECT v FROM ks.t WHERE k = ?";
  auto prepared = client->prepare(cql, deadline());
  ASSERT_TRUE(prepared.has_value());
  // Added after the first PREPARE, so that it is the EXECUTE which gets the UNPREPARED answer.
  peer.fake->add_fault({testing::FakeCqlFault::Kind::unprepared_once, "SELECT v", {}, 0, "", true});
  QueryParams p;
  // The int 2 as four big-endian bytes. The length must be given: built from the literal alone,
  // the string would end at the first zero byte and be empty.
  p.values = {std::string("\0\0\0\2", 4)};
  auto r = client->execute(*prepared, cql, p, deadline());
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->opcode, Opcode::result) << r->error.message;
  EXPECT_EQ(texts(*r), (std::vector<std::vector<std::string>>{{"c"}}));
  // The expected order is PREPARE, EXECUTE answered with UNPREPARED, PREPARE, EXECUTE. In the
  // protocol 0x09 is PREPARE and 0x0A is EXECUTE. Exact counts also catch a client that retries
  // more than once; other frames, such as the handshake's, add zero.
  int prepares = 0, executes = 0;
  for (const auto& f : peer.fake->transcript()) {
    prepares += f.opcode == 0x09;
    executes += f.opcode == 0x0A;
  }
  EXPECT_EQ(prepares, 2);
  EXPECT_EQ(executes, 2);
}

TEST(CqlClient, AbandonedRequestKeepsItsStreamUntilItsLateReply) {
  Peer peer(false);
  // Uses a Connection directly, since the test needs the stream id and separate `start` and `wait`
  // calls, which `Client::query` does not expose.
  auto conn = Connection::open(peer.options);
  ASSERT_TRUE(conn.has_value());
  // The 300 ms leave time to abandon the request and look at its stream before the reply comes.
  peer.fake->add_fault(
      {testing::FakeCqlFault::Kind::delay, "k = 2", std::chrono::milliseconds(300), 0, "", true});
  auto slow = (*conn)->start(Opcode::query, query_body("SELECT v FROM ks.t WHERE k = 2", {}));
  ASSERT_TRUE(slow.has_value());
  // The abandon may run before or after `wait` begins. Both orders give the same result, because
  // the answer is held in a shared future that can be completed before anyone waits on it.
  std::thread canceller(
      [&] { (*conn)->abandon(slow->stream, core::Error::cancelled("Cancelled.")); });
  auto r = (*conn)->wait(*slow, deadline());
  // Joined before any check: the thread uses `conn` and `slow` by reference, and destroying a
  // thread that is still joinable ends the process.
  canceller.join();
  EXPECT_THAT(r, ErrorIs(core::ErrorKind::cancelled, "Cancelled."));
  EXPECT_TRUE((*conn)->stream_in_use(slow->stream));
  // The late reply frees the id and is never handed to anyone; the next
  // request on the connection gets its own answer.
  auto next =
      (*conn)->request(Opcode::query, query_body("SELECT v FROM ks.t WHERE k = 1", {}), deadline());
  ASSERT_TRUE(next.has_value());
  // The row count tells the answers apart: k = 1 has two rows and k = 2 has one, so a late reply
  // given to the wrong request would show as 1.
  EXPECT_EQ(texts(*next).size(), 2u);
  // Relies on the delayed reply having been read before the answer to `next`.
  EXPECT_FALSE((*conn)->stream_in_use(slow->stream));
}

TEST(CqlClient, CutMidFrameFailsInFlightAndTheNextRequestReconnects) {
  Peer peer(false);
  auto client = std::move(Client::open(peer.options).value());
  peer.fake->add_fault({testing::FakeCqlFault::Kind::cut, "k = 1", {}, 0, "", true});
  auto cut = client->query("SELECT v FROM ks.t WHERE k = 1", {}, deadline());
  // The client reports the loss and does not send the query again by itself; the caller decides
  // whether to repeat it.
  EXPECT_THAT(cut, ErrorIs(core::ErrorKind::network, HasSubstr("lost")));
  auto again = client->query("SELECT v FROM ks.t WHERE k = 1", {}, deadline());
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(texts(*again).size(), 2u);
  // One connection from `open` and one that replaced the dead one. The number is exact because
  // `connections` is left at 1.
  EXPECT_EQ(peer.fake->accepted(), 2);
}

// A keyspace switch at connect that loses its connection or its time keeps
// that kind, so the connector may try again; only the server's refusal is a
// missing keyspace.
TEST(CqlClient, AKeyspaceSwitchLostOnTheWayKeepsItsRetryableKind) {
  const struct {
    testing::FakeCqlFault::Kind fault;
    std::string keyspace;
    core::ErrorKind kind;
    std::string message;
  } cases[] = {
      {testing::FakeCqlFault::Kind::cut, "ks", core::ErrorKind::network,
       "Could not switch to the keyspace: "},
      {testing::FakeCqlFault::Kind::no_reply, "ks", core::ErrorKind::timeout,
       "Could not switch to the keyspace: "},
      {testing::FakeCqlFault::Kind::delay, "nope", core::ErrorKind::not_found,
       "The keyspace does not exist or cannot be used: "},
  };
  // Each case has its own peer, so a fault left over from one case cannot reach the next.
  for (const auto& c : cases) {
    Peer peer(false);
    // The switch is part of opening a connection, so the failure comes from `Client::open` and not
    // from a later query.
    peer.options.keyspace = c.keyspace;
    // The no_reply case waits until this runs out, so it is kept well below the default of ten
    // seconds.
    peer.options.connect_timeout = std::chrono::milliseconds(1500);
    // The delay given is zero, so the third case is a plain refusal: "nope" does not exist on the
    // peer, and its answer comes without a wait.
    peer.fake->add_fault({c.fault, "USE ", {}, 0, "", false});
    auto opened = Client::open(peer.options);
    ASSERT_FALSE(opened) << c.message;
    // Just the start is compared, because the cause follows it in the message.
    EXPECT_THAT(opened, ErrorIs(c.kind, ::testing::StartsWith(c.message)));
    // Expected true for the cut and the time-out, false for the missing keyspace, which a second
    // attempt would not cure.
    EXPECT_EQ(core::is_retryable(opened.error().kind), c.kind != core::ErrorKind::not_found);
  }
}

TEST(CqlClient, FaultFixtureErrorsKeepTheirFieldsAndWarningsArrive) {
  Peer peer(false);
  std::vector<testing::FakeCqlFault> faults;
  // One fault a line: a kind, a code for errors, the text to match, then the message after the
  // bar. The line starting with # is a comment. The return value is the error text, empty on
  // success.
  ASSERT_EQ(testing::FakeCql::parse_faults("# replicas\n"
                                           "error 0x1000 k = 3 | Cannot achieve consistency\n"
                                           "error 0x1200 k = 4 | Operation timed out\n"
                                           "warning k = 1 | Read 2 live rows\n",
                                           faults),
            "");
  for (auto& f : faults) peer.fake->add_fault(std::move(f));
  std::vector<testing::FakeCqlFault> rejected;
  // "soon" is not a duration, so parsing must fail and name the line. The separate vector keeps
  // this attempt apart from the faults already loaded.
  EXPECT_THAT(testing::FakeCql::parse_faults("delay soon x", rejected), HasSubstr("line 1"));

  auto client = std::move(Client::open(peer.options).value());
  const struct {
    std::string_view cql;
    std::int32_t code;
    std::int32_t block_for;
    core::ErrorKind kind;
  } cases[] = {
      {"SELECT v FROM ks.t WHERE k = 3", error_code::unavailable, 1, core::ErrorKind::server},
      {"SELECT v FROM ks.t WHERE k = 4", error_code::read_timeout, 1, core::ErrorKind::timeout},
  };
  for (const auto& c : cases) {
    auto r = client->query(c.cql, {}, deadline());
    ASSERT_TRUE(r.has_value()) << r.error().message;
    ASSERT_EQ(r->opcode, Opcode::error) << c.cql;
    EXPECT_EQ(r->error.code, c.code);
    // Neither this count nor the consistency below is in the fixture lines, which give a code, a
    // match and a message; both come with the fake's answer.
    EXPECT_EQ(r->error.block_for, c.block_for);
    EXPECT_EQ(r->error.consistency, Consistency::local_quorum);
    // The two codes must map to different kinds: a read time-out reported by the server becomes
    // `timeout`, while too few live replicas becomes `server`.
    EXPECT_EQ(cql_execution_error({StatementFailure::Category::attempt, r->error, "", {}}).kind,
              c.kind);
  }
  auto warned = client->query("SELECT v FROM ks.t WHERE k = 1", {}, deadline());
  ASSERT_TRUE(warned.has_value());
  // A warning comes along with a normal result, so the rows must be there as well.
  EXPECT_EQ(warned->warnings, std::vector<std::string>{"Read 2 live rows"});
  EXPECT_EQ(texts(*warned).size(), 2u);
}

TEST(CqlClient, TtlsExpireOnTheServersClockAndSilenceTimesOut) {
  Peer peer(false);
  // Server time in microseconds. It is atomic because the fake can read it from another thread
  // while the test moves it forward.
  std::atomic<std::int64_t> now{1'000'000'000'000'000};
  peer.fake->set_clock([&] { return now.load(); });
  auto client = std::move(Client::open(peer.options).value());
  ASSERT_TRUE(
      client->query("INSERT INTO ks.t (k, c, v) VALUES (7, 1, 'x') USING TTL 10", {}, deadline())
          .has_value());
  auto before = client->query("SELECT v FROM ks.t WHERE k = 7", {}, deadline());
  EXPECT_EQ(texts(*before).size(), 1u);
  // Eleven seconds in microseconds, one more than the TTL of 10, so the row expires without the
  // test having to sleep.
  now += 11'000'000;
  auto after = client->query("SELECT v FROM ks.t WHERE k = 7", {}, deadline());
  EXPECT_TRUE(texts(*after).empty());

  // No reply at all: the deadline gives up on the request, whose stream stays
  // taken (its answer may still come), and the connection stays usable.
  peer.fake->add_fault({testing::FakeCqlFault::Kind::no_reply, "k = 2", {}, 0, "", true});
  auto conn = client->connection().value();
  auto silent = conn->start(Opcode::query, query_body("SELECT v FROM ks.t WHERE k = 2", {}));
  ASSERT_TRUE(silent.has_value());
  // This deadline is meant to pass, so it is short and not `deadline()`.
  auto r = conn->wait(*silent, Clock::now() + std::chrono::milliseconds(50));
  EXPECT_THAT(r, ErrorIs(core::ErrorKind::timeout, HasSubstr("did not answer")));
  EXPECT_TRUE(conn->stream_in_use(silent->stream));
  auto next =
      conn->request(Opcode::query, query_body("SELECT v FROM ks.t WHERE k = 1", {}), deadline());
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(texts(*next).size(), 2u);
}

TEST(CqlClient, ClusteringFollowsTheTypesOrderAndStaticsAreSharedByThePartition) {
  Peer peer(false);
  // The last insert names p and st but no c, so it sets the static value of partition 1 without
  // creating a row. That partition keeps two rows, c = 5 and c = -3.
  ASSERT_EQ(
      peer.fake->run_script(
          "USE ks; CREATE TABLE s (p int, c int, st text STATIC, v text, PRIMARY KEY (p, c));"
          "INSERT INTO s (p, c, v) VALUES (1, 5, 'x'); INSERT INTO s (p, c, v) VALUES (1, -3, 'y');"
          "INSERT INTO s (p, c, v) VALUES (2, 0, 'z'); INSERT INTO s (p, st) VALUES (1, "
          "'shared');"),
      "");
  auto client = std::move(Client::open(peer.options).value());
  auto r = client->query("SELECT c, st, v FROM ks.s WHERE p = 1", {}, deadline());
  ASSERT_TRUE(r.has_value());
  // -3 was inserted after 5 but comes first. Ordering the raw bytes as unsigned would put it last,
  // since -3 is FF FF FF FD.
  EXPECT_EQ(texts(*r),
            (std::vector<std::vector<std::string>>{{"-3", "shared", "y"}, {"5", "shared", "x"}}));
  // The update names the row c = 5, yet the new static value must show on the row c = -3 too.
  ASSERT_TRUE(client->query("UPDATE ks.s SET st = 'new' WHERE p = 1 AND c = 5", {}, deadline())
                  .has_value());
  auto again = client->query("SELECT st FROM ks.s WHERE p = 1", {}, deadline());
  EXPECT_EQ(texts(*again), (std::vector<std::vector<std::string>>{{"new"}, {"new"}}));
  auto other = client->query("SELECT st FROM ks.s WHERE p = 2", {}, deadline());
  // Partition 2 never had its static column set, so it reads as null and does not pick up the
  // value of partition 1.
  EXPECT_EQ(texts(*other), (std::vector<std::vector<std::string>>{{"null"}}));
  // The first two ranges differ in whether the bound -3 itself is included. The third has a bound
  // on both sides, and the last ends just below the smallest value.
  const struct {
    std::string_view where;
    std::vector<std::vector<std::string>> rows;
  } ranges[] = {
      {"p = 1 AND c > -3", {{"5"}}},
      {"p = 1 AND c >= -3", {{"-3"}, {"5"}}},
      {"p = 1 AND c < 5 AND c > -10", {{"-3"}}},
      {"p = 1 AND c <= -4", {}},
  };
  for (const auto& rg : ranges) {
    auto r = client->query("SELECT c FROM ks.s WHERE " + std::string(rg.where), {}, deadline());
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->opcode, Opcode::result) << rg.where << ": " << r->error.message;
    EXPECT_EQ(texts(*r), rg.rows) << rg.where;
  }
}

TEST(CqlClient, CountersAddUpAndDefinitionsReachTheSchemaTables) {
  Peer peer(false);
  ASSERT_EQ(
      peer.fake->run_script("USE ks; CREATE TABLE hits (page text PRIMARY KEY, n counter);"
                            "CREATE TYPE addr (street text, zip int); CREATE INDEX t_v ON t (v);"),
      "");
  auto client = std::move(Client::open(peer.options).value());
  // Row 'a' ends at 5 - 2 = 3. Neither row exists beforehand: a counter starts from zero at its
  // first update, so 'b' becomes 1.
  for (std::string_view cql : {"UPDATE ks.hits SET n = n + 5 WHERE page = 'a'",
                               "UPDATE ks.hits SET n = n - 2 WHERE page = 'a'",
                               "UPDATE ks.hits SET n = n + 1 WHERE page = 'b'"}) {
    auto r = client->query(cql, {}, deadline());
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->opcode, Opcode::result) << cql << ": " << r->error.message;
  }
  auto sums = client->query("SELECT page, n FROM ks.hits", {}, deadline());
  auto rows = texts(*sums);
  // Rows come back in the order of the partition key's token, not by name, so they are sorted
  // before the comparison.
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"a", "3"}, {"b", "1"}}));
  // A counter column can be neither inserted nor set to a value, just added to or subtracted from.
  // The type addr was already created by the script above.
  const struct {
    std::string_view cql;
    std::int32_t code;
  } refused[] = {
      {"INSERT INTO ks.hits (page, n) VALUES ('c', 1)", error_code::invalid},
      {"UPDATE ks.hits SET n = 4 WHERE page = 'a'", error_code::invalid},
      {"CREATE TYPE ks.addr (x int)", error_code::already_exists},
  };
  for (const auto& c : refused) {
    auto r = client->query(c.cql, {}, deadline());
    ASSERT_TRUE(r.has_value()) << c.cql << ": " << r.error().message;
    EXPECT_EQ(r->error.code, c.code) << c.cql;
  }
  auto types = client->query(
      "SELECT type_name, field_names, field_types FROM system_schema.types WHERE keyspace_name = "
      "'ks'",
      {}, deadline());
  // The two lists pair up by position, street with text and zip with int. List cells are rendered
  // as JSON arrays.
  EXPECT_EQ(texts(*types), (std::vector<std::vector<std::string>>{
                               {"addr", R"(["street","zip"])", R"(["text","int"])"}}));
  // Views and functions are kept as definitions.
  for (std::string_view cql : {"CREATE MATERIALIZED VIEW ks.by_v AS SELECT * FROM ks.t WHERE v IS "
                               "NOT NULL PRIMARY KEY (v, k, c)",
                               "CREATE OR REPLACE FUNCTION ks.twice (x int) RETURNS NULL ON NULL "
                               "INPUT RETURNS int LANGUAGE java AS "
                               "$$ return x * 2; $$"}) {
    auto r = client->query(cql, {}, deadline());
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->opcode, Opcode::result) << cql << ": " << r->error.message;
    EXPECT_EQ(r->result.kind, ResultBody::Kind::schema_change);
  }
  auto views =
      client->query("SELECT view_name, base_table_name FROM system_schema.views", {}, deadline());
  EXPECT_EQ(texts(*views), (std::vector<std::vector<std::string>>{{"by_v", "t"}}));
  auto fns = client->query(
      "SELECT function_name, argument_types, return_type, body FROM system_schema.functions", {},
      deadline());
  // The body is what stands between the $$ marks, with its leading and trailing space kept.
  EXPECT_EQ(
      texts(*fns),
      (std::vector<std::vector<std::string>>{{"twice", R"(["int"])", "int", " return x * 2; "}}));
  auto dropped_fn = client->query("DROP FUNCTION ks.twice", {}, deadline());
  ASSERT_TRUE(dropped_fn.has_value());
  // The DROP statement names no argument types, so the answer must supply them to tell which
  // overload was removed.
  EXPECT_EQ(dropped_fn->result.schema_change.arg_types, std::vector<std::string>{"int"});

  // ALTER TABLE adds and drops columns; key columns and indexed ones stay.
  for (std::string_view cql :
       {"ALTER TABLE ks.t ADD w int", "UPDATE ks.t SET w = 7 WHERE k = 2 AND c = 1"}) {
    auto r = client->query(cql, {}, deadline());
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->opcode, Opcode::result) << cql << ": " << r->error.message;
  }
  auto altered = client->query("SELECT * FROM ks.t WHERE k = 2", {}, deadline());
  // Key columns come first, k and c, followed by v and the new w.
  EXPECT_EQ(texts(*altered), (std::vector<std::vector<std::string>>{{"2", "1", "c", "7"}}));
  // c is a clustering column, and v carries the index t_v created at the start, so the server
  // refuses both.
  for (std::string_view cql : {"ALTER TABLE ks.t DROP c", "ALTER TABLE ks.t DROP v"}) {
    auto r = client->query(cql, {}, deadline());
    EXPECT_EQ(r->error.code, error_code::invalid) << cql;
  }
  auto dropped = client->query("ALTER TABLE ks.t DROP w", {}, deadline());
  EXPECT_EQ(dropped->opcode, Opcode::result);
  auto after = client->query("SELECT * FROM ks.t WHERE k = 2", {}, deadline());
  // The column disappears from SELECT * entirely; it does not stay behind as a null cell.
  EXPECT_EQ(texts(*after), (std::vector<std::vector<std::string>>{{"2", "1", "c"}}));
  auto indexes =
      client->query("SELECT index_name, options FROM system_schema.indexes WHERE table_name = 't'",
                    {}, deadline());
  // The index is still listed, with v as its target, after the refused attempt to drop v.
  EXPECT_EQ(texts(*indexes), (std::vector<std::vector<std::string>>{{"t_v", R"({"target":"v"})"}}));
}

TEST(CqlClient, RowsComeInTokenOrderAndTokenRangesSplitThem) {
  Peer peer(false);
  auto client = std::move(Client::open(peer.options).value());
  // Cassandra's Murmur3 tokens of the int keys 1 and 2.
  constexpr std::string_view kToken1 = "-4069959284402364209";
  // Greater than the token of key 1, as both are negative and this one is closer to zero. Key 1
  // therefore comes first in a full read.
  constexpr std::string_view kToken2 = "-3248873570005575792";
  auto keys = client->query("SELECT k FROM ks.t", {}, deadline());
  // One line for each row, not for each partition, so key 1 appears twice.
  EXPECT_EQ(texts(*keys), (std::vector<std::vector<std::string>>{{"1"}, {"1"}, {"2"}}));
  // The cases with = and <= include the partition at the bound, the one with > leaves it out. With
  // >= 0 nothing is left, since both tokens are negative.
  const struct {
    std::string where;
    std::vector<std::vector<std::string>> rows;
  } cases[] = {
      {"token(k) = " + std::string(kToken1), {{"1"}, {"1"}}},
      {"token(k) = " + std::string(kToken2), {{"2"}}},
      {"token(k) > " + std::string(kToken1), {{"2"}}},
      {"token(k) <= " + std::string(kToken1), {{"1"}, {"1"}}},
      {"token(k) >= 0", {}},
  };
  for (const auto& c : cases) {
    auto r = client->query("SELECT k FROM ks.t WHERE " + c.where, {}, deadline());
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->opcode, Opcode::result) << c.where << ": " << r->error.message;
    EXPECT_EQ(texts(*r), c.rows) << c.where;
  }
  // Selecting token() is not modelled: refused, never ignored.
  auto selected = client->query("SELECT token(k), k FROM ks.t", {}, deadline());
  ASSERT_TRUE(selected.has_value());
  EXPECT_EQ(selected->opcode, Opcode::error);
}

TEST(CqlClient, FlavoursShowInTheSystemTables) {
  // Scylla reports a Cassandra-compatible number as its release_version and keeps its own version
  // in system.versions. A Cassandra server has no such table, so reading it is an `invalid` error.
  const struct {
    std::string_view flavour;
    std::int32_t versions_code;  // 0: answers rows
    std::string_view release;
  } cases[] = {{"cassandra", error_code::invalid, "4.1.3"}, {"scylla", 0, "3.0.8"}};
  for (const auto& c : cases) {
    Peer peer(false, std::string(c.flavour));
    auto client = std::move(Client::open(peer.options).value());
    auto local = client->query("SELECT release_version FROM system.local WHERE key = 'local'", {},
                               deadline());
    ASSERT_TRUE(local.has_value());
    EXPECT_EQ(texts(*local), (std::vector<std::vector<std::string>>{{std::string(c.release)}}))
        << c.flavour;
    auto versions = client->query("SELECT version FROM system.versions", {}, deadline());
    ASSERT_TRUE(versions.has_value());
    if (c.versions_code != 0) {
      EXPECT_EQ(versions->error.code, c.versions_code) << c.flavour;
    } else {
      EXPECT_EQ(texts(*versions), (std::vector<std::vector<std::string>>{{"6.2.0-rc1"}}));
    }
  }
}

TEST(CqlClient, UnknownStatementsAreRefusedByTheServer) {
  Peer peer(false);
  auto client = std::move(Client::open(peer.options).value());
  // A text that cannot be parsed gives a syntax error; one that parses but cannot be carried out
  // gives `invalid`. The last case is refused because v is not a key column and this peer has no
  // index on it.
  const struct {
    std::string_view cql;
    std::int32_t code;
  } cases[] = {
      {"FROB ks.t", error_code::syntax_error},
      {"SELECT v FROM ks.missing", error_code::invalid},
      {"SELECT v FROM ks.t WHERE v = 'a'", error_code::invalid},
  };
  for (const auto& c : cases) {
    auto r = client->query(c.cql, {}, deadline());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->opcode, Opcode::error) << c.cql;
    EXPECT_EQ(r->error.code, c.code) << c.cql;
  }
}

}  // namespace
}  // namespace zv::engines::cassandra
