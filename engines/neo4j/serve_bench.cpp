// 100,000 Neo4j rows through the real binary in serve mode (run_sql, then
// fetch_more pages of 5,000 on one kept-alive connection) from the fake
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
#include "testing/serve_client.h"

namespace {

using zv::engines::neo4j::testing::Neo4jPeer;
using zv::testing::ServedSession;

constexpr const char* kMany = "UNWIND range(1, 100000) AS i RETURN i";

void BM_ServeReads100kRows(benchmark::State& state) {
  const auto peer = Neo4jPeer::from_env();
  if (!peer) return state.SkipWithError("start the test peers first (scripts/start-test-peers)");
  static std::unique_ptr<ServedSession> served;
  if (!served) {
    served = std::make_unique<ServedSession>(ServedSession::SavedConnection{
        .name = "Neo4j",
        .config = ServedSession::peer_config(zv::core::EngineKind::neo4j, *peer),
        .password = peer->password});
  }
  if (!served->error().empty()) return state.SkipWithError(served->error().c_str());
  for (auto _ : state) {
    auto rows = served->read_result(kMany, 5000);
    if (!rows || *rows != 100'000)
      return state.SkipWithError(("not every row came back: " +
                                  (rows ? std::to_string(*rows) : rows.error().detail.value_or("")))
                                     .c_str());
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
