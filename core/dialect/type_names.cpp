/*
 * Reduces a column's type text to a comparable key by cutting, trimming and ASCII case folding,
 * without reading the type's arguments. The text-type test builds on the lower-cased key.
 */
#include "core/dialect/type_names.h"

#include <algorithm>
#include <array>

#include "core/dialect/text_util.h"

namespace zv::core {

std::string base_type_name(std::string_view type) {
  const std::size_t cut = type.find_first_of("([");
  return ascii_lower(trim_ascii(type.substr(0, cut)));
}

std::string base_type_upper(std::string_view type) {
  const std::string_view t = trim_ascii(type);
  // Trimming comes first: with a leading space the first cut would fall at 0 and leave an empty
  // key.
  return ascii_upper(t.substr(0, t.find_first_of("< (")));
}

namespace {

// Strips `prefix` ... ")" when the text is longer than the prefix and closes.
std::string_view unwrap_once(std::string_view t, std::string_view prefix) {
  // Nullable(Int32) has 15 characters and the prefix 9, so 15 - 9 - 1 = 5 characters remain:
  // Int32.
  if (t.size() > prefix.size() && t.starts_with(prefix) && t.ends_with(')')) {
    return trim_ascii(t.substr(prefix.size(), t.size() - prefix.size() - 1));
  }
  return t;
}

}  // namespace

std::string unwrap_clickhouse_type(std::string_view type) {
  std::string_view t = trim_ascii(type);
  t = unwrap_once(t, "LowCardinality(");
  t = unwrap_once(t, "Nullable(");
  return std::string(t);
}

bool is_text_type_name(std::string_view type) {
  static constexpr std::array<std::string_view, 18> kTextTypes = {
      "set",      "text",     "char",      "enum",      "name",       "nchar",
      "ntext",    "citext",   "bpchar",    "varchar",   "nvarchar",   "varchar2",
      "tinytext", "longtext", "character", "nvarchar2", "mediumtext", "character varying"};
  // Inner spaces survive here, so character varying(20) matches the two-word entry.
  const std::string base = base_type_name(type);
  return std::find(kTextTypes.begin(), kTextTypes.end(), base) != kTextTypes.end();
}

}  // namespace zv::core
