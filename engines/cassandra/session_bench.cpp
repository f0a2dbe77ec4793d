// An editor page of 20000 rows from the fake CQL peer, fetched by the
// session in server pages of 5000 and turned into cells, beside the official
// Node.js driver's eachRow over the same table in the same run (its mean
// goes into the counters as driver_ms). Then the window's road over 100,000
// rows of four columns: the first page of 500, then fetch_more by 5,000 (the
// Fetch all page), beside the driver's eachRow over the same table; prints
// both medians of three and their ratio.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/json/json.h"
#include "core/profile/conn_config.h"
#include "engines/cassandra/session.h"
#include "testing/fake_cql/fake_cql.h"
#include "testing/peers.h"

namespace cql = zv::engines::cassandra;

namespace {

constexpr int kRows = 20000;
constexpr int kManyRows = 100'000;

// Made per run: no credential sits in the source.
const std::string& password() {
  static const std::string pw = [] {
    std::random_device rd;
    return "pw" + std::to_string(rd()) + std::to_string(rd());
  }();
  return pw;
}

bool have_driver() {
  return std::filesystem::exists(zv::testing::source_root() /
                                 "testing/fake_cql/node/node_modules/cassandra-driver");
}

// The driver's eachRow over `table`: its JSON answer (mean and median ms).
std::optional<zv::core::json::Value> driver_reads(std::uint16_t port, const std::string& table,
                                                  int runs) {
  const auto script = zv::testing::source_root() / "testing/fake_cql/node/each_row_bench.mjs";
  ::setenv("FAKE_HOST", "127.0.0.1", 1);
  ::setenv("FAKE_PORT", std::to_string(port).c_str(), 1);
  ::setenv("FAKE_USER", "bench", 1);
  ::setenv("FAKE_PASSWORD", password().c_str(), 1);
  ::setenv("FAKE_KEYSPACE", "b", 1);
  ::setenv("FAKE_TABLE", table.c_str(), 1);
  ::setenv("FAKE_RUNS", std::to_string(runs).c_str(), 1);
  auto out = zv::core::json::parse(
      zv::testing::run_capture(zv::testing::node_binary() + " " + script.string()));
  if (!out) return std::nullopt;
  return std::move(*out);
}

zv::testing::FakeCql& peer() {
  static zv::testing::FakeCql* fake = [] {
    zv::testing::FakeCqlConfig c;
    c.user = "bench";
    c.password = password();
    auto* f = new zv::testing::FakeCql(c);
    std::string s =
        "CREATE KEYSPACE b WITH replication = {'class': 'SimpleStrategy'}; USE b;"
        "CREATE TABLE wide (k int PRIMARY KEY, name text, big bigint, ratio double);"
        "CREATE TABLE many (k int PRIMARY KEY, name text, big bigint, ratio double);";
    for (int i = 0; i < kManyRows; ++i) {
      const std::string values = " (k, name, big, ratio) VALUES (" + std::to_string(i) +
                                 ", 'name " + std::to_string(i) + "', " +
                                 std::to_string(i * 1000003LL) + ", " + std::to_string(i) + ".5);";
      if (i < kRows) s += "INSERT INTO wide" + values;
      s += "INSERT INTO many" + values;
    }
    f->run_script(s);
    return f;
  }();
  return *fake;
}

// A session of the bench's user on the fake, without TLS.
auto open_session() {
  auto config = std::make_shared<zv::core::ConnConfig>();
  config->engine = zv::core::EngineKind::cassandra;
  config->host = "127.0.0.1";
  config->port = peer().port();
  config->username = "bench";
  config->ssl_mode = zv::core::SslMode::disable;
  zv::core::ConnectionRequest request;
  request.profile = config;
  request.password = password();
  return cql::CassandraSession::open(request).value();
}

void BM_FillPageAcrossServerPages(benchmark::State& state) {
  auto session = open_session();
  std::size_t rows = 0;
  for (auto _ : state) {
    auto r = session->execute("SELECT * FROM b.wide", {}, kRows, 0);
    rows = r.value().rows.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["rows"] = static_cast<double>(rows);

  if (have_driver()) {
    auto out = driver_reads(peer().port(), "wide", 5);
    if (out && out->find("ms")) state.counters["driver_ms"] = out->find("ms")->as_double();
  }
}
BENCHMARK(BM_FillPageAcrossServerPages)->Unit(benchmark::kMillisecond);

// The window's road: the first page of 500 rows, then fetch_more by 5,000
// until the result ends, timed per read; three reads, their median beside the
// driver's median of three in the same run.
void BM_WindowReads100kRows(benchmark::State& state) {
  auto session = open_session();
  std::vector<double> ours;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto first = session->execute("SELECT * FROM b.many", {}, 500, 0);
    if (!first) return state.SkipWithError(first.error().message.c_str());
    std::size_t rows = first->rows.size();
    for (bool more = first->has_more; more;) {
      auto page = session->fetch_more(5000);
      if (!page) return state.SkipWithError(page.error().message.c_str());
      rows += page->rows.size();
      more = page->has_more;
      benchmark::DoNotOptimize(page);
    }
    if (rows != kManyRows) return state.SkipWithError("not every row came back");
    ours.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::sort(ours.begin(), ours.end());
  const double ours_ms = ours[ours.size() / 2];
  state.counters["ours_ms"] = ours_ms;
  if (!have_driver()) return state.SkipWithError("run scripts/install-deps (cassandra-driver)");
  auto out = driver_reads(peer().port(), "many", 3);
  const zv::core::json::Value* median = out ? out->find("median_ms") : nullptr;
  if (!median) return state.SkipWithError("the driver gave no figure");
  state.counters["driver_ms"] = median->as_double();
  state.counters["ratio"] = ours_ms / median->as_double();
  std::printf(
      "Cassandra, 100k rows x 4, window road: ours %.1f ms, cassandra-driver eachRow %.1f "
      "ms, ratio %.2f (medians of three)\n",
      ours_ms, median->as_double(), ours_ms / median->as_double());
}
BENCHMARK(BM_WindowReads100kRows)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
