#pragma once

// The ClickHouse peer of scripts/start-test-peers (the fake front over chDB),
// read from ZV_CLICKHOUSE_*; no credential in a source file.

#include <memory>
#include <optional>
#include <string>

#include "core/adapter.h"
#include "core/profile/conn_config.h"
#include "testing/peers.h"

namespace zv::engines::clickhouse {

struct ClickHousePeer {
  std::string host, user, password, database, ca;
  std::uint16_t port = 0;

  /// nullopt when the variables are unset (tests then skip, or fail under ZV_REQUIRE_PEERS=1).
  static std::optional<ClickHousePeer> from_env();
  /// A verify-full profile over the run's CA for `localhost`.
  core::ConnectionRequest request(std::string user_name = {}) const;
};

}  // namespace zv::engines::clickhouse

#define ZV_REQUIRE_CLICKHOUSE(peer)                                                \
  do {                                                                             \
    if (!(peer)) {                                                                 \
      if (::zv::testing::peers_required()) FAIL() << "ZV_CLICKHOUSE_* is not set"; \
      ZV_PEER_SKIP() << "ZV_CLICKHOUSE_* is not set";                                \
    }                                                                              \
  } while (0)
