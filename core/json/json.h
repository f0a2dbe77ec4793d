#pragma once

// The JSON of the command boundary: a DOM that keeps member order, repeated
// members and byte offsets, a parser with a depth cap, and a streaming writer.
// Typed reading (records, enumerations, texts with positions) is in read.h.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace zv::core::json {

/// Nesting deeper than this is refused while parsing ("recursion limit exceeded").
inline constexpr std::size_t kMaxDepth = 128;

/// No byte offset: the failure did not come from reading text.
inline constexpr std::size_t kNoOffset = static_cast<std::size_t>(-1);

/// A failure of the JSON layer: a parse error or a typed reader's refusal.
/// `message` is the bare description ("missing field `x`"); `offset` is the byte
/// in the source text where reading stopped, or kNoOffset.
struct JsonError {
  std::string message;
  std::size_t offset = kNoOffset;

  /// The description with " at line L column C" appended when the offset is
  /// known and `source` is the text it refers to (both counted from 1).
  std::string text(std::string_view source) const;
  /// The description alone.
  const std::string& bare() const { return message; }
};

template <class T>
using Read = std::expected<T, JsonError>;

enum class Type : std::uint8_t { null, boolean, int64, uint64, float64, string, array, object };

struct Member;

/// One parsed JSON value. Integers that fit stay integers: a non-negative one is
/// `uint64`, a negative one `int64`; anything with a fraction or exponent, or
/// out of 64-bit range, is `float64`. Objects keep their members in document
/// order, repeated keys included.
///
/// Compact (24 bytes): a scalar is held in place, a string, array or object in
/// one owned heap block, and the offsets in 32 bits (an offset past 4 GiB is
/// kept as kNoOffset: only an error's position is lost).
class Value {
 public:
  Value() noexcept {}  // null
  Value(const Value&);
  Value(Value&& o) noexcept : p_(o.p_), begin_(o.begin_), end_(o.end_), type_(o.type_) {
    o.type_ = Type::null;
  }
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value() { release(); }
  static Value null();
  static Value boolean(bool b);
  static Value int64(std::int64_t i);
  static Value uint64(std::uint64_t u);
  static Value float64(double d);
  static Value string(std::string s);
  static Value array(std::vector<Value> items);
  static Value array();
  static Value object(std::vector<Member> members);
  static Value object();

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::null; }
  bool is_bool() const { return type_ == Type::boolean; }
  bool is_string() const { return type_ == Type::string; }
  bool is_array() const { return type_ == Type::array; }
  bool is_object() const { return type_ == Type::object; }
  bool is_integer() const { return type_ == Type::int64 || type_ == Type::uint64; }
  bool is_number() const { return is_integer() || type_ == Type::float64; }

  // Accessors: calling one of the wrong type is a programming error (asserts).
  // items() and members() of a value of another type give an empty list; the
  // mutable ones make a null the container asked for.
  bool as_bool() const;
  std::int64_t as_int64() const;
  std::uint64_t as_uint64() const;
  double as_double() const;  // any number
  const std::string& as_string() const;
  const std::vector<Value>& items() const;
  std::vector<Value>& items();
  const std::vector<Member>& members() const;
  std::vector<Member>& members();

  /// The first member with this key, or nullptr. Only for objects; null otherwise.
  const Value* find(std::string_view key) const;

  /// Byte offsets in the parsed text: where the value starts and one past its end.
  /// kNoOffset for values built in code.
  std::size_t begin_offset() const { return widen(begin_); }
  std::size_t end_offset() const { return widen(end_); }
  void set_offsets(std::size_t begin, std::size_t end) {
    begin_ = narrow(begin);
    end_ = narrow(end);
  }

  /// Structural equality; member order matters, offsets do not; 1 and 1.0 differ.
  bool operator==(const Value& other) const;

 private:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  static std::size_t widen(std::uint32_t o) { return o == kNone ? kNoOffset : o; }
  static std::uint32_t narrow(std::size_t o) {
    return o >= kNone ? kNone : static_cast<std::uint32_t>(o);
  }
  void release() noexcept;
  void copy_from(const Value& o);

  union Payload {
    bool b;
    std::int64_t i;
    std::uint64_t u;
    double d;
    std::string* s;
    std::vector<Value>* a;
    std::vector<Member>* o;
  };
  Payload p_{.u = 0};
  std::uint32_t begin_ = kNone;
  std::uint32_t end_ = kNone;
  Type type_ = Type::null;
};

struct Member {
  std::string key;
  Value value;
  /// One past the closing quote of the key in the parsed text, or kNoOffset.
  std::size_t key_end = kNoOffset;

  bool operator==(const Member& o) const { return key == o.key && value == o.value; }
};

/// Parses exactly one JSON value; white space around it is allowed, anything
/// else after it is refused ("trailing characters"). Never recurses deeper than
/// kMaxDepth. Input must be UTF-8; invalid UTF-8 inside strings is refused.
Read<Value> parse(std::string_view text);

/// Parses the first JSON value of `text` and reports where it ended, leaving
/// what follows to the caller.
Read<Value> parse_prefix(std::string_view text, std::size_t* end);

/// A streaming writer that appends to a string. Compact by default; pretty
/// prints with two-space indentation. Keys and commas are placed by the writer:
/// callers only say what comes next.
class Writer {
 public:
  explicit Writer(std::string& out, bool pretty = false) : out_(out), pretty_(pretty) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  /// The key of the next member; must be followed by exactly one value.
  Writer& key(std::string_view k);

  Writer& null();
  Writer& boolean(bool b);
  Writer& int64(std::int64_t i);
  Writer& uint64(std::uint64_t u);
  /// Shortest text that reads back to the same double, always with a fraction
  /// or exponent ("12.0", "1e100"); NaN and infinities are written as null.
  Writer& float64(double d);
  Writer& string(std::string_view s);
  /// Text that is already one complete JSON value, copied as it stands.
  Writer& raw(std::string_view json);
  Writer& value(const Value& v);

  /// For writers of records of a fixed shape (a page's cells): places what
  /// goes before the next value and hands over the output, to which the
  /// caller appends exactly one complete compact value. nullptr for a pretty
  /// writer, whose layout only the writer knows; the caller then writes
  /// through the ordinary calls.
  std::string* value_slot();

  // Shorthands for a member: key then value.
  Writer& member(std::string_view k, std::string_view s) { return key(k).string(s); }
  Writer& member(std::string_view k, const char* s) { return key(k).string(s); }
  Writer& member(std::string_view k, bool b) { return key(k).boolean(b); }
  Writer& member_u64(std::string_view k, std::uint64_t u) { return key(k).uint64(u); }
  Writer& member_i64(std::string_view k, std::int64_t i) { return key(k).int64(i); }

 private:
  void before_value();
  void newline_indent();

  std::string& out_;
  bool pretty_;
  // One entry per open container: true while it has no element yet.
  std::vector<bool> empty_;
  bool after_key_ = false;
};

/// Appends `s` as a JSON string literal: `"` and `\` escaped, \b \t \n \f \r for
/// those control characters, \u00xx (lower-case hex) for the other ones below
/// 0x20; everything else, '/' and non-ASCII included, as it stands.
void write_escaped(std::string& out, std::string_view s);
/// The same literal written at `at`, which has room for escaped_bound(s);
/// answers one past its end.
char* write_escaped(char* at, std::string_view s);
/// The most bytes write_escaped can give for `s`.
constexpr std::size_t escaped_bound(std::string_view s) { return 6 * s.size() + 2; }

/// The compact (or pretty) text of a value.
std::string to_string(const Value& v, bool pretty = false);

}  // namespace zv::core::json
