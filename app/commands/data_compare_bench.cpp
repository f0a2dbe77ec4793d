// What a data compare and its apply cost over reading and writing the same
// rows directly, on the PostgreSQL named by ZV_PG_* and a SQLite file, with the
// peak resident memory of each:
// - data_compare of 1M rows (1% differences, journal included) PostgreSQL ->
//   SQLite against reading both tables at once, in key order, through libpq
//   (single-row mode) and the SQLite C API;
// - data_compare_apply of 10,000 changes to PostgreSQL against the same
//   statements and values run through libpq in one transaction.
// The commands run in process through their bodies and the command pool's
// blocking steps, and the compare also end to end through the real binary in
// serve mode (with the keyring peer holding the saved password); peak memory
// is the process's high-water mark, reset before each benchmark.

#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/args.h"
#include "app/commands/data_compare.h"
#include "app/compare_connection.h"
#include "app/router.h"
#include "app/runtime.h"
#include "app/state.h"
#include "core/data_compare/sync_statements.h"
#include "core/text_rows.h"
#include "engines/registry.h"
#include "store/memory_secret_store.h"
#include "store/store.h"
#include "testing/serve_fixture.h"

namespace zv::app {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace dc = core::data_compare;

// Both sides of the 1M-row compares hold exactly this many rows: the setup deletes and adds the
// same number on the changed side. That is why those benchmarks report `kRows * 2` items per
// iteration, 2,000,000 rows.
constexpr int kRows = 1'000'000;
constexpr int kApplyRows = 100'000;

// Treats a variable that is set but empty like one that is not set, so callers need only a null
// test.
const char* env_or_null(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : nullptr;
}

// Writing 5 to clear_refs makes Linux lower the process's high-water mark to its current resident
// size. Memory still held from the setup therefore stays in the next reading; only an earlier,
// higher peak is forgotten.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }
// The kernel reports VmHWM in kB. `substr(6)` drops the label, and `stod` skips the blanks and
// stops before the unit, so "VmHWM: 204800 kB" gives 200. Returns 0 when the line is not found.
double peak_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

bool pg_exec(PGconn* c, const std::string& sql) {
  PGresult* r = PQexec(c, sql.c_str());
  // A command without rows ends in COMMAND_OK and a query in TUPLES_OK, so both count as success.
  // If PQexec returns null, libpq reports a fatal status for it, which gives false, and PQclear
  // accepts the null.
  const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
  PQclear(r);
  return ok;
}

bool lite_exec(sqlite3* db, const std::string& sql) {
  return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

// The setup shared by the benchmarks: a temporary folder with the store and the SQLite file, the
// PostgreSQL tables, and an App to run command bodies against. The constructor does not throw on
// the setup failures it checks for; it fills `error` and returns early, and each benchmark must
// test `error` before using anything else.
struct Bench {
  std::string dir;
  std::string error;
  std::string database;
  std::string pg_id, lite_id;
  std::string lite_file;
  // Parallel lists: a keyword and its value share an index. ServeBench also reads the password as
  // `pq_values[3]`, so the order matters beyond connect_pq().
  std::vector<std::string> pq_keys, pq_values;
  core::ConnConfig pg_conf;
  // The one connection for setup, resets and the full join. A PGconn must not be used by two
  // threads at once, so the reading threads open their own through connect_pq().
  PGconn* pq = nullptr;
  // Owns what `app.runtime` points to. Members are destroyed in reverse order, so `app`, declared
  // after this, goes first and never outlives the runtime it refers to.
  std::unique_ptr<Runtime> runtime;
  App app;

  // The order matters: the cache folder is set before any compare can write a journal, the
  // connections are saved before the password is filed under the new id, and the tables are filled
  // last. An early return still leaves a fully constructed object, so the destructor runs and has
  // to cope with an empty `dir` or a null `pq`.
  Bench() {
    const char* host = env_or_null("ZV_PG_HOST");
    const char* port = env_or_null("ZV_PG_PORT");
    const char* user = env_or_null("ZV_PG_USER");
    const char* password = env_or_null("ZV_PG_PASSWORD");
    const char* db = env_or_null("ZV_PG_DATABASE");
    const char* ca = env_or_null("ZV_PG_CA");
    // The CA file is required like the rest because both the saved connection and the direct libpq
    // one verify the server's certificate in full.
    if (!host || !port || !user || !password || !db || !ca) {
      error = "ZV_PG_* is not set";
      return;
    }
    database = db;
    char tmpl[] = "/tmp/zv-compare-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      error = "no temporary folder";
      return;
    }
    // mkdtemp() has replaced the X's in the buffer by now, so this is the real folder name. Until
    // this point `dir` is empty and the destructor removes nothing.
    dir = tmpl;
    setenv("XDG_CACHE_HOME", (dir + "/cache").c_str(),
           1);  // the journals stay in the bench's folder
    auto opened = store::Store::open(dir + "/zorvantis.db");
    if (!opened) {
      error = opened.error().message;
      return;
    }
    std::shared_ptr<store::Store> st(std::move(*opened));
    auto secrets = std::make_shared<store::MemorySecretStore>();
    app.state = std::make_shared<AppState>(st, secrets, nullptr);
    for (auto& adapter : engines::AdapterRegistry::with_compiled_engines().adapters())
      app.state->add_adapter(adapter);
    app.compares = std::make_shared<CompareList>();
    runtime = std::make_unique<Runtime>(8, 4);
    app.runtime = runtime.get();

    store::ConnectionDraft pgd;
    pgd.name = "bench pg";
    pgd.config.engine = core::EngineKind::postgres;
    pgd.config.host = host;
    pgd.config.port = static_cast<std::uint16_t>(std::atoi(port));
    pgd.config.database = db;
    pgd.config.username = user;
    pgd.config.ssl_mode = core::SslMode::verify_full;
    pgd.config.tls_files.ca_file = ca;
    // Kept so that ServeBench can save the same connection in the server's own store. The password
    // is not part of it and travels separately.
    pg_conf = pgd.config;
    auto pg_saved = st->save_connection(pgd, true, {});
    lite_file = dir + "/bench.db";
    store::ConnectionDraft ld;
    ld.name = "bench lite";
    ld.config.engine = core::EngineKind::sqlite;
    ld.config.database = lite_file;
    auto lite_saved = st->save_connection(ld, false, {});
    if (!pg_saved || !lite_saved) {
      error = "cannot save the connections";
      return;
    }
    // The ids exist only after the save, and the secret is stored under the PostgreSQL one, so the
    // password has to follow here.
    pg_id = pg_saved->id;
    lite_id = lite_saved->id;
    (void)secrets->set(pg_id, password);

    pq_keys = {"host", "port", "user", "password", "dbname", "sslmode", "sslrootcert"};
    pq_values = {host, port, user, password, db, "verify-full", ca};
    pq = connect_pq();
    if (PQstatus(pq) != CONNECTION_OK) {
      error = PQerrorMessage(pq);
      return;
    }
    // Used for the PostgreSQL and the SQLite tables alike, so that the columns pair up by name. In
    // SQLite an `integer primary key` is the rowid itself, so reading in key order needs no sort.
    const std::string shape = " (id integer primary key, name text, qty integer, note text)";
    // Left open after "generate_series(1, ": each use appends the row count and ") g". Row 1234
    // becomes (1234, 'name 1234', 234, 'note 1234'), the same values the SQLite statements below
    // produce.
    const std::string rows =
        " select g, 'name ' || g, g % 1000, 'note ' || g from generate_series(1, ";
    if (!make_pg_pair()) {
      error = "cannot create the PostgreSQL compare pair";
      return;
    }
    // The chain stops at the first failure. `zv_bench_apply` is created empty on purpose:
    // apply_compare() fills it from `zv_bench_apply_base` before each run, because an apply
    // changes it.
    if (!pg_exec(pq, "drop table if exists zv_bench_cmp, zv_bench_apply, zv_bench_apply_base") ||
        !pg_exec(pq, "create table zv_bench_cmp" + shape) ||
        !pg_exec(pq, "insert into zv_bench_cmp" + rows + std::to_string(kRows) + ") g") ||
        !pg_exec(pq, "create table zv_bench_apply_base" + shape) ||
        !pg_exec(pq,
                 "insert into zv_bench_apply_base" + rows + std::to_string(kApplyRows) + ") g") ||
        !pg_exec(pq, "create table zv_bench_apply" + shape) || !pg_exec(pq, "analyze")) {
      error = "cannot create the PostgreSQL tables";
      return;
    }
    sqlite3* lite = nullptr;
    sqlite3_open(lite_file.c_str(), &lite);
    // SQLite's recursive query stands in for generate_series. The text breaks off after "g < ", so
    // each use supplies the limit and the closing parenthesis; with 3000 it yields 1 to 3000.
    const std::string lite_rows =
        "with recursive s(g) as (select 1 union all select g + 1 from s where g < ";
    // The edits follow the bulk inserts and pick ids by remainder, so they never hit the same row
    // twice. Of the ids 1 to 1,000,000, 3,333 are multiples of 300 (300 to 999,900), while
    // remainders 1 and 2 occur 3,334 times each because the last 100 ids begin another cycle. Id
    // 300 goes from qty 300 to 301, id 301 disappears, and id 302 is copied to 2000302, far above
    // the existing ids.
    const bool ok =
        lite_exec(lite, "pragma journal_mode = wal") &&
        lite_exec(lite, "create table zv_bench_cmp" + shape) &&
        lite_exec(lite, "insert into zv_bench_cmp " + lite_rows + std::to_string(kRows) +
                            ") select g, 'name ' || g, g % 1000, 'note ' || g from s") &&
        // 1% of the compare rows differ: 3,334 changed, 3,333 missing and 3,333 extra.
        lite_exec(lite, "update zv_bench_cmp set qty = qty + 1 where id % 300 = 0") &&
        lite_exec(lite, "delete from zv_bench_cmp where id % 300 = 1") &&
        lite_exec(lite,
                  "insert into zv_bench_cmp select id + 2000000, name, qty, note from zv_bench_cmp "
                  "where id % 300 = 2") &&
        lite_exec(lite, "create table zv_bench_src" + shape) &&
        lite_exec(lite, "insert into zv_bench_src " + lite_rows + std::to_string(kApplyRows) +
                            ") select g, 'name ' || g, g % 1000, 'note ' || g from s") &&
        // 10,000 changes for the apply: 4,000 updates, 3,000 deletes, 3,000 inserts.
        lite_exec(lite, "update zv_bench_src set qty = -qty - 1 where id % 25 = 0") &&
        lite_exec(lite,
                  "delete from zv_bench_src where id % 100 = 1 or id % 100 = 2 or id % 100 = 3") &&
        lite_exec(lite, "insert into zv_bench_src " + lite_rows +
                            " 3000) select 1000000 + g, 'new', 1, 'x' from s");
    // Closed whether or not the chain succeeded, and before a benchmark opens the same file
    // through the app.
    sqlite3_close(lite);
    if (!ok) {
      error = "cannot create the SQLite tables";
      return;
    }
  }

  // Two 1M-row tables of eight columns on the same server, 1% of the rows
  // different: 3,334 changed in one column, 3,333 missing, 3,333 extra.
  bool make_pg_pair() {
    // Wider than the other shape, with numeric, timestamp, boolean and double columns, so the
    // reads of this pair cover more value types than the integers and text of `zv_bench_cmp`.
    const std::string shape =
        " (id bigint primary key, name text, qty integer, price numeric(12,2), "
        "created timestamp, flag boolean, note text, score double precision)";
    // Every value follows from the row number, so both tables start out identical. Row 7 gets
    // price 0.07, a created time seven seconds after the start of 2024, flag false and score 1.
    // Prices stay at or below 999.99 and fit the column.
    const std::string rows =
        " select g, 'customer ' || g, g % 1000, (g % 100000) / 100.0, "
        "timestamp '2024-01-01' + g * interval '1 second', g % 2 = 0, "
        "'a note about row ' || g, g / 7.0 from generate_series(1, " +
        std::to_string(kRows) + ") g";
    // The extra rows are copied from table a under ids raised by 2,000,000, which cannot collide.
    // The vacuums come last, after the edits, so that the first timed read does not pay for
    // cleaning up after them. VACUUM cannot run inside a transaction, so each statement here must
    // stay on its own.
    return pg_exec(pq, "drop table if exists zv_bench_pg_a, zv_bench_pg_b") &&
           pg_exec(pq, "create table zv_bench_pg_a" + shape) &&
           pg_exec(pq, "insert into zv_bench_pg_a" + rows) &&
           pg_exec(pq, "create table zv_bench_pg_b" + shape) &&
           pg_exec(pq, "insert into zv_bench_pg_b" + rows) &&
           pg_exec(pq, "update zv_bench_pg_b set qty = qty + 1 where id % 300 = 0") &&
           pg_exec(pq, "delete from zv_bench_pg_b where id % 300 = 1") &&
           pg_exec(pq,
                   "insert into zv_bench_pg_b select id + 2000000, name, qty, price, created, "
                   "flag, note, score from zv_bench_pg_a where id % 300 = 2") &&
           pg_exec(pq, "vacuum analyze zv_bench_pg_a") &&
           pg_exec(pq, "vacuum analyze zv_bench_pg_b");
  }

  const core::ConnConfig& pg_config() const { return pg_conf; }

  // Opens a new connection that the caller has to close with PQfinish(). It only reads the two
  // lists, so several threads may call it at once. The result still needs a PQstatus() check, as a
  // failed attempt also returns an object.
  PGconn* connect_pq() const {
    std::vector<const char*> k, v;
    for (std::size_t i = 0; i < pq_keys.size(); ++i) {
      k.push_back(pq_keys[i].c_str());
      v.push_back(pq_values[i].c_str());
    }
    // libpq finds the end of both arrays by a null keyword. The pointers borrow from the member
    // strings, which outlive the call.
    k.push_back(nullptr);
    v.push_back(nullptr);
    // The 0 turns off dbname expansion, so the database name is taken literally even if it looks
    // like a connection string.
    return PQconnectdbParams(k.data(), v.data(), 0);
  }

  // Runs at process exit, since the object is a function-level static. It removes the server-side
  // tables as well as the folder; the error code overload keeps a failed removal from throwing out
  // of a destructor.
  ~Bench() {
    if (pq) {
      pg_exec(pq, "drop table if exists zv_bench_cmp, zv_bench_apply, zv_bench_apply_base");
      pg_exec(pq, "drop table if exists zv_bench_pg_a, zv_bench_pg_b");
      PQfinish(pq);
    }
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }

  json pg_table(const std::string& name) const {
    return {
        {"connection_id", pg_id}, {"database", database}, {"schema", "public"}, {"table", name}};
  }
  // "main" is SQLite's own name for the database file that was opened. SQLite has no schema level
  // below it, so the schema is null.
  json lite_table(const std::string& name) const {
    return {{"connection_id", lite_id}, {"database", "main"}, {"schema", nullptr}, {"table", name}};
  }
  // Runs a command body directly, with no server or router in between. The arguments are turned
  // into text and parsed again because a body reads them from an ArgBody. `b` and `c` are locals
  // that last for the whole call.
  Reply call(Body body, std::string_view name, const json& args) {
    ArgBody b = ArgBody::from_json_text(args.dump());
    CommandContext c{app, Args(name, b)};
    return body(c);
  }
  // A compare's id, or "" with the error in `why`.
  std::string compare(const json& source, const json& target, std::string& why) {
    // With no options set, the compare covers the tables as they are. A successful one stays in
    // `app.compares`, so whoever receives the id must discard it, or its journal stays behind.
    Reply r = call(
        &data_compare, "data_compare",
        {{"source", source}, {"target", target}, {"options", json::object()}, {"jobId", "bench"}});
    if (!r.ok) {
      why = r.json;
      return "";
    }
    return json::parse(r.json)["compare_id"];
  }
};

Bench& bench() {
  // Built on the first call, which each benchmark makes before its timing loop, so creating the
  // tables is not measured. It is built once: a failed setup is remembered and skips the later
  // benchmarks too.
  static Bench b;
  return b;
}

void BM_DataCompare1M(benchmark::State& st) {
  Bench& b = bench();
  if (!b.error.empty()) return st.SkipWithError(b.error.c_str());
  // Comes after bench(), so the peak reached while building the tables is left out.
  reset_peak();
  json counts;
  for (auto _ : st) {
    Reply r = b.call(&data_compare, "data_compare",
                     {{"source", b.pg_table("zv_bench_cmp")},
                      {"target", b.lite_table("zv_bench_cmp")},
                      {"options", json::object()},
                      {"jobId", "bench"}});
    if (!r.ok) return st.SkipWithError(r.json.c_str());
    json a = json::parse(r.json);
    counts = a["diff"]["counts"];
    // Inside the timed loop, so the discard is part of the reported time. Without it each
    // iteration would leave another journal and result behind.
    b.call(&data_compare_discard, "data_compare_discard", {{"compareId", a["compare_id"]}});
  }
  st.counters["peak_rss_MiB"] = peak_mib();
  st.counters["different"] = counts["different"].get<double>();
  st.counters["only_in_source"] = counts["only_in_source"].get<double>();
  st.counters["only_in_target"] = counts["only_in_target"].get<double>();
  // The product starts from the 64-bit iteration count, so it cannot overflow an int: three
  // iterations give 6,000,000.
  st.SetItemsProcessed(st.iterations() * kRows * 2);
}
// Real time is needed because the sides are read on threads of their own, whose work the calling
// thread's CPU time would miss. The count is fixed at three, as the library would otherwise pick
// one itself.
BENCHMARK(BM_DataCompare1M)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The floor: both tables read at once in key order, every value touched.
void BM_ReadBothTablesDirect1M(benchmark::State& st) {
  Bench& b = bench();
  if (!b.error.empty()) return st.SkipWithError(b.error.c_str());
  reset_peak();
  for (auto _ : st) {
    std::size_t pg_bytes = 0, lite_bytes = 0;
    // PostgreSQL is read on this thread and SQLite on the calling one, so the iteration lasts
    // about as long as the slower side. Opening both connections is timed too, as it is in the
    // compare it is set against.
    std::thread pg([&] {
      PGconn* c = b.connect_pq();
      PQsendQueryParams(c, "SELECT id, name, qty, note FROM public.zv_bench_cmp ORDER BY id", 0,
                        nullptr, nullptr, nullptr, nullptr, 0);
      // Works only between sending the query and the first PQgetResult(). Without it libpq would
      // hold the whole result of a million rows in memory before handing over the first one.
      PQsetSingleRowMode(c);
      // Each row arrives as a result of its own. After the last one comes an empty TUPLES_OK
      // result, which the status test leaves out of the sum, and then null, which ends the loop
      // and leaves the connection idle.
      while (PGresult* r = PQgetResult(c)) {
        if (PQresultStatus(r) == PGRES_SINGLE_TUPLE) {
          for (int f = 0; f < 4; ++f) pg_bytes += static_cast<std::size_t>(PQgetlength(r, 0, f));
        }
        PQclear(r);
      }
      PQfinish(c);
    });
    sqlite3* lite = nullptr;
    sqlite3_open_v2(b.lite_file.c_str(), &lite, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(lite, "SELECT id, name, qty, note FROM zv_bench_cmp ORDER BY id", -1, &s,
                       nullptr);
    while (sqlite3_step(s) == SQLITE_ROW) {
      // The text must be fetched before its size: sqlite3_column_text() converts the integer
      // columns, and sqlite3_column_bytes() then gives the length of that text. Id 1234 counts as
      // 4 bytes, as it does in libpq's text format on the other thread.
      for (int f = 0; f < 4; ++f) {
        (void)sqlite3_column_text(s, f);
        lite_bytes += static_cast<std::size_t>(sqlite3_column_bytes(s, f));
      }
    }
    sqlite3_finalize(s);
    sqlite3_close(lite);
    // `pg_bytes` is written by the other thread and captured by reference, so it may be read only
    // after the join.
    pg.join();
    // Gives the sums a visible use, so that the compiler cannot drop the work that produced them.
    benchmark::DoNotOptimize(pg_bytes + lite_bytes);
  }
  st.counters["peak_rss_MiB"] = peak_mib();
  st.SetItemsProcessed(st.iterations() * kRows * 2);
}
BENCHMARK(BM_ReadBothTablesDirect1M)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The anchor of a compare between two PostgreSQL tables: the server itself
// finds the differing rows with one full join, and libpq reads them.
constexpr const char* kFullJoinDifferences =
    "SELECT * FROM public.zv_bench_pg_a a FULL JOIN public.zv_bench_pg_b b ON a.id = b.id "
    "WHERE a.id IS NULL OR b.id IS NULL OR (a.name, a.qty, a.price, a.created, a.flag, a.note, "
    "a.score) IS DISTINCT FROM (b.name, b.qty, b.price, b.created, b.flag, b.note, b.score)";

// Times the whole round: the server's join, the transfer, a look at every value and the release of
// the result. PQexec() buffers all rows, which is affordable because only differing ones come
// back: 3,333 changed plus 3,334 on each side alone, 10,001 in total. A failed query sets `rows`
// to 0 and still returns a time.
double full_join_ms(Bench& b, std::size_t& rows) {
  const auto started = std::chrono::steady_clock::now();
  PGresult* r = PQexec(b.pq, kFullJoinDifferences);
  rows = PQresultStatus(r) == PGRES_TUPLES_OK ? static_cast<std::size_t>(PQntuples(r)) : 0;
  std::size_t bytes = 0;
  for (int i = 0; i < static_cast<int>(rows); ++i) {
    for (int f = 0; f < PQnfields(r); ++f) bytes += static_cast<std::size_t>(PQgetlength(r, i, f));
  }
  benchmark::DoNotOptimize(bytes);
  PQclear(r);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
      .count();
}

// Takes a copy, so sorting leaves the caller's run order intact; the runs are paired by index
// elsewhere. With an even count it returns the upper of the two middle values: 10, 20, 30, 40
// gives 30. An empty list gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Prints every run and the medians of the compare, the anchor and their ratio.
void report_runs(const char* what, const std::vector<double>& ours,
                 const std::vector<double>& anchor) {
  // The printed median is taken over the ratios of the single runs, while the benchmarks' `ratio`
  // counter divides the two medians. They can differ: compares of 200, 300 and 400 ms beside joins
  // of 100, 300 and 200 ms print 2.00x here, but the counter shows 1.5.
  std::vector<double> ratios;
  for (std::size_t i = 0; i < ours.size() && i < anchor.size(); ++i) {
    ratios.push_back(ours[i] / anchor[i]);
    std::fprintf(stderr, "%s run %zu: compare %.0f ms, full join %.0f ms, %.2fx\n", what, i + 1,
                 ours[i], anchor[i], ratios.back());
  }
  std::fprintf(stderr, "%s median: compare %.0f ms, full join %.0f ms, %.2fx\n", what, median(ours),
               median(anchor), median(ratios));
}

// Two PostgreSQL tables compared in process, the anchor run beside each compare.
void BM_DataCompareTwoPg1M(benchmark::State& st) {
  Bench& b = bench();
  if (!b.error.empty()) return st.SkipWithError(b.error.c_str());
  reset_peak();
  json counts;
  std::vector<double> ours, anchor;
  for (auto _ : st) {
    std::size_t join_rows = 0;
    // Run right before each compare, so that both meet the server in a similar state. It stays out
    // of the reported time because this benchmark sets its iteration time by hand.
    anchor.push_back(full_join_ms(b, join_rows));
    const auto started = std::chrono::steady_clock::now();
    Reply r = b.call(&data_compare, "data_compare",
                     {{"source", b.pg_table("zv_bench_pg_a")},
                      {"target", b.pg_table("zv_bench_pg_b")},
                      {"options", json::object()},
                      {"jobId", "bench"}});
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count();
    if (!r.ok) return st.SkipWithError(r.json.c_str());
    ours.push_back(ms);
    // The library expects seconds. UseManualTime() on the registration makes this value count, so
    // the JSON parsing, the printing and the discard below are not measured.
    st.SetIterationTime(ms / 1000.0);
    json a = json::parse(r.json);
    counts = a["diff"]["counts"];
    // The run from the plan to the stored journal, without opening and
    // closing the two connections.
    std::fprintf(stderr, "in process run %zu: %lld ms of it from the plan to the journal\n",
                 ours.size(), a["duration_ms"].get<long long>());
    b.call(&data_compare_discard, "data_compare_discard", {{"compareId", a["compare_id"]}});
    // Overwritten in each iteration, so the last join's row count remains. It should equal the sum
    // of the three compare counts below; a 0 means that the join failed.
    st.counters["full_join_rows"] = static_cast<double>(join_rows);
  }
  report_runs("in process", ours, anchor);
  st.counters["full_join_ms"] = median(anchor);
  st.counters["ratio"] = median(ours) / median(anchor);
  st.counters["peak_rss_MiB"] = peak_mib();
  st.counters["different"] = counts["different"].get<double>();
  st.counters["only_in_source"] = counts["only_in_source"].get<double>();
  st.counters["only_in_target"] = counts["only_in_target"].get<double>();
  st.SetItemsProcessed(st.iterations() * kRows * 2);
}
BENCHMARK(BM_DataCompareTwoPg1M)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

// The floor under a compare of the two PostgreSQL tables: both read at once in
// key order through libpq's single-row mode, as the engine reads them, every
// value touched; beside it the anchor, as above.
void BM_ReadBothPgTablesDirect1M(benchmark::State& st) {
  Bench& b = bench();
  if (!b.error.empty()) return st.SkipWithError(b.error.c_str());
  std::vector<double> ours, anchor;
  for (auto _ : st) {
    std::size_t join_rows = 0;
    anchor.push_back(full_join_ms(b, join_rows));
    const auto started = std::chrono::steady_clock::now();
    // Called on two threads at once. Each call opens its own connection and adds to the counter it
    // was given, so the threads share no changing state. Connecting is inside the measured time.
    auto read = [&](const char* sql, std::size_t& bytes) {
      PGconn* c = b.connect_pq();
      PQsendQueryParams(c, sql, 0, nullptr, nullptr, nullptr, nullptr, 0);
      PQsetSingleRowMode(c);
      while (PGresult* r = PQgetResult(c)) {
        if (PQresultStatus(r) == PGRES_SINGLE_TUPLE) {
          for (int f = 0; f < PQnfields(r); ++f)
            bytes += static_cast<std::size_t>(PQgetlength(r, 0, f));
        }
        PQclear(r);
      }
      PQfinish(c);
    };
    std::size_t a_bytes = 0, b_bytes = 0;
    std::thread other([&] { read("SELECT * FROM public.zv_bench_pg_b ORDER BY id", b_bytes); });
    read("SELECT * FROM public.zv_bench_pg_a ORDER BY id", a_bytes);
    // The clock is read only after the join, so the time covers the slower of the two reads. The
    // join also makes `b_bytes` readable here.
    other.join();
    benchmark::DoNotOptimize(a_bytes + b_bytes);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count();
    ours.push_back(ms);
    st.SetIterationTime(ms / 1000.0);
  }
  for (std::size_t i = 0; i < ours.size(); ++i) {
    std::fprintf(stderr, "direct read run %zu: both tables %.0f ms, full join %.0f ms, %.2fx\n",
                 i + 1, ours[i], anchor[i], ours[i] / anchor[i]);
  }
  st.counters["full_join_ms"] = median(anchor);
  st.counters["ratio"] = median(ours) / median(anchor);
  st.SetItemsProcessed(st.iterations() * kRows * 2);
}
BENCHMARK(BM_ReadBothPgTablesDirect1M)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseManualTime();

// Counts what a stream hands over and drops it.
class CountingSink final : public core::RowSink {
 public:
  // The batch arrives by value and is destroyed on return, so freeing the cells is part of the
  // measured cost, while memory does not grow with the table.
  core::Status push_batch(std::span<const core::ColumnMeta>, std::vector<core::Row> rows) override {
    count += rows.size();
    return core::ok();
  }
  std::size_t count = 0;
};

// Counts the rows of a stream that comes as text with kinds, as the compare
// takes it, and drops them.
class CountingTextSink final : public core::RowSink, public core::TextRowSink {
 public:
  // Still needed beside the text road: a stream that delivers cells is counted the same way.
  core::Status push_batch(std::span<const core::ColumnMeta>, std::vector<core::Row> rows) override {
    count += rows.size();
    return core::ok();
  }
  bool takes_text() const override { return true; }
  bool wants_kinds() const override { return true; }
  // The batch is passed by reference and left unchanged; only its row count is read, so no text is
  // copied here.
  core::Status push_text_batch(std::span<const core::ColumnMeta>, core::TextRows& rows) override {
    count += rows.rows();
    return core::ok();
  }
  std::size_t count = 0;
};

// The engine's part of the compare alone: both tables streamed at once in key
// order through the PostgreSQL sessions the compare opens into `Sink`s,
// nothing merged; beside it the anchor, as above.
template <class Sink>
void stream_both_pg_tables(benchmark::State& st, const char* road) {
  Bench& b = bench();
  if (!b.error.empty()) return st.SkipWithError(b.error.c_str());
  // Opened once, before the loop, so unlike the direct libpq read this leaves connecting out of
  // the time. The same id is given for both sides, and each gets its own session, which lets the
  // two streams run side by side.
  auto pair = open_compare_pair(b.app, b.pg_id, b.pg_id);
  if (!pair) return st.SkipWithError(pair.error().message.c_str());
  std::vector<double> ours, anchor;
  for (auto _ : st) {
    std::size_t join_rows = 0;
    anchor.push_back(full_join_ms(b, join_rows));
    const auto started = std::chrono::steady_clock::now();
    // One sink per stream, because the two are filled on different threads and the counter has no
    // lock.
    Sink a_rows, b_rows;
    // Declared outside the thread so that the result survives it. It is written there and read
    // only after the join.
    core::Status b_status = core::ok();
    std::thread other([&] {
      b_status = pair->target.session().stream(
          b.database, "SELECT * FROM public.zv_bench_pg_b ORDER BY id", {}, b_rows);
    });
    core::Status a_status = pair->source.session().stream(
        b.database, "SELECT * FROM public.zv_bench_pg_a ORDER BY id", {}, a_rows);
    other.join();
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count();
    if (!a_status || !b_status) return st.SkipWithError("a stream failed");
    ours.push_back(ms);
    st.SetIterationTime(ms / 1000.0);
  }
  // Takes the pair over by move, so it must come after the last use of the sessions.
  close_compare_pair(std::move(*pair));
  for (std::size_t i = 0; i < ours.size(); ++i) {
    // `road` serves only to tell the two variants apart in this output.
    std::fprintf(stderr, "engine %s run %zu: both tables %.0f ms, full join %.0f ms, %.2fx\n", road,
                 i + 1, ours[i], anchor[i], ours[i] / anchor[i]);
  }
  st.counters["full_join_ms"] = median(anchor);
  st.counters["ratio"] = median(ours) / median(anchor);
  st.SetItemsProcessed(st.iterations() * kRows * 2);
}

// The old read: a cell built for every value.
void BM_StreamBothPgTablesCells1M(benchmark::State& st) {
  stream_both_pg_tables<CountingSink>(st, "streams");
}
BENCHMARK(BM_StreamBothPgTablesCells1M)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseManualTime();

// The read the compare makes now: text with kinds.
void BM_StreamBothPgTablesText1M(benchmark::State& st) {
  stream_both_pg_tables<CountingTextSink>(st, "text streams");
}
BENCHMARK(BM_StreamBothPgTablesText1M)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseManualTime();

// The real binary in serve mode, with the bench's two tables saved as connections.
class ServeBench : public zv::testing::ServeFixture {
 public:
  void TestBody() override {}
  using ServeFixture::server_peak_mib;
  std::string error;
  json source, target;

  explicit ServeBench(Bench& b) {
    const char* bus = env_or_null("ZV_KEYRING_BUS");
    if (!bus) {
      error = "the keyring peer (ZV_KEYRING_BUS) keeps the saved password";
      return;
    }
    // The server gets a cache folder apart from the in-process one, so the two do not mix
    // journals. It lies inside the bench's folder and is removed with it.
    start_server({{"DBUS_SESSION_BUS_ADDRESS", bus}, {"XDG_CACHE_HOME", b.dir + "/serve-cache"}});
    if (token_.empty()) {
      error = "the server did not start";
      return;
    }
    const std::string pg =
        save(b, "bench pg", b.pg_config(), {{"action", "set"}, {"value", b.pq_values[3]}});
    zv::core::ConnConfig lite;
    lite.engine = zv::core::EngineKind::sqlite;
    lite.database = b.lite_file;
    const std::string li = save(b, "bench lite", lite, {{"action", "keep"}});
    // save() has already put the reason into `error`.
    if (pg.empty() || li.empty()) return;
    source = {{"connection_id", pg},
              {"database", b.database},
              {"schema", "public"},
              {"table", "zv_bench_cmp"}};
    target = {{"connection_id", li},
              {"database", "main"},
              {"schema", nullptr},
              {"table", "zv_bench_cmp"}};
  }
  ~ServeBench() override { TearDown(); }

  std::string save(Bench&, const std::string& name, const zv::core::ConnConfig& config,
                   json password) {
    // The writer fills this string, which is then parsed again so that the config is nested in the
    // draft as an object and not as quoted text.
    std::string config_json;
    zv::core::json::Writer w(config_json);
    config.serialize(w);
    json draft = {{"draft",
                   {{"id", nullptr},
                    {"name", name},
                    {"folder_id", nullptr},
                    {"environment", "Development"},
                    {"favorite", false},
                    {"config", json::parse(config_json)},
                    {"password", password},
                    {"ssh_secrets", json::array()}}}};
    zv::testing::ServeAnswer a = ipc("save_connection", draft.dump());
    if (a.status != 200u) {
      error = a.body;
      return "";
    }
    return json::parse(a.body)["id"];
  }
  zv::testing::ServeAnswer call(const std::string& command, const json& args) const {
    return ipc(command, args.dump());
  }
};

void BM_DataCompare1MServe(benchmark::State& st) {
  Bench& b = bench();
  if (!b.error.empty()) return st.SkipWithError(b.error.c_str());
  // Each serve benchmark starts its own server, and does so before the loop, so neither the start
  // nor the saving of connections is timed.
  ServeBench serve(b);
  if (!serve.error.empty()) return st.SkipWithError(serve.error.c_str());
  for (auto _ : st) {
    zv::testing::ServeAnswer a = serve.call("data_compare", {{"source", serve.source},
                                                             {"target", serve.target},
                                                             {"options", json::object()},
                                                             {"jobId", "bench"}});
    if (a.status != 200u) return st.SkipWithError(a.body.c_str());
    serve.call("data_compare_discard", {{"compareId", json::parse(a.body)["compare_id"]}});
  }
  // The compare runs in the server's process, so peak_mib(), which reads this process, would miss
  // it.
  st.counters["server_peak_rss_MiB"] = serve.server_peak_mib();
  st.SetItemsProcessed(st.iterations() * kRows * 2);
}
BENCHMARK(BM_DataCompare1MServe)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The same two PostgreSQL tables compared through serve mode, the anchor beside each.
void BM_DataCompareTwoPg1MServe(benchmark::State& st) {
  Bench& b = bench();
  if (!b.error.empty()) return st.SkipWithError(b.error.c_str());
  ServeBench serve(b);
  if (!serve.error.empty()) return st.SkipWithError(serve.error.c_str());
  json source = serve.source;
  source["table"] = "zv_bench_pg_a";
  // Copied after the table name was set, then given its own, so both sides use the same saved
  // connection and differ only in the table.
  json target = source;
  target["table"] = "zv_bench_pg_b";
  std::vector<double> ours, anchor;
  for (auto _ : st) {
    std::size_t join_rows = 0;
    anchor.push_back(full_join_ms(b, join_rows));
    const auto started = std::chrono::steady_clock::now();
    zv::testing::ServeAnswer a = serve.call(
        "data_compare",
        {{"source", source}, {"target", target}, {"options", json::object()}, {"jobId", "bench"}});
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count();
    if (a.status != 200u) return st.SkipWithError(a.body.c_str());
    ours.push_back(ms);
    st.SetIterationTime(ms / 1000.0);
    serve.call("data_compare_discard", {{"compareId", json::parse(a.body)["compare_id"]}});
  }
  report_runs("serve mode", ours, anchor);
  st.counters["full_join_ms"] = median(anchor);
  st.counters["ratio"] = median(ours) / median(anchor);
  st.counters["server_peak_rss_MiB"] = serve.server_peak_mib();
  st.SetItemsProcessed(st.iterations() * kRows * 2);
}
BENCHMARK(BM_DataCompareTwoPg1MServe)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseManualTime();

// Resets the apply target and compares the SQLite source with it.
std::string apply_compare(Bench& b, std::string& why) {
  // The previous apply has made the target match the source, so without this reset the next
  // compare would find nothing to change. The base table keeps the untouched 100,000 rows. Fresh
  // statistics keep the planner from working with those of the emptied table.
  if (!pg_exec(b.pq, "truncate zv_bench_apply") ||
      !pg_exec(b.pq, "insert into zv_bench_apply select * from zv_bench_apply_base") ||
      !pg_exec(b.pq, "analyze zv_bench_apply")) {
    why = "cannot reset the apply table";
    return "";
  }
  return b.compare(b.lite_table("zv_bench_src"), b.pg_table("zv_bench_apply"), why);
}

void BM_DataCompareApply10k(benchmark::State& st) {
  Bench& b = bench();
  if (!b.error.empty()) return st.SkipWithError(b.error.c_str());
  reset_peak();
  json summary;
  for (auto _ : st) {
    st.PauseTiming();
    // The reset and the compare run with the timer paused, but the memory peak was reset only once
    // before the loop, so `peak_rss_MiB` includes them.
    std::string why;
    const std::string id = apply_compare(b, why);
    if (id.empty()) return st.SkipWithError(why.c_str());
    st.ResumeTiming();
    Reply r = b.call(&data_compare_apply, "data_compare_apply",
                     {{"compareId", id},
                      {"kinds", {{"insert", true}, {"update", true}, {"delete", true}}},
                      {"jobId", "bench-apply"},
                      {"confirmation", {{"acknowledged", true}}}});
    // Two separate checks: the command may answer without an error while its job ended in another
    // state than "done".
    if (!r.ok || json::parse(r.json)["status"] != "done") return st.SkipWithError(r.json.c_str());
    summary = json::parse(r.json)["value"];
    b.call(&data_compare_discard, "data_compare_discard", {{"compareId", id}});
  }
  st.counters["peak_rss_MiB"] = peak_mib();
  st.counters["inserted"] = summary["inserted"].get<double>();
  st.counters["updated"] = summary["updated"].get<double>();
  st.counters["deleted"] = summary["deleted"].get<double>();
  // 100,000 ids hold 4,000 multiples of 25 and 3,000 with a remainder of 1, 2 or 3 by 100. These
  // never overlap, and with the 3,000 new ids they make 10,000 changes.
  st.SetItemsProcessed(st.iterations() * 10'000);
}
BENCHMARK(BM_DataCompareApply10k)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The same statements and bound values, drawn beforehand, through libpq in
// one transaction with each row count checked.
void BM_SameStatementsLibpq10k(benchmark::State& st) {
  Bench& b = bench();
  if (!b.error.empty()) return st.SkipWithError(b.error.c_str());
  reset_peak();
  for (auto _ : st) {
    st.PauseTiming();
    std::string why;
    const std::string id = apply_compare(b, why);
    if (id.empty()) return st.SkipWithError(why.c_str());
    std::shared_ptr<CompareResult> compare = b.app.compares->find(id);
    // Points at the `sync_target` inside the result but shares ownership of the whole result, so
    // the target cannot go away while the stream uses it.
    std::shared_ptr<const dc::CompareSyncTarget> target(compare, &compare->sync_target);
    dc::SyncStatementStream stream(dc::SyncKinds{true, true, true}, target,
                                   dc::journal_file_opener(compare->journal.path()), false);
    std::vector<core::BatchStatement> statements;
    // An empty optional ends the stream, while a filled one may still hold an error, hence the
    // second test. Collecting everything here, with the timer paused, keeps journal reading and
    // statement building out of the libpq figure.
    while (auto item = stream.next()) {
      if (!*item) return st.SkipWithError((*item).error().message.c_str());
      statements.push_back(std::move((**item).statement));
    }
    st.ResumeTiming();
    pg_exec(b.pq, "begin");
    for (const core::BatchStatement& s : statements) {
      std::vector<const char*> values;
      // A missing value becomes a null pointer, which libpq sends as SQL NULL; an empty string
      // stays an empty string. The pointers borrow from `s`, which is unchanged during the call.
      for (const auto& v : s.values) values.push_back(v ? v->c_str() : nullptr);
      PGresult* r = PQexecParams(b.pq, s.text.c_str(), static_cast<int>(values.size()), nullptr,
                                 values.data(), nullptr, nullptr, 0);
      // PQcmdTuples() returns the affected rows as text inside the result, so the expected number
      // is compared as a string, such as "1", and before PQclear(). A statement without an
      // expected count needs only to succeed.
      const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK &&
                      (!s.expected_rows || std::to_string(*s.expected_rows) == PQcmdTuples(r));
      PQclear(r);
      if (!ok) {
        // Ends the failed transaction, so that the shared connection accepts statements again in
        // the benchmarks that follow.
        pg_exec(b.pq, "rollback");
        return st.SkipWithError("a statement failed");
      }
    }
    pg_exec(b.pq, "commit");
    st.PauseTiming();
    // Drops only the list's hold. `compare` and `target` keep the result alive until the end of
    // this iteration.
    b.app.compares->discard(id);
    st.ResumeTiming();
  }
  st.counters["peak_rss_MiB"] = peak_mib();
  st.SetItemsProcessed(st.iterations() * 10'000);
}
BENCHMARK(BM_SameStatementsLibpq10k)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace zv::app
