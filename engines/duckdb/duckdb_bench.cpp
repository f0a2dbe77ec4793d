// Turning DuckDB result chunks into cells, against reading the same vectors
// without building cells: a million rows of eight mixed columns, converted
// chunk by chunk as a page is.

#include <benchmark/benchmark.h>
#include <duckdb.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engines/duckdb/handles.h"
#include "engines/duckdb/values.h"

namespace {

using namespace zv::engines::duckdb;

// Must match the range(1000000) in both queries: the cell counts are worked out from this
// constant, not from the fetched chunks.
constexpr std::int64_t kRows = 1'000'000;
// The 16-character prefix pushes each name past the 12 bytes that duckdb_string_t holds inline,
// while maybe has at most six digits and stays inline. Every tenth maybe is NULL, so the validity
// mask is exercised too.
constexpr const char* kSelect =
    "SELECT i, i / 3.0 AS d, 'customer number ' || i AS name, (i % 100000)::DECIMAL(10,2) AS "
    "amount, "
    "TIMESTAMP '2024-01-01' + to_seconds(i) AS at, DATE '2000-01-01' + (i % 9000)::INTEGER AS day, "
    "i % 2 = 0 AS even, CASE WHEN i % 10 = 0 THEN NULL ELSE i::VARCHAR END AS maybe "
    "FROM range(1000000) t(i)";

// Holds a finished query result in memory so that the benchmarks time conversion alone. Members
// are destroyed in reverse order: chunks first, then the connection, then the database it belongs
// to. Keep the declarations in this order.
struct Fixture {
  Database database;
  Connection connection;
  std::vector<ValueType> types;
  std::vector<DataChunk> chunks;

  explicit Fixture(const char* sql = kSelect) {
    duckdb_database db = nullptr;
    duckdb_connection c = nullptr;
    // Without its data there is nothing to measure, so a failed setup ends the process.
    if (duckdb_open(nullptr, &db) == DuckDBError || duckdb_connect(db, &c) == DuckDBError)
      std::abort();
    database.reset(db);
    connection.reset(c);
    // Lives only as long as the constructor. The types and chunks are taken out of it first, and
    // the fetch loop ends at the first null chunk.
    QueryResult result;
    if (duckdb_query(c, sql, result.out()) == DuckDBError) std::abort();
    types = result_types(result.get());
    while (DataChunk chunk{duckdb_fetch_chunk(*result.get())}) chunks.push_back(std::move(chunk));
  }
};

// Built on the first call and shared afterwards. Callers ask for it before their timed loop, so
// running the query is not measured.
const Fixture& fixture() {
  static const Fixture f;
  return f;
}

// The same rows with a time of day beside them, which the page text writes
// through its cells.
const Fixture& fixture_with_time() {
  // Repeats the columns of kSelect and adds tod, so a change to one query belongs in the other
  // too. The remainder by 86400, the seconds of a day, keeps tod within one day.
  static const Fixture f(
      "SELECT *, TIME '00:00:00' + to_seconds(i % 86400) AS tod FROM (SELECT i, i / 3.0 AS d, "
      "'customer number ' || i AS name, (i % 100000)::DECIMAL(10,2) AS amount, TIMESTAMP "
      "'2024-01-01' + to_seconds(i) AS at, DATE '2000-01-01' + (i % 9000)::INTEGER AS day, i % 2 = "
      "0 AS even, CASE WHEN i % 10 = 0 THEN NULL ELSE i::VARCHAR END AS maybe FROM range(1000000) "
      "t(i))");
  return f;
}

void set_counters(benchmark::State& state, const Fixture& f) {
  const double cells = static_cast<double>(kRows) * static_cast<double>(f.types.size());
  // The inverted rate is elapsed seconds divided by (cells * 1e-9 * iterations), which is
  // nanoseconds per cell. With eight columns there are 8,000,000 cells, so an iteration of 80 ms
  // gives 0.08 / 0.008 = 10.
  state.counters["ns_per_cell"] = benchmark::Counter(
      cells * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ChunkToCells(benchmark::State& state) {
  const Fixture& f = fixture();
  const zv::core::CellLimits limits;
  std::vector<zv::core::Row> rows;
  for (auto _ : state) {
    for (const DataChunk& chunk : f.chunks) {
      // Drops the rows of the previous chunk but keeps the vector's capacity, so later chunks need
      // not grow it again.
      rows.clear();
      chunk_to_cells(chunk.get(), f.types, limits, rows);
      benchmark::DoNotOptimize(rows.data());
    }
  }
  set_counters(state, f);
}

// The floor: visit every value of every vector (validity, fixed-size data,
// string lengths) and build nothing.
void BM_ReadVectorsOnly(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    std::uint64_t sink = 0;
    for (const DataChunk& chunk : f.chunks) {
      const idx_t n = duckdb_data_chunk_get_size(chunk.get());
      for (idx_t c = 0; c < f.types.size(); ++c) {
        duckdb_vector vec = duckdb_data_chunk_get_vector(chunk.get(), c);
        const std::uint64_t* validity = duckdb_vector_get_validity(vec);
        const auto* bytes = static_cast<const unsigned char*>(duckdb_vector_get_data(vec));
        const bool text = f.types[c].id == DUCKDB_TYPE_VARCHAR;
        for (idx_t r = 0; r < n; ++r) {
          // A null mask means that the vector has no NULLs. Otherwise each row has one bit, set
          // when the value is present: row 70 is bit 6 of word 1.
          if (validity != nullptr && ((validity[r / 64] >> (r % 64)) & 1) == 0) continue;
          if (text) {
            // The length is the first field of both the inline and the pointer form, so reading it
            // through inlined is right for long strings as well.
            const auto* s = reinterpret_cast<const duckdb_string_t*>(bytes) + r;
            sink += s->value.inlined.length;
          } else {
            sink += bytes[r];
          }
        }
      }
    }
    benchmark::DoNotOptimize(sink);
  }
  set_counters(state, f);
}

// The page text written straight from the chunks, as a fetch asked as text.
void chunks_to_json(benchmark::State& state, const Fixture& f) {
  const zv::core::CellLimits limits;
  for (auto _ : state) {
    JsonRows rows;
    for (const DataChunk& chunk : f.chunks) {
      // Starts a new buffer once the text has passed 32 MiB, which bounds memory over the million
      // rows. The check comes before the conversion, so the text can exceed the mark by one chunk.
      if (rows.text.size() > (std::size_t{32} << 20)) rows = JsonRows{};
      chunk_to_json_rows(chunk.get(), f.types, limits, rows);
    }
    benchmark::DoNotOptimize(rows.text.data());
  }
  set_counters(state, f);
}

void BM_ChunkToJsonRows(benchmark::State& state) { chunks_to_json(state, fixture()); }
void BM_ChunkToJsonRowsThroughCells(benchmark::State& state) {
  chunks_to_json(state, fixture_with_time());
}

BENCHMARK(BM_ChunkToJsonRows)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ChunkToJsonRowsThroughCells)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ChunkToCells)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ReadVectorsOnly)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
