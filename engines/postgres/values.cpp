/*
 * Turns PostgreSQL's binary wire values into display text, cells and cell JSON. The append_
 * helpers write text straight onto a caller's string. The pg_*_text functions wrap them or format
 * other types, and pg_value_to_cell picks a reader by type kind and OID, recursing through domains
 * and arrays. Exporting functions first try a fast path that builds no cell. If that declines,
 * they cut the output back to where it stood and go through pg_column_cell, which turns unreadable
 * bytes into an unsupported cell. Both paths have to yield the same text for the same value.
 */
#include "engines/postgres/values.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_map>

namespace zv::engines::postgres {
namespace {

using Bytes = std::span<const std::uint8_t>;

// Arrays whose dimensions promise more elements than this are not rendered:
// the server never sends such a value, so it can only be a damaged one.
constexpr std::uint64_t kMaxArrayElements = 64ull * 1024 * 1024;

// The wire format is big-endian. Assembling values byte by byte makes the result independent of
// the host's byte order and of alignment. None of these readers checks a length, so the caller
// must have made sure that 2, 4 or 8 bytes are there.
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}
std::uint64_t be64(const std::uint8_t* p) {
  return (std::uint64_t{be32(p)} << 32) | be32(p + 4);
}
// Reinterprets the unsigned bits as two's complement: FF FF FF FF reads as -1, which is how a NULL
// array element's length arrives.
std::int32_t sbe32(const std::uint8_t* p) { return static_cast<std::int32_t>(be32(p)); }
std::int64_t sbe64(const std::uint8_t* p) { return static_cast<std::int64_t>(be64(p)); }

// The view shares the caller's bytes and owns nothing, so it must not outlive them.
std::string_view as_chars(Bytes b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
// Calls `on_char` with each code point; returns false on the first bad byte.
template <class F>
bool walk_utf8(Bytes b, F&& on_char) {
  // Code points before a bad byte have already been passed to `on_char` when false is returned, so
  // callers must check the result before using what the callback collected.
  std::size_t i = 0;
  while (i < b.size()) {
    const std::uint8_t c = b[i];
    std::uint32_t cp = 0;
    std::size_t n = 0;
    // The lead byte fixes the length and the first payload bits. C0 and C1 could only start
    // overlong two-byte forms, and F5 and above would exceed U+10FFFF, so they fall to the final
    // else along with stray continuation bytes.
    if (c < 0x80) {
      cp = c;
      n = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      cp = c & 0x1F;
      n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      cp = c & 0x0F;
      n = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      cp = c & 0x07;
      n = 4;
    } else {
      return false;
    }
    // Tested before the continuation bytes are read, so a character cut off at the end of the data
    // is rejected instead of being read past the end.
    if (i + n > b.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((b[i + k] & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits. E2 82 AC starts with 2, becomes 0x82 and ends as
      // 0x20AC, the euro sign.
      cp = (cp << 6) | (b[i + k] & 0x3F);
    }
    // Catches what the lead byte alone can't show: overlong three- and four-byte forms,
    // surrogates, and F4 sequences past the last code point. Two-byte forms need no test here
    // because the lead byte range starts at C2.
    if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return false;
    }
    on_char(cp);
    i += n;
  }
  return true;
}

bool valid_utf8(Bytes b) {
  // Most text is ASCII: that part is skipped eight bytes at a time, and the
  // walk starts at the first other byte (always a character boundary).
  std::size_t i = 0;
  while (i + 8 <= b.size()) {
    std::uint64_t word = 0;
    // The copy avoids an unaligned read through a cast pointer. The mask tests the top bit of all
    // eight bytes at once, so the byte order of the word doesn't matter.
    std::memcpy(&word, b.data() + i, 8);
    if ((word & 0x8080808080808080ull) != 0) break;
    i += 8;
  }
  while (i < b.size() && b[i] < 0x80) ++i;
  return walk_utf8(b.subspan(i), [](std::uint32_t) {});
}

// The whole value is validated before the limit is applied, so a bad byte beyond the cut still
// makes the value unreadable.
std::optional<core::Cell> utf8_text_cell(Bytes raw, const PgCellLimits& limits) {
  if (!valid_utf8(raw)) return std::nullopt;
  return core::Cell::text_limited(as_chars(raw), limits.text);
}

// Value texts are written digit by digit: they are made for every cell of
// every page, where a formatting library's parsing of its pattern costs more
// than the conversion itself.

void append_uint(std::string& out, std::uint64_t v) {
  // Twenty characters hold the largest 64-bit unsigned value, 18446744073709551615, so the
  // conversion can't run out of room and its error code is not looked at. append_int has one more
  // for the sign.
  char buf[20];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_int(std::string& out, std::int64_t v) {
  char buf[21];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// pg_float_text's digits, appended.
void append_float(std::string& out, double value) {
  // NaN and the infinities are handled first to give them PostgreSQL's spelling, which differs
  // from the "nan" and "inf" that to_chars writes.
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "Infinity" : "-Infinity";
  } else {
    // Shortest round-trip digits, positional: 1e21 has 22 characters, the
    // extreme doubles a little over 300.
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    out.append(buf, res.ptr);
  }
}

// `v` with at least `width` digits, zeros in front.
void append_padded(std::string& out, std::uint64_t v, std::size_t width) {
  char buf[20];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  const auto n = static_cast<std::size_t>(r.ptr - buf);
  // The width is a minimum: 7 at width 2 gives "07", while 123 at width 2 stays "123".
  // append_clock relies on this for hours above 99.
  if (n < width) out.append(width - n, '0');
  out.append(buf, n);
}

std::string int_text(std::int64_t v) {
  std::string out;
  append_int(out, v);
  return out;
}

// The fraction of a second: nothing for 0, else "." and the six digits
// without their trailing zeros.
void append_fraction(std::string& out, std::uint64_t micros) {
  // Expects a value below 1,000,000, since just the six lowest digits are written. 120000 gives
  // ".12" and 7 gives ".000007". The early return also keeps a bare "." from being written for a
  // whole second.
  if (micros == 0) return;
  char digits[6];
  for (int i = 5; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + micros % 10);
    micros /= 10;
  }
  std::size_t n = 6;
  while (n > 0 && digits[n - 1] == '0') --n;
  out += '.';
  out.append(digits, n);
}

// Days since 1970-01-01 to a proleptic Gregorian date (Hinnant's algorithm).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Moves the origin to 0000-03-01, so that each computed year starts in March and the leap day
  // comes last. Day 0 becomes 719468: era 4, day 135080 of that era, year 369 of it, day 306 of
  // the year, which gives 1970-01-01.
  z += 719468;
  // An era is 400 years or 146097 days. Integer division truncates toward zero, so negative values
  // are shifted first to round down; this keeps doe within 0 to 146096 for dates before the origin
  // as well.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, and the 153 days of each five-month run give the month without a
  // table.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year that began before them, so the calendar
  // year is one higher.
  if (m <= 2) ++y;
}

// The calendar range of the date library the texts follow: years -262144 to 262143.
constexpr std::int64_t kMinYear = -262144;
constexpr std::int64_t kMaxYear = 262143;
// Days between 1970-01-01 and 2000-01-01, PostgreSQL's epoch.
constexpr std::int64_t kPgEpochDays = 10957;
constexpr std::int64_t kMicrosPerDay = 86'400'000'000LL;

// %Y of that library: four digits at least, a sign outside 0..9999.
void append_year(std::string& out, std::int64_t y) {
  // Year 10000 becomes "+10000" and year -1 becomes "-0001". Year 0 exists in this numbering and
  // is written as "0000", without any BC suffix.
  if (y < 0 || y > 9999) out += y < 0 ? '-' : '+';
  append_padded(out, static_cast<std::uint64_t>(y < 0 ? -y : y), 4);
}

// Appends the date; false (and nothing appended) outside the calendar range.
bool append_date(std::string& out, std::int64_t days_since_2000) {
  std::int64_t y = 0;
  unsigned m = 0, d = 0;
  civil_from_days(days_since_2000 + kPgEpochDays, y, m, d);
  // Checked before anything is written, which is what lets callers treat false as "nothing
  // appended". The check is needed because both 32-bit day counts and 64-bit microsecond counts
  // reach beyond this range.
  if (y < kMinYear || y > kMaxYear) return false;
  append_year(out, y);
  out += '-';
  append_padded(out, m, 2);
  out += '-';
  append_padded(out, d, 2);
  return true;
}

std::optional<std::string> date_from_days(std::int64_t days_since_2000) {
  std::string out;
  if (!append_date(out, days_since_2000)) return std::nullopt;
  return out;
}

// Hours (not wrapped at 24), minutes, seconds and the fraction.
void append_clock(std::string& out, std::uint64_t micros) {
  // 3,723,500,000 microseconds are 3723 seconds and a half, written as "01:02:03.5". Hours are
  // left unwrapped so that 24:00:00 and intervals longer than a day come out right.
  const std::uint64_t secs = micros / 1'000'000;
  append_padded(out, secs / 3600, 2);
  out += ':';
  append_padded(out, (secs / 60) % 60, 2);
  out += ':';
  append_padded(out, secs % 60, 2);
  append_fraction(out, micros % 1'000'000);
}

// The numeric's text; false (and nothing appended) when the bytes are no numeric.
bool append_numeric(std::string& out, Bytes raw) {
  // The header is four 16-bit fields: number of digit groups, weight, sign and display scale. The
  // groups that follow are base 10000, and the weight is the power of 10000 that the first group
  // stands for.
  if (raw.size() < 8) return false;
  const std::uint16_t ndigits = be16(raw.data());
  const auto weight = static_cast<std::int16_t>(be16(raw.data() + 2));
  const std::uint16_t sign = be16(raw.data() + 4);
  const std::uint16_t dscale = be16(raw.data() + 6);
  // These sign codes mark special values that carry no digits to read, so they are answered before
  // the groups are looked at.
  if (sign == 0xC000) {
    out += "NaN";
    return true;
  }
  if (sign == 0xD000) {
    out += "Infinity";
    return true;
  }
  if (sign == 0xF000) {
    out += "-Infinity";
    return true;
  }
  const std::size_t available = (raw.size() - 8) / 2;
  // The announced count is capped by the bytes present. Any group outside that count reads as 0,
  // which keeps reads within the data and also supplies zeros that the sender left out.
  const std::size_t count = std::min<std::size_t>(ndigits, available);
  auto digit = [&](std::int64_t i) -> std::uint16_t {
    if (i < 0 || static_cast<std::size_t>(i) >= count) return 0;
    return be16(raw.data() + 8 + 2 * static_cast<std::size_t>(i));
  };
  // A zero arrives with no digit groups, and testing for them keeps it from being written as "-0".
  if (sign == 0x4000 && ndigits > 0) out += '-';
  // 12345.678 comes as groups 1, 2345, 6780 with weight 1 and scale 3. The first group is written
  // unpadded and the later ones with four digits, giving "1" and "2345"; a weight of 0 or more
  // means weight + 1 groups before the point.
  if (weight >= 0) {
    append_uint(out, digit(0));
    for (std::int64_t i = 1; i <= weight; ++i) append_padded(out, digit(i), 4);
  } else {
    out += '0';
  }
  if (dscale > 0) {
    out += '.';
    const std::size_t frac_start = out.size();
    const std::int64_t groups = (dscale + 3) / 4;
    // Whole groups are written and the surplus digits cut afterwards: for scale 3 the group 6780
    // is shortened to "678". With a weight of -2, the first index is -1 and gives "0000", the
    // leading zeros of a small fraction.
    for (std::int64_t g = 0; g < groups; ++g) append_padded(out, digit(weight + 1 + g), 4);
    out.resize(frac_start + dscale);
  }
  return true;
}

// The timestamp's text; false (and nothing appended) outside the calendar range.
bool append_timestamp(std::string& out, std::int64_t micros, bool zoned) {
  // The two extreme counts stand for the infinities and have to be recognised before the division,
  // which would treat them as ordinary moments.
  if (micros == std::numeric_limits<std::int64_t>::min()) {
    out += "-infinity";
    return true;
  }
  if (micros == std::numeric_limits<std::int64_t>::max()) {
    out += "infinity";
    return true;
  }
  std::int64_t days = micros / kMicrosPerDay;
  std::int64_t rest = micros % kMicrosPerDay;
  // Moves the remainder into the range of one day. One microsecond before the epoch divides to day
  // 0 with rest -1, and becomes day -1 with 23:59:59.999999, hence 1999-12-31 instead of
  // 2000-01-01.
  if (rest < 0) {
    rest += kMicrosPerDay;
    --days;
  }
  if (!append_date(out, days)) return false;
  out += zoned ? 'T' : ' ';
  append_clock(out, static_cast<std::uint64_t>(rest));
  // The count is in UTC, so the offset written is constant; no session time zone takes part.
  if (zoned) out += "+00:00";
  return true;
}

std::string hex_bytes(Bytes b, std::string_view sep) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    // The separator goes between bytes, not after the last, so 08 00 2b with ":" gives "08:00:2b".
    if (i > 0) out += sep;
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0xF];
  }
  return out;
}

// A bit string is a 32-bit count of bits followed by the bits themselves, packed from the highest
// bit of each byte. A count of 5 and the byte A8 give "10101"; the three padding bits are ignored.
std::optional<std::string> bit_text(Bytes raw) {
  if (raw.size() < 4) return std::nullopt;
  const std::int32_t bits = sbe32(raw.data());
  if (bits < 0) return std::nullopt;
  const std::size_t nbytes = (static_cast<std::size_t>(bits) + 7) / 8;
  // The byte count must match exactly. Testing it before the reserve also means that a damaged
  // count can't cause an allocation out of proportion to the data.
  if (raw.size() - 4 != nbytes) return std::nullopt;
  std::string out;
  out.reserve(static_cast<std::size_t>(bits));
  for (std::int32_t i = 0; i < bits; ++i) {
    const std::uint8_t byte = raw[4 + static_cast<std::size_t>(i / 8)];
    out += (byte & (0x80 >> (i % 8))) ? '1' : '0';
  }
  return out;
}

// Decides whether an array element could be misread without quotes. An empty text would vanish
// between commas, and the word null in any letter case would look like a missing element.
bool needs_array_quotes(std::string_view s) {
  if (s.empty()) return true;
  if (s.size() == 4) {
    std::string lower(s);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "null") return true;
  }
  bool quote = false;
  const bool ok = walk_utf8(Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()),
                            [&](std::uint32_t cp) {
                              switch (cp) {
                                // Delimiters, braces, the escape characters and white space ask
                                // for quotes, including Unicode spaces outside ASCII. That is why
                                // the text is walked by code point and not by byte.
                                case ' ': case '"': case ',': case '\\': case '\t': case '\n':
                                case '\v': case '\f': case '\r': case '{': case '}':
                                case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
                                case 0x202F: case 0x205F: case 0x3000:
                                  quote = true;
                                  break;
                                default:
                                  if (cp >= 0x2000 && cp <= 0x200A) quote = true;
                              }
                            });
  // Text that isn't valid UTF-8 is quoted too, because the walk stopped early and the rest was not
  // examined.
  return quote || !ok;
}

void append_array_element(std::string& out, const std::optional<std::string>& text) {
  if (!text) {
    out += "NULL";
    return;
  }
  // NULL is written bare above, while a text "NULL" gets its quotes here, so the two stay
  // distinguishable in the result.
  if (!needs_array_quotes(*text)) {
    out += *text;
    return;
  }
  out += '"';
  for (char c : *text) {
    // Working on bytes is enough: every byte of a multi-byte UTF-8 character is 0x80 or higher and
    // can't be mistaken for a quote or backslash.
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
}

// The read position shared by all levels of a nested array. Elements lie in one flat sequence, so
// the recursion passes a single cursor by reference. The bytes and the element type are borrowed
// and must outlive it.
struct ArrayCursor {
  Bytes data;
  std::size_t pos = 0;
  const PgType* element = nullptr;
};

// The next element's text; nullopt for NULL, for a value that failed to read
// and for an element missing from the data.
std::optional<std::string> next_element_text(ArrayCursor& cur) {
  // Each element is a 32-bit length followed by that many bytes, and a negative length means NULL.
  if (cur.pos + 4 > cur.data.size()) return std::nullopt;
  const std::int32_t len = sbe32(cur.data.data() + cur.pos);
  cur.pos += 4;
  if (len < 0) return std::nullopt;
  const auto n = static_cast<std::size_t>(len);
  if (cur.pos + n > cur.data.size()) {
    // A length that runs past the data leaves no known start for the next element, so the cursor
    // jumps to the end and the remaining elements read as missing.
    cur.pos = cur.data.size();
    return std::nullopt;
  }
  // This recurses into the general reader, which may come back here for an element type that is
  // itself an array. No limits are passed: cutting single elements would garble the array, whose
  // finished text is cut as a whole.
  auto cell = pg_value_to_cell(*cur.element, cur.data.subspan(cur.pos, n), kPgNoLimits);
  // Advances before the result is examined, so an unreadable element doesn't shift the ones after
  // it.
  cur.pos += n;
  if (!cell) return std::nullopt;
  // An unsupported cell that still carries printable text goes on to to_text; one without a value
  // is shown as NULL.
  if (cell->kind() == core::CellKind::unsupported &&
      !std::get<core::Cell::Unsupported>(cell->v).value) {
    return std::nullopt;
  }
  return cell->to_text();
}

// Writes one brace level per dimension and reads elements at the last one, in storage order: sizes
// 2 and 2 with elements 1 to 4 give {{1,2},{3,4}}. `dims` must not be empty, because its first
// entry is read at once.
void write_array_level(std::string& out, ArrayCursor& cur, std::span<const std::uint64_t> dims) {
  out += '{';
  for (std::uint64_t i = 0; i < dims[0]; ++i) {
    if (i > 0) out += ',';
    if (dims.size() == 1) {
      append_array_element(out, next_element_text(cur));
    } else {
      write_array_level(out, cur, dims.subspan(1));
    }
  }
  out += '}';
}

// Fills in just the OID and name; the kind and member keep the defaults of PgType.
std::shared_ptr<const PgType> make_builtin(std::uint32_t oid, std::string_view name) {
  auto t = std::make_shared<PgType>();
  t->oid = oid;
  t->name = std::string(name);
  return t;
}

// The answer of pg_type_decoded_natively comes from this list, not from the switch in
// pg_value_to_cell, so a new case there needs its own entry here to be reported. 705, for one, is
// read as text there but is not listed.
constexpr std::array<std::uint32_t, 30> kNativeOids = {
    16,  17,  18,  19,  20,  21,  23,   25,   26,   114,  142,  650,  700,  701,  790,
    829, 869, 1042, 1043, 1082, 1083, 1114, 1184, 1186, 1266, 1560, 1562, 1700, 2950, 3802};

}  // namespace

std::shared_ptr<const PgType> builtin_pg_type(std::uint32_t oid) {
  // Built on the first call, with the language guaranteeing a single initialisation across
  // threads, and not modified afterwards, so lookups need no lock. The map is never freed, which
  // keeps it usable while other static objects are being destroyed.
  static const auto* table = [] {
    auto* m = new std::unordered_map<std::uint32_t, std::shared_ptr<const PgType>>();
    const std::pair<std::uint32_t, std::string_view> names[] = {
        {16, "bool"},         {17, "bytea"},   {18, "char"},      {19, "name"},
        {20, "int8"},         {21, "int2"},    {23, "int4"},      {25, "text"},
        {26, "oid"},          {114, "json"},   {142, "xml"},      {650, "cidr"},
        {700, "float4"},      {701, "float8"}, {705, "unknown"},  {790, "money"},
        {829, "macaddr"},     {869, "inet"},   {1042, "bpchar"},  {1043, "varchar"},
        {1082, "date"},       {1083, "time"},  {1114, "timestamp"}, {1184, "timestamptz"},
        {1186, "interval"},   {1266, "timetz"}, {1560, "bit"},    {1562, "varbit"},
        {1700, "numeric"},    {2950, "uuid"},  {3802, "jsonb"},
    };
    for (const auto& [o, n] : names) m->emplace(o, make_builtin(o, n));
    return m;
  }();
  auto it = table->find(oid);
  return it == table->end() ? nullptr : it->second;
}

bool pg_type_decoded_natively(std::uint32_t oid) {
  for (std::uint32_t o : kNativeOids) {
    if (o == oid) return true;
  }
  return false;
}

std::string pg_type_name(const PgType& type) {
  // An array is named after its element, as in "int4[]". An array whose member isn't known falls
  // back to its own name.
  if (type.kind == PgTypeKind::array && type.member) return type.member->name + "[]";
  return type.name;
}

core::ColumnMeta pg_column_meta(std::string name, const PgType& type) {
  // The flag is set for the simple integer, oid, float, money and numeric types. A domain over one
  // of them stays false, since its kind is not simple.
  bool numeric = false;
  if (type.kind == PgTypeKind::simple) {
    switch (type.oid) {
      case 20: case 21: case 23: case 26: case 700: case 701: case 790: case 1700:
        numeric = true;
        break;
      default:
        break;
    }
  }
  return core::ColumnMeta{std::move(name), pg_type_name(type), numeric};
}

std::string pg_float_text(double value) {
  std::string out;
  append_float(out, value);
  return out;
}

// Expects hundredths: -12345 gives "-123.45" and -5 gives "-0.05". The sign is written separately
// because the whole part of -5 is 0 and would lose it.
std::string pg_money_text(std::int64_t cents) {
  const bool negative = cents < 0;
  // Unsigned arithmetic so that the lowest count has an absolute value too.
  const std::uint64_t abs = negative ? 0 - static_cast<std::uint64_t>(cents) : static_cast<std::uint64_t>(cents);
  std::string out;
  if (negative) out += '-';
  append_uint(out, abs / 100);
  out += '.';
  append_padded(out, abs % 100, 2);
  return out;
}

std::optional<std::string> pg_numeric_text(Bytes raw) {
  std::string out;
  if (!append_numeric(out, raw)) return std::nullopt;
  return out;
}

std::optional<std::string> pg_date_text(std::int32_t days) {
  // The extreme day counts mean the infinities. Other counts go through the calendar, where 0 is
  // 2000-01-01, and yield nullopt outside its range.
  if (days == std::numeric_limits<std::int32_t>::min()) return "-infinity";
  if (days == std::numeric_limits<std::int32_t>::max()) return "infinity";
  return date_from_days(days);
}

std::string pg_fraction_text(std::int64_t micros) {
  std::string out;
  append_fraction(out, static_cast<std::uint64_t>(micros < 0 ? -micros : micros));
  return out;
}

std::optional<std::string> pg_time_text(std::int64_t micros) {
  // 24:00:00 is a valid time of day in PostgreSQL: the end of the day.
  if (micros < 0 || micros > kMicrosPerDay) return std::nullopt;
  std::string out;
  append_clock(out, static_cast<std::uint64_t>(micros));
  return out;
}

std::optional<std::string> pg_timestamp_text(std::int64_t micros, bool zoned) {
  std::string out;
  out.reserve(32);
  if (!append_timestamp(out, micros, zoned)) return std::nullopt;
  return out;
}

// The value is eight bytes of time of day followed by a 32-bit zone offset in seconds, counted
// westward from UTC.
std::optional<std::string> pg_timetz_text(Bytes raw) {
  if (raw.size() != 12) return std::nullopt;
  auto time = pg_time_text(sbe64(raw.data()));
  if (!time) return std::nullopt;
  // Widened to 64 bits so that the lowest 32-bit value can be negated too.
  const std::int64_t west = sbe32(raw.data() + 8);
  const std::int64_t abs = west < 0 ? -west : west;
  std::string out = *time;
  // The text counts eastward, so the sign is reversed: -19800 seconds is written as "+05:30".
  // Seconds of the offset are added further down if there are any.
  out += west > 0 ? '-' : '+';
  append_padded(out, static_cast<std::uint64_t>(abs / 3600), 2);
  out += ':';
  append_padded(out, static_cast<std::uint64_t>((abs / 60) % 60), 2);
  if (abs % 60 != 0) {
    out += ':';
    append_padded(out, static_cast<std::uint64_t>(abs % 60), 2);
  }
  return out;
}

std::string pg_interval_text(std::int64_t micros, std::int32_t days, std::int32_t months) {
  std::string out;
  // Puts a space before each part but the first, and lets each number keep its own sign, as days
  // and months may differ in sign.
  auto part = [&](std::int64_t n, std::string_view unit) {
    if (!out.empty()) out += ' ';
    append_int(out, n);
    out += ' ';
    out += unit;
  };
  // Division truncates toward zero, so years and remaining months share a sign: 14 months give "1
  // year 2 mons" and -14 give "-1 years -2 mons". The singular is used for exactly 1.
  const std::int32_t years = months / 12;
  if (months >= 12 || months <= -12) part(years, (months >= 12 && months <= 23) ? "year" : "years");
  const std::int32_t mons = months % 12;
  if (mons != 0) part(mons, mons == 1 ? "mon" : "mons");
  if (days != 0) part(days, days == 1 ? "day" : "days");
  // The clock is left out when it is zero, unless nothing else was written; an empty interval
  // therefore reads "00:00:00".
  if (micros != 0 || out.empty()) {
    // The absolute value is taken in unsigned arithmetic because the lowest 64-bit count has no
    // positive counterpart. The minus sign then goes before the whole clock, as in "-00:00:01.5".
    const std::uint64_t abs =
        micros < 0 ? 0 - static_cast<std::uint64_t>(micros) : static_cast<std::uint64_t>(micros);
    if (!out.empty()) out += ' ';
    if (micros < 0) out += '-';
    append_clock(out, abs);
  }
  return out;
}

std::optional<std::string> pg_inet_text(Bytes raw, bool cidr) {
  // Four header bytes precede the address: family, prefix length, a flag and the address length.
  // The flag isn't read; the caller says through `cidr` which type it is.
  if (raw.size() < 4) return std::nullopt;
  const std::uint8_t family = raw[0];
  const std::uint8_t bits = raw[1];
  const std::uint8_t len = raw[3];
  char buf[INET6_ADDRSTRLEN];
  std::uint8_t full = 0;
  // Families 2 and 3 are the wire's codes for IPv4 and IPv6, not the platform's AF_ constants.
  // Prefix, address length and total size must all agree before the address is converted.
  if (family == 2 && bits <= 32 && len == 4 && raw.size() == 8) {
    if (inet_ntop(AF_INET, raw.data() + 4, buf, sizeof buf) == nullptr) return std::nullopt;
    full = 32;
  } else if (family == 3 && bits <= 128 && len == 16 && raw.size() == 20) {
    if (inet_ntop(AF_INET6, raw.data() + 4, buf, sizeof buf) == nullptr) return std::nullopt;
    full = 128;
  } else {
    return std::nullopt;
  }
  std::string out(buf);
  if (!cidr && bits == full) return out;
  out += '/';
  append_uint(out, bits);
  return out;
}

std::string pg_uuid_text(std::span<const std::uint8_t, 16> raw) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Starting from 36 dashes means that the loop just has to skip positions 8, 13, 18 and 23 and
  // overwrite the rest with digits.
  std::string out(36, '-');
  std::size_t at = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++at;  // past a dash
    out[at++] = kHex[raw[i] >> 4];
    out[at++] = kHex[raw[i] & 0xF];
  }
  return out;
}

std::optional<std::string> pg_array_text(const PgType& element, Bytes raw) {
  // The fixed part is 12 bytes: number of dimensions, flags and element OID. Only the first is
  // used, since the element type is passed in by the caller.
  if (raw.size() < 12) return std::nullopt;
  const std::int32_t ndim = sbe32(raw.data());
  if (ndim < 0) return std::nullopt;
  if (ndim == 0) return "{}";
  // Each dimension adds eight bytes, a size and a lower bound, so two dimensions put the first
  // element at byte 28. The lower bounds are not read and don't show in the text.
  const std::size_t header = 12 + 8 * static_cast<std::size_t>(ndim);
  if (ndim > 6 || raw.size() < header) return std::nullopt;
  std::vector<std::uint64_t> dims;
  std::uint64_t total = 1;
  for (std::int32_t d = 0; d < ndim; ++d) {
    const std::int32_t n = sbe32(raw.data() + 12 + 8 * static_cast<std::size_t>(d));
    // A size of 0 or less becomes an empty level, so a single dimension of 0 gives "{}".
    dims.push_back(n < 1 ? 0 : static_cast<std::uint64_t>(n));
    total *= dims.back();
    // Checked after every factor, so the product can't overflow: at most 2^26 times a size below
    // 2^31 stays well within 64 bits. It also bounds the output, because elements missing from the
    // data are still written as NULL.
    if (total > kMaxArrayElements) return std::nullopt;
  }
  ArrayCursor cur{raw, header, &element};
  std::string out;
  write_array_level(out, cur, dims);
  return out;
}

std::optional<std::string> printable_raw_text(Bytes raw) {
  bool printable = true;
  const bool ok = walk_utf8(raw, [&](std::uint32_t cp) {
    // Tab, line feed and carriage return are accepted; other control characters, DEL and the range
    // 128 to 159 are not. A single such character rejects the whole value, so no partly readable
    // text is returned.
    const bool good = (cp >= 32 && cp <= 126) || cp >= 160 || cp == '\t' || cp == '\n' || cp == '\r';
    if (!good) printable = false;
  });
  if (!ok || !printable) return std::nullopt;
  return std::string(as_chars(raw));
}

// The two kinds of failure differ: nullopt means that the bytes don't fit the type, while an
// unsupported cell means that there is no reader for the type. Callers rely on this to tell damage
// from an unknown type.
std::optional<core::Cell> pg_value_to_cell(const PgType& type, Bytes raw, const PgCellLimits& limits) {
  switch (type.kind) {
    case PgTypeKind::enumeration:
      return utf8_text_cell(raw, limits);
    case PgTypeKind::array: {
      if (!type.member) return std::nullopt;
      auto text = pg_array_text(*type.member, raw);
      if (!text) return std::nullopt;
      // The array is rendered in full and then cut, so the limit applies to the finished text and
      // not to its elements.
      return core::Cell::text_limited(*text, limits.text);
    }
    case PgTypeKind::domain:
      if (!type.member) return std::nullopt;
      // A domain has the wire format of its base type, so its value is read as the member's;
      // domains over domains unwind one step at a time.
      return pg_value_to_cell(*type.member, raw, limits);
    case PgTypeKind::simple:
      break;
    default:
      return core::Cell::unsupported(pg_type_name(type), printable_raw_text(raw));
  }
  const std::size_t n = raw.size();
  switch (type.oid) {
    case 16:
      if (n != 1) return std::nullopt;
      return core::Cell::boolean(raw[0] != 0);
    case 17:
      return core::binary_cell(raw, limits.binary_head);
    case 18: {
      if (n == 0) return std::nullopt;
      // One byte read as Latin-1.
      std::string s;
      const std::uint8_t c = raw[0];
      // Bytes from 0x80 up become two UTF-8 bytes: E9 is written as C3 A9.
      if (c < 0x80) {
        s += static_cast<char>(c);
      } else {
        s += static_cast<char>(0xC0 | (c >> 6));
        s += static_cast<char>(0x80 | (c & 0x3F));
      }
      return core::Cell::text_limited(s, limits.text);
    }
    case 19: case 25: case 142: case 705: case 1042: case 1043:
      return utf8_text_cell(raw, limits);
    case 21:
      if (n != 2) return std::nullopt;
      return core::Cell::number(int_text(static_cast<std::int16_t>(be16(raw.data()))));
    case 23:
      if (n != 4) return std::nullopt;
      return core::Cell::number(int_text(sbe32(raw.data())));
    case 20:
      if (n != 8) return std::nullopt;
      return core::Cell::number(int_text(sbe64(raw.data())));
    case 26:
      if (n != 4) return std::nullopt;
      return core::Cell::number(int_text(be32(raw.data())));
    case 700: {
      if (n != 4) return std::nullopt;
      const std::uint32_t bits = be32(raw.data());
      float f = 0;
      std::memcpy(&f, &bits, 4);
      // The float is widened to double first, so the digits are the shortest for the double: a
      // float4 of 0.1 reads 0.10000000149011612.
      return core::Cell::number(pg_float_text(static_cast<double>(f)));
    }
    case 701: {
      if (n != 8) return std::nullopt;
      const std::uint64_t bits = be64(raw.data());
      double d = 0;
      std::memcpy(&d, &bits, 8);
      return core::Cell::number(pg_float_text(d));
    }
    case 790:
      if (n != 8) return std::nullopt;
      return core::Cell::number(pg_money_text(sbe64(raw.data())));
    case 1700: {
      auto text = pg_numeric_text(raw);
      if (!text) return std::nullopt;
      return core::Cell::number(std::move(*text));
    }
    case 114:
      if (!valid_utf8(raw)) return std::nullopt;
      return core::Cell::json_limited(as_chars(raw), limits.text);
    case 3802:
      // A jsonb value starts with a version byte, which must be 1 and is not part of the document.
      // The empty check has to come first, because the other two need that byte to exist.
      if (n == 0 || raw[0] != 1 || !valid_utf8(raw.subspan(1))) return std::nullopt;
      return core::Cell::json_limited(as_chars(raw.subspan(1)), limits.text);
    case 650: case 869: {
      auto text = pg_inet_text(raw, type.oid == 650);
      if (!text) return std::nullopt;
      return core::Cell::text_limited(*text, limits.text);
    }
    case 829:
      if (n != 6) return std::nullopt;
      return core::Cell::text_limited(hex_bytes(raw, ":"), limits.text);
    case 1560: case 1562: {
      auto text = bit_text(raw);
      if (!text) return std::nullopt;
      return core::Cell::text_limited(*text, limits.text);
    }
    case 2950:
      if (n != 16) return std::nullopt;
      return core::Cell::text_limited(pg_uuid_text(raw.first<16>()), limits.text);
    case 1082: {
      if (n != 4) return std::nullopt;
      auto text = pg_date_text(sbe32(raw.data()));
      if (!text) return std::nullopt;
      return core::Cell::temporal(std::move(*text), false);
    }
    case 1083: {
      if (n != 8) return std::nullopt;
      auto text = pg_time_text(sbe64(raw.data()));
      if (!text) return std::nullopt;
      return core::Cell::temporal(std::move(*text), false);
    }
    case 1266: {
      auto text = pg_timetz_text(raw);
      if (!text) return std::nullopt;
      return core::Cell::temporal(std::move(*text), true);
    }
    case 1114: case 1184: {
      if (n != 8) return std::nullopt;
      auto text = pg_timestamp_text(sbe64(raw.data()), type.oid == 1184);
      if (!text) return std::nullopt;
      return core::Cell::temporal(std::move(*text), type.oid == 1184);
    }
    case 1186: {
      if (n != 16) return std::nullopt;
      // The wire order is microseconds, days, months, at offsets 0, 8 and 12.
      auto text = pg_interval_text(sbe64(raw.data()), sbe32(raw.data() + 8), sbe32(raw.data() + 12));
      return core::Cell::text_limited(text, limits.text);
    }
    default:
      return core::Cell::unsupported(pg_type_name(type), printable_raw_text(raw));
  }
}

// The null flag is tested before the pointer and length are used. A value that fails to read
// becomes an unsupported cell with the type name and no text, so this function has a cell for any
// input.
core::Cell pg_column_cell(const PgType& type, const std::uint8_t* raw, std::size_t len, bool is_null,
                          const PgCellLimits& limits) {
  if (is_null) return core::Cell::null();
  auto cell = pg_value_to_cell(type, Bytes(raw, len), limits);
  if (!cell) return core::Cell::unsupported(pg_type_name(type));
  return std::move(*cell);
}

namespace {

using core::kCellJsonOverhead;

// A number cell whose digits `append` writes; they need no escaping.
template <class F>
std::size_t number_json(std::string& out, F&& append) {
  out += R"({"kind":"number","value":")";
  // Marks where the value starts so that its length can be measured after `append` has run;
  // `append` may therefore only add to the end of `out`.
  const std::size_t from = out.size();
  append();
  const std::size_t n = out.size() - from;
  out += "\"}";
  // The result is an estimate of the cell's size, a fixed overhead plus the value's length, and
  // not the number of characters just written.
  return kCellJsonOverhead + n;
}

// A temporal cell: digits, signs, colons, 'T' and the infinities, none of
// which needs escaping. Nullopt when `append` finds the value out of range.
template <class F>
std::optional<std::size_t> temporal_json(std::string& out, bool zoned, F&& append) {
  out += R"({"kind":"temporal","value":")";
  const std::size_t from = out.size();
  // On failure the opening of the object is already in `out`. It is left there, because
  // append_pg_cell_json cuts back to its own mark.
  if (!append()) return std::nullopt;
  const std::size_t n = out.size() - from;
  out += zoned ? R"(","zoned":true})" : R"(","zoned":false})";
  return kCellJsonOverhead + n;
}

// Text or a JSON document, cut as Cell::text_limited cuts it.
std::optional<std::size_t> text_json(std::string& out, Bytes raw, const PgCellLimits& limits,
                                     bool json) {
  if (!valid_utf8(raw)) return std::nullopt;
  std::string_view text = as_chars(raw);
  bool cut = false;
  if (limits.text && text.size() > *limits.text) {
    text = text.substr(0, core::utf8_cut(text, *limits.text));
    cut = true;
  }
  out += json ? R"({"kind":"json","value":)" : R"({"kind":"text","value":)";
  // Unlike the prefix in number_json, these prefixes end without an opening quote, which is left
  // to write_escaped. A JSON document is passed through it as well and so travels as a string, not
  // as nested JSON.
  core::json::write_escaped(out, text);
  out += cut ? R"(,"truncated":true})" : "}";
  // Counts the text after the cut but before escaping.
  return kCellJsonOverhead + text.size();
}

// The types of most columns, written without a cell. Nullopt leaves the
// value to the cell path (other types, and bytes that do not read as the
// type); what was appended is then dropped by the caller.
std::optional<std::size_t> append_common_cell_json(std::string& out, const PgType& type, Bytes raw,
                                                   const PgCellLimits& limits) {
  if (type.kind == PgTypeKind::enumeration) return text_json(out, raw, limits, false);
  // Arrays and domains need the recursive reader, so they are left to the cell path.
  if (type.kind != PgTypeKind::simple) return std::nullopt;
  const std::size_t n = raw.size();
  switch (type.oid) {
    case 16:
      if (n != 1) return std::nullopt;
      out += raw[0] != 0 ? R"({"kind":"bool","value":true})" : R"({"kind":"bool","value":false})";
      return kCellJsonOverhead;
    case 19:
    case 25:
    case 142:
    case 705:
    case 1042:
    case 1043:
      return text_json(out, raw, limits, false);
    case 114:
      return text_json(out, raw, limits, true);
    case 3802:
      // The version byte is checked and skipped as in pg_value_to_cell; another version goes to
      // the cell path, which reports the value as unsupported.
      if (n == 0 || raw[0] != 1) return std::nullopt;
      return text_json(out, raw.subspan(1), limits, true);
    case 21:
      if (n != 2) return std::nullopt;
      return number_json(out,
                         [&] { append_int(out, static_cast<std::int16_t>(be16(raw.data()))); });
    case 23:
      if (n != 4) return std::nullopt;
      return number_json(out, [&] { append_int(out, sbe32(raw.data())); });
    case 20:
      if (n != 8) return std::nullopt;
      return number_json(out, [&] { append_int(out, sbe64(raw.data())); });
    case 26:
      if (n != 4) return std::nullopt;
      return number_json(out, [&] { append_uint(out, be32(raw.data())); });
    case 1700: {
      bool ok = true;
      // number_json closes its object whether or not the digits could be written, so the outcome
      // is carried out through `ok` and the text is discarded by the caller.
      const std::size_t bytes = number_json(out, [&] { ok = append_numeric(out, raw); });
      if (!ok) return std::nullopt;
      return bytes;
    }
    case 1082: {
      if (n != 4) return std::nullopt;
      const std::int32_t days = sbe32(raw.data());
      return temporal_json(out, false, [&] {
        if (days == std::numeric_limits<std::int32_t>::min()) {
          out += "-infinity";
          return true;
        }
        if (days == std::numeric_limits<std::int32_t>::max()) {
          out += "infinity";
          return true;
        }
        return append_date(out, days);
      });
    }
    case 1083: {
      if (n != 8) return std::nullopt;
      const std::int64_t micros = sbe64(raw.data());
      // Exactly 24:00:00 is turned away here as well, but pg_time_text on the cell path accepts
      // it, so it still comes out as a time.
      if (micros < 0 || micros >= kMicrosPerDay) return std::nullopt;
      return temporal_json(out, false, [&] {
        append_clock(out, static_cast<std::uint64_t>(micros));
        return true;
      });
    }
    case 1114:
    case 1184: {
      if (n != 8) return std::nullopt;
      const bool zoned = type.oid == 1184;
      return temporal_json(out, zoned,
                           [&] { return append_timestamp(out, sbe64(raw.data()), zoned); });
    }
    case 2950: {
      // 36 characters; a limit below that cuts, which the cell path does.
      if (n != 16 || (limits.text && *limits.text < 36)) return std::nullopt;
      out += R"({"kind":"text","value":")";
      out += pg_uuid_text(raw.first<16>());
      out += "\"}";
      return kCellJsonOverhead + 36;
    }
    // Floats, money, bytea, inet, bit strings, timetz and intervals are among the types that end
    // here and are written from a cell.
    default:
      return std::nullopt;
  }
}

// Field kinds are the CellKind values in one byte, so a value written by the fast path carries the
// same kind that its cell would have.
constexpr auto kTextField = static_cast<std::uint8_t>(core::CellKind::text);
constexpr auto kNumberField = static_cast<std::uint8_t>(core::CellKind::number);
constexpr auto kBoolField = static_cast<std::uint8_t>(core::CellKind::boolean);
constexpr auto kTemporalField = static_cast<std::uint8_t>(core::CellKind::temporal);
constexpr auto kJsonField = static_cast<std::uint8_t>(core::CellKind::json);
/// Not a field kind: the value is left to the cell path.
constexpr std::uint8_t kNoField = 0xFF;

// The text of the common types, as append_common_cell_json writes their
// cells, and the field kind of that cell; kNoField leaves the value to the
// cell path, and what was appended is then dropped by the caller.
std::uint8_t append_common_cell_text(std::string& out, const PgType& type, Bytes raw) {
  // Validation comes before the append, so a rejected text leaves `out` as it was. No limit is
  // applied anywhere in this function: its callers want the full text.
  auto text = [&](Bytes t, std::uint8_t kind) {
    if (!valid_utf8(t)) return kNoField;
    out += as_chars(t);
    return kind;
  };
  if (type.kind == PgTypeKind::enumeration) return text(raw, kTextField);
  if (type.kind != PgTypeKind::simple) return kNoField;
  const std::size_t n = raw.size();
  switch (type.oid) {
    case 16:
      if (n != 1) return kNoField;
      out += raw[0] != 0 ? "true" : "false";
      return kBoolField;
    case 19:
    case 25:
    case 142:
    case 705:
    case 1042:
    case 1043:
      return text(raw, kTextField);
    case 114:
      return text(raw, kJsonField);
    case 3802:
      if (n == 0 || raw[0] != 1) return kNoField;
      return text(raw.subspan(1), kJsonField);
    case 21:
      if (n != 2) return kNoField;
      append_int(out, static_cast<std::int16_t>(be16(raw.data())));
      return kNumberField;
    case 23:
      if (n != 4) return kNoField;
      append_int(out, sbe32(raw.data()));
      return kNumberField;
    case 20:
      if (n != 8) return kNoField;
      append_int(out, sbe64(raw.data()));
      return kNumberField;
    case 26:
      if (n != 4) return kNoField;
      append_uint(out, be32(raw.data()));
      return kNumberField;
    // Floats are handled directly here, whereas append_common_cell_json leaves them to the cell
    // path.
    case 700: {
      if (n != 4) return kNoField;
      const std::uint32_t bits = be32(raw.data());
      float f = 0;
      std::memcpy(&f, &bits, 4);
      append_float(out, static_cast<double>(f));
      return kNumberField;
    }
    case 701: {
      if (n != 8) return kNoField;
      const std::uint64_t bits = be64(raw.data());
      double d = 0;
      std::memcpy(&d, &bits, 8);
      append_float(out, d);
      return kNumberField;
    }
    case 1700:
      return append_numeric(out, raw) ? kNumberField : kNoField;
    case 1082: {
      if (n != 4) return kNoField;
      const std::int32_t days = sbe32(raw.data());
      if (days == std::numeric_limits<std::int32_t>::min()) {
        out += "-infinity";
        return kTemporalField;
      }
      if (days == std::numeric_limits<std::int32_t>::max()) {
        out += "infinity";
        return kTemporalField;
      }
      return append_date(out, days) ? kTemporalField : kNoField;
    }
    case 1083: {
      if (n != 8) return kNoField;
      const std::int64_t micros = sbe64(raw.data());
      if (micros < 0 || micros >= kMicrosPerDay) return kNoField;
      append_clock(out, static_cast<std::uint64_t>(micros));
      return kTemporalField;
    }
    case 1114:
      if (n != 8) return kNoField;
      return append_timestamp(out, sbe64(raw.data()), false) ? kTemporalField : kNoField;
    case 1184:
      if (n != 8) return kNoField;
      // The zone is recorded as a flag combined with the temporal kind, which sets timestamptz
      // apart from timestamp. The cast is needed because the combination is computed as an int.
      return append_timestamp(out, sbe64(raw.data()), true)
                 ? static_cast<std::uint8_t>(kTemporalField | core::kZonedFieldKind)
                 : kNoField;
    case 2950:
      if (n != 16) return kNoField;
      out += pg_uuid_text(raw.first<16>());
      return kTextField;
    default:
      return kNoField;
  }
}

}  // namespace

void append_pg_cell_text(std::string& out, const PgType& type, const std::uint8_t* raw,
                         std::size_t len) {
  // Remembers the length so that a half-written value can be removed before the cell path writes
  // its own. Text already in `out` is preserved.
  const std::size_t mark = out.size();
  if (append_common_cell_text(out, type, Bytes(raw, len)) != kNoField) return;
  out.resize(mark);
  // A cell without text, such as an unreadable value, adds an empty string. There is no null flag
  // here, so the caller has to deal with NULL beforehand.
  out += pg_column_cell(type, raw, len, false, kPgNoLimits).to_text().value_or(std::string());
}

std::uint8_t append_pg_cell_text(std::string& out, const PgType& type, const std::uint8_t* raw,
                                 std::size_t len, std::optional<core::Cell>& unsupported) {
  const std::size_t mark = out.size();
  if (auto kind = append_common_cell_text(out, type, Bytes(raw, len)); kind != kNoField)
    return kind;
  out.resize(mark);
  core::Cell cell = pg_column_cell(type, raw, len, false, kPgNoLimits);
  out += cell.to_text().value_or(std::string());
  // The kind and the text are both taken before the cell may be moved away. `unsupported` is
  // assigned just for an unsupported cell and otherwise keeps its earlier content, so a caller
  // that reuses it must reset it.
  const std::uint8_t kind = core::field_kind(cell);
  if (cell.kind() == core::CellKind::unsupported) unsupported = std::move(cell);
  return kind;
}

std::size_t append_pg_cell_json(std::string& out, const PgType& type, const std::uint8_t* raw,
                                std::size_t len, bool is_null, const PgCellLimits& limits) {
  if (is_null) {
    out += R"({"kind":"null"})";
    return kCellJsonOverhead;
  }
  const std::size_t mark = out.size();
  // A result means that the JSON is complete. Otherwise the partial output is dropped and the same
  // limits are applied again on the cell path, so a cut value looks the same either way.
  if (auto bytes = append_common_cell_json(out, type, Bytes(raw, len), limits)) return *bytes;
  out.resize(mark);
  const core::Cell cell = pg_column_cell(type, raw, len, false, limits);
  core::write_json(out, cell);
  return core::approx_json_bytes(cell);
}

}  // namespace zv::engines::postgres
