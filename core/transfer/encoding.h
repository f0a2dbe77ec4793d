#pragma once

// The five text encodings of export and import files: encoding UTF-8 text
// into a file's bytes (with the byte-order mark of the encoding) and decoding
// a file's bytes back into UTF-8, and the one-character CSV options.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/requests.h"
#include "core/result.h"

namespace zv::core::transfer {

/// The byte-order mark written at the start of a file: EF BB BF for
/// utf8-bom, FF FE for utf16le, nothing for the others.
std::string_view byte_order_mark(TextEncoding e);

/// A delimiter or quote option: one byte below 0x80, or the two characters
/// backslash and `t` for a tab. Anything else is invalid_input "The {name}
/// must be a single ASCII character.".
Result<char> csv_option_char(std::string_view value, std::string_view name);

/// A delimiter and quote pair a file can be read back with: different
/// characters, neither CR nor LF (invalid_input otherwise).
Status check_csv_pair(char delimiter, char quote);

/// Encodes UTF-8 text written in pieces of any size: a character cut at the
/// end of one piece is kept (at most three bytes) until the next. A character
/// the encoding cannot hold fails the whole piece with "`{c}` cannot be
/// written in {encoding}. Choose UTF-8."; invalid UTF-8 fails with "invalid
/// UTF-8 in export". Nothing of a failed piece is given out.
class TextEncoder {
 public:
  explicit TextEncoder(TextEncoding e) : encoding_(e) {}
  /// Appends the encoded bytes of `piece` to `out`; the error text on failure.
  Result<void> encode(std::string_view piece, std::string& out);
  /// True when a cut character is still held.
  bool pending() const { return !pending_.empty(); }

 private:
  TextEncoding encoding_;
  std::string pending_;
};

/// Decodes a file's bytes into UTF-8 in pieces of any size. utf8 and utf8-bom
/// read UTF-8, utf16le reads UTF-16 little-endian, windows1252 and latin1 both
/// read the WHATWG Windows-1252 table. A byte-order mark of the decoder's own
/// encoding at the very start is dropped; malformed sequences become U+FFFD.
/// Never fails.
class TextDecoder {
 public:
  explicit TextDecoder(TextEncoding e) : encoding_(e) {}
  /// Appends the decoded text of `bytes` to `out`.
  void decode(std::string_view bytes, std::string& out);
  /// Flushes what a cut sequence at the end of the input left (as U+FFFD).
  void finish(std::string& out);

 private:
  void decode_utf8(std::string& out, bool last);
  void decode_utf16(std::string& out, bool last);

  TextEncoding encoding_;
  std::string pending_;
  bool started_ = false;
};

/// Appends code point `cp` as UTF-8.
void append_utf8(std::string& out, char32_t cp);

}  // namespace zv::core::transfer
