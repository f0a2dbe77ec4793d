#pragma once

// Logging by target ("zorvantis_lib::connector", "zv_ssh"): one logger per
// target, levels from one filter. spdlog stays inside log.cpp so that this
// header is cheap to include everywhere.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace zv::app {

enum class LogLevel : unsigned char { trace, debug, info, warn, error, off };

/// The filter used when the variable is absent or does not parse.
inline constexpr std::string_view kDefaultLogFilter = "zorvantis=info,zv_=info";
/// The environment variable that holds the log filter.
inline constexpr std::string_view kLogFilterVar = "ZORVANTIS_LOG";

/// A parsed filter: comma-separated directives `target=level`, `target` (all
/// levels) or a bare `level` (every target). A target matches by prefix; the
/// longest matching prefix wins; a target no directive matches is off.
class LogFilter {
 public:
  /// nullopt when any directive is malformed.
  static std::optional<LogFilter> parse(std::string_view text);
  LogLevel level_for(std::string_view target) const;

 private:
  struct Directive {
    std::string prefix;  // empty: every target
    LogLevel level;
  };
  std::vector<Directive> directives_;
};

/// Installs the process-wide logging: the filter from ZORVANTIS_LOG (else the
/// default), one text line per event on standard output, colour only when
/// NO_COLOR is unset or empty. Returns false when it cannot be installed.
bool install_logging();
/// Replaces the filter (tests); loggers made earlier follow it.
void set_log_filter(const LogFilter& filter);

/// While it lives, every event written is also kept here as a line
/// "target level text" (tests read the program's own log through it). One at
/// a time; safe from any thread.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<std::string> lines() const;
};

namespace detail {
bool log_enabled(std::string_view target, LogLevel level);
void log_emit(std::string_view target, LogLevel level, std::string_view text);
}  // namespace detail

/// Writes one event. Never log argument bodies, statements, tokens or secrets
/// at info or above.
template <class... Args>
void log(std::string_view target, LogLevel level, fmt::format_string<Args...> f, Args&&... args) {
  if (!detail::log_enabled(target, level)) return;
  detail::log_emit(target, level, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace zv::app
