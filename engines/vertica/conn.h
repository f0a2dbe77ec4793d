#pragma once

// One open connection to a Vertica server: the TCP stream (TLS inside an
// SSLRequest where the profile asks), start-up and sign-in, the simple and
// extended statement flows, drains, and cancels over a second short
// connection. Blocking calls; a connection is used by one thread at a time,
// while `send_cancel` and the watchdog run beside it on their own sockets.
// Boost.Asio and OpenSSL stay in conn.cpp.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/endpoint.h"
#include "core/profile/conn_config.h"
#include "core/result.h"
#include "engines/vertica/protocol.h"

namespace zv::core {
class SocketCut;
class TlsClientConfig;
}  // namespace zv::core

namespace zv::engines::vertica {

/// What a connection is opened from; shared by a session's connections and
/// its cancel requests. Immutable once built.
struct VerticaConnectParams {
  core::ConnConfig config;
  std::optional<std::string> password;
  /// The local end of an SSH tunnel, when one is open.
  std::optional<core::SocketAddress> tunnel;
  /// Present for every ssl mode but disable.
  std::shared_ptr<const core::TlsClientConfig> tls;

  /// Builds the TLS configuration from the profile's mode and files.
  static core::Result<std::shared_ptr<const VerticaConnectParams>> make(
      core::ConnConfig config, std::optional<std::string> password,
      std::optional<core::SocketAddress> tunnel);
};

/// The server sees the role as the client label.
enum class ConnectionRole : std::uint8_t { query = 0, catalog = 1, export_rows = 2, edit = 3 };

struct CancelKey {
  std::uint32_t pid = 0;
  std::uint32_t key = 0;
  bool operator==(const CancelKey&) const = default;
};

/// A catalog query row: NULL is nullopt.
using TextRow = std::vector<std::optional<std::string>>;

/// The answer to an authentication request; nullopt for a method we do not
/// offer. Code 3 sends the password itself (only ever inside the stream the
/// profile chose; the connect answer warns when that is not TLS).
std::optional<std::string> auth_response(const AuthRequest& request, std::string_view user,
                                         std::string_view password);

/// The twelve start-up parameters, in the order the server expects them.
std::vector<std::pair<std::string, std::string>> startup_parameters(
    const VerticaConnectParams& params, ConnectionRole role, bool autocommit);

/// The kind, message and action of a failure that ends or precedes a start-up.
core::Error protocol_error(std::string_view text);

class Stream;

class VerticaConnection {
 public:
  ~VerticaConnection();
  VerticaConnection(const VerticaConnection&) = delete;
  VerticaConnection& operator=(const VerticaConnection&) = delete;

  /// Opens, signs in and, for read-only profiles and the catalog and export
  /// roles, makes the session read-only. The whole start-up is bounded by the
  /// connect time-out plus 2 s. The password never shows in a failure.
  /// `on_socket` is handed the socket's hold (`socket_cut`) as soon as the
  /// TCP connection stands, before TLS and sign-in.
  static core::Result<std::unique_ptr<VerticaConnection>> connect(
      std::shared_ptr<const VerticaConnectParams> params, ConnectionRole role, bool autocommit,
      const std::function<void(const std::shared_ptr<core::SocketCut>&)>& on_socket = {});

  /// One message, ParameterStatus and Notice consumed on the way.
  core::Result<BackendMessage> read_message();
  core::Status send_messages(const Bytes& bytes);
  /// Reads to ReadyForQuery; the first server error met is the result.
  core::Status sync_to_ready();
  /// Reads and drops what the open result sends until ReadyForQuery or the
  /// deadline, whichever comes first: true when the result has ended.
  core::Result<bool> drain_before(std::chrono::steady_clock::time_point deadline);
  /// Sends a statement (simple without values, extended with them) and reads
  /// up to its first reply: the columns, or nullopt for no result set.
  core::Result<std::optional<std::vector<Column>>> start_statement(
      std::string_view sql, const std::vector<std::optional<std::string>>& values);
  /// The next row; nullopt once the result has ended.
  core::Result<std::optional<std::vector<Value>>> next_row();
  core::Status run_statement(std::string_view sql);
  core::Result<std::vector<TextRow>> query_text(std::string_view sql,
                                                const std::vector<std::string>& values);
  /// Sends Terminate once, ignoring failures, and waits up to 5 s for the
  /// server to close its end, which it does once the session is over. A
  /// broken connection sends nothing and does not wait.
  void terminate();
  /// As `terminate`, the whole of it bounded by `until`; without it the
  /// server's close is not waited for.
  void terminate(std::optional<std::chrono::steady_clock::time_point> until);
  /// The hold through which another thread shuts the socket down, so that a
  /// read blocked on it returns (core/socket_cut.h). Set at connect.
  const std::shared_ptr<core::SocketCut>& socket_cut() const { return cut_; }

  CancelKey cancel_key() const { return cancel_key_; }
  const std::optional<std::string>& tls_version() const { return tls_version_; }
  std::uint32_t protocol_version() const { return protocol_version_; }
  bool complex_types() const { return complex_types_; }
  bool pending() const { return pending_; }
  bool broken() const { return broken_; }
  /// The transaction status of the last ReadyForQuery: 'I' idle, 'T' in a
  /// transaction, 'E' in a failed one. It speaks for the last statement only
  /// once `pending` is false.
  std::uint8_t transaction_status() const { return tx_status_; }
  std::vector<std::string> take_notices() { return std::exchange(notices_, {}); }

 private:
  VerticaConnection(std::unique_ptr<Stream> stream, std::optional<std::string> tls_version);
  core::Result<std::optional<std::vector<Column>>> read_head(
      std::optional<std::vector<Column>> described);
  core::Error unrecognised(std::uint8_t type);
  core::Status answer_copy();

  std::unique_ptr<Stream> stream_;
  std::shared_ptr<core::SocketCut> cut_;
  std::optional<std::string> tls_version_;
  std::vector<std::string> notices_;
  CancelKey cancel_key_;
  std::uint32_t protocol_version_ = 0;
  bool complex_types_ = false;
  bool pending_ = false;
  bool broken_ = false;
  std::uint8_t tx_status_ = 'I';
  bool signed_in_ = false;  // ReadyForQuery seen: the sign-in frame cap no longer applies
};

/// Sends a CancelRequest on a new connection. The whole exchange (connect,
/// TLS, write) is bounded by the connect time-out, or by `deadline` when it
/// comes first, so a silent peer cannot hold a close or a cancel.
core::Status send_cancel(const VerticaConnectParams& params, CancelKey key,
                         std::optional<std::chrono::steady_clock::time_point> deadline = {});

/// Cancels a statement that runs past its time-out: after `timeout_secs` it
/// sets the flag, then sends the cancel. Every watchdog of the process waits
/// on one shared timer thread; only one that fires gets a thread of its own,
/// for the send. `stop` (also the destructor) disarms it; when it has already
/// fired, `stop` waits until its cancel was sent, so that a late cancel can
/// never reach the statement after this one.
class StatementWatchdog {
 public:
  StatementWatchdog(std::shared_ptr<std::atomic<bool>> timed_out,
                    std::shared_ptr<const VerticaConnectParams> params, CancelKey key,
                    std::uint32_t timeout_secs);
  ~StatementWatchdog();
  StatementWatchdog(const StatementWatchdog&) = delete;
  StatementWatchdog& operator=(const StatementWatchdog&) = delete;
  void stop();

  struct Entry;

 private:
  std::shared_ptr<Entry> entry_;
};

}  // namespace zv::engines::vertica
