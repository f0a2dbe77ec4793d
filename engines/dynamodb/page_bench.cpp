// A first page of 100,000 items of 20 attributes from the fake DynamoDB, read
// by the engine (100 signed requests, items to cells) and, in the same run, by
// the official Node.js client paging the same statement.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "engines/dynamodb/session.h"
#include "engines/dynamodb/test_support.h"

namespace {

namespace fd = zv::testing::fake_dynamodb;
using zv::engines::dynamodb::DynamoSession;

// Also serves as the row limit and as the expected count in the checks, so a partial read cannot
// pass as a fast one.
constexpr std::size_t kItems = 100'000;
constexpr std::string_view kStatement = R"(SELECT * FROM "bench")";

// Fills the table once, on first use, and shares it between the benchmarks. Each of them calls
// this before its timed loop, so the filling is not measured.
fd::FakeDynamo& fake() {
  static std::unique_ptr<fd::FakeDynamo> f = [] {
    fd::Config config;
    config.secret_access_key = "bench-secret";
    auto started = fd::FakeDynamo::start(config);
    started->create_table("bench", "pk");
    for (std::size_t i = 0; i < kItems; ++i) {
      // Doubled braces are fmt's escape for literal ones. Six digits are enough for the highest
      // index, 99999.
      std::string item = fmt::format(R"({{"pk":{{"S":"k{:06}"}})", i);
      // The key plus a1 to a19 make 20 attributes, odd ones numbers and even ones strings. Item 2
      // gets a1 = 2, a2 = "text 2 2" and a3 = 6.
      for (int a = 1; a < 20; ++a) {
        item += a % 2 ? fmt::format(R"(,"a{}":{{"N":"{}"}})", a, i * a)
                      : fmt::format(R"(,"a{}":{{"S":"text {} {}"}})", a, a, i);
      }
      item += "}";
      started->put_item("bench", item);
    }
    return started;
  }();
  return *f;
}

// The session is opened outside the loop, so only execute and the row check are timed.
void BM_EngineFirstPage(benchmark::State& state) {
  auto session = DynamoSession::open(zv::engines::dynamodb::test::fake_request(fake()));
  if (!session) {
    state.SkipWithError(session.error().message.c_str());
    return;
  }
  for (auto _ : state) {
    auto r = (*session)->execute(kStatement, {}, kItems, 0);
    if (!r || r->rows.size() != kItems) {
      state.SkipWithError("the first page did not hold every item");
      return;
    }
    // Keeps the compiler from discarding a result that is otherwise unused.
    benchmark::DoNotOptimize(r->rows.data());
  }
  state.counters["items"] = static_cast<double>(kItems);
}
BENCHMARK(BM_EngineFirstPage)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_OfficialClientPages(benchmark::State& state) {
  const std::string dir = ZV_FAKE_DYNAMODB_CLIENT_DIR;
  if (!std::filesystem::exists(dir + "/node_modules/@aws-sdk/client-dynamodb")) {
    state.SkipWithError("the client's packages are not installed (scripts/install-deps)");
    return;
  }
  // The script receives the endpoint, credentials, item count and statement through its
  // environment, so it pages the same data as the engine.
  const std::string cmd = fmt::format(
      "cd '{}' && ZV_ENDPOINT='{}' ZV_KEY_ID='{}' ZV_SECRET='{}' ZV_ITEMS={} ZV_STATEMENT='{}' "
      "node page_bench.mjs",
      dir, fake().base_url(), fake().config().access_key_id, fake().config().secret_access_key,
      kItems, kStatement);
  for (auto _ : state) {
    FILE* pipe = popen(cmd.c_str(), "r");
    char line[256] = {};
    // Only the first output line is read. It must hold the item count and the milliseconds, as in
    // "100000 850.5".
    const bool read = pipe && std::fgets(line, sizeof line, pipe);
    if (pipe) pclose(pipe);
    std::size_t items = 0;
    double ms = 0;
    if (!read || std::sscanf(line, "%zu %lf", &items, &ms) != 2 || items != kItems) {
      state.SkipWithError("the client did not page every item");
      return;
    }
    // Manual time is given in seconds, so 850.5 ms is passed as 0.8505. It is the script's own
    // figure, which leaves out the start of the process.
    state.SetIterationTime(ms / 1000.0);
  }
  state.counters["items"] = static_cast<double>(kItems);
}
BENCHMARK(BM_OfficialClientPages)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// Both in one run, for the ratio: the engine's first page of every item
// against the client's paging of the same statement (its own timing, without
// starting Node.js).
void BM_EngineBesideOfficialClient(benchmark::State& state) {
  const std::string dir = ZV_FAKE_DYNAMODB_CLIENT_DIR;
  if (!std::filesystem::exists(dir + "/node_modules/@aws-sdk/client-dynamodb")) {
    state.SkipWithError("the client's packages are not installed (scripts/install-deps)");
    return;
  }
  // Opened before the loop, so connecting does not count towards the engine's time.
  auto session = DynamoSession::open(zv::engines::dynamodb::test::fake_request(fake()));
  if (!session) {
    state.SkipWithError(session.error().message.c_str());
    return;
  }
  const std::string cmd = fmt::format(
      "cd '{}' && ZV_ENDPOINT='{}' ZV_KEY_ID='{}' ZV_SECRET='{}' ZV_ITEMS={} ZV_STATEMENT='{}' "
      "node page_bench.mjs",
      dir, fake().base_url(), fake().config().access_key_id, fake().config().secret_access_key,
      kItems, kStatement);
  // Declared outside the loop because the counters read them afterwards. They hold the values of
  // the last pass, which is the only one with a single iteration.
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = (*session)->execute(kStatement, {}, kItems, 0);
    // Taken directly after execute, before the row check and the start of the client, so that
    // neither adds to the engine's figure.
    ours = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (!r || r->rows.size() != kItems) {
      state.SkipWithError("the first page did not hold every item");
      return;
    }
    FILE* pipe = popen(cmd.c_str(), "r");
    char line[256] = {};
    const bool read = pipe && std::fgets(line, sizeof line, pipe);
    if (pipe) pclose(pipe);
    std::size_t items = 0;
    if (!read || std::sscanf(line, "%zu %lf", &items, &theirs) != 2 || items != kItems) {
      state.SkipWithError("the client did not page every item");
      return;
    }
  }
  state.counters["ours_ms"] = ours;
  state.counters["sdk_ms"] = theirs;
  // Below 1 means the engine was faster: 400 ms against 800 ms gives 0.5.
  state.counters["ratio"] = ours / theirs;
}
// The reported time spans both reads and the start of Node.js, so the counters are what to
// compare. Real time is used because the client's work runs in a child process, outside this
// process's CPU time.
BENCHMARK(BM_EngineBesideOfficialClient)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
