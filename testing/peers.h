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
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "testing/skip.h"

namespace zv::testing {

/// The repository's root, where test data lives: ZV_SOURCE_ROOT (ctest sets it), else the
/// nearest folder above the test binary that holds core/adapter.h, else the working folder,
/// which the first such answer names on stderr with the folder it looked in.
std::filesystem::path source_root();

/// The value of the environment variable `name`; nullopt when it is unset or empty.
std::optional<std::string> peer_env(std::string_view name);

/// True when ZV_REQUIRE_PEERS=1 (CI): a peer that is not started then fails its tests
/// instead of skipping them.
bool peers_required();

/// The Node.js the install script provides: the project's .tools/node when
/// present, else `node` on PATH.
std::string node_binary();

/// Runs `command` through the shell and returns what it printed on standard
/// output (standard error only where the command redirects it).
std::string run_capture(const std::string& command);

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

/// What a server one signs in to is reached with: `user` and its password on
/// `database`, TLS verifiable with `ca` (the path of the CA certificate file).
struct SignInPeer {
  std::string host;
  std::uint16_t port = 0;
  std::string user;
  std::string password;
  std::string database;
  std::string ca;

  /// The six variables ending in _HOST, _PORT, _USER, _PASSWORD, _DATABASE
  /// and _CA, in that order; nullopt unless every one is set and well formed.
  static std::optional<SignInPeer> read(const std::array<std::string_view, 6>& variables);
};

/// A sign-in peer read from its own `Self::kVariables`.
template <class Self>
struct SignInPeerOf : SignInPeer {
  /// Nullopt unless every variable is set and well formed.
  static std::optional<Self> from_env() {
    auto p = read(Self::kVariables);
    return p ? std::optional<Self>(Self{{std::move(*p)}}) : std::nullopt;
  }
};

/// PostgreSQL: user `user` with a password; TLS verifiable with `ca` (verify-full works).
struct PgPeer : SignInPeerOf<PgPeer> {
  static constexpr std::string_view kName = "PostgreSQL";
  static constexpr std::array<std::string_view, 6> kVariables = {
      "ZV_PG_HOST", "ZV_PG_PORT", "ZV_PG_USER", "ZV_PG_PASSWORD", "ZV_PG_DATABASE", "ZV_PG_CA"};
};

/// MariaDB: user `user` with a password and every privilege; TLS verifiable with `ca`.
struct MariaDbPeer : SignInPeerOf<MariaDbPeer> {
  static constexpr std::string_view kName = "MariaDB";
  static constexpr std::array<std::string_view, 6> kVariables = {
      "ZV_MARIADB_HOST",     "ZV_MARIADB_PORT",     "ZV_MARIADB_USER",
      "ZV_MARIADB_PASSWORD", "ZV_MARIADB_DATABASE", "ZV_MARIADB_CA"};
};

/// The fake SQL Server that scripts/start-test-peers starts as a program.
struct MssqlPeer : SignInPeerOf<MssqlPeer> {
  static constexpr std::string_view kName = "SQL Server (fake TDS peer)";
  static constexpr std::array<std::string_view, 6> kVariables = {
      "ZV_MSSQL_HOST",     "ZV_MSSQL_PORT",     "ZV_MSSQL_USER",
      "ZV_MSSQL_PASSWORD", "ZV_MSSQL_DATABASE", "ZV_MSSQL_CA"};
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
      ZV_PEER_SKIP() << zv_missing_peer_.message;                                   \
    }                                                                               \
  } while (false)

#include <charconv>

namespace zv::testing {

/// Two sshd on `host`: a jump host on `jump_port` and the SSH host on `port`
/// behind it, both taking user `user` with the private key file `key` only.
/// `host_key_pub` and `jump_host_key_pub` are their host public key files;
/// `host_config` is the SSH host's sshd configuration (to start another
/// instance of it on a port of one's own).
struct SshPeer {
  static constexpr std::string_view kName = "sshd";
  static constexpr std::array<std::string_view, 8> kVariables = {
      "ZV_SSH_HOST", "ZV_SSH_JUMP_PORT",    "ZV_SSH_PORT",              "ZV_SSH_USER",
      "ZV_SSH_KEY",  "ZV_SSH_HOST_KEY_PUB", "ZV_SSH_JUMP_HOST_KEY_PUB", "ZV_SSH_HOST_CONFIG"};

  std::string host;
  std::uint16_t jump_port = 0;
  std::uint16_t port = 0;
  std::string user;
  std::string key;
  std::string host_key_pub;
  std::string jump_host_key_pub;
  std::string host_config;

  /// Nullopt unless every variable is set and well formed.
  static std::optional<SshPeer> from_env() {
    std::array<std::string, kVariables.size()> v;
    for (std::size_t i = 0; i < v.size(); ++i) {
      std::optional<std::string> value = peer_env(kVariables[i]);
      if (!value) return std::nullopt;
      v[i] = std::move(*value);
    }
    const auto port_of = [](const std::string& text) -> std::optional<std::uint16_t> {
      unsigned value = 0;
      const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (ec != std::errc{} || ptr != text.data() + text.size() || value == 0 || value > 65535) return std::nullopt;
      return static_cast<std::uint16_t>(value);
    };
    const auto jump = port_of(v[1]);
    const auto port = port_of(v[2]);
    if (!jump || !port) return std::nullopt;
    return SshPeer{v[0], *jump, *port, v[3], v[4], v[5], v[6], v[7]};
  }
};

}  // namespace zv::testing
