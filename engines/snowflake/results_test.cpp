// The result cursor over inline rows and chunks, with a downloader of the
// test's own: which chunks a page fetches, and in which batches.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engines/snowflake/results.h"

namespace zv::engines::snowflake {
namespace {

using ::testing::ElementsAre;

// Chunks "c0", "c1", ... whose bodies hold `rows[i]` rows; `declared` false
// leaves a chunk's row count out.
struct Chunks {
  std::vector<std::size_t> rows;
  std::vector<bool> declared;
  std::mutex mu;
  std::vector<std::string> fetched;
  std::atomic<int> in_flight{0};
  std::atomic<int> most_in_flight{0};
  std::string bad_body;  // parsing this body fails

  ResultCursor cursor() {
    ResultCursor c;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      Chunk chunk{"c" + std::to_string(i), std::nullopt};
      if (declared.empty() || declared[i]) chunk.row_count = rows[i];
      c.chunks.push_back(chunk);
    }
    return c;
  }
  ChunkDownload download() {
    return [this](const Chunk& c) -> core::Result<std::string> {
      const int now = ++in_flight;
      int seen = most_in_flight.load();
      while (now > seen && !most_in_flight.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      {
        std::lock_guard lock(mu);
        fetched.push_back(c.url);
      }
      --in_flight;
      return c.url;
    };
  }
  ChunkParse parse() {
    return [this](std::string_view body) -> core::Result<std::vector<core::Row>> {
      if (body == bad_body) return core::Error::internal("unreadable result chunk: bad");
      const std::size_t i = std::stoul(std::string(body.substr(1)));
      return std::vector<core::Row>(rows[i], core::Row{core::Cell::text(std::string(body))});
    };
  }
};

TEST(SnowflakeCursor, BatchesFollowTheRowCounts) {
  Chunks set{.rows = {100, 100, 100, 100, 100}};
  ResultCursor c = set.cursor();
  EXPECT_EQ(chunk_batch_size(c, 250), 3u);
  EXPECT_EQ(chunk_batch_size(c, 1), 1u);
  EXPECT_EQ(chunk_batch_size(c, 1000), 4u);
  c.whole_result = true;
  EXPECT_EQ(chunk_batch_size(c, 1), 4u);

  ResultCursor paged = set.cursor();
  auto page = next_page(paged, set.download(), set.parse(), 250);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->rows.size(), 250u);
  EXPECT_TRUE(page->has_more);
  EXPECT_EQ(set.fetched.size(), 3u);
  auto all = next_page(paged, set.download(), set.parse(), 10'000);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->rows.size(), 250u);
  EXPECT_FALSE(all->has_more);
  EXPECT_LE(set.most_in_flight.load(), 4);
}

TEST(SnowflakeCursor, EmptyChunksAndUnknownCounts) {
  // A page of nothing still learns whether rows exist.
  Chunks one{.rows = {5}};
  ResultCursor c = one.cursor();
  auto none = next_page(c, one.download(), one.parse(), 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->rows.empty());
  EXPECT_TRUE(none->has_more);
  EXPECT_EQ(one.fetched.size(), 1u);

  // Chunks holding no rows are stepped over four at a time.
  Chunks empty{.rows = {0, 0, 0, 0, 0, 3}};
  ResultCursor e = empty.cursor();
  auto page = next_page(e, empty.download(), empty.parse(), 10);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->rows.size(), 3u);
  EXPECT_LE(empty.most_in_flight.load(), 4);
  EXPECT_EQ(empty.fetched.size(), 6u);

  // A chunk without a count is fetched alone.
  Chunks unknown{.rows = {50, 50}, .declared = {false, true}};
  ResultCursor u = unknown.cursor();
  EXPECT_EQ(chunk_batch_size(u, 1000), 1u);

  // Reading everything takes both pending chunks at once for one row.
  Chunks two{.rows = {1, 1}};
  ResultCursor w = two.cursor();
  w.whole_result = true;
  auto first = next_page(w, two.download(), two.parse(), 1);
  ASSERT_TRUE(first);
  EXPECT_EQ(two.fetched.size(), 2u);
  EXPECT_TRUE(first->has_more);
}

TEST(SnowflakeCursor, AFailingChunkKeepsTheRowsBeforeIt) {
  Chunks set{.rows = {2, 2, 2}, .bad_body = "c1"};
  ResultCursor c = set.cursor();
  auto page = next_page(c, set.download(), set.parse(), 1000);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().message, "unreadable result chunk: bad");
  EXPECT_EQ(c.rows.size(), 2u);
  EXPECT_TRUE(c.chunks.empty());
}

TEST(SnowflakeCursor, InlineRowsAndTheFormatOfChunks) {
  QueryData d;
  d.rowtype = {RowType{.name = "N", .type = "fixed"}};
  d.rowset = std::vector<std::vector<core::json::Value>>{{core::json::Value::string("1")},
                                                         {core::json::Value::string("2")}};
  auto c = build_result_cursor(d, std::nullopt, std::nullopt);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->arrow_chunks);
  Chunks none;
  auto page = next_page(*c, none.download(), none.parse(), 2);
  ASSERT_TRUE(page);
  EXPECT_THAT(page->rows,
              ElementsAre(core::Row{core::Cell::number("1")}, core::Row{core::Cell::number("2")}));
  EXPECT_FALSE(page->has_more);
  for (const char* f : {"ARROW", "Arrow", "arrow"})
    EXPECT_TRUE(is_arrow_format(std::string(f))) << f;
  for (const char* f : {"arrow ", "json", ""}) EXPECT_FALSE(is_arrow_format(std::string(f))) << f;
}

}  // namespace
}  // namespace zv::engines::snowflake
