// One million Snowflake rows of three columns through the real binary in serve
// mode as the window's Fetch all reads them (run_sql's first page, then
// fetch_more pages of 5,000 on one kept-alive connection), from the fake
// Snowflake of scripts/start-test-peers over TLS with the run's CA, beside
// snowflake-sdk streaming the same statement from the same fake over TLS in
// the same run, timed inside Node after its start-up and its sign-in (timed
// apart), the two taking turns. Prints both medians, every run, both connects, both memory peaks
// and the ratio. Needs the started peers (the saved password goes to the
// keyring peer).

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "engines/snowflake/test_support.h"
#include "testing/anchor.h"
#include "testing/peers.h"
#include "testing/serve_client.h"

namespace {

using zv::engines::snowflake::kMillionRowQuery;
using zv::engines::snowflake::official_client_stream;
using zv::engines::snowflake::SnowflakePeer;
using zv::testing::ServedSession;

constexpr std::size_t kRows = 1'000'000;
// The window's Fetch all asks for pages of this many rows.
constexpr std::uint32_t kFetchAllPage = 5000;
constexpr int kRuns = 5;

std::string reason(const zv::core::Error& e) { return e.message + " " + e.detail.value_or(""); }

void BM_ServeFetchAllAMillionRowsBesideTheOfficialClient(benchmark::State& state) {
  const auto peer = SnowflakePeer::from_env();
  if (!peer) return state.SkipWithError("start the test peers first (scripts/start-test-peers)");
  ServedSession::SavedConnection saved{
      .name = "Snowflake",
      .config = ServedSession::peer_config(zv::core::EngineKind::snowflake, *peer),
      .password = peer->password};
  saved.config.properties["account"] = "ZV_TEST_ACCOUNT";
  static std::unique_ptr<ServedSession> served;
  if (!served) served = std::make_unique<ServedSession>(saved);
  if (!served->error().empty()) return state.SkipWithError(served->error().c_str());

  for (auto _ : state) {
    auto turns = zv::testing::take_turns(
        kRuns,
        [&] {
          return zv::testing::time_fetch_all(*served, 1, kMillionRowQuery, kFetchAllPage, kRows);
        },
        [&] {
          return zv::testing::last_run(
              official_client_stream(*peer, ZV_FAKE_SNOWFLAKE_NODE_DIR, kMillionRowQuery, 2));
        });
    if (!turns) return state.SkipWithError(reason(turns.error()).c_str());
    const zv::testing::ServeRuns* ours = &turns->first;
    const zv::testing::AnchorRuns* theirs = &turns->second;
    if (theirs->rows != kRows)
      return state.SkipWithError(
          ("the official client read " + std::to_string(theirs->rows) + " rows").c_str());
    const double mo = zv::testing::median(ours->runs_ms);
    const double mt = zv::testing::median(theirs->runs_ms);
    state.SetIterationTime(mo / 1000.0);
    state.counters["ours_ms"] = mo;
    state.counters["sdk_ms"] = mt;
    state.counters["ratio"] = mo / mt;
    state.counters["ours_connect_ms"] = ours->connect_ms;
    state.counters["sdk_connect_ms"] = theirs->connect_ms;
    state.counters["server_peak_growth_MiB"] = ours->peak_growth_mib;
    state.counters["sdk_peak_growth_MiB"] = theirs->peak_growth_mib;
    zv::testing::print_beside("Snowflake, 1M rows x 3, Fetch all through serve mode over TLS",
                              *ours, "snowflake-sdk stream", *theirs);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(kRows));
}
BENCHMARK(BM_ServeFetchAllAMillionRowsBesideTheOfficialClient)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseManualTime();

}  // namespace
