/*
 * Tests the D1 calls and transport against a fake D1 server on a local port. Fixture starts the
 * server over a scratch SQLite file, builds an endpoint and a transport for it, and creates table
 * t. A test then either runs SQL through the fake or sets an intercept that replaces the reply,
 * which is how malformed and oversized answers are produced. The server's transcript shows which
 * requests were sent, and how many. The TLS test does without Fixture because it needs a server
 * with a certificate.
 */
#include "engines/sqlite_http/d1.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include "engines/sqlite_http/test_support.h"
#include "testing/fake_d1/fake_d1.h"
#include "core/file_io.h"
#include "testing/matchers.h"
#include "testing/test_pki.h"

namespace zv::engines::sqlite_http {
namespace {

namespace fh = zv::testing::fake_http;
namespace fd = zv::testing::fake_d1;
namespace json = core::json;
using core::ErrorKind;
using ::testing::HasSubstr;
using zv::testing::ErrorIs;
using zv::testing::IsOk;

// Holds lower-case and upper-case hex letters, so both ranges that d1_account_url accepts are used
// by every test.
constexpr const char* kAccount = "0123456789abcdef0123456789ABCDEF";
constexpr const char* kToken = "cf-token-123";
constexpr const char* kUuid = "5f0e4a3c-0000-4000-8000-000000000001";

// The order of the members matters: they are destroyed in reverse, so the transport goes first,
// then the server, and the directory with the database file last.
struct Fixture {
  test::ScratchDir dir;
  std::string file = dir.file("d1.sqlite");
  std::unique_ptr<fd::FakeD1> fake;
  std::optional<HttpEndpoint> endpoint;
  std::unique_ptr<D1Transport> transport;

  explicit Fixture(std::string token = kToken) {
    // Compared before the token is moved into the request below; afterwards its content could not
    // be relied on.
    const bool signed_in = token == kToken;
    fd::Config c;
    c.account_id = kAccount;
    c.token = kToken;
    c.databases = {{kUuid, "main", file}};
    std::string error;
    fake = fd::FakeD1::start(c, &error);
    EXPECT_TRUE(fake) << error;
    auto e = build_http_endpoint(test::request_for(fake->port(), std::move(token)));
    EXPECT_THAT(e, IsOk());
    endpoint = std::move(*e);
    auto account = d1_account_url(*endpoint, kAccount);
    EXPECT_THAT(account, IsOk());
    transport = std::make_unique<D1Transport>(*endpoint, *account + "/" + kUuid);
    // A fixture with another token skips the table, since the server would refuse the statement
    // and fail the test during set-up.
    if (signed_in) {
      EXPECT_THAT(transport->query(std::nullopt,
                                   "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT, n INTEGER)", {}),
                  IsOk());
    }
  }
  // Row count of t as seen through the transport. A failed query gives 999, a number no test
  // expects, so the comparison fails with a clear value and no missing row is read.
  std::size_t rows() {
    auto r = transport->query(std::nullopt, "SELECT count(*) FROM t", {});
    return r && !r->rows.empty() ? static_cast<std::size_t>(r->rows[0][0].integer) : 999;
  }
};

TEST(D1Listing, ReadsAtMostTwentyPagesAndEncodesTheName) {
  Fixture f;
  std::vector<fd::Database> many;
  // More than 20 pages of 100 entries, so the page limit and not the end of the list stops the
  // loop: 2000 entries from 20 requests.
  for (int i = 0; i < 2500; ++i)
    many.push_back({fmt::format("uuid-{}", i), fmt::format("db-{}", i), ""});
  f.fake->add_listed(std::move(many));
  // The fixture's own CREATE TABLE is already in the transcript, so requests are counted from
  // here.
  const std::size_t before = f.fake->http().transcript().size();
  auto all = d1_list_databases(*f.endpoint, kAccount, std::nullopt);
  ASSERT_THAT(all, IsOk());
  EXPECT_EQ(all->size(), 2000u);
  EXPECT_EQ(f.fake->http().transcript().size() - before, 20u);

  // The name holds a character that separates parameters and a space. Had the & gone out bare, the
  // server would have seen the filter "a" and a second parameter.
  f.fake->add_listed({{"uuid-amp", "a&b c", ""}});
  auto amp = d1_find_database(*f.endpoint, kAccount, "a&b c");
  ASSERT_THAT(amp, IsOk());
  EXPECT_EQ(amp->uuid, "uuid-amp");
  // Looks at the latest request, so it has to come before the next lookup sends another.
  EXPECT_THAT(f.fake->http().transcript().back().target, HasSubstr("&name=a%26b+c"));
  EXPECT_THAT(d1_find_database(*f.endpoint, kAccount, "nope"),
              ErrorIs(ErrorKind::not_found, "The account has no D1 database named nope."));
}

TEST(D1Listing, SkipsAnEntryWithoutUuid) {
  Fixture f;
  // The intercepted reply has two entries, fewer than a full page, so the listing asks only once.
  // The first entry has no uuid and is left out without failing the rest.
  f.fake->set_intercept([](const fh::Request&) {
    return fh::Reply::json(
        200, R"({"result":[{"name":"x"},{"uuid":"u","name":"y"}],"errors":[],"success":true})");
  });
  auto list = d1_list_databases(*f.endpoint, kAccount, std::nullopt);
  ASSERT_THAT(list, IsOk());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].name, "y");
}

TEST(D1Listing, ABlankTokenIsRefusedBeforeAnyRequest) {
  // Three spaces are not empty but trim to nothing, which tests the trimming as well as the check.
  Fixture f("   ");
  const std::size_t before = f.fake->http().transcript().size();
  auto r = d1_list_databases(*f.endpoint, kAccount, std::nullopt);
  EXPECT_THAT(r, ErrorIs(ErrorKind::auth, "Enter a Cloudflare API token."));
  // The unchanged count proves that the refusal was made locally, not by the server.
  EXPECT_EQ(f.fake->http().transcript().size(), before);
  EXPECT_THAT(d1_account_url(*f.endpoint, "xyz"),
              ErrorIs(ErrorKind::invalid_input,
                      "Enter the Cloudflare account ID (32 hexadecimal characters)."));
}

// The first query takes its error from real SQL run by the fake; the table after it covers replies
// that SQL alone would not bring about.
TEST(D1Replies, MapCloudflareAndD1Failures) {
  Fixture f;
  auto missing = f.transport->query(std::nullopt, "SELECT * FROM x", {});
  EXPECT_THAT(missing, ErrorIs(ErrorKind::not_found, HasSubstr("no such table: x")));
  // The code arrives as a JSON number and is kept as text.
  EXPECT_EQ(missing.error().code, "7500");
  EXPECT_EQ(missing.error().action, "Check the name and its database.");

  struct Case {
    int status;
    std::string body;
    ErrorKind kind;
    std::string message;
    // Empty when the reply holds no readable error entry, as the HTTP status is not used as a
    // code.
    std::optional<std::string> code;
  };
  // Written out again because the constant in d1.cpp has internal linkage and cannot be named
  // here.
  const std::string advice =
      "Check the API token: it needs the D1 Edit (or Read) permission on this account. The saved "
      "token was not changed.";
  // Rows without a JSON error list expect our own sentence with the status. The others expect the
  // server's message, and show that code 10000 or 7404 outweighs a plain 400, that a repeated
  // prefix is removed only at the front, and that a 200 with a null result is still an error.
  const Case cases[] = {
      {403,
       "  <html><body>Forbidden</body></html>\n",
       ErrorKind::auth,
       "Cloudflare answered HTTP 403.",
       {}},
      {401, "", ErrorKind::auth, "Cloudflare answered HTTP 401.", {}},
      {400, R"({"result":null,"errors":[{"code":10000,"message":"Authentication error"}]})",
       ErrorKind::auth, "Authentication error", "10000"},
      {400, R"({"result":null,"errors":[{"code":7404,"message":"D1_ERROR: D1_ERROR: gone"}]})",
       ErrorKind::not_found, "gone", "7404"},
      {404, "", ErrorKind::not_found, "Cloudflare answered HTTP 404.", {}},
      {429, "slow down", ErrorKind::server, "Cloudflare answered HTTP 429.", {}},
      {502, "", ErrorKind::server, "Cloudflare answered HTTP 502.", {}},
      {200, R"({"result":null,"errors":[{"code":7500,"message":"x D1_ERROR: y"}]})",
       ErrorKind::server, "x D1_ERROR: y", "7500"},
  };
  for (const Case& c : cases) {
    // The lambda refers to c, so it is good for this round only; each round installs its own
    // before it sends a request.
    f.fake->set_intercept([&](const fh::Request&) { return fh::Reply::json(c.status, c.body); });
    auto r = f.transport->query(std::nullopt, "SELECT 1", {});
    EXPECT_THAT(r, ErrorIs(c.kind, c.message)) << c.status << " " << c.body;
    if (!r) {
      EXPECT_EQ(r.error().code, c.code) << c.body;
      if (c.kind == ErrorKind::auth) {
        EXPECT_EQ(r.error().action, advice);
      }
      // A 5xx without a readable error is the server's own failure, for which the mapping gives no
      // action.
      if (c.status == 502) {
        EXPECT_FALSE(r.error().action.has_value());
      }
    }
  }
}

// A proxy's whole error page, or a server's huge error text, is quoted in
// part: the message stays short whatever the status and shape of the body.
// A body that is no error of the server's gives our sentence; the peer's
// bytes go to the detail, valid UTF-8 and short, whatever they were.
TEST(D1Replies, PeerBytesGiveOurSentenceAndAValidShortDetail) {
  Fixture f;
  // One MiB of bytes that look random but come from a formula, so a failure shows up again on the
  // next run.
  std::string noise(1 << 20, '\0');
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
  // Invalid UTF-8, text with NUL bytes, and the noise. The length 4 is needed because a string
  // built from the literal alone would end at the first NUL.
  const std::string bodies[] = {"bad \xFF\xFE\xC3 bytes", std::string("a\0b\0", 4), noise};
  for (const int status : {200, 400, 500, 502}) {
    for (const std::string& body : bodies) {
      f.fake->set_intercept([&](const fh::Request&) { return fh::Reply::json(status, body); });
      auto r = f.transport->query(std::nullopt, "SELECT 1", {});
      ASSERT_FALSE(r) << status;
      EXPECT_THAT(r.error().message, ::testing::StartsWith("Cloudflare answered HTTP ")) << status;
      EXPECT_NE(r.error().kind, ErrorKind::internal) << status;
      EXPECT_TRUE(core::is_valid_utf8(r.error().detail.value_or(""))) << status;
      // A UTF-8 character takes up to 4 bytes, so a limit counted in characters allows 2000 * 4 +
      // 3 = 8003 bytes here.
      EXPECT_LE(r.error().detail.value_or("").size(), 2000u * 4 + 3) << status;
    }
  }
  // The last lambda refers to loop variables that no longer exist, so it is taken out before
  // anything could call it.
  f.fake->set_intercept(nullptr);
}

TEST(D1Replies, AMegabyteErrorBodyGivesAShortMessage) {
  Fixture f;
  const std::string page = "<html>" + std::string(1'000'000, 'x') + "</html>";
  // A well-formed envelope, unlike the page above. Its text becomes the message itself, so this is
  // the case that reaches the cap in bare(); for the page the message is our short sentence.
  const std::string huge_error = R"({"result":null,"errors":[{"code":7500,"message":")" +
                                 std::string(1'000'000, 'y') + R"("}]})";
  for (const auto& [status, body] : std::vector<std::pair<int, std::string>>{
           {403, page}, {500, page}, {429, page}, {200, page}, {400, huge_error}}) {
    f.fake->set_intercept([&](const fh::Request&) { return fh::Reply::json(status, body); });
    auto r = f.transport->query(std::nullopt, "SELECT 1", {});
    ASSERT_FALSE(r) << status;
    // The filler is one byte a character, so the size in bytes shows the cut directly, with a
    // little room above the limit.
    EXPECT_LE(r.error().message.size(), 2100u) << status;
    EXPECT_FALSE(r.error().message.empty()) << status;
  }
}

TEST(D1Values, ArriveAsD1SendsThem) {
  Fixture f;
  // The first number is 2^53 + 1, which a double cannot hold, and the last is 2^53 - 1, the
  // largest that is not reported as rounded.
  auto big = f.transport->query(
      std::nullopt, "SELECT 9007199254740993 AS big, X'0102FF' AS b, 9007199254740991 AS safe", {});
  ASSERT_THAT(big, IsOk());
  EXPECT_TRUE(big->numbers_rounded);
  // One less than was selected: the digit was lost before the reply was read, and the flag above
  // is the only sign of it.
  EXPECT_EQ(big->rows[0][0], StoredValue::of_integer(9007199254740992));
  EXPECT_EQ(big->rows[0][1], StoredValue::of_blob(std::string("\x01\x02\xff", 3)));
  // Text that is not UTF-8 comes as U+FFFD for each bad sequence, as D1's
  // JavaScript writes it; an infinite float as null.
  auto text = f.transport->query(std::nullopt, "SELECT CAST(X'FF41C3' AS TEXT), 1e999", {});
  ASSERT_THAT(text, IsOk());
  // The literal is split around "A" because a hex escape takes every hex digit that follows;
  // joined, \xBD and A would be read as one escape.
  EXPECT_EQ(text->rows[0][0], StoredValue::of_text("\xEF\xBF\xBD"
                                                   "A"
                                                   "\xEF\xBF\xBD"));
  EXPECT_EQ(text->rows[0][1], StoredValue::null());
  // A query of its own, as the flag covers a whole result and the large number above would have
  // set it.
  auto safe = f.transport->query(std::nullopt, "SELECT 9007199254740991", {});
  ASSERT_THAT(safe, IsOk());
  EXPECT_FALSE(safe->numbers_rounded);

  // Given straight to d1_statement_result, without a server, to reach cell shapes such as [1,256]
  // and [-1] that are lists but not blobs.
  const auto raw = json::parse(
      R"({"results":{"columns":["a","b","c","d","e","f"],"rows":[[[1,256],[],[-1],true,{"k":1},-5]]},"meta":{"changes":3}})");
  ASSERT_TRUE(raw.has_value());
  const StatementResult r = d1_statement_result(*raw);
  EXPECT_EQ(r.affected_rows, 3u);
  ASSERT_EQ(r.rows[0].size(), 6u);
  EXPECT_EQ(r.rows[0][0], StoredValue::of_text("[1,256]"));
  EXPECT_EQ(r.rows[0][1], StoredValue::of_blob(""));
  EXPECT_EQ(r.rows[0][2], StoredValue::of_text("[-1]"));
  EXPECT_EQ(r.rows[0][3], StoredValue::of_integer(1));
  EXPECT_EQ(r.rows[0][4], StoredValue::of_text(R"({"k":1})"));
  EXPECT_EQ(r.rows[0][5], StoredValue::of_integer(-5));
  // The reply carries column names only, so the declared type stays empty.
  EXPECT_TRUE(r.columns[0].declared_type.empty());
}

TEST(D1Batches, AreOneUnitAndGuardTheirRowCounts) {
  Fixture f;
  ASSERT_THAT(f.transport->query(std::nullopt, "INSERT INTO t(id, v) VALUES (1, 'one')", {}),
              IsOk());
  // No row has id 42, so the UPDATE changes 0 rows where 1 is expected and its guard fails. The
  // INSERT before it had succeeded and must be undone, which the row count of 1 then shows.
  auto guarded = f.transport->execute_batch({{{}, "INSERT INTO t(v) VALUES ('new')", {}},
                                             {1, "UPDATE t SET v = 'gone' WHERE id = ?", {"42"}}});
  EXPECT_THAT(guarded,
              ErrorIs(ErrorKind::constraint,
                      "A row did not change as expected. Nothing was saved; the row may have been "
                      "changed or deleted by someone else."));
  EXPECT_EQ(f.rows(), 1u);
  // No statement here has an expected count, so the error keeps its own kind and is not reported
  // as a changed row.
  auto failing = f.transport->execute_batch(
      {{{}, "INSERT INTO t(v) VALUES ('x')", {}}, {{}, "INSERT INTO nowhere VALUES (1)", {}}});
  EXPECT_THAT(failing, ErrorIs(ErrorKind::not_found, HasSubstr("no such table")));
  EXPECT_EQ(f.rows(), 1u);

  // The guard after the UPDATE is a third statement in the request, so the INSERT's result is at
  // index 2. Counts of 1 and 1 show that each is read from its own place. The empty parameter is
  // sent as null.
  auto ok = f.transport->execute_batch({{1, "UPDATE t SET v = ? WHERE id = 1", {"uno"}},
                                        {{}, "INSERT INTO t(v) VALUES (?)", {std::nullopt}}});
  ASSERT_THAT(ok, IsOk());
  EXPECT_EQ(*ok, (std::vector<std::uint64_t>{1, 1}));
  EXPECT_EQ(f.rows(), 2u);

  auto script = f.transport->run_script(std::nullopt, {"SELECT 1", "SELECT 'two'"});
  ASSERT_TRUE(script.has_value());
  ASSERT_THAT(*script, IsOk());
  ASSERT_EQ((*script)->size(), 2u);
  EXPECT_EQ((**script)[1].rows[0][0], StoredValue::of_text("two"));
}

TEST(D1Statements, RunAsD1RunsThem) {
  Fixture f;
  // Every statement of one text runs, all of them or none.
  ASSERT_THAT(
      f.transport->query(std::nullopt,
                         "INSERT INTO t(v) VALUES ('a'); INSERT INTO t(v) VALUES ('b');", {}),
      IsOk());
  EXPECT_EQ(f.rows(), 2u);
  // The first INSERT is valid and the second fails, so an unchanged count shows that the text was
  // undone as a whole.
  EXPECT_THAT(
      f.transport->query(std::nullopt,
                         "INSERT INTO t(v) VALUES ('c'); INSERT INTO nowhere VALUES (1)", {}),
      ErrorIs(ErrorKind::not_found, HasSubstr("no such table")));
  EXPECT_EQ(f.rows(), 2u);

  // Foreign keys are enforced without being asked for.
  ASSERT_THAT(f.transport->query(std::nullopt, "CREATE TABLE parent(id INTEGER PRIMARY KEY)", {}),
              IsOk());
  ASSERT_THAT(f.transport->query(
                  std::nullopt, "CREATE TABLE child(p INTEGER NOT NULL REFERENCES parent(id))", {}),
              IsOk());
  EXPECT_THAT(f.transport->query(std::nullopt, "INSERT INTO child VALUES (7)", {}),
              ErrorIs(ErrorKind::constraint, HasSubstr("FOREIGN KEY constraint failed")));
  // The first two statements are valid together; the DELETE then takes away the parent that the
  // new child row refers to, and the batch fails.
  EXPECT_THAT(f.transport->execute_batch({{{}, "INSERT INTO parent VALUES (7)", {}},
                                          {{}, "INSERT INTO child VALUES (7)", {}},
                                          {{}, "DELETE FROM parent", {}}}),
              ErrorIs(ErrorKind::constraint, HasSubstr("FOREIGN KEY constraint failed")));

  // The stateless HTTP API opens no transaction: D1 refuses the words.
  for (const char* word : {"BEGIN", "BEGIN TRANSACTION", "SAVEPOINT s", "COMMIT", "ROLLBACK"}) {
    auto refused = f.transport->query(std::nullopt, word, {});
    ASSERT_FALSE(refused.has_value()) << word;
    // The refusal may stand in the detail or in the message, so the detail is read first and the
    // message only when there is none.
    EXPECT_THAT(refused.error().detail.value_or(refused.error().message),
                HasSubstr("please use the state.storage.transaction() API instead of the SQL "
                          "BEGIN TRANSACTION or SAVEPOINT statements"))
        << word;
  }
  // None of the refused words left a transaction open or undid the two rows saved earlier.
  EXPECT_EQ(f.rows(), 2u);
}

TEST(D1Tls, VerifiesTheCertificateWhateverTheMode) {
  const auto& pki = zv::testing::test_pki();
  ASSERT_TRUE(pki.ok);
  fd::Config c;
  c.account_id = kAccount;
  c.token = kToken;
  c.cert_file = pki.cert;
  c.key_file = pki.key;
  std::string error;
  auto fake = fd::FakeD1::start(c, &error);
  ASSERT_TRUE(fake) << error;
  EndpointOptions forced;
  // With this set, the endpoint must verify the certificate even for the prefer and require modes
  // tried below.
  forced.force_verification = true;
  for (core::SslMode mode : {core::SslMode::prefer, core::SslMode::require}) {
    auto untrusted = build_http_endpoint(test::request_for(fake->port(), kToken, mode), forced);
    ASSERT_THAT(untrusted, IsOk());
    EXPECT_TRUE(untrusted->tls->verified);
    // The request gives no CA for the test certificate, so the connection must fail. Only the
    // error kind is checked, not the text.
    EXPECT_THAT(d1_list_databases(*untrusted, kAccount, std::nullopt),
                ErrorIs(ErrorKind::tls, ::testing::_));
  }
  // The same server with the test CA supplied. Its success shows that the failures above came from
  // the missing trust and not from the server or the token.
  auto trusted = build_http_endpoint(
      test::request_for(fake->port(), kToken, core::SslMode::require, pki.ca), forced);
  ASSERT_THAT(trusted, IsOk());
  EXPECT_THAT(d1_list_databases(*trusted, kAccount, std::nullopt), IsOk());
}

}  // namespace
}  // namespace zv::engines::sqlite_http
