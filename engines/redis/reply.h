#pragma once

// The decoded value of one Redis reply, RESP2 or RESP3, as the client reads it
// from the wire. Plain data: the rendering and the conversions read it.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zv::engines::redis {

/// The fifteen kinds a reply can take. `ok` is the status reply "OK", kept
/// apart from other simple strings.
enum class ReplyKind : std::uint8_t {
  null,
  integer,
  bulk,
  array,
  simple,
  ok,
  map,
  attribute,
  set,
  double_value,
  boolean,
  verbatim,
  big_number,
  push,
  error,
};

/// The name of a kind ("bulk", "map", ...), for messages and tests.
std::string_view reply_kind_name(ReplyKind kind);

struct Reply {
  ReplyKind kind = ReplyKind::null;
  /// The three-letter format of a verbatim string ("txt", "mkd"); kept
  /// inline, since a reply of a million elements holds a million of these.
  std::array<char, 3> format{};
  /// integer; boolean (0 or 1).
  std::int64_t integer = 0;
  /// double_value.
  double number = 0;
  /// bulk bytes, simple text, verbatim text (without its tag), big-number
  /// digits, the whole error line, the push kind.
  std::string text;
  /// array, set, push: the elements (push without its kind). map: keys and
  /// values alternating. attribute: the attribute pairs alternating, then the
  /// reply they are attached to as the last element.
  std::vector<Reply> items;

  static Reply nil() { return Reply{}; }
  static Reply of_integer(std::int64_t v);
  static Reply of_bulk(std::string bytes);
  static Reply of_simple(std::string text);
  static Reply of_error(std::string line);
  static Reply of_array(std::vector<Reply> items);

  bool is_error() const { return kind == ReplyKind::error; }
  /// The first word of an error line ("WRONGTYPE"); empty for other kinds.
  std::string_view error_code() const;
  /// The rest of an error line after the code and one space; may be empty.
  std::string_view error_message() const;
  /// The reply an attribute is attached to; the reply itself for other kinds.
  const Reply& unwrapped() const;

  bool operator==(const Reply&) const = default;
};

}  // namespace zv::engines::redis
