#include "engines/oracle/session.h"

#include <atomic>
#include <chrono>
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
    auto p = std::make_shared<core::ConnConfig>();
    p->engine = core::EngineKind::oracle;
    p->host = "127.0.0.1";
    p->port = static_cast<std::uint16_t>(folder_->port);
    p->database = folder_->service;
    p->username = folder_->user;
    p->ssl_mode = core::SslMode::disable;
    p->read_only = read_only;
    core::ConnectionRequest r;
    r.profile = std::move(p);
    r.password = folder_->password;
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
  auto p = std::make_shared<core::ConnConfig>();
  p->engine = core::EngineKind::oracle;
  p->host = "127.0.0.1";
  p->port = static_cast<std::uint16_t>(folder->port);
  p->database = folder->service;
  p->username = folder->user;
  p->ssl_mode = core::SslMode::disable;
  core::ConnectionRequest r;
  r.profile = std::move(p);
  r.password = folder->password;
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
