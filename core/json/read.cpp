/*
 * Turns parsed JSON values into typed C++ values, or into a JsonError holding a message and the
 * offset it refers to. The scalar readers check type and range, and the read_into overloads store
 * their result only on success. Record reading hands each object member or array item to the
 * matching field's reader and stops at the first refusal. For a union, read_tag gives the
 * variant's index, and read_struct can then pass over the tag through skip_key.
 */
#include "core/json/read.h"

#include <limits>

#include <fmt/format.h>

#include "core/text.h"

namespace zv::core::json {
namespace {

// Where a refusal of a value points: past a scalar (it was read whole), just
// inside a container (only its first character was looked at).
std::size_t refusal_offset(const Value& v) {
  // Tested before the addition below, which would turn kNoOffset into something that looks like a
  // real position.
  if (v.begin_offset() == kNoOffset) return kNoOffset;
  if (v.is_array() || v.is_object()) return v.begin_offset() + 1;
  return v.end_offset();
}

// Formats through Writer so that a number in a message reads just as it would in written JSON.
std::string float_text(double d) {
  std::string out;
  Writer(out).float64(d);
  return out;
}

// Relies on non-negative integers having Type::uint64, so an int64 counts as out of range without
// a look at its sign. For u16, 70000 exceeds 65535 and is an invalid value, while 1.5 or a string
// is an invalid type.
template <class T>
Read<T> read_unsigned(const Value& v, std::string_view expected) {
  if (v.type() == Type::uint64) {
    // Compared before the cast, since narrowing first would wrap 70000 to 4464 for u16 and let it
    // through.
    if (v.as_uint64() > std::numeric_limits<T>::max()) {
      return std::unexpected(invalid_value(v, expected));
    }
    return static_cast<T>(v.as_uint64());
  }
  if (v.type() == Type::int64) return std::unexpected(invalid_value(v, expected));
  return std::unexpected(invalid_type(v, expected));
}

// The type tag decides which bound matters: a uint64 can only be too large, and an int64 is taken
// to be negative and tested only against the minimum. For i32, 2147483648 fails the first test and
// -2147483649 the second.
template <class T>
Read<T> read_signed(const Value& v, std::string_view expected) {
  if (v.type() == Type::uint64) {
    if (v.as_uint64() > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return std::unexpected(invalid_value(v, expected));
    }
    return static_cast<T>(v.as_uint64());
  }
  if (v.type() == Type::int64) {
    if (v.as_int64() < std::numeric_limits<T>::min()) {
      return std::unexpected(invalid_value(v, expected));
    }
    return static_cast<T>(v.as_int64());
  }
  return std::unexpected(invalid_type(v, expected));
}

// Passes the error on, or moves the value into out; after a refusal out still holds what it had.
template <class T>
Read<void> assign(Read<T> r, T& out) {
  if (!r) return std::unexpected(std::move(r).error());
  out = std::move(*r);
  return {};
}

}  // namespace

std::string describe(const Value& v) {
  switch (v.type()) {
    case Type::null:
      return "null";
    case Type::boolean:
      return fmt::format("boolean `{}`", v.as_bool() ? "true" : "false");
    case Type::int64:
      return fmt::format("integer `{}`", v.as_int64());
    case Type::uint64:
      return fmt::format("integer `{}`", v.as_uint64());
    case Type::float64:
      return fmt::format("floating point `{}`", float_text(v.as_double()));
    case Type::string:
      return fmt::format("string \"{}\"", message_excerpt(v.as_string()));
    case Type::array:
      return "sequence";
    case Type::object:
      return "map";
  }
  return "value";
}

std::string expected_names(std::span<const std::string_view> names) {
  if (names.empty()) return "no variants";
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

JsonError invalid_type(const Value& found, std::string_view expected) {
  return JsonError{fmt::format("invalid type: {}, expected {}", describe(found), expected),
                   refusal_offset(found)};
}

JsonError invalid_value(const Value& found, std::string_view expected) {
  return JsonError{fmt::format("invalid value: {}, expected {}", describe(found), expected),
                   refusal_offset(found)};
}

// Points past the whole value, unlike refusal_offset, because the length is known only once the
// container has been read to its end.
JsonError invalid_length(std::size_t n, std::string_view expected, const Value& at) {
  return JsonError{fmt::format("invalid length {}, expected {}", n, expected), at.end_offset()};
}

JsonError missing_field(std::string_view key, const Value& object) {
  return JsonError{fmt::format("missing field `{}`", message_excerpt(key)), object.end_offset()};
}

// m is the repeated member, so the offset marks the end of the later key and its value plays no
// part.
JsonError duplicate_field(const Member& m) {
  return JsonError{fmt::format("duplicate field `{}`", message_excerpt(m.key)), m.key_end};
}

JsonError unknown_variant(std::string_view name, std::span<const std::string_view> names,
                          const Value& at) {
  return JsonError{fmt::format("unknown variant `{}`, expected {}", message_excerpt(name),
                               expected_names(names)),
                   at.end_offset()};
}

JsonError custom_error(std::string message, const Value& at) {
  return JsonError{std::move(message), at.end_offset()};
}

Read<std::string> read_string(const Value& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.as_string();
}

Read<bool> read_bool(const Value& v) {
  if (!v.is_bool()) return std::unexpected(invalid_type(v, "a boolean"));
  return v.as_bool();
}

Read<std::uint8_t> read_u8(const Value& v) { return read_unsigned<std::uint8_t>(v, "u8"); }
Read<std::uint16_t> read_u16(const Value& v) { return read_unsigned<std::uint16_t>(v, "u16"); }
Read<std::uint32_t> read_u32(const Value& v) { return read_unsigned<std::uint32_t>(v, "u32"); }
Read<std::uint64_t> read_u64(const Value& v) { return read_unsigned<std::uint64_t>(v, "u64"); }
Read<std::int32_t> read_i32(const Value& v) { return read_signed<std::int32_t>(v, "i32"); }
Read<std::int64_t> read_i64(const Value& v) { return read_signed<std::int64_t>(v, "i64"); }

Read<double> read_f64(const Value& v) {
  if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
  return v.as_double();
}

Read<void> read_into(const Value& v, std::string& out) { return assign(read_string(v), out); }
Read<void> read_into(const Value& v, bool& out) { return assign(read_bool(v), out); }
Read<void> read_into(const Value& v, std::uint8_t& out) { return assign(read_u8(v), out); }
Read<void> read_into(const Value& v, std::uint16_t& out) { return assign(read_u16(v), out); }
Read<void> read_into(const Value& v, std::uint32_t& out) { return assign(read_u32(v), out); }
Read<void> read_into(const Value& v, std::uint64_t& out) { return assign(read_u64(v), out); }
Read<void> read_into(const Value& v, std::int32_t& out) { return assign(read_i32(v), out); }
Read<void> read_into(const Value& v, std::int64_t& out) { return assign(read_i64(v), out); }
Read<void> read_into(const Value& v, double& out) { return assign(read_f64(v), out); }
Read<void> read_into(const Value& v, Value& out) {
  out = v;
  return {};
}

Read<void> read_struct(const Value& v, std::string_view type_name,
                       std::initializer_list<FieldSpec> fields, const StructOptions& opts) {
  return read_struct(v, type_name, std::span<const FieldSpec>(fields.begin(), fields.size()),
                     opts);
}

Read<void> read_struct(const Value& v, std::string_view type_name, std::span<const FieldSpec> fields,
                       const StructOptions& opts) {
  std::string expected =
      opts.expected.empty() ? fmt::format("struct {}", type_name) : std::string(opts.expected);
  if (v.is_array() && opts.allow_array) {
    const auto& items = v.items();
    // Items are read before the length is judged, so a bad item is reported ahead of a wrong
    // count.
    std::size_t n = std::min(items.size(), fields.size());
    for (std::size_t i = 0; i < n; ++i) {
      const FieldSpec& f = fields[i];
      if (f.presence == Presence::optional && items[i].is_null()) continue;
      auto r = f.read(items[i]);
      if (!r) return r;
    }
    // Members with a default may be left off the end; any other missing
    // member makes the array too short.
    for (std::size_t i = items.size(); i < fields.size(); ++i) {
      // With a required and then a defaulted field, one item passes and an empty array is refused
      // with length 0. Optional fields are not excused here, though an object may leave them out.
      if (fields[i].presence == Presence::defaulted) continue;
      std::size_t m = fields.size();
      return std::unexpected(invalid_length(
          items.size(), fmt::format("{} with {} element{}", expected, m, m == 1 ? "" : "s"), v));
    }
    // Three items for two fields give "invalid length 3, expected at most 2 elements"; by then the
    // first two have been read.
    if (items.size() > fields.size()) {
      const std::size_t m = fields.size();
      return std::unexpected(invalid_length(
          items.size(), fmt::format("at most {} element{}", m, m == 1 ? "" : "s"), v));
    }
    return {};
  }
  // An array also lands here when allow_array is false, and is refused as a sequence.
  if (!v.is_object()) return std::unexpected(invalid_type(v, expected));

  // Small records: a linear search of the field list per member is cheaper
  // than building an index.
  std::vector<bool> seen(fields.size(), false);
  bool tag_seen = false;
  for (const Member& m : v.members()) {
    // Compared before the field list, so a field sharing the tag's name would never be read. The
    // first tag is passed over and a second one is refused.
    if (!opts.skip_key.empty() && m.key == opts.skip_key) {
      if (tag_seen) return std::unexpected(duplicate_field(m));
      tag_seen = true;
      continue;
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key != m.key) continue;
      if (seen[i]) return std::unexpected(duplicate_field(m));
      // Marked before the null test, so an optional key given first as null and then again is
      // still a duplicate.
      seen[i] = true;
      if (fields[i].presence == Presence::optional && m.value.is_null()) break;
      auto r = fields[i].read(m.value);
      if (!r) return r;
      break;
    }
  }
  // Runs last, so a duplicate key or a bad value anywhere in the object is reported ahead of a
  // missing one.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!seen[i] && fields[i].presence == Presence::required) {
      return std::unexpected(missing_field(fields[i].key, v));
    }
  }
  return {};
}

// The index follows the order of names, and read_enum_into casts it straight to the enum, so names
// must list the enumerators in value order from 0.
Read<std::size_t> read_name_strict(const Value& v, std::span<const std::string_view> names,
                                   std::string_view expected) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, expected));
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == v.as_string()) return i;
  }
  return std::unexpected(unknown_variant(v.as_string(), names, v));
}

Read<std::size_t> read_name(const Value& v, std::span<const std::string_view> names) {
  if (v.is_object()) {
    if (v.members().size() != 1) {
      return std::unexpected(invalid_value(v, "map with a single key"));
    }
    const Member& m = v.members()[0];
    std::size_t idx = names.size();
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == m.key) idx = i;
    }
    if (idx == names.size()) {
      // Built here and not by unknown_variant, because the position must be the end of the key,
      // not the end of a value.
      return std::unexpected(JsonError{fmt::format("unknown variant `{}`, expected {}",
                                                   message_excerpt(m.key), expected_names(names)),
                                       m.key_end});
    }
    // The name may carry no payload: {"zset":1} gives "invalid type: integer `1`, expected unit
    // variant".
    if (!m.value.is_null()) return std::unexpected(invalid_type(m.value, "unit variant"));
    return idx;
  }
  return read_name_strict(v, names, "string or map");
}

Read<std::size_t> read_tag(const Value& v, std::string_view tag_key,
                           std::span<const std::string_view> names, std::string_view union_name) {
  if (!v.is_object()) {
    return std::unexpected(invalid_type(v, fmt::format("internally tagged enum {}", union_name)));
  }
  const Member* tag = nullptr;
  // Goes on after a match instead of stopping, since a second tag can come anywhere later.
  for (const Member& m : v.members()) {
    if (m.key != tag_key) continue;
    if (tag != nullptr) return std::unexpected(duplicate_field(m));
    tag = &m;
  }
  if (tag == nullptr) return std::unexpected(missing_field(tag_key, v));
  return read_name_strict(tag->value, names, "variant identifier");
}

}  // namespace zv::core::json
