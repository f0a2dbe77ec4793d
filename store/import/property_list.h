#pragma once

// The value tree of property lists (XML and binary) and of JSON input, read
// with bounds so that a hostile file costs neither the stack nor the memory,
// and the rules the readers use to take texts, integers and flags out of it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"

namespace zv::store::import {

__extension__ using Int128 = __int128;
__extension__ using UInt128 = unsigned __int128;

/// Bounds on what one property list may make us hold.
inline constexpr std::size_t kMaxPlistDepth = 128;
inline constexpr std::size_t kMaxPlistNodes = 200'000;
inline constexpr std::size_t kMaxPlistTextBytes = 64u * 1024 * 1024;

struct PropertyMember;

struct PropertyValue {
  enum class Kind : std::uint8_t { array, dictionary, boolean, data, date, real, integer, string, uid };
  Kind kind = Kind::string;
  std::vector<PropertyValue> items;      // array
  std::vector<PropertyMember> members;   // dictionary, file order, each key once
  bool boolean = false;
  /// A string's UTF-8 text, a data value's bytes, a date as the file wrote it
  /// (XML) or its seconds since 2001 as text (binary).
  std::string text;
  double real = 0;
  Int128 integer = 0;
  std::uint64_t uid = 0;

  static PropertyValue string_value(std::string s);
  static PropertyValue integer_value(Int128 v);
  static PropertyValue real_value(double v);
  static PropertyValue boolean_value(bool v);
};

struct PropertyMember {
  std::string key;
  PropertyValue value;
};

/// An XML plist, a binary plist ("bplist"), or JSON ('[' or '{', at most 128
/// levels), after leading blanks and byte-order-mark bytes. Nullopt for
/// anything that cannot be read, a repeated dictionary key and a breach of
/// the bounds included.
std::optional<PropertyValue> read_property_list(std::string_view bytes);

/// null: nullopt; arrays and objects without their null elements and members;
/// an object with a repeated key: nullopt.
std::optional<PropertyValue> json_to_property_list(const core::json::Value& value);

/// The value of `key` in a dictionary (exact match), or nullptr.
const PropertyValue* property_get(const PropertyValue& dictionary, std::string_view key);
/// A String trimmed of Unicode white space; empty for anything else.
std::string property_text(const PropertyValue* value);
/// An Integer in 64 bits, a whole Real below 10^15 in magnitude, or a String
/// holding a signed decimal in 64 bits; nullopt otherwise.
std::optional<std::int64_t> property_integer(const PropertyValue* value);
/// property_integer when it is a port, 0 to 65535; nullopt otherwise.
std::optional<std::uint16_t> property_port(const PropertyValue* value);
/// A Boolean, a non-zero Integer, or a String "1"/"yes"/"true" (trimmed, any
/// ASCII case); false otherwise.
bool property_flag(const PropertyValue* value);

}  // namespace zv::store::import
