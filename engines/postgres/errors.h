#pragma once

// Every failure of the PostgreSQL client as one Error: the kind from the
// SQLSTATE (or, for failures that never reached the server, from what went
// wrong), the server's texts masked, and our advice in `action`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/result.h"

namespace zv::engines::postgres {

/// The fields of a server's ErrorResponse that we keep.
struct PgServerReport {
  std::string sqlstate;
  std::string message;
  std::optional<std::string> detail;
  std::optional<std::string> hint;
  /// 1-based character position in the statement we sent; absent when the
  /// server points into an internal query or nowhere.
  std::optional<std::uint32_t> position;
};

/// What went wrong below the server: decides the kind of a client failure.
enum class PgClientCondition : std::uint8_t {
  /// The connection was closed or lost.
  closed,
  /// An operating-system input/output failure (refused, reset, unreachable).
  io,
  /// An input/output time-out.
  io_timeout,
  /// The TLS stack failed (handshake, certificate).
  tls,
  /// The server's bytes are not the protocol (a message of the wrong type or
  /// length during sign-in): a broken peer, reported as a network failure.
  protocol,
  /// Anything else (encoding, out of memory).
  other,
};

/// One failure: a server report, or a client error with its causes.
struct PgFailure {
  std::optional<PgServerReport> server;
  /// The client error's own text, then ": " and each cause, outermost first.
  std::string text;
  PgClientCondition condition = PgClientCondition::other;
  /// libpq's words when they may carry the peer's bytes: kept out of the
  /// message, shown masked in the detail.
  std::string detail = {};
};

/// What the session knew about the statement that failed.
struct PgStatementContext {
  /// The session had set a non-zero statement timeout for it.
  bool timeout_armed = false;
  /// A cancel request was sent while it ran.
  bool cancel_sent = false;
};

inline constexpr std::string_view kStatementTimeoutAdvice =
    "Narrow the query or raise the statement timeout in Settings.";
inline constexpr std::string_view kReadOnlyAdvice = "This connection is read-only.";
inline constexpr std::string_view kPlainTlsAdvice =
    "The server does not accept TLS. Choose SSL mode `disable` only if this network is trusted.";

/// The one mapping of client failures. Masks `secret` (at least 3 bytes) and
/// the usual secret patterns in message, detail and hint. With a context, a
/// 57014 is a timeout when the session armed a timeout and sent no cancel,
/// whatever the language of the server's message. Never fails.
core::Error map_pg_error(const PgFailure& failure, std::optional<std::string_view> secret,
                         const PgStatementContext* context = nullptr);

/// Nothing when the counts agree; else invalid_input naming both counts.
core::Status check_param_count(std::size_t expected, std::size_t given);

/// Reads libpq's connection-failure text, built with verbose errors
/// ("FATAL:  28P01: password authentication failed ..."), into a failure:
/// a server report when it carries an SQLSTATE, else a client error whose
/// condition is judged from the text.
PgFailure parse_connection_failure(std::string_view libpq_text);

}  // namespace zv::engines::postgres
