/*
 * Checks the builders that turn a requested schema change into SQL text, engine by engine, by
 * comparing the whole generated statement or the exact error kind and message. The early tests
 * cover the pieces, such as names, types, expressions and column definitions; the later ones send
 * a complete change through the router with `build` and check the list of statements that comes
 * back. Most tests are tables of cases run in a loop, so a new rule is usually a new row. No
 * database is contacted and the tests share no mutable state, so they can run in any order.
 */
#include "core/sql/schema_change.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/dialect/dialect.h"
#include "core/sql/column_items.h"
#include "testing/matchers.h"

namespace zv::core {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using zv::testing::ErrorIs;
using zv::testing::IsOk;
using SC = SchemaChange;
using Change = decltype(SchemaChange::v);
using Strings = std::vector<std::string>;

// The fixed names show which parts an engine uses in a qualified name: Postgres output has
// `"s"."t"`, MySQL `d`.`t`, and DuckDB all three parts. Every expected string in the tests depends
// on these letters. Pass another `kind` to reach the view branches or the "is not a table"
// refusals.
ObjectRef tbl(ObjectKind kind = ObjectKind::table) { return {kind, "d", "s", "t", std::nullopt}; }

// The defaults describe the plainest column: nullable, no default, no identity. The last two
// arguments are positional, so an identity column has to spell out the ones before it, as in
// `col("id", "bigint", false, std::nullopt, true)`.
ColumnDef col(std::string name, std::string type, bool nullable = true,
              std::optional<std::string> def = std::nullopt, bool identity = false) {
  return {std::move(name), std::move(type), nullable, std::move(def), identity};
}

// Describes a column as it already exists in a table, while `col` describes one that is being
// requested. Flags such as `identity`, `generated` and `primary_key`, as well as the stored
// default and comment, keep their initial values until a test sets them.
ColumnInfo info(std::string name, std::string type, bool nullable = true) {
  ColumnInfo c;
  c.name = std::move(name);
  c.data_type = std::move(type);
  c.nullable = nullable;
  return c;
}

// Wraps one alternative of the change variant and sends it through the router. Leaving out
// `structure` or `definition` stands for a caller that did not load them; some refusal tests rely
// on that to reach the `internal` errors, so these defaults should stay empty.
Result<Strings> build(const SqlDialect& d, Change change,
                      const std::optional<TableStructure>& structure = std::nullopt,
                      const std::optional<std::string>& definition = std::nullopt) {
  return schema_change_statements(d, SchemaChange{std::move(change)}, structure, definition);
}

// --- Names, types, expressions ----------------------------------------------------

TEST(CheckName, CountsCharactersAndRefusesBlankOrControl) {
  // Separates a character count from a byte count. After the loop `wide` holds 128 characters in
  // 256 bytes and must pass; adding one `e` makes 129 characters and must fail. A limit measured
  // in bytes would refuse both.
  std::string wide;
  for (int i = 0; i < 128; ++i) wide += "\xC3\xA9";  // é, two bytes each
  // The padded name passes, so surrounding spaces are tolerated as long as something else is left,
  // while a name of only spaces is refused. `\xC2\x85` is the UTF-8 form of the control character
  // U+0085, which shows that control characters beyond ASCII count too. Its literal is split
  // before `b` because `b` is a hex digit and would otherwise be read as part of the escape.
  const struct {
    std::string name;
    bool ok;
  } cases[] = {
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {wide, true},
      {wide + "e", false},
      {"   ", false},
      {"a\tb", false},
      {"", false},
      {" padded ", true},
      {"a\xC2\x85"
       "b",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.ok) {
      EXPECT_THAT(check_name("Column names", c.name), IsOk());
    } else {
      // One message serves every refusal, whether the name is empty, too long or has a control
      // character. The label given as the first argument opens the sentence, which is how other
      // callers get "The column must be" or "The new name must be" from the same check.
      EXPECT_THAT(check_name("Column names", c.name),
                  ErrorIs(ErrorKind::invalid_input, "Column names must be 1\u2013128 characters."));
    }
  }
}

TEST(ColumnTypeText, AcceptsTypeShapedTextOnly) {
  // Accepted text comes back trimmed but otherwise unchanged. What counts as a bracket depends on
  // the flavor: `map<text, int>` is a type in CQL and refused in Postgres. The two bracket faults
  // have different messages: one left open, as in `numeric(10`, is reported as unbalanced, while a
  // surplus closing one, as in `decimal(10,2))`, is reported as not a valid type.
  const struct {
    SqlFlavor flavor;
    std::string_view text;
    std::optional<std::string_view> accepted;  // nullopt: refused with `message`
    std::string_view message = "";
  } cases[] = {
      {SqlFlavor::postgres, " numeric(10, 2) ", "numeric(10, 2)"},
      {SqlFlavor::postgres, "varchar[]", "varchar[]"},
      {SqlFlavor::postgres, "int[]", "int[]"},
      {SqlFlavor::postgres, "character varying(20)", "character varying(20)"},
      {SqlFlavor::postgres, "double precision", "double precision"},
      {SqlFlavor::postgres, "public.\"My Type\"", "public.\"My Type\""},
      {SqlFlavor::mysql, "enum('a','b')", "enum('a','b')"},
      {SqlFlavor::mysql, "SET('x')", "SET('x')"},
      {SqlFlavor::cql, "map<text, int>", "map<text, int>"},
      {SqlFlavor::cql, "frozen<list<int> >", "frozen<list<int> >"},
      {SqlFlavor::bigquery, "ARRAY<STRING>", "ARRAY<STRING>"},
      {SqlFlavor::postgres, "int; drop table t", std::nullopt,
       "`int; drop table t` is not a valid column type."},
      {SqlFlavor::postgres, "numeric(10", std::nullopt, "`numeric(10` has unbalanced parentheses."},
      {SqlFlavor::postgres, "decimal(10,2))", std::nullopt,
       "`decimal(10,2))` is not a valid column type."},
      {SqlFlavor::postgres, "varchar(10) default 'x'", std::nullopt,
       "`varchar(10) default 'x'` is not a valid column type."},
      {SqlFlavor::postgres, "map<text, int>", std::nullopt,
       "`map<text, int>` is not a valid column type."},
      {SqlFlavor::bigquery, "ARRAY<STRING", std::nullopt,
       "`ARRAY<STRING` has unbalanced parentheses."},
      {SqlFlavor::cql, "list<int>>", std::nullopt, "`list<int>>` is not a valid column type."},
      {SqlFlavor::postgres, "int -- x", std::nullopt, "`int -- x` is not a valid column type."},
      {SqlFlavor::postgres, "int /* x */", std::nullopt,
       "`int /* x */` is not a valid column type."},
      {SqlFlavor::postgres, "int $1", std::nullopt, "`int $1` is not a valid column type."},
      {SqlFlavor::postgres, "   ", std::nullopt, "Enter a column type."},
      // A comma outside every bracket would end the column's clause.
      {SqlFlavor::postgres, "text, DROP COLUMN b", std::nullopt,
       "`text, DROP COLUMN b` is not a valid column type."},
      {SqlFlavor::cql, "map<text, int>, x int", std::nullopt,
       "`map<text, int>, x int` is not a valid column type."},
      {SqlFlavor::mysql, "enum('a,b', 'c')", "enum('a,b', 'c')"},
      // Under NO_BACKSLASH_ESCAPES the member would end at the backslash.
      {SqlFlavor::mysql, "enum('a\\', DROP COLUMN b, c enum(')", std::nullopt,
       "`enum('a\\', DROP COLUMN b, c enum(')` is not a valid column type."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = column_type_text(dialect_for_flavor(c.flavor), c.text);
    if (c.accepted) {
      EXPECT_THAT(r, IsOk());
      // `EXPECT_THAT` records a failure and carries on, so the value is read only when there is
      // one. This lets the remaining rows run after a row is wrongly refused.
      if (r) {
        EXPECT_EQ(*r, *c.accepted);
      }
    } else {
      EXPECT_THAT(r, ErrorIs(ErrorKind::invalid_input, std::string(c.message)));
    }
  }
  // The limit is 200 characters, and the pair of checks fixes it from both sides. Text of 201
  // characters gets the same "Enter a column type." message as blank text and is not echoed back.
  // The type name itself is not looked up, since 200 letters `a` pass.
  EXPECT_THAT(column_type_text(postgres_dialect(), std::string(201, 'a')),
              ErrorIs(ErrorKind::invalid_input, "Enter a column type."));
  EXPECT_THAT(column_type_text(postgres_dialect(), std::string(200, 'a')), IsOk());
}

TEST(ExpressionText, HoldsTheUserTextToOneExpression) {
  const SqlDialect& pg = postgres_dialect();
  // The result is the trimmed expression, so surrounding spaces never reach the generated clause.
  // The last argument is only a label for the messages, which is why the next two checks read
  // "Enter the default." and "Enter the check expression." for input that is missing or blank.
  EXPECT_EQ(*expression_text(pg, std::string(" now() "), "default"), "now()");
  EXPECT_THAT(expression_text(pg, std::nullopt, "default"),
              ErrorIs(ErrorKind::invalid_input, "Enter the default."));
  EXPECT_THAT(expression_text(pg, std::string("  "), "check expression"),
              ErrorIs(ErrorKind::invalid_input, "Enter the check expression."));
  // Each of these would change how the text after it is read: a second statement, a comment that
  // hides the rest of the line, a bracket left open or closed too often, and a string that never
  // ends. Only the error kind is fixed here, so the wording for these inputs may change without
  // breaking the test.
  for (std::string_view bad : {"1; drop table t", "1 -- x", "(1", "1)", "'open"}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(expression_text(pg, std::string(bad), "default"),
                ErrorIs(ErrorKind::invalid_input, ::testing::_));
  }
  EXPECT_THAT(expression_text(mysql_dialect(), std::string("1 /*! , x */"), "default"),
              ErrorIs(ErrorKind::invalid_input, ::testing::_));
  // What would end the clause and start another action is refused, naming the field.
  for (std::string_view bad : {"'z', DROP COLUMN b", "'z' /* x */", "1 /* , */"}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(expression_text(pg, std::string(bad), "default"),
                ErrorIs(ErrorKind::invalid_input,
                        "The default must be one expression: no `,`, `;` or comment outside "
                        "brackets and quotes."));
  }
  // The counterpart to the refusals above: a comma is accepted inside parentheses, square brackets
  // or a quoted string, because there it cannot end the clause. A plain search for `,` would
  // wrongly refuse all three.
  for (std::string_view good : {"coalesce(a, 'x,y')", "ARRAY[1, 2]", "'a,b'"}) {
    EXPECT_THAT(expression_text(pg, std::string(good), "check expression"), IsOk()) << good;
  }
}

TEST(ColumnList, QuotesEveryNameInOrder) {
  // The name with a space shows that names are quoted and not restricted to identifier characters.
  // The order must be kept because it carries meaning in keys and indexes, and in a foreign key it
  // decides which column is paired with which.
  const Strings names = {"b", "a c"};
  EXPECT_EQ(*column_list(mysql_dialect(), names), "`b`, `a c`");
  EXPECT_THAT(column_list(mysql_dialect(), {}),
              ErrorIs(ErrorKind::invalid_input, "Choose at least one column."));
  // One bad name refuses the whole list, even after a valid one. Skipping it would build a key or
  // index over fewer columns than were asked for.
  const Strings bad = {"a", ""};
  EXPECT_THAT(column_list(mysql_dialect(), bad),
              ErrorIs(ErrorKind::invalid_input, "Column names must be 1\u2013128 characters."));
}

TEST(ColumnDefinition, PartsInOrderPerEngine) {
  // The order is name, type, identity, default, then `NOT NULL`. A blank default counts as no
  // default. Vertica's `IDENTITY(1,1)` takes the place of the type, and SQLite gets no identity
  // keyword at all. ClickHouse expresses nullability in the type, so `String` becomes
  // `Nullable(String)`, and a type already wrapped is not wrapped again. Cassandra drops the `NOT
  // NULL` request without an error.
  const struct {
    const SqlDialect* dialect;
    ColumnDef column;
    std::string_view expected;
  } cases[] = {
      {&postgres_dialect(), col("id", "bigint", false, std::nullopt, true),
       R"("id" bigint GENERATED BY DEFAULT AS IDENTITY NOT NULL)"},
      {&postgres_dialect(), col("n", "int", false, std::string(" 0 ")),
       R"("n" int DEFAULT 0 NOT NULL)"},
      {&postgres_dialect(), col("n", "int", true, std::string("  ")), R"("n" int)"},
      {&mysql_dialect(), col("id", "int", false, std::nullopt, true),
       "`id` int AUTO_INCREMENT NOT NULL"},
      {&sqlite_dialect(), col("id", "integer", false, std::nullopt, true),
       R"("id" integer NOT NULL)"},
      {&vertica_dialect(), col("id", "int", false, std::nullopt, true),
       R"("id" IDENTITY(1,1) NOT NULL)"},
      {&clickhouse_dialect(), col("a", "String"), "`a` Nullable(String)"},
      {&clickhouse_dialect(), col("a", "Nullable(String)"), "`a` Nullable(String)"},
      {&clickhouse_dialect(), col("a", "String", false), "`a` String"},
      {&cassandra_dialect(), col("a", "text", false), R"("a" text)"},
      // SQLite takes a column without a type.
      {&sqlite_dialect(), col("a", ""), R"("a")"},
      {&sqlite_dialect(), col("a", " \t", false, std::string("5")), R"("a" DEFAULT 5 NOT NULL)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    const auto r = column_definition(*c.dialect, c.column);
    // `ASSERT_THAT` leaves the test at once, which protects the dereference on the next line. The
    // price is that the rows after a failing one are not run.
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(*r, c.expected);
  }
  // Elsewhere (and for SQLite's identity column) a type is needed, for the named column.
  for (const SqlDialect* d :
       {&postgres_dialect(), &mysql_dialect(), &clickhouse_dialect(), &vertica_dialect()}) {
    EXPECT_THAT(column_definition(*d, col("note", "  ")),
                ErrorIs(ErrorKind::invalid_input, "Enter a column type for `note`."));
  }
  // SQLite's freedom to omit the type ends with an identity column, which has to be of type
  // INTEGER to number itself. An empty type is therefore refused here, though it was accepted for
  // the plain column in the table above.
  EXPECT_THAT(column_definition(sqlite_dialect(), col("id", "", false, std::nullopt, true)),
              ErrorIs(ErrorKind::invalid_input, "Enter a column type for `id`."));
  EXPECT_THAT(column_definition(cassandra_dialect(), col("a", "text", true, std::string("1"))),
              ErrorIs(ErrorKind::unsupported, "Cassandra columns have no defaults."));
  // Unlike `NOT NULL` in Cassandra, which is silently left out, requests that cannot be honoured
  // together are refused. The same holds for the identity column in ClickHouse below: dropping the
  // flag would create a column that does not number itself.
  EXPECT_THAT(column_definition(vertica_dialect(), col("a", "int", true, std::string("1"), true)),
              ErrorIs(ErrorKind::unsupported,
                      "An identity column numbers itself; it cannot have a default."));
  EXPECT_THAT(column_definition(clickhouse_dialect(), col("a", "int", true, std::nullopt, true)),
              ErrorIs(ErrorKind::unsupported,
                      "This engine has no identity columns; use a sequence or a default."));
}

// --- ALTER COLUMN -----------------------------------------------------------------

std::optional<DefaultChange> set_default(std::string e) {
  // A default change has three states: an empty optional leaves the default alone, `Set` replaces
  // it and `Drop` removes it. The difference between empty and `Drop` matters most in MySQL, where
  // an untouched default has to be written out again to survive.
  return DefaultChange{DefaultChange::Set{std::move(e)}};
}
std::optional<DefaultChange> drop_default() { return DefaultChange{DefaultChange::Drop{}}; }

// Fills in only the table reference and the columns. Indexes stay empty, so a test that needs a
// primary key index adds it afterwards, as the duplicate-table test does with `keyed`.
TableStructure structure_of(std::vector<ColumnInfo> columns) {
  TableStructure s;
  s.object = tbl();
  s.columns = std::move(columns);
  return s;
}

TEST(AlterColumnStatements, EachLanguageInItsOrder) {
  // This column has every attribute that MySQL's `MODIFY COLUMN` would lose if the statement did
  // not repeat it. Making it nullable must give `int(11) NULL AUTO_INCREMENT COMMENT 'row''s
  // number'`: type, numbering and comment come from the structure, only the nullability from the
  // request. The apostrophe checks that the comment is escaped as a string literal.
  ColumnInfo counter = info("n", "int(11)", false);
  counter.identity = true;
  counter.comment = "row's number";
  ColumnInfo named = info("a", "varchar(10)", true);
  named.default_value = "'x'";
  const TableStructure mysql = structure_of({counter, named});
  // The type is ClickHouse syntax but also feeds the SQL Server row, where it appears unchanged in
  // the output. That shows the stored type is copied through as text when only the nullability
  // changes.
  const TableStructure others = structure_of({info("a", "Nullable(String)", true)});

  // Postgres joins its actions in one `ALTER TABLE`, Oracle puts everything in one `MODIFY`, and
  // DuckDB, Vertica, Snowflake and BigQuery get one statement per action, always type,
  // nullability, default. MySQL needs the structure only when type or nullability changes; a
  // default alone uses `ALTER COLUMN`. ClickHouse keeps what is not mentioned: changing
  // `Nullable(String)` to `Int32` without a nullability gives `Nullable(Int32)`, while asking for
  // not null strips the wrapper and leaves `String`.
  const struct {
    const SqlDialect* dialect;
    std::string_view column;
    std::optional<std::string> type;
    std::optional<bool> nullable;
    std::optional<DefaultChange> def;
    std::optional<TableStructure> structure;
    Strings expected;
  } cases[] = {
      {&postgres_dialect(),
       "a",
       "text",
       false,
       drop_default(),
       std::nullopt,
       {"ALTER TABLE \"s\".\"t\" ALTER COLUMN \"a\" TYPE text USING \"a\"::text,\n"
        "  ALTER COLUMN \"a\" SET NOT NULL,\n  ALTER COLUMN \"a\" DROP DEFAULT"}},
      {&postgres_dialect(),
       "a",
       std::nullopt,
       true,
       set_default("1"),
       std::nullopt,
       {"ALTER TABLE \"s\".\"t\" ALTER COLUMN \"a\" DROP NOT NULL,\n"
        "  ALTER COLUMN \"a\" SET DEFAULT 1"}},
      {&mysql_dialect(),
       "a",
       std::nullopt,
       std::nullopt,
       set_default("'y'"),
       std::nullopt,
       {"ALTER TABLE `d`.`t` ALTER COLUMN `a` SET DEFAULT 'y'"}},
      {&mysql_dialect(),
       "n",
       std::nullopt,
       true,
       std::nullopt,
       mysql,
       {"ALTER TABLE `d`.`t` MODIFY COLUMN `n` int(11) NULL AUTO_INCREMENT COMMENT 'row''s "
        "number'"}},
      {&mysql_dialect(),
       "a",
       "text",
       std::nullopt,
       std::nullopt,
       mysql,
       {"ALTER TABLE `d`.`t` MODIFY COLUMN `a` text NULL DEFAULT 'x'"}},
      {&mysql_dialect(),
       "a",
       std::nullopt,
       false,
       drop_default(),
       mysql,
       {"ALTER TABLE `d`.`t` MODIFY COLUMN `a` varchar(10) NOT NULL"}},
      {&mysql_dialect(),
       "a",
       std::nullopt,
       false,
       set_default("'z'"),
       mysql,
       {"ALTER TABLE `d`.`t` MODIFY COLUMN `a` varchar(10) NOT NULL DEFAULT 'z'"}},
      {&sqlserver_dialect(),
       "a",
       std::nullopt,
       false,
       std::nullopt,
       others,
       {"ALTER TABLE [s].[t] ALTER COLUMN [a] Nullable(String) NOT NULL"}},
      {&oracle_dialect(),
       "a",
       std::nullopt,
       std::nullopt,
       drop_default(),
       std::nullopt,
       {"ALTER TABLE \"s\".\"t\" MODIFY (\"a\" DEFAULT NULL)"}},
      {&oracle_dialect(),
       "a",
       "NUMBER(10)",
       false,
       set_default("0"),
       std::nullopt,
       {"ALTER TABLE \"s\".\"t\" MODIFY (\"a\" NUMBER(10) DEFAULT 0 NOT NULL)"}},
      {&clickhouse_dialect(),
       "a",
       std::nullopt,
       false,
       drop_default(),
       others,
       {"ALTER TABLE `d`.`t` MODIFY COLUMN `a` String",
        "ALTER TABLE `d`.`t` MODIFY COLUMN `a` REMOVE DEFAULT"}},
      {&clickhouse_dialect(),
       "a",
       "Int32",
       std::nullopt,
       set_default("1"),
       others,
       {"ALTER TABLE `d`.`t` MODIFY COLUMN `a` Nullable(Int32)",
        "ALTER TABLE `d`.`t` MODIFY COLUMN `a` DEFAULT 1"}},
      {&duckdb_dialect(),
       "a",
       "BIGINT",
       false,
       set_default("1"),
       std::nullopt,
       {"ALTER TABLE \"d\".\"s\".\"t\" ALTER COLUMN \"a\" TYPE BIGINT",
        "ALTER TABLE \"d\".\"s\".\"t\" ALTER COLUMN \"a\" SET NOT NULL",
        "ALTER TABLE \"d\".\"s\".\"t\" ALTER COLUMN \"a\" SET DEFAULT 1"}},
      {&vertica_dialect(),
       "a",
       "INT",
       true,
       std::nullopt,
       std::nullopt,
       {"ALTER TABLE \"s\".\"t\" ALTER COLUMN \"a\" SET DATA TYPE INT",
        "ALTER TABLE \"s\".\"t\" ALTER COLUMN \"a\" DROP NOT NULL"}},
      {&snowflake_dialect(),
       "a",
       "NUMBER",
       false,
       drop_default(),
       std::nullopt,
       {"ALTER TABLE \"d\".\"s\".\"t\" ALTER COLUMN \"a\" SET DATA TYPE NUMBER",
        "ALTER TABLE \"d\".\"s\".\"t\" ALTER COLUMN \"a\" SET NOT NULL",
        "ALTER TABLE \"d\".\"s\".\"t\" ALTER COLUMN \"a\" DROP DEFAULT"}},
      {&bigquery_dialect(),
       "a",
       "NUMERIC",
       true,
       set_default("0"),
       std::nullopt,
       {"ALTER TABLE `d`.`s`.`t` ALTER COLUMN `a` SET DATA TYPE NUMERIC",
        "ALTER TABLE `d`.`s`.`t` ALTER COLUMN `a` DROP NOT NULL",
        "ALTER TABLE `d`.`s`.`t` ALTER COLUMN `a` SET DEFAULT 0"}},
  };
  for (const auto& c : cases) {
    // The trace uses the first expected statement as the row's label, so each row must list at
    // least one; `front()` on an empty vector is undefined behaviour.
    SCOPED_TRACE(c.expected.front());
    const auto r = alter_column_statements(*c.dialect, tbl(), c.column, c.type, c.nullable, c.def,
                                           c.structure);
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(*r, c.expected);
  }
}

TEST(AlterColumnStatements, SqlServerDropsTheDefaultConstraintByName) {
  // In SQL Server a default is a constraint with its own name, often generated, so the batch looks
  // the name up when it runs. `DROP CONSTRAINT` does not take a variable, hence the assembled text
  // and `EXEC`, with `QUOTENAME` quoting the name that was found. The three parts must stay one
  // statement, because a declared variable lives only until its batch ends. The final `IF` makes
  // the batch do nothing for a column without a default.
  const std::string batch =
      "DECLARE @zv_default sysname = (SELECT dc.name FROM sys.default_constraints dc JOIN "
      "sys.columns c ON c.object_id = dc.parent_object_id AND c.column_id = dc.parent_column_id "
      "WHERE dc.parent_object_id = OBJECT_ID(N'[s].[t]') AND c.name = N'it''s')\n"
      "DECLARE @zv_sql nvarchar(max) = N'ALTER TABLE [s].[t] DROP CONSTRAINT ' + "
      "QUOTENAME(@zv_default)\n"
      "IF @zv_default IS NOT NULL EXEC (@zv_sql)";
  const SqlDialect& d = sqlserver_dialect();
  auto dropped = alter_column_statements(d, tbl(), "it's", std::nullopt, std::nullopt,
                                         drop_default(), std::nullopt);
  ASSERT_THAT(dropped, IsOk());
  EXPECT_THAT(*dropped, ElementsAre(batch));
  // Setting a default runs the same drop first, since a SQL Server column can hold only one
  // default and `ADD DEFAULT` fails while another exists. The column `it's` is escaped by context:
  // the apostrophe is doubled inside the `N'...'` literal but left alone inside the `[it's]`
  // brackets.
  auto set = alter_column_statements(d, tbl(), "it's", std::nullopt, std::nullopt,
                                     set_default("getdate()"), std::nullopt);
  ASSERT_THAT(set, IsOk());
  EXPECT_THAT(*set, ElementsAre(batch, "ALTER TABLE [s].[t] ADD DEFAULT getdate() FOR [it's]"));
}

TEST(AlterColumnStatements, Refusals) {
  ColumnInfo generated = info("g", "int");
  generated.generated = true;
  ColumnInfo listed = info("l", "int");
  // Written back unchecked after `DEFAULT`, this text would end the column's clause at the comma
  // and add a column nobody asked for. The unterminated string below would instead swallow
  // whatever follows it in the statement.
  listed.default_value = "1, ADD COLUMN x int";
  ColumnInfo unterminated = info("u", "int");
  unterminated.default_value = "'open";
  const TableStructure mysql = structure_of({generated, listed, unterminated, info("a", "int")});
  // The message names the way out: a request that sets or drops the default in the same change
  // never writes the stored one back. The last check in this test confirms that with column `l`.
  constexpr std::string_view kStored =
      "The column's current default cannot be kept as it is stored; set or drop the default in "
      "the same change.";
  // The SQLite, Snowflake and BigQuery rows are refused for what the engine cannot do, without any
  // structure. The others show that a lookup is needed: MySQL reports `a` as unknown when no
  // structure is supplied at all, just as it reports `zz` when the structure lacks it. A caller
  // that forgets to load the structure therefore sees an unknown-column error.
  const struct {
    const SqlDialect* dialect;
    std::string_view column;
    std::optional<std::string> type;
    std::optional<bool> nullable;
    std::optional<DefaultChange> def;
    std::optional<TableStructure> structure;
    ErrorKind kind;
    std::string_view message;
  } cases[] = {
      {&sqlite_dialect(), "a", "int", std::nullopt, std::nullopt, std::nullopt,
       ErrorKind::unsupported,
       "SQLite cannot change a column's type, nullability or default. Create a new table and "
       "copy the rows."},
      {&snowflake_dialect(), "a", "int", std::nullopt, set_default("1"), std::nullopt,
       ErrorKind::unsupported,
       "Snowflake can only add a default when the column is created (or set a sequence default)."},
      {&bigquery_dialect(), "a", "INT64", false, std::nullopt, std::nullopt, ErrorKind::unsupported,
       "BigQuery cannot make an existing column REQUIRED; create a new table and copy the rows."},
      {&mysql_dialect(), "g", "bigint", std::nullopt, std::nullopt, mysql, ErrorKind::unsupported,
       "Generated columns are changed with SQL in the editor."},
      {&mysql_dialect(), "zz", "bigint", std::nullopt, std::nullopt, mysql,
       ErrorKind::invalid_input, "Unknown column `zz`."},
      {&mysql_dialect(), "a", "bigint", std::nullopt, std::nullopt, std::nullopt,
       ErrorKind::invalid_input, "Unknown column `a`."},
      {&sqlserver_dialect(), "zz", std::nullopt, true, std::nullopt, mysql,
       ErrorKind::invalid_input, "Unknown column `zz`."},
      {&clickhouse_dialect(), "zz", "Int8", std::nullopt, std::nullopt, mysql,
       ErrorKind::invalid_input, "Unknown column `zz`."},
      // A stored default is held to one expression before it is written back.
      {&mysql_dialect(), "l", "bigint", std::nullopt, std::nullopt, mysql, ErrorKind::invalid_input,
       kStored},
      {&mysql_dialect(), "u", "bigint", std::nullopt, std::nullopt, mysql, ErrorKind::invalid_input,
       kStored},
      {&postgres_dialect(), "a", std::nullopt, std::nullopt, set_default("1; drop table t"),
       std::nullopt, ErrorKind::invalid_input, "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto r = alter_column_statements(*c.dialect, tbl(), c.column, c.type, c.nullable, c.def,
                                           c.structure);
    // `*` in the message column means that only the error kind is compared. It is used for the
    // expression refusal, whose wording belongs to `expression_text`.
    if (c.message == "*") {
      EXPECT_THAT(r, ErrorIs(c.kind, ::testing::_));
    } else {
      EXPECT_THAT(r, ErrorIs(c.kind, std::string(c.message)));
    }
  }
  // A comma inside a string literal is part of one expression.
  ColumnInfo quoted = info("q", "varchar(9)");
  // A stored default of `'a,b'` passes the check that refused column `l` and is copied back in
  // full. Without this case, a check that refused every comma would still satisfy the rows above.
  quoted.default_value = "'a,b'";
  const auto kept = alter_column_statements(mysql_dialect(), tbl(), "q", "text", std::nullopt,
                                            std::nullopt, structure_of({quoted}));
  ASSERT_THAT(kept, IsOk());
  EXPECT_THAT(*kept, ElementsAre("ALTER TABLE `d`.`t` MODIFY COLUMN `q` text NULL DEFAULT 'a,b'"));
  // Dropping or replacing the stored default needs no check of it.
  EXPECT_THAT(alter_column_statements(mysql_dialect(), tbl(), "l", "bigint", std::nullopt,
                                      drop_default(), mysql),
              IsOk());
}

// --- The router -------------------------------------------------------------------

TEST(SchemaChangeStatements, GeneralRulesPerLanguage) {
  // Differs from `tbl()` only in the table name `p`, so a foreign key that mixed up its own table
  // and the referenced one would show in the expected text.
  const ObjectRef target{ObjectKind::table, "d", "s", "p", std::nullopt};
  // A cascade request is written only where the engine has a form for it: Postgres adds `CASCADE`,
  // Oracle `CASCADE CONSTRAINTS` for tables but not views, and MySQL, ClickHouse and Cassandra
  // ignore it. SQLite puts the schema on the index name and not on the table, the reverse of
  // Cassandra. MySQL's `PRIMARY` is matched by exact case, so `primary` is treated as an ordinary
  // index. Foreign key actions are trimmed and upper-cased, and a blank one adds no clause.
  const struct {
    const SqlDialect* dialect;
    Change change;
    Strings expected;
  } cases[] = {
      {&postgres_dialect(),
       SC::DropTable{tbl(ObjectKind::view), true},
       {"DROP VIEW \"s\".\"t\" CASCADE"}},
      {&clickhouse_dialect(),
       SC::DropTable{tbl(ObjectKind::materialized_view), true},
       {"DROP TABLE `d`.`t`"}},
      {&postgres_dialect(),
       SC::DropTable{tbl(ObjectKind::materialized_view), false},
       {"DROP MATERIALIZED VIEW \"s\".\"t\""}},
      {&oracle_dialect(),
       SC::DropTable{tbl(), true},
       {"DROP TABLE \"s\".\"t\" CASCADE CONSTRAINTS"}},
      {&oracle_dialect(), SC::DropTable{tbl(ObjectKind::view), true}, {"DROP VIEW \"s\".\"t\""}},
      {&mysql_dialect(), SC::DropTable{tbl(), true}, {"DROP TABLE `d`.`t`"}},
      {&sqlserver_dialect(), SC::RenameTable{tbl(), "u"}, {"EXEC sp_rename N'[s].[t]', N'u'"}},
      {&snowflake_dialect(),
       SC::RenameTable{tbl(), "u"},
       {"ALTER TABLE \"d\".\"s\".\"t\" RENAME TO \"d\".\"s\".\"u\""}},
      {&mysql_dialect(), SC::RenameTable{tbl(), "u"}, {"RENAME TABLE `d`.`t` TO `d`.`u`"}},
      {&postgres_dialect(),
       SC::RenameTable{tbl(), "u"},
       {"ALTER TABLE \"s\".\"t\" RENAME TO \"u\""}},
      {&oracle_dialect(),
       SC::AddColumn{tbl(), col("c", "NUMBER")},
       {"ALTER TABLE \"s\".\"t\" ADD (\"c\" NUMBER)"}},
      {&sqlserver_dialect(),
       SC::AddColumn{tbl(), col("c", "int")},
       {"ALTER TABLE [s].[t] ADD [c] int"}},
      {&duckdb_dialect(),
       SC::AddColumn{tbl(), col("c", "INT")},
       {"ALTER TABLE \"d\".\"s\".\"t\" ADD COLUMN \"c\" INT"}},
      {&postgres_dialect(),
       SC::DropColumn{tbl(), "c"},
       {"ALTER TABLE \"s\".\"t\" DROP COLUMN \"c\""}},
      {&sqlserver_dialect(),
       SC::RenameColumn{tbl(), "c", "e"},
       {"EXEC sp_rename N'[s].[t].[c]', N'e', 'COLUMN'"}},
      {&mysql_dialect(),
       SC::RenameColumn{tbl(), "c", "e"},
       {"ALTER TABLE `d`.`t` RENAME COLUMN `c` TO `e`"}},
      {&postgres_dialect(),
       SC::CreateIndex{tbl(), "i", {{"a", false}, {"b", true}}, true},
       {"CREATE UNIQUE INDEX \"i\" ON \"s\".\"t\" (\"a\", \"b\" DESC)"}},
      {&postgres_dialect(), SC::DropIndex{tbl(), "i"}, {"DROP INDEX \"s\".\"i\""}},
      {&mysql_dialect(), SC::DropIndex{tbl(), "PRIMARY"}, {"ALTER TABLE `d`.`t` DROP PRIMARY KEY"}},
      {&mysql_dialect(), SC::DropIndex{tbl(), "primary"}, {"DROP INDEX `primary` ON `d`.`t`"}},
      {&sqlserver_dialect(), SC::DropIndex{tbl(), "i"}, {"DROP INDEX [i] ON [s].[t]"}},
      {&postgres_dialect(),
       SC::AddForeignKey{
           tbl(), "fk", {"a"}, target, {"id"}, std::string(" set null "), std::nullopt},
       {"ALTER TABLE \"s\".\"t\" ADD CONSTRAINT \"fk\" FOREIGN KEY (\"a\") REFERENCES \"s\".\"p\" "
        "(\"id\") ON DELETE SET NULL"}},
      {&oracle_dialect(),
       SC::AddForeignKey{
           tbl(), "fk", {"a"}, target, {"id"}, std::string("cascade"), std::string(" ")},
       {"ALTER TABLE \"s\".\"t\" ADD CONSTRAINT \"fk\" FOREIGN KEY (\"a\") REFERENCES \"s\".\"p\" "
        "(\"id\") ON DELETE CASCADE"}},
      {&mysql_dialect(),
       SC::AddUnique{tbl(), "u", {"a", "b"}},
       {"ALTER TABLE `d`.`t` ADD CONSTRAINT `u` UNIQUE (`a`, `b`)"}},
      {&clickhouse_dialect(),
       SC::AddCheck{tbl(), "c", " a > 0 "},
       {"ALTER TABLE `d`.`t` ADD CONSTRAINT `c` CHECK (a > 0)"}},
      {&mysql_dialect(),
       SC::DropConstraint{tbl(), "x", ConstraintKind::primary_key},
       {"ALTER TABLE `d`.`t` DROP PRIMARY KEY"}},
      {&mysql_dialect(),
       SC::DropConstraint{tbl(), "x", ConstraintKind::foreign_key},
       {"ALTER TABLE `d`.`t` DROP FOREIGN KEY `x`"}},
      {&mysql_dialect(),
       SC::DropConstraint{tbl(), "x", ConstraintKind::unique},
       {"ALTER TABLE `d`.`t` DROP INDEX `x`"}},
      {&mysql_dialect(),
       SC::DropConstraint{tbl(), "x", ConstraintKind::check},
       {"ALTER TABLE `d`.`t` DROP CONSTRAINT `x`"}},
      {&postgres_dialect(),
       SC::DropConstraint{tbl(), "x", ConstraintKind::unique},
       {"ALTER TABLE \"s\".\"t\" DROP CONSTRAINT \"x\""}},
      // Engine rules.
      {&sqlite_dialect(),
       SC::CreateIndex{tbl(), "i", {{"a", false}}, true},
       {"CREATE UNIQUE INDEX \"d\".\"i\" ON \"t\" (\"a\")"}},
      {&sqlite_dialect(),
       SC::AddUnique{tbl(), "u", {"a", "b"}},
       {"CREATE UNIQUE INDEX \"d\".\"u\" ON \"t\" (\"a\", \"b\")"}},
      {&sqlite_dialect(), SC::DropIndex{tbl(), "i"}, {"DROP INDEX \"d\".\"i\""}},
      {&bigquery_dialect(),
       SC::DropConstraint{tbl(), "", ConstraintKind::primary_key},
       {"ALTER TABLE `d`.`s`.`t` DROP PRIMARY KEY"}},
      {&bigquery_dialect(),
       SC::DropConstraint{tbl(), "f", ConstraintKind::foreign_key},
       {"ALTER TABLE `d`.`s`.`t` DROP CONSTRAINT `f`"}},
      {&bigquery_dialect(),
       SC::AddForeignKey{tbl(), "fk", {"a"}, target, {"id"}, std::nullopt, std::nullopt},
       {"ALTER TABLE `d`.`s`.`t` ADD CONSTRAINT `fk` FOREIGN KEY (`a`) REFERENCES `d`.`s`.`p` "
        "(`id`) NOT ENFORCED"}},
      {&cassandra_dialect(),
       SC::AddColumn{tbl(), col("c", "text", false)},
       {"ALTER TABLE \"d\".\"t\" ADD \"c\" text"}},
      {&cassandra_dialect(), SC::DropColumn{tbl(), "c"}, {"ALTER TABLE \"d\".\"t\" DROP \"c\""}},
      {&cassandra_dialect(),
       SC::RenameColumn{tbl(), "c", "e"},
       {"ALTER TABLE \"d\".\"t\" RENAME \"c\" TO \"e\""}},
      {&cassandra_dialect(),
       SC::CreateIndex{tbl(), "i", {{"c", false}}, false},
       {"CREATE INDEX \"i\" ON \"d\".\"t\" (\"c\")"}},
      {&cassandra_dialect(), SC::DropIndex{tbl(), "i"}, {"DROP INDEX \"d\".\"i\""}},
      {&cassandra_dialect(), SC::DropTable{tbl(), true}, {"DROP TABLE \"d\".\"t\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected.front());
    // Runs without structure or definition, so these rows also show that such changes can be built
    // from the request alone. A row that needs the table's current columns or its `CREATE TABLE`
    // text belongs in one of the other tests.
    const auto r = build(*c.dialect, c.change);
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(*r, c.expected);
  }
}

TEST(SchemaChangeStatements, Refusals) {
  const ObjectRef target{ObjectKind::table, "d", "s", "p", std::nullopt};
  constexpr std::string_view kNoIndexes =
      "This engine has no ordinary indexes (ClickHouse sorts by its ORDER BY key; Snowflake "
      "clusters automatically; Vertica sorts and segments its projections).";
  // The message is joined from three adjacent literals, where a lost or doubled space is easy to
  // miss. Any rewording that changes the length has to update this number as well.
  EXPECT_EQ(kNoIndexes.size(), 153u);
  // Several rows have more than one fault, and the message shows which check comes first. An empty
  // column name with nothing to change reports the name in Postgres, but in Cassandra the
  // unsupported change wins. A foreign key with two columns against one reports the pairing, not
  // the empty name. A unique Cassandra index over two columns reports the column count. Reordering
  // the checks in the builders changes these messages. `set  null` with two spaces is refused, so
  // inner spacing is not normalised.
  const struct {
    const SqlDialect* dialect;
    Change change;
    ErrorKind kind;
    std::string_view message;
  } cases[] = {
      {&clickhouse_dialect(), SC::CreateIndex{tbl(), "i", {{"a", false}}, true},
       ErrorKind::unsupported, kNoIndexes},
      {&vertica_dialect(), SC::DropIndex{tbl(), "i"}, ErrorKind::unsupported, kNoIndexes},
      {&postgres_dialect(), SC::CreateIndex{tbl(), "i", {}, false}, ErrorKind::invalid_input,
       "Choose at least one column."},
      {&postgres_dialect(), SC::AlterColumn{tbl(), "a", std::nullopt, std::nullopt, std::nullopt},
       ErrorKind::invalid_input, "Nothing to change."},
      {&postgres_dialect(), SC::AlterColumn{tbl(), "", std::nullopt, std::nullopt, std::nullopt},
       ErrorKind::invalid_input, "The column must be 1\u2013128 characters."},
      // Pairing is checked before any column name.
      {&postgres_dialect(),
       SC::AddForeignKey{tbl(), "fk", {"", "b"}, target, {"id"}, std::nullopt, std::nullopt},
       ErrorKind::invalid_input, "Pair every column with a referenced column."},
      {&postgres_dialect(),
       SC::AddForeignKey{
           tbl(), "fk", {"a"}, target, {"id"}, std::string("set  null"), std::nullopt},
       ErrorKind::invalid_input, "`set  null` is not a foreign key action."},
      {&oracle_dialect(),
       SC::AddForeignKey{tbl(), "fk", {"a"}, target, {"id"}, std::nullopt, std::string("cascade")},
       ErrorKind::unsupported, "Oracle foreign keys have no ON UPDATE action."},
      {&vertica_dialect(),
       SC::AddForeignKey{tbl(), "fk", {"a"}, target, {"id"}, std::string("cascade"), std::nullopt},
       ErrorKind::unsupported, "Vertica foreign keys have no ON DELETE or ON UPDATE actions."},
      {&clickhouse_dialect(), SC::AddUnique{tbl(), "u", {"a"}}, ErrorKind::unsupported,
       "ClickHouse has no foreign keys or unique constraints."},
      {&cassandra_dialect(), SC::CreateIndex{tbl(), "i", {{"a", false}, {"b", false}}, true},
       ErrorKind::unsupported, "A Cassandra secondary index covers exactly one column."},
      {&cassandra_dialect(), SC::CreateIndex{tbl(), "i", {{"a", true}}, false},
       ErrorKind::unsupported, "Cassandra indexes are neither unique nor ordered."},
      {&cassandra_dialect(), SC::RenameTable{tbl(), "u"}, ErrorKind::unsupported,
       "Cassandra cannot rename tables."},
      {&cassandra_dialect(), SC::AlterColumn{tbl(), "", std::nullopt, std::nullopt, std::nullopt},
       ErrorKind::unsupported, "Cassandra cannot change a column's type, nullability or default."},
      {&cassandra_dialect(), SC::AddCheck{tbl(), "c", "a > 0"}, ErrorKind::unsupported,
       "Cassandra has no foreign keys, unique or check constraints."},
      {&sqlite_dialect(), SC::AddCheck{tbl(), "c", "a > 0"}, ErrorKind::unsupported,
       "SQLite only adds or removes foreign keys and checks when a table is created. Create a "
       "new table and copy the rows."},
      {&sqlite_dialect(), SC::AddColumn{tbl(), col("id", "integer", false, std::nullopt, true)},
       ErrorKind::unsupported,
       "In SQLite only a single INTEGER PRIMARY KEY column numbers itself (identity)."},
      {&sqlite_dialect(),
       SC::CreateTable{tbl(), {col("id", "int", false, std::nullopt, true)}, {"id"}},
       ErrorKind::unsupported,
       "In SQLite only a single INTEGER PRIMARY KEY column numbers itself (identity)."},
      {&sqlite_dialect(), SC::AlterColumn{tbl(), "a", "int", std::nullopt, std::nullopt},
       ErrorKind::unsupported,
       "SQLite cannot change a column's type, nullability or default. Create a new table and "
       "copy the rows."},
      {&bigquery_dialect(), SC::AddUnique{tbl(), "u", {"a"}}, ErrorKind::unsupported,
       "BigQuery has no unique or check constraints."},
      {&bigquery_dialect(), SC::CreateIndex{tbl(), "i", {{"a", false}}, false},
       ErrorKind::unsupported,
       "BigQuery has no ordinary indexes; partitioning and clustering are set when a table is "
       "created."},
      {&bigquery_dialect(),
       SC::AddForeignKey{tbl(), "fk", {"a"}, target, {"id"}, std::string("cascade"), std::nullopt},
       ErrorKind::unsupported, "BigQuery foreign keys are not enforced, so they have no actions."},
      {&mongodb_dialect(), SC::AddColumn{tbl(), col("a", "int")}, ErrorKind::unsupported,
       "Document collections have no SQL schema to change."},
      {&neo4j_dialect(), SC::DropTable{tbl(), false}, ErrorKind::unsupported,
       "Document collections have no SQL schema to change."},
      {&dynamodb_dialect(), SC::EmptyTable{tbl()}, ErrorKind::unsupported,
       "Document collections have no SQL table actions."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_THAT(build(*c.dialect, c.change), ErrorIs(c.kind, std::string(c.message)));
  }
}

// --- Whole-table statements -------------------------------------------------------

TEST(CreateTable, GeneralClickHouseBigQueryAndCassandra) {
  // Shared by the Postgres case only. The first column checks identity and `NOT NULL`, the second
  // a default on a nullable column, and the key has to follow the columns as a separate `PRIMARY
  // KEY` line.
  const std::vector<ColumnDef> cols = {col("id", "bigint", false, std::nullopt, true),
                                       col("b", "text", true, std::string("'x'"))};
  EXPECT_EQ(*build(postgres_dialect(), SC::CreateTable{tbl(), cols, {"id"}}),
            Strings{"CREATE TABLE \"s\".\"t\" (\n  \"id\" bigint GENERATED BY DEFAULT AS IDENTITY "
                    "NOT NULL,\n  \"b\" text DEFAULT 'x',\n  PRIMARY KEY (\"id\")\n)"});
  // Both columns are not null so that ClickHouse leaves the types bare; nullable ones would come
  // out as `Nullable(...)`. The same list in BigQuery gives an explicit `NOT NULL` on each column.
  const std::vector<ColumnDef> plain = {col("a", "String", false), col("b", "Int32", false)};
  // A MergeTree table needs a sorting key, so an empty key list turns into `ORDER BY tuple()`,
  // which means no sorting. With keys, the next two checks expect the parenthesised names,
  // including the brackets around a single column.
  EXPECT_EQ(
      *build(clickhouse_dialect(), SC::CreateTable{tbl(), plain, {}}),
      Strings{"CREATE TABLE `d`.`t` (\n  `a` String,\n  `b` Int32\n) ENGINE = MergeTree ORDER "
              "BY tuple()"});
  EXPECT_THAT(build(clickhouse_dialect(), SC::CreateTable{tbl(), plain, {"a"}})->front(),
              ::testing::EndsWith("ORDER BY (`a`)"));
  EXPECT_THAT(build(clickhouse_dialect(), SC::CreateTable{tbl(), plain, {"a", "b"}})->front(),
              ::testing::EndsWith("ORDER BY (`a`, `b`)"));
  EXPECT_EQ(*build(bigquery_dialect(), SC::CreateTable{tbl(), plain, {"a"}}),
            Strings{"CREATE TABLE `d`.`s`.`t` (\n  `a` String NOT NULL,\n  `b` Int32 NOT NULL,\n  "
                    "PRIMARY KEY (`a`) NOT ENFORCED\n)"});
  // The one identity column SQLite accepts: type INTEGER and the only column of the key. The
  // spaces around the type show that it is trimmed before the comparison. SQLite gets no identity
  // keyword because such a column already numbers itself; the refusal test has the same shape with
  // type `int`, which does not qualify.
  EXPECT_EQ(
      *build(sqlite_dialect(),
             SC::CreateTable{tbl(), {col("id", " INTEGER ", false, std::nullopt, true)}, {"id"}}),
      Strings{"CREATE TABLE \"d\".\"t\" (\n  \"id\" INTEGER NOT NULL,\n  PRIMARY KEY (\"id\")\n)"});
  EXPECT_THAT(build(postgres_dialect(), SC::CreateTable{tbl(), {}, {}}),
              ErrorIs(ErrorKind::invalid_input, "Add at least one column."));

  // The router's `CreateTable` carries only key names, so all three end up in one flat list.
  // Cassandra reads the first of them as the partition key and the rest as clustering columns. A
  // partition key of several columns needs `create_table_statement`, covered by the next test.
  const std::vector<ColumnDef> cql = {col("a", "int"), col("b", "int"), col("c", "text")};
  EXPECT_EQ(*build(cassandra_dialect(), SC::CreateTable{tbl(), cql, {"a", "b", "c"}}),
            Strings{"CREATE TABLE \"d\".\"t\" (\n  \"a\" int,\n  \"b\" int,\n  \"c\" text,\n  "
                    "PRIMARY KEY (\"a\", \"b\", \"c\")\n)"});
  EXPECT_THAT(build(cassandra_dialect(), SC::CreateTable{tbl(), cql, {}}),
              ErrorIs(ErrorKind::invalid_input, HasSubstr("need a primary key")));
}

TEST(CreateTableStatement, CassandraKeysStaticColumnsAndOrder) {
  const SqlDialect& d = cassandra_dialect();
  const std::vector<ColumnDef> cols = {col("a", "int"), col("b", "int"), col("c", "text"),
                                       col("s", "text")};
  const Strings statics = {"s"};
  // The first flag marks a clustering column and the second a descending one. `a` and `b` have
  // neither, so they form the partition key and get their own inner brackets, `(("a", "b"), "c")`.
  // Without those brackets `b` would become a clustering column and the rows would be partitioned
  // differently. Only `c` is descending, which adds the `CLUSTERING ORDER BY` clause.
  const std::vector<KeyColumn> keys = {{"a", false, false}, {"b", false, false}, {"c", true, true}};
  EXPECT_EQ(
      *create_table_statement(d, tbl(), cols, statics, keys),
      "CREATE TABLE \"d\".\"t\" (\n  \"a\" int,\n  \"b\" int,\n  \"c\" text,\n  \"s\" text "
      "STATIC,\n  PRIMARY KEY ((\"a\", \"b\"), \"c\")\n) WITH CLUSTERING ORDER BY (\"c\" DESC)");
  // A key made only of clustering columns is refused with the same message as a missing key,
  // because without a partition column Cassandra has nothing to place the rows by. Checking only
  // that the list is not empty would miss this.
  const std::vector<KeyColumn> only_clustering = {{"c", true, false}};
  EXPECT_THAT(create_table_statement(d, tbl(), cols, {}, only_clustering),
              ErrorIs(ErrorKind::invalid_input,
                      "Cassandra tables need a primary key: its first column is the partition key, "
                      "the rest are clustering columns."));
}

TEST(TruncateAndEmpty, PerLanguage) {
  // The three flags after the table are, in order, restart the numbering, cascade, and switch off
  // foreign key checks. In MySQL the last one surrounds the truncate with two `SET` statements,
  // which change a session setting, so all three must run on one connection. SQLite has no
  // `TRUNCATE` and uses `DELETE`; its counter is cleared only if the definition really says
  // AUTOINCREMENT, because `sqlite_sequence` does not exist until such a table has been created.
  const struct {
    const SqlDialect* dialect;
    Change change;
    std::optional<std::string> definition;
    Strings expected;
  } cases[] = {
      {&mysql_dialect(),
       SC::TruncateTable{tbl(), false, false, true},
       std::nullopt,
       {"SET FOREIGN_KEY_CHECKS = 0", "TRUNCATE TABLE `d`.`t`", "SET FOREIGN_KEY_CHECKS = 1"}},
      {&mysql_dialect(),
       SC::TruncateTable{tbl(), false, false, false},
       std::nullopt,
       {"TRUNCATE TABLE `d`.`t`"}},
      {&postgres_dialect(),
       SC::TruncateTable{tbl(), true, true, false},
       std::nullopt,
       {"TRUNCATE TABLE \"s\".\"t\" RESTART IDENTITY CASCADE"}},
      {&oracle_dialect(),
       SC::TruncateTable{tbl(), false, true, false},
       std::nullopt,
       {"TRUNCATE TABLE \"s\".\"t\" CASCADE"}},
      {&duckdb_dialect(),
       SC::TruncateTable{tbl(), false, false, false},
       std::nullopt,
       {"TRUNCATE \"d\".\"s\".\"t\""}},
      {&cassandra_dialect(),
       SC::TruncateTable{tbl(), false, false, false},
       std::nullopt,
       {"TRUNCATE \"d\".\"t\""}},
      {&sqlite_dialect(),
       SC::TruncateTable{tbl(), false, false, false},
       std::nullopt,
       {"DELETE FROM \"d\".\"t\""}},
      {&sqlite_dialect(),
       SC::TruncateTable{tbl(), true, false, false},
       "CREATE TABLE t (id INTEGER PRIMARY KEY)",
       {"DELETE FROM \"d\".\"t\""}},
      {&sqlite_dialect(),
       SC::TruncateTable{tbl(), true, false, false},
       "CREATE TABLE t (id integer primary key autoincrement, note text)",
       {"DELETE FROM \"d\".\"t\"", "DELETE FROM \"d\".\"sqlite_sequence\" WHERE name = 't'"}},
      // The word inside a comment or a string does not count.
      {&sqlite_dialect(),
       SC::TruncateTable{tbl(), true, false, false},
       "CREATE TABLE t (id INTEGER PRIMARY KEY /* AUTOINCREMENT */, n TEXT DEFAULT "
       "'AUTOINCREMENT')",
       {"DELETE FROM \"d\".\"t\""}},
      {&clickhouse_dialect(), SC::EmptyTable{tbl()}, std::nullopt, {"DELETE FROM `d`.`t` WHERE 1"}},
      {&bigquery_dialect(),
       SC::EmptyTable{tbl()},
       std::nullopt,
       {"DELETE FROM `d`.`s`.`t` WHERE TRUE"}},
      {&sqlserver_dialect(), SC::EmptyTable{tbl()}, std::nullopt, {"DELETE FROM [s].[t]"}},
  };
  for (const auto& c : cases) {
    // Labels the row with its last statement, so `expected` must not be empty. For MySQL's
    // three-statement row the label is therefore the `SET` that turns the checks back on.
    SCOPED_TRACE(c.expected.back());
    const auto r = build(*c.dialect, c.change, std::nullopt, c.definition);
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(*r, c.expected);
  }
  // The builder knows only the language: Redshift's missing CASCADE is refused by the caller,
  // which knows the engine.
  EXPECT_EQ(*build(redshift_dialect(), SC::TruncateTable{tbl(), false, true, false}),
            Strings{"TRUNCATE TABLE \"s\".\"t\" CASCADE"});
  // The kind in the object reference is checked before any SQL is built, and the message uses the
  // bare table name. Emptying a view is refused in the same way, although some engines would
  // accept a `DELETE` on a view and remove rows from the table behind it.
  EXPECT_THAT(build(postgres_dialect(), SC::TruncateTable{tbl(ObjectKind::view)}),
              ErrorIs(ErrorKind::invalid_input, "t is not a table."));
  EXPECT_THAT(build(postgres_dialect(), SC::EmptyTable{tbl(ObjectKind::view)}),
              ErrorIs(ErrorKind::invalid_input, "t is not a table."));
  // The error is `internal` because the user did nothing wrong: the caller asked for a counter
  // reset without loading the definition. Guessing is not an option, since the builder cannot tell
  // whether the table uses AUTOINCREMENT. Without the reset flag, the same call works with no
  // definition, as the table above shows.
  EXPECT_THAT(build(sqlite_dialect(), SC::TruncateTable{tbl(), true}),
              ErrorIs(ErrorKind::internal, "Resetting the row ids needs the table's definition."));
}

TEST(SchemaChangeBatch, FlagsOnlyTheForeignKeySwitchBackAsCleanup) {
  auto batch = schema_change_batch(mysql_dialect(),
                                   SchemaChange{SC::TruncateTable{tbl(), false, false, true}},
                                   std::nullopt, std::nullopt);
  ASSERT_THAT(batch, IsOk());
  // The size is asserted first because the three lines below index into the batch. Only the last
  // statement, which turns the checks back on, carries the flag; the one that turns them off and
  // the truncate itself do not. Flagging by position would be wrong, as the one-statement Postgres
  // batch that follows has no cleanup at all.
  ASSERT_EQ(batch->size(), 3u);
  EXPECT_FALSE((*batch)[0].cleanup);
  EXPECT_FALSE((*batch)[1].cleanup);
  EXPECT_TRUE((*batch)[2].cleanup);
  auto other = schema_change_batch(postgres_dialect(), SchemaChange{SC::EmptyTable{tbl()}},
                                   std::nullopt, std::nullopt);
  ASSERT_THAT(other, IsOk());
  EXPECT_FALSE(other->front().cleanup);
}

// Each column tests one rule of copying. `id` is both key and identity, `seq` is an identity
// outside the key, `name` is plain, and `total` is generated and must be left out of the column
// list because its value cannot be inserted. No index is added, so the primary key is known only
// from the flag on `id`.
TableStructure duplicable() {
  ColumnInfo id = info("id", "int", false);
  id.identity = true;
  id.primary_key = true;
  ColumnInfo seq = info("seq", "int", false);
  seq.identity = true;
  ColumnInfo total = info("total", "int");
  total.generated = true;
  TableStructure s = structure_of({id, seq, info("name", "text"), total});
  return s;
}

TEST(DuplicateTable, PerLanguage) {
  const TableStructure s = duplicable();
  TableStructure keyed = s;
  // The primary key index lists `name` before `id`, against the column order and against the flag
  // on `id` alone. The SQL Server row expects `([name], [id])`, so the index wins when there is
  // one. The Oracle row uses `s` without an index and falls back to the flag, giving `("id")`.
  keyed.indexes.push_back({"pk", "", true, true, {"name", "id"}, std::nullopt});
  TableStructure keyless = structure_of({info("a", "int")});
  // `OVERRIDING SYSTEM VALUE` lets the copy keep its identity values even where the column is
  // declared `GENERATED ALWAYS`, which would otherwise refuse them. `total` is missing because it
  // is generated.
  const std::string copy_pg =
      "INSERT INTO \"s\".\"u\" (\"id\", \"seq\", \"name\") OVERRIDING SYSTEM VALUE SELECT \"id\", "
      "\"seq\", \"name\" FROM \"s\".\"t\"";
  // After copying rows, Postgres moves each identity sequence to the highest copied value;
  // otherwise the next insert could repeat an existing number. The `HAVING` part returns no row
  // for an empty table, so the sequence is then left alone. Without data, Postgres needs only the
  // first statement. SQL Server gets its empty copy from `WHERE 1 = 0`, and the key is added
  // separately because `SELECT INTO` does not carry it over. DuckDB and SQLite rewrite the stored
  // definition.
  const struct {
    const SqlDialect* dialect;
    bool with_data;
    std::optional<TableStructure> structure;
    std::optional<std::string> definition;
    Strings expected;
  } cases[] = {
      {&postgres_dialect(),
       true,
       s,
       std::nullopt,
       {"CREATE TABLE \"s\".\"u\" (LIKE \"s\".\"t\" INCLUDING ALL)", copy_pg,
        "SELECT setval(pg_get_serial_sequence('\"s\".\"u\"', 'id'), MAX(\"id\")) FROM \"s\".\"u\" "
        "HAVING MAX(\"id\") IS NOT NULL",
        "SELECT setval(pg_get_serial_sequence('\"s\".\"u\"', 'seq'), MAX(\"seq\")) FROM "
        "\"s\".\"u\" HAVING MAX(\"seq\") IS NOT NULL"}},
      {&postgres_dialect(),
       false,
       s,
       std::nullopt,
       {"CREATE TABLE \"s\".\"u\" (LIKE \"s\".\"t\" INCLUDING ALL)"}},
      {&redshift_dialect(),
       true,
       s,
       std::nullopt,
       {"CREATE TABLE \"s\".\"u\" (LIKE \"s\".\"t\" INCLUDING DEFAULTS)",
        "INSERT INTO \"s\".\"u\" (\"id\", \"seq\", \"name\") SELECT \"id\", \"seq\", \"name\" FROM "
        "\"s\".\"t\""}},
      {&mysql_dialect(), false, std::nullopt, std::nullopt, {"CREATE TABLE `d`.`u` LIKE `d`.`t`"}},
      {&sqlserver_dialect(),
       false,
       keyed,
       std::nullopt,
       {"SELECT * INTO [s].[u] FROM [s].[t] WHERE 1 = 0",
        "ALTER TABLE [s].[u] ADD PRIMARY KEY ([name], [id])"}},
      {&sqlserver_dialect(), true, keyless, std::nullopt, {"SELECT * INTO [s].[u] FROM [s].[t]"}},
      {&oracle_dialect(),
       true,
       s,
       std::nullopt,
       {"CREATE TABLE \"s\".\"u\" AS SELECT * FROM \"s\".\"t\"",
        "ALTER TABLE \"s\".\"u\" ADD PRIMARY KEY (\"id\")"}},
      {&clickhouse_dialect(),
       true,
       std::nullopt,
       std::nullopt,
       {"CREATE TABLE `d`.`u` AS `d`.`t`", "INSERT INTO `d`.`u` SELECT * FROM `d`.`t`"}},
      {&vertica_dialect(),
       false,
       std::nullopt,
       std::nullopt,
       {"CREATE TABLE \"s\".\"u\" LIKE \"s\".\"t\" INCLUDING PROJECTIONS"}},
      {&snowflake_dialect(),
       true,
       std::nullopt,
       std::nullopt,
       {"CREATE TABLE \"d\".\"s\".\"u\" CLONE \"d\".\"s\".\"t\""}},
      {&bigquery_dialect(),
       false,
       std::nullopt,
       std::nullopt,
       {"CREATE TABLE `d`.`s`.`u` LIKE `d`.`s`.`t`"}},
      {&duckdb_dialect(),
       true,
       keyless,
       "CREATE TABLE IF NOT EXISTS main.t(a INTEGER);",
       {"CREATE TABLE IF NOT EXISTS \"d\".\"s\".\"u\"(a INTEGER)",
        "INSERT INTO \"d\".\"s\".\"u\" (\"a\") SELECT \"a\" FROM \"d\".\"s\".\"t\""}},
      {&sqlite_dialect(),
       false,
       std::nullopt,
       "create table \"t\" (a)",
       {"create table \"d\".\"u\" (a)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected.front());
    // The new table is given only as the name `u`; its database and schema come from the original,
    // which is why every expected statement qualifies both tables alike.
    const auto r =
        build(*c.dialect, SC::DuplicateTable{tbl(), "u", c.with_data}, c.structure, c.definition);
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(*r, c.expected);
  }
}

TEST(DuplicateTable, Refusals) {
  const TableStructure s = duplicable();
  // A copy under the original's own name is refused before any SQL is built. This matters for
  // definitions like the DuckDB one above, where `IF NOT EXISTS` would quietly skip the creation
  // and the insert would then copy the table into itself.
  EXPECT_THAT(build(postgres_dialect(), SC::DuplicateTable{tbl(), "t", true}, s),
              ErrorIs(ErrorKind::invalid_input, "Choose a name other than the original's."));
  EXPECT_THAT(build(postgres_dialect(), SC::DuplicateTable{tbl(), std::string(129, 'u'), true}, s),
              ErrorIs(ErrorKind::invalid_input, "The new name must be 1\u2013128 characters."));
  // Postgres asks for the structure even when no rows are copied. MySQL asks only when they are:
  // its `LIKE` form without data succeeds in the table above, and the check below fails just
  // because `with_data` is true. Changing when a builder needs the structure means changing what
  // its callers load.
  EXPECT_THAT(build(postgres_dialect(), SC::DuplicateTable{tbl(), "u", false}),
              ErrorIs(ErrorKind::internal, "Duplicating a table needs its structure."));
  EXPECT_THAT(build(mysql_dialect(), SC::DuplicateTable{tbl(), "u", true}),
              ErrorIs(ErrorKind::internal, "Duplicating a table needs its structure."));
  EXPECT_THAT(build(sqlite_dialect(), SC::DuplicateTable{tbl(), "u", false}),
              ErrorIs(ErrorKind::internal, "Duplicating a table needs its definition."));
  EXPECT_THAT(
      build(sqlite_dialect(), SC::DuplicateTable{tbl(), "u", false}, std::nullopt,
            std::string("CREATE VIEW t AS SELECT 1")),
      ErrorIs(ErrorKind::invalid_input, "The table's definition is not a CREATE TABLE statement."));
  EXPECT_THAT(build(postgres_dialect(), SC::DuplicateTable{tbl(ObjectKind::view), "u", false}, s),
              ErrorIs(ErrorKind::invalid_input, "t is not a table."));
}

TEST(RewriteCreateTable, ReplacesOnlyTheName) {
  // The replaced part includes the qualifier, so `main.t` and `a . b` both become `N`, while case,
  // spacing and comments elsewhere are kept. The text ends at the first statement: trailing
  // semicolons go, and so does a following `CREATE INDEX`. `TABLE` may come after at most four
  // other words, which is why `a b c d` passes and `a b c d e` does not.
  const struct {
    std::string_view definition;
    std::optional<std::string_view> expected;
  } cases[] = {
      {"CREATE TABLE IF NOT EXISTS main.t (a INT);", "CREATE TABLE IF NOT EXISTS N (a INT)"},
      {"  create temp table \"x y\".\"t\"(a) ;; ", "create temp table N(a)"},
      {"CREATE OR REPLACE TABLE t AS SELECT 1; CREATE INDEX i ON t(a);",
       "CREATE OR REPLACE TABLE N AS SELECT 1"},
      {"CREATE /* c */ TABLE a . b (x)", "CREATE /* c */ TABLE N (x)"},
      // Only all three words are skipped; otherwise IF is the name.
      {"CREATE TABLE IF NOT t (a)", "CREATE TABLE N NOT t (a)"},
      {"CREATE a b c d TABLE t (x)", "CREATE a b c d TABLE N (x)"},
      {"CREATE VIEW t AS SELECT 1", std::nullopt},
      {"CREATE a b c d e TABLE t (x)", std::nullopt},
      {"   ", std::nullopt},
      {"SELECT 1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.definition);
    // `N` is inserted exactly as given, without quoting, so a real caller has to pass a name that
    // is already quoted and qualified.
    const auto r = rewrite_create_table(c.definition, SqlFlavor::duckdb, "N");
    if (c.expected) {
      ASSERT_THAT(r, IsOk());
      EXPECT_EQ(*r, *c.expected);
    } else {
      EXPECT_THAT(r, ErrorIs(ErrorKind::invalid_input,
                             "The table's definition is not a CREATE TABLE statement."));
    }
  }
}

TEST(OnActionClause, AndScript) {
  // The leading space is part of the result, so the clause can be appended directly to the
  // `REFERENCES` part. That is also why a missing or blank action gives an empty string: appending
  // it changes nothing. Actions are matched without regard to case and written in upper case,
  // while a refusal quotes the text.
  EXPECT_EQ(*on_action_clause("ON DELETE", std::string(" set null ")), " ON DELETE SET NULL");
  EXPECT_EQ(*on_action_clause("ON UPDATE", std::string("No Action")), " ON UPDATE NO ACTION");
  EXPECT_EQ(*on_action_clause("ON UPDATE", std::string("  ")), "");
  EXPECT_EQ(*on_action_clause("ON UPDATE", std::nullopt), "");
  EXPECT_THAT(on_action_clause("ON DELETE", std::string("DROP TABLE x")),
              ErrorIs(ErrorKind::invalid_input, "`DROP TABLE x` is not a foreign key action."));

  const Strings two = {"A", "B"};
  // Each statement gets its own semicolon, with a blank line between two statements and one
  // newline at the end. An empty list still gives that final newline, so a caller that wants to
  // know whether there is anything to run has to check the list and not the script.
  EXPECT_EQ(join_statements_script(two), "A;\n\nB;\n");
  EXPECT_EQ(join_statements_script({}), "\n");
}

}  // namespace
}  // namespace zv::core
