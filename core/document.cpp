/*
 * Turns loosely shaped engine answers into typed values, grids and reversible text. A grid takes
 * two passes: the column names are collected across the documents, then each document becomes a
 * row laid out by those names. An export keeps its columns and document count in a state that must
 * be passed to each batch in turn. An RString's flag records whether its text is escaped, and
 * reading the bytes back relies on that flag.
 */
#include "core/document.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "core/json/read.h"
#include "core/profile/record.h"
#include "core/text.h"

namespace zv::core {
namespace {

// Past the end and NULL both give a null pointer, so a non-null result holds a text and callers
// may write **c. It points into `row` and lives no longer than that.
const std::optional<std::string>* column_at(const TextRow& row, std::size_t i) {
  if (i >= row.size() || !row[i]) return nullptr;
  return &row[i];
}

bool is_numeric_type(std::string_view t) {
  return t == "N" || t == "Int32" || t == "Int64" || t == "Double" || t == "Decimal128";
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    // The leading bits give the length: 110 means 2 bytes, 1110 means 3, 11110 means 4. A stray
    // continuation byte, or 0xF8 and above, gives 0.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    // The mask keeps the payload bits of the first byte. For C3 A9 it is 0x1F, leaving 3; the loop
    // then makes (3 << 6) | 0x29 = 0xE9.
    char32_t c = len == 1 ? b : b & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      auto cb = static_cast<unsigned char>(s[i + k]);
      if ((cb & 0xC0) != 0x80) return false;
      c = (c << 6) | (cb & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && c < 0x80) || (len == 3 && c < 0x800) || (len == 4 && c < 0x10000) ||
        (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
      return false;
    }
    i += len;
  }
  return true;
}

}  // namespace

std::string row_text(const TextRow& row, std::size_t i) {
  const auto* c = column_at(row, i);
  return c ? **c : std::string();
}

std::optional<std::string> row_opt_text(const TextRow& row, std::size_t i) {
  const auto* c = column_at(row, i);
  return c ? *c : std::nullopt;
}

std::optional<std::int64_t> row_i64(const TextRow& row, std::size_t i) {
  const auto* c = column_at(row, i);
  if (!c) return std::nullopt;
  std::string_view t = **c;
  // The fraction is dropped, not rounded: "3.9" gives 3, and ".5" leaves nothing and ends as
  // nullopt.
  t = t.substr(0, t.find('.'));
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  // std::from_chars accepts a minus but no plus, so the plus is removed by hand. The second test
  // keeps "+-5" from being read as -5.
  if (t.starts_with('+')) {
    t.remove_prefix(1);
    if (t.starts_with('-')) return std::nullopt;
  }
  if (t.empty() || t == "-") return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  // Parsing must reach the end of the text, or "1e3" would be read as 1. The error code catches
  // overflow.
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return value;
}

bool row_bool(const TextRow& row, std::size_t i) {
  const auto* c = column_at(row, i);
  if (!c) return false;
  std::string t = **c;
  for (char& ch : t) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return t == "TRUE" || t == "YES" || t == "1" || t == "T" || t == "Y";
}

Row document_row(std::span<const std::string> names, std::span<const DocumentField> fields) {
  Row row;
  row.reserve(names.size());
  for (const std::string& name : names) {
    auto it = std::find_if(fields.begin(), fields.end(),
                           [&](const DocumentField& f) { return f.name == name; });
    row.push_back(it == fields.end() ? Cell::null() : it->value);
  }
  return row;
}

Row document_row(std::span<const std::string> names, Document&& fields) {
  Row row;
  row.reserve(names.size());
  for (const std::string& name : names) {
    auto it = std::find_if(fields.begin(), fields.end(),
                           [&](const DocumentField& f) { return f.name == name; });
    // Only the value is moved out; the field names stay readable for the next search. `names` must
    // hold no duplicates, as a second search would find a moved-from cell; merge_document_columns
    // keeps them unique.
    row.push_back(it == fields.end() ? Cell::null() : std::move(it->value));
  }
  return row;
}

bool merge_document_columns(ColumnAccumulator& acc, std::span<const DocumentField> fields) {
  bool nothing_new = true;
  for (const DocumentField& f : fields) {
    // The first type seen for a name stays: a later document with another type for it does not
    // change the column.
    if (std::find(acc.names.begin(), acc.names.end(), f.name) != acc.names.end()) continue;
    acc.names.push_back(f.name);
    acc.type_names.push_back(f.type_name);
    nothing_new = false;
  }
  return nothing_new;
}

std::vector<ColumnMeta> document_column_metas(std::span<const std::string> names,
                                              std::span<const std::string> type_names) {
  std::vector<ColumnMeta> cols;
  std::size_t n = std::min(names.size(), type_names.size());
  cols.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    cols.push_back({names[i], type_names[i], is_numeric_type(type_names[i])});
  }
  return cols;
}

std::vector<ColumnMeta> into_column_metas(ColumnAccumulator&& acc) {
  auto cols = document_column_metas(acc.names, acc.type_names);
  acc = {};
  return cols;
}

DocumentTable tabulate_documents(std::vector<Document> documents) {
  ColumnAccumulator acc;
  // All columns must be known before the first row is built, or a field that first appears later
  // would leave earlier rows too short.
  for (const Document& d : documents) merge_document_columns(acc, d);
  DocumentTable t;
  t.rows.reserve(documents.size());
  for (Document& d : documents) t.rows.push_back(document_row(acc.names, std::move(d)));
  t.columns = into_column_metas(std::move(acc));
  return t;
}

Status export_document_batch(DocumentExportState& state, std::vector<Document> batch,
                             RowSink& sink) {
  // An empty batch neither fixes the columns nor reaches the sink.
  if (batch.empty()) return ok();
  // Empty names mean the columns are not fixed yet, so a first batch of documents without fields
  // leaves the choice to the next one.
  if (state.columns.names.empty()) {
    for (const Document& d : batch) merge_document_columns(state.columns, d);
  }
  std::vector<Row> rows;
  rows.reserve(batch.size());
  for (Document& d : batch) {
    // Counted before the check, so the message numbers documents from 1 across batches. A refused
    // document stays counted.
    ++state.count;
    if (!state.columns.names.empty()) {
      for (const DocumentField& f : d) {
        const auto& names = state.columns.names;
        if (std::find(names.begin(), names.end(), f.name) == names.end()) {
          // Returning here discards the rows built so far from this batch: the sink gets a whole
          // batch or none of it.
          return Error::invalid_input(fmt::format(
              "Document {} has the field `{}`, which the first {} documents do not have. Name the "
              "fields with a projection to export every document.",
              state.count, message_excerpt(f.name), state.count - 1));
        }
      }
    }
    rows.push_back(document_row(state.columns.names, std::move(d)));
  }
  auto cols = document_column_metas(state.columns.names, state.columns.type_names);
  return sink.push_batch(cols, std::move(rows));
}

// Nested arrays are flattened by the recursion: ["a",["b",1]] gives "a, b, 1". An array inside an
// object keeps its JSON form, since the object is written as a whole.
std::string json_value_text(const json::Value& v) {
  if (v.is_string()) return v.as_string();
  if (v.is_array()) {
    std::string out;
    for (std::size_t i = 0; i < v.items().size(); ++i) {
      if (i > 0) out += ", ";
      out += json_value_text(v.items()[i]);
    }
    return out;
  }
  return json::to_string(v);
}

std::optional<std::string> truncate_display_text(std::optional<std::string> text) {
  if (!text || text->size() <= kDisplayTextLimit) return text;
  // The limit applies before the ellipsis, which takes three more bytes, so a result can reach
  // 4003 bytes.
  text->resize(utf8_cut(*text, kDisplayTextLimit));
  *text += "\xE2\x80\xA6";
  return text;
}

std::string escape_binary_text(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    auto b = static_cast<unsigned char>(ch);
    // Doubling the backslash keeps the form reversible: otherwise the four characters \xff and the
    // single byte 0xFF would give the same text.
    if (b == '\\') {
      out += "\\\\";
    } else if (b >= 0x20 && b <= 0x7E) {
      out.push_back(ch);
    } else {
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0F]);
    }
  }
  return out;
}

Result<std::string> unescape_binary_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Anything but a backslash passes through, so this accepts raw bytes that escape_binary_text
    // would have escaped.
    if (text[i] != '\\') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '\\') {
      out.push_back('\\');
      ++i;
      continue;
    }
    if (i + 1 >= text.size() || text[i + 1] != 'x') {
      return Error::invalid_input("A backslash starts \\xNN or \\\\ in binary text.");
    }
    // A missing digit counts as -1, like a character that is not hexadecimal, so both end in the
    // same error.
    int hi = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
    int lo = i + 3 < text.size() ? hex_value(text[i + 3]) : -1;
    if (hi < 0 || lo < 0) return Error::invalid_input("Escaped bytes are written as \\xNN.");
    out.push_back(static_cast<char>(hi * 16 + lo));
    // With the loop's own step this passes the four characters of \xNN.
    i += 3;
  }
  return out;
}

RString RString::from_bytes(std::string_view bytes) {
  // Control characters are valid UTF-8 and stay as they are; backslashes are not doubled here,
  // because the flag is false.
  if (valid_utf8(bytes)) return RString{std::string(bytes), false};
  return RString{escape_binary_text(bytes), true};
}

Result<std::string> RString::to_bytes() const {
  if (binary) return unescape_binary_text(text);
  return text;
}

void write_rstring(json::Writer& w, const RString& s) {
  w.begin_object();
  w.key("text").string(s.text);
  w.key("binary").boolean(s.binary);
  w.end_object();
}

json::Read<void> read_json(const json::Value& v, RString& out) {
  // Filled aside first, so a failed read leaves `out` unchanged.
  RString s;
  auto r = json::read_struct(v, "RString",
                             {json::field("text", s.text), json::field_or("binary", s.binary)});
  if (!r) return r;
  out = std::move(s);
  return {};
}

// The default implementation answers unsupported: the engine has no pipelines.
Result<DocumentPage> DocumentStore::aggregate(const ObjectRef&, std::string_view, std::uint32_t) {
  return Error::unsupported("Aggregation pipelines are not available for this engine.");
}

// The default implementation answers that the collection has no validator.
Result<std::optional<std::string>> DocumentStore::validation(const ObjectRef&) {
  return std::optional<std::string>();
}

Result<DocumentStore::RowKeyReader> DocumentStore::import_keys(const ObjectRef&,
                                                               std::span<const ColumnInfo>) {
  // An empty std::function: callers must test it first, since calling it throws.
  return RowKeyReader();
}

json::Read<void> read_json(const json::Value& v, FindRequest& out) {
  FindRequest f;
  auto r = read_record(v, "FindRequest",
                       {json::field("object", f.object), json::field_or("filter", f.filter),
                        json::field_or("projection", f.projection), json::field_or("sort", f.sort),
                        json::field("cursor", f.cursor), json::field("limit", f.limit)});
  if (!r) return r;
  out = std::move(f);
  return {};
}

}  // namespace zv::core
