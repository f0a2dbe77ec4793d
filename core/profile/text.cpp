/*
 * Decodes UTF-8 one code point at a time and builds trimming, control detection and lossy
 * conversion on that decoder. Each decoding step moves the index forward, which is what ends the
 * loops.
 */
#include "core/profile/text.h"

#include "core/text.h"

namespace zv::core::ptext {

// `i` must be below s.size(), since the first byte is read without a check.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t len = 0;
  char32_t cp = 0;
  // The smallest value that needs this length. Bytes C0 AF decode to 0x2F, below 0x80, so they are
  // refused as overlong.
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return 0xFFFD;
  }
  if (i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return cp;
}

// `end` follows the last non-space code point, so inner spaces stay; all-space input gives an
// empty view.
std::string_view trim_unicode(std::string_view s) {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool found = false;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t at = i;
    const char32_t c = next_code_point(s, i);
    if (!is_unicode_space(c)) {
      if (!found) begin = at, found = true;
      end = i;
    }
  }
  return found ? s.substr(begin, end - begin) : std::string_view();
}

bool has_control(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (is_control_code_point(next_code_point(s, i))) return true;
  }
  return false;
}

std::string utf8_lossy(std::string_view bytes) {
  // Numbers, times and most names are ASCII: that run is copied whole.
  std::size_t i = core::ascii_prefix_length(bytes);
  if (i == bytes.size()) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  out.append(bytes.substr(0, i));
  while (i < bytes.size()) {
    const std::size_t at = i;
    const char32_t c = next_code_point(bytes, i);
    // A genuine U+FFFD takes three bytes, a decoding error just one.
    if (c == 0xFFFD && !(i - at == 3 && bytes.substr(at, 3) == "\xEF\xBF\xBD")) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(at, i - at));
    }
  }
  return out;
}


}  // namespace zv::core::ptext
