/*
 * Produces the text that recreates a database object, ending in a semicolon and a newline. The
 * object's kind selects the path: an index is rebuilt from its table's catalog rows, while the
 * other supported kinds are read from the server with SHOW CREATE. An absent table, view or index
 * is reported as gone. For a sequence, trigger or routine, an empty answer is reported as a matter
 * of visibility instead.
 */
#include <fmt/format.h>

#include "core/dialect/dialect.h"
#include "core/redact.h"
#include "core/text.h"
#include "engines/mysql/catalog.h"
#include "engines/mysql/catalog_internal.h"
#include "engines/mysql/catalog_rows.h"

namespace zv::engines::mysql {

using core::ObjectKind;
using core::Result;

namespace {

core::Error not_visible(std::string_view name) {
  return core::Error::permission(core::redact_secrets(fmt::format(
      "The definition of {} is not visible to this user.", core::message_excerpt(name))));
}

Result<std::string> index_definition(CatalogContext& ctx, const core::ObjectRef& object) {
  // MySQL index names are unique only within one table, so the name alone can't find an index.
  const std::optional<core::ObjectRef> table = core::parent_table(object);
  if (!table) return core::Error::invalid_input("An index needs its table.");
  ZV_ASSIGN_OR_RETURN(std::vector<IndexColumnRow> rows, read_index_rows(ctx, *table));
  for (const core::IndexInfo& index : index_definitions(*table, rows, ctx.dialect)) {
    if (index.name != object.name) continue;
    // The two branches need different shapes of definition: for a primary key it is the clause
    // after ADD, for any other index a complete statement.
    if (index.primary) {
      return fmt::format("ALTER TABLE {} ADD {};\n", ctx.dialect.qualified_name(*table),
                         index.definition);
    }
    return fmt::format("{};\n", index.definition);
  }
  // Reached both when the table has no index rows and when none of its indexes bears this name.
  return no_longer_exists(object.name);
}

}  // namespace

Result<std::string> object_definition(CatalogContext& ctx, const core::ObjectRef& object) {
  switch (object.kind) {
    case ObjectKind::table:
    case ObjectKind::view:
    case ObjectKind::materialized_view: {
      // A failed lookup returns its own error here, before any SHOW CREATE is sent.
      ZV_TRY(lookup_table(ctx, object));
      ZV_ASSIGN_OR_RETURN(
          std::vector<core::TextRow> rows,
          ctx.conn.rows(fmt::format("SHOW CREATE TABLE {}", ctx.dialect.qualified_table(object)),
                        {}));
      if (rows.empty()) return no_longer_exists(ctx.dialect.qualified_name(object));
      // SHOW CREATE TABLE answers the name in column 0 and the statement in column 1, also when
      // the object is a view.
      return trim_trailing_white_space(core::row_text(rows.front(), 1)) + ";\n";
    }
    case ObjectKind::index:
      return index_definition(ctx, object);
    case ObjectKind::sequence:
    case ObjectKind::trigger:
    case ObjectKind::function:
    case ObjectKind::procedure: {
      const std::string_view keyword = object.kind == ObjectKind::sequence   ? "SEQUENCE"
                                       : object.kind == ObjectKind::trigger  ? "TRIGGER"
                                       : object.kind == ObjectKind::function ? "FUNCTION"
                                                                             : "PROCEDURE";
      // For triggers and routines the server puts sql_mode between the name and the statement,
      // which moves the text to column 2.
      const std::size_t column = object.kind == ObjectKind::sequence ? 1 : 2;
      ZV_ASSIGN_OR_RETURN(
          std::vector<core::TextRow> rows,
          ctx.conn.rows(
              fmt::format("SHOW CREATE {} {}", keyword, ctx.dialect.qualified_table(object)), {}));
      if (rows.empty()) return not_visible(object.name);
      const std::optional<std::string> text = core::row_opt_text(rows.front(), column);
      // The server answers a routine's row with a NULL body when the account may see the routine
      // but not its source, so NULL is kept apart from empty text.
      if (!text) return not_visible(object.name);
      return trim_trailing_white_space(*text) + ";\n";
    }
    default:
      return core::Error::invalid_input("This object has no definition.");
  }
}

}  // namespace zv::engines::mysql
