// The client against the fake Snowflake over DuckDB, in process: the account
// host reaches the fake through CONNECT_TO, so the name checks are real. A
// capturing log sink watches every test for secrets in log lines and errors.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json/json.h"
#include "core/profile/keypair.h"
#include "core/uuid.h"
#include "engines/snowflake/client.h"
#include "engines/snowflake/results.h"
#include "engines/snowflake/values.h"
#include "testing/fake_http/fake_http.h"
#include "testing/fake_snowflake/fake_snowflake.h"
#include "testing/own_temp.h"
#include "testing/peers.h"
#include "testing/test_pki.h"

namespace zv::engines::snowflake {
namespace {

namespace json = core::json;
namespace fs = testing::fake_snowflake;
using core::ErrorKind;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The host that `client()` reaches by default: it passes "xy12345", and the account domain is put
// after it. The certificate's name, the CONNECT_TO entry and the server name expected at sign-in
// come from this constant, so that default and this value must change together.
constexpr std::string_view kAccountHost = "xy12345.snowflakecomputing.com";

// The first rowset's cells as text, a row per entry, "," between cells.
std::vector<std::string> row_texts(QueryData data) {
  // The cursor consumes the data, which is why it is taken by value and a caller that needs it
  // later passes a copy. A cursor that cannot be built gives its error message as the single
  // entry, so a failing ElementsAre prints the reason.
  auto cursor = build_result_cursor(std::move(data), std::nullopt, std::nullopt);
  if (!cursor) return {cursor.error().message};
  std::vector<std::string> out;
  for (const core::Row& row : cursor->rows) {
    std::string line;
    for (const core::Cell& cell : row)
      line += (line.empty() ? "" : ",") + cell.to_text().value_or("NULL");
    out.push_back(line);
  }
  return out;
}

// Reads the whole file, bytes unchanged. A file that cannot be opened gives an empty string, not
// an error.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A certificate for the account host, issued by the run's CA.
const std::pair<std::string, std::string>& account_cert() {
  // The static makes the shell command run once per process; later calls return the same two
  // paths.
  static const auto made = [] {
    const testing::TestPki& pki = testing::test_pki();
    const std::string dir = pki.ca.substr(0, pki.ca.rfind('/'));
    const std::string name(kAccountHost);
    // The files go into the CA's own folder, because the command names ca.crt and ca.key relative
    // to it. A certificate that is already there and not empty is used again. The host is written
    // as a subjectAltName too, since that is where TLS clients look for the name; the common name
    // alone would not do.
    testing::run_capture("cd '" + dir +
                         "' && [ -s account.crt ] || { openssl req -new -newkey ec -pkeyopt "
                         "ec_paramgen_curve:P-256 -nodes -subj /CN=" +
                         name +
                         " -keyout account.key -out account.csr "
                         "2>/dev/null && printf 'subjectAltName=DNS:" +
                         name +
                         "\\n' > account.ext && openssl x509 "
                         "-req -in account.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 "
                         "-extfile account.ext "
                         "-out account.crt 2>/dev/null; }");
    return std::make_pair(dir + "/account.crt", dir + "/account.key");
  }();
  return made;
}

// Of the three forms the sign-in takes pkcs8; the other two exist for the test of unusable key
// files.
enum class KeyForm { pkcs8, pkcs1, encrypted };

// A fresh RSA key: its private PEM in `form` and the public PEM.
std::pair<std::string, std::string> rsa_key(KeyForm form = KeyForm::pkcs8) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  BIO* bio = BIO_new(BIO_s_mem());
  // Without a cipher this call writes unencrypted PKCS #8. The "traditional" call writes the older
  // RSA-specific PEM, and the last one writes PKCS #8 encrypted under a passphrase.
  if (form == KeyForm::pkcs8)
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  else if (form == KeyForm::pkcs1)
    PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  else
    PEM_write_bio_PKCS8PrivateKey(bio, key, EVP_aes_256_cbc(), nullptr, 0, nullptr,
                                  const_cast<char*>("passphrase"));
  BIO* pub = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(pub, key);
  // The pointer leads into the BIO's own buffer, which has no terminating zero. The length must
  // therefore be passed on, and the copy made before the BIO is freed.
  const auto text = [](BIO* b) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(b, &data);
    return std::string(data, static_cast<std::size_t>(n));
  };
  auto out = std::make_pair(text(bio), text(pub));
  BIO_free(bio);
  BIO_free(pub);
  EVP_PKEY_free(key);
  return out;
}

// Writes `pem` to a file readable by its owner alone and returns the path. The caller removes the
// file.
std::string write_key(const std::string& name, const std::string& pem) {
  // Per process, so that two runs of these tests at once keep their own keys.
  const std::string path =
      ::testing::TempDir() + "zv-snowflake-" + std::to_string(::getpid()) + "-" + name;
  ::unlink(path.c_str());
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the mode is changed and the path is handed out.
  std::ofstream(path) << pem;
  ::chmod(path.c_str(), 0600);
  return path;
}

// Joins the names of the query's parameters in the order sent, for example
// "databaseName&schemaName". Values are left out because the request id differs on each run.
std::string query_pairs(const testing::fake_http::Request& r) {
  std::string out;
  for (const auto& [k, v] : r.query) out += (out.empty() ? "" : "&") + k;
  return out;
}

// Keeps the order of the members, so that ElementsAre checks the order on the wire as well as the
// set of keys.
std::vector<std::string> keys_of(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& m : v.members()) out.push_back(m.key);
  return out;
}

// Runs the client against a fake in the same process. A test may change `config_`, calls
// `start()`, then builds clients with `client()`, which needs the running fake's port. Errors pass
// through `seen()`, and `TearDown` searches them and the captured log for secrets taken from the
// configuration, the key and the requests the fake received.
class SnowflakeClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink holds the newest 2000 messages and drops the oldest beyond that, so a test that
    // logs more has its first lines left out of the secret check.
    ring_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(2000);
    previous_ = spdlog::default_logger();
    auto capture = std::make_shared<spdlog::logger>("capture", ring_);
    // The lowest level lets debug and trace lines through, so they are searched for secrets as
    // well.
    capture->set_level(spdlog::level::trace);
    spdlog::set_default_logger(capture);
    ASSERT_TRUE(testing::test_pki().ok);
    // The private half signs the JWT of the key-pair sign-in. The public half goes into the fake's
    // configuration, which is how the fake can verify it.
    key_ = rsa_key();
    config_.password = "pw-Sn0wflake-run";
    config_.public_key_pem = key_.second;
    config_.cert_file = account_cert().first;
    config_.key_file = account_cert().second;
    config_.running_after = std::chrono::milliseconds(50);
  }

  void TearDown() override {
    // The default logger belongs to the whole process, so it is put back before anything else
    // here. The captured lines stay readable, because `ring_` still holds the sink.
    spdlog::set_default_logger(previous_);
    // Every secret the run saw on the wire, and none of them anywhere else.
    std::vector<std::string> secrets = {config_.password};
    // Each line of the key's base64 counts as a secret of its own, so a leak of part of the key is
    // found too. The BEGIN and END lines are no secret, and a last line of 16 characters or fewer
    // could match by chance.
    std::istringstream pem(key_.first);
    for (std::string line; std::getline(pem, line);)
      if (!line.starts_with("-----") && line.size() > 16) secrets.push_back(line);
    // Without a fake at this point there is no transcript, and the search covers the password and
    // the key lines alone.
    if (fake_) {
      for (const auto& r : fake_->transcript()) {
        // For a header such as Snowflake Token="abc..." the text starts after the first quote, and
        // its first 20 characters are enough to recognise a leak. A header without a quote is
        // taken from its beginning, since npos + 1 wraps to 0.
        if (auto a = r.header("Authorization")) secrets.push_back(a->substr(a->find('"') + 1, 20));
        // A chunk's signature and the query's key are secrets too.
        if (auto k = r.header("x-amz-server-side-encryption-customer-key")) secrets.push_back(*k);
        for (const auto& [name, value] : r.query)
          if (name == "X-Amz-Signature") secrets.push_back(value);
        // Bodies that are not JSON, or have no object under "data", are passed over. Each test
        // guards the one after it, so their order matters. Of a JWT the first 40 characters are
        // kept.
        auto body = json::parse(r.body);
        const json::Value* data = body && body->is_object() ? body->find("data") : nullptr;
        const json::Value* jwt = data && data->is_object() ? data->find("TOKEN") : nullptr;
        if (jwt && jwt->is_string()) secrets.push_back(jwt->as_string().substr(0, 40));
      }
      for (const std::string& s : {std::string("masterToken"), std::string("ver:1-hint:")})
        secrets.push_back(s);
    }
    // Two sources are searched: the captured log lines and the errors a test passed through
    // `seen()`. An error that skips `seen()` is not looked at.
    std::vector<std::string> texts = ring_->last_formatted();
    texts.insert(texts.end(), errors_.begin(), errors_.end());
    for (const std::string& t : texts)
      for (const std::string& s : secrets) EXPECT_THAT(t, Not(HasSubstr(s)));
  }

  // Takes a copy of the configuration, so changing `config_` later does not reach a fake that
  // already runs. The ASSERT ends this helper, not the test that called it.
  void start(fs::Config c) {
    fake_ = fs::FakeSnowflake::start(std::move(c));
    ASSERT_TRUE(fake_);
  }
  void start() { start(config_); }

  // A client of the account host, routed to the fake, the run's CA trusted.
  std::shared_ptr<SnowflakeClient> client(std::map<std::string, std::string> properties = {},
                                          core::SslMode mode = core::SslMode::require,
                                          std::string host = "xy12345") {
    // Builds the profile afresh on each call. The password is the one in `config_` at that moment,
    // which lets a test change it after `start()` and so sign in with one the fake refuses.
    auto p = std::make_shared<core::ConnConfig>();
    p->host = std::move(host);
    p->ssl_mode = mode;
    p->username = "jsmith";
    // The blanks are deliberate: the sign-in test expects the name to arrive trimmed, as
    // "ZV_TEST".
    p->database = " ZV_TEST ";
    p->connect_timeout_secs = 5;
    p->properties = std::move(properties);
    // A loopback host is dialled directly, so it needs the fake's real port. The account host
    // keeps its usual port and gets there through the CONNECT_TO entry below.
    if (p->host == "127.0.0.1") p->port = fake_->port();
    core::ConnectionRequest req;
    req.profile = p;
    req.password = config_.password;
    seam_.connect_to = {std::string(kAccountHost) +
                        ":443:127.0.0.1:" + std::to_string(fake_->port())};
    seam_.connect_to.insert(seam_.connect_to.end(), extra_connect_.begin(), extra_connect_.end());
    seam_.extra_ca_pem = read_file(testing::test_pki().ca);
    auto c = SnowflakeClient::create(req, &seam_);
    EXPECT_TRUE(c) << (c ? "" : c.error().message);
    // A refused profile has already failed the test above and gives a null pointer here, so a test
    // that expects a client must not use it further.
    return c ? *c : nullptr;
  }

  // Keeps the error's texts for the secret check of TearDown.
  core::Error seen(const core::Error& e) {
    // Returns the error, so that the call can stand inside an expectation or a failure message.
    errors_.push_back(e.to_json());
    return e;
  }

  // Matches by prefix, in the order of arrival: "/session" finds sign-ins and sign-outs,
  // "/session/v1/login-request" the sign-ins alone. The fake must still be there.
  std::vector<testing::fake_http::Request> requests(std::string_view path_prefix) const {
    std::vector<testing::fake_http::Request> out;
    for (auto& r : fake_->transcript())
      if (r.path.starts_with(path_prefix)) out.push_back(r);
    return out;
  }

  // `start()` hands the fake a copy, while `client()` and `TearDown` read this one at the time
  // they run.
  fs::Config config_;
  std::pair<std::string, std::string> key_;
  std::unique_ptr<fs::FakeSnowflake> fake_;
  common::HttpTestSeam seam_;
  // Further CONNECT_TO entries. They are read when a client is built, so they must be added before
  // `client()` is called.
  std::vector<std::string> extra_connect_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> ring_;
  std::shared_ptr<spdlog::logger> previous_;
  std::vector<std::string> errors_;
};

TEST_F(SnowflakeClientTest, PasswordSignInSendsTheDocumentedBodyAndSignsOutOnce) {
  start();
  auto c = client({{"schema", " PUBLIC "}, {"warehouse", "WH"}, {"role", "SYSADMIN"}});
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->tls_verified());
  auto data = snowflake_login(*c);
  ASSERT_TRUE(data) << seen(data.error()).message;
  EXPECT_TRUE(data->find("token"));
  auto logins = requests("/session/v1/login-request");
  ASSERT_EQ(logins.size(), 1u);
  const auto& login = logins[0];
  EXPECT_EQ(query_pairs(login), "databaseName&schemaName&warehouse&roleName&requestId");
  EXPECT_EQ(login.query[0].second, "ZV_TEST");
  // Index 4 is the request id, which must be a random (version 4) UUID: the third group starts
  // with 4 and the fourth with 8, 9, a or b.
  EXPECT_THAT(login.query[4].second,
              ::testing::MatchesRegex(
                  "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  // The name sent in the TLS handshake is the account's, although the connection went to
  // 127.0.0.1.
  EXPECT_EQ(login.server_name, kAccountHost);
  // There is no session token before the sign-in, so the header must be absent.
  EXPECT_FALSE(login.header("Authorization"));
  // No Accept of ours (the transport's "*/*" stays).
  EXPECT_NE(login.header("Accept"), "application/snowflake");
  EXPECT_EQ(login.header("User-Agent"), "Zorvantis/0.3.2");
  auto body = json::parse(login.body);
  ASSERT_TRUE(body);
  const json::Value& d = *body->find("data");
  EXPECT_THAT(keys_of(d), ElementsAre("ACCOUNT_NAME", "LOGIN_NAME", "CLIENT_APP_ID",
                                      "CLIENT_APP_VERSION", "SESSION_PARAMETERS", "PASSWORD"));
  // The profile has no "account" property, so the name comes from the host "xy12345", upper-cased.
  EXPECT_EQ(d.find("ACCOUNT_NAME")->as_string(), "XY12345");
  EXPECT_EQ(d.find("LOGIN_NAME")->as_string(), "jsmith");
  EXPECT_EQ(json::to_string(*d.find("SESSION_PARAMETERS")),
            R"({"QUERY_RESULT_FORMAT":"ARROW","CLIENT_SESSION_KEEP_ALIVE":true})");
  EXPECT_EQ(fake_->sessions_open(), 1u);

  (void)snowflake_logout(*c);
  (void)snowflake_logout(*c);
  // The prefix "/session" counts the login as well, so it is subtracted. Of the two sign-outs one
  // request remains: the first cleared the token, and the second found no session to end.
  EXPECT_EQ(requests("/session").size() - logins.size(), 1u);
  EXPECT_EQ(fake_->sessions_open(), 0u);
  // With the token gone the statement fails in the client itself, with the error of
  // `session_authorization`.
  auto closed = snowflake_query(*c, "SELECT 1", {}, core::random_uuid());
  ASSERT_FALSE(closed);
  EXPECT_EQ(seen(closed.error()).kind, ErrorKind::invalid_input);
  EXPECT_EQ(closed.error().message, "The session is closed.");

  // A wrong password is Snowflake's 390100 with the password advice.
  config_.password = "not-the-password";
  // This client takes the password just changed, while the fake still compares with the copy it
  // got from `start()`.
  auto wrong = client();
  auto refused = snowflake_login(*wrong);
  ASSERT_FALSE(refused);
  EXPECT_EQ(seen(refused.error()).kind, ErrorKind::auth);
  EXPECT_EQ(refused.error().code, "390100");
}

TEST_F(SnowflakeClientTest, KeyPairSignInIsVerifiedByTheFake) {
  start();
  const std::string path = write_key("good.p8", key_.first);
  auto c = client({{"private_key_file", path}});
  auto data = snowflake_login(*c);
  // The client's error hides why a sign-in was refused, so a failure also prints the reason the
  // fake recorded.
  ASSERT_TRUE(data) << seen(data.error()).message << " " << fake_->last_login_refusal();
  auto claims = json::parse(fake_->last_jwt_claims());
  ASSERT_TRUE(claims && claims->is_object());
  EXPECT_THAT(keys_of(*claims), ElementsAre("iss", "sub", "iat", "exp"));
  auto pair = core::load_rsa_private_key(key_.first);
  ASSERT_TRUE(pair);
  // Account and user are both upper-cased and joined by a dot: "xy12345" and "jsmith" give
  // "XY12345.JSMITH". The issuer below is the same text followed by the public key's fingerprint.
  EXPECT_EQ(claims->find("sub")->as_string(), "XY12345.JSMITH");
  EXPECT_EQ(claims->find("iss")->as_string(),
            "XY12345.JSMITH." + core::public_key_fingerprint(**pair));
  // The token is valid for 3540 seconds, which is 59 minutes.
  EXPECT_EQ(claims->find("exp")->as_int64() - claims->find("iat")->as_int64(), 3540);
  auto body = json::parse(requests("/session/v1/login-request").at(0).body);
  // AUTHENTICATOR and TOKEN stand where the password sign-in has PASSWORD. The profile still holds
  // a password here, and it must not be sent.
  EXPECT_THAT(keys_of(*body->find("data")),
              ElementsAre("ACCOUNT_NAME", "LOGIN_NAME", "CLIENT_APP_ID", "CLIENT_APP_VERSION",
                          "SESSION_PARAMETERS", "AUTHENTICATOR", "TOKEN"));
  ::unlink(path.c_str());

  // A key the fake does not know: 390144 with the key advice.
  const std::string other = write_key("other.p8", rsa_key().first);
  auto refused = snowflake_login(*client({{"private_key_file", other}}));
  ::unlink(other.c_str());
  ASSERT_FALSE(refused);
  EXPECT_EQ(seen(refused.error()).code, "390144");
  EXPECT_THAT(refused.error().action, ::testing::Optional(HasSubstr("RSA_PUBLIC_KEY")));
}

TEST_F(SnowflakeClientTest, UnusableKeyFilesFailBeforeAnythingIsSent) {
  start();
  const std::string encrypted = write_key("encrypted.p8", rsa_key(KeyForm::encrypted).first);
  const std::string pkcs1 = write_key("pkcs1.pem", rsa_key(KeyForm::pkcs1).first);
  // The reasons for the first two files come from the key loader itself, so the test fixes the
  // sentence around them and not the loader's wording. The missing file's message is spelled out
  // in full.
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {encrypted, "The private key file cannot be used: " +
                      std::string(core::load_rsa_private_key(read_file(encrypted)).error()) + "."},
      {pkcs1, "The private key file cannot be used: " +
                  std::string(core::load_rsa_private_key(read_file(pkcs1)).error()) + "."},
      {zv::testing::own_temp_folder() + "/zv-snowflake-none.p8",
       "The private key file cannot be used: it could not be read (entity not found)."},
  };
  for (const auto& k : cases) {
    // Building the client succeeds even with an unusable key file; it is the sign-in that reads
    // the file and reports it.
    auto r = snowflake_login(*client({{"private_key_file", k.path}}));
    ASSERT_FALSE(r) << k.path;
    EXPECT_EQ(seen(r.error()).kind, ErrorKind::auth) << k.path;
    EXPECT_EQ(r.error().message, k.message);
    EXPECT_EQ(r.error().action,
              "Choose an unencrypted PKCS #8 key (.p8) whose public key is set on the user.");
  }
  // Without this, a loader that gave one reason for both files would pass the loop above
  // unnoticed.
  EXPECT_NE(cases[0].message, cases[1].message);
  // A refusal by the fake would be an auth error too. The empty transcript shows that the failure
  // came before any request.
  EXPECT_TRUE(requests("/session").empty());
  ::unlink(encrypted.c_str());
  ::unlink(pkcs1.c_str());
}

TEST_F(SnowflakeClientTest, StatementsBindTextAndNull) {
  start();
  auto c = client();
  ASSERT_TRUE(snowflake_login(*c));
  auto plain = snowflake_query(*c, "SELECT ID FROM ORDERS ORDER BY ID", {}, core::random_uuid());
  ASSERT_TRUE(plain) << seen(plain.error()).message;
  ASSERT_EQ(plain->rowtype.size(), 1u);
  EXPECT_EQ(plain->rowtype[0].name, "ID");
  EXPECT_EQ(plain->rowtype[0].type, "fixed");
  EXPECT_THAT(row_texts(*plain), ElementsAre("1", "2", "3"));
  const std::string rid = core::random_uuid();
  // The second parameter is absent, which means NULL. That differs from an empty text, and "? IS
  // NULL" makes the difference visible as true.
  auto bound =
      snowflake_query(*c, "SELECT ? AS A, ? IS NULL AS B, ? AS C", {"1", std::nullopt, "3"}, rid);
  ASSERT_TRUE(bound) << seen(bound.error()).message;
  EXPECT_THAT(row_texts(*bound), ElementsAre("1,true,3"));

  auto sent = requests("/queries/v1/query-request");
  ASSERT_EQ(sent.size(), 2u);
  // A statement without parameters has no "bindings" key at all, not an empty object.
  EXPECT_THAT(keys_of(*json::parse(sent[0].body)),
              ElementsAre("sqlText", "asyncExec", "sequenceId", "querySubmissionTime"));
  // Keys count from "1" and follow the order of the placeholders. The type is TEXT for the digits
  // and for the NULL alike, and NULL is sent as a JSON null.
  EXPECT_EQ(json::to_string(*json::parse(sent[1].body)->find("bindings")),
            R"({"1":{"type":"TEXT","value":"1"},"2":{"type":"TEXT","value":null},)"
            R"("3":{"type":"TEXT","value":"3"}})");
  // The caller's request id goes into the URL unchanged, and a later abort names the statement by
  // it.
  EXPECT_EQ(sent[1].target, "/queries/v1/query-request?requestId=" + rid);
  EXPECT_EQ(sent[1].header("Accept"), "application/snowflake");
  EXPECT_THAT(sent[1].header("Authorization").value_or(""),
              ::testing::StartsWith("Snowflake Token=\""));
}

TEST_F(SnowflakeClientTest, ATimestampBefore1970IsOneSignedDecimal) {
  start();
  auto c = client();
  ASSERT_TRUE(snowflake_login(*c));
  const char* sql =
      "SELECT TIMESTAMP '1969-12-31 23:59:59.75' AS T, TIMESTAMP '1969-12-31 23:59:47.75' AS U";
  const char* shown = "1969-12-31 23:59:59.750000000,1969-12-31 23:59:47.750000000";
  // The sign-in asked for ARROW, so the first answer carries base64 Arrow data. The ALTER SESSION
  // below turns the same session to JSON rows, and the same statement is read again that way.
  auto arrow = snowflake_query(*c, sql, {}, core::random_uuid());
  ASSERT_TRUE(arrow) << seen(arrow.error()).message;
  EXPECT_TRUE(arrow->rowset_base64);
  EXPECT_THAT(row_texts(*arrow), ElementsAre(shown));
  ASSERT_TRUE(snowflake_query(*c, "ALTER SESSION SET QUERY_RESULT_FORMAT = 'JSON'", {},
                              core::random_uuid()));
  auto r = snowflake_query(*c, sql, {}, core::random_uuid());
  ASSERT_TRUE(r) << seen(r.error()).message;
  ASSERT_TRUE(r->rowset);
  EXPECT_EQ(r->rowtype.at(0).type, "timestamp_ntz");
  const auto& row = r->rowset->at(0);
  // 23:59:59.75 is a quarter of a second before 1970, so the whole value is negative, with its
  // sign in front of a zero.
  EXPECT_EQ(row.at(0).as_string(), "-0.250000000");
  // Seconds are rounded down and the fraction stays positive: -0.25 is -1 plus 0.75. In the same
  // way 23:59:47.75 is -12.25 seconds, read as -13 plus 0.75. Cutting toward zero instead would
  // give the wrong second.
  EXPECT_EQ(parse_epoch_fraction(row.at(0).as_string()),
            std::make_pair(std::int64_t{-1}, 750000000U));
  EXPECT_EQ(parse_epoch_fraction(row.at(1).as_string()),
            std::make_pair(std::int64_t{-13}, 750000000U));
  EXPECT_THAT(row_texts(*r), ElementsAre(shown));
}

TEST_F(SnowflakeClientTest, ALargeResultIsReadPageByPageFromItsChunks) {
  // 5000 rows at 500 each make ten parts. The first comes inside the answer itself, which leaves
  // the nine chunks expected below.
  config_.chunk_rows = 500;
  config_.fixture_sql =
      "CREATE TABLE BIG AS SELECT i AS ID, 'row ' || i AS NAME FROM range(1, 5001) t(i);";
  start();
  auto c = client({}, core::SslMode::require, "127.0.0.1");
  ASSERT_TRUE(snowflake_login(*c));
  auto data = snowflake_query(*c, "SELECT ID, NAME FROM BIG ORDER BY ID", {}, core::random_uuid());
  ASSERT_TRUE(data) << seen(data.error()).message;
  EXPECT_EQ(data->chunks.size(), 9u);
  ASSERT_TRUE(data->qrmk);
  auto cursor = build_result_cursor(std::move(*data), std::nullopt, std::nullopt);
  ASSERT_TRUE(cursor);
  // The chunk headers and the key are read from the cursor, because the data they came in was
  // moved into it.
  const ChunkDownload download = [&](const Chunk& chunk) {
    return download_chunk(*c, chunk, cursor->chunk_headers, cursor->qrmk);
  };
  const ChunkParse parse = [&](std::string_view body) { return parse_chunk(*cursor, body); };
  std::int64_t expected = 1;
  bool more = true;
  while (more) {
    // 1200 is no multiple of 500, so pages end in the middle of a chunk. The running number in
    // `expected` would show a row lost, repeated or out of order at such a seam.
    auto page = next_page(*cursor, download, parse, 1200);
    ASSERT_TRUE(page) << seen(page.error()).message;
    for (const core::Row& row : page->rows) {
      ASSERT_EQ(row.size(), 2u);
      EXPECT_EQ(row[0], core::Cell::number(std::to_string(expected)));
      EXPECT_EQ(row[1], core::Cell::text("row " + std::to_string(expected)));
      ++expected;
    }
    more = page->has_more;
  }
  // The counter stands one past the last row, so 5001 means that all 5000 were seen.
  EXPECT_EQ(expected, 5001);
  // Downloads may overlap, but at most four may run at the same time.
  EXPECT_LE(fake_->storage_peak_in_flight(), 4);
  // Chunks come from storage and not from the session's endpoints, so the session token must not
  // travel with them.
  for (const auto& r : requests("/storage/")) EXPECT_FALSE(r.header("Authorization"));
  EXPECT_EQ(requests("/storage/").size(), 9u);
}

TEST_F(SnowflakeClientTest, ALongStatementIsPolledWithGrowingWaits) {
  start();
  auto c = client();
  std::vector<std::chrono::milliseconds> waits;
  // Set before the statement runs, so that the first wait is recorded too.
  c->on_poll_wait = [&](std::chrono::milliseconds w) { waits.push_back(w); };
  ASSERT_TRUE(snowflake_login(*c));
  auto r = snowflake_query(*c, "SELECT SYSTEM$WAIT(1.5)", {}, core::random_uuid());
  ASSERT_TRUE(r) << seen(r.error()).message;
  EXPECT_THAT(row_texts(*r), ElementsAre("waited 1 seconds"));
  // Waits of 250 and 500 ms add up to 750 ms, short of the 1.5 seconds the statement takes. A
  // third one, of 1000 ms, is therefore needed.
  ASSERT_GE(waits.size(), 3u);
  EXPECT_EQ(waits[0].count(), 250);
  EXPECT_EQ(waits[1].count(), 500);
  EXPECT_EQ(waits[2].count(), 1000);
  auto polls = requests("/queries/");
  std::size_t gets = 0;
  // The prefix also finds the POST that sent the statement; the GETs are the polls. There must be
  // as many of them as waits, so a wait comes before each poll.
  for (const auto& p : polls)
    if (p.method == "GET") {
      ++gets;
      EXPECT_THAT(p.path, ::testing::EndsWith("/result"));
      EXPECT_EQ(p.header("Accept"), "application/snowflake");
      EXPECT_TRUE(p.header("Authorization"));
    }
  EXPECT_EQ(gets, waits.size());
}

TEST_F(SnowflakeClientTest, AResultUrlOnAnotherHostIsNeverFollowed) {
  start();
  auto evil = testing::fake_http::Server::start({});
  ASSERT_TRUE(evil);
  // The other host is made reachable on purpose. If its name led nowhere, the empty transcript at
  // the end would prove nothing.
  extra_connect_.push_back("evil.example:443:127.0.0.1:" + std::to_string(evil->port()));
  auto c = client();
  ASSERT_TRUE(snowflake_login(*c));
  // Three ways off the account's host: a path with a double slash, which a browser reads as a
  // host, a full URL, and a line break that would add a header. None of them is one plain path.
  for (const char* url : {"//evil.example/x", "https://evil.example/x", "/x\r\nHost: evil"}) {
    std::string body;
    // The writer escapes the CR and LF, so the body stays valid JSON and the client gets the real
    // control characters after parsing.
    json::Writer(body)
        .begin_object()
        .key("data")
        .begin_object()
        .member("getResultUrl", url)
        .end_object()
        .member("code", "333334")
        .member("success", true)
        .end_object();
    fake_->script({.route = "query", .body = body});
    auto r = snowflake_query(*c, "SELECT 1", {}, core::random_uuid());
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(seen(r.error()).kind, ErrorKind::internal);
    EXPECT_EQ(r.error().message, "a running query returned no result URL");
  }
  EXPECT_TRUE(evil->transcript().empty());
  // Not even the account's own host may be polled with such a path, so no GET at all is expected.
  for (const auto& r : fake_->transcript()) EXPECT_NE(r.method, "GET") << r.target;
}

TEST_F(SnowflakeClientTest, AnExpiredSessionIsOpenedAgainOnce) {
  start();
  auto c = client();
  ASSERT_TRUE(snowflake_login(*c));
  ASSERT_TRUE(snowflake_query(*c, "CREATE TEMP TABLE T AS SELECT 1 AS X", {}, core::random_uuid()));
  // Moves the fake's clock past the life of the session token, without a wait in the test.
  fake_->advance_clock(std::chrono::hours(2));
  const std::string rid = core::random_uuid();
  auto r = snowflake_query(*c, "SELECT COUNT(*) FROM ORDERS", {}, rid);
  ASSERT_TRUE(r) << seen(r.error()).message;
  EXPECT_THAT(r->notices, ElementsAre(std::string(kSessionExpiredRenewed)));
  EXPECT_EQ(requests("/session/v1/login-request").size(), 2u);
  auto sent = requests("/queries/v1/query-request");
  // The three are the CREATE, the try that met the expired session, and its repeat. The repeat
  // keeps the request id, so its URL is the same, but it carries the new token.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].target, sent[2].target);
  EXPECT_NE(sent[1].header("Authorization"), sent[2].header("Authorization"));
  // The new session holds nothing of the old one.
  auto gone = snowflake_query(*c, "SELECT * FROM T", {}, core::random_uuid());
  ASSERT_FALSE(gone);
  EXPECT_EQ(seen(gone.error()).kind, ErrorKind::not_found);

  // A second expiry on the repeat is the answer.
  const std::string expired =
      R"({"data":null,"code":"390112","message":"Your session has expired. Please login again.","success":false})";
  // The expired answer is given twice: to the statement and to its repeat. One more sign-in makes
  // three in all, and there is no second renewal for the same statement.
  fake_->script({.route = "query", .body = expired, .times = 2});
  auto twice = snowflake_query(*c, "SELECT 1", {}, core::random_uuid());
  ASSERT_FALSE(twice);
  EXPECT_EQ(seen(twice.error()).code, "390112");
  EXPECT_EQ(requests("/session/v1/login-request").size(), 3u);

  // Inside the editor's transaction the statement is not repeated.
  fake_->script({.route = "query", .body = expired});
  QueryControl in_tx;
  in_tx.transaction_open = true;
  // Counted before the statement, so that exactly one more request shows that it was sent and not
  // repeated.
  const std::size_t before = requests("/queries/v1/query-request").size();
  auto held = snowflake_query(*c, "UPDATE ORDERS SET NOTE = 'x'", {}, core::random_uuid(), in_tx);
  ASSERT_FALSE(held);
  EXPECT_EQ(seen(held.error()).message, kSessionExpiredRolledBack);
  EXPECT_EQ(requests("/queries/v1/query-request").size(), before + 1);
}

TEST_F(SnowflakeClientTest, TheAbortStopsARunningStatement) {
  start();
  auto c = client();
  ASSERT_TRUE(snowflake_login(*c));
  const std::string sql = "SELECT SYSTEM$WAIT(30)";
  const std::string rid = core::random_uuid();
  // Empty until the thread stores its result. It is read only after the join, so it needs no lock.
  std::optional<core::Result<QueryData>> outcome;
  std::thread t([&] { outcome = snowflake_query(*c, sql, {}, rid); });
  // The abort must not overtake the statement, so the test waits until the fake has received it.
  while (requests("/queries/v1/query-request").empty())
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(snowflake_abort_request(*c, sql, rid));
  t.join();
  ASSERT_TRUE(outcome && !*outcome);
  EXPECT_EQ(seen(outcome->error()).kind, ErrorKind::cancelled);
  EXPECT_EQ(outcome->error().code, "000604");
  auto aborts = requests("/queries/v1/abort-request");
  ASSERT_EQ(aborts.size(), 1u);
  // The abort has a request id of its own in the URL. The one of the statement it is meant for
  // goes in the body.
  EXPECT_THAT(aborts[0].target, Not(HasSubstr(rid)));
  EXPECT_THAT(aborts[0].target, ::testing::StartsWith("/queries/v1/abort-request?requestId="));
  EXPECT_EQ(aborts[0].body, R"j({"sqlText":"SELECT SYSTEM$WAIT(30)","requestId":")j" + rid + "\"}");

  // A cancel from the caller ends the wait and stops the statement too.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  QueryControl control;
  control.cancel = flag;
  std::thread t2([&] { outcome = snowflake_query(*c, sql, {}, core::random_uuid(), control); });
  // The first statement is already in the transcript, so the second one is there when the count
  // reaches 2.
  while (requests("/queries/v1/query-request").size() < 2)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Raises the flag and also ends the work that carries it, where setting the flag alone would be
  // noticed at the next check. The test sends no abort itself, so the second one counted below is
  // the client's own.
  c->interrupt(flag);
  t2.join();
  ASSERT_TRUE(outcome && !*outcome);
  EXPECT_EQ(seen(outcome->error()).kind, ErrorKind::cancelled);
  EXPECT_EQ(requests("/queries/v1/abort-request").size(), 2u);

  // So does the deadline.
  auto late = snowflake_query(*c, sql, {}, core::random_uuid(),
                              QueryControl::within(std::chrono::milliseconds(300)));
  // The 300 ms run out long before the 30-second statement ends. Giving up is reported as a
  // timeout, not as a cancel, and still sends an abort, the third.
  ASSERT_FALSE(late);
  EXPECT_EQ(seen(late.error()).kind, ErrorKind::timeout);
  EXPECT_EQ(requests("/queries/v1/abort-request").size(), 3u);
}

TEST_F(SnowflakeClientTest, ErrorsOfTheFakeAndOfAnswersThatAreNoEnvelope) {
  start();
  auto c = client();
  ASSERT_TRUE(snowflake_login(*c));
  auto missing = snowflake_query(*c, "SELECT * FROM NO_SUCH_TABLE", {}, core::random_uuid());
  ASSERT_FALSE(missing);
  EXPECT_EQ(seen(missing.error()).kind, ErrorKind::not_found);
  EXPECT_EQ(missing.error().code, "002003");
  auto quoted =
      snowflake_query(*c, "SELECT CAST(? AS INTEGER)", {config_.password}, core::random_uuid());
  // The bound value is the password itself, and the server's message quotes the value it could not
  // cast. The client must put "***" in its place before the error leaves it.
  ASSERT_FALSE(quoted);
  EXPECT_EQ(seen(quoted.error()).code, "100038");
  EXPECT_THAT(quoted.error().message, HasSubstr("***"));
  EXPECT_THAT(quoted.error().message, Not(HasSubstr(config_.password)));

  // An empty body is no envelope, so the message has to be made from the HTTP status alone.
  fake_->script({.route = "query", .status = 503, .body = ""});
  auto empty = snowflake_query(*c, "SELECT 1", {}, core::random_uuid());
  ASSERT_FALSE(empty);
  EXPECT_EQ(seen(empty.error()).kind, ErrorKind::server);
  EXPECT_EQ(empty.error().message,
            "Unexpected answer from Snowflake (HTTP 503 Service Unavailable).");
  fake_->script(
      {.route = "login", .status = 403, .body = "<html>no</html>", .content_type = "text/html"});
  auto html = snowflake_login(*c);
  ASSERT_FALSE(html);
  EXPECT_EQ(seen(html.error()).kind, ErrorKind::auth);
  // The envelope reports success, but a token that is a number counts as no token.
  fake_->script({.route = "login", .body = R"({"success": true, "data": {"token": 5}})"});
  auto no_token = snowflake_login(*c);
  ASSERT_FALSE(no_token);
  EXPECT_EQ(seen(no_token.error()).message, "login returned no token");
  // The failed sign-ins left the session's token in place.
  EXPECT_TRUE(snowflake_query(*c, "SELECT 1", {}, core::random_uuid()));
  fake_->script({.route = "query", .body = R"({"success": true})"});
  auto no_data = snowflake_query(*c, "SELECT 1", {}, core::random_uuid());
  ASSERT_FALSE(no_data);
  EXPECT_EQ(seen(no_data.error()).kind, ErrorKind::internal);
  EXPECT_THAT(
      no_data.error().message,
      ::testing::StartsWith("unreadable result: invalid type: null, expected struct QueryData"));

  // Signing out when Snowflake is gone reports nothing and still closes the session.
  fake_.reset();
  (void)snowflake_logout(*c);
  // The sign-out could not reach the server, yet the token must be gone, so the client refuses
  // further use.
  auto closed = c->session_authorization();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message, "The session is closed.");
}

TEST_F(SnowflakeClientTest, TlsByDestination) {
  // The account host is verified whatever the mode: a certificate the run's
  // CA did not issue fails.
  config_.cert_file = testing::test_pki().self_signed_cert;
  config_.key_file = testing::test_pki().self_signed_key;
  start();
  // The mode is `require`, which on a loopback host accepts any certificate, as the next part
  // shows. For the account host the chain is checked all the same.
  auto account = client();
  auto r = snowflake_login(*account);
  ASSERT_FALSE(r);
  EXPECT_EQ(seen(r.error()).kind, ErrorKind::tls);

  // A loopback host under require only encrypts.
  auto local = client({}, core::SslMode::require, "127.0.0.1");
  EXPECT_FALSE(local->tls_verified());
  auto ok = snowflake_login(*local);
  EXPECT_TRUE(ok) << seen(ok.error()).message;
  (void)snowflake_logout(*local);
  // Stops this fake before the next one starts, since a certificate is read from the configuration
  // given at the start.
  fake_.reset();

  // verify-full checks the name.
  config_.cert_file = testing::test_pki().misnamed_cert;
  config_.key_file = testing::test_pki().misnamed_key;
  start();
  auto named = client({}, core::SslMode::verify_full, "127.0.0.1");
  EXPECT_TRUE(named->tls_verified());
  auto wrong = snowflake_login(*named);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(seen(wrong.error()).kind, ErrorKind::tls);
}

}  // namespace
}  // namespace zv::engines::snowflake
