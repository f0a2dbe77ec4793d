// Plans from the MariaDB peer through the query connection.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "engines/mysql/test_support.h"
#include "testing/matchers.h"

namespace zv::engines::mysql::testing {
namespace {

using core::ErrorKind;
using ::testing::HasSubstr;

// Adds nothing to the base fixture; the separate name only groups these tests.
class MysqlExplainPeer : public MariaDbTest {};

TEST_F(MysqlExplainPeer, JsonPlansBecomeTrees) {
  auto s = open();
  ASSERT_TRUE(s);
  // The seq_1_to_N tables come from MariaDB's Sequence engine, so no table has to be created. The
  // two trailing semicolons must not break the statement once it is wrapped for the plan.
  auto plan = s->explain("SELECT seq FROM seq_1_to_10 WHERE seq > 3;;", {}, false, 0);
  ASSERT_TRUE(plan) << plan.error().message;
  ASSERT_TRUE(plan->plan);
  EXPECT_FALSE(plan->analyzed);
  EXPECT_FALSE(plan->plan->children.empty() && plan->plan->props.empty());
  auto measured =
      s->explain("SELECT COUNT(*) FROM seq_1_to_1000 WHERE seq % ? = 0", {"7"}, true, 5);
  ASSERT_TRUE(measured) << measured.error().message;
  ASSERT_TRUE(measured->plan);
  EXPECT_TRUE(measured->analyzed);
  // r_loops is a measured figure that MariaDB writes only when the statement really ran, which
  // tells this plan from an estimate.
  EXPECT_THAT(measured->raw, HasSubstr("r_loops"));
  (void)s->close();
}

TEST_F(MysqlExplainPeer, APlanLargerThanAPageCellParses) {
  auto s = open();
  ASSERT_TRUE(s);
  // The condition, literal included, is written into the plan.
  const std::string literal(300'000, 'x');
  auto plan =
      s->explain(fmt::format("SELECT seq FROM seq_1_to_10 WHERE CONCAT('', seq) <> '{}'", literal),
                 {}, false, 0);
  ASSERT_TRUE(plan) << plan.error().message;
  // The raw text must exceed 256 KiB (262,144 bytes). The 300,000-character literal alone is
  // longer than that, so a plan cut at this size would fail here.
  EXPECT_GT(plan->raw.size(), 262'144u);
  EXPECT_TRUE(plan->plan);
  (void)s->close();
}

// Covers three ways to measure a DELETE: on a read-only profile, inside the user's transaction and
// outside any. The table's two committed rows must survive each of them.
TEST_F(MysqlExplainPeer, AnalyseNeverKeepsAWrite) {
  auto w = open();
  ASSERT_TRUE(w);
  run(*w, "DROP TABLE IF EXISTS zv_test_explain");
  run(*w, "CREATE TABLE zv_test_explain (a INT) ENGINE=InnoDB");
  run(*w, "INSERT INTO zv_test_explain VALUES (1), (2)");

  auto ro =
      open(with_profile(peer_request(*peer_), [](core::ConnConfig& c) { c.read_only = true; }));
  ASSERT_TRUE(ro);
  auto refused = ro->explain("DELETE FROM zv_test_explain", {}, true, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::permission) << refused.error().message;
  (void)ro->close();

  // Inside the user's own transaction: under a savepoint, rolled back, the
  // transaction still open with its own change.
  run(*w, "START TRANSACTION");
  // This third row is left uncommitted so that the count below can tell the outcomes apart.
  run(*w, "INSERT INTO zv_test_explain VALUES (3)");
  auto measured = w->explain("DELETE FROM zv_test_explain", {}, true, 0);
  ASSERT_TRUE(measured) << measured.error().message;
  // 3 is the only good answer: 0 would mean that the DELETE was kept, 2 that the whole transaction
  // was rolled back with it.
  EXPECT_EQ(run(*w, "SELECT COUNT(*) FROM zv_test_explain").rows[0][0], core::Cell::number("3"));
  run(*w, "ROLLBACK");
  // Read over a separate connection: had the measurement committed the transaction, the ROLLBACK
  // would have come too late and 3 rows would remain.
  EXPECT_EQ(side_query(*peer_, "SELECT COUNT(*) FROM zv_test_explain"),
            (std::vector<std::string>{"2"}));
  // Outside one: in a read-only transaction of its own, which the server
  // keeps from writing.
  EXPECT_FALSE(w->explain("DELETE FROM zv_test_explain", {}, true, 0));
  // The failed call alone doesn't prove that nothing was deleted, so the rows are counted again.
  EXPECT_EQ(side_query(*peer_, "SELECT COUNT(*) FROM zv_test_explain"),
            (std::vector<std::string>{"2"}));
  run(*w, "DROP TABLE zv_test_explain");
  (void)w->close();
}

}  // namespace
}  // namespace zv::engines::mysql::testing
