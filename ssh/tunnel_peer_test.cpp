/*
 * Runs real tunnels against an SSH peer and a PostgreSQL peer described by the environment, and
 * checks trust, sign-in, transport errors, half-close, the local user check and server loss. The
 * fixture gives each test its own directory and known-hosts store, and builds profiles that go
 * through the jump host to an SSH host port of the test's choice. Tests normally record the host
 * keys first, open the tunnel, then use its local port with a PostgreSQL client or plain sockets.
 * Helper threads and processes are ended within the test that starts them.
 */
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "ssh/known_hosts.h"
#include "ssh/tunnel.h"
#include "testing/matchers.h"
#include "testing/peers.h"

extern char** environ;

namespace zv::ssh {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using zv::testing::ErrorIs;
using zv::testing::PgPeer;
using zv::testing::SshPeer;

// A file that cannot be opened reads as an empty string, which children_of relies on for processes
// that have just exited.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The command goes through the shell and its exit status is dropped, so a failure shows up as
// empty or odd output.
std::string run(const std::string& command) {
  std::string out;
  FILE* f = ::popen(command.c_str(), "r");
  if (f == nullptr) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, f) != nullptr) out += buf;
  ::pclose(f);
  return out;
}

// "SHA256:..." as ssh-keygen prints it for a public key file.
std::string keygen_fingerprint(const std::string& pub) {
  // Takes the second field. For "256 SHA256:abc comment" the first space is at 3 and the next at
  // 14, so 14 - 3 - 1 = 10 characters from index 4 give "SHA256:abc".
  const std::string line = run("ssh-keygen -lf '" + pub + "' -E sha256");
  const std::size_t a = line.find(' ');
  return line.substr(a + 1, line.find(' ', a + 1) - a - 1);
}

// "ssh-ed25519 AAAA..." of a public key file.
std::string public_text(const std::string& pub) {
  const std::string text = slurp(pub);
  // Cuts at the second space, which drops the trailing comment of the key file and its newline.
  return text.substr(0, text.find(' ', text.find(' ') + 1));
}

// Tries every 50 ms and once more after the limit, so a condition that turns true during the last
// sleep still counts. The limit is not checked while pred runs, so a slow pred can overrun it.
template <class Pred>
bool eventually(Pred pred, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

// Both hops use the same host name and differ by port, which is why known-hosts entries and
// expected messages carry the port.
class TunnelPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    ssh_ = SshPeer::from_env();
    ZV_REQUIRE_PEER(ssh_);
    pg_ = PgPeer::from_env();
    ZV_REQUIRE_PEER(pg_);
    // mkdtemp fills in the X characters in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/zv-tunnel-test.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // The user's own file stays out of it: the test owns every trusted key.
    hosts_ = std::make_shared<KnownHosts>(dir_ / "data" / "known_hosts", std::nullopt);
  }
  void TearDown() override {
    // dir_ is still empty if SetUp ended before creating the directory, and then there is nothing
    // to remove.
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  core::SshHop hop(std::uint16_t port) const {
    core::SshHop h;
    h.host = ssh_->host;
    h.port = port;
    h.username = ssh_->user;
    h.auth.method = core::SshAuth::Method::private_key;
    h.auth.path = ssh_->key;
    return h;
  }

  // PostgreSQL behind the SSH host, reached through the jump host.
  core::ConnConfig profile(std::uint16_t host_port) const {
    core::ConnConfig c;
    c.host = pg_->host;
    c.port = pg_->port;
    // Applies to each hop separately, not to the whole chain.
    c.connect_timeout_secs = 20;
    core::SshTunnel t;
    t.jumps.push_back(hop(ssh_->jump_port));
    t.host = hop(host_port);
    c.ssh = t;
    return c;
  }

  // Appends one "host type key" line, so calls for several hops add up. The stream is a temporary
  // that closes at the end of its statement, so the line is on disk before the tunnel is opened.
  void write_known(std::uint16_t port, const std::string& pub) {
    fs::create_directories(hosts_->app_file().parent_path());
    std::ofstream(hosts_->app_file(), std::ios::app)
        << known_hosts_host_text(ssh_->host, port) << " " << public_text(pub) << "\n";
  }

  // Opens a new connection through the tunnel on each call. It returns "1" on success, libpq's
  // message when connecting fails, and an empty string when the query fails, so a failed
  // comparison shows the cause.
  std::string select_one(const TunnelHandle& t) const {
    const std::string conninfo = "host=127.0.0.1 port=" + std::to_string(t.local_addr().port) +
                                 " user=" + pg_->user + " password=" + pg_->password +
                                 " dbname=" + pg_->database + " sslmode=require connect_timeout=20";
    PGconn* conn = PQconnectdb(conninfo.c_str());
    std::string out;
    if (PQstatus(conn) == CONNECTION_OK) {
      PGresult* r = PQexec(conn, "select 1");
      if (PQresultStatus(r) == PGRES_TUPLES_OK) out = PQgetvalue(r, 0, 0);
      PQclear(r);
    } else {
      out = PQerrorMessage(conn);
    }
    // libpq requires this even for a connection that failed.
    PQfinish(conn);
    return out;
  }

  std::optional<SshPeer> ssh_;
  std::optional<PgPeer> pg_;
  fs::path dir_;
  std::shared_ptr<KnownHosts> hosts_;
};

TEST_F(TunnelPeer, TrustEachHopThenReachPostgres) {
  const core::ConnConfig c = profile(ssh_->port);
  const struct {
    std::uint16_t port;
    std::string pub;
  } hops[] = {{ssh_->jump_port, ssh_->jump_host_key_pub}, {ssh_->port, ssh_->host_key_pub}};
  // Hops are checked in chain order. The first pass is refused at the jump host; once that key is
  // trusted, the second pass gets through it and is refused at the SSH host.
  for (const auto& h : hops) {
    auto refused = open_tunnel(c, {}, hosts_);
    ASSERT_FALSE(refused.has_value());
    const core::Error& e = refused.error();
    const std::string fingerprint = keygen_fingerprint(h.pub);
    // "SHA256:" is 7 characters, and a 32-byte digest in base64 without padding is 43, which makes
    // 50.
    ASSERT_EQ(fingerprint.size(), 50u);
    EXPECT_EQ(e.kind, core::ErrorKind::tls);
    EXPECT_EQ(e.code, "SSH_HOST_KEY_UNKNOWN");
    EXPECT_EQ(e.message,
              "The SSH host " + ssh_->host + ":" + std::to_string(h.port) + " is not known yet.");
    EXPECT_EQ(e.detail, "Host " + ssh_->host + ":" + std::to_string(h.port) +
                            " \u00B7 ssh-ed25519 \u00B7 " + fingerprint);
    // Only the fingerprint is passed, yet the whole key ends up in the file, so this has to be the
    // same store that saw the key in the refused attempt.
    ASSERT_THAT(hosts_->trust(ssh_->host, h.port, fingerprint), zv::testing::IsOk());
  }
  EXPECT_EQ(slurp(hosts_->app_file()), "\n[" + ssh_->host + "]:" + std::to_string(ssh_->jump_port) +
                                           " " + public_text(ssh_->jump_host_key_pub) + "\n[" +
                                           ssh_->host + "]:" + std::to_string(ssh_->port) + " " +
                                           public_text(ssh_->host_key_pub) + "\n");

  auto tunnel = open_tunnel(c, {}, hosts_);
  ASSERT_TRUE(tunnel.has_value()) << tunnel.error().message;
  const TunnelHandle& t = **tunnel;
  EXPECT_EQ(t.local_addr().address_text(), "127.0.0.1");
  EXPECT_FALSE(t.is_closed());
  // Two engine connections at once, each with its own channel.
  std::string second;
  std::thread other([&] { second = select_one(t); });
  EXPECT_EQ(select_one(t), "1");
  // Joined before second is read, since the other thread writes it without a lock.
  other.join();
  EXPECT_EQ(second, "1");
  EXPECT_FALSE(t.is_closed());
  // Destroys the handle inside the result; the reference t must not be used from here on.
  tunnel->reset();

  // The SSH host now shows a key other than the recorded one.
  std::string text = slurp(hosts_->app_file());
  const std::string recorded = public_text(ssh_->host_key_pub);
  // Puts the jump host's key into the SSH host's entry. The jump host's own line is untouched, so
  // the first hop still passes and the mismatch arises at the second.
  text.replace(text.find(recorded), recorded.size(), public_text(ssh_->jump_host_key_pub));
  std::ofstream(hosts_->app_file(), std::ios::trunc) << text;
  auto changed = open_tunnel(c, {}, hosts_);
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().code, "SSH_HOST_KEY_CHANGED");
  EXPECT_EQ(changed.error().message, "The SSH host key of " + ssh_->host + ":" +
                                         std::to_string(ssh_->port) +
                                         " changed. The connection was refused.");
  EXPECT_EQ(changed.error().detail, "Recorded in " + hosts_->app_file().string() + " line 3.");
  // A changed key is not kept as one that could be trusted next, unlike an unknown key.
  EXPECT_FALSE(hosts_->shown(ssh_->host, ssh_->port).has_value());
}

TEST_F(TunnelPeer, SignInFailuresAfterTheHandshake) {
  // The handshake has to succeed for sign-in to be reached, so the key of the one hop used below
  // is recorded.
  write_known(ssh_->jump_port, ssh_->jump_host_key_pub);
  std::string wrong_key = ssh_->jump_host_key_pub;
  wrong_key.resize(wrong_key.size() - 4);  // the jump host's own private key: not authorised
  const std::string user_at = "SSH " + ssh_->user + "@" + ssh_->host + ": ";
  const struct {
    core::SshAuth auth;
    std::optional<std::string> secret;
    std::string message;
  } cases[] = {
      {{core::SshAuth::Method::agent, ""},
       std::nullopt,
       "SSH agent authentication is available on macOS and Linux. Use a key file instead."},
      {{core::SshAuth::Method::password, ""},
       std::nullopt,
       "No SSH password is saved for this host."},
      {{core::SshAuth::Method::password, ""}, "guess", "The SSH server rejected the credentials."},
      {{core::SshAuth::Method::private_key, wrong_key},
       std::nullopt,
       "The SSH server rejected the credentials."},
      {{core::SshAuth::Method::private_key, ssh_->key + ".pub"},
       std::nullopt,
       ssh_->key + ".pub: this is a public key. Choose the private key (the file without .pub)."},
  };
  for (const auto& c : cases) {
    core::ConnConfig p = profile(ssh_->port);
    // With the jumps gone the jump host's server is the only hop, so secrets[0] belongs to it.
    p.ssh->jumps.clear();
    p.ssh->host = hop(ssh_->jump_port);
    p.ssh->host.auth = c.auth;
    // A one-element array even when there is no secret: the hop then gets an empty optional from
    // the span itself.
    const std::optional<std::string> secrets[] = {c.secret};
    auto r = open_tunnel(p, secrets, hosts_);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_THAT(r.error(), ErrorIs(core::ErrorKind::auth, user_at + c.message));
    EXPECT_EQ(r.error().code, "SSH");
    EXPECT_EQ(r.error().action,
              "Check the username and password. The saved password was not changed.");
  }
}

TEST_F(TunnelPeer, TransportFailuresNameTheHop) {
  // A port that accepts and never speaks: the hop runs out of time.
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The kernel completes connections into the backlog without any accept call, so the hop connects
  // and then waits for a greeting that never comes.
  ASSERT_EQ(::listen(silent, 4), 0);
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
  // The port was left at 0 for bind, so the real one is known only after getsockname.
  const std::uint16_t silent_port = ntohs(a.sin_port);

  // The second hop's key is not needed, because no case here gets as far as its host key.
  write_known(ssh_->jump_port, ssh_->jump_host_key_pub);
  core::ConnConfig p = profile(silent_port);
  // The jump host has its own full second and must finish within it; the time-out asserted below
  // names the silent port, so it has to come from the second hop.
  p.connect_timeout_secs = 1;
  auto r = open_tunnel(p, {}, hosts_);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(),
              ErrorIs(core::ErrorKind::timeout, "Timed out connecting to SSH host " + ssh_->host +
                                                    ":" + std::to_string(silent_port) + "."));
  ::close(silent);

  // Nothing listens there any more: the jump host refuses the channel.
  p.connect_timeout_secs = 20;
  // With the time-out back at 20 seconds, the refusal arrives well before the deadline and is
  // reported as a network error instead of a time-out.
  r = open_tunnel(p, {}, hosts_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, core::ErrorKind::network);
  EXPECT_EQ(r.error().code, "SSH");
  EXPECT_THAT(r.error().message, ::testing::StartsWith("SSH " + ssh_->host + ":" +
                                                       std::to_string(silent_port) + ": "));

  // The first hop itself is not there.
  p.ssh->jumps[0].port = silent_port;
  // Now the refusal comes from the direct TCP connect to the first hop, not from a channel opened
  // through another server.
  r = open_tunnel(p, {}, hosts_);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), ErrorIs(core::ErrorKind::network, HasSubstr("Connection refused")));
}

TEST_F(TunnelPeer, UnreachableTargetClosesOnlyThatSocket) {
  write_known(ssh_->jump_port, ssh_->jump_host_key_pub);
  write_known(ssh_->port, ssh_->host_key_pub);
  core::ConnConfig p = profile(ssh_->port);
  p.port = 1;  // nothing listens on port 1 behind the SSH host
  auto tunnel = open_tunnel(p, {}, hosts_);
  ASSERT_TRUE(tunnel.has_value()) << tunnel.error().message;
  // The second round shows that the listener still accepts after the first socket failed.
  for (int i = 0; i < 2; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((*tunnel)->local_addr().port);
    // Connecting succeeds whatever the state of the target, since the tunnel's listener takes the
    // socket before a channel is tried.
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    char c = 0;
    // An orderly close gives 0 and a reset gives -1; both count as closed.
    EXPECT_LE(::recv(fd, &c, 1, 0), 0);  // closed by the tunnel
    ::close(fd);
  }
  EXPECT_FALSE((*tunnel)->is_closed());
}

TEST_F(TunnelPeer, HalfClosedClientStillGetsTheAnswer) {
  // A server that reads to the end of the request, then answers more than a
  // channel window's worth and closes.
  const int server = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(server, 4), 0);
  ::getsockname(server, reinterpret_cast<sockaddr*>(&a), &len);
  // The request is 1 MiB (1,048,576 bytes) and the answer 3 MiB (3,145,728 bytes).
  constexpr std::size_t kRequest = 1 << 20, kAnswer = 3 << 20;
  // Written by the answering thread and read here only after the join, so it needs no lock.
  std::size_t received = 0;
  std::thread answering([&] {
    const int c = ::accept(server, nullptr, nullptr);
    // recv overwrites this buffer and the answer then reuses it; the test compares byte counts,
    // not contents.
    std::vector<char> buf(1 << 16, 'a');
    ssize_t n = 0;
    while ((n = ::recv(c, buf.data(), buf.size(), 0)) > 0) received += static_cast<std::size_t>(n);
    // The receive loop above ends only at end of stream, so the answer starts after the client's
    // half-close has travelled through the tunnel. Each send is capped at what remains and may be
    // partial.
    for (std::size_t sent = 0; sent < kAnswer;) {
      n = ::send(c, buf.data(), std::min(buf.size(), kAnswer - sent), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::close(c);
  });

  write_known(ssh_->jump_port, ssh_->jump_host_key_pub);
  write_known(ssh_->port, ssh_->host_key_pub);
  core::ConnConfig p = profile(ssh_->port);
  // This address is resolved on the SSH host's side, so the SSH host must be the machine the test
  // runs on.
  p.host = "127.0.0.1";
  p.port = ntohs(a.sin_port);
  // A failure is not asserted yet: returning now would destroy a joinable thread, which terminates
  // the program. The ASSERT comes after the join.
  auto tunnel = open_tunnel(p, {}, hosts_);
  std::size_t answered = 0;
  if (tunnel.has_value()) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in t{};
    t.sin_family = AF_INET;
    t.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    t.sin_port = htons((*tunnel)->local_addr().port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&t), sizeof t) == 0) {
      const std::vector<char> request(kRequest, 'q');
      for (std::size_t sent = 0; sent < kRequest;) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // kill the test program.
        const ssize_t n = ::send(fd, request.data() + sent, kRequest - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::shutdown(fd, SHUT_WR);
      std::vector<char> buf(1 << 16);
      ssize_t n = 0;
      // Reads on after the write side was shut down, until the tunnel passes on the server's
      // close.
      while ((n = ::recv(fd, buf.data(), buf.size(), 0)) > 0)
        answered += static_cast<std::size_t>(n);
    }
    ::close(fd);
  } else {
    // Unblock the answering thread.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(fd);
  }
  answering.join();
  ::close(server);
  ASSERT_TRUE(tunnel.has_value()) << tunnel.error().message;
  EXPECT_EQ(received, kRequest);
  EXPECT_EQ(answered, kAnswer);
}

TEST_F(TunnelPeer, RefusesOtherLocalUsers) {
  // Changing to another user id in the child needs root.
  if (::geteuid() != 0) ZV_PEER_SKIP() << "needs root to act as another user";
  write_known(ssh_->jump_port, ssh_->jump_host_key_pub);
  write_known(ssh_->port, ssh_->host_key_pub);
  auto tunnel = open_tunnel(profile(ssh_->port), {}, hosts_);
  ASSERT_TRUE(tunnel.has_value()) << tunnel.error().message;
  const std::uint16_t port = (*tunnel)->local_addr().port;
  // Only the calling thread exists in the child, so the accept loop keeps running in the parent
  // alone.
  const pid_t child = ::fork();
  // Exit codes tell the outcomes apart: 0 refused, 1 data received, 2 identity not changed, 3 no
  // connection. The group is changed before the user, as the right to do so goes with root. _exit
  // skips destructors and test reporting that belong to the parent.
  if (child == 0) {
    // nobody: the tunnel must close the socket without carrying anything.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(3);
    char c = 0;
    ::_exit(::recv(fd, &c, 1, 0) <= 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Our own user still gets through.
  EXPECT_EQ(select_one(**tunnel), "1");
}

// Children of `pid` (the connections an sshd serves).
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    // Only the all-digit names in /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = slurp(e.path() / "stat");
    // The command name sits in parentheses and may itself contain spaces or parentheses, so the
    // last ")" is the reliable mark. In "812 (sshd) S 790" it is at 9, and the text from 11 gives
    // state "S" and parent 790.
    const std::size_t close = stat.rfind(')');
    // The process may have exited since the directory was listed.
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid) out.push_back(std::stoi(name));
  }
  return out;
}

TEST_F(TunnelPeer, KilledServerClosesTheTunnel) {
  // An SSH host of this test's own, so that killing it leaves the shared peer alone.
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
  // The probe socket only finds a free port; it is closed so that the new sshd can bind it.
  const std::uint16_t port = ntohs(a.sin_port);
  ::close(probe);
  const std::string port_opt = "Port=" + std::to_string(port);
  const std::string log = (dir_ / "sshd.log").string();
  // -D keeps sshd in the foreground, so the spawned pid stays the daemon's own and can be searched
  // for children, killed and waited for.
  std::vector<std::string> args = {"/usr/sbin/sshd", "-D", "-f", ssh_->host_config, "-o",
                                   port_opt,         "-E", log};
  std::vector<char*> argv;
  // These pointers refer into the strings of args, which must stay unchanged until the spawn. The
  // list has to end with a null pointer.
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t sshd = 0;
  ASSERT_EQ(::posix_spawn(&sshd, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  // Children are killed first: once the daemon is gone they get a new parent and children_of would
  // no longer find them. Killing the daemon alone could leave the connection's process serving the
  // tunnel.
  const auto stop_sshd = [&] {
    for (pid_t c : children_of(sshd)) ::kill(c, SIGKILL);
    ::kill(sshd, SIGKILL);
    ::waitpid(sshd, nullptr, 0);
  };

  write_known(ssh_->jump_port, ssh_->jump_host_key_pub);
  // The new sshd runs on the shared peer's configuration, so the peer's host key is recorded for
  // the new port.
  write_known(port, ssh_->host_key_pub);
  core::ConnConfig p = profile(port);
  // The result needs a value before the first attempt; each attempt then replaces it, leaving the
  // last error for the message below.
  core::Result<std::unique_ptr<TunnelHandle>> tunnel = core::Error::internal("not opened");
  // The new sshd may take a moment to listen.
  eventually([&] {
    tunnel = open_tunnel(p, {}, hosts_);
    return tunnel.has_value();
  });
  if (!tunnel.has_value()) {
    // FAIL returns from the test, so the daemon is stopped first.
    stop_sshd();
    FAIL() << tunnel.error().message << "\n" << slurp(log);
  }
  EXPECT_EQ(select_one(**tunnel), "1");
  EXPECT_FALSE((*tunnel)->is_closed());

  stop_sshd();
  // The loss is noticed asynchronously by the hop, hence the polling instead of a single check.
  EXPECT_TRUE(eventually([&] { return (*tunnel)->is_closed(); }));
  const core::Error e = tunnel_closed_error();
  EXPECT_EQ(e.kind, core::ErrorKind::network);
  EXPECT_EQ(e.message, "The SSH tunnel closed.");
  EXPECT_EQ(e.action, "Reconnect to open a new tunnel.");
  // The handle still exists, so its address can be read, but a query through it no longer gets an
  // answer.
  EXPECT_NE(select_one(**tunnel), "1");
}

}  // namespace
}  // namespace zv::ssh
