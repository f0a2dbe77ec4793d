/*
 * Prints 16 random bytes as a version 4 UUID. The two public functions differ only when the
 * generator fails: one answers an error, the other formats zeros.
 */
#include "core/uuid.h"

#include <openssl/rand.h>

#include <array>
#include <cstddef>

namespace zv::core {
namespace {

using UuidBytes = std::array<unsigned char, 16>;

std::string uuid_text(UuidBytes b) {
  // The version goes in the high nibble of byte 6 and the variant in the top two bits of byte 8:
  // 0xff becomes 0x4f and 0xbf.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0f];
  }
  return out;
}

bool fill_random(UuidBytes& b) { return RAND_bytes(b.data(), static_cast<int>(b.size())) == 1; }

}  // namespace

Result<std::string> try_random_uuid() {
  UuidBytes b{};
  if (!fill_random(b)) return Error::internal("The system random generator failed.");
  return uuid_text(b);
}

std::string random_uuid() {
  UuidBytes b{};
  // The pool does not fail on Linux once seeded; a clock-based fallback is not wanted.
  if (!fill_random(b)) b.fill(0);
  return uuid_text(b);
}

}  // namespace zv::core
