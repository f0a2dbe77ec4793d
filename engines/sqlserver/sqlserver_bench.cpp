// value_to_cell over a large result from the fake TDS peer, against a bare
// dbnextrow loop over the same result: what building cells costs on top of
// FreeTDS reading the rows.

#include <benchmark/benchmark.h>

#include "engines/sqlserver/client_internal.h"
#include "engines/sqlserver/connect_internal.h"
#include "engines/sqlserver/test_support.h"

namespace zv::engines::sqlserver {
namespace {

namespace ft = zv::testing::fake_tds;
constexpr std::int64_t kRows = 1'000'000;

struct Fixture {
  Fixture() {
    fake = testing::start_fake();
    ft::ResultSet rs;
    rs.columns = {ft::Column::of("id", ft::type::intn, 8), ft::Column::of("name", ft::type::nvarchar, 100),
                  ft::Column::of("amount", ft::type::decimaln, 0, 18, 2),
                  ft::Column::of("at", ft::type::datetime2n, 0, 0, 3)};
    for (std::int64_t i = 0; i < kRows; ++i)
      rs.rows.push_back({i, std::string("name ") + std::to_string(i % 1000), ft::Unscaled{i * 7},
                         ft::DateTime{2024, 5, 1, 10, 0, 0, static_cast<std::uint32_t>(i % 1000) * 1'000'000, 0}});
    fake->on("SELECT big", {rs});
    conn = std::move(*open_connection(testing::fake_request(*fake, core::SslMode::disable), std::nullopt));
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
        for (int i = 0; i < cols; ++i) bytes += core::approx_json_bytes(value_to_cell(c.value(i), page));
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

BENCHMARK(BM_BareNextRow)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ValueToCell)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace zv::engines::sqlserver
