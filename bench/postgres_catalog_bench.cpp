// The explorer's catalog reads on a large catalog: a scratch database with
// 100,000 tables and 20,000 views in one schema, made at start and dropped at
// the end. First the schema level of the tree beside its anchor, the same
// statement through libpq alone, in one run: medians of each, the ratio and
// the peak memory growth of the listing with its JSON answer, in process and
// through the real binary in serve mode (list_children over its command
// channel, the growth read from the server's own high-water mark). Then times
// list_children, one search_objects and schema_model. Reads the ZV_PG_*
// variables of scripts/start-test-peers; without them it says so and exits 0;
// without the keyring peer the serve road says so and the rest still runs.

#include <libpq-fe.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/records/answers.h"
#include "core/adapter.h"
#include "core/json/json.h"
#include "core/profile/conn_config.h"
#include "engines/postgres/session.h"
#include "testing/peers.h"
#include "testing/serve_client.h"

namespace {

using zv::engines::postgres::PgSession;

// Together these make the 120,000 relations that the benchmark names call 120k. kTables must stay
// a multiple of kBatch, or a batch would straddle the end of the tables.
constexpr int kTables = 100'000;
constexpr int kViews = 20'000;
// A batch is one DO block and so one transaction. PostgreSQL holds the locks on new relations
// until the transaction ends, so a much larger batch could fill the server's lock table.
constexpr int kBatch = 50;
constexpr int kWorkers = 8;

using Peer = zv::testing::PgPeer;

using Conn = std::unique_ptr<PGconn, decltype(&PQfinish)>;

// Opens a verified TLS connection, or prints the reason and returns an empty pointer, which
// callers test. The two arrays run in parallel and end with a null; the final 0 makes libpq take
// the database name literally and not as a connection string.
Conn connect(const Peer& peer, const std::string& database) {
  const char* keys[] = {"host",   "port",    "user",        "password",
                        "dbname", "sslmode", "sslrootcert", nullptr};
  // Kept in a named variable because the values array stores a pointer into it until the connect
  // call is done.
  const std::string port = std::to_string(peer.port);
  const char* values[] = {peer.host.c_str(),     port.c_str(),     peer.user.c_str(),
                          peer.password.c_str(), database.c_str(), "verify-full",
                          peer.ca.c_str(),       nullptr};
  Conn c(PQconnectdbParams(keys, values, 0), &PQfinish);
  if (PQstatus(c.get()) != CONNECTION_OK) {
    std::fprintf(stderr, "catalog_bench: %s", PQerrorMessage(c.get()));
    return Conn(nullptr, &PQfinish);
  }
  // Keeps NOTICE messages from being sent, which libpq would otherwise print to stderr.
  PQclear(PQexec(c.get(), "SET client_min_messages = warning"));
  return c;
}

// Runs one statement and drops its rows. A null result from PQexec counts as a failure too, since
// PQresultStatus reports a fatal error for it.
bool exec(PGconn* c, const std::string& sql) {
  std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(c, sql.c_str()), &PQclear);
  const ExecStatusType st = PQresultStatus(r.get());
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    std::fprintf(stderr, "catalog_bench: %s", PQresultErrorMessage(r.get()));
    return false;
  }
  return true;
}

// Tables t_000000.. and views v_000000.. over the first tables, in batches
// of one transaction each, spread over a few connections.
bool generate(const Peer& peer, const std::string& database) {
  {
    // The schema must be committed before the workers start, as they create their relations in it
    // from connections of their own.
    Conn c = connect(peer, database);
    if (!c || !exec(c.get(), "CREATE SCHEMA bench")) return false;
  }
  std::vector<std::thread> workers;
  // One char per worker, so threads write to separate memory locations. A vector of bool packs its
  // flags into shared words, and these writes would then race.
  std::vector<char> ok(kWorkers, 1);
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      Conn c = connect(peer, database);
      if (!c) {
        ok[w] = 0;
        return;
      }
      // Batches are dealt out in turn: worker 1 takes 50, 450, 850 and so on. The 2000 table
      // batches divide evenly among 8 workers, so the views numbered 0 to 49 (from = 100000) fall
      // to worker 0, which has already made tables 0 to 49. Changing the counts so that this
      // division leaves a remainder could let a view be created before its table.
      for (int from = w * kBatch; from < kTables + kViews; from += kWorkers * kBatch) {
        const bool views = from >= kTables;
        const int start = views ? from - kTables : from;
        // The end is inclusive because a PL/pgSQL FOR range includes both ends: start 0 gives
        // 0..49.
        const int end = std::min(start + kBatch, views ? kViews : kTables) - 1;
        const std::string sql = views ? fmt::format(
                                            "DO $$ BEGIN FOR i IN {}..{} LOOP EXECUTE "
                                            "format('CREATE VIEW bench.%I AS SELECT * "
                                            "FROM bench.%I', 'v_' || lpad(i::text, 6, '0'), 't_' "
                                            "|| lpad(i::text, 6, '0')); END "
                                            "LOOP; END $$",
                                            start, end)
                                      : fmt::format(
                                            "DO $$ BEGIN FOR i IN {}..{} LOOP EXECUTE "
                                            "format('CREATE TABLE bench.%I (id int "
                                            "PRIMARY KEY, name text, created timestamptz)', 't_' "
                                            "|| lpad(i::text, 6, '0')); END "
                                            "LOOP; END $$",
                                            start, end);
        // A failed batch stops this worker alone. The others finish their share, and the flag is
        // looked at after the join.
        if (!exec(c.get(), sql)) {
          ok[w] = 0;
          return;
        }
      }
    });
  }
  // The flags may be read once all threads have ended; join also makes their writes visible here.
  for (auto& t : workers) t.join();
  for (char o : ok) {
    if (!o) return false;
  }
  Conn c = connect(peer, database);
  // Gives the planner current statistics for catalogs that have just grown by 120,000 relations
  // and their columns, so the timed plans don't depend on whether autovacuum has come by.
  return c && exec(c.get(),
                   "ANALYZE pg_catalog.pg_class, pg_catalog.pg_attribute, pg_catalog.pg_namespace, "
                   "pg_catalog.pg_description, pg_catalog.pg_depend, pg_catalog.pg_index");
}

// Opens the session with the same peer settings as connect. On failure it prints the message and
// returns null, which main turns into exit code 1.
std::shared_ptr<PgSession> open_session(const Peer& peer, const std::string& database) {
  auto cfg = std::make_shared<zv::core::ConnConfig>();
  cfg->host = peer.host;
  cfg->port = peer.port;
  cfg->username = peer.user;
  cfg->database = database;
  cfg->ssl_mode = zv::core::SslMode::verify_full;
  cfg->tls_files.ca_file = peer.ca;
  zv::core::ConnectionRequest req;
  req.profile = cfg;
  req.password = peer.password;
  auto s = PgSession::open(req);
  if (!s) {
    std::fprintf(stderr, "catalog_bench: %s\n", s.error().message.c_str());
    return nullptr;
  }
  return *s;
}

// Times op, which must return a Result around something with size(). An error skips the benchmark
// with its message; the items counter holds the size from the last iteration.
template <class F>
void measure(benchmark::State& state, F&& op) {
  std::size_t items = 0;
  for (auto _ : state) {
    auto r = op();
    if (!r) {
      state.SkipWithError(r.error().message.c_str());
      return;
    }
    items = r->size();
  }
  state.counters["items"] = static_cast<double>(items);
}

// The explorer's own statement for a schema's relations on this server.
constexpr const char* kSchemaObjectsSql =
    "SELECT n.nspname::text, c.relname::text, c.relkind::text, COALESCE(c.reltuples, -1)::int8, "
    "d.description FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace LEFT JOIN "
    "pg_description d ON d.objoid = c.oid AND d.classoid = 'pg_class'::regclass AND d.objsubid = "
    "0 WHERE n.nspname = 'bench' AND c.relkind IN ('r','p','f','v','m') AND NOT "
    "COALESCE(c.relispartition, false) ORDER BY CASE WHEN c.relkind IN ('r','p','f') THEN 0 WHEN "
    "c.relkind = 'v' THEN 1 ELSE 2 END, c.relname";

// Reads one field of this process's status in kB, or 0 if it isn't there. From "VmRSS:   20480 kB"
// the prefix is cut, and atol skips the blanks and stops before the unit, giving 20480.
long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
  }
  return 0;
}

// Sets the peak RSS back to the current RSS.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Takes a copy, because sorting would disturb the run order that is printed later. Five values
// give the third smallest, an even count the upper of the middle two, and an empty list 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Rounds the values to whole numbers and joins them with blanks, so 12.4 and 15.6 become "12 16".
std::string runs(const std::vector<double>& v) {
  std::string out;
  for (double x : v) out += fmt::format("{}{:.0f}", out.empty() ? "" : " ", x);
  return out;
}

// Occurrences of `needle` in `text`.
std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  // The search resumes one character after a hit, so overlapping hits would count as well. The
  // needle used below can't overlap itself, as its comma stands only at the front.
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1))
    ++n;
  return n;
}

// The schema level beside its anchor, in process and through serve mode (when
// `served`), each round all of them in turn so all see the same machine;
// false when any fails.
bool compare_schema_level(const Peer& peer, const std::string& database, PgSession& session,
                          const zv::core::ObjectRef& schema, zv::testing::ServedSession* served) {
  // The anchor gets a connection of its own, apart from the session's.
  Conn c = connect(peer, database);
  if (!c) return false;
  constexpr int kRuns = 5;
  std::vector<double> anchor_ms, ours_ms, list_ms, peak_mb, served_ms, served_peak_mb;
  std::size_t nodes = 0, bytes = 0, served_bytes = 0;
  std::string object;
  // Writes the schema reference into object. The parent string is then a bare JSON member without
  // outer braces, the form in which call takes its arguments.
  zv::core::json::Writer w(object);
  zv::core::write_object_ref(w, schema);
  const std::string parent = R"("parent":)" + object;
  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  for (int i = 0; i < kRuns; ++i) {
    const auto a0 = Clock::now();
    // The anchor's time covers the query, receiving the full result and freeing it. The status is
    // saved first, so the result is freed on failure too.
    PGresult* r = PQexec(c.get(), kSchemaObjectsSql);
    const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK;
    PQclear(r);
    anchor_ms.push_back(ms(Clock::now() - a0));
    if (!ok) return false;

    // The baseline is read and the peak reset after the anchor's result is gone, so VmHWM minus
    // this value is the growth caused by the listing. Without the reset, an earlier and higher
    // peak would hide it.
    const long before_kb = status_kb("VmRSS");
    reset_peak();
    const auto o0 = Clock::now();
    {
      // This block frees the nodes and the JSON before ours_ms is taken, so that time includes
      // releasing them. list_ms stops before the JSON is written.
      auto listed = session.list_children(schema);
      if (!listed) {
        std::fprintf(stderr, "catalog_bench: %s\n", listed.error().message.c_str());
        return false;
      }
      list_ms.push_back(ms(Clock::now() - o0));
      const std::string json = zv::app::serialize_tree_nodes(*listed);
      nodes = listed->size();
      bytes = json.size();
    }
    ours_ms.push_back(ms(Clock::now() - o0));
    // Kernel figures are in kB, so a growth of 20480 is recorded as 20.
    peak_mb.push_back(static_cast<double>(status_kb("VmHWM") - before_kb) / 1024.0);

    // Without a server the round ends here, and the in-process figures are still collected.
    if (served == nullptr) continue;
    // The same order as in process: baseline, reset, then the call. The time includes carrying the
    // whole body back.
    const double before_mib = served->server_rss_mib();
    served->reset_server_peak();
    const auto s0 = Clock::now();
    const auto [status, body] = served->call("list_children", parent);
    served_ms.push_back(ms(Clock::now() - s0));
    served_peak_mb.push_back(served->server_peak_mib() - before_mib);
    // Every node must have come back, or the time says nothing.
    const std::size_t listed = count_of(body, R"(,"expandable":)");
    if (status != 200u || listed != nodes) {
      std::fprintf(stderr, "catalog_bench: serve mode listed %zu of %zu nodes: %.300s\n", listed,
                   nodes, body.c_str());
      return false;
    }
    served_bytes = body.size();
  }
  const double a = median(anchor_ms), o = median(ours_ms);
  std::printf("schema level, %zu nodes, %.1f MB of JSON\n", nodes,
              static_cast<double>(bytes) / 1e6);
  std::printf("  anchor (the statement through libpq): %.0f ms  [%s]\n", a,
              runs(anchor_ms).c_str());
  std::printf("  list_children + its JSON:             %.0f ms  [%s]\n", o, runs(ours_ms).c_str());
  std::printf("  of which list_children alone:          %.0f ms  [%s]\n", median(list_ms),
              runs(list_ms).c_str());
  std::printf("  ratio %.2fx; peak RSS growth %.1f MB  [%s]\n", a > 0 ? o / a : 0, median(peak_mb),
              runs(peak_mb).c_str());
  if (served == nullptr) return true;
  const double s = median(served_ms), sp = median(served_peak_mb);
  std::printf("  through serve mode (%.1f MB answered):  %.0f ms  [%s]\n",
              static_cast<double>(served_bytes) / 1e6, s, runs(served_ms).c_str());
  // The goals are printed and don't change the return value. An anchor of 200 ms and a serve time
  // of 280 ms would show 1.40x and met; a zero median prints 0 and avoids the division.
  std::printf("  serve ratio %.2fx (goal <= 1.5x: %s); serve over in process %.2fx\n",
              a > 0 ? s / a : 0, a > 0 && s / a <= 1.5 ? "met" : "not met", o > 0 ? s / o : 0);
  std::printf("  server peak RSS growth %.1f MB (goal <= 64 MB: %s)  [%s]\n", sp,
              sp <= 64 ? "met" : "not met", runs(served_peak_mb).c_str());
  return true;
}

}  // namespace

// Makes the scratch database, fills it, compares the roads, runs the registered benchmarks and
// drops the database. Failures after its creation set rc and still reach the drop.
int main(int argc, char** argv) {
  const auto peer = Peer::from_env();
  if (!peer) {
    std::puts(
        "catalog_bench: ZV_PG_* is not set (eval \"$(scripts/start-test-peers)\"); nothing to "
        "measure.");
    return 0;
  }
  // The process id keeps the names of simultaneous runs on one machine apart.
  const std::string database = fmt::format("zv_catalog_bench_{}", ::getpid());
  // This connection stays on the peer's own database, since PostgreSQL refuses to drop the
  // database one is connected to.
  Conn admin = connect(*peer, peer->database);
  if (!admin || !exec(admin.get(), fmt::format("CREATE DATABASE \"{}\"", database))) return 1;
  int rc = 0;
  {
    // Declared inside the block so that the session is released before the drop.
    std::shared_ptr<PgSession> session;
    if (!generate(*peer, database) || !(session = open_session(*peer, database))) {
      rc = 1;
    } else {
      const zv::core::ObjectRef schema{zv::core::ObjectKind::schema, database, "bench", "bench",
                                       std::nullopt};
      auto served =
          std::make_unique<zv::testing::ServedSession>(zv::testing::ServedSession::SavedConnection{
              .name = "catalog bench",
              .config = zv::testing::ServedSession::peer_config(zv::core::EngineKind::postgres,
                                                                *peer, database),
              .password = peer->password});
      // A server that couldn't be set up is replaced by null, which compare_schema_level takes as
      // leave this road out.
      if (!served->error().empty()) {
        std::printf("serve mode: skipped (%s)\n", served->error().c_str());
        served.reset();
      }
      // A failed comparison is remembered for the exit code, and the benchmarks still run.
      if (!compare_schema_level(*peer, database, *session, schema, served.get())) rc = 1;
      // Its session would hold the database open past the drop at the end.
      served.reset();
      // The callbacks hold references to session, schema and database, so they have to run before
      // this block ends.
      benchmark::RegisterBenchmark(
          "list_children_schema_120k",
          [&](benchmark::State& s) { measure(s, [&] { return session->list_children(schema); }); })
          ->Unit(benchmark::kMillisecond)
          ->Iterations(5);
      benchmark::RegisterBenchmark("search_objects_120k",
                                   [&](benchmark::State& s) {
                                     // The text matches ten generated table names, t_042420 to
                                     // t_042429.
                                     measure(
                                         s, [&] { return session->search_objects("t_04242", 50); });
                                   })
          ->Unit(benchmark::kMillisecond)
          ->Iterations(20);
      benchmark::RegisterBenchmark(
          "schema_model_120k",
          [&](benchmark::State& s) {
            measure(s, [&] {
              // measure needs something with a size, so the tables are moved out of the model into
              // a Result of their own; an error is passed on unchanged.
              auto m = session->schema_model(database, std::nullopt);
              return m ? zv::core::Result<std::vector<zv::core::SchemaTable>>(std::move(m->tables))
                       : zv::core::Result<std::vector<zv::core::SchemaTable>>(std::move(m).error());
            });
          })
          ->Unit(benchmark::kMillisecond)
          ->Iterations(5);
      // The flags are read after the setup and the comparison, so a benchmark filter shortens
      // neither.
      benchmark::Initialize(&argc, argv);
      benchmark::RunSpecifiedBenchmarks();
      benchmark::Shutdown();
      (void)session->close();
    }
  }
  // Reached after a failed generation as well. FORCE ends sessions still connected to the
  // database, which would otherwise make the drop fail.
  if (!exec(admin.get(), fmt::format("DROP DATABASE IF EXISTS \"{}\" WITH (FORCE)", database)))
    rc = 1;
  return rc;
}
