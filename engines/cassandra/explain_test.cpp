// Explain on the fake CQL peer: the plain form from the text and the key
// columns, the analysed form from the server's trace.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include <fmt/format.h>

#include "engines/cassandra/fake_session.h"

namespace zv::engines::cassandra {
namespace {

using ::testing::HasSubstr;
using Props = std::vector<std::pair<std::string, std::string>>;

// `ks.users` has a descending clustering column for the key texts. `ks.t` gets 250 rows, more than
// one traced page of 100.
std::string seed() {
  std::string s =
      "CREATE KEYSPACE ks WITH replication = {'class': 'SimpleStrategy'};"
      "CREATE TABLE ks.users (id int, at int, v text, PRIMARY KEY (id, at)) "
      "WITH CLUSTERING ORDER BY (at DESC);"
      "CREATE TABLE ks.t (k int PRIMARY KEY, v int);";
  for (int i = 0; i < 250; ++i) s += fmt::format("INSERT INTO ks.t (k, v) VALUES ({}, {});", i, i);
  return s;
}

TEST(CassandraExplain, ThePlainFormPreparesAndDescribesWithoutRunning) {
  FakeSession p(seed());
  auto& s = *p.session;

  // The parameter sends this through `build_statement`; the explains below pass none and take the
  // `prepared_statement` path. The outer blanks must be trimmed.
  auto read = s.explain("  SELECT * FROM ks.users WHERE id = ?  ", {"1"}, false, 0);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  ASSERT_TRUE(read->plan.has_value());
  EXPECT_EQ(read->plan->label, "Single-partition read");
  EXPECT_EQ(read->plan->detail, "ks.users");
  const std::string advice =
      "Single-partition read. Partition key fully specified, no ALLOW FILTERING.";
  EXPECT_EQ(read->plan->props, (Props{{"Partition key", "id"},
                                      {"Clustering", "at DESC"},
                                      {"Consistency", "LOCAL_QUORUM"},
                                      {"Analysis", advice}}));
  EXPECT_EQ(read->raw, advice);
  EXPECT_FALSE(read->analyzed);

  // The transcript and the table together prove that nothing ran: a single frame carries the text,
  // it is a PREPARE, and row 900 does not exist afterwards.
  auto insert = s.explain("INSERT INTO ks.t (k, v) VALUES (900, 1)", {}, false, 0);
  ASSERT_TRUE(insert.has_value()) << insert.error().message;
  EXPECT_EQ(insert->plan->label, "INSERT");
  EXPECT_EQ(insert->raw, "No plan: CQL routes each statement to the partition's replicas.");
  const auto sent = p.frames("VALUES (900, 1)");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].opcode, 0x09);  // PREPARE only
  EXPECT_TRUE(p.column("SELECT v FROM ks.t WHERE k = 900").empty());

  // `frames` matches by containment, so it would also find a text with semicolons left on. The
  // last frame is therefore compared in full.
  ASSERT_TRUE(s.explain("SELECT * FROM ks.t;;", {}, false, 0));
  const auto semis = p.frames("SELECT * FROM ks.t");
  ASSERT_FALSE(semis.empty());
  EXPECT_EQ(semis.back().statement, "SELECT * FROM ks.t");

  // The plain form still passes on a syntax error, although it runs nothing.
  auto bad = s.explain("SELEC nothing", {}, false, 0);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, core::ErrorKind::syntax);
}

TEST(CassandraExplain, TheAnalysedFormAnswersTheTraceOnceTheServerHasFinishedIt) {
  testing::FakeCqlConfig config;
  // The session row lacks its duration at first, so explain has to poll before it can answer.
  config.trace_reads_before_duration = 2;
  FakeSession p(seed(), config);
  auto& s = *p.session;

  auto plan = s.explain("SELECT * FROM ks.t", {}, true, 10);
  ASSERT_TRUE(plan.has_value()) << plan.error().message;
  EXPECT_TRUE(plan->analyzed);
  ASSERT_TRUE(plan->plan.has_value());
  const core::PlanNode& root = *plan->plan;
  EXPECT_EQ(root.label, "Execute CQL3 query");
  EXPECT_EQ(root.detail, "coordinator 127.0.0.1");
  // The size of the first page, not the 250 rows of the table.
  EXPECT_EQ(root.actual_rows, 100);
  // The trace's duration of 730 µs, divided by 1,000. The plan's execution time repeats the
  // root's.
  EXPECT_EQ(root.actual_ms, 0.73);
  EXPECT_EQ(plan->execution_ms, 0.73);
  ASSERT_EQ(root.props.size(), 1u);
  EXPECT_EQ(root.props[0].first, "Trace id");
  EXPECT_THAT(
      root.props[0].second,
      ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}"));
  ASSERT_EQ(root.children.size(), 5u);
  EXPECT_EQ(root.children[0].label, "Parsing SELECT * FROM ks.t");
  EXPECT_EQ(root.children[0].props, (Props{{"Thread", "Native-Transport-Requests-1"}}));
  EXPECT_EQ(root.children[2].actual_ms, 0.391);
  // The last event has neither an elapsed time nor a thread: its node leaves both out, while the
  // listing below prints 0 µs.
  EXPECT_EQ(root.children[4].actual_ms, std::nullopt);
  EXPECT_TRUE(root.children[4].props.empty());
  EXPECT_EQ(plan->raw,
            "     112 µs  127.0.0.1        Parsing SELECT * FROM ks.t\n"
            "     240 µs  127.0.0.1        Preparing statement\n"
            "     391 µs  127.0.0.1        Read 100 partition(s)\n"
            "     604 µs  127.0.0.1        Merged 100 live row(s)\n"
            "       0 µs  127.0.0.1        Request complete\n");

  // A writing statement is refused before anything is sent.
  auto write = s.explain("INSERT INTO ks.t (k, v) VALUES (901, 1)", {}, true, 10);
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error().kind, core::ErrorKind::invalid_input);
  EXPECT_EQ(write.error().message, "Only reading statements can be explained with analyze on CQL.");
  // Even a PREPARE would have left a frame with this text.
  EXPECT_TRUE(p.frames("VALUES (901, 1)").empty());

  // USE would switch only the pooled connection it ran on: refused unsent.
  for (const char* use : {"USE ks", "use \"ks\";", "  USE system"}) {
    // Lower case, a quoted name with a semicolon and leading blanks must all be recognised as USE.
    auto switched = s.explain(use, {}, true, 10);
    ASSERT_FALSE(switched.has_value()) << use;
    EXPECT_EQ(switched.error().kind, core::ErrorKind::invalid_input) << use;
    EXPECT_THAT(switched.error().message, ::testing::StartsWith("USE cannot be explained"));
  }
  EXPECT_TRUE(p.frames("USE system").empty());
}

// The time limit is 0, so the statement itself has no deadline and the failure can come only from
// the fixed wait of about two seconds for the trace.
TEST(CassandraExplain, ATraceNeverFinishedFailsAfterItsWait) {
  testing::FakeCqlConfig config;
  config.trace_reads_before_duration = -1;
  FakeSession p(seed(), config);
  auto plan = p.session->explain("SELECT * FROM ks.t WHERE k = 1", {}, true, 0);
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error().kind, core::ErrorKind::server);
  EXPECT_THAT(plan.error().message, ::testing::StartsWith("Could not read the trace: "));
  // It read again and again, not once.
  EXPECT_GT(p.frames("FROM system_traces.sessions").size(), 3u);
}

TEST(CassandraExplain, TheAnalysedRunIsCancelledOrAbandonedAtItsTimeLimit) {
  FakeSession p(seed() + "CREATE TABLE ks.slow (k int PRIMARY KEY);");
  testing::FakeCqlFault slow;
  slow.kind = testing::FakeCqlFault::Kind::delay;
  slow.match = "ks.slow";
  // Longer than the 1 s limit of the first run, and long enough for the second run to be cancelled
  // while it waits.
  slow.delay = std::chrono::milliseconds(2500);
  p.fake->add_fault(slow);
  auto& s = *p.session;
  auto limited = s.explain("SELECT * FROM ks.slow", {}, true, 1);
  ASSERT_FALSE(limited.has_value());
  EXPECT_EQ(limited.error().kind, core::ErrorKind::timeout);
  // Names the limit that was asked for, not the time spent waiting.
  EXPECT_EQ(limited.error().message, "The statement did not finish within 1 s and was abandoned.");

  // `explain` blocks until it ends, so it runs on its own thread while this one cancels. With a
  // limit of 0 no deadline can end it first.
  auto running = std::async(std::launch::async,
                            [&] { return s.explain("SELECT k FROM ks.slow", {}, true, 0); });
  // A cancel before the run has registered finds nothing: cancel until it ends.
  while (running.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    // Must succeed even when no run is registered yet.
    ASSERT_TRUE(s.cancel());
  }
  auto cancelled = running.get();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().kind, core::ErrorKind::cancelled);
  // The session goes on.
  EXPECT_TRUE(s.explain("SELECT * FROM ks.t WHERE k = 1", {}, true, 10));
}

}  // namespace
}  // namespace zv::engines::cassandra
