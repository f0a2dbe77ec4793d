#pragma once

// Reads MongoDB shell literals (relaxed JSON with shell constructors and
// Extended JSON forms) into BSON values. Every failure is a `syntax` error
// whose position is the 1-based character (code point) of the fault.

#include <bson/bson.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/result.h"
#include "engines/mongodb/value.h"

namespace zv::engines::mongodb {

/// Containers (arrays, documents, constructor argument lists) that may enclose a value.
inline constexpr unsigned kMaxLiteralDepth = 100;
/// Characters of the user's text quoted inside an error message at most.
inline constexpr std::size_t kMaxQuotedChars = 200;

/// The `syntax` error `message` for the byte `offset` of `text` (clamped to its
/// end): its position counts the characters before the offset, plus one.
core::Error syntax_error_at(std::string_view text, std::size_t offset, std::string_view message);

/// The reading position over one borrowed text. Operations only move forward.
/// Not thread-safe; cheap to copy.
class LiteralCursor {
 public:
  explicit LiteralCursor(std::string_view text, std::size_t pos = 0) : text_(text), pos_(pos) {}

  std::string_view text() const { return text_; }
  std::size_t pos() const { return pos_; }
  bool at_end() const { return pos_ >= text_.size(); }

  /// Skips Unicode white space, `//` line comments and `/* */` block comments
  /// (an unclosed block comment runs to the end; that is not an error).
  void skip_blanks();
  /// Skips blanks, then consumes `c` when it comes next; false otherwise.
  bool eat_char(char c);
  /// The next character (a code point), without skipping blanks; nullopt at the end.
  std::optional<char32_t> next_char();
  /// Skips blanks, then reads a bare name (letters, digits, `_`, `$`, not
  /// starting with an ASCII digit); nullopt, with nothing consumed, when there is none.
  std::optional<std::string_view> read_name();
  /// Skips blanks, then reads one string quoted by `"`, `'` or a backtick.
  core::Result<std::string> read_quoted_string();
  /// Reads one value at `depth` enclosing containers.
  core::Result<Value> parse_value(unsigned depth);

  /// An error at the current position.
  core::Error error_here(std::string_view message) const {
    return syntax_error_at(text_, pos_, message);
  }

 private:
  friend class LiteralReader;
  std::string_view text_;
  std::size_t pos_;
};

/// Reads one value from the whole text; only blanks and comments may follow.
core::Result<Value> parse_literal(std::string_view text);

/// The document of a filter, projection, sort or document text: blank text is
/// an empty document; any value other than a document fails with "The {what}
/// must be an object such as { status: 'paid' }." (without a position).
core::Result<Document> parse_document_argument(std::string_view text, std::string_view what);

/// Milliseconds since the epoch of an ISO 8601 text: a date alone (midnight
/// UTC), a date-time with `T` or a space, with or without a zone (UTC when
/// none). nullopt when it does not read; that is not an error.
std::optional<std::int64_t> parse_iso_date(std::string_view text);

/// The scalar text of a constructor argument: a double as the shell writes
/// it, a string's content, an integer's digits, a decimal's text; nullopt for
/// every other value and for a missing one.
std::optional<std::string> scalar_to_string(const Value* value);

}  // namespace zv::engines::mongodb
