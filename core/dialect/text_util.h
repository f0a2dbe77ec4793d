#pragma once

// Small ASCII and UTF-8 helpers shared by the dialect sources. Not part of the
// library's interface.

#include <cstddef>
#include <string>
#include <string_view>

namespace zv::core {

std::string_view trim_ascii(std::string_view s);
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);

/// A decimal number as every language writes one bare: an optional sign,
/// digits with an optional point and fraction, an optional exponent.
bool is_plain_number(std::string_view s);
/// Text in the 8-4-4-4-12 hexadecimal form of a UUID.
bool is_uuid_text(std::string_view s);

/// Every occurrence of `from` (non-empty) replaced by `to`.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

/// Decodes the character at `pos` and advances `pos` past it. A byte that does
/// not start a valid UTF-8 sequence counts as one character of its own value
/// (never white space, never a letter).
char32_t next_char(std::string_view s, std::size_t& pos);

inline bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_lower(char32_t c) { return c >= 'a' && c <= 'z'; }
inline bool is_ascii_upper(char32_t c) { return c >= 'A' && c <= 'Z'; }
inline bool is_ascii_letter(char32_t c) { return is_ascii_lower(c) || is_ascii_upper(c); }

}  // namespace zv::core
