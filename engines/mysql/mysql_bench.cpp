// Paging a million rows through the session (as cells written as JSON, and as
// JSON text written directly) against a bare mysql_use_result loop on the same query, in the
// same run. Reads the ZV_MARIADB_* variables of scripts/start-test-peers;
// without them it says so and exits 0.

#include <mysql.h>
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "core/profile/conn_config.h"
#include "core/query_result.h"
#include "engines/mysql/session.h"

namespace {

using zv::engines::mysql::MysqlSession;

// Six columns as a user's table has them: int, text, decimal, datetime, int, md5 text.
constexpr const char* kQuery =
    "SELECT seq, CONCAT('name ', seq), seq * 1.5, TIMESTAMP '2024-01-01 00:00:00' + INTERVAL seq SECOND, "
    "seq % 1000, MD5(seq) FROM seq_1_to_1000000";
// Must equal the size of the sequence table in kQuery, because the JSON text run computes its row
// count from it.
constexpr std::uint64_t kRows = 1'000'000;
constexpr std::uint32_t kPageRows = 10'000;

struct Peer {
  std::string host, port, user, password, database, ca;
};

// The names stand in the order of Peer's fields, since the values are passed on by position. One
// unset or empty variable is enough to return nullopt.
std::optional<Peer> peer_from_env() {
  const char* names[] = {"ZV_MARIADB_HOST", "ZV_MARIADB_PORT", "ZV_MARIADB_USER",
                         "ZV_MARIADB_PASSWORD", "ZV_MARIADB_DATABASE", "ZV_MARIADB_CA"};
  std::string values[6];
  for (int i = 0; i < 6; ++i) {
    const char* v = std::getenv(names[i]);
    if (v == nullptr || *v == '\0') return std::nullopt;
    values[i] = v;
  }
  return Peer{values[0], values[1], values[2], values[3], values[4], values[5]};
}

// On Linux ru_maxrss is in KiB, so dividing by 1024 gives MiB. It is the peak since the process
// started and never falls, so a later benchmark's figure includes the peaks of earlier ones.
double peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// Connects once outside the timed loop, then reads the whole result page by page. With as_text the
// pages after the first arrive as finished JSON; otherwise each page is converted here, and that
// conversion is part of the measured time.
void session_paging(benchmark::State& state, const Peer& peer, bool as_text) {
  auto cfg = std::make_shared<zv::core::ConnConfig>();
  cfg->engine = zv::core::EngineKind::mariadb;
  cfg->host = peer.host;
  cfg->port = static_cast<std::uint16_t>(std::stoi(peer.port));
  cfg->username = peer.user;
  cfg->database = peer.database;
  cfg->ssl_mode = zv::core::SslMode::verify_full;
  cfg->tls_files.ca_file = peer.ca;
  zv::core::ConnectionRequest req;
  req.profile = cfg;
  req.password = peer.password;
  auto session = MysqlSession::open(req);
  if (!session) {
    state.SkipWithError(session.error().message.c_str());
    return;
  }
  std::uint64_t rows = 0, bytes = 0;
  for (auto _ : state) {
    auto first = (*session)->execute(kQuery, {}, kPageRows, 0);
    if (!first) {
      state.SkipWithError(first.error().message.c_str());
      return;
    }
    // The first page comes as cells in both modes, so it is counted and converted the same way.
    rows += first->rows.size();
    bytes += zv::core::to_json(*first).size();
    bool more = first->has_more;
    // This loop leaves `more` false, so the cell loop below runs only when as_text is off. With a
    // first page of 10,000 rows, the last text page adds the other 990,000.
    while (more && as_text) {
      auto page = (*session)->fetch_more_json(kPageRows);
      if (!page) {
        state.SkipWithError(page.error().message.c_str());
        return;
      }
      bytes += page->json.size();
      more = page->has_more;
      // A text page carries no count: the query's rows are known.
      if (!more) rows += kRows - first->rows.size();
    }
    while (more) {
      auto page = (*session)->fetch_more(kPageRows);
      if (!page) {
        state.SkipWithError(page.error().message.c_str());
        return;
      }
      rows += page->rows.size();
      bytes += zv::core::to_json(*page).size();
      more = page->has_more;
    }
  }
  // kIsRate makes the library divide the total by the measured time. The byte counter below is a
  // plain total.
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
  state.counters["json_mib"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
  state.counters["peak_rss_mib"] = peak_rss_mib();
}

// The baseline: mysql_use_result hands over rows as they arrive instead of storing the result
// first, and nothing is kept or converted.
void use_result_alone(benchmark::State& state, const Peer& peer) {
  // The deleter closes the handle on every way out, including a failed connect.
  std::unique_ptr<MYSQL, decltype(&mysql_close)> m(mysql_init(nullptr), &mysql_close);
  const my_bool verify = 1;
  // Options take effect only if set before mysql_real_connect.
  mysql_optionsv(m.get(), MYSQL_OPT_SSL_CA, peer.ca.c_str());
  mysql_optionsv(m.get(), MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
  if (!mysql_real_connect(m.get(), peer.host.c_str(), peer.user.c_str(), peer.password.c_str(),
                          peer.database.c_str(), static_cast<unsigned>(std::stoi(peer.port)), nullptr, 0)) {
    state.SkipWithError(mysql_error(m.get()));
    return;
  }
  std::uint64_t rows = 0, bytes = 0;
  for (auto _ : state) {
    mysql_query(m.get(), kQuery);
    MYSQL_RES* res = mysql_use_result(m.get());
    const unsigned n = mysql_num_fields(res);
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      // The lengths belong to the current row, so they are fetched again for each one. A null cell
      // has length 0.
      const unsigned long* len = mysql_fetch_lengths(res);
      for (unsigned c = 0; c < n; ++c) bytes += len[c];
      ++rows;
      benchmark::DoNotOptimize(row);
    }
    // An unbuffered result must be read to its end and freed before the connection can run another
    // query.
    mysql_free_result(res);
  }
  // The sum is not reported, so this keeps the compiler from dropping the work that computes it.
  benchmark::DoNotOptimize(bytes);
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
  state.counters["peak_rss_mib"] = peak_rss_mib();
}

}  // namespace

int main(int argc, char** argv) {
  // The benchmarks capture this by reference; it lives until main returns, after they have run.
  const auto peer = peer_from_env();
  if (!peer) {
    std::puts("mysql_bench: ZV_MARIADB_* is not set (eval \"$(scripts/start-test-peers)\"); nothing to measure.");
    return 0;
  }
  // The bare loop first, so the session's peak memory includes its own pages.
  benchmark::RegisterBenchmark("use_result_1M", [&](benchmark::State& s) { use_result_alone(s, *peer); })
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  // One iteration is fixed because a single pass already reads the full million rows.
  benchmark::RegisterBenchmark("session_paging_1M",
                               [&](benchmark::State& s) { session_paging(s, *peer, false); })
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  // As serve mode asks for pages: their JSON text, written without cells.
  benchmark::RegisterBenchmark("session_paging_json_1M",
                               [&](benchmark::State& s) { session_paging(s, *peer, true); })
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  // Takes the library's own flags, such as a filter, out of the command line before the run.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
