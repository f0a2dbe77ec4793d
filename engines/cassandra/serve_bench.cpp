// 100,000 rows of four columns through the real binary in serve mode (run_sql,
// then fetch_more pages of 5,000, the window's Fetch all) from the fake CQL
// peer of scripts/start-test-peers, beside the official Node.js driver's
// eachRow over the same table from the same peer in the same run, the two
// taking turns. Prints both medians of three and the median of the ratios.
// Needs the started peers (the saved password goes to the keyring peer).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/json/json.h"
#include "engines/cassandra/client.h"
#include "engines/cassandra/test_support.h"
#include "testing/peers.h"
#include "testing/serve_client.h"

namespace {

namespace cql = zv::engines::cassandra;
using cql::CassandraPeer;
using zv::testing::ServedSession;

constexpr int kRows = 100'000;
constexpr const char* kTable = "zv_bench_many";

// Holds the connection fields in the shape handed to peer_config; the peer's keyspace goes in
// database.
struct ServePeer {
  std::string host, user, password, database, ca;
  std::uint16_t port = 0;
};

// The table in the started peer, written once per peer by batches of 500.
std::string seed(const CassandraPeer& peer) {
  // The result is an error message, and an empty string means success. Each failure returns at
  // once, which leaves the batches written so far in the table. Running it again is harmless to
  // the data, because CREATE has IF NOT EXISTS and an INSERT on an existing key overwrites that
  // row.
  auto options = peer.options();
  if (!options) return options.error().message;
  auto client = cql::Client::open(*options);
  if (!client) return client.error().message;
  // A function rather than a fixed time, so each request gets its own 60 seconds instead of all
  // 200 batches sharing one deadline.
  const auto far = [] { return cql::Clock::now() + std::chrono::seconds(60); };
  const std::string table = peer.keyspace + "." + kTable;
  auto made = (*client)->query("CREATE TABLE IF NOT EXISTS " + table +
                                   " (k int PRIMARY KEY, name text, big bigint, ratio double)",
                               {}, far());
  if (!made) return made.error().message;
  // The batches span many partitions and need no atomicity, so unlogged spares the server the
  // batch log.
  cql::BatchParams params;
  params.type = cql::BatchType::unlogged;
  // The inner loop writes a full 500 rows each time, so kRows must stay a multiple of 500;
  // otherwise the last batch would add rows beyond it and the row count check in the benchmark
  // would fail.
  for (int at = 0; at < kRows; at += 500) {
    std::vector<cql::BatchStatement> batch;
    for (int i = at; i < at + 500; ++i) {
      // The values are written into the text, so the statement is unprepared and its value list
      // empty. Row 2 becomes (2, 'name 2', 2000006, 2.5). The LL matters: the last row's product
      // is 99,999,299,997, beyond 32 bits.
      batch.push_back({false,
                       "INSERT INTO " + table + " (k, name, big, ratio) VALUES (" +
                           std::to_string(i) + ", 'name " + std::to_string(i) + "', " +
                           std::to_string(i * 1000003LL) + ", " + std::to_string(i) + ".5)",
                       {}});
    }
    auto wrote = (*client)->batch(batch, params, far());
    if (!wrote) return wrote.error().message;
  }
  return "";
}

void BM_ServeReads100kRowsBesideTheDriver(benchmark::State& state) {
  const auto peer = CassandraPeer::from_env();
  if (!peer || !zv::testing::peer_env("ZV_KEYRING_BUS"))
    return state.SkipWithError("start the test peers first (scripts/start-test-peers)");
  const auto root = zv::testing::source_root() / "testing/fake_cql/node";
  if (!std::filesystem::exists(root / "node_modules/cassandra-driver"))
    return state.SkipWithError("run scripts/install-deps (cassandra-driver)");
  // Static, so the table is filled once per process even if the benchmark function is entered
  // again. A failure message is kept in the same way and reported on each entry.
  static const std::string seeded = seed(*peer);
  if (!seeded.empty()) return state.SkipWithError(("seeding failed: " + seeded).c_str());
  // One served session is shared by all entries and set up before the loop, which keeps server
  // start and connecting out of the measured time.
  static std::unique_ptr<ServedSession> served;
  if (!served) {
    // Filled by position, and the first five fields are all strings, so a changed order in
    // ServePeer would still compile and send the wrong values.
    const ServePeer p{peer->host, peer->user, peer->password, peer->keyspace, peer->ca, peer->port};
    served = std::make_unique<ServedSession>(ServedSession::SavedConnection{
        .name = "Cassandra",
        .config = ServedSession::peer_config(zv::core::EngineKind::cassandra, p),
        .password = peer->password});
  }
  if (!served->error().empty()) return state.SkipWithError(served->error().c_str());

  // The variables set below point the driver's process at the same host, keyspace and table as
  // this query. They must be in place before the loop starts that process.
  const std::string sql = "SELECT * FROM " + peer->keyspace + "." + kTable;
  ::setenv("FAKE_HOST", peer->host.c_str(), 1);
  ::setenv("FAKE_PORT", std::to_string(peer->port).c_str(), 1);
  ::setenv("FAKE_USER", peer->user.c_str(), 1);
  ::setenv("FAKE_PASSWORD", peer->password.c_str(), 1);
  ::setenv("FAKE_KEYSPACE", peer->keyspace.c_str(), 1);
  ::setenv("FAKE_TABLE", kTable, 1);
  ::setenv("FAKE_CA", peer->ca.c_str(), 1);
  ::setenv("FAKE_RUNS", "1", 1);
  // The two sides take turns, so that the machine's load falls on both alike.
  std::vector<double> ours, theirs, ratios;
  // The time the library reports for an iteration spans both sides. The separate figures come from
  // the clocks and counters below.
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto rows = served->read_result(sql, 5000);
    // A run that lost rows would look faster, so a short result ends the benchmark instead of
    // entering the medians.
    if (!rows || *rows != static_cast<std::size_t>(kRows))
      return state.SkipWithError(("not every row came back: " +
                                  (rows ? std::to_string(*rows) : rows.error().detail.value_or("")))
                                     .c_str());
    const double ours_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // Error output is merged into the captured text so that a failing script's message appears in
    // the skip reason.
    const std::string out = zv::testing::run_capture(
        zv::testing::node_binary() + " " + (root / "each_row_bench.mjs").string() + " 2>&1");
    // Warnings may come before the figures, so parsing starts at the last opening brace: from a
    // warning line followed by {"median_ms": 800} just the object is read. This holds as long as
    // the object is flat. With no brace the whole text is parsed.
    auto parsed =
        zv::core::json::parse(out.substr(out.rfind('{') == std::string::npos ? 0 : out.rfind('{')));
    const zv::core::json::Value* driver = parsed ? parsed->find("median_ms") : nullptr;
    if (!driver) return state.SkipWithError(("the driver gave no figure: " + out).c_str());
    ours.push_back(ours_ms);
    theirs.push_back(driver->as_double());
    // The ratio is taken within one turn, where both sides met similar load. The median of the
    // ratios can differ from the ratio of the medians: ours 100, 200, 300 against 100, 100, 400
    // gives ratios 1, 2, 0.75 with median 1, while the medians give 2. Below 1 means our side was
    // faster.
    ratios.push_back(ours_ms / driver->as_double());
  }
  const double ours_ms = zv::testing::median(ours);
  const double driver_ms = zv::testing::median(theirs);
  const double ratio = zv::testing::median(ratios);
  state.counters["ours_ms"] = ours_ms;
  state.counters["driver_ms"] = driver_ms;
  state.counters["ratio"] = ratio;
  std::printf(
      "Cassandra, 100k rows x 4 through serve mode: ours %.1f ms, cassandra-driver eachRow "
      "%.1f ms, ratio %.2f (medians of three turns each)\n",
      ours_ms, driver_ms, ratio);
}
// The fixed count keeps the library from choosing its own number of iterations, and the printed
// text speaks of three turns, so the two must change together.
BENCHMARK(BM_ServeReads100kRowsBesideTheDriver)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
