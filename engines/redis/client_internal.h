#pragma once

// RAII over the socket and OpenSSL handles of one connection, and the byte
// stream the client reads and writes with deadlines. Only the client's own
// sources include this header.

#include <netdb.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/unique_fd.h"
#include "engines/redis/client.h"

namespace zv::engines::redis {

struct SslDeleter {
  void operator()(SSL* s) const { SSL_free(s); }
};
using SslPtr = std::unique_ptr<SSL, SslDeleter>;

using core::UniqueFd;

using Clock = std::chrono::steady_clock;

/// How long an optional (prefer) handshake may take before plain text is tried.
inline constexpr std::chrono::milliseconds kOptionalHandshakeLimit{3'000};

/// A connected, non-blocking socket, with TLS when set up. Every wait polls
/// the socket beside the control's cancel descriptor until the deadline.
class Socket {
 public:
  /// Resolves (within the deadline), connects and, with `tls`, shakes hands.
  /// With `tls.plain_fallback`, a handshake that fails or is not answered
  /// within `kOptionalHandshakeLimit` is followed by a plain connection.
  static ClientResult<std::unique_ptr<Socket>> connect(const std::string& host, std::uint16_t port,
                                                       const std::optional<TlsSettings>& tls,
                                                       Clock::time_point deadline);

  /// False for a plain connection, also one made after a failed optional handshake.
  bool encrypted() const { return static_cast<bool>(ssl_); }
  int fd() const { return fd_.get(); }

  ClientResult<void> write_all(std::string_view bytes, const CallControl& control);
  /// Appends what is available (at least one byte) to `out`.
  ClientResult<void> read_some(std::string& out, const CallControl& control);

 private:
  Socket(UniqueFd fd, SslPtr ssl) : fd_(std::move(fd)), ssl_(std::move(ssl)) {}
  // Waits for `events` on the socket; the failure names the cause.
  ClientResult<void> wait(short events, const CallControl& control);
  ClientResult<void> handshake(Clock::time_point deadline);
  // The prefer handshake, raced against a plain PING on a second connection
  // to `ai`: true once TLS is up, false when the server speaks plain text
  // (the probe answered, the handshake failed or the limit ran out).
  bool optional_handshake(const addrinfo* ai, Clock::time_point deadline);
  Failure ssl_failure(int ret, std::string_view during);

  UniqueFd fd_;
  SslPtr ssl_;
};

}  // namespace zv::engines::redis
