/*
 * Turns a parsed reply into console text, a grid of cells or compact JSON. Console text and JSON
 * walk the reply recursively, while the grid opens at most two levels and leaves each value to
 * reply_cell. That function and the JSON walk call each other: a cell holding an aggregate is
 * written as JSON, and JSON takes its strings from cells. This ends because the walk asks for
 * cells only for kinds that are not aggregates. Nothing is kept between calls.
 */
#include "engines/redis/render.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "core/file_io.h"
#include "core/json/json.h"

namespace zv::engines::redis {
namespace {

bool is_aggregate(ReplyKind k) {
  return k == ReplyKind::array || k == ReplyKind::set || k == ReplyKind::map ||
         k == ReplyKind::push;
}

// Folds only a to z, whatever the locale; other bytes must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// Works on bytes, not characters, so the output is printable ASCII even for binary values: the two
// bytes of "é" come out as \xc3\xa9.
void escape_bulk(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char ch : bytes) {
    // Where plain char is signed, a byte from 0x80 up would be negative and index kHex out of
    // bounds.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case 0x07:
        out += "\\a";
        break;
      case 0x08:
        out += "\\b";
        break;
      case 0x09:
        out += "\\t";
        break;
      case 0x0A:
        out += "\\n";
        break;
      case 0x0D:
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c < 0x20 || c > 0x7E) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += ch;
        }
    }
  }
}

// Appends to `out` on the current line. `prefix` is the indentation for the lines after the first,
// because the caller has already written what stands before the first.
void render_into(std::string& out, const Reply& given, std::string_view prefix) {
  const Reply& r = given.unwrapped();
  switch (r.kind) {
    case ReplyKind::null:
      out += "(nil)\n";
      return;
    case ReplyKind::integer:
      out += fmt::format("(integer) {}\n", r.integer);
      return;
    case ReplyKind::bulk:
      out += '"';
      escape_bulk(out, r.text);
      out += "\"\n";
      return;
    case ReplyKind::simple:
    case ReplyKind::verbatim:
      out += r.text;
      out += '\n';
      return;
    case ReplyKind::ok:
      out += "OK\n";
      return;
    case ReplyKind::double_value:
      out += "(double) " + double_text(r.number) + "\n";
      return;
    case ReplyKind::boolean:
      out += r.integer ? "(true)\n" : "(false)\n";
      return;
    case ReplyKind::big_number:
      out += "(big number) " + r.text + "\n";
      return;
    case ReplyKind::error:
      out += "(error) " + server_error_text(r) + "\n";
      return;
    case ReplyKind::attribute:
      out += "(nil)\n";
      return;  // an attribute with nothing attached
    case ReplyKind::array:
    case ReplyKind::push:
    case ReplyKind::set:
    case ReplyKind::map:
      break;
  }
  const bool map = r.kind == ReplyKind::map;
  // A map holds its keys and values in one flat list, so six items are three entries.
  const std::size_t n = map ? r.items.size() / 2 : r.items.size();
  if (n == 0) {
    out += r.kind == ReplyKind::set ? "(empty set)\n" : "(empty array)\n";
    return;
  }
  const char sep = r.kind == ReplyKind::set ? '~' : map ? '#' : ')';
  // The width of the largest index aligns all of them. With 12 entries it is 2, the first label is
  // " 1) ", and children are indented by 2 + 2 = 4 more spaces, exactly the length of that label.
  const std::size_t width = std::to_string(n).size();
  const std::string child = std::string(prefix) + std::string(width + 2, ' ');
  for (std::size_t i = 1; i <= n; ++i) {
    // The first entry continues the line the caller began, so only later ones need the
    // indentation.
    if (i > 1) out += prefix;
    out += fmt::format("{:>{}}{} ", i, width, sep);
    if (map) {
      std::string key;
      // The key is rendered apart so that its closing line feed can be cut off and the value can
      // follow on the same line.
      render_into(key, r.items[2 * (i - 1)], child);
      while (!key.empty() && key.back() == '\n') key.pop_back();
      out += key;
      out += " => ";
      render_into(out, r.items[2 * (i - 1) + 1], child);
    } else {
      render_into(out, r.items[i - 1], child);
    }
  }
}

void json_into(core::json::Writer& w, const Reply& given) {
  const Reply& r = given.unwrapped();
  switch (r.kind) {
    case ReplyKind::null:
    case ReplyKind::attribute:
      w.null();
      return;
    case ReplyKind::integer:
      w.int64(r.integer);
      return;
    case ReplyKind::boolean:
      w.boolean(r.integer != 0);
      return;
    case ReplyKind::double_value:
      // JSON has no literal for infinity or NaN, so these are written as strings.
      if (std::isfinite(r.number)) {
        w.float64(r.number);
      } else {
        w.string(double_text(r.number));
      }
      return;
    case ReplyKind::array:
    case ReplyKind::set:
    case ReplyKind::push:
      w.begin_array();
      for (const Reply& item : r.items) json_into(w, item);
      w.end_array();
      return;
    case ReplyKind::map:
      // A map becomes an array of pairs, not an object, because a key may be any kind of reply,
      // even an array: a map from "a" to 1 gives [["a",1]].
      w.begin_array();
      for (std::size_t i = 0; i + 1 < r.items.size(); i += 2) {
        w.begin_array();
        json_into(w, r.items[i]);
        json_into(w, r.items[i + 1]);
        w.end_array();
      }
      w.end_array();
      return;
    case ReplyKind::bulk:
    case ReplyKind::simple:
    case ReplyKind::ok:
    case ReplyKind::verbatim:
    case ReplyKind::big_number:
    case ReplyKind::error:
      // No limits here, because reply_cell applies the text limit to the finished JSON. A cell
      // that yields no text becomes an empty string.
      w.string(reply_cell(r, kNoLimit, kNoLimit).to_text().value_or(""));
      return;
  }
}

std::vector<core::ColumnMeta> field_value_columns() {
  return {core::ColumnMeta{"field", "", false}, core::ColumnMeta{"value", "", false}};
}

// A flat array does not say whether it holds pairs, so the command decides. An odd number of items
// can never be pairs and is refused first.
bool pair_form(const std::vector<std::string>& args, std::size_t items) {
  if (args.empty() || items % 2 != 0) return false;
  const std::string name = lossy_utf8(args[0]);
  if (ascii_iequals(name, "HGETALL")) return true;
  if (ascii_iequals(name, "CONFIG") && args.size() > 1 && ascii_iequals(args[1], "GET"))
    return true;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i].size() == 10 &&
        (ascii_iequals(args[i], "WITHSCORES") || ascii_iequals(args[i], "WITHVALUES"))) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string server_error_text(const Reply& error) {
  const std::string_view code = error.error_code();
  const std::string_view message = error.error_message();
  if (message.empty()) return std::string(code);
  return fmt::format("{} {}", code, message);
}

// Takes the shortest scientific form apart and sets the decimal point by hand. 1234.5 is first
// "1.2345e+03": digits 12345, exponent 3, so four digits stand before the point. 300 is "3e+02",
// and its one digit is padded with two zeros.
std::string double_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  // Negative zero compares equal to zero, so only signbit can tell them apart.
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  char buf[64];
  // Without a precision, to_chars writes the fewest digits that read back as the same double,
  // which fit easily in 64 bytes.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  if (ec != std::errc{}) return "NaN";
  std::string_view s(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  if (s.front() == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  const auto e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::string_view es = s.substr(e + 1);
  // from_chars does not accept a leading plus and would leave the exponent at 0.
  if (!es.empty() && es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const long point = static_cast<long>(exp) + 1;  // digits before the decimal point
  const long len = static_cast<long>(digits.size());
  // For 1e-7 the exponent is -7 and point is -6, so six zeros go between "0." and the 1.
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (point >= len) {
    out += digits + std::string(static_cast<std::size_t>(point - len), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." +
           digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string lossy_utf8(std::string_view bytes) {
  if (core::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    // The high bits of the first byte give the length of the sequence: 0xC3 shifted right by 5 is
    // 6, so two bytes. A continuation byte cannot start a character and gives 0.
    std::size_t len = c < 0x80         ? 1
                      : (c >> 5) == 6  ? 2
                      : (c >> 4) == 14 ? 3
                      : (c >> 3) == 30 ? 4
                                       : 0;
    // The length test must come first, so that a sequence cut off at the end of the input is not
    // taken as whole.
    if (len > 0 && i + len <= bytes.size() && core::is_valid_utf8(bytes.substr(i, len))) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      // These bytes are U+FFFD. Only one input byte is skipped, so a good character right after a
      // bad byte survives: 0xC3 followed by "A" gives the replacement and then "A".
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::string render_reply_text(const Reply& reply, std::string_view prefix) {
  std::string out;
  render_into(out, reply, prefix);
  return out;
}

core::Cell reply_cell(const Reply& given, std::optional<std::size_t> text_limit,
                      std::optional<std::size_t> binary_head) {
  const Reply& r = given.unwrapped();
  switch (r.kind) {
    case ReplyKind::null:
    case ReplyKind::attribute:
      return core::Cell::null();
    case ReplyKind::integer:
      // Numbers travel as decimal text, so a 64-bit integer keeps all its digits.
      return core::Cell::number(std::to_string(r.integer));
    case ReplyKind::double_value:
      return core::Cell::number(double_text(r.number));
    case ReplyKind::boolean:
      return core::Cell::boolean(r.integer != 0);
    case ReplyKind::big_number:
      return core::Cell::number(lossy_utf8(r.text));
    case ReplyKind::bulk:
      // The protocol does not mark a bulk string as text or binary, so valid UTF-8 decides, and
      // with it which of the two limits applies.
      if (core::is_valid_utf8(r.text)) return core::Cell::text_limited(r.text, text_limit);
      return core::binary_cell(std::string_view(r.text), binary_head);
    case ReplyKind::simple:
    case ReplyKind::verbatim:
      return core::Cell::text_limited(r.text, text_limit);
    case ReplyKind::ok:
      return core::Cell::text_limited("OK", text_limit);
    case ReplyKind::error:
      return core::Cell::text_limited("(error) " + server_error_text(r), text_limit);
    case ReplyKind::array:
    case ReplyKind::set:
    case ReplyKind::map:
    case ReplyKind::push:
      return core::Cell::json_limited(reply_json(r), text_limit);
  }
  // All the kinds listed above return on their own; this gives a value for anything else.
  return core::Cell::null();
}

std::string reply_json(const Reply& reply) {
  std::string out;
  core::json::Writer w(out);
  json_into(w, reply);
  return out;
}

core::ColumnMeta numbered_column(std::size_t n) {
  return core::ColumnMeta{std::to_string(n), "", false};
}

// The tests run from the most to the least specific shape: map, list with aggregates inside, flat
// pairs, plain list, single value. Nesting is tested before pair_form, so a WITHSCORES reply that
// already comes as inner arrays gets numbered columns.
Grid reply_grid(const std::vector<std::string>& args, const Reply& given,
                std::optional<std::size_t> text_limit, std::optional<std::size_t> binary_head) {
  // An attribute carries the real reply as its last item; without this step its own kind would
  // hide the shape of a list or map.
  const Reply& r =
      given.kind == ReplyKind::attribute && !given.items.empty() ? given.items.back() : given;
  auto cell = [&](const Reply& x) { return reply_cell(x, text_limit, binary_head); };
  Grid g;
  if (r.kind == ReplyKind::map) {
    g.columns = field_value_columns();
    g.rows.reserve(r.items.size() / 2);
    for (std::size_t i = 0; i + 1 < r.items.size(); i += 2)
      g.rows.push_back({cell(r.items[i]), cell(r.items[i + 1])});
    return g;
  }
  if (r.kind == ReplyKind::array || r.kind == ReplyKind::set || r.kind == ReplyKind::push) {
    bool nested = false;
    // Starts at 1 so that an element that is a scalar or an empty array still has a column. For
    // [[1,2],3,[4,5,6]] the width is 3 and the rows are 1,2,null then 3,null,null then 4,5,6.
    std::size_t width = 1;
    for (const Reply& item : r.items) {
      const Reply& u = item.unwrapped();
      if (is_aggregate(u.kind)) nested = true;
      // Inner maps and pushes do not widen the grid, because each stays a single JSON cell.
      if (u.kind == ReplyKind::array || u.kind == ReplyKind::set)
        width = std::max(width, u.items.size());
    }
    if (nested) {
      for (std::size_t i = 1; i <= width; ++i) g.columns.push_back(numbered_column(i));
      g.rows.reserve(r.items.size());
      for (const Reply& item : r.items) {
        const Reply& u = item.unwrapped();
        core::Row row;
        row.reserve(width);
        if (u.kind == ReplyKind::array || u.kind == ReplyKind::set) {
          for (const Reply& x : u.items) row.push_back(cell(x));
        } else {
          row.push_back(cell(u));
        }
        while (row.size() < width) row.push_back(core::Cell::null());
        g.rows.push_back(std::move(row));
      }
      return g;
    }
    if (pair_form(args, r.items.size())) {
      g.columns = field_value_columns();
      g.rows.reserve(r.items.size() / 2);
      // A flat f1, v1, f2, v2 becomes two rows; the even count was settled by pair_form.
      for (std::size_t i = 0; i + 1 < r.items.size(); i += 2)
        g.rows.push_back({cell(r.items[i]), cell(r.items[i + 1])});
      return g;
    }
    g.columns = {core::ColumnMeta{"#", "", true}, core::ColumnMeta{"value", "", false}};
    g.rows.reserve(r.items.size());
    for (std::size_t i = 0; i < r.items.size(); ++i) {
      // Positions count from 1, as in the console text.
      g.rows.push_back({core::Cell::number(std::to_string(i + 1)), cell(r.items[i])});
    }
    return g;
  }
  const Reply& u = r.unwrapped();
  g.columns = {core::ColumnMeta{"reply", "",
                                u.kind == ReplyKind::integer || u.kind == ReplyKind::double_value}};
  // One row even for null or an error, so the grid of a single value is never empty.
  g.rows.push_back({cell(u)});
  return g;
}

}  // namespace zv::engines::redis
