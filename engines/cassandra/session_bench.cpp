// An editor page of 20000 rows from the fake CQL peer, fetched by the
// session in server pages of 5000 and turned into cells, beside the official
// Node.js driver's eachRow over the same table in the same run (its mean
// goes into the counters as driver_ms).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "core/json/json.h"
#include "core/profile/conn_config.h"
#include "engines/cassandra/session.h"
#include "testing/fake_cql/fake_cql.h"
#include "testing/peers.h"

namespace cql = zv::engines::cassandra;

namespace {

constexpr int kRows = 20000;

// Made per run: no credential sits in the source.
const std::string& password() {
  static const std::string pw = [] {
    std::random_device rd;
    return "pw" + std::to_string(rd()) + std::to_string(rd());
  }();
  return pw;
}

zv::testing::FakeCql& peer() {
  static zv::testing::FakeCql* fake = [] {
    zv::testing::FakeCqlConfig c;
    c.user = "bench";
    c.password = password();
    auto* f = new zv::testing::FakeCql(c);
    std::string s =
        "CREATE KEYSPACE b WITH replication = {'class': 'SimpleStrategy'}; USE b;"
        "CREATE TABLE wide (k int PRIMARY KEY, name text, big bigint, ratio double);";
    for (int i = 0; i < kRows; ++i) {
      s += "INSERT INTO wide (k, name, big, ratio) VALUES (" + std::to_string(i) + ", 'name " +
           std::to_string(i) + "', " + std::to_string(i * 1000003LL) + ", " + std::to_string(i) +
           ".5);";
    }
    f->run_script(s);
    return f;
  }();
  return *fake;
}

void BM_FillPageAcrossServerPages(benchmark::State& state) {
  auto config = std::make_shared<zv::core::ConnConfig>();
  config->engine = zv::core::EngineKind::cassandra;
  config->host = "127.0.0.1";
  config->port = peer().port();
  config->username = "bench";
  config->ssl_mode = zv::core::SslMode::disable;
  zv::core::ConnectionRequest request;
  request.profile = config;
  request.password = password();
  auto session = cql::CassandraSession::open(request).value();
  std::size_t rows = 0;
  for (auto _ : state) {
    auto r = session->execute("SELECT * FROM b.wide", {}, kRows, 0);
    rows = r.value().rows.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["rows"] = static_cast<double>(rows);

  const auto script = zv::testing::source_root() / "testing/fake_cql/node/each_row_bench.mjs";
  if (std::filesystem::exists(zv::testing::source_root() /
                              "testing/fake_cql/node/node_modules/cassandra-driver")) {
    ::setenv("FAKE_HOST", "127.0.0.1", 1);
    ::setenv("FAKE_PORT", std::to_string(peer().port()).c_str(), 1);
    ::setenv("FAKE_USER", "bench", 1);
    ::setenv("FAKE_PASSWORD", password().c_str(), 1);
    ::setenv("FAKE_KEYSPACE", "b", 1);
    ::setenv("FAKE_TABLE", "wide", 1);
    auto out = zv::core::json::parse(
        zv::testing::run_capture(zv::testing::node_binary() + " " + script.string()));
    if (out && out->find("ms")) state.counters["driver_ms"] = out->find("ms")->as_double();
  }
}
BENCHMARK(BM_FillPageAcrossServerPages)->Unit(benchmark::kMillisecond);

// 100,000 rows of four columns: a first page of 500, then fetch_more pages of
// the argument's size (the window's 500, or 5,000), beside the driver's
// eachRow over the same table in the same run.
constexpr int kManyRows = 100'000;

void BM_PagesOf100kRowsBesideTheDriver(benchmark::State& state) {
  static const bool filled = [] {
    std::string s =
        "USE b; CREATE TABLE many (k int PRIMARY KEY, name text, big bigint, ratio double);";
    for (int i = 0; i < kManyRows; ++i) {
      s += "INSERT INTO many (k, name, big, ratio) VALUES (" + std::to_string(i) + ", 'name " +
           std::to_string(i) + "', " + std::to_string(i * 1000003LL) + ", " + std::to_string(i) +
           ".5);";
    }
    peer().run_script(s);
    return true;
  }();
  (void)filled;
  auto config = std::make_shared<zv::core::ConnConfig>();
  config->engine = zv::core::EngineKind::cassandra;
  config->host = "127.0.0.1";
  config->port = peer().port();
  config->username = "bench";
  config->ssl_mode = zv::core::SslMode::disable;
  zv::core::ConnectionRequest request;
  request.profile = config;
  request.password = password();
  auto session = cql::CassandraSession::open(request).value();
  double ours = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = session->execute("SELECT * FROM b.many", {}, 500, 0);
    std::size_t rows = r.value().rows.size();
    for (bool more = r->has_more; more;) {
      auto page = session->fetch_more(static_cast<std::uint32_t>(state.range(0)));
      rows += page.value().rows.size();
      more = page->has_more;
    }
    ours = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (rows != static_cast<std::size_t>(kManyRows)) return state.SkipWithError("not every row");
  }
  state.counters["ours_ms"] = ours;
  const auto script = zv::testing::source_root() / "testing/fake_cql/node/each_row_bench.mjs";
  if (!std::filesystem::exists(zv::testing::source_root() /
                               "testing/fake_cql/node/node_modules/cassandra-driver"))
    return state.SkipWithError("the driver is not installed (scripts/install-deps)");
  ::setenv("FAKE_HOST", "127.0.0.1", 1);
  ::setenv("FAKE_PORT", std::to_string(peer().port()).c_str(), 1);
  ::setenv("FAKE_USER", "bench", 1);
  ::setenv("FAKE_PASSWORD", password().c_str(), 1);
  ::setenv("FAKE_KEYSPACE", "b", 1);
  ::setenv("FAKE_TABLE", "many", 1);
  ::setenv("FAKE_RUNS", "3", 1);
  auto out = zv::core::json::parse(
      zv::testing::run_capture(zv::testing::node_binary() + " " + script.string()));
  ::unsetenv("FAKE_RUNS");
  if (!out || !out->find("ms")) return state.SkipWithError("the driver gave no time");
  const double theirs = out->find("ms")->as_double();
  state.counters["driver_ms"] = theirs;
  state.counters["ratio"] = ours / theirs;
}
BENCHMARK(BM_PagesOf100kRowsBesideTheDriver)
    ->Arg(500)
    ->Arg(5'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
