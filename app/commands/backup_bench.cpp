// What backup_database and restore_database cost over the tools they run,
// on the PostgreSQL named by ZV_PG_*: a plain backup of a 1M-row database
// through the command (discovery, the runner, the partial file) against the
// same pg_dump run directly, and its restore through the command (psql fed
// through the restricted-mode filter) against the same psql reading the file
// directly. Each runs once. The same backup and restore also run end to end
// through the real binary in serve mode (with the keyring peer holding the
// saved password), each beside the same pg_dump or psql command run directly
// in the same benchmark, with the server's peak memory. Also how soon a cancel
// ends a tool and its child. Peak memory is ours (the process's high-water
// mark, reset before each benchmark): the tools are the same programs either
// way.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <libpq-fe.h>
#include <nlohmann/json.hpp>

#include "app/args.h"
#include "app/cloud_auth.h"
#include "app/commands/backup.h"
#include "app/commands/pg_bench_peer.h"
#include "app/commands/transfer.h"
#include "app/state.h"
#include "app/tool_runner.h"
#include "core/json/json.h"
#include "core/profile/conn_config.h"
#include "engines/postgres/adapter.h"
#include "testing/serve_fixture.h"

namespace zv::app {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr int kRows = 1'000'000;

using bench::env_or_null;
using bench::PgConn;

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
  std::shared_ptr<core::Adapter> adapter;
  AppState state{nullptr, nullptr, nullptr};
  std::shared_ptr<SessionEntry> entry;
  store::ConnectionSummary saved;
  TransferEnv env;
  ToolSearch search = ToolSearch::from_environment();
  PgConn admin;
  std::string source;
  std::string target;
  std::string dir;
  std::string error;
  std::string password;

  Bench() {
    const char* host = env_or_null("ZV_PG_HOST");
    const char* port = env_or_null("ZV_PG_PORT");
    const char* user = env_or_null("ZV_PG_USER");
    const char* pw = env_or_null("ZV_PG_PASSWORD");
    const char* db = env_or_null("ZV_PG_DATABASE");
    const char* ca = env_or_null("ZV_PG_CA");
    if (!host || !port || !user || !pw || !db || !ca) {
      error = "ZV_PG_* is not set";
      return;
    }
    password = pw;
    source = "zv_bench_bk_" + std::to_string(getpid());
    target = source + "_to";
    admin.c = connect_db(db);
    if (PQstatus(admin.c) != CONNECTION_OK) {
      error = PQerrorMessage(admin.c);
      return;
    }
    // "does not exist, skipping" notices are no news here.
    PQsetNoticeProcessor(
        admin.c, [](void*, const char*) {}, nullptr);
    if (!admin.exec("drop database if exists " + source) ||
        !admin.exec("create database " + source)) {
      error = "cannot create the bench database";
      return;
    }
    {
      PgConn fill;
      fill.c = connect_db(source);
      if (!fill.exec(
              "create table items (id integer primary key, name text, qty integer, note text)") ||
          !fill.exec("insert into items select g, 'name ' || g, g % 1000, md5(g::text) from "
                     "generate_series(1, " +
                     std::to_string(kRows) + ") g")) {
        error = "cannot fill the bench table";
        return;
      }
    }
    auto config = std::make_shared<core::ConnConfig>();
    config->engine = core::EngineKind::postgres;
    config->host = host;
    config->port = static_cast<std::uint16_t>(std::atoi(port));
    config->database = source;
    config->username = user;
    config->ssl_mode = core::SslMode::verify_full;
    config->tls_files.ca_file = ca;
    adapter = engines::postgres::make_adapter(core::EngineKind::postgres);
    core::ConnectionRequest request;
    request.profile = config;
    request.password = password;
    auto session = adapter->connect(request);
    if (!session) {
      error = session.error().message;
      return;
    }
    entry = std::make_shared<SessionEntry>("c1", *session, nullptr, 0);
    state.insert_session("pg", entry);
    saved.id = "c1";
    saved.name = "bench";
    saved.config = *config;
    char tmpl[] = "/tmp/zv-backup-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      error = "no temporary folder";
      return;
    }
    dir = tmpl;
    env.state = &state;
    env.saved_connection = [this](const std::string&) -> core::Result<store::ConnectionSummary> {
      return saved;
    };
    env.settings = []() -> core::Result<Settings> { return Settings{}; };
    env.private_dir = dir + "/private";
    env.tool_password =
        [this](const store::ConnectionSummary&) -> core::Result<std::optional<std::string>> {
      return std::optional<std::string>(password);
    };
  }
  ~Bench() {
    if (entry) (void)entry->session()->close();
    if (admin.c) {
      admin.exec("drop database if exists " + source + " with (force)");
      admin.exec("drop database if exists " + target + " with (force)");
    }
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
  PGconn* connect_db(const std::string& db) const {
    const char* keys[] = {"host",   "port",    "user",        "password",
                          "dbname", "sslmode", "sslrootcert", nullptr};
    const char* values[] = {env_or_null("ZV_PG_HOST"),
                            env_or_null("ZV_PG_PORT"),
                            env_or_null("ZV_PG_USER"),
                            password.c_str(),
                            db.c_str(),
                            "verify-full",
                            env_or_null("ZV_PG_CA"),
                            nullptr};
    return PQconnectdbParams(keys, values, 0);
  }
  // The libpq connection string the direct runs use (the password goes in the environment).
  std::string conninfo(const std::string& db) const {
    return fmt::format("host={} port={} user={} dbname={} sslmode=verify-full sslrootcert={}",
                       env_or_null("ZV_PG_HOST"), env_or_null("ZV_PG_PORT"),
                       env_or_null("ZV_PG_USER"), db, env_or_null("ZV_PG_CA"));
  }
  bool fresh_target() {
    return admin.exec("drop database if exists " + target + " with (force)") &&
           admin.exec("create database " + target);
  }
  Reply call(Reply (*body)(TransferEnv&, const ToolSearch&, const Args&), std::string_view name,
             const json& args) {
    ArgBody b = ArgBody::from_json_text(args.dump());
    return body(env, search, Args(name, b));
  }
  std::string file(const char* name) const { return dir + "/" + name; }
};

Bench& bench() {
  static Bench b;
  return b;
}

void BM_BackupDatabasePlain1M(benchmark::State& st) {
  Bench& b = bench();
  if (!b.error.empty()) return st.SkipWithError(b.error.c_str());
  const json args = {{"sessionId", "pg"},
                     {"options", {{"format", "plain"}, {"database", b.source}}},
                     {"path", b.file("command.sql")},
                     {"jobId", "bench"}};
  reset_peak();
  for (auto _ : st) {
    Reply r = b.call(backup_database_with, "backup_database", args);
    if (!r.ok) return st.SkipWithError(r.json.c_str());
  }
  st.counters["peak_rss_MiB"] = peak_mib();
  st.counters["file_MiB"] =
      static_cast<double>(fs::file_size(b.file("command.sql"))) / (1024.0 * 1024.0);
  st.SetItemsProcessed(st.iterations() * kRows);
}
BENCHMARK(BM_BackupDatabasePlain1M)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_PgDumpPlainDirect1M(benchmark::State& st) {
  Bench& b = bench();
  if (!b.error.empty()) return st.SkipWithError(b.error.c_str());
  setenv("PGPASSWORD", b.password.c_str(), 1);
  const std::string command = fmt::format(
      "pg_dump --verbose --no-password --format=p --file='{}' '--dbname={}' 2>/dev/null",
      b.file("direct.sql"), b.conninfo(b.source));
  for (auto _ : st) {
    if (std::system(command.c_str()) != 0) return st.SkipWithError("pg_dump failed");
  }
  unsetenv("PGPASSWORD");
  st.SetItemsProcessed(st.iterations() * kRows);
}
BENCHMARK(BM_PgDumpPlainDirect1M)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_RestoreDatabasePlain1M(benchmark::State& st) {
  Bench& b = bench();
  if (!b.error.empty()) return st.SkipWithError(b.error.c_str());
  if (!fs::exists(b.file("command.sql")))
    return st.SkipWithError("the backup benchmark did not run");
  const json args = {{"sessionId", "pg"},
                     {"options", {{"database", b.target}}},
                     {"path", b.file("command.sql")},
                     {"jobId", "bench"},
                     {"confirmation", {{"acknowledged", true}}}};
  reset_peak();
  for (auto _ : st) {
    st.PauseTiming();
    if (!b.fresh_target()) return st.SkipWithError("cannot make the target database");
    st.ResumeTiming();
    Reply r = b.call(restore_database_with, "restore_database", args);
    if (!r.ok || r.json.find("\"done\"") == std::string::npos)
      return st.SkipWithError(r.json.c_str());
  }
  st.counters["peak_rss_MiB"] = peak_mib();
  st.SetItemsProcessed(st.iterations() * kRows);
}
BENCHMARK(BM_RestoreDatabasePlain1M)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_PsqlDirect1M(benchmark::State& st) {
  Bench& b = bench();
  if (!b.error.empty()) return st.SkipWithError(b.error.c_str());
  setenv("PGPASSWORD", b.password.c_str(), 1);
  const std::string command = fmt::format(
      "psql '--dbname={}' --no-psqlrc --quiet --no-password --set=ON_ERROR_STOP=1 < '{}' > "
      "/dev/null",
      b.conninfo(b.target), b.file("command.sql"));
  for (auto _ : st) {
    st.PauseTiming();
    if (!b.fresh_target()) return st.SkipWithError("cannot make the target database");
    st.ResumeTiming();
    if (std::system(command.c_str()) != 0) return st.SkipWithError("psql failed");
  }
  unsetenv("PGPASSWORD");
  st.SetItemsProcessed(st.iterations() * kRows);
}
BENCHMARK(BM_PsqlDirect1M)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Runs a shell command with the bench's password in PGPASSWORD; its wall
// time in milliseconds, or a negative number when it failed.
double timed_direct(const Bench& b, const std::string& command) {
  setenv("PGPASSWORD", b.password.c_str(), 1);
  const auto start = std::chrono::steady_clock::now();
  const int rc = std::system(command.c_str());
  const auto end = std::chrono::steady_clock::now();
  unsetenv("PGPASSWORD");
  if (rc != 0) return -1;
  return std::chrono::duration<double, std::milli>(end - start).count();
}

std::string pg_dump_command(const Bench& b, const std::string& file) {
  return fmt::format(
      "pg_dump --verbose --no-password --format=p --file='{}' '--dbname={}' 2>/dev/null", file,
      b.conninfo(b.source));
}

std::string psql_command(const Bench& b, const std::string& file) {
  return fmt::format(
      "psql '--dbname={}' --no-psqlrc --quiet --no-password --set=ON_ERROR_STOP=1 < '{}' > "
      "/dev/null",
      b.conninfo(b.target), file);
}

// The real binary in serve mode with the bench database saved as a connection
// and connected.
class ServeBench : public zv::testing::ServeFixture {
 public:
  void TestBody() override {}
  using ServeFixture::reset_server_peak;
  using ServeFixture::server_peak_mib;
  std::string error;
  std::string session_id;

  explicit ServeBench(Bench& b) {
    const char* bus = env_or_null("ZV_KEYRING_BUS");
    if (!bus) {
      error = "the keyring peer (ZV_KEYRING_BUS) keeps the saved password";
      return;
    }
    start_server({{"DBUS_SESSION_BUS_ADDRESS", bus}});
    if (token_.empty()) {
      error = "the server did not start";
      return;
    }
    std::string config_json;
    zv::core::json::Writer w(config_json);
    b.saved.config.serialize(w);
    const json draft = {{"draft",
                         {{"id", nullptr},
                          {"name", "bench"},
                          {"folder_id", nullptr},
                          {"environment", "Development"},
                          {"favorite", false},
                          {"config", json::parse(config_json)},
                          {"password", {{"action", "set"}, {"value", b.password}}},
                          {"ssh_secrets", json::array()}}}};
    const zv::testing::ServeAnswer saved = ipc("save_connection", draft.dump());
    if (saved.status != 200u) {
      error = saved.body;
      return;
    }
    const zv::testing::ServeAnswer opened =
        call("connect", {{"connectionId", json::parse(saved.body)["id"]}});
    if (opened.status != 200u) {
      error = opened.body;
      return;
    }
    session_id = json::parse(opened.body)["session_id"];
  }
  ~ServeBench() override { TearDown(); }

  zv::testing::ServeAnswer call(const std::string& command, const json& args) const {
    return ipc(command, args.dump());
  }
};

ServeBench* serve_bench(Bench& b, std::string& why) {
  static std::unique_ptr<ServeBench> s;
  if (!s) s = std::make_unique<ServeBench>(b);
  why = s->error;
  return why.empty() ? s.get() : nullptr;
}

// backup_database over HTTP against pg_dump run directly, both in this
// benchmark's one iteration; the time shown is the command's.
void BM_BackupDatabasePlain1MServe(benchmark::State& st) {
  Bench& b = bench();
  if (!b.error.empty()) return st.SkipWithError(b.error.c_str());
  std::string why;
  ServeBench* serve = serve_bench(b, why);
  if (!serve) return st.SkipWithError(why.c_str());
  const json args = {{"sessionId", serve->session_id},
                     {"options", {{"format", "plain"}, {"database", b.source}}},
                     {"path", b.file("serve.sql")},
                     {"jobId", "bench"}};
  double command_ms = 0, direct_ms = 0;
  for (auto _ : st) {
    serve->reset_server_peak();
    const auto start = std::chrono::steady_clock::now();
    const zv::testing::ServeAnswer a = serve->call("backup_database", args);
    const auto end = std::chrono::steady_clock::now();
    if (a.status != 200u) return st.SkipWithError(a.body.c_str());
    command_ms = std::chrono::duration<double, std::milli>(end - start).count();
    st.SetIterationTime(command_ms / 1000.0);
    st.counters["server_peak_rss_MiB"] = serve->server_peak_mib();
    direct_ms = timed_direct(b, pg_dump_command(b, b.file("serve-direct.sql")));
    if (direct_ms < 0) return st.SkipWithError("pg_dump failed");
  }
  st.counters["direct_pg_dump_ms"] = direct_ms;
  st.counters["ratio_to_direct"] = command_ms / direct_ms;
  st.counters["file_MiB"] =
      static_cast<double>(fs::file_size(b.file("serve.sql"))) / (1024.0 * 1024.0);
  st.SetItemsProcessed(st.iterations() * kRows);
}
BENCHMARK(BM_BackupDatabasePlain1MServe)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseManualTime();

// restore_database over HTTP of that file into a fresh database against psql
// reading the same file directly into another fresh one.
void BM_RestoreDatabasePlain1MServe(benchmark::State& st) {
  Bench& b = bench();
  if (!b.error.empty()) return st.SkipWithError(b.error.c_str());
  std::string why;
  ServeBench* serve = serve_bench(b, why);
  if (!serve) return st.SkipWithError(why.c_str());
  if (!fs::exists(b.file("serve.sql")))
    return st.SkipWithError("the serve-mode backup benchmark did not run");
  const json args = {{"sessionId", serve->session_id},
                     {"options", {{"database", b.target}}},
                     {"path", b.file("serve.sql")},
                     {"jobId", "bench"},
                     {"confirmation", {{"acknowledged", true}}}};
  double command_ms = 0, direct_ms = 0;
  for (auto _ : st) {
    if (!b.fresh_target()) return st.SkipWithError("cannot make the target database");
    serve->reset_server_peak();
    const auto start = std::chrono::steady_clock::now();
    const zv::testing::ServeAnswer a = serve->call("restore_database", args);
    const auto end = std::chrono::steady_clock::now();
    if (a.status != 200u || a.body.find("\"done\"") == std::string::npos)
      return st.SkipWithError(a.body.c_str());
    command_ms = std::chrono::duration<double, std::milli>(end - start).count();
    st.SetIterationTime(command_ms / 1000.0);
    st.counters["server_peak_rss_MiB"] = serve->server_peak_mib();
    if (!b.fresh_target()) return st.SkipWithError("cannot make the target database");
    direct_ms = timed_direct(b, psql_command(b, b.file("serve.sql")));
    if (direct_ms < 0) return st.SkipWithError("psql failed");
  }
  st.counters["direct_psql_ms"] = direct_ms;
  st.counters["ratio_to_direct"] = command_ms / direct_ms;
  st.SetItemsProcessed(st.iterations() * kRows);
}
BENCHMARK(BM_RestoreDatabasePlain1MServe)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseManualTime();

// From cancel_transfer's flag to run_tool's return, for a sleeping tool that
// left a child of its own: the tick that sees the flag, the kill of the
// group, the reap and the wait for the child to be gone. No server needed.
void BM_CancelToolWithChild(benchmark::State& st) {
  char tmpl[] = "/tmp/zv-cancel-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return st.SkipWithError("no temporary folder");
  const std::string dir = tmpl;
  const std::string tool = dir + "/tool";
  const std::string pid_file = dir + "/child.pid";
  std::ofstream(tool) << "#!/bin/sh\nsleep 30 &\necho $! > " << pid_file << "\nsleep 30\n";
  fs::permissions(tool, fs::perms::owner_all);
  AppState state{nullptr, nullptr, nullptr};
  RunnerSettings settings;
  settings.private_dir = dir + "/private";
  double worst_ms = 0;
  bool child_left = false;
  for (auto _ : st) {
    st.PauseTiming();
    fs::remove(pid_file);
    TransferJob job(state, nullptr, "cancel");
    std::chrono::steady_clock::time_point cancelled_at;
    std::thread canceller([&] {
      while (!(fs::exists(pid_file) && fs::file_size(pid_file) > 0))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      cancelled_at = std::chrono::steady_clock::now();
      (void)state.transfers().cancel("cancel");
    });
    st.ResumeTiming();
    auto r = run_tool(tool, "pg_dump 15", ToolCommand{}, job, std::nullopt, settings);
    const auto returned = std::chrono::steady_clock::now();
    st.PauseTiming();
    canceller.join();
    if (r) return st.SkipWithError("the tool was not cancelled");
    worst_ms = std::max(worst_ms,
                        std::chrono::duration<double, std::milli>(returned - cancelled_at).count());
    std::ifstream in(pid_file);
    pid_t child = 0;
    in >> child;
    if (child > 0 && ::kill(child, 0) == 0) {
      std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
      const std::string text((std::istreambuf_iterator<char>(stat)), {});
      child_left = child_left || text.find(") Z") == std::string::npos;
    }
    st.ResumeTiming();
  }
  st.counters["cancel_to_return_worst_ms"] = worst_ms;
  st.counters["child_left"] = child_left ? 1 : 0;
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_CancelToolWithChild)->Unit(benchmark::kMillisecond)->Iterations(10);

// One run of a tool that ends at once, and one sign-in tool that prints its
// token at once: the start, the wait for the end and the reap. A wait that
// sleeps between looks at the child adds up to one sleep to each.
void BM_ToolThatEndsAtOnce(benchmark::State& st) {
  char tmpl[] = "/tmp/zv-quick-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return st.SkipWithError("no temporary folder");
  const std::string dir = tmpl;
  const std::string tool = dir + "/az";
  std::ofstream(tool) << "#!/bin/sh\necho token\n";
  fs::permissions(tool, fs::perms::owner_all);
  AppState state{nullptr, nullptr, nullptr};
  RunnerSettings settings;
  settings.private_dir = dir + "/private";
  CloudToolSettings cloud;
  cloud.folders = {dir};
  const bool sign_in = st.range(0) == 1;
  for (auto _ : st) {
    if (sign_in) {
      if (!run_program("az", {}, "", cloud)) return st.SkipWithError("the sign-in tool failed");
    } else {
      TransferJob job(state, nullptr, "quick");
      if (!run_tool(tool, "psql 15", ToolCommand{}, job, std::nullopt, settings))
        return st.SkipWithError("the tool failed");
    }
  }
  st.SetLabel(sign_in ? "sign-in tool" : "backup tool");
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_ToolThatEndsAtOnce)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(100);

}  // namespace
}  // namespace zv::app
