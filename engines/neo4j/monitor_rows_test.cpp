/*
 * Checks the row functions without a server: durations and ids first, then rows turned into
 * processes, then the counters over several processes. Rows come from one helper, so each case
 * states just the values it is about.
 */
#include "engines/neo4j/monitor_rows.h"

#include <gtest/gtest.h>

namespace zv::engines::neo4j {
namespace {

using Values = std::vector<std::optional<std::string>>;

TEST(Neo4jMonitorRows, IsoDurations) {
  const struct {
    const char* text;
    std::optional<std::int64_t> ms;
  } cases[] = {
      {"PT0.5S", 500},
      {"P1DT2H", 93'600'000},
      {"P0M0DT1.2345S", 1235},
      {"PT", 0},
      {"PT5", 0},
      {"1S", std::nullopt},
      {"PT0.12S", 120},
      {"P1W", 604'800'000},
      {"PT1X", std::nullopt},
      {"P1H", std::nullopt},
      {"PT4.9994S", 4999},
      {"P1e400Y", std::nullopt},
  };
  // 1.2345 s rounds up to 1235 ms and 4.9994 s down to 4999. "P1H" fails because hours need the
  // "T", and "P1e400Y" because "e" is no unit.
  for (const auto& c : cases) EXPECT_EQ(iso_duration_ms(c.text), c.ms) << c.text;
  EXPECT_EQ(transaction_number("neo4j-transaction-17"), 17);
  EXPECT_EQ(transaction_number("neo4j-transaction-17-"), 17);
  EXPECT_EQ(transaction_number("42"), 42);
  EXPECT_EQ(transaction_number("neo4j-transaction-x"), std::nullopt);
}

// The nine values follow the order of the snapshot statement's YIELD; the defaults describe a
// transaction that neither waits nor holds locks.
Values row(std::string id, std::string status, std::string elapsed, std::string query,
           std::optional<std::string> wait = "PT0S", std::optional<std::string> locks = "0") {
  return {id, "neo4j", "neo4j", "127.0.0.1:5000", status, elapsed, query, wait, locks};
}

TEST(Neo4jMonitorRows, ProcessesAndCounters) {
  EXPECT_FALSE(process_from_row({}));
  // With its trailing dash removed, this id ends in "transaction", which is no number.
  EXPECT_FALSE(process_from_row(row("neo4j-transaction-", "Running", "PT1S", "RETURN 1")));
  EXPECT_FALSE(process_from_row(
      row("neo4j-transaction-9", "Running", "PT1S", std::string(kSnapshotStatement))));

  // An empty query text counts as no query, so even a "Running" transaction is not active.
  auto idle = process_from_row(row("neo4j-transaction-3", "Running", "PT9S", ""));
  ASSERT_TRUE(idle);
  EXPECT_FALSE(idle->active);
  EXPECT_FALSE(idle->query);
  EXPECT_FALSE(idle->wait);

  const struct {
    std::optional<std::string> wait, locks, shown;
  } waits[] = {
      {"PT0.12S", "3", "waiting 120 ms \u00B7 3 locks"},
      {"PT0S", "1", "1 locks"},
      {"PT0.5S", std::nullopt, "waiting 500 ms"},
      {"PT0S", "0", std::nullopt},
  };
  for (const auto& w : waits) {
    auto p = process_from_row(
        row("neo4j-transaction-4", "Running", "PT1S", "RETURN 1", w.wait, w.locks));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->wait, w.shown);
  }

  // Exactly 4000 bytes pass uncut and without an ellipsis.
  const std::string at_limit(4000, 'q');
  EXPECT_EQ(process_from_row(row("t-1", "Running", "PT1S", at_limit))->query, at_limit);
  EXPECT_EQ(process_from_row(row("t-1", "Running", "PT1S", std::string(5000, 'q')))->query,
            at_limit + "\u2026");
  // The 4000th byte falls inside "é": the cut goes before it.
  const std::string split = std::string(3999, 'q') + "\xC3\xA9" + "rest";
  EXPECT_EQ(process_from_row(row("t-1", "Running", "PT1S", split))->query,
            std::string(3999, 'q') + "\u2026");

  // The third one has waited longest but has no query, so it counts as blocked and not as active.
  std::vector<core::MonitorProcess> processes;
  for (const Values& v : {row("t-1", "Running", "PT5S", "RETURN 1"),
                          row("t-2", "Running", "PT4.9994S", "RETURN 2", "PT0.1S"),
                          row("t-3", "Blocked", "PT50S", "", "PT2S", "2")})
    processes.push_back(*process_from_row(v));
  const auto s = snapshot_of("Neo4j 5", processes, 5);
  EXPECT_EQ(s.active_queries, 2);
  // Only the first reaches the threshold of 5000 ms; the second stops at 4999.
  EXPECT_EQ(s.long_running, 1);
  EXPECT_EQ(s.blocked, 2);
  EXPECT_EQ(s.unavailable, (std::vector<std::string>{std::string(kNoConnectionCounts)}));
  EXPECT_TRUE(s.locks.empty());
}

}  // namespace
}  // namespace zv::engines::neo4j
