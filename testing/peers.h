#pragma once

// The servers that peer tests (`*_peer_test.cpp`) run against. scripts/start-test-peers
// starts them on loopback with per-run credentials and exports where they are; these
// helpers read that environment, so no credential ever sits in a source file.
//
//   TEST(PgSession, RunsAQuery) {
//     const auto pg = zv::testing::PgPeer::from_env();
//     ZV_REQUIRE_PEER(pg);
//     ... pg->host, pg->port ...
//   }

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace zv::testing {

/// The value of the environment variable `name`; nullopt when it is unset or empty.
std::optional<std::string> peer_env(std::string_view name);

/// True when ZV_REQUIRE_PEERS=1 (CI): a peer that is not started then fails its tests
/// instead of skipping them.
bool peers_required();

/// What ZV_REQUIRE_PEER reports for a peer whose variables do not describe a peer.
struct MissingPeer {
  /// Fail rather than skip: peers are required, or the variables are set but wrong
  /// (partly set, a port that is not a port), which is a broken run, not an absent peer.
  bool must_fail = false;
  std::string message;
};

/// Explains why peer `name` cannot be read from `variables`. Names ending in `_PORT`
/// must hold a port number (1-65535).
MissingPeer missing_peer(std::string_view name, std::span<const std::string_view> variables);

/// PostgreSQL: user `user` with a password; TLS verifiable with `ca` (verify-full works).
struct PgPeer {
  static constexpr std::string_view kName = "PostgreSQL";
  static constexpr std::array<std::string_view, 6> kVariables = {
      "ZV_PG_HOST", "ZV_PG_PORT", "ZV_PG_USER", "ZV_PG_PASSWORD", "ZV_PG_DATABASE", "ZV_PG_CA"};

  std::string host;
  std::uint16_t port = 0;
  std::string user;
  std::string password;
  std::string database;
  std::string ca;  // path of the CA certificate file

  /// Nullopt unless every variable is set and well formed.
  static std::optional<PgPeer> from_env();
};

/// MariaDB: user `user` with a password and every privilege; TLS verifiable with `ca`.
struct MariaDbPeer {
  static constexpr std::string_view kName = "MariaDB";
  static constexpr std::array<std::string_view, 6> kVariables = {
      "ZV_MARIADB_HOST",     "ZV_MARIADB_PORT",     "ZV_MARIADB_USER",
      "ZV_MARIADB_PASSWORD", "ZV_MARIADB_DATABASE", "ZV_MARIADB_CA"};

  std::string host;
  std::uint16_t port = 0;
  std::string user;
  std::string password;
  std::string database;
  std::string ca;

  /// Nullopt unless every variable is set and well formed.
  static std::optional<MariaDbPeer> from_env();
};

/// Redis: the default user with `password`, plain on `port` and TLS on `tls_port`
/// (client certificates not required), verifiable with `ca`.
struct RedisPeer {
  static constexpr std::string_view kName = "Redis";
  static constexpr std::array<std::string_view, 5> kVariables = {
      "ZV_REDIS_HOST", "ZV_REDIS_PORT", "ZV_REDIS_PASSWORD", "ZV_REDIS_TLS_PORT", "ZV_REDIS_CA"};

  std::string host;
  std::uint16_t port = 0;
  std::string password;
  std::uint16_t tls_port = 0;
  std::string ca;

  /// Nullopt unless every variable is set and well formed.
  static std::optional<RedisPeer> from_env();
};

}  // namespace zv::testing

/// At the start of a peer test (or its fixture's SetUp), with `opt` a
/// std::optional<...Peer> from `from_env()`: skips the test when the peer is not
/// started, fails it when ZV_REQUIRE_PEERS=1 or the peer's variables are set but
/// wrong. Expands into several statements and returns from the enclosing function,
/// so it belongs in functions returning void.
#define ZV_REQUIRE_PEER(opt)                                                        \
  do {                                                                              \
    if (!(opt).has_value()) {                                                       \
      using ZvPeerType_ = typename std::remove_cvref_t<decltype(opt)>::value_type;  \
      const ::zv::testing::MissingPeer zv_missing_peer_ =                           \
          ::zv::testing::missing_peer(ZvPeerType_::kName, ZvPeerType_::kVariables); \
      if (zv_missing_peer_.must_fail) {                                             \
        FAIL() << zv_missing_peer_.message;                                         \
      }                                                                             \
      GTEST_SKIP() << zv_missing_peer_.message;                                     \
    }                                                                               \
  } while (false)
