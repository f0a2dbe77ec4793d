#pragma once

// Child processes (engine tools, cloud sign-in tools) end with the program:
// each child asks the kernel to kill it when its parent dies, and the
// children still registered at exit are ended by the program itself.

#include <sys/types.h>
#include <chrono>
#include <cstdint>
#include <functional>

namespace zv::app {

/// Forks on the one thread that forks every child and lives for the run (a
/// child's PR_SET_PDEATHSIG follows the thread that forked it), runs
/// `in_child` in the child (async-signal-safe calls only; the child exits
/// with 127 if it returns) and answers the child's pid, or minus the error
/// number when fork failed. Blocks until the fork is done.
pid_t spawn_child(const std::function<void()>& in_child);

/// Call in the child between fork and exec: the child gets SIGKILL when the
/// program dies, and exits at once when the program is already gone.
/// Async-signal-safe.
void child_dies_with_parent();

enum class ChildKind : std::uint8_t {
  /// Asked to stop with SIGTERM at exit, killed after the grace.
  process,
  /// An engine tool leading a process group of its own: the whole group is
  /// killed at once at exit (a half-done dump or restore is worth nothing).
  tool_group,
};

/// Tracks a running child until `forget_child`.
void remember_child(pid_t pid, ChildKind kind = ChildKind::process);
void forget_child(pid_t pid);

/// Kills the group of every remembered tool, sends SIGTERM to every other
/// remembered child, waits up to `grace`, then SIGKILL.
void end_children(std::chrono::milliseconds grace);

}  // namespace zv::app
