#pragma once

// libpq behind RAII: one wire-protocol connection of a session, its notices
// and the types of its result columns. Not part of the library's interface:
// only the engine's own sources include libpq.

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/adapter.h"
#include "core/close_deadline.h"
#include "core/lock_wait.h"
#include "core/opening_cut.h"
#include "core/result.h"
#include "core/socket_cut.h"
#include "engines/postgres/errors.h"
#include "engines/postgres/values.h"
#include "engines/postgres/variant.h"

namespace zv::engines::postgres {

struct PgConnDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct PgResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
struct PgCancelDeleter {
  void operator()(PGcancel* c) const { PQfreeCancel(c); }
};
using PgConn = std::unique_ptr<PGconn, PgConnDeleter>;
using PgResult = std::unique_ptr<PGresult, PgResultDeleter>;
using PgCancel = std::unique_ptr<PGcancel, PgCancelDeleter>;

template <class T>
using Result = core::Result<T>;

/// Why a connection is opened: its application name and start-up options.
enum class ConnPurpose : std::uint8_t { Primary, Catalog, Export, Edit };

/// The notices kept between two drains.
inline constexpr std::size_t kMaxNotices = 1000;

/// Server notices of one connection, as "SEVERITY: message". The first
/// kMaxNotices are kept; the rest are only counted, so a chatty procedure
/// cannot grow memory without bound.
class NoticeBuffer {
 public:
  explicit NoticeBuffer(bool keep) : keep_(keep) {}
  void push(std::string text);
  /// The kept notices in arrival order, plus one line counting those dropped.
  std::vector<std::string> take();
  void clear();

 private:
  const bool keep_;
  std::mutex mu_;
  // Guarded by mu_.
  std::vector<std::string> kept_;
  std::size_t dropped_ = 0;
};

/// One open connection. Used by one thread at a time (the session's locks
/// see to that); `cancel_handle` may be used from any thread.
class PgClient {
 public:
  PgClient(PgConn conn, std::unique_ptr<NoticeBuffer> notices, std::string database)
      : cut_(core::SocketCut::of(PQsocket(conn.get()))),
        conn_(std::move(conn)),
        notices_(std::move(notices)),
        database_(std::move(database)),
        backend_pid_(PQbackendPID(conn_.get())) {}

  PGconn* conn() const { return conn_.get(); }
  /// The server's process id of this connection, read once it was open, so
  /// that another thread may read it while the connection is busy.
  int backend_pid() const { return backend_pid_; }
  NoticeBuffer& notices() { return *notices_; }
  const std::string& database() const { return database_; }
  bool is_open() const { return PQstatus(conn_.get()) == CONNECTION_OK; }
  /// Ends the connection now; `conn` answers null afterwards.
  void finish() {
    conn_.reset();
    cut_->release();
  }
  /// As `finish`, but the socket stays held until `socket_cut().release()`,
  /// for `socket_cut().ended_within` to see the server close it.
  void finish_keeping_socket() { conn_.reset(); }
  /// The connection's socket, for a close that must end a read blocked on
  /// it from another thread (the connection's lock held meanwhile).
  core::SocketCut& socket_cut() const { return *cut_; }
  /// The same, shared, for a close that may outlive this connection.
  std::shared_ptr<core::SocketCut> shared_socket_cut() const { return cut_; }

  /// The type of every OID, looked up in pg_type once per connection for the
  /// ones that are not built in. Runs a catalog query on this connection, so
  /// it must be idle. With `fresh` every OID that is not built in is read
  /// again, whatever this connection kept of it.
  Result<std::vector<std::shared_ptr<const PgType>>> resolve_types(std::span<const std::uint32_t> oids,
                                                                   bool fresh = false);
  /// The types of `oids` from what this connection already knows, without a
  /// query; nullopt when one of them is neither built in nor kept.
  std::optional<std::vector<std::shared_ptr<const PgType>>> known_types(
      std::span<const std::uint32_t> oids) const;
  /// Keeps types read on another connection of the same database.
  void remember_types(std::span<const std::shared_ptr<const PgType>> types);
  /// Drops the types kept, for a statement that may have renamed or changed one.
  void forget_types() { types_.clear(); }

  std::chrono::steady_clock::time_point last_used;
  /// Held by an operation for its whole use of a shared connection.
  std::mutex mu;

 private:
  // Before conn_: released after the driver has closed its descriptor.
  std::shared_ptr<core::SocketCut> cut_;
  PgConn conn_;
  std::unique_ptr<NoticeBuffer> notices_;
  std::string database_;
  const int backend_pid_;
  std::unordered_map<std::uint32_t, std::shared_ptr<const PgType>> types_;
  bool lookup_prepared_ = false;
};

/// Opens one connection for `purpose` to `database` (the variant's default
/// database when empty). One overall deadline of connect_timeout + 2 s covers
/// resolution, TCP, TLS, start-up and authentication. An edit connection
/// waits at most `lock_timeout` for a lock. With `openings`, the opening
/// fails as soon as they are ended.
Result<std::unique_ptr<PgClient>> open_pg_client(
    const core::ConnectionRequest& request, std::string_view database, ConnPurpose purpose,
    std::chrono::milliseconds lock_timeout = core::kEditLockTimeout,
    core::OpeningCut* openings = nullptr);

/// How one cancel request went.
enum class CancelOutcome : std::uint8_t {
  /// The server read the request and closed the connection.
  taken,
  /// The connection was refused, or broke before the server had read it.
  refused,
  /// No answer by the deadline; the attempt is given up and leaves nothing behind.
  unanswered,
};

/// Sends the cancel request of `cancel` (made from the connection of backend
/// `pid`) once, its connect and the server's answer both bounded by
/// `deadline`; `error` gets the reason of a refusal. Where this libpq's
/// cancel handle is not laid out as known (checked against `pid`), libpq's
/// own PQcancel sends it, which no deadline bounds: callers run it on a
/// thread that nothing joins.
CancelOutcome send_cancel_request(PGcancel* cancel, int pid,
                                  std::chrono::steady_clock::time_point deadline,
                                  std::string* error);

/// What a new editor's connection learnt of its server.
struct ServerProbe {
  /// Everything but the latency, which counts from before the connection.
  core::ServerInfo info;
  DetectedVariant detected;
};

/// Reads the server's version (and so its variant), user, database, recovery
/// and TLS on `client`, which must be idle.
Result<ServerProbe> probe_server(PgClient& client, const core::ConnConfig& cfg,
                                 std::optional<std::string_view> secret);

/// The failure a finished result reports (its ErrorResponse fields).
PgFailure failure_from_result(const PGresult* result, PGconn* conn);
/// The failure of a call that returned no result or failed locally.
PgFailure failure_from_conn(PGconn* conn);

/// Runs a text in the simple protocol and discards its rows.
core::Status run_simple(PgClient& client, std::string_view sql, std::optional<std::string_view> secret,
                        std::string* command_tag = nullptr);

/// The columns of an unnamed statement just prepared on `client`.
struct Prepared {
  std::size_t param_count = 0;
  std::vector<std::shared_ptr<const PgType>> types;
  std::vector<core::ColumnMeta> columns;
};

/// Prepares `sql` unnamed, checks the parameter count, reads the columns.
Result<Prepared> prepare_statement(PgClient& client, std::string_view sql, std::size_t param_values,
                                   std::optional<std::string_view> secret);

inline constexpr std::string_view kNulInText = "PostgreSQL text cannot hold the character U+0000.";

/// Fails with `invalid_input` when `text` holds U+0000: libpq takes C strings,
/// so the rest of a statement or value would be dropped unseen.
core::Status check_no_nul(std::string_view text);
/// The parameters as libpq's C strings. A value holding U+0000 fails as
/// `check_no_nul` says; binary values travel as hexadecimal text, so they
/// never do.
Result<std::vector<const char*>> text_param_values(const core::Params& params);

/// Sends the prepared statement with text parameters, asking for binary
/// columns, in single-row mode when asked.
core::Status send_prepared(PgClient& client, const core::Params& params, bool single_row,
                           std::optional<std::string_view> secret);

/// Sends `sql` unnamed with text parameters in one go (parse, bind, describe
/// and execute, answered in one round trip), asking for binary columns, in
/// single-row mode when asked. The parameter count is the server's to check.
core::Status send_statement(PgClient& client, std::string_view sql, const core::Params& params,
                            bool single_row, std::optional<std::string_view> secret);

/// The columns of a result whose row description has arrived, with `types`
/// giving the type of each.
std::vector<core::ColumnMeta> result_columns(const PGresult* result,
                                             std::span<const std::shared_ptr<const PgType>> types);

/// The type given to an OID whose catalog entry cannot be read: named by its
/// number, its values shown as unsupported.
std::shared_ptr<const PgType> unread_pg_type(std::uint32_t oid);

/// Row `row` of `result` as cells.
core::Row row_cells(const PGresult* result, int row, std::span<const std::shared_ptr<const PgType>> types,
                    const PgCellLimits& limits);

/// Reads results until libpq has none left, so the connection is idle again.
void drain_results(PGconn* conn);

/// The number at the end of a command tag ("INSERT 0 5" gives 5); 0 when none.
std::uint64_t affected_from_tag(std::string_view tag);

}  // namespace zv::engines::postgres
