#pragma once

// Pure readers of the MySQL family's catalog rows: numbers, table types, tree
// nodes, columns, key constraints, index definitions and foreign keys. Tested
// on rows without a server.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/adapter.h"
#include "core/document.h"
#include "engines/mysql/flavour.h"

namespace zv::core {
class SqlDialect;
}

namespace zv::engines::mysql {

/// Column `i` as a decimal integer with one optional sign and nothing else;
/// nullopt for NULL, a missing column, an empty text, a lone sign, any other
/// character or an overflow.
std::optional<std::int64_t> cell_i64(const core::TextRow& row, std::size_t i);

/// view when the TABLE_TYPE contains VIEW, sequence when it is exactly
/// SEQUENCE, table otherwise (also for NULL).
core::ObjectKind kind_for_table_type(const std::optional<std::string>& type);

/// The node of a listing or search row (schema, name, type, rows, description).
core::TreeNode table_node(const core::TextRow& row);

/// A column default as SQL: MariaDB reports expressions already ("NULL" is
/// none); MySQL and SingleStore report the value, quoted here, unless EXTRA
/// marks an expression default. `extra` is lower case.
std::optional<std::string> column_default_text(const std::optional<std::string>& value,
                                               std::string_view extra, Flavour flavour);

/// One column from COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, COLUMN_DEFAULT,
/// COLUMN_KEY, EXTRA, DATA_TYPE, COLUMN_COMMENT.
core::ColumnInfo column_info(const core::TextRow& row, Flavour flavour);

/// Column `i` of each row, NULLs skipped, each quoted when needed, joined by ", ".
std::string key_column_list(std::span<const core::TextRow> rows, std::size_t i,
                            const core::SqlDialect& dialect);

/// The primary-key, unique and foreign-key constraints from the key
/// constraint rows (name, type, column, referenced schema, table and column,
/// update and delete rules), consecutive rows of one name forming one.
std::vector<core::ConstraintInfo> key_constraints(std::span<const core::TextRow> rows,
                                                  std::string_view database,
                                                  const core::SqlDialect& dialect);

/// The key constraint rows `key_constraints` reads, joined from three reads
/// of one table's catalog, each with the schema and table as constants: MariaDB
/// opens every table of the server for an information_schema table whose
/// lookup columns are not compared with constants, which a join leaves out.
/// `constraints` holds name and type in constraint order, `columns` name,
/// column, referenced schema, table and column in position order, `rules`
/// name, update and delete rule. A constraint without columns is dropped.
std::vector<core::TextRow> join_key_rows(std::span<const core::TextRow> constraints,
                                         std::span<const core::TextRow> columns,
                                         std::span<const core::TextRow> rules);

/// The rows `fold_foreign_keys` reads, joined from the key column rows (name,
/// schema, table, column, referenced schema, table, column, in key order) and
/// the referential rows (table, name, update and delete rule) of one schema;
/// a key column without its referential row is dropped.
std::vector<core::TextRow> join_foreign_key_rows(std::span<const core::TextRow> columns,
                                                 std::span<const core::TextRow> rules);

/// One row of the index statement.
struct IndexColumnRow {
  std::string index_name;
  bool unique = false;
  /// nullopt for an expression part.
  std::optional<std::string> column;
  std::optional<std::int64_t> sub_part;
  bool descending = false;
  std::string index_type;
};

/// From INDEX_NAME, NON_UNIQUE, COLUMN_NAME, SUB_PART, COLLATION, INDEX_TYPE.
IndexColumnRow index_column_row(const core::TextRow& row);

/// One IndexInfo per run of rows with the same name, in row order; sizes absent.
/// `plain` holds only for a B-tree of whole ascending columns.
std::vector<core::IndexInfo> index_definitions(const core::ObjectRef& table,
                                               std::span<const IndexColumnRow> rows,
                                               const core::SqlDialect& dialect);

/// The columns of the first unique index over whole, NOT NULL columns; empty
/// when there is none.
std::vector<std::string> row_identity_key(std::span<const IndexColumnRow> rows,
                                          std::span<const core::ColumnInfo> columns);

/// Foreign keys from rows of constraint name, schema, table, column,
/// referenced schema, table, column, update and delete rule in key order.
std::vector<core::ForeignKey> fold_foreign_keys(std::span<const core::TextRow> rows);

/// The database.table pairs a view definition names in backtick-quoted form
/// (`db`.`t`, also as the head of `db`.`t`.`col`), each once, in text order;
/// string literals are skipped. Linear in the text. Candidates only: the
/// caller keeps those the catalog knows.
std::vector<std::pair<std::string, std::string>> quoted_pairs_in_definition(std::string_view text);

/// The text without its trailing Unicode White_Space.
std::string trim_trailing_white_space(std::string_view text);

}  // namespace zv::engines::mysql
