/*
 * Builds the ClickHouse peer the tests run against from environment variables and turns it into
 * connection requests. `from_env` comes first and yields a peer only when all six variables are
 * present; `request` then makes a new profile on each call, so a test may change one without
 * touching another's.
 */
#include "engines/clickhouse/test_support.h"

#include "testing/peers.h"

namespace zv::engines::clickhouse {

std::optional<ClickHousePeer> ClickHousePeer::from_env() {
  using zv::testing::peer_env;
  auto host = peer_env("ZV_CLICKHOUSE_HOST");
  auto port = peer_env("ZV_CLICKHOUSE_PORT");
  auto user = peer_env("ZV_CLICKHOUSE_USER");
  auto password = peer_env("ZV_CLICKHOUSE_PASSWORD");
  auto database = peer_env("ZV_CLICKHOUSE_DATABASE");
  auto ca = peer_env("ZV_CLICKHOUSE_CA");
  if (!host || !port || !user || !password || !database || !ca) return std::nullopt;
  ClickHousePeer p{*host,     *user, *password,
                   *database, *ca,   static_cast<std::uint16_t>(std::stoul(*port))};
  return p;
}

core::ConnectionRequest ClickHousePeer::request(std::string user_name) const {
  auto p = std::make_shared<core::ConnConfig>();
  p->engine = core::EngineKind::clickhouse;
  // verify_full checks the certificate against this name, so the profile says `localhost` and not
  // the `host` read from the environment.
  p->host = "localhost";
  p->port = port;
  p->username = user_name.empty() ? user : user_name;
  p->database = database;
  p->ssl_mode = core::SslMode::verify_full;
  p->tls_files.ca_file = ca;
  p->connect_timeout_secs = 10;
  core::ConnectionRequest r;
  r.profile = p;
  r.password = password;
  return r;
}

}  // namespace zv::engines::clickhouse
