/*
 * Answers small questions about text and makes converted copies of it: lower-cased, escaped, or
 * cut for quoting in messages. Two decoders serve different needs. next_char steps through text of
 * any quality and feeds the space and control character checks; utf8_sequence_length is strict,
 * and message_excerpt relies on it for valid output. Nothing is kept between calls but one ICU
 * case map per thread, used by unicode_lower.
 */
#include "core/text.h"

#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

namespace zv::core {
namespace {

// Neither white space nor a control character, so a malformed byte is kept by trimming and not
// reported by has_control_char.
constexpr char32_t kBadChar = 0xFFFD;

// Lets unique_ptr close a thread's map when that thread ends.
struct CaseMapClose {
  void operator()(UCaseMap* m) const { ucasemap_close(m); }
};


// Decodes one character at `i` and advances past it. A malformed sequence
// counts as one replacement character for one byte.
char32_t next_char(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  // The lead byte tells the length; 0 marks a continuation byte (0x80 to 0xBF), which cannot start
  // a character. The size test that follows keeps the later reads inside the text.
  std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  if (len == 0 || b > 0xF4 || i + len > s.size()) {
    ++i;
    return kBadChar;
  }
  // Keeps the payload bits of the lead byte: for C2 A0, 0xC2 & 0x1F is 2, and 2 << 6 | 0x20 gives
  // U+00A0.
  char32_t c = b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) {
      // Steps over the lead byte alone, so the bytes after it are decoded afresh on the next call.
      ++i;
      return kBadChar;
    }
    c = (c << 6) | (cb & 0x3F);
  }
  i += len;
  return c;
}

bool has_label(std::span<const std::string> labels, std::span<const std::string_view> wanted) {
  return std::any_of(labels.begin(), labels.end(), [&](const std::string& l) {
    return std::find(wanted.begin(), wanted.end(), std::string_view(l)) != wanted.end();
  });
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// One forward pass: `begin` is set at the first non-space character and `end` moves past each one
// found, so inner spaces stay. The result is a view into the caller's bytes and must not outlive
// them.
std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the last non-space character
  std::size_t i = 0;
  bool seen = false;
  while (i < text.size()) {
    std::size_t at = i;
    char32_t c = next_char(text, i);
    if (is_unicode_space(c)) continue;
    if (!seen) {
      begin = at;
      seen = true;
    }
    end = i;
  }
  return seen ? text.substr(begin, end - begin) : std::string_view();
}

bool has_encrypted_key_label(std::span<const std::string> labels) {
  static constexpr std::string_view kWanted[] = {"ENCRYPTED PRIVATE KEY"};
  return has_label(labels, kWanted);
}

bool has_private_key_label(std::span<const std::string> labels) {
  static constexpr std::string_view kWanted[] = {"RSA PRIVATE KEY", "EC PRIVATE KEY", "PRIVATE KEY"};
  return has_label(labels, kWanted);
}

bool any_non_blank(std::span<const std::optional<std::string>> texts) {
  return std::any_of(texts.begin(), texts.end(), [](const std::optional<std::string>& t) {
    return t && !trim_unicode_space(*t).empty();
  });
}

bool starts_with_any(std::span<const std::string_view> prefixes, std::string_view text) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](std::string_view p) { return text.starts_with(p); });
}

std::string strip_hyphens(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '-') out.push_back(c);
  }
  return out;
}

bool has_control_char(std::string_view a, std::string_view b) {
  // Decodes the two texts apart, so no sequence runs over from `a` into `b`.
  for (std::string_view s : {a, b}) {
    std::size_t i = 0;
    while (i < s.size()) {
      if (is_control(next_char(s, i))) return true;
    }
  }
  return false;
}

bool has_non_hex_digit(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    return !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
  });
}

std::size_t utf8_sequence_length(std::string_view t) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(t[i]); };
  if (t.empty()) return 0;
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  std::size_t n = 0;
  // Bounds for the second byte only, narrowed below to shut out overlong forms (E0, F0),
  // surrogates (ED) and values above U+10FFFF (F4). ED A0 80 fails because A0 is above 9F.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (t.size() < n || b(1) < lo || b(1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i)
    if ((b(i) & 0xC0) != 0x80) return 0;
  return n;
}


std::string message_excerpt(std::string_view text, std::size_t max_chars) {
  std::string out;
  out.reserve(std::min(text.size(), max_chars * 4) + 3);
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size();) {
    // Tested only while text is left, so a text of exactly `max_chars` characters gets no
    // ellipsis: "abc" with 3 ends the loop, "abcd" returns here at the d.
    if (chars == max_chars) return out + "\u2026";
    const std::size_t n = utf8_sequence_length(text.substr(i));
    if (n == 0 || text[i] == '\0') {
      // A peer's stray byte or NUL stands as the replacement character.
      out += "\uFFFD";
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
    ++chars;
  }
  return out;
}

std::string unicode_lower(std::string_view text) {
  bool ascii = std::all_of(text.begin(), text.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // ASCII has no growing or context-dependent mappings, so ICU is not needed.
  if (ascii) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  // One map per thread: opening one per comparison would cost more than the
  // mapping itself, and a map must not be shared between threads.
  thread_local std::unique_ptr<UCaseMap, CaseMapClose> map(ucasemap_open("", 0, &status));
  if (!map) return std::string(text);
  // Lower-casing can grow a character (U+0130 to two characters): try a
  // little headroom first, then the size ICU asks for.
  std::string out(text.size() + text.size() / 2 + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    // ICU does nothing when handed a failed status, so the second attempt needs it reset.
    status = U_ZERO_ERROR;
    int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                     text.data(), static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow `n` is the full length needed. A result that then fills the buffer exactly
      // draws a missing-terminator warning, which U_FAILURE does not count.
      out.assign(static_cast<std::size_t>(n), '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::string(text);
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::string(text);
}

std::string percent_encode(std::string_view text, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // A NUL is escaped even if `keep` holds one. The loop works by byte, so é becomes %C3%A9.
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       (c != 0 && keep.find(static_cast<char>(c)) != std::string_view::npos);
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::size_t ascii_prefix_length(std::string_view text) {
  std::size_t i = 0;
  while (i + 8 <= text.size()) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + i, 8);
    // The mask tests the top bit of all eight bytes at once, whatever the byte order. The byte
    // loop below then finds the exact spot: with 0x80 as the eighth byte this breaks at 0, and the
    // walk ends at 7.
    if (word & 0x8080808080808080ULL) break;
    i += 8;
  }
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  return i;
}

}  // namespace zv::core
