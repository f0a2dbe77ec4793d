/*
 * Converts text between UTF-8 and the bytes of a file, in pieces of any size. Strict reading of
 * UTF-8 goes through next_utf8, whose three outcomes steer both classes: ok moves on, cut leaves
 * the tail in pending_ for the next call, and invalid fails the encoder but gives U+FFFD in the
 * decoder. Both keep state between calls, so one object serves one stream, its pieces must come in
 * order, and a decoder needs finish after the last. kWin1252High serves both directions: indexed
 * by byte to decode, searched by code point to encode.
 */
#include "core/transfer/encoding.h"

#include <array>

#include <fmt/format.h>

#include "core/text.h"

namespace zv::core::transfer {

namespace {

// WHATWG Windows-1252: the bytes 0x80-0x9F; every other byte is its own code point.
constexpr std::array<char16_t, 32> kWin1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

constexpr char32_t kReplacement = 0xFFFD;

// `cut` means the bytes so far are valid but the character needs more; `len` is left unset then,
// so callers work out the tail's length themselves.
enum class Step : std::uint8_t { ok, cut, invalid };

// One strict UTF-8 character at the start of `s`.
Step next_utf8(std::string_view s, char32_t& cp, std::size_t& len) {
  // The caller must pass at least one byte, since s[0] is read unchecked. On invalid, `len` is how
  // many bytes to skip, at least one.
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    cp = b0;
    len = 1;
    return Step::ok;
  }
  std::size_t need = 0;
  char32_t min = 0;
  // C0 and C1 could only start overlong forms, 80 to BF are continuation bytes, and F5 upward
  // would pass U+10FFFF; these all fall to the last branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    len = 1;
    return Step::invalid;
  }
  for (std::size_t i = 1; i < need; ++i) {
    if (i >= s.size()) return Step::cut;
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) {
      // The offending byte is not skipped, as it may start a character: in E2 82 41, `len` is 2
      // and the 41 is read next as `A`.
      len = i;
      return Step::invalid;
    }
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
    // Refuse overlong, surrogate and out-of-range forms as soon as they show.
    if (i == 1 && need == 3 && ((b0 == 0xE0 && b < 0xA0) || (b0 == 0xED && b > 0x9F))) {
      // Only the lead byte is given up, so the rest is judged afresh: the surrogate ED A0 80 makes
      // three invalid steps of one byte.
      len = 1;
      return Step::invalid;
    }
    if (i == 1 && need == 4 && ((b0 == 0xF0 && b < 0x90) || (b0 == 0xF4 && b > 0x8F))) {
      len = 1;
      return Step::invalid;
    }
  }
  if (cp < min) {
    len = need;
    return Step::invalid;
  }
  len = need;
  return Step::ok;
}

// The reverse of the table, by linear search, or -1 when no byte exists. U+20AC is entry 0 and
// gives 0x80; U+0080 is not in the table and gives -1.
int win1252_byte(char32_t cp) {
  if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<int>(cp);
  for (std::size_t i = 0; i < kWin1252High.size(); ++i) {
    if (kWin1252High[i] == cp) return static_cast<int>(0x80 + i);
  }
  return -1;
}

}  // namespace

// Does not check `cp`: surrogates and values above U+10FFFF must be kept out by the caller, as
// decode_utf16 does by replacing lone surrogates first.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string_view byte_order_mark(TextEncoding e) {
  switch (e) {
    case TextEncoding::utf8_bom: return "\xEF\xBB\xBF";
    case TextEncoding::utf16le: return "\xFF\xFE";
    default: return {};
  }
}

Result<char> csv_option_char(std::string_view value, std::string_view name) {
  // The size is counted in bytes, so a non-ASCII letter, two bytes or more in UTF-8, is refused,
  // and so is an empty value. A real tab character passes here.
  if (value.size() == 1 && static_cast<unsigned char>(value[0]) < 0x80) return value[0];
  if (value == "\\t") return '\t';
  return Error::invalid_input(fmt::format("The {} must be a single ASCII character.", name));
}

Status check_csv_pair(char delimiter, char quote) {
  // Such files cannot be read back: a field would end at its own quote, or a
  // record at every field.
  if (delimiter == quote) return Error::invalid_input("The delimiter and the quote must be different characters.");
  if (delimiter == '\r' || delimiter == '\n' || quote == '\r' || quote == '\n') {
    return Error::invalid_input("The delimiter and the quote cannot be line breaks.");
  }
  return ok();
}

Result<void> TextEncoder::encode(std::string_view piece, std::string& out) {
  std::string_view text = piece;
  std::string joined;
  // The held bytes must come first to complete their character. `text` then views `joined`, which
  // has to live until the end of the call.
  if (!pending_.empty()) {
    joined = pending_;
    joined.append(piece);
    text = joined;
  }
  const bool plain = encoding_ == TextEncoding::utf8 || encoding_ == TextEncoding::utf8_bom;
  std::string encoded;
  // Twice the input is enough even for UTF-16: one byte of ASCII becomes two, and a four-byte
  // character stays four.
  if (!plain) encoded.reserve(text.size() * 2);
  std::size_t i = 0;
  while (i < text.size()) {
    if (plain) {
      // UTF-8 is written as it is, so runs of ASCII need no decoding.
      i += core::ascii_prefix_length(text.substr(i));
      if (i == text.size()) break;
    }
    char32_t cp = 0;
    std::size_t len = 0;
    const Step step = next_utf8(text.substr(i), cp, len);
    if (step == Step::cut) break;
    // Returning before `out` and pending_ are touched is what keeps a failed piece from being
    // written in part.
    if (step == Step::invalid) return Error::invalid_input("invalid UTF-8 in export");
    if (!plain) {
      if (encoding_ == TextEncoding::utf16le) {
        auto unit = [&encoded](char32_t u) {
          encoded.push_back(static_cast<char>(u & 0xFF));
          encoded.push_back(static_cast<char>((u >> 8) & 0xFF));
        };
        if (cp >= 0x10000) {
          // U+1F600 leaves v = 0xF600, which splits into D83D and DE00, written low byte first as
          // 3D D8 00 DE.
          const char32_t v = cp - 0x10000;
          unit(0xD800 + (v >> 10));
          unit(0xDC00 + (v & 0x3FF));
        } else {
          unit(cp);
        }
      } else {
        const bool latin1 = encoding_ == TextEncoding::latin1;
        const int b = latin1 ? (cp <= 0xFF ? static_cast<int>(cp) : -1) : win1252_byte(cp);
        if (b < 0) {
          return Error::invalid_input(fmt::format("`{}` cannot be written in {}. Choose UTF-8.",
                                                  text.substr(i, len),
                                                  latin1 ? "Latin-1" : "Windows-1252"));
        }
        encoded.push_back(static_cast<char>(b));
      }
    }
    i += len;
  }
  if (plain) {
    out.append(text.substr(0, i));
  } else {
    out.append(encoded);
  }
  // `i` stands at the start of a cut character or at the end, so this holds the unread tail or
  // becomes empty.
  pending_.assign(text.substr(i));
  return {};
}

void TextDecoder::decode(std::string_view bytes, std::string& out) {
  pending_.append(bytes);
  if (encoding_ == TextEncoding::utf16le) {
    decode_utf16(out, false);
  } else if (encoding_ == TextEncoding::windows1252 || encoding_ == TextEncoding::latin1) {
    // One byte is one character here, so nothing can be cut and pending_ is emptied on every call.
    for (char c : pending_) {
      const auto b = static_cast<unsigned char>(c);
      append_utf8(out, b >= 0x80 && b <= 0x9F ? char32_t(kWin1252High[b - 0x80]) : char32_t(b));
    }
    pending_.clear();
  } else {
    decode_utf8(out, false);
  }
}

void TextDecoder::finish(std::string& out) {
  if (encoding_ == TextEncoding::utf16le) {
    decode_utf16(out, true);
  } else {
    // For the single-byte encodings pending_ is already empty, and this call adds nothing.
    decode_utf8(out, true);
  }
}

void TextDecoder::decode_utf8(std::string& out, bool last) {
  std::string_view s = pending_;
  if (!started_) {
    // Waits while the input could still turn out to be a byte-order mark: EF BB is held, whereas
    // E2 cannot start one and is decoded at once.
    if (s.size() < 3 && !last && std::string_view("\xEF\xBB\xBF").starts_with(s)) return;
    started_ = true;
    if (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
  }
  std::size_t i = 0;
  // Start of the valid run not yet copied; text is appended in runs, broken only at a malformed or
  // cut sequence.
  std::size_t plain_from = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp = 0;
    std::size_t len = 0;
    const Step step = next_utf8(s.substr(i), cp, len);
    if (step == Step::ok) {
      i += len;
      continue;
    }
    out.append(s.substr(plain_from, i - plain_from));
    if (step == Step::cut && !last) {
      // `s` views pending_, so the tail is copied out before pending_ is overwritten.
      std::string rest(s.substr(i));
      pending_ = std::move(rest);
      return;
    }
    append_utf8(out, kReplacement);
    // At the end of input a cut tail becomes a single U+FFFD, however many bytes it has: E2 82
    // gives one.
    i += step == Step::cut ? s.size() - i : len;
    plain_from = i;
  }
  out.append(s.substr(plain_from));
  pending_.clear();
}

void TextDecoder::decode_utf16(std::string& out, bool last) {
  std::string_view s = pending_;
  if (!started_) {
    if (s.size() < 2 && !last) return;
    started_ = true;
    if (s.starts_with("\xFF\xFE")) s.remove_prefix(2);
  }
  std::size_t i = 0;
  auto unit_at = [&s](std::size_t at) {
    return static_cast<char32_t>(static_cast<unsigned char>(s[at]) |
                                 (static_cast<unsigned char>(s[at + 1]) << 8));
  };
  while (i + 1 < s.size()) {
    const char32_t u = unit_at(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      // The low half has not fully arrived. Up to three bytes wait for the next piece; at the end
      // the high half alone becomes U+FFFD.
      if (i + 3 >= s.size()) {
        if (!last) break;
        append_utf8(out, kReplacement);
        i += 2;
        continue;
      }
      const char32_t lo = unit_at(i + 2);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        // D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        i += 4;
      } else {
        append_utf8(out, kReplacement);
        // Only the unpaired high half is skipped; the unit after it is read again on its own.
        i += 2;
      }
      continue;
    }
    append_utf8(out, u >= 0xDC00 && u <= 0xDFFF ? kReplacement : u);
    i += 2;
  }
  // An odd last byte is half a unit and can no longer be completed.
  if (last && i < s.size()) {
    append_utf8(out, kReplacement);
    i = s.size();
  }
  std::string rest(s.substr(i));
  pending_ = std::move(rest);
}

}  // namespace zv::core::transfer
