/*
 * Turns column definitions into type names and metadata, and row values into cells, JSON or plain
 * text. Byte values are read by their column's type code and charset, while typed values carry
 * their own kind and are formatted by visitors. There are two routes to a cell's JSON:
 * `value_to_cell` builds the cell, and `append_value_json` writes common texts directly and falls
 * back to the cell for the rest. Both must give the same text and byte count, so a change to one
 * route has to be made in the other. `row_text` works without a column definition and therefore
 * follows rules of its own.
 */
#include "engines/mysql/values.h"

#include <charconv>

#include <fmt/format.h>

#include "core/file_io.h"
#include "core/json/json.h"
#include "core/profile/text.h"
#include "core/text.h"

namespace zv::engines::mysql {
namespace {

using T = FieldType;

// The enum has a fixed 8-bit underlying type, so a code it doesn't list, such as 200, is still a
// valid value and lands in the `default` branches below.
T type_of(std::uint8_t code) { return static_cast<T>(code); }

// Text and binary columns share the string and blob codes, so the charset has to tell them apart.
// JSON isn't listed: a JSON column with the binary charset is still shown as JSON.
bool is_binary_form(const ColumnDef& c) {
  switch (type_of(c.type)) {
    case T::bit:
    case T::geometry:
      return true;
    case T::varchar:
    case T::tiny_blob:
    case T::medium_blob:
    case T::long_blob:
    case T::blob:
    case T::var_string:
    case T::string:
      return c.charset == kBinaryCharset;
    default:
      return false;
  }
}

// YEAR is missing here because it counts as a number.
bool is_temporal_type(std::uint8_t code) {
  switch (type_of(code)) {
    case T::timestamp:
    case T::date:
    case T::time:
    case T::datetime:
    case T::newdate:
    case T::timestamp2:
    case T::datetime2:
    case T::time2:
      return true;
    default:
      return false;
  }
}

std::string base_type_name(const ColumnDef& c) {
  // Matters just for the string and blob codes. The four blob codes share one name, so a tiny blob
  // and a long one both read "blob", or "text" with another charset.
  const bool binary = c.charset == kBinaryCharset;
  switch (type_of(c.type)) {
    case T::decimal:
    case T::newdecimal: return "decimal";
    case T::tiny: return "tinyint";
    case T::shortint: return "smallint";
    case T::longint: return "int";
    case T::int24: return "mediumint";
    case T::longlong: return "bigint";
    case T::float32: return "float";
    case T::float64: return "double";
    case T::year: return "year";
    case T::timestamp:
    case T::timestamp2: return "timestamp";
    case T::date:
    case T::newdate: return "date";
    case T::time:
    case T::time2: return "time";
    case T::datetime:
    case T::datetime2: return "datetime";
    case T::varchar:
    case T::var_string: return binary ? "varbinary" : "varchar";
    case T::string: return binary ? "binary" : "char";
    case T::tiny_blob:
    case T::medium_blob:
    case T::long_blob:
    case T::blob: return binary ? "blob" : "text";
    case T::bit: return "bit";
    case T::json: return "json";
    case T::enumeration: return "enum";
    case T::set: return "set";
    case T::geometry: return "geometry";
    default: return "unknown";
  }
}

// A replaced byte grows to the three bytes of U+FFFD, so the result can be longer than the input.
std::string decoded(std::string_view bytes) { return core::ptext::utf8_lossy(bytes); }

// "." and the microseconds scaled to the column's decimals; nothing for 0.
void append_fraction(std::string& out, std::uint32_t micros, std::uint32_t decimals) {
  // Microseconds have six digits. Without the cap a larger count would pad with leading zeros and
  // change the fraction's value.
  const std::uint32_t d = decimals > 6 ? 6 : decimals;
  if (d == 0) return;
  std::uint32_t scaled = micros;
  // Division cuts and doesn't round. With 3 decimals, 678999 becomes 678, while 7000 becomes 7 and
  // is padded to ".007"; without the padding it would read as seven tenths.
  for (std::uint32_t i = d; i < 6; ++i) scaled /= 10;
  out += fmt::format(".{:0{}}", scaled, d);
}

template <class F>
std::string shortest_fixed(F v) {
  // Room for any double in fixed notation: the largest has 309 digits before the point, and tiny
  // ones need fewer than 350 characters.
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  // This fallback may use an exponent; it is reached when the conversion reports an error.
  if (ec != std::errc{}) return fmt::format("{}", v);
  return std::string(buf, end);
}

}  // namespace

std::string float_text(double v) { return shortest_fixed(v); }
// A separate overload keeps float precision: 0.1f gives "0.1", but widened to double first it
// would give "0.10000000149011612".
std::string float_text(float v) { return shortest_fixed(v); }

// Decides three things: the `numeric` mark of a column, the " unsigned" suffix, and whether byte
// values become number cells, which are exempt from the text limit.
bool is_numeric_type(std::uint8_t code) {
  switch (type_of(code)) {
    case T::decimal:
    case T::newdecimal:
    case T::tiny:
    case T::shortint:
    case T::longint:
    case T::int24:
    case T::longlong:
    case T::float32:
    case T::float64:
    case T::year:
      return true;
    default:
      return false;
  }
}

std::string mysql_type_name(const ColumnDef& c) {
  // Flags are checked before the type code, because an ENUM or SET column can arrive with the
  // plain string code and would be named "char". Returning here also keeps " unsigned" off these
  // names.
  if (c.flags & kEnumFlag) return "enum";
  if (c.flags & kSetFlag) return "set";
  std::string name = base_type_name(c);
  // The server also flags TIMESTAMP columns unsigned: only numbers say so.
  if ((c.flags & kUnsignedFlag) && is_numeric_type(c.type)) name += " unsigned";
  return name;
}

std::vector<core::ColumnMeta> column_metas(std::span<const ColumnDef> columns) {
  std::vector<core::ColumnMeta> out;
  out.reserve(columns.size());
  // Order is kept, so an entry's index is also the index of its value in a row.
  for (const ColumnDef& c : columns) {
    out.push_back(core::ColumnMeta{decoded(c.name), mysql_type_name(c), is_numeric_type(c.type)});
  }
  return out;
}

core::Cell value_to_cell(const Value& value, const ColumnDef& column,
                         std::optional<std::size_t> text_limit,
                         std::optional<std::size_t> binary_head) {
  struct Visitor {
    const ColumnDef& c;
    std::optional<std::size_t> text_limit;
    std::optional<std::size_t> binary_head;

    core::Cell operator()(NullValue) const { return core::Cell::null(); }
    core::Cell operator()(std::string_view bytes) const {
      // Must come before any decoding, which would replace bytes that aren't UTF-8 and falsify
      // both the length and the hex head.
      if (is_binary_form(c)) return core::binary_cell(bytes, binary_head);
      const bool json = type_of(c.type) == T::json;
      if (!json) {
        // Numbers and times return before the limit is looked at, since a shortened number would
        // be a different number.
        if (is_numeric_type(c.type)) return core::Cell::number(decoded(bytes));
        if (is_temporal_type(c.type)) return core::Cell::temporal(decoded(bytes), false);
      }
      // Only the head of a long value is decoded: decoding never shortens a
      // text, so the cut falls where it would in the whole decoded value.
      if (text_limit && bytes.size() > *text_limit) {
        // A UTF-8 character has at most 4 bytes, so a character split at the end of this head
        // starts beyond the limit and its repair can't show. With limit 5, up to 9 bytes are
        // taken; the head stays longer than the limit, which gets the cell marked as truncated.
        const std::string head = decoded(bytes.substr(0, *text_limit + 4));
        return json ? core::Cell::json_limited(head, text_limit)
                    : core::Cell::text_limited(head, text_limit);
      }
      return json ? core::Cell::json_limited(decoded(bytes), text_limit)
                  : core::Cell::text_limited(decoded(bytes), text_limit);
    }
    core::Cell operator()(std::int64_t v) const { return core::Cell::number(fmt::format("{}", v)); }
    core::Cell operator()(std::uint64_t v) const { return core::Cell::number(fmt::format("{}", v)); }
    core::Cell operator()(float v) const { return core::Cell::number(float_text(v)); }
    core::Cell operator()(double v) const { return core::Cell::number(float_text(v)); }
    core::Cell operator()(const DateTimeValue& d) const {
      std::string s = fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
      const T t = type_of(c.type);
      // Other types print the time even at midnight, so a DATETIME column keeps one form
      // throughout.
      if (t != T::date && t != T::newdate) {
        s += fmt::format(" {:02}:{:02}:{:02}", d.hour, d.minute, d.second);
        append_fraction(s, d.microsecond, c.decimals);
      }
      return core::Cell::temporal(std::move(s), false);
    }
    core::Cell operator()(const TimeValue& t) const {
      // The fields are unsigned, so the sign is written separately. Days are folded into hours,
      // widened to 64 bits first so that the product can't wrap: negative, 1 day and 2 hours gives
      // "-26:00:00".
      std::string s = fmt::format("{}{:02}:{:02}:{:02}", t.negative ? "-" : "",
                                  std::uint64_t{t.days} * 24 + t.hours, t.minutes, t.seconds);
      append_fraction(s, t.microseconds, c.decimals);
      return core::Cell::temporal(std::move(s), false);
    }
  };
  return std::visit(Visitor{column, text_limit, binary_head}, value);
}

std::size_t append_value_json(std::string& out, const Value& value, const ColumnDef& column,
                              std::optional<std::size_t> text_limit,
                              std::optional<std::size_t> binary_head) {
  if (std::holds_alternative<NullValue>(value)) {
    out += R"({"kind":"null"})";
    return core::kCellJsonOverhead;
  }
  const auto* bytes = std::get_if<std::string_view>(&value);
  if (bytes && !is_binary_form(column)) {
    std::string_view text = *bytes;
    // Just the part after the ASCII prefix needs the UTF-8 check. The prefix ends on a character
    // boundary, so the rest can be checked by itself.
    const std::size_t ascii = core::ascii_prefix_length(text);
    // Valid UTF-8 decodes to itself; anything else takes the cell's decoding.
    if (ascii == text.size() || core::is_valid_utf8(text.substr(ascii))) {
      const bool json = type_of(column.type) == T::json;
      if (!json && is_numeric_type(column.type)) {
        out += R"({"kind":"number","value":)";
        core::json::write_escaped(out, text);
        out += '}';
        // Counts the raw text, not its escaped form, to match the cell's own estimate.
        return core::kCellJsonOverhead + text.size();
      }
      if (!json && is_temporal_type(column.type)) {
        out += R"({"kind":"temporal","value":)";
        core::json::write_escaped(out, text);
        out += R"(,"zoned":false})";
        return core::kCellJsonOverhead + text.size();
      }
      bool cut = false;
      if (text_limit && text.size() > *text_limit) {
        // `text` itself is shortened, so the size returned below is the size after the cut. Three
        // two-byte characters with limit 3 keep one character, 2 bytes.
        text = text.substr(0, core::utf8_cut(text, *text_limit));
        cut = true;
      }
      out += json ? R"({"kind":"json","value":)" : R"({"kind":"text","value":)";
      core::json::write_escaped(out, text);
      out += cut ? R"(,"truncated":true})" : "}";
      return core::kCellJsonOverhead + text.size();
    }
  }
  // Reached by binary columns, typed values and bytes that aren't valid UTF-8.
  const core::Cell cell = value_to_cell(value, column, text_limit, binary_head);
  core::write_json(out, cell);
  return core::approx_json_bytes(cell);
}

std::optional<std::string> row_text(std::span<const Value> row, std::size_t index) {
  // A missing column gives the same answer as NULL, so a caller can't tell the two apart.
  if (index >= row.size()) return std::nullopt;
  struct Visitor {
    std::optional<std::string> operator()(NullValue) const { return std::nullopt; }
    std::optional<std::string> operator()(std::string_view b) const { return decoded(b); }
    std::optional<std::string> operator()(std::int64_t v) const { return fmt::format("{}", v); }
    std::optional<std::string> operator()(std::uint64_t v) const { return fmt::format("{}", v); }
    std::optional<std::string> operator()(float v) const { return float_text(v); }
    std::optional<std::string> operator()(double v) const { return float_text(v); }
    std::optional<std::string> operator()(const DateTimeValue& d) const {
      std::string s = fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
      // No column type is at hand to tell DATE from DATETIME, so a value at exactly midnight reads
      // as a bare date.
      if (d.hour == 0 && d.minute == 0 && d.second == 0 && d.microsecond == 0) return s;
      s += fmt::format(" {:02}:{:02}:{:02}", d.hour, d.minute, d.second);
      if (d.microsecond != 0) s += fmt::format(".{:06}", d.microsecond);
      return s;
    }
    std::optional<std::string> operator()(const TimeValue& t) const {
      // Three is a minimum width: 26 hours read "026", and longer counts aren't cut.
      std::string s = fmt::format("{}{:03}:{:02}:{:02}", t.negative ? "-" : "",
                                  std::uint64_t{t.days} * 24 + t.hours, t.minutes, t.seconds);
      if (t.microseconds != 0) s += fmt::format(".{:06}", t.microseconds);
      return s;
    }
  };
  return std::visit(Visitor{}, row[index]);
}

}  // namespace zv::engines::mysql
