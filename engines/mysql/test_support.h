#pragma once

// What the MySQL-family peer tests share: profiles for the MariaDB peers of
// scripts/start-test-peers (the TLS instance, the one without TLS, the one
// whose certificate names another host), a silent port, and a raw client.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/adapter.h"
#include "core/json/json.h"
#include "core/profile/conn_config.h"
#include "engines/mysql/session.h"
#include "testing/catalog_json.h"
#include "testing/peers.h"

namespace zv::engines::mysql::testing {

/// The ports of the extra instances; nullopt when the run does not have them.
std::optional<std::uint16_t> plain_port();
std::optional<std::uint16_t> misnamed_port();
/// A CA that signed none of the peers' certificates.
std::optional<std::string> foreign_ca();

/// A request for the TLS instance (port overridable) with `mode`.
core::ConnectionRequest peer_request(const zv::testing::MariaDbPeer& peer,
                                     core::SslMode mode = core::SslMode::verify_full,
                                     std::optional<std::uint16_t> port = std::nullopt);

/// A copy of `request` whose profile `edit` changed.
template <class F>
core::ConnectionRequest with_profile(core::ConnectionRequest request, F&& edit) {
  auto cfg = std::make_shared<core::ConnConfig>(*request.profile);
  edit(*cfg);
  request.profile = cfg;
  return request;
}

/// A loopback socket that accepts TCP connections and never answers; -1 on failure.
int silent_listener(std::uint16_t& port);

/// Runs `sql` on a connection of its own (the "other connection" of the
/// read-only tests); the first column of each row, or the error text.
std::vector<std::string> side_query(const zv::testing::MariaDbPeer& peer, std::string_view sql);

/// JSON of catalog answers for golden files.
using zv::testing::read_file;
using zv::testing::write_dependencies;
using zv::testing::write_nodes;
using zv::testing::write_schema_model;
using zv::testing::write_structure;

/// Runs each statement of `script` (separated by ";\n") on a connection of
/// its own in `database`; the first failure's text, or empty.
std::string raw_script(const zv::testing::MariaDbPeer& peer, std::string_view database,
                       std::string_view script);

class MariaDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = zv::testing::MariaDbPeer::from_env();
    ZV_REQUIRE_PEER(peer_);
  }
  std::shared_ptr<MysqlSession> open(const core::ConnectionRequest& r);
  std::shared_ptr<MysqlSession> open() { return open(peer_request(*peer_)); }
  core::QueryResult run(MysqlSession& s, std::string_view sql, const core::Params& params = {},
                        std::uint32_t limit = 1000, std::uint32_t timeout = 0);

  std::optional<zv::testing::MariaDbPeer> peer_;
};

}  // namespace zv::engines::mysql::testing
