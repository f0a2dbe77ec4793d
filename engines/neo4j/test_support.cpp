/*
 * Gives tests two ways to reach a fake Neo4j: a peer described by environment variables, or one
 * started in process with test certificates. Either way the test ends up with a connection request
 * that trusts a given CA file, and start_fake and fake_request must be given matching options.
 */
#include "engines/neo4j/test_support.h"

#include <cstdlib>

#include "testing/test_pki.h"

namespace zv::engines::neo4j::testing {

std::optional<Neo4jPeer> Neo4jPeer::from_env() {
  std::array<std::string, 6> v;
  for (std::size_t i = 0; i < v.size(); ++i) {
    // One unset variable means no peer at all, never a partly filled one.
    auto value = zv::testing::peer_env(kVariables[i]);
    if (!value) return std::nullopt;
    v[i] = *value;
  }
  const long port = std::strtol(v[1].c_str(), nullptr, 10);
  // Text without a leading number parses as 0 and is refused here; the upper bound keeps the cast
  // to 16 bits lossless.
  if (port <= 0 || port > 65535) return std::nullopt;
  // The positions follow kVariables and the order of the struct's fields.
  return Neo4jPeer{v[0], static_cast<std::uint16_t>(port), v[2], v[3], v[4], v[5]};
}

core::ConnectionRequest Neo4jPeer::request(core::SslMode mode) const {
  auto cfg = std::make_shared<core::ConnConfig>();
  cfg->engine = core::EngineKind::neo4j;
  cfg->host = host;
  cfg->port = port;
  cfg->database = database;
  cfg->username = user;
  cfg->ssl_mode = mode;
  cfg->tls_files.ca_file = ca;
  cfg->connect_timeout_secs = 10;
  core::ConnectionRequest r;
  r.profile = cfg;
  r.password = password;
  return r;
}

std::unique_ptr<fn::FakeNeo4j> start_fake(fn::Options options) {
  const zv::testing::TestPki& pki = zv::testing::test_pki();
  if (!pki.ok) return nullptr;
  // fake_request falls back to the same literal, so change both together.
  if (options.password.empty()) options.password = "pw-for-this-run";
  if (options.cert_file.empty()) {
    options.cert_file = pki.cert;
    options.key_file = pki.key;
  }
  return fn::FakeNeo4j::start(std::move(options));
}

core::ConnectionRequest fake_request(const fn::FakeNeo4j& fake, const fn::Options& options,
                                     core::SslMode mode) {
  auto cfg = std::make_shared<core::ConnConfig>();
  cfg->engine = core::EngineKind::neo4j;
  cfg->host = "localhost";
  cfg->port = fake.port();
  cfg->database = "neo4j";
  cfg->username = options.user;
  cfg->ssl_mode = mode;
  cfg->tls_files.ca_file = zv::testing::test_pki().ca;
  cfg->connect_timeout_secs = 10;
  core::ConnectionRequest r;
  r.profile = cfg;
  r.password = options.password.empty() ? "pw-for-this-run" : options.password;
  return r;
}

}  // namespace zv::engines::neo4j::testing
