#include "testing/fake_dynamodb/fake_dynamodb.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/json/json.h"
#include "testing/fake_dynamodb/partiql.h"
#include "testing/own_temp.h"
#include "testing/test_pki.h"

namespace zv::testing::fake_dynamodb {
namespace {

std::string fmt_key(int i) {
  std::string s = std::to_string(i);
  return "k" + std::string(4 - s.size(), '0') + s;
}

// The suite's get-vanilla request, as it arrived.
SignedParts get_vanilla(std::string signature) {
  SignedParts r;
  r.method = "GET";
  r.path = "/";
  r.headers = {{"Host", "example.amazonaws.com"},
               {"X-Amz-Date", "20150830T123600Z"},
               {"Authorization",
                "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
                "SignedHeaders=host;x-amz-date, Signature=" +
                    signature}};
  return r;
}

TEST(FakeDynamoSignature, ChecksTheSuiteCase) {
  constexpr std::string_view kSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
  EXPECT_EQ(check_signature(
                get_vanilla("5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"),
                kSecret, "service"),
            std::nullopt);
  auto changed = check_signature(
      get_vanilla("5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf30"), kSecret,
      "service");
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(changed->first, "InvalidSignatureException");
  SignedParts other_date =
      get_vanilla("5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
  other_date.headers[1].value = "20150830T123601Z";
  EXPECT_TRUE(check_signature(other_date, kSecret, "service").has_value());
}

// Pages resume after the last key answered: every matching item comes once,
// in key order, even when items come and go between pages.
TEST(FakeDynamoPartiql, PagesResumeAfterTheLastKeyAnswered) {
  namespace json = core::json;
  Tables tables;
  Table& t = tables["t"];
  t.name = "t";
  t.partition_key = "pk";
  t.partition_type = "S";
  auto put = [&](int i) {
    const std::string key = fmt_key(i);
    t.items[key] = json::Value::object(
        {{"pk", json::Value::object({{"S", json::Value::string(key)}})},
         {"odd", json::Value::object({{"BOOL", json::Value::boolean(i % 2 == 1)}})}});
  };
  for (int i = 0; i < 100; ++i) put(i);
  struct Case {
    std::string statement;
    std::size_t take;
    std::size_t expected;
  };
  const Case cases[] = {
      {R"(SELECT * FROM "t")", 7, 100},
      {R"(SELECT * FROM "t")", 100, 100},
      {R"(SELECT * FROM "t")", 1000, 100},
      {R"(SELECT pk FROM "t" WHERE odd = true)", 9, 50},
  };
  for (const Case& c : cases) {
    std::vector<std::string> seen;
    Window w{std::nullopt, c.take, false, {}};
    for (;;) {
      auto r = run_statement(tables, c.statement, {}, &w);
      ASSERT_TRUE(r) << r.error().message;
      ASSERT_LE(r->size(), c.take);
      for (const auto& item : *r) seen.push_back(item.find("pk")->find("S")->as_string());
      if (!w.more) break;
      EXPECT_EQ(w.last, seen.back());
      w = Window{w.last, c.take, false, {}};
    }
    EXPECT_EQ(seen.size(), c.expected) << c.statement << " " << c.take;
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
  }
  // An item removed before the resume point and one added after it.
  Window w{std::nullopt, 10, false, {}};
  auto first = run_statement(tables, R"(SELECT * FROM "t")", {}, &w);
  ASSERT_TRUE(first && w.more);
  t.items.erase(fmt_key(3));
  t.items.erase(w.last);
  put(150);
  Window next{w.last, 1000, false, {}};
  auto rest = run_statement(tables, R"(SELECT * FROM "t")", {}, &next);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->size(), 91u);  // items 10..99 and 150
  EXPECT_FALSE(next.more);
}

// A write names its one item by equalities on the whole key, whatever the
// table holds; the rest of its WHERE clause is its condition.
TEST(FakeDynamoPartiql, WritesNameTheWholeKeyAndMeetTheirCondition) {
  namespace json = core::json;
  Tables tables;
  Table& t = tables["t"];
  t.name = "t";
  t.partition_key = "pk";
  t.sort_key = "sk";
  t.sort_type = "N";
  const auto item = [](std::string_view text) { return *json::parse(text); };
  t.items[*t.key_of(item(R"({"pk":{"S":"a"},"sk":{"N":"1"}})"))] =
      item(R"({"pk":{"S":"a"},"sk":{"N":"1"},"v":{"N":"1"}})");
  const std::string whole_key =
      "Where clause does not contain a mandatory equality on all key attributes";
  const struct {
    std::string statement;
    std::string params;  // a JSON array
    std::string error;   // the service's type and message; empty: it runs
  } cases[] = {
      {"UPDATE t SET v = 2 WHERE pk = 'a'", "[]", "ValidationException " + whole_key},
      {"DELETE FROM t WHERE pk = 'a'", "[]", "ValidationException " + whole_key},
      {"UPDATE t SET v = 2 WHERE pk = 'a' AND sk >= 1", "[]", "ValidationException " + whole_key},
      {"UPDATE t SET v = 2 WHERE pk = 'a' OR sk = 1", "[]", "ValidationException " + whole_key},
      {"UPDATE t SET v = 2 WHERE NOT (sk <> 1) AND pk = 'a'", "[]",
       "ValidationException " + whole_key},
      {"UPDATE t SET v = 2 WHERE pk = ? AND sk = ?", R"([{"S":"a"},{"N":1}])",
       "ValidationException One or more parameter values were invalid: Missing the key in the "
       "item"},
      {"UPDATE t SET v = 2 WHERE pk = 'b' AND sk = 1", "[]",
       "ConditionalCheckFailedException The conditional request failed"},
      {"UPDATE t SET v = 2 WHERE pk = 'a' AND sk = 1 AND v = 9", "[]",
       "ConditionalCheckFailedException The conditional request failed"},
      {"DELETE FROM t WHERE pk = 'a' AND sk = 1 AND v = 9", "[]",
       "ConditionalCheckFailedException The conditional request failed"},
      {"DELETE FROM t WHERE pk = 'b' AND sk = 1", "[]", ""},
      {"UPDATE t SET v = 2 WHERE (sk = 1 AND pk = ?)", R"([{"S":"a"}])", ""},
  };
  for (const auto& c : cases) {
    auto r = run_statement(tables, c.statement, json::parse(c.params)->items());
    EXPECT_EQ(r ? "" : r.error().type + " " + r.error().message, c.error) << c.statement;
  }
  ASSERT_EQ(t.items.size(), 1u);
  EXPECT_EQ(json::to_string(t.items.begin()->second),
            R"({"pk":{"S":"a"},"sk":{"N":"1"},"v":{"N":"2"}})");
}

std::string node_binary() {
  for (const char* p : {ZV_FAKE_DYNAMODB_CLIENT_DIR "/../../../.tools/node/bin/node",
                        "/usr/bin/node", "/usr/local/bin/node"}) {
    if (std::filesystem::exists(p)) return p;
  }
  return "node";
}

// The official client, unmodified, with the fake as its endpoint: its
// signatures pass, a wrong secret is refused, and what it writes reads back;
// once with the tables in memory and once held by dynalite.
class FakeDynamoOfficialClient : public ::testing::TestWithParam<bool> {};

TEST_P(FakeDynamoOfficialClient, DrivesTheFake) {
  const std::string dir = ZV_FAKE_DYNAMODB_CLIENT_DIR;
  if (!std::filesystem::exists(dir + "/node_modules/@aws-sdk/client-dynamodb") ||
      !std::filesystem::exists(dir + "/node_modules/dynalite/cli.js")) {
    if (const char* req = std::getenv("ZV_REQUIRE_PEERS"); req && std::string(req) == "1")
      FAIL() << "the client's packages are not installed (scripts/install-deps)";
    GTEST_SKIP() << "the client's packages are not installed (scripts/install-deps)";
  }
  const auto& pki = test_pki();
  ASSERT_TRUE(pki.ok);
  Config config;
  config.secret_access_key = "sdk-secret-for-tests";
  config.cert_file = pki.cert;
  config.key_file = pki.key;
  config.page_items = 3;
  if (GetParam()) {
    config.dynalite_dir = dir;
    config.node = node_binary();
  }
  std::string error;
  auto fake = FakeDynamo::start(config, &error);
  ASSERT_TRUE(fake) << error;
  const std::string cmd =
      "cd '" + dir + "' && NODE_EXTRA_CA_CERTS='" + pki.ca + "' ZV_ENDPOINT='" + fake->base_url() +
      "' ZV_KEY_ID=AKIDFAKE ZV_SECRET=sdk-secret-for-tests ZV_STORE=" +
      (GetParam() ? "dynalite" : "memory") + " '" + node_binary() + "' proof.mjs 2>&1";
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  const int status = pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_NE(out.find("ok"), std::string::npos) << out;
  const auto items = fake->items("sdk_items");
  ASSERT_EQ(items.size(), 8u);
  EXPECT_EQ(items[0], R"({"pk":{"S":"k0"},"n":{"N":"0"}})");
}

// A SELECT paged through dynalite reads the store once, for its first page,
// and only the table it names; the later pages come from what that read kept.
TEST(FakeDynamoOverDynalite, PagesReadTheStoreOnce) {
  const std::string dir = ZV_FAKE_DYNAMODB_CLIENT_DIR;
  if (!std::filesystem::exists(dir + "/node_modules/@aws-sdk/client-dynamodb") ||
      !std::filesystem::exists(dir + "/node_modules/dynalite/cli.js")) {
    if (const char* req = std::getenv("ZV_REQUIRE_PEERS"); req && std::string(req) == "1")
      FAIL() << "the client's packages are not installed (scripts/install-deps)";
    GTEST_SKIP() << "the client's packages are not installed (scripts/install-deps)";
  }
  Config config;
  config.secret_access_key = "sdk-secret-for-tests";
  config.dynalite_dir = dir;
  config.node = node_binary();
  std::string error;
  auto fake = FakeDynamo::start(config, &error);
  ASSERT_TRUE(fake) << error;
  const std::string cmd = "cd '" + dir + "' && ZV_ENDPOINT='" + fake->base_url() +
                          "' ZV_KEY_ID=AKIDFAKE ZV_SECRET=sdk-secret-for-tests '" + node_binary() +
                          "' paging.mjs 2>&1";
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  const int status = pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_EQ(fake->store_scans(), 1u);
}

// A program that takes the port named on a command line before the program
// started with it can bind it: dynalite still starts, on a port it bound.
TEST(FakeDynamoOverDynalite, TakesNoPortItHasNotBound) {
  const std::string dir = ZV_FAKE_DYNAMODB_CLIENT_DIR;
  if (!std::filesystem::exists(dir + "/node_modules/dynalite/cli.js")) {
    if (const char* req = std::getenv("ZV_REQUIRE_PEERS"); req && std::string(req) == "1")
      FAIL() << "dynalite is not installed (scripts/install-deps)";
    GTEST_SKIP() << "dynalite is not installed (scripts/install-deps)";
  }
  const std::string folder = own_temp_folder();
  ASSERT_FALSE(folder.empty());
  const std::string squat = folder + "/squat.cjs";
  const std::string node = folder + "/node";
  {
    std::ofstream js(squat);
    js << "const i = process.argv.indexOf('--port');\n"
          "require('net').createServer().listen(+process.argv[i + 1], '127.0.0.1', () => {\n"
          "  process.argv.splice(1, 1);\n"
          "  require(process.argv[1]);\n"
          "});\n";
    std::ofstream sh(node);
    sh << "#!/bin/sh\ncase \" $* \" in *\" --port \"*) exec '" << node_binary() << "' '" << squat
       << "' \"$@\" ;; esac\nexec '" << node_binary() << "' \"$@\"\n";
  }
  ASSERT_EQ(::chmod(node.c_str(), 0700), 0);
  Config config;
  config.secret_access_key = "fake-secret-for-tests";
  config.dynalite_dir = dir;
  config.node = node;
  std::string error;
  auto fake = FakeDynamo::start(config, &error);
  ASSERT_TRUE(fake) << error;
}

INSTANTIATE_TEST_SUITE_P(Stores, FakeDynamoOfficialClient, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "dynalite" : "memory"; });

}  // namespace
}  // namespace zv::testing::fake_dynamodb
