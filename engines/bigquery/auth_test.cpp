// The token cache on an injected clock: reuse until 120 s before expiry, one
// fetch for concurrent callers, a failed fetch leaving the cache alone.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engines/bigquery/auth.h"

namespace zv::engines::bigquery {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  // The returned function reads `now` at each call, so advancing the field moves the cache's time.
  // This object must outlive the cache that holds the function.
  TokenCache::Clock fn() {
    return [this] { return now; };
  }
};

TEST(BigQueryTokenCache, ReusesUntilTheMarginBeforeExpiry) {
  // reused_until is the last whole second at which the token is still served: lifetime less the
  // 120-second margin, less one because the comparison is strict. So 3600 gives 3479 and 420 gives
  // 299. A lifetime of 100 is inside the margin from the start, so each request fetches.
  const struct {
    const char* name;
    std::chrono::seconds lifetime;
    std::chrono::seconds reused_until;  // a later request fetches again
  } cases[] = {
      {"endpoint token", 3600s, 3479s},
      {"CLI token", kCliTokenLifetime, 299s},
      {"short token", 100s, 0s},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    TokenCache cache(clock.fn());
    int fetches = 0;
    const auto fetch = [&]() -> core::Result<FetchedToken> {
      ++fetches;
      return FetchedToken{SecretText("t" + std::to_string(fetches)), c.lifetime};
    };
    ASSERT_TRUE(cache.current(fetch));
    EXPECT_EQ(fetches, 1) << c.name;
    clock.now += c.reused_until;
    ASSERT_TRUE(cache.current(fetch));
    EXPECT_EQ(fetches, c.reused_until == 0s ? 2 : 1) << c.name;
    clock.now += 1s;
    auto later = cache.current(fetch);
    ASSERT_TRUE(later);
    // The tokens are numbered, which shows that the newest one is handed out and not an earlier
    // one.
    EXPECT_EQ(later->str(), "t" + std::to_string(fetches)) << c.name;
    EXPECT_EQ(fetches, c.reused_until == 0s ? 3 : 2) << c.name;
  }
}

TEST(BigQueryTokenCache, InvalidateAndFailuresFetchAgain) {
  FakeClock clock;
  TokenCache cache(clock.fn());
  int fetches = 0;
  bool fail = false;
  const auto fetch = [&]() -> core::Result<FetchedToken> {
    ++fetches;
    if (fail) return core::Error::auth("refused");
    return FetchedToken{SecretText("t"), 3600s};
  };
  ASSERT_TRUE(cache.current(fetch));
  cache.invalidate();
  fail = true;
  EXPECT_FALSE(cache.current(fetch));
  fail = false;
  EXPECT_TRUE(cache.current(fetch));
  // The first fill, the refused fetch after invalidate() and the one that follows it: a refusal is
  // not remembered.
  EXPECT_EQ(fetches, 3);
}

TEST(BigQueryTokenCache, ConcurrentCallersOnAnEmptyCacheFetchOnce) {
  TokenCache cache;
  std::atomic<int> fetches = 0;
  std::atomic<bool> second_started = false;
  const auto fetch = [&]() -> core::Result<FetchedToken> {
    ++fetches;
    // Hold the lock until the other caller is on its way to it.
    while (!second_started.load()) std::this_thread::yield();
    return FetchedToken{SecretText("t"), 3600s};
  };
  std::thread first([&] { EXPECT_TRUE(cache.current(fetch)); });
  // A nonzero count means the first thread is inside `fetch` and holds the cache's lock. Only then
  // does this thread release it and ask for the token itself, so the two calls compete for one
  // empty cache.
  std::thread second([&] {
    while (fetches.load() == 0) std::this_thread::yield();
    second_started = true;
    EXPECT_TRUE(cache.current(fetch));
  });
  first.join();
  second.join();
  EXPECT_EQ(fetches.load(), 1);
}

}  // namespace
}  // namespace zv::engines::bigquery
