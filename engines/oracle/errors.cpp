/*
 * Turns a driver failure into the program's own error and decides whether the session behind it is
 * gone. A failure without a server code is sorted by the DPI or ORA marker in its display text;
 * one with a code goes through map_code and loses its "ORA-nnnnn: " prefix. Both ways mask the
 * secret in the message. session_ended builds on the same mapping, so a code added to the network
 * family also counts as the end of a session.
 */
#include "engines/oracle/errors.h"

#include <fmt/format.h>

#include "core/redact.h"

namespace zv::engines::oracle {

namespace {

using core::ErrorKind;

constexpr std::string_view kNetworkAdvice =
    "Check the host, port and that the server is reachable from this machine.";
constexpr std::string_view kTimeoutAdvice =
    "The server did not answer in time. Try again or raise the timeout.";

// An empty action means no advice. With position set, the driver's offset is passed on as the
// place of the error in the statement.
struct Mapping {
  ErrorKind kind;
  std::string_view action;
  bool position = false;
};

bool in(std::int32_t code, std::initializer_list<std::int32_t> codes) {
  for (auto c : codes)
    if (c == code) return true;
  return false;
}

Mapping map_code(std::int32_t code) {
  if (in(code, {1005, 1017, 1045, 28000, 28001}))
    return {ErrorKind::auth,
            "Check the username and password. The saved password was not changed."};
  if (in(code, {3113, 3114, 3135, 12537, 12541, 12543, 12545, 12547}))
    return {ErrorKind::network, kNetworkAdvice};
  if (in(code, {3136, 12170})) return {ErrorKind::timeout, kTimeoutAdvice};
  if (in(code, {54, 30006}))
    return {ErrorKind::timeout,
            "Another session holds a lock on this data. Retry, or check Monitoring."};
  if (code == 1013) return {ErrorKind::cancelled, {}};
  // 942 lies inside this range but is a missing object, so it is left out here and reaches the
  // not_found test below.
  if ((code >= 900 && code <= 999 && code != 942) ||
      in(code, {1722, 1830, 1840, 1841, 1843, 1847, 1858, 1861, 6550, 24344}))
    return {ErrorKind::syntax, {}, true};
  if (in(code, {1031, 1720, 1749, 1924, 41400}))
    return {ErrorKind::permission, "Your account lacks the privilege for this action."};
  if (in(code, {1456, 16000}))
    return {ErrorKind::permission, "This database or transaction is read-only."};
  if (in(code, {942, 2289, 4043, 4080}))
    return {ErrorKind::not_found, "Check the object name and its schema."};
  if (in(code, {12505, 12514}))
    return {ErrorKind::not_found, "Check the service name (for example FREEPDB1 or ORCLPDB1)."};
  if (in(code, {1, 1400, 1407, 1438, 2290, 2291, 2292, 12899})) return {ErrorKind::constraint, {}};
  if (code == 60)
    return {ErrorKind::server,
            "A deadlock was detected and this statement was rolled back. Run it again."};
  return {ErrorKind::server, {}};
}

// Compares plain characters, so bytes above 127 in a message need no cast, as std::isspace would.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

core::Error make(ErrorKind kind, std::string message, std::string_view action) {
  core::Error e;
  e.kind = kind;
  e.message = std::move(message);
  // Leaves action absent, rather than present and blank, when there is no advice.
  if (!action.empty()) e.action = std::string(action);
  return e;
}

}  // namespace

core::Error map_oracle_error(const DbError& error, std::string_view secret) {
  if (error.origin == DbError::Origin::other || error.code == 0) {
    // Markers are looked for in the unmasked text, so a secret that happens to overlap one cannot
    // hide it. The order of the tests matters when a text holds several: the first match wins.
    const std::string text = error.display_text();
    std::string masked = core::redact_with_secret(text, secret);
    // A failed client load is tried again at the next connection: no restart.
    if (text.find("DPI-1047") != std::string::npos)
      return make(ErrorKind::unsupported, std::move(masked),
                  "Install Oracle Instant Client and connect again.");
    if (text.find("DPI-1067") != std::string::npos || text.find("ORA-03156") != std::string::npos)
      return make(ErrorKind::timeout, std::move(masked),
                  "Narrow the query or raise the statement timeout in Settings.");
    if (text.find("DPI-1080") != std::string::npos || text.find("DPI-1010") != std::string::npos)
      return make(ErrorKind::network, std::move(masked),
                  "The connection was lost. Run the statement again to reconnect.");
    return make(ErrorKind::server, std::move(masked), {});
  }
  // Drops the prefix only when the text before the first ": " starts with ORA-. "ORA-00942: table
  // or view does not exist" keeps its sentence, while "PLS-00201: identifier ..." stays whole.
  std::string_view message = error.message;
  if (auto colon = message.find(": ");
      colon != std::string_view::npos && message.substr(0, colon).starts_with("ORA-"))
    message.remove_prefix(colon + 2);
  while (!message.empty() && is_space(message.back())) message.remove_suffix(1);
  const Mapping m = map_code(error.code);
  core::Error e = make(m.kind, core::redact_with_secret(message, secret), m.action);
  e.code = fmt::format("ORA-{:05d}", error.code);
  // The driver counts from 0 and the error from 1, so offset 7 becomes position 8. Offset 0 is
  // taken as no position known.
  if (m.position && error.offset != 0) e.position = error.offset + 1;
  return e;
}

bool session_ended(const DbError& error) {
  // Neither code belongs to the network family: map_code gives both the kind server, so they must
  // be tested before the mapping is asked.
  if (error.origin != DbError::Origin::other && (error.code == 28 || error.code == 1012))
    return true;
  return map_oracle_error(error).kind == ErrorKind::network;
}

}  // namespace zv::engines::oracle
