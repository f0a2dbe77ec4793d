// MariaDB through an SSH tunnel of the CI sshd: the session dials the
// tunnel's loopback end, and verify-full, which the client cannot check
// against the real name there, is refused before anything is dialled.

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "engines/mysql/test_support.h"
#include "ssh/known_hosts.h"
#include "ssh/tunnel.h"

namespace zv::engines::mysql::testing {
namespace {

namespace fs = std::filesystem;
using core::SslMode;

std::string host_key_text(const std::string& pub_file) {
  std::ifstream in(pub_file);
  std::string type, key;
  in >> type >> key;
  return type + " " + key;
}

class MysqlTunnel : public MariaDbTest {
 protected:
  void SetUp() override {
    MariaDbTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ssh_ = zv::testing::SshPeer::from_env();
    ZV_REQUIRE_PEER(ssh_);
    char tmpl[] = "/tmp/zv-mysql-tunnel.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The test trusts the SSH host's key itself; the user's own file stays out.
    hosts_ = std::make_shared<ssh::KnownHosts>(dir_ / "known_hosts", std::nullopt);
    std::ofstream(dir_ / "known_hosts") << ssh::known_hosts_host_text(ssh_->host, ssh_->port) << " "
                                        << host_key_text(ssh_->host_key_pub) << "\n";
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // The MariaDB peer behind the SSH host, with `mode`.
  core::ConnectionRequest tunnelled(SslMode mode) const {
    return with_profile(peer_request(*peer_, mode), [&](core::ConnConfig& c) {
      core::SshHop hop;
      hop.host = ssh_->host;
      hop.port = ssh_->port;
      hop.username = ssh_->user;
      hop.auth.method = core::SshAuth::Method::private_key;
      hop.auth.path = ssh_->key;
      core::SshTunnel t;
      t.host = hop;
      c.ssh = t;
      c.connect_timeout_secs = 20;
    });
  }

  std::optional<zv::testing::SshPeer> ssh_;
  fs::path dir_;
  std::shared_ptr<ssh::KnownHosts> hosts_;
};

TEST_F(MysqlTunnel, RunsThroughTheTunnel) {
  core::ConnectionRequest r = tunnelled(SslMode::verify_ca);
  auto tunnel = ssh::open_tunnel(*r.profile, {}, hosts_);
  ASSERT_TRUE(tunnel) << tunnel.error().message;
  r.tunnel = (*tunnel)->local_addr();
  auto s = open(r);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->info().tls);
  EXPECT_TRUE(s->info().tls->verified);
  EXPECT_EQ(s->info().tls->mode, SslMode::verify_ca);
  EXPECT_EQ(run(*s, "SELECT 1").rows, (std::vector<core::Row>{{core::Cell::number("1")}}));
  // The pools dial the tunnel too: a catalog read and a stream of 2500 rows.
  auto q = s->query("", "SELECT seq FROM seq_1_to_2500", {}, core::CellLimits{});
  ASSERT_TRUE(q) << q.error().message;
  EXPECT_EQ(q->rows.size(), 2500u);
  EXPECT_TRUE(s->list_children(std::nullopt));
  (void)s->close();
  EXPECT_FALSE((*tunnel)->is_closed());
}

TEST_F(MysqlTunnel, VerifyFullIsRefusedBeforeDialling) {
  core::ConnectionRequest r = tunnelled(SslMode::verify_full);
  auto tunnel = ssh::open_tunnel(*r.profile, {}, hosts_);
  ASSERT_TRUE(tunnel) << tunnel.error().message;
  r.tunnel = (*tunnel)->local_addr();
  auto refused = MysqlSession::open(r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, core::ErrorKind::tls);
  EXPECT_NE(refused.error().message.find("verify-full"), std::string::npos);
  ASSERT_TRUE(refused.error().action);
  EXPECT_NE(refused.error().action->find("verify-ca"), std::string::npos);

  // A listener in the tunnel's place sees no connection attempt.
  std::uint16_t port = 0;
  const int fd = silent_listener(port);
  ASSERT_GE(fd, 0);
  r.tunnel = core::SocketAddress::parse("127.0.0.1", port);
  auto again = MysqlSession::open(r);
  pollfd pending{fd, POLLIN, 0};
  const int dialled = ::poll(&pending, 1, 200);
  ::close(fd);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, core::ErrorKind::tls);
  EXPECT_EQ(dialled, 0) << "the engine dialled the tunnel";
}

}  // namespace
}  // namespace zv::engines::mysql::testing
