#pragma once

// Where a driver dials: the profile's address, or the loopback end of an SSH
// tunnel when one is open.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zv::core {

/// A host text and a port, as a profile holds them.
struct Endpoint {
  std::string host;
  std::uint16_t port = 0;

  bool operator==(const Endpoint&) const = default;
};

/// An IPv4 or IPv6 address and a port: the local listener of a tunnel.
struct SocketAddress {
  bool ipv6 = false;
  /// Network order; the first four bytes for IPv4.
  std::array<std::uint8_t, 16> bytes{};
  std::uint16_t port = 0;

  /// Parses a numeric address ("127.0.0.1", "::1", no brackets); nullopt otherwise.
  static std::optional<SocketAddress> parse(std::string_view address, std::uint16_t port);
  /// The standard text form: dotted decimal, or the usual colon form without brackets.
  std::string address_text() const;

  bool operator==(const SocketAddress&) const = default;
};

/// What a driver needs to open the connection.
struct DialTarget {
  /// The host and port to open the socket to.
  std::string host;
  std::uint16_t port = 0;
  /// The name the server certificate must carry: always the profile's host,
  /// also when the socket goes to a tunnel's loopback end.
  std::string tls_server_name;

  bool operator==(const DialTarget&) const = default;
};

/// Without a tunnel, the profile's host (unchanged) and port; with one, the
/// tunnel's address and port. Never fails.
DialTarget connect_endpoint(const Endpoint& profile, const std::optional<SocketAddress>& tunnel);

}  // namespace zv::core
