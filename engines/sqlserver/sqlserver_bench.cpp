// value_to_cell over a large result from the fake TDS peer, against a bare
// dbnextrow loop over the same result: what building cells costs on top of
// FreeTDS reading the rows.

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include "engines/sqlserver/client_internal.h"
#include "engines/sqlserver/connect_internal.h"
#include "engines/sqlserver/session.h"
#include "engines/sqlserver/test_support.h"

namespace zv::engines::sqlserver {
namespace {

namespace ft = zv::testing::fake_tds;
constexpr std::int64_t kRows = 1'000'000;

struct Fixture {
  Fixture() {
    fake = testing::start_fake();
    ft::ResultSet rs;
    rs.columns = {ft::Column::of("id", ft::type::intn, 8),
                  ft::Column::of("name", ft::type::nvarchar, 100),
                  ft::Column::of("amount", ft::type::decimaln, 0, 18, 2),
                  ft::Column::of("at", ft::type::datetime2n, 0, 0, 3)};
    rs.generated = kRows;
    rs.generate = [](std::size_t n) {
      const auto i = static_cast<std::int64_t>(n);
      return ft::Row{
          i, std::string("name ") + std::to_string(i % 1000), ft::Unscaled{i * 7},
          ft::DateTime{2024, 5, 1, 10, 0, 0, static_cast<std::uint32_t>(i % 1000) * 1'000'000, 0}};
    };
    fake->on("SELECT big", {rs});
    conn = std::move(
        *open_connection(testing::fake_request(*fake, core::SslMode::disable), std::nullopt));
  }
  std::unique_ptr<ft::FakeTds> fake;
  std::unique_ptr<TdsConnection> conn;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_BareNextRow(benchmark::State& state) {
  TdsConnection& c = *fixture().conn;
  for (auto _ : state) {
    (void)c.send("SELECT big", {});
    std::int64_t n = 0;
    while (*c.next_result())
      while (*c.next_row()) ++n;
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_ValueToCell(benchmark::State& state) {
  TdsConnection& c = *fixture().conn;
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
  auto session =
      SqlServerSession::open(testing::fake_request(*fixture().fake, core::SslMode::disable));
  if (!session) {
    state.SkipWithError(session.error().message.c_str());
    return;
  }
  const auto page = static_cast<std::uint32_t>(state.range(0));
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  for (auto _ : state) {
    std::size_t rows = 0;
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

BENCHMARK(BM_FetchMore)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BareNextRow)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ValueToCell)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace zv::engines::sqlserver
