// Values that begin with a name (keywords, `new`, constructor calls), the
// Extended JSON forms, and ISO 8601 dates.

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/profile/base64.h"
#include "engines/mongodb/literal.h"
#include "engines/mongodb/literal_internal.h"
#include "engines/mongodb/shell_printer.h"

namespace zv::engines::mongodb {

using core::Error;
using core::Result;

namespace {

using Args = std::vector<Value>;

// Copies the bytes and adds a closing NUL, for the C strings inside bson_value_t. bson_malloc is
// used because libbson releases such fields with bson_free. An embedded NUL is copied as well, so
// a caller filling a field that has no length must refuse one first.
char* dup_bytes(std::string_view s) {
  auto* p = static_cast<char*>(bson_malloc(s.size() + 1));
  std::memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

// For types whose tag is the whole value: null, undefined, MinKey and MaxKey.
Value make_simple(bson_type_t t) {
  bson_value_t v{};
  v.value_type = t;
  return Value::adopt(v);
}

// The buffer is one byte larger than the payload because bson_malloc(0) returns null, and an empty
// payload still needs a real pointer. data_len keeps the true size, so the spare byte is not part
// of the value.
Value make_binary(std::string_view bytes, std::uint8_t subtype) {
  bson_value_t v{};
  v.value_type = BSON_TYPE_BINARY;
  v.value.v_binary.subtype = static_cast<bson_subtype_t>(subtype);
  v.value.v_binary.data_len = static_cast<std::uint32_t>(bytes.size());
  v.value.v_binary.data = static_cast<std::uint8_t*>(bson_malloc(bytes.size() + 1));
  std::memcpy(v.value.v_binary.data, bytes.data(), bytes.size());
  return Value::adopt(v);
}

// The count runs from the Unix epoch, as BSON dates do, and is negative for moments before 1970.
Value make_date(std::int64_t ms) {
  bson_value_t v{};
  v.value_type = BSON_TYPE_DATE_TIME;
  v.value.v_datetime = ms;
  return Value::adopt(v);
}

Value make_int64(std::int64_t n) {
  bson_value_t v{};
  v.value_type = BSON_TYPE_INT64;
  v.value.v_int64 = n;
  return Value::adopt(v);
}

Value make_int32(std::int32_t n) {
  bson_value_t v{};
  v.value_type = BSON_TYPE_INT32;
  v.value.v_int32 = n;
  return Value::adopt(v);
}

Value make_double(double d) {
  bson_value_t v{};
  v.value_type = BSON_TYPE_DOUBLE;
  v.value.v_double = d;
  return Value::adopt(v);
}

Value make_timestamp(std::uint32_t t, std::uint32_t i) {
  bson_value_t v{};
  v.value_type = BSON_TYPE_TIMESTAMP;
  v.value.v_timestamp.timestamp = t;
  v.value.v_timestamp.increment = i;
  return Value::adopt(v);
}

// The type picks the union member to fill. Anything but UTF8 and SYMBOL goes to v_code, so the
// remaining type a caller may pass is CODE.
Value make_text(bson_type_t type, std::string_view s) {
  bson_value_t v{};
  v.value_type = type;
  auto len = static_cast<std::uint32_t>(s.size());
  if (type == BSON_TYPE_UTF8) {
    v.value.v_utf8.str = dup_bytes(s), v.value.v_utf8.len = len;
  } else if (type == BSON_TYPE_SYMBOL) {
    v.value.v_symbol.symbol = dup_bytes(s), v.value.v_symbol.len = len;
  } else {
    v.value.v_code.code = dup_bytes(s), v.value.v_code.code_len = len;
  }
  return Value::adopt(v);
}

// The scope must already be known to hold a document: v_doc is read here without a check, and both
// callers test the type first. Code and scope bytes are copied, so the result shares no memory
// with its arguments.
Value make_code_with_scope(std::string_view code, const Value& scope) {
  bson_value_t v{};
  v.value_type = BSON_TYPE_CODEWSCOPE;
  v.value.v_codewscope.code = dup_bytes(code);
  v.value.v_codewscope.code_len = static_cast<std::uint32_t>(code.size());
  const auto& d = scope.get().value.v_doc;
  v.value.v_codewscope.scope_data = static_cast<std::uint8_t*>(bson_malloc(d.data_len));
  std::memcpy(v.value.v_codewscope.scope_data, d.data, d.data_len);
  v.value.v_codewscope.scope_len = d.data_len;
  return Value::adopt(v);
}

// BSON keeps both parts without a length, so a NUL inside would end them early. Both callers
// refuse one before they get here.
Value make_regex(std::string_view pattern, std::string_view options) {
  bson_value_t v{};
  v.value_type = BSON_TYPE_REGEX;
  v.value.v_regex.regex = dup_bytes(pattern);
  v.value.v_regex.options = dup_bytes(options);
  return Value::adopt(v);
}

Value make_oid(const bson_oid_t& oid) {
  bson_value_t v{};
  v.value_type = BSON_TYPE_OID;
  v.value.v_oid = oid;
  return Value::adopt(v);
}

// Covers Unicode white space and takes whole code points, so a no-break space (U+00A0) pasted in
// front of a number is trimmed like a plain blank.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// Works by code point, since a blank can take several bytes and cutting inside one would leave
// broken UTF-8. The result is a view into the input, and text made only of blanks gives an empty
// view.
std::string_view trim(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    auto d = internal::decode_utf8(s, b);
    if (!is_space(d.cp)) break;
    b += d.len;
  }
  s.remove_prefix(b);
  // Walk forward remembering the end of the last non-blank character.
  std::size_t end = 0;
  for (std::size_t p = 0; p < s.size();) {
    auto d = internal::decode_utf8(s, p);
    p += d.len;
    if (!is_space(d.cp)) end = p;
  }
  return s.substr(0, end);
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Expects a character that is_hex accepted. Setting bit 0x20 folds upper case to lower: 'F'
// becomes 'f', and 'f' - 'a' + 10 is 15.
unsigned hex_value(char c) {
  if (c <= '9') return static_cast<unsigned>(c - '0');
  return static_cast<unsigned>((c | 0x20) - 'a' + 10);
}

// Checks the form without converting and takes no sign, so callers strip that first. At least one
// digit is needed on either side of the point: "5.", ".5" and "1e-3" pass, while ".", "1e" and
// "1x" do not.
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

// Folds just the first argument, so the second must be given in lower case.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if ((a[i] | 0x20) != b[i]) return false;
  }
  return true;
}

// An optional sign, then a decimal number or one of inf, infinity, nan in any case.
std::optional<double> read_float(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  double d = 0;
  if (iequals(s, "inf") || iequals(s, "infinity")) {
    d = HUGE_VAL;
  } else if (iequals(s, "nan")) {
    d = std::nan("");
  } else if (is_decimal_float(s)) {
    // strtod would also take hexadecimal floats and would stop quietly at trailing text, which is
    // why is_decimal_float vets the whole string first. The copy supplies the closing NUL that a
    // view lacks.
    d = std::strtod(std::string(s).c_str(), nullptr);
  } else {
    return std::nullopt;
  }
  return negative ? -d : d;
}

template <class T>
std::optional<T> read_signed(std::string_view s) {
  // from_chars reads a minus but no plus, so the plus is dropped by hand. Without the inner test
  // "+-5" would pass as -5.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return std::nullopt;
  }
  if (s.empty() || (s[0] == '-' && s.size() == 1)) return std::nullopt;
  T n{};
  auto r = std::from_chars(s.data(), s.data() + s.size(), n);
  // Two separate failures: a number out of range sets ec, and leftover text leaves ptr short of
  // the end. For 32 bits "2147483648" fails the first way and "12x" the second.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return n;
}

template <class T>
std::optional<T> read_unsigned(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  // A digit has to come first, so a minus sign, a blank or a second plus is refused before
  // from_chars runs.
  if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  T n{};
  auto r = std::from_chars(s.data(), s.data() + s.size(), n);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return n;
}

// The range of the type is the check: "255" is read, while "256" overflows and gives nullopt.
std::optional<std::uint8_t> parse_u8_arg(std::string_view s) {
  return read_unsigned<std::uint8_t>(s);
}
std::optional<std::uint32_t> parse_u32_arg(std::string_view s) {
  return read_unsigned<std::uint32_t>(s);
}

// Goes through the text form of the field, so a string such as "5" works as well as the number 5.
// A missing key, a value that is no scalar and a number outside 32 bits all give nullopt.
std::optional<std::uint32_t> document_u32_field(const Value& doc, const char* key) {
  Document d = value_as_document(doc.get());
  bson_iter_t it;
  if (!d || !bson_iter_init_find(&it, d.get(), key)) return std::nullopt;
  Value v(*bson_iter_value(&it));
  auto text = scalar_to_string(&v);
  if (!text) return std::nullopt;
  return parse_u32_arg(*text);
}

// Turns each pair of characters into one byte, so "0aff" gives the two bytes 0x0A and 0xFF. A pair
// may also be a plus and one digit, with "+f" giving 0x0F. An odd length fails, and empty text
// gives an empty result and not a failure.
std::optional<std::string> hex_bytes(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(s.size() / 2);
  for (std::size_t i = 0; i < s.size(); i += 2) {
    char a = s[i], b = s[i + 1];
    if (a == '+' && is_hex(b)) {
      out += static_cast<char>(hex_value(b));
    } else if (is_hex(a) && is_hex(b)) {
      out += static_cast<char>(hex_value(a) * 16 + hex_value(b));
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// The standard UUID texts: 32 digits, 8-4-4-4-12, that in braces, or after "urn:uuid:".
std::optional<std::array<std::uint8_t, 16>> parse_uuid(std::string_view s,
                                                       bool hyphenated_only = false) {
  if (!hyphenated_only) {
    // Taking off the braces (38 - 2) or the prefix (45 - 9) leaves 36 characters, so both forms go
    // on to the hyphenated check. Bare digits in braces are therefore not accepted.
    if (s.size() == 38 && s.front() == '{' && s.back() == '}') {
      s = s.substr(1, 36);
    } else if (s.size() == 45 && s.starts_with("urn:uuid:")) {
      s.remove_prefix(9);
    }
  }
  std::string digits;
  if (s.size() == 36) {
    for (std::size_t i = 0; i < 36; ++i) {
      bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
      // Catches both mistakes at once: a hyphen missing from its place and a hyphen anywhere else.
      if (dash_place != (s[i] == '-')) return std::nullopt;
      if (!dash_place) digits += s[i];
    }
  } else if (s.size() == 32 && !hyphenated_only) {
    digits = s;
  } else {
    return std::nullopt;
  }
  std::array<std::uint8_t, 16> out{};
  // The digits are tested here, in one place for both forms. Until now only the lengths and the
  // hyphens were known to be right.
  for (std::size_t i = 0; i < 16; ++i) {
    if (!is_hex(digits[2 * i]) || !is_hex(digits[2 * i + 1])) return std::nullopt;
    out[i] =
        static_cast<std::uint8_t>(hex_value(digits[2 * i]) * 16 + hex_value(digits[2 * i + 1]));
  }
  return out;
}

// Length and digits are checked here because bson_oid_init_from_string reports no error. It also
// expects a closing NUL, hence the copy into a string.
std::optional<bson_oid_t> parse_oid(std::string_view s) {
  if (s.size() != 24) return std::nullopt;
  for (char c : s) {
    if (!is_hex(c)) return std::nullopt;
  }
  bson_oid_t oid;
  std::string z(s);
  bson_oid_init_from_string(&oid, z.c_str());
  return oid;
}

// Casting a double outside the range of int64 is undefined behaviour, so the ends are clamped
// first and NaN becomes 0. The upper constant rounds to 2^63 as a double, which is already too
// large, and for that reason the comparison includes equality.
std::int64_t clamp_millis(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775807.0) return INT64_MAX;
  if (d <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<std::int64_t>(d);
}

std::int64_t now_millis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

Value random_uuid() {
  std::random_device rd;
  std::array<std::uint8_t, 16> b{};
  // Each draw supplies 32 bits, which are spread over four bytes, so four draws fill the 16.
  for (std::size_t i = 0; i < 16; i += 4) {
    auto r = rd();
    for (std::size_t j = 0; j < 4; ++j) b[i + j] = static_cast<std::uint8_t>(r >> (8 * j));
  }
  // Marks the bytes as a version 4 UUID: the high half of byte 6 becomes 4 (0xAB turns into 0x4B),
  // and the top two bits of byte 8 become 10 (0xFF turns into 0xBF).
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  return make_binary({reinterpret_cast<const char*>(b.data()), 16}, 4);
}

// Two-digit and four-digit fields of an RFC 3339 date-time.
bool digits_at(std::string_view s, std::size_t at, std::size_t n, int& out) {
  // Fails when the field would run past the end, so callers may ask at a position they have not
  // checked. `out` has meaning only when the result is true.
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[at + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

// Strict reader with fixed positions: date, T, time, optional fraction, and a zone that must be
// there. It does not trim or fill in anything; parse_iso_date does that for shell input, while
// `$date` comes here directly.
std::optional<std::int64_t> read_rfc3339(std::string_view s) {
  using namespace std::chrono;
  int y, mo, d, h, mi, sec;
  // The length test has to stand before the first plain index. 20 is the shortest full form,
  // "2024-01-02T03:04:05Z", so the fixed positions up to 18 exist once it passes.
  if (!digits_at(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits_at(s, 5, 2, mo) ||
      s[7] != '-' || !digits_at(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') ||
      !digits_at(s, 11, 2, h) || s[13] != ':' || !digits_at(s, 14, 2, mi) || s[16] != ':' ||
      !digits_at(s, 17, 2, sec)) {
    return std::nullopt;
  }
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() knows the length of months and leap years, so 30 February is refused. A leap second
  // written as 60 is refused too.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  std::size_t p = 19;
  std::int64_t frac_ns = 0;
  if (p < s.size() && s[p] == '.') {
    ++p;
    std::size_t start = p;
    // The first digit is worth 100,000,000 ns and each further one a tenth of that: ".25" gives
    // 200,000,000 + 50,000,000 ns, or 250 ms. After nine digits the scale is 0, so longer
    // fractions are accepted and the rest adds nothing.
    std::int64_t scale = 100'000'000;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
      frac_ns += (s[p] - '0') * scale;
      scale /= 10;
      ++p;
    }
    if (p == start) return std::nullopt;
  }
  int offset_min = 0;
  if (p < s.size() && (s[p] == 'Z' || s[p] == 'z')) {
    ++p;
  } else if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
    int oh, om;
    // The order matters: the index p + 3 is compared with the length before the colon is read.
    // "+02:00" gives 120 minutes and "-05:30" gives -330.
    if (!digits_at(s, p + 1, 2, oh) || p + 3 >= s.size() || s[p + 3] != ':' ||
        !digits_at(s, p + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset_min = (oh * 60 + om) * (s[p] == '-' ? -1 : 1);
    p += 6;
  } else {
    return std::nullopt;
  }
  // Text after the zone makes the whole date invalid.
  if (p != s.size()) return std::nullopt;
  // Local time minus offset is UTC. For "2024-01-02T03:04:05.250+01:00" the day gives 1704153600,
  // the time adds 11045 and the offset takes away 3600, so secs is 1704161045 and ms ends as
  // 1704161045250.
  std::int64_t secs = sys_days{ymd}.time_since_epoch().count() * 86400LL + h * 3600 + mi * 60 +
                      sec - offset_min * 60LL;
  // Nanoseconds to milliseconds toward zero; the fraction is never negative.
  std::int64_t ms = secs * 1000 + frac_ns / 1'000'000;
  // Before 1970 the sum above rounds down, so one is added back when part of a millisecond was
  // cut. For "1969-12-31T23:59:59.9995Z" secs is -1 and the sum is -1000 + 999 = -1, while the
  // true -0.5 ms rounds toward zero to 0.
  if (secs < 0 && frac_ns % 1'000'000 != 0) ++ms;
  return ms;
}

// Only the name comes from the user's text, so it alone passes through quote_excerpt. The position
// `at` is handed on for the error to point to.
Error excerpt_error(std::string_view text, std::size_t at, std::string_view before,
                    std::string_view name, std::string_view after) {
  std::string m(before);
  m += internal::quote_excerpt(name);
  m += after;
  return syntax_error_at(text, at, m);
}

// A missing argument becomes null, which scalar_to_string accepts, so absent arguments and
// arguments of an unusable type end in the same nullopt.
const Value* arg(const Args& a, std::size_t i) { return i < a.size() ? &a[i] : nullptr; }

}  // namespace

// Lets the constructors treat a number and its quoted form alike: Long(5) and Long("5") both
// continue with the text "5". Booleans, null, dates, documents and arrays give nullopt, as does a
// null pointer.
std::optional<std::string> scalar_to_string(const Value* value) {
  if (value == nullptr) return std::nullopt;
  const auto& v = value->get();
  switch (v.value_type) {
    case BSON_TYPE_DOUBLE:
      return format_shell_double(v.value.v_double);
    case BSON_TYPE_UTF8:
      return std::string(v.value.v_utf8.str, v.value.v_utf8.len);
    case BSON_TYPE_INT32:
      return std::to_string(v.value.v_int32);
    case BSON_TYPE_INT64:
      return std::to_string(v.value.v_int64);
    case BSON_TYPE_DECIMAL128: {
      char text[BSON_DECIMAL128_STRING];
      bson_decimal128_to_string(&v.value.v_decimal128, text);
      return std::string(text);
    }
    default:
      return std::nullopt;
  }
}

// Relaxes shell input into the strict form that read_rfc3339 takes. Ten characters count as a bare
// date at midnight UTC. Otherwise the first blank becomes T and a missing zone becomes Z, so
// "2024-01-02 03:04:05" is read as "2024-01-02T03:04:05Z".
std::optional<std::int64_t> parse_iso_date(std::string_view text) {
  std::string s(trim(text));
  if (s.size() == 10) {
    s += "T00:00:00Z";
  } else {
    bool zoned = !s.empty() && (s.back() == 'Z' || s.back() == 'z');
    // The search for a sign starts after the seconds, because the hyphens at 4 and 7 would
    // otherwise pass for a zone offset.
    for (std::size_t i = 19; !zoned && i < s.size(); ++i) zoned = s[i] == '+' || s[i] == '-';
    if (auto sp = s.find(' '); sp != std::string::npos) s[sp] = 'T';
    if (!zoned) s += 'Z';
  }
  return read_rfc3339(s);
}

namespace {

// Ties a spelling to an Id. Several spellings share one, so build has a single case for them.
struct Constructor {
  std::string_view name;
  int id;
};
enum Id {
  kObjectId,
  kDate,
  kLong,
  kInt,
  kDouble,
  kDecimal,
  kTimestamp,
  kUuid,
  kBinData,
  kFromBase64,
  kFromHex,
  kCode,
  kSymbol,
  kRegExp,
  kMinKey,
  kMaxKey
};
// Names are matched exactly, case included. The two Binary names hold a dot because
// parse_named_value joins the name and its member before the lookup. A new Id also needs a case in
// build.
constexpr Constructor kConstructors[] = {
    {"ObjectId", kObjectId},
    {"ObjectID", kObjectId},
    {"ISODate", kDate},
    {"Date", kDate},
    {"NumberLong", kLong},
    {"Long", kLong},
    {"NumberInt", kInt},
    {"Int32", kInt},
    {"Double", kDouble},
    {"Number", kDouble},
    {"NumberDecimal", kDecimal},
    {"Decimal128", kDecimal},
    {"Timestamp", kTimestamp},
    {"UUID", kUuid},
    {"BinData", kBinData},
    {"Binary.createFromBase64", kFromBase64},
    {"Binary.createFromHexString", kFromHex},
    {"Code", kCode},
    {"Symbol", kSymbol},
    {"RegExp", kRegExp},
    {"MinKey", kMinKey},
    {"MaxKey", kMaxKey},
};

// Words that are values by themselves. nullopt is no error here: it tells parse_named_value to go
// on and treat the word as a constructor name.
std::optional<Value> keyword_value(std::string_view w) {
  if (w == "true" || w == "false") {
    bson_value_t v{};
    v.value_type = BSON_TYPE_BOOL;
    v.value.v_bool = w == "true";
    return Value::adopt(v);
  }
  if (w == "null") return make_simple(BSON_TYPE_NULL);
  if (w == "undefined") return make_simple(BSON_TYPE_UNDEFINED);
  if (w == "NaN") return make_double(std::nan(""));
  if (w == "Infinity") return make_double(HUGE_VAL);
  return std::nullopt;
}

// Makes the value for one constructor once its arguments are parsed. `name` is the spelling the
// user wrote and is used in the "needs a value" message, and `fail` adds the position, so no case
// here deals with the source text.
Result<Value> build(int id, std::string_view name, const Args& args,
                    const std::function<Error(std::string)>& fail) {
  auto needs_value = [&] { return fail(std::string(name) + "() needs a value."); };
  // Taken once for the cases below. It is empty both when there is no first argument and when that
  // argument has no scalar text.
  auto scalar0 = scalar_to_string(arg(args, 0));
  switch (id) {
    case kObjectId: {
      if (args.empty()) {
        bson_oid_t oid;
        bson_oid_init(&oid, nullptr);
        return make_oid(oid);
      }
      if (!scalar0) return needs_value();
      auto oid = parse_oid(*scalar0);
      if (!oid) return fail("ObjectId needs 24 hex digits.");
      return make_oid(*oid);
    }
    case kDate: {
      if (args.empty()) return make_date(now_millis());
      const auto& a = args[0].get();
      if (a.value_type == BSON_TYPE_UTF8) {
        auto ms = parse_iso_date({a.value.v_utf8.str, a.value.v_utf8.len});
        if (!ms) return fail("The date is not ISO 8601.");
        return make_date(*ms);
      }
      // Whole numbers are taken exactly: through a double, large ones would drift.
      if (a.value_type == BSON_TYPE_INT32) return make_date(a.value.v_int32);
      if (a.value_type == BSON_TYPE_INT64) return make_date(a.value.v_int64);
      // Of the scalar types, double and Decimal128 are left at this point. A Decimal128 printed as
      // "1.5E+3" is read as 1500 ms; a fraction of a millisecond is cut off by the cast in
      // clamp_millis.
      auto d = scalar0 ? read_float(trim(*scalar0)) : std::nullopt;
      if (!d) return fail("The date is not valid.");
      return make_date(clamp_millis(*d));
    }
    case kLong: {
      if (!scalar0) return needs_value();
      auto n = read_signed<std::int64_t>(trim(*scalar0));
      if (!n) return fail("Long needs a whole number.");
      return make_int64(*n);
    }
    case kInt: {
      if (!scalar0) return needs_value();
      auto n = read_signed<std::int32_t>(trim(*scalar0));
      if (!n) return fail("Int32 needs a 32-bit whole number.");
      return make_int32(*n);
    }
    case kDouble: {
      if (!scalar0) return needs_value();
      auto d = read_float(trim(*scalar0));
      if (!d) return fail("Double needs a number.");
      return make_double(*d);
    }
    case kDecimal: {
      if (!scalar0) return needs_value();
      std::string t(trim(*scalar0));
      bson_decimal128_t dec;
      // The parser takes a C string and would stop at a NUL, accepting just the part in front of
      // it.
      if (t.find('\0') != std::string::npos || !bson_decimal128_from_string(t.c_str(), &dec)) {
        return fail("Decimal128 needs a decimal number.");
      }
      bson_value_t v{};
      v.value_type = BSON_TYPE_DECIMAL128;
      v.value.v_decimal128 = dec;
      return Value::adopt(v);
    }
    case kTimestamp: {
      // Two shapes are accepted, one document with t and i or two separate arguments. Both go
      // through parse_u32_arg, so negative numbers and those above 4294967295 are refused.
      if (args.size() == 1 && args[0].type() == BSON_TYPE_DOCUMENT) {
        auto t = document_u32_field(args[0], "t"), i = document_u32_field(args[0], "i");
        if (!t || !i) return fail("Timestamp({ t, i }) needs whole numbers.");
        return make_timestamp(*t, *i);
      }
      if (args.size() == 2) {
        auto ts = scalar_to_string(&args[0]), is = scalar_to_string(&args[1]);
        auto t = ts ? parse_u32_arg(*ts) : std::nullopt, i = is ? parse_u32_arg(*is) : std::nullopt;
        if (!t || !i) return fail("Timestamp(t, i) needs whole numbers.");
        return make_timestamp(*t, *i);
      }
      return fail("Timestamp needs { t, i }.");
    }
    case kUuid: {
      if (args.empty()) return random_uuid();
      if (!scalar0) return needs_value();
      auto b = parse_uuid(*scalar0);
      if (!b) return fail("UUID needs a valid UUID.");
      return make_binary({reinterpret_cast<const char*>(b->data()), 16}, 4);
    }
    case kBinData: {
      // The subtype comes first and the data second, the other way round from the
      // Binary.createFrom forms below. Both are required here.
      auto sub = scalar0 ? parse_u8_arg(*scalar0) : std::nullopt;
      auto payload = scalar_to_string(arg(args, 1));
      if (!sub || !payload) return fail("BinData(subtype, base64).");
      auto bytes = core::base64_decode(trim(*payload));
      if (!bytes) return fail("The base64 data is not valid.");
      return make_binary(*bytes, *sub);
    }
    case kFromBase64:
    case kFromHex: {
      if (!scalar0) return needs_value();
      auto bytes = id == kFromBase64 ? core::base64_decode(trim(*scalar0)) : hex_bytes(*scalar0);
      if (!bytes)
        return fail(id == kFromBase64 ? "The base64 data is not valid."
                                      : "The hex string is not valid.");
      auto subtext = scalar_to_string(arg(args, 1));
      auto sub = subtext ? parse_u8_arg(*subtext) : std::nullopt;
      // The subtype is optional in these two forms: with none, or with text that parse_u8_arg
      // turns down, it is 0.
      return make_binary(*bytes, sub.value_or(0));
    }
    case kCode: {
      if (args.size() == 1 && args[0].type() == BSON_TYPE_UTF8) {
        const auto& s = args[0].get().value.v_utf8;
        return make_text(BSON_TYPE_CODE, {s.str, s.len});
      }
      // The test for a document protects make_code_with_scope, which reads the scope without
      // looking at its type.
      if (args.size() == 2 && args[0].type() == BSON_TYPE_UTF8 &&
          args[1].type() == BSON_TYPE_DOCUMENT) {
        const auto& s = args[0].get().value.v_utf8;
        return make_code_with_scope({s.str, s.len}, args[1]);
      }
      return fail("Code needs a string.");
    }
    case kSymbol:
      if (!scalar0) return needs_value();
      return make_text(BSON_TYPE_SYMBOL, *scalar0);
    case kRegExp: {
      if (!scalar0) return needs_value();
      std::string options = scalar_to_string(arg(args, 1)).value_or("");
      // BSON wants the option letters in alphabetical order, so "mi" is stored as "im".
      std::sort(options.begin(), options.end());
      // BSON stores both parts as C strings: a U+0000 would silently cut them.
      if (scalar0->find('\0') != std::string::npos || options.find('\0') != std::string::npos) {
        return fail("A regular expression cannot hold the character U+0000.");
      }
      return make_regex(*scalar0, options);
    }
    case kMinKey:
      return make_simple(BSON_TYPE_MINKEY);
    case kMaxKey:
      return make_simple(BSON_TYPE_MAXKEY);
    default:
      return fail("Internal error.");
  }
}

}  // namespace

namespace internal {

// Reads a bare word and decides what it is: a keyword, or a constructor call with optional `new`
// and one optional member name. For new Date('2024-01-02') the name becomes "Date", the one
// argument is a string, and build returns the date 1704153600000. `s` stays at the first word so
// that later errors can point there.
Result<Value> parse_named_value(LiteralCursor& cur, unsigned depth) {
  const std::size_t s = cur.pos();
  auto text = cur.text();
  auto first = cur.read_name();
  if (!first) return cur.error_here("Expected a value.");
  if (auto kw = keyword_value(*first)) return std::move(*kw);
  std::string name(*first);
  // `new` is dropped and leaves no trace, so a call means the same with and without it.
  if (name == "new") {
    auto type = cur.read_name();
    if (!type) return cur.error_here("Expected a type after `new`.");
    name = std::string(*type);
  }
  if (!cur.at_end() && text[cur.pos()] == '.') {
    cur.next_char();
    auto member = cur.read_name();
    if (!member) return cur.error_here("Expected a name.");
    name += '.';
    name += *member;
  }
  // A word without a parenthesis is most likely a string whose quotes were forgotten, and the
  // message says how to write it.
  if (!cur.eat_char('(')) {
    return excerpt_error(
        text, s, "`", name,
        "` is not a value. Quote strings, e.g. '" + internal::quote_excerpt(name) + "'.");
  }
  Args args;
  for (;;) {
    // Tested at the top of the loop, this accepts both an empty list and a comma before the
    // closing parenthesis, as in Long(1,).
    if (cur.eat_char(')')) break;
    // The depth grows by one per call, so nested constructors count toward the nesting that
    // parse_value is told about.
    ZV_ASSIGN_OR_RETURN(Value a, cur.parse_value(depth + 1));
    args.push_back(std::move(a));
    if (cur.eat_char(',')) continue;
    if (cur.eat_char(')')) break;
    return cur.error_here("Expected `)` here.");
  }
  const Constructor* found = nullptr;
  // The lookup comes after the arguments are read, so a syntax error inside them is reported ahead
  // of an unknown name.
  for (const auto& c : kConstructors) {
    if (c.name == name) found = &c;
  }
  if (found == nullptr) {
    return excerpt_error(text, s, "`", name,
                         "()` is not supported. Only literal values can be used.");
  }
  // Errors about an argument are placed at the start of the call, not at the argument itself.
  auto fail = [&](std::string m) { return syntax_error_at(text, s, m); };
  return build(found->id, name, args, fail);
}

}  // namespace internal

namespace {

// The first key of a document is looked up here to decide whether convert runs. convert treats a
// key that it has no branch for as `$regularExpression`, so a key added here needs its own branch
// there. `$scope` and `$type` are left out because they occur only as second fields.
constexpr std::string_view kExtendedJsonKeys[] = {
    "$oid",        "$date",         "$uuid",          "$code",
    "$binary",     "$minKey",       "$maxKey",        "$symbol",
    "$numberInt",  "$timestamp",    "$undefined",     "$dbPointer",
    "$numberLong", "$numberDouble", "$numberDecimal", "$regularExpression"};

// The key is a view into the document that was walked and must not be used after that document is
// gone.
struct Field {
  std::string_view key;
  Value value;
};

std::vector<Field> fields_of(const bson_t& doc) {
  std::vector<Field> out;
  bson_iter_t it;
  if (bson_iter_init(&it, &doc)) {
    while (bson_iter_next(&it)) {
      out.push_back({{bson_iter_key(&it), bson_iter_key_len(&it)}, Value(*bson_iter_value(&it))});
    }
  }
  return out;
}

// The view points into the value, which has to stay alive while the text is in use.
std::optional<std::string_view> as_string(const Value& v) {
  if (v.type() != BSON_TYPE_UTF8) return std::nullopt;
  return std::string_view(v.get().value.v_utf8.str, v.get().value.v_utf8.len);
}

// The fields of a sub-document whose keys must be exactly `keys`, in any order.
std::optional<std::vector<Field>> exact_fields(const Value& v,
                                               std::initializer_list<std::string_view> keys) {
  Document d = value_as_document(v.get());
  if (!d || v.type() != BSON_TYPE_DOCUMENT) return std::nullopt;
  auto fields = fields_of(*d);
  // Equal counts, together with every key being found below, rule out extra and repeated fields.
  // Callers can then read by position: for {"base64", "subType"} index 0 is the base64 text in
  // whichever order it was written.
  if (fields.size() != keys.size()) return std::nullopt;
  std::vector<Field> ordered;
  for (auto k : keys) {
    auto it =
        std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return f.key == k; });
    if (it == fields.end()) return std::nullopt;
    ordered.push_back(std::move(*it));
  }
  return ordered;
}

// Stricter than document_u32_field: the value must be a whole number type, so the string "5" and
// the double 5.0 are refused. 4294967295 still fits, 4294967296 does not.
std::optional<std::uint32_t> as_u32(const Value& v) {
  if (v.type() == BSON_TYPE_INT32 && v.get().value.v_int32 >= 0)
    return static_cast<std::uint32_t>(v.get().value.v_int32);
  if (v.type() == BSON_TYPE_INT64 && v.get().value.v_int64 >= 0 &&
      v.get().value.v_int64 <= 0xffffffffLL) {
    return static_cast<std::uint32_t>(v.get().value.v_int64);
  }
  return std::nullopt;
}

// The number may have been read as any of three types, so 1 is accepted in each.
bool is_one(const Value& v) {
  return (v.type() == BSON_TYPE_INT32 && v.get().value.v_int32 == 1) ||
         (v.type() == BSON_TYPE_INT64 && v.get().value.v_int64 == 1) ||
         (v.type() == BSON_TYPE_DOUBLE && v.get().value.v_double == 1.0);
}

// Converts one Extended JSON form; the error text is the reason.
Result<Value> convert(std::string_view key, const Value& v, const Field* second) {
  // Masked once, when the positioned error is built around it.
  auto reason = [](std::string m) {
    Error e;
    e.kind = core::ErrorKind::syntax;
    e.message = std::move(m);
    return e;
  };
  // Yields an error when a second field is present. Two forms may have one, `$binary` and `$code`,
  // so they are handled before this is called.
  auto single = [&]() -> std::optional<Error> {
    if (second)
      return reason("`" + std::string(key) + "` takes no other field, but `" +
                    internal::quote_excerpt(second->key) + "` follows it.");
    return std::nullopt;
  };
  auto str = as_string(v);
  if (key == "$binary") {
    // A second field means the older spelling, with the subtype beside the data and not in a
    // sub-document.
    if (second) {
      auto type = as_string(second->value);
      if (second->key != "$type" || !str || !type)
        return reason("the legacy `$binary` form needs a base64 string and a `$type` string.");
      auto bytes = core::base64_decode(*str);
      // A single digit gets a leading zero, as hex_bytes wants pairs: "5" becomes "05" and then
      // the byte 5. The size test after it refuses an empty type, which decodes to no bytes, and a
      // longer one.
      auto sub = hex_bytes(type->size() == 1 ? "0" + std::string(*type) : std::string(*type));
      if (!bytes || !sub || sub->size() != 1)
        return reason("`$binary` needs base64 data and a hexadecimal `$type`.");
      return make_binary(*bytes, static_cast<std::uint8_t>((*sub)[0]));
    }
    auto f = exact_fields(v, {"base64", "subType"});
    auto b64 = f ? as_string((*f)[0].value) : std::nullopt;
    auto type = f ? as_string((*f)[1].value) : std::nullopt;
    if (!b64 || !type || type->empty() || type->size() > 2) {
      return reason("`$binary` needs a document with the strings `base64` and `subType`.");
    }
    auto bytes = core::base64_decode(*b64);
    auto sub = hex_bytes(type->size() == 1 ? "0" + std::string(*type) : std::string(*type));
    if (!bytes) return reason("the `base64` of `$binary` is not valid base64.");
    if (!sub || sub->size() != 1)
      return reason("the `subType` of `$binary` must be one or two hexadecimal digits.");
    return make_binary(*bytes, static_cast<std::uint8_t>((*sub)[0]));
  }
  if (key == "$code") {
    if (!str) return reason("`$code` needs a string.");
    if (!second) return make_text(BSON_TYPE_CODE, *str);
    // Besides giving a clear message, this guarantees the document that make_code_with_scope
    // relies on.
    if (second->key != "$scope" || second->value.type() != BSON_TYPE_DOCUMENT) {
      return reason("the field after `$code` can only be a `$scope` document.");
    }
    return make_code_with_scope(*str, second->value);
  }
  // From here on a second field is an error, and this one check covers the remaining forms.
  if (auto e = single()) return std::move(*e);
  if (key == "$oid") {
    auto oid = str ? parse_oid(*str) : std::nullopt;
    if (!oid) return reason("`$oid` needs a string of 24 hexadecimal digits.");
    return make_oid(*oid);
  }
  if (key == "$date") {
    // The type is tested and not the spelling, so a `$numberLong` counts once it has become an
    // INT64 value.
    if (v.type() == BSON_TYPE_INT64) return make_date(v.get().value.v_int64);
    // Uses the strict reader and not parse_iso_date: a date without a zone, which ISODate() would
    // take as UTC, is refused here.
    auto ms = str ? read_rfc3339(*str) : std::nullopt;
    if (!ms) return reason("`$date` needs an ISO 8601 date-time with a zone, or a `$numberLong`.");
    return make_date(*ms);
  }
  if (key == "$uuid") {
    auto b = str ? parse_uuid(*str, true) : std::nullopt;
    if (!b) return reason("`$uuid` needs a UUID string in the 8-4-4-4-12 form.");
    return make_binary({reinterpret_cast<const char*>(b->data()), 16}, 4);
  }
  if (key == "$minKey" || key == "$maxKey") {
    if (!is_one(v)) return reason("`" + std::string(key) + "` needs the value 1.");
    return make_simple(key == "$minKey" ? BSON_TYPE_MINKEY : BSON_TYPE_MAXKEY);
  }
  if (key == "$symbol") {
    if (!str) return reason("`$symbol` needs a string.");
    return make_text(BSON_TYPE_SYMBOL, *str);
  }
  if (key == "$numberInt") {
    auto n = str ? read_signed<std::int32_t>(*str) : std::nullopt;
    // read_signed tolerates a leading plus for the shell forms, but Extended JSON does not.
    // Indexing position 0 is sound because n has a value only for text that is not empty.
    if (!n || (*str)[0] == '+')
      return reason("`$numberInt` needs a string holding a 32-bit whole number.");
    return make_int32(*n);
  }
  if (key == "$numberLong") {
    auto n = str ? read_signed<std::int64_t>(*str) : std::nullopt;
    if (!n || (*str)[0] == '+')
      return reason("`$numberLong` needs a string holding a 64-bit whole number.");
    return make_int64(*n);
  }
  if (key == "$numberDouble") {
    std::optional<double> d;
    if (str) {
      // The special names are matched exactly, case included, so "inf" and "nan", which Double()
      // takes, are refused. One minus may stand before a plain number, and a plus fails in
      // is_decimal_float.
      if (*str == "Infinity")
        d = HUGE_VAL;
      else if (*str == "-Infinity")
        d = -HUGE_VAL;
      else if (*str == "NaN")
        d = std::nan("");
      else if (is_decimal_float(str->starts_with('-') ? str->substr(1) : *str))
        d = read_float(*str);
    }
    if (!d) return reason("`$numberDouble` needs a string holding a number.");
    return make_double(*d);
  }
  if (key == "$numberDecimal") {
    bson_decimal128_t dec;
    std::string t(str.value_or(""));
    // As in Decimal128(), a NUL is refused before the C string parser can stop at it.
    if (!str || t.find('\0') != std::string::npos ||
        !bson_decimal128_from_string(t.c_str(), &dec)) {
      return reason("`$numberDecimal` needs a string holding a decimal number.");
    }
    bson_value_t out{};
    out.value_type = BSON_TYPE_DECIMAL128;
    out.value.v_decimal128 = dec;
    return Value::adopt(out);
  }
  if (key == "$timestamp") {
    auto f = exact_fields(v, {"t", "i"});
    auto t = f ? as_u32((*f)[0].value) : std::nullopt;
    auto i = f ? as_u32((*f)[1].value) : std::nullopt;
    if (!t || !i) return reason("`$timestamp` needs a document of the whole numbers `t` and `i`.");
    return make_timestamp(*t, *i);
  }
  if (key == "$undefined") {
    if (v.type() != BSON_TYPE_BOOL || !v.get().value.v_bool)
      return reason("`$undefined` needs the value true.");
    return make_simple(BSON_TYPE_UNDEFINED);
  }
  if (key == "$dbPointer") {
    auto f = exact_fields(v, {"$ref", "$id"});
    auto ref = f ? as_string((*f)[0].value) : std::nullopt;
    // `ref` is tested first because f is empty exactly when the fields did not match, and reading
    // its second field would then be invalid. The `$id` has to be an ObjectId value by now, not
    // its hex text.
    if (!ref || (*f)[1].value.type() != BSON_TYPE_OID ||
        ref->find('\0') != std::string_view::npos) {
      return reason("`$dbPointer` needs a document of a `$ref` string and an `$id` ObjectId.");
    }
    bson_value_t out{};
    out.value_type = BSON_TYPE_DBPOINTER;
    out.value.v_dbpointer.collection = dup_bytes(*ref);
    out.value.v_dbpointer.collection_len = static_cast<std::uint32_t>(ref->size());
    out.value.v_dbpointer.oid = (*f)[1].value.get().value.v_oid;
    return Value::adopt(out);
  }
  // $regularExpression
  auto f = exact_fields(v, {"pattern", "options"});
  // Reached by elimination, with no test of the key: the other entries of kExtendedJsonKeys have
  // returned above.
  auto pattern = f ? as_string((*f)[0].value) : std::nullopt;
  auto options = f ? as_string((*f)[1].value) : std::nullopt;
  if (!pattern || !options || pattern->find('\0') != std::string_view::npos ||
      options->find('\0') != std::string_view::npos) {
    return reason("`$regularExpression` needs a document of the strings `pattern` and `options`.");
  }
  return make_regex(*pattern, *options);
}

}  // namespace

namespace internal {

// Takes over a finished document and returns either that document or the typed value it spells. {
// "$numberInt": "5" } becomes the INT32 5, while { "a": 1 } comes back as it was. `brace` is where
// the document starts in the text, and errors point to it.
Result<Value> extended_json_check(Document doc, std::size_t field_count, std::string_view text,
                                  std::size_t brace) {
  // No Extended JSON form has more than two fields, so larger documents skip the key lookup. A
  // document of three fields that begins with "$oid" therefore stays a plain document.
  if (field_count == 0 || field_count > 2) return Value::adopt_document(std::move(doc));
  bson_iter_t it;
  if (!bson_iter_init(&it, doc.get()) || !bson_iter_next(&it))
    return Value::adopt_document(std::move(doc));
  std::string_view key(bson_iter_key(&it), bson_iter_key_len(&it));
  // Only the first key decides. Once it is a known one, there is no way back to a plain document:
  // a bad value is an error.
  if (std::find(std::begin(kExtendedJsonKeys), std::end(kExtendedJsonKeys), key) ==
      std::end(kExtendedJsonKeys)) {
    return Value::adopt_document(std::move(doc));
  }
  auto fields = fields_of(*doc);
  // `doc` is not moved from on this path, since the keys in `fields` are views into it and convert
  // quotes them in its messages.
  auto converted =
      convert(fields[0].key, fields[0].value, fields.size() > 1 ? &fields[1] : nullptr);
  if (!converted)
    return syntax_error_at(text, brace,
                           "Invalid Extended JSON value: " + converted.error().message);
  return converted;
}

}  // namespace internal

}  // namespace zv::engines::mongodb
