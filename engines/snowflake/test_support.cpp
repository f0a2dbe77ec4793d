/*
 * Reads the test peer's settings from the environment, turns them into a connection request, and
 * runs the official client against the same peer. The settings are all or nothing, so a peer that
 * exists has every variable set. The client gets its input through this process's environment,
 * which the child inherits.
 */
#include "engines/snowflake/test_support.h"

#include <cstdlib>
#include <memory>

namespace zv::engines::snowflake {

std::optional<SnowflakePeer> SnowflakePeer::from_env() {
  std::array<std::string, kVariables.size()> v;
  for (std::size_t i = 0; i < kVariables.size(); ++i) {
    auto value = testing::peer_env(kVariables[i]);
    if (!value) return std::nullopt;
    v[i] = std::move(*value);
  }
  // The indexes into v follow the order of kVariables, so reordering that list means changing
  // these too. Text without digits parses as 0 and is refused below.
  const long port = std::strtol(v[1].c_str(), nullptr, 10);
  if (port <= 0 || port > 65535) return std::nullopt;
  SnowflakePeer p;
  p.host = v[0];
  p.port = static_cast<std::uint16_t>(port);
  p.user = v[2];
  p.password = v[3];
  p.database = v[4];
  p.ca = v[5];
  p.key_file = v[6];
  return p;
}

core::ConnectionRequest SnowflakePeer::request(bool key_pair) const {
  auto profile = std::make_shared<core::ConnConfig>();
  profile->host = host;
  profile->port = port;
  profile->username = user;
  profile->database = database;
  profile->ssl_mode = core::SslMode::verify_full;
  profile->tls_files.ca_file = ca;
  profile->connect_timeout_secs = 10;
  profile->properties["account"] = "ZV_TEST_ACCOUNT";
  if (key_pair) profile->properties["private_key_file"] = key_file;
  core::ConnectionRequest req;
  req.profile = std::move(profile);
  // The password is left out when the key pair is used, so a sign-in cannot succeed by falling
  // back to it.
  if (!key_pair) req.password = password;
  return req;
}

core::Result<testing::AnchorRuns> official_client_stream(const SnowflakePeer& peer,
                                                         const std::string& node_dir,
                                                         const char* sql, int runs) {
  const std::string url = "https://" + peer.host + ":" + std::to_string(peer.port);
  ::setenv("FAKE_URL", url.c_str(), 1);
  ::setenv("FAKE_USER", peer.user.c_str(), 1);
  ::setenv("FAKE_PASSWORD", peer.password.c_str(), 1);
  ::setenv("FAKE_SQL", sql, 1);
  ::setenv("FAKE_RUNS", std::to_string(runs).c_str(), 1);
  ::setenv("NODE_EXTRA_CA_CERTS", peer.ca.c_str(), 1);
  auto got = zv::testing::run_anchor("cd '" + node_dir + "' && '" + zv::testing::node_binary() +
                                     "' stream_bench.mjs 2>/dev/null");
  ::unsetenv("FAKE_PASSWORD");
  // The password is unset before returning, whether or not the run succeeded, so later child
  // processes do not inherit it.
  return got;
}

}  // namespace zv::engines::snowflake
