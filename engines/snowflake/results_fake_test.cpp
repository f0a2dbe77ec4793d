// Results through the fake Snowflake, in process: the same large table read
// in Arrow and in JSON gives the same pages, and the storage route's faults
// end in their errors without losing the rows read before.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/uuid.h"
#include "engines/snowflake/client.h"
#include "engines/snowflake/results.h"
#include "testing/fake_snowflake/fake_snowflake.h"
#include "testing/test_pki.h"

namespace zv::engines::snowflake {
namespace {

namespace fs = testing::fake_snowflake;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each column strains one conversion. For i = 1, HUGE is 10^20, already past 64 bits, and TS is
// 1.000003 s after 23:59:00. TS crosses into 1970 at i = 60 and D at i = 3653, so both signs of
// the epoch offset occur.
constexpr const char* kTable = R"sql(
CREATE TABLE WIDE AS SELECT i AS ID,
  CAST(i AS DECIMAL(12, 3)) / 7 AS AMOUNT,
  CAST(i AS HUGEINT) * 100000000000000000000 AS HUGE,
  CASE WHEN i % 7 = 0 THEN NULL ELSE 'name ' || i || ' é' END AS NAME,
  TIMESTAMP '1969-12-31 23:59:00' + INTERVAL (i * 1000003) MICROSECOND AS TS,
  DATE '1960-01-01' + CAST(i AS INTEGER) AS D,
  i % 3 = 0 AS FLAG, CAST(i AS DOUBLE) / 16 AS R, CAST('\xAA\xBB' AS BLOB) AS B
FROM range(50000) t(i);
)sql";

// One cell per line, so a mismatch between two rows prints as readable text.
std::string row_json(const core::Row& row) {
  std::string out;
  for (const core::Cell& cell : row) out += core::to_json(cell) + "\n";
  return out;
}

class SnowflakeResultsTest : public ::testing::Test {
 protected:
  // The ASSERT macros need a function that returns void, which is why this one does. It must run
  // before client(), which reads the fake's port.
  void start(fs::Config c = {}) {
    ASSERT_TRUE(testing::test_pki().ok);
    c.password = "pw-results-run";
    c.cert_file = testing::test_pki().cert;
    c.key_file = testing::test_pki().key;
    // SMALL holds N from 0 to 2999. A test that brings its own fixture has no SMALL.
    if (c.fixture_sql.empty()) c.fixture_sql = "CREATE TABLE SMALL AS FROM range(3000) t(N);";
    fake_ = fs::FakeSnowflake::start(std::move(c));
    ASSERT_TRUE(fake_);
  }

  // Every call signs in anew, so a session setting changed through one client does not reach
  // another. The password must be the one start() gave the fake.
  std::shared_ptr<SnowflakeClient> client() {
    auto p = std::make_shared<core::ConnConfig>();
    p->engine = core::EngineKind::snowflake;
    p->host = "localhost";
    p->port = fake_->port();
    p->ssl_mode = core::SslMode::verify_full;
    p->tls_files.ca_file = testing::test_pki().ca;
    p->username = "jsmith";
    p->database = "ZV_TEST";
    p->properties = {{"account", "XY12345"}};
    core::ConnectionRequest req;
    req.profile = p;
    req.password = "pw-results-run";
    auto c = SnowflakeClient::create(req);
    EXPECT_TRUE(c) << c.error().message;
    if (!c) return nullptr;
    EXPECT_TRUE(snowflake_login(**c));
    return *c;
  }

  core::Result<ResultCursor> run(SnowflakeClient& c, const std::string& sql) {
    ZV_ASSIGN_OR_RETURN(auto data, snowflake_query(c, sql, {}, core::random_uuid()));
    return build_result_cursor(std::move(data), std::nullopt, std::nullopt);
  }

  // The lambdas hold the client and the cursor by reference, so both must outlive the downloads,
  // including those next_page leaves running ahead in the cursor.
  core::Result<ResultPage> page(SnowflakeClient& c, ResultCursor& cursor, std::size_t limit) {
    const ChunkDownload download = [&](const Chunk& chunk) {
      return download_chunk(c, chunk, cursor.chunk_headers, cursor.qrmk);
    };
    const ChunkParse parse = [&](std::string_view body) { return parse_chunk(cursor, body); };
    return next_page(cursor, download, parse, limit);
  }

  std::unique_ptr<fs::FakeSnowflake> fake_;
};

TEST_F(SnowflakeResultsTest, ArrowAndJsonGiveTheSamePages) {
  fs::Config c;
  // The first 3,000 rows come inline and the other 47,000 in chunks of 3,000, which makes the 16
  // chunks checked below.
  c.chunk_rows = 3000;
  c.fixture_sql = kTable;
  start(c);
  auto arrow = client(), json = client();
  ASSERT_TRUE(arrow && json);
  // The format is set on this session alone; the arrow session keeps the default.
  ASSERT_TRUE(snowflake_query(*json, "ALTER SESSION SET QUERY_RESULT_FORMAT = 'JSON'", {},
                              core::random_uuid()));
  // The rows are compared by position, so both results need the same order.
  const std::string sql = "SELECT * FROM WIDE ORDER BY ID";
  auto a = run(*arrow, sql), j = run(*json, sql);
  ASSERT_TRUE(a && j) << (a ? j.error().message : a.error().message);
  EXPECT_TRUE(a->arrow_chunks);
  EXPECT_FALSE(j->arrow_chunks);
  EXPECT_EQ(a->chunks.size(), 16u);
  std::size_t rows = 0;
  // A page of 7,000 ends inside a chunk: the first takes 3,000 inline rows, one whole chunk and
  // 1,000 rows of the next. The eighth page holds the last 1,000 rows.
  for (bool more = true; more;) {
    auto pa = page(*arrow, *a, 7000), pj = page(*json, *j, 7000);
    ASSERT_TRUE(pa && pj) << (pa ? pj.error().message : pa.error().message);
    // Checked before the loop below, which indexes both pages by the Arrow page's size.
    ASSERT_EQ(pa->rows.size(), pj->rows.size()) << "after " << rows;
    for (std::size_t r = 0; r < pa->rows.size(); ++r)
      ASSERT_EQ(row_json(pa->rows[r]), row_json(pj->rows[r])) << "row " << rows + r;
    rows += pa->rows.size();
    // The loop follows the Arrow side only, so the two must agree on when the result ends.
    EXPECT_EQ(pa->has_more, pj->has_more);
    more = pa->has_more;
  }
  EXPECT_EQ(rows, 50'000u);
  // One fake serves both clients, so the peak covers the downloads of both cursors.
  EXPECT_LE(fake_->storage_peak_in_flight(), 4);
  EXPECT_GE(fake_->storage_peak_in_flight(), 1);

  // Spot checks against the texts Snowflake shows, before and after 1970.
  auto few = run(*arrow, "SELECT * FROM WIDE WHERE ID IN (0, 1, 7) ORDER BY ID");
  ASSERT_TRUE(few) << few.error().message;
  // The three rows arrive inline, so they are read from the cursor without asking for a page.
  ASSERT_EQ(few->rows.size(), 3u);
  EXPECT_EQ(few->rows[1][4], core::Cell::temporal("1969-12-31 23:59:01.000003000", false));
  EXPECT_EQ(few->rows[0][5], core::Cell::temporal("1960-01-01", false));
  EXPECT_EQ(few->rows[1][2], core::Cell::number("100000000000000000000"));
  EXPECT_EQ(few->rows[2][3], core::Cell::null());
  // 7 / 16 is exact in binary, so the text has no rounding tail.
  EXPECT_EQ(few->rows[2][7], core::Cell::number("0.4375"));
  // A time is a scaled number in Arrow, shown as a clock; JSON sends it as text.
  auto time = run(*arrow, "SELECT TIME '12:34:56.123456' AS T");
  ASSERT_TRUE(time) << time.error().message;
  EXPECT_EQ(time->rows.at(0).at(0), core::Cell::temporal("12:34:56.123456000", false));
}

TEST_F(SnowflakeResultsTest, StorageFaultsEndInTheirErrors) {
  fs::Config c;
  // Rows 0 to 999 come inline, and two chunks hold 1000 to 1999 and 2000 to 2999.
  c.chunk_rows = 1000;
  c.declare_chunk_coding = false;
  start(c);
  auto sf = client();
  ASSERT_TRUE(sf);
  struct Case {
    fs::StorageFault fault;
    core::ErrorKind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {fs::StorageFault::truncated_gzip, core::ErrorKind::internal, "unreadable result chunk: "},
      {fs::StorageFault::forbidden, core::ErrorKind::internal, "unreadable result: "},
      {fs::StorageFault::redirect, core::ErrorKind::internal, "unreadable result chunk: "},
      {fs::StorageFault::cut, core::ErrorKind::network, ""},
      {fs::StorageFault::oversized, core::ErrorKind::internal,
       "unreadable result chunk: the chunk is larger than 512 MiB"},
  };
  for (const Case& k : cases) {
    // Each fault gets a fresh cursor, because a failed page uses up the cursor's chunks. The
    // client is shared, so a storage fault must leave its session usable.
    auto cursor = run(*sf, "SELECT N FROM SMALL ORDER BY N");
    ASSERT_TRUE(cursor) << cursor.error().message;
    ASSERT_EQ(cursor->chunks.size(), 2u);
    auto first = page(*sf, *cursor, 1000);
    ASSERT_TRUE(first) << first.error().message;
    // Scripted only once the first page of 1,000 inline rows is in hand, so the fault meets the
    // second page.
    fake_->script_storage(k.fault);
    auto second = page(*sf, *cursor, 2000);
    ASSERT_FALSE(second) << static_cast<int>(k.fault);
    EXPECT_EQ(second.error().kind, k.kind) << second.error().message;
    EXPECT_THAT(second.error().message, StartsWith(k.message));
    // The signature in a chunk's URL is what grants access to it, so it must not show in an error
    // message.
    EXPECT_THAT(second.error().message, ::testing::Not(HasSubstr("X-Amz-Signature")));
  }
  // A chunk URL past its expiry is refused by the storage service with XML,
  // which no Arrow reader takes.
  {
    auto late = run(*sf, "SELECT N FROM SMALL ORDER BY N");
    ASSERT_TRUE(late);
    fake_->advance_clock(std::chrono::hours(2));
    auto expired = page(*sf, *late, 2000);
    ASSERT_FALSE(expired);
    EXPECT_THAT(expired.error().message, StartsWith("unreadable result: "));
    // The fake's clock stays two hours ahead, so the rest of the test signs in again at the new
    // time.
    sf = client();
    ASSERT_TRUE(sf);
  }
  // Undeclared gzip is unpacked: the whole result arrives when nothing goes wrong.
  auto cursor = run(*sf, "SELECT N FROM SMALL ORDER BY N");
  ASSERT_TRUE(cursor);
  // The limit is above the 3,000 rows, so one page takes the inline rows and both chunks.
  auto all = page(*sf, *cursor, 5000);
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(all->rows.size(), 3000u);
  EXPECT_EQ(all->rows.back(), core::Row{core::Cell::number("2999")});
  // The chunks carried the query's key and no session token.
  for (const auto& r : fake_->transcript()) {
    // The transcript holds the sign-ins and the queries too; only storage requests are checked.
    if (!r.path.starts_with("/storage/")) continue;
    EXPECT_EQ(r.header("x-amz-server-side-encryption-customer-algorithm"), "AES256");
    EXPECT_TRUE(r.header("x-amz-server-side-encryption-customer-key"));
    EXPECT_FALSE(r.header("Authorization"));
  }
  // Storage reached by other means than https is refused before any request.
  EXPECT_FALSE(download_chunk(*sf, {"file:///etc/passwd", 1}, cursor->chunk_headers, cursor->qrmk));
}

TEST_F(SnowflakeResultsTest, ChunkHeadersFromTheAnswerAreTheOnlyOnesSent) {
  fs::Config c;
  c.chunk_rows = 1000;
  start(c);
  auto sf = client();
  ASSERT_TRUE(sf);
  auto cursor = run(*sf, "SELECT N FROM SMALL ORDER BY N");
  ASSERT_TRUE(cursor);
  // headers_with dereferences the key, so a result without one has to stop the test here.
  ASSERT_TRUE(cursor->qrmk);
  // The text is pasted into the JSON unescaped, so an escape in extra is decoded by the JSON
  // parser.
  const auto headers_with = [&](const std::string& extra) {
    return *core::json::parse(R"({"x-amz-server-side-encryption-customer-key": ")" + *cursor->qrmk +
                              R"(", "x-amz-server-side-encryption-customer-algorithm": "AES256",)"
                              R"( "x-zv-extra": ")" +
                              extra + "\"}");
  };
  const auto headers = headers_with("1");
  // The key passed here differs from the one in the headers. The headers must win, as the
  // transcript shows below.
  auto body = download_chunk(*sf, cursor->chunks.front(), headers, std::string("not-the-key"));
  ASSERT_TRUE(body) << body.error().message;
  EXPECT_EQ(parse_chunk(*cursor, *body)->size(), 1000u);
  const auto t = fake_->transcript();
  ASSERT_TRUE(t.back().path.starts_with("/storage/"));
  EXPECT_EQ(t.back().header("x-zv-extra"), "1");
  EXPECT_EQ(t.back().header("x-amz-server-side-encryption-customer-key"), *cursor->qrmk);

  // The JSON escape becomes a real line feed in the header's value, which would split the header
  // in two. The request fails instead.
  auto lf = download_chunk(*sf, cursor->chunks.front(), headers_with("a\\nb"), cursor->qrmk);
  ASSERT_FALSE(lf);
  EXPECT_EQ(lf.error().kind, core::ErrorKind::network);
}

}  // namespace
}  // namespace zv::engines::snowflake
