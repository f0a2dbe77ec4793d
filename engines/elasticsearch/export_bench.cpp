// The export of 100,000 small documents (a scrolled search into rows, through
// the session's stream) from the fake cluster over plain HTTP on loopback,
// beside @elastic/elasticsearch scrolling the same index in batches of the
// same size in the same run, timed in Node.js around its own reads. Prints
// both medians of three and their ratio.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/json/json.h"
#include "engines/elasticsearch/session.h"
#include "engines/elasticsearch/test_support.h"
#include "testing/fake_elasticsearch/fake_elasticsearch.h"
#include "testing/peers.h"

namespace {

namespace es = zv::engines::elasticsearch;
namespace fe = zv::testing::fake_elasticsearch;

// Times the same scrolled export through the session's stream and through the JavaScript client
// run as a child process, and reports both medians with their ratio. The cluster is filled before
// the timed loop and shared by both sides. Both document counts are checked against kDocs, so a
// fast but incomplete run ends in an error instead of a good figure.
constexpr std::size_t kDocs = 100'000;

// Starts and fills the cluster on the first call and returns the same one afterwards. The
// benchmark calls it while opening the session, so inserting 100,000 documents stays out of the
// measured time.
fe::FakeCluster& cluster() {
  static std::unique_ptr<fe::FakeCluster> fake = [] {
    auto f = fe::FakeCluster::start({});
    for (std::size_t i = 0; i < kDocs; ++i) {
      f->put_document("export", fmt::format("d{:06}", i),
                      fmt::format(R"({{"n":{},"name":"doc {}","price":{}.25,"tags":["a","b"]}})", i,
                                  i, i % 1000));
    }
    return f;
  }();
  return *fake;
}

// Counts the rows and drops them, so keeping the result is not part of the timing. DoNotOptimize
// stops the compiler from treating the unread rows as dead work.
struct CountingSink final : zv::core::RowSink {
  zv::core::Status push_batch(std::span<const zv::core::ColumnMeta>,
                              std::vector<zv::core::Row> rows) override {
    count += rows.size();
    benchmark::DoNotOptimize(rows);
    return zv::core::ok();
  }
  std::size_t count = 0;
};

void BM_Export100kDocuments(benchmark::State& state) {
  auto opened = es::EsSession::open(es::local_request(cluster().port(), "", ""));
  if (!opened) return state.SkipWithError(opened.error().message.c_str());
  auto session = *opened;
  std::vector<double> ours;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    CountingSink sink;
    auto done = session->stream("", "GET /export/_search", {}, sink);
    if (!done) return state.SkipWithError(done.error().message.c_str());
    if (sink.count != kDocs) return state.SkipWithError("not every document came back");
    ours.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::sort(ours.begin(), ours.end());
  // With three runs the sorted index is 3 / 2 = 1, the middle value.
  const double ours_ms = ours[ours.size() / 2];
  state.counters["ours_ms"] = ours_ms;

  const std::filesystem::path dir = ZV_FAKE_ELASTICSEARCH_CLIENT_DIR;
  if (!std::filesystem::exists(dir / "node_modules/@elastic/elasticsearch"))
    return state.SkipWithError("run scripts/install-deps (@elastic/elasticsearch)");
  const std::string out = zv::testing::run_capture(fmt::format(
      "cd '{}' && ZV_ES_URL=http://127.0.0.1:{} ZV_ES_INDEX=export ZV_ES_SIZE={} ZV_ES_RUNS=3 "
      "'{}' scroll_export.mjs 2>&1",
      dir.string(), cluster().port(), es::kScrollBatch, zv::testing::node_binary()));
  // stderr is merged into the output, so parsing starts at the last opening brace to skip earlier
  // messages. This needs the script to end with one flat object, since a nested one would be
  // entered in the middle. Without a brace the whole text is tried.
  auto parsed =
      zv::core::json::parse(out.substr(out.rfind('{') == std::string::npos ? 0 : out.rfind('{')));
  const zv::core::json::Value* median = parsed ? parsed->find("median_ms") : nullptr;
  const zv::core::json::Value* docs = parsed ? parsed->find("docs") : nullptr;
  if (!median || !docs || docs->as_double() != static_cast<double>(kDocs))
    return state.SkipWithError(("node: " + out).c_str());
  const double client_ms = median->as_double();
  state.counters["client_ms"] = client_ms;
  // Below 1 means the session was faster: 400 ms against 800 ms gives 0.50.
  state.counters["ratio"] = ours_ms / client_ms;
  std::printf(
      "Elasticsearch export, 100k documents, batches of %u: ours %.1f ms, "
      "@elastic/elasticsearch scroll %.1f ms, ratio %.2f (medians of three)\n",
      es::kScrollBatch, ours_ms, client_ms, ours_ms / client_ms);
}
// The iteration count must match ZV_ES_RUNS=3 and the printed "medians of three".
BENCHMARK(BM_Export100kDocuments)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
