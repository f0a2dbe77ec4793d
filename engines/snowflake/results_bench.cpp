// A million rows of whole numbers, decimals, texts and struct timestamps from
// the in-process fake, downloaded once: its Arrow chunks decoded into cells
// beside apache-arrow decoding the same chunk bytes in the same run, the JSON
// chunks of the same rows, and inflating a 20 MB gzip chunk.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "core/uuid.h"
#include "engines/snowflake/client.h"
#include "engines/snowflake/results.h"
#include "testing/fake_http/fake_http.h"
#include "testing/fake_snowflake/fake_snowflake.h"
#include "testing/peers.h"
#include "testing/test_pki.h"

namespace zv::engines::snowflake {
namespace {

namespace fs = testing::fake_snowflake;

// Must agree with the range in the query below, because the item counts and the row check are
// worked out from it.
constexpr std::size_t kRows = 1'000'000;
constexpr const char* kQuery =
    "SELECT i AS ID, CAST(i AS DECIMAL(18, 2)) / 100 AS AMOUNT, 'name ' || (i % 977) AS NAME, "
    "TIMESTAMP '2020-01-01 00:00:00.123456' + INTERVAL (i) SECOND AS TS FROM range(1000000) t(i)";

struct Downloaded {
  std::vector<RowType> columns;
  std::vector<std::string> bodies;
};

// Every chunk body of the statement, in the session's format.
Downloaded download_all(const fs::FakeSnowflake& fake, const char* format) {
  // These settings have to match the fake started in Fixture: its port, the password, and a
  // certificate checked in full against the test authority.
  auto p = std::make_shared<core::ConnConfig>();
  p->engine = core::EngineKind::snowflake;
  p->host = "localhost";
  p->port = fake.port();
  p->ssl_mode = core::SslMode::verify_full;
  p->tls_files.ca_file = testing::test_pki().ca;
  p->username = "jsmith";
  p->database = "ZV_TEST";
  p->properties = {{"account", "XY12345"}};
  core::ConnectionRequest req;
  req.profile = p;
  req.password = "pw-bench";
  Downloaded out;
  auto c = SnowflakeClient::create(req);
  // Failures are not reported from here. A result without bodies is the sign, and the benchmarks
  // look for it before they start timing.
  if (!c || !snowflake_login(**c)) return out;
  (void)snowflake_query(**c,
                        std::string("ALTER SESSION SET QUERY_RESULT_FORMAT = '") + format + "'", {},
                        core::random_uuid());
  auto data = snowflake_query(**c, kQuery, {}, core::random_uuid());
  if (!data) return out;
  // Only the columns and the chunk bodies are kept. Rows that came inline with the answer are left
  // out, which is why the benchmarks count fewer than kRows.
  out.columns = data->rowtype;
  for (const Chunk& chunk : data->chunks)
    if (auto body = download_chunk(**c, chunk, data->chunk_headers, data->qrmk))
      out.bodies.push_back(std::move(*body));
  (void)snowflake_logout(**c);
  return out;
}

struct Fixture {
  Downloaded arrow, json;
  std::vector<std::string> files;
  Fixture() {
    fs::Config c;
    c.password = "pw-bench";
    c.cert_file = testing::test_pki().cert;
    c.key_file = testing::test_pki().key;
    // Of the million rows, the benchmarks count 900,000 as arriving in chunks, taking one chunk's
    // worth off the total. Changing this number means changing the `100'000` in each of them.
    c.chunk_rows = 100'000;
    // The fake lives only as long as this constructor, so it is gone before any decoding is timed.
    auto fake = fs::FakeSnowflake::start(c);
    if (!fake) return;
    arrow = download_all(*fake, "ARROW");
    json = download_all(*fake, "JSON");
    for (std::size_t i = 0; i < arrow.bodies.size(); ++i) {
      files.push_back(testing_temp_dir() + "/zv-snowflake-bench-" + std::to_string(i) + ".arrows");
      // The stream is a temporary, closed at the end of this statement, so the file is complete
      // before another process opens it.
      std::ofstream(files.back(), std::ios::binary) << arrow.bodies[i];
    }
  }
  ~Fixture() {
    for (const auto& f : files) std::remove(f.c_str());
  }
  static std::string testing_temp_dir() {
    const char* t = std::getenv("TMPDIR");
    return t ? t : "/tmp";
  }
};

const Fixture& fixture() {
  // Built on the first call and shared after that, so the downloads happen once, and outside the
  // timed loops because each benchmark asks for it beforehand. Its destructor removes the files at
  // exit.
  static const Fixture f;
  return f;
}

std::size_t decode_all(const Downloaded& d, bool arrow, benchmark::State& state) {
  // parse_chunk needs no more than the columns and the format, so a bare cursor will do, with no
  // chunks and no limits on cell size.
  ResultCursor cursor;
  cursor.columns = d.columns;
  cursor.arrow_chunks = arrow;
  std::size_t rows = 0;
  for (const std::string& body : d.bodies) {
    auto r = parse_chunk(cursor, body);
    if (!r) {
      // Marks the run as failed with the reason, so a body that does not parse gives an error
      // instead of a short time.
      state.SkipWithError(r.error().message.c_str());
      return 0;
    }
    rows += r->size();
  }
  return rows;
}

void BM_ArrowChunksIntoCells(benchmark::State& state) {
  const Fixture& f = fixture();
  if (f.arrow.bodies.empty()) return state.SkipWithError("the fake gave no Arrow chunks");
  for (auto _ : state) benchmark::DoNotOptimize(decode_all(f.arrow, true, state));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kRows - 100'000));
}
BENCHMARK(BM_ArrowChunksIntoCells)->Unit(benchmark::kMillisecond)->Iterations(3);

// apache-arrow's own time for the same bytes, without Node's start-up.
void BM_ApacheArrowDecodesTheSameChunks(benchmark::State& state) {
  const Fixture& f = fixture();
  if (f.files.empty()) return state.SkipWithError("the fake gave no Arrow chunks");
  std::string cmd =
      "cd '" ZV_FAKE_SNOWFLAKE_NODE_DIR "' && '" + testing::node_binary() + "' arrow_bench.mjs";
  for (const auto& file : f.files) cmd += " '" + file + "'";
  for (auto _ : state) {
    // Error output is captured along with the rest, so when the script fails its own message ends
    // up in the skip text.
    const std::string out = testing::run_capture(cmd + " 2>&1");
    std::size_t rows = 0;
    double ms = 0;
    // Both numbers must be there and the row count must be exactly 900,000; otherwise a partial
    // decode would pass for a fast one.
    if (std::sscanf(out.c_str(), "%zu %lf", &rows, &ms) != 2 || rows != kRows - 100'000)
      return state.SkipWithError(("apache-arrow: " + out).c_str());
    // The script reports milliseconds and the library takes seconds, so 250 becomes 0.25. Only
    // this time counts, as the benchmark is registered with manual timing.
    state.SetIterationTime(ms / 1000);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kRows - 100'000));
}
BENCHMARK(BM_ApacheArrowDecodesTheSameChunks)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

void BM_JsonChunksIntoCells(benchmark::State& state) {
  const Fixture& f = fixture();
  if (f.json.bodies.empty()) return state.SkipWithError("the fake gave no JSON chunks");
  for (auto _ : state) benchmark::DoNotOptimize(decode_all(f.json, false, state));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kRows - 100'000));
}
BENCHMARK(BM_JsonChunksIntoCells)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Inflate20MBChunk(benchmark::State& state) {
  std::string text;
  // Rows are added until the text reaches 20,000,000 bytes, so it ends a few bytes past that at
  // most. The counter makes each row different, while the names repeat every 977 rows.
  for (std::size_t i = 0; text.size() < 20'000'000; ++i)
    text += "[\"" + std::to_string(i) + "\",\"name " + std::to_string(i % 977) + "\"],";
  const std::string packed = testing::fake_http::gzip(text);
  for (auto _ : state) {
    // The body is taken by value, so each pass also copies the packed bytes, and `packed` stays
    // intact for the next one.
    auto r = unpack_chunk(packed);
    if (!r || r->size() != text.size()) return state.SkipWithError("inflation failed");
  }
  // Throughput is given in inflated bytes, not in the smaller packed size.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_Inflate20MBChunk)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zv::engines::snowflake
