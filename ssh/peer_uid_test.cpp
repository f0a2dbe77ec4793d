#include "ssh/peer_uid.h"

#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace zv::ssh {
namespace {

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& other) noexcept : fd(other.fd) { other.fd = -1; }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

template <class Address>
Address local_of(int fd) {
  Address a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return a;
}

// A listener on loopback's port 0, in `family`.
Fd listen_on(int family) {
  Fd l{::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(l.fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return Fd{};
  } else {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    if (::bind(l.fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return Fd{};
  }
  if (::listen(l.fd, 16) != 0) return Fd{};
  return l;
}

// The accepted side's view: the client is its peer, the server its own address.
std::optional<uid_t> owner_of_peer(int accepted) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  ::getpeername(accepted, reinterpret_cast<sockaddr*>(&peer), &len);
  if (peer.ss_family == AF_INET6) {
    return socket_owner(reinterpret_cast<const sockaddr_in6&>(peer),
                        local_of<sockaddr_in6>(accepted));
  }
  return socket_owner(reinterpret_cast<const sockaddr_in&>(peer), local_of<sockaddr_in>(accepted));
}

int connect_to(int family, int listener) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (family == AF_INET6 && local_of<sockaddr_storage>(listener).ss_family == AF_INET) {
    // A dual-stack socket reaching an IPv4 listener by its mapped address.
    const sockaddr_in v4 = local_of<sockaddr_in>(listener);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = v4.sin_port;
    a.sin6_addr.s6_addr[10] = 0xFF;
    a.sin6_addr.s6_addr[11] = 0xFF;
    std::memcpy(a.sin6_addr.s6_addr + 12, &v4.sin_addr.s_addr, 4);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return -1;
  } else if (family == AF_INET) {
    const sockaddr_in a = local_of<sockaddr_in>(listener);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return -1;
  } else {
    const sockaddr_in6 a = local_of<sockaddr_in6>(listener);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return -1;
  }
  return fd;
}

// Our own clients over IPv4, IPv6 and a dual-stack socket to an IPv4
// listener are ours; a client that closed at once is nobody's.
TEST(SocketOwner, AsksTheKernelForTheClientsSocket) {
  const struct {
    const char* what;
    int listener_family, client_family;
    bool close_first;
    bool owned;
  } cases[] = {
      {"IPv4", AF_INET, AF_INET, false, true},
      {"IPv6", AF_INET6, AF_INET6, false, true},
      {"dual-stack client to an IPv4 listener", AF_INET, AF_INET6, false, true},
      {"IPv4 client closed after connecting", AF_INET, AF_INET, true, false},
      {"IPv6 client closed after connecting", AF_INET6, AF_INET6, true, false},
  };
  for (const auto& c : cases) {
    Fd listener = listen_on(c.listener_family);
    if (listener.fd < 0 && c.listener_family == AF_INET6) continue;  // no IPv6 loopback here
    ASSERT_GE(listener.fd, 0) << c.what;
    Fd client{connect_to(c.client_family, listener.fd)};
    ASSERT_GE(client.fd, 0) << c.what;
    Fd accepted{::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC)};
    ASSERT_GE(accepted.fd, 0) << c.what;
    if (c.close_first) {
      ASSERT_EQ(::send(client.fd, "x", 1, MSG_NOSIGNAL), 1);
      ::close(client.fd);
      client.fd = -1;
    }
    const auto owner = owner_of_peer(accepted.fd);
    if (c.owned) {
      EXPECT_EQ(owner, ::geteuid()) << c.what;
    } else {
      EXPECT_EQ(owner, std::nullopt) << c.what;
    }
  }
}

TEST(SocketOwner, AnAddressWithNoSocketHasNoOwner) {
  Fd listener = listen_on(AF_INET);
  ASSERT_GE(listener.fd, 0);
  sockaddr_in client{};
  client.sin_family = AF_INET;
  client.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  client.sin_port = htons(1);
  EXPECT_EQ(socket_owner(client, local_of<sockaddr_in>(listener.fd)), std::nullopt);
}

// Another user's client is named as theirs, not ours, even though the
// process that accepts it is root.
TEST(SocketOwner, AnotherUsersClientIsTheirs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  Fd listener = listen_on(AF_INET);
  ASSERT_GE(listener.fd, 0);
  int done[2];
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(done[1]);
    if (::setgroups(0, nullptr) != 0 ||
        ::setresgid(nobody->pw_gid, nobody->pw_gid, nobody->pw_gid) != 0 ||
        ::setresuid(nobody->pw_uid, nobody->pw_uid, nobody->pw_uid) != 0) {
      _exit(3);
    }
    const int fd = connect_to(AF_INET, listener.fd);
    if (fd < 0) _exit(3);
    char byte;
    // Held open until the parent has asked.
    while (::read(done[0], &byte, 1) < 0 && errno == EINTR) {
    }
    _exit(0);
  }
  ASSERT_GT(child, 0);
  ::close(done[0]);
  Fd accepted{::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC)};
  ASSERT_GE(accepted.fd, 0);
  EXPECT_EQ(owner_of_peer(accepted.fd), nobody->pw_uid);
  ::close(done[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace zv::ssh
