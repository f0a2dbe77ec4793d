/*
 * Reads the peer's settings from environment variables and turns them into a connection profile;
 * the password stays in the peer and is not copied into the profile.
 */
#include "engines/vertica/test_support.h"

#include <cstdlib>

namespace zv::engines::vertica::testing {

std::optional<VerticaPeer> VerticaPeer::from_env() {
  // Slots follow the order of `kVariables`, and the positional initialiser below relies on it:
  // v[4] is the database, v[5] the CA.
  std::array<std::string, 6> v;
  for (std::size_t i = 0; i < v.size(); ++i) {
    auto value = zv::testing::peer_env(kVariables[i]);
    if (!value) return std::nullopt;
    v[i] = *value;
  }
  const long port = std::strtol(v[1].c_str(), nullptr, 10);
  // Text without a leading number parses as 0, so it is rejected here too.
  if (port <= 0 || port > 65535) return std::nullopt;
  return VerticaPeer{v[0], static_cast<std::uint16_t>(port), v[2], v[3], v[4], v[5]};
}

core::ConnConfig VerticaPeer::profile(core::SslMode mode) const {
  core::ConnConfig c;
  c.engine = core::EngineKind::vertica;
  c.host = host;
  c.port = port;
  c.database = database;
  c.username = user;
  c.ssl_mode = mode;
  c.connect_timeout_secs = 10;
  c.tls_files.ca_file = ca;
  return c;
}

}  // namespace zv::engines::vertica::testing
