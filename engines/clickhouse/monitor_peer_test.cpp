// The monitor against chDB's own system tables through the front: a running
// statement is listed under its hashed pid and killed by it.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engines/clickhouse/session.h"
#include "engines/clickhouse/test_support.h"
#include "testing/matchers.h"

namespace zv::engines::clickhouse {
namespace {

// The quick calls come first. Then a second session runs the long statement, because the first has
// to stay free to list and kill it.
TEST(ClickHouseMonitorPeer, SnapshotSettingsTablesAndKill) {
  const auto peer = ClickHousePeer::from_env();
  ZV_REQUIRE_CLICKHOUSE(peer);
  auto opened = ClickHouseSession::open(peer->request());
  ASSERT_TRUE(opened) << opened.error().message;
  auto session = *opened;
  core::Monitor* m = session->monitor();
  ASSERT_NE(m, nullptr);

  auto settings = m->server_settings("max_threads");
  ASSERT_TRUE(settings) << settings.error().message;
  bool session_setting = false;
  for (const auto& s : *settings)
    session_setting |= s.name == "max_threads" && s.category == "Session";
  EXPECT_TRUE(session_setting);
  // largest_tables raises the limit of 0 to 1, hence at most one table.
  auto tables = m->largest_tables(peer->database, 0);
  ASSERT_TRUE(tables) << tables.error().message;
  EXPECT_LE(tables->size(), 1u);
  EXPECT_THAT(m->kill("12345", false),
              zv::testing::ErrorIs(core::ErrorKind::not_found, "The query has already finished."));

  // A long statement on a second connection, with a 10,000-byte text.
  auto other = ClickHouseSession::open(peer->request());
  ASSERT_TRUE(other) << other.error().message;
  std::atomic<bool> finished{false};
  // Written by the runner and read only after join(), so it needs no lock.
  std::optional<core::Result<core::QueryResult>> outcome;
  std::thread runner([&] {
    outcome.emplace((*other)->execute("SELECT number, sleepEachRow(0.5) FROM numbers(40) /* " +
                                          std::string(10'000, 'q') +
                                          " */ SETTINGS max_block_size = 1",
                                      {}, 1000, 0));
    finished = true;
  });
  std::optional<core::MonitorProcess> seen;
  // The statement may not have started at the first snapshot, so this polls; finished ends the
  // loop if it is over before it was seen. Forty rows at half a second each leave about 20
  // seconds.
  while (!seen && !finished) {
    auto snap = m->snapshot(3600);
    ASSERT_TRUE(snap) << snap.error().message;
    EXPECT_EQ(snap->unavailable,
              std::vector<std::string>{"ClickHouse takes no row locks; there is no lock view."});
    for (const auto& p : snap->processes)
      // Other tests on the shared peer run sleepEachRow too: this one's own text.
      if (p.query &&
          p.query->find("sleepEachRow(0.5) FROM numbers(40) /* qqq") != std::string::npos)
        seen = p;
    if (!seen) std::this_thread::yield();
  }
  ASSERT_TRUE(seen) << "the running statement was never listed";
  // The q's are single bytes, so the cut falls exactly at 4000 and the ellipsis adds three: 4003.
  EXPECT_EQ(seen->query->size(), 4000u + std::string("\u2026").size());
  EXPECT_EQ(seen->state, "running");
  // The pid makes the round trip: taken from the list, then compared with the hashes of the
  // running statements to find the query id.
  auto killed = m->kill(std::to_string(seen->pid), true);
  ASSERT_TRUE(killed) << killed.error().message;
  EXPECT_TRUE(*killed);
  runner.join();
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(*outcome) << "the killed statement ran to its end";
}

}  // namespace
}  // namespace zv::engines::clickhouse
