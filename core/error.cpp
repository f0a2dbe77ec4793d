#include "core/error.h"

#include <array>

#include <fmt/format.h>

#include "core/json/json.h"
#include "core/json/members.h"
#include "core/redact.h"
#include "core/result.h"

namespace zv::core {
namespace {

constexpr std::array<std::string_view, kErrorKindCount> kKindNames = {
    "auth",       "network",       "tls",         "timeout", "cancelled",
    "syntax",     "permission",    "not_found",   "constraint", "invalid_input",
    "unsupported", "server",       "storage",     "keychain", "internal",
};

std::optional<std::string> masked(const std::optional<std::string>& text, std::string_view secret) {
  if (!text) return std::nullopt;
  return redact_with_secret(*text, secret);
}

}  // namespace

std::string_view error_kind_name(ErrorKind kind) {
  return kKindNames[static_cast<std::size_t>(kind)];
}

std::optional<ErrorKind> error_kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kKindNames.size(); ++i) {
    if (kKindNames[i] == name) return static_cast<ErrorKind>(i);
  }
  return std::nullopt;
}

std::optional<std::string_view> default_action(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::auth:
      return "Check the username and password. The saved password was not changed.";
    case ErrorKind::network:
      return "Check the host, port and that the server is reachable from this machine.";
    case ErrorKind::tls:
      return "Check the SSL mode and the server certificate.";
    case ErrorKind::timeout:
      return "The server did not answer in time. Try again or raise the timeout.";
    case ErrorKind::keychain:
      return "Check that the system keychain is unlocked and Zorvantis may access it.";
    default:
      return std::nullopt;
  }
}

bool is_retryable(ErrorKind kind) {
  return kind == ErrorKind::network || kind == ErrorKind::timeout;
}

Error Error::make(ErrorKind kind, std::string_view message) {
  Error e;
  e.kind = kind;
  e.message = redact_secrets(message);
  if (auto a = default_action(kind)) e.action = std::string(*a);
  return e;
}

Error Error::read_only() {
  Error e = make(ErrorKind::permission, "This connection is read-only.");
  e.action = "Edit the connection and turn off Read-only to change data.";
  return e;
}

Error& Error::with_detail(std::string_view text) {
  detail = redact_secrets(text);
  return *this;
}

Error& Error::with_hint(std::string_view text) {
  hint = redact_secrets(text);
  return *this;
}

Error Error::redact_with_secret(Error e, std::string_view secret) {
  e.message = ::zv::core::redact_with_secret(e.message, secret);
  e.detail = masked(e.detail, secret);
  e.hint = masked(e.hint, secret);
  return e;
}

void Error::write_json(std::string& out) const {
  json::Writer w(out);
  w.begin_object();
  w.member("kind", error_kind_name(kind));
  json::write_optional_string(w, "code", code);
  w.member("message", std::string_view(message));
  json::write_optional_string(w, "detail", detail);
  json::write_optional_string(w, "hint", hint);
  json::write_optional_string(w, "action", action);
  w.key("position");
  if (position) {
    w.uint64(*position);
  } else {
    w.null();
  }
  w.end_object();
}

std::string Error::to_json() const {
  std::string out;
  write_json(out);
  return out;
}

Status check_expected_rows(std::optional<std::uint64_t> expected, std::uint64_t matched) {
  if (!expected || *expected == matched) return ok();
  // More rows than the edit meant: rows alike in what picks the row out (a
  // keyless table's rows alike in every value, or a key that the engine does
  // not keep unique), not a change made by someone else.
  if (matched > *expected)
    return Error::constraint(fmt::format(
        "Expected to change {} row(s) but {} matched. Nothing was saved; {} rows share the values "
        "that identify this row (its key, or every value where the table has no key), so they "
        "cannot be told apart.",
        *expected, matched, matched));
  return Error::constraint(fmt::format(
      "Expected to change {} row(s) but {} matched. Nothing was saved; the row may have been "
      "changed or deleted by someone else.",
      *expected, matched));
}

}  // namespace zv::core

namespace zv::core {
Error json_error(std::string_view description) {
  return Error::invalid_input(fmt::format("JSON error: {}", description));
}
Error file_error(std::string_view io_error) {
  return Error::storage(fmt::format("File error: {}", io_error));
}
Error file_error(const std::error_code& ec) { return file_error(ec.message()); }
}  // namespace zv::core
