/*
 * Turns MongoDB shell literal text into BSON values with a recursive-descent parser over one
 * forward-moving cursor. parse_literal starts parse_value at depth 0, which looks at the next
 * character and reads an array, document, string, regular expression or number here, leaving
 * anything else to parse_named_value. Nested values recurse with depth + 1, and the free helpers
 * for numbers and regular expressions move the cursor through a reference to its position. Parse
 * failures are raised at a byte offset, which syntax_error_at converts to a character position.
 */
#include "engines/mongodb/literal.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engines/mongodb/literal_internal.h"

namespace zv::engines::mongodb {

using core::Error;
using core::Result;

namespace internal {

// Decodes the character at pos, which must be below text.size(). Malformed input gives U+FFFD with
// length 1, so a caller that adds len still advances and resumes at the very next byte. Example:
// C3 A9 gives (0x03 << 6) | 0x29 = 0xE9, length 2.
Decoded decode_utf8(std::string_view text, std::size_t pos) {
  auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = 0;
  char32_t cp = 0, min = 0;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2, cp = b0 & 0x1f, min = 0x80;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3, cp = b0 & 0x0f, min = 0x800;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {0xfffd, 1};
  }
  if (pos + len > text.size()) return {0xfffd, 1};
  for (std::size_t i = 1; i < len; ++i) {
    auto b = static_cast<unsigned char>(text[pos + i]);
    if ((b & 0xc0) != 0x80) return {0xfffd, 1};
    cp = (cp << 6) | (b & 0x3f);
  }
  // The lead byte alone does not rule out every bad sequence: E0 80 80 decodes to 0, below the
  // minimum 0x800; F4 90 80 80 gives 0x110000; ED A0 80 gives the surrogate 0xD800.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return {0xfffd, 1};
  return {cp, len};
}

// Encodes without checking, so callers must pass a scalar value; the escape reader rejects lone
// surrogates and codes above 0x10FFFF first. U+20AC becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

std::string quote_excerpt(std::string_view text) {
  std::size_t pos = 0, chars = 0;
  while (pos < text.size() && chars < kMaxQuotedChars) {
    pos += decode_utf8(text, pos).len;
    ++chars;
  }
  // Text of exactly kMaxQuotedChars characters comes back whole; only a longer one is cut, between
  // two characters.
  if (pos >= text.size()) return std::string(text);
  std::string out(text.substr(0, pos));
  out += "…";
  return out;
}

}  // namespace internal

using internal::decode_utf8;

// Walks the text from its start. For "é}" and offset 2 the loop passes one character, so the
// position is 2. An offset in the middle of a character counts that character too.
Error syntax_error_at(std::string_view text, std::size_t offset, std::string_view message) {
  offset = std::min(offset, text.size());
  std::uint32_t chars = 0;
  for (std::size_t pos = 0; pos < offset; pos += decode_utf8(text, pos).len) ++chars;
  return Error::syntax(message).with_position(chars + 1);
}

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// Beyond ASCII, ICU's Alphabetic property and three number categories decide, so é passes while
// U+FFFD, the result for malformed bytes, ends a name.
bool is_name_char(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '$';
  }
  auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  auto cat = u_charType(cp);
  return cat == U_DECIMAL_DIGIT_NUMBER || cat == U_LETTER_NUMBER || cat == U_OTHER_NUMBER;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Needs a character that is_hex accepts. The 0x20 bit folds upper case to lower: 'B' becomes 'b',
// giving 11.
unsigned hex_value(char c) {
  if (c <= '9') return static_cast<unsigned>(c - '0');
  return static_cast<unsigned>((c | 0x20) - 'a' + 10);
}

// Picks the narrowest BSON integer type: 2147483647 stays int32, 2147483648 becomes int64.
Value int_value(std::int64_t n) {
  bson_value_t v{};
  if (n >= INT32_MIN && n <= INT32_MAX) {
    v.value_type = BSON_TYPE_INT32;
    v.value.v_int32 = static_cast<std::int32_t>(n);
  } else {
    v.value_type = BSON_TYPE_INT64;
    v.value.v_int64 = n;
  }
  return Value::adopt(v);
}

Value double_value(double d) {
  bson_value_t v{};
  v.value_type = BSON_TYPE_DOUBLE;
  v.value.v_double = d;
  return Value::adopt(v);
}

// Digits with at most one point and at least one digit, then an optional
// exponent with at least one digit; the whole of `s` must match.
bool is_decimal_float(std::string_view s) {
  std::size_t i = 0, digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == s.size();
}

// strtod for an already checked text: the nearest double, ±∞ or 0 out of range.
double read_double(bool negative, std::string_view body) {
  std::string s = negative ? "-" : "";
  s += body;
  return std::strtod(s.c_str(), nullptr);
}

}  // namespace

void LiteralCursor::skip_blanks() {
  for (;;) {
    // Blanks and comments can alternate, so rounds repeat until one moves nothing. A line comment
    // stops at its newline, which the next round takes as white space.
    std::size_t start = pos_;
    while (pos_ < text_.size()) {
      auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == ' ' || (c >= 0x09 && c <= 0x0d)) {
        ++pos_;
        continue;
      }
      if (c < 0x80) break;
      auto d = decode_utf8(text_, pos_);
      if (!is_white_space(d.cp)) break;
      pos_ += d.len;
    }
    if (text_.substr(pos_, 2) == "//") {
      auto nl = text_.find('\n', pos_ + 2);
      pos_ = nl == std::string_view::npos ? text_.size() : nl;
    } else if (text_.substr(pos_, 2) == "/*") {
      auto end = text_.find("*/", pos_ + 2);
      pos_ = end == std::string_view::npos ? text_.size() : end + 2;
    }
    if (pos_ == start) return;
  }
}

// The skipped blanks stay consumed even when c does not follow, so a caller can try several
// characters in turn and report its error at the offending one.
bool LiteralCursor::eat_char(char c) {
  skip_blanks();
  if (pos_ < text_.size() && text_[pos_] == c) {
    ++pos_;
    return true;
  }
  return false;
}

std::optional<char32_t> LiteralCursor::next_char() {
  if (at_end()) return std::nullopt;
  auto d = decode_utf8(text_, pos_);
  pos_ += d.len;
  return d.cp;
}

std::optional<std::string_view> LiteralCursor::read_name() {
  skip_blanks();
  if (at_end() || (text_[pos_] >= '0' && text_[pos_] <= '9')) return std::nullopt;
  std::size_t end = pos_;
  while (end < text_.size()) {
    auto d = decode_utf8(text_, end);
    if (!is_name_char(d.cp)) break;
    end += d.len;
  }
  if (end == pos_) return std::nullopt;
  auto name = text_.substr(pos_, end - pos_);
  pos_ = end;
  return name;
}

// Alternates between copying plain runs and decoding a single escape until the opening quote
// recurs; the other two quote characters and raw newlines are ordinary content. An unclosed string
// is reported at its opening quote, not at the end of the text.
Result<std::string> LiteralCursor::read_quoted_string() {
  skip_blanks();
  std::size_t open = pos_;
  auto q = next_char();
  if (!q || (*q != '"' && *q != '\'' && *q != '`')) return error_here("Expected a string.");
  const char quote = static_cast<char>(*q);
  std::string out;
  auto not_closed = [&] { return syntax_error_at(text_, open, "This string is not closed."); };
  for (;;) {
    // Copy the plain run up to the next quote or backslash in one go.
    std::size_t stop = pos_;
    while (stop < text_.size() && text_[stop] != quote && text_[stop] != '\\') ++stop;
    // The byte scan cannot stop inside a multi-byte character, since the bytes of one are never
    // ASCII.
    out.append(text_.substr(pos_, stop - pos_));
    pos_ = stop;
    if (at_end()) return not_closed();
    if (text_[pos_] == quote) {
      ++pos_;
      return out;
    }
    ++pos_;  // the backslash
    if (at_end()) return not_closed();
    char e = text_[pos_];
    switch (e) {
      case 'n':
        out += '\n';
        ++pos_;
        continue;
      case 'r':
        out += '\r';
        ++pos_;
        continue;
      case 't':
        out += '\t';
        ++pos_;
        continue;
      case 'b':
        out += '\b';
        ++pos_;
        continue;
      case 'f':
        out += '\f';
        ++pos_;
        continue;
      case 'v':
        out += '\v';
        ++pos_;
        continue;
      case '0':
        out += '\0';
        ++pos_;
        continue;
      // A backslash before a newline joins the lines and adds nothing.
      case '\n':
        ++pos_;
        continue;
      case 'x': {
        ++pos_;
        for (std::size_t i = 0; i < 2; ++i) {
          if (pos_ + i >= text_.size() || !is_hex(text_[pos_ + i]))
            return error_here("Invalid escape.");
        }
        // The two digits name a code point, not a raw byte: \xe9 is appended as the two bytes C3
        // A9.
        internal::append_utf8(out, hex_value(text_[pos_]) * 16 + hex_value(text_[pos_ + 1]));
        pos_ += 2;
        continue;
      }
      case 'u': {
        ++pos_;
        if (pos_ < text_.size() && text_[pos_] == '{') {
          std::size_t first = pos_ + 1;
          auto close = text_.find('}', first);
          auto bad = [&] { return syntax_error_at(text_, first, "Invalid escape."); };
          if (close == std::string_view::npos) return bad();
          auto body = text_.substr(first, close - first);
          if (!body.empty() && body[0] == '+') body.remove_prefix(1);
          if (body.empty()) return bad();
          std::uint64_t code = 0;
          for (char c : body) {
            if (!is_hex(c)) return bad();
            code = code * 16 + hex_value(c);
            // Long digit runs cannot wrap the 64-bit sum: once past 32 bits it is pinned to
            // 0x100000000, and a further digit lands above the limit and is pinned again.
            if (code > 0xffffffffu)
              code = 0x100000000u;  // beyond 32 bits: no scalar value either way
          }
          if (code > 0xffffffffu) return bad();
          pos_ = close + 1;
          if (code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
            return error_here("Invalid escape.");
          internal::append_utf8(out, static_cast<char32_t>(code));
          continue;
        }
        // The optional is empty on success and otherwise holds the offset of the first bad
        // character, so a set result means failure.
        auto read4 = [&](std::size_t at, unsigned& code) -> std::optional<std::size_t> {
          code = 0;
          for (std::size_t i = 0; i < 4; ++i) {
            if (at + i >= text_.size() || !is_hex(text_[at + i])) return at + i;
            code = code * 16 + hex_value(text_[at + i]);
          }
          return std::nullopt;
        };
        unsigned code = 0;
        if (read4(pos_, code)) return error_here("Invalid escape.");
        pos_ += 4;
        if (code >= 0xd800 && code <= 0xdbff && text_.substr(pos_, 2) == "\\u") {
          unsigned low = 0;
          if (!read4(pos_ + 2, low)) {
            pos_ += 6;
            internal::append_utf8(out, 0x10000 + (code - 0xd800) * 0x400 + (low & 0x3ff));
            continue;
          }
        }
        if (code >= 0xd800 && code <= 0xdfff) return error_here("Invalid escape.");
        internal::append_utf8(out, code);
        continue;
      }
      // Any other escape drops the backslash and keeps the character, which also covers quotes and
      // the backslash itself. The full decoded length is copied so a multi-byte character stays in
      // one piece.
      default: {
        auto d = decode_utf8(text_, pos_);
        out.append(text_.substr(pos_, d.len));
        pos_ += d.len;
        continue;
      }
    }
  }
}

namespace {

// Infinity and the hex prefix are tried before the decimal scan, which would stop at the x and
// read 0x10 as 0. Errors point at s, where the number or its sign begins, although pos may have
// moved on.
Result<Value> parse_number(LiteralCursor& cur, std::string_view text, std::size_t& pos) {
  const std::size_t s = pos;
  bool negative = false;
  if (text[pos] == '+' || text[pos] == '-') negative = text[pos++] == '-';
  auto rest = text.substr(pos);
  if (rest.starts_with("Infinity")) {
    pos += 8;
    return double_value(negative ? -HUGE_VAL : HUGE_VAL);
  }
  if (rest.starts_with("0x") || rest.starts_with("0X")) {
    pos += 2;
    std::size_t start = pos;
    std::uint64_t n = 0;
    bool over = false;
    while (pos < text.size() && is_hex(text[pos])) {
      // Tested before the shift: from a value above 0x07ffffffffffffff one more digit would pass
      // 63 bits. The flag stays set, so later digits cannot hide the overflow.
      if (n > 0x7fffffffffffffffull >> 4) over = true;
      n = (n << 4) | hex_value(text[pos++]);
    }
    if (pos == start || over || n > 0x7fffffffffffffffull)
      return syntax_error_at(text, s, "Invalid number.");
    auto value = static_cast<std::int64_t>(n);
    return int_value(negative ? -value : value);
  }
  std::size_t start = pos;
  bool is_int = true;
  // Gathers the run loosely and leaves judging to is_decimal_float, so 1.2.3 is refused as one
  // number rather than read as 1.2 with text left over. A sign continues the run only straight
  // after e or E.
  while (pos < text.size()) {
    char c = text[pos];
    if ((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E') {
      if (c == '.' || c == 'e' || c == 'E') is_int = false;
      ++pos;
    } else if ((c == '+' || c == '-') && pos > start &&
               (text[pos - 1] == 'e' || text[pos - 1] == 'E')) {
      ++pos;
    } else {
      break;
    }
  }
  if (pos == start) return syntax_error_at(text, s, "Expected a value.");
  auto run = text.substr(start, pos - start);
  if (is_int) {
    std::int64_t n = 0;
    // The minus goes to from_chars with the digits so that -9223372036854775808 fits; a plus is
    // left out because from_chars does not accept one. An integer beyond 64 bits drops through and
    // becomes a double.
    auto digits = text.substr(negative ? s : start, pos - (negative ? s : start));
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (r.ec == std::errc() && r.ptr == digits.data() + digits.size()) return int_value(n);
  }
  if (!is_decimal_float(run)) return syntax_error_at(text, s, "Invalid number.");
  (void)cur;
  return double_value(read_double(negative, run));
}

// Entered with pos on the opening slash. An empty // never arrives from parse_value, since
// skip_blanks has taken it as a comment.
Result<Value> parse_regex(std::string_view text, std::size_t& pos) {
  const std::size_t open = pos++;
  auto not_closed = [&] {
    return syntax_error_at(text, open, "This regular expression is not closed.");
  };
  std::string pattern;
  bool in_class = false;
  for (;;) {
    if (pos >= text.size() || text[pos] == '\n') return not_closed();
    char c = text[pos++];
    if (c == '\\') {
      if (pos >= text.size() || text[pos] == '\n') return not_closed();
      auto d = decode_utf8(text, pos);
      // Only the literal syntax needs an escaped slash, so a\/b is stored as a/b; other escapes
      // such as \d keep their backslash. Brackets consumed here do not touch in_class.
      if (text[pos] != '/') pattern += '\\';
      pattern.append(text.substr(pos, d.len));
      pos += d.len;
      continue;
    }
    // Inside a character class a slash is content: /[/]/ has the pattern [/].
    if (c == '/' && !in_class) break;
    if (c == '[') in_class = true;
    if (c == ']') in_class = false;
    pattern += c;
  }
  std::size_t fstart = pos;
  while (pos < text.size() &&
         ((text[pos] >= 'a' && text[pos] <= 'z') || (text[pos] >= 'A' && text[pos] <= 'Z')))
    ++pos;
  std::string flags(text.substr(fstart, pos - fstart));
  for (char f : flags) {
    if (std::string_view("imsxlu").find(f) == std::string_view::npos) {
      return syntax_error_at(text, open,
                             std::string("Unknown regular expression flag `") + f + "`.");
    }
  }
  // BSON wants regular expression options in alphabetical order, so /a/mi stores im.
  std::sort(flags.begin(), flags.end());
  if (pattern.find('\0') != std::string::npos) {
    return syntax_error_at(text, open, "A regular expression cannot hold the character U+0000.");
  }
  bson_value_t v{};
  v.value_type = BSON_TYPE_REGEX;
  v.value.v_regex.regex = bson_strdup(pattern.c_str());
  v.value.v_regex.options = bson_strdup(flags.c_str());
  return Value::adopt(v);
}

// Document fields in order of first insertion; a repeated key replaces its
// value in place. Keys are found by a scan while there are few of them.
class FieldList {
 public:
  // The first call that finds 16 fields builds index_ from them, and later calls go through it.
  // Its positions stay right because fields are never removed or reordered, and a fresh key is
  // indexed at the size fields_ has just before the append.
  void set(std::string key, Value v) {
    if (fields_.size() < kScanLimit) {
      for (auto& f : fields_) {
        if (f.first == key) {
          f.second = std::move(v);
          return;
        }
      }
    } else {
      if (index_.empty()) {
        for (std::size_t i = 0; i < fields_.size(); ++i) index_.emplace(fields_[i].first, i);
      }
      auto [it, fresh] = index_.emplace(key, fields_.size());
      if (!fresh) {
        fields_[it->second].second = std::move(v);
        return;
      }
    }
    fields_.emplace_back(std::move(key), std::move(v));
  }
  const std::vector<std::pair<std::string, Value>>& fields() const { return fields_; }

 private:
  static constexpr std::size_t kScanLimit = 16;
  std::vector<std::pair<std::string, Value>> fields_;
  std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace

// The outermost value has depth 0, so a value inside 100 containers is read and one inside 101 is
// refused, which bounds the recursion.
Result<Value> LiteralCursor::parse_value(unsigned depth) {
  if (depth > kMaxLiteralDepth) return error_here("The value is nested too deeply.");
  skip_blanks();
  if (at_end()) return error_here("Expected a value.");
  const char c = text_[pos_];
  if (c == '[') {
    ++pos_;
    Document arr = new_document();
    std::uint32_t n = 0;
    for (;;) {
      // Testing for the bracket at the top of each round accepts both [] and a trailing comma: [1,
      // ] has one element.
      if (eat_char(']')) break;
      ZV_ASSIGN_OR_RETURN(Value el, parse_value(depth + 1));
      char key[16];
      const char* k = nullptr;
      // k may point to libbson's own static digits instead of the buffer, so the append must use
      // k.
      auto klen = bson_uint32_to_string(n++, &k, key, sizeof key);
      if (!bson_append_value(arr.get(), k, static_cast<int>(klen), &el.get())) {
        return error_here("The value is too large.");
      }
      if (eat_char(',')) continue;
      if (eat_char(']')) break;
      return error_here("Expected `]` here.");
    }
    return Value::adopt_document(std::move(arr), true);
  }
  if (c == '{') {
    const std::size_t brace = pos_++;
    // Fields are collected first because appending to BSON cannot replace an earlier key: { a: 1,
    // b: 2, a: 3 } must become { a: 3, b: 2 }.
    FieldList fields;
    for (;;) {
      if (eat_char('}')) break;
      skip_blanks();
      std::string key;
      std::size_t key_at = pos_;
      char k = at_end() ? '\0' : text_[pos_];
      if (k == '"' || k == '\'' || k == '`') {
        ZV_ASSIGN_OR_RETURN(key, read_quoted_string());
      } else if (k >= '0' && k <= '9') {
        // read_name refuses a leading digit, so bare numeric keys are read here and kept as text:
        // 01 stays "01".
        std::size_t end = pos_;
        while (end < text_.size() && text_[end] >= '0' && text_[end] <= '9') ++end;
        key = std::string(text_.substr(pos_, end - pos_));
        pos_ = end;
      } else if (auto name = read_name()) {
        key = std::string(*name);
      } else {
        return error_here("Expected a field name.");
      }
      // BSON ends a field name at its first zero byte, and a quoted key can produce one through
      // \0.
      if (key.find('\0') != std::string::npos) {
        return syntax_error_at(text_, key_at, "A field name cannot hold the character U+0000.");
      }
      if (!eat_char(':')) return error_here("Expected `:` here.");
      ZV_ASSIGN_OR_RETURN(Value v, parse_value(depth + 1));
      fields.set(std::move(key), std::move(v));
      if (eat_char(',')) continue;
      if (eat_char('}')) break;
      return error_here("Expected `}` here.");
    }
    Document doc = new_document();
    for (const auto& [key, v] : fields.fields()) {
      if (!bson_append_value(doc.get(), key.data(), static_cast<int>(key.size()), &v.get())) {
        return syntax_error_at(text_, brace, "The value is too large.");
      }
    }
    return internal::extended_json_check(std::move(doc), fields.fields().size(), text_, brace);
  }
  if (c == '"' || c == '\'' || c == '`') {
    ZV_ASSIGN_OR_RETURN(std::string s, read_quoted_string());
    bson_value_t v{};
    v.value_type = BSON_TYPE_UTF8;
    // The explicit length lets a string value hold U+0000, unlike a field name.
    v.value.v_utf8.len = static_cast<std::uint32_t>(s.size());
    v.value.v_utf8.str = static_cast<char*>(bson_malloc(s.size() + 1));
    std::memcpy(v.value.v_utf8.str, s.data(), s.size());
    v.value.v_utf8.str[s.size()] = '\0';
    return Value::adopt(v);
  }
  if (c == '/') return parse_regex(text_, pos_);
  if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')
    return parse_number(*this, text_, pos_);
  return internal::parse_named_value(*this, depth);
}

Result<Value> parse_literal(std::string_view text) {
  LiteralCursor cur(text);
  ZV_ASSIGN_OR_RETURN(Value v, cur.parse_value(0));
  cur.skip_blanks();
  if (!cur.at_end()) return cur.error_here("Unexpected text after the value.");
  return v;
}

Result<Document> parse_document_argument(std::string_view text, std::string_view what) {
  // Only white space counts as blank here: a lone comment is no document.
  std::size_t p = 0;
  while (p < text.size()) {
    auto d = decode_utf8(text, p);
    if (!is_white_space(d.cp)) break;
    p += d.len;
  }
  // A text with just a comment gets past this check and fails in parse_literal with "Expected a
  // value."
  if (p == text.size()) return new_document();
  ZV_ASSIGN_OR_RETURN(Value v, parse_literal(text));
  if (v.type() != BSON_TYPE_DOCUMENT) {
    return Error::syntax("The " + std::string(what) +
                         " must be an object such as { status: 'paid' }.");
  }
  return value_as_document(v.get());
}

}  // namespace zv::engines::mongodb
