#pragma once

// What the contract tests share: the peers' variables of
// scripts/start-test-peers and the saved connection each engine kind uses to
// reach the hostile peer.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/engine.h"
#include "core/profile/conn_config.h"
#include "testing/peers.h"

namespace zv::testing::contract {

inline std::string env_or(std::string_view name, std::string fallback = {}) {
  return peer_env(name).value_or(std::move(fallback));
}

/// The port in variable `name`; 0 when it is unset or no number.
inline std::uint16_t port_of(std::string_view name) {
  const std::string v = env_or(name, "0");
  try {
    return static_cast<std::uint16_t>(std::stoul(v));
  } catch (...) {
    return 0;
  }
}

/// A connection of kind `k` to the hostile peer on `port`: a 3 s connect
/// time-out, every field the kind asks for filled. With `ca_file`, TLS is
/// on (verify-full) and trusts that CA alone; without, TLS is off.
inline core::ConnConfig hostile_config(core::EngineKind k, std::uint16_t port,
                                       const std::string& ca_file = {}) {
  using core::EngineKind;
  core::ConnConfig c;
  c.engine = k;
  c.host = "127.0.0.1";
  c.port = port;
  c.username = "zv";
  c.database = "zv";
  const bool tls = !ca_file.empty();
  c.ssl_mode = tls ? core::SslMode::verify_full : core::SslMode::disable;
  if (tls) c.tls_files.ca_file = ca_file;
  c.connect_timeout_secs = 3;
  switch (k) {
    case EngineKind::snowflake:
      c.properties["account"] = "ZV_TEST_ACCOUNT";
      break;
    case EngineKind::bigquery:
      // Sign-in goes to the fake's token endpoint (in the key file), the API to the hostile peer.
      c.properties["endpoint"] =
          (tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port);
      c.properties["key_file"] = env_or("ZV_BIGQUERY_KEY_FILE");
      c.ssl_mode = core::SslMode::verify_full;
      if (tls) {
        c.tls_files.ca_file = ca_file;
      } else if (auto ca = peer_env("ZV_BIGQUERY_CA")) {
        c.tls_files.ca_file = *ca;
      }
      c.host.clear();
      c.port = 0;
      c.username.clear();
      break;
    case EngineKind::dynamodb:
      c.properties["region"] = "us-east-1";
      c.database.clear();
      break;
    case EngineKind::d1:
      c.properties["account_id"] = "0123456789abcdef0123456789abcdef";
      c.username.clear();
      break;
    case EngineKind::redis:
    case EngineKind::valkey:
    case EngineKind::dragonfly:
      c.username.clear();
      c.database = "0";
      break;
    default:
      break;
  }
  return c;
}

}  // namespace zv::testing::contract
