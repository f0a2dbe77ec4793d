#pragma once

// What the Neo4j tests share: the fake Neo4j in process with the run's test
// certificates, the started fake of scripts/start-test-peers, and requests.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/adapter.h"
#include "core/profile/conn_config.h"
#include "testing/fake_neo4j/fake_neo4j.h"
#include "testing/peers.h"

namespace zv::engines::neo4j::testing {

namespace fn = zv::testing::fake_neo4j;

/// The fake Neo4j that scripts/start-test-peers starts as a program.
struct Neo4jPeer {
  static constexpr std::string_view kName = "Neo4j (fake Query API peer)";
  static constexpr std::array<std::string_view, 6> kVariables = {
      "ZV_NEO4J_HOST",     "ZV_NEO4J_PORT",     "ZV_NEO4J_USER",
      "ZV_NEO4J_PASSWORD", "ZV_NEO4J_DATABASE", "ZV_NEO4J_CA"};
  std::string host;
  std::uint16_t port = 0;
  std::string user, password, database, ca;
  static std::optional<Neo4jPeer> from_env();
  core::ConnectionRequest request(core::SslMode mode = core::SslMode::verify_full) const;
};

/// A fake over TLS with the test CA's certificate (or `options`' own files).
std::unique_ptr<fn::FakeNeo4j> start_fake(fn::Options options = {});

/// A request for `fake` on host localhost with `mode` and the test CA.
core::ConnectionRequest fake_request(const fn::FakeNeo4j& fake, const fn::Options& options,
                                     core::SslMode mode = core::SslMode::verify_full);

template <class F>
core::ConnectionRequest with_profile(core::ConnectionRequest request, F&& edit) {
  auto cfg = std::make_shared<core::ConnConfig>(*request.profile);
  edit(*cfg);
  request.profile = cfg;
  return request;
}

}  // namespace zv::engines::neo4j::testing
