/*
 * Covers the monitor in two layers. The first tests call the pure functions with made-up facts and
 * need no database. The rest open an in-memory session through a fixture and go through its
 * Monitor: settings, table sizes in an attached file, and cancelling a statement that runs on
 * another thread.
 */
#include "engines/duckdb/monitor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <future>
#include <thread>

#include "core/profile/conn_config.h"
#include "engines/duckdb/query_thread_internal.h"
#include "engines/duckdb/session.h"
#include "testing/matchers.h"

namespace zv::engines::duckdb {
namespace {

using core::ErrorKind;
using ::testing::ElementsAre;
using zv::testing::ErrorIs;
using zv::testing::IsOk;

TEST(DuckDbMonitor, IdleSnapshot) {
  // The empty braces are a StatementSeen without a statement, which is what makes the process
  // idle. The fields expected to be unset are ones the embedded snapshot never fills.
  const core::MonitorSnapshot s = embedded_snapshot({"DuckDB v1.4.4", "memory"}, {}, 5);
  EXPECT_EQ(s.version, "DuckDB v1.4.4");
  EXPECT_EQ(s.active_queries, 0);
  EXPECT_EQ(s.long_running, 0);
  EXPECT_EQ(s.connections, std::nullopt);
  EXPECT_EQ(s.blocked, std::nullopt);
  EXPECT_FALSE(s.replication.has_value());
  EXPECT_TRUE(s.locks.empty());
  EXPECT_TRUE(s.unavailable.empty());
  ASSERT_EQ(s.processes.size(), 1u);
  const core::MonitorProcess& p = s.processes[0];
  EXPECT_EQ(p.pid, 1);
  EXPECT_EQ(p.user, "Query editor");
  EXPECT_EQ(p.client, "Zorvantis (embedded)");
  EXPECT_EQ(p.database, "memory");
  EXPECT_EQ(p.state, "idle");
  EXPECT_EQ(p.duration_ms, std::nullopt);
  EXPECT_EQ(p.query, std::nullopt);
  EXPECT_FALSE(p.active);
}

TEST(DuckDbMonitor, LongRunningThresholds) {
  // 2500 ms counts as 2 whole seconds: thresholds 0 and 2 are reached, 3 is not. The statement is
  // active in all three cases, as the threshold affects only the long-running count.
  const StatementSeen seen{"SELECT 1", std::chrono::milliseconds(2500)};
  const struct {
    std::uint32_t threshold;
    std::int64_t long_running;
  } cases[] = {{0, 1}, {2, 1}, {3, 0}};
  for (const auto& c : cases) {
    const core::MonitorSnapshot s = embedded_snapshot({"v", "db"}, seen, c.threshold);
    EXPECT_EQ(s.long_running, c.long_running) << c.threshold;
    EXPECT_EQ(s.active_queries, 1);
    EXPECT_EQ(s.processes[0].duration_ms, 2500);
    EXPECT_EQ(s.processes[0].state, "active");
    EXPECT_TRUE(s.processes[0].active);
  }
  // A start time ahead of the clock would give a negative duration; it is shown as 0.
  const StatementSeen future{"SELECT 1", std::chrono::milliseconds(-5)};
  EXPECT_EQ(embedded_snapshot({"v", "db"}, future, 1).processes[0].duration_ms, 0);
}

TEST(DuckDbMonitor, StatementTextsAreCutAtCharacters) {
  // Exactly at the limit nothing is cut; one byte more brings the ellipsis.
  const std::string exact(4000, 'a');
  EXPECT_EQ(cut_statement_text(exact), exact);
  EXPECT_EQ(cut_statement_text(exact + "b"), exact + "\u2026");
  // "é" takes bytes 3999 and 4000: it is left out whole.
  const std::string split = std::string(3999, 'a') + "\xC3\xA9" + "z";
  EXPECT_EQ(cut_statement_text(split), std::string(3999, 'a') + "\u2026");
}

TEST(DuckDbMonitor, LargestOrder) {
  auto table = [](std::string name, std::int64_t bytes, std::optional<std::int64_t> rows) {
    core::LargeTable t;
    t.object.name = std::move(name);
    t.total_bytes = bytes;
    t.rows = rows;
    return t;
  };
  // "d" leads on bytes alone despite having one row. Among the zero-byte tables "c" has 9 rows,
  // "b" and "e" tie at 5 and keep their input order, and "a" comes last because its count is
  // unknown.
  auto sorted = order_largest({table("a", 0, std::nullopt), table("b", 0, 5), table("c", 0, 9),
                               table("d", 10, 1), table("e", 0, 5)});
  std::vector<std::string> names;
  for (const auto& t : sorted) names.push_back(t.object.name);
  EXPECT_THAT(names, ElementsAre("d", "c", "b", "e", "a"));
}

// Each test gets a session of its own, so tables and attached files of one test are not seen by
// another.
class DuckDbMonitorSession : public ::testing::Test {
 protected:
  void SetUp() override {
    core::ConnConfig p;
    p.engine = core::EngineKind::duckdb;
    p.database = ":memory:";
    auto s = DuckDbSession::open(p);
    ASSERT_THAT(s, IsOk());
    session_ = *s;
  }
  std::shared_ptr<DuckDbSession> session_;
};

TEST_F(DuckDbMonitorSession, SettingsSearch) {
  core::Monitor& m = *session_->monitor();
  auto all = m.server_settings("");
  ASSERT_THAT(all, IsOk());
  ASSERT_GT(all->size(), 20u);
  EXPECT_TRUE(std::is_sorted(all->begin(), all->end(),
                             [](const auto& a, const auto& b) { return a.name < b.name; }));
  // Upper case on purpose: the setting names are lower case, so a match shows that the search
  // ignores case.
  auto threads = m.server_settings("THREAD");
  ASSERT_THAT(threads, IsOk());
  ASSERT_FALSE(threads->empty());
  for (const auto& s : *threads) EXPECT_NE(s.name.find("thread"), std::string::npos) << s.name;
  bool found = false;
  for (const auto& s : *threads) {
    if (s.name == "threads") {
      found = true;
      // DuckDB's own default follows the number of cores, so a fixed 4 holds on every machine only
      // when the session sets it.
      EXPECT_EQ(s.value, "4");
      EXPECT_EQ(s.category, "GLOBAL");
      EXPECT_EQ(s.unit, std::nullopt);
      EXPECT_TRUE(s.description.has_value());
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(DuckDbMonitorSession, LargestTablesOfAFile) {
  // mkdtemp() writes the final name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char dir[] = "/tmp/zv-duckdb-monitor-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/sizes.duckdb";
  ASSERT_THAT(session_->execute(fmt::format("ATTACH '{}' AS sized", file), {}, 10, 0), IsOk());
  // The names test both kinds of quote: the single quote must survive being put inside a string
  // literal, and the doubled double quotes stand for one each. The checkpoint comes last because
  // it writes the rows into the file's blocks, and only persistent blocks are counted.
  for (
      const char* sql :
      {R"(CREATE TABLE sized.main."it's big" AS SELECT range AS a, 'x' || range AS b FROM range(300000))",
       R"(CREATE TABLE sized.main."say ""hi""" AS SELECT range AS a FROM range(20))",
       "CREATE TABLE sized.main.small AS SELECT range AS a FROM range(10)",
       "CREATE TABLE sized.main.empty(a INTEGER)", "CHECKPOINT sized"}) {
    ASSERT_THAT(session_->execute(sql, {}, 10, 0), IsOk()) << sql;
  }
  auto largest = session_->monitor()->largest_tables("sized", 10);
  ASSERT_THAT(largest, IsOk());
  ASSERT_EQ(largest->size(), 4u);
  EXPECT_EQ((*largest)[0].object.name, "it's big");
  EXPECT_GT((*largest)[0].total_bytes, 0);
  EXPECT_EQ((*largest)[0].table_bytes, (*largest)[0].total_bytes);
  EXPECT_EQ((*largest)[0].index_bytes, 0);
  EXPECT_EQ((*largest)[0].rows, 300000);
  // Listed, though DuckDB cannot measure a name holding a double quote.
  std::vector<std::string> names;
  for (const auto& t : *largest) names.push_back(t.object.name);
  EXPECT_THAT(names, ::testing::Contains("say \"hi\""));
  // The limit goes into the SQL, so 1 leaves the table with the most rows and 0 gives an empty
  // list, not an error.
  auto one = session_->monitor()->largest_tables("sized", 1);
  ASSERT_THAT(one, IsOk());
  EXPECT_EQ(one->size(), 1u);
  auto none = session_->monitor()->largest_tables("sized", 0);
  ASSERT_THAT(none, IsOk());
  EXPECT_TRUE(none->empty());

  // In memory nothing is persistent: every size is 0 and rows decide.
  ASSERT_THAT(session_->execute("CREATE TABLE few AS SELECT 1 AS a", {}, 10, 0), IsOk());
  ASSERT_THAT(session_->execute("CREATE TABLE more AS SELECT range AS a FROM range(50)", {}, 10, 0),
              IsOk());
  // The empty name falls back to the session's database, "memory". The tables of the attached file
  // belong to another database and are not listed. "more" comes first with 50 rows against 1.
  auto memory = session_->monitor()->largest_tables("", 10);
  ASSERT_THAT(memory, IsOk());
  ASSERT_EQ(memory->size(), 2u);
  EXPECT_EQ((*memory)[0].object.name, "more");
  EXPECT_EQ((*memory)[0].object.database, "memory");
  EXPECT_EQ((*memory)[0].total_bytes, 0);
  // The file is still attached here. Linux allows an open file to be unlinked, so the folder can
  // go before the session does.
  std::filesystem::remove_all(dir);
}

TEST_F(DuckDbMonitorSession, KillAndTheRunningStatement) {
  core::Monitor& m = *session_->monitor();
  // Both a well-formed but unknown id and a text that is no number are invalid input.
  EXPECT_THAT(m.kill("2", false), ErrorIs(ErrorKind::invalid_input, "There is no process 2."));
  EXPECT_THAT(m.kill("x", false), ErrorIs(ErrorKind::invalid_input, ::testing::_));
  const char* refusal =
      "DuckDB runs inside Zorvantis, so there is no connection to end. Cancel the statement "
      "instead.";
  EXPECT_THAT(m.kill("1", true), ErrorIs(ErrorKind::unsupported, refusal));
  // Cancelling with nothing running succeeds and answers false.
  auto idle = m.kill("1", false);
  ASSERT_THAT(idle, IsOk());
  EXPECT_FALSE(*idle);

  // The join has 10^15 rows to count, far too many to finish before the cancel arrives.
  const std::string sql = "SELECT count(*) FROM range(1000000000) a, range(1000000) b";
  // execute() blocks until the statement ends, so it needs a thread of its own while this one
  // watches and cancels.
  auto long_run = std::async(std::launch::async, [&] { return session_->execute(sql, {}, 10, 0); });
  // Wait until the statement is seen running. A cancel sent before it started would find nothing
  // and answer false.
  for (;;) {
    auto snap = m.snapshot(1);
    ASSERT_THAT(snap, IsOk());
    if (snap->active_queries == 1) {
      EXPECT_EQ(snap->processes[0].query, sql);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The refusal must leave the statement alone; the cancel after it still finds something to stop,
  // which shows that it did.
  EXPECT_THAT(m.kill("1", true), ErrorIs(ErrorKind::unsupported, refusal));
  auto killed = m.kill("1", false);
  ASSERT_THAT(killed, IsOk());
  EXPECT_TRUE(*killed);
  // get() waits for the statement to end, so the snapshot after it is not racing with the cancel.
  EXPECT_THAT(long_run.get(), ErrorIs(ErrorKind::cancelled, ::testing::_));
  auto after = m.snapshot(1);
  ASSERT_THAT(after, IsOk());
  EXPECT_EQ(after->processes[0].state, "idle");
}

}  // namespace
}  // namespace zv::engines::duckdb
