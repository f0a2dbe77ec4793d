/*
 * Turns Vertica result columns and their text-form values into the display metadata and cells of
 * the core layer. The type OID drives nearly every choice, though a type name carried by the
 * column takes precedence for naming and for non-binary values. A row goes through `row_cells`,
 * which hands each column and value pair to `value_cell`; that in turn unescapes binary data or
 * reshapes zoned timestamps where needed. The functions share no state, so they can be called in
 * any order.
 */
#include "engines/vertica/values.h"

#include <algorithm>

namespace zv::engines::vertica {

using core::Cell;

namespace {

// Array OIDs are 301 and the block 1500 to 1599, both ends included.
bool is_array(std::uint32_t oid) { return oid == 301 || (oid >= 1500 && oid <= 1599); }
bool is_set(std::uint32_t oid) { return oid >= 2700 && oid <= 2799; }

}  // namespace

std::string vertica_type_name(const Column& column) {
  if (column.type_name) return *column.type_name;
  switch (column.type_oid) {
    case 5:
      return "boolean";
    case 6:
      return "int";
    case 7:
      return "float";
    case 8:
      return "char";
    case 9:
      return "varchar";
    case 10:
      return "date";
    case 11:
      return "time";
    case 12:
      return "timestamp";
    case 13:
      return "timestamptz";
    case 14:
      return "interval";
    case 15:
      return "timetz";
    case 16:
      return "numeric";
    case 17:
      return "varbinary";
    case 20:
      return "uuid";
    case 114:
      return "interval year to month";
    case 115:
      return "long varchar";
    case 116:
      return "long varbinary";
    case 117:
      return "binary";
    case 300:
      return "row";
    case 302:
      return "map";
    default:
      break;
  }
  if (is_array(column.type_oid)) return "array";
  if (is_set(column.type_oid)) return "set";
  return "unknown";
}

std::vector<core::ColumnMeta> column_metas(const std::vector<Column>& columns) {
  std::vector<core::ColumnMeta> out;
  out.reserve(columns.size());
  // The last field is true for OIDs 6, 7 and 16, the same ones `value_cell` passes to
  // `Cell::number`; keep the two lists in step.
  for (const auto& c : columns)
    out.push_back(
        {c.name, vertica_type_name(c), c.type_oid == 6 || c.type_oid == 7 || c.type_oid == 16});
  return out;
}

Bytes decode_binary_escapes(std::span<const std::uint8_t> t) {
  Bytes out;
  // An escape only ever shrinks, so the input size is enough room.
  out.reserve(t.size());
  const auto octal = [](std::uint8_t c) { return c >= '0' && c <= '7'; };
  for (std::size_t i = 0; i < t.size();) {
    // Both backslashes are consumed together; otherwise the second could start an octal escape,
    // and `\\101` would end in `A` instead of the literal `\101`.
    if (t[i] == '\\' && i + 1 < t.size() && t[i + 1] == '\\') {
      out.push_back('\\');
      i += 2;
      continue;
    }
    if (t[i] == '\\' && i + 3 < t.size() && octal(t[i + 1]) && octal(t[i + 2]) && octal(t[i + 3])) {
      const int v = (t[i + 1] - '0') * 64 + (t[i + 2] - '0') * 8 + (t[i + 3] - '0');
      // `\101` gives 64 + 0 + 1 = 65, the byte `A`. Three octal digits can reach 511, so a value
      // such as `\777` fails here and its characters are copied unchanged.
      if (v <= 255) {
        out.push_back(static_cast<std::uint8_t>(v));
        i += 4;
        continue;
      }
    }
    out.push_back(t[i]);
    ++i;
  }
  return out;
}

// Rewrites `2024-01-02 03:04:05+00` as `2024-01-02T03:04:05+00:00`. Text lacking a space or an
// offset sign is returned as it came.
std::string zoned_timestamp_text(std::string_view text) {
  const auto space = text.find(' ');
  if (space == std::string_view::npos) return std::string(text);
  const auto date = text.substr(0, space);
  const auto rest = text.substr(space + 1);
  // Searching only after the space keeps the hyphens of the date from being taken for the offset
  // sign.
  const auto sign = rest.find_last_of("+-");
  if (sign == std::string_view::npos) return std::string(text);
  std::string offset(rest.substr(sign));
  // Three characters means a sign and two hour digits; a longer offset such as `+05:30` is kept.
  if (offset.size() == 3) offset += ":00";
  return std::string(date) + "T" + std::string(rest.substr(0, sign)) + offset;
}

Cell value_cell(const Column& column, const Value& value, std::size_t text_limit,
                std::size_t head_limit) {
  // Must come first, since everything below dereferences the value.
  if (!value) return Cell::null();
  const auto oid = column.type_oid;
  if (oid == 17 || oid == 116 || oid == 117) {
    const Bytes raw = decode_binary_escapes(*value);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string head;
    // `head_limit` counts bytes, so the preview holds up to twice as many hex digits, while the
    // cell still reports the full decoded size.
    const std::size_t n = std::min(head_limit, raw.size());
    head.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
      head.push_back(kHex[raw[i] >> 4]);
      head.push_back(kHex[raw[i] & 15]);
    }
    return Cell(Cell::Binary{raw.size(), std::move(head)});
  }
  std::string text = text_of(*value);
  // Placed after the binary branch, so a named column with a binary OID is still decoded.
  if (column.type_name) return Cell::text_limited(text, text_limit);
  switch (oid) {
    case 5:
      return Cell::boolean(text == "t" || text == "1");
    case 6:
    case 7:
    case 16:
      return Cell::number(std::move(text));
    case 10:
    case 11:
    case 12:
      return Cell::temporal(std::move(text), false);
    case 13:
      return Cell::temporal(zoned_timestamp_text(text), true);
    case 15:
      return Cell::temporal(std::move(text), true);
    case 300:
    case 302:
      return Cell::json_limited(text, text_limit);
    case 4:
    case 8:
    case 9:
    case 14:
    case 20:
    case 114:
    case 115:
      return Cell::text_limited(text, text_limit);
    default:
      break;
  }
  if (is_array(oid) || is_set(oid)) return Cell::json_limited(text, text_limit);
  // An unrecognised OID keeps its text, paired with the type name.
  return Cell::unsupported(vertica_type_name(column), std::move(text));
}

std::vector<Cell> row_cells(const std::vector<Column>& columns, const std::vector<Value>& values,
                            std::size_t text_limit, std::size_t head_limit) {
  // With unequal lengths the surplus is dropped: three columns and two values give two cells.
  const std::size_t n = std::min(columns.size(), values.size());
  std::vector<Cell> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(value_cell(columns[i], values[i], text_limit, head_limit));
  return out;
}

}  // namespace zv::engines::vertica
