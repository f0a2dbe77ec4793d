#pragma once

// What both SQLite-over-HTTP transports hand back, whatever their wire: a
// statement's columns, its rows of owned SQLite values, and the change count.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/packed_rows.h"
#include "engines/sqlite/values.h"

namespace zv::engines::sqlite_http {

/// One SQLite value that owns its bytes (text or blob); `view` lends it to
/// the SQLite engine's value functions.
struct StoredValue {
  sqlite::SqliteValue::Type type = sqlite::SqliteValue::Type::null;
  std::int64_t integer = 0;
  double real = 0;
  std::string bytes;

  static StoredValue null() { return {}; }
  static StoredValue of_integer(std::int64_t i) {
    return {sqlite::SqliteValue::Type::integer, i, 0, {}};
  }
  static StoredValue of_real(double d) { return {sqlite::SqliteValue::Type::real, 0, d, {}}; }
  static StoredValue of_text(std::string s) {
    return {sqlite::SqliteValue::Type::text, 0, 0, std::move(s)};
  }
  static StoredValue of_blob(std::string b) {
    return {sqlite::SqliteValue::Type::blob, 0, 0, std::move(b)};
  }
  sqlite::SqliteValue view() const { return {type, integer, real, bytes}; }
  bool operator==(const StoredValue&) const = default;
};

/// Rows packed as an answer is read, instead of a heap block per value: each
/// value its type byte and its bytes (numbers 8 bytes, text and blobs with a
/// length), each row closed by an end byte. A large answer stays near its own
/// size and is read back a row at a time, in order.
class PackedValues {
 public:
  void add(const sqlite::SqliteValue& v);
  void end_row();
  /// Room for `bytes` of packed values (see PackedBuffer::reserve).
  void reserve(std::size_t bytes) { buf_.reserve(bytes); }
  /// Rows added and not yet read.
  std::size_t rows() const { return rows_ - read_rows_; }
  bool empty() const { return rows() == 0; }
  /// The next unread row into `out`; its text and blob values view this
  /// buffer until the next `release_read`. False when none is left.
  bool next_row(std::vector<sqlite::SqliteValue>& out);
  /// Gives back the memory of the rows already read, once they are most of it.
  void release_read() { buf_.release_read(); }
  /// The memory the packed rows hold.
  std::size_t bytes() const { return buf_.bytes(); }
  /// Per column, the type of its first non-null value; null where none came.
  const std::vector<sqlite::SqliteValue::Type>& first_types() const { return first_types_; }

 private:
  core::PackedBuffer buf_;
  std::size_t rows_ = 0;
  std::size_t read_rows_ = 0;
  std::size_t column_ = 0;
  std::vector<sqlite::SqliteValue::Type> first_types_;
};

struct ResultColumn {
  std::string name;
  /// Empty when the server names none (D1 never does).
  std::string declared_type;
  bool operator==(const ResultColumn&) const = default;
};

struct StatementResult {
  std::vector<ResultColumn> columns;
  std::vector<std::vector<StoredValue>> rows;
  /// The rows as read, when the caller asked to keep them packed (the
  /// editor's statements); `rows` is then empty.
  std::optional<PackedValues> packed;
  std::uint64_t affected_rows = 0;
  /// Set when a number in the rows may have lost digits on the way (D1 sends
  /// JavaScript numbers).
  bool numbers_rounded = false;
};

/// One statement of a planned change batch. An absent parameter is SQL NULL;
/// every present one is sent as text.
struct BatchStatement {
  std::optional<std::uint64_t> expected_rows;
  std::string sql;
  std::vector<std::optional<std::string>> params;
};

using Params = std::vector<std::optional<std::string>>;

}  // namespace zv::engines::sqlite_http
