#pragma once

// Typed reading of parsed JSON with the boundary's fixed refusal texts:
//   "missing field `x`", "duplicate field `x`", "unknown variant `v`, expected ...",
//   "invalid type: integer `5`, expected a string", "invalid value: integer `70000`,
//   expected u16", "invalid length 1, expected struct X with 2 elements".
// Records are described by a list of fields; each field writes into a variable
// of the caller, so a failed read leaves the caller to drop its half-built record.

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/json/json.h"

namespace zv::core::json {

/// How a found value is named in a refusal: "null", "boolean `true`",
/// "integer `5`", "floating point `1.5`", "string \"abc\"", "sequence", "map".
std::string describe(const Value& found);

/// "`a`" for one name, "`a` or `b`" for two, "one of `a`, `b`, `c`" for more.
std::string expected_names(std::span<const std::string_view> names);

JsonError invalid_type(const Value& found, std::string_view expected);
JsonError invalid_value(const Value& found, std::string_view expected);
JsonError invalid_length(std::size_t n, std::string_view expected, const Value& at);
JsonError missing_field(std::string_view key, const Value& object);
JsonError duplicate_field(const Member& m);
JsonError unknown_variant(std::string_view name, std::span<const std::string_view> names,
                          const Value& at);
/// A refusal with a message of the caller's own, placed at `at`.
JsonError custom_error(std::string message, const Value& at);

// Scalars. Each refuses null and every other JSON type with invalid_type.
Read<std::string> read_string(const Value& v);  // expected "a string"
Read<bool> read_bool(const Value& v);           // expected "a boolean"
Read<std::uint8_t> read_u8(const Value& v);     // expected "u8"
Read<std::uint16_t> read_u16(const Value& v);   // expected "u16"
Read<std::uint32_t> read_u32(const Value& v);   // expected "u32"
Read<std::uint64_t> read_u64(const Value& v);   // expected "u64"
Read<std::int32_t> read_i32(const Value& v);    // expected "i32"
Read<std::int64_t> read_i64(const Value& v);    // expected "i64"
Read<double> read_f64(const Value& v);          // expected "f64"; integers accepted

// Generic reading into a variable, used by record fields. Overloads exist for
// the scalars above, std::optional<T> (null gives nullopt), std::vector<T>
// (expected "a sequence") and json::Value (any value, copied). A type of the
// caller's own is read by a free function `read_json(const Value&, T&)`
// returning Read<void>, found by argument-dependent lookup.
Read<void> read_into(const Value& v, std::string& out);
Read<void> read_into(const Value& v, bool& out);
Read<void> read_into(const Value& v, std::uint8_t& out);
Read<void> read_into(const Value& v, std::uint16_t& out);
Read<void> read_into(const Value& v, std::uint32_t& out);
Read<void> read_into(const Value& v, std::uint64_t& out);
Read<void> read_into(const Value& v, std::int32_t& out);
Read<void> read_into(const Value& v, std::int64_t& out);
Read<void> read_into(const Value& v, double& out);
Read<void> read_into(const Value& v, Value& out);

template <class T>
  requires requires(const Value& v, T& t) {
    { read_json(v, t) } -> std::same_as<Read<void>>;
  }
Read<void> read_into(const Value& v, T& out) {
  return read_json(v, out);
}

template <class T>
Read<void> read_into(const Value& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T tmp{};
  auto r = read_into(v, tmp);
  if (!r) return r;
  out = std::move(tmp);
  return {};
}

template <class T>
Read<void> read_into(const Value& v, std::vector<T>& out) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<T> tmp;
  tmp.reserve(v.items().size());
  for (const Value& item : v.items()) {
    T t{};
    auto r = read_into(item, t);
    if (!r) return r;
    tmp.push_back(std::move(t));
  }
  out = std::move(tmp);
  return {};
}

/// What a record does when a field is absent.
enum class Presence : std::uint8_t {
  required,   // absent: "missing field `k`"; null goes to the reader (usually refused)
  optional,   // absent or null: the reader is not called (std::optional stays empty)
  defaulted,  // absent: the variable keeps its value; null goes to the reader
};

struct FieldSpec {
  std::string_view key;
  Presence presence = Presence::required;
  std::function<Read<void>(const Value&)> read;
};

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace detail

/// A member read into `out`: optional when `out` is a std::optional, else required.
template <class T>
FieldSpec field(std::string_view key, T& out) {
  Presence p = detail::is_optional<T>::value ? Presence::optional : Presence::required;
  return FieldSpec{key, p, [&out](const Value& v) { return read_into(v, out); }};
}

/// A member that keeps `out`'s present value when absent.
template <class T>
FieldSpec field_or(std::string_view key, T& out) {
  return FieldSpec{key, Presence::defaulted, [&out](const Value& v) { return read_into(v, out); }};
}

/// A member read by the caller's own function.
inline FieldSpec custom_field(std::string_view key, Presence p,
                              std::function<Read<void>(const Value&)> read) {
  return FieldSpec{key, p, std::move(read)};
}

struct StructOptions {
  /// Accept an array of the members in declaration order.
  bool allow_array = true;
  /// Keys to pass over without refusing them as duplicates (a union's tag).
  std::string_view skip_key = {};
  /// The expected text of type refusals; defaults to "struct <type_name>".
  std::string_view expected = {};
};

/// Reads an object member by member: known keys in any order, each at most once
/// ("duplicate field"), type errors as they are met, unknown keys skipped, then
/// the first absent required key in declaration order ("missing field"). An
/// array gives the members in declaration order (trailing defaulted members may
/// be left off); too short is "invalid length N, expected struct T with M
/// elements", too long "invalid length {n}, expected at most {m} elements".
/// Anything else is "invalid type: X, expected struct T".
Read<void> read_struct(const Value& v, std::string_view type_name,
                       std::initializer_list<FieldSpec> fields, const StructOptions& opts = {});
Read<void> read_struct(const Value& v, std::string_view type_name, std::span<const FieldSpec> fields,
                       const StructOptions& opts = {});

/// Reads an enumeration by its name: a string equal to one of `names`, or an
/// object whose only key is the name and whose value is null. Returns the index.
/// Other types: "invalid type: X, expected string or map".
Read<std::size_t> read_name(const Value& v, std::span<const std::string_view> names);

/// Reads a name from a plain string only (no object form); other types are
/// refused with `expected` ("a string" unless given).
Read<std::size_t> read_name_strict(const Value& v, std::span<const std::string_view> names,
                                   std::string_view expected = "a string");

template <class E>
Read<void> read_enum_into(const Value& v, E& out, std::span<const std::string_view> names) {
  auto r = read_name(v, names);
  if (!r) return std::unexpected(std::move(r).error());
  out = static_cast<E>(*r);
  return {};
}

/// Finds the tag of an internally tagged union anywhere in the object and
/// matches it against `names`. `union_name` is the type's name ("RowChange"):
/// a value that is not an object is "invalid type: X, expected internally
/// tagged enum RowChange"; no tag is "missing field `tag`"; a tag that is not a
/// string is "invalid type: X, expected variant identifier"; an unknown tag is
/// "unknown variant". The tag given twice is "duplicate field `tag`".
Read<std::size_t> read_tag(const Value& v, std::string_view tag_key,
                           std::span<const std::string_view> names, std::string_view union_name);

/// Parses `text` and runs `reader` on the result, giving the refusal's text with
/// its position (" at line L column C") when anything fails.
template <class T, class F>
std::expected<T, std::string> read_text(std::string_view text, F&& reader) {
  auto parsed = parse(text);
  if (!parsed) return std::unexpected(parsed.error().text(text));
  Read<T> r = reader(*parsed);
  if (!r) return std::unexpected(r.error().text(text));
  return std::move(*r);
}

}  // namespace zv::core::json
