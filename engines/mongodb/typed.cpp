/*
 * Turns import text cells into owned BSON values and assembles rows of them into documents.
 * typed_document pairs cells with columns by position and sends non-null cells to typed_value,
 * which picks a conversion from the column's type name or falls back to guess_value when the type
 * is empty or "Null". The number parsers check the grammar themselves before calling
 * std::from_chars, so they decide which spellings count. Conversions read a trimmed view of the
 * cell, while string results and error messages use the cell as given. No state is kept between
 * calls.
 */
#include "engines/mongodb/typed.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "engines/mongodb/literal.h"

namespace zv::engines::mongodb {
namespace {

// Unicode white space at both ends; a malformed byte ends the trimming there.
std::string_view trim_unicode(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(s.size());
  std::int32_t begin = 0;
  // U8_NEXT moves i past a whole code point, but begin follows only after the character proves to
  // be white space. The character that stops the loop therefore stays in the result.
  while (begin < n) {
    std::int32_t i = begin;
    UChar32 c = 0;
    U8_NEXT(p, i, n, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = i;
  }
  std::int32_t end = n;
  // U8_PREV reads backwards and is bounded by begin, so a cell of nothing but white space, already
  // used up by the first loop, gives an empty view.
  while (end > begin) {
    std::int32_t i = end;
    UChar32 c = 0;
    U8_PREV(p, begin, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = i;
  }
  return s.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// ASCII only and independent of the locale; bytes of multi-byte UTF-8 characters pass through
// unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// An optional sign and one or more digits within the signed 64-bit range.
std::optional<std::int64_t> whole_number(std::string_view t) {
  std::string_view digits = t;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // A lone sign or an empty cell is not a number.
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (!is_digit(c)) return std::nullopt;
  }
  // Parsed with the sign, so that the most negative value fits.
  const std::string text = (negative ? "-" : "") + std::string(digits);
  std::int64_t v = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Overflow ends here: 9223372036854775808 is one above the maximum and gives nullopt, which lets
  // guess_value try it as a double.
  if (ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

// Sign, digits with an optional point (one digit at least), optional
// exponent; or inf, infinity, nan in any case.
std::optional<double> floating_number(std::string_view t) {
  std::string_view body = t;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  const std::string word = ascii_lower(body);
  if (word == "inf" || word == "infinity") {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (word == "nan") return std::numeric_limits<double>::quiet_NaN();
  std::size_t i = 0;
  // Counts digits on both sides of the point together, so "5." and ".5" pass while "." and "e5"
  // fail.
  std::size_t digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++exp;
    // An exponent mark needs digits after it: "1e" and "1e+" are refused.
    if (exp == 0) return std::nullopt;
  }
  // Leftover characters refuse the whole text, which keeps out "0x10" and "nan(1)".
  if (i != body.size()) return std::nullopt;
  const std::string text = (negative ? "-" : "") + std::string(body);
  double v = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Out of range still has a nearest double: infinity or zero.
  if (ec == std::errc::result_out_of_range) {
    // std::from_chars leaves v unmodified on a range error, so the value has to come from strtod:
    // "1e999" becomes infinity.
    return std::strtod(text.c_str(), nullptr);
  }
  if (ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

Value int_value(std::int64_t v) {
  bson_value_t out{};
  if (v >= std::numeric_limits<std::int32_t>::min() &&
      v <= std::numeric_limits<std::int32_t>::max()) {
    out.value_type = BSON_TYPE_INT32;
    out.value.v_int32 = static_cast<std::int32_t>(v);
  } else {
    out.value_type = BSON_TYPE_INT64;
    out.value.v_int64 = v;
  }
  return Value(out);
}

Value string_value(std::string_view s) {
  bson_value_t v{};
  v.value_type = BSON_TYPE_UTF8;
  // The libbson field is a non-const pointer, hence the cast. The bytes are only borrowed until
  // the Value constructor has copied them.
  v.value.v_utf8.str = const_cast<char*>(s.data());
  v.value.v_utf8.len = static_cast<std::uint32_t>(s.size());
  return Value(v);  // a deep copy
}

core::Error not_a(std::string_view cell, std::string_view wording) {
  // At most 200 characters of the cell: a cell can be a whole file line.
  std::size_t bytes = 0;
  std::size_t chars = 0;
  while (bytes < cell.size() && chars < kMaxQuotedChars) {
    const auto c = static_cast<unsigned char>(cell[bytes]);
    // The lead byte gives the length of the UTF-8 sequence, so the cut never splits a well-formed
    // character. A stray byte counts as one character.
    std::size_t len = c < 0x80         ? 1
                      : (c >> 5) == 6  ? 2
                      : (c >> 4) == 14 ? 3
                      : (c >> 3) == 30 ? 4
                                       : 1;
    // The lead byte of a truncated sequence may promise more bytes than remain; the minimum keeps
    // the count inside the cell.
    bytes += std::min(len, cell.size() - bytes);
    ++chars;
  }
  std::string quoted(cell.substr(0, bytes));
  if (bytes < cell.size()) quoted += "…";
  core::Error e = core::Error::invalid_input(fmt::format("`{}` is not {}.", quoted, wording));
  e.action.reset();
  return e;
}

}  // namespace

// The order of attempts decides the type. "42" stops at the integer step, "1e3" fails there and
// becomes the double 1000.0, and 9223372036854775808 overflows the integer and also becomes a
// double.
Value guess_value(std::string_view text) {
  const std::string_view t = trim_unicode(text);
  if (std::optional<std::int64_t> n = whole_number(t)) return int_value(*n);
  // floating_number also accepts words such as "inf" and "nan". Requiring number characters
  // throughout keeps those cells as strings here, although a "Double" column converts them.
  bool plain = !t.empty();
  for (char c : t) {
    plain = plain && (is_digit(c) || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E');
  }
  if (plain) {
    if (std::optional<double> d = floating_number(t)) {
      bson_value_t v{};
      v.value_type = BSON_TYPE_DOUBLE;
      v.value.v_double = *d;
      return Value(v);
    }
  }
  if (t == "true" || t == "false") {
    bson_value_t v{};
    v.value_type = BSON_TYPE_BOOL;
    v.value.v_bool = t == "true";
    return Value(v);
  }
  if (t.size() >= 2 &&
      ((t.front() == '[' && t.back() == ']') || (t.front() == '{' && t.back() == '}'))) {
    core::Result<Value> literal = parse_literal(t);
    // A parse failure is dropped on purpose: "{oops}" is then kept as a string.
    if (literal.has_value()) return std::move(literal).value();
  }
  // Returns the untrimmed text, so a cell of two spaces stays two spaces.
  return string_value(text);
}

core::Result<Value> typed_value(std::string_view text, std::string_view data_type) {
  const std::string_view t = trim_unicode(text);
  bson_value_t v{};
  // A "Null" type says nothing about what the column should hold, so it is treated like a missing
  // one.
  if (data_type.empty() || data_type == "Null") return guess_value(text);
  if (data_type == "Int32" || data_type == "Int64") {
    std::optional<std::int64_t> n = whole_number(t);
    if (!n) return not_a(text, "a whole number");
    // An "Int32" column still accepts wider numbers: int_value stores 3000000000 as int64 and does
    // not refuse it. "Int64" below keeps even 42 as int64.
    if (data_type == "Int32") return int_value(*n);
    v.value_type = BSON_TYPE_INT64;
    v.value.v_int64 = *n;
    return Value(v);
  }
  if (data_type == "Double") {
    std::optional<double> d = floating_number(t);
    if (!d) return not_a(text, "a number");
    v.value_type = BSON_TYPE_DOUBLE;
    v.value.v_double = *d;
    return Value(v);
  }
  if (data_type == "Decimal128") {
    const std::string s(t);
    // The libbson parser reads a C string and would stop at an embedded NUL, accepting just the
    // part before it, so such cells are refused first.
    if (s.empty() || s.find('\0') != std::string::npos ||
        !bson_decimal128_from_string(s.c_str(), &v.value.v_decimal128)) {
      return not_a(text, "a decimal number");
    }
    v.value_type = BSON_TYPE_DECIMAL128;
    return Value(v);
  }
  if (data_type == "Date") {
    std::optional<std::int64_t> ms = parse_iso_date(t);
    if (!ms) return not_a(text, "an ISO 8601 date");
    v.value_type = BSON_TYPE_DATE_TIME;
    v.value.v_datetime = *ms;
    return Value(v);
  }
  if (data_type == "Boolean") {
    const std::string w = ascii_lower(t);
    if (w == "1" || w == "t" || w == "y" || w == "yes" || w == "true") {
      v.value.v_bool = true;
    } else if (w == "0" || w == "f" || w == "n" || w == "no" || w == "false") {
      v.value.v_bool = false;
    } else {
      return not_a(text, "true or false");
    }
    v.value_type = BSON_TYPE_BOOL;
    return Value(v);
  }
  if (data_type == "ObjectId") {
    // bson_oid_init_from_string does not report bad input, so length and digits must be checked
    // before it is called.
    bool hex = t.size() == 24;
    for (char c : t) hex = hex && std::isxdigit(static_cast<unsigned char>(c));
    if (!hex) return not_a(text, "an ObjectId (24 hex digits)");
    // The copy supplies the terminating NUL, which the trimmed view does not guarantee.
    const std::string s(t);
    v.value_type = BSON_TYPE_OID;
    bson_oid_init_from_string(&v.value.v_oid, s.c_str());
    return Value(v);
  }
  // The literal decides the resulting type, not the column: "{a: 1}" in an "Array" column becomes
  // a document.
  if (data_type == "Array" || data_type == "Object") return parse_literal(t);
  // Reached for "String" and for names not handled above, such as "Timestamp" or a differently
  // cased "int32".
  return string_value(text);
}

core::Result<Document> typed_document(std::span<const TypedColumn> columns, const TextCells& row) {
  // Fields are gathered before writing because appending to BSON cannot replace an earlier field.
  // The names are views into columns, which outlives this vector.
  std::vector<std::pair<std::string_view, Value>> fields;
  const std::size_t n = std::min(columns.size(), row.size());
  fields.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // A default Value is BSON null, which is what a null cell stores.
    Value value;
    if (row[i]) {
      ZV_ASSIGN_OR_RETURN(value, typed_value(*row[i], columns[i].data_type));
    }
    bool replaced = false;
    for (auto& [name, earlier] : fields) {
      if (name == columns[i].name) {
        earlier = std::move(value);
        replaced = true;
        break;
      }
    }
    if (!replaced) fields.emplace_back(columns[i].name, std::move(value));
  }
  Document doc = new_document();
  for (const auto& [name, value] : fields) {
    bson_append_value(doc.get(), name.data(), static_cast<int>(name.size()), &value.get());
  }
  return doc;
}

}  // namespace zv::engines::mongodb
