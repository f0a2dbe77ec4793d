#pragma once

// An Oracle table's structure: columns with their Oracle type text and
// editing flags, constraints, foreign keys, indexes, row identity and segment
// sizes. The row readers are pure; the loaders run on a pooled session the
// caller holds.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/adapter.h"
#include "core/document.h"
#include "engines/oracle/client.h"

namespace zv::engines::oracle {

/// Which foreign keys to read: a closed set, so no caller hands SQL text in.
enum class ForeignKeysOf {
  table,        // held by the table (schema, name)
  schema,       // held by any table of the schema (schema)
  referencing,  // referencing the table's primary or unique keys (schema, name)
};

/// Foreign keys from rows of the foreign key statement (owner, table,
/// constraint, delete rule, referenced owner, referenced table, column,
/// referenced column), one per constraint in row order.
std::vector<core::ForeignKey> foreign_keys_from_rows(std::string_view database,
                                                     const std::vector<core::TextRow>& rows);
/// The statement text for `of`; its binds are the schema, then the name.
std::string foreign_key_statement(ForeignKeysOf of);
core::Result<std::vector<core::ForeignKey>> load_foreign_keys(
    Connection& conn, std::string_view database, ForeignKeysOf of,
    const std::vector<std::string>& binds);

struct OracleIndex {
  core::IndexInfo info;
  /// Unique, without expressions, over NOT NULL columns of the table only.
  bool identifies_rows = false;
};

/// Index descriptions from rows of the index statement (name, uniqueness,
/// column, descend, expression, type, owner).
std::vector<OracleIndex> indexes_from_rows(const core::ObjectRef& table,
                                           const std::vector<core::ColumnInfo>& columns,
                                           const std::optional<std::string>& primary_index,
                                           const std::vector<core::TextRow>& rows);
core::Result<std::vector<OracleIndex>> load_indexes(
    Connection& conn, const core::ObjectRef& table, const std::vector<core::ColumnInfo>& columns,
    const std::optional<std::string>& primary_index);

/// The type text of a columns-statement row (type 1, length 2, precision 3,
/// scale 4, char length 10, char used 11).
std::string oracle_column_type(const core::TextRow& row);
/// A column from one row of the columns statement.
core::ColumnInfo column_from_row(const core::TextRow& row);
/// Names joined with ", ", each quoted only where Oracle needs it.
std::string quote_column_list(const std::vector<std::string>& names);

struct ConstraintGroup {
  std::string name;
  std::string type;
  std::vector<std::string> columns;
  std::optional<std::string> condition;
  bool generated_name = false;
};
/// A NOT NULL rule Oracle wrote itself, which the column's flag already shows.
bool is_not_null_check(const ConstraintGroup& group);
std::vector<ConstraintGroup> constraint_groups_from_rows(const std::vector<core::TextRow>& rows);

/// The primary key when there is one, else the first index that identifies rows.
std::optional<std::vector<std::string>> pick_row_identity(
    const std::optional<std::vector<std::string>>& primary_key,
    const std::vector<OracleIndex>& indexes);

/// Segment sizes from user_segments, else dba_segments; none when neither answers.
std::optional<core::TableSize> oracle_table_size(Connection& conn, std::string_view schema,
                                                 std::string_view table);

core::Result<core::TableStructure> read_table_structure(Connection& conn,
                                                        const core::ObjectRef& ref);

}  // namespace zv::engines::oracle
