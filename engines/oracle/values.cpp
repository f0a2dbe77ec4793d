/*
 * Turns Oracle column descriptions and fetched values into the column metadata and cells of core.
 * column_type_of maps an Oracle type number to a small code with its parameters, and that code
 * then drives the switches for the type's name, its read limit and the kind of cell. read_cell
 * also checks which alternative the value holds and answers an unsupported cell when it does not
 * suit the code. No state is shared, so the code is the contract between these functions, and a
 * new code needs its case in the switches that must not send it to their default.
 */
#include "engines/oracle/values.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <type_traits>

#include <fmt/format.h>

namespace zv::engines::oracle {

namespace {

// Divides the nanoseconds down to the wanted digits, cutting rather than rounding: 123456000 at
// precision 3 is divided by 1000000 and gives ".123". Precision 0 or above 9 gives neither digits
// nor a point.
std::string fraction(std::uint32_t nanos, std::uint8_t precision) {
  if (precision < 1 || precision > 9) return {};
  std::uint32_t div = 1;
  for (int i = 0; i < 9 - precision; ++i) div *= 10;
  return fmt::format(".{:0{}}", nanos / div, int{precision});
}

// The precision is a minimum width: 3 at precision 2 is "03", while 123 stays "123". Below 2 or
// above 9 nothing is padded.
std::string padded(std::uint64_t v, std::uint8_t precision) {
  if (precision >= 2 && precision <= 9) return fmt::format("{:0{}}", v, int{precision});
  return std::to_string(v);
}

// Widened before the negation, because the lowest int32 value has no positive counterpart in 32
// bits.
std::uint64_t magnitude(std::int32_t v) {
  return static_cast<std::uint64_t>(v < 0 ? -static_cast<std::int64_t>(v) : v);
}

}  // namespace

// Parameters a type does not use stay at their defaults, so two equal types compare equal whatever
// else their ColumnInfo carried.
std::optional<OracleColumnType> column_type_of(const ColumnInfo& c) {
  OracleColumnType t;
  switch (c.oracle_type) {
    case 2001:
      t.code = 0;
      t.size = c.size;
      break;
    case 2002:
      t.code = 1;
      t.size = c.size;
      break;
    case 2003:
      t.code = 2;
      t.size = c.size;
      break;
    case 2004:
      t.code = 3;
      t.size = c.size;
      break;
    case 2005:
      t.code = 4;
      break;
    case 2006:
      t.code = 5;
      t.size = c.size;
      break;
    case 2007:
      t.code = 6;
      break;
    case 2008:
      t.code = 7;
      break;
    case 2009:
      t.code = 27;
      break;
    case 2010:
      t.precision = c.precision;
      // Scale -127 together with a precision marks a FLOAT; with precision 0 it is a plain NUMBER.
      // So precision 126 gives code 9 and precision 0 gives code 8, although both have the same
      // scale.
      if (c.precision != 0 && c.scale == -127) {
        t.code = 9;
      } else {
        t.code = 8;
        t.scale = c.scale;
      }
      break;
    case 2011:
      t.code = 10;
      break;
    case 2012:
      t.code = 11;
      t.fs_precision = c.fs_precision;
      break;
    case 2013:
      t.code = 12;
      t.fs_precision = c.fs_precision;
      break;
    case 2014:
      t.code = 13;
      t.fs_precision = c.fs_precision;
      break;
    case 2015:
      t.code = 14;
      t.lead_precision = c.lead_precision;
      t.fs_precision = c.fs_precision;
      break;
    case 2016:
      t.code = 15;
      t.lead_precision = c.lead_precision;
      break;
    case 2017:
      t.code = 16;
      break;
    case 2018:
      t.code = 17;
      break;
    case 2019:
      t.code = 18;
      break;
    case 2020:
      t.code = 19;
      break;
    case 2021:
      t.code = 20;
      break;
    case 2022:
      t.code = 21;
      break;
    case 2023:
      t.code = 22;
      t.object_schema = c.object_schema;
      t.object_name = c.object_name;
      break;
    case 2024:
      t.code = 23;
      break;
    case 2025:
      t.code = 24;
      break;
    case 2027:
      t.code = 25;
      break;
    case 2032:
      t.code = 26;
      break;
    default:
      // describe_columns then names the column by its type number, and query_text_rows answers its
      // values as absent.
      return std::nullopt;
  }
  return t;
}

std::string display_text(const OracleColumnType& t) {
  switch (t.code) {
    case 0:
      return fmt::format("VARCHAR2({})", t.size);
    case 1:
      return fmt::format("NVARCHAR2({})", t.size);
    case 2:
      return fmt::format("CHAR({})", t.size);
    case 3:
      return fmt::format("NCHAR({})", t.size);
    case 4:
      return "ROWID";
    case 5:
      return fmt::format("RAW({})", t.size);
    case 6:
      return "BINARY_FLOAT";
    case 7:
      return "BINARY_DOUBLE";
    case 8:
      // Precision is tested first, since a NUMBER without one can carry scale -127, which must not
      // show in the name.
      if (t.precision == 0) return "NUMBER";
      if (t.scale == 0) return fmt::format("NUMBER({})", t.precision);
      return fmt::format("NUMBER({},{})", t.precision, t.scale);
    case 9:
      return t.precision == 126 ? std::string("FLOAT") : fmt::format("FLOAT({})", t.precision);
    case 10:
      return "DATE";
    case 11:
      return t.fs_precision == 6 ? std::string("TIMESTAMP")
                                 : fmt::format("TIMESTAMP({})", t.fs_precision);
    case 12:
      return t.fs_precision == 6 ? std::string("TIMESTAMP WITH TIME ZONE")
                                 : fmt::format("TIMESTAMP({}) WITH TIME ZONE", t.fs_precision);
    case 13:
      return t.fs_precision == 6
                 ? std::string("TIMESTAMP WITH LOCAL TIME ZONE")
                 : fmt::format("TIMESTAMP({}) WITH LOCAL TIME ZONE", t.fs_precision);
    case 14:
      // Both precisions must be at their defaults to be left out; 3 and 6 give "INTERVAL DAY(3) TO
      // SECOND(6)".
      if (t.lead_precision == 2 && t.fs_precision == 6) return "INTERVAL DAY TO SECOND";
      return fmt::format("INTERVAL DAY({}) TO SECOND({})", t.lead_precision, t.fs_precision);
    case 15:
      return t.lead_precision == 2 ? std::string("INTERVAL YEAR TO MONTH")
                                   : fmt::format("INTERVAL YEAR({}) TO MONTH", t.lead_precision);
    case 16:
      return "CLOB";
    case 17:
      return "NCLOB";
    case 18:
      return "BLOB";
    case 19:
      return "BFILE";
    case 20:
      return "REF CURSOR";
    case 21:
      return "BOOLEAN";
    case 22:
      return fmt::format("{}.{}", t.object_schema, t.object_name);
    case 23:
      return "LONG";
    case 24:
      return "LONG RAW";
    case 25:
      return "JSON";
    case 26:
      return "XML";
    case 27:
      return "INT64 used internally";
    case 28:
      return "UINT64 used internally";
    default:
      return fmt::format("unknown type code {}", t.code);
  }
}

bool is_numeric(const OracleColumnType& t) {
  return t.code == 6 || t.code == 7 || t.code == 8 || t.code == 9 || t.code == 27 || t.code == 28;
}

std::vector<core::ColumnMeta> describe_columns(const std::vector<ColumnInfo>& columns) {
  std::vector<core::ColumnMeta> out;
  out.reserve(columns.size());
  for (const auto& c : columns) {
    core::ColumnMeta m;
    m.name = c.name;
    if (auto t = column_type_of(c)) {
      m.type_name = display_text(*t);
      m.numeric = is_numeric(*t);
    } else {
      m.type_name = fmt::format("unknown Oracle type number {}", c.oracle_type);
    }
    out.push_back(std::move(m));
  }
  return out;
}

// Only the CLOB, NCLOB and BLOB codes are limited while reading. LONG and LONG RAW get an empty
// limit here and are cut later, in read_cell.
ReadLimit read_limit_for(const OracleColumnType& t, std::optional<std::uint64_t> text_limit,
                         std::optional<std::uint64_t> head_limit) {
  switch (t.code) {
    case 16:
    case 17:
      return {text_limit};
    case 18:
      return {head_limit};
    default:
      return {};
  }
}

std::string timestamp_text(const Timestamp& t, std::uint8_t fs_precision, bool with_offset) {
  std::string out = fmt::format("{}-{:02}-{:02} {:02}:{:02}:{:02}{}", t.year, t.month, t.day,
                                t.hour, t.minute, t.second, fraction(t.nanosecond, fs_precision));
  if (with_offset) {
    // Either part may carry the sign, so 0 hours and -30 minutes still give "-00:30".
    const bool negative = t.tz_hour < 0 || t.tz_minute < 0;
    out += fmt::format(" {}{:02}:{:02}", negative ? '-' : '+', std::abs(int{t.tz_hour}),
                       std::abs(int{t.tz_minute}));
  }
  return out;
}

// One sign stands for the whole interval. It is negative as soon as one field is, and the fields
// are then written as magnitudes: -1 day and -2 hours with both precisions 0 give "-1 02:00:00".
std::string interval_ds_text(const IntervalDS& v, std::uint8_t lead, std::uint8_t fs) {
  const bool negative =
      v.days < 0 || v.hours < 0 || v.minutes < 0 || v.seconds < 0 || v.nanoseconds < 0;
  return fmt::format("{}{} {:02}:{:02}:{:02}{}", negative ? '-' : '+',
                     padded(magnitude(v.days), lead), magnitude(v.hours), magnitude(v.minutes),
                     magnitude(v.seconds),
                     fraction(static_cast<std::uint32_t>(magnitude(v.nanoseconds)), fs));
}

// Signed like the day interval: -1 year and -6 months at lead 2 give "-01-06", and a zero interval
// gets a plus.
std::string interval_ym_text(const IntervalYM& v, std::uint8_t lead) {
  const bool negative = v.years < 0 || v.months < 0;
  return fmt::format("{}{}-{:02}", negative ? '-' : '+', padded(magnitude(v.years), lead),
                     magnitude(v.months));
}

std::string number_text(std::string text) {
  // The index just after a sign, if there is one: 1 for "-.25", which becomes "-0.25". The bound
  // check on the next line covers an empty text and a lone sign.
  const std::size_t at = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
  if (at < text.size() && text[at] == '.') text.insert(at, 1, '0');
  return text;
}

std::string double_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  char buf[64];
  // Without a precision, to_chars writes the fewest digits that read back to d. They fit well
  // within the buffer, so the error code is not looked at.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (s.front() == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  const auto e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e))
    if (c != '.') digits += c;
  int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  // digits d0 d1 d2 ... with the decimal point after d0, shifted by exp.
  const int point = exp + 1;
  // The point falls before, after or inside the digits. 1e-7 has the digit 1 and point -6, so six
  // zeros go in front; 1e21 has point 22, so 21 zeros follow; 1234.5 has digits 12345 and point 4,
  // so they are split after the 4.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

core::Cell read_cell(const Value& value, const OracleColumnType& t,
                     std::optional<std::uint64_t> text_limit,
                     std::optional<std::uint64_t> head_limit) {
  // NULL is settled before the type, so it gives a null cell even in a column whose other values
  // are unsupported.
  if (std::holds_alternative<std::monostate>(value)) return core::Cell::null();
  auto unsupported = [&]() {
    std::optional<std::string> text;
    // Text the client kept for an Unreadable value goes along with the type name; any other
    // mismatch carries none.
    if (const auto* u = std::get_if<Unreadable>(&value)) text = u->text;
    return core::Cell::unsupported(display_text(t), std::move(text));
  };
  const auto* bytes = std::get_if<Bytes>(&value);
  switch (t.code) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
    case 16:
    case 17:
    case 23: {
      if (bytes == nullptr) return unsupported();
      core::Cell c = core::Cell::text_limited(bytes->data, text_limit);
      // A head read short of the whole value is cut even when it fits the limit.
      if (!bytes->whole) std::get<core::Cell::Text>(c.v).truncated = true;
      return c;
    }
    case 14:
      // Intervals are text cells, so text_limit applies to them, unlike the number and temporal
      // cells below.
      if (const auto* v = std::get_if<IntervalDS>(&value))
        return core::Cell::text_limited(interval_ds_text(*v, t.lead_precision, t.fs_precision),
                                        text_limit);
      return unsupported();
    case 15:
      if (const auto* v = std::get_if<IntervalYM>(&value))
        return core::Cell::text_limited(interval_ym_text(*v, t.lead_precision), text_limit);
      return unsupported();
    case 8:
    case 9:
    case 27:
    case 28:
      if (bytes == nullptr) return unsupported();
      return core::Cell::number(number_text(bytes->data));
    case 6:
    case 7:
      if (const auto* d = std::get_if<double>(&value)) return core::Cell::number(double_text(*d));
      return unsupported();
    case 10:
    case 11:
    case 12:
    case 13:
      if (const auto* ts = std::get_if<Timestamp>(&value)) {
        const std::uint8_t fs = t.code == 10 ? 0 : t.fs_precision;
        // The offset is written for codes 12 and 13, but the cell's flag is set for 12 alone.
        return core::Cell::temporal(timestamp_text(*ts, fs, t.code == 12 || t.code == 13),
                                    t.code == 12);
      }
      return unsupported();
    case 21:
      if (const auto* b = std::get_if<bool>(&value)) return core::Cell::boolean(*b);
      return unsupported();
    case 5:
    case 18:
    case 24: {
      if (bytes == nullptr) return unsupported();
      core::Cell c = core::binary_cell(std::string_view(bytes->data), head_limit);
      // binary_cell is given only the bytes that were read, so the length is set from the value
      // itself: 32 bytes read of a 100-byte BLOB report 100. Taking the larger number keeps the
      // length from falling below the data held.
      std::get<core::Cell::Binary>(c.v).length =
          std::max<std::uint64_t>(bytes->length, bytes->data.size());
      return c;
    }
    default:
      // BFILE, REF CURSOR, objects, and the JSON and XMLTYPE documents, which
      // this client does not define.
      return unsupported();
  }
}

}  // namespace zv::engines::oracle
