#include <fmt/format.h>

#include "core/dialect/dialect.h"
#include "engines/mysql/catalog.h"
#include "engines/mysql/catalog_internal.h"
#include "engines/mysql/catalog_rows.h"

namespace zv::engines::mysql {

using core::Result;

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
  s.object.kind = info.kind;
  s.comment = std::move(info.comment);
  s.row_estimate = info.row_estimate;
  s.size = info.size;
  s.transactional = info.transactional;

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

  ZV_ASSIGN_OR_RETURN(
      std::vector<core::TextRow> keys,
      ctx.conn.rows(
          "SELECT tc.CONSTRAINT_NAME, tc.CONSTRAINT_TYPE, k.COLUMN_NAME, "
          "k.REFERENCED_TABLE_SCHEMA, "
          "k.REFERENCED_TABLE_NAME, k.REFERENCED_COLUMN_NAME, rc.UPDATE_RULE, rc.DELETE_RULE FROM "
          "information_schema.TABLE_CONSTRAINTS tc JOIN information_schema.KEY_COLUMN_USAGE k ON "
          "k.CONSTRAINT_SCHEMA = tc.CONSTRAINT_SCHEMA AND k.CONSTRAINT_NAME = tc.CONSTRAINT_NAME "
          "AND "
          "k.TABLE_NAME = tc.TABLE_NAME LEFT JOIN information_schema.REFERENTIAL_CONSTRAINTS rc ON "
          "rc.CONSTRAINT_SCHEMA = tc.CONSTRAINT_SCHEMA AND rc.CONSTRAINT_NAME = tc.CONSTRAINT_NAME "
          "AND "
          "rc.TABLE_NAME = tc.TABLE_NAME WHERE tc.TABLE_SCHEMA = ? AND tc.TABLE_NAME = ? AND "
          "tc.CONSTRAINT_TYPE IN ('PRIMARY KEY', 'UNIQUE', 'FOREIGN KEY') ORDER BY "
          "tc.CONSTRAINT_NAME <> "
          "'PRIMARY', FIELD(tc.CONSTRAINT_TYPE, 'PRIMARY KEY', 'UNIQUE', 'FOREIGN KEY'), "
          "tc.CONSTRAINT_NAME, k.ORDINAL_POSITION",
          params));
  s.constraints = key_constraints(keys, object.database, ctx.dialect);

  // Older servers have no CHECK_CONSTRAINTS: the checks are then left out.
  if (auto checks = ctx.conn.rows("SELECT cc.CONSTRAINT_NAME, cc.CHECK_CLAUSE FROM "
                                  "information_schema.CHECK_CONSTRAINTS cc JOIN "
                                  "information_schema.TABLE_CONSTRAINTS tc ON tc.CONSTRAINT_SCHEMA "
                                  "= cc.CONSTRAINT_SCHEMA AND "
                                  "tc.CONSTRAINT_NAME = cc.CONSTRAINT_NAME WHERE tc.TABLE_SCHEMA = "
                                  "? AND tc.TABLE_NAME = ? AND "
                                  "tc.CONSTRAINT_TYPE = 'CHECK' ORDER BY cc.CONSTRAINT_NAME",
                                  params)) {
    for (const core::TextRow& r : *checks) {
      s.constraints.push_back(
          core::ConstraintInfo{core::ConstraintKind::check, core::row_text(r, 0),
                               fmt::format("CHECK ({})", core::row_text(r, 1))});
    }
  }

  ZV_ASSIGN_OR_RETURN(std::vector<IndexColumnRow> index_rows, read_index_rows(ctx, object));
  if (info.kind == core::ObjectKind::table)
    s.row_identity = row_identity_key(index_rows, s.columns);
  s.indexes = index_definitions(object, index_rows, ctx.dialect);

  // mysql.innodb_index_stats needs rights on mysql.*: without them no sizes.
  if (auto sizes = ctx.conn.rows(
          "SELECT index_name, stat_value * @@innodb_page_size FROM mysql.innodb_index_stats WHERE "
          "database_name = ? AND table_name = ? AND stat_name = 'size'",
          params)) {
    for (core::IndexInfo& index : s.indexes) {
      for (const core::TextRow& r : *sizes) {
        const std::optional<std::string> name = core::row_opt_text(r, 0);
        const std::optional<std::int64_t> bytes = cell_i64(r, 1);
        if (!name || !bytes || *name != index.name) continue;
        if (*bytes >= 0) index.size_bytes = static_cast<std::uint64_t>(*bytes);
        break;
      }
    }
  }

  ZV_ASSIGN_OR_RETURN(s.foreign_keys,
                      read_foreign_keys(ctx, ForeignKeysOf::table, object.database, object.name));
  return s;
}

}  // namespace zv::engines::mysql
