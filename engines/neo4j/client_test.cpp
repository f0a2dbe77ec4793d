/*
 * Checks the Query API client at two levels. The pure functions (request body, path segments,
 * reply parsing, error mapping) are called directly with literal JSON and a client that has no
 * HTTP part. The transport tests send real requests through `send_query` to a fake HTTP server
 * owned by the fixture, so headers, size limits and broken connections go through the same path as
 * live traffic. One more test drives the adapter itself against a peer that accepts connections
 * and stays silent. Tables of cases hold the edge values, and each row states the exact kind, text
 * or count expected.
 */
#include "engines/neo4j/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include <chrono>
#include <memory>
#include <string>

#include "engines/common/silent_peer.h"
#include "engines/neo4j/adapter.h"
#include "engines/neo4j/values.h"
#include "testing/fake_http/fake_http.h"
#include "testing/matchers.h"

namespace zv::engines::neo4j {
namespace {
namespace json = core::json;
namespace fh = zv::testing::fake_http;
using core::ErrorKind;
using zv::testing::ErrorIs;

// `base_url` and `http` stay empty, so this client suits only functions that send nothing. The
// password matters just for masking: without one, messages pass through with no "***" put in its
// place.
QueryApiClient bare_client(std::optional<std::string> password = std::nullopt) {
  QueryApiClient c;
  c.user = "neo";
  c.password = std::move(password);
  return c;
}

// A peer that takes the connection but sends no byte must not hang the caller. The one second
// connect time-out has to cover the wait for an answer too, because the TCP connection itself
// succeeds here.
TEST(Neo4jSilentPeer, TestAndConnectEndWithinTheConnectTimeOut) {
  common::SilentPeer peer;
  ASSERT_NE(peer.port(), 0);
  auto p = std::make_shared<core::ConnConfig>();
  p->engine = core::EngineKind::neo4j;
  p->host = "127.0.0.1";
  p->port = peer.port();
  p->ssl_mode = core::SslMode::disable;
  p->username = "neo4j";
  p->connect_timeout_secs = 1;
  core::ConnectionRequest req;
  req.profile = p;
  req.password = "pw";
  auto adapter = make_adapter();
  // `test` runs first and `connect` second on the same adapter, so both entry points have to end
  // on their own.
  for (const bool connect : {false, true}) {
    SCOPED_TRACE(connect ? "connect" : "test");
    const auto start = std::chrono::steady_clock::now();
    core::Error failure;
    if (connect) {
      auto s = adapter->connect(req);
      ASSERT_FALSE(s);
      failure = s.error();
    } else {
      auto s = adapter->test(req);
      ASSERT_FALSE(s);
      failure = s.error();
    }
    // The wait may surface as a time-out or as a network failure; both count as a proper end,
    // while a kind such as auth or server would mean the silence was misread.
    EXPECT_TRUE(failure.kind == ErrorKind::timeout || failure.kind == ErrorKind::network)
        << failure.message;
    // Generous: the fault this guards against never ended.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  }
  // At least one connection per pass proves that the failures came from the silence and not from a
  // connection that was never made.
  EXPECT_GE(peer.accepted(), 2u);
}

// The comparison is on the exact text, so a change of key order fails even though the JSON would
// mean the same. Empty parameters are left out, and `accessMode` appears only when `write` is
// false.
TEST(Neo4jRequest, BodyKeysFollowTheServersOrder) {
  QueryRequest r;
  r.statement = "RETURN 1";
  r.write = true;
  EXPECT_EQ(query_body(r), R"({"statement":"RETURN 1","includeCounters":true})");
  r.write = false;
  EXPECT_EQ(query_body(r),
            R"({"statement":"RETURN 1","includeCounters":true,"accessMode":"READ"})");
  r.parameters = json::Value::object({{"p", json::Value::int64(1)}});
  EXPECT_EQ(
      query_body(r),
      R"({"statement":"RETURN 1","includeCounters":true,"parameters":{"p":1},"accessMode":"READ"})");
}

// Database names and transaction ids become path segments, so a slash or question mark inside one
// must not start a new segment or a query. Dots stay inside a longer name, but ".." alone turns
// into "%2E%2E", since a URL normaliser would otherwise climb a level. A two-byte character yields
// two escapes, and "~" is escaped as well.
TEST(Neo4jRequest, SegmentsNeverWalkThePath) {
  const std::pair<std::string, std::string> cases[] = {
      {"my db", "my%20db"}, {"a~b", "a%7Eb"}, {"\xC3\xA9", "%C3%A9"}, {"a/../b", "a%2F..%2Fb"},
      {"x?y", "x%3Fy"},     {"..", "%2E%2E"}, {"neo4j", "neo4j"},     {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(encode_segment(in), want) << in;
}

// The `capped` flag means that a row was dropped, not that the cap was reached: five rows under a
// cap of 5 report false, under a cap of 2 they report true. A cap of 0 keeps no row yet still
// yields a valid reply.
TEST(Neo4jReply, RowCapKeepsAPrefix) {
  const std::string five = R"({"data":{"fields":["n"],"values":[[1],[2],[3],[4],[5]]}})";
  struct Case {
    std::uint64_t cap;
    std::size_t rows;
    bool capped;
  };
  for (const Case c :
       {Case{2, 2, true}, Case{5, 5, false}, Case{0, 0, true}, Case{kNoRowCap, 5, false}}) {
    auto parsed = parse_reply_json(five, c.cap);
    ASSERT_TRUE(parsed);
    const QueryReply reply = decode_reply(std::move(parsed->value));
    EXPECT_EQ(reply.rows.size(), c.rows) << c.cap;
    EXPECT_EQ(parsed->capped, c.capped) << c.cap;
  }
  // A top-level array goes to the plain parse and decodes to nothing.
  auto array = parse_reply_json("[1,2]", 1);
  ASSERT_TRUE(array);
  EXPECT_FALSE(array->capped);
  EXPECT_TRUE(decode_reply(std::move(array->value)).rows.empty());
  // Nesting past the cap is refused by both parses.
  EXPECT_FALSE(parse_reply_json(std::string(200, '[') + std::string(200, ']'), 1));
  // Here the nesting starts inside the rows, where the capped parse is at work: object, data and
  // values add three levels to the 130 brackets. The refusal must survive the fallback to the
  // plain parse, or deep input would get in by the second door.
  std::string deep =
      R"({"data":{"values":[)" + std::string(130, '[') + std::string(130, ']') + "]}}";
  EXPECT_FALSE(parse_reply_json(deep, 1));
}

// Odd members are tolerated one by one instead of failing the reply. The column name 7 is not a
// string and is dropped, and the row "x" is not a list and becomes an empty row, so the row count
// still matches the answer. A notification with a severity but no text gives "WARNING:".
TEST(Neo4jReply, DecodesNoticesCountersAndTransactions) {
  auto parsed = parse_reply_json(
      R"({"data":{"fields":["a",7],"values":[[1,2],"x"]},"notifications":[{"severity":"WARNING"}],
          "counters":{"containsUpdates":false,"nodesCreated":3},"transaction":{"id":"t1"},"queryPlan":{}})",
      kNoRowCap);
  ASSERT_TRUE(parsed);
  const QueryReply reply = decode_reply(std::move(parsed->value));
  EXPECT_EQ(reply.columns, std::vector<std::string>{"a"});
  ASSERT_EQ(reply.rows.size(), 2u);
  EXPECT_TRUE(reply.rows[1].empty());
  EXPECT_EQ(reply.notices, std::vector<std::string>{"WARNING:"});
  // The two counter functions answer differently for the same input: the summary lists the
  // non-zero count of 3, while the affected number is absent because `containsUpdates` is false.
  EXPECT_EQ(counters_summary(reply), "3 nodes created");
  EXPECT_EQ(counters_affected(reply), std::nullopt);
  ASSERT_TRUE(reply.transaction);
  EXPECT_EQ(reply.transaction->id, "t1");
  // An empty plan object still counts as a plan; it arrived under `queryPlan`, so `profiled` stays
  // false.
  EXPECT_TRUE(reply.plan && !reply.profiled);
}

TEST(Neo4jReply, ServerErrorsMapToKinds) {
  struct Case {
    std::string code;
    ErrorKind kind;
  };
  // The kind comes from the code alone, as the message is "m" throughout. Codes of one family can
  // part ways: under Transaction, a missing transaction is not_found, a terminated one is
  // cancelled and a timed out one is timeout. An empty code falls back to server.
  const Case cases[] = {
      {"Neo.ClientError.Security.Unauthorized", ErrorKind::auth},
      {"Neo.ClientError.Statement.SyntaxError", ErrorKind::syntax},
      {"Neo.ClientError.Request.Invalid", ErrorKind::not_found},
      {"Neo.ClientError.Database.DatabaseNotFound", ErrorKind::not_found},
      {"Neo.ClientError.Transaction.TransactionNotFound", ErrorKind::not_found},
      {"Neo.TransientError.Transaction.Terminated", ErrorKind::cancelled},
      {"Neo.ClientError.Transaction.TransactionTimedOut", ErrorKind::timeout},
      {"Neo.ClientError.Statement.ParameterMissing", ErrorKind::invalid_input},
      {"", ErrorKind::server},
  };
  for (const Case& c : cases)
    EXPECT_EQ(map_server_error(bare_client(), c.code, "m").kind, c.kind) << c.code;

  // The first line of the server's text becomes the message and the rest becomes the detail. The
  // offset counts from 0 and `position` from 1, so offset 7 gives 8.
  const core::Error e = map_server_error(bare_client(), "Neo.ClientError.Statement.SyntaxError",
                                         "Invalid input 'X' (offset: 7)\n\"RETURN X\"");
  EXPECT_EQ(e.message, "Invalid input 'X' (offset: 7)");
  EXPECT_EQ(e.detail, "\"RETURN X\"");
  EXPECT_EQ(e.position, 8u);
  EXPECT_EQ(e.code, "Neo.ClientError.Statement.SyntaxError");
  // Masking needs a password of at least 3 bytes. With "ab" the text is left alone, since
  // replacing so short a string would mangle ordinary words.
  EXPECT_EQ(map_server_error(bare_client("s3cret"), "X", "no s3cret here").message, "no *** here");
  EXPECT_EQ(map_server_error(bare_client("ab"), "X", "ab cd").message, "ab cd");
}

TEST(Neo4jReply, StatusesAndBodies) {
  const QueryApiClient c = bare_client();
  struct Case {
    long status;
    std::string body;
    ErrorKind kind;
    std::string message;
  };
  // The order of the checks shows in these rows. A 401 wins over the errors array, so the syntax
  // error in its body is ignored. An empty body with status 500 is reported by its status and not
  // as "not JSON", and an error object with neither code nor message gets a fixed sentence.
  const Case cases[] = {
      {401, R"({"errors":[{"code":"Neo.ClientError.Statement.SyntaxError"}]})", ErrorKind::auth,
       "The user name or password was not accepted."},
      {200, "<html>hi</html>", ErrorKind::server,
       "Neo4j answered HTTP 200 OK with a body that is not JSON. Is this the HTTP port?"},
      {500, "", ErrorKind::server, "Neo4j answered HTTP 500 Internal Server Error."},
      {599, "", ErrorKind::server, "Neo4j answered HTTP 599 <unknown status code>."},
      {200, R"({"errors":[{}]})", ErrorKind::server, "Neo4j reported an error."},
  };
  for (const Case& k : cases)
    EXPECT_THAT(read_reply_body(c, k.status, k.body, kNoRowCap), ErrorIs(k.kind, k.message))
        << k.status;
  // The presence of `errors` is not a failure in itself; only an entry in it is.
  EXPECT_TRUE(read_reply_body(c, 200, R"({"errors":[]})", kNoRowCap).has_value());
}

// Both parses agree: the capped rows are a prefix of the whole ones.
TEST(Neo4jReply, CappedParseIsAPrefixOfThePlainOne) {
  // `parse_capped` is called directly, because through `parse_reply_json` the fallback could hide
  // a failure of the capped parse. The three rows hold a typed value, a nested list with an
  // object, and null; caps 0 to 3 run from no row to all of them. The `bookmarks` member after the
  // rows makes the parser go on past those it dropped.
  const std::string body =
      R"({"data":{"fields":["a"],"values":[[{"$type":"String","_value":"x"}],[[1,{"k":[2]}]],[null]]},"bookmarks":["b"]})";
  for (std::uint64_t cap = 0; cap < 4; ++cap) {
    auto capped = parse_capped(body, cap);
    auto whole = json::parse(body);
    ASSERT_TRUE(capped && whole);
    const auto& kept = capped->value.find("data")->find("values")->items();
    const auto& all = whole->find("data")->find("values")->items();
    ASSERT_LE(kept.size(), all.size());
    for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i], all[i]);
  }
}

// Gives each test its own server and a client pointed at it. Members are destroyed in reverse
// order, so the client goes before the server it talks to.
class Neo4jTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    server_ = fh::Server::start({}, &error);
    ASSERT_TRUE(server_) << error;
    common::HttpClientOptions options;
    // The HTTP layer takes its size message from the options, so the body limit test can expect
    // `kTooLarge` only because it is set here.
    options.too_large_message = std::string(kTooLarge);
    auto http = common::HttpClient::create(std::move(options));
    ASSERT_TRUE(http);
    client_.base_url = server_->base_url();
    client_.user = "neo";
    client_.password = "pw-1";
    client_.http = std::shared_ptr<common::HttpClient>(std::move(*http));
  }
  std::unique_ptr<fh::Server> server_;
  QueryApiClient client_;
};

// Opens a transaction and runs a second statement in it. The affinity from the first reply must
// travel in the handle and go out as a header on the next request, so that a cluster can route it
// to the member that holds the transaction.
TEST_F(Neo4jTransport, TransactionsCarryTheirAffinity) {
  server_->route("POST", "/db/neo4j/query/v2/tx", [](const fh::Request&) {
    fh::Reply r =
        fh::Reply::json(202, R"({"data":{"fields":[],"values":[]},"transaction":{"id":"t 1"}})");
    r.headers.push_back({"neo4j-cluster-affinity", "node-a"});
    return r;
  });
  // The id "t 1" contains a space, so the path has it as "t%201"; the handle itself keeps the raw
  // form.
  server_->route("POST", "/db/neo4j/query/v2/tx/t%201", [](const fh::Request&) {
    fh::Reply r =
        fh::Reply::json(202, R"({"data":{"fields":[],"values":[]},"transaction":{"id":"t 1"}})");
    // The byte 0x80 makes this affinity unusable as a header value. The handle is expected to keep
    // "node-a" instead of taking the bad value or losing the one it had.
    r.headers.push_back({"neo4j-cluster-affinity", "bad\x80value"});
    return r;
  });
  QueryRequest open;
  open.database = "neo4j";
  open.statement = "CREATE ()";
  open.write = true;
  auto first = send_query(client_, open, kNoRowCap, true);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(first->transaction);
  EXPECT_EQ(*first->transaction, (TxHandle{"t 1", "neo4j", "node-a"}));
  QueryRequest next = open;
  next.transaction = &*first->transaction;
  auto second = send_query(client_, next, kNoRowCap, true);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->transaction->affinity, "node-a");
  const auto seen = server_->transcript();
  // An assertion and not an expectation, because the lines below index both entries.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].header("neo4j-cluster-affinity"), "node-a");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/vnd.neo4j.query");
  // Basic credentials are the base64 form of user, colon and password as set in `SetUp`, so a
  // change there changes this text.
  EXPECT_EQ(seen[0].header("Authorization"), "Basic bmVvOnB3LTE=");
}

TEST_F(Neo4jTransport, BodiesAreCappedAt256MiB) {
  // A JSON body of exactly the cap, then one byte more.
  const std::string head = R"({"data":{"fields":[],"values":[]},"pad":")";
  for (std::size_t extra : {0, 1}) {
    // The 2 stands for the closing quote and brace. The head is 41 bytes, so the first pass pads
    // with 268,435,413 and the body is exactly the cap; the second pass adds one byte and must
    // fail.
    const std::size_t pad = kMaxBodyBytes - head.size() - 2 + extra;
    server_->route("POST", "/db/neo4j/query/v2", [&head, pad](const fh::Request&) {
      fh::Reply r;
      // The stream function is called repeatedly and a lambda's copied captures are const, so
      // progress lives behind shared pointers, which copies of the function also share.
      auto sent = std::make_shared<std::size_t>(0);
      auto stage = std::make_shared<int>(0);
      // Works as a small state machine: 0 sends the head, 1 the padding, 2 the closing bytes, and
      // 3 returns false to end the body. Sending in pieces avoids building the whole 256 MiB on
      // the server side.
      r.stream = [&head, pad, sent, stage](std::string& out) {
        if (*stage == 0) {
          out += head;
          *stage = 1;
          return true;
        }
        if (*stage == 1) {
          // The last piece is shorter: 255 full pieces of 1,048,576 bytes, then 1,048,533 when
          // `extra` is 0. Taking the minimum makes `*sent` land exactly on `pad`, which the test
          // for the next stage relies on.
          const std::size_t n = std::min<std::size_t>(1 << 20, pad - *sent);
          out.append(n, 'x');
          *sent += n;
          if (*sent == pad) *stage = 2;
          return true;
        }
        if (*stage == 2) {
          out += "\"}";
          *stage = 3;
          return true;
        }
        return false;
      };
      return r;
    });
    QueryRequest q;
    q.database = "neo4j";
    q.statement = "RETURN 1";
    auto reply = send_query(client_, q, kNoRowCap, false);
    if (extra == 0)
      EXPECT_TRUE(reply) << reply.error().message;
    else
      EXPECT_THAT(reply, ErrorIs(ErrorKind::invalid_input, std::string(kTooLarge)));
  }
}

// Covers `on_row`: rows are handed over while the answer is read, so a failure can still follow
// them. The caller may trust what it collected only after `send_query` succeeds.
TEST_F(Neo4jTransport, RowsReachTheConsumerAsReadAndACutAnswerBreaksTheStream) {
  std::string values;
  for (int i = 0; i < 3000; ++i) {
    if (i > 0) values += ',';
    values += R"([{"$type":"Integer","_value":")" + std::to_string(i) +
              R"("},{"$type":"String","_value":"r\u00e9 )" + std::to_string(i) + R"("}])";
  }
  const std::string whole = R"({"data":{"fields":["i","s"],"values":[)" + values +
                            R"(]},"counters":{"containsUpdates":false},"bookmarks":[]})";
  const struct {
    const char* name;
    std::function<fh::Reply()> reply;
    std::size_t row_cap;
    std::size_t rows;
    ErrorKind kind;
    // Decides which fields are read: with a fault, `kind` and the text are compared; without one,
    // the row count is. The `internal` kind on the successful rows is only a filler.
    const char* fault;  // nullptr: the rows are read
  } cases[] = {
      {"whole", [&] { return fh::Reply::json(200, whole); }, kNoRowCap, 3000, ErrorKind::internal,
       nullptr},
      {"capped", [&] { return fh::Reply::json(200, whole); }, 10, 10, ErrorKind::internal,
       nullptr},
      {"a server error after the rows",
       [&] {
         // Cutting the final brace lets an errors member be appended after the complete data, so
         // the error is reached when all rows have been read.
         return fh::Reply::json(200, whole.substr(0, whole.size() - 1) +
                                         R"(,"errors":[{"code":"Neo.ClientError.Statement.)"
                                         R"(SyntaxError","message":"bad"}]})");
       },
       kNoRowCap, 3000, ErrorKind::syntax, "bad"},
      {"the connection closes inside the promised length",
       [&] {
         fh::Reply r = fh::Reply::json(200, whole);
         // The reply promises the full length but stops halfway, which is a network failure. The
         // next case has the same half body with a matching length, so HTTP is satisfied and the
         // fault is the JSON.
         r.cut_after = whole.size() / 2;
         return r;
       },
       kNoRowCap, 0, ErrorKind::network, "The result stream broke: "},
      {"a whole HTTP answer whose JSON ends early",
       [&] { return fh::Reply::json(200, whole.substr(0, whole.size() / 2)); }, kNoRowCap, 0,
       ErrorKind::server, "not JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->route("POST", "/db/neo4j/query/v2", [&](const fh::Request&) { return c.reply(); });
    std::vector<std::vector<json::Value>> seen;
    QueryRequest q;
    q.database = "neo4j";
    q.statement = "UNWIND range(0, 2999) AS i RETURN i, 'ré ' + toString(i) AS s";
    q.on_row = [&](std::vector<json::Value> row) { seen.push_back(std::move(row)); };
    auto reply = send_query(client_, q, c.row_cap, false);
    if (c.fault) {
      // Rows that arrived before the failure are not compared, as how many come through is no part
      // of the contract.
      EXPECT_THAT(reply, ErrorIs(c.kind, ::testing::HasSubstr(c.fault)));
      continue;
    }
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_TRUE(reply->rows.empty());
    EXPECT_EQ(reply->columns, (std::vector<std::string>{"i", "s"}));
    EXPECT_EQ(reply->capped, c.row_cap != kNoRowCap);
    ASSERT_EQ(seen.size(), c.rows);
    // The last row tells whether order and cap held: index 2999 for the whole answer, index 9
    // under the cap of 10.
    EXPECT_EQ(typed_to_text(seen.back()[1]), "r\xc3\xa9 " + std::to_string(c.rows - 1));
  }
}

}  // namespace
}  // namespace zv::engines::neo4j
