// One 5000-row page of mixed types from the fake CQL peer into cells, end
// to end through our client, beside the official Node.js driver reading the
// same page from the same peer in the same run (its mean goes into the
// counters as driver_ms).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "core/json/json.h"
#include "engines/cassandra/client.h"
#include "engines/cassandra/values.h"
#include "testing/fake_cql/fake_cql.h"
#include "testing/peers.h"

namespace cql = zv::engines::cassandra;

namespace {

constexpr int kRows = 5000;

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
        "CREATE TABLE mixed (k int PRIMARY KEY, name text, big bigint, ratio double, flag boolean, "
        "id uuid, "
        "raw blob, at timestamp);";
    for (int i = 0; i < kRows; ++i) {
      s += "INSERT INTO mixed (k, name, big, ratio, flag, id, raw, at) VALUES (" +
           std::to_string(i) + ", 'name " + std::to_string(i) + "', " +
           std::to_string(i * 1000003LL) + ", " + std::to_string(i) +
           ".25, true, 00112233-4455-6677-8899-aabbccddeeff, 0xcafebabe, " +
           std::to_string(1700000000000LL + i) + ");";
    }
    f->run_script(s);
    return f;
  }();
  return *fake;
}

void BM_PageIntoCells(benchmark::State& state) {
  cql::ClientOptions o;
  o.port = peer().port();
  o.user = "bench";
  o.password = password();
  auto client = std::move(cql::Client::open(o).value());
  cql::QueryParams p;
  p.page_size = kRows;
  std::size_t rows = 0;
  for (auto _ : state) {
    auto r =
        client->query("SELECT * FROM b.mixed", p, cql::Clock::now() + std::chrono::seconds(30));
    auto page = cql::cql_result_page(&r.value().result.rows, r->warnings, zv::core::kPageTextLimit,
                                     zv::core::kPageBinaryHead);
    rows = page.value().rows.size();
    benchmark::DoNotOptimize(page);
  }
  state.counters["rows"] = static_cast<double>(rows);

  // The official driver over the same page, once per run.
  const auto script = zv::testing::source_root() / "testing/fake_cql/node/page_bench.mjs";
  if (std::filesystem::exists(zv::testing::source_root() /
                              "testing/fake_cql/node/node_modules/cassandra-driver")) {
    ::setenv("FAKE_HOST", "127.0.0.1", 1);
    ::setenv("FAKE_PORT", std::to_string(peer().port()).c_str(), 1);
    ::setenv("FAKE_USER", "bench", 1);
    ::setenv("FAKE_PASSWORD", password().c_str(), 1);
    ::setenv("FAKE_KEYSPACE", "b", 1);
    auto out = zv::core::json::parse(
        zv::testing::run_capture(zv::testing::node_binary() + " " + script.string()));
    if (out && out->find("ms")) state.counters["driver_ms"] = out->find("ms")->as_double();
  }
}
BENCHMARK(BM_PageIntoCells)->Unit(benchmark::kMillisecond);

// The Rows decoder and the cell conversion alone, without the network.
void BM_DecodeRowsIntoCells(benchmark::State& state) {
  cql::ClientOptions o;
  o.port = peer().port();
  o.user = "bench";
  o.password = password();
  auto client = std::move(cql::Client::open(o).value());
  cql::QueryParams p;
  p.page_size = kRows;
  auto r = client->query("SELECT * FROM b.mixed", p, cql::Clock::now() + std::chrono::seconds(30))
               .value();
  for (auto _ : state) {
    auto page = cql::cql_result_page(&r.result.rows, r.warnings, zv::core::kPageTextLimit,
                                     zv::core::kPageBinaryHead);
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_DecodeRowsIntoCells)->Unit(benchmark::kMillisecond);

}  // namespace
