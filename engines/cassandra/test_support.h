#pragma once

// The fake CQL peer that scripts/start-test-peers starts, read from its
// ZV_CASSANDRA_* variables.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engines/cassandra/client.h"

namespace zv::engines::cassandra {

struct CassandraPeer {
  static constexpr std::string_view kName = "Cassandra (the fake CQL peer)";
  static constexpr std::array<std::string_view, 6> kVariables = {
      "ZV_CASSANDRA_HOST",     "ZV_CASSANDRA_PORT",     "ZV_CASSANDRA_USER",
      "ZV_CASSANDRA_PASSWORD", "ZV_CASSANDRA_DATABASE", "ZV_CASSANDRA_CA"};

  std::string host;
  std::uint16_t port = 0;
  std::string user;
  std::string password;
  std::string keyspace;
  std::string ca;

  /// Nullopt unless every variable is set and the port is a port.
  static std::optional<CassandraPeer> from_env();
  /// Client options for the peer over TLS verified with its CA.
  core::Result<ClientOptions> options() const;
};

}  // namespace zv::engines::cassandra
