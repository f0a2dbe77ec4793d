// Table structure, foreign keys and type texts read from the sys.* views.

#include <fmt/format.h>

#include <algorithm>

#include "core/dialect/dialect.h"
#include "core/dialect/quoting.h"
#include "engines/sqlserver/catalog.h"
#include "engines/sqlserver/connect_internal.h"

namespace zv::engines::sqlserver {
namespace {

using core::TextRow;

// The foreign-key statement up to its condition.
constexpr std::string_view kForeignKeySelect =
    "SELECT fk.name, SCHEMA_NAME(fk.schema_id), OBJECT_NAME(fk.parent_object_id), pc.name, "
    "SCHEMA_NAME(rt.schema_id), rt.name, rc.name, fk.update_referential_action_desc, "
    "fk.delete_referential_action_desc FROM sys.foreign_keys fk JOIN sys.foreign_key_columns fkc "
    "ON fkc.constraint_object_id = fk.object_id JOIN sys.columns pc ON pc.object_id = "
    "fkc.parent_object_id AND pc.column_id = fkc.parent_column_id JOIN sys.objects rt ON "
    "rt.object_id = fk.referenced_object_id JOIN sys.columns rc ON rc.object_id = "
    "fkc.referenced_object_id AND rc.column_id = fkc.referenced_column_id WHERE ";

// The last column names the schema of a user type (none for system types), so
// that such a type is written qualified and quoted.
constexpr std::string_view kColumnSql =
    "SELECT c.name, TYPE_NAME(c.user_type_id), c.max_length, c.precision, c.scale, c.is_nullable, "
    "OBJECT_DEFINITION(c.default_object_id), c.is_identity, c.is_computed, CAST(ep.value AS "
    "nvarchar(4000)), CASE WHEN EXISTS (SELECT 1 FROM sys.indexes i JOIN sys.index_columns ic ON "
    "ic.object_id = i.object_id AND ic.index_id = i.index_id WHERE i.object_id = c.object_id AND "
    "i.is_primary_key = 1 AND ic.column_id = c.column_id) THEN 1 ELSE 0 END, cc.definition, "
    "cc.is_persisted, CAST(IDENT_SEED(QUOTENAME(OBJECT_SCHEMA_NAME(c.object_id)) + '.' + "
    "QUOTENAME(OBJECT_NAME(c.object_id))) AS bigint), "
    "CAST(IDENT_INCR(QUOTENAME(OBJECT_SCHEMA_NAME(c.object_id)) + '.' + "
    "QUOTENAME(OBJECT_NAME(c.object_id))) AS bigint), (SELECT SCHEMA_NAME(t.schema_id) FROM "
    "sys.types t WHERE t.user_type_id = c.user_type_id AND t.is_user_defined = 1) FROM "
    "sys.columns c LEFT JOIN sys.computed_columns cc ON cc.object_id = c.object_id AND "
    "cc.column_id = c.column_id LEFT JOIN sys.extended_properties ep ON ep.class = 1 AND "
    "ep.major_id = c.object_id AND ep.minor_id = c.column_id AND ep.name = 'MS_Description'";

// Changes A to Z and nothing else, whatever the locale, so the bytes of UTF-8 names stay intact.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The comparison is exact; callers pass names that are already in lower case.
bool one_of(std::string_view t, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), t) != names.end();
}

// Brackets are added just where the name needs them, so plain names stay readable in definitions.
std::string quoted(std::string_view name) {
  return core::sqlserver_needs_quoting(name) ? core::quote_identifier_bracket(name)
                                             : std::string(name);
}

std::string qualified(const core::ObjectRef& o) {
  return core::sqlserver_dialect().qualified_name(o);
}

std::string trim_copy(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// A null or unreadable value gives the fallback.
std::int64_t int_or(const TextRow& r, std::size_t i, std::int64_t fallback) {
  return core::row_i64(r, i).value_or(fallback);
}

core::ObjectRef table_ref(std::string_view database, std::string schema, std::string name) {
  return core::ObjectRef{core::ObjectKind::table, std::string(database), std::move(schema),
                         std::move(name), std::nullopt};
}

}  // namespace

// NO ACTION is what the server does by default, so it is reported as nothing and the clause is
// left out. "SET_NULL" becomes "SET NULL", ready to stand in a statement.
std::optional<std::string> referential_action_text(const std::optional<std::string>& action) {
  if (!action || *action == "NO_ACTION") return std::nullopt;
  std::string out = *action;
  std::replace(out.begin(), out.end(), '_', ' ');
  return out;
}

// Writes a column type as it would stand in a CREATE TABLE, from the catalog's name, byte length,
// precision and scale.
std::string sqlserver_type_text(std::string_view t, std::int64_t max_length, std::int64_t precision,
                                std::int64_t scale, const std::optional<std::string>& user_schema) {
  // A user type carries its length in its own definition, so none is added: schema dbo and type
  // Phone give [dbo].[Phone].
  if (user_schema)
    return core::quote_identifier_bracket(*user_schema) + "." + core::quote_identifier_bracket(t);
  // The catalog stores -1 for max. The test looks at the raw length and not at n, because halving
  // -1 below gives 0.
  auto length = [&](std::int64_t n) {
    return max_length == -1 ? std::string("max") : std::to_string(n);
  };
  if (one_of(t, {"char", "varchar", "binary", "varbinary"}))
    return fmt::format("{}({})", t, length(max_length));
  // The catalog counts bytes and these types use two per unit, so 100 becomes nvarchar(50).
  if (one_of(t, {"nchar", "nvarchar"})) return fmt::format("{}({})", t, length(max_length / 2));
  if (one_of(t, {"decimal", "numeric"})) return fmt::format("{}({},{})", t, precision, scale);
  // The fractional digits are in the scale column: a scale of 3 gives datetime2(3).
  if (one_of(t, {"time", "datetime2", "datetimeoffset"})) return fmt::format("{}({})", t, scale);
  // The rest, such as int or date, are written without arguments.
  return std::string(t);
}

// Removes the parentheses the server wraps around stored defaults, one layer per round: "((0))"
// becomes "(0)" and then "0". Inner ones, as in "(getdate())", stay because the text no longer
// starts with one.
std::string strip_outer_parens(std::string_view text) {
  std::string s = trim_copy(text);
  for (;;) {
    if (s.empty() || s.front() != '(' || s.back() != ')') return s;
    // Parentheses inside a string literal must not count. A doubled quote flips this twice and so
    // leaves it as it was.
    bool quoted_text = false;
    int depth = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      const char c = s[i];
      if (c == '\'') {
        quoted_text = !quoted_text;
      } else if (!quoted_text && c == '(') {
        ++depth;
      } else if (!quoted_text && c == ')') {
        // The first parenthesis closes before the end, so the outer two are no pair. In "(1)+(2)"
        // this happens at index 2, and the text is returned whole.
        if (depth == 1 && i + 1 != s.size()) return s;
        --depth;
      }
    }
    // Two characters go each round, so the loop ends; "()" ends as an empty string.
    s = trim_copy(std::string_view(s).substr(1, s.size() - 2));
  }
}

std::string quote_column_list(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + quoted(names[i]);
  return out;
}

std::string foreign_key_definition(const core::ForeignKey& key, const core::ObjectRef& table) {
  // A target in the table's own schema is written by its bare name, another one with its schema.
  const std::string target =
      key.target.schema == table.schema ? quoted(key.target.name) : qualified(key.target);
  std::string out =
      fmt::format("FOREIGN KEY ({}) REFERENCES {} ({})", quote_column_list(key.columns), target,
                  quote_column_list(key.target_columns));
  // These are already in SQL form, and absent when the action is the default.
  if (key.on_update) out += " ON UPDATE " + *key.on_update;
  if (key.on_delete) out += " ON DELETE " + *key.on_delete;
  return out;
}

// Folds rows, one for each column pair, into keys. The rows of a key must be adjacent, which the
// ORDER BY in load_foreign_keys ensures.
std::vector<core::ForeignKey> foreign_keys_from_rows(std::string_view database,
                                                     const std::vector<TextRow>& rows) {
  std::vector<core::ForeignKey> out;
  for (const TextRow& r : rows) {
    const core::ObjectRef source = table_ref(database, core::row_text(r, 1), core::row_text(r, 2));
    const std::string name = core::row_text(r, 0);
    // Just the last key is compared. The source table is part of the test because two schemas may
    // each have a key of the same name.
    if (!out.empty() && out.back().name == name && out.back().source == source) {
      // Both lists grow together, so position n of one refers to position n of the other.
      out.back().columns.push_back(core::row_text(r, 3));
      out.back().target_columns.push_back(core::row_text(r, 6));
      continue;
    }
    core::ForeignKey k;
    k.name = name;
    k.source = source;
    k.columns = {core::row_text(r, 3)};
    // A foreign key cannot cross databases, so the target gets the same one.
    k.target = table_ref(database, core::row_text(r, 4), core::row_text(r, 5));
    k.target_columns = {core::row_text(r, 6)};
    k.on_update = referential_action_text(core::row_opt_text(r, 7));
    k.on_delete = referential_action_text(core::row_opt_text(r, 8));
    out.push_back(std::move(k));
  }
  return out;
}

// The params must suit the chosen scope: the object's for a table or its referrers, the schema
// name as the first one for a schema, and none needed for a database.
core::Result<std::vector<core::ForeignKey>> load_foreign_keys(
    TdsConnection& conn, std::string_view database, ForeignKeysOf of,
    const std::vector<std::string>& params) {
  std::string condition;
  switch (of) {
    case ForeignKeysOf::table:
      condition = fmt::format("fk.parent_object_id = {}", kObjectIdExpr);
      break;
    case ForeignKeysOf::referencing:
      condition = fmt::format("fk.referenced_object_id = {}", kObjectIdExpr);
      break;
    case ForeignKeysOf::schema:
      condition = "SCHEMA_NAME(fk.schema_id) = @P1";
      break;
    case ForeignKeysOf::database:
      // The shared select ends in WHERE, so it needs a condition even when all keys are wanted.
      condition = "1 = 1";
      break;
  }
  // Sorts by schema, table and key name, then by the column's place within the key. This groups
  // the rows of a key and keeps a composite key's columns in order.
  const std::string sql =
      fmt::format("{}{} ORDER BY 2, 3, 1, fkc.constraint_column_id", kForeignKeySelect, condition);
  ZV_ASSIGN_OR_RETURN(std::vector<TextRow> rows, read_text_rows(conn, sql, params));
  return foreign_keys_from_rows(database, rows);
}

// Reads by position, so the indexes here must follow the order of the select list in kColumnSql.
void columns_from_rows(const std::vector<TextRow>& rows, StructureDetail& out) {
  for (const TextRow& r : rows) {
    const std::string stored = core::row_text(r, 1);
    // System types are matched and shown in lower case. A user type keeps its stored spelling,
    // since its name may be case-sensitive.
    const std::string t = ascii_lower(stored);
    const std::optional<std::string> user_schema = core::row_opt_text(r, 15);
    core::ColumnInfo c;
    c.name = core::row_text(r, 0);
    c.data_type =
        sqlserver_type_text(user_schema ? std::string_view(stored) : std::string_view(t),
                            int_or(r, 2, 0), int_or(r, 3, 0), int_or(r, 4, 0), user_schema);
    c.nullable = core::row_bool(r, 5);
    c.identity = core::row_bool(r, 7);
    const bool computed = core::row_bool(r, 8);
    c.primary_key = core::row_bool(r, 10);
    // A default stored as "((0))" is shown as "0"; a null leaves the column without one.
    if (auto d = core::row_opt_text(r, 6)) c.default_value = strip_outer_parens(*d);
    // An empty description counts as no comment.
    if (auto cm = core::row_opt_text(r, 9); cm && !cm->empty()) c.comment = std::move(cm);
    // The server fills these itself. The catalog calls a rowversion column timestamp, so both
    // names are tested.
    c.generated = c.identity || computed || t == "timestamp" || t == "rowversion";
    // Besides generated columns, this shuts out binary data and types whose text form does not
    // simply go back into the column.
    c.editable = !(c.identity || computed ||
                   one_of(t, {"image", "binary", "varbinary", "timestamp", "rowversion", "geometry",
                              "geography", "hierarchyid", "sql_variant"}));
    c.numeric = one_of(t, {"int", "bigint", "smallint", "tinyint", "decimal", "numeric", "real",
                           "float", "money", "smallmoney"});
    c.display = one_of(t, {"geometry", "geography", "hierarchyid"});
    ColumnClauses clauses;
    if (computed)
      clauses.computed =
          fmt::format("AS {}{}", core::row_text(r, 11), core::row_bool(r, 12) ? " PERSISTED" : "");
    // A seed or increment that cannot be read as an integer falls back to 1, which gives
    // IDENTITY(1,1).
    if (c.identity)
      clauses.identity = fmt::format("IDENTITY({},{})", int_or(r, 13, 1), int_or(r, 14, 1));
    out.structure.columns.push_back(std::move(c));
    // Pushed together with the column, even when empty, so that both vectors share one index.
    out.column_clauses.push_back(std::move(clauses));
  }
}

// Folds rows, one for each index column, into indexes. Columns must already be in the detail,
// because the check for row identity looks them up there.
void indexes_from_rows(const std::vector<TextRow>& rows, const core::ObjectRef& table,
                       StructureDetail& out) {
  std::size_t i = 0;
  while (i < rows.size()) {
    const TextRow& first = rows[i];
    const std::optional<std::string> name = core::row_opt_text(first, 0);
    std::vector<std::string> keys, key_names, included;
    // Takes the run of rows with the same index name. The first row matches itself, so the outer
    // loop moves on each time.
    for (; i < rows.size() && core::row_opt_text(rows[i], 0) == name; ++i) {
      const std::string col = core::row_text(rows[i], 6);
      // Included columns are stored beside the key but do not order or identify rows, so they stay
      // out of the key lists.
      if (core::row_bool(rows[i], 8)) {
        included.push_back(quoted(col));
      } else {
        keys.push_back(quoted(col) + (core::row_bool(rows[i], 7) ? " DESC" : ""));
        // The bare name is kept as well, because the quoted form with DESC could not be compared
        // with column names.
        key_names.push_back(col);
      }
    }
    auto join = [](const std::vector<std::string>& v) {
      std::string s;
      for (std::size_t k = 0; k < v.size(); ++k) s += (k ? ", " : "") + v[k];
      return s;
    };
    std::string type = core::row_text(first, 4);
    std::replace(type.begin(), type.end(), '_', ' ');
    const std::string index_name = name.value_or("");
    const bool unique = core::row_bool(first, 1);
    const std::optional<std::string> filter = core::row_opt_text(first, 5);
    core::IndexInfo idx;
    IndexFacts facts;
    // Indexes behind a constraint are written as the constraint's clause. The text before PRIMARY
    // KEY or UNIQUE must keep this form, as without_constraint_name cuts it off again.
    if (core::row_bool(first, 2)) {
      facts.constraint = core::ConstraintKind::primary_key;
      idx.definition =
          fmt::format("CONSTRAINT {} PRIMARY KEY {} ({})", quoted(index_name), type, join(keys));
    } else if (core::row_bool(first, 3)) {
      facts.constraint = core::ConstraintKind::unique;
      idx.definition =
          fmt::format("CONSTRAINT {} UNIQUE {} ({})", quoted(index_name), type, join(keys));
    } else {
      // Key a, b descending, with c included gives a text such as "CREATE UNIQUE NONCLUSTERED
      // INDEX ix ON dbo.t (a, b DESC) INCLUDE (c)".
      idx.definition = fmt::format("CREATE {}{} INDEX {} ON {} ({})", unique ? "UNIQUE " : "", type,
                                   quoted(index_name), qualified(table), join(keys));
      if (!included.empty()) idx.definition += fmt::format(" INCLUDE ({})", join(included));
      if (filter) idx.definition += " WHERE " + *filter;
    }
    idx.name = index_name;
    idx.unique = unique;
    idx.primary = core::row_bool(first, 2);
    idx.columns = key_names;
    // The size is null when no statistics row exists, and then stays unset.
    if (auto size = core::row_i64(first, 9); size && *size >= 0)
      idx.size_bytes = static_cast<std::uint64_t>(*size);
    // Says whether the key can address a single row. A filtered index covers part of the table,
    // and a nullable column lets a row have no value to search by, so either rules it out.
    facts.identifies_rows =
        unique && !filter && !key_names.empty() &&
        std::all_of(key_names.begin(), key_names.end(), [&](const std::string& k) {
          return std::any_of(out.structure.columns.begin(), out.structure.columns.end(),
                             [&](const core::ColumnInfo& c) { return c.name == k && !c.nullable; });
        });
    out.structure.indexes.push_back(std::move(idx));
    // Kept in step with the indexes; read_table_structure reads both with one position.
    out.index_facts.push_back(facts);
  }
}

// The column id follows the order in which columns were added, which is the order shown.
std::string column_statement() {
  return fmt::format("{} WHERE c.object_id = {} ORDER BY c.column_id", kColumnSql, kObjectIdExpr);
}

// The primary key comes first, then indexes by name, each with its key columns in key order before
// the included ones. indexes_from_rows depends on this grouping.
std::string index_statement() {
  // Index id 0 is the heap, which is no index, and hypothetical ones hold no data. Pages are 8192
  // bytes, so 3 used pages make 24576.
  return fmt::format(
      "SELECT i.name, i.is_unique, i.is_primary_key, i.is_unique_constraint, i.type_desc, "
      "i.filter_definition, c.name, ic.is_descending_key, ic.is_included_column, (SELECT "
      "SUM(s.used_page_count) * 8192 FROM sys.dm_db_partition_stats s WHERE s.object_id = "
      "i.object_id AND s.index_id = i.index_id) FROM sys.indexes i JOIN sys.index_columns ic ON "
      "ic.object_id = i.object_id AND ic.index_id = i.index_id JOIN sys.columns c ON c.object_id "
      "= ic.object_id AND c.column_id = ic.column_id WHERE i.object_id = {} AND i.index_id > 0 AND "
      "i.is_hypothetical = 0 ORDER BY i.is_primary_key DESC, i.name, ic.is_included_column, "
      "ic.key_ordinal, ic.index_column_id",
      kObjectIdExpr);
}

namespace {

core::Status read_columns(TdsConnection& conn, const core::ObjectRef& table, StructureDetail& out) {
  ZV_ASSIGN_OR_RETURN(std::vector<TextRow> rows,
                      read_text_rows(conn, column_statement(), object_params(table)));
  columns_from_rows(rows, out);
  return core::ok();
}

core::Status read_indexes(TdsConnection& conn, const core::ObjectRef& table, StructureDetail& out) {
  // The result is checked by hand instead of through the macro, because one kind of error is
  // accepted.
  auto rows = read_text_rows(conn, index_statement(), object_params(table));
  if (!rows) {
    // A login without the right to read the index catalog still sees the rest.
    if (rows.error().kind == core::ErrorKind::permission) return core::ok();
    return rows.error();
  }
  // Without these rows the structure has no indexes, and so no key constraints and no row identity
  // either.
  indexes_from_rows(*rows, table, out);
  return core::ok();
}

// The key constraint's clause after "CONSTRAINT [name] ".
std::string without_constraint_name(const std::string& definition, const std::string& name) {
  // Built with the same quoting as in indexes_from_rows, otherwise the prefix would not match.
  const std::string head = "CONSTRAINT " + quoted(name) + " ";
  // A text without the prefix is passed on whole.
  return definition.starts_with(head) ? definition.substr(head.size()) : definition;
}

}  // namespace

// Gathers the structure in several queries on one connection. Failures end the read, except a
// refused index catalog and unreadable sizes.
core::Result<StructureDetail> read_table_structure(TdsConnection& conn,
                                                   const core::ObjectRef& object) {
  ZV_ASSIGN_OR_RETURN(ObjectFacts facts, lookup_object(conn, object));
  StructureDetail d;
  // Refers into the detail, so filling it fills the result.
  core::TableStructure& t = d.structure;
  t.object = object;
  // The kind found on the server replaces the one the caller assumed.
  t.object.kind = facts.kind;
  // Columns go first: the index step checks its keys against their nullability.
  ZV_TRY(read_columns(conn, object, d));
  ZV_TRY(read_indexes(conn, object, d));
  for (std::size_t i = 0; i < t.indexes.size(); ++i) {
    // Plain indexes have no constraint kind and stay in the index list alone.
    if (!d.index_facts[i].constraint) continue;
    t.constraints.push_back(
        core::ConstraintInfo{*d.index_facts[i].constraint, t.indexes[i].name,
                             without_constraint_name(t.indexes[i].definition, t.indexes[i].name)});
  }
  ZV_ASSIGN_OR_RETURN(t.foreign_keys, load_foreign_keys(conn, object.database, ForeignKeysOf::table,
                                                        object_params(object)));
  for (const core::ForeignKey& k : t.foreign_keys)
    t.constraints.push_back(core::ConstraintInfo{core::ConstraintKind::foreign_key, k.name,
                                                 foreign_key_definition(k, object)});
  // The stored definition brings its own parentheses, so the word CHECK in front completes it, as
  // in "CHECK ([qty]>(0))".
  const std::string checks = fmt::format(
      "SELECT name, definition FROM sys.check_constraints WHERE parent_object_id = {} ORDER BY "
      "name",
      kObjectIdExpr);
  ZV_ASSIGN_OR_RETURN(std::vector<TextRow> check_rows,
                      read_text_rows(conn, checks, object_params(object)));
  for (const TextRow& r : check_rows)
    t.constraints.push_back(core::ConstraintInfo{core::ConstraintKind::check, core::row_text(r, 0),
                                                 "CHECK " + core::row_text(r, 1)});
  // Row identity, estimate and sizes are filled for tables; a view leaves them unset.
  const bool table = facts.kind == core::ObjectKind::table;
  if (table) {
    // Takes the first index that passes the test, in the order of the index query, and copies its
    // key columns.
    auto pick = [&](auto wanted) -> bool {
      for (std::size_t i = 0; i < t.indexes.size(); ++i) {
        if (wanted(i)) {
          t.row_identity = t.indexes[i].columns;
          return true;
        }
      }
      return false;
    };
    // The primary key wins. Without one, the first unique index by name that can address a row is
    // used; if none fits, the identity stays empty.
    if (!pick([&](std::size_t i) { return t.indexes[i].primary; }))
      (void)pick([&](std::size_t i) { return d.index_facts[i].identifies_rows; });
    t.row_estimate = facts.row_estimate;
    // Index ids 0 and 1 are the heap or the clustered index, which hold the rows themselves;
    // higher ids are the other indexes. With 10 and 4 pages this gives 81920 and 32768 bytes,
    // 114688 in total.
    const std::string sizes = fmt::format(
        "SELECT SUM(CASE WHEN index_id IN (0, 1) THEN used_page_count ELSE 0 END) * 8192, "
        "SUM(CASE WHEN index_id > 1 THEN used_page_count ELSE 0 END) * 8192 FROM "
        "sys.dm_db_partition_stats WHERE object_id = {}",
        kObjectIdExpr);
    // Sizes are a nicety: a login that may not read them still gets the rest.
    if (auto row = read_first_text_row(conn, sizes, object_params(object)); row && *row) {
      // The sum over no rows is null, and then no size is reported at all.
      if (auto table_bytes = core::row_i64(**row, 0); table_bytes && *table_bytes >= 0) {
        // A missing index sum counts as 0, so the table's own size is still shown.
        const std::int64_t index_bytes =
            std::max<std::int64_t>(core::row_i64(**row, 1).value_or(0), 0);
        t.size = core::TableSize{static_cast<std::uint64_t>(*table_bytes + index_bytes),
                                 static_cast<std::uint64_t>(*table_bytes),
                                 static_cast<std::uint64_t>(index_bytes)};
      }
    }
  }
  t.comment = facts.comment;
  return d;
}

}  // namespace zv::engines::sqlserver

namespace zv::engines::sqlserver {

// Builds both directions from foreign keys, the server's record of references in code, and
// triggers. A failed query ends the whole read.
core::Result<core::ObjectDependencies> read_dependencies(TdsConnection& conn,
                                                         const core::ObjectRef& object) {
  // Stops right after the equals sign: each query adds the side of the dependency to be named,
  // then filters on the other. DISTINCT folds the several rows that one pair can have when columns
  // are tracked.
  constexpr std::string_view kDependencySelect =
      "SELECT DISTINCT OBJECT_SCHEMA_NAME(o.object_id), o.name, o.type FROM "
      "sys.sql_expression_dependencies d JOIN sys.objects o ON o.object_id = ";
  const std::vector<std::string> params = object_params(object);
  core::ObjectDependencies out;
  ZV_ASSIGN_OR_RETURN(std::vector<core::ForeignKey> outgoing,
                      load_foreign_keys(conn, object.database, ForeignKeysOf::table, params));
  // Outgoing keys contribute their target, and the incoming ones below their source.
  for (core::ForeignKey& k : outgoing)
    out.uses.push_back(core::Dependency{std::move(k.target), "foreign key " + k.name});
  ZV_ASSIGN_OR_RETURN(std::vector<core::ForeignKey> incoming,
                      load_foreign_keys(conn, object.database, ForeignKeysOf::referencing, params));
  for (core::ForeignKey& k : incoming)
    out.used_by.push_back(core::Dependency{std::move(k.source), "foreign key " + k.name});
  // Turns a row of schema, name and type code into a reference; the catalog's type code decides
  // the kind.
  auto ref = [&](const TextRow& r) {
    return core::ObjectRef{object_kind_for_type(core::row_text(r, 2)), object.database,
                           core::row_text(r, 0), core::row_text(r, 1), std::nullopt};
  };
  // What the object's own text refers to. A reference without a resolved id finds no partner in
  // the join and is left out.
  ZV_ASSIGN_OR_RETURN(std::vector<TextRow> reads,
                      read_text_rows(conn,
                                     fmt::format("{}d.referenced_id WHERE d.referencing_id = {}",
                                                 kDependencySelect, kObjectIdExpr),
                                     params));
  for (const TextRow& r : reads) out.uses.push_back(core::Dependency{ref(r), "reads"});
  // The reverse direction. Triggers are kept out here because they are listed from their own
  // catalog view below, and would otherwise appear twice.
  ZV_ASSIGN_OR_RETURN(
      std::vector<TextRow> readers,
      read_text_rows(conn,
                     fmt::format("{}d.referencing_id WHERE d.referenced_id = {} AND "
                                 "o.type <> 'TR'",
                                 kDependencySelect, kObjectIdExpr),
                     params));
  for (const TextRow& r : readers) {
    core::ObjectRef o = ref(r);
    // Must be read before the reference is moved into the list on the next line.
    const bool view = o.kind == core::ObjectKind::view;
    out.used_by.push_back(core::Dependency{std::move(o), view ? "view" : "reads"});
  }
  ZV_ASSIGN_OR_RETURN(
      std::vector<TextRow> triggers,
      read_text_rows(conn,
                     fmt::format("SELECT name FROM sys.triggers WHERE parent_id = {} ORDER BY name",
                                 kObjectIdExpr),
                     params));
  // A trigger lives in the schema of its table, so the object's schema is used, and the object's
  // name is recorded as its parent.
  for (const TextRow& r : triggers)
    out.used_by.push_back(
        core::Dependency{core::ObjectRef{core::ObjectKind::trigger, object.database, object.schema,
                                         core::row_text(r, 0), object.name},
                         "trigger"});
  return out;
}

}  // namespace zv::engines::sqlserver
