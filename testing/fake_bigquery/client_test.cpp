// The fake is protocol-true when the official Node.js client, unmodified,
// reads its catalog as the model holds it; the token endpoint is checked with
// the run's key and the grants Google defines.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <curl/curl.h>

#include "core/json/json.h"
#include "testing/fake_bigquery/fake_bigquery.h"
#include "testing/peers.h"
#include "testing/test_pki.h"

namespace zv::testing::fake_bigquery {
namespace {

namespace json = core::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::unique_ptr<FakeBigQuery> start_tls(std::string preset = {}) {
  const TestPki& pki = test_pki();
  if (!pki.ok) return nullptr;
  Config c;
  c.cert_file = pki.cert;
  c.key_file = pki.key;
  c.preset_token = std::move(preset);
  return FakeBigQuery::start(c);
}

TEST(FakeBigQueryClient, TheOfficialClientReadsTheModel) {
  auto fake = start_tls("preset-check-token");
  ASSERT_TRUE(fake);
  const std::string dir = ZV_FAKE_BIGQUERY_NODE_DIR;
  ::setenv("FAKE_TOKEN", "preset-check-token", 1);
  ::setenv("FAKE_PROJECT", fake->project().c_str(), 1);
  ::setenv("FAKE_ENDPOINT", fake->base_url().c_str(), 1);
  ::setenv("NODE_EXTRA_CA_CERTS", test_pki().ca.c_str(), 1);
  const std::string out =
      run_capture("cd '" + dir + "' && '" + node_binary() + "' client_check.mjs 2>&1");
  auto v = json::parse(out);
  ASSERT_TRUE(v && v->is_object()) << out;
  ASSERT_EQ(v->find("error"), nullptr) << out;
  EXPECT_EQ(json::to_string(*v->find("datasets")), R"(["zv_empty","zv_sales"])");
  EXPECT_EQ(json::to_string(*v->find("tables")),
            R"([["big_orders","VIEW"],["customers","TABLE"],["orders","TABLE"]])");
  ASSERT_NE(v->find("orders"), nullptr) << out;
  const json::Value& orders = *v->find("orders");
  EXPECT_EQ(orders.find("numRows")->as_string(), "3");
  EXPECT_EQ(
      json::to_string(*orders.find("fields")),
      R"([{"name":"id","type":"INTEGER","mode":"REQUIRED"},)"
      R"({"name":"customer","type":"RECORD","mode":"NULLABLE","fields":[)"
      R"({"name":"name","type":"STRING","mode":"NULLABLE"},{"name":"city","type":"STRING","mode":"NULLABLE"}]},)"
      R"({"name":"tags","type":"STRING","mode":"REPEATED"},)"
      R"({"name":"amount","type":"NUMERIC","mode":"NULLABLE","precision":"10","scale":"2"},)"
      R"({"name":"placed_at","type":"TIMESTAMP","mode":"NULLABLE"},)"
      R"({"name":"note","type":"STRING","mode":"NULLABLE"}])");
  ASSERT_NE(v->find("rows"), nullptr) << out;
  EXPECT_EQ(json::to_string(*v->find("rows")),
            R"([[2,null,"2024-02-03T04:05:06.000Z"],[3,"third","2024-03-04T05:06:07.000Z"]])");
  ASSERT_NE(v->find("missing"), nullptr) << out;
  EXPECT_EQ(json::to_string(*v->find("missing")), "404") << out;
}

// A POST of `form` to the token endpoint with the run's CA; the answer body.
std::string post_token(const FakeBigQuery& fake, const std::string& form, long* status) {
  CURL* h = curl_easy_init();
  std::string body;
  curl_easy_setopt(h, CURLOPT_URL, fake.token_uri().c_str());
  curl_easy_setopt(h, CURLOPT_CAINFO, test_pki().ca.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, form.c_str());
  curl_easy_setopt(
      h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* out) {
        static_cast<std::string*>(out)->append(p, s * n);
        return s * n;
      });
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, status);
  curl_easy_cleanup(h);
  return body;
}

TEST(FakeBigQueryToken, RefusesWhatGoogleRefuses) {
  auto fake = start_tls();
  ASSERT_TRUE(fake);
  const struct {
    std::string form;
    std::string refusal;
  } cases[] = {
      {"grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=a.b.c",
       "signature"},
      {"grant_type=refresh_token&client_id=x&client_secret=y&refresh_token=z", "client"},
      {"grant_type=refresh_token&refresh_token=z&client_id=x&client_secret=y", "form pairs"},
      {"grant_type=password", "grant type"},
  };
  for (const auto& c : cases) {
    long status = 0;
    const std::string body = post_token(*fake, c.form, &status);
    EXPECT_GE(status, 400) << c.form;
    EXPECT_THAT(body, HasSubstr("\"error\"")) << c.form;
    EXPECT_EQ(fake->last_token_refusal(), c.refusal) << c.form;
  }
  EXPECT_EQ(fake->tokens_issued(), 0u);
}

}  // namespace
}  // namespace zv::testing::fake_bigquery
