#include "testing/hostile_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace zv::testing {
namespace {

constexpr std::size_t kMaxConnections = 256;
constexpr std::size_t kKeptInput = 64 * 1024;
constexpr std::size_t kMaxHead = 1024 * 1024;
constexpr std::size_t kMaxRequestBody = 64 * 1024 * 1024;
constexpr std::size_t kErrorBodyBytes = 1024 * 1024;
constexpr auto kTick = std::chrono::milliseconds(100);

std::string noise(std::size_t n) {
  std::string out(n, '\0');
  std::uint32_t x = 0x9e3779b9u;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xff);
  }
  return out;
}

// A 1 MiB HTML page, as a proxy or a load balancer answers an error.
std::string error_page() {
  std::string page = "<!DOCTYPE html><html><head><title>502 Bad Gateway</title></head><body>";
  while (page.size() + 16 < kErrorBodyBytes) page += "<p>bad gateway</p>";
  page += "</body></html>";
  page.resize(kErrorBodyBytes, ' ');
  return page;
}

std::size_t content_length(const std::string& head) {
  std::string lower(head);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::size_t at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  std::size_t i = at + 17;
  while (i < lower.size() && lower[i] == ' ') ++i;
  std::size_t n = 0;
  for (; i < lower.size() && lower[i] >= '0' && lower[i] <= '9'; ++i) {
    n = n * 10 + static_cast<std::size_t>(lower[i] - '0');
    if (n > kMaxRequestBody) return kMaxRequestBody;
  }
  return n;
}

}  // namespace

HostilePeer::HostilePeer(HostileOptions options)
    : options_(std::move(options)), deadline_(std::chrono::steady_clock::now() + options_.lifetime) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error("hostile peer: no socket");
  const int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  at.sin_port = 0;
  socklen_t len = sizeof at;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
    ::close(listener_);
    throw std::runtime_error("hostile peer: cannot listen on loopback");
  }
  port_ = ntohs(at.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

HostilePeer::~HostilePeer() { stop(); }

void HostilePeer::stop() {
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
  if (listener_ >= 0) {
    ::close(listener_);
    listener_ = -1;
  }
}

std::string HostilePeer::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

bool HostilePeer::alive() const {
  return !stopping_.load() && std::chrono::steady_clock::now() < deadline_;
}

void HostilePeer::accept_loop() {
  while (alive()) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(kTick.count())) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    if (workers_.size() >= kMaxConnections || !alive()) {
      ::close(fd);
      continue;
    }
    ++connections_;
    fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void HostilePeer::serve(int fd) {
  if (options_.transport == HostileTransport::http) {
    serve_http(fd);
  } else {
    serve_tcp(fd);
  }
  std::lock_guard lock(mu_);
  fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end());
  ::close(fd);
}

void HostilePeer::note(const char* data, std::size_t size) {
  received_bytes_ += size;
  std::lock_guard lock(mu_);
  if (received_.size() < kKeptInput)
    received_.append(data, std::min(size, kKeptInput - received_.size()));
}

bool HostilePeer::pause(std::chrono::milliseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (alive()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, kTick));
  }
  return false;
}

bool HostilePeer::read_some(int fd, std::string* into, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
  if (!alive()) return false;
  if (ready <= 0) return true;
  std::array<char, 16384> buf{};
  const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
  if (n == 0) return false;
  if (n < 0) return errno == EAGAIN || errno == EINTR;
  note(buf.data(), static_cast<std::size_t>(n));
  if (into) into->append(buf.data(), static_cast<std::size_t>(n));
  return true;
}

void HostilePeer::drain(int fd) {
  while (read_some(fd, nullptr, kTick)) {
  }
}

bool HostilePeer::write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    if (!alive()) return false;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(kTick.count())) <= 0) continue;
    if (p.revents & (POLLERR | POLLHUP)) return false;
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void HostilePeer::serve_tcp(int fd) {
  const std::string& head = options_.tcp_head;
  switch (options_.mode) {
    case HostileMode::silent:
      break;
    case HostileMode::stall_after_head:
      if (!write_all(fd, head)) return;
      break;
    case HostileMode::drip: {
      const std::string text = head.empty() ? std::string(600, 'A') : head;
      for (char c : text) {
        if (!write_all(fd, &c, 1) || !pause(std::chrono::seconds(1))) return;
        read_some(fd, nullptr, std::chrono::milliseconds(0));
      }
      break;
    }
    case HostileMode::cut:
      write_all(fd, head.data(), head.size() / 2);
      return;
    case HostileMode::garbage:
      write_all(fd, noise(4096));
      return;
    case HostileMode::huge_error_body:
      if (!write_all(fd, error_page())) return;
      break;
    case HostileMode::huge_body: {
      const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(options_.huge_bytes, 0xffffffffu));
      const char length[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                              static_cast<char>(n >> 8), static_cast<char>(n)};
      if (!write_all(fd, options_.frame_prefix) || !write_all(fd, length, 4)) return;
      const std::string block(64 * 1024, 'A');
      for (std::size_t sent = 0; sent < options_.huge_bytes; sent += block.size()) {
        if (!write_all(fd, block.data(), std::min(block.size(), options_.huge_bytes - sent))) return;
      }
      break;
    }
    case HostileMode::repeat:
      for (;;) {
        std::string in;
        if (!read_some(fd, &in, kTick)) return;
        if (!in.empty() && !write_all(fd, head)) return;
      }
  }
  drain(fd);
}

void HostilePeer::serve_http(int fd) {
  std::string pending;
  for (;;) {
    // One request: its head, then as much body as it says it has.
    std::size_t end = std::string::npos;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
      if (pending.size() > kMaxHead || !read_some(fd, &pending, kTick)) return;
    }
    const std::string head = pending.substr(0, end + 4);
    const std::size_t body = content_length(head);
    while (pending.size() < head.size() + body) {
      if (!read_some(fd, &pending, kTick)) return;
    }
    pending.erase(0, head.size() + body);
    ++requests_;

    switch (options_.mode) {
      case HostileMode::silent:
        drain(fd);
        return;
      case HostileMode::stall_after_head:
        if (write_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1048576\r\n\r\n{"))
          drain(fd);
        return;
      case HostileMode::drip: {
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 600\r\n\r\n{\"a\":\"" +
            std::string(592, 'a') + "\"}";
        for (char c : answer) {
          if (!write_all(fd, &c, 1) || !pause(std::chrono::seconds(1))) return;
          read_some(fd, nullptr, std::chrono::milliseconds(0));
        }
        continue;
      }
      case HostileMode::cut:
        write_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 4096\r\n\r\n{\"data\":[[1,");
        return;
      case HostileMode::garbage:
        write_all(fd, noise(4096));
        return;
      case HostileMode::huge_error_body: {
        static const std::string page = error_page();
        if (!write_all(fd, "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/html\r\nContent-Length: " +
                               std::to_string(page.size()) + "\r\n\r\n") ||
            !write_all(fd, page))
          return;
        continue;
      }
      case HostileMode::huge_body: {
        const std::string open = "{\"version\":\"";
        const std::string close = "\"}";
        const std::size_t n = options_.huge_bytes;
        if (!write_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(open.size() + n + close.size()) + "\r\n\r\n" + open))
          return;
        const std::string block(64 * 1024, 'A');
        for (std::size_t sent = 0; sent < n; sent += block.size()) {
          if (!write_all(fd, block.data(), std::min(block.size(), n - sent))) return;
        }
        if (!write_all(fd, close)) return;
        continue;
      }
      case HostileMode::repeat:
        if (!write_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(options_.body.size()) + "\r\n\r\n" + options_.body))
          return;
        continue;
    }
  }
}

}  // namespace zv::testing
