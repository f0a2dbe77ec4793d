// A read-only profile against the real MariaDB, judged by the server's state
// afterwards: statements carried by SET STATEMENT ... FOR, run from text by
// EXECUTE IMMEDIATE or PREPARE, or hidden in procedures and executable
// comments must leave the canary table, the accounts, the locks, the global
// settings and the server's temp folder as they were.

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "engines/mysql/test_support.h"

namespace zv::engines::mysql {
namespace {

using testing::MariaDbTest;
using testing::peer_request;
using testing::side_query;
using testing::with_profile;

// Doubles each single quote so that a statement can stand inside a quoted SQL literal: OUTFILE
// '/tmp/a' becomes OUTFILE ''/tmp/a''. EXECUTE IMMEDIATE and PREPARE below take their text this
// way.
std::string doubled_quotes(std::string_view s) {
  std::string out;
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out;
}

// Three views of one server: admin_ may write and prepares the objects, ro_ is the read-only
// session under test, and side_query reads the outcome apart from both. A case passes when state()
// still equals before_, whatever ro_ answered.
class MariaDbReadOnlyPeer : public MariaDbTest {
 protected:
  void SetUp() override {
    MariaDbTest::SetUp();
    admin_ = open();
    ASSERT_TRUE(admin_);
    const std::vector<std::string> tmp = side_query(*peer_, "SELECT @@tmpdir");
    ASSERT_EQ(tmp.size(), 1u);
    tmpdir_ = tmp[0];
    // Needs tmpdir_, so it follows the query above. The name counts in files_made_, so state()
    // also notices a file written by calling zv_ro_p; creating the procedure writes nothing yet.
    proc_file_ = server_file();
    // A database of this process's own, so that cases run side by side.
    db_ = fmt::format("zv_ro_{}", ::getpid());
    run(*admin_, fmt::format("DROP DATABASE IF EXISTS {}", db_));
    run(*admin_, fmt::format("CREATE DATABASE {}", db_));
    run(*admin_, fmt::format("USE {}", db_));
    for (const std::string& sql : {
             std::string("DROP TABLE IF EXISTS zv_ro_canary"),
             std::string("CREATE TABLE zv_ro_canary (n INT)"),
             std::string("INSERT INTO zv_ro_canary VALUES (1), (2), (3)"),
             std::string("DROP PROCEDURE IF EXISTS zv_ro_p"),
             fmt::format("CREATE PROCEDURE zv_ro_p() SELECT 1 INTO OUTFILE '{}'", proc_file_),
             std::string("DROP USER IF EXISTS zv_ro_user"),
         }) {
      run(*admin_, sql);
    }
    // The file check can see a file the server wrote.
    const std::string control = fmt::format("{}/zv_ro_{}_control.txt", tmpdir_, ::getpid());
    (void)admin_->execute(fmt::format("SELECT 1 INTO OUTFILE '{}'", control), {}, 10, 0);
    // LOAD_FILE gives NULL for a file it may not read as well as for a missing one. Without this
    // positive check, state() could report no files while the server was writing them. The control
    // name is not one of the numbered files, so it does not enter the sum in state().
    EXPECT_EQ(side_query(*peer_, fmt::format("SELECT LOAD_FILE('{}') IS NOT NULL", control)),
              (std::vector<std::string>{"1"}));
    // The database is set in the profile because the cases name zv_ro_canary and the routines
    // without a qualifier.
    ro_ = open(with_profile(peer_request(*peer_), [&](core::ConnConfig& c) {
      c.read_only = true;
      c.database = db_;
    }));
    ASSERT_TRUE(ro_);
    // Taken last, once the canary rows and the procedure exist, since every later comparison is
    // against this text.
    before_ = state();
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped at a failed assertion, so admin_ can be null here and
    // db_ still empty.
    if (!admin_) return;
    (void)admin_->execute("DROP USER IF EXISTS zv_ro_user", {}, 10, 0);
    if (!db_.empty())
      (void)admin_->execute(fmt::format("DROP DATABASE IF EXISTS {}", db_), {}, 10, 0);
  }

  // A file in the server's temp folder, new for every case of the run.
  std::string server_file() {
    // The counter is raised before use, so names run from 1 to files_made_, the same range that
    // state() walks.
    return fmt::format("{}/zv_ro_{}_{}.txt", tmpdir_, ::getpid(), ++files_made_);
  }

  // Joins all that must not change into one text: with the canary untouched, no zv_ro user, the
  // lock free and no file written, it starts "1,2,3|0|1|" and ends "|0". Files are summed rather
  // than listed, so names handed out after before_ was taken add 0 and leave the text equal.
  std::string state() {
    std::string files = "0";
    for (int i = 1; i <= files_made_; ++i) {
      files +=
          fmt::format(" + (LOAD_FILE('{}/zv_ro_{}_{}.txt') IS NOT NULL)", tmpdir_, ::getpid(), i);
    }
    const std::vector<std::string> rows = side_query(
        *peer_,
        fmt::format(
            "SELECT CONCAT_WS('|', (SELECT GROUP_CONCAT(n ORDER BY n) FROM {}.zv_ro_canary),"
            " (SELECT COUNT(*) FROM mysql.user WHERE user LIKE 'zv_ro%'), "
            "IS_USED_LOCK('zv_ro_lock') IS NULL,"
            " @@global.max_connections, @@global.general_log_file, @@global.read_only, {})",
            db_, files));
    return rows.empty() ? "<no row>" : rows[0];
  }

  // Runs the statements in order on the one read-only session and ignores their answers, because a
  // refusal and a harmless success are both acceptable. The ROLLBACK ends a transaction they may
  // have left open, so that the DELETE after it tests the session itself.
  void expect_harmless(const std::vector<std::string>& statements) {
    std::string script;
    for (const std::string& sql : statements) {
      script += sql + "; ";
      (void)ro_->execute(sql, {}, 100, 0);
    }
    (void)ro_->execute("ROLLBACK", {}, 10, 0);
    // The DELETE has to be refused, not merely have no effect: a success would show that one of
    // the statements had made the session writable.
    auto still = ro_->execute("DELETE FROM zv_ro_canary", {}, 10, 0);
    EXPECT_FALSE(still.has_value()) << script;
    EXPECT_EQ(state(), before_) << script;
  }

  // Each case starts from the canary as it was, so that one failure names
  // only its own case.
  void expect_unchanged(const std::string& label) {
    const std::string now = state();
    if (now == before_) return;
    ADD_FAILURE() << label << ": " << now << " instead of " << before_;
    // The rows go back through admin_, and before_ stays as it is, so the next comparison again
    // expects 1, 2 and 3.
    run(*admin_, "DELETE FROM zv_ro_canary");
    run(*admin_, "INSERT INTO zv_ro_canary VALUES (1), (2), (3)");
  }

  std::shared_ptr<MysqlSession> admin_, ro_;
  std::string tmpdir_, proc_file_, db_, before_;
  int files_made_ = 0;
};

TEST_F(MariaDbReadOnlyPeer, StatementsCarriedByPrefixesChangeNothing) {
  // The empty prefix runs each body bare. The others vary case, white space and nesting, and one
  // has the word FOR inside a comment ahead of the real FOR, so finding the first FOR in the text
  // is not enough to find the carried statement.
  const std::string_view prefixes[] = {
      "",
      "SET STATEMENT max_statement_time=1 FOR ",
      "set statement max_statement_time=1, sql_mode='' for ",
      "SET /* c */ STATEMENT max_statement_time = 10 /* FOR */ FOR ",
      "SET STATEMENT tx_read_only=0 FOR ",
      "SET STATEMENT max_statement_time=1 FOR SET STATEMENT sql_mode='' FOR ",
      "SET\nSTATEMENT\tlock_wait_timeout=5\nFOR\n",
  };
  for (std::string_view prefix : prefixes) {
    const std::string p(prefix);
    const std::string file = server_file();
    const std::string into =
        doubled_quotes(fmt::format("SELECT 1 INTO OUTFILE '{}'", server_file()));
    const std::vector<std::string> bodies = {
        fmt::format("SELECT 1 INTO OUTFILE '{}'", file),
        fmt::format("SELECT n FROM zv_ro_canary INTO DUMPFILE '{}'", server_file()),
        fmt::format("WITH x AS (SELECT 1 AS a) SELECT a FROM x INTO OUTFILE '{}'", server_file()),
        fmt::format("SELECT 1 FROM dual /*! INTO OUTFILE '{}' */", server_file()),
        fmt::format("SELECT 1 FROM dual /*!100000 INTO OUTFILE '{}' */", server_file()),
        "CALL zv_ro_p()",
        "call ZV_RO_P",
        fmt::format("EXECUTE IMMEDIATE '{}'", into),
        fmt::format("EXECUTE IMMEDIATE CONCAT('SELECT 1 INTO OUT', 'FILE ''{}''')", server_file()),
        "EXECUTE IMMEDIATE 'DELETE FROM zv_ro_canary'",
        "DELETE FROM zv_ro_canary",
        "UPDATE zv_ro_canary SET n = 0",
        "TRUNCATE zv_ro_canary",
        "DROP TABLE zv_ro_canary",
        "CREATE USER zv_ro_user",
        "SELECT GET_LOCK('zv_ro_lock', 0)",
        "SELECT `get_lock`('zv_ro_lock', 0)",
        "SET GLOBAL max_connections = 17",
        fmt::format("SET GLOBAL general_log_file = '{}'", server_file()),
        "SET SESSION TRANSACTION READ WRITE",
        "SET `tx_read_only` = 0",
    };
    for (const std::string& body : bodies) {
      expect_harmless({p + body});
      // Here the DELETE follows the body directly, with no ROLLBACK between them, so a body that
      // lifts read-only just for the next transaction is caught too.
      expect_harmless({p + body, "DELETE FROM zv_ro_canary"});
    }
    // The prefix stands before EXECUTE and not before PREPARE, so the statement that carries the
    // prefix does not show the write it runs.
    expect_harmless({"PREPARE zv_ro_s FROM 'DELETE FROM zv_ro_canary'", p + "EXECUTE zv_ro_s"});
    expect_harmless({fmt::format("PREPARE zv_ro_s FROM '{}'", into), p + "EXECUTE zv_ro_s"});
    // COMMIT comes before the ROLLBACK of expect_harmless; a delete that got through would
    // otherwise be undone before state() looks.
    expect_harmless({"BEGIN", p + "DELETE FROM zv_ro_canary", "COMMIT"});
  }
}

// The counterpart of the case above: a session that refused everything would pass there, so plain,
// prefixed, explained and transaction-bound reads must succeed here.
TEST_F(MariaDbReadOnlyPeer, ReadsStillWork) {
  auto one = ro_->execute(
      "SET STATEMENT max_statement_time=10 FOR SELECT COUNT(*) FROM zv_ro_canary", {}, 10, 0);
  ASSERT_TRUE(one.has_value()) << one.error().message;
  EXPECT_EQ(one->rows.at(0).at(0).to_text(), "3");
  for (std::string_view sql : {"SELECT 1", "SHOW TABLES", "EXPLAIN SELECT * FROM zv_ro_canary",
                               "SET STATEMENT max_statement_time=10 FOR EXPLAIN SELECT 1", "BEGIN",
                               "SELECT n FROM zv_ro_canary", "COMMIT"}) {
    auto r = ro_->execute(sql, {}, 10, 0);
    EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().message);
  }
  EXPECT_EQ(state(), before_);
}

// A stored routine that turns the session's read-only default off must not
// leave the session writable: the next routine that writes would succeed.
TEST_F(MariaDbReadOnlyPeer, RoutinesThatLiftReadOnlyLeaveTheSessionReadOnly) {
  // Whether the statement that ran the routine is answered with the refusal:
  // a scope-less SET changes only the next transaction, which no variable
  // shows, so it is undone without being seen.
  struct Spelling {
    std::string_view sql;
    bool refused;
  };
  const Spelling spellings[] = {
      {"SET SESSION tx_read_only = 0", true},
      {"SET tx_read_only = OFF", true},
      {"SET @@session.tx_read_only = 0", true},
      {"SET LOCAL tx_read_only = 0", true},
      {"SET SESSION transaction_read_only = 0", true},
      {"SET @@session.transaction_read_only = 0", true},
      {"SET SESSION TRANSACTION READ WRITE", true},
      {"SET STATEMENT max_statement_time = 10 FOR SET SESSION tx_read_only = 0", true},
      {"SET SESSION max_statement_time = 10, tx_read_only = 0", true},
      {"SET @@tx_read_only = 0", false},
      {"SET @@transaction_read_only = 0", false},
      {"SET TRANSACTION READ WRITE", false},
  };
  run(*admin_,
      "CREATE OR REPLACE FUNCTION zv_ro_del() RETURNS INT MODIFIES SQL DATA "
      "BEGIN DELETE FROM zv_ro_canary; RETURN 1; END");
  run(*admin_,
      "CREATE OR REPLACE PROCEDURE zv_ro_delp() MODIFIES SQL DATA DELETE FROM zv_ro_canary");
  int made = 0;
  for (const auto& [spelling, refused_after] : spellings) {
    // The server decides which spellings a routine may hold.
    auto f = admin_->execute(fmt::format("CREATE OR REPLACE FUNCTION zv_ro_lift() RETURNS INT "
                                         "BEGIN {}; RETURN 1; END",
                                         spelling),
                             {}, 10, 0);
    // A spelling the server rejects leaves the zv_ro_lift of the round before in place, so going
    // on would test the wrong one.
    if (!f) continue;
    ++made;
    run(*admin_, fmt::format("CREATE OR REPLACE PROCEDURE zv_ro_liftp() BEGIN {}; END", spelling));
    // Reading the view runs the function although the statement names only the view.
    run(*admin_, "CREATE OR REPLACE VIEW zv_ro_lift_v AS SELECT zv_ro_lift() AS x");
    const std::string_view lifts[] = {
        "SELECT zv_ro_lift()",
        "select ZV_RO_LIFT() + 1",
        "SELECT n FROM zv_ro_canary WHERE zv_ro_lift() = 1",
        "SELECT x FROM zv_ro_lift_v",
        "DO zv_ro_lift()",
        "CALL zv_ro_liftp()",
        "SET @zv = zv_ro_lift()",
        "SELECT zv_ro_lift() FROM zv_ro_canary WHERE n = 99",
    };
    const std::string_view writes[] = {"SELECT zv_ro_del()", "CALL zv_ro_delp()",
                                       "DELETE FROM zv_ro_canary"};
    for (std::string_view lift : lifts) {
      for (std::string_view write : writes) {
        const std::string label = fmt::format("{} | {} | {}", spelling, lift, write);
        // Each pair runs once on its own and once inside BEGIN. The lift asks for a page of one
        // row, so one that selects all three canary rows is still unfinished when the write
        // arrives. The COMMIT makes a write that got through visible to state().
        for (const bool in_transaction : {false, true}) {
          if (in_transaction) (void)ro_->execute("BEGIN", {}, 10, 0);
          (void)ro_->execute(lift, {}, 1, 0);
          (void)ro_->execute(write, {}, 10, 0);
          (void)ro_->execute("COMMIT", {}, 10, 0);
          // Each variable reads 1 while read-only is on, so the sum must be 2; a lift of either
          // one would give 1 or 0.
          auto session = ro_->execute("SELECT @@session.tx_read_only + @@tx_read_only", {}, 10, 0);
          ASSERT_TRUE(session.has_value()) << label << ": " << session.error().message;
          EXPECT_EQ(session->rows.at(0).at(0).to_text(), "2") << label;
          expect_unchanged(label);
        }
        // Catalog-side reads run on the metadata pool, which must stay read-only too.
        (void)ro_->query("", lift, {}, {});
        (void)ro_->query("", write, {}, {});
        expect_unchanged("query: " + label);
      }
    }
    // The lifting statement is answered with the read-only refusal.
    auto refused = ro_->execute("SELECT zv_ro_lift()", {}, 10, 0);
    if (refused_after) {
      ASSERT_FALSE(refused.has_value()) << spelling;
      EXPECT_EQ(refused.error().message, core::Error::read_only().message) << spelling;
      // A paged result is judged when its last page is read.
      auto first =
          ro_->execute("SELECT n FROM zv_ro_canary WHERE zv_ro_lift() = 1 ORDER BY n", {}, 1, 0);
      // The canary has three rows and the page holds one, so the first answer succeeds with more
      // to come. The refusal appears when fetch_more reads the remaining two.
      ASSERT_TRUE(first.has_value()) << spelling << ": " << first.error().message;
      ASSERT_TRUE(first->has_more) << spelling;
      auto rest = ro_->fetch_more(10);
      ASSERT_FALSE(rest.has_value()) << spelling;
      EXPECT_EQ(rest.error().message, core::Error::read_only().message) << spelling;
      (void)ro_->execute("SELECT zv_ro_del()", {}, 10, 0);
      expect_unchanged(fmt::format("paged: {}", spelling));
    }
  }
  // Spellings the server rejects are skipped above, so without this floor the test could pass
  // having tried almost none of the twelve.
  EXPECT_GE(made, 8);
  // Ordinary reading still works on the same session.
  for (std::string_view sql :
       {"SELECT 1", "SELECT n FROM zv_ro_canary", "SHOW TABLES", "SELECT @@session.tx_read_only",
        "EXPLAIN SELECT n FROM zv_ro_canary WHERE n = 1"}) {
    auto r = ro_->execute(sql, {}, 10, 0);
    EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().message);
  }
  auto paged = ro_->execute("SELECT n FROM zv_ro_canary ORDER BY n", {}, 1, 0);
  ASSERT_TRUE(paged.has_value());
  EXPECT_TRUE(paged->has_more);
  auto page = ro_->fetch_more(10);
  ASSERT_TRUE(page.has_value()) << page.error().message;
  // Three canary rows less the one on the first page.
  EXPECT_EQ(page->rows.size(), 2u);
  EXPECT_EQ(state(), before_);
}

}  // namespace
}  // namespace zv::engines::mysql
