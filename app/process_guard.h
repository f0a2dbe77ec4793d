#pragma once

// Child processes (engine tools, cloud sign-in tools) end with the program:
// each child asks the kernel to kill it when its parent dies, and the
// children still registered at exit are ended by the program itself.
//
// Waiting for them sleeps until something happens: a child's pidfd becomes
// readable when it ends, so one poll watches the child, the pipes being read
// and a wake-up descriptor together. Where the kernel gives no pidfd
// (ENOSYS before Linux 5.3, or a sandbox that refuses it) the same waits
// look at the child every kPolledWaitStep instead.

#include <poll.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/unique_fd.h"

namespace zv::app {

/// How often a wait without a pidfd looks at the processes it waits for.
inline constexpr std::chrono::milliseconds kPolledWaitStep{5};

using core::UniqueFd;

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

/// Tracks a running child until `forget_child`. Forget a child before
/// reaping it: until then its pid (and group id) cannot name another process.
void remember_child(pid_t pid, ChildKind kind = ChildKind::process);
void forget_child(pid_t pid);

/// Kills the group of every remembered tool, sends SIGTERM to every other
/// remembered child, waits up to `grace` for them to end and reaps those that
/// did, then sends SIGKILL to the rest (which their own waiters reap).
void end_children(std::chrono::milliseconds grace);

/// How a child ended.
struct ChildExit {
  int code = 0;    ///< the exit code when `signal` is 0
  int signal = 0;  ///< the signal that ended it; 0 when it exited
  bool ok() const { return signal == 0 && code == 0; }
  /// The shell's convention: the exit code, or 128 + the signal.
  int shell_code() const { return signal != 0 ? 128 + signal : code; }
  bool operator==(const ChildExit&) const = default;
};

enum class WaitMechanism : std::uint8_t { pidfd, polling };

/// A child of this process, watched from its start until it is reaped.
/// Not thread-safe but for `wake`.
class ChildWatch {
 public:
  /// Watches `pid`, a child of this process not reaped yet. Never fails:
  /// without a pidfd it waits by polling. Neither kills nor reaps when dropped.
  explicit ChildWatch(pid_t pid);
  ~ChildWatch();
  ChildWatch(const ChildWatch&) = delete;
  ChildWatch& operator=(const ChildWatch&) = delete;

  struct Wake {
    bool exited = false;     ///< the child has ended, now or before (it is not reaped yet)
    bool ready = false;      ///< an entry of the descriptors has `revents` set
    bool woken = false;      ///< `wake` (or `wake_child_waiters`) was called
    bool timed_out = false;  ///< `until` passed with none of the above new
  };
  /// Blocks until the child ends, one of `fds` has an event (each entry's
  /// `revents` is set; entries with a negative fd are skipped), `wake` was
  /// called, or `until` passed (nullopt: no limit). Several may hold at
  /// once. Once the child's end was answered, later waits wait only for the
  /// other events (and answer `exited` again).
  Wake wait(std::span<pollfd> fds,
            std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);
  /// Makes the current or next `wait` return `woken`. Thread-safe.
  void wake();
  /// Reaps the child, blocking until it ends. A child someone else reaped
  /// (which only the shutdown's kill may do) counts as killed by SIGKILL.
  ChildExit reap();

  pid_t pid() const { return pid_; }
  WaitMechanism mechanism() const {
    return pidfd_.get() >= 0 ? WaitMechanism::pidfd : WaitMechanism::polling;
  }
  /// How many times `wait` came back from the kernel: a pidfd wait once per
  /// event, a polling one once per step. For tests.
  std::uint64_t wakeups() const { return wakeups_; }

 private:
  bool ended();

  pid_t pid_;
  UniqueFd pidfd_;
  UniqueFd wake_fd_;
  std::atomic<bool> woken_{false};
  bool exited_ = false;
  std::uint64_t wakeups_ = 0;
};

/// Wakes every `ChildWatch::wait` in progress, so that its caller looks at
/// its cancel flag again; a caller whose job was not cancelled waits on.
/// Thread-safe; called when a job is cancelled.
void wake_child_waiters();

/// Sends SIGKILL to process group `pgid` and waits, at most `limit`, until
/// none of its processes runs any more (zombies count as ended: they only
/// wait for whoever adopted them). Call it while the group's leader, a child
/// of ours, is not reaped yet: the leader keeps the group id from naming
/// another group.
void kill_group_and_wait(pid_t pgid, std::chrono::milliseconds limit);

/// What a child printed on standard output and standard error.
struct ChildOutput {
  std::string out;
  std::string err;
  bool timed_out = false;
  ChildExit exit;  ///< how it ended; SIGKILL when it timed out
};

/// Reads `out_fd` and `err_fd` (each kept up to `cap` bytes, the rest
/// dropped; the descriptors stay open) until both are at their end and the
/// child has ended, at most until `until`. Past it the child's process group
/// is killed and `timed_out` set. Processes the child left in its group are
/// killed too. Then forgets and reaps the child. The child must lead its own
/// process group.
ChildOutput collect_child_output(pid_t pid, int out_fd, int err_fd, std::size_t cap,
                                 std::chrono::steady_clock::time_point until);

namespace testing {
/// Makes the watches and group waits made from now on behave as on a kernel
/// without pidfd_open (true) or as the kernel allows (false).
void set_pidfd_unavailable(bool unavailable);
}  // namespace testing

}  // namespace zv::app
