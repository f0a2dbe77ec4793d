#include "app/process_guard.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zv::app {
namespace {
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
  std::set<pid_t> pids;
  {
    std::lock_guard lock(g_mu);
    for (const auto& [pid, kind] : children()) {
      if (kind == ChildKind::tool_group) {
        // The tool's own children are in its group: none of them outlives us.
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
      } else {
        pids.insert(pid);
      }
    }
  }
  if (pids.empty()) return;
  for (pid_t p : pids) kill(p, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + grace;
  while (!pids.empty() && std::chrono::steady_clock::now() < deadline) {
    for (auto it = pids.begin(); it != pids.end();) {
      // Only our own children are reaped here; others are just checked.
      pid_t r = waitpid(*it, nullptr, WNOHANG);
      if (r == *it || (r < 0 && kill(*it, 0) != 0)) {
        it = pids.erase(it);
      } else {
        ++it;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (pid_t p : pids) kill(p, SIGKILL);
}

}  // namespace zv::app
