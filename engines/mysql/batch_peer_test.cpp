// Batches on the write pool against the MariaDB peer: counts, expected-row
// checks, what another connection sees, and connections closed after a failure.

#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/lock_wait.h"
#include "engines/mysql/conn.h"
#include "engines/mysql/test_support.h"
#include "testing/matchers.h"

namespace zv::engines::mysql::testing {
namespace {

using core::BatchStatement;
using core::ErrorKind;
using ::testing::HasSubstr;
using ::testing::Not;
using zv::testing::ErrorIs;

// Without `expected` the count is reported but not checked: an update that matches no row then
// succeeds with 0.
BatchStatement stmt(std::string sql, core::Params values = {},
                    std::optional<std::uint64_t> expected = std::nullopt) {
  BatchStatement s;
  s.text = std::move(sql);
  s.values = std::move(values);
  s.expected_rows = expected;
  return s;
}

// Reads a counter of the whole server, not of one session. A name the server does not list gives
// 0.
std::uint64_t global_status(const zv::testing::MariaDbPeer& peer, std::string_view name) {
  const auto rows = side_query(
      peer,
      fmt::format(
          "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = '{}'",
          name));
  return rows.empty() ? 0 : std::stoull(rows.front());
}

// Each test starts with rows 1 to 5, all with v = 0, so a nonzero v seen later comes from that
// test. Checks go through `side_query`, which names the database in full and shows what was really
// committed.
class MysqlBatchPeer : public MariaDbTest {
 protected:
  void SetUp() override {
    MariaDbTest::SetUp();
    // A fatal failure or skip in the base SetUp only leaves that function, so it must be checked
    // before `peer_` is used.
    if (HasFatalFailure() || IsSkipped()) return;
    // A database of this process's own: test processes run side by side on one server.
    db_ = fmt::format("zv_batch_{}", ::getpid());
    {
      // This session names no database, because the one the tests use as their default has to
      // exist before `s_` can open with it.
      auto admin = open();
      ASSERT_TRUE(admin);
      run(*admin, fmt::format("CREATE DATABASE IF NOT EXISTS {}", db_));
      (void)admin->close();
    }
    s_ = open(with_profile(peer_request(*peer_), [&](core::ConnConfig& c) { c.database = db_; }));
    ASSERT_TRUE(s_);
    // A run that died may have left its database behind, and process ids are reused, so old tables
    // are cleared first.
    run(*s_, "DROP TABLE IF EXISTS zv_test_b, zv_test_b_ids, zv_test_b_new");
    // InnoDB is needed for the rollback checks and for the row lock that a waiting save runs into.
    run(*s_, "CREATE TABLE zv_test_b (id INT PRIMARY KEY, v INT) ENGINE=InnoDB");
    // `seq_1_to_5` is a virtual table of MariaDB's sequence engine, giving the numbers 1 to 5.
    run(*s_, "INSERT INTO zv_test_b SELECT seq, 0 FROM seq_1_to_5");
    // Not transactional: the ids written by a failed batch stay.
    run(*s_, "CREATE TABLE zv_test_b_ids (id BIGINT) ENGINE=MyISAM");
  }
  void TearDown() override {
    // TearDown runs even when SetUp stopped early, and `s_` is then null.
    if (s_) {
      run(*s_, fmt::format("DROP DATABASE IF EXISTS {}", db_));
      (void)s_->close();
    }
  }
  std::string db_;
  std::shared_ptr<MysqlSession> s_;
};

TEST_F(MysqlBatchPeer, CountsEachStatement) {
  std::vector<BatchStatement> batch;
  batch.push_back(stmt("INSERT INTO zv_test_b VALUES (?, ?)", {"6", "0"}));
  batch.push_back(stmt("UPDATE zv_test_b SET v = 1 WHERE id = 100"));
  batch.push_back(stmt("UPDATE zv_test_b SET v = v + 1 WHERE id <= ?", {"5"}));
  // A SELECT is read and dropped.
  batch.push_back(stmt("SELECT * FROM zv_test_b"));
  auto counts = s_->execute_batch("", std::move(batch));
  ASSERT_TRUE(counts) << counts.error().message;
  // One count per statement, in order: the insert 1, the update of the absent id 100 gives 0, ids
  // 1 to 5 give 5, and the SELECT 0.
  EXPECT_EQ(*counts, (std::vector<std::uint64_t>{1, 0, 5, 0}));
  EXPECT_EQ(side_query(*peer_, fmt::format("SELECT COUNT(*) FROM {0}.zv_test_b WHERE v = 1", db_)),
            (std::vector<std::string>{"5"}));
}

TEST_F(MysqlBatchPeer, ASameValueUpdateCountsAsMatched) {
  std::vector<BatchStatement> batch;
  // Row 1 already has v = 0. The server's default count of changed rows would be 0 and fail the
  // expected 1; counting matched rows gives 1.
  batch.push_back(stmt("UPDATE zv_test_b SET v = 0 WHERE id = ?", {"1"}, 1));
  auto counts = s_->execute_batch("", std::move(batch));
  ASSERT_TRUE(counts) << counts.error().message;
  EXPECT_EQ(*counts, (std::vector<std::uint64_t>{1}));
}

TEST_F(MysqlBatchPeer, AnUnexpectedCountUndoesEverythingAndClosesTheConnection) {
  std::vector<BatchStatement> batch;
  // The MyISAM table keeps this row through the rollback, so the id of the failed batch's
  // connection can still be read afterwards.
  batch.push_back(stmt("INSERT INTO zv_test_b_ids SELECT CONNECTION_ID()"));
  batch.push_back(stmt("UPDATE zv_test_b SET v = 9 WHERE id = 1"));
  // No row has id 100, so 0 matched against the expected 1 fails the batch. The update of row 1
  // before it must be undone, and the one of row 2 after it must leave no trace.
  batch.push_back(stmt("UPDATE zv_test_b SET v = 9 WHERE id = 100", {}, 1));
  batch.push_back(stmt("UPDATE zv_test_b SET v = 7 WHERE id = 2"));
  EXPECT_THAT(
      s_->execute_batch("", std::move(batch)),
      ErrorIs(ErrorKind::constraint,
              "Expected to change 1 row(s) but 0 matched. Nothing was saved; the row may have been "
              "changed or deleted by someone else."));
  EXPECT_EQ(side_query(*peer_, fmt::format("SELECT COUNT(*) FROM {0}.zv_test_b WHERE v <> 0", db_)),
            (std::vector<std::string>{"0"}));
  const auto failed = side_query(*peer_, fmt::format("SELECT id FROM {0}.zv_test_b_ids", db_));
  ASSERT_EQ(failed.size(), 1u);
  // Several batches follow, to give a wrongly kept connection the chance to be picked again. The
  // table then holds 1 + 4 ids, and the failed one must appear just once.
  for (int i = 0; i < 4; ++i) {
    std::vector<BatchStatement> next;
    next.push_back(stmt("INSERT INTO zv_test_b_ids SELECT CONNECTION_ID()"));
    ASSERT_TRUE(s_->execute_batch("", std::move(next)));
  }
  const auto ids = side_query(*peer_, fmt::format("SELECT id FROM {0}.zv_test_b_ids", db_));
  ASSERT_EQ(ids.size(), 5u);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), failed.front()), 1)
      << "the failed batch's connection came back";
}

TEST_F(MysqlBatchPeer, AFailingStatementReportsWhatASchemaChangeCommitted) {
  std::vector<BatchStatement> batch;
  // MySQL and MariaDB commit implicitly at CREATE TABLE, so a later rollback cannot take the table
  // back. The next insert repeats key 1 and fails, leaving one statement applied.
  batch.push_back(stmt("CREATE TABLE zv_test_b_new (a INT)"));
  batch.push_back(stmt("INSERT INTO zv_test_b VALUES (1, 1)"));
  auto r = s_->execute_batch("", std::move(batch));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::constraint);
  ASSERT_TRUE(r.error().detail);
  EXPECT_THAT(*r.error().detail, HasSubstr("1 statement(s) before the failing one stayed applied"));

  // Without a schema change nothing stayed, and the detail says nothing of it.
  std::vector<BatchStatement> plain;
  plain.push_back(stmt("UPDATE zv_test_b SET v = 3 WHERE id = 3"));
  plain.push_back(stmt("INSERT INTO zv_test_b VALUES (1, 1)"));
  r = s_->execute_batch("", std::move(plain));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().detail.value_or(""), Not(HasSubstr("stayed applied")));
  EXPECT_EQ(side_query(*peer_, fmt::format("SELECT v FROM {0}.zv_test_b WHERE id = 3", db_)),
            (std::vector<std::string>{"0"}));
}

// The editor's open transaction holds the row, as a user's unfinished edit
// would; a save of the same row from the grid must not wait for it for ever.
TEST_F(MysqlBatchPeer, ASaveWaitingOnAHeldLockRunsOutOrIsCancelled) {
  // Left open on purpose: the uncommitted update keeps the lock on row 1 until a ROLLBACK on this
  // same session.
  run(*s_, "BEGIN");
  run(*s_, "UPDATE zv_test_b SET v = 8 WHERE id = 1");
  // Opens a separate session with its own lock timeout. Failure gives null, which the callers
  // assert on, since ASSERT cannot be used in a lambda that returns a value.
  const auto saver = [&](std::chrono::milliseconds lock_timeout) {
    auto s = MysqlSession::open(
        with_profile(peer_request(*peer_), [&](core::ConnConfig& c) { c.database = db_; }),
        driver_connector(), lock_timeout);
    EXPECT_TRUE(s) << (s ? "" : s.error().message);
    return s ? *s : nullptr;
  };
  // A save that never ends is ended by rolling the holder back, so the test
  // fails rather than hangs.
  const auto save_until_it_ends = [&](MysqlSession& s, const std::function<void()>& while_waiting) {
    // The save blocks on the lock, so it runs on its own thread and leaves this one free to cancel
    // it or release the row.
    auto saving = std::async(std::launch::async, [&] {
      std::vector<BatchStatement> save;
      save.push_back(stmt("UPDATE zv_test_b SET v = 9 WHERE id = ?", {"1"}, 1));
      return s.execute_batch("", std::move(save));
    });
    while_waiting();
    // After the rollback the save can go through, so `get` returns and the caller's check fails on
    // the missing error.
    if (saving.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
      run(*s_, "ROLLBACK");
    }
    return saving.get();
  };

  // One second is far below the 120 second guard, so the lock timeout is what ends this save.
  auto quick = saver(std::chrono::seconds(1));
  ASSERT_TRUE(quick);
  EXPECT_THAT(save_until_it_ends(*quick, [] {}),
              ErrorIs(ErrorKind::timeout, std::string(core::kLockHeldMessage)));

  // Ten minutes is longer than the guard, so within the test only the cancel can end this save
  // with the expected error.
  auto patient = saver(std::chrono::minutes(10));
  ASSERT_TRUE(patient);
  // Cancels only after the save shows up in the process list, so that there is a running statement
  // to stop. The pattern `v = 9` tells it from the holder's `v = 8`, and the polling query itself
  // begins with SELECT.
  const auto cancel_once_waiting = [&] {
    // The account sees its own threads without the PROCESS privilege.
    const std::string waiting = fmt::format(
        "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = '{}' AND INFO LIKE "
        "'UPDATE zv_test_b SET v = 9%'",
        db_);
    // Polls up to 1500 times with 20 ms pauses, about 30 seconds plus query time, then goes on to
    // the cancel in any case.
    for (int i = 0; i < 1500 && side_query(*peer_, waiting) != std::vector<std::string>{"1"}; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_THAT(patient->cancel(), zv::testing::IsOk());
  };
  EXPECT_THAT(save_until_it_ends(*patient, cancel_once_waiting),
              ErrorIs(ErrorKind::cancelled, ::testing::_));

  // Drops the holder's v = 8 as well, so a final 0 proves that neither save was written. If the
  // guard already rolled back, this does nothing.
  run(*s_, "ROLLBACK");
  EXPECT_EQ(side_query(*peer_, fmt::format("SELECT v FROM {0}.zv_test_b WHERE id = 1", db_)),
            (std::vector<std::string>{"0"}));
  (void)quick->close();
  (void)patient->close();
}

// Draws the given items in order.
class ListSource final : public core::BatchSource {
 public:
  explicit ListSource(std::vector<core::Result<BatchStatement>> items) : items_(std::move(items)) {}
  std::optional<core::Result<BatchStatement>> next() override {
    if (next_ == items_.size()) return std::nullopt;
    // Moves the item out, so the list can be drawn only once.
    return std::move(items_[next_++]);
  }

 private:
  std::vector<core::Result<BatchStatement>> items_;
  std::size_t next_ = 0;
};

TEST_F(MysqlBatchPeer, AnErrorItemComesBackUnchangedAndNothingStays) {
  core::Error produced = core::Error::invalid_input("Row 2 has no value for `id`.");
  produced.detail = "line 3";
  std::vector<core::Result<BatchStatement>> items;
  // Drawn before the error item, so the zero count at the end shows that this update was undone
  // rather than never reached.
  items.emplace_back(stmt("UPDATE zv_test_b SET v = 4 WHERE id = 1"));
  items.emplace_back(produced);
  items.emplace_back(stmt("UPDATE zv_test_b SET v = 5 WHERE id = 2"));
  ListSource source(std::move(items));
  auto r = s_->execute_batch("", source);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), produced);
  EXPECT_EQ(side_query(*peer_, fmt::format("SELECT COUNT(*) FROM {0}.zv_test_b WHERE v <> 0", db_)),
            (std::vector<std::string>{"0"}));
}

TEST_F(MysqlBatchPeer, AnEmptyBatchStartsAndCommits) {
  // Read before the batch: even with no statements it must send its own BEGIN and COMMIT, raising
  // each counter by at least one.
  const std::uint64_t begins = global_status(*peer_, "COM_BEGIN");
  const std::uint64_t commits = global_status(*peer_, "COM_COMMIT");
  auto counts = s_->execute_batch("", {});
  ASSERT_TRUE(counts) << counts.error().message;
  EXPECT_TRUE(counts->empty());
  // Server-wide counters: other test processes may begin and commit meanwhile.
  EXPECT_GE(global_status(*peer_, "COM_BEGIN"), begins + 1);
  EXPECT_GE(global_status(*peer_, "COM_COMMIT"), commits + 1);
}

}  // namespace
}  // namespace zv::engines::mysql::testing
