// A read-only result of ten million one-number rows through the real binary
// in serve mode: run_sql answers its first page, then nobody asks for more
// while the read-ahead fills what it may hold. Counts the serve process's
// memory from /proc: the growth of its peak from before the statement until
// its size has stayed put for a while (the read-ahead at rest), and what it
// holds once the next statement has replaced the result. Needs the keyring
// peer of scripts/start-test-peers (the saved connection goes through it).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "testing/peers.h"
#include "testing/serve_client.h"

namespace {

using zv::testing::ServedSession;
using namespace std::chrono_literals;

constexpr const char* kTenMillion =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 10000000) "
    "SELECT x FROM c";

ServedSession* served_for(benchmark::State& state) {
  if (!zv::testing::peer_env("ZV_KEYRING_BUS")) {
    state.SkipWithError("start the test peers first (scripts/start-test-peers)");
    return nullptr;
  }
  static std::unique_ptr<ServedSession> served;
  static const std::string file = (std::filesystem::temp_directory_path() /
                                   ("zv-sqlite-serve-bench-" + std::to_string(getpid()) + ".db"))
                                      .string();
  if (!served) {
    zv::core::ConnConfig config;
    config.engine = zv::core::EngineKind::sqlite;
    config.database = file;
    served = std::make_unique<ServedSession>(
        ServedSession::SavedConnection{.name = "SQLite", .config = config});
  }
  if (!served->error().empty()) {
    state.SkipWithError(served->error().c_str());
    return nullptr;
  }
  return served.get();
}

void BM_ServeFirstPageThenTheReadAheadRests(benchmark::State& state) {
  ServedSession* served = served_for(state);
  if (served == nullptr) return;
  double growth = 0, after = 0, rest_ms = 0;
  for (auto _ : state) {
    const double before = served->server_rss_mib();
    served->reset_server_peak();
    const auto started = std::chrono::steady_clock::now();
    const auto [status, body] = served->run_sql(kTenMillion);
    if (status != 200u) return state.SkipWithError(body.substr(0, 300).c_str());
    // At rest once the size has not moved by 1 MiB for two seconds; a
    // read-ahead that never rests ends the wait after a minute.
    double last = served->server_rss_mib();
    auto still_since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - still_since < 2s &&
           std::chrono::steady_clock::now() - started < 60s) {
      std::this_thread::sleep_for(100ms);
      const double now = served->server_rss_mib();
      if (now - last > 1.0 || last - now > 1.0) {
        last = now;
        still_since = std::chrono::steady_clock::now();
      }
    }
    rest_ms = std::chrono::duration<double, std::milli>(still_since - started).count();
    growth = served->server_peak_mib() - before;
    const auto [next_status, next_body] = served->run_sql("SELECT 1");
    if (next_status != 200u) return state.SkipWithError(next_body.substr(0, 300).c_str());
    after = served->server_rss_mib() - before;
  }
  state.counters["peak_growth_mib"] = growth;
  state.counters["held_after_mib"] = after;
  state.counters["rests_after_ms"] = rest_ms;
}
BENCHMARK(BM_ServeFirstPageThenTheReadAheadRests)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(2)
    ->UseRealTime();

}  // namespace
