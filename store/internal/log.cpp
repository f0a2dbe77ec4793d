#include "store/internal/log.h"

#include <spdlog/spdlog.h>

#include <memory>

namespace zv::store::internal {
namespace {

constexpr const char* kTarget = "zorvantis_lib::store";

std::shared_ptr<spdlog::logger> logger() {
  // The application may have registered the target with its own sinks.
  if (auto l = spdlog::get(kTarget)) return l;
  static const std::shared_ptr<spdlog::logger> fallback =
      spdlog::default_logger()->clone(kTarget);
  return fallback;
}

}  // namespace

void log_line(LogLevel level, std::string_view text) {
  auto l = logger();
  if (level == LogLevel::warn) {
    l->warn("{}", text);
  } else {
    l->info("{}", text);
  }
}

}  // namespace zv::store::internal
