/*
 * Converts between DynamoDB's typed JSON, where a value is an object with a single type tag such
 * as {"N": "1.5"}, and plain JSON, cells, trees and key texts. typed_entry splits a value into its
 * tag and payload, and the checks, writers and readers build on it. Text coming in passes through
 * parse_item or typed_from_text, and both accept a value only after check_typed_value has walked
 * it recursively. The key functions at the end turn an item and its key names into text for
 * lookup, comparison or display. The functions share no mutable state, so they need no order of
 * calls.
 */
#include "engines/dynamodb/values.h"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "core/cell.h"
#include "core/profile/base64.h"
#include "core/redact.h"

namespace zv::engines::dynamodb {
namespace {

namespace json = core::json;
using json::Value;

// The views refer to string literals, so the tag typed_entry returns stays valid after the value
// it describes is gone.
constexpr std::string_view kTags[] = {"S", "N", "B", "BOOL", "NULL", "M", "L", "SS", "NS", "BS"};

// True for empty text as well, so is_number_text tests for emptiness itself.
bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Removes a whole run of signs, so "+-5" leaves "5". canonical_number reads the same run to work
// out the sign.
std::string_view skip_signs(std::string_view s) {
  while (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  return s;
}

bool is_space(char c) { return c == ' ' || (c >= 0x09 && c <= 0x0d); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string compact(const Value& v) { return json::to_string(v); }

// Returns the first problem as a message, or nullopt when the set is valid. Unlike a list or a
// map, a set may not be empty, and its elements are bare strings, not typed values. Duplicates are
// compared as written text.
std::optional<std::string> check_set(std::string_view tag, const Value& payload) {
  if (!payload.is_array()) return fmt::format("{} must be an array", tag);
  if (payload.items().empty()) return fmt::format("{} cannot be empty", tag);
  std::unordered_set<std::string_view> seen;
  for (const Value& e : payload.items()) {
    if (!e.is_string()) return fmt::format("{} holds strings", tag);
    const std::string& s = e.as_string();
    if (tag == "NS" && !is_number_text(s)) return fmt::format("`{}` is not a number", s);
    if (tag == "BS" && !is_base64_text(s)) return fmt::format("`{}` is not base64", s);
    if (!seen.insert(s).second) return fmt::format("{} has `{}` twice", tag, s);
  }
  return std::nullopt;
}

// Copies the number's text without converting it, so no digits are lost to floating point. A
// payload that is not a string becomes null.
void write_unquoted_number(const Value& v, std::string& out) {
  if (v.is_string())
    out += v.as_string();
  else
    out += "null";
}

}  // namespace

// Gives nullopt unless the object has exactly one member and its key is a known tag, so {"S": "a",
// "N": "1"} is not typed. The payload itself is not checked here. The returned pointer refers into
// `value`, which must stay alive and unchanged while it is used.
std::optional<std::pair<std::string_view, const Value*>> typed_entry(const Value& value) {
  if (!value.is_object() || value.members().size() != 1) return std::nullopt;
  const json::Member& m = value.members().front();
  for (std::string_view tag : kTags)
    if (m.key == tag) return std::pair{tag, &m.value};
  return std::nullopt;
}

// Accepts signs, digits with an optional dot, and an optional exponent. "1.", ".5" and "-1e+5"
// pass, while ".", "e5" and "1e" fail. The length is tested first so that overlong text is never
// scanned.
bool is_number_text(std::string_view text) {
  if (text.size() > kMaxNumberTextBytes) return false;
  std::string_view rest = skip_signs(text);
  std::string_view mantissa = rest;
  if (const auto e = rest.find_first_of("eE"); e != std::string_view::npos) {
    mantissa = rest.substr(0, e);
    const std::string_view exponent = skip_signs(rest.substr(e + 1));
    if (exponent.empty() || !all_digits(exponent)) return false;
  }
  const auto dot = mantissa.find('.');
  // Without a dot, `dot` is npos and this takes the whole mantissa.
  const std::string_view integer = mantissa.substr(0, dot);
  const std::string_view fraction =
      dot == std::string_view::npos ? std::string_view() : mantissa.substr(dot + 1);
  if (integer.empty() && fraction.empty()) return false;
  // A second dot lands in the fraction and fails here: "1.2.3" splits into "1" and "2.3".
  return all_digits(integer) && all_digits(fraction);
}

// Accepts one spelling per byte sequence. "QQ==" passes, but "QR==" has stray bits in its last
// digit and does not survive the round trip.
bool is_base64_text(std::string_view text) {
  if (text.size() % 4 != 0) return false;
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '/' || c == '=';
    if (!ok) return false;
  }
  auto decoded = core::base64_decode(text);
  // Canonical means the text is exactly what encoding the bytes gives back.
  return decoded && core::base64_encode(*decoded) == text;
}

// Returns nullopt for a valid value, otherwise a message about the first problem found. Lists and
// maps are checked recursively, so one bad leaf refuses the whole value.
std::optional<std::string> check_typed_value(const Value& value) {
  const auto entry = typed_entry(value);
  if (!entry) {
    return fmt::format("expected one type such as {{\"S\": \"text\"}} or {{\"N\": \"1\"}}, got {}",
                       compact(value));
  }
  const auto [tag, payload] = *entry;
  if (tag == "S" || tag == "BOOL" || tag == "NULL") {
    // NULL takes only true as its payload, so {"NULL": false} is refused.
    const bool ok = tag == "S"      ? payload->is_string()
                    : tag == "BOOL" ? payload->is_bool()
                                    : payload->is_bool() && payload->as_bool();
    if (!ok) return fmt::format("{} has the wrong payload type", tag);
    return std::nullopt;
  }
  // The payload must be a string even though it holds a number. {"N": 1.5} is refused with a hint
  // showing the quoted form.
  if (tag == "N") {
    if (payload->is_string() && is_number_text(payload->as_string())) return std::nullopt;
    return fmt::format("{} is not a number (write numbers as strings: {{\"N\": \"1.5\"}})",
                       compact(*payload));
  }
  if (tag == "B") {
    if (payload->is_string() && is_base64_text(payload->as_string())) return std::nullopt;
    return std::string("B must be base64 text");
  }
  if (tag == "L") {
    if (!payload->is_array()) return std::string("L must be an array");
    for (const Value& e : payload->items())
      if (auto m = check_typed_value(e)) return m;
    return std::nullopt;
  }
  // Each map level puts its key in front of the message, so a bad number in `b` inside `a` reads
  // "a: b: ...". List elements add no position.
  if (tag == "M") {
    if (!payload->is_object()) return std::string("M must be an object");
    for (const json::Member& m : payload->members())
      if (auto msg = check_typed_value(m.value)) return fmt::format("{}: {}", m.key, *msg);
    return std::nullopt;
  }
  // Only SS, NS and BS get this far, because typed_entry returns no tag outside kTags.
  return check_set(tag, *payload);
}

core::Result<Value> parse_item(std::string_view text) {
  const std::string_view t = trim(text);
  // The trimmed text is parsed, and the same view is given to the error below, so any position it
  // reports refers to the text that was parsed.
  auto parsed = json::parse(t);
  if (!parsed) {
    // The message can quote pieces of the input, so it goes through redaction before it leaves
    // this function.
    return core::Error::invalid_input(core::redact_secrets(
        fmt::format("This is not valid DynamoDB JSON: {}.", parsed.error().text(t))));
  }
  if (!parsed->is_object())
    return core::Error::invalid_input(
        "An item is a JSON object of attribute names to typed values.");
  // The item itself carries no M tag, so its attributes are checked one by one. An empty object
  // passes, as key attributes are not looked for here.
  for (const json::Member& m : parsed->members()) {
    if (auto msg = check_typed_value(m.value)) {
      return core::Error::invalid_input(
          core::redact_secrets(fmt::format("Attribute `{}`: {}", m.key, *msg)));
    }
  }
  return std::move(*parsed);
}

// Wraps without checking that the payload suits the tag. Callers handling user text must run
// check_typed_value afterwards.
Value typed_value(std::string_view tag, Value payload) {
  std::vector<json::Member> members;
  members.push_back(json::Member{std::string(tag), std::move(payload)});
  return Value::object(std::move(members));
}

// Adds tags to plain JSON recursively: {"a": [1, true]} becomes {"M": {"a": {"L": [{"N": "1"},
// {"BOOL": true}]}}}. Arrays become lists, never sets. An object that already looks typed is still
// treated as plain, so {"S": "x"} becomes a map with an attribute named S.
Value typed_from_json(const Value& value) {
  switch (value.type()) {
    case json::Type::null:
      return typed_value("NULL", Value::boolean(true));
    case json::Type::boolean:
      return typed_value("BOOL", Value::boolean(value.as_bool()));
    case json::Type::int64:
    case json::Type::uint64:
    case json::Type::float64:
      return typed_value("N", Value::string(compact(value)));
    case json::Type::string:
      return typed_value("S", Value::string(value.as_string()));
    case json::Type::array: {
      std::vector<Value> items;
      items.reserve(value.items().size());
      for (const Value& e : value.items()) items.push_back(typed_from_json(e));
      return typed_value("L", Value::array(std::move(items)));
    }
    case json::Type::object: {
      std::vector<json::Member> members;
      members.reserve(value.members().size());
      for (const json::Member& m : value.members())
        members.push_back(json::Member{m.key, typed_from_json(m.value)});
      return typed_value("M", Value::object(std::move(members)));
    }
  }
  // Each case above returns, so this serves only a type the switch does not list.
  return typed_value("NULL", Value::boolean(true));
}

// With a known type name the text is read as that type. With any other name the type is guessed
// from the text: number, then boolean, then JSON, and finally string. Either way the result has to
// pass the check at the end.
std::expected<Value, std::string> typed_from_text(std::string_view type_name,
                                                  std::string_view text) {
  const std::string_view trimmed = trim(text);
  Value out;
  if (type_name == "BOOL") {
    std::string lower(trimmed);
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower == "1" || lower == "yes" || lower == "true")
      out = typed_value("BOOL", Value::boolean(true));
    else if (lower == "0" || lower == "no" || lower == "false")
      out = typed_value("BOOL", Value::boolean(false));
    else
      return std::unexpected(fmt::format("`{}` is not a boolean", text));
  } else if (type_name == "NULL") {
    // The text is ignored, since NULL has a single value.
    out = typed_value("NULL", Value::boolean(true));
  } else if (type_name == "B" || type_name == "N") {
    // Surrounding spaces are dropped here, but whether the rest is a number or base64 is left to
    // the final check.
    out = typed_value(type_name, Value::string(std::string(trimmed)));
  } else if (type_name == "S") {
    // Uses the untrimmed text, because spaces around a string are part of its data.
    out = typed_value("S", Value::string(std::string(text)));
  } else if (type_name == "L" || type_name == "M" || type_name == "SS" || type_name == "NS" ||
             type_name == "BS") {
    auto parsed = json::parse(text);
    if (!parsed) return std::unexpected(fmt::format("`{}` is not JSON", text));
    const auto entry = typed_entry(*parsed);
    // check_typed_value returns nullopt on success, so `!` means valid here. Text already typed
    // with the requested tag is kept as it is; otherwise it counts as plain JSON. For M, {"M": {}}
    // is kept, while {"S": "x"} becomes a map with one attribute S.
    if (!check_typed_value(*parsed) && entry && entry->first == type_name) {
      out = std::move(*parsed);
    } else if (type_name == "L" || type_name == "M") {
      out = typed_from_json(*parsed);
    } else {
      if (!parsed->is_array())
        return std::unexpected(fmt::format("{} needs a JSON array", type_name));
      std::vector<Value> items;
      // Elements that are not strings are stored as their JSON text, so [1, 2] for NS becomes "1"
      // and "2".
      for (const Value& e : parsed->items())
        items.push_back(Value::string(e.is_string() ? e.as_string() : compact(e)));
      out = typed_value(type_name, Value::array(std::move(items)));
    }
  } else if (is_number_text(trimmed)) {
    // Tested before the other guesses, so a bare "1" is a number here, though the BOOL branch
    // would read it as true.
    out = typed_value("N", Value::string(std::string(trimmed)));
  } else if (trimmed == "true" || trimmed == "false") {
    out = typed_value("BOOL", Value::boolean(trimmed == "true"));
  } else if (!trimmed.empty() && (trimmed.front() == '{' || trimmed.front() == '[')) {
    // Text that starts like JSON but does not parse is kept as a string, with its original spaces.
    if (auto parsed = json::parse(trimmed))
      out = typed_from_json(*parsed);
    else
      out = typed_value("S", Value::string(std::string(text)));
  } else {
    out = typed_value("S", Value::string(std::string(text)));
  }
  // Refuses what the branches above let through, such as "abc" for N or a set with a repeated
  // element.
  if (auto msg = check_typed_value(out)) return std::unexpected(*msg);
  return out;
}

// Appends `value` to `out` without its tags: {"M": {"a": {"N": "1"}, "b": {"SS": ["x"]}}} gives
// {"a":1,"b":["x"]}. The tags cannot be recovered from the result, since a set and a list look the
// same. A value that is not typed is written unchanged.
void write_plain_json(const Value& value, std::string& out) {
  const auto entry = typed_entry(value);
  if (!entry) {
    out += compact(value);
    return;
  }
  const auto [tag, payload] = *entry;
  if (tag == "L") {
    out += '[';
    if (payload->is_array()) {
      bool first = true;
      for (const Value& e : payload->items()) {
        if (!first) out += ',';
        first = false;
        write_plain_json(e, out);
      }
    }
    out += ']';
  } else if (tag == "M") {
    out += '{';
    if (payload->is_object()) {
      bool first = true;
      for (const json::Member& m : payload->members()) {
        if (!first) out += ',';
        first = false;
        json::write_escaped(out, m.key);
        out += ':';
        write_plain_json(m.value, out);
      }
    }
    out += '}';
  } else if (tag == "N") {
    write_unquoted_number(*payload, out);
  } else if (tag == "NS") {
    out += '[';
    if (payload->is_array()) {
      bool first = true;
      for (const Value& e : payload->items()) {
        if (!first) out += ',';
        first = false;
        write_unquoted_number(e, out);
      }
    }
    out += ']';
  } else if (tag == "NULL") {
    out += "null";
  } else {
    // The payloads of S, B, BOOL, SS and BS are already plain JSON, so no recursion is needed.
    out += compact(*payload);
  }
}

// Estimates the stored bytes of a value without its attribute name. A map adds the names of its
// own members. An untyped value counts 0.
std::uint64_t attribute_size(const Value& value) {
  const auto entry = typed_entry(value);
  if (!entry) return 0;
  const auto [tag, p] = *entry;
  if (tag == "S") return p->is_string() ? p->as_string().size() : 0;
  if (tag == "N") {
    if (!p->is_string()) return 1;
    const std::uint64_t n = p->as_string().size();
    // Half the characters rounded up, plus one: "12345" gives 5 - 2 + 1 = 4.
    return n - n / 2 + 1;
  }
  // Four base64 characters carry three bytes, so the size is worked out without decoding.
  if (tag == "B") return p->is_string() ? p->as_string().size() * 3 / 4 : 0;
  if (tag == "BOOL" || tag == "NULL") return 1;
  if (tag == "L") {
    // Three bytes for the list and one more per element. A list of the string "ab" and a boolean
    // gives 3 + (2 + 1) + (1 + 1) = 8.
    std::uint64_t size = 3;
    if (p->is_array())
      for (const Value& e : p->items()) size += attribute_size(e) + 1;
    return size;
  }
  if (tag == "M") {
    std::uint64_t size = 3;
    if (p->is_object())
      for (const json::Member& m : p->members()) size += m.key.size() + attribute_size(m.value) + 1;
    return size;
  }
  std::uint64_t size = 0;
  if (p->is_array())
    for (const Value& e : p->items())
      if (e.is_string()) size += e.as_string().size();
  return size;
}

// Turns one attribute into a named, typed cell. An untyped value gets the label "?" and an
// unsupported cell holding its JSON, so it stays visible.
core::DocumentField attribute_field(std::string_view name, const Value& value,
                                    std::optional<std::size_t> text_limit,
                                    std::optional<std::size_t> binary_limit) {
  const auto entry = typed_entry(value);
  core::DocumentField f{
      std::string(name), std::string(entry ? entry->first : "?"), {}, core::Cell::null()};
  if (!entry) {
    f.value = core::Cell::unsupported("unknown", compact(value));
    return f;
  }
  const auto [tag, p] = *entry;
  if (tag == "S") {
    f.value = core::Cell::text_limited(p->is_string() ? std::string_view(p->as_string()) : "",
                                       text_limit);
  } else if (tag == "N") {
    f.value = core::Cell::number(p->is_string() ? p->as_string() : std::string());
  } else if (tag == "B") {
    const std::string text = p->is_string() ? p->as_string() : std::string();
    // Bytes are shown only if the text is canonical base64. Otherwise the text itself is shown,
    // under the text limit.
    if (auto bytes = core::base64_decode(text); bytes && is_base64_text(text))
      f.value = core::binary_cell(std::string_view(*bytes), binary_limit);
    else
      f.value = core::Cell::text_limited(text, text_limit);
  } else if (tag == "BOOL") {
    f.value = core::Cell::boolean(p->is_bool() && p->as_bool());
  } else if (tag == "NULL") {
    f.value = core::Cell::null();
  } else {
    std::string plain;
    // Takes the whole value, not the payload, because the writer needs the tag to know how to
    // write it.
    write_plain_json(value, plain);
    f.value = core::Cell::json_limited(plain, text_limit);
  }
  return f;
}

std::vector<Value> response_items(const Value& answer) {
  std::vector<Value> items;
  if (!answer.is_object()) return items;
  const Value* list = answer.find("Items");
  if (!list || !list->is_array()) return items;
  // Elements that are not objects are dropped, so callers can read members without testing each
  // item.
  for (const Value& e : list->items())
    if (e.is_object()) items.push_back(e);
  return items;
}

// Chosen when the caller passes an rvalue. It moves the items out, so `answer` must not be read
// for them afterwards.
std::vector<Value> response_items(Value&& answer) {
  std::vector<Value> items;
  if (!answer.is_object()) return items;
  for (json::Member& m : answer.members()) {
    if (m.key != "Items" || !m.value.is_array()) continue;
    items.reserve(m.value.items().size());
    for (Value& e : m.value.items())
      if (e.is_object()) items.push_back(std::move(e));
    break;
  }
  return items;
}

// Puts the `leading` attributes first in the order given, then the others in item order. With `pk`
// leading, an item with a, pk, b gives pk, a, b. A leading name the item lacks is skipped.
std::vector<core::DocumentField> item_fields(const Value& item,
                                             std::span<const std::string> leading,
                                             std::optional<std::size_t> text_limit,
                                             std::optional<std::size_t> binary_limit) {
  std::vector<core::DocumentField> fields;
  if (!item.is_object()) return fields;
  fields.reserve(item.members().size());
  for (const std::string& name : leading)
    if (const Value* v = item.find(name))
      fields.push_back(attribute_field(name, *v, text_limit, binary_limit));
  for (const json::Member& m : item.members()) {
    if (std::find(leading.begin(), leading.end(), m.key) != leading.end()) continue;
    fields.push_back(attribute_field(m.key, m.value, text_limit, binary_limit));
  }
  return fields;
}

// Writes the key as a JSON object with its typed values, such as {"pk":{"S":"a"}}, in the order of
// `key_names`. One missing attribute makes the whole result nullopt, because a partial key would
// not identify an item.
std::optional<std::string> item_key_text(const Value& item,
                                         std::span<const std::string> key_names) {
  std::string out = "{";
  for (const std::string& name : key_names) {
    const Value* v = item.is_object() ? item.find(name) : nullptr;
    if (!v) return std::nullopt;
    if (out.size() > 1) out += ',';
    out += json::to_string(Value::string(name));
    out += ':';
    out += json::to_string(*v);
  }
  out += '}';
  return out;
}

// Gives equal numbers equal text, as digits without outer zeros and a power of ten. "1.50" and
// "15e-1" both become "15e-1", and "100" becomes "1e2". Text that is not a number comes back
// unchanged.
std::string canonical_number(std::string_view text) {
  if (!is_number_text(text)) return std::string(text);
  const std::string_view whole = text;
  bool negative = false;
  while (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    // Each minus flips the sign, so "--5" counts as positive.
    if (text.front() == '-') negative = !negative;
    text.remove_prefix(1);
  }
  std::string_view mantissa = text;
  std::int64_t exponent = 0;
  if (const auto e = text.find_first_of("eE"); e != std::string_view::npos) {
    mantissa = text.substr(0, e);
    std::string_view written = text.substr(e + 1);
    bool below = false;
    while (!written.empty() && (written.front() == '+' || written.front() == '-')) {
      if (written.front() == '-') below = !below;
      written.remove_prefix(1);
    }
    while (written.size() > 1 && written.front() == '0') written.remove_prefix(1);
    // Far past any exponent DynamoDB keeps: such a text stands for itself.
    if (written.size() > 9) return std::string(whole);
    // At most nine digits remain here, so the sum stays far below the int64 limit and the later
    // adjustments fit too.
    for (char c : written) exponent = exponent * 10 + (c - '0');
    if (below) exponent = -exponent;
  }
  std::string digits;
  digits.reserve(mantissa.size());
  if (const auto dot = mantissa.find('.'); dot != std::string_view::npos) {
    digits.append(mantissa.substr(0, dot));
    digits.append(mantissa.substr(dot + 1));
    // Removing the dot multiplies by ten per fraction digit, which the exponent takes back: "1.50"
    // becomes 150 with exponent -2.
    exponent -= static_cast<std::int64_t>(mantissa.size() - dot - 1);
  } else {
    digits.append(mantissa);
  }
  const auto first = digits.find_first_not_of('0');
  // Zero loses its sign and exponent, so "-0.0" and "0e7" both give "0".
  if (first == std::string::npos) return "0";
  digits.erase(0, first);
  const auto last = digits.find_last_not_of('0');
  // `last` is found after the leading zeros are erased, since that shifts the positions. Each
  // trailing zero dropped raises the exponent by one: 150 with -2 becomes 15 with -1.
  exponent += static_cast<std::int64_t>(digits.size() - last - 1);
  digits.resize(last + 1);
  return fmt::format("{}{}e{}", negative ? "-" : "", digits, exponent);
}

// Builds a text for comparing keys: a flat array of name, tag and value for each key attribute.
// Differently spelled numbers agree, as {"N": "1.0"} and {"N": "1"} both give "1e0", while the tag
// keeps the string "1" apart from the number 1. A missing key attribute gives nullopt.
std::optional<std::string> item_key_identity(const Value& item,
                                             std::span<const std::string> key_names) {
  std::vector<Value> parts;
  for (const std::string& name : key_names) {
    const Value* v = item.is_object() ? item.find(name) : nullptr;
    if (!v) return std::nullopt;
    const auto entry = typed_entry(*v);
    std::string tag = entry ? std::string(entry->first) : std::string();
    std::string value;
    if (entry && entry->second->is_string()) {
      const std::string& payload = entry->second->as_string();
      if (tag == "N") {
        value = canonical_number(payload);
      } else if (tag == "B") {
        // Hex, so that any bytes stay plain JSON text.
        const std::optional<std::string> bytes = core::base64_decode(payload);
        if (bytes) {
          // The unsigned type keeps bytes from 0x80 up from turning negative, so each byte gives
          // exactly two digits. "QQ==" becomes "41".
          for (unsigned char c : *bytes) value += fmt::format("{:02x}", c);
        } else {
          value = payload;
        }
      } else {
        value = payload;
      }
    } else {
      // Without a tag or a string payload, the JSON of the whole value stands in for it.
      value = json::to_string(*v);
    }
    parts.push_back(Value::string(name));
    parts.push_back(Value::string(std::move(tag)));
    parts.push_back(Value::string(std::move(value)));
  }
  return json::to_string(Value::array(std::move(parts)));
}

// Makes a short label such as `pk: "a" · sk: 5`. Strings keep their quotes, which tells "5" from
// 5. Unlike in item_key_text, a key attribute that is missing or untyped is simply left out.
std::string item_label(const Value& item, std::span<const std::string> key_names) {
  std::string out;
  for (const std::string& name : key_names) {
    const Value* v = item.is_object() ? item.find(name) : nullptr;
    const auto entry = v ? typed_entry(*v) : std::nullopt;
    if (!entry) continue;
    const auto [tag, payload] = *entry;
    std::string text;
    if (tag == "S" && payload->is_string())
      text = json::to_string(*payload);
    else if (payload->is_string())
      text = payload->as_string();
    else
      text = json::to_string(*payload);
    if (!out.empty()) out += " · ";
    out += fmt::format("{}: {}", name, text);
  }
  return out;
}

// Lays the item out with one attribute per line, keys first, and leaves the type tags in place.
std::string item_text(const Value& item, std::span<const std::string> key_names) {
  // Holds pointers into `item`, so reordering copies no values.
  std::vector<const json::Member*> order;
  if (item.is_object()) {
    for (const std::string& name : key_names)
      for (const json::Member& m : item.members())
        if (m.key == name) {
          order.push_back(&m);
          break;
        }
    for (const json::Member& m : item.members())
      if (std::find(key_names.begin(), key_names.end(), m.key) == key_names.end())
        order.push_back(&m);
  }
  // Covers an item that is empty or not an object, which would otherwise print as braces around a
  // blank line.
  if (order.empty()) return "{}";
  std::string out = "{";
  for (std::size_t i = 0; i < order.size(); ++i) {
    out += i == 0 ? "\n  " : ",\n  ";
    out += json::to_string(Value::string(order[i]->key));
    out += ": ";
    const std::string value = json::to_string(order[i]->value, true);
    for (char c : value) {
      out += c;
      // The value sits one level deeper than it was printed, so each of its line breaks gets two
      // more spaces. JSON escapes line breaks inside strings, so only layout is changed.
      if (c == '\n') out += "  ";
    }
  }
  out += "\n}";
  return out;
}

// Builds a tree by recursion. Each node holds the cell for its whole value, so a map has both its
// JSON text and its children.
core::ValueNode value_node(std::string_view name, const Value& value,
                           std::optional<std::size_t> text_limit,
                           std::optional<std::size_t> binary_limit) {
  core::DocumentField f = attribute_field(name, value, text_limit, binary_limit);
  core::ValueNode node;
  node.key = std::string(name);
  node.type_label = std::move(f.type_name);
  node.value = std::move(f.value);
  const auto entry = typed_entry(value);
  if (!entry) return node;
  const auto [tag, payload] = *entry;
  auto add = [&](std::string key, const Value& child) {
    // The cap applies to each node, not to the whole tree. Children past it are only counted:
    // three beyond the limit leave `more` at 3.
    if (node.children.size() >= kMaxChildNodes) {
      ++node.more;
      return;
    }
    node.children.push_back(value_node(key, child, text_limit, binary_limit));
  };
  if (tag == "M") {
    for (const json::Member& m : payload->members()) add(m.key, m.value);
  } else if (tag == "L") {
    std::size_t i = 0;
    for (const Value& e : payload->items()) add(std::to_string(i++), e);
  } else if (tag == "SS" || tag == "NS" || tag == "BS") {
    // Set elements are bare strings, so each is wrapped in its element type before recursing: "NS"
    // gives "N", and the element "1" becomes {"N": "1"}.
    const std::string element_tag(tag.substr(0, 1));
    std::size_t i = 0;
    for (const Value& e : payload->items()) add(std::to_string(i++), typed_value(element_tag, e));
  }
  return node;
}

}  // namespace zv::engines::dynamodb
