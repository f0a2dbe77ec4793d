// A 50 MB pipeline reply read into results, by the libSQL transport and by the
// official client, against the same fake and the same query in one run; peak
// memory of each. Built, not run, by CI.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <cstdio>
#include <string>

#include "engines/sqlite_http/hrana.h"
#include "engines/sqlite_http/libsql_transport.h"
#include "engines/sqlite_http/test_support.h"
#include "testing/fake_libsql/fake_libsql.h"
#include "testing/peers.h"

namespace zv::engines::sqlite_http {
namespace {

namespace fl = zv::testing::fake_libsql;

// It is also pasted between single quotes into a shell command below, so it must contain none
// itself.
constexpr const char* kQuery = "SELECT i, t FROM big";
// 200,000 rows of 260 bytes come to 52 million bytes, the 50 MB of the benchmark's name.
constexpr int kRows = 200'000;  // about 260 bytes of reply each

// The table is written and the database closed before the fake opens the file. Members are
// destroyed in reverse order, so the fake goes before the directory that holds its file.
struct Peer {
  test::ScratchDir dir;
  std::unique_ptr<fl::FakeLibsql> fake;
  Peer() {
    const std::string file = dir.file("big.sqlite");
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    // The recursion adds a row while i is below kRows, so i runs from 1 to 200,000 inclusive; t is
    // i padded with zeros to 200 characters.
    const std::string fill =
        "CREATE TABLE big AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE "
        "i < " +
        std::to_string(kRows) + ") SELECT i, printf('%0200d', i) AS t FROM n";
    sqlite3_exec(db, fill.c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(db);
    fl::Config c;
    c.db_file = file;
    c.token = "bench-token";
    fake = fl::FakeLibsql::start(c);
  }
};

// Built on the first call and kept until exit. The benchmarks call it ahead of their loops, so
// filling the table is never timed.
Peer& peer() {
  static Peer p;
  return p;
}

// On Linux ru_maxrss is in kilobytes: 204,800 gives 200.0. It is a high-water mark for the whole
// process and never falls, so work done before the benchmark counts too.
double peak_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

void BM_TransportReadsA50MBReply(benchmark::State& state) {
  Peer& p = peer();
  if (!p.fake) return state.SkipWithError("the fake did not start");
  auto e = build_http_endpoint(test::request_for(p.fake->port(), "bench-token"));
  if (!e) return state.SkipWithError(e.error().message.c_str());
  LibsqlTransport t(std::move(*e));
  for (auto _ : state) {
    // query() sends the statement and a stream close in one pipeline, so no iteration inherits a
    // stream from the one before.
    auto r = t.query(std::nullopt, kQuery, {});
    if (!r) return state.SkipWithError(r.error().message.c_str());
    if (r->rows.size() != static_cast<std::size_t>(kRows)) state.SkipWithError("not every row");
  }
  // The fake runs in this process: its copy of the reply is part of the peak.
  state.counters["peak_rss_mb"] = peak_mb();
  state.SetItemsProcessed(state.iterations() * kRows);
}
// Real time counts the waits for the reply, which this thread's CPU time would leave out.
BENCHMARK(BM_TransportReadsA50MBReply)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Each iteration starts a new Node process, so its time includes startup and module loading. The
// peak is the child's own and excludes the fake, which lives in this process.
void BM_OfficialClientReadsTheSameQuery(benchmark::State& state) {
  Peer& p = peer();
  if (!p.fake) return state.SkipWithError("the fake did not start");
  const std::string script = R"(
import { createClient } from '@libsql/client/http';
const [url, authToken, sql] = process.argv.slice(2);
const client = createClient({ url, authToken });
const r = await client.execute(sql);
console.log(r.rows.length, (process.resourceUsage().maxRSS / 1024).toFixed(1));
client.close();
)";
  const std::string dir = ZV_FAKE_LIBSQL_NODE_DIR;
  // Node resolves a bare import from the script's own location, so the script must lie in this
  // directory.
  const std::string file = dir + "/.bench-read.mjs";
  FILE* f = std::fopen(file.c_str(), "w");
  if (f == nullptr) return state.SkipWithError("cannot write the script");
  std::fputs(script.c_str(), f);
  std::fclose(f);
  double node_peak = 0;
  for (auto _ : state) {
    // The three arguments must keep the order in which the script unpacks them: url, token, sql.
    const std::string out = zv::testing::run_capture(
        "cd '" + dir + "' && '" + zv::testing::node_binary() + "' .bench-read.mjs '" +
        p.fake->base_url() + "' bench-token '" + kQuery + "'");
    // The script prints the row count, a space and its peak: "200000 412.3" passes and yields
    // 412.3. Other output becomes the error text.
    if (out.find(std::to_string(kRows)) != 0) state.SkipWithError(out.c_str());
    node_peak = std::max(node_peak, std::atof(out.substr(out.find(' ') + 1).c_str()));
  }
  std::remove(file.c_str());
  state.counters["node_peak_rss_mb"] = node_peak;
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_OfficialClientReadsTheSameQuery)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// The reader alone: a million-row answer (about 170 MB, as the fake writes
// it) read from its text into packed rows, the first page's worth unpacked.
void BM_ReaderPacksAMillionRowAnswer(benchmark::State& state) {
  std::string text =
      R"({"baton":null,"base_url":null,"results":[{"type":"ok","response":{"type":"execute",)"
      R"("result":{"cols":[{"name":"i","decltype":null},{"name":"t","decltype":null},)"
      R"({"name":"f","decltype":null}],"rows":[)";
  // The longest row, the last, takes 180 bytes with its comma. It must stay below 256, because
  // snprintf returns the untruncated length and the append trusts it.
  char row[256];
  for (int i = 1; i <= 1'000'000; ++i) {
    const int n = std::snprintf(
        row, sizeof row,
        R"(%s[{"type":"integer","value":"%d"},{"type":"text","value":"%080d"},)"
        R"({"type":"float","value":%d.5}])",
        i == 1 ? "" : ",", i, i, i / 2);
    text.append(row, static_cast<std::size_t>(n));
  }
  text += R"(],"affected_row_count":0,"last_insert_rowid":null}}}]})";
  for (auto _ : state) {
    auto reply = hrana_read_reply(std::string_view(text));
    if (!reply) return state.SkipWithError(reply.error().c_str());
    // The last argument keeps the rows packed, as execute() does, so the count is taken from
    // packed and not from rows.
    auto r = hrana_statement_result(&reply->results.at(0), "", true);
    if (!r || !r->packed || r->packed->rows() != 1'000'000) return state.SkipWithError("rows");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ReaderPacksAMillionRowAnswer)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace zv::engines::sqlite_http
