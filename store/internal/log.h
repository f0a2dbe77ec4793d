#pragma once

// The store's log target, "zorvantis_lib::store". spdlog stays in log.cpp.
// Never pass a secret, a statement or a stored value.

#include <string_view>

#include <fmt/format.h>

namespace zv::store::internal {

enum class LogLevel : unsigned char { info, warn };

void log_line(LogLevel level, std::string_view text);

template <class... Args>
void log_warn(fmt::format_string<Args...> f, Args&&... args) {
  log_line(LogLevel::warn, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void log_info(fmt::format_string<Args...> f, Args&&... args) {
  log_line(LogLevel::info, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace zv::store::internal
