// What schema_diff costs over the structure reads it is made of, on the
// PostgreSQL named by ZV_PG_*: the command between two schemas of 500 tables
// each (two private connections opened and closed, both catalogs read, the
// diff built and written as JSON) against the same schema model and 1,000
// structure reads made directly on one open engine session.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <libpq-fe.h>
#include <unistd.h>

#include "app/args.h"
#include "app/commands/schema_diff.h"
#include "app/runtime.h"
#include "app/schema_cache.h"
#include "app/state.h"
#include "core/profile/conn_config.h"
#include "engines/postgres/adapter.h"
#include "store/memory_secret_store.h"
#include "store/store.h"

namespace zv::app {
namespace {

// Times the whole command against bare structure reads, both on one fixture that the first
// benchmark to run builds and the process keeps until it exits. Set-up creates two schemas over
// libpq, saves a connection in a throwaway store and opens one engine session; the command
// benchmark goes through the saved connection, the direct one through that session. A set-up step
// that fails leaves its reason in the fixture, and a benchmark that finds one there skips instead
// of measuring. The table count sits exactly on the per-side limit, which refuses only more than
// 500, so raising it turns the command benchmark into an error.
constexpr int kTables = 500;
constexpr std::string_view kSource = "zv_bench_diff_a";
constexpr std::string_view kTarget = "zv_bench_diff_b";

// An empty variable counts as unset, so an exported but blank setting stops the set-up before any
// connect.
const char* env_or_null(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : nullptr;
}

// Two schemas of kTables tables (a serial key, two columns, a unique
// constraint, a check and an index each); the target's tables differ in one
// column type. Made once per process.
struct Bench {
  std::filesystem::path dir;
  std::unique_ptr<Runtime> runtime;
  App app;
  std::string connection_id;
  std::string database;
  std::shared_ptr<core::Session> session;
  PGconn* pq = nullptr;
  std::string error;

  // Accepts a command or a row result and prints the server's message on failure. The message
  // belongs to the result, so it is printed before PQclear frees it.
  bool exec(const std::string& sql) const {
    PGresult* r = PQexec(pq, sql.c_str());
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
    if (!ok) fprintf(stderr, "%s\n", PQresultErrorMessage(r));
    PQclear(r);
    return ok;
  }

  // A failing step records `error` and returns rather than throwing: the object then counts as
  // constructed, and its destructor still releases what the earlier steps made.
  Bench() {
    const char* host = env_or_null("ZV_PG_HOST");
    const char* port = env_or_null("ZV_PG_PORT");
    const char* user = env_or_null("ZV_PG_USER");
    const char* password = env_or_null("ZV_PG_PASSWORD");
    const char* db = env_or_null("ZV_PG_DATABASE");
    const char* ca = env_or_null("ZV_PG_CA");
    if (!host || !port || !user || !password || !db || !ca) {
      error = "ZV_PG_* is not set";
      return;
    }
    database = db;
    const char* keys[] = {"host",   "port",    "user",        "password",
                          "dbname", "sslmode", "sslrootcert", nullptr};
    const char* values[] = {host, port, user, password, db, "verify-full", ca, nullptr};
    pq = PQconnectdbParams(keys, values, 0);
    if (PQstatus(pq) != CONNECTION_OK) {
      error = PQerrorMessage(pq);
      return;
    }
    exec("SET client_min_messages = warning");
    // fmt fills {0} and {1} here, while the server's own format() fills %s with the loop counter:
    // i = 7 makes table t7, constraint t7_name_key and index t7_qty.
    const std::string make = fmt::format(
        "DO $$ BEGIN FOR i IN 1..{0} LOOP "
        "EXECUTE format('CREATE TABLE {1}.t%s (id serial PRIMARY KEY, name text NOT NULL, qty int "
        "CHECK (qty > 0), CONSTRAINT t%s_name_key UNIQUE (name))', i, i); "
        "EXECUTE format('CREATE INDEX t%s_qty ON {1}.t%s (qty)', i, i); END LOOP; END $$",
        kTables, kSource);
    std::string target_make = make;
    // The search resumes at the name just written, so the loop ends only because the target name
    // does not contain the source name.
    for (std::size_t at = target_make.find(kSource); at != std::string::npos;
         at = target_make.find(kSource, at)) {
      target_make.replace(at, kSource.size(), kTarget);
    }
    // The first match is the column definition. If the wording in `make` changes and nothing
    // matches, replace throws std::out_of_range.
    target_make.replace(target_make.find("qty int"), 7, "qty bigint");
    // Dropping first clears what an interrupted run left behind; the chain stops at the first
    // statement that fails.
    if (!exec(fmt::format("DROP SCHEMA IF EXISTS {0} CASCADE; DROP SCHEMA IF EXISTS {1} CASCADE; "
                          "CREATE SCHEMA {0}; CREATE SCHEMA {1}",
                          kSource, kTarget)) ||
        !exec(make) || !exec(target_make)) {
      error = "cannot create the bench schemas";
      return;
    }

    // mkdtemp writes the final name into its argument, hence a writable array and not a literal.
    char tmpl[] = "/tmp/zv-diff-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      error = "no temporary folder";
      return;
    }
    dir = tmpl;
    auto opened = store::Store::open((dir / "zorvantis.db").string());
    if (!opened) {
      error = opened.error().message;
      return;
    }
    auto secrets = std::make_shared<store::MemorySecretStore>();
    auto state = std::make_shared<AppState>(std::shared_ptr<store::Store>(std::move(*opened)),
                                            secrets, nullptr);
    state->add_adapter(engines::postgres::make_adapter(core::EngineKind::postgres));
    store::ConnectionDraft draft;
    draft.name = "bench";
    draft.config.engine = core::EngineKind::postgres;
    draft.config.host = host;
    draft.config.port = static_cast<std::uint16_t>(std::atoi(port));
    draft.config.database = db;
    draft.config.username = user;
    draft.config.ssl_mode = core::SslMode::verify_full;
    draft.config.tls_files.ca_file = ca;
    auto saved = state->store()->save_connection(draft, true, {});
    // The password is stored under the id that saving returns, so this has to follow the save.
    if (!saved || !secrets->set(saved->id, password)) {
      error = "cannot save the bench connection";
      return;
    }
    connection_id = saved->id;
    runtime = std::make_unique<Runtime>(4, 2);
    app.state = state;
    // A borrowed pointer: `runtime` stays the owner and has to outlive every use of `app`.
    app.runtime = runtime.get();

    core::ConnectionRequest request;
    request.profile = std::make_shared<core::ConnConfig>(draft.config);
    request.password = password;
    auto s = state->adapter(core::EngineKind::postgres)->connect(request);
    if (!s) {
      error = s.error().message;
      return;
    }
    session = *s;
  }

  // Each guard matches a point where set-up may have stopped. The session closes before the drop,
  // which would wait for any lock it still held. The error_code overload keeps a failed removal
  // from throwing out of the destructor.
  ~Bench() {
    if (session) (void)session->close();
    if (pq) {
      exec(fmt::format("DROP SCHEMA IF EXISTS {} CASCADE; DROP SCHEMA IF EXISTS {} CASCADE",
                       kSource, kTarget));
      PQfinish(pq);
    }
    runtime.reset();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }

  // Doubled braces come out as literal ones. Both sides share the connection and database and
  // differ only in the schema.
  std::string args() const {
    return fmt::format(R"({{"source":{{"connection_id":"{0}","database":"{1}","schema":"{2}"}},)"
                       R"("target":{{"connection_id":"{0}","database":"{1}","schema":"{3}"}}}})",
                       connection_id, database, kSource, kTarget);
  }
};

// Built on the first call, which the benchmarks make ahead of their timed loop, so set-up stays
// out of the figures.
Bench& bench() {
  static Bench b;
  return b;
}

void BM_SchemaDiffCommand(benchmark::State& st) {
  Bench& b = bench();
  if (!b.error.empty()) {
    st.SkipWithError(b.error.c_str());
    return;
  }
  const std::string text = b.args();
  std::size_t bytes = 0;
  for (auto _ : st) {
    // Parsing the arguments is inside the loop and therefore part of the measured time.
    ArgBody body = ArgBody::from_json_text(text);
    CommandContext ctx{b.app, Args("schema_diff", body)};
    Reply r = schema_diff(ctx);
    if (!r.ok) {
      st.SkipWithError(r.json.c_str());
      return;
    }
    bytes = r.json.size();
    benchmark::DoNotOptimize(r);
  }
  st.counters["tables"] = 2 * kTables;
  st.counters["answer_bytes"] = static_cast<double>(bytes);
}

// Reads the schemas one after the other on a single session, whereas the command loads its sides
// at the same time, so the difference between the two is not pure overhead. Key roles, which the
// command also reads for each table, are left out here.
void BM_DirectStructureReads(benchmark::State& st) {
  Bench& b = bench();
  if (!b.error.empty()) {
    st.SkipWithError(b.error.c_str());
    return;
  }
  for (auto _ : st) {
    for (std::string_view schema : {kSource, kTarget}) {
      auto model = b.session->schema_model(b.database, std::string(schema));
      if (!model) {
        st.SkipWithError(model.error().message.c_str());
        return;
      }
      for (const core::SchemaTable& t : model->tables) {
        auto s = load_table_structure(*b.session, t.object);
        if (!s) {
          st.SkipWithError(s.error().message.c_str());
          return;
        }
        benchmark::DoNotOptimize(s);
      }
    }
  }
  st.counters["tables"] = 2 * kTables;
}

// The iteration count is fixed, so the library does not pick its own. Compare wall time: the
// command's loads run on other threads, which the default CPU figure of the main thread does not
// include.
BENCHMARK(BM_SchemaDiffCommand)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DirectStructureReads)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace zv::app

BENCHMARK_MAIN();
