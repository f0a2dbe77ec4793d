#pragma once

// Starting statements that the editor offers for a table: a select, an insert,
// an update or a delete, written in the query language of the dialect's
// flavour. They are templates for the user to complete, not statements to run
// unchanged: values are placeholders (null in the document languages) and the
// rows to change are named through the row identity. Only the SQL update can
// fail: an empty SET list would be no statement at all.

#include <cstddef>
#include <span>
#include <string>

#include "core/adapter.h"
#include "core/result.h"

namespace zv::core {

class SqlDialect;

/// Rows to read from the object; `column_names` in table order, "*" when empty.
std::string select_template_sql(const SqlDialect& dialect, const ObjectRef& object,
                                std::span<const std::string> column_names);
/// One row of the editable, not generated columns; the dialect's default-row
/// insert when there is no such column.
std::string insert_template_sql(const SqlDialect& dialect, const TableStructure& structure);
/// Assigns every editable, not generated column outside the row identity.
/// In the SQL languages, invalid_input "This table has no column to update:
/// every column is part of its key, generated or read-only." when there is no
/// such column (key columns are not offered instead: several engines refuse
/// to change them).
Result<std::string> update_template_sql(const SqlDialect& dialect, const TableStructure& structure);
std::string delete_template_sql(const SqlDialect& dialect, const TableStructure& structure);

/// "a = $1 AND b = $2" for the row identity, placeholders from `first`;
/// "/* condition */" when the table has no row identity.
std::string template_where(const SqlDialect& dialect, std::span<const std::string> names,
                           std::size_t first);
/// One "name: null" line per field, indented by `indent` spaces, joined with
/// ",\n".
std::string document_field_lines(const SqlDialect& dialect, std::span<const std::string> names,
                                 std::size_t indent);

}  // namespace zv::core
