/*
 * Gives the peer tests their connection requests, a mute loopback port and a plain client that
 * bypasses the engine under test. Ports and the foreign CA are read from the environment through
 * peer_env. side_query and raw_script each open and close their own C client connection, so they
 * share no session state with the MysqlSession that open and run exercise. Those two fixture
 * helpers record an expectation failure and still return a value, so a test goes on after them
 * unless it asserts itself.
 */
#include "engines/mysql/test_support.h"

#include <arpa/inet.h>
#include <mysql.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>

namespace zv::engines::mysql::testing {
namespace {

// The number is parsed as unsigned and range-checked before the cast: 70000 is rejected here,
// where a bare cast would wrap it to 4464.
std::optional<std::uint16_t> port_env(std::string_view name) {
  auto v = zv::testing::peer_env(name);
  if (!v) return std::nullopt;
  unsigned p = 0;
  auto [ptr, ec] = std::from_chars(v->data(), v->data() + v->size(), p);
  if (ec != std::errc{} || p == 0 || p > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(p);
}

}  // namespace

std::optional<std::uint16_t> plain_port() { return port_env("ZV_MARIADB_PLAIN_PORT"); }
std::optional<std::uint16_t> misnamed_port() { return port_env("ZV_MARIADB_MISNAMED_PORT"); }
std::optional<std::string> foreign_ca() { return zv::testing::peer_env("ZV_MARIADB_FOREIGN_CA"); }

core::ConnectionRequest peer_request(const zv::testing::MariaDbPeer& peer, core::SslMode mode,
                                     std::optional<std::uint16_t> port) {
  auto cfg = std::make_shared<core::ConnConfig>();
  cfg->engine = core::EngineKind::mariadb;
  cfg->host = peer.host;
  cfg->port = port.value_or(peer.port);
  cfg->database = peer.database;
  cfg->username = peer.user;
  cfg->ssl_mode = mode;
  cfg->tls_files.ca_file = peer.ca;
  cfg->connect_timeout_secs = 10;
  cfg->options.pool_size = 4;
  core::ConnectionRequest r;
  r.profile = cfg;
  // The password sits in the request beside the profile, so a test that changes the username must
  // replace it separately.
  r.password = peer.password;
  return r;
}

int silent_listener(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 in the zeroed address lets the kernel pick a free port, which getsockname reads back.
  // Nothing calls accept: the kernel completes handshakes into the backlog. The caller owns the
  // descriptor and must close it.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) return -1;
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

std::vector<std::string> side_query(const zv::testing::MariaDbPeer& peer, std::string_view sql) {
  std::vector<std::string> out;
  MYSQL* m = mysql_init(nullptr);
  if (!mysql_real_connect(m, peer.host.c_str(), peer.user.c_str(), peer.password.c_str(),
                          peer.database.c_str(), peer.port, nullptr, 0) ||
      mysql_real_query(m, sql.data(), sql.size()) != 0) {
    // The message belongs to the handle, so it is copied before mysql_close.
    out.push_back(std::string("error: ") + mysql_error(m));
    mysql_close(m);
    return out;
  }
  if (MYSQL_RES* r = mysql_store_result(m)) {
    while (MYSQL_ROW row = mysql_fetch_row(r)) out.emplace_back(row[0] ? row[0] : "NULL");
    mysql_free_result(r);
  }
  mysql_close(m);
  return out;
}

std::string raw_script(const zv::testing::MariaDbPeer& peer, std::string_view database,
                       std::string_view script) {
  MYSQL* m = mysql_init(nullptr);
  const std::string db(database);
  if (!mysql_real_connect(m, peer.host.c_str(), peer.user.c_str(), peer.password.c_str(),
                          db.empty() ? nullptr : db.c_str(), peer.port, nullptr, 0)) {
    std::string e = mysql_error(m);
    mysql_close(m);
    return e;
  }
  std::string failure;
  std::size_t at = 0;
  while (at < script.size() && failure.empty()) {
    std::size_t end = script.find(";\n", at);
    if (end == std::string_view::npos) end = script.size();
    const std::string_view sql = script.substr(at, end - at);
    // Steps over both separator bytes. For "A;\nB" the first round leaves at = 3; the second takes
    // B up to 4 and sets at = 6, which ends the loop.
    at = end + 2;
    if (sql.find_first_not_of(" \n\t") == std::string_view::npos) continue;
    if (mysql_real_query(m, sql.data(), sql.size()) != 0) {
      failure = std::string(mysql_error(m)) + " in: " + std::string(sql.substr(0, 120));
    } else if (MYSQL_RES* r = mysql_store_result(m)) {
      // A result set must be consumed before the next statement can run on this connection.
      mysql_free_result(r);
    }
  }
  mysql_close(m);
  return failure;
}

std::shared_ptr<MysqlSession> MariaDbTest::open(const core::ConnectionRequest& r) {
  auto s = MysqlSession::open(r);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message);
  return s ? *s : nullptr;
}

core::QueryResult MariaDbTest::run(MysqlSession& s, std::string_view sql,
                                   const core::Params& params, std::uint32_t limit,
                                   std::uint32_t timeout) {
  auto r = s.execute(sql, params, limit, timeout);
  EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().message);
  return r ? *r : core::QueryResult{};
}

}  // namespace zv::engines::mysql::testing
