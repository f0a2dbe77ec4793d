#pragma once

// Child processes (engine tools, cloud sign-in tools) end with the program:
// each child asks the kernel to kill it when its parent dies, and the
// children still registered at exit are ended by the program itself.

#include <chrono>
#include <sys/types.h>

namespace zv::app {

/// Call in the child between fork and exec: the child gets SIGKILL when the
/// program dies, and exits at once when the program is already gone.
/// Async-signal-safe.
void child_dies_with_parent();

/// Tracks a running child until `forget_child`.
void remember_child(pid_t pid);
void forget_child(pid_t pid);

/// Sends SIGTERM to every remembered child, waits up to `grace`, then SIGKILL.
void end_children(std::chrono::milliseconds grace);

}  // namespace zv::app
