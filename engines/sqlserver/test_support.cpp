/*
 * Starts the in-process fake server and fills in connection requests that reach it or an
 * MssqlPeer. start_fake settles the password and certificate before the fake runs; fake_request
 * then reads the port, login and password back from the running fake, so the two agree whatever
 * the caller left empty.
 */
#include "engines/sqlserver/test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <random>

namespace zv::engines::sqlserver::testing {

std::unique_ptr<ft::FakeTds> start_fake(ft::Config config) {
  const zv::testing::TestPki& pki = zv::testing::test_pki();
  if (!pki.ok) return nullptr;
  if (config.password.empty()) {
    std::random_device rd;
    config.password = "pw-" + std::to_string(rd()) + std::to_string(rd());
  }
  // The key is filled in only together with the certificate, so a caller that sets cert_file must
  // set key_file too.
  if (config.cert_file.empty()) {
    config.cert_file = pki.cert;
    config.key_file = pki.key;
  }
  return ft::FakeTds::start(std::move(config));
}

core::ConnectionRequest fake_request(const ft::FakeTds& fake, core::SslMode mode) {
  auto cfg = std::make_shared<core::ConnConfig>();
  cfg->engine = core::EngineKind::sqlserver;
  cfg->host = "localhost";
  cfg->port = fake.port();
  cfg->database = fake.config().database;
  cfg->username = fake.config().user;
  cfg->ssl_mode = mode;
  cfg->tls_files.ca_file = zv::testing::test_pki().ca;
  cfg->connect_timeout_secs = 10;
  cfg->options.pool_size = 4;
  core::ConnectionRequest r;
  r.profile = cfg;
  r.password = fake.config().password;
  return r;
}

core::ConnectionRequest peer_request(const MssqlPeer& peer, core::SslMode mode) {
  auto cfg = std::make_shared<core::ConnConfig>();
  cfg->engine = core::EngineKind::sqlserver;
  cfg->host = peer.host;
  cfg->port = peer.port;
  cfg->database = peer.database;
  cfg->username = peer.user;
  cfg->ssl_mode = mode;
  cfg->tls_files.ca_file = peer.ca;
  cfg->connect_timeout_secs = 10;
  core::ConnectionRequest r;
  r.profile = cfg;
  r.password = peer.password;
  return r;
}

// sin_port stays zero, so bind picks a free port and getsockname reads it back. The kernel
// completes handshakes from the listen backlog without an accept call, which is why a client
// connects and then waits. The caller owns the returned descriptor.
int silent_listener(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) return -1;
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

}  // namespace zv::engines::sqlserver::testing
