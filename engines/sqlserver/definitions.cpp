// CREATE texts and module sources of SQL Server objects, and the schema model.

#include <fmt/format.h>

#include "core/dialect/dialect.h"
#include "core/dialect/quoting.h"
#include "core/text.h"
#include "engines/sqlserver/catalog.h"
#include "engines/sqlserver/connect_internal.h"

namespace zv::engines::sqlserver {
namespace {

using core::ObjectKind;
using core::TextRow;

// Brackets are added only for names that need them, so generated scripts keep plain names bare.
std::string quoted(std::string_view name) {
  return core::sqlserver_needs_quoting(name) ? core::quote_identifier_bracket(name)
                                             : std::string(name);
}

std::string qualified(const core::ObjectRef& o) {
  return core::sqlserver_dialect().qualified_name(o);
}

// Maps just A to Z and ignores the locale, so bytes of multi-byte UTF-8 characters pass through
// unchanged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Works on its own copy of the text. An input of nothing but blanks ends up empty, since the loop
// tests for empty before it looks at the last character.
std::string rtrim(std::string s) {
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.pop_back();
  return s;
}

}  // namespace

// Puts everything that may stand inside the parentheses into one list and adds the other indexes
// as statements of their own. `column_clauses` must run parallel to `columns`, and `index_facts`
// to `indexes`: both are read by the same position without a bounds check.
std::string create_table_text(const StructureDetail& d) {
  const core::TableStructure& t = d.structure;
  std::vector<std::string> items;
  for (std::size_t i = 0; i < t.columns.size(); ++i) {
    const core::ColumnInfo& c = t.columns[i];
    const ColumnClauses& cl = d.column_clauses[i];
    // A computed column takes its whole clause in place of the data type, so identity, nullability
    // and default are skipped for it.
    if (cl.computed) {
      items.push_back(quoted(c.name) + " " + *cl.computed);
      continue;
    }
    std::string item = quoted(c.name) + " " + c.data_type;
    if (cl.identity) item += " " + *cl.identity;
    // Nullability is spelled out in both cases, because a column without it would follow the
    // session's ANSI null default when the script runs.
    item += c.nullable ? " NULL" : " NOT NULL";
    if (c.default_value) item += " DEFAULT " + *c.default_value;
    items.push_back(std::move(item));
  }
  // An index that backs a constraint belongs inside the table body; its definition is a clause
  // here, not a statement. The loop at the end picks up exactly the indexes this one leaves out.
  for (std::size_t i = 0; i < t.indexes.size(); ++i)
    if (d.index_facts[i].constraint) items.push_back(t.indexes[i].definition);
  // Other constraint kinds are passed over here; constraints backed by an index were added by the
  // loop above.
  for (const core::ConstraintInfo& c : t.constraints)
    if (c.kind == core::ConstraintKind::foreign_key || c.kind == core::ConstraintKind::check)
      items.push_back(fmt::format("CONSTRAINT {} {}", quoted(c.name), c.definition));
  std::string joined;
  // The separator goes before each item but the first, so items `a int NULL` and `b int NULL` join
  // as `a int NULL,` and an indented `b int NULL`, with no trailing comma.
  for (std::size_t i = 0; i < items.size(); ++i) joined += (i ? ",\n  " : "") + items[i];
  std::string out = fmt::format("CREATE TABLE {} (\n  {}\n);\n", qualified(t.object), joined);
  for (std::size_t i = 0; i < t.indexes.size(); ++i)
    if (!d.index_facts[i].constraint) out += t.indexes[i].definition + ";\n";
  return out;
}

// Tables, indexes and sequences are rebuilt from catalog rows, while views, triggers, functions
// and procedures return the source text the server stored. A failed read returns its own error at
// once through the macro.
core::Result<std::string> object_definition(TdsConnection& conn, const core::ObjectRef& object) {
  switch (object.kind) {
    case ObjectKind::table: {
      ZV_ASSIGN_OR_RETURN(StructureDetail d, read_table_structure(conn, object));
      return create_table_text(d);
    }
    case ObjectKind::view:
    case ObjectKind::trigger:
    case ObjectKind::function:
    case ObjectKind::procedure: {
      const std::string sql = fmt::format("SELECT OBJECT_DEFINITION({})", kObjectIdExpr);
      ZV_ASSIGN_OR_RETURN(std::optional<TextRow> row,
                          read_first_text_row(conn, sql, object_params(object)));
      // No row and a NULL in the row both become an empty optional. OBJECT_DEFINITION gives NULL
      // rather than an error when the login may not see the text, so NULL has to be tested for.
      const std::optional<std::string> text = row ? core::row_opt_text(*row, 0) : std::nullopt;
      if (!text)
        return core::Error::permission(
            fmt::format("The definition of {} is not visible to this login.",
                        core::message_excerpt(object.name)));
      // GO must stand on a line of its own to end a batch in the client tools, and these CREATE
      // statements have to be alone in their batch. Trimming first avoids blank lines in between.
      return fmt::format("{}\nGO\n", rtrim(*text));
    }
    case ObjectKind::index: {
      const std::optional<core::ObjectRef> table = core::parent_table(object);
      if (!table) return core::Error::invalid_input("An index needs its table.");
      // Loads just the columns and indexes of the parent table, enough to reach one index
      // definition without reading the full structure.
      StructureDetail d;
      d.structure.object = *table;
      ZV_ASSIGN_OR_RETURN(std::vector<TextRow> cols,
                          read_text_rows(conn, column_statement(), object_params(*table)));
      columns_from_rows(cols, d);
      ZV_ASSIGN_OR_RETURN(std::vector<TextRow> idx,
                          read_text_rows(conn, index_statement(), object_params(*table)));
      indexes_from_rows(idx, *table, d);
      for (std::size_t i = 0; i < d.structure.indexes.size(); ++i) {
        // The comparison is exact, so a name that differs in case does not match, whatever the
        // database collation says.
        if (d.structure.indexes[i].name != object.name) continue;
        if (!d.index_facts[i].constraint) return d.structure.indexes[i].definition + ";\n";
        // The definition of a constraint index is a table clause, the same text create_table_text
        // places in the body, so it needs ALTER TABLE to run alone.
        return fmt::format("ALTER TABLE {} ADD {};\n", qualified(*table),
                           d.structure.indexes[i].definition);
      }
      return object_gone_error(object);
    }
    case ObjectKind::sequence: {
      // The four values are sql_variant columns in the catalog; casting them to text lets them be
      // read like any other text cell.
      const std::string sql = fmt::format(
          "SELECT TYPE_NAME(user_type_id), CAST(start_value AS nvarchar(64)), CAST(increment AS "
          "nvarchar(64)), CAST(minimum_value AS nvarchar(64)), CAST(maximum_value AS "
          "nvarchar(64)), is_cycling FROM sys.sequences WHERE object_id = {}",
          kObjectIdExpr);
      ZV_ASSIGN_OR_RETURN(std::optional<TextRow> row,
                          read_first_text_row(conn, sql, object_params(object)));
      if (!row) return object_gone_error(object);
      const TextRow& r = *row;
      return fmt::format(
          "CREATE SEQUENCE {} AS {}\n  START WITH {} INCREMENT BY {}\n  MINVALUE {} MAXVALUE {}\n  "
          "{};\n",
          qualified(object), core::row_text(r, 0), core::row_text(r, 1), core::row_text(r, 2),
          core::row_text(r, 3), core::row_text(r, 4), core::row_bool(r, 5) ? "CYCLE" : "NO CYCLE");
    }
    default:
      return core::Error::invalid_input("This object has no definition.");
  }
}

// Folds one row per column into tables by comparing each row with the last table alone. Rows must
// therefore arrive grouped by schema and name: `dbo.a`, `dbo.a`, `dbo.b` gives two tables with two
// and one columns, but `a`, `b`, `a` would give three.
core::SchemaModel model_from_rows(std::string_view database, const std::vector<TextRow>& rows) {
  core::SchemaModel m;
  for (const TextRow& r : rows) {
    const std::string schema = core::row_text(r, 0);
    const std::string name = core::row_text(r, 1);
    if (m.tables.empty() || m.tables.back().object.schema != schema ||
        m.tables.back().object.name != name) {
      core::SchemaTable t;
      t.object = core::ObjectRef{object_kind_for_type(core::row_text(r, 2)), std::string(database),
                                 schema, name, std::nullopt};
      m.tables.push_back(std::move(t));
    }
    const std::string stored = core::row_text(r, 4);
    const std::optional<std::string> user_schema = core::row_opt_text(r, 10);
    core::SchemaColumn c;
    c.name = core::row_text(r, 3);
    // Built-in type names are lowercased, while a user type, recognised by its schema in cell 10,
    // keeps its stored spelling. A missing length, precision or scale counts as 0.
    c.data_type = sqlserver_type_text(
        user_schema ? stored : ascii_lower(stored), core::row_i64(r, 5).value_or(0),
        core::row_i64(r, 6).value_or(0), core::row_i64(r, 7).value_or(0), user_schema);
    c.nullable = core::row_bool(r, 8);
    c.primary_key = core::row_bool(r, 9);
    m.tables.back().columns.push_back(std::move(c));
  }
  // Two limits can cut the model. Too many tables are dropped from the end; otherwise a row count
  // at the limit means TOP may have stopped the query early, so a result of exactly that size is
  // also marked truncated.
  if (m.tables.size() > kModelTableLimit) {
    m.tables.resize(kModelTableLimit);
    m.truncated = true;
  } else {
    m.truncated = rows.size() >= kModelRowLimit;
  }
  return m;
}

core::Result<core::SchemaModel> read_schema_model(TdsConnection& conn, std::string_view database,
                                                  const std::optional<std::string>& schema) {
  const std::string filter =
      schema ? "AND s.name = @P1" : "AND s.schema_id < 16384 AND s.name <> 'sys'";
  // Holds one value when the filter mentions @P1 and none otherwise. The same list serves the
  // foreign key query below, so both reads cover the same scope.
  std::vector<std::string> params;
  if (schema) params.push_back(*schema);
  // The last column names the schema of a user type, as in the structure.
  const std::string sql = fmt::format(
      "SELECT TOP {} s.name, o.name, o.type, c.name, TYPE_NAME(c.user_type_id), c.max_length, "
      "c.precision, c.scale, c.is_nullable, CASE WHEN EXISTS (SELECT 1 FROM sys.indexes i JOIN "
      "sys.index_columns ic ON ic.object_id = i.object_id AND ic.index_id = i.index_id WHERE "
      "i.object_id = o.object_id AND i.is_primary_key = 1 AND ic.column_id = c.column_id) THEN 1 "
      "ELSE 0 END, (SELECT SCHEMA_NAME(t.schema_id) FROM sys.types t WHERE t.user_type_id = "
      "c.user_type_id AND t.is_user_defined = 1) FROM sys.objects o JOIN sys.schemas s ON "
      "s.schema_id = o.schema_id JOIN sys.columns c ON c.object_id = o.object_id WHERE o.type IN "
      "('U', 'V') AND o.is_ms_shipped = 0 {} ORDER BY s.name, o.name, c.column_id",
      kModelRowLimit, filter);
  // model_from_rows reads these cells by position, so the select list and its indexes must change
  // together. The ORDER BY supplies the grouping it relies on, and EXISTS keeps a key column from
  // producing a second row.
  ZV_ASSIGN_OR_RETURN(std::vector<TextRow> rows, read_text_rows(conn, sql, params));
  core::SchemaModel m = model_from_rows(database, rows);
  ZV_ASSIGN_OR_RETURN(
      m.foreign_keys,
      load_foreign_keys(conn, database, schema ? ForeignKeysOf::schema : ForeignKeysOf::database,
                        params));
  return m;
}

}  // namespace zv::engines::sqlserver
