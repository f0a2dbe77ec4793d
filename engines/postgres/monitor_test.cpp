/*
 * Feeds hand-written catalog rows to the monitor's row readers and compares its SQL builders'
 * output with expected text, so no server is needed. The readers take cells by position, so the
 * order of cells in a row here stands for the column order of its statement. For CockroachDB and
 * Redshift the tests follow a chain: process rows are read first, then lock rows are matched
 * against those processes and write blockers and waits back into them. Later checks therefore
 * depend on the order in which the processes were added.
 */
#include "engines/postgres/monitor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace zv::engines::postgres {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using zv::testing::ErrorIs;

// A null cell for the braced rows below, where it can stand beside plain string literals.
std::optional<std::string> null() { return std::nullopt; }

TEST(CutQueryText, CutsBetweenCharactersAtFourThousandBytes) {
  const std::string euro = "\u20ac";  // three bytes
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {std::string(4000, 'a'), std::string(4000, 'a')},
      {std::string(4001, 'a'), std::string(4000, 'a') + "\u2026"},
      // The euro sign covers bytes 3999..4001: cut before it.
      {std::string(3999, 'a') + euro + "tail", std::string(3999, 'a') + "\u2026"},
      // A character starting exactly at 4000 is cut at 4000.
      {std::string(4000, 'a') + euro, std::string(4000, 'a') + "\u2026"},
      {"", ""},
  };
  for (const auto& c : cases) {
    const std::string cut = cut_query_text(c.text);
    EXPECT_EQ(cut, c.expected) << c.text.size();
    // The ellipsis takes three bytes in UTF-8, so the longest result is 4000 + 3. The euro case
    // gives 3999 + 3 = 4002.
    EXPECT_LE(cut.size(), 4003u);
  }
}

TEST(CountProcesses, CountsRunningLongRunningAndBlocked) {
  core::MonitorSnapshot s;
  auto process = [](bool active, std::optional<std::int64_t> ms, std::vector<std::int64_t> blockers = {}) {
    core::MonitorProcess p;
    p.active = active;
    p.duration_ms = ms;
    p.blocked_by = std::move(blockers);
    return p;
  };
  // With a limit of 10 seconds only the second process is long-running: 10,000 ms is not above the
  // limit, the third is idle, and the fourth has no duration. The fourth still counts as active,
  // which makes three. The last is idle yet blocked, and its two blockers count as one blocked
  // process.
  s.processes = {process(true, 10'000),           // exactly at the threshold
                 process(true, 10'001),           // one millisecond more
                 process(false, 99'999'999),      // idle for long
                 process(true, std::nullopt, {7}),
                 process(false, 1, {7, 8})};
  count_processes(s, 10);
  EXPECT_EQ(s.active_queries, 3);
  EXPECT_EQ(s.long_running, 1);
  EXPECT_EQ(s.blocked, 2);
  // The product does not overflow 32 bits.
  s.processes = {process(true, 86'400'001)};
  // The limit becomes 86,400,000 ms, one less than the duration. The snapshot is reused, so the
  // result of 1 also shows that counting starts afresh instead of adding to the earlier 1.
  count_processes(s, 86'400);
  EXPECT_EQ(s.long_running, 1);
}

TEST(PgMonitorStatements, FragmentsFollowTheServerVersion) {
  // Versions are in the server's numeric form: 90624 is 9.6.24 and 150004 is 15.4. Wait events and
  // pg_blocking_pids are expected from 9.6, the backend_type filter only from 10. Where there is
  // nothing to filter by, "true" keeps the WHERE clause valid before the AND that follows.
  const struct {
    PgVariant variant;
    int version;
    std::string wait;
    std::string blockers;
    std::string filter;
  } cases[] = {
      {PgVariant::Postgres, 150004, "wait_event_type || ': ' || wait_event",
       "(SELECT array_agg(b::int8) FROM unnest(pg_blocking_pids(pid)) b)", "backend_type = 'client backend'"},
      {PgVariant::Postgres, 90624, "wait_event_type || ': ' || wait_event",
       "(SELECT array_agg(b::int8) FROM unnest(pg_blocking_pids(pid)) b)", "true"},
      {PgVariant::Postgres, 90522, "CASE WHEN waiting THEN 'lock' END", "NULL::int8[]", "true"},
      {PgVariant::Greenplum, 90426, "CASE WHEN waiting THEN coalesce(waiting_reason, 'lock') END", "NULL::int8[]",
       "true"},
      {PgVariant::Greenplum, 120012, "wait_event_type || ': ' || wait_event",
       "(SELECT array_agg(b::int8) FROM unnest(pg_blocking_pids(pid)) b)", "backend_type = 'client backend'"},
  };
  for (const auto& c : cases) {
    // Comparing the whole statement pins the column order that pg_process_from_row relies on. A
    // column added or moved in the SQL has to move in the row reader too.
    EXPECT_EQ(session_list_sql(c.variant, c.version),
              "SELECT pid::int8, usename::text, datname::text, client_addr::text, state, (extract(epoch FROM now() - "
              "coalesce(query_start, backend_start)) * 1000)::int8, query, " +
                  c.wait + ", " + c.blockers + ", application_name::text FROM pg_stat_activity WHERE " +
                  c.filter +
                  " AND pid <> pg_backend_pid() ORDER BY state = 'active' DESC, query_start NULLS LAST LIMIT $1")
        << c.version;
    // The connection count has to use the same filter as the session list, or the two would
    // disagree on what a client session is.
    EXPECT_THAT(connection_count_sql(c.version), HasSubstr("FROM pg_stat_activity WHERE " + c.filter + ")"));
  }
  // pg_stat_replication has replay_lag only from version 10, so naming it on 9.6 would make the
  // whole statement fail.
  EXPECT_THAT(replication_sql(150000), HasSubstr("max(extract(epoch FROM replay_lag))"));
  EXPECT_THAT(replication_sql(90600), Not(HasSubstr("replay_lag")));
}

TEST(PgMonitorRows, SessionRows) {
  auto p = pg_process_from_row({"42", "app", "db", "127.0.0.1/32", "active", "1500", "<insufficient privilege>",
                                "Lock: relation", "{7,9}", "reporting-job"});
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->pid, 42);
  EXPECT_EQ(p->client, "127.0.0.1/32");
  EXPECT_EQ(p->application, "reporting-job");
  // The server puts this placeholder where the query text may not be seen; it is read as no query,
  // not shown as if it were SQL.
  EXPECT_FALSE(p->query);
  EXPECT_THAT(p->blocked_by, ElementsAre(7, 9));
  EXPECT_TRUE(p->active);
  // libpq sends an empty name when the client gave none: nothing to show.
  auto idle = pg_process_from_row(
      {"43", null(), null(), null(), "idle", null(), "SELECT 1", null(), null(), ""});
  ASSERT_TRUE(idle.has_value());
  EXPECT_FALSE(idle->application);
  EXPECT_EQ(idle->query, "SELECT 1");
  EXPECT_THAT(idle->blocked_by, IsEmpty());
  EXPECT_FALSE(idle->active);
  EXPECT_FALSE(idle->duration_ms);
  // Without a process id there is no process, and the reader must also cope with a row of a single
  // cell.
  EXPECT_FALSE(pg_process_from_row({null()}).has_value());
}

TEST(PgMonitorRows, ReplicationAndSegments) {
  // The first cell tells whether the server is in recovery, which decides the role. A replica's
  // lag comes from the second cell, a primary's from the fourth.
  auto primary = replication_from_row({"f", null(), "0", null(), null()});
  ASSERT_TRUE(primary.has_value());
  EXPECT_EQ(primary->role, "primary");
  EXPECT_EQ(primary->replicas, 0);
  EXPECT_FALSE(primary->lag_secs);
  EXPECT_FALSE(primary->state);
  auto replica = replication_from_row({"t", "2.5", "0", null(), null()});
  ASSERT_TRUE(replica.has_value());
  EXPECT_EQ(replica->role, "replica");
  EXPECT_EQ(replica->lag_secs, 2.5);
  EXPECT_EQ(replica->state, "recovering");
  // "NaN" can parse as a floating-point number, yet it must end up as no lag.
  auto nan = replication_from_row({"f", null(), "1", "NaN", "streaming"});
  ASSERT_TRUE(nan.has_value());
  EXPECT_FALSE(nan->lag_secs);

  const struct {
    CatalogRow row;
    // The second row reads as 4 primaries with 3 up, 4 mirrors with 4 up, and 1 not in sync. In
    // the first row the mirror, sync and down parts are zero or null, and each is left out of the
    // text.
    std::string state;
  } segments[] = {
      {{"4", "4", "0", "0", "0", null()}, "4 of 4 primary segments up"},
      {{"4", "3", "4", "4", "1", "seg2 sdw2:6001"},
       "3 of 4 primary segments up \u00b7 4 of 4 mirrors up \u00b7 1 not in sync \u00b7 down: seg2 sdw2:6001"},
  };
  for (const auto& c : segments) {
    auto r = segments_from_row(c.row);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->role, "coordinator");
    EXPECT_EQ(r->state, c.state);
  }
}

TEST(CrdbMonitorRows, BlockersComeFromLockRowsOfListedSessions) {
  TxnOwners owners;
  std::vector<core::MonitorProcess> processes;
  for (const CatalogRow& row : std::vector<CatalogRow>{
           {"11", "root", "app", "10.0.0.1:5000", "executing", "500", "UPDATE t SET v = 1", "txn-a"},
           {"12", "root", "app", null(), null(), "20000", "UPDATE t SET v = 2", "txn-b"},
           {"13", "root", null(), null(), "idle", "9", null(), null()},
       }) {
    // Reading a process also records its transaction in `owners`, which crdb_locks needs to turn
    // transaction ids into process ids. All sessions must be read before the locks.
    auto p = crdb_process_from_row(row, owners);
    ASSERT_TRUE(p.has_value());
    processes.push_back(*p);
  }
  EXPECT_TRUE(processes[1].active);  // a null state counts as running
  EXPECT_FALSE(processes[2].active);
  const std::vector<CatalogRow> rows = {
      {"txn-b", "/Table/1/1/5", "Exclusive", "f", "public.t", null()},
      {"txn-b", "/Table/1/1/6", "Exclusive", "f", "public.t", "Replicated"},
      {"txn-a", "/Table/1/1/5", "Exclusive", "t", "public.t", "Unreplicated"},
      {"txn-x", "/Table/1/1/6", "Exclusive", "t", "public.t", "Unreplicated"},  // unlisted: dropped
      {null(), "/Table/1/1/7", null(), "t", null(), null()},
  };
  // Two of the five rows have no listed owner, which leaves three. On key /5 txn-b waits while
  // txn-a holds, so 12 is blocked by 11. On key /6 the holder is the unlisted txn-x, so that wait
  // adds no blocker.
  auto locks = crdb_locks(rows, owners, processes);
  ASSERT_TRUE(locks.has_value());
  ASSERT_EQ(locks->size(), 3u);
  EXPECT_EQ((*locks)[0].lock_type, "row");
  EXPECT_EQ((*locks)[0].pid, 12);
  EXPECT_EQ((*locks)[1].lock_type, "Replicated");
  EXPECT_THAT(processes[1].blocked_by, ElementsAre(11));
  EXPECT_EQ(processes[1].wait, "lock");
  EXPECT_THAT(processes[0].blocked_by, IsEmpty());
  EXPECT_FALSE(processes[0].wait);
  core::MonitorSnapshot s;
  s.processes = processes;
  count_processes(s, 10);
  EXPECT_EQ(s.long_running, 1);  // the null-state session at 20 s
  EXPECT_EQ(s.blocked, 1);
}

TEST(RedshiftMonitorRows, OwnProcessLeftOutAndRelationsNamed) {
  const std::int64_t own = 100;
  // The result has two layers: the outer one tells whether the row could be read, the inner one is
  // empty when the row is the monitor's own process.
  auto own_row = redshift_process_from_row({"100", "me", "dev", "t", "5", "SELECT ..."}, own);
  ASSERT_TRUE(own_row.has_value());
  EXPECT_FALSE(*own_row);
  std::vector<core::MonitorProcess> processes;
  for (const CatalogRow& row : std::vector<CatalogRow>{{"200", "a", "dev", "t", "70000", std::string(5000, 'q')},
                                                       {"300", "b", "dev", "f", "10", null()}}) {
    auto p = redshift_process_from_row(row, own);
    ASSERT_TRUE(p.has_value() && *p);
    processes.push_back(**p);
  }
  EXPECT_EQ(processes[0].state, "running");
  EXPECT_EQ(processes[0].query->size(), 4003u);
  EXPECT_EQ(processes[1].state, "idle");

  const std::vector<CatalogRow> rows = {
      {"300", "relation", "AccessExclusiveLock", "f", "16384"},
      {"200", "relation", "AccessExclusiveLock", "t", "16384"},
      {"200", null(), null(), "t", "99999"},
      {"200", "transactionid", "ExclusiveLock", "t", null()},
      {"200", "relation", "ShareLock", "f", "424242"},
  };
  // 16384 occurs in two rows but is asked for once, and the row with a null relation adds nothing.
  EXPECT_THAT(redshift_relation_ids(rows), ElementsAre(16384, 99999, 424242));
  EXPECT_EQ(redshift_names_sql(redshift_relation_ids(rows)),
            "SELECT c.oid::int8, n.nspname::text || '.' || c.relname::text FROM pg_class c JOIN pg_namespace n ON "
            "n.oid = c.relnamespace WHERE c.oid IN (16384, 99999, 424242)");
  // Only 16384 has a name here. A relation without one shows its number, and a null relation gives
  // no object at all. Process 300 waits for 16384, which 200 holds, hence the blocker.
  auto locks = redshift_locks(rows, {{16384, "public.sales"}}, processes);
  ASSERT_TRUE(locks.has_value());
  EXPECT_EQ((*locks)[0].object, "public.sales");
  EXPECT_EQ((*locks)[2].object, "99999");
  EXPECT_EQ((*locks)[2].lock_type, "relation");
  EXPECT_EQ((*locks)[2].mode, "");
  EXPECT_FALSE((*locks)[3].object);
  EXPECT_THAT(processes[1].blocked_by, ElementsAre(200));
  EXPECT_EQ(processes[1].wait, "lock");
  // Waiting on a relation nobody else holds: a wait, but no blocker.
  EXPECT_THAT(processes[0].blocked_by, IsEmpty());
  EXPECT_EQ(processes[0].wait, "lock");
}

TEST(MonitorSettings, PatternsAndRows) {
  // In a LIKE pattern "_" matches any one character and "%" any run, so both are escaped to be
  // searched for literally. Empty input gives no pattern.
  EXPECT_EQ(setting_pattern("work_mem"), "%work\\_mem%");
  EXPECT_EQ(setting_pattern("100%"), "%100\\%%");
  EXPECT_FALSE(setting_pattern(""));
  const struct {
    // The category is the part of the name before the first dot: the whole name when there is no
    // dot, and empty when the dot comes first.
    std::string name;
    std::string category;
  } crdb[] = {{"sql.defaults.distsql", "sql"}, {"version", "version"}, {".odd", ""}};
  for (const auto& c : crdb) {
    auto s = crdb_setting_from_row({c.name, "on", "b", "what it does"});
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->category, c.category);
    EXPECT_EQ(s->description, "what it does");
    EXPECT_FALSE(s->unit);
  }
  // The filter ignores case and is applied to rows already fetched.
  auto kept = show_all_setting_row({"DateStyle", "ISO, MDY", null()}, "datestyle");
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->description);
  EXPECT_FALSE(show_all_setting_row({"search_path", "$user", "d"}, "datestyle"));
  // An empty filter keeps other rows, but a row without a name is still dropped.
  EXPECT_FALSE(show_all_setting_row({null(), "x"}, ""));
  // A row may end before the description column, and a null value becomes empty text.
  auto two_columns = show_all_setting_row({"max_cursor_result_set_size", null()}, "");
  ASSERT_TRUE(two_columns);
  EXPECT_EQ(two_columns->value, "");
}

TEST(MonitorLargestTables, LimitsAndRows) {
  EXPECT_EQ(bound_table_limit(0), 1u);
  EXPECT_EQ(bound_table_limit(1000), 1000u);
  EXPECT_EQ(bound_table_limit(5000), 1000u);
  // A row estimate of -1 means unknown and must stay apart from 0, which is a real count for the
  // empty view below.
  auto never_analysed = pg_table_size_row({"public", "t", "r", "8192", "8192", "0", "-1"}, "app");
  ASSERT_TRUE(never_analysed);
  EXPECT_FALSE(never_analysed->rows);
  EXPECT_EQ(never_analysed->object.database, "app");
  auto empty = pg_table_size_row({"public", "mv", "m", "0", "0", "0", "0"}, "app");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->rows, 0);
  EXPECT_EQ(empty->object.kind, core::ObjectKind::materialized_view);
  EXPECT_EQ(pg_table_size_row({"public", "p", "p", "0", "0", "0", "0"}, "app")->object.kind, core::ObjectKind::table);
  // A null size drops the row, even though its other cells are usable.
  EXPECT_FALSE(pg_table_size_row({"public", "gone", "r", null(), "0", "0", "5"}, "app"));
  // Redshift's size cell is in MiB: 3 * 1024 * 1024 = 3145728 bytes, all put down to the table and
  // none to indexes.
  auto redshift = redshift_table_size_row({"public", "sales", "3", null()}, "dev");
  ASSERT_TRUE(redshift);
  EXPECT_EQ(redshift->total_bytes, 3145728);
  EXPECT_EQ(redshift->table_bytes, 3145728);
  EXPECT_EQ(redshift->index_bytes, 0);
  // The database name is placed in the statement as a quoted identifier, so a quote inside it is
  // doubled.
  EXPECT_THAT(crdb_largest_tables_sql("my\"db"), HasSubstr("[SHOW RANGES FROM DATABASE \"my\"\"db\" WITH TABLES"));
}

TEST(MonitorKill, ProcessIdRangeAndStatements) {
  // Process ids cover the signed 32-bit range, both ends included. One step beyond either end is
  // refused, as is a number too long for 64 bits.
  EXPECT_EQ(pg_process_id("-2147483648"), -2147483648);
  EXPECT_EQ(pg_process_id("2147483647"), 2147483647);
  for (std::string_view bad : {"2147483648", "-2147483649", "99999999999999999999"}) {
    EXPECT_THAT(pg_process_id(bad), ErrorIs(core::ErrorKind::invalid_input, "Not a PostgreSQL process id.")) << bad;
  }
  EXPECT_EQ(crdb_kill_sql(true), "CANCEL SESSION $1");
  EXPECT_EQ(crdb_kill_sql(false), "CANCEL QUERY IF EXISTS $1");
}

}  // namespace
}  // namespace zv::engines::postgres
