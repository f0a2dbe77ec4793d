/*
 * Checks plans at two levels. The OraclePlanTree tests feed hand-made rows to the pure functions
 * and need no connection. The ExplainTest ones go through a whole session on a fake client
 * library, then compare the answer with the library's transcript and with what the tables hold
 * afterwards. Much of their concern is what an explain leaves behind: plan rows, the user's
 * pending changes and the session's statistics level.
 */
#include "engines/oracle/explain.h"

#include <atomic>
#include <cctype>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/profile/conn_config.h"
#include "engines/oracle/adapter.h"
#include "engines/oracle/test_support.h"

namespace zv::engines::oracle {
namespace {

using core::ErrorKind;
using ::testing::HasSubstr;

// Gives all 11 columns that node_of reads by position; those from options on are null, so a test
// sets just the ones it is about.
core::TextRow plan_row(std::optional<std::string> id, std::optional<std::string> parent,
                       std::string operation) {
  return {std::move(id), std::move(parent), std::move(operation), std::nullopt,
          std::nullopt,  std::nullopt,      std::nullopt,         std::nullopt,
          std::nullopt,  std::nullopt,      std::nullopt};
}

// Rows 2 and 3 both name row 1, so their order shows that building from the back still yields
// children in id order.
TEST(OraclePlanTree, BuildsChildrenInIdOrderAndCutsAtAnOrphan) {
  auto tree =
      plan_tree({plan_row("0", std::nullopt, "SELECT STATEMENT"), plan_row("1", "0", "HASH JOIN"),
                 plan_row("2", "1", "TABLE ACCESS"), plan_row("3", "1", "INDEX")});
  ASSERT_TRUE(tree) << tree.error().message;
  EXPECT_EQ(tree->label, "SELECT STATEMENT");
  ASSERT_EQ(tree->children.size(), 1u);
  const auto& join = tree->children[0];
  EXPECT_EQ(join.label, "HASH JOIN");
  ASSERT_EQ(join.children.size(), 2u);
  EXPECT_EQ(join.children[0].label, "TABLE ACCESS");
  EXPECT_EQ(join.children[1].label, "INDEX");

  // Row 2 names no row before it: the tree ends there and row 1 is the root,
  // with the row attached to it before the cut.
  auto cut = plan_tree({plan_row("0", std::nullopt, "SELECT STATEMENT"), plan_row("1", "0", "SORT"),
                        plan_row("2", "7", "ORPHAN"), plan_row("3", "1", "LOST")});
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->label, "SORT");
  ASSERT_EQ(cut->children.size(), 1u);
  EXPECT_EQ(cut->children[0].label, "LOST");

  auto none = plan_tree({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, ErrorKind::internal);
  EXPECT_EQ(none.error().message, "the server returned no plan");
}

TEST(OraclePlanTree, FillsANodeFromItsRow) {
  core::TextRow full = {"0", std::nullopt, "TABLE ACCESS", "FULL",     "HR",       "EMP",
                        "3", "14",         "532",          "\"ID\"=1", "\"SAL\">2"};
  // A single row never enters the linking loop, so its missing parent does not count as an
  // orphan's.
  auto node = plan_tree({full});
  ASSERT_TRUE(node);
  EXPECT_EQ(node->label, "TABLE ACCESS FULL");
  EXPECT_EQ(node->detail, "HR.EMP");
  EXPECT_EQ(node->cost, 3.0);
  EXPECT_EQ(node->rows, 14.0);
  using Props = std::vector<std::pair<std::string, std::string>>;
  // The order is part of the expectation: Bytes comes last although its column stands before the
  // two predicates.
  EXPECT_EQ(node->props,
            (Props{{"Access", "\"ID\"=1"}, {"Filter", "\"SAL\">2"}, {"Bytes", "532"}}));

  core::TextRow bare = plan_row("0", std::nullopt, "INDEX");
  // A name without an owner is shown alone, with no dot in front.
  bare[5] = "EMP_PK";
  bare[6] = "n/a";
  node = plan_tree({bare});
  ASSERT_TRUE(node);
  EXPECT_EQ(node->detail, "EMP_PK");
  EXPECT_FALSE(node->cost);
  EXPECT_TRUE(node->props.empty());
}

TEST(OraclePlanTree, NamesEachExplainByTheClock) {
  using namespace std::chrono;
  const system_clock::time_point t{nanoseconds(1'766'000'123'456'789'123LL)};
  // The last two digits, 23, become 00, and the remainder by 10^12 drops the leading 1'766'000,
  // which leaves 123'456'789'100.
  EXPECT_EQ(explain_statement_id(t), "ZV123456789100");
  EXPECT_EQ(explain_statement_id(system_clock::time_point{nanoseconds(-5)}), "ZV0");
  EXPECT_TRUE(analyzable("WITH n AS (SELECT 1 x FROM dual) SELECT x FROM n"));
  EXPECT_FALSE(analyzable("UPDATE t SET a = 1"));
  EXPECT_FALSE(analyzable("BEGIN NULL; END;"));
}

std::string upper(std::string s) {
  // toupper is undefined for negative values other than EOF, which a plain char can hold, hence
  // the cast to unsigned char.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Each test gets its own fake folder, client and session from SetUp. A test that needs another
// server setup calls open again, which closes the first session and replaces all three.
class ExplainTest : public ::testing::Test {
 protected:
  // `extra` is pasted behind the faults entry, so it must bring its own leading comma, as in `,
  // "plan_table": false`. The fault itself holds a statement that contains the hold comment until
  // it is stopped.
  void open(const std::string& extra = "") {
    if (session_) (void)session_->close();
    session_.reset();
    folder_ =
        testing::make_fake_folder(R"(, "faults": [{"match": "/*hold*/", "hold": true}])" + extra);
    client_ = testing::fake_client(*folder_);
    ASSERT_TRUE(client_);
    auto adapter =
        make_adapter([this]() -> core::Result<std::shared_ptr<Client>> { return client_; });
    core::ConnectionRequest r = testing::fake_request(*folder_);
    auto s = adapter->connect(r);
    ASSERT_TRUE(s) << s.error().message;
    session_ = *s;
  }
  void SetUp() override { open(); }

  // A failed ASSERT leaves only this helper, and the calling test goes on to its next line.
  void run(const std::string& sql) {
    auto r = session_->execute(sql, {}, 100, 0);
    ASSERT_TRUE(r) << sql << ": " << r.error().message;
  }
  // Reads through query(), which does not see what the user's open transaction has pending;
  // execute() does. A failed query returns 0 but is also recorded as a failure, so a test that
  // expects 0 rows cannot pass by it.
  std::size_t rows_of(const std::string& sql) {
    auto r = session_->query("", sql, {}, core::CellLimits{});
    EXPECT_TRUE(r) << r.error().message;
    return r ? r->rows.size() : 0;
  }
  // Takes the text from the last mark to the end of its line, or "" if the level was never set.
  // Without a final newline the length comes out huge and substr cuts it at the end of the log.
  std::string last_level() const {
    const std::string log = folder_->transcript();
    const std::string mark = "alter session STATISTICS_LEVEL = ";
    const auto p = log.rfind(mark);
    if (p == std::string::npos) return "";
    return log.substr(p + mark.size(), log.find('\n', p) - p - mark.size());
  }
  // Makes an employee table with 10 rows and a department table with an index.
  void make_tables() {
    // Upper case: the server names its objects so.
    emp_ = upper(testing::unique_name("EMP"));
    dept_ = upper(testing::unique_name("DEPT"));
    run("CREATE TABLE " + dept_ + " (ID NUMBER, NAME VARCHAR2(20))");
    run("CREATE INDEX " + dept_ + "_ID ON " + dept_ + " (ID)");
    run("CREATE TABLE " + emp_ + " (ID NUMBER, DEPT NUMBER, NAME VARCHAR2(20))");
    // IDs run from 1 to 10 and departments are 0, 1 and 2. The department table stays empty, as
    // plans need only its name and index.
    for (int i = 1; i <= 10; ++i)
      run("INSERT INTO " + emp_ + " VALUES (" + std::to_string(i) + ", " + std::to_string(i % 3) +
          ", 'e')");
  }

  // Members are destroyed in reverse order, so the session goes before the client and the client
  // before its folder.
  std::unique_ptr<testing::FakeOciFolder> folder_;
  std::shared_ptr<Client> client_;
  std::shared_ptr<core::Session> session_;
  std::string emp_, dept_;
};

TEST_F(ExplainTest, AJoinsPlanNamesItsTablesAndLeavesNoPlanRows) {
  make_tables();
  // The statement keeps its semicolon and its :1 gets no value: EXPLAIN PLAN does not run the
  // query and needs no bind.
  const std::string join = "SELECT e.NAME, d.NAME FROM " + emp_ + " e JOIN " + dept_ +
                           " d ON d.ID = e.DEPT WHERE e.ID > :1 ORDER BY d.NAME;";
  auto plan = session_->explain(join, {}, false, 0);
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_FALSE(plan->analyzed);
  ASSERT_TRUE(plan->plan);
  EXPECT_EQ(plan->plan->label, "SELECT STATEMENT");
  std::vector<std::string> details;
  // A std::function, because the lambda calls itself by name to go down the tree.
  std::function<void(const core::PlanNode&)> walk = [&](const core::PlanNode& n) {
    if (n.detail) details.push_back(*n.detail);
    for (const auto& c : n.children) walk(c);
  };
  walk(*plan->plan);
  EXPECT_THAT(details, ::testing::Contains("ZV." + emp_));
  EXPECT_THAT(details, ::testing::Contains("ZV." + dept_ + "_ID"));
  EXPECT_THAT(plan->raw, HasSubstr("Plan hash value: "));
  EXPECT_THAT(plan->raw, HasSubstr("| Id"));
  EXPECT_THAT(plan->raw, HasSubstr(emp_));

  // An open result stays open across an explain, and a long timeout is kept as it is.
  auto first = session_->execute("SELECT ID FROM " + emp_ + " ORDER BY ID", {}, 5, 0);
  ASSERT_TRUE(first) << first.error().message;
  // Five of the ten rows are still unread here, and the explain below must not disturb them.
  ASSERT_TRUE(first->has_more);
  auto again = session_->explain("SELECT ID FROM " + emp_, {}, false, 100000);
  ASSERT_TRUE(again) << again.error().message;
  auto rest = session_->fetch_more(5);
  ASSERT_TRUE(rest) << rest.error().message;
  EXPECT_EQ(rest->rows.size(), 5u);
  const std::string log = folder_->transcript();
  std::vector<std::string> ids;
  // Only EXPLAIN PLAN writes the id into its text in this form; the later reads and the delete
  // bind it as :1. So each explain adds one entry, two in all.
  for (auto p = log.find("STATEMENT_ID = 'ZV"); p != std::string::npos;
       p = log.find("STATEMENT_ID = 'ZV", p + 1)) {
    const auto b = p + std::string("STATEMENT_ID = '").size();
    ids.push_back(log.substr(b, log.find('\'', b) - b));
  }
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_TRUE(ids[0].ends_with("00"));
  EXPECT_EQ(rows_of("SELECT ID FROM plan_table"), 0u);
}

TEST_F(ExplainTest, AMissingPlanTableIsTheServersErrorAndNothingIsRemoved) {
  open(R"(, "plan_table": false)");
  auto plan = session_->explain("SELECT DUMMY FROM dual", {}, false, 0);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().code, "ORA-00942");
  const std::string log = folder_->transcript();
  EXPECT_THAT(log, HasSubstr("execute EXPLAIN PLAN SET STATEMENT_ID"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("DELETE FROM plan_table")));
  // Searches only from the EXPLAIN on, so a commit made earlier, while the session was set up,
  // does not count.
  EXPECT_THAT(log.substr(log.find("execute EXPLAIN PLAN")), ::testing::Not(HasSubstr("commit")));
}

// Runs both kinds of explain between the user's insert and ROLLBACK. A commit by either would make
// row 11 visible to rows_of, and a full rollback would lose it for execute.
TEST_F(ExplainTest, InsideTheUsersTransactionItsChangesStayPendingAndUnsaved) {
  make_tables();
  run("SET TRANSACTION READ WRITE");
  run("INSERT INTO " + emp_ + " VALUES (11, 1, 'pending')");
  auto plan = session_->explain("SELECT ID FROM " + emp_, {}, false, 0);
  ASSERT_TRUE(plan) << plan.error().message;
  auto measured = session_->explain("SELECT ID FROM " + emp_, {}, true, 0);
  ASSERT_TRUE(measured) << measured.error().message;
  // Still there for the user, and not saved for anyone else.
  auto mine = session_->execute("SELECT ID FROM " + emp_ + " WHERE ID = 11", {}, 10, 0);
  ASSERT_TRUE(mine) << mine.error().message;
  EXPECT_EQ(mine->rows.size(), 1u);
  EXPECT_EQ(rows_of("SELECT ID FROM " + emp_ + " WHERE ID = 11"), 0u);
  run("ROLLBACK");
  // The ten rows were inserted before SET TRANSACTION, so the ROLLBACK takes back only row 11.
  EXPECT_EQ(rows_of("SELECT ID FROM " + emp_), 10u);
  EXPECT_EQ(rows_of("SELECT ID FROM plan_table"), 0u);
}

// Explains inside a transaction depend on this behaviour of savepoints, so it is tested on its own
// with plain statements.
TEST_F(ExplainTest, ASavepointUndoesOnlyWhatCameAfterIt) {
  const std::string t = upper(testing::unique_name("SP"));
  run("CREATE TABLE " + t + " (ID NUMBER)");
  run("SET TRANSACTION READ WRITE");
  run("INSERT INTO " + t + " VALUES (1)");
  run("SAVEPOINT before_two");
  run("INSERT INTO " + t + " VALUES (2)");
  run("ROLLBACK TO SAVEPOINT before_two");
  // The refused rollback must leave the transaction as it was: the COMMIT that follows still saves
  // row 1.
  auto unknown = session_->execute("ROLLBACK TO SAVEPOINT never_set", {}, 10, 0);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, "ORA-01086");
  run("COMMIT");
  auto rows = session_->execute("SELECT ID FROM " + t, {}, 10, 0);
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->rows.size(), 1u);
  EXPECT_EQ(rows->rows[0][0], core::Cell::number("1"));
}

TEST_F(ExplainTest, AnalysisMeasuresAQueryAndRefusesChanges) {
  make_tables();
  auto measured = session_->explain("SELECT ID, NAME FROM " + emp_, {}, true, 0);
  ASSERT_TRUE(measured) << measured.error().message;
  EXPECT_TRUE(measured->analyzed);
  EXPECT_FALSE(measured->plan);
  ASSERT_TRUE(measured->execution_ms);
  EXPECT_GT(*measured->execution_ms, 0.0);
  EXPECT_THAT(measured->raw, HasSubstr("A-Rows"));
  // The 10 in the root's line is the count of rows really returned, so it shows that the analysis
  // fetched the result to its end.
  EXPECT_THAT(measured->raw, ::testing::ContainsRegex("SELECT STATEMENT .*\\| +10 \\|\n"));
  EXPECT_EQ(last_level(), "TYPICAL");

  // The refusal has to come before anything is executed, so the transcript must not show the
  // UPDATE at all.
  auto update = session_->explain("UPDATE " + emp_ + " SET NAME = 'x'", {}, true, 0);
  ASSERT_FALSE(update);
  EXPECT_EQ(update.error().kind, ErrorKind::invalid_input);
  EXPECT_THAT(folder_->transcript(), ::testing::Not(HasSubstr("execute UPDATE")));
  EXPECT_EQ(rows_of("SELECT ID FROM " + emp_ + " WHERE NAME = 'x'"), 0u);
}

// Stops the measured query in two ways. Each time the level must be back at TYPICAL, although the
// query failed and no report was read.
TEST_F(ExplainTest, AHeldAnalysisStopsAtItsTimeoutOrAtCancel) {
  auto timed = session_->explain("SELECT DUMMY FROM dual /*hold*/ WHERE 1 = 1", {}, true, 1);
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().kind, ErrorKind::timeout);
  EXPECT_EQ(timed.error().message, "The statement ran longer than 1 s and was stopped.");
  EXPECT_EQ(last_level(), "TYPICAL");

  std::atomic<bool> finished{false};
  std::optional<core::Error> held;
  std::thread runner([&] {
    auto r = session_->explain("SELECT DUMMY FROM dual /*hold*/ WHERE 1 = 1", {}, true, 60);
    if (!r) held = r.error();
    finished = true;
  });
  // Cancels again and again, since one sent before the statement is running may find nothing to
  // stop. With a single early cancel the query could stay held until its 60 s are over.
  while (!finished) {
    EXPECT_TRUE(session_->cancel());
    std::this_thread::yield();
  }
  // `held` is a plain optional written by the other thread, so it may be read only after the join.
  runner.join();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->kind, ErrorKind::cancelled);
  EXPECT_EQ(last_level(), "TYPICAL");
}

}  // namespace
}  // namespace zv::engines::oracle
