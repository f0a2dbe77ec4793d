/*
 * Runs editor statements against the fake server and checks what they answer, store and commit.
 * The fixture holds two connections: statements run on one, while the other shows what has been
 * committed. Its run() applies the same order as a session would, asking the transaction state
 * before a statement and telling it afterwards, so tests can type SET TRANSACTION and COMMIT as a
 * user does. Expected values are those of an Oracle server, which the fake has to reproduce.
 */
#include "engines/oracle/execute.h"

#include <gtest/gtest.h>

#include "engines/oracle/test_support.h"
#include "engines/oracle/text_rows.h"

namespace zv::engines::oracle {
namespace {

class ExecuteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = testing::make_fake_folder();
    client_ = testing::fake_client(*folder_);
    ASSERT_TRUE(client_);
    // Two sessions with the same logon. Only a separate one can tell a committed row from one
    // still inside the transaction of query_.
    auto a = client_->connect(folder_->params());
    auto b = client_->connect(folder_->params());
    ASSERT_TRUE(a && b);
    query_ = std::move(*a);
    other_ = std::move(*b);
    // A name of its own keeps the table apart from those of other tests.
    table_ = testing::unique_name("EXEC");
    ASSERT_TRUE(run("CREATE TABLE " + table_ + " (ID NUMBER)"));
  }

  // One editor statement with the session's transaction rules.
  core::Result<StatementResult> run(const std::string& sql) {
    // keeps_open sees the state as it was before this statement, and 100 is the page size the
    // paging test counts on. The state moves on only after success, so a failed statement leaves
    // an open transaction open.
    auto r = run_statement(*query_, sql, {}, folder_->password, 100, tx_.keeps_open(sql));
    if (r) tx_.after_success(sql);
    return r;
  }
  std::string seen_by_other() {
    auto rows = query_text_rows(*other_, "SELECT COUNT(*) FROM " + table_, {});
    // A failed count returns its message in place of the number, so the comparison in the test
    // prints the cause.
    return rows ? core::row_text(rows->front(), 0) : rows.error().message;
  }

  // Members are destroyed from the last to the first, so the connections go before the client, and
  // the client before the folder it was made from.
  std::unique_ptr<testing::FakeOciFolder> folder_;
  std::shared_ptr<Client> client_;
  std::unique_ptr<Connection> query_, other_;
  std::string table_;
  TransactionState tx_;
};

TEST_F(ExecuteTest, CommitsEachChangeUnlessTheUserBeganATransaction) {
  auto inserted = run("INSERT INTO " + table_ + " VALUES (1)");
  ASSERT_TRUE(inserted) << inserted.error().message;
  EXPECT_EQ(inserted->affected, 1u);
  EXPECT_EQ(seen_by_other(), "1");

  ASSERT_TRUE(run("SET TRANSACTION READ WRITE"));
  EXPECT_TRUE(tx_.open());
  ASSERT_TRUE(run("INSERT INTO " + table_ + " VALUES (2)"));
  // Still 1: the second row exists only inside the open transaction, which the other session
  // cannot see.
  EXPECT_EQ(seen_by_other(), "1");
  // A failure inside the transaction leaves it open.
  EXPECT_FALSE(run("INSERT INTO " + table_ + "_missing VALUES (3)"));
  EXPECT_TRUE(tx_.open());
  ASSERT_TRUE(run("COMMIT"));
  EXPECT_FALSE(tx_.open());
  EXPECT_EQ(seen_by_other(), "2");

  // DDL ends the transaction on the server without a commit of ours.
  ASSERT_TRUE(run("SET TRANSACTION READ WRITE"));
  ASSERT_TRUE(run("INSERT INTO " + table_ + " VALUES (4)"));
  ASSERT_TRUE(run("CREATE TABLE " + table_ + "_B (ID NUMBER)"));
  EXPECT_FALSE(tx_.open());
  // Rows 1, 2 and 4. The insert of 4 was never committed by the client; the CREATE TABLE after it
  // did that.
  EXPECT_EQ(seen_by_other(), "3");
}

TEST_F(ExecuteTest, AnswersAQueryWithItsFirstPageAndKeepsTheRest) {
  for (int i = 0; i < 150; ++i)
    ASSERT_TRUE(run("INSERT INTO " + table_ + " VALUES (" + std::to_string(i) + ")"));
  // Of 150 rows the first page takes 100, and row 101 is read ahead to set has_more.
  auto r = run("SELECT ID FROM " + table_ + " ORDER BY ID");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->affected);
  EXPECT_EQ(r->rows.size(), 100u);
  EXPECT_TRUE(r->has_more);
  ASSERT_TRUE(r->open);
  auto rest = read_page(*r->open, 100, "");
  ASSERT_TRUE(rest);
  // Exactly 50 shows that the row read ahead for the first page is handed out here, neither lost
  // nor repeated.
  EXPECT_EQ(rest->rows.size(), 50u);
  EXPECT_FALSE(rest->has_more);

  // Matches 0, 1 and 2, which fit one page, so no open result comes back.
  auto small = run("SELECT ID FROM " + table_ + " WHERE ID < 3");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->rows.size(), 3u);
  EXPECT_FALSE(small->open);
}

// What a person types every day, answered as the server answers it.
TEST_F(ExecuteTest, AnswersAsTheServerDoes) {
  // The values 1 to 5 add up to 15, which divided by 5 rows gives the 3 expected below.
  for (int i = 1; i <= 5; ++i)
    ASSERT_TRUE(run("INSERT INTO " + table_ + " VALUES (" + std::to_string(i) + ")"));
  // Some answers need a second look. '9,999.99' leaves a leading blank for the sign, and '999' is
  // too narrow for 12345, giving three hashes plus one for the sign. Day 366 exists because 2024
  // is a leap year. ROWNUM = 2 finds nothing: a row takes its number only when it passes the
  // condition, so the first candidate is always number 1 and is rejected.
  const struct {
    std::string sql, text;
  } cases[] = {
      // NUMBER division keeps the fraction; OCI's ".25" reads with its zero.
      {"SELECT 7/2 FROM dual", "3.5"},
      {"SELECT 1/4 FROM dual", "0.25"},
      {"SELECT -1/8 FROM dual", "-0.125"},
      {"SELECT SUM(ID) / COUNT(*) FROM " + table_, "3"},
      // The empty string is NULL.
      {"SELECT NVL('', 'empty') FROM dual", "empty"},
      {"SELECT COUNT(*) FROM dual WHERE '' IS NULL", "1"},
      {"SELECT 'a' || '' || 'b' FROM dual", "ab"},
      // The common TO_CHAR formats.
      {"SELECT TO_CHAR(DATE '2024-03-05', 'YYYY') FROM dual", "2024"},
      {"SELECT TO_CHAR(TIMESTAMP '2024-03-05 14:07:09', 'DD-MON-YYYY HH24:MI:SS') FROM dual",
       "05-MAR-2024 14:07:09"},
      {"SELECT TO_CHAR(DATE '2024-03-05', 'fmDay, Month DD') FROM dual", "Tuesday, March 5"},
      {"SELECT TO_CHAR(TIMESTAMP '2024-12-31 00:30:00', 'YY/MM/DD HH:MI AM Q DDD') FROM dual",
       "24/12/31 12:30 AM 4 366"},
      {"SELECT LENGTH(TO_CHAR(SYSDATE, 'YYYY-MM-DD HH24:MI:SS')) FROM dual", "19"},
      {"SELECT TO_CHAR(1234.5, '9,999.99') FROM dual", " 1,234.50"},
      {"SELECT TO_CHAR(5, 'FM000') FROM dual", "005"},
      {"SELECT TO_CHAR(12345, '999') FROM dual", "####"},
      // ROWNUM numbers a SELECT's rows and limits them in its WHERE.
      {"SELECT MAX(r) FROM (SELECT ROWNUM r FROM " + table_ + ")", "5"},
      {"SELECT COUNT(*) FROM (SELECT ID FROM " + table_ + " WHERE ROWNUM <= 3)", "3"},
      {"SELECT COUNT(*) FROM (SELECT ID FROM " + table_ + " WHERE ID > 1 AND ROWNUM < 3)", "2"},
      {"SELECT COUNT(*) FROM (SELECT ID FROM " + table_ + " WHERE ROWNUM = 2)", "0"},
      // A ROWID has Oracle's 18 characters and finds its row again.
      {"SELECT LENGTH(ROWID) FROM " + table_ + " WHERE ID = 4", "18"},
      {"SELECT t.ID FROM " + table_ + " t WHERE t.ROWID = (SELECT ROWID FROM " + table_ +
           " WHERE ID = 4)",
       "4"},
  };
  for (const auto& c : cases) {
    auto rows = query_text_rows(*query_, c.sql, {});
    ASSERT_TRUE(rows) << c.sql << ": " << rows.error().message << " "
                      << rows.error().detail.value_or("");
    // One row is required before front() is used; on an empty result that call would be undefined.
    ASSERT_EQ(rows->size(), 1u) << c.sql;
    EXPECT_EQ(core::row_text(rows->front(), 0), c.text) << c.sql;
  }
  // Goes through run() because the column's name is checked, which the text rows above do not
  // give.
  auto rowid = run("SELECT ROWID FROM " + table_ + " WHERE ID = 1");
  ASSERT_TRUE(rowid) << rowid.error().message;
  ASSERT_EQ(rowid->columns.size(), 1u);
  EXPECT_EQ(rowid->columns[0].name, "ROWID");
}

// Declared precision and length hold: what the column cannot take is
// refused with the server's error, and nothing is stored.
TEST_F(ExecuteTest, RefusesWhatTheDeclaredTypeCannotHold) {
  const std::string t = testing::unique_name("STRICT");
  ASSERT_TRUE(run("CREATE TABLE " + t +
                  " (N3 NUMBER(3), N10 NUMBER(10), N52 NUMBER(5,2), V4 VARCHAR2(4), C4 "
                  "VARCHAR2(4 CHAR))"));
  // An unquoted name is upper case on the server.
  std::string upper_t = t;
  // The cast to unsigned char is needed because toupper is undefined for negative values. The
  // upper-case name is compared with the one quoted in the ORA-12899 message.
  for (char& ch : upper_t) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Values stand in the order N3, N10, N52, V4, C4, with one bad value in each row. NUMBER(5,2)
  // leaves three digits before the point, so 1000 is too large. Five accented letters take two
  // bytes each, hence actual 10 against 4 bytes, whereas C4 counts characters and reports 5.
  const struct {
    std::string values, code, text;
  } refused[] = {
      {"12345, NULL, NULL, NULL, NULL", "ORA-01438",
       "value larger than specified precision allowed for this column"},
      {"NULL, 'x', NULL, NULL, NULL", "ORA-01722", "invalid number"},
      {"NULL, NULL, 1000, NULL, NULL", "ORA-01438", "value larger than specified precision"},
      {"NULL, NULL, NULL, '\u00e9\u00e9\u00e9\u00e9\u00e9', NULL", "ORA-12899",
       "value too large for column \"" + folder_->user + "\".\"" + upper_t +
           "\".\"V4\" (actual: 10, maximum: 4)"},
      {"NULL, NULL, NULL, NULL, 'abcde'", "ORA-12899", "(actual: 5, maximum: 4)"},
  };
  for (const auto& c : refused) {
    auto r = run("INSERT INTO " + t + " VALUES (" + c.values + ")");
    ASSERT_FALSE(r) << c.values;
    EXPECT_EQ(r.error().code.value_or(""), c.code) << c.values;
    // The server's text, without its code, is the message.
    EXPECT_NE(r.error().message.find(c.text), std::string::npos)
        << c.values << ": " << r.error().message;
  }
  // What fits: 999, '12' converted, 999.99, four bytes, four characters.
  auto ok =
      run("INSERT INTO " + t + " VALUES (999, '12', 999.99, 'abcd', '\u00e9\u00e9\u00e9\u00e9')");
  ASSERT_TRUE(ok) << ok.error().message << " " << ok.error().detail.value_or("");
  auto rows = query_text_rows(*query_, "SELECT COUNT(*), MAX(N10) FROM " + t, {});
  ASSERT_TRUE(rows);
  // A count of 1 covers the refused inserts as well: had one of them stored its row, it would be
  // higher.
  EXPECT_EQ(core::row_text(rows->front(), 0), "1");
  EXPECT_EQ(core::row_text(rows->front(), 1), "12");
}

// MERGE updates the rows its condition matches and inserts the others, in
// one statement whose count is both; a placeholder of its source binds in
// both halves.
TEST_F(ExecuteTest, MergesUpdatingAndInserting) {
  const std::string m = testing::unique_name("MERGE");
  ASSERT_TRUE(run("CREATE TABLE " + m + " (ID NUMBER PRIMARY KEY, NAME VARCHAR2(10))"));
  ASSERT_TRUE(run("INSERT INTO " + m + " VALUES (1, 'one')"));
  // The source holds (1, 'uno') and (2, 'two'). Row 1 exists and is renamed, row 2 is added, so
  // the count below is 2.
  auto merged = run("MERGE INTO " + m +
                    " t USING (SELECT 1 AS ID, 'uno' AS NAME FROM dual UNION ALL SELECT 2, 'two' "
                    "FROM dual) s ON (t.ID = s.ID) WHEN MATCHED THEN UPDATE SET t.NAME = s.NAME "
                    "WHEN NOT MATCHED THEN INSERT (ID, NAME) VALUES (s.ID, s.NAME)");
  ASSERT_TRUE(merged) << merged.error().message;
  EXPECT_EQ(merged->affected, 2u);
  // Called directly because run() passes no parameters. With keep_open false the change is
  // committed at once.
  auto bound = run_statement(
      *query_,
      "MERGE INTO " + m + " USING (SELECT :1 AS ID, :2 AS NAME FROM dual) s ON (" + m +
          ".ID = s.ID) WHEN NOT MATCHED THEN INSERT VALUES (s.ID, s.NAME) "
          "WHEN MATCHED THEN UPDATE SET NAME = s.NAME || :3",
      {std::string("2"), std::string("dos"), std::string("!")}, folder_->password, 100, false);
  ASSERT_TRUE(bound) << bound.error().message;
  // Key 2 was inserted by the first MERGE, so only the update half applies: 'dos' with '!'
  // appended. Row 1 is not in the source and keeps 'uno'.
  EXPECT_EQ(bound->affected, 1u);
  auto rows = query_text_rows(*query_, "SELECT ID || ':' || NAME FROM " + m + " ORDER BY ID", {});
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(core::row_text((*rows)[0], 0), "1:uno");
  EXPECT_EQ(core::row_text((*rows)[1], 0), "2:dos!");
  // A form the stand-in does not run is refused, never half done.
  auto deleting = run("MERGE INTO " + m +
                      " t USING dual ON (t.ID = 1) WHEN MATCHED THEN UPDATE "
                      "SET NAME = 'x' DELETE WHERE ID = 1");
  ASSERT_FALSE(deleting);
}

}  // namespace
}  // namespace zv::engines::oracle
