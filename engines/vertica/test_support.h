#pragma once

// The fake Vertica that scripts/start-test-peers starts as a program, read
// from the ZV_VERTICA_* variables.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/profile/conn_config.h"
#include "testing/peers.h"

namespace zv::engines::vertica::testing {

struct VerticaPeer {
  static constexpr std::string_view kName = "Vertica (fake peer)";
  static constexpr std::array<std::string_view, 6> kVariables = {
      "ZV_VERTICA_HOST",     "ZV_VERTICA_PORT",     "ZV_VERTICA_USER",
      "ZV_VERTICA_PASSWORD", "ZV_VERTICA_DATABASE", "ZV_VERTICA_CA"};
  std::string host;
  std::uint16_t port = 0;
  std::string user, password, database, ca;
  /// Nullopt unless every variable is set and the port is a port.
  static std::optional<VerticaPeer> from_env();
  /// The peer's profile with `mode` and the run's CA.
  core::ConnConfig profile(core::SslMode mode = core::SslMode::verify_full) const;
};

}  // namespace zv::engines::vertica::testing
