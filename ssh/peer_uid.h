#pragma once

// Who owns the other end of a loopback TCP connection. A port on loopback is
// open to every local user; the tunnel and serve mode serve only their own.
// The kernel is asked for the one socket by its four addresses (sock_diag),
// so the cost does not grow with the machine's other sockets.

#include <netinet/in.h>
#include <sys/types.h>

#include <optional>

namespace zv::ssh {

/// The uid of the live TCP socket whose local address is `client` and whose
/// remote address is `server` (the client's side of an accepted connection).
/// nullopt when no such socket exists, when it is no longer any process's
/// (closed by its owner, or in TIME_WAIT: the kernel then names root), or
/// when the kernel cannot be asked (out of descriptors, say): the caller
/// refuses. An IPv4 client is also found as an IPv6 socket of the mapped form.
/// Thread-safe; one netlink round trip.
std::optional<uid_t> socket_owner(const sockaddr_in& client, const sockaddr_in& server);
std::optional<uid_t> socket_owner(const sockaddr_in6& client, const sockaddr_in6& server);

}  // namespace zv::ssh
