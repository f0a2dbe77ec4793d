// What run_sql costs around the engine: splitting, classification, the write
// gate, outcomes and history for a 10k-statement script on a fake session;
// and, when ZV_PG_* names a server, the whole road of `select * from t` on a
// million rows: the first page, then every further page with fetch_more.

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "app/args.h"
#include "app/commands/query.h"
#include "app/state.h"
#include "core/profile/conn_config.h"
#include "engines/postgres/adapter.h"
#include "testing/fake_session.h"

namespace zv::app {
namespace {

// The returned environment keeps pointers to `state` and `recorded`, so both must outlive it,
// while `settings` is copied into its lambda. Lookups are answered from memory, which keeps
// storage time out of the measurements.
QueryEnv bench_env(AppState& state, const Settings& settings, std::size_t* recorded) {
  QueryEnv env;
  env.state = &state;
  // Whatever id is asked for, the same summary comes back. Its id matches the "c1" that the
  // benchmarks give their session entries.
  env.saved_connection = [](const std::string&) -> core::Result<store::ConnectionSummary> {
    store::ConnectionSummary s;
    s.id = "c1";
    s.name = "bench";
    return s;
  };
  env.settings = [settings]() -> core::Result<Settings> { return settings; };
  // The hand-over runs inline so that its masking is measured too.
  env.history.spawn = [](std::function<void()> task) { task(); };
  // Adds up the entries handed over and stores nothing. The two trailing numbers are ignored.
  env.history.write = [recorded](std::vector<store::HistoryEntry> e, std::uint32_t, std::uint32_t) {
    *recorded += e.size();
    return core::ok();
  };
  return env;
}

// Parses the JSON body anew on each call, so decoding the arguments counts towards the measured
// time along with the command itself.
Reply run_once(QueryEnv& env, const std::string& body) {
  ArgBody b = ArgBody::from_json_text(body);
  Args a("run_sql", b);
  return run_sql_in(env, a);
}

// `session` goes in unescaped, so it must hold nothing that JSON would escape; the callers pass
// "s" and "pg". No quotes are added around the SQL here, so `write_escaped` has to supply them.
std::string args_json(std::string_view session, std::string_view sql) {
  std::string out = "{\"sessionId\":\"";
  out += session;
  out += "\",\"sql\":";
  core::json::write_escaped(out, sql);
  out += "}";
  return out;
}

// The script and its JSON body are built once before the loop, so an iteration covers only the
// parse, the run and the reply.
void BM_RunSqlScriptOverhead(benchmark::State& st) {
  core::ServerInfo info;
  info.engine = core::EngineKind::postgres;
  AppState state(nullptr, nullptr, nullptr);
  // The key "s" must equal the sessionId that `args_json` writes into the body below.
  state.insert_session("s", std::make_shared<SessionEntry>(
                                "c1", std::make_shared<testing::FakeSession>(info), nullptr, 0));
  std::string script;
  // The number makes every statement's text different: i = 7 gives `update accounts set balance =
  // balance + 7 where id = 7 and note <> 'x';`. The quoted literal is one more thing the splitter
  // has to step over.
  for (int i = 0; i < 10'000; ++i) {
    script += "update accounts set balance = balance + " + std::to_string(i) +
              " where id = " + std::to_string(i) + " and note <> 'x';\n";
  }
  std::size_t recorded = 0;
  QueryEnv env = bench_env(state, Settings{}, &recorded);
  const std::string body = args_json("s", script);
  for (auto _ : st) {
    Reply r = run_once(env, body);
    // Keeps the optimizer from treating the reply as unused and dropping work that leads to it.
    benchmark::DoNotOptimize(r.json.data());
    if (!r.ok) st.SkipWithError("run failed");
  }
  st.SetItemsProcessed(st.iterations() * 10'000);
  // kIsRate divides the statement total by the measured seconds and kInvert turns that over into
  // seconds per statement. Five iterations taking 0.1 s in all are 50,000 statements, which
  // reports 2 microseconds.
  st.counters["per_statement"] = benchmark::Counter(
      static_cast<double>(st.iterations()) * 10'000, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RunSqlScriptOverhead)->Unit(benchmark::kMillisecond);

// The fixed cost of one run around the engine: `select 1` on a fake session.
void BM_RunSqlSelectOne(benchmark::State& st) {
  core::ServerInfo info;
  info.engine = core::EngineKind::postgres;
  AppState state(nullptr, nullptr, nullptr);
  state.insert_session("s", std::make_shared<SessionEntry>(
                                "c1", std::make_shared<testing::FakeSession>(info), nullptr, 0));
  std::size_t recorded = 0;
  QueryEnv env = bench_env(state, Settings{}, &recorded);
  const std::string body = args_json("s", "select 1");
  for (auto _ : st) {
    Reply r = run_once(env, body);
    benchmark::DoNotOptimize(r.json.data());
    if (!r.ok) st.SkipWithError("run failed");
  }
}
BENCHMARK(BM_RunSqlSelectOne)->Unit(benchmark::kMicrosecond);

// A variable set to an empty string counts as unset. The pointer refers to the process
// environment, so the caller must not free it.
const char* env_or_null(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : nullptr;
}

// Connecting and creating the table happen before the timed loop. Inside it, separate clock
// readings split each iteration into first page and paging, which the library's single time would
// merge.
void BM_PgSelectMillionRows(benchmark::State& st) {
  const char* host = env_or_null("ZV_PG_HOST");
  const char* port = env_or_null("ZV_PG_PORT");
  const char* user = env_or_null("ZV_PG_USER");
  const char* password = env_or_null("ZV_PG_PASSWORD");
  const char* database = env_or_null("ZV_PG_DATABASE");
  const char* ca = env_or_null("ZV_PG_CA");
  if (!host || !port || !user || !password || !database || !ca) {
    st.SkipWithError("ZV_PG_* is not set");
    return;
  }
  auto config = std::make_shared<core::ConnConfig>();
  config->engine = core::EngineKind::postgres;
  config->host = host;
  config->port = static_cast<std::uint16_t>(std::atoi(port));
  config->database = database;
  config->username = user;
  config->ssl_mode = core::SslMode::verify_full;
  config->tls_files.ca_file = ca;
  auto adapter = engines::postgres::make_adapter(core::EngineKind::postgres);
  core::ConnectionRequest request;
  request.profile = config;
  request.password = password;
  auto session = adapter->connect(request);
  if (!session) {
    st.SkipWithError(session.error().message.c_str());
    return;
  }
  AppState state(nullptr, nullptr, nullptr);
  state.add_adapter(adapter);
  auto entry = std::make_shared<SessionEntry>("c1", *session, nullptr, 0);
  state.insert_session("pg", entry);
  Settings settings;
  // With a million rows this makes 100 pages: one from the select and the rest from fetch_more.
  // The limit in the `fetch` body below repeats the number, so change both together to keep the
  // pages equal.
  settings.row_limit = 10'000;
  settings.timeout_secs = 600;
  std::size_t recorded = 0;
  QueryEnv env = bench_env(state, settings, &recorded);

  // The table stays on the server afterwards, so a later run finds it and skips the costly
  // creation. Delete it by hand if its definition here changes, since `if not exists` would keep
  // the old one.
  Reply setup = run_once(env, args_json("pg",
                                        "create table if not exists zv_bench_million as "
                                        "select g as id, md5(g::text) as v, now() as at "
                                        "from generate_series(1, 1000000) g"));
  if (!setup.ok) {
    st.SkipWithError("cannot create the table");
    return;
  }
  const std::string select = args_json("pg", "select * from zv_bench_million");
  const std::string fetch = R"({"sessionId":"pg","limit":10000})";
  double first_ms = 0, paging_ms = 0;
  std::size_t pages = 0;
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    Reply first = run_once(env, select);
    auto t1 = std::chrono::steady_clock::now();
    // Without rows left over there would be nothing to page through, so the run ends here before
    // any time is added to the sums.
    if (!first.ok || first.json.find("\"can_fetch_more\":true") == std::string::npos) {
      st.SkipWithError("the first page did not leave more rows");
      break;
    }
    for (;;) {
      ArgBody b = ArgBody::from_json_text(fetch);
      Args a("fetch_more", b);
      Reply page = fetch_more_in(env, a);
      // Counts fetch_more calls only; the page that came with the select is not among them.
      ++pages;
      if (!page.ok) {
        st.SkipWithError("fetch_more failed");
        break;
      }
      // The last page is recognised by the absence of this exact text, so the check depends on the
      // reply being written without spaces around the colon.
      if (page.json.find("\"has_more\":true") == std::string::npos) break;
    }
    auto t2 = std::chrono::steady_clock::now();
    first_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
    paging_ms += std::chrono::duration<double, std::milli>(t2 - t1).count();
  }
  // The peak belongs to the whole process since it started, so benchmarks that ran earlier in the
  // same process can raise it.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Falls back to 1 so that a run without a finished iteration does not divide by zero. With three
  // iterations, a `first_ms` sum of 90 reports 30.
  const double n = static_cast<double>(st.iterations() ? st.iterations() : 1);
  st.counters["first_page_ms"] = first_ms / n;
  st.counters["all_pages_ms"] = paging_ms / n;
  st.counters["pages"] = static_cast<double>(pages) / n;
  st.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  (void)(*session)->close();
}
// The count is fixed because the library would otherwise pick its own number of passes over the
// million rows.
BENCHMARK(BM_PgSelectMillionRows)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace zv::app
