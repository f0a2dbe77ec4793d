/*
 * Turns decoded TDS values and column descriptions into the cells, type names and text that the
 * core layer takes. value_to_cell picks a formatter by the value's alternative. columns_to_meta
 * names columns from their wire type first; declared_column_types and described_column_types may
 * then overwrite those names in place, leaving the numeric flag as the wire type set it. The
 * functions share no mutable state, only the constant type table.
 */
#include "engines/sqlserver/values.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace zv::engines::sqlserver {
namespace {

// __extension__ keeps pedantic builds from warning about the non-standard 128-bit type.
__extension__ typedef unsigned __int128 UInt128;

struct TypeName {
  int type;
  std::string_view name;
  bool numeric;
};

// By TDS type byte: the nullable kinds of any length show one name.
constexpr TypeName kTypeNames[] = {
    {0x1F, "null", false},
    {0x32, "bit", false},
    {0x30, "tinyint", true},
    {0x34, "smallint", true},
    {0x38, "int", true},
    {0x7F, "bigint", true},
    {0x3A, "smalldatetime", false},
    {0x3B, "real", true},
    {0x3E, "float", true},
    {0x3C, "money", true},
    {0x3D, "datetime", false},
    {0x7A, "smallmoney", true},
    {0x6E, "money", true},
    {0x24, "uniqueidentifier", false},
    {0x26, "int", true},
    {0x68, "bit", false},
    {0x6A, "decimal", true},
    {0x6C, "numeric", true},
    {0x6D, "float", true},
    {0x6F, "datetime", false},
    {0x28, "date", false},
    {0x29, "time", false},
    {0x2A, "datetime2", false},
    {0x2B, "datetimeoffset", false},
    {0xA5, "varbinary", false},
    {0xA7, "varchar", false},
    {0xAD, "binary", false},
    {0xAF, "char", false},
    {0xE7, "nvarchar", false},
    {0xEF, "nchar", false},
    {0xF1, "xml", false},
    {0xF0, "udt", false},
    {0x23, "text", false},
    {0x22, "image", false},
    {0x63, "ntext", false},
    {0x62, "sql_variant", false},
};

const TypeName* find_type(int t) {
  for (const TypeName& n : kTypeNames)
    if (n.type == t) return &n;
  return nullptr;
}

// Digits come out lowest first and are reversed at the end. Zero needs its own branch, since the
// loop would leave the text empty.
std::string u128_digits(UInt128 v) {
  if (v == 0) return "0";
  std::string s;
  while (v > 0) {
    s.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return std::string(s.rbegin(), s.rend());
}

// Converts days since 1970-01-01 to a Gregorian date, counting years from 1 March so that the leap
// day falls last. For z = 0 the shifted count is 719468, era 4, doe 135080, yoe 369, doy 306 and
// mp 10, which gives 1970-01-01.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  // Division truncates toward zero, so negative counts are lowered first to round down; doe then
  // stays within 0 to 146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next calendar year.
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

// Days from 1970-01-01 to 0001-01-01.
constexpr std::int64_t kEpoch0001 = -719162;

// Expects less than one second and prints 3, 6 or 9 digits, the shortest group that loses nothing:
// 500,000,000 gives ".500" and 123,456,700 gives ".123456700".
std::string fraction(std::uint64_t nanos) {
  if (nanos == 0) return {};
  if (nanos % 1'000'000 == 0) return fmt::format(".{:03}", nanos / 1'000'000);
  if (nanos % 1'000 == 0) return fmt::format(".{:06}", nanos / 1'000);
  return fmt::format(".{:09}", nanos);
}

}  // namespace

// The view points at a string literal, so it stays valid for the whole run.
std::string_view tds_type_name(int t) {
  const TypeName* n = find_type(t);
  return n ? n->name : std::string_view("unknown");
}

bool tds_type_numeric(int t) {
  const TypeName* n = find_type(t);
  return n && n->numeric;
}

std::vector<core::ColumnMeta> columns_to_meta(std::span<const TdsColumn> columns) {
  std::vector<core::ColumnMeta> out;
  out.reserve(columns.size());
  for (const TdsColumn& c : columns)
    out.push_back(core::ColumnMeta{c.name, std::string(tds_type_name(c.tds_type)),
                                   tds_type_numeric(c.tds_type)});
  return out;
}

// Replaces wire names with the table's declared ones, matched by column name. A column without a
// match, or with an empty declared type, keeps the name it had.
void declared_column_types(const core::TableStructure& table,
                           std::vector<core::ColumnMeta>& columns) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  auto same_folded = [&](std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
  };
  for (core::ColumnMeta& m : columns) {
    const core::ColumnInfo* declared = nullptr;
    for (const core::ColumnInfo& c : table.columns) {
      // An exact match wins and ends the search; a match that ignores ASCII case is only held
      // while the search goes on, so "Total" and "total" in one table stay distinct.
      if (c.name == m.name) {
        declared = &c;
        break;
      }
      if (declared == nullptr && same_folded(c.name, m.name)) declared = &c;
    }
    if (declared == nullptr || declared->data_type.empty()) continue;
    std::string_view type = declared->data_type;
    // Cuts the length or precision: "decimal(10, 2)" becomes "decimal". Without a parenthesis,
    // find returns npos and the whole name stays.
    type = type.substr(0, type.find('('));
    while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
    if (!type.empty()) m.type_name = std::string(type);
  }
}

// Works all or nothing: names are collected first, and a short row, a null ordinal or type, or an
// unreadable ordinal returns before any column is touched.
void described_column_types(const std::vector<core::TextRow>& described,
                            std::vector<core::ColumnMeta>& columns) {
  std::vector<std::pair<std::int64_t, std::string>> visible;
  for (const core::TextRow& row : described) {
    if (row.size() < 6 || !row[1] || !row[5]) return;
    // Rows flagged in the first field are left out of the pairing; a null flag counts as visible.
    if (row[0] && *row[0] != "0" && *row[0] != "false") continue;
    std::int64_t ordinal = 0;
    const std::string& o = *row[1];
    if (std::from_chars(o.data(), o.data() + o.size(), ordinal).ec != std::errc()) return;
    std::string_view type = *row[5];
    type = type.substr(0, type.find('('));
    while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
    visible.emplace_back(ordinal, std::string(type));
  }
  // Pairing is by position, so with differing counts a name could land on the wrong column.
  if (visible.size() != columns.size()) return;
  // Sorts by ordinal, which may have gaps: 1, 2 and 4 go to columns 0, 1 and 2.
  std::sort(visible.begin(), visible.end());
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (!visible[i].second.empty()) columns[i].type_name = visible[i].second;
}

// Writes value divided by 10^scale and keeps trailing zeros: -12345 at scale 2 gives "-123.45".
// The scale must not exceed 38, as 10^38 is the largest power of ten that fits in 128 bits.
std::string format_decimal(Int128 value, std::uint8_t scale) {
  const bool negative = value < 0;
  // Negating in unsigned arithmetic also gives the right magnitude for the lowest Int128, whose
  // signed negation would overflow.
  const UInt128 mag =
      negative ? UInt128(0) - static_cast<UInt128>(value) : static_cast<UInt128>(value);
  std::string out = negative ? "-" : "";
  if (scale == 0) return out + u128_digits(mag);
  UInt128 divisor = 1;
  for (int i = 0; i < scale; ++i) divisor *= 10;
  std::string frac = u128_digits(mag % divisor);
  out += u128_digits(mag / divisor);
  out += '.';
  // Restores the fraction's leading zeros: 5 at scale 3 has the remainder "5", gets two zeros and
  // becomes "0.005".
  out.append(scale - frac.size(), '0');
  return out + frac;
}

// Takes ten-thousandths and drops trailing zeros: 125000 gives "12.5". The point stops the
// trimming, so 1000000 becomes "100" and not "1".
std::string format_money(std::int64_t scaled) {
  std::string s = format_decimal(scaled, 4);
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

// Prints the shortest digits that read back to the same value, without an exponent. The single
// case narrows to float first, so a real 0.1 shows "0.1" and not the longer digits of its double.
// The buffer holds the longest fixed forms of a double, which stay under 400 characters.
std::string format_float(double value, bool single) {
  if (!std::isfinite(value)) return value != value ? "NaN" : value > 0 ? "Infinity" : "-Infinity";
  char buf[400];
  std::to_chars_result r =
      single ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(value),
                             std::chars_format::fixed)
             : std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Prints bytes in array order, so they must already be in display order.
std::string format_guid(const std::array<std::uint8_t, 16>& b) {
  return fmt::format(
      "{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-"
      "{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
      b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
      b[15]);
}

// Gives no value for a time of 24 hours or more, or a date outside years 1 to 9999. Days count
// from 0001-01-01, and a time returns before days is looked at.
std::optional<std::string> format_temporal(const TdsTemporal& t) {
  using K = TdsTemporal::Kind;
  if (t.nanos >= 86'400ULL * 1'000'000'000ULL) return std::nullopt;
  const std::uint64_t secs = t.nanos / 1'000'000'000ULL;
  const std::string time = fmt::format("{:02}:{:02}:{:02}{}", secs / 3600, secs / 60 % 60,
                                       secs % 60, fraction(t.nanos % 1'000'000'000ULL));
  if (t.kind == K::time) return time;
  if (t.days < 0 || t.days >= (std::int64_t{1} << 31)) return std::nullopt;
  std::int64_t y = 0;
  unsigned m = 0, d = 0;
  civil_from_days(t.days + kEpoch0001, y, m, d);
  if (y > 9999) return std::nullopt;
  const std::string date = fmt::format("{:04}-{:02}-{:02}", y, m, d);
  if (t.kind == K::date) return date;
  if (t.kind != K::datetimeoffset) return date + " " + time;
  // The sign is written apart from the hours, so -30 minutes gives "-00:30". The offset is
  // appended, not applied: date and time must already be local to it.
  const int off = t.offset_minutes < 0 ? -t.offset_minutes : t.offset_minutes;
  return fmt::format("{} {} {}{:02}:{:02}", date, time, t.offset_minutes < 0 ? '-' : '+', off / 60,
                     off % 60);
}

// The visitor has one overload per kind of value and no catch-all. Text and binary are subject to
// the limits; numbers are passed whole.
core::Cell value_to_cell(const TdsValue& value, const core::CellLimits& limits) {
  struct Visitor {
    const core::CellLimits& limits;
    core::Cell operator()(std::monostate) const { return core::Cell::null(); }
    core::Cell operator()(std::int64_t v) const { return core::Cell::number(fmt::format("{}", v)); }
    core::Cell operator()(float v) const { return core::Cell::number(format_float(v, true)); }
    core::Cell operator()(double v) const { return core::Cell::number(format_float(v, false)); }
    core::Cell operator()(bool v) const { return core::Cell::boolean(v); }
    core::Cell operator()(const TdsText& v) const {
      return core::Cell::text_limited(v.text, limits.text);
    }
    core::Cell operator()(const TdsGuid& v) const {
      return core::Cell::text_limited(format_guid(v.bytes), limits.text);
    }
    core::Cell operator()(const TdsBytes& v) const {
      return core::binary_cell(v.bytes, limits.binary_head);
    }
    core::Cell operator()(const TdsDecimal& v) const {
      return core::Cell::number(format_decimal(v.value, v.scale));
    }
    core::Cell operator()(const TdsMoney& v) const {
      return core::Cell::number(format_money(v.scaled));
    }
    core::Cell operator()(const TdsUndecoded& v) const {
      return core::Cell::unsupported(std::string(v.type_name));
    }
    core::Cell operator()(const TdsTemporal& v) const {
      std::optional<std::string> text = format_temporal(v);
      // A date or time that cannot be formatted shows as null, the same as a real NULL.
      if (!text) return core::Cell::null();
      return core::Cell::temporal(std::move(*text), v.kind == TdsTemporal::Kind::datetimeoffset);
    }
  };
  return std::visit(Visitor{limits}, value);
}

}  // namespace zv::engines::sqlserver
