#pragma once

// The SQLite family's boundary on the data side: SQLite values as cells and
// catalog texts, declared types as column flags. The value functions also
// serve the engines that receive SQLite values over HTTP (libSQL, D1), so
// nothing here needs the SQLite library.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/cell.h"
#include "core/query_result.h"

namespace zv::engines::sqlite {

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

/// Appends the compact JSON of `sqlite_value_to_cell(value, ...)` to `out`,
/// byte for byte, and returns what `approx_json_bytes` gives for that cell.
/// Numbers and valid text are written without making the cell. Never fails.
std::size_t append_sqlite_cell_json(std::string& out, const SqliteValue& value,
                                    std::string_view declared_type,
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
