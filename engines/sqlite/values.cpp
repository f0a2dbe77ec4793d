/*
 * Turns SQLite values into grid cells, into cell JSON or into plain catalog text, and sorts
 * declared types into numeric or not. A cell goes through sqlite_value_to_cell;
 * append_sqlite_cell_json writes the common kinds straight to the output and falls back on that
 * function for the rest, so both paths must agree on cutting, number form and JSON detection. Real
 * numbers share real_text at the bottom, and text is repaired by valid_utf8 wherever its bytes may
 * be invalid. No state is kept between calls.
 */
#include "engines/sqlite/values.h"

#include <array>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "core/file_io.h"
#include "core/text.h"

namespace zv::engines::sqlite {
namespace {

// Plain range checks keep the locale out of it, and bytes of 0x80 and above pass through
// unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Writes two lower-case digits per byte, for the first head bytes or for all of them when head is
// absent or larger than the input. A head of 0 gives an empty string.
std::string hex_head(std::string_view bytes, std::optional<std::size_t> head) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::size_t n = bytes.size();
  if (head && *head < n) n = *head;
  std::string out(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    // Without the unsigned cast a byte such as 0xFF could be negative and index outside the digit
    // table; as written it gives "ff".
    const auto c = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kDigits[c >> 4];
    out[2 * i + 1] = kDigits[c & 0xF];
  }
  return out;
}

}  // namespace

bool is_numeric_decltype(std::string_view declared_type) {
  std::string upper(declared_type);
  for (char& c : upper) c = ascii_upper(c);
  // A match anywhere in the name is enough, so BIGINT and DECIMAL(10,2) pass, and so does POINT
  // because it contains INT.
  for (std::string_view part : {"INT", "REAL", "FLOA", "DOUB", "NUM", "DEC"}) {
    if (upper.find(part) != std::string::npos) return true;
  }
  return false;
}

std::string real_text(double x) {
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  if (std::isnan(x)) return "nan";
  // Fixed notation can be long: the largest double has 309 digits before the point, and the
  // smallest ones have over 300 zeros after it.
  std::array<char, 400> buf;
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", x);
  return std::string(buf.data(), end);
}

std::string real_cell_text(double x) {
  // The bound keeps the value well inside both the buffer and a 64-bit integer. -2.0 gives "-2.0";
  // 0.5 is not integral and 1e15 is not below the bound, so both go to real_text, which gives 1e15
  // no decimal.
  if (std::isfinite(x) && x == std::trunc(x) && std::fabs(x) < 1e15) {
    // The integral digits and ".0", written directly: this runs for a good
    // share of the cells of a page. The sign comes from the bit, for -0.0.
    char buf[32];
    char* p = buf;
    if (std::signbit(x)) *p++ = '-';
    const auto whole = static_cast<std::uint64_t>(std::fabs(x));
    // Below 1e15: sixteen digits at most, with room left for the ".0".
    p = std::to_chars(p, buf + 24, whole).ptr;
    *p++ = '.';
    *p++ = '0';
    return std::string(buf, p);
  }
  return real_text(x);
}

std::string valid_utf8(std::string_view bytes) {
  if (core::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t n = core::utf8_sequence_length(bytes.substr(i));
    // Zero means that no valid sequence starts here. One byte is then skipped and three are
    // written, so a, 0xFF, b grows from 3 bytes to 5, and the loop moves on in either case.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

core::Cell sqlite_value_to_cell(const SqliteValue& value, std::string_view declared_type,
                                std::optional<std::size_t> text_limit,
                                std::optional<std::size_t> binary_head) {
  switch (value.type) {
    case SqliteValue::Type::null:
      return core::Cell::null();
    case SqliteValue::Type::integer:
      return core::Cell::number(std::to_string(value.integer));
    case SqliteValue::Type::real:
      return core::Cell::number(real_cell_text(value.real));
    case SqliteValue::Type::text: {
      // The whole declared name has to match, in any case: JsonB makes a JSON cell, JSON1 a text
      // cell.
      const bool json = equals_ignore_case(declared_type, "json") ||
                        equals_ignore_case(declared_type, "jsonb");
      // Cut before repairing so that a huge value is never copied whole.
      std::string_view raw = value.bytes;
      bool cut = false;
      if (text_limit && raw.size() > *text_limit) {
        raw = raw.substr(0, core::utf8_cut(raw, *text_limit));
        cut = true;
      }
      std::string text = valid_utf8(raw);
      // With a limit of 4, the four bytes a, 0xFF, b, c pass the first cut, grow to 6 when
      // repaired, and are cut here to a and the replacement character.
      if (text_limit && text.size() > *text_limit) {  // replacements can grow the text
        text.resize(core::utf8_cut(text, *text_limit));
        cut = true;
      }
      // The flag is left unset, not false, when nothing was cut; the direct writer likewise omits
      // the key.
      std::optional<bool> truncated;
      if (cut) truncated = true;
      if (json) return core::Cell(core::Cell::Json{std::move(text), truncated});
      return core::Cell(core::Cell::Text{std::move(text), truncated});
    }
    case SqliteValue::Type::blob:
      // The size is that of the whole blob, even when the hex covers only its head.
      return core::Cell(core::Cell::Binary{value.bytes.size(), hex_head(value.bytes, binary_head)});
  }
  return core::Cell::null();
}

// The return value counts the unescaped value plus a fixed overhead, not the bytes appended. A
// case that leaves the switch by break must not have touched the output yet, because the code
// after it appends the complete cell.
std::size_t append_sqlite_cell_json(std::string& out, const SqliteValue& value,
                                    std::string_view declared_type,
                                    std::optional<std::size_t> text_limit,
                                    std::optional<std::size_t> binary_head) {
  switch (value.type) {
    case SqliteValue::Type::null:
      out += R"({"kind":"null"})";
      return core::kCellJsonOverhead;
    case SqliteValue::Type::integer: {
      // Digits and a sign: nothing to escape.
      char buf[24];
      const auto r = std::to_chars(buf, buf + sizeof buf, value.integer);
      out += R"({"kind":"number","value":")";
      out.append(buf, r.ptr);
      out += "\"}";
      return core::kCellJsonOverhead + static_cast<std::size_t>(r.ptr - buf);
    }
    case SqliteValue::Type::real: {
      const std::string text = real_cell_text(value.real);
      out += R"({"kind":"number","value":)";
      // write_escaped adds the quotes itself, which is why the literal before it ends at the
      // colon, unlike the integer case.
      core::json::write_escaped(out, text);
      out += '}';
      return core::kCellJsonOverhead + text.size();
    }
    case SqliteValue::Type::text: {
      std::string_view raw = value.bytes;
      bool cut = false;
      if (text_limit && raw.size() > *text_limit) {
        raw = raw.substr(0, core::utf8_cut(raw, *text_limit));
        cut = true;
      }
      // Text that needs repair takes the cell's way.
      if (!core::is_valid_utf8(raw)) break;
      const bool json =
          equals_ignore_case(declared_type, "json") || equals_ignore_case(declared_type, "jsonb");
      out += json ? R"({"kind":"json","value":)" : R"({"kind":"text","value":)";
      core::json::write_escaped(out, raw);
      out += cut ? R"(,"truncated":true})" : "}";
      return core::kCellJsonOverhead + raw.size();
    }
    case SqliteValue::Type::blob:
      break;
  }
  const core::Cell cell = sqlite_value_to_cell(value, declared_type, text_limit, binary_head);
  core::write_json(out, cell);
  return core::approx_json_bytes(cell);
}

// Nothing is cut, and a blob is read as text. An integral REAL loses its decimal here: 2.0 gives
// "2", where the cell shows "2.0".
std::optional<std::string> sqlite_value_text(const SqliteValue& value) {
  switch (value.type) {
    case SqliteValue::Type::null:
      return std::nullopt;
    case SqliteValue::Type::integer:
      return std::to_string(value.integer);
    case SqliteValue::Type::real:
      return real_text(value.real);
    case SqliteValue::Type::text:
    case SqliteValue::Type::blob:
      return valid_utf8(value.bytes);
  }
  return std::nullopt;
}

}  // namespace zv::engines::sqlite
