// A 100,000-row first page of the editor, through the session over the libSQL
// fake and over the D1 fake, against the same rows read from the backing file
// with the SQLite C API and by each service's official client, in one run.
// Built, not run, by CI.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <chrono>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "engines/sqlite_http/d1.h"
#include "engines/sqlite_http/libsql_transport.h"
#include "engines/sqlite_http/session.h"
#include "engines/sqlite_http/test_support.h"
#include "testing/fake_d1/fake_d1.h"
#include "testing/fake_libsql/fake_libsql.h"
#include "testing/peers.h"

namespace zv::engines::sqlite_http {
namespace {

namespace fl = zv::testing::fake_libsql;
namespace fd = zv::testing::fake_d1;

// The official-client benchmarks put this statement between single quotes in a shell command, so
// it must hold no single quote itself.
constexpr const char* kQuery = "SELECT id, label, price FROM page_rows ORDER BY id";
// One number with four uses: how many rows the table gets, the page limit asked of the sessions,
// the count each read is checked against and the items reported per iteration.
constexpr int kRows = 100'000;
constexpr const char* kToken = "bench-token";
constexpr const char* kAccount = "0123456789abcdef0123456789abcdef";
constexpr const char* kUuid = "5f0e4a3c-0000-4000-8000-000000000001";

// The file is filled and closed before either fake opens it, and both fakes serve that same file.
// `dir` comes first because `file` is built from it. Members go in reverse order, so the fakes are
// destroyed before the folder's object.
struct Peers {
  test::ScratchDir dir;
  std::string file = dir.file("page.sqlite");
  std::unique_ptr<fl::FakeLibsql> libsql;
  std::unique_ptr<fd::FakeD1> d1;
  Peers() {
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    // The recursive part adds one while i is below the limit, so i runs from 1 to 100,000 with no
    // gaps. Row 3 becomes (3, 'label 3', 0.75); quarters are exact in binary, so no rounding
    // enters the comparison.
    const std::string fill =
        "CREATE TABLE page_rows(id INTEGER PRIMARY KEY, label TEXT, price REAL);"
        "INSERT INTO page_rows WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
        "WHERE i < " +
        std::to_string(kRows) + ") SELECT i, 'label ' || i, i / 4.0 FROM n";
    sqlite3_exec(db, fill.c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(db);
    fl::Config lc;
    lc.db_file = file;
    lc.token = kToken;
    // The result may be null; it is kept as it is, and each benchmark that needs the fake tests it
    // and skips with a message.
    libsql = fl::FakeLibsql::start(lc);
    fd::Config dc;
    dc.account_id = kAccount;
    dc.token = kToken;
    dc.databases = {{kUuid, "page", file}};
    d1 = fd::FakeD1::start(dc);
  }
};

// Built on the first call and shared by every later one. The benchmarks call it before their timed
// loop, so filling the table is not part of a measurement.
Peers& peers() {
  static Peers p;
  return p;
}

core::ServerInfo info_of(core::EngineKind kind) {
  core::ServerInfo i;
  i.engine = kind;
  i.database = "main";
  return i;
}

// The baseline with no HTTP in it. Each value is still copied into a string of its own, so the
// time covers building the rows in memory as well as stepping through them.
void BM_SqliteCApiReadsTheRows(benchmark::State& state) {
  Peers& p = peers();
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(p.file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
    return state.SkipWithError("cannot open the file");
  for (auto _ : state) {
    // Prepared and finalized inside the loop, so every iteration pays for compiling the statement
    // too.
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, kQuery, -1, &st, nullptr);
    std::vector<std::vector<std::string>> rows;
    rows.reserve(kRows);
    // Any code other than SQLITE_ROW ends the loop, an error as much as the normal end; the row
    // count checked below tells the two apart.
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int c = 0; c < 3; ++c) {
        const auto* text = sqlite3_column_text(st, c);
        // SQLite returns null for an SQL NULL, stored here as an empty string. The pointer holds
        // only until the next step, hence the copy. Numbers arrive converted to text.
        row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
      }
      rows.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    if (rows.size() != static_cast<std::size_t>(kRows)) state.SkipWithError("not every row");
    benchmark::DoNotOptimize(rows);
  }
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_SqliteCApiReadsTheRows)->Unit(benchmark::kMillisecond)->UseRealTime();

// Takes over the transport and runs all iterations on one session, built before timing starts. The
// limit equals the table's size, so the whole table must come back as a single page and
// `fetch_more` is not needed.
void run_first_page(benchmark::State& state, core::EngineKind kind,
                    std::shared_ptr<SqliteTransport> transport) {
  HttpSqliteSession session(info_of(kind), std::move(transport));
  for (auto _ : state) {
    auto page = session.execute(kQuery, {}, kRows, 0);
    if (!page) return state.SkipWithError(page.error().message.c_str());
    if (page->rows.size() != static_cast<std::size_t>(kRows)) state.SkipWithError("not one page");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_LibsqlSessionFirstPage(benchmark::State& state) {
  Peers& p = peers();
  if (!p.libsql) return state.SkipWithError("the libSQL fake did not start");
  auto e = build_http_endpoint(test::request_for(p.libsql->port(), kToken));
  if (!e) return state.SkipWithError(e.error().message.c_str());
  run_first_page(state, core::EngineKind::libsql, std::make_shared<LibsqlTransport>(std::move(*e)));
}
BENCHMARK(BM_LibsqlSessionFirstPage)->Unit(benchmark::kMillisecond)->UseRealTime();

// D1 addresses a database by URL, so the account's URL is worked out first and the database's id
// appended after a slash. Either step can fail, and the benchmark then skips with that error's
// message.
void BM_D1SessionFirstPage(benchmark::State& state) {
  Peers& p = peers();
  if (!p.d1) return state.SkipWithError("the D1 fake did not start");
  auto e = build_http_endpoint(test::request_for(p.d1->port(), kToken));
  if (!e) return state.SkipWithError(e.error().message.c_str());
  auto account = d1_account_url(*e, kAccount);
  if (!account) return state.SkipWithError(account.error().message.c_str());
  run_first_page(state, core::EngineKind::d1,
                 std::make_shared<D1Transport>(*e, *account + "/" + kUuid));
}
BENCHMARK(BM_D1SessionFirstPage)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- A million rows kept for later pages ------------------------------------

constexpr int kBigRows = 1'000'000;
constexpr const char* kBigQuery = "SELECT id, label, price, note FROM big_rows ORDER BY id";

// Kept apart from `Peers` so that the million rows are written only when the benchmark that reads
// them runs.
struct BigPeer {
  test::ScratchDir dir;
  std::unique_ptr<fl::FakeLibsql> libsql;
  BigPeer() {
    const std::string file = dir.file("big.sqlite");
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    // Every third note is NULL: row 3 has none, row 4 has one ending in 4. The note's prefix is
    // four characters but eight bytes in UTF-8, so the text is not plain ASCII.
    const std::string fill =
        "CREATE TABLE big_rows(id INTEGER PRIMARY KEY, label TEXT, price REAL, note TEXT);"
        "INSERT INTO big_rows WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
        "WHERE i < " +
        std::to_string(kBigRows) +
        ") SELECT i, 'label ' || i, i / 4.0, CASE WHEN i % 3 = 0 THEN NULL ELSE 'ž 🐎 ' || i END "
        "FROM n";
    sqlite3_exec(db, fill.c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(db);
    fl::Config lc;
    lc.db_file = file;
    lc.token = kToken;
    libsql = fl::FakeLibsql::start(lc);
  }
};

/// Live heap bytes: what the process holds, whatever the allocator caches.
double live_mb() {
  // glibc counts blocks taken from its arenas in `uordblks` and those mapped directly in `hblkhd`.
  // Large buffers are usually mapped, so leaving out the second would miss them.
  const struct mallinfo2 m = mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd) / (1024.0 * 1024.0);
}

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// The first 1,000-row page of a 1M-row answer beside the transport reading
// the same answer whole (the time the answer takes to arrive and be read),
// then the live memory the session keeps for the rest against the JSON size
// of the rows it later pages out.
void BM_LibsqlSessionFirstPageOf1MRows(benchmark::State& state) {
  static BigPeer p;
  if (!p.libsql) return state.SkipWithError("the libSQL fake did not start");
  auto e = build_http_endpoint(test::request_for(p.libsql->port(), kToken));
  if (!e) return state.SkipWithError(e.error().message.c_str());
  // Two transports for the same endpoint: this one is queried directly, the other belongs to the
  // session. The endpoint is copied here and moved just below, so the order matters.
  auto transport = std::make_shared<LibsqlTransport>(*e);
  HttpSqliteSession session(info_of(core::EngineKind::libsql),
                            std::make_shared<LibsqlTransport>(std::move(*e)));
  double read_ms = 0, page_ms = 0, kept_mb = 0, answer_mb = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    {
      // The inner block frees the whole answer before the memory baseline is taken; otherwise its
      // release would distort `kept_mb`. The time is read inside the block, so freeing the rows is
      // not counted.
      auto whole = transport->query(std::nullopt, kBigQuery, {});
      if (!whole || whole->rows.size() != static_cast<std::size_t>(kBigRows))
        return state.SkipWithError("the transport did not read every row");
      read_ms = ms_since(t0);
    }
    const double before = live_mb();
    t0 = std::chrono::steady_clock::now();
    auto page = session.execute(kBigQuery, {}, 1000, 0);
    page_ms = ms_since(t0);
    if (!page || page->rows.size() != 1000u) return state.SkipWithError("no first page");
    // `page` is still alive, so its 1,000 rows are counted along with what the session keeps for
    // later pages.
    kept_mb = live_mb() - before;
    std::size_t json_bytes = 0;
    bool more = page->has_more;
    // Reads the remaining 999,000 rows; with full pages of 100,000 that takes ten calls. The first
    // page is not added to `json_bytes`.
    while (more) {
      auto next = session.fetch_more(100'000);
      if (!next) return state.SkipWithError(next.error().message.c_str());
      for (const auto& row : next->rows)
        for (const auto& cell : row) json_bytes += core::approx_json_bytes(cell);
      more = next->has_more;
    }
    answer_mb = static_cast<double>(json_bytes) / (1024.0 * 1024.0);
  }
  // These hold the values of the last iteration, which is the only one since the benchmark is
  // registered with a single iteration.
  state.counters["answer_read_ms"] = read_ms;
  state.counters["first_page_ms"] = page_ms;
  state.counters["page_to_read"] = page_ms / read_ms;
  state.counters["kept_mb"] = kept_mb;
  state.counters["rest_json_mb"] = answer_mb;
  state.counters["kept_to_json"] = kept_mb / answer_mb;
  // The fake runs in this process: its copy of the answer is part of the peak.
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // Linux reports `ru_maxrss` in KiB, hence one division. It is the peak of the whole process so
  // far, so benchmarks run earlier in the same process can raise it.
  state.counters["peak_rss_mb"] = static_cast<double>(u.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_LibsqlSessionFirstPageOf1MRows)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

/// Writes `script` into the client's folder, runs it with `args` per
/// iteration and expects the row count first in its output.
void run_official(benchmark::State& state, const std::string& dir, const std::string& script,
                  const std::string& args) {
  // Node resolves a script's package imports from the script's own folder, so it has to lie beside
  // the client's installed packages. The .mjs ending makes it a module, which allows `await` at
  // the top level.
  const std::string file = dir + "/.bench-page.mjs";
  FILE* f = std::fopen(file.c_str(), "w");
  if (f == nullptr) return state.SkipWithError("cannot write the script");
  std::fputs(script.c_str(), f);
  std::fclose(f);
  for (auto _ : state) {
    // Every iteration starts a new Node process, so its start and the loading of the client are
    // part of the time. Error output is merged in to serve as the message when the check below
    // fails.
    const std::string out =
        zv::testing::run_capture("cd '" + dir + "' && '" + zv::testing::node_binary() +
                                 "' .bench-page.mjs " + args + " 2>&1");
    // The count must stand at position 0; a warning or stack trace printed first moves it and
    // fails the check.
    if (out.find(std::to_string(kRows)) != 0) state.SkipWithError(out.c_str());
  }
  std::remove(file.c_str());
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_LibsqlOfficialClientReadsTheRows(benchmark::State& state) {
  Peers& p = peers();
  if (!p.libsql) return state.SkipWithError("the libSQL fake did not start");
  // The script takes its arguments by position, so the address, token and statement must follow in
  // the order it unpacks them.
  run_official(state, ZV_FAKE_LIBSQL_NODE_DIR, R"(
import { createClient } from '@libsql/client/http';
const [url, authToken, sql] = process.argv.slice(2);
const client = createClient({ url, authToken });
const r = await client.execute(sql);
console.log(r.rows.length);
client.close();
)",
               "'" + p.libsql->base_url() + "' " + kToken + " '" + kQuery + "'");
}
BENCHMARK(BM_LibsqlOfficialClientReadsTheRows)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_D1OfficialClientReadsTheRows(benchmark::State& state) {
  Peers& p = peers();
  if (!p.d1) return state.SkipWithError("the D1 fake did not start");
  // Retries are off, so a failed request shows up as an error and not as a slower run. The script
  // adds up the rows of every result it is given before printing the count.
  run_official(
      state, ZV_FAKE_D1_NODE_DIR, R"(
import Cloudflare from 'cloudflare';
const [baseURL, apiToken, account_id, uuid, sql] = process.argv.slice(2);
const cf = new Cloudflare({ apiToken, baseURL: `${baseURL}/client/v4`, maxRetries: 0 });
let n = 0;
for await (const r of await cf.d1.database.raw(uuid, { account_id, sql })) n += r.results.rows.length;
console.log(n);
)",
      "'" + p.d1->base_url() + "' " + kToken + " " + kAccount + " " + kUuid + " '" + kQuery + "'");
}
BENCHMARK(BM_D1OfficialClientReadsTheRows)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zv::engines::sqlite_http
