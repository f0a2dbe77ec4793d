// CSV exports of MariaDB and SQLite beside the engines' own clients, in one
// run: 1M rows of eight columns through export_data, against
// `mariadb --quick -B` and `sqlite3 -csv` writing the same rows to a file; and
// the MariaDB export of a table beside the export of its `select *` among
// many other tables (ZV_BENCH_TABLES, 5,000 unless set). The roads take
// three turns each; the end prints every run, the medians and the ratios. MariaDB is the
// peer of scripts/start-test-peers (ZV_MARIADB_*) and is skipped without it;
// the SQLite file is made here.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/args.h"
#include "app/commands/transfer.h"
#include "app/schema_cache.h"
#include "app/state.h"
#include "core/profile/conn_config.h"
#include "core/sql/builder.h"
#include "engines/mysql/adapter.h"
#include "engines/sqlite/adapter.h"

namespace zv::app {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Drives a set of timed roads over one shared fixture and prints how they compare. The fixture is
// built on the first call of bench(), which each benchmark makes before its timed loop, so setup
// stays out of the times. Each benchmark hands one unit of work to timed(), which files the
// seconds under a road name in the runs() map. After the benchmarks finish, main has report() look
// up pairs of those names and set their medians side by side. An engine that could not be prepared
// leaves its reason in the fixture, and its benchmarks skip with that text.
constexpr int kRows = 1'000'000;
// An odd count gives the median a real middle run; main registers the whole set of roads once per
// round.
constexpr int kRuns = 3;

// Each road's run times in seconds, by name, for the closing table.
std::map<std::string, std::vector<double>>& runs() {
  // Filled by timed() and read by report(). A name appears here only after a run under it has
  // succeeded, so a list that is found is never empty.
  static std::map<std::string, std::vector<double>> r;
  return r;
}

// An empty variable counts as unset, so callers test only for null.
const char* env_or_null(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : nullptr;
}

// Runs argv with `env` added, stdout to `out`; true on exit 0.
bool run_tool(const std::vector<std::string>& argv,
              const std::vector<std::pair<std::string, std::string>>& env, const std::string& out,
              const std::string& in = "") {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // Set in the child only, after the fork, so a password passed this way never enters this
    // process's own environment. The 1 replaces a value that is already there.
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    // An empty path leaves the stream as inherited. The child leaves through _exit, not exit: exit
    // would run the static destructors copied from the parent, including the one that drops the
    // bench tables and deletes the folder, and would flush the parent's buffered output a second
    // time.
    if (!out.empty() && std::freopen(out.c_str(), "wb", stdout) == nullptr) ::_exit(126);
    if (!in.empty() && std::freopen(in.c_str(), "rb", stdin) == nullptr) ::_exit(126);
    // execvp wants a null-terminated array of mutable pointers. These point into argv's strings,
    // which stay alive until the program image is replaced.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  // Waits again when a signal interrupts the call, so status is read only after the child has been
  // reaped.
  while (::waitpid(pid, &status, 0) < 0) {
  }
  // A child killed by a signal counts as failed too, as do the codes 126 for a failed redirect and
  // 127 for a program that could not be started.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Owns the connections, the temporary folder and the tables of both engines. An empty lite_error
// or maria_error means that engine is ready, and the benchmarks test it before touching a session.
// The session pointer alone does not say so: maria is already set when its fixture script fails.
struct Bench {
  AppState state{nullptr, nullptr, nullptr};
  std::shared_ptr<core::Adapter> lite_adapter = engines::sqlite::make_adapter();
  std::shared_ptr<core::Adapter> maria_adapter =
      engines::mysql::make_adapter(core::EngineKind::mariadb);
  std::shared_ptr<core::ConnConfig> lite_config = std::make_shared<core::ConnConfig>();
  std::shared_ptr<core::ConnConfig> maria_config = std::make_shared<core::ConnConfig>();
  std::shared_ptr<SessionEntry> lite, maria;
  store::ConnectionSummary saved;
  TransferEnv env;
  std::string dir;
  std::string lite_error, maria_error;
  std::vector<std::string> maria_cli;
  std::string maria_password;
  std::string maria_database;
  int tables = 5000;

  Bench() {
    char tmpl[] = "/tmp/zv-xfer-engines-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      // Without a folder neither engine is opened, and dir stays empty, which is what keeps the
      // destructor from removing anything.
      lite_error = maria_error = "no temporary folder";
      return;
    }
    dir = tmpl;
    // atoi gives 0 for text that is not a number, and the floor lifts it to 1: "200" gives 200,
    // while "abc" and "-5" both give 1.
    if (const char* t = env_or_null("ZV_BENCH_TABLES")) tables = std::max(1, std::atoi(t));
    saved.id = "c1";
    saved.name = "bench";
    env.state = &state;
    // Answers with the same saved connection whatever id is asked for. Its id, c1, is the one both
    // session entries are created with.
    env.saved_connection = [this](const std::string&) -> core::Result<store::ConnectionSummary> {
      return saved;
    };
    env.settings = []() -> core::Result<Settings> { return Settings{}; };
    env.work_dir = dir;
    env.private_dir = dir + "/private";
    open_sqlite();
    open_mariadb();
  }
  // env holds a pointer to state and a lambda that captured this, so a copy would still refer to
  // the first object.
  Bench(const Bench&) = delete;
  Bench& operator=(const Bench&) = delete;
  ~Bench() {
    // Tests the session and not maria_error, so tables left by a half-finished fixture script are
    // dropped as well. The drop goes through the command-line client and names every table in one
    // statement, with "if exists" covering those never created.
    if (maria) {
      std::string drop = "drop table if exists zv_bench_xfer_m";
      for (int i = 0; i < tables; ++i) drop += fmt::format(", zv_bench_many_{}", i);
      (void)maria_sql(drop);
      (void)maria->session()->close();
    }
    if (lite) (void)lite->session()->close();
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    if (!dir.empty()) fs::remove_all(dir, ec);
  }

  void open_sqlite() {
    const std::string db = dir + "/bench.db";
    const std::string script = dir + "/lite.sql";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // sqlite3 reads the script. Values follow from the row number: row 21 gets a note of one x (21
    // % 20), amount 26.25, qty 21 and flag 0, while row 20 gets an empty note and flag 1.
    std::ofstream(script)
        << "create table zv_bench_xfer(id integer primary key, name text, note text, amount real, "
           "qty integer, at text, flag integer, hash text);\n"
           "insert into zv_bench_xfer with recursive seq(x) as (select 1 union all select x + 1 "
           "from seq where x < "
        << kRows
        << ") select x, 'name ' || x, substr('xxxxxxxxxxxxxxxxxxxx', 1, x % 20), x * 1.25, "
           "x % 1000, datetime('2024-01-01', '+' || x || ' seconds'), x % 2 = 0, "
           "printf('%032x', x * 2654435761) from seq;\n";
    // The tool runs to its end before the adapter connects, so the session opens a finished
    // database file.
    if (!run_tool({"sqlite3", db}, {}, "", script)) {
      lite_error = "sqlite3 could not make the bench file";
      return;
    }
    lite_config->engine = core::EngineKind::sqlite;
    lite_config->database = db;
    core::ConnectionRequest request;
    request.profile = lite_config;
    auto session = lite_adapter->connect(request);
    if (!session) {
      lite_error = session.error().message;
      return;
    }
    lite = std::make_shared<SessionEntry>("c1", *session, nullptr, 0);
    state.insert_session("lite", lite);
  }

  void open_mariadb() {
    const char* host = env_or_null("ZV_MARIADB_HOST");
    const char* port = env_or_null("ZV_MARIADB_PORT");
    const char* user = env_or_null("ZV_MARIADB_USER");
    const char* pw = env_or_null("ZV_MARIADB_PASSWORD");
    const char* db = env_or_null("ZV_MARIADB_DATABASE");
    const char* ca = env_or_null("ZV_MARIADB_CA");
    // All six settings are needed; a single missing one skips MariaDB and leaves the SQLite roads
    // running.
    if (!host || !port || !user || !pw || !db || !ca) {
      maria_error = "ZV_MARIADB_* is not set";
      return;
    }
    maria_password = pw;
    maria_database = db;
    // The password goes in the environment, never on the command line.
    maria_cli = {"mariadb",
                 "-h",
                 host,
                 "-P",
                 port,
                 "-u",
                 user,
                 std::string("--ssl-ca=") + ca,
                 "--ssl-verify-server-cert",
                 db};
    maria_config->engine = core::EngineKind::mariadb;
    maria_config->host = host;
    maria_config->port = static_cast<std::uint16_t>(std::atoi(port));
    maria_config->database = db;
    maria_config->username = user;
    maria_config->ssl_mode = core::SslMode::verify_full;
    maria_config->tls_files.ca_file = ca;
    core::ConnectionRequest request;
    request.profile = maria_config;
    request.password = pw;
    // Connecting comes before the fixture, so an unreachable server is reported with the adapter's
    // own message and no script is run.
    auto session = maria_adapter->connect(request);
    if (!session) {
      maria_error = session.error().message;
      return;
    }
    maria = std::make_shared<SessionEntry>("c1", *session, nullptr, 0);
    state.insert_session("maria", maria);
    // The main table is dropped and rebuilt, so rows from an earlier run cannot change the count.
    // seq_1_to_N is MariaDB's generated sequence table, which supplies the row numbers without a
    // recursive query.
    std::string script =
        "drop table if exists zv_bench_xfer_m;\n"
        "create table zv_bench_xfer_m(id int primary key, name varchar(40), note varchar(20), "
        "amount decimal(14,2), "
        "qty int, at datetime, flag boolean, hash char(32));\n"
        "insert into zv_bench_xfer_m select seq, concat('name ', seq), "
        "substr('xxxxxxxxxxxxxxxxxxxx', 1, seq % 20), "
        "seq * 1.25, seq % 1000, timestamp '2024-01-01 00:00:00' + interval seq second, seq % 2 = "
        "0, md5(seq) "
        "from seq_1_to_" +
        std::to_string(kRows) + ";\n";
    // The other tables the server's catalog must not open for the export.
    for (int i = 0; i < tables; ++i)
      script += fmt::format("create table if not exists zv_bench_many_{}(id int);\n", i);
    const std::string file = dir + "/maria.sql";
    std::ofstream(file) << script;
    if (!run_tool(maria_cli, {{"MYSQL_PWD", maria_password}}, "", file))
      maria_error = "the MariaDB fixture failed";
  }
  bool maria_sql(const std::string& sql) {
    std::vector<std::string> argv = maria_cli;
    argv.insert(argv.end(), {"-e", sql});
    return run_tool(argv, {{"MYSQL_PWD", maria_password}}, "");
  }

  Reply export_csv(const std::string& session, const json& source, const std::string& path) {
    // The arguments are written out as JSON text and parsed again, as a command's body would be,
    // and that small cost falls inside the timed work.
    const json args = {{"sessionId", session},
                       {"source", source},
                       {"format", "csv"},
                       {"path", path},
                       {"jobId", "bench"}};
    ArgBody b = ArgBody::from_json_text(args.dump());
    Args a("export_data", b);
    return export_data_in(env, a);
  }
};

Bench& bench() {
  static Bench b;
  return b;
}

// Times each iteration into the closing table under `name`.
template <class F>
void timed(benchmark::State& st, const std::string& name, F&& once) {
  // Each registration asks for one iteration, so one pass adds one time. The clock is read here
  // because the closing table needs the single runs, gathered across separate registrations.
  for (auto _ : st) {
    const auto t0 = Clock::now();
    // A failed run leaves before its time is stored, so it cannot pull a median down by ending
    // early.
    if (std::optional<std::string> error = once()) return st.SkipWithError(error->c_str());
    runs()[name].push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  st.SetItemsProcessed(st.iterations() * kRows);
}

void BM_SqliteExportCsv1M(benchmark::State& st) {
  Bench& b = bench();
  if (!b.lite_error.empty()) return st.SkipWithError(b.lite_error.c_str());
  const json source = {
      {"type", "table"},
      {"object",
       {{"kind", "table"}, {"database", "main"}, {"schema", "main"}, {"name", "zv_bench_xfer"}}}};
  timed(st, "sqlite export", [&]() -> std::optional<std::string> {
    Reply r = b.export_csv("lite", source, b.dir + "/lite.csv");
    // On failure the reply's JSON becomes the skip message.
    if (!r.ok) return r.json;
    return std::nullopt;
  });
}

void BM_SqliteCliCsv1M(benchmark::State& st) {
  Bench& b = bench();
  if (!b.lite_error.empty()) return st.SkipWithError(b.lite_error.c_str());
  timed(st, "sqlite3 -csv", [&]() -> std::optional<std::string> {
    if (!run_tool(
            {"sqlite3", "-csv", "-header", b.dir + "/bench.db", "select * from zv_bench_xfer"}, {},
            b.dir + "/lite-cli.csv")) {
      return "sqlite3 failed";
    }
    return std::nullopt;
  });
}

json maria_table(const Bench& b) {
  return {
      {"type", "table"},
      {"object", {{"kind", "table"}, {"database", b.maria_database}, {"name", "zv_bench_xfer_m"}}}};
}

void BM_MariaExportQueryCsv1M(benchmark::State& st) {
  Bench& b = bench();
  if (!b.maria_error.empty()) return st.SkipWithError(b.maria_error.c_str());
  timed(st, "mariadb query export", [&]() -> std::optional<std::string> {
    Reply r = b.export_csv("maria", {{"type", "query"}, {"sql", "select * from zv_bench_xfer_m"}},
                           b.dir + "/mq.csv");
    if (!r.ok) return r.json;
    return std::nullopt;
  });
}

void BM_MariaExportTableCsv1M(benchmark::State& st) {
  Bench& b = bench();
  if (!b.maria_error.empty()) return st.SkipWithError(b.maria_error.c_str());
  timed(st, "mariadb table export", [&]() -> std::optional<std::string> {
    // A table's structure is read once per session and kept: each run reads it afresh.
    b.maria->structure_cache().invalidate(std::nullopt);
    Reply r = b.export_csv("maria", maria_table(b), b.dir + "/mt.csv");
    if (!r.ok) return r.json;
    return std::nullopt;
  });
}

// The part of the table export the query export does not have: reading the
// table's structure, among the other tables.
void BM_MariaTableStructure(benchmark::State& st) {
  Bench& b = bench();
  if (!b.maria_error.empty()) return st.SkipWithError(b.maria_error.c_str());
  core::ObjectRef object;
  object.kind = core::ObjectKind::table;
  object.database = b.maria_database;
  object.name = "zv_bench_xfer_m";
  // Declared outside the lambda so that the statement built in the loop can still be shown as the
  // label afterwards. It stays empty if the run fails.
  std::string text;
  timed(st, "mariadb table structure", [&]() -> std::optional<std::string> {
    b.maria->structure_cache().invalidate(std::nullopt);
    auto structure = b.maria->structure_cache().table_structure(*b.maria->session(), object);
    if (!structure) return structure.error().message;
    // Building the select is timed along with reading the structure. A failure here does not fail
    // the run; it only leaves the label unset.
    auto select = core::table_rows_sql(b.maria->session()->dialect(), **structure, {}, {});
    if (select) text = select->text;
    return std::nullopt;
  });
  st.SetLabel(text);
}

void BM_MariaCliCsv1M(benchmark::State& st) {
  Bench& b = bench();
  if (!b.maria_error.empty()) return st.SkipWithError(b.maria_error.c_str());
  std::vector<std::string> argv = b.maria_cli;
  // With --quick the client writes rows as they arrive instead of holding the whole result in
  // memory, and -B gives tab-separated output, hence the .tsv name.
  argv.insert(argv.end(), {"--quick", "-B", "-e", "select * from zv_bench_xfer_m"});
  timed(st, "mariadb --quick -B", [&]() -> std::optional<std::string> {
    if (!run_tool(argv, {{"MYSQL_PWD", b.maria_password}}, b.dir + "/m-cli.tsv"))
      return "mariadb failed";
    return std::nullopt;
  });
}

// Takes its own copy, so sorting leaves the stored runs in the order they were made. Runs of 3.1,
// 2.9 and 5.0 sort to 2.9, 3.1, 5.0 and give index 1, which is 3.1; an even count would give the
// upper of the two middle values.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void report(const char* ours, const char* anchor, double goal) {
  const auto o = runs().find(ours);
  const auto a = runs().find(anchor);
  // Either side may be missing because its engine was skipped, its runs failed or a benchmark
  // filter left it out.
  if (o == runs().end() || a == runs().end()) {
    std::printf("%-22s beside %-22s skipped\n", ours, anchor);
    return;
  }
  auto list = [](const std::vector<double>& v) {
    std::string s;
    for (double x : v) s += fmt::format("{}{:.2f}", s.empty() ? "" : " ", x);
    return s;
  };
  // Below 1 means ours was faster. Medians of 2.4 s and 2.0 s give 1.20, which meets a goal of
  // 1.3.
  const double ratio = median(o->second) / median(a->second);
  std::printf("%-22s %.2f s (%s)  beside %-22s %.2f s (%s)  ratio %.2fx  goal <= %.2fx: %s\n", ours,
              median(o->second), list(o->second).c_str(), anchor, median(a->second),
              list(a->second).c_str(), ratio, goal, ratio <= goal ? "met" : "not met");
}

}  // namespace
}  // namespace zv::app

int main(int argc, char** argv) {
  // The roads take turns, one run each a round, so that a busy machine
  // weighs on each of them alike.
  using zv::app::kRuns;
  for (int round = 0; round < kRuns; ++round) {
    for (auto [name, road] :
         {std::pair{"BM_SqliteExportCsv1M", &zv::app::BM_SqliteExportCsv1M},
          std::pair{"BM_SqliteCliCsv1M", &zv::app::BM_SqliteCliCsv1M},
          std::pair{"BM_MariaExportQueryCsv1M", &zv::app::BM_MariaExportQueryCsv1M},
          std::pair{"BM_MariaExportTableCsv1M", &zv::app::BM_MariaExportTableCsv1M},
          std::pair{"BM_MariaTableStructure", &zv::app::BM_MariaTableStructure},
          std::pair{"BM_MariaCliCsv1M", &zv::app::BM_MariaCliCsv1M}}) {
      // The same name is registered again in every round. Benchmarks run in registration order by
      // default, which is what makes the roads alternate, and Iterations(1) stops the library from
      // choosing its own repeat count.
      benchmark::RegisterBenchmark(name, road)->Unit(benchmark::kMillisecond)->Iterations(1);
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // Calling bench() here builds the fixture if a filter kept every benchmark from running.
  std::printf("\nMedians of %d runs (every run in brackets), %d other MariaDB tables:\n",
              zv::app::kRuns, zv::app::bench().tables);
  // The names must match those given to timed() letter for letter, or the line prints as skipped.
  // Goals are upper limits on the ratio: with a query export of 2.00 s, the table export may take
  // 2.10 s and reading the structure 0.10 s.
  zv::app::report("sqlite export", "sqlite3 -csv", 1.3);
  zv::app::report("mariadb query export", "mariadb --quick -B", 1.3);
  zv::app::report("mariadb table export", "mariadb query export", 1.05);
  zv::app::report("mariadb table structure", "mariadb query export", 0.05);
  benchmark::Shutdown();
  // A missed goal shows only in the printed text; the exit code stays 0.
  return 0;
}
