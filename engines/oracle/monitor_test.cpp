/*
 * Checks the Oracle monitor in two halves. The first hands made-up text rows and arguments to the
 * free functions that build statements, read rows, count processes and translate errors, with no
 * connection involved. The second opens sessions through an adapter over a fake client library,
 * which is configured by JSON options and writes a transcript that some tests search for the
 * statements sent. There a test looks through one session's monitor at what another session does,
 * so held or waiting statements run on a second thread while the first polls snapshots.
 */
#include "engines/oracle/monitor.h"

#include <chrono>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/profile/conn_config.h"
#include "engines/oracle/adapter.h"
#include "engines/oracle/session.h"
#include "engines/oracle/test_support.h"
#include "engines/oracle/text_rows.h"

namespace zv::engines::oracle {
namespace {

using core::ErrorKind;
using core::TextRow;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// Compared as a whole message both in the unit test of the error translation and in the tests
// against the fake, so a change of wording has to be made here too.
constexpr std::string_view kPrivilege =
    "Monitoring reads the V$ views, which need SELECT_CATALOG_ROLE.";

// --- Statements and row readers ----------------------------------------------------

TEST(OracleMonitorStatements, TextsAreTheFixedOnes) {
  // The row readers take columns by position, so this select list fixes the order of the TextRow
  // values used further down. The SID condition leaves out just the session that runs the query;
  // the program's other sessions still come back and are dropped later by process_from_row.
  // last_call_et counts seconds, hence the factor 1000 for duration_ms.
  EXPECT_EQ(kSessionsSql,
            "SELECT s.sid, s.username, s.schemaname, s.machine || NVL2(s.program, ' \u00b7 ' || "
            "s.program, ''), s.status, s.last_call_et * 1000, q.sql_text, s.event, "
            "s.blocking_session, s.wait_class FROM v$session s LEFT JOIN v$sql q ON q.sql_id = "
            "s.sql_id AND q.child_number = s.sql_child_number WHERE s.type = 'USER' AND s.sid <> "
            "SYS_CONTEXT('USERENV', 'SID') ORDER BY CASE s.status WHEN 'ACTIVE' THEN 0 ELSE 1 "
            "END, s.last_call_et DESC FETCH FIRST 500 ROWS ONLY");
  // Two scalar subqueries give one row holding the sessions in use and the allowed maximum.
  // Nothing is excluded here, so the program's own sessions are part of the first number.
  EXPECT_EQ(kCountersSql,
            "SELECT (SELECT COUNT(*) FROM v$session WHERE type = 'USER'), (SELECT "
            "TO_NUMBER(value) FROM v$parameter WHERE name = 'sessions') FROM DUAL");
  // Only TM locks carry an object id in id1, so a TX row joins to nothing and its last column is
  // just the "." of the concatenation. Sorting by request in descending order puts waiting locks
  // ahead of granted ones.
  EXPECT_EQ(kLocksSql,
            "SELECT l.sid, l.type, l.lmode, l.request, o.owner || '.' || o.object_name FROM "
            "v$lock l LEFT JOIN all_objects o ON l.type = 'TM' AND o.object_id = l.id1 WHERE "
            "l.type IN ('TM', 'TX') AND l.sid <> SYS_CONTEXT('USERENV', 'SID') ORDER BY "
            "l.request DESC, l.sid FETCH FIRST 500 ROWS ONLY");
  // The C++ escape yields a single backslash in the SQL. It has to stay the same character that
  // settings_pattern puts before wildcards.
  EXPECT_EQ(kSettingsSql,
            "SELECT name, value, description, CASE isdefault WHEN 'TRUE' THEN 'Default' ELSE "
            "'Changed' END FROM v$parameter WHERE name LIKE :1 ESCAPE '\\' ORDER BY name");
  // NVL matters for the order as well as the output: Oracle sorts NULL first in a descending
  // order, so without it tables that have no segments would lead the list.
  EXPECT_EQ(largest_tables_sql(),
            "SELECT t.owner, t.table_name, NVL((SELECT SUM(s.bytes) FROM user_segments s WHERE  "
            "s.segment_name = t.table_name), 0), NVL((SELECT SUM(s.bytes) FROM user_segments s "
            "JOIN all_indexes i ON i.index_name = s.segment_name WHERE  i.table_owner = t.owner "
            "AND i.table_name = t.table_name), 0), t.num_rows FROM all_tables t WHERE t.owner = "
            "USER ORDER BY NVL((SELECT SUM(s.bytes) FROM user_segments s WHERE  s.segment_name = "
            "t.table_name), 0) + NVL((SELECT SUM(s.bytes) FROM user_segments s JOIN all_indexes "
            "i ON i.index_name = s.segment_name WHERE  i.table_owner = t.owner AND i.table_name "
            "= t.table_name), 0) DESC FETCH FIRST :1 ROWS ONLY");
  // ALTER SYSTEM names a session by SID and serial number together, while a caller of kill gives
  // the SID alone, so the serial number is looked up with this first.
  EXPECT_EQ(kSerialSql, "SELECT serial# FROM v$session WHERE sid = :1");
  // The flag chooses between the two actions: false stops the running statement and leaves the
  // session, true ends the session itself.
  EXPECT_EQ(kill_statement(123, 45, false), "ALTER SYSTEM CANCEL SQL '123,45'");
  EXPECT_EQ(kill_statement(123, 45, true), "ALTER SYSTEM KILL SESSION '123,45' IMMEDIATE");
  EXPECT_EQ(kill_statement(1234567, 12345, true),
            "ALTER SYSTEM KILL SESSION '1234567,12345' IMMEDIATE");
}

TEST(OracleMonitorStatements, BindsOfSearchAndLimit) {
  // The search is lower-cased, its underscore escaped and the whole wrapped in "%", which makes it
  // a substring match on a literal underscore.
  EXPECT_EQ(settings_pattern("Log_Buffer"), "%log\\_buffer%");
  // An empty search gives a pattern that matches every name, so it lists all the settings.
  EXPECT_EQ(settings_pattern(""), "%%");
  EXPECT_EQ(settings_pattern("100%\\"), "%100\\%\\\\%");
  // Lower-casing has to work on UTF-8 characters and not on single bytes, as this capital letter
  // is two bytes long.
  EXPECT_EQ(settings_pattern("\u00c4RGER"), "%\u00e4rger%");
  // The limit is clamped to the range 1 to 1000: 0 is raised to 1, 5000 is lowered to 1000, and
  // values inside pass unchanged.
  EXPECT_EQ(largest_tables_limit(0), 1);
  EXPECT_EQ(largest_tables_limit(2), 2);
  EXPECT_EQ(largest_tables_limit(1000), 1000);
  EXPECT_EQ(largest_tables_limit(5000), 1000);
}

TEST(OracleMonitorRows, ProcessesFromTheSessionsQuery) {
  const std::set<std::int64_t> own = {7, 8};
  // A row whose SID is in the own set yields no process at all. The decision needs only the first
  // column, so these rows can be shorter than the query's.
  EXPECT_FALSE(process_from_row(TextRow{"7", "ZV"}, own));
  // A SID written with a fraction still reads as 8 and is recognised as an own session.
  EXPECT_FALSE(process_from_row(TextRow{"8.0"}, own));

  auto p =
      process_from_row(TextRow{"12", "APP", "APP", "host \u00b7 sqlplus", "ACTIVE", "61000",
                               "SELECT 1", "enq: TX - row lock contention", "30", "Application"},
                       own);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->pid, 12);
  EXPECT_EQ(p->user, "APP");
  EXPECT_EQ(p->database, "APP");
  EXPECT_EQ(p->client, "host \u00b7 sqlplus");
  // The state is the status column in lower case, while active is a separate flag that also
  // depends on the wait class.
  EXPECT_EQ(p->state, "active");
  EXPECT_EQ(p->duration_ms, 61000);
  EXPECT_EQ(p->query, "SELECT 1");
  EXPECT_EQ(p->wait, "enq: TX - row lock contention");
  // The single blocking_session column becomes a list with one entry; a NULL or unreadable value
  // gives an empty list.
  EXPECT_THAT(p->blocked_by, ElementsAre(30));
  EXPECT_TRUE(p->active);

  // Active but waiting idly: neither a wait nor active.
  auto idle = process_from_row(TextRow{"13", "APP", "APP", "h", "ACTIVE", "5", std::nullopt,
                                       "SQL*Net message from client", std::nullopt, "Idle"},
                               own);
  ASSERT_TRUE(idle);
  EXPECT_FALSE(idle->wait);
  EXPECT_FALSE(idle->active);
  EXPECT_FALSE(idle->query);
  EXPECT_TRUE(idle->blocked_by.empty());

  // A NULL wait class is not idle; NULLs give nothing, an unreadable SID 0.
  auto bare = process_from_row(TextRow{"x", std::nullopt, std::nullopt, std::nullopt, "ACTIVE",
                                       "n/a", std::nullopt, "e", "n/a", std::nullopt},
                               own);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->pid, 0);
  EXPECT_FALSE(bare->user);
  EXPECT_FALSE(bare->client);
  EXPECT_FALSE(bare->duration_ms);
  EXPECT_EQ(bare->wait, "e");
  EXPECT_TRUE(bare->active);
  EXPECT_TRUE(bare->blocked_by.empty());
  // The row ends after the status. Missing trailing columns are read like NULL ones, which the
  // tests below use to keep their rows short.
  auto killed = process_from_row(TextRow{"14", "A", "A", "h", "KILLED"}, own);
  EXPECT_EQ(killed->state, "killed");
  EXPECT_FALSE(killed->active);
}

TEST(OracleMonitorRows, QueryTextsAreCutBeforeACharacterAtTheLimit) {
  const std::string ascii(5000, 'a');
  // The limit is 4000 bytes of query text, and the ellipsis is added on top of it, so a cut text
  // can be up to 4003 bytes long.
  EXPECT_EQ(cut_query_text(ascii), std::string(4000, 'a') + "\u2026");
  // A text of exactly 4000 bytes is not cut and gets no ellipsis.
  EXPECT_EQ(cut_query_text(std::string(4000, 'a')), std::string(4000, 'a'));
  // "€" is three bytes: one from byte 3999 holds byte 4000 inside it.
  EXPECT_EQ(cut_query_text(std::string(3999, 'a') + "\u20ac" + std::string(998, 'b')),
            std::string(3999, 'a') + "\u2026");
  // Here the three-byte character fills bytes 3997 to 3999 and ends right at the limit, so it is
  // kept whole before the ellipsis.
  EXPECT_EQ(cut_query_text(std::string(3997, 'a') + "\u20ac" + std::string(1000, 'b')),
            std::string(3997, 'a') + "\u20ac\u2026");
}

TEST(OracleMonitorRows, LongRunningIsStrictlyOverTheThreshold) {
  core::MonitorSnapshot s;
  for (const char* ms : {"60000", "60001"})
    s.processes.push_back(*process_from_row(TextRow{"1", "u", "u", "h", "ACTIVE", ms}, {}));
  // Far over the threshold but inactive, so it must count neither as active nor as long running.
  s.processes.push_back(*process_from_row(TextRow{"3", "u", "u", "h", "INACTIVE", "90000"}, {}));
  // Without a duration the process still counts as active, but it cannot be long running.
  s.processes.push_back(*process_from_row(TextRow{"4", "u", "u", "h", "ACTIVE"}, {}));
  // Index 2 is the inactive process, which shows that blocked processes are counted whatever their
  // state.
  s.processes[2].blocked_by = {1};
  // The threshold is given in seconds and the durations in milliseconds: 60 means 60000, so of the
  // two rows from the loop only the one with 60001 is over it.
  count_processes(s, 60);
  // The two processes from the loop and the one without a duration; the inactive one is left out.
  EXPECT_EQ(s.active_queries, 3);
  EXPECT_EQ(s.long_running, 1);
  EXPECT_EQ(s.blocked, 1);
  core::MonitorSnapshot empty;
  count_processes(empty, 1);
  // An empty process list must give a real zero, not an unset count.
  EXPECT_EQ(empty.active_queries, 0);
  EXPECT_EQ(empty.long_running, 0);
  EXPECT_EQ(empty.blocked, 0);
}

TEST(OracleMonitorRows, LockModesAndGrants) {
  // One lock row as kLocksSql orders it (SID, type, held mode, requested mode, object) with the
  // mode name and grant expected from it.
  struct Case {
    TextRow row;
    const char* mode;
    bool granted;
  };
  // A request above zero supplies the mode name, otherwise the held mode does; the lock is granted
  // only when the request reads as 0. So held 4 with request 5 gives SHARE ROW EXCLUSIVE, not
  // granted, and request -1 falls back to held mode 1, named "NULL", but is still not granted.
  // NULL or unreadable numbers count as 0.
  const Case cases[] = {
      {{"5", "TX", "0", "6", "."}, "EXCLUSIVE", false},
      {{"5", "TM", "3", "0", "ZV.T"}, "ROW EXCLUSIVE", true},
      {{"5", "TM", "7", "0"}, "NONE", true},
      {{"5", "TM", std::nullopt, std::nullopt}, "NONE", true},
      {{"5", "TM", "2", "x"}, "ROW SHARE", true},
      {{"5", "TM", "1", "-1"}, "NULL", false},
      {{"5", "TM", "4", "5"}, "SHARE ROW EXCLUSIVE", false},
  };
  for (const auto& c : cases) {
    const core::LockInfo l = lock_from_row(c.row);
    EXPECT_EQ(l.mode, c.mode) << l.lock_type << " " << c.row[2].value_or("NULL");
    EXPECT_EQ(l.granted, c.granted) << c.mode;
  }
  // The lone "." of a TX row is passed on as the object and is not turned into an absent value.
  EXPECT_EQ(lock_from_row(TextRow{"5", "TX", "6", "0", "."}).object, ".");
  // With nothing to read, the SID falls back to 0 and the type to an empty string, while the
  // object stays absent.
  const core::LockInfo bare = lock_from_row(TextRow{std::nullopt, std::nullopt});
  EXPECT_EQ(bare.pid, 0);
  EXPECT_EQ(bare.lock_type, "");
  EXPECT_FALSE(bare.object);
  // Only 1 to 6 name a mode; numbers on either side of that range give NONE and index nothing.
  for (std::int64_t n : {0, -3, 8}) EXPECT_EQ(lock_mode_name(n), "NONE");
  EXPECT_EQ(lock_mode_name(4), "SHARE");
}

TEST(OracleMonitorRows, SettingsAndLargestTables) {
  const core::ServerSetting s =
      setting_from_row(TextRow{"sessions", std::nullopt, std::nullopt, "Default"});
  EXPECT_EQ(s.name, "sessions");
  // A NULL value becomes an empty string, whereas a NULL description stays absent.
  EXPECT_EQ(s.value, "");
  EXPECT_FALSE(s.unit);
  EXPECT_FALSE(s.description);
  EXPECT_EQ(s.category, "Default");

  const core::LargeTable t =
      largest_table_from_row(TextRow{"ZV", "ORDERS", "20971520", "10485760", "1200"}, "FREEPDB1");
  // The database name comes from the second argument, as the query returns only owner and table
  // name.
  EXPECT_EQ(t.object.database, "FREEPDB1");
  EXPECT_EQ(t.object.schema, "ZV");
  EXPECT_EQ(t.object.name, "ORDERS");
  EXPECT_EQ(t.object.kind, core::ObjectKind::table);
  EXPECT_FALSE(t.object.parent);
  EXPECT_EQ(t.table_bytes, 20971520);
  EXPECT_EQ(t.index_bytes, 10485760);
  // The total is added up by the reader and is no column of the row: 20971520 + 10485760 =
  // 31457280.
  EXPECT_EQ(t.total_bytes, 31457280);
  EXPECT_EQ(t.rows, 1200);
  // Never analysed, no segments.
  const core::LargeTable bare =
      largest_table_from_row(TextRow{std::nullopt, std::nullopt, std::nullopt, "x"}, "D");
  // The row stops after an unreadable index size. Sizes fall back to 0, but the row count stays
  // absent, because an unknown count must not look like an empty table.
  EXPECT_FALSE(bare.object.schema);
  EXPECT_EQ(bare.object.name, "");
  EXPECT_EQ(bare.table_bytes, 0);
  EXPECT_EQ(bare.index_bytes, 0);
  EXPECT_FALSE(bare.rows);
}

TEST(OracleMonitorRows, OnlyUnreadableViewsBecomeTheGrantTheyNeed) {
  // Oracle reports a view the user may not see either as missing or as forbidden, so both kinds
  // lead to the same advice.
  for (auto kind : {ErrorKind::permission, ErrorKind::not_found}) {
    core::Error e = core::Error::make(kind, "ORA-00942: table or view does not exist");
    e.code = "ORA-00942";
    const core::Error out = monitor_privilege_error(e);
    EXPECT_EQ(out.kind, ErrorKind::permission);
    EXPECT_EQ(out.message, kPrivilege);
    EXPECT_EQ(out.action, "Ask a DBA to grant SELECT_CATALOG_ROLE to this user.");
    // The ORA code is dropped along with the original message, since the new text replaces the
    // server's answer.
    EXPECT_FALSE(out.code);
  }
  // An error of another kind passes through with its kind and message as they were.
  const core::Error net = monitor_privilege_error(core::Error::network("ORA-03113: end-of-file"));
  EXPECT_EQ(net.kind, ErrorKind::network);
  EXPECT_EQ(net.message, "ORA-03113: end-of-file");
}

// --- Against the fake client library ------------------------------------------------

class OracleMonitorFake : public ::testing::Test {
 protected:
  // Builds a fresh folder, client and adapter. A test may call it again with other options before
  // it connects anew. The extra text is pasted after the faults entry of a JSON object, so it has
  // to begin with a comma. The hold fault keeps a statement containing the marker running until it
  // is cancelled or its session is killed.
  void make(const std::string& extra = "") {
    folder_ =
        testing::make_fake_folder(R"(, "faults": [{"match": "/*hold*/", "hold": true}])" + extra);
    client_ = testing::fake_client(*folder_);
    ASSERT_TRUE(client_);
    // The lambda captures the fixture and reads client_ when it is called, so the adapter must not
    // be used after the fixture is gone.
    adapter_ = make_adapter([this]() -> core::Result<std::shared_ptr<Client>> { return client_; });
  }
  void SetUp() override { make(); }

  // Returns null after recording a failure, so callers assert the result before using it. The cast
  // to the concrete session type gives tests access to pool() and own_sids().
  std::shared_ptr<OracleSession> connect(std::uint32_t pool_size = 4) {
    core::ConnectionRequest r = testing::fake_request(*folder_, pool_size);
    auto s = adapter_->connect(r);
    EXPECT_TRUE(s) << s.error().message;
    if (!s) return nullptr;
    return std::dynamic_pointer_cast<OracleSession>(*s);
  }

  // Reads the transcript anew on each call, so two calls around an action show what that action
  // sent. The search resumes one character after each hit.
  std::size_t count(const std::string& what) const {
    const std::string log = folder_->transcript();
    std::size_t n = 0;
    for (auto p = log.find(what); p != std::string::npos; p = log.find(what, p + 1)) ++n;
    return n;
  }

  // Snapshots until `found` holds, for a statement started on another thread.
  core::MonitorSnapshot snapshot_until(
      OracleSession& s, const std::function<bool(const core::MonitorSnapshot&)>& found) {
    // Polls up to 600 times with 50 ms between tries, about 30 seconds plus the time of the
    // snapshots. On giving up it records a failure but still returns the last snapshot, so callers
    // go on to check that the process is there.
    core::MonitorSnapshot last;
    for (int i = 0; i < 600; ++i) {
      auto snap = s.monitor()->snapshot(60);
      EXPECT_TRUE(snap) << snap.error().message;
      if (!snap) return last;
      last = std::move(*snap);
      if (found(last)) return last;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the snapshot never showed what was awaited";
    return last;
  }

  // The pointer leads into the snapshot's own vector, so it is valid only as long as that snapshot
  // lives and its process list is unchanged.
  static const core::MonitorProcess* find(const core::MonitorSnapshot& s, std::int64_t pid) {
    for (const auto& p : s.processes)
      if (p.pid == pid) return &p;
    return nullptr;
  }

  // Members are destroyed in reverse order: the adapter first, then this reference to the client,
  // and the folder last.
  std::unique_ptr<testing::FakeOciFolder> folder_;
  std::shared_ptr<Client> client_;
  std::shared_ptr<core::Adapter> adapter_;
};

TEST_F(OracleMonitorFake, ListsAnotherClientsStatementAndNoneOfItsOwnSessions) {
  auto mine = connect();
  ASSERT_TRUE(mine);
  // Four pooled sessions open at once, and the batch session.
  std::function<core::Result<int>(int)> nest = [&](int depth) -> core::Result<int> {
    // Each level takes a connection while the outer levels still hold theirs, so a depth of 4
    // forces the pool to open four at once. Running the calls one after another could reuse a
    // single connection.
    return mine->pool().run<int>([&](Connection&) -> core::Result<int> {
      return depth == 1 ? core::Result<int>(1) : nest(depth - 1);
    });
  };
  ASSERT_TRUE(nest(4));
  ASSERT_EQ(mine->pool().idle_count(), 4u);
  const std::string t = testing::unique_name("MON");
  ASSERT_TRUE(mine->execute("CREATE TABLE " + t + " (ID NUMBER)", {}, 10, 0));
  core::BatchStatement insert;
  insert.text = "INSERT INTO " + t + " VALUES (1)";
  ASSERT_TRUE(mine->execute_batch("", {insert}));
  const std::set<std::int64_t> own = mine->own_sids();
  // Six with four in the pool: own_sids also covers sessions kept outside it, which must be hidden
  // from the list just the same.
  EXPECT_EQ(own.size(), 6u);

  auto other = connect();
  ASSERT_TRUE(other);
  // The held statement has to run on this session, as the polling below waits for this SID to
  // become active.
  const std::int64_t other_sid = *other->own_sids().begin();
  // 5000 bytes whose byte 4000 lies inside a "€".
  const std::string head = "SELECT /*hold*/ '";
  // The filler is sized so that the opening text and it make exactly 3999 bytes. The three-byte
  // character then covers bytes 3999 to 4001 and straddles the 4000-byte limit.
  const std::string held = head + std::string(3999 - head.size(), 'a') + "\u20ac" +
                           std::string(990, 'b') + "' FROM dual";
  // Runs on its own thread because execute does not return while the statement is held. The future
  // is declared after the locals it captures, so it is destroyed first and waits for the thread.
  auto running = std::async(std::launch::async, [&] { return other->execute(held, {}, 10, 0); });

  auto snap = snapshot_until(*mine, [&](const core::MonitorSnapshot& s) {
    const auto* p = find(s, other_sid);
    return p != nullptr && p->active;
  });
  for (const auto& p : snap.processes) EXPECT_FALSE(own.contains(p.pid)) << p.pid;
  const auto* p = find(snap, other_sid);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->user, "ZV");
  EXPECT_EQ(p->state, "active");
  ASSERT_TRUE(p->query);
  // 3999 bytes of text are left once the split character is dropped, plus the three bytes of the
  // ellipsis.
  EXPECT_EQ(p->query->size(), 3999u + 3u);
  EXPECT_EQ(*p->query, held.substr(0, 3999) + "\u2026");
  EXPECT_FALSE(p->wait && *p->wait == "SQL*Net message from client");
  EXPECT_GE(snap.active_queries.value_or(0), 1);
  ASSERT_TRUE(snap.connections);
  // At least the six own sessions and the other client's one, although the own ones are missing
  // from the process list.
  EXPECT_GE(snap.connections->used, 7);  // the program's own sessions count here
  EXPECT_EQ(snap.connections->max, 472);
  EXPECT_EQ(snap.version, mine->info().version);
  // Looks for the first 200 bytes of the statement only, which is enough to tell it from the
  // others in the transcript.
  EXPECT_THAT(count("execute " + std::string(kSessionsSql.substr(0, 200))), ::testing::Ge(1u));

  // Its statement is cancelled, then its session ended.
  ASSERT_TRUE(mine->monitor()->kill(std::to_string(other_sid), false));
  // get() returns only once the held statement has ended, so it also proves that the cancel
  // reached it.
  auto cancelled = running.get();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, ErrorKind::cancelled);
  // The same session takes the statement again, as a cancel leaves the session usable.
  running = std::async(std::launch::async, [&] { return other->execute(held, {}, 10, 0); });
  snapshot_until(*mine, [&](const core::MonitorSnapshot& s) {
    const auto* p = find(s, other_sid);
    return p != nullptr && p->active;
  });
  auto ended = mine->monitor()->kill(std::to_string(other_sid), true);
  ASSERT_TRUE(ended) << ended.error().message;
  EXPECT_TRUE(*ended);
  auto killed = running.get();
  ASSERT_FALSE(killed);
  // The statement that was running when the session was killed reports the kill itself; the next
  // one finds no login any more and reports ORA-01012.
  EXPECT_EQ(killed.error().code, "ORA-00028");
  auto next = other->execute("SELECT 1 FROM dual", {}, 10, 0);
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().code, "ORA-01012");
  // The session is gone from the view, so no serial number is found and kill answers not_found.
  auto again = mine->monitor()->kill(std::to_string(other_sid), true);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ErrorKind::not_found);
  EXPECT_EQ(again.error().message, "The session has already ended.");
  // The snapshot is a temporary that lasts until the end of this statement, which is enough
  // because the pointer is only compared.
  EXPECT_EQ(find(mine->monitor()->snapshot(60).value(), other_sid), nullptr);
}

TEST_F(OracleMonitorFake, AKilledSessionsNextStatementSaysItWasKilled) {
  auto mine = connect();
  auto victim = connect(1);
  ASSERT_TRUE(mine && victim);
  // Over 100 rows asked: the statement is sized by the server before it runs.
  for (std::uint32_t limit : {1000u, 10u}) {
    SCOPED_TRACE(limit);
    // Each round needs its own session, since a killed one cannot be used for the second limit.
    auto fresh = connect(1);
    ASSERT_TRUE(fresh);
    const std::int64_t sid = *fresh->own_sids().begin();
    ASSERT_TRUE(mine->monitor()->kill(std::to_string(sid), true));
    // This session was idle when it was killed, so the news of the kill waits for its next
    // statement, whichever way the limit makes that statement run.
    auto first = fresh->execute("SELECT 1 FROM dual", {}, limit, 0);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().code, "ORA-00028");
    auto next = fresh->execute("SELECT 1 FROM dual", {}, limit, 0);
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().code, "ORA-01012");
  }
  // A statement the block cannot describe still runs and reports its own error.
  auto bad = victim->execute("SELECT nope FROM dual", {}, 1000, 0);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().code, "ORA-00028");
  // The failed statement leaves the session working, unlike a kill.
  EXPECT_TRUE(victim->execute("SELECT 1 FROM dual", {}, 1000, 0));
}

TEST_F(OracleMonitorFake, OwnSessionsAreRefusedBeforeAnythingIsSent) {
  auto mine = connect();
  ASSERT_TRUE(mine);
  // Makes the program open a second session, so the loop below tries more than the one that
  // connecting created.
  ASSERT_TRUE(mine->query("", "SELECT 1 FROM dual", {}, core::CellLimits{}));
  const std::set<std::int64_t> own = mine->own_sids();
  ASSERT_EQ(own.size(), 2u);
  // Taken before the refusals; an unchanged count afterwards proves that an own SID is turned away
  // before its serial number is even asked for.
  const std::size_t asked = count("SELECT serial#");
  for (std::int64_t sid : own) {
    auto refused = mine->monitor()->kill(std::to_string(sid), true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::invalid_input);
    EXPECT_EQ(refused.error().message, kOwnQueryConnection);
  }
  EXPECT_EQ(count("SELECT serial#"), asked);
  // The last entry has 21 digits and is refused as no number, while the 20 digits tried further
  // down count as a number that no session has.
  for (const char* bad : {"", "12a", "-5", "123456789012345678901"})
    EXPECT_EQ(mine->monitor()->kill(bad, false).error().message,
              "Enter the process id as a number.")
        << bad;
  // Past the largest SID, and a SID nobody has.
  for (const char* gone : {"99999999999999999999", "100001"}) {
    auto r = mine->monitor()->kill(gone, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "The session has already ended.") << gone;
  }
}

TEST_F(OracleMonitorFake, AWriteTransactionHoldsItsTxLockAndAWaiterWaitsForIt) {
  auto mine = connect();
  auto holder = connect(1);
  auto waiter = connect(1);
  ASSERT_TRUE(mine && holder && waiter);
  const std::int64_t holder_sid = *holder->own_sids().begin();
  const std::int64_t waiter_sid = *waiter->own_sids().begin();
  const std::string t = testing::unique_name("LCK");
  ASSERT_TRUE(holder->execute("CREATE TABLE " + t + " (ID NUMBER)", {}, 10, 0));
  // Opens a transaction explicitly, so the insert that follows stays uncommitted and keeps its
  // locks until the COMMIT near the end.
  ASSERT_TRUE(holder->execute("SET TRANSACTION READ WRITE", {}, 10, 0));
  ASSERT_TRUE(holder->execute("INSERT INTO " + t + " VALUES (1)", {}, 10, 0));
  // This insert blocks until the holder commits, so it needs a thread of its own.
  auto waiting = std::async(std::launch::async, [&] {
    return waiter->execute("INSERT INTO " + t + " VALUES (2)", {}, 10, 0);
  });

  auto snap = snapshot_until(*mine, [&](const core::MonitorSnapshot& s) {
    const auto* p = find(s, waiter_sid);
    return p != nullptr && !p->blocked_by.empty();
  });
  const auto* w = find(snap, waiter_sid);
  ASSERT_NE(w, nullptr);
  EXPECT_THAT(w->blocked_by, ElementsAre(holder_sid));
  EXPECT_EQ(w->wait, "enq: TX - row lock contention");
  EXPECT_TRUE(w->active);
  EXPECT_EQ(snap.blocked, 1);
  const auto* h = find(snap, holder_sid);
  ASSERT_NE(h, nullptr);
  // The holder is between statements and so inactive, yet its open transaction still blocks the
  // waiter.
  EXPECT_EQ(h->state, "inactive");
  EXPECT_FALSE(h->active);

  // The waiter first; the holder's row lock, and its table's lock named from all_objects.
  EXPECT_TRUE(snap.unavailable.empty()) << snap.unavailable[0];
  using Seen = std::tuple<std::int64_t, std::string, std::string, bool>;
  std::vector<Seen> seen;
  std::optional<std::string> table;
  for (const auto& l : snap.locks) {
    // Locks of other sessions are skipped, so the exact comparison below depends only on the two
    // sessions of this test.
    if (l.pid != holder_sid && l.pid != waiter_sid) continue;
    seen.emplace_back(l.pid, l.lock_type, l.mode, l.granted);
    if (l.lock_type == "TM") table = l.object;
  }
  ASSERT_FALSE(seen.empty());
  // Checked apart from the unordered comparison, because the waiting lock has to come first in the
  // list.
  EXPECT_EQ(seen[0], Seen(waiter_sid, "TX", "EXCLUSIVE", false));
  EXPECT_THAT(seen, UnorderedElementsAre(Seen(waiter_sid, "TX", "EXCLUSIVE", false),
                                         Seen(holder_sid, "TX", "EXCLUSIVE", true),
                                         Seen(holder_sid, "TM", "ROW EXCLUSIVE", true)));
  // The server keeps the unquoted name upper-cased.
  std::string stored = t;
  // toupper is undefined for negative values, so each char goes through unsigned char first.
  for (char& c : stored) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(table, "ZV." + stored);

  // Ending the transaction releases the row lock, and only then can the waiter's insert finish.
  ASSERT_TRUE(holder->execute("COMMIT", {}, 10, 0));
  auto done = waiting.get();
  EXPECT_TRUE(done) << done.error().message;
}

TEST_F(OracleMonitorFake, LargestTablesByTableAndIndexBytes) {
  // Replaces what SetUp built with a dictionary of known sizes. IDX_NAME counts towards the table
  // IDX only through its all_indexes entry, and BIG and IDX alone have a row count.
  make(R"(, "num_rows": {"BIG": 42, "IDX": 0}, "dictionary": {)"
       R"("all_indexes": [{"owner": "ZV", "index_name": "IDX_NAME", "table_owner": "ZV", )"
       R"("table_name": "IDX"}], "user_segments": [)"
       R"({"segment_name": "BIG", "segment_type": "TABLE", "bytes": 100000},)"
       R"({"segment_name": "BIG_PK", "segment_type": "INDEX", "bytes": 50000},)"
       R"({"segment_name": "MID", "segment_type": "TABLE", "bytes": 120000},)"
       R"({"segment_name": "IDX", "segment_type": "TABLE", "bytes": 1000},)"
       R"({"segment_name": "IDX_NAME", "segment_type": "INDEX", "bytes": 200000}]})");
  auto mine = connect();
  ASSERT_TRUE(mine);
  for (const char* ddl :
       {"CREATE TABLE NEVER (ID NUMBER)", "CREATE TABLE BIG (ID NUMBER PRIMARY KEY)",
        "CREATE TABLE MID (ID NUMBER)", "CREATE TABLE IDX (NAME VARCHAR2(10))"})
    ASSERT_TRUE(mine->execute(ddl, {}, 10, 0)) << ddl;

  // The database argument has no influence: the statement lists the tables of the connected user.
  auto top = mine->largest_tables("ignored", 10);
  ASSERT_TRUE(top) << top.error().message;
  using Seen = std::tuple<std::string, std::int64_t, std::int64_t, std::int64_t,
                          std::optional<std::int64_t>>;
  std::vector<Seen> seen;
  for (const auto& t : *top)
    seen.emplace_back(t.object.name, t.table_bytes, t.index_bytes, t.total_bytes, t.rows);
  // Ordered by total, not by table size: IDX leads with 1000 + 200000 = 201000 although MID has
  // the largest table. A row count of 0 stays apart from an unknown one.
  EXPECT_THAT(seen, ElementsAre(Seen("IDX", 1000, 200000, 201000, 0),
                                Seen("BIG", 100000, 50000, 150000, 42),
                                Seen("MID", 120000, 0, 120000, std::nullopt),
                                Seen("NEVER", 0, 0, 0, std::nullopt)));
  EXPECT_EQ((*top)[0].object.schema, "ZV");
  EXPECT_EQ((*top)[0].object.database, mine->info().database);
  EXPECT_EQ((*top)[0].object.kind, core::ObjectKind::table);
  // A limit of 0 is raised to 1, so the single largest table comes back.
  auto one = mine->largest_tables("", 0);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].object.name, "IDX");

  // More tables than the cap.
  mine.reset();
  std::string objects;
  // 1001 tables are one more than the cap, so a result of 1000 can only come from the limit. The
  // doubled braces are fmt's way to write literal ones.
  for (int i = 0; i < 1001; ++i)
    objects +=
        fmt::format(R"({}{{"owner": "ZV", "object_name": "FILL_{}", "object_type": "TABLE"}})",
                    i == 0 ? "" : ",", i);
  make(R"(, "dictionary": {"all_objects": [)" + objects + "]}");
  mine = connect();
  ASSERT_TRUE(mine);
  auto capped = mine->largest_tables("", 5000);
  ASSERT_TRUE(capped) << capped.error().message;
  EXPECT_EQ(capped->size(), 1000u);
}

TEST_F(OracleMonitorFake, ServerSettingsFromTheParameters) {
  auto mine = connect();
  ASSERT_TRUE(mine);
  auto one = mine->monitor()->server_settings("Log_Buffer");
  ASSERT_TRUE(one) << one.error().message;
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].name, "log_buffer");
  EXPECT_EQ((*one)[0].value, "16777216");
  EXPECT_EQ((*one)[0].category, "Default");
  EXPECT_EQ((*one)[0].description, "redo circular buffer size");
  auto all = mine->monitor()->server_settings("");
  ASSERT_TRUE(all);
  std::vector<std::string> names;
  // A missing category would show up as "-" and fail the comparison visibly.
  for (const auto& s : *all) names.push_back(s.name + "=" + s.category.value_or("-"));
  EXPECT_THAT(names, ElementsAre("log_buffer=Default", "open_cursors=Changed", "sessions=Default",
                                 "statistics_level=Default"));
  // "_" is a plain character of the search, not any character.
  auto none = mine->monitor()->server_settings("log_b_ffer");
  ASSERT_TRUE(none);
  // Unescaped, the second underscore would match the "u" and find log_buffer.
  EXPECT_TRUE(none->empty());
}

TEST_F(OracleMonitorFake, UnreadableViewsAnswerTheGrantTheyNeed) {
  // The two codes Oracle uses for a view that cannot be read: missing for this user, or lacking
  // privileges.
  for (int code : {942, 1031}) {
    make(fmt::format(R"(, "refuse_v_views": {{"error": {}}})", code));
    auto mine = connect();
    ASSERT_TRUE(mine);
    auto snap = mine->monitor()->snapshot(60);
    ASSERT_FALSE(snap);
    EXPECT_EQ(snap.error().kind, ErrorKind::permission) << code;
    EXPECT_EQ(snap.error().message, kPrivilege);
    EXPECT_EQ(snap.error().action, "Ask a DBA to grant SELECT_CATALOG_ROLE to this user.");
    EXPECT_EQ(mine->monitor()->server_settings("").error().message, kPrivilege);
    EXPECT_EQ(mine->monitor()->kill("4242", true).error().message, kPrivilege);
    // Killing fails while the serial number is being read, so no ALTER SYSTEM statement is sent.
    EXPECT_EQ(count("ALTER SYSTEM"), 0u);
  }
  // Only the locks unreadable: the rest of the snapshot stands.
  make(R"(, "refuse_v_views": {"error": 1031, "views": ["v$lock"]})");
  auto mine = connect();
  ASSERT_TRUE(mine);
  auto snap = mine->monitor()->snapshot(60);
  ASSERT_TRUE(snap) << snap.error().message;
  EXPECT_TRUE(snap->locks.empty());
  ASSERT_EQ(snap->unavailable.size(), 1u);
  // A failed lock query is noted as a line with the server's own text, not as the grant advice,
  // and does not fail the snapshot as unreadable sessions do.
  EXPECT_THAT(snap->unavailable[0], StartsWith("Locks: "));
  EXPECT_THAT(snap->unavailable[0], HasSubstr("insufficient privileges"));
  EXPECT_TRUE(snap->connections);
}

}  // namespace
}  // namespace zv::engines::oracle
