/*
 * Decides whether a source and a target value count as equal, and in which order row keys sort.
 * cells_equal picks a rule by the kinds of the two cells, brings both sides to one canonical
 * number, timestamp, boolean or JSON tree and compares those, with normalised or displayed text as
 * the fallback. Keys are ordered as null, number or text, with a shortcut for cells whose text
 * already has its canonical form; the shortcut and the full conversion must give the same order.
 * Nothing is kept between calls.
 */
#include "core/data_compare/values.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <memory>

#include "core/json/json.h"
#include "core/text.h"

namespace zv::core::data_compare {
namespace {

// Decodes one character at `i` and advances past it; a malformed byte is
// passed over as a character that is not white space.
char32_t next_char(std::string_view s, std::size_t& i) {
  // A plain char may be signed, which would make bytes from 0x80 up negative and break the range
  // tests below.
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  // The lead byte tells the length. A continuation byte in lead position gives 0, and lead bytes
  // above 0xF4 would pass the end of Unicode, so both count as malformed.
  std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  if (len == 0 || b > 0xF4 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  // The shift leaves just the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three,
  // 0x07 for four. For C3 A9 this gives 3, and the next byte makes it 0xE9.
  char32_t c = b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) {
      // Only the lead byte is passed over, so a valid character that starts inside the broken
      // sequence is still read.
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (cb & 0x3F);
  }
  i += len;
  return c;
}

// Trims the text and turns each inner run of white space into one space: "  a \t b " becomes "a
// b".
std::string collapse_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t at = i;
    char32_t c = next_char(text, i);
    if (is_unicode_space(c)) {
      // The space is only noted here and written before the next visible character. A leading run
      // is dropped because out is still empty, a trailing one because nothing follows.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    // The source bytes are copied, not the decoded character, so malformed bytes stay as they were
    // and different ones stay different.
    out.append(text.substr(at, i - at));
  }
  return out;
}

// True for empty text as well, which lets canonical_plain take ".5" and "5.".
bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Steps 4 to 7 of the canonical number: `rest` is the text after the sign.
std::optional<std::string> canonical_plain(bool negative, std::string_view rest) {
  // Without a point dot is npos, and the whole text becomes the integer part. "-007.50" splits
  // into "007" and "50" and ends as "-7.5"; ".5" ends as "0.5".
  std::size_t dot = rest.find('.');
  std::string_view integer = rest.substr(0, dot);
  std::string_view fraction =
      dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  // A lone sign or a lone point is not a number.
  if (integer.empty() && fraction.empty()) return std::nullopt;
  if (!all_digits(integer) || !all_digits(fraction)) return std::nullopt;
  std::size_t lead = integer.find_first_not_of('0');
  integer = lead == std::string_view::npos ? std::string_view() : integer.substr(lead);
  std::size_t trail = fraction.find_last_not_of('0');
  fraction = trail == std::string_view::npos ? std::string_view() : fraction.substr(0, trail + 1);
  bool zero = integer.empty() && fraction.empty();
  std::string out;
  // Room for the sign, a "0" before the point and the point itself.
  out.reserve(integer.size() + fraction.size() + 3);
  // Zero loses its sign, so "-0.00" and "0" get the same text.
  if (negative && !zero) out.push_back('-');
  if (integer.empty()) {
    out.push_back('0');
  } else {
    out.append(integer);
  }
  if (!fraction.empty()) {
    out.push_back('.');
    out.append(fraction);
  }
  return out;
}

// Reads the whole text or nothing. std::from_chars refuses a leading plus, so it is taken off
// first; leftover characters and values out of range for a double give nullopt.
std::optional<double> parse_double(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;  // from_chars would take "-1" of "+-1"
  }
  double d = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return d;
}

// --- Dates and times ---------------------------------------------------------

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, since it indexes the table.
unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr std::array<unsigned, 12> kDays = {31, 28, 31, 30, 31, 30,
                                                     31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as the last months of the year before, so the leap day falls at the
  // very end of a year that starts in March.
  y -= m <= 2;
  // Rounds towards negative infinity, so year -1 falls in era -1 and the year of the era stays
  // within 0 to 399.
  std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  auto yoe = static_cast<unsigned>(y - era * 400);
  // The fraction gives the days before a month counted from March: April, month 1, gives (153 + 2)
  // / 5 = 31.
  unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
  // 1970-01-01 the era is 4 and the day of the era 135080, so the result is 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of days_from_civil, with the same 400-year eras and years that start in March.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  auto doe = static_cast<unsigned>(z - era * 146097);
  // The divisions take the leap days out before dividing by 365, so the last day of a leap year
  // does not slip into the next year.
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts from March, so 0 to 9 are March to December, and 10 and 11 are January and February,
  // for which the next line adds the year back.
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// A cursor over the text being parsed; every reader consumes only on success.
struct Scan {
  std::string_view s;
  std::size_t i = 0;

  bool at_end() const { return i == s.size(); }
  bool eat(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  // Reads exactly n digits, without sign or space. On failure both the position and out stay as
  // they were. Callers ask for two or four digits, so v cannot overflow.
  bool digits(std::size_t n, unsigned& out) {
    if (i + n > s.size()) return false;
    unsigned v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    i += n;
    out = v;
    return true;
  }
};

// On failure t is untouched but the cursor may have moved past part of the date, so callers begin
// each attempt with a new Scan.
bool read_date(Scan& sc, CompareDateTime& t) {
  unsigned y = 0, m = 0, d = 0;
  if (!sc.digits(4, y) || !sc.eat('-') || !sc.digits(2, m) || !sc.eat('-') || !sc.digits(2, d)) {
    return false;
  }
  // The month is tested before days_in_month uses it. 2024-02-29 is read, 2023-02-29 is not.
  if (m < 1 || m > 12 || d < 1 || d > days_in_month(y, m)) return false;
  t.year = static_cast<std::int32_t>(y);
  t.month = m;
  t.day = d;
  return true;
}

// "HH:MM:SS" and an optional fraction of a second (its digits past the ninth
// are dropped).
bool read_time(Scan& sc, CompareDateTime& t) {
  unsigned h = 0, mi = 0, se = 0;
  if (!sc.digits(2, h) || !sc.eat(':') || !sc.digits(2, mi) || !sc.eat(':') || !sc.digits(2, se)) {
    return false;
  }
  // A leap second written as 60 is refused too, and such text is then not treated as a time.
  if (h > 23 || mi > 59 || se > 59) return false;
  unsigned nanos = 0;
  if (sc.i < sc.s.size() && sc.s[sc.i] == '.') {
    std::size_t start = sc.i + 1;
    std::size_t end = start;
    while (end < sc.s.size() && sc.s[end] >= '0' && sc.s[end] <= '9') ++end;
    // A point must be followed by at least one digit.
    if (end == start) return false;
    // Nine rounds in every case, so a short fraction is filled up with zeros: ".12" becomes
    // 120000000 nanoseconds. Further digits add nothing, but the cursor still moves past them.
    for (std::size_t k = 0; k < 9; ++k) {
      nanos *= 10;
      if (start + k < end) nanos += static_cast<unsigned>(sc.s[start + k] - '0');
    }
    sc.i = end;
  }
  t.hour = h;
  t.minute = mi;
  t.second = se;
  t.nanosecond = nanos;
  return true;
}

// An offset in seconds east of UTC: "Z", "z", or a sign and hh:mm; with
// `loose`, also hh and hhmm.
bool read_offset(Scan& sc, bool loose, std::int64_t& seconds) {
  if (sc.eat('Z') || sc.eat('z')) {
    seconds = 0;
    return true;
  }
  int sign = 0;
  if (sc.eat('+')) {
    sign = 1;
  } else if (sc.eat('-')) {
    sign = -1;
  } else {
    return false;
  }
  unsigned h = 0, m = 0;
  if (!sc.digits(2, h)) return false;
  // A colon makes the minutes compulsory in both modes. Without one, loose takes "+0530" as 19800
  // seconds and "-03" at the end of the text as -10800.
  if (sc.eat(':')) {
    if (!sc.digits(2, m)) return false;
  } else if (!loose) {
    return false;
  } else if (!sc.at_end()) {
    if (!sc.digits(2, m)) return false;
  }
  if (h > 23 || m > 59) return false;
  seconds = sign * static_cast<std::int64_t>(h * 3600 + m * 60);
  return true;
}

// The offset is subtracted, since it counts east of UTC: 2024-03-01 00:30 at +02:00 becomes
// 2024-02-29 22:30.
CompareDateTime to_utc(const CompareDateTime& local, std::int64_t offset_seconds) {
  std::int64_t secs = days_from_civil(local.year, local.month, local.day) * 86400 +
                      local.hour * 3600 + local.minute * 60 + local.second - offset_seconds;
  // Rounds down, so that times before 1970 keep a time of day from 0 to 86399: -1 second is day -1
  // and second 86399.
  std::int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  std::int64_t in_day = secs - days * 86400;
  CompareDateTime out;
  std::int64_t y = 0;
  civil_from_days(days, y, out.month, out.day);
  out.year = static_cast<std::int32_t>(y);
  out.hour = static_cast<unsigned>(in_day / 3600);
  out.minute = static_cast<unsigned>(in_day % 3600 / 60);
  out.second = static_cast<unsigned>(in_day % 60);
  // Offsets are whole seconds, so the fraction carries over unchanged.
  out.nanosecond = local.nanosecond;
  return out;
}

// Returns the moment in UTC, or nullopt when the text has no readable offset. The short offsets
// are taken only after a space separator, so "2024-03-01 10:00:00+02" is read and the same text
// with a T is not.
std::optional<CompareDateTime> parse_zoned(std::string_view text) {
  // RFC 3339: date, T/t/space, time, Z or a +hh:mm offset.
  {
    Scan sc{text};
    CompareDateTime t;
    std::int64_t off = 0;
    if (read_date(sc, t) && (sc.eat('T') || sc.eat('t') || sc.eat(' ')) && read_time(sc, t) &&
        read_offset(sc, false, off) && sc.at_end()) {
      return to_utc(t, off);
    }
  }
  // "date time[.f]offset" with the offset as +hh, +hhmm or +hh:mm.
  Scan sc{text};
  CompareDateTime t;
  std::int64_t off = 0;
  if (read_date(sc, t) && sc.eat(' ') && read_time(sc, t) && read_offset(sc, true, off) &&
      sc.at_end()) {
    return to_utc(t, off);
  }
  return std::nullopt;
}

void append_two(std::string& out, unsigned v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

void append_time(std::string& out, const CompareDateTime& t) {
  append_two(out, t.hour);
  out.push_back(':');
  append_two(out, t.minute);
  out.push_back(':');
  append_two(out, t.second);
  // A zero fraction is left out entirely, so "10:00:00.000" and "10:00:00" end up the same.
  unsigned nanos = t.nanosecond % 1'000'000'000u;
  if (nanos != 0) {
    std::array<char, 9> digits{};
    // The digits are filled from the right so that leading zeros stay: 5000000 nanoseconds give
    // "005000000", written as ".005" once the trailing zeros go.
    for (int k = 8; k >= 0; --k) {
      digits[static_cast<std::size_t>(k)] = static_cast<char>('0' + nanos % 10);
      nanos /= 10;
    }
    std::size_t len = 9;
    while (len > 0 && digits[len - 1] == '0') --len;
    out.push_back('.');
    out.append(digits.data(), len);
  }
}

void append_date(std::string& out, const CompareDateTime& t) {
  std::int64_t y = t.year;
  // Parsed years start at 0, but the move to UTC can step below that: 0000-01-01 00:00:00+01:00
  // becomes -0001-12-31 23:00:00.
  if (y < 0) {
    out.push_back('-');
    y = -y;
  }
  std::string year = std::to_string(y);
  if (year.size() < 4) out.append(4 - year.size(), '0');
  out.append(year);
  out.push_back('-');
  append_two(out, t.month);
  out.push_back('-');
  append_two(out, t.day);
}

// --- JSON --------------------------------------------------------------------

bool written_as_integer(const json::Value& v, std::string_view source) {
  // The written form decides, not the parsed value, so 1.0 and 1e2 are not integers. When the
  // offsets are missing or do not fit the source, the parsed type is used instead.
  std::size_t b = v.begin_offset();
  std::size_t e = v.end_offset();
  if (b == json::kNoOffset || e == json::kNoOffset || e > source.size() || b > e) {
    return v.is_integer();
  }
  return source.substr(b, e - b).find_first_of(".eE") == std::string_view::npos;
}

bool json_equal(const json::Value& a, std::string_view a_text, const json::Value& b,
                std::string_view b_text) {
  if (a.is_number() && b.is_number()) {
    bool ai = written_as_integer(a, a_text);
    bool bi = written_as_integer(b, b_text);
    // An integer and a fraction never match, so 1 and 1.0 differ, while 1.5 and 1.50 match as
    // doubles.
    if (ai != bi) return false;
    if (!ai) return a.as_double() == b.as_double();
    if (a.is_integer() && b.is_integer()) {
      if (a.type() == b.type()) {
        return a.type() == json::Type::int64 ? a.as_int64() == b.as_int64()
                                             : a.as_uint64() == b.as_uint64();
      }
      return false;  // a negative and a non-negative integer
    }
    // An integer past 64 bits: its written digits decide.
    auto as =
        canonical_number_text(a_text.substr(a.begin_offset(), a.end_offset() - a.begin_offset()));
    auto bs =
        canonical_number_text(b_text.substr(b.begin_offset(), b.end_offset() - b.begin_offset()));
    return as && bs && *as == *bs;
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::Type::null:
      return true;
    case json::Type::boolean:
      return a.as_bool() == b.as_bool();
    case json::Type::string:
      return a.as_string() == b.as_string();
    case json::Type::array: {
      const auto& x = a.items();
      const auto& y = b.items();
      // Arrays are equal only with the same elements in the same order.
      if (x.size() != y.size()) return false;
      for (std::size_t k = 0; k < x.size(); ++k) {
        if (!json_equal(x[k], a_text, y[k], b_text)) return false;
      }
      return true;
    }
    case json::Type::object: {
      const auto& x = a.members();
      const auto& y = b.members();
      // With equal counts, finding each member of one object in the other is enough. The order
      // does not matter: {"a":1,"b":2} equals {"b":2,"a":1}.
      if (x.size() != y.size()) return false;
      for (const auto& m : x) {
        const json::Value* other = b.find(m.key);
        if (other == nullptr || !json_equal(m.value, a_text, *other, b_text)) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

// The value text a cell of this kind carries for the typed rules.
const std::string* value_text(const Cell& c) {
  // The pointer leads into the cell and lives no longer than it. For null, boolean, binary and
  // unsupported cells it is null, so cells_equal dereferences it only after pair_of has fixed the
  // kinds.
  if (const auto* t = std::get_if<Cell::Text>(&c.v)) return &t->value;
  if (const auto* n = std::get_if<Cell::Number>(&c.v)) return &n->value;
  if (const auto* t = std::get_if<Cell::Temporal>(&c.v)) return &t->value;
  if (const auto* j = std::get_if<Cell::Json>(&c.v)) return &j->value;
  return nullptr;
}

// Compares what the cells display. Nulls are already settled in cells_equal, so the empty fallback
// does not make a NULL equal to empty text there.
bool display_texts_equal(const ValueOptions& o, const Cell& a, const Cell& b) {
  auto at = a.to_text();
  auto bt = b.to_text();
  return texts_equal(o.ignore_whitespace, o.ignore_case, at.value_or(std::string()),
                     bt.value_or(std::string()));
}

bool is_kind(const Cell& c, CellKind k) { return c.kind() == k; }

// The pair is `kind` against `kind` or text, in either order.
bool pair_of(const Cell& a, const Cell& b, CellKind kind) {
  // At least one side must be of the given kind, so two texts are never a pair and are not read as
  // dates, JSON or numbers.
  return (is_kind(a, kind) && (is_kind(b, kind) || is_kind(b, CellKind::text))) ||
         (is_kind(b, kind) && is_kind(a, CellKind::text));
}

}  // namespace

std::string normalize_text_for_compare(std::string_view text, bool ignore_whitespace,
                                       bool ignore_case) {
  std::string out = ignore_whitespace ? collapse_whitespace(text) : std::string(text);
  if (ignore_case) out = core::unicode_lower(out);
  return out;
}

// Without options the bytes are compared directly, and no copies are made.
bool texts_equal(bool ignore_whitespace, bool ignore_case, std::string_view a, std::string_view b) {
  if (!ignore_whitespace && !ignore_case) return a == b;
  return normalize_text_for_compare(a, ignore_whitespace, ignore_case) ==
         normalize_text_for_compare(b, ignore_whitespace, ignore_case);
}

// Gives numerically equal texts one spelling: " +1.50 " becomes "1.5" and "1e3" becomes "1000".
// Text without an exponent never passes through a double, so long decimals keep all their digits.
// Anything that is not a number gives nullopt.
std::optional<std::string> canonical_number_text(std::string_view text) {
  std::string_view t = trim_unicode_space(text);
  if (t.empty()) return std::nullopt;
  bool negative = false;
  std::string_view rest = t;
  if (rest.front() == '+' || rest.front() == '-') {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  if (rest.find_first_of("eE") != std::string_view::npos) {
    // Parses t with its sign, so the sign is taken from the written result below and not from
    // negative. A value too large for a double, such as 1e400, gives nullopt.
    auto d = parse_double(t);
    if (!d || !std::isfinite(*d)) return std::nullopt;
    // The shortest fixed form that reads back as the same double; at most
    // 309 integer digits or 1074 fraction digits.
    std::array<char, 1100> buf{};
    auto [p, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), *d, std::chars_format::fixed);
    if (ec != std::errc()) return std::nullopt;
    std::string_view written(buf.data(), static_cast<std::size_t>(p - buf.data()));
    bool neg = written.starts_with('-');
    if (neg) written.remove_prefix(1);
    return canonical_plain(neg, written);
  }
  return canonical_plain(negative, rest);
}

std::string format_compare_timestamp(const CompareDateTime& t) {
  std::string out;
  // The length of a timestamp with all nine fraction digits: 10 for the date, a space, 8 for the
  // time, a point and 9.
  out.reserve(29);
  append_date(out, t);
  out.push_back(' ');
  append_time(out, t);
  return out;
}

// Only text with an offset gives a result; a plain local timestamp is nullopt, so the caller can
// tell that nothing was converted.
std::optional<std::string> zoned_timestamp_utc(std::string_view text) {
  auto t = parse_zoned(trim_unicode_space(text));
  if (!t) return std::nullopt;
  return format_compare_timestamp(*t);
}

// Tries the forms in turn: with offset, local, date alone, time alone. A zoned value comes out in
// UTC without a mark, so 10:00 at +02:00 matches a local 08:00 of the same day. A date alone stays
// a date and does not match its midnight.
std::string canonical_temporal_text(std::string_view text) {
  std::string_view t = trim_unicode_space(text);
  if (auto zoned = parse_zoned(t)) return format_compare_timestamp(*zoned);
  // Either separator is accepted and the output has a space, so "2024-03-01T10:00:00" and
  // "2024-03-01 10:00:00" become the same.
  for (char sep : {' ', 'T'}) {
    Scan sc{t};
    CompareDateTime dt;
    if (read_date(sc, dt) && sc.eat(sep) && read_time(sc, dt) && sc.at_end()) {
      return format_compare_timestamp(dt);
    }
  }
  {
    Scan sc{t};
    CompareDateTime dt;
    if (read_date(sc, dt) && sc.at_end()) {
      std::string out;
      append_date(out, dt);
      return out;
    }
  }
  {
    Scan sc{t};
    CompareDateTime dt;
    if (read_time(sc, dt) && sc.at_end()) {
      std::string out;
      append_time(out, dt);
      return out;
    }
  }
  // Text in no known form is kept apart from the trimming, so two such values are compared as
  // written.
  return std::string(t);
}

std::optional<bool> cell_as_bool(const Cell& cell) {
  if (const auto* b = std::get_if<Cell::Bool>(&cell.v)) return b->value;
  if (const auto* n = std::get_if<Cell::Number>(&cell.v)) {
    // Goes through the canonical text, so 1.0 and 1e0 count as true as well. Numbers other than
    // one and zero are no truth value.
    auto c = canonical_number_text(n->value);
    if (c == "1") return true;
    if (c == "0") return false;
    return std::nullopt;
  }
  if (const auto* t = std::get_if<Cell::Text>(&cell.v)) {
    std::string s(trim_unicode_space(t->value));
    // The longest accepted word, "false", has five characters.
    if (s.size() > 5) return std::nullopt;
    for (char& c : s) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "y", "on", "yes", "true"};
    static constexpr std::array<std::string_view, 6> kFalse = {"0", "f", "n", "no", "off", "false"};
    if (std::find(kTrue.begin(), kTrue.end(), s) != kTrue.end()) return true;
    if (std::find(kFalse.begin(), kFalse.end(), s) != kFalse.end()) return false;
    return std::nullopt;
  }
  return std::nullopt;
}

bool cells_equal(const ValueOptions& options, const Cell& source, const Cell& target) {
  // Every rule below gives equal for two identical cells; most compared
  // values are, so they skip the parsing.
  if (source == target) return true;
  // A NULL equals only another NULL, not empty text.
  if (source.is_null() || target.is_null()) return source.is_null() && target.is_null();
  // Stands before the number and text rules, so true matches 1 and "yes". When the other side
  // cannot be read as a truth value the cells differ, without falling back to text.
  if (is_kind(source, CellKind::boolean) || is_kind(target, CellKind::boolean)) {
    auto a = cell_as_bool(source);
    auto b = cell_as_bool(target);
    return a && b && *a == *b;
  }
  if (pair_of(source, target, CellKind::temporal)) {
    return canonical_temporal_text(*value_text(source)) ==
           canonical_temporal_text(*value_text(target));
  }
  if (pair_of(source, target, CellKind::json)) {
    const std::string& a = *value_text(source);
    const std::string& b = *value_text(target);
    auto av = json::parse(a);
    // Two parsed documents are compared as trees, and the white space and case options do not
    // reach the strings inside them. If either side fails to parse, both are compared as plain
    // text with the options.
    if (av) {
      auto bv = json::parse(b);
      if (bv) return json_equal(*av, a, *bv, b);
    }
    return texts_equal(options.ignore_whitespace, options.ignore_case, a, b);
  }
  if (is_kind(source, CellKind::binary) && is_kind(target, CellKind::binary)) {
    const auto& a = std::get<Cell::Binary>(source.v);
    const auto& b = std::get<Cell::Binary>(target.v);
    return a.length == b.length && a.head_hex == b.head_hex;
  }
  if (pair_of(source, target, CellKind::number)) {
    const std::string& a = *value_text(source);
    const std::string& b = *value_text(target);
    auto ca = canonical_number_text(a);
    // The second text is converted only when the first one is a number.
    auto cb = ca ? canonical_number_text(b) : std::nullopt;
    if (ca && cb) {
      if (*ca == *cb) return true;
      // The tolerance counts only after the exact texts differ, and it includes its bound: with
      // 0.01, 1.50 and 1.505 differ by 0.005 and are equal.
      if (options.float_tolerance > 0) {
        auto da = parse_double(*ca);
        auto db = parse_double(*cb);
        if (da && db) {
          double diff = std::fabs(*da - *db);
          return diff <= options.float_tolerance;  // false for NaN
        }
      }
      // Two readable numbers are settled here; the text fallback below is only for pairs where one
      // side is not a number.
      return false;
    }
    return texts_equal(options.ignore_whitespace, options.ignore_case, a, b);
  }
  if (is_kind(source, CellKind::text) && is_kind(target, CellKind::text)) {
    return texts_equal(options.ignore_whitespace, options.ignore_case,
                       std::get<Cell::Text>(source.v).value, std::get<Cell::Text>(target.v).value);
  }
  // Left for mixed kinds without a rule of their own, such as a number against a timestamp.
  return display_texts_equal(options, source, target);
}

// Orders two canonical decimals without sign. With no leading zeros the longer integer part is the
// larger number, so "10" comes after "9" although its text sorts before it.
std::strong_ordering compare_decimal_text(std::string_view a, std::string_view b) {
  std::size_t ad = a.find('.');
  std::size_t bd = b.find('.');
  std::string_view ai = a.substr(0, ad);
  std::string_view bi = b.substr(0, bd);
  if (ai.size() != bi.size()) return ai.size() <=> bi.size();
  if (auto c = ai.compare(bi); c != 0) return c <=> 0;
  std::string_view af = ad == std::string_view::npos ? std::string_view() : a.substr(ad + 1);
  std::string_view bf = bd == std::string_view::npos ? std::string_view() : b.substr(bd + 1);
  // Fractions sort digit by digit from the point, so .45 comes before .5, and a shorter fraction
  // before a longer one that begins with it.
  return af.compare(bf) <=> 0;
}

KeyValue key_value_of(const Cell& cell) {
  switch (cell.kind()) {
    case CellKind::null:
      return KeyValue{KeyValue::Null{}};
    case CellKind::number: {
      const auto& n = std::get<Cell::Number>(cell.v).value;
      if (auto c = canonical_number_text(n)) return KeyValue{KeyValue::Number{std::move(*c)}};
      // A number that cannot be read, such as NaN, becomes a text key and sorts after all numbers.
      return KeyValue{KeyValue::Text{n}};
    }
    case CellKind::boolean:
      // Booleans become the numbers 1 and 0, so a true key meets a key of 1 from the other side.
      return KeyValue{KeyValue::Number{std::get<Cell::Bool>(cell.v).value ? "1" : "0"}};
    case CellKind::temporal:
      return KeyValue{
          KeyValue::Text{canonical_temporal_text(std::get<Cell::Temporal>(cell.v).value)}};
    case CellKind::binary:
      return KeyValue{KeyValue::Text{std::get<Cell::Binary>(cell.v).head_hex}};
    case CellKind::text:
      return KeyValue{KeyValue::Text{std::get<Cell::Text>(cell.v).value}};
    default:
      return KeyValue{KeyValue::Text{cell.to_text().value_or(std::string())}};
  }
}

namespace {

// Numeric order of two canonical decimal texts, each maybe with a leading "-".
std::strong_ordering compare_signed_decimal_text(std::string_view x, std::string_view y) {
  bool xn = x.starts_with('-');
  bool yn = y.starts_with('-');
  // A lone minus sign decides, because canonical zero never carries one.
  if (xn != yn) return xn ? std::strong_ordering::less : std::strong_ordering::greater;
  if (!xn) return compare_decimal_text(x, y);
  // The operands are swapped, since the larger magnitude is the smaller number: for -10 and -9
  // this compares 9 with 10 and gives less.
  return compare_decimal_text(y.substr(1), x.substr(1));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// True when `canonical_number_text` would give the text back unchanged.
bool is_canonical_decimal(std::string_view s) {
  // Must not accept more than the canonical form, or the shortcut would order a key differently
  // from key_value_of.
  std::size_t i = s.starts_with('-') ? 1 : 0;
  const std::size_t int_start = i;
  while (i < s.size() && is_digit(s[i])) ++i;
  const std::size_t int_len = i - int_start;
  // Refuses an empty integer part and leading zeros, as in ".5" and "007".
  if (int_len == 0 || (int_len > 1 && s[int_start] == '0')) return false;
  // Refuses "-0", whose canonical text is "0".
  if (i == s.size()) return !(int_start == 1 && int_len == 1 && s[int_start] == '0');
  if (s[i] != '.') return false;
  const std::size_t frac_start = ++i;
  while (i < s.size() && is_digit(s[i])) ++i;
  // Refuses "1." and "1.50", as the canonical form has no bare point and no trailing zero.
  return i == s.size() && i > frac_start && s[i - 1] != '0';
}

// The key form of a cell that needs no conversion: its variant index in
// KeyValue (0 null, 1 number, 2 text) and its text; -1 for any other cell.
int direct_key(const Cell& c, std::string_view& text) {
  switch (c.kind()) {
    case CellKind::null:
      return 0;
    case CellKind::text:
      text = std::get<Cell::Text>(c.v).value;
      return 2;
    case CellKind::number:
      text = std::get<Cell::Number>(c.v).value;
      // A number such as "1.50" gives -1, and the caller then takes the full conversion and
      // ignores text.
      return is_canonical_decimal(text) ? 1 : -1;
    default:
      return -1;
  }
}

// The same for a field read as text: an unsupported or JSON cell's key is
// its display text, which is the field's text.
int direct_key(const TextRows& r, std::size_t i, std::string_view& text) {
  // The zoned flag shares the byte with the kind and has to be masked off before the comparison.
  switch (static_cast<CellKind>(r.kinds[i] & ~kZonedFieldKind)) {
    case CellKind::null:
      return 0;
    case CellKind::text:
    case CellKind::json:
    case CellKind::unsupported:
      text = r.field(i);
      return 2;
    case CellKind::number:
      text = r.field(i);
      return is_canonical_decimal(text) ? 1 : -1;
    default:
      return -1;
  }
}

// The order of two key values already in direct form (see direct_key).
std::strong_ordering compare_direct_keys(int xk, std::string_view x, int yk, std::string_view y) {
  // Null sorts before number and number before text, the same order as the variant indexes in
  // compare_key_values.
  if (xk != yk) return xk <=> yk;
  if (xk == 1) return compare_signed_decimal_text(x, y);
  if (xk == 2) return x.compare(y) <=> 0;
  return std::strong_ordering::equal;
}

}  // namespace

std::strong_ordering compare_key_values(const KeyValue& a, const KeyValue& b) {
  // Different variants are ordered by index alone, so the number 5 and the text "5" are different
  // keys.
  if (a.v.index() != b.v.index()) return a.v.index() <=> b.v.index();
  if (const auto* an = std::get_if<KeyValue::Number>(&a.v)) {
    return compare_signed_decimal_text(an->value, std::get<KeyValue::Number>(b.v).value);
  }
  if (const auto* at = std::get_if<KeyValue::Text>(&a.v)) {
    // std::string compares as unsigned bytes (char_traits<char>::compare).
    return at->value.compare(std::get<KeyValue::Text>(b.v).value) <=> 0;
  }
  return std::strong_ordering::equal;
}

std::strong_ordering compare_keys(std::span<const KeyValue> a, std::span<const KeyValue> b) {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t k = 0; k < n; ++k) {
    // The first differing part decides; later parts matter only while the earlier ones are equal.
    if (auto c = compare_key_values(a[k], b[k]); c != 0) return c;
  }
  return a.size() <=> b.size();
}

std::strong_ordering compare_key_cells(std::span<const Cell> a, std::span<const Cell> b,
                                       std::size_t key_count) {
  const std::size_t n = std::min({key_count, a.size(), b.size()});
  for (std::size_t k = 0; k < n; ++k) {
    std::string_view x, y;
    // x and y are views into the cells, so the usual case compares without building any strings.
    const int xk = direct_key(a[k], x);
    const int yk = direct_key(b[k], y);
    // The shortcut needs both sides in direct form. If either is not, both are converted, so a
    // 1.50 still meets a 1.5.
    const std::strong_ordering c = xk < 0 || yk < 0
                                       ? compare_key_values(key_value_of(a[k]), key_value_of(b[k]))
                                       : compare_direct_keys(xk, x, yk, y);
    if (c != 0) return c;
  }
  // Both lengths are capped at key_count, so cells after the key do not count: with a key of one,
  // rows of four and three cells can be equal. A row too short for the key sorts first.
  return std::min(key_count, a.size()) <=> std::min(key_count, b.size());
}

// The form of compare_key_cells for fields read as text. The key parts lie side by side from
// a_first and b_first, and both rows must have key_count of them, as no length is checked here.
std::strong_ordering compare_key_texts(const TextRows& a, std::size_t a_first, const TextRows& b,
                                       std::size_t b_first, std::size_t key_count) {
  for (std::size_t k = 0; k < key_count; ++k) {
    std::string_view x, y;
    const int xk = direct_key(a, a_first + k, x);
    const int yk = direct_key(b, b_first + k, y);
    // Cells are built only for the parts that need converting.
    const std::strong_ordering c = xk < 0 || yk < 0
                                       ? compare_key_values(key_value_of(a.cell(a_first + k)),
                                                            key_value_of(b.cell(b_first + k)))
                                       : compare_direct_keys(xk, x, yk, y);
    if (c != 0) return c;
  }
  return std::strong_ordering::equal;
}

// Writes a key for display: the cells 7 and NULL give ('7', NULL). The missing quotes tell a NULL
// from the text 'NULL'.
std::string compare_key_text(std::span<const Cell> cells, std::size_t key_count) {
  std::string out = "(";
  std::size_t n = std::min(key_count, cells.size());
  for (std::size_t k = 0; k < n; ++k) {
    if (k > 0) out.append(", ");
    auto t = cells[k].to_text();
    if (!t) {
      out.append("NULL");
    } else {
      out.push_back('\'');
      out.append(*t);
      out.push_back('\'');
    }
  }
  out.push_back(')');
  return out;
}

}  // namespace zv::core::data_compare
