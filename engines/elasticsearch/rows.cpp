/*
 * Turns an answer of the cluster into a grid of columns, rows and notices, and works out how many
 * documents a write changed. es_answer_to_result tests the shape of the answer in a fixed order:
 * text, search hits, columns with rows, any other object, then arrays. Hits and objects first
 * become documents, and documents_to_grid then lines them up under shared columns. No state is
 * kept between calls, and parts with an unexpected shape give null cells, empty rows or an empty
 * grid instead of an error.
 */
#include "engines/elasticsearch/rows.h"

#include <fmt/format.h>

#include <array>

#include "core/cell.h"
#include "core/profile/text.h"
#include "core/text.h"

namespace zv::engines::elasticsearch {
namespace {

namespace json = core::json;
using core::Cell;

// The mapping type replaces the JSON kind when the path is known: 3 under a path mapped to
// "double" is typed "double", and "Number" without a mapping. An array stays "Array" even when its
// path is mapped, since the mapping describes the elements.
core::DocumentField value_field(std::string name, const std::string& path, const json::Value& value,
                                const FieldTypes& types, std::optional<std::size_t> limit) {
  std::string type(json_kind_name(value.type()));
  if (!value.is_array() && !types.empty()) {
    if (auto it = types.find(path); it != types.end()) type = it->second;
  }
  return core::DocumentField{std::move(name), std::move(type), {}, json_cell(value, limit)};
}

// Accepts a null pointer so that the result of find can be passed straight in. Negative numbers,
// fractions and strings give no value.
std::optional<std::uint64_t> non_negative(const json::Value* v) {
  if (!v) return std::nullopt;
  if (v->type() == json::Type::uint64) return v->as_uint64();
  return std::nullopt;
}

// A positive count stands by itself, but a zero counts only next to a "total". So {"deleted":4}
// gives 4, {"deleted":0,"total":0} gives 0, and {"deleted":0} alone gives no count.
std::optional<std::uint64_t> count_rule(const json::Value& answer, std::string_view key) {
  const std::optional<std::uint64_t> n = non_negative(answer.find(key));
  if (!n) return std::nullopt;
  if (*n > 0) return n;
  if (non_negative(answer.find("total"))) return 0;
  return std::nullopt;
}

EsGrid grid_of(core::DocumentTable table) {
  EsGrid g;
  g.columns = std::move(table.columns);
  g.rows = std::move(table.rows);
  return g;
}

// Returns the first reason found, not a list. Each item is an object whose first member is named
// after the operation, as in {"index":{"error":{"reason":"bad n"}}}, so the error is looked up one
// level down. The fallback text points to the column where the items are shown.
std::string failed_item_reason(const json::Value& answer) {
  const json::Value* items = answer.find("items");
  if (items && items->is_array()) {
    for (const json::Value& item : items->items()) {
      if (!item.is_object() || item.members().empty()) continue;
      const json::Value& op = item.members().front().value;
      const json::Value* error = op.is_object() ? op.find("error") : nullptr;
      const json::Value* reason = error && error->is_object() ? error->find("reason") : nullptr;
      if (reason && reason->is_string()) return reason->as_string();
    }
  }
  return "see the items column";
}

}  // namespace

std::string_view json_kind_name(json::Type type) {
  switch (type) {
    case json::Type::null:
      return "Null";
    case json::Type::boolean:
      return "Boolean";
    case json::Type::string:
      return "String";
    case json::Type::array:
      return "Array";
    case json::Type::object:
      return "Object";
    // The remaining JSON types are the numeric ones, which share one name.
    default:
      return "Number";
  }
}

// The caller must have checked that "hits" is an object, because it is used here without a test.
void add_search_notices(const json::Value& answer, EsGrid& g) {
  const json::Value* hits = answer.find("hits");
  const json::Value* total = hits->find("total");
  std::optional<std::string> count;
  // The total comes either as an object or as a bare number. {"value":10000,"relation":"gte"} is a
  // lower bound and reads "10000+", while a plain 3 reads "3". Without a usable total there is no
  // hit notice at all.
  if (total && total->is_object()) {
    if (auto n = non_negative(total->find("value"))) {
      const json::Value* rel = total->find("relation");
      const bool gte = rel && rel->is_string() && rel->as_string() == "gte";
      count = fmt::format("{}{}", *n, gte ? "+" : "");
    }
  } else if (auto n = non_negative(total)) {
    count = std::to_string(*n);
  }
  if (count) {
    const std::uint64_t took = non_negative(answer.find("took")).value_or(0);
    g.notices.push_back(fmt::format("{} hits in {} ms.", *count, took));
  }
  if (const json::Value* aggs = answer.find("aggregations")) {
    std::string text = json::to_string(*aggs, true);
    // The cut falls on a character boundary at or below the limit. The ellipsis is added
    // afterwards, so the limit covers the JSON but not the mark.
    if (text.size() > kAggregationsNoticeBytes) {
      text.resize(core::utf8_cut(text, kAggregationsNoticeBytes));
      text += "\n\u2026";
    }
    g.notices.push_back("Aggregations:\n" + text);
  }
}

// The limit applies to strings and to the JSON text of arrays and objects. Numbers are never cut,
// since a shortened number would be a different value.
Cell json_cell(const json::Value& value, std::optional<std::size_t> limit) {
  switch (value.type()) {
    case json::Type::null:
      return Cell::null();
    case json::Type::boolean:
      return Cell::boolean(value.as_bool());
    case json::Type::string:
      return Cell::text_limited(value.as_string(), limit);
    case json::Type::array:
    case json::Type::object:
      return Cell::json_limited(json::to_string(value), limit);
    case json::Type::float64: {
      // The writer marks a whole double with ".0"; the cell keeps the shortest
      // form that reads back.
      std::string text = json::to_string(value);
      return Cell::number(std::move(text));
    }
    default:
      return Cell::number(json::to_string(value));
  }
}

core::Document object_fields(const json::Value& object, const FieldTypes& types,
                             std::optional<std::size_t> limit) {
  core::Document out;
  if (!object.is_object()) return out;
  out.reserve(object.members().size());
  for (const json::Member& m : object.members())
    out.push_back(value_field(m.key, m.key, m.value, types, limit));
  return out;
}

core::Document hit_fields(const json::Value& hit, const FieldTypes& types,
                          std::optional<std::size_t> limit) {
  core::Document out;
  const json::Value* source = hit.is_object() ? hit.find("_source") : nullptr;
  // A source that is not an object is treated like a missing one, and the hit then gives just its
  // fixed fields.
  if (source && !source->is_object()) source = nullptr;
  // One allocation per hit: exports turn every hit of a batch into one of these.
  out.reserve(kHitFields.size() + (source ? source->members().size() : 0));
  const json::Value null;
  for (const auto& [name, type] : kHitFields) {
    // A field the hit lacks still gets a null cell, so hits keep the same leading columns:
    // {"_id":"x"} becomes null, x, null.
    const json::Value* v = hit.is_object() ? hit.find(name) : nullptr;
    out.push_back({std::string(name), std::string(type), {}, json_cell(v ? *v : null, limit)});
  }
  if (source) {
    for (const json::Member& m : source->members())
      out.push_back(value_field(m.key, m.key, m.value, types, limit));
  }
  return out;
}

// Two passes are needed. A row is laid out against the full list of names, which is known only
// after the last document has been merged, and the second pass moves the cells out. For example
// {"a":1} and {"b":2} give columns a and b with rows [1, null] and [null, 2].
core::DocumentTable documents_to_grid(std::vector<core::Document> documents) {
  core::ColumnAccumulator acc;
  for (const core::Document& d : documents) core::merge_document_columns(acc, d);
  core::DocumentTable t;
  t.columns = es_column_metas(acc);
  t.rows.reserve(documents.size());
  for (core::Document& d : documents) t.rows.push_back(core::document_row(acc.names, std::move(d)));
  return t;
}

std::vector<core::Row> text_line_rows(std::string_view text, std::optional<std::size_t> limit) {
  std::vector<core::Row> rows;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    // The last line may lack a newline. It then ends at the end of the text, and the step past it
    // ends the loop.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Trimming only decides whether the line is blank. The row keeps the line's own leading and
    // trailing spaces.
    if (!core::trim_unicode_space(line).empty()) rows.push_back({Cell::text_limited(line, limit)});
    at = end + 1;
  }
  return rows;
}

std::vector<core::ColumnMeta> es_column_metas(const core::ColumnAccumulator& columns) {
  std::vector<core::ColumnMeta> metas =
      core::document_column_metas(columns.names, columns.type_names);
  for (core::ColumnMeta& c : metas) {
    // Only adds the mark for the engine's type names; a column already numeric stays so.
    if (!c.numeric && is_es_numeric_type(c.type_name)) c.numeric = true;
  }
  return metas;
}

// The match is exact and case-sensitive. "Number" is the name json_kind_name gives, so columns
// without a mapping are recognized too.
bool is_es_numeric_type(std::string_view t) {
  static constexpr std::array<std::string_view, 10> kNumeric = {
      "long",   "byte",    "short",      "float",        "Number",
      "double", "integer", "half_float", "scaled_float", "unsigned_long"};
  for (std::string_view n : kNumeric) {
    if (n == t) return true;
  }
  return false;
}

std::optional<std::uint64_t> bulk_affected(const json::Value& answer) {
  if (!answer.is_object()) return std::nullopt;
  if (const json::Value* items = answer.find("items"); items && items->is_array()) {
    std::uint64_t n = 0;
    for (const json::Value& item : items->items()) {
      if (!item.is_object() || item.members().empty()) continue;
      const json::Value& op = item.members().front().value;
      const json::Value* error = op.is_object() ? op.find("error") : nullptr;
      // An item succeeded when it has no error or a null one. Three items of which one carries an
      // error object count as 2.
      if (!error || error->is_null()) ++n;
    }
    return n;
  }
  if (auto n = count_rule(answer, "deleted")) return n;
  if (auto n = count_rule(answer, "updated")) return n;
  if (const json::Value* r = answer.find("result"); r && r->is_string()) {
    const std::string& s = r->as_string();
    // A single-document write reports a word instead of a count. Words other than these five leave
    // the count unknown, which is not the same as 0.
    if (s == "created" || s == "updated" || s == "deleted") return 1;
    if (s == "noop" || s == "not_found") return 0;
  }
  return std::nullopt;
}

EsGrid es_answer_to_result(const EsAnswer& answer, std::optional<std::size_t> limit) {
  EsGrid g;
  if (!answer.is_json()) {
    g.columns.push_back({"response", "text", false});
    g.rows = text_line_rows(answer.text(), limit);
    return g;
  }
  const json::Value& v = answer.json();
  const FieldTypes none;
  if (v.is_object()) {
    const json::Value* hits = v.find("hits");
    const json::Value* inner = hits && hits->is_object() ? hits->find("hits") : nullptr;
    if (inner && inner->is_array()) {
      std::vector<core::Document> docs;
      docs.reserve(inner->items().size());
      for (const json::Value& hit : inner->items()) docs.push_back(hit_fields(hit, none, limit));
      g = grid_of(documents_to_grid(std::move(docs)));
      // The notices come after the assignment, because the assignment replaces the whole grid and
      // would drop them.
      add_search_notices(v, g);
      return g;
    }
    const json::Value* columns = v.find("columns");
    const json::Value* rows = v.find("rows");
    if (columns && columns->is_array() && rows && rows->is_array()) {
      for (const json::Value& c : columns->items()) {
        const json::Value* name = c.is_object() ? c.find("name") : nullptr;
        const json::Value* type = c.is_object() ? c.find("type") : nullptr;
        core::ColumnMeta m;
        m.name = name && name->is_string() ? name->as_string() : "";
        m.type_name = type && type->is_string() ? type->as_string() : "";
        m.numeric = is_es_numeric_type(m.type_name);
        g.columns.push_back(std::move(m));
      }
      for (const json::Value& r : rows->items()) {
        core::Row row;
        // Rows are not padded to the columns: [2] under two columns stays one cell, and an entry
        // that is not an array becomes an empty row, so the row count still matches the answer.
        if (r.is_array()) {
          for (const json::Value& cell : r.items()) row.push_back(json_cell(cell, limit));
        }
        g.rows.push_back(std::move(row));
      }
      const json::Value* cursor = v.find("cursor");
      if (cursor && cursor->is_string())
        g.notices.push_back("More rows exist; ask for them with the returned cursor.");
      return g;
    }
    // Any other object is shown as a single row with one column per member.
    g = grid_of(documents_to_grid({object_fields(v, none, limit)}));
    const json::Value* errors = v.find("errors");
    if (errors && errors->is_bool() && errors->as_bool())
      g.notices.push_back("Some items failed: " + failed_item_reason(v));
    return g;
  }
  if (v.is_array()) {
    // An empty array leaves this true and so gives a grid without columns, not an empty "value"
    // column.
    bool all_objects = true;
    for (const json::Value& e : v.items()) all_objects = all_objects && e.is_object();
    if (all_objects) {
      std::vector<core::Document> docs;
      for (const json::Value& e : v.items()) docs.push_back(object_fields(e, none, limit));
      return grid_of(documents_to_grid(std::move(docs)));
    }
    // One element that is not an object is enough to put them all, objects included, into a single
    // column.
    g.columns.push_back({"value", "json", false});
    for (const json::Value& e : v.items()) g.rows.push_back({json_cell(e, limit)});
    return g;
  }
  // A bare JSON value such as 42 ends up here and gives an empty grid.
  return g;
}

}  // namespace zv::engines::elasticsearch
