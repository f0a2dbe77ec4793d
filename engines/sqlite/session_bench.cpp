// Paging a million-row file through the session against the C API alone and
// against `sqlite3 -csv` on the same file.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/profile/conn_config.h"
#include "core/query_result.h"
#include "engines/sqlite/session.h"

namespace {

// The program caps the heap arenas at start; measure with the same heap.
const int kArenaCap = mallopt(M_ARENA_MAX, 2);

// Has to match the 1000000 limit written in both fixtures' SQL: the benchmarks that count rows
// report an error when a pass sees any other number.
constexpr long kRows = 1'000'000;
constexpr std::uint32_t kPage = 1000;
constexpr const char* kSelect = "SELECT id, name, amount FROM t";

// A database file made once per run and removed when the run ends.
struct FixtureFile {
  // The path is set in place from the lambda's return value, so no temporary FixtureFile exists
  // whose destructor would delete the database early.
  std::string path;
  ~FixtureFile() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of a destructor that runs
    // at program exit.
    std::filesystem::remove(path, ec);
  }
};

// The file is built on the first call and shared after that. Callers ask for it before their timed
// loop, so the million inserts are not measured, and a run that filters these benchmarks out never
// builds it.
const std::string& fixture() {
  static const FixtureFile file{[] {
    // The process id in the name keeps two runs on one machine from sharing a file.
    std::string p = (std::filesystem::temp_directory_path() /
                     ("zv-sqlite-bench-" + std::to_string(getpid()) + ".db"))
                        .string();
    sqlite3* db = nullptr;
    sqlite3_open(p.c_str(), &db);
    // The recursive query counts x from 1 to 1000000 inside one INSERT, hence one transaction
    // instead of a million. Row 4 is (4, 'customer number 4', 1.0).
    sqlite3_exec(db,
                 "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, amount REAL);"
                 "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1000000) "
                 "INSERT INTO t SELECT x, 'customer number ' || x, x * 0.25 FROM c;",
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return p;
  }()};
  return file.path;
}

// The 8-column table of the end-to-end measurements: int, text, text,
// numeric, int, timestamp, bool and a 32-digit hex text, all deterministic so
// that the page checksum can be compared between builds.
constexpr std::uint32_t kWidePage = 10'000;
constexpr const char* kWideSelect = "SELECT * FROM big";

const std::string& wide_fixture() {
  static const FixtureFile file{[] {
    std::string p = (std::filesystem::temp_directory_path() /
                     ("zv-sqlite-bench-wide-" + std::to_string(getpid()) + ".db"))
                        .string();
    sqlite3* db = nullptr;
    sqlite3_open(p.c_str(), &db);
    // Every value derives from x alone, so each run stores the same rows. Row 1000 gets 'city 23'
    // (1000 % 977), amount 250, qty 0 and active 0. The digest joins four products, each reduced
    // modulo 2^32 to fit eight hex digits.
    sqlite3_exec(db,
                 "CREATE TABLE big(id INTEGER PRIMARY KEY, name TEXT, city TEXT, amount NUMERIC, "
                 "qty INTEGER, created TIMESTAMP, active BOOLEAN, digest TEXT);"
                 "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1000000) "
                 "INSERT INTO big SELECT x, 'customer number ' || x, 'city ' || (x % 977), "
                 "(x % 100000) * 0.25, x % 1000, datetime(1704067200 + x * 37, 'unixepoch'), x % 2, "
                 "printf('%08x%08x%08x%08x', (x * 2654435761) % 4294967296, (x * 40503) % 4294967296, "
                 "(x * 69069) % 4294967296, (x * 1103515245) % 4294967296) FROM c;",
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return p;
  }()};
  return file.path;
}

// Takes the running hash and returns it extended, so feeding pages one after another gives the
// same value as hashing their concatenation.
std::uint64_t fnv1a(std::uint64_t h, std::string_view bytes) {
  for (const char c : bytes) {
    // Without the cast, a byte of 0x80 or more could be sign-extended and flip the upper bits of
    // the hash too.
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h;
}

// CPU time of every thread of the process, in milliseconds: steadier than wall
// time on a shared machine.
double process_cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // 2 s and 500000 µs become 2500 ms.
  const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

// The second field of statm counts resident pages. With 4096-byte pages, 300 of them give 300 * 4
// = 1200 KiB.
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
  // Opened once outside the loop, so connecting and starting the query thread are not timed.
  auto session = *zv::engines::sqlite::SqliteSession::open(profile);
  long peak_growth = 0;
  for (auto _ : state) {
    const long before = rss_kib();
    long rows = 0;
    // execute already delivers the first page; fetch_more continues the same open result until
    // has_more turns false.
    auto first = session->execute(kSelect, {}, kPage, 0);
    rows += static_cast<long>(first->rows.size());
    bool more = first->has_more;
    while (more) {
      auto page = session->fetch_more(kPage);
      rows += static_cast<long>(page->rows.size());
      more = page->has_more;
      benchmark::DoNotOptimize(page->rows.data());
    }
    if (rows != kRows) state.SkipWithError("row count");
    // Sampled once per pass, after the last page, keeping the largest growth of all passes.
    peak_growth = std::max(peak_growth, rss_kib() - before);
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(kRows), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["rss_growth_KiB"] = static_cast<double>(peak_growth);
}

void BM_CApiStep(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(fixture().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  for (auto _ : state) {
    sqlite3_stmt* st = nullptr;
    // Prepared and finalized inside the loop, because the session's execute also starts from SQL
    // text on every pass.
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
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(kRows), benchmark::Counter::kIsIterationInvariantRate);
}

// Every page of the wide table through the session; with `json` each page is
// also written as the command's JSON, as serve mode does before the transport.
// `checksum` hashes every page (durations zeroed) so that builds can be
// compared byte for byte; it is printed and not part of the timed figure.
void wide_pages(benchmark::State& state, bool json, bool checksum) {
  zv::core::ConnConfig profile;
  profile.engine = zv::core::EngineKind::sqlite;
  profile.database = wide_fixture();
  auto session = *zv::engines::sqlite::SqliteSession::open(profile);
  long peak_growth = 0;
  long after_close = 0;
  std::uint64_t h = 14695981039346656037ull;
  double cpu = 0;
  double waited = 0;
  for (auto _ : state) {
    const long before = rss_kib();
    const double cpu_before = process_cpu_ms();
    long rows = 0;
    // Restarted on every pass, so the printed value covers one full read however many iterations
    // ran.
    h = 14695981039346656037ull;
    std::string out;
    const auto take = [&](auto& page) {
      rows += static_cast<long>(page.rows.size());
      if (!json) return;
      // The duration differs from run to run and would change the checksum of identical rows.
      page.duration_ms = 0;
      out = zv::core::to_json(page);
      benchmark::DoNotOptimize(out.data());
      if (checksum) h = fnv1a(h, out);
    };
    auto first = session->execute(kWideSelect, {}, kWidePage, 0);
    take(*first);
    bool more = first->has_more;
    // has_more is read before this line because the flag goes away with the first page.
    first = {};
    while (more) {
      // Times only the caller's wait in fetch_more; the first execute and the JSON writing stay
      // out of fetch_wait_ms.
      const auto t0 = std::chrono::steady_clock::now();
      auto page = session->fetch_more(kWidePage);
      waited += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      take(*page);
      more = page->has_more;
      // Measured while the page and its JSON are both alive, so their memory counts towards the
      // peak.
      peak_growth = std::max(peak_growth, rss_kib() - before);
    }
    out = {};
    // The pages are out of scope here but the session is still open, so this shows what stays
    // resident after a full read.
    after_close = std::max(after_close, rss_kib() - before);
    cpu += process_cpu_ms() - cpu_before;
    if (rows != kRows) state.SkipWithError("row count");
  }
  // The sum is divided by the iterations: 1500 ms over 3 passes is reported as 500.
  state.counters["all_threads_cpu_ms"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
  state.counters["fetch_wait_ms"] = benchmark::Counter(waited, benchmark::Counter::kAvgIterations);
  if (checksum) std::fprintf(stderr, "pages checksum %016llx\n", static_cast<unsigned long long>(h));
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(kRows), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["rss_peak_growth_KiB"] = static_cast<double>(peak_growth);
  state.counters["rss_after_close_KiB"] = static_cast<double>(after_close);
}

void BM_SessionPagesWide(benchmark::State& state) { wide_pages(state, false, false); }
void BM_SessionPagesAsJson(benchmark::State& state) { wide_pages(state, true, false); }
void BM_PageChecksum(benchmark::State& state) { wide_pages(state, true, true); }

void BM_CApiStepWide(benchmark::State& state) {
  double cpu = 0;
  sqlite3* db = nullptr;
  sqlite3_open_v2(wide_fixture().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  for (auto _ : state) {
    sqlite3_stmt* st = nullptr;
    const double cpu_before = process_cpu_ms();
    sqlite3_prepare_v2(db, kWideSelect, -1, &st, nullptr);
    long rows = 0;
    std::size_t bytes = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      // The bound is the column count of `big` and must follow its CREATE TABLE.
      for (int c = 0; c < 8; ++c) {
        // Asking for text first converts numeric columns, and the byte count then measures that
        // text.
        benchmark::DoNotOptimize(sqlite3_column_text(st, c));
        bytes += static_cast<std::size_t>(sqlite3_column_bytes(st, c));
      }
      ++rows;
    }
    sqlite3_finalize(st);
    cpu += process_cpu_ms() - cpu_before;
    benchmark::DoNotOptimize(bytes);
    if (rows != kRows) state.SkipWithError("row count");
  }
  sqlite3_close(db);
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(kRows), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["all_threads_cpu_ms"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
}

// The command-line shell writing CSV to /dev/null: the reference the back end
// is held to.
void BM_Sqlite3Csv(benchmark::State& state) {
  // Both arguments sit in single quotes for the shell, so kWideSelect must not contain one.
  const std::string cmd = "sqlite3 -csv '" + wide_fixture() + "' '" + kWideSelect + "' > /dev/null";
  if (std::system("command -v sqlite3 > /dev/null") != 0) {
    state.SkipWithError("sqlite3 is not installed");
    return;
  }
  double cpu = 0;
  for (auto _ : state) {
    rusage before{}, after{};
    // The work happens in child processes, which process_cpu_ms does not see. These totals cover
    // children already waited for, as system does, and accumulate over the process's life, hence
    // the difference.
    getrusage(RUSAGE_CHILDREN, &before);
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("sqlite3 failed");
    getrusage(RUSAGE_CHILDREN, &after);
    const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    cpu += ms(after.ru_utime) + ms(after.ru_stime) - ms(before.ru_utime) - ms(before.ru_stime);
  }
  state.counters["all_threads_cpu_ms"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(kRows), benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_SessionFetchMore)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CApiStep)->Unit(benchmark::kMillisecond)->MinTime(2.0);
// Wall time is used because much of the work runs on the session's query thread, which the default
// main-thread CPU clock would miss.
BENCHMARK(BM_SessionPagesWide)->Unit(benchmark::kMillisecond)->MinTime(4.0)->UseRealTime();
BENCHMARK(BM_SessionPagesAsJson)->Unit(benchmark::kMillisecond)->MinTime(4.0)->UseRealTime();
// One pass is enough, as the hash restarts with each pass.
BENCHMARK(BM_PageChecksum)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_CApiStepWide)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Sqlite3Csv)->Unit(benchmark::kMillisecond)->MinTime(4.0)->UseRealTime();

}  // namespace
