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

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include <unistd.h>

#include "engines/snowflake/test_support.h"
#include "testing/anchor.h"
#include "testing/fake_control.h"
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

// What the tab's transaction state costs a script: 1,000 INSERTs as one
// script through serve mode, under the default autocommit and inside the
// window's Begin, with the number of the engine's own questions
// (CURRENT_TRANSACTION()) the fake received during each run.
void BM_ServeThousandInsertsAndTheTransactionQuestions(benchmark::State& state) {
  constexpr int kInserts = 1000;
  const std::string question = "SELECT CURRENT_TRANSACTION()";
  const auto peer = SnowflakePeer::from_env();
  if (!peer) return state.SkipWithError("start the test peers first (scripts/start-test-peers)");
  ServedSession::SavedConnection saved{
      .name = "Snowflake",
      .config = ServedSession::peer_config(zv::core::EngineKind::snowflake, *peer),
      .password = peer->password};
  saved.config.properties["account"] = "ZV_TEST_ACCOUNT";
  ServedSession served(saved);
  if (!served.error().empty()) return state.SkipWithError(served.error().c_str());
  const auto received = [&]() -> long long {
    auto v = zv::testing::fake_says("ZV_SNOWFLAKE_",
                                    "/_zv/received?text=" + zv::testing::query_escaped(question));
    const zv::core::json::Value* n = v && v->is_object() ? v->find("received") : nullptr;
    return n ? static_cast<long long>(n->as_uint64()) : -1;
  };
  const std::string table = "zv_tx_questions_" + std::to_string(::getpid());
  if (served.run_sql("CREATE TABLE " + table + " (n INTEGER)").first != 200u)
    return state.SkipWithError("the table could not be made");
  int next = 0;
  for (auto _ : state) {
    for (const bool in_begin : {false, true}) {
      std::string script;
      for (int i = 0; i < kInserts; ++i)
        script += "INSERT INTO " + table + " VALUES (" + std::to_string(next + i) + ");\n";
      next += kInserts;
      const long long before = received();
      if (in_begin && served.call("transaction", R"("action":"begin")").first != 200u)
        return state.SkipWithError("Begin failed");
      const auto t0 = std::chrono::steady_clock::now();
      const auto [status, body] = served.run_sql(script);
      const double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      if (status != 200u || body.find(R"("error":{)") != std::string::npos)
        return state.SkipWithError(("the script failed: " + body.substr(0, 300)).c_str());
      if (in_begin && served.call("transaction", R"("action":"commit")").first != 200u)
        return state.SkipWithError("Commit failed");
      const long long asked = received() - before;
      state.counters[in_begin ? "questions_begin" : "questions_autocommit"] =
          static_cast<double>(asked);
      std::printf("Snowflake, %d INSERTs as one script through serve mode, %s: %.1f ms, %lld %s\n",
                  kInserts, in_begin ? "inside Begin" : "autocommit", ms, asked, question.c_str());
    }
  }
  (void)served.run_sql("DROP TABLE " + table);
}
BENCHMARK(BM_ServeThousandInsertsAndTheTransactionQuestions)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
