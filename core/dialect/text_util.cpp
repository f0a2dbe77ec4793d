/*
 * Provides the byte-level text helpers that the dialect code builds on: trimming, ASCII case
 * folding, format checks, replacement and UTF-8 decoding. They keep no state. Case folding touches
 * only A to Z, so the result does not depend on the locale and other UTF-8 bytes stay as they are.
 */
#include "core/dialect/text_util.h"

namespace zv::core {

namespace {
bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
}  // namespace

// Returns a view into the caller's text, which must outlive it.
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool is_plain_number(std::string_view v) {
  std::size_t i = 0;
  if (i < v.size() && (v[i] == '-' || v[i] == '+')) ++i;
  const std::size_t whole = i;
  while (i < v.size() && is_ascii_digit(v[i])) ++i;
  bool digits = i > whole;
  if (i < v.size() && v[i] == '.') {
    const std::size_t frac = ++i;
    while (i < v.size() && is_ascii_digit(v[i])) ++i;
    digits = digits || i > frac;
  }
  // Digits on either side of the point are enough: "5." and ".5" pass, "." and "+" do not.
  if (!digits) return false;
  if (i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
    ++i;
    if (i < v.size() && (v[i] == '-' || v[i] == '+')) ++i;
    const std::size_t exponent = i;
    while (i < v.size() && is_ascii_digit(v[i])) ++i;
    if (i == exponent) return false;
  }
  return i == v.size();
}

bool is_uuid_text(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!is_ascii_digit(c) && !((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// The search resumes after each match in the source, so inserted text is never searched again and
// doubling a quote ends. The from text must not be empty, since pos would then stop advancing.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

// Needs pos below the size on entry and always moves it forward, so loops over a name end. For the
// bytes C3 A9, the lead gives 3, then 3 shifted by 6 plus 0x29 is 0xE9, and pos moves by 2.
char32_t next_char(std::string_view s, std::size_t& pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  std::size_t len = 0;
  char32_t c = 0;
  if (b0 < 0x80) {
    ++pos;
    return b0;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    c = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    c = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    c = b0 & 0x07;
  } else {
    ++pos;
    return 0xDC00 + b0;  // a lone surrogate stands for an undecodable byte
  }
  if (pos + len > s.size()) {
    ++pos;
    return 0xDC00 + b0;
  }
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) {
      // Only the lead byte is consumed, so decoding resumes at the next byte and a valid character
      // there is not lost.
      ++pos;
      return 0xDC00 + b0;
    }
    c = (c << 6) | (b & 0x3F);
  }
  pos += len;
  return c;
}

}  // namespace zv::core
