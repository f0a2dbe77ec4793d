/*
 * Turns what the server or libpq says about a failure into one core::Error. A failed connection
 * passes through parse_connection_failure, which makes a PgFailure of the text, and then
 * map_pg_error, which picks kind, message and advice. A failure with a server report is judged by
 * its SQLSTATE in map_server; one without is judged by its condition and by two phrases in its
 * text. The parser writes those same phrases, so the wording on both sides must change together.
 */
#include "engines/postgres/errors.h"

#include <vector>

#include <fmt/format.h>

#include "core/lock_wait.h"
#include "core/redact.h"
#include "core/text.h"

namespace zv::engines::postgres {
namespace {

constexpr std::string_view kAuthAdvice =
    "Check the username and password. The saved password was not changed.";

// The server quotes the values it refuses ("invalid input syntax for type
// integer: ..."), whatever their size; its texts are kept to this many
// characters.
constexpr std::size_t kMaxServerTextChars = 2000;

// Cuts before it searches, so the cost of masking stays bounded however long the server's text is.
// Without a secret only the general patterns are masked.
std::string mask(std::string_view text, std::optional<std::string_view> secret) {
  const std::string cut = core::message_excerpt(text, kMaxServerTextChars);
  return secret ? core::redact_with_secret(cut, *secret) : core::redact_secrets(cut);
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Lower-case letters are refused, so "28P01" passes while an ordinary five-letter word such as
// "error" does not.
bool is_sqlstate(std::string_view s) {
  if (s.size() != 5) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

// libpq's words for bytes that are no PostgreSQL message where one is due.
bool breaks_protocol(std::string_view reason) {
  constexpr std::string_view kMarks[] = {"expected authentication request",
                                         "unexpected message from server",
                                         "invalid response to SSL",
                                         "invalid response to GSSAPI",
                                         "lost synchronization",
                                         "do not agree with length",
                                         "unexpected response from server",
                                         "invalid message",
                                         "insufficient data",
                                         "unencrypted data after SSL",
                                         "invalid authentication request",
                                         "message type 0x"};
  // Matches anywhere in the reason, because libpq adds its own details around these words.
  for (std::string_view m : kMarks)
    if (contains(reason, m)) return true;
  return false;
}

// Returns a view into the same text, valid only as long as that text lives.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

core::Error map_server(const PgServerReport& r, std::optional<std::string_view> secret,
                       const PgStatementContext* context) {
  const std::string& code = r.sqlstate;
  core::ErrorKind kind = core::ErrorKind::server;
  std::optional<std::string_view> action;
  // Stays true when the code alone settles kind and advice, even if the advice is none. Without it
  // 42883 would go on to the class rules and turn from not_found into syntax, as its class is 42.
  bool exact = true;
  if (code == "57014") {
    // The server's message is localised: when we know we armed a timeout and
    // never cancelled, that is what stopped the statement.
    const bool timed_out = (context && context->timeout_armed && !context->cancel_sent) ||
                           contains(r.message, "statement timeout");
    // The English words count as a timeout even without a context or after a cancel was sent. When
    // neither the words nor the context point to a timeout, the statement is taken as cancelled.
    if (timed_out) {
      kind = core::ErrorKind::timeout;
      action = kStatementTimeoutAdvice;
    } else {
      kind = core::ErrorKind::cancelled;
    }
  } else if (code == "55P03") {
    // The edit connection's lock_timeout ran out (or NOWAIT found the lock
    // taken): the server's words go to the detail.
    core::Error e = core::Error::timeout(core::kLockHeldMessage);
    // Returning here bypasses the common ending: the server's message takes the place of its
    // detail, and its hint and position are not carried over.
    e.code = code;
    e.detail = mask(r.message, secret);
    return e;
  } else if (code == "57P01" || code == "57P02" || code == "57P03") {
    // The server ended this session (terminated, shut down, or not taking
    // connections yet): the connection is gone, as with a broken socket.
    kind = core::ErrorKind::network;
    // The advice must be set here, because an exact match skips the fallback, and class 57 has no
    // rule there.
    action = core::default_action(kind);
  } else if (code == "42501") {
    kind = core::ErrorKind::permission;
    action = "Your role lacks the privilege for this action.";
  } else if (code == "25006") {
    kind = core::ErrorKind::permission;
    action = kReadOnlyAdvice;
  } else if (code == "3D000") {
    kind = core::ErrorKind::not_found;
    action = "Check the database name.";
  } else if (code == "42P01") {
    kind = core::ErrorKind::not_found;
    action = "Check the table name and the schema it lives in.";
  } else if (code == "42883" || code == "3F000") {
    kind = core::ErrorKind::not_found;
  } else {
    exact = false;
  }
  if (!exact) {
    // A code of fewer than two characters gives an empty class, matches no rule and stays a server
    // error.
    const std::string_view cls = code.size() >= 2 ? std::string_view(code).substr(0, 2) : "";
    if (cls == "28") {
      kind = core::ErrorKind::auth;
    } else if (cls == "08") {
      kind = core::ErrorKind::network;
    } else if (cls == "23") {
      kind = core::ErrorKind::constraint;
    } else if (cls == "42" || cls == "22") {
      // Class 22 holds data errors, so a division by zero (22012) is reported as syntax as well.
      kind = core::ErrorKind::syntax;
    }
    if (code == "28P01" || code == "28000") {
      action = kAuthAdvice;
    } else if (code == "53300") {
      action = "The server has no free connection slots. Close idle sessions and retry.";
    } else {
      action = core::default_action(kind);
    }
  }
  // Only the free texts are masked; code and position are copied as they came. An absent detail or
  // hint stays absent instead of becoming empty.
  core::Error e;
  e.kind = kind;
  e.code = code;
  e.message = mask(r.message, secret);
  if (r.detail) e.detail = mask(*r.detail, secret);
  if (r.hint) e.hint = mask(*r.hint, secret);
  if (action) e.action = std::string(*action);
  e.position = r.position;
  return e;
}

}  // namespace

core::Error map_pg_error(const PgFailure& failure, std::optional<std::string_view> secret,
                         const PgStatementContext* context) {
  // A server report decides alone: text, condition and detail of the failure are then not read.
  if (failure.server) return map_server(*failure.server, secret, context);
  core::ErrorKind kind = core::ErrorKind::server;
  switch (failure.condition) {
    case PgClientCondition::closed:
    case PgClientCondition::io:
      kind = core::ErrorKind::network;
      break;
    case PgClientCondition::io_timeout:
      kind = core::ErrorKind::timeout;
      break;
    case PgClientCondition::tls:
      kind = core::ErrorKind::tls;
      break;
    case PgClientCondition::protocol: {
      core::Error e =
          core::Error::network("The server's answer does not follow the PostgreSQL protocol.");
      // Masking comes before this second cut, so a secret lying across the end of the excerpt is
      // replaced whole and not left in part.
      e.detail = core::message_excerpt(mask(failure.text, secret));
      if (auto a = core::default_action(core::ErrorKind::network)) e.action = std::string(*a);
      return e;
    }
    case PgClientCondition::other:
      break;
  }
  // Overrules the condition, so an io failure reading "error connecting to server: timed out"
  // becomes a timeout. Protocol failures have already returned.
  if (contains(failure.text, "timed out")) kind = core::ErrorKind::timeout;
  core::Error e;
  e.message = mask(failure.text, secret);
  // Parser and mapper share this phrase: it earns the advice about turning TLS off, where other
  // TLS failures get the default advice.
  if (contains(failure.text, "server does not support TLS")) {
    e.kind = core::ErrorKind::tls;
    e.action = std::string(kPlainTlsAdvice);
    return e;
  }
  e.kind = kind;
  if (auto a = core::default_action(kind)) e.action = std::string(*a);
  if (!failure.detail.empty()) e.detail = core::message_excerpt(mask(failure.detail, secret));
  return e;
}

core::Status check_param_count(std::size_t expected, std::size_t given) {
  if (expected == given) return core::ok();
  // Too many values fail just as too few do.
  core::Error e = core::Error::invalid_input(
      fmt::format("The statement has {} parameter(s) but {} value(s) were given.", expected, given));
  e.action = "Fill in a value for every $n placeholder.";
  return e;
}

// Narrows the text step by step: split into attempts, choose one, drop the "connection to server
// ... failed: " lead, then try a server report before judging by known phrases. Empty text passes
// through every step and ends as an unknown failure with an empty detail.
PgFailure parse_connection_failure(std::string_view text) {
  // libpq writes 'connection to server at "h" (a), port p failed: REASON',
  // once per attempt; the last attempt's reason is the one kept, except that
  // under sslmode=prefer a server that accepts only TLS refuses the plain
  // retry in pg_hba terms, which hides why the TLS attempt failed.
  std::vector<std::string_view> attempts;
  constexpr std::string_view kAttempt = "connection to server ";
  for (std::size_t at = 0; at < text.size();) {
    // The search starts one past the current attempt so that it does not find itself. A match
    // counts only at the start of a line, so the same words inside a message do not split it.
    std::size_t next = text.find(kAttempt, at + 1);
    while (next != std::string_view::npos && text[next - 1] != '\n')
      next = text.find(kAttempt, next + 1);
    attempts.push_back(
        text.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
    // At the last attempt this is npos, which is beyond any size and ends the loop.
    at = next;
  }
  // Both phrases are needed: a refused TLS attempt also says "no pg_hba.conf entry", but ends in
  // "SSL encryption".
  auto plain_refused = [](std::string_view a) {
    return contains(a, "no pg_hba.conf entry") && contains(a, "no encryption");
  };
  std::string_view attempt = attempts.empty() ? text : attempts.back();
  // Steps back one attempt only. A plain refusal that stands alone is kept, as nothing earlier
  // explains more.
  if (attempts.size() >= 2 && plain_refused(attempt)) attempt = attempts[attempts.size() - 2];
  std::string_view reason = attempt;
  constexpr std::string_view kFailed = "failed: ";
  // The first match ends libpq's lead, so a later "failed: " in the reason survives. A text
  // without it, such as a host name that does not resolve, is a reason as a whole.
  if (auto at = attempt.find(kFailed); at != std::string_view::npos) {
    reason = attempt.substr(at + kFailed.size());
  }
  reason = trim(reason);

  // Verbose server reports: "SEVERITY:  SQLSTATE: message" then DETAIL:, HINT:, LOCATION: lines.
  if (auto sep = reason.find(":  "); sep != std::string_view::npos && sep < 16) {
    // In "FATAL:  28P01: password ..." the separator is at 5, so rest starts at 8 with the code.
    // Five characters of code and two of ": " make the 7 removed below, and at least one character
    // of message must follow. The severity word itself is not compared, only its length is
    // limited.
    std::string_view rest = reason.substr(sep + 3);
    if (rest.size() > 7 && is_sqlstate(rest.substr(0, 5)) && rest.substr(5, 2) == ": ") {
      PgServerReport r;
      r.sqlstate = std::string(rest.substr(0, 5));
      rest.remove_prefix(7);
      std::size_t line_end = rest.find('\n');
      r.message = std::string(trim(rest.substr(0, line_end)));
      // Walks the lines after the message until one has no newline. Lines with another prefix,
      // such as LOCATION, are passed over, and a repeated DETAIL or HINT replaces the earlier one.
      while (line_end != std::string_view::npos) {
        rest.remove_prefix(line_end + 1);
        line_end = rest.find('\n');
        const std::string_view line = rest.substr(0, line_end);
        if (line.starts_with("DETAIL:  ")) r.detail = std::string(trim(line.substr(9)));
        if (line.starts_with("HINT:  ")) r.hint = std::string(trim(line.substr(7)));
      }
      return PgFailure{std::move(r), {}, PgClientCondition::other};
    }
  }

  // The phrases are sought in the whole reason, but only its first line is shown, which drops
  // libpq's indented follow-up questions.
  const std::string_view first_line = trim(reason.substr(0, reason.find('\n')));
  PgFailure f;
  // The order of the branches decides. This phrase also contains "SSL", so it must come before the
  // general TLS test, and that test in turn claims "SSL SYSCALL error: EOF detected" before the
  // closed branch can.
  if (contains(reason, "server does not support SSL")) {
    f.text = "error performing TLS handshake: server does not support TLS";
    f.condition = PgClientCondition::tls;
  } else if (contains(reason, "SSL") || contains(reason, "certificate") || contains(reason, "TLS")) {
    f.text = fmt::format("error performing TLS handshake: {}", first_line);
    f.condition = PgClientCondition::tls;
  } else if (contains(reason, "timeout expired") || contains(reason, "timed out")) {
    f.text = "error connecting to server: timed out";
    f.condition = PgClientCondition::io_timeout;
  } else if (contains(reason, "server closed the connection") || contains(reason, "EOF")) {
    f.text = fmt::format("connection closed: {}", first_line);
    f.condition = PgClientCondition::closed;
  } else if (contains(reason, "could not translate host name") || contains(reason, "Connection refused") ||
             contains(reason, "No route to host") || contains(reason, "Network is unreachable") ||
             contains(reason, "could not connect") || contains(reason, "Connection reset")) {
    f.text = fmt::format("error connecting to server: {}", first_line);
    f.condition = PgClientCondition::io;
  } else if (breaks_protocol(reason)) {
    // These words do not become the message: map_pg_error moves them to the detail under a fixed
    // sentence.
    f.text = std::string(first_line);
    f.condition = PgClientCondition::protocol;
  } else {
    // A reason we do not know may be the peer's own bytes (an error report
    // without its fields), so it stays out of the message.
    f.text = "The connection to the server failed.";
    f.detail = std::string(first_line);
    f.condition = PgClientCondition::other;
  }
  return f;
}

}  // namespace zv::engines::postgres
