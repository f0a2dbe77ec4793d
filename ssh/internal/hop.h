#pragma once

// One SSH connection of a tunnel's chain. After sign-in the connection is
// driven by its own I/O thread, which alone touches the libssh session from
// then on: it carries the channels of the local sockets being forwarded and,
// for a jump host, the channel that is the next hop's transport (one end of a
// socket pair whose other end the next hop's session reads).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/profile/conn_config.h"
#include "core/result.h"

namespace zv::ssh {
class KnownHosts;
struct SshSettings;
}  // namespace zv::ssh

namespace zv::ssh::internal {

using Clock = std::chrono::steady_clock;

class HopCore;

class HopConnection {
 public:
  /// Opens one hop within `deadline`: the transport (TCP for the first hop,
  /// a channel of `via` for later ones), the handshake with the host-key check,
  /// and the sign-in with `secret`.
  static core::Result<std::shared_ptr<HopConnection>> open(const core::SshHop& hop,
                                                           const std::optional<std::string>& secret,
                                                           const SshSettings& settings,
                                                           KnownHosts& known_hosts,
                                                           HopConnection* via,
                                                           Clock::time_point deadline);

  /// Releases the connection: it ends at once unless it still forwards local
  /// sockets, in which case it ends when the last of them is done.
  ~HopConnection();
  HopConnection(const HopConnection&) = delete;
  HopConnection& operator=(const HopConnection&) = delete;

  /// True once the connection has ended (server, transport, keepalive).
  bool ended() const;

  /// Carries the local socket `fd` (owned from now on) to host:port through a
  /// new direct-tcpip channel; `originator` is the local peer's address text.
  /// A refused channel is logged and closes the socket. Never blocks.
  void forward(int fd, std::string host, std::uint16_t port, std::string originator);

  struct ChainRefused {
    std::string text;
  };
  struct ChainTimedOut {};
  using ChainOutcome = std::variant<std::monostate, ChainRefused, ChainTimedOut>;
  /// Opens the channel that carries the next hop's transport, bound to `fd`
  /// (owned from now on), and waits for the server's answer until `deadline`.
  ChainOutcome open_chain(int fd, std::string host, std::uint16_t port, Clock::time_point deadline);

 private:
  explicit HopConnection(std::shared_ptr<HopCore> core) : core_(std::move(core)) {}
  std::shared_ptr<HopCore> core_;
};

}  // namespace zv::ssh::internal
