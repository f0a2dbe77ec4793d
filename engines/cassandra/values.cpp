/*
 * Converts CQL values in both directions between their decoded form and what people read or type.
 * Outgoing, raw result rows are decoded by column type and become display cells, plain text or
 * JSON; the text and JSON renderers call each other, scalars falling to the text side and
 * composites to the JSON side. Incoming, a parameter's text is parsed by its declared type: native
 * types straight from the text, composite types through JSON whose leaves return to the native
 * reader. Parsers report a short Reason, and cql_param_value wraps it with the parameter's
 * position and type. There is no shared mutable state, so calls are independent.
 */
#include "engines/cassandra/values.h"

#include <arpa/inet.h>

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/redact.h"
#include "core/text.h"
#include "engines/cassandra/bigint.h"

namespace zv::engines::cassandra {

namespace json = core::json;
using core::Cell;
using K = CqlValue::Kind;

namespace {

// A CQL date counts days with 1970-01-01 at 2^31, so 2147483649 is 1970-01-02. Rendering subtracts
// this constant and parsing adds it.
constexpr std::int64_t kDateEpoch = std::int64_t{1} << 31;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so that the leap day falls at the end of a year and month lengths
  // follow one formula. January and February therefore belong to the year before. 1970-01-01
  // becomes year 1969, day 306 of that year, and the sum 584388 + 135080 - 719468 gives 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted by 399 first to round down. That
  // keeps yoe within 0 to 399, which the unsigned arithmetic below relies on.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t y;
  unsigned m, d;
};
// Inverse of days_from_civil: it splits the shifted day count into 400-year eras of 146097 days,
// then year, March-based month and day. The last line adds one to the year for January and
// February, undoing the shift made in the other direction.
Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

// The calendar shown: years 0 to 9999, four digits each.
std::optional<std::string> date_text(std::int64_t days) {
  // Both callers fall back to a plain number when this yields nullopt, so an extreme date is still
  // shown in some form.
  if (days < days_from_civil(0, 1, 1) || days > days_from_civil(9999, 12, 31)) return std::nullopt;
  const Civil c = civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02}", c.y, c.m, c.d);
}

std::string hex_of(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    // The cast matters where char is signed: a byte such as 0xff would otherwise shift as a
    // negative number and index outside the table.
    out += kHex[static_cast<std::uint8_t>(c) >> 4];
    out += kHex[static_cast<std::uint8_t>(c) & 15];
  }
  return out;
}

std::string uuid_text(std::string_view b) {
  std::string h = hex_of(b);
  // A value that is not 16 bytes long is shown as undivided hex, since the fixed offsets below
  // need all 32 digits.
  if (h.size() != 32) return h;
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

std::string inet_text(std::string_view b) {
  char buf[INET6_ADDRSTRLEN] = {};
  const int family = b.size() == 4 ? AF_INET : AF_INET6;
  // The length test comes first and short-circuits, so inet_ntop, which reads 4 or 16 bytes
  // according to the family, is not called on a shorter buffer. Other lengths come out as hex.
  if ((b.size() != 4 && b.size() != 16) ||
      inet_ntop(family, b.data(), buf, sizeof buf) == nullptr) {
    return "0x" + hex_of(b);
  }
  return buf;
}

// Beyond the bound a big number shows its bytes: the decimal text would cost
// time quadratic in the length.
std::string varint_text(std::string_view bytes) {
  if (bytes.size() > kMaxBigNumberBytes) return "0x" + hex_of(bytes);
  return twos_complement_to_decimal(bytes);
}

// Expects a non-negative count within a day. 3661000000005 gives 01:01:01.000000005; the fraction
// is always written with nine digits.
std::string time_text(std::int64_t nanos) {
  const std::int64_t secs = nanos / kNanosPerSecond;
  return fmt::format("{:02}:{:02}:{:02}.{:09}", secs / 3600, secs / 60 % 60, secs % 60,
                     nanos % kNanosPerSecond);
}

// Decides between the two JSON shapes of a map. Keys sit at even indexes; a single null or
// non-text key makes the whole map an array of pairs, because JSON member names have to be
// strings. An empty map passes and is written as an object.
bool map_has_text_keys(const CqlValue& v) {
  for (std::size_t i = 0; i < v.items.size(); i += 2) {
    const auto& k = v.items[i];
    if (!k || (k->kind != K::text && k->kind != K::ascii)) return false;
  }
  return true;
}

// JSON has no number form for NaN or the infinities, so these become strings, spelled as
// read_double accepts them.
void write_double(json::Writer& w, double d) {
  if (std::isnan(d)) {
    w.string("NaN");
  } else if (std::isinf(d)) {
    w.string(d > 0 ? "Infinity" : "-Infinity");
  } else {
    w.float64(d);
  }
}

// Recursive writer for one value. Composite kinds are all handled here, which is what ends the
// mutual recursion with cql_value_to_text: that function sends composites here, and the default
// branch sends back scalars only. A new composite kind needs its own case, or the two would call
// each other without end.
void write_json(json::Writer& w, const std::optional<CqlValue>& ov) {
  if (!ov) {
    w.null();
    return;
  }
  const CqlValue& v = *ov;
  switch (v.kind) {
    case K::boolean:
      w.boolean(v.b);
      return;
    case K::counter:
    case K::bigint:
    case K::int_:
    case K::smallint:
    case K::tinyint:
      w.int64(v.i);
      return;
    case K::double_:
    case K::float_:
      write_double(w, v.d);
      return;
    case K::empty:
      w.null();
      return;
    case K::list:
    case K::set:
    case K::vector:
    case K::tuple:
      w.begin_array();
      for (const auto& e : v.items) write_json(w, e);
      w.end_array();
      return;
    case K::udt:
      w.begin_object();
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        w.key(i < v.field_names.size() ? v.field_names[i] : std::string_view());
        write_json(w, v.items[i]);
      }
      w.end_object();
      return;
    case K::map:
      if (map_has_text_keys(v)) {
        w.begin_object();
        // The i + 1 bound steps over a trailing key that has no value. Dereferencing the key
        // unchecked is valid because map_has_text_keys has just confirmed that each one is
        // present.
        for (std::size_t i = 0; i + 1 < v.items.size(); i += 2) {
          w.key(v.items[i]->bytes);
          write_json(w, v.items[i + 1]);
        }
        w.end_object();
      } else {
        w.begin_array();
        for (std::size_t i = 0; i + 1 < v.items.size(); i += 2) {
          w.begin_array();
          write_json(w, v.items[i]);
          write_json(w, v.items[i + 1]);
          w.end_array();
        }
        w.end_array();
      }
      return;
    default:
      // Varint and decimal also end up here and are written as strings, so their digits survive
      // readers that hold JSON numbers as doubles.
      w.string(cql_value_to_text(v));
      return;
  }
}

bool is_composite(K k) {
  return k == K::list || k == K::set || k == K::map || k == K::tuple || k == K::udt ||
         k == K::vector;
}

}  // namespace

// ---- Names ----

std::string cql_type_name(const CqlType& t) {
  // Builds the name recursively from the inside out. The params must already have the right shape:
  // one for list, set and vector, two for map; they are indexed unchecked. Vector and tuple return
  // early and so are not wrapped in frozen, whatever the flag says. A frozen list of int gives
  // frozen<list<int>>.
  std::string inner;
  switch (t.kind) {
    case CqlType::Kind::native:
      return std::string(native_type_name(t.native));
    case CqlType::Kind::list:
      inner = "list<" + cql_type_name(t.params[0]) + ">";
      break;
    case CqlType::Kind::set:
      inner = "set<" + cql_type_name(t.params[0]) + ">";
      break;
    case CqlType::Kind::map:
      inner = "map<" + cql_type_name(t.params[0]) + ", " + cql_type_name(t.params[1]) + ">";
      break;
    case CqlType::Kind::vector:
      return "vector<" + cql_type_name(t.params[0]) + ", " + std::to_string(t.dimension) + ">";
    case CqlType::Kind::tuple: {
      std::string s = "tuple<";
      for (std::size_t i = 0; i < t.params.size(); ++i) {
        if (i > 0) s += ", ";
        s += cql_type_name(t.params[i]);
      }
      return s + ">";
    }
    case CqlType::Kind::udt:
      inner = t.name;
      break;
  }
  return t.frozen ? "frozen<" + inner + ">" : inner;
}

bool is_numeric_cql_type(std::string_view n) {
  // The match is on the entire name, so list<int> does not count as numeric. cql_result_page uses
  // the answer to mark a column.
  for (std::string_view k : {"int", "float", "bigint", "varint", "double", "tinyint", "counter",
                             "decimal", "smallint"}) {
    if (n == k) return true;
  }
  return false;
}

// ---- Renderers ----

std::string cql_float_text(double d) {
  // Writes the shortest digits that read back to the same double, but without an exponent.
  // to_chars supplies scientific form, which is taken apart into digits and a power of ten and
  // laid out again. The 40-byte buffer has room to spare, as the longest such form of a double
  // takes 24 characters.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  char buf[40];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view t(buf, static_cast<std::size_t>(p - buf));
  std::string out;
  if (!t.empty() && t[0] == '-') {
    out += '-';
    t.remove_prefix(1);
  }
  const std::size_t e = t.find('e');
  std::string digits;
  for (char c : t.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  std::string_view es = t.substr(e + 1);
  // from_chars does not accept a leading plus, which scientific output has for exponents of zero
  // and above.
  if (!es.empty() && es[0] == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp10);
  const int n = static_cast<int>(digits.size());
  // Three layouts, by where the decimal point falls. 0.00125 arrives as digits 125 with exponent
  // -3 and gets two zeros after the point. 1500 arrives as 15 with exponent 3 and gets two zeros
  // appended. 1234.5 arrives as 12345 with exponent 3 and is split after four digits.
  if (exp10 < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp10 - 1), '0');
    out += digits;
  } else if (exp10 >= n - 1) {
    out += digits;
    out.append(static_cast<std::size_t>(exp10 - (n - 1)), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(exp10 + 1));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(exp10 + 1));
  }
  return out;
}

// The value is the unscaled integer times ten to the power of minus scale. The sign is taken off
// first so that padding and the position of the point are worked out on digits alone.
std::string cql_decimal_text(std::string_view unscaled, std::int32_t scale) {
  std::string digits = twos_complement_to_decimal(unscaled);
  std::string sign;
  if (!digits.empty() && digits[0] == '-') {
    sign = "-";
    digits.erase(0, 1);
  }
  // Widened to 64 bits so that negating the smallest 32-bit scale does not overflow.
  const std::int64_t s = scale;
  const auto n = static_cast<std::int64_t>(digits.size());
  if (s <= 0) {
    // A scale far below zero would write billions of zeros: past a bound
    // the exponent form says the same.
    if (-s > static_cast<std::int64_t>(kMaxBigNumberBytes))
      return fmt::format("{}{}E{}", sign, digits, -s);
    return sign + digits + std::string(static_cast<std::size_t>(-s), '0');
  }
  // Same bound for a large positive scale, measured by the zeros that would have to be inserted
  // rather than by the scale itself.
  if (s - n > static_cast<std::int64_t>(kMaxBigNumberBytes))
    return fmt::format("{}{}E-{}", sign, digits, s);
  // Pads so that at least one digit stays before the point. Digits 5 with scale 3 get three zeros,
  // giving 0005, and the split after the first character yields 0.005. Digits 12345 with scale 2
  // need no padding and yield 123.45.
  if (s >= n) digits.insert(0, static_cast<std::size_t>(s - n + 1), '0');
  const std::size_t point = digits.size() - static_cast<std::size_t>(s);
  return sign + digits.substr(0, point) + "." + digits.substr(point);
}

// One leading minus stands for the whole duration, so the three parts are expected to share a
// sign. Zero parts are left out: 14 months, 3 days and 5400000000000 ns give 1y2mo3d1h30m. All
// zero needs its own answer, as nothing would be written otherwise.
std::string cql_duration_text(std::int32_t months, std::int32_t days, std::int64_t nanos) {
  if (months == 0 && days == 0 && nanos == 0) return "0s";
  std::string out = (months < 0 || days < 0 || nanos < 0) ? "-" : "";
  // Magnitudes are computed by unsigned subtraction because negating the smallest signed value
  // would overflow.
  const std::uint64_t m =
      months < 0 ? 0 - static_cast<std::uint64_t>(months) : static_cast<std::uint64_t>(months);
  const std::uint64_t d =
      days < 0 ? 0 - static_cast<std::uint64_t>(days) : static_cast<std::uint64_t>(days);
  std::uint64_t ns =
      nanos < 0 ? 0 - static_cast<std::uint64_t>(nanos) : static_cast<std::uint64_t>(nanos);
  auto part = [&](std::uint64_t v, std::string_view unit) {
    if (v != 0) out += fmt::format("{}{}", v, unit);
  };
  part(m / 12, "y");
  part(m % 12, "mo");
  part(d, "d");
  const std::pair<std::uint64_t, std::string_view> units[] = {
      {3'600'000'000'000ull, "h"}, {60'000'000'000ull, "m"}, {1'000'000'000ull, "s"},
      {1'000'000ull, "ms"},        {1'000ull, "us"},         {1ull, "ns"},
  };
  // Units run from largest to smallest, each taking what the previous one left over; another order
  // would give wrong counts.
  for (const auto& [size, unit] : units) {
    part(ns / size, unit);
    ns %= size;
  }
  return out;
}

// Division truncates toward zero, so times before 1970 are corrected to round down, once for the
// milliseconds and once for the day. For -1 the first step gives second -1 and 999 ms, the second
// gives day -1 and second 86399, hence 1969-12-31T23:59:59.999Z. Outside the years date_text
// shows, the raw millisecond count is returned.
std::string cql_timestamp_text(std::int64_t millis) {
  std::int64_t secs = millis / 1000;
  std::int64_t ms = millis % 1000;
  if (ms < 0) {
    ms += 1000;
    secs -= 1;
  }
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  auto date = date_text(days);
  if (!date) return std::to_string(millis);
  return fmt::format("{}T{:02}:{:02}:{:02}.{:03}Z", *date, rem / 3600, rem / 60 % 60, rem % 60, ms);
}

std::string cql_value_to_text(const CqlValue& v) {
  switch (v.kind) {
    case K::ascii:
    case K::text:
      return v.bytes;
    case K::boolean:
      return v.b ? "true" : "false";
    case K::blob:
      return "0x" + hex_of(v.bytes);
    case K::counter:
    case K::bigint:
    case K::int_:
    case K::smallint:
    case K::tinyint:
      return std::to_string(v.i);
    case K::varint:
      return varint_text(v.bytes);
    case K::decimal:
      if (v.bytes.size() > kMaxBigNumberBytes) return "0x" + hex_of(v.bytes);
      return cql_decimal_text(v.bytes, static_cast<std::int32_t>(v.i));
    case K::double_:
    case K::float_:
      return cql_float_text(v.d);
    case K::date: {
      // The fallback number is the signed distance in days from 1970-01-01, not the unsigned
      // number held in the value.
      const std::int64_t offset = v.i - kDateEpoch;
      return date_text(offset).value_or(std::to_string(offset));
    }
    case K::time:
      return time_text(v.i);
    case K::timestamp:
      return cql_timestamp_text(v.i);
    case K::duration:
      return cql_duration_text(v.months, v.days, v.i);
    case K::inet:
      return inet_text(v.bytes);
    case K::uuid:
    case K::timeuuid:
      return uuid_text(v.bytes);
    case K::empty:
      return "";
    // Reached by the composite kinds alone, which write_json handles without coming back here for
    // the composite itself.
    default:
      return cql_value_json_text(v);
  }
}

std::string cql_value_json_text(const CqlValue& v) {
  std::string out;
  json::Writer w(out);
  // The argument is wrapped in a temporary optional, which copies the value once at the top;
  // nested items are optionals already and are passed by reference.
  write_json(w, v);
  return out;
}

json::Value cql_value_to_json(const CqlValue& v) {
  // Goes through the text so that the JSON tree and the JSON text cannot differ in shape. If the
  // parse fails the result is a JSON null.
  auto parsed = json::parse(cql_value_json_text(v));
  return parsed ? std::move(*parsed) : json::Value::null();
}

// Chooses the display cell for one value. A missing value and the empty kind both become a null
// cell. text_limit applies to text and JSON cells, binary_head to blobs.
Cell cql_value_to_cell(const std::optional<CqlValue>& ov, std::size_t text_limit,
                       std::size_t binary_head) {
  if (!ov || ov->kind == K::empty) return Cell::null();
  const CqlValue& v = *ov;
  switch (v.kind) {
    case K::ascii:
    case K::text:
      return Cell::text_limited(v.bytes, text_limit);
    case K::boolean:
      return Cell::boolean(v.b);
    case K::blob:
      return core::binary_cell(std::string_view(v.bytes), binary_head);
    case K::varint:
    case K::decimal:
      // Over the size bound the cell is marked unsupported, whereas the text and JSON paths show
      // hex: a number cell should not carry a hex string.
      if (v.bytes.size() > kMaxBigNumberBytes)
        return Cell::unsupported(v.kind == K::varint ? "varint" : "decimal");
      return Cell::number(cql_value_to_text(v));
    case K::counter:
    case K::bigint:
    case K::int_:
    case K::smallint:
    case K::tinyint:
    case K::double_:
    case K::float_:
      return Cell::number(cql_value_to_text(v));
    case K::date:
    case K::time:
      return Cell::temporal(cql_value_to_text(v), false);
    case K::timestamp:
      return Cell::temporal(cql_timestamp_text(v.i), true);
    default:
      // The kinds left over are the composites, shown as JSON, and duration, inet, uuid and
      // timeuuid, shown as text.
      if (is_composite(v.kind)) return Cell::json_limited(cql_value_json_text(v), text_limit);
      return Cell::text_limited(cql_value_to_text(v), text_limit);
  }
}

// Turns a raw result into a page of cells. A null rows pointer is not an error: the page then has
// the warnings and no columns. One value that fails to decode fails the whole page, so no partly
// filled page is returned.
core::Result<CqlPage> cql_result_page(const RowsResult* rows,
                                      const std::vector<std::string>& warnings,
                                      std::size_t text_limit, std::size_t binary_head) {
  CqlPage page;
  page.warnings = warnings;
  if (rows == nullptr) return page;
  for (const auto& c : rows->metadata.columns) {
    std::string name = cql_type_name(c.type);
    // Must be computed before the next statement, which moves the name away.
    const bool numeric = is_numeric_cql_type(name);
    page.columns.push_back(core::ColumnMeta{c.name, std::move(name), numeric});
  }
  page.rows.reserve(rows->rows.size());
  for (const auto& raw : rows->rows) {
    core::Row row;
    row.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (!raw[i]) {
        row.push_back(Cell::null());
        continue;
      }
      // Columns and row values are separate vectors, so this check is what keeps the index into
      // the column metadata valid when a value is present.
      if (i >= rows->metadata.columns.size()) {
        return core::Error::internal(
            "Could not read the result: a row has more values than columns");
      }
      auto v = decode_value(rows->metadata.columns[i].type, *raw[i]);
      if (!v)
        return core::Error::internal(
            core::redact_secrets("Could not read the result: " + v.error()));
      row.push_back(cql_value_to_cell(*v, text_limit, binary_head));
    }
    page.rows.push_back(std::move(row));
  }
  return page;
}

// Walks the rows as cql_result_page does, with the same error handling, but keeps typed values and
// applies no display limits. Here a null pointer gives an empty list.
core::Result<std::vector<std::vector<std::optional<CqlValue>>>> cql_result_rows(
    const RowsResult* rows) {
  std::vector<std::vector<std::optional<CqlValue>>> out;
  if (rows == nullptr) return out;
  for (const auto& raw : rows->rows) {
    std::vector<std::optional<CqlValue>> row;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (!raw[i]) {
        row.emplace_back();
        continue;
      }
      if (i >= rows->metadata.columns.size()) {
        return core::Error::internal(
            "Could not read the result: a row has more values than columns");
      }
      auto v = decode_value(rows->metadata.columns[i].type, *raw[i]);
      if (!v)
        return core::Error::internal(
            core::redact_secrets("Could not read the result: " + v.error()));
      row.emplace_back(std::move(*v));
    }
    out.push_back(std::move(row));
  }
  return out;
}

// Wraps a message as a one-row, one-column result, so that a command without rows can be shown
// like a query. start must be taken before the work begins, as the duration runs from it to this
// call.
core::QueryResult single_text_result(std::string_view command, std::string_view message,
                                     std::chrono::steady_clock::time_point start) {
  core::QueryResult r;
  r.columns.push_back(core::ColumnMeta{"result", "text", false});
  r.rows.push_back(core::Row{Cell::text_limited(message, core::kPageTextLimit)});
  r.command = std::string(command);
  r.duration_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now() - start)
                                                 .count());
  return r;
}

// ---- Parameters ----

namespace {

// Callers pass the text as it was entered, not the trimmed form, so the message quotes what the
// user wrote; message_excerpt is applied to it before it is put in.
std::unexpected<Reason> refuse(std::string_view text, std::string_view what) {
  return std::unexpected(fmt::format("`{}` is not {}", core::message_excerpt(text), what));
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool all_digits(std::string_view s) {
  // Refusing the empty string is relied upon: it is how a lone sign, or an exponent marker with
  // nothing after it, is turned down.
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// An optional ASCII sign and decimal digits, within [lo, hi].
std::optional<std::int64_t> read_integer(std::string_view s, std::int64_t lo, std::int64_t hi) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (!all_digits(s)) return std::nullopt;
  // Reads the magnitude as unsigned, because that of INT64_MIN does not fit in a signed 64-bit
  // integer.
  std::uint64_t mag = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  // The lower limit is formed as -(lo + 1) + 1 so that lo itself is never negated. With lo = -128
  // this gives 127 + 1 = 128, so -128 passes and -129 is refused.
  const std::uint64_t limit =
      negative ? static_cast<std::uint64_t>(-(lo + 1)) + 1 : static_cast<std::uint64_t>(hi);
  if (mag > limit) return std::nullopt;
  return negative ? static_cast<std::int64_t>(0 - mag) : static_cast<std::int64_t>(mag);
}

// [+-]? digits* (. digits*)? ([eE][+-]?digits+)? with a digit in the mantissa.
bool is_float_text(std::string_view s) {
  // Checks the grammar before from_chars runs, as that function would also take words such as inf
  // and would stop quietly at the first odd character. Accepted are .5, 5. and 1e5; a lone point,
  // e5 and 1e are not.
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool digit = false;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, digit = true;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, digit = true;
  }
  if (!digit) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!all_digits(s.substr(i))) return false;
    return true;
  }
  return i == s.size();
}

std::optional<double> read_double(std::string_view s) {
  if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (s == "Infinity") return std::numeric_limits<double>::infinity();
  if (s == "-Infinity") return -std::numeric_limits<double>::infinity();
  if (!is_float_text(s)) return std::nullopt;
  if (s[0] == '+') s.remove_prefix(1);
  double d = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  // from_chars reports the same error for too small and too large and leaves d unchanged, so the
  // text is read again as long double to tell them apart. 1e-400 ends as zero, keeping its sign,
  // and 1e400 is refused.
  if (ec == std::errc::result_out_of_range) {
    // Too small rounds to zero; too large is refused.
    long double ld = 0;
    auto [p2, ec2] = std::from_chars(s.data(), s.data() + s.size(), ld);
    if ((ec2 == std::errc() && std::fabs(ld) < 1) ||
        (ec2 == std::errc::result_out_of_range && s.find("e-") != std::string_view::npos)) {
      return s[0] == '-' ? -0.0 : 0.0;
    }
    return std::nullopt;
  }
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> read_hex(std::string_view s) {
  // Needs two digits per byte; an empty string is valid and gives zero bytes. The pair 4f becomes
  // 4 * 16 + 15 = 79.
  if (s.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(s.size() / 2);
  for (std::size_t i = 0; i < s.size(); i += 2) {
    int hi = hex_digit(s[i]), lo = hex_digit(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

std::optional<std::string> read_uuid(std::string_view s) {
  // Accepts 32 bare digits or the 36-character dashed form, either of them after a urn:uuid:
  // prefix in all lower or all upper case. Braces are allowed around the dashed form only, and not
  // together with the prefix.
  if (s.size() > 9 && (s.substr(0, 9) == "urn:uuid:" || s.substr(0, 9) == "URN:UUID:")) {
    s.remove_prefix(9);
  } else if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
    s = s.substr(1, s.size() - 2);
    if (s.size() != 36) return std::nullopt;
  }
  std::string hex;
  if (s.size() == 32) {
    hex = std::string(s);
  } else if (s.size() == 36) {
    for (std::size_t i = 0; i < 36; ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      // Dashes must stand at exactly these four positions and nowhere else, so a misplaced one is
      // refused here and other stray characters by read_hex.
      if (dash != (s[i] == '-')) return std::nullopt;
      if (!dash) hex += s[i];
    }
  } else {
    return std::nullopt;
  }
  return read_hex(hex);
}

// Fixed-width decimal fields of the date and time forms.
struct Cursor {
  std::string_view s;
  std::size_t i = 0;
  bool done() const { return i == s.size(); }
  bool eat(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  std::optional<std::int64_t> digits(std::size_t min, std::size_t max) {
    std::size_t start = i;
    std::int64_t v = 0;
    // Stops at max digits and leaves the rest for the next check to refuse. Callers ask for nine
    // digits at most, so the sum stays far within 64 bits.
    while (i < s.size() && i - start < max && s[i] >= '0' && s[i] <= '9')
      v = v * 10 + (s[i++] - '0');
    if (i - start < min) return std::nullopt;
    return v;
  }
};

// %Y-%m-%d into days since 1970-01-01.
std::optional<std::int64_t> read_date(Cursor& c) {
  // Takes a year of one to nine digits with an optional sign and leaves the cursor just after the
  // day. The caller decides whether more text may follow.
  bool negative = c.eat('-');
  if (!negative) c.eat('+');
  auto y = c.digits(1, 9);
  if (!y || !c.eat('-')) return std::nullopt;
  auto m = c.digits(1, 2);
  if (!m || !c.eat('-')) return std::nullopt;
  auto d = c.digits(1, 2);
  if (!d || *m < 1 || *m > 12 || *d < 1) return std::nullopt;
  const std::int64_t year = negative ? -*y : *y;
  static constexpr unsigned kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The table holds 29 for February, so a separate test refuses that day outside leap years:
  // 2000-02-29 passes, 1900-02-29 does not.
  if (*d > kDays[*m - 1] || (*m == 2 && *d == 29 && !leap)) return std::nullopt;
  return days_from_civil(year, static_cast<unsigned>(*m), static_cast<unsigned>(*d));
}

// %H:%M, then :%S%.f when `seconds` allows it: nanoseconds since midnight.
std::optional<std::int64_t> read_clock(Cursor& c, bool seconds_required, bool seconds_allowed) {
  auto h = c.digits(1, 2);
  if (!h || *h > 23 || !c.eat(':')) return std::nullopt;
  auto m = c.digits(1, 2);
  if (!m || *m > 59) return std::nullopt;
  std::int64_t nanos = (*h * 3600 + *m * 60) * kNanosPerSecond;
  if (seconds_allowed && c.eat(':')) {
    auto s = c.digits(1, 2);
    // A second of 60 is let through; in a timestamp 23:59:60 then lands on 00:00:00 of the next
    // day.
    if (!s || *s > 60) return std::nullopt;
    nanos += *s * kNanosPerSecond;
    if (c.eat('.')) {
      std::size_t start = c.i;
      std::int64_t frac = 0;
      std::size_t n = 0;
      while (!c.done() && c.s[c.i] >= '0' && c.s[c.i] <= '9') {
        // Keeps nine fraction digits and drops further ones without rounding, though they are
        // still consumed. Shorter fractions are scaled up below: .5 is read as 5 and multiplied up
        // to 500000000 ns.
        if (n < 9) frac = frac * 10 + (c.s[c.i] - '0'), ++n;
        ++c.i;
      }
      if (c.i == start) return std::nullopt;
      while (n < 9) frac *= 10, ++n;
      nanos += frac;
    }
  } else if (seconds_required) {
    return std::nullopt;
  }
  return nanos;
}

// +HH, +HHMM or +HH:MM (minutes optional when `minutes_optional`), in seconds.
std::optional<std::int64_t> read_offset(Cursor& c, bool minutes_optional) {
  int sign = 0;
  if (c.eat('+'))
    sign = 1;
  else if (c.eat('-'))
    sign = -1;
  if (sign == 0) return std::nullopt;
  auto h = c.digits(2, 2);
  if (!h || *h > 23) return std::nullopt;
  std::int64_t mins = 0;
  const bool colon = c.eat(':');
  // A colon commits to minutes, so +05: is refused even where minutes are optional. +0530 gives 5
  // * 3600 + 30 * 60 = 19800 seconds, and -03:30 gives -12600.
  if (!c.done() || colon) {
    auto m = c.digits(2, 2);
    if (!m || *m > 59) return std::nullopt;
    mins = *m;
  } else if (!minutes_optional) {
    return std::nullopt;
  }
  return sign * (*h * 3600 + mins * 60);
}

std::optional<std::int64_t> millis_of(std::int64_t days, std::int64_t nanos,
                                      std::int64_t offset_secs) {
  // Days are bounded by the nine-digit year, so this cannot overflow.
  const long double ms =
      static_cast<long double>(days) * 86'400'000 + nanos / 1'000'000 - offset_secs * 1000;
  // Tested in floating point before the integer sum is formed. Year 999999999 is about 3.65e11
  // days, or 3.2e19 ms, beyond the 9.2e18 a 64-bit integer can hold. The offset is subtracted
  // because the clock reading is local: 01:00 at +01:00 is midnight UTC.
  if (ms < static_cast<long double>(INT64_MIN) || ms > static_cast<long double>(INT64_MAX))
    return std::nullopt;
  return days * 86'400'000 + nanos / 1'000'000 - offset_secs * 1000;
}

std::optional<std::int64_t> read_timestamp(std::string_view s) {
  // Plain integers come first, so 2026 means 2026 milliseconds after the epoch and not a year. The
  // forms after it go from strict to loose, each with its own cursor, and a form that does not fit
  // to the end falls through to the next.
  if (auto ms = read_integer(s, INT64_MIN, INT64_MAX)) return ms;
  {  // RFC 3339
    Cursor c{s};
    auto days = read_date(c);
    if (days && (c.eat('T') || c.eat('t') || c.eat(' '))) {
      auto nanos = read_clock(c, true, true);
      if (nanos) {
        std::optional<std::int64_t> off;
        if (c.eat('Z') || c.eat('z')) {
          // Peeks for exactly six remaining characters with a colon, such as +02:00. Offsets in
          // another style, like +0000, are left to the next block.
          off = 0;
        } else if (c.i < s.size() && (s[c.i] == '+' || s[c.i] == '-') && s.size() - c.i == 6 &&
                   s[c.i + 3] == ':') {
          off = read_offset(c, false);
        }
        if (off && c.done()) return millis_of(*days, *nanos, *off);
      }
    }
  }
  // The copy lets one set of rules serve both separators. It must outlive the cursors and the view
  // below, which point into it.
  std::string spaced(s);
  for (char& ch : spaced) {
    if (ch == 'T') ch = ' ';
  }
  {  // with an offset
    Cursor c{spaced};
    auto days = read_date(c);
    if (days && c.eat(' ')) {
      auto nanos = read_clock(c, false, true);
      if (nanos) {
        // Seconds and offset minutes may be missing in this form, so 2026-10-14 09:59+02 is
        // accepted.
        auto off = read_offset(c, true);
        if (off && c.done()) return millis_of(*days, *nanos, *off);
      }
    }
  }
  // Last form: no offset, taken as UTC, with an optional Z. A date alone means midnight.
  std::string_view plain = spaced;
  if (!plain.empty() && plain.back() == 'Z') plain.remove_suffix(1);
  {
    Cursor c{plain};
    auto days = read_date(c);
    if (days && c.done()) return millis_of(*days, 0, 0);
    if (days && c.eat(' ')) {
      auto nanos = read_clock(c, false, true);
      if (nanos && c.done()) return millis_of(*days, *nanos, 0);
    }
  }
  return std::nullopt;
}

// Reads number and unit pairs in whatever order, adding repeats together, into the three separate
// counts CQL keeps. 1y2mo gives 14 months, 1w3d gives 10 days and 1h30m gives 5400000000000 ns. s
// is the trimmed text; raw serves the messages.
std::expected<CqlValue, Reason> read_duration(std::string_view raw, std::string_view s) {
  static constexpr std::string_view kWhat = "a duration (e.g. 1h30m)";
  if (s.empty()) return refuse(raw, kWhat);
  std::int64_t sign = 1;
  if (s[0] == '-') {
    sign = -1;
    s.remove_prefix(1);
    if (s.empty()) return refuse(raw, kWhat);
  }
  std::int64_t months = 0, days = 0, nanos = 0;
  // Returns false when the product or the running sum overflows, and the input is then refused.
  auto add = [](std::int64_t& sum, std::int64_t n, std::int64_t unit) {
    std::int64_t part = 0;
    return !__builtin_mul_overflow(n, unit, &part) && !__builtin_add_overflow(sum, part, &sum);
  };
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return refuse(raw, kWhat);
    std::int64_t n = 0;
    auto [p, ec] = std::from_chars(s.data() + start, s.data() + i, n);
    if (ec != std::errc()) return refuse(raw, kWhat);
    std::string unit;
    // Takes the whole run of letters before comparing, so mo is not mistaken for m. Letters are
    // lowered, hence 1H equals 1h and an upper-case M still means minutes. The two-byte UTF-8
    // micro sign is accepted as part of a unit.
    while (i < s.size()) {
      const char c = s[i];
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
        unit += static_cast<char>(c | 0x20);
        ++i;
      } else if (c == '\xC2' && i + 1 < s.size() && s[i + 1] == '\xB5') {
        unit += "\xC2\xB5";
        i += 2;
      } else {
        break;
      }
    }
    bool ok = true;
    if (unit == "y")
      ok = add(months, n, 12);
    else if (unit == "mo")
      ok = add(months, n, 1);
    else if (unit == "w")
      ok = add(days, n, 7);
    else if (unit == "d")
      ok = add(days, n, 1);
    else if (unit == "h")
      ok = add(nanos, n, 3'600'000'000'000);
    else if (unit == "m")
      ok = add(nanos, n, 60'000'000'000);
    else if (unit == "s")
      ok = add(nanos, n, 1'000'000'000);
    else if (unit == "ms")
      ok = add(nanos, n, 1'000'000);
    else if (unit == "us" || unit == "\xC2\xB5s")
      ok = add(nanos, n, 1'000);
    else if (unit == "ns")
      ok = add(nanos, n, 1);
    else
      return refuse(raw, kWhat);
    if (!ok) return refuse(raw, kWhat);
  }
  // The sign is applied at the end. The sums are between zero and INT64_MAX, so negating them
  // cannot overflow.
  months *= sign;
  days *= sign;
  nanos *= sign;
  if (months < INT32_MIN || months > INT32_MAX || days < INT32_MIN || days > INT32_MAX)
    return refuse(raw, kWhat);
  CqlValue v = CqlValue::integer(K::duration, nanos);
  v.months = static_cast<std::int32_t>(months);
  v.days = static_cast<std::int32_t>(days);
  return v;
}

// Removes the point and records its position as the scale. In 12.345e1 the digits are 12345 and
// the scale is 3 - 1 = 2, which stands for 123.45. Trailing zeros count: 1.50 is kept as 150 with
// scale 2.
std::expected<CqlValue, Reason> read_decimal(std::string_view raw, std::string_view s) {
  static constexpr std::string_view kWhat = "a decimal number";
  std::string_view mantissa = s;
  std::int64_t exponent = 0;
  if (auto e = s.find_first_of("eE"); e != std::string_view::npos) {
    mantissa = s.substr(0, e);
    auto ex = read_integer(s.substr(e + 1), INT32_MIN, INT32_MAX);
    if (!ex) return refuse(raw, kWhat);
    exponent = *ex;
  }
  std::string_view int_part = mantissa, frac;
  if (auto dot = mantissa.find('.'); dot != std::string_view::npos) {
    int_part = mantissa.substr(0, dot);
    frac = mantissa.substr(dot + 1);
  }
  std::string joined = std::string(int_part) + std::string(frac);
  std::string_view digits = joined;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  // The fraction is checked separately because, with nothing before the point, a sign inside it
  // would pass as the leading one: .+5 joins to +5. Either side may be empty, but not both.
  if (!all_digits(digits) || (!frac.empty() && !all_digits(frac))) return refuse(raw, kWhat);
  if (digits.size() > 2 * kMaxBigNumberBytes) return refuse(raw, kWhat);
  const std::int64_t scale = static_cast<std::int64_t>(frac.size()) - exponent;
  // The scale is narrowed to 32 bits when the value is rendered, so it has to fit here.
  if (scale < INT32_MIN || scale > INT32_MAX) return refuse(raw, kWhat);
  auto unscaled = decimal_to_twos_complement(joined);
  if (!unscaled) return refuse(raw, kWhat);
  CqlValue v = CqlValue::of_bytes(K::decimal, std::move(*unscaled));
  v.i = scale;
  return v;
}

}  // namespace

std::expected<CqlValue, Reason> cql_native_from_text(std::string_view raw, NativeType type) {
  // text and ascii return before the trim below, so surrounding spaces stay part of the value.
  if (type == NativeType::text) return CqlValue::text(std::string(raw));
  if (type == NativeType::ascii) {
    for (char c : raw) {
      if (static_cast<unsigned char>(c) >= 0x80) {
        return std::unexpected(Reason("ascii values cannot contain non-ASCII characters"));
      }
    }
    return CqlValue::of_bytes(K::ascii, std::string(raw));
  }
  const std::string_view s = trim(raw);
  const K kind = value_kind_of(type);
  auto integer = [&](std::int64_t lo, std::int64_t hi,
                     std::string_view what) -> std::expected<CqlValue, Reason> {
    auto v = read_integer(s, lo, hi);
    if (!v) return refuse(raw, what);
    return CqlValue::integer(kind, *v);
  };
  switch (type) {
    case NativeType::boolean: {
      std::string lower;
      for (char c : s) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c | 0x20 : c);
      CqlValue v;
      v.kind = K::boolean;
      if (lower == "true" || lower == "yes" || lower == "t" || lower == "y" || lower == "1") {
        v.b = true;
      } else if (lower == "false" || lower == "no" || lower == "f" || lower == "n" ||
                 lower == "0") {
        v.b = false;
      } else {
        return refuse(raw, "a boolean");
      }
      return v;
    }
    case NativeType::blob: {
      // The 0x prefix is optional, and nothing after it means a blob of zero bytes.
      std::string_view h = s;
      if (h.size() >= 2 && h[0] == '0' && (h[1] == 'x' || h[1] == 'X')) h.remove_prefix(2);
      auto b = read_hex(h);
      if (!b) return refuse(raw, "hex bytes (0x…)");
      return CqlValue::of_bytes(K::blob, std::move(*b));
    }
    case NativeType::counter:
      return integer(INT64_MIN, INT64_MAX, "a counter value");
    case NativeType::bigint:
      return integer(INT64_MIN, INT64_MAX, "a bigint");
    case NativeType::int_:
      return integer(INT32_MIN, INT32_MAX, "an int");
    case NativeType::smallint:
      return integer(INT16_MIN, INT16_MAX, "a smallint");
    case NativeType::tinyint:
      return integer(INT8_MIN, INT8_MAX, "a tinyint");
    case NativeType::varint: {
      std::string digits;
      std::string_view body = s;
      if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        digits += body[0];
        body.remove_prefix(1);
      }
      // Underscores may separate digits, as in 1_000, but not begin or end the number. The length
      // bound below is applied before the conversion to binary.
      if (body.empty() || body.front() == '_' || body.back() == '_')
        return refuse(raw, "a whole number");
      for (char c : body) {
        if (c != '_') digits += c;
      }
      if (digits.size() > 2 * kMaxBigNumberBytes) return refuse(raw, "a whole number");
      auto b = decimal_to_twos_complement(digits);
      if (!b) return refuse(raw, "a whole number");
      return CqlValue::of_bytes(K::varint, std::move(*b));
    }
    case NativeType::decimal:
      return read_decimal(raw, s);
    case NativeType::double_:
    case NativeType::float_: {
      auto d = read_double(s);
      if (!d) return refuse(raw, "a number");
      return CqlValue::floating(
          kind, type == NativeType::float_ ? static_cast<double>(static_cast<float>(*d)) : *d);
    }
    case NativeType::date: {
      Cursor c{s};
      auto days = read_date(c);
      if (!days || !c.done()) return refuse(raw, "a date (YYYY-MM-DD)");
      // Keeps the shifted result within 0 to 2^32 - 1, the range of an unsigned 32-bit day number.
      if (*days < INT32_MIN || *days > INT32_MAX) return refuse(raw, "a supported date");
      return CqlValue::integer(K::date, *days + kDateEpoch);
    }
    case NativeType::time: {
      Cursor c{s};
      auto nanos = read_clock(c, false, true);
      if (!nanos || !c.done()) return refuse(raw, "a time (HH:MM:SS.fff)");
      return CqlValue::integer(K::time, *nanos);
    }
    case NativeType::timestamp: {
      auto ms = read_timestamp(s);
      if (!ms)
        return refuse(raw, "a timestamp (2026-10-14 09:59:12+0000, RFC 3339 or milliseconds)");
      return CqlValue::integer(K::timestamp, *ms);
    }
    case NativeType::duration:
      return read_duration(raw, s);
    case NativeType::inet: {
      unsigned char buf[16];
      // inet_pton needs a terminated string and s is a view, so it is copied. The 16-byte buffer
      // fits either family; IPv4 fills the first four bytes.
      std::string z(s);
      if (inet_pton(AF_INET, z.c_str(), buf) == 1)
        return CqlValue::of_bytes(K::inet, std::string(reinterpret_cast<char*>(buf), 4));
      if (inet_pton(AF_INET6, z.c_str(), buf) == 1)
        return CqlValue::of_bytes(K::inet, std::string(reinterpret_cast<char*>(buf), 16));
      return refuse(raw, "an IP address");
    }
    case NativeType::uuid:
    case NativeType::timeuuid: {
      auto b = read_uuid(s);
      if (!b) return refuse(raw, "a UUID");
      // The version is the high half of byte 6, the first digit of the third group: a group 11d1
      // gives 0x11 >> 4 = 1.
      if (type == NativeType::timeuuid && (static_cast<std::uint8_t>((*b)[6]) >> 4) != 1) {
        return std::unexpected(Reason("a timeuuid must be a version 1 UUID"));
      }
      return CqlValue::of_bytes(kind, std::move(*b));
    }
    case NativeType::text:
    case NativeType::ascii:
      break;
  }
  return refuse(raw, native_type_name(type));
}

std::expected<CqlValue, Reason> cql_param_element(const json::Value& j, const CqlType& type) {
  // Tuple and udt callers deal with null before they come here, because their members may be null.
  if (j.is_null()) return std::unexpected(Reason("collections cannot hold null"));
  if (!type.is_native()) return cql_value_from_json(j, type);
  if (j.is_string()) return cql_native_from_text(j.as_string(), type.native);
  // Numbers and booleans go back to text so that one set of native parsers applies to both
  // spellings: 5 and "5" give the same int.
  return cql_native_from_text(json::to_string(j), type.native);
}

// The array form exists for keys that a JSON member name cannot express, such as a list or a
// tuple.
std::expected<std::pair<CqlValue, CqlValue>, Reason> map_entry_from_pair(const json::Value& pair,
                                                                         const CqlType& key,
                                                                         const CqlType& value) {
  if (!pair.is_array() || pair.items().size() != 2)
    return std::unexpected(Reason("map entries are [key, value] pairs"));
  auto k = cql_param_element(pair.items()[0], key);
  if (!k) return std::unexpected(k.error());
  auto v = cql_param_element(pair.items()[1], value);
  if (!v) return std::unexpected(v.error());
  return std::pair(std::move(*k), std::move(*v));
}

std::expected<std::pair<CqlValue, CqlValue>, Reason> map_entry_from_member(
    std::string_view name, const json::Value& value, const CqlType& key_type,
    const CqlType& value_type) {
  // The member name is wrapped as a JSON string and parsed by the key type, so {"1": "a"} works
  // for a map from int to text. A composite key is refused in this form, as a string is neither
  // the array nor the object it needs.
  auto k = cql_param_element(json::Value::string(std::string(name)), key_type);
  if (!k) return std::unexpected(k.error());
  auto v = cql_param_element(value, value_type);
  if (!v) return std::unexpected(v.error());
  return std::pair(std::move(*k), std::move(*v));
}

std::expected<CqlValue, Reason> cql_value_from_json(const json::Value& j, const CqlType& type) {
  CqlValue out;
  switch (type.kind) {
    case CqlType::Kind::native:
      return cql_param_element(j, type);
    case CqlType::Kind::list:
    case CqlType::Kind::set:
    case CqlType::Kind::vector: {
      if (!j.is_array()) return std::unexpected(Reason("expected a JSON array"));
      if (type.kind == CqlType::Kind::vector && j.items().size() != type.dimension) {
        return std::unexpected(fmt::format("expected {} values", type.dimension));
      }
      out.kind = type.kind == CqlType::Kind::list  ? K::list
                 : type.kind == CqlType::Kind::set ? K::set
                                                   : K::vector;
      // Elements are kept in the order given and duplicates are not removed, for a set as well.
      for (const auto& e : j.items()) {
        auto v = cql_param_element(e, type.params[0]);
        if (!v) return std::unexpected(v.error());
        out.items.emplace_back(std::move(*v));
      }
      return out;
    }
    case CqlType::Kind::map: {
      out.kind = K::map;
      auto push = [&](std::expected<std::pair<CqlValue, CqlValue>, Reason> e) -> bool {
        if (!e) return false;
        // Key and value are appended as neighbours, the flat layout the renderers step through two
        // at a time.
        out.items.emplace_back(std::move(e->first));
        out.items.emplace_back(std::move(e->second));
        return true;
      };
      if (j.is_object()) {
        for (const auto& m : j.members()) {
          auto e = map_entry_from_member(m.key, m.value, type.params[0], type.params[1]);
          if (!e) return std::unexpected(e.error());
          push(std::move(e));
        }
        return out;
      }
      if (j.is_array()) {
        for (const auto& p : j.items()) {
          auto e = map_entry_from_pair(p, type.params[0], type.params[1]);
          if (!e) return std::unexpected(e.error());
          push(std::move(e));
        }
        return out;
      }
      return std::unexpected(Reason("expected a JSON object"));
    }
    case CqlType::Kind::tuple: {
      if (!j.is_array()) return std::unexpected(Reason("expected a JSON array"));
      if (j.items().size() != type.params.size())
        return std::unexpected(fmt::format("expected {} values", type.params.size()));
      out.kind = K::tuple;
      for (std::size_t i = 0; i < type.params.size(); ++i) {
        // Null becomes an item without a value, which keeps later elements at their positions.
        if (j.items()[i].is_null()) {
          out.items.emplace_back();
          continue;
        }
        auto v = cql_param_element(j.items()[i], type.params[i]);
        if (!v) return std::unexpected(v.error());
        out.items.emplace_back(std::move(*v));
      }
      return out;
    }
    case CqlType::Kind::udt: {
      if (!j.is_object()) return std::unexpected(Reason("expected a JSON object"));
      // Unknown names are refused before anything is built; otherwise a misspelt field would
      // silently be stored as null.
      for (const auto& m : j.members()) {
        bool known = false;
        for (const auto& f : type.field_names) known = known || f == m.key;
        if (!known) {
          return std::unexpected(
              fmt::format("{} has no field `{}`", type.name, core::message_excerpt(m.key)));
        }
      }
      out.kind = K::udt;
      out.keyspace = type.keyspace;
      out.type_name = type.name;
      out.field_names = type.field_names;
      // Items follow the declared field order, not that of the JSON object, and rely on one field
      // name per param. For fields street and zip, the input {"zip": "9"} gives an item without a
      // value followed by 9.
      for (std::size_t i = 0; i < type.params.size(); ++i) {
        const json::Value* member = j.find(type.field_names[i]);
        if (member == nullptr || member->is_null()) {
          out.items.emplace_back();
          continue;
        }
        auto v = cql_param_element(*member, type.params[i]);
        if (!v) return std::unexpected(v.error());
        out.items.emplace_back(std::move(*v));
      }
      return out;
    }
  }
  return std::unexpected(Reason("expected a JSON value"));
}

std::expected<CqlValue, Reason> cql_param_from_text(std::string_view text, const CqlType& type) {
  // A native parameter is not parsed as JSON, so quotes around a text value would become part of
  // it. Composite parameters must be JSON.
  if (type.is_native()) return cql_native_from_text(text, type.native);
  auto parsed = json::parse(text);
  if (!parsed)
    return std::unexpected(fmt::format("`{}` is not valid JSON", core::message_excerpt(text)));
  return cql_value_from_json(*parsed, type);
}

core::Result<std::optional<CqlValue>> cql_param_value(std::size_t position,
                                                      const std::optional<std::string>& text,
                                                      const CqlType& type) {
  // Absent text means a CQL null and skips parsing; an empty string is present and is parsed by
  // the type.
  if (!text) return std::optional<CqlValue>{};
  auto v = cql_param_from_text(*text, type);
  if (!v) {
    core::Error e;
    e.kind = core::ErrorKind::invalid_input;
    // The reason can quote part of the parameter, so the finished message passes through
    // redact_secrets.
    e.message = core::redact_secrets(
        fmt::format("Parameter {} ({}): {}", position, cql_type_name(type), v.error()));
    return e;
  }
  return std::optional<CqlValue>(std::move(*v));
}

}  // namespace zv::engines::cassandra
