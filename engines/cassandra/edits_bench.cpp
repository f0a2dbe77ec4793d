// Many planned statements (an import, a large grid save) against the fake
// CQL peer answering each after a few milliseconds: the session's
// sixteen-at-a-time path beside the same statements run one after another
// and beside the official Node.js driver's own concurrency, in one run (its
// mean goes into the counters as driver_ms).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/json/json.h"
#include "core/profile/conn_config.h"
#include "engines/cassandra/session.h"
#include "testing/fake_cql/fake_cql.h"
#include "testing/peers.h"

namespace cql = zv::engines::cassandra;

namespace {

constexpr int kStatements = 200;
// At 2 ms an answer, 200 statements sent one by one wait at least 400 ms, while sixteen in flight
// need about 13 rounds, or some 26 ms.
constexpr std::chrono::milliseconds kLatency{2};

zv::testing::FakeCql& peer() {
  // Built on the first call and never deleted, so the peer outlives both benchmarks, which share
  // its port and its one table.
  static zv::testing::FakeCql* fake = [] {
    zv::testing::FakeCqlConfig c;
    c.latency = kLatency;
    auto* f = new zv::testing::FakeCql(c);
    f->run_script(
        "CREATE KEYSPACE b WITH replication = {'class': 'SimpleStrategy'};"
        "CREATE TABLE b.t (k int PRIMARY KEY, v int);");
    return f;
  }();
  return *fake;
}

std::shared_ptr<cql::CassandraSession> open() {
  auto config = std::make_shared<zv::core::ConnConfig>();
  config->engine = zv::core::EngineKind::cassandra;
  config->host = "127.0.0.1";
  config->port = peer().port();
  config->ssl_mode = zv::core::SslMode::disable;
  zv::core::ConnectionRequest request;
  request.profile = config;
  return cql::CassandraSession::open(request).value();
}

// The values are literals in the text, so nothing is bound. Each pass writes keys 0 to 199 again;
// a plain CQL INSERT overwrites an existing row, so repeated passes neither fail nor grow the
// table.
std::string statement(int i) {
  return "INSERT INTO b.t (k, v) VALUES (" + std::to_string(i) + ", " + std::to_string(i) + ")";
}

void BM_SixteenAtATime(benchmark::State& state) {
  auto session = open();
  std::vector<zv::core::BatchStatement> batch;
  // 200 statements are more than the twenty a logged batch may hold, which is what sends them down
  // the concurrent path. The batch is built before the timed loop, so its cost is not measured.
  for (int i = 0; i < kStatements; ++i) batch.push_back({std::nullopt, statement(i), {}, false});
  for (auto _ : state) {
    auto r = session->execute_batch("b", batch);
    if (!r) state.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r);
  }
  state.counters["statements"] = kStatements;

  const auto script = zv::testing::source_root() / "testing/fake_cql/node/concurrent_bench.mjs";
  // The driver runs after the timed loop, so starting Node does not count towards this benchmark's
  // time. Where the driver is not installed the benchmark still reports its own time, just without
  // driver_ms. The settings reach the script through the environment, and the overwrite flag of 1
  // replaces values left by an earlier run.
  if (std::filesystem::exists(zv::testing::source_root() /
                              "testing/fake_cql/node/node_modules/cassandra-driver")) {
    ::setenv("FAKE_HOST", "127.0.0.1", 1);
    ::setenv("FAKE_PORT", std::to_string(peer().port()).c_str(), 1);
    ::setenv("FAKE_KEYSPACE", "b", 1);
    ::setenv("FAKE_TABLE", "t", 1);
    ::setenv("FAKE_STATEMENTS", std::to_string(kStatements).c_str(), 1);
    // Output that does not parse, or has no "ms" field, leaves the counter out rather than failing
    // the benchmark.
    auto out = zv::core::json::parse(
        zv::testing::run_capture(zv::testing::node_binary() + " " + script.string()));
    if (out && out->find("ms")) state.counters["driver_ms"] = out->find("ms")->as_double();
  }
}
BENCHMARK(BM_SixteenAtATime)->Unit(benchmark::kMillisecond);

void BM_OneAfterAnother(benchmark::State& state) {
  auto session = open();
  for (auto _ : state) {
    for (int i = 0; i < kStatements; ++i) {
      // Each call returns before the next statement is sent, so the latencies add up instead of
      // overlapping.
      auto r = session->execute(statement(i), {}, 10, 0);
      if (!r) state.SkipWithError(r.error().message.c_str());
    }
  }
  state.counters["statements"] = kStatements;
}
BENCHMARK(BM_OneAfterAnother)->Unit(benchmark::kMillisecond);

}  // namespace
