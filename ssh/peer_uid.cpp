#include "ssh/peer_uid.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>

namespace zv::ssh {
namespace {

// The kernel answers while the request is being sent; the wait is only a
// guard against a kernel that never does.
constexpr int kAnswerWaitMs = 1000;

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::atomic<std::uint32_t> g_sequence{1};

// `id` names the socket as its owner sees it: source = client, destination = server.
std::optional<uid_t> ask_kernel(std::uint8_t family, const inet_diag_sockid& id) {
  Fd sock{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (sock.fd < 0) return std::nullopt;

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  const std::uint32_t sequence = g_sequence.fetch_add(1, std::memory_order_relaxed);
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // No NLM_F_DUMP: an exact lookup by the four addresses, not a walk of the table.
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = sequence;
  message.request.sdiag_family = family;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0U;
  message.request.id = id;
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock.fd, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof message)) {
    return std::nullopt;
  }

  alignas(nlmsghdr) char buffer[8192];
  while (true) {
    pollfd p{sock.fd, POLLIN, 0};
    if (::poll(&p, 1, kAnswerWaitMs) != 1) return std::nullopt;
    sockaddr_nl from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = ::recvfrom(sock.fd, buffer, sizeof buffer, 0,
                                 reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n <= 0) return std::nullopt;
    // Only the kernel's answer counts.
    if (from_len != sizeof from || from.nl_pid != 0) continue;
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left);
         h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != sequence) continue;
      if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_DONE) return std::nullopt;
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return std::nullopt;
      }
      const auto* answer = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // The kernel looked the socket up by all four addresses; it may write
      // them back in the other family's form, so only the ports are compared.
      const bool same =
          answer->id.idiag_sport == id.idiag_sport && answer->id.idiag_dport == id.idiag_dport;
      // A socket its process has closed (or one in TIME_WAIT) has no inode and
      // is listed as root's: it is nobody's now.
      if (!same || answer->idiag_inode == 0) return std::nullopt;
      return static_cast<uid_t>(answer->idiag_uid);
    }
  }
}

void put_v6(__be32 (&out)[4], const in6_addr& address) {
  std::memcpy(out, address.s6_addr, sizeof out);
}

void put_v4_mapped(__be32 (&out)[4], const in_addr& address) {
  in6_addr mapped{};
  mapped.s6_addr[10] = 0xFF;
  mapped.s6_addr[11] = 0xFF;
  std::memcpy(mapped.s6_addr + 12, &address.s_addr, 4);
  put_v6(out, mapped);
}

}  // namespace

std::optional<uid_t> socket_owner(const sockaddr_in& client, const sockaddr_in& server) {
  inet_diag_sockid id{};
  id.idiag_sport = client.sin_port;
  id.idiag_dport = server.sin_port;
  id.idiag_src[0] = client.sin_addr.s_addr;
  id.idiag_dst[0] = server.sin_addr.s_addr;
  if (auto uid = ask_kernel(AF_INET, id)) return uid;
  // A dual-stack IPv6 client connected to an IPv4 listener.
  inet_diag_sockid mapped{};
  mapped.idiag_sport = client.sin_port;
  mapped.idiag_dport = server.sin_port;
  put_v4_mapped(mapped.idiag_src, client.sin_addr);
  put_v4_mapped(mapped.idiag_dst, server.sin_addr);
  return ask_kernel(AF_INET6, mapped);
}

std::optional<uid_t> socket_owner(const sockaddr_in6& client, const sockaddr_in6& server) {
  inet_diag_sockid id{};
  id.idiag_sport = client.sin6_port;
  id.idiag_dport = server.sin6_port;
  put_v6(id.idiag_src, client.sin6_addr);
  put_v6(id.idiag_dst, server.sin6_addr);
  return ask_kernel(AF_INET6, id);
}

}  // namespace zv::ssh
