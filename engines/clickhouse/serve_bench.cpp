// ClickHouse rows through the real binary in serve mode (run_sql, then
// fetch_more pages of 5,000 as the window's "fetch all" asks, over its HTTP
// command channel) from the fake ClickHouse of scripts/start-test-peers,
// beside the official Node.js client reading the same statement from the same
// fake, each row parsed. The two sides take turns within one run, so that the
// machine's load falls on both alike; the official client times its own call
// inside Node (after a warm-up statement on the same client), not Node's
// start-up. Medians of the rounds are reported with their ratio and the load
// average. Needs the started peers (the saved password goes to the keyring
// peer). ZV_BENCH_ROUNDS sets the rounds (5).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engines/clickhouse/test_support.h"
#include "testing/peers.h"
#include "testing/serve_fixture.h"

namespace {

using zv::engines::clickhouse::ClickHousePeer;

constexpr std::uint32_t kPage = 5000;

std::string statement(std::size_t rows) {
  return "SELECT number, toString(number), number / 3, toDateTime64('2024-01-01 00:00:00', 3) + "
         "number FROM numbers(" +
         std::to_string(rows) + ")";
}

// The serve fixture outside a test: started once for the whole run.
class Served : public zv::testing::ServeFixture {
 public:
  explicit Served(const ClickHousePeer& peer) {
    start_server(keyring_env());
    zv::core::ConnConfig config = peer_config(zv::core::EngineKind::clickhouse, peer);
    sid_ = open_session({.name = "ClickHouse", .config = config, .password = peer.password});
  }
  ~Served() override { TearDown(); }
  void TestBody() override {}

  const std::string& sid() const { return sid_; }

  std::size_t read_all(const std::string& sql, std::string* why) const {
    return read_all_pages(sid_, sql, kPage, why);
  }

 private:
  std::string sid_;
};

constexpr const char* kOfficialScript = R"(
import { readFileSync } from 'node:fs';
import { performance } from 'node:perf_hooks';
import { createClient } from '@clickhouse/client';
const [url, username, password, ca, query] = process.argv.slice(2);
const client = createClient({ url, username, password, tls: { ca_cert: readFileSync(ca) } });
await (await client.query({ query: 'SELECT 1', format: 'JSONCompactEachRow' })).json();
const start = performance.now();
const rs = await client.query({ query, format: 'JSONCompactEachRow' });
let rows = 0;
for await (const batch of rs.stream()) for (const row of batch) { row.json(); rows++; }
const ms = performance.now() - start;
await client.close();
console.log(JSON.stringify({ rows, ms }));
)";

// The official client's own time for the statement, in ms; negative on failure.
double official_ms(const ClickHousePeer& peer, const std::string& sql, std::size_t rows,
                   std::string* why) {
  const std::string dir = ZV_FAKE_CLICKHOUSE_NODE_DIR;
  const std::string file = dir + "/.bench-serve.mjs";
  if (FILE* f = std::fopen(file.c_str(), "w")) {
    std::fputs(kOfficialScript, f);
    std::fclose(f);
  } else {
    *why = "cannot write the script";
    return -1;
  }
  const std::string out = zv::testing::run_capture(
      "cd '" + dir + "' && '" + zv::testing::node_binary() +
      "' .bench-serve.mjs 'https://localhost:" + std::to_string(peer.port) + "' '" + peer.user +
      "' '" + peer.password + "' '" + peer.ca + "' \"" + sql + "\" 2>&1");
  std::remove(file.c_str());
  auto v = zv::core::json::parse(out);
  const zv::core::json::Value* n = v && v->is_object() ? v->find("rows") : nullptr;
  const zv::core::json::Value* ms = v && v->is_object() ? v->find("ms") : nullptr;
  if (!n || !ms || n->as_double() != static_cast<double>(rows)) {
    *why = out.substr(0, 300);
    return -1;
  }
  return ms->as_double();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double load_average() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

void BM_ServeBesideTheOfficialClient(benchmark::State& state) {
  const auto peer = ClickHousePeer::from_env();
  if (!peer || !zv::testing::peer_env("ZV_KEYRING_BUS"))
    return state.SkipWithError("start the test peers first (scripts/start-test-peers)");
  static std::unique_ptr<Served> served;
  if (!served) served = std::make_unique<Served>(*peer);
  if (served->sid().empty()) return state.SkipWithError("the serve-mode session did not open");
  const auto rows = static_cast<std::size_t>(state.range(0));
  const std::string sql = statement(rows);
  const char* rounds_env = std::getenv("ZV_BENCH_ROUNDS");
  const int rounds = rounds_env ? std::max(1, std::atoi(rounds_env)) : 5;
  for (auto _ : state) {
    std::vector<double> ours, theirs, ratios;
    double load = 0;
    for (int i = 0; i < rounds; ++i) {
      std::string why;
      const auto start = std::chrono::steady_clock::now();
      const std::size_t got = served->read_all(sql, &why);
      const double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count();
      if (got != rows) return state.SkipWithError(("not every row came back: " + why).c_str());
      const double anchor = official_ms(*peer, sql, rows, &why);
      if (anchor < 0) return state.SkipWithError(("the official client failed: " + why).c_str());
      ours.push_back(ms);
      theirs.push_back(anchor);
      ratios.push_back(ms / anchor);
      load += load_average();
    }
    state.counters["serve_ms"] = median(ours);
    state.counters["official_ms"] = median(theirs);
    state.counters["ratio"] = median(ratios);
    state.counters["load1"] = load / rounds;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
}
BENCHMARK(BM_ServeBesideTheOfficialClient)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
