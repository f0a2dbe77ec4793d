#pragma once

// Profiles for the tests: one for an in-process fake, one from the
// ZV_DYNAMODB_* variables of scripts/start-test-peers.

#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/adapter.h"
#include "core/json/json.h"
#include "core/profile/conn_config.h"
#include "engines/dynamodb/client.h"
#include "testing/fake_dynamodb/fake_dynamodb.h"

namespace zv::engines::dynamodb::test {

/// A plain-HTTP profile for `fake`'s key pair and region.
inline core::ConnectionRequest fake_request(const testing::fake_dynamodb::FakeDynamo& fake,
                                            bool read_only = false) {
  auto c = std::make_shared<core::ConnConfig>();
  c->engine = core::EngineKind::dynamodb;
  c->host = "127.0.0.1";
  c->port = fake.port();
  c->ssl_mode = core::SslMode::disable;
  c->username = fake.config().access_key_id;
  c->properties["region"] = fake.config().region;
  c->read_only = read_only;
  core::ConnectionRequest r;
  r.profile = std::move(c);
  r.password = fake.config().secret_access_key;
  return r;
}

/// The started peer's profile (TLS, verify-full against the run's CA), or
/// nullopt when its variables are unset.
inline std::optional<core::ConnectionRequest> peer_request() {
  auto env = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
  };
  auto host = env("ZV_DYNAMODB_HOST"), port = env("ZV_DYNAMODB_PORT"),
       user = env("ZV_DYNAMODB_USER"), password = env("ZV_DYNAMODB_PASSWORD"),
       region = env("ZV_DYNAMODB_DATABASE"), ca = env("ZV_DYNAMODB_CA");
  if (!host || !port || !user || !password || !region) return std::nullopt;
  auto c = std::make_shared<core::ConnConfig>();
  c->engine = core::EngineKind::dynamodb;
  c->host = *host;
  c->port = static_cast<std::uint16_t>(std::stoi(*port));
  c->ssl_mode = core::SslMode::verify_full;
  c->tls_files.ca_file = ca;
  c->username = *user;
  c->properties["region"] = *region;
  core::ConnectionRequest r;
  r.profile = std::move(c);
  r.password = *password;
  return r;
}

/// The dynalite peer's profile (plain HTTP; dynalite checks no signature), or
/// nullopt when its variables are unset.
inline std::optional<core::ConnectionRequest> dynalite_request() {
  const char* host = std::getenv("ZV_DYNALITE_HOST");
  const char* port = std::getenv("ZV_DYNALITE_PORT");
  if (!host || !*host || !port || !*port) return std::nullopt;
  auto c = std::make_shared<core::ConnConfig>();
  c->engine = core::EngineKind::dynamodb;
  c->host = host;
  c->port = static_cast<std::uint16_t>(std::stoi(port));
  c->ssl_mode = core::SslMode::disable;
  c->username = "AKIDDYNALITE";
  c->properties["region"] = "us-east-1";
  core::ConnectionRequest r;
  r.profile = std::move(c);
  r.password = "dynalite-checks-no-signature";
  return r;
}

/// The fake DynamoDB that scripts/start-test-peers starts as a program.
struct DynamoPeer {
  static constexpr std::string_view kName = "DynamoDB (fake peer)";
  static constexpr std::array<std::string_view, 6> kVariables = {
      "ZV_DYNAMODB_HOST",     "ZV_DYNAMODB_PORT",     "ZV_DYNAMODB_USER",
      "ZV_DYNAMODB_PASSWORD", "ZV_DYNAMODB_DATABASE", "ZV_DYNAMODB_CA"};
  std::string host;
  std::uint16_t port = 0;
  std::string user, password, database, ca;

  /// Nullopt unless every variable is set.
  static std::optional<DynamoPeer> from_env() {
    auto r = peer_request();
    if (!r) return std::nullopt;
    const core::ConnConfig& c = *r->profile;
    return DynamoPeer{c.host,
                      c.port,
                      c.username,
                      r->password,
                      c.properties.at("region"),
                      c.tls_files.ca_file.value_or("")};
  }
};

/// True when peer tests must fail rather than skip.
inline bool peers_required() {
  const char* v = std::getenv("ZV_REQUIRE_PEERS");
  return v && std::string(v) == "1";
}

/// Waits until table `name` is ACTIVE, as DynamoDB's own clients do before
/// writing to a new table: a write to one still CREATING is refused. Empty
/// once it is; otherwise what the last DescribeTable said.
inline std::string wait_until_active(const DynamoClient& client, std::string_view name) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    auto described = call_api(
        client, "DescribeTable",
        core::json::Value::object({{"TableName", core::json::Value::string(std::string(name))}}));
    if (!described) return described.error().message;
    const core::json::Value* t = described->find("Table");
    const core::json::Value* status = t ? t->find("TableStatus") : nullptr;
    if (status && status->is_string() && status->as_string() == "ACTIVE") return {};
    if (std::chrono::steady_clock::now() > give_up) return core::json::to_string(*described);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace zv::engines::dynamodb::test
