// With the peer started: one million rows of the fake Snowflake paged through
// the session's execute and fetch_more, and the same statement streamed by the
// official Node.js client, in the same run.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "engines/snowflake/session.h"
#include "engines/snowflake/test_support.h"
#include "testing/peers.h"

namespace zv::engines::snowflake {
namespace {

// The session is opened before the loop, so the timed part holds only the statement and its pages,
// not the connection or sign-in.
void BM_SessionPagesFromTheFake(benchmark::State& state) {
  const auto peer = SnowflakePeer::from_env();
  if (!peer) return state.SkipWithError("ZV_SNOWFLAKE_* is not set");
  auto s = SnowflakeSession::open(peer->request());
  if (!s) return state.SkipWithError(s.error().message.c_str());
  for (auto _ : state) {
    std::size_t rows = 0;
    // execute itself returns the first page of up to 100,000 rows. With full pages, the million
    // rows take this call and nine of fetch_more.
    auto r = (*s)->execute(kMillionRowQuery, {}, 100'000, 0);
    if (!r) return state.SkipWithError(r.error().message.c_str());
    rows += r->rows.size();
    // has_more from the last page decides whether to ask again, so a result that fits in the first
    // page makes no fetch_more call.
    for (bool more = r->has_more; more;) {
      auto page = (*s)->fetch_more(100'000);
      if (!page) return state.SkipWithError(page.error().message.c_str());
      rows += page->rows.size();
      more = page->has_more;
    }
    if (rows != 1'000'000u) state.SkipWithError("not every row");
  }
  (void)(*s)->close();
  // Items are rows here, which lets the library report rows per second.
  state.SetItemsProcessed(state.iterations() * 1'000'000);
}
// One iteration already reads the whole million rows; without the fixed count the library would
// choose how often to repeat it.
BENCHMARK(BM_SessionPagesFromTheFake)->Unit(benchmark::kMillisecond)->Iterations(1);

// Timed inside Node, after its start-up and sign-in.
void BM_OfficialClientStreamsFromTheFake(benchmark::State& state) {
  const auto peer = SnowflakePeer::from_env();
  if (!peer) return state.SkipWithError("ZV_SNOWFLAKE_* is not set");
  for (auto _ : state) {
    // This call also starts a Node process, so the wall time around it would overstate the
    // client's streaming time.
    auto got = official_client_stream(*peer, ZV_FAKE_SNOWFLAKE_NODE_DIR, kMillionRowQuery);
    if (!got) return state.SkipWithError((got.error().message + " " + *got.error().detail).c_str());
    if (got->rows != 1'000'000u)
      return state.SkipWithError(
          ("the official client read " + std::to_string(got->rows) + " of 1000000 rows").c_str());
    // runs_ms is in milliseconds and SetIterationTime takes seconds: 2500 ms becomes 2.5. One run
    // is asked for by default, so the front entry is that run.
    state.SetIterationTime(got->runs_ms.front() / 1000.0);
    state.counters["connect_ms"] = got->connect_ms;
  }
  state.SetItemsProcessed(state.iterations() * 1'000'000);
}
// UseManualTime makes the report use the time set in the loop instead of the library's own clock.
BENCHMARK(BM_OfficialClientStreamsFromTheFake)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseManualTime();

// 100,000 rows of four columns, in the fake's chunks of 1,000 rows, paged by
// the session 1,000 rows at a time as the window asks, beside snowflake-sdk
// streaming the same statement (timed inside Node, after its sign-in).
void BM_Session100kRowsBesideTheOfficialClient(benchmark::State& state) {
  // Every fifth note is NULL and the others start with a two-byte UTF-8 letter, so the rows
  // exercise nulls and non-ASCII text as well as numbers.
  constexpr const char* kQuery =
      "SELECT range AS n, 'name ' || (range % 977)::VARCHAR AS label, range / 3 AS third, "
      "CASE WHEN range % 5 = 0 THEN NULL ELSE 'ž ' || range::VARCHAR END AS note FROM "
      "range(100000)";
  const auto peer = SnowflakePeer::from_env();
  if (!peer) return state.SkipWithError("ZV_SNOWFLAKE_* is not set");
  auto s = SnowflakeSession::open(peer->request());
  if (!s) return state.SkipWithError(s.error().message.c_str());
  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    // The clock starts before execute, so our time includes the wait for the first page but not
    // the opening of the session.
    auto t0 = Clock::now();
    std::size_t rows = 0;
    auto r = (*s)->execute(kQuery, {}, 1'000, 0);
    if (!r) return state.SkipWithError(r.error().message.c_str());
    rows += r->rows.size();
    for (bool more = r->has_more; more;) {
      auto page = (*s)->fetch_more(1'000);
      if (!page) return state.SkipWithError(page.error().message.c_str());
      rows += page->rows.size();
      more = page->has_more;
    }
    // Our time is taken before the official client runs, which keeps Node's start-up out of it.
    ours = ms(Clock::now() - t0);
    if (rows != 100'000u) return state.SkipWithError("not every row");
    auto got = official_client_stream(*peer, ZV_FAKE_SNOWFLAKE_NODE_DIR, kQuery);
    if (!got) return state.SkipWithError((got.error().message + " " + *got.error().detail).c_str());
    if (got->rows != 100'000u)
      return state.SkipWithError(
          ("the official client read " + std::to_string(got->rows) + " rows").c_str());
    theirs = got->runs_ms.front();
  }
  (void)(*s)->close();
  state.counters["ours_ms"] = ours;
  state.counters["sdk_ms"] = theirs;
  // Below 1 the session was faster: 50 ms against 100 ms gives 0.5.
  state.counters["ratio"] = ours / theirs;
}
// The reported wall time covers both clients and Node's start-up, so compare the counters, not
// that time.
BENCHMARK(BM_Session100kRowsBesideTheOfficialClient)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
}  // namespace zv::engines::snowflake
