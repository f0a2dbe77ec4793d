/*
 * Reads the structure of one relation from the PostgreSQL catalog. The object is first resolved to
 * an oid, which then serves as the one parameter of up to six queries sent as a batch. The batch
 * goes out again with less in it when the server lacks a size function. Answers are found by their
 * position in the batch, and decoding starts once none of the kept answers holds an error. A row
 * that cannot be decoded fails the whole read, so no partial structure is returned.
 */
#include <algorithm>

#include <fmt/format.h>

#include "engines/postgres/catalog.h"
#include "engines/postgres/client_internal.h"

namespace zv::engines::postgres {

using core::Error;
using core::Result;

namespace {

constexpr std::string_view kUndefinedFunction = "42883";

// An index its column names alone rebuild: a B-tree on plain columns (no
// expression, no predicate), every key ascending with nulls last, no
// included columns (indoption covers the key columns only), the default
// operator classes and each column's own collation.
constexpr std::string_view kPlainIndex =
    "(x.indexprs IS NULL AND x.indpred IS NULL AND 0 = ALL(x.indoption::int2[]) AND "
    "array_length(x.indoption::int2[], 1) = array_length(x.indkey::int2[], 1) AND i.relam = "
    "(SELECT m.oid FROM pg_am m WHERE m.amname = 'btree') AND NOT EXISTS (SELECT 1 FROM "
    "unnest(x.indclass::oid[]) c(oid) JOIN pg_opclass o ON o.oid = c.oid WHERE NOT o.opcdefault) "
    "AND NOT EXISTS (SELECT 1 FROM unnest(x.indkey::int2[], x.indcollation::oid[]) k(attnum, coll) "
    "JOIN pg_attribute a ON a.attrelid = x.indrelid AND a.attnum = k.attnum WHERE k.coll <> "
    "a.attcollation))";

// Positions in the batch and so in the answers; the order must match the query list in
// read_table_structure. Sizes come last so that they can be left out or dropped without moving the
// others.
enum Read : std::size_t { kColumns, kConstraints, kIndexes, kIdentity, kForeignKeys, kSizes };

bool undefined_function(const Result<std::vector<CatalogRow>>& r) {
  return !r && r.error().code == kUndefinedFunction;
}

Error malformed(std::string_view what) {
  return Error::internal(fmt::format("The server answered an unexpected {} row.", what));
}

// Text that is no integer, or a negative number, yields no size instead of an error: "8192" gives
// 8192, "-1" gives nothing.
std::optional<std::uint64_t> size_of(const std::optional<std::string>& text) {
  auto v = parse_i64(text);
  if (!v || *v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*v);
}

// The inner loop reads a group to its end even after a nullable column, so the next pass starts on
// a new index. Rows (16, a, t), (16, b, f), (20, c, t) reject index 16 and return {c}. No rows, or
// no fitting group, gives an empty list.
std::vector<std::string> row_identity(const std::vector<CatalogRow>& rows) {
  // Rows come grouped by index, the primary key's first: the first group
  // whose columns are all NOT NULL identifies a row.
  std::size_t i = 0;
  while (i < rows.size()) {
    const std::optional<std::string> index = rows[i][0];
    std::vector<std::string> names;
    bool all_not_null = true;
    for (; i < rows.size() && rows[i][0] == index; ++i) {
      names.push_back(rows[i][1].value_or(""));
      all_not_null = all_not_null && rows[i][2] == "t";
    }
    if (all_not_null) return names;
  }
  return {};
}

}  // namespace

Result<core::TableStructure> read_table_structure(CatalogContext& ctx,
                                                  const core::ObjectRef& object) {
  ZV_ASSIGN_OR_RETURN(RelationInfo rel, lookup_relation(ctx, object));
  const core::Params oid = {std::to_string(rel.oid)};
  // Table columns are numbered from 1, system columns below that; dropped columns stay in
  // pg_attribute and must be filtered out. column_from_row gets these rows as they come, so change
  // the two together.
  const std::string columns = fmt::format(
      "SELECT a.attname::text, format_type(a.atttypid, a.atttypmod), NOT a.attnotnull, "
      "pg_get_expr(d.adbin, "
      "d.adrelid), {}, a.atttypid, t.typtype::text, CASE WHEN t.typcategory = 'A' THEN t.typelem "
      "ELSE 0::oid END, "
      "t.typbasetype, col_description(a.attrelid, a.attnum), EXISTS (SELECT 1 FROM pg_index x "
      "WHERE x.indrelid = "
      "a.attrelid AND x.indisprimary AND a.attnum = ANY(x.indkey)), CASE WHEN t.typtype = 'e' THEN "
      "ARRAY(SELECT e.enumlabel::text FROM pg_enum e WHERE e.enumtypid = t.oid ORDER BY "
      "e.enumsortorder) END FROM pg_attribute a JOIN "
      "pg_type t ON t.oid = "
      "a.atttypid LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum WHERE "
      "a.attrelid = $1 AND "
      "a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum",
      column_codes_fragment(ctx.flags));
  const std::string constraints =
      "SELECT conname::text, contype::text, pg_get_constraintdef(oid, true) FROM pg_constraint "
      "WHERE conrelid = $1 "
      "ORDER BY CASE contype WHEN 'p' THEN 0 WHEN 'u' THEN 1 WHEN 'f' THEN 2 WHEN 'c' THEN 3 ELSE "
      "4 END, conname";
  // Without sizes the cell becomes a typed NULL, which keeps the later cells at positions 6 and 7.
  // kPlainIndex refers to the aliases x and i of this query. An expression key has attribute
  // number 0 and joins no column, so an index on (lower(a), b) lists just b and its last cell is
  // false.
  auto indexes = [](bool sizes) {
    return fmt::format(
        "SELECT i.relname::text, pg_get_indexdef(x.indexrelid), x.indisunique, x.indisprimary, "
        "ARRAY(SELECT "
        "a.attname::text FROM unnest(x.indkey) WITH ORDINALITY k(attnum, ord) JOIN pg_attribute a "
        "ON a.attrelid = "
        "x.indrelid AND a.attnum = k.attnum ORDER BY k.ord), {}, {}, (x.indexprs IS NULL AND "
        "x.indpred IS NULL) FROM pg_index x "
        "JOIN pg_class "
        "i ON "
        "i.oid = "
        "x.indexrelid WHERE x.indrelid = $1 ORDER BY x.indisprimary DESC, i.relname",
        sizes ? "pg_relation_size(x.indexrelid)" : "NULL::int8", kPlainIndex);
  };
  // Partial and invalid indexes are left out because they do not prove uniqueness over the whole
  // table. Ordering by indexrelid keeps the rows of one index adjacent, as row_identity needs.
  const std::string identity =
      "SELECT x.indexrelid, a.attname::text, a.attnotnull FROM pg_index x JOIN LATERAL "
      "unnest(x.indkey) WITH "
      "ORDINALITY AS k(attnum, ord) ON true JOIN pg_attribute a ON a.attrelid = x.indrelid AND "
      "a.attnum = k.attnum "
      "WHERE x.indrelid = $1 AND x.indisunique AND x.indexprs IS NULL AND x.indpred IS NULL AND "
      "x.indisvalid ORDER "
      "BY x.indisprimary DESC, x.indexrelid, k.ord";
  const std::string foreign_keys = foreign_keys_sql(kKeysOfRelation);
  const std::string sizes =
      "SELECT pg_total_relation_size($1::oid), pg_relation_size($1::oid), pg_indexes_size($1::oid)";

  // The six reads travel together; a server without the size functions gets
  // them again without sizes (the pipeline stops at the first failure).
  bool index_sizes = true;
  // For a view the sixth query is left out, so answers[kSizes] may be touched only while this flag
  // is true.
  bool read_sizes = rel.kind != core::ObjectKind::view;
  std::vector<Result<std::vector<CatalogRow>>> answers;
  // Each retry turns one of the two flags off for good, so three attempts cover the worst case.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::vector<PipelinedQuery> queries = {{columns, oid},
                                           {constraints, oid},
                                           {indexes(index_sizes), oid},
                                           {identity, oid},
                                           {foreign_keys, oid}};
    if (read_sizes) queries.push_back({sizes, oid});
    answers = catalog_pipeline(ctx, queries);
    if (undefined_function(answers[kIndexes]) && index_sizes) {
      index_sizes = false;
      continue;
    }
    if (read_sizes && undefined_function(answers[kSizes])) {
      read_sizes = false;
      // The failed answer must go, or the error check after the loop would return it. The five
      // answers before it are kept if they all succeeded, which saves another round.
      answers.pop_back();
      if (std::all_of(answers.begin(), answers.end(), [](const auto& a) { return a.has_value(); }))
        break;
      continue;
    }
    break;
  }
  for (const auto& a : answers) {
    if (!a) return a.error();
  }

  core::TableStructure s;
  s.object = object;
  s.object.kind = rel.kind;
  for (const CatalogRow& row : *answers[kColumns]) {
    ZV_ASSIGN_OR_RETURN(core::ColumnInfo c, column_from_row(row));
    s.columns.push_back(std::move(c));
  }
  for (const CatalogRow& row : *answers[kConstraints]) {
    ZV_ASSIGN_OR_RETURN(std::optional<core::ConstraintInfo> c, constraint_from_row(row));
    if (c) s.constraints.push_back(std::move(*c));
  }
  for (const CatalogRow& row : *answers[kIndexes]) {
    // Cells 0 to 7 are read below, and neither name nor definition may be null.
    if (row.size() < 8 || !row[0] || !row[1]) return malformed("index");
    core::IndexInfo ix;
    ix.name = *row[0];
    ix.definition = *row[1];
    ix.unique = row[2] == "t";
    ix.primary = row[3] == "t";
    ix.columns = parse_text_array(row[4].value_or("{}"));
    ix.size_bytes = size_of(row[5]);
    ix.plain = row[6] == "t";
    ix.whole_key = row[7] == "t";
    s.indexes.push_back(std::move(ix));
  }
  if (rel.kind == core::ObjectKind::table) s.row_identity = row_identity(*answers[kIdentity]);
  for (const CatalogRow& row : *answers[kForeignKeys]) {
    ZV_ASSIGN_OR_RETURN(core::ForeignKey fk, foreign_key_from_row(object.database, row));
    s.foreign_keys.push_back(std::move(fk));
  }
  s.comment = rel.comment;
  s.row_estimate = rel.row_estimate;
  if (read_sizes) {
    const auto& rows = *answers[kSizes];
    if (rows.size() != 1 || rows[0].size() < 3) return malformed("size");
    s.size = core::TableSize{size_of(rows[0][0]), size_of(rows[0][1]), size_of(rows[0][2])};
  }
  return s;
}

}  // namespace zv::engines::postgres
