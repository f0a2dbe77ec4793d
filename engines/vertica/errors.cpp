/*
 * Turns a server's error fields, or a failure of the stream, into the shared Error. For server
 * errors the kind is chosen first from the code and the message, and the advice is chosen
 * afterwards because it can fall back on that kind. Message, detail and hint pass through one
 * masking and shortening step. No state is kept between calls.
 */
#include "engines/vertica/errors.h"

#include <fmt/format.h>

#include "core/redact.h"
#include "core/text.h"

namespace zv::engines::vertica {

using core::Error;
using core::ErrorKind;

namespace {

constexpr std::string_view kCredentials =
    "Check the username and password. The saved password was not changed.";

// A read-only refusal overrides the code. Full codes are tested before their two-character class,
// and that order matters: 42V01 must become not_found, while another 42 code such as 42601 falls
// through to syntax.
ErrorKind kind_for(std::string_view code, bool read_only) {
  if (read_only) return ErrorKind::permission;
  if (code.size() == 5) {
    if (code == "57014") return ErrorKind::cancelled;
    if (code == "42501" || code == "25006") return ErrorKind::permission;
    if (code == "3D000" || code == "42V01" || code == "42883" || code == "3F000" || code == "42704")
      return ErrorKind::not_found;
  }
  // A missing code arrives as an empty string and ends here.
  if (code.size() < 2) return ErrorKind::server;
  const auto head = code.substr(0, 2);
  if (head == "28") return ErrorKind::auth;
  if (head == "08") return ErrorKind::network;
  if (head == "23") return ErrorKind::constraint;
  if (head == "42" || head == "22") return ErrorKind::syntax;
  return ErrorKind::server;
}

// Advice for an exact code comes before the read-only text, the reverse of kind_for: 42501 keeps
// its privilege advice even when the message mentions a read-only transaction.
std::optional<std::string> action_for(std::string_view code, bool read_only, ErrorKind kind) {
  if (code.size() == 5) {
    if (code == "28000" || code == "28P01") return std::string(kCredentials);
    if (code == "3D000") return "Check the database name.";
    if (code == "42V01") return "Check the table name and the schema it lives in.";
    if (code == "42501") return "Your role lacks the privilege for this action.";
  }
  if (read_only) return "This connection is read-only.";
  if (code == "53000")
    return "The server has too few resources for this statement. Narrow it or try later.";
  // Only these two kinds borrow the shared default advice; a constraint error such as 23505 ends
  // up with none.
  if (kind == ErrorKind::auth || kind == ErrorKind::network) {
    if (auto a = core::default_action(kind)) return std::string(*a);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> parse_position(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // Catches both an empty text and a lone "+". A second sign, as in "++1", fails the digit test
  // below.
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after every digit keeps v within 32 bits before the next multiplication, so the
    // 64-bit value cannot wrap however long the text is. 4294967295 passes, 4294967296 does not.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

namespace {

// The server quotes what it refuses, whatever its size: its texts are kept
// short and valid UTF-8, and masked before the cut so no secret shows in part.
std::string peer_text(std::string_view text) {
  return core::message_excerpt(core::redact_secrets(text), 2000);
}

}  // namespace

Error server_error(const Fields& fields) {
  const std::string code(fields.get('C').value_or(""));
  const std::string message(fields.get('M').value_or(""));
  // Searched in the raw message, before masking and shortening could remove the phrase.
  const bool read_only = message.find("read-only transaction") != std::string::npos;
  Error e;
  e.kind = kind_for(code, read_only);
  e.code = code;
  e.message = message.empty()
                  ? (code.empty() ? std::string("The server reported an error without a message.")
                                  : fmt::format("The server reported error {} without a message.",
                                                code))
                  : peer_text(message);
  e.action = action_for(code, read_only, e.kind);
  if (auto d = fields.get('D')) e.detail = peer_text(*d);
  if (auto h = fields.get('H')) e.hint = peer_text(*h);
  if (auto p = fields.get('P')) e.position = parse_position(*p);
  return e;
}

Error io_error(const IoFailure& failure) {
  // Everything but a timeout or a TLS failure, including an early end of stream or malformed data,
  // counts as network.
  const ErrorKind kind = failure.kind == IoFailure::Kind::timed_out ? ErrorKind::timeout
                         : failure.kind == IoFailure::Kind::tls     ? ErrorKind::tls
                                                                    : ErrorKind::network;
  return Error::make(kind, "Connection to the server failed: " + failure.description);
}

}  // namespace zv::engines::vertica
