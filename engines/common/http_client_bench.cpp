// 1 GiB of chunked answer from the loopback kit into a sink that drops it, as
// four answers of the client's 256 MiB cap: the engines' client against
// libcurl's easy interface alone, same server, same run. The peak resident
// size is reported beside each.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sys/resource.h>

#include <memory>

#include "engines/common/http_client.h"
#include "testing/fake_http/fake_http.h"

namespace {

namespace fh = zv::testing::fake_http;
// Each answer is exactly as long as the client's cap, which still passes. One byte more and send
// would fail, so the loop would report a short answer.
constexpr std::size_t kAnswer = zv::engines::common::kMaxHttpAnswerBytes;
constexpr std::size_t kAnswers = 4;
constexpr std::size_t kTotal = kAnswer * kAnswers;

// The server starts on the first call and is kept in a static, so both benchmarks talk to the same
// one. Each calls this before its timed loop, which keeps the start-up out of the figures.
fh::Server& kit() {
  static std::unique_ptr<fh::Server> server = [] {
    auto s = fh::Server::start({});
    s->route("GET", "/gib", [](const fh::Request&) {
      fh::Reply r;
      // The countdown is made anew for every request, and the stream lambda holds it by shared
      // pointer so that copies of the lambda count down together.
      auto left = std::make_shared<std::size_t>(kAnswer);
      auto piece = std::make_shared<std::string>(256 * 1024, 'x');
      r.stream = [left, piece](std::string& out) {
        const std::size_t n = std::min(*left, piece->size());
        out.assign(*piece, 0, n);
        *left -= n;
        // False marks the last piece, whose bytes are already in out: 256 MiB in 256 KiB pieces
        // takes 1024 calls, and the 1024th returns false.
        return *left > 0;
      };
      return r;
    });
    return s;
  }();
  return *server;
}

double peak_mib() {
  // The kernel keeps a high-water mark for the whole process, in KiB on Linux, and it never falls.
  // A later benchmark therefore reports at least the peak of an earlier one.
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

void BM_EnginesClient(benchmark::State& state) {
  auto client = zv::engines::common::HttpClient::create({});
  zv::engines::common::HttpRequest r;
  r.url = kit().base_url() + "/gib";
  const zv::engines::common::BodySink discard = [](std::string_view) { return zv::core::ok(); };
  for (auto _ : state) {
    for (std::size_t i = 0; i < kAnswers; ++i) {
      auto out = (*client)->send(r, discard);
      if (!out || out->body_bytes != kAnswer) state.SkipWithError("short answer");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
  state.counters["peak_MiB"] = peak_mib();
}

// libcurl takes any return value other than the size it offered as a write error and ends the
// transfer, so the full product must come back.
std::size_t drop(char*, std::size_t size, std::size_t n, void* seen) {
  *static_cast<std::size_t*>(seen) += size * n;
  return size * n;
}

void BM_CurlEasyAlone(benchmark::State& state) {
  CURL* h = curl_easy_init();
  const std::string url = kit().base_url() + "/gib";
  for (auto _ : state) {
    for (std::size_t i = 0; i < kAnswers; ++i) {
      std::size_t seen = 0;
      curl_easy_setopt(h, CURLOPT_URL, url.c_str());
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, drop);
      // The counter lives for one pass only, so the handle must be pointed at the new one before
      // each transfer.
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &seen);
      if (curl_easy_perform(h) != CURLE_OK || seen != kAnswer) state.SkipWithError("short answer");
    }
  }
  curl_easy_cleanup(h);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
  state.counters["peak_MiB"] = peak_mib();
}

// Registered first, so that its peak is read before the engines' client has run.
BENCHMARK(BM_CurlEasyAlone)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_EnginesClient)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
