// A million libSQL rows (about 170 MB of pipeline answer) through the real
// binary in serve mode: run_sql, then fetch_more pages of 5,000 as the window
// reads a whole result, from the fake libSQL of scripts/start-test-peers;
// beside the official client (@libsql/client) reading the same statement from
// the same fake in the same run, timed inside Node. Counts the serve
// process's memory from /proc: the growth of its peak while the result is
// read, and what it still holds once the last page is taken. Needs the
// started peers (the saved token goes to the keyring peer).

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/json/json.h"
#include "testing/peers.h"
#include "testing/serve_client.h"

namespace {

using zv::testing::peer_env;
using zv::testing::ServedSession;

constexpr const char* kMillion =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000) "
    "SELECT i, printf('%080d', i) AS t, i * 0.5 AS f FROM n";
constexpr std::size_t kRows = 1'000'000;
constexpr std::uint32_t kPage = 5'000;

// The served session of the whole run; null (the state told why) without peers.
zv::testing::ServedSession* served_for(benchmark::State& state);

bool peers_started() {
  return peer_env("ZV_LIBSQL_PORT") && peer_env("ZV_LIBSQL_PASSWORD") &&
         peer_env("ZV_LIBSQL_CA") && peer_env("ZV_KEYRING_BUS");
}

ServedSession* served_for(benchmark::State& state) {
  if (!peers_started()) {
    state.SkipWithError("start the test peers first (scripts/start-test-peers)");
    return nullptr;
  }
  static std::unique_ptr<ServedSession> served;
  if (!served) {
    zv::core::ConnConfig config;
    config.engine = zv::core::EngineKind::libsql;
    config.host = "localhost";
    config.port = static_cast<std::uint16_t>(std::stoul(*peer_env("ZV_LIBSQL_PORT")));
    config.ssl_mode = zv::core::SslMode::verify_full;
    config.tls_files.ca_file = *peer_env("ZV_LIBSQL_CA");
    served = std::make_unique<ServedSession>(ServedSession::SavedConnection{
        .name = "libSQL", .config = config, .password = *peer_env("ZV_LIBSQL_PASSWORD")});
  }
  if (!served->error().empty()) {
    state.SkipWithError(served->error().c_str());
    return nullptr;
  }
  return served.get();
}

void BM_ServePagesAMillionLibsqlRows(benchmark::State& state) {
  ServedSession* served = served_for(state);
  if (served == nullptr) return;
  double first = 0, all = 0, growth = 0, after = 0;
  for (auto _ : state) {
    const double before = served->server_rss_mib();
    served->reset_server_peak();
    const auto started = std::chrono::steady_clock::now();
    const auto rows = served->read_result(kMillion, kPage, &first);
    if (!rows || *rows != kRows)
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
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_ServePagesAMillionLibsqlRows)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(2)
    ->UseRealTime();

// The result left after its first page, as a user who reads no further
// does: what the serve process still holds once the next statement has
// replaced it.
void BM_ServeFirstPageThenTheNextStatement(benchmark::State& state) {
  ServedSession* served = served_for(state);
  if (served == nullptr) return;
  zv::testing::first_page_then_next(state, *served, kMillion, "SELECT 1");
}
BENCHMARK(BM_ServeFirstPageThenTheNextStatement)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(2)
    ->UseRealTime();

void BM_OfficialClientReadsTheSameMillionRows(benchmark::State& state) {
  if (!peers_started())
    return state.SkipWithError("start the test peers first (scripts/start-test-peers)");
  const std::string cmd = "cd '" + std::string(ZV_FAKE_LIBSQL_NODE_DIR) +
                          "' && NODE_EXTRA_CA_CERTS='" + *peer_env("ZV_LIBSQL_CA") + "' '" +
                          zv::testing::node_binary() + "' timed_read.mjs 'https://localhost:" +
                          *peer_env("ZV_LIBSQL_PORT") + "' '" + *peer_env("ZV_LIBSQL_PASSWORD") +
                          "' \"" + kMillion + "\" 2>&1";
  double ms = 0, bytes = 0;
  for (auto _ : state) {
    const std::string out = zv::testing::run_capture(cmd);
    auto v = zv::core::json::parse(out);
    const auto* rows = v && v->is_object() ? v->find("rows") : nullptr;
    if (!rows || !rows->is_integer() || rows->as_int64() != static_cast<std::int64_t>(kRows))
      return state.SkipWithError(out.c_str());
    ms = v->find("ms")->as_double();
    bytes = v->find("answer_bytes")->as_double();
  }
  state.counters["client_ms"] = ms;
  state.counters["answer_mib"] = bytes / (1024.0 * 1024.0);
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_OfficialClientReadsTheSameMillionRows)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(2)
    ->UseRealTime();

}  // namespace
