#pragma once

// What the Redis peer tests share: profiles for the instances of
// scripts/start-test-peers (plain, TLS, client-certificate, cluster, the ACL
// user) and a raw side connection of our client.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/adapter.h"
#include "core/profile/conn_config.h"
#include "engines/redis/session.h"
#include "testing/peers.h"

namespace zv::engines::redis::testing {

/// The variables beyond `RedisPeer`'s; each nullopt when the run lacks it.
struct RedisExtras {
  std::optional<std::string> acl_user, acl_password;
  std::optional<std::uint16_t> mtls_port, cluster_port;
  std::optional<std::string> client_cert, client_key, client_pem;
  static RedisExtras from_env();
};

/// A request for the plain port (ssl off) with the default user's password.
core::ConnectionRequest plain_request(const zv::testing::RedisPeer& peer);
/// A request for the TLS port with `mode` and the run's CA.
core::ConnectionRequest tls_request(const zv::testing::RedisPeer& peer,
                                    core::SslMode mode = core::SslMode::verify_full);
/// A request for a fake peer on loopback.
core::ConnectionRequest fake_request(std::uint16_t port,
                                     core::EngineKind kind = core::EngineKind::redis);

template <class F>
core::ConnectionRequest with_profile(core::ConnectionRequest request, F&& edit) {
  auto cfg = std::make_shared<core::ConnConfig>(*request.profile);
  edit(*cfg);
  request.profile = cfg;
  return request;
}

/// A connection of our client outside any session (the other client of a
/// test), authenticated as the default user.
std::shared_ptr<Connection> side_connection(const zv::testing::RedisPeer& peer);
/// The CLIENT LIST text seen from a side connection.
std::string client_list(const zv::testing::RedisPeer& peer);

class RedisPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = zv::testing::RedisPeer::from_env();
    ZV_REQUIRE_PEER(peer_);
    extras_ = RedisExtras::from_env();
  }
  std::shared_ptr<RedisSession> open(const core::ConnectionRequest& r, SessionTuning tuning = {});

  std::optional<zv::testing::RedisPeer> peer_;
  RedisExtras extras_;
};

}  // namespace zv::engines::redis::testing
