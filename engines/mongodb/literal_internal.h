#pragma once

// Pieces of the literal parser shared between its two source files.

#include <cstddef>
#include <string>
#include <string_view>

#include "engines/mongodb/literal.h"

namespace zv::engines::mongodb::internal {

struct Decoded {
  char32_t cp;
  std::size_t len;
};
/// One UTF-8 character at `pos` (< text.size()). A byte that starts no valid
/// sequence counts as one character of its own (U+FFFD), so that every text
/// can be walked and counted.
Decoded decode_utf8(std::string_view text, std::size_t pos);
void append_utf8(std::string& out, char32_t cp);

/// At most `kMaxQuotedChars` characters of `text`, then "…" when cut.
std::string quote_excerpt(std::string_view text);

/// A value that begins with a name: keywords, `new`, `A.b`, constructor calls.
core::Result<Value> parse_named_value(LiteralCursor& cur, unsigned depth);

/// The Extended JSON forms ({ $oid: … } and the rest): the converted value, the
/// document itself when it is no such form, or the error at `brace` (the byte
/// offset of its `{`).
core::Result<Value> extended_json_check(Document doc, std::size_t field_count,
                                        std::string_view text, std::size_t brace);

}  // namespace zv::engines::mongodb::internal
