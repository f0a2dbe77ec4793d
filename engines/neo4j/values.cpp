/*
 * Converts between the server's typed JSON, where each value is an object with a "$type" tag and a
 * "_value" payload, and the forms the program shows or sends. Reading starts from the tag and
 * branches into a grid cell, plain JSON, text or a tree; the cell and text forms fall back to
 * plain JSON for compound values. Writing goes the other way, from typed text or JSON to a tagged
 * parameter. Malformed input isn't reported as an error: it becomes a null, an empty value or
 * plain text. The functions share no mutable state.
 */
#include "engines/neo4j/values.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include "core/profile/base64.h"

namespace zv::engines::neo4j {
namespace json = core::json;

namespace {

// An empty result means that the value isn't a typed object; the converters below treat that the
// same as the Null tag.
std::string_view type_of(const json::Value& v) {
  if (!v.is_object()) return {};
  const json::Value* t = v.find("$type");
  if (!t || !t->is_string()) return {};
  return t->as_string();
}

const json::Value* payload_of(const json::Value& v) {
  return v.is_object() ? v.find("_value") : nullptr;
}

// Yields an empty string when the payload is missing or not a string, so callers can't tell that
// apart from an empty payload.
std::string payload_text(const json::Value& v) {
  const json::Value* p = payload_of(v);
  return p && p->is_string() ? p->as_string() : std::string();
}

// The pointer refers into v and is valid only as long as v is; null means that the payload isn't
// an array.
const std::vector<json::Value>* payload_items(const json::Value& v) {
  const json::Value* p = payload_of(v);
  return p && p->is_array() ? &p->items() : nullptr;
}

// Accepts an optional sign followed by decimal digits and nothing else, and returns nothing on
// overflow. "+42" gives 42, while "4 2", "-" and "9223372036854775808" give no value.
std::optional<std::int64_t> parse_i64(std::string_view t) {
  if (t.empty()) return std::nullopt;
  std::size_t start = 0;
  bool negative = false;
  if (t[0] == '+' || t[0] == '-') {
    negative = t[0] == '-';
    start = 1;
  }
  if (start == t.size()) return std::nullopt;
  for (std::size_t i = start; i < t.size(); ++i)
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
  // The plus sign is left out because from_chars rejects it. The minus sign stays in the text
  // instead of being applied afterwards, so that the smallest value, whose magnitude doesn't fit
  // in int64, still parses.
  std::string digits = negative ? "-" : "";
  digits.append(t.substr(start));
  std::int64_t out = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return out;
}

std::optional<double> parse_finite(std::string_view t) {
  if (t.empty()) return std::nullopt;
  std::string_view body = t;
  // from_chars doesn't take a leading plus sign, so it is removed here.
  if (body[0] == '+') body.remove_prefix(1);
  if (body.empty() || body[0] == '+') return std::nullopt;
  double d = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), d);
  // Requires the whole text to be consumed and the result to be finite, so "1.5x", "NaN" and
  // "Infinity" all give no value.
  if (ec != std::errc() || ptr != body.data() + body.size() || !std::isfinite(d))
    return std::nullopt;
  return d;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view t) {
  while (!t.empty() && is_blank(t.front())) t.remove_prefix(1);
  while (!t.empty() && is_blank(t.back())) t.remove_suffix(1);
  return t;
}

core::Cell cut_text(std::string_view text, std::uint64_t limit) {
  return core::Cell::text_limited(text, static_cast<std::size_t>(limit));
}

// Recurses through typed_to_plain, so nested lists and maps lose their tags too. Missing
// properties give an empty object.
json::Value plain_properties(const json::Value& payload) {
  const json::Value* props = payload.is_object() ? payload.find("_properties") : nullptr;
  std::vector<json::Member> out;
  if (props && props->is_object())
    for (const json::Member& m : props->members()) out.push_back({m.key, typed_to_plain(m.value)});
  return json::Value::object(std::move(out));
}

json::Value member_or_null(const json::Value& payload, std::string_view key) {
  const json::Value* v = payload.is_object() ? payload.find(key) : nullptr;
  return v ? *v : json::Value::null();
}

}  // namespace

// Maps a tag to its display name; only Base64, shown as Bytes, and OffsetDateTime, shown as
// DateTime, change. The returned view points to a constant, so it may outlive the value. A missing
// or unknown tag gives "Null".
std::string_view typed_type_name(const json::Value& value) {
  const std::string_view t = type_of(value);
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"Null", "Null"},
      {"Boolean", "Boolean"},
      {"Integer", "Integer"},
      {"Float", "Float"},
      {"String", "String"},
      {"Base64", "Bytes"},
      {"Date", "Date"},
      {"Time", "Time"},
      {"LocalTime", "LocalTime"},
      {"DateTime", "DateTime"},
      {"OffsetDateTime", "DateTime"},
      {"LocalDateTime", "LocalDateTime"},
      {"Duration", "Duration"},
      {"Point", "Point"},
      {"List", "List"},
      {"Map", "Map"},
      {"Node", "Node"},
      {"Relationship", "Relationship"},
      {"Path", "Path"},
  };
  for (const auto& [type, name] : kNames)
    if (t == type) return name;
  return "Null";
}

// text_limit bounds text and JSON cells, and head_limit applies to decoded binary data. Numbers
// and temporal values pass through without either limit.
core::Cell typed_to_cell(const json::Value& value, std::uint64_t text_limit,
                         std::uint64_t head_limit) {
  const std::string_view t = type_of(value);
  if (t.empty() || t == "Null") return core::Cell::null();
  if (t == "Boolean") {
    const json::Value* p = payload_of(value);
    return core::Cell::boolean(p && p->is_bool() && p->as_bool());
  }
  // The digits stay text, so a large integer loses no precision on the way to the cell.
  if (t == "Integer") return core::Cell::number(payload_text(value));
  if (t == "Float") {
    std::string text = payload_text(value);
    // NaN and the infinities are valid floats for the server but not finite numbers, so they
    // become text cells.
    if (parse_finite(text)) return core::Cell::number(std::move(text));
    return cut_text(text, text_limit);
  }
  if (t == "String" || t == "Duration") return cut_text(payload_text(value), text_limit);
  if (t == "Point") return cut_text(point_literal(payload_text(value)), text_limit);
  if (t == "Base64") {
    const std::string text = payload_text(value);
    // A payload that isn't valid base64 is shown as its raw text.
    if (auto bytes = core::base64_decode(text))
      return core::binary_cell(std::string_view(*bytes), static_cast<std::size_t>(head_limit));
    return cut_text(text, text_limit);
  }
  if (t == "DateTime" || t == "OffsetDateTime")
    return core::Cell::temporal(payload_text(value), true);
  if (t == "Date" || t == "Time" || t == "LocalTime" || t == "LocalDateTime")
    return core::Cell::temporal(payload_text(value), false);
  // Lists, maps, nodes, relationships, paths and tags not handled above end here as plain JSON.
  return core::Cell::json_limited(json::to_string(typed_to_plain(value)),
                                  static_cast<std::size_t>(text_limit));
}

// Rewrites the server's point text as a Cypher expression: "SRID=4326;POINT (12.5 55.7)" splits at
// the semicolon into 4326 and the geometry, and gives "point({srid: 4326, x: 12.5, y: 55.7})".
std::string point_literal(std::string_view payload) {
  std::string_view reference;
  std::string_view geometry = payload;
  if (const auto semi = payload.find(';'); semi != std::string_view::npos) {
    reference = payload.substr(0, semi);
    geometry = payload.substr(semi + 1);
  }
  while (reference.starts_with("SRID=")) reference.remove_prefix(5);
  std::vector<std::string_view> coords;
  if (const auto open = geometry.find('('); open != std::string_view::npos) {
    std::string_view inner = geometry.substr(open + 1);
    if (const auto close = inner.find(')'); close != std::string_view::npos)
      inner = inner.substr(0, close);
    std::size_t i = 0;
    // Takes at most three coordinates, which also keeps the index into kAxes in range below.
    while (i < inner.size() && coords.size() < 3) {
      while (i < inner.size() && is_blank(inner[i])) ++i;
      const std::size_t start = i;
      while (i < inner.size() && !is_blank(inner[i])) ++i;
      if (i > start) coords.push_back(inner.substr(start, i - start));
    }
  }
  // Text that lacks a reference or coordinates is returned unchanged, so the user still sees what
  // the server sent.
  if (reference.empty() || coords.empty()) return std::string(payload);
  static constexpr std::string_view kAxes[] = {"x", "y", "z"};
  std::string out = "point({srid: ";
  out.append(reference);
  for (std::size_t i = 0; i < coords.size(); ++i) {
    out += ", ";
    out += kAxes[i];
    out += ": ";
    out.append(coords[i]);
  }
  out += "})";
  return out;
}

// Strips the tags recursively. Spatial values become strings, and graph entities become objects
// with fixed member names that don't carry the payload's leading underscores.
json::Value typed_to_plain(const json::Value& value) {
  const std::string_view t = type_of(value);
  if (t.empty() || t == "Null") return json::Value::null();
  if (t == "Integer") {
    const std::string text = payload_text(value);
    // An integer that doesn't fit in int64 is kept as a string instead of being rounded.
    if (auto i = parse_i64(text)) return json::Value::int64(*i);
    return json::Value::string(text);
  }
  if (t == "Float") {
    const std::string text = payload_text(value);
    // Plain JSON has no notation for NaN or infinity, so those stay strings.
    if (auto d = parse_finite(text)) return json::Value::float64(*d);
    return json::Value::string(text);
  }
  if (t == "Point") return json::Value::string(point_literal(payload_text(value)));
  if (t == "List" || t == "Path") {
    std::vector<json::Value> out;
    if (const auto* items = payload_items(value))
      for (const json::Value& item : *items) out.push_back(typed_to_plain(item));
    return json::Value::array(std::move(out));
  }
  if (t == "Map") {
    std::vector<json::Member> out;
    const json::Value* p = payload_of(value);
    if (p && p->is_object())
      for (const json::Member& m : p->members()) out.push_back({m.key, typed_to_plain(m.value)});
    return json::Value::object(std::move(out));
  }
  const json::Value* p = payload_of(value);
  const json::Value payload = p ? *p : json::Value::null();
  if (t == "Node") {
    const json::Value* labels = payload.is_object() ? payload.find("_labels") : nullptr;
    std::vector<json::Member> out;
    out.push_back({"elementId", member_or_null(payload, "_element_id")});
    // Missing labels become an empty array, while a missing element id becomes null.
    out.push_back({"labels", labels ? *labels : json::Value::array()});
    out.push_back({"properties", plain_properties(payload)});
    return json::Value::object(std::move(out));
  }
  if (t == "Relationship") {
    std::vector<json::Member> out;
    out.push_back({"elementId", member_or_null(payload, "_element_id")});
    out.push_back({"type", member_or_null(payload, "_type")});
    out.push_back({"start", member_or_null(payload, "_start_node_element_id")});
    out.push_back({"end", member_or_null(payload, "_end_node_element_id")});
    out.push_back({"properties", plain_properties(payload)});
    return json::Value::object(std::move(out));
  }
  // Boolean, String, Base64, temporal and unknown tags need no conversion: their payload is
  // already plain JSON.
  return payload;
}

// No value means null, which differs from an empty string. Unlike typed_to_cell, this applies no
// length limit.
std::optional<std::string> typed_to_text(const json::Value& value) {
  const std::string_view t = type_of(value);
  if (t.empty() || t == "Null") return std::nullopt;
  if (t == "Boolean") {
    const json::Value* p = payload_of(value);
    return std::string(p && p->is_bool() && p->as_bool() ? "true" : "false");
  }
  if (t == "Point") return point_literal(payload_text(value));
  if (t == "List") {
    std::string out;
    bool first = true;
    if (const auto* items = payload_items(value))
      for (const json::Value& item : *items) {
        auto text = typed_to_text(item);
        // Null items are dropped, and a nested list is joined into the same text: 1, null, [2, 3]
        // becomes "1, 2, 3".
        if (!text) continue;
        // A flag is used instead of testing whether out is empty, because the first item may
        // itself be an empty string: "" and "a" must give ", a".
        if (!first) out += ", ";
        out += *text;
        first = false;
      }
    return out;
  }
  static constexpr std::string_view kVerbatim[] = {
      "String",    "Integer",  "Float",          "Base64",        "Date",    "Time",
      "LocalTime", "DateTime", "OffsetDateTime", "LocalDateTime", "Duration"};
  if (std::find(std::begin(kVerbatim), std::end(kVerbatim), t) != std::end(kVerbatim))
    return payload_text(value);
  return json::to_string(typed_to_plain(value));
}

// Sorts by name so that the tree doesn't depend on the order the server sent. It returns every
// property; typed_value_tree applies the cap.
std::vector<core::ValueNode> sorted_property_nodes(const json::Value& payload,
                                                   std::uint64_t text_limit,
                                                   std::uint64_t head_limit) {
  std::vector<core::ValueNode> out;
  const json::Value* props = payload.is_object() ? payload.find("_properties") : nullptr;
  if (!props || !props->is_object()) return out;
  // Sorts pointers to avoid copying the values; they refer into payload, which must stay unchanged
  // meanwhile.
  std::vector<const json::Member*> members;
  for (const json::Member& m : props->members()) members.push_back(&m);
  std::stable_sort(members.begin(), members.end(),
                   [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
  for (const json::Member* m : members)
    out.push_back(typed_value_tree(m->key, m->value, text_limit, head_limit));
  return out;
}

// Builds a node and its children recursively, with at most kTreeChildren children per node. An
// entity's children are its properties alone; its id, labels or type appear only in the node's own
// JSON cell.
core::ValueNode typed_value_tree(std::string key, const json::Value& value,
                                 std::uint64_t text_limit, std::uint64_t head_limit) {
  core::ValueNode node;
  node.key = std::move(key);
  node.type_label = std::string(typed_type_name(value));
  node.value = typed_to_cell(value, text_limit, head_limit);
  const std::string_view t = type_of(value);
  std::uint64_t total = 0;
  auto add = [&](std::string child_key, const json::Value& child) {
    // Counts each child, but builds only those below the cap, so a long list costs no more
    // subtrees than are kept.
    ++total;
    if (node.children.size() < kTreeChildren)
      node.children.push_back(
          typed_value_tree(std::move(child_key), child, text_limit, head_limit));
  };
  if (t == "Map") {
    const json::Value* p = payload_of(value);
    if (p && p->is_object())
      for (const json::Member& m : p->members()) add(m.key, m.value);
  } else if (t == "List" || t == "Path") {
    if (const auto* items = payload_items(value))
      for (std::size_t i = 0; i < items->size(); ++i) add(std::to_string(i), (*items)[i]);
  } else if (t == "Node" || t == "Relationship") {
    const json::Value* p = payload_of(value);
    if (p) {
      auto props = sorted_property_nodes(*p, text_limit, head_limit);
      // Must be taken before the resize, or the dropped properties would be missing from the count
      // of what remains.
      total = props.size();
      if (props.size() > kTreeChildren) props.resize(kTreeChildren);
      node.children = std::move(props);
    }
  }
  // The number of children left out: a list of kTreeChildren + 5 items reports 5. It can't
  // underflow, since total is never below the number kept.
  node.more = total - node.children.size();
  return node;
}

std::optional<std::int64_t> typed_integer(const json::Value& value) {
  if (type_of(value) != "Integer") return std::nullopt;
  const json::Value* p = payload_of(value);
  if (!p || !p->is_string()) return std::nullopt;
  return parse_i64(p->as_string());
}

json::Value typed_param(std::string_view type_name, json::Value payload) {
  std::vector<json::Member> members;
  members.push_back({"$type", json::Value::string(std::string(type_name))});
  members.push_back({"_value", std::move(payload)});
  return json::Value::object(std::move(members));
}

// Infers the type from what the user typed, trying the narrower readings first and falling back to
// String.
json::Value param_from_text(const std::optional<std::string>& text) {
  if (!text) return typed_param("Null", json::Value::null());
  const std::string_view t = trim(*text);
  if (parse_i64(t)) return typed_param("Integer", json::Value::string(std::string(t)));
  // The point or exponent is required so that an integer too large for int64, such as
  // 12345678901234567890, becomes a String instead of a rounded Float. "1.0" and "1e3" become
  // Float.
  if (parse_finite(t) && t.find_first_of(".eE") != std::string_view::npos)
    return typed_param("Float", json::Value::string(std::string(t)));
  if (t == "true" || t == "false") return typed_param("Boolean", json::Value::boolean(t == "true"));
  if (t == "null") return typed_param("Null", json::Value::null());
  // Quotes let the user force text: "42" inside double quotes parses as a JSON string and is sent
  // as String, not Integer. If parsing fails, the input continues to the fallback.
  if (!t.empty() && (t[0] == '"' || t[0] == '[' || t[0] == '{'))
    if (auto parsed = json::parse(t)) return param_from_json(*parsed);
  // Sends the original text, not the trimmed view, so blanks around a string survive.
  return typed_param("String", json::Value::string(*text));
}

// Tags a JSON value recursively. Numbers travel as strings inside the payload, the same form that
// typed_integer and the converters above read.
json::Value param_from_json(const json::Value& value) {
  switch (value.type()) {
    case json::Type::null:
      return typed_param("Null", json::Value::null());
    case json::Type::boolean:
      return typed_param("Boolean", json::Value::boolean(value.as_bool()));
    case json::Type::int64:
      return typed_param("Integer", json::Value::string(std::to_string(value.as_int64())));
    case json::Type::uint64:
      // Values up to INT64_MAX fit the server's signed integer; anything larger is sent as Float,
      // since Integer couldn't hold it.
      if (value.as_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
        return typed_param("Integer", json::Value::string(std::to_string(value.as_uint64())));
      return typed_param("Float", json::Value::string(json::to_string(value)));
    case json::Type::float64:
      return typed_param("Float", json::Value::string(json::to_string(value)));
    case json::Type::string:
      return typed_param("String", json::Value::string(value.as_string()));
    case json::Type::array: {
      std::vector<json::Value> items;
      for (const json::Value& item : value.items()) items.push_back(param_from_json(item));
      return typed_param("List", json::Value::array(std::move(items)));
    }
    case json::Type::object: {
      std::vector<json::Member> members;
      for (const json::Member& m : value.members())
        members.push_back({m.key, param_from_json(m.value)});
      return typed_param("Map", json::Value::object(std::move(members)));
    }
  }
  return typed_param("Null", json::Value::null());
}

// Takes the column's type from the first row with a non-null value, so Null, Integer, String gives
// Integer and marks the column numeric. Later rows aren't checked for agreement, and a column with
// no such value is typed "Null".
core::ColumnMeta column_meta(std::string name, const std::vector<std::vector<json::Value>>& rows,
                             std::size_t column) {
  std::string_view type = "Null";
  for (const auto& row : rows) {
    // Rows may be shorter than the header; those simply have no say in the type.
    if (column >= row.size()) continue;
    const std::string_view t = type_of(row[column]);
    if (t.empty() || t == "Null") continue;
    type = typed_type_name(row[column]);
    break;
  }
  return {std::move(name), std::string(type), type == "Integer" || type == "Float"};
}

}  // namespace zv::engines::neo4j
