/*
 * Rebuilds the SQL text of a schema object from the statements SQLite stores in its schema table.
 * The object's own statement comes first; for a table its indexes and triggers follow, each tidied
 * and closed with one semicolon.
 */
#include <fmt/format.h>

#include "core/text.h"
#include "engines/sqlite/catalog.h"
#include "engines/sqlite/catalog_internal.h"

namespace zv::engines::sqlite {

// Trimmed first so that closing semicolons are last and can be dropped: " SELECT 1;; " gives
// "SELECT 1".
std::string tidy_statement(std::string_view sql) {
  std::string_view t = core::trim_unicode_space(sql);
  while (!t.empty() && t.back() == ';') t.remove_suffix(1);
  return std::string(t);
}
core::Result<std::string> read_definition(CatalogSource& source, const ObjectRef& object) {
  std::string_view type;
  switch (object.kind) {
    case ObjectKind::table: type = "table"; break;
    case ObjectKind::view: type = "view"; break;
    case ObjectKind::index: type = "index"; break;
    case ObjectKind::trigger: type = "trigger"; break;
    default: return core::Error::invalid_input("This object has no definition.");
  }
  const std::string master = schema_master_table(object.database);
  const std::vector<std::string> params{std::string(type), object.name};
  ZV_ASSIGN_OR_RETURN(
      auto row,
      query_first_row(source, fmt::format("SELECT sql FROM {} WHERE type = ?1 AND name = ?2", master),
                      params));
  if (!row) return object_gone_error(object);
  auto text = core::row_opt_text(*row, 0);
  // A found row can still lack a text: SQLite stores none for an index it makes itself for a
  // UNIQUE constraint. The NULL test in the query below skips those.
  if (!text) return object_gone_error(object);
  std::string out = tidy_statement(*text) + ";\n";
  if (object.kind == ObjectKind::table) {
    ZV_ASSIGN_OR_RETURN(
        auto rows,
        query(source,
              fmt::format("SELECT sql FROM {} WHERE tbl_name = ?1 AND type IN ('index', 'trigger') "
                          "AND sql IS NOT NULL ORDER BY type, name",
                          master),
              {object.name}));
    for (const TextRow& r : rows) out += "\n" + tidy_statement(row_text(r, 0)) + ";\n";
  }
  return out;
}

}  // namespace zv::engines::sqlite
