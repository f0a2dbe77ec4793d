/*
 * Turns rows of Redshift's system catalogs into the program's tree nodes, table structures,
 * definitions, dependencies, row counts and search results. Work on a single relation starts with
 * lookup_redshift_relation, whose result separates local relations, read further by OID, from
 * external tables, read by schema and name. Cells arrive as optional text and are taken by
 * position through at, flag_at and number_at, so a SELECT list and the indexes below it must
 * change together. The queries share the connection in the context, which is why simple_query_text
 * drains it before returning.
 */
#include "engines/postgres/redshift_catalog.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "core/dialect/dialect.h"
#include "core/dialect/quoting.h"
#include "core/text.h"
#include "engines/postgres/client_internal.h"
#include "engines/postgres/errors.h"
#include "engines/postgres/values.h"

namespace zv::engines::postgres {
namespace {

// A column past the end of the row reads the same as SQL NULL, so callers have one absent case to
// handle.
std::optional<std::string> at(const CatalogRow& row, std::size_t i) {
  return i < row.size() ? row[i] : std::nullopt;
}

// NULL and a missing column count as false, as does text other than "t" or "true".
bool flag_at(const CatalogRow& row, std::size_t i) {
  const auto v = at(row, i);
  return v && (*v == "t" || *v == "true");
}

// Parses the whole cell or nothing: "12" gives 12, while "12.5", "12 " and a value too large for T
// give no number. An unsigned T also rejects "-1".
template <class T>
std::optional<T> number_at(const CatalogRow& row, std::size_t i) {
  const auto v = at(row, i);
  if (!v) return std::nullopt;
  T n{};
  const char* end = v->data() + v->size();
  auto [p, ec] = std::from_chars(v->data(), end, n);
  if (ec != std::errc() || p != end) return std::nullopt;
  return n;
}

std::string trim_right(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
  return s;
}

// For "  ab " the first kept index is 2 and the last is 3, so the length is 3 - 2 + 1 = 2. Text
// that is all blanks returns early, before the subtraction could use npos.
std::string trim_both(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return std::string(s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1));
}

std::string qualified(const core::ObjectRef& object) { return core::redshift_dialect().qualified_name(object); }

// Leaves plain names bare so that generated argument lists stay readable, and quotes those
// PostgreSQL's rules require to be quoted.
std::string name_if_needed(std::string_view name) {
  return core::postgres_needs_quoting(name) ? core::quote_identifier_double(name) : std::string(name);
}

// Fills $1 with the schema and $2 with the name, so queries using it must number their
// placeholders in that order.
core::Params schema_and_name(const core::ObjectRef& object) { return {object.schema, object.name}; }

// For queries that must yield exactly one row; none is as much an error as two. A failure of the
// query itself is passed on unchanged.
Result<CatalogRow> one_row(CatalogContext& ctx, std::string_view sql, const core::Params& params) {
  ZV_ASSIGN_OR_RETURN(std::vector<CatalogRow> rows, catalog_query(ctx, sql, params));
  if (rows.size() != 1) {
    return core::Error::server(fmt::format("The server answered {} rows where one was expected.", rows.size()));
  }
  return std::move(rows.front());
}

// The "identity" and "default_identity" calls Redshift stores as defaults.
bool is_identity_default(const std::optional<std::string>& d) {
  return d && redshift_identity_clause(*d).has_value();
}

// Splits on a separator that must not be empty, since the search advances by its length. With
// keep_empty, "a,,b" gives "a", "" and "b"; without it the middle piece is dropped. Empty text
// gives one empty piece or none, by the same flag.
std::vector<std::string> split_on(std::string_view text, std::string_view separator, bool keep_empty) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(separator, start);
    const std::string_view piece = text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    if (keep_empty || !piece.empty()) out.emplace_back(piece);
    if (at == std::string_view::npos) break;
    start = at + separator.size();
  }
  return out;
}

Result<std::string> routine_definition(CatalogContext& ctx, const core::ObjectRef& object) {
  if (!object.schema) return schema_required();
  const std::string arguments = object.parent.value_or("");
  ZV_ASSIGN_OR_RETURN(
      std::vector<CatalogRow> rows,
      catalog_query(ctx,
                    "SELECT p.proname::text, oidvectortypes(p.proargtypes)::text, "
                    "array_to_string(p.proargnames, ',')::text, format_type(p.prorettype, NULL)::text, "
                    "p.provolatile::text, l.lanname::text, p.prosrc::text FROM pg_proc_info p "
                    "JOIN pg_namespace n ON n.oid = p.pronamespace JOIN pg_language l ON l.oid = p.prolang "
                    "WHERE n.nspname = $1 AND p.proname = $2 AND oidvectortypes(p.proargtypes) = $3",
                    {object.schema, object.name, arguments}));
  if (rows.empty()) {
    return core::Error::not_found(fmt::format("{} no longer exists.", core::message_excerpt(object.name)));
  }
  const CatalogRow& row = rows.front();
  // The argument list comes from the catalog's own text: the caller's text
  // was only matched against it, so nothing of it reaches a statement here.
  const std::string catalog_arguments = at(row, 1).value_or("");
  // The server's own SHOW PROCEDURE text is preferred. When it yields nothing, control falls
  // through and the statement is assembled from the catalog row below.
  if (object.kind == core::ObjectKind::procedure) {
    if (auto shown = simple_query_text(
            ctx, fmt::format("SHOW PROCEDURE {}({})", pg_quoted_name(object), catalog_arguments))) {
      return trim_right(std::move(*shown)) + "\n";
    }
  }
  // Types and names come as two separate lists that are paired by position.
  const std::vector<std::string> types = split_on(catalog_arguments, ", ", false);
  const std::optional<std::string> names_text = at(row, 2);
  // Empty names are kept here because dropping one would shift later names onto the wrong types.
  // With types "integer, real" and names ",b" the result is "integer" and "b real".
  const std::vector<std::string> names = names_text ? split_on(*names_text, ",", true) : std::vector<std::string>{};
  std::vector<std::string> args;
  for (std::size_t i = 0; i < types.size(); ++i) {
    // The name list may be absent or shorter than the type list; an argument without a name is
    // written as its type alone.
    if (i < names.size() && !names[i].empty()) {
      args.push_back(fmt::format("{} {}", name_if_needed(names[i]), types[i]));
    } else {
      args.push_back(types[i]);
    }
  }
  // Letters other than i and s, and a missing value, end up as VOLATILE.
  const std::string volatility = at(row, 4) == "i" ? "IMMUTABLE" : at(row, 4) == "s" ? "STABLE" : "VOLATILE";
  // The templates below put their own line breaks around the body, so the stored ones are trimmed
  // to avoid blank lines.
  const std::string body = trim_both(at(row, 6).value_or(""));
  const std::string language = at(row, 5).value_or("");
  // A procedure's statement has neither a RETURNS clause nor a volatility, hence a template of its
  // own.
  if (object.kind == core::ObjectKind::procedure) {
    return fmt::format("CREATE OR REPLACE PROCEDURE {}({})\nAS $$\n{}\n$$ LANGUAGE {};\n", qualified(object),
                       fmt::join(args, ", "), body, language);
  }
  return fmt::format("CREATE OR REPLACE FUNCTION {}({})\nRETURNS {} {}\nAS $$\n{}\n$$ LANGUAGE {};\n",
                     qualified(object), fmt::join(args, ", "), at(row, 3).value_or(""), volatility, body, language);
}

}  // namespace

// Tries pg_class first and svv_external_tables only when that finds nothing, so a local relation
// wins over an external one of the same name. The variant it returns tells callers which readers
// to use. A name found in neither place gives the object_gone error.
Result<RedshiftRelation> lookup_redshift_relation(CatalogContext& ctx, const core::ObjectRef& object) {
  if (!object.schema) return schema_required();
  ZV_ASSIGN_OR_RETURN(
      std::vector<CatalogRow> local,
      catalog_query(ctx,
                    "SELECT c.oid, c.relkind::text, c.reltuples::int8, obj_description(c.oid, 'pg_class') "
                    "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
                    "WHERE n.nspname = $1 AND c.relname = $2 AND c.relkind IN ('r', 'v')",
                    schema_and_name(object)));
  if (!local.empty()) {
    const CatalogRow& row = local.front();
    RedshiftLocal r;
    // An OID that cannot be parsed becomes 0 instead of failing the lookup.
    r.oid = number_at<std::uint32_t>(row, 0).value_or(0);
    r.kind = at(row, 1) == "v" ? core::ObjectKind::view : core::ObjectKind::table;
    // A negative estimate is left unset, while 0 is kept as a real estimate.
    if (auto n = number_at<std::int64_t>(row, 2); n && *n >= 0) r.row_estimate = *n;
    r.comment = at(row, 3);
    return RedshiftRelation(r);
  }
  ZV_ASSIGN_OR_RETURN(
      std::vector<CatalogRow> external,
      catalog_query(ctx,
                    "SELECT location::text, input_format::text, output_format::text, serialization_lib::text "
                    "FROM svv_external_tables WHERE schemaname = $1 AND tablename = $2",
                    schema_and_name(object)));
  if (external.empty()) return object_gone(object);
  const CatalogRow& row = external.front();
  ExternalTableInfo e;
  e.location = at(row, 0);
  e.input_format = at(row, 1);
  e.output_format = at(row, 2);
  e.serialization_lib = at(row, 3);
  return RedshiftRelation(e);
}

// Reads a local relation's columns in table order, leaving out system columns (attnum of 0 or
// below) and dropped ones. An empty result is not an error: redshift_table_structure takes it as
// the sign of a late-binding view.
Result<std::vector<RedshiftColumn>> read_redshift_columns(CatalogContext& ctx, std::uint32_t oid) {
  ZV_ASSIGN_OR_RETURN(
      std::vector<CatalogRow> rows,
      catalog_query(ctx,
                    "SELECT a.attname::text, format_type(a.atttypid, a.atttypmod)::text, a.attnotnull, "
                    "d.adsrc::text, format_encoding(a.attencodingtype::integer)::text, a.attisdistkey, "
                    "a.attsortkeyord::int4, col_description(a.attrelid, a.attnum), a.atttypid "
                    "FROM pg_attribute a LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum "
                    "WHERE a.attrelid = $1 AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum",
                    {std::to_string(oid)}));
  std::vector<RedshiftColumn> out;
  out.reserve(rows.size());
  for (const CatalogRow& row : rows) {
    RedshiftColumn c;
    c.name = at(row, 0).value_or("");
    c.data_type = at(row, 1).value_or("");
    c.not_null = flag_at(row, 2);
    c.default_value = at(row, 3);
    c.encoding = at(row, 4);
    // Both an empty encoding and "none" are stored as absent, so later code has one form of "no
    // encoding" to test.
    if (c.encoding && (c.encoding->empty() || *c.encoding == "none")) c.encoding.reset();
    c.dist_key = flag_at(row, 5);
    // 0 stands for a column outside the sort key. The signed type matters because interleaved sort
    // keys use negative positions as well.
    c.sort_key_position = number_at<std::int32_t>(row, 6).value_or(0);
    c.comment = at(row, 7);
    c.type_oid = number_at<std::uint32_t>(row, 8).value_or(0);
    out.push_back(std::move(c));
  }
  return out;
}

// Returns primary keys first, then unique and foreign keys, then the rest, by name within each
// group, so the output order is stable between calls.
Result<std::vector<core::ConstraintInfo>> read_redshift_constraints(CatalogContext& ctx, std::uint32_t oid) {
  ZV_ASSIGN_OR_RETURN(
      std::vector<CatalogRow> rows,
      catalog_query(ctx,
                    "SELECT conname::text, contype::text, pg_get_constraintdef(oid)::text FROM pg_constraint "
                    "WHERE conrelid = $1 ORDER BY CASE contype WHEN 'p' THEN 0 WHEN 'u' THEN 1 WHEN 'f' THEN 2 "
                    "ELSE 3 END, conname",
                    {std::to_string(oid)}));
  std::vector<core::ConstraintInfo> out;
  for (const CatalogRow& row : rows) {
    // Converting a row has three outcomes: an error ends the whole read, an empty result skips the
    // row, and a constraint is added.
    ZV_ASSIGN_OR_RETURN(std::optional<core::ConstraintInfo> c, redshift_constraint_from_row(row));
    if (c) out.push_back(std::move(*c));
  }
  return out;
}

// Gives the size in bytes and the row count, or nothing at all. A failed query is not passed on as
// an error, so callers need a fallback, such as the estimate from pg_class.
std::optional<std::pair<std::int64_t, std::int64_t>> read_redshift_table_info(CatalogContext& ctx,
                                                                               const core::ObjectRef& object) {
  auto rows = catalog_query(ctx,
                            "SELECT size::int8, tbl_rows::int8 FROM svv_table_info "
                            "WHERE \"schema\" = $1 AND \"table\" = $2",
                            schema_and_name(object));
  // Sizes are a nicety: a view the user may not read leaves them out.
  if (!rows || rows->empty()) return std::nullopt;
  const auto size = number_at<std::int64_t>(rows->front(), 0);
  const auto count = number_at<std::int64_t>(rows->front(), 1);
  // The pair is returned whole or not at all; a size without a row count is dropped.
  if (!size || !count) return std::nullopt;
  // svv_table_info counts size in blocks of 1 MB, so 3 becomes 3,145,728 bytes.
  return std::pair{*size * 1'048'576, *count};
}

// Lists an external table's columns with the partition columns last. False sorts before true, so
// "part_key > 0" puts ordinary columns first: part_key values 0, 2, 0, 1 come out as 0, 0, 1, 2.
Result<std::vector<RedshiftColumn>> read_external_columns(CatalogContext& ctx, const core::ObjectRef& object) {
  ZV_ASSIGN_OR_RETURN(
      std::vector<CatalogRow> rows,
      catalog_query(ctx,
                    "SELECT columnname::text, external_type::text, is_nullable::text = 'false', part_key::int4 "
                    "FROM svv_external_columns WHERE schemaname = $1 AND tablename = $2 "
                    "ORDER BY part_key > 0, part_key, columnnum",
                    schema_and_name(object)));
  std::vector<RedshiftColumn> out;
  for (const CatalogRow& row : rows) {
    RedshiftColumn c;
    c.name = at(row, 0).value_or("");
    c.data_type = at(row, 1).value_or("");
    // The query already turned is_nullable into "is not nullable". A NULL there compares to NULL,
    // which flag_at reads as false, so an unknown column counts as nullable.
    c.not_null = flag_at(row, 2);
    c.is_partition = number_at<std::int32_t>(row, 3).value_or(0) > 0;
    out.push_back(std::move(c));
  }
  return out;
}

// Runs SQL through PQexec, which takes no parameters, so names must already be quoted in the text.
// It joins the first column of the rows with line breaks. A failed statement, or one with no
// non-NULL row, gives no value rather than an error, which callers use as the signal to build the
// text themselves.
std::optional<std::string> simple_query_text(CatalogContext& ctx, const std::string& sql) {
  PgResult r(PQexec(ctx.client.conn(), sql.c_str()));
  std::optional<std::string> out;
  if (r && PQresultStatus(r.get()) == PGRES_TUPLES_OK) {
    for (int i = 0; i < PQntuples(r.get()); ++i) {
      if (PQgetisnull(r.get(), i, 0)) continue;
      const std::string line(PQgetvalue(r.get(), i, 0), static_cast<std::size_t>(PQgetlength(r.get(), i, 0)));
      // The first line is stored as it is and later ones are appended after a line break, so "a"
      // and "b" become "a\nb" with none at the end.
      out = out ? *out + "\n" + line : line;
    }
  }
  // Runs after failure as well as success, so that the next catalog query starts with no result
  // pending on the shared connection.
  drain_results(ctx.client.conn());
  return out;
}

// Maps a catalog column to what the rest of the program sees. The primary_key span holds column
// names and is matched by exact text, so its names must be unquoted in the same way as
// column.name.
core::ColumnInfo redshift_column_info(const RedshiftColumn& column, std::span<const std::string> primary_key,
                                      bool external) {
  static constexpr std::string_view kReadOnlyTypes[] = {"super", "varbyte", "geometry", "geography",
                                                        "hllsketch", "binary varying"};
  static constexpr std::string_view kNumeric[] = {"smallint", "integer", "bigint", "real",
                                                  "double precision", "numeric", "decimal"};
  // Cuts the type's arguments off before the lookups: "numeric(10,2)" becomes "numeric". Without a
  // parenthesis, find gives npos and substr keeps the whole name.
  const std::string base = trim_both(std::string_view(column.data_type).substr(0, column.data_type.find('(')));
  const bool identity = is_identity_default(column.default_value);
  core::ColumnInfo c;
  c.name = column.name;
  c.data_type = column.data_type;
  // An identity column's stored default is an internal call, so it is hidden here and shown
  // through the generated and identity flags instead.
  c.default_value = identity ? std::nullopt : column.default_value;
  c.comment = column.comment;
  c.nullable = !column.not_null;
  c.primary_key = std::ranges::find(primary_key, column.name) != primary_key.end();
  c.generated = identity;
  c.identity = identity;
  // External tables, identity columns and the listed types are not editable. The comparison is
  // case-sensitive and relies on the lower-case names the catalog gives.
  c.editable = !external && !identity && std::ranges::find(kReadOnlyTypes, base) == std::end(kReadOnlyTypes);
  c.numeric = std::ranges::find(kNumeric, base) != std::end(kNumeric);
  // A type_oid of 0 means the type's OID is not known, and the flag then stays false.
  c.display = column.type_oid != 0 && !pg_type_decoded_natively(column.type_oid);
  return c;
}

// Assembles columns, keys, size and comment for one relation. The kind in the result is taken from
// the catalog, so it may differ from the kind the caller passed in.
Result<core::TableStructure> redshift_table_structure(CatalogContext& ctx, const core::ObjectRef& object) {
  ZV_ASSIGN_OR_RETURN(RedshiftRelation relation, lookup_redshift_relation(ctx, object));
  core::TableStructure s;
  s.object = object;
  if (const auto* e = std::get_if<ExternalTableInfo>(&relation)) {
    s.object.kind = core::ObjectKind::table;
    ZV_ASSIGN_OR_RETURN(std::vector<RedshiftColumn> columns, read_external_columns(ctx, object));
    // External tables get an empty primary key and the external flag, which makes each of their
    // columns non-editable. The function returns before the constraint and size queries, which
    // need a local relation.
    for (const RedshiftColumn& c : columns) s.columns.push_back(redshift_column_info(c, {}, true));
    if (e->location) s.comment = fmt::format("External table at {}, read-only", *e->location);
    return s;
  }
  const RedshiftLocal& local = std::get<RedshiftLocal>(relation);
  s.object.kind = local.kind;
  ZV_ASSIGN_OR_RETURN(std::vector<RedshiftColumn> columns, read_redshift_columns(ctx, local.oid));
  // The view check matters: a table with no columns is left empty, while a view without columns is
  // looked up again in svv_columns. That second source supplies only name, type and nullability,
  // so the other fields keep their initial values.
  if (columns.empty() && local.kind == core::ObjectKind::view) {
    // Late-binding views keep no columns in pg_attribute.
    ZV_ASSIGN_OR_RETURN(std::vector<CatalogRow> rows,
                        catalog_query(ctx,
                                      "SELECT column_name::text, data_type::text, is_nullable::text = 'NO' "
                                      "FROM svv_columns WHERE table_schema = $1 AND table_name = $2 "
                                      "ORDER BY ordinal_position",
                                      schema_and_name(object)));
    for (const CatalogRow& row : rows) {
      RedshiftColumn c;
      c.name = at(row, 0).value_or("");
      c.data_type = at(row, 1).value_or("");
      c.not_null = flag_at(row, 2);
      columns.push_back(std::move(c));
    }
  }
  // Constraints are read before the columns are converted, because redshift_column_info needs the
  // primary key's column names.
  ZV_ASSIGN_OR_RETURN(s.constraints, read_redshift_constraints(ctx, local.oid));
  std::vector<std::string> primary_key;
  for (const core::ConstraintInfo& k : s.constraints) {
    if (k.kind == core::ConstraintKind::primary_key) {
      // From "PRIMARY KEY (id, day)" the part starting at the parenthesis, "(id, day)", is handed
      // to parse_column_list. Without a parenthesis it gets empty text.
      const auto open = k.definition.find('(');
      primary_key = parse_column_list(open == std::string::npos ? std::string_view() : std::string_view(k.definition).substr(open));
      // A table has at most one primary key, so the search can stop here.
      break;
    }
  }
  for (const RedshiftColumn& c : columns) s.columns.push_back(redshift_column_info(c, primary_key, false));
  for (const core::ConstraintInfo& k : s.constraints) {
    if (k.kind != core::ConstraintKind::foreign_key) continue;
    // A definition that cannot be parsed is left out of foreign_keys but remains in s.constraints.
    if (auto fk = parse_foreign_key_definition(object.database, object, k.name, k.definition)) {
      s.foreign_keys.push_back(std::move(*fk));
    }
  }
  s.comment = local.comment;
  // Views get no row identity, size or row estimate.
  if (local.kind == core::ObjectKind::table) {
    // Stays empty when the table declares no primary key.
    s.row_identity = primary_key;
    // svv_table_info is preferred for the row count because it comes with the size; otherwise the
    // estimate from pg_class is used and the size stays unset.
    if (auto info = read_redshift_table_info(ctx, object)) {
      const auto bytes = static_cast<std::uint64_t>(info->first);
      s.size = core::TableSize{bytes, bytes, 0};
      s.row_estimate = info->second;
    } else {
      s.row_estimate = local.row_estimate;
    }
  }
  return s;
}

// Returns SQL text that describes the object. Routines have their own path; for relations the
// caller's kind only opens the way, and the kind found in the catalog then picks the external,
// view or table branch.
Result<std::string> redshift_object_definition(CatalogContext& ctx, const core::ObjectRef& object) {
  switch (object.kind) {
    case core::ObjectKind::function:
    case core::ObjectKind::procedure:
      return routine_definition(ctx, object);
    case core::ObjectKind::table:
    case core::ObjectKind::view:
    case core::ObjectKind::materialized_view:
      break;
    default:
      return core::Error::invalid_input("This object has no definition.");
  }
  ZV_ASSIGN_OR_RETURN(RedshiftRelation relation, lookup_redshift_relation(ctx, object));
  if (const auto* e = std::get_if<ExternalTableInfo>(&relation)) {
    ZV_ASSIGN_OR_RETURN(std::vector<RedshiftColumn> columns, read_external_columns(ctx, object));
    return redshift_create_external_table(object, columns, *e);
  }
  const RedshiftLocal& local = std::get<RedshiftLocal>(relation);
  if (local.kind == core::ObjectKind::view) {
    ZV_ASSIGN_OR_RETURN(CatalogRow row, one_row(ctx, "SELECT pg_get_viewdef($1::oid, true)::text",
                                                {std::to_string(local.oid)}));
    std::string text = trim_right(at(row, 0).value_or(""));
    // Some view texts are already complete CREATE statements and others are just the query.
    // Comparing the first six letters in lower case tells them apart: "CREATE VIEW v..." is
    // returned as it is, while "SELECT 1" gets a CREATE VIEW line in front. Text shorter than six
    // characters is handled, as substr stops at the end.
    std::string head = text.substr(0, 6);
    for (char& ch : head) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
    if (head == "create") return text + "\n";
    return fmt::format("CREATE VIEW {} AS\n{}\n", qualified(object), text);
  }
  // The server's own SHOW TABLE text comes first. The three reads after it run only when that
  // gives nothing, and they rebuild the statement from columns, constraints and distribution
  // style.
  if (auto shown = simple_query_text(ctx, redshift_show_table_sql(object))) return trim_right(std::move(*shown)) + "\n";
  ZV_ASSIGN_OR_RETURN(std::vector<RedshiftColumn> columns, read_redshift_columns(ctx, local.oid));
  ZV_ASSIGN_OR_RETURN(std::vector<core::ConstraintInfo> constraints, read_redshift_constraints(ctx, local.oid));
  ZV_ASSIGN_OR_RETURN(CatalogRow style, one_row(ctx, "SELECT reldiststyle::int4 FROM pg_class WHERE oid = $1",
                                                {std::to_string(local.oid)}));
  // A distribution style that is NULL or unreadable is passed on as 0.
  return redshift_create_table(object, columns, constraints, number_at<std::int32_t>(style, 0).value_or(0),
                               local.comment);
}

// Answers from statistics without counting rows. The lookup comes first, so a missing relation is
// an error, while views and external tables give 0.
Result<core::RowCount> redshift_row_count(CatalogContext& ctx, const core::ObjectRef& object) {
  ZV_ASSIGN_OR_RETURN(RedshiftRelation relation, lookup_redshift_relation(ctx, object));
  const auto* local = std::get_if<RedshiftLocal>(&relation);
  std::optional<std::int64_t> n;
  if (local && local->kind == core::ObjectKind::table) {
    auto info = read_redshift_table_info(ctx, object);
    // The count from svv_table_info wins; the pg_class estimate steps in when that view has no
    // usable row, and it may be unset itself.
    n = info ? std::optional(info->second) : local->row_estimate;
  }
  // No estimate reads as a small one, which the grid replaces by a count.
  return core::RowCount{n ? static_cast<std::uint64_t>(*n) : 0, false};
}

// Collects foreign keys in both directions and the views built on the relation. External tables
// return empty lists, because the queries below search by a local OID.
Result<core::ObjectDependencies> redshift_dependencies(CatalogContext& ctx, const core::ObjectRef& object) {
  ZV_ASSIGN_OR_RETURN(RedshiftRelation relation, lookup_redshift_relation(ctx, object));
  core::ObjectDependencies deps;
  const auto* local = std::get_if<RedshiftLocal>(&relation);
  if (!local) return deps;
  const core::Params oid = {std::to_string(local->oid)};
  // One query fetches keys that start at the relation and keys that point to it. The last column,
  // k.conrelid = $1, tells the two apart.
  ZV_ASSIGN_OR_RETURN(
      std::vector<CatalogRow> keys,
      catalog_query(ctx,
                    "SELECT k.conname::text, pg_get_constraintdef(k.oid)::text, sn.nspname::text, s.relname::text, "
                    "k.conrelid = $1 FROM pg_constraint k JOIN pg_class s ON s.oid = k.conrelid "
                    "JOIN pg_namespace sn ON sn.oid = s.relnamespace WHERE k.contype = 'f' "
                    "AND (k.conrelid = $1 OR k.confrelid = $1) ORDER BY 1",
                    oid));
  for (const CatalogRow& row : keys) {
    // The source is the table that owns the key, taken from the row, because for incoming keys
    // that is another table than the object asked about.
    core::ObjectRef source{core::ObjectKind::table, object.database, at(row, 2), at(row, 3).value_or(""), {}};
    auto fk = parse_foreign_key_definition(object.database, source, at(row, 0).value_or(""), at(row, 1).value_or(""));
    if (!fk) continue;
    const std::string relation_text = fmt::format("foreign key {}", fk->name);
    // A key from a table to itself has conrelid equal to $1, so it is listed once, under uses, and
    // not under used_by.
    if (flag_at(row, 4)) {
      deps.uses.push_back({fk->target, relation_text});
    } else {
      deps.used_by.push_back({source, relation_text});
    }
  }
  // A view hangs on its tables through its rewrite rule, so the path runs from pg_depend over
  // pg_rewrite to the view. DISTINCT folds the several entries one view can have, and "r.ev_class
  // <> $1" keeps a view from being listed as its own user.
  ZV_ASSIGN_OR_RETURN(
      std::vector<CatalogRow> views,
      catalog_query(ctx,
                    "SELECT DISTINCT vn.nspname::text, v.relname::text FROM pg_depend d "
                    "JOIN pg_rewrite r ON r.oid = d.objid JOIN pg_class v ON v.oid = r.ev_class "
                    "JOIN pg_namespace vn ON vn.oid = v.relnamespace WHERE d.classid = 'pg_rewrite'::regclass "
                    "AND d.refobjid = $1 AND r.ev_class <> $1 ORDER BY 1, 2",
                    oid));
  for (const CatalogRow& row : views) {
    deps.used_by.push_back(
        {core::ObjectRef{core::ObjectKind::view, object.database, at(row, 0), at(row, 1).value_or(""), {}}, "view"});
  }
  return deps;
}

// Loads one level of the object tree per call. No parent gives databases, a database gives
// schemas, a schema gives relations and routine groups, and a group gives its routines. The
// references built at one level are what the next call takes as parent, so their fields must match
// what that branch reads.
Result<std::vector<core::TreeNode>> redshift_children(CatalogContext& ctx,
                                                      const std::optional<core::ObjectRef>& parent,
                                                      std::string_view own_database) {
  std::vector<core::TreeNode> out;
  if (!parent) {
    ZV_ASSIGN_OR_RETURN(std::vector<CatalogRow> rows,
                        catalog_query(ctx, "SELECT datname::text FROM pg_database WHERE datallowconn AND NOT "
                                           "datistemplate ORDER BY datname"));
    for (const CatalogRow& row : rows) {
      core::TreeNode n;
      const std::string name = at(row, 0).value_or("");
      n.object = core::ObjectRef{core::ObjectKind::database, name, std::nullopt, name, {}};
      n.expandable = true;
      // Marks the database whose name equals own_database, an exact comparison that respects case.
      n.current = name == own_database;
      out.push_back(std::move(n));
    }
    return out;
  }
  switch (parent->kind) {
    case core::ObjectKind::database: {
      // Schemas are listed with "public" first, since false sorts before true. The pg_ prefix is
      // compared through substr because an underscore in a LIKE pattern would match any character.
      // The count comes from svv_external_tables for external schemas and from pg_class for the
      // others.
      ZV_ASSIGN_OR_RETURN(
          std::vector<CatalogRow> rows,
          catalog_query(ctx,
                        "SELECT n.nspname::text, CASE WHEN e.esoid IS NULL THEN (SELECT count(*) FROM pg_class c "
                        "WHERE c.relnamespace = n.oid AND c.relkind IN ('r', 'v')) ELSE (SELECT count(*) FROM "
                        "svv_external_tables t WHERE t.schemaname = n.nspname) END::int8, "
                        "obj_description(n.oid, 'pg_namespace'), e.databasename::text FROM pg_namespace n "
                        "LEFT JOIN svv_external_schemas e ON e.esoid = n.oid WHERE substr(n.nspname, 1, 3) <> 'pg_' "
                        "AND n.nspname NOT IN ('information_schema', 'catalog_history') "
                        "ORDER BY n.nspname <> 'public', n.nspname"));
      for (const CatalogRow& row : rows) {
        core::TreeNode n;
        const std::string name = at(row, 0).value_or("");
        n.object = core::ObjectRef{core::ObjectKind::schema, parent->name, name, name, {}};
        n.expandable = true;
        // For a schema node this field holds the number of tables and views, not of rows.
        n.row_estimate = number_at<std::int64_t>(row, 1);
        n.comment = at(row, 2);
        // A comment stored in the catalog wins; the Spectrum note appears only when there is none
        // and the schema has an external database name.
        if (!n.comment && at(row, 3)) n.comment = fmt::format("External schema (Spectrum) on {}, read-only", *at(row, 3));
        out.push_back(std::move(n));
      }
      return out;
    }
    case core::ObjectKind::schema: {
      const core::Params schema = {parent->name};
      // Joins local relations with external tables, which are given the kind 'r' so that they
      // appear as tables. Sorting by kind and then name puts tables before views.
      ZV_ASSIGN_OR_RETURN(
          std::vector<CatalogRow> rows,
          catalog_query(ctx,
                        "SELECT n.nspname::text, c.relname::text, c.relkind::text, obj_description(c.oid, 'pg_class') "
                        "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = $1 AND "
                        "c.relkind IN ('r', 'v') UNION ALL SELECT schemaname::text, tablename::text, 'r', NULL::text "
                        "FROM svv_external_tables WHERE schemaname = $1 ORDER BY 3, 2",
                        schema));
      for (const CatalogRow& row : rows) {
        core::TreeNode n;
        n.object = core::ObjectRef{at(row, 2) == "v" ? core::ObjectKind::view : core::ObjectKind::table,
                                   parent->database, at(row, 0), at(row, 1).value_or(""), {}};
        n.comment = at(row, 3);
        out.push_back(std::move(n));
      }
      // An aggregate without GROUP BY returns one row even for a schema with no routines, which is
      // what one_row requires. SUM is then NULL, so COALESCE turns it into 0. A NULL prokind falls
      // to ELSE and counts as a function, in line with the listing query of the group branch.
      ZV_ASSIGN_OR_RETURN(
          CatalogRow counts,
          one_row(ctx,
                  "SELECT COALESCE(SUM(CASE WHEN p.prokind = 'p' THEN 0 ELSE 1 END), 0)::int8, "
                  "COALESCE(SUM(CASE WHEN p.prokind = 'p' THEN 1 ELSE 0 END), 0)::int8 FROM pg_proc_info p "
                  "JOIN pg_namespace n ON n.oid = p.pronamespace WHERE n.nspname = $1",
                  schema));
      // The number is the column's index in the counts row, so this order must follow the two sums
      // in the query.
      const std::pair<std::string_view, std::size_t> groups[] = {{"functions", 0}, {"procedures", 1}};
      for (const auto& [name, column] : groups) {
        const auto count = number_at<std::int64_t>(counts, column).value_or(0);
        // A group with no routines is not shown.
        if (count <= 0) continue;
        core::TreeNode n;
        // The group's name is the key by which the group branch later chooses between functions
        // and procedures; a new group needs a matching check there.
        n.object = core::ObjectRef{core::ObjectKind::group, parent->database, parent->name, std::string(name), {}};
        n.expandable = true;
        n.row_estimate = count;
        out.push_back(std::move(n));
      }
      return out;
    }
    case core::ObjectKind::group: {
      if (!parent->schema) return schema_required();
      const bool procedures = parent->name == "procedures";
      if (!procedures && parent->name != "functions") {
        return core::Error::invalid_input(fmt::format("Unknown group `{}`.", core::message_excerpt(parent->name)));
      }
      // The second parameter is a boolean sent as text. It is compared with the result of the
      // prokind test, so one query serves both groups.
      ZV_ASSIGN_OR_RETURN(
          std::vector<CatalogRow> rows,
          catalog_query(ctx,
                        "SELECT p.proname::text, oidvectortypes(p.proargtypes)::text, "
                        "obj_description(p.prooid, 'pg_proc') FROM pg_proc_info p JOIN pg_namespace n "
                        "ON n.oid = p.pronamespace WHERE n.nspname = $1 AND (COALESCE(p.prokind, 'f') = 'p') = $2 "
                        "ORDER BY 1, 2",
                        {parent->schema, procedures ? "true" : "false"}));
      for (const CatalogRow& row : rows) {
        core::TreeNode n;
        // The argument types go into the reference because routines can be overloaded;
        // routine_definition matches this same text to find the right one.
        n.object = core::ObjectRef{procedures ? core::ObjectKind::procedure : core::ObjectKind::function,
                                   parent->database, parent->schema, at(row, 0).value_or(""), at(row, 1)};
        n.comment = at(row, 2);
        out.push_back(std::move(n));
      }
      return out;
    }
    default:
      // Leaves, and tables: Redshift lists no indexes or triggers.
      return out;
  }
}

// Loads tables, columns and keys of one schema, or of the user schemas when none is given, with
// two queries. Keys are processed first so that columns can be marked as they are added. The two
// limits bound the result, and truncated tells the caller that something may be left out.
Result<core::SchemaModel> redshift_schema_model(CatalogContext& ctx, std::string_view database,
                                                const std::optional<std::string>& schema) {
  constexpr std::size_t kMaxTables = 2000;
  constexpr std::size_t kMaxColumnRows = 40'000;
  // A NULL $1 selects the schemas outside the system ones, while a given name is matched directly,
  // even if it starts with pg_. The ::text cast gives the server a type for a parameter that may
  // be NULL. Both queries use this text, so $1 must be the schema in each.
  constexpr std::string_view kFilter =
      "(($1::text IS NULL AND substr(n.nspname, 1, 3) <> 'pg_' AND n.nspname NOT IN ('information_schema', "
      "'catalog_history')) OR n.nspname = $1)";
  // The order by schema, table and column number is required by the grouping loop below, which
  // recognises a table by its rows being adjacent.
  ZV_ASSIGN_OR_RETURN(
      std::vector<CatalogRow> columns,
      catalog_query(ctx,
                    fmt::format("SELECT n.nspname::text, c.relname::text, c.relkind::text, a.attname::text, "
                                "format_type(a.atttypid, a.atttypmod)::text, NOT a.attnotnull FROM pg_class c "
                                "JOIN pg_namespace n ON n.oid = c.relnamespace JOIN pg_attribute a ON a.attrelid = "
                                "c.oid AND a.attnum > 0 AND NOT a.attisdropped WHERE c.relkind IN ('r', 'v') AND {} "
                                "ORDER BY 1, 2, a.attnum LIMIT $2",
                                kFilter),
                    {schema, std::to_string(kMaxColumnRows)}));
  ZV_ASSIGN_OR_RETURN(
      std::vector<CatalogRow> keys,
      catalog_query(ctx,
                    fmt::format("SELECT n.nspname::text, c.relname::text, k.conname::text, k.contype::text, "
                                "pg_get_constraintdef(k.oid)::text FROM pg_constraint k JOIN pg_class c ON c.oid = "
                                "k.conrelid JOIN pg_namespace n ON n.oid = c.relnamespace WHERE k.contype IN ('p', "
                                "'f') AND {} ORDER BY 1, 2, 3",
                                kFilter),
                    {schema}));
  core::SchemaModel model;
  // Pairs a (schema, table) key with that table's primary key columns.
  std::vector<std::pair<std::pair<std::string, std::string>, std::vector<std::string>>> primary_keys;
  for (const CatalogRow& row : keys) {
    const std::string definition = at(row, 4).value_or("");
    if (at(row, 3) == "p") {
      const auto open = definition.find('(');
      primary_keys.push_back({{at(row, 0).value_or(""), at(row, 1).value_or("")},
                              open == std::string::npos ? std::vector<std::string>{}
                                                        : parse_column_list(std::string_view(definition).substr(open))});
      // Primary keys go to the lookup list only; what follows handles foreign keys, the one other
      // type the query returns.
      continue;
    }
    core::ObjectRef source{core::ObjectKind::table, std::string(database), at(row, 0), at(row, 1).value_or(""), {}};
    if (auto fk = parse_foreign_key_definition(database, source, at(row, 2).value_or(""), definition)) {
      model.foreign_keys.push_back(std::move(*fk));
    }
  }
  for (const CatalogRow& row : columns) {
    const std::string table_schema = at(row, 0).value_or("");
    const std::string table_name = at(row, 1).value_or("");
    // A new table starts when the schema or name differs from the last one added. Rows (s, a), (s,
    // a), (s, b) therefore give two tables; unsorted rows would split one table into several.
    if (model.tables.empty() || model.tables.back().object.schema != table_schema ||
        model.tables.back().object.name != table_name) {
      core::SchemaTable t;
      t.object = core::ObjectRef{at(row, 2) == "v" ? core::ObjectKind::view : core::ObjectKind::table,
                                 std::string(database), table_schema, table_name, {}};
      model.tables.push_back(std::move(t));
    }
    const std::string column = at(row, 3).value_or("");
    bool in_key = false;
    // A linear search over the collected keys; a table without a primary key matches nothing and
    // its columns stay unmarked.
    for (const auto& [table, names] : primary_keys) {
      if (table.first == table_schema && table.second == table_name) {
        in_key = std::ranges::find(names, column) != names.end();
      }
    }
    model.tables.back().columns.push_back(
        core::SchemaColumn{column, at(row, 4).value_or(""), flag_at(row, 5), in_key});
  }
  // With 2,001 tables the last one is cut and the flag is set; exactly 2,000 pass this test.
  if (model.tables.size() > kMaxTables) {
    model.tables.resize(kMaxTables);
    model.truncated = true;
  } else {
    // Reaching the row limit counts as truncated even if exactly that many rows exist, because the
    // query cannot tell. The last table may then lack some of its columns.
    model.truncated = columns.size() >= kMaxColumnRows;
  }
  return model;
}

// Finds local tables and views whose name contains the text, ignoring case. A limit of 0 returns
// at once without a query.
Result<std::vector<core::TreeNode>> redshift_search(CatalogContext& ctx, std::string_view database,
                                                    std::string_view query, std::uint32_t limit) {
  if (limit == 0) return std::vector<core::TreeNode>{};
  std::string pattern = "%";
  for (char c : query) {
    // Escapes the characters that ILIKE treats specially so they match literally: a_b becomes
    // %a\_b%. An empty query gives "%%", which matches any name up to the limit.
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += c;
  }
  pattern += '%';
  // Shorter names come first, so when the limit cuts the list the names closest in length to the
  // search text are kept: "orders" is listed before "orders_archive".
  ZV_ASSIGN_OR_RETURN(
      std::vector<CatalogRow> rows,
      catalog_query(ctx,
                    "SELECT n.nspname::text, c.relname::text, c.relkind::text, obj_description(c.oid, 'pg_class') "
                    "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE c.relname ILIKE $1 "
                    "AND c.relkind IN ('r', 'v') AND substr(n.nspname, 1, 3) <> 'pg_' "
                    "AND n.nspname NOT IN ('information_schema', 'catalog_history') "
                    "ORDER BY length(c.relname), c.relname LIMIT $2",
                    {pattern, std::to_string(limit)}));
  std::vector<core::TreeNode> out;
  for (const CatalogRow& row : rows) {
    core::TreeNode n;
    n.object = core::ObjectRef{at(row, 2) == "v" ? core::ObjectKind::view : core::ObjectKind::table,
                               std::string(database), at(row, 0), at(row, 1).value_or(""), {}};
    n.comment = at(row, 3);
    out.push_back(std::move(n));
  }
  return out;
}

}  // namespace zv::engines::postgres
