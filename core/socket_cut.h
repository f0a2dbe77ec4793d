#pragma once

// A hold on a connection's socket through which another thread can end the
// connection: a driver blocked in poll() or read() on it (libpq, Connector/C)
// has no deadline of its own, and its lock is held meanwhile, so a close
// that must end within its deadline shuts the socket down instead of
// waiting for that lock. The hold is a duplicate descriptor, so the socket
// cannot be closed and its number reused under a cut in flight; the driver
// releases it right after closing its own descriptor, which sends the FIN.

#include <chrono>
#include <memory>
#include <mutex>

namespace zv::core {

class SocketCut {
 public:
  /// Duplicates `fd`; for an invalid one (or when the duplicate fails) the
  /// cut does nothing and `ended_within` answers false at once.
  static std::shared_ptr<SocketCut> of(int fd);
  ~SocketCut();
  SocketCut(const SocketCut&) = delete;
  SocketCut& operator=(const SocketCut&) = delete;

  /// Shuts the socket down both ways, so that a read or write blocked on it
  /// returns. Safe from any thread, again and after `release`.
  void cut();
  /// True once `cut` was called.
  bool was_cut() const;
  /// Reads away what the peer still sends until it closes its end, within
  /// `bound`: after a driver's own farewell (PostgreSQL's Terminate), the
  /// server's close says that it has ended the session. False when the
  /// bound passed first or there is no socket.
  bool ended_within(std::chrono::milliseconds bound);
  /// Closes the duplicate (the socket goes once the driver's own descriptor
  /// is closed too). Safe from any thread, again.
  void release();

 private:
  explicit SocketCut(int fd) : fd_(fd) {}
  mutable std::mutex mu_;
  int fd_ = -1;       // Guarded by mu_.
  bool cut_ = false;  // Guarded by mu_.
};

}  // namespace zv::core
