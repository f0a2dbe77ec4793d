/*
 * Reads a JSON array shorter than its field list by position, when the options allow arrays, and
 * hands everything else to json::read_struct.
 */
#include "core/profile/record.h"

#include <fmt/format.h>

namespace zv::core {

json::Read<void> read_record(const json::Value& v, std::string_view type_name,
                             std::span<const json::FieldSpec> fields, const json::StructOptions& opts) {
  if (!v.is_array() || !opts.allow_array || v.items().size() >= fields.size()) {
    return json::read_struct(v, type_name, fields, opts);
  }
  const auto& items = v.items();
  // Item i feeds field i; a null in an optional slot is skipped, leaving its target untouched.
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (fields[i].presence == json::Presence::optional && items[i].is_null()) continue;
    auto r = fields[i].read(items[i]);
    if (!r) return r;
  }
  // With 3 fields and 1 item, fields 1 and 2 are checked, and a required one fails as length 1.
  for (std::size_t i = items.size(); i < fields.size(); ++i) {
    if (fields[i].presence == json::Presence::required) {
      const std::string expected =
          opts.expected.empty() ? fmt::format("struct {}", type_name) : std::string(opts.expected);
      const std::size_t m = fields.size();
      return std::unexpected(json::invalid_length(
          items.size(), fmt::format("{} with {} element{}", expected, m, m == 1 ? "" : "s"), v));
    }
  }
  return {};
}

}  // namespace zv::core
