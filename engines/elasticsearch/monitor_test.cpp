// The monitor against the fake cluster: tasks as processes (pids, durations,
// index lists, masked descriptions), failed parts as notes, health, settings
// with secret values masked, largest indices and cancelling a task.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>
#include <string>
#include <thread>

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

// The fixture starts a new cluster and session for each test, so queued faults, documents and held
// searches never leak from one test into the next.
class EsMonitor : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = fe::FakeCluster::start({});
    // A fatal failure here keeps the test body from running, so the tests use fake and session
    // without checking them again.
    ASSERT_TRUE(fake);
    auto s = EsSession::open(local_request(fake->port(), "", ""));
    ASSERT_THAT(s, IsOk());
    session = *s;
  }
  // Members are destroyed in reverse order, so the fixture lets go of its session before the
  // cluster that the session talks to goes away.
  std::unique_ptr<fe::FakeCluster> fake;
  std::shared_ptr<EsSession> session;
};

TEST_F(EsMonitor, TasksBecomeProcessesAndFailedPartsBecomeNotes) {
  // The first task has all the parts a process can show. The second has only an action, and its id
  // ends in "x" instead of a number, so its pid is expected to be 0.
  const std::string tasks = R"({"nodes":{"n1":{"name":"node one","tasks":{
      "n1:42":{"action":"indices:data/read/search","running_time_in_nanos":2500000000,
               "description":"indices[logs-*], search_type[QUERY_THEN_FETCH], source[password=hunter22]",
               "headers":{"X-Opaque-Id":"zorvantis-x"}},
      "n1:x":{"action":"indices:data/write/bulk"}}}}})";
  // The first task ran 2,500,000,000 ns, which is 2500 ms. It counts as long running at a
  // threshold of 2 seconds but not at 3. The second task has no running time and counts at
  // neither.
  for (const auto& [threshold, long_running] : {std::pair{2u, 1}, std::pair{3u, 0}}) {
    fake->push_fault({"GET", "/_tasks", 200, tasks});
    auto s = session->snapshot(threshold);
    ASSERT_THAT(s, IsOk());
    ASSERT_EQ(s->processes.size(), 2u);
    const core::MonitorProcess& p = s->processes[0];
    EXPECT_EQ(p.pid, 42);
    EXPECT_EQ(p.duration_ms, 2500);
    EXPECT_EQ(p.database, "logs-*");
    EXPECT_EQ(p.client, "node one");
    EXPECT_EQ(p.user, "zorvantis-x");
    EXPECT_EQ(p.state, "indices:data/read/search");
    EXPECT_THAT(p.query.value_or(""), ::testing::Not(::testing::HasSubstr("hunter22")));
    EXPECT_EQ(s->processes[1].pid, 0);
    // Both tasks count as active, including the one without a running time.
    EXPECT_EQ(s->active_queries, 2);
    EXPECT_EQ(s->long_running, long_running) << threshold;
    EXPECT_EQ(s->replication->replicas, 0);
    EXPECT_EQ(s->version, "Elasticsearch 8.15.0");
    EXPECT_TRUE(s->unavailable.empty());
  }

  // Two parts of one snapshot are steered here: the task list is refused while health answers. The
  // snapshot must still succeed and lose only what came from the refused part.
  fake->push_fault({"GET", "/_tasks", 403,
                    R"({"error":{"type":"security_exception","reason":"no privilege"}})"});
  fake->push_fault({"GET", "/_cluster/health", 200, R"({"status":"yellow","number_of_nodes":3})"});
  auto s = session->snapshot(2);
  ASSERT_THAT(s, IsOk());
  EXPECT_TRUE(s->processes.empty());
  // Counts that could not be read stay unset. A zero would claim that nothing is running.
  EXPECT_EQ(s->active_queries, std::nullopt);
  EXPECT_EQ(s->long_running, std::nullopt);
  EXPECT_EQ(s->unavailable, std::vector<std::string>{"Tasks: no privilege"});
  ASSERT_TRUE(s->replication.has_value());
  // Three nodes give two replicas, the node count less one. The single-node cluster above gives 0
  // the same way.
  EXPECT_EQ(s->replication->replicas, 2);
  EXPECT_EQ(s->replication->state, "yellow");
  EXPECT_TRUE(s->connections.has_value());
}

TEST_F(EsMonitor, SettingsHideSecretsAndLargestIndicesComeFirst) {
  EsRequest put;
  put.method = "PUT";
  put.path = "/_cluster/settings";
  // One ordinary and one secret setting are stored, so the listing below shows that masking hides
  // the second value and leaves the first alone.
  put.body = R"({"persistent":{"search.max_buckets":"100",
      "xpack.security.http.ssl.keystore.secure_password":"not-shown"}})";
  ASSERT_THAT(session->client().request(put), IsOk());
  auto all = session->server_settings("");
  ASSERT_THAT(all, IsOk());
  std::string text;
  for (const core::ServerSetting& s : *all)
    text += fmt::format("{}={} ({}); ", s.name, s.value, s.category.value_or(""));
  // Comparing one joined string pins names, values, categories and order together. A list value
  // appears as its JSON text.
  EXPECT_EQ(text,
            "cluster.name=zv-cluster (defaults); cluster.routing.allocation.enable=all (defaults); "
            "discovery.seed_hosts=[\"127.0.0.1\"] (defaults); search.max_buckets=100 (persistent); "
            "xpack.security.http.ssl.keystore.secure_password=*** (persistent); ");
  // The filter ignores case: "MAX" finds search.max_buckets, the only one of the five names that
  // contains it.
  EXPECT_EQ(session->server_settings("MAX")->size(), 1u);

  // "big" and "alsobig" both end up with three documents. The tie has to come out in name order
  // although "big" was created first, and the limit of 2 drops "small".
  for (int i = 0; i < 3; ++i) fake->put_document("big", fmt::format("{}", i), "{}");
  fake->put_document("small", "1", "{}");
  fake->put_document("alsobig", "1", "{}");
  fake->put_document("alsobig", "2", "{}");
  fake->put_document("alsobig", "3", "{}");
  auto largest = session->largest_tables("zv-cluster", 2);
  ASSERT_THAT(largest, IsOk());
  ASSERT_EQ(largest->size(), 2u);
  EXPECT_EQ((*largest)[0].object.name, "alsobig");
  EXPECT_EQ((*largest)[1].object.name, "big");
  EXPECT_EQ((*largest)[0].total_bytes, 300);
  EXPECT_EQ((*largest)[0].rows, 3);
}

TEST_F(EsMonitor, KillCancelsOnlyATaskItShowed) {
  // The transcript length shows that refusing an id no snapshot has listed happens without a
  // request to the cluster. The refusal is a plain false, while text that is not a number is an
  // error.
  const std::size_t before = fake->transcript().size();
  EXPECT_EQ(session->kill("42", false), false);
  EXPECT_EQ(fake->transcript().size(), before);
  EXPECT_THAT(session->kill("4x", false),
              ErrorIs(ErrorKind::invalid_input, "Enter the process id as a number."));

  fake->put_document("orders", "o1", "{}");
  // Searches must be held before the search starts, or it could finish before the snapshot lists
  // it.
  fake->hold_searches();
  auto other = EsSession::open(local_request(fake->port(), "", ""));
  ASSERT_THAT(other, IsOk());
  auto running = std::async(std::launch::async,
                            [&] { return (*other)->execute("GET /orders/_search", {}, 10, 0); });
  // Waiting until the search has reached the cluster keeps the snapshot from racing with the
  // thread that sends it.
  ASSERT_TRUE(fake->wait_held(1));
  auto s = session->snapshot(60);
  ASSERT_THAT(s, IsOk());
  ASSERT_EQ(s->processes.size(), 1u)
      << "only the search; the task listing itself is not one of the actions";
  const std::int64_t pid = s->processes[0].pid;
  EXPECT_EQ(session->kill(std::to_string(pid), true), true);
  // The task id is node name, colon and number. The colon travels as %3A in the path.
  EXPECT_EQ(fake->transcript().back().target, fmt::format("/_tasks/zvnode1%3A{}/_cancel", pid));
  // The holds are still in place here, so the search can only have ended through the cancel.
  // Releasing them first would let it finish normally.
  EXPECT_THAT(running.get(), ErrorIs(ErrorKind::invalid_input, "task cancelled [by user request]"));
  fake->release_holds();
  EXPECT_EQ(session->kill(std::to_string(pid), true), false) << "the task is gone";
}

TEST_F(EsMonitor, TheMonitorShowsAndEndsItsOwnConnectionsSearch) {
  fake->put_document("orders", "o1", "{}");
  fake->hold_searches();
  auto running = std::async(std::launch::async,
                            [&] { return session->execute("GET /orders/_search", {}, 10, 0); });
  ASSERT_TRUE(fake->wait_held(1));
  // The same session answers while its own search is held.
  auto s = session->snapshot(60);
  ASSERT_THAT(s, IsOk());
  ASSERT_EQ(s->processes.size(), 1u);
  EXPECT_TRUE(s->processes[0].user.value_or("").starts_with("zorvantis-"));
  EXPECT_EQ(session->kill(std::to_string(s->processes[0].pid), true), true);
  EXPECT_THAT(running.get(), ErrorIs(ErrorKind::invalid_input, "task cancelled [by user request]"));
  // The client may get its error before the cluster has dropped the held search, so the count is
  // polled, for about 10 seconds at most (2000 times 5 ms).
  for (int i = 0; i < 2000 && fake->held_searches() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(fake->held_searches(), 0u);
  fake->release_holds();
}

}  // namespace
}  // namespace zv::engines::elasticsearch
