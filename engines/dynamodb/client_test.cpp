/*
 * Checks error mapping and client settings by direct calls, and retries, redaction and size limits
 * through sessions opened against a fake server. Opening a session sends a ListTables probe, so
 * the call tests queue faults for that operation and then open. A replaced clock and sleeper let
 * back-off run without waiting, and the assertions read the recorded sleeps and the server's
 * transcript afterwards.
 */
#include "engines/dynamodb/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <algorithm>

#include <set>

#include "core/file_io.h"
#include "engines/dynamodb/adapter.h"
#include "engines/dynamodb/session.h"
#include "engines/dynamodb/test_support.h"
#include "testing/matchers.h"

namespace zv::engines::dynamodb {
namespace {

namespace fd = testing::fake_dynamodb;
using ::testing::HasSubstr;

// Each row runs one status and body through map_error_answer and then is_retryable, because the
// retry decision rests on the kind and code the mapping chose. The two HTML rows show the split by
// status: 503 stays retryable, 404 does not.
TEST(DynamoErrors, MapErrorAnswers) {
  const struct {
    std::uint16_t status;
    std::string_view body;
    core::ErrorKind kind;
    std::string_view code;
    std::string_view message;
    bool retryable;
  } cases[] = {
      {400,
       R"({"__type":"com.amazonaws.dynamodb.v20120810#ProvisionedThroughputExceededException","message":"slow"})",
       core::ErrorKind::server, "ProvisionedThroughputExceededException", "slow", true},
      {503, "  <html>busy</html>\n", core::ErrorKind::server, "HTTP 503",
       "DynamoDB answered HTTP 503.", true},
      {404, "<html>nope</html>", core::ErrorKind::network, "HTTP 404",
       "DynamoDB answered HTTP 404.", false},
      {400, "", core::ErrorKind::network, "HTTP 400", "DynamoDB answered HTTP 400.", false},
      {500, "", core::ErrorKind::server, "HTTP 500", "DynamoDB answered HTTP 500.", true},
      {400, R"({"__type":"a#ValidationException","message":""})", core::ErrorKind::invalid_input,
       "ValidationException", "DynamoDB reported ValidationException without a message.", false},
      {400, R"({"__type":"a#ValidationException"})", core::ErrorKind::invalid_input,
       "ValidationException", "DynamoDB reported ValidationException without a message.", false},
      {400, R"({"__type":"ValidationException","Message":"bad"})", core::ErrorKind::invalid_input,
       "ValidationException", "bad", false},
      {400, R"({"__type":"x#","message":"m"})", core::ErrorKind::server, "", "m", false},
      {400, R"({"__type":"a#ConditionalCheckFailedException","message":"m"})",
       core::ErrorKind::constraint, "ConditionalCheckFailedException",
       "The item changed or no longer exists. Reload.", false},
      {400,
       R"({"__type":"a#TransactionCanceledException","message":"m","CancellationReasons":[{"Code":"None"},{"Code":"DuplicateItem","Message":"dup"},{"Code":"X"}]})",
       core::ErrorKind::constraint, "TransactionCanceledException",
       "The transaction was cancelled: statement 2: DuplicateItem dup; statement 3: X", false},
      {400, R"({"__type":"a#UnrecognizedClientException","message":"who"})", core::ErrorKind::auth,
       "UnrecognizedClientException", "who", false},
  };
  for (const auto& c : cases) {
    const core::Error e = map_error_answer(c.status, c.body);
    EXPECT_EQ(e.kind, c.kind) << c.body;
    // The placeholder keeps a missing code apart from an empty one, which the "x#" row expects.
    EXPECT_EQ(e.code.value_or("<none>"), c.code) << c.body;
    EXPECT_EQ(e.message, c.message) << c.body;
    EXPECT_EQ(is_retryable(e), c.retryable) << c.body;
  }
  // A body that is no DynamoDB error goes, valid UTF-8 and short, to the detail.
  std::string noise(1 << 20, '\0');
  // The bytes come from a fixed formula, not a random source, so a failure repeats with the same
  // input on each run.
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
  // The explicit length keeps the NUL byte; without it the string would end after "a".
  for (const std::string& body : {std::string("a\xFF\xFE b"), std::string("a\0b", 3), noise}) {
    const core::Error e = map_error_answer(403, body);
    EXPECT_EQ(e.kind, core::ErrorKind::network);
    EXPECT_EQ(e.message, "DynamoDB answered HTTP 403.");
    ASSERT_TRUE(e.detail);
    EXPECT_TRUE(core::is_valid_utf8(*e.detail));
    // The bound leaves room for 500 characters of four bytes, the longest UTF-8 form, and three
    // bytes more.
    EXPECT_LE(e.detail->size(), 500u * 4 + 3);
  }
  // A short, valid body arrives in the detail unchanged.
  EXPECT_EQ(map_error_answer(404, "<html>nope</html>").detail, "<html>nope</html>");
  EXPECT_EQ(
      map_error_answer(400, R"({"__type":"a#InvalidSignatureException","message":"x"})").action,
      "Check the access key ID, the secret access key and the region. The saved secret was not "
      "changed.");
}

TEST(DynamoClientSettings, PublicEndpointsAlwaysVerify) {
  auto c = std::make_shared<core::ConnConfig>();
  c->engine = core::EngineKind::dynamodb;
  // SSL is disabled on purpose: with no host set the public endpoint is used, and the expected URL
  // is still https.
  c->ssl_mode = core::SslMode::disable;
  c->properties["region"] = "eu-west-1";
  c->username = "AKID";
  // The request shares the profile, so the later edits to c take effect in the next build_client
  // call without a new request.
  core::ConnectionRequest r{c, "secret", std::nullopt, std::nullopt};
  auto aws = build_client(r);
  ASSERT_TRUE(aws.has_value());
  // Port 443 is the default for https and does not appear in the URL.
  EXPECT_EQ((*aws)->endpoint_url, "https://dynamodb.eu-west-1.amazonaws.com/");
  EXPECT_EQ((*aws)->tls_verified, true);

  c->host = "::1";
  c->port = 8000;
  // With this mode the typed host is reached over TLS but its identity is not checked, hence false
  // below rather than an empty value.
  c->ssl_mode = core::SslMode::prefer;
  auto local = build_client(r);
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ((*local)->endpoint_url, "https://[::1]:8000/");
  EXPECT_EQ((*local)->tls_verified, false);
  EXPECT_TRUE((*local)->is_local);

  // Blanks trim to nothing, and no other region source is set, so the build stops before it looks
  // at the host.
  c->properties["region"] = "   ";
  EXPECT_EQ(build_client(r).error().message, "Enter the AWS region, e.g. eu-west-1.");
}

TEST(DynamoClientSettings, CliCredentialsCarryTheSessionToken) {
  auto c = std::make_shared<core::ConnConfig>();
  c->engine = core::EngineKind::dynamodb;
  c->host = "localhost";
  // The blank before the brace checks that leading space does not hide the JSON form. The user
  // name is empty, so the keys can come only from the JSON.
  core::ConnectionRequest r{
      c, R"( {"AccessKeyId":"ASIA1","SecretAccessKey":"s3","SessionToken":"tok"})", std::nullopt,
      std::nullopt};
  auto creds = resolve_credentials(r);
  ASSERT_TRUE(creds.has_value());
  EXPECT_EQ(creds->access_key_id, "ASIA1");
  EXPECT_EQ(creds->session_token, "tok");
  // Without a secret key the JSON is not accepted, and the fallback to user name and password
  // fails on the empty user name.
  r.password = R"({"AccessKeyId":"x"})";
  EXPECT_EQ(resolve_credentials(r).error().message,
            "Enter an access key ID and its secret access key.");
}

// Gives each test its own fake server, clock counter and sleep record, so faults and counts do not
// carry over between tests.
class DynamoCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fd::Config config;
    // Must equal the secret inside the credential JSON of the control character test, whose first
    // open has to succeed.
    config.secret_access_key = "fake-secret-for-tests";
    fake_ = fd::FakeDynamo::start(config);
    // A fatal failure in SetUp keeps the test body from running, so the tests may dereference the
    // server without a check.
    ASSERT_TRUE(fake_);
  }

  core::Result<std::shared_ptr<DynamoSession>> open(CallSeam seam = {}) {
    return DynamoSession::open(test::fake_request(*fake_), nullptr, std::move(seam));
  }

  // A clock one second later at every reading, and a sleeper that records.
  CallSeam recording_seam() {
    // Both functions capture the fixture, so a session that holds this seam must not be used after
    // the test ends.
    CallSeam seam;
    seam.now = [this] {
      // A failed attempt that is retried reads the clock twice, for the signature and for the
      // jitter, so successive signatures are two seconds apart. The readings are whole seconds,
      // which makes the jitter zero.
      return std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000 + ticks_++));
    };
    seam.sleep = [this](std::chrono::milliseconds d) {
      sleeps_.push_back(d);
      // True means the sleep ran its course; false would end the call as cancelled.
      return true;
    };
    return seam;
  }

  void fail_next(std::string operation, std::size_t times, ::zv::testing::fake_http::Reply reply) {
    fd::Fault f;
    f.operation = std::move(operation);
    f.times = times;
    f.reply = std::move(reply);
    fake_->add_fault(std::move(f));
  }

  // The status is 400, not 5xx, so a retry here proves that the code after "#" decides.
  static ::zv::testing::fake_http::Reply throttled() {
    return ::zv::testing::fake_http::Reply::json(
        400,
        R"({"__type":"com.amazonaws.dynamodb.v20120810#ProvisionedThroughputExceededException","message":"Rate exceeded"})");
  }

  std::unique_ptr<fd::FakeDynamo> fake_;
  std::int64_t ticks_ = 0;
  std::vector<std::chrono::milliseconds> sleeps_;
};

TEST_F(DynamoCallTest, TestAnswersTheServerInfo) {
  auto info = make_adapter()->test(test::fake_request(*fake_));
  ASSERT_TRUE(info.has_value()) << info.error().message;
  EXPECT_EQ(info->engine, core::EngineKind::dynamodb);
  EXPECT_EQ(info->version, "DynamoDB Local");
  // The fake is reached over plain HTTP, where tls_verified stays empty.
  EXPECT_EQ(info->tls, std::nullopt);
  EXPECT_EQ(info->user, "AKIDFAKE");
  EXPECT_EQ(info->database, "us-east-1");
  // Testing a connection costs one request, which asks for a single table name.
  EXPECT_EQ(fake_->bodies("ListTables"), std::vector<std::string>{R"({"Limit":1})"});
}

TEST_F(DynamoCallTest, AChangedSecretIsAnAuthErrorThatKeepsTheSecret) {
  auto request = test::fake_request(*fake_);
  // The fake holds a different secret, so its signature check fails and the mapping table supplies
  // both the auth kind and the advice.
  request.password = "another-secret";
  auto r = make_adapter()->test(request);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, core::ErrorKind::auth);
  EXPECT_EQ(r.error().code, "InvalidSignatureException");
  EXPECT_EQ(r.error().action,
            "Check the access key ID, the secret access key and the region. The saved secret was "
            "not changed.");
}

TEST_F(DynamoCallTest, FourThrottlesThenSuccessBackOffAndSignAfresh) {
  // Four failures leave just the fifth and last attempt to succeed.
  fail_next("ListTables", 4, throttled());
  ASSERT_TRUE(open(recording_seam()).has_value());
  ASSERT_EQ(sleeps_.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    // The shift gives 50, 100, 200 and 400 ms; the upper bound is inclusive because the jitter may
    // equal the base.
    const auto base = std::chrono::milliseconds(50 << i);
    EXPECT_GE(sleeps_[i], base);
    EXPECT_LE(sleeps_[i], 2 * base);
  }
  // Sets count distinct values: five dates show that each attempt was signed anew, and one body
  // shows that the same text was sent each time.
  std::set<std::string> dates;
  std::set<std::string> bodies;
  for (const auto& req : fake_->transcript()) {
    dates.insert(req.header("x-amz-date").value_or(""));
    bodies.insert(req.body);
  }
  EXPECT_EQ(dates.size(), 5u);
  EXPECT_EQ(bodies.size(), 1u);
}

TEST_F(DynamoCallTest, FiveThrottlesGiveTheServiceError) {
  // One fault for each permitted attempt, so the fifth answer must come back as the service's own
  // error, with no sixth request.
  fail_next("ListTables", 5, throttled());
  auto r = open(recording_seam());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, core::ErrorKind::server);
  EXPECT_EQ(r.error().code, "ProvisionedThroughputExceededException");
  EXPECT_EQ(r.error().message, "Rate exceeded");
  EXPECT_EQ(fake_->transcript().size(), 5u);
}

TEST_F(DynamoCallTest, HtmlAnswersAndEmptyBodies) {
  // An untyped 503 is retried once and then succeeds, hence one recorded sleep.
  fail_next("ListTables", 1,
            ::zv::testing::fake_http::Reply::text(503, "<html>Service Unavailable</html>"));
  EXPECT_TRUE(open(recording_seam()).has_value());
  EXPECT_EQ(sleeps_.size(), 1u);

  fail_next("ListTables", 1, ::zv::testing::fake_http::Reply::text(404, "<html>Not Found</html>"));
  auto not_found = open(recording_seam());
  ASSERT_FALSE(not_found.has_value());
  EXPECT_EQ(not_found.error().code, "HTTP 404");
  // The record spans all opens in this test, so a count still at one means the 404 caused no
  // back-off.
  EXPECT_EQ(sleeps_.size(), 1u);

  // The single fault would be hidden by a retry, so the failure also shows that an unreadable 200
  // answer is final.
  fail_next("ListTables", 1, ::zv::testing::fake_http::Reply::json(200, ""));
  auto empty = open(recording_seam());
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind, core::ErrorKind::server);
  EXPECT_THAT(empty.error().message, HasSubstr("DynamoDB returned invalid JSON: "));
}

TEST_F(DynamoCallTest, HeaderTextsWithControlCharactersAreRefusedUnsent) {
  auto request = test::fake_request(*fake_);
  // In a raw string the \r\n stays as JSON escapes; the parser turns them into a real line break
  // inside the token.
  request.password =
      R"({"AccessKeyId":"AKIDFAKE","SecretAccessKey":"fake-secret-for-tests","SessionToken":"a\r\nX-Evil: 1"})";
  // A good open comes first and puts one request in the transcript. The count of one at the end
  // then shows that the refused token sent nothing.
  auto r = open();
  ASSERT_TRUE(r.has_value());
  auto bad = DynamoSession::open(request);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, core::ErrorKind::invalid_input);
  EXPECT_THAT(bad.error().message, ::testing::Not(HasSubstr("X-Evil")));
  EXPECT_EQ(fake_->transcript().size(), 1u);
}

TEST_F(DynamoCallTest, TransportTextsMaskTheSecret) {
  auto request = test::fake_request(*fake_);
  // The profile is copied before the port changes, leaving the original as it was.
  auto c = std::make_shared<core::ConnConfig>(*request.profile);
  c->port = 1;  // nothing listens there
  request.profile = c;
  request.password = "hunter2-secret";
  auto r = DynamoSession::open(request);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, core::ErrorKind::network);
  // The failure comes from the transport, not from an answer, so this covers the masking on the
  // path where nothing was received.
  EXPECT_THAT(r.error().message, ::testing::Not(HasSubstr("hunter2-secret")));
}

// One byte past the cap of a whole answer ends the call with the engine's
// own sentence, not the transport's.
TEST_F(DynamoCallTest, AnAnswerPastTheCapAsksForFewerItems) {
  constexpr std::size_t kCap = std::size_t{256} << 20;
  auto reply = ::zv::testing::fake_http::Reply::json(200, "");
  // The counter is shared so that copies of the stream function continue one count instead of each
  // starting at zero.
  auto sent = std::make_shared<std::size_t>(0);
  reply.stream = [sent](std::string& out) {
    if (*sent > kCap) return false;
    // Sends 256 chunks of 1 MiB and then a single byte, since at exactly kCap the test above still
    // lets one more round through.
    const std::size_t n = std::min<std::size_t>(std::size_t{1} << 20, kCap + 1 - *sent);
    out.append(n, ' ');
    *sent += n;
    return true;
  };
  fail_next("ListTables", 1, std::move(reply));
  // The connect probe's own cap is far smaller: it says so.
  auto r = open(recording_seam());
  ASSERT_FALSE(r.has_value());
  // The network kind also keeps the oversized answer from being requested again.
  EXPECT_EQ(r.error().kind, core::ErrorKind::network);
  EXPECT_EQ(r.error().message,
            "The server's answer is larger than 1024 KiB, too large for this request.");
}

}  // namespace
}  // namespace zv::engines::dynamodb
