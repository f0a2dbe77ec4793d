/*
 * Decodes UTF-8 strictly, one sequence at a time, and builds counting, boundary search and
 * validation on that. One private decoder decides what is valid; the counting path turns each bad
 * byte into one replacement character, while the validator stops at the first.
 */
#include "store/internal/text.h"

namespace zv::store::internal {
namespace {

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The length of the valid sequence at i, or 0.
std::size_t sequence_length(std::string_view s, std::size_t i, char32_t* out) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    *out = b0;
    return 1;
  }
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (!is_continuation(b)) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past U+10FFFF. For example, E0 80 80 decodes to
  // 0, below the three-byte minimum 0x800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *out = cp;
  return len;
}

}  // namespace

// `i` must be below s.size(). A bad byte still moves it by one, so loops end.
char32_t next_char(std::string_view s, std::size_t& i) {
  char32_t cp = 0;
  const std::size_t len = sequence_length(s, i, &cp);
  if (len == 0) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return cp;
}

std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) next_char(s, i);
  return n;
}

std::size_t floor_char_boundary(std::string_view s, std::size_t n) {
  if (n >= s.size()) return s.size();
  // At most three continuation bytes belong to one character.
  std::size_t k = n;
  for (int steps = 0; k > 0 && steps < 3 && is_continuation(static_cast<unsigned char>(s[k]));
       ++steps) {
    --k;
  }
  // Still on a continuation byte means malformed text, and `n` is returned unchanged. In a lone
  // three-byte character, n = 2 steps back to 0.
  return is_continuation(static_cast<unsigned char>(s[k])) ? n : k;
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t len = sequence_length(s, i, &cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

}  // namespace zv::store::internal
