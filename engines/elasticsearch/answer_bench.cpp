// A 10,000-hit search answer of about 50 MB from the fake cluster (plain
// HTTP, loopback): the grid conversion alone over the answer's text, the
// whole console request through the session (transport, parse, grid), and
// @elastic/elasticsearch reading the same search in the same run, timed in
// Node.js around its own call.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <string>

#include "engines/elasticsearch/rows.h"
#include "engines/elasticsearch/session.h"
#include "engines/elasticsearch/test_support.h"
#include "testing/anchor.h"
#include "testing/fake_elasticsearch/fake_elasticsearch.h"
#include "testing/peers.h"

namespace {

namespace es = zv::engines::elasticsearch;
namespace fe = zv::testing::fake_elasticsearch;

constexpr int kHits = 10'000;
// Console form: method and path on the first line, the body after it. The size repeats `kHits` and
// has to change with it.
const std::string kSearch = "GET /bench/_search\n{\"size\": 10000}";

// Started and filled on the first call, then shared by the benchmarks for the rest of the process.
fe::FakeCluster& cluster() {
  static std::unique_ptr<fe::FakeCluster> fake = [] {
    auto f = fe::FakeCluster::start({});
    // About 5 KB of source per document: 50 MB for the answer.
    const std::string text(4800, 'x');
    for (int i = 0; i < kHits; ++i) {
      f->put_document(
          "bench", fmt::format("d{}", i),
          fmt::format(R"({{"n":{},"price":{}.25,"tags":["a","b"],"body":"{}"}})", i, i, text));
    }
    return f;
  }();
  return *fake;
}

// Opened once and reused, so connecting is not part of each measured request. Calling `cluster()`
// inside the initializer completes the cluster first, and statics are destroyed in reverse, so the
// session goes before the server it talks to.
std::shared_ptr<es::EsSession> session() {
  static std::shared_ptr<es::EsSession> s = [] {
    auto opened = es::EsSession::open(es::local_request(cluster().port(), "", ""));
    return opened ? *opened : nullptr;
  }();
  return s;
}

void BM_AnswerToResult(benchmark::State& state) {
  es::EsRequest r;
  r.method = "POST";
  r.path = "/bench/_search";
  r.body = R"({"size":10000})";
  // Fetched once outside the timed loop: the loop measures parsing the text and building the grid,
  // with no transport in it.
  auto raw = session()->client().request(r);
  if (!raw) return state.SkipWithError("the search failed");
  const std::string text = zv::core::json::to_string(raw->json());
  for (auto _ : state) {
    es::EsGrid g = es::es_answer_to_result(es::read_answer(text), es::kConsoleTextLimit);
    if (g.rows.size() != kHits) state.SkipWithError("short grid");
    benchmark::DoNotOptimize(g);
  }
  // Gives throughput next to time: ten iterations over a 50 MB text count as 500 MB.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["answer_MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_AnswerToResult)->Unit(benchmark::kMillisecond);

void BM_SessionExecute(benchmark::State& state) {
  for (auto _ : state) {
    auto got = session()->execute(kSearch, {}, 1000, 0);
    // An answer without `has_more` counts as a failure too, so a search that brought back too
    // little cannot pass for a fast one.
    if (!got || !got->has_more) state.SkipWithError("the search failed");
  }
}
BENCHMARK(BM_SessionExecute)->Unit(benchmark::kMillisecond);

void BM_OfficialNodeClient(benchmark::State& state) {
  const std::string dir = ZV_FAKE_ELASTICSEARCH_CLIENT_DIR;
  for (auto _ : state) {
    const std::string cmd = fmt::format(
        "cd '{}' && ZV_ES_URL=http://127.0.0.1:{} ZV_ES_INDEX=bench ZV_ES_SIZE={} ZV_ES_RUNS=1 "
        "'{}' "
        "read_search.mjs 2>&1",
        dir, cluster().port(), kHits, zv::testing::node_binary());
    auto got = zv::testing::run_anchor(cmd);
    if (!got || got->runs_ms.empty())
      return state.SkipWithError(
          ("node: " + (got ? std::string("no runs") : got.error().detail.value_or(""))).c_str());
    // The script's own figure replaces the wall clock, which leaves out starting Node.js and, on a
    // first call, filling the cluster. The library expects seconds, so 250 ms is passed as 0.25.
    state.SetIterationTime(got->runs_ms.front() / 1000.0);
  }
}
BENCHMARK(BM_OfficialNodeClient)->UseManualTime()->Unit(benchmark::kMillisecond);

// An export of 100,000 small documents: the session's stream (its scroll,
// the documents into rows) beside the client's scroll helper reading the
// same index at the same page size, in one run.
constexpr int kExportDocs = 100'000;

void BM_ExportBesideTheClientScroll(benchmark::State& state) {
  // A static initializer runs once, so a repeated call of the benchmark does not load the
  // documents again, and the loading stays ahead of the timed loop.
  static const bool filled = [] {
    for (int i = 0; i < kExportDocs; ++i) {
      cluster().put_document(
          "export", fmt::format("e{}", i),
          fmt::format(R"({{"n":{},"name":"name ž {}","price":{}.5,"tags":["a","b"],"note":null}})",
                      i, i, i));
    }
    return true;
  }();
  (void)filled;
  // Counts the rows and drops them, so that the time is the session's and not that of writing a
  // file.
  struct Counter final : zv::core::RowSink {
    std::size_t rows = 0;
    zv::core::Status push_batch(std::span<const zv::core::ColumnMeta>,
                                std::vector<zv::core::Row> batch) override {
      rows += batch.size();
      return {};
    }
  };
  double ours = 0;
  for (auto _ : state) {
    Counter sink;
    const auto t0 = std::chrono::steady_clock::now();
    auto done =
        session()->stream("", "GET /export/_search\n{\"query\":{\"match_all\":{}}}", {}, sink);
    ours = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (!done) return state.SkipWithError(done.error().message.c_str());
    // A stream that ends early without an error would look fast, so the total has to match
    // exactly.
    if (sink.rows != static_cast<std::size_t>(kExportDocs))
      return state.SkipWithError(fmt::format("{} rows", sink.rows).c_str());
  }
  // Runs after the loop, so the client's time is not in the benchmark's own. It gets
  // `kScrollBatch` as its size so that both sides fetch pages of the same length.
  const std::string cmd = fmt::format(
      "cd '{}' && ZV_ES_URL=http://127.0.0.1:{} ZV_ES_INDEX=export ZV_ES_SIZE={} '{}' "
      "scroll_documents.mjs 2>&1",
      ZV_FAKE_ELASTICSEARCH_CLIENT_DIR, cluster().port(), es::kScrollBatch,
      zv::testing::node_binary());
  const std::string out = zv::testing::run_capture(cmd);
  // Standard error is mixed into the output, so warnings may precede the result; parsing starts at
  // the last brace, which suits a flat object. With no brace the whole text is tried, and a
  // failure reports it.
  auto parsed =
      zv::core::json::parse(out.substr(out.rfind('{') == std::string::npos ? 0 : out.rfind('{')));
  if (!parsed || !parsed->find("ms")) return state.SkipWithError(("node: " + out).c_str());
  const double theirs = parsed->find("ms")->as_double();
  state.counters["ours_ms"] = ours;
  state.counters["client_ms"] = theirs;
  // Below 1 the session was faster: 400 ms against 800 ms gives 0.5.
  state.counters["ratio"] = ours / theirs;
  state.counters["page_docs"] = es::kScrollBatch;
}
// One iteration, because `ours` keeps just the last one's time and the client is run once to
// match. Real time is used because waiting for the server costs this thread no CPU time.
BENCHMARK(BM_ExportBesideTheClientScroll)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
