#pragma once

// Every failure Connector/C reports, as one core::Error: the kind, the
// server's error number and SQLSTATE, our advice, the server's text masked.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace zv::engines::mysql {

/// A failure as the client reports it.
struct MysqlFailure {
  enum class Source : std::uint8_t {
    /// The server's error packet: `code`, `sqlstate`, `text`.
    server,
    /// The socket failed; `timed_out` when the wait ran out.
    io,
    /// The TLS stack failed (also an I/O failure that carries one).
    tls,
    /// Anything else the client reports (protocol, driver, address).
    other,
  };
  Source source = Source::other;
  std::uint16_t code = 0;
  std::string sqlstate;
  std::string text;
  bool timed_out = false;
};

/// Sorts a failure by the number Connector/C gives (mysql_errno): the server's
/// numbers, or the client's own 2000-2999 and 5000-5999.
MysqlFailure failure_from_client(unsigned code, std::string_view sqlstate, std::string_view text);

/// The Error of a failure; `secret` (the session's password) is masked in
/// every text when it is at least 3 characters long. Never fails.
core::Error map_mysql_error(const MysqlFailure& failure, std::optional<std::string_view> secret);

/// An Error of kind network, tls or timeout with that kind's advice.
core::Error error_with_kind_action(core::ErrorKind kind, std::string_view text);

}  // namespace zv::engines::mysql
