// Opening sessions against the real Redis instances of scripts/start-test-peers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "engines/redis/adapter.h"
#include "engines/redis/errors.h"
#include "engines/redis/probe.h"
#include "engines/redis/test_support.h"
#include "testing/own_temp.h"
#include "testing/skip.h"

namespace zv::engines::redis::testing {
namespace {

using core::ErrorKind;
using ::testing::HasSubstr;

std::string info_field(const zv::testing::RedisPeer& peer, std::string section,
                       std::string_view field) {
  auto c = side_connection(peer);
  if (!c) return {};
  auto r = c->run({"INFO", std::move(section)});
  if (!r) return {};
  const InfoMap m = parse_info(reply_text(*r).value_or(""));
  auto it = m.find(std::string(field));
  return it == m.end() ? std::string() : it->second;
}

// The CLIENT LIST line of the client with `id`.
std::string client_line(const zv::testing::RedisPeer& peer, std::int64_t id) {
  const std::string list = client_list(peer);
  const std::string needle = "id=" + std::to_string(id) + " ";
  std::size_t at = 0;
  while ((at = list.find(needle, at)) != std::string::npos) {
    if (at == 0 || list[at - 1] == '\n') return list.substr(at, list.find('\n', at) - at);
    ++at;
  }
  return {};
}

using RedisConnect = RedisPeerTest;

TEST_F(RedisConnect, TestAnswersTheServerAndUser) {
  auto adapter = make_adapter(core::EngineKind::redis);
  auto info = adapter->test(plain_request(*peer_));
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->version, "Redis " + info_field(*peer_, "server", "redis_version"));
  EXPECT_EQ(info->user, "default");
  EXPECT_EQ(info->database, "0");
  EXPECT_FALSE(info->tls);

  auto s = open(plain_request(*peer_));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->databases(), 16u);
  EXPECT_TRUE(s->memory_usage());
  EXPECT_THAT(client_line(*peer_, s->editor_client_id()), HasSubstr("name=Zorvantis-editor"));
}

TEST_F(RedisConnect, TheAclUserIsNamedAndMayNotWrite) {
  if (!extras_.acl_user) ZV_PEER_SKIP() << "the run has no ACL user";
  auto r = with_profile(plain_request(*peer_),
                        [&](core::ConnConfig& c) { c.username = " " + *extras_.acl_user; });
  r.password = *extras_.acl_password;
  auto s = open(r);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->info().user, *extras_.acl_user);
  EXPECT_FALSE(s->memory_usage());
  auto write = s->run_on_database(0, {"SET", "zv:acl", "1"});
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().kind, ErrorKind::permission);
  EXPECT_EQ(write.error().code, "NOPERM");
}

TEST_F(RedisConnect, TheProfileDatabaseIsSelectedOnlyWhenNotZero) {
  // That nothing is selected for database 0 is checked on the fake peer,
  // where the commands sent can be seen alone.
  auto zero = open(plain_request(*peer_));
  ASSERT_TRUE(zero);
  EXPECT_THAT(client_line(*peer_, zero->editor_client_id()), HasSubstr(" db=0 "));

  auto three =
      open(with_profile(plain_request(*peer_), [](core::ConnConfig& c) { c.database = "+3"; }));
  ASSERT_TRUE(three);
  EXPECT_EQ(three->info().database, "3");
  EXPECT_THAT(client_line(*peer_, three->editor_client_id()), HasSubstr(" db=3 "));

  auto refused = zero->main_connection(16);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::invalid_input);
  EXPECT_EQ(refused.error().message, "This server has databases 0\u201315.");

  auto bad = RedisSession::open(
      with_profile(plain_request(*peer_), [](core::ConnConfig& c) { c.database = "x"; }));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "The database is a number such as 0.");
}

TEST_F(RedisConnect, AClusterNodeHasOneDatabase) {
  if (!extras_.cluster_port) ZV_PEER_SKIP() << "the run has no cluster node";
  auto r = with_profile(plain_request(*peer_),
                        [&](core::ConnConfig& c) { c.port = *extras_.cluster_port; });
  auto s = open(r);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->databases(), 1u);
  auto refused = s->main_connection(1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "This server has databases 0\u20130.");
}

TEST_F(RedisConnect, TlsModes) {
  auto full = open(tls_request(*peer_));
  ASSERT_TRUE(full);
  ASSERT_TRUE(full->info().tls);
  EXPECT_TRUE(full->info().tls->verified);
  EXPECT_EQ(full->info().tls->mode, core::SslMode::verify_full);

  auto require = open(with_profile(tls_request(*peer_, core::SslMode::require),
                                   [](core::ConnConfig& c) { c.tls_files.ca_file.reset(); }));
  ASSERT_TRUE(require);
  EXPECT_FALSE(require->info().tls->verified);

  // A tunnel made by the test: the socket goes to the TLS port while the
  // profile names a host the certificate does not carry.
  auto tunnelled = [&](core::SslMode mode) {
    auto r = with_profile(tls_request(*peer_, mode),
                          [](core::ConnConfig& c) { c.host = "db.elsewhere.test"; });
    r.tunnel = core::SocketAddress::parse(peer_->host, peer_->tls_port);
    return RedisSession::open(r);
  };
  auto misnamed = tunnelled(core::SslMode::verify_full);
  ASSERT_FALSE(misnamed);
  EXPECT_EQ(misnamed.error().kind, ErrorKind::tls);
  auto chain_only = tunnelled(core::SslMode::verify_ca);
  EXPECT_TRUE(chain_only) << chain_only.error().message;
}

TEST_F(RedisConnect, PreferFallsBackToPlainTextAndRequireNamesTheMismatch) {
  auto on_plain_port = [&](core::SslMode mode) {
    return with_profile(tls_request(*peer_, mode), [&](core::ConnConfig& c) {
      c.port = peer_->port;
      c.tls_files.ca_file.reset();
      c.connect_timeout_secs = 4;
    });
  };
  // Prefer on the plain port: the session opens in plain text, reports no TLS,
  // and its other connections (the key browser's pool) work too. The plain
  // answer beside the handshake tells at once: no handshake waits out its limit.
  const OptionalHandshakeCounts before = optional_handshake_counts();
  auto plain = open(on_plain_port(core::SslMode::prefer));
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->info().tls);
  EXPECT_TRUE(plain->run_on_database(0, {"PING"}));
  const OptionalHandshakeCounts after_plain = optional_handshake_counts();
  // One TLS attempt for the open; the session's other connections go plain.
  EXPECT_EQ(after_plain.started - before.started, 1u);
  EXPECT_EQ(after_plain.waited_out, before.waited_out);
  // A second open of the same server is told as quickly.
  auto again = open(on_plain_port(core::SslMode::prefer));
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->info().tls);
  EXPECT_EQ(optional_handshake_counts().waited_out, before.waited_out);
  // Prefer on the TLS port still uses TLS, the refused probe notwithstanding.
  auto secured = open(tls_request(*peer_, core::SslMode::prefer));
  ASSERT_TRUE(secured);
  ASSERT_TRUE(secured->info().tls);
  EXPECT_TRUE(secured->run_on_database(0, {"PING"}));
  EXPECT_EQ(optional_handshake_counts().waited_out, before.waited_out);
  // Require on the plain port fails as a TLS mismatch, not as a slow network.
  auto required = RedisSession::open(on_plain_port(core::SslMode::require));
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error().kind, ErrorKind::tls) << required.error().message;
}

TEST_F(RedisConnect, ClientCertificates) {
  if (!extras_.mtls_port) ZV_PEER_SKIP() << "the run has no client-certificate instance";
  auto base =
      with_profile(tls_request(*peer_), [&](core::ConnConfig& c) { c.port = *extras_.mtls_port; });
  auto separate = open(with_profile(base, [&](core::ConnConfig& c) {
    c.tls_files.client_cert_file = extras_.client_cert;
    c.tls_files.client_key_file = extras_.client_key;
  }));
  EXPECT_TRUE(separate);
  // The key is read from the certificate file when no key file is named.
  auto joined = open(with_profile(
      base, [&](core::ConnConfig& c) { c.tls_files.client_cert_file = extras_.client_pem; }));
  EXPECT_TRUE(joined);
  auto none = RedisSession::open(base);
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().kind, ::testing::AnyOf(ErrorKind::tls, ErrorKind::network))
      << none.error().message;
}

TEST_F(RedisConnect, OversizedCaFileIsRefused) {
  const std::filesystem::path big = std::filesystem::path(zv::testing::own_temp_folder()) / "zv-redis-big-ca.pem";
  {
    std::ofstream out(big, std::ios::binary);
    out << std::string(4 * 1024 * 1024 + 1, 'A');
  }
  auto r = RedisSession::open(with_profile(
      tls_request(*peer_), [&](core::ConnConfig& c) { c.tls_files.ca_file = big.string(); }));
  std::filesystem::remove(big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::tls);
  EXPECT_EQ(r.error().message,
            "The CA file " + big.string() + " is larger than 4 MB; choose a PEM file.");

  auto missing = RedisSession::open(with_profile(tls_request(*peer_), [](core::ConnConfig& c) {
    c.tls_files.ca_file = "/nonexistent/ca.pem";
  }));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Cannot read /nonexistent/ca.pem: No such file or directory");

  auto device = RedisSession::open(with_profile(
      tls_request(*peer_), [](core::ConnConfig& c) { c.tls_files.ca_file = "/dev/zero"; }));
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().kind, ErrorKind::invalid_input);
  EXPECT_EQ(device.error().message, "Cannot read the CA file /dev/zero: Not a regular file");
}

TEST_F(RedisConnect, FailuresCarryKindCodeAndAdvice) {
  auto wrong = plain_request(*peer_);
  wrong.password = "not-the-password";
  auto auth = RedisSession::open(wrong);
  ASSERT_FALSE(auth);
  EXPECT_EQ(auth.error().kind, ErrorKind::auth);
  EXPECT_EQ(auth.error().code, "WRONGPASS");
  EXPECT_EQ(auth.error().action, std::string(kAuthAction));
  EXPECT_THAT(auth.error().message, ::testing::Not(HasSubstr("not-the-password")));

  // A port nobody listens on: bound, never listening.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  auto refused = RedisSession::open(with_profile(
      plain_request(*peer_), [&](core::ConnConfig& c) { c.port = ntohs(a.sin_port); }));
  ::close(fd);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::network);
  EXPECT_EQ(refused.error().action, std::string(kNetworkAction));
}

TEST_F(RedisConnect, AWrongTypeKeepsThePoolEntry) {
  auto s = open(plain_request(*peer_));
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->run_on_database(0, {"SET", "zv:wrongtype", "x"}));
  auto r = s->run_integer(0, {"LPUSH", "zv:wrongtype", "y"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::constraint);
  EXPECT_EQ(r.error().code, "WRONGTYPE");
  EXPECT_TRUE(s->pooled(0));
  EXPECT_TRUE(s->run_on_database(0, {"DEL", "zv:wrongtype"}));
}

}  // namespace
}  // namespace zv::engines::redis::testing
