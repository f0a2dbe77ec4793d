#pragma once

// Giving a large result's memory back once it is dropped.

#include <cstddef>

namespace zv::engines::common {

/// A dropped result that held at least this much gives its memory back.
inline constexpr std::size_t kTrimAfterBytes = 1024 * 1024;

/// Hands the pages freed into the C library's heap arenas back to the
/// system. A result is built and freed on the command pool's threads, whose
/// arenas the library would otherwise keep at their largest. Never fails;
/// takes a few milliseconds on a large heap, so it is for large results only.
void return_freed_memory();

}  // namespace zv::engines::common
