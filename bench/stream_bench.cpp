// End to end: a million rows of eight columns through serve mode, set beside
// the engines' own command-line clients and libpq alone, in one run.
//
// For PostgreSQL (the test peer, ZV_PG_*), SQLite (a file made here),
// MariaDB (the test peer, ZV_MARIADB_*, when started) and DuckDB (a file made
// here through serve mode, measured on a fresh server):
//   - psql -At / sqlite3 -csv / mariadb --quick -B -N, and libpq in single-row mode;
//   - the back end through serve mode (run_sql, then fetch_more by 10,000),
//     once with a client that reads each answer without parsing it and once
//     with Node's JSON.parse (page_client.mjs);
//   - the server's CPU, its peak RSS growth and its RSS after the result
//     closed, and a checksum of the rows of every page (the same build of the
//     pages must give the same checksum);
// and for the back end alone: `select 1` against psql's own timing (and on
// MariaDB against `mariadb -B` and libmariadb alone, with the server's context
// switches a call), start to ready plus a cold list_connections of 1,000
// profiles, and the RSS of ten idle sessions. Prints figures and the ratios the goals are stated
// in. Skips, exiting 0, when ZV_PG_* is unset. ZV_BENCH_SERVER names another binary to measure (an
// earlier build). `--fixed` measures only the fixed costs (select 1 beside psql's and mariadb's,
// the transport, connect and the disconnect of an idle session, a fresh server and ten idle
// sessions), which takes seconds instead of minutes;
// `--duckdb` runs only the DuckDB road.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <duckdb.h>
#include <libpq-fe.h>
#include <mysql.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include "core/json/json.h"
#include "core/profile/conn_config.h"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
namespace fs = std::filesystem;
namespace json = zv::core::json;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kPageRows = 10'000;
constexpr std::string_view kSelect = "select * from zv_bench_fixture";

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

const char* env_or_null(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : nullptr;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// ---------------------------------------------------------------------------
// Child processes

struct Spawned {
  pid_t pid = -1;
};

// Runs argv with `env` added, stdout to `out_path` (or /dev/null), stdin from
// `in_path` when given; waits and returns the wall time, or nullopt on failure.
std::optional<double> run_tool(const std::vector<std::string>& argv,
                               const std::vector<std::pair<std::string, std::string>>& env,
                               const std::string& in_path = {},
                               const std::string& out_path = "/dev/null") {
  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out >= 0) dup2(out, 1);
    if (!in_path.empty()) {
      int in = ::open(in_path.c_str(), O_RDONLY);
      if (in >= 0) dup2(in, 0);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return ms_since(t0);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ---------------------------------------------------------------------------
// /proc readings of the server

long rss_kb(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

double cpu_seconds(pid_t pid) {
  std::string stat = read_file(fmt::format("/proc/{}/stat", pid));
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Samples the RSS every 2 ms while alive and keeps the largest.
class RssSampler {
 public:
  explicit RssSampler(pid_t pid)
      : pid_(pid), thread_([this] {
          while (!stop_.load()) {
            peak_ = std::max(peak_.load(), rss_kb(pid_));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        }) {}
  long stop() {
    stop_.store(true);
    thread_.join();
    return std::max(peak_.load(), rss_kb(pid_));
  }

 private:
  pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

double mb(long kb) { return static_cast<double>(kb) / 1024.0; }

// The context switches of all the process's threads so far, voluntary and not
// (or the voluntary ones alone: each is a thread that slept, to be woken).
long context_switches(pid_t pid, bool voluntary_only = false) {
  long total = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line)) {
      const bool counted = voluntary_only ? line.starts_with("voluntary_ctxt_switches:")
                                          : line.find("ctxt_switches:") != std::string::npos;
      if (counted) total += std::atol(line.c_str() + line.find(':') + 1);
    }
  }
  return total;
}

// ---------------------------------------------------------------------------
// The server in serve mode and a keep-alive client of its command channel

struct Server {
  pid_t pid = -1;
  std::string url, token, authority, port;
  double ready_ms = 0;

  ~Server() { stop(); }
  void stop() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
  }
};

// The build's own binary, or another given by ZV_BENCH_SERVER (an earlier
// build, for figures before and after a change).
const char* server_binary() {
  const char* other = env_or_null("ZV_BENCH_SERVER");
  return other ? other : ZV_ZORVANTIS_BINARY;
}

bool start_server(Server& s, const fs::path& data_home, const fs::path& ready) {
  fs::remove(ready);
  auto t0 = Clock::now();
  s.pid = fork();
  if (s.pid == 0) {
    setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    setenv("ZORVANTIS_LOG", "off", 1);
    if (const char* bus = env_or_null("ZV_KEYRING_BUS")) setenv("DBUS_SESSION_BUS_ADDRESS", bus, 1);
    int null_fd = ::open("/dev/null", O_WRONLY);
    if (null_fd >= 0) dup2(null_fd, 2);
    execl(server_binary(), "zorvantis", "--serve", "127.0.0.1:0", "--ready-file", ready.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 20'000; ++i) {
    if (fs::exists(ready)) {
      auto v = json::parse(read_file(ready));
      if (v && v->is_object() && v->find("token")) {
        s.ready_ms = ms_since(t0);
        s.url = v->find("url")->as_string();
        s.token = v->find("token")->as_string();
        s.authority = s.url.substr(std::string("http://").size());
        s.port = s.authority.substr(s.authority.rfind(':') + 1);
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(250));
  }
  return false;
}

class Client {
 public:
  explicit Client(const Server& s) : server_(s), stream_(ioc_) {
    tcp::resolver resolver(ioc_);
    stream_.connect(resolver.resolve("127.0.0.1", s.port));
  }

  /// The answer's status and body, read whole and not parsed. A body of a
  /// known length is read straight into its string, as clients with a large
  /// buffer read it: the parser's own reads of 64 KiB each made the transfer
  /// of a large page take three times as long as a client sees.
  std::pair<unsigned, std::string> call(std::string_view command, std::string body) {
    http::request<http::string_body> req{http::verb::post, fmt::format("/__zv/ipc/{}", command),
                                         11};
    req.set(http::field::host, server_.authority);
    req.set(http::field::authorization, "Bearer " + server_.token);
    req.set(http::field::content_type, "application/json");
    req.keep_alive(true);
    req.body() = std::move(body);
    req.prepare_payload();
    http::write(stream_, req);
    http::response_parser<http::string_body> parser;
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    http::read_header(stream_, buffer_, parser);
    if (const auto length = parser.content_length(); length && !parser.chunked()) {
      std::string text(static_cast<std::size_t>(*length), '\0');
      const std::size_t have = std::min(text.size(), buffer_.size());
      net::buffer_copy(net::buffer(text.data(), have), buffer_.data());
      buffer_.consume(have);
      net::read(stream_.socket(), net::buffer(text.data() + have, text.size() - have));
      return {parser.get().result_int(), std::move(text)};
    }
    http::read(stream_, buffer_, parser);
    auto res = parser.release();
    return {res.result_int(), std::move(res.body())};
  }

  /// The answer parsed; nullopt unless 200.
  std::optional<json::Value> value(std::string_view command, std::string body) {
    auto [status, text] = call(command, std::move(body));
    if (status != 200) {
      std::fprintf(stderr, "%.*s answered %u: %.300s\n", static_cast<int>(command.size()),
                   command.data(), status, text.c_str());
      return std::nullopt;
    }
    auto v = json::parse(text);
    if (!v) return std::nullopt;
    return std::move(*v);
  }

 private:
  const Server& server_;
  net::io_context ioc_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
};

std::string json_text(std::string_view s) {
  std::string out;
  json::write_escaped(out, s);
  return out;
}

std::optional<std::string> save_connection(Client& c, const zv::core::ConnConfig& config,
                                           std::string_view name, const char* password) {
  std::string config_json;
  json::Writer w(config_json);
  config.serialize(w);
  std::string pw = password ? fmt::format(R"({{"action":"set","value":{}}})", json_text(password))
                            : std::string(R"({"action":"keep"})");
  auto saved = c.value(
      "save_connection",
      fmt::format(R"({{"draft":{{"id":null,"name":{},"folder_id":null,"environment":"Local",)"
                  R"("favorite":false,"config":{},"password":{},"ssh_secrets":[]}}}})",
                  json_text(name), config_json, pw));
  if (!saved) return std::nullopt;
  return saved->find("id")->as_string();
}

std::optional<std::string> connect(Client& c, const std::string& connection_id) {
  auto opened =
      c.value("connect", fmt::format(R"({{"connectionId":{}}})", json_text(connection_id)));
  if (!opened) return std::nullopt;
  return opened->find("session_id")->as_string();
}

std::string run_body(const std::string& session, std::string_view sql) {
  return fmt::format(R"({{"sessionId":{},"sql":{}}})", json_text(session), json_text(sql));
}

// How many times the fixed costs are sampled: 50, or 300 with --fixed, where
// a loaded machine needs more to settle a median.
int g_samples = 50;

// The median round trip of one call made g_samples times.
double median_of_50(Client& c, std::string_view command, const std::string& body) {
  std::vector<double> times;
  for (int i = 0; i < g_samples; ++i) {
    auto t = Clock::now();
    (void)c.call(command, body);
    times.push_back(ms_since(t));
  }
  return median(times);
}

// The rows of an answer, from `"rows":` to the `,"has_more":` that closes
// them: quotes inside texts are escaped, so neither can occur within a value.
std::string_view rows_part(std::string_view page) {
  auto from = page.find("\"rows\":");
  if (from == std::string_view::npos) return {};
  auto to = page.find(",\"has_more\":", from);
  if (to == std::string_view::npos) return {};
  return page.substr(from, to - from);
}

struct StreamFigures {
  bool ok = false;
  double ms = 0;
  double cpu_s = 0;
  std::size_t pages = 0;
  std::size_t bytes = 0;
  std::uint64_t checksum = 0;
  long idle_kb = 0, peak_kb = 0, after_kb = 0, disconnected_kb = 0;
  /// Each run's time when the figure is a median of several.
  std::string runs_text;
};

std::uint64_t mix(std::uint64_t h, std::string_view part) {
  return (h ^ std::hash<std::string_view>{}(part)) * 0x100000001b3ull + part.size();
}

// Hashes the rows of each answer on a thread of its own, as a client hands
// its pages on: the time is the reading's, until the last answer is in, and
// the checking stays out of it.
class PageHasher {
 public:
  PageHasher() : thread_([this] { run(); }) {}
  ~PageHasher() {
    if (thread_.joinable()) (void)finish();
  }
  void add(std::string page) {
    {
      std::lock_guard lk(mu_);
      pages_.push_back(std::move(page));
    }
    changed_.notify_one();
  }
  /// The checksum of every page added, once all are hashed.
  std::uint64_t finish() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    changed_.notify_one();
    thread_.join();
    return checksum_;
  }

 private:
  void run() {
    for (;;) {
      std::unique_lock lk(mu_);
      changed_.wait(lk, [&] { return done_ || !pages_.empty(); });
      if (pages_.empty()) return;
      std::string page = std::move(pages_.front());
      pages_.pop_front();
      lk.unlock();
      checksum_ = mix(checksum_, rows_part(page));
    }
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::string> pages_;
  bool done_ = false;
  std::uint64_t checksum_ = 0;
  std::thread thread_;
};

// run_sql, then fetch_more until the result ends; the answers are read, looked
// into for the flag that says more rows wait, and handed to the hasher.
StreamFigures stream_raw(Client& c, const Server& s, const std::string& session) {
  StreamFigures f;
  f.idle_kb = rss_kb(s.pid);
  const double cpu0 = cpu_seconds(s.pid);
  RssSampler sampler(s.pid);
  auto t0 = Clock::now();
  auto [status, first] = c.call("run_sql", run_body(session, kSelect));
  bool more = status == 200 && first.find("\"can_fetch_more\":true") != std::string::npos;
  f.ok = status == 200 && first.find("\"error\":null") != std::string::npos;
  f.bytes += first.size();
  PageHasher hasher;
  hasher.add(std::move(first));
  f.pages = 1;
  const std::string fetch =
      fmt::format(R"({{"sessionId":{},"limit":{}}})", json_text(session), kPageRows);
  while (f.ok && more) {
    auto [st, page] = c.call("fetch_more", fetch);
    if (st != 200) {
      std::fprintf(stderr, "fetch_more answered %u: %.300s\n", st, page.c_str());
      f.ok = false;
      break;
    }
    f.bytes += page.size();
    ++f.pages;
    more = page.rfind("\"has_more\":true") != std::string::npos;
    hasher.add(std::move(page));
  }
  f.ms = ms_since(t0);
  f.checksum = hasher.finish();
  f.peak_kb = sampler.stop();
  f.cpu_s = cpu_seconds(s.pid) - cpu0;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  f.after_kb = rss_kb(s.pid);
  return f;
}

// The Node client's whole time and its parts on the page's thread: JSON.parse,
// and waiting for answers (Node's fetch reads the bodies on that thread too).
struct NodeFigures {
  double ms = 0, parse_ms = 0, wait_ms = 0;
};

std::optional<NodeFigures> stream_node(const Server& s, const std::string& session) {
  const fs::path out = fs::temp_directory_path() / fmt::format("zv-bench-node-{}.json", getpid());
  auto ran = run_tool({"node", ZV_BENCH_DIR "/page_client.mjs", s.url, s.token, session,
                       std::string(kSelect), std::to_string(kPageRows)},
                      {}, {}, out.string());
  std::string text = read_file(out);
  fs::remove(out);
  if (!ran) return std::nullopt;
  auto v = json::parse(text.substr(0, text.find('\n')));
  if (!v || !v->find("ms") || !v->find("rows")) return std::nullopt;
  // Every row must have been parsed, or the time says nothing.
  if (v->find("rows")->as_double() != 1'000'000) return std::nullopt;
  auto part = [&](std::string_view key) {
    const json::Value* p = v->find(key);
    return p ? p->as_double() : 0.0;
  };
  return NodeFigures{part("ms"), part("parse_ms"), part("wait_ms")};
}

// ---------------------------------------------------------------------------
// PostgreSQL alone

struct PgEnv {
  std::string host, port, user, password, database, ca;
  std::vector<std::pair<std::string, std::string>> libpq_env() const {
    return {{"PGHOST", host},         {"PGPORT", port},         {"PGUSER", user},
            {"PGPASSWORD", password}, {"PGDATABASE", database}, {"PGSSLMODE", "verify-full"},
            {"PGSSLROOTCERT", ca}};
  }
  std::string conninfo() const {
    return fmt::format(
        "host={} port={} user={} password={} dbname={} sslmode=verify-full sslrootcert={}", host,
        port, user, password, database, ca);
  }
};

// The MariaDB peer (ZV_MARIADB_*), when it is started; the road is skipped otherwise.
struct MariaDbEnv {
  std::string host, port, user, password, database, ca;
  static std::optional<MariaDbEnv> from_env() {
    const char* names[] = {"ZV_MARIADB_HOST",     "ZV_MARIADB_PORT",     "ZV_MARIADB_USER",
                           "ZV_MARIADB_PASSWORD", "ZV_MARIADB_DATABASE", "ZV_MARIADB_CA"};
    std::string v[6];
    for (int i = 0; i < 6; ++i) {
      const char* e = std::getenv(names[i]);
      if (e == nullptr || *e == '\0') return std::nullopt;
      v[i] = e;
    }
    return MariaDbEnv{v[0], v[1], v[2], v[3], v[4], v[5]};
  }
  // The client's arguments up to the statement; the password goes in MYSQL_PWD.
  std::vector<std::string> cli(std::vector<std::string> more) const {
    std::vector<std::string> a = {
        "mariadb", "-h", host, "-P", port, "-u", user, "--ssl-ca=" + ca, "--ssl-verify-server-cert",
        database};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  std::vector<std::pair<std::string, std::string>> cli_env() const {
    return {{"MYSQL_PWD", password}};
  }
};

// The same eight columns as the PostgreSQL fixture, made once per peer.
constexpr std::string_view kMariaDbFixture =
    "create table if not exists zv_bench_fixture(id int primary key, name varchar(40), note "
    "varchar(20), amount decimal(14,2), qty int, at datetime, flag boolean, hash char(32));\n"
    "insert ignore into zv_bench_fixture select seq, concat('name ', seq), "
    "substr('xxxxxxxxxxxxxxxxxxxx', 1, seq % 20), seq * 1.25, seq % 1000, "
    "timestamp '2024-01-01 00:00:00' + interval seq second, seq % 2 = 0, md5(seq) "
    "from seq_1_to_1000000;\n";

struct PgConnDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct PgResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgConn = std::unique_ptr<PGconn, PgConnDeleter>;
using PgResult = std::unique_ptr<PGresult, PgResultDeleter>;

constexpr std::string_view kPgFixture =
    "create table if not exists zv_bench_fixture as select g as id, 'name ' || g as name, "
    "repeat('x', g % 20) as note, (g * 1.25)::numeric(14,2) as amount, g % 1000 as qty, "
    "timestamptz '2024-01-01 00:00:00+00' + g * interval '1 second' as at, g % 2 = 0 as flag, "
    "md5(g::text) as hash from generate_series(1, 1000000) g";

bool pg_fixture(PGconn* conn) {
  PgResult r(PQexec(conn, std::string(kPgFixture).c_str()));
  return PQresultStatus(r.get()) == PGRES_COMMAND_OK;
}

// Every row in single-row mode, every value's bytes touched.
std::optional<double> pg_single_row(PGconn* conn) {
  auto t0 = Clock::now();
  if (!PQsendQuery(conn, std::string(kSelect).c_str()) || !PQsetSingleRowMode(conn))
    return std::nullopt;
  std::size_t rows = 0, bytes = 0;
  for (;;) {
    PgResult r(PQgetResult(conn));
    if (!r) break;
    if (PQresultStatus(r.get()) == PGRES_SINGLE_TUPLE) {
      ++rows;
      for (int i = 0; i < PQnfields(r.get()); ++i) {
        bytes += static_cast<std::size_t>(PQgetlength(r.get(), 0, i)) +
                 (PQgetvalue(r.get(), 0, i)[0] != 0);
      }
    }
  }
  if (rows != 1'000'000) return std::nullopt;
  (void)bytes;
  return ms_since(t0);
}

// psql's own timing of `n` runs of `select 1`, one figure a run; nullopt when
// psql did not run.
std::optional<std::vector<double>> psql_select_one_times(const PgEnv& pg, const fs::path& dir,
                                                         int n) {
  const fs::path script = dir / "select1.sql";
  const fs::path out = dir / "select1.out";
  {
    std::ofstream f(script);
    f << "\\timing on\n";
    for (int i = 0; i < n; ++i) f << "select 1;\n";
  }
  if (!run_tool({"psql", "-At", "-f", script.string()}, pg.libpq_env(), {}, out.string()))
    return std::nullopt;
  std::vector<double> times;
  std::istringstream in(read_file(out));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Time: ", 0) == 0) times.push_back(std::atof(line.c_str() + 6));
  }
  if (times.empty()) return std::nullopt;
  return times;
}

// `select 1` through serve mode and in psql, g_samples of each as medians,
// in turns of a tenth each, so that a change in the machine's load falls on
// both alike and their ratio holds. psql's is nullopt when it did not run.
std::pair<double, std::optional<double>> select_one_beside_psql(Client& c,
                                                                const std::string& session,
                                                                const PgEnv& pg,
                                                                const fs::path& dir) {
  constexpr int kTurns = 10;
  const int share = std::max(1, g_samples / kTurns);
  const std::string body = run_body(session, "select 1");
  std::vector<double> ours;
  std::optional<std::vector<double>> theirs = std::vector<double>{};
  for (int turn = 0; turn < kTurns; ++turn) {
    if (theirs) {
      auto times = psql_select_one_times(pg, dir, share);
      if (times) {
        theirs->insert(theirs->end(), times->begin(), times->end());
      } else {
        theirs.reset();
      }
    }
    for (int i = 0; i < share; ++i) {
      auto t = Clock::now();
      (void)c.call("run_sql", body);
      ours.push_back(ms_since(t));
    }
  }
  if (!theirs || theirs->empty()) return {median(ours), std::nullopt};
  return {median(ours), median(*theirs)};
}

// ---------------------------------------------------------------------------
// MariaDB's select 1

// How many statements the long run of `mariadb -B` has beyond the short one.
constexpr int kCliStatements = 1000;
// The rounds of MariaDB's select 1, each with ours and the anchors in turn.
constexpr int kMariaRounds = 5;

// One `select 1` in `mariadb -B -N`. Its own timing counts whole
// milliseconds, so runs of 1 + kCliStatements statements and runs of one are
// timed in turn, five of each, and the difference of their medians is
// shared among the extra statements: the start (TLS, sign-in) falls out.
std::optional<double> mariadb_cli_select_one(const MariaDbEnv& m, const fs::path& dir) {
  const fs::path one = dir / "maria-one.sql";
  const fs::path many = dir / "maria-many.sql";
  std::ofstream(one) << "select 1;\n";
  {
    std::ofstream f(many);
    for (int i = 0; i <= kCliStatements; ++i) f << "select 1;\n";
  }
  const auto argv = m.cli({"-B", "-N"});
  std::vector<double> short_runs, long_runs;
  for (int i = 0; i < 5; ++i) {
    auto s = run_tool(argv, m.cli_env(), one.string());
    auto l = run_tool(argv, m.cli_env(), many.string());
    if (!s || !l) return std::nullopt;
    short_runs.push_back(*s);
    long_runs.push_back(*l);
  }
  return (median(long_runs) - median(short_runs)) / kCliStatements;
}

struct MysqlCloser {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
using MysqlHandle = std::unique_ptr<MYSQL, MysqlCloser>;

// libmariadb alone over TLS as the session connects, or nullptr.
MysqlHandle mariadb_lib_connect(const MariaDbEnv& m) {
  MysqlHandle h(mysql_init(nullptr));
  if (!h) return h;
  const my_bool yes = 1;
  const unsigned tcp = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(h.get(), MYSQL_OPT_PROTOCOL, &tcp);
  mysql_optionsv(h.get(), MYSQL_OPT_SSL_CA, m.ca.c_str());
  mysql_optionsv(h.get(), MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &yes);
  if (!mysql_real_connect(h.get(), m.host.c_str(), m.user.c_str(), m.password.c_str(),
                          m.database.c_str(), static_cast<unsigned>(std::atoi(m.port.c_str())),
                          nullptr, 0)) {
    std::fprintf(stderr, "libmariadb could not connect: %s\n", mysql_error(h.get()));
    h.reset();
  }
  return h;
}

// The median of `n` select 1's through libmariadb, read as the session
// reads them (an unbuffered result, every row fetched).
std::optional<double> mariadb_lib_select_one(MYSQL* m, int n) {
  std::vector<double> times;
  for (int i = 0; i < n; ++i) {
    const auto t = Clock::now();
    if (mysql_real_query(m, "select 1", 8) != 0) return std::nullopt;
    MYSQL_RES* r = mysql_use_result(m);
    if (r == nullptr) return std::nullopt;
    while (mysql_fetch_row(r) != nullptr) {
    }
    mysql_free_result(r);
    times.push_back(ms_since(t));
  }
  return median(times);
}

struct MariaSelectOne {
  bool ran = false;
  /// The medians of the rounds.
  double ours_ms = 0;
  std::optional<double> cli_ms, lib_ms;
  /// The server's context switches a call, all its threads, and the voluntary ones.
  double switches = 0, voluntary = 0;
  /// Each round's ours / mariadb -B.
  std::string rounds_text;
};

// `select 1` through serve mode beside `mariadb -B` and libmariadb alone, in
// kMariaRounds rounds of each in turn, so that a change in the machine's load
// falls on all alike; each figure is the median of its rounds.
MariaSelectOne maria_select_one(Client& c, const Server& server, const std::string& session,
                                const MariaDbEnv& m, const fs::path& dir) {
  MariaSelectOne out;
  const int share = std::max(20, g_samples / kMariaRounds);
  const std::string body = run_body(session, "select 1");
  MysqlHandle lib = mariadb_lib_connect(m);
  std::vector<double> ours, cli, lib_times;
  long switches = 0, voluntary = 0;
  bool cli_ok = true;
  for (int round = 0; round < kMariaRounds; ++round) {
    std::vector<double> calls;
    const long before = context_switches(server.pid);
    const long voluntary_before = context_switches(server.pid, true);
    for (int i = 0; i < share; ++i) {
      const auto t = Clock::now();
      auto [st, text] = c.call("run_sql", body);
      calls.push_back(ms_since(t));
      if (st != 200 || text.find("\"error\":null") == std::string::npos) {
        std::fprintf(stderr, "MariaDB select 1 failed: %.300s\n", text.c_str());
        return out;
      }
    }
    switches += context_switches(server.pid) - before;
    voluntary += context_switches(server.pid, true) - voluntary_before;
    ours.push_back(median(calls));
    if (cli_ok) {
      if (auto t = mariadb_cli_select_one(m, dir)) {
        cli.push_back(*t);
        out.rounds_text +=
            fmt::format("{}{:.2f}", out.rounds_text.empty() ? "" : " ", ours.back() / *t);
      } else {
        cli_ok = false;
      }
    }
    if (lib) {
      if (auto t = mariadb_lib_select_one(lib.get(), share)) lib_times.push_back(*t);
    }
  }
  out.ran = true;
  out.ours_ms = median(ours);
  out.switches = static_cast<double>(switches) / (kMariaRounds * share);
  out.voluntary = static_cast<double>(voluntary) / (kMariaRounds * share);
  if (cli_ok && !cli.empty()) out.cli_ms = median(cli);
  if (lib_times.size() == kMariaRounds) out.lib_ms = median(lib_times);
  return out;
}

// ---------------------------------------------------------------------------
// Report

void row(std::string_view what, const std::string& figure) {
  std::printf("  %-58.*s %s\n", static_cast<int>(what.size()), what.data(), figure.c_str());
}

std::string ratio(double ours, double theirs, double goal) {
  if (theirs <= 0) return "n/a";
  double r = ours / theirs;
  return fmt::format("{:.2f}x (goal <= {:.1f}x: {})", r, goal, r <= goal ? "met" : "not met");
}

std::string growth(long from, long to, double goal_mb) {
  double g = mb(to - from);
  return fmt::format("{:.1f} MB (goal <= {:.0f} MB: {})", g, goal_mb,
                     g <= goal_mb ? "met" : "not met");
}

// The same eight columns as the other fixtures, in a DuckDB file.
constexpr std::string_view kDuckDbFixture =
    "create table zv_bench_fixture as select g as id, 'name ' || g as name, repeat('x', (g % "
    "20)::integer) as note, (g * 1.25)::decimal(14,2) as amount, g % 1000 as qty, timestamp "
    "'2024-01-01 00:00:00' + to_seconds(g) as at, g % 2 = 0 as flag, md5(g::varchar) as hash "
    "from range(1, 1000001) t(g)";

// What the anchor's own process keeps once its results are destroyed and
// before the database closes: DuckDB's cache of the table's blocks, the
// floor of what any reader of the file keeps while it is open.
long g_duckdb_anchor_kept_kb = -1;

// How long the anchor waits for a server's session to let go of the file.
constexpr auto kDuckDbFileFreeWithin = std::chrono::seconds(30);

// One read of the anchor of the DuckDB road: the same table read through
// DuckDB's C API alone, every column cast to text by DuckDB and each chunk's
// strings touched, streamed as the engine streams, with the engine's four
// worker threads, on the file the road made, opened for this read once no
// server holds it and closed after it. Its time, or nullopt.
std::optional<double> duckdb_text_anchor_read(const fs::path& file) {
  duckdb_database db = nullptr;
  const auto until = Clock::now() + kDuckDbFileFreeWithin;
  for (;;) {
    duckdb_config config = nullptr;
    if (duckdb_create_config(&config) == DuckDBError) return std::nullopt;
    duckdb_set_config(config, "access_mode", "READ_ONLY");
    // The worker threads the engine gives each database.
    duckdb_set_config(config, "threads", "4");
    char* why = nullptr;
    const bool opened = duckdb_open_ext(file.c_str(), &db, config, &why) == DuckDBSuccess;
    duckdb_destroy_config(&config);
    if (opened) break;
    // The server's session may hold the file for a moment after its disconnect answered.
    if (Clock::now() >= until) {
      std::fprintf(stderr, "the DuckDB anchor could not open %s: %s\n", file.c_str(),
                   why ? why : "");
      if (why) duckdb_free(why);
      return std::nullopt;
    }
    if (why) duckdb_free(why);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  duckdb_connection con = nullptr;
  std::optional<double> took;
  if (duckdb_connect(db, &con) == DuckDBSuccess) {
    const long connected_kb = rss_kb(getpid());
    const auto started = Clock::now();
    duckdb_prepared_statement stmt = nullptr;
    duckdb_result result;
    if (duckdb_prepare(con, "select columns(*)::varchar from zv_bench_fixture", &stmt) !=
            DuckDBError &&
        duckdb_execute_prepared_streaming(stmt, &result) != DuckDBError) {
      std::size_t rows = 0, bytes = 0;
      const idx_t columns = duckdb_column_count(&result);
      while (duckdb_data_chunk chunk = duckdb_fetch_chunk(result)) {
        const idx_t n = duckdb_data_chunk_get_size(chunk);
        for (idx_t c = 0; c < columns; ++c) {
          duckdb_vector v = duckdb_data_chunk_get_vector(chunk, c);
          auto* strings = static_cast<duckdb_string_t*>(duckdb_vector_get_data(v));
          std::uint64_t* valid = duckdb_vector_get_validity(v);
          for (idx_t r = 0; r < n; ++r) {
            if (valid && !duckdb_validity_row_is_valid(valid, r)) continue;
            bytes += duckdb_string_t_length(strings[r]) +
                     (duckdb_string_t_data(&strings[r])[0] != 0 ? 0 : 1);
          }
        }
        rows += n;
        duckdb_destroy_data_chunk(&chunk);
      }
      duckdb_destroy_result(&result);
      if (rows == 1'000'000 && bytes != 0) took = ms_since(started);
    }
    duckdb_destroy_prepare(&stmt);
    g_duckdb_anchor_kept_kb = rss_kb(getpid()) - connected_kb;
    duckdb_disconnect(&con);
  }
  duckdb_close(&db);
  return took;
}

struct DuckDbRoad {
  StreamFigures figures;
  std::optional<NodeFigures> node;
  /// The anchor's median.
  std::optional<double> anchor;
};

// DuckDB through serve mode beside its anchor: the fixture is made on one
// server, then read on a fresh one, so that its idle figure holds nothing of
// the making. Three turns of one read each, ours then the anchor's, so that a
// change in the machine's load falls on both alike; each side opens the file
// for its read (our session connects and disconnects), so that each read
// finds the system's page cache warm and DuckDB's own cache empty alike. The
// times are the medians; memory counts from the first run's idle.
DuckDbRoad duckdb_road(const fs::path& dir) {
  DuckDbRoad out;
  StreamFigures& f = out.figures;
  zv::core::ConnConfig config;
  config.engine = zv::core::EngineKind::duckdb;
  config.database = (dir / "fixture.duckdb").string();
  Server server;
  std::optional<std::string> id;
  if (start_server(server, dir / "data", dir / "ready.json")) {
    Client c(server);
    id = save_connection(c, config, "bench duckdb", nullptr);
    auto session = id ? connect(c, *id) : std::nullopt;
    bool made = false;
    if (session) {
      auto [st, body] = c.call("run_sql", run_body(*session, kDuckDbFixture));
      made = st == 200 && body.find("\"error\":null") != std::string::npos;
      if (!made) std::fprintf(stderr, "the DuckDB fixture failed: %.300s\n", body.c_str());
      (void)c.call("disconnect", fmt::format(R"({{"sessionId":{}}})", json_text(*session)));
    }
    if (!made) id.reset();
  }
  server.stop();
  if (!id || !start_server(server, dir / "data", dir / "ready.json")) return out;
  {
    Client c(server);
    std::vector<StreamFigures> runs;
    std::vector<double> anchor_runs;
    bool anchor_ok = true;
    for (int turn = 0; turn < 3; ++turn) {
      auto session = connect(c, *id);
      if (!session) break;
      (void)c.call("run_sql", run_body(*session, "select 1"));
      runs.push_back(stream_raw(c, server, *session));
      (void)c.call("disconnect", fmt::format(R"({{"sessionId":{}}})", json_text(*session)));
      const std::optional<double> anchor = duckdb_text_anchor_read(dir / "fixture.duckdb");
      if (anchor) {
        anchor_runs.push_back(*anchor);
      } else {
        anchor_ok = false;
      }
    }
    if (runs.size() == 3) {
      std::vector<StreamFigures> by_time = runs;
      std::sort(by_time.begin(), by_time.end(),
                [](const StreamFigures& a, const StreamFigures& b) { return a.ms < b.ms; });
      f = by_time[1];
      f.idle_kb = runs.front().idle_kb;
      f.after_kb = runs.back().after_kb;
      f.runs_text.clear();
      for (const StreamFigures& r : runs) {
        f.ok = f.ok && r.ok;
        f.peak_kb = std::max(f.peak_kb, r.peak_kb);
        f.runs_text += fmt::format("{}{:.0f}", f.runs_text.empty() ? "" : " ", r.ms);
      }
    }
    if (anchor_ok && anchor_runs.size() == 3) out.anchor = median(anchor_runs);
    if (auto session = connect(c, *id)) {
      out.node = stream_node(server, *session);
      (void)c.call("disconnect", fmt::format(R"({{"sessionId":{}}})", json_text(*session)));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      f.disconnected_kb = rss_kb(server.pid);
    }
  }
  server.stop();
  return out;
}

void report_stream(std::string_view engine, const StreamFigures& f, std::optional<NodeFigures> node,
                   std::optional<double> cli_ms, std::string_view cli_name, double cli_goal,
                   std::optional<double> node_goal, std::optional<double> libpq_ms) {
  std::printf("%.*s, all rows (1,000,000 x 8, pages of %u):\n", static_cast<int>(engine.size()),
              engine.data(), kPageRows);
  if (cli_ms) row(fmt::format("{}", cli_name), fmt::format("{:.0f} ms", *cli_ms));
  if (libpq_ms) row("libpq single-row alone", fmt::format("{:.0f} ms", *libpq_ms));
  if (!f.ok) {
    row("back end through serve mode", "FAILED");
    return;
  }
  row("back end, reading client",
      fmt::format("{:.0f} ms, server CPU {:.2f} s, {} pages, {:.1f} MB", f.ms, f.cpu_s, f.pages,
                  static_cast<double>(f.bytes) / 1e6));
  if (!f.runs_text.empty()) row("  median of the runs (ms)", f.runs_text);
  row("back end, Node JSON.parse client", node ? fmt::format("{:.0f} ms", node->ms) : "FAILED");
  if (node) {
    row("  of which JSON.parse / waiting for answers",
        fmt::format("{:.0f} ms / {:.0f} ms", node->parse_ms, node->wait_ms));
  }
  row("checksum of the rows of every page", fmt::format("{:016x}", f.checksum));
  if (cli_ms) {
    row(fmt::format("reading client / {}", cli_name), ratio(f.ms, *cli_ms, cli_goal));
    if (node && node_goal)
      row(fmt::format("Node client / {}", cli_name), ratio(node->ms, *cli_ms, *node_goal));
  }
  if (libpq_ms) row("reading client / libpq alone", ratio(f.ms, *libpq_ms, 2.0));
  row("RSS idle -> peak", fmt::format("{:.1f} -> {:.1f} MB", mb(f.idle_kb), mb(f.peak_kb)));
  row("peak growth", growth(f.idle_kb, f.peak_kb, 48));
  // A DuckDB reader keeps the file's block cache while the file is open: its
  // growth after the close is judged over what the C API alone keeps.
  const bool duckdb_floor = engine == "DuckDB" && g_duckdb_anchor_kept_kb >= 0;
  const long floor_kb = duckdb_floor ? g_duckdb_anchor_kept_kb : 0;
  row("after the result closed (0.5 s later)",
      fmt::format("{:.1f} MB, {}{}", mb(f.after_kb), growth(f.idle_kb + floor_kb, f.after_kb, 10),
                  duckdb_floor ? fmt::format(" over the floor of {:.1f} MB the C API keeps",
                                             mb(floor_kb))
                               : std::string()));
  row("after disconnect", fmt::format("{:.1f} MB", mb(f.disconnected_kb)));
  if (duckdb_floor) {
    row("the C API's own growth after its results, file still open (the floor)",
        fmt::format("{:.1f} MB", mb(g_duckdb_anchor_kept_kb)));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--duckdb") {
    std::signal(SIGPIPE, SIG_IGN);
    char duck_tmpl[] = "/tmp/zv-stream-bench-XXXXXX";
    if (!mkdtemp(duck_tmpl)) return 1;
    std::printf("stream_bench: %s\n\n", server_binary());
    const DuckDbRoad road = duckdb_road(duck_tmpl);
    report_stream("DuckDB", road.figures, road.node, road.anchor, "C API, chunks cast to text", 1.5,
                  std::nullopt, std::nullopt);
    std::error_code ec;
    fs::remove_all(duck_tmpl, ec);
    return 0;
  }
  const bool fixed_only = argc > 1 && std::string_view(argv[1]) == "--fixed";
  if (fixed_only) g_samples = 300;
  // More samples make a profile of the fixed costs worth reading.
  if (const char* n = env_or_null("ZV_BENCH_SAMPLES")) g_samples = std::max(1, std::atoi(n));
  PgEnv pg;
  const char* vars[] = {"ZV_PG_HOST",     "ZV_PG_PORT",     "ZV_PG_USER",
                        "ZV_PG_PASSWORD", "ZV_PG_DATABASE", "ZV_PG_CA"};
  for (const char* v : vars) {
    if (!env_or_null(v)) {
      std::printf(
          "stream_bench: skipped (%s is unset; run `eval \"$(scripts/start-test-peers)\"` first)\n",
          v);
      return 0;
    }
  }
  pg =
      PgEnv{std::getenv("ZV_PG_HOST"),     std::getenv("ZV_PG_PORT"),     std::getenv("ZV_PG_USER"),
            std::getenv("ZV_PG_PASSWORD"), std::getenv("ZV_PG_DATABASE"), std::getenv("ZV_PG_CA")};
  std::signal(SIGPIPE, SIG_IGN);

  char tmpl[] = "/tmp/zv-stream-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;

  PgConn conn(PQconnectdb(pg.conninfo().c_str()));
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    std::printf("stream_bench: cannot reach the PostgreSQL peer: %s\n", PQerrorMessage(conn.get()));
    return 1;
  }
  if (!fixed_only && !pg_fixture(conn.get())) {
    std::printf("stream_bench: cannot create the fixture: %s\n", PQerrorMessage(conn.get()));
    return 1;
  }

  // The SQLite fixture: the same eight columns in a file.
  const fs::path lite_db = dir / "fixture.db";
  const fs::path lite_sql = dir / "fixture.sql";
  if (fixed_only) {
    // Only select 1 runs on it.
    std::ofstream(lite_sql) << "create table zv_bench_fixture(id integer);\n";
  } else {
    std::ofstream f(lite_sql);
    f << "create table zv_bench_fixture(id integer, name text, note text, amount numeric, qty "
         "integer, "
         "at text, flag boolean, hash text);\n"
         "with recursive g(x) as (select 1 union all select x + 1 from g where x < 1000000) "
         "insert into zv_bench_fixture select x, 'name ' || x, substr('xxxxxxxxxxxxxxxxxxxx', 1, x "
         "% 20), "
         "x * 1.25, x % 1000, datetime(1704067200 + x, 'unixepoch') || '+00', x % 2 = 0, "
         "printf('%08x%08x%08x%08x', (x * 2654435761) % 4294967296, (x * 40503) % 4294967296, "
         "(x * 2246822519) % 4294967296, (x * 3266489917) % 4294967296) from g;\n";
  }
  const bool have_sqlite3 =
      run_tool({"sqlite3", lite_db.string()}, {}, lite_sql.string()).has_value();

  std::printf("stream_bench: %s\n", server_binary());

  // The command-line clients and libpq, each once warm (the first read of the
  // table warms the server's cache for all that follow).
  std::optional<double> psql_ms, libpq_ms;
  if (!fixed_only) {
    (void)run_tool({"psql", "-At", "-c", std::string(kSelect)}, pg.libpq_env());
    psql_ms = run_tool({"psql", "-At", "-c", std::string(kSelect)}, pg.libpq_env());
    libpq_ms = pg_single_row(conn.get());
  }
  std::optional<double> psql_one;
  std::optional<double> sqlite_ms;
  if (have_sqlite3 && !fixed_only) {
    (void)run_tool({"sqlite3", "-csv", lite_db.string(), std::string(kSelect)}, {});
    sqlite_ms = run_tool({"sqlite3", "-csv", lite_db.string(), std::string(kSelect)}, {});
  }

  // PostgreSQL through serve mode.
  Server server;
  if (!start_server(server, dir / "data", dir / "ready.json")) {
    std::printf("stream_bench: the server did not become ready\n");
    return 1;
  }
  StreamFigures pg_figures;
  std::optional<NodeFigures> pg_node;
  // Connect of the saved PostgreSQL connection and the disconnect of its
  // idle session, each a median of the rounds: a close that signs in again
  // to watch the session go costs as much as the connect.
  double connect_ms = 0, disconnect_ms = 0;
  int connect_rounds = 0;
  double first_run_ms = 0, select_one_ms = 0, transport_ms = 0, fresh_ms = 0, pg_switches = 0,
         pg_voluntary = 0;
  long big_arg_growth_kb = 0;
  std::vector<double> idle_ten;
  {
    Client c(server);
    zv::core::ConnConfig config;
    config.engine = zv::core::EngineKind::postgres;
    config.host = pg.host;
    config.port = static_cast<std::uint16_t>(std::atoi(pg.port.c_str()));
    config.database = pg.database;
    config.username = pg.user;
    config.ssl_mode = zv::core::SslMode::verify_full;
    config.tls_files.ca_file = pg.ca;
    auto id = save_connection(c, config, "bench pg", pg.password.c_str());
    auto session = id ? connect(c, *id) : std::nullopt;
    if (session) {
      auto t0 = Clock::now();
      auto [st, body] = c.call("run_sql", run_body(*session, "select 1"));
      first_run_ms = ms_since(t0);
      const long switches_before = context_switches(server.pid);
      const long voluntary_before = context_switches(server.pid, true);
      std::tie(select_one_ms, psql_one) = select_one_beside_psql(c, *session, pg, dir);
      const double calls = std::max(1, std::max(1, g_samples / 10) * 10);
      pg_switches = static_cast<double>(context_switches(server.pid) - switches_before) / calls;
      pg_voluntary = static_cast<double>(context_switches(server.pid, true) - voluntary_before) / calls;
      transport_ms = median_of_50(c, "app_info", "{}");
      // The same on a new connection each time: the connection's set-up and
      // the owner check come on top.
      std::vector<double> fresh;
      for (int i = 0; i < g_samples; ++i) {
        auto t = Clock::now();
        Client once(server);
        (void)once.call("app_info", "{}");
        fresh.push_back(ms_since(t));
      }
      fresh_ms = median(fresh);
      std::vector<double> connects, disconnects;
      connect_rounds = std::max(10, g_samples / 10);
      for (int i = 0; i < connect_rounds; ++i) {
        auto t = Clock::now();
        const auto idle = connect(c, *id);
        if (!idle) break;
        connects.push_back(ms_since(t));
        (void)c.call("run_sql", run_body(*idle, "select 1"));
        t = Clock::now();
        (void)c.call("disconnect", fmt::format(R"({{"sessionId":{}}})", json_text(*idle)));
        disconnects.push_back(ms_since(t));
      }
      if (!connects.empty()) {
        connect_ms = median(connects);
        disconnect_ms = median(disconnects);
      }
      if (!fixed_only) {
        pg_figures = stream_raw(c, server, *session);
        pg_node = stream_node(server, *session);
      }
      (void)c.call("disconnect", fmt::format(R"({{"sessionId":{}}})", json_text(*session)));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      pg_figures.disconnected_kb = rss_kb(server.pid);
    }
  }
  server.stop();

  // SQLite through serve mode.
  StreamFigures lite_figures;
  std::optional<NodeFigures> lite_node;
  double lite_select_one_ms = 0;
  if (start_server(server, dir / "data", dir / "ready.json")) {
    Client c(server);
    zv::core::ConnConfig config;
    config.engine = zv::core::EngineKind::sqlite;
    config.database = lite_db.string();
    auto id = have_sqlite3 ? save_connection(c, config, "bench sqlite", nullptr) : std::nullopt;
    auto session = id ? connect(c, *id) : std::nullopt;
    if (session) {
      (void)c.call("run_sql", run_body(*session, "select 1"));
      lite_select_one_ms = median_of_50(c, "run_sql", run_body(*session, "select 1"));
      if (!fixed_only) {
        lite_figures = stream_raw(c, server, *session);
        lite_node = stream_node(server, *session);
      }
      (void)c.call("disconnect", fmt::format(R"({{"sessionId":{}}})", json_text(*session)));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      lite_figures.disconnected_kb = rss_kb(server.pid);
      // A 4 MB argument of small numbers, as a long list of keys or ids sends.
      std::string big = "{\"ids\":[";
      while (big.size() < 4'000'000) big += "1,";
      big += "1]}";
      const long before_kb = rss_kb(server.pid);
      RssSampler sampler(server.pid);
      (void)c.call("app_info", std::move(big));
      big_arg_growth_kb = sampler.stop() - before_kb;
    }
  }
  server.stop();

  // MariaDB: its command-line client, then through serve mode; select 1
  // beside its anchors in either mode.
  const std::optional<MariaDbEnv> maria = MariaDbEnv::from_env();
  std::optional<double> maria_cli_ms;
  StreamFigures maria_figures;
  std::optional<NodeFigures> maria_node;
  MariaSelectOne maria_one;
  if (maria && !fixed_only) {
    const fs::path fixture = dir / "mariadb.sql";
    std::ofstream(fixture) << kMariaDbFixture;
    if (run_tool(maria->cli({}), maria->cli_env(), fixture.string())) {
      const auto all = maria->cli({"--quick", "-B", "-N", "-e", std::string(kSelect)});
      (void)run_tool(all, maria->cli_env());
      maria_cli_ms = run_tool(all, maria->cli_env());
    }
  }
  if (maria && start_server(server, dir / "data", dir / "ready.json")) {
    Client c(server);
    zv::core::ConnConfig config;
    config.engine = zv::core::EngineKind::mariadb;
    config.host = maria->host;
    config.port = static_cast<std::uint16_t>(std::atoi(maria->port.c_str()));
    config.database = maria->database;
    config.username = maria->user;
    config.ssl_mode = zv::core::SslMode::verify_full;
    config.tls_files.ca_file = maria->ca;
    auto id = save_connection(c, config, "bench mariadb", maria->password.c_str());
    auto session = id ? connect(c, *id) : std::nullopt;
    if (session) {
      (void)c.call("run_sql", run_body(*session, "select 1"));
      maria_one = maria_select_one(c, server, *session, *maria, dir);
      if (maria_cli_ms) {
        maria_figures = stream_raw(c, server, *session);
        maria_node = stream_node(server, *session);
      }
      (void)c.call("disconnect", fmt::format(R"({{"sessionId":{}}})", json_text(*session)));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      maria_figures.disconnected_kb = rss_kb(server.pid);
    }
  }
  server.stop();

  // DuckDB, a file made here, through serve mode.
  const DuckDbRoad duck = fixed_only ? DuckDbRoad{} : duckdb_road(dir);

  // Ten idle sessions on a fresh server.
  long ten_kb = 0, fresh_kb = 0;
  if (start_server(server, dir / "data", dir / "ready.json")) {
    Client c(server);
    auto list = c.value("list_connections", "{}");
    std::optional<std::string> pg_id;
    if (list) {
      for (const auto& conn_v : list->find("connections")->items()) {
        if (conn_v.find("name")->as_string() == "bench pg") pg_id = conn_v.find("id")->as_string();
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    fresh_kb = rss_kb(server.pid);
    for (int i = 0; pg_id && i < 10; ++i) (void)connect(c, *pg_id);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    ten_kb = rss_kb(server.pid);
  }
  server.stop();

  // Start to ready plus a cold list of 1,000 profiles.
  const fs::path many = dir / "many";
  std::vector<double> cold;
  if (!fixed_only && start_server(server, many, dir / "ready-many.json")) {
    Client c(server);
    zv::core::ConnConfig config;
    config.engine = zv::core::EngineKind::sqlite;
    config.database = lite_db.string();
    for (int i = 0; i < 1000; ++i)
      (void)save_connection(c, config, fmt::format("profile {}", i), nullptr);
  }
  server.stop();
  for (int i = 0; !fixed_only && i < 5; ++i) {
    auto t0 = Clock::now();
    if (!start_server(server, many, dir / "ready-many.json")) break;
    Client c(server);
    auto [st, body] = c.call("list_connections", "{}");
    if (st == 200) cold.push_back(ms_since(t0));
    server.stop();
  }

  if (!fixed_only) {
    std::printf("\n");
    report_stream("PostgreSQL", pg_figures, pg_node, psql_ms, "psql -At", 1.0, 2.0, libpq_ms);
    std::printf("\n");
    report_stream("SQLite", lite_figures, lite_node, sqlite_ms, "sqlite3 -csv", 1.3, std::nullopt,
                  std::nullopt);
    if (maria_cli_ms) {
      std::printf("\n");
      report_stream("MariaDB", maria_figures, maria_node, maria_cli_ms, "mariadb --quick -B -N",
                    1.0, std::nullopt, std::nullopt);
    } else {
      std::printf("\nMariaDB: skipped (ZV_MARIADB_* unset, or the fixture could not be made)\n");
    }
    std::printf("\n");
    report_stream("DuckDB", duck.figures, duck.node, duck.anchor, "C API, chunks cast to text", 1.5,
                  std::nullopt, std::nullopt);
  }
  std::printf("\nFixed costs:\n");
  row("first run_sql of a session (select 1)", fmt::format("{:.2f} ms", first_run_ms));
  row(fmt::format("connect of a PostgreSQL session, median of {}", connect_rounds),
      fmt::format("{:.2f} ms", connect_ms));
  row(fmt::format("disconnect of an idle PostgreSQL session, median of {}", connect_rounds),
      fmt::format("{:.2f} ms", disconnect_ms));
  row(fmt::format("select 1 through serve mode, median of {}", g_samples), fmt::format("{:.2f} ms", select_one_ms));
  row(fmt::format("select 1 on SQLite through serve mode, median of {}", g_samples),
      fmt::format("{:.2f} ms", lite_select_one_ms));
  row(fmt::format("app_info through serve mode (the transport alone), median of {}", g_samples),
      fmt::format("{:.2f} ms", transport_ms));
  row(fmt::format("app_info on a fresh connection each time, median of {}", g_samples),
      fmt::format("{:.2f} ms", fresh_ms));
  if (psql_one) {
    row(fmt::format("select 1 in psql (its own timing), median of {}", g_samples), fmt::format("{:.2f} ms", *psql_one));
    row("select 1 / psql's", ratio(select_one_ms, *psql_one, 2.0));
  }
  row("  server context switches a call", fmt::format("{:.2f}", pg_switches));
  row("  of them voluntary (a thread woken)", fmt::format("{:.2f}", pg_voluntary));
  if (maria_one.ran) {
    row(fmt::format("select 1 on MariaDB through serve mode, median of {} rounds", kMariaRounds),
        fmt::format("{:.3f} ms", maria_one.ours_ms));
    row("  server context switches a call", fmt::format("{:.2f}", maria_one.switches));
    row("  of them voluntary (a thread woken)", fmt::format("{:.2f}", maria_one.voluntary));
    if (maria_one.cli_ms) {
      row(fmt::format("select 1 in mariadb -B (runs of {} less runs of 1)", kCliStatements + 1),
          fmt::format("{:.3f} ms", *maria_one.cli_ms));
      row("MariaDB select 1 / mariadb -B's", ratio(maria_one.ours_ms, *maria_one.cli_ms, 2.5));
      row("  each round's ratio", maria_one.rounds_text);
    }
    if (maria_one.lib_ms) {
      row("select 1 in libmariadb alone", fmt::format("{:.3f} ms", *maria_one.lib_ms));
      row("MariaDB select 1 / libmariadb's",
          fmt::format("{:.2f}x", maria_one.ours_ms / *maria_one.lib_ms));
    }
  } else if (!maria) {
    row("select 1 on MariaDB", "skipped (ZV_MARIADB_* unset)");
  }
  row("peak RSS growth while a 4 MB argument of numbers is read",
      fmt::format("{:.1f} MB (goal <= 16 MB: {})", mb(big_arg_growth_kb),
                  mb(big_arg_growth_kb) <= 16 ? "met" : "not met"));
  if (!cold.empty()) {
    double m = median(cold);
    row("ready plus a cold list_connections of 1,000, median of 5",
        fmt::format("{:.0f} ms (goal <= 150 ms: {})", m, m <= 150 ? "met" : "not met"));
  }
  row("RSS of a fresh server", fmt::format("{:.1f} MB", mb(fresh_kb)));
  row("RSS with 10 idle PostgreSQL sessions",
      fmt::format("{:.1f} MB (goal <= 40 MB: {})", mb(ten_kb),
                  mb(ten_kb) <= 40 ? "met" : "not met"));

  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
