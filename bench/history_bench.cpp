// One page of a history search (with its total) through the store, against
// the same two statements run through the SQLite C API on the same file.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "app/records/workspace.h"
#include "store/store.h"

namespace {

namespace fs = std::filesystem;

// Both benchmarks fetch this many rows, so their pages hold the same amount of work.
constexpr std::uint32_t kPage = 100;
// Matches one row in 50, so a page is found well before the end.
constexpr const char* kSearch = "orders_7";
// In LIKE a bare underscore matches any character, so it is escaped to stand for itself; the
// statements name the backslash with ESCAPE. The percent signs make it a substring search.
constexpr const char* kPattern = "%orders\\_7%";

// A history of `rows` rows made once per run and removed when the run ends.
struct HistoryFile {
  fs::path dir;
  std::unique_ptr<zv::store::Store> store;
  ~HistoryFile() {
    // Members are destroyed only after this body has run, so the store is closed by hand before
    // its directory goes. The error_code overload keeps remove_all from throwing out of the
    // destructor.
    store.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Builds the file on the first call for a row count and returns the same one afterwards, so both
// benchmarks read identical data. The static map destroys the files at normal exit.
HistoryFile& fixture(long rows) {
  static std::map<long, std::unique_ptr<HistoryFile>> files;
  auto& slot = files[rows];
  if (slot) return *slot;
  slot = std::make_unique<HistoryFile>();
  std::string tmpl = (fs::temp_directory_path() / "zv-history-bench-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs a writable buffer, and tmpl holds the real path
  // afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  slot->dir = tmpl;
  const std::string path = (slot->dir / "zorvantis.db").string();
  // The store opens the file first, as the history table used below isn't created here. The rows
  // then go in through a second connection, in one transaction.
  auto opened = zv::store::Store::open(path);
  if (!opened) std::abort();
  slot->store = std::move(*opened);
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(
      db,
      "INSERT INTO history (connection_id, connection_name, database, sql, executed_at, "
      "duration_ms, status, rows, error) VALUES ('c', 'Local', 'main', ?1, ?2, 3, 'ok', 1, NULL)",
      -1, &ins, nullptr);
  for (long i = 0; i < rows; ++i) {
    // Table numbers run from 0 to 49, so "orders_7" matches only i % 50 == 7 and never an
    // orders_70. A page of 100 matches lies within the newest 5,000 rows.
    const std::string sql = fmt::format("select * from orders_{} where id = {}", i % 50, i);
    sqlite3_bind_text(ins, 1, sql.c_str(), static_cast<int>(sql.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(ins, 2, 1'700'000'000'000 + i);
    sqlite3_step(ins);
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return *slot;
}

// The fixture is built before the loop, so it isn't timed. Turning the page into JSON is timed,
// though the C API side has no such step.
void BM_ListHistorySearch(benchmark::State& state) {
  HistoryFile& f = fixture(state.range(0));
  zv::store::HistoryQuery q;
  q.search = kSearch;
  q.limit = kPage;
  for (auto _ : state) {
    auto page = f.store->search_history(q);
    if (!page) state.SkipWithError(page.error().message.c_str());
    std::string answer = zv::app::to_json(*page);
    benchmark::DoNotOptimize(answer);
  }
}

// The statements are prepared once outside the loop, so each iteration pays only for binding,
// stepping and resetting.
void BM_CApiSearch(benchmark::State& state) {
  HistoryFile& f = fixture(state.range(0));
  sqlite3* db = nullptr;
  sqlite3_open((f.dir / "zorvantis.db").c_str(), &db);
  sqlite3_stmt* count = nullptr;
  sqlite3_stmt* page = nullptr;
  sqlite3_prepare_v2(
      db,
      "SELECT count(*) FROM history WHERE sql LIKE ?1 ESCAPE '\\' OR connection_name LIKE ?1 "
      "ESCAPE '\\'",
      -1, &count, nullptr);
  // Walks ids from the newest down and stops at the limit, while the count above has to test the
  // whole table.
  sqlite3_prepare_v2(
      db,
      "SELECT id, connection_id, connection_name, database, sql, executed_at, duration_ms, status, "
      "rows, error FROM history WHERE sql LIKE ?1 ESCAPE '\\' OR connection_name LIKE ?1 ESCAPE "
      "'\\' ORDER BY id DESC LIMIT ?2",
      -1, &page, nullptr);
  for (auto _ : state) {
    sqlite3_bind_text(count, 1, kPattern, -1, SQLITE_STATIC);
    sqlite3_step(count);
    benchmark::DoNotOptimize(sqlite3_column_int64(count, 0));
    sqlite3_reset(count);
    sqlite3_bind_text(page, 1, kPattern, -1, SQLITE_STATIC);
    sqlite3_bind_int64(page, 2, kPage);
    std::size_t bytes = 0;
    while (sqlite3_step(page) == SQLITE_ROW) {
      // The 10 matches the columns selected above. Asking for the length converts numbers to text,
      // so each value is really read; a NULL counts as 0.
      for (int c = 0; c < 10; ++c) bytes += static_cast<std::size_t>(sqlite3_column_bytes(page, c));
    }
    benchmark::DoNotOptimize(bytes);
    sqlite3_reset(page);
  }
  sqlite3_finalize(count);
  sqlite3_finalize(page);
  sqlite3_close(db);
}

// Both benchmarks take the same sizes, so results pair up and share fixtures. 20,000 rows hold 400
// matches and 1,000,000 hold 20,000, which shows how the cost grows while the page stays at 100.
BENCHMARK(BM_ListHistorySearch)->Arg(20'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CApiSearch)->Arg(20'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace
