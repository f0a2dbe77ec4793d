// Paging a million-row file through the session against the C API alone.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/profile/conn_config.h"
#include "engines/sqlite/session.h"

namespace {

// Must match the literal 1000000 in the fixture's SQL, since both benchmarks compare their row
// count with it.
constexpr long kRows = 1'000'000;
// A full read takes 1,000 pages: one from execute and 999 from fetch_more.
constexpr std::uint32_t kPage = 1000;
// Shared by both benchmarks so they do the same work. The C API loop reads the columns by
// position, so their order matters.
constexpr const char* kSelect = "SELECT id, name, amount FROM t";

// Builds the database on the first call and returns the same path afterwards. The process id in
// the name keeps runs side by side from sharing a file.
const std::string& fixture() {
  static const std::string path = [] {
    std::string p = (std::filesystem::temp_directory_path() /
                     ("zv-sqlite-bench-" + std::to_string(getpid()) + ".db"))
                        .string();
    sqlite3* db = nullptr;
    sqlite3_open(p.c_str(), &db);
    sqlite3_exec(db,
                 "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, amount REAL);"
                 "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1000000) "
                 "INSERT INTO t SELECT x, 'customer number ' || x, x * 0.25 FROM c;",
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);
    std::atexit([] { std::filesystem::remove(path); });
    return p;
  }();
  return path;
}

// The second field of statm is the resident size in pages. With 4,096-byte pages each one counts 4
// KiB, so 250 pages give 1,000.
long rss_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

void BM_SessionFetchMore(benchmark::State& state) {
  zv::core::ConnConfig profile;
  profile.engine = zv::core::EngineKind::sqlite;
  profile.database = fixture();
  auto session = *zv::engines::sqlite::SqliteSession::open(profile);
  long peak_growth = 0;
  for (auto _ : state) {
    // Sampled before the first page and again after the last one, so the counter shows the largest
    // growth over an iteration; shrinking leaves it at 0.
    const long before = rss_kib();
    long rows = 0;
    auto first = session->execute(kSelect, {}, kPage, 0);
    rows += static_cast<long>(first->rows.size());
    bool more = first->has_more;
    while (more) {
      auto page = session->fetch_more(kPage);
      rows += static_cast<long>(page->rows.size());
      more = page->has_more;
      benchmark::DoNotOptimize(page->rows.data());
    }
    // A run that loses or repeats rows is reported as an error, not as a speed.
    if (rows != kRows) state.SkipWithError("row count");
    peak_growth = std::max(peak_growth, rss_kib() - before);
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(kRows), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["rss_growth_KiB"] = static_cast<double>(peak_growth);
}

// The baseline steps the statement on the calling thread and reads every column. It prepares
// inside the loop because the session also starts its statement anew in each iteration.
void BM_CApiStep(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(fixture().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  for (auto _ : state) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, kSelect, -1, &st, nullptr);
    long rows = 0;
    std::size_t bytes = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_int64(st, 0));
      bytes += static_cast<std::size_t>(sqlite3_column_bytes(st, 1));
      benchmark::DoNotOptimize(sqlite3_column_text(st, 1));
      benchmark::DoNotOptimize(sqlite3_column_double(st, 2));
      ++rows;
    }
    sqlite3_finalize(st);
    benchmark::DoNotOptimize(bytes);
    if (rows != kRows) state.SkipWithError("row count");
  }
  sqlite3_close(db);
  // The rows of one iteration are multiplied by the iterations and divided by the time: half a
  // second each gives two million rows a second.
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(kRows), benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_SessionFetchMore)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CApiStep)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
