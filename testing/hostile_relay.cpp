#include "testing/hostile_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>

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
    if (mode_.load() == RelayMode::refuse_new) {
      // A reset at once, as a firewall's refusal: the client's connect or
      // its first read fails.
      const linger reset{1, 0};
      (void)::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(client);
      continue;
    }
    std::lock_guard lock(mu_);
    workers_.emplace_back([this, client] { relay(client); });
  }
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
    // Silent: nothing is read, so nothing passes, and no end is seen.
    if (mode_.load() == RelayMode::silent) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
    for (std::size_t i = 0; i < fds.size() && open; ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = ::recv(fds[i].fd, buf.data(), buf.size(), 0);
      if (n <= 0) {
        open = false;
        break;
      }
      const int out = i == 0 ? server : client;
      for (ssize_t sent = 0; sent < n && open;) {
        const ssize_t w =
            ::send(out, buf.data() + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
        if (w <= 0)
          open = false;
        else
          sent += w;
      }
    }
  }
  ::close(server);
  ::close(client);
}

}  // namespace zv::testing
