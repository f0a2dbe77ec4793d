#pragma once

// The grid's statements, written once for every dialect: pages, counts and
// single cells of a table, the INSERT/UPDATE/DELETE of row edits (bound to
// run, inline to preview), multi-row inserts and the ordered read of a data
// compare. Texts come without a final ";" except in previews and scripts.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/adapter.h"
#include "core/requests.h"
#include "core/result.h"
#include "core/sql/filter.h"

namespace zv::core {

class SqlDialect;

inline constexpr std::size_t kMaxRowChanges = 10000;

/// A statement with its bound values.
struct BuiltStatement {
  std::string text;
  Params values;
};

/// A read of the table, and whether its text ends with an ORDER BY.
struct SelectStatement {
  std::string text;
  Params values;
  bool ordered = false;
};

/// "*" for no columns; display columns read through the dialect's display
/// expression under their own name.
std::string select_list(const SqlDialect& dialect, std::span<const ColumnInfo> columns);

/// The filtered rows, sorted by `sort`, else by the row identity where the
/// engine can sort by any column.
Result<SelectStatement> table_select_sql(const SqlDialect& dialect, const TableStructure& table,
                                         const RowFilter& filter,
                                         const std::optional<SortSpec>& sort);
/// One page: `limit` + 1 rows after `offset`; the extra row tells the caller
/// that more rows exist.
Result<BuiltStatement> table_page_sql(const SqlDialect& dialect, const TableStructure& table,
                                      const RowFilter& filter, const std::optional<SortSpec>& sort,
                                      std::uint64_t offset, std::uint32_t limit);
/// Every filtered row (for an export).
Result<SelectStatement> table_rows_sql(const SqlDialect& dialect, const TableStructure& table,
                                       const RowFilter& filter,
                                       const std::optional<SortSpec>& sort);
Result<BuiltStatement> table_count_sql(const SqlDialect& dialect, const TableStructure& table,
                                       const RowFilter& filter);
/// The whole value of one cell, at most two rows so that the caller can tell a
/// key matching several rows.
Result<BuiltStatement> cell_value_sql(const SqlDialect& dialect, const TableStructure& table,
                                      std::span<const ColumnValue> key, std::string_view column);

// --- Row edits -------------------------------------------------------------

/// The object must be a table with a row identity; 1 to 10000 changes.
Status check_row_edits(ObjectKind kind, std::span<const std::string> row_identity,
                       std::size_t changes);
/// The key names exactly the row-identity columns; NULL only where nullable.
Status check_row_key(const TableStructure& table, std::span<const ColumnValue> key);
/// Known, editable columns, each set once.
Status check_row_values(const TableStructure& table, std::span<const ColumnValue> values);
/// The key's conditions joined with " AND ", in the key's order.
Result<std::string> key_where_clause(ValueBinder& binder, const TableStructure& table,
                                     std::span<const ColumnValue> key);
/// False where an UPDATE or DELETE runs as a mutation that reports no changed
/// rows (ClickHouse): a row count asked of it would fail after it was applied.
bool counts_changed_rows(const SqlDialect& dialect);
/// One change, expecting one row. An update or a delete also matches the
/// `original` values of columns the dialect can match exactly, key columns
/// aside. Inline mode binds nothing.
Result<BatchStatement> row_change_sql(const SqlDialect& dialect, const TableStructure& table,
                                      const RowChange& change, bool inline_values);
/// Every change with literals, each statement followed by ";" and a line feed.
Result<std::string> preview_row_changes(const SqlDialect& dialect, const TableStructure& table,
                                        std::span<const RowChange> changes);
/// Every change bound, in order, for one transaction; all or none is built.
Result<std::vector<BatchStatement>> row_change_statements(const SqlDialect& dialect,
                                                          const TableStructure& table,
                                                          std::span<const RowChange> changes);

// --- Bulk inserts and compare reads -----------------------------------------

/// One multi-row INSERT expecting as many rows as given. The caller keeps
/// within the dialect's row and bind limits.
Result<BatchStatement> insert_rows_statements(const SqlDialect& dialect,
                                              const TableStructure& table,
                                              std::span<const std::string> columns,
                                              std::span<const Params> rows, bool inline_values);
/// The bound multi-row INSERTs of one table and column list, whose text
/// depends only on how many rows a statement holds: each count's text is
/// written once and reused, and the rows' cells are moved into the values.
/// Each statement is the one `insert_rows_statements` gives for the same rows.
class InsertRowStatements {
 public:
  static Result<InsertRowStatements> make(const SqlDialect& dialect, const TableStructure& table,
                                          std::vector<std::string> columns);
  /// One statement of `rows`, whose cells are moved out.
  Result<BatchStatement> statement(std::span<Params> rows);

 private:
  InsertRowStatements(const SqlDialect& dialect, const TableStructure& table,
                      std::vector<std::string> columns)
      : dialect_(&dialect), table_(&table), columns_(std::move(columns)) {}
  // An import sends one count but for its last statement; a few more are
  // kept for callers that vary, and the oldest goes past the bound.
  static constexpr std::size_t kKeptTexts = 4;
  const SqlDialect* dialect_;
  const TableStructure* table_;
  std::vector<std::string> columns_;
  std::vector<std::pair<std::size_t, std::string>> texts_;
};
/// The same INSERT with literals, for a script.
Result<std::string> insert_rows_script(const SqlDialect& dialect, const TableStructure& table,
                                       std::span<const std::string> columns,
                                       std::span<const Params> rows);
/// The columns (the first `key_count` are the key) ordered by the key the same
/// way on every engine: NULL first, then by bytes.
Result<BuiltStatement> compare_rows_sql(const SqlDialect& dialect, const TableStructure& table,
                                        std::span<const std::string> columns, std::size_t key_count,
                                        const RowFilter& filter);

}  // namespace zv::core
