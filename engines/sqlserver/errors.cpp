/*
 * Turns a failure of the TDS client into a core::Error with a kind, a masked message and, where
 * there is some, advice. map_server_error branches on the failure's source: server errors are
 * looked up by number in a constant table, while the other sources get their kind from the branch
 * or from words in the text. I/O and unclassified failures finish in make_error, which adds the
 * standard advice; the other branches fill the Error themselves. Neither function keeps state
 * between calls.
 */
#include "engines/sqlserver/errors.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/redact.h"

namespace zv::engines::sqlserver {
namespace {

using core::ErrorKind;

constexpr std::string_view kPermission = "Your login lacks the permission for this action.";
constexpr std::string_view kObject = "Check the object name and its schema.";
constexpr std::string_view kDatabase = "Check the database name and that this login may use it.";

// The action is a view of a string literal, so table entries own nothing; the text is copied when
// an Error is filled.
struct ServerNumber {
  std::int32_t number;
  ErrorKind kind;
  std::string_view action;  // empty: none
};

// The server's numbers that mean more than "the server said no".
constexpr std::array<ServerNumber, 37> kNumbers = {{
    {102, ErrorKind::syntax, ""},
    {105, ErrorKind::syntax, ""},
    {137, ErrorKind::syntax, ""},
    {156, ErrorKind::syntax, ""},
    {170, ErrorKind::syntax, ""},
    {207, ErrorKind::syntax, ""},
    {208, ErrorKind::not_found, kObject},
    {229, ErrorKind::permission, kPermission},
    {230, ErrorKind::permission, kPermission},
    {241, ErrorKind::syntax, ""},
    {245, ErrorKind::syntax, ""},
    {262, ErrorKind::permission, kPermission},
    {297, ErrorKind::permission, kPermission},
    {300, ErrorKind::permission, kPermission},
    {515, ErrorKind::constraint, ""},
    {547, ErrorKind::constraint, ""},
    {911, ErrorKind::not_found, kDatabase},
    {916, ErrorKind::permission, kPermission},
    {1088, ErrorKind::permission, kPermission},
    {1205, ErrorKind::server, "Chosen as a deadlock victim. Run the statement again."},
    {1222, ErrorKind::timeout,
     "Another session holds a lock on this data. Retry, or check Monitoring."},
    {2601, ErrorKind::constraint, ""},
    {2627, ErrorKind::constraint, ""},
    {2628, ErrorKind::constraint, ""},
    {3617, ErrorKind::cancelled, ""},
    {3701, ErrorKind::not_found, kObject},
    {3906, ErrorKind::permission, "The database is read-only."},
    {3908, ErrorKind::permission, "The database is read-only."},
    {3980, ErrorKind::cancelled, ""},
    {4060, ErrorKind::not_found, kDatabase},
    {4145, ErrorKind::syntax, ""},
    {6102, ErrorKind::permission, kPermission},
    {8114, ErrorKind::syntax, ""},
    {8115, ErrorKind::syntax, ""},
    {8152, ErrorKind::constraint, ""},
    {15151, ErrorKind::not_found, kObject},
    {15247, ErrorKind::permission, kPermission},
}};
// Tested ahead of the table, which has no row for this number.
constexpr ServerNumber kLoginFailed = {
    18456, ErrorKind::auth, "Check the username and password. The saved password was not changed."};

// Case matters: `TLS` is found, `tls` is not.
bool contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

// Without a secret the text is kept; the Error's own masking follows.
std::string mask(std::string_view text, std::optional<std::string_view> secret) {
  return secret ? core::redact_with_secret(text, *secret) : std::string(text);
}

}  // namespace

// Advice is added for four kinds alone. For the rest `action` stays unset, even if the core has a
// default for them.
core::Error make_error(ErrorKind kind, std::string_view message) {
  core::Error e;
  e.kind = kind;
  e.message = core::redact_secrets(message);
  switch (kind) {
    case ErrorKind::auth:
    case ErrorKind::network:
    case ErrorKind::tls:
    case ErrorKind::timeout:
      if (auto a = core::default_action(kind)) e.action = std::string(*a);
      break;
    default:
      break;
  }
  return e;
}

// The session secret is masked first and the general redaction runs on the result, so a text
// passes through both.
core::Error map_server_error(const TdsFailure& f, std::optional<std::string_view> secret) {
  switch (f.source) {
    case TdsFailure::Source::io:
      // The timeout flag alone decides between the two kinds, and make_error then picks the advice
      // that fits.
      return make_error(f.timed_out ? ErrorKind::timeout : ErrorKind::network,
                        mask(fmt::format("Network error: {}", f.text), secret));
    // Filled by hand because this advice names the SSL mode to choose, where make_error would set
    // the general text for TLS.
    case TdsFailure::Source::tls: {
      core::Error e;
      e.kind = ErrorKind::tls;
      e.message = core::redact_secrets(mask(fmt::format("TLS error: {}", f.text), secret));
      e.action =
          "Check the server certificate, or choose SSL mode `require` to encrypt without verifying "
          "it.";
      return e;
    }
    // The new address goes into the message so the user can enter it; this code does not follow
    // the redirect.
    case TdsFailure::Source::routing: {
      core::Error e;
      e.kind = ErrorKind::network;
      e.message = core::redact_secrets(
          fmt::format("The server redirects connections to {}:{}. Connect to that address instead.",
                      f.host, f.port));
      e.action = "Check the host, port and that the server is reachable from this machine.";
      return e;
    }
    case TdsFailure::Source::server: {
      core::Error e;
      // The fallback for numbers without an entry: 50000 stays a plain server error without
      // advice, while 208 becomes not_found with the object hint.
      e.kind = ErrorKind::server;
      const ServerNumber* n = nullptr;
      if (f.number == kLoginFailed.number) {
        n = &kLoginFailed;
      } else {
        auto it = std::find_if(kNumbers.begin(), kNumbers.end(),
                               [&](const ServerNumber& s) { return s.number == f.number; });
        // The pointer refers to the constant table, so it stays valid after the iterator goes out
        // of scope.
        if (it != kNumbers.end()) n = &*it;
      }
      if (n != nullptr) {
        e.kind = n->kind;
        // An empty action in the table leaves the optional unset, so callers can tell "no advice"
        // from a text.
        if (!n->action.empty()) e.action = std::string(n->action);
      }
      e.message = core::redact_secrets(mask(f.text, secret));
      e.code = fmt::format("{}", f.number);
      std::string detail = fmt::format("Msg {}, Level {}, State {}", f.number, f.severity, f.state);
      if (!f.procedure.empty()) detail += fmt::format(", Procedure {}", f.procedure);
      if (f.line != 0) detail += fmt::format(", Line {}", f.line);
      e.detail = core::redact_secrets(detail);
      return e;
    }
    case TdsFailure::Source::other:
      break;
  }
  // Reached for failures without a specific source. The client's text is the only clue here, so
  // certificate trouble is recognised by its words and gets the TLS advice; anything else becomes
  // a server error without advice.
  const bool tls = contains(f.text, "TLS") || contains(f.text, "certificate");
  return make_error(tls ? ErrorKind::tls : ErrorKind::server, mask(f.text, secret));
}

}  // namespace zv::engines::sqlserver
