#pragma once

// The Snowflake peer of scripts/start-test-peers (the fake over DuckDB), read
// from ZV_SNOWFLAKE_*; no credential in a source file.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/adapter.h"
#include "core/profile/conn_config.h"
#include "testing/anchor.h"
#include "testing/peers.h"

namespace zv::engines::snowflake {

struct SnowflakePeer {
  static constexpr std::string_view kName = "Snowflake";
  static constexpr std::array<std::string_view, 7> kVariables = {
      "ZV_SNOWFLAKE_HOST",     "ZV_SNOWFLAKE_PORT", "ZV_SNOWFLAKE_USER",    "ZV_SNOWFLAKE_PASSWORD",
      "ZV_SNOWFLAKE_DATABASE", "ZV_SNOWFLAKE_CA",   "ZV_SNOWFLAKE_KEY_FILE"};
  std::string host, user, password, database, ca, key_file;
  std::uint16_t port = 0;

  /// nullopt when the variables are unset or partly set.
  static std::optional<SnowflakePeer> from_env();
  /// A verify-full profile over the run's CA; with `key_pair`, the key file
  /// instead of the password.
  core::ConnectionRequest request(bool key_pair = false) const;
};

/// The benchmarks' million rows of three columns, from the fake's DuckDB.
inline constexpr const char* kMillionRowQuery =
    "SELECT range AS n, 'name ' || (range % 977)::VARCHAR AS label, range / 3 AS third FROM "
    "range(1000000)";

/// Streams `sql` `runs` times through snowflake-sdk (stream_bench.mjs in
/// `node_dir`) on one connection to the peer over TLS: the rows it read, its
/// sign-in and each run timed inside Node, and its memory.
core::Result<testing::AnchorRuns> official_client_stream(const SnowflakePeer& peer,
                                                         const std::string& node_dir,
                                                         const char* sql, int runs = 1);

}  // namespace zv::engines::snowflake
