#include "app/clock.h"

#include <chrono>

namespace zv::app {
namespace {
class SystemClock final : public Clock {
 public:
  std::int64_t wall_ms() const override {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return ms < 0 ? 0 : ms;
  }
  std::int64_t monotonic_ms() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
};
}  // namespace

const Clock& system_clock() {
  static const SystemClock c;
  return c;
}

}  // namespace zv::app
