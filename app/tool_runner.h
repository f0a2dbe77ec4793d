#pragma once

// Runs an engine's command-line tool for a backup or restore as a child
// process: in a session of its own, with an environment built from nothing
// but what it needs, its standard error read line by line with the password
// masked, progress every 250 ms, and a cancel that kills the whole process
// group. The password never goes on the command line: it travels in the
// builder's environment entries or in an option file that exists only while
// the tool runs.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/backup/command_lines.h"
#include "core/file_io.h"
#include "core/result.h"

namespace zv::app {

class TransferJob;

inline constexpr std::chrono::milliseconds kToolTick{250};
/// How long a tool's leftover children may hold its standard error after it exited.
inline constexpr std::chrono::milliseconds kStragglerGrace{5000};
inline constexpr std::size_t kMaxKeptLineBytes = 64 * 1024;
/// How long a cancel waits for the members of the tool's group to be gone after SIGKILL.
inline constexpr std::chrono::milliseconds kGroupEndWait{500};

using ToolCommand = core::backup::ToolCommand;

struct ToolOutcome {
  std::uint64_t objects = 0;
  std::uint64_t bytes = 0;
  std::string tool;
  std::vector<std::string> warnings;
};

struct RunnerSettings {
  /// A private folder (0700) for option files and the tools' empty home:
  /// small files only (it may be the runtime folder, which lives in memory).
  std::string private_dir;
  /// A descriptor of ours that the tool inherits under the same number (a
  /// held folder it is handed as "/proc/self/fd/N"); -1: none. Every other
  /// descriptor above standard error is closed in the tool.
  int inherited_fd = -1;
  std::chrono::milliseconds straggler_grace = kStragglerGrace;
  /// The "NAME=value" entries the tool's environment is taken from (only
  /// PATH, LANG, LC_* and TZ are kept); nullopt: this process's environment.
  std::optional<std::vector<std::string>> base_environment;
};

/// The environment a tool or a probe of one runs with, built rather than
/// filtered: PATH, LANG, LC_* and TZ of `base` (nullopt: this process's
/// environment), HOME set to `home` (left out when empty), then `extra` in
/// order, each replacing an entry of its name. Never fails.
std::vector<std::string> build_tool_environment(
    const std::vector<std::pair<std::string, std::string>>& extra, const std::string& home,
    const std::optional<std::vector<std::string>>& base);

/// Makes `private_dir` and the tools' empty home inside it (both 0700) and
/// answers the home's path. storage "Cannot write a temporary file: ..." when
/// either cannot be made a private folder of this user.
core::Result<std::string> private_tool_home(const std::string& private_dir);

/// Removes the option files and work folders in `dir` left by a process that
/// is gone (a run that died with its tool); those of running processes stay. Only a
/// folder of this user's that no one else can write, not a link, is swept,
/// through its descriptor. Failures are ignored. The first `run_tool` of a
/// process that uses a folder calls it, after the folder was accepted.
void remove_leftover_tool_files(const std::string& dir);

/// A folder of this process's own inside a private folder (0700,
/// named for the process, so that the sweep after a run that died finds it),
/// removed with its files when dropped. Move-only.
class PrivateWorkFolder {
 public:
  /// storage "Cannot write a temporary file: ..." when `private_dir` is not a
  /// private folder of this user's or the folder cannot be made.
  static core::Result<PrivateWorkFolder> make(const std::string& private_dir);
  PrivateWorkFolder() = default;
  PrivateWorkFolder(PrivateWorkFolder&& o) noexcept;
  PrivateWorkFolder& operator=(PrivateWorkFolder&& o) noexcept;
  ~PrivateWorkFolder();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

/// The private folder of the tools' small files (option and password files,
/// their empty home): "{runtime}/com.zorvantis.app" when
/// `runtime` (XDG_RUNTIME_DIR, may be null) is an absolute path naming a
/// folder, not a link, of this user's with mode 0700; else `fallback`.
std::string tool_private_dir(const char* runtime, const std::string& fallback);

/// Runs `program` with the command; blocks until it ends or is cancelled.
/// cancelled "The transfer was cancelled." when the flag is set before the
/// start (nothing starts), cancelled "Cancelled." once it runs; storage
/// "Cannot start {}: {}", "Cannot read {}: {}", "Cannot write a temporary
/// file: {}"; a non-zero exit is the tool's failure error (a signal N as 128+N),
/// or invalid_input when a fed script used a command the tool was told to refuse.
/// A script fed under `restrict_key` goes through `RestrictFeed`. `input`,
/// when given, is the file `stdin_file` names, opened by the caller (who
/// checked it): its descriptor is taken and is what the tool reads; the name
/// is not opened again.
core::Result<ToolOutcome> run_tool(const std::string& program, const std::string& label,
                                   const ToolCommand& command, const TransferJob& job,
                                   const std::optional<std::string>& password,
                                   const RunnerSettings& settings, core::UserFile* input = nullptr);

}  // namespace zv::app
