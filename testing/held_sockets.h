#pragma once

// Both ends of many idle loopback TCP connections, held open by child
// processes of the test for a test of what the machine's socket count costs,
// and closed when it goes. Children, because one process may hold fewer
// descriptors than such a test needs.

#include <cerrno>
#include <csignal>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zv::testing {

class HeldLoopbackPairs {
 public:
  /// Nullopt, with the reason in `why`, when they could not all be opened.
  static std::optional<HeldLoopbackPairs> open(int pairs, std::string* why) {
    HeldLoopbackPairs held;
    for (int left = pairs; left > 0; left -= kPairsAChild) {
      const int n = left < kPairsAChild ? left : kPairsAChild;
      int ready[2];
      if (::pipe2(ready, O_CLOEXEC) != 0) return fail(why, "pipe failed");
      const pid_t child = ::fork();
      if (child < 0) {
        ::close(ready[0]);
        ::close(ready[1]);
        return fail(why, "fork failed");
      }
      if (child == 0) {
        // System calls only: the test may have other threads, one of them
        // holding the allocator's lock at the fork.
        ::close(ready[0]);
        hold(n, ready[1]);
      }
      ::close(ready[1]);
      held.children_.push_back(child);
      char byte = 0;
      const ssize_t got = ::read(ready[0], &byte, 1);
      ::close(ready[0]);
      if (got != 1) return fail(why, "a child could not open its " + std::to_string(n) + " connections");
    }
    return held;
  }

  HeldLoopbackPairs(HeldLoopbackPairs&& o) noexcept : children_(std::exchange(o.children_, {})) {}
  HeldLoopbackPairs& operator=(HeldLoopbackPairs&&) = delete;
  HeldLoopbackPairs(const HeldLoopbackPairs&) = delete;
  ~HeldLoopbackPairs() {
    for (pid_t c : children_) ::kill(c, SIGKILL);
    for (pid_t c : children_) {
      int status = 0;
      while (::waitpid(c, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }

 private:
  // Within the usual limit of 20,000 descriptors a process.
  static constexpr int kPairsAChild = 9000;

  HeldLoopbackPairs() = default;

  static std::optional<HeldLoopbackPairs> fail(std::string* why, std::string text) {
    if (why) *why = std::move(text);
    return std::nullopt;
  }

  // In the child: opens `pairs` connections to a listener of its own, says so
  // on `ready` and waits to be killed; exits at once on any failure.
  [[noreturn]] static void hold(int pairs, int ready) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
      limit.rlim_cur = limit.rlim_max;
      (void)::setrlimit(RLIMIT_NOFILE, &limit);
    }
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener, 4096) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ::_exit(1);
    }
    for (int i = 0; i < pairs; ++i) {
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (c < 0 || ::connect(c, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) ::_exit(1);
      if (::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) < 0) ::_exit(1);
    }
    const char byte = 1;
    if (::write(ready, &byte, 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }

  std::vector<pid_t> children_;
};

}  // namespace zv::testing
