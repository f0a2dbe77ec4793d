/*
 * Turns six environment values into connection options: from_env fills a CassandraPeer, and
 * options copies it into ClientOptions with TLS in verify_full mode, the CA file being the one TLS
 * file set here.
 */
#include "engines/cassandra/test_support.h"

#include <charconv>

#include "core/profile/tls.h"
#include "testing/peers.h"

namespace zv::engines::cassandra {

std::optional<CassandraPeer> CassandraPeer::from_env() {
  CassandraPeer p;
  std::optional<std::string> v[6];
  for (std::size_t i = 0; i < kVariables.size(); ++i) {
    v[i] = testing::peer_env(kVariables[i]);
    if (!v[i]) return std::nullopt;
  }
  unsigned port = 0;
  auto [end, ec] = std::from_chars(v[1]->data(), v[1]->data() + v[1]->size(), port);
  // The end check refuses trailing characters such as 9042x, which from_chars alone would accept
  // by stopping at the x.
  if (ec != std::errc() || end != v[1]->data() + v[1]->size() || port == 0 || port > 65535)
    return std::nullopt;
  p.host = *v[0];
  p.port = static_cast<std::uint16_t>(port);
  p.user = *v[2];
  p.password = *v[3];
  p.keyspace = *v[4];
  p.ca = *v[5];
  return p;
}

core::Result<ClientOptions> CassandraPeer::options() const {
  ClientOptions o;
  o.host = host;
  o.port = port;
  o.user = user;
  o.password = password;
  core::TlsFiles files;
  files.ca_file = ca;
  ZV_ASSIGN_OR_RETURN(o.tls, core::tls_client_config(core::SslMode::verify_full, files));
  return o;
}

}  // namespace zv::engines::cassandra
