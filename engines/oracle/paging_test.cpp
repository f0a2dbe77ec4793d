/*
 * Tests paging and streaming against a fake Oracle client that the whole suite shares. Each test
 * gets its own connection and creates uniquely named tables, so tests do not see each other's
 * rows. Pages are read through an OpenResult, while streams go into a collecting sink that records
 * batch sizes, columns and rows for the checks.
 */
#include "engines/oracle/paging.h"

#include <gtest/gtest.h>

#include "engines/oracle/statements.h"
#include "engines/oracle/test_support.h"
#include "engines/oracle/text_rows.h"

namespace zv::engines::oracle {
namespace {

class PagingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The suite takes over ownership from the smart pointer here; TearDownTestSuite deletes both
    // objects, the client before the folder it was made from.
    folder_ = testing::make_fake_folder().release();
    client_ = new std::shared_ptr<Client>(testing::fake_client(*folder_));
  }
  static void TearDownTestSuite() {
    delete client_;
    delete folder_;
  }
  void SetUp() override {
    auto c = (*client_)->connect(folder_->params());
    ASSERT_TRUE(c);
    conn_ = std::move(*c);
  }

  // A table of `rows` numbered rows, committed.
  std::string table_of(int rows) {
    const std::string t = testing::unique_name("ROWS");
    run("CREATE TABLE " + t + " (ID NUMBER, C CLOB)");
    // The recursive query starts at 1 and adds 1 while i is below `rows`, so 3 gives the IDs 1, 2
    // and 3. The starting row is always produced, so the smallest table has one row.
    run("INSERT INTO " + t +
        " WITH n(i) AS (SELECT 1 FROM dual UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(rows) + ") SELECT i, NULL FROM n");
    EXPECT_TRUE(conn_->commit());
    return t;
  }
  // A failed ASSERT leaves only this helper; the calling test is marked failed but carries on.
  void run(const std::string& sql) {
    auto s = conn_->prepare(sql, {});
    ASSERT_TRUE(s) << s.error().message;
    auto r = (*s)->execute();
    ASSERT_TRUE(r) << r.error().message;
  }
  OpenResult open(const std::string& sql, std::uint32_t page) {
    // The extra one matches the look-ahead row that read_page fetches after a full page.
    auto s = prepare_and_bind(*conn_, sql, {}, true, page + 1);
    EXPECT_TRUE(s);
    EXPECT_TRUE((*s)->execute());
    auto r = open_result_of(std::move(*s));
    EXPECT_TRUE(r);
    return std::move(*r);
  }

  // Keeps what it is sent, with the columns taken from the first batch that has them. When `fail`
  // is set, each push is refused before anything is recorded.
  struct Collector : core::RowSink {
    std::vector<std::size_t> batches;
    std::vector<core::ColumnMeta> columns;
    std::vector<core::Row> rows;
    std::optional<core::Error> fail;
    core::Status push_batch(std::span<const core::ColumnMeta> cols,
                            std::vector<core::Row> batch) override {
      if (fail) return std::unexpected(*fail);
      if (columns.empty()) columns.assign(cols.begin(), cols.end());
      batches.push_back(batch.size());
      for (auto& r : batch) rows.push_back(std::move(r));
      return {};
    }
  };

  static inline testing::FakeOciFolder* folder_ = nullptr;
  static inline std::shared_ptr<Client>* client_ = nullptr;
  std::unique_ptr<Connection> conn_;
};

TEST_F(PagingTest, PagesWithOneRowOfLookAhead) {
  // With 250 rows the third page runs out after 50. With 200 rows the second page is full, but its
  // look-ahead finds the end, so has_more is already false and no empty third page follows.
  const struct {
    int rows;
    std::vector<std::pair<std::size_t, bool>> pages;
  } cases[] = {{250, {{100, true}, {100, true}, {50, false}}}, {200, {{100, true}, {100, false}}}};
  for (const auto& c : cases) {
    OpenResult r = open("SELECT ID FROM " + table_of(c.rows) + " ORDER BY ID", 100);
    // The ID expected at the top of each page: 1, 101, 201. A look-ahead row that was dropped or
    // delivered twice would shift it.
    std::size_t first = 1;
    for (const auto& [size, more] : c.pages) {
      auto page = read_page(r, 100, "");
      ASSERT_TRUE(page) << page.error().message;
      EXPECT_EQ(page->rows.size(), size) << c.rows;
      EXPECT_EQ(page->has_more, more) << c.rows;
      if (!page->rows.empty()) {
        EXPECT_EQ(page->rows.front()[0], core::Cell::number(std::to_string(first)));
      }
      first += size;
    }
  }
}

TEST_F(PagingTest, StreamsInBatchesOfAThousandWithALastBatch) {
  const std::string t = table_of(2500);
  Collector all;
  // The trailing semicolon is deliberate: the text must still run after prepare_statement_text has
  // handled it.
  auto n = stream_rows(*conn_, "SELECT ID FROM " + t + " ORDER BY ID;", {}, std::nullopt,
                       std::nullopt, "", all);
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 2500u);
  EXPECT_EQ(all.batches, (std::vector<std::size_t>{1000, 1000, 500}));
  ASSERT_EQ(all.columns.size(), 1u);
  EXPECT_EQ(all.columns[0].name, "ID");

  // An exact multiple of the batch size: the full batch goes out inside the loop, and the closing
  // push is then empty.
  Collector thousand;
  n = stream_rows(*conn_, "SELECT ID FROM " + t + " WHERE ID <= 1000", {}, std::nullopt,
                  std::nullopt, "", thousand);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1000u);
  EXPECT_EQ(thousand.batches, (std::vector<std::size_t>{1000, 0}));

  // Even with no rows the sink gets one empty batch, which is how it learns the columns.
  Collector none;
  n = stream_rows(*conn_, "SELECT ID FROM " + t + " WHERE ID < 0", {}, std::nullopt, std::nullopt,
                  "", none);
  ASSERT_TRUE(n);
  EXPECT_EQ(none.batches, (std::vector<std::size_t>{0}));
  EXPECT_EQ(none.columns.size(), 1u);

  Collector failing;
  // The sink's own error must come back with its message unchanged.
  failing.fail = core::Error::storage("disk full");
  n = stream_rows(*conn_, "SELECT ID FROM " + t, {}, std::nullopt, std::nullopt, "", failing);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message, "disk full");
}

TEST_F(PagingTest, RefusesToStreamAStatementThatIsNotAQuery) {
  const std::string t = table_of(3);
  Collector sink;
  auto n = stream_rows(*conn_, "INSERT INTO " + t + " VALUES (:1, NULL)", {"9"}, std::nullopt,
                       std::nullopt, "", sink);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind, core::ErrorKind::invalid_input);
  // The count is still 3, which shows that the refused INSERT never ran.
  auto rows = query_text_rows(*conn_, "SELECT COUNT(*) FROM " + t, {});
  ASSERT_TRUE(rows);
  EXPECT_EQ(core::row_text(rows->front(), 0), "3");
}

TEST_F(PagingTest, CutsLobsInPagesAndStreamsThemWhole) {
  const std::string t = testing::unique_name("BIG");
  run("CREATE TABLE " + t + " (C CLOB)");
  // Builds a 1,048,576-character value, four times the 262,144 characters a page cell keeps, so
  // the page must cut it and set the truncated flag. The stream, given no limits, must return it
  // whole.
  run("INSERT INTO " + t + " VALUES (RPAD('y', 1048576, 'y'))");
  OpenResult r = open("SELECT C FROM " + t, 10);
  auto page = read_page(r, 10, "");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->rows.size(), 1u);
  EXPECT_EQ(std::get<core::Cell::Text>(page->rows[0][0].v).value.size(), 262144u);
  EXPECT_EQ(std::get<core::Cell::Text>(page->rows[0][0].v).truncated, true);
  Collector whole;
  ASSERT_TRUE(stream_rows(*conn_, "SELECT C FROM " + t, {}, std::nullopt, std::nullopt, "", whole));
  ASSERT_EQ(whole.rows.size(), 1u);
  EXPECT_EQ(whole.rows[0][0], core::Cell::text(std::string(1048576, 'y')));
}

}  // namespace
}  // namespace zv::engines::oracle
