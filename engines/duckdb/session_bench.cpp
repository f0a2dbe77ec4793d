// The session's result paths against the C library alone, in one run:
// a million rows of eight mixed columns paged through execute and fetch_more,
// and ten million rows streamed into a sink that keeps nothing. Run each
// benchmark in a process of its own (--benchmark_filter) to read its peak
// memory.

#include <benchmark/benchmark.h>
#include <duckdb.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/profile/conn_config.h"
#include "engines/duckdb/handles.h"
#include "engines/duckdb/session.h"
#include "engines/duckdb/statement_internal.h"
#include "engines/duckdb/values.h"

namespace {

using namespace zv::engines::duckdb;

// Must equal the row count written into range() in kMixed: the paging and C API runs over that
// query abort when their total differs from it.
constexpr std::int64_t kPagedRows = 1'000'000;
constexpr std::int64_t kStreamedRows = 10'000'000;
// A million rows in pages of 5000 make 200 pages: one from execute and 199 from the fetches after
// it.
constexpr std::uint32_t kPageRows = 5000;
// The columns differ in type so that a page costs more than integer conversion: integer, double,
// text, decimal, timestamp, date and boolean, plus a text column that is NULL in one row of ten.
constexpr const char* kMixed =
    "SELECT i, i / 3.0 AS d, 'customer number ' || i AS name, (i % 100000)::DECIMAL(10,2) AS "
    "amount, TIMESTAMP '2024-01-01' + to_seconds(i) AS at, DATE '2000-01-01' + (i % 9000)::INTEGER "
    "AS day, i % 2 = 0 AS even, CASE WHEN i % 10 = 0 THEN NULL ELSE i::VARCHAR END AS maybe "
    "FROM range(1000000) t(i)";
constexpr const char* kNarrow = "SELECT i, 'row ' || i AS label FROM range(10000000) t(i)";

// Aborts when the session cannot be opened, so a broken set-up ends the process instead of
// yielding a timing.
std::shared_ptr<DuckDbSession> session() {
  zv::core::ConnConfig p;
  p.engine = zv::core::EngineKind::duckdb;
  p.database = ":memory:";
  auto s = DuckDbSession::open(p);
  if (!s) std::abort();
  return *s;
}

// Takes each batch by value and frees it on return, so the sink itself adds nothing to the peak
// memory. DoNotOptimize keeps the compiler from treating the rows as unused.
struct NullSink final : zv::core::RowSink {
  zv::core::Status push_batch(std::span<const zv::core::ColumnMeta>,
                              std::vector<zv::core::Row> rows) override {
    benchmark::DoNotOptimize(rows.data());
    return zv::core::ok();
  }
};

// The C library's streaming read with the same cell conversion; `cells`
// false reads the chunks and builds nothing.
std::uint64_t read_with_c_api(duckdb_connection c, const char* sql, bool cells,
                              const zv::core::CellLimits& limits) {
  auto p = prepare(c, sql);
  if (!p) std::abort();
  QueryResult result;
  if (!run_streaming(p->get(), result)) std::abort();
  // The types hold for the whole result, so they are read once before the loop and reused for each
  // chunk.
  const std::vector<ValueType> types = result_types(result.get());
  std::uint64_t n = 0;
  std::vector<zv::core::Row> rows;
  for (;;) {
    auto chunk = next_chunk(result);
    if (!chunk) std::abort();
    // An empty handle without an error marks the end of the result, while an error has already
    // aborted above.
    if (!*chunk) break;
    n += duckdb_data_chunk_get_size(chunk->get());
    if (cells) {
      // Clearing keeps the vector's own allocation for the next chunk and drops the previous rows,
      // so memory stays at about one chunk of cells however long the result is.
      rows.clear();
      chunk_to_cells(chunk->get(), types, limits, rows);
      benchmark::DoNotOptimize(rows.data());
    }
  }
  return n;
}

// The connection is declared after the database because members are destroyed in reverse order:
// the connection has to go before the database it belongs to.
struct Memory {
  Database database;
  Connection connection;
  Memory() {
    duckdb_database db = nullptr;
    duckdb_connection c = nullptr;
    duckdb_config config = nullptr;
    duckdb_create_config(&config);
    duckdb_set_config(config, "threads", "4");
    // A null path opens an in-memory database. The config is needed only for the open, so it is
    // destroyed as soon as that has succeeded.
    if (duckdb_open_ext(nullptr, &db, config, nullptr) == DuckDBError ||
        duckdb_connect(db, &c) == DuckDBError)
      std::abort();
    duckdb_destroy_config(&config);
    database.reset(db);
    connection.reset(c);
  }
};

void BM_PagesThroughFetchMore(benchmark::State& state) {
  auto s = session();
  for (auto _ : state) {
    // Counts the rows of the first page and of each fetched page, so a page lost or given twice
    // shows up as a wrong total below.
    std::int64_t rows = 0;
    auto first = s->execute(kMixed, {}, kPageRows, 0);
    if (!first) std::abort();
    rows += static_cast<std::int64_t>(first->rows.size());
    bool more = first->has_more;
    while (more) {
      auto page = s->fetch_more(kPageRows);
      if (!page) std::abort();
      rows += static_cast<std::int64_t>(page->rows.size());
      more = page->has_more;
    }
    if (rows != kPagedRows) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * kPagedRows);
}

// As serve mode asks for pages: cells written as JSON (the generic path), and
// the JSON text written without cells.
void BM_PagesThroughFetchMoreToJson(benchmark::State& state) {
  auto s = session();
  for (auto _ : state) {
    auto first = s->execute(kMixed, {}, kPageRows, 0);
    if (!first) std::abort();
    bool more = first->has_more;
    // Only pages from fetch_more are written as JSON and counted here; the first page from execute
    // stays as cells. The text variant below does the same, which keeps the two comparable.
    std::size_t bytes = 0;
    while (more) {
      auto page = s->fetch_more(kPageRows);
      if (!page) std::abort();
      bytes += zv::core::to_json(*page).size();
      more = page->has_more;
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * kPagedRows);
}

void BM_PagesThroughFetchMoreJson(benchmark::State& state) {
  auto s = session();
  for (auto _ : state) {
    auto first = s->execute(kMixed, {}, kPageRows, 0);
    if (!first) std::abort();
    bool more = first->has_more;
    std::size_t bytes = 0;
    while (more) {
      // The page arrives as finished JSON text, so no cells are handed over here and no to_json
      // call follows.
      auto page = s->fetch_more_json(kPageRows);
      if (!page) std::abort();
      bytes += page->json.size();
      more = page->has_more;
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * kPagedRows);
}

void BM_PagesThroughCApiWithCells(benchmark::State& state) {
  Memory m;
  for (auto _ : state) {
    if (read_with_c_api(m.connection.get(), kMixed, true, {}) != kPagedRows) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * kPagedRows);
}

void BM_PagesThroughCApiChunksOnly(benchmark::State& state) {
  Memory m;
  for (auto _ : state) {
    // With cells off, the difference from the run above is the cost of building the cells.
    if (read_with_c_api(m.connection.get(), kMixed, false, {}) != kPagedRows) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * kPagedRows);
}

void BM_StreamIntoNullSink(benchmark::State& state) {
  auto s = session();
  NullSink sink;
  for (auto _ : state) {
    if (!s->stream("", kNarrow, {}, sink)) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * kStreamedRows);
}

void BM_StreamThroughCApiWithCells(benchmark::State& state) {
  Memory m;
  // Both limits are left unset explicitly instead of taking the defaults that `{}` gives in the
  // paged runs.
  const zv::core::CellLimits whole{std::nullopt, std::nullopt};
  for (auto _ : state) {
    if (read_with_c_api(m.connection.get(), kNarrow, true, whole) != kStreamedRows) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * kStreamedRows);
}

// MinTime is in seconds: one iteration reads a whole result, so the library repeats it until about
// three seconds are measured.
BENCHMARK(BM_PagesThroughFetchMore)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_PagesThroughFetchMoreToJson)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_PagesThroughFetchMoreJson)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_PagesThroughCApiWithCells)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_PagesThroughCApiChunksOnly)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_StreamIntoNullSink)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_StreamThroughCApiWithCells)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
