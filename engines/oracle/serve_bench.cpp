// 250,000 Oracle rows through the real binary in serve mode (run_sql, then
// fetch_more pages of 5,000 on one kept-alive connection) from the fake
// client library of scripts/start-test-peers, beside OciClient alone reading
// the same table through the same library in the same run. Needs the started
// peers (the saved password goes to the keyring peer).

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "engines/oracle/oci_client.h"
#include "engines/oracle/statements.h"
#include "engines/oracle/test_support.h"
#include "engines/oracle/values.h"
#include "testing/serve_client.h"

namespace {

using namespace zv::engines::oracle;
using zv::engines::oracle::testing::OraclePeer;
using zv::testing::ServedSession;

// Has to match the row count of the table named in kAll, since both benchmarks report an error for
// any other count.
constexpr std::size_t kRows = 250'000;
constexpr const char* kAll = "SELECT ID, LABEL FROM ZV_ROWS_250000 ORDER BY ID";

void BM_ServeFetchMore250kRows(benchmark::State& state) {
  const auto peer = OraclePeer::from_env();
  if (!peer) return state.SkipWithError("start the test peers first (scripts/start-test-peers)");
  // Static because the benchmark library may call this function several times while it settles on
  // an iteration count. The server is started and the profile saved once, outside the timed loop.
  static std::unique_ptr<ServedSession> served;
  if (!served) {
    zv::core::ConnConfig config;
    config.engine = zv::core::EngineKind::oracle;
    config.host = peer->host;
    config.port = static_cast<std::uint16_t>(std::stoi(peer->port));
    config.database = peer->database;
    config.username = peer->user;
    config.ssl_mode = zv::core::SslMode::disable;
    served = std::make_unique<ServedSession>(
        ServedSession::SavedConnection{
            .name = "Oracle", .config = config, .password = peer->password},
        std::vector<std::pair<std::string, std::string>>{
            {"ZORVANTIS_ORACLE_CLIENT", peer->client}});
  }
  if (!served->error().empty()) return state.SkipWithError(served->error().c_str());
  for (auto _ : state) {
    // Each iteration runs the query afresh and reads it to the end in pages of 5,000, so 250,000
    // rows take about 50 pages.
    auto rows = served->read_result(kAll, 5000);
    if (!rows || *rows != kRows)
      return state.SkipWithError(("not every row came back: " +
                                  (rows ? std::to_string(*rows) : rows.error().detail.value_or("")))
                                     .c_str());
  }
  // Turns the time into rows per second, which makes the two benchmarks directly comparable.
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_ServeFetchMore250kRows)->Unit(benchmark::kMillisecond);

// The baseline: the same query with no server or JSON between. Loading the library and logging on
// happen before the loop and are not timed; preparing, executing, fetching and decoding are.
void BM_OciClientAlone250kRows(benchmark::State& state) {
  const auto peer = OraclePeer::from_env();
  if (!peer) return state.SkipWithError("start the test peers first (scripts/start-test-peers)");
  auto client = load_oci_client(peer->client + "/libclntsh.so");
  if (!client) return state.SkipWithError(client.error().message.c_str());
  auto conn = (*client)->connect(
      {peer->user, peer->password, peer->host + ":" + peer->port + "/" + peer->database});
  if (!conn) return state.SkipWithError(conn.error().message.c_str());
  for (auto _ : state) {
    auto stmt = prepare_and_bind(**conn, kAll, {}, true, 4294967295u);
    if (!stmt || !(*stmt)->execute()) return state.SkipWithError("query failed");
    std::vector<OracleColumnType> types;
    // Column types are worked out once per execution, so the row loop does nothing but read cells.
    for (const auto& c : (*stmt)->columns()) types.push_back(*column_type_of(c));
    std::size_t rows = 0;
    // A failed fetch ends the loop just as the last row does; the row count check below then
    // reports it.
    while ((*stmt)->fetch().value_or(false)) {
      for (std::size_t c = 0; c < types.size(); ++c)
        benchmark::DoNotOptimize(
            read_cell((*stmt)->value(c, {}), types[c], std::nullopt, std::nullopt));
      ++rows;
    }
    if (rows != kRows) return state.SkipWithError("wrong row count");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_OciClientAlone250kRows)->Unit(benchmark::kMillisecond);

}  // namespace
