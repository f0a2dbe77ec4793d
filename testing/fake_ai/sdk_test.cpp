// The providers' official SDKs (installed by scripts/install-deps into node/)
// drive the fake: if they accept its answers, so do the real services'
// clients, and the fake's wire forms are the providers' own.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "testing/fake_ai/fake_ai.h"
#include "testing/peers.h"
#include "testing/test_pki.h"

namespace zv::testing::fake_ai {
namespace {

TEST(FakeAiSdks, ChatStreamModelsAndAWrongKeyForEachProvider) {
  const std::string dir = ZV_FAKE_AI_NODE_DIR;
  if (!std::filesystem::exists(dir + "/node_modules/.zv-installed-lock")) {
    if (const char* req = std::getenv("ZV_REQUIRE_PEERS"); req && std::string(req) == "1")
      FAIL() << "the SDKs are not installed (scripts/install-deps)";
    GTEST_SKIP() << "the SDKs are not installed (scripts/install-deps)";
  }
  const auto& pki = test_pki();
  ASSERT_TRUE(pki.ok);
  const std::string key = "sk-sdk-proof-5f3a9c";
  std::string error;
  auto fake = FakeAi::start({key, pki.cert, pki.key}, &error);
  ASSERT_TRUE(fake) << error;
  const std::string cmd = "cd '" + dir + "' && NODE_EXTRA_CA_CERTS='" + pki.ca + "' ZV_AI_BASE='" +
                          fake->base_url() + "' ZV_AI_KEY='" + key + "' '" + node_binary() +
                          "' proof.mjs 2>&1";
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  const int status = pclose(pipe);
  std::string seen;
  for (const auto& r : fake->transcript()) {
    seen += r.method + " " + r.target + "\n";
    for (const auto& h : r.headers) seen += "  " + h.name + ": " + h.value + "\n";
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out << seen;
  EXPECT_NE(out.find("ok"), std::string::npos) << out;
  // The Anthropic SDK sent its version header; Gemini's streamed on its own path.
  bool anthropic = false, gemini_stream = false;
  for (const auto& r : fake->transcript()) {
    if (r.header("anthropic-version")) anthropic = true;
    if (r.path.ends_with(":streamGenerateContent")) gemini_stream = true;
  }
  EXPECT_TRUE(anthropic);
  EXPECT_TRUE(gemini_stream);
}

}  // namespace
}  // namespace zv::testing::fake_ai
