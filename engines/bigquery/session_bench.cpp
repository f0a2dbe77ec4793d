// 1,000,000 rows of one BigQuery job through a session (execute, then
// fetch_more pages of 100,000) from the in-process fake, and, beside it, the
// official Node.js client paging the results of that same job from the same
// fake (its time includes starting Node.js). Each reports its peak memory.

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <filesystem>
#include <string>

#include "core/json/json.h"
#include "engines/bigquery/connect_internal.h"
#include "engines/bigquery/session.h"
#include "engines/bigquery/test_support.h"
#include "testing/peers.h"
#include "testing/test_pki.h"

namespace {

namespace bq = zv::engines::bigquery;
namespace json = zv::core::json;
// The same million is written out by hand in the CREATE TABLE text and in the `"rows":1000000`
// looked for in the Node.js output. All three must change together, or a benchmark ends with an
// error.
constexpr std::size_t kRows = 1'000'000;
constexpr const char* kToken = "bench-preset-token";

struct Bench {
  std::unique_ptr<bq::testing::fb::FakeBigQuery> fake;
  std::shared_ptr<bq::BigQuerySession> session;
  std::string job_id;
};

// The fake, the table and the session are built on the first call and kept for the whole process,
// so the second benchmark can read the job that the first one ran. A failed start leaves `session`
// null, which the first benchmark tests.
Bench& bench() {
  static Bench b = [] {
    Bench out;
    bq::testing::fb::Config config;
    config.preset_token = kToken;
    out.fake = bq::testing::start_fake(config);
    if (!out.fake) return out;
    auto profile = bq::testing::fake_profile(*out.fake);
    profile.properties["key_file"] =
        bq::testing::write_file("bench-sa.json", out.fake->service_account_json());
    auto s = bq::open_session(bq::testing::request_for(profile));
    if (!s) return out;
    out.session = *s;
    (void)out.session->execute(
        "CREATE TABLE zv_sales.million AS SELECT range AS n, 'row ' || range AS label FROM "
        "range(1000000)",
        {}, 1, 0);
    return out;
  }();
  return b;
}

// On Linux `ru_maxrss` is the highest resident size the process ever had, in KiB. It never falls,
// and it includes the fake, which lives in this same process.
long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void BM_SessionFetchesMillionRows(benchmark::State& state) {
  Bench& b = bench();
  if (!b.session) return state.SkipWithError("the fake or the session did not start");
  // With full pages this is one `execute` and nine `fetch_more` calls: 100,000 + 9 × 100,000 rows.
  for (auto _ : state) {
    auto first = b.session->execute("SELECT n, label FROM zv_sales.million", {}, 100'000, 0);
    if (!first) return state.SkipWithError(first.error().message.c_str());
    std::size_t rows = first->rows.size();
    bool more = first->has_more;
    while (more) {
      auto page = b.session->fetch_more(100'000);
      if (!page) return state.SkipWithError(page.error().message.c_str());
      rows += page->rows.size();
      more = page->has_more;
    }
    if (rows != kRows) return state.SkipWithError("not every row came back");
  }
  // Each job insert overwrites the id, so the last one in the transcript wins. That is the SELECT
  // just read, not the CREATE TABLE before it.
  for (const auto& r : b.fake->transcript()) {
    if (r.method != "POST" || !r.path.ends_with("/jobs")) continue;
    auto body = json::parse(r.body);
    if (body && body->find("jobReference"))
      b.job_id = body->find("jobReference")->find("jobId")->as_string();
  }
  state.counters["peak_rss_MiB"] = static_cast<double>(peak_rss_kib()) / 1024.0;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}
BENCHMARK(BM_SessionFetchesMillionRows)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_OfficialClientPagesTheSameJob(benchmark::State& state) {
  Bench& b = bench();
  const std::filesystem::path dir = ZV_FAKE_BIGQUERY_NODE_DIR;
  if (!std::filesystem::exists(dir / "node_modules/@google-cloud/bigquery"))
    return state.SkipWithError("run scripts/install-deps");
  // The id is set only by the benchmark registered above. When a filter picks this one alone, it
  // stops here.
  if (b.job_id.empty()) return state.SkipWithError("the session's run came first and failed");
  const std::string cmd =
      "cd '" + dir.string() + "' && FAKE_TOKEN=" + kToken + " FAKE_PROJECT=" + b.fake->project() +
      " FAKE_ENDPOINT=" + b.fake->base_url() + " FAKE_JOB=" + b.job_id + " NODE_EXTRA_CA_CERTS='" +
      zv::testing::test_pki().ca + "' '" + zv::testing::node_binary() + "' page_job.mjs 2>&1";
  std::string out;
  for (auto _ : state) {
    out = zv::testing::run_capture(cmd);
    // The command sends stderr to the same output, so when the row count is not found the error
    // text shown includes what Node.js complained about.
    if (out.find("\"rows\":1000000") == std::string::npos) return state.SkipWithError(out.c_str());
  }
  // Memory is an extra: output that is not plain JSON, or has no `maxRssKiB`, only leaves the
  // counter out.
  auto v = json::parse(out);
  if (v && v->find("maxRssKiB"))
    state.counters["node_peak_rss_MiB"] =
        static_cast<double>(v->find("maxRssKiB")->as_int64()) / 1024.0;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}
BENCHMARK(BM_OfficialClientPagesTheSameJob)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
