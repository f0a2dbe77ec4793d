#pragma once

#include <mutex>
#include <vector>

namespace zv::engines::postgres {

/// The openings of a session's further connections under way, which its
/// close ends: a silent peer would hold each for the whole connect time-out.
/// An opening shows its socket only while it waits in poll() on it, so that
/// the descriptor cannot be closed and its number reused under the shutdown.
class Openings {
 public:
  /// Shows `fd` for the wait that follows; false once `end` was called (the
  /// opening then gives up).
  bool enter(int fd);
  /// Ends the showing of `fd`.
  void leave(int fd);
  /// Shuts every socket shown down and refuses every later wait.
  void end();
  bool ended() const;

 private:
  mutable std::mutex mu_;
  bool ended_ = false;    // Guarded by mu_.
  std::vector<int> fds_;  // Guarded by mu_.
};

}  // namespace zv::engines::postgres
