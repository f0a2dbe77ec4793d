// 100,000 Neo4j rows through the real binary in serve mode (run_sql, then
// fetch_more pages of 5,000, over its HTTP command channel) from the fake
// Neo4j of scripts/start-test-peers, beside the drivers team's Query API
// client reading the same result from the same fake in the same run (its
// time includes starting Node.js). The wide read does the same with a larger
// answer (about 16 MB) and counts the serve process's memory from /proc: the
// growth of its peak while the result is read and what it still holds after
// the last page, beside the client timed inside Node. Needs the started peers
// (the saved password goes to the keyring peer).

#include <benchmark/benchmark.h>

#include <filesystem>
#include <cstdint>
#include <memory>
#include <string>

#include "core/json/json.h"
#include "engines/neo4j/test_support.h"
#include "testing/peers.h"
#include "testing/serve_fixture.h"

namespace {

using zv::engines::neo4j::testing::Neo4jPeer;

constexpr const char* kMany = "UNWIND range(1, 100000) AS i RETURN i";
constexpr const char* kWide =
    "UNWIND range(1, 100000) AS i RETURN i, 'a row of text that makes the answer wider ' + "
    "toString(i) AS s, i * 0.5 AS f";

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
  using ServeFixture::reset_server_peak;
  using ServeFixture::server_peak_mib;
  using ServeFixture::server_rss_mib;
  using ServeFixture::ipc;
  using ServeFixture::timed_read_all_pages;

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

Served* served_for(benchmark::State& state) {
  const auto peer = Neo4jPeer::from_env();
  if (!peer || !zv::testing::peer_env("ZV_KEYRING_BUS")) {
    state.SkipWithError("start the test peers first (scripts/start-test-peers)");
    return nullptr;
  }
  static std::unique_ptr<Served> served;
  if (!served) served = std::make_unique<Served>(*peer);
  if (served->sid().empty()) {
    state.SkipWithError("the serve-mode session did not open");
    return nullptr;
  }
  return served.get();
}

void BM_ServePagesAWide100kRowResult(benchmark::State& state) {
  Served* served = served_for(state);
  if (served == nullptr) return;
  double first = 0, all = 0, growth = 0, after = 0;
  for (auto _ : state) {
    const double before = served->server_rss_mib();
    served->reset_server_peak();
    std::string why;
    const auto read = served->timed_read_all_pages(served->sid(), kWide, 5000, &why);
    if (read.rows != 100'000)
      return state.SkipWithError(("not every row came back: " + why).c_str());
    first = read.first_page_ms;
    all = read.all_pages_ms;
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
  Served* served = served_for(state);
  if (served == nullptr) return;
  auto run = [&](const std::string& sql) {
    std::string body;
    zv::core::json::Writer w(body);
    w.begin_object().key("sessionId").string(served->sid()).key("sql").string(sql).end_object();
    return served->ipc("run_sql", body);
  };
  double growth = 0, after = 0;
  for (auto _ : state) {
    const double before = served->server_rss_mib();
    served->reset_server_peak();
    const auto first = run(kWide);
    if (first.status != 200u) return state.SkipWithError(first.body.substr(0, 300).c_str());
    const auto next = run("RETURN 1");
    if (next.status != 200u) return state.SkipWithError(next.body.substr(0, 300).c_str());
    growth = served->server_peak_mib() - before;
    after = served->server_rss_mib() - before;
  }
  state.counters["peak_growth_mib"] = growth;
  state.counters["held_after_mib"] = after;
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
