/*
 * Gives the peer tests a common start: a request built from the test server's settings, a way to
 * vary it, and a fixture that opens sessions and runs statements. SetUp has to fill `peer_` before
 * the fixture's open() without arguments may be called, since that reads it unchecked.
 */
#pragma once

// What the PostgreSQL peer tests share: profiles for the test server and the
// statement classifier that core's read-only guard asks.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "core/adapter.h"
#include "core/profile/conn_config.h"
#include "engines/postgres/session.h"
#include "testing/peers.h"

namespace zv::engines::postgres::testing {

/// A listening TCP socket on 127.0.0.1 with a port the system chose; -1 on failure.
inline int listen_on_loopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroing the address leaves the port at 0, which asks the system to choose one; getsockname
  // then reports which. The caller owns the returned descriptor and has to close it.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 8);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

inline core::ConnectionRequest peer_request(const zv::testing::PgPeer& peer,
                                            core::SslMode mode = core::SslMode::verify_full) {
  auto cfg = std::make_shared<core::ConnConfig>();
  cfg->engine = core::EngineKind::postgres;
  cfg->host = peer.host;
  cfg->port = peer.port;
  cfg->database = peer.database;
  cfg->username = peer.user;
  cfg->ssl_mode = mode;
  cfg->tls_files.ca_file = peer.ca;
  cfg->connect_timeout_secs = 10;
  core::ConnectionRequest r;
  r.profile = cfg;
  r.password = peer.password;
  return r;
}

/// A copy of `request` whose profile `edit` changed.
template <class F>
core::ConnectionRequest with_profile(core::ConnectionRequest request, F&& edit) {
  // The profile is held by shared pointer, so it is copied before the edit; other requests that
  // share it keep their settings.
  auto cfg = std::make_shared<core::ConnConfig>(*request.profile);
  edit(*cfg);
  request.profile = cfg;
  return request;
}

class PgPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = zv::testing::PgPeer::from_env();
    ZV_REQUIRE_PEER(peer_);
  }

  std::shared_ptr<PgSession> open(const core::ConnectionRequest& r) {
    auto s = PgSession::open(r);
    // EXPECT records the failure and goes on, as ASSERT cannot be used in a function that returns
    // a value. Callers get a null pointer and must check it before use.
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message);
    return s ? *s : nullptr;
  }
  std::shared_ptr<PgSession> open() { return open(peer_request(*peer_)); }

  core::QueryResult run(PgSession& s, std::string_view sql, const core::Params& params = {},
                        std::uint32_t limit = 1000, std::uint32_t timeout = 0) {
    auto r = s.execute(sql, params, limit, timeout);
    EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().message);
    // A failed statement has already been reported and yields an empty result, so later checks on
    // it may fail as well.
    return r ? *r : core::QueryResult{};
  }

  std::optional<zv::testing::PgPeer> peer_;
};

}  // namespace zv::engines::postgres::testing
