// Parser property: never crashes, and whatever it accepts it writes out as
// text that parses back to an equal value and is written identically again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json/json.h"
#include "core/json/read.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zv::core::json;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = parse(text);
  if (!v) {
    (void)v.error().text(text);
    return 0;
  }
  std::string compact = to_string(*v);
  auto again = parse(compact);
  if (!again || !(*again == *v) || to_string(*again) != compact) std::abort();
  std::string pretty = to_string(*v, true);
  auto p = parse(pretty);
  if (!p || !(*p == *v)) std::abort();
  (void)describe(*v);
  return 0;
}
