// Paging a million rows through the session (cells converted, pages written
// as JSON) against libpq alone on the same query, in the same run. Reads the
// ZV_PG_* variables of scripts/start-test-peers; without them it says so and
// exits 0.

#include <libpq-fe.h>
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/profile/conn_config.h"
#include "core/query_result.h"
#include "engines/postgres/session.h"
#include "testing/peers.h"

namespace {

using zv::engines::postgres::PgSession;

// Eight columns as a user's table has them (int, text, text, numeric, int,
// timestamptz, bool, md5 text), deterministic so that a checksum of all pages
// can be compared between builds.
constexpr const char* kQuery =
    "SELECT g, 'name ' || g, md5(g::text), g * 1.5::numeric, g % 1000, "
    "timestamptz '2024-01-01 00:00:00+00' + g * interval '1.25 second', g % 2 = 0, md5((g * "
    "7)::text) "
    "FROM generate_series(1, 1000000) g";

// FNV-1a over every page's JSON text.
std::uint64_t fnv1a(std::uint64_t h, std::string_view text) {
  // The hash continues from h, so passing in the last page's result chains the pages and makes
  // their order count. Reading unsigned char keeps bytes above 127 from being sign-extended.
  for (unsigned char c : text) {
    h ^= c;
    // The 64-bit FNV prime; the product wraps modulo 2^64, as the algorithm intends.
    h *= 1099511628211ull;
  }
  return h;
}
// A million rows make 100 pages: one from execute and the rest from fetch_more. Another size
// changes where the JSON is cut, and with it the checksum.
constexpr std::uint32_t kPageRows = 10'000;

using Peer = zv::testing::PgPeer;

// Linux reports ru_maxrss in KiB. It is the peak of the whole process and never falls, so a
// benchmark's figure includes whatever ran before it.
double peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// Pages through the query on one session and splits the time between reading rows and writing
// JSON. Opening the session comes before the timed loop.
void session_paging(benchmark::State& state, const Peer& peer) {
  auto cfg = std::make_shared<zv::core::ConnConfig>();
  cfg->host = peer.host;
  cfg->port = peer.port;
  cfg->username = peer.user;
  cfg->database = peer.database;
  cfg->ssl_mode = zv::core::SslMode::verify_full;
  cfg->tls_files.ca_file = peer.ca;
  zv::core::ConnectionRequest req;
  req.profile = cfg;
  req.password = peer.password;
  auto session = PgSession::open(req);
  if (!session) {
    state.SkipWithError(session.error().message.c_str());
    return;
  }
  // The totals and the checksum run on across iterations. They describe a single pass because main
  // registers this with one iteration.
  std::uint64_t rows = 0, bytes = 0;
  // The standard 64-bit FNV offset basis, the starting value of the hash.
  std::uint64_t checksum = 14695981039346656037ull;
  // The session's own time (reading and converting rows) apart from writing
  // the pages as JSON, which the transport adds.
  using Clock = std::chrono::steady_clock;
  Clock::duration in_session{}, in_json{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto first = (*session)->execute(kQuery, {}, kPageRows, 0);
    in_session += Clock::now() - t0;
    if (!first) {
      state.SkipWithError(first.error().message.c_str());
      return;
    }
    rows += first->rows.size();
    // The duration differs from run to run; the checksum covers the rest.
    first->duration_ms = 0;
    // The clock is restarted here, so counting the rows and clearing the duration fall into
    // neither share.
    t0 = Clock::now();
    std::string text = zv::core::to_json(*first);
    in_json += Clock::now() - t0;
    bytes += text.size();
    // Hashing is in neither session_ms nor json_ms, but it does count towards the benchmark's own
    // time, so the two shares add up to less than the total.
    checksum = fnv1a(checksum, text);
    bool more = first->has_more;
    while (more) {
      t0 = Clock::now();
      // Each page replaces the one before, so one page and its text are held at a time here, not
      // the whole result.
      auto page = (*session)->fetch_more(kPageRows);
      in_session += Clock::now() - t0;
      if (!page) {
        state.SkipWithError(page.error().message.c_str());
        return;
      }
      rows += page->rows.size();
      page->duration_ms = 0;
      t0 = Clock::now();
      text = zv::core::to_json(*page);
      in_json += Clock::now() - t0;
      bytes += text.size();
      checksum = fnv1a(checksum, text);
      more = page->has_more;
    }
  }
  // Goes to stderr, which keeps it out of the report that the benchmark library writes to stdout.
  std::fprintf(stderr, "session_paging_1M: %llu rows, page checksum %016llx\n",
               static_cast<unsigned long long>(rows), static_cast<unsigned long long>(checksum));
  // kIsRate divides by the measured time, which is this thread's CPU time unless UseRealTime is
  // set. Time spent waiting for the server is therefore left out of the rate.
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
  state.counters["json_mib"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
  state.counters["session_ms"] = std::chrono::duration<double, std::milli>(in_session).count();
  state.counters["json_ms"] = std::chrono::duration<double, std::milli>(in_json).count();
  state.counters["peak_rss_mib"] = peak_rss_mib();
}

// One small statement through the session, with the statement time-out a run
// has by default, against the same statement through libpq alone.
void session_select_one(benchmark::State& state, const Peer& peer) {
  auto cfg = std::make_shared<zv::core::ConnConfig>();
  cfg->host = peer.host;
  cfg->port = peer.port;
  cfg->username = peer.user;
  cfg->database = peer.database;
  cfg->ssl_mode = zv::core::SslMode::verify_full;
  cfg->tls_files.ca_file = peer.ca;
  zv::core::ConnectionRequest req;
  req.profile = cfg;
  req.password = peer.password;
  auto session = PgSession::open(req);
  if (!session) {
    state.SkipWithError(session.error().message.c_str());
    return;
  }
  // The session is opened once and reused, so an iteration costs one statement and no handshake.
  for (auto _ : state) {
    auto r = (*session)->execute("select 1", {}, 1000, 30);
    if (!r) {
      state.SkipWithError(r.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(r->rows.size());
  }
}

// The baseline for session_select_one: the same statement on a bare connection, also opened before
// the loop.
void libpq_select_one(benchmark::State& state, const Peer& peer) {
  const std::string conninfo = fmt::format(
      "host={} port={} user={} dbname={} sslmode=verify-full sslrootcert={} gssencmode=disable", peer.host, peer.port,
      peer.user, peer.database, peer.ca);
  // The connection string travels as dbname, and the final 1 in the connect call tells libpq to
  // expand it. The password is passed under its own key, so blanks or quotes in it need no
  // escaping.
  const char* keys[] = {"dbname", "password", nullptr};
  const char* values[] = {conninfo.c_str(), peer.password.c_str(), nullptr};
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdbParams(keys, values, 1), &PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    state.SkipWithError(PQerrorMessage(conn.get()));
    return;
  }
  for (auto _ : state) {
    // The result is freed at the end of every iteration, so that cost belongs to the measured
    // time.
    std::unique_ptr<PGresult, decltype(&PQclear)> r{PQexec(conn.get(), "select 1"), &PQclear};
    benchmark::DoNotOptimize(r.get());
  }
}

// The floor for session_paging: the rows are received and their lengths added up, with nothing
// converted or written as JSON.
void libpq_alone(benchmark::State& state, const Peer& peer) {
  const std::string conninfo = fmt::format(
      "host={} port={} user={} dbname={} sslmode=verify-full sslrootcert={} gssencmode=disable", peer.host, peer.port,
      peer.user, peer.database, peer.ca);
  const char* keys[] = {"dbname", "password", nullptr};
  const char* values[] = {conninfo.c_str(), peer.password.c_str(), nullptr};
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdbParams(keys, values, 1), &PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    state.SkipWithError(PQerrorMessage(conn.get()));
    return;
  }
  std::uint64_t rows = 0, bytes = 0;
  for (auto _ : state) {
    // The last argument asks for binary results, so bytes adds up binary lengths; the integer g
    // counts 4, however many digits it has.
    PQsendQueryParams(conn.get(), kQuery, 0, nullptr, nullptr, nullptr, nullptr, 1);
    // Must come right after the send and before the first PQgetResult. Otherwise libpq would
    // gather the million rows in one result, and the peak memory would show that.
    PQsetSingleRowMode(conn.get());
    // Reads until PQgetResult returns null, which libpq requires before the next command can be
    // sent. After the last row comes an empty result with status PGRES_TUPLES_OK; the check below
    // keeps it out of the count.
    while (std::unique_ptr<PGresult, decltype(&PQclear)> r{PQgetResult(conn.get()), &PQclear}) {
      if (PQresultStatus(r.get()) == PGRES_SINGLE_TUPLE) {
        ++rows;
        for (int c = 0; c < PQnfields(r.get()); ++c) bytes += static_cast<std::uint64_t>(PQgetlength(r.get(), 0, c));
      }
    }
  }
  // The sum is not reported; using it here keeps the compiler from dropping the length reads.
  benchmark::DoNotOptimize(bytes);
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
  state.counters["peak_rss_mib"] = peak_rss_mib();
}

}  // namespace

// Without a peer it ends before anything is registered. The callbacks refer to peer, which lives
// until main returns and so outlasts the run.
int main(int argc, char** argv) {
  const auto peer = Peer::from_env();
  if (!peer) {
    std::puts("postgres_bench: ZV_PG_* is not set (eval \"$(scripts/start-test-peers)\"); nothing to measure.");
    return 0;
  }
  // libpq alone first, so the session's peak memory includes its own pages.
  benchmark::RegisterBenchmark("libpq_single_row_1M", [&](benchmark::State& s) { libpq_alone(s, *peer); })
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("session_paging_1M", [&](benchmark::State& s) { session_paging(s, *peer); })
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  // No iteration count is fixed for the two small statements, so the library repeats them until
  // the timing is steady enough. The two paging runs are held to one pass.
  benchmark::RegisterBenchmark("libpq_select_one", [&](benchmark::State& s) { libpq_select_one(s, *peer); })
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("session_select_one", [&](benchmark::State& s) { session_select_one(s, *peer); })
      ->Unit(benchmark::kMicrosecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
