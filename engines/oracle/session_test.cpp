#include "engines/oracle/session.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/lost_transaction.h"
#include "core/profile/conn_config.h"
#include "engines/oracle/adapter.h"
#include "engines/oracle/test_support.h"

namespace zv::engines::oracle {
namespace {

using core::ErrorKind;
using ::testing::HasSubstr;

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = testing::make_fake_folder(
        R"(, "faults": [{"match": "/*hold*/", "hold": true}, {"match": "/*drop*/", "disconnect": true}])");
    client_ = testing::fake_client(*folder_);
    ASSERT_TRUE(client_);
    adapter_ = make_adapter([this]() -> core::Result<std::shared_ptr<Client>> {
      ++loads_;
      return client_;
    });
  }

  core::ConnectionRequest request(bool read_only = false) const {
    core::ConnectionRequest r = testing::fake_request(*folder_, 4, read_only);
    return r;
  }

  std::size_t count(const std::string& what) const {
    const std::string log = folder_->transcript();
    std::size_t n = 0;
    for (auto p = log.find(what); p != std::string::npos; p = log.find(what, p + 1)) ++n;
    return n;
  }

  std::unique_ptr<testing::FakeOciFolder> folder_;
  std::shared_ptr<Client> client_;
  std::shared_ptr<core::Adapter> adapter_;
  int loads_ = 0;
};

TEST_F(SessionTest, TestsAndConnectsLeavingNothingOpen) {
  EXPECT_FALSE(adapter_->features().backup);
  EXPECT_TRUE(adapter_->features().materialized_views);
  auto info = adapter_->test(request());
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->version, "Oracle 23.4.0.24.5 (Database 23ai Free)");
  EXPECT_EQ(count("logon user=ZV ok"), count("logoff user=ZV"));
  EXPECT_EQ(folder_->sessions().open, 0);

  auto bad = request();
  std::const_pointer_cast<core::ConnConfig>(bad.profile)->host.clear();
  auto refused = adapter_->connect(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::invalid_input);
  EXPECT_EQ(loads_, 1);  // the refused profile never asked for the client library
}

TEST_F(SessionTest, PagesAnEditorQueryAndClosesItForANewerOne) {
  auto session = adapter_->connect(request());
  ASSERT_TRUE(session) << session.error().message;
  core::Session& s = **session;
  const std::string t = testing::unique_name("SESS");
  ASSERT_TRUE(s.execute("CREATE TABLE " + t + " (ID NUMBER);", {}, 100, 0));
  auto filled = s.execute(
      "INSERT INTO " + t +
          " WITH n(i) AS (SELECT 1 FROM dual UNION ALL SELECT i + 1 FROM n WHERE i < 250) "
          "SELECT i FROM n",
      {}, 100, 0);
  ASSERT_TRUE(filled) << filled.error().message;
  EXPECT_EQ(filled->affected, 250u);
  EXPECT_EQ(filled->command, "INSERT");

  auto first = s.execute("SELECT ID FROM " + t + " ORDER BY ID", {}, 100, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->command, "SELECT");
  EXPECT_FALSE(first->affected);
  EXPECT_EQ(first->rows.size(), 100u);
  EXPECT_TRUE(first->has_more);
  auto second = s.fetch_more(100);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->rows.size(), 100u);
  EXPECT_TRUE(second->has_more);
  auto third = s.fetch_more(100);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->rows.size(), 50u);
  EXPECT_FALSE(third->has_more);
  auto none = s.fetch_more(100);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "No more rows: the result was closed by a newer query.");

  ASSERT_TRUE(s.execute("SELECT ID FROM " + t, {}, 10, 0));
  EXPECT_FALSE(s.execute("SELECT nosuch FROM " + t, {}, 10, 0));
  EXPECT_EQ(s.fetch_more(10).error().message,
            "No more rows: the result was closed by a newer query.");

  // Table pages and exports read queries only, on the pool.
  auto page = s.query("", "SELECT ID FROM " + t + " WHERE ID <= 5", {}, core::CellLimits{});
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->rows.size(), 5u);
  auto insert = s.query("", "INSERT INTO " + t + " VALUES (0)", {}, core::CellLimits{});
  ASSERT_FALSE(insert);
  EXPECT_EQ(insert.error().kind, ErrorKind::invalid_input);
  EXPECT_TRUE(s.close());
}

TEST_F(SessionTest, AReadOnlyProfileRunsQueriesAndRefusesChanges) {
  auto session = adapter_->connect(request(true));
  ASSERT_TRUE(session);
  EXPECT_TRUE((*session)->execute("SELECT DUMMY FROM dual", {}, 10, 0));
  auto del = (*session)->execute("DELETE FROM dual", {}, 10, 0);
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().kind, ErrorKind::permission);
  auto option = (*session)->set_session_option("NLS_SORT", "BINARY");
  ASSERT_FALSE(option);
  EXPECT_EQ(option.error().message, "This connection has no setting `NLS_SORT`.");
}

TEST_F(SessionTest, CancelBreaksTheRunningStatementAndTheSessionGoesOn) {
  auto session = adapter_->connect(request());
  ASSERT_TRUE(session);
  core::Session& s = **session;
  EXPECT_TRUE(s.cancel());  // nothing runs: nothing to do
  EXPECT_EQ(count("cancel sql of session "), 0u);
  std::atomic<bool> finished{false};
  std::optional<core::Error> held;
  std::thread runner([&] {
    // Not at the end: the editor's text loses a final "/".
    auto r = s.execute("SELECT DUMMY FROM dual /*hold*/ WHERE 1 = 1", {}, 10, 0);
    if (!r) held = r.error();
    finished = true;
  });
  // The cancel may come before the statement runs; it is repeated until it ends.
  while (!finished) {
    EXPECT_TRUE(s.cancel());
    std::this_thread::yield();
  }
  runner.join();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->kind, ErrorKind::cancelled);
  // The server was asked from a pooled session to stop the statement.
  EXPECT_GE(count("cancel sql of session "), 1u);
  auto after = s.execute("SELECT DUMMY FROM dual", {}, 10, 0);
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(after->rows.size(), 1u);
  EXPECT_EQ(folder_->sessions().in_use, 0);
}

TEST(OracleSessionCancel, WithoutThePrivilegeToCancelSqlTheBreakStopsTheStatement) {
  auto folder = testing::make_fake_folder(
      R"(, "refuse_cancel_sql": true, "faults": [{"match": "/*hold*/", "hold": true}])");
  auto client = testing::fake_client(*folder);
  ASSERT_TRUE(client);
  auto adapter = make_adapter([&]() -> core::Result<std::shared_ptr<Client>> { return client; });
  core::ConnectionRequest r = testing::fake_request(*folder);
  auto session = adapter->connect(r);
  ASSERT_TRUE(session) << session.error().message;
  core::Session& s = **session;
  std::atomic<bool> finished{false};
  std::optional<core::Error> held;
  std::thread runner([&] {
    auto res = s.execute("SELECT DUMMY FROM dual /*hold*/ WHERE 1 = 1", {}, 10, 0);
    if (!res) held = res.error();
    finished = true;
  });
  // The held statement shows as a session in use.
  for (int i = 0; i < 3000 && folder->sessions().in_use == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(folder->sessions().in_use, 1);
  while (!finished) {
    EXPECT_TRUE(s.cancel());
    std::this_thread::yield();
  }
  runner.join();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->kind, ErrorKind::cancelled);
  EXPECT_EQ(folder->sessions().in_use, 0);
  EXPECT_TRUE(s.close());
  EXPECT_EQ(folder->sessions().open, 0);
}

TEST_F(SessionTest, AStatementPastItsTimeoutIsStoppedAndTheSessionGoesOn) {
  auto session = adapter_->connect(request());
  ASSERT_TRUE(session);
  core::Session& s = **session;
  auto held = s.execute("SELECT DUMMY FROM dual /*hold*/ WHERE 1 = 1", {}, 10, 1);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().kind, ErrorKind::timeout);
  EXPECT_EQ(held.error().message, "The statement ran longer than 1 s and was stopped.");
  EXPECT_EQ(held.error().action, "Narrow the query or raise the statement timeout in Settings.");
  EXPECT_EQ(count("cancel sql of session "), 1u);  // stopped the way a cancel stops it
  // A statement that ends in time is answered as it is.
  auto after = s.execute("SELECT DUMMY FROM dual", {}, 10, 30);
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(after->rows.size(), 1u);
}

TEST_F(SessionTest, AfterTheQueryConnectionIsLostTheNextStatementRunsOnANewOne) {
  auto session = adapter_->connect(request());
  ASSERT_TRUE(session);
  core::Session& s = **session;
  const std::size_t logons = count("logon user=ZV ok");
  auto lost = s.execute("SELECT DUMMY FROM dual /*drop*/ WHERE 1 = 1", {}, 10, 0);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind, ErrorKind::network) << lost.error().message;
  EXPECT_EQ(count("logon user=ZV ok"), logons + 1);
  auto after = s.execute("SELECT DUMMY FROM dual", {}, 10, 0);
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(after->rows.size(), 1u);
  EXPECT_EQ(folder_->sessions().open, 1);  // the lost one was ended when replaced
  EXPECT_TRUE(s.close());
  EXPECT_EQ(count("logon user=ZV ok"), count("logoff user=ZV"));
  EXPECT_EQ(folder_->sessions().open, 0);
}

TEST_F(SessionTest, ABatchCommitsWholeOnItsOwnSessionOrLeavesNothing) {
  auto session = adapter_->connect(request());
  ASSERT_TRUE(session);
  core::Session& s = **session;
  const std::string t = testing::unique_name("BATCH");
  ASSERT_TRUE(
      s.execute("CREATE TABLE " + t + " (ID NUMBER PRIMARY KEY, V VARCHAR2(10))", {}, 10, 0));
  const std::size_t logons = count("logon user=ZV ok");
  auto insert = [&](int id, std::optional<std::uint64_t> expected = std::nullopt) {
    core::BatchStatement b;
    b.text = "INSERT INTO " + t + " VALUES (:1, :2)";
    b.values = {std::to_string(id), "b"};
    b.expected_rows = expected;
    return b;
  };
  auto done = s.execute_batch("", {insert(1, 1), insert(2)});
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(*done, (std::vector<std::uint64_t>{1, 1}));
  EXPECT_EQ(count("logon user=ZV ok"), logons + 1);  // a session of the batches' own

  // A failing statement (a duplicate key) undoes the whole batch.
  auto refused = s.execute_batch("", {insert(3), insert(1)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::constraint) << refused.error().message;
  EXPECT_EQ(count("logon user=ZV ok"), logons + 1);  // it ran on the kept session
  auto again = s.execute_batch("", {insert(4, 1)});
  ASSERT_TRUE(again) << again.error().message;

  auto rows = s.execute("SELECT ID FROM " + t + " ORDER BY ID", {}, 10, 0);
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_EQ(rows->rows.size(), 3u);  // 1, 2 and 4; not the refused batch's 3
  auto batch_rows = s.execute("SELECT ID FROM " + t + " WHERE ID IN (1, 2, 4)", {}, 10, 0);
  ASSERT_TRUE(batch_rows) << batch_rows.error().message;
  EXPECT_EQ(batch_rows->rows.size(), 3u);
  EXPECT_TRUE(s.close());
  EXPECT_EQ(folder_->sessions().open, 0);
}

}  // namespace
}  // namespace zv::engines::oracle

namespace zv::engines::oracle {
namespace {

using core::ErrorKind;
using ::testing::HasSubstr;

// A session on a fake of its own, with the faults a test plays.
class SessionFaultsTest : public ::testing::Test {
 protected:
  void open(const std::string& faults, std::uint32_t pool_size = 4) {
    folder_ = testing::make_fake_folder(R"(, "faults": [)" + faults + "]");
    client_ = testing::fake_client(*folder_);
    ASSERT_TRUE(client_);
    adapter_ = make_adapter([this]() -> core::Result<std::shared_ptr<Client>> { return client_; });
    pool_size_ = pool_size;
    auto s = adapter_->connect(request());
    ASSERT_TRUE(s) << s.error().message;
    session_ = *s;
  }
  core::ConnectionRequest request(bool read_only = false) const {
    core::ConnectionRequest r = testing::fake_request(*folder_, pool_size_, read_only);
    return r;
  }
  std::size_t count(const std::string& what) const {
    const std::string log = folder_->transcript();
    std::size_t n = 0;
    for (auto p = log.find(what); p != std::string::npos; p = log.find(what, p + 1)) ++n;
    return n;
  }
  void run(const std::string& sql) {
    auto r = session_->execute(sql, {}, 100, 0);
    ASSERT_TRUE(r) << sql << ": " << r.error().message;
  }
  // Rows of a query on a pooled session: what others see of the database.
  std::size_t seen(const std::string& sql) {
    auto r = session_->query("", sql, {}, core::CellLimits{});
    EXPECT_TRUE(r) << r.error().message;
    return r ? r->rows.size() : 0;
  }
  // Runs a held statement and cancels it until it answers.
  core::Error cancelled_held_statement() {
    std::atomic<bool> finished{false};
    std::optional<core::Error> held;
    std::thread runner([&] {
      auto r = session_->execute("SELECT DUMMY FROM dual /*hold*/ WHERE 1 = 1", {}, 10, 0);
      if (!r) held = r.error();
      finished = true;
    });
    while (!finished) {
      EXPECT_TRUE(session_->cancel());
      std::this_thread::yield();
    }
    runner.join();
    return held.value_or(core::Error::internal("the held statement succeeded"));
  }
  // Points the fixture at another port, so that new logons find no listener.
  void set_reachable(bool reachable) {
    const std::string file = folder_->path + "/fake_oci.json";
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    const std::string good = fmt::format("\"port\": {},", folder_->port);
    const std::string bad = fmt::format("\"port\": {},", folder_->port + 1);
    const auto p = text.find(reachable ? bad : good);
    ASSERT_NE(p, std::string::npos);
    text.replace(p, (reachable ? bad : good).size(), reachable ? good : bad);
    std::ofstream(file, std::ios::trunc) << text;
  }

  std::unique_ptr<testing::FakeOciFolder> folder_;
  std::shared_ptr<Client> client_;
  std::shared_ptr<core::Adapter> adapter_;
  std::shared_ptr<core::Session> session_;
  std::uint32_t pool_size_ = 4;
};

constexpr const char* kHold = R"({"match": "/*hold*/", "hold": true})";

TEST_F(SessionFaultsTest, ALostQueryConnectionTakesTheTransactionAndCancelsReachItsSuccessor) {
  open(std::string(kHold) + R"(, {"match": "/*drop*/", "disconnect": true})");
  const std::string t = testing::unique_name("LOST");
  run("CREATE TABLE " + t + " (ID NUMBER)");
  run("SET TRANSACTION READ WRITE");
  run("INSERT INTO " + t + " VALUES (1)");
  auto lost = session_->execute("SELECT DUMMY FROM dual /*drop*/ WHERE 1 = 1", {}, 10, 0);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind, ErrorKind::network);
  EXPECT_EQ(lost.error().action, std::string(core::kLostTransactionAction));
  EXPECT_EQ(seen("SELECT ID FROM " + t), 0u);
  // Autocommit again on the new session: a change is saved at once.
  run("INSERT INTO " + t + " VALUES (2)");
  EXPECT_EQ(seen("SELECT ID FROM " + t), 1u);
  // The server is asked to cancel the new session's statement, by its own SID.
  EXPECT_EQ(cancelled_held_statement().kind, ErrorKind::cancelled);
  EXPECT_GE(count("cancel sql of session "), 1u);

  // Without a transaction open the loss is only the statement's.
  auto again = session_->execute("SELECT DUMMY FROM dual /*drop*/ WHERE 1 = 1", {}, 10, 0);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().action, std::string(core::kLostTransactionAction));
}

// A cancel that lands while the server sizes the statement's rows stops the
// statement there, rather than being dropped with the sizing's own failures.
TEST_F(SessionFaultsTest, ACancelDuringTheRowSizingStopsTheStatement) {
  open(R"({"match": "DESCRIBE_COLUMNS3", "error": 1013,
           "message": "user requested cancel of current operation", "times": 1})");
  // Over 100 rows asked: the server sizes the statement first.
  auto stopped = session_->execute("SELECT 1 FROM dual", {}, 1000, 0);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, ErrorKind::cancelled);
  EXPECT_TRUE(session_->execute("SELECT 1 FROM dual", {}, 1000, 0));
}

TEST_F(SessionFaultsTest, ANetworkErrorOnAHealthySessionKeepsItAndItsTransaction) {
  open(R"({"match": "/*eof*/", "error": 3113, "message": "end-of-file on communication channel"})");
  const std::string t = testing::unique_name("EOF");
  run("CREATE TABLE " + t + " (ID NUMBER)");
  run("SET TRANSACTION READ WRITE");
  run("INSERT INTO " + t + " VALUES (1)");
  const std::size_t logons = count("logon user=ZV ok");
  auto eof = session_->execute("SELECT DUMMY FROM dual /*eof*/ WHERE 1 = 1", {}, 10, 0);
  ASSERT_FALSE(eof);
  EXPECT_EQ(eof.error().kind, ErrorKind::network);
  EXPECT_NE(eof.error().action, std::string(core::kLostTransactionAction));
  EXPECT_EQ(count("logon user=ZV ok"), logons);
  auto mine = session_->execute("SELECT ID FROM " + t, {}, 10, 0);
  ASSERT_TRUE(mine) << mine.error().message;
  EXPECT_EQ(mine->rows.size(), 1u);
  EXPECT_EQ(seen("SELECT ID FROM " + t), 0u);  // still not committed
  run("ROLLBACK");
}

TEST_F(SessionFaultsTest, WhileTheServerIsUnreachableEachStatementFailsAndTriesAgain) {
  open(R"({"match": "/*drop*/", "disconnect": true})");
  set_reachable(false);
  auto lost = session_->execute("SELECT DUMMY FROM dual /*drop*/ WHERE 1 = 1", {}, 10, 0);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind, ErrorKind::network);
  for (int i = 0; i < 2; ++i) {
    const std::size_t attempts = count("\nconnect ");
    auto r = session_->execute("SELECT DUMMY FROM dual", {}, 10, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::network);
    EXPECT_EQ(count("\nconnect "), attempts + 1);  // one new try after each failure
  }
  set_reachable(true);
  EXPECT_FALSE(session_->execute("SELECT DUMMY FROM dual", {}, 10, 0));  // replaced after this one
  auto back = session_->execute("SELECT DUMMY FROM dual", {}, 10, 0);
  ASSERT_TRUE(back) << back.error().message;
}

TEST_F(SessionFaultsTest, CancelBreaksWhenAStreamHoldsTheOnlyPooledSession) {
  // The export runs until the cancel below is done and checked.
  open(std::string(kHold) + R"(, {"match": "/*slow*/", "until_file": "export-may-end"})", 1);
  struct Sink : core::RowSink {
    core::Status push_batch(std::span<const core::ColumnMeta>, std::vector<core::Row>) override {
      return {};
    }
  } sink;
  std::atomic<bool> streamed{false};
  std::thread stream([&] {
    EXPECT_TRUE(session_->stream("", "SELECT DUMMY FROM dual /*slow*/ WHERE 1 = 1", {}, sink));
    streamed = true;
  });
  const auto end_export = [&] {
    std::ofstream(folder_->path + "/export-may-end").put('\n');
    stream.join();
  };
  // Until the export's own statement runs: the statements the export sends
  // before it take the pooled session and give it back.
  for (int i = 0; i < 6000 && count("running until export-may-end") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (count("running until export-may-end") == 0 || folder_->sessions().in_use != 1) {
    end_export();
    FAIL() << "the export's statement never held the pooled session";
  }
  // The break stops the statement while the export still holds the permit.
  EXPECT_EQ(cancelled_held_statement().kind, ErrorKind::cancelled);
  EXPECT_FALSE(streamed);
  end_export();
  EXPECT_TRUE(streamed);
}

// A statement waiting for a row another session holds waits as long as the
// server lets it; Cancel ends the wait as it ends any other statement.
TEST_F(SessionFaultsTest, CancelEndsAWaitForARowAnotherSessionHolds) {
  open(kHold);
  const std::string t = testing::unique_name("WAIT");
  run("CREATE TABLE " + t + " (ID NUMBER)");
  run("INSERT INTO " + t + " VALUES (1)");
  auto other = adapter_->connect(request());
  ASSERT_TRUE(other) << other.error().message;
  ASSERT_TRUE((*other)->execute("SET TRANSACTION READ WRITE", {}, 10, 0));
  ASSERT_TRUE((*other)->execute("UPDATE " + t + " SET ID = 2 WHERE ID = 1", {}, 10, 0));
  std::atomic<bool> finished{false};
  std::optional<core::Error> waited;
  std::thread runner([&] {
    auto r = session_->execute("UPDATE " + t + " SET ID = 3 WHERE ID = 1", {}, 10, 0);
    if (!r) waited = r.error();
    finished = true;
  });
  while (!finished) {
    EXPECT_TRUE(session_->cancel());
    std::this_thread::yield();
  }
  runner.join();
  ASSERT_TRUE(waited) << "the update ran past the other session's lock";
  EXPECT_EQ(waited->kind, ErrorKind::cancelled) << waited->message;
  ASSERT_TRUE((*other)->execute("ROLLBACK", {}, 10, 0));
}

TEST_F(SessionFaultsTest, CloseStopsALongStatementAndDiscardsUncommittedWork) {
  open(kHold);
  const std::string t = testing::unique_name("CLOSE");
  run("CREATE TABLE " + t + " (ID NUMBER, V VARCHAR2(10))");
  run("INSERT INTO " + t + " VALUES (1, 'saved')");
  run("SET TRANSACTION READ WRITE");
  run("UPDATE " + t + " SET V = 'pending'");
  std::optional<core::Error> held;
  std::thread runner([&] {
    auto r = session_->execute("SELECT DUMMY FROM dual /*hold*/ WHERE 1 = 1", {}, 10, 0);
    if (!r) held = r.error();
  });
  for (int i = 0; i < 3000 && folder_->sessions().in_use == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(session_->close());
  runner.join();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->kind, ErrorKind::cancelled);
  EXPECT_EQ(folder_->sessions().open, 0);
  // The fake commits on a plain logoff: only the rollback before it discards the update.
  auto other = adapter_->connect(request());
  ASSERT_TRUE(other) << other.error().message;
  auto v = (*other)->execute("SELECT V FROM " + t, {}, 10, 0);
  ASSERT_TRUE(v) << v.error().message;
  ASSERT_EQ(v->rows.size(), 1u);
  EXPECT_EQ(v->rows[0][0], core::Cell::text("saved"));
}

TEST_F(SessionFaultsTest, TheTimeoutStopsOnlyAStatementThatOutlastsIt) {
  open(std::string(kHold) + R"(, {"match": "/*3s*/", "delay_ms": 3000}, )" +
       R"({"match": "/*1s*/", "delay_ms": 1000}, {"match": "/*1.5s*/", "delay_ms": 1500})");
  auto stopped = session_->execute("SELECT DUMMY FROM dual /*3s*/ WHERE 1 = 1", {}, 10, 2);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, ErrorKind::timeout);
  EXPECT_EQ(stopped.error().message, "The statement ran longer than 2 s and was stopped.");
  EXPECT_EQ(stopped.error().action, "Narrow the query or raise the statement timeout in Settings.");

  auto whole = session_->execute("SELECT DUMMY FROM dual /*3s*/ WHERE 1 = 1", {}, 10, 0);
  EXPECT_TRUE(whole) << whole.error().message;
  auto in_time = session_->execute("SELECT DUMMY FROM dual /*1s*/ WHERE 1 = 1", {}, 10, 2);
  EXPECT_TRUE(in_time) << in_time.error().message;
  // Had the last watchdog outlived its statement, it would stop this one.
  const std::size_t cancels = count("cancel sql of session ");
  auto next = session_->execute("SELECT DUMMY FROM dual /*1.5s*/ WHERE 1 = 1", {}, 10, 0);
  EXPECT_TRUE(next) << next.error().message;
  EXPECT_EQ(count("cancel sql of session "), cancels);

  // The user's cancel before the timeout is a cancel.
  std::atomic<bool> finished{false};
  std::optional<core::Error> held;
  std::thread runner([&] {
    auto r = session_->execute("SELECT DUMMY FROM dual /*hold*/ WHERE 1 = 1", {}, 10, 60);
    if (!r) held = r.error();
    finished = true;
  });
  while (!finished) {
    EXPECT_TRUE(session_->cancel());
    std::this_thread::yield();
  }
  runner.join();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->kind, ErrorKind::cancelled);
}

core::BatchStatement change(std::string sql, std::optional<std::uint64_t> expected = std::nullopt) {
  core::BatchStatement b;
  b.text = std::move(sql);
  b.expected_rows = expected;
  return b;
}

TEST_F(SessionFaultsTest, ABatchIsAllOrNothingOnItsKeptSession) {
  open(R"({"match": "/*slow*/", "delay_ms": 1000})");
  const std::string t = testing::unique_name("EDIT");
  run("CREATE TABLE " + t + " (ID NUMBER, V VARCHAR2(10))");
  run("INSERT INTO " + t + " VALUES (1, 'a')");
  const std::size_t logons = count("logon user=ZV ok"), logoffs = count("logoff user=ZV");

  auto empty = session_->execute_batch("", std::vector<core::BatchStatement>{});
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(count("logon user=ZV ok"), logons + 1);
  EXPECT_GE(count("\ncommit"), 1u);

  // Cancel reaches the batch as well, as the user's Cancel of a save: the
  // client library's break stops it on its own session, nothing of it is
  // saved, and that session, which a late break could still reach, goes.
  std::atomic<bool> finished{false};
  std::thread canceller([&] {
    while (!finished) {
      EXPECT_TRUE(session_->cancel());
      std::this_thread::yield();
    }
  });
  auto slow = session_->execute_batch(
      "", {change("UPDATE " + t + " SET V = 'b' WHERE ID = 1 /*slow*/", 1)});
  finished = true;
  canceller.join();
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, ErrorKind::cancelled) << slow.error().message;
  EXPECT_EQ(count("cancel sql"), 0u);
  EXPECT_EQ(count("logon user=ZV ok"), logons + 1);  // the kept session ran it
  EXPECT_EQ(count("logoff user=ZV"), logoffs + 1);   // and is gone
  EXPECT_EQ(seen("SELECT ID FROM " + t + " WHERE V = 'b'"), 0u);
  auto saved =
      session_->execute_batch("", {change("UPDATE " + t + " SET V = 'b' WHERE ID = 1", 1)});
  ASSERT_TRUE(saved) << saved.error().message;

  auto refused =
      session_->execute_batch("", {change("UPDATE " + t + " SET V = 'c' WHERE ID = 1", 1),
                                   change("UPDATE " + t + " SET V = 'c' WHERE ID = 99", 1)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::constraint);
  EXPECT_EQ(refused.error().message,
            "Expected to change 1 row(s) but 0 matched. Nothing was saved; the row may have been "
            "changed or deleted by someone else.");
  EXPECT_EQ(seen("SELECT ID FROM " + t + " WHERE V = 'b'"), 1u);
  EXPECT_EQ(count("logoff user=ZV"), logoffs + 2);  // the failed batch's session is gone

  auto read_only = adapter_->connect(request(true));
  ASSERT_TRUE(read_only);
  auto none = (*read_only)->execute_batch("", std::vector<core::BatchStatement>{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, ErrorKind::permission);
  EXPECT_EQ(none.error().message, "This connection is read-only.");
}

// Draws the statements one at a time, as an import does.
struct DrawnBatch : core::BatchSource {
  std::vector<core::BatchStatement> items;
  std::size_t next_item = 0;
  std::optional<core::Result<core::BatchStatement>> next() override {
    if (next_item >= items.size()) return std::nullopt;
    return core::Result<core::BatchStatement>(items[next_item++]);
  }
};

TEST_F(SessionFaultsTest, AKeptBatchSessionLostBeforeTheFirstStatementIsReplacedOnce) {
  open(R"({"match": "/*stale*/", "disconnect": true, "times": 1}, )"
       R"({"match": "/*late*/", "disconnect": true, "times": 1})");
  const std::string t = testing::unique_name("KEPT");
  run("CREATE TABLE " + t + " (ID NUMBER)");
  auto insert = [&](int id, const char* mark = "") {
    return change("INSERT INTO " + t + " VALUES (" + std::to_string(id) + ") " + mark, 1);
  };
  ASSERT_TRUE(session_->execute_batch("", {insert(1)}));
  const std::size_t logons = count("logon user=ZV ok");

  DrawnBatch drawn;
  drawn.items = {insert(2, "/*stale*/"), insert(3)};
  auto retried = session_->execute_batch("", drawn);
  ASSERT_TRUE(retried) << retried.error().message;
  EXPECT_EQ(*retried, (std::vector<std::uint64_t>{1, 1}));
  EXPECT_EQ(count("logon user=ZV ok"), logons + 1);

  auto late = session_->execute_batch("", {insert(4), insert(5, "/*late*/")});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, ErrorKind::network);
  EXPECT_EQ(count("logon user=ZV ok"), logons + 1);  // not tried again
  EXPECT_EQ(seen("SELECT ID FROM " + t), 3u);        // 1, 2 and 3
}

// A cancel that finds a statement as it ends must not stop the next one. The
// seam lets the found statement end and the next one reach the server before
// the cancel sends its stop; the stop has to be for the found one alone.
TEST(OracleSessionCancel, ACancelRacedAgainstTheNextStatementNeverReachesIt) {
  auto folder = testing::make_fake_folder(
      R"(, "faults": [{"match": "/*a*/", "delay_ms": 100}, {"match": "/*b*/", "delay_ms": 2000}])");
  auto client = testing::fake_client(*folder);
  ASSERT_TRUE(client);
  auto opened = OracleSession::open(client, testing::fake_request(*folder));
  ASSERT_TRUE(opened) << opened.error().message;
  OracleSession& s = **opened;
  const auto next_sent = [&] {
    return folder->transcript().find("execute SELECT DUMMY FROM dual /*b*/") != std::string::npos;
  };

  std::atomic<bool> found{false};
  core::Result<core::QueryResult> first = core::Error::internal("not run");
  core::Result<core::QueryResult> next = core::Error::internal("not run");
  std::thread follower;
  // Runs the first statement until a cancel finds it running.
  std::thread runner([&] {
    while (!found) first = s.execute("SELECT DUMMY FROM dual /*a*/ WHERE 1 = 1", {}, 10, 0);
  });
  s.on_cancel_found = [&] {
    if (found.exchange(true)) return;
    // The next statement waits for the editor's turn, so it starts only once
    // the first has ended; the stop waits for it to reach the server. While
    // the first cannot end, the next cannot start and this runs out its bound.
    follower = std::thread(
        [&] { next = s.execute("SELECT DUMMY FROM dual /*b*/ WHERE 2 = 2", {}, 10, 0); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!next_sent() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };
  while (!found) {
    EXPECT_TRUE(s.cancel());
    std::this_thread::yield();
  }
  runner.join();
  follower.join();
  s.on_cancel_found = nullptr;

  // The stop was sent, for the first statement.
  EXPECT_NE(folder->transcript().find("cancel sql of session "), std::string::npos);
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(next->rows.size(), 1u);
  if (!first) {
    EXPECT_EQ(first.error().kind, ErrorKind::cancelled) << first.error().message;
  }
  EXPECT_TRUE(s.close());
}

}  // namespace
}  // namespace zv::engines::oracle
