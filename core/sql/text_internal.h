#pragma once

// Small byte and character helpers shared by the readers of query text.
// Not part of the library's interface.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zv::core::sql_internal {

inline bool is_ascii_ws(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}
inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_hex_digit(char c) {
  return is_digit(static_cast<unsigned char>(c)) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}
/// The value of a hexadecimal digit; `c` must be one.
inline int hex_digit_value(char c) {
  return is_digit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10;
}
inline char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

inline std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_upper(c);
  return out;
}
inline std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

/// ASCII case-insensitive equality; `upper_word` must already be in capitals.
inline bool iequals(std::string_view s, std::string_view upper_word) {
  if (s.size() != upper_word.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (ascii_upper(s[i]) != upper_word[i]) return false;
  return true;
}

inline bool icontains(std::string_view hay, std::string_view upper_needle) {
  if (upper_needle.size() > hay.size()) return false;
  for (std::size_t i = 0; i + upper_needle.size() <= hay.size(); ++i)
    if (iequals(hay.substr(i, upper_needle.size()), upper_needle)) return true;
  return false;
}

/// Length in bytes of the Unicode white-space character (White_Space
/// property) that starts at `i`, or 0.
inline std::size_t ws_len_at(std::string_view s, std::size_t i) {
  if (i >= s.size()) return 0;
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return (is_ascii_ws(c) || c == 0x0B) ? 1 : 0;
  if (c == 0xC2 && i + 1 < s.size() && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2;
  if (i + 2 >= s.size()) return 0;
  unsigned c1 = b(i + 1), c2 = b(i + 2);
  if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;
  if (c == 0xE2 && c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF))
    return 3;
  if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;
  if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;
  return 0;
}

/// Length of the Unicode white-space character that ends just before `i`, or 0.
inline std::size_t ws_len_before(std::string_view s, std::size_t i) {
  for (std::size_t n = 1; n <= 3 && n <= i; ++n)
    if (ws_len_at(s, i - n) == n) return n;
  return 0;
}

inline std::string_view trim_unicode(std::string_view s) {
  std::size_t a = 0, b = s.size();
  while (a < b) {
    std::size_t n = ws_len_at(s, a);
    if (n == 0) break;
    a += n;
  }
  while (b > a) {
    std::size_t n = ws_len_before(s, b);
    if (n == 0 || b - n < a) break;
    b -= n;
  }
  return s.substr(a, b - a);
}

inline bool all_unicode_ws(std::string_view s) { return trim_unicode(s).empty(); }

/// First occurrence of `needle` at or after `from`, in time linear in the text
/// even for long needles (KMP), so that a crafted tag cannot make a scan quadratic.
std::size_t find_linear(std::string_view hay, std::string_view needle, std::size_t from);

}  // namespace zv::core::sql_internal

namespace zv::core::sql_internal {
/// True when the bytes [start, end) stand alone on their line: only white space
/// before them on the line, and after them only white space or a "--" comment.
bool alone_on_line(std::string_view text, std::size_t start, std::size_t end);
}  // namespace zv::core::sql_internal
