// The row pipeline of ClickHouse answers: 1M mixed rows through the line
// reader, the JSON reader and the cells; one 100 MB line arriving in 16 KiB
// pieces; and, with the peer started, the same query streamed from the front
// by the engine and by the official Node.js client in the same run.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "engines/clickhouse/client.h"
#include "engines/clickhouse/session.h"
#include "engines/clickhouse/test_support.h"
#include "engines/clickhouse/values.h"
#include "testing/peers.h"

namespace zv::engines::clickhouse {
namespace {

constexpr int kRows = 1'000'000;
// One type for each value of a mixed_body row, in the same order: BM_RowPipeline indexes this
// array by the value's position, so a column added to the rows needs its type here too.
const char* const kTypes[] = {"UInt64",        "String",        "Nullable(Float64)",
                              "DateTime64(3)", "Array(UInt32)", "Decimal(18, 4)"};

const std::string& mixed_body() {
  static const std::string body = [] {
    std::string b;
    // The longest rows take 78 bytes with their line break, such as the one for i = 999999, so 80
    // a row holds the whole text without growing the string.
    b.reserve(kRows * 80);
    for (int i = 0; i < kRows; ++i) {
      b += "[\"" + std::to_string(i) + "\",\"name " + std::to_string(i % 977) + "\",";
      b += (i % 10 == 0) ? "null" : std::to_string(i) + ".25";
      b += ",\"2024-01-01 00:00:00.123\",[" + std::to_string(i % 5) + ",7],\"" + std::to_string(i) +
           ".5000\"]\n";
    }
    return b;
  }();
  return body;
}

void BM_RowPipeline(benchmark::State& state) {
  // Built on first use and outside the timed loop, so making the text is not part of the
  // measurement.
  const std::string& body = mixed_body();
  constexpr std::size_t kPiece = 64 * 1024;
  for (auto _ : state) {
    LineSplitter lines;
    std::size_t cells = 0;
    for (std::size_t at = 0; at < body.size(); at += kPiece) {
      // Pieces end wherever 64 KiB falls, mostly inside a row: the splitter carries that half row
      // until the next piece completes it. Popping after each push keeps at most one piece's
      // finished lines queued.
      if (!lines.push(std::string_view(body).substr(at, kPiece))) state.SkipWithError("push");
      while (auto line = lines.pop()) {
        auto row = core::json::parse(*line);
        for (std::size_t i = 0; i < row->items().size(); ++i)
          cells += !value_to_cell(row->items()[i], kTypes[i], kEditorTextLimit).is_null();
      }
    }
    // The count of non-null cells gives the conversions a visible result, so they cannot be
    // optimized away.
    benchmark::DoNotOptimize(cells);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_RowPipeline)->Unit(benchmark::kMillisecond)->Iterations(1);

// Guards the cost of a line that spans many pieces. The splitter looks for a line break in the new
// bytes alone, so the work grows with the line's length; scanning the carried text again at each
// push would make it quadratic.
void BM_LongLineIn16KiBPieces(benchmark::State& state) {
  const std::string piece(16 * 1024, 'x');
  constexpr std::size_t kLine = 100 * 1000 * 1000;
  for (auto _ : state) {
    LineSplitter lines;
    // Whole pieces are pushed until kLine is reached: 6104 of them, or 100,007,936 bytes, still
    // under the 256 MiB at which push fails.
    for (std::size_t at = 0; at < kLine; at += piece.size())
      if (!lines.push(piece)) state.SkipWithError("push");
    // Until this line break arrives the text is only carried, and pop would have nothing to
    // return.
    if (!lines.push("\n")) state.SkipWithError("push");
    benchmark::DoNotOptimize(lines.pop());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kLine));
}
BENCHMARK(BM_LongLineIn16KiBPieces)->Unit(benchmark::kMillisecond)->Iterations(1);

// The Node.js benchmark puts this text between double quotes in a shell command, so it may hold
// single quotes but no double quote, dollar sign or backtick. The row count in numbers() is the
// one the benchmarks check for.
constexpr const char* kPeerQuery =
    "SELECT number, toString(number), number / 3, toDateTime64('2024-01-01 00:00:00', 3) + "
    "number, [number % 5] FROM numbers(1000000)";

// Resident memory now, from /proc: a stream's growth is read batch by batch.
long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  // The file counts pages: with 4096-byte pages, 2560 resident pages give 2560 * 4 = 10240 KiB. If
  // it cannot be read, the result is 0.
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Counts rows and notes the largest resident growth seen at any batch.
struct GrowthSink final : zv::core::RowSink {
  // The baseline is taken when the sink is constructed, so whatever the process held before the
  // stream does not count as growth.
  long start_kib = resident_kib();
  long most_kib = 0;
  std::size_t rows = 0, batches = 0;
  zv::core::Status push_batch(std::span<const zv::core::ColumnMeta>,
                              std::vector<zv::core::Row> batch) override {
    rows += batch.size();
    ++batches;
    // Measured while the batch is still held here, so its own memory is included.
    most_kib = std::max(most_kib, resident_kib() - start_kib);
    return zv::core::ok();
  }
};

// A million rows through `stream`: memory stays near one batch, not the result.
void BM_EngineStreamsAMillionRows(benchmark::State& state) {
  const auto peer = ClickHousePeer::from_env();
  if (!peer) return state.SkipWithError("ZV_CLICKHOUSE_* is not set");
  auto s = ClickHouseSession::open(peer->request());
  if (!s) return state.SkipWithError(s.error().message.c_str());
  for (auto _ : state) {
    GrowthSink sink;
    if (auto done = (*s)->stream("", kPeerQuery, {}, sink); !done)
      return state.SkipWithError(done.error().message.c_str());
    // An answer cut short would otherwise pass for a fast one.
    if (sink.rows != 1'000'000u) state.SkipWithError("not every row");
    state.counters["batches"] = static_cast<double>(sink.batches);
    state.counters["rss_growth_mib"] = static_cast<double>(sink.most_kib) / 1024.0;
  }
  state.SetItemsProcessed(state.iterations() * 1'000'000);
}
BENCHMARK(BM_EngineStreamsAMillionRows)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_EngineStreamsFromTheFront(benchmark::State& state) {
  const auto peer = ClickHousePeer::from_env();
  if (!peer) return state.SkipWithError("ZV_CLICKHOUSE_* is not set");
  auto s = ClickHouseSession::open(peer->request());
  if (!s) return state.SkipWithError(s.error().message.c_str());
  for (auto _ : state) {
    std::size_t rows = 0;
    // Reads the result page by page: with full pages of 100,000 rows, this call brings the first
    // and nine fetch_more calls the rest.
    auto r = (*s)->execute(kPeerQuery, {}, 100'000, 0);
    if (!r) return state.SkipWithError(r.error().message.c_str());
    rows += r->rows.size();
    for (bool more = r->has_more; more;) {
      auto page = (*s)->fetch_more(100'000);
      if (!page) return state.SkipWithError(page.error().message.c_str());
      rows += page->rows.size();
      more = page->has_more;
    }
    if (rows != 1'000'000u) state.SkipWithError("not every row");
  }
  state.SetItemsProcessed(state.iterations() * 1'000'000);
}
// Wall time, because the download runs on a thread of its own and the main thread's CPU time would
// leave that work out.
BENCHMARK(BM_EngineStreamsFromTheFront)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

void BM_OfficialClientStreamsFromTheFront(benchmark::State& state) {
  const auto peer = ClickHousePeer::from_env();
  if (!peer) return state.SkipWithError("ZV_CLICKHOUSE_* is not set");
  // The script takes its five arguments in the order of the command line below; slice(2) drops the
  // node binary and the script's path.
  const std::string script = R"(
import { readFileSync } from 'node:fs';
import { createClient } from '@clickhouse/client';
const [url, username, password, ca, query] = process.argv.slice(2);
const client = createClient({ url, username, password, tls: { ca_cert: readFileSync(ca) } });
const rs = await client.query({ query, format: 'JSONCompactEachRow' });
let n = 0;
for await (const rows of rs.stream()) n += rows.length;
await client.close();
console.log(n);
)";
  const std::string dir = ZV_FAKE_CLICKHOUSE_NODE_DIR;
  // The script is written inside this directory because Node.js resolves the bare import of the
  // client package from the script's own location.
  const std::string file = dir + "/.bench-stream.mjs";
  FILE* f = std::fopen(file.c_str(), "w");
  if (f == nullptr) return state.SkipWithError("cannot write the script");
  std::fputs(script.c_str(), f);
  std::fclose(f);
  for (auto _ : state) {
    // Each iteration starts a new process, so Node.js start-up, module loading and the connection
    // are timed too, while the engine's benchmarks open their session before the loop.
    const std::string out = zv::testing::run_capture(
        "cd '" + dir + "' && '" + zv::testing::node_binary() +
        "' .bench-stream.mjs 'https://localhost:" + std::to_string(peer->port) + "' '" +
        peer->user + "' '" + peer->password + "' '" + peer->ca + "' \"" + kPeerQuery + "\"");
    // The script prints its row count last; without the full count, whatever was captured becomes
    // the error message.
    if (out.find("1000000") == std::string::npos) state.SkipWithError(out.c_str());
  }
  std::remove(file.c_str());
  state.SetItemsProcessed(state.iterations() * 1'000'000);
}
// The work happens in a child process, which this process's CPU time does not show, so wall time
// is used here as well.
BENCHMARK(BM_OfficialClientStreamsFromTheFront)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
}  // namespace zv::engines::clickhouse
