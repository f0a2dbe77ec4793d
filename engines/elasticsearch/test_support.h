#pragma once

// Profiles for the engine's tests: one aimed at an in-process server, and one
// from the ZV_ELASTICSEARCH_* variables of scripts/start-test-peers.

#include <memory>
#include <optional>
#include <string>

#include "core/adapter.h"
#include "core/profile/conn_config.h"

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

}  // namespace zv::engines::elasticsearch
