/*
 * Shares the driver's socket through a duplicate descriptor guarded by one mutex: cut shuts the
 * connection down, ended_within drains it until the peer closes, and release drops the duplicate.
 */
#include "core/socket_cut.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace zv::core {

std::shared_ptr<SocketCut> SocketCut::of(int fd) {
  const int dup = fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  // The constructor is private, so std::make_shared cannot be used.
  return std::shared_ptr<SocketCut>(new SocketCut(dup));
}

SocketCut::~SocketCut() { release(); }

void SocketCut::cut() {
  std::lock_guard lock(mu_);
  cut_ = true;
  if (fd_ >= 0) (void)::shutdown(fd_, SHUT_RDWR);
}

bool SocketCut::was_cut() const {
  std::lock_guard lock(mu_);
  return cut_;
}

bool SocketCut::ended_within(std::chrono::milliseconds bound) {
  // Held through the whole wait, so release cannot close fd_ under poll; a concurrent cut waits
  // too.
  std::lock_guard lock(mu_);
  if (fd_ < 0 || cut_) return false;
  const auto until = std::chrono::steady_clock::now() + bound;
  std::array<char, 4096> buf{};
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    // Also keeps a negative timeout from poll, which would wait without limit.
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      // A reset ends the session as surely as a close.
      return errno == ECONNRESET;
    }
  }
}

void SocketCut::release() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  // Keeps a second release from closing a number that may by then belong to another file.
  fd_ = -1;
}

}  // namespace zv::core
