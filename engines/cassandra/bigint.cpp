/*
 * Converts between decimal text, 64-bit integers and big-endian two's-complement bytes. The
 * decimal conversions work on a magnitude held least significant part first and treat the sign
 * separately: negative bytes are negated before their digits are built, and a negative number's
 * bytes are negated after they are built. Both producers of bytes finish in shortest, so equal
 * values give equal bytes.
 */
#include "engines/cassandra/bigint.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace zv::engines::cassandra {

namespace {

// Magnitude limbs, least significant first, base 10^9.
constexpr std::uint32_t kBase = 1'000'000'000;

bool negative_of(std::string_view bytes) {
  return !bytes.empty() && (static_cast<unsigned char>(bytes[0]) & 0x80) != 0;
}

// Two's-complement negation of big-endian bytes in place.
void negate(std::vector<std::uint8_t>& b) {
  unsigned carry = 1;
  for (std::size_t i = b.size(); i-- > 0;) {
    // The cast comes before the addition because ~ works on int; without it the high bits would
    // end up in the carry.
    unsigned v = static_cast<std::uint8_t>(~b[i]) + carry;
    b[i] = static_cast<std::uint8_t>(v);
    carry = v >> 8;
  }
}

std::string shortest(std::vector<std::uint8_t> b) {
  std::size_t start = 0;
  while (start + 1 < b.size()) {
    // A leading byte is dropped only while the next byte still shows the same sign: 00 7F shrinks
    // to 7F, but 00 80 stays, since 80 alone would read as -128.
    bool redundant_zero = b[start] == 0x00 && (b[start + 1] & 0x80) == 0;
    bool redundant_ones = b[start] == 0xFF && (b[start + 1] & 0x80) != 0;
    if (!redundant_zero && !redundant_ones) break;
    ++start;
  }
  return std::string(b.begin() + static_cast<std::ptrdiff_t>(start), b.end());
}

}  // namespace

std::string twos_complement_to_decimal(std::string_view bytes) {
  std::vector<std::uint8_t> mag(bytes.begin(), bytes.end());
  const bool negative = negative_of(bytes);
  // The negated bytes are then read as unsigned, so even the lowest value of a length works: 80
  // negates to 80, which is 128 and prints as -128.
  if (negative) negate(mag);
  std::vector<std::uint32_t> limbs;  // base 10^9, least significant first
  for (std::uint8_t byte : mag) {
    std::uint64_t carry = byte;
    for (auto& l : limbs) {
      std::uint64_t v = static_cast<std::uint64_t>(l) * 256 + carry;
      l = static_cast<std::uint32_t>(v % kBase);
      carry = v / kBase;
    }
    while (carry != 0) {
      limbs.push_back(static_cast<std::uint32_t>(carry % kBase));
      carry /= kBase;
    }
  }
  if (limbs.empty()) return "0";
  std::string out = negative ? "-" : "";
  out += std::to_string(limbs.back());
  for (std::size_t i = limbs.size() - 1; i-- > 0;) {
    std::string part = std::to_string(limbs[i]);
    // Lower limbs need their leading zeros: the limbs 5 and 1 stand for 1000000005, not 15.
    out.append(9 - part.size(), '0');
    out += part;
  }
  return out;
}

std::optional<std::string> decimal_to_twos_complement(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::vector<std::uint8_t> mag;  // base 256, least significant first
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned carry = static_cast<unsigned>(c - '0');
    for (auto& byte : mag) {
      unsigned v = byte * 10u + carry;
      byte = static_cast<std::uint8_t>(v);
      carry = v >> 8;
    }
    while (carry != 0) {
      mag.push_back(static_cast<std::uint8_t>(carry));
      carry >>= 8;
    }
  }
  mag.push_back(0);  // room for the sign bit
  std::reverse(mag.begin(), mag.end());
  if (negative) negate(mag);
  return shortest(std::move(mag));
}

std::string int64_to_twos_complement(long long v) {
  std::vector<std::uint8_t> b(8);
  auto u = static_cast<std::uint64_t>(v);
  for (int i = 7; i >= 0; --i) {
    b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(u);
    u >>= 8;
  }
  return shortest(std::move(b));
}

std::optional<long long> twos_complement_to_int64(std::string_view bytes) {
  if (bytes.empty()) return 0;
  if (bytes.size() > 8) return std::nullopt;
  // Starting from all ones sign-extends short negative input: FF becomes -1, not 255.
  std::uint64_t u = negative_of(bytes) ? ~std::uint64_t{0} : 0;
  for (char c : bytes) u = (u << 8) | static_cast<std::uint8_t>(c);
  return static_cast<long long>(u);
}

}  // namespace zv::engines::cassandra
