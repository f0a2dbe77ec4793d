#pragma once

// The SQLite family's boundary on the data side: SQLite values as cells and
// catalog texts, declared types as column flags, and library failures as the
// one Error. The value and error-text functions also serve the engines that
// receive SQLite values over HTTP (libSQL, D1), so nothing here needs the
// SQLite library.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/cell.h"
#include "core/error.h"

namespace zv::engines::sqlite {

/// A failure as the library (or our binding to it) reports it.
struct LibraryError {
  enum class Type : std::uint8_t {
    /// A result code with the connection's text.
    failure,
    /// A generic compile error for which SQLite reported a byte offset.
    positioned,
    /// A failure of the binding layer with a message of its own.
    binding,
  };
  Type type = Type::failure;
  /// The extended result code (failure only).
  int extended_code = 0;
  /// SQLite's own words, or the binding's message.
  std::string message;
  /// positioned: a short piece of the statement around the fault, never the
  /// whole text, and the fault's place in UTF-16 code units of the statement.
  std::string excerpt;
  std::uint32_t offset = 0;
};

/// The one mapping of library failures to Error (kind, code, action; the
/// message masked). A positioned error carries `position`.
core::Error convert_sqlite_error(const LibraryError& error);

/// Kind and advice for a bare SQLite error text (what HTTP engines receive).
std::pair<core::ErrorKind, std::optional<std::string>> classify_sqlite_error(std::string_view text);

/// True when the declared type names a number (INT, REAL, FLOA, DOUB, NUM or
/// DEC anywhere, any case); false for the empty type.
bool is_numeric_decltype(std::string_view declared_type);

/// One value of a result column as the library hands it over. `bytes` is only
/// borrowed: it must outlive the conversion.
struct SqliteValue {
  enum class Type : std::uint8_t { null, integer, real, text, blob };
  Type type = Type::null;
  std::int64_t integer = 0;
  double real = 0;
  std::string_view bytes;
};

/// The grid cell of a value: numbers as text (an integral REAL keeps one
/// decimal), text masked to valid UTF-8 and cut to `text_limit` bytes, a JSON
/// cell for a column declared exactly JSON or JSONB, a blob's length and the
/// hex of its first `binary_head` bytes. No limit keeps everything. Never fails.
core::Cell sqlite_value_to_cell(const SqliteValue& value, std::string_view declared_type,
                                std::optional<std::size_t> text_limit,
                                std::optional<std::size_t> binary_head);

/// The catalog text of a value: nullopt for NULL, the shortest decimal for a
/// REAL (2.0 gives 2), bytes as UTF-8 with invalid sequences replaced.
std::optional<std::string> sqlite_value_text(const SqliteValue& value);

/// The shortest decimal that reads back as `x`, never in exponent form.
std::string real_text(double x);
/// `real_text`, except that an integral value below 1e15 keeps one decimal ("3.0").
std::string real_cell_text(double x);
/// `bytes` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string valid_utf8(std::string_view bytes);

}  // namespace zv::engines::sqlite
