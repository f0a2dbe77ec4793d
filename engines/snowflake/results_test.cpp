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
#include "testing/fake_http/fake_http.h"

namespace zv::engines::snowflake {
namespace {

using ::testing::ElementsAre;

// Chunks "c0", "c1", ... whose bodies hold `rows[i]` rows; `declared` false
// leaves a chunk's row count out.
struct Chunks {
  // Entry i is the row count of chunk "c<i>". The lambdas below keep a pointer to this struct, so
  // it must outlive the cursor's downloads.
  std::vector<std::size_t> rows;
  // Left empty, every chunk declares its count; otherwise it needs one entry for each entry of
  // rows.
  std::vector<bool> declared{};
  std::mutex mu{};
  // Guarded by mu, since downloads run on several threads. The order is that of the downloads,
  // which may differ from the chunks' own.
  std::vector<std::string> fetched{};
  std::atomic<int> in_flight{0};
  std::atomic<int> most_in_flight{0};
  std::string bad_body{};  // parsing this body fails

  ResultCursor cursor() {
    ResultCursor c;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      Chunk chunk{"c" + std::to_string(i), std::nullopt};
      if (declared.empty() || declared[i]) chunk.row_count = rows[i];
      c.chunks.push_back(chunk);
    }
    return c;
  }
  // The body handed back is the chunk's own URL, from which parse() learns which chunk it was
  // given.
  ChunkDownload download() {
    return [this](const Chunk& c) -> core::Result<std::string> {
      const int now = ++in_flight;
      int seen = most_in_flight.load();
      // Raises the maximum without a lock. With now = 3 and seen = 2 the exchange stores 3. If
      // another thread has stored 4 meanwhile, the exchange fails, seen becomes 4 and the loop
      // ends.
      while (now > seen && !most_in_flight.compare_exchange_weak(seen, now)) {
      }
      // Keeps each download open long enough for others to overlap it; otherwise the peak would
      // say little.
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
      // "c17" gives 17, the index into rows.
      const std::size_t i = std::stoul(std::string(body.substr(1)));
      return std::vector<core::Row>(rows[i], core::Row{core::Cell::text(std::string(body))});
    };
  }
};

TEST(SnowflakeCursor, BatchesFollowTheRowCounts) {
  Chunks set{.rows = {100, 100, 100, 100, 100}};
  ResultCursor c = set.cursor();
  // Three chunks of 100 cover 250 rows, one covers a single row, and 1,000 rows would want all
  // five but a batch stops at four.
  EXPECT_EQ(chunk_batch_size(c, 250), 3u);
  EXPECT_EQ(chunk_batch_size(c, 1), 1u);
  EXPECT_EQ(chunk_batch_size(c, 1000), 4u);
  // With the whole result wanted, the page's limit no longer shrinks the batch.
  c.whole_result = true;
  EXPECT_EQ(chunk_batch_size(c, 1), 4u);

  ResultCursor paged = set.cursor();
  // The third chunk is used only in half; its other 50 rows stay in the cursor for the next page.
  auto page = next_page(paged, set.download(), set.parse(), 250);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->rows.size(), 250u);
  EXPECT_TRUE(page->has_more);
  // The page took three chunks; the other two download ahead of the next page.
  EXPECT_EQ(paged.chunks.size(), 2u);
  ASSERT_EQ(paged.ahead.bodies.size(), 2u);
  // The downloads ahead may still be running, so they are awaited before the fetched list is
  // counted.
  for (auto& body : paged.ahead.bodies) body.wait();
  {
    std::lock_guard lock(set.mu);
    EXPECT_EQ(set.fetched.size(), 5u);
  }
  auto all = next_page(paged, set.download(), set.parse(), 10'000);
  ASSERT_TRUE(all);
  // The 50 rows left over and the two chunks of 100 that were downloaded ahead.
  EXPECT_EQ(all->rows.size(), 250u);
  EXPECT_FALSE(all->has_more);
  EXPECT_LE(set.most_in_flight.load(), 4);
}

TEST(SnowflakeCursor, ReadAheadPagesExactlyTheRowsInOrderWithinItsBound) {
  // Chunks of uneven sizes whose rows hold NULLs, unicode and a value far
  // over a page's text limit, paged at odd sizes while the next chunks
  // download ahead: the pages are the rows in order, and no more than
  // kChunksAhead downloads are ever out.
  Chunks set;
  // Sizes run 1, 38, 25, 12 and so on, between 1 and 50, so no chunk is empty.
  for (std::size_t i = 0; i < 40; ++i) set.rows.push_back(1 + (i * 37) % 50);
  const std::string big(400'000, 'x');
  // The first cell is unique, as a chunk has at most 50 rows: chunk 17, row 0 is 17000. A lost,
  // repeated or swapped row therefore shows in the comparison.
  auto row_of = [&](std::size_t chunk, std::size_t k) {
    return core::Row{
        core::Cell::number(std::to_string(chunk * 1000 + k)),
        k % 3 == 0 ? core::Cell::null() : core::Cell::text("žluť 🐎 " + std::to_string(k)),
        chunk == 17 && k == 0 ? core::Cell::text(big) : core::Cell::text("")};
  };
  // Stands in for set.parse(), whose rows are all alike within a chunk and would hide a wrong
  // order.
  ChunkParse parse = [&](std::string_view body) -> core::Result<std::vector<core::Row>> {
    const std::size_t i = std::stoul(std::string(body.substr(1)));
    std::vector<core::Row> rows;
    for (std::size_t k = 0; k < set.rows[i]; ++k) rows.push_back(row_of(i, k));
    return rows;
  };
  std::vector<core::Row> expected;
  for (std::size_t i = 0; i < set.rows.size(); ++i)
    for (std::size_t k = 0; k < set.rows[i]; ++k) expected.push_back(row_of(i, k));
  ResultCursor c = set.cursor();
  std::vector<core::Row> got;
  // 49, 50 and 51 lie around the largest chunk, and 1000 spans many chunks at once. The list is
  // repeated until the rows run out.
  const std::size_t sizes[] = {1, 7, 100, 3, 1000, 49, 50, 51};
  for (std::size_t turn = 0;; ++turn) {
    auto page = next_page(c, set.download(), parse, sizes[turn % std::size(sizes)]);
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_LE(c.ahead.bodies.size(), kChunksAhead);
    got.insert(got.end(), page->rows.begin(), page->rows.end());
    if (!page->has_more) break;
  }
  EXPECT_TRUE(c.chunks.empty());
  // Once has_more is false, no download may be left behind.
  EXPECT_TRUE(c.ahead.bodies.empty());
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << "row " << i;
  EXPECT_LE(set.most_in_flight.load(), static_cast<int>(kChunksAhead));
  std::lock_guard lock(set.mu);
  EXPECT_EQ(set.fetched.size(), set.rows.size());  // each chunk once
}

TEST(SnowflakeCursor, EmptyChunksAndUnknownCounts) {
  // A page of nothing still learns whether rows exist.
  Chunks one{.rows = {5}};
  ResultCursor c = one.cursor();
  // With a limit of 0 the chunk is still fetched, as only its rows can tell whether there are
  // more. They stay in the cursor.
  auto none = next_page(c, one.download(), one.parse(), 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->rows.empty());
  EXPECT_TRUE(none->has_more);
  EXPECT_EQ(one.fetched.size(), 1u);

  // Chunks holding no rows are stepped over four at a time.
  Chunks empty{.rows = {0, 0, 0, 0, 0, 3}};
  ResultCursor e = empty.cursor();
  // The first batch is four empty chunks, the second the last two, and the page goes on until it
  // finds the 3 rows.
  auto page = next_page(e, empty.download(), empty.parse(), 10);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->rows.size(), 3u);
  EXPECT_LE(empty.most_in_flight.load(), 4);
  EXPECT_EQ(empty.fetched.size(), 6u);

  // A chunk without a count is fetched alone.
  Chunks unknown{.rows = {50, 50}, .declared = {false, true}};
  ResultCursor u = unknown.cursor();
  // The first chunk's size is unknown, so the batch does not reach past it, although the limit of
  // 1,000 would allow both.
  EXPECT_EQ(chunk_batch_size(u, 1000), 1u);

  // Reading everything takes both pending chunks at once for one row.
  Chunks two{.rows = {1, 1}};
  ResultCursor w = two.cursor();
  w.whole_result = true;
  // By the row counts alone one chunk would do for this limit; whole_result makes the batch take
  // both.
  auto first = next_page(w, two.download(), two.parse(), 1);
  ASSERT_TRUE(first);
  EXPECT_EQ(two.fetched.size(), 2u);
  EXPECT_TRUE(first->has_more);
}

TEST(SnowflakeCursor, AFailingChunkKeepsTheRowsBeforeIt) {
  // All three chunks fall into one batch and the middle one fails to parse.
  Chunks set{.rows = {2, 2, 2}, .bad_body = "c1"};
  ResultCursor c = set.cursor();
  auto page = next_page(c, set.download(), set.parse(), 1000);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().message, "unreadable result chunk: bad");
  // The rows of c0 stay readable. c2 is dropped with the rest, so a later page cannot jump from c0
  // to c2 over the gap.
  EXPECT_EQ(c.rows.size(), 2u);
  EXPECT_TRUE(c.chunks.empty());
}

TEST(SnowflakeCursor, APageStopsAtItsByteBudgetButTakesItsFirstRow) {
  ResultCursor c;
  // Three such rows are put in the cursor directly: two fill a page by size, well under the limit
  // of 10 rows.
  const std::string ten_mib(10 * 1024 * 1024, 'x');
  for (int i = 0; i < 3; ++i) c.rows.push_back(core::Row{core::Cell::text(ten_mib)});
  Chunks none;
  auto first = next_page(c, none.download(), none.parse(), 10);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->rows.size(), 2u);
  EXPECT_TRUE(first->has_more);
  // A row of 20 MiB now stands before the 10 MiB row left over. It goes out alone; if a page could
  // refuse its first row for size, that row would block the result for good.
  c.rows.push_front(core::Row{core::Cell::text(ten_mib + ten_mib)});
  auto big = next_page(c, none.download(), none.parse(), 10);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->rows.size(), 1u);
  EXPECT_TRUE(big->has_more);
}

TEST(SnowflakeCursor, InlineRowsAndTheFormatOfChunks) {
  QueryData d;
  // The type "fixed" makes number cells of the texts "1" and "2".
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
  // The limit equals the number of rows, and no chunk follows, so the end is known without another
  // page.
  EXPECT_FALSE(page->has_more);
  for (const char* f : {"ARROW", "Arrow", "arrow"})
    EXPECT_TRUE(is_arrow_format(std::string(f))) << f;
  // Case is ignored, but the name must match whole: a trailing space is enough to refuse it.
  for (const char* f : {"arrow ", "json", ""}) EXPECT_FALSE(is_arrow_format(std::string(f))) << f;
}

namespace fh = testing::fake_http;

struct Storage {
  // Declared before client, so it exists when the constructor asks for its port and is destroyed
  // after the client.
  std::unique_ptr<fh::Server> server = fh::Server::start({});
  std::shared_ptr<SnowflakeClient> client;
  Storage() {
    core::ConnectionRequest req;
    auto p = std::make_shared<core::ConnConfig>();
    p->host = "127.0.0.1";
    p->port = server->port();
    p->ssl_mode = core::SslMode::disable;
    req.profile = p;
    client = *SnowflakeClient::create(req);
    // Set so that a token leaking into a storage request would show as an Authorization header in
    // the transcript.
    client->set_token("session-token-never-sent");
  }
  Chunk chunk(std::string path) { return {server->base_url() + path + "?sig=abc", std::nullopt}; }
};

TEST(SnowflakeChunkDownload, HeadersGzipAndRefusals) {
  Storage s;
  ASSERT_TRUE(s.server);
  // A chunk's body is rows joined by commas, without the brackets of an outer array.
  const std::string rows = R"(["1"],["2"])";
  s.server->route("GET", "/plain", [&](const fh::Request&) { return fh::Reply::text(200, rows); });
  s.server->route("GET", "/packed",
                  [&](const fh::Request&) { return fh::Reply::text(200, fh::gzip(rows)); });
  s.server->route("GET", "/declared", [&](const fh::Request&) {
    auto r = fh::Reply::text(200, rows);
    // Here the reply is marked as gzip, while /packed sends gzip bytes without saying so.
    r.gzip = true;
    return r;
  });
  s.server->route("GET", "/cut", [&](const fh::Request&) {
    const std::string gz = fh::gzip(rows);
    // A gzip stream ends in 8 bytes of checksum and length. Cutting 6 leaves all the data readable
    // but the stream unfinished, and that must count as an error.
    return fh::Reply::text(200, gz.substr(0, gz.size() - 6));
  });
  s.server->route("GET", "/moved", [&](const fh::Request&) {
    auto r = fh::Reply::text(302, "");
    r.headers.push_back({"Location", "http://127.0.0.1:1/elsewhere"});
    return r;
  });
  // The number under "n" is not a header text and must be left out of the request.
  const auto headers = *core::json::parse(R"({"x-amz-server-side-encryption-customer-key": "K",
      "x-amz-server-side-encryption-customer-algorithm": "AES256", "n": 5})");
  const auto none = core::json::Value::object();

  // Given both, the key from the headers is sent and not the one passed beside them.
  EXPECT_EQ(download_chunk(*s.client, s.chunk("/plain"), headers, std::string("QRMK")), rows);
  // Without headers, the passed key is sent along with the algorithm's header.
  EXPECT_EQ(download_chunk(*s.client, s.chunk("/plain"), none, std::string("QRMK")), rows);
  EXPECT_EQ(download_chunk(*s.client, s.chunk("/packed"), none, std::nullopt), rows);
  EXPECT_EQ(download_chunk(*s.client, s.chunk("/declared"), none, std::nullopt), rows);
  auto t = s.server->transcript();
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t[0].header("x-amz-server-side-encryption-customer-key"), "K");
  EXPECT_FALSE(t[0].header("n"));
  EXPECT_EQ(t[1].header("x-amz-server-side-encryption-customer-key"), "QRMK");
  EXPECT_EQ(t[1].header("x-amz-server-side-encryption-customer-algorithm"), "AES256");
  EXPECT_FALSE(t[2].header("x-amz-server-side-encryption-customer-key"));
  for (const auto& r : t) EXPECT_FALSE(r.header("Authorization"));

  auto cut = download_chunk(*s.client, s.chunk("/cut"), none, std::nullopt);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, core::ErrorKind::internal);
  EXPECT_THAT(cut.error().message, ::testing::StartsWith("unreadable result chunk: "));
  auto moved = download_chunk(*s.client, s.chunk("/moved"), none, std::nullopt);
  ASSERT_FALSE(moved);
  EXPECT_THAT(moved.error().message, ::testing::HasSubstr("redirect"));
  // JSON decodes the escape to a line feed, which no header value may hold.
  auto lf = download_chunk(*s.client, s.chunk("/plain"), *core::json::parse(R"({"x": "a\nb"})"),
                           std::nullopt);
  ASSERT_FALSE(lf);
  EXPECT_EQ(lf.error().kind, core::ErrorKind::network);
  EXPECT_FALSE(download_chunk(*s.client, {"file:///etc/passwd", std::nullopt}, none, std::nullopt));
  // The four above plus /cut and /moved: the line feed and the file URL were refused before any
  // request went out.
  EXPECT_EQ(s.server->transcript().size(), 6u);
}

TEST(SnowflakeChunkDownload, InflationStopsAtItsCap) {
  const std::string big(100'000, 'x');
  // The packed body is far smaller than 64 KiB, so the cap must count the bytes that come out, not
  // those that go in.
  auto r = unpack_chunk(testing::fake_http::gzip(big), 64 * 1024);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message,
              ::testing::StartsWith("unreadable result chunk: the chunk is larger than"));
  // A body of exactly the cap's size still passes.
  EXPECT_EQ(unpack_chunk(testing::fake_http::gzip(big), 100'000), big);
  // Gzip is known by its first two bytes. One byte is not enough, so the body comes back as it is.
  EXPECT_EQ(unpack_chunk("\x1f"), "\x1f");
}

TEST(SnowflakeChunkDownload, JsonChunks) {
  ResultCursor c;
  c.columns = {RowType{.name = "A", .type = "text"}};
  // The cursor has one column, so the second cell of the first row is dropped.
  auto rows = parse_json_chunk(c, R"(["a", "extra"], ["b"])");
  ASSERT_TRUE(rows);
  EXPECT_THAT(*rows,
              ElementsAre(core::Row{core::Cell::text("a")}, core::Row{core::Cell::text("b")}));
  auto comma = parse_json_chunk(c, R"(["a"],)");
  ASSERT_FALSE(comma);
  EXPECT_THAT(comma.error().message, ::testing::StartsWith("unreadable result chunk: "));
}

}  // namespace
}  // namespace zv::engines::snowflake
