// Throughput through an SSH tunnel (jump host, then SSH host) against a direct
// loopback connection to the same sink. Needs the sshd peers of
// scripts/start-test-peers; without them it says so and exits 0.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ssh/known_hosts.h"
#include "ssh/tunnel.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kPayloadBytes = 16 * 1024 * 1024;

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

// Reads every connection to its end, then answers one byte, so the sender
// knows that everything arrived.
class Sink {
 public:
  Sink() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      std::vector<char> buf(1 << 16);
      while (true) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        while (::recv(c, buf.data(), buf.size(), 0) > 0) {
        }
        ::send(c, "k", 1, MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~Sink() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

bool send_all(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return false;
  }
  static const std::vector<char> chunk(1 << 16, 'x');
  std::size_t sent = 0;
  bool ok = true;
  while (ok && sent < kPayloadBytes) {
    const ssize_t n =
        ::send(fd, chunk.data(), std::min(chunk.size(), kPayloadBytes - sent), MSG_NOSIGNAL);
    ok = n > 0;
    if (ok) sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char ack = 0;
  ok = ok && ::recv(fd, &ack, 1, 0) == 1;
  ::close(fd);
  return ok;
}

Sink* g_sink = nullptr;
zv::ssh::TunnelHandle* g_tunnel = nullptr;

void run(benchmark::State& state, std::uint16_t port) {
  for (auto _ : state) {
    if (!send_all(port)) {
      state.SkipWithError("the transfer failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayloadBytes));
}

void BM_DirectLoopback(benchmark::State& state) { run(state, g_sink->port()); }
void BM_ThroughTunnel(benchmark::State& state) { run(state, g_tunnel->local_addr().port); }
BENCHMARK(BM_DirectLoopback)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ThroughTunnel)->Unit(benchmark::kMillisecond)->UseRealTime();

// Prints as usual, then the tunnel's share of the direct rate.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      const auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) rates_[r.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double direct = rates_["BM_DirectLoopback/real_time"];
    const double tunnel = rates_["BM_ThroughTunnel/real_time"];
    if (direct > 0 && tunnel > 0) {
      std::printf("tunnel / direct throughput: %.3f (%.1f MiB/s against %.1f MiB/s)\n",
                  tunnel / direct, tunnel / (1024 * 1024), direct / (1024 * 1024));
    }
  }

 private:
  std::map<std::string, double> rates_;
};

std::string public_text(const char* pub) {
  std::ifstream in(pub);
  std::string algorithm, blob;
  in >> algorithm >> blob;
  return algorithm + " " + blob;
}

}  // namespace

int main(int argc, char** argv) {
  const char* host = env("ZV_SSH_HOST");
  const char* jump_port = env("ZV_SSH_JUMP_PORT");
  const char* port = env("ZV_SSH_PORT");
  const char* user = env("ZV_SSH_USER");
  const char* key = env("ZV_SSH_KEY");
  const char* host_pub = env("ZV_SSH_HOST_KEY_PUB");
  const char* jump_pub = env("ZV_SSH_JUMP_HOST_KEY_PUB");
  if (!host || !jump_port || !port || !user || !key || !host_pub || !jump_pub) {
    std::printf(
        "zv-ssh_bench: the sshd peers are not started (ZV_SSH_* unset); nothing to measure.\n");
    return 0;
  }
  char tmpl[] = "/tmp/zv-ssh-bench.XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  const auto jp = static_cast<std::uint16_t>(std::atoi(jump_port));
  const auto hp = static_cast<std::uint16_t>(std::atoi(port));
  std::ofstream(dir / "known_hosts")
      << zv::ssh::known_hosts_host_text(host, jp) << " " << public_text(jump_pub) << "\n"
      << zv::ssh::known_hosts_host_text(host, hp) << " " << public_text(host_pub) << "\n";
  auto known = std::make_shared<zv::ssh::KnownHosts>(dir / "known_hosts", std::nullopt);

  Sink sink;
  g_sink = &sink;
  zv::core::ConnConfig profile;
  profile.host = "127.0.0.1";
  profile.port = sink.port();
  profile.connect_timeout_secs = 20;
  const auto hop = [&](std::uint16_t p) {
    zv::core::SshHop h;
    h.host = host;
    h.port = p;
    h.username = user;
    h.auth.method = zv::core::SshAuth::Method::private_key;
    h.auth.path = key;
    return h;
  };
  zv::core::SshTunnel t;
  t.jumps.push_back(hop(jp));
  t.host = hop(hp);
  profile.ssh = t;
  auto tunnel = zv::ssh::open_tunnel(profile, {}, known);
  fs::remove_all(dir);
  if (!tunnel) {
    std::fprintf(stderr, "zv-ssh_bench: cannot open the tunnel: %s\n",
                 tunnel.error().message.c_str());
    return 1;
  }
  g_tunnel = tunnel->get();

  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  g_tunnel = nullptr;
  return 0;
}
