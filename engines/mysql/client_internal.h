#pragma once

// Connector/C behind RAII: connections, result cursors over the text and the
// binary protocol, and the pools. The one header of the engine that includes
// the driver.

#include <mysql.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/adapter.h"
#include "core/endpoint.h"
#include "core/profile/conn_config.h"
#include "core/result.h"
#include "engines/mysql/errors.h"
#include "engines/mysql/flavour.h"
#include "engines/mysql/values.h"

namespace zv::engines::mysql {

struct MysqlCloser {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
struct MysqlResultFreer {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};
struct MysqlStmtCloser {
  void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};
using MysqlHandle = std::unique_ptr<MYSQL, MysqlCloser>;
using MysqlRes = std::unique_ptr<MYSQL_RES, MysqlResultFreer>;
using MysqlStmt = std::unique_ptr<MYSQL_STMT, MysqlStmtCloser>;

std::string_view flavour_name(Flavour f);

/// SingleStore when the version comment names it (or memsql), MariaDB when the
/// version text does, else MySQL. ASCII case is ignored.
Flavour detect_server_flavour(std::string_view version, std::optional<std::string_view> comment);

/// "MariaDB 10.11.6" from the flavour and VERSION() ("10.11.6-MariaDB-log"):
/// the text up to its first "-".
std::string server_version(Flavour f, std::string_view version);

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
  bool found_rows = false;
  std::vector<std::string> init;
  std::uint32_t connect_timeout_secs = 10;
};

/// The options of the query connection (`kind_found_rows` false) or of a pool.
ClientOptions client_options(const core::ConnectionRequest& request, core::SslMode mode,
                             bool found_rows, std::vector<std::string> init);

/// The failure the client reports on `m` (or on `s`).
MysqlFailure failure_of(MYSQL* m);
MysqlFailure failure_of(MYSQL_STMT* s);

/// One attempt, from TCP connect to the last init statement, bounded by the
/// connect time-out. A mode above prefer that ends without TLS is refused.
core::Result<MysqlHandle> open_connection(const ClientOptions& options,
                                          std::optional<std::string_view> secret);

/// Runs a text and drops whatever it answers, every result included.
core::Status run_discard(MYSQL* m, std::string_view sql, std::optional<std::string_view> secret);

/// Rows of a small text query as optional texts (probes, SHOW WARNINGS).
core::Result<std::vector<std::vector<std::optional<std::string>>>> text_rows(
    MYSQL* m, std::string_view sql, std::optional<std::string_view> secret);

/// Reads every pending result so the connection can take a new statement.
void drain_connection(MYSQL* m);

/// The rows of one statement as they arrive: a text-protocol result of
/// mysql_use_result, or a prepared statement read with unbuffered fetches.
class Cursor {
 public:
  /// Starts `sql` on `m`: as text without params, else prepared with the
  /// values bound as texts.
  static core::Result<std::unique_ptr<Cursor>> start(MYSQL* m, std::string_view sql,
                                                     const core::Params& params,
                                                     std::optional<std::string_view> secret);
  ~Cursor();
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;

  /// Empty for a statement without a result set.
  const std::vector<ColumnDef>& columns() const { return columns_; }
  bool has_result_set() const { return has_result_; }
  std::uint64_t affected() const { return affected_; }
  bool binary() const { return stmt_ != nullptr; }

  /// The next row into `row` (borrowing the cursor's buffers until the next
  /// call); false at the end.
  core::Result<bool> next(std::vector<Value>& row);

  /// Reads and drops what is left of this statement, every result of it, and
  /// leaves the connection idle. Failures on the way are dropped.
  void finish();

  /// For closing the connection without reading the rest: the text result is
  /// let go at once; the prepared statement is handed back, to be closed
  /// after its connection. The cursor is empty afterwards.
  MYSQL_STMT* release_for_close();

 private:
  Cursor(MYSQL* m, std::optional<std::string> secret) : m_(m), secret_(std::move(secret)) {}
  core::Error failure(bool statement) const;
  core::Status bind_results();

  MYSQL* m_;
  std::optional<std::string> secret_;
  MysqlRes res_;
  MysqlStmt stmt_;
  MysqlRes meta_;
  std::vector<ColumnDef> columns_;
  bool has_result_ = false;
  bool done_ = false;
  std::uint64_t affected_ = 0;
  // Binary protocol: one bind per column and its storage.
  struct Slot {
    std::vector<char> bytes;
    std::int64_t integer = 0;
    float f32 = 0;
    double f64 = 0;
    MYSQL_TIME time{};
    unsigned long length = 0;
    my_bool is_null = 0;
    my_bool error = 0;
  };
  std::vector<MYSQL_BIND> binds_;
  std::vector<Slot> slots_;
};

/// A bounded pool of connections opened on demand with the same options; an
/// idle connection is closed after 60 s. Waiters are served as connections
/// come back. Thread-safe.
class ConnPool {
 public:
  ConnPool(ClientOptions options, std::size_t max, std::optional<std::string> secret)
      : options_(std::move(options)), max_(max == 0 ? 1 : max), secret_(std::move(secret)) {}
  ~ConnPool();

  class Lease {
   public:
    Lease(ConnPool* pool, MysqlHandle handle) : pool_(pool), handle_(std::move(handle)) {}
    Lease(Lease&& o) noexcept : pool_(std::exchange(o.pool_, nullptr)), handle_(std::move(o.handle_)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    MYSQL* get() const { return handle_.get(); }
    /// The connection is not given back (its state is unknown); it is closed.
    void discard() { handle_.reset(); }

   private:
    ConnPool* pool_;
    MysqlHandle handle_;
  };

  /// An idle connection or a new one; waits while the pool is at its maximum.
  core::Result<Lease> acquire();
  /// Closes every idle connection; later acquires fail.
  void close();
  const ClientOptions& options() const { return options_; }

 private:
  void give_back(MysqlHandle handle);

  const ClientOptions options_;
  const std::size_t max_;
  const std::optional<std::string> secret_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  std::vector<std::pair<MysqlHandle, std::chrono::steady_clock::time_point>> idle_;
  std::size_t open_ = 0;
  bool closed_ = false;
};

}  // namespace zv::engines::mysql
