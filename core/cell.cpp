/*
 * Cuts long values into bounded cells, turns cells into display text, and converts them to and
 * from tagged JSON. On the way in, read_json finds the kind, read_kind resolves it, and
 * read_fields gathers the fields into locals and assigns the result once they have passed. On the
 * way out, write_cell and write_row append literal text straight to the buffer when the writer
 * offers one, and otherwise use ordinary writer calls, so a change to one route must be made in
 * the other. The kind's number ties this together: it indexes the tables below and equals the
 * index of the active variant alternative.
 */
#include "core/cell.h"

#include <array>
#include <charconv>

#include <fmt/format.h>

#include "core/json/read.h"

namespace zv::core {
namespace {

using json::Read;
using json::Value;

// Indexed by the kind's number when a tag is written and searched by position when one is read, so
// the order must follow CellKind.
constexpr std::array<std::string_view, kCellKindCount> kKindNames = {
    "null", "text", "number", "bool", "temporal", "json", "binary", "unsupported",
};

// The wanted text of an array form that lacks fields, per kind.
constexpr std::array<std::string_view, kCellKindCount> kShortArrayTexts = {
    "",
    "struct variant Cell::Text with 2 elements",
    "struct variant Cell::Number with 1 element",
    "struct variant Cell::Bool with 1 element",
    "struct variant Cell::Temporal with 2 elements",
    "struct variant Cell::Json with 2 elements",
    "struct variant Cell::Binary with 2 elements",
    "struct variant Cell::Unsupported with 2 elements",
};

// Fields each kind takes, and how many an array form must give (a trailing
// `truncated` may be left off).
constexpr std::array<std::size_t, kCellKindCount> kFieldCount = {0, 2, 1, 1, 2, 2, 2, 2};
// An unsupported cell needs both fields here although its object form may omit `value`:
// ["unsupported","t"] leaves one field, below the minimum of 2, and is refused.
constexpr std::array<std::size_t, kCellKindCount> kMinArrayFields = {0, 1, 1, 1, 2, 1, 2, 2};

// Lower case matters: check_binary refuses A to F, so upper-case digits would make written binary
// cells unreadable.
constexpr char kHexDigits[] = "0123456789abcdef";

// The flag is set only when bytes are dropped, so a value that fits is stored without one.
// "abcdef" with limit 3 keeps "abc" and sets it to true; with limit 6 the text stays whole and the
// flag stays empty.
Cell cut_text(std::string_view text, std::optional<std::size_t> limit, bool json) {
  std::optional<bool> truncated;
  std::size_t keep = text.size();
  if (limit && text.size() > *limit) {
    keep = utf8_cut(text, *limit);
    truncated = true;
  }
  std::string value(text.substr(0, keep));
  if (json) return Cell(Cell::Json{std::move(value), truncated});
  return Cell(Cell::Text{std::move(value), truncated});
}

Read<CellKind> read_kind(const Value& v) {
  if (v.is_string()) {
    for (std::size_t i = 0; i < kKindNames.size(); ++i) {
      if (kKindNames[i] == v.as_string()) return static_cast<CellKind>(i);
    }
    return std::unexpected(json::unknown_variant(v.as_string(), kKindNames, v));
  }
  // A non-negative index is accepted in either integer type. The sign test comes before the cast,
  // so -1 ends in the type error below instead of wrapping to a huge index.
  if (v.type() == json::Type::uint64 || (v.type() == json::Type::int64 && v.as_int64() >= 0)) {
    std::uint64_t i = v.type() == json::Type::uint64 ? v.as_uint64()
                                                      : static_cast<std::uint64_t>(v.as_int64());
    // The bound must hold before the cast, because read_fields uses the kind to index its tables.
    // 7 is the last index accepted.
    if (i < kCellKindCount) return static_cast<CellKind>(i);
    return std::unexpected(json::invalid_value(v, "variant index 0 <= i < 8"));
  }
  return std::unexpected(json::invalid_type(v, "variant identifier"));
}

// An empty string passes, which a zero-length binary cell needs.
bool is_lower_hex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The head is pasted into SQL literals and exports, so only the form that the
// writer produces gets through.
Read<void> check_binary(const Cell::Binary& b, const Value& at) {
  // With length 1, "ab" passes because 2 / 2 = 1, while "abcd" fails because 4 / 2 = 2. Halving
  // the digit count, instead of doubling `length`, keeps the comparison from overflowing for
  // lengths near the top of the 64-bit range.
  bool ok = b.head_hex.size() % 2 == 0 && is_lower_hex(b.head_hex) &&
            b.head_hex.size() / 2 <= b.length;
  if (ok) return {};
  return std::unexpected(json::custom_error(
      "invalid value: `head_hex` must hold an even number of lower-case hexadecimal digits, at "
      "most twice `length`",
      at));
}

// Reads the kind's fields from the object (`kind` set aside) or from the array
// elements after the kind.
Read<void> read_fields(const Value& v, CellKind kind, Cell& out) {
  const auto k = static_cast<std::size_t>(kind);
  // The specs below write into these locals, so the locals must live until reading is done.
  // Collecting here first is what keeps `out` untouched when a later field fails.
  std::string s;
  std::optional<bool> flag;
  bool b = false;
  std::uint64_t length = 0;
  std::optional<std::string> opt_text;

  std::vector<json::FieldSpec> specs;
  // The order of specs is also the order of the array form, and their number must match
  // kFieldCount, which bounds the array loop. A null cell has no specs, so
  // {"kind":"null","value":5} still reads as null.
  switch (kind) {
    case CellKind::null:
      break;
    case CellKind::text:
    case CellKind::json:
      specs = {json::field("value", s), json::field("truncated", flag)};
      break;
    case CellKind::number:
      specs = {json::field("value", s)};
      break;
    case CellKind::boolean:
      specs = {json::field("value", b)};
      break;
    case CellKind::temporal:
      specs = {json::field("value", s), json::field("zoned", b)};
      break;
    case CellKind::binary:
      specs = {json::field("length", length), json::field("head_hex", s)};
      break;
    case CellKind::unsupported:
      // `value` goes into an optional, so a null or an absent key leaves it empty and the cell has
      // only its type name.
      specs = {json::field("type_name", s), json::field("value", opt_text)};
      break;
  }

  if (v.is_object()) {
    json::StructOptions opts;
    opts.allow_array = false;
    // read_json has already found this key and refused duplicates of it.
    opts.skip_key = "kind";
    auto r = json::read_struct(v, "Cell", std::span<const json::FieldSpec>(specs), opts);
    if (!r) return r;
  } else {
    const auto& items = v.items();
    // The subtraction relies on read_json having refused an empty array; with zero items it would
    // wrap to the largest size.
    std::size_t n = items.size() - 1;
    if (n < kMinArrayFields[k]) {
      return std::unexpected(json::invalid_length(n, kShortArrayTexts[k], v));
    }
    if (n > kFieldCount[k]) {
      std::string wanted = kFieldCount[k] == 1 ? std::string("1 element in sequence")
                                               : fmt::format("{} elements in sequence", kFieldCount[k]);
      return std::unexpected(json::invalid_length(n, wanted, v));
    }
    // Element 0 is the kind, so fields are shifted by one: in ["temporal","10:00",false], "10:00"
    // goes to specs[0] and false to specs[1]. A `truncated` that was left off keeps its empty
    // default.
    for (std::size_t i = 0; i < n; ++i) {
      auto r = specs[i].read(items[i + 1]);
      if (!r) return r;
    }
  }

  switch (kind) {
    case CellKind::null:
      out = Cell::null();
      break;
    case CellKind::text:
      out = Cell(Cell::Text{std::move(s), flag});
      break;
    case CellKind::json:
      out = Cell(Cell::Json{std::move(s), flag});
      break;
    case CellKind::number:
      out = Cell(Cell::Number{std::move(s)});
      break;
    case CellKind::boolean:
      out = Cell(Cell::Bool{b});
      break;
    case CellKind::temporal:
      out = Cell(Cell::Temporal{std::move(s), b});
      break;
    case CellKind::binary: {
      // Binary is the one kind whose fields are checked against each other, so the check has to
      // come before `out` is assigned.
      Cell::Binary bin{length, std::move(s)};
      auto r = check_binary(bin, v);
      if (!r) return r;
      out = Cell(std::move(bin));
      break;
    }
    case CellKind::unsupported:
      out = Cell(Cell::Unsupported{std::move(s), std::move(opt_text)});
      break;
  }
  return {};
}

}  // namespace

// The kind must be one of the eight, as nothing checks the index here. The view points at static
// text and does not expire.
std::string_view cell_kind_name(CellKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }

std::size_t utf8_cut(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  // The byte at `limit` is the first one dropped; if it is a continuation byte, the cut would
  // split a character. For "a" and the three bytes E2 82 AC with limit 3, i moves from 3 (AC) over
  // 2 (82) to 1 (E2), and only "a" is kept. Reading text[limit] is in range because of the size
  // test above.
  std::size_t i = limit;
  while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  return i;
}

Cell Cell::text_limited(std::string_view text, std::optional<std::size_t> limit) {
  return cut_text(text, limit, false);
}

Cell Cell::json_limited(std::string_view text, std::optional<std::size_t> limit) {
  return cut_text(text, limit, true);
}

// `length` records the full size and the hex covers only the first n bytes; is_shortened compares
// the two. 40 bytes with a head limit of 32 give length 40 and 64 digits.
Cell binary_cell(std::span<const std::uint8_t> bytes, std::optional<std::size_t> head_limit) {
  std::size_t n = bytes.size();
  if (head_limit && *head_limit < n) n = *head_limit;
  std::string hex;
  hex.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    // High half first: 0xAB gives 10, then 11, written as "ab".
    hex.push_back(kHexDigits[bytes[i] >> 4]);
    hex.push_back(kHexDigits[bytes[i] & 0x0F]);
  }
  return Cell(Cell::Binary{static_cast<std::uint64_t>(bytes.size()), std::move(hex)});
}

Cell binary_cell(std::string_view bytes, std::optional<std::size_t> head_limit) {
  // The bytes go on as unsigned, so 0x80 and above still split into two indexes from 0 to 15.
  return binary_cell(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
      head_limit);
}

std::optional<std::string> Cell::to_text() const {
  switch (kind()) {
    case CellKind::null:
      return std::nullopt;
    case CellKind::text:
      return std::get<Text>(v).value;
    case CellKind::number:
      return std::get<Number>(v).value;
    case CellKind::boolean:
      return std::string(std::get<Bool>(v).value ? "true" : "false");
    case CellKind::temporal:
      return std::get<Temporal>(v).value;
    case CellKind::json:
      return std::get<Json>(v).value;
    case CellKind::binary:
      // Only the kept head is shown, with nothing to mark a cut; callers that care must ask
      // is_shortened.
      return "\\x" + std::get<Binary>(v).head_hex;
    case CellKind::unsupported: {
      const auto& u = std::get<Unsupported>(v);
      if (u.value) return *u.value;
      return "<" + u.type_name + ">";
    }
  }
  return std::nullopt;
}

bool Cell::is_shortened() const {
  switch (kind()) {
    case CellKind::text:
      return std::get<Text>(v).truncated.has_value();
    case CellKind::json:
      return std::get<Json>(v).truncated.has_value();
    case CellKind::binary: {
      const auto& b = std::get<Binary>(v);
      // A head of 64 digits for 40 bytes is short because 32 < 40. An empty binary compares 0 < 0
      // and is whole.
      return b.head_hex.size() / 2 < b.length;
    }
    default:
      return false;
  }
}

json::Value cell_to_json_value(const Cell& cell) {
  switch (cell.kind()) {
    case CellKind::null:
      return Value::null();
    case CellKind::boolean:
      return Value::boolean(std::get<Cell::Bool>(cell.v).value);
    case CellKind::json: {
      const auto& j = std::get<Cell::Json>(cell.v);
      // A cut document is not parsed even if the rest happens to be valid: 12345 cut to 12 would
      // come out as a different number. Whole text that fails to parse also falls back to a
      // string.
      if (!j.truncated) {
        auto parsed = json::parse(j.value);
        if (parsed) return std::move(*parsed);
      }
      return Value::string(j.value);
    }
    default:
      // Null, the one kind without display text, was handled above, so there is a value to
      // dereference.
      return Value::string(*cell.to_text());
  }
}

namespace {

void append_u64(std::string& out, std::uint64_t u) {
  // The largest 64-bit value has 20 digits, so the conversion fits and `ec` needs no check.
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, u);
  out.append(buf, p);
}

// A text or JSON cell: its value, then `truncated` when present.
template <class T>
void append_cut_text(std::string& out, std::string_view head, const T& c) {
  out += head;
  json::write_escaped(out, c.value);
  // A flag holding false is written too; dropping it would make the cell read back unequal to the
  // one written.
  if (c.truncated) out += *c.truncated ? R"(,"truncated":true)" : R"(,"truncated":false)";
}

// The compact form with the keys as literals: a page writes eight cells a row
// for a million rows, and the keys never need escaping.
void append_cell(std::string& out, const Cell& cell) {
  // Each head opens the object and leaves it open for the shared closing brace at the end. The
  // null case returns early because its literal is already closed.
  switch (cell.kind()) {
    case CellKind::null:
      out += R"({"kind":"null"})";
      return;
    case CellKind::text:
      append_cut_text(out, R"({"kind":"text","value":)", std::get<Cell::Text>(cell.v));
      break;
    case CellKind::number:
      out += R"({"kind":"number","value":)";
      json::write_escaped(out, std::get<Cell::Number>(cell.v).value);
      break;
    case CellKind::boolean:
      out += std::get<Cell::Bool>(cell.v).value ? R"({"kind":"bool","value":true)"
                                                : R"({"kind":"bool","value":false)";
      break;
    case CellKind::temporal: {
      const auto& c = std::get<Cell::Temporal>(cell.v);
      out += R"({"kind":"temporal","value":)";
      json::write_escaped(out, c.value);
      out += c.zoned ? R"(,"zoned":true)" : R"(,"zoned":false)";
      break;
    }
    case CellKind::json:
      append_cut_text(out, R"({"kind":"json","value":)", std::get<Cell::Json>(cell.v));
      break;
    case CellKind::binary: {
      const auto& c = std::get<Cell::Binary>(cell.v);
      out += R"({"kind":"binary","length":)";
      append_u64(out, c.length);
      out += R"(,"head_hex":)";
      json::write_escaped(out, c.head_hex);
      break;
    }
    case CellKind::unsupported: {
      const auto& c = std::get<Cell::Unsupported>(cell.v);
      out += R"({"kind":"unsupported","type_name":)";
      json::write_escaped(out, c.type_name);
      out += R"(,"value":)";
      if (c.value) {
        json::write_escaped(out, *c.value);
      } else {
        // The key stays when there is no value, as in the ordinary route of write_cell.
        out += "null";
      }
      break;
    }
  }
  out += '}';
}

}  // namespace

void write_cell(json::Writer& w, const Cell& cell) {
  // A non-null slot takes the whole object as one value. A null slot means the object has to be
  // built through the calls below.
  if (std::string* out = w.value_slot()) {
    append_cell(*out, cell);
    return;
  }
  w.begin_object();
  w.key("kind").string(cell_kind_name(cell.kind()));
  // Keys must come in the same order as in append_cell. Null matches no branch and gets only its
  // `kind`.
  std::visit(
      [&w](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, Cell::Text> || std::is_same_v<T, Cell::Json>) {
          w.key("value").string(c.value);
          if (c.truncated) w.key("truncated").boolean(*c.truncated);
        } else if constexpr (std::is_same_v<T, Cell::Number>) {
          w.key("value").string(c.value);
        } else if constexpr (std::is_same_v<T, Cell::Bool>) {
          w.key("value").boolean(c.value);
        } else if constexpr (std::is_same_v<T, Cell::Temporal>) {
          w.key("value").string(c.value);
          w.key("zoned").boolean(c.zoned);
        } else if constexpr (std::is_same_v<T, Cell::Binary>) {
          w.key("length").uint64(c.length);
          w.key("head_hex").string(c.head_hex);
        } else if constexpr (std::is_same_v<T, Cell::Unsupported>) {
          w.key("type_name").string(c.type_name);
          w.key("value");
          if (c.value) {
            w.string(*c.value);
          } else {
            w.null();
          }
        }
      },
      cell.v);
  w.end_object();
}

void write_row(json::Writer& w, std::span<const Cell> row) {
  // The slot is taken once for the whole row, so the brackets and the commas between cells are
  // written by hand here.
  if (std::string* out = w.value_slot()) {
    out->push_back('[');
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) out->push_back(',');
      append_cell(*out, row[i]);
    }
    out->push_back(']');
    return;
  }
  w.begin_array();
  for (const Cell& c : row) write_cell(w, c);
  w.end_array();
}

void write_json(std::string& out, const Cell& cell) {
  json::Writer w(out);
  write_cell(w, cell);
}

std::string to_json(const Cell& cell) {
  std::string out;
  write_json(out, cell);
  return out;
}

json::Read<void> read_json(const json::Value& v, Cell& out) {
  const Value* kind_value = nullptr;
  if (v.is_object()) {
    // The scan goes on after the first match so that a second `kind` is noticed.
    for (const json::Member& m : v.members()) {
      if (m.key != "kind") continue;
      if (kind_value) return std::unexpected(json::duplicate_field(m));
      kind_value = &m.value;
    }
    if (!kind_value) return std::unexpected(json::missing_field("kind", v));
  } else if (v.is_array()) {
    if (v.items().empty()) return std::unexpected(json::missing_field("kind", v));
    kind_value = &v.items().front();
  } else {
    return std::unexpected(json::invalid_type(v, "internally tagged enum Cell"));
  }
  // The kind decides which fields are expected, so it is resolved before any of them is read.
  auto kind = read_kind(*kind_value);
  if (!kind) return std::unexpected(std::move(kind).error());
  return read_fields(v, *kind, out);
}

}  // namespace zv::core
