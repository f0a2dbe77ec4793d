/*
 * Turns Snowflake result values, from JSON rows or Arrow batches, into the cells and column
 * descriptions the core shows. json_rows and arrow_batch_rows pair values with columns by
 * position, and a per-cell function then picks the conversion by the column's type name. Both
 * paths bring timestamps to whole seconds plus nanoseconds that count forward, even before 1970,
 * and share the same date and clock formatting. They differ on failure: a JSON date or timestamp
 * that cannot be formatted keeps its source text, while an Arrow one becomes an unsupported cell.
 */
#include "engines/snowflake/values.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

#include <fmt/format.h>

namespace zv::engines::snowflake {

// Splits decimal seconds into whole seconds and nanoseconds without going through a double, which
// could not hold all the digits. "1.5" gives 1 and 500,000,000.
std::optional<std::pair<std::int64_t, std::uint32_t>> parse_epoch_fraction(std::string_view text) {
  const std::size_t dot = text.find('.');
  std::string_view whole = text.substr(0, dot);
  std::string fraction = dot == std::string_view::npos ? "0" : std::string(text.substr(dot + 1));
  // Padding on the right turns the fraction into nanoseconds: "25" becomes "250000000". Digits
  // past the ninth are cut, not rounded.
  if (fraction.size() < 9) fraction.append(9 - fraction.size(), '0');
  fraction.resize(9);
  std::string_view digits = fraction;
  // A sign in front of eight digits is read as those digits.
  if (digits.front() == '+') digits.remove_prefix(1);
  std::uint32_t nanos = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    nanos = nanos * 10 + static_cast<std::uint32_t>(c - '0');
  }

  bool negative = false;
  if (!whole.empty() && (whole.front() == '+' || whole.front() == '-')) {
    // The sign is kept apart from the number because "-0.5" has a whole part of 0, which cannot
    // carry it. That text ends as -1 second and 500,000,000 nanoseconds.
    negative = whole.front() == '-';
    whole.remove_prefix(1);
  }
  if (whole.empty()) return std::nullopt;
  for (char c : whole)
    if (c < '0' || c > '9') return std::nullopt;
  // The magnitude may be one past the signed maximum only when negative.
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), magnitude);
  // from_chars reports a number too large for 64 bits through ec and stops at the first character
  // it cannot use, so both are checked.
  if (ec != std::errc() || end != whole.data() + whole.size()) return std::nullopt;
  constexpr std::uint64_t kMax = 9'223'372'036'854'775'807ULL;
  if (magnitude > kMax + (negative ? 1 : 0)) return std::nullopt;
  if (!negative) return std::make_pair(static_cast<std::int64_t>(magnitude), nanos);

  // A negative text is one signed decimal: -12.25 is 13 seconds back, then 0.75 forward.
  std::int64_t seconds = magnitude == kMax + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  if (nanos == 0) return std::make_pair(seconds, nanos);
  // The borrow below subtracts one more second, which would overflow from the smallest 64-bit
  // value.
  if (seconds == INT64_MIN) return std::nullopt;
  return std::make_pair(seconds - 1, 1'000'000'000U - nanos);
}

}  // namespace zv::engines::snowflake

namespace zv::engines::snowflake {
namespace {

namespace json = core::json;

// Days since 1970-01-01 to the civil date (proleptic Gregorian).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Shifts day 0 to 0000-03-01. With years starting in March the leap day falls at the end of a
  // year, so the month arithmetic needs no leap test.
  z += 719468;
  // An era is 400 years, or 146,097 days. Division truncates toward zero, so the subtraction makes
  // negative days round down and keeps the day of the era from going negative.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0. For 1970-01-01 the day of the year is 306, which gives mp 10,
  // day 1 and month 1.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the year that began the March before, so the civil year is one
  // higher: 1969 becomes 1970 for day 0.
  if (m <= 2) ++y;
}

// Rounds down where C++ division rounds toward zero. One second before 1970 is then day -1 rather
// than day 0: -1 / 86400 gives -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

std::optional<std::string> format_date(std::int64_t days) {
  // Beyond any year the calendar below can write.
  if (days < -1'000'000'000 || days > 1'000'000'000) return std::nullopt;
  std::int64_t y = 0;
  unsigned m = 0, d = 0;
  civil_from_days(days, y, m, d);
  // Keeps the year to the four digits the format writes; days -719162 to 2932896 pass, 0001-01-01
  // to 9999-12-31.
  if (y < 1 || y > 9999) return std::nullopt;
  return fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

std::string fraction_text(std::uint32_t nanos, std::int64_t scale) {
  if (scale < 1) return {};
  const int e = static_cast<int>(scale > 9 ? 9 : scale);
  // Digits past the scale are cut, not rounded, and leading zeros are kept: 5,000,000 nanoseconds
  // at scale 3 are divided by ten six times to 5 and print as ".005".
  std::uint32_t v = nanos % 1'000'000'000U;
  for (int i = e; i < 9; ++i) v /= 10;
  char out[16];
  std::snprintf(out, sizeof out, ".%0*u", e, v);
  return out;
}

// A JSON string gives its bare contents without quotes; any other value gives its JSON text, so
// the number 12 and the string "12" convert alike.
std::string text_of(const json::Value& v) {
  return v.is_string() ? v.as_string() : json::to_string(v);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A whole number with an optional sign, in 64 bits.
std::optional<std::int64_t> whole_number(std::string_view s) {
  // from_chars accepts a minus but not a plus, so the plus is removed first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s == "-") return std::nullopt;
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

core::Cell json_cell(const json::Value& value, const RowType& column,
                     std::optional<std::size_t> text_limit,
                     std::optional<std::size_t> binary_limit) {
  if (value.is_null()) return core::Cell::null();
  const std::string text = text_of(value);
  const std::string& type = column.type;
  const std::int64_t scale = column.scale.value_or(0);
  if (type == "fixed" || type == "real") return core::Cell::number(text);
  if (type == "date") {
    auto days = whole_number(text);
    std::optional<std::string> date;
    // The day count is held to 32 bits, the width Arrow dates are read at, so both result formats
    // accept the same range.
    if (days && *days >= INT32_MIN && *days <= INT32_MAX) date = format_date(*days);
    return core::Cell::temporal(date.value_or(text), false);
  }
  if (type == "timestamp_ntz" || type == "timestamp_ltz") {
    std::optional<std::string> shown;
    if (auto split = parse_epoch_fraction(text))
      shown = format_timestamp(split->first, split->second, scale);
    return core::Cell::temporal(shown.value_or(text), false);
  }
  if (type == "timestamp_tz") {
    // The text is the seconds, a space, then the zone in minutes with 1440 standing for UTC. A
    // zone of 1500 is 60 minutes, shown as +01:00, and a text without a zone is read as UTC.
    const std::size_t space = text.find(' ');
    const std::string_view secs = std::string_view(text).substr(0, space);
    const std::string_view zone = space == std::string::npos
                                      ? std::string_view("1440")
                                      : std::string_view(text).substr(space + 1);
    std::optional<std::string> shown;
    auto split = parse_epoch_fraction(secs);
    auto offset = whole_number(zone);
    // A wild offset is no zone; subtracting from it could overflow.
    if (split && offset && *offset > -1'000'000'000 && *offset < 1'000'000'000)
      shown = format_timestamp_tz(split->first, split->second, *offset - 1440, scale);
    return core::Cell::temporal(shown.value_or(text), true);
  }
  if (type == "boolean")
    return core::Cell::boolean(text == "1" || text == "true" || text == "TRUE");
  if (type == "binary") {
    std::string bytes;
    // Two hex digits make one byte, so "4A6f" becomes the bytes of "Jo". The i + 1 bound keeps the
    // second digit inside the text.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
      const int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
      if (hi >= 0 && lo >= 0) bytes += static_cast<char>(hi * 16 + lo);
    }
    return core::binary_cell(std::string_view(bytes), binary_limit);
  }
  if (type == "variant" || type == "object" || type == "array")
    return core::Cell::json_limited(text, text_limit);
  return core::Cell::text_limited(text, text_limit);
}

}  // namespace

std::string decimal_text(Int128 value, std::int64_t scale) {
  const bool negative = value < 0;
  // Negating in unsigned arithmetic also works for the smallest 128-bit value, whose positive
  // counterpart does not fit in Int128.
  UInt128 magnitude =
      negative ? static_cast<UInt128>(0) - static_cast<UInt128>(value)
               : static_cast<UInt128>(value);
  std::string digits;
  // The body runs at least once, so zero yields "0" and not an empty text.
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  } while (magnitude != 0);
  if (scale >= 1) {
    // Scales past what 128 bits can hold only pad with more zeros.
    const std::size_t s = static_cast<std::size_t>(scale > 64 ? 64 : scale);
    // Leaves at least one digit before the point: 5 at scale 3 is padded to "0005" and then
    // becomes "0.005". -1234 at scale 2 needs no padding and gives "-12.34".
    if (digits.size() <= s) digits.insert(0, s + 1 - digits.size(), '0');
    digits.insert(digits.size() - s, ".");
  }
  return negative ? "-" + digits : digits;
}

std::optional<std::string> format_timestamp(std::int64_t seconds, std::uint32_t nanos,
                                            std::int64_t scale) {
  // Rounding down keeps rest between 0 and 86,399 for times before 1970 too: -1 second is day -1
  // with rest 86,399, or 1969-12-31 23:59:59.
  const std::int64_t days = floor_div(seconds, 86'400);
  const std::int64_t rest = seconds - days * 86'400;
  // A billion nanoseconds or more can only mean a leap second, so it is accepted only in the last
  // second of a minute.
  if (nanos >= 2'000'000'000U || (nanos >= 1'000'000'000U && rest % 60 != 59)) return std::nullopt;
  auto date = format_date(days);
  if (!date) return std::nullopt;
  char clock[16];
  std::snprintf(clock, sizeof clock, " %02d:%02d:%02d", static_cast<int>(rest / 3600),
                static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
  return *date + clock + fraction_text(nanos, scale);
}

std::optional<std::string> format_timestamp_tz(std::int64_t seconds, std::uint32_t nanos,
                                               std::int64_t offset_minutes, std::int64_t scale) {
  if (offset_minutes > 1'000'000 || offset_minutes < -1'000'000) return std::nullopt;
  // Near the ends of 64 bits the shifted clock would overflow; no calendar
  // date lies there anyway.
  constexpr std::int64_t kRoom = 1'000'000LL * 60;
  // kRoom is the largest shift the offset check above lets through, in seconds, so the addition
  // below cannot overflow.
  if (seconds > INT64_MAX - kRoom || seconds < INT64_MIN + kRoom) return std::nullopt;
  // The seconds are in UTC, so the offset is added to get the local clock. Second 0 at -330
  // minutes prints as 1969-12-31 18:30:00 followed by -05:30.
  auto wall = format_timestamp(seconds + offset_minutes * 60, nanos, scale);
  if (!wall) return std::nullopt;
  // The sign is written separately because the hours alone would lose it: -30 minutes has 0 hours
  // and must print as -00:30.
  const std::int64_t m = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  char zone[32];
  std::snprintf(zone, sizeof zone, " %c%02lld:%02lld", offset_minutes < 0 ? '-' : '+',
                static_cast<long long>(m / 60), static_cast<long long>(m % 60));
  return *wall + zone;
}

std::string row_type_text(const RowType& c) {
  if (c.type == "real") return "FLOAT";
  if (c.type == "text") {
    // A length that is missing or outside this range is not written, leaving a plain VARCHAR.
    if (c.length && *c.length >= 1 && *c.length <= 16'777'215)
      return "VARCHAR(" + std::to_string(*c.length) + ")";
    return "VARCHAR";
  }
  if (c.type == "fixed")
    return "NUMBER(" + std::to_string(c.precision.value_or(38)) + "," +
           std::to_string(c.scale.value_or(0)) + ")";
  std::string upper = c.type;
  for (char& ch : upper)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  if (c.type == "timestamp_ntz" || c.type == "timestamp_ltz" || c.type == "timestamp_tz")
    return upper + "(" + std::to_string(c.scale.value_or(0)) + ")";
  return upper;
}

std::vector<core::ColumnMeta> row_type_columns(const std::vector<RowType>& columns) {
  std::vector<core::ColumnMeta> out;
  out.reserve(columns.size());
  for (const RowType& c : columns)
    out.push_back({c.name, row_type_text(c), c.type == "real" || c.type == "fixed"});
  return out;
}

std::vector<core::Row> json_rows(const std::vector<std::vector<json::Value>>& rows,
                                 const std::vector<RowType>& columns,
                                 std::optional<std::size_t> text_limit,
                                 std::optional<std::size_t> binary_limit) {
  std::vector<core::Row> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    core::Row cells;
    // A row shorter than the column list gives fewer cells, and values beyond the list are
    // dropped, so neither side is read past its end.
    const std::size_t n = std::min(row.size(), columns.size());
    cells.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
      cells.push_back(json_cell(row[i], columns[i], text_limit, binary_limit));
    out.push_back(std::move(cells));
  }
  return out;
}

std::optional<Int128> arrow_int_value(const arrow::Array& column, std::int64_t row) {
  // The value must be read from the array and index that resolve returns, which may differ from
  // the ones passed in.
  auto [a, i] = arrow::resolve(column, row);
  return arrow::int_value(*a, i);
}

namespace {

// A scaled whole number as seconds and forward-counting nanoseconds.
std::optional<std::pair<std::int64_t, std::uint32_t>> split_scaled(Int128 value,
                                                                   std::int64_t scale) {
  const int s = static_cast<int>(scale < 1 ? 0 : scale > 9 ? 9 : scale);
  Int128 d = 1;
  for (int k = 0; k < s; ++k) d *= 10;
  // Division truncates toward zero, so a negative remainder borrows one second below. At scale 3,
  // -1500 splits into -1 and -500, then becomes -2 seconds and 500 thousandths forward.
  Int128 q = value / d, r = value % d;
  if (r < 0) {
    q -= 1;
    r += d;
  }
  if (q < INT64_MIN || q > INT64_MAX) return std::nullopt;
  // Widens the remainder to nanoseconds: 500 at scale 3 becomes 500,000,000. It was below the
  // divisor, so the result stays under a billion and fits 32 bits.
  for (int k = s; k < 9; ++k) r *= 10;
  return std::make_pair(static_cast<std::int64_t>(q), static_cast<std::uint32_t>(r));
}

// The pointer returned points into the parent's children, so it is valid only while that array
// lives and its list is unchanged.
const arrow::Array* child_named(const arrow::Array& a, std::string_view name) {
  for (const arrow::Array& c : a.children)
    if (c.field && c.field->name == name) return &c;
  return nullptr;
}

// The child's whole number at the row, or nullopt when it is missing or null.
std::optional<Int128> child_int(const arrow::Array* child, std::int64_t row) {
  if (!child || arrow::is_null(*child, row)) return std::nullopt;
  return arrow_int_value(*child, row);
}

std::string real_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Fixed notation writes every digit without an exponent, and the largest double has 309 before
  // the point, hence the large buffer. Given no precision, to_chars writes the fewest digits that
  // read back as the same double.
  char buffer[400];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", v);
  return std::string(buffer, end);
}

core::Cell arrow_cell(const arrow::Array& column, std::int64_t row, const RowType& type_of,
                      std::optional<std::size_t> text_limit,
                      std::optional<std::size_t> binary_limit) {
  if (arrow::is_null(column, row)) return core::Cell::null();
  auto [a, i] = arrow::resolve(column, row);
  // Null is checked again after resolve, since the entry a row leads to can be null when the row
  // itself is not.
  if (arrow::is_null(*a, i)) return core::Cell::null();
  const arrow::Field& f = *a->field;
  const std::string& type = type_of.type;
  const std::int64_t scale = type_of.scale.value_or(0);
  const auto unsupported = [&] { return core::Cell::unsupported(type); };

  if (type == "fixed") {
    auto v = arrow::int_value(*a, i);
    if (!v) return unsupported();
    // A decimal array carries its own scale, which wins over the column's; plain integers use the
    // column's. The integer 12345 in a column of scale 2 shows as 123.45.
    return core::Cell::number(decimal_text(*v, f.type == arrow::kDecimal ? f.scale : scale));
  }
  if (type == "real") {
    // In Arrow's schema format precision 2 is a double, the only width double_value is used for
    // here.
    if (f.type != arrow::kFloatingPoint || f.precision != 2) return unsupported();
    return core::Cell::number(real_text(arrow::double_value(*a, i)));
  }
  if (type == "date") {
    if (f.type != arrow::kDate || f.unit != 0) return unsupported();
    auto date = format_date(arrow::int32_value(*a, i));
    return date ? core::Cell::temporal(*date, false) : unsupported();
  }
  if (type == "time") {
    auto v = arrow::int_value(*a, i);
    // The time is a count since midnight in units of the scale: 3,723,500 at scale 3 is 3,723
    // seconds and shows as 01:02:03.500.
    auto split = v ? split_scaled(*v, scale) : std::nullopt;
    if (!split) return unsupported();
    const std::int64_t secs = split->first;
    const std::int64_t hours = secs / 3600;
    std::string text = fmt::format("{:02}:{:02}:{:02}", hours, secs / 60 - hours * 60, secs % 60);
    return core::Cell::temporal(text + fraction_text(split->second, scale), false);
  }
  if (type == "timestamp_ntz" || type == "timestamp_ltz" || type == "timestamp_tz") {
    std::optional<std::pair<std::int64_t, std::uint32_t>> split;
    std::optional<Int128> zone;
    // A timestamp comes either as one scaled integer or as a struct. In a struct with a fraction
    // child, epoch is whole seconds and fraction the nanoseconds; without that child, epoch is
    // itself the scaled integer.
    if (f.type == arrow::kStruct) {
      const arrow::Array* epoch = child_named(*a, "epoch");
      const arrow::Array* fraction = child_named(*a, "fraction");
      auto e = child_int(epoch, i);
      if (!e) return unsupported();
      if (fraction) {
        auto n = child_int(fraction, i);
        // Both children are range-checked as 128-bit values first, because the casts below would
        // silently wrap.
        if (!n || *n < 0 || *n > UINT32_MAX || *e < INT64_MIN || *e > INT64_MAX)
          return unsupported();
        split = std::make_pair(static_cast<std::int64_t>(*e), static_cast<std::uint32_t>(*n));
      } else {
        split = split_scaled(*e, scale);
      }
      zone = child_int(child_named(*a, "timezone"), i);
    } else if (auto v = arrow::int_value(*a, i)) {
      split = split_scaled(*v, scale);
    }
    if (!split) return unsupported();
    const bool zoned = type == "timestamp_tz";
    std::optional<std::string> shown;
    if (zoned && zone) {
      // The zone is bounded while still 128 bits wide, so the cast below keeps its value; 1440 is
      // then taken off as in the JSON path.
      if (*zone < -1'000'000 || *zone > 1'000'000) return unsupported();
      shown = format_timestamp_tz(split->first, split->second,
                                  static_cast<std::int64_t>(*zone) - 1440, scale);
    } else {
      shown = format_timestamp(split->first, split->second, scale);
    }
    return shown ? core::Cell::temporal(*shown, zoned) : unsupported();
  }
  if (type == "boolean") {
    if (f.type != arrow::kBool) return unsupported();
    return core::Cell::boolean(arrow::bool_value(*a, i));
  }
  if (type == "binary") {
    if (f.type != arrow::kBinary) return unsupported();
    return core::binary_cell(arrow::bytes_value(*a, i), binary_limit);
  }
  if (type == "variant" || type == "object" || type == "array") {
    if (f.type != arrow::kUtf8) return unsupported();
    return core::Cell::json_limited(arrow::bytes_value(*a, i), text_limit);
  }
  // Reached by text and by any type name not handled above, so an unfamiliar type still shows as
  // text when its array holds strings.
  if (f.type != arrow::kUtf8 && f.type != arrow::kLargeUtf8) return unsupported();
  return core::Cell::text_limited(arrow::bytes_value(*a, i), text_limit);
}

}  // namespace

std::vector<core::Row> arrow_batch_rows(const arrow::RecordBatch& batch,
                                        const std::vector<RowType>& columns,
                                        std::optional<std::size_t> text_limit,
                                        std::optional<std::size_t> binary_limit) {
  std::vector<core::Row> out;
  out.reserve(static_cast<std::size_t>(batch.length));
  // Extra columns on either side are ignored, as in json_rows.
  const std::size_t n = std::min(batch.columns.size(), columns.size());
  // Arrow stores values by column, so each output row is gathered by reading the same index from
  // every column in turn.
  for (std::int64_t row = 0; row < batch.length; ++row) {
    core::Row cells;
    cells.reserve(n);
    for (std::size_t c = 0; c < n; ++c)
      cells.push_back(arrow_cell(batch.columns[c], row, columns[c], text_limit, binary_limit));
    out.push_back(std::move(cells));
  }
  return out;
}

}  // namespace zv::engines::snowflake
