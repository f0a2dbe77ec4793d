#include "engines/mysql/errors.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "core/lock_wait.h"
#include "core/redact.h"

namespace zv::engines::mysql {
namespace {

using core::ErrorKind;

constexpr std::string_view kPrivilege = "Your account lacks the privilege for this action.";
constexpr std::string_view kReadOnly = "This connection or server is read-only.";
constexpr std::string_view kStatementTime =
    "Narrow the query or raise the statement timeout in Settings.";

struct ServerCode {
  std::uint16_t code;
  ErrorKind kind;
  std::string_view action;  // empty: none
};

// A session the server ended itself (shut down, killed, idle too long): the
// connection is gone, as with a broken socket.
constexpr std::string_view kSessionEnded =
    "Check the host, port and that the server is reachable from this machine.";

// The server's numbers that mean more than "the server said no" (MySQL and
// MariaDB share this numbering).
constexpr std::array<ServerCode, 34> kServerCodes = {{
    {1040, ErrorKind::server, "The server has too many connections. Close idle sessions and retry."},
    {1044, ErrorKind::permission, kPrivilege},
    {1045, ErrorKind::auth, "Check the username and password. The saved password was not changed."},
    {1048, ErrorKind::constraint, ""},
    {1049, ErrorKind::not_found, "Check the database name."},
    {1053, ErrorKind::network, kSessionEnded},  // server shutdown in progress
    {1054, ErrorKind::syntax, ""},
    {1062, ErrorKind::constraint, ""},
    {1064, ErrorKind::syntax, ""},
    {1065, ErrorKind::syntax, ""},
    {1142, ErrorKind::permission, kPrivilege},
    {1143, ErrorKind::permission, kPrivilege},
    {1146, ErrorKind::not_found, "Check the table name and the database it lives in."},
    {1149, ErrorKind::syntax, ""},
    {1166, ErrorKind::syntax, ""},
    {1216, ErrorKind::constraint, ""},
    {1217, ErrorKind::constraint, ""},
    {1227, ErrorKind::permission, kPrivilege},
    {1290, ErrorKind::permission, kReadOnly},
    {1292, ErrorKind::syntax, ""},
    {1317, ErrorKind::cancelled, ""},
    {1366, ErrorKind::syntax, ""},
    {1370, ErrorKind::permission, kPrivilege},
    {1406, ErrorKind::syntax, ""},
    {1451, ErrorKind::constraint, ""},
    {1452, ErrorKind::constraint, ""},
    {1698, ErrorKind::auth, "Check the username and password. The saved password was not changed."},
    {1792, ErrorKind::permission, kReadOnly},
    {1927, ErrorKind::network, kSessionEnded},  // connection was killed (MariaDB)
    {1969, ErrorKind::timeout, kStatementTime},
    {3024, ErrorKind::timeout, kStatementTime},
    {3819, ErrorKind::constraint, ""},
    {4025, ErrorKind::constraint, ""},
    {4031, ErrorKind::network, kSessionEnded},  // disconnected for inactivity (MySQL)
}};

constexpr unsigned kLockWaitTimeout = 1205;
// Connector/C: the server asked for a sign-in method the connection's list leaves out.
constexpr unsigned kPluginNotAllowed = 5010;
constexpr std::string_view kSignInRefused =
    "The server asked for a sign-in method that this client does not use without TLS.";
constexpr std::string_view kSignInRefusedAction =
    "Turn on TLS at the server and choose an SSL mode that uses it, or ask for a login that "
    "signs in without sending the password as typed.";

// Connector/C's own numbers that are socket failures.
bool is_io_code(unsigned code) {
  switch (code) {
    case 2001:  // socket
    case 2002:  // local socket
    case 2003:  // TCP connect
    case 2004:  // socket creation
    case 2005:  // unknown host
    case 2006:  // server gone
    case 2013:  // lost during query
    case 2055:  // lost at reading
      return true;
    default:
      return false;
  }
}

bool contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

std::string masked(std::string_view text, std::optional<std::string_view> secret) {
  return secret ? core::redact_with_secret(text, *secret) : core::redact_secrets(text);
}

core::Error with_kind_action(ErrorKind kind, std::string message) {
  core::Error e;
  e.kind = kind;
  e.message = std::move(message);
  if (auto a = core::default_action(kind)) e.action = std::string(*a);
  return e;
}

}  // namespace

MysqlFailure failure_from_client(unsigned code, std::string_view sqlstate, std::string_view text) {
  MysqlFailure f;
  f.code = static_cast<std::uint16_t>(code);
  f.sqlstate = std::string(sqlstate);
  f.text = std::string(text);
  const bool client = (code >= 2000 && code < 3000) || (code >= 5000 && code < 6000);
  if (!client) {
    f.source = MysqlFailure::Source::server;
  } else if (code == 2026) {  // CR_SSL_CONNECTION_ERROR
    f.source = MysqlFailure::Source::tls;
  } else if (is_io_code(code)) {
    f.source = MysqlFailure::Source::io;
    f.timed_out = contains(text, "timeout") || contains(text, "timed out") ||
                  contains(text, "Timeout");
  } else {
    f.source = MysqlFailure::Source::other;
  }
  return f;
}

core::Error error_with_kind_action(ErrorKind kind, std::string_view text) {
  return with_kind_action(kind, core::redact_secrets(text));
}

core::Error map_mysql_error(const MysqlFailure& f, std::optional<std::string_view> secret) {
  switch (f.source) {
    case MysqlFailure::Source::server: {
      core::Error e;
      e.kind = ErrorKind::server;
      auto it = std::find_if(kServerCodes.begin(), kServerCodes.end(),
                             [&](const ServerCode& c) { return c.code == f.code; });
      if (it != kServerCodes.end()) {
        e.kind = it->kind;
        if (!it->action.empty()) e.action = std::string(it->action);
      }
      e.message = masked(f.text, secret);
      e.code = fmt::format("{}", f.code);
      e.detail = core::redact_secrets(fmt::format("SQLSTATE {}", f.sqlstate));
      // A row lock (InnoDB) or a table's metadata lock waited out its time:
      // the server's words go to the detail.
      if (f.code == kLockWaitTimeout) {
        e.kind = ErrorKind::timeout;
        e.detail = fmt::format("{} ({})", e.message, *e.detail);
        e.message = std::string(core::kLockHeldMessage);
      }
      return e;
    }
    case MysqlFailure::Source::tls:
      return with_kind_action(ErrorKind::tls, masked(fmt::format("TLS error: {}", f.text), secret));
    case MysqlFailure::Source::io: {
      const ErrorKind kind = f.timed_out ? ErrorKind::timeout : ErrorKind::network;
      return with_kind_action(kind, masked(fmt::format("Network error: {}", f.text), secret));
    }
    case MysqlFailure::Source::other:
      // A connection without TLS allows every sign-in method the client has
      // but those that send the password as typed (an unknown one is refused
      // too). The client's own text names the method from a stale buffer, so
      // it is not passed on.
      if (f.code == kPluginNotAllowed) {
        core::Error e;
        e.kind = ErrorKind::unsupported;
        e.message = std::string(kSignInRefused);
        e.action = std::string(kSignInRefusedAction);
        return e;
      }
      break;
  }
  const ErrorKind kind =
      contains(f.text, "TLS") || contains(f.text, "SSL") ? ErrorKind::tls : ErrorKind::network;
  return with_kind_action(kind, masked(f.text, secret));
}

}  // namespace zv::engines::mysql
