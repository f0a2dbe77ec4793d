#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace zv::core {

/// The fifteen categories of failure. The order is fixed: it is the order of the
/// list the front end knows. When two kinds fit, prefer the more specific one
/// (a refused certificate is `tls`, not `network`).
enum class ErrorKind : std::uint8_t {
  /// The server refused the credentials or the sign-in.
  auth,
  /// The server was unreachable, or the connection was lost. Retryable.
  network,
  /// The TLS handshake, the certificate check or the TLS files failed.
  tls,
  /// The server did not answer in time, or a statement ran past its limit. Retryable.
  timeout,
  /// The user cancelled the statement or the job.
  cancelled,
  /// A statement or document text failed to parse.
  syntax,
  /// The user lacks a privilege, or the connection is marked read-only.
  permission,
  /// The database, object or transaction named does not exist (any longer).
  not_found,
  /// A constraint of the data rejected a change, or the rows changed under an edit.
  constraint,
  /// An argument, setting, file or request is not acceptable; the user can correct it.
  invalid_input,
  /// The engine, the server version or the connection lacks the feature.
  unsupported,
  /// Any other failure reported by the server.
  server,
  /// The local application store or its stored data failed.
  storage,
  /// The operating system's credential store failed.
  keychain,
  /// An unexpected failure inside the program; also what a caught exception becomes.
  internal,
};

inline constexpr int kErrorKindCount = 15;

/// The JSON name of a kind ("auth", "not_found", ...).
std::string_view error_kind_name(ErrorKind kind);
/// The kind with that JSON name; nullopt for any other text.
std::optional<ErrorKind> error_kind_from_name(std::string_view name);
/// The advice that `Error::make` attaches to a kind, or nullopt.
std::optional<std::string_view> default_action(ErrorKind kind);
/// Network failures and time-outs may succeed when tried again.
bool is_retryable(ErrorKind kind);

/// One failure: our sentence in `message`/`action`, the server's words in
/// `code`/`detail`/`hint`. Plain data; every text is masked when it is set
/// through the constructors below.
struct Error {
  ErrorKind kind = ErrorKind::internal;
  std::optional<std::string> code;
  std::string message;
  std::optional<std::string> detail;
  std::optional<std::string> hint;
  std::optional<std::string> action;
  std::optional<std::uint32_t> position;

  /// Masks secrets in `message` and attaches the kind's default action.
  static Error make(ErrorKind kind, std::string_view message);

  static Error auth(std::string_view m) { return make(ErrorKind::auth, m); }
  static Error network(std::string_view m) { return make(ErrorKind::network, m); }
  static Error tls(std::string_view m) { return make(ErrorKind::tls, m); }
  static Error timeout(std::string_view m) { return make(ErrorKind::timeout, m); }
  static Error cancelled(std::string_view m) { return make(ErrorKind::cancelled, m); }
  static Error syntax(std::string_view m) { return make(ErrorKind::syntax, m); }
  static Error permission(std::string_view m) { return make(ErrorKind::permission, m); }
  static Error not_found(std::string_view m) { return make(ErrorKind::not_found, m); }
  static Error constraint(std::string_view m) { return make(ErrorKind::constraint, m); }
  static Error invalid_input(std::string_view m) { return make(ErrorKind::invalid_input, m); }
  static Error unsupported(std::string_view m) { return make(ErrorKind::unsupported, m); }
  static Error server(std::string_view m) { return make(ErrorKind::server, m); }
  static Error storage(std::string_view m) { return make(ErrorKind::storage, m); }
  static Error keychain(std::string_view m) { return make(ErrorKind::keychain, m); }
  static Error internal(std::string_view m) { return make(ErrorKind::internal, m); }

  /// The refusal of a write on a connection marked read-only.
  static Error read_only();

  /// Sets a server text, masked. Returns *this for chaining.
  Error& with_detail(std::string_view text);
  Error& with_hint(std::string_view text);
  Error& with_code(std::string_view c) { code = std::string(c); return *this; }
  Error& with_action(std::string_view a) { action = std::string(a); return *this; }
  Error& with_position(std::uint32_t p) { position = p; return *this; }

  /// Masks every occurrence of `secret` (when at least 3 bytes long) in message,
  /// detail and hint, then the usual patterns. Code and action stay as they are.
  static Error redact_with_secret(Error e, std::string_view secret);

  /// Appends the seven-key compact JSON object to `out`.
  void write_json(std::string& out) const;
  std::string to_json() const;

  bool operator==(const Error&) const = default;
};

}  // namespace zv::core

namespace zv::core {
/// An `invalid_input` error "JSON error: {}" around the JSON reader's
/// description (which names the line and column where it has them).
Error json_error(std::string_view description);
/// A `storage` error "File error: {}" around an I/O failure's text (masked).
Error file_error(std::string_view io_error);
Error file_error(const std::error_code& ec);
}  // namespace zv::core
