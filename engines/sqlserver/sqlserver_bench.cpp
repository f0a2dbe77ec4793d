// value_to_cell over a large result from the fake TDS peer, against a bare
// dbnextrow loop over the same result: what building cells costs on top of
// FreeTDS reading the rows.

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include "engines/sqlserver/client_internal.h"
#include "engines/sqlserver/connect_internal.h"
#include "engines/sqlserver/explain.h"
#include "engines/sqlserver/session.h"
#include "engines/sqlserver/test_support.h"

namespace zv::engines::sqlserver {
namespace {

namespace ft = zv::testing::fake_tds;
// Also the item count per iteration, so the reported rate of the three row benchmarks is rows per
// second.
constexpr std::int64_t kRows = 1'000'000;

// One fake server and one open connection to it. The connection is declared last, so it is
// destroyed before the server it talks to.
struct Fixture {
  Fixture() {
    fake = testing::start_fake();
    ft::ResultSet rs;
    rs.columns = {ft::Column::of("id", ft::type::intn, 8),
                  ft::Column::of("name", ft::type::nvarchar, 100),
                  ft::Column::of("amount", ft::type::decimaln, 0, 18, 2),
                  ft::Column::of("at", ft::type::datetime2n, 0, 0, 3)};
    rs.generated = kRows;
    // Rows are computed from their number instead of being stored: row 1234 gets id 1234, name
    // "name 234" and a fraction of 234 milliseconds. The remainder keeps the product at
    // 999,000,000 at most, which fits 32 bits.
    rs.generate = [](std::size_t n) {
      const auto i = static_cast<std::int64_t>(n);
      return ft::Row{
          i, std::string("name ") + std::to_string(i % 1000), ft::Unscaled{i * 7},
          ft::DateTime{2024, 5, 1, 10, 0, 0, static_cast<std::uint32_t>(i % 1000) * 1'000'000, 0}};
    };
    // The text must match what the benchmarks send, letter for letter as written there.
    fake->on("SELECT big", {rs});
    conn = std::move(
        *open_connection(testing::fake_request(*fake, core::SslMode::disable), std::nullopt));
  }
  std::unique_ptr<ft::FakeTds> fake;
  std::unique_ptr<TdsConnection> conn;
};

Fixture& fixture() {
  // Built on first use and then shared, so the plan benchmark, which never calls this, does not
  // start a server.
  static Fixture f;
  return f;
}

// The baseline: rows are fetched and counted but no value is read. Subtract its time from
// BM_ValueToCell to see the cost of the cells.
void BM_BareNextRow(benchmark::State& state) {
  TdsConnection& c = *fixture().conn;
  for (auto _ : state) {
    (void)c.send("SELECT big", {});
    std::int64_t n = 0;
    while (*c.next_result())
      while (*c.next_row()) ++n;
    // Keeps the compiler from dropping the count, and the loop with it, as unused.
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_ValueToCell(benchmark::State& state) {
  TdsConnection& c = *fixture().conn;
  // Default limits, set up once outside the timed loop.
  const core::CellLimits page;
  for (auto _ : state) {
    (void)c.send("SELECT big", {});
    std::size_t bytes = 0;
    while (*c.next_result()) {
      const int cols = c.column_count();
      while (*c.next_row())
        for (int i = 0; i < cols; ++i)
          bytes += core::approx_json_bytes(value_to_cell(c.value(i), page));
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

// The editor's path: the first page and then fetch_more pages through the
// query worker, cells built with the page limits. The growth of the peak RSS
// over the run shows that memory stays flat however many rows pass.
void BM_FetchMore(benchmark::State& state) {
  // Opens a session of its own on the shared fake server, before timing starts, so connecting is
  // not measured.
  auto session =
      SqlServerSession::open(testing::fake_request(*fixture().fake, core::SslMode::disable));
  if (!session) {
    state.SkipWithError(session.error().message.c_str());
    return;
  }
  // Rows per page: with 1000, the million rows take about a thousand pages.
  const auto page = static_cast<std::uint32_t>(state.range(0));
  // The peak never falls during a process, so the difference shows just the growth beyond what was
  // reached before this point.
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  for (auto _ : state) {
    std::size_t rows = 0;
    // Each iteration reads its result to the end, so the next one starts on a connection with
    // nothing left to page.
    auto first = (*session)->execute("SELECT big", {}, page, 0);
    rows += first->rows.size();
    bool more = first->has_more;
    while (more) {
      auto next = (*session)->fetch_more(page);
      rows += next->rows.size();
      more = next->has_more;
    }
    benchmark::DoNotOptimize(rows);
  }
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  state.counters["peak_rss_growth_mb"] =
      static_cast<double>(u.ru_maxrss - before.ru_maxrss) / 1024.0;
  state.SetItemsProcessed(state.iterations() * kRows);
}

// A generated actual plan of several megabytes: one statement whose operator
// tree is `width` joins wide and nested a few levels, each with counters per
// thread, an object and a predicate.
std::string generated_plan(int operators) {
  std::string xml =
      "<ShowPlanXML xmlns=\"http://schemas.microsoft.com/sqlserver/2004/07/showplan\">"
      "<BatchSequence><Batch><Statements><StmtSimple StatementText=\"SELECT ...\" "
      "StatementType=\"SELECT\"><QueryPlan><QueryTimeStats ElapsedTime=\"120\"/>"
      "<RelOp PhysicalOp=\"Concatenation\" EstimateRows=\"1E+06\">";
  // Each round adds a join with one index seek below it, so 1000 rounds give 2001 operators with
  // the root.
  for (int i = 0; i < operators; ++i) {
    xml +=
        "<RelOp PhysicalOp=\"Hash Match\" LogicalOp=\"Inner Join\" EstimateRows=\"1.5E+03\" "
        "EstimateIO=\"0.01\" EstimateCPU=\"0.02\" AvgRowSize=\"42\" "
        "EstimatedTotalSubtreeCost=\"3.25\" Parallel=\"1\" EstimatedExecutionMode=\"Row\">"
        "<RunTimeInformation>";
    // Four threads per join, so the parser has counters to add up.
    for (int t = 0; t < 4; ++t)
      xml += "<RunTimeCountersPerThread Thread=\"" + std::to_string(t) +
             "\" ActualRows=\"100\" ActualExecutions=\"1\" ActualElapsedms=\"5\"/>";
    xml +=
        "</RunTimeInformation><Hash><RelOp PhysicalOp=\"Index Seek\" EstimateRows=\"10\">"
        "<IndexScan><Object Schema=\"[dbo]\" Table=\"[Orders]\" Index=\"[PK_Orders]\"/>"
        "</IndexScan></RelOp><Predicate><ScalarOperator ScalarString=\"[a].[x]=[b].[y] AND "
        "[a].[z]&lt;(10)\"/></Predicate></Hash></RelOp>";
  }
  return xml +
         "</RelOp></QueryPlan></StmtSimple></Statements></Batch></BatchSequence></ShowPlanXML>";
}

void BM_ParseShowplan(benchmark::State& state) {
  // Built once, outside the loop; the time is the parser's alone.
  const std::string xml = generated_plan(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto plan = parse_showplan(xml, true);
    if (!plan) {
      state.SkipWithError(plan.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(plan->plan);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(xml.size()));
  // Shows how large the text became, since the argument gives operators and not bytes.
  state.counters["plan_mb"] = static_cast<double>(xml.size()) / (1024.0 * 1024.0);
}

BENCHMARK(BM_ParseShowplan)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);
// Three fixed iterations keep the run short, as each one passes the full million rows.
BENCHMARK(BM_FetchMore)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BareNextRow)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ValueToCell)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace zv::engines::sqlserver
