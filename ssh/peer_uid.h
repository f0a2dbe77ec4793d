#pragma once

// Who owns the other end of a loopback TCP connection: the kernel's socket
// tables (/proc/net/tcp, /proc/net/tcp6) list every socket with its owner's
// uid, so the client's socket is found by its address and the listener's.
// A port on loopback is open to every local user; the tunnel and serve mode
// serve only their own.

#include <netinet/in.h>
#include <sys/types.h>

#include <optional>
#include <string_view>

namespace zv::ssh {

/// The uid of the socket in `table` (the text of /proc/net/tcp or tcp6) whose
/// local address is `client` and remote address is `server`; nullopt when no
/// such socket is listed (TIME_WAIT entries do not count). IPv4 addresses are
/// also found in their IPv4-mapped IPv6 form.
std::optional<uid_t> socket_owner_in_table(std::string_view table, const sockaddr_in& client,
                                           const sockaddr_in& server);
std::optional<uid_t> socket_owner_in_table(std::string_view table, const sockaddr_in6& client,
                                           const sockaddr_in6& server);

/// The same over the live tables of this network namespace. nullopt also when
/// the tables cannot be read (out of descriptors, say): the caller refuses.
std::optional<uid_t> socket_owner(const sockaddr_in& client, const sockaddr_in& server);
std::optional<uid_t> socket_owner(const sockaddr_in6& client, const sockaddr_in6& server);

}  // namespace zv::ssh
