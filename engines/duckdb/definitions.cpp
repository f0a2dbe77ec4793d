// The definition text of each kind of DuckDB object.

#include <fmt/format.h>

#include "core/text.h"
#include "engines/duckdb/catalog.h"
#include "engines/duckdb/text_rows.h"

namespace zv::engines::duckdb {
namespace {

// Every query takes database, schema and name in this order, so one parameter list serves all
// kinds. A new kind must keep that order or change catalog_definition too.
std::optional<std::string_view> definition_sql(core::ObjectKind kind) {
  switch (kind) {
    case core::ObjectKind::table:
      return "SELECT sql FROM duckdb_tables() WHERE database_name = ? AND schema_name = ? AND "
             "table_name = ?";
    case core::ObjectKind::view:
      return "SELECT sql FROM duckdb_views() WHERE database_name = ? AND schema_name = ? AND "
             "view_name = ?";
    case core::ObjectKind::index:
      return "SELECT sql FROM duckdb_indexes() WHERE database_name = ? AND schema_name = ? AND "
             "index_name = ?";
    case core::ObjectKind::sequence:
      return "SELECT sql FROM duckdb_sequences() WHERE database_name = ? AND schema_name = ? AND "
             "sequence_name = ?";
    // The statement is put together from its parts. In SQL, joining with a null gives null, so a
    // function without a macro definition yields a null cell. LIMIT 1 picks a single overload.
    case core::ObjectKind::function:
      return "SELECT 'CREATE MACRO ' || function_name || '(' || array_to_string(parameters, ', ') "
             "|| ') AS ' || macro_definition FROM duckdb_functions() WHERE database_name = ? AND "
             "schema_name = ? AND function_name = ? LIMIT 1";
    default:
      return std::nullopt;
  }
}

}  // namespace

std::string definition_text(std::string_view sql) {
  // Trimming comes first, because a line feed after the last semicolon would otherwise stop the
  // loop at once.
  std::string_view text = core::trim_unicode_space(sql);
  while (!text.empty() && text.back() == ';') text.remove_suffix(1);
  return fmt::format("{};\n", text);
}

// The schema is checked before the kind, so a reference lacking both a schema and a definition
// reports the schema.
core::Result<std::string> catalog_definition(duckdb_connection c, const core::ObjectRef& object) {
  if (!object.schema) return core::Error::invalid_input("A schema is required.");
  const auto sql = definition_sql(object.kind);
  if (!sql) return core::Error::invalid_input("This object has no definition.");
  const std::vector<TextParam> params{object.database, *object.schema, object.name};
  ZV_ASSIGN_OR_RETURN(auto row, query_first_text_row(c, *sql, params));
  // A function that is not a macro has no definition text.
  if (!row || row->empty() || !(*row)[0]) return object_gone_error(object);
  return definition_text(*(*row)[0]);
}

}  // namespace zv::engines::duckdb
