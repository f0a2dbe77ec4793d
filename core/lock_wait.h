#pragma once

// How long the writes of grids, schema changes and account changes wait for
// a lock another session holds, and what the user is told when that runs
// out. Without a bound such a write waits for as long as the other
// transaction stays open, and a waiting schema change makes every reader of
// the table queue behind it.

#include <chrono>
#include <string_view>

namespace zv::core {

inline constexpr std::chrono::milliseconds kEditLockTimeout{10'000};

inline constexpr std::string_view kLockHeldMessage =
    "Another session holds a lock on this table; try again when it is done.";

}  // namespace zv::core
