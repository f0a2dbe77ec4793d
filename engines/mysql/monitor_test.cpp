/*
 * Checks the monitor without a server. The first group feeds hand-made rows to the pure helpers
 * for text cutting, row conversion, counting and grants. The second group runs whole operations
 * over a ScriptedConn, whose answers are set by a piece of the statement text and which records
 * the statements sent and the values bound. The fixture scripts what a snapshot of any flavour
 * asks, and each test then adds or replaces the answers that its case depends on.
 */
#include "engines/mysql/monitor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/dialect/dialect.h"
#include "engines/mysql/scripted_conn.h"
#include "testing/matchers.h"

namespace zv::engines::mysql {
namespace {

using core::TextRow;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Covers a text over the limit, one exactly at it, and a multi-byte character on either side of
// the cut.
TEST(MysqlMonitorRows, QueryTextsAreCutBetweenCharacters) {
  const std::string ascii(5000, 'a');
  EXPECT_EQ(cut_query_text(ascii), std::string(4000, 'a') + "\u2026");
  EXPECT_EQ(cut_query_text(std::string(4000, 'a')), std::string(4000, 'a'));
  // "€" is three bytes; one starting at byte 3999 would straddle the cut.
  const std::string straddling = std::string(3999, 'a') + "\u20ac" + std::string(100, 'b');
  EXPECT_EQ(cut_query_text(straddling), std::string(3999, 'a') + "\u2026");
  // Here the character fills bytes 3997 to 3999 and byte 4000 is a plain "b", so the cut already
  // falls between characters and the character stays whole.
  const std::string fitting = std::string(3997, 'a') + "\u20ac" + std::string(100, 'b');
  EXPECT_EQ(cut_query_text(fitting), std::string(3997, 'a') + "\u20ac\u2026");
}

// Uses one full row and one with unusable cells, then checks which commands count as idle.
TEST(MysqlMonitorRows, ProcessesFromTheProcessList) {
  const core::MonitorProcess q = process_from_row(
      TextRow{"12", "app", "10.0.0.1:5000", "shop", "Query", "11", "executing", "SELECT 1"});
  EXPECT_EQ(q.pid, 12);
  EXPECT_EQ(q.state, "Query \u00b7 executing");
  EXPECT_EQ(q.duration_ms, 11000);
  EXPECT_TRUE(q.active);
  EXPECT_EQ(q.query, "SELECT 1");
  // The id is not a number and becomes 0, the empty time gives no duration, and the empty state
  // adds no separator behind the command.
  const core::MonitorProcess idle = process_from_row(
      TextRow{"x", std::nullopt, std::nullopt, std::nullopt, "Sleep", "", "", std::nullopt});
  EXPECT_EQ(idle.pid, 0);
  EXPECT_EQ(idle.state, "Sleep");
  EXPECT_FALSE(idle.duration_ms);
  EXPECT_FALSE(idle.active);
  EXPECT_FALSE(idle.query);
  for (const char* command : {"Daemon", "Binlog Dump", "Binlog Dump GTID"}) {
    // These rows end after COMMAND; the cells beyond the end are read as missing.
    EXPECT_FALSE(process_from_row(TextRow{"1", "u", "h", "d", command}).active) << command;
  }
  // Idle commands are matched with their exact case, so "sleep" is not the server's "Sleep" and
  // counts as active. A null command does too.
  EXPECT_TRUE(process_from_row(TextRow{"1", "u", "h", "d", "sleep"}).active);
  EXPECT_TRUE(process_from_row(TextRow{"1", "u", "h", "d", std::nullopt}).active);
}

// With a threshold of 10 seconds, 10000 ms is not over it and 11000 ms is. The sleeper at 500
// seconds is left out because it is idle, which leaves two active and one long-running.
TEST(MysqlMonitorRows, LongRunningIsStrictlyOverTheThreshold) {
  core::MonitorSnapshot s;
  s.processes.push_back(process_from_row(TextRow{"1", "u", "h", "d", "Query", "10"}));
  s.processes.push_back(process_from_row(TextRow{"2", "u", "h", "d", "Query", "11"}));
  s.processes.push_back(process_from_row(TextRow{"3", "u", "h", "d", "Sleep", "500"}));
  // The same blocker twice still makes one blocked process.
  s.processes[1].blocked_by = {1, 1};
  count_processes(s, 10);
  EXPECT_EQ(s.active_queries, 2);
  EXPECT_EQ(s.long_running, 1);
  EXPECT_EQ(s.blocked, 1);
}

// The third case has a global line and a privilege line, but neither grants PROCESS globally; the
// fourth has every privilege, but on one database only. The second case is lower case to show that
// case is ignored.
TEST(MysqlMonitorRows, GrantsThatShowEverySession) {
  const struct {
    std::vector<TextRow> grants;
    bool every;
  } cases[] = {
      {{{"GRANT ALL PRIVILEGES ON *.* TO `zv`@`%` WITH GRANT OPTION"}}, true},
      {{{"GRANT USAGE ON *.* TO `u`@`%`"}, {"grant process, select on *.* to `u`@`%`"}}, true},
      {{{"GRANT SELECT ON `shop`.* TO `u`@`%`"}, {"GRANT USAGE ON *.* TO `u`@`%`"}}, false},
      {{{"GRANT ALL PRIVILEGES ON `shop`.* TO `u`@`%`"}}, false},
      {{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(grants_show_every_session(c.grants), c.every);
}

class ScriptedMonitor : public ::testing::Test {
 protected:
  // The context works on conn_, so a test can inspect afterwards what was sent. The last value
  // says that backslash escapes are in force.
  CatalogContext context(Flavour f) {
    return CatalogContext{conn_, f, "shop", core::mysql_dialect(), false};
  }
  // Scripts the connection counts, two processes with ids 5 and 6, and a grant that suppresses the
  // process note. Locks and replication differ by flavour and are left to the tests.
  void common() {
    conn_.on("Threads_connected", {{"Threads_connected", "7"}});
    conn_.on("@@max_connections", {{"151"}});
    conn_.on("information_schema.PROCESSLIST",
             {{"5", "app", "h:1", "shop", "Query", "3", "", "SELECT 1"},
              {"6", "app", "h:2", "shop", "Query", "1", "updating", "UPDATE t"}});
    conn_.on("SHOW GRANTS", {{"GRANT ALL PRIVILEGES ON *.* TO `zv`@`%`"}});
  }
  ScriptedConn conn_;
};

TEST_F(ScriptedMonitor, SingleStoreNotesLocksAndHasNoReplication) {
  common();
  auto ctx = context(Flavour::singlestore);
  auto s = monitor_snapshot(ctx, "SingleStore 8.5.7", 10);
  ASSERT_TRUE(s) << s.error().message;
  // Both lock readers fail with the same message, so the prefixes are what tell the notes apart,
  // and their order follows the order of the steps.
  EXPECT_THAT(s->unavailable,
              ElementsAre("Lock waits: SingleStore does not expose row locks or lock waits.",
                          "Locks: SingleStore does not expose row locks or lock waits."));
  EXPECT_FALSE(s->replication);
  EXPECT_EQ(s->processes.size(), 2u);
  ASSERT_TRUE(s->connections);
  EXPECT_EQ(s->connections->used, 7);
  EXPECT_EQ(s->connections->max, 151);
  // The absence of a replication entry must come from not asking, not from a failed query.
  EXPECT_FALSE(conn_.sent_containing("REPLICA"));
  EXPECT_FALSE(conn_.sent_containing("INNODB"));
}

TEST_F(ScriptedMonitor, MySqlLockTablesAndReplicaStatusByName) {
  common();
  // Process 6 waits on 5 twice and both entries are kept. Id 99 is not in the process list and "x"
  // is not a number, so those two rows are dropped.
  conn_.on("performance_schema.data_lock_waits", {{"6", "5"}, {"6", "5"}, {"99", "5"}, {"x", "5"}});
  conn_.on("performance_schema.data_locks", {{"6", "RECORD", "X", "WAITING", "shop.t"},
                                             {"5", "RECORD", "X", "GRANTED", std::nullopt}});
  // The lag column is in upper case and is not the first one, so the test passes only if columns
  // are found by name with case ignored.
  conn_.on_named("SHOW REPLICA STATUS",
                 NamedRows{{"Replica_IO_State", "SECONDS_BEHIND_SOURCE", "Replica_IO_Running"},
                           {{"Waiting", "2.5", "Yes"}}});
  auto ctx = context(Flavour::mysql);
  auto s = monitor_snapshot(ctx, "MySQL 8.0.36", 10);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_TRUE(s->unavailable.empty());
  // Index 1 is process 6, the second row of the scripted list.
  EXPECT_THAT(s->processes[1].blocked_by, ElementsAre(5, 5));
  EXPECT_EQ(s->blocked, 1);
  ASSERT_EQ(s->locks.size(), 2u);
  EXPECT_FALSE(s->locks[0].granted);
  EXPECT_TRUE(s->locks[1].granted);
  ASSERT_TRUE(s->replication);
  EXPECT_EQ(s->replication->role, "replica");
  EXPECT_EQ(s->replication->lag_secs, 2.5);
  EXPECT_EQ(s->replication->state, "IO thread Yes");
  // The count is not filled for a replica, because the replica list is asked for only when the
  // status has no row.
  EXPECT_EQ(s->replication->replicas, 0);
}

// Every optional part fails or falls back here, yet the snapshot succeeds. The notes must appear
// in the order grants, lock waits, locks.
TEST_F(ScriptedMonitor, AnOldServerNotesWhatItLacksInOrder) {
  common();
  // Replaces the answer from common() with a grant that lacks PROCESS.
  conn_.on("SHOW GRANTS", {{"GRANT USAGE ON *.* TO `u`@`%`"}});
  conn_.fail("performance_schema.data_lock_waits",
             core::Error::not_found("Table 'data_lock_waits' doesn't exist"));
  conn_.fail("performance_schema.data_locks",
             core::Error::not_found("Table 'data_locks' doesn't exist"));
  // The newer statement fails, so the older one and its older column names must supply the result.
  // No replication note is left behind, since the second attempt succeeded.
  conn_.on_named("SHOW REPLICA STATUS", core::Error::syntax("You have an error"));
  conn_.on_named("SHOW SLAVE STATUS",
                 NamedRows{{"Seconds_Behind_Master", "Slave_IO_Running"}, {{std::nullopt, "No"}}});
  auto ctx = context(Flavour::mysql);
  auto s = monitor_snapshot(ctx, "MySQL 5.7.44", 10);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_THAT(s->unavailable, ElementsAre("Other users' sessions need the PROCESS privilege.",
                                          "Lock waits: Table 'data_lock_waits' doesn't exist",
                                          "Locks: Table 'data_locks' doesn't exist"));
  EXPECT_TRUE(s->locks.empty());
  ASSERT_TRUE(s->replication);
  EXPECT_EQ(s->replication->state, "IO thread No");
  // The lag is null in the row and must stay unknown rather than become 0.
  EXPECT_FALSE(s->replication->lag_secs);
}

// The process list is not optional: its error ends the snapshot and reaches the caller with kind
// and message unchanged.
TEST_F(ScriptedMonitor, TheProcessListFailingFailsTheSnapshot) {
  common();
  conn_.fail("information_schema.PROCESSLIST", core::Error::permission("denied"));
  auto ctx = context(Flavour::mariadb);
  EXPECT_THAT(monitor_snapshot(ctx, "MariaDB 10.11.6", 10),
              zv::testing::ErrorIs(core::ErrorKind::permission, "denied"));
}

TEST_F(ScriptedMonitor, KillSendsTheCheckedIdAndReadsAVanishedOne) {
  auto ctx = context(Flavour::mariadb);
  EXPECT_THAT(monitor_kill(ctx, -1, false),
              zv::testing::ErrorIs(core::ErrorKind::invalid_input, "Not a MySQL process id."));
  // The negative id must be refused before anything goes to the server.
  EXPECT_TRUE(conn_.sent.empty());
  // No answer is scripted for this statement, and the connection treats it as a success.
  EXPECT_EQ(*monitor_kill(ctx, 42, false), true);
  EXPECT_EQ(conn_.sent.back(), "KILL QUERY 42");
  core::Error gone = core::Error::server("Unknown thread id: 43");
  // The code is set by hand because monitor_kill decides by the code, not by the message text.
  gone.code = "1094";
  conn_.fail("KILL CONNECTION 43", gone);
  EXPECT_EQ(*monitor_kill(ctx, 43, true), false);
  conn_.fail("KILL QUERY 44", core::Error::permission("You are not owner of thread 44"));
  // An error with another code must stay an error, not turn into false.
  EXPECT_FALSE(monitor_kill(ctx, 44, false));
}

TEST_F(ScriptedMonitor, SettingsAndTablesBindTheirValues) {
  auto ctx = context(Flavour::mysql);
  ASSERT_TRUE(monitor_settings(ctx, "max_conn%"));
  EXPECT_THAT(conn_.sent.back(), HasSubstr("FROM performance_schema.global_variables"));
  // The doubled backslashes are C++ escapes: the bound value is %max\_conn\%%, with the wildcards
  // of the search made literal and the outer ones left active.
  EXPECT_EQ(std::get<std::string>(conn_.bound.back()[0]), "%max\\_conn\\%%");
  ASSERT_TRUE(monitor_settings(ctx, ""));
  EXPECT_EQ(std::get<std::string>(conn_.bound.back()[0]), "%");
  // The same context with backslash escapes switched off, which must add an explicit ESCAPE clause
  // to the statement.
  CatalogContext nbe{conn_, Flavour::mariadb, "shop", core::mysql_dialect(), true};
  ASSERT_TRUE(monitor_settings(nbe, "x"));
  EXPECT_THAT(conn_.sent.back(),
              HasSubstr("information_schema.GLOBAL_VARIABLES WHERE LOWER(VARIABLE_NAME) LIKE "
                        "LOWER(?) ESCAPE '\\' ORDER BY 1"));
  conn_.on("DATA_LENGTH + INDEX_LENGTH", {{"t", "100", std::nullopt, std::nullopt}});
  // An empty database falls back to the context's "shop" and a limit of 0 is bound as 1. The null
  // index size adds nothing, so the total is 100, while the null row count stays empty.
  auto tables = monitor_largest_tables(ctx, "", 0);
  ASSERT_TRUE(tables) << tables.error().message;
  EXPECT_EQ(std::get<std::string>(conn_.bound.back()[0]), "shop");
  EXPECT_EQ(std::get<std::uint64_t>(conn_.bound.back()[1]), 1u);
  EXPECT_EQ((*tables)[0].total_bytes, 100);
  EXPECT_FALSE((*tables)[0].rows);
  ASSERT_TRUE(monitor_largest_tables(ctx, "other", 5000));
  EXPECT_EQ(std::get<std::string>(conn_.bound.back()[0]), "other");
  EXPECT_EQ(std::get<std::uint64_t>(conn_.bound.back()[1]), 1000u);
}

}  // namespace
}  // namespace zv::engines::mysql
