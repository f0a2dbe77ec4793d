#include "ssh/internal/log.h"

#include <spdlog/spdlog.h>

#include <memory>
#include <string>

namespace zv::ssh::internal {
namespace {

std::shared_ptr<spdlog::logger> logger() {
  // The application may have registered the target with its own sinks.
  if (auto l = spdlog::get(std::string(kLogTarget))) return l;
  static const std::shared_ptr<spdlog::logger> fallback =
      spdlog::default_logger()->clone(std::string(kLogTarget));
  return fallback;
}

}  // namespace

void log_warn_line(std::string_view text) { logger()->warn("{}", text); }

}  // namespace zv::ssh::internal
