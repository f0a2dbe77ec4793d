// What the tab's transaction state costs a script: 1,000 INSERTs run as one
// script through the real binary in serve mode against the fake SQL Server,
// under the default autocommit and inside the window's Begin, beside the
// same 1,000 through FreeTDS on one connection. Prints each run's time and
// how many statements of the engine's own questions (@@TRANCOUNT) the fake
// received. Needs the keyring peer of scripts/start-test-peers (the saved
// password goes there).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "engines/sqlserver/client_internal.h"
#include "engines/sqlserver/connect_internal.h"
#include "engines/sqlserver/test_support.h"
#include "testing/serve_client.h"

namespace zv::engines::sqlserver {
namespace {

namespace ft = zv::testing::fake_tds;
using zv::testing::ServedSession;
using Clock = std::chrono::steady_clock;

constexpr int kInserts = 1000;
constexpr std::string_view kQuestion = "SELECT @@TRANCOUNT";

// Builds one INSERT per line with consecutive keys: from = 1000 gives 1000 to 1999.
std::string script(std::string_view table, int from) {
  std::string out;
  for (int i = 0; i < kInserts; ++i)
    out += fmt::format("INSERT INTO {} VALUES ({});\n", table, from + i);
  return out;
}

// The fake's count is a running total, so callers take the difference of two readings.
std::size_t questions(const ft::FakeTds& fake) { return fake.received(kQuestion); }

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The fake and the served session are static, so they outlive one call if the library enters this
// function again; the FreeTDS connection is opened anew per call. Failures end the benchmark
// through SkipWithError.
void BM_ServeThousandInsertsAndTheTransactionQuestions(benchmark::State& state) {
  static std::unique_ptr<ft::FakeTds> fake = testing::start_fake();
  if (!fake) return state.SkipWithError("the fake SQL Server did not start");
  ServedSession::SavedConnection saved{
      .name = "SQL Server", .config = {}, .password = fake->config().password};
  saved.config.engine = core::EngineKind::sqlserver;
  saved.config.host = "localhost";
  saved.config.port = fake->port();
  saved.config.database = fake->config().database;
  saved.config.username = fake->config().user;
  saved.config.ssl_mode = core::SslMode::verify_full;
  saved.config.tls_files.ca_file = zv::testing::test_pki().ca;
  // Declared after the fake, so it is destroyed first at exit and the session ends while its
  // server still exists.
  static std::unique_ptr<ServedSession> served;
  if (!served) served = std::make_unique<ServedSession>(saved);
  if (!served->error().empty()) return state.SkipWithError(served->error().c_str());
  auto direct =
      open_connection(testing::fake_request(*fake, core::SslMode::verify_full), std::nullopt);
  if (!direct) return state.SkipWithError(direct.error().message.c_str());

  if (served->run_sql("CREATE TABLE zv_tx_questions (n int PRIMARY KEY)").first != 200u)
    return state.SkipWithError("the table could not be made");
  // The table has a primary key, so no run may reuse a value. In the first pass autocommit takes 0
  // to 999, Begin 1000 to 1999 and FreeTDS 2000 to 2999.
  int next = 0;
  for (auto _ : state) {
    for (const bool in_begin : {false, true}) {
      // Read before Begin and compared after Commit, so the count takes in questions asked around
      // those two calls, while the clock covers the script alone.
      const std::size_t before = questions(*fake);
      if (in_begin && served->call("transaction", R"("action":"begin")").first != 200u)
        return state.SkipWithError("Begin failed");
      const auto t0 = Clock::now();
      const auto [status, body] = served->run_sql(script("zv_tx_questions", next));
      const double ours = ms_since(t0);
      next += kInserts;
      // A 200 reply can still carry an error object in its body, so both are checked; otherwise a
      // failed script would be timed as a good one.
      if (status != 200u || body.find(R"("error":{)") != std::string::npos)
        return state.SkipWithError(("the script failed: " + body.substr(0, 300)).c_str());
      if (in_begin && served->call("transaction", R"("action":"commit")").first != 200u)
        return state.SkipWithError("Commit failed");
      const std::size_t asked = questions(*fake) - before;
      const std::string label = in_begin ? "inside Begin" : "autocommit";
      // The counter name takes the label's first word: "inside Begin" gives questions_inside, and
      // "autocommit", having no space, is kept whole.
      state.counters["questions_" + label.substr(0, label.find(' '))] = static_cast<double>(asked);
      std::printf("SQL Server, %d INSERTs as one script through serve mode, %s: %.1f ms, %zu %s\n",
                  kInserts, label.c_str(), ours, asked, std::string(kQuestion).c_str());
    }
    // Each INSERT is its own batch here, so this time includes a round trip per row.
    const auto t0 = Clock::now();
    for (int i = 0; i < kInserts; ++i) {
      if (!(*direct)->run_batch(fmt::format("INSERT INTO zv_tx_questions VALUES ({})", next + i)))
        return state.SkipWithError("FreeTDS's INSERT failed");
    }
    next += kInserts;
    std::printf("SQL Server, %d INSERTs through FreeTDS on one connection: %.1f ms\n", kInserts,
                ms_since(t0));
  }
  (void)served->run_sql("DROP TABLE zv_tx_questions");
}
// One iteration holds all three runs, so the library's own time is their sum; the printed lines
// give them separately.
BENCHMARK(BM_ServeThousandInsertsAndTheTransactionQuestions)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
}  // namespace zv::engines::sqlserver
