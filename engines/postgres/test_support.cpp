/*
 * Gives tests a loopback listener on a free port and builds a connection request from the details
 * of a test server.
 */
#include "engines/postgres/test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace zv::engines::postgres::testing {

int listen_on_loopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroing leaves the port at 0, which asks the system to choose one at bind.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 8);
  // Reads the chosen port back into the same address; the caller owns the returned descriptor and
  // must close it.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

core::ConnectionRequest peer_request(const zv::testing::PgPeer& peer, core::SslMode mode) {
  auto cfg = std::make_shared<core::ConnConfig>();
  cfg->engine = core::EngineKind::postgres;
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

}  // namespace zv::engines::postgres::testing
