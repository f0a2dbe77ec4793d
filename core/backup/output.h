#pragma once

// What an engine tool writes on its standard error, filed line by line into
// the run's output (objects done, the latest progress line, warnings, the
// last error and a short tail), and the error a failed run becomes.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/backup/plan.h"
#include "core/error.h"

namespace zv::core::backup {

inline constexpr std::size_t kToolTailLines = 12;
inline constexpr std::size_t kMaxToolWarnings = 20;

/// One tool run's output. Not thread-safe: the runner holds its lock around each call.
struct ToolOutput {
  std::string detail;
  std::deque<std::string> tail;
  std::vector<std::string> warnings;
  std::optional<std::string> last_error;
  std::uint64_t objects = 0;
};

/// Files one line of standard error by the family's rules; blank lines change nothing.
void classify_tool_line(ToolOutput& output, Family family, std::string_view line);

/// The kind a tool's failure text suggests, and our advice where the text
/// names a cause we can help with.
std::pair<ErrorKind, std::optional<std::string_view>> classify_tool_failure(std::string_view text);

/// The error of a run that exited with `exit_code` (not 0): "{label} failed
/// (exit code {n}): {text}" with the last error line, else the newest tail
/// line; the tail as the detail.
Error tool_failure_error(std::string_view label, std::int32_t exit_code, const ToolOutput& output);

}  // namespace zv::core::backup
