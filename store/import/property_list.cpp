/*
 * Turns raw bytes into a PropertyValue tree and takes typed values back out of it.
 * read_property_list picks the format from the first byte that is not a blank or a byte-order
 * mark, then goes through the XML tree, the JSON parser or BinaryPlist. An XML or binary list is
 * read whole or not at all: a bad element anywhere gives nullopt, never a partial tree. The
 * property_ helpers that take a pointer accept nullptr, so the result of property_get can be
 * passed straight to them.
 */
#include "store/import/property_list.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "core/profile/base64.h"
#include "core/profile/text.h"
#include "store/import/xml.h"

namespace zv::store::import {
namespace {

using Kind = PropertyValue::Kind;

bool has_key(const std::vector<PropertyMember>& members, std::string_view key) {
  for (const auto& m : members) {
    if (m.key == key) return true;
  }
  return false;
}

// --- XML plists ----------------------------------------------------------------

std::optional<Int128> parse_int128(std::string_view s) {
  // Built by hand in unsigned arithmetic, because the magnitude of the lowest Int128, 2^127, does
  // not fit the signed type.
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  UInt128 v = 0;
  const UInt128 limit = static_cast<UInt128>(1) << 127;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > limit) return std::nullopt;
  }
  // A magnitude of exactly 2^127 exists only as a negative number.
  if (!negative && v == limit) return std::nullopt;
  return negative ? static_cast<Int128>(-v) : static_cast<Int128>(v);
}

// The value an element stands for; depth is bounded by the XML reader's.
std::optional<PropertyValue> plist_element(const XmlNode& e, std::size_t& nodes) {
  // The counter is shared by the whole recursion, so the limit applies to the document and not to
  // one branch. Dictionary keys are not counted here, as they never reach this function.
  if (++nodes > kMaxPlistNodes) return std::nullopt;
  PropertyValue v;
  const std::string_view trimmed = core::ptext::trim_unicode(e.text);
  if (e.name == "string") {
    // Text is kept as written, blanks included; property_text does the trimming when a reader asks
    // for it.
    v.text = e.text;
  } else if (e.name == "integer") {
    auto i = parse_int128(trimmed);
    if (!i) return std::nullopt;
    v.kind = Kind::integer;
    v.integer = *i;
  } else if (e.name == "real") {
    v.kind = Kind::real;
    const std::string s(trimmed);
    char* end = nullptr;
    v.real = std::strtod(s.c_str(), &end);
    // strtod stops at the first character it cannot use, so an end short of the full length means
    // trailing text: 1.5x stops at the x and is refused.
    if (s.empty() || end != s.c_str() + s.size()) return std::nullopt;
  } else if (e.name == "true" || e.name == "false") {
    v.kind = Kind::boolean;
    v.boolean = e.name == "true";
  } else if (e.name == "date") {
    v.kind = Kind::date;
    v.text = std::string(trimmed);
  } else if (e.name == "data") {
    // Base64 in a plist is usually wrapped and indented, so the blanks are taken out before
    // decoding.
    std::string compact;
    for (char c : e.text) {
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') compact.push_back(c);
    }
    auto bytes = core::base64_decode(compact);
    if (!bytes) return std::nullopt;
    v.kind = Kind::data;
    v.text = std::move(*bytes);
  } else if (e.name == "array") {
    v.kind = Kind::array;
    for (const XmlNode& child : e.children) {
      auto item = plist_element(child, nodes);
      if (!item) return std::nullopt;
      v.items.push_back(std::move(*item));
    }
  } else if (e.name == "dict") {
    v.kind = Kind::dictionary;
    // Children must alternate between key and value, so an odd count means that one of them lacks
    // its partner.
    if (e.children.size() % 2 != 0) return std::nullopt;
    for (std::size_t i = 0; i < e.children.size(); i += 2) {
      const XmlNode& key = e.children[i];
      // A repeated key fails the whole list, because property_get returns the first match and
      // would silently hide the second value.
      if (key.name != "key" || has_key(v.members, key.text)) return std::nullopt;
      auto value = plist_element(e.children[i + 1], nodes);
      if (!value) return std::nullopt;
      v.members.push_back({key.text, std::move(*value)});
    }
  } else {
    return std::nullopt;
  }
  return v;
}

std::optional<PropertyValue> read_xml_plist(std::string_view text) {
  auto doc = parse_xml(text);
  // The parsed document is a wrapper whose first child is the root element. A value element
  // without the plist wrapper is accepted as root, but a wrapper must hold exactly one value.
  if (!doc || doc->children.empty()) return std::nullopt;
  const XmlNode* root = &doc->children.front();
  if (root->name == "plist") {
    if (root->children.size() != 1) return std::nullopt;
    root = &root->children.front();
  }
  std::size_t nodes = 0;
  return plist_element(*root, nodes);
}

// --- Binary plists ------------------------------------------------------------

std::uint64_t read_be(std::string_view b, std::size_t at, std::size_t n) {
  // Big-endian: the bytes 01 02 give 258. There is no bounds check here, so callers must first
  // make sure that at + n lies inside b. With n above 8 the leading bytes would be shifted out.
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// Expects a code point up to 0x10FFFF that is not a surrogate; the UTF-16 branch of open replaces
// lone surrogates before calling. For example, 0x20AC takes the three-byte branch and becomes E2
// 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Reads one binary plist held in b, which must outlive the object because only a view is kept.
// read validates the trailer and fills the size fields that the other methods rely on, build walks
// the object graph, and open decodes a single object. The counters are never reset, so use one
// instance per read.
class BinaryPlist {
 public:
  explicit BinaryPlist(std::string_view b) : b_(b) {}

  std::optional<PropertyValue> read() {
    // The smallest possible input is the 8-byte header plus the 32-byte trailer; anything shorter
    // would make t wrap around or overlap the header.
    if (b_.size() < 8 + 32) return std::nullopt;
    const std::size_t t = b_.size() - 32;
    offset_size_ = static_cast<unsigned char>(b_[t + 6]);
    ref_size_ = static_cast<unsigned char>(b_[t + 7]);
    count_ = read_be(b_, t + 8, 8);
    const std::uint64_t top = read_be(b_, t + 16, 8);
    table_ = read_be(b_, t + 24, 8);
    // Widths of 1 to 8 bytes are what read_be can hold, and excluding zero also keeps the division
    // below valid.
    if (offset_size_ < 1 || offset_size_ > 8 || ref_size_ < 1 || ref_size_ > 8) return std::nullopt;
    if (count_ == 0 || top >= count_ || table_ < 8 || table_ > t) return std::nullopt;
    // Dividing avoids the overflow that count_ * offset_size_ could run into with a huge count.
    // After this check, offset_of can read any entry below count_ without testing bounds again.
    if (count_ > (t - table_) / offset_size_) return std::nullopt;  // the table must fit before the trailer
    return build(top);
  }

 private:
  // A container whose children are still being read. For a dictionary with two entries refs holds
  // k0, k1, v0, v1 and keys is 2, so all key texts are known before the first value arrives. For
  // an array keys is 0.
  struct Frame {
    std::uint64_t object = 0;
    PropertyValue value;
    std::vector<std::uint64_t> refs;
    std::size_t keys = 0;  // a dictionary's first `keys` refs are its keys
    std::vector<std::string> key_texts;
    // Index of the next entry in refs to open; the frame is complete once it equals refs.size().
    std::size_t next = 0;
  };

  std::optional<std::size_t> offset_of(std::uint64_t object) const {
    if (object >= count_) return std::nullopt;
    const std::uint64_t at = read_be(b_, static_cast<std::size_t>(table_ + object * offset_size_), offset_size_);
    // Objects live between the 8-byte header and the offset table, so an offset outside that range
    // is refused. This lets open read the marker byte without a further check.
    if (at < 8 || at >= table_) return std::nullopt;
    return static_cast<std::size_t>(at);
  }

  // The length of an object whose marker's low nibble is `low`, after the
  // marker at `at`; `at` moves past any length integer.
  std::optional<std::uint64_t> length(std::size_t& at, unsigned low) const {
    // Low values 0 to 14 are the length itself, while 15 says that an integer object with the
    // length follows. For the bytes 5F 10 14, low is 15, the next marker 10 announces one byte,
    // and the length is 20; at ends on the first byte after 14.
    ++at;
    if (low != 0xF) return low;
    if (at >= table_) return std::nullopt;
    const unsigned char m = static_cast<unsigned char>(b_[at]);
    if ((m >> 4) != 0x1 || (m & 0xF) > 3) return std::nullopt;
    const std::size_t n = std::size_t{1} << (m & 0xF);
    if (at + 1 + n > table_) return std::nullopt;
    const std::uint64_t v = read_be(b_, at + 1, n);
    at += 1 + n;
    return v;
  }

  // Called for every opening of an object, so an object referenced from many places is charged
  // each time. This keeps a small file with heavily shared references from growing into a huge
  // tree.
  bool count_node(std::size_t text_bytes) {
    if (++nodes_ > kMaxPlistNodes) return false;
    text_ += text_bytes;
    return text_ <= kMaxPlistTextBytes;
  }

  // A scalar as its value, or a container as a frame to fill; false when the
  // object cannot be read.
  bool open(std::uint64_t object, std::optional<PropertyValue>& scalar, std::optional<Frame>& frame) {
    // On success exactly one of scalar and frame is set. Reads are checked against table_, so an
    // object cannot run into the offset table.
    auto start = offset_of(object);
    if (!start) return false;
    std::size_t at = *start;
    const unsigned char marker = static_cast<unsigned char>(b_[at]);
    const unsigned type = marker >> 4;
    const unsigned low = marker & 0xF;
    PropertyValue v;
    switch (type) {
      case 0x0:
        if (low != 0x8 && low != 0x9) return false;  // null and fill are no values here
        v.kind = Kind::boolean;
        v.boolean = low == 0x9;
        break;
      case 0x1: {
        if (low > 4) return false;
        const std::size_t n = std::size_t{1} << low;
        if (at + 1 + n > table_) return false;
        v.kind = Kind::integer;
        // Integers of 1, 2 and 4 bytes are unsigned and those of 8 and 16 bytes are signed: a
        // single byte FF is 255, but eight of them are -1.
        if (n == 16) {
          const std::uint64_t hi = read_be(b_, at + 1, 8), lo = read_be(b_, at + 9, 8);
          v.integer = static_cast<Int128>((static_cast<UInt128>(hi) << 64) | lo);
        } else if (n == 8) {
          v.integer = static_cast<std::int64_t>(read_be(b_, at + 1, 8));
        } else {
          v.integer = read_be(b_, at + 1, n);
        }
        break;
      }
      case 0x2:
      case 0x3: {
        // Reals may have 4 or 8 bytes, dates only 8. The size is checked before n is used to
        // choose between float and double.
        if ((type == 0x2 && low != 2 && low != 3) || (type == 0x3 && low != 3)) return false;
        const std::size_t n = std::size_t{1} << low;
        if (at + 1 + n > table_) return false;
        const std::uint64_t raw = read_be(b_, at + 1, n);
        const double d = n == 4 ? static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(raw)))
                                : std::bit_cast<double>(raw);
        if (type == 0x2) {
          v.kind = Kind::real;
          v.real = d;
        } else {
          v.kind = Kind::date;
          v.text = fmt::format("{}", d);
        }
        break;
      }
      case 0x4:
      case 0x5:
      case 0x6:
      case 0x7: {
        auto n = length(at, low);
        if (!n) return false;
        // The length counts UTF-16 units for type 6 and bytes for the others.
        const std::uint64_t bytes = type == 0x6 ? *n * 2 : *n;
        // Testing *n alone comes first: a huge length could make the doubled or added value wrap
        // to something small, but once *n is within the file size the sum cannot overflow.
        if (*n > table_ || at + bytes > table_) return false;
        const std::string_view raw = b_.substr(at, static_cast<std::size_t>(bytes));
        if (type == 0x4) {
          v.kind = Kind::data;
          v.text = std::string(raw);
        } else if (type == 0x6) {
          for (std::size_t i = 0; i < raw.size(); i += 2) {
            char32_t u = static_cast<char32_t>(read_be(raw, i, 2));
            // A high surrogate followed by a low one forms a single character, and the extra step
            // skips the second half. D83D DE00 gives 10000 + F400 + 200 = 1F600, all in hex.
            if (u >= 0xD800 && u <= 0xDBFF && i + 4 <= raw.size()) {
              const char32_t lo = static_cast<char32_t>(read_be(raw, i + 2, 2));
              if (lo >= 0xDC00 && lo <= 0xDFFF) {
                u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
                i += 2;
              }
            }
            // Whatever is still a surrogate here had no partner and becomes the replacement
            // character, since UTF-8 cannot encode it.
            if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
            append_utf8(v.text, u);
          }
        } else {
          v.text = core::ptext::utf8_lossy(raw);
        }
        break;
      }
      case 0x8: {
        // The nibble stores the width minus one, so a marker of 80 is followed by one byte.
        const std::size_t n = low + 1;
        if (n > 8 || at + 1 + n > table_) return false;
        v.kind = Kind::uid;
        v.uid = read_be(b_, at + 1, n);
        break;
      }
      case 0xA:
      case 0xC:
      case 0xD: {
        auto n = length(at, low);
        if (!n) return false;
        // A dictionary stores all its key references first and then as many value references,
        // hence twice the count.
        const std::uint64_t refs = type == 0xD ? *n * 2 : *n;
        if (*n > table_ || at + refs * ref_size_ > table_) return false;
        Frame f;
        f.object = object;
        f.value.kind = type == 0xD ? Kind::dictionary : Kind::array;
        f.keys = type == 0xD ? static_cast<std::size_t>(*n) : 0;
        f.refs.reserve(static_cast<std::size_t>(refs));
        for (std::uint64_t i = 0; i < refs; ++i) {
          const std::uint64_t r = read_be(b_, static_cast<std::size_t>(at + i * ref_size_), ref_size_);
          // References are checked when the frame is made, so a bad one fails the list before any
          // child is opened.
          if (r >= count_) return false;
          f.refs.push_back(r);
        }
        if (!count_node(0)) return false;
        frame = std::move(f);
        return true;
      }
      default:
        return false;
    }
    // Counted after decoding, so the limit applies to the UTF-8 bytes actually held and not to
    // their size in the file. Dictionary keys are charged as well, since they are opened like any
    // other object.
    if (!count_node(v.text.size())) return false;
    scalar = std::move(v);
    return true;
  }

  // Iterative: the nesting of the file never reaches the call stack.
  std::optional<PropertyValue> build(std::uint64_t top) {
    std::vector<Frame> stack;
    // The containers currently open, from the root down to the top frame. An object leaves the set
    // when its frame is finished, so siblings may share it, but a container cannot hold itself.
    std::unordered_set<std::uint64_t> path;
    {
      std::optional<PropertyValue> scalar;
      std::optional<Frame> frame;
      if (!open(top, scalar, frame)) return std::nullopt;
      if (scalar) return scalar;
      path.insert(top);
      stack.push_back(std::move(*frame));
    }
    for (;;) {
      // Fetched anew on each pass, because a push or pop on the stack invalidates the reference.
      Frame& f = stack.back();
      // A finished container is moved out before its frame is popped, then attached to the frame
      // below, or returned if it was the root.
      if (f.next == f.refs.size()) {
        Frame done = std::move(stack.back());
        stack.pop_back();
        path.erase(done.object);
        if (stack.empty()) return std::move(done.value);
        if (!attach(stack.back(), std::move(done.value))) return std::nullopt;
        continue;
      }
      const std::size_t index = f.next++;
      const std::uint64_t child = f.refs[index];
      std::optional<PropertyValue> scalar;
      std::optional<Frame> frame;
      if (path.contains(child)) return std::nullopt;  // a cycle
      if (!open(child, scalar, frame)) return std::nullopt;
      if (index < f.keys) {
        // Only strings can serve as keys; a container or a number in a key position fails the
        // list.
        if (!scalar || scalar->kind != Kind::string) return std::nullopt;
        f.key_texts.push_back(std::move(scalar->text));
        continue;
      }
      if (scalar) {
        if (!attach(f, std::move(*scalar))) return std::nullopt;
        continue;
      }
      // The root frame counts too, so at most kMaxPlistDepth containers are open at once.
      if (stack.size() >= kMaxPlistDepth) return std::nullopt;
      path.insert(child);
      stack.push_back(std::move(*frame));
    }
  }

  static bool attach(Frame& parent, PropertyValue value) {
    if (parent.value.kind == Kind::array) {
      parent.value.items.push_back(std::move(value));
      return true;
    }
    // Values arrive in the order of their references, so the number of members stored so far is
    // the index of the key that belongs to this value. It works only because each value is
    // attached before the next one is opened.
    const std::size_t i = parent.value.members.size();
    std::string& key = parent.key_texts[i];
    if (has_key(parent.value.members, key)) return false;
    parent.value.members.push_back({std::move(key), std::move(value)});
    return true;
  }

  std::string_view b_;
  std::size_t offset_size_ = 0;
  std::size_t ref_size_ = 0;
  std::uint64_t count_ = 0;
  std::uint64_t table_ = 0;
  std::size_t nodes_ = 0;
  std::size_t text_ = 0;
};

bool is_json_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

PropertyValue PropertyValue::string_value(std::string s) {
  PropertyValue v;
  v.text = std::move(s);
  return v;
}
PropertyValue PropertyValue::integer_value(Int128 i) {
  PropertyValue v;
  v.kind = Kind::integer;
  v.integer = i;
  return v;
}
PropertyValue PropertyValue::real_value(double d) {
  PropertyValue v;
  v.kind = Kind::real;
  v.real = d;
  return v;
}
PropertyValue PropertyValue::boolean_value(bool b) {
  PropertyValue v;
  v.kind = Kind::boolean;
  v.boolean = b;
  return v;
}

std::optional<PropertyValue> json_to_property_list(const core::json::Value& value) {
  using T = core::json::Value;
  if (value.is_null()) return std::nullopt;
  if (value.is_bool()) return PropertyValue::boolean_value(value.as_bool());
  if (value.is_string()) return PropertyValue::string_value(value.as_string());
  if (value.is_integer()) {
    // An unsigned value past the signed range reads as a real.
    if (value.type() == core::json::Type::uint64 && value.as_uint64() > static_cast<std::uint64_t>(INT64_MAX)) {
      return PropertyValue::real_value(static_cast<double>(value.as_uint64()));
    }
    return PropertyValue::integer_value(value.as_int64());
  }
  if (value.is_number()) return PropertyValue::real_value(value.as_double());
  PropertyValue v;
  if (value.is_array()) {
    v.kind = Kind::array;
    for (const T& item : value.items()) {
      // A null element is left out, so later items move up: [1, null, 2] becomes an array of two.
      if (auto p = json_to_property_list(item)) v.items.push_back(std::move(*p));
    }
    return v;
  }
  v.kind = Kind::dictionary;
  // The views point at keys inside the JSON value, which stays alive for the whole loop. A key
  // with a null value is still recorded, so giving it again counts as a repeat.
  std::unordered_set<std::string_view> seen;
  for (const auto& m : value.members()) {
    if (!seen.insert(m.key).second) return std::nullopt;  // a repeated key makes the text ambiguous
    if (auto p = json_to_property_list(m.value)) v.members.push_back({m.key, std::move(*p)});
  }
  return v;
}

std::optional<PropertyValue> read_property_list(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == 0xEF || c == 0xBB || c == 0xBF) {
      ++i;
    } else {
      break;
    }
  }
  // The binary reader gets this view and not the original bytes, so its offsets count from the b
  // of bplist.
  const std::string_view rest = bytes.substr(i);
  if (rest.empty()) return std::nullopt;
  if (rest.front() == '<') return read_xml_plist(rest);
  if (rest.front() == '[' || rest.front() == '{') {
    std::size_t end = 0;
    auto v = core::json::parse_prefix(rest, &end);
    if (!v) return std::nullopt;
    // Only blanks may follow the JSON value; a second value after it, as in {} {}, is refused.
    for (std::size_t j = end; j < rest.size(); ++j) {
      if (!is_json_blank(rest[j])) return std::nullopt;
    }
    return json_to_property_list(*v);
  }
  // Nothing is trimmed from the end, because the trailer is located by counting back from the last
  // byte.
  if (rest.starts_with("bplist")) return BinaryPlist(rest).read();
  return std::nullopt;
}

const PropertyValue* property_get(const PropertyValue& dictionary, std::string_view key) {
  if (dictionary.kind != Kind::dictionary) return nullptr;
  for (const auto& m : dictionary.members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

std::string property_text(const PropertyValue* value) {
  if (!value || value->kind != Kind::string) return {};
  return std::string(core::ptext::trim_unicode(value->text));
}

std::optional<std::int64_t> property_integer(const PropertyValue* value) {
  if (!value) return std::nullopt;
  switch (value->kind) {
    case Kind::integer:
      if (value->integer < INT64_MIN || value->integer > INT64_MAX) return std::nullopt;
      return static_cast<std::int64_t>(value->integer);
    case Kind::real:
      // The check for a finite value comes first, and the limit keeps the cast below well inside
      // 64 bits. 3.0 gives 3, while 3.5 gives nullopt.
      if (!std::isfinite(value->real) || std::trunc(value->real) != value->real || std::fabs(value->real) >= 1e15) {
        return std::nullopt;
      }
      return static_cast<std::int64_t>(value->real);
    case Kind::string: {
      std::string_view s = core::ptext::trim_unicode(value->text);
      // from_chars accepts a minus sign but no plus, so one plus is removed by hand. The next test
      // then refuses what would otherwise slip through, such as +-5.
      const bool plus = !s.empty() && s.front() == '+';
      if (plus) s.remove_prefix(1);
      if (s.empty() || s.front() == '+' || (plus && s.front() == '-')) return std::nullopt;
      std::int64_t out = 0;
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
      // Besides overflow, this refuses text that is only partly a number: for 12ab, p stops at the
      // a.
      if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
      return out;
    }
    default:
      return std::nullopt;
  }
}

std::optional<std::uint16_t> property_port(const PropertyValue* value) {
  auto p = property_integer(value);
  if (!p || *p < 0 || *p > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*p);
}

bool property_flag(const PropertyValue* value) {
  if (!value) return false;
  switch (value->kind) {
    case Kind::boolean: return value->boolean;
    // An integer outside the 64-bit range counts as false, in line with property_integer, which
    // has no value for it.
    case Kind::integer: return value->integer >= INT64_MIN && value->integer <= INT64_MAX && value->integer != 0;
    case Kind::string: {
      const std::string s = core::ptext::ascii_lower(core::ptext::trim_unicode(value->text));
      return s == "1" || s == "yes" || s == "true";
    }
    default: return false;
  }
}

}  // namespace zv::store::import
