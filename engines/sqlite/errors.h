#pragma once

// Library failures of the SQLite family as the one Error. The error-text
// classifier also serves the engines that receive SQLite errors over HTTP
// (libSQL, D1), so nothing here needs the SQLite library.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

}  // namespace zv::engines::sqlite
