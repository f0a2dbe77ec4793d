/*
 * Turns DuckDB's column vectors into cells, or straight into the JSON text of a page.
 * describe_type first makes a ValueType tree from a logical type, and the readers walk it beside
 * the vectors to know widths, scales, labels and children. Numbers and times share one set of
 * append helpers, templates that write either to a std::string or, through Chars, into memory
 * reserved beforehand. chunk_to_cells builds cells; chunk_to_json_rows writes a row in place where
 * its types and text lengths allow and otherwise appends it value by value, going through a cell
 * for the remaining types.
 */
#include "engines/duckdb/values.h"

#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "core/json/json.h"
#include "engines/duckdb/handles.h"

namespace zv::engines::duckdb {
namespace {

using core::Cell;

// __int128 is a compiler extension; the keyword keeps pedantic builds from warning about it.
__extension__ using UInt128 = unsigned __int128;

constexpr std::int64_t kMicrosPerDay = 86'400'000'000;
constexpr std::int64_t kNanosPerDay = 86'400'000'000'000;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Takes ownership of `s`: the text is copied and DuckDB's memory freed with its own function. Null
// gives an empty text.
std::string take_c_string(char* s) {
  std::string out = s != nullptr ? s : "";
  if (s != nullptr) duckdb_free(s);
  return out;
}

// A missing mask means that the vector has no NULLs. Otherwise row 70, for example, is bit 6 of
// word 1.
bool is_valid(const std::uint64_t* validity, idx_t row) {
  return validity == nullptr || ((validity[row / 64] >> (row % 64)) & 1) != 0;
}

// Texts of up to 12 bytes lie inside the string struct and longer ones behind its pointer. The
// view points into the vector's memory in either case, so it must not outlive the chunk, and the
// struct must be reached by pointer, since a view into a local copy would dangle.
std::string_view string_at(const void* data, idx_t row) {
  const auto* s = static_cast<const duckdb_string_t*>(data) + row;
  const std::uint32_t n = s->value.inlined.length;
  if (n <= 12) return {s->value.inlined.inlined, n};
  return {s->value.pointer.ptr, n};
}

// Copies the bytes instead of casting the pointer, which asks nothing of alignment and breaks no
// aliasing rule. `row` counts values of T, so T must have the column's stored width.
template <class T>
T load(const void* data, idx_t row) {
  T v;
  std::memcpy(&v, static_cast<const char*>(data) + row * sizeof(T), sizeof(T));
  return v;
}

// The halves are joined unsigned, where the shift is well defined, and then read as two's
// complement: an upper half of -1 with a lower half of all ones gives -1.
Int128 hugeint_at(const void* data, idx_t row) {
  const auto h = load<duckdb_hugeint>(data, row);
  return static_cast<Int128>((static_cast<UInt128>(static_cast<std::uint64_t>(h.upper)) << 64) |
                             h.lower);
}

// Writes at a pointer, into room its user made beforehand, with what the
// text helpers below use of a std::string.
struct Chars {
  // The next byte to write. Nothing here checks for the end, so whoever makes a Chars answers for
  // enough room.
  char* p;
  void push_back(char c) { *p++ = c; }
  void append(const char* s, std::size_t n) {
    std::memcpy(p, s, n);
    p += n;
  }
  Chars& operator+=(std::string_view s) {
    append(s.data(), s.size());
    return *this;
  }
  Chars& operator+=(char c) {
    push_back(c);
    return *this;
  }
  /// Copies all `N` bytes of `s`, of which the first `n` count: one copy of
  /// a known size instead of a call for a few bytes. The room holds `N`.
  template <std::size_t N>
  void append_block(const std::array<char, N>& s, std::size_t n) {
    // N bytes are written but the position moves by `n`, so the next write covers the surplus. The
    // N bytes are needed even when `n` is small.
    std::memcpy(p, s.data(), N);
    p += n;
  }
};

template <class Out>
void append_uint128(Out& out, UInt128 v) {
  // The largest value, 2^128 - 1, has 39 digits, so 40 bytes are enough.
  std::array<char, 40> buf{};
  if (v <= std::numeric_limits<std::uint64_t>::max()) {  // 64-bit division is much cheaper
    const auto r =
        std::to_chars(buf.data(), buf.data() + buf.size(), static_cast<std::uint64_t>(v));
    out.append(buf.data(), static_cast<std::size_t>(r.ptr - buf.data()));
    return;
  }
  // Digits come out last first, so they fill the buffer from its end. The do loop would write a
  // single 0 for zero as well.
  std::size_t i = buf.size();
  do {
    buf[--i] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  out.append(buf.data() + i, buf.size() - i);
}

// The most std::to_chars writes for any number type here.
constexpr std::size_t kNumberChars = 64;

// For Chars the digits go directly to their place, with kNumberChars bytes offered to
// std::to_chars, so the room has to cover that and not just the digits. A std::string gets them by
// way of a small buffer.
template <class Out, class T>
void append_number(Out& out, T v) {
  if constexpr (std::is_same_v<Out, Chars>) {
    out.p = std::to_chars(out.p, out.p + kNumberChars, v).ptr;
  } else {
    std::array<char, kNumberChars> buf;
    const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v);
    out.append(buf.data(), static_cast<std::size_t>(r.ptr - buf.data()));
  }
}

// `v` must be below 100, as a larger one makes the first character something other than a digit.
template <class Out>
void append_two(Out& out, unsigned v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// Writes a dot and 3, 6 or 9 digits, only when there is a fraction.
template <class Out>
void append_fraction(Out& out, std::int64_t nanos) {
  // Takes nanoseconds from 0 to 999,999,999. The shortest group of three that loses nothing is
  // chosen: 120,000,000 gives .120, 1,500,000 gives .001500 and 1,500 gives .000001500.
  if (nanos == 0) return;
  int digits = 9;
  std::int64_t v = nanos;
  if (nanos % 1'000'000 == 0) {
    digits = 3;
    v = nanos / 1'000'000;
  } else if (nanos % 1'000 == 0) {
    digits = 6;
    v = nanos / 1'000;
  }
  std::array<char, 10> buf{};
  buf[0] = '.';
  // Filled from the right so that leading zeros appear by themselves; index 0 keeps the dot.
  for (int i = digits; i >= 1; --i) {
    buf[static_cast<std::size_t>(i)] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(buf.data(), static_cast<std::size_t>(digits) + 1);
}

// Rounds down where C++ division rounds toward zero, so times before 1970 land on the earlier day:
// -1 / 86,400 is 0 in C++ but -1 here. `b` must not be 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
template <class Out>
void append_date(Out& out, std::int64_t days) {
  // Counts from 0000-03-01 in eras of 400 years, which have 146,097 days each. Starting the year
  // in March puts the leap day at its end, so month lengths follow one formula. Day 0 becomes z =
  // 719468, era 4, day 135080 of the era, year 369 of the era and day 306 of that year; this gives
  // mp = 10, hence January 1, and the year 1969 is raised to 1970 below.
  const std::int64_t z = days + 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the March-based year before, so the calendar year is one more.
  if (m <= 2) ++y;
  // Years 0 to 9999 get four digits without a sign. Larger ones get a plus, as in +12345, and
  // negative ones a minus and at least four digits, as in -0044.
  if (y >= 0 && y <= 9999) {
    const auto u = static_cast<unsigned>(y);
    append_two(out, u / 100);
    append_two(out, u % 100);
  } else if (y > 9999) {
    out.push_back('+');
    append_number(out, y);
  } else {
    out.push_back('-');
    const std::int64_t v = -y;
    // One zero for each of the thousands, hundreds and tens places that `v` does not reach: 44
    // gets two, 5 gets three.
    for (std::int64_t p = 1000; p > 1 && v < p; p /= 10) out.push_back('0');
    append_number(out, v);
  }
  out.push_back('-');
  append_two(out, m);
  out.push_back('-');
  append_two(out, d);
}

template <class Out>
void append_time_of_day(Out& out, std::int64_t nanos) {
  // Expects a count that is not negative. Hours are not wrapped at a day, so 86,400 seconds are
  // written as 24:00:00.
  const std::int64_t secs = nanos / kNanosPerSecond;
  append_two(out, static_cast<unsigned>(secs / 3600));
  out.push_back(':');
  append_two(out, static_cast<unsigned>(secs / 60 % 60));
  out.push_back(':');
  append_two(out, static_cast<unsigned>(secs % 60));
  append_fraction(out, nanos % kNanosPerSecond);
}

// A timestamp in nanoseconds is not enough for DuckDB's range: work in whole
// days plus nanoseconds of the day, from the unit the column stores.
template <class Out>
void append_timestamp(Out& out, std::int64_t value, std::int64_t units_per_day,
                      std::int64_t nanos_per_unit) {
  // Rounding down keeps `rest` between 0 and one day, also before 1970: -1 in a column of seconds
  // is day -1 with 86,399 left, written 1969-12-31 23:59:59. In microseconds 90,061,500,000 is day
  // 1 with 3,661,500,000 left, so 1970-01-02 01:01:01.500.
  const std::int64_t days = floor_div(value, units_per_day);
  const std::int64_t rest = value - days * units_per_day;
  // The rows of a chunk often fall on one day: its text is kept.
  thread_local struct {
    // The smallest int64 marks an empty memory: no timestamp divided into days comes near it, so
    // the first call writes the date. Being thread_local, the memory needs no lock.
    std::int64_t days = std::numeric_limits<std::int64_t>::min();
    std::array<char, 80> text;  // room for what append_date gives std::to_chars
    std::size_t size = 0;
  } last;
  if (days != last.days) {
    Chars date{last.text.data()};
    append_date(date, days);
    last.size = static_cast<std::size_t>(date.p - last.text.data());
    last.days = days;
  }
  if constexpr (std::is_same_v<Out, Chars>) {
    // This copies all 80 bytes of the kept text, so the room behind a Chars must hold them even
    // for a date of ten characters.
    out.append_block(last.text, last.size);
  } else {
    out.append(last.text.data(), last.size);
  }
  out.push_back(' ');
  append_time_of_day(out, rest * nanos_per_unit);
}

// How many stored units make a day, and how many nanoseconds one unit is. Their product is the
// nanoseconds of a day in each case below, so the rest of a day times `nanos` fits in an int64.
struct TimestampUnit {
  std::int64_t per_day;
  std::int64_t nanos;
};

TimestampUnit timestamp_unit(duckdb_type id) {
  switch (id) {
    case DUCKDB_TYPE_TIMESTAMP_S:
      return {86'400, kNanosPerSecond};
    case DUCKDB_TYPE_TIMESTAMP_MS:
      return {86'400'000, 1'000'000};
    case DUCKDB_TYPE_TIMESTAMP_NS:
      return {kNanosPerDay, 1};
    // Microseconds, the unit of both the plain timestamp and the one with a time zone.
    default:
      return {kMicrosPerDay, 1'000};
  }
}

// DuckDB's infinite dates and timestamps, which no calendar text can show.
bool is_infinite(std::int64_t v) {
  // The two infinities are plus and minus the maximum; the lowest int64 is one below the negative
  // one and does not count as infinite.
  return v == std::numeric_limits<std::int64_t>::max() ||
         v == -std::numeric_limits<std::int64_t>::max();
}
bool is_infinite_date(std::int32_t v) {
  return v == std::numeric_limits<std::int32_t>::max() ||
         v == -std::numeric_limits<std::int32_t>::max();
}

// DuckDB writes its infinite values as PostgreSQL does.
template <class Out>
void append_infinity(Out& out, bool negative) {
  out += negative ? std::string_view("-infinity") : std::string_view("infinity");
}

bool is_zoned(duckdb_type id) {
  return id == DUCKDB_TYPE_TIMESTAMP_TZ || id == DUCKDB_TYPE_TIME_TZ;
}

void append_hex(std::string& out, const std::uint8_t* bytes, std::size_t n) {
  static constexpr std::string_view kDigits = "0123456789abcdef";
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0xF]);
  }
}

void append_uuid(std::string& out, const void* data, idx_t row) {
  const auto h = load<duckdb_hugeint>(data, row);
  // DuckDB flips the top bit so that UUIDs sort as signed 128-bit integers.
  const std::uint64_t hi = static_cast<std::uint64_t>(h.upper) ^ (std::uint64_t{1} << 63);
  // The two halves are padded to 16 digits, which gives exactly 32, so the groups of 8, 4, 4, 4
  // and 12 can be cut at fixed positions.
  const std::string hex = fmt::format("{:016x}{:016x}", hi, h.lower);
  out.append(hex, 0, 8);
  out.push_back('-');
  out.append(hex, 8, 4);
  out.push_back('-');
  out.append(hex, 12, 4);
  out.push_back('-');
  out.append(hex, 16, 4);
  out.push_back('-');
  out.append(hex, 20, 12);
}

// ISO 8601 duration text: PnYnMnDTnHnMn.nS, zero parts left out.
void append_interval(std::string& out, const duckdb_interval& iv) {
  out.push_back('P');
  // Division and remainder both round toward zero, so the parts share the sign: -13 months give
  // P-1Y-1M.
  const std::int32_t years = iv.months / 12;
  const std::int32_t months = iv.months % 12;
  if (years != 0) out += fmt::format("{}Y", years);
  if (months != 0) out += fmt::format("{}M", months);
  if (iv.days != 0) out += fmt::format("{}D", iv.days);
  // The time part is also written when everything is zero, since a bare P is no duration: the zero
  // interval gives PT0S.
  if (iv.micros != 0 || (iv.months == 0 && iv.days == 0)) {
    out.push_back('T');
    const bool negative = iv.micros < 0;
    // Subtracting in unsigned arithmetic also works for the lowest int64, whose negation would
    // overflow. The parts below then carry the sign one by one: -90,500,000 microseconds give
    // PT-1M-30.500S.
    const std::uint64_t m = negative ? 0 - static_cast<std::uint64_t>(iv.micros)
                                     : static_cast<std::uint64_t>(iv.micros);
    const std::uint64_t hours = m / 3'600'000'000;
    const std::uint64_t minutes = m / 60'000'000 % 60;
    const std::uint64_t micros = m % 60'000'000;
    const char* sign = negative ? "-" : "";
    if (hours != 0) out += fmt::format("{}{}H", sign, hours);
    if (minutes != 0) out += fmt::format("{}{}M", sign, minutes);
    // Seconds are left out when they are zero, unless hours and minutes are zero too and T would
    // stand alone.
    if (micros != 0 || (hours == 0 && minutes == 0)) {
      out += fmt::format("{}{}", sign, micros / 1'000'000);
      append_fraction(out, static_cast<std::int64_t>(micros % 1'000'000) * 1'000);
      out.push_back('S');
    }
  }
}

// DuckDB stores a decimal in an integer as wide as its precision needs, and t.storage names it.
// Loading another width would read the wrong rows. The value is unscaled: 12.34 is 1234 with a
// scale of 2.
Int128 decimal_at(const ValueType& t, const void* data, idx_t row) {
  switch (t.storage) {
    case DUCKDB_TYPE_SMALLINT:
      return load<std::int16_t>(data, row);
    case DUCKDB_TYPE_INTEGER:
      return load<std::int32_t>(data, row);
    case DUCKDB_TYPE_BIGINT:
      return load<std::int64_t>(data, row);
    default:
      return hugeint_at(data, row);
  }
}

// The index type grows with the number of labels, so the width comes from t.storage here too. The
// caller checks the index against the labels.
std::uint32_t enum_index_at(const ValueType& t, const void* data, idx_t row) {
  switch (t.storage) {
    case DUCKDB_TYPE_UTINYINT:
      return load<std::uint8_t>(data, row);
    case DUCKDB_TYPE_USMALLINT:
      return load<std::uint16_t>(data, row);
    default:
      return load<std::uint32_t>(data, row);
  }
}

UInt128 uhugeint_at(const void* data, idx_t row) {
  const auto h = load<duckdb_uhugeint>(data, row);
  return (static_cast<UInt128>(h.upper) << 64) | h.lower;
}

// A BIT value's bits, first bit first. DuckDB stores a byte that counts the
// padding bits, then the bits, the padding at the front of the first byte.
void append_bits(std::string& out, std::string_view stored) {
  if (stored.empty()) return;
  const auto padding = static_cast<unsigned char>(stored[0]);
  const std::size_t bits = (stored.size() - 1) * 8;
  // A padding count beyond the stored bits writes nothing, which also keeps the subtraction below
  // from wrapping.
  if (padding > bits) return;
  out.reserve(out.size() + bits - padding);
  // Bit 0 is the highest bit of the first byte after the count. With a padding of 5 and one byte
  // ending in 101, bits 5 to 7 are written, giving 101.
  for (std::size_t i = padding; i < bits; ++i) {
    const auto byte = static_cast<unsigned char>(stored[1 + i / 8]);
    out.push_back(((byte >> (7 - i % 8)) & 1) != 0 ? '1' : '0');
  }
}

// An offset east of UTC in seconds as +HH:MM, with :SS only when it has seconds.
template <class Out>
void append_offset(Out& out, std::int32_t east) {
  out.push_back(east < 0 ? '-' : '+');
  // Widened before negating, so the lowest int32 does not overflow. 19,800 gives +05:30 and -3,600
  // gives -01:00.
  const auto abs = static_cast<unsigned>(east < 0 ? -static_cast<std::int64_t>(east) : east);
  append_two(out, abs / 3600);
  out.push_back(':');
  append_two(out, abs / 60 % 60);
  if (abs % 60 != 0) {
    out.push_back(':');
    append_two(out, abs % 60);
  }
}

// The decimal text of `value` at `scale` (see format_decimal128).
template <class Out>
void append_decimal(Out& out, Int128 value, std::int8_t scale) {
  // The sign is written first and the rest works on the unsigned magnitude, which even the lowest
  // 128-bit value has. The value -12345 at scale 2 splits into 123 and 45 and gives -123.45; 5 at
  // scale 3 gives 0.005.
  const bool negative = value < 0;
  UInt128 magnitude =
      negative ? UInt128{0} - static_cast<UInt128>(value) : static_cast<UInt128>(value);
  if (negative) out.push_back('-');
  // Without decimals there is no dot, and a negative scale appends zeros: 7 at scale -2 gives 700.
  if (scale <= 0) {
    for (int i = 0; i < -scale; ++i) magnitude *= 10;
    append_uint128(out, magnitude);
    return;
  }
  // The remainder with exactly `scale` digits, zeros in front.
  std::array<char, 40> fraction;
  const auto digits = static_cast<std::size_t>(std::min<int>(scale, fraction.size()));
  constexpr auto kMax64 = std::numeric_limits<std::uint64_t>::max();
  // 10^19 is the largest power of ten that fits in 64 unsigned bits, hence the limit on the scale
  // besides the one on the value.
  if (magnitude <= kMax64 && scale <= 19) {  // 64-bit division is much cheaper
    std::uint64_t d = 1;
    for (int i = 0; i < scale; ++i) d *= 10;
    const auto m = static_cast<std::uint64_t>(magnitude);
    append_number(out, m / d);
    std::uint64_t rest = m % d;
    // Exactly `digits` digits are written from the right, so a short remainder keeps its leading
    // zeros and no byte of the uninitialised buffer is left to be copied.
    for (std::size_t i = digits; i > 0; --i) {
      fraction[i - 1] = static_cast<char>('0' + rest % 10);
      rest /= 10;
    }
  } else {
    UInt128 d = 1;
    for (int i = 0; i < scale; ++i) d *= 10;
    append_uint128(out, magnitude / d);
    UInt128 rest = magnitude % d;
    for (std::size_t i = digits; i > 0; --i) {
      fraction[i - 1] = static_cast<char>('0' + static_cast<int>(rest % 10));
      rest /= 10;
    }
  }
  out.push_back('.');
  out.append(fraction.data(), digits);
}

// The text of a number or a time at the top of a column or within a nested
// value; false for the other types, which write nothing here.
template <class Out>
bool append_scalar(Out& out, const ValueType& t, const void* data, idx_t row) {
  // Both text paths, cells and page JSON, come through here, so a number or time reads the same in
  // either. The validity mask is not looked at: callers have to skip NULL first.
  switch (t.id) {
    case DUCKDB_TYPE_TINYINT:
      append_number(out, load<std::int8_t>(data, row));
      return true;
    case DUCKDB_TYPE_SMALLINT:
      append_number(out, load<std::int16_t>(data, row));
      return true;
    case DUCKDB_TYPE_INTEGER:
      append_number(out, load<std::int32_t>(data, row));
      return true;
    case DUCKDB_TYPE_BIGINT:
      append_number(out, load<std::int64_t>(data, row));
      return true;
    case DUCKDB_TYPE_UTINYINT:
      append_number(out, load<std::uint8_t>(data, row));
      return true;
    case DUCKDB_TYPE_USMALLINT:
      append_number(out, load<std::uint16_t>(data, row));
      return true;
    case DUCKDB_TYPE_UINTEGER:
      append_number(out, load<std::uint32_t>(data, row));
      return true;
    case DUCKDB_TYPE_UBIGINT:
      append_number(out, load<std::uint64_t>(data, row));
      return true;
    case DUCKDB_TYPE_FLOAT:
      append_number(out, load<float>(data, row));
      return true;
    case DUCKDB_TYPE_DOUBLE:
      append_number(out, load<double>(data, row));
      return true;
    case DUCKDB_TYPE_HUGEINT:
      // Scale 0 takes the sign handling of the decimals and writes no dot.
      append_decimal(out, hugeint_at(data, row), 0);
      return true;
    case DUCKDB_TYPE_UHUGEINT:
      append_uint128(out, uhugeint_at(data, row));
      return true;
    case DUCKDB_TYPE_DECIMAL:
      append_decimal(out, decimal_at(t, data, row), static_cast<std::int8_t>(t.scale));
      return true;
    case DUCKDB_TYPE_DATE: {
      const auto days = load<std::int32_t>(data, row);
      // Infinity is tested before the calendar arithmetic, which would make an ordinary but
      // meaningless date of it.
      if (is_infinite_date(days)) {
        append_infinity(out, days < 0);
      } else {
        append_date(out, days);
      }
      return true;
    }
    case DUCKDB_TYPE_TIMESTAMP:
    case DUCKDB_TYPE_TIMESTAMP_S:
    case DUCKDB_TYPE_TIMESTAMP_MS:
    case DUCKDB_TYPE_TIMESTAMP_NS:
    case DUCKDB_TYPE_TIMESTAMP_TZ: {
      const auto v = load<std::int64_t>(data, row);
      if (is_infinite(v)) {
        append_infinity(out, v < 0);
        return true;
      }
      const TimestampUnit unit = timestamp_unit(t.id);
      append_timestamp(out, v, unit.per_day, unit.nanos);
      // The stored value is UTC and is written as such, whatever the session's time zone.
      if (t.id == DUCKDB_TYPE_TIMESTAMP_TZ) out += std::string_view("+00:00");
      return true;
    }
    case DUCKDB_TYPE_TIME:
      append_time_of_day(out, load<std::int64_t>(data, row) * 1'000);
      return true;
    case DUCKDB_TYPE_TIME_NS:
      append_time_of_day(out, load<std::int64_t>(data, row));
      return true;
    case DUCKDB_TYPE_TIME_TZ: {
      // DuckDB packs time and offset into one value, which its own function takes apart. The time
      // is written as it stands, followed by its offset; it is not moved to UTC.
      const duckdb_time_tz_struct tz = duckdb_from_time_tz(load<duckdb_time_tz>(data, row));
      const std::int64_t micros =
          ((std::int64_t{tz.time.hour} * 60 + tz.time.min) * 60 + tz.time.sec) * 1'000'000 +
          tz.time.micros;
      append_time_of_day(out, micros * 1'000);
      append_offset(out, tz.offset);
      return true;
    }
    default:
      return false;
  }
}

// The text form of one value, appended; a missing value appends nothing. Used
// for nested values, whose elements are written in our bracketed form.
void append_text(std::string& out, const ValueType& t, duckdb_vector vec, idx_t row);

// The check that a nested value needs, since each child vector has a mask of its own. A NULL
// element leaves its place empty: 1, NULL, 3 is written as [1, , 3].
void append_element(std::string& out, const ValueType& t, duckdb_vector vec, idx_t row) {
  if (!is_valid(duckdb_vector_get_validity(vec), row)) return;
  append_text(out, t, vec, row);
}

// Expects a valid row. Numbers and times are settled by append_scalar; the switch handles the rest
// and calls itself through append_element for children, so nesting goes as deep as the type.
void append_text(std::string& out, const ValueType& t, duckdb_vector vec, idx_t row) {
  const void* data = duckdb_vector_get_data(vec);
  if (append_scalar(out, t, data, row)) return;
  switch (t.id) {
    case DUCKDB_TYPE_BOOLEAN:
      out += load<bool>(data, row) ? "true" : "false";
      return;
    case DUCKDB_TYPE_INTERVAL:
      return append_interval(out, load<duckdb_interval>(data, row));
    case DUCKDB_TYPE_UUID:
      return append_uuid(out, data, row);
    case DUCKDB_TYPE_ENUM: {
      const std::uint32_t i = enum_index_at(t, data, row);
      if (i < t.labels.size()) out += t.labels[i];
      return;
    }
    case DUCKDB_TYPE_BLOB:
    case DUCKDB_TYPE_BIGNUM: {
      const std::string_view b = string_at(data, row);
      append_hex(out, reinterpret_cast<const std::uint8_t*>(b.data()), b.size());
      return;
    }
    case DUCKDB_TYPE_BIT:
      append_bits(out, string_at(data, row));
      return;
    case DUCKDB_TYPE_LIST:
    case DUCKDB_TYPE_MAP: {
      // One child vector holds the elements of the column's rows together; the entry says where
      // this row's run starts and how long it is. A map is a list of structs, with the key as
      // child 0 and the value as child 1.
      const auto entry = load<duckdb_list_entry>(data, row);
      duckdb_vector child = duckdb_list_vector_get_child(vec);
      const bool map = t.id == DUCKDB_TYPE_MAP;
      out.push_back(map ? '{' : '[');
      for (std::uint64_t i = 0; i < entry.length; ++i) {
        if (i != 0) out += ", ";
        const idx_t at = entry.offset + i;
        if (map) {
          append_element(out, t.children[0], duckdb_struct_vector_get_child(child, 0), at);
          out += ": ";
          append_element(out, t.children[1], duckdb_struct_vector_get_child(child, 1), at);
        } else {
          append_element(out, t.children[0], child, at);
        }
      }
      out.push_back(map ? '}' : ']');
      return;
    }
    case DUCKDB_TYPE_ARRAY: {
      duckdb_vector child = duckdb_array_vector_get_child(vec);
      out.push_back('[');
      for (std::uint64_t i = 0; i < t.array_size; ++i) {
        if (i != 0) out += ", ";
        // Arrays have a fixed size and hence no entries: with size 3, row 2 starts at element 6.
        append_element(out, t.children[0], child, row * t.array_size + i);
      }
      out.push_back(']');
      return;
    }
    case DUCKDB_TYPE_STRUCT: {
      out.push_back('{');
      for (std::size_t i = 0; i < t.children.size(); ++i) {
        if (i != 0) out += ", ";
        out += t.labels[i];
        out += ": ";
        // A struct's fields are parallel vectors, so the child is read at the same row as the
        // parent.
        append_element(out, t.children[i], duckdb_struct_vector_get_child(vec, i), row);
      }
      out.push_back('}');
      return;
    }
    case DUCKDB_TYPE_UNION: {
      // A union is a struct whose first child holds the member's tag.
      const auto tag =
          load<std::uint8_t>(duckdb_vector_get_data(duckdb_struct_vector_get_child(vec, 0)), row);
      // A tag without a member writes nothing, and the test must come before the tag indexes
      // labels and children.
      if (tag >= t.children.size()) return;
      out.push_back('{');
      out += t.labels[tag];
      out.push_back('=');
      // The member vectors follow the tag vector, so member 0 is child 1 of the vector, while
      // t.children has no entry for the tag.
      append_element(out, t.children[tag], duckdb_struct_vector_get_child(vec, tag + 1), row);
      out.push_back('}');
      return;
    }
    case DUCKDB_TYPE_VARCHAR:
      out += string_at(data, row);
      return;
    default:
      // A type the C interface does not describe: nothing we could show.
      return;
  }
}

Cell text_cell(std::string&& text, const core::CellLimits& limits) {
  // A text exactly as long as the limit stays whole and gets no truncation mark. A longer one is
  // cut where utf8_cut says, which the mark records.
  if (!limits.text || text.size() <= *limits.text)
    return Cell(Cell::Text{std::move(text), std::nullopt});
  text.resize(core::utf8_cut(text, *limits.text));
  return Cell(Cell::Text{std::move(text), true});
}

// The cell of one valid value at the top level of a column.
Cell value_cell(const ValueType& t, duckdb_vector vec, const void* data, idx_t row,
                const core::CellLimits& limits) {
  // `row` must be valid. Numbers stay text in their cells, so 128-bit integers and decimals lose
  // no digits. A BLOB is a binary cell here, while inside a nested value append_text writes it as
  // hex. Types outside the list give an unsupported cell with their name.
  switch (t.id) {
    case DUCKDB_TYPE_BOOLEAN:
      return Cell::boolean(load<bool>(data, row));
    case DUCKDB_TYPE_TINYINT:
    case DUCKDB_TYPE_SMALLINT:
    case DUCKDB_TYPE_INTEGER:
    case DUCKDB_TYPE_BIGINT:
    case DUCKDB_TYPE_UTINYINT:
    case DUCKDB_TYPE_USMALLINT:
    case DUCKDB_TYPE_UINTEGER:
    case DUCKDB_TYPE_UBIGINT:
    case DUCKDB_TYPE_FLOAT:
    case DUCKDB_TYPE_DOUBLE:
    case DUCKDB_TYPE_HUGEINT:
    case DUCKDB_TYPE_UHUGEINT:
    case DUCKDB_TYPE_DECIMAL: {
      std::string s;
      s.reserve(24);
      append_text(s, t, vec, row);
      return Cell(Cell::Number{std::move(s)});
    }
    case DUCKDB_TYPE_TIMESTAMP_TZ:
    case DUCKDB_TYPE_TIMESTAMP:
    case DUCKDB_TYPE_TIMESTAMP_S:
    case DUCKDB_TYPE_TIMESTAMP_MS:
    case DUCKDB_TYPE_TIMESTAMP_NS:
    case DUCKDB_TYPE_DATE:
    case DUCKDB_TYPE_TIME:
    case DUCKDB_TYPE_TIME_NS:
    case DUCKDB_TYPE_TIME_TZ: {
      std::string s;
      s.reserve(32);
      append_text(s, t, vec, row);
      return Cell(Cell::Temporal{std::move(s), is_zoned(t.id)});
    }
    case DUCKDB_TYPE_BLOB:
    case DUCKDB_TYPE_BIGNUM:
      return core::binary_cell(string_at(data, row), limits.binary_head);
    case DUCKDB_TYPE_VARCHAR: {
      const std::string_view s = string_at(data, row);
      return Cell::text_limited(s, limits.text);
    }
    case DUCKDB_TYPE_INTERVAL:
    case DUCKDB_TYPE_UUID:
    case DUCKDB_TYPE_ENUM:
    case DUCKDB_TYPE_BIT:
    case DUCKDB_TYPE_LIST:
    case DUCKDB_TYPE_ARRAY:
    case DUCKDB_TYPE_STRUCT:
    case DUCKDB_TYPE_MAP:
    case DUCKDB_TYPE_UNION: {
      std::string s;
      append_text(s, t, vec, row);
      // Nested values are written in full and cut afterwards, so the limit bounds the cell but not
      // the work of building its text.
      return text_cell(std::move(s), limits);
    }
    default:
      return Cell::unsupported(t.name);
  }
}

std::string decimal_name(unsigned width, unsigned scale) {
  return fmt::format("DECIMAL({},{})", width, scale);
}

}  // namespace

std::string format_decimal128(Int128 value, std::int8_t scale) {
  std::string out;
  append_decimal(out, value, scale);
  return out;
}

// Several types share a name: timestamps of every unit are TIMESTAMP, an array is a LIST, a UUID
// is VARCHAR and HUGEINT is DECIMAL(38,0). Code that needs to know the exact type has to use
// ValueType::id, as the readers here do.
std::string duckdb_type_name(duckdb_logical_type type) {
  switch (duckdb_get_type_id(type)) {
    case DUCKDB_TYPE_BOOLEAN:
      return "BOOLEAN";
    case DUCKDB_TYPE_TINYINT:
      return "TINYINT";
    case DUCKDB_TYPE_SMALLINT:
      return "SMALLINT";
    case DUCKDB_TYPE_INTEGER:
      return "INTEGER";
    case DUCKDB_TYPE_BIGINT:
      return "BIGINT";
    case DUCKDB_TYPE_UTINYINT:
      return "UTINYINT";
    case DUCKDB_TYPE_USMALLINT:
      return "USMALLINT";
    case DUCKDB_TYPE_UINTEGER:
      return "UINTEGER";
    case DUCKDB_TYPE_UBIGINT:
      return "UBIGINT";
    case DUCKDB_TYPE_FLOAT:
      return "FLOAT";
    case DUCKDB_TYPE_DOUBLE:
      return "DOUBLE";
    case DUCKDB_TYPE_TIMESTAMP_TZ:
      return "TIMESTAMP WITH TIME ZONE";
    case DUCKDB_TYPE_TIMESTAMP:
    case DUCKDB_TYPE_TIMESTAMP_S:
    case DUCKDB_TYPE_TIMESTAMP_MS:
    case DUCKDB_TYPE_TIMESTAMP_NS:
      return "TIMESTAMP";
    case DUCKDB_TYPE_DATE:
      return "DATE";
    case DUCKDB_TYPE_TIME:
    case DUCKDB_TYPE_TIME_NS:
      return "TIME";
    case DUCKDB_TYPE_TIME_TZ:
      return "TIME WITH TIME ZONE";
    case DUCKDB_TYPE_INTERVAL:
      return "INTERVAL";
    case DUCKDB_TYPE_HUGEINT:
      return decimal_name(38, 0);
    case DUCKDB_TYPE_UHUGEINT:
      return "UHUGEINT";
    case DUCKDB_TYPE_DECIMAL:
      return decimal_name(duckdb_decimal_width(type), duckdb_decimal_scale(type));
    case DUCKDB_TYPE_VARCHAR:
    case DUCKDB_TYPE_UUID:
      return "VARCHAR";
    case DUCKDB_TYPE_BLOB:
    case DUCKDB_TYPE_BIGNUM:
      return "BLOB";
    case DUCKDB_TYPE_BIT:
      return "BIT";
    case DUCKDB_TYPE_ENUM:
      return "ENUM";
    case DUCKDB_TYPE_LIST:
    case DUCKDB_TYPE_ARRAY:
      return "LIST";
    case DUCKDB_TYPE_STRUCT:
      return "STRUCT";
    case DUCKDB_TYPE_MAP:
      return "MAP";
    case DUCKDB_TYPE_UNION:
      return "UNION";
    default:
      // A type the C interface reports as invalid (such as TIME_NS).
      return "UNKNOWN";
  }
}

// Asks DuckDB once per column for what the readers need per value, recursing into child types. The
// result holds copies and no DuckDB handle, so it stays usable after `type` is destroyed. An
// unlisted type keeps just its id and name.
ValueType describe_type(duckdb_logical_type type) {
  ValueType t;
  t.id = duckdb_get_type_id(type);
  t.name = duckdb_type_name(type);
  switch (t.id) {
    case DUCKDB_TYPE_TINYINT:
    case DUCKDB_TYPE_SMALLINT:
    case DUCKDB_TYPE_INTEGER:
    case DUCKDB_TYPE_BIGINT:
    case DUCKDB_TYPE_UTINYINT:
    case DUCKDB_TYPE_USMALLINT:
    case DUCKDB_TYPE_UINTEGER:
    case DUCKDB_TYPE_UBIGINT:
    case DUCKDB_TYPE_FLOAT:
    case DUCKDB_TYPE_DOUBLE:
    case DUCKDB_TYPE_HUGEINT:
    case DUCKDB_TYPE_UHUGEINT:
      t.numeric = true;
      break;
    case DUCKDB_TYPE_DECIMAL:
      t.numeric = true;
      t.scale = duckdb_decimal_scale(type);
      // decimal_at picks the integer width to load from this, as enum_index_at does for enums.
      t.storage = duckdb_decimal_internal_type(type);
      break;
    case DUCKDB_TYPE_ENUM: {
      t.storage = duckdb_enum_internal_type(type);
      const std::uint32_t n = duckdb_enum_dictionary_size(type);
      t.labels.reserve(n);
      for (std::uint32_t i = 0; i < n; ++i)
        t.labels.push_back(take_c_string(duckdb_enum_dictionary_value(type, i)));
      break;
    }
    case DUCKDB_TYPE_LIST: {
      // The child type is a handle of its own, which the wrapper releases once it has been
      // described.
      LogicalType child(duckdb_list_type_child_type(type));
      t.children.push_back(describe_type(child.get()));
      break;
    }
    case DUCKDB_TYPE_ARRAY: {
      LogicalType child(duckdb_array_type_child_type(type));
      t.children.push_back(describe_type(child.get()));
      t.array_size = duckdb_array_type_array_size(type);
      break;
    }
    case DUCKDB_TYPE_MAP: {
      LogicalType key(duckdb_map_type_key_type(type));
      LogicalType value(duckdb_map_type_value_type(type));
      // Key first, then value: append_text relies on this order.
      t.children.push_back(describe_type(key.get()));
      t.children.push_back(describe_type(value.get()));
      break;
    }
    case DUCKDB_TYPE_STRUCT: {
      const idx_t n = duckdb_struct_type_child_count(type);
      for (idx_t i = 0; i < n; ++i) {
        // A label and a child are added together, so labels[i] names children[i], here and for
        // unions.
        t.labels.push_back(take_c_string(duckdb_struct_type_child_name(type, i)));
        LogicalType child(duckdb_struct_type_child_type(type, i));
        t.children.push_back(describe_type(child.get()));
      }
      break;
    }
    case DUCKDB_TYPE_UNION: {
      const idx_t n = duckdb_union_type_member_count(type);
      for (idx_t i = 0; i < n; ++i) {
        t.labels.push_back(take_c_string(duckdb_union_type_member_name(type, i)));
        LogicalType child(duckdb_union_type_member_type(type, i));
        t.children.push_back(describe_type(child.get()));
      }
      break;
    }
    default:
      break;
  }
  return t;
}

std::vector<ValueType> result_types(duckdb_result* result) {
  const idx_t n = duckdb_column_count(result);
  std::vector<ValueType> types;
  types.reserve(n);
  for (idx_t c = 0; c < n; ++c) {
    LogicalType type(duckdb_column_logical_type(result, c));
    types.push_back(describe_type(type.get()));
  }
  return types;
}

std::vector<core::ColumnMeta> result_columns(duckdb_result* result,
                                             std::span<const ValueType> types) {
  std::vector<core::ColumnMeta> columns;
  columns.reserve(types.size());
  // `types` must come from the same result, as it sets both the number of columns and their order.
  for (idx_t c = 0; c < types.size(); ++c) {
    const char* name = duckdb_column_name(result, c);
    columns.push_back({name != nullptr ? name : "", types[c].name, types[c].numeric});
  }
  return columns;
}

void chunk_to_cells(duckdb_data_chunk chunk, std::span<const ValueType> types,
                    const core::CellLimits& limits, std::vector<core::Row>& rows) {
  const idx_t n = duckdb_data_chunk_get_size(chunk);
  // Rows already there are kept and the new ones go behind them, so several chunks can fill one
  // vector.
  const std::size_t first = rows.size();
  rows.reserve(first + n);
  for (idx_t r = 0; r < n; ++r) rows.emplace_back(types.size());
  // Goes column by column, the way DuckDB stores the data, so vector, mask and type are looked up
  // once per column and not once per value.
  for (idx_t c = 0; c < types.size(); ++c) {
    duckdb_vector vec = duckdb_data_chunk_get_vector(chunk, c);
    const std::uint64_t* validity = duckdb_vector_get_validity(vec);
    const void* data = duckdb_vector_get_data(vec);
    const ValueType& t = types[c];
    for (idx_t r = 0; r < n; ++r) {
      if (!is_valid(validity, r)) continue;  // the row starts with null cells
      rows[first + r][c] = value_cell(t, vec, data, r, limits);
    }
  }
}

namespace {

// The kind of cell a valid value of each type is written as in the page text.
enum class JsonForm : std::uint8_t { cell, boolean, number, temporal, text };

// How the page text writes a valid value of a type: its form, and whether it
// is written straight into room made for the row (the room it needs is known
// before, and its text needs no escape except VARCHAR's). Times of day are not
// written straight: a stored value past 24 hours would write a digit that is
// not one. The one list of the types the page text writes without a cell.
struct CellWriting {
  JsonForm form = JsonForm::cell;
  bool direct = false;
};

// A type missing from the list is written by way of its cell, and one such column sends the whole
// row down the slower path of chunk_to_json_rows.
constexpr CellWriting cell_writing(duckdb_type id) {
  switch (id) {
    case DUCKDB_TYPE_BOOLEAN:
      return {JsonForm::boolean, true};
    case DUCKDB_TYPE_TINYINT:
    case DUCKDB_TYPE_SMALLINT:
    case DUCKDB_TYPE_INTEGER:
    case DUCKDB_TYPE_BIGINT:
    case DUCKDB_TYPE_UTINYINT:
    case DUCKDB_TYPE_USMALLINT:
    case DUCKDB_TYPE_UINTEGER:
    case DUCKDB_TYPE_UBIGINT:
    case DUCKDB_TYPE_FLOAT:
    case DUCKDB_TYPE_DOUBLE:
    case DUCKDB_TYPE_HUGEINT:
    case DUCKDB_TYPE_UHUGEINT:
    case DUCKDB_TYPE_DECIMAL:
      return {JsonForm::number, true};
    case DUCKDB_TYPE_DATE:
    case DUCKDB_TYPE_TIMESTAMP:
    case DUCKDB_TYPE_TIMESTAMP_S:
    case DUCKDB_TYPE_TIMESTAMP_MS:
    case DUCKDB_TYPE_TIMESTAMP_NS:
    case DUCKDB_TYPE_TIMESTAMP_TZ:
      return {JsonForm::temporal, true};
    case DUCKDB_TYPE_TIME:
    case DUCKDB_TYPE_TIME_NS:
    case DUCKDB_TYPE_TIME_TZ:
      return {JsonForm::temporal, false};
    case DUCKDB_TYPE_VARCHAR:
      return {JsonForm::text, true};
    default:
      return {};
  }
}

// The text `append_text` wrote at `from` as a JSON string's content: true
// when it needs no escape, as numbers and times never do.
bool plain_json_text(const std::string& out, std::size_t from) {
  // Looks for what JSON demands to have escaped: control characters, the quote and the backslash.
  // Bytes from 0x80 up may stand as they are.
  for (std::size_t i = from; i < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    if (c < 0x20 || c == '"' || c == '\\') return false;
  }
  return true;
}

// Appends the JSON of `value_cell` for one valid value, whose type writes
// `form`; answers its bytes.
std::size_t append_value_json(std::string& out, const ValueType& t, JsonForm form,
                              duckdb_vector vec, const void* data, idx_t row,
                              const core::CellLimits& limits) {
  // Where this value starts, so that a half-written attempt can be taken back.
  const std::size_t mark = out.size();
  switch (form) {
    case JsonForm::boolean:
      out += load<bool>(data, row) ? R"({"kind":"bool","value":true})"
                                   : R"({"kind":"bool","value":false})";
      return core::kCellJsonOverhead;
    case JsonForm::number: {
      out += R"({"kind":"number","value":")";
      const std::size_t at = out.size();
      append_text(out, t, vec, row);
      // A text that would need escaping is given up: the break leads to the code after the switch,
      // which removes it and writes the cell instead.
      if (!plain_json_text(out, at)) break;
      const std::size_t n = out.size() - at;
      out += "\"}";
      return core::kCellJsonOverhead + n;
    }
    case JsonForm::temporal: {
      const bool zoned = is_zoned(t.id);
      out += R"({"kind":"temporal","value":")";
      const std::size_t at = out.size();
      append_text(out, t, vec, row);
      if (!plain_json_text(out, at)) break;
      const std::size_t n = out.size() - at;
      out += zoned ? R"(","zoned":true})" : R"(","zoned":false})";
      return core::kCellJsonOverhead + n;
    }
    case JsonForm::text: {
      std::string_view text = string_at(data, row);
      bool cut = false;
      // The cut comes before the escaping, so the limit counts the value's own bytes and no escape
      // sequence can be split.
      if (limits.text && text.size() > *limits.text) {
        text = text.substr(0, core::utf8_cut(text, *limits.text));
        cut = true;
      }
      out += R"({"kind":"text","value":)";
      core::json::write_escaped(out, text);
      out += cut ? R"(,"truncated":true})" : "}";
      return core::kCellJsonOverhead + text.size();
    }
    case JsonForm::cell:
      break;
  }
  // Reached by types without a direct form and by abandoned attempts. Going back to `mark` keeps
  // what earlier cells wrote.
  out.resize(mark);
  const Cell cell = value_cell(t, vec, data, row, limits);
  core::write_json(out, cell);
  return core::approx_json_bytes(cell);
}

}  // namespace

namespace {

// The most a number or a time cell writes: its keys and its text, which is
// at most a sign, 39 digits and a dot for numbers and 49 bytes for times.
// std::to_chars is given room for 64 bytes and a day's text is copied as a
// block of 80, so the room is more than the text.
constexpr std::size_t kScalarCellRoom = 160;
// Longer texts are written by the cell, measured first, so that the room of
// a row stays near its size.
constexpr std::size_t kDirectTextBytes = 4096;

// One valid cell of a type written direct, in `form`, the JSON
// append_value_json gives; `text` is a VARCHAR's text, cut to the limit.
// Answers its bytes.
std::size_t write_direct(Chars& out, const ValueType& t, JsonForm form, const void* data, idx_t row,
                         std::string_view text, bool cut) {
  // Moves out.p past what it writes and checks no bounds; the caller has sized the room. The byte
  // counts it answers take a text at its length before escaping.
  switch (form) {
    case JsonForm::boolean:
      out += load<bool>(data, row) ? std::string_view(R"({"kind":"bool","value":true})")
                                   : std::string_view(R"({"kind":"bool","value":false})");
      return core::kCellJsonOverhead;
    case JsonForm::text:
      out += std::string_view(R"({"kind":"text","value":)");
      // This overload writes at a pointer and answers the position behind the text, from which
      // writing goes on.
      out.p = core::json::write_escaped(out.p, text);
      out += cut ? std::string_view(R"(,"truncated":true})") : std::string_view("}");
      return core::kCellJsonOverhead + text.size();
    case JsonForm::temporal: {
      out += std::string_view(R"({"kind":"temporal","value":")");
      const char* at = out.p;
      // The answer can be ignored, since the types given the temporal and number forms as direct
      // are ones append_scalar handles.
      append_scalar(out, t, data, row);
      const auto n = static_cast<std::size_t>(out.p - at);
      out += is_zoned(t.id) ? std::string_view(R"(","zoned":true})")
                            : std::string_view(R"(","zoned":false})");
      return core::kCellJsonOverhead + n;
    }
    default: {  // a number, the one form left to a type written direct
      out += std::string_view(R"({"kind":"number","value":")");
      const char* at = out.p;
      append_scalar(out, t, data, row);
      const auto n = static_cast<std::size_t>(out.p - at);
      out += std::string_view("\"}");
      return core::kCellJsonOverhead + n;
    }
  }
}

}  // namespace

// Appends the chunk's rows as JSON arrays separated by commas, without brackets around the whole.
// A first pass over a row measures its texts and decides between one sized write and appending
// value by value. Earlier rows stay in place, so successive chunks can share one JsonRows.
void chunk_to_json_rows(duckdb_data_chunk chunk, std::span<const ValueType> types,
                        const core::CellLimits& limits, JsonRows& rows) {
  const idx_t n = duckdb_data_chunk_get_size(chunk);
  // The column's pointers, fetched once for the chunk. They point into its memory and are valid as
  // long as it is.
  struct Column {
    duckdb_vector vec;
    const std::uint64_t* validity;
    const void* data;
  };
  std::vector<Column> columns;
  columns.reserve(types.size());
  std::vector<JsonForm> forms;
  forms.reserve(types.size());
  bool direct = true;
  for (idx_t c = 0; c < types.size(); ++c) {
    duckdb_vector vec = duckdb_data_chunk_get_vector(chunk, c);
    columns.push_back({vec, duckdb_vector_get_validity(vec), duckdb_vector_get_data(vec)});
    const CellWriting writing = cell_writing(types[c].id);
    forms.push_back(writing.form);
    // A single column that cannot be written direct rules it out for all rows of the chunk.
    direct = direct && writing.direct;
  }
  rows.ends.reserve(rows.ends.size() + n);
  rows.bytes.reserve(rows.bytes.size() + n);
  std::string& out = rows.text;
  // A row of direct types is written into room made once for all its cells.
  const std::size_t fixed_room = 3 + types.size() * (kScalarCellRoom + 1);
  // The current row's texts and whether they were cut, kept from the measuring pass for the
  // writing one. Entries of NULL cells may be left from an earlier row, but the writing pass does
  // not read those.
  std::vector<std::string_view> texts(types.size());
  std::vector<char> cuts(types.size());
  for (idx_t r = 0; r < n; ++r) {
    bool direct_row = direct;
    std::size_t room = fixed_room;
    for (idx_t c = 0; direct_row && c < types.size(); ++c) {
      if (forms[c] != JsonForm::text || !is_valid(columns[c].validity, r)) continue;
      std::string_view text = string_at(columns[c].data, r);
      cuts[c] = limits.text && text.size() > *limits.text;
      if (cuts[c]) text = text.substr(0, core::utf8_cut(text, *limits.text));
      texts[c] = text;
      // One text over the limit ends the loop and sends the row to the other branch, which cuts
      // the text anew and does not use `room`. Exactly 4,096 bytes still go direct.
      direct_row = text.size() <= kDirectTextBytes;
      room += core::json::escaped_bound(text);
    }
    std::size_t bytes = 0;
    if (direct_row) {
      const std::size_t at = out.size();
      // Grows the string without filling the new part first. The old content up to `at` is kept,
      // and the size the lambda returns trims the room left over, so `room` has to be an upper
      // bound but need not be exact.
      out.resize_and_overwrite(at + room, [&](char* p, std::size_t) {
        Chars w{p + at};
        // `ends` has an entry for each finished row, so this asks whether a row came before, in
        // this chunk or an earlier one.
        if (!rows.ends.empty()) w.push_back(',');
        w.push_back('[');
        for (idx_t c = 0; c < types.size(); ++c) {
          if (c > 0) w.push_back(',');
          const Column& col = columns[c];
          if (!is_valid(col.validity, r)) {
            w += std::string_view(R"({"kind":"null"})");
            bytes += core::kCellJsonOverhead;
          } else {
            bytes += write_direct(w, types[c], forms[c], col.data, r, texts[c], cuts[c] != 0);
          }
        }
        w.push_back(']');
        // The length counts from the start of the whole string, not from `at`; otherwise the
        // earlier rows would be cut off.
        return static_cast<std::size_t>(w.p - p);
      });
    } else {
      if (!rows.ends.empty()) out += ',';
      out += '[';
      for (idx_t c = 0; c < types.size(); ++c) {
        if (c > 0) out += ',';
        const Column& col = columns[c];
        if (!is_valid(col.validity, r)) {
          out += R"({"kind":"null"})";
          bytes += core::kCellJsonOverhead;
        } else {
          bytes += append_value_json(out, types[c], forms[c], col.vec, col.data, r, limits);
        }
      }
      out += ']';
    }
    // The end offset of the row within the whole text. The next row begins there with its comma,
    // so a row taken out by these offsets has a leading comma unless it is the first.
    rows.ends.push_back(out.size());
    // The sum of the cells' sizes as their writers count them, which is not the length of the
    // row's JSON.
    rows.bytes.push_back(bytes);
  }
}

}  // namespace zv::engines::duckdb
