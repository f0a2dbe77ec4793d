/*
 * Sends log lines to one coloured stdout sink through an spdlog logger per target, each with a
 * level taken from a textual filter. Loggers are made on first use and kept in a registry;
 * changing the filter updates those that exist, and later ones read the stored filter. Emitted
 * lines are also copied to a separate buffer while a LogCapture is alive. The registry and the
 * buffer each have their own mutex.
 */
#include "app/log.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace zv::app {
namespace {

// Ignores case but needs the whole name: "WARN" matches, "warn " does not, so callers trim first.
std::optional<LogLevel> level_from_name(std::string_view s) {
  static constexpr std::pair<std::string_view, LogLevel> kNames[] = {
      {"trace", LogLevel::trace}, {"debug", LogLevel::debug}, {"info", LogLevel::info},
      {"warn", LogLevel::warn},   {"error", LogLevel::error}, {"off", LogLevel::off},
  };
  std::string lower(s);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto [name, level] : kNames) {
    if (lower == name) return level;
  }
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

spdlog::level::level_enum to_spd(LogLevel l) {
  switch (l) {
    case LogLevel::trace: return spdlog::level::trace;
    case LogLevel::debug: return spdlog::level::debug;
    case LogLevel::info: return spdlog::level::info;
    case LogLevel::warn: return spdlog::level::warn;
    case LogLevel::error: return spdlog::level::err;
    case LogLevel::off: return spdlog::level::off;
  }
  return spdlog::level::off;
}

// The default filter is dereferenced unchecked, so its text must parse. It applies until another
// is set, which lets logging work before `install_logging`.
struct Registry {
  std::shared_mutex mu;
  // Guarded by mu.
  LogFilter filter = *LogFilter::parse(kDefaultLogFilter);
  spdlog::sink_ptr sink;
  // `std::less<>` allows lookup by string_view without building a string for each log call.
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

Registry& registry() {
  static Registry r;
  return r;
}

spdlog::sink_ptr make_sink() {
  // An empty NO_COLOR counts as unset.
  const char* no_color = std::getenv("NO_COLOR");
  auto mode = (no_color && *no_color) ? spdlog::color_mode::never : spdlog::color_mode::automatic;
  return std::make_shared<spdlog::sinks::stdout_color_sink_mt>(mode);
}

std::shared_ptr<spdlog::logger> logger_for(std::string_view target) {
  Registry& r = registry();
  {
    std::shared_lock lock(r.mu);
    auto it = r.loggers.find(target);
    if (it != r.loggers.end()) return it->second;
  }
  std::unique_lock lock(r.mu);
  // Another thread may have added the logger between the two locks, so it looks again before
  // making one.
  auto it = r.loggers.find(target);
  if (it != r.loggers.end()) return it->second;
  if (!r.sink) r.sink = make_sink();
  // Not registered with spdlog's global registry: targets are ours to manage.
  auto lg = std::make_shared<spdlog::logger>(std::string(target), r.sink);
  lg->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %n: %v", spdlog::pattern_time_type::utc);
  // Read under the same lock as the insertion, so a filter change cannot slip in between and leave
  // this logger at the old level.
  lg->set_level(to_spd(r.filter.level_for(target)));
  r.loggers.emplace(std::string(target), lg);
  return lg;
}

struct Capture {
  std::mutex mu;
  bool active = false;             // guarded by mu
  std::vector<std::string> lines;  // guarded by mu
};

Capture& capture() {
  static Capture c;
  return c;
}

}  // namespace

// There is one shared buffer, so keep one capture at a time: a second would clear the first's
// lines, and the end of either stops recording.
LogCapture::LogCapture() {
  Capture& c = capture();
  std::lock_guard lock(c.mu);
  c.active = true;
  c.lines.clear();
}

LogCapture::~LogCapture() {
  Capture& c = capture();
  std::lock_guard lock(c.mu);
  c.active = false;
  c.lines.clear();
}

std::vector<std::string> LogCapture::lines() const {
  Capture& c = capture();
  std::lock_guard lock(c.mu);
  return c.lines;
}

// Empty parts are skipped, but one bad part refuses the whole text, as does a text with no
// directive. "warn, db=debug" gives warn for the empty prefix, which matches every target, and
// debug for "db". A bare word that is no level name, such as "db", is a target at trace.
std::optional<LogFilter> LogFilter::parse(std::string_view text) {
  LogFilter f;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view part = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      if (auto l = level_from_name(part)) {
        f.directives_.push_back({"", *l});
      } else if (valid_target(part)) {
        f.directives_.push_back({std::string(part), LogLevel::trace});
      } else {
        return std::nullopt;
      }
      continue;
    }
    std::string_view target = trim(part.substr(0, eq));
    auto level = level_from_name(trim(part.substr(eq + 1)));
    if (!level || !valid_target(target)) return std::nullopt;
    f.directives_.push_back({std::string(target), *level});
  }
  if (f.directives_.empty()) return std::nullopt;
  return f;
}

LogLevel LogFilter::level_for(std::string_view target) const {
  const Directive* best = nullptr;
  for (const Directive& d : directives_) {
    if (target.substr(0, d.prefix.size()) != d.prefix) continue;
    // The longest matching prefix wins, and `>=` lets the later of two equals win: under
    // "info,db=debug,db=warn" the target "db::pool" gets warn. With no match the target is off.
    if (!best || d.prefix.size() >= best->prefix.size()) best = &d;
  }
  return best ? best->level : LogLevel::off;
}

bool install_logging() {
  try {
    const char* env = std::getenv(std::string(kLogFilterVar).c_str());
    std::optional<LogFilter> f;
    if (env) f = LogFilter::parse(env);
    if (!f) f = LogFilter::parse(kDefaultLogFilter);
    Registry& r = registry();
    {
      // The lock must end with this block: `set_log_filter` takes the same mutex, which is not
      // recursive.
      std::unique_lock lock(r.mu);
      r.sink = make_sink();
    }
    set_log_filter(*f);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void set_log_filter(const LogFilter& filter) {
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  r.filter = filter;
  for (auto& [target, lg] : r.loggers) lg->set_level(to_spd(filter.level_for(target)));
}

namespace detail {

bool log_enabled(std::string_view target, LogLevel level) {
  // spdlog lets a message through when its level is at least the logger's, and off is the highest
  // value, so it would pass without this check.
  if (level == LogLevel::off) return false;
  return logger_for(target)->should_log(to_spd(level));
}

void log_emit(std::string_view target, LogLevel level, std::string_view text) {
  // The text goes in as an argument, not as the format, so braces in it are printed as they are.
  logger_for(target)->log(to_spd(level), "{}", text);
  Capture& c = capture();
  std::lock_guard lock(c.mu);
  // Captures the line even when the logger's level drops it, as the level is not checked here.
  if (c.active) {
    c.lines.push_back(
        fmt::format("{} {} {}", target, spdlog::level::to_string_view(to_spd(level)), text));
  }
}

}  // namespace detail
}  // namespace zv::app
