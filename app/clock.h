#pragma once

#include <cstdint>

namespace zv::app {

/// The two clocks of the shell: the wall clock for times that are shown or
/// stored, the monotonic clock for measuring idleness (a wall clock that jumps
/// must not close sessions or keep them open). Tests inject their own.
class Clock {
 public:
  virtual ~Clock() = default;
  /// Milliseconds since 1970-01-01 UTC; 0 when the clock reads earlier.
  virtual std::int64_t wall_ms() const = 0;
  /// Milliseconds on a clock that never goes back.
  virtual std::int64_t monotonic_ms() const = 0;
};

/// The system's clocks. Safe from any thread.
const Clock& system_clock();

}  // namespace zv::app
