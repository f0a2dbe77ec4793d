#pragma once

// Our CQL client: connections to one contact point, each multiplexing up to
// 32768 requests by stream id, read and written by one process-wide I/O
// thread. Callers block on a request's future with a deadline. A request
// given up on (cancelled, timed out) keeps its stream id until its late
// reply arrives or the connection dies, so that a late reply can never be
// taken for the answer to a newer request. OpenSSL stays in client.cpp.

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "engines/cassandra/protocol.h"

namespace zv::core {
class TlsClientConfig;
}

namespace zv::engines::cassandra {

using Clock = std::chrono::steady_clock;

struct ClientOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 9042;
  /// None: plain TCP.
  std::shared_ptr<const core::TlsClientConfig> tls;
  std::string user;
  std::string password;
  std::chrono::milliseconds connect_timeout{10'000};
  /// Connections kept to the contact point (1 or 2).
  int connections = 1;
  /// The name the server certificate must carry; empty: `host`. Differs from
  /// `host` when the socket goes to a tunnel's loopback end.
  std::string server_name;
  /// The keyspace every connection switches to when it opens, as CQL ("ks",
  /// or "\"Ks\"" for a case-sensitive name); empty: none.
  std::string keyspace;
};

class Connection;
struct Pending;

/// Lets another thread give up on the requests of one statement: once fired,
/// the request in flight fails at once with the signal's error, and so does
/// every later request that carries the signal. Safe from any thread.
class CancelSignal {
 public:
  void fire(core::Error error);
  std::optional<core::Error> fired() const;
  /// The request now in flight; abandoned at once when already fired.
  void attach(const Pending& p);
  void detach();

 private:
  mutable std::mutex mu_;
  std::optional<core::Error> error_;        // guarded by mu_
  std::shared_ptr<Connection> connection_;  // guarded by mu_
  std::int16_t stream_ = -1;                // guarded by mu_
};

/// A request in flight: its stream id and the answer to come.
struct Pending {
  std::shared_ptr<Connection> connection;
  std::int16_t stream = -1;
  std::shared_future<core::Result<Response>> answer;
};

/// One connection. Made by `open`; every member is safe from any thread.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  /// Connects, runs the TLS handshake, OPTIONS, STARTUP and, when the
  /// server asks, SASL PLAIN with the options' user and password. Failures
  /// are mapped by `cql_connect_error`.
  static core::Result<std::shared_ptr<Connection>> open(const ClientOptions& options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  /// Sends one request. Fails (network) when the connection is dead or
  /// every stream id is taken.
  core::Result<Pending> start(Opcode op, std::string body, std::uint8_t flags = 0);
  /// Waits for the answer until `deadline`; on time-out the request is
  /// abandoned and the answer is a `timeout` error.
  core::Result<Response> wait(const Pending& p, Clock::time_point deadline);
  /// Gives up on a request from any thread: its waiter returns `error` at
  /// once; the stream id stays taken until the late reply or the end.
  void abandon(std::int16_t stream, core::Error error);

  core::Result<Response> request(Opcode op, std::string body, Clock::time_point deadline);

  /// The largest frame body accepted from here on (the handshake's is small).
  void set_frame_cap(std::uint32_t max_body);
  bool dead() const;
  bool stream_in_use(std::int16_t stream) const;
  /// Closes the socket; requests in flight fail with `network`.
  void close();

  struct Impl;

 private:
  explicit Connection(std::shared_ptr<Impl> impl);
  static core::Result<std::shared_ptr<Connection>> open_unmapped(const ClientOptions& options);
  // Shared with the I/O thread, which drops it once the connection is dead.
  std::shared_ptr<Impl> impl_;
};

/// The connections to one contact point, reopened when they die, with the
/// prepared-statement cache that answers UNPREPARED by preparing again.
class Client {
 public:
  /// Opens the first connection; fails as `Connection::open` does.
  static core::Result<std::unique_ptr<Client>> open(ClientOptions options);

  /// Every request below may carry a `CancelSignal` and frame flags
  /// (`frame_flag::tracing`).
  core::Result<Response> query(std::string_view cql, const QueryParams& params,
                               Clock::time_point deadline, CancelSignal* signal = nullptr,
                               std::uint8_t flags = 0);
  /// PREPARE; the answer's id is remembered with its text.
  core::Result<PreparedResult> prepare(std::string_view cql, Clock::time_point deadline);
  /// EXECUTE of a statement prepared before; an UNPREPARED answer prepares
  /// the text again and retries once.
  core::Result<Response> execute(const PreparedResult& prepared, std::string_view cql,
                                 const QueryParams& params, Clock::time_point deadline,
                                 CancelSignal* signal = nullptr, std::uint8_t flags = 0);
  core::Result<Response> batch(const std::vector<BatchStatement>& statements,
                               const BatchParams& params, Clock::time_point deadline);

  /// The largest frame body accepted on every connection, and on each one
  /// opened later (small while the session reads the server's version).
  void set_frame_cap(std::uint32_t max_body);

  /// USE on every connection, and on each one opened later. `keyspace` is
  /// CQL (quoted when case-sensitive). Fails with the server's error as the
  /// client maps it; the connections already switched stay switched.
  core::Status use_keyspace(std::string_view keyspace, Clock::time_point deadline);
  /// The CQL form of the keyspace the connections use; empty: none.
  std::string keyspace() const;

  /// A live connection, opening a new one in place of a dead one; none
  /// once closed.
  core::Result<std::shared_ptr<Connection>> connection();
  /// Closes every connection (their requests in flight fail at once) and
  /// opens none after. Any thread.
  void close();

 private:
  explicit Client(ClientOptions options) : options_(std::move(options)) {}
  core::Result<Response> run(Opcode op, const std::string& body, Clock::time_point deadline,
                             CancelSignal* signal = nullptr, std::uint8_t flags = 0);

  ClientOptions options_;  // keyspace guarded by mu_
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Connection>> connections_;  // guarded by mu_
  std::size_t next_ = 0;                                  // guarded by mu_
  std::uint32_t frame_cap_ = kMaxFrameBody;               // guarded by mu_
  bool closed_ = false;                                   // guarded by mu_
};

}  // namespace zv::engines::cassandra
