// Statements of a BigQuery session against the fake BigQuery in process:
// result pages and shapes, tracked runs stopped by cancel and the watchdog,
// batches in one BigQuery session, and streams.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/dialect/dialect.h"
#include "core/json/json.h"
#include "engines/bigquery/connect_internal.h"
#include "engines/bigquery/jobs.h"
#include "engines/bigquery/results.h"
#include "engines/bigquery/session.h"
#include "engines/bigquery/test_support.h"
#include "testing/matchers.h"

namespace zv::engines::bigquery {
namespace {

namespace json = core::json;
using ::testing::ElementsAre;
using ::testing::Eq;
using ::testing::HasSubstr;
using namespace testing;
using zv::testing::ErrorIs;
using zv::testing::fake_http::Request;

// Without `expected` the statement carries no expected row count. With it, the batch fails when
// the server's count is missing, as AnUnreportedCountFailsAnExpectedRowCount shows.
core::BatchStatement stmt(std::string text, core::Params values = {},
                          std::optional<std::uint64_t> expected = std::nullopt) {
  core::BatchStatement s;
  s.text = std::move(text);
  s.values = std::move(values);
  s.expected_rows = expected;
  return s;
}

// Members are destroyed in reverse order, so the session is let go before the fake it talks to.
// Swapping the two would take the server away first.
struct Open {
  std::unique_ptr<fb::FakeBigQuery> fake;
  std::shared_ptr<BigQuerySession> session;
};

// A failed start returns with `session` null instead of failing the test here, so each caller
// asserts on `session` before using anything else. Without `location` the profile names none, and
// requests may then go out without one.
Open open_fake(bool read_only = false, std::optional<std::string> location = std::nullopt) {
  Open o;
  o.fake = start_fake();
  if (!o.fake) return o;
  core::ConnConfig c = fake_profile(*o.fake);
  c.properties["key_file"] = write_file("sa.json", o.fake->service_account_json());
  c.read_only = read_only;
  if (location) c.properties["location"] = *location;
  auto s = open_session(request_for(c));
  if (s) o.session = *s;
  return o;
}

// A missing key and an empty value both give an empty string. The first match wins when a key is
// repeated.
std::string query_value(const Request& r, std::string_view key) {
  for (const auto& [k, v] : r.query)
    if (k == key) return v;
  return {};
}

// The maxResults of every results read, in order.
std::vector<std::string> page_sizes(const fb::FakeBigQuery& fake) {
  std::vector<std::string> out;
  // The slash after `queries` is followed by a job id, so job inserts and catalog reads are not
  // counted. A read sent without maxResults still adds an entry, an empty one.
  for (const Request& r : fake.transcript())
    if (r.path.find("/queries/") != std::string::npos) out.push_back(query_value(r, "maxResults"));
  return out;
}

// The statements of every job insert, in order.
std::vector<json::Value> insert_bodies(const fb::FakeBigQuery& fake) {
  std::vector<json::Value> out;
  // Dry runs are inserts too and appear here beside the real jobs. A body that does not parse is
  // dropped, so positions count parsed bodies only.
  for (const Request& r : fake.transcript())
    if (r.method == "POST" && r.path.ends_with("/jobs"))
      if (auto v = json::parse(r.body)) out.push_back(*v);
  return out;
}

// Only for the body of a query job: every step of the path is followed without a test for null, so
// another shape of body would crash the test instead of failing it.
std::string sql_of(const json::Value& body) {
  return body.find("configuration")->find("query")->find("query")->as_string();
}

std::size_t cancels_sent(const fb::FakeBigQuery& fake) {
  std::size_t n = 0;
  for (const Request& r : fake.transcript())
    if (r.method == "POST" && r.path.ends_with("/cancel")) ++n;
  return n;
}

// Waits (without a time bound of its own) until the fake has seen `what`.
template <typename Pred>
void await_request(const fb::FakeBigQuery& fake, Pred pred) {
  for (;;) {
    // The whole transcript is searched again on each round, so a request from earlier in the test
    // matches at once. A caller that waits for a new one must compare with a count taken before,
    // as the held insert in the cancel test does.
    for (const Request& r : fake.transcript())
      if (pred(r)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The steps share one table and build on each other: the MERGE changes the row that holds 1, and
// the bound query afterwards looks for 7, which is still there.
TEST(BigQueryStatements, PagesAndShapesOfResults) {
  Open o = open_fake();
  ASSERT_TRUE(o.session);
  auto& s = *o.session;
  // The table holds 0 to 25,099. After a first page of 100 rows exactly 25,000 remain, so the next
  // fetch can both fill its limit and reach the end.
  ASSERT_TRUE(
      s.execute("CREATE TABLE zv_sales.n AS SELECT range AS n FROM range(25100)", {}, 100, 0)
          .has_value());

  auto first = s.execute("SELECT n FROM `zv_sales.n` ORDER BY n", {}, 100, 30);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->rows.size(), 100u);
  EXPECT_TRUE(first->has_more);
  ASSERT_EQ(first->columns.size(), 1u);
  EXPECT_EQ(first->columns[0].type_name, "INT64");
  EXPECT_EQ(first->command, "SELECT");
  ASSERT_EQ(first->notices.size(), 1u);
  EXPECT_THAT(first->notices[0], ::testing::StartsWith("BigQuery: "));
  // The 30 s given to `execute` travel as milliseconds, in a JSON string and not a number. This is
  // the server's own limit, apart from the session's watchdog.
  EXPECT_EQ(insert_bodies(*o.fake).back().find("configuration")->find("jobTimeoutMs")->as_string(),
            "30000");

  // Only reads after this point are compared. The limit of 25,000 is met by several requests,
  // 10,000 + 10,000 + 5,000, and the last asks just what is still wanted. Together they bring rows
  // 100 to 25,099, so the final value is 25099 and nothing more is reported.
  const std::size_t before = page_sizes(*o.fake).size();
  auto more = s.fetch_more(25'000);
  ASSERT_TRUE(more) << more.error().message;
  EXPECT_EQ(more->rows.size(), 25'000u);
  EXPECT_FALSE(more->has_more);
  const auto sizes = page_sizes(*o.fake);
  EXPECT_THAT(std::vector<std::string>(sizes.begin() + static_cast<long>(before), sizes.end()),
              ElementsAre("10000", "10000", "5000"));
  EXPECT_EQ(more->rows.back()[0].to_text(), "25099");

  // A row limit over the cap asks the cap; a result that fits leaves nothing open.
  auto fits = s.execute("SELECT n FROM zv_sales.n WHERE n < 3", {}, 250'000, 0);
  ASSERT_TRUE(fits);
  EXPECT_EQ(page_sizes(*o.fake).back(), "100000");
  EXPECT_EQ(fits->rows.size(), 3u);
  EXPECT_FALSE(fits->has_more);
  // The three rows fitted in one page, so no cursor was kept. Asking for more is then an input
  // error and not an empty page.
  EXPECT_THAT(s.fetch_more(10),
              ErrorIs(core::ErrorKind::invalid_input,
                      Eq("No more rows: the result was closed by a newer query.")));

  // Only the row with n = 1 matches, so one row is affected. The result of a DML statement has a
  // count and a command but no columns.
  auto merged = s.execute(
      "MERGE INTO zv_sales.n AS t USING (SELECT 1 AS n) AS u ON t.n = u.n "
      "WHEN MATCHED THEN UPDATE SET n = 100000",
      {}, 100, 0);
  ASSERT_TRUE(merged) << merged.error().message;
  EXPECT_TRUE(merged->columns.empty());
  EXPECT_EQ(merged->affected, std::optional<std::uint64_t>(1));
  EXPECT_EQ(merged->command, "MERGE");

  auto created = s.execute("CREATE TABLE zv_sales.m (a INT64)", {}, 100, 0);
  ASSERT_TRUE(created);
  EXPECT_TRUE(created->columns.empty());
  // A CREATE TABLE has no row count at all, so `affected` is empty. It must not turn into zero,
  // which would read as a statement that matched nothing.
  EXPECT_FALSE(created->affected);

  // Typed parameters reach the server; a wrong count sends nothing.
  auto bound = s.execute("SELECT n FROM zv_sales.n WHERE n = @n", {"7"}, 100, 0);
  ASSERT_TRUE(bound) << bound.error().message;
  ASSERT_EQ(bound->rows.size(), 1u);
  // Two names against one value is refused before any job is inserted. The unchanged count of
  // inserts proves that not even a dry run went out.
  const std::size_t inserts = insert_bodies(*o.fake).size();
  EXPECT_THAT(s.execute("SELECT @a, @b", {"1"}, 100, 0),
              ErrorIs(core::ErrorKind::invalid_input,
                      Eq("The statement has 2 parameter(s) but 1 value(s) were given.")));
  EXPECT_EQ(insert_bodies(*o.fake).size(), inserts);
}

// A STRUCT turns into a JSON object with its fields in declared order and an ARRAY into a JSON
// array, while the column's type name spells out the nested types. An empty array is `[]` and must
// not be shown as NULL.
TEST(BigQueryStatements, NestedColumnsComeAsJson) {
  Open o = open_fake();
  ASSERT_TRUE(o.session);
  auto r = o.session->execute("SELECT customer, tags FROM zv_sales.orders ORDER BY id", {}, 100, 0);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->columns.size(), 2u);
  EXPECT_EQ(r->columns[0].type_name, "STRUCT<name STRING, city STRING>");
  EXPECT_EQ(r->columns[1].type_name, "ARRAY<STRING>");
  ASSERT_EQ(r->rows.size(), 3u);
  EXPECT_EQ(r->rows[0][0].to_text(), R"({"name":"Ada","city":"London"})");
  EXPECT_EQ(r->rows[0][1].to_text(), R"(["new","gift"])");
  EXPECT_EQ(r->rows[1][1].to_text(), "[]");
}

// The grid's SELECT * of a table with nested columns and a zoned timestamp
// reads both (the fake once fell over on the pair).
TEST(BigQueryStatements, NestedColumnsBesideATimestampRead) {
  Open o = open_fake();
  ASSERT_TRUE(o.session);
  auto r =
      o.session->execute("SELECT customer, placed_at FROM zv_sales.orders ORDER BY id", {}, 100, 0);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->rows.size(), 3u);
  EXPECT_EQ(r->rows[0][0].to_text(), R"({"name":"Ada","city":"London"})");
  const std::string first = r->rows[0][1].to_text().value_or("NULL");
  const std::string third = r->rows[2][1].to_text().value_or("NULL");
  // Only the date is looked for, so the test does not depend on how the time of day or the zone is
  // written.
  EXPECT_NE(first.find("2024-01-02"), std::string::npos) << first;
  EXPECT_NE(third.find("2024-03-04"), std::string::npos) << third;
}

// The UPDATE is refused by the session itself, so no insert is seen, a dry run included. The
// SELECT afterwards shows that the refusal left the session usable.
TEST(BigQueryStatements, ReadOnlyUpdateSendsNothing) {
  Open o = open_fake(true);
  ASSERT_TRUE(o.session);
  EXPECT_THAT(o.session->execute("UPDATE zv_sales.orders SET qty = 1 WHERE true", {}, 100, 0),
              ErrorIs(core::ErrorKind::permission, Eq("This connection is read-only.")));
  EXPECT_TRUE(insert_bodies(*o.fake).empty());
  EXPECT_TRUE(o.session->execute("SELECT 1", {}, 100, 0).has_value());
}

TEST(BigQueryStatements, CancelStopsAHeldPollAndAHeldInsert) {
  Open o = open_fake();
  ASSERT_TRUE(o.session);
  auto& s = *o.session;

  // `execute` blocks until its run ends, so it needs a thread of its own while this one cancels.
  // The `zv_hold` name in the statement is what the test relies on to keep the job from
  // completing.
  auto held =
      std::async(std::launch::async, [&] { return s.execute("SELECT 1 AS zv_hold", {}, 100, 0); });
  // Cancelling before the run exists would find nothing to stop. The first results read proves
  // that the insert was answered and the run is now polling, which is the state this half of the
  // test wants.
  await_request(*o.fake,
                [](const Request& r) { return r.path.find("/queries/") != std::string::npos; });
  ASSERT_TRUE(s.cancel().has_value());
  EXPECT_THAT(held.get(), ErrorIs(core::ErrorKind::cancelled, Eq("The statement was cancelled.")));
  EXPECT_EQ(cancels_sent(*o.fake), 1u);

  // Stopped while the insert itself is unanswered: the job is cancelled under
  // the id the engine gave it.
  o.fake->hold_inserts(1);
  // The transcript still holds the insert of the first half, so the wait below needs this count to
  // recognise the new one.
  const std::size_t inserts = insert_bodies(*o.fake).size();
  auto inserting =
      std::async(std::launch::async, [&] { return s.execute("SELECT 2", {}, 100, 0); });
  // The predicate ignores the request it is handed and only compares the number of inserts. It
  // ends the wait when the insert has arrived, while its answer is still held back.
  await_request(*o.fake, [&](const Request&) { return insert_bodies(*o.fake).size() > inserts; });
  ASSERT_TRUE(s.cancel().has_value());
  EXPECT_THAT(inserting.get(),
              ErrorIs(core::ErrorKind::cancelled, Eq("The statement was cancelled.")));
  // No answer came back to read an id from, so the id is taken from the request body. The cancel
  // must name this same id, or a job that the server did accept would run on.
  const std::string id =
      insert_bodies(*o.fake).back().find("jobReference")->find("jobId")->as_string();
  bool cancelled_by_id = false;
  for (const Request& r : o.fake->transcript())
    cancelled_by_id |= r.method == "POST" && r.path.ends_with("/jobs/" + id + "/cancel");
  EXPECT_TRUE(cancelled_by_id);

  // With nothing running, cancel sends nothing, and the session goes on.
  const std::size_t sent = cancels_sent(*o.fake);
  ASSERT_TRUE(s.cancel().has_value());
  EXPECT_EQ(cancels_sent(*o.fake), sent);
  EXPECT_TRUE(s.execute("SELECT 3", {}, 100, 0).has_value());
}

TEST(BigQueryStatements, TheWatchdogStopsALongStatement) {
  Open o = open_fake();
  ASSERT_TRUE(o.session);
  // The watchdog waits for the timeout plus the grace. With the usual 5,000 ms this statement
  // would be stopped after 6 s; with none it is stopped after 1 s.
  o.session->set_watchdog_grace(std::chrono::milliseconds(0));
  auto r = o.session->execute("SELECT 1 AS zv_hold", {}, 100, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, core::ErrorKind::timeout);
  EXPECT_EQ(r.error().message, "The statement ran longer than 1 s and was stopped.");
  EXPECT_EQ(r.error().action, "Narrow the query or raise the statement timeout in Settings.");
  // Ending the wait locally is not enough: the job must also be cancelled on the server, once, or
  // it would go on running there.
  EXPECT_EQ(cancels_sent(*o.fake), 1u);
}

TEST(BigQueryStatements, QuickIncompletePollsBackOff) {
  Open o = open_fake();
  ASSERT_TRUE(o.session);
  RestClient& c = o.session->client();
  JobRequest request;
  request.sql = "SELECT 1";
  const std::string id = new_job_id();
  ASSERT_TRUE(insert_query_job(c, request, id).has_value());
  // Scripted answers are used up in order, one per request, before the fake answers for itself.
  // They are queued after the insert so that the insert does not take the first. Five polls thus
  // see an incomplete job and the sixth gets the real result.
  for (int i = 0; i < 5; ++i)
    o.fake->script(fb::Route::api, {.status = 200, .body = R"({"jobComplete":false})"});
  std::vector<long> pauses;
  PollPacing pacing;
  // The pause only records the time it was asked to wait, so the test does not sleep. Returning
  // true lets the polling go on.
  pacing.pause = [&](std::chrono::milliseconds d) {
    pauses.push_back(static_cast<long>(d.count()));
    return true;
  };
  auto page = wait_for_results(c, JobRef{c.project, id, std::nullopt}, 10, pacing);
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_TRUE(page->job_complete);
  // The pause doubles from 100 ms and stops at one second: after 800 the next would be 1,600,
  // which is cut to 1,000. There is one pause for each incomplete answer and none after the
  // complete one.
  EXPECT_THAT(pauses, ElementsAre(100, 200, 400, 800, 1000));
}

TEST(BigQueryBatches, OneTransactionInOneSession) {
  Open o = open_fake();
  ASSERT_TRUE(o.session);
  auto& s = *o.session;
  ASSERT_TRUE(s.execute("CREATE TABLE zv_sales.b (a INT64)", {}, 100, 0).has_value());
  // Taken after the CREATE TABLE, so that `bodies[before]` is the first job of the batch.
  const std::size_t before = insert_bodies(*o.fake).size();
  auto counts = s.execute_batch(
      "", std::vector<core::BatchStatement>{stmt("INSERT INTO zv_sales.b VALUES (@a)", {"1"}, 1),
                                            stmt("INSERT INTO zv_sales.b VALUES (@a)", {"2"}, 1)});
  ASSERT_TRUE(counts) << counts.error().message;
  EXPECT_THAT(*counts, ElementsAre(1u, 1u));
  auto bodies = insert_bodies(*o.fake);
  std::vector<std::string> sqls;
  for (std::size_t i = before; i < bodies.size(); ++i) sqls.push_back(sql_of(bodies[i]));
  // Two statements lead to six jobs. The one dry run comes first and outside the transaction; the
  // two statements share the same text and there is no second dry run. The closing CALL ends the
  // BigQuery session, which would otherwise stay open on the server after the commit.
  EXPECT_THAT(
      sqls, ElementsAre("INSERT INTO zv_sales.b VALUES (@a)", "BEGIN TRANSACTION",
                        "INSERT INTO zv_sales.b VALUES (@a)", "INSERT INTO zv_sales.b VALUES (@a)",
                        "COMMIT TRANSACTION", "CALL BQ.ABORT_SESSION()"));
  EXPECT_TRUE(bodies[before].find("configuration")->find("dryRun"));
  // BEGIN is the job that creates the session, so it cannot carry a session id yet. The jobs after
  // it can.
  EXPECT_TRUE(bodies[before + 1].find("configuration")->find("query")->find("createSession"));
  // Every job after BEGIN must name the session and its location. A statement sent without the id
  // would run outside the transaction and be kept even after a rollback.
  for (std::size_t i = before + 2; i < bodies.size(); ++i) {
    const json::Value* props =
        bodies[i].find("configuration")->find("query")->find("connectionProperties");
    ASSERT_TRUE(props) << sql_of(bodies[i]);
    EXPECT_EQ(props->items()[0].find("key")->as_string(), "session_id");
    EXPECT_EQ(bodies[i].find("jobReference")->find("location")->as_string(), "US");
  }

  // A failing second statement rolls the first back and ends the session.
  const std::size_t mark = insert_bodies(*o.fake).size();
  // These statements have no parameters and may bring a different number of jobs before the
  // failure, so only the last two jobs are compared.
  auto failed = s.execute_batch(
      "", std::vector<core::BatchStatement>{stmt("INSERT INTO zv_sales.b VALUES (3)"),
                                            stmt("INSERT INTO zv_sales.missing VALUES (4)")});
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message, HasSubstr("missing"));
  bodies = insert_bodies(*o.fake);
  ASSERT_GE(bodies.size(), mark + 2);
  EXPECT_EQ(sql_of(bodies[bodies.size() - 2]), "ROLLBACK TRANSACTION");
  EXPECT_EQ(sql_of(bodies.back()), "CALL BQ.ABORT_SESSION()");
  // The INSERT of 3 had succeeded before the second statement failed. Finding only 1 and 2 shows
  // that the rollback reached it and that the earlier batch stayed committed.
  auto rows = s.execute("SELECT a FROM zv_sales.b ORDER BY a", {}, 100, 0);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->rows.size(), 2u);
  EXPECT_EQ(rows->rows[1][0].to_text(), "2");

  // Nothing to run sends nothing.
  const std::size_t quiet = o.fake->transcript().size();
  // An empty batch gives an empty list of counts. No transaction is begun for it, as the whole
  // transcript, not just the inserts, stays the same.
  auto none = s.execute_batch("", std::vector<core::BatchStatement>{});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(o.fake->transcript().size(), quiet);
}

// BEGIN is answered by three requests: the insert, its results and the read of the finished job.
// The last one has no `sessionInfo`, so there is no session id to send statements with.
TEST(BigQueryBatches, ABeginWithoutASessionSendsNoStatement) {
  Open o = open_fake(false, "US");
  ASSERT_TRUE(o.session);
  const std::string job = R"({"jobReference":{"projectId":"zv-test","jobId":"zorvantis_begin"},)"
                          R"("status":{"state":"DONE"}})";
  o.fake->script(fb::Route::api, {.status = 200, .body = job});
  o.fake->script(fb::Route::api, {.status = 200, .body = R"({"jobComplete":true})"});
  o.fake->script(fb::Route::api,
                 {.status = 200, .body = R"({"statistics":{"query":{"statementType":"BEGIN"}}})"});
  const std::size_t before = insert_bodies(*o.fake).size();
  auto r = o.session->execute_batch(
      "", std::vector<core::BatchStatement>{stmt("INSERT INTO zv_sales.orders (id) VALUES (9)")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, core::ErrorKind::server);
  // The only insert is BEGIN. The INSERT of the batch is held back, because without a session it
  // would take effect by itself and could not be rolled back.
  EXPECT_EQ(insert_bodies(*o.fake).size(), before + 1);
}

TEST(BigQueryBatches, AnUnreportedCountFailsAnExpectedRowCount) {
  Open o = open_fake(false, "US");
  ASSERT_TRUE(o.session);
  const auto job = [](const char* id) {
    return std::string(R"({"jobReference":{"projectId":"zv-test","jobId":")") + id +
           R"(","location":"US"},"status":{"state":"DONE"}})";
  };
  const std::string done = R"({"jobComplete":true})";
  // Six answers in the order they are asked for. The first three serve BEGIN and give the session
  // id `s1`; the next three serve the UPDATE, whose statistics hold no count of affected rows. One
  // answer more or fewer would shift all that follow.
  for (const std::string& body :
       {job("zorvantis_begin"), done,
        std::string(R"({"statistics":{"sessionInfo":{"sessionId":"s1"}}})"),
        job("zorvantis_update"), done, std::string(R"({"statistics":{"query":{}}})")})
    o.fake->script(fb::Route::api, {.status = 200, .body = body});
  auto r = o.session->execute_batch(
      "", std::vector<core::BatchStatement>{
              stmt("UPDATE zv_sales.orders SET note = 'x' WHERE id = 1", {}, 1)});
  ASSERT_FALSE(r);
  // The statement expected one row and the server named no number. Unknown is treated as a
  // mismatch and not as success, so the batch fails as a broken constraint.
  EXPECT_EQ(r.error().kind, core::ErrorKind::constraint) << r.error().message;
  // The scripted answers are used up by now, so the fake answers these two by itself. What counts
  // is that both were sent, the rollback before the end of the session.
  const auto bodies = insert_bodies(*o.fake);
  ASSERT_GE(bodies.size(), 2u);
  EXPECT_EQ(sql_of(bodies[bodies.size() - 2]), "ROLLBACK TRANSACTION");
  EXPECT_EQ(sql_of(bodies.back()), "CALL BQ.ABORT_SESSION()");
}

TEST(BigQueryStatements, AnInsertAnswerWithoutAReferenceIsPolledUnderTheEnginesId) {
  Open o = open_fake();
  ASSERT_TRUE(o.session);
  // The first answer is for the insert and has a state but no `jobReference`. The second is for
  // the poll and already holds the complete result, so one read is enough.
  o.fake->script(fb::Route::api, {.status = 200, .body = R"({"status":{"state":"RUNNING"}})"});
  o.fake->script(
      fb::Route::api,
      {.status = 200,
       .body = R"({"jobComplete":true,"schema":{"fields":[{"name":"a","type":"INTEGER"}]},)"
               R"("rows":[{"f":[{"v":"7"}]}]})"});
  auto r = o.session->execute("SELECT 7 AS a", {}, 100, 0);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->rows.size(), 1u);
  EXPECT_EQ(r->rows[0][0].to_text(), "7");
  const std::string id =
      insert_bodies(*o.fake).back().find("jobReference")->find("jobId")->as_string();
  // The id is made before the insert is sent: a fixed prefix and 32 lowercase hex digits. That is
  // why the job can still be polled, or cancelled, when the answer does not name it.
  EXPECT_THAT(id, ::testing::MatchesRegex("zorvantis_[0-9a-f]{32}"));
  bool polled = false;
  // Neither the profile nor the answer gave a location, so the poll must not invent one.
  // `query_value` returns an empty string for a missing key.
  for (const Request& r2 : o.fake->transcript())
    polled |= r2.path.ends_with("/queries/" + id) && query_value(r2, "location").empty();
  EXPECT_TRUE(polled);
}

// What BigQuery answers that DuckDB underneath answers otherwise: FORMAT's
// %t (the grid's "contains" filter), a missing table or dataset as notFound,
// and the tables a view reads as its dependencies.
TEST(BigQueryStatements, FormatMissingTablesAndWhatAViewReadsAreBigQuerys) {
  Open o = open_fake();
  ASSERT_TRUE(o.session);
  auto& s = *o.session;
  // Gives the first column of each row as text, with a NULL value written as "NULL". A failing
  // statement is reported here with its SQL and gives an empty list, so the remaining cases still
  // run.
  const auto column = [&](std::string_view sql, core::Params params = {}) {
    std::vector<std::string> out;
    auto r = s.execute(sql, std::move(params), 100, 0);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message);
    if (r)
      for (const auto& row : r->rows) out.push_back(row[0].to_text().value_or("NULL"));
    return out;
  };
  // The ids are those of the three orders in the fake. The patterns also cover a number and a
  // timestamp column, since the filter must compare them as text. `%null%` finds the "NULL" of
  // order 2, which shows that letter case is ignored.
  const struct {
    std::string expression;
    std::string pattern;
    std::vector<std::string> ids;
  } filters[] = {
      {"note", "%IR%", {"1", "3"}},
      {"amount", "%99%", {"3"}},
      {"id", "%2%", {"2"}},
      // %t writes NULL as "NULL", so BigQuery's contains-"null" finds the row.
      {"note", "%null%", {"2"}},
      {"placed_at", "%2024-02-03%", {"2"}},
  };
  for (const auto& f : filters) {
    // The filter is built around the placeholder `@p1` and the pattern is bound as its value, so
    // the pattern never becomes part of the SQL text.
    const std::string sql = "SELECT id FROM `zv_sales.orders` WHERE " +
                            s.dialect().contains_filter(f.expression, "@p1") + " ORDER BY id";
    EXPECT_EQ(column(sql, {f.pattern}), f.ids) << sql;
  }
  // Read from left to right: `%d` gives 5, `%s` gives x, `%t` writes NULL as a word where a plain
  // string function would make the whole result NULL, `%T` writes the array as a literal, and `%%`
  // leaves one percent sign.
  EXPECT_EQ(column("SELECT FORMAT('%d-%s|%t|%T|100%%', 5, 'x', NULL, [1, 2])"),
            (std::vector<std::string>{"5-x|NULL|[1, 2]|100%"}));
  // The inner call pads 42 to five digits. The outer one must keep that text as it is, because
  // reading it as a number would lose the zeros.
  EXPECT_EQ(column("SELECT FORMAT('%t', FORMAT('%05d', 42))"), (std::vector<std::string>{"00042"}));

  // The message names the part that is missing: the dataset when that does not exist, otherwise
  // the table, and in a join only the table that is gone. A name without a dataset is a different
  // kind of error, `syntax`, since nothing was looked up.
  const struct {
    std::string_view sql;
    core::ErrorKind kind;
    std::string_view message;
  } missing[] = {
      {"SELECT * FROM `zv-test.zv_sales.nope`", core::ErrorKind::not_found,
       "Not found: Table zv-test:zv_sales.nope was not found in location US"},
      {"SELECT o.id FROM zv_sales.orders o JOIN zv_sales.gone g ON o.id = g.id",
       core::ErrorKind::not_found,
       "Not found: Table zv-test:zv_sales.gone was not found in location US"},
      {"SELECT * FROM zv_nowhere.orders", core::ErrorKind::not_found,
       "Not found: Dataset zv-test:zv_nowhere was not found in location US"},
      {"INSERT INTO zv_sales.nope (a) VALUES (1)", core::ErrorKind::not_found,
       "Not found: Table zv-test:zv_sales.nope was not found in location US"},
      {"SELECT * FROM orders", core::ErrorKind::syntax,
       "Table \"orders\" must be qualified with a dataset (e.g. dataset.table)."},
  };
  for (const auto& m : missing)
    EXPECT_THAT(s.execute(m.sql, {}, 100, 0), ErrorIs(m.kind, Eq(std::string(m.message)))) << m.sql;

  // A view reads the tables beneath it, never itself; a view over a view reads
  // the tables beneath both, and a name in a string is not read.
  ASSERT_TRUE(s.execute("CREATE VIEW zv_sales.rich AS SELECT b.id, c.name FROM "
                        "zv_sales.big_orders b, zv_sales.customers c WHERE 'zv_sales.note' <> ''",
                        {}, 100, 0)
                  .has_value());
  // Writes each dependency as its relation, dataset and name, so one string comparison checks all
  // three along with the order.
  const auto reads = [&](const std::string& name) {
    core::ObjectRef view;
    view.kind = core::ObjectKind::view;
    view.database = "zv-test";
    view.schema = "zv_sales";
    view.name = name;
    std::vector<std::string> out;
    auto deps = s.object_dependencies(view);
    EXPECT_TRUE(deps) << name << ": " << (deps ? "" : deps.error().message);
    if (deps)
      for (const auto& d : deps->uses)
        out.push_back(d.relation + " " + d.object.schema.value_or("") + "." + d.object.name);
    return out;
  };
  EXPECT_THAT(reads("big_orders"), ElementsAre("reads zv_sales.orders"));
  EXPECT_THAT(reads("rich"), ElementsAre("reads zv_sales.customers", "reads zv_sales.orders"));
}

TEST(BigQueryStructureReads, DependenciesOfTablesViewsAndRoutines) {
  Open o = open_fake();
  ASSERT_TRUE(o.session);
  auto& s = *o.session;
  core::ObjectRef routine;
  routine.kind = core::ObjectKind::function;
  routine.database = "zv-test";
  routine.schema = "zv_sales";
  routine.name = "with_tax";
  // The answer for a routine is two empty lists and no request at all, so an empty result here
  // does not mean that the server was asked.
  const std::size_t quiet = o.fake->transcript().size();
  auto none = s.object_dependencies(routine);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->uses.empty());
  EXPECT_TRUE(none->used_by.empty());
  EXPECT_EQ(o.fake->transcript().size(), quiet);

  // The first answer is the table resource, which brings the foreign key. Its target has only a
  // `tableId`, so the dataset must be filled in from the object that was asked about.
  o.fake->script(fb::Route::api, {.status = 200,
                                  .body = R"({"type":"VIEW","tableConstraints":)"
                                          R"({"foreignKeys":[{"name":"fk","referencedTable":)"
                                          R"({"tableId":"customers"}}]}})"});
  // The second answer is for a job over the view and lists three tables. The entry without a
  // `datasetId` is left out, so the two that remain and the foreign key make three uses, with the
  // foreign key first.
  o.fake->script(
      fb::Route::api,
      {.status = 200,
       .body = R"({"statistics":{"query":{"referencedTables":[)"
               R"({"projectId":"zv-test","datasetId":"zv_sales","tableId":"orders"},)"
               R"({"projectId":"zv-test","tableId":"no_dataset"},)"
               R"({"projectId":"zv-test","datasetId":"zv_sales","tableId":"customers"}]}}})"});
  core::ObjectRef view = routine;
  view.kind = core::ObjectKind::view;
  view.name = "big_orders";
  auto deps = s.object_dependencies(view);
  ASSERT_TRUE(deps) << deps.error().message;
  ASSERT_EQ(deps->uses.size(), 3u);
  EXPECT_EQ(deps->uses[0].relation, "foreign key fk");
  EXPECT_EQ(deps->uses[0].object.schema, std::optional<std::string>("zv_sales"));
  EXPECT_EQ(deps->uses[1].relation, "reads");
  EXPECT_EQ(deps->uses[1].object.name, "orders");
  EXPECT_EQ(deps->uses[2].object.name, "customers");
  // Project, dataset and view are each quoted on their own, so a hyphen as in `zv-test` does not
  // break the name.
  EXPECT_EQ(sql_of(insert_bodies(*o.fake).back()),
            "SELECT * FROM `zv-test`.`zv_sales`.`big_orders`");

  core::ObjectRef loose = view;
  loose.schema.reset();
  EXPECT_THAT(s.table_structure(loose),
              ErrorIs(core::ErrorKind::invalid_input, Eq("A dataset is required.")));

  // An id that would be a step in the request path is refused before
  // anything is sent, in the table's place and in the dataset's.
  for (std::string_view dot : {".", ".."}) {
    core::ObjectRef table = view;
    table.kind = core::ObjectKind::table;
    table.name = std::string(dot);
    core::ObjectRef dataset = view;
    dataset.kind = core::ObjectKind::table;
    dataset.schema = std::string(dot);
    for (const core::ObjectRef& ref : {table, dataset}) {
      // Counted anew for each reference, so neither the structure read nor the definition read of
      // this one can hide behind requests of the one before.
      const std::size_t before = o.fake->transcript().size();
      EXPECT_THAT(s.table_structure(ref),
                  ErrorIs(core::ErrorKind::invalid_input, HasSubstr("cannot be used")));
      EXPECT_THAT(s.table_ddl(ref),
                  ErrorIs(core::ErrorKind::invalid_input, HasSubstr("cannot be used")));
      EXPECT_EQ(o.fake->transcript().size(), before) << dot;
    }
  }
}

TEST(BigQueryStructureReads, PartitionsClustersAndKeysAsTheirCreateTableGaveThem) {
  Open o = open_fake();
  ASSERT_TRUE(o.session);
  auto& s = *o.session;
  // `parents` must come first because `visits` refers to it. The others each use a different way
  // to partition, and `parents` has none, which gives the case without an index.
  const char* made[] = {
      "CREATE TABLE zv_sales.parents (id INT64, PRIMARY KEY (id) NOT ENFORCED)",
      "CREATE TABLE `zv-test.zv_sales.visits` (id INT64 NOT NULL, parent INT64, day DATE, "
      "region STRING, PRIMARY KEY (id) NOT ENFORCED, CONSTRAINT to_parent FOREIGN KEY (parent) "
      "REFERENCES zv_sales.parents(id) NOT ENFORCED) PARTITION BY day CLUSTER BY region, id",
      "CREATE TABLE zv_sales.stamped (seen TIMESTAMP, n INT64, x FLOAT64) "
      "PARTITION BY TIMESTAMP_TRUNC(seen, HOUR)",
      "CREATE TABLE zv_sales.daily (ts TIMESTAMP) PARTITION BY DATE(ts)",
      "CREATE TABLE zv_sales.bucketed (n INT64) "
      "PARTITION BY RANGE_BUCKET(n, GENERATE_ARRAY(0, 100, 10))",
  };
  for (const char* sql : made) {
    auto r = s.execute(sql, {}, 10, 0);
    ASSERT_TRUE(r) << sql << ": " << r.error().message;
  }
  core::ObjectRef visits;
  visits.kind = core::ObjectKind::table;
  visits.database = "zv-test";
  visits.schema = "zv_sales";
  visits.name = "visits";
  auto v = s.table_structure(visits);
  ASSERT_TRUE(v) << v.error().message;
  // Partitioning and clustering have no type of their own in the structure: they come as indexes.
  // The constraints are added first, so the expected list is keys, then partition, then cluster.
  std::vector<std::string> definitions;
  for (const auto& c : v->constraints) definitions.push_back(c.definition);
  for (const auto& i : v->indexes) definitions.push_back(i.definition);
  EXPECT_THAT(definitions, ElementsAre("PRIMARY KEY (id) NOT ENFORCED",
                                       "FOREIGN KEY (parent) REFERENCES zv_sales.parents (id) NOT "
                                       "ENFORCED",
                                       "PARTITION BY day", "CLUSTER BY region, id"));
  // The primary key identifies a row even though BigQuery does not enforce it.
  EXPECT_EQ(v->row_identity, std::vector<std::string>{"id"});
  ASSERT_EQ(v->foreign_keys.size(), 1u);
  EXPECT_EQ(v->foreign_keys[0].name, "to_parent");
  EXPECT_EQ(v->foreign_keys[0].target.name, "parents");
  EXPECT_EQ(v->foreign_keys[0].target_columns, std::vector<std::string>{"id"});

  // Looks at the first index only, which works because the partition is listed before the cluster.
  // A table without any index gives "none"; a failed read gives the same but is also reported as a
  // failure.
  const auto partitioning = [&](const char* table) {
    core::ObjectRef t = visits;
    t.name = table;
    auto st = s.table_structure(t);
    EXPECT_TRUE(st) << st.error().message;
    return st && !st->indexes.empty() ? st->indexes[0].definition : std::string("none");
  };
  // The text depends on both the column and the unit. A TIMESTAMP by hour needs TIMESTAMP_TRUNC, a
  // TIMESTAMP by day is written DATE(ts), and the DATE column of `visits` above stands alone.
  EXPECT_EQ(partitioning("stamped"), "PARTITION BY TIMESTAMP_TRUNC(seen, HOUR)");
  EXPECT_EQ(partitioning("daily"), "PARTITION BY DATE(ts)");
  EXPECT_EQ(partitioning("bucketed"), "PARTITION BY RANGE_BUCKET(n, GENERATE_ARRAY(0, 100, 10))");
  EXPECT_EQ(partitioning("parents"), "none");

  // Without INFORMATION_SCHEMA the definition is written from the same resource.
  o.fake->refuse_catalog_views({"TABLES"});
  auto ddl = s.table_ddl(visits);
  ASSERT_TRUE(ddl) << ddl.error().message;
  // The text is rebuilt and not the statement that was sent: the project is gone from the table
  // name, each column has a line of its own, and the key column keeps its NOT NULL. The partition
  // must come before the cluster, as BigQuery's grammar has it.
  EXPECT_EQ(
      *ddl,
      "CREATE TABLE zv_sales.visits (\n  id INT64 NOT NULL,\n  parent INT64,\n  day DATE,\n"
      "  region STRING,\n  PRIMARY KEY (id) NOT ENFORCED,\n  CONSTRAINT to_parent FOREIGN KEY "
      "(parent) REFERENCES zv_sales.parents (id) NOT ENFORCED\n)\nPARTITION BY day\nCLUSTER BY "
      "region, id;\n");
}

// Each level is opened with the object returned by the level above, as a user would walk the tree,
// so the references that the nodes carry are tested too.
TEST(BigQueryCatalog, TreeGroupsAndSearch) {
  Open o = open_fake();
  ASSERT_TRUE(o.session);
  auto& s = *o.session;
  const auto names = [](const std::vector<core::TreeNode>& nodes) {
    std::vector<std::string> out;
    for (const auto& n : nodes) out.push_back(n.object.name);
    return out;
  };
  auto top = s.list_children(std::nullopt);
  ASSERT_TRUE(top) << top.error().message;
  ASSERT_EQ(names(*top), std::vector<std::string>{"zv-test"});
  EXPECT_TRUE((*top)[0].current);
  auto datasets = s.list_children((*top)[0].object);
  ASSERT_TRUE(datasets) << datasets.error().message;
  EXPECT_THAT(names(*datasets), ElementsAre("zv_empty", "zv_sales"));
  auto tables = s.list_children((*datasets)[1].object);
  ASSERT_TRUE(tables) << tables.error().message;
  // Not one alphabetical list: tables come first, then views, then the group of routines. That is
  // why `big_orders`, a view, follows `orders`.
  EXPECT_THAT(names(*tables), ElementsAre("customers", "orders", "big_orders", "functions"));
  EXPECT_EQ(tables->back().object.kind, core::ObjectKind::group);
  // For a group the row estimate holds the number of its members, here the single routine
  // `with_tax`.
  EXPECT_EQ(tables->back().row_estimate, std::optional<std::int64_t>(1));
  auto routines = s.list_children(tables->back().object);
  ASSERT_TRUE(routines);
  EXPECT_THAT(names(*routines), ElementsAre("with_tax"));
  core::ObjectRef wrong = tables->back().object;
  // Group names are compared with their letter case, so a capital letter is enough to make the
  // group unknown.
  wrong.name = "Functions";
  EXPECT_THAT(s.list_children(wrong),
              ErrorIs(core::ErrorKind::invalid_input, Eq("Unknown group `Functions`.")));
  // The name is still wrong here, yet the error speaks of the dataset: that check comes first.
  wrong.schema.reset();
  EXPECT_THAT(s.list_children(wrong),
              ErrorIs(core::ErrorKind::invalid_input, Eq("A dataset is required.")));

  // The search ignores letter case, and it finds the view as well as the table.
  auto found = s.search_objects("ORD", 50);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_THAT(names(*found), ElementsAre("orders", "big_orders"));
  // Index 1 is the table `orders`, whose rows are counted. Index 2 is the view `big_orders`, for
  // which the call succeeds but marks the count as not known, so callers must read `known` before
  // `count`.
  auto counted = s.row_count((*tables)[1].object);
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->count, 3u);
  EXPECT_FALSE(s.row_count((*tables)[2].object)->known);
}

TEST(BigQueryCatalog, ListingsOrderedAsTheTreeShowsThem) {
  Open o = open_fake();
  ASSERT_TRUE(o.session);
  auto& s = *o.session;
  // Folds a node into one string: a star when it is current, the comment in brackets, then the row
  // estimate. A failed listing gives an empty list, so it shows up as a mismatch.
  const auto names = [](const core::Result<std::vector<core::TreeNode>>& nodes) {
    std::vector<std::string> out;
    for (const auto& n : nodes ? *nodes : std::vector<core::TreeNode>{})
      out.push_back(n.object.name + (n.current ? "*" : "") +
                    (n.comment ? " (" + *n.comment + ")" : "") +
                    (n.row_estimate ? " " + std::to_string(*n.row_estimate) : ""));
    return out;
  };
  // Another project named by its id alone sorts first, yet the own one leads.
  o.fake->script(fb::Route::api, {.status = 200, .body = R"({"projects": [
      {"id": "aaa-other"}, {"projectReference": {"projectId": "zv-test"}}, {"id": "zv-test"},
      {"id": "mmm", "projectReference": {"projectId": "mmm"}}]})"});
  // `zv-test` comes twice in the answer, once by reference and once by id, but is listed once. The
  // session's own project leads, and the others follow by name.
  EXPECT_THAT(names(s.list_children(std::nullopt)), ElementsAre("zv-test*", "aaa-other", "mmm"));
  // A key may be allowed to read its own project but not to list projects. A refused listing must
  // therefore still show the session's project and not fail the whole tree.
  o.fake->script(fb::Route::api,
                 {.status = 403, .body = R"({"error": {"code": 403, "message": "Access Denied",
                       "errors": [{"reason": "accessDenied", "message": "Access Denied"}]}})"});
  EXPECT_THAT(names(s.list_children(std::nullopt)), ElementsAre("zv-test*"));

  core::ObjectRef sales;
  sales.kind = core::ObjectKind::schema;
  sales.database = "zv-test";
  sales.schema = "zv_sales";
  sales.name = "zv_sales";
  // The entry without a `tableReference` is skipped. By name alone `aa` would stand between `a`
  // and `b`, but as a view it follows both tables; the external table sorts with the tables and is
  // marked by its comment.
  o.fake->script(fb::Route::api, {.status = 200, .body = R"({"tables": [
      {"tableReference": {"tableId": "b"}, "type": "TABLE"},
      {"tableReference": {"tableId": "aa"}, "type": "VIEW"},
      {"tableReference": {"tableId": "a"}, "type": "EXTERNAL"}, {"type": "TABLE"}]})"});
  // All three routines count towards the group, including the one that has no `routineType`, so it
  // shows 3.
  o.fake->script(fb::Route::api, {.status = 200, .body = R"({"routines": [
      {"routineReference": {"routineId": "f3"}, "routineType": "SCALAR_FUNCTION"},
      {"routineReference": {"routineId": "f1"}, "routineType": "TABLE_VALUED_FUNCTION"},
      {"routineReference": {"routineId": "f2"}}]})"});
  EXPECT_THAT(names(s.list_children(sales)),
              ElementsAre("a (External table)", "b", "aa", "functions 3"));

  // Search reads tables only: not the dataset or the routine that match too.
  for (const char* sql : {"CREATE TABLE zv_sales.old_orders_2020 (id INT64)",
                          "CREATE SCHEMA ord_data", "CREATE MACRO zv_sales.ord_fn(x) AS x"})
    ASSERT_TRUE(s.execute(sql, {}, 10, 0)) << sql;
  // `orders` begins with the text and comes before the two names that only contain it.
  EXPECT_THAT(names(s.search_objects("ORD", 50)),
              ElementsAre("orders", "big_orders", "old_orders_2020"));
  // The limit applies after the ordering. Cutting an alphabetical list first would have left
  // `big_orders`.
  EXPECT_THAT(names(s.search_objects("ORD", 1)), ElementsAre("orders"));
}

// Keeps the size of each batch and drops the rows, so a large stream takes little memory in the
// test. The empty status it returns means success and lets the stream go on.
class CountingSink final : public core::RowSink {
 public:
  core::Status push_batch(std::span<const core::ColumnMeta> columns,
                          std::vector<core::Row> rows) override {
    columns_seen = columns.size();
    batches.push_back(rows.size());
    return {};
  }
  std::size_t columns_seen = 0;
  std::vector<std::size_t> batches;
};

TEST(BigQueryStreams, RowsArriveInBatchesFromLargePages) {
  Open o = open_fake();
  ASSERT_TRUE(o.session);
  auto& s = *o.session;
  // 200,000 rows at 2,000 per batch give exactly 100 full batches, with no short one at the end.
  ASSERT_TRUE(
      s.execute("CREATE TABLE zv_sales.big AS SELECT range AS n FROM range(200000)", {}, 100, 0)
          .has_value());
  const std::size_t before = page_sizes(*o.fake).size();
  CountingSink sink;
  ASSERT_TRUE(s.stream("", "SELECT n FROM zv_sales.big", {}, sink).has_value());
  EXPECT_EQ(sink.columns_seen, 1u);
  ASSERT_EQ(sink.batches.size(), 100u);
  for (std::size_t n : sink.batches) EXPECT_EQ(n, 2000u);
  const auto sizes = page_sizes(*o.fake);
  // Makes sure there was a second read; otherwise the loop below would pass without checking
  // anything.
  ASSERT_GT(sizes.size(), before + 1);
  // The first page is one batch long, so the sink gets rows early, and later pages are large. If
  // they come full, the other 198,000 rows take four reads: three of 50,000 (25 batches each) and
  // one that brings 48,000 (24 batches).
  EXPECT_EQ(sizes[before], "2000");
  for (std::size_t i = before + 1; i < sizes.size(); ++i) EXPECT_EQ(sizes[i], "50000");

  // `query` gathers the whole result in memory. 5,000 rows are more than two batches, so this also
  // checks that the batches are joined and the short last one is not lost.
  auto all = s.query("", "SELECT n FROM zv_sales.big WHERE n < 5000", {}, {});
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(all->rows.size(), 5000u);
  EXPECT_EQ(all->columns.size(), 1u);
}

}  // namespace
}  // namespace zv::engines::bigquery
