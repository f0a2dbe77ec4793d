/*
 * Checks the Oracle catalog code at two levels. Plain functions that turn dictionary rows into
 * columns, keys, indexes and tree nodes get hand-built rows, while whole session calls run against
 * a fake client library that keeps its database in a folder. The session tests share a fixture:
 * open() must run first, then make_tables() where tables are needed, since the tables are created
 * through the session that open() leaves behind. Expected values there mix two sources, the SQL in
 * make_tables() and the JSON in kCatalogFixture. The last part wraps the fake client in recording
 * classes, so that statement texts and binds collect in one string that is compared with a golden
 * file.
 */
#include "engines/oracle/catalog.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/profile/conn_config.h"
#include "engines/oracle/adapter.h"
#include "engines/oracle/session.h"
#include "engines/oracle/structure.h"
#include "engines/oracle/test_support.h"

namespace zv::engines::oracle {
namespace {

using core::ErrorKind;
using core::ObjectKind;
using core::TextRow;

// A null pointer becomes an empty optional, which stands for a NULL cell, while a C string becomes
// a present value. Readers find cells by position, so the order of the arguments is part of each
// test.
TextRow row(std::initializer_list<const char*> cells) {
  TextRow r;
  for (const char* c : cells) r.push_back(c ? std::optional<std::string>(c) : std::nullopt);
  return r;
}

// The database is fixed to FREE, the same name the row readers are given and the fake reports as
// its root. Comparisons against a whole ObjectRef therefore also check that the code under test
// filled in the database.
core::ObjectRef ref(ObjectKind kind, std::optional<std::string> schema, std::string name,
                    std::optional<std::string> parent = std::nullopt) {
  core::ObjectRef r;
  r.kind = kind;
  r.database = "FREE";
  r.schema = std::move(schema);
  r.name = std::move(name);
  r.parent = std::move(parent);
  return r;
}

// Keeps the order and any duplicates of the nodes, so comparing the result with a list checks
// sorting and repeated entries along with the names.
std::vector<std::string> names_of(const std::vector<core::TreeNode>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.object.name);
  return out;
}

// --- Row readers ------------------------------------------------------------------

TEST(OracleRowReaders, ColumnTypeText) {
  struct Case {
    TextRow row;
    const char* want;
  };
  // type 1, length 2, precision 3, scale 4, char length 10, char used 11
  auto typed = [](const char* t, const char* len, const char* p, const char* s, const char* cl,
                  const char* cu) {
    // Cells 5 to 9 play no part in the type text and stay NULL, which puts the char length at 10
    // and the char-used flag at 11.
    return row({"C", t, len, p, s, nullptr, nullptr, nullptr, nullptr, nullptr, cl, cu});
  };
  // VARCHAR2 with byte length 80, char length 20 and flag C must give 20 CHAR: the flag selects
  // the char length and adds the suffix. NVARCHAR2 also takes 20 rather than 40 but has no suffix.
  // For NUMBER, scale 0 without a precision reads as INTEGER, scale 0 with a precision is dropped,
  // and a negative scale is kept. TIMESTAMP(6) already carries its digits in the type name, so
  // nothing is appended. The CHAR row has only 11 cells, so the reader must cope with index 11
  // being past the end.
  const Case cases[] = {
      {typed("VARCHAR2", "80", nullptr, nullptr, "20", "C"), "VARCHAR2(20 CHAR)"},
      {typed("VARCHAR2", "20", nullptr, nullptr, "20", "B"), "VARCHAR2(20)"},
      {typed("NVARCHAR2", "40", nullptr, nullptr, "20", "C"), "NVARCHAR2(20)"},
      {typed("NUMBER", "22", nullptr, "0", "0", nullptr), "INTEGER"},
      {typed("NUMBER", "22", "5", "2", "0", nullptr), "NUMBER(5,2)"},
      {typed("NUMBER", "22", "5", "0", "0", nullptr), "NUMBER(5)"},
      {typed("NUMBER", "22", "5", "-2", "0", nullptr), "NUMBER(5,-2)"},
      {typed("NUMBER", "22", nullptr, nullptr, "0", nullptr), "NUMBER"},
      {typed("FLOAT", "22", "126", nullptr, "0", nullptr), "FLOAT(126)"},
      {typed("RAW", "16", nullptr, nullptr, "0", nullptr), "RAW(16)"},
      {typed("TIMESTAMP(6)", "11", nullptr, "6", "0", nullptr), "TIMESTAMP(6)"},
      // Char semantics need the char-used cell.
      {row({"C", "CHAR", "4", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "1"}),
       "CHAR(4)"},
  };
  for (const auto& c : cases) EXPECT_EQ(oracle_column_type(c.row), c.want);
}

TEST(OracleRowReaders, ColumnFlagsAndDefaults) {
  // name, type, len, prec, scale, nullable, default, identity, virtual, comment,
  // char len, char used, type owner, primary key
  auto col = [](const char* type, const char* dflt, const char* identity, const char* owner) {
    // Everything but the four arguments is held constant: nullable, not virtual, not a key column.
    // A flag that differs between the calls below can thus only come from the type, default,
    // identity or type owner.
    return column_from_row(row({"C", type, "22", nullptr, nullptr, "Y", dflt, identity, "NO", "",
                                "0", nullptr, owner, "N"}));
  };
  // Default texts are trimmed before they are judged. "NULL " with its trailing space counts as no
  // default, as does a text of blanks only, and 'abc' loses its newline but keeps its quotes,
  // because the value is an SQL expression and not a plain string.
  EXPECT_FALSE(col("NUMBER", "NULL ", "NO", nullptr).default_value);
  EXPECT_FALSE(col("NUMBER", "   ", "NO", nullptr).default_value);
  EXPECT_FALSE(col("NUMBER", nullptr, "NO", nullptr).default_value);
  EXPECT_EQ(col("VARCHAR2", "'abc'\n", "NO", nullptr).default_value, "'abc'");
  EXPECT_FALSE(col("NUMBER", nullptr, "NO", nullptr).comment);  // empty comment

  // A type owner marks a type that is not built in, and that makes the column read-only whoever
  // the owner is: MDSYS here and ZV below give the same answer. CLOB has no owner and stays
  // editable.
  const auto shape = col("SDO_GEOMETRY", nullptr, "NO", "MDSYS");
  EXPECT_FALSE(shape.editable);
  EXPECT_FALSE(shape.numeric);
  EXPECT_TRUE(shape.display);
  // Identity alone turns an ordinary NUMBER read-only, as the server produces the value. It
  // remains numeric, so the two flags must be worked out independently.
  const auto id = col("NUMBER", nullptr, "YES", nullptr);
  EXPECT_TRUE(id.identity);
  EXPECT_TRUE(id.generated);
  EXPECT_FALSE(id.editable);
  EXPECT_TRUE(id.numeric);
  EXPECT_FALSE(col("OWNED_TYPE", nullptr, "NO", "ZV").editable);
  EXPECT_TRUE(col("CLOB", nullptr, "NO", nullptr).editable);
}

// A check is treated as a plain NOT NULL flag only if its name was generated and its condition is
// a single quoted column followed by IS NOT NULL. Accepting more would hide real rules from the
// constraint list.
TEST(OracleRowReaders, NotNullChecksOnlyWhenGeneratedAndSimple) {
  struct Case {
    bool generated;
    std::optional<std::string> condition;
    bool want;
  };
  // The condition joined by AND both starts with a quoted name and ends in IS NOT NULL, so looking
  // at the two ends is not enough to reject it. "IS NOT NUL" is one character shorter than the
  // phrase looked for and covers texts too short to hold it. Trailing blanks are ignored.
  const Case cases[] = {
      {true, "\"A\" IS NOT NULL", true},
      {true, "\"A\" IS NOT NULL  ", true},
      {false, "\"A\" IS NOT NULL", false},  // a name of the user's keeps its rule
      {true, "\"A\" IS NOT NULL AND \"B\" IS NOT NULL", false},
      {true, std::nullopt, false},
      {true, "IS NOT NUL", false},
  };
  for (const auto& c : cases) {
    ConstraintGroup g;
    g.generated_name = c.generated;
    g.condition = c.condition;
    EXPECT_EQ(is_not_null_check(g), c.want) << c.condition.value_or("(none)");
  }
}

TEST(OracleRowReaders, ForeignKeysGroupPairAndKeepTheirRule) {
  // Cells are owner, table, constraint, delete rule, referenced owner, referenced table, column,
  // referenced column. Five rows give three keys: the two FK_A rows merge into one key, and FK_C
  // is dropped because it has no target to point at.
  const std::vector<TextRow> rows = {
      row({"S", "T", "FK_A", "NO ACTION", "S", "P", "X", "PX"}),
      row({"S", "T", "FK_A", "NO ACTION", "S", "P", "Y", "PY"}),
      row({"S", "T", "FK_B", "CASCADE", "O", "Q", "Z", "QZ"}),
      row({"S", "T", "FK_C", nullptr, nullptr, nullptr, "W", nullptr}),  // no referenced owner
      row({"S", "U", "FK_D", "SET NULL", "S", "P", "V", "PV"}),
  };
  const auto keys = foreign_keys_from_rows("FREE", rows);
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0].name, "FK_A");
  // Both column lists grow in row order and are matched by index, X with PX and Y with PY. Sorting
  // one of them alone would pair the wrong columns.
  EXPECT_EQ(keys[0].columns, (std::vector<std::string>{"X", "Y"}));
  EXPECT_EQ(keys[0].target_columns, (std::vector<std::string>{"PX", "PY"}));
  // NO ACTION is what applies when no rule is written, so it is reported as no rule at all.
  // CASCADE and SET NULL are kept as they are.
  EXPECT_FALSE(keys[0].on_delete);
  EXPECT_EQ(keys[1].on_delete, "CASCADE");
  EXPECT_EQ(keys[1].target, ref(ObjectKind::table, "O", "Q"));
  // FK_D lands at index 2 because FK_C left no entry behind. Its source is U, which shows that the
  // table is taken from the row and not carried over from the keys before it.
  EXPECT_EQ(keys[2].source, ref(ObjectKind::table, "S", "U"));
  EXPECT_EQ(keys[2].on_delete, "SET NULL");
}

TEST(OracleRowReaders, IndexesDefinitionsAndRowIdentity) {
  // The nullable flags matter to the result: an index can identify rows only if none of its
  // columns can be NULL. N is the one nullable column, and NAME is not nullable so that I_UP has
  // to fail for another reason.
  std::vector<core::ColumnInfo> cols(4);
  cols[0].name = "A", cols[0].nullable = false;
  cols[1].name = "B", cols[1].nullable = false;
  cols[2].name = "NAME", cols[2].nullable = false;
  cols[3].name = "N", cols[3].nullable = true;
  // name, uniqueness, column, descend, expression, type, owner
  const std::vector<TextRow> rows = {
      row({"I", "UNIQUE", "A", "ASC", nullptr, "NORMAL", "S"}),
      row({"I", "UNIQUE", "SYS_NC00002$", "DESC", "\"B\" ", "FUNCTION-BASED NORMAL", "S"}),
      row({"I_BM", "NONUNIQUE", "N", "ASC", nullptr, "BITMAP", "S"}),
      row({"I_N", "UNIQUE", "N", "ASC", nullptr, "NORMAL", "S"}),
      row({"I_UP", "UNIQUE", "SYS_NC00005$", "ASC", "UPPER(\"NAME\")", "FUNCTION-BASED NORMAL",
           "S"}),
      row({"T_PK", "UNIQUE", "A", "ASC", nullptr, "NORMAL", "S"}),
  };
  const auto ix = indexes_from_rows(ref(ObjectKind::table, "S", "T"), cols, "T_PK", rows);
  ASSERT_EQ(ix.size(), 5u);
  // Oracle stores a descending key part as a hidden column with a SYS_NC name and keeps the real
  // column in the expression. The reader trims that expression and uses it as it stands in the
  // definition, which is why B is quoted and A is not.
  EXPECT_EQ(ix[0].info.definition, "CREATE UNIQUE INDEX S.I ON S.T (A, \"B\" DESC)");
  // For the column list the quotes are removed from the expression, so the hidden SYS_NC00002$
  // shows up as B and can be matched with the table's columns.
  EXPECT_EQ(ix[0].info.columns, (std::vector<std::string>{"A", "B"}));
  // Although the DESC part makes this index function-based, and so not plain, both key parts are
  // whole columns that are not nullable. It can still tell rows apart.
  EXPECT_TRUE(ix[0].identifies_rows);
  EXPECT_FALSE(ix[0].info.plain);
  EXPECT_TRUE(ix[0].info.whole_key);
  EXPECT_EQ(ix[1].info.definition, "CREATE BITMAP INDEX S.I_BM ON S.T (N)");
  EXPECT_FALSE(ix[1].identifies_rows);
  EXPECT_FALSE(ix[2].identifies_rows);  // over a nullable column
  EXPECT_EQ(ix[3].info.definition, "CREATE UNIQUE INDEX S.I_UP ON S.T (UPPER(\"NAME\"))");
  // UPPER("NAME") is not a bare column, so the hidden name stays in the column list and only the
  // definition shows the expression. An index like this must not identify rows: its uniqueness is
  // that of the computed value, and the list holds no column to select by.
  EXPECT_EQ(ix[3].info.columns, (std::vector<std::string>{"SYS_NC00005$"}));
  EXPECT_FALSE(ix[3].identifies_rows);
  EXPECT_FALSE(ix[3].info.whole_key);
  std::vector<std::string> primary;
  for (const auto& i : ix)
    if (i.info.primary) primary.push_back(i.info.name);
  EXPECT_EQ(primary, (std::vector<std::string>{"T_PK"}));

  // A known primary key wins without regard to the indexes, even though ID is in none of them.
  // Without one, the answer is A and B from index I, which comes before T_PK in the list.
  EXPECT_EQ(pick_row_identity(std::vector<std::string>{"ID"}, ix),
            (std::vector<std::string>{"ID"}));
  EXPECT_EQ(pick_row_identity(std::nullopt, ix), (std::vector<std::string>{"A", "B"}));
  // The three indexes fail for different reasons: I_BM is not unique, I_N covers a nullable column
  // and I_UP has an expression as its key. No identity is then returned, rather than an empty list
  // of columns.
  EXPECT_FALSE(pick_row_identity(std::nullopt, {ix[1], ix[2], ix[3]}));
}

TEST(OracleRowReaders, DefinitionEndings) {
  struct Case {
    const char* text;
    ObjectKind kind;
    const char* want;
  };
  // Surrounding whitespace is removed first, then the ending is completed. Stored program code
  // must close with a slash on its own line, other kinds with a semicolon, and each text ends in
  // one newline. An ending that is already there is not doubled: the procedure that comes with its
  // slash leaves with a single one.
  const Case cases[] = {
      {"\n  CREATE PROCEDURE P AS BEGIN NULL; END;\n/\n  ", ObjectKind::procedure,
       "CREATE PROCEDURE P AS BEGIN NULL; END;\n/\n"},
      {"CREATE FUNCTION F RETURN NUMBER AS BEGIN RETURN 1; END;", ObjectKind::function,
       "CREATE FUNCTION F RETURN NUMBER AS BEGIN RETURN 1; END;\n/\n"},
      {"", ObjectKind::trigger, "\n/\n"},
      {"\n\n  CREATE VIEW V AS SELECT 1 X FROM DUAL;\n\n", ObjectKind::view,
       "CREATE VIEW V AS SELECT 1 X FROM DUAL;\n"},
      {"CREATE SEQUENCE S;", ObjectKind::sequence, "CREATE SEQUENCE S;\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(finish_definition(c.text, c.kind), c.want);
  // DBMS_METADATA spells its type names with underscores, whereas the dictionary writes
  // MATERIALIZED VIEW with a space, so the two spellings need separate mappings. A group is a
  // folder of the tree and has no metadata type.
  EXPECT_EQ(metadata_type_name(ObjectKind::materialized_view), "MATERIALIZED_VIEW");
  EXPECT_FALSE(metadata_type_name(ObjectKind::group));
}

TEST(OracleRowReaders, SchemaModelKeepsAtMostTwoThousandTables) {
  // Builds one row, and so one column, for each table. Padding the number to five digits makes the
  // order of creation the same as the order by name, so the last name kept shows where the list
  // was cut.
  auto rows_for = [](int tables) {
    std::vector<TextRow> rows;
    for (int i = 0; i < tables; ++i) {
      const std::string name = fmt::format("T{:05}", i);
      rows.push_back(
          row({name.c_str(), "TABLE", "ID", "NUMBER", "22", nullptr, "0", "N", "0", nullptr, "Y"}));
    }
    return rows;
  };
  // One table over the limit: T00000 to T01999 are kept, T02000 is dropped and the flag is set.
  // The run with exactly 2000 tables must leave the flag unset, so reaching the limit is not by
  // itself a sign of a cut.
  const auto cut = schema_model_from_rows("FREE", "S", rows_for(2001));
  EXPECT_EQ(cut.tables.size(), 2000u);
  EXPECT_TRUE(cut.truncated);
  EXPECT_EQ(cut.tables.back().object.name, "T01999");
  const auto whole = schema_model_from_rows("FREE", "S", rows_for(2000));
  EXPECT_EQ(whole.tables.size(), 2000u);
  EXPECT_FALSE(whole.truncated);
  ASSERT_EQ(whole.tables[0].columns.size(), 1u);
  // NUMBER with a NULL precision and scale 0 becomes INTEGER here as well, the same rule as for
  // single columns.
  EXPECT_EQ(whole.tables[0].columns[0].data_type, "INTEGER");
  EXPECT_TRUE(whole.tables[0].columns[0].primary_key);
  EXPECT_FALSE(whole.tables[0].columns[0].nullable);
}

TEST(OracleRowReaders, ObjectRowNodesAndGoneErrors) {
  // Cells are schema, name, type, row count and comment. The NULL row count has to stay absent and
  // not turn into 0, which would claim an empty object.
  const auto view = object_row_node("FREE", row({"S", "V", "VIEW", nullptr, ""}));
  EXPECT_EQ(view.object, ref(ObjectKind::view, "S", "V"));
  EXPECT_FALSE(view.expandable);
  EXPECT_FALSE(view.comment);
  EXPECT_FALSE(view.row_estimate);
  const auto table = object_row_node("FREE", row({"S", "T", "TABLE", "12", "rows"}));
  EXPECT_TRUE(table.expandable);
  EXPECT_EQ(table.row_estimate, 12);
  EXPECT_EQ(table.comment, "rows");
  EXPECT_EQ(object_kind_of_type("MATERIALIZED VIEW"), ObjectKind::materialized_view);
  EXPECT_EQ(object_kind_of_type(""), ObjectKind::table);

  // Names in messages are written as they would be in SQL: S is bare, while lower needs quotes
  // because Oracle folds unquoted names to upper case.
  const auto gone = object_gone_error(ref(ObjectKind::table, "S", "lower"));
  EXPECT_EQ(gone.kind, ErrorKind::not_found);
  EXPECT_EQ(gone.message, "S.\"lower\" no longer exists.");
  // The name alone has 400 characters, so a message under 300 proves that long names are shortened
  // before they reach the user.
  const auto long_name = object_gone_error(ref(ObjectKind::table, "S", std::string(400, 'X')));
  EXPECT_LT(long_name.message.size(), 300u);
}

// --- Against the fake client library ---------------------------------------------------

// The fixture adds what SQLite has no notion of: another schema, comments,
// sequences, routines, a materialized view, statistics, segments, triggers.
constexpr const char* kCatalogFixture = R"(,
"num_rows": {"CAT_PARENT": 42},
"ddl": [{"type": "PROCEDURE", "name": "P_ONE", "text": "CREATE OR REPLACE PROCEDURE P_ONE AS BEGIN NULL; END;"},
        {"type": "MATERIALIZED_VIEW", "name": "CAT_MV", "text": "CREATE MATERIALIZED VIEW CAT_MV AS SELECT 1 X FROM DUAL"}],
"ddl_refused": [{"name": "SECRET_T", "code": 1031}],
"dictionary": {
 "all_users": [{"username": "OTHER", "oracle_maintained": "N"}, {"username": "AUDSYS", "oracle_maintained": "Y"}],
 "all_objects": [
  {"owner": "OTHER", "object_name": "T", "object_type": "TABLE", "generated": "N"},
  {"owner": "OTHER", "object_name": "LOG_BUFFER", "object_type": "TABLE", "generated": "N"},
  {"owner": "OTHER", "object_name": "LOGXBUFFER", "object_type": "TABLE", "generated": "N"},
  {"owner": "AUDSYS", "object_name": "CAT_AUDIT", "object_type": "TABLE", "generated": "N"},
  {"owner": "ZV", "object_name": "CAT_MV", "object_type": "MATERIALIZED VIEW", "generated": "N"},
  {"owner": "ZV", "object_name": "CAT_MV", "object_type": "TABLE", "generated": "N"},
  {"owner": "ZV", "object_name": "F_ONE", "object_type": "FUNCTION", "generated": "N"},
  {"owner": "ZV", "object_name": "P_ONE", "object_type": "PROCEDURE", "generated": "N"},
  {"owner": "ZV", "object_name": "BIN$CAT1", "object_type": "TABLE", "generated": "N"},
  {"owner": "ZV", "object_name": "CAT_GENERATED", "object_type": "TABLE", "generated": "Y"}],
 "all_mviews": [{"owner": "ZV", "mview_name": "CAT_MV"}],
 "all_tab_comments": [{"owner": "ZV", "table_name": "CAT_PARENT", "table_type": "TABLE", "comments": "parents"}],
 "all_sequences": [{"sequence_owner": "ZV", "sequence_name": "S_ONE"}, {"sequence_owner": "ZV", "sequence_name": "ISEQ$$_7001"}],
 "all_triggers": [{"owner": "ZV", "trigger_name": "TRG_CHILD", "table_owner": "ZV", "table_name": "CAT_CHILD"}],
 "all_dependencies": [
  {"owner": "ZV", "name": "CAT_VIEW", "type": "VIEW", "referenced_owner": "ZV", "referenced_name": "CAT_CHILD", "referenced_type": "TABLE"},
  {"owner": "ZV", "name": "CAT_VIEW", "type": "VIEW", "referenced_owner": "SYS", "referenced_name": "DUAL", "referenced_type": "TABLE"},
  {"owner": "ZV", "name": "P_ONE", "type": "PROCEDURE", "referenced_owner": "ZV", "referenced_name": "CAT_CHILD", "referenced_type": "TABLE"}],
 "all_constraints": [
  {"owner": "OTHER", "constraint_name": "T_PK", "constraint_type": "P", "table_name": "T"},
  {"owner": "ZV", "constraint_name": "CHILD_OTHER", "constraint_type": "R", "table_name": "CAT_CHILD", "r_owner": "OTHER", "r_constraint_name": "T_PK", "delete_rule": "CASCADE"},
  {"owner": "ZV", "constraint_name": "CHILD_QTY", "constraint_type": "C", "table_name": "CAT_CHILD", "search_condition_vc": "QTY IS NOT NULL", "generated": "USER NAME"}],
 "all_cons_columns": [
  {"owner": "OTHER", "constraint_name": "T_PK", "table_name": "T", "column_name": "ID", "position": 1},
  {"owner": "ZV", "constraint_name": "CHILD_OTHER", "table_name": "CAT_CHILD", "column_name": "OTHER_ID", "position": 1}],
 "all_indexes": [
  {"owner": "ZV", "index_name": "CHILD_BM", "table_owner": "ZV", "table_name": "CAT_CHILD", "uniqueness": "NONUNIQUE", "index_type": "BITMAP"},
  {"owner": "ZV", "index_name": "SYS_IL0000070001C00007$$", "table_owner": "ZV", "table_name": "CAT_CHILD", "uniqueness": "UNIQUE", "index_type": "LOB"}],
 "all_ind_columns": [
  {"index_owner": "ZV", "index_name": "CHILD_BM", "table_owner": "ZV", "table_name": "CAT_CHILD", "column_name": "QTY", "column_position": 1, "descend": "ASC"},
  {"index_owner": "ZV", "index_name": "SYS_IL0000070001C00007$$", "table_owner": "ZV", "table_name": "CAT_CHILD", "column_name": "DOC", "column_position": 1, "descend": "ASC"}],
 "user_segments": [{"segment_name": "CAT_PARENT", "segment_type": "TABLE", "bytes": 65536},
                   {"segment_name": "CAT_PARENT_PK", "segment_type": "INDEX", "bytes": 16384}],
 "dba_segments": [{"owner": "OTHER", "segment_name": "T", "segment_type": "TABLE", "bytes": 8192}]}
)";

// Holds one fake database folder and one session on it for each test. The session and everything
// it reads belong to the schema ZV, so other schemas exist only as far as the JSON describes them.
class CatalogTest : public ::testing::Test {
 protected:
  // The fixture text is a JSON fragment that starts with a comma, because it is added to settings
  // the folder already has; a test can append further keys in the same way. The assertions here
  // end only this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE. Otherwise a test would
  // go on with a null session_.
  void open(const std::string& fixture, std::uint32_t pool_size = 4) {
    folder_ = testing::make_fake_folder(fixture);
    client_ = testing::fake_client(*folder_);
    ASSERT_TRUE(client_);
    core::ConnectionRequest r = testing::fake_request(*folder_, pool_size);
    auto s = OracleSession::open(client_, r);
    ASSERT_TRUE(s) << s.error().message;
    session_ = *s;
  }

  // Order matters: CAT_CHILD refers to CAT_PARENT, and the indexes and the view need CAT_CHILD.
  // The column details serve later checks, such as the lower-case "id" that must be quoted, a
  // DEFAULT NULL that counts as no default, and indexes that are descending, on an expression or
  // on a nullable column. No rows are inserted.
  void make_tables() {
    for (const char* sql : {
             "CREATE TABLE CAT_PARENT (\"id\" NUMBER(5,2) PRIMARY KEY, NAME VARCHAR2(20 CHAR) NOT "
             "NULL, NOTE VARCHAR2(30) DEFAULT 'abc', N INTEGER, SHAPE SDO_GEOMETRY, DFLT_NULL "
             "NUMBER DEFAULT NULL)",
             "CREATE TABLE CAT_CHILD (A NUMBER NOT NULL, B NUMBER NOT NULL, PARENT_ID "
             "NUMBER(5,2) REFERENCES CAT_PARENT (\"id\"), QTY NUMBER, OTHER_ID NUMBER, NAME "
             "VARCHAR2(10), DOC CLOB)",
             "CREATE UNIQUE INDEX CHILD_AB ON CAT_CHILD (A, B DESC)",
             "CREATE UNIQUE INDEX CHILD_UP ON CAT_CHILD (UPPER(NAME))",
             "CREATE UNIQUE INDEX CHILD_Q ON CAT_CHILD (QTY)",
             "CREATE VIEW CAT_VIEW AS SELECT A, B FROM CAT_CHILD",
         }) {
      auto r = session_->execute(sql, {}, 100, 0);
      ASSERT_TRUE(r) << sql << ": " << r.error().message;
    }
  }

  // Counts the execute entries in the fake's transcript since the folder was made, setup included.
  // The number is therefore useful only as a difference: the same value before and after a call
  // proves that the call sent nothing.
  std::size_t executed() const {
    const std::string log = folder_->transcript();
    std::size_t n = 0;
    for (auto p = log.find("execute "); p != std::string::npos; p = log.find("execute ", p + 1))
      ++n;
    return n;
  }

  // Members are destroyed in reverse order, so the session's reference goes first, then the
  // client's, and the folder with the database last. Keep this order when adding members.
  std::unique_ptr<testing::FakeOciFolder> folder_;
  std::shared_ptr<Client> client_;
  std::shared_ptr<OracleSession> session_;
};

// Walks down the tree as an explorer would, from the root to the schemas, then to the objects of
// one schema and the children of one table.
TEST_F(CatalogTest, TreeLevelsFromTheDictionary) {
  ASSERT_NO_FATAL_FAILURE(open(kCatalogFixture));
  ASSERT_NO_FATAL_FAILURE(make_tables());
  core::Session& s = *session_;

  auto root = s.list_children(std::nullopt);
  ASSERT_TRUE(root);
  ASSERT_EQ(root->size(), 1u);
  EXPECT_EQ((*root)[0].object, ref(ObjectKind::database, std::nullopt, "FREE"));
  EXPECT_TRUE((*root)[0].current);

  auto schemas = s.list_children((*root)[0].object);
  ASSERT_TRUE(schemas) << schemas.error().message;
  // The user's own schema comes first although OTHER sorts before ZV. AUDSYS is missing because
  // the dictionary marks it as maintained by Oracle.
  EXPECT_EQ(names_of(*schemas), (std::vector<std::string>{"ZV", "OTHER"}));
  // For a schema the estimate is its number of objects: T, LOG_BUFFER and LOGXBUFFER in OTHER.
  EXPECT_EQ((*schemas)[1].row_estimate, 3);
  EXPECT_FALSE((*schemas)[0].current);

  auto objects = s.list_children(ref(ObjectKind::schema, "ZV", "ZV"));
  ASSERT_TRUE(objects) << objects.error().message;
  // Tables come first, then views, then materialized views, then the groups, with tables sorted by
  // name. CAT_MV is in all_objects twice, as itself and as its container table, but must be listed
  // once. The recycle bin entry BIN$CAT1 and the generated table CAT_GENERATED are left out.
  EXPECT_EQ(names_of(*objects),
            (std::vector<std::string>{"CAT_CHILD", "CAT_PARENT", "CAT_VIEW", "CAT_MV", "sequences",
                                      "functions", "procedures"}));
  const auto& parent = (*objects)[1];
  EXPECT_EQ(parent.row_estimate, 42);
  EXPECT_EQ(parent.comment, "parents");
  EXPECT_FALSE((*objects)[2].expandable);
  EXPECT_EQ((*objects)[3].object.kind, ObjectKind::materialized_view);
  EXPECT_EQ((*objects)[4].object.kind, ObjectKind::group);
  EXPECT_EQ((*objects)[4].row_estimate, 1);  // the identity column's sequence is not counted

  auto children = s.list_children(ref(ObjectKind::table, "ZV", "CAT_CHILD"));
  ASSERT_TRUE(children) << children.error().message;
  // Indexes are sorted by name and triggers follow them. The LOB index of column DOC is in the
  // dictionary too, but it belongs to the storage of that column and must not appear.
  EXPECT_EQ(names_of(*children),
            (std::vector<std::string>{"CHILD_AB", "CHILD_BM", "CHILD_Q", "CHILD_UP", "TRG_CHILD"}));
  EXPECT_EQ(children->back().object.kind, ObjectKind::trigger);
  EXPECT_EQ(children->back().object.parent, "CAT_CHILD");

  // A group is addressed by its name within the schema. The list leaves out the ISEQ$$ sequence
  // just as the count on the group node did, so the two agree.
  auto sequences = s.list_children(ref(ObjectKind::group, "ZV", "sequences"));
  ASSERT_TRUE(sequences);
  EXPECT_EQ(names_of(*sequences), (std::vector<std::string>{"S_ONE"}));
  auto procedures = s.list_children(ref(ObjectKind::group, "ZV", "procedures"));
  ASSERT_TRUE(procedures);
  EXPECT_EQ(names_of(*procedures), (std::vector<std::string>{"P_ONE"}));

  // A group name the code does not know is an input error. An empty list would look the same as a
  // group with nothing in it.
  auto unknown = s.list_children(ref(ObjectKind::group, "ZV", "packages"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, ErrorKind::invalid_input);
  EXPECT_EQ(unknown.error().message, "Unknown group `packages`.");
  auto no_schema = s.list_children(ref(ObjectKind::table, std::nullopt, "CAT_CHILD"));
  ASSERT_FALSE(no_schema);
  EXPECT_EQ(no_schema.error().message, "A schema is required.");
  // Views are not expandable, yet asking for their children succeeds with an empty list, so a
  // caller needs no special case.
  auto view_children = s.list_children(ref(ObjectKind::view, "ZV", "CAT_VIEW"));
  ASSERT_TRUE(view_children);
  EXPECT_TRUE(view_children->empty());
}

TEST_F(CatalogTest, SearchMatchesLiterallyInAnyCaseShortestFirst) {
  ASSERT_NO_FATAL_FAILURE(open(kCatalogFixture));
  ASSERT_NO_FATAL_FAILURE(make_tables());
  auto found = session_->search_objects("cat_", 10);
  ASSERT_TRUE(found) << found.error().message;
  // The names have 6, 8, 9 and 10 characters, which gives this order. CAT_AUDIT also matches the
  // text but lies in a schema maintained by Oracle, and CAT_GENERATED has a generated name, so
  // neither is found.
  EXPECT_EQ(names_of(*found),
            (std::vector<std::string>{"CAT_MV", "CAT_VIEW", "CAT_CHILD", "CAT_PARENT"}));
  // The mview's container table takes one of the four candidates.
  auto two = session_->search_objects("CAT_", 2);
  ASSERT_TRUE(two);
  // Sorted by length, the candidates start with CAT_MV twice and then CAT_VIEW. Fetching only two
  // would leave a single result once the duplicate is removed, so more candidates than the limit
  // are needed.
  EXPECT_EQ(names_of(*two), (std::vector<std::string>{"CAT_MV", "CAT_VIEW"}));
  // LOGXBUFFER is in the fixture for this check: it would match too if the underscore reached LIKE
  // without being escaped.
  auto underscore = session_->search_objects("Log_Buffer", 10);
  ASSERT_TRUE(underscore);
  EXPECT_EQ(names_of(*underscore), (std::vector<std::string>{"LOG_BUFFER"}));
  // As a wildcard the percent sign would match all the CAT names. Taken literally it matches none.
  auto percent = session_->search_objects("CAT%", 10);
  ASSERT_TRUE(percent);
  EXPECT_TRUE(percent->empty());
  auto none = session_->search_objects("", 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Reads whole structures back, for a table with a primary key, a table without one, a view and a
// table of another schema, then for references that can't be answered.
TEST_F(CatalogTest, StructureOfTablesAndViews) {
  ASSERT_NO_FATAL_FAILURE(open(kCatalogFixture));
  ASSERT_NO_FATAL_FAILURE(make_tables());
  core::Session& s = *session_;

  // The grid names the user's own tables with a quoted schema.
  auto quoted = s.execute("SELECT COUNT(*) FROM \"ZV\".\"CAT_PARENT\"", {}, 100, 0);
  ASSERT_TRUE(quoted) << quoted.error().message;

  auto parent = s.table_structure(ref(ObjectKind::table, "ZV", "CAT_PARENT"));
  ASSERT_TRUE(parent) << parent.error().message;
  ASSERT_EQ(parent->columns.size(), 6u);
  std::vector<std::string> types;
  for (const auto& c : parent->columns) types.push_back(c.data_type);
  // Columns keep the order of the CREATE TABLE statement, and the checks below depend on it: 0 is
  // id, 2 is NOTE, 4 is SHAPE and 5 is DFLT_NULL.
  EXPECT_EQ(types, (std::vector<std::string>{"NUMBER(5,2)", "VARCHAR2(20 CHAR)", "VARCHAR2(30)",
                                             "INTEGER", "SDO_GEOMETRY", "NUMBER"}));
  EXPECT_TRUE(parent->columns[0].primary_key);
  EXPECT_EQ(parent->columns[2].default_value, "'abc'");
  EXPECT_FALSE(parent->columns[5].default_value);
  EXPECT_FALSE(parent->columns[4].editable);
  EXPECT_TRUE(parent->columns[4].display);
  ASSERT_EQ(parent->constraints.size(), 1u);  // NAME's NOT NULL rule is its flag
  EXPECT_EQ(parent->constraints[0].definition, "PRIMARY KEY (\"id\")");
  // The identity holds the raw column name, without the quotes that the constraint's definition
  // needs as SQL text. Code that uses it in a statement must do its own quoting.
  EXPECT_EQ(parent->row_identity, (std::vector<std::string>{"id"}));
  EXPECT_EQ(parent->row_estimate, 42);
  EXPECT_EQ(parent->comment, "parents");
  ASSERT_TRUE(parent->size);
  // The index figure comes from the segment CAT_PARENT_PK, so index segments have to be traced
  // back to their table. The total is the sum, 65536 + 16384 = 81920.
  EXPECT_EQ(parent->size->table_bytes, 65536u);
  EXPECT_EQ(parent->size->index_bytes, 16384u);
  EXPECT_EQ(parent->size->total_bytes, 81920u);

  auto child = s.table_structure(ref(ObjectKind::table, "ZV", "CAT_CHILD"));
  ASSERT_TRUE(child) << child.error().message;
  std::vector<std::string> defs;
  for (const auto& c : child->constraints) defs.push_back(c.definition);
  // Foreign keys come before checks. A target in the same schema is written without its owner, one
  // elsewhere with it, as in OTHER.T, and a delete rule is added only if there is one. The check
  // on QTY stays in the list because its name was given by the user, while the NOT NULL rules of A
  // and B are only column flags.
  EXPECT_EQ(defs, (std::vector<std::string>{
                      "FOREIGN KEY (PARENT_ID) REFERENCES CAT_PARENT (\"id\")",
                      "FOREIGN KEY (OTHER_ID) REFERENCES OTHER.T (ID) ON DELETE CASCADE",
                      "CHECK (QTY IS NOT NULL)"}));
  EXPECT_EQ(child->foreign_keys.size(), 2u);
  // Without a primary key the identity falls back to CHILD_AB, the unique index over columns that
  // are not nullable. CHILD_Q and CHILD_UP do not qualify, as QTY may be NULL and UPPER(NAME) is
  // an expression.
  EXPECT_EQ(child->row_identity, (std::vector<std::string>{"A", "B"}));
  std::vector<std::string> indexes;
  for (const auto& i : child->indexes) indexes.push_back(i.definition);
  EXPECT_EQ(indexes, (std::vector<std::string>{
                         "CREATE UNIQUE INDEX ZV.CHILD_AB ON ZV.CAT_CHILD (A, \"B\" DESC)",
                         "CREATE BITMAP INDEX ZV.CHILD_BM ON ZV.CAT_CHILD (QTY)",
                         "CREATE UNIQUE INDEX ZV.CHILD_Q ON ZV.CAT_CHILD (QTY)",
                         "CREATE UNIQUE INDEX ZV.CHILD_UP ON ZV.CAT_CHILD (UPPER(NAME))"}));
  // The fixture gives a row count for CAT_PARENT only. Missing statistics must show as unknown,
  // not as 0.
  EXPECT_FALSE(child->row_estimate);
  ASSERT_TRUE(child->size);  // dba_segments answers, with nothing in it
  // A size of zero and no size at all are different answers: here the segment views could be read
  // and held nothing for the table.
  EXPECT_EQ(child->size->total_bytes, 0u);

  // Asked for as a table, answered as the view it is.
  auto view = s.table_structure(ref(ObjectKind::table, "ZV", "CAT_VIEW"));
  ASSERT_TRUE(view) << view.error().message;
  EXPECT_EQ(view->object.kind, ObjectKind::view);
  EXPECT_EQ(view->columns.size(), 2u);
  // A view stores no rows of its own, so identity, estimate and size all stay empty while the
  // columns are still filled in.
  EXPECT_TRUE(view->row_identity.empty());
  EXPECT_FALSE(view->row_estimate);
  EXPECT_FALSE(view->size);

  // Another schema's table: sizes from dba_segments.
  auto other = s.table_structure(ref(ObjectKind::table, "OTHER", "T"));
  ASSERT_TRUE(other) << other.error().message;
  ASSERT_TRUE(other->size);
  EXPECT_EQ(other->size->total_bytes, 8192u);

  // Proves that a missing schema is caught before any statement is sent, by comparing the number
  // of executions on both sides of the call.
  const auto before = executed();
  auto no_schema = s.table_structure(ref(ObjectKind::table, std::nullopt, "CAT_CHILD"));
  ASSERT_FALSE(no_schema);
  EXPECT_EQ(no_schema.error().message, "A schema is required.");
  EXPECT_EQ(executed(), before);
  // Dictionary names are matched exactly, so cat_child is a different object from CAT_CHILD. The
  // quotes in the message make that difference visible to the user.
  auto gone = s.table_structure(ref(ObjectKind::table, "ZV", "cat_child"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, ErrorKind::not_found);
  EXPECT_EQ(gone.error().message, "ZV.\"cat_child\" no longer exists.");
}

// The added JSON key makes dba_segments unavailable. Only the size may be lost then; the rest of
// the structure must still arrive without an error. The table OTHER.T comes from the JSON
// dictionary, so make_tables() is not needed.
TEST_F(CatalogTest, SizeIsNoneWithoutDbaSegments) {
  ASSERT_NO_FATAL_FAILURE(open(std::string(kCatalogFixture) + R"(, "dba_segments": false)"));
  auto other = session_->table_structure(ref(ObjectKind::table, "OTHER", "T"));
  ASSERT_TRUE(other) << other.error().message;
  EXPECT_FALSE(other->size);
}

// Covers the remaining catalog calls on one set of objects, including the answers for things that
// are gone, refused or have no such information.
TEST_F(CatalogTest, DefinitionsDependenciesModelAndRowCounts) {
  ASSERT_NO_FATAL_FAILURE(open(kCatalogFixture));
  ASSERT_NO_FATAL_FAILURE(make_tables());
  core::Session& s = *session_;

  auto table = s.table_ddl(ref(ObjectKind::table, "ZV", "CAT_PARENT"));
  ASSERT_TRUE(table) << table.error().message;
  EXPECT_TRUE(table->starts_with("CREATE TABLE CAT_PARENT")) << *table;
  // The semicolon and the newline are added to the text the server returns, as for the view below.
  // The procedure gets a slash line instead.
  EXPECT_TRUE(table->ends_with(");\n")) << *table;
  EXPECT_NE(table->find("(\"id\" NUMBER(5,2) PRIMARY KEY, NAME VARCHAR2(20 CHAR) NOT NULL, NOTE "
                        "VARCHAR2(30) DEFAULT 'abc'"),
            std::string::npos)
      << *table;
  auto view = s.table_ddl(ref(ObjectKind::view, "ZV", "CAT_VIEW"));
  ASSERT_TRUE(view);
  EXPECT_EQ(*view, "CREATE VIEW CAT_VIEW AS SELECT A, B FROM CAT_CHILD;\n");
  auto proc = s.table_ddl(ref(ObjectKind::procedure, "ZV", "P_ONE"));
  ASSERT_TRUE(proc) << proc.error().message;
  EXPECT_EQ(*proc, "CREATE OR REPLACE PROCEDURE P_ONE AS BEGIN NULL; END;\n/\n");
  auto mview = s.table_ddl(ref(ObjectKind::materialized_view, "ZV", "CAT_MV"));
  ASSERT_TRUE(mview) << mview.error().message;
  auto gone = s.table_ddl(ref(ObjectKind::table, "ZV", "GONE"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "ZV.GONE no longer exists.");
  // The library's own tables in the database file are not the user's.
  for (const char* own : {"DUAL", "PLAN_TABLE"}) {
    // Definition, structure and search each have to leave these tables out. If one of them forgot
    // to, a table the others call gone could still be opened or found.
    auto ddl = s.table_ddl(ref(ObjectKind::table, "ZV", own));
    ASSERT_FALSE(ddl) << own << ": " << *ddl;
    EXPECT_EQ(ddl.error().message, std::string("ZV.") + own + " no longer exists.");
    auto structure = s.table_structure(ref(ObjectKind::table, "ZV", own));
    ASSERT_FALSE(structure) << own;
    EXPECT_EQ(structure.error().kind, ErrorKind::not_found) << own;
    auto found = s.search_objects(own, 10);
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_TRUE(found->empty()) << own << ": " << names_of(*found).size();
  }
  // The fixture makes the server refuse this name with code 1031. The refusal has to be told apart
  // from a missing object, and the error carries its own wording without the server's code.
  auto refused = s.table_ddl(ref(ObjectKind::table, "ZV", "SECRET_T"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::permission);
  EXPECT_EQ(refused.error().message, "The definition of SECRET_T is not visible to this user.");
  EXPECT_FALSE(refused.error().code);
  // A kind that can have no definition gets a message of its own, not the one for objects that no
  // longer exist.
  auto database = s.table_ddl(ref(ObjectKind::database, "ZV", "FREE"));
  ASSERT_FALSE(database);
  EXPECT_EQ(database.error().message, "This object has no definition.");

  auto deps = s.object_dependencies(ref(ObjectKind::table, "ZV", "CAT_CHILD"));
  ASSERT_TRUE(deps) << deps.error().message;
  // Flattens each entry to relation, schema and name, so one comparison checks content and order
  // together. A dash stands for a missing schema.
  auto entries = [](const std::vector<core::Dependency>& list) {
    std::vector<std::string> out;
    for (const auto& d : list)
      out.push_back(d.relation + " " + d.object.schema.value_or("-") + "." + d.object.name);
    return out;
  };
  // The REFERENCES clause in make_tables() names no constraint, so its key appears as
  // CAT_CHILD_FK1. The other key comes from the JSON and points to another schema, which must be
  // kept as well.
  EXPECT_EQ(entries(deps->uses),
            (std::vector<std::string>{"foreign key CAT_CHILD_FK1 ZV.CAT_PARENT",
                                      "foreign key CHILD_OTHER OTHER.T"}));
  // Entries come from two dictionary views: the view and the procedure from all_dependencies, the
  // trigger from all_triggers. The relation word depends on the kind of the dependent object.
  EXPECT_EQ(entries(deps->used_by), (std::vector<std::string>{"view ZV.CAT_VIEW", "reads ZV.P_ONE",
                                                              "trigger ZV.TRG_CHILD"}));
  EXPECT_EQ(deps->used_by[1].object.kind, ObjectKind::procedure);
  EXPECT_EQ(deps->used_by[2].object.parent, "CAT_CHILD");
  auto parent_deps = s.object_dependencies(ref(ObjectKind::table, "ZV", "CAT_PARENT"));
  ASSERT_TRUE(parent_deps);
  // The same foreign key as above, seen from its other end: the entry now names the table that
  // holds the key.
  EXPECT_EQ(entries(parent_deps->used_by),
            (std::vector<std::string>{"foreign key CAT_CHILD_FK1 ZV.CAT_CHILD"}));
  auto view_deps = s.object_dependencies(ref(ObjectKind::view, "ZV", "CAT_VIEW"));
  ASSERT_TRUE(view_deps);
  // The dictionary also records that the view depends on SYS.DUAL. It is left out, as it tells the
  // user nothing about their own objects.
  EXPECT_EQ(entries(view_deps->uses), (std::vector<std::string>{"reads ZV.CAT_CHILD"}));
  // Indexes have no dependencies to show, and the answer must come without a statement being sent.
  const auto before = executed();
  auto index_deps = s.object_dependencies(ref(ObjectKind::index, "ZV", "CHILD_AB", "CAT_CHILD"));
  ASSERT_TRUE(index_deps);
  EXPECT_TRUE(index_deps->uses.empty());
  EXPECT_TRUE(index_deps->used_by.empty());
  EXPECT_EQ(executed(), before);

  auto model = s.schema_model("", std::nullopt);
  ASSERT_TRUE(model) << model.error().message;
  std::vector<std::string> tables;
  for (const auto& t : model->tables) tables.push_back(t.object.name);
  // Leaving out the schema selects the user's own. Tables and views are in the model, but CAT_MV
  // and its container table are not.
  EXPECT_EQ(tables, (std::vector<std::string>{"CAT_CHILD", "CAT_PARENT", "CAT_VIEW"}));
  EXPECT_EQ(model->tables[2].object.kind, ObjectKind::view);
  // Both keys are kept, although the target of CHILD_OTHER lies in OTHER and so is not among the
  // tables of the model. Code that draws the model must expect a key without its target.
  EXPECT_EQ(model->foreign_keys.size(), 2u);
  EXPECT_FALSE(model->truncated);
  // An unknown schema gives an empty model and not an error.
  auto unseen = s.schema_model("", std::string("NOBODY"));
  ASSERT_TRUE(unseen);
  EXPECT_TRUE(unseen->tables.empty());

  auto counted = s.row_count(ref(ObjectKind::table, "ZV", "CAT_PARENT"));
  ASSERT_TRUE(counted);
  // The table is empty, since make_tables() inserts nothing, so 42 can only come from the
  // statistics. The call must not count the rows itself.
  EXPECT_EQ(*counted, (core::RowCount{42, false, true}));
  auto no_stats = s.row_count(ref(ObjectKind::table, "ZV", "CAT_CHILD"));
  ASSERT_TRUE(no_stats);
  // Without statistics the answer is that no count is known, with no fallback to counting. Views
  // get the same answer.
  EXPECT_EQ(*no_stats, core::RowCount::none());
  auto of_view = s.row_count(ref(ObjectKind::view, "ZV", "CAT_VIEW"));
  ASSERT_TRUE(of_view);
  EXPECT_EQ(*of_view, core::RowCount::none());
}

// Starts more calls than the pool has sessions, so that two of the six have to wait for one to be
// returned, and checks that all still succeed.
TEST_F(CatalogTest, SixParallelCatalogCallsUseAtMostFourSessions) {
  // Each schema listing holds its pooled session a while.
  ASSERT_NO_FATAL_FAILURE(open(
      std::string(kCatalogFixture) + R"(, "faults": [{"match": "all_sequences", "delay_ms": 300}])",
      4));
  std::atomic<bool> done{false};
  int most_in_use = 0, most_open = 0;
  // Samples the fake every 5 ms, short enough to catch the overlap while each listing is held up
  // for 300 ms. Only this thread writes the two maxima, and they are read after it has been
  // joined, so they need no lock.
  std::thread watch([&] {
    while (!done) {
      const auto now = folder_->sessions();
      most_in_use = std::max(most_in_use, now.in_use);
      most_open = std::max(most_open, now.open);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::vector<std::thread> calls;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i)
    calls.emplace_back([&] {
      if (session_->list_children(ref(ObjectKind::schema, "ZV", "ZV"))) ++ok;
    });
  for (auto& t : calls) t.join();
  // Set only after all calls have ended, so that the watcher sees the whole load, and before its
  // join, which would otherwise never return.
  done = true;
  watch.join();
  EXPECT_EQ(ok.load(), 6);
  EXPECT_LE(most_in_use, 4);
  // Guards the upper limits: a watcher that saw no session at all would satisfy them without
  // proving anything.
  EXPECT_GE(most_in_use, 1);
  EXPECT_LE(most_open, 5);  // the query connection and four pooled sessions
  // Sessions go back to the pool after use and may stay open there, but no more of them than the
  // pool size.
  EXPECT_LE(session_->pool().idle_count(), 4u);
  EXPECT_LE(folder_->sessions().open, 5);
}

// --- Statement texts as the fake receives them -------------------------------------------

// Passes every call through, keeping each statement's text and binds.
class RecordingStatement final : public Statement {
 public:
  // Owns the wrapped statement but only borrows the log, which lives in the RecordingClient. The
  // client therefore has to outlive its connections and statements.
  RecordingStatement(std::unique_ptr<Statement> inner, std::string* log)
      : inner_(std::move(inner)), log_(log) {}
  StatementType type() const override { return inner_->type(); }
  DbResult<std::vector<std::string>> bind_names() override { return inner_->bind_names(); }
  // Written before the call is forwarded, so the bind is in the log even if it fails. Named binds
  // appear as :name=value and positional ones as #position=value.
  DbStatus bind_text(std::string_view name, std::optional<std::string_view> v) override {
    *log_ += fmt::format("  :{}={}\n", name, v.value_or("NULL"));
    return inner_->bind_text(name, v);
  }
  DbStatus bind_text(std::uint32_t pos, std::optional<std::string_view> v) override {
    *log_ += fmt::format("  #{}={}\n", pos, v.value_or("NULL"));
    return inner_->bind_text(pos, v);
  }
  DbStatus bind_int(std::uint32_t pos, std::int64_t v) override {
    *log_ += fmt::format("  #{}={}\n", pos, v);
    return inner_->bind_int(pos, v);
  }
  DbStatus bind_int_out(std::string_view name) override { return inner_->bind_int_out(name); }
  DbResult<std::optional<std::int64_t>> out_int(std::string_view name) override {
    return inner_->out_int(name);
  }
  // Success leaves no trace, since the text was logged when the statement was prepared. A failure
  // adds a line with "failed:", the word the test searches for in the end.
  DbStatus execute() override {
    auto r = inner_->execute();
    if (!r) *log_ += "  failed: " + r.error().message + "\n";
    return r;
  }
  DbResult<std::uint64_t> row_count() override { return inner_->row_count(); }
  const std::vector<ColumnInfo>& columns() const override { return inner_->columns(); }
  DbResult<bool> fetch() override { return inner_->fetch(); }
  Value value(std::size_t column, const ReadLimit& limit) override {
    return inner_->value(column, limit);
  }

 private:
  std::unique_ptr<Statement> inner_;
  std::string* log_;
};

// Exists to wrap what prepare() returns; the other calls go straight to the real connection, so
// the session behaves as it would without recording.
class RecordingConnection final : public Connection {
 public:
  RecordingConnection(std::unique_ptr<Connection> inner, std::string* log, std::mutex* mu)
      : inner_(std::move(inner)), log_(log), mu_(mu) {}
  DbResult<std::unique_ptr<Statement>> prepare(std::string_view sql,
                                               const PrepareOptions& options) override {
    // The text is logged only once the inner prepare has succeeded. An error is handed back
    // unchanged and leaves nothing in the log.
    auto s = inner_->prepare(sql, options);
    if (!s) return s;
    // The mutex belongs to the client and is shared by all its connections and by take(), so a new
    // statement text can't interleave with another one or with the log being emptied.
    std::lock_guard lock(*mu_);
    *log_ += std::string(sql) + "\n";
    return std::unique_ptr<Statement>(std::make_unique<RecordingStatement>(std::move(*s), log_));
  }
  DbStatus commit() override { return inner_->commit(); }
  DbStatus rollback() override { return inner_->rollback(); }
  DbStatus break_execution() override { return inner_->break_execution(); }
  DbResult<bool> transaction_in_progress() override { return inner_->transaction_in_progress(); }
  bool server_status_normal() override { return inner_->server_status_normal(); }
  DbResult<std::string> server_banner() override { return inner_->server_banner(); }
  DbResult<std::string> server_version() override { return inner_->server_version(); }
  DbStatus ping() override { return inner_->ping(); }
  void close() override { inner_->close(); }

 private:
  std::unique_ptr<Connection> inner_;
  std::string* log_;
  std::mutex* mu_;
};

// Given to OracleSession::open in place of the fake client. Every connection made through it, for
// queries or for the pool, then writes to the same log.
class RecordingClient final : public Client {
 public:
  explicit RecordingClient(std::shared_ptr<Client> inner) : inner_(std::move(inner)) {}
  DbResult<std::unique_ptr<Connection>> connect(const ConnectParams& params) override {
    auto c = inner_->connect(params);
    if (!c) return c;
    return std::unique_ptr<Connection>(
        std::make_unique<RecordingConnection>(std::move(*c), &log, &mu));
  }
  std::string client_version() const override { return inner_->client_version(); }
  // Hands over the text and leaves an empty log, so two calls in a row split the statements into
  // those before and those after the first call.
  std::string take() {
    std::lock_guard lock(mu);
    return std::exchange(log, {});
  }

  // connect() passes out the addresses of these two members, so this object must stay in place and
  // alive while a connection from it is in use.
  std::mutex mu;
  std::string log;

 private:
  std::shared_ptr<Client> inner_;
};

// Every dictionary statement of the explorer with its binds, as sent, kept in
// testdata/catalog_statements.txt (ZV_UPDATE_GOLDEN=1 rewrites it); each one
// runs on the fake without an error.
TEST_F(CatalogTest, StatementTextsAndBindsAsSent) {
  ASSERT_NO_FATAL_FAILURE(open(kCatalogFixture));
  ASSERT_NO_FATAL_FAILURE(make_tables());
  // Opens a second session on the same folder through the recorder. The tables were made through
  // the first session, so their statements stay out of the log.
  auto recording = std::make_shared<RecordingClient>(client_);
  core::ConnectionRequest r = testing::fake_request(*folder_, 1);
  auto opened = OracleSession::open(recording, r);
  ASSERT_TRUE(opened) << opened.error().message;
  core::Session& s = **opened;
  // A first pooled call opens the pooled session and sets it up.
  ASSERT_TRUE(s.list_children(ref(ObjectKind::group, "ZV", "functions")));
  // Discards what was sent to set up the pooled session. With a pool of one, that setup is over
  // after this call and can't slip into a step below.
  recording->take();

  std::string got;
  // Runs one call and then empties the log into a section headed by the label. A failing call is
  // reported but does not stop the others, so the collected text still covers all steps. Their
  // order is the order in the golden file.
  auto step = [&](const char* label, auto&& call) {
    const bool ok = static_cast<bool>(call());
    EXPECT_TRUE(ok) << label;
    got += fmt::format("# {}\n{}\n", label, recording->take());
  };
  step("schemas", [&] { return s.list_children(ref(ObjectKind::database, std::nullopt, "FREE")); });
  step("relations and groups",
       [&] { return s.list_children(ref(ObjectKind::schema, "ZV", "ZV")); });
  step("indexes and triggers",
       [&] { return s.list_children(ref(ObjectKind::table, "ZV", "CAT_CHILD")); });
  for (const char* g : {"sequences", "functions", "procedures"})
    step(g, [&] { return s.list_children(ref(ObjectKind::group, "ZV", g)); });
  step("search", [&] { return s.search_objects("Log_Buffer", 25); });
  step("structure", [&] { return s.table_structure(ref(ObjectKind::table, "ZV", "CAT_CHILD")); });
  step("definition", [&] { return s.table_ddl(ref(ObjectKind::view, "ZV", "CAT_VIEW")); });
  step("dependencies",
       [&] { return s.object_dependencies(ref(ObjectKind::table, "ZV", "CAT_CHILD")); });
  step("schema model", [&] { return s.schema_model("", std::nullopt); });
  step("row count", [&] { return s.row_count(ref(ObjectKind::table, "ZV", "CAT_PARENT")); });
  (void)s.close();
  // Comes before the update branch, so a statement that fails is also reported in a run that
  // rewrites the file.
  EXPECT_EQ(got.find("failed:"), std::string::npos) << got;

  const std::string path = std::string(ZV_ORACLE_TESTDATA) + "/catalog_statements.txt";
  // Only the exact value 1 rewrites the file, and the test returns without comparing, as the file
  // would then match by definition.
  if (const char* u = std::getenv("ZV_UPDATE_GOLDEN"); u && std::string(u) == "1") {
    std::ofstream(path) << got;
    return;
  }
  // A file that can't be opened reads as an empty text. The comparison then fails, because the
  // step labels alone make the collected text longer than that.
  std::ifstream in(path);
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str()) << "ZV_UPDATE_GOLDEN=1 rewrites " << path;
}

}  // namespace
}  // namespace zv::engines::oracle
