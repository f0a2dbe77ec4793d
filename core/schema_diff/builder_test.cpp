/*
 * Pins down what build_schema_diff returns for two in-memory lists of tables: the items that
 * describe the differences, the SQL script that turns the target into the source, and the warnings
 * for what the script leaves to a person. The tests build both sides with the chained Table helper
 * and go through diff() when its fixed databases and schemas will do, or call build_schema_diff
 * directly to pass other names or catalogs of types and sequences. The script comes back as one
 * string, which statements() and all_statements() cut into pieces so that its order and text can
 * be compared. The last test covers write_json, which turns a finished diff into JSON.
 */
#include "core/schema_diff/builder.h"

#include <algorithm>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/dialect/dialect.h"
#include "core/schema_diff/diff_testing.h"
#include "testing/matchers.h"

namespace zv::core {
namespace {

using diff_testing::Table;
using diff_testing::table_ref;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using zv::testing::ErrorIs;
using zv::testing::IsOk;
using Tables = std::vector<DiffTable>;
using Strings = std::vector<std::string>;

// The source lives in schema "s", the target in schema "t", both of database "d".
Result<SchemaDiff> diff(const Tables& source, const Tables& target,
                        const SqlDialect& dialect = postgres_dialect()) {
  // The argument order sets the direction: what only the source has is "added", what only the
  // target has is "removed". No catalogs are passed, so tests that come through here see the notes
  // given when nobody knows which types and sequences exist.
  return build_schema_diff(dialect, source, "d", std::string("s"), target, "d", std::string("t"));
}

// Builds an expected item for comparison. The last field, the item's own warnings, is left empty,
// so tests about those warnings read that field directly instead.
SchemaDiffItem item(std::string table, std::string kind, std::string name, DiffChange change,
                    std::string detail = "") {
  return {std::move(table), std::move(kind), std::move(name), change, std::move(detail), {}};
}

// The comment line and BEGIN form one piece because only the BEGIN is followed by ";\n", the mark
// at which all_statements() cuts. The text must match the builder's letter for letter.
constexpr std::string_view kBegin =
    "-- One transaction: when a statement fails, roll back and the target is as it was.\nBEGIN";

// The statements of a script, without their ";" and the blank lines between them.
Strings all_statements(const std::string& sql) {
  Strings out;
  std::size_t at = 0;
  // Cuts at ";\n" and not at a bare ";", so a semicolon inside a line stays in its statement. For
  // "A;\n\nB;\n" the first hit is at 1, which yields "A" and moves at to 3; the blank line moves
  // it to 4, "B" follows, and at reaches the size, 7.
  while (at < sql.size()) {
    std::size_t end = sql.find(";\n", at);
    // Text after the last ";\n" is dropped without a word. A test that must notice a missing
    // terminator has to compare the whole sql string, as NamesMatchExactly does.
    if (end == std::string::npos) break;
    out.push_back(sql.substr(at, end - at));
    at = end + 2;
    // Skips one line break only, the blank line between two statements; a second one would show up
    // at the start of the next piece and fail the comparison.
    if (at < sql.size() && sql[at] == '\n') ++at;
  }
  return out;
}

// The same inside the transaction a script runs in where the engine has one.
Strings statements(const std::string& sql) {
  Strings out = all_statements(sql);
  // Both ends must match before either is removed, so a script without a transaction comes back
  // whole. The size check runs first because front() and back() on an empty vector are undefined.
  // Use all_statements() where the presence of the transaction is itself under test.
  if (out.size() >= 2 && out.front().starts_with("-- One transaction:") &&
      out.back() == "COMMIT") {
    out.erase(out.begin());
    out.pop_back();
  }
  return out;
}

// The usual small table: a not-null integer key and a nullable text column. The name is a
// parameter so that tests can vary its case alone.
Table orders(std::string name = "orders") {
  Table t(std::move(name));
  t.col("id", "integer", false).col("note", "text").pk({"id"});
  return t;
}

TEST(BuildSchemaDiff, IdenticalSidesGiveNothing) {
  Table full = orders();
  full.unique("orders_note_key", {"note"})
      .check("orders_id_check", "CHECK (id > 0)")
      .index("orders_note_idx", {"note"})
      .index("orders_expr_idx", {}, true);
  // The second table has no columns at all, which must count as equal to itself as well. The
  // expression index, written with an empty column list, also gives no warning when both sides
  // hold the same one.
  const Tables side = {full, Table("empty_one")};
  const auto d = diff(side, side);
  ASSERT_THAT(d, IsOk());
  EXPECT_THAT(d->items, IsEmpty());
  EXPECT_THAT(d->warnings, IsEmpty());
  // An empty diff gives an empty string, not a BEGIN and COMMIT around nothing.
  EXPECT_EQ(d->sql, "");
}

TEST(BuildSchemaDiff, NamesMatchExactly) {
  // The names differ in case only, so they are two tables: one is created and the other dropped,
  // rather than one compared with the other.
  const auto d = diff({orders("Orders")}, {orders("orders")});
  ASSERT_THAT(d, IsOk());
  EXPECT_THAT(d->items,
              ElementsAre(item("Orders", "table", "Orders", DiffChange::added, "2 columns"),
                          item("orders", "table", "orders", DiffChange::removed)));
  // Compares the raw script, unlike most tests here, and so fixes the separators, the final line
  // break and the transaction around the statements, which the splitting helpers would hide.
  EXPECT_EQ(d->sql, std::string(kBegin) +
                        ";\n\n"
                        "CREATE TABLE \"t\".\"Orders\" (\n  \"id\" integer NOT NULL,\n  \"note\" "
                        "text,\n  PRIMARY KEY (\"id\")\n);\n\n"
                        "DROP TABLE \"t\".\"orders\";\n\nCOMMIT;\n");
  EXPECT_THAT(d->warnings, IsEmpty());
}

TEST(BuildSchemaDiff, ColumnComparison) {
  // A table of cases, each with one table "a" per side. Details read from target to source: a
  // target of int and a source of bigint gives "type int → bigint", the direction in which the
  // script alters the column. Several differences in one column still make one item and one ALTER
  // TABLE, with its parts in the order type, nullability, default.
  const struct {
    std::string_view label;
    // Columns are nullable and have no default unless col() is told otherwise; the argument after
    // the default marks an identity column. In the identity case the source's x() and the target's
    // y() differ, yet only the nullability is reported.
    Table source;
    Table target;
    std::vector<SchemaDiffItem> items;
    // Expected without the surrounding BEGIN and COMMIT, since the loop compares through
    // statements(). An empty list means that no script is written.
    Strings sql;
  } cases[] = {
      {"types equal up to case and space runs",
       Table("a").col("c", "character  varying"),
       Table("a").col("c", "CHARACTER VARYING"),
       {},
       {}},
      {"space inside parentheses differs",
       Table("a").col("c", "varchar(20)"),
       Table("a").col("c", "varchar( 20)"),
       {item("a", "column", "c", DiffChange::changed, "type varchar( 20) → varchar(20)")},
       {"ALTER TABLE \"t\".\"a\" ALTER COLUMN \"c\" TYPE varchar(20) USING \"c\"::varchar(20)"}},
      {"added and removed in their sides' orders",
       Table("a").col("x", "int").col("k", "int").col("y", "text"),
       Table("a").col("q", "int").col("k", "int").col("r", "int"),
       {item("a", "column", "x", DiffChange::added, "int"),
        item("a", "column", "y", DiffChange::added, "text"),
        item("a", "column", "q", DiffChange::removed, "int"),
        item("a", "column", "r", DiffChange::removed, "int")},
       {"ALTER TABLE \"t\".\"a\" ADD COLUMN \"x\" int",
        "ALTER TABLE \"t\".\"a\" ADD COLUMN \"y\" text",
        "ALTER TABLE \"t\".\"a\" DROP COLUMN \"q\"", "ALTER TABLE \"t\".\"a\" DROP COLUMN \"r\""}},
      {"names are case-sensitive",
       Table("a").col("C", "int"),
       Table("a").col("c", "int"),
       {item("a", "column", "C", DiffChange::added, "int"),
        item("a", "column", "c", DiffChange::removed, "int")},
       {"ALTER TABLE \"t\".\"a\" ADD COLUMN \"C\" int",
        "ALTER TABLE \"t\".\"a\" DROP COLUMN \"c\""}},
      {"every change text in order",
       Table("a").col("c", "bigint", false, std::string("1")),
       Table("a").col("c", "int", true, std::string("2")),
       {item("a", "column", "c", DiffChange::changed,
             "type int → bigint, not null, default 2 → 1")},
       {"ALTER TABLE \"t\".\"a\" ALTER COLUMN \"c\" TYPE bigint USING \"c\"::bigint,\n"
        "  ALTER COLUMN \"c\" SET NOT NULL,\n  ALTER COLUMN \"c\" SET DEFAULT 1"}},
      {"defaults compared normalised",
       Table("a").col("c", "text", true, std::string("'A'  ")),
       Table("a").col("c", "text", true, std::string("'a'")),
       {},
       {}},
      {"a default only on the target is dropped",
       Table("a").col("c", "int"),
       Table("a").col("c", "int", true, std::string("0")),
       {item("a", "column", "c", DiffChange::changed, "default 0 → none")},
       {"ALTER TABLE \"t\".\"a\" ALTER COLUMN \"c\" DROP DEFAULT"}},
      {"a default only on the source is set",
       Table("a").col("c", "int", true, std::string("7")),
       Table("a").col("c", "int"),
       {item("a", "column", "c", DiffChange::changed, "default none → 7")},
       {"ALTER TABLE \"t\".\"a\" ALTER COLUMN \"c\" SET DEFAULT 7"}},
      {"an identity source ignores defaults but not nullability",
       Table("a").col("c", "int", false, std::string("x()"), true),
       Table("a").col("c", "int", true, std::string("y()")),
       {item("a", "column", "c", DiffChange::changed, "not null")},
       {"ALTER TABLE \"t\".\"a\" ALTER COLUMN \"c\" SET NOT NULL"}},
      {"serial defaults differing only in their own schemas",
       Table("a").col("id", "integer", false, std::string("nextval('s.a_id_seq'::regclass)")),
       Table("a").col("id", "integer", false, std::string("nextval('t.a_id_seq'::regclass)")),
       {},
       {}},
  };
  for (const auto& c : cases) {
    // Puts the case's label into each failure message below; without it a failing comparison would
    // not tell which row it came from.
    SCOPED_TRACE(c.label);
    const auto d = diff({c.source}, {c.target});
    ASSERT_THAT(d, IsOk());
    EXPECT_EQ(d->items, c.items);
    EXPECT_EQ(statements(d->sql), c.sql);
    EXPECT_THAT(d->warnings, IsEmpty());
  }
}

TEST(BuildSchemaDiff, ConstraintsAndIndexesInTheirGroups) {
  Table source = orders();
  // The names tell what each entry should become. "c_same" is written on the target as "CHECK (ID
  // >\t0)", so it matches only if case and runs of white space, tabs included, are ignored.
  source.unique("u_changed", {"id", "note"})
      .check("c_same", "CHECK (id > 0)")
      .check("c_new", "CHECK (note <> '')")
      .index("i_changed", {"note", "id"})
      .index("i_new", {"note"}, true);
  Table target = orders();
  target.unique("u_changed", {"id"})
      .check("c_same", "CHECK (ID  >\t0)")
      .check("c_gone", "CHECK (id < 9)")
      .index("i_changed", {"note"})
      .index("i_gone", {"id"});
  const auto d = diff({source}, {target});
  ASSERT_THAT(d, IsOk());
  // Constraints come before indexes, and within each group the source's entries come before those
  // that only the target has. The detail of i_new is "(note)" although the index is unique:
  // uniqueness shows in the statement, not in the detail.
  EXPECT_THAT(
      d->items,
      ElementsAre(
          item("orders", "constraint", "u_changed", DiffChange::changed, "unique (id,note)"),
          item("orders", "constraint", "c_new", DiffChange::added, "check (note <> '')"),
          item("orders", "constraint", "c_gone", DiffChange::removed, "check (id < 9)"),
          item("orders", "index", "i_changed", DiffChange::changed, "(note, id)"),
          item("orders", "index", "i_new", DiffChange::added, "(note)"),
          item("orders", "index", "i_gone", DiffChange::removed, "(id)")));
  // Early drops come out last collected first, then the changed constraint's
  // drop, then every addition.
  EXPECT_THAT(
      statements(d->sql),
      ElementsAre(
          "DROP INDEX \"t\".\"i_gone\"", "DROP INDEX \"t\".\"i_changed\"",
          "ALTER TABLE \"t\".\"orders\" DROP CONSTRAINT \"c_gone\"",
          "ALTER TABLE \"t\".\"orders\" DROP CONSTRAINT \"u_changed\"",
          "ALTER TABLE \"t\".\"orders\" ADD CONSTRAINT \"u_changed\" UNIQUE (\"id\", \"note\")",
          "ALTER TABLE \"t\".\"orders\" ADD CONSTRAINT \"c_new\" CHECK ((note <> ''))",
          "CREATE INDEX \"i_changed\" ON \"t\".\"orders\" (\"note\", \"id\")",
          "CREATE UNIQUE INDEX \"i_new\" ON \"t\".\"orders\" (\"note\")"));
  EXPECT_THAT(d->warnings, IsEmpty());
}

// The reversal runs over the whole script and not table by table: "ia" is collected first and "ib"
// second, so "ib" is dropped first.
TEST(BuildSchemaDiff, EarlyDropsOfSeveralTablesLastTableFirst) {
  Table a1("a"), a2("a"), b1("b"), b2("b");
  a2.index("ia", {"x"});
  b2.index("ib", {"x"});
  const auto d = diff({a1, b1}, {a2, b2});
  ASSERT_THAT(d, IsOk());
  EXPECT_THAT(statements(d->sql),
              ElementsAre("DROP INDEX \"t\".\"ib\"", "DROP INDEX \"t\".\"ia\""));
}

TEST(BuildSchemaDiff, PrimaryKeyDifferences) {
  Table source("a");
  source.col("x", "int").col("y", "int").pk({"x"});
  Table target("a");
  // The target's key is wider than the source's. The warning names the source's key first, "x vs
  // x, y", the opposite order to the arrows in item details.
  target.col("x", "int").pk({"x", "y"});
  auto d = diff({source}, {target});
  ASSERT_THAT(d, IsOk());
  EXPECT_THAT(d->warnings,
              ElementsAre("a: the primary key differs (x vs x, y); change it manually."));
  // The key is only warned about here, and the rest of the table is still compared: column y,
  // which the source alone has, is reported as added.
  EXPECT_THAT(d->items, ElementsAre(item("a", "column", "y", DiffChange::added, "int")));

  // Against key roles nothing else of the table is looked at.
  Table cql_source("a");
  cql_source.col("x", "int").col("z", "text").role("x", KeyRoleKind::partition);
  // Besides the key, this pair differs in column z, column y and index "i". The empty items below
  // show that none of these is reported once the key roles differ.
  Table cql_target("a");
  cql_target.col("x", "int")
      .col("y", "int")
      .role("x", KeyRoleKind::partition)
      .role("y", KeyRoleKind::clustering)
      .index("i", {"y"});
  d = diff({cql_source}, {cql_target}, cassandra_dialect());
  ASSERT_THAT(d, IsOk());
  EXPECT_THAT(d->items, IsEmpty());
  EXPECT_EQ(d->sql, "");
  // Partition columns stand in parentheses and clustering columns after them, so "(x), y" is
  // partition key x with clustering column y.
  EXPECT_THAT(
      d->warnings,
      ElementsAre("a: the primary key differs ((x) vs (x), y). CQL cannot change a primary key: "
                  "create a new table and copy the rows."));
}

// When the dialect cannot express a change, the item stays so that the difference remains visible,
// no statement is written for it, and the refusal becomes a warning that starts with the table's
// name.
TEST(BuildSchemaDiff, EngineRefusalsBecomeWarningsAndKeepTheirItems) {
  Table source("a");
  source.col("x", "bigint").role("x", KeyRoleKind::partition);
  Table target("a");
  target.col("x", "int").role("x", KeyRoleKind::partition);
  const auto d = diff({source}, {target}, cassandra_dialect());
  ASSERT_THAT(d, IsOk());
  EXPECT_THAT(d->items,
              ElementsAre(item("a", "column", "x", DiffChange::changed, "type int → bigint")));
  // The only change was refused, so there is no script at all.
  EXPECT_EQ(d->sql, "");
  EXPECT_THAT(d->warnings, ElementsAre("a: Cassandra cannot change a column's type, nullability or "
                                       "default Change it manually."));
}

TEST(BuildSchemaDiff, OtherBuilderRefusalsFailTheBuild) {
  Table source("a");
  // The type text holds a semicolon and a second statement. This is an error in the input and not
  // a limit of the engine, so the whole build fails and no partial diff comes back.
  source.col("x", "int; drop table a");
  EXPECT_THAT(diff({source}, {}), ErrorIs(ErrorKind::invalid_input, ::testing::_));
}

// A name the statements cannot carry (a line break) becomes a warning that
// names the table; the rest of the diff is planned as usual.
TEST(BuildSchemaDiff, ATableNameTheScriptRefusesBecomesAWarning) {
  // Takes the name as the warning shows it, with the control character escaped: the line break of
  // "two\nlines" appears as a backslash and an n, which keeps the warning on one line.
  auto unwritable = [](std::string shown) {
    return shown +
           ": the name holds a line break or another control character, which the script cannot "
           "carry. Change it manually.";
  };
  // The same name stands on both sides, so this table is compared and not created. Its added
  // column needs an ALTER TABLE, and that statement could not carry the name either.
  Table changed_source("two\nlines");
  changed_source.col("id", "integer", false).col("extra", "text");
  Table changed_target("two\nlines");
  changed_target.col("id", "integer", false);
  // Covers the three ways a table name enters the script: creating "new\rtable", altering
  // "two\nlines" and dropping "old\nlines". The plain "orders" table shows that the remaining work
  // goes on.
  const auto d = diff({orders(), Table("new\rtable").col("id", "integer"), changed_source},
                      {changed_target, Table("old\nlines").col("id", "integer")});
  ASSERT_THAT(d, IsOk());
  EXPECT_THAT(statements(d->sql),
              ElementsAre(::testing::StartsWith("CREATE TABLE \"t\".\"orders\"")));
  // In the order of the statements they stand for: the drop of a table comes last.
  EXPECT_THAT(d->warnings, ElementsAre(unwritable("new\\rtable"), unwritable("two\\nlines"),
                                       unwritable("old\\nlines")));
  // Two new tables, one added column and one removed table: the differences are listed even where
  // no statement could be written.
  EXPECT_EQ(d->items.size(), 4u);
}

TEST(BuildSchemaDiff, NewCqlTablesMarkStaticColumnsByTheirExactComment) {
  // Three columns carry a comment close to the marker, but only the exact text "static" makes a
  // column STATIC; "STATIC" and "static column" leave it an ordinary one. The true in the role of
  // "c" gives it the DESC order seen in the clustering clause.
  Table source("a");
  source.col("k", "int")
      .col("c", "int")
      .col("s", "text", true, std::nullopt, false, std::string("static"))
      .col("u", "text", true, std::nullopt, false, std::string("STATIC"))
      .col("v", "text", true, std::nullopt, false, std::string("static column"))
      .role("k", KeyRoleKind::partition)
      .role("c", KeyRoleKind::clustering, true);
  const auto d = diff({source}, {}, cassandra_dialect());
  ASSERT_THAT(d, IsOk());
  EXPECT_THAT(d->items, ElementsAre(item("a", "table", "a", DiffChange::added, "5 columns")));
  // Compared raw, which also shows that no transaction surrounds the script for this engine. The
  // table is qualified with "d", the database name, and not with the schema "t" that diff()
  // passes.
  EXPECT_EQ(
      d->sql,
      "CREATE TABLE \"d\".\"a\" (\n  \"k\" int,\n  \"c\" int,\n  \"s\" text STATIC,\n  \"u\" "
      "text,\n"
      "  \"v\" text,\n  PRIMARY KEY (\"k\", \"c\")\n) WITH CLUSTERING ORDER BY (\"c\" DESC);\n");
}

// Foreign keys and indexes are not part of CREATE TABLE here but follow once both tables exist, so
// a key can refer to a table whatever the order in which the two were listed.
TEST(BuildSchemaDiff, EmptyTargetCreatesTablesThenConstraintsAndIndexes) {
  Table parent("p");
  parent.col("id", "integer", false).pk({"id"});
  Table child("c");
  child.col("id", "integer", false)
      .col("p_id", "integer")
      .pk({"id"})
      .fk("c_p_fk", {"p_id"}, table_ref("p"), {"id"}, "CASCADE")
      .fk("c_o_fk", {"p_id"}, table_ref("o", "elsewhere"), {"id"})
      .index("c_p_idx", {"p_id"})
      .index("c_expr_idx", {});
  const auto d = diff({parent, child}, {});
  ASSERT_THAT(d, IsOk());
  // The constraints and indexes of a new table get no items of their own; the table's item stands
  // for them.
  EXPECT_THAT(d->items, ElementsAre(item("p", "table", "p", DiffChange::added, "1 columns"),
                                    item("c", "table", "c", DiffChange::added, "2 columns")));
  const Strings s = statements(d->sql);
  // Two tables, two foreign keys and one index make five. Stops the test on another count, because
  // the lines below read s[0] to s[4] directly.
  ASSERT_EQ(s.size(), 5u) << d->sql;
  EXPECT_THAT(s[0], ::testing::StartsWith("CREATE TABLE \"t\".\"p\""));
  EXPECT_THAT(s[1], ::testing::StartsWith("CREATE TABLE \"t\".\"c\""));
  // The key inside the schema points at the target's table; the other keeps its schema.
  EXPECT_EQ(s[2],
            "ALTER TABLE \"t\".\"c\" ADD CONSTRAINT \"c_p_fk\" FOREIGN KEY (\"p_id\") REFERENCES "
            "\"t\".\"p\" (\"id\") ON DELETE CASCADE");
  EXPECT_EQ(s[3],
            "ALTER TABLE \"t\".\"c\" ADD CONSTRAINT \"c_o_fk\" FOREIGN KEY (\"p_id\") REFERENCES "
            "\"elsewhere\".\"o\" (\"id\")");
  EXPECT_EQ(s[4], "CREATE INDEX \"c_p_idx\" ON \"t\".\"c\" (\"p_id\")");
  // An empty column list gives nothing from which to write the index, so it becomes a warning. On
  // a new table the wording is "created manually"; on a table that both sides have it is "compared
  // manually".
  EXPECT_THAT(d->warnings, ElementsAre("c: expression index c_expr_idx must be created manually."));
}

// The source side decides. If its columns do not tell the whole index, the builder cannot write
// it, so it stays silent or warns but never drops or creates. If the source index is plain, it can
// be rebuilt over whatever the target holds. An index that only the target has needs just its name
// to be dropped.
TEST(BuildSchemaDiff, IndexesTheColumnsDoNotDescribe) {
  const struct {
    std::string_view label;
    // In index() the third argument is uniqueness, and a false fourth argument marks an index that
    // its columns describe only in part, such as a mixed or partial one. An empty column list
    // stands for an expression index.
    Table source;
    Table target;
    std::vector<SchemaDiffItem> items;
    Strings sql;
    Strings warnings;
  } cases[] = {
      {"new expression index",
       Table("a").index("e", {}),
       Table("a"),
       {},
       {},
       {"a: expression index e must be compared manually."}},
      {"expression indexes of one name and uniqueness",
       Table("a").index("e", {}, true),
       Table("a").index("e", {"x"}, true, false),
       {},
       {},
       {}},
      {"expression indexes of other uniqueness",
       Table("a").index("e", {}, true),
       Table("a").index("e", {}),
       {},
       {},
       {"a: expression index e must be compared manually."}},
      {"a mixed index against a plain one of its columns",
       Table("a").index("m", {"x"}, false, false),
       Table("a").index("m", {"x"}),
       {},
       {},
       {"a: expression index m must be compared manually."}},
      {"a plain index against a partial one of its columns",
       Table("a").index("m", {"x"}),
       Table("a").index("m", {"x"}, false, false),
       {item("a", "index", "m", DiffChange::changed, "(x)")},
       {"DROP INDEX \"t\".\"m\"", "CREATE INDEX \"m\" ON \"t\".\"a\" (\"x\")"},
       {}},
      {"a target expression index without a source",
       Table("a"),
       Table("a").index("e", {}),
       {item("a", "index", "e", DiffChange::removed, "()")},
       {"DROP INDEX \"t\".\"e\""},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto d = diff({c.source}, {c.target});
    ASSERT_THAT(d, IsOk());
    EXPECT_EQ(d->items, c.items);
    EXPECT_EQ(statements(d->sql), c.sql);
    // Compares the whole list, so the cases that expect no warning fail if one turns up. Two
    // undescribed indexes of the same name and uniqueness count as equal and say nothing.
    EXPECT_EQ(d->warnings, c.warnings);
  }
}

TEST(BuildSchemaDiff, DefaultsThatNameASequenceAreWarnedAbout) {
  const std::string serial = "nextval('s.a_id_seq'::regclass)";
  // The same default arrives in the three ways a column can need it: in a new table "a", as a new
  // column of "b", and as a default newly set on an existing column of "c". Each must lead to the
  // note.
  Table fresh("a");
  fresh.col("id", "integer", false, serial).pk({"id"});
  Table added("b");
  added.col("id", "integer", false, serial);
  Table changed("c");
  changed.col("id", "integer", false, serial);
  Table target_b("b");
  Table target_c("c");
  target_c.col("id", "integer", false);
  const auto d = diff({fresh, added, changed}, {target_b, target_c});
  ASSERT_THAT(d, IsOk());
  // The sequence's name is taken out of the nextval call, without the quotes and the ::regclass
  // cast.
  EXPECT_THAT(
      d->warnings,
      ElementsAre(
          "a: the default of id uses sequence s.a_id_seq; create or check it on the target.",
          "b: the default of id uses sequence s.a_id_seq; create or check it on the target.",
          "c: the default of id uses sequence s.a_id_seq; create or check it on the target."));
}

TEST(BuildSchemaDiff, TypesAndSequencesTheTargetLacksAreWarnedOnTheItemAndInTheScript) {
  // The source's schema s holds enum mood and sequence s.a_id_seq; the
  // target holds type t.shared, sequence t.kept_seq and a public type.
  DiffCatalog source_catalog{
      std::vector<DiffObjectName>{{"s", "mood"}, {"s", "shared"}, {"public", "money2"}},
      std::vector<DiffObjectName>{{"s", "a_id_seq"}}};
  // Both lists are present here, so a name that is not in them counts as lacking on the target. A
  // list that is absent altogether means unknown, which the later parts of this test show.
  DiffCatalog target_catalog{std::vector<DiffObjectName>{{"t", "shared"}, {"public", "money2"}},
                             std::vector<DiffObjectName>{{"t", "kept_seq"}}};
  Table fresh("a");
  // Mixes names the target lacks (the sequence, s.mood and its array form) with names it has
  // (money2 in public and t.shared). Only the first kind may lead to notes.
  fresh.col("id", "integer", false, "nextval('s.a_id_seq'::regclass)")
      .col("m", "s.mood")
      .col("ms", "s.mood[]")
      .col("cash", "money2")
      .col("other", "t.shared")
      .pk({"id"})
      .index("a_m_idx", {"m"});
  Table changed("b");
  // "mood" has no schema, yet it is found as the source's s.mood. The default of k draws on a
  // sequence in the target's own schema t, which needs no note of any kind.
  changed.col("m", "mood").col("k", "integer", true, "nextval('t.kept_seq'::regclass)");
  Table changed_target("b");
  changed_target.col("m", "text").col("k", "integer");
  const auto d = build_schema_diff(postgres_dialect(), Tables{fresh, changed}, "d",
                                   std::string("s"), Tables{changed_target}, "d", std::string("t"),
                                   source_catalog, target_catalog);
  ASSERT_THAT(d, IsOk());
  // The notes follow the order of the columns and repeat the type as the column writes it,
  // including the "[]", although the lookup is for the element type.
  const Strings a_needs = {
      "a: the default of id uses sequence s.a_id_seq, which the target lacks; create it on the "
      "target first.",
      "a: column m uses type s.mood, which the target lacks; create it on the target first.",
      "a: column ms uses type s.mood[], which the target lacks; create it on the target first."};
  const Strings b_needs = {
      "b: column m uses type mood, which the target lacks; create it on the target first."};
  // Table a as a whole, then columns m and k of b. Stops here on another count, since the lines
  // below index the items.
  ASSERT_EQ(d->items.size(), 3u);
  EXPECT_EQ(d->items[0].warnings, a_needs);
  EXPECT_EQ(d->items[1].warnings, b_needs);  // b.m: text -> mood
  EXPECT_THAT(d->items[2].warnings, IsEmpty());  // b.k: the target has the sequence
  Strings all = a_needs;
  all.insert(all.end(), b_needs.begin(), b_needs.end());
  // The list of the diff is the items' warnings joined in item order. The general "create or check
  // it" note must not join the more precise one about the same sequence.
  EXPECT_EQ(d->warnings, all);  // no second note for the lacking sequence
  // Each note stands as a comment right over the statement that needs it.
  const Strings script = statements(d->sql);
  ASSERT_FALSE(script.empty());
  EXPECT_THAT(script[0], ::testing::StartsWith("-- " + a_needs[0] + "\n-- " + a_needs[1] +
                                              "\n-- " + a_needs[2] + "\nCREATE TABLE "));
  const auto alter = std::find_if(script.begin(), script.end(), [](const std::string& st) {
    // Both conditions are needed: the CREATE TABLE of "a" and its index also mention "m", and the
    // change to k is also an ALTER TABLE of "b".
    return st.find("ALTER TABLE") != std::string::npos && st.find("\"m\"") != std::string::npos;
  });
  ASSERT_NE(alter, script.end());
  EXPECT_THAT(*alter, ::testing::StartsWith("-- " + b_needs[0] + "\nALTER TABLE"));
  // The new table's index writes no column: no note over it.
  const auto index = std::find_if(script.begin(), script.end(), [](const std::string& st) {
    return st.find("a_m_idx") != std::string::npos;
  });
  ASSERT_NE(index, script.end());
  EXPECT_THAT(*index, ::testing::StartsWith("CREATE INDEX"));

  // The item's warnings are the last key of its JSON.
  std::string out;
  json::Writer w(out);
  write_json(w, *d);
  const auto parsed = nlohmann::ordered_json::parse(out);
  EXPECT_EQ(parsed["items"][1]["warnings"], nlohmann::ordered_json(b_needs));
  // An item without warnings leaves the key out rather than writing an empty array.
  EXPECT_FALSE(parsed["items"][2].contains("warnings"));

  // Without a listing of either side nothing is checked, and the old note stays.
  const auto unknown = build_schema_diff(postgres_dialect(), Tables{fresh}, "d", std::string("s"),
                                         Tables{}, "d", std::string("t"), source_catalog,
                                         DiffCatalog{});
  ASSERT_THAT(unknown, IsOk());
  // The target's DiffCatalog{} holds no lists, which differs from holding empty ones: with an
  // empty list the sequence would count as lacking and the item would carry a warning.
  EXPECT_THAT(unknown->items[0].warnings, IsEmpty());
  EXPECT_THAT(unknown->warnings,
              ElementsAre("a: the default of id uses sequence s.a_id_seq; create or check it on "
                          "the target."));

  // Two schemas of one database: the source's sequence is found, and the
  // note that the target would draw from it stays.
  const auto shared = build_schema_diff(
      postgres_dialect(), Tables{fresh}, "d", std::string("s"), Tables{}, "d", std::string("t"),
      source_catalog, DiffCatalog{source_catalog.types, source_catalog.sequences});
  ASSERT_THAT(shared, IsOk());
  // The target's listing now contains s.a_id_seq and s.mood, so nothing is lacking. The remaining
  // note appears because the sequence belongs to the source's schema s; t.kept_seq above, in the
  // target's schema, got none.
  EXPECT_THAT(shared->items[0].warnings, IsEmpty());
  EXPECT_THAT(shared->warnings,
              ElementsAre("a: the default of id uses sequence s.a_id_seq; create or check it on "
                          "the target."));

  // A name that holds a line break cannot end the comment early.
  Table broken("c");
  // The column writes the name quoted while the catalog holds it bare, so the match depends on
  // taking the quotes off first.
  broken.col("x", "s.\"mo\nod\"");
  const auto odd = build_schema_diff(
      postgres_dialect(), Tables{broken}, "d", std::string("s"), Tables{}, "d", std::string("t"),
      DiffCatalog{std::vector<DiffObjectName>{{"s", "mo\nod"}}, std::nullopt},
      DiffCatalog{std::vector<DiffObjectName>{}, std::nullopt});
  ASSERT_THAT(odd, IsOk());
  ASSERT_EQ(odd->warnings.size(), 1u);
  // A raw line break would put the rest of the note on a line without "-- ", where it would be
  // read as SQL. The break is written out as a backslash and an n instead.
  EXPECT_EQ(odd->warnings[0].find('\n'), std::string::npos);
  EXPECT_THAT(statements(odd->sql),
              ElementsAre(::testing::StartsWith("-- c: column x uses type s.\"mo\\nod\"")));
}

TEST(BuildSchemaDiff, SqliteUniqueConstraintsMeetTheIndexesThatMakeThem) {
  // SQLite reports a table's UNIQUE under a name of its own and makes one
  // added later as a unique index of that name.
  Table source("a");
  source.col("x", "int")
      .col("y", "int")
      .constraint(ConstraintKind::unique, "a_x_key", "UNIQUE (x)")
      .constraint(ConstraintKind::unique, "a_y_key", "UNIQUE (y)");
  Table target("a");
  // The first index covers the same column as the source's constraint of that name, so the two
  // count as one thing. The second has the right name but covers x where the constraint has y.
  target.col("x", "int")
      .col("y", "int")
      .index("a_x_key", {"x"}, true)
      .index("a_y_key", {"x"}, true);
  const auto d = build_schema_diff(sqlite_dialect(), Tables{source}, "main", std::nullopt,
                                   Tables{target}, "main", std::nullopt);
  ASSERT_THAT(d, IsOk());
  // The mismatch on a_y_key shows as two items under one name, a constraint added and an index
  // removed, because the sides hold different kinds of object.
  EXPECT_THAT(d->items,
              ElementsAre(item("a", "constraint", "a_y_key", DiffChange::added, "unique (y)"),
                          item("a", "index", "a_y_key", DiffChange::removed, "(x)")));
  // The drop has to come first, since both statements use the name a_y_key. SQLite takes the
  // schema on the index name and not on the table, hence the bare "a" after ON.
  EXPECT_THAT(statements(d->sql),
              ElementsAre("DROP INDEX \"main\".\"a_y_key\"",
                          "CREATE UNIQUE INDEX \"main\".\"a_y_key\" ON \"a\" (\"y\")"));

  // The other way round: a unique index of the source stands for the target's constraint.
  const auto back = build_schema_diff(
      sqlite_dialect(), Tables{Table("a").col("x", "int").index("a_x_key", {"x"}, true)}, "main",
      std::nullopt,
      Tables{
          Table("a").col("x", "int").constraint(ConstraintKind::unique, "a_x_key", "UNIQUE (x)")},
      "main", std::nullopt);
  ASSERT_THAT(back, IsOk());
  EXPECT_THAT(back->items, IsEmpty());
}

TEST(BuildSchemaDiff, ANameListedTwiceIsComparedOnce) {
  Table first("a");
  first.col("x", "int");
  Table second("a");
  second.col("y", "int");
  // The first listing of a name counts. The second source "a" is ignored, so its column y is never
  // reported, and the doubled "gone" is removed once and not dropped twice.
  const auto d = diff({first, second}, {Table("a"), Table("gone"), Table("gone")});
  ASSERT_THAT(d, IsOk());
  EXPECT_THAT(d->items, ElementsAre(item("a", "column", "x", DiffChange::added, "int"),
                                    item("gone", "table", "gone", DiffChange::removed)));
}

TEST(BuildSchemaDiff, AbsentAndEmptySchemasStayAsGiven) {
  const auto absent = build_schema_diff(sqlite_dialect(), Tables{Table("a").col("x", "int")},
                                        "main", std::nullopt, Tables{}, "other", std::nullopt);
  ASSERT_THAT(absent, IsOk());
  // Without a schema the table is qualified by the database alone, and by the target's "other",
  // not the source's "main".
  EXPECT_THAT(statements(absent->sql),
              ElementsAre(::testing::StartsWith("CREATE TABLE \"other\".\"a\"")));
}

// The script makes the sequences and types the target lacks before the
// tables that use them (a type before the types drawing on it), and drops
// columns and tables last, all in one transaction: a script that stops
// midway has dropped nothing.
TEST(BuildSchemaDiff, ScriptMakesWhatTheTargetLacksFirstAndDropsLast) {
  using Kind = DiffTypeDefinition::Kind;
  DiffTypeDefinition mood;
  mood.kind = Kind::enumeration;
  // The second label holds a quote, which has to come out doubled in the ENUM list: 'busy''s'.
  mood.labels = {"calm", "busy's"};
  DiffTypeDefinition happy;
  happy.kind = Kind::domain;
  // The domain rests on mood, and its default and check mention mood too, so the type must exist
  // before the domain can be created.
  happy.base_type = "s.mood";
  happy.default_value = "'calm'::s.mood";
  happy.not_null = true;
  happy.checks = {{"happy_check", "CHECK (VALUE <> 'busy''s'::s.mood)"}};
  DiffTypeDefinition pair;
  pair.kind = Kind::composite;
  // Completes the chain: pair needs happy, and happy needs mood. No column uses happy directly, so
  // it is made only because pair needs it.
  pair.attributes = {{"n", "integer"}, {"h", "s.happy"}};
  // The types are listed in the reverse of the order they must be made in, so a builder that
  // simply followed the catalog would fail this test. The sequence's numbers are kept as text:
  // start 5, minimum 1, the maximum, then increment 2; the final false becomes NO CYCLE.
  const DiffCatalog source_catalog{
      std::vector<DiffObjectName>{{"s", "pair", pair}, {"s", "happy", happy}, {"s", "mood", mood}},
      std::vector<DiffObjectName>{
          {"s", "a_id_seq", std::nullopt,
           DiffSequenceDefinition{"bigint", "5", "1", "9223372036854775807", "2", false}}}};
  // Present but empty lists: the target is known to hold neither types nor sequences, so the
  // script has to make them.
  const DiffCatalog target_catalog{std::vector<DiffObjectName>{},
                                   std::vector<DiffObjectName>{}};
  Table fresh("a");
  // The type is met before the sequence; the sequence is still made first.
  fresh.col("p", "s.pair")
      .col("id", "bigint", false, "nextval('s.a_id_seq'::regclass)")
      .pk({"id"});
  Table kept("b");
  kept.col("k", "integer").col("m", "s.mood");
  Table kept_target("b");
  // Gives the target one constraint to drop early and one column to drop late, so the expected
  // script shows both places.
  kept_target.col("k", "integer").col("old", "text").check("b_gone", "CHECK (k > 0)");
  const auto d = build_schema_diff(postgres_dialect(), Tables{fresh, kept}, "d", std::string("s"),
                                   Tables{kept_target, Table("gone")}, "d", std::string("t"),
                                   source_catalog, target_catalog);
  ASSERT_THAT(d, IsOk());
  // Since the script makes the missing objects itself, the notes about lacking types and sequences
  // disappear from the diff and, below, from the items.
  EXPECT_THAT(d->warnings, IsEmpty());
  for (const SchemaDiffItem& i : d->items) EXPECT_THAT(i.warnings, IsEmpty()) << i.name;
  // The sequence and types are created in the source's schema "s", unlike the tables, which go to
  // "t". The column types are written as s.pair and s.mood, so they refer to exactly these
  // objects.
  EXPECT_THAT(
      all_statements(d->sql),
      ElementsAre(
          kBegin,
          "CREATE SEQUENCE \"s\".\"a_id_seq\" AS bigint INCREMENT BY 2 MINVALUE 1 MAXVALUE "
          "9223372036854775807 START WITH 5 NO CYCLE",
          "CREATE TYPE \"s\".\"mood\" AS ENUM ('calm', 'busy''s')",
          "CREATE DOMAIN \"s\".\"happy\" AS s.mood DEFAULT 'calm'::s.mood NOT NULL CONSTRAINT "
          "\"happy_check\" CHECK (VALUE <> 'busy''s'::s.mood)",
          "CREATE TYPE \"s\".\"pair\" AS (\"n\" integer, \"h\" s.happy)",
          "ALTER TABLE \"t\".\"b\" DROP CONSTRAINT \"b_gone\"",
          ::testing::StartsWith("CREATE TABLE \"t\".\"a\""),
          "ALTER TABLE \"t\".\"b\" ADD COLUMN \"m\" s.mood",
          "ALTER TABLE \"t\".\"b\" DROP COLUMN \"old\"", "DROP TABLE \"t\".\"gone\"", "COMMIT"));

  // What the catalog does not describe, or a number that is not one, stays a warning.
  DiffCatalog vague = source_catalog;
  (*vague.types)[2].type.reset();
  (*vague.sequences)[0].sequence->start = "1; DROP TABLE x";
  // Element 2 is mood, now without a definition. The definitions of happy and pair are intact, but
  // both rest on mood, so neither can be made. The start value is no longer a number, so the
  // sequence is not written either.
  const auto warned = build_schema_diff(postgres_dialect(), Tables{fresh, kept}, "d",
                                        std::string("s"), Tables{kept_target}, "d",
                                        std::string("t"), vague, target_catalog);
  ASSERT_THAT(warned, IsOk());
  // The warnings name what the columns use, pair and mood, and not happy in between. They follow
  // column order, so p comes before id, although a script that makes these objects puts the
  // sequence first.
  EXPECT_THAT(
      warned->warnings,
      ElementsAre("a: column p uses type s.pair, which the target lacks; create it on the target "
                  "first.",
                  "a: the default of id uses sequence s.a_id_seq, which the target lacks; create "
                  "it on the target first.",
                  "b: column m uses type s.mood, which the target lacks; create it on the target "
                  "first."));
  EXPECT_THAT(warned->sql, ::testing::Not(::testing::HasSubstr("CREATE SEQUENCE")));
  // Not even the types whose own definitions are complete may be written in part, or the script
  // would stop at a type that needs the missing one.
  EXPECT_THAT(warned->sql, ::testing::Not(::testing::HasSubstr("CREATE TYPE")));
}

// Where every change of structure commits at once there is no transaction
// to undo a failure: the drops come last and the diff says so.
TEST(BuildSchemaDiff, EnginesWithoutTransactionalChangesDropLastAndSaySo) {
  Table source("a");
  source.col("x", "int");
  Table target("a");
  target.col("y", "int");
  const auto d = build_schema_diff(mysql_dialect(), Tables{source}, "d", std::nullopt,
                                   Tables{target, Table("gone")}, "d", std::nullopt);
  ASSERT_THAT(d, IsOk());
  // Uses all_statements() so that a BEGIN or COMMIT in the script would show up as an extra
  // element; statements() would strip a matching pair and hide it.
  EXPECT_THAT(all_statements(d->sql),
              ElementsAre("ALTER TABLE `d`.`a` ADD COLUMN `x` int",
                          "ALTER TABLE `d`.`a` DROP COLUMN `y`", "DROP TABLE `d`.`gone`"));
  // This warning concerns the whole script, so it carries no table name in front, unlike those
  // about a single table.
  EXPECT_THAT(d->warnings,
              ElementsAre("Changes of structure commit one at a time on this database, so the "
                          "script cannot run in one transaction: it creates and changes first and "
                          "drops columns and tables last, and a statement that fails leaves the "
                          "changes before it in place."));
  // SQL Server could undo them, but goes on past a failed statement.
  const auto tsql = build_schema_diff(sqlserver_dialect(), Tables{source}, "d", std::string("dbo"),
                                      Tables{target}, "d", std::string("dbo"));
  ASSERT_THAT(tsql, IsOk());
  EXPECT_THAT(tsql->sql, ::testing::Not(::testing::HasSubstr("BEGIN")));
  EXPECT_THAT(tsql->warnings,
              ElementsAre("The script is not one transaction: SQL Server goes on past a failed "
                          "statement unless XACT_ABORT is on, so it creates and changes first and "
                          "drops columns and tables last, and a statement that fails leaves the "
                          "changes before it in place."));
  // SQLite and DuckDB change structure inside a transaction, as PostgreSQL does.
  for (const SqlDialect* dialect : {&sqlite_dialect(), &duckdb_dialect()}) {
    const auto t = build_schema_diff(*dialect, Tables{source}, "main", std::nullopt,
                                     Tables{target}, "main", std::nullopt);
    ASSERT_THAT(t, IsOk());
    EXPECT_THAT(t->warnings, IsEmpty());
    const Strings all = all_statements(t->sql);
    // Guards front() and back() below, and makes sure that the two checks look at different
    // elements.
    ASSERT_GE(all.size(), 2u) << t->sql;
    // The first piece starts with the explaining comment line, so only its end is compared with
    // the dialect's own opening statement.
    EXPECT_THAT(all.front(), ::testing::EndsWith(std::string(dialect->begin_sql())));
    EXPECT_EQ(all.back(), "COMMIT");
  }
}

// A new column that the engine adds only to an empty table keeps its
// statement, which works there, and says on the item, in the warnings and
// over the statement what to do for a table with rows.
TEST(BuildSchemaDiff, NewColumnsAnEngineAddsOnlyToAnEmptyTableAreWarnedAbout) {
  // The {} takes the engine's name in the table below. The pattern is not a compile-time constant,
  // so fmt needs it wrapped in fmt::runtime.
  const std::string bare_not_null =
      "t: column n is added as NOT NULL without a default, which {} refuses on a table with "
      "rows; give the column a default in the source, or add it without NOT NULL and fill it.";
  const std::string volatile_default =
      "t: column n is added with the non-constant default {}, which SQLite refuses on a table "
      "with rows; add it without that default and fill it.";
  // A default of "NULL" counts as no default. For SQLite only a single literal counts as constant:
  // "1 + 1" is warned about although its value never changes. "'it''s' || 'x'" starts and ends
  // with a quote, so a check of the first and last characters alone would wrongly take it for one
  // string.
  const struct {
    const SqlDialect* dialect;
    bool nullable;
    std::optional<std::string> default_value;
    std::string warning;  // empty: none
  } cases[] = {
      {&sqlite_dialect(), false, std::nullopt, fmt::format(fmt::runtime(bare_not_null), "SQLite")},
      {&sqlite_dialect(), false, "NULL", fmt::format(fmt::runtime(bare_not_null), "SQLite")},
      {&postgres_dialect(), false, std::nullopt,
       fmt::format(fmt::runtime(bare_not_null), "PostgreSQL")},
      {&sqlserver_dialect(), false, std::nullopt,
       fmt::format(fmt::runtime(bare_not_null), "SQL Server")},
      {&oracle_dialect(), false, std::nullopt, fmt::format(fmt::runtime(bare_not_null), "Oracle")},
      {&sqlite_dialect(), true, "CURRENT_TIMESTAMP",
       fmt::format(fmt::runtime(volatile_default), "CURRENT_TIMESTAMP")},
      {&sqlite_dialect(), false, "datetime('now')",
       fmt::format(fmt::runtime(volatile_default), "datetime('now')")},
      {&sqlite_dialect(), true, "1 + 1", fmt::format(fmt::runtime(volatile_default), "1 + 1")},
      {&sqlite_dialect(), true, "'it''s' || 'x'",
       fmt::format(fmt::runtime(volatile_default), "'it''s' || 'x'")},
      // What SQLite adds to a table with rows.
      {&sqlite_dialect(), false, "0", ""},
      {&sqlite_dialect(), false, "-1.5e3", ""},
      {&sqlite_dialect(), false, "(-1)", ""},
      {&sqlite_dialect(), false, "'it''s'", ""},
      {&sqlite_dialect(), true, "X'00ff'", ""},
      {&sqlite_dialect(), true, "TRUE", ""},
      {&sqlite_dialect(), true, std::nullopt, ""},
      // MySQL fills a NOT NULL column with its type's own default.
      {&mysql_dialect(), false, std::nullopt, ""},
      {&postgres_dialect(), true, "now()", ""},
  };
  for (const auto& c : cases) {
    Table source("t");
    // Column id is on both sides, so n is the only difference and the diff has exactly one item.
    source.col("id", "integer").col("n", "integer", c.nullable, c.default_value);
    Table target("t");
    target.col("id", "integer");
    const auto d = build_schema_diff(*c.dialect, Tables{source}, "main", std::nullopt,
                                     Tables{target}, "main", std::nullopt);
    ASSERT_THAT(d, IsOk());
    const std::string label = c.default_value.value_or("no default");
    ASSERT_EQ(d->items.size(), 1u) << label;
    // The statement must be there in the warned cases too: the warning goes with it and does not
    // replace it.
    EXPECT_THAT(d->sql, ::testing::HasSubstr("ADD")) << label;
    if (c.warning.empty()) {
      EXPECT_THAT(d->items[0].warnings, IsEmpty()) << label;
      // Searches for "-- t:" and not just "-- ", because the transaction's own opening comment
      // also starts with two dashes.
      EXPECT_THAT(d->sql, ::testing::Not(::testing::HasSubstr("-- t:"))) << label;
      continue;
    }
    // Exactly one warning, even for a NOT NULL column with datetime('now'): the column has a
    // default, so the note about a missing one must not appear beside the other.
    EXPECT_THAT(d->items[0].warnings, ElementsAre(c.warning)) << label;
    // Contains rather than an exact list, because some engines add a warning about the whole
    // script; SQL Server, for one, says that it is not one transaction.
    EXPECT_THAT(d->warnings, ::testing::Contains(c.warning)) << label;
    EXPECT_THAT(d->sql, ::testing::HasSubstr("-- " + c.warning + "\n")) << label;
  }
}

// Compares the raw text, so the order of the keys is part of what is fixed. An empty detail is
// still written, while an item without warnings has no "warnings" key; the diff's own list closes
// the object.
TEST(SchemaDiffJson, KeysInOrder) {
  SchemaDiff d;
  d.items.push_back(item("t", "column", "c", DiffChange::changed, "not null"));
  d.items.push_back(item("u", "table", "u", DiffChange::removed));
  d.sql = "DROP TABLE \"u\";\n";
  // Holds a quote, as does the sql above, to show that both are escaped on the way out.
  d.warnings = {"w\"1"};
  std::string out;
  json::Writer w(out);
  write_json(w, d);
  EXPECT_EQ(
      out,
      R"({"items":[{"table":"t","kind":"column","name":"c","change":"changed","detail":"not null"},)"
      R"({"table":"u","kind":"table","name":"u","change":"removed","detail":""}],)"
      R"("sql":"DROP TABLE \"u\";\n","warnings":["w\"1"]})");
  // The independent reader gives back the same text, keys in their order.
  EXPECT_EQ(nlohmann::ordered_json::parse(out).dump(), out);
}

}  // namespace
}  // namespace zv::core
