// Search plans: the validate run and the profiled run against the fake
// cluster, and the profile readers on the profiler's documented shapes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engines/elasticsearch/session.h"
#include "engines/elasticsearch/test_support.h"
#include "testing/fake_elasticsearch/fake_elasticsearch.h"
#include "testing/matchers.h"

namespace zv::engines::elasticsearch {
namespace {

using core::ErrorKind;
using zv::testing::ErrorIs;
using zv::testing::IsOk;
namespace fe = zv::testing::fake_elasticsearch;
namespace json = core::json;

// Checks search plans at two levels. The reader test feeds small JSON samples straight to
// breakdown_props and profile_node, without a cluster. The fixture tests call explain on a session
// connected to a fake cluster and compare the request the cluster recorded with the plan built
// from its answer: validation when analyze is false, a profiled search when it is true. Queued
// canned answers cover replies that lack an error text or a profile.
TEST(EsProfileReaders, BreakdownAndCollectorNodes) {
  using Props = std::vector<std::pair<std::string, std::string>>;
  // score_count is dropped as a counter and advance as a zero timer; the others turn from
  // nanoseconds into milliseconds, 250000 into 0.250 ms.
  EXPECT_EQ(breakdown_props(
                *json::parse(R"({"score":1500000,"score_count":3,"advance":0,"next_doc":250000})")),
            (Props{{"score", "1.500 ms"}, {"next_doc", "0.250 ms"}}));
  // The nested TopDocs node checks that the prefix and the label key reach children through the
  // recursion.
  const core::PlanNode n =
      profile_node(*json::parse(R"({"name":"MultiCollector","reason":"search_multi",
      "time_in_nanos":2000000,"children":[{"name":"TopDocs","reason":"search_top_hits","time_in_nanos":500}]})"),
                   "name", "Collector: ");
  EXPECT_EQ(n.label, "Collector: MultiCollector");
  EXPECT_EQ(n.actual_ms, 2.0);
  EXPECT_EQ(n.props, (Props{{"reason", "search_multi"}}));
  ASSERT_EQ(n.children.size(), 1u);
  EXPECT_EQ(n.children[0].label, "Collector: TopDocs");
  EXPECT_EQ(profile_node(json::Value::string("x"), "type", "").label, "?");
}

class EsExplain : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = fe::FakeCluster::start({});
    ASSERT_TRUE(fake);
    // One paid and one open order, so match_all reports two rows in the profiled run.
    fake->put_document("orders", "o1", R"({"status":"paid"})");
    fake->put_document("orders", "o2", R"({"status":"open"})");
    auto s = EsSession::open(local_request(fake->port(), "", ""));
    ASSERT_THAT(s, IsOk());
    session = *s;
  }
  std::unique_ptr<fe::FakeCluster> fake;
  std::shared_ptr<EsSession> session;
};

TEST_F(EsExplain, ValidateSendsOnlyTheQueryAndShowsEachIndex) {
  auto plan = session->explain(
      "POST /orders/_search\n{\"size\": 3, \"query\": {\"term\": {\"status\": \"paid\"}}}", {},
      false, 0);
  ASSERT_THAT(plan, IsOk());
  const auto sent = fake->transcript().back();
  EXPECT_EQ(sent.method + " " + sent.target, "POST /orders/_validate/query?explain=true");
  // The size of 3 is gone: explain passes on the query, not the other search options.
  EXPECT_EQ(sent.body, R"({"query":{"term":{"status":"paid"}}})");
  ASSERT_TRUE(plan->plan.has_value());
  EXPECT_EQ(plan->plan->label, "Query");
  EXPECT_EQ(plan->plan->detail, "not run");
  ASSERT_EQ(plan->plan->children.size(), 1u);
  EXPECT_EQ(plan->plan->children[0].detail, "orders");
  EXPECT_EQ(plan->plan->children[0].props,
            (std::vector<std::pair<std::string, std::string>>{{"Lucene query", "status:paid"}}));
  EXPECT_FALSE(plan->analyzed);

  ASSERT_THAT(session->explain("GET /orders/_search", {}, false, 0), IsOk());
  EXPECT_EQ(fake->transcript().back().body, R"({"query":{"match_all":{}}})");

  EXPECT_THAT(
      session->explain("GET /orders/_search\n{\"query\":{\"fuzzy\":{\"a\":\"b\"}}}", {}, false, 0),
      ErrorIs(ErrorKind::invalid_input, ::testing::HasSubstr("unknown query [fuzzy]")));
  // Without explanations there is no error text to quote, so the general message is used.
  fake->push_fault({"POST", "/orders/_validate/query", 200, R"({"valid":false})"});
  EXPECT_THAT(session->explain("GET /orders/_search", {}, false, 0),
              ErrorIs(ErrorKind::invalid_input, "The query is not valid."));
}

TEST_F(EsExplain, AnalyzeProfilesTheSearchAndOnlySearchesHavePlans) {
  // The statement turns profiling off itself, so the sent body shows that explain replaces that
  // member instead of adding a second one. The GET also goes out as a POST.
  auto plan = session->explain(
      "GET /orders/_search\n{\"query\": {\"match_all\": {}}, \"profile\": false}", {}, true, 0);
  ASSERT_THAT(plan, IsOk());
  const auto sent = fake->transcript().back();
  EXPECT_EQ(sent.method + " " + sent.target, "POST /orders/_search");
  EXPECT_EQ(sent.body, R"({"query":{"match_all":{}},"profile":true})");
  EXPECT_TRUE(sent.header("X-Opaque-Id").value_or("").starts_with("zorvantis-"));
  ASSERT_TRUE(plan->plan.has_value());
  EXPECT_EQ(plan->plan->label, "Search");
  EXPECT_EQ(plan->plan->detail, "1 shard(s)");
  EXPECT_EQ(plan->plan->actual_rows, 2.0);
  ASSERT_EQ(plan->plan->children.size(), 1u);
  const core::PlanNode& shard = plan->plan->children[0];
  EXPECT_EQ(shard.label, "Shard");
  // The query node comes first and the collector second, as explain adds a search's queries before
  // its collectors.
  ASSERT_EQ(shard.children.size(), 2u);
  EXPECT_EQ(shard.children[1].label, "Collector: SimpleTopScoreDocCollector");
  EXPECT_TRUE(plan->analyzed);

  // Neither text below is a search, so both must be refused before anything is sent; the size
  // check after the loop proves it.
  const std::size_t before = fake->transcript().size();
  for (const char* text : {"GET /_cat/indices", "POST /orders/_count"}) {
    EXPECT_THAT(session->explain(text, {}, true, 0),
                ErrorIs(ErrorKind::unsupported, "Only searches (`_search`) have query plans."));
  }
  EXPECT_EQ(fake->transcript().size(), before);
  // The reply has status 200 but no profile, which explain reports as an internal error, not as an
  // empty plan.
  fake->push_fault({"POST", "/orders/_search", 200, R"({"took":1,"hits":{"hits":[]}})"});
  EXPECT_THAT(session->explain("GET /orders/_search", {}, true, 0),
              ErrorIs(ErrorKind::internal, "the response has no profile"));
}

}  // namespace
}  // namespace zv::engines::elasticsearch
