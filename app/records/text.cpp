/*
 * Scans UTF-8 text by lead byte: one helper gives the length of the sequence at an offset, a
 * second decodes it, and a third tests the result for a control character. Cutting, checking and
 * cleaning all step through the text by that length, and has_control_chars and clean_text share
 * one rule for what a control character is. Malformed bytes are stepped over without an error.
 */
#include "app/records/text.h"

#include "core/text.h"

namespace zv::app {
namespace {

// Length of the UTF-8 sequence that starts with `b` (1 for a stray byte, so
// that scanning always moves forward).
std::size_t seq_len(unsigned char b) {
  if (b < 0x80) return 1;
  if ((b >> 5) == 0x6) return 2;
  if ((b >> 4) == 0xE) return 3;
  if ((b >> 3) == 0x1E) return 4;
  return 1;
}

// The mask leaves the lead byte's payload and each later byte adds six bits: C2 85 with len 2
// gives 0x02, then 0x85, a control character. The size check ends a sequence that the end of the
// text cuts short.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t len) {
  auto b = static_cast<unsigned char>(s[i]);
  if (len == 1) return b;
  char32_t c = b & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len && i + k < s.size(); ++k) {
    c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  }
  return c;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::string take_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) {
    i += seq_len(static_cast<unsigned char>(text[i]));
  }
  // A truncated last sequence can carry `i` past the end.
  if (i > text.size()) i = text.size();
  return std::string(text.substr(0, i));
}

bool has_control_chars(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = seq_len(static_cast<unsigned char>(text[i]));
    if (is_control(decode_at(text, i, len))) return true;
    i += len;
  }
  return false;
}

std::string clean_text(std::string_view text, std::size_t max_chars) {
  std::string_view trimmed = core::trim_unicode_space(text);
  std::string out;
  out.reserve(trimmed.size());
  std::size_t chars = 0;
  for (std::size_t i = 0; i < trimmed.size() && chars < max_chars;) {
    std::size_t len = seq_len(static_cast<unsigned char>(trimmed[i]));
    if (i + len > trimmed.size()) len = trimmed.size() - i;
    if (!is_control(decode_at(trimmed, i, len))) {
      out.append(trimmed.substr(i, len));
      // Only kept characters count, so "a", U+0001, "b" with a limit of 2 gives "ab".
      ++chars;
    }
    i += len;
  }
  return out;
}

void write_string_array(core::json::Writer& w, const std::vector<std::string>& list) {
  w.begin_array();
  for (const auto& s : list) w.string(s);
  w.end_array();
}

void write_strings(core::json::Writer& w, std::string_view key, const std::vector<std::string>& list) {
  w.key(key);
  write_string_array(w, list);
}

}  // namespace zv::app
