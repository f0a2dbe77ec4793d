// A table's or view's structure from DuckDB's catalog: columns, constraints,
// indexes, foreign keys and the key that identifies a row.

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "core/dialect/quoting.h"
#include "core/text.h"
#include "engines/duckdb/catalog.h"
#include "engines/duckdb/text_rows.h"

namespace zv::engines::duckdb {
namespace {

// Column lists are joined with chr(31) because query_text_rows reads text, not lists;
// split_unit_separated takes them apart again. NOT NULL is left out since the column query reports
// it as nullability. catalog_structure reads the fields by position, and its first-match searches
// depend on the ORDER BY.
constexpr std::string_view kConstraintsSql =
    "SELECT constraint_type, constraint_name, array_to_string(constraint_column_names, chr(31)), "
    "constraint_text, referenced_table, array_to_string(referenced_column_names, chr(31)) FROM "
    "duckdb_constraints() WHERE database_name = ? AND schema_name = ? AND table_name = ? AND "
    "constraint_type <> 'NOT NULL' ORDER BY constraint_index";
// is_nullable is cast because a BOOLEAN would come back from query_text_rows as a missing value.
// The placeholders are in the same order as in kConstraintsSql, so one parameter list serves both.
constexpr std::string_view kColumnsSql =
    "SELECT column_name, data_type, CAST(is_nullable AS VARCHAR), column_default, comment FROM "
    "duckdb_columns() WHERE database_name = ? AND schema_name = ? AND table_name = ? ORDER BY "
    "column_index";

// One row of kConstraintsSql with its lists split. `referenced_table` and `referenced_columns` go
// into the definition of a FOREIGN KEY.
struct ConstraintRow {
  std::string type;
  std::string name;
  std::vector<std::string> columns;
  std::string text;
  std::optional<std::string> referenced_table;
  std::vector<std::string> referenced_columns;
};

std::string quote_if_needed(std::string_view name) {
  return core::postgres_needs_quoting(name) ? core::quote_identifier_double(name)
                                            : std::string(name);
}

std::string join_quoted_identifiers(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    // The separator goes in front of each name but the first, so no names give an empty text.
    if (!out.empty()) out += ", ";
    out += quote_if_needed(n);
  }
  return out;
}

// "t_primary_key" for a nameless PRIMARY KEY of t.
std::string default_constraint_name(std::string_view table, std::string_view type) {
  std::string suffix;
  for (char ch : type) {
    // std::tolower is undefined for negative values, which a plain char may hold, hence the cast
    // to unsigned char.
    suffix.push_back(ch == ' ' ? '_'
                               : static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
  }
  return fmt::format("{}_{}", table, suffix);
}

// Cuts the arguments off and uppercases the rest: "decimal(10,2)" gives "DECIMAL". Without a
// parenthesis find answers npos and substr keeps the whole text.
std::string base_type_name(std::string_view data_type) {
  const std::size_t paren = data_type.find('(');
  std::string base(core::trim_unicode_space(data_type.substr(0, paren)));
  for (char& ch : base) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return base;
}

}  // namespace

bool is_sequence_default(const std::optional<std::string>& column_default) {
  return column_default && column_default->starts_with("nextval(");
}

bool editable_type(std::string_view data_type) {
  const std::string base = base_type_name(data_type);
  if (base == "BLOB" || base == "MAP" || base == "UNION" || base == "STRUCT") return false;
  // The suffix is looked for in the full text since the base name has lost it: "DECIMAL(10,2)[]"
  // has the base DECIMAL and is refused here.
  return !data_type.ends_with("[]");
}

// The base name must equal an entry exactly, so DECIMAL(18,3) is found as DECIMAL while INTERVAL
// is not taken for INTEGER.
bool numeric_type(std::string_view data_type) {
  static constexpr std::array<std::string_view, 14> kNumeric{
      "TINYINT",  "SMALLINT", "INTEGER",  "BIGINT", "HUGEINT", "UTINYINT", "USMALLINT",
      "UINTEGER", "UBIGINT",  "UHUGEINT", "FLOAT",  "REAL",    "DOUBLE",   "DECIMAL"};
  const std::string base = base_type_name(data_type);
  return std::find(kNumeric.begin(), kNumeric.end(), base) != kNumeric.end();
}

// Reads the constraints before the columns, because a column's primary key mark needs the key's
// names, and picks the row identity last, because that needs the columns' nullability. A step that
// fails ends the whole read with its error.
core::Result<core::TableStructure> catalog_structure(duckdb_connection c,
                                                     const core::ObjectRef& object) {
  // Of this row, field 2 tells a view from a table, 3 is the row estimate and 4 the comment.
  ZV_ASSIGN_OR_RETURN(core::TextRow row, lookup_object(c, object));
  const bool view = core::row_opt_text(row, 2) == std::optional<std::string>("view");
  // The order follows the placeholders of both queries: database, schema, table. The schema must
  // be set by now.
  const std::vector<TextParam> params{object.database, *object.schema, object.name};

  ZV_ASSIGN_OR_RETURN(auto constraint_rows, query_text_rows(c, kConstraintsSql, params));
  std::vector<ConstraintRow> constraints;
  for (const core::TextRow& r : constraint_rows) {
    ConstraintRow k;
    k.type = core::row_text(r, 0);
    k.name = core::row_opt_text(r, 1).value_or(default_constraint_name(object.name, k.type));
    k.columns = split_unit_separated(core::row_opt_text(r, 2));
    k.text = core::row_text(r, 3);
    k.referenced_table = core::row_opt_text(r, 4);
    k.referenced_columns = split_unit_separated(core::row_opt_text(r, 5));
    constraints.push_back(std::move(k));
  }
  std::vector<std::string> primary_key;
  for (const ConstraintRow& k : constraints) {
    if (k.type == "PRIMARY KEY") {
      primary_key = k.columns;
      break;
    }
  }

  ZV_ASSIGN_OR_RETURN(auto user_types, user_type_names(c, object.database));
  ZV_ASSIGN_OR_RETURN(auto column_rows, query_text_rows(c, kColumnsSql, params));
  core::TableStructure s;
  s.object = object;
  s.object.kind = view ? core::ObjectKind::view : core::ObjectKind::table;
  for (const core::TextRow& r : column_rows) {
    core::ColumnInfo col;
    col.name = core::row_text(r, 0);
    const std::string type = core::row_text(r, 1);
    // Both tests take the type as the catalog spells it, before column_type_text makes the text to
    // show.
    col.editable = editable_type(type);
    col.numeric = numeric_type(type);
    col.data_type = column_type_text(type, user_types);
    col.nullable = core::row_bool(r, 2);
    col.default_value = core::row_opt_text(r, 3);
    col.primary_key =
        std::find(primary_key.begin(), primary_key.end(), col.name) != primary_key.end();
    // A column filled from a sequence counts as generated and as identity alike.
    col.generated = is_sequence_default(col.default_value);
    col.identity = col.generated;
    col.comment = core::row_opt_text(r, 4);
    // An empty comment is treated as no comment, here and for the table below.
    if (col.comment && col.comment->empty()) col.comment.reset();
    s.columns.push_back(std::move(col));
  }

  for (const ConstraintRow& k : constraints) {
    core::ConstraintInfo info;
    info.name = k.name;
    if (k.type == "PRIMARY KEY") {
      info.kind = core::ConstraintKind::primary_key;
      info.definition = fmt::format("PRIMARY KEY ({})", join_quoted_identifiers(k.columns));
    } else if (k.type == "FOREIGN KEY") {
      info.kind = core::ConstraintKind::foreign_key;
      info.definition =
          fmt::format("FOREIGN KEY ({}) REFERENCES {} ({})", join_quoted_identifiers(k.columns),
                      quote_if_needed(k.referenced_table.value_or("")),
                      join_quoted_identifiers(k.referenced_columns));
    } else if (k.type == "UNIQUE") {
      info.kind = core::ConstraintKind::unique;
      info.definition = fmt::format("UNIQUE ({})", join_quoted_identifiers(k.columns));
    } else if (k.type == "CHECK") {
      info.kind = core::ConstraintKind::check;
      // A CHECK keeps the catalog's own text, while the other kinds are rebuilt from their column
      // names.
      info.definition = k.text;
    } else {
      continue;
    }
    s.constraints.push_back(std::move(info));
  }

  // A view gets no row identity. A table uses its primary key, or else the first UNIQUE constraint
  // whose columns are all NOT NULL: UNIQUE lets several rows hold NULL, so a nullable column could
  // not tell them apart. With UNIQUE (a) on a nullable a, then UNIQUE (b, c) on NOT NULL columns,
  // the identity is b, c. Without either it stays unset.
  if (!view) {
    if (!primary_key.empty()) {
      s.row_identity = primary_key;
    } else {
      auto not_null = [&](const std::string& name) {
        return std::any_of(s.columns.begin(), s.columns.end(), [&](const core::ColumnInfo& col) {
          return col.name == name && !col.nullable;
        });
      };
      for (const ConstraintRow& k : constraints) {
        if (k.type == "UNIQUE" && std::all_of(k.columns.begin(), k.columns.end(), not_null)) {
          s.row_identity = k.columns;
          break;
        }
      }
    }
  }

  const std::array<std::string, 3> values{object.database, *object.schema, object.name};
  ZV_ASSIGN_OR_RETURN(s.foreign_keys, list_foreign_keys(c, ForeignKeysOf::table, values));
  if (!view) {
    ZV_ASSIGN_OR_RETURN(s.indexes, list_indexes(c, object));
  }
  s.comment = core::row_opt_text(row, 4);
  if (s.comment && s.comment->empty()) s.comment.reset();
  s.row_estimate = core::row_i64(row, 3);
  return s;
}

}  // namespace zv::engines::duckdb
