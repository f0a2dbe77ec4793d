#pragma once

// The driver seam of the Oracle engine: connections, statements and typed
// values as the rest of the engine sees them. `OciClient` (oci_client.cpp) is
// its one implementation; nothing outside that file sees an OCI handle.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zv::engines::oracle {

/// A driver failure. `origin` says who raised it: the client library (an
/// OCI or server error with its Oracle number), this layer itself (code 0, a
/// "DPI-" marker in the message) or neither (a plain text without a code).
struct DbError {
  enum class Origin : std::uint8_t { client, layer, other };
  std::int32_t code = 0;
  /// The parse error offset into the statement; 0 when there is none.
  std::uint32_t offset = 0;
  std::string message;
  Origin origin = Origin::client;

  /// The driver's own display text: "OCI Error: " or "DPI Error: " before a
  /// record's message, the bare text otherwise.
  std::string display_text() const;

  static DbError layer(std::string message) { return {0, 0, std::move(message), Origin::layer}; }
  static DbError other(std::string message) { return {0, 0, std::move(message), Origin::other}; }
};

template <class T>
using DbResult = std::expected<T, DbError>;
using DbStatus = DbResult<void>;

/// The marker of a call made on a closed connection.
inline constexpr std::string_view kNotConnected = "DPI-1010: not connected";

/// A column as the client describes it.
struct ColumnInfo {
  std::string name;
  /// The Oracle type number of the result model (2001 VARCHAR2 ... 2032 XMLTYPE).
  std::uint32_t oracle_type = 0;
  /// Bytes for VARCHAR2, CHAR and RAW; characters for NVARCHAR2 and NCHAR.
  std::uint32_t size = 0;
  std::int16_t precision = 0;
  std::int16_t scale = 0;
  /// Fractional seconds precision of timestamps and DAY TO SECOND intervals.
  std::uint8_t fs_precision = 0;
  /// Leading field precision of intervals.
  std::uint8_t lead_precision = 0;
  /// The type's owner and name for object columns.
  std::string object_schema;
  std::string object_name;
  /// The raw client type number when `oracle_type` could not be assigned.
  std::uint32_t unknown_client_type = 0;
};

struct Timestamp {
  std::int32_t year = 0;
  std::uint8_t month = 1, day = 1, hour = 0, minute = 0, second = 0;
  std::uint32_t nanosecond = 0;
  std::int8_t tz_hour = 0, tz_minute = 0;
};

struct IntervalDS {
  std::int32_t days = 0, hours = 0, minutes = 0, seconds = 0, nanoseconds = 0;
};

struct IntervalYM {
  std::int32_t years = 0, months = 0;
};

/// Character or binary content read from a column. `length` is the full value's
/// length (characters for CLOB and NCLOB, bytes otherwise) even when `data`
/// holds only the head that the read limit allowed. `whole` is false for such
/// a head and for a value the client library cut to its fetch buffer (whose
/// full length is then known only when its indicator could hold it).
struct Bytes {
  std::string data;
  std::uint64_t length = 0;
  bool whole = true;
};

/// One fetched value. `Unreadable` carries the value's text when the client
/// can give one for a type the engine cannot read.
struct Unreadable {
  std::optional<std::string> text;
};
using Value = std::variant<std::monostate, Bytes, double, bool, Timestamp, IntervalDS, IntervalYM,
                           Unreadable>;

/// How much of a large value to read: at most `max_bytes` of a LOB's content.
/// No limit reads every value whole.
struct ReadLimit {
  std::optional<std::uint64_t> max_bytes;
};

enum class StatementType : std::uint8_t { select, dml, ddl, plsql, other };

struct PrepareOptions {
  std::uint32_t fetch_array_size = 100;
  /// Left to the client when absent.
  std::optional<std::uint32_t> prefetch_rows;
};

/// One prepared statement. Not thread-safe: one caller at a time, on the
/// thread that holds its connection. It must be dropped before its
/// connection is closed or destroyed; a statement outliving the close only
/// answers "not connected".
class Statement {
 public:
  virtual ~Statement() = default;

  virtual StatementType type() const = 0;
  /// The placeholder names as the client lists them, each distinct name once,
  /// without the ":".
  virtual DbResult<std::vector<std::string>> bind_names() = 0;
  /// Binds national character text (NULL when absent) by placeholder name or
  /// 1-based position. The value is copied.
  virtual DbStatus bind_text(std::string_view name, std::optional<std::string_view> value) = 0;
  virtual DbStatus bind_text(std::uint32_t position, std::optional<std::string_view> value) = 0;
  virtual DbStatus bind_int(std::uint32_t position, std::int64_t value) = 0;
  /// Binds a 64-bit integer output variable by name, read by `out_int` after execution.
  virtual DbStatus bind_int_out(std::string_view name) = 0;
  virtual DbResult<std::optional<std::int64_t>> out_int(std::string_view name) = 0;

  /// Runs the statement; a query is then ready for `fetch`.
  virtual DbStatus execute() = 0;
  /// Rows changed by the last DML, or rows fetched so far by a query.
  virtual DbResult<std::uint64_t> row_count() = 0;
  /// The select list after `execute`.
  virtual const std::vector<ColumnInfo>& columns() const = 0;
  /// Moves to the next row; false when the result is exhausted.
  virtual DbResult<bool> fetch() = 0;
  /// The value of the current row's column (0-based).
  virtual Value value(std::size_t column, const ReadLimit& limit) = 0;
};

struct ConnectParams {
  std::string user;
  std::string password;
  /// An Easy Connect string: host:port/service.
  std::string connect_string;
};

/// One database session. Every call but `break_execution` and `close` comes
/// from one thread at a time. `break_execution` may come from any thread at
/// any time, also during `close`; `close` rolls back first, ends the
/// session and detaches, and later calls answer "not connected".
class Connection {
 public:
  virtual ~Connection() = default;

  virtual DbResult<std::unique_ptr<Statement>> prepare(std::string_view sql,
                                                       const PrepareOptions& options) = 0;
  virtual DbStatus commit() = 0;
  virtual DbStatus rollback() = 0;
  /// Interrupts the statement running on another thread; it fails with ORA-01013.
  virtual DbStatus break_execution() = 0;
  virtual DbResult<bool> transaction_in_progress() = 0;
  /// False once the client has seen the connection fail.
  virtual bool server_status_normal() = 0;
  virtual DbResult<std::string> server_banner() = 0;
  /// The server version as "major.minor.update.patch.port".
  virtual DbResult<std::string> server_version() = 0;
  virtual DbStatus ping() = 0;
  virtual void close() = 0;
};

/// The loaded client library. Thread-safe.
class Client {
 public:
  virtual ~Client() = default;
  virtual DbResult<std::unique_ptr<Connection>> connect(const ConnectParams& params) = 0;
  /// "major.minor.update.patch.port" of the client library.
  virtual std::string client_version() const = 0;
};

}  // namespace zv::engines::oracle
