#include "core/query_result.h"

#include <algorithm>
#include <charconv>
#include <type_traits>
#include <variant>

#include "core/json/read.h"

namespace zv::core {

namespace {
constexpr std::size_t kCellOverhead = kCellJsonOverhead;
}  // namespace

std::size_t approx_json_bytes(const Cell& cell) {
  // A switch on the index rather than a visit: this runs on every cell of
  // every page.
  switch (cell.kind()) {
    case CellKind::text:
      return kCellOverhead + std::get_if<Cell::Text>(&cell.v)->value.size();
    case CellKind::number:
      return kCellOverhead + std::get_if<Cell::Number>(&cell.v)->value.size();
    case CellKind::temporal:
      return kCellOverhead + std::get_if<Cell::Temporal>(&cell.v)->value.size();
    case CellKind::json:
      return kCellOverhead + std::get_if<Cell::Json>(&cell.v)->value.size();
    case CellKind::binary:
      return kCellOverhead + std::get_if<Cell::Binary>(&cell.v)->head_hex.size() + 20;
    case CellKind::unsupported: {
      const auto* u = std::get_if<Cell::Unsupported>(&cell.v);
      return kCellOverhead + u->type_name.size() + (u->value ? u->value->size() : 0);
    }
    case CellKind::null:
    case CellKind::boolean:
      return kCellOverhead;
  }
  return kCellOverhead;
}

void PageBudget::add(const Row& row) {
  for (const Cell& c : row) used_ += approx_json_bytes(c);
}

void mark_fetchable(std::span<StatementOutcome> outcomes) {
  for (StatementOutcome& o : outcomes) o.can_fetch_more = false;
  if (outcomes.empty()) return;
  StatementOutcome& last = outcomes.back();
  last.can_fetch_more = last.result.has_value() && last.result->has_more;
}

void write_column(json::Writer& w, const ColumnMeta& c) {
  w.begin_object();
  w.key("name").string(c.name);
  w.key("type_name").string(c.type_name);
  w.key("numeric").boolean(c.numeric);
  w.end_object();
}

void write_columns_entry(json::Writer& w, std::span<const ColumnMeta> columns) {
  w.key("columns").begin_array();
  for (const ColumnMeta& c : columns) write_column(w, c);
  w.end_array();
}

void write_rows_entry(json::Writer& w, std::span<const Row> rows) {
  w.key("rows").begin_array();
  for (const Row& r : rows) write_row(w, r);
  w.end_array();
}

void write_query_result(json::Writer& w, const QueryResult& r) {
  w.begin_object();
  write_columns_entry(w, r.columns);
  write_rows_entry(w, r.rows);
  w.key("has_more").boolean(r.has_more);
  w.key("command").string(r.command);
  w.key("affected");
  if (r.affected) {
    w.uint64(*r.affected);
  } else {
    w.null();
  }
  w.key("duration_ms").uint64(r.duration_ms);
  w.key("notices").begin_array();
  for (const std::string& n : r.notices) w.string(n);
  w.end_array();
  w.end_object();
}

void write_row_page(json::Writer& w, const RowPage& p) {
  w.begin_object();
  write_rows_entry(w, p.rows);
  w.key("has_more").boolean(p.has_more);
  w.key("duration_ms").uint64(p.duration_ms);
  w.end_object();
}

void end_row_page_json(std::string& out, bool has_more, std::uint64_t duration_ms) {
  out +=
      has_more ? "],\"has_more\":true,\"duration_ms\":" : "],\"has_more\":false,\"duration_ms\":";
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, duration_ms);
  out.append(buf, r.ptr);
  out += '}';
}

Row row_from_json(std::string_view row_json) {
  Row row;
  auto parsed = json::parse(row_json);
  if (!parsed) return row;
  row.reserve(parsed->items().size());
  for (const json::Value& v : parsed->items()) {
    Cell cell;
    if (!read_json(v, cell)) cell = Cell::unsupported("unknown");
    row.push_back(std::move(cell));
  }
  return row;
}

void write_statement_outcome(json::Writer& w, const StatementOutcome& o) {
  w.begin_object();
  w.key("index").uint64(o.index);
  w.key("from").uint64(o.from);
  w.key("to").uint64(o.to);
  w.key("result");
  if (o.result) {
    write_query_result(w, *o.result);
  } else {
    w.null();
  }
  w.key("error");
  if (o.error) {
    std::string e;
    o.error->write_json(e);
    w.raw(e);
  } else {
    w.null();
  }
  w.key("can_fetch_more").boolean(o.can_fetch_more);
  w.end_object();
}

namespace {
// Rows sampled to size a page's text before writing it.
constexpr std::size_t kSizeSampleRows = 64;

std::size_t estimated_rows_bytes(std::span<const Row> rows) {
  const std::size_t sample = std::min(rows.size(), kSizeSampleRows);
  if (sample == 0) return 0;
  // Evenly spread over the page, with an eighth more for the rows between.
  PageBudget size(static_cast<std::size_t>(-1));
  for (std::size_t i = 0; i < sample; ++i) size.add(rows[i * rows.size() / sample]);
  const std::size_t per_row = size.used() / sample + size.used() / sample / 8 + 2;
  return per_row * rows.size();
}

template <class T, class F>
std::string compact(const T& t, F&& write) {
  std::string out;
  json::Writer w(out);
  write(w, t);
  return out;
}
}  // namespace

std::string to_json(const ColumnMeta& c) { return compact(c, write_column); }
std::string to_json(const QueryResult& r) { return compact(r, write_query_result); }
std::string to_json(const RowPage& p) {
  // Sized up front from a sample of its rows: a page of ten thousand rows
  // would otherwise be copied a dozen times as it grows, and counting every
  // cell first is a pass of its own over memory long out of the cache.
  std::string out;
  out.reserve(estimated_rows_bytes(p.rows) + 64);
  json::Writer w(out);
  write_row_page(w, p);
  return out;
}
std::string to_json(const StatementOutcome& o) { return compact(o, write_statement_outcome); }

json::Read<void> read_json(const json::Value& v, ColumnMeta& out) {
  // Rows sent back for export are read from a buffered copy, whose refusal of a
  // long array names the element count.
  if (v.is_array() && v.items().size() > 3) {
    return std::unexpected(json::invalid_length(v.items().size(), "3 elements in sequence", v));
  }
  ColumnMeta c;
  auto r = json::read_struct(v, "ColumnMeta",
                             {json::field("name", c.name), json::field("type_name", c.type_name),
                              json::field("numeric", c.numeric)});
  if (!r) return r;
  out = std::move(c);
  return {};
}

}  // namespace zv::core
