#pragma once

// Where a Cassandra session connects: the contact points of a host field.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zv::engines::cassandra {

/// "host:port" for each comma-separated host of `hosts` (blank pieces
/// dropped); a piece without a port gets `default_port`, a bare IPv6
/// address in brackets. Never fails; an empty text gives none.
std::vector<std::string> contact_points(std::string_view hosts, std::uint16_t default_port);

}  // namespace zv::engines::cassandra
