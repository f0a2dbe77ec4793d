#include "engines/redis/test_support.h"

#include <charconv>

namespace zv::engines::redis::testing {
namespace {

std::optional<std::uint16_t> port_env(std::string_view name) {
  auto v = zv::testing::peer_env(name);
  if (!v) return std::nullopt;
  unsigned p = 0;
  auto [ptr, ec] = std::from_chars(v->data(), v->data() + v->size(), p);
  if (ec != std::errc{} || p == 0 || p > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(p);
}

core::ConnectionRequest request_for(std::string host, std::uint16_t port, core::SslMode mode,
                                    std::string password) {
  auto cfg = std::make_shared<core::ConnConfig>();
  cfg->engine = core::EngineKind::redis;
  cfg->host = std::move(host);
  cfg->port = port;
  cfg->ssl_mode = mode;
  cfg->connect_timeout_secs = 10;
  core::ConnectionRequest r;
  r.profile = cfg;
  r.password = std::move(password);
  return r;
}

}  // namespace

RedisExtras RedisExtras::from_env() {
  RedisExtras e;
  e.acl_user = zv::testing::peer_env("ZV_REDIS_ACL_USER");
  e.acl_password = zv::testing::peer_env("ZV_REDIS_ACL_PASSWORD");
  e.mtls_port = port_env("ZV_REDIS_MTLS_PORT");
  e.cluster_port = port_env("ZV_REDIS_CLUSTER_PORT");
  e.client_cert = zv::testing::peer_env("ZV_REDIS_CLIENT_CERT");
  e.client_key = zv::testing::peer_env("ZV_REDIS_CLIENT_KEY");
  e.client_pem = zv::testing::peer_env("ZV_REDIS_CLIENT_PEM");
  return e;
}

core::ConnectionRequest plain_request(const zv::testing::RedisPeer& peer) {
  return request_for(peer.host, peer.port, core::SslMode::disable, peer.password);
}

core::ConnectionRequest tls_request(const zv::testing::RedisPeer& peer, core::SslMode mode) {
  auto r = request_for(peer.host, peer.tls_port, mode, peer.password);
  return with_profile(std::move(r), [&](core::ConnConfig& c) { c.tls_files.ca_file = peer.ca; });
}

core::ConnectionRequest fake_request(std::uint16_t port, core::EngineKind kind) {
  auto r = request_for("127.0.0.1", port, core::SslMode::disable, "");
  return with_profile(std::move(r), [&](core::ConnConfig& c) { c.engine = kind; });
}

std::shared_ptr<Connection> side_connection(const zv::testing::RedisPeer& peer) {
  ClientSettings s;
  s.host = peer.host;
  s.port = peer.port;
  s.password = peer.password;
  s.lib_name = "zv-test";
  s.lib_version = "0";
  auto c = Connection::open(s, std::chrono::seconds(10));
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().description);
  return c ? *c : nullptr;
}

std::string client_list(const zv::testing::RedisPeer& peer) {
  auto c = side_connection(peer);
  if (!c) return {};
  auto r = c->run({"CLIENT", "LIST"});
  if (!r) return {};
  auto t = reply_text(*r);
  return t ? *t : std::string();
}

std::shared_ptr<RedisSession> RedisPeerTest::open(const core::ConnectionRequest& r,
                                                  SessionTuning tuning) {
  auto s = RedisSession::open(r, std::move(tuning));
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message);
  return s ? *s : nullptr;
}

}  // namespace zv::engines::redis::testing
