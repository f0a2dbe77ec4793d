// ClickHouse rows through the real binary in serve mode (run_sql, then
// fetch_more pages of 5,000 as the window's "fetch all" asks, over its HTTP
// command channel) from the fake ClickHouse of scripts/start-test-peers,
// beside the official Node.js client reading the same statement from the same
// fake, each row parsed. Both sides are read from Node: the serve side's
// answers as the window reads them (run_sql's with JSON.parse, each page with
// the window's own row store, compiled from web/src for the run), the
// official client's rows one by one with its own parser. The two
// sides take turns within one run, so that the machine's load falls on both
// alike; each times its own call inside Node (after a warm-up statement on
// the same connection), not Node's start-up. Medians of the rounds are
// reported with their ratio and the load average. Needs the started peers
// (the saved password goes to the keyring peer). ZV_BENCH_ROUNDS sets the
// rounds (5).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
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
  const std::string& port() const { return port_; }
  const std::string& token() const { return token_; }

 private:
  std::string sid_;
};

// The window's reading: run_sql, then fetch_more until no more rows wait.
constexpr const char* kServeScript = R"(
import http from 'node:http';
import { performance } from 'node:perf_hooks';
const [port, token, sid, query, page, store] = process.argv.slice(2);
const { RowStore } = await import(store);
const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
function ipc(command, args) {
  return new Promise((resolve, reject) => {
    const body = JSON.stringify(args);
    const req = http.request({ host: '127.0.0.1', port, path: '/__zv/ipc/' + command, method: 'POST',
      agent, headers: { authorization: 'Bearer ' + token, 'content-type': 'application/json',
      'content-length': Buffer.byteLength(body) } }, (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => {
          const text = Buffer.concat(chunks).toString('utf8');
          if (res.statusCode !== 200) reject(new Error(text.slice(0, 300)));
          else resolve(command === 'fetch_more' ? RowStore.fromAnswer(text) : JSON.parse(text));
        });
      });
    req.on('error', reject);
    req.end(body);
  });
}
await ipc('run_sql', { sessionId: sid, sql: 'SELECT 1' });
const start = performance.now();
const ran = await ipc('run_sql', { sessionId: sid, sql: query });
const first = ran.value.outcomes[0];
if (!first.result) { console.log(JSON.stringify(ran).slice(0, 400)); process.exit(1); }
let rows = first.result.rows.length;
for (let more = first.can_fetch_more; more;) {
  const p = await ipc('fetch_more', { sessionId: sid, limit: Number(page) });
  rows += p.rows.length;
  more = p.has_more;
}
const ms = performance.now() - start;
agent.destroy();
console.log(JSON.stringify({ rows, ms }));
)";

constexpr const char* kOfficialScript = R"(
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { performance } from 'node:perf_hooks';
// The script runs from the build's folder; the client is installed beside the fake.
const { createClient } = createRequire(process.env.ZV_CLICKHOUSE_NODE_DIR + '/')('@clickhouse/client');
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

// Runs `script` in Node with `args` (each quoted) and answers the time it
// reports for its call, in ms; negative on failure, with the output in `why`.
// The script is written into the build's folder, never into the checkout.
double node_ms(const char* script, const std::vector<std::string>& args, std::size_t rows,
               std::string* why) {
  const std::string file = std::string(ZV_BENCH_WORK_DIR) + "/clickhouse-serve-bench-" +
                           std::to_string(::getpid()) + ".mjs";
  if (FILE* f = std::fopen(file.c_str(), "w")) {
    std::fputs(script, f);
    std::fclose(f);
  } else {
    *why = "cannot write the script";
    return -1;
  }
  std::string command = "ZV_CLICKHOUSE_NODE_DIR='" + std::string(ZV_FAKE_CLICKHOUSE_NODE_DIR) +
                        "' '" + zv::testing::node_binary() + "' '" + file + "'";
  for (const std::string& a : args) {
    std::string quoted;
    for (char c : a) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    command += " '" + quoted + "'";
  }
  const std::string out = zv::testing::run_capture(command + " 2>&1");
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

// The window's row store as JavaScript, compiled once per run; "" on failure.
const std::string& row_store_module() {
  static const std::string path = [] {
    const std::string web = ZV_WEB_DIR;
    const std::string out = std::string(ZV_BENCH_WORK_DIR) + "/clickhouse-serve-bench-web";
    zv::testing::run_capture("'" + web + "/node_modules/.bin/tsc' --outDir '" + out +
                             "' --module es2022 --target es2022 --skipLibCheck '" + web +
                             "/src/ui/rowStore.ts' 2>&1");
    const std::string module = out + "/ui/rowStore.js";
    return std::ifstream(module).good() ? module : std::string();
  }();
  return path;
}

void BM_ServeBesideTheOfficialClient(benchmark::State& state) {
  const auto peer = ClickHousePeer::from_env();
  if (!peer || !zv::testing::peer_env("ZV_KEYRING_BUS"))
    return state.SkipWithError("start the test peers first (scripts/start-test-peers)");
  static std::unique_ptr<Served> served;
  if (!served) served = std::make_unique<Served>(*peer);
  if (served->sid().empty()) return state.SkipWithError("the serve-mode session did not open");
  if (row_store_module().empty())
    return state.SkipWithError("the window's row store did not compile (web/node_modules?)");
  const auto rows = static_cast<std::size_t>(state.range(0));
  const std::string sql = statement(rows);
  const char* rounds_env = std::getenv("ZV_BENCH_ROUNDS");
  const int rounds = rounds_env ? std::max(1, std::atoi(rounds_env)) : 5;
  for (auto _ : state) {
    std::vector<double> ours, theirs, ratios;
    double load = 0;
    for (int i = 0; i < rounds; ++i) {
      std::string why;
      const double ms = node_ms(
          kServeScript, {served->port(), served->token(), served->sid(), sql, std::to_string(kPage),
           row_store_module()},
          rows, &why);
      if (ms < 0) return state.SkipWithError(("the serve-mode read failed: " + why).c_str());
      const double anchor = node_ms(kOfficialScript,
                                    {"https://localhost:" + std::to_string(peer->port), peer->user,
                                     peer->password, peer->ca, sql},
                                    rows, &why);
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
