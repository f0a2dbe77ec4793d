/*
 * Produces the SQL text that recreates a PostgreSQL object, read afresh from the catalog on each
 * call. object_definition sorts the request by kind: tables, views and materialized views go to
 * relation_definition, while the other supported kinds must name a schema first. Indexes, routines
 * and triggers come ready rendered from the server through single_text; tables and sequences are
 * put together from catalog rows by render functions. A query that fails ends the call at once
 * with its error.
 */
#include <cctype>

#include <fmt/format.h>

#include "core/text.h"
#include "engines/postgres/catalog.h"

namespace zv::engines::postgres {

using core::Error;
using core::ObjectKind;
using core::Result;

namespace {

Error gone_by_name(const core::ObjectRef& object) {
  return Error::not_found(fmt::format("{} no longer exists.", core::message_excerpt(object.name)));
}

// The one text of a server-rendered definition, finished.
Result<std::string> single_text(CatalogContext& ctx, const core::ObjectRef& object,
                                std::string_view sql, const core::Params& params) {
  // No row means the name matched nothing. A null text counts the same, and since null || ';' is
  // null in SQL, the queries that append a semicolon still end up here. Rows after the first are
  // ignored, so the query must pin down one object.
  ZV_ASSIGN_OR_RETURN(std::vector<CatalogRow> rows, catalog_query(ctx, sql, params));
  if (rows.empty() || rows[0].empty() || !rows[0][0]) return gone_by_name(object);
  return finish_definition(*rows[0][0]);
}

Result<std::string> relation_definition(CatalogContext& ctx, const core::ObjectRef& object) {
  ZV_ASSIGN_OR_RETURN(RelationInfo rel, lookup_relation(ctx, object));
  // The queries below go by this OID and not by the name, so they keep to the relation the lookup
  // found even if it is renamed meanwhile.
  const core::Params oid = {std::to_string(rel.oid)};
  // The branch follows the kind the lookup found, not the one in the request.
  if (rel.kind != ObjectKind::table) {
    ZV_ASSIGN_OR_RETURN(std::vector<CatalogRow> rows,
                        catalog_query(ctx, "SELECT pg_get_viewdef($1::oid, true)", oid));
    // The view can be dropped between the lookup and this query, so a null is reported as gone.
    if (rows.size() != 1 || !rows[0][0]) return object_gone(object);
    std::string_view text = *rows[0][0];
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
      text.remove_suffix(1);
    // The server's view text already ends with a semicolon, so none is added.
    return fmt::format("CREATE {} {} AS\n{}",
                       rel.kind == ObjectKind::view ? "VIEW" : "MATERIALIZED VIEW",
                       pg_display_name(object), text);
  }

  ZV_ASSIGN_OR_RETURN(core::TableStructure structure, read_table_structure(ctx, object));
  // System columns have attnum below 1 and dropped columns keep their row, so both are filtered
  // out. The codes are passed on without a column name, which leaves the attnum order as their
  // only tie to the columns.
  ZV_ASSIGN_OR_RETURN(std::vector<CatalogRow> code_rows,
                      catalog_query(ctx,
                                    fmt::format("SELECT a.attname::text, {} FROM pg_attribute a "
                                                "WHERE a.attrelid = $1 AND a.attnum > 0 "
                                                "AND NOT a.attisdropped ORDER BY a.attnum",
                                                column_codes_fragment(ctx.flags)),
                                    oid));
  std::vector<ColumnCodes> codes;
  for (const CatalogRow& row : code_rows) {
    codes.push_back(
        {row.size() > 1 ? row[1].value_or("") : "", row.size() > 2 ? row[2].value_or("") : ""});
  }
  TableExtras extras;
  // relkind "p" is a partitioned table and "f" a foreign one. A missing partition key is
  // tolerated, but a foreign table without its server counts as gone.
  if (rel.relkind == "p") {
    ZV_ASSIGN_OR_RETURN(std::vector<CatalogRow> rows,
                        catalog_query(ctx, "SELECT pg_get_partkeydef($1::oid)", oid));
    if (rows.size() == 1 && rows[0][0]) extras.partition_key = *rows[0][0];
  } else if (rel.relkind == "f") {
    ZV_ASSIGN_OR_RETURN(
        std::vector<CatalogRow> rows,
        catalog_query(ctx,
                      "SELECT s.srvname::text, ft.ftoptions::text FROM pg_foreign_table ft JOIN "
                      "pg_foreign_server s ON s.oid = ft.ftserver WHERE ft.ftrelid = $1",
                      oid));
    if (rows.size() != 1 || !rows[0][0]) return object_gone(object);
    extras.foreign_server = *rows[0][0];
    if (rows[0][1]) extras.foreign_options = parse_text_array(*rows[0][1]);
  }
  return render_table_definition(object, structure, codes, extras);
}

}  // namespace

Result<std::string> object_definition(CatalogContext& ctx, const core::ObjectRef& object) {
  switch (object.kind) {
    case ObjectKind::table:
    case ObjectKind::view:
    case ObjectKind::materialized_view:
      return relation_definition(ctx, object);
    case ObjectKind::index:
    case ObjectKind::sequence:
    case ObjectKind::trigger:
    case ObjectKind::function:
    case ObjectKind::procedure:
      break;
    default:
      return Error::invalid_input("This object has no definition.");
  }
  // Relations and kinds without a definition have already left, so an unsupported kind gets its
  // own error even when the schema is missing too.
  if (!object.schema) return schema_required();
  switch (object.kind) {
    case ObjectKind::index:
      return single_text(
          ctx, object,
          "SELECT pg_get_indexdef(c.oid) || ';' FROM pg_class c JOIN pg_namespace n ON n.oid = "
          "c.relnamespace WHERE n.nspname = $1 AND c.relname = $2 AND c.relkind IN ('i', 'I')",
          {*object.schema, object.name});
    case ObjectKind::function:
    case ObjectKind::procedure:
      // Overloads share a name, so the argument list in parent picks one, for instance "a integer,
      // b text". An absent parent becomes an empty list and matches the routine that takes no
      // arguments.
      return single_text(
          ctx, object,
          "SELECT pg_get_functiondef(p.oid) FROM pg_proc p JOIN pg_namespace n ON n.oid = "
          "p.pronamespace WHERE n.nspname = $1 AND p.proname = $2 AND "
          "pg_get_function_identity_arguments(p.oid) = $3",
          {*object.schema, object.name, object.parent.value_or("")});
    case ObjectKind::trigger: {
      // Trigger names are unique only within their table, so the table is resolved to an OID
      // first.
      ZV_ASSIGN_OR_RETURN(core::ObjectRef table, require_trigger_table(core::parent_table(object)));
      ZV_ASSIGN_OR_RETURN(RelationInfo rel, lookup_relation(ctx, table));
      return single_text(ctx, object,
                         "SELECT pg_get_triggerdef(oid, true) || ';' FROM pg_trigger WHERE tgrelid "
                         "= $1 AND tgname = $2",
                         {std::to_string(rel.oid), object.name});
    }
    case ObjectKind::sequence: {
      // The pg_sequences view read below does not exist before PostgreSQL 10, so older servers are
      // turned away before the query can fail.
      if (ctx.flags.legacy) {
        return Error::unsupported(
            "Sequence definitions need a server built on PostgreSQL 10 or newer.");
      }
      // The last column is the owning table column, each part quoted where needed, as in
      // public."My Table".id. It is null for a sequence nobody owns; deptype 'a' marks a serial or
      // OWNED BY link and 'i' an identity column. The row is handed over whole, so the order of
      // the columns matters to render_sequence_definition.
      ZV_ASSIGN_OR_RETURN(std::vector<CatalogRow> rows,
                          catalog_query(ctx,
                                        "SELECT s.data_type::text, s.start_value, s.min_value, "
                                        "s.max_value, s.increment_by, s.cycle, "
                                        "s.cache_size, (SELECT quote_ident(tn.nspname) || '.' || "
                                        "quote_ident(t.relname) || '.' || "
                                        "quote_ident(a.attname) FROM pg_depend dp JOIN pg_class t "
                                        "ON t.oid = dp.refobjid JOIN pg_namespace tn ON "
                                        "tn.oid = t.relnamespace JOIN pg_attribute a ON a.attrelid "
                                        "= t.oid AND a.attnum = dp.refobjsubid WHERE "
                                        "dp.objid = c.oid AND dp.classid = 'pg_class'::regclass "
                                        "AND dp.refclassid = 'pg_class'::regclass AND "
                                        "dp.deptype IN ('a', 'i') LIMIT 1) FROM pg_sequences s "
                                        "JOIN pg_namespace n ON n.nspname = s.schemaname "
                                        "JOIN pg_class c ON c.relnamespace = n.oid AND c.relname = "
                                        "s.sequencename WHERE s.schemaname = $1 AND "
                                        "s.sequencename = $2",
                                        {*object.schema, object.name}));
      if (rows.empty()) return gone_by_name(object);
      return render_sequence_definition(object, rows[0]);
    }
    default:
      return Error::invalid_input("This object has no definition.");
  }
}

}  // namespace zv::engines::postgres
