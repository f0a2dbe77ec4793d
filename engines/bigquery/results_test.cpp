// Result pages: decoding, rows as cells, and a cursor that reads further pages
// from the fake only when its queue runs dry.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engines/bigquery/connect_internal.h"
#include "engines/bigquery/results.h"
#include "engines/bigquery/session.h"
#include "engines/bigquery/test_support.h"

namespace zv::engines::bigquery {
namespace {

namespace json = core::json;
using namespace testing;

// Dereferences without a check, so the tests must pass valid JSON.
json::Value parse(std::string_view text) { return *json::parse(text); }

TEST(BigQueryResults, PagesAreReadStrictly) {
  // The three rows cover the shapes a row can take: one value too many, one too few, and a string
  // instead of an object. The unknown member "x" must not spoil the page.
  auto page = read_query_page(parse(
      R"({"jobComplete":true,"schema":{"fields":[{"name":"n","type":"INTEGER"},{"name":"s"}]},)"
      R"("rows":[{"f":[{"v":"1"},{"v":"a"},{"v":"extra"}]},{"f":[{"v":null}]},"odd"],"pageToken":"t","x":[]})"));
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->job_complete);
  const auto rows = rows_to_cells(*page->schema, page->rows, std::nullopt, std::nullopt);
  ASSERT_EQ(rows.size(), 3u);
  // The surplus third value is dropped. The second field has no type in the schema and is read as
  // text.
  EXPECT_EQ(rows[0], (std::vector<core::Cell>{core::Cell::number("1"), core::Cell::text("a")}));
  // One value for two fields gives one cell; the row isn't padded with nulls.
  EXPECT_EQ(rows[1], (std::vector<core::Cell>{core::Cell::null()}));
  EXPECT_TRUE(rows[2].empty());
  // Each text has one member of the wrong type, and the last isn't an object at all. A null in
  // place of the rows is refused too, unlike an absent member.
  for (const char* bad :
       {R"({"rows":null})", R"({"jobComplete":"true"})", R"({"pageToken":5})", "[]"})
    EXPECT_FALSE(read_query_page(parse(bad))) << bad;
  EXPECT_FALSE(read_query_page(parse("{}"))->job_complete);
}

// Each test gets its own fake server and an open session on it. A fatal failure in SetUp keeps the
// test body from running, so the tests use both pointers unchecked. The session is declared last
// and therefore released first.
class BigQueryCursorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = start_fake();
    ASSERT_TRUE(fake_);
    core::ConnConfig c = fake_profile(*fake_);
    c.properties["key_file"] = write_file("sa.json", fake_->service_account_json());
    auto opened = open_session(request_for(c));
    ASSERT_TRUE(opened) << opened.error().message;
    session_ = *opened;
  }
  // Builds the cursor as if a job had just delivered this page, without any request. The fixed job
  // id and location show up again in the URLs of later page reads.
  JobCursor cursor(std::string_view first_page) {
    return JobCursor::from_page(JobRef{"zv-test", "zorvantis_9", std::string("EU")},
                                *read_query_page(parse(first_page)), 262'144, 32);
  }
  std::unique_ptr<fb::FakeBigQuery> fake_;
  std::shared_ptr<BigQuerySession> session_;
};

TEST_F(BigQueryCursorTest, ReadsThePagesItLacks) {
  JobCursor c = cursor(R"({"jobComplete":true,"schema":{"fields":[{"name":"n","type":"INTEGER"}]},)"
                       R"("rows":[{"f":[{"v":"1"}]},{"f":[{"v":"2"}]}],"pageToken":"p2"})");
  // The queue holds two rows, so one can be served without a request; the other row and the token
  // both mean there is more.
  auto first = take_rows(session_->client(), c, 1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->rows.size(), 1u);
  EXPECT_TRUE(first->has_more);
  // Counted after the first take, so the difference below covers the second take alone.
  const std::size_t before = fake_->transcript().size();

  // The page has no token, which makes it the last one.
  fake_->script(fb::Route::api, {200, R"({"rows":[{"f":[{"v":"3"}]}]})"});
  // One row comes from the queue, which leaves 249'999 missing; the request asks for the page
  // maximum of 10000 instead.
  auto rest = take_rows(session_->client(), c, 250'000);
  ASSERT_TRUE(rest) << rest.error().message;
  ASSERT_EQ(rest->rows.size(), 2u);
  // The fetched row has to come after the queued one, in the order of the result.
  EXPECT_EQ(rest->rows[1][0], core::Cell::number("3"));
  EXPECT_FALSE(rest->has_more);
  const auto requests = fake_->transcript();
  // Exactly one more request: the page without a token must end the read although the limit is far
  // from reached.
  ASSERT_EQ(requests.size(), before + 1);
  EXPECT_EQ(requests.back().target,
            "/bigquery/v2/projects/zv-test/queries/zorvantis_9?maxResults=10000&"
            "formatOptions.useInt64Timestamp=true&location=EU&pageToken=p2");
}

TEST_F(BigQueryCursorTest, ARepeatedTokenFailsInsteadOfLooping) {
  JobCursor c =
      cursor(R"({"jobComplete":true,"schema":{"fields":[{"name":"n"}]},"pageToken":"same"})");
  // The page carries a row along with the old token; the call must fail all the same and not
  // return that row.
  fake_->script(fb::Route::api, {200, R"({"rows":[{"f":[{"v":"x"}]}],"pageToken":"same"})"});
  auto taken = take_rows(session_->client(), c, 10);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().kind, core::ErrorKind::server);
  EXPECT_EQ(taken.error().message, "BigQuery repeated a page token.");
  // The failed call leaves the cursor's token as it was.
  EXPECT_EQ(c.page_token, "same");

  fake_->script(fb::Route::api, {200, R"({"rows":null})"});
  auto unreadable = get_query_results(session_->client(), c.job, {});
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message, "BigQuery sent an unreadable result.");
}

TEST_F(BigQueryCursorTest, CatalogReadsComeBackAsTexts) {
  // The scripted answers are used in order: the insert, a poll that finds the job still running,
  // and the poll that brings the rows.
  fake_->script(fb::Route::api,
                {200, R"({"jobReference":{"projectId":"zv-test","jobId":"srv_1"}})"});
  // This answer comes back at once, so the wait really sleeps its first 100 ms before it polls
  // again.
  fake_->script(fb::Route::api, {200, R"({"jobComplete":false})"});
  fake_->script(
      fb::Route::api,
      {200,
       R"({"jobComplete":true,"schema":{"fields":[{"name":"t"},{"name":"n","type":"INTEGER"}]},)"
       R"("rows":[{"f":[{"v":"orders"},{"v":"3"}]},{"f":[{"v":"customers"},{"v":null}]}]})"});
  auto rows =
      query_text_rows(session_->client(), "SELECT t, n FROM x WHERE s = @schema", {"zv_sales"});
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0], (core::TextRow{"orders", "3"}));
  // A NULL stays apart from an empty text: it comes back as an empty optional.
  EXPECT_EQ((*rows)[1], (core::TextRow{"customers", std::nullopt}));

  const auto requests = fake_->transcript();
  // The last three requests are the insert and its two polls, so the insert is third from the end.
  const auto& insert = requests[requests.size() - 3];
  EXPECT_EQ(insert.method, "POST");
  EXPECT_THAT(insert.body,
              ::testing::HasSubstr(R"("parameterMode":"NAMED","queryParameters":[)"
                                   R"({"parameterType":{"type":"STRING"},"parameterValue":)"
                                   R"({"value":"zv_sales"},"name":"schema"}])"));
  // The 120 seconds that catalog statements get, in milliseconds and as a string.
  EXPECT_THAT(insert.body, ::testing::HasSubstr(R"("jobTimeoutMs":"120000")"));
  // The polls use the id from the insert's answer, and there is no location parameter because that
  // answer names none.
  EXPECT_EQ(requests.back().target,
            "/bigquery/v2/projects/zv-test/queries/srv_1?maxResults=10000&"
            "formatOptions.useInt64Timestamp=true&timeoutMs=10000");
  // @b has no value, so the call fails instead of running with a parameter missing.
  EXPECT_FALSE(query_text_rows(session_->client(), "SELECT @a, @b", {"1"}));
}

TEST_F(BigQueryCursorTest, TheFakeRunsJobsOnItsData) {
  // Order 2 has a NULL note, which no comparison with @note matches, so the second condition is
  // what brings it in. ORDER BY fixes the order the checks rely on.
  auto rows = query_text_rows(session_->client(),
                              "SELECT id, note, amount, placed_at FROM `zv-test.zv_sales.orders` "
                              "WHERE note = @note OR id = 2 ORDER BY id",
                              {"first"});
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 2u);
  // The request asks for timestamps as integers, yet the caller gets readable text with its UTC
  // offset.
  EXPECT_EQ((*rows)[0], (core::TextRow{"1", "first", "12.50", "2024-01-02 03:04:05+00:00"}));
  EXPECT_EQ((*rows)[1], (core::TextRow{"2", std::nullopt, "250.00", "2024-02-03 04:05:06+00:00"}));

  // More rows than one page: the cursor reads on with page tokens.
  JobRequest many;
  many.sql = "SELECT range AS n FROM range(25)";
  // The first page holds at most 10 of the 25 rows, so take_rows has to fetch the others by token.
  auto run = run_plain_job(session_->client(), many, 10);
  ASSERT_TRUE(run) << run.error().message;
  JobCursor cursor = JobCursor::from_page(run->first, run->second, std::nullopt, std::nullopt);
  auto all = take_rows(session_->client(), cursor, 100);
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(all->rows.size(), 25u);
  // The range starts at 0, so the last of 25 rows is 24; this shows that the pages were joined in
  // order.
  EXPECT_EQ(all->rows.back()[0], core::Cell::number("24"));
  EXPECT_FALSE(all->has_more);

  // The unknown column is found by the server, and its error code must reach the caller unchanged
  // through the insert and the wait.
  auto wrong = query_text_rows(session_->client(), "SELECT nope FROM `zv_sales.orders`", {});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code, "invalidQuery");
}

}  // namespace
}  // namespace zv::engines::bigquery
