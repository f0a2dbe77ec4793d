#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "testing/fake_neo4j/fake_neo4j.h"
#include "testing/peers.h"
#include "testing/test_pki.h"

namespace zv::testing::fake_neo4j {
namespace {

namespace fs = std::filesystem;

// The official Query API client against the fake over TLS: what it reads back
// is what the graph holds.
TEST(FakeNeo4jClient, TypesGraphTransactionsAndErrors) {
  const fs::path client = ZV_FAKE_NEO4J_CLIENT_DIR;
  ASSERT_TRUE(fs::exists(client / "node_modules/@neo4j-labs/experimental-query-api-wrapper"))
      << "the Query API client is not installed in " << client << ": run scripts/install-deps";
  const TestPki& pki = test_pki();
  ASSERT_TRUE(pki.ok);
  Options options;
  options.user = "zv";
  options.password = "pw-for-this-test";
  options.cert_file = pki.cert;
  options.key_file = pki.key;
  auto fake = FakeNeo4j::start(options);
  ASSERT_TRUE(fake);

  const std::string cmd = "cd '" + client.string() +
                          "' && ZV_NEO4J_URL=https://127.0.0.1:" + std::to_string(fake->port()) +
                          " ZV_NEO4J_USER=zv ZV_NEO4J_PASSWORD=" + options.password +
                          " NODE_EXTRA_CA_CERTS='" + pki.ca + "' '" + node_binary() +
                          "' --import ./register.mjs proof.mjs 2>&1";
  std::string text = run_capture(cmd);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const std::string log = text;
  text = text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
  const auto got = nlohmann::json::parse(text, nullptr, false);
  ASSERT_FALSE(got.is_discarded()) << log;
  ASSERT_FALSE(got.contains("failed")) << text;
  using nlohmann::json;
  json typed = got["typed"];
  typed.erase("d");
  EXPECT_EQ(typed, json::parse(R"({"i": 42, "f": 1.5, "s": "h\u00e9llo", "l": [1, "two"],
      "m": {"k": "v"}, "p": 7})"))
      << text;
  EXPECT_TRUE(got["typed"]["d"].is_string() &&
              got["typed"]["d"].get<std::string>().find("2024") != std::string::npos)
      << text;
  EXPECT_EQ(got["graph"], json::parse(R"([[{"labels": ["FromClient"], "properties": {"name": "a"}},
      {"type": "LINKS", "properties": {"w": 3}},
      {"labels": ["FromClient"], "properties": {"name": "b"}}]])"))
      << text;
  EXPECT_EQ(got["transactions"], json::parse(R"({"committed": 1, "rolled_back": 0})")) << text;
  EXPECT_EQ(got["merged"], json::parse(R"(["other", "transaction"])")) << text;
  EXPECT_EQ(got["quoted"], json::parse(R"([["Odd`Label"], ["odd`key"]])")) << text;
  EXPECT_EQ(got["error"],
            json::parse(R"({"code": "Neo.ClientError.Statement.SyntaxError", "offset": "10"})"))
      << text;
  EXPECT_EQ(got["indexes"],
            json::parse(R"([["from_client_name", "RANGE", ["FromClient"], ["name"], null],
      ["from_client_id", "RANGE", ["FromClient"], ["id"], "from_client_id"]])"))
      << text;
  EXPECT_EQ(fake->open_transactions(), 0u);
  // The client's writes are in the graph itself.
  EXPECT_NE(fake->run("neo4j", "MATCH (n:FromClient {name: 'b'}) RETURN n.name").find("\"b\""),
            std::string::npos);
}

}  // namespace
}  // namespace zv::testing::fake_neo4j
