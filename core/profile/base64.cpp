/*
 * Turns bytes into Base64 text and back, with one encoder and one group decoder shared by the
 * padded standard form and the unpadded URL form. Three bytes are gathered into a 24-bit number
 * and cut into four 6-bit indexes of the alphabet; decoding puts the indexes back together and
 * takes the bytes out. The two public decoders differ in how they check the length and "=" before
 * they hand over the groups.
 */
#include "core/profile/base64.h"

#include <cstdint>

namespace zv::core {
namespace {

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view in, std::string_view alphabet, bool pad) {
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  // Without padding this is an upper bound.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t v = (static_cast<unsigned char>(in[i]) << 16) |
                            (static_cast<unsigned char>(in[i + 1]) << 8) |
                            static_cast<unsigned char>(in[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const std::size_t rest = in.size() - i;
  if (rest == 1) {
    const std::uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    const std::uint32_t v =
        (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

int value_of(char c, std::string_view alphabet) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  // The alphabets differ only in their last two characters, so the ranges above serve both.
  if (c == alphabet[62]) return 62;
  if (c == alphabet[63]) return 63;
  return -1;
}

// Appends the bytes of one group of two to four characters ("=" is not one
// of them); false when a character is outside `alphabet` or the bits past the
// last byte are not zero.
bool decode_group(std::string_view group, std::string_view alphabet, std::string& out) {
  std::uint32_t n = 0;
  for (std::size_t k = 0; k < group.size(); ++k) {
    const int v = value_of(group[k], alphabet);
    if (v < 0) return false;
    n |= static_cast<std::uint32_t>(v) << (18 - 6 * k);
  }
  // Two characters carry 12 bits for one byte, so the last four must be zero: "Zg" gives 0x660000
  // and passes as 'f', "Zh" gives 0x661000 and is refused.
  if (group.size() == 2 && (n & 0xFFFF) != 0) return false;  // stray bits
  if (group.size() == 3 && (n & 0xFF) != 0) return false;
  out += static_cast<char>((n >> 16) & 0xFF);
  if (group.size() > 2) out += static_cast<char>((n >> 8) & 0xFF);
  if (group.size() > 3) out += static_cast<char>(n & 0xFF);
  return true;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStd, true); }
std::string base64url_encode_nopad(std::string_view bytes) { return encode(bytes, kUrl, false); }

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const std::string_view group = text.substr(i, 4);
    // "=" ends only the last group, once or twice.
    std::size_t pads = 0;
    // Stopping at two leaves at least two characters in the group; a third "=" stays in it and is
    // refused as outside the alphabet.
    if (i + 4 == text.size())
      while (pads < 2 && group[3 - pads] == '=') ++pads;
    if (!decode_group(group.substr(0, 4 - pads), kStd, out)) return std::nullopt;
  }
  return out;
}

std::optional<std::string> base64url_decode_nopad(std::string_view text) {
  // One leftover character holds six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    if (!decode_group(text.substr(i, 4), kUrl, out)) return std::nullopt;
  }
  return out;
}

}  // namespace zv::core
