#include "testing/fake_dynamodb/fake_dynamodb.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "testing/test_pki.h"

namespace zv::testing::fake_dynamodb {
namespace {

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
      "' ZV_KEY_ID=AKIDFAKE ZV_SECRET=sdk-secret-for-tests '" + node_binary() + "' proof.mjs 2>&1";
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

INSTANTIATE_TEST_SUITE_P(Stores, FakeDynamoOfficialClient, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "dynalite" : "memory"; });

}  // namespace
}  // namespace zv::testing::fake_dynamodb
