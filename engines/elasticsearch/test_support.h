#pragma once

// Profiles for the engine's tests: one aimed at an in-process server, and one
// from the ZV_ELASTICSEARCH_* variables of scripts/start-test-peers.

#include <array>
#include <charconv>
#include <memory>
#include <optional>
#include <string>

#include "core/adapter.h"
#include "core/profile/conn_config.h"
#include "testing/peers.h"

namespace zv::engines::elasticsearch {

/// A plain-HTTP profile of 127.0.0.1:`port`; `ca` switches to verify-full TLS.
inline core::ConnectionRequest local_request(std::uint16_t port, std::string user,
                                             std::string password,
                                             std::optional<std::string> ca = {},
                                             bool read_only = false) {
  auto config = std::make_shared<core::ConnConfig>();
  config->engine = core::EngineKind::elasticsearch;
  config->host = "127.0.0.1";
  config->port = port;
  config->username = std::move(user);
  config->ssl_mode = ca ? core::SslMode::verify_full : core::SslMode::disable;
  if (ca) config->tls_files.ca_file = *ca;
  config->read_only = read_only;
  config->connect_timeout_secs = 5;
  core::ConnectionRequest r;
  r.profile = std::move(config);
  r.password = std::move(password);
  return r;
}

/// The cluster scripts/start-test-peers starts: user `user` with `password`,
/// TLS verifiable with `ca`.
struct EsPeer {
  static constexpr std::string_view kName = "Elasticsearch";
  static constexpr std::array<std::string_view, 5> kVariables = {
      "ZV_ELASTICSEARCH_HOST", "ZV_ELASTICSEARCH_PORT", "ZV_ELASTICSEARCH_USER",
      "ZV_ELASTICSEARCH_PASSWORD", "ZV_ELASTICSEARCH_CA"};

  std::string host;
  std::uint16_t port = 0;
  std::string user;
  std::string password;
  std::string ca;

  /// Nullopt unless every variable is set and the port is a port.
  static std::optional<EsPeer> from_env() {
    std::array<std::string, 5> v;
    for (std::size_t i = 0; i < v.size(); ++i) {
      auto got = zv::testing::peer_env(kVariables[i]);
      if (!got) return std::nullopt;
      v[i] = *got;
    }
    unsigned port = 0;
    auto [p, ec] = std::from_chars(v[1].data(), v[1].data() + v[1].size(), port);
    if (ec != std::errc() || p != v[1].data() + v[1].size() || port == 0 || port > 65535)
      return std::nullopt;
    return EsPeer{v[0], static_cast<std::uint16_t>(port), v[2], v[3], v[4]};
  }

  core::ConnConfig config() const {
    core::ConnConfig c;
    c.engine = core::EngineKind::elasticsearch;
    c.host = host;
    c.port = port;
    c.username = user;
    c.ssl_mode = core::SslMode::verify_full;
    c.tls_files.ca_file = ca;
    return c;
  }
};

}  // namespace zv::engines::elasticsearch
