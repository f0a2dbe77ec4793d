#include "testing/fake_resp/fake_resp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <charconv>

namespace zv::testing {
namespace {

// One command from `buf` starting at `pos`; false when incomplete or malformed
// (`bad` set for malformed).
bool parse_command(const std::string& buf, std::size_t& pos, FakeResp::Args& out, bool& bad) {
  auto line = [&](std::size_t from, std::string_view& text, std::size_t& next) {
    const auto e = buf.find("\r\n", from);
    if (e == std::string::npos) return false;
    text = std::string_view(buf).substr(from, e - from);
    next = e + 2;
    return true;
  };
  auto number = [&](std::string_view t, long& v) {
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    return ec == std::errc{} && p == t.data() + t.size();
  };
  std::size_t p = pos;
  std::string_view t;
  if (!line(p, t, p)) return false;
  long n = 0;
  if (t.empty() || t[0] != '*' || !number(t.substr(1), n) || n < 0) {
    bad = true;
    return false;
  }
  FakeResp::Args args;
  for (long i = 0; i < n; ++i) {
    if (!line(p, t, p)) return false;
    long len = 0;
    if (t.empty() || t[0] != '$' || !number(t.substr(1), len) || len < 0) {
      bad = true;
      return false;
    }
    if (buf.size() < p + static_cast<std::size_t>(len) + 2) return false;
    args.push_back(buf.substr(p, static_cast<std::size_t>(len)));
    p += static_cast<std::size_t>(len) + 2;
  }
  pos = p;
  out = std::move(args);
  return true;
}

}  // namespace

FakeResp::FakeResp(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::listen(listen_fd_, 16) == 0) {
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeResp::~FakeResp() {
  const std::uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof one);
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    for (int fd : client_fds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
  ::close(listen_fd_);
  ::close(stop_fd_);
}

std::vector<FakeResp::Args> FakeResp::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

void FakeResp::accept_loop() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents & POLLIN) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++accepted_;
    std::lock_guard lock(mu_);
    client_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void FakeResp::serve(int fd) {
  std::string buf;
  std::size_t pos = 0;
  char chunk[16 * 1024];
  bool open = true;
  while (open) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents & POLLIN) break;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
    Args args;
    bool bad = false;
    while (open && parse_command(buf, pos, args, bad)) {
      if (!args.empty()) {
        for (char& c : args[0]) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
      {
        std::lock_guard lock(mu_);
        received_.push_back(args);
      }
      Answer a = handler_(args);
      if (!a.bytes.empty()) (void)!::send(fd, a.bytes.data(), a.bytes.size(), MSG_NOSIGNAL);
      if (a.close) open = false;
    }
    if (bad) break;
  }
  ::shutdown(fd, SHUT_RDWR);
  std::lock_guard lock(mu_);
  std::erase(client_fds_, fd);
  ::close(fd);
}

std::string FakeResp::simple(std::string_view s) { return "+" + std::string(s) + "\r\n"; }
std::string FakeResp::error(std::string_view line) { return "-" + std::string(line) + "\r\n"; }
std::string FakeResp::integer(std::int64_t v) { return ":" + std::to_string(v) + "\r\n"; }
std::string FakeResp::bulk(std::string_view s) {
  return "$" + std::to_string(s.size()) + "\r\n" + std::string(s) + "\r\n";
}
std::string FakeResp::nil() { return "$-1\r\n"; }
std::string FakeResp::array(const std::vector<std::string>& items) {
  std::string out = "*" + std::to_string(items.size()) + "\r\n";
  for (const auto& i : items) out += i;
  return out;
}

FakeResp::Answer FakeResp::redis_like(const Args& args, std::string_view info_server) {
  const std::string& c = args.empty() ? std::string() : args[0];
  auto sub = [&](std::string_view s) {
    if (args.size() < 2) return false;
    std::string a = args[1];
    for (char& ch : a) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return a == s;
  };
  if (c == "INFO") {
    if (sub("CLUSTER")) return {bulk("# Cluster\r\ncluster_enabled:0\r\n")};
    return {bulk(info_server)};
  }
  if (c == "ACL" && sub("WHOAMI")) return {bulk("default")};
  if (c == "CONFIG" && sub("GET")) return {array({bulk("databases"), bulk("16")})};
  if (c == "MEMORY") return {nil()};
  if (c == "CLIENT" && sub("ID")) return {integer(7)};
  if (c == "PING") return {simple("PONG")};
  return {simple("OK")};
}

}  // namespace zv::testing
