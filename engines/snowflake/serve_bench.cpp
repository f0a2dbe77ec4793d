// One million Snowflake rows through the real binary in serve mode (run_sql,
// then fetch_more pages of 100,000, over its HTTP command channel) from the
// fake Snowflake of scripts/start-test-peers, beside the official Node.js
// client streaming the same statement from the same fake. Needs
// the started peers (the saved password goes to the keyring peer).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "engines/snowflake/test_support.h"
#include "testing/peers.h"
#include "testing/serve_fixture.h"

namespace {

using zv::engines::snowflake::kMillionRowQuery;
using zv::engines::snowflake::official_client_stream;
using zv::engines::snowflake::SnowflakePeer;

// The serve fixture outside a test: started once for the whole run.
class Served : public zv::testing::ServeFixture {
 public:
  explicit Served(const SnowflakePeer& peer) {
    start_server(keyring_env());
    zv::core::ConnConfig config = peer_config(zv::core::EngineKind::snowflake, peer);
    config.properties["account"] = "ZV_TEST_ACCOUNT";
    sid_ = open_session({.name = "Snowflake", .config = config, .password = peer.password});
  }
  ~Served() override { TearDown(); }
  void TestBody() override {}

  const std::string& sid() const { return sid_; }

  // The rows of the statement over its first page and fetch_more; 0 after a
  // failure, whose answer goes to `why`.
  std::size_t read_all(std::string* why) const {
    return read_all_pages(sid_, kMillionRowQuery, 100000, why);
  }

 private:
  std::string sid_;
};

void BM_ServePagesAMillionRowsFromTheFake(benchmark::State& state) {
  const auto peer = SnowflakePeer::from_env();
  if (!peer || !zv::testing::peer_env("ZV_KEYRING_BUS"))
    return state.SkipWithError("start the test peers first (scripts/start-test-peers)");
  static std::unique_ptr<Served> served;
  if (!served) served = std::make_unique<Served>(*peer);
  if (served->sid().empty()) return state.SkipWithError("the serve-mode session did not open");
  for (auto _ : state) {
    std::string why;
    const std::size_t rows = served->read_all(&why);
    if (rows != 1'000'000) return state.SkipWithError(("not every row came back: " + why).c_str());
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations() * 1'000'000);
}
BENCHMARK(BM_ServePagesAMillionRowsFromTheFake)->Unit(benchmark::kMillisecond)->Iterations(1);

// The same statement streamed by snowflake-sdk from the same fake, in the same run.
void BM_OfficialClientStreamsTheSameRows(benchmark::State& state) {
  const auto peer = SnowflakePeer::from_env();
  if (!peer) return state.SkipWithError("ZV_SNOWFLAKE_* is not set");
  for (auto _ : state) {
    const std::string out =
        official_client_stream(*peer, ZV_FAKE_SNOWFLAKE_NODE_DIR, kMillionRowQuery);
    if (out != "1000000")
      state.SkipWithError(("the official client read " + out + " of 1000000 rows").c_str());
  }
  state.SetItemsProcessed(state.iterations() * 1'000'000);
}
BENCHMARK(BM_OfficialClientStreamsTheSameRows)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
