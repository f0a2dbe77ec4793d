// What the grid commands cost over libpq alone, on the PostgreSQL named by
// ZV_PG_*: a table_page of 5,000 rows x 20 columns against the same SELECT
// run with libpq, and apply_changes of 10,000 updates against the same
// statements run with libpq in one transaction.

#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <nlohmann/json.hpp>

#include "app/args.h"
#include "app/commands/pg_bench_peer.h"
#include "app/commands/table.h"
#include "app/schema_cache.h"
#include "app/state.h"
#include "core/sql/builder.h"

namespace zv::app {
namespace {

using nlohmann::json;

// Times the grid commands against plain libpq on the same server and tables. bench() builds one
// shared Bench on first use, which fills a page table and an edit table and drops them when the
// process ends; if that setup fails, each benchmark skips with its error. The page benchmarks run
// one SELECT through table_page, through Session::query and through PQexecParams, so the gaps
// between them show what each layer adds. The update benchmarks give each row a new value per
// iteration, once through apply_changes and once as ready-made statements inside a transaction.
constexpr int kEditRows = 10'000;

// One engine session and one plain libpq connection to the peer, and the two
// bench tables. Made once per process.
struct Bench {
  bench::PgBenchPeer peer;
  // This reference and the two below point into peer, so peer has to be declared first. A copied
  // Bench would still refer to the peer of the first one, which is why copying is deleted.
  std::shared_ptr<SessionEntry>& entry = peer.entry;
  const bench::PgConn& pq = peer.pq;
  const std::string& database = peer.database;
  TableEnv env;
  // Empty after a good setup, otherwise the text that the benchmarks skip with.
  std::string error;

  Bench() {
    if (!peer.error.empty()) {
      error = peer.error;
      return;
    }
    env.state = &peer.state;
    // Answers the peer's one saved connection for any id. The captured this stays valid because
    // the Bench lives in a static and is never moved.
    env.saved_connection = [this](const std::string&) -> core::Result<store::ConnectionSummary> {
      return peer.saved;
    };
    env.settings = []() -> core::Result<Settings> { return Settings{}; };
    std::string cols, exprs;
    // Counting from 1 to 19 gives c1 to c19, which with id makes 20 columns. Each text is an md5
    // of 32 hex digits: row g = 2 in c3 hashes the text 6.
    for (int i = 1; i < 20; ++i) {
      cols += ", c" + std::to_string(i) + " text";
      exprs += ", md5((g * " + std::to_string(i) + ")::text)";
    }
    // The chain stops at the first statement that fails. The drop comes first because an
    // interrupted run can leave its tables behind, and the creates would then fail.
    if (!pq.exec("drop table if exists zv_bench_grid, zv_bench_edit") ||
        !pq.exec("create table zv_bench_grid (id integer primary key" + cols + ")") ||
        !pq.exec("insert into zv_bench_grid select g" + exprs + " from generate_series(1, 5000) g") ||
        !pq.exec("create table zv_bench_edit (id integer primary key, v text)") ||
        !pq.exec("insert into zv_bench_edit select g, 'v' from generate_series(1, " +
                 std::to_string(kEditRows) + ") g")) {
      error = "cannot create the bench tables";
    }
  }
  Bench(const Bench&) = delete;
  Bench& operator=(const Bench&) = delete;
  ~Bench() {
    // This body runs before the members are destroyed, so the connection in peer is still there
    // for the drop. Without a connection there is nothing to drop.
    if (pq.c) pq.exec("drop table if exists zv_bench_grid, zv_bench_edit");
  }

  core::ObjectRef object(const std::string& name) const {
    core::ObjectRef o;
    o.kind = core::ObjectKind::table;
    o.database = database;
    o.schema = "public";
    o.name = name;
    return o;
  }
  json object_json(const std::string& name) const {
    return {{"kind", "table"}, {"database", database}, {"schema", "public"}, {"name", name}};
  }
  // Parses the arguments from JSON text on each call, so the time measured around it includes
  // reading them. For apply_changes that means 10,000 changes.
  Reply call(Reply (*body)(TableEnv&, const Args&), std::string_view name, const std::string& args) {
    ArgBody b = ArgBody::from_json_text(args);
    Args a(name, b);
    return body(env, a);
  }
  // One update for each id from 1 to kEditRows, all setting v to the same text, such as r3 in
  // round 3. Ids travel as text, like the other values.
  json updates(int round) const {
    json changes = json::array();
    const std::string value = "r" + std::to_string(round);
    for (int id = 1; id <= kEditRows; ++id) {
      changes.push_back({{"op", "update"},
                         {"key", {{{"column", "id"}, {"value", std::to_string(id)}}}},
                         {"values", {{{"column", "v"}, {"value", value}}}}});
    }
    return changes;
  }
};

Bench& bench() {
  // Benchmarks call this before their timed loop, so the cost of creating the tables falls outside
  // the measurements.
  static Bench b;
  return b;
}

void BM_TablePage5000x20(benchmark::State& st) {
  Bench& b = bench();
  if (!b.error.empty()) return st.SkipWithError(b.error.c_str());
  const std::string args =
      json({{"sessionId", "pg"}, {"request", {{"object", b.object_json("zv_bench_grid")}, {"offset", 0}, {"limit", 5000}}}})
          .dump();
  for (auto _ : st) {
    Reply r = b.call(table_page_in, "table_page", args);
    if (!r.ok) return st.SkipWithError(r.json.c_str());
    benchmark::DoNotOptimize(r.json.data());
  }
  // Items are rows, so the reported rates of the three page benchmarks can be compared directly.
  st.SetItemsProcessed(st.iterations() * 5000);
}
BENCHMARK(BM_TablePage5000x20)->Unit(benchmark::kMillisecond);

void BM_LibpqPage5000x20(benchmark::State& st) {
  Bench& b = bench();
  if (!b.error.empty()) return st.SkipWithError(b.error.c_str());
  // The SELECT that table_page sends.
  auto structure = load_table_structure(*b.entry->session(), b.object("zv_bench_grid"));
  if (!structure) return st.SkipWithError(structure.error().message.c_str());
  // The structure and the statement are made before the loop, which leaves only the query and the
  // walk over its result to be timed.
  auto stmt = core::table_page_sql(b.entry->session()->dialect(), *structure, {}, std::nullopt, 0, 5000);
  if (!stmt) return st.SkipWithError(stmt.error().message.c_str());
  for (auto _ : st) {
    // No parameters are bound, which fits only while the statement of an unfiltered page has no
    // placeholders. The final 0 asks for text results.
    PGresult* r = PQexecParams(b.pq.c, stmt->text.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0);
    if (PQresultStatus(r) != PGRES_TUPLES_OK) {
      PQclear(r);
      return st.SkipWithError("the SELECT failed");
    }
    std::size_t bytes = 0;
    // PQexecParams has already received the whole result, so this loop only adds up cell lengths
    // and copies no data.
    for (int row = 0; row < PQntuples(r); ++row) {
      for (int col = 0; col < PQnfields(r); ++col) bytes += PQgetlength(r, row, col);
    }
    benchmark::DoNotOptimize(bytes);
    PQclear(r);
  }
  st.SetItemsProcessed(st.iterations() * 5000);
}
BENCHMARK(BM_LibpqPage5000x20)->Unit(benchmark::kMillisecond);

// The engine's share of the page: Session::query alone, no JSON answer.
void BM_EngineQuery5000x20(benchmark::State& st) {
  Bench& b = bench();
  if (!b.error.empty()) return st.SkipWithError(b.error.c_str());
  core::Session& session = *b.entry->session();
  auto structure = load_table_structure(session, b.object("zv_bench_grid"));
  if (!structure) return st.SkipWithError(structure.error().message.c_str());
  auto stmt = core::table_page_sql(session.dialect(), *structure, {}, std::nullopt, 0, 5000);
  if (!stmt) return st.SkipWithError(stmt.error().message.c_str());
  for (auto _ : st) {
    // The engine builds its own rows here, so the gap to the libpq run is the engine's work, and
    // the gap to table_page is the command around it.
    auto r = session.query(b.database, stmt->text, stmt->values, core::CellLimits{});
    if (!r) return st.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r->rows.data());
  }
  st.SetItemsProcessed(st.iterations() * 5000);
}
BENCHMARK(BM_EngineQuery5000x20)->Unit(benchmark::kMillisecond);

void BM_ApplyChanges10000Updates(benchmark::State& st) {
  Bench& b = bench();
  if (!b.error.empty()) return st.SkipWithError(b.error.c_str());
  int round = 0;
  for (auto _ : st) {
    // Building and dumping the changes stays out of the timing, while parsing them inside call is
    // counted.
    st.PauseTiming();
    const std::string args = json({{"sessionId", "pg"}, {"object", b.object_json("zv_bench_edit")},
                                   {"changes", b.updates(++round)}})
                                 .dump();
    st.ResumeTiming();
    Reply r = b.call(apply_changes_in, "apply_changes", args);
    if (!r.ok) return st.SkipWithError(r.json.c_str());
  }
  st.SetItemsProcessed(st.iterations() * kEditRows);
}
// The fixed count keeps the library from choosing its own number of iterations; five rounds make
// 50,000 updates.
BENCHMARK(BM_ApplyChanges10000Updates)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_LibpqSame10000Updates(benchmark::State& st) {
  Bench& b = bench();
  if (!b.error.empty()) return st.SkipWithError(b.error.c_str());
  auto structure = load_table_structure(*b.entry->session(), b.object("zv_bench_edit"));
  if (!structure) return st.SkipWithError(structure.error().message.c_str());
  // Values run from q1001 upward, so they never equal the r values that the other update benchmark
  // writes.
  int round = 1000;
  for (auto _ : st) {
    st.PauseTiming();
    std::vector<core::RowChange> changes;
    const std::string value = "q" + std::to_string(++round);
    for (int id = 1; id <= kEditRows; ++id) {
      changes.push_back(core::RowChange{core::RowChange::Update{{{"id", std::to_string(id)}}, {{"v", value}}}});
    }
    // The statements apply_changes hands to the engine.
    auto statements = core::row_change_statements(b.entry->session()->dialect(), *structure, changes);
    if (!statements) return st.SkipWithError(statements.error().message.c_str());
    st.ResumeTiming();
    b.pq.exec("begin");
    for (const core::BatchStatement& s : *statements) {
      std::vector<const char*> values;
      // The pointers borrow the strings in s.values, which outlive the call. A null pointer sends
      // SQL NULL.
      for (const auto& v : s.values) values.push_back(v ? v->c_str() : nullptr);
      PGresult* r = PQexecParams(b.pq.c, s.text.c_str(), static_cast<int>(values.size()), nullptr,
                                 values.data(), nullptr, nullptr, 0);
      // PQcmdTuples gives the affected row count as text owned by the result, so it is compared
      // before PQclear. Anything but 1 means the key did not match exactly one row.
      const bool one = PQresultStatus(r) == PGRES_COMMAND_OK && std::string(PQcmdTuples(r)) == "1";
      PQclear(r);
      if (!one) {
        b.pq.exec("rollback");
        return st.SkipWithError("an update did not change one row");
      }
    }
    b.pq.exec("commit");
  }
  st.SetItemsProcessed(st.iterations() * kEditRows);
}
BENCHMARK(BM_LibpqSame10000Updates)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace zv::app
