#pragma once

// A fake SQL Server for tests: it speaks TDS 7.4 on a loopback port (packet
// framing, PRELOGIN with the TLS handshake carried inside PRELOGIN packets,
// LOGIN7, SQL batches, RPCs, Transaction Manager requests, ATTENTION) and
// answers from data: each database is a SQLite file, the T-SQL it is sent is
// translated to SQLite's dialect and run there (testing/fake_tds/sql.h).
// Scripts still answer chosen statements, for the faults a test needs. Every
// request is kept in a transcript that tests read. Unmodified FreeTDS and
// tedious talk to it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zv::testing::fake_tds {

/// The ENCRYPTION byte of PRELOGIN.
enum class Encryption : std::uint8_t { off = 0x00, on = 0x01, not_sup = 0x02, req = 0x03 };

/// What the fake does with an ATTENTION.
enum class Attention : std::uint8_t { ack, late, never };

/// TDS data types (the type byte of TYPE_INFO).
namespace type {
inline constexpr std::uint8_t null = 0x1F, int1 = 0x30, bit = 0x32, int2 = 0x34, int4 = 0x38,
                              datetim4 = 0x3A, flt4 = 0x3B, money = 0x3C, datetime = 0x3D,
                              flt8 = 0x3E, money4 = 0x7A, int8 = 0x7F, guid = 0x24, intn = 0x26,
                              bitn = 0x68, decimaln = 0x6A, numericn = 0x6C, fltn = 0x6D,
                              moneyn = 0x6E, datetimn = 0x6F, daten = 0x28, timen = 0x29,
                              datetime2n = 0x2A, datetimeoffsetn = 0x2B, bigvarbinary = 0xA5,
                              bigvarchar = 0xA7, bigbinary = 0xAD, bigchar = 0xAF, nvarchar = 0xE7,
                              nchar = 0xEF, xml = 0xF1, text = 0x23, image = 0x22, ntext = 0x63,
                              variant = 0x62, udt = 0xF0;
}  // namespace type

/// A column of a scripted result. `max_len` is the TYPE_INFO length
/// (0xFFFF makes a (max) column, sent as PLP); `precision`/`scale` for
/// decimals and the scale of time types.
struct Column {
  std::string name;
  std::uint8_t type = type::nvarchar;
  std::uint32_t max_len = 0;
  std::uint8_t precision = 0;
  std::uint8_t scale = 0;

  static Column of(std::string name, std::uint8_t t, std::uint32_t max_len = 0,
                   std::uint8_t precision = 0, std::uint8_t scale = 0) {
    return Column{std::move(name), t, max_len, precision, scale};
  }
};

/// Calendar parts of a date or time value; `nanos` is the fraction of the
/// second and `offset_minutes` the UTC offset of a datetimeoffset (the local
/// time is given; the fake sends it in UTC as TDS does).
struct DateTime {
  int year = 1900, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  std::uint32_t nanos = 0;
  int offset_minutes = 0;
};

/// An exact decimal: the unscaled integer; the column gives the scale.
__extension__ typedef __int128 Int128;
struct Unscaled {
  Int128 value = 0;
};

/// One value, read by the column's type: integers, bits and money (in units of
/// 1/10000) as int64; floats as double; texts in UTF-8, binaries as bytes and
/// GUIDs in their text form as string.
using Value = std::variant<std::monostate, std::int64_t, double, std::string, Unscaled, DateTime>;
using Row = std::vector<Value>;

/// Reply items, sent in order.
struct ResultSet {
  std::vector<Column> columns;
  std::vector<Row> rows;
  /// Pause before each row (rows flushed one by one).
  std::chrono::milliseconds row_delay{0};
  /// NBCROW for rows with NULLs.
  bool nbc = true;
  /// When set, `generated` rows made one at a time instead of `rows` (large
  /// results without holding them).
  std::function<Row(std::size_t)> generate;
  std::size_t generated = 0;
};
struct ServerError {
  std::int32_t number = 50000;
  std::uint8_t state = 1;
  std::uint8_t severity = 16;
  std::string message;
  std::string procedure;
  std::int32_t line = 1;
};
struct ServerInfoMessage {
  std::int32_t number = 0;
  std::string message;
};
/// A DONE (DONEINPROC inside an RPC) with a row count, for statements without rows.
struct Count {
  std::uint64_t rows = 0;
  /// False for statements that report no count (DDL, SET ...).
  bool counted = true;
};
/// An output parameter of an RPC (RETURNVALUE).
struct ReturnValue {
  std::string name;
  Column column;
  Value value;
};
/// ENVCHANGE for the database.
struct UseDatabase {
  std::string name;
};
/// ENVCHANGE for BEGIN / COMMIT / ROLLBACK.
struct Transaction {
  enum Kind : std::uint8_t { begin, commit, rollback } kind = begin;
  /// The transaction's descriptor, sent in the ENVCHANGE.
  std::uint64_t descriptor = 1;
  /// Sent as part of the error before it (a rollback the error caused): the
  /// ENVCHANGE goes between that error and its DONE, with no DONE of its own.
  bool after_error = false;
};
/// The connection is closed at this point.
struct Drop {};
using Item = std::variant<ResultSet, ServerError, ServerInfoMessage, Count, UseDatabase,
                          Transaction, Drop, ReturnValue>;
using Reply = std::vector<Item>;

/// One recorded request.
struct Event {
  enum class Kind : std::uint8_t {
    prelogin,
    tls,
    login,
    batch,
    rpc,
    attention,
    closed,
    transaction_manager
  };
  Kind kind = Kind::closed;
  /// prelogin: the client's ENCRYPTION byte.
  std::uint8_t encryption = 0;
  /// batch: the text; rpc: the statement (@stmt); login: the database;
  /// transaction_manager: the request type's number.
  std::string text;
  /// rpc: the procedure name ("sp_executesql", also for ProcID 10).
  std::string procedure;
  /// rpc: the parameter declarations (@params) and values, names included.
  std::vector<std::pair<std::string, std::optional<std::string>>> params;
  /// login.
  std::string user, password, app, server;
  std::uint32_t packet_size = 0;
  std::uint32_t tds_version = 0;
  int connection = 0;
};

struct Config {
  std::string user = "zv";
  std::string password;
  std::string database = "zv_test";
  Encryption encryption = Encryption::on;
  /// PEM files of the server certificate; without them TLS is not offered.
  std::string cert_file, key_file;
  Attention attention = Attention::ack;
  std::chrono::milliseconds late_ack{1500};
  /// An ENVCHANGE routing to this address after LOGINACK.
  std::optional<std::pair<std::string, std::uint16_t>> route;
  /// Accept TCP but never answer.
  bool silent = false;
  /// The facts the built-in answer to the server facts query gives.
  std::string product_version = "16.0.1000.6";
  std::string edition = "Developer Edition (64-bit)";
  std::string updateability = "READ_WRITE";
  /// 0: any port.
  std::uint16_t port = 0;
  /// The folder of the SQLite database files (one per database); empty: a
  /// temporary folder removed when the fake stops.
  std::string data_dir;
};

/// How a request is answered when no script matches: the server facts query
/// (by its start) from the configuration, everything else from the data.
class FakeTds {
 public:
  using Handler = std::function<std::optional<Reply>(const Event&)>;

  /// Listens on 127.0.0.1; nullptr when the port cannot be bound.
  static std::unique_ptr<FakeTds> start(Config config);
  ~FakeTds();

  std::uint16_t port() const;
  const Config& config() const;
  /// The SQLite file that holds `database`.
  std::string database_path(const std::string& database) const;
  /// Makes an empty database (as CREATE DATABASE does); false when it exists.
  bool create_database(const std::string& database);

  /// Answers a batch or an RPC whose text equals `sql` (later calls win).
  void on(std::string sql, Reply reply);
  /// Consulted before the scripts; nullopt passes on.
  void on_any(Handler handler);
  /// Requests so far, every connection, in arrival order.
  std::vector<Event> transcript() const;
  /// Only those of `kind`.
  std::vector<Event> events(Event::Kind kind) const;
  /// How many batches and RPCs of exactly the text `text` it was sent, every
  /// connection's: what a client's own questions cost is counted so.
  std::size_t received(std::string_view text) const;
  void clear_transcript();
  /// Open connections now.
  int open_connections() const;
  /// Sign-ins accepted so far (a failed login is not one).
  std::size_t logins() const;
  /// Closes every client connection (the listener stays).
  void drop_connections();

  /// Stops listening and closes every connection.
  void stop();

  struct Impl;

 private:
  explicit FakeTds(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zv::testing::fake_tds
