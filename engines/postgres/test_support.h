#pragma once

// What the PostgreSQL peer tests share: profiles for the test server, the
// peer fixture, and JSON of the catalog answers for golden files.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/adapter.h"
#include "core/json/json.h"
#include "core/profile/conn_config.h"
#include "engines/postgres/session.h"
#include "testing/catalog_json.h"
#include "testing/peers.h"

namespace zv::engines::postgres::testing {

/// A listening TCP socket on 127.0.0.1 with a port the system chose; -1 on failure.
int listen_on_loopback(std::uint16_t& port);

core::ConnectionRequest peer_request(const zv::testing::PgPeer& peer,
                                     core::SslMode mode = core::SslMode::verify_full);

/// A copy of `request` whose profile `edit` changed.
template <class F>
core::ConnectionRequest with_profile(core::ConnectionRequest request, F&& edit) {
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
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message);
    return s ? *s : nullptr;
  }
  std::shared_ptr<PgSession> open() { return open(peer_request(*peer_)); }

  core::QueryResult run(PgSession& s, std::string_view sql, const core::Params& params = {},
                        std::uint32_t limit = 1000, std::uint32_t timeout = 0) {
    auto r = s.execute(sql, params, limit, timeout);
    EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().message);
    return r ? *r : core::QueryResult{};
  }

  std::optional<zv::testing::PgPeer> peer_;
};

// JSON of the catalog records, for golden files.
using zv::testing::read_file;
using zv::testing::write_dependencies;
using zv::testing::write_nodes;
using zv::testing::write_schema_model;
using zv::testing::write_structure;

}  // namespace zv::engines::postgres::testing
