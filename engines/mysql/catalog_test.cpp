// The catalog over a scripted connection: the MySQL 8 and SingleStore
// branches that have no server here, and the tolerated failures.

#include "engines/mysql/catalog.h"
#include "engines/mysql/scripted_conn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/dialect/dialect.h"
#include "testing/matchers.h"

namespace zv::engines::mysql {
namespace {

using core::ErrorKind;
using core::ObjectKind;
using core::TextRow;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using zv::testing::ErrorIs;

// Fixes the database to shop, which is also the one the contexts here are opened on. The parent is
// the table an index or trigger belongs to.
core::ObjectRef ref(ObjectKind kind, std::string name,
                    std::optional<std::string> parent = std::nullopt) {
  return core::ObjectRef{kind, "shop", std::nullopt, std::move(name), std::move(parent)};
}

// Tests script conn_ by a fragment of the statement text: on() supplies rows and fail() an error.
// A statement with no script still succeeds, so a test scripts just the reads it cares about.
// Afterwards sent holds the statements in order and bound their parameters. GoogleTest builds a
// new fixture for each test, so scripts do not carry over from one test to the next.
class ScriptedCatalog : public ::testing::Test {
 protected:
  // The context works on conn_ itself and not on a copy, which is why a test can look into sent
  // and bound after a call; it must not outlive the connection. The last flag mirrors the sql_mode
  // NO_BACKSLASH_ESCAPES, under which a backslash in a literal is an ordinary character.
  CatalogContext context(Flavour f, bool no_backslash_escapes = false) {
    return CatalogContext{conn_, f, "shop", core::mysql_dialect(), no_backslash_escapes};
  }
  // Answers the lookup of the table itself, which read_table_structure needs before the rest is of
  // use. The 16384 and 0 come back in the reported size.
  void table_exists() {
    conn_.on("SELECT TABLE_TYPE, TABLE_ROWS", {{"BASE TABLE", "5", "", "16384", "0"}});
  }
  ScriptedConn conn_;
};

TEST_F(ScriptedCatalog, SingleStoreHidesItsSystemDatabasesAndDescribesStorage) {
  auto ctx = context(Flavour::singlestore);
  conn_.on("information_schema.SCHEMATA", {{"shop", "2"}});
  ASSERT_TRUE(catalog_children(ctx, std::nullopt));
  EXPECT_THAT(conn_.sent.back(), HasSubstr("NOT IN ('information_schema','memsql','cluster')"));

  conn_.on("CONCAT_WS", {{"shop", "events", "BASE TABLE", "10", "columnstore · reference · facts"},
                         {"shop", "hits", "BASE TABLE", "3", "rowstore"}});
  auto objects = catalog_children(ctx, ref(ObjectKind::database, "shop"));
  ASSERT_TRUE(objects) << objects.error().message;
  // Index 1 also fixes that listing the databases took a single statement. CONCAT_WS skips NULL
  // arguments, so a distributed table gets no word reference and an empty comment leaves no
  // dangling separator. INMEMORY_ROWSTORE, for example, is lowered and cut to rowstore.
  EXPECT_THAT(conn_.sent[1],
              HasSubstr("CONCAT_WS(' \u00b7 ', REPLACE(LOWER(STORAGE_TYPE), 'inmemory_', ''), "
                        "IF(DISTRIBUTED = 0, 'reference', NULL), NULLIF(TABLE_COMMENT, ''))"));
  ASSERT_EQ(objects->size(), 2u);
  EXPECT_EQ((*objects)[0].comment, "columnstore · reference · facts");
}

// The names come first; the estimates after them, from the tables
// themselves for a small database and from InnoDB's statistics for a large
// one (MariaDB opens every table to tell its TABLE_ROWS).
TEST_F(ScriptedCatalog, ListingReadsEstimatesAfterTheNames) {
  // The last field is the estimate expected on t0: 7 comes from the TABLES read, 9 from InnoDB's
  // statistics, and none when those cannot be read. The first case lies below the size at which
  // the source changes, and 1001 tables lie above it.
  const struct {
    std::size_t tables;
    bool stats_readable;
    std::string_view estimates_from;
    std::optional<std::int64_t> first;
  } cases[] = {
      {3, true, "information_schema.TABLES WHERE TABLE_SCHEMA = ? AND TABLE_TYPE = 'BASE TABLE'",
       7},
      {1001, true, "mysql.innodb_table_stats", 9},
      {1001, false, "mysql.innodb_table_stats", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tables);
    // A connection per case keeps the scripts and sent statements of one case out of the next.
    ScriptedConn conn;
    CatalogContext ctx{conn, Flavour::mariadb, "shop", core::mysql_dialect(), false};
    std::vector<core::TextRow> names;
    for (std::size_t i = 0; i < c.tables; ++i)
      names.push_back({"shop", fmt::format("t{}", i), "BASE TABLE", std::nullopt, ""});
    names.push_back({"shop", "v", "VIEW", std::nullopt, ""});
    conn.on("ORDER BY TABLE_TYPE LIKE", names);
    // The row for v offers an estimate for a view, which must not reach its node; the last check
    // in the loop relies on it.
    conn.on("SELECT TABLE_NAME, TABLE_ROWS FROM", {{"t0", "7"}, {"v", "3"}});
    if (c.stats_readable) {
      conn.on("innodb_table_stats", {{"t0", "9"}});
    } else {
      // A refused statistics read costs the estimates and nothing else: the call still succeeds
      // with the full list of names.
      conn.fail("innodb_table_stats", core::Error::permission("denied"));
    }
    auto nodes = catalog_children(ctx, ref(ObjectKind::database, "shop"));
    ASSERT_TRUE(nodes) << nodes.error().message;
    ASSERT_EQ(nodes->size(), c.tables + 1);
    // The first statement must do without TABLE_ROWS, so that the names do not wait for MariaDB to
    // open the tables.
    EXPECT_THAT(conn.sent.front(), Not(HasSubstr("TABLE_ROWS")));
    EXPECT_TRUE(conn.sent_containing(c.estimates_from));
    EXPECT_EQ((*nodes)[0].row_estimate, c.first);
    // t1 has no row in either source, so its estimate stays absent and is not shown as zero.
    EXPECT_EQ((*nodes)[1].row_estimate, std::nullopt);
    EXPECT_EQ(nodes->back().row_estimate, std::nullopt);
  }
}

TEST_F(ScriptedCatalog, SingleStoreReadsNoTriggersOrForeignKeys) {
  auto ctx = context(Flavour::singlestore);
  conn_.on("SELECT DISTINCT INDEX_NAME", {{"PRIMARY"}, {"sk"}});
  auto children = catalog_children(ctx, ref(ObjectKind::table, "events"));
  ASSERT_TRUE(children) << children.error().message;
  // The two children are the indexes PRIMARY and sk; no trigger adds to them.
  EXPECT_EQ(children->size(), 2u);
  EXPECT_FALSE(conn_.sent_containing("TRIGGERS"));

  table_exists();
  conn_.on("FROM information_schema.STATISTICS",
           {{"sk", "1", "ts", std::nullopt, "A", "CLUSTERED COLUMNSTORE"},
            {"shard_key", "1", "id", std::nullopt, "A", "BTREE"}});
  auto s = read_table_structure(ctx, ref(ObjectKind::table, "events"));
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->indexes[0].definition, "SORT KEY sk (ts)");
  // The shard key is kept out by the statement's own filter, not by the code that reads the rows.
  EXPECT_THAT(conn_.sent, ::testing::Contains(HasSubstr("INDEX_TYPE <> 'SHARD'")));
  EXPECT_FALSE(conn_.sent_containing("REFERENCED_TABLE_NAME IS NOT NULL"));

  // Empties the record, so the KEY_COLUMN_USAGE check below judges the dependency read alone and
  // not what the structure read has sent.
  conn_.sent.clear();
  conn_.on("VIEW_TABLE_USAGE WHERE TABLE_SCHEMA", {{"shop", "recent"}});
  auto deps = catalog_dependencies(ctx, ref(ObjectKind::table, "events"));
  ASSERT_TRUE(deps) << deps.error().message;
  ASSERT_EQ(deps->used_by.size(), 1u);
  EXPECT_EQ(deps->used_by[0].relation, "view");
  EXPECT_FALSE(conn_.sent_containing("TRIGGERS"));
  EXPECT_FALSE(conn_.sent_containing("KEY_COLUMN_USAGE"));

  // An empty name selects the context's own database, shop.
  auto model = catalog_schema_model(ctx, "");
  ASSERT_TRUE(model) << model.error().message;
  EXPECT_FALSE(conn_.sent_containing("KEY_COLUMN_USAGE"));
}

// EXTRA arrives in upper case here, while column_default_text expects it in lower case, so this
// also covers the conversion on the way. O'Brien has no mark and is quoted as a value; uuid() is
// marked and becomes (uuid()).
TEST_F(ScriptedCatalog, MySql8DefaultsAreSqlExpressions) {
  auto ctx = context(Flavour::mysql);
  table_exists();
  conn_.on(
      "FROM information_schema.COLUMNS WHERE",
      {{"name", "varchar(20)", "NO", "O'Brien", "", "", "varchar", ""},
       {"made", "timestamp", "NO", "CURRENT_TIMESTAMP", "", "DEFAULT_GENERATED", "timestamp", ""},
       {"touched", "datetime(3)", "YES", "CURRENT_TIMESTAMP(3)", "",
        "DEFAULT_GENERATED on update CURRENT_TIMESTAMP(3)", "datetime", ""},
       {"token", "char(36)", "NO", "uuid()", "", "DEFAULT_GENERATED", "char", ""},
       {"n", "int", "YES", std::nullopt, "", "", "int", ""},
       {"path", "varchar(20)", "NO", "C:\\tmp", "", "", "varchar", ""},
       {"doubled", "int", "NO", "(1 + 1)", "", "DEFAULT_GENERATED", "int", ""}});
  conn_.on("FROM information_schema.STATISTICS",
           {{"by_expr", "1", std::nullopt, std::nullopt, "A", "BTREE"},
            {"by_expr", "1", "name", std::nullopt, "D", "BTREE"}});
  auto s = read_table_structure(ctx, ref(ObjectKind::table, "people"));
  ASSERT_TRUE(s) << s.error().message;
  std::vector<std::optional<std::string>> defaults;
  for (const auto& c : s->columns) defaults.push_back(c.default_value);
  EXPECT_THAT(defaults, ElementsAre("'O''Brien'", "CURRENT_TIMESTAMP", "CURRENT_TIMESTAMP(3)",
                                    "(uuid())", std::nullopt, "'C:\\\\tmp'", "((1 + 1))"));
  ASSERT_EQ(s->indexes.size(), 1u);
  EXPECT_EQ(s->indexes[0].definition,
            "CREATE INDEX by_expr ON shop.people ((expression), name DESC)");
  // The expression part counts in the definition but has no name, so the column list is shorter
  // than the index.
  EXPECT_THAT(s->indexes[0].columns, ElementsAre("name"));
}

TEST_F(ScriptedCatalog, ChecksAndIndexSizesMayFailWithoutFailingTheStructure) {
  auto ctx = context(Flavour::mysql);
  table_exists();
  conn_.on("FROM information_schema.COLUMNS WHERE",
           {{"id", "int", "NO", std::nullopt, "PRI", "", "int", ""}});
  conn_.on("FROM information_schema.STATISTICS",
           {{"PRIMARY", "0", "id", std::nullopt, "A", "BTREE"}});
  // This error and the next belong to optional reads. A server may lack the check table and a user
  // may lack rights on the mysql database, and neither may cost the caller the columns and
  // indexes.
  conn_.fail("CHECK_CONSTRAINTS", core::Error::not_found("no such table"));
  conn_.fail("innodb_index_stats", core::Error::permission("denied"));
  auto s = read_table_structure(ctx, ref(ObjectKind::table, "t"));
  ASSERT_TRUE(s) << s.error().message;
  // The PRI mark on the column does not create a constraint; constraints come from a read of their
  // own, which has no rows here.
  EXPECT_TRUE(s->constraints.empty());
  ASSERT_EQ(s->indexes.size(), 1u);
  EXPECT_FALSE(s->indexes[0].size_bytes);
  // Derived from the index and column rows together: PRIMARY is unique, and id is a whole column
  // that is NOT NULL.
  EXPECT_THAT(s->row_identity, ElementsAre("id"));
  EXPECT_EQ(s->size, (core::TableSize{16384, 16384, 0}));
}

TEST_F(ScriptedCatalog, IndexSizesTakeTheFirstUsableRow) {
  auto ctx = context(Flavour::mysql);
  table_exists();
  conn_.on("FROM information_schema.STATISTICS",
           {{"PRIMARY", "0", "id", std::nullopt, "A", "BTREE"},
            {"ix", "1", "n", std::nullopt, "A", "BTREE"},
            {"iy", "1", "m", std::nullopt, "A", "BTREE"}});
  // A row without a name and one whose size is not a number are skipped. For PRIMARY that leaves
  // 16384, and the later 1 must not replace it. iy has no row, so its size stays absent.
  conn_.on("innodb_index_stats", {{std::nullopt, "1"},
                                  {"PRIMARY", "x"},
                                  {"PRIMARY", "16384"},
                                  {"PRIMARY", "1"},
                                  {"ix", "32768"}});
  auto s = read_table_structure(ctx, ref(ObjectKind::table, "t"));
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->indexes[0].size_bytes, 16384u);
  EXPECT_EQ(s->indexes[1].size_bytes, 32768u);
  EXPECT_EQ(s->indexes[2].size_bytes, std::nullopt);
}

TEST_F(ScriptedCatalog, StatementFailuresFailTheCallWithoutAPartialAnswer) {
  auto ctx = context(Flavour::mariadb);
  conn_.on("ORDER BY TABLE_TYPE LIKE", {{"shop", "t", "BASE TABLE", "1", ""}});
  // The listing has already produced table t when this read fails. The call must return the error
  // and not a list that looks complete but lacks the routines.
  conn_.fail("information_schema.ROUTINES WHERE ROUTINE_SCHEMA = ? AND ROUTINE_TYPE = 'FUNCTION'),",
             core::Error::server("gone"));
  EXPECT_THAT(catalog_children(ctx, ref(ObjectKind::database, "shop")),
              ErrorIs(ErrorKind::server, "gone"));

  ScriptedConn other;
  CatalogContext ctx2{other, Flavour::mysql, "shop", core::mysql_dialect(), false};
  // Failing to read view usage is tolerated, so the foreign key and the trigger must still be
  // reported.
  other.fail("VIEW_TABLE_USAGE", core::Error::not_found("unknown table"));
  other.on("KEY_COLUMN_USAGE WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ?",
           {{"fk", "shop", "t", "a", "shop", "u", "id"}});
  // The key's columns and its rules come from two reads that are joined by table and constraint
  // name. Without this row the key would be dropped and uses would be empty.
  other.on("SELECT TABLE_NAME, CONSTRAINT_NAME, UPDATE_RULE", {{"t", "fk", "CASCADE", "CASCADE"}});
  other.on("information_schema.TRIGGERS", {{"t_bi"}});
  auto deps = catalog_dependencies(ctx2, ref(ObjectKind::table, "t"));
  ASSERT_TRUE(deps) << deps.error().message;
  ASSERT_EQ(deps->uses.size(), 1u);
  EXPECT_EQ(deps->uses[0].relation, "foreign key fk");
  ASSERT_EQ(deps->used_by.size(), 1u);
  EXPECT_EQ(deps->used_by[0].relation, "trigger");
  // MySQL does not fall back to reading view definitions.
  EXPECT_FALSE(other.sent_containing("VIEW_DEFINITION"));
  // Replaces the rows scripted above for the same fragment. Unlike view usage, a trigger read that
  // fails ends the whole call.
  other.fail("information_schema.TRIGGERS", core::Error::permission("denied"));
  EXPECT_THAT(catalog_dependencies(ctx2, ref(ObjectKind::table, "t")),
              ErrorIs(ErrorKind::permission, "denied"));
}

TEST_F(ScriptedCatalog, SearchEscapesThePatternAndBindsTheLimit) {
  for (bool nbe : {false, true}) {
    // Both rounds share the fixture's connection, so the record is emptied to make index 0 mean
    // this round's statement.
    conn_.sent.clear();
    conn_.bound.clear();
    auto ctx = context(Flavour::mariadb, nbe);
    ASSERT_TRUE(catalog_search(ctx, "a_b%\\'", 7));
    ASSERT_EQ(conn_.bound.size(), 1u);
    ASSERT_EQ(conn_.bound[0].size(), 2u);
    // The typed text a_b%\' gets a backslash before _, % and the backslash itself, then a % at
    // both ends to match anywhere. The quote stays as it is, because the pattern is bound and not
    // written into the statement.
    EXPECT_EQ(std::get<std::string>(conn_.bound[0][0]), "%a\\_b\\%\\\\'%");
    EXPECT_EQ(std::get<std::uint64_t>(conn_.bound[0][1]), 7u);
    // Under this mode LIKE has no default escape character, so the statement must name one, and
    // '\' is a complete literal there. In the normal mode the backslash would escape the closing
    // quote, hence no ESCAPE clause.
    if (nbe) {
      EXPECT_THAT(conn_.sent[0], HasSubstr("LIKE LOWER(?) ESCAPE '\\' AND"));
    } else {
      EXPECT_THAT(conn_.sent[0], HasSubstr("LIKE LOWER(?) AND"));
      EXPECT_THAT(conn_.sent[0], Not(HasSubstr("ESCAPE")));
    }
    EXPECT_THAT(conn_.sent[0], Not(HasSubstr("a_b")));
  }
}

TEST_F(ScriptedCatalog, NamesTravelOnlyAsParameters) {
  auto ctx = context(Flavour::mariadb);
  // If this were pasted between quotes, it would close the literal and add a condition. Used as
  // both database and object name, it reaches the statements through either path.
  const std::string evil = "x' OR '1'='1";
  const core::ObjectRef object{ObjectKind::table, evil, std::nullopt, evil, std::nullopt};
  // Lets the structure read get past its table lookup, so that its further statements are checked
  // too.
  table_exists();
  (void)catalog_children(
      ctx, core::ObjectRef{ObjectKind::database, evil, std::nullopt, evil, std::nullopt});
  (void)catalog_children(ctx, object);
  (void)read_table_structure(ctx, object);
  (void)catalog_dependencies(ctx, object);
  (void)catalog_schema_model(ctx, evil);
  (void)catalog_children(
      ctx, core::ObjectRef{ObjectKind::group, evil, std::nullopt, "functions", std::nullopt});
  // Guards the loop below, which would pass without checking anything if the calls had sent no
  // statements.
  ASSERT_GT(conn_.sent.size(), 10u);
  for (const auto& s : conn_.sent) EXPECT_THAT(s, Not(HasSubstr("OR '1'"))) << s;
}

TEST_F(ScriptedCatalog, SchemaModelCutsAtTheRowLimit) {
  auto ctx = context(Flavour::mariadb);
  std::vector<TextRow> rows;
  // Fills the limit exactly, with 100 columns to a table: row 0 belongs to t0 and row 100 to t1.
  // The 400 tables expected below therefore tie this test to the value of the limit.
  for (std::size_t i = 0; i < kMaxModelColumnRows; ++i) {
    rows.push_back({"t" + std::to_string(i / 100), "c" + std::to_string(i), "int", "NO", ""});
  }
  conn_.on("FROM information_schema.COLUMNS c WHERE", rows);
  conn_.on("SELECT TABLE_NAME, TABLE_TYPE", {{"t1", "VIEW"}});
  auto model = catalog_schema_model(ctx, "");
  ASSERT_TRUE(model) << model.error().message;
  EXPECT_EQ(model->tables.size(), 400u);
  // Reaching the limit already counts as cut, since a full answer cannot show whether more rows
  // existed.
  EXPECT_TRUE(model->truncated);
  // t0 has no row in the type read and falls back to table, while t1 takes its kind from there.
  EXPECT_EQ(model->tables[0].object.kind, ObjectKind::table);
  EXPECT_EQ(model->tables[1].object.kind, ObjectKind::view);
  // The columns are the second statement. The types must be read first, because the number of
  // sequences goes into the limit bound here.
  ASSERT_TRUE(conn_.sent[1].find("information_schema.COLUMNS") != std::string::npos);
  EXPECT_EQ(std::get<std::string>(conn_.bound[1][0]), "shop");
  EXPECT_EQ(std::get<std::uint64_t>(conn_.bound[1][1]), kMaxModelColumnRows);
  // One row below the limit is known to be complete, so the flag must be off.
  rows.pop_back();
  ScriptedConn fewer;
  fewer.on("FROM information_schema.COLUMNS c WHERE", rows);
  CatalogContext ctx2{fewer, Flavour::mariadb, "shop", core::mysql_dialect(), false};
  EXPECT_FALSE(catalog_schema_model(ctx2, "")->truncated);

  // A sequence's eight columns are no table's, and do not count against the limit.
  ScriptedConn with_sequence;
  std::vector<TextRow> columns{{"a", "id", "int", "NO", "PRI"}};
  for (int i = 0; i < 8; ++i)
    columns.push_back({"seq", "c" + std::to_string(i), "bigint", "NO", ""});
  with_sequence.on("FROM information_schema.COLUMNS c WHERE", columns);
  with_sequence.on("SELECT TABLE_NAME, TABLE_TYPE", {{"a", "BASE TABLE"}, {"seq", "SEQUENCE"}});
  CatalogContext ctx3{with_sequence, Flavour::mariadb, "shop", core::mysql_dialect(), false};
  auto sequenced = catalog_schema_model(ctx3, "");
  ASSERT_TRUE(sequenced) << sequenced.error().message;
  ASSERT_EQ(sequenced->tables.size(), 1u);
  EXPECT_EQ(sequenced->tables[0].object.name, "a");
  EXPECT_FALSE(sequenced->truncated);
  // One sequence with eight columns raises the bound limit by 8. Otherwise its rows would take the
  // place of real table columns in a full answer.
  EXPECT_EQ(std::get<std::uint64_t>(with_sequence.bound[1][1]), kMaxModelColumnRows + 8);
}

TEST_F(ScriptedCatalog, DefinitionsNeedAVisibleText) {
  auto ctx = context(Flavour::mysql);
  EXPECT_THAT(object_definition(ctx, ref(ObjectKind::index, "PRIMARY")),
              ErrorIs(ErrorKind::invalid_input, "An index needs its table."));
  EXPECT_THAT(object_definition(ctx, ref(ObjectKind::schema, "s")),
              ErrorIs(ErrorKind::invalid_input, "This object has no definition."));
  // Both requests above are refused from the reference alone, before anything reaches the server.
  EXPECT_TRUE(conn_.sent.empty());
  // The server answers with a row but a NULL body when the user may not see the routine, so this
  // is a matter of rights and not of a missing object.
  conn_.on("SHOW CREATE PROCEDURE", {{"p", "", std::nullopt}});
  conn_.on("SHOW CREATE FUNCTION", {{"f", "", "CREATE FUNCTION f() RETURNS int RETURN 1 \n\t"}});
  EXPECT_THAT(object_definition(ctx, ref(ObjectKind::procedure, "p")),
              ErrorIs(ErrorKind::permission, "The definition of p is not visible to this user."));
  // The trailing blank, newline and tab are removed before the semicolon and newline are added;
  // otherwise the semicolon would stand on a line of its own.
  EXPECT_EQ(*object_definition(ctx, ref(ObjectKind::function, "f")),
            "CREATE FUNCTION f() RETURNS int RETURN 1;\n");
  // SHOW CREATE takes the name in the statement text, so it is quoted with backticks here and not
  // bound.
  EXPECT_THAT(conn_.sent.back(), HasSubstr("SHOW CREATE FUNCTION `shop`.`f`"));
  EXPECT_THAT(
      object_definition(ctx, ref(ObjectKind::trigger, "gone", "t")),
      ErrorIs(ErrorKind::permission, "The definition of gone is not visible to this user."));
  // Nothing is scripted for the trigger above or for this view, yet the errors differ: the trigger
  // is reported as not visible, the view as gone.
  EXPECT_THAT(object_definition(ctx, ref(ObjectKind::view, "v")),
              ErrorIs(ErrorKind::not_found, "shop.v no longer exists."));
}

}  // namespace
}  // namespace zv::engines::mysql
