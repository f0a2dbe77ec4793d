#pragma once

// The peers the MongoDB tests read from scripts/start-test-peers: the fake
// MongoDB program (ZV_MONGODB_*) and the run's TLS files (ZV_TLS_*), which
// in-process fakes serve.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "testing/peers.h"

namespace zv::engines::mongodb::testing {

/// The fake MongoDB started as a program: TLS with `ca`, user `user`.
struct MongoPeer : zv::testing::SignInPeerOf<MongoPeer> {
  static constexpr std::string_view kName = "MongoDB (the fake)";
  static constexpr std::array<std::string_view, 6> kVariables = {
      "ZV_MONGODB_HOST",     "ZV_MONGODB_PORT",     "ZV_MONGODB_USER",
      "ZV_MONGODB_PASSWORD", "ZV_MONGODB_DATABASE", "ZV_MONGODB_CA"};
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
