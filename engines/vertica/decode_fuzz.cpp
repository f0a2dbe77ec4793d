// Feeds arbitrary frames to the decoder: the first byte is the type, the
// second the complex-type flag, the rest the payload. Any input must decode
// or fail with one of the decoder's texts, never read past the payload or
// allocate beyond it (type pools and counts are bounded by the bytes present).

#include <cstddef>
#include <cstdint>
#include <span>

#include "engines/vertica/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::span<const std::uint8_t> payload(data + 2, size - 2);
  auto m = zv::engines::vertica::decode_message(data[0], payload, (data[1] & 1) != 0);
  if (m) (void)zv::engines::vertica::debug_text(*m);
  return 0;
}
