// The column pieces of the schema change statements: type and expression
// checks, column definitions and the per-engine forms of ALTER COLUMN.

#include <fmt/format.h>

#include <algorithm>

#include "core/dialect/dialect.h"
#include "core/sql/column_items.h"
#include "core/sql/filter.h"
#include "core/sql/lexer.h"
#include "core/sql/schema_change.h"
#include "core/sql/text_internal.h"
#include "core/text.h"

namespace zv::core {
namespace {

using sql_internal::lower;

// The texts with `{}` are fmt patterns filled in by fmt::format, so a literal brace in one of them
// must be doubled. The texts without it are returned as they stand.
constexpr std::string_view kEnterType = "Enter a column type.";
constexpr std::string_view kEnterTypeFor = "Enter a column type for `{}`.";
constexpr std::string_view kBadType = "`{}` is not a valid column type.";
constexpr std::string_view kUnbalancedType = "`{}` has unbalanced parentheses.";
constexpr std::string_view kEnterExpression = "Enter the {}.";
constexpr std::string_view kNotOneExpression =
    "The {} must be one expression: no `,`, `;` or comment outside brackets and quotes.";
constexpr std::string_view kNoColumns = "Choose at least one column.";
constexpr std::string_view kCqlNoDefaults = "Cassandra columns have no defaults.";
constexpr std::string_view kNoIdentity =
    "This engine has no identity columns; use a sequence or a default.";
constexpr std::string_view kIdentityDefault =
    "An identity column numbers itself; it cannot have a default.";
constexpr std::string_view kSnowflakeSetDefault =
    "Snowflake can only add a default when the column is created (or set a sequence default).";
constexpr std::string_view kBigQueryRequired =
    "BigQuery cannot make an existing column REQUIRED; create a new table and copy the rows.";
constexpr std::string_view kSqliteAlter =
    "SQLite cannot change a column's type, nullability or default. Create a new table and copy "
    "the rows.";
constexpr std::string_view kCqlAlter =
    "Cassandra cannot change a column's type, nullability or default.";
constexpr std::string_view kDocumentSchema = "Document collections have no SQL schema to change.";
constexpr std::string_view kUnknownColumn = "Unknown column `{}`.";
constexpr std::string_view kGeneratedColumn =
    "Generated columns are changed with SQL in the editor.";
// The stored default is written back into a MODIFY COLUMN; a text that reads
// as more than one expression would add clauses of its own.
constexpr std::string_view kStoredDefault =
    "The column's current default cannot be kept as it is stored; set or drop the default in "
    "the same change.";

// SQL Server keeps a column's default as a named constraint, so the name is looked up when the
// statement runs. ALTER TABLE takes no variable for a constraint name, hence the text built in
// `@zv_sql` and run with EXEC; QUOTENAME brackets the name that was found. A column without a
// default leaves `@zv_default` null and nothing is run. The variables live only within one batch,
// so these statements must stay together in a single string.
constexpr std::string_view kSqlServerDropDefault =
    "DECLARE @zv_default sysname = (SELECT dc.name FROM sys.default_constraints dc JOIN "
    "sys.columns c ON c.object_id = dc.parent_object_id AND c.column_id = dc.parent_column_id "
    "WHERE dc.parent_object_id = OBJECT_ID({}) AND c.name = {})\n"
    "DECLARE @zv_sql nvarchar(max) = {} + QUOTENAME(@zv_default)\n"
    "IF @zv_default IS NOT NULL EXEC (@zv_sql)";

// An absent text and one made only of whitespace count the same. column_definition reads both as
// "no default", while expression_text refuses both.
bool blank(const std::optional<std::string>& text) {
  return !text || trim_unicode_space(*text).empty();
}

// CQL is not in this list: alter_column_statements answers it with a message of its own before
// asking here.
bool is_document_flavor(SqlFlavor f) {
  return f == SqlFlavor::mongodb || f == SqlFlavor::partiql || f == SqlFlavor::redis ||
         f == SqlFlavor::query_dsl || f == SqlFlavor::cypher;
}

// A comma, semicolon or comment outside quotes and brackets: in a statement
// that lists its clauses, such a text would add clauses of its own
// (`'z', DROP COLUMN b` as a default).
bool ends_its_clause(std::string_view text, SqlFlavor flavor) {
  // Where the server's own setting decides where a string ends, so does it
  // for the clause.
  if (!reads_alike_under_either_escaping(text, flavor)) return true;
  // Only a comma at depth 0 ends the clause. `coalesce(a, 'x,y')` passes: its first comma is read
  // at depth 1 and the second lies inside a string token. `1, DROP COLUMN b` is caught at its
  // comma. A semicolon or a comment is refused at any depth.
  int depth = 0;
  for (const Token& t : tokenize_sql(text, flavor)) {
    if (t.kind == TokenKind::Comment || t.kind == TokenKind::Semicolon) return true;
    depth += bracket_depth_delta(text, t);
    if (t.kind == TokenKind::Symbol && depth == 0 && token_text(text, t) == ",") return true;
  }
  return false;
}

// The result points into `structure`, so it is valid only while the caller's object lives
// unchanged. Names are compared exactly, including case. A table whose structure was not supplied
// gives the same error as a column that is not in it.
Result<const ColumnInfo*> existing_column(const std::optional<TableStructure>& structure,
                                          std::string_view column) {
  if (structure) {
    for (const ColumnInfo& c : structure->columns) {
      if (c.name == column) return &c;
    }
  }
  return Error::invalid_input(fmt::format(kUnknownColumn, column));
}

// ClickHouse writes nullability as part of the type, so an outer wrapper is taken off first and
// put back only if the column is to be nullable. `Nullable(String)` has 16 characters: skipping
// the 9 of the prefix and keeping 16 - 10 = 6 leaves `String`. That is returned bare for a
// non-nullable column and wrapped once, not twice, for a nullable one.
std::string clickhouse_type(std::string_view base, bool nullable) {
  if (base.size() >= 10 && base.starts_with("Nullable(") && base.ends_with(")")) {
    base = base.substr(9, base.size() - 10);
  }
  if (nullable && !base.starts_with("Nullable(")) return fmt::format("Nullable({})", base);
  return std::string(base);
}

// MODIFY COLUMN restates the whole column, so what the change leaves alone is
// copied from the current column.
Result<std::string> mysql_rebuilt_column(const SqlDialect& d, const ColumnInfo& x,
                                         const std::optional<std::string>& type,
                                         std::optional<bool> nullable,
                                         const std::optional<DefaultChange>& change,
                                         const std::optional<std::string>& expression) {
  // A column marked both generated and identity goes on, since AUTO_INCREMENT can be restated
  // below. Any other generated column would lose its expression in the rebuilt text.
  if (x.generated && !x.identity) return Error::unsupported(kGeneratedColumn);
  std::string text =
      fmt::format("MODIFY COLUMN {} {}", d.quote_identifier(x.name), type ? *type : x.data_type);
  text += nullable.value_or(x.nullable) ? " NULL" : " NOT NULL";
  // There are three outcomes: a new expression is written, an untouched default is copied from the
  // column, and a requested drop writes no DEFAULT at all. For an `int NOT NULL` column with
  // default 0 that only changes to `bigint`, the text ends in `bigint NOT NULL DEFAULT 0`.
  if (expression) {
    text += " DEFAULT " + *expression;
  } else if (!change && x.default_value) {
    // The stored text passes the same checks as one that was typed in. The error is replaced
    // because the caller never entered this expression, and a message about its syntax would not
    // say how to go on.
    auto kept = expression_text(d, x.default_value, "default");
    if (!kept) {
      return Error::invalid_input(kStoredDefault);
    }
    text += " DEFAULT " + *kept;
  }
  if (x.identity) text += " AUTO_INCREMENT";
  if (x.comment) text += " COMMENT " + d.string_literal(*x.comment);
  return text;
}

}  // namespace

// Works on token kinds alone: it makes sure the text can stand as one type inside a larger
// statement, not that the server knows the type. On success the trimmed text comes back with its
// case and inner spacing unchanged.
Result<std::string> column_type_text(const SqlDialect& dialect, std::string_view text) {
  const std::string_view t = trim_unicode_space(text);
  if (t.empty() || t.size() > kMaxColumnTypeBytes) return Error::invalid_input(kEnterType);
  const std::string low = lower(t);
  const bool literals_allowed = low.starts_with("enum") || low.starts_with("set");
  const SqlFlavor flavor = dialect.flavor();
  // Only CQL and BigQuery write type parameters in angle brackets, as in `map<text, int>`. For the
  // other flavors `<` and `>` fall through to the refusal of unknown symbols.
  const bool angles = flavor == SqlFlavor::cql || flavor == SqlFlavor::bigquery;
  const auto invalid = [&] { return Error::invalid_input(fmt::format(kBadType, t)); };

  int parens = 0;
  int brackets = 0;
  int squares = 0;
  for (const Token& token : tokenize_sql(t, flavor)) {
    const std::string_view s = token_text(t, token);
    switch (token.kind) {
      case TokenKind::Whitespace:
      case TokenKind::Word:
      case TokenKind::QuotedIdent:
      case TokenKind::Number:
        break;
      case TokenKind::StringLiteral:
        if (!literals_allowed) return invalid();
        break;
      case TokenKind::OpenParen:
        ++parens;
        break;
      case TokenKind::CloseParen:
        // Checked at each closing parenthesis, because the final count alone would miss a wrong
        // order: `int)(` ends at 0 but is refused here at -1.
        if (--parens < 0) return invalid();
        break;
      case TokenKind::Symbol:
        if (angles && (s == "<" || s == ">")) {
          brackets += s == "<" ? 1 : -1;
          if (brackets < 0) return invalid();
        } else if (s == "[" || s == "]") {
          squares += s == "[" ? 1 : -1;
        } else if (s == ",") {
          // A comma outside every bracket would end the column's clause
          // (`int, DROP COLUMN b`).
          if (parens == 0 && brackets == 0 && squares <= 0) return invalid();
        } else if (s != "." && s != "[]") {
          return invalid();
        }
        break;
      default:
        return invalid();
    }
  }
  // Catches what was opened and not closed: `decimal(10` arrives here with `parens` at 1.
  if (parens != 0 || brackets != 0) {
    return Error::invalid_input(fmt::format(kUnbalancedType, t));
  }
  // An enum member's string must end where the server ends it, whatever its
  // backslash setting.
  if (!reads_alike_under_either_escaping(t, flavor)) return invalid();
  return std::string(t);
}

// Returns the text as validate_filter hands it back, and the clause check runs on that result, not
// on the raw input. `label` only names the expression in the messages.
Result<std::string> expression_text(const SqlDialect& dialect,
                                    const std::optional<std::string>& text,
                                    std::string_view label) {
  if (blank(text)) return Error::invalid_input(fmt::format(kEnterExpression, label));
  ZV_ASSIGN_OR_RETURN(std::optional<std::string> checked, validate_filter(dialect, text));
  std::string expression = std::move(checked).value_or(std::string());
  if (ends_its_clause(expression, dialect.flavor())) {
    return Error::invalid_input(fmt::format(kNotOneExpression, label));
  }
  return expression;
}

// Builds the quoted, comma-separated list in the order given. The first name that fails its check
// ends the call, so no partial list is returned.
Result<std::string> column_list(const SqlDialect& dialect, std::span<const std::string> names) {
  if (names.empty()) return Error::invalid_input(kNoColumns);
  std::vector<std::string> quoted;
  quoted.reserve(names.size());
  for (const std::string& name : names) {
    ZV_TRY(check_name("Column names", name));
    quoted.push_back(dialect.quote_identifier(name));
  }
  return fmt::format("{}", fmt::join(quoted, ", "));
}

// Builds the parts in a fixed order: name, type or identity clause, default, NOT NULL. The texts
// that cannot be quoted, type and default, go through column_type_text and expression_text before
// they are appended.
Result<std::string> column_definition(const SqlDialect& dialect, const ColumnDef& column) {
  ZV_TRY(check_name("Column names", column.name));
  const SqlFlavor flavor = dialect.flavor();
  // SQLite takes a column without a type (it has no affinity then); every
  // other engine needs one, and the message says for which column.
  const bool untyped = trim_unicode_space(column.data_type).empty();
  if (untyped && (flavor != SqlFlavor::sqlite || column.identity)) {
    return Error::invalid_input(fmt::format(kEnterTypeFor, column.name));
  }
  std::string type;
  if (!untyped) {
    ZV_ASSIGN_OR_RETURN(type, column_type_text(dialect, column.data_type));
  }
  const bool has_default = !blank(column.default_value);
  if (flavor == SqlFlavor::cql && has_default) return Error::unsupported(kCqlNoDefaults);
  // Nullability goes into the type here, which is why ClickHouse is left out of the NOT NULL step
  // at the end. A type already written as `Nullable(...)` is not wrapped again.
  if (flavor == SqlFlavor::clickhouse && column.nullable && !type.starts_with("Nullable(")) {
    type = fmt::format("Nullable({})", type);
  }

  std::string text = dialect.quote_identifier(column.name);
  if (column.identity) {
    // The clause is appended without a space in front, so the dialect's text has to bring its own.
    const std::optional<std::string_view> clause = dialect.identity_clause();
    if (!clause) return Error::unsupported(kNoIdentity);
    if (dialect.identity_forbids_default()) {
      if (has_default) return Error::unsupported(kIdentityDefault);
      text += *clause;
    } else {
      text += " " + type + std::string(*clause);
    }
  } else if (!untyped) {
    text += " " + type;
  }
  if (has_default) {
    ZV_ASSIGN_OR_RETURN(const std::string e,
                        expression_text(dialect, column.default_value, "default"));
    text += " DEFAULT " + e;
  }
  if (!column.nullable && flavor != SqlFlavor::cql && flavor != SqlFlavor::clickhouse) {
    text += " NOT NULL";
  }
  return text;
}

// Returns the statements in the order they are to be run. An empty optional means "leave this
// alone", so `nullable` has three states. Refusals that depend only on the engine, and the checks
// of type and default, come before any statement is built. `structure` is read only for MySQL, SQL
// Server and ClickHouse, and there only when type or nullability changes, because their statements
// restate parts of the column that the request may not mention.
Result<std::vector<std::string>> alter_column_statements(
    const SqlDialect& dialect, const ObjectRef& table, std::string_view column,
    const std::optional<std::string>& data_type, std::optional<bool> nullable,
    const std::optional<DefaultChange>& default_change,
    const std::optional<TableStructure>& structure) {
  const SqlFlavor flavor = dialect.flavor();
  if (flavor == SqlFlavor::sqlite) return Error::unsupported(kSqliteAlter);
  if (flavor == SqlFlavor::cql) return Error::unsupported(kCqlAlter);
  if (is_document_flavor(flavor)) return Error::unsupported(kDocumentSchema);

  const bool sets_default =
      default_change && std::holds_alternative<DefaultChange::Set>(default_change->v);
  // Any change that is not a Set counts as a drop, so exactly one of the two flags is true when a
  // change is given and neither when it is not.
  const bool drops_default = default_change && !sets_default;
  if (flavor == SqlFlavor::snowflake && sets_default) {
    return Error::unsupported(kSnowflakeSetDefault);
  }
  // An empty optional does not equal false, so only an explicit request for NOT NULL is refused;
  // leaving nullability alone passes.
  if (flavor == SqlFlavor::bigquery && nullable == false) {
    return Error::unsupported(kBigQueryRequired);
  }

  std::optional<std::string> type;
  if (data_type) {
    ZV_ASSIGN_OR_RETURN(std::string t, column_type_text(dialect, *data_type));
    type = std::move(t);
  }
  std::optional<std::string> expression;
  if (sets_default) {
    ZV_ASSIGN_OR_RETURN(
        std::string e,
        expression_text(dialect, std::get<DefaultChange::Set>(default_change->v).expression,
                        "default"));
    expression = std::move(e);
  }

  // `t` and `c` are already quoted and go straight into SQL. The bare `column` is still needed to
  // look the column up in `structure` and to compare it with the names in SQL Server's catalog.
  const std::string t = dialect.qualified_table(table);
  const std::string c = dialect.quote_identifier(column);
  const auto alter = [&](std::string_view action) {
    return fmt::format("ALTER TABLE {} {}", t, action);
  };
  const auto set_or_drop_not_null = [&](bool n) {
    return fmt::format("ALTER COLUMN {} {} NOT NULL", c, n ? "DROP" : "SET");
  };
  const auto default_action = [&] {
    return expression ? fmt::format("ALTER COLUMN {} SET DEFAULT {}", c, *expression)
                      : fmt::format("ALTER COLUMN {} DROP DEFAULT", c);
  };
  const bool rebuilds = type.has_value() || nullable.has_value();

  std::vector<std::string> out;
  switch (flavor) {
    case SqlFlavor::postgres: {
      std::vector<std::string> actions;
      // USING gives the conversion explicitly, because PostgreSQL refuses a change such as text to
      // integer when no automatic cast exists. The column and type appear twice, as in `ALTER
      // COLUMN "a" TYPE integer USING "a"::integer`.
      if (type)
        actions.push_back(fmt::format("ALTER COLUMN {0} TYPE {1} USING {0}::{1}", c, *type));
      if (nullable) actions.push_back(set_or_drop_not_null(*nullable));
      if (default_change) actions.push_back(default_action());
      // All actions share one ALTER TABLE, so PostgreSQL applies them together or not at all.
      out.push_back(alter(fmt::format("{}", fmt::join(actions, ",\n  "))));
      break;
    }
    case SqlFlavor::mysql: {
      // A change of the default alone has its own short form in MySQL. It needs no table structure
      // and cannot disturb the column's other attributes.
      if (!rebuilds) {
        out.push_back(alter(default_action()));
        break;
      }
      ZV_ASSIGN_OR_RETURN(const ColumnInfo* x, existing_column(structure, column));
      ZV_ASSIGN_OR_RETURN(const std::string text, mysql_rebuilt_column(dialect, *x, type, nullable,
                                                                       default_change, expression));
      out.push_back(alter(text));
      break;
    }
    case SqlFlavor::sqlserver: {
      if (rebuilds) {
        ZV_ASSIGN_OR_RETURN(const ColumnInfo* x, existing_column(structure, column));
        // SQL Server's ALTER COLUMN takes type and nullability together, and leaving the latter
        // out could make a NOT NULL column nullable. Widening an `nvarchar(50) NOT NULL` column to
        // `nvarchar(100)` therefore writes `nvarchar(100) NOT NULL`.
        out.push_back(alter(fmt::format("ALTER COLUMN {} {} {}", c, type ? *type : x->data_type,
                                        nullable.value_or(x->nullable) ? "NULL" : "NOT NULL")));
      }
      // Runs for a new default as well as for a drop: a column can hold only one default
      // constraint, so the old one has to go before ADD DEFAULT below. The table name goes in
      // quoted form into a string literal for OBJECT_ID, while the column name goes in unquoted,
      // as sys.columns stores it.
      if (default_change) {
        out.push_back(fmt::format(
            kSqlServerDropDefault, dialect.string_literal(t), dialect.string_literal(column),
            dialect.string_literal(fmt::format("ALTER TABLE {} DROP CONSTRAINT ", t))));
      }
      if (expression) out.push_back(alter(fmt::format("ADD DEFAULT {} FOR {}", *expression, c)));
      break;
    }
    case SqlFlavor::oracle: {
      // Oracle takes all parts in one MODIFY, with DEFAULT ahead of the null constraint:
      // `NUMBER(10) DEFAULT 0 NOT NULL`. A default cannot be removed from an Oracle column, so a
      // drop is written as DEFAULT NULL, which has the same effect on inserted rows.
      std::string clause = c;
      if (type) clause += " " + *type;
      if (expression) clause += " DEFAULT " + *expression;
      if (drops_default) clause += " DEFAULT NULL";
      if (nullable) clause += *nullable ? " NULL" : " NOT NULL";
      out.push_back(alter(fmt::format("MODIFY ({})", clause)));
      break;
    }
    case SqlFlavor::clickhouse: {
      // Either half of the request is completed from the current column. Changing only the type of
      // a nullable column to `Int64` gives `Nullable(Int64)`; making a `String` column nullable
      // gives `Nullable(String)`. The default is handled by a statement of its own below.
      if (rebuilds) {
        ZV_ASSIGN_OR_RETURN(const ColumnInfo* x, existing_column(structure, column));
        out.push_back(alter(fmt::format(
            "MODIFY COLUMN {} {}", c,
            clickhouse_type(type ? *type : x->data_type, nullable.value_or(x->nullable)))));
      }
      if (expression)
        out.push_back(alter(fmt::format("MODIFY COLUMN {} DEFAULT {}", c, *expression)));
      if (drops_default) out.push_back(alter(fmt::format("MODIFY COLUMN {} REMOVE DEFAULT", c)));
      break;
    }
    // The two engines share every form but the type change, where DuckDB writes TYPE and Vertica
    // SET DATA TYPE. Each action becomes its own ALTER TABLE.
    case SqlFlavor::duckdb:
    case SqlFlavor::vertica: {
      if (type) {
        out.push_back(
            alter(fmt::format("ALTER COLUMN {} {} {}", c,
                              flavor == SqlFlavor::duckdb ? "TYPE" : "SET DATA TYPE", *type)));
      }
      if (nullable) out.push_back(alter(set_or_drop_not_null(*nullable)));
      if (default_change) out.push_back(alter(default_action()));
      break;
    }
    case SqlFlavor::snowflake: {
      if (type) out.push_back(alter(fmt::format("ALTER COLUMN {} SET DATA TYPE {}", c, *type)));
      if (nullable) out.push_back(alter(set_or_drop_not_null(*nullable)));
      // Setting a default was refused earlier for Snowflake, so default_action can only yield DROP
      // DEFAULT here.
      if (drops_default) out.push_back(alter(default_action()));
      break;
    }
    case SqlFlavor::bigquery: {
      if (type) out.push_back(alter(fmt::format("ALTER COLUMN {} SET DATA TYPE {}", c, *type)));
      // Only true can arrive here, since a request for NOT NULL was refused at the top; DROP NOT
      // NULL is therefore the one form needed.
      if (nullable) out.push_back(alter(fmt::format("ALTER COLUMN {} DROP NOT NULL", c)));
      if (default_change) out.push_back(alter(default_action()));
      break;
    }
    default:
      return Error::unsupported(kDocumentSchema);
  }
  return out;
}

}  // namespace zv::core
