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

using zv::testing::MssqlPeer;

/// A request for the peer with `mode`, its CA and a 10-second time-out.
core::ConnectionRequest peer_request(const MssqlPeer& peer,
                                     core::SslMode mode = core::SslMode::verify_full);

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
