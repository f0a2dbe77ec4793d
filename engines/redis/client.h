#pragma once

// Our Redis client: one connection over TCP or TLS, the handshake, commands
// and pipelines under one deadline, and failures that keep the server's code
// word, the client's own kind and the operating system's kind apart.
// OpenSSL stays in client.cpp.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engines/redis/reply.h"
#include "engines/redis/resp.h"

namespace zv::core {
class SocketCut;
class TlsClientConfig;
}

namespace zv::engines::redis {

/// The operating system's kind of an input/output failure.
enum class IoKind : std::uint8_t {
  none,
  not_found,
  refused,
  reset,
  aborted,
  not_connected,
  broken_pipe,
  eof,
  timed_out,
  would_block,
  other,
};

/// What went wrong on the client's side. `server_code` marks a failure named
/// after one of the server's code words.
enum class ClientKind : std::uint8_t {
  server_code,
  parse,
  auth_failed,
  unexpected_type,
  invalid_config,
  io,
  client,
  tls,
  cancelled,
};

/// One failure of the client.
struct Failure {
  enum class Form : std::uint8_t {
    /// An error reply: `code` is its first word, `detail` the rest.
    server_reply,
    /// A pipeline whose commands failed: `code` and `detail` of the first.
    pipeline,
    /// EXEC answered that the transaction was discarded.
    discarded,
    /// A client failure with `kind` and an optional `detail`.
    client,
    /// A client failure caused by an input/output failure of kind `io`.
    client_cause,
    /// A reply of another shape than asked for; `detail` says which.
    type_mismatch,
  };
  Form form = Form::client;
  ClientKind kind = ClientKind::client;
  IoKind io = IoKind::none;
  std::string code;
  std::string detail;
  /// The client's full description, used where no detail text stands alone.
  std::string description;

  static Failure server(const Reply& error);
  static Failure io_failure(IoKind io, std::string description);
  static Failure client_failure(ClientKind kind, std::string detail);
  static Failure mismatch(std::string detail);
  /// True when the connection cannot be trusted with another command.
  bool breaks_connection() const;
};

template <class T>
using ClientResult = std::expected<T, Failure>;

/// TLS for one connection: the profile's client configuration and the name
/// the certificate must carry (also sent as SNI when it is a DNS name).
struct TlsSettings {
  std::shared_ptr<const core::TlsClientConfig> config;
  std::string server_name;
  /// Prefer mode: a server that does not complete the handshake is spoken to
  /// in plain text.
  bool plain_fallback = false;
};

/// How the prefer handshakes of this process went, for tests: how many ran,
/// and how many waited out their time limit because neither the handshake nor
/// the plain probe beside it told what the server speaks.
struct OptionalHandshakeCounts {
  std::uint64_t started = 0;
  std::uint64_t waited_out = 0;
};
OptionalHandshakeCounts optional_handshake_counts();

/// Everything a connection is opened from; built once per session.
struct ClientSettings {
  std::string host;
  std::uint16_t port = 0;
  std::optional<TlsSettings> tls;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::string lib_name;
  std::string lib_version;
  std::chrono::milliseconds connect_timeout{10'000};
  /// Told of each connection's socket hold as soon as it is connected,
  /// before its handshake, so that a close can cut one still signing in.
  std::function<void(const std::shared_ptr<core::SocketCut>&)> on_socket;
};

/// How one call may end early: a deadline of its own, and a file descriptor
/// (an eventfd) that becomes readable when the caller cancels.
struct CallControl {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  int cancel_fd = -1;
};

class Socket;

/// One server connection. Shared: every holder may call at once; one mutex
/// covers the write and the read of each command or pipeline, so replies come
/// back to their own callers in order. After a failure that leaves the stream
/// in an unknown state (input/output, time-out, cancel, protocol fault) every
/// later call fails at once with `not_connected`.
class Connection {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  /// Connects, runs TLS, AUTH (when a password is set) and CLIENT SETINFO
  /// (answers unchecked) within `settings.connect_timeout`. Each later command
  /// gets `response_timeout` unless its control sets a deadline.
  static ClientResult<std::shared_ptr<Connection>> open(
      const ClientSettings& settings, std::optional<std::chrono::milliseconds> response_timeout);

  /// Sends one command and reads its reply. An error reply is a reply, not a
  /// failure; `run` turns it into one.
  ClientResult<Reply> call(const Command& command, const CallControl& control = {});
  /// Sends every command in one write and reads every reply, in order.
  ClientResult<std::vector<Reply>> call_pipeline(const std::vector<Command>& commands,
                                                 const CallControl& control = {});
  /// Sends every command in one write and returns at once; `collect` with the
  /// ticket answers their replies later. Calls made meanwhile read those
  /// replies off the wire first and keep them. One batch at a time: sending
  /// another drops the one before.
  ClientResult<std::uint64_t> send_ahead(const std::vector<Command>& commands,
                                         const CallControl& control = {});
  /// The replies of the batch `send_ahead` answered `ticket` for, in order;
  /// fails when that batch was dropped or the connection broke.
  ClientResult<std::vector<Reply>> collect(std::uint64_t ticket, const CallControl& control = {});
  /// `call`, with an error reply as a server failure.
  ClientResult<Reply> run(const Command& command, const CallControl& control = {});

  /// The largest bulk string accepted in the replies from here on (small
  /// while connecting, `kMaxBulkBytes` after).
  void set_max_bulk(std::int64_t max_bulk);

  /// Whether a failure has closed the stream.
  bool broken() const;
  /// Whether the connection runs TLS (false after a prefer fallback).
  bool encrypted() const;
  /// A hold on the socket through which another thread shuts it down, so
  /// that a call blocked on it returns (a close past its deadline). Released
  /// when the connection goes.
  std::shared_ptr<core::SocketCut> socket_cut() const;

 private:
  explicit Connection(std::unique_ptr<Socket> socket);
  struct State;
  std::unique_ptr<State> state_;
};

// Conversions of a reply to the shapes the engine asks for; another shape
// gives a type-mismatch failure, an error reply its server failure.

/// Bulk, simple, verbatim, OK ("OK") and big-number replies.
ClientResult<std::string> reply_text(const Reply& r);
/// `reply_text`, nullopt for a nil reply.
ClientResult<std::optional<std::string>> reply_opt_text(const Reply& r);
/// An array or set of texts.
ClientResult<std::vector<std::string>> reply_texts(const Reply& r);
ClientResult<std::int64_t> reply_integer(const Reply& r);

/// One SCAN page.
struct CursorPage {
  std::string cursor;
  std::vector<std::string> keys;
};
ClientResult<CursorPage> reply_cursor_page(const Reply& r);

}  // namespace zv::engines::redis
