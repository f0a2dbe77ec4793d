// Feeds arbitrary bytes to the readers of Snowflake results: the first byte
// picks the reader (an Arrow stream, a base64 rowset, a gzip chunk, a JSON
// chunk), the rest is its input. The columns cover every Snowflake type at
// several scales, so each cell conversion meets hostile arrays. Any input must
// decode or fail with a reason, never read out of bounds or allocate past
// what the bytes hold.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engines/snowflake/arrow.h"
#include "engines/snowflake/results.h"

namespace {

using zv::engines::snowflake::ResultCursor;
using zv::engines::snowflake::RowType;

ResultCursor cursor(bool arrow) {
  static const char* kTypes[] = {
      "fixed",        "real",    "text",   "date",    "time",   "timestamp_ntz", "timestamp_ltz",
      "timestamp_tz", "boolean", "binary", "variant", "object", "array",         "geography"};
  ResultCursor c;
  for (int round = 0; round < 3; ++round)
    for (const char* t : kTypes)
      c.columns.push_back(RowType{.name = t, .type = t, .scale = round * 4});
  c.arrow_chunks = arrow;
  c.text_limit = 16;
  c.binary_limit = 4;
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  namespace sf = zv::engines::snowflake;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  static const ResultCursor arrow = cursor(true), json = cursor(false);
  switch (data[0] % 4) {
    case 0:
      (void)sf::parse_chunk(arrow, rest);
      break;
    case 1:
      if (auto bytes = sf::arrow::decode_base64(rest)) (void)sf::parse_chunk(arrow, *bytes);
      break;
    case 2:
      if (auto body = sf::unpack_chunk(std::string(rest), 1 << 20))
        (void)sf::parse_chunk((data[0] & 4) ? arrow : json, *body);
      break;
    default:
      (void)sf::parse_chunk(json, rest);
  }
  return 0;
}
