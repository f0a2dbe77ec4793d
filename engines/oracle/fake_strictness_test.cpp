// The fake client library refuses what the server refuses, with its numbers:
// text read into a DATE or TIMESTAMP under the session's NLS formats (the
// server's defaults until ALTER SESSION sets them), TO_DATE / TO_TIMESTAMP /
// TO_CHAR with the usual format models, SQLite's own LIMIT and functions,
// and INSERT ALL ... SELECT as the server runs it. Through the engine's own
// calls, on a bare session (the server's defaults) and on one opened by
// open_connection (the session formats the engine sets).

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <thread>

#include "engines/oracle/connect.h"
#include "engines/oracle/statements.h"
#include "engines/oracle/test_support.h"
#include "engines/oracle/text_rows.h"

namespace zv::engines::oracle {
namespace {

struct Outcome {
  std::int32_t code = 0;  // 0: it ran
  std::string first;      // the first row's first value, for a query
};

Outcome run(Connection& conn, std::string_view sql, const core::Params& params = {}) {
  auto stmt = prepare_and_bind(conn, sql, params, false, 0);
  if (!stmt) return {stmt.error().code, stmt.error().message};
  auto ran = (*stmt)->execute();
  if (!ran) return {ran.error().code, ran.error().message};
  return {};
}

Outcome query(Connection& conn, std::string_view sql) {
  auto rows = query_text_rows(conn, sql, {});
  if (!rows) {
    const auto& code = rows.error().code;
    const auto digits = code ? code->find_first_of("0123456789") : std::string::npos;
    return {digits == std::string::npos ? -1 : std::stoi(code->substr(digits)),
            rows.error().message};
  }
  if (rows->empty()) return {0, "(no rows)"};
  return {0, std::string(core::row_text((*rows)[0], 0))};
}

class FakeStrictnessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = testing::make_fake_folder().release();
    client_ = new std::shared_ptr<Client>(testing::fake_client(*folder_));
  }
  static void TearDownTestSuite() {
    delete client_;
    delete folder_;
  }
  std::unique_ptr<Connection> bare() {
    auto c = (*client_)->connect(folder_->params());
    EXPECT_TRUE(c) << (c ? "" : c.error().message);
    return c ? std::move(*c) : nullptr;
  }
  static inline testing::FakeOciFolder* folder_ = nullptr;
  static inline std::shared_ptr<Client>* client_ = nullptr;
};

TEST_F(FakeStrictnessTest, DatetimeTextIsReadUnderTheSessionsFormats) {
  auto conn = bare();
  ASSERT_TRUE(conn);
  const std::string t = testing::unique_name("DT");
  ASSERT_EQ(run(*conn, "CREATE TABLE " + t + " (ID NUMBER, D DATE, TS TIMESTAMP(6), "
                                             "TZ TIMESTAMP(6) WITH TIME ZONE)")
                .code,
            0);
  auto insert = [&](const std::string& column, const std::string& value) {
    return "INSERT INTO " + t + " (ID, " + column + ") VALUES (1, " + value + ")";
  };
  // Under the defaults: DD-MON-RR and DD-MON-RR HH.MI.SSXFF AM [TZR].
  const std::vector<std::tuple<std::string, std::string, core::Params, std::int32_t,
                               std::string>>
      defaults = {
          {"D", ":1", {"2024-02-03 00:00:00"}, 1861, ""},
          {"D", "'2024-02-03'", {}, 1861, ""},
          {"D", ":1", {"garbage"}, 1858, ""},
          {"D", ":1", {"03-FEB-24"}, 0, "2024-02-03 00:00:00"},
          {"D", ":1", {"3-feb-2024"}, 0, "2024-02-03 00:00:00"},
          {"D", ":1", {"03-XYZ-24"}, 1843, ""},
          {"D", ":1", {"32-JAN-24"}, 1847, ""},
          {"D", ":1", {"03-FEB-24 10"}, 1830, ""},
          {"D", "DATE '2024-02-03'", {}, 0, "2024-02-03 00:00:00"},
          {"D", "DATE '2024-02-30'", {}, 1839, ""},
          {"D", "DATE 'garbage'", {}, 1858, ""},
          {"D", "TO_DATE('2024-02-03 10:11:12', 'YYYY-MM-DD HH24:MI:SS')", {}, 0,
           "2024-02-03 10:11:12"},
          {"D", "TO_DATE(:1, 'YYYY-MM-DD HH24:MI:SS')", {"2024-02-03"}, 0, "2024-02-03 00:00:00"},
          {"D", "TO_DATE('2024-13-03', 'YYYY-MM-DD')", {}, 1843, ""},
          {"D", "TO_DATE('2024-02-03 25:00', 'YYYY-MM-DD HH24:MI')", {}, 1850, ""},
          {"D", "TO_DATE('03/02/2024 01:30 PM', 'DD/MM/YYYY HH:MI AM')", {}, 0,
           "2024-02-03 13:30:00"},
          {"D", "TO_DATE('2024-02-03', 'YYYY-MM-DD ZZ')", {}, 1821, ""},
          {"D", "TO_DATE('2024-02-03', 'YYYY-MM-DD HH24:MI:SS.FF')", {}, 1821, ""},
          {"D", "SYSDATE", {}, 0, ""},
          {"D", "1", {}, 932, ""},
          {"TS", ":1", {"2024-02-03 00:00:00.5"}, 1861, ""},
          {"TS", ":1", {"03-FEB-24 01.02.03.500000 PM"}, 0, "2024-02-03 13:02:03.500000"},
          {"TS", "TO_TIMESTAMP(:1, 'YYYY-MM-DD HH24:MI:SS.FF')", {"2024-02-03 10:11:12.25"}, 0,
           "2024-02-03 10:11:12.250000"},
          {"TS", "TIMESTAMP '2024-02-03 10:11:12.5'", {}, 0, "2024-02-03 10:11:12.500000"},
          {"TS", "SYSTIMESTAMP", {}, 0, ""},
          {"TZ", ":1", {"2024-02-03 00:00:00 +02:00"}, 1861, ""},
          {"TZ", ":1", {"03-FEB-24 01.02.03.000000 AM +02:00"}, 0,
           "2024-02-03 01:02:03.000000 +02:00"},
          {"TZ", "TO_TIMESTAMP_TZ(:1, 'YYYY-MM-DD HH24:MI:SS.FF TZH:TZM')",
           {"2024-02-03 10:11:12.000001 -05:30"}, 0, "2024-02-03 10:11:12.000001 -05:30"},
      };
  const auto read_back = [&](const std::string& column) {
    const std::string format = column == "D"    ? "YYYY-MM-DD HH24:MI:SS"
                               : column == "TS" ? "YYYY-MM-DD HH24:MI:SS.FF6"
                                                : "YYYY-MM-DD HH24:MI:SS.FF6 TZH:TZM";
    return query(*conn, "SELECT TO_CHAR(" + column + ", '" + format + "') FROM " + t).first;
  };
  for (const auto& [column, value, params, code, read] : defaults) {
    SCOPED_TRACE(column + " <- " + value + (params.empty() ? "" : " " + params[0].value_or("")));
    ASSERT_EQ(run(*conn, "DELETE FROM " + t).code, 0);
    const Outcome o = run(*conn, insert(column, value), params);
    EXPECT_EQ(o.code, code) << o.first;
    if (code == 0 && !read.empty()) {
      EXPECT_EQ(read_back(column), read);
    }
  }

  // The session's own formats, as the engine sets them at connect.
  EXPECT_EQ(run(*conn, "ALTER SESSION SET NLS_DATE_FORMAT = 'garbage'").code, 1821);
  ASSERT_EQ(run(*conn, std::string(kNlsSetup)).code, 0);
  const std::vector<std::tuple<std::string, std::string, std::int32_t, std::string>> engine = {
      {"D", "2024-02-03 00:00:00", 0, "2024-02-03 00:00:00"},
      {"D", "2024-02-03", 0, "2024-02-03 00:00:00"},
      {"D", "03-FEB-24", 1858, ""},
      {"D", "2024-02-03T10:00:00", 1861, ""},
      {"D", "garbage", 1858, ""},
      {"TS", "2024-02-03 10:11:12.123456", 0, "2024-02-03 10:11:12.123456"},
      {"TS", "2024-02-03 10:11:12", 0, "2024-02-03 10:11:12.000000"},
      {"TZ", "2024-02-03 10:11:12.5 +02:00", 0, "2024-02-03 10:11:12.500000 +02:00"},
      {"TZ", "2024-02-03 10:11:12.5 -08:00", 0, "2024-02-03 10:11:12.500000 -08:00"},
  };
  for (const auto& [column, text, code, read] : engine) {
    SCOPED_TRACE(column + " <- " + text + " (engine's formats)");
    ASSERT_EQ(run(*conn, "DELETE FROM " + t).code, 0);
    const Outcome o = run(*conn, insert(column, ":1"), {text});
    EXPECT_EQ(o.code, code) << o.first;
    if (code == 0) {
      EXPECT_EQ(read_back(column), read);
    }
  }
  (void)run(*conn, "ROLLBACK");
}

TEST_F(FakeStrictnessTest, SqliteFormsAreRefusedAndInsertAllRuns) {
  auto conn = bare();
  ASSERT_TRUE(conn);
  const std::string t = testing::unique_name("IA") + "q";  // a lower-case letter whatever the hex
  std::string upper_name = t;
  for (char& c : upper_name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_EQ(run(*conn, "CREATE TABLE " + t + " (ID NUMBER, NAME VARCHAR2(10))").code, 0);
  const std::vector<std::pair<std::string, std::int32_t>> cases = {
      {"SELECT 1 FROM DUAL LIMIT 1", 933},
      {"SELECT ID FROM " + t + " ORDER BY ID LIMIT :1", 933},
      {"SELECT IFNULL(NULL, 1) FROM DUAL", 904},
      {"SELECT GROUP_CONCAT(NAME) FROM " + t, 904},
      {"SELECT TYPEOF(1) FROM DUAL", 904},
      {"SELECT STRFTIME('%Y', 'now') FROM DUAL", 904},
      {"SELECT SUBSTRING('abc', 1, 1) FROM DUAL", 904},
      {"SELECT NVL(NULL, 1) FROM DUAL", 0},
      {"SELECT SUBSTR('abc', 1, 1) FROM DUAL", 0},
      {"SELECT 1 FROM DUAL FETCH FIRST 1 ROWS ONLY", 0},
      {"INSERT ALL INTO " + t + " (ID) VALUES (1)", 928},
      // Unquoted names are upper-cased; quoted ones are exact.
      {"SELECT \"ID\", \"NAME\" FROM " + t, 0},
      {"SELECT \"id\" FROM " + t, 904},
      {"SELECT id AS \"id\" FROM " + t, 0},
      {"SELECT ID FROM \"" + t + "\"", 942},
      {"SELECT ID FROM \"" + upper_name + "\"", 0},
      {"INSERT ALL INTO " + t + " (ID, NAME) VALUES (1, 'a') INTO " + t +
           " (ID, NAME) VALUES (2, 'b') SELECT 1 FROM DUAL",
       0},
  };
  for (const auto& [sql, code] : cases) {
    SCOPED_TRACE(sql);
    const Outcome o = sql.starts_with("SELECT") ? query(*conn, sql) : run(*conn, sql);
    EXPECT_EQ(o.code, code) << o.first;
  }
  EXPECT_EQ(query(*conn, "SELECT COUNT(*) FROM " + t).first, "2");
  // Binds in every INTO, and a row count of all the rows it wrote.
  auto stmt = prepare_and_bind(*conn,
                               "INSERT ALL INTO " + t + " (ID, NAME) VALUES (:1, :2) INTO " + t +
                                   " (ID, NAME) VALUES (:3, :4) SELECT 1 FROM DUAL",
                               {"3", "c", "4", "d"}, false, 0);
  ASSERT_TRUE(stmt) << stmt.error().message;
  auto ran = (*stmt)->execute();
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ(query(*conn, "SELECT COUNT(*) FROM " + t + " WHERE ID IN (3, 4)").first, "2");
  EXPECT_EQ(
      query(*conn, "SELECT TO_CHAR(TO_DATE('2024-02-03', 'YYYY-MM-DD'), 'DD-MON-YYYY') FROM DUAL")
          .first,
      "03-FEB-2024");
  (void)run(*conn, "ROLLBACK");
}

TEST_F(FakeStrictnessTest, DoubleQuotedTokensAreAlwaysNames) {
  auto conn = bare();
  ASSERT_TRUE(conn);
  const std::string t = testing::unique_name("DQ");
  ASSERT_EQ(run(*conn, "CREATE TABLE " + t + " (ID NUMBER, NAME VARCHAR2(10))").code, 0);
  ASSERT_EQ(run(*conn, "INSERT INTO " + t + " (ID, NAME) VALUES (1, 'a')").code, 0);
  // Every place a name can stand: a quoted one that names nothing is never a text.
  const struct {
    std::string sql;
    std::int32_t code;
    std::string message;  // a part of the error's text
  } cases[] = {
      {"SELECT \"abc\" FROM DUAL", 904, "\"abc\": invalid identifier"},
      {"SELECT 1 FROM DUAL WHERE \"dummy\" = 'X'", 904, "\"dummy\": invalid identifier"},
      {"SELECT 1 FROM DUAL WHERE \"DUMMY\" = 'X'", 0, "1"},
      {"SELECT ID FROM " + t + " ORDER BY \"Nope\"", 904, "\"Nope\""},
      {"SELECT COUNT(*) FROM " + t + " GROUP BY \"NAMES\"", 904, "\"NAMES\""},
      {"SELECT NVL(\"x\", 'y') FROM DUAL", 904, "\"x\""},
      {"INSERT INTO " + t + " (ID, NAME) VALUES (2, \"b\")", 904, "\"b\""},
      {"UPDATE " + t + " SET NAME = \"NAME2\"", 904, "\"NAME2\""},
      {"UPDATE " + t + " SET NAME = \"NAME\" WHERE \"ID\" = 1", 0, ""},
      {"DELETE FROM " + t + " WHERE \"id\" = 1", 904, "\"id\""},
      {"SELECT nosuch FROM DUAL", 904, "\"NOSUCH\": invalid identifier"},
      // An alias the statement gives is named again exactly as given, though
      // a column of another case has its name.
      {"SELECT ID AS \"name\" FROM " + t + " ORDER BY \"name\"", 0, "1"},
      {"SELECT \"name\" FROM (SELECT NAME \"name\" FROM " + t + ")", 0, "a"},
      {"WITH w AS (SELECT ID AS \"id\" FROM " + t + ") SELECT \"id\" FROM w", 0, "1"},
      {"WITH \"w\" AS (SELECT ID FROM " + t + ") SELECT ID FROM \"w\"", 0, "1"},
      {"SELECT COUNT(*) \"name\" FROM " + t + " \"id\" WHERE \"id\".ID = 1", 0, "1"},
      {"SELECT ID \"Id\" FROM " + t + " ORDER BY \"id\"", 904, "\"id\": invalid identifier"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const bool reads = c.sql.starts_with("SELECT") || c.sql.starts_with("WITH");
    const Outcome o = reads ? query(*conn, c.sql) : run(*conn, c.sql);
    EXPECT_EQ(o.code, c.code) << o.first;
    EXPECT_NE(o.first.find(c.message), std::string::npos) << o.first;
  }
  EXPECT_EQ(query(*conn, "SELECT COUNT(*) FROM " + t + " WHERE NAME = 'a'").first, "1")
      << "nothing the refused statements named was written";
  (void)run(*conn, "ROLLBACK");
}

// Division by zero is refused wherever the zero comes from; MOD by zero is
// the dividend, as Oracle has them.
TEST_F(FakeStrictnessTest, DivisionAndModAsOracle) {
  auto conn = bare();
  ASSERT_TRUE(conn);
  const std::string t = testing::unique_name("DV");
  ASSERT_EQ(run(*conn, "CREATE TABLE " + t + " (ID NUMBER, Z NUMBER)").code, 0);
  ASSERT_EQ(run(*conn, "INSERT INTO " + t + " (ID, Z) VALUES (7, 0)").code, 0);
  const struct {
    std::string sql;
    std::int32_t code;
    std::string value;  // the first value, or a part of the error's text
  } cases[] = {
      {"SELECT 1/0 FROM DUAL", 1476, "divisor is equal to zero"},
      {"SELECT ID / Z FROM " + t, 1476, "divisor is equal to zero"},
      {"SELECT ID / (Z * 2) FROM " + t, 1476, "divisor is equal to zero"},
      {"SELECT ID / -" + t + ".Z FROM " + t, 1476, "divisor is equal to zero"},
      {"SELECT ID / ABS(Z) FROM " + t, 1476, "divisor is equal to zero"},
      {"SELECT 7/2 FROM DUAL", 0, "3.5"},
      {"SELECT ID / NVL(NULL, 2) FROM " + t, 0, "3.5"},
      {"SELECT MOD(ID, Z) FROM " + t, 0, "7"},
      {"SELECT MOD(-7, 2) FROM DUAL", 0, "-1"},
      {"SELECT MOD(7, -2) FROM DUAL", 0, "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const Outcome o = query(*conn, c.sql);
    EXPECT_EQ(o.code, c.code) << o.first;
    if (c.code != 0)
      EXPECT_NE(o.first.find(c.value), std::string::npos) << o.first;
    else
      EXPECT_EQ(o.first, c.value);
  }
  EXPECT_EQ(run(*conn, "UPDATE " + t + " SET ID = ID / Z").code, 1476);
  EXPECT_EQ(query(*conn, "SELECT ID FROM " + t).first, "7") << "the refused update wrote nothing";
  (void)run(*conn, "ROLLBACK");
}

// Oracle locks rows: two sessions change two tables at once, each seeing
// only its own changes until it commits; a foreign key is checked within the
// transaction, a savepoint and a ROLLBACK undo only the session's own work.
TEST_F(FakeStrictnessTest, TwoSessionsChangeTwoTablesAtOnce) {
  auto a = bare();
  auto b = bare();
  ASSERT_TRUE(a && b);
  const std::string p = testing::unique_name("TXP"), c = testing::unique_name("TXC"),
                    u = testing::unique_name("TXU");
  for (const std::string& ddl : {"CREATE TABLE " + p + " (ID NUMBER PRIMARY KEY)",
                                 "CREATE TABLE " + c + " (PID NUMBER REFERENCES " + p + " (ID))",
                                 "CREATE TABLE " + u + " (ID NUMBER UNIQUE)"})
    ASSERT_EQ(run(*a, ddl).code, 0) << ddl;
  // a writes the parent and its child, b the other table; both stay open.
  ASSERT_EQ(run(*a, "INSERT INTO " + p + " VALUES (1)").code, 0);
  ASSERT_EQ(run(*a, "INSERT INTO " + c + " VALUES (1)").code, 0);
  EXPECT_EQ(run(*a, "INSERT INTO " + c + " VALUES (9)").code, 2291);
  ASSERT_EQ(run(*b, "INSERT INTO " + u + " VALUES (1)").code, 0) << "b waited for a's tables";
  EXPECT_EQ(run(*b, "INSERT INTO " + u + " VALUES (1)").code, 1);
  ASSERT_EQ(run(*a, "SAVEPOINT S1").code, 0);
  ASSERT_EQ(run(*a, "DELETE FROM " + c).code, 0);
  ASSERT_EQ(run(*a, "ROLLBACK TO SAVEPOINT S1").code, 0);
  const struct {
    Connection* who;
    std::string table;
    std::string open, ended;  // the rows it sees with both open, and after a commits, b rolls back
  } cases[] = {
      {a.get(), p, "1", "1"}, {a.get(), c, "1", "1"}, {a.get(), u, "0", "0"},
      {b.get(), p, "0", "1"}, {b.get(), c, "0", "1"}, {b.get(), u, "1", "0"},
  };
  for (const auto& k : cases)
    EXPECT_EQ(query(*k.who, "SELECT COUNT(*) FROM " + k.table).first, k.open)
        << (k.who == a.get() ? "a " : "b ") << k.table;
  ASSERT_EQ(run(*a, "COMMIT").code, 0);
  ASSERT_EQ(run(*b, "ROLLBACK").code, 0);
  for (const auto& k : cases)
    EXPECT_EQ(query(*k.who, "SELECT COUNT(*) FROM " + k.table).first, k.ended)
        << (k.who == a.get() ? "a " : "b ") << k.table;
}

// Two transactions each waiting for the other's table: one of them hears
// ORA-00060, and once it rolls back the other goes on.
TEST_F(FakeStrictnessTest, ADeadlockEndsOneOfTheTwoWaits) {
  auto a = bare();
  auto b = bare();
  ASSERT_TRUE(a && b);
  const std::string x = testing::unique_name("DLX"), y = testing::unique_name("DLY");
  ASSERT_EQ(run(*a, "CREATE TABLE " + x + " (ID NUMBER)").code, 0);
  ASSERT_EQ(run(*a, "CREATE TABLE " + y + " (ID NUMBER)").code, 0);
  ASSERT_EQ(run(*a, "INSERT INTO " + x + " VALUES (1)").code, 0);
  ASSERT_EQ(run(*b, "INSERT INTO " + y + " VALUES (1)").code, 0);
  // Each rolls back on hearing the deadlock, which frees the other.
  auto write = [](Connection& conn, const std::string& table) {
    const std::int32_t code = run(conn, "INSERT INTO " + table + " VALUES (2)").code;
    if (code == 60) (void)run(conn, "ROLLBACK");
    return code;
  };
  std::int32_t from_a = -1;
  std::thread waiter([&] { from_a = write(*a, y); });
  const std::int32_t from_b = write(*b, x);
  waiter.join();
  EXPECT_TRUE((from_a == 60 && from_b == 0) || (from_a == 0 && from_b == 60))
      << from_a << " " << from_b;
  (void)run(*a, "ROLLBACK");
  (void)run(*b, "ROLLBACK");
}

// A key column is NOT NULL, however the key is declared; a parent with
// children can be neither deleted nor given another key.
TEST_F(FakeStrictnessTest, KeyColumnsRefuseNullAndParentsKeepTheirChildren) {
  auto conn = bare();
  ASSERT_TRUE(conn);
  const std::string one = testing::unique_name("PK1"), two = testing::unique_name("PK2"),
                    kid = testing::unique_name("PKC");
  // The names as the server keeps them.
  std::string one_kept = one;
  for (char& ch : one_kept) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (const std::string& ddl :
       {"CREATE TABLE " + one + " (ID NUMBER PRIMARY KEY, NAME VARCHAR2(9))",
        "CREATE TABLE " + two +
            " (A NUMBER, \"b\" VARCHAR2(9), NOTE VARCHAR2(9), "
            "CONSTRAINT " +
            two + "_K PRIMARY KEY (A, \"b\"))",
        "CREATE TABLE " + kid + " (PID NUMBER REFERENCES " + one + " (ID))",
        "INSERT INTO " + one + " VALUES (1, 'a')", "INSERT INTO " + two + " VALUES (1, 'x', 'n')",
        "INSERT INTO " + kid + " VALUES (1)"})
    ASSERT_EQ(run(*conn, ddl).code, 0) << ddl;
  const struct {
    std::string sql;
    std::int32_t code;
    std::string message;  // a part of the error's text
  } cases[] = {
      {"INSERT INTO " + one + " VALUES (NULL, 'b')", 1400,
       "cannot insert NULL into (\"ZV\".\"" + one_kept + "\".\"ID\")"},
      {"INSERT INTO " + one + " (NAME) VALUES ('b')", 1400, "\"ID\")"},
      {"UPDATE " + one + " SET ID = NULL WHERE ID = 1", 1407,
       "cannot update (\"ZV\".\"" + one_kept + "\".\"ID\") to NULL"},
      {"INSERT INTO " + two + " VALUES (2, NULL, 'n')", 1400, "\"b\")"},
      {"INSERT INTO " + two + " (\"b\") VALUES ('y')", 1400, "\"A\")"},
      {"UPDATE " + two + " SET A = NULL", 1407, "\"A\") to NULL"},
      {"INSERT INTO " + two + " VALUES (3, 'z', NULL)", 0, ""},
      {"DELETE FROM " + one + " WHERE ID = 1", 2292, "violated - child record found"},
      {"UPDATE " + one + " SET ID = 5 WHERE ID = 1", 2292, "violated - child record found"},
      {"INSERT INTO " + kid + " VALUES (9)", 2291, "violated - parent key not found"},
      {"UPDATE " + kid + " SET PID = 9", 2291, "violated - parent key not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const Outcome o = run(*conn, c.sql);
    EXPECT_EQ(o.code, c.code) << o.first;
    EXPECT_NE(o.first.find(c.message), std::string::npos) << o.first;
  }
  EXPECT_EQ(query(*conn, "SELECT COUNT(*) FROM " + one + " WHERE ID = 1 AND NAME = 'a'").first,
            "1");
  EXPECT_EQ(query(*conn, "SELECT COUNT(*) FROM " + two + " WHERE A IS NULL OR \"b\" IS NULL").first,
            "0");
  (void)run(*conn, "ROLLBACK");
}

// A write to a table another transaction holds waits as long as that
// transaction stays open, and goes on once it ends.
// Two sessions alive at once never share a SID on the instance, which for the
// fake is every process loading the library from one folder; and a closed
// session's SID is not handed out again for a while (then with a new
// serial#), so a test reading v$session by SID sees the closed one gone.
TEST_F(FakeStrictnessTest, ASidNamesOneSessionAtATime) {
  const std::string sid_of = "SELECT SYS_CONTEXT('USERENV', 'SID') FROM DUAL";
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto c = bare();
    ASSERT_TRUE(c);
    const std::string sid = query(*c, sid_of).first;
    EXPECT_TRUE(seen.insert(sid).second) << "SID " << sid << " came again at session " << i;
    for (const std::string& old : seen) {
      if (old == sid) continue;
      EXPECT_EQ(query(*c, "SELECT COUNT(*) FROM v$session WHERE sid = " + old).first, "0") << old;
    }
    c->close();
  }
}

TEST_F(FakeStrictnessTest, ALockWaitLastsUntilTheHolderEnds) {
  auto holder = bare();
  auto waiter = bare();
  ASSERT_TRUE(holder && waiter);
  const std::string t = testing::unique_name("LW");
  ASSERT_EQ(run(*holder, "CREATE TABLE " + t + " (ID NUMBER)").code, 0);
  ASSERT_EQ(run(*holder, "INSERT INTO " + t + " VALUES (1)").code, 0);
  const std::string holder_sid =
      query(*holder, "SELECT SYS_CONTEXT('USERENV', 'SID') FROM DUAL").first;
  auto waiting = std::async(std::launch::async,
                            [&] { return run(*waiter, "INSERT INTO " + t + " VALUES (2)").code; });
  // The server shows the wait and who blocks it.
  const std::string blocked =
      "SELECT COUNT(*) FROM v$session WHERE blocking_session = " + holder_sid;
  while (query(*holder, blocked).first != "1")
    ASSERT_EQ(waiting.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout)
        << "the write did not wait: " << waiting.get();
  // Past any time-out a client might expect: Oracle's wait for a row lock has none.
  EXPECT_EQ(waiting.wait_for(std::chrono::seconds(31)), std::future_status::timeout);
  ASSERT_EQ(run(*holder, "COMMIT").code, 0);
  EXPECT_EQ(waiting.get(), 0);
  ASSERT_EQ(run(*waiter, "COMMIT").code, 0);
  EXPECT_EQ(query(*holder, "SELECT COUNT(*) FROM " + t).first, "2");
}

TEST_F(FakeStrictnessTest, SqliteStatementsAreRefusedAndWriteNothing) {
  auto conn = bare();
  ASSERT_TRUE(conn);
  for (const char* sql : {"ATTACH DATABASE 'zv_outside.db' AS outside", "PRAGMA user_version = 7",
                          "VACUUM INTO 'zv_outside.db'", "DETACH DATABASE main"}) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(run(*conn, sql).code, 900);
  }
  EXPECT_FALSE(std::filesystem::exists("zv_outside.db"));
}

TEST_F(FakeStrictnessTest, CharValuesAreBlankPaddedToTheirLength) {
  auto conn = bare();
  ASSERT_TRUE(conn);
  const std::string t = testing::unique_name("CP");
  ASSERT_EQ(run(*conn, "CREATE TABLE " + t +
                           " (ID NUMBER, C CHAR(5), CC CHAR(4 CHAR), NC NCHAR(3), V VARCHAR2(5))")
                .code,
            0);
  const struct {
    std::string column;
    std::string value;  // bound
    std::string want;   // as read back, between brackets
  } cases[] = {
      {"C", "ab", "[ab   ]"},         {"C", "abcde", "[abcde]"},
      {"C", "\u00e9", "[\u00e9   ]"}, {"CC", "\u00e9", "[\u00e9   ]"},
      {"NC", "\u00e9", "[\u00e9  ]"}, {"V", "ab", "[ab]"},
  };
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column + " <- " + c.value);
    const std::string key = std::to_string(++id);
    ASSERT_EQ(run(*conn, "INSERT INTO " + t + " (ID, " + c.column + ") VALUES (" + key + ", :1)",
                  {c.value})
                  .code,
              0);
    const auto read = [&] {
      return query(*conn, "SELECT '[' || " + c.column + " || ']' FROM " + t + " WHERE ID = " + key)
          .first;
    };
    EXPECT_EQ(read(), c.want) << "after INSERT";
    ASSERT_EQ(
        run(*conn, "UPDATE " + t + " SET " + c.column + " = :1 WHERE ID = " + key, {c.value}).code,
        0);
    EXPECT_EQ(read(), c.want) << "after UPDATE";
  }
  // The padded value is the stored one: a bind of it finds its row, a NULL stays NULL.
  EXPECT_EQ(query(*conn, "SELECT ID FROM " + t + " WHERE C = 'ab   '").first, "1");
  ASSERT_EQ(run(*conn, "INSERT INTO " + t + " (ID) VALUES (99)").code, 0);
  EXPECT_EQ(query(*conn, "SELECT COUNT(*) FROM " + t + " WHERE ID = 99 AND C IS NULL").first, "1");
  (void)run(*conn, "ROLLBACK");
}

// The session's transaction as the server has it, statement by statement:
// DML and SELECT FOR UPDATE begin one, SET TRANSACTION too; DDL commits it;
// a COMMIT or ROLLBACK inside a block or a procedure ends it; a ROLLBACK TO
// keeps it; a failed statement begins none. Another session sees what was
// committed.
TEST_F(FakeStrictnessTest, TheTransactionIsTheServersWhateverEndsIt) {
  auto a = bare();
  auto b = bare();
  ASSERT_TRUE(a && b);
  const std::string t = testing::unique_name("TXS"), p = testing::unique_name("TXPROC");
  ASSERT_EQ(run(*a, "CREATE TABLE " + t + " (ID NUMBER PRIMARY KEY)").code, 0);
  const std::string insert = "INSERT INTO " + t + " VALUES ";
  const struct {
    std::string sql;
    std::int32_t code;  // 0: it ran
    bool open;          // OCI_ATTR_TRANSACTION_IN_PROGRESS afterwards
    std::string seen;   // the rows the other session sees afterwards
  } steps[] = {
      {insert + "(1)", 0, true, "0"},
      {"COMMIT", 0, false, "1"},
      {"SET TRANSACTION READ ONLY", 0, true, "1"},
      {"ROLLBACK", 0, false, "1"},
      {"SAVEPOINT S1", 0, true, "1"},
      {insert + "(2)", 0, true, "1"},
      {"ROLLBACK TO SAVEPOINT S1", 0, true, "1"},
      {"ROLLBACK", 0, false, "1"},
      {insert + "(3)", 0, true, "1"},
      {"CREATE TABLE " + t + "_D (ID NUMBER)", 0, false, "2"},
      {"BEGIN " + insert + "(4); COMMIT; END;", 0, false, "3"},
      {"BEGIN " + insert + "(5); ROLLBACK; END;", 0, false, "3"},
      {"BEGIN " + insert + "(6); END;", 0, true, "3"},
      {"ROLLBACK", 0, false, "3"},
      {"CREATE PROCEDURE " + p + " AS BEGIN " + insert + "(7); COMMIT; END;", 0, false, "3"},
      {"CREATE PROCEDURE " + p + " AS BEGIN NULL; END;", 955, false, "3"},
      {"BEGIN " + p + "; END;", 0, false, "4"},
      {"DELETE FROM " + t + " WHERE ID = 7", 0, true, "4"},
      {"CALL " + p + "()", 0, false, "4"},
      {"SELECT ID FROM " + t + " WHERE ID = 1 FOR UPDATE", 0, true, "4"},
      {"COMMIT", 0, false, "4"},
      {"SELECT ID FROM " + t + " WHERE ID = 1 FOR UPDATE NOWAIT", 0, true, "4"},
      // Failures: nothing begins, and a block's own work is undone with it.
      {insert + "(1)", 1, false, "4"},
      {"INSERT INTO " + t + "_NONE VALUES (1)", 942, false, "4"},
      {"BEGIN " + insert + "(8); " + insert + "(1); END;", 1, false, "4"},
      {insert + "(9)", 0, true, "4"},
      {"BEGIN " + insert + "(10); " + insert + "(1); END;", 1, true, "4"},
      {"COMMIT", 0, false, "5"},
      {"BEGIN " + insert + "(11); ZV_NO_SUCH_PROCEDURE; END;", 6550, false, "5"},
      {"BEGIN SELECT 1 FROM DUAL; END;", 6550, false, "5"},
      {"CALL ZV_NO_SUCH_PROCEDURE()", 6576, false, "5"},
      {"DROP PROCEDURE " + p, 0, false, "5"},
      {"BEGIN " + p + "; END;", 6550, false, "5"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.sql);
    EXPECT_EQ(run(*a, step.sql).code, step.code);
    EXPECT_EQ(a->transaction_in_progress().value_or(!step.open), step.open);
    EXPECT_EQ(query(*b, "SELECT COUNT(*) FROM " + t).first, step.seen);
    // What a holds, b's NOWAIT is refused at once; b then holds nothing.
    if (step.sql.ends_with("NOWAIT")) {
      EXPECT_EQ(query(*b, "SELECT ID FROM " + t + " WHERE ID = 1 FOR UPDATE NOWAIT").code, 54);
      EXPECT_EQ(b->transaction_in_progress().value_or(true), false);
      ASSERT_EQ(run(*a, "ROLLBACK").code, 0);
      EXPECT_EQ(query(*b, "SELECT ID FROM " + t + " WHERE ID = 1 FOR UPDATE NOWAIT").first, "1");
      ASSERT_EQ(run(*b, "ROLLBACK").code, 0);
    }
  }
  EXPECT_EQ(query(*a, "SELECT COUNT(*) FROM " + t + " WHERE ID IN (1, 3, 4, 7, 9)").first, "5");
}

}  // namespace
}  // namespace zv::engines::oracle
