// 100,000 Neo4j rows through the real binary in serve mode (run_sql, then
// fetch_more pages of 5,000, over its HTTP command channel) from the fake
// Neo4j of scripts/start-test-peers, beside the drivers team's Query API
// client reading the same result from the same fake in the same run (its
// time includes starting Node.js). Needs the started peers (the saved
// password goes to the keyring peer).

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "engines/neo4j/test_support.h"
#include "testing/peers.h"
#include "testing/serve_fixture.h"

namespace {

using zv::engines::neo4j::testing::Neo4jPeer;

constexpr const char* kMany = "UNWIND range(1, 100000) AS i RETURN i";

// The serve fixture outside a test: started once for the whole run.
class Served : public zv::testing::ServeFixture {
 public:
  explicit Served(const Neo4jPeer& peer) {
    start_server(keyring_env());
    zv::core::ConnConfig config = peer_config(zv::core::EngineKind::neo4j, peer);
    sid_ = open_session({.name = "Neo4j", .config = config, .password = peer.password});
  }
  ~Served() override { TearDown(); }
  void TestBody() override {}

  const std::string& sid() const { return sid_; }

  // The rows of one statement, over its first page and fetch_more; 0 after
  // a failure, whose answer goes to `why`.
  std::size_t read_all(std::string* why) const { return read_all_pages(sid_, kMany, 5000, why); }

 private:
  std::string sid_;
};

void BM_ServeReads100kRows(benchmark::State& state) {
  const auto peer = Neo4jPeer::from_env();
  if (!peer || !zv::testing::peer_env("ZV_KEYRING_BUS"))
    return state.SkipWithError("start the test peers first (scripts/start-test-peers)");
  static std::unique_ptr<Served> served;
  if (!served) served = std::make_unique<Served>(*peer);
  if (served->sid().empty()) return state.SkipWithError("the serve-mode session did not open");
  for (auto _ : state) {
    std::string why;
    const std::size_t rows = served->read_all(&why);
    if (rows != 100'000) return state.SkipWithError(("not every row came back: " + why).c_str());
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations() * 100'000);
}
BENCHMARK(BM_ServeReads100kRows)->Unit(benchmark::kMillisecond);

void BM_QueryApiClientReads100kRowsFromTheStartedFake(benchmark::State& state) {
  const auto peer = Neo4jPeer::from_env();
  if (!peer) return state.SkipWithError("start the test peers first (scripts/start-test-peers)");
  const std::filesystem::path client = ZV_FAKE_NEO4J_CLIENT_DIR;
  if (!std::filesystem::exists(client / "node_modules/@neo4j-labs/experimental-query-api-wrapper"))
    return state.SkipWithError("run scripts/install-deps");
  const std::string cmd = "cd '" + client.string() + "' && ZV_NEO4J_URL=https://" + peer->host +
                          ":" + std::to_string(peer->port) + " ZV_NEO4J_USER='" + peer->user +
                          "' ZV_NEO4J_PASSWORD='" + peer->password + "' NODE_EXTRA_CA_CERTS='" +
                          peer->ca + "' '" + zv::testing::node_binary() +
                          "' --import ./register.mjs proof.mjs read-many 2>&1";
  for (auto _ : state) {
    const std::string out = zv::testing::run_capture(cmd);
    if (out.find("\"rows\":100000") == std::string::npos) return state.SkipWithError(out.c_str());
  }
  state.SetItemsProcessed(state.iterations() * 100'000);
}
BENCHMARK(BM_QueryApiClientReads100kRowsFromTheStartedFake)->Unit(benchmark::kMillisecond);

}  // namespace
