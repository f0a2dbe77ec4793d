/*
 * Turns BSON into shell text by appending to a string that the caller owns. write_shell_value
 * picks the form by type and hands documents and arrays to write_container, which calls it again
 * for each element with the depth raised by one. Strings, odd keys, code and symbols share one
 * quoting routine, while regular expressions are first tested for whether a literal would read
 * back unchanged. Nothing is kept between calls: output, layout and depth all travel as arguments.
 */
#include "engines/mongodb/shell_printer.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include "core/profile/base64.h"

namespace zv::engines::mongodb {

namespace {

// An array of eight scalars still fits on one line in pretty layout; a ninth puts each element on
// its own line.
constexpr std::size_t kMaxOneLineArray = 8;
// BSON from a server can nest far deeper than the parser reads (100 levels);
// below this depth containers are elided so that the recursion stays bounded.
constexpr unsigned kMaxPrintDepth = 1000;
constexpr char kHex[] = "0123456789abcdef";

void indent(std::string& out, unsigned depth) {
  out.append(2 * static_cast<std::size_t>(depth), ' ');
}

// Only ASCII letters count, so a key such as é is quoted.
bool is_key_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
}
bool is_key_char(char c) { return is_key_start(c) || (c >= '0' && c <= '9'); }

void write_key(std::string& out, std::string_view key) {
  // The empty key has no first character to test and must be quoted, as must 1a, a-b and a.b; $set
  // and _id stay bare.
  bool bare = !key.empty() && is_key_start(key[0]);
  for (std::size_t i = 1; bare && i < key.size(); ++i) bare = is_key_char(key[i]);
  if (bare) {
    out += key;
  } else {
    out += quote_shell_string(key);
  }
}

void append_quoted(std::string& out, std::string_view text) {
  out += '\'';
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Through unsigned char, bytes from 0x80 up compare as 128 to 255 instead of as negative
    // numbers where char is signed.
    auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\t':
        out += "\\t";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\'':
        out += "\\'";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      default:
        break;
    }
    unsigned code = 0;
    if (c < 0x20 || c == 0x7f) {
      code = c;
    } else if (c == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // U+0080 to U+009F, the C1 controls, are two bytes in UTF-8.
      code = static_cast<unsigned char>(text[++i]);
    } else {
      out += static_cast<char>(c);
      continue;
    }
    // The code is at most 0x9f here, so two hex digits after the fixed 00 are enough.
    out += "\\u00";
    out += kHex[code >> 4];
    out += kHex[code & 0xf];
  }
  out += '\'';
}

// The pattern between the slashes: a "/" that would end the literal gets its
// backslash; inside a class or after a backslash it cannot end it.
void append_regex_pattern(std::string& out, std::string_view pattern) {
  bool escaped = false, in_class = false;
  for (char c : pattern) {
    if (c == '\n') {
      // A raw line feed cannot stand inside a literal. If a backslash came just before it, the
      // text becomes two backslashes and an n, which means something else; literal_form_reads_back
      // sees the mismatch and the RegExp form is used.
      out += "\\n";
      escaped = false;
    } else if (c == '/') {
      // So a/b is written a\/b, while [/] and an already escaped \/ keep their slash unchanged.
      out += (escaped || in_class) ? "/" : "\\/";
      escaped = false;
    } else {
      out += c;
      // The character after a backslash is plain text, so \[ opens no class and the second
      // backslash of a pair starts no new escape.
      if (escaped) {
        escaped = false;
      } else if (c == '[') {
        in_class = true;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == ']') {
        in_class = false;
      }
    }
  }
}

// Whether the `/…/` form of `pattern` reads back as the same expression. It
// does not when the text would start a comment (an empty pattern, a leading
// "*"), when a class or an escape is left open, or when a flag is not one the
// literal accepts; the printer then writes the RegExp(…) form instead.
bool literal_form_reads_back(std::string_view pattern, std::string_view options) {
  if (pattern.empty() || pattern[0] == '*') return false;
  for (char f : options) {
    if (std::string_view("imsxlu").find(f) == std::string_view::npos) return false;
  }
  // The check writes the pattern, reads it back as a literal reader would, and compares the result
  // with a normalized copy of the input. Both sides drop the backslash before a slash, so a/b and
  // a\/b both come out as a/b.
  std::string written;
  append_regex_pattern(written, pattern);
  // What the literal reader makes of the written text, and what it should
  // make: "\/" and "/" are the same expression, a line feed is written "\n".
  std::string read, expected;
  bool in_class = false;
  for (std::size_t i = 0; i < written.size();) {
    char c = written[i++];
    if (c == '\\') {
      // A backslash at the very end would escape the closing slash of the literal.
      if (i >= written.size()) return false;
      if (written[i] != '/') read += '\\';
      read += written[i++];
      continue;
    }
    if (c == '/' && !in_class) return false;
    if (c == '[') in_class = true;
    if (c == ']') in_class = false;
    read += c;
  }
  // With a class still open, as in [a/, the closing slash would count as part of the class.
  if (in_class) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\n') {
      expected += "\\n";
    } else if (pattern[i] == '\\' && i + 1 < pattern.size()) {
      if (pattern[i + 1] != '/') expected += '\\';
      expected += pattern[++i];
    } else {
      expected += pattern[i];
    }
  }
  return read == expected;
}

// Reads exactly 16 bytes, so the caller must check the length first. Hyphens before bytes 4, 6, 8
// and 10 give groups of 8, 4, 4, 4 and 12 digits.
void append_uuid(std::string& out, const std::uint8_t* b) {
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0xf];
  }
}

void write_container(std::string& out, const std::uint8_t* data, std::uint32_t len, bool array,
                     bool pretty, unsigned depth) {
  bson_t doc;
  bson_iter_t it;
  // The document is a view over the caller's bytes, not a copy. Data that libbson refuses prints
  // as an empty container, which keeps the surrounding text well formed.
  if (!bson_init_static(&doc, data, len) || !bson_iter_init(&it, &doc)) {
    out += array ? "[]" : "{}";
    return;
  }
  std::size_t count = 0;
  bool nested = false;
  {
    // The scan runs on a copy of the iterator, so `it` still stands before the first element for
    // the writing pass. The layout and the commas both need the count before anything is written.
    bson_iter_t scan = it;
    while (bson_iter_next(&scan)) {
      ++count;
      auto t = bson_iter_type(&scan);
      if (t == BSON_TYPE_DOCUMENT || t == BSON_TYPE_ARRAY) nested = true;
    }
  }
  // Tested before the depth limit, so an empty container prints as {} or [] at any depth.
  if (count == 0) {
    out += array ? "[]" : "{}";
    return;
  }
  if (depth >= kMaxPrintDepth) {
    out += array ? "[ … ]" : "{ … }";
    return;
  }
  // In pretty layout a non-empty document always breaks over lines. An array breaks when it is
  // long or holds another container, even an empty one: [ [] ] takes three lines.
  bool multi = pretty && (!array || count > kMaxOneLineArray || nested);
  out += array ? '[' : '{';
  out += multi ? "\n" : " ";
  std::size_t i = 0;
  while (bson_iter_next(&it)) {
    if (multi) indent(out, depth + 1);
    // Array elements carry their index as a BSON key, which shell syntax leaves out.
    if (!array) {
      write_key(out, std::string_view(bson_iter_key(&it), bson_iter_key_len(&it)));
      out += ": ";
    }
    // Passing `multi` instead of `pretty` keeps everything inside a one-line container on that
    // line.
    write_shell_value(out, *bson_iter_value(&it), multi, depth + 1);
    // No comma follows the last element; this depends on `count` matching the number of elements
    // this loop visits.
    if (++i < count) out += multi ? ",\n" : ", ";
  }
  if (multi) {
    out += '\n';
    // The closing bracket lines up with this container's own level. The opening one gets no
    // indent, because the caller has already written the text before it.
    indent(out, depth);
  } else {
    out += ' ';
  }
  out += array ? ']' : '}';
}

}  // namespace

std::string quote_shell_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text);
  return out;
}

std::string format_shell_double(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "Infinity" : "-Infinity";
  // Zero compares equal to -0.0, so the sign bit is read separately; zero also has no place in the
  // range test below.
  if (x == 0) return std::signbit(x) ? "-0.0" : "0.0";
  // The shortest digits that read back, then laid out by our own rule.
  char buf[64];
  // The longest result, such as -1.7976931348623157e+308, has 24 characters, so the buffer cannot
  // run out.
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  bool neg = sci[0] == '-';
  if (neg) sci.remove_prefix(1);
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  // to_chars writes a sign and at least two exponent digits, as in 1.23456e+02; atoi takes both
  // the plus and the leading zero.
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  std::string out = neg ? "-" : "";
  double ax = std::fabs(x);
  // Plain notation covers 0.0001 up to but not including 1e16; other sizes get an exponent.
  if (ax >= 1e-4 && ax < 1e16) {
    if (exp < 0) {
      out += "0.";
      // For 0.0001 the digits are 1 and the exponent is -4, so three zeros go between the point
      // and the digit.
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out += digits;
    } else {
      // Digits before the point: 123.456 has exponent 2, so three are whole and 456 follows. When
      // the digits run out first, zeros fill the gap and .0 marks the number as a double, so 100
      // becomes 100.0.
      auto whole = static_cast<std::size_t>(exp) + 1;
      if (digits.size() <= whole) {
        out += digits;
        out.append(whole - digits.size(), '0');
        out += ".0";
      } else {
        out += digits.substr(0, whole);
        out += '.';
        out += digits.substr(whole);
      }
    }
    return out;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += 'e';
  // to_string drops the plus sign and the padding zero, so 1.5e-07 comes out as 1.5e-7.
  out += std::to_string(exp);
  return out;
}

std::optional<std::string> format_iso_millis(std::int64_t ms) {
  using namespace std::chrono;
  constexpr std::int64_t kDay = 86'400'000;
  std::int64_t days = ms / kDay, rem = ms % kDay;
  // Division truncates toward zero, so times before 1970 leave a negative remainder. For -1 ms,
  // day 0 and rest -1 become day -1 and rest 86399999, that is 1969-12-31T23:59:59.999Z.
  if (rem < 0) {
    rem += kDay;
    --days;
  }
  // Outside about ±5.8 million years the calendar types overflow; the year is
  // out of range long before that.
  if (days < -800'000 || days > 3'000'000) return std::nullopt;
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  int y = static_cast<int>(ymd.year());
  // The day bounds above reach from about year -220 to 10183, so the exact limit is set here:
  // 253402300799999 ms is still in 9999, and one more gives nullopt.
  if (y < 0 || y > 9999) return std::nullopt;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", y,
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     rem / 3'600'000, rem / 60'000 % 60, rem / 1000 % 60, rem % 1000);
}

void write_shell_document(std::string& out, const bson_t& document, bool pretty, unsigned depth) {
  write_container(out, bson_get_data(&document), document.len, false, pretty, depth);
}

void write_shell_value(std::string& out, const bson_value_t& v, bool pretty, unsigned depth) {
  switch (v.value_type) {
    case BSON_TYPE_DOUBLE:
      out += format_shell_double(v.value.v_double);
      return;
    case BSON_TYPE_UTF8:
      append_quoted(out, {v.value.v_utf8.str, v.value.v_utf8.len});
      return;
    case BSON_TYPE_DOCUMENT:
      write_container(out, v.value.v_doc.data, v.value.v_doc.data_len, false, pretty, depth);
      return;
    case BSON_TYPE_ARRAY:
      // libbson keeps arrays in the same v_doc member as documents; only the flag tells
      // write_container to use brackets and skip keys.
      write_container(out, v.value.v_doc.data, v.value.v_doc.data_len, true, pretty, depth);
      return;
    case BSON_TYPE_BOOL:
      out += v.value.v_bool ? "true" : "false";
      return;
    case BSON_TYPE_NULL:
      out += "null";
      return;
    case BSON_TYPE_REGEX: {
      std::string_view pattern = v.value.v_regex.regex ? v.value.v_regex.regex : "";
      std::string_view options = v.value.v_regex.options ? v.value.v_regex.options : "";
      if (!literal_form_reads_back(pattern, options)) {
        out += "RegExp(";
        append_quoted(out, pattern);
        out += ", ";
        append_quoted(out, options);
        out += ')';
        return;
      }
      out += '/';
      append_regex_pattern(out, pattern);
      out += '/';
      out += options;
      return;
    }
    case BSON_TYPE_CODE:
      out += "Code(";
      append_quoted(out, {v.value.v_code.code, v.value.v_code.code_len});
      out += ')';
      return;
    case BSON_TYPE_CODEWSCOPE:
      out += "Code(";
      append_quoted(out, {v.value.v_codewscope.code, v.value.v_codewscope.code_len});
      out += ", ";
      // The scope stays on one line even in pretty layout.
      write_container(out, v.value.v_codewscope.scope_data, v.value.v_codewscope.scope_len, false,
                      false, 0);
      out += ')';
      return;
    case BSON_TYPE_INT32:
      out += std::to_string(v.value.v_int32);
      return;
    case BSON_TYPE_INT64:
      // The digits are quoted because a JavaScript number holds integers exactly only up to 2^53.
      fmt::format_to(std::back_inserter(out), "Long('{}')", v.value.v_int64);
      return;
    case BSON_TYPE_TIMESTAMP:
      fmt::format_to(std::back_inserter(out), "Timestamp({{ t: {}, i: {} }})",
                     v.value.v_timestamp.timestamp, v.value.v_timestamp.increment);
      return;
    case BSON_TYPE_BINARY: {
      const auto& b = v.value.v_binary;
      // The length test guards append_uuid, which reads 16 bytes unchecked. Any other length falls
      // through to base64 with the subtype number, which loses nothing.
      if (b.subtype == BSON_SUBTYPE_UUID && b.data_len == 16) {
        out += "UUID('";
        append_uuid(out, b.data);
        out += "')";
        return;
      }
      out += "Binary.createFromBase64('";
      out += core::base64_encode({reinterpret_cast<const char*>(b.data), b.data_len});
      fmt::format_to(std::back_inserter(out), "', {})", static_cast<unsigned>(b.subtype));
      return;
    }
    case BSON_TYPE_OID: {
      // Room for 24 hex digits and the terminating zero that libbson writes.
      char hex[25];
      bson_oid_to_string(&v.value.v_oid, hex);
      out += "ObjectId('";
      out += hex;
      out += "')";
      return;
    }
    case BSON_TYPE_DATE_TIME: {
      if (auto iso = format_iso_millis(v.value.v_datetime)) {
        out += "ISODate('";
        out += *iso;
        out += "')";
      } else {
        // Years outside 0 to 9999 keep their exact value as a millisecond count.
        fmt::format_to(std::back_inserter(out), "new Date({})", v.value.v_datetime);
      }
      return;
    }
    case BSON_TYPE_SYMBOL:
      out += "Symbol(";
      append_quoted(out, {v.value.v_symbol.symbol, v.value.v_symbol.len});
      out += ')';
      return;
    case BSON_TYPE_DECIMAL128: {
      char text[BSON_DECIMAL128_STRING];
      bson_decimal128_to_string(&v.value.v_decimal128, text);
      out += "Decimal128('";
      out += text;
      out += "')";
      return;
    }
    case BSON_TYPE_UNDEFINED:
      out += "undefined";
      return;
    case BSON_TYPE_MAXKEY:
      out += "MaxKey()";
      return;
    case BSON_TYPE_MINKEY:
      out += "MinKey()";
      return;
    case BSON_TYPE_DBPOINTER: {
      // The deprecated type has no shell constructor: its Extended JSON object.
      char hex[25];
      bson_oid_to_string(&v.value.v_dbpointer.oid, hex);
      out += "{ $dbPointer: { $ref: ";
      append_quoted(out, {v.value.v_dbpointer.collection, v.value.v_dbpointer.collection_len});
      out += ", $id: ObjectId('";
      out += hex;
      out += "') } }";
      return;
    }
    case BSON_TYPE_EOD:
    default:
      // An unknown type still yields a word, so the commas and brackets around it stay balanced.
      out += "undefined";
      return;
  }
}

}  // namespace zv::engines::mongodb
