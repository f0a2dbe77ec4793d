// The BigQuery monitor: job numbers, the jobs listing with its fallback to
// the account's own jobs, cancelling a listed job, and the largest tables.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/json/json.h"
#include "engines/bigquery/connect_internal.h"
#include "engines/bigquery/monitor.h"
#include "engines/bigquery/session.h"
#include "engines/bigquery/test_support.h"
#include "testing/matchers.h"

namespace zv::engines::bigquery {
namespace {

namespace json = core::json;
using ::testing::ElementsAre;
using ::testing::Pair;
using namespace testing;
using zv::testing::fake_http::Request;

// job_number is pinned to fixed values because kill_process finds a job by hashing its id again;
// the empty text yields the bare starting value, as no byte is mixed in.
TEST(BigQueryMonitorParts, JobNumbersAndQueryCuts) {
  // The published FNV-1a 64-bit vectors, shifted right by one.
  EXPECT_EQ(job_number(""), static_cast<std::int64_t>(0xcbf29ce484222325ULL >> 1));
  EXPECT_EQ(job_number("a"), static_cast<std::int64_t>(0xaf63dc4c8601ec8cULL >> 1));
  EXPECT_EQ(job_number("foobar"), static_cast<std::int64_t>(0x85944171f73967e8ULL >> 1));

  const std::string exact(4000, 'q');
  EXPECT_EQ(cut_query_text(exact), exact);
  const std::string split = std::string(3999, 'q') + "é";  // é spans bytes 3999 and 4000
  EXPECT_EQ(cut_query_text(split), std::string(3999, 'q') + "…");
}

// Members are destroyed in reverse order, so this holder lets go of the session before the fake
// server it talks to goes away. Swapping the two would reverse that.
struct Open {
  std::unique_ptr<fb::FakeBigQuery> fake;
  std::shared_ptr<BigQuerySession> session;
};

Open open_fake() {
  Open o;
  o.fake = start_fake();
  if (!o.fake) return o;
  core::ConnConfig c = fake_profile(*o.fake);
  c.properties["key_file"] = write_file("sa.json", o.fake->service_account_json());
  auto s = open_session(request_for(c));
  if (s) o.session = *s;
  return o;
}

// Queues a 403 for the next API request, in the shape of a BigQuery error answer. Scripted answers
// are used up in order, so where this is called among the others decides which request is refused.
void script_refusal(fb::FakeBigQuery& fake) {
  fake.script(fb::Route::api,
              {.status = 403, .body = R"({"error": {"code": 403, "message": "Access Denied",
                           "errors": [{"reason": "accessDenied", "message": "Access Denied"}]}})"});
}

// The start is clamped to the transcript's size, so a mark past the end gives an empty list
// instead of an invalid iterator.
std::vector<Request> since(const fb::FakeBigQuery& fake, std::size_t from) {
  auto all = fake.transcript();
  return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
}

TEST(BigQueryMonitor, ListsOwnJobsWhenAllUsersIsRefusedAndCancelsAListedOne) {
  Open o = open_fake();
  ASSERT_TRUE(o.session);
  auto* m = static_cast<BigQueryMonitor*>(o.session->monitor());
  ASSERT_TRUE(m);
  // The fixed clock makes the durations below exact: a start at 40000 is 60000 ms ago.
  m->set_clock([] { return std::int64_t{100'000}; });
  const std::string long_text = std::string(3999, 'x') + "é";
  script_refusal(*o.fake);
  // Five jobs, each for one rule: a running one with an overlong query, a pending one with just a
  // creation time, a finished one, one without status whose start time is a number, and one
  // without a reference. The doubled braces are fmt escapes.
  o.fake->script(fb::Route::api, {.status = 200,
                                  .body = fmt::format(R"({{"jobs": [
      {{"jobReference": {{"projectId": "zv-test", "jobId": "run1", "location": "EU"}},
       "status": {{"state": "RUNNING"}}, "user_email": "a@x", "statistics": {{"startTime": "40000"}},
       "configuration": {{"query": {{"query": "{}"}}}}}},
      {{"jobReference": {{"projectId": "zv-test", "jobId": "wait1"}}, "status": {{"state": "PENDING"}},
       "statistics": {{"creationTime": "1000"}}}},
      {{"jobReference": {{"projectId": "zv-test", "jobId": "done1"}}, "status": {{"state": "DONE"}}}},
      {{"jobReference": {{"projectId": "zv-test", "jobId": "nostatus"}},
       "statistics": {{"startTime": 99000, "creationTime": "1"}}}},
      {{"status": {{"state": "RUNNING"}}}}]}})",
                                                      long_text)});
  const std::size_t before = o.fake->transcript().size();
  auto snap = m->snapshot(30);
  ASSERT_TRUE(snap) << snap.error().message;
  EXPECT_THAT(snap->unavailable,
              ElementsAre("BigQuery is serverless: there are no connections, locks or replicas to "
                          "show.",
                          "Only this account's jobs are shown: listing every user's jobs needs "
                          "bigquery.jobs.listAll."));
  // done1 and the job without a reference are left out of the five.
  ASSERT_EQ(snap->processes.size(), 3u);
  const auto& run = snap->processes[0];
  EXPECT_EQ(run.pid, job_number("run1"));
  EXPECT_EQ(run.client, std::optional<std::string>("run1"));
  EXPECT_EQ(run.user, std::optional<std::string>("a@x"));
  EXPECT_EQ(run.state, std::optional<std::string>("running"));
  EXPECT_EQ(run.duration_ms, std::optional<std::int64_t>(60'000));
  EXPECT_EQ(run.query, std::optional<std::string>(std::string(3999, 'x') + "…"));
  EXPECT_TRUE(run.active);
  EXPECT_EQ(snap->processes[1].state, std::optional<std::string>("pending"));
  // wait1 has no startTime, so its age counts from creationTime: 100000 - 1000.
  EXPECT_EQ(snap->processes[1].duration_ms, std::optional<std::int64_t>(99'000));
  EXPECT_FALSE(snap->processes[1].active);
  EXPECT_TRUE(snap->processes[2].active);
  // creationTime "1" is not used in its place, as startTime is present.
  EXPECT_FALSE(snap->processes[2].duration_ms);  // a number, not a text
  // The two counts cover different jobs: run1 and nostatus are active, while run1 and wait1 are
  // over the 30 seconds, as pending jobs count there too.
  EXPECT_EQ(snap->active_queries, std::optional<std::int64_t>(2));
  EXPECT_EQ(snap->long_running, std::optional<std::int64_t>(2));

  const auto listed = since(*o.fake, before);
  ASSERT_EQ(listed.size(), 2u);
  using Q = std::vector<std::pair<std::string, std::string>>;
  const Q four = {{"stateFilter", "running"},
                  {"stateFilter", "pending"},
                  {"projection", "full"},
                  {"maxResults", "500"}};
  Q all_users = four;
  all_users.emplace_back("allUsers", "true");
  // Compared as a list of pairs because stateFilter occurs twice and the order matters.
  EXPECT_EQ(Q(listed[0].query.begin(), listed[0].query.end()), all_users);
  EXPECT_EQ(Q(listed[1].query.begin(), listed[1].query.end()), four);

  const std::size_t quiet = o.fake->transcript().size();
  // value_or(!false) turns an error into true, so an error cannot pass for the expected false.
  EXPECT_EQ(m->kill("12345", false).value_or(!false), false);
  EXPECT_EQ(m->kill("99999999999999999999", true).value_or(!false), false);
  EXPECT_EQ(o.fake->transcript().size(), quiet);
  o.fake->script(fb::Route::api, {.status = 200, .body = R"({"job": {}})"});
  // The number as a browser sends it back: rounded to a double.
  const std::int64_t rounded = job_number("run1") ^ 1;
  ASSERT_NE(rounded, job_number("run1"));
  ASSERT_EQ(static_cast<double>(rounded), static_cast<double>(job_number("run1")));
  EXPECT_EQ(m->kill(std::to_string(rounded), false).value_or(!true), true);
  const auto cancels = since(*o.fake, quiet);
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0].method, "POST");
  EXPECT_TRUE(cancels[0].path.ends_with("/jobs/run1/cancel")) << cancels[0].path;

  // Text that is no number is an error, unlike a number that matches no job, which is false.
  EXPECT_THAT(m->kill("abc", false),
              zv::testing::ErrorIs(core::ErrorKind::invalid_input,
                                   ::testing::Eq("Enter the process id as a number.")));
  auto settings = m->server_settings("x");
  ASSERT_TRUE(settings);
  EXPECT_TRUE(settings->empty());
  EXPECT_EQ(o.fake->transcript().size(), quiet + 1);
}

TEST(BigQueryMonitor, LargestTablesPerDatasetSkippingAFailingOne) {
  Open o = open_fake();
  ASSERT_TRUE(o.session);
  core::Monitor& m = *o.session->monitor();
  // The body holds a job's reference and status as well as a result's schema and rows, and is
  // scripted twice, so the same answer serves both requests of one dataset's query.
  const auto sizes = [&](const std::vector<std::array<std::string, 3>>& rows) {
    std::string body = R"({"jobReference": {"projectId": "zv-test", "jobId": "j"},
      "status": {"state": "DONE"}, "jobComplete": true, "schema": {"fields": [
      {"name": "table_id", "type": "STRING"}, {"name": "size_bytes", "type": "INTEGER"},
      {"name": "row_count", "type": "INTEGER"}]}, "rows": [)";
    for (std::size_t i = 0; i < rows.size(); ++i)
      body += fmt::format(R"({}{{"f": [{{"v": "{}"}}, {{"v": "{}"}}, {{"v": "{}"}}]}})",
                          i ? "," : "", rows[i][0], rows[i][1], rows[i][2]);
    body += fmt::format(R"(], "totalRows": "{}"}})", rows.size());
    o.fake->script(fb::Route::api, {.status = 200, .body = body, .times = 2});
  };
  // Listed as b, a, c, while the statements below are expected as a, b, c, which settles that the
  // refusal scripted second falls on b.
  const auto datasets = [&] {
    o.fake->script(fb::Route::api, {.status = 200, .body = R"({"datasets": [
        {"datasetReference": {"datasetId": "b"}}, {"datasetReference": {"datasetId": "a"}},
        {"datasetReference": {"datasetId": "c"}}]})"});
  };
  const auto statements = [&](std::size_t from) {
    std::vector<std::string> out;
    for (const Request& r : since(*o.fake, from))
      if (r.method == "POST" && r.path.ends_with("/jobs"))
        out.push_back(
            json::parse(r.body)->find("configuration")->find("query")->find("query")->as_string());
    return out;
  };

  std::size_t before = o.fake->transcript().size();
  datasets();
  sizes({{"a1", "10", "1"}});
  script_refusal(*o.fake);
  sizes({{"c1", "30", "3"}});
  // Limit 0 still sends LIMIT 1 to each dataset, and the rows found are then cut to none.
  auto none = m.largest_tables("", 0);
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_TRUE(none->empty());
  EXPECT_THAT(statements(before),
              ElementsAre("SELECT table_id, size_bytes, row_count FROM `zv-test`.`a`.__TABLES__ "
                          "ORDER BY size_bytes DESC LIMIT 1",
                          "SELECT table_id, size_bytes, row_count FROM `zv-test`.`b`.__TABLES__ "
                          "ORDER BY size_bytes DESC LIMIT 1",
                          "SELECT table_id, size_bytes, row_count FROM `zv-test`.`c`.__TABLES__ "
                          "ORDER BY size_bytes DESC LIMIT 1"));

  before = o.fake->transcript().size();
  datasets();
  // The empty row count of a2 must come out as unset rather than 0.
  sizes({{"a1", "10", "1"}, {"a2", "30", ""}});
  script_refusal(*o.fake);  // b cannot be sized: left out
  sizes({{"c1", "30", "3"}, {"c2", "50", "5"}});
  auto top = m.largest_tables("zv-test", 5000);
  ASSERT_TRUE(top) << top.error().message;
  std::vector<std::pair<std::string, std::int64_t>> got;
  for (const auto& t : *top)
    got.emplace_back(*t.object.schema + "." + t.object.name, t.total_bytes);
  // a.a2 and c.c1 both have 30 bytes; the stable sort leaves a before c.
  EXPECT_THAT(got,
              ElementsAre(Pair("c.c2", 50), Pair("a.a2", 30), Pair("c.c1", 30), Pair("a.a1", 10)));
  EXPECT_FALSE((*top)[1].rows);
  EXPECT_EQ((*top)[0].rows, std::optional<std::int64_t>(5));
  EXPECT_TRUE(statements(before).front().ends_with("LIMIT 1000"));

  // The fake's own __TABLES__, then an account that may read none of them.
  auto own = m.largest_tables("", 10);
  ASSERT_TRUE(own) << own.error().message;
  std::vector<std::string> names;
  for (const auto& t : *own) names.push_back(*t.object.schema + "." + t.object.name);
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("zv_sales.orders", "zv_sales.customers"));
  o.fake->refuse_catalog_views({"__TABLES__"});
  auto refused = m.largest_tables("", 10);
  ASSERT_TRUE(refused) << refused.error().message;
  // With each dataset refused, the call succeeds with no tables instead of failing.
  EXPECT_TRUE(refused->empty());
}

}  // namespace
}  // namespace zv::engines::bigquery
