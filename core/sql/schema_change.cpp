// The router over every schema change and the whole-table statements
// (create, truncate, empty, duplicate).

#include "core/sql/schema_change.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/dialect/dialect.h"
#include "core/sql/analyze.h"
#include "core/sql/column_items.h"
#include "core/sql/lexer.h"
#include "core/sql/text_internal.h"
#include "core/table_actions.h"
#include "core/text.h"

namespace zv::core {
namespace {

using sql_internal::iequals;

constexpr std::string_view kAddColumn = "Add at least one column.";
constexpr std::string_view kNoColumns = "Choose at least one column.";
constexpr std::string_view kNoPartitionKey =
    "Cassandra tables need a primary key: its first column is the partition key, the rest are "
    "clustering columns.";
constexpr std::string_view kNotATable = "{} is not a table.";
constexpr std::string_view kNeedsDefinitionForIds =
    "Resetting the row ids needs the table's definition.";
constexpr std::string_view kNewName = "The new name must be 1\u2013128 characters.";
constexpr std::string_view kSameName = "Choose a name other than the original's.";
constexpr std::string_view kNeedsStructure = "Duplicating a table needs its structure.";
constexpr std::string_view kNeedsDefinition = "Duplicating a table needs its definition.";
constexpr std::string_view kNotCreateTable =
    "The table's definition is not a CREATE TABLE statement.";
constexpr std::string_view kNothingToChange = "Nothing to change.";
constexpr std::string_view kNoOrdinaryIndexes =
    "This engine has no ordinary indexes (ClickHouse sorts by its ORDER BY key; Snowflake "
    "clusters automatically; Vertica sorts and segments its projections).";
constexpr std::string_view kClickHouseConstraints =
    "ClickHouse has no foreign keys or unique constraints.";
constexpr std::string_view kPairColumns = "Pair every column with a referenced column.";
constexpr std::string_view kOracleOnUpdate = "Oracle foreign keys have no ON UPDATE action.";
constexpr std::string_view kVerticaActions =
    "Vertica foreign keys have no ON DELETE or ON UPDATE actions.";
constexpr std::string_view kDocumentSchema = "Document collections have no SQL schema to change.";
constexpr std::string_view kCqlRename = "Cassandra cannot rename tables.";
constexpr std::string_view kCqlAlter =
    "Cassandra cannot change a column's type, nullability or default.";
constexpr std::string_view kCqlIndexColumns =
    "A Cassandra secondary index covers exactly one column.";
constexpr std::string_view kCqlIndexKind = "Cassandra indexes are neither unique nor ordered.";
constexpr std::string_view kCqlConstraints =
    "Cassandra has no foreign keys, unique or check constraints.";
constexpr std::string_view kSqliteIdentity =
    "In SQLite only a single INTEGER PRIMARY KEY column numbers itself (identity).";
constexpr std::string_view kSqliteConstraints =
    "SQLite only adds or removes foreign keys and checks when a table is created. Create a new "
    "table and copy the rows.";
constexpr std::string_view kBigQueryIndexes =
    "BigQuery has no ordinary indexes; partitioning and clustering are set when a table is "
    "created.";
constexpr std::string_view kBigQueryFkActions =
    "BigQuery foreign keys are not enforced, so they have no actions.";
constexpr std::string_view kBigQueryConstraints = "BigQuery has no unique or check constraints.";
constexpr std::string_view kBadFkAction = "`{}` is not a foreign key action.";

constexpr std::string_view kMysqlChecksOff = "SET FOREIGN_KEY_CHECKS = 0";
constexpr std::string_view kMysqlChecksOn = "SET FOREIGN_KEY_CHECKS = 1";

using Statements = std::vector<std::string>;
// What an engine's own rules decide: statements, a refusal, or nothing (the
// general rules follow).
using Decision = Result<std::optional<Statements>>;

bool blank(const std::optional<std::string>& text) {
  return !text || trim_unicode_space(*text).empty();
}

bool is_document_flavor(SqlFlavor f) {
  return f == SqlFlavor::mongodb || f == SqlFlavor::partiql || f == SqlFlavor::redis ||
         f == SqlFlavor::query_dsl || f == SqlFlavor::cypher;
}

ObjectRef renamed(const ObjectRef& ref, std::string_view name) {
  ObjectRef out = ref;
  out.name = std::string(name);
  return out;
}

Statements one(std::string statement) {
  Statements s;
  s.push_back(std::move(statement));
  return s;
}

std::string alter(const SqlDialect& d, const ObjectRef& table, std::string_view action) {
  return fmt::format("ALTER TABLE {} {}", d.qualified_table(table), action);
}

std::string joined(std::span<const std::string> items) {
  return fmt::format("{}", fmt::join(items, ", "));
}

Status check_is_table(const ObjectRef& table) {
  if (table.kind != ObjectKind::table) {
    return Error::invalid_input(fmt::format(kNotATable, table.name));
  }
  return ok();
}

// --- Whole-table statements -----------------------------------------------------

Result<std::vector<std::string>> definitions(const SqlDialect& d,
                                             std::span<const ColumnDef> columns) {
  std::vector<std::string> out;
  out.reserve(columns.size());
  for (const ColumnDef& c : columns) {
    ZV_ASSIGN_OR_RETURN(std::string def, column_definition(d, c));
    out.push_back(std::move(def));
  }
  return out;
}

Result<std::string> create_table_sql(const SqlDialect& d, const SchemaChange::CreateTable& c) {
  const SqlFlavor flavor = d.flavor();
  if (flavor == SqlFlavor::cql) {
    std::vector<KeyColumn> keys;
    for (std::size_t i = 0; i < c.primary_key.size(); ++i) {
      keys.push_back({c.primary_key[i], i > 0, false});
    }
    return create_table_statement(d, c.table, c.columns, {}, keys);
  }
  ZV_TRY(check_name("The table name", c.table.name));
  if (c.columns.empty()) return Error::invalid_input(kAddColumn);
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> parts, definitions(d, c.columns));
  const std::string t = d.qualified_table(c.table);
  if (flavor == SqlFlavor::clickhouse) {
    std::string order = "tuple()";
    if (!c.primary_key.empty()) {
      ZV_ASSIGN_OR_RETURN(const std::string key, column_list(d, c.primary_key));
      order = fmt::format("({})", key);
    }
    return fmt::format("CREATE TABLE {} (\n  {}\n) ENGINE = MergeTree ORDER BY {}", t,
                       fmt::join(parts, ",\n  "), order);
  }
  if (!c.primary_key.empty()) {
    ZV_ASSIGN_OR_RETURN(const std::string key, column_list(d, c.primary_key));
    parts.push_back(fmt::format("PRIMARY KEY ({}){}", key,
                                flavor == SqlFlavor::bigquery ? " NOT ENFORCED" : ""));
  }
  return fmt::format("CREATE TABLE {} (\n  {}\n)", t, fmt::join(parts, ",\n  "));
}

Result<Statements> truncate_sql(const SqlDialect& d, const SchemaChange::TruncateTable& c,
                                const std::optional<std::string>& definition) {
  ZV_TRY(check_is_table(c.table));
  const std::string t = d.qualified_table(c.table);
  switch (d.flavor()) {
    case SqlFlavor::mysql:
      if (c.disable_foreign_keys) {
        return Statements{std::string(kMysqlChecksOff), fmt::format("TRUNCATE TABLE {}", t),
                          std::string(kMysqlChecksOn)};
      }
      break;
    case SqlFlavor::duckdb:
    case SqlFlavor::cql:
      return one(fmt::format("TRUNCATE {}", t));
    case SqlFlavor::sqlite: {
      Statements out = one(fmt::format("DELETE FROM {}", t));
      if (!c.restart_identity) return out;
      if (!definition) return Error::internal(kNeedsDefinitionForIds);
      const auto tokens = tokenize_sql(*definition, SqlFlavor::sqlite);
      const bool counted = std::any_of(tokens.begin(), tokens.end(), [&](const Token& tk) {
        return tk.kind == TokenKind::Word && iequals(token_text(*definition, tk), "AUTOINCREMENT");
      });
      if (counted) {
        out.push_back(fmt::format("DELETE FROM {} WHERE name = {}",
                                  d.qualified_table(renamed(c.table, "sqlite_sequence")),
                                  d.string_literal(c.table.name)));
      }
      return out;
    }
    default:
      break;
  }
  return one(fmt::format("TRUNCATE TABLE {}{}{}", t, c.restart_identity ? " RESTART IDENTITY" : "",
                         c.cascade ? " CASCADE" : ""));
}

Result<Statements> empty_sql(const SqlDialect& d, const SchemaChange::EmptyTable& c) {
  ZV_TRY(check_is_table(c.table));
  const std::string t = d.qualified_table(c.table);
  switch (d.flavor()) {
    case SqlFlavor::clickhouse:
      return one(fmt::format("DELETE FROM {} WHERE 1", t));
    case SqlFlavor::bigquery:
      return one(fmt::format("DELETE FROM {} WHERE TRUE", t));
    default:
      return one(fmt::format("DELETE FROM {}", t));
  }
}

// Generated columns compute their values; identity columns are copied.
std::string copy_column_list(const SqlDialect& d, const TableStructure& s) {
  std::vector<std::string> names;
  for (const ColumnInfo& c : s.columns) {
    if (c.generated && !c.identity) continue;
    names.push_back(d.quote_identifier(c.name));
  }
  return joined(names);
}

std::optional<std::string> primary_key_statement(const SqlDialect& d, const std::string& table,
                                                 const TableStructure& s) {
  std::vector<std::string> columns;
  for (const IndexInfo& i : s.indexes) {
    if (i.primary && !i.columns.empty()) {
      columns = i.columns;
      break;
    }
  }
  if (columns.empty()) {
    for (const ColumnInfo& c : s.columns) {
      if (c.primary_key) columns.push_back(c.name);
    }
  }
  if (columns.empty()) return std::nullopt;
  for (std::string& c : columns) c = d.quote_identifier(c);
  return fmt::format("ALTER TABLE {} ADD PRIMARY KEY ({})", table, joined(columns));
}

Result<Statements> duplicate_sql(const SqlDialect& d, const SchemaChange::DuplicateTable& c,
                                 const std::optional<TableStructure>& structure,
                                 const std::optional<std::string>& definition) {
  ZV_TRY(check_is_table(c.table));
  if (!check_name("The new name", c.new_name)) return Error::invalid_input(kNewName);
  if (c.new_name == c.table.name) return Error::invalid_input(kSameName);
  ObjectRef target{ObjectKind::table, c.table.database, c.table.schema, c.new_name, std::nullopt};
  const std::string fresh = d.qualified_table(target);
  const std::string old = d.qualified_table(c.table);
  const std::string_view w = c.with_data ? "" : " WHERE 1 = 0";
  const auto need_structure = [&]() -> Status {
    if (!structure) return Error::internal(kNeedsStructure);
    return ok();
  };
  const auto copy = [&](std::string_view suffix) {
    const std::string columns = copy_column_list(d, *structure);
    return fmt::format("INSERT INTO {0} ({1}){2} SELECT {1} FROM {3}", fresh, columns, suffix, old);
  };

  Statements out;
  switch (d.flavor()) {
    case SqlFlavor::postgres: {
      ZV_TRY(need_structure());
      out.push_back(fmt::format("CREATE TABLE {} (LIKE {} {})", fresh, old, d.copy_table_option()));
      if (!c.with_data) break;
      if (!d.can_reset_identity()) {
        out.push_back(copy(""));
        break;
      }
      const bool identities = std::any_of(structure->columns.begin(), structure->columns.end(),
                                          [](const ColumnInfo& col) { return col.identity; });
      out.push_back(copy(identities ? " OVERRIDING SYSTEM VALUE" : ""));
      // The copy's own sequences start at 1; move each past the copied rows.
      for (const ColumnInfo& col : structure->columns) {
        if (!col.identity) continue;
        out.push_back(fmt::format(
            "SELECT setval(pg_get_serial_sequence({0}, {1}), MAX({2})) FROM {3} HAVING MAX({2}) "
            "IS NOT NULL",
            d.string_literal(fresh), d.string_literal(col.name), d.quote_identifier(col.name),
            fresh));
      }
      break;
    }
    case SqlFlavor::mysql:
      out.push_back(fmt::format("CREATE TABLE {} LIKE {}", fresh, old));
      if (c.with_data) {
        ZV_TRY(need_structure());
        out.push_back(copy(""));
      }
      break;
    case SqlFlavor::sqlserver:
    case SqlFlavor::oracle: {
      ZV_TRY(need_structure());
      out.push_back(d.flavor() == SqlFlavor::sqlserver
                        ? fmt::format("SELECT * INTO {} FROM {}{}", fresh, old, w)
                        : fmt::format("CREATE TABLE {} AS SELECT * FROM {}{}", fresh, old, w));
      if (auto pk = primary_key_statement(d, fresh, *structure)) out.push_back(std::move(*pk));
      break;
    }
    case SqlFlavor::clickhouse:
    case SqlFlavor::vertica:
      out.push_back(d.flavor() == SqlFlavor::clickhouse
                        ? fmt::format("CREATE TABLE {} AS {}", fresh, old)
                        : fmt::format("CREATE TABLE {} LIKE {} INCLUDING PROJECTIONS", fresh, old));
      if (c.with_data) out.push_back(fmt::format("INSERT INTO {} SELECT * FROM {}", fresh, old));
      break;
    case SqlFlavor::duckdb:
    case SqlFlavor::sqlite: {
      if (!definition) return Error::internal(kNeedsDefinition);
      ZV_ASSIGN_OR_RETURN(std::string created,
                          rewrite_create_table(*definition, d.flavor(), fresh));
      out.push_back(std::move(created));
      if (c.with_data) {
        ZV_TRY(need_structure());
        out.push_back(copy(""));
      }
      break;
    }
    case SqlFlavor::snowflake:
      out.push_back(
          fmt::format("CREATE TABLE {} {} {}", fresh, c.with_data ? "CLONE" : "LIKE", old));
      break;
    case SqlFlavor::bigquery:
      out.push_back(
          fmt::format("CREATE TABLE {} {} {}", fresh, c.with_data ? "COPY" : "LIKE", old));
      break;
    default:
      // The table actions refuse the other languages before this point.
      return Error::unsupported(kDocumentSchema);
  }
  return out;
}

// --- Engine rules -----------------------------------------------------------------

Result<std::string> index_statement(const SqlDialect& d, bool unique, std::string_view name,
                                    std::string_view table, std::span<const IndexColumn> columns) {
  if (columns.empty()) return Error::invalid_input(kNoColumns);
  ZV_ASSIGN_OR_RETURN(const std::vector<std::string> items, index_column_items(columns, d));
  return fmt::format("CREATE {}INDEX {} ON {} ({})", unique ? "UNIQUE " : "", name, table,
                     joined(items));
}

// SQLite names an index within the table's schema and its table without one.
Result<std::string> sqlite_index(const SqlDialect& d, const ObjectRef& table, std::string_view name,
                                 bool unique, std::span<const IndexColumn> columns) {
  return index_statement(d, unique, d.qualified_table(renamed(table, name)),
                         d.quote_identifier(table.name), columns);
}

Decision sqlite_rules(const SqlDialect& d, const SchemaChange& change) {
  using SC = SchemaChange;
  if (const auto* c = std::get_if<SC::CreateTable>(&change.v)) {
    for (const ColumnDef& col : c->columns) {
      if (!col.identity) continue;
      const bool rowid = c->primary_key.size() == 1 &&
                         iequals(trim_unicode_space(col.data_type), "INTEGER") &&
                         col.name == c->primary_key.front();
      if (!rowid) return Error::unsupported(kSqliteIdentity);
    }
    return std::optional<Statements>();
  }
  if (const auto* c = std::get_if<SC::AddColumn>(&change.v)) {
    if (c->column.identity) return Error::unsupported(kSqliteIdentity);
    return std::optional<Statements>();
  }
  if (const auto* c = std::get_if<SC::CreateIndex>(&change.v)) {
    ZV_TRY(check_name("The index name", c->name));
    ZV_ASSIGN_OR_RETURN(std::string s, sqlite_index(d, c->table, c->name, c->unique, c->columns));
    return std::optional<Statements>(one(std::move(s)));
  }
  if (const auto* c = std::get_if<SC::AddUnique>(&change.v)) {
    ZV_TRY(check_name("The constraint name", c->name));
    ZV_TRY(column_list(d, c->columns));
    std::vector<IndexColumn> columns;
    for (const std::string& name : c->columns) columns.push_back({name, false});
    ZV_ASSIGN_OR_RETURN(std::string s, sqlite_index(d, c->table, c->name, true, columns));
    return std::optional<Statements>(one(std::move(s)));
  }
  if (std::holds_alternative<SC::AddForeignKey>(change.v) ||
      std::holds_alternative<SC::AddCheck>(change.v) ||
      std::holds_alternative<SC::DropConstraint>(change.v)) {
    return Error::unsupported(kSqliteConstraints);
  }
  return std::optional<Statements>();
}

Decision bigquery_rules(const SqlDialect& d, const SchemaChange& change) {
  using SC = SchemaChange;
  if (std::holds_alternative<SC::CreateIndex>(change.v) ||
      std::holds_alternative<SC::DropIndex>(change.v)) {
    return Error::unsupported(kBigQueryIndexes);
  }
  if (const auto* c = std::get_if<SC::AddForeignKey>(&change.v)) {
    ZV_TRY(check_name("The constraint name", c->name));
    if (c->columns.size() != c->target_columns.size()) return Error::invalid_input(kPairColumns);
    if (!blank(c->on_delete) || !blank(c->on_update)) {
      return Error::unsupported(kBigQueryFkActions);
    }
    ZV_ASSIGN_OR_RETURN(const std::string columns, column_list(d, c->columns));
    ZV_ASSIGN_OR_RETURN(const std::string targets, column_list(d, c->target_columns));
    return std::optional<Statements>(one(alter(
        d, c->table,
        fmt::format("ADD CONSTRAINT {} FOREIGN KEY ({}) REFERENCES {} ({}) NOT ENFORCED",
                    d.quote_identifier(c->name), columns, d.qualified_table(c->target), targets))));
  }
  if (std::holds_alternative<SC::AddUnique>(change.v) ||
      std::holds_alternative<SC::AddCheck>(change.v)) {
    return Error::unsupported(kBigQueryConstraints);
  }
  if (const auto* c = std::get_if<SC::DropConstraint>(&change.v)) {
    if (c->kind == ConstraintKind::primary_key) {
      return std::optional<Statements>(one(alter(d, c->table, "DROP PRIMARY KEY")));
    }
  }
  return std::optional<Statements>();
}

Decision cql_rules(const SqlDialect& d, const SchemaChange& change) {
  using SC = SchemaChange;
  const auto statements = [](std::string s) -> Decision {
    return std::optional<Statements>(one(std::move(s)));
  };
  if (std::holds_alternative<SC::RenameTable>(change.v)) return Error::unsupported(kCqlRename);
  if (std::holds_alternative<SC::AlterColumn>(change.v)) return Error::unsupported(kCqlAlter);
  if (std::holds_alternative<SC::AddForeignKey>(change.v) ||
      std::holds_alternative<SC::AddUnique>(change.v) ||
      std::holds_alternative<SC::AddCheck>(change.v) ||
      std::holds_alternative<SC::DropConstraint>(change.v)) {
    return Error::unsupported(kCqlConstraints);
  }
  if (const auto* c = std::get_if<SC::CreateTable>(&change.v)) {
    ZV_ASSIGN_OR_RETURN(std::string s, create_table_sql(d, *c));
    return statements(std::move(s));
  }
  if (const auto* c = std::get_if<SC::AddColumn>(&change.v)) {
    ZV_ASSIGN_OR_RETURN(const std::string def, column_definition(d, c->column));
    return statements(alter(d, c->table, fmt::format("ADD {}", def)));
  }
  if (const auto* c = std::get_if<SC::DropColumn>(&change.v)) {
    ZV_TRY(check_name("The column", c->column));
    return statements(alter(d, c->table, fmt::format("DROP {}", d.quote_identifier(c->column))));
  }
  if (const auto* c = std::get_if<SC::RenameColumn>(&change.v)) {
    ZV_TRY(check_name("The column", c->column));
    ZV_TRY(check_name("The new name", c->new_name));
    return statements(alter(d, c->table,
                            fmt::format("RENAME {} TO {}", d.quote_identifier(c->column),
                                        d.quote_identifier(c->new_name))));
  }
  if (const auto* c = std::get_if<SC::CreateIndex>(&change.v)) {
    ZV_TRY(check_name("The index name", c->name));
    if (c->columns.size() != 1) return Error::unsupported(kCqlIndexColumns);
    if (c->unique || c->columns.front().descending) return Error::unsupported(kCqlIndexKind);
    ZV_TRY(check_name("Column names", c->columns.front().name));
    return statements(fmt::format("CREATE INDEX {} ON {} ({})", d.quote_identifier(c->name),
                                  d.qualified_table(c->table),
                                  d.quote_identifier(c->columns.front().name)));
  }
  if (const auto* c = std::get_if<SC::DropIndex>(&change.v)) {
    ZV_TRY(check_name("The index name", c->name));
    return statements(fmt::format("DROP INDEX {}", d.qualified_table(renamed(c->table, c->name))));
  }
  return std::optional<Statements>();
}

// --- General rules ------------------------------------------------------------------

bool no_ordinary_indexes(SqlFlavor f) {
  return f == SqlFlavor::clickhouse || f == SqlFlavor::snowflake || f == SqlFlavor::vertica;
}

Result<Statements> general_rules(const SqlDialect& d, const SchemaChange& change,
                                 const std::optional<TableStructure>& structure) {
  using SC = SchemaChange;
  const SqlFlavor flavor = d.flavor();
  return std::visit(
      [&](const auto& c) -> Result<Statements> {
        using T = std::decay_t<decltype(c)>;
        const std::string t = d.qualified_table(c.table);
        if constexpr (std::is_same_v<T, SC::CreateTable>) {
          ZV_ASSIGN_OR_RETURN(std::string s, create_table_sql(d, c));
          return one(std::move(s));
        } else if constexpr (std::is_same_v<T, SC::DropTable>) {
          std::string_view word = "TABLE";
          if (c.table.kind == ObjectKind::view) word = "VIEW";
          if (c.table.kind == ObjectKind::materialized_view && flavor != SqlFlavor::clickhouse) {
            word = "MATERIALIZED VIEW";
          }
          std::string_view suffix;
          if (c.cascade) {
            if (flavor == SqlFlavor::postgres || flavor == SqlFlavor::duckdb ||
                flavor == SqlFlavor::snowflake || flavor == SqlFlavor::vertica) {
              suffix = " CASCADE";
            } else if (flavor == SqlFlavor::oracle && word == "TABLE") {
              suffix = " CASCADE CONSTRAINTS";
            }
          }
          return one(fmt::format("DROP {} {}{}", word, t, suffix));
        } else if constexpr (std::is_same_v<T, SC::RenameTable>) {
          ZV_TRY(check_name("The new name", c.new_name));
          const std::string qualified_new = d.qualified_table(renamed(c.table, c.new_name));
          switch (flavor) {
            case SqlFlavor::snowflake:
              return one(alter(d, c.table, fmt::format("RENAME TO {}", qualified_new)));
            case SqlFlavor::sqlserver:
              return one(fmt::format("EXEC sp_rename {}, {}", d.string_literal(t),
                                     d.string_literal(c.new_name)));
            case SqlFlavor::mysql:
            case SqlFlavor::clickhouse:
              return one(fmt::format("RENAME TABLE {} TO {}", t, qualified_new));
            default:
              return one(
                  alter(d, c.table, fmt::format("RENAME TO {}", d.quote_identifier(c.new_name))));
          }
        } else if constexpr (std::is_same_v<T, SC::AddColumn>) {
          ZV_ASSIGN_OR_RETURN(const std::string def, column_definition(d, c.column));
          const std::string_view form = flavor == SqlFlavor::sqlserver ? "ADD {}"
                                        : flavor == SqlFlavor::oracle  ? "ADD ({})"
                                                                       : "ADD COLUMN {}";
          return one(alter(d, c.table, fmt::format(fmt::runtime(form), def)));
        } else if constexpr (std::is_same_v<T, SC::DropColumn>) {
          ZV_TRY(check_name("The column", c.column));
          return one(
              alter(d, c.table, fmt::format("DROP COLUMN {}", d.quote_identifier(c.column))));
        } else if constexpr (std::is_same_v<T, SC::RenameColumn>) {
          ZV_TRY(check_name("The column", c.column));
          ZV_TRY(check_name("The new name", c.new_name));
          if (flavor == SqlFlavor::sqlserver) {
            return one(
                fmt::format("EXEC sp_rename {}, {}, 'COLUMN'",
                            d.string_literal(fmt::format("{}.{}", t, d.quote_identifier(c.column))),
                            d.string_literal(c.new_name)));
          }
          return one(alter(d, c.table,
                           fmt::format("RENAME COLUMN {} TO {}", d.quote_identifier(c.column),
                                       d.quote_identifier(c.new_name))));
        } else if constexpr (std::is_same_v<T, SC::AlterColumn>) {
          ZV_TRY(check_name("The column", c.column));
          if (!c.data_type && !c.nullable && !c.default_change) {
            return Error::invalid_input(kNothingToChange);
          }
          return alter_column_statements(d, c.table, c.column, c.data_type, c.nullable,
                                         c.default_change, structure);
        } else if constexpr (std::is_same_v<T, SC::CreateIndex>) {
          if (no_ordinary_indexes(flavor)) return Error::unsupported(kNoOrdinaryIndexes);
          ZV_TRY(check_name("The index name", c.name));
          ZV_ASSIGN_OR_RETURN(
              std::string s,
              index_statement(d, c.unique, d.quote_identifier(c.name), t, c.columns));
          return one(std::move(s));
        } else if constexpr (std::is_same_v<T, SC::DropIndex>) {
          if (no_ordinary_indexes(flavor)) return Error::unsupported(kNoOrdinaryIndexes);
          ZV_TRY(check_name("The index name", c.name));
          if (flavor == SqlFlavor::mysql && c.name == "PRIMARY") {
            return one(alter(d, c.table, "DROP PRIMARY KEY"));
          }
          if (flavor == SqlFlavor::mysql || flavor == SqlFlavor::sqlserver) {
            return one(fmt::format("DROP INDEX {} ON {}", d.quote_identifier(c.name), t));
          }
          return one(fmt::format("DROP INDEX {}", d.qualified_table(renamed(c.table, c.name))));
        } else if constexpr (std::is_same_v<T, SC::AddForeignKey>) {
          if (flavor == SqlFlavor::clickhouse) return Error::unsupported(kClickHouseConstraints);
          ZV_TRY(check_name("The constraint name", c.name));
          if (c.columns.size() != c.target_columns.size()) {
            return Error::invalid_input(kPairColumns);
          }
          if (flavor == SqlFlavor::oracle && !blank(c.on_update)) {
            return Error::unsupported(kOracleOnUpdate);
          }
          if (flavor == SqlFlavor::vertica && (!blank(c.on_delete) || !blank(c.on_update))) {
            return Error::unsupported(kVerticaActions);
          }
          ZV_ASSIGN_OR_RETURN(const std::string columns, column_list(d, c.columns));
          ZV_ASSIGN_OR_RETURN(const std::string targets, column_list(d, c.target_columns));
          ZV_ASSIGN_OR_RETURN(const std::string on_delete,
                              on_action_clause("ON DELETE", c.on_delete));
          ZV_ASSIGN_OR_RETURN(const std::string on_update,
                              on_action_clause("ON UPDATE", c.on_update));
          return one(
              alter(d, c.table,
                    fmt::format("ADD CONSTRAINT {} FOREIGN KEY ({}) REFERENCES {} ({}){}{}",
                                d.quote_identifier(c.name), columns, d.qualified_table(c.target),
                                targets, on_delete, on_update)));
        } else if constexpr (std::is_same_v<T, SC::AddUnique>) {
          if (flavor == SqlFlavor::clickhouse) return Error::unsupported(kClickHouseConstraints);
          ZV_TRY(check_name("The constraint name", c.name));
          ZV_ASSIGN_OR_RETURN(const std::string columns, column_list(d, c.columns));
          return one(alter(
              d, c.table,
              fmt::format("ADD CONSTRAINT {} UNIQUE ({})", d.quote_identifier(c.name), columns)));
        } else if constexpr (std::is_same_v<T, SC::AddCheck>) {
          ZV_TRY(check_name("The constraint name", c.name));
          ZV_ASSIGN_OR_RETURN(
              const std::string e,
              expression_text(d, std::optional<std::string>(c.expression), "check expression"));
          return one(
              alter(d, c.table,
                    fmt::format("ADD CONSTRAINT {} CHECK ({})", d.quote_identifier(c.name), e)));
        } else if constexpr (std::is_same_v<T, SC::DropConstraint>) {
          ZV_TRY(check_name("The constraint name", c.name));
          const std::string q = d.quote_identifier(c.name);
          if (flavor == SqlFlavor::mysql) {
            switch (c.kind) {
              case ConstraintKind::primary_key:
                return one(alter(d, c.table, "DROP PRIMARY KEY"));
              case ConstraintKind::foreign_key:
                return one(alter(d, c.table, fmt::format("DROP FOREIGN KEY {}", q)));
              case ConstraintKind::unique:
                return one(alter(d, c.table, fmt::format("DROP INDEX {}", q)));
              default:
                break;
            }
          }
          return one(alter(d, c.table, fmt::format("DROP CONSTRAINT {}", q)));
        } else {
          // Whole-table changes are routed before the general rules.
          return Error::internal("This change is built elsewhere.");
        }
      },
      change.v);
}

}  // namespace

Result<std::string> create_table_statement(const SqlDialect& dialect, const ObjectRef& table,
                                           std::span<const ColumnDef> columns,
                                           std::span<const std::string> static_columns,
                                           std::span<const KeyColumn> key_columns) {
  ZV_TRY(check_name("The table name", table.name));
  if (columns.empty()) return Error::invalid_input(kAddColumn);
  std::vector<std::string> partition;
  std::vector<std::string> clustering;
  std::vector<std::string> order;
  bool any_descending = false;
  for (const KeyColumn& k : key_columns) {
    if (!k.clustering) {
      partition.push_back(k.name);
      continue;
    }
    clustering.push_back(k.name);
    order.push_back(
        fmt::format("{} {}", dialect.quote_identifier(k.name), k.descending ? "DESC" : "ASC"));
    any_descending = any_descending || k.descending;
  }
  if (partition.empty()) return Error::invalid_input(kNoPartitionKey);

  std::vector<std::string> parts;
  for (const ColumnDef& c : columns) {
    ZV_ASSIGN_OR_RETURN(std::string def, column_definition(dialect, c));
    const bool is_static =
        std::find(static_columns.begin(), static_columns.end(), c.name) != static_columns.end();
    parts.push_back(is_static ? def + " STATIC" : std::move(def));
  }
  ZV_ASSIGN_OR_RETURN(std::string key, column_list(dialect, partition));
  if (partition.size() > 1) key = fmt::format("({})", key);
  if (!clustering.empty()) {
    ZV_ASSIGN_OR_RETURN(const std::string rest, column_list(dialect, clustering));
    key += ", " + rest;
  }
  parts.push_back(fmt::format("PRIMARY KEY ({})", key));
  std::string s = fmt::format("CREATE TABLE {} (\n  {}\n)", dialect.qualified_table(table),
                              fmt::join(parts, ",\n  "));
  if (any_descending) s += fmt::format(" WITH CLUSTERING ORDER BY ({})", joined(order));
  return s;
}

Result<std::string> rewrite_create_table(std::string_view definition, SqlFlavor flavor,
                                         std::string_view new_name) {
  const auto refuse = [] { return Error::invalid_input(kNotCreateTable); };
  const std::optional<Statement> first = first_statement(definition, flavor);
  if (!first) return refuse();
  std::string_view text =
      trim_unicode_space(definition.substr(first->start, first->end - first->start));
  while (!text.empty() && text.back() == ';') {
    text.remove_suffix(1);
    text = trim_unicode_space(text);
  }

  std::vector<Token> tokens;
  for (const Token& t : tokenize_sql(text, flavor)) {
    if (is_significant(t)) tokens.push_back(t);
  }
  const auto word_is = [&](std::size_t i, std::string_view upper_word) {
    return i < tokens.size() && tokens[i].kind == TokenKind::Word &&
           iequals(token_text(text, tokens[i]), upper_word);
  };
  const auto name_part = [&](std::size_t i) {
    return i < tokens.size() &&
           (tokens[i].kind == TokenKind::Word || tokens[i].kind == TokenKind::QuotedIdent);
  };
  if (!word_is(0, "CREATE")) return refuse();
  std::size_t i = 1;
  while (i < 5 && !word_is(i, "TABLE")) ++i;
  if (!word_is(i, "TABLE")) return refuse();
  ++i;
  if (word_is(i, "IF") && word_is(i + 1, "NOT") && word_is(i + 2, "EXISTS")) i += 3;
  if (!name_part(i)) return refuse();
  const std::size_t name_start = tokens[i].start;
  std::size_t name_end = tokens[i].end;
  while (i + 2 < tokens.size() && tokens[i + 1].kind == TokenKind::Symbol &&
         token_text(text, tokens[i + 1]) == "." && name_part(i + 2)) {
    i += 2;
    name_end = tokens[i].end;
  }
  return fmt::format("{}{}{}", text.substr(0, name_start), new_name, text.substr(name_end));
}

Result<std::vector<std::string>> schema_change_statements(
    const SqlDialect& dialect, const SchemaChange& change,
    const std::optional<TableStructure>& structure, const std::optional<std::string>& definition) {
  using SC = SchemaChange;
  const SqlFlavor flavor = dialect.flavor();
  ZV_TRY(check_table_action(table_actions(flavor, std::nullopt), change));
  if (const auto* c = std::get_if<SC::TruncateTable>(&change.v)) {
    return truncate_sql(dialect, *c, definition);
  }
  if (const auto* c = std::get_if<SC::EmptyTable>(&change.v)) return empty_sql(dialect, *c);
  if (const auto* c = std::get_if<SC::DuplicateTable>(&change.v)) {
    return duplicate_sql(dialect, *c, structure, definition);
  }
  if (is_document_flavor(flavor)) return Error::unsupported(kDocumentSchema);

  Decision decided = std::optional<Statements>();
  if (flavor == SqlFlavor::sqlite) decided = sqlite_rules(dialect, change);
  if (flavor == SqlFlavor::bigquery) decided = bigquery_rules(dialect, change);
  if (flavor == SqlFlavor::cql) decided = cql_rules(dialect, change);
  if (!decided) return std::move(decided).error();
  if (*decided) return std::move(**decided);
  return general_rules(dialect, change, structure);
}

Result<std::vector<BatchStatement>> schema_change_batch(
    const SqlDialect& dialect, const SchemaChange& change,
    const std::optional<TableStructure>& structure, const std::optional<std::string>& definition) {
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> statements,
                      schema_change_statements(dialect, change, structure, definition));
  // Foreign key checks switched off stay off on the connection unless turned
  // back on, whatever happened to the TRUNCATE between.
  const bool restores_checks = dialect.flavor() == SqlFlavor::mysql &&
                               std::holds_alternative<SchemaChange::TruncateTable>(change.v);
  std::vector<BatchStatement> batch;
  batch.reserve(statements.size());
  for (std::string& s : statements) {
    BatchStatement b;
    b.cleanup = restores_checks && s == kMysqlChecksOn;
    b.text = std::move(s);
    batch.push_back(std::move(b));
  }
  return batch;
}

Result<std::string> on_action_clause(std::string_view label,
                                     const std::optional<std::string>& action) {
  if (blank(action)) return std::string();
  const std::string_view trimmed = trim_unicode_space(*action);
  const std::string upper = sql_internal::upper(trimmed);
  static constexpr std::string_view kActions[] = {"CASCADE", "RESTRICT", "SET NULL", "NO ACTION",
                                                  "SET DEFAULT"};
  if (std::find(std::begin(kActions), std::end(kActions), upper) == std::end(kActions)) {
    return Error::invalid_input(fmt::format(kBadFkAction, trimmed));
  }
  return fmt::format(" {} {}", label, upper);
}

std::string join_statements_script(std::span<const std::string> statements) {
  std::string out;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += statements[i];
    out += ';';
  }
  out += '\n';
  return out;
}

}  // namespace zv::core
