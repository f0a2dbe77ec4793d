#pragma once

// SSH tunnels: a chain of SSH connections (jump hosts, then the SSH host) and
// a listener on 127.0.0.1 whose sockets are carried through the last hop to the
// database server. Every hop's host key goes through the known-hosts check.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/endpoint.h"
#include "core/profile/conn_config.h"
#include "core/result.h"

namespace zv::ssh {

class KnownHosts;

namespace internal {
class HopConnection;
class AcceptLoop;
}  // namespace internal

/// The SSH client settings of one `open_tunnel` call, shared by its hops. The
/// algorithm lists are in order of preference and hold only what libssh 0.10
/// implements (it adds ext-info-c and the strict key-exchange marker itself).
struct SshSettings {
  std::string key_exchange;
  std::string host_key_algorithms;
  std::string ciphers;
  std::string macs;
  std::string compression;
  std::uint64_t rekey_bytes = 0;
  std::uint32_t rekey_seconds = 0;
  /// A keepalive request after this long without traffic from the server...
  std::chrono::milliseconds keepalive_interval{0};
  /// ...and the connection ends when another interval passes with this many
  /// keepalives unanswered.
  int keepalive_max_unanswered = 0;
};

/// The settings every tunnel uses.
SshSettings default_ssh_settings();

/// A running tunnel. Dropping it (or `close`) stops accepting, and releases
/// the hops: sockets being forwarded keep the last hop until they finish, but
/// released jump hosts end the transport under it. Thread-safe.
class TunnelHandle {
 public:
  ~TunnelHandle();
  TunnelHandle(const TunnelHandle&) = delete;
  TunnelHandle& operator=(const TunnelHandle&) = delete;

  /// The listener's address: 127.0.0.1 and the port the system chose.
  const core::SocketAddress& local_addr() const { return local_addr_; }
  /// True once the accept loop has ended or any hop's connection has ended.
  bool is_closed() const;
  /// Stops the tunnel as dropping it does. Idempotent.
  void close();

 private:
  friend core::Result<std::unique_ptr<TunnelHandle>> open_tunnel(
      const core::ConnConfig&, std::span<const std::optional<std::string>>,
      std::shared_ptr<KnownHosts>);
  TunnelHandle() = default;

  std::vector<std::shared_ptr<internal::HopConnection>> hops_;
  std::unique_ptr<internal::AcceptLoop> accept_;
  core::SocketAddress local_addr_;
  std::atomic<bool> closed_by_owner_{false};
};

/// Opens the tunnel of `profile` (whose `ssh` must be set): the hops in chain
/// order (jumps, then the host), each within `connect_timeout_secs`, hop i
/// signing in with `hop_secrets[i]` (none past the end), then the listener.
/// The database `host` and `port` are resolved by the last hop's server.
/// Errors: hop time-out (timeout), transport (code "SSH", network or server),
/// host key (tls, codes "SSH_HOST_KEY_UNKNOWN" / "SSH_HOST_KEY_CHANGED" /
/// "SSH_HOST_KEY_REVOKED"), sign-in (auth, code "SSH"), local port (network).
/// A failure releases every hop opened so far. Blocking: call it from the
/// connect task.
core::Result<std::unique_ptr<TunnelHandle>> open_tunnel(
    const core::ConnConfig& profile, std::span<const std::optional<std::string>> hop_secrets,
    std::shared_ptr<KnownHosts> known_hosts);

/// The network error a session reports once its tunnel is closed: "The SSH
/// tunnel closed." with action "Reconnect to open a new tunnel.".
core::Error tunnel_closed_error();

}  // namespace zv::ssh
