/*
 * Turns a failed ClickHouse exchange into a core::Error whose text has had the password masked,
 * except for plain-HTTP failures, which pass through as they came. For a server answer, the
 * exception number comes from the header or else from the text, the prefix and version suffix are
 * stripped, and the number then picks the kind and the advice. An answer with neither a number nor
 * an exception marker gets a fixed sentence, and what was received moves to the detail. Transport
 * failures are sorted by their kind first and by words in their text second. The functions share
 * no mutable state.
 */
#include "engines/clickhouse/errors.h"

#include <fmt/format.h>

#include <string>

#include "core/redact.h"
#include "core/text.h"
#include "engines/common/http_client.h"

namespace zv::engines::clickhouse {
namespace {

constexpr std::size_t kMaxServerTextBytes = 16 * 1024;
constexpr std::size_t kMaxServerMessageChars = 2000;

// The result is a view into the argument's buffer and must not outlive it.
std::string_view trim(std::string_view s) {
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Accepts one leading plus sign, then one to ten digits. Ten digits reach at most 9999999999, so
// the 64-bit sum can't overflow before the range check, which rejects 4294967296. Leading zeros
// count towards the ten.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.size() > 10) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

constexpr std::string_view kSignIn =
    "Check the username and password. The saved password was not changed.";

struct Mapped {
  core::ErrorKind kind;
  std::optional<std::string_view> action;
};

// nullopt means the number isn't listed, and server_error then chooses the kind from the HTTP
// status. A listed entry without an action means that no advice is shown.
std::optional<Mapped> by_number(std::uint32_t n) {
  using K = core::ErrorKind;
  switch (n) {
    case 6:
    case 27:
    case 36:
    case 38:
    case 41:
    case 43:
    case 44:
    case 53:
    case 62:
    case 70:
    case 72:
    case 386:
      return Mapped{K::syntax, std::nullopt};
    case 16:
    case 47:
      return Mapped{K::syntax, "Check the column name."};
    case 46:
    case 60:
      return Mapped{K::not_found, "Check the name and its database."};
    case 81:
      return Mapped{K::not_found, "Check the database name."};
    case 159:
    case 160:
      return Mapped{K::timeout, "Narrow the query or raise the statement timeout in Settings."};
    case 164:
      return Mapped{K::permission, "This connection is read-only."};
    case 192:
    case 193:
    case 194:
    case 516:
      return Mapped{K::auth, kSignIn};
    case 373:
      return Mapped{
          K::server,
          "Another statement is still running in this session. Wait for it or cancel it."};
    case 394:
      return Mapped{K::cancelled, std::nullopt};
    case 497:
      return Mapped{K::permission, "Your user lacks the privilege for this action."};
    default:
      return std::nullopt;
  }
}

}  // namespace

// "Code: 60. DB::Exception: x" gives 60. The prefix must open the text, so server_error trims
// first. With no dot or comma the whole rest has to be a number.
std::optional<std::uint32_t> exception_number(std::string_view text) {
  if (!text.starts_with("Code: ")) return std::nullopt;
  text.remove_prefix(6);
  // Old servers write "Code: 60, e.displayText() = ...".
  const std::size_t end = text.find_first_of(".,");
  return parse_u32(end == std::string_view::npos ? text : text.substr(0, end));
}

std::optional<std::uint32_t> header_code(std::string_view header) {
  // Runs on the untrimmed header, because trim would quietly drop a line break that should make
  // the value invalid.
  for (char c : header)
    if (!((c >= 0x21 && c <= 0x7e) || c == '\t' || c == ' ')) return std::nullopt;
  return parse_u32(trim(header));
}

core::Error server_error(std::optional<std::uint32_t> code, std::string_view text, long http_status,
                         std::string_view secret) {
  const std::string_view trimmed = trim(text);
  // The header's number wins, and the text is parsed only when there is none.
  const std::optional<std::uint32_t> number = code ? code : exception_number(trimmed);
  constexpr std::string_view kException = "DB::Exception:";
  const bool exception = trimmed.find(kException) != std::string_view::npos;
  std::string_view message = trimmed;
  if (exception) {
    // Cuts after the first marker, so a second one nested in the message stays in it.
    message = trim(message.substr(message.find(kException) + kException.size()));
  } else if (number && message.starts_with("Code: ")) {
    // "Code: 62." with nothing after the number says nothing either.
    message.remove_prefix(6);
    while (!message.empty() && ((message.front() >= '0' && message.front() <= '9') ||
                                message.front() == '.' || message.front() == ','))
      message.remove_prefix(1);
    message = trim(message);
  }
  // Trimming has already removed the blank before a version that follows the marker directly, so
  // the search below, which wants that blank, would miss it.
  if (message.starts_with("(version ")) message = {};
  // Searching from the end keeps an earlier "(version " that belongs to the message itself.
  if (const std::size_t at = message.rfind(" (version "); at != std::string_view::npos)
    message = message.substr(0, at);
  // An error page or a row is no message: the first 16 KiB are masked and
  // at most 2000 characters of them (8000 bytes at most) kept, so a cut
  // never shows part of a secret.
  const std::string masked = core::message_excerpt(
      core::redact_with_secret(trim(message.substr(0, kMaxServerTextBytes)), secret),
      kMaxServerMessageChars);
  const bool auth_status = http_status == 401 || http_status == 403;

  core::Error e;
  if (number || exception) {
    // The server's exception: its words are the message.
    const std::string text =
        !masked.empty() ? masked
        : number        ? fmt::format("The server reported error {} without a message.", *number)
                        : std::string("The server reported an error without a message.");
    // A listed number outranks the HTTP status: 60 with a 403 is not_found, while an unlisted
    // number with a 403 becomes auth.
    if (auto m = number ? by_number(*number) : std::nullopt) {
      e = core::Error::make(m->kind, text);
      // Clears whatever make set, so that only the table decides the advice.
      e.action.reset();
      if (m->action) e.action = std::string(*m->action);
    } else {
      e = core::Error::make(auth_status ? core::ErrorKind::auth : core::ErrorKind::server, text);
    }
    if (number) e.code = std::to_string(*number);
    // With no words left, the raw text is kept here: "Code: 241." yields our sentence and itself
    // as the detail.
    if (masked.empty() && !trimmed.empty())
      e.detail = core::message_excerpt(
          core::redact_with_secret(trimmed.substr(0, kMaxServerTextBytes), secret),
          kMaxServerMessageChars);
    return e;
  }
  // No exception number: a proxy's page, a peer that is no ClickHouse, or
  // noise. The sentence is ours and what came goes to the detail.
  if (auth_status) {
    e = core::Error::make(core::ErrorKind::auth,
                          fmt::format("The server refused the sign-in (HTTP {}).", http_status));
  } else {
    e = core::Error::make(core::ErrorKind::network,
                          "The server's answer is not one ClickHouse gives.");
  }
  if (!masked.empty()) e.detail = masked;
  return e;
}

core::Error transport_error(const core::Error& failure, std::string_view secret) {
  // Must come first, since the branches below build a new error from kind and message alone.
  if (common::is_plain_http_answer(failure)) return failure;
  // Settled before the word search, so a time-out whose text mentions TLS stays a time-out.
  if (failure.kind == core::ErrorKind::cancelled || failure.kind == core::ErrorKind::timeout ||
      failure.kind == core::ErrorKind::invalid_input)
    return core::Error::make(failure.kind, core::redact_with_secret(failure.message, secret));
  const std::string masked = core::redact_with_secret(failure.message, secret);
  // Tested ahead of the server kind, so a server failure that names a certificate is reported as
  // tls.
  if (failure.kind == core::ErrorKind::tls || masked.find("certificate") != std::string::npos ||
      masked.find("tls") != std::string::npos || masked.find("TLS") != std::string::npos)
    return core::Error::make(core::ErrorKind::tls, masked);
  if (failure.kind == core::ErrorKind::server) return core::Error::make(failure.kind, masked);
  return core::Error::make(core::ErrorKind::network, masked);
}

}  // namespace zv::engines::clickhouse
