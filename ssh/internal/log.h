#pragma once

// The library's log target, "zv_ssh". spdlog stays in log.cpp. Never pass a
// secret, a key or a passphrase.

#include <string_view>

#include <fmt/format.h>

namespace zv::ssh::internal {

inline constexpr std::string_view kLogTarget = "zv_ssh";

void log_warn_line(std::string_view text);

template <class... Args>
void log_warn(fmt::format_string<Args...> f, Args&&... args) {
  log_warn_line(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace zv::ssh::internal
