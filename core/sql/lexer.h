#pragma once

// The one lexer behind every reader of query text. It knows no keywords: a
// keyword is a Word like any other, and every decision is left to the readers.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/engine.h"

namespace zv::core {

/// What a token is. The numeric values are fixed: readers compare kinds by
/// value, and a significant token is one whose kind is 2 or more.
enum class TokenKind : std::uint8_t {
  Whitespace = 0,
  Comment = 1,
  Word = 2,
  QuotedIdent = 3,
  StringLiteral = 4,
  Number = 5,
  Parameter = 6,
  Semicolon = 7,
  OpenParen = 8,
  CloseParen = 9,
  Symbol = 10,
};

/// One token: the bytes [start, end) of the text it was read from.
struct Token {
  std::size_t start = 0;
  std::size_t end = 0;
  TokenKind kind = TokenKind::Symbol;

  bool operator==(const Token&) const = default;
};

/// True for Word and every kind after it (not white space, not a comment).
inline bool is_significant(TokenKind k) { return static_cast<std::uint8_t>(k) >= 2; }
inline bool is_significant(const Token& t) { return is_significant(t.kind); }

/// The token's text within `text`, the text it was read from.
inline std::string_view token_text(std::string_view text, const Token& t) {
  return text.substr(t.start, t.end - t.start);
}

/// Reads `text` into tokens that cover it completely and in order: contiguous,
/// none empty, rejoining to the input. On valid UTF-8 every boundary is a
/// character boundary. Never fails: unterminated strings, quoted identifiers and
/// comments run to the end and keep their kind. One pass, linear in the text.
/// An empty text gives an empty list. Safe from any thread.
std::vector<Token> tokenize_sql(std::string_view text, SqlFlavor flavor);

/// How the plain string literals ('...', and MySQL's "...") treat a
/// backslash: as the language does by default, or as a server setting can
/// make it (MySQL's NO_BACKSLASH_ESCAPES, PostgreSQL's
/// standard_conforming_strings = off).
enum class PlainStringEscapes : std::uint8_t { language, backslash, doubling };

/// `tokenize_sql` with the plain strings read as `escapes` says.
std::vector<Token> tokenize_sql(std::string_view text, SqlFlavor flavor,
                                PlainStringEscapes escapes);

/// The other reading of plain strings that a server setting can switch the
/// language to (mysql: doubling; postgres, vertica: backslash); nullopt for
/// a language without such a setting.
std::optional<PlainStringEscapes> switched_plain_string_escapes(SqlFlavor flavor);

/// True when `text` splits into the same tokens under the language's reading
/// of plain strings and under the one a server setting can switch it to, so
/// that the server reads its strings as they were checked here. In `mysql`
/// also every version comment ("/*!50700 ... */") must end at the same place
/// whether the server runs its body (as the tokens read it) or skips it as a
/// version it has not reached.
bool reads_alike_under_either_escaping(std::string_view text, SqlFlavor flavor);

/// +1 for "(", "[" and "{", -1 for ")", "]" and "}", 0 for every other token.
int bracket_depth_delta(std::string_view text, const Token& token);

/// The end of a BigQuery string whose opening quote stands `prefix` (0 to 2)
/// bytes after `start`: triple-quoted or backslash style.
std::size_t scan_string_literal(std::string_view text, std::size_t start, std::size_t prefix);

}  // namespace zv::core
