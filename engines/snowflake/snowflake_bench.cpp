// With the peer started: one million rows of the fake Snowflake paged through
// the session's execute and fetch_more, and the same statement streamed by the
// official Node.js client, in the same run.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "engines/snowflake/session.h"
#include "engines/snowflake/test_support.h"
#include "testing/peers.h"

namespace zv::engines::snowflake {
namespace {

void BM_SessionPagesFromTheFake(benchmark::State& state) {
  const auto peer = SnowflakePeer::from_env();
  if (!peer) return state.SkipWithError("ZV_SNOWFLAKE_* is not set");
  auto s = SnowflakeSession::open(peer->request());
  if (!s) return state.SkipWithError(s.error().message.c_str());
  for (auto _ : state) {
    std::size_t rows = 0;
    auto r = (*s)->execute(kMillionRowQuery, {}, 100'000, 0);
    if (!r) return state.SkipWithError(r.error().message.c_str());
    rows += r->rows.size();
    for (bool more = r->has_more; more;) {
      auto page = (*s)->fetch_more(100'000);
      if (!page) return state.SkipWithError(page.error().message.c_str());
      rows += page->rows.size();
      more = page->has_more;
    }
    if (rows != 1'000'000u) state.SkipWithError("not every row");
  }
  (void)(*s)->close();
  state.SetItemsProcessed(state.iterations() * 1'000'000);
}
BENCHMARK(BM_SessionPagesFromTheFake)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_OfficialClientStreamsFromTheFake(benchmark::State& state) {
  const auto peer = SnowflakePeer::from_env();
  if (!peer) return state.SkipWithError("ZV_SNOWFLAKE_* is not set");
  for (auto _ : state) {
    const std::string out =
        official_client_stream(*peer, ZV_FAKE_SNOWFLAKE_NODE_DIR, kMillionRowQuery);
    if (out != "1000000")
      state.SkipWithError(("the official client read " + out + " of 1000000 rows").c_str());
  }
  state.SetItemsProcessed(state.iterations() * 1'000'000);
}
BENCHMARK(BM_OfficialClientStreamsFromTheFake)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace zv::engines::snowflake
