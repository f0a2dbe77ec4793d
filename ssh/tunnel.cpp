/*
 * Opens a chain of SSH hops, binds a loopback listener and runs a thread that hands accepted
 * sockets to the last hop. open_tunnel builds the hops in order, giving each one the hop before it
 * to connect through, and starts the AcceptLoop once the listener is bound. The thread and the
 * handle share the last hop, and an eventfd is how the handle wakes the thread to end it. Closing
 * joins that thread before the handle drops its own hops.
 */
#include "ssh/tunnel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "ssh/internal/hop.h"
#include "ssh/known_hosts.h"
#include "ssh/peer_uid.h"

namespace zv::ssh {

namespace internal {

// The tunnel's accept loop: one thread per tunnel, handing every accepted
// socket of our own user to the last hop.
class AcceptLoop {
 public:
  // The listener belongs to the loop once start() has succeeded, because run() is what closes it.
  // Until then the caller still has to close it.
  AcceptLoop(int listener, sockaddr_in address, std::string host, std::uint16_t port,
             std::shared_ptr<HopConnection> hop)
      : listener_(listener),
        address_(address),
        host_(std::move(host)),
        port_(port),
        hop_(std::move(hop)) {}

  ~AcceptLoop() {
    stop();
    if (stop_fd_ >= 0) ::close(stop_fd_);
  }

  // On false no thread is running and errno still holds the eventfd failure for the caller to
  // report.
  bool start() {
    stop_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (stop_fd_ < 0) return false;
    thread_ = std::thread([this] { run(); });
    return true;
  }

  // The write makes stop_fd_ readable, which wakes the thread from either of its polls. Nothing
  // reads the counter back, so the signal stays set. A second call finds the thread already joined
  // and returns.
  void stop() {
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(stop_fd_, &one, sizeof one);
    thread_.join();
  }

  bool finished() const { return finished_.load(); }

 private:
  // Waits for the stop signal up to `ms`; true when it came.
  bool stopped_within(int ms) const {
    pollfd p{stop_fd_, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }

  void run() {
    const uid_t self = ::geteuid();
    while (true) {
      pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      // An interrupted poll leaves both revents at 0, so it falls through to the continue below
      // and polls again.
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
      // Tested before the listener, so a queue of waiting clients cannot delay the stop.
      if (fds[1].revents != 0) break;
      if ((fds[0].revents & POLLIN) == 0) {
        // An error on the listener without POLLIN would make every later poll return at once, so
        // the loop ends here.
        if (fds[0].revents != 0) break;
        continue;
      }
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      const int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &len,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        const int err = errno;
        // A client can vanish between poll and accept. The listener is non-blocking, so that
        // yields EAGAIN instead of a block in which the stop signal would go unseen.
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) continue;
        // Out of descriptors or memory, or a client that gave up: transient for
        // the tunnel, which keeps accepting after a short pause.
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM ||
            err == ECONNABORTED || err == EPROTO || err == EPERM) {
          // When descriptors run out the client stays queued and poll returns immediately, so
          // without a pause this would spin. Waiting on stop_fd_ lets stop() cut the pause short.
          if (stopped_within(kBackoffMs)) break;
          continue;
        }
        break;
      }
      // The port is open to every local user: only our own may use the tunnel.
      if (peer.sin_family != AF_INET || socket_owner(peer, address_) != self) {
        ::close(fd);
        continue;
      }
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
      // The loop does not touch or close fd after this call.
      hop_->forward(fd, host_, port_, text);
    }
    ::close(listener_);
    // finished_ is set last: whoever reads true finds the listener closed and this thread's share
    // of the hop given up.
    hop_.reset();
    finished_.store(true);
  }

  static constexpr int kBackoffMs = 100;

  int listener_;
  sockaddr_in address_;
  std::string host_;
  std::uint16_t port_;
  std::shared_ptr<HopConnection> hop_;
  int stop_fd_ = -1;
  std::thread thread_;
  std::atomic<bool> finished_{false};
};

}  // namespace internal

namespace {

constexpr std::string_view kKeyExchange[] = {
    "mlkem768x25519-sha256",         "curve25519-sha256",
    "curve25519-sha256@libssh.org",  "diffie-hellman-group-exchange-sha256",
    "diffie-hellman-group18-sha512", "diffie-hellman-group17-sha512",
    "diffie-hellman-group16-sha512", "diffie-hellman-group15-sha512",
    "diffie-hellman-group14-sha256"};
// Not in libssh 0.10; dropped from the list it is given.
constexpr std::string_view kMissingKeyExchange[] = {
    "mlkem768x25519-sha256", "diffie-hellman-group17-sha512", "diffie-hellman-group15-sha512"};

std::string join_supported() {
  std::string out;
  for (std::string_view k : kKeyExchange) {
    bool missing = false;
    for (std::string_view m : kMissingKeyExchange) missing = missing || m == k;
    if (missing) continue;
    if (!out.empty()) out += ',';
    out += k;
  }
  return out;
}

core::Error tunnel_port_error(int err) {
  return core::Error::network(
      fmt::format("Cannot open the local tunnel port: {}", std::strerror(err)));
}

}  // namespace

SshSettings default_ssh_settings() {
  SshSettings s;
  s.key_exchange = join_supported();
  s.host_key_algorithms =
      "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,rsa-"
      "sha2-256,ssh-rsa";
  s.ciphers =
      "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr";
  s.macs =
      "hmac-sha2-512-etm@openssh.com,hmac-sha2-256-etm@openssh.com,hmac-sha2-512,hmac-sha2-256";
  s.compression = "none,zlib,zlib@openssh.com";
  s.rekey_bytes = 1'073'741'824;
  s.rekey_seconds = 3600;
  s.keepalive_interval = std::chrono::seconds(30);
  s.keepalive_max_unanswered = 3;
  return s;
}

TunnelHandle::~TunnelHandle() { close(); }

bool TunnelHandle::is_closed() const {
  if (closed_by_owner_.load()) return true;
  if (accept_ && accept_->finished()) return true;
  for (const auto& hop : hops_) {
    if (hop->ended()) return true;
  }
  return false;
}

void TunnelHandle::close() {
  // The exchange lets one caller through; later calls, the destructor's included, return here.
  if (closed_by_owner_.exchange(true)) return;
  if (accept_) accept_->stop();
  accept_.reset();
  hops_.clear();
}

core::Error tunnel_closed_error() {
  core::Error e = core::Error::network("The SSH tunnel closed.");
  e.with_action("Reconnect to open a new tunnel.");
  return e;
}

core::Result<std::unique_ptr<TunnelHandle>> open_tunnel(
    const core::ConnConfig& profile, std::span<const std::optional<std::string>> hop_secrets,
    std::shared_ptr<KnownHosts> known_hosts) {
  if (!profile.ssh) return core::Error::internal("tunnel without hops");
  const SshSettings settings = default_ssh_settings();
  const std::vector<const core::SshHop*> chain = profile.ssh->hops();
  std::unique_ptr<TunnelHandle> handle(new TunnelHandle());
  // Static and const like the span's elements, so the conditional below binds a reference without
  // copying a secret.
  static const std::optional<std::string> kNoSecret;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    // Taken anew for each hop, so the time-out is not shared: three hops at 20 seconds may take up
    // to about 60 in all.
    const auto deadline =
        internal::Clock::now() + std::chrono::seconds(profile.connect_timeout_secs);
    const std::optional<std::string>& secret = i < hop_secrets.size() ? hop_secrets[i] : kNoSecret;
    // Points at the hop object itself, which stays put when the vector grows. It is null for the
    // first hop, which has nothing to go through.
    internal::HopConnection* via = handle->hops_.empty() ? nullptr : handle->hops_.back().get();
    ZV_ASSIGN_OR_RETURN(auto hop, internal::HopConnection::open(*chain[i], secret, settings,
                                                                *known_hosts, via, deadline));
    handle->hops_.push_back(std::move(hop));
  }
  if (handle->hops_.empty()) return core::Error::internal("tunnel without hops");

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listener < 0) return tunnel_port_error(errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose; getsockname then writes the real port back into address, which
  // the accept loop uses for its owner check.
  address.sin_port = 0;
  socklen_t len = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, SOMAXCONN) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &len) != 0) {
    // Saved first, since close may overwrite errno.
    const int err = errno;
    ::close(listener);
    return tunnel_port_error(err);
  }
  handle->local_addr_ = *core::SocketAddress::parse("127.0.0.1", ntohs(address.sin_port));
  handle->accept_ = std::make_unique<internal::AcceptLoop>(listener, address, profile.host,
                                                           profile.port, handle->hops_.back());
  if (!handle->accept_->start()) {
    const int err = errno;
    ::close(listener);
    handle->accept_.reset();
    return tunnel_port_error(err);
  }
  return handle;
}

}  // namespace zv::ssh
