#pragma once

// The openings of a session's further connections under way, which its
// close ends at once: a connect to a silent peer (or one whose new
// connections are taken and never answered) would hold its command for the
// whole connect time-out. An opening shows its socket only while it waits in
// poll() on it, so that the descriptor cannot be closed and its number
// reused under the shutdown; before each wait it asks whether the close came.

#include <sys/socket.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace zv::core {

class OpeningCut {
 public:
  /// Shows `fd` for the wait that follows; false once `end` was called (the
  /// opening then gives up).
  bool enter(int fd) {
    std::lock_guard lock(mu_);
    if (ended_) return false;
    fds_.push_back(fd);
    return true;
  }
  /// Ends the showing of `fd`.
  void leave(int fd) {
    std::lock_guard lock(mu_);
    if (auto it = std::ranges::find(fds_, fd); it != fds_.end()) fds_.erase(it);
  }
  /// Shuts every socket shown down and refuses every later wait. Safe from
  /// any thread, again.
  void end() {
    std::lock_guard lock(mu_);
    ended_ = true;
    for (const int fd : fds_) (void)::shutdown(fd, SHUT_RDWR);
  }
  bool ended() const {
    std::lock_guard lock(mu_);
    return ended_;
  }

 private:
  mutable std::mutex mu_;
  bool ended_ = false;    // Guarded by mu_.
  std::vector<int> fds_;  // Guarded by mu_.
};

}  // namespace zv::core
