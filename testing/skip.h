#pragma once

// The one way a peer, serve or browser-driving test skips. Written like
// GTEST_SKIP() (`ZV_PEER_SKIP() << "why";`), but with ZV_REQUIRE_PEERS=1 (CI)
// it is a fatal failure carrying the same reason: a run that is meant to
// have every peer, the keyring included, must not pass by skipping. Header
// only, so the serve fixture can use it without linking zv-testing.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace zv::testing {

/// True when ZV_REQUIRE_PEERS=1.
inline bool skips_forbidden() {
  const char* v = std::getenv("ZV_REQUIRE_PEERS");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

}  // namespace zv::testing

/// Returns from the enclosing void function (a test body, SetUp or helper)
/// as GTEST_SKIP() does; the streamed text is the reason.
#define ZV_PEER_SKIP()                                                                       \
  return ::testing::internal::AssertHelper(                                                  \
             ::zv::testing::skips_forbidden() ? ::testing::TestPartResult::kFatalFailure     \
                                              : ::testing::TestPartResult::kSkip,            \
             __FILE__, __LINE__,                                                             \
             ::zv::testing::skips_forbidden() ? "ZV_REQUIRE_PEERS=1 allows no skipped test" \
                                              : "Skipped") = ::testing::Message()
