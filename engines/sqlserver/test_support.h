#pragma once

// What the SQL Server tests share: the fake TDS peer started in process with
// certificates made for the run, and requests for it.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "core/adapter.h"
#include "core/profile/conn_config.h"
#include "testing/fake_tds/fake_tds.h"
#include "testing/test_pki.h"
#include "testing/peers.h"

namespace zv::engines::sqlserver::testing {

namespace ft = zv::testing::fake_tds;

/// The fake SQL Server that scripts/start-test-peers starts as a program.
struct MssqlPeer {
  static constexpr std::string_view kName = "SQL Server (fake TDS peer)";
  static constexpr std::array<std::string_view, 6> kVariables = {
      "ZV_MSSQL_HOST",     "ZV_MSSQL_PORT",     "ZV_MSSQL_USER",
      "ZV_MSSQL_PASSWORD", "ZV_MSSQL_DATABASE", "ZV_MSSQL_CA"};
  std::string host;
  std::uint16_t port = 0;
  std::string user, password, database, ca;
  /// Nullopt unless every variable is set and the port is a port.
  static std::optional<MssqlPeer> from_env();
  core::ConnectionRequest request(core::SslMode mode = core::SslMode::verify_full) const;
};

/// A fake with TLS from the run's test CA and a password made for it.
std::unique_ptr<ft::FakeTds> start_fake(ft::Config config = {});

/// A request for `fake` with `mode`, the test CA and a 10-second time-out.
core::ConnectionRequest fake_request(const ft::FakeTds& fake,
                                     core::SslMode mode = core::SslMode::verify_full);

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

class FakeTdsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = start_fake();
    ASSERT_TRUE(fake_);
  }
  std::unique_ptr<ft::FakeTds> fake_;
};

}  // namespace zv::engines::sqlserver::testing
