/*
 * Turns a comma-separated host field into contact points that each carry a port. contact_points
 * cuts and trims the pieces, and has_port decides whether a piece already ends in a usable port. A
 * malformed port stays part of the host text and the default is appended: "h:x" becomes
 * "h:x:9042".
 */
#include "engines/cassandra/addressing.h"

#include <algorithm>

#include <fmt/format.h>

namespace zv::engines::cassandra {

namespace {

std::string_view trim(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// A decimal port of 16 bits after the last colon (an optional + allowed).
bool has_port(std::string_view piece) {
  const auto colon = piece.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view port = piece.substr(colon + 1);
  if (!port.empty() && port.front() == '+') port.remove_prefix(1);
  // At most five digits keep v below 100000, so the sum cannot overflow before the 16-bit check at
  // the end.
  if (port.empty() || port.size() > 5) return false;
  unsigned v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v <= 0xFFFF;
}

}  // namespace

std::vector<std::string> contact_points(std::string_view hosts, std::uint16_t default_port) {
  std::vector<std::string> out;
  while (true) {
    const auto comma = hosts.find(',');
    const std::string_view piece = trim(hosts.substr(0, comma));
    if (!piece.empty()) {
      // Two or more colons without a leading bracket mean an IPv6 address, whose last group would
      // otherwise pass for a port: in "fe80::1" that is the 1.
      const bool bare_ipv6 =
          std::count(piece.begin(), piece.end(), ':') >= 2 && piece.front() != '[';
      if (!bare_ipv6 && has_port(piece)) {
        out.emplace_back(piece);
      } else if (bare_ipv6) {
        out.push_back(fmt::format("[{}]:{}", piece, default_port));
      } else {
        out.push_back(fmt::format("{}:{}", piece, default_port));
      }
    }
    if (comma == std::string_view::npos) break;
    hosts.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace zv::engines::cassandra
