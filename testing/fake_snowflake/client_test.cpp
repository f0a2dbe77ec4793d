// The fake is protocol-true when the official Node.js client, unmodified,
// signs in by password and by key pair, binds, polls, runs a statement beside
// one that waits, cancels, reads an error code and a result past its storage
// chunks, and meets Snowflake's own types, functions, SHOW, MERGE counts and
// refusals; apache-arrow reads its Arrow answers; and a transaction's
// table lock makes another transaction's update of that table wait.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "core/json/json.h"
#include "testing/fake_snowflake/fake_snowflake.h"
#include "testing/peers.h"
#include "testing/test_pki.h"

namespace zv::testing::fake_snowflake {
namespace {

namespace json = core::json;
using ::testing::Contains;
using ::testing::HasSubstr;

// A fresh RSA key: the PKCS #8 private PEM and the public PEM.
std::pair<std::string, std::string> rsa_key() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  const auto pem = [&](bool priv) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (priv)
      PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    else
      PEM_write_bio_PUBKEY(bio, key);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
  };
  auto out = std::make_pair(pem(true), pem(false));
  EVP_PKEY_free(key);
  return out;
}

TEST(FakeSnowflakeClient, TheOfficialClientSignsInQueriesPollsAndCancels) {
  const TestPki& pki = test_pki();
  ASSERT_TRUE(pki.ok);
  const auto [private_pem, public_pem] = rsa_key();
  // Per process: two runs of this test at once would sign with each other's key.
  const std::string key_file =
      ::testing::TempDir() + "zv-fake-snowflake-key-" + std::to_string(::getpid()) + ".p8";
  {
    std::ofstream(key_file) << private_pem;
    ::chmod(key_file.c_str(), 0600);
  }
  Config c;
  c.cert_file = pki.cert;
  c.key_file = pki.key;
  c.password = "pw-client-check";
  c.public_key_pem = public_pem;
  c.running_after = std::chrono::milliseconds(100);
  auto fake = FakeSnowflake::start(c);
  ASSERT_TRUE(fake);

  ::setenv("FAKE_URL", fake->base_url().c_str(), 1);
  ::setenv("FAKE_USER", "jsmith", 1);
  ::setenv("FAKE_PASSWORD", c.password.c_str(), 1);
  ::setenv("FAKE_KEY_FILE", key_file.c_str(), 1);
  ::setenv("NODE_EXTRA_CA_CERTS", pki.ca.c_str(), 1);
  ::setenv("NODE_NO_WARNINGS", "1", 1);
  const std::string dir = ZV_FAKE_SNOWFLAKE_NODE_DIR;
  const std::string out =
      run_capture("cd '" + dir + "' && '" + node_binary() + "' client_check.mjs 2>&1");
  ::unlink(key_file.c_str());
  auto v = json::parse(out);
  ASSERT_TRUE(v && v->is_object()) << out << fake->last_login_refusal();
  ASSERT_EQ(v->find("error"), nullptr) << out << " " << fake->last_login_refusal();
  EXPECT_EQ(json::to_string(*v->find("who")), R"([{"U":"JSMITH","V":"8.40.1"}])");
  EXPECT_EQ(json::to_string(*v->find("bound")),
            R"([{"ID":1,"CUSTOMER":"Ada"},{"ID":3,"CUSTOMER":"Edsger"}])");
  EXPECT_EQ(json::to_string(*v->find("waited")), R"j([{"SYSTEM$WAIT(1)":"waited 1 seconds"}])j");
  EXPECT_EQ(json::to_string(*v->find("beside")), R"([{"N":2}])");
  EXPECT_EQ(json::to_string(*v->find("cancelled")), R"("000604")");
  EXPECT_EQ(json::to_string(*v->find("missing")), R"("002003")");
  EXPECT_EQ(json::to_string(*v->find("keypair")), R"([{"N":3}])");
  // NUMBER is NUMBER(38,0), IFF and PARSE_JSON run, LIKE matches without
  // regard to case, a MERGE answers a count per action, and a text longer
  // than its column is Snowflake's 100074.
  EXPECT_EQ(json::to_string(*v->find("typed")), R"([{"number of rows inserted":1}])");
  EXPECT_EQ(json::to_string(*v->find("iff")),
            R"([{"W":"two","ID":2,"SEEN":"2024-01-02T03:04:05.000Z"}])");
  EXPECT_EQ(json::to_string(*v->find("shown")), R"(["STRICT_T"])");
  EXPECT_EQ(json::to_string(*v->find("merged")),
            R"([{"number of rows inserted":1,"number of rows updated":1}])");
  EXPECT_EQ(json::to_string(*v->find("tooLong")),
            R"({"code":"100074","message":"String 'abcdef' is too long and would be truncated"})");
  // Past the first 1000 rows the client reads the storage chunks too.
  EXPECT_EQ(json::to_string(*v->find("chunked")),
            R"({"rows":2500,"last":{"N":2499,"S":"row 2499"}})");

  EXPECT_EQ(json::to_string(*v->find("strict")),
            R"({"tables":["SDK_KEYED"],"rows":[[1,0.30000000000000004,"2024-01-02T03:04:05.000Z",)"
            R"("2024-01-02T03:04:05.000Z","a"],[1,0.6000000000000001,null,null,"b"]],)"
            R"("quoted":{"code":"002003","message":"SQL compilation error:\nObject '\"sdk_keyed\"' )"
            R"(does not exist or not authorized."},"uuid":{"code":"002040","message":"SQL )"
            R"(compilation error:\nUnsupported data type 'UUID'."},"uuidText":36})");

  EXPECT_EQ(json::to_string(*v->find("ranges")),
            R"({"date":{"code":"100040","message":"Date '10000-01-01' is not recognized"},)"
            R"("wide":[{"number of rows inserted":1}],)"
            R"("read":[{"N":"123456789012345678901234567890"}],)"
            R"("made":{"code":"100040","message":"Date '10000-01-01' is not recognized"},)"
            R"("zero":{"code":"100051","message":"Division by zero"},"bound":[{"Q":0.25}]})");

  EXPECT_EQ(json::to_string(*v->find("transaction")),
            R"({"refused":"100038","kept":[1,3],"time":[{"number of rows updated":1}],)"
            R"("read":[{"T":"10:11:12"}]})");

  // apache-arrow reads the fake's Arrow rowset and chunks in Snowflake's encodings.
  const json::Value* arrow = v->find("arrow");
  ASSERT_NE(arrow, nullptr) << out;
  EXPECT_EQ(json::to_string(*arrow->find("format")), R"("arrow")");
  EXPECT_EQ(json::to_string(*arrow->find("chunks")), "2");
  EXPECT_EQ(json::to_string(*arrow->find("rows")), "2500");
  EXPECT_EQ(json::to_string(*arrow->find("nulls")), "500");
  EXPECT_EQ(json::to_string(*arrow->find("ordered")), "true");
  EXPECT_EQ(json::to_string(*arrow->find("fields")),
            R"(["ID:Int16","AMOUNT:Int32","BIG:Decimal[38e0]","NAME:Utf8",)"
            R"("TS:Struct<{epoch:Int64, fraction:Int32}>","D:Date32<DAY>","EVEN:Bool",)"
            R"("R:Float64","MAYBE:Utf8","B:Binary"])");
  EXPECT_EQ(json::to_string(*arrow->find("sample")),
            R"({"ID":7,"AMOUNT":17500,"BIG":"\"700000000000000000000\"","NAME":"row 7",)"
            R"("TS":{"epoch":"1700000007","fraction":500000000},"D":1700524800000,)"
            R"("EVEN":false,"R":0.875,"MAYBE":"x","B":{"0":97,"1":98}})");

  std::vector<std::string> seen;
  for (const auto& r : fake->transcript()) seen.push_back(r.method + " " + r.path);
  EXPECT_THAT(seen, Contains(::testing::MatchesRegex("GET /queries/.*/result")));
  EXPECT_THAT(seen, Contains(::testing::MatchesRegex("POST /queries/.*abort-request")));
  EXPECT_THAT(seen, Contains("POST /session"));
  EXPECT_EQ(fake->sessions_open(), 0u);
  EXPECT_THAT(fake->last_jwt_claims(), HasSubstr("\"sub\":\"XY12345.JSMITH\""));
}

// A transaction's UPDATE locks its table: a write of another table goes at
// once, another transaction's update of another row of it waits until the
// holder commits and then saves, an abort-request ends such a wait with
// 000604 and the session's LOCK_TIMEOUT with 000625, neither writing.
TEST(FakeSnowflakeClient, AnUpdateWaitsForItsTablesLock) {
  const TestPki& pki = test_pki();
  ASSERT_TRUE(pki.ok);
  Config c;
  c.cert_file = pki.cert;
  c.key_file = pki.key;
  c.password = "pw-locks-check";
  c.running_after = std::chrono::milliseconds(100);
  auto fake = FakeSnowflake::start(c);
  ASSERT_TRUE(fake);
  ::setenv("FAKE_URL", fake->base_url().c_str(), 1);
  ::setenv("FAKE_USER", "jsmith", 1);
  ::setenv("FAKE_PASSWORD", c.password.c_str(), 1);
  ::setenv("NODE_EXTRA_CA_CERTS", pki.ca.c_str(), 1);
  ::setenv("NODE_NO_WARNINGS", "1", 1);
  const std::string dir = ZV_FAKE_SNOWFLAKE_NODE_DIR;
  const std::string out =
      run_capture("cd '" + dir + "' && '" + node_binary() + "' locks_check.mjs 2>&1");
  auto v = json::parse(out);
  ASSERT_TRUE(v && v->is_object()) << out;
  ASSERT_EQ(v->find("error"), nullptr) << out;
  const auto field = [&](const char* name) {
    const json::Value* f = v->find(name);
    return f ? json::to_string(*f) : std::string("(absent)");
  };
  EXPECT_EQ(field("held"), R"({"rows":[{"number of rows updated":1}]})") << out;
  EXPECT_EQ(field("otherTable"), R"({"rows":[{"number of rows updated":1}]})") << out;
  EXPECT_EQ(field("waitingListed"), "true") << out;
  EXPECT_EQ(field("settledWhileHeld"), "false") << out;
  EXPECT_EQ(field("afterCommit"), R"({"rows":[{"number of rows updated":1}]})") << out;
  EXPECT_THAT(field("saverCommit"), HasSubstr("rows")) << out;
  EXPECT_EQ(field("cancelListed"), "true") << out;
  EXPECT_EQ(field("cancelled"), R"("000604")") << out;
  EXPECT_THAT(field("setTimeout"), HasSubstr("rows")) << out;
  EXPECT_THAT(field("timedOut"), HasSubstr(R"("code":"000625")")) << out;
  EXPECT_THAT(field("timedOut"), HasSubstr("has locked table 'LOCK_A' in transaction")) << out;
  EXPECT_EQ(field("rows"), R"({"rows":[{"ID":1,"V":"held"},{"ID":2,"V":"grid"}]})") << out;
}

}  // namespace
}  // namespace zv::testing::fake_snowflake
