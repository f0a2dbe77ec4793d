#include "engines/redis/errors.h"

#include <array>

#include <fmt/format.h>

#include "core/sql/console.h"
#include "core/text.h"

namespace zv::engines::redis {
namespace {

// The server code words the client knows by name.
constexpr std::array<std::string_view, 14> kKnownCodes = {
    "ERR",         "EXECABORT", "LOADING",    "NOSCRIPT", "MOVED",   "ASK",   "TRYAGAIN",
    "CLUSTERDOWN", "CROSSSLOT", "MASTERDOWN", "READONLY", "NOTBUSY", "NOSUB", "NOPERM"};

bool known_code(std::string_view code) {
  for (std::string_view k : kKnownCodes) {
    if (k == code) return true;
  }
  return false;
}

bool io_timeout(IoKind io) { return io == IoKind::timed_out || io == IoKind::would_block; }

bool io_connection(IoKind io) {
  switch (io) {
    case IoKind::not_found:
    case IoKind::refused:
    case IoKind::reset:
    case IoKind::aborted:
    case IoKind::not_connected:
    case IoKind::broken_pipe:
    case IoKind::eof:
      return true;
    default:
      return false;
  }
}

std::optional<std::string> code_word(const Failure& f) {
  switch (f.form) {
    case Failure::Form::server_reply:
      return f.code;
    case Failure::Form::pipeline:
      if (known_code(f.code)) return f.code;
      return std::nullopt;
    case Failure::Form::discarded:
      return std::string("EXECABORT");
    case Failure::Form::client:
    case Failure::Form::client_cause:
      if (f.kind == ClientKind::server_code && !f.code.empty()) return f.code;
      return std::nullopt;
    case Failure::Form::type_mismatch:
      return std::nullopt;
  }
  return std::nullopt;
}

core::ErrorKind kind_of(const Failure& f, const std::optional<std::string>& code) {
  using K = core::ErrorKind;
  // An answer that breaks the protocol or the reply's shape is a broken peer.
  if (f.form == Failure::Form::type_mismatch) return K::network;
  const bool client = f.form == Failure::Form::client || f.form == Failure::Form::client_cause;
  if (client) {
    switch (f.kind) {
      case ClientKind::parse:
      case ClientKind::unexpected_type:
        return K::network;
      case ClientKind::auth_failed:
        return K::auth;
      case ClientKind::invalid_config:
      case ClientKind::client:
        return K::invalid_input;
      case ClientKind::tls:
        // The handshake or the certificate check failed: not a reachability problem.
        return K::tls;
      case ClientKind::cancelled:
        return K::cancelled;
      case ClientKind::io:
        return io_timeout(f.io) ? K::timeout : K::network;
      case ClientKind::server_code:
        break;
    }
    if (f.form == Failure::Form::client_cause) {
      if (io_timeout(f.io)) return K::timeout;
      if (io_connection(f.io)) return K::network;
    }
  }
  const std::string_view c = code ? std::string_view(*code) : std::string_view();
  if (c == "ERR") {
    const std::string& d = f.description;
    if (d.find("unknown command") != std::string::npos ||
        d.find("syntax error") != std::string::npos ||
        d.find("wrong number") != std::string::npos) {
      return K::syntax;
    }
  }
  if (c == "WRONGPASS" || c == "NOAUTH") return K::auth;
  if (c == "WRONGTYPE" || c == "EXECABORT") return K::constraint;
  if (c == "NOPERM") return K::permission;
  return K::server;
}

std::string message_of(const Failure& f) {
  if (f.form == Failure::Form::server_reply && !f.detail.empty()) {
    return fmt::format("{} {}", f.code, f.detail);
  }
  if (f.form == Failure::Form::client && !f.detail.empty()) {
    if (f.kind == ClientKind::server_code && !f.code.empty())
      return fmt::format("{} {}", f.code, f.detail);
    return fmt::format("ERR {}", f.detail);
  }
  if (f.form == Failure::Form::type_mismatch) return fmt::format("ERR {}", f.detail);
  return f.description;
}

// Redis repeats the first arguments of an unknown command in its answer; a
// mistyped AUTH or CONFIG SET would put a password there.
std::string mask_echoed_arguments(std::string message) {
  constexpr std::string_view kEcho = "with args beginning with:";
  const auto at = message.find(kEcho);
  if (at == std::string::npos) return message;
  const std::size_t rest = at + kEcho.size();
  if (message.find_first_not_of(' ', rest) == std::string::npos) return message;
  message.resize(rest);
  message += " ***";
  return message;
}

}  // namespace

core::Error map_redis_error(Failure failure) {
  const std::optional<std::string> code = code_word(failure);
  const core::ErrorKind kind = kind_of(failure, code);
  const bool broken_peer =
      failure.form == Failure::Form::type_mismatch ||
      ((failure.form == Failure::Form::client || failure.form == Failure::Form::client_cause) &&
       (failure.kind == ClientKind::parse || failure.kind == ClientKind::unexpected_type));
  core::Error e = core::Error::make(kind, mask_echoed_arguments(message_of(failure)));
  if (broken_peer) {
    // The peer's words (or what was made of them) go to the detail.
    e.detail = core::message_excerpt(e.message);
    e.message = "The server's answer is not a Redis reply.";
  }
  if (kind == core::ErrorKind::auth) e.action = std::string(kAuthAction);
  if (kind == core::ErrorKind::network) e.action = std::string(kNetworkAction);
  if (code) e.code = *code;
  return e;
}

core::Result<std::vector<std::string>> parse_command_line(std::string_view line) {
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> args,
                      core::split_console_args(core::trim_unicode_space(line)));
  if (args.empty()) return core::Error::invalid_input("Type a command, e.g. GET key.");
  return args;
}

}  // namespace zv::engines::redis
