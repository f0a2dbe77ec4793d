#pragma once

// The peers the MongoDB tests read from scripts/start-test-peers: the fake
// MongoDB program (ZV_MONGODB_*) and the run's TLS files (ZV_TLS_*), which
// in-process fakes serve.

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "testing/peers.h"

namespace zv::engines::mongodb::testing {

/// The fake MongoDB started as a program: TLS with `ca`, user `user`.
struct MongoPeer {
  static constexpr std::string_view kName = "MongoDB (the fake)";
  static constexpr std::array<std::string_view, 6> kVariables = {
      "ZV_MONGODB_HOST",     "ZV_MONGODB_PORT",     "ZV_MONGODB_USER",
      "ZV_MONGODB_PASSWORD", "ZV_MONGODB_DATABASE", "ZV_MONGODB_CA"};

  std::string host;
  std::uint16_t port = 0;
  std::string user;
  std::string password;
  std::string database;
  std::string ca;

  static std::optional<MongoPeer> from_env() {
    std::array<std::string, kVariables.size()> v;
    for (std::size_t i = 0; i < v.size(); ++i) {
      std::optional<std::string> value = zv::testing::peer_env(kVariables[i]);
      if (!value) return std::nullopt;
      v[i] = std::move(*value);
    }
    unsigned port = 0;
    const auto [ptr, ec] = std::from_chars(v[1].data(), v[1].data() + v[1].size(), port);
    if (ec != std::errc{} || ptr != v[1].data() + v[1].size() || port == 0 || port > 65535)
      return std::nullopt;
    return MongoPeer{v[0], static_cast<std::uint16_t>(port), v[2], v[3], v[4], v[5]};
  }
};

/// The run's CA and the server certificate and key it signed (for localhost and 127.0.0.1).
struct TlsFilesPeer {
  static constexpr std::string_view kName = "the test TLS files";
  static constexpr std::array<std::string_view, 3> kVariables = {"ZV_TLS_CA", "ZV_TLS_CERT",
                                                                 "ZV_TLS_KEY"};
  std::string ca, cert, key;
  static std::optional<TlsFilesPeer> from_env() {
    auto ca = zv::testing::peer_env("ZV_TLS_CA");
    auto cert = zv::testing::peer_env("ZV_TLS_CERT");
    auto key = zv::testing::peer_env("ZV_TLS_KEY");
    if (!ca || !cert || !key) return std::nullopt;
    return TlsFilesPeer{*ca, *cert, *key};
  }
};

}  // namespace zv::engines::mongodb::testing
