/*
 * Converts numeric addresses between text and network-order bytes, and picks what a driver dials:
 * the tunnel's end if there is one, else the profile's host and port.
 */
#include "core/endpoint.h"

#include <arpa/inet.h>

#include <cstring>

namespace zv::core {

std::optional<SocketAddress> SocketAddress::parse(std::string_view address, std::uint16_t port) {
  // inet_pton needs a null-terminated string, which a string_view does not promise, so the text is
  // copied first.
  std::string text(address);
  SocketAddress a;
  a.port = port;
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    std::memcpy(a.bytes.data(), &v4, 4);
    return a;
  }
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    a.ipv6 = true;
    std::memcpy(a.bytes.data(), &v6, 16);
    return a;
  }
  return std::nullopt;
}

std::string SocketAddress::address_text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ipv6) {
    in6_addr v6{};
    std::memcpy(&v6, bytes.data(), 16);
    inet_ntop(AF_INET6, &v6, buf, sizeof buf);
  } else {
    in_addr v4{};
    std::memcpy(&v4, bytes.data(), 4);
    inet_ntop(AF_INET, &v4, buf, sizeof buf);
  }
  return buf;
}

DialTarget connect_endpoint(const Endpoint& profile, const std::optional<SocketAddress>& tunnel) {
  // The host passes through unparsed, so "DB.Example.com" keeps its letter case.
  if (!tunnel) return DialTarget{profile.host, profile.port, profile.host};
  return DialTarget{tunnel->address_text(), tunnel->port, profile.host};
}

}  // namespace zv::core
