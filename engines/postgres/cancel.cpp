// The cancel request, sent with a deadline: libpq 15's PQcancel connects,
// writes and waits for the server's close with no time limit, so a peer
// that accepts and stays silent would hold its thread for ever.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "engines/postgres/client_internal.h"

namespace zv::engines::postgres {

namespace {

using Clock = std::chrono::steady_clock;

// The head of libpq's `struct pg_cancel` (libpq-int.h), the same from 9.x
// through 17: the server's address, then the backend's pid and secret key.
// It is read only when the pid in it is the connection's own.
struct LibpqSockAddr {
  sockaddr_storage addr;
  socklen_t salen;
};
struct LibpqCancelHead {
  LibpqSockAddr raddr;
  int be_pid;
  int be_key;
};

// The CancelRequest message: its length, the cancel code, pid and key.
constexpr std::uint32_t kCancelCode = (1234u << 16) | 5678u;

int millis_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 60'000));
}

// Waits for `events` on `fd` until the deadline; false when it passed.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const int ms = millis_until(deadline);
    if (ms == 0) return false;
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, ms);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;  // the call that follows reports it
  }
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

CancelOutcome refused(std::string* error, std::string_view what) {
  if (error) *error = fmt::format("{}: {}", what, std::strerror(errno));
  return CancelOutcome::refused;
}

}  // namespace

CancelOutcome send_cancel_request(PGcancel* cancel, int pid, Clock::time_point deadline,
                                  std::string* error) {
  const auto* head = reinterpret_cast<const LibpqCancelHead*>(cancel);
  const int family = head->raddr.addr.ss_family;
  const bool known = PQlibVersion() < 180000 && head->be_pid == pid && pid != 0 &&
                     head->raddr.salen > 0 && head->raddr.salen <= sizeof(sockaddr_storage) &&
                     (family == AF_INET || family == AF_INET6 || family == AF_UNIX);
  if (!known) {
    char err[256] = {0};
    if (PQcancel(cancel, err, sizeof err) != 0) return CancelOutcome::taken;
    if (error) *error = err;
    return CancelOutcome::refused;
  }
  Fd s{::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return refused(error, "could not create the socket");
  if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&head->raddr.addr), head->raddr.salen) !=
      0) {
    if (errno != EINPROGRESS && errno != EINTR) return refused(error, "could not connect");
    if (!wait_for(s.fd, POLLOUT, deadline)) return CancelOutcome::unanswered;
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0 || so_error != 0) {
      errno = so_error;
      return refused(error, "could not connect");
    }
  }
  std::array<std::uint32_t, 4> packet = {htonl(16), htonl(kCancelCode),
                                         htonl(static_cast<std::uint32_t>(head->be_pid)),
                                         htonl(static_cast<std::uint32_t>(head->be_key))};
  const char* data = reinterpret_cast<const char*>(packet.data());
  for (std::size_t sent = 0; sent < sizeof packet;) {
    const ssize_t n = ::send(s.fd, data + sent, sizeof packet - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!wait_for(s.fd, POLLOUT, deadline)) return CancelOutcome::unanswered;
    } else {
      return refused(error, "could not send the cancel request");
    }
  }
  // The server closes the connection once it has read the request.
  for (;;) {
    if (!wait_for(s.fd, POLLIN, deadline)) return CancelOutcome::unanswered;
    char byte = 0;
    const ssize_t n = ::recv(s.fd, &byte, 1, 0);
    if (n == 0) return CancelOutcome::taken;
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) return refused(error, "could not read the server's answer");
  }
}

}  // namespace zv::engines::postgres
