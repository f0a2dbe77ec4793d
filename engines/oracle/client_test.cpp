// OciClient against the fake client library: types, binds, transactions,
// breaks and errors through the same calls a real client library answers.

#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engines/oracle/connect.h"
#include "engines/oracle/errors.h"
#include "engines/oracle/oci_client.h"
#include "engines/oracle/statements.h"
#include "engines/oracle/test_support.h"
#include "engines/oracle/text_rows.h"
#include "engines/oracle/values.h"

namespace zv::engines::oracle {
namespace {

using core::Cell;
using core::ErrorKind;
using testing::FakeOciFolder;

// A fake client folder made once for the suite `Suite` from its
// `kFolderJson`, a client of it, and the calls its tests share.
template <class Suite>
class FakeFolderSuite : public ::testing::Test {
 protected:
  // Runs once before the suite's first test. The folder's ownership passes from the smart pointer
  // to the static, and the client comes second because it is made from the folder.
  static void SetUpTestSuite() {
    folder_ = testing::make_fake_folder(Suite::kFolderJson).release();
    client_ = new std::shared_ptr<Client>(testing::fake_client(*folder_));
  }
  static void TearDownTestSuite() {
    // The client goes first because it was made from the folder.
    delete client_;
    delete folder_;
  }

  // A session with the engine's own NLS formats, as open_connection sets them:
  // the texts of these tests are read under them.
  std::unique_ptr<Connection> connect() {
    auto c = (*client_)->connect(folder_->params());
    EXPECT_TRUE(c) << (c ? "" : c.error().message);
    // ASSERT macros cannot be used in a function that returns a value, so a failed logon is
    // recorded by EXPECT and answered with nullptr. Each caller asserts the pointer before using
    // it.
    if (!c) return nullptr;
    auto setup = (*c)->prepare(kNlsSetup, {});
    EXPECT_TRUE(setup && (*setup)->execute());
    return std::move(*c);
  }

  // Runs a statement that is not a query, with positional texts.
  static void run(Connection& conn, std::string_view sql, const core::Params& params = {}) {
    // Statements that return no rows pass false and 0 here, where the query helpers pass true and
    // a row count. A failed ASSERT leaves only this helper; the calling test goes on with its next
    // line.
    auto stmt = prepare_and_bind(conn, sql, params, false, 0);
    ASSERT_TRUE(stmt) << stmt.error().message;
    auto ran = (*stmt)->execute();
    ASSERT_TRUE(ran) << ran.error().message;
  }

  // Being static members of a template, these exist once per Suite, so the two suites in this file
  // do not share a folder or a client.
  static inline FakeOciFolder* folder_ = nullptr;
  static inline std::shared_ptr<Client>* client_ = nullptr;
};

class OciClientTest : public FakeFolderSuite<OciClientTest> {
 public:
  // The text starts with a comma because it continues a larger JSON object. Each fault is matched
  // by a marker comment in the SQL, so a test chooses its fault by writing the marker into its
  // statement.
  static constexpr const char* kFolderJson =
      R"J(, "faults": [{"match": "/*hold*/", "hold": true}, {"match": "/*lost*/", "disconnect": true},
                     {"match": "/*fail1555*/", "error": 1555, "message": "snapshot too old"},
                     {"match": "/*slow*/", "delay_ms": 20}],
                     "tables": [{"name": "FIXED", "columns": [["ID", "NUMBER(3)"], ["R", "RAW(4)"], ["T", "VARCHAR2(10)"]],
                                 "rows": [[1, {"hex": "0aff"}, "a"], [2, null, {"repeat": "ab", "times": 3}]]}])J";

 protected:
  // An error may surface at prepare, at execute or only while rows are fetched, so all three are
  // tried and the first error is returned. A statement that succeeds fails the test and gives a
  // DbError with code 0.
  static DbError failure(Connection& conn, std::string_view sql, const core::Params& params = {}) {
    auto stmt = prepare_and_bind(conn, sql, params, true, 10);
    if (!stmt) return stmt.error();
    auto ran = (*stmt)->execute();
    if (!ran) return ran.error();
    for (;;) {
      auto more = (*stmt)->fetch();
      if (!more) return more.error();
      if (!*more) break;
    }
    ADD_FAILURE() << "no failure for " << sql;
    return {};
  }

  // Answers -1 when the query fails, a number no real count can equal. The transaction test calls
  // it on a second connection to see only what has been committed.
  static std::int64_t count(Connection& conn, const std::string& table) {
    auto rows = query_text_rows(conn, "SELECT COUNT(*) FROM " + table, {});
    EXPECT_TRUE(rows);
    return rows && !rows->empty() ? core::row_i64(rows->front(), 0).value_or(-1) : -1;
  }
};

// Each logon is wrong in one respect only: the password, then the service, then the port. That
// ties each Oracle number to its cause.
TEST_F(OciClientTest, RefusesBadLogonsWithOracleErrors) {
  auto p = folder_->params();
  p.password += "x";
  auto bad = (*client_)->connect(p);
  ASSERT_FALSE(bad);
  core::Error e = map_oracle_error(bad.error(), p.password);
  EXPECT_EQ(e.kind, ErrorKind::auth);
  EXPECT_EQ(e.code, "ORA-01017");

  // Starts again from the good parameters, so the changed password cannot be what is refused.
  p = folder_->params();
  p.connect_string = fmt::format("127.0.0.1:{}/NOSUCHPDB", folder_->port);
  e = map_oracle_error((*client_)->connect(p).error());
  EXPECT_EQ(e.kind, ErrorKind::not_found);
  EXPECT_EQ(e.code, "ORA-12514");

  p.connect_string = fmt::format("127.0.0.1:{}/{}", folder_->port + 1, folder_->service);
  e = map_oracle_error((*client_)->connect(p).error());
  EXPECT_EQ(e.kind, ErrorKind::network);
  EXPECT_EQ(e.code, "ORA-12541");

  auto conn = connect();
  ASSERT_TRUE(conn);
  // Server and client versions differ on purpose of the check: 23.4.0.24.5 against 23.4.0.0.0
  // would show one being returned for the other.
  EXPECT_EQ(conn->server_version().value_or(""), "23.4.0.24.5");
  EXPECT_EQ(conn->server_banner().value_or(""), "Oracle Database 23ai Free Release 23.0.0.0.0");
  EXPECT_EQ((*client_)->client_version(), "23.4.0.0.0");
  // Shows that the connect string reached the library split into host, port and service.
  EXPECT_NE(folder_->transcript().find("attach host=127.0.0.1 port=" +
                                       std::to_string(folder_->port) + " service=FREEPDB1"),
            std::string::npos);
}

// Writes one column of each type, then reads it twice: through limited cells, as a page would, and
// through text rows, which read everything. The transcript proves how much of each LOB was really
// requested.
TEST_F(OciClientTest, ReadsEveryTypeAndOnlyTheHeadOfLimitedLobs) {
  auto conn = connect();
  ASSERT_TRUE(conn);
  const std::string t = testing::unique_name("TYPES");
  run(*conn, "CREATE TABLE " + t +
                 " (ID NUMBER(5,2), V VARCHAR2(20 CHAR), D DATE, TS TIMESTAMP(3), TZ TIMESTAMP(3) "
                 "WITH TIME ZONE,"
                 " DS INTERVAL DAY TO SECOND, YM INTERVAL YEAR TO MONTH, R RAW(16), BF "
                 "BINARY_FLOAT, C CLOB,"
                 " B BLOB, F BFILE)");
  // The CLOB gets 300,000 characters, above the 262,144 text limit. The BLOB's 200 hex digits make
  // 100 bytes, above the 32-byte binary limit, so both must come back as heads.
  const std::string insert =
      "INSERT INTO " + t +
      " VALUES (:1, :2, :3, :4, :5, :6, :7, HEXTORAW(:8), :9, RPAD('x', 300000, 'x'),"
      " HEXTORAW(RPAD('ab', 200, 'ab')), NULL)";
  run(*conn, insert,
      {"1", "é", "2024-02-29 00:00:00", "2024-02-29 13:45:10.123", "2024-02-29 13:45:10.123 -03:30",
       "+03 04:05:06.250000", "-01-06", "0aff", "0.1"});
  // The offset -00:30 and the interval -00 00:00:01 have a zero leading field, so their sign would
  // be lost if it were carried by that field alone.
  run(*conn, insert,
      {"2", std::nullopt, std::nullopt, std::nullopt, "2024-01-01 00:00:00 -00:30",
       "-00 00:00:01.000000", "+02-00", std::nullopt, "NaN"});
  run(*conn, insert,
      {"3", "", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       "Infinity"});
  ASSERT_TRUE(conn->commit());

  // Marks where the transcript stood, so that only this query's LOB reads are searched below.
  const std::string before = folder_->transcript();
  auto stmt = prepare_and_bind(*conn, "SELECT * FROM " + t + " ORDER BY ID", {}, true, 101);
  ASSERT_TRUE(stmt) << stmt.error().message;
  ASSERT_TRUE((*stmt)->execute());
  const auto& cols = (*stmt)->columns();
  std::vector<std::string> names, types;
  for (const auto& m : describe_columns(cols))
    names.push_back(m.name), types.push_back(m.type_name);
  EXPECT_EQ(names, (std::vector<std::string>{"ID", "V", "D", "TS", "TZ", "DS", "YM", "R", "BF", "C",
                                             "B", "F"}));
  // VARCHAR2(20 CHAR) is reported in bytes: 20 characters of up to 4 bytes each give 80.
  EXPECT_EQ(types, (std::vector<std::string>{"NUMBER(5,2)", "VARCHAR2(80)", "DATE", "TIMESTAMP(3)",
                                             "TIMESTAMP(3) WITH TIME ZONE",
                                             "INTERVAL DAY TO SECOND", "INTERVAL YEAR TO MONTH",
                                             "RAW(16)", "BINARY_FLOAT", "CLOB", "BLOB", "BFILE"}));
  std::vector<std::vector<Cell>> rows;
  for (;;) {
    auto more = (*stmt)->fetch();
    ASSERT_TRUE(more) << more.error().message;
    if (!*more) break;
    auto& row = rows.emplace_back();
    for (std::size_t c = 0; c < cols.size(); ++c) {
      auto type = column_type_of(cols[c]);
      ASSERT_TRUE(type);
      // The same two limits go to both calls: read_limit_for bounds what is read from the client,
      // and read_cell shapes the cell from what came back.
      row.push_back(
          read_cell((*stmt)->value(c, read_limit_for(*type, 262144, 32)), *type, 262144, 32));
    }
  }
  ASSERT_EQ(rows.size(), 3u);
  const auto& r = rows[0];
  EXPECT_EQ(r[0], Cell::number("1"));
  EXPECT_EQ(r[1], Cell::text("é"));
  EXPECT_EQ(r[2], Cell::temporal("2024-02-29 00:00:00", false));
  EXPECT_EQ(r[3], Cell::temporal("2024-02-29 13:45:10.123", false));
  EXPECT_EQ(r[4], Cell::temporal("2024-02-29 13:45:10.123 -03:30", true));
  EXPECT_EQ(r[5], Cell::text("+03 04:05:06.250000"));
  EXPECT_EQ(r[6], Cell::text("-01-06"));
  EXPECT_EQ(r[7], (Cell::Binary{2, "0aff"}));
  // 0.1 has no exact binary form. Stored as a 32-bit float and widened to double, it prints these
  // extra digits.
  EXPECT_EQ(r[8], Cell::number("0.10000000149011612"));
  ASSERT_EQ(r[9].kind(), core::CellKind::text);
  EXPECT_EQ(std::get<Cell::Text>(r[9].v).value.size(), 262144u);
  EXPECT_EQ(std::get<Cell::Text>(r[9].v).truncated, true);
  std::string ab;
  // The 32 bytes read print as 64 hex digits, while the cell still reports the full length of 100.
  for (int i = 0; i < 32; ++i) ab += "ab";
  EXPECT_EQ(r[10], (Cell::Binary{100, ab}));
  // The stored BFILE is NULL, yet the cell says unsupported rather than null.
  EXPECT_EQ(r[11], Cell::unsupported("BFILE"));
  EXPECT_EQ(rows[1][1], Cell::null());
  EXPECT_EQ(rows[1][4], Cell::temporal("2024-01-01 00:00:00.000 -00:30", true));
  EXPECT_EQ(rows[1][5], Cell::text("-00 00:00:01.000000"));
  EXPECT_EQ(rows[1][8], Cell::number("NaN"));
  EXPECT_EQ(rows[2][8], Cell::number("inf"));

  // The limited reads asked for the head only: never the whole 300,000 characters.
  const std::string reads = folder_->transcript().substr(before.size());
  // The CLOB request is one character past the 262,144 limit, which is enough to learn that more
  // follows. The BLOB request is exactly 32 bytes.
  EXPECT_NE(reads.find("lob_read bytes=0 chars=262145"), std::string::npos) << reads;
  EXPECT_NE(reads.find("lob_read bytes=32 chars=0"), std::string::npos) << reads;
  EXPECT_EQ(reads.find("chars=300000"), std::string::npos) << reads;

  // Text rows read whole and give binaries as bare hex.
  auto text = query_text_rows(*conn, "SELECT R, LENGTH(C), C FROM " + t + " WHERE ID = :1",
                              {std::int64_t{1}});
  ASSERT_TRUE(text) << text.error().message;
  ASSERT_EQ(text->size(), 1u);
  EXPECT_EQ(core::row_text(text->front(), 0), "0aff");
  EXPECT_EQ(core::row_text(text->front(), 1), "300000");
  EXPECT_EQ(core::row_text(text->front(), 2).size(), 300000u);
  auto none =
      query_first_text_row(*conn, "SELECT ID FROM " + t + " WHERE ID = :1", {std::int64_t{99}});
  // No matching row is a success holding an empty optional, hence one check for the call and one
  // for the row.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// Placeholders are matched by their number, not by where they stand. A number without a value
// stays unbound and the server reports it.
TEST_F(OciClientTest, BindsEachNumberedPlaceholderOnceAndLeavesOthersUnbound) {
  auto conn = connect();
  ASSERT_TRUE(conn);
  const std::string t = testing::unique_name("BINDS");
  run(*conn, "CREATE TABLE " + t + " (X VARCHAR2(10), Y VARCHAR2(10), Z VARCHAR2(10))");
  run(*conn, "INSERT INTO " + t + " VALUES ('a', 'b', 'c')");
  run(*conn, "INSERT INTO " + t + " VALUES ('q', NULL, 'a')");
  // AND binds tighter than OR. Row (a, b, c) has X = a but Z = c and fails; row (q, NULL, a)
  // passes the second half. Taken by place instead, the second :1 would get NULL and the third
  // nothing. The spare second value has no placeholder and does no harm.
  auto stmt = prepare_and_bind(
      *conn, "SELECT Z FROM " + t + " WHERE X = :1 AND Z = :1 OR Y IS NULL AND Z = :1",
      {"a", std::nullopt}, true, 10);
  ASSERT_TRUE(stmt);
  ASSERT_TRUE((*stmt)->execute());
  int n = 0;
  while ((*stmt)->fetch().value_or(false)) ++n;
  EXPECT_EQ(n, 1);  // only the second row: both :1 are "a"

  // With two values given, :3 is past the end, :name is no number and :0 is below the first
  // position, so each is left unbound and ends in ORA-01008.
  for (std::string_view sql : {"SELECT X FROM {} WHERE X = :3", "SELECT X FROM {} WHERE X = :name",
                               "SELECT X FROM {} WHERE X = :0"}) {
    const std::string q = fmt::format(fmt::runtime(sql), t);
    EXPECT_EQ(failure(*conn, q, {"a", "b"}).code, 1008) << q;
  }
}

TEST_F(OciClientTest, ReadsTenThousandRowsThroughDefinesAndNamedBinds) {
  auto conn = connect();
  ASSERT_TRUE(conn);
  const std::string t = testing::unique_name("MANY");
  run(*conn, "CREATE TABLE " + t + " (ID NUMBER(10), NAME VARCHAR2(40), AT TIMESTAMP)");
  // One statement is prepared and then bound and run 10,000 times, so each round must replace the
  // values of the round before. The SQL spells the names in lower case and the binds in upper
  // case.
  auto insert = conn->prepare("INSERT INTO " + t + " VALUES (:id, :name, :at)", {});
  ASSERT_TRUE(insert);
  for (int i = 0; i < 10000; ++i) {
    const std::string id = std::to_string(i);
    ASSERT_TRUE((*insert)->bind_text(std::string_view("ID"), id));
    // The joined string is a temporary that is gone before execute runs; this works because
    // bind_text copies the value.
    ASSERT_TRUE((*insert)->bind_text(std::string_view("NAME"), "row " + id));
    ASSERT_TRUE((*insert)->bind_text(std::string_view("AT"), "2024-01-01 00:00:00.5"));
    ASSERT_TRUE((*insert)->execute());
  }
  ASSERT_TRUE(conn->commit());
  auto stmt = prepare_and_bind(*conn, "SELECT ID, NAME, AT FROM " + t + " ORDER BY ID", {}, true,
                               4294967295u);
  ASSERT_TRUE(stmt);
  ASSERT_TRUE((*stmt)->execute());
  std::vector<OracleColumnType> types;
  for (const auto& c : (*stmt)->columns()) types.push_back(*column_type_of(c));
  int n = 0;
  // One flag gathers the comparison for all rows, so a wrong order gives one failure instead of
  // thousands. n is also the expected ID, since the rows are ordered by it.
  bool in_order = true;
  while ((*stmt)->fetch().value_or(false)) {
    const Cell id = read_cell((*stmt)->value(0, {}), types[0], std::nullopt, std::nullopt);
    const Cell name = read_cell((*stmt)->value(1, {}), types[1], std::nullopt, std::nullopt);
    in_order = in_order && id == Cell::number(std::to_string(n)) &&
               name == Cell::text("row " + std::to_string(n));
    ++n;
  }
  // value_or(false) makes a fetch error look like the end of the result, so this count is what
  // exposes a read that stopped early.
  EXPECT_EQ(n, 10000);
  EXPECT_TRUE(in_order);
  // The width block is not offered by this server: fetches fall back to 100 rows.
  EXPECT_NE(folder_->transcript().find("fetch 100 rows=100"), std::string::npos);
}

TEST_F(OciClientTest, KeepsOraclesTransactionRules) {
  auto a = connect();
  auto b = connect();
  ASSERT_TRUE(a && b);
  const std::string t = testing::unique_name("TXN");
  run(*a, "CREATE TABLE " + t + " (ID NUMBER)");
  // The fallback is the opposite of the expected answer, so a failed call cannot pass as a right
  // one.
  EXPECT_EQ(a->transaction_in_progress().value_or(true), false);
  run(*a, "INSERT INTO " + t + " VALUES (1)");
  EXPECT_EQ(a->transaction_in_progress().value_or(false), true);
  // The second session must not see the row before it is committed.
  EXPECT_EQ(count(*b, t), 0);
  // DDL commits what was open.
  run(*a, "CREATE TABLE " + t + "_2 (ID NUMBER)");
  EXPECT_EQ(a->transaction_in_progress().value_or(true), false);
  EXPECT_EQ(count(*b, t), 1);
  run(*a, "INSERT INTO " + t + " VALUES (2)");
  ASSERT_TRUE(a->rollback());
  // Only row 2, inserted after the DDL's commit, is undone; row 1 stays.
  EXPECT_EQ(count(*b, t), 1);
  // Closing rolls back first, although a normal logoff would commit.
  run(*a, "INSERT INTO " + t + " VALUES (3)");
  a->close();
  EXPECT_EQ(count(*b, t), 1);
  // A closed connection still answers calls, with an error that maps to the network kind.
  EXPECT_EQ(map_oracle_error(a->prepare("SELECT 1 FROM dual", {}).error()).kind,
            ErrorKind::network);
}

// Runs a statement that holds until interrupted on one thread while the test thread sends breaks,
// then uses the same session again to show that the break ended the statement and not the
// connection.
TEST_F(OciClientTest, BreakEndsAHeldStatementAndTheConnectionWorksAfter) {
  auto conn = connect();
  ASSERT_TRUE(conn);
  std::atomic<bool> finished{false};
  DbError held;
  std::thread runner([&] {
    // `held` is a plain object: the runner writes it, and the test reads it only after join.
    held = failure(*conn, "SELECT 1 FROM dual /*hold*/");
    finished = true;
  });
  // The break may come before the statement holds; it is sent until the statement ends.
  while (!finished) {
    ASSERT_TRUE(conn->break_execution());
    std::this_thread::yield();
  }
  runner.join();
  const core::Error e = map_oracle_error(held);
  EXPECT_EQ(e.kind, ErrorKind::cancelled);
  EXPECT_EQ(e.code, "ORA-01013");
  auto rows = query_text_rows(*conn, "SELECT DUMMY FROM dual", {});
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_EQ(core::row_text(rows->front(), 0), "X");
}

// break_execution is the call allowed from another thread during close. Twenty rounds of fifty
// breaks give the two many chances to overlap.
TEST_F(OciClientTest, CloseRacingBreakIsClean) {
  for (int i = 0; i < 20; ++i) {
    auto conn = connect();
    ASSERT_TRUE(conn);
    std::atomic<bool> go{false};
    std::thread breaker([&] {
      while (!go) std::this_thread::yield();
      for (int k = 0; k < 50; ++k) {
        auto r = conn->break_execution();
        // Both outcomes are right: a break that comes before the close succeeds, and one after it
        // reports a closed connection.
        if (!r) {
          EXPECT_EQ(map_oracle_error(r.error()).kind, ErrorKind::network);
        }
      }
    });
    go = true;
    conn->close();
    // The breaker uses conn by reference, so it must end before conn is destroyed at the end of
    // the round.
    breaker.join();
  }
}

TEST_F(OciClientTest, AnswersTheServersErrorsWithTheirOffsets) {
  auto conn = connect();
  ASSERT_TRUE(conn);
  const std::string parent = testing::unique_name("P");
  const std::string child = testing::unique_name("C");
  run(*conn, "CREATE TABLE " + parent + " (ID NUMBER PRIMARY KEY, NAME VARCHAR2(10) NOT NULL)");
  run(*conn, "CREATE TABLE " + child + " (PID NUMBER REFERENCES " + parent + "(ID))");
  run(*conn, "INSERT INTO " + parent + " VALUES (1, 'a')");
  // `position` counts from 1: in "SELECT nosuch" the unknown name starts at character 8. It is
  // empty for errors that point to no place in the text.
  const struct {
    std::string sql;
    ErrorKind kind;
    std::string code;
    std::optional<std::uint32_t> position;
  } cases[] = {
      {"SELECT nosuch FROM dual", ErrorKind::syntax, "ORA-00904", 8},
      {"SELECT * FROM " + parent + "_missing", ErrorKind::not_found, "ORA-00942", std::nullopt},
      {"INSERT INTO " + parent + " VALUES (1, 'b')", ErrorKind::constraint, "ORA-00001",
       std::nullopt},
      {"INSERT INTO " + parent + " VALUES (2, NULL)", ErrorKind::constraint, "ORA-01400",
       std::nullopt},
      {"INSERT INTO " + child + " VALUES (7)", ErrorKind::constraint, "ORA-02291", std::nullopt},
      {"GRANT SELECT ON " + parent + " TO PUBLIC", ErrorKind::syntax, "ORA-00900", std::nullopt},
      {"BEGIN DBMS_OUTPUT.PUT_LINE('x'); END;", ErrorKind::syntax, "ORA-06550", std::nullopt},
      {"SELECT 1 FROM dual /*fail1555*/", ErrorKind::server, "ORA-01555", std::nullopt},
  };
  for (const auto& c : cases) {
    const core::Error e = map_oracle_error(failure(*conn, c.sql));
    EXPECT_EQ(e.kind, c.kind) << c.sql << ": " << e.message;
    EXPECT_EQ(e.code, c.code) << c.sql;
    EXPECT_EQ(e.position, c.position) << c.sql;
  }
  const core::Error missing =
      map_oracle_error(failure(*conn, "SELECT * FROM " + parent + "_missing"));
  // The message comes without its ORA- prefix, as the number is already in `code`.
  EXPECT_EQ(missing.message, "table or view does not exist");

  // This stays last because the fault drops the session; the status check below depends on that.
  const core::Error lost = map_oracle_error(failure(*conn, "SELECT 1 FROM dual /*lost*/"));
  EXPECT_EQ(lost.kind, ErrorKind::network);
  EXPECT_EQ(lost.code, "ORA-03113");
  EXPECT_FALSE(conn->server_status_normal());
}

// The width block is an extra PL/SQL call that measures columns with DBMS_SQL. It is tried for 101
// rows but not for 100, and a request for 0 rows still fetches 1 at a time.
TEST_F(OciClientTest, SizesFetchesWithTheWidthBlockOnlyAboveOneHundredRows) {
  auto conn = connect();
  ASSERT_TRUE(conn);
  const struct {
    std::uint32_t requested;
    bool block;
    // The space after the number matters: without it "fetch 1" would also be found in "fetch 100".
    std::string fetch;
  } cases[] = {{0, false, "fetch 1 "}, {100, false, "fetch 100 "}, {101, true, "fetch 100 "}};
  for (const auto& c : cases) {
    const std::size_t before = folder_->transcript().size();
    auto stmt = prepare_and_bind(*conn, "SELECT DUMMY FROM dual", {}, true, c.requested);
    ASSERT_TRUE(stmt);
    ASSERT_TRUE((*stmt)->execute());
    ASSERT_TRUE((*stmt)->fetch().value_or(false));
    const std::string log = folder_->transcript().substr(before);
    EXPECT_EQ(log.find("execute DECLARE c INTEGER := DBMS_SQL.OPEN_CURSOR") != std::string::npos,
              c.block)
        << c.requested;
    EXPECT_NE(log.find(c.fetch), std::string::npos) << c.requested << log;
  }
}

// Checks that the fake answers Oracle functions and paging clauses, which the other tests and the
// engine's own queries may then use.
TEST_F(OciClientTest, AnswersTheOracleFormsSqliteLacks) {
  auto conn = connect();
  ASSERT_TRUE(conn);
  auto row = query_first_text_row(
      *conn,
      "SELECT USER, NVL(NULL, 'a'), NVL2(1, 'y', 'n'), DECODE(2, 1, 'one', 2, 'two', "
      "'many'), TO_CHAR(5), SYS_CONTEXT('USERENV', 'CURRENT_SCHEMA'), SYSDATE FROM dual",
      {});
  ASSERT_TRUE(row) << row.error().message;
  ASSERT_TRUE(*row);
  const core::TextRow& r = **row;
  EXPECT_EQ(core::row_text(r, 0), "ZV");
  EXPECT_EQ(core::row_text(r, 1), "a");
  // NVL2 picks its second argument because 1 is not NULL; in the next check DECODE skips the pair
  // for 1 and takes the pair for 2.
  EXPECT_EQ(core::row_text(r, 2), "y");
  EXPECT_EQ(core::row_text(r, 3), "two");
  EXPECT_EQ(core::row_text(r, 4), "5");
  EXPECT_EQ(core::row_text(r, 5), "ZV");
  // The current time is unknown to the test, so only its shape is checked: "YYYY-MM-DD HH:MM:SS"
  // has 19 characters under the formats connect() sets.
  EXPECT_EQ(core::row_text(r, 6).size(), 19u);

  const std::string t = testing::unique_name("PAGE");
  run(*conn, "CREATE TABLE " + t + " (ID NUMBER)");
  for (int i = 1; i <= 5; ++i)
    run(*conn, "INSERT INTO ZV." + t + " VALUES (:1)", {std::to_string(i)});
  auto rows = query_text_rows(
      *conn, "SELECT ID FROM " + t + " ORDER BY ID OFFSET 1 ROWS FETCH NEXT 2 ROWS ONLY", {});
  ASSERT_TRUE(rows) << rows.error().message;
  // Of the IDs 1 to 5, OFFSET 1 skips the first and the next two are 2 and 3.
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(core::row_text((*rows)[0], 0), "2");
  rows = query_text_rows(*conn, "SELECT ID FROM " + t + " ORDER BY ID FETCH FIRST 1 ROW ONLY", {});
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 1u);

  run(*conn, "ALTER SESSION SET NLS_DATE_FORMAT = 'YYYY-MM-DD'");
  EXPECT_NE(folder_->transcript().find("alter session NLS_DATE_FORMAT = 'YYYY-MM-DD'"),
            std::string::npos);
}

// The FIXED table comes from kFolderJson, not from SQL. Its hex form gives the RAW bytes, null
// gives NULL, and "ab" repeated 3 times gives "ababab". The delay is played but not timed.
TEST_F(OciClientTest, ServesTheFixturesTablesAndPlaysItsDelays) {
  auto conn = connect();
  ASSERT_TRUE(conn);
  auto rows = query_text_rows(*conn, "SELECT ID, R, T FROM FIXED ORDER BY ID /*slow*/", {});
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0], (core::TextRow{"1", "0aff", "a"}));
  EXPECT_EQ((*rows)[1], (core::TextRow{"2", std::nullopt, "ababab"}));
}

// A database in a single-byte character set (Windows-1252): the AL32UTF8 form
// of its texts, which the client converts them into, is longer than their
// stored size.
class OciCharsetTest : public FakeFolderSuite<OciCharsetTest> {
 public:
  static constexpr const char* kFolderJson = R"J(, "charset": "WE8MSWIN1252",
                       "faults": [{"match": "/*narrow*/", "narrow": 2}])J";

 protected:
  // Every row of a query, its values read with `text_limit` as the editor's
  // pages (262144) or an export (none) read them; the column types in `types`.
  static std::vector<std::vector<Cell>> rows(Connection& conn, const std::string& sql,
                                             std::optional<std::uint64_t> text_limit,
                                             std::vector<std::string>* types = nullptr) {
    std::vector<std::vector<Cell>> out;
    // The row count 101 is above the 100-row threshold, so these reads also go through the width
    // block's path.
    auto stmt = prepare_and_bind(conn, sql, {}, true, 101);
    EXPECT_TRUE(stmt) << stmt.error().message;
    // As in connect(), a failure is recorded and the rows gathered so far are returned, so callers
    // compare the size before indexing.
    if (!stmt) return out;
    auto ran = (*stmt)->execute();
    EXPECT_TRUE(ran) << ran.error().message;
    if (!ran) return out;
    const auto& cols = (*stmt)->columns();
    if (types != nullptr)
      for (const auto& m : describe_columns(cols)) types->push_back(m.type_name);
    for (;;) {
      auto more = (*stmt)->fetch();
      EXPECT_TRUE(more) << more.error().message;
      if (!more || !*more) break;
      auto& row = out.emplace_back();
      for (std::size_t c = 0; c < cols.size(); ++c) {
        const auto type = column_type_of(cols[c]);
        // The binary limit follows the text limit: 32 bytes for a page, none for an export.
        const std::optional<std::uint64_t> head =
            text_limit ? std::optional<std::uint64_t>(32) : std::nullopt;
        row.push_back(read_cell((*stmt)->value(c, read_limit_for(*type, text_limit, head)), *type,
                                text_limit, head));
      }
    }
    return out;
  }

  // The expected cell for a shortened text: the kept part, with its truncated flag set.
  static Cell cut(std::string text) { return Cell(Cell::Text{std::move(text), true}); }
};

TEST_F(OciCharsetTest, TextsLongerOnceConvertedComeBackWhole) {
  auto conn = connect();
  ASSERT_TRUE(conn);
  const std::string t = testing::unique_name("GROWN");
  run(*conn, "CREATE TABLE " + t + " (ID NUMBER, V VARCHAR2(3), C CHAR(3 CHAR))");
  const struct {
    std::optional<std::string> stored;
    Cell read;
    Cell read_char;  // CHAR is blank-padded to its length
  } cases[] = {
      {"abc", Cell::text("abc"), Cell::text("abc")},  // ASCII: the same bytes
      {"éèà", Cell::text("éèà"), Cell::text("éèà")},  // 2 bytes a character once converted
      {"€™…", Cell::text("€™…"), Cell::text("€™…")},  // 3 bytes a character
      {std::nullopt, Cell::null(), Cell::null()},     // NULL
      {"aΩ", Cell::text("a¿"), Cell::text("a¿ ")},    // what the set lacks is stored as its ¿
  };
  // The index serves as ID and the query orders by it, so got[i] lines up with cases[i].
  for (std::size_t i = 0; i < std::size(cases); ++i)
    run(*conn, "INSERT INTO " + t + " VALUES (:1, :2, :3)",
        {std::to_string(i), cases[i].stored, cases[i].stored});
  // Three characters are three bytes here, however long their UTF-8.
  auto too_long =
      prepare_and_bind(*conn, "INSERT INTO " + t + " VALUES (9, 'éééé', NULL)", {}, false, 0);
  // Preparing succeeds; the length is checked when the statement runs, so the refusal is expected
  // from execute.
  ASSERT_TRUE(too_long);
  auto refused = (*too_long)->execute();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("(actual: 4, maximum: 3)"), std::string::npos)
      << refused.error().message;

  // All these texts are far below the limit, so a page and an export must read them alike.
  for (const std::optional<std::uint64_t> limit :
       {std::optional<std::uint64_t>(262144), std::optional<std::uint64_t>()}) {
    std::vector<std::string> types;
    const auto got =
        rows(*conn, "SELECT ID, V, C FROM " + t + " WHERE ID < 9 ORDER BY ID", limit, &types);
    // The types show the declared sizes, not the larger room the converted text needs.
    EXPECT_EQ(types, (std::vector<std::string>{"NUMBER", "VARCHAR2(3)", "CHAR(3)"}));
    ASSERT_EQ(got.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      EXPECT_EQ(got[i][1], cases[i].read) << i << ": " << core::to_json(got[i][1]);
      EXPECT_EQ(got[i][2], cases[i].read_char) << i << ": " << core::to_json(got[i][2]);
    }
  }
}

TEST_F(OciCharsetTest, AValueCutToItsBufferIsMarkedTruncated) {
  auto conn = connect();
  ASSERT_TRUE(conn);
  const std::string t = testing::unique_name("NARROW");
  run(*conn, "CREATE TABLE " + t + " (ID NUMBER, V VARCHAR2(20))");
  // Described as 2 characters, the column gets an 8-byte buffer.
  const struct {
    std::optional<std::string> stored;
    Cell read;
  } cases[] = {
      {"abcdefgh", Cell::text("abcdefgh")},  // exactly the buffer: whole, not marked
      {"abcdefghi", cut("abcdefgh")},        // one byte more
      {"ééééé", cut("éééé")},                // cut between characters
      {"€€€", cut("€€")},                    // cut inside a character: it goes
      {std::nullopt, Cell::null()},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    run(*conn, "INSERT INTO " + t + " VALUES (:1, :2)", {std::to_string(i), cases[i].stored});
  const std::size_t before = folder_->transcript().size();
  // The buffer holds 8 bytes. Nine ASCII letters lose one; five é are 10 bytes and keep four;
  // three € are 9 bytes, where 8 would end inside the third, so two remain. The limit of 262,144
  // is far off and plays no part.
  const auto got = rows(*conn, "SELECT ID, V FROM " + t + " /*narrow*/ ORDER BY ID", 262144);
  ASSERT_EQ(got.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(got[i][1], cases[i].read) << i << ": " << core::to_json(got[i][1]);
  // The transcript confirms that the client library did the cutting.
  EXPECT_NE(folder_->transcript().substr(before).find(" truncated"), std::string::npos);
}

// LONG and LONG RAW values larger than 64 KiB must be put together from more than a small buffer.
// They come back whole below the read limit and marked above it.
TEST_F(OciCharsetTest, LongValuesBeyondSixtyFourKibibytesComeBackWholeOrMarkedAtTheLimit) {
  auto conn = connect();
  ASSERT_TRUE(conn);
  const std::string t = testing::unique_name("LONGS");
  run(*conn, "CREATE TABLE " + t + " (ID NUMBER, L LONG)");
  const std::string t_raw = testing::unique_name("LONGRAWS");
  run(*conn, "CREATE TABLE " + t_raw + " (ID NUMBER, R LONG RAW)");
  std::string grown;  // 100,000 bytes stored, 200,000 once converted
  for (int i = 0; i < 100000; ++i) grown += "é";
  const std::string wide(300000, 'x');
  const std::optional<std::string> values[] = {"abc", grown, wide, std::nullopt};
  for (std::size_t i = 0; i < std::size(values); ++i)
    run(*conn, "INSERT INTO " + t + " VALUES (:1, :2)", {std::to_string(i), values[i]});
  // 100,000 times "0aff" is 400,000 hex digits, or 200,000 bytes of LONG RAW.
  std::string hex;
  for (int i = 0; i < 100000; ++i) hex += "0aff";
  run(*conn, "INSERT INTO " + t_raw + " VALUES (1, HEXTORAW(:1))", {hex});

  const std::string sql = "SELECT ID, L FROM " + t + " ORDER BY ID";
  const auto paged = rows(*conn, sql, 262144);
  ASSERT_EQ(paged.size(), 4u);
  EXPECT_EQ(paged[0][1], Cell::text("abc"));
  // Its 200,000 converted bytes are still under 262,144, so the page gets it whole; only the
  // 300,000-byte text in the next row is cut.
  EXPECT_EQ(paged[1][1], Cell::text(grown));
  EXPECT_EQ(paged[2][1], cut(wide.substr(0, 262144)));
  EXPECT_EQ(paged[3][1], Cell::null());
  const auto whole = rows(*conn, sql, std::nullopt);
  ASSERT_EQ(whole.size(), 4u);
  EXPECT_EQ(whole[1][1], Cell::text(grown));
  EXPECT_EQ(whole[2][1], Cell::text(wide));

  const auto raw = rows(*conn, "SELECT R FROM " + t_raw, 262144);
  ASSERT_EQ(raw.size(), 1u);
  // The head is 32 bytes, shown as 64 hex digits, and the length is still that of the full value.
  EXPECT_EQ(raw[0][0], (Cell::Binary{200000, hex.substr(0, 64)}));
}

}  // namespace
}  // namespace zv::engines::oracle
