/*
 * Checks LibsqlTransport end to end against a fake libSQL server that works on a real SQLite file.
 * A test sends statements through the transport, then compares three views: the result or error it
 * returned, the pipeline bodies the fake recorded, and the rows read straight from the file. Where
 * a reply has to be wrong, slow or broken, an intercept on the fake supplies it in place of the
 * server's own, and setting it to null or returning nullopt lets the real answer through. The
 * fixture creates its table with query, which leaves the session stream unopened, so the first
 * execute in a test is the one that opens it.
 */
#include "engines/sqlite_http/libsql_transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <cmath>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "engines/sqlite_http/test_support.h"
#include "testing/fake_libsql/fake_libsql.h"
#include "core/file_io.h"
#include "testing/matchers.h"

namespace zv::engines::sqlite_http {
namespace {

namespace fh = zv::testing::fake_http;
namespace fl = zv::testing::fake_libsql;
namespace json = core::json;
using core::ErrorKind;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using zv::testing::ErrorIs;
using zv::testing::IsOk;

// Given both to the fake's configuration and to the requests, so that the fixture's own traffic is
// accepted; a test of refusal builds its endpoint with a different token.
constexpr const char* kToken = "tok-libsql-1";

// Rows of one table, read straight from the file.
std::vector<std::string> rows_in_file(const std::string& file, const std::string& sql) {
  // This is a separate read-only connection, so it sees committed rows only, whatever the
  // transport claims to have saved. A failed open or prepare also gives an empty list.
  sqlite3* db = nullptr;
  std::vector<std::string> out;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    // Only the first column is taken, as text, and it must not be NULL, because a null pointer
    // cannot make a std::string. The callers select t.v, which is declared NOT NULL.
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK)
      while (sqlite3_step(st) == SQLITE_ROW)
        out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    // Finalizing a null statement does nothing, so this also covers a failed prepare.
    sqlite3_finalize(st);
  }
  // Stands outside the if because sqlite3_open_v2 can hand back a handle even when it fails, and
  // that handle still has to be closed.
  sqlite3_close(db);
  return out;
}

// The order of the members matters. file is built from dir, and destruction runs backwards: the
// transport goes first, while the fake is still there to answer it, then the fake, then the
// directory holding its database.
struct Fixture {
  test::ScratchDir dir;
  std::string file = dir.file("db.sqlite");
  std::unique_ptr<fl::FakeLibsql> fake;
  std::unique_ptr<LibsqlTransport> transport;

  // By default the server forgets a stream after 10 s and the transport looks for idle
  // transactions every 4 s, so quick tests meet neither limit. Tests of expiry pass much shorter
  // times.
  explicit Fixture(LibsqlTransport::Options options = {},
                   std::chrono::milliseconds idle = std::chrono::seconds(10), bool gzip = false) {
    fl::Config c;
    c.db_file = file;
    c.token = kToken;
    c.stream_idle = idle;
    c.gzip_answers = gzip;
    std::string error;
    fake = fl::FakeLibsql::start(c, &error);
    EXPECT_TRUE(fake) << error;
    auto e = build_http_endpoint(test::request_for(fake->port(), kToken));
    EXPECT_THAT(e, IsOk());
    transport = std::make_unique<LibsqlTransport>(std::move(*e), options);
    // Sent with query so that it runs on a stream of its own: the session stream stays closed and
    // a test's first execute still shows a null baton. It also means that one pipeline has been
    // recorded before the test body starts.
    EXPECT_THAT(
        transport->query(std::nullopt,
                         "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT NOT NULL UNIQUE)", {}),
        IsOk());
  }
  // Needs a recorded pipeline that parses as JSON, since neither step is checked; the CREATE TABLE
  // above provides the first one.
  json::Value last_pipeline() const { return *json::parse(fake->pipelines().back()); }
  // Counts from the start of the fake, the fixture's own request included, so tests compare a
  // value taken before a step with one taken after it.
  std::size_t sent() const { return fake->pipelines().size(); }
};

// Flattens a pipeline into strings that can be compared in order: an execute request carries its
// SQL, as in "execute:SELECT 2", and another request gives its type alone, as in "get_autocommit".
std::vector<std::string> request_types(const json::Value& pipeline) {
  std::vector<std::string> out;
  for (const auto& r : pipeline.find("requests")->items()) {
    std::string t = r.find("type")->as_string();
    if (t == "execute") t += ":" + r.find("stmt")->find("sql")->as_string();
    out.push_back(t);
  }
  return out;
}

TEST(LibsqlTransport, OpensTheStreamOnceThenFollowsTheRotatingBaton) {
  Fixture f;
  auto first = f.transport->execute(std::nullopt, "INSERT INTO t(v) VALUES (?)", {"a"});
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(first->affected_rows, 1u);
  json::Value p1 = f.last_pipeline();
  EXPECT_TRUE(p1.find("baton")->is_null());
  EXPECT_THAT(request_types(p1),
              ::testing::ElementsAre("execute:PRAGMA foreign_keys = ON",
                                     "execute:INSERT INTO t(v) VALUES (?)", "get_autocommit"));
  // Copied out before the next statement, because that statement sends this baton and then
  // replaces it with the one in its reply.
  const std::string baton1 = f.transport->stream()->baton;

  auto second = f.transport->execute(std::nullopt, "SELECT id, v FROM t", {});
  ASSERT_THAT(second, IsOk());
  json::Value p2 = f.last_pipeline();
  EXPECT_EQ(p2.find("baton")->as_string(), baton1);
  EXPECT_THAT(request_types(p2),
              ::testing::ElementsAre("execute:SELECT id, v FROM t", "get_autocommit"));
  EXPECT_NE(f.transport->stream()->baton, baton1);
  const auto rows = test::unpacked_rows(*second);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], StoredValue::of_integer(1));
  EXPECT_EQ(second->columns[0].declared_type, "INTEGER");
}

TEST(LibsqlTransport, ValuesArriveAsTheServerWritesThemInJson) {
  Fixture f;
  // Text that is not UTF-8 comes as U+FFFD for each bad sequence, and an
  // infinite float as a float without a value, as libSQL's servers write them.
  auto r = f.transport->query(std::nullopt,
                              "SELECT CAST(X'FF41C3' AS TEXT) AS t, 1e999 AS inf, -1e999 AS ninf, "
                              "CAST(X'C3A9' AS TEXT) AS ok, 2.5 AS half",
                              {});
  ASSERT_THAT(r, IsOk());
  ASSERT_EQ(r->rows.size(), 1u);
  // The bytes are FF, 41, C3: FF can start no UTF-8 sequence and C3 lacks its second byte, so each
  // becomes U+FFFD around the A. The literal is split because a hex escape takes in as many hex
  // digits as follow, and "\xBDA" would be read as one escape.
  EXPECT_EQ(r->rows[0][0], StoredValue::of_text("\xEF\xBF\xBD"
                                                "A"
                                                "\xEF\xBF\xBD"));
  // A float without a value is read as NaN, so plus and minus infinity can no longer be told
  // apart. The check uses isnan because NaN is not equal even to itself.
  EXPECT_TRUE(std::isnan(r->rows[0][1].real));
  EXPECT_TRUE(std::isnan(r->rows[0][2].real));
  // C3 A9 is a complete sequence, so it must pass through unchanged.
  EXPECT_EQ(r->rows[0][3], StoredValue::of_text("\xC3\xA9"));
  EXPECT_EQ(r->rows[0][4], StoredValue::of_real(2.5));
}

TEST(LibsqlTransport, TwoStatementsInOneTextAreRefusedWholeAsTheServerDoes) {
  Fixture f;
  // The extra statement comes after a plain semicolon, before a final semicolon, and behind a
  // comment and a line break, so looking at the first semicolon alone would not settle the matter.
  for (const char* text : {"INSERT INTO t(v) VALUES ('a'); INSERT INTO t(v) VALUES ('b')",
                           "INSERT INTO t(v) VALUES ('a');SELECT 1;",
                           "INSERT INTO t(v) VALUES ('a'); -- note\n; DELETE FROM t"}) {
    auto refused = f.transport->execute(std::nullopt, text, {});
    ASSERT_FALSE(refused.has_value()) << text;
    EXPECT_EQ(refused.error().code, "SQL_MANY_STATEMENTS") << text;
    EXPECT_THAT(refused.error().message, HasSubstr("SQL string contains more than one statement"));
  }
  // Refused whole means that the first INSERT of each text did not run either.
  EXPECT_TRUE(rows_in_file(f.file, "SELECT v FROM t").empty());
  // Nothing at all, a bare separator and a lone comment hold no statement, which has a code of its
  // own, apart from the one for too many.
  for (const char* text : {"", " ; ", "-- only a note"}) {
    auto refused = f.transport->execute(std::nullopt, text, {});
    ASSERT_FALSE(refused.has_value()) << text;
    EXPECT_EQ(refused.error().code, "SQL_NO_STATEMENT") << text;
  }
  // A trailing semicolon or comment is still one statement.
  ASSERT_THAT(f.transport->execute(std::nullopt, "INSERT INTO t(v) VALUES ('one'); -- done", {}),
              IsOk());
  EXPECT_EQ(rows_in_file(f.file, "SELECT v FROM t"), std::vector<std::string>{"one"});
}

TEST(LibsqlTransport, ClientsAreServedSideBySide) {
  Fixture f;
  // Builds a further client of the same server with its own session stream, so that its statements
  // do not queue behind those of the fixture's transport.
  auto another = [&] {
    auto e = build_http_endpoint(test::request_for(f.fake->port(), kToken));
    EXPECT_THAT(e, IsOk());
    return std::make_unique<LibsqlTransport>(std::move(*e));
  };
  auto waiter = another();
  auto reader = another();
  // IMMEDIATE takes the write lock at once, before any row is written, so the other writer is sure
  // to find it held.
  ASSERT_THAT(f.transport->execute(std::nullopt, "BEGIN IMMEDIATE", {}), IsOk());
  ASSERT_THAT(f.transport->execute(std::nullopt, "INSERT INTO t(v) VALUES ('held')", {}), IsOk());
  // A writer waits for the held write lock on the server...
  auto waiting = std::async(std::launch::async, [&] {
    return waiter->execute(std::nullopt, "INSERT INTO t(v) VALUES ('waited')", {});
  });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Waits until the writer's request has reached the server; otherwise the read below could finish
  // before there was anything to run beside. The 30 s limit turns a request that never arrives
  // into a failed assertion instead of a hang.
  while (f.fake->http().requests_in_flight() == 0 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GE(f.fake->http().requests_in_flight(), 1u);
  // ...while another client's read is answered beside it.
  auto read = reader->query(std::nullopt, "SELECT count(*) FROM t", {});
  ASSERT_THAT(read, IsOk());
  // Zero, because the row 'held' is not committed yet and another connection cannot see it.
  EXPECT_EQ(read->rows[0][0], StoredValue::of_integer(0));
  // A zero wait only asks for the state: the write is still pending after the read was answered,
  // so the read did not wait for it.
  EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  ASSERT_THAT(f.transport->execute(std::nullopt, "COMMIT", {}), IsOk());
  EXPECT_THAT(waiting.get(), IsOk());
  EXPECT_EQ(rows_in_file(f.file, "SELECT v FROM t ORDER BY id"),
            (std::vector<std::string>{"held", "waited"}));
}

TEST(LibsqlTransport, KeepsAnIdleTransactionAliveUntilItCommits) {
  // The fake forgets a stream after 300 ms of silence; the pinger looks every 50 ms.
  Fixture f(LibsqlTransport::Options{std::chrono::milliseconds(50)},
            std::chrono::milliseconds(300));
  ASSERT_THAT(f.transport->execute(std::nullopt, "BEGIN", {}), IsOk());
  EXPECT_TRUE(f.transport->in_transaction());
  const std::size_t before = f.sent();
  // Three times the 300 ms limit: without pings the stream would be forgotten in this pause and
  // the open transaction with it, and the INSERT below would fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  EXPECT_GT(f.sent(), before);  // pings went out
  ASSERT_THAT(f.transport->execute(std::nullopt, "INSERT INTO t(v) VALUES ('kept')", {}), IsOk());
  ASSERT_THAT(f.transport->execute(std::nullopt, "COMMIT", {}), IsOk());
  EXPECT_FALSE(f.transport->in_transaction());
  EXPECT_EQ(rows_in_file(f.file, "SELECT v FROM t"), std::vector<std::string>{"kept"});
}

TEST(LibsqlTransport, AStreamLostInATransactionFailsTheNextStatementWithoutARequest) {
  Fixture f;
  ASSERT_THAT(f.transport->execute(std::nullopt, "BEGIN", {}), IsOk());
  ASSERT_THAT(f.transport->execute(std::nullopt, "INSERT INTO t(v) VALUES ('lost')", {}), IsOk());
  // The 502 reply costs the transport its stream while BEGIN is in force. The statement that meets
  // it reports the HTTP status; the lost transaction is reported by the one after.
  f.fake->set_intercept([](const fh::Request&) { return fh::Reply::text(502, ""); });
  EXPECT_THAT(f.transport->execute(std::nullopt, "INSERT INTO t(v) VALUES ('x')", {}),
              ErrorIs(ErrorKind::server, "The server answered HTTP 502."));
  // The server answers normally again, so the next failure can come only from what the transport
  // remembers. Sent on a new stream, that INSERT would be committed by itself, outside the
  // transaction the user believes is open.
  f.fake->set_intercept(nullptr);
  const std::size_t before = f.sent();
  auto next = f.transport->execute(std::nullopt, "INSERT INTO t(v) VALUES ('autocommitted?')", {});
  EXPECT_THAT(next, ErrorIs(ErrorKind::server, std::string(kLostTransactionMessage)));
  EXPECT_EQ(next.error().action, std::string(kLostTransactionAction));
  EXPECT_EQ(f.sent(), before);
  // Reported once: the statement after it opens a new stream.
  ASSERT_THAT(f.transport->execute(std::nullopt, "SELECT 1", {}), IsOk());
  EXPECT_TRUE(f.last_pipeline().find("baton")->is_null());
}

TEST(LibsqlTransport, AnExpiredStreamOutsideATransactionIsReopened) {
  // The server forgets the stream after 50 ms and the sleep below lasts 120 ms. With no
  // transaction open there is nothing to lose, so the caller should see no error.
  Fixture f(LibsqlTransport::Options{std::chrono::hours(1)}, std::chrono::milliseconds(50));
  ASSERT_THAT(f.transport->execute(std::nullopt, "SELECT 1", {}), IsOk());
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  auto again = f.transport->execute(std::nullopt, "SELECT 2", {});
  ASSERT_THAT(again, IsOk());
  const auto rows = test::unpacked_rows(*again);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], StoredValue::of_integer(2));
  EXPECT_THAT(request_types(f.last_pipeline()),
              ::testing::ElementsAre("execute:PRAGMA foreign_keys = ON", "execute:SELECT 2",
                                     "get_autocommit"));
}

TEST(LibsqlTransport, FollowsItsOwnServersBaseUrlAndRefusesAForeignOne) {
  Fixture f;
  // The added slash makes this address differ as text from the one the transport was built with,
  // so the check below can tell that the stream took it from the reply.
  f.fake->set_reply_base_url(f.fake->base_url() + "/");
  ASSERT_THAT(f.transport->execute(std::nullopt, "SELECT 1", {}), IsOk());
  f.fake->set_reply_base_url(std::nullopt);
  ASSERT_THAT(f.transport->execute(std::nullopt, "SELECT 2", {}), IsOk());
  // The second reply named no base URL, and that leaves the earlier one in force rather than
  // clearing it.
  EXPECT_EQ(f.transport->stream()->base_url, f.fake->base_url() + "/");  // kept

  // Same port but another host, which is enough to have the reply refused. The stream is dropped
  // with it, so its baton is not used again.
  f.fake->set_reply_base_url("http://evil.example:" + std::to_string(f.fake->port()));
  EXPECT_THAT(
      f.transport->execute(std::nullopt, "SELECT 3", {}),
      ErrorIs(ErrorKind::network, StartsWith("unexpected reply from the libSQL server: ")));
  EXPECT_FALSE(f.transport->stream().has_value());
  f.fake->set_reply_base_url(std::nullopt);
  // No transaction was open on the dropped stream, so this statement simply opens a new one
  // instead of reporting a loss.
  ASSERT_THAT(f.transport->execute(std::nullopt, "SELECT 4", {}), IsOk());
  EXPECT_TRUE(f.last_pipeline().find("baton")->is_null());
}

TEST(LibsqlTransport, AnAnswerCutAnywhereFailsWholeAndKeepsNoRows) {
  // A large answer (the stream's PRAGMA, the statement, the autocommit
  // state), so that each cut falls inside the rows.
  std::string rows;
  for (int i = 0; i < 5000; ++i) {
    if (i > 0) rows += ',';
    rows += R"([{"type":"integer","value":")" + std::to_string(i) +
            R"("},{"type":"text","value":"row \u00e9 )" + std::to_string(i) + R"("}])";
  }
  // Holds three results for the three requests of a newly opened stream. The null baton ends the
  // stream with the answer, so this body fits only a statement that opens one.
  const std::string whole =
      R"({"baton":null,"base_url":null,"results":[{"type":"ok","response":{"type":"execute",)"
      R"("result":{"cols":[],"rows":[],"affected_row_count":0}}},)"
      R"({"type":"ok","response":{"type":"execute",)"
      R"("result":{"cols":[{"name":"i"},{"name":"t"}],"rows":[)" +
      rows +
      R"(],"affected_row_count":0}}},{"type":"ok","response":{"type":"get_autocommit",)"
      R"("is_autocommit":true}}]})";
  const struct {
    const char* name;
    std::function<fh::Reply()> reply;
  } cases[] = {
      {"the connection closes inside the promised length",
       [&] {
         fh::Reply r = fh::Reply::json(200, whole);
         // The reply is announced at its full length but stops after half of it.
         r.cut_after = whole.size() / 2;
         return r;
       }},
      {"a chunked answer breaks off without its last chunk",
       [&] {
         fh::Reply r = fh::Reply::json(200, {});
         auto sent = std::make_shared<std::size_t>(0);
         r.break_off = std::make_shared<std::atomic<bool>>(false);
         // The callback runs after this lambda has returned, so the counter and the flag are held
         // by shared pointers copied into it; whole belongs to the test body and outlives both.
         r.stream = [&, sent, stop = r.break_off](std::string& out) {
           // Pieces of 4096 bytes go out until at least half of the body is sent. Raising the flag
           // before returning false makes this a broken connection instead of a proper end of the
           // body.
           if (*sent >= whole.size() / 2) {
             stop->store(true);
             return false;
           }
           out.append(whole, *sent, 4096);
           *sent += 4096;
           return true;
         };
         return r;
       }},
      {"a whole HTTP answer whose JSON ends early",
       [&] { return fh::Reply::json(200, whole.substr(0, whole.size() * 2 / 3)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Only a pipeline holding SELECT 42 gets the prepared reply; others go on to the fake's own
    // handling.
    f.fake->set_intercept([&](const fh::Request& r) -> std::optional<fh::Reply> {
      if (r.body.find("SELECT 42") == std::string::npos) return std::nullopt;
      return c.reply();
    });
    // Thousands of complete rows arrive before the cut, yet the caller gets an error and no
    // partial result.
    auto cut = f.transport->execute(std::nullopt, "SELECT 42", {});
    EXPECT_THAT(cut, ErrorIs(ErrorKind::network, StartsWith("The result stream broke: ")));
    // The same request answered whole reads every row.
    f.fake->set_intercept([&](const fh::Request& r) -> std::optional<fh::Reply> {
      if (r.body.find("SELECT 42") == std::string::npos) return std::nullopt;
      return fh::Reply::json(200, whole);
    });
    // The broken stream held no transaction, so this try opens a new one and sends the same three
    // requests, which the three results in whole match.
    auto read = f.transport->execute(std::nullopt, "SELECT 42", {});
    ASSERT_THAT(read, IsOk());
    const auto got = test::unpacked_rows(*read);
    ASSERT_EQ(got.size(), 5000u);
    EXPECT_EQ(got[4999][1], StoredValue::of_text("row \xc3\xa9 4999"));
  }
}

// Behind a relay that compresses, the stated length is the compressed
// body's: every road reads the whole decoded answer.
TEST(LibsqlTransport, ReadsCompressedAnswers) {
  // The rows repeat themselves and so compress well: a reader that stopped at the stated length
  // would lose part of the 3000. query, execute and execute_batch are each tried.
  Fixture f({}, std::chrono::seconds(10), /*gzip=*/true);
  const std::string rows =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3000) "
      "SELECT x, 'row ' || x FROM c";
  auto queried = f.transport->query(std::nullopt, rows, {});
  ASSERT_THAT(queried, IsOk());
  EXPECT_EQ(test::unpacked_rows(*queried).size(), 3000u);
  auto executed = f.transport->execute(std::nullopt, rows, {});
  ASSERT_THAT(executed, IsOk());
  EXPECT_EQ(test::unpacked_rows(*executed).size(), 3000u);
  auto batch = f.transport->execute_batch({{{}, "INSERT INTO t(v) VALUES ('gz')", {}}});
  ASSERT_THAT(batch, IsOk());
  EXPECT_EQ(rows_in_file(f.file, "SELECT v FROM t"), std::vector<std::string>{"gz"});
}

TEST(LibsqlTransport, MapsTheServersStatuses) {
  Fixture f;
  struct Case {
    int status;
    std::string body;
    ErrorKind kind;
    std::string message;
  };
  // The status decides for 401, 403, 404 and 500. For 400 the server's error text becomes the
  // message and also sets the kind, here constraint. A 200 still fails when its body is not JSON.
  const Case cases[] = {
      {401, "", ErrorKind::auth, "The server refused the auth token."},
      {403, R"({"error":"token expired"})", ErrorKind::auth, "The server refused the auth token."},
      {404, "<html>not here</html>", ErrorKind::not_found,
       "This server does not speak libSQL over HTTP (no /v3/pipeline)."},
      {500, "", ErrorKind::server, "The server answered HTTP 500."},
      {400, R"({"error":"UNIQUE constraint failed: t.v"})", ErrorKind::constraint,
       "UNIQUE constraint failed: t.v"},
      {200, "not json", ErrorKind::network, "The libSQL server's answer could not be read."},
  };
  for (const Case& c : cases) {
    f.fake->set_intercept([&](const fh::Request&) { return fh::Reply::json(c.status, c.body); });
    EXPECT_THAT(f.transport->query(std::nullopt, "SELECT 1", {}),
                ErrorIs(c.kind, StartsWith(c.message)))
        << c.status;
  }
  f.fake->set_intercept(nullptr);
  // The real 404 of a server without the pipeline path.
  auto e = build_http_endpoint(test::request_for(f.fake->port(), kToken));
  ASSERT_THAT(e, IsOk());
  // With the intercept gone, a token the fake was not configured with makes it refuse by itself,
  // so the mapping is also checked on a reply that the test did not write.
  auto other = test::request_for(f.fake->port(), "wrong-token");
  auto refused =
      LibsqlTransport(std::move(*build_http_endpoint(other))).query(std::nullopt, "SELECT 1", {});
  EXPECT_THAT(refused, ErrorIs(ErrorKind::auth, HasSubstr("auth token")));
  EXPECT_EQ(refused.error().action,
            "Check the auth token (Turso: turso db tokens create <database>). The saved token was "
            "not changed.");
}

// A refusal's body is the server's or a proxy's words, never the message:
// ours is, with the body in the detail.
TEST(LibsqlTransport, ARefusalGivesOurSentenceWithTheBodyInTheDetail) {
  Fixture f;
  const std::string token_action =
      "Check the auth token (Turso: turso db tokens create <database>). The saved token was not "
      "changed.";
  // The last two 401 bodies begin with the same words but differ in kind: anonymous access
  // concerns the token, while ATTACH concerns one statement. The detail is absent for an empty
  // body, the error text where the JSON has one, and otherwise the body as it came, as with "{}".
  const struct {
    int status;
    std::string body;
    ErrorKind kind;
    std::string message;
    std::optional<std::string> detail;
  } cases[] = {
      {401, "", ErrorKind::auth, "The server refused the auth token.", std::nullopt},
      {401, "{}", ErrorKind::auth, "The server refused the auth token.", "{}"},
      {403, "<html><body>Forbidden by the proxy</body></html>", ErrorKind::auth,
       "The server refused the auth token.", "<html><body>Forbidden by the proxy</body></html>"},
      {403, R"({"error":"token expired"})", ErrorKind::auth, "The server refused the auth token.",
       "token expired"},
      {401, R"({"error":"Not authorized to execute query: anonymous access not allowed"})",
       ErrorKind::auth, "The server refused the auth token.",
       "Not authorized to execute query: anonymous access not allowed"},
      // sqld's refusal of one statement (ATTACH, a write on a read-only token).
      {401, R"({"error":"Not authorized to execute query: Namespace `x` doesn't allow attach"})",
       ErrorKind::permission,
       "The server does not allow this statement for this auth token or database.",
       "Not authorized to execute query: Namespace `x` doesn't allow attach"},
  };
  for (const auto& c : cases) {
    f.fake->set_intercept([&](const fh::Request&) { return fh::Reply::json(c.status, c.body); });
    auto r = f.transport->query(std::nullopt, "SELECT 1", {});
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().kind, c.kind) << c.body;
    EXPECT_EQ(r.error().message, c.message) << c.body;
    EXPECT_EQ(r.error().detail, c.detail) << c.body;
    // The advice to check the token belongs to auth errors; the permission case is left out
    // because there the token was accepted and the statement was not.
    if (c.kind == ErrorKind::auth) {
      EXPECT_EQ(r.error().action, token_action) << c.body;
    }
  }
  f.fake->set_intercept(nullptr);
}

// A proxy's whole error page, or a server's huge error text, is quoted in
// part whatever the status.
// A body that is no error of the server's gives our sentence; the peer's
// bytes go to the detail, valid UTF-8 and short, whatever they were.
TEST(LibsqlTransport, PeerBytesGiveOurSentenceAndAValidShortDetail) {
  Fixture f;
  std::string noise(1 << 20, '\0');
  // Fills a mebibyte with a scattered but repeatable pattern. It starts 00, BB: for i = 1 the
  // product shifted by 13 is 324027, whose low byte is BB, a continuation byte with nothing before
  // it, so the text is not valid UTF-8.
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
  // The explicit length of 4 keeps the zero bytes; built from the bare literal, the string would
  // end after "a".
  const std::string bodies[] = {"bad \xFF\xFE\xC3 bytes", std::string("a\0b\0", 4), noise};
  for (const int status : {200, 400, 500, 502}) {
    for (const std::string& body : bodies) {
      f.fake->set_intercept([&](const fh::Request&) { return fh::Reply::json(status, body); });
      auto r = f.transport->query(std::nullopt, "SELECT 1", {});
      ASSERT_FALSE(r) << status;
      EXPECT_THAT(r.error().message, ::testing::StartsWith("The ")) << status;
      EXPECT_NE(r.error().kind, ErrorKind::internal) << status;
      EXPECT_TRUE(core::is_valid_utf8(r.error().detail.value_or(""))) << status;
      // The bound is in bytes: 2000 characters of at most four UTF-8 bytes each, and three bytes
      // more, make 8003. An absent detail counts as empty here and in the check above.
      EXPECT_LE(r.error().detail.value_or("").size(), 2000u * 4 + 3) << status;
    }
  }
  f.fake->set_intercept(nullptr);
}

TEST(LibsqlTransport, AMegabyteErrorBodyGivesAShortMessage) {
  Fixture f;
  // The page is no JSON, while huge_error below is a well-formed error whose text could serve as
  // the message itself; both have to be kept short.
  const std::string page = "<html>" + std::string(1'000'000, 'x') + "</html>";
  const std::string huge_error = R"({"error":")" + std::string(1'000'000, 'y') + R"("})";
  for (const auto& [status, body] : std::vector<std::pair<int, std::string>>{{400, page},
                                                                             {403, page},
                                                                             {500, page},
                                                                             {502, page},
                                                                             {400, huge_error},
                                                                             {403, huge_error}}) {
    f.fake->set_intercept([&](const fh::Request&) { return fh::Reply::json(status, body); });
    auto r = f.transport->query(std::nullopt, "SELECT 1", {});
    ASSERT_FALSE(r) << status;
    EXPECT_LE(r.error().message.size(), 2100u) << status;
  }
}

// The first field of a batch statement is the number of rows it must change, or empty for no such
// check. The three failing batches share one table, so the single look at the file after them
// shows that none left a row.
TEST(LibsqlTransport, AFailedBatchSavesNothing) {
  Fixture f;
  // The second statement breaks the unique constraint.
  EXPECT_THAT(f.transport->execute_batch({{{}, "INSERT INTO t(v) VALUES ('a')", {}},
                                          {{}, "INSERT INTO t(v) VALUES ('a')", {}},
                                          {{}, "INSERT INTO t(v) VALUES ('c')", {}}}),
              ErrorIs(ErrorKind::constraint, HasSubstr("UNIQUE")));
  // A guarded statement that changes no row.
  EXPECT_THAT(f.transport->execute_batch({{{}, "INSERT INTO t(v) VALUES ('b')", {}},
                                          {1, "UPDATE t SET v = 'z' WHERE id = ?", {"999"}}}),
              ErrorIs(ErrorKind::constraint, HasSubstr("Nothing was saved")));
  // The server drops the stream after running the steps: nothing was committed.
  f.fake->drop_next_baton();
  // The INSERT itself succeeded, but without a baton no commit can be sent on that stream, so
  // success must not be reported.
  EXPECT_THAT(f.transport->execute_batch({{{}, "INSERT INTO t(v) VALUES ('d')", {}}}),
              ErrorIs(ErrorKind::server,
                      "The libSQL server ended the stream before the changes were committed. "
                      "Nothing was saved."));
  EXPECT_TRUE(rows_in_file(f.file, "SELECT v FROM t").empty());

  auto ok = f.transport->execute_batch(
      {{1, "INSERT INTO t(v) VALUES (?)", {"e"}}, {{}, "DELETE FROM t WHERE v = 'none'", {}}});
  ASSERT_THAT(ok, IsOk());
  // One count for each statement, in order. The DELETE matches no row, and its 0 is accepted
  // because it carries no expected number.
  EXPECT_EQ(*ok, (std::vector<std::uint64_t>{1, 0}));
  EXPECT_EQ(rows_in_file(f.file, "SELECT v FROM t"), std::vector<std::string>{"e"});
  // A batch ends the stream it opened, after success and failure alike, and this test opened no
  // session stream that could remain.
  EXPECT_EQ(f.fake->open_streams(), 0u);
}

TEST(LibsqlTransport, CloseEndsTheStreamAndSendsNothingWithoutOne) {
  {
    // A close is the transport's last word: nothing goes out then or after.
    Fixture f;
    // The fixture's table was made on a stream that has already ended, so there is no session
    // stream here for close to end.
    const std::size_t before = f.sent();
    f.transport->close();
    EXPECT_EQ(f.sent(), before);
    // After close a statement fails at once instead of opening a new stream, and the unchanged
    // count shows that it was not sent.
    EXPECT_FALSE(f.transport->execute(std::nullopt, "SELECT 1", {}));
    EXPECT_EQ(f.sent(), before);
  }
  Fixture f;
  ASSERT_THAT(f.transport->execute(std::nullopt, "SELECT 1", {}), IsOk());
  EXPECT_EQ(f.fake->open_streams(), 1u);
  f.transport->close();
  // Read straight after close returns, so the server must have ended the stream by then rather
  // than leaving it to the idle limit.
  EXPECT_EQ(f.fake->open_streams(), 0u);
}

}  // namespace
}  // namespace zv::engines::sqlite_http
