// Our RESP reader against hiredis's redisReader on the same bytes, fed in
// socket-sized pieces: a 1e6-element array of bulk strings, and many replies
// nested seven deep (hiredis's limit).

#include <benchmark/benchmark.h>
#include <hiredis/hiredis.h>

#include <string>

#include "engines/redis/resp.h"

namespace {

using zv::engines::redis::RespReader;

// Replies straddle the ends of these pieces, so both readers also have to resume in the middle of
// one.
constexpr std::size_t kPiece = 64 * 1024;

const std::string& big_array() {
  // Built at the first call, which happens before the timed loop starts, and then shared by both
  // readers.
  static const std::string bytes = [] {
    std::string s = "*1000000\r\n";
    for (int i = 0; i < 1'000'000; ++i) {
      const std::string v = "value:" + std::to_string(i);
      // Element 0 becomes "$7", then "value:0", each closed by CRLF.
      s += "$" + std::to_string(v.size()) + "\r\n" + v + "\r\n";
    }
    return s;
  }();
  return bytes;
}

const std::string& nested() {
  static const std::string bytes = [] {
    std::string one;
    // Each turn opens a pair whose first element is 1 and whose second is whatever follows; six of
    // them around the innermost pair make seven levels.
    for (int d = 0; d < 6; ++d) one += "*2\r\n:1\r\n";
    one += "*2\r\n$3\r\nabc\r\n:7\r\n";
    std::string s;
    for (int i = 0; i < 20'000; ++i) s += one;
    return s;
  }();
  return bytes;
}

void ours(benchmark::State& state, const std::string& bytes) {
  for (auto _ : state) {
    // A fresh reader for each iteration, as in theirs, so setup and teardown are timed on both
    // sides.
    RespReader r;
    RespReader::Fault fault;
    std::size_t replies = 0;
    for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
      r.feed(std::string_view(bytes).substr(at, kPiece));
      while (auto reply = r.next(fault)) ++replies;
    }
    // Keeps the optimizer from discarding the parsing as unused work.
    benchmark::DoNotOptimize(replies);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void theirs(benchmark::State& state, const std::string& bytes) {
  for (auto _ : state) {
    redisReader* r = redisReaderCreate();
    std::size_t replies = 0;
    for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
      // hiredis takes a raw pointer and length, so the last piece must be cut here; in ours substr
      // does that.
      const std::size_t n = std::min(kPiece, bytes.size() - at);
      redisReaderFeed(r, bytes.data() + at, n);
      void* out = nullptr;
      // hiredis also returns REDIS_OK when it needs more bytes and then leaves out null, so both
      // conditions are needed to end the loop.
      while (redisReaderGetReply(r, &out) == REDIS_OK && out) {
        // The caller owns each reply. Freeing it is part of the measured time, as is the
        // destruction of our replies.
        freeReplyObject(out);
        out = nullptr;
        ++replies;
      }
    }
    redisReaderFree(r);
    benchmark::DoNotOptimize(replies);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_Ours_MillionElementArray(benchmark::State& s) { ours(s, big_array()); }
void BM_Hiredis_MillionElementArray(benchmark::State& s) { theirs(s, big_array()); }
void BM_Ours_SevenDeep(benchmark::State& s) { ours(s, nested()); }
void BM_Hiredis_SevenDeep(benchmark::State& s) { theirs(s, nested()); }

BENCHMARK(BM_Ours_MillionElementArray)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Hiredis_MillionElementArray)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ours_SevenDeep)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Hiredis_SevenDeep)->Unit(benchmark::kMillisecond);

}  // namespace
