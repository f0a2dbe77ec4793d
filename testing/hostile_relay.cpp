#include "testing/hostile_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>

namespace {

// Closes `fd` with a reset instead of a FIN.
void reset_close(int fd) {
  const linger reset{1, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
}

}  // namespace

namespace zv::testing {

HostileRelay::HostileRelay(std::uint16_t target, std::chrono::seconds lifetime)
    : target_(target), deadline_(std::chrono::steady_clock::now() + lifetime) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::listen(fd, 64) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return;
  }
  listener_ = fd;
  port_ = ntohs(at.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

HostileRelay::~HostileRelay() { stop(); }

bool HostileRelay::alive() const {
  return !stopping_.load() && std::chrono::steady_clock::now() < deadline_;
}

void HostileRelay::set_mode(RelayMode mode) { mode_.store(mode); }

void HostileRelay::stop() {
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (std::thread& t : workers) t.join();
  const int fd = listener_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

void HostileRelay::accept_loop() {
  const int fd = listener_.load();
  while (alive()) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    ++connections_;
    const RelayMode mode = mode_.load();
    if (mode == RelayMode::refuse_new || mode == RelayMode::reset) {
      // A reset at once, as a firewall's refusal: the client's connect or
      // its first read fails.
      reset_close(client);
      continue;
    }
    std::lock_guard lock(mu_);
    if (mode == RelayMode::hold_new) {
      workers_.emplace_back([this, client] { hold(client); });
    } else {
      workers_.emplace_back([this, client] { relay(client); });
    }
  }
}

void HostileRelay::hold(int client) {
  // Taken, never read and never answered: the kernel's buffer takes what
  // the client sends, and the client waits for an answer.
  while (alive()) {
    if (mode_.load() == RelayMode::reset) {
      reset_close(client);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::close(client);
}

void HostileRelay::relay(int client) {
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(target_);
  if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    if (server >= 0) ::close(server);
    ::close(client);
    return;
  }
  std::array<char, 16384> buf{};
  std::array<pollfd, 2> fds{pollfd{client, POLLIN, 0}, pollfd{server, POLLIN, 0}};
  bool open = true;
  while (open && alive()) {
    const RelayMode mode = mode_.load();
    if (mode == RelayMode::reset) {
      reset_close(server);
      reset_close(client);
      return;
    }
    // Silent: nothing is read, so nothing passes, and no end is seen.
    if (mode == RelayMode::silent) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
    for (std::size_t i = 0; i < fds.size() && open; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = ::recv(fds[i].fd, buf.data(), buf.size(), 0);
      if (n <= 0) {
        if (mode_.load() != RelayMode::never_closes) {
          open = false;
          break;
        }
        // The end stays with the relay: that side is read no more, and
        // both sockets stay open until the relay stops.
        fds[i].fd = -1;
        continue;
      }
      if (i == 0) client_bytes_ += static_cast<std::size_t>(n);
      const int out = i == 0 ? server : client;
      for (ssize_t sent = 0; sent < n;) {
        const ssize_t w =
            ::send(out, buf.data() + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
        if (w > 0) {
          sent += w;
          continue;
        }
        // Never closing: what the gone side cannot take is dropped.
        if (mode_.load() != RelayMode::never_closes) open = false;
        break;
      }
    }
  }
  ::close(server);
  ::close(client);
}

}  // namespace zv::testing
