#include "app/process_guard.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <filesystem>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zv::app {
namespace {

using Steady = std::chrono::steady_clock;

std::mutex g_mu;
std::map<pid_t, ChildKind>& children() {
  static std::map<pid_t, ChildKind> s;  // Guarded by g_mu.
  return s;
}

// PR_SET_PDEATHSIG fires when the thread that forked the child ends, not the
// process: every tool is forked by this one thread, which lives for the run.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* s = new Spawner();  // never destroyed: the thread outlives every static
    return *s;
  }
  /// The child's pid, or minus the error number when fork failed.
  pid_t fork_with(const std::function<void()>& in_child) {
    std::packaged_task<pid_t()> task([&in_child] {
      const pid_t pid = ::fork();
      if (pid == 0) {
        in_child();
        ::_exit(127);
      }
      return pid < 0 ? -errno : pid;
    });
    std::future<pid_t> done = task.get_future();
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(task));
    }
    cv_.notify_one();
    return done.get();
  }

 private:
  Spawner() {
    std::thread([this] {
      for (;;) {
        std::packaged_task<pid_t()> task;
        {
          std::unique_lock lock(mu_);
          cv_.wait(lock, [this] { return !queue_.empty(); });
          task = std::move(queue_.front());
          queue_.pop_front();
        }
        task();
      }
    }).detach();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<pid_t()>> queue_;  // Guarded by mu_.
};

std::atomic<bool> g_pidfd_unavailable{false};

// glibc 2.36 declares pidfd_open only in <sys/pidfd.h> and older ones not at
// all: the system call is made directly. -1 with errno when there is none.
int open_pidfd(pid_t pid) {
  if (g_pidfd_unavailable.load()) {
    errno = ENOSYS;
    return -1;
  }
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U));
#else
  errno = ENOSYS;
  return -1;
#endif
}

std::mutex g_watch_mu;
std::set<int>& wake_fds() {
  static std::set<int> s;  // Guarded by g_watch_mu: the wake descriptors of live watches.
  return s;
}

void signal_eventfd(int fd) {
  const std::uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

int poll_ms(std::optional<Steady::time_point> until, std::optional<std::chrono::milliseconds> cap) {
  if (!until && !cap) return -1;
  std::int64_t ms = INT32_MAX;
  if (until) {
    // Rounded up: a wait that ends a little early would only come back to sleep again.
    const auto left = *until - Steady::now();
    ms = left <= Steady::duration::zero()
             ? 0
             : std::chrono::ceil<std::chrono::milliseconds>(left).count();
  }
  if (cap) ms = std::min<std::int64_t>(ms, cap->count());
  return static_cast<int>(std::min<std::int64_t>(ms, INT32_MAX));
}

struct ProcStat {
  char state = 0;
  long pgrp = 0;
};

// State and group of a process from /proc; nullopt when it is gone.
std::optional<ProcStat> proc_stat(const std::string& pid_dir) {
  // Plain reads: a process that ends between the open and the read fails the read with ESRCH,
  // which a stream would throw.
  const int fd = ::open((pid_dir + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string stat;
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    stat.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // "pid (comm) state ppid pgrp ...": comm may hold anything, so fields count from its last ")".
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  ProcStat s;
  long ppid = 0;
  if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &s.state, &ppid, &s.pgrp) != 3)
    return std::nullopt;
  return s;
}

bool runs(const ProcStat& s) { return s.state != 'Z' && s.state != 'X'; }

// The processes of group `pgid` that still run.
std::vector<pid_t> running_members(pid_t pgid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name[0] < '0' || name[0] > '9') continue;
    const auto s = proc_stat(entry.path().string());
    if (s && s->pgrp == pgid && runs(*s)) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// True while `pid` runs (and, when `pgid` is given, is still in that group).
bool still_runs(pid_t pid, std::optional<pid_t> pgid) {
  if (const auto s = proc_stat("/proc/" + std::to_string(pid))) {
    return runs(*s) && (!pgid || s->pgrp == *pgid);
  }
  // No entry: gone, or /proc is hidden (a sandbox may do that). A child of
  // ours can be asked without reaping it; any other answers kill.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
    return info.si_pid != pid;
  }
  return ::kill(pid, 0) == 0;
}

// Waits until every process of `pids` has ended (zombies count), at most
// until `until`; answers those still running. The caller keeps each pid from
// naming another process meanwhile (a child not yet reaped, or a member of a
// group whose unreaped leader holds the group id). Each process gets a pidfd
// and one poll sleeps until they end; without pidfds, /proc is looked at
// every kPolledWaitStep.
std::vector<pid_t> wait_until_ended(std::vector<pid_t> pids, Steady::time_point until,
                                    std::optional<pid_t> pgid) {
  std::vector<UniqueFd> fds;
  std::vector<pid_t> watched;
  std::vector<pid_t> polled;
  for (pid_t pid : pids) {
    UniqueFd fd(open_pidfd(pid));
    if (fd.get() < 0) {
      if (errno != ESRCH) polled.push_back(pid);  // ESRCH: gone already
      continue;
    }
    // The pid may have named another process by the time the pidfd was opened.
    if (!still_runs(pid, pgid)) continue;
    fds.push_back(std::move(fd));
    watched.push_back(pid);
  }
  std::vector<pollfd> pfds;
  for (const UniqueFd& fd : fds) pfds.push_back(pollfd{fd.get(), POLLIN, 0});
  for (;;) {
    std::erase_if(polled, [&](pid_t pid) { return !still_runs(pid, pgid); });
    std::size_t open = 0;
    for (pollfd& p : pfds) {
      if (p.fd >= 0) ++open;
    }
    if (open == 0 && polled.empty()) return {};
    const auto step = polled.empty() ? std::nullopt : std::optional(kPolledWaitStep);
    const int ms = poll_ms(until, step);
    if (ms == 0 && Steady::now() >= until) break;
    const int n = ::poll(pfds.data(), pfds.size(), ms);
    if (n < 0 && errno != EINTR) break;
    for (pollfd& p : pfds) {
      // poll skips entries with a negative descriptor: an ended process drops out.
      if (p.fd >= 0 && p.revents != 0) p.fd = -1;
    }
  }
  std::vector<pid_t> left = polled;
  for (std::size_t i = 0; i < pfds.size(); ++i) {
    if (pfds[i].fd >= 0) left.push_back(watched[i]);
  }
  return left;
}

}  // namespace

pid_t spawn_child(const std::function<void()>& in_child) {
  return Spawner::instance().fork_with(in_child);
}

void child_dies_with_parent() {
  pid_t parent = getppid();
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have died before prctl took effect.
  if (getppid() != parent) _exit(127);
}

void remember_child(pid_t pid, ChildKind kind) {
  std::lock_guard lock(g_mu);
  children()[pid] = kind;
}

void forget_child(pid_t pid) {
  std::lock_guard lock(g_mu);
  children().erase(pid);
}

void end_children(std::chrono::milliseconds grace) {
  std::vector<pid_t> pids;
  {
    std::lock_guard lock(g_mu);
    for (const auto& [pid, kind] : children()) {
      if (kind == ChildKind::tool_group) {
        // The tool's own children are in its group: none of them outlives us.
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
      } else {
        pids.push_back(pid);
      }
    }
    // Sent under the lock: a remembered child is not reaped yet, so its pid is still its own.
    for (pid_t p : pids) kill(p, SIGTERM);
  }
  if (pids.empty()) return;
  const std::vector<pid_t> left = wait_until_ended(pids, Steady::now() + grace, std::nullopt);
  std::lock_guard lock(g_mu);
  for (pid_t p : pids) {
    // A child its waiter forgot meanwhile is the waiter's to reap.
    if (!children().contains(p)) continue;
    if (std::find(left.begin(), left.end(), p) != left.end()) {
      kill(p, SIGKILL);
    } else {
      waitpid(p, nullptr, WNOHANG);
    }
  }
}

ChildWatch::ChildWatch(pid_t pid)
    : pid_(pid), pidfd_(open_pidfd(pid)), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (wake_fd_.get() >= 0) {
    std::lock_guard lock(g_watch_mu);
    wake_fds().insert(wake_fd_.get());
  }
}

ChildWatch::~ChildWatch() {
  if (wake_fd_.get() >= 0) {
    std::lock_guard lock(g_watch_mu);
    wake_fds().erase(wake_fd_.get());
  }
}

// With a wake descriptor, it alone carries the wake: a flag beside it could
// be taken by one wait while the descriptor's count woke the next for nothing.
void ChildWatch::wake() {
  if (wake_fd_.get() >= 0) {
    signal_eventfd(wake_fd_.get());
  } else {
    woken_.store(true);
  }
}

void wake_child_waiters() {
  std::lock_guard lock(g_watch_mu);
  for (int fd : wake_fds()) signal_eventfd(fd);
}

// Without a pidfd: whether the child has ended, asked without reaping it.
bool ChildWatch::ended() {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno == ECHILD;  // reaped by someone else: it is gone
  }
  return info.si_pid == pid_;
}

ChildWatch::Wake ChildWatch::wait(std::span<pollfd> fds, std::optional<Steady::time_point> until) {
  std::vector<pollfd> all;
  all.reserve(fds.size() + 2);
  for (pollfd& p : fds) {
    p.revents = 0;
    all.push_back(p);
  }
  const std::size_t wake_at = all.size();
  all.push_back(pollfd{wake_fd_.get(), POLLIN, 0});
  const std::size_t child_at = all.size();
  // An end already seen is no news: only the other events end this wait then.
  const bool ended_before = exited_;
  all.push_back(pollfd{ended_before ? -1 : pidfd_.get(), POLLIN, 0});
  // Without a pidfd the child is looked at every step; without a wake
  // descriptor (none could be made) so is the wake flag.
  const bool polling = (!ended_before && pidfd_.get() < 0) || wake_fd_.get() < 0;
  Wake w;
  for (;;) {
    if (!ended_before && pidfd_.get() < 0 && ended()) exited_ = true;
    if (wake_fd_.get() < 0) w.woken = woken_.exchange(false) || w.woken;
    if (w.ready || w.woken || exited_ != ended_before) break;
    const int ms = poll_ms(until, polling ? std::optional(kPolledWaitStep) : std::nullopt);
    if (ms == 0 && until && Steady::now() >= *until) {
      w.timed_out = true;
      break;
    }
    const int n = ::poll(all.data(), all.size(), ms);
    ++wakeups_;
    if (n < 0 && errno != EINTR) {
      // Nothing to wait on can fail here but a broken descriptor of the caller's.
      w.timed_out = true;
      break;
    }
    if (n <= 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      fds[i].revents = all[i].revents;
      w.ready = w.ready || (all[i].fd >= 0 && all[i].revents != 0);
    }
    if (all[wake_at].revents != 0) {
      std::uint64_t count = 0;
      (void)!::read(wake_fd_.get(), &count, sizeof count);
      w.woken = true;
    }
    if (all[child_at].revents != 0) exited_ = true;
  }
  w.exited = exited_;
  return w;
}

ChildExit ChildWatch::reap() {
  siginfo_t info{};
  int rc = 0;
  do {
    rc = pidfd_.get() >= 0 ? ::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED)
                           : ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED);
  } while (rc != 0 && errno == EINTR);
  exited_ = true;
  if (rc != 0) return ChildExit{0, SIGKILL};
  if (info.si_code == CLD_EXITED) return ChildExit{info.si_status, 0};
  return ChildExit{0, info.si_status};
}

void kill_group_and_wait(pid_t pgid, std::chrono::milliseconds limit) {
  const auto until = Steady::now() + limit;
  ::kill(-pgid, SIGKILL);
  if (::kill(-pgid, 0) != 0) return;  // nobody left, not even a zombie
  // SIGKILL reaches the whole group at once and a process with it pending
  // cannot fork, so the members found now are all there will be.
  (void)wait_until_ended(running_members(pgid), until, pgid);
}

ChildOutput collect_child_output(pid_t pid, int out_fd, int err_fd, std::size_t cap,
                                 Steady::time_point until) {
  ChildOutput r;
  ChildWatch child(pid);
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* into[2] = {&r.out, &r.err};
  bool exited = false;
  for (;;) {
    if (exited && fds[0].fd < 0 && fds[1].fd < 0) break;
    const ChildWatch::Wake w = child.wait(fds, until);
    exited = w.exited;
    if (w.timed_out) {
      r.timed_out = true;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        fds[i].fd = -1;
        continue;
      }
      const std::size_t room = cap - std::min(into[i]->size(), cap);
      into[i]->append(buf, std::min(static_cast<std::size_t>(n), room));
    }
  }
  // Ended or not, nothing it started stays behind; the unreaped leader keeps the group id ours.
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  forget_child(pid);
  r.exit = child.reap();
  if (r.timed_out) r.exit = ChildExit{0, SIGKILL};
  return r;
}

namespace testing {
void set_pidfd_unavailable(bool unavailable) { g_pidfd_unavailable.store(unavailable); }
}  // namespace testing

}  // namespace zv::app
