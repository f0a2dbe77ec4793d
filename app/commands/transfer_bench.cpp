// What the transfer jobs cost over the server's own bulk paths, on the
// PostgreSQL named by ZV_PG_*, with the peak resident memory of each:
// - CSV export of 1M rows (export_data) against COPY ... TO STDOUT into a file,
//   of four columns and of eight of the common types;
// - CSV import of the same rows (import_data) against COPY ... FROM STDIN;
// - CSV import of the eight-column rows with the window's defaults (250 rows
//   a statement, one transaction, nothing skipped) against psql's \copy, and
//   against its floor: the same statements sent pipelined on libpq alone,
//   with each run's time split into the client's CPU and the server
//   backend's time on a core, waiting for one and idle;
// - XLSX export of the same rows against a bare libxlsxwriter constant-memory loop;
// - CSV export of 10M rows, whose peak memory must stay that of the 1M export.
// Peak memory is the process's high-water mark, reset before each benchmark.
// The CSV exports and the import also run through the real binary in serve
// mode (export_data and import_data over one kept-alive connection, with the
// keyring peer holding the saved password), with the server's high-water mark.
// The exports take five turns beside their COPY and the imports three; the
// end prints every run, the medians and the ratio, and where each export's
// CPU went (ours, in process or the served binary, and the server's).

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <libpq-fe.h>
#include <xlsxwriter.h>
#include <nlohmann/json.hpp>

#include "app/args.h"
#include "app/commands/backup.h"
#include "app/commands/pg_bench_peer.h"
#include "app/commands/transfer.h"
#include "app/state.h"
#include "testing/serve_client.h"

namespace zv::app {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr int kRows = 1'000'000;
constexpr int kBigRows = 10'000'000;
// Turns of each road beside its anchor: the exports, quick and noisy, take
// five; the imports three.
constexpr int kExportRuns = 5;
constexpr int kImportRuns = 3;

// Each road's run times in seconds, by benchmark, for the closing table.
std::map<std::string, std::vector<double>>& runs() {
  static std::map<std::string, std::vector<double>> r;
  return r;
}

// Fields of /proc/<pid>/stat after the command's closing parenthesis, the
// first (the state) at index 0; empty when unread.
std::vector<std::string> stat_fields(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(stat.substr(close + 2));
  std::vector<std::string> out;
  for (std::string field; rest >> field;) out.push_back(std::move(field));
  return out;
}

// The sum of the stat fields at `first` and the one after, in clock ticks,
// as seconds.
double stat_seconds(pid_t pid, std::size_t first) {
  const std::vector<std::string> f = stat_fields(pid);
  if (f.size() <= first + 1) return 0;
  return (std::stod(f[first]) + std::stod(f[first + 1])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The CPU seconds a process has used so far, all its threads (utime and
// stime); 0 when unread.
double cpu_seconds(pid_t pid) { return stat_seconds(pid, 11); }

// The CPU seconds of a process's children that have ended and been waited
// for (cutime and cstime): how the postmaster keeps the account of backends
// that are gone.
double reaped_seconds(pid_t pid) { return stat_seconds(pid, 13); }

// A process's parent; 0 when unread.
pid_t parent_of(pid_t pid) {
  const std::vector<std::string> f = stat_fields(pid);
  return f.size() > 1 ? static_cast<pid_t>(std::stoi(f[1])) : 0;
}

// A process's children, as the kernel lists them.
std::vector<int> children_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<int> out;
  for (int child = 0; in >> child;) out.push_back(child);
  return out;
}

// A process's time on a core and waiting in the run queue for one, in
// seconds, from the scheduler's own account; zeros when unread.
struct SchedTimes {
  double on_cpu = 0, waiting = 0;
};
SchedTimes sched_times(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  double on_ns = 0, wait_ns = 0;
  if (!(in >> on_ns >> wait_ns)) return {};
  return {on_ns / 1e9, wait_ns / 1e9};
}

// The scheduler's times of each of the server's processes (backends and its
// own workers), by pid, as pg_stat_activity lists them.
std::map<int, SchedTimes> server_times(const bench::PgConn& pq) {
  std::map<int, SchedTimes> out;
  PGresult* r = PQexec(pq.c, "select pid from pg_stat_activity");
  if (PQresultStatus(r) == PGRES_TUPLES_OK) {
    for (int i = 0; i < PQntuples(r); ++i) {
      const int pid = std::atoi(PQgetvalue(r, i, 0));
      out[pid] = sched_times(pid);
    }
  }
  PQclear(r);
  return out;
}

// Where one run's time went: the client's CPU (this process or the served
// one), the server's in all, of it the part of backends that ended within
// the run (an export's own connection), and its busiest process's still
// running, which bounds the rate of a road that one backend serves, with the
// time that process waited for a core. Whatever of the wall time is left
// beyond those two, the busiest process spent idle: waiting for the client,
// or for I/O.
struct CpuSplit {
  double client = 0, server = 0, ended = 0, busiest = 0, busiest_waiting = 0;
};
std::map<std::string, std::vector<CpuSplit>>& cpu_runs() {
  static std::map<std::string, std::vector<CpuSplit>> r;
  return r;
}

// The postmaster of the bench's connection; 0 when unread.
pid_t postmaster_of(const bench::PgConn& pq) { return parent_of(PQbackendPID(pq.c)); }

// Notes the CPU of one run, from its construction to `done`.
class CpuMeter {
 public:
  CpuMeter(std::string name, const bench::PgConn& pq, pid_t client)
      : name_(std::move(name)),
        pq_(pq),
        client_(client),
        postmaster_(postmaster_of(pq)),
        client0_(cpu_seconds(client)),
        server0_(server_times(pq)),
        children0_(children_of(postmaster_)),
        reaped0_(reaped_seconds(postmaster_)) {}
  void done() {
    CpuSplit split;
    split.client = cpu_seconds(client_) - client0_;
    const std::map<int, SchedTimes> now_times = settled();
    for (const auto& [pid, now] : now_times) {
      const auto before = server0_.find(pid);
      const SchedTimes then = before == server0_.end() ? SchedTimes{} : before->second;
      const double used = now.on_cpu - then.on_cpu;
      split.server += used;
      if (used > split.busiest) {
        split.busiest = used;
        split.busiest_waiting = now.waiting - then.waiting;
      }
    }
    split.ended = reaped_seconds(postmaster_) - reaped0_;
    split.server += split.ended;
    cpu_runs()[name_].push_back(split);
  }

 private:
  // The server's processes once every backend started within the run has
  // either ended and been waited for, or is still listed as running: a
  // closed connection's backend takes a moment to go. Bounded, so that a
  // stuck one costs the account, not the run.
  std::map<int, SchedTimes> settled() const {
    std::map<int, SchedTimes> listed = server_times(pq_);
    for (int tries = 0; tries < 2000; ++tries) {
      bool pending = false;
      for (int child : children_of(postmaster_)) {
        pending = pending || (std::ranges::find(children0_, child) == children0_.end() &&
                              !listed.contains(child));
      }
      if (!pending) break;
      usleep(1000);
      listed = server_times(pq_);
    }
    return listed;
  }

  std::string name_;
  const bench::PgConn& pq_;
  pid_t client_;
  pid_t postmaster_;
  double client0_;
  std::map<int, SchedTimes> server0_;
  std::vector<int> children0_;
  double reaped0_;
};

// Notes one run's wall time from its construction to `done`.
class RunTimer {
 public:
  explicit RunTimer(std::string name)
      : name_(std::move(name)), t0_(std::chrono::steady_clock::now()) {}
  void done() {
    runs()[name_].push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count());
  }

 private:
  std::string name_;
  std::chrono::steady_clock::time_point t0_;
};

// The high-water mark of resident memory since the last reset, in MiB.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }
double peak_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

struct Bench {
  bench::PgBenchPeer peer;
  std::shared_ptr<SessionEntry>& entry = peer.entry;
  const bench::PgConn& pq = peer.pq;
  const std::string& database = peer.database;
  const std::string& pg_password = peer.password;
  TransferEnv env;
  std::string dir;
  std::string error;

  Bench() {
    if (!peer.error.empty()) {
      error = peer.error;
      return;
    }
    peer.saved.config = *peer.config;
    char tmpl[] = "/tmp/zv-xfer-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      error = "no temporary folder";
      return;
    }
    dir = tmpl;
    env.state = &peer.state;
    env.saved_connection = [this](const std::string&) -> core::Result<store::ConnectionSummary> {
      return peer.saved;
    };
    env.settings = []() -> core::Result<Settings> { return Settings{}; };
    env.work_dir = dir;
    env.private_dir = dir + "/private";
    env.tool_password =
        [this](const store::ConnectionSummary&) -> core::Result<std::optional<std::string>> {
      return std::optional<std::string>(pg_password);
    };
    const std::string shape = " (id integer primary key, name text, qty integer, note text)";
    if (!pq.exec("drop table if exists zv_bench_xfer, zv_bench_xfer_in, zv_bench_xfer_big, "
                 "zv_bench_xfer8, zv_bench_xfer8_in") ||
        !pq.exec("create table zv_bench_xfer" + shape) ||
        !pq.exec("insert into zv_bench_xfer select g, 'name ' || g, g % 1000, md5(g::text) from "
                 "generate_series(1, " +
                 std::to_string(kRows) + ") g") ||
        !pq.exec("create table zv_bench_xfer_in" + shape) ||
        !pq.exec("create table zv_bench_xfer8 as select g as id, 'name ' || g as name, repeat('x', "
                 "g % 20) as note, "
                 "(g * 1.25)::numeric(14,2) as amount, g % 1000 as qty, timestamptz '2024-01-01 "
                 "00:00:00+00' + g * "
                 "interval '1 second' as at, g % 2 = 0 as flag, md5(g::text) as hash from "
                 "generate_series(1, " +
                 std::to_string(kRows) + ") g") ||
        !pq.exec("create table zv_bench_xfer8_in (like zv_bench_xfer8)")) {
      error = "cannot create the bench tables";
    }
  }
  Bench(const Bench&) = delete;
  Bench& operator=(const Bench&) = delete;
  ~Bench() {
    if (pq.c)
      pq.exec(
          "drop table if exists zv_bench_xfer, zv_bench_xfer_in, zv_bench_xfer_big, "
          "zv_bench_xfer8, zv_bench_xfer8_in");
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }

  json object(const std::string& name) const {
    return {{"kind", "table"}, {"database", database}, {"schema", "public"}, {"name", name}};
  }
  Reply call(Reply (*body)(TransferEnv&, const Args&), std::string_view name, const json& args) {
    ArgBody b = ArgBody::from_json_text(args.dump());
    Args a(name, b);
    return body(env, a);
  }
  std::string file(const char* name) const { return dir + "/" + name; }
  void export_table(benchmark::State& st, const std::string& table, const char* format,
                    const char* name, int rows) {
    const json args = {{"sessionId", "pg"},
                       {"source", {{"type", "table"}, {"object", object(table)}}},
                       {"format", format},
                       {"path", file(name)},
                       {"jobId", "bench"}};
    reset_peak();
    for (auto _ : st) {
      CpuMeter cpu(name, pq, getpid());
      RunTimer timer(name);
      Reply r = call(export_data_in, "export_data", args);
      if (!r.ok) return st.SkipWithError(r.json.c_str());
      timer.done();
      cpu.done();
    }
    st.counters["peak_rss_MiB"] = peak_mib();
    st.counters["file_MiB"] = static_cast<double>(fs::file_size(file(name))) / (1024.0 * 1024.0);
    st.SetItemsProcessed(st.iterations() * rows);
  }
};

Bench& bench() {
  static Bench b;
  return b;
}

void BM_ExportCsv1M(benchmark::State& st) {
  Bench& b = bench();
  if (!b.error.empty()) return st.SkipWithError(b.error.c_str());
  b.export_table(st, "zv_bench_xfer", "csv", "export.csv", kRows);
}

void BM_ExportCsv8Columns1M(benchmark::State& st) {
  Bench& b = bench();
  if (!b.error.empty()) return st.SkipWithError(b.error.c_str());
  b.export_table(st, "zv_bench_xfer8", "csv", "export8.csv", kRows);
}

void copy_to_file(benchmark::State& st, const std::string& table) {
  Bench& b = bench();
  if (!b.error.empty()) return st.SkipWithError(b.error.c_str());
  reset_peak();
  for (auto _ : st) {
    CpuMeter cpu("copy " + table + " to", b.pq, getpid());
    RunTimer timer("copy " + table + " to");
    std::FILE* out = std::fopen(b.file("copy.csv").c_str(), "wb");
    PGresult* r =
        PQexec(b.pq.c, ("copy " + table + " to stdout with (format csv, header)").c_str());
    const bool copying = PQresultStatus(r) == PGRES_COPY_OUT;
    PQclear(r);
    if (!copying) return st.SkipWithError("COPY did not start");
    char* line = nullptr;
    int n = 0;
    while ((n = PQgetCopyData(b.pq.c, &line, 0)) > 0) {
      std::fwrite(line, 1, static_cast<std::size_t>(n), out);
      PQfreemem(line);
    }
    PQclear(PQgetResult(b.pq.c));
    std::fclose(out);
    timer.done();
    cpu.done();
  }
  st.counters["peak_rss_MiB"] = peak_mib();
  st.SetItemsProcessed(st.iterations() * kRows);
}
void BM_CopyToFile1M(benchmark::State& st) { copy_to_file(st, "zv_bench_xfer"); }
void BM_CopyToFile8Columns1M(benchmark::State& st) { copy_to_file(st, "zv_bench_xfer8"); }

// The file both imports read, made by an export when missing; "" after a
// failure, whose answer goes to `why`.
std::string import_file(Bench& b, std::string& why, const char* name = "import.csv",
                        const char* table = "zv_bench_xfer") {
  const std::string path = b.file(name);
  if (!fs::exists(path)) {
    Reply r = b.call(export_data_in, "export_data",
                     {{"sessionId", "pg"},
                      {"source", {{"type", "table"}, {"object", b.object(table)}}},
                      {"format", "csv"},
                      {"path", path},
                      {"jobId", "bench"}});
    if (!r.ok) {
      why = r.json;
      return "";
    }
  }
  return path;
}

// import_data's arguments for `path` and the session `session_id`.
json import_args(const Bench& b, const std::string& session_id, const std::string& path) {
  json mapping = json::array();
  int i = 0;
  for (const char* c : {"id", "name", "qty", "note"})
    mapping.push_back({{"column", c}, {"field", i++}});
  return {{"sessionId", session_id},
          {"object", b.object("zv_bench_xfer_in")},
          {"source", {{"type", "csv"}, {"path", path}, {"options", json::object()}}},
          {"mapping", mapping},
          {"options", {{"batch_rows", 1000}}},
          {"jobId", "bench"}};
}

void BM_ImportCsv1M(benchmark::State& st) {
  Bench& b = bench();
  if (!b.error.empty()) return st.SkipWithError(b.error.c_str());
  std::string why;
  const std::string path = import_file(b, why);
  if (path.empty()) return st.SkipWithError(why.c_str());
  const json args = import_args(b, "pg", path);
  reset_peak();
  for (auto _ : st) {
    st.PauseTiming();
    b.pq.exec("truncate zv_bench_xfer_in");
    st.ResumeTiming();
    RunTimer timer("import");
    Reply r = b.call(import_data_in, "import_data", args);
    if (!r.ok || json::parse(r.json)["value"]["rows"] != kRows)
      return st.SkipWithError(r.json.c_str());
    timer.done();
  }
  st.counters["peak_rss_MiB"] = peak_mib();
  st.SetItemsProcessed(st.iterations() * kRows);
}

void BM_CopyFromFile1M(benchmark::State& st) {
  Bench& b = bench();
  if (!b.error.empty()) return st.SkipWithError(b.error.c_str());
  const std::string path = b.file("import.csv");
  if (!fs::exists(path)) return st.SkipWithError("run BM_ImportCsv1M first");
  reset_peak();
  for (auto _ : st) {
    st.PauseTiming();
    b.pq.exec("truncate zv_bench_xfer_in");
    st.ResumeTiming();
    RunTimer timer("copy from");
    PGresult* r = PQexec(b.pq.c, "copy zv_bench_xfer_in from stdin with (format csv, header)");
    const bool copying = PQresultStatus(r) == PGRES_COPY_IN;
    PQclear(r);
    if (!copying) return st.SkipWithError("COPY did not start");
    const int fd = ::open(path.c_str(), O_RDONLY);
    char buf[262144];
    ssize_t n = 0;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) PQputCopyData(b.pq.c, buf, static_cast<int>(n));
    ::close(fd);
    PQputCopyEnd(b.pq.c, nullptr);
    PGresult* done = PQgetResult(b.pq.c);
    const bool ok = PQresultStatus(done) == PGRES_COMMAND_OK;
    PQclear(done);
    if (!ok) return st.SkipWithError("COPY failed");
    timer.done();
  }
  st.counters["peak_rss_MiB"] = peak_mib();
  st.SetItemsProcessed(st.iterations() * kRows);
}

// The columns of the eight-column table, in the file's order.
constexpr const char* kColumns8[] = {"id", "name", "note", "amount", "qty", "at", "flag", "hash"};

// import_data's arguments for the eight-column file with the import window's
// own defaults: 250 rows a statement, one transaction, invalid rows refused.
json import8_args(const Bench& b, const std::string& session_id, const std::string& path) {
  json mapping = json::array();
  int i = 0;
  for (const char* c : kColumns8) mapping.push_back({{"column", c}, {"field", i++}});
  return {{"sessionId", session_id},
          {"object", b.object("zv_bench_xfer8_in")},
          {"source", {{"type", "csv"}, {"path", path}, {"options", json::object()}}},
          {"mapping", mapping},
          {"options", {{"batch_rows", 250}, {"commit_rows", 0}, {"skip_invalid", false}}},
          {"jobId", "bench"}};
}

void BM_ImportCsv8ColumnsDefaults1M(benchmark::State& st) {
  Bench& b = bench();
  if (!b.error.empty()) return st.SkipWithError(b.error.c_str());
  std::string why;
  const std::string path = import_file(b, why, "import8.csv", "zv_bench_xfer8");
  if (path.empty()) return st.SkipWithError(why.c_str());
  const json args = import8_args(b, "pg", path);
  reset_peak();
  for (auto _ : st) {
    st.PauseTiming();
    b.pq.exec("truncate zv_bench_xfer8_in");
    st.ResumeTiming();
    CpuMeter cpu("import8 defaults", b.pq, getpid());
    RunTimer timer("import8 defaults");
    Reply r = b.call(import_data_in, "import_data", args);
    if (!r.ok || json::parse(r.json)["value"]["rows"] != kRows)
      return st.SkipWithError(r.json.c_str());
    timer.done();
    cpu.done();
  }
  st.counters["peak_rss_MiB"] = peak_mib();
  st.SetItemsProcessed(st.iterations() * kRows);
}

// The anchor of the eight-column import: psql's own \copy of the same file,
// the whole command timed (its start and connect included).
void BM_PsqlCopy8Columns1M(benchmark::State& st) {
  Bench& b = bench();
  if (!b.error.empty()) return st.SkipWithError(b.error.c_str());
  const std::string path = b.file("import8.csv");
  if (!fs::exists(path)) return st.SkipWithError("run BM_ImportCsv8ColumnsDefaults1M first");
  // The password goes in the environment, never on the command line.
  setenv("PGPASSWORD", b.pg_password.c_str(), 1);
  const std::string command = fmt::format(
      "psql -X -q -v ON_ERROR_STOP=1 "
      "\"host={} port={} user={} dbname={} sslmode=verify-full sslrootcert={}\" "
      "-c \"\\copy zv_bench_xfer8_in from '{}' with (format csv, header)\" >/dev/null",
      bench::env_or_null("ZV_PG_HOST"), bench::env_or_null("ZV_PG_PORT"),
      bench::env_or_null("ZV_PG_USER"), b.database, bench::env_or_null("ZV_PG_CA"), path);
  for (auto _ : st) {
    st.PauseTiming();
    b.pq.exec("truncate zv_bench_xfer8_in");
    st.ResumeTiming();
    RunTimer timer("psql \\copy 8");
    if (std::system(command.c_str()) != 0) return st.SkipWithError("psql \\copy failed");
    timer.done();
  }
  unsetenv("PGPASSWORD");
  st.SetItemsProcessed(st.iterations() * kRows);
}

// The real binary in serve mode with the bench database saved and connected,
// started once for the run; nullptr with `why` when it cannot be.
zv::testing::ServedSession* served(Bench& b, std::string& why) {
  static std::unique_ptr<zv::testing::ServedSession> s;
  if (!s) {
    s = std::make_unique<zv::testing::ServedSession>(zv::testing::ServedSession::SavedConnection{
        .name = "transfer bench", .config = *b.peer.config, .password = b.pg_password});
  }
  why = s->error();
  return why.empty() ? s.get() : nullptr;
}

// `args` without its session id, as the inside of the argument object that
// ServedSession::call completes with the served one.
std::string served_args(json args) {
  args.erase("sessionId");
  const std::string text = args.dump();
  return text.substr(1, text.size() - 2);
}

// One export through serve mode, beside the in-process one of the same round.
void served_export(benchmark::State& st, const std::string& table, const std::string& name) {
  Bench& b = bench();
  if (!b.error.empty()) return st.SkipWithError(b.error.c_str());
  std::string why;
  zv::testing::ServedSession* s = served(b, why);
  if (!s) return st.SkipWithError(why.c_str());
  const std::string args =
      served_args({{"source", {{"type", "table"}, {"object", b.object(table)}}},
                   {"format", "csv"},
                   {"path", b.file(name.c_str())},
                   {"jobId", "bench"}});
  for (auto _ : st) {
    s->reset_server_peak();
    CpuMeter cpu(name + ", serve", b.pq, s->pid());
    RunTimer timer(name + ", serve");
    const auto [status, body] = s->call("export_data", args);
    const json answer = json::parse(body, nullptr, false);
    if (status != 200u || !answer.is_object() || answer.value("rows", 0) != kRows)
      return st.SkipWithError(body.c_str());
    timer.done();
    cpu.done();
  }
  st.counters["server_peak_rss_MiB"] = s->server_peak_mib();
  st.counters["file_MiB"] =
      static_cast<double>(fs::file_size(b.file(name.c_str()))) / (1024.0 * 1024.0);
  st.SetItemsProcessed(st.iterations() * kRows);
}
void BM_ExportCsv1MServe(benchmark::State& st) {
  served_export(st, "zv_bench_xfer", "export-serve.csv");
}
void BM_ExportCsv8Columns1MServe(benchmark::State& st) {
  served_export(st, "zv_bench_xfer8", "export8-serve.csv");
}

void BM_ImportCsv1MServe(benchmark::State& st) {
  Bench& b = bench();
  if (!b.error.empty()) return st.SkipWithError(b.error.c_str());
  std::string why;
  zv::testing::ServedSession* s = served(b, why);
  if (!s) return st.SkipWithError(why.c_str());
  const std::string path = import_file(b, why);
  if (path.empty()) return st.SkipWithError(why.c_str());
  const std::string args = served_args(import_args(b, "", path));
  for (auto _ : st) {
    st.PauseTiming();
    b.pq.exec("truncate zv_bench_xfer_in");
    st.ResumeTiming();
    s->reset_server_peak();
    RunTimer timer("import, serve");
    const auto [status, body] = s->call("import_data", args);
    json answer = json::parse(body, nullptr, false);
    if (status != 200u || !answer.is_object() || answer.value("status", "") != "done" ||
        answer["value"]["rows"] != kRows)
      return st.SkipWithError(body.c_str());
    timer.done();
  }
  st.counters["server_peak_rss_MiB"] = s->server_peak_mib();
  st.SetItemsProcessed(st.iterations() * kRows);
}

void BM_ImportCsv8ColumnsDefaults1MServe(benchmark::State& st) {
  Bench& b = bench();
  if (!b.error.empty()) return st.SkipWithError(b.error.c_str());
  std::string why;
  zv::testing::ServedSession* s = served(b, why);
  if (!s) return st.SkipWithError(why.c_str());
  const std::string path = import_file(b, why, "import8.csv", "zv_bench_xfer8");
  if (path.empty()) return st.SkipWithError(why.c_str());
  const std::string args = served_args(import8_args(b, "", path));
  for (auto _ : st) {
    st.PauseTiming();
    b.pq.exec("truncate zv_bench_xfer8_in");
    st.ResumeTiming();
    s->reset_server_peak();
    CpuMeter cpu("import8 defaults, serve", b.pq, s->pid());
    RunTimer timer("import8 defaults, serve");
    const auto [status, body] = s->call("import_data", args);
    json answer = json::parse(body, nullptr, false);
    if (status != 200u || !answer.is_object() || answer.value("status", "") != "done" ||
        answer["value"]["rows"] != kRows)
      return st.SkipWithError(body.c_str());
    timer.done();
    cpu.done();
  }
  st.counters["server_peak_rss_MiB"] = s->server_peak_mib();
  st.SetItemsProcessed(st.iterations() * kRows);
}

// The floor of the import's road on this server: the same statement of 1000
// rows, prepared once and run 1000 times in one transaction on libpq alone,
// its values made in memory rather than read from a file.
void BM_PreparedInsertFloor1M(benchmark::State& st) {
  Bench& b = bench();
  if (!b.error.empty()) return st.SkipWithError(b.error.c_str());
  constexpr int kPer = 1000;
  std::string text = "insert into zv_bench_xfer_in (id, name, qty, note) values ";
  for (int r = 0; r < kPer; ++r) {
    text += fmt::format("{}(${}::integer, ${}::text, ${}::integer, ${}::text)", r == 0 ? "" : ", ",
                        4 * r + 1, 4 * r + 2, 4 * r + 3, 4 * r + 4);
  }
  PGresult* prepared = PQprepare(b.pq.c, "zv_bench_floor", text.c_str(), 4 * kPer, nullptr);
  const bool ready = PQresultStatus(prepared) == PGRES_COMMAND_OK;
  PQclear(prepared);
  if (!ready) return st.SkipWithError("PREPARE failed");
  std::vector<std::string> values(4 * kPer);
  std::vector<const char*> pointers(4 * kPer);
  for (auto _ : st) {
    st.PauseTiming();
    b.pq.exec("truncate zv_bench_xfer_in");
    st.ResumeTiming();
    RunTimer timer("prepared insert");
    b.pq.exec("begin");
    for (int batch = 0; batch < kRows / kPer; ++batch) {
      for (int r = 0; r < kPer; ++r) {
        const int g = batch * kPer + r + 1;
        values[4 * r] = std::to_string(g);
        values[4 * r + 1] = "name " + std::to_string(g);
        values[4 * r + 2] = std::to_string(g % 1000);
        values[4 * r + 3] =
            fmt::format("{:032x}", static_cast<unsigned long long>(g) * 2654435761ull);
      }
      for (std::size_t i = 0; i < values.size(); ++i) pointers[i] = values[i].c_str();
      PGresult* r =
          PQexecPrepared(b.pq.c, "zv_bench_floor", 4 * kPer, pointers.data(), nullptr, nullptr, 0);
      const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
      PQclear(r);
      if (!ok) return st.SkipWithError("INSERT failed");
    }
    b.pq.exec("commit");
    timer.done();
  }
  b.pq.exec("deallocate zv_bench_floor");
  st.SetItemsProcessed(st.iterations() * kRows);
}

// Prepares, as `name`, `text` followed by `rows` rows of placeholders, each
// value sent as text and cast to its column's type in `types`: the statement
// of the eight-column floors.
bool prepare_floor8(const bench::PgConn& pq, const char* name, std::string text, int rows,
                    std::initializer_list<const char*> types) {
  const int columns = static_cast<int>(types.size());
  for (int r = 0; r < rows; ++r) {
    text += r == 0 ? "(" : ", (";
    int c = 0;
    for (const char* type : types) {
      text += fmt::format("{}${}::text::{}", c == 0 ? "" : ", ", columns * r + c + 1, type);
      ++c;
    }
    text += ")";
  }
  PGresult* prepared = PQprepare(pq.c, name, text.c_str(), columns * rows, nullptr);
  const bool ready = PQresultStatus(prepared) == PGRES_COMMAND_OK;
  PQclear(prepared);
  return ready;
}

// Times `insert` once an iteration, in one transaction on an emptied
// zv_bench_xfer8_in, as `label`; `insert` answers why it failed, or null. The
// prepared statement `name` is dropped at the end.
template <class Insert>
void run_floor8(benchmark::State& st, Bench& b, const char* label, const char* name,
                Insert insert) {
  for (auto _ : st) {
    st.PauseTiming();
    b.pq.exec("truncate zv_bench_xfer8_in");
    st.ResumeTiming();
    CpuMeter cpu(label, b.pq, getpid());
    RunTimer timer(label);
    b.pq.exec("begin");
    if (const char* why = insert()) return st.SkipWithError(why);
    b.pq.exec("commit");
    timer.done();
    cpu.done();
  }
  b.pq.exec(fmt::format("deallocate {}", name));
  st.SetItemsProcessed(st.iterations() * kRows);
}

// The floor of the import's road with the window's defaults: the same
// eight-column statement of 250 rows with the engine's placeholders,
// prepared once and run 4000 times in one transaction, one at a time, on
// libpq alone, its values made in memory rather than read from a file.
void BM_PreparedInsert8Floor1M(benchmark::State& st) {
  Bench& b = bench();
  if (!b.error.empty()) return st.SkipWithError(b.error.c_str());
  constexpr int kPer = 250;
  constexpr int kCols = 8;
  if (!prepare_floor8(
          b.pq, "zv_bench_floor8",
          "insert into zv_bench_xfer8_in (id, name, note, amount, qty, at, flag, hash) "
          "values ",
          kPer,
          {"integer", "text", "text", "numeric", "integer", "timestamptz", "boolean", "text"}))
    return st.SkipWithError("PREPARE failed");
  std::vector<std::string> values(kCols * kPer);
  std::vector<const char*> pointers(kCols * kPer);
  run_floor8(st, b, "prepared insert 8", "zv_bench_floor8", [&]() -> const char* {
    for (int batch = 0; batch < kRows / kPer; ++batch) {
      for (int r = 0; r < kPer; ++r) {
        const int g = batch * kPer + r + 1;
        std::string* v = &values[kCols * r];
        v[0] = std::to_string(g);
        v[1] = "name " + std::to_string(g);
        v[2] = std::string(static_cast<std::size_t>(g % 20), 'x');
        v[3] = fmt::format("{:.2f}", g * 1.25);
        v[4] = std::to_string(g % 1000);
        v[5] = fmt::format("2024-01-01 00:00:00+00");
        v[6] = g % 2 == 0 ? "t" : "f";
        v[7] = fmt::format("{:032x}", static_cast<unsigned long long>(g) * 2654435761ull);
      }
      for (std::size_t i = 0; i < values.size(); ++i) pointers[i] = values[i].c_str();
      PGresult* r = PQexecPrepared(b.pq.c, "zv_bench_floor8", kCols * kPer, pointers.data(),
                                   nullptr, nullptr, 0);
      const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
      PQclear(r);
      if (!ok) return "INSERT failed";
    }
    return nullptr;
  });
}

// The floor of the import's own road with the window's defaults: the very
// statements the import sends (its text, 250 rows each, the file's values),
// prepared once and sent pipelined with a sync after each, as the engine
// sends them, in one transaction, on libpq alone. The file is read into
// memory first, so that nothing but the statements is timed: what is left
// is the server's work on them, which no client can go below.
void BM_PipelinedInsert8Floor1M(benchmark::State& st) {
  Bench& b = bench();
  if (!b.error.empty()) return st.SkipWithError(b.error.c_str());
  constexpr int kPer = 250;
  constexpr int kCols = 8;
  std::ifstream in(b.file("import8.csv"), std::ios::binary);
  if (!in) return st.SkipWithError("run BM_ImportCsv8ColumnsDefaults1M first");
  // The export writes these rows without quotes but for the empty note,
  // written "" apart from NULL: each comma and line end becomes the end of a
  // value, in place.
  std::string cells((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<const char*> pointers;
  pointers.reserve(static_cast<std::size_t>(kRows) * kCols);
  std::size_t at = cells.find('\n');
  if (at == std::string::npos) return st.SkipWithError("the file has no rows");
  for (std::size_t from = at + 1; from < cells.size(); from = at + 1) {
    at = cells.find_first_of(",\n\"", from);
    if (at != std::string::npos && at == from && cells.compare(at, 2, "\"\"") == 0) {
      cells[at] = '\0';
      at += 2;
    }
    if (at >= cells.size() || cells[at] == '"')
      return st.SkipWithError("a row of the file is not plain");
    cells[at] = '\0';
    pointers.push_back(cells.data() + from);
  }
  if (pointers.size() != static_cast<std::size_t>(kRows) * kCols)
    return st.SkipWithError("the file does not hold the bench's rows");
  if (!prepare_floor8(b.pq, "zv_bench_pipe8",
                      "INSERT INTO \"public\".\"zv_bench_xfer8_in\" (\"id\", \"name\", \"note\", "
                      "\"amount\", \"qty\", \"at\", \"flag\", \"hash\") VALUES ",
                      kPer,
                      {"integer", "text", "text", "numeric(14,2)", "integer",
                       "timestamp with time zone", "boolean", "text"}))
    return st.SkipWithError("PREPARE failed");
  // As many statements in flight as the engine allows.
  constexpr int kInFlight = 16;
  run_floor8(st, b, "pipelined insert 8", "zv_bench_pipe8", [&]() -> const char* {
    bool ok = PQenterPipelineMode(b.pq.c) == 1;
    int sent = 0, answered = 0;
    // Reads one statement's answer: its result, the null after it, its sync.
    auto answer = [&] {
      PGresult* r = PQgetResult(b.pq.c);
      ok = ok && PQresultStatus(r) == PGRES_COMMAND_OK;
      PQclear(r);
      PQclear(PQgetResult(b.pq.c));
      r = PQgetResult(b.pq.c);
      ok = ok && PQresultStatus(r) == PGRES_PIPELINE_SYNC;
      PQclear(r);
      ++answered;
    };
    while (ok && sent < kRows / kPer) {
      if (sent - answered >= kInFlight) {
        answer();
        continue;
      }
      ok = PQsendQueryPrepared(b.pq.c, "zv_bench_pipe8", kCols * kPer,
                               pointers.data() + static_cast<std::size_t>(sent) * kPer * kCols,
                               nullptr, nullptr, 0) == 1 &&
           PQpipelineSync(b.pq.c) == 1;
      ++sent;
    }
    while (ok && answered < sent) answer();
    ok = ok && PQexitPipelineMode(b.pq.c) == 1;
    return ok ? nullptr : "the pipelined INSERT failed";
  });
}

void BM_ExportXlsx1M(benchmark::State& st) {
  Bench& b = bench();
  if (!b.error.empty()) return st.SkipWithError(b.error.c_str());
  b.export_table(st, "zv_bench_xfer", "xlsx", "export.xlsx", kRows);
}
BENCHMARK(BM_ExportXlsx1M)->Unit(benchmark::kMillisecond)->Iterations(1);

// The library alone: the same cells, made in place, in constant-memory mode.
void BM_BareXlsxLoop1M(benchmark::State& st) {
  Bench& b = bench();
  if (!b.error.empty()) return st.SkipWithError(b.error.c_str());
  reset_peak();
  for (auto _ : st) {
    lxw_workbook_options opts{};
    opts.constant_memory = LXW_TRUE;
    opts.tmpdir = b.dir.data();
    lxw_workbook* wb = workbook_new_opt(b.file("bare.xlsx").c_str(), &opts);
    lxw_worksheet* ws = workbook_add_worksheet(wb, nullptr);
    const char* header[] = {"id", "name", "qty", "note"};
    for (lxw_col_t c = 0; c < 4; ++c) worksheet_write_string(ws, 0, c, header[c], nullptr);
    for (lxw_row_t r = 1; r <= static_cast<lxw_row_t>(kRows); ++r) {
      const std::string name = "name " + std::to_string(r);
      const std::string note = std::to_string(r * 2654435761u);
      worksheet_write_number(ws, r, 0, r, nullptr);
      worksheet_write_string(ws, r, 1, name.c_str(), nullptr);
      worksheet_write_number(ws, r, 2, r % 1000, nullptr);
      worksheet_write_string(ws, r, 3, note.c_str(), nullptr);
    }
    if (workbook_close(wb) != LXW_NO_ERROR) return st.SkipWithError("workbook_close failed");
  }
  st.counters["peak_rss_MiB"] = peak_mib();
  st.SetItemsProcessed(st.iterations() * kRows);
}
BENCHMARK(BM_BareXlsxLoop1M)->Unit(benchmark::kMillisecond)->Iterations(1);

// backup_database (discovery, the runner, the partial file) against the same pg_dump run directly.
void BM_BackupDatabase1M(benchmark::State& st) {
  Bench& b = bench();
  if (!b.error.empty()) return st.SkipWithError(b.error.c_str());
  const json args = {
      {"sessionId", "pg"},
      {"options",
       {{"format", "custom"}, {"database", b.database}, {"tables", {"public.zv_bench_xfer"}}}},
      {"path", b.file("bench.dump")},
      {"jobId", "bench"}};
  reset_peak();
  for (auto _ : st) {
    Reply r = b.call(backup_database_in, "backup_database", args);
    if (!r.ok) return st.SkipWithError(r.json.c_str());
  }
  st.counters["peak_rss_MiB"] = peak_mib();
  st.counters["file_MiB"] =
      static_cast<double>(fs::file_size(b.file("bench.dump"))) / (1024.0 * 1024.0);
}
BENCHMARK(BM_BackupDatabase1M)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_PgDumpDirect1M(benchmark::State& st) {
  Bench& b = bench();
  if (!b.error.empty()) return st.SkipWithError(b.error.c_str());
  // The password goes in the environment, never on the command line.
  setenv("PGPASSWORD", b.pg_password.c_str(), 1);
  const std::string command = fmt::format(
      "pg_dump --format=c --table=public.zv_bench_xfer --file='{}' "
      "\"host={} port={} user={} dbname={} sslmode=verify-full sslrootcert={}\"",
      b.file("direct.dump"), bench::env_or_null("ZV_PG_HOST"), bench::env_or_null("ZV_PG_PORT"),
      bench::env_or_null("ZV_PG_USER"), b.database, bench::env_or_null("ZV_PG_CA"));
  for (auto _ : st) {
    if (std::system(command.c_str()) != 0) return st.SkipWithError("pg_dump failed");
  }
  unsetenv("PGPASSWORD");
}
BENCHMARK(BM_PgDumpDirect1M)->Unit(benchmark::kMillisecond)->Iterations(2);

// Ten times the rows: the peak must not grow with them.
void BM_ExportCsv10M(benchmark::State& st) {
  Bench& b = bench();
  if (!b.error.empty()) return st.SkipWithError(b.error.c_str());
  if (!b.pq.exec("create table if not exists zv_bench_xfer_big as select g as id, 'name ' || g as "
                 "name, g % 1000 as qty, "
                 "md5(g::text) as note from generate_series(1, " +
                 std::to_string(kBigRows) + ") g")) {
    return st.SkipWithError("cannot create the 10M-row table");
  }
  b.export_table(st, "zv_bench_xfer_big", "csv", "big.csv", kBigRows);
  fs::remove(b.file("big.csv"));
}
BENCHMARK(BM_ExportCsv10M)->Unit(benchmark::kMillisecond)->Iterations(1);

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string listed(const std::vector<double>& v) {
  std::string s;
  for (double x : v) s += fmt::format("{}{:.2f}", s.empty() ? "" : " ", x);
  return s;
}

void report(const std::string& ours, const std::string& anchor, const char* goal) {
  const auto o = runs().find(ours);
  const auto a = runs().find(anchor);
  if (o == runs().end() || a == runs().end()) return;
  const double mo = median(o->second);
  const double ma = median(a->second);
  std::printf("%-22s %6.2f s (%s), %.0f rows/s  beside %-22s %6.2f s (%s)  ratio %.2fx  goal %s\n",
              ours.c_str(), mo, listed(o->second).c_str(), kRows / mo, anchor.c_str(), ma,
              listed(a->second).c_str(), mo / ma, goal);
}

// Each run of `name` with where its CPU went.
void report_cpu(const std::string& name) {
  const auto walls = runs().find(name);
  const auto cpus = cpu_runs().find(name);
  if (walls == runs().end() || cpus == cpu_runs().end()) return;
  for (std::size_t i = 0; i < walls->second.size() && i < cpus->second.size(); ++i) {
    const CpuSplit& c = cpus->second[i];
    const double wall = walls->second[i];
    std::printf(
        "%-26s run %zu: %5.2f s wall, client CPU %5.2f s, server CPU %5.2f s (%4.2f s in "
        "backends that ended); its busiest process still running: %5.2f s on a core, %4.2f s "
        "waiting for one, %4.2f s idle\n",
        name.c_str(), i + 1, wall, c.client, c.server, c.ended, c.busiest, c.busiest_waiting,
        std::max(0.0, wall - c.busiest - c.busiest_waiting));
  }
}

}  // namespace
}  // namespace zv::app

int main(int argc, char** argv) {
  using Road = std::pair<const char*, void (*)(benchmark::State&)>;
  const Road exports[] = {
      {"BM_ExportCsv1M", &zv::app::BM_ExportCsv1M},
      {"BM_ExportCsv1MServe", &zv::app::BM_ExportCsv1MServe},
      {"BM_CopyToFile1M", &zv::app::BM_CopyToFile1M},
      {"BM_ExportCsv8Columns1M", &zv::app::BM_ExportCsv8Columns1M},
      {"BM_ExportCsv8Columns1MServe", &zv::app::BM_ExportCsv8Columns1MServe},
      {"BM_CopyToFile8Columns1M", &zv::app::BM_CopyToFile8Columns1M}};
  const Road imports[] = {
      {"BM_ImportCsv1M", &zv::app::BM_ImportCsv1M},
      {"BM_ImportCsv1MServe", &zv::app::BM_ImportCsv1MServe},
      {"BM_CopyFromFile1M", &zv::app::BM_CopyFromFile1M},
      {"BM_PreparedInsertFloor1M", &zv::app::BM_PreparedInsertFloor1M},
      {"BM_ImportCsv8ColumnsDefaults1M", &zv::app::BM_ImportCsv8ColumnsDefaults1M},
      {"BM_ImportCsv8ColumnsDefaults1MServe", &zv::app::BM_ImportCsv8ColumnsDefaults1MServe},
      {"BM_PsqlCopy8Columns1M", &zv::app::BM_PsqlCopy8Columns1M},
      {"BM_PreparedInsert8Floor1M", &zv::app::BM_PreparedInsert8Floor1M},
      {"BM_PipelinedInsert8Floor1M", &zv::app::BM_PipelinedInsert8Floor1M}};
  // The roads set beside each other take turns, one run each a round, so
  // that a busy machine weighs on each of them alike.
  for (int round = 0; round < std::max(zv::app::kExportRuns, zv::app::kImportRuns); ++round) {
    auto take_turn = [](const Road& road) {
      // By wall time: the serve roads' work is in the server, and COPY's in
      // PostgreSQL, so this process's CPU time says nothing of their rate.
      benchmark::RegisterBenchmark(road.first, road.second)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(1)
          ->UseRealTime();
    };
    if (round < zv::app::kExportRuns) std::ranges::for_each(exports, take_turn);
    if (round < zv::app::kImportRuns) std::ranges::for_each(imports, take_turn);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\nMedians of the runs (every run in brackets):\n");
  zv::app::report("export.csv", "copy zv_bench_xfer to", "<= 1.30x");
  zv::app::report("export-serve.csv, serve", "copy zv_bench_xfer to", "<= 1.30x");
  zv::app::report("export8.csv", "copy zv_bench_xfer8 to", "<= 1.30x");
  zv::app::report("export8-serve.csv, serve", "copy zv_bench_xfer8 to", "<= 1.30x");
  zv::app::report("import", "copy from", ">= 150000 rows/s");
  zv::app::report("import, serve", "copy from", ">= 150000 rows/s");
  zv::app::report("import", "prepared insert", "(the INSERT road's floor)");
  zv::app::report("import8 defaults", "psql \\copy 8", ">= 250000 rows/s");
  zv::app::report("import8 defaults, serve", "psql \\copy 8", ">= 250000 rows/s");
  zv::app::report("import8 defaults", "prepared insert 8", "(the INSERT road's floor)");
  zv::app::report("import8 defaults", "pipelined insert 8", "(the same statements' floor)");
  zv::app::report("import8 defaults, serve", "pipelined insert 8", "(the same statements' floor)");
  std::printf(
      "\nWhere the exports' CPU went (the client is this process, or for a serve road the "
      "served binary):\n");
  for (const char* name : {"export.csv", "export-serve.csv, serve", "copy zv_bench_xfer to",
                           "export8.csv", "export8-serve.csv, serve", "copy zv_bench_xfer8 to"})
    zv::app::report_cpu(name);
  std::printf("\nWhere the eight-column imports' CPU went:\n");
  for (const char* name :
       {"import8 defaults", "import8 defaults, serve", "prepared insert 8", "pipelined insert 8"})
    zv::app::report_cpu(name);
  benchmark::Shutdown();
  return 0;
}
