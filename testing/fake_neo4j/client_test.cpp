#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>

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
  EXPECT_EQ(got["bad_date"], "Neo.ClientError.Statement.ArgumentError") << text;
  EXPECT_EQ(got["sizes"], json::parse("[1, 2]")) << text;
  EXPECT_EQ(got["indexes"],
            json::parse(R"([["from_client_name", "RANGE", ["FromClient"], ["name"], null],
      ["from_client_id", "RANGE", ["FromClient"], ["id"], "from_client_id"]])"))
      << text;
  EXPECT_EQ(fake->open_transactions(), 0u);
  // The client's writes are in the graph itself.
  EXPECT_NE(fake->run("neo4j", "MATCH (n:FromClient {name: 'b'}) RETURN n.name").find("\"b\""),
            std::string::npos);
}

// What proof.mjs in `mode` reports against `fake` (TLS, user zv); `log` gets
// all it printed.
nlohmann::json run_proof(const FakeNeo4j& fake, const std::string& password,
                         const std::string& mode, std::string* log) {
  const TestPki& pki = test_pki();
  const std::string cmd = "cd '" ZV_FAKE_NEO4J_CLIENT_DIR "' && ZV_NEO4J_URL=https://127.0.0.1:" +
                          std::to_string(fake.port()) +
                          " ZV_NEO4J_USER=zv ZV_NEO4J_PASSWORD=" + password +
                          " NODE_EXTRA_CA_CERTS='" + pki.ca + "' '" + node_binary() +
                          "' --import ./register.mjs proof.mjs " + mode + " 2>&1";
  std::string text = run_capture(cmd);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  *log = text;
  text = text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
  return nlohmann::json::parse(text, nullptr, false);
}

// An open transaction is listed by SHOW TRANSACTIONS and holds the write
// locks of the nodes it wrote until it ends: another write to one waits,
// listed as blocked by it; TERMINATE rolls it back and its next request is
// refused with the server's error; a waiting write is terminated as any
// statement; two transactions waiting for each other fail the later with
// the server's deadlock; and with a lock time-out a write gives up.
TEST(FakeNeo4jClient, OpenTransactionsAreListedTerminatedAndHoldTheirNodes) {
  ASSERT_TRUE(fs::exists(fs::path(ZV_FAKE_NEO4J_CLIENT_DIR) /
                         "node_modules/@neo4j-labs/experimental-query-api-wrapper"))
      << "the Query API client is not installed: run scripts/install-deps";
  const TestPki& pki = test_pki();
  ASSERT_TRUE(pki.ok);
  Options options;
  options.user = "zv";
  options.password = "pw-for-this-test";
  options.cert_file = pki.cert;
  options.key_file = pki.key;
  using nlohmann::json;
  {
    auto fake = FakeNeo4j::start(options);
    ASSERT_TRUE(fake);
    std::string log;
    const json got = run_proof(*fake, options.password, "locks", &log);
    ASSERT_FALSE(got.is_discarded()) << log;
    ASSERT_FALSE(got.contains("failed")) << log;
    EXPECT_EQ(got["listed"], json::parse(R"([[true, "", "Running", 1]])")) << log;
    EXPECT_EQ(got["blocked"],
              json::parse(R"([["MATCH (n:Held {k: 1}) SET n.v = 'other' RETURN n.v AS v", true]])"))
        << log;
    EXPECT_EQ(got["wait"], json::parse(R"({"read_meanwhile": "start", "write": "other",
        "after": "other"})"))
        << log;
    EXPECT_EQ(got["terminate"], json::parse(R"({"message": "Transaction terminated.",
        "listed_after": 0, "next": "Neo.TransientError.Transaction.Terminated",
        "free": "no error", "after": "free"})"))
        << log;
    EXPECT_EQ(got["terminate_waiting"], "Neo.TransientError.Transaction.Terminated") << log;
    EXPECT_EQ(got["deadlock"],
              json::parse(R"({"b": "Neo.TransientError.Transaction.DeadlockDetected",
        "a": "no error", "values": ["a", "a"]})"))
        << log;
    EXPECT_EQ(fake->open_transactions(), 0u);
    EXPECT_EQ(fake->lock_waits(), 0u);
  }
  options.lock_timeout = std::chrono::milliseconds(200);
  auto fake = FakeNeo4j::start(options);
  ASSERT_TRUE(fake);
  std::string log;
  const json got = run_proof(*fake, options.password, "lock-timeout", &log);
  ASSERT_FALSE(got.is_discarded()) << log;
  ASSERT_FALSE(got.contains("failed")) << log;
  EXPECT_EQ(got["autocommit"], "Neo.TransientError.Transaction.LockAcquisitionTimeout") << log;
  EXPECT_EQ(got["in_transaction"], "Neo.TransientError.Transaction.LockAcquisitionTimeout") << log;
  EXPECT_EQ(got["free"], "no error") << log;
  EXPECT_EQ(got["values"], json::parse(R"(["holder", "other"])")) << log;
  EXPECT_EQ(fake->open_transactions(), 0u);
}

// One statement over plain HTTP as user zv with password pw: the socket, the
// request sent (-1 when that failed).
int send_statement(std::uint16_t port, const std::string& statement) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return -1;
  const std::string body = nlohmann::json{{"statement", statement}}.dump();
  const std::string request =
      "POST /db/neo4j/query/v2 HTTP/1.1\r\nHost: localhost\r\n"
      "Authorization: Basic enY6cHc=\r\nContent-Type: application/json\r\n"
      "Connection: close\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size()))
    return -1;
  return fd;
}

// The whole answer to a statement (status line to the end of the body).
std::string answer_to(std::uint16_t port, const std::string& statement) {
  const int fd = send_statement(port, statement);
  if (fd < 0) return "not sent";
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// Waits (bounded, a guard against a hang) until `done` holds.
bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// APOC's sleep is a running transaction: a short one answers no rows; a long
// one is listed by SHOW TRANSACTIONS until TERMINATE TRANSACTION ends it with
// the server's error, or until its client hangs up.
TEST(FakeNeo4jSleep, RunsUntilItsTimeIsUpItIsTerminatedOrItsClientLeaves) {
  Options options;
  options.user = "zv";
  options.password = "pw";
  auto fake = FakeNeo4j::start(options);
  ASSERT_TRUE(fake);
  const std::uint16_t port = fake->port();

  const std::string quick = answer_to(port, "/* zv:tag */ CALL apoc.util.sleep(20)");
  EXPECT_NE(quick.find("HTTP/1.1 200"), std::string::npos) << quick;
  EXPECT_NE(quick.find(R"("fields":[],"values":[])"), std::string::npos) << quick;
  EXPECT_EQ(fake->running_statements(), 0u);

  auto held = std::async(std::launch::async,
                         [port] { return answer_to(port, "CALL apoc.util.sleep(600000)"); });
  ASSERT_TRUE(eventually([&] { return fake->running_statements() == 1; }));
  const std::string shown = answer_to(
      port,
      "SHOW TRANSACTIONS YIELD transactionId, currentQuery RETURN transactionId, currentQuery");
  ASSERT_NE(shown.find("CALL apoc.util.sleep(600000)"), std::string::npos) << shown;
  const std::size_t at = shown.find("neo4j-transaction-");
  ASSERT_NE(at, std::string::npos) << shown;
  const std::string id = shown.substr(at, shown.find('"', at) - at);
  EXPECT_NE(answer_to(port, "TERMINATE TRANSACTION '" + id + "'").find("HTTP/1.1 200"),
            std::string::npos);
  ASSERT_EQ(held.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_NE(held.get().find("Neo.TransientError.Transaction.Terminated"), std::string::npos);
  EXPECT_EQ(fake->running_statements(), 0u);

  const int left = send_statement(port, "CALL apoc.util.sleep(600000)");
  ASSERT_GE(left, 0);
  ASSERT_TRUE(eventually([&] { return fake->running_statements() == 1; }));
  ::close(left);
  EXPECT_TRUE(eventually([&] { return fake->running_statements() == 0; }))
      << "the sleep of a client that left still runs";
}

}  // namespace
}  // namespace zv::testing::fake_neo4j
