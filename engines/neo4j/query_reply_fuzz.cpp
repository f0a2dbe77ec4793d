// Feeds any bytes to the reply reader: it never crashes, and whenever both the
// capped parse and the plain parse accept a body, the rows the capped parse
// kept are the first rows of the plain one.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json/json.h"
#include "engines/neo4j/client.h"

namespace {

using zv::engines::neo4j::decode_reply;
using zv::engines::neo4j::parse_capped;
using zv::engines::neo4j::parse_reply_json;
namespace json = zv::core::json;

const std::vector<json::Value>* rows_of(const json::Value& v) {
  const json::Value* data = v.is_object() ? v.find("data") : nullptr;
  const json::Value* values = data && data->is_object() ? data->find("values") : nullptr;
  return values && values->is_array() ? &values->items() : nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint64_t cap = data[0] % 4;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto capped = parse_capped(body, cap);
  auto whole = json::parse(body);
  if (capped && whole) {
    const auto* kept = rows_of(capped->value);
    const auto* all = rows_of(*whole);
    if ((kept == nullptr) != (all == nullptr)) __builtin_trap();
    if (kept) {
      if (kept->size() > all->size() || kept->size() > cap) __builtin_trap();
      for (std::size_t i = 0; i < kept->size(); ++i)
        if (!((*kept)[i] == (*all)[i])) __builtin_trap();
      if (capped->capped != (all->size() > cap)) __builtin_trap();
    }
  }
  if (auto parsed = parse_reply_json(body, cap)) (void)decode_reply(std::move(parsed->value));
  return 0;
}
