#pragma once

// Whether this build runs under a sanitizer, for the few checks whose numbers
// only the plain build gives (a sanitizer's allocator keeps freed memory
// resident and pads every block, so a process's growth is its, not ours).

namespace zv::testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// What a sanitizer's allocator adds to a server's peak over one hostile
// answer: blocks it keeps after their free, their red zones and its shadow
// of them (up to 16 MiB measured over the cases of the hostile contract).
// Well under the floods those cases send, which the bound is there to catch.
inline constexpr double kSanitizerGrowthMiB = kSanitized ? 24 : 0;

}  // namespace zv::testing
