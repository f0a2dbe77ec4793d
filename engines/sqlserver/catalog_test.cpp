// The catalog's row readers as pure functions, and its statements against the
// fake TDS peer scripted with canned catalog rows keyed by the exact texts.

#include "engines/sqlserver/catalog.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engines/sqlserver/session.h"
#include "engines/sqlserver/test_support.h"
#include "testing/matchers.h"

namespace zv::engines::sqlserver {
namespace {

using core::ErrorKind;
using core::ObjectKind;
using core::TextRow;
using testing::FakeTdsTest;
using zv::testing::ErrorIs;
namespace ft = zv::testing::fake_tds;

// A name of 1 MB comes back as an excerpt, not whole.
const std::string kHugeName(1'000'000, 'n');
// The bound is far below the million characters of kHugeName, so an error message that carried the
// name whole would fail it. It is used where the exact text of the shortened name does not matter.
const auto kShortMessage = ::testing::SizeIs(::testing::Lt(400u));

TEST(SqlServerCatalogRows, KindForTypeCode) {
  // SQL Server stores the type code in two characters, so one-letter codes arrive padded with a
  // blank and have to match after trimming. The last cases fix the fallback: "VVV" begins like a
  // view but is unknown and therefore counts as a table, as does an empty code.
  const std::vector<std::pair<std::string, ObjectKind>> cases = {
      {"V ", ObjectKind::view},     {"P ", ObjectKind::procedure}, {"PC", ObjectKind::procedure},
      {"SO", ObjectKind::sequence}, {"FN", ObjectKind::function},  {"IF", ObjectKind::function},
      {"TF", ObjectKind::function}, {"FS", ObjectKind::function},  {"FT", ObjectKind::function},
      {"TR", ObjectKind::trigger},  {"U ", ObjectKind::table},     {"SN", ObjectKind::table},
      {"", ObjectKind::table},      {"VVV", ObjectKind::table},
  };
  for (const auto& [code, kind] : cases) EXPECT_EQ(object_kind_for_type(code), kind) << code;
}

TEST(SqlServerCatalogRows, StripOuterParens) {
  // A pair is removed only when the first parenthesis closes at the very end. In "(1) + (2)" it
  // closes after the 1, so the text stays. Parentheses inside a quoted string do not count: in
  // "(')')" the quoted one must not be taken for the closing one. Blanks around the whole text are
  // dropped, and "()" leaves an empty text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"((0))", "0"},
      {"(getdate())", "getdate()"},
      {"('a(b')", "'a(b'"},
      {"(1) + (2)", "(1) + (2)"},
      {"('')", "''"},
      {"  ((N'x'))  ", "N'x'"},
      {"", ""},
      {"()", ""},
      {"(')')", "')'"},
      {"plain", "plain"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_outer_parens(in), out) << in;
}

TEST(SqlServerCatalogRows, TypeTexts) {
  // The fields follow the parameters of sqlserver_type_text. `user_schema` without a value means a
  // built-in type; with one, the name is written quoted and the lengths are ignored.
  struct Case {
    std::string type;
    std::int64_t len, precision, scale;
    std::optional<std::string> user_schema;
    std::string text;
  };
  // Lengths are in bytes, as the catalog reports them. An nchar of 20 bytes holds 10 characters
  // and reads nchar(10), while varchar has one byte per unit and keeps its 30. A length of -1
  // means max. decimal shows precision and scale, datetime2 its scale alone, and money stays bare
  // although the catalog gives it 19 and 4.
  const std::vector<Case> cases = {
      {"nvarchar", -1, 0, 0, std::nullopt, "nvarchar(max)"},
      {"varbinary", -1, 0, 0, std::nullopt, "varbinary(max)"},
      {"nchar", 20, 0, 0, std::nullopt, "nchar(10)"},
      {"varchar", 30, 0, 0, std::nullopt, "varchar(30)"},
      {"decimal", 9, 18, 4, std::nullopt, "decimal(18,4)"},
      {"datetime2", 8, 0, 3, std::nullopt, "datetime2(3)"},
      {"money", 8, 19, 4, std::nullopt, "money"},
      {"int", 4, 10, 0, std::nullopt, "int"},
      // A user type's crafted name cannot break out of the statements it reaches.
      {"x]; DROP TABLE t;--", 4, 10, 0, "dbo", "[dbo].[x]]; DROP TABLE t;--]"},
      {"Phone", 20, 0, 0, "sales", "[sales].[Phone]"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(sqlserver_type_text(c.type, c.len, c.precision, c.scale, c.user_schema), c.text);
}

TEST(SqlServerCatalogRows, ReferentialActions) {
  // An action that is absent or NO_ACTION gives no value, so the definition text gets no ON clause
  // for it. The others must come back as SQL keywords, hence the blank in SET NULL.
  EXPECT_EQ(referential_action_text("CASCADE"), "CASCADE");
  EXPECT_EQ(referential_action_text("NO_ACTION"), std::nullopt);
  EXPECT_EQ(referential_action_text("SET_NULL"), "SET NULL");
  EXPECT_EQ(referential_action_text("SET_DEFAULT"), "SET DEFAULT");
  EXPECT_EQ(referential_action_text(std::nullopt), std::nullopt);
}

TEST(SqlServerCatalogRows, ForeignKeysGroupByNameAndSource) {
  // The cells are key name, source schema, table and column, target schema, table and column, then
  // the update and delete actions. The third row has the same key name as the first two but
  // another source table. Grouping by name alone would merge it into a key of three columns.
  const std::vector<TextRow> rows = {
      {"fk_ab", "dbo", "orders", "a", "sales", "items", "x", "NO_ACTION", "CASCADE"},
      {"fk_ab", "dbo", "orders", "b", "sales", "items", "y", "NO_ACTION", "CASCADE"},
      {"fk_ab", "dbo", "returns", "a", "dbo", "orders", "a", "SET_NULL", std::nullopt},
  };
  const auto keys = foreign_keys_from_rows("shop", rows);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].columns, (std::vector<std::string>{"a", "b"}));
  // Source and target columns are parallel lists: a points at x and b at y. Losing the row order
  // in either list would change what the key means.
  EXPECT_EQ(keys[0].target_columns, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(keys[0].on_update, std::nullopt);
  EXPECT_EQ(keys[0].on_delete, "CASCADE");
  // The rows carry no database name, so the reader puts in the one it was called with.
  EXPECT_EQ(keys[0].target, (core::ObjectRef{ObjectKind::table, "shop", "sales", "items", {}}));
  EXPECT_EQ(keys[1].source.name, "returns");
  EXPECT_EQ(keys[1].on_update, "SET NULL");

  const core::ObjectRef orders{ObjectKind::table, "shop", "dbo", "orders", {}};
  // The target in sales is written with its schema, while the definition below, where both tables
  // are in dbo, names its target bare. NO_ACTION on update leaves just the ON DELETE clause.
  EXPECT_EQ(foreign_key_definition(keys[0], orders),
            "FOREIGN KEY (a, b) REFERENCES sales.items (x, y) ON DELETE CASCADE");
  const core::ObjectRef returns{ObjectKind::table, "shop", "dbo", "returns", {}};
  EXPECT_EQ(foreign_key_definition(keys[1], returns),
            "FOREIGN KEY (a) REFERENCES orders (a) ON UPDATE SET NULL");
}

// Column rows: name, type, max_length, precision, scale, nullable, default,
// identity, computed, comment, pk, computed definition, persisted, seed,
// increment, user type schema.
TextRow column(std::string name, std::string type, std::string len, bool nullable,
               std::optional<std::string> def = std::nullopt, bool pk = false) {
  // The reader takes cells by position, so the sixteen cells must stay in the order of the column
  // statement. The tests patch single cells by index: 7 is identity, 8 computed, 11 the computed
  // expression, 12 persisted, 13 the seed and 15 the schema of a user type. Moving a cell here
  // means changing those indexes too.
  return {name,
          type,
          len,
          "0",
          "0",
          nullable ? "1" : "0",
          def,
          "0",
          "0",
          std::nullopt,
          pk ? "1" : "0",
          std::nullopt,
          std::nullopt,
          std::nullopt,
          std::nullopt,
          std::nullopt};
}

// Index rows: name, unique, pk, unique constraint, type, filter, column,
// descending, included, size.
TextRow index_row(std::string name, bool unique, bool pk, bool uq, std::string column,
                  std::optional<std::string> filter = std::nullopt, bool desc = false,
                  bool included = false) {
  // One row stands for one column of an index, so an index over two columns is two rows with the
  // same name and the same flags. The size belongs to the index as a whole and is repeated in its
  // rows.
  return {name,   unique ? "1" : "0", pk ? "1" : "0",       uq ? "1" : "0", "NONCLUSTERED", filter,
          column, desc ? "1" : "0",   included ? "1" : "0", "16384"};
}

TEST(SqlServerCatalogRows, ColumnsAndTheirClauses) {
  // A computed column needs the flag in cell 8 and its expression in cell 11. Cell 12 adds
  // PERSISTED to the clause.
  TextRow computed = column("total", "money", "8", true);
  computed[8] = "1";
  computed[11] = "([qty]*[price])";
  computed[12] = "1";
  // The seed is set and the increment left NULL, which shows the default: the clause becomes
  // IDENTITY(100,1).
  TextRow id = column("id", "int", "4", false, std::nullopt, true);
  id[7] = "1";
  id[13] = "100";
  TextRow user = column("phone", "x]; DROP TABLE t;--", "20", true);
  user[15] = "dbo";
  StructureDetail d;
  // The reader fills `structure.columns` and `column_clauses` side by side, so one index addresses
  // both. The checks below rely on that: column 0 has clause 0, and the computed column 3 has
  // clause 3.
  columns_from_rows({id, column("name", "NVARCHAR", "-1", true, "('')"),
                     column("qty", "int", "4", false, "((0))"), computed, user,
                     column("shape", "geography", "-1", true)},
                    d);
  const auto& c = d.structure.columns;
  ASSERT_EQ(c.size(), 6u);
  EXPECT_EQ(c[0].data_type, "int");
  // The server assigns identity values, so such a column is generated and not editable even though
  // it is a plain int.
  EXPECT_TRUE(c[0].identity && c[0].generated && !c[0].editable && c[0].numeric &&
              c[0].primary_key);
  EXPECT_EQ(d.column_clauses[0].identity, "IDENTITY(100,1)");
  EXPECT_EQ(c[1].data_type, "nvarchar(max)");
  // Defaults lose the parentheses the server stores around them: ('') becomes '' and ((0)) becomes
  // 0. The computed expression further down keeps its pair, because AS (...) needs it.
  EXPECT_EQ(c[1].default_value, "''");
  EXPECT_EQ(c[2].default_value, "0");
  EXPECT_TRUE(c[3].generated && !c[3].editable);
  EXPECT_EQ(d.column_clauses[3].computed, "AS ([qty]*[price]) PERSISTED");
  EXPECT_EQ(c[4].data_type, "[dbo].[x]]; DROP TABLE t;--]");
  // This column is neither identity nor computed, so its type alone makes it not editable and sets
  // `display`.
  EXPECT_TRUE(c[5].display && !c[5].editable && !c[5].numeric);
}

TEST(SqlServerCatalogRows, IndexesAndRowIdentity) {
  const core::ObjectRef t{ObjectKind::table, "shop", "dbo", "t", {}};
  struct Case {
    std::string name;
    std::vector<TextRow> rows;
    bool identifies;
  };
  // An index identifies rows when it is unique, has no filter and has no nullable key column. A
  // filtered index says nothing about rows outside its filter, and a comparison with NULL finds no
  // row, so a key holding NULL could not be used to address one. The first case shows that two key
  // columns are fine as long as both are NOT NULL.
  const std::vector<Case> cases = {
      {"unique on two NOT NULL columns",
       {index_row("ux", true, false, false, "a"), index_row("ux", true, false, false, "b")},
       true},
      {"filtered", {index_row("ux", true, false, false, "a", "([a]>(0))")}, false},
      {"nullable column", {index_row("ux", true, false, false, "n")}, false},
      {"not unique", {index_row("ix", false, false, false, "a")}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StructureDetail d;
    columns_from_rows({column("a", "int", "4", false), column("b", "int", "4", false),
                       column("n", "int", "4", true)},
                      d);
    // The columns must be read first. Index rows do not say whether a column is nullable, so that
    // fact has to come from the column records already in `d`.
    indexes_from_rows(c.rows, t, d);
    ASSERT_EQ(d.index_facts.size(), 1u);
    EXPECT_EQ(d.index_facts[0].identifies_rows, c.identifies);
  }

  TextRow twice = column("twice", "int", "4", true);
  twice[8] = "1";
  twice[11] = "([a]*(2))";
  twice[12] = "1";
  // With neither seed nor increment given, the identity clause falls back to IDENTITY(1,1), as the
  // CREATE TABLE text below shows.
  TextRow id = column("id", "int", "4", false, std::nullopt, true);
  id[7] = "1";
  StructureDetail d;
  columns_from_rows({id, column("a", "int", "4", false, "((0))"), twice,
                     column("note", "nvarchar", "200", true, "('')")},
                    d);
  // Four rows give three indexes, since the two a_idx rows are one index with the key column a,
  // descending, and the included column id. They also show the three forms of definition: primary
  // key, plain index and unique constraint.
  indexes_from_rows({index_row("PK with blanks", true, true, false, "id"),
                     index_row("a_idx", false, false, false, "a", "([a] IS NOT NULL)", true),
                     index_row("a_idx", false, false, false, "id", std::nullopt, false, true),
                     index_row("uq_a", true, false, true, "a")},
                    t, d);
  const auto& ix = d.structure.indexes;
  ASSERT_EQ(ix.size(), 3u);
  // An index behind a constraint gets a clause that fits inside CREATE TABLE, whereas a plain
  // index gets a whole statement of its own. Names with blanks are put in brackets and others stay
  // bare.
  EXPECT_EQ(ix[0].definition, "CONSTRAINT [PK with blanks] PRIMARY KEY NONCLUSTERED (id)");
  EXPECT_EQ(
      ix[1].definition,
      "CREATE NONCLUSTERED INDEX a_idx ON dbo.t (a DESC) INCLUDE (id) WHERE ([a] IS NOT NULL)");
  // The included column appears in the definition but not among the key columns.
  EXPECT_EQ(ix[1].columns, (std::vector<std::string>{"a"}));
  // The size is taken once per index: the two a_idx rows both say 16384, and the result is not
  // 32768.
  EXPECT_EQ(ix[1].size_bytes, 16384u);
  EXPECT_EQ(ix[2].definition, "CONSTRAINT uq_a UNIQUE NONCLUSTERED (a)");
  EXPECT_EQ(d.index_facts[2].constraint, core::ConstraintKind::unique);

  // create_table_text receives nothing but the detail record, so the table's name has to be in it.
  // The row readers do not set it, nor do they add check constraints, so both are filled in by
  // hand.
  d.structure.object = t;
  d.structure.constraints.push_back({core::ConstraintKind::check, "ck_a", "CHECK ([a]>(0))"});
  // The order is columns, then the constraints backed by indexes, then the remaining constraints,
  // and after the closing parenthesis the plain indexes as separate statements. A computed column
  // shows neither type nor nullability. The 200 bytes of note become nvarchar(100).
  EXPECT_EQ(
      create_table_text(d),
      "CREATE TABLE dbo.t (\n"
      "  id int IDENTITY(1,1) NOT NULL,\n"
      "  a int NOT NULL DEFAULT 0,\n"
      "  twice AS ([a]*(2)) PERSISTED,\n"
      "  note nvarchar(100) NULL DEFAULT '',\n"
      "  CONSTRAINT [PK with blanks] PRIMARY KEY NONCLUSTERED (id),\n"
      "  CONSTRAINT uq_a UNIQUE NONCLUSTERED (a),\n"
      "  CONSTRAINT ck_a CHECK ([a]>(0))\n"
      ");\n"
      "CREATE NONCLUSTERED INDEX a_idx ON dbo.t (a DESC) INCLUDE (id) WHERE ([a] IS NOT NULL);\n");
}

// Model rows: schema, name, type, column, type name, max_length, precision,
// scale, nullable, pk, user type schema.
TextRow model_row(std::string schema, std::string name, std::string type, std::string col,
                  bool pk = false) {
  // The eleven cells follow the order of the model's column statement. The column is a NOT NULL
  // int, and the last cell stays NULL because the type is built in.
  return {schema, name, type, col, "int", "4", "10", "0", "0", pk ? "1" : "0", std::nullopt};
}

TEST(SqlServerCatalogRows, SchemaModelGroupingAndLimits) {
  // A new table begins when the schema or the name changes, so dbo.t and sales.t stay apart
  // although they share a name. The four rows give three tables.
  auto m = model_from_rows(
      "shop", {model_row("dbo", "t", "U ", "id", true), model_row("dbo", "t", "U ", "b"),
               model_row("sales", "t", "U ", "id"), model_row("sales", "v", "V ", "id")});
  ASSERT_EQ(m.tables.size(), 3u);
  EXPECT_EQ(m.tables[0].columns.size(), 2u);
  EXPECT_EQ(m.tables[1].object.schema, "sales");
  EXPECT_EQ(m.tables[2].object.kind, ObjectKind::view);
  EXPECT_FALSE(m.tables[2].columns[0].primary_key);
  EXPECT_FALSE(m.truncated);

  std::vector<TextRow> many;
  // There is one row per table, 2500 in all, so the table limit of 2000 is reached long before the
  // row limit. The tables kept are the first ones, t00000 to t01999, and `truncated` reports that
  // more existed.
  for (int i = 0; i < 2500; ++i)
    many.push_back(model_row("dbo", fmt::format("t{:05}", i), "U ", "id"));
  m = model_from_rows("shop", many);
  EXPECT_EQ(m.tables.size(), 2000u);
  EXPECT_EQ(m.tables.back().object.name, "t01999");
  EXPECT_TRUE(m.truncated);

  // The statement asks for at most kModelRowLimit rows, so a result of exactly that size cannot be
  // told from one that was cut off and counts as truncated. One row fewer is complete. The rows
  // all belong to one table, which keeps the table limit out of the test.
  std::vector<TextRow> full(kModelRowLimit, model_row("dbo", "wide", "U ", "c"));
  EXPECT_TRUE(model_from_rows("shop", full).truncated);
  full.pop_back();
  EXPECT_FALSE(model_from_rows("shop", full).truncated);
}

// --- Against the fake ---------------------------------------------------------

ft::ResultSet texts(std::vector<std::string> names, std::vector<ft::Row> rows) {
  ft::ResultSet rs;
  // The columns are declared as nvarchar whatever they hold, so numbers passed through this helper
  // have to be strings.
  for (auto& n : names) rs.columns.push_back(ft::Column::of(n, ft::type::nvarchar, 256));
  rs.rows = std::move(rows);
  return rs;
}

// The fixture for tests that go through a real session to the fake server. Replies are scripted by
// statement text, so a changed statement no longer finds its reply.
class SqlServerCatalog : public FakeTdsTest {
 protected:
  std::shared_ptr<SqlServerSession> open() {
    // A failed open records a test failure and returns null rather than ending the test, so
    // callers check the pointer with ASSERT_TRUE before using it.
    auto s = SqlServerSession::open(testing::fake_request(*fake_));
    EXPECT_TRUE(s) << (s ? "" : s.error().message);
    return s ? *s : nullptr;
  }
  // The RPC texts and bound values since the last clear.
  std::vector<ft::Event> rpcs() { return fake_->events(ft::Event::Kind::rpc); }
};

// The text is spelled out rather than taken from kObjectListSql. A change to that constant
// therefore shows up here as statements without a reply until this copy is changed as well.
constexpr std::string_view kObjects =
    "SELECT s.name AS schema_name, o.name, o.type, (SELECT SUM(p.rows) FROM sys.partitions p WHERE "
    "p.object_id = o.object_id AND p.index_id IN (0, 1)) AS estimate, CAST(ep.value AS "
    "nvarchar(4000)) AS comment FROM sys.objects o JOIN sys.schemas s ON s.schema_id = o.schema_id "
    "LEFT JOIN sys.extended_properties ep ON ep.class = 1 AND ep.major_id = o.object_id AND "
    "ep.minor_id = 0 AND ep.name = 'MS_Description' WHERE o.type IN ('U', 'V') AND "
    "o.is_ms_shipped = 0";

TEST_F(SqlServerCatalog, TreeLevels) {
  // The condition on @P1 keeps the session's own database in the list even if its id is 4 or
  // lower. The fake does not evaluate SQL; it returns the canned rows for this exact text.
  fake_->on(
      "SELECT name FROM sys.databases WHERE HAS_DBACCESS(name) = 1 AND state = 0 AND "
      "(database_id > 4 OR name = @P1) ORDER BY name",
      {texts({"name"},
             {{std::string("master")}, {std::string("shop")}, {std::string("zv_test")}})});
  fake_->on(
      "SELECT s.name, (SELECT COUNT(*) FROM sys.objects o WHERE o.schema_id = s.schema_id "
      "AND o.type IN ('U','V')) FROM sys.schemas s WHERE s.schema_id < 16384 AND s.name NOT "
      "IN ('sys', 'INFORMATION_SCHEMA', 'guest') ORDER BY CASE WHEN s.name = 'dbo' THEN 0 "
      "ELSE 1 END, s.name",
      {texts({"name", "n"},
             {{std::string("dbo"), std::string("3")}, {std::string("sales"), std::string("0")}})});
  // These columns have the types the server would send, not the nvarchar of `texts`: the type code
  // is a fixed two characters and the estimate an integer. The readers work on text rows, so this
  // also covers the conversion on the way.
  ft::ResultSet objects;
  objects.columns = {ft::Column::of("schema_name", ft::type::nvarchar, 256),
                     ft::Column::of("name", ft::type::nvarchar, 256),
                     ft::Column::of("type", ft::type::bigchar, 2),
                     ft::Column::of("estimate", ft::type::intn, 8),
                     ft::Column::of("comment", ft::type::nvarchar, 8000)};
  // The rows differ in what is absent: an empty description for a, no estimate for b, and neither
  // for the view. The checks below tell an empty or NULL value from a real one.
  objects.rows = {
      {std::string("dbo"), std::string("a"), std::string("U "), std::int64_t{7}, std::string("")},
      {std::string("dbo"), std::string("b"), std::string("U "), std::monostate{},
       std::string("bees")},
      {std::string("dbo"), std::string("v"), std::string("V "), std::monostate{},
       std::monostate{}}};
  fake_->on(std::string(kObjects) + " AND s.name = @P1 ORDER BY o.type, o.name", {objects});
  ft::ResultSet counts;
  for (int i = 0; i < 3; ++i) counts.columns.push_back(ft::Column::of("", ft::type::intn, 4));
  // The three sums count sequences, functions and procedures in that order. The first is NULL,
  // which must be read as none, so no group for sequences appears in the list below.
  counts.rows = {{std::monostate{}, std::int64_t{3}, std::int64_t{1}}};
  fake_->on(
      "SELECT SUM(CASE WHEN o.type = 'SO' THEN 1 ELSE 0 END), SUM(CASE WHEN o.type IN "
      "('FN','IF','TF','FS','FT') THEN 1 ELSE 0 END), SUM(CASE WHEN o.type IN ('P','PC') "
      "THEN 1 ELSE 0 END) FROM sys.objects o WHERE o.schema_id = SCHEMA_ID(@P1) AND "
      "o.is_ms_shipped = 0",
      {counts});
  // Sorting by is_primary_key first puts zz_pk ahead of a_idx in spite of its name. The condition
  // index_id > 0 leaves out the heap entry, which has no name.
  fake_->on(
      "SELECT name FROM sys.indexes WHERE object_id = OBJECT_ID(QUOTENAME(@P1) + '.' + "
      "QUOTENAME(@P2)) AND index_id > 0 AND is_hypothetical = 0 ORDER BY is_primary_key "
      "DESC, name",
      {texts({"name"}, {{std::string("zz_pk")}, {std::string("a_idx")}})});
  fake_->on(
      "SELECT name FROM sys.triggers WHERE parent_id = OBJECT_ID(QUOTENAME(@P1) + '.' + "
      "QUOTENAME(@P2)) ORDER BY name",
      {texts({"name"}, {{std::string("trg")}})});
  fake_->on(
      "SELECT o.name, o.type FROM sys.objects o WHERE o.schema_id = SCHEMA_ID(@P1) AND "
      "o.type IN ('FN','IF','TF','FS','FT') AND o.is_ms_shipped = 0 ORDER BY o.name",
      {texts({"name", "type"}, {{std::string("f_if"), std::string("IF")},
                                {std::string("f_tf"), std::string("TF")}})});
  auto s = open();
  ASSERT_TRUE(s);

  auto root = s->list_children(std::nullopt);
  ASSERT_TRUE(root) << root.error().message;
  ASSERT_EQ(root->size(), 3u);
  // The bound values start at index 1 of `params`: @P1 is at 1 and @P2 at 2. Here the name of the
  // session database is bound, which is also the one marked as current below.
  EXPECT_EQ(rpcs().back().params.at(1).second, "zv_test");
  EXPECT_FALSE((*root)[0].current);
  EXPECT_TRUE((*root)[2].current);
  EXPECT_EQ((*root)[2].object.kind, ObjectKind::database);

  // The schemas of shop are read on a connection switched to that database, so the fake is given
  // it before the call.
  ASSERT_TRUE(fake_->create_database("shop"));
  auto schemas = s->list_children(core::ObjectRef{ObjectKind::database, "shop", {}, "shop", {}});
  ASSERT_TRUE(schemas) << schemas.error().message;
  ASSERT_EQ(schemas->size(), 2u);
  EXPECT_EQ((*schemas)[0].object.name, "dbo");
  // On a schema node the estimate field holds the number of tables and views, here 3. The group
  // nodes further down use it in the same way for their members.
  EXPECT_EQ((*schemas)[0].row_estimate, 3);
  EXPECT_EQ((*schemas)[1].object.database, "shop");

  auto objs = s->list_children(core::ObjectRef{ObjectKind::schema, "shop", "dbo", "dbo", {}});
  ASSERT_TRUE(objs) << objs.error().message;
  std::vector<std::string> names;
  for (const auto& n : *objs) names.push_back(n.object.name);
  // Objects come first, in the order of the rows, and the groups follow them.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "v", "functions", "procedures"}));
  EXPECT_EQ((*objs)[0].row_estimate, 7);
  EXPECT_EQ((*objs)[0].comment, std::nullopt);  // an empty description
  EXPECT_EQ((*objs)[1].row_estimate, std::nullopt);
  EXPECT_TRUE((*objs)[1].expandable);
  EXPECT_EQ((*objs)[1].comment, "bees");
  EXPECT_EQ((*objs)[2].object.kind, ObjectKind::view);
  EXPECT_FALSE((*objs)[2].expandable);
  EXPECT_EQ((*objs)[3].row_estimate, 3);
  EXPECT_EQ((*objs)[4].row_estimate, 1);
  EXPECT_EQ((*objs)[3].object.kind, ObjectKind::group);

  fake_->clear_transcript();
  // The reference has no schema. The statements are bound to dbo, as checked below, but the
  // returned nodes keep the schema empty like their parent instead of filling in the default.
  auto kids = s->list_children(core::ObjectRef{ObjectKind::table, "shop", {}, "orders", {}});
  ASSERT_TRUE(kids) << kids.error().message;
  ASSERT_EQ(kids->size(), 3u);
  EXPECT_EQ((*kids)[0].object.name, "zz_pk");
  EXPECT_EQ((*kids)[0].object.kind, ObjectKind::index);
  EXPECT_EQ((*kids)[0].object.schema, std::nullopt);
  EXPECT_EQ((*kids)[0].object.parent, "orders");
  EXPECT_EQ((*kids)[2].object.kind, ObjectKind::trigger);
  ASSERT_FALSE(rpcs().empty());
  EXPECT_EQ(rpcs()[0].params.at(1).second, "dbo");
  EXPECT_EQ(rpcs()[0].params.at(2).second, "orders");

  auto fns = s->list_children(core::ObjectRef{ObjectKind::group, "shop", "dbo", "functions", {}});
  ASSERT_TRUE(fns) << fns.error().message;
  ASSERT_EQ(fns->size(), 2u);
  EXPECT_EQ((*fns)[0].object.kind, ObjectKind::function);
  EXPECT_EQ((*fns)[1].object.kind, ObjectKind::function);

  // Nothing is sent for a wrong group name or a kind without children.
  fake_->clear_transcript();
  // Group names are matched with their case, so "Functions" is not "functions". The name is
  // rejected before a statement is sent, which the empty transcript at the end confirms.
  EXPECT_THAT(s->list_children(core::ObjectRef{ObjectKind::group, "shop", "dbo", "Functions", {}}),
              ErrorIs(ErrorKind::invalid_input, "Unknown group `Functions`."));
  EXPECT_THAT(s->list_children(core::ObjectRef{ObjectKind::group, "shop", "dbo", kHugeName, {}}),
              ErrorIs(ErrorKind::invalid_input, kShortMessage));
  // These kinds give an empty list and not an error, so a tree can ask for their children without
  // checking the kind first.
  for (ObjectKind k : {ObjectKind::view, ObjectKind::index, ObjectKind::procedure}) {
    auto none = s->list_children(core::ObjectRef{k, "shop", "dbo", "x", "t"});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
  }
  EXPECT_TRUE(rpcs().empty());
}

TEST_F(SqlServerCatalog, SearchBindsAnEscapedLowerCasePattern) {
  // The object list is wrapped as r so that TOP and the sort by name length apply to its finished
  // rows. The limit is bound as text like the other parameters, hence the CAST to int.
  const std::string sql = "SELECT TOP (CAST(@P2 AS int)) * FROM (" + std::string(kObjects) +
                          " AND LOWER(o.name) LIKE @P1 ESCAPE '\\') r ORDER BY LEN(r.name), r.name";
  std::vector<ft::Row> rows;
  for (int i = 0; i < 50; ++i)
    rows.push_back({std::string("dbo"), fmt::format("abc{:02}", i), std::string("U "),
                    std::monostate{}, std::monostate{}});
  fake_->on(sql, {texts({"schema_name", "name", "type", "estimate", "comment"}, rows)});
  auto s = open();
  ASSERT_TRUE(s);
  struct Case {
    std::string text, pattern;
  };
  // The text is lowered, its wildcards are escaped with a backslash, and a percent sign goes on
  // both ends. Unescaped, the underscore of "A_b%" would match any character. The last case shows
  // that lowering reaches beyond ASCII letters.
  for (const Case& c :
       std::vector<Case>{{"A_b%", "%a\\_b\\%%"}, {"ABC", "%abc%"}, {"ÄÖ", "%äö%"}}) {
    // Clearing the transcript in each round makes the search just made the first entry, and the
    // size check then proves that it took a single call.
    fake_->clear_transcript();
    auto r = s->search_objects(c.text, 50);
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(rpcs().size(), 1u);
    EXPECT_EQ(rpcs()[0].text, sql);
    EXPECT_EQ(rpcs()[0].params.at(1).second, c.pattern);
    EXPECT_EQ(rpcs()[0].params.at(2).second, "50");
    EXPECT_EQ(r->size(), 50u);
    EXPECT_EQ(r->front().object.database, "zv_test");
  }
}

TEST_F(SqlServerCatalog, RowCountAndVanishedObjects) {
  const std::string lookup =
      std::string(kObjects) + " AND o.object_id = OBJECT_ID(QUOTENAME(@P1) + '.' + QUOTENAME(@P2))";
  // One statement text serves several objects, so the handler has to look at the bound name as
  // well. Returning no value declines the event; the names it declines are the ones expected to
  // end in not_found.
  fake_->on_any([&](const ft::Event& e) -> std::optional<ft::Reply> {
    // The size is checked before index 2 is read, because other statements may bind fewer values.
    if (e.text != lookup || e.params.size() < 3) return std::nullopt;
    if (e.params[2].second == "v_orders") {
      return ft::Reply{texts({"schema_name", "name", "type", "estimate", "comment"},
                             {{std::string("dbo"), std::string("v_orders"), std::string("V "),
                               std::monostate{}, std::monostate{}}})};
    }
    if (e.params[2].second != "orders") return std::nullopt;
    return ft::Reply{texts({"schema_name", "name", "type", "estimate", "comment"},
                           {{std::string("dbo"), std::string("orders"), std::string("U "),
                             std::string("42"), std::monostate{}}})};
  });
  auto s = open();
  ASSERT_TRUE(s);
  auto n = s->row_count(core::ObjectRef{ObjectKind::table, "zv_test", "dbo", "orders", {}});
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(n->count, 42u);
  // The number comes from the partition statistics and not from counting rows, so it is marked as
  // not exact.
  EXPECT_FALSE(n->exact);
  // A view has no estimate: none, not a count of 0.
  auto view = s->row_count(core::ObjectRef{ObjectKind::view, "zv_test", "dbo", "v_orders", {}});
  ASSERT_TRUE(view) << view.error().message;
  EXPECT_EQ(*view, core::RowCount::none());
  EXPECT_THAT(s->row_count(core::ObjectRef{ObjectKind::table, "zv_test", "dbo", "gone", {}}),
              ErrorIs(ErrorKind::not_found, "dbo.gone no longer exists."));
  // The structure read reports a vanished table in the same words as the row count. The name in
  // the message is quoted where needed, so the blank in "old table" brings brackets while the
  // schema stays bare.
  EXPECT_THAT(
      s->table_structure(core::ObjectRef{ObjectKind::table, "zv_test", "sales", "old table", {}}),
      ErrorIs(ErrorKind::not_found, "sales.[old table] no longer exists."));
  EXPECT_THAT(s->row_count(core::ObjectRef{ObjectKind::table, "zv_test", "dbo", kHugeName, {}}),
              ErrorIs(ErrorKind::not_found, kShortMessage));
}

// The column statement's result as the server types it.
ft::ResultSet column_rows(std::vector<ft::Row> rows) {
  using namespace ft::type;
  ft::ResultSet rs;
  // The names here are free, but order and number must match the column statement, because the
  // readers go by position.
  rs.columns = {ft::Column::of("name", nvarchar, 256),
                ft::Column::of("type", nvarchar, 256),
                ft::Column::of("max_length", int2),
                ft::Column::of("precision", int1),
                ft::Column::of("scale", int1),
                ft::Column::of("is_nullable", bitn, 1),
                ft::Column::of("def", nvarchar, 0xFFFF),
                ft::Column::of("is_identity", bitn, 1),
                ft::Column::of("is_computed", bitn, 1),
                ft::Column::of("comment", nvarchar, 8000),
                ft::Column::of("pk", int4),
                ft::Column::of("cdef", nvarchar, 0xFFFF),
                ft::Column::of("persisted", bitn, 1),
                ft::Column::of("seed", intn, 8),
                ft::Column::of("incr", intn, 8),
                ft::Column::of("type_schema", nvarchar, 256)};
  rs.rows = std::move(rows);
  return rs;
}
ft::Row col(std::string name, std::string type, std::int64_t len, bool nullable) {
  // A plain column without default, identity, computed expression or user type. The braces turn
  // the bool into the 0 or 1 that a bit column carries.
  return {name,
          type,
          len,
          std::int64_t{0},
          std::int64_t{0},
          std::int64_t{nullable},
          std::monostate{},
          std::int64_t{0},
          std::int64_t{0},
          std::monostate{},
          std::int64_t{0},
          std::monostate{},
          std::monostate{},
          std::monostate{},
          std::monostate{},
          std::monostate{}};
}
ft::ResultSet index_rows(std::vector<ft::Row> rows) {
  using namespace ft::type;
  ft::ResultSet rs;
  rs.columns = {ft::Column::of("name", nvarchar, 256),
                ft::Column::of("is_unique", bitn, 1),
                ft::Column::of("pk", bitn, 1),
                ft::Column::of("uq", bitn, 1),
                ft::Column::of("type_desc", nvarchar, 120),
                ft::Column::of("filter", nvarchar, 0xFFFF),
                ft::Column::of("col", nvarchar, 256),
                ft::Column::of("desc", bitn, 1),
                ft::Column::of("incl", bitn, 1),
                ft::Column::of("size", intn, 8)};
  rs.rows = std::move(rows);
  return rs;
}
ft::Row idx(std::string name, bool unique, bool uq, std::string column) {
  // `unique` and `uq` are separate flags: the first says that the index is unique, the second that
  // a unique constraint stands behind it, which decides the form of its definition.
  return {name,
          std::int64_t{unique},
          std::int64_t{0},
          std::int64_t{uq},
          std::string("NONCLUSTERED"),
          std::monostate{},
          column,
          std::int64_t{0},
          std::int64_t{0},
          std::int64_t{8192}};
}
ft::ResultSet lookup_row(std::string schema, std::string name, std::string type,
                         std::optional<std::int64_t> estimate) {
  ft::ResultSet rs;
  rs.columns = {ft::Column::of("s", ft::type::nvarchar, 256),
                ft::Column::of("n", ft::type::nvarchar, 256),
                ft::Column::of("t", ft::type::bigchar, 2), ft::Column::of("e", ft::type::intn, 8),
                ft::Column::of("c", ft::type::nvarchar, 8000)};
  rs.rows = {{schema, name, type, std::monostate{}, std::monostate{}}};
  // The estimate stays NULL unless one is given, as it is for a view.
  if (estimate) rs.rows[0][3] = *estimate;
  return rs;
}

const std::string kLookup =
    std::string(kObjects) + " AND o.object_id = OBJECT_ID(QUOTENAME(@P1) + '.' + QUOTENAME(@P2))";
// The sort keeps the rows of one key together and its columns in key order, which the grouping
// into records depends on. The Dependencies test derives the statement for the opposite direction
// from this text.
const std::string kForeignKeysOfTable =
    "SELECT fk.name, SCHEMA_NAME(fk.schema_id), OBJECT_NAME(fk.parent_object_id), pc.name, "
    "SCHEMA_NAME(rt.schema_id), rt.name, rc.name, fk.update_referential_action_desc, "
    "fk.delete_referential_action_desc FROM sys.foreign_keys fk JOIN sys.foreign_key_columns fkc "
    "ON fkc.constraint_object_id = fk.object_id JOIN sys.columns pc ON pc.object_id = "
    "fkc.parent_object_id AND pc.column_id = fkc.parent_column_id JOIN sys.objects rt ON "
    "rt.object_id = fk.referenced_object_id JOIN sys.columns rc ON rc.object_id = "
    "fkc.referenced_object_id AND rc.column_id = fkc.referenced_column_id WHERE "
    "fk.parent_object_id = OBJECT_ID(QUOTENAME(@P1) + '.' + QUOTENAME(@P2)) ORDER BY 2, 3, 1, "
    "fkc.constraint_column_id";
const std::string kChecks =
    "SELECT name, definition FROM sys.check_constraints WHERE parent_object_id = "
    "OBJECT_ID(QUOTENAME(@P1) + '.' + QUOTENAME(@P2)) ORDER BY name";
// Pages are counted and multiplied by 8192 bytes. Index ids 0 and 1 are the heap or clustered
// index, that is the table's own data, and higher ids are the other indexes.
const std::string kSizes =
    "SELECT SUM(CASE WHEN index_id IN (0, 1) THEN used_page_count ELSE 0 END) * 8192, SUM(CASE "
    "WHEN index_id > 1 THEN used_page_count ELSE 0 END) * 8192 FROM sys.dm_db_partition_stats "
    "WHERE object_id = OBJECT_ID(QUOTENAME(@P1) + '.' + QUOTENAME(@P2))";

TEST_F(SqlServerCatalog, StructureOfAViewAndWithoutIndexRights) {
  fake_->on(kLookup, {lookup_row("dbo", "v", "V ", std::nullopt)});
  fake_->on(column_statement(),
            {column_rows({col("id", "int", 4, false), col("name", "nvarchar", -1, true)})});
  // The index is unique on a NOT NULL column and would identify the rows of a table. The view
  // still gets an empty row identity below, so the kind of the object decides before its indexes
  // do.
  fake_->on(index_statement(), {index_rows({idx("ux_v", true, false, "id")})});
  auto s = open();
  ASSERT_TRUE(s);
  const core::ObjectRef v{ObjectKind::view, "zv_test", "dbo", "v", {}};
  auto view = s->table_structure(v);
  ASSERT_TRUE(view) << view.error().message;
  EXPECT_EQ(view->object.kind, ObjectKind::view);
  EXPECT_TRUE(view->row_identity.empty());
  EXPECT_EQ(view->row_estimate, std::nullopt);
  EXPECT_EQ(view->size, std::nullopt);
  ASSERT_EQ(view->indexes.size(), 1u);
  ASSERT_EQ(view->columns.size(), 2u);
  EXPECT_EQ(view->columns[1].data_type, "nvarchar(max)");
  EXPECT_FALSE(view->columns[0].nullable);
  // For a view the size statement must not be sent at all; leaving the size empty afterwards would
  // not be enough.
  for (const auto& e : rpcs()) EXPECT_NE(e.text, kSizes);

  // A table whose login may not read the index catalog.
  fake_->on(kLookup, {lookup_row("dbo", "t", "U ", 12)});
  // A refused index statement does not fail the whole structure. The indexes and the row identity
  // stay empty, while columns, constraints and sizes are still returned. The reply to the column
  // statement is the one scripted for the view, which is why two columns are expected again.
  fake_->on(index_statement(),
            {ft::ServerError{229, 5, 14, "The SELECT permission was denied.", "", 1}});
  ft::ResultSet fk = texts({"a", "b", "c", "d", "e", "f", "g", "h", "i"},
                           {{std::string("fk_t_c"), std::string("dbo"), std::string("t"),
                             std::string("id"), std::string("sales"), std::string("c"),
                             std::string("id"), std::string("NO_ACTION"), std::string("CASCADE")}});
  fake_->on(kForeignKeysOfTable, {fk});
  fake_->on(kChecks,
            {texts({"name", "definition"}, {{std::string("ck_id"), std::string("([id]>(0))")}})});
  ft::ResultSet sizes;
  sizes.columns = {ft::Column::of("", ft::type::intn, 8), ft::Column::of("", ft::type::intn, 8)};
  // The second sum is NULL, as for a table without further indexes, and has to be read as 0. The
  // total is then 16384 + 0.
  sizes.rows = {{std::int64_t{16384}, std::monostate{}}};
  fake_->on(kSizes, {sizes});
  auto t = s->table_structure(core::ObjectRef{ObjectKind::table, "zv_test", "dbo", "t", {}});
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_TRUE(t->indexes.empty());
  EXPECT_TRUE(t->row_identity.empty());
  EXPECT_EQ(t->columns.size(), 2u);
  EXPECT_EQ(t->row_estimate, 12);
  // Foreign keys come before check constraints in this list, and the definitions below are checked
  // by position.
  ASSERT_EQ(t->constraints.size(), 2u);
  EXPECT_EQ(t->constraints[0].definition,
            "FOREIGN KEY (id) REFERENCES sales.c (id) ON DELETE CASCADE");
  EXPECT_EQ(t->constraints[1].definition, "CHECK ([id]>(0))");
  ASSERT_TRUE(t->size);
  EXPECT_EQ(t->size->table_bytes, 16384u);
  EXPECT_EQ(t->size->index_bytes, 0u);
  EXPECT_EQ(t->size->total_bytes, 16384u);
}

TEST_F(SqlServerCatalog, Definitions) {
  const std::string module =
      "SELECT OBJECT_DEFINITION(OBJECT_ID(QUOTENAME(@P1) + '.' + QUOTENAME(@P2)))";
  fake_->on_any([&](const ft::Event& e) -> std::optional<ft::Reply> {
    if (e.text != module || e.params.size() < 3) return std::nullopt;
    // The server gives NULL for the source of a module that the login may not see. So NULL leads
    // to a permission error and not to an empty definition.
    ft::Value text = e.params[2].second == "v"
                         ? ft::Value(std::string("CREATE VIEW v AS SELECT 1  \n\n"))
                         : ft::Value(std::monostate{});
    ft::ResultSet rs;
    rs.columns = {ft::Column::of("", ft::type::nvarchar, 0xFFFF)};
    rs.rows = {{text}};
    return ft::Reply{rs};
  });
  fake_->on(column_statement(), {column_rows({col("a", "int", 4, false)})});
  fake_->on(index_statement(), {index_rows({idx("uq_a", true, true, "a")})});
  ft::ResultSet seq;
  seq.columns = {
      ft::Column::of("", ft::type::nvarchar, 256), ft::Column::of("", ft::type::nvarchar, 128),
      ft::Column::of("", ft::type::nvarchar, 128), ft::Column::of("", ft::type::nvarchar, 128),
      ft::Column::of("", ft::type::nvarchar, 128), ft::Column::of("", ft::type::bitn, 1)};
  seq.rows = {{std::string("bigint"), std::string("1"), std::string("1"), std::string("1"),
               std::string("9223372036854775807"), std::int64_t{0}}};
  fake_->on(
      "SELECT TYPE_NAME(user_type_id), CAST(start_value AS nvarchar(64)), CAST(increment AS "
      "nvarchar(64)), CAST(minimum_value AS nvarchar(64)), CAST(maximum_value AS "
      "nvarchar(64)), is_cycling FROM sys.sequences WHERE object_id = "
      "OBJECT_ID(QUOTENAME(@P1) + '.' + QUOTENAME(@P2))",
      {seq});
  auto s = open();
  ASSERT_TRUE(s);
  using K = ObjectKind;
  // Blanks and line ends after the stored source are trimmed, then GO is added on a line of its
  // own. CREATE VIEW has to be alone in its batch, so the separator lets the text be run together
  // with others.
  EXPECT_EQ(s->table_ddl({K::view, "zv_test", "dbo", "v", {}}).value_or(""),
            "CREATE VIEW v AS SELECT 1\nGO\n");
  EXPECT_THAT(s->table_ddl({K::procedure, "zv_test", "dbo", "secret proc", {}}),
              ErrorIs(ErrorKind::permission,
                      "The definition of secret proc is not visible to this login."));
  EXPECT_THAT(s->table_ddl({K::procedure, "zv_test", "dbo", kHugeName, {}}),
              ErrorIs(ErrorKind::permission, kShortMessage));
  // The definition of a constraint index is just a clause, so on its own it is wrapped in ALTER
  // TABLE ... ADD to become a statement that can be run.
  EXPECT_EQ(s->table_ddl({K::index, "zv_test", "dbo", "uq_a", "t"}).value_or(""),
            "ALTER TABLE dbo.t ADD CONSTRAINT uq_a UNIQUE NONCLUSTERED (a);\n");
  // A name that is not among the indexes of its table is reported as gone, even though the table
  // itself was found.
  EXPECT_THAT(s->table_ddl({K::index, "zv_test", "dbo", "nope", "t"}),
              ErrorIs(ErrorKind::not_found, "dbo.nope no longer exists."));
  EXPECT_EQ(s->table_ddl({K::sequence, "zv_test", "dbo", "seq", {}}).value_or(""),
            "CREATE SEQUENCE dbo.seq AS bigint\n  START WITH 1 INCREMENT BY 1\n  MINVALUE 1 "
            "MAXVALUE 9223372036854775807\n  NO CYCLE;\n");

  // Refused before any statement.
  fake_->clear_transcript();
  EXPECT_THAT(s->table_ddl({K::database, "zv_test", {}, "zv_test", {}}),
              ErrorIs(ErrorKind::invalid_input, "This object has no definition."));
  // An index name is unique only within its table, so without the parent there is nothing to look
  // in.
  EXPECT_THAT(s->table_ddl({K::index, "zv_test", "dbo", "ix", {}}),
              ErrorIs(ErrorKind::invalid_input, "An index needs its table."));
  EXPECT_TRUE(rpcs().empty());
  // Statements without parameters go as batches rather than as RPCs, so both kinds must be empty
  // to show that nothing was sent.
  EXPECT_TRUE(fake_->events(ft::Event::Kind::batch).empty());
}

TEST_F(SqlServerCatalog, SchemaModelOfTheSessionDatabase) {
  auto s = open();
  ASSERT_TRUE(s);
  ft::ResultSet rows =
      texts({"s", "o", "t", "c", "ty", "l", "p", "sc", "n", "pk", "us"},
            {{std::string("dbo"), std::string("t"), std::string("U "), std::string("id"),
              std::string("INT"), std::string("4"), std::string("10"), std::string("0"),
              std::string("0"), std::string("1"), std::monostate{}}});
  // Matching on the beginning is enough, since the end of the statement varies with the schema.
  // The 40000 in the text is kModelRowLimit, so changing that limit means changing this prefix.
  fake_->on_any([&](const ft::Event& e) -> std::optional<ft::Reply> {
    if (e.text.starts_with("SELECT TOP 40000 s.name, o.name")) return ft::Reply{rows};
    return std::nullopt;
  });
  fake_->clear_transcript();
  auto m = s->schema_model("", std::nullopt);
  ASSERT_TRUE(m) << m.error().message;
  ASSERT_EQ(m->tables.size(), 1u);
  EXPECT_EQ(m->tables[0].object.database, "zv_test");
  EXPECT_EQ(m->tables[0].columns[0].data_type, "int");
  EXPECT_TRUE(m->tables[0].columns[0].primary_key);
  // Without a schema neither statement has parameters: both go as plain batches.
  std::vector<ft::Event> sent;
  for (const auto& e : fake_->events(ft::Event::Kind::batch))
    if (!e.text.starts_with("SET TEXTSIZE")) sent.push_back(e);  // a new connection's settings
  // The first batch reads the columns and the second the foreign keys, and the checks below go by
  // that order.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_THAT(sent[0].text,
              ::testing::HasSubstr("AND s.schema_id < 16384 AND s.name <> 'sys' ORDER BY"));
  // For the whole database there is nothing to filter by, so the condition is one that always
  // holds and the rest of the statement keeps its shape.
  EXPECT_THAT(sent[1].text,
              ::testing::EndsWith("WHERE 1 = 1 ORDER BY 2, 3, 1, fkc.constraint_column_id"));
}

TEST_F(SqlServerCatalog, Dependencies) {
  auto fk = [](std::string name, std::string table, std::string col, std::string target,
               std::string tcol) -> ft::Row {
    return {name, std::string("dbo"),       table,
            col,  std::string("dbo"),       target,
            tcol, std::string("NO_ACTION"), std::string("NO_ACTION")};
  };
  const std::vector<std::string> nine = {"a", "b", "c", "d", "e", "f", "g", "h", "i"};
  // Three rows describe two keys, because fk_orders_customers has two columns. It must appear once
  // among the uses, not once per column.
  fake_->on(kForeignKeysOfTable,
            {texts(nine, {fk("fk_orders_customers", "orders", "cid", "customers", "id"),
                          fk("fk_orders_customers", "orders", "region", "customers", "region"),
                          fk("fk_orders_parent", "orders", "parent_id", "orders", "id")})});
  std::string referencing = kForeignKeysOfTable;
  // The select list also contains fk.parent_object_id, so the search runs from the end to hit the
  // one in the WHERE clause. The count of 19 is the length of the replaced text and has to change
  // with it.
  referencing.replace(referencing.rfind("fk.parent_object_id"), 19, "fk.referenced_object_id");
  // fk_orders_parent points from orders to itself, so it is returned by both statements and
  // belongs in both lists below.
  fake_->on(referencing,
            {texts(nine, {fk("fk_orders_parent", "orders", "parent_id", "orders", "id")})});
  const std::string select =
      "SELECT DISTINCT OBJECT_SCHEMA_NAME(o.object_id), o.name, o.type FROM "
      "sys.sql_expression_dependencies d JOIN sys.objects o ON o.object_id = ";
  // Triggers are left out here by type. The table's own triggers come from the next statement, and
  // without the condition they could be listed twice.
  fake_->on(select +
                "d.referencing_id WHERE d.referenced_id = OBJECT_ID(QUOTENAME(@P1) + '.' + "
                "QUOTENAME(@P2)) AND o.type <> 'TR'",
            {texts({"s", "n", "t"}, {{std::string("dbo"), std::string("v"), std::string("V ")},
                                     {std::string("dbo"), std::string("p"), std::string("P ")}})});
  fake_->on(
      "SELECT name FROM sys.triggers WHERE parent_id = OBJECT_ID(QUOTENAME(@P1) + '.' + "
      "QUOTENAME(@P2)) ORDER BY name",
      {texts({"name"}, {{std::string("trg_orders_audit")}})});
  auto s = open();
  ASSERT_TRUE(s);
  auto d = s->object_dependencies(core::ObjectRef{ObjectKind::table, "zv_test", {}, "orders", {}});
  ASSERT_TRUE(d) << d.error().message;
  auto text = [](const std::vector<core::Dependency>& list) {
    std::vector<std::string> out;
    for (const auto& x : list)
      out.push_back(std::string(core::object_kind_name(x.object.kind)) + " " +
                    x.object.schema.value_or("-") + "." + x.object.name + ": " + x.relation);
    return out;
  };
  EXPECT_EQ(text(d->uses),
            (std::vector<std::string>{"table dbo.customers: foreign key fk_orders_customers",
                                      "table dbo.orders: foreign key fk_orders_parent"}));
  // The order is foreign keys, then objects that mention the table, then triggers. The relation
  // depends on the kind: a view is given as "view", a procedure as "reads". The dash shows that
  // the trigger carries no schema, because the reference passed in had none.
  EXPECT_EQ(text(d->used_by),
            (std::vector<std::string>{"table dbo.orders: foreign key fk_orders_parent",
                                      "view dbo.v: view", "procedure dbo.p: reads",
                                      "trigger -.trg_orders_audit: trigger"}));
  EXPECT_EQ(d->used_by.back().object.parent, "orders");
  // The missing schema is nevertheless bound as dbo, so the lookup names a definite object.
  EXPECT_EQ(rpcs().back().params.at(1).second, "dbo");

  fake_->clear_transcript();
  auto none =
      s->object_dependencies(core::ObjectRef{ObjectKind::procedure, "zv_test", "dbo", "p", {}});
  // A procedure yields an empty result and no error, and no RPC is sent for it.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->uses.empty() && none->used_by.empty());
  EXPECT_TRUE(rpcs().empty());
}

}  // namespace
}  // namespace zv::engines::sqlserver
