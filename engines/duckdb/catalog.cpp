/*
 * Reads DuckDB's catalog through its duckdb_*() table functions and turns the text rows into tree
 * nodes, search hits, indexes, foreign keys, dependencies and a schema model. Names and search
 * patterns travel as bound parameters; what is formatted into the SQL is a fixed condition,
 * another query of this code or a numeric limit. Rows are read by column position, so a SELECT
 * list and the code that reads it must change together. The functions work on the caller's
 * connection and keep no state between calls, and a failed query ends the call with its error.
 */
#include "engines/duckdb/catalog.h"

#include <array>

#include <fmt/format.h>

#include "core/dialect/quoting.h"
#include "core/redact.h"
#include "core/sql/filter.h"
#include "core/text.h"
#include "engines/duckdb/text_rows.h"

namespace zv::engines::duckdb {

// Column positions are a contract with object_row_node, lookup_object and the search: 0 schema, 1
// name, 2 kind, 3 estimate, 4 comment, 5 database. A UNION takes its column names from the first
// SELECT, so a query wrapped around this one filters views by table_name too. Views have NULL as
// their estimate.
const std::string_view kObjectsQuery =
    "SELECT schema_name, table_name, 'table' AS kind, CAST(estimated_size AS VARCHAR) AS estimate, "
    "comment, database_name FROM duckdb_tables() UNION ALL SELECT schema_name, view_name, 'view', "
    "NULL, comment, database_name FROM duckdb_views() WHERE NOT internal";

namespace {

// The sort key `database_name <> current_database()` is false for the current database, and false
// sorts before true, so that database comes first and the others follow by name. The second column
// counts tables, not rows.
constexpr std::string_view kDatabasesSql =
    "SELECT database_name, CAST((SELECT count(*) FROM duckdb_tables() t WHERE t.database_name = "
    "d.database_name) AS VARCHAR) FROM duckdb_databases() d WHERE NOT internal ORDER BY "
    "database_name <> current_database(), database_name";
// The count adds tables and views that are not internal. The schema main sorts first by the same
// false-before-true order, and the two system schemas are left out.
constexpr std::string_view kSchemasSql =
    "SELECT schema_name, CAST((SELECT count(*) FROM duckdb_tables() t WHERE t.database_name = "
    "s.database_name AND t.schema_name = s.schema_name) + (SELECT count(*) FROM duckdb_views() v "
    "WHERE NOT v.internal AND v.database_name = s.database_name AND v.schema_name = "
    "s.schema_name) AS VARCHAR), comment FROM duckdb_schemas() s WHERE database_name = ? AND "
    "schema_name NOT IN ('information_schema', 'pg_catalog') ORDER BY schema_name <> 'main', "
    "schema_name";
// One row with two counts, sequences in column 0 and functions in column 1. Database and schema
// are each bound twice because each subquery has its own placeholders.
constexpr std::string_view kGroupCountsSql =
    "SELECT CAST((SELECT count(*) FROM duckdb_sequences() WHERE database_name = ? AND schema_name "
    "= ?) AS VARCHAR), CAST((SELECT count(*) FROM duckdb_functions() WHERE NOT internal AND "
    "database_name = ? AND schema_name = ?) AS VARCHAR)";
constexpr std::string_view kIndexNamesSql =
    "SELECT index_name FROM duckdb_indexes() WHERE database_name = ? AND schema_name = ? AND "
    "table_name = ? ORDER BY index_name";
// This and kFunctionsSql share one reader, so both return a name, then a comment, and take
// database, then schema.
constexpr std::string_view kSequencesSql =
    "SELECT sequence_name, comment FROM duckdb_sequences() WHERE database_name = ? AND "
    "schema_name = ? ORDER BY 1";
// Overloads of a function share its name; DISTINCT folds them into one row. The NULL stands in the
// comment's column.
constexpr std::string_view kFunctionsSql =
    "SELECT DISTINCT function_name, NULL FROM duckdb_functions() WHERE NOT internal AND "
    "database_name = ? AND schema_name = ? ORDER BY 1";
constexpr std::string_view kIndexesSql =
    "SELECT index_name, CAST(is_unique AS VARCHAR), CAST(is_primary AS VARCHAR), sql, expressions "
    "FROM duckdb_indexes() WHERE database_name = ? AND schema_name = ? AND table_name = ? ORDER BY "
    "index_name";
// The column lists are joined with chr(31), the unit separator, which split_unit_separated takes
// apart again; a comma could be part of a quoted column name. The {} receives a condition from
// foreign_key_condition.
constexpr std::string_view kForeignKeysSql =
    "SELECT database_name, schema_name, table_name, constraint_name, "
    "array_to_string(constraint_column_names, chr(31)), referenced_table, "
    "array_to_string(referenced_column_names, chr(31)) FROM duckdb_constraints() WHERE "
    "constraint_type = 'FOREIGN KEY' AND {} ORDER BY schema_name, table_name";
constexpr std::string_view kUserTypesSql =
    "SELECT type_name FROM duckdb_types() WHERE NOT internal AND database_name = ?";
// Views that name the object: its name is matched as a literal word (the
// pattern is escaped for DuckDB's regular expressions, RE2).
constexpr std::string_view kViewsNamingSql =
    "SELECT schema_name, view_name FROM duckdb_views() WHERE NOT internal AND database_name = ? "
    "AND regexp_matches(sql, '\\b' || ? || '\\b', 'i') AND view_name <> ? ORDER BY 1, 2";
// One row per column, ordered by schema, table and column position; catalog_schema_model relies on
// that order to group columns into tables. The first {} takes the schema condition and the second
// the row limit. Columns 4 and 5 are the nullable and primary key flags, column 6 tells views from
// tables.
constexpr std::string_view kModelSql =
    "SELECT c.schema_name, c.table_name, c.column_name, c.data_type, CAST(c.is_nullable AS "
    "VARCHAR), CAST(EXISTS (SELECT 1 FROM duckdb_constraints() k WHERE k.constraint_type = "
    "'PRIMARY KEY' AND k.database_name = c.database_name AND k.schema_name = c.schema_name AND "
    "k.table_name = c.table_name AND list_contains(k.constraint_column_names, c.column_name)) AS "
    "VARCHAR), CASE WHEN EXISTS (SELECT 1 FROM duckdb_views() v WHERE v.database_name = "
    "c.database_name AND v.schema_name = c.schema_name AND v.view_name = c.table_name) THEN 'view' "
    "ELSE 'table' END FROM duckdb_columns() c WHERE c.database_name = ? {} ORDER BY "
    "c.schema_name, c.table_name, c.column_index LIMIT {}";

// Parameters in the order given, which must be the order of the placeholders in the query. Each
// value is copied into a string of its own.
std::vector<TextParam> text_params(std::initializer_list<std::string_view> values) {
  std::vector<TextParam> out;
  out.reserve(values.size());
  for (std::string_view v : values) out.emplace_back(std::string(v));
  return out;
}

// The error for a reference whose optional schema is not set, where a query has to bind one.
core::Error schema_required() { return core::Error::invalid_input("A schema is required."); }

// An empty comment counts as no comment, so callers see one form of "none".
std::optional<std::string> comment_of(const core::TextRow& row, std::size_t i) {
  auto c = core::row_opt_text(row, i);
  if (c && c->empty()) return std::nullopt;
  return c;
}

core::TreeNode node(core::ObjectKind kind, std::string database, std::optional<std::string> schema,
                    std::string name) {
  core::TreeNode n;
  n.object.kind = kind;
  n.object.database = std::move(database);
  n.object.schema = std::move(schema);
  n.object.name = std::move(name);
  return n;
}

core::ObjectRef table_ref(std::string database, std::string schema, std::string name) {
  core::ObjectRef r;
  r.kind = core::ObjectKind::table;
  r.database = std::move(database);
  r.schema = std::move(schema);
  r.name = std::move(name);
  return r;
}

// The WHERE part for each scope of foreign keys. The placeholders must stay equal in number to
// foreign_key_values and in the order database, schema, table. For `referencing`, the schema
// compared is that of the table holding the key, which is also the schema of the table it points
// to.
std::string_view foreign_key_condition(ForeignKeysOf of) {
  switch (of) {
    case ForeignKeysOf::table:
      return "database_name = ? AND schema_name = ? AND table_name = ?";
    case ForeignKeysOf::referencing:
      return "database_name = ? AND schema_name = ? AND referenced_table = ?";
    case ForeignKeysOf::schema:
      return "database_name = ? AND schema_name = ?";
    case ForeignKeysOf::database:
      return "database_name = ?";
  }
  // Reached only by a value that is none of the enumerators; the condition then matches no row.
  return "false";
}

// Counts the placeholders of foreign_key_condition, so that list_foreign_keys can refuse a wrong
// number of values before it runs a query. A new scope needs a case in both functions.
std::size_t foreign_key_values(ForeignKeysOf of) {
  switch (of) {
    case ForeignKeysOf::table:
    case ForeignKeysOf::referencing:
      return 3;
    case ForeignKeysOf::schema:
      return 2;
    case ForeignKeysOf::database:
      return 1;
  }
  return 0;
}

// Every character that RE2 gives a meaning, escaped, so that the name matches
// only itself.
std::string escape_regex(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char ch : text) {
    const auto u = static_cast<unsigned char>(ch);
    // Bytes from 0x80 up belong to multi-byte UTF-8 characters; a backslash between them would
    // break the character apart.
    const bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                       (ch >= '0' && ch <= '9') || ch == '_' || u >= 0x80;
    // The name a.b becomes a\.b, so the dot no longer stands for any character. In the worst case
    // each byte gains a backslash, hence the doubled reserve.
    if (!plain) out.push_back('\\');
    out.push_back(ch);
  }
  return out;
}

}  // namespace

// --- Pure readers ------------------------------------------------------------

core::TreeNode object_row_node(std::string_view database, const core::TextRow& row) {
  // Reads a row of kObjectsQuery by position. Any kind other than the text "view" makes a table.
  const bool view = core::row_opt_text(row, 2) == std::optional<std::string>("view");
  core::TreeNode n = node(view ? core::ObjectKind::view : core::ObjectKind::table,
                          std::string(database), core::row_text(row, 0), core::row_text(row, 1));
  // A view's estimate is NULL in the query, so a view's node carries no row estimate.
  n.row_estimate = core::row_i64(row, 3);
  n.comment = comment_of(row, 4);
  // A table opens to list its indexes; catalog_children has no children for a view.
  n.expandable = !view;
  return n;
}

// Builds the name as it would be written in SQL, with the schema in front when there is one. Each
// part is quoted on its own, so the dot between them stays outside the quotes.
core::Error object_gone_error(const core::ObjectRef& object) {
  std::string name;
  if (object.schema && !object.schema->empty()) {
    name = core::postgres_needs_quoting(*object.schema)
               ? core::quote_identifier_double(*object.schema)
               : *object.schema;
    name += '.';
  }
  name += core::postgres_needs_quoting(object.name) ? core::quote_identifier_double(object.name)
                                                    : object.name;
  return core::Error::not_found(fmt::format("{} no longer exists.", core::message_excerpt(name)));
}

// Undoes the chr(31) join of the foreign key query. The check for null or empty text comes first,
// because the loop would turn an empty text into one empty name.
std::vector<std::string> split_unit_separated(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  if (!text || text->empty()) return out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text->find('\x1f', start);
    // For "a", the separator and "b", the first pass finds the separator at 1 and takes "a"; the
    // second starts at 2, finds none, takes the rest, "b", and stops. Empty pieces are kept, so
    // positions in the two column lists of a key still line up.
    out.push_back(text->substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return out;
}

// Takes the column names out of the list text in DuckDB's `expressions` column. The text [id,
// 'first name'] loses its brackets, is cut at the comma and gives id and first name.
std::vector<std::string> index_column_list(std::string_view expressions) {
  while (!expressions.empty() && (expressions.front() == '[' || expressions.front() == ']')) {
    expressions.remove_prefix(1);
  }
  while (!expressions.empty() && (expressions.back() == '[' || expressions.back() == ']')) {
    expressions.remove_suffix(1);
  }
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = expressions.find(',', start);
    // Spaces go before quotes: the piece after a comma starts with a space, which would otherwise
    // hide the quote from the loops below.
    std::string_view piece = core::trim_unicode_space(expressions.substr(
        start, at == std::string_view::npos ? std::string_view::npos : at - start));
    while (!piece.empty() && (piece.front() == '\'' || piece.front() == '"'))
      piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == '\'' || piece.back() == '"')) piece.remove_suffix(1);
    // An empty piece is dropped, so the text [] gives an empty list.
    if (!piece.empty()) out.emplace_back(piece);
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

// The name of a user-defined type is an identifier and is quoted. Other type texts stay as they
// are: quotes around DECIMAL(10,2) would turn the whole text into the name of a type.
std::string column_type_text(std::string data_type,
                             const std::unordered_set<std::string>& user_types) {
  if (user_types.contains(data_type)) return core::quote_identifier_double(data_type);
  return data_type;
}

// --- Readers on a connection ---------------------------------------------------

core::Result<core::TextRow> lookup_object(duckdb_connection c, const core::ObjectRef& object) {
  if (!object.schema) return schema_required();
  // The wrapper is needed because kObjectsQuery is a UNION: a WHERE appended to it would apply to
  // its second SELECT only.
  const std::string sql = fmt::format(
      "SELECT * FROM ({}) WHERE database_name = ? AND schema_name = ? AND table_name = ?",
      kObjectsQuery);
  const auto params = text_params({object.database, *object.schema, object.name});
  ZV_ASSIGN_OR_RETURN(auto row, query_first_text_row(c, sql, params));
  // The query succeeded but found nothing, which is reported as a vanished object and not as an
  // empty result.
  if (!row) return object_gone_error(object);
  return std::move(*row);
}

core::Result<std::vector<core::IndexInfo>> list_indexes(duckdb_connection c,
                                                        const core::ObjectRef& table) {
  if (!table.schema) return schema_required();
  const auto params = text_params({table.database, *table.schema, table.name});
  ZV_ASSIGN_OR_RETURN(auto rows, query_text_rows(c, kIndexesSql, params));
  std::vector<core::IndexInfo> out;
  out.reserve(rows.size());
  for (const core::TextRow& row : rows) {
    core::IndexInfo i;
    i.name = core::row_text(row, 0);
    i.unique = core::row_bool(row, 1);
    i.primary = core::row_bool(row, 2);
    // Semicolons at the end are cut off, so the definition is a bare statement.
    std::string definition = core::row_text(row, 3);
    while (!definition.empty() && definition.back() == ';') definition.pop_back();
    i.definition = std::move(definition);
    i.columns = index_column_list(core::row_text(row, 4));
    out.push_back(std::move(i));
  }
  return out;
}

// Lists the keys in one scope. `values` holds database, then schema, then table, as far as the
// scope needs them; for `referencing` the table is the one pointed to.
core::Result<std::vector<core::ForeignKey>> list_foreign_keys(duckdb_connection c, ForeignKeysOf of,
                                                              std::span<const std::string> values) {
  // A mismatch is a mistake in the calling code, not in the user's input, so it is an internal
  // error.
  if (values.size() != foreign_key_values(of)) {
    return core::Error::internal("foreign keys asked for with the wrong number of values");
  }
  // Only the fixed condition text is formatted in; the values themselves are bound below.
  const std::string sql = fmt::format(fmt::runtime(kForeignKeysSql), foreign_key_condition(of));
  std::vector<TextParam> params(values.begin(), values.end());
  ZV_ASSIGN_OR_RETURN(auto rows, query_text_rows(c, sql, params));
  std::vector<core::ForeignKey> out;
  out.reserve(rows.size());
  for (const core::TextRow& row : rows) {
    core::ForeignKey k;
    const std::string table = core::row_text(row, 2);
    // A key without a name gets one made from its table: a key of orders is shown as orders_fkey.
    k.name = core::row_opt_text(row, 3).value_or(table + "_fkey");
    k.source = table_ref(core::row_text(row, 0), core::row_text(row, 1), table);
    k.columns = split_unit_separated(core::row_opt_text(row, 4));
    // DuckDB names only the referenced table: it lies in the source's schema.
    k.target = table_ref(core::row_text(row, 0), core::row_text(row, 1), core::row_text(row, 5));
    k.target_columns = split_unit_separated(core::row_opt_text(row, 6));
    out.push_back(std::move(k));
  }
  return out;
}

// The names that column_type_text must quote. They are read once into a set, so a whole model
// needs one query and not one per column.
core::Result<std::unordered_set<std::string>> user_type_names(duckdb_connection c,
                                                              std::string_view database) {
  const auto params = text_params({database});
  ZV_ASSIGN_OR_RETURN(auto rows, query_text_rows(c, kUserTypesSql, params));
  std::unordered_set<std::string> out;
  for (const core::TextRow& row : rows) {
    if (auto name = core::row_opt_text(row, 0)) out.insert(std::move(*name));
  }
  return out;
}

// --- The tree and the search ----------------------------------------------------

core::Result<std::vector<core::TreeNode>> catalog_children(
    duckdb_connection c, const std::optional<core::ObjectRef>& parent,
    std::string_view current_database) {
  std::vector<core::TreeNode> out;
  // Without a parent the children are the databases, the top of the tree. The database's name
  // fills both the database and the name of its node, and the estimate holds its number of tables.
  if (!parent) {
    ZV_ASSIGN_OR_RETURN(auto rows, query_text_rows(c, kDatabasesSql));
    for (const core::TextRow& row : rows) {
      std::string name = core::row_text(row, 0);
      core::TreeNode n = node(core::ObjectKind::database, name, std::nullopt, name);
      n.expandable = true;
      n.row_estimate = core::row_i64(row, 1);
      n.current = name == current_database;
      out.push_back(std::move(n));
    }
    return out;
  }
  const core::ObjectRef& p = *parent;
  switch (p.kind) {
    case core::ObjectKind::database: {
      // A database node is identified by its name, which becomes the database of each schema node
      // below it.
      const auto params = text_params({p.name});
      ZV_ASSIGN_OR_RETURN(auto rows, query_text_rows(c, kSchemasSql, params));
      for (const core::TextRow& row : rows) {
        std::string name = core::row_text(row, 0);
        core::TreeNode n = node(core::ObjectKind::schema, p.name, name, name);
        n.expandable = true;
        n.row_estimate = core::row_i64(row, 1);
        n.comment = comment_of(row, 2);
        out.push_back(std::move(n));
      }
      return out;
    }
    case core::ObjectKind::schema: {
      // Ordering by kind puts tables before views, as "table" sorts before "view"; within a kind
      // the order is by name.
      const std::string sql = fmt::format(
          "SELECT * FROM ({}) WHERE database_name = ? AND schema_name = ? ORDER BY kind, "
          "table_name",
          kObjectsQuery);
      const auto params = text_params({p.database, p.name});
      ZV_ASSIGN_OR_RETURN(auto rows, query_text_rows(c, sql, params));
      for (const core::TextRow& row : rows) out.push_back(object_row_node(p.database, row));
      const auto count_params = text_params({p.database, p.name, p.database, p.name});
      ZV_ASSIGN_OR_RETURN(auto counts, query_first_text_row(c, kGroupCountsSql, count_params));
      if (counts) {
        // Each number is a column of kGroupCountsSql. The texts become the names of the group
        // nodes, and the group case below compares against them, so a change here needs the same
        // change there.
        const std::array<std::pair<std::size_t, std::string_view>, 2> groups{
            {{0, "sequences"}, {1, "functions"}}};
        for (const auto& [column, name] : groups) {
          const auto n = core::row_i64(*counts, column);
          // A group with nothing in it gets no node, so a schema without sequences shows no
          // sequences entry.
          if (!n || *n <= 0) continue;
          core::TreeNode g = node(core::ObjectKind::group, p.database, p.name, std::string(name));
          g.expandable = true;
          g.row_estimate = n;
          out.push_back(std::move(g));
        }
      }
      return out;
    }
    case core::ObjectKind::table: {
      if (!p.schema) return schema_required();
      const auto params = text_params({p.database, *p.schema, p.name});
      ZV_ASSIGN_OR_RETURN(auto rows, query_text_rows(c, kIndexNamesSql, params));
      for (const core::TextRow& row : rows) {
        core::TreeNode n =
            node(core::ObjectKind::index, p.database, p.schema, core::row_text(row, 0));
        // The index remembers its table by name, since its own reference otherwise holds only
        // database, schema and index name.
        n.object.parent = p.name;
        out.push_back(std::move(n));
      }
      return out;
    }
    case core::ObjectKind::group: {
      if (!p.schema) return schema_required();
      // Both are set in each branch that goes on; an unknown group returns before they are read.
      core::ObjectKind kind;
      std::string_view sql;
      if (p.name == "sequences") {
        kind = core::ObjectKind::sequence;
        sql = kSequencesSql;
      } else if (p.name == "functions") {
        kind = core::ObjectKind::function;
        sql = kFunctionsSql;
      } else {
        return core::Error::invalid_input(
            fmt::format("Unknown group `{}`.", core::message_excerpt(p.name)));
      }
      const auto params = text_params({p.database, *p.schema});
      ZV_ASSIGN_OR_RETURN(auto rows, query_text_rows(c, sql, params));
      for (const core::TextRow& row : rows) {
        core::TreeNode n = node(kind, p.database, p.schema, core::row_text(row, 0));
        n.comment = comment_of(row, 1);
        out.push_back(std::move(n));
      }
      return out;
    }
    // Views, indexes, sequences and functions end here with an empty list, not an error.
    default:
      return out;  // leaves of the tree
  }
}

core::Result<std::vector<core::TreeNode>> catalog_search(duckdb_connection c,
                                                         std::string_view query,
                                                         std::uint32_t limit) {
  // The caller's limit can lower the number of hits but not raise it above kMaxSearchResults.
  const std::uint32_t effective = std::min(limit, kMaxSearchResults);
  // Shorter names come first, as they are closer to what was typed: a search for "order" lists
  // orders, 6 characters, before order_items, 11. ILIKE ignores case.
  const std::string sql = fmt::format(
      "SELECT * FROM ({}) WHERE table_name ILIKE ? ESCAPE '\\' ORDER BY length(table_name), "
      "table_name LIMIT {}",
      kObjectsQuery, effective);
  // The user's text is escaped before the outer % signs are added, so only those two act as
  // wildcards. The backslash in the ESCAPE clause has to match the one the escaping uses.
  const std::vector<TextParam> params{fmt::format("%{}%", core::escape_like_pattern(query))};
  ZV_ASSIGN_OR_RETURN(auto rows, query_text_rows(c, sql, params));
  std::vector<core::TreeNode> out;
  out.reserve(rows.size());
  // The query is not limited to one database, so each hit takes its database from column 5 of its
  // own row.
  for (const core::TextRow& row : rows) out.push_back(object_row_node(core::row_text(row, 5), row));
  return out;
}

// --- Dependencies, schema model, row estimate --------------------------------------

core::Result<core::ObjectDependencies> catalog_dependencies(duckdb_connection c,
                                                            const core::ObjectRef& object) {
  // Kinds other than tables and views return this empty result without a query, before the schema
  // is asked for.
  core::ObjectDependencies out;
  if (object.kind != core::ObjectKind::table && object.kind != core::ObjectKind::view &&
      object.kind != core::ObjectKind::materialized_view) {
    return out;
  }
  if (!object.schema) return schema_required();
  const std::array<std::string, 3> values{object.database, *object.schema, object.name};
  // The same three values serve both foreign key scopes: first the keys this object holds, then
  // the keys that point to it. A table that references itself therefore appears in both lists.
  ZV_ASSIGN_OR_RETURN(auto own, list_foreign_keys(c, ForeignKeysOf::table, values));
  for (core::ForeignKey& k : own) {
    out.uses.push_back({std::move(k.target), fmt::format("foreign key {}", k.name)});
  }
  ZV_ASSIGN_OR_RETURN(auto pointing, list_foreign_keys(c, ForeignKeysOf::referencing, values));
  for (core::ForeignKey& k : pointing) {
    out.used_by.push_back({std::move(k.source), fmt::format("foreign key {}", k.name)});
  }
  // The order follows the placeholders: database, escaped pattern, plain name. The plain name is
  // compared as text, not as a pattern, to keep a view from being listed as its own user.
  const std::vector<TextParam> params{object.database, escape_regex(object.name), object.name};
  ZV_ASSIGN_OR_RETURN(auto views, query_text_rows(c, kViewsNamingSql, params));
  for (const core::TextRow& row : views) {
    core::ObjectRef v;
    v.kind = core::ObjectKind::view;
    v.database = object.database;
    v.schema = core::row_text(row, 0);
    v.name = core::row_text(row, 1);
    out.used_by.push_back({std::move(v), "view"});
  }
  return out;
}

// Reads the columns of one schema, or of the whole database when `schema` is empty, then the
// user-defined types and foreign keys, and joins them into one model.
core::Result<core::SchemaModel> catalog_schema_model(duckdb_connection c, std::string_view database,
                                                     const std::optional<std::string>& schema) {
  std::vector<TextParam> params{std::string(database)};
  // The second parameter exists only when the condition formatted in below has a second
  // placeholder; the two choices must agree.
  if (schema) params.emplace_back(*schema);
  const std::string sql =
      fmt::format(fmt::runtime(kModelSql),
                  schema ? "AND c.schema_name = ?"
                         : "AND c.schema_name NOT IN ('information_schema', 'pg_catalog')",
                  kMaxModelColumns);
  ZV_ASSIGN_OR_RETURN(auto rows, query_text_rows(c, sql, params));
  ZV_ASSIGN_OR_RETURN(auto user_types, user_type_names(c, database));
  core::SchemaModel model;
  for (const core::TextRow& row : rows) {
    std::string schema_name = core::row_text(row, 0);
    std::string table_name = core::row_text(row, 1);
    // A new table starts when schema or name differs from the last one, which works because the
    // rows are sorted. Rows for a.id, a.name and b.id give table a with two columns and table b
    // with one. Comparing the schema too keeps tables of the same name in different schemas apart.
    if (model.tables.empty() || model.tables.back().object.schema != schema_name ||
        model.tables.back().object.name != table_name) {
      core::SchemaTable t;
      t.object.kind = core::row_opt_text(row, 6) == std::optional<std::string>("view")
                          ? core::ObjectKind::view
                          : core::ObjectKind::table;
      t.object.database = std::string(database);
      // Moving the names is allowed here: the comparison above was their last use for this row.
      t.object.schema = std::move(schema_name);
      t.object.name = std::move(table_name);
      model.tables.push_back(std::move(t));
    }
    core::SchemaColumn col;
    col.name = core::row_text(row, 2);
    col.data_type = column_type_text(core::row_text(row, 3), user_types);
    col.nullable = core::row_bool(row, 4);
    col.primary_key = core::row_bool(row, 5);
    model.tables.back().columns.push_back(std::move(col));
  }
  // Two limits can cut the model. Too many tables drops the last ones in sort order; otherwise a
  // row count that reaches the query's LIMIT marks the model as truncated, since more columns may
  // exist. A count of exactly the limit is marked too.
  if (model.tables.size() > kMaxModelTables) {
    model.tables.resize(kMaxModelTables);
    model.truncated = true;
  } else {
    model.truncated = rows.size() >= kMaxModelColumns;
  }
  // The scope below and the number of values go together: database and schema for one schema, the
  // database alone for all of them.
  std::vector<std::string> values{std::string(database)};
  if (schema) values.push_back(*schema);
  ZV_ASSIGN_OR_RETURN(
      model.foreign_keys,
      list_foreign_keys(c, schema ? ForeignKeysOf::schema : ForeignKeysOf::database, values));
  return model;
}

core::Result<std::optional<std::int64_t>> catalog_row_estimate(duckdb_connection c,
                                                               const core::ObjectRef& object) {
  // An object that is gone gives a not-found error, while an existing view gives a result without
  // an estimate, so the two cases stay distinct.
  ZV_ASSIGN_OR_RETURN(auto row, lookup_object(c, object));
  return core::row_i64(row, 3);
}

}  // namespace zv::engines::duckdb
