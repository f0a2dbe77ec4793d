// 100,000 Neo4j rows through the real binary in serve mode (run_sql, then
// fetch_more pages of 5,000 on one kept-alive connection) from the fake
// Neo4j of scripts/start-test-peers, beside the drivers team's Query API
// client reading the same result from the same fake in the same run (its
// time includes starting Node.js). The wide read does the same with a larger
// answer (about 16 MB) and counts the serve process's memory from /proc: the
// growth of its peak while the result is read and what it still holds after
// the last page, beside the client timed inside Node. Needs the started peers
// (the saved password goes to the keyring peer).

#include <benchmark/benchmark.h>

#include <filesystem>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/json/json.h"
#include "engines/neo4j/test_support.h"
#include "testing/peers.h"
#include "testing/serve_client.h"

namespace {

using zv::engines::neo4j::testing::Neo4jPeer;
using zv::testing::ServedSession;

constexpr const char* kMany = "UNWIND range(1, 100000) AS i RETURN i";
constexpr const char* kWide =
    "UNWIND range(1, 100000) AS i RETURN i, 'a row of text that makes the answer wider ' + "
    "toString(i) AS s, i * 0.5 AS f";

ServedSession* served_for(benchmark::State& state) {
  const auto peer = Neo4jPeer::from_env();
  if (!peer) {
    state.SkipWithError("start the test peers first (scripts/start-test-peers)");
    return nullptr;
  }
  static std::unique_ptr<ServedSession> served;
  if (!served) {
    served = std::make_unique<ServedSession>(ServedSession::SavedConnection{
        .name = "Neo4j",
        .config = ServedSession::peer_config(zv::core::EngineKind::neo4j, *peer),
        .password = peer->password});
  }
  if (!served->error().empty()) {
    state.SkipWithError(served->error().c_str());
    return nullptr;
  }
  return served.get();
}

void BM_ServeReads100kRows(benchmark::State& state) {
  ServedSession* served = served_for(state);
  if (served == nullptr) return;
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


void BM_ServePagesAWide100kRowResult(benchmark::State& state) {
  ServedSession* served = served_for(state);
  if (served == nullptr) return;
  double first = 0, all = 0, growth = 0, after = 0;
  for (auto _ : state) {
    const double before = served->server_rss_mib();
    served->reset_server_peak();
    const auto started = std::chrono::steady_clock::now();
    const auto rows = served->read_result(kWide, 5000, &first);
    if (!rows || *rows != 100'000)
      return state.SkipWithError(("not every row came back: " +
                                  (rows ? std::to_string(*rows) : rows.error().detail.value_or("")))
                                     .c_str());
    all = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    growth = served->server_peak_mib() - before;
    after = served->server_rss_mib() - before;
  }
  state.counters["first_page_ms"] = first;
  state.counters["all_pages_ms"] = all;
  state.counters["peak_growth_mib"] = growth;
  state.counters["held_after_mib"] = after;
  state.SetItemsProcessed(state.iterations() * 100'000);
}
BENCHMARK(BM_ServePagesAWide100kRowResult)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseRealTime();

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

// The result left after its first page, as a user who reads no further
// does: what the serve process still holds once the next statement has
// replaced it.
void BM_ServeWideFirstPageThenTheNextStatement(benchmark::State& state) {
  ServedSession* served = served_for(state);
  if (served == nullptr) return;
  zv::testing::first_page_then_next(state, *served, kWide, "RETURN 1");
}
BENCHMARK(BM_ServeWideFirstPageThenTheNextStatement)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(2)
    ->UseRealTime();

// The wide statement read by the same client, timed inside Node.
void BM_QueryApiClientReadsTheWideResult(benchmark::State& state) {
  const auto peer = Neo4jPeer::from_env();
  if (!peer) return state.SkipWithError("start the test peers first (scripts/start-test-peers)");
  const std::filesystem::path client = ZV_FAKE_NEO4J_CLIENT_DIR;
  if (!std::filesystem::exists(client / "node_modules/@neo4j-labs/experimental-query-api-wrapper"))
    return state.SkipWithError("run scripts/install-deps");
  const std::string cmd = "cd '" + client.string() + "' && ZV_NEO4J_URL=https://" + peer->host +
                          ":" + std::to_string(peer->port) + " ZV_NEO4J_USER='" + peer->user +
                          "' ZV_NEO4J_PASSWORD='" + peer->password + "' NODE_EXTRA_CA_CERTS='" +
                          peer->ca + "' '" + zv::testing::node_binary() +
                          "' --import ./register.mjs timed_read.mjs \"" + kWide + "\" 2>&1";
  double ms = 0, bytes = 0;
  for (auto _ : state) {
    const std::string out = zv::testing::run_capture(cmd);
    auto v = zv::core::json::parse(out);
    const auto* rows = v && v->is_object() ? v->find("rows") : nullptr;
    if (!rows || !rows->is_integer() || rows->as_int64() != 100'000)
      return state.SkipWithError(out.c_str());
    ms = v->find("ms")->as_double();
    bytes = v->find("answer_bytes")->as_double();
  }
  state.counters["client_ms"] = ms;
  state.counters["answer_mib"] = bytes / (1024.0 * 1024.0);
  state.SetItemsProcessed(state.iterations() * 100'000);
}
BENCHMARK(BM_QueryApiClientReadsTheWideResult)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseRealTime();

}  // namespace
