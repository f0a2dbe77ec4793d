/*
 * Turns ClickHouse type names and JSON row values into the cells and column descriptions of the
 * shared result model. A type name is first stripped to its core, the core's prefix gives a kind,
 * and the kind decides how a JSON string is stored. Values in other JSON forms carry their own
 * type and ignore the column's. Nothing is kept between calls, so the functions can run on several
 * threads at once.
 */
#include "engines/clickhouse/values.h"

#include <cmath>

namespace zv::engines::clickhouse {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Strips one wrapper in place and reports whether it did. The size test leaves room for the
// closing bracket, and a name without that bracket stays whole: `Nullable(Int64` is returned
// unchanged, not half peeled.
bool peel(std::string_view& s, std::string_view prefix) {
  if (s.size() > prefix.size() && s.starts_with(prefix) && s.back() == ')') {
    s = trim(s.substr(prefix.size(), s.size() - prefix.size() - 1));
    return true;
  }
  return false;
}

}  // namespace

std::string core_type(std::string_view type_name) {
  std::string_view s = trim(type_name);
  // Each pass removes one layer, whichever wrapper it is, until neither fits:
  // `LowCardinality(Nullable(String))` becomes `Nullable(String)`, then `String`. Wrappers inside
  // another type stay, since only the front of the name is looked at.
  while (peel(s, "Nullable(") || peel(s, "LowCardinality(")) {
  }
  return std::string(s);
}

bool is_numeric_type(std::string_view type_name) {
  const std::string c = core_type(type_name);
  return c.starts_with("Int") || c.starts_with("UInt") || c.starts_with("Float") ||
         c.starts_with("Decimal") || c.starts_with("BFloat16");
}

bool is_aggregate_or_object_type(std::string_view type_name) {
  const std::string c = core_type(type_name);
  return c.starts_with("AggregateFunction") || c.starts_with("SimpleAggregateFunction") ||
         c.starts_with("Object");
}

std::vector<core::ColumnMeta> column_metas(const std::vector<std::string>& names,
                                           const std::vector<std::string>& types) {
  std::vector<core::ColumnMeta> out;
  // Lists of different length are cut to the shorter one, so three names with two types give two
  // columns and no index runs past either list.
  const std::size_t n = std::min(names.size(), types.size());
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    out.push_back({names[i], types[i], is_numeric_type(types[i])});
  return out;
}

StringKind string_kind(std::string_view type_name) {
  const std::string c = core_type(type_name);
  if (is_numeric_type(c)) return StringKind::number;
  if (c.size() >= 4 && (c.starts_with("Date") || c.starts_with("Time")))
    return StringKind::temporal;
  if (c.starts_with("JSON") || (c.size() >= 6 && c.starts_with("Object"))) return StringKind::json;
  return StringKind::text;
}

namespace {

// A string within the limit is moved into its cell; a longer one goes to the limited form, which
// gets the limit as well. Numbers and temporal values are not cut at all.
core::Cell string_cell(std::string s, StringKind kind, std::size_t text_limit) {
  switch (kind) {
    case StringKind::number: return core::Cell::number(std::move(s));
    case StringKind::temporal: return core::Cell::temporal(std::move(s), false);
    case StringKind::json:
      return s.size() <= text_limit ? core::Cell::json(std::move(s))
                                    : core::Cell::json_limited(s, text_limit);
    case StringKind::text: break;
  }
  return s.size() <= text_limit ? core::Cell::text(std::move(s))
                                : core::Cell::text_limited(s, text_limit);
}

core::Cell other_cell(const core::json::Value& value, std::size_t text_limit) {
  using core::json::Type;
  switch (value.type()) {
    case Type::null:
      return core::Cell::null();
    case Type::boolean:
      return core::Cell::boolean(value.as_bool());
    case Type::int64:
    case Type::uint64:
      return core::Cell::number(core::json::to_string(value));
    // Negative zero compares equal to zero, so only the sign bit tells the two apart.
    case Type::float64:
      // The server writes negative zero as `-0`, as it writes every whole float.
      if (value.as_double() == 0 && std::signbit(value.as_double()))
        return core::Cell::number("-0");
      return core::Cell::number(core::json::to_string(value));
    // Strings are handled by both callers before they get here; arrays and objects leave the
    // switch to be written out as JSON text.
    case Type::string:
    case Type::array:
    case Type::object:
      break;
  }
  return core::Cell::json_limited(core::json::to_string(value), text_limit);
}

}  // namespace

core::Cell value_to_cell(const core::json::Value& value, std::string_view type_name,
                         std::size_t text_limit) {
  if (value.is_string()) return string_cell(value.as_string(), string_kind(type_name), text_limit);
  return other_cell(value, text_limit);
}

core::Cell take_cell(core::json::Value&& value, StringKind kind, std::size_t text_limit) {
  // The kind matters for strings alone: a JSON number in a text column still becomes a number
  // cell.
  if (!value.is_string()) return other_cell(value, text_limit);
  // The value is ours and goes with this call: its text is moved, not copied.
  return string_cell(std::move(const_cast<std::string&>(value.as_string())), kind, text_limit);
}

std::vector<QueryParam> text_params(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<QueryParam> out;
  out.reserve(pairs.size());
  for (const auto& [name, value] : pairs) out.push_back({name, value});
  return out;
}

}  // namespace zv::engines::clickhouse
