/*
 * Holds the JSON value tree, the one grammar that reads text into it, and the writer that turns it
 * back into text. Parser does the reading: parse(), the check and prefix functions and Cursor each
 * set one up over the text, with flags for whether a tree is kept, how deep it may nest and how
 * extreme numbers are treated. Cursor keeps its own position and stack of open containers, lends
 * the position to a short-lived Parser for a string or a whole value, and takes the new one back
 * only on success. Failures travel as JsonError with a byte offset, which text() turns into line
 * and column. Writer appends to a caller's string, and its before_value() runs ahead of each key
 * and value because it places the commas.
 */
#include "core/json/json.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "core/json/check.h"
#include "core/json/cursor.h"

namespace zv::core::json {

std::string JsonError::text(std::string_view source) const {
  if (offset == kNoOffset || offset > source.size()) return message;
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (source[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format("{} at line {} column {}", message, line, offset - line_start);
}

Value::Value(const Value& o) : begin_(o.begin_), end_(o.end_) { copy_from(o); }

Value& Value::operator=(const Value& o) {
  if (this != &o) {
    // The copy is made in full before anything here is released, so a failed allocation leaves
    // this value unchanged, and o may be a part of this value.
    Value copy(o);
    *this = std::move(copy);
  }
  return *this;
}

Value& Value::operator=(Value&& o) noexcept {
  if (this != &o) {
    // The source may live inside this value (v = std::move(v.items()[0])):
    // take it before letting go of what this held.
    Payload p = o.p_;
    Type t = o.type_;
    std::uint32_t b = o.begin_, e = o.end_;
    // From here on o owns nothing, so release() may destroy the container that holds o without
    // freeing the payload just taken from it.
    o.type_ = Type::null;
    release();
    p_ = p;
    type_ = t;
    begin_ = b;
    end_ = e;
  }
  return *this;
}

void Value::release() noexcept {
  switch (type_) {
    case Type::string:
      delete p_.s;
      break;
    case Type::array:
      delete p_.a;
      break;
    case Type::object:
      delete p_.o;
      break;
    default:
      break;
  }
  // Back to null, so that a second release() finds nothing to delete.
  type_ = Type::null;
  p_.u = 0;
}

// Frees nothing, so it may only be called on a value that owns no payload, as in the copy
// constructor. Strings and containers are copied deeply; the vector copies bring nested values
// along through the same constructor.
void Value::copy_from(const Value& o) {
  switch (o.type_) {
    case Type::string:
      p_.s = new std::string(*o.p_.s);
      break;
    case Type::array:
      p_.a = new std::vector<Value>(*o.p_.a);
      break;
    case Type::object:
      p_.o = new std::vector<Member>(*o.p_.o);
      break;
    default:
      p_ = o.p_;
      break;
  }
  // The type is set last: until the new payload exists, nothing may take p_ for an owned pointer
  // of that type.
  type_ = o.type_;
}

Value Value::null() { return Value(); }
Value Value::array() { return array(std::vector<Value>{}); }
Value Value::object() { return object(std::vector<Member>{}); }

Value Value::boolean(bool b) {
  Value v;
  v.type_ = Type::boolean;
  v.p_.b = b;
  return v;
}
// Integers from zero up are stored as uint64 and only negative ones as int64. Each integer thus
// has one form, the same one the parser gives it, and operator==, which compares types first,
// finds int64(5) equal to a parsed 5.
Value Value::int64(std::int64_t i) {
  Value v;
  if (i >= 0) {
    v.type_ = Type::uint64;
    v.p_.u = static_cast<std::uint64_t>(i);
  } else {
    v.type_ = Type::int64;
    v.p_.i = i;
  }
  return v;
}
Value Value::uint64(std::uint64_t u) {
  Value v;
  v.type_ = Type::uint64;
  v.p_.u = u;
  return v;
}
Value Value::float64(double d) {
  Value v;
  v.type_ = Type::float64;
  v.p_.d = d;
  return v;
}
Value Value::string(std::string s) {
  Value v;
  // Allocate first, then set the type: if new throws, v is still null and holds no pointer to
  // delete. The array and object factories keep the same order.
  v.p_.s = new std::string(std::move(s));
  v.type_ = Type::string;
  return v;
}
Value Value::array(std::vector<Value> items) {
  Value v;
  v.p_.a = new std::vector<Value>(std::move(items));
  v.type_ = Type::array;
  return v;
}
Value Value::object(std::vector<Member> members) {
  Value v;
  v.p_.o = new std::vector<Member>(std::move(members));
  v.type_ = Type::object;
  return v;
}

// The assert stops a wrong type in debug builds; with asserts compiled out the answer falls back
// to false. The other accessors fall back in the same way, to zero or to an empty object.
bool Value::as_bool() const {
  assert(type_ == Type::boolean);
  return type_ == Type::boolean && p_.b;
}
// Both integer types are accepted, since int64() files non-negative numbers under uint64.
std::int64_t Value::as_int64() const {
  assert(is_integer());
  if (type_ == Type::int64) return p_.i;
  return type_ == Type::uint64 ? static_cast<std::int64_t>(p_.u) : 0;
}
std::uint64_t Value::as_uint64() const {
  assert(type_ == Type::uint64);
  return type_ == Type::uint64 ? p_.u : 0;
}
// Widens either integer type; above 2^53 the result may be the nearest double and not the exact
// integer.
double Value::as_double() const {
  switch (type_) {
    case Type::int64:
      return static_cast<double>(p_.i);
    case Type::uint64:
      return static_cast<double>(p_.u);
    case Type::float64:
      return p_.d;
    default:
      assert(false && "not a number");
      return 0;
  }
}

namespace {
// Shared empties for the const accessors, which return references and so need something that
// outlives the call when the type does not match.
const std::string kEmptyString;
const std::vector<Value> kNoItems;
const std::vector<Member> kNoMembers;
}  // namespace

const std::string& Value::as_string() const {
  assert(type_ == Type::string);
  return type_ == Type::string ? *p_.s : kEmptyString;
}
const std::vector<Value>& Value::items() const { return type_ == Type::array ? *p_.a : kNoItems; }
const std::vector<Member>& Value::members() const {
  return type_ == Type::object ? *p_.o : kNoMembers;
}
// Filling a null makes it the container filled, so that what the caller adds
// is kept. A value of another type stays as it is: what is added to it goes to
// a scratch list that nothing reads, as it always went nowhere.
std::vector<Value>& Value::items() {
  if (type_ == Type::array) return *p_.a;
  if (type_ != Type::null) {
    // One list per thread, emptied at each such call, so repeated stray additions do not pile up.
    // References from two such calls name the same list.
    thread_local std::vector<Value> scratch;
    scratch.clear();
    return scratch;
  }
  p_.a = new std::vector<Value>();
  type_ = Type::array;
  return *p_.a;
}
std::vector<Member>& Value::members() {
  if (type_ == Type::object) return *p_.o;
  if (type_ != Type::null) {
    thread_local std::vector<Member> scratch;
    scratch.clear();
    return scratch;
  }
  p_.o = new std::vector<Member>();
  type_ = Type::object;
  return *p_.o;
}

// A linear search that returns the first match. The parser keeps repeated keys as they come, so
// for {"a":1,"a":2} this finds the 1. The pointer leads into this value's own member list and
// lasts only as long as that list is left alone.
const Value* Value::find(std::string_view key) const {
  if (type_ != Type::object) return nullptr;
  for (const Member& m : *p_.o) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

// Types must match before contents are looked at, so the integer 1 and the float 1.0 differ. The
// source offsets of the two values are not compared here.
bool Value::operator==(const Value& o) const {
  if (type_ != o.type_) return false;
  switch (type_) {
    case Type::null:
      return true;
    case Type::boolean:
      return p_.b == o.p_.b;
    case Type::int64:
      return p_.i == o.p_.i;
    case Type::uint64:
      return p_.u == o.p_.u;
    case Type::float64:
      // NaN differs from itself under ==, so it is matched by hand; otherwise a value holding one
      // would not equal its own copy.
      return p_.d == o.p_.d || (std::isnan(p_.d) && std::isnan(o.p_.d));
    case Type::string:
      return *p_.s == *o.p_.s;
    case Type::array:
      return *p_.a == *o.p_.a;
    case Type::object:
      return *p_.o == *o.p_.o;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Parser. Iterative: an explicit stack of open containers, so adversarial
// nesting costs memory bounded by kMaxDepth, never the call stack.

namespace {

class Parser {
 public:
  // With build false the text is checked but finished values are not attached to their containers.
  // max_depth is the number of containers that may be open at once. any_number loosens the
  // treatment of numbers, in a way that depends on build.
  explicit Parser(std::string_view text, bool build = true, std::size_t max_depth = kMaxDepth,
                  bool any_number = false)
      : s_(text), build_(build), max_depth_(max_depth), any_number_(any_number) {}

  void seek(std::size_t at) { pos_ = at; }
  std::size_t pos() const { return pos_; }
  /// At the opening quote: the string unescaped into `out`.
  Read<void> string_into(std::string& out) {
    out.clear();
    return parse_string_into(out);
  }

  // The outer loop reads a scalar or opens a container; the inner one attaches each finished value
  // to the container on top of the stack and closes as many as end there. For [1,[]]: the first
  // bracket is pushed, 1 is attached, the comma returns to the outer loop, the empty list is
  // finished on the spot and attached, and the last bracket makes the outer list the finished
  // value. With no stack left, that is the result.
  Read<Value> run(std::size_t* end) {
    struct Frame {
      Value container;
      std::string key;  // pending key of an object
      std::size_t key_end = kNoOffset;
    };
    std::vector<Frame> stack;
    Value result;

    skip_ws();
    for (;;) {
      // Parse one value (or open a container).
      if (pos_ >= s_.size()) return fail_here("EOF while parsing a value");
      std::size_t begin = pos_;
      char c = s_[pos_];
      Value v;
      bool opened = false;
      if (c == '{' || c == '[') {
        // Tested before the container is known to be empty, so [] counts towards the depth as
        // well. With a limit of 2, "[[[" is refused at its third bracket, with offset 3.
        if (stack.size() >= max_depth_) return fail_at("recursion limit exceeded", pos_ + 1);
        ++pos_;
        Frame f;
        f.container = c == '{' ? Value::object() : Value::array();
        // Only the start is known yet; the end offset is filled in when the closing bracket is
        // read.
        f.container.set_offsets(begin, kNoOffset);
        skip_ws();
        char close = c == '{' ? '}' : ']';
        // An empty container is finished here and does not touch the stack. Left to the paths
        // below, "[]" would fail as "expected value" and "{}" as a trailing comma.
        if (pos_ < s_.size() && s_[pos_] == close) {
          ++pos_;
          v = std::move(f.container);
          v.set_offsets(begin, pos_);
        } else {
          stack.push_back(std::move(f));
          opened = true;
          if (c == '{') {
            // The key is read ahead of its value and waits in the frame until that value is
            // finished.
            auto k = parse_key(stack.back().key, stack.back().key_end);
            if (!k) return std::unexpected(std::move(k).error());
          }
          skip_ws();
          continue;
        }
      } else {
        auto r = parse_scalar();
        if (!r) return std::unexpected(std::move(r).error());
        v = std::move(*r);
        v.set_offsets(begin, pos_);
      }
      (void)opened;

      // Attach the finished value and close containers as far as they end.
      for (;;) {
        if (stack.empty()) {
          result = std::move(v);
          skip_ws();
          // A caller that passes end wants one value off the front and gets the position after it
          // and any white space: 2 for "1 2". Without end, anything left over is an error.
          if (end != nullptr) {
            *end = pos_;
          } else if (pos_ < s_.size()) {
            return fail_at("trailing characters", pos_ + 1);
          }
          return result;
        }
        Frame& top = stack.back();
        if (!build_) {
          // Checked and dropped: only the shape of the text matters.
        } else if (top.container.is_object()) {
          // Moving the key out is fine, as parse_key() assigns a new one before the frame's next
          // member is attached.
          top.container.members().push_back(
              Member{std::move(top.key), std::move(v), top.key_end});
        } else {
          top.container.items().push_back(std::move(v));
        }
        skip_ws();
        if (pos_ >= s_.size()) {
          return fail_here(top.container.is_object() ? "EOF while parsing an object"
                                                     : "EOF while parsing a list");
        }
        char d = s_[pos_];
        char close = top.container.is_object() ? '}' : ']';
        if (d == ',') {
          ++pos_;
          skip_ws();
          // The next member's key is taken here, so that the outer loop always starts at a value.
          // A trailing comma in an object is caught by parse_key(), one in a list by the branch
          // below.
          if (top.container.is_object()) {
            auto k = parse_key(top.key, top.key_end);
            if (!k) return std::unexpected(std::move(k).error());
            skip_ws();
          } else if (pos_ < s_.size() && s_[pos_] == ']') {
            return fail_at("trailing comma", pos_ + 1);
          }
          break;  // parse the next value
        }
        if (d == close) {
          ++pos_;
          // The container leaves its frame before the pop and becomes the finished value; the next
          // turn of this loop attaches it to its parent. The reference top is not valid after
          // pop_back().
          v = std::move(top.container);
          // Growth leaves up to half a large list unused; a parsed value is
          // read, not grown, so it keeps only what it holds.
          if (v.is_array()) {
            v.items().shrink_to_fit();
          } else {
            v.members().shrink_to_fit();
          }
          v.set_offsets(v.begin_offset(), pos_);
          stack.pop_back();
          continue;
        }
        return fail_at(top.container.is_object() ? "expected `,` or `}`" : "expected `,` or `]`",
                       pos_ + 1);
      }
    }
  }

 private:
  JsonError err(std::string m, std::size_t off) { return JsonError{std::move(m), off}; }
  std::unexpected<JsonError> fail_at(std::string m, std::size_t off) {
    // Callers pass pos_ + 1 for a byte they dislike and pos_ when they are already past it or at
    // the end; the clamp keeps either within the text.
    return std::unexpected(err(std::move(m), std::min(off, s_.size())));
  }
  std::unexpected<JsonError> fail_here(std::string m) { return fail_at(std::move(m), pos_); }

  void skip_ws() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++pos_;
      } else {
        break;
      }
    }
  }

  // After '{' or ',': a key string and the colon.
  Read<void> parse_key(std::string& key, std::size_t& key_end) {
    if (pos_ >= s_.size()) return fail_here("EOF while parsing an object");
    // A closing brace can only be met here after a comma, because run() deals with "{}" before it
    // asks for a key.
    if (s_[pos_] == '}') return fail_at("trailing comma", pos_ + 1);
    if (s_[pos_] != '"') return fail_at("key must be a string", pos_ + 1);
    auto r = parse_string();
    if (!r) return std::unexpected(std::move(r).error());
    key = std::move(*r);
    // Offset just past the key's closing quote, kept with the member.
    key_end = pos_;
    skip_ws();
    if (pos_ >= s_.size()) return fail_here("EOF while parsing an object");
    if (s_[pos_] != ':') return fail_at("expected `:`", pos_ + 1);
    ++pos_;
    skip_ws();
    return {};
  }

  // On success pos_ is after the word. On failure it is one past the first wrong byte, or at the
  // end of the text when that came first, and bad_ident() picks its message by it. What follows
  // the word is left to run(): "truex" matches true and then fails as trailing characters, offset
  // 5.
  bool match_word(std::string_view w) {
    for (std::size_t i = 0; i < w.size(); ++i) {
      if (pos_ + i >= s_.size()) {
        pos_ = s_.size();
        return false;
      }
      if (s_[pos_ + i] != w[i]) {
        pos_ += i + 1;
        return false;
      }
    }
    pos_ += w.size();
    return true;
  }

  Read<Value> parse_scalar() {
    char c = s_[pos_];
    switch (c) {
      case 'n':
        if (match_word("null")) return Value::null();
        return bad_ident();
      case 't':
        if (match_word("true")) return Value::boolean(true);
        return bad_ident();
      case 'f':
        if (match_word("false")) return Value::boolean(false);
        return bad_ident();
      case '"': {
        auto r = parse_string();
        if (!r) return std::unexpected(std::move(r).error());
        return Value::string(std::move(*r));
      }
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return parse_number();
        return fail_at("expected value", pos_ + 1);
    }
  }

  std::unexpected<JsonError> bad_ident() {
    if (pos_ >= s_.size()) return fail_here("EOF while parsing a value");
    return fail_here("expected ident");
  }

  // First walks the JSON number grammar by hand, then converts exactly the bytes it covered. The
  // walk is needed because from_chars takes spellings JSON forbids, such as "01" or "inf". The
  // result is uint64, int64 or float64.
  Read<Value> parse_number() {
    std::size_t start = pos_;
    bool negative = false;
    if (s_[pos_] == '-') {
      negative = true;
      ++pos_;
    }
    if (pos_ >= s_.size()) return fail_here("EOF while parsing a value");
    if (s_[pos_] == '0') {
      // A leading zero must stand alone: "0", "0.5" and "0e1" go on, "01" is refused at its second
      // digit.
      ++pos_;
      if (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
        return fail_at("invalid number", pos_ + 1);
      }
    } else if (s_[pos_] >= '1' && s_[pos_] <= '9') {
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    } else {
      return fail_at("invalid number", pos_ + 1);
    }
    bool is_float = false;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      is_float = true;
      ++pos_;
      if (pos_ >= s_.size()) return fail_here("EOF while parsing a value");
      if (!(s_[pos_] >= '0' && s_[pos_] <= '9')) return fail_at("invalid number", pos_ + 1);
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      is_float = true;
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= s_.size()) return fail_here("EOF while parsing a value");
      if (!(s_[pos_] >= '0' && s_[pos_] <= '9')) return fail_at("invalid number", pos_ + 1);
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + pos_;
    // The grammar alone: the caller keeps the number's own text.
    if (any_number_ && !build_) return Value();
    if (!is_float) {
      // An integer too large for its 64-bit type is not an error: the conversion fails and control
      // falls to the double below. 18446744073709551615 stays a uint64, while 18446744073709551616
      // becomes a float64 near 1.8e19.
      if (negative) {
        std::int64_t i = 0;
        auto [p, ec] = std::from_chars(first, last, i);
        // `-0` is the float negative zero: as an integer it would lose its sign.
        if (ec == std::errc() && p == last) return i == 0 ? Value::float64(-0.0) : Value::int64(i);
      } else {
        std::uint64_t u = 0;
        auto [p, ec] = std::from_chars(first, last, u);
        if (ec == std::errc() && p == last) return Value::uint64(u);
      }
    }
    double d = 0;
    auto [p, ec] = std::from_chars(first, last, d);
    if (ec == std::errc::result_out_of_range) {
      // Underflow reads as zero; overflow is refused, as a reader of f64 would.
      bool exp_negative = false;
      for (const char* q = first; q < last; ++q) {
        if ((*q == 'e' || *q == 'E') && q + 1 < last && q[1] == '-') exp_negative = true;
      }
      if (!exp_negative) {
        if (any_number_)
          return Value::float64(negative ? -std::numeric_limits<double>::infinity()
                                         : std::numeric_limits<double>::infinity());
        return fail_here("number out of range");
      }
      return Value::float64(negative ? -0.0 : 0.0);
    }
    if (ec != std::errc() || p != last) return fail_here("invalid number");
    return Value::float64(d);
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads four hex digits, most significant first: "00e9" gives 0xE9. pos_ must be just after the
  // u and ends after the fourth digit.
  Read<std::uint32_t> parse_hex4() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= s_.size()) return fail_here("EOF while parsing a string");
      int d = hex_digit(s_[pos_]);
      if (d < 0) return fail_at("invalid escape", pos_ + 1);
      v = v * 16 + static_cast<std::uint32_t>(d);
      ++pos_;
    }
    return v;
  }

  // Writes a code point in one to four bytes, six bits to each byte after the first. 0xE9 becomes
  // C3 A9: 0xE9 >> 6 is 3, and the low six bits are 0x29. The caller has already refused or joined
  // surrogates, so none arrive here.
  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Length of the valid UTF-8 sequence at p, or 0.
  static std::size_t utf8_len(std::string_view s, std::size_t p) {
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(p);
    std::size_t n = s.size() - p;
    // C0 and C1 are left out because they could only start an overlong form of an ASCII character.
    // They fall through to 0, as do stray continuation bytes and anything above F4.
    if (c >= 0xC2 && c <= 0xDF) {
      return n >= 2 && (b(p + 1) & 0xC0) == 0x80 ? 2 : 0;
    }
    if (c >= 0xE0 && c <= 0xEF) {
      if (n < 3 || (b(p + 1) & 0xC0) != 0x80 || (b(p + 2) & 0xC0) != 0x80) return 0;
      // Below A0 the second byte would spell a code point under 0x800, which belongs in two bytes.
      if (c == 0xE0 && b(p + 1) < 0xA0) return 0;
      if (c == 0xED && b(p + 1) >= 0xA0) return 0;  // surrogates
      return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
      if (n < 4 || (b(p + 1) & 0xC0) != 0x80 || (b(p + 2) & 0xC0) != 0x80 ||
          (b(p + 3) & 0xC0) != 0x80)
        return 0;
      // F0 with a second byte under 90 is again an overlong form; F4 with 90 or more would go past
      // U+10FFFF, the last code point.
      if (c == 0xF0 && b(p + 1) < 0x90) return 0;
      if (c == 0xF4 && b(p + 1) >= 0x90) return 0;
      return 4;
    }
    return 0;
  }

  // At the opening quote; leaves pos_ after the closing quote.
  Read<std::string> parse_string() {
    std::string out;
    auto r = parse_string_into(out);
    if (!r) return std::unexpected(std::move(r).error());
    return out;
  }

  // Appends to out without clearing it, and on failure leaves there what was decoded so far. The
  // opening quote is stepped over without a look, so callers test for it first.
  Read<void> parse_string_into(std::string& out) {
    ++pos_;
    for (;;) {
      std::size_t run = pos_;
      // Gathers a stretch of plain ASCII so that it is appended in one go; the loop stops at a
      // quote, a backslash, a control character or the start of a multi-byte sequence.
      while (pos_ < s_.size()) {
        unsigned char c = static_cast<unsigned char>(s_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++pos_;
      }
      out.append(s_.data() + run, pos_ - run);
      if (pos_ >= s_.size()) return fail_here("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (c < 0x20) {
        return fail_at("control character (\\u0000-\\u001F) found while parsing a string",
                       pos_ + 1);
      }
      if (c >= 0x80) {
        std::size_t n = utf8_len(s_, pos_);
        if (n == 0) return fail_at("invalid unicode code point", pos_ + 1);
        out.append(s_.data() + pos_, n);
        pos_ += n;
        continue;
      }
      // Escape.
      ++pos_;
      if (pos_ >= s_.size()) return fail_here("EOF while parsing a string");
      // pos_ is now past the escape letter, so fail_here() below already reports one past the
      // offending byte.
      char e = s_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto h = parse_hex4();
          if (!h) return std::unexpected(std::move(h).error());
          std::uint32_t cp = *h;
          // A low surrogate may only come as the second half of a pair, which is read further
          // down.
          if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return fail_here("lone leading surrogate in hex escape");
          }
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') {
              if (pos_ >= s_.size()) return fail_here("EOF while parsing a string");
              return fail_here("unexpected end of hex escape");
            }
            pos_ += 2;
            auto lo = parse_hex4();
            if (!lo) return std::unexpected(std::move(lo).error());
            if (*lo < 0xDC00 || *lo > 0xDFFF) {
              return fail_here("lone leading surrogate in hex escape");
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          return fail_here("invalid escape");
      }
    }
  }

  std::string_view s_;
  bool build_;
  std::size_t max_depth_;
  bool any_number_;
  std::size_t pos_ = 0;
};

}  // namespace

Read<Value> parse(std::string_view text) { return Parser(text).run(nullptr); }

// ---------------------------------------------------------------------------
// Cursor

std::unexpected<JsonError> Cursor::fail_at(std::string message, std::size_t offset) const {
  return std::unexpected(JsonError{std::move(message), std::min(offset, text_.size())});
}

void Cursor::skip_ws() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

// Saves the innermost container's first flag along with the position, since next() changes both.
Cursor::Mark Cursor::mark() const {
  return {pos_, open_.size(), !open_.empty() && open_.back().first};
}

void Cursor::rewind(const Mark& mark) {
  pos_ = mark.pos;
  // Containers opened since the mark are dropped. Ones closed since then cannot be brought back,
  // which is why the mark must come from a container that is still open.
  open_.resize(std::min(open_.size(), mark.depth));
  if (!open_.empty()) open_.back().first = mark.first;
}

// Passes white space but no part of the value. Only the first byte is judged, so "tx" answers
// boolean and the error appears when the value is read.
Read<Type> Cursor::peek() {
  skip_ws();
  if (pos_ >= text_.size()) return fail_at("EOF while parsing a value", pos_);
  switch (text_[pos_]) {
    case '{': return Type::object;
    case '[': return Type::array;
    case '"': return Type::string;
    case 't':
    case 'f': return Type::boolean;
    case 'n': return Type::null;
    default: break;
  }
  const char c = text_[pos_];
  if (c == '-' || (c >= '0' && c <= '9')) return Type::float64;
  return fail_at("expected value", pos_ + 1);
}

Read<void> Cursor::begin_object() {
  skip_ws();
  if (pos_ >= text_.size() || text_[pos_] != '{') return fail_at("expected `{`", pos_ + 1);
  // Keeps open_.size() at or below kMaxDepth, which value() and skip() rely on when they subtract
  // it to get the depth still allowed.
  if (open_.size() >= kMaxDepth) return fail_at("recursion limit exceeded", pos_ + 1);
  ++pos_;
  open_.push_back({true, true});
  return {};
}

Read<void> Cursor::begin_array() {
  skip_ws();
  if (pos_ >= text_.size() || text_[pos_] != '[') return fail_at("expected `[`", pos_ + 1);
  if (open_.size() >= kMaxDepth) return fail_at("recursion limit exceeded", pos_ + 1);
  ++pos_;
  open_.push_back({false, true});
  return {};
}

// The shared step of next_member() and next_item(): it takes the closing bracket and answers
// false, or takes the comma due before any element but the first and answers true. For [1,2] the
// calls stop at 1, take the comma and stop at 2, then take the bracket and pop the frame.
Read<bool> Cursor::next(bool object) {
  if (open_.empty() || open_.back().object != object)
    return fail_at(object ? "not inside an object" : "not inside a list", pos_);
  Frame& f = open_.back();
  const char close = object ? '}' : ']';
  skip_ws();
  if (pos_ >= text_.size())
    return fail_at(object ? "EOF while parsing an object" : "EOF while parsing a list", pos_);
  if (text_[pos_] == close) {
    ++pos_;
    open_.pop_back();
    return false;
  }
  // The flag is cleared and the comma taken even if the call goes on to fail. To try again after
  // extend(), go back with rewind() to a mark from before the call, or a second comma would be
  // expected.
  if (f.first) {
    f.first = false;
  } else {
    if (text_[pos_] != ',')
      return fail_at(object ? "expected `,` or `}`" : "expected `,` or `]`", pos_ + 1);
    ++pos_;
    skip_ws();
    if (pos_ < text_.size() && text_[pos_] == close) return fail_at("trailing comma", pos_ + 1);
  }
  return true;
}

Read<bool> Cursor::next_member(std::string& key) {
  auto more = next(true);
  // Passes on both the error and the plain false of an ended object; key is untouched in either
  // case.
  if (!more || !*more) return more;
  if (pos_ >= text_.size()) return fail_at("EOF while parsing an object", pos_);
  if (text_[pos_] != '"') return fail_at("key must be a string", pos_ + 1);
  // The parser gets the whole text and is moved to the cursor's position, so its error offsets
  // need no adjusting.
  Parser p(text_);
  p.seek(pos_);
  auto k = p.string_into(key);
  if (!k) return std::unexpected(std::move(k).error());
  pos_ = p.pos();
  skip_ws();
  if (pos_ >= text_.size()) return fail_at("EOF while parsing an object", pos_);
  if (text_[pos_] != ':') return fail_at("expected `:`", pos_ + 1);
  ++pos_;
  skip_ws();
  return true;
}

Read<bool> Cursor::next_item() { return next(false); }

// Unlike value() and skip(), this has no test of partial_: a string is complete at its closing
// quote, and one cut short already fails for want of it.
Read<void> Cursor::string(std::string& out) {
  skip_ws();
  if (pos_ >= text_.size() || text_[pos_] != '"') return fail_at("expected a string", pos_ + 1);
  Parser p(text_);
  p.seek(pos_);
  auto r = p.string_into(out);
  if (!r) return r;
  pos_ = p.pos();
  return {};
}

Read<Value> Cursor::value() {
  // The parser may nest only as deep as the cursor's open containers leave room for, so the limit
  // covers both together.
  Parser p(text_, true, kMaxDepth - open_.size());
  p.seek(pos_);
  std::size_t end = 0;
  auto v = p.run(&end);
  if (!v) return v;
  // In a partial text, 12 at the very end might be the start of 123. The test looks only at the
  // position, so any value that ends there, or has just white space after it, is refused too. pos_
  // has not moved, so the call can be repeated after extend().
  if (partial_ && end == text_.size()) return fail_at("EOF while parsing a value", end);
  pos_ = end;
  return v;
}

// The same walk as value(), with the same errors and limits, but the parser drops each element
// once it is checked.
Read<void> Cursor::skip() {
  Parser p(text_, false, kMaxDepth - open_.size());
  p.seek(pos_);
  std::size_t end = 0;
  auto v = p.run(&end);
  if (!v) return std::unexpected(std::move(v).error());
  if (partial_ && end == text_.size()) return fail_at("EOF while parsing a value", end);
  pos_ = end;
  return {};
}

Read<void> Cursor::finish() {
  skip_ws();
  // A container still open is reported before any leftover text, since its missing end is the
  // first problem.
  if (!open_.empty())
    return fail_at(open_.back().object ? "EOF while parsing an object" : "EOF while parsing a list",
                   pos_);
  if (pos_ < text_.size()) return fail_at("trailing characters", pos_ + 1);
  return {};
}

Read<void> check_prefix(std::string_view text, std::size_t* end, std::size_t max_depth) {
  std::size_t e = 0;
  // The local e is always passed, so text after the value is accepted even when the caller gives
  // no end. The caller's end is written only on success.
  auto r = Parser(text, false, max_depth).run(&e);
  if (!r) return std::unexpected(std::move(r).error());
  if (end != nullptr) *end = e;
  return {};
}

Read<void> check_text(std::string_view text) {
  // Without a tree and with any_number set, numbers are held to the grammar alone and not
  // converted, so 1e999 passes here while parse() refuses it.
  auto r = Parser(text, false, kMaxDepth, true).run(nullptr);
  if (!r) return std::unexpected(std::move(r).error());
  return {};
}

Read<Value> parse_any_number(std::string_view text) {
  // Here any_number is combined with building a tree: 1e999 becomes infinity and -1e999 negative
  // infinity where parse() would report an error. Writer::float64() writes such values as null.
  return Parser(text, true, kMaxDepth, true).run(nullptr);
}

Read<Value> parse_prefix(std::string_view text, std::size_t* end) {
  std::size_t e = 0;
  // As in check_prefix(), run() must be given a place for the end, or it would insist that nothing
  // follows the value.
  auto r = Parser(text).run(&e);
  if (r && end != nullptr) *end = e;
  return r;
}

// ---------------------------------------------------------------------------
// Writer

namespace {
// 1 for the bytes a string literal cannot hold as they stand.
constexpr std::array<std::uint8_t, 256> kEscaped = [] {
  std::array<std::uint8_t, 256> t{};
  // Bytes from 0x7F up stay unmarked and are written as they are.
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  return t;
}();

// Whether any of eight bytes is '"', '\\' or below 0x20 (no false answers:
// each test is the exact "some byte is zero" or "some byte is below n").
bool word_needs_escape(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  // The XOR turns each byte equal to the quote into zero, and the next line does so for the
  // backslash, so both searches become a search for a zero byte.
  const std::uint64_t quote = w ^ (kOnes * '"');
  const std::uint64_t backslash = w ^ (kOnes * '\\');
  // Subtracting borrows into a byte's top bit when the byte is zero, or below 0x20 in the last
  // term; the complement rules out bytes whose top bit was set already. 0x0A - 0x20 gives 0xEA and
  // is found, 0x61 - 0x20 gives 0x41 and is not. A borrow may run into the byte above a match, so
  // the result answers yes or no but not where.
  const std::uint64_t found =
      ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | ((w - kOnes * 0x20) & ~w);
  return (found & kHighs) != 0;
}
}  // namespace

namespace {
// From `i`, where the next eight bytes that may hold one to escape begin;
// `n` when none of the rest does. Most texts hold nothing to escape: those
// pass eight bytes at a time, and their last few as one word too.
inline std::size_t skip_plain(const unsigned char* bytes, std::size_t i, std::size_t n) {
  // A word that needs work is answered by its start, not by the exact byte; callers then look at
  // those eight bytes one by one.
  while (i + 8 <= n) {
    std::uint64_t w = 0;
    std::memcpy(&w, bytes + i, 8);
    if (word_needs_escape(w)) return i;
    i += 8;
  }
  // An empty view may have no data at all, which memcpy must not be given.
  if (i == n) return n;
  // The eight that end the text, or a short text filled out with a byte that
  // needs nothing.
  std::uint64_t w = 0x6161616161616161ull;
  if (n >= 8) {
    // This word may reach back over bytes before i. If one of those needs escaping, the answer is
    // i although the rest is plain; the caller's byte loop then finds nothing and moves on to n.
    std::memcpy(&w, bytes + n - 8, 8);
  } else {
    std::memcpy(&w, bytes + i, n - i);
  }
  return word_needs_escape(w) ? i : n;
}

// The escape of one byte that needs it, at `p`; answers one past it.
char* write_escape(char* p, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  *p++ = '\\';
  char short_form = 0;
  switch (c) {
    case '"':
      short_form = '"';
      break;
    case '\\':
      short_form = '\\';
      break;
    case '\b':
      short_form = 'b';
      break;
    case '\t':
      short_form = 't';
      break;
    case '\n':
      short_form = 'n';
      break;
    case '\f':
      short_form = 'f';
      break;
    case '\r':
      short_form = 'r';
      break;
    default: {
      const char u[5] = {'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      std::memcpy(p, u, sizeof u);
      return p + sizeof u;
    }
  }
  *p++ = short_form;
  return p;
}

// The bytes of the literal of `s`, without writing it.
std::size_t escaped_size(std::string_view s) {
  std::size_t size = s.size() + 2;
  const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  for (std::size_t i = 0; (i = skip_plain(bytes, i, n)) < n;) {
    // Looks through the flagged eight bytes, or fewer at the end, and leaves i after them, so that
    // skip_plain() goes on with whole words.
    for (const std::size_t stop = std::min(n, i + 8); i < stop; ++i) {
      const unsigned char c = bytes[i];
      if (!kEscaped[c]) continue;
      const bool short_form =
          c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
      size += short_form ? 1 : 5;
    }
  }
  return size;
}
}  // namespace

// The caller provides room for the whole literal, as nothing is checked here. Returns one past the
// closing quote and writes no terminator.
char* write_escaped(char* p, std::string_view s) {
  *p++ = '"';
  // Start of the bytes not yet copied. Plain stretches are copied whole when an escape interrupts
  // them, or at the end.
  std::size_t run = 0;
  const std::size_t n = s.size();
  const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
  for (std::size_t i = 0; (i = skip_plain(bytes, i, n)) < n;) {
    for (const std::size_t stop = std::min(n, i + 8); i < stop; ++i) {
      const unsigned char c = bytes[i];
      if (!kEscaped[c]) continue;
      std::memcpy(p, s.data() + run, i - run);
      p = write_escape(p + (i - run), c);
      run = i + 1;
    }
  }
  // An empty view may have no data at all, which memcpy must not be given.
  if (n > run) {
    std::memcpy(p, s.data() + run, n - run);
    p += n - run;
  }
  *p++ = '"';
  return p;
}

void write_escaped(std::string& out, std::string_view s) {
  // A short text is written into room for its worst case; a long one is
  // measured first, so that its room is no larger than it needs.
  constexpr std::size_t kMeasuredFrom = 4096;
  const std::size_t at = out.size();
  const std::size_t room = s.size() < kMeasuredFrom ? escaped_bound(s) : escaped_size(s);
  // The bytes already in out are kept, and the string is cut to the length the lambda returns, so
  // unused room does not show. s must not view out's own bytes, as growing out may move them.
  out.resize_and_overwrite(at + room, [&](char* p, std::size_t) {
    return static_cast<std::size_t>(write_escaped(p + at, s) - p);
  });
}

// Hands out the output string for the caller to append one value to, with any comma already
// placed. Pretty output gives null, and nothing has been written then.
std::string* Writer::value_slot() {
  if (pretty_) return nullptr;
  before_value();
  return &out_;
}

void Writer::newline_indent() {
  out_ += '\n';
  out_.append(empty_.size() * 2, ' ');
}

// empty_ has one flag for each open container, true until its first element. A value right after a
// key needs no separator, as key() has already placed it. At the top level nothing is written, so
// separating several values there is up to the caller.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (empty_.empty()) return;
  if (!empty_.back()) out_ += ',';
  empty_.back() = false;
  if (pretty_) newline_indent();
}

Writer& Writer::begin_object() {
  before_value();
  out_ += '{';
  empty_.push_back(true);
  return *this;
}

Writer& Writer::end_object() {
  bool was_empty = empty_.back();
  // Popped before the line break, so that the closing brace is indented like the line that opened
  // it. An empty object stays "{}" in pretty output as well. There must be an open container.
  empty_.pop_back();
  if (pretty_ && !was_empty) newline_indent();
  out_ += '}';
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_ += '[';
  empty_.push_back(true);
  return *this;
}

Writer& Writer::end_array() {
  bool was_empty = empty_.back();
  empty_.pop_back();
  if (pretty_ && !was_empty) newline_indent();
  out_ += ']';
  return *this;
}

// Counts as the element of the object, so the comma and indent come before the key; after_key_
// then holds them back for its value.
Writer& Writer::key(std::string_view k) {
  before_value();
  write_escaped(out_, k);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::int64(std::int64_t i) {
  before_value();
  // Room to spare: the longest results, -9223372036854775808 and 18446744073709551615, take 20
  // characters, so to_chars cannot fail and its error code is not looked at.
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, p);
  return *this;
}

Writer& Writer::uint64(std::uint64_t u) {
  before_value();
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, u);
  out_.append(buf, p);
  return *this;
}

Writer& Writer::float64(double d) {
  before_value();
  // JSON has no spelling for NaN or the infinities.
  if (!std::isfinite(d)) {
    out_ += "null";
    return *this;
  }
  // Shortest round-trip digits, laid out as the common shortest printers do:
  // plain decimals for magnitudes from 1e-5 up to 1e16, exponent form beyond.
  char buf[40];
  // Scientific form gives the shortest digits and the exponent apart, and the code below lays them
  // out again. 1234.5 arrives as 1.2345e+03: digits 12345, exp10 3, so kk is 4, length 5 and k is
  // -1.
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view t(buf, static_cast<std::size_t>(p - buf));
  bool negative = !t.empty() && t[0] == '-';
  if (negative) t.remove_prefix(1);
  std::size_t e = t.find('e');
  std::string digits;
  for (char c : t.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  // from_chars does not take a leading plus for an integer, so it is stepped over; a minus is read
  // as part of the number.
  std::from_chars(t.data() + e + 1 + (t[e + 1] == '+' ? 1 : 0), t.data() + t.size(), exp10);
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // 10^(kk-1) <= |d| < 10^kk
  const int k = kk - length;
  if (negative) out_ += '-';
  // A whole number: zeros fill it up to the point, and ".0" makes it read back as a float. 1e15
  // has kk 16 and k 15 and is written out as 1000000000000000.0, while 1e16 has kk 17 and goes to
  // the exponent form.
  if (k >= 0 && kk <= 16) {
    out_ += digits;
    out_.append(static_cast<std::size_t>(k), '0');
    out_ += ".0";
  } else if (kk > 0 && kk <= 16) {
    out_.append(digits, 0, static_cast<std::size_t>(kk));
    out_ += '.';
    out_.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out_ += "0.";
    out_.append(static_cast<std::size_t>(-kk), '0');
    out_ += digits;
  } else {
    out_ += digits[0];
    if (length > 1) {
      out_ += '.';
      out_.append(digits, 1);
    }
    out_ += 'e';
    out_ += std::to_string(kk - 1);
  }
  return *this;
}

Writer& Writer::string(std::string_view s) {
  before_value();
  write_escaped(out_, s);
  return *this;
}

// Appends j unchecked and unescaped, so it must be one whole JSON value for the output to stay
// valid.
Writer& Writer::raw(std::string_view j) {
  before_value();
  out_ += j;
  return *this;
}

// Each round writes the value at cur, if there is one, then asks the container on top of the stack
// for its next child or closes it. For {"a":[1]}: the object is opened and pushed, key a is
// written, the list is opened and pushed, 1 is written, then the list and the object close in
// turn. The stack points into v, which must not change meanwhile.
Writer& Writer::value(const Value& v) {
  // Iterative, like the parser: a deep value must not exhaust the stack.
  struct Frame {
    const Value* v;
    std::size_t next;
  };
  std::vector<Frame> stack;
  const Value* cur = &v;
  for (;;) {
    if (cur != nullptr) {
      switch (cur->type()) {
        case Type::null: null(); break;
        case Type::boolean: boolean(cur->as_bool()); break;
        case Type::int64: int64(cur->as_int64()); break;
        case Type::uint64: uint64(cur->as_uint64()); break;
        case Type::float64: float64(cur->as_double()); break;
        case Type::string: string(cur->as_string()); break;
        case Type::array:
          begin_array();
          stack.push_back({cur, 0});
          break;
        case Type::object:
          begin_object();
          stack.push_back({cur, 0});
          break;
      }
      // Written or opened; unless the container on top supplies another child, the next round only
      // closes.
      cur = nullptr;
    }
    if (stack.empty()) return *this;
    Frame& f = stack.back();
    if (f.v->is_array()) {
      if (f.next < f.v->items().size()) {
        cur = &f.v->items()[f.next++];
      } else {
        end_array();
        stack.pop_back();
      }
    } else {
      if (f.next < f.v->members().size()) {
        const Member& m = f.v->members()[f.next++];
        key(m.key);
        cur = &m.value;
      } else {
        end_object();
        stack.pop_back();
      }
    }
  }
}

std::string to_string(const Value& v, bool pretty) {
  std::string out;
  Writer(out, pretty).value(v);
  return out;
}

}  // namespace zv::core::json
