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
    auto a = client_->connect(folder_->params());
    auto b = client_->connect(folder_->params());
    ASSERT_TRUE(a && b);
    query_ = std::move(*a);
    other_ = std::move(*b);
    table_ = testing::unique_name("EXEC");
    ASSERT_TRUE(run("CREATE TABLE " + table_ + " (ID NUMBER)"));
  }

  // One editor statement with the session's transaction rules.
  core::Result<StatementResult> run(const std::string& sql) {
    auto r = run_statement(*query_, sql, {}, folder_->password, 100, tx_.keeps_open(sql));
    if (r) tx_.after_success(sql);
    return r;
  }
  std::string seen_by_other() {
    auto rows = query_text_rows(*other_, "SELECT COUNT(*) FROM " + table_, {});
    return rows ? core::row_text(rows->front(), 0) : rows.error().message;
  }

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
  EXPECT_EQ(seen_by_other(), "3");
}

TEST_F(ExecuteTest, AnswersAQueryWithItsFirstPageAndKeepsTheRest) {
  for (int i = 0; i < 150; ++i)
    ASSERT_TRUE(run("INSERT INTO " + table_ + " VALUES (" + std::to_string(i) + ")"));
  auto r = run("SELECT ID FROM " + table_ + " ORDER BY ID");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->affected);
  EXPECT_EQ(r->rows.size(), 100u);
  EXPECT_TRUE(r->has_more);
  ASSERT_TRUE(r->open);
  auto rest = read_page(*r->open, 100, "");
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->rows.size(), 50u);
  EXPECT_FALSE(rest->has_more);

  auto small = run("SELECT ID FROM " + table_ + " WHERE ID < 3");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->rows.size(), 3u);
  EXPECT_FALSE(small->open);
}

}  // namespace
}  // namespace zv::engines::oracle
