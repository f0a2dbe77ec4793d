#include "app/process_guard.h"

#include <csignal>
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
}  // namespace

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
