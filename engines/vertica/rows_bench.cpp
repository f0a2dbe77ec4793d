// Reading 1M rows of 8 columns from a table of the fake Vertica: through our connection
// into cells, through the session's pages (the editor's path), and through vertica-nodejs reading
// the same result in the same run. Peak memory of each side is reported as a counter. Built by CI,
// never timed there.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "engines/vertica/conn.h"
#include "engines/vertica/session.h"
#include "engines/vertica/values.h"
#include "testing/fake_vertica/fake_vertica.h"
#include "testing/peers.h"

namespace zv::engines::vertica {
namespace {

namespace fv = zv::testing::fake_vertica;

// The 1M-row table is generated when the fake starts, never kept in the tree.
constexpr char kTable[] =
    "CREATE TABLE zv_rows_1m (n INT PRIMARY KEY, twice INT, half FLOAT, name VARCHAR(40), "
    "mod7 INT, x VARCHAR(1), next INT, tail VARCHAR(10)); "
    "INSERT INTO zv_rows_1m WITH RECURSIVE s(v) AS (SELECT 1 UNION ALL SELECT v + 1 FROM s "
    "WHERE v < 1000000) SELECT v, v * 2, v * 0.5, 'name ' || v, v % 7, 'x', v + 1, 'tail' FROM s";
// The sort on n gives each reader the same rows in the same order, so the runs differ only in the
// path the rows take.
constexpr char kRows[] = "SELECT * FROM zv_rows_1m ORDER BY n";

// Started by the first call and shared by the three benchmarks. Each asks for the port before its
// timing loop, so building the million rows stays out of the measured time.
fv::FakeVertica& fake() {
  static auto f = [] {
    fv::Config c;
    c.password = "bench-password";
    c.fixture_sql = kTable;
    return fv::FakeVertica::start(c);
  }();
  return *f;
}

// On Linux ru_maxrss counts KiB, so 204800 comes back as 200 MiB. It is the high-water mark of the
// whole process and never falls: a benchmark that runs second reports at least the peak of the one
// before it.
double peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

void BM_DecodeMillionRowsIntoCells(benchmark::State& state) {
  core::ConnConfig c;
  c.host = "127.0.0.1";
  c.port = fake().port();
  c.database = "zv_test";
  c.username = "zv";
  c.ssl_mode = core::SslMode::disable;
  auto params = VerticaConnectParams::make(c, std::string("bench-password"), std::nullopt);
  if (!params) return state.SkipWithError(params.error().message.c_str());
  auto conn = VerticaConnection::connect(*params, ConnectionRole::query, true);
  if (!conn) return state.SkipWithError(conn.error().message.c_str());
  // Counted over the whole run. With the single iteration registered below, the counter shows the
  // row count of one pass.
  std::size_t rows = 0;
  for (auto _ : state) {
    auto columns = (*conn)->start_statement(kRows, {});
    if (!columns || !*columns) return state.SkipWithError("no result");
    for (;;) {
      auto row = (*conn)->next_row();
      if (!row) return state.SkipWithError(row.error().message.c_str());
      // An empty optional is the end of the result, while a failed read is an error and was
      // handled on the line above.
      if (!*row) break;
      auto cells = row_cells(**columns, **row, kGridTextLimit, kGridBinaryHead);
      // The cells are used nowhere else. Without this the compiler could drop the conversion that
      // is being measured.
      benchmark::DoNotOptimize(cells);
      ++rows;
    }
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["peak_rss_mib"] = peak_rss_mib();
}
BENCHMARK(BM_DecodeMillionRowsIntoCells)->Unit(benchmark::kMillisecond)->Iterations(1);

// The editor's path: the first page, then fetch_more to the end.
void BM_FetchMoreMillionRows(benchmark::State& state) {
  auto profile = std::make_shared<core::ConnConfig>();
  profile->engine = core::EngineKind::vertica;
  profile->host = "127.0.0.1";
  profile->port = fake().port();
  profile->database = "zv_test";
  profile->username = "zv";
  profile->ssl_mode = core::SslMode::disable;
  core::ConnectionRequest request;
  request.profile = profile;
  request.password = "bench-password";
  auto session = VerticaSession::open(request);
  if (!session) return state.SkipWithError(session.error().message.c_str());
  std::size_t rows = 0;
  for (auto _ : state) {
    // A first page of 1,000 rows with a time-out of 0, which starts no watchdog thread. The
    // remaining 999,000 rows take 200 calls of fetch_more: 199 full pages of 5,000 and a last one
    // of 4,000.
    auto first = (*session)->execute(kRows, {}, 1000, 0);
    if (!first) return state.SkipWithError(first.error().message.c_str());
    rows += first->rows.size();
    for (bool more = first->has_more; more;) {
      auto page = (*session)->fetch_more(5000);
      if (!page) return state.SkipWithError(page.error().message.c_str());
      rows += page->rows.size();
      more = page->has_more;
    }
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["peak_rss_mib"] = peak_rss_mib();
}
BENCHMARK(BM_FetchMoreMillionRows)->Unit(benchmark::kMillisecond)->Iterations(1);

// The official client reading the same result, timed by the node process.
void BM_VerticaNodejsReadsTheSameRows(benchmark::State& state) {
  const std::filesystem::path client = zv::testing::source_root() / "testing/fake_vertica/client";
  if (!std::filesystem::exists(client / "node_modules/vertica-nodejs"))
    return state.SkipWithError("vertica-nodejs is not installed: run scripts/install-deps");
  // The script stands between double quotes on the shell's command line, so it uses single quotes
  // only. Its clock starts after connect and stops when the query has returned, leaving out node's
  // start and the sign-in. It prints the row count, the milliseconds and the peak memory in MiB,
  // separated by spaces.
  const std::string script =
      "const {Client}=require('vertica-nodejs');(async()=>{const c=new Client({host:'127.0.0.1',"
      "port:" +
      std::to_string(fake().port()) +
      ",user:'zv',password:process.env.PW,database:'zv_test'});await c.connect();"
      "const t=process.hrtime.bigint();const r=await c.query(process.env.SQL);"
      "const ms=Number(process.hrtime.bigint()-t)/1e6;await c.end();"
      "console.log(r.rows.length+' '+ms+' '+process.resourceUsage().maxRSS/1024)})()";
  for (auto _ : state) {
    const std::string out = zv::testing::run_capture(
        "cd '" + client.string() + "' && PW=bench-password SQL=\"" + kRows + "\" '" +
        zv::testing::node_binary() + "' -e \"" + script + "\"");
    double rows = 0, ms = 0, rss = 0;
    // Fewer than three numbers means that node printed something else, such as an error, and that
    // text becomes the reason for the skip.
    if (std::sscanf(out.c_str(), "%lf %lf %lf", &rows, &ms, &rss) != 3)
      return state.SkipWithError(("node failed: " + out).c_str());
    // The library wants seconds: 1500 ms is passed on as 1.5.
    state.SetIterationTime(ms / 1000.0);
    state.counters["rows"] = rows;
    state.counters["node_peak_rss_mib"] = rss;
  }
}
// UseManualTime makes the library report the time that node measured. The wall clock here would
// also count the shell, the start of node and the connection.
BENCHMARK(BM_VerticaNodejsReadsTheSameRows)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseManualTime();

}  // namespace
}  // namespace zv::engines::vertica
