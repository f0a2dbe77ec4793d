// 100,000 rows through a Neo4j session (execute, then fetch_more pages) from
// the in-process fake, beside the drivers team's Query API client reading the
// same result from the same fake (its time includes starting Node.js).

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "engines/neo4j/session.h"
#include "engines/neo4j/test_support.h"
#include "testing/peers.h"
#include "testing/test_pki.h"

namespace {

using zv::engines::neo4j::Neo4jSession;
namespace fn = zv::testing::fake_neo4j;

constexpr const char* kMany = "UNWIND range(1, 100000) AS i RETURN i";

void BM_SessionReads100kRows(benchmark::State& state) {
  fn::Options options;
  auto fake = zv::engines::neo4j::testing::start_fake(options);
  if (!fake) return state.SkipWithError("the fake did not start");
  auto session = Neo4jSession::open(zv::engines::neo4j::testing::fake_request(*fake, options));
  if (!session) return state.SkipWithError(session.error().message.c_str());
  for (auto _ : state) {
    auto first = (*session)->execute(kMany, {}, 1000, 0);
    if (!first) return state.SkipWithError(first.error().message.c_str());
    std::size_t rows = first->rows.size();
    bool more = first->has_more;
    while (more) {
      auto page = (*session)->fetch_more(1000);
      if (!page) return state.SkipWithError(page.error().message.c_str());
      rows += page->rows.size();
      more = page->has_more;
    }
    if (rows != 100'000) return state.SkipWithError("not every row came back");
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations() * 100'000);
}
BENCHMARK(BM_SessionReads100kRows)->Unit(benchmark::kMillisecond);

void BM_QueryApiClientReads100kRows(benchmark::State& state) {
  const std::filesystem::path client = ZV_FAKE_NEO4J_CLIENT_DIR;
  if (!std::filesystem::exists(client / "node_modules/@neo4j-labs/experimental-query-api-wrapper"))
    return state.SkipWithError("run scripts/install-deps");
  fn::Options options;
  options.password = "pw-for-this-run";
  auto fake = zv::engines::neo4j::testing::start_fake(options);
  if (!fake) return state.SkipWithError("the fake did not start");
  const std::string cmd = "cd '" + client.string() +
                          "' && ZV_NEO4J_URL=https://127.0.0.1:" + std::to_string(fake->port()) +
                          " ZV_NEO4J_USER=" + options.user +
                          " ZV_NEO4J_PASSWORD=" + options.password + " NODE_EXTRA_CA_CERTS='" +
                          zv::testing::test_pki().ca + "' '" + zv::testing::node_binary() +
                          "' --import ./register.mjs proof.mjs read-many 2>&1";
  for (auto _ : state) {
    const std::string out = zv::testing::run_capture(cmd);
    if (out.find("\"rows\":100000") == std::string::npos) return state.SkipWithError(out.c_str());
  }
  state.SetItemsProcessed(state.iterations() * 100'000);
}
BENCHMARK(BM_QueryApiClientReads100kRows)->Unit(benchmark::kMillisecond);

}  // namespace
