#pragma once

// Serve mode: the back end without a window, over loopback HTTP.
//   POST /__zv/ipc/<command>  Authorization: Bearer TOKEN, body = the arguments:
//        200 answer, 400 error reply, 404 "Command <name> not found"
//   GET  /__zv/events         WebSocket; the token as the first message; then
//        {"event":NAME,"payload":{...}} per event
//   GET  /...                 the front end
// Every request: Host must be this address and Origin, when present, this
// origin (403), both checked on the header, as is the token, before any body
// is read; no CORS headers; bodies capped at 64 MiB. Only connections of this
// process's own user are served, at most kMaxConnections at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace zv::app {

class Router;
class EventHub;

inline constexpr std::size_t kMaxRequestBody = 64u * 1024 * 1024;
/// Open connections (HTTP and events) beyond this are closed as they come: a
/// page needs a handful, and every one holds a descriptor of the whole process.
inline constexpr std::size_t kMaxConnections = 256;

struct ServeOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  /// Created exclusively (0600) with {"url":...,"token":...} once requests are accepted.
  std::optional<std::string> ready_file;
  /// Called on the transport's thread after a subscriber signed in.
  std::function<void()> on_subscribed;
  /// Called with a command body's size on the thread that is about to parse
  /// it (tests hold a parse there to see what else goes on meanwhile).
  std::function<void(std::size_t bytes)> before_parse;
  /// A connection that has not sent a whole request header within this long,
  /// or an events socket its token, is closed (never longer than read_timeout).
  std::chrono::milliseconds header_timeout{std::chrono::seconds(10)};
  /// A connection that carried a command with the token and waits this long
  /// for its next request is closed.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(300)};
  /// An answer the client has not taken within this long is dropped with its connection.
  std::chrono::milliseconds write_timeout{std::chrono::seconds(60)};
};

struct ServeAddress {
  std::string host;
  std::uint16_t port = 0;
};

/// HOST:PORT or [V6]:PORT; only loopback addresses (127.0.0.0/8, ::1) are
/// accepted; invalid_input otherwise.
core::Result<ServeAddress> parse_serve_address(std::string_view text);

/// 256 random bits from the system's generator, as 64 lower-case hex digits.
core::Result<std::string> make_token();

/// Equal length and equal bytes, in time that depends only on the lengths.
bool token_equals(std::string_view a, std::string_view b);

/// Serves until SIGINT or SIGTERM; returns the exit status.
int run_serve(const ServeOptions& options, Router& router, EventHub& events);

}  // namespace zv::app
