/*
 * Gathers everything known about one database object through a series of separate catalog queries
 * and returns it as a single TableStructure. Control runs straight down: the object is looked up
 * first, then come columns, keys, checks, indexes, index sizes and foreign keys. A failed required
 * read ends the call at once with its error, while checks and index sizes are optional and simply
 * stay absent. Index rows are read once and serve both the row identity and the index definitions,
 * so they must come after the columns and before either use.
 */
#include <fmt/format.h>

#include "core/dialect/dialect.h"
#include "engines/mysql/catalog.h"
#include "engines/mysql/catalog_internal.h"
#include "engines/mysql/catalog_rows.h"

namespace zv::engines::mysql {

using core::Result;

// Yields one row per indexed column, so an index over (a, b) gives two neighbouring rows in key
// order. The first sort term is 0 for PRIMARY and 1 for other names, which puts the primary key
// first. A table without indexes gives an empty vector, not an error.
Result<std::vector<IndexColumnRow>> read_index_rows(CatalogContext& ctx,
                                                    const core::ObjectRef& table) {
  const CatalogParam params[] = {table.database, table.name};
  ZV_ASSIGN_OR_RETURN(
      std::vector<core::TextRow> rows,
      ctx.conn.rows(
          "SELECT INDEX_NAME, NON_UNIQUE, COLUMN_NAME, SUB_PART, COLLATION, INDEX_TYPE FROM "
          "information_schema.STATISTICS WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ? AND "
          "INDEX_TYPE <> 'SHARD' ORDER BY INDEX_NAME <> 'PRIMARY', INDEX_NAME, SEQ_IN_INDEX",
          params));
  std::vector<IndexColumnRow> out;
  out.reserve(rows.size());
  for (const core::TextRow& r : rows) out.push_back(index_column_row(r));
  return out;
}

Result<core::TableStructure> read_table_structure(CatalogContext& ctx,
                                                  const core::ObjectRef& object) {
  ZV_ASSIGN_OR_RETURN(TableInfo info, lookup_table(ctx, object));
  core::TableStructure s;
  s.object = object;
  // The kind found by the lookup replaces the one the caller passed in.
  s.object.kind = info.kind;
  s.comment = std::move(info.comment);
  s.row_estimate = info.row_estimate;
  s.size = info.size;
  s.transactional = info.transactional;

  // Shared by the statements below that take params, so each needs exactly two placeholders,
  // schema before table name.
  const CatalogParam params[] = {object.database, object.name};
  ZV_ASSIGN_OR_RETURN(
      std::vector<core::TextRow> columns,
      ctx.conn.rows(
          "SELECT COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, COLUMN_DEFAULT, COLUMN_KEY, EXTRA, "
          "DATA_TYPE, COLUMN_COMMENT FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = ? AND "
          "TABLE_NAME = ? ORDER BY ORDINAL_POSITION",
          params));
  s.columns.reserve(columns.size());
  for (const core::TextRow& r : columns) s.columns.push_back(column_info(r, ctx.flavour));

  // One information_schema table a read, each with its lookup columns as
  // constants: joined, MariaDB would open every table of the server.
  ZV_ASSIGN_OR_RETURN(
      std::vector<core::TextRow> key_names,
      ctx.conn.rows("SELECT CONSTRAINT_NAME, CONSTRAINT_TYPE FROM "
                    "information_schema.TABLE_CONSTRAINTS WHERE TABLE_SCHEMA = ? AND TABLE_NAME "
                    "= ? AND CONSTRAINT_TYPE IN ('PRIMARY KEY', 'UNIQUE', 'FOREIGN KEY') ORDER BY "
                    "CONSTRAINT_NAME <> 'PRIMARY', FIELD(CONSTRAINT_TYPE, 'PRIMARY KEY', "
                    "'UNIQUE', 'FOREIGN KEY'), CONSTRAINT_NAME",
                    params));
  // Declared outside the branch so that an object without keys passes empty lists to the join and
  // saves two queries.
  std::vector<core::TextRow> key_columns, key_rules;
  if (!key_names.empty()) {
    // Sorted by position alone, so the columns of different constraints may interleave; the
    // constraint name tells them apart.
    ZV_ASSIGN_OR_RETURN(
        key_columns,
        ctx.conn.rows("SELECT CONSTRAINT_NAME, COLUMN_NAME, REFERENCED_TABLE_SCHEMA, "
                      "REFERENCED_TABLE_NAME, REFERENCED_COLUMN_NAME FROM "
                      "information_schema.KEY_COLUMN_USAGE WHERE TABLE_SCHEMA = ? AND TABLE_NAME "
                      "= ? ORDER BY ORDINAL_POSITION",
                      params));
    ZV_ASSIGN_OR_RETURN(
        key_rules,
        ctx.conn.rows("SELECT CONSTRAINT_NAME, UPDATE_RULE, DELETE_RULE FROM "
                      "information_schema.REFERENTIAL_CONSTRAINTS WHERE CONSTRAINT_SCHEMA = ? AND "
                      "TABLE_NAME = ?",
                      params));
  }
  s.constraints = key_constraints(join_key_rows(key_names, key_columns, key_rules), object.database,
                                  ctx.dialect);

  // Older servers have no CHECK_CONSTRAINTS: the checks are then left out.
  // MariaDB names a column's check after its column, so its checks are told
  // apart by table; MySQL's have no table column but are unique in a schema.
  const std::string_view checks_sql =
      ctx.flavour == Flavour::mariadb
          ? "SELECT CONSTRAINT_NAME, CHECK_CLAUSE FROM information_schema.CHECK_CONSTRAINTS "
            "WHERE CONSTRAINT_SCHEMA = ? AND TABLE_NAME = ? ORDER BY CONSTRAINT_NAME"
          : "SELECT cc.CONSTRAINT_NAME, cc.CHECK_CLAUSE FROM "
            "information_schema.CHECK_CONSTRAINTS cc JOIN information_schema.TABLE_CONSTRAINTS "
            "tc ON tc.CONSTRAINT_SCHEMA = cc.CONSTRAINT_SCHEMA AND tc.CONSTRAINT_NAME = "
            "cc.CONSTRAINT_NAME WHERE tc.TABLE_SCHEMA = ? AND tc.TABLE_NAME = ? AND "
            "tc.CONSTRAINT_TYPE = 'CHECK' ORDER BY cc.CONSTRAINT_NAME";
  // Any error of this read is dropped, not just a missing table, and the key constraints already
  // collected stay. A clause a > 0 is shown as CHECK (a > 0).
  if (auto checks = ctx.conn.rows(checks_sql, params)) {
    for (const core::TextRow& r : *checks) {
      s.constraints.push_back(
          core::ConstraintInfo{core::ConstraintKind::check, core::row_text(r, 0),
                               fmt::format("CHECK ({})", core::row_text(r, 1))});
    }
  }

  ZV_ASSIGN_OR_RETURN(std::vector<IndexColumnRow> index_rows, read_index_rows(ctx, object));
  // Other kinds, such as views, keep the default row identity.
  if (info.kind == core::ObjectKind::table)
    s.row_identity = row_identity_key(index_rows, s.columns);
  s.indexes = index_definitions(object, index_rows, ctx.dialect);

  // mysql.innodb_index_stats needs rights on mysql.*: without them no sizes.
  if (auto sizes = ctx.conn.rows(
          "SELECT index_name, stat_value * @@innodb_page_size FROM mysql.innodb_index_stats WHERE "
          "database_name = ? AND table_name = ? AND stat_name = 'size'",
          params)) {
    // The statistic counts pages, so 3 pages of 16384 bytes give 49152. An index without a
    // matching row keeps its size unset.
    for (core::IndexInfo& index : s.indexes) {
      for (const core::TextRow& r : *sizes) {
        const std::optional<std::string> name = core::row_opt_text(r, 0);
        const std::optional<std::int64_t> bytes = cell_i64(r, 1);
        if (!name || !bytes || *name != index.name) continue;
        // A negative value cast to unsigned would turn into a huge size, so it is skipped.
        if (*bytes >= 0) index.size_bytes = static_cast<std::uint64_t>(*bytes);
        break;
      }
    }
  }

  // Still a required read: if it fails, the structure built so far is discarded.
  ZV_ASSIGN_OR_RETURN(s.foreign_keys,
                      read_foreign_keys(ctx, ForeignKeysOf::table, object.database, object.name));
  return s;
}

}  // namespace zv::engines::mysql
