/*
 * Turns failed statements and failed connects into the errors the user sees, each with a kind, a
 * masked message and sometimes advice. An error the server sent is sorted by its code; other
 * statement failures are sorted by their category. Connect failures are sorted by a flag and by
 * words in their text, where the order of the checks decides. Both paths end in one helper, which
 * does the masking.
 */
#include "engines/cassandra/errors.h"

#include <fmt/format.h>

#include "core/redact.h"

namespace zv::engines::cassandra {

namespace {

// Our own fields only: the kind, the masked message and the advice.
core::Error make(core::ErrorKind kind, std::string_view message,
                 std::optional<std::string_view> action) {
  core::Error e;
  e.kind = kind;
  // Masking comes after the callers have added their prefixes, so it covers the whole message,
  // quoted server text included.
  e.message = core::redact_secrets(message);
  if (action) e.action = std::string(*action);
  return e;
}

// Changes only the bytes A to Z, whatever the locale: 'A' is 0x41, and setting bit 0x20 gives
// 0x61, 'a'. Bytes of UTF-8 sequences pass through as they are.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
  }
  return out;
}

core::Error from_server(const ServerError& e) {
  using K = core::ErrorKind;
  switch (e.code) {
    case error_code::syntax_error:
      return make(K::syntax, e.message, std::nullopt);
    case error_code::invalid:
    case error_code::already_exists:
    case error_code::config_error:
      return make(K::invalid_input, e.message, std::nullopt);
    case error_code::bad_credentials:
      return make(K::auth, e.message, kCredentialsAdvice);
    case error_code::unauthorized:
      return make(K::permission, e.message, std::nullopt);
    // Here the server did answer, to say that replicas were too slow. The client giving up on its
    // own is the request_timeout category below, with different advice.
    case error_code::read_timeout:
    case error_code::write_timeout:
      return make(K::timeout, e.message, kReplicaTimeoutAdvice);
    case error_code::unavailable:
      return make(K::server, e.message, kReplicaAvailabilityAdvice);
    // A code not listed here still keeps the server's message.
    default:
      return make(K::server, e.message, std::nullopt);
  }
}

}  // namespace

core::Error cql_execution_error(const StatementFailure& f) {
  using C = StatementFailure::Category;
  using K = core::ErrorKind;
  // The server's own error wins when there is one. Without it, these two categories fall to the
  // default below and show f.text.
  if ((f.category == C::attempt || f.category == C::prepare) && f.server)
    return from_server(*f.server);
  switch (f.category) {
    case C::unsendable:
      return make(K::invalid_input, f.text, std::nullopt);
    case C::no_node:
      return make(K::network, fmt::format("No node could run the statement: {}", f.text),
                  kReachabilityAdvice);
    case C::request_timeout: {
      // The cast drops fractions: a timeout of 2500 ms reads as 2 s.
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(f.timeout).count();
      return make(K::timeout,
                  fmt::format("The statement did not finish within {} s and was abandoned.", secs),
                  kClientTimeoutAdvice);
    }
    default:
      return make(K::server, f.text, std::nullopt);
  }
}

core::Error cql_connect_error(const ConnectFailure& f) {
  using K = core::ErrorKind;
  const std::string l = ascii_lower(f.text);
  // Tested first, so a text naming credentials is an auth error even when keyspace_selection is
  // set. Matching uses the lowered copy, so "Bad Credentials" is found too, while the message
  // keeps the original case.
  if (l.find("authentication") != std::string::npos ||
      l.find("bad credentials") != std::string::npos || l.find("username") != std::string::npos) {
    return make(K::auth, fmt::format("Authentication failed: {}", f.text), kCredentialsAdvice);
  }
  if (f.keyspace_selection) {
    return make(K::not_found,
                fmt::format("The keyspace does not exist or cannot be used: {}", f.text),
                std::nullopt);
  }
  if (l.find("tls") != std::string::npos || l.find("certificate") != std::string::npos) {
    return make(K::tls, f.text, kTlsAdvice);
  }
  return make(K::network, fmt::format("Could not connect: {}", f.text), kReachabilityAdvice);
}

}  // namespace zv::engines::cassandra
