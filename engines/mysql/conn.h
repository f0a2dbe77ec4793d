#pragma once

// The seam between the session's logic and the client library: a connection
// takes statement text (with values) and answers columns, rows, counts and
// server errors. Connector/C stands behind it in the product; tests put a
// scripted server there for the servers that do not run here (MySQL 8,
// SingleStore). No driver header is needed to implement it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/adapter.h"
#include "core/endpoint.h"
#include "core/opening_cut.h"
#include "core/profile/conn_config.h"
#include "core/result.h"
#include "core/socket_cut.h"
#include "engines/mysql/values.h"

namespace zv::engines::mysql {

/// Everything one connection attempt needs.
struct ClientOptions {
  core::DialTarget dial;
  /// The profile's address, named by a time-out.
  std::string profile_host;
  std::uint16_t profile_port = 0;
  std::string user;
  std::optional<std::string> password;
  std::optional<std::string> database;
  core::SslMode ssl_mode = core::SslMode::verify_full;
  core::TlsFiles tls_files;
  bool tunnel = false;
  std::uint32_t keepalive_secs = 0;
  /// Matched rather than changed rows for UPDATE (the write pool).
  bool found_rows = false;
  /// Run in order on every new connection.
  std::vector<std::string> init;
  std::uint32_t connect_timeout_secs = 10;
  /// The session's openings under way: with them, an opening fails at once
  /// when they are ended (the session's close).
  std::shared_ptr<core::OpeningCut> openings;
};

/// The options of the query connection (`found_rows` false) or of a pool.
ClientOptions client_options(const core::ConnectionRequest& request, core::SslMode mode,
                             bool found_rows, std::vector<std::string> init);

/// The rows of one statement as they arrive.
class Cursor {
 public:
  virtual ~Cursor() = default;
  /// Empty for a statement without a result set.
  virtual const std::vector<ColumnDef>& columns() const = 0;
  virtual bool has_result_set() const = 0;
  /// The count of the server's OK reply; 0 when it sent none.
  virtual std::uint64_t affected() const = 0;
  /// The next row into `row` (borrowing the cursor's buffers until the next
  /// call); false at the end.
  virtual core::Result<bool> next(std::vector<Value>& row) = 0;
  /// Reads and drops what is left of this statement, every result of it, and
  /// leaves the connection idle. Failures on the way are dropped.
  virtual void finish() = 0;
  /// For closing the connection without reading the rest: afterwards the
  /// cursor reads nothing more, and its connection must be closed before the
  /// cursor is destroyed.
  virtual void abandon() = 0;
};

/// One server connection. Not thread-safe: one holder at a time.
class Conn {
 public:
  virtual ~Conn() = default;
  /// Starts `sql`: as text without params, else prepared with the values
  /// bound as texts (a count that differs from the statement's placeholders
  /// fails with invalid_input before it runs). Failures are mapped errors.
  virtual core::Result<std::unique_ptr<Cursor>> start(std::string_view sql,
                                                      const core::Params& params) = 0;
  /// Runs a text and drops whatever it answers, every result included.
  virtual core::Status run(std::string_view sql) = 0;
  /// The warnings of the last statement's OK reply.
  virtual unsigned warning_count() = 0;
  /// The server's id of this connection (named by KILL QUERY).
  virtual std::uint32_t thread_id() = 0;
  /// True while the server reports a transaction open on this connection.
  virtual bool in_transaction() = 0;
  /// True while the server reports autocommit off on this connection: each
  /// statement then runs in a transaction that only COMMIT or ROLLBACK ends.
  virtual bool autocommit_off() { return false; }
  virtual core::Status select_database(std::string_view database) = 0;
  /// False when the connection no longer answers (checked before reuse).
  virtual bool alive() = 0;
  /// The connection's socket, which another thread may shut down to end a
  /// read blocked on it (`core::SocketCut`); kept until the last holder lets
  /// it go. The default answers none: nothing to cut.
  virtual std::shared_ptr<core::SocketCut> socket_cut() { return nullptr; }
};

/// Opens connections.
class Connector {
 public:
  virtual ~Connector() = default;
  /// One attempt, from TCP connect to the last init statement, bounded by the
  /// connect time-out. A mode above prefer that ends without TLS is refused,
  /// and so is verify-full through a tunnel, before dialling. `secret` masks
  /// error texts and is kept by the connection for its own errors.
  virtual core::Result<std::unique_ptr<Conn>> open(const ClientOptions& options,
                                                   std::optional<std::string_view> secret) = 0;
};

/// Connector/C. Shared by every session; thread-safe.
std::shared_ptr<Connector> driver_connector();

/// Rows of a small text query as optional texts (probes, SHOW WARNINGS).
core::Result<std::vector<std::vector<std::optional<std::string>>>> text_rows(Conn& conn,
                                                                             std::string_view sql);

}  // namespace zv::engines::mysql
