#pragma once

// Result columns, result pages and the outcome of one statement of a script.
// Pages are written straight to text in one pass, with no tree in between.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/cell.h"
#include "core/error.h"
#include "core/json/json.h"

namespace zv::core {

/// One column of a result.
struct ColumnMeta {
  std::string name;
  std::string type_name;
  bool numeric = false;

  bool operator==(const ColumnMeta&) const = default;
};

using Row = std::vector<Cell>;

/// What `approx_json_bytes` counts for a cell beyond its texts: the keys and
/// punctuation of its object ({"kind":"text","value":""}...).
inline constexpr std::size_t kCellJsonOverhead = 32;

/// A page stops taking rows once the JSON of its cells passes this many bytes,
/// whatever the row limit: the rest stays in the open result (`has_more`).
inline constexpr std::size_t kMaxPageBytes = 16 * 1024 * 1024;

/// Roughly the bytes the cell's JSON takes in a page: its texts plus a fixed
/// overhead for the keys. Cheap enough to call on every cell.
std::size_t approx_json_bytes(const Cell& cell);

/// Counts the bytes of the rows a page has taken so far. An engine asks
/// `full()` before taking the next row; the first row is always taken, so a
/// page never comes back empty while rows remain.
class PageBudget {
 public:
  explicit PageBudget(std::size_t limit = kMaxPageBytes) : limit_(limit) {}
  void add(const Row& row);
  void add_bytes(std::size_t n) { used_ += n; }
  bool full() const { return used_ >= limit_; }
  std::size_t used() const { return used_; }

 private:
  std::size_t limit_;
  std::size_t used_ = 0;
};

/// The first page of one statement's result.
struct QueryResult {
  std::vector<ColumnMeta> columns;
  std::vector<Row> rows;
  /// More rows wait in the session's open result.
  bool has_more = false;
  /// The statement's leading keyword in upper case, or the engine's own word.
  std::string command;
  std::optional<std::uint64_t> affected;
  std::uint64_t duration_ms = 0;
  std::vector<std::string> notices;

  bool operator==(const QueryResult&) const = default;
};

/// A further page of an open result.
struct RowPage {
  std::vector<Row> rows;
  bool has_more = false;
  std::uint64_t duration_ms = 0;

  bool operator==(const RowPage&) const = default;
};

/// A further page as the compact JSON text `to_json(RowPage)` gives.
struct PageText {
  std::string json;
  bool has_more = false;
};

/// A RowPage's text for engines that write their rows' JSON themselves, with
/// no cells in between: the head, then each row's array (`[cell,...]`) with
/// commas between rows, then `end_row_page_json`. The bytes are those of
/// `to_json(RowPage)` for the same rows.
inline constexpr std::string_view kRowPageJsonHead = "{\"rows\":[";
void end_row_page_json(std::string& out, bool has_more, std::uint64_t duration_ms);
/// Reads back a row's array as `write_row` wrote it, for a page asked as
/// cells after its rows were written as text. A cell that does not read
/// becomes an unsupported cell; that is not expected of the writer's text.
Row row_from_json(std::string_view row_json);

/// What happened to one statement of a run: exactly one of result and error.
struct StatementOutcome {
  std::uint32_t index = 0;
  /// UTF-16 code-unit offsets of the statement in the editor's text.
  std::uint32_t from = 0;
  std::uint32_t to = 0;
  std::optional<QueryResult> result;
  std::optional<Error> error;
  bool can_fetch_more = false;
};

/// Sets `can_fetch_more` on the last outcome alone, where its result has more
/// rows; every other outcome gets false.
void mark_fetchable(std::span<StatementOutcome> outcomes);

void write_column(json::Writer& w, const ColumnMeta& c);
/// The member `columns` of an object being written.
void write_columns_entry(json::Writer& w, std::span<const ColumnMeta> columns);
/// The member `rows` of an object being written.
void write_rows_entry(json::Writer& w, std::span<const Row> rows);

void write_query_result(json::Writer& w, const QueryResult& r);
void write_row_page(json::Writer& w, const RowPage& p);
void write_statement_outcome(json::Writer& w, const StatementOutcome& o);

/// Compact JSON text of each record.
std::string to_json(const ColumnMeta& c);
std::string to_json(const QueryResult& r);
std::string to_json(const RowPage& p);
std::string to_json(const StatementOutcome& o);

/// Reads a column: `name`, `type_name` and `numeric` all required, or an
/// array of the three.
json::Read<void> read_json(const json::Value& v, ColumnMeta& out);

}  // namespace zv::core
