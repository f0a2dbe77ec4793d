#pragma once

// Every failure FreeTDS reports, as one core::Error: the kind, the server's
// error number, SQL Server's "Msg, Level, State" line, our advice, and the
// texts masked of the session's secret.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace zv::engines::sqlserver {

/// A failure as the TDS client reports it.
struct TdsFailure {
  enum class Source : std::uint8_t {
    /// The socket failed; `timed_out` when the wait ran out.
    io,
    /// The TLS handshake or the certificate check failed.
    tls,
    /// The server sent the login elsewhere (`host`, `port`).
    routing,
    /// A server ERROR token: `number`, `state`, `severity`, `text`, `procedure`, `line`.
    server,
    /// Anything else the client reports (protocol, conversion, ...): `text`.
    other,
  };
  Source source = Source::other;
  bool timed_out = false;
  std::string text;
  std::int32_t number = 0;
  std::int32_t state = 0;
  std::int32_t severity = 0;
  std::string procedure;
  std::int32_t line = 0;
  std::string host;
  std::uint16_t port = 0;
  /// The system error behind an I/O failure; 0 when there was none.
  int os_error = 0;
};

/// One of our own errors: `message` masked, the standard advice of auth,
/// network, tls and timeout, nothing else set.
core::Error make_error(core::ErrorKind kind, std::string_view message);

/// The Error of a failure; `secret` is masked in the texts taken from the
/// failure when it is at least 3 characters long. Never fails.
core::Error map_server_error(const TdsFailure& failure, std::optional<std::string_view> secret);

}  // namespace zv::engines::sqlserver
