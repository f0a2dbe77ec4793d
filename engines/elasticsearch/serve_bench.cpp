// Elasticsearch through the real binary in serve mode, from the fake cluster
// of scripts/start-test-peers over TLS with the run's CA, as the window sends
// its requests, beside @elastic/elasticsearch reading the same result from the
// same fake over TLS in the same run, timed inside Node after its start-up and
// its first call (timed apart as its connect):
// - a console search of 10,000 hits of about 5 KB (a 50 MB answer): run_sql's
//   first page (also timed alone), then fetch_more pages of 5,000 on one
//   kept-alive connection, beside the client's one search of the same size;
// - an export of 100,000 small documents to CSV with the window's default
//   options, beside the client's scroll of the same index in batches of the
//   session's size.
// The two sides take turns, one read each, so that the machine's load falls
// on both alike. Prints both medians, every run, both connects, both memory
// peaks and the ratio. Needs the started peers (the saved password goes to
// the keyring peer).

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engines/elasticsearch/client.h"
#include "engines/elasticsearch/session.h"
#include "engines/elasticsearch/test_support.h"
#include "testing/anchor.h"
#include "testing/peers.h"
#include "testing/serve_client.h"

namespace {

namespace es = zv::engines::elasticsearch;
using zv::testing::ServedSession;

constexpr std::size_t kHits = 10'000;
constexpr std::size_t kExportDocs = 100'000;
// The window's Fetch all asks for pages of this many rows.
constexpr std::uint32_t kFetchAllPage = 5000;
constexpr int kRuns = 5;

std::string reason(const zv::core::Error& e) { return e.message + " " + e.detail.value_or(""); }

// The run's own indices on the shared peer, filled once and deleted at exit.
struct Indices {
  std::string search = fmt::format("zv_bench_search_{}", ::getpid());
  std::string exported = fmt::format("zv_bench_export_{}", ::getpid());
  std::unique_ptr<es::EsClient> client;
  std::string error;

  explicit Indices(const es::EsPeer& peer) {
    zv::core::ConnectionRequest r;
    r.profile = std::make_shared<zv::core::ConnConfig>(peer.config());
    r.password = peer.password;
    auto built = es::EsClient::build(r);
    if (!built) {
      error = reason(built.error());
      return;
    }
    client = std::move(*built);
    // About 5 KB of source a document: 50 MB for the search's answer.
    const std::string text(4800, 'x');
    error = fill(search, kHits, [&](std::size_t i) {
      return fmt::format(R"({{"n":{},"price":{}.25,"tags":["a","b"],"body":"{}"}})", i, i, text);
    });
    if (error.empty()) {
      error = fill(exported, kExportDocs, [](std::size_t i) {
        return fmt::format(R"({{"n":{},"name":"doc {}","price":{}.25,"tags":["a","b"]}})", i, i,
                           i % 1000);
      });
    }
  }
  ~Indices() {
    for (const std::string* index : {&search, &exported}) {
      es::EsRequest r;
      r.method = "DELETE";
      r.path = "/" + *index;
      if (client) (void)client->request(r);
    }
  }

  // Bulk requests of about 2 MB, the last one refreshed; "" or why it failed.
  template <class Doc>
  std::string fill(const std::string& index, std::size_t docs, Doc doc) {
    std::string bulk;
    for (std::size_t i = 0; i < docs; ++i) {
      bulk += fmt::format(R"({{"index":{{"_index":"{}","_id":"d{:06}"}}}})", index, i);
      bulk += '\n';
      bulk += doc(i);
      bulk += '\n';
      if (bulk.size() < 2'000'000 && i + 1 < docs) continue;
      es::EsRequest r;
      r.method = "POST";
      r.path = i + 1 < docs ? "/_bulk" : "/_bulk?refresh=true";
      r.body = std::move(bulk);
      r.ndjson = true;
      auto sent = client->request(r);
      if (!sent) return reason(sent.error());
      if (sent->is_json() && sent->json().find("errors") && sent->json().find("errors")->as_bool())
        return "the bulk request refused some documents";
      bulk.clear();
    }
    return "";
  }
};

struct Served {
  es::EsPeer peer;
  std::unique_ptr<Indices> indices;
  std::unique_ptr<ServedSession> session;
  std::string error;
};

bool have_client() {
  return std::filesystem::exists(std::filesystem::path(ZV_FAKE_ELASTICSEARCH_CLIENT_DIR) /
                                 "node_modules/@elastic/elasticsearch");
}

// The started peer with the run's indices and the served session, made once;
// nullptr after skipping `state`.
Served* ready(benchmark::State& state) {
  static Served s = [] {
    Served out;
    const auto peer = es::EsPeer::from_env();
    if (!peer) {
      out.error = "start the test peers first (scripts/start-test-peers)";
      return out;
    }
    if (!have_client()) {
      out.error = "run scripts/install-deps (@elastic/elasticsearch)";
      return out;
    }
    out.peer = *peer;
    out.indices = std::make_unique<Indices>(out.peer);
    if (!out.indices->error.empty()) {
      out.error = "seeding failed: " + out.indices->error;
      return out;
    }
    out.session = std::make_unique<ServedSession>(ServedSession::SavedConnection{
        .name = "Elasticsearch", .config = out.peer.config(), .password = out.peer.password});
    out.error = out.session->error();
    return out;
  }();
  if (s.error.empty()) return &s;
  state.SkipWithError(s.error.c_str());
  return nullptr;
}

// The client's script in testing/fake_elasticsearch/client on `index`: `runs`
// reads of `size` hits each, over TLS to the peer; the password goes through
// the environment.
zv::core::Result<zv::testing::AnchorRuns> client_runs(const es::EsPeer& peer, const char* script,
                                                      const std::string& index, std::uint32_t size,
                                                      int runs) {
  ::setenv("ZV_ES_URL", fmt::format("https://{}:{}", peer.host, peer.port).c_str(), 1);
  ::setenv("ZV_ES_CA", peer.ca.c_str(), 1);
  ::setenv("ZV_ES_USER", peer.user.c_str(), 1);
  ::setenv("ZV_ES_PASSWORD", peer.password.c_str(), 1);
  ::setenv("ZV_ES_INDEX", index.c_str(), 1);
  ::setenv("ZV_ES_SIZE", std::to_string(size).c_str(), 1);
  ::setenv("ZV_ES_RUNS", std::to_string(runs).c_str(), 1);
  auto got = zv::testing::run_anchor(fmt::format("cd '{}' && '{}' {} 2>&1",
                                                 ZV_FAKE_ELASTICSEARCH_CLIENT_DIR,
                                                 zv::testing::node_binary(), script));
  ::unsetenv("ZV_ES_PASSWORD");
  return got;
}

void report(benchmark::State& state, const std::string& road, const zv::testing::ServeRuns& ours,
            const std::string& client, const zv::testing::AnchorRuns& theirs) {
  const double mo = zv::testing::median(ours.runs_ms);
  const double mt = zv::testing::median(theirs.runs_ms);
  state.SetIterationTime(mo / 1000.0);
  state.counters["ours_ms"] = mo;
  state.counters["client_ms"] = mt;
  state.counters["ratio"] = mo / mt;
  state.counters["ours_connect_ms"] = ours.connect_ms;
  state.counters["client_connect_ms"] = theirs.connect_ms;
  state.counters["server_peak_growth_MiB"] = ours.peak_growth_mib;
  state.counters["client_peak_growth_MiB"] = theirs.peak_growth_mib;
  zv::testing::print_beside(road, ours, client, theirs);
}

void BM_ServeConsoleSearchBesideTheClient(benchmark::State& state) {
  Served* served = ready(state);
  if (!served) return;
  Served& s = *served;
  const std::string console =
      fmt::format("GET /{}/_search\n{{\"size\": {}}}", s.indices->search, kHits);
  for (auto _ : state) {
    std::vector<double> first_pages;
    auto ours = [&] {
      return zv::testing::time_serve_runs(*s.session, 1, [&]() -> zv::core::Status {
        double first = 0;
        auto got = s.session->read_result(console, kFetchAllPage, &first);
        if (!got) return got.error();
        if (*got != kHits)
          return zv::core::Error::internal("Not every row came back.")
              .with_detail(std::to_string(*got) + " of " + std::to_string(kHits) + " rows");
        first_pages.push_back(first);
        return zv::core::ok();
      });
    };
    auto turns = zv::testing::take_turns(kRuns, ours, [&] {
      return zv::testing::last_run(
          client_runs(s.peer, "read_search.mjs", s.indices->search, kHits, 2));
    });
    if (!turns) return state.SkipWithError(reason(turns.error()).c_str());
    report(state,
           "Elasticsearch, a console search of 10,000 hits (50 MB) through serve mode over TLS",
           turns->first, "@elastic/elasticsearch search", turns->second);
    // run_sql's answer: the first page, which waits for the last hit, as the
    // columns are those of every hit.
    state.counters["ours_first_page_ms"] = zv::testing::median(first_pages);
    fmt::print("  ours, first page: {:.1f} ms (median; runs", zv::testing::median(first_pages));
    for (const double ms : first_pages) fmt::print(" {:.1f}", ms);
    fmt::print(")\n");
  }
}
BENCHMARK(BM_ServeConsoleSearchBesideTheClient)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseManualTime();

void BM_ServeExportBesideTheClientScroll(benchmark::State& state) {
  Served* served = ready(state);
  if (!served) return;
  Served& s = *served;
  const std::filesystem::path csv =
      std::filesystem::temp_directory_path() / fmt::format("zv-es-export-bench-{}.csv", ::getpid());
  std::string source;
  zv::core::json::Writer(source).string("GET /" + s.indices->exported + "/_search");
  std::string target;
  zv::core::json::Writer(target).string(csv.string());
  // The window's export form with its defaults, as its Export button sends it.
  const std::string args =
      R"("source":{"type":"query","sql":)" + source +
      R"(},"format":"csv","options":{"delimiter":",","quote":"\"","quote_all":false,)"
      R"("header":true,"null_text":"","crlf":false,"encoding":"utf8"},"path":)" +
      target + R"(,"jobId":"es-export-bench","replace":false)";
  for (auto _ : state) {
    auto one_export = [&] {
      return zv::testing::time_serve_runs(*s.session, 1, [&]() -> zv::core::Status {
        // Each run writes a new file, as the window's first try does.
        std::error_code gone;
        std::filesystem::remove(csv, gone);
        auto [status, body] = s.session->call("export_data", args);
        const auto report = zv::core::json::parse(body);
        const zv::core::json::Value* rows =
            report && report->is_object() ? report->find("rows") : nullptr;
        if (status != 200u || !rows || rows->as_uint64() != kExportDocs)
          return zv::core::Error::internal("The export did not write every document.")
              .with_detail(body.substr(0, 400));
        return zv::core::ok();
      });
    };
    auto turns = zv::testing::take_turns(kRuns, one_export, [&] {
      return zv::testing::last_run(
          client_runs(s.peer, "scroll_export.mjs", s.indices->exported, es::kScrollBatch, 2));
    });
    std::error_code ec;
    std::filesystem::remove(csv, ec);
    if (!turns) return state.SkipWithError(reason(turns.error()).c_str());
    const zv::testing::AnchorRuns* theirs = &turns->second;
    if (theirs->rows != kExportDocs)
      return state.SkipWithError(
          ("the client scrolled " + std::to_string(theirs->rows) + " documents").c_str());
    report(state,
           fmt::format("Elasticsearch, an export of 100,000 documents to CSV through serve mode "
                       "over TLS, batches of {}",
                       es::kScrollBatch),
           turns->first, "@elastic/elasticsearch scroll", *theirs);
  }
}
BENCHMARK(BM_ServeExportBesideTheClientScroll)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseManualTime();

}  // namespace
