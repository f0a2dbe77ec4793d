/*
 * Builds a table's definition with Greenplum's storage clauses in it. The general
 * object_definition text comes first. For a table, its oid is then looked up, one catalog row of
 * clauses is read, and that row becomes lines which insert_table_clauses puts into the text. A
 * failure at any step is returned instead of a partial definition.
 */
#include "engines/postgres/greenplum.h"

#include <fmt/format.h>

#include "engines/postgres/redshift.h"

namespace zv::engines::postgres {
namespace {

std::optional<std::string> at(const CatalogRow& row, std::size_t i) {
  return i < row.size() ? row[i] : std::nullopt;
}

bool blank(const std::string& s) { return s.find_first_not_of(" \t\r\n") == std::string::npos; }

std::string trim_right(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

// The four columns must keep the order in which greenplum_clause_lines reads them. Before 10 the
// first is a typed NULL, so no USING line comes out. The LEFT JOIN keeps the row of a table whose
// relam matches no access method.
std::string greenplum_clauses_sql(bool pre_v10) {
  return fmt::format(
      "SELECT {}, array_to_string(c.reloptions, ', '), pg_get_table_distributedby(c.oid), {} FROM pg_class c {} "
      "WHERE c.oid = $1",
      pre_v10 ? "NULL::text" : "am.amname::text",
      pre_v10 ? "CASE WHEN EXISTS (SELECT 1 FROM pg_partition p WHERE p.parrelid = c.oid) THEN "
                "pg_get_partition_def(c.oid, true, true) END"
              : "CASE WHEN c.relkind = 'p' THEN 'PARTITION BY ' || pg_get_partkeydef(c.oid) END",
      pre_v10 ? "" : "LEFT JOIN pg_am am ON am.oid = c.relam");
}

// A row of "ao_row", "compresslevel=5", "DISTRIBUTED BY (id)\n" and NULL gives three lines: USING
// ao_row, WITH (compresslevel=5) and DISTRIBUTED BY (id).
std::vector<std::string> greenplum_clause_lines(const CatalogRow& row) {
  std::vector<std::string> lines;
  if (auto am = at(row, 0); am && *am != "heap") lines.push_back("USING " + *am);
  if (auto options = at(row, 1); options && !options->empty()) lines.push_back("WITH (" + *options + ")");
  for (std::size_t i : {2u, 3u}) {
    if (auto text = at(row, i); text && !blank(*text)) lines.push_back(trim_right(*text));
  }
  return lines;
}

core::Result<std::vector<std::string>> greenplum_table_clauses(CatalogContext& ctx, std::uint32_t oid, bool pre_v10) {
  ZV_ASSIGN_OR_RETURN(std::vector<CatalogRow> rows,
                      catalog_query(ctx, greenplum_clauses_sql(pre_v10), {std::to_string(oid)}));
  // An oid matches at most one pg_class row, so a zero here means the table went away after its
  // lookup.
  if (rows.size() != 1) {
    return core::Error::server(fmt::format("The server answered {} rows where one was expected.", rows.size()));
  }
  return greenplum_clause_lines(rows.front());
}

core::Result<std::string> greenplum_table_definition(CatalogContext& ctx, const core::ObjectRef& object,
                                                     bool pre_v10) {
  ZV_ASSIGN_OR_RETURN(std::string text, object_definition(ctx, object));
  if (object.kind != core::ObjectKind::table) return text;
  ZV_ASSIGN_OR_RETURN(RelationInfo relation, lookup_relation(ctx, object));
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> clauses, greenplum_table_clauses(ctx, relation.oid, pre_v10));
  return insert_table_clauses(text, clauses);
}

}  // namespace zv::engines::postgres
