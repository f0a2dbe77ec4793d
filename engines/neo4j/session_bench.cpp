// 100,000 rows through a Neo4j session (execute, then fetch_more pages) from
// the in-process fake, beside the drivers team's Query API client reading the
// same result from the same fake (its time includes starting Node.js).

#include <benchmark/benchmark.h>
#include <malloc.h>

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

// The fake and the session start before the timed loop, so an iteration times one execute and the
// paging after it. With pages of 1000 rows that is execute's first page plus 99 calls of
// fetch_more.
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
    // 100,000 is exactly kMaxRows, so the session's cap drops nothing and a smaller sum means rows
    // were lost. Without this check a short read would pass as a fast one.
    if (rows != 100'000) return state.SkipWithError("not every row came back");
    benchmark::DoNotOptimize(rows);
  }
  // Makes the report show rows per second, which can be compared with the Node.js client's figure
  // below.
  state.SetItemsProcessed(state.iterations() * 100'000);
}
BENCHMARK(BM_SessionReads100kRows)->Unit(benchmark::kMillisecond);

/// Live heap bytes: what the process holds, whatever the allocator caches.
double live_mb() {
  // uordblks counts bytes in use inside the heap and hblkhd counts blocks obtained through mmap.
  // Large buffers go the second way, so leaving it out would hide the very memory this is meant to
  // see.
  const struct mallinfo2 m = mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd) / (1024.0 * 1024.0);
}

// The live memory the session keeps for the later pages of 100,000 rows after
// the first page, against the JSON size of the rows it then pages out.
void BM_SessionKeeps100kRowsCompactly(benchmark::State& state) {
  fn::Options options;
  auto fake = zv::engines::neo4j::testing::start_fake(options);
  if (!fake) return state.SkipWithError("the fake did not start");
  auto session = Neo4jSession::open(zv::engines::neo4j::testing::fake_request(*fake, options));
  if (!session) return state.SkipWithError(session.error().message.c_str());
  // The columns give an integer, a text with multi-byte characters, a fraction and a null, so the
  // measured size covers cells of different shapes.
  constexpr const char* kWide =
      "UNWIND range(1, 100000) AS i RETURN i, 'name ž 🐎 ' + toString(i) AS name, i / 3.0 AS "
      "ratio, null AS note";
  double kept_mb = 0, json_mb = 0;
  for (auto _ : state) {
    const double before = live_mb();
    auto first = (*session)->execute(kWide, {}, 1000, 0);
    if (!first) return state.SkipWithError(first.error().message.c_str());
    // Read while `first` is still alive and before any fetch_more: paging would hand the kept rows
    // out and shrink the figure.
    kept_mb = live_mb() - before;
    std::size_t json_bytes = 0;
    bool more = first->has_more;
    while (more) {
      auto page = (*session)->fetch_more(10'000);
      if (!page) return state.SkipWithError(page.error().message.c_str());
      // Adds up the 99,000 rows left after the first page, the same rows the session was holding
      // when kept_mb was read.
      for (const auto& row : page->rows)
        for (const auto& cell : row) json_bytes += zv::core::approx_json_bytes(cell);
      more = page->has_more;
    }
    json_mb = static_cast<double>(json_bytes) / (1024.0 * 1024.0);
  }
  // Both figures are overwritten in each iteration, so the counters show the last one. A
  // kept_to_json below 1 means the kept rows take less room than their JSON.
  state.counters["kept_mb"] = kept_mb;
  state.counters["rest_json_mb"] = json_mb;
  state.counters["kept_to_json"] = kept_mb / json_mb;
}
BENCHMARK(BM_SessionKeeps100kRowsCompactly)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_QueryApiClientReads100kRows(benchmark::State& state) {
  const std::filesystem::path client = ZV_FAKE_NEO4J_CLIENT_DIR;
  // Needs the npm package on disk. A missing install skips the benchmark with a hint instead of
  // failing inside the Node.js run.
  if (!std::filesystem::exists(client / "node_modules/@neo4j-labs/experimental-query-api-wrapper"))
    return state.SkipWithError("run scripts/install-deps");
  fn::Options options;
  options.password = "pw-for-this-run";
  auto fake = zv::engines::neo4j::testing::start_fake(options);
  if (!fake) return state.SkipWithError("the fake did not start");
  // NODE_EXTRA_CA_CERTS lets Node.js accept the certificate of the test authority. 2>&1 puts error
  // output into the captured text, so a failed run can be shown as the skip reason.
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
