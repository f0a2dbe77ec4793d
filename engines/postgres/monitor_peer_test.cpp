// The monitor against PostgreSQL 15 in a scratch database, with extra raw
// connections that hold and wait for locks. The CockroachDB, Redshift and
// Greenplum snapshots run on shims: a role whose search_path puts a schema
// of look-alike tables and functions before pg_catalog, and whose version()
// answers as that server does.

#include <libpq-fe.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "core/dialect/quoting.h"
#include "engines/postgres/monitor.h"
#include "engines/postgres/test_support.h"
#include "testing/matchers.h"
#include "testing/peers.h"

namespace zv::engines::postgres {
namespace {

using core::ErrorKind;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using zv::testing::ErrorIs;

// Lets unique_ptr end a libpq connection. PQfinish is due even for a connection that failed to
// open, since libpq hands back an object for that case too.
struct PgConnCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using RawConn = std::unique_ptr<PGconn, PgConnCloser>;

// Opens a plain libpq connection that does not go through PgSession, so a test can hold locks or
// watch the server from outside. A failed connect is a non-fatal test failure: the caller still
// gets the handle, and its next statement fails in raw_exec.
RawConn raw_connect(const zv::testing::PgPeer& peer, const std::string& database) {
  // Must stay a named local, as `values` keeps a bare pointer into it until the connect returns.
  const std::string port = std::to_string(peer.port);
  // Keys and values are matched by position and the null ends the list, so an option has to be
  // added at the same place in both arrays.
  const char* keys[] = {"host", "port", "user", "password", "dbname", "sslmode", "sslrootcert", nullptr};
  const char* values[] = {peer.host.c_str(), port.c_str(), peer.user.c_str(), peer.password.c_str(),
                          database.c_str(),  "verify-full", peer.ca.c_str(),  nullptr};
  RawConn c(PQconnectdbParams(keys, values, 0));
  EXPECT_EQ(PQstatus(c.get()), CONNECTION_OK) << PQerrorMessage(c.get());
  // Keeps notices, such as the one DROP TABLE IF EXISTS gives for an absent table, out of the test
  // output.
  PQclear(PQexec(c.get(), "SET client_min_messages = warning"));
  return c;
}

// Runs `sql` in one PQexec, so the string may hold several statements. Without an explicit BEGIN
// they form a single transaction, and a failure undoes those before it. The status checked is that
// of the last statement run, which after an error is the failed one. Returning the outcome lets a
// test stop with ASSERT_TRUE where the rest depends on it.
bool raw_exec(PGconn* c, const std::string& sql) {
  PGresult* r = PQexec(c, sql.c_str());
  const ExecStatusType st = PQresultStatus(r);
  const bool ok = st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
  EXPECT_TRUE(ok) << PQresultErrorMessage(r) << "\n" << sql.substr(0, 300);
  PQclear(r);
  return ok;
}

std::int64_t backend_pid(PGconn* c) { return PQbackendPID(c); }

// The result points into the snapshot's own list, so it is valid until that snapshot is reassigned
// or destroyed. Null means the pid is not listed.
const core::MonitorProcess* find_process(const core::MonitorSnapshot& s, std::int64_t pid) {
  for (const auto& p : s.processes) {
    if (p.pid == pid) return &p;
  }
  return nullptr;
}

// The tests of this suite share one scratch database, created by the first SetUp that gets that
// far and dropped after the last test. Tables made in one test are therefore visible to the next,
// which is why the tests begin with DROP ... IF EXISTS. The admin connection is new for each test.
class PgMonitorPeer : public testing::PgPeerTest {
 protected:
  static void TearDownTestSuite() {
    if (!database_.empty() && peer_env_) {
      // Connects to the peer's default database, because PostgreSQL refuses to drop the database a
      // session is connected to. FORCE ends sessions that are still in the scratch database and
      // would otherwise block the drop.
      RawConn admin = raw_connect(*peer_env_, peer_env_->database);
      raw_exec(admin.get(), fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)",
                                        core::quote_identifier_double(database_)));
      database_.clear();
    }
  }

  void SetUp() override {
    PgPeerTest::SetUp();
    // A skip or fatal failure inside the base SetUp returns from that function alone, so it has to
    // be checked here before the peer is used.
    if (HasFatalFailure() || IsSkipped()) return;
    if (database_.empty()) {
      peer_env_ = peer_;
      std::random_device rd;
      // The process id and a random number keep test processes that share the server from choosing
      // the same name.
      const std::string name = fmt::format("zv_monitor_{}_{:08x}", ::getpid(), rd());
      RawConn admin = raw_connect(*peer_, peer_->database);
      ASSERT_TRUE(raw_exec(admin.get(), fmt::format("CREATE DATABASE {}", core::quote_identifier_double(name))));
      // Set after the database exists: if creation fails, the name stays empty, the next test
      // tries again and the teardown has nothing to drop.
      database_ = name;
    }
    admin_ = raw_connect(*peer_, database_);
  }

  core::ConnectionRequest request() const {
    return testing::with_profile(testing::peer_request(*peer_), [](core::ConnConfig& c) { c.database = database_; });
  }

  // Snapshots until `done` holds, for at most ten seconds.
  template <class F>
  core::MonitorSnapshot snapshot_until(PgSession& s, F&& done) {
    // Holds the latest good snapshot. It is what the caller gets when a later one fails, and it is
    // still empty if the first one does.
    core::MonitorSnapshot last;
    for (int i = 0; i < 100; ++i) {
      auto snap = s.snapshot(60);
      EXPECT_TRUE(snap.has_value()) << (snap ? "" : snap.error().message);
      if (!snap) return last;
      last = std::move(*snap);
      if (done(last)) return last;
      // Activity reaches the server's views with a delay, so a miss is no failure yet. 100 rounds
      // with a pause of 100 ms give the ten seconds.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Non-fatal, so the caller's own checks still run on the last snapshot and show what was there
    // instead.
    ADD_FAILURE() << "the server never showed the expected activity";
    return last;
  }

  static inline std::string database_;
  static inline std::optional<zv::testing::PgPeer> peer_env_;
  // Outlives the locals of a test body, which matters to ShimRole: its destructor still sends
  // statements over this connection.
  RawConn admin_;
};

TEST_F(PgMonitorPeer, AWaiterIsBlockedByTheLockHolder) {
  ASSERT_TRUE(raw_exec(admin_.get(), "DROP TABLE IF EXISTS locked; CREATE TABLE locked (n int)"));
  RawConn holder = raw_connect(*peer_, database_);
  RawConn waiter = raw_connect(*peer_, database_);
  // The transaction is left open on purpose. The lock lasts until the holder's backend ends, which
  // the kill further down brings about.
  ASSERT_TRUE(raw_exec(holder.get(), "BEGIN; LOCK TABLE locked IN ACCESS EXCLUSIVE MODE"));
  // Sent without waiting for the answer. PQexec would block this thread on the lock, and the same
  // thread has to end the holder.
  ASSERT_EQ(PQsendQuery(waiter.get(), "SELECT * FROM locked"), 1);

  auto s = open(request());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->monitor(), s.get());
  auto own = run(*s, "SELECT pg_backend_pid()::int8");
  ASSERT_EQ(own.rows.size(), 1u);
  const std::int64_t editor_pid = std::stoll(own.rows[0][0].to_text().value_or("0"));

  const std::int64_t holder_pid = backend_pid(holder.get());
  const std::int64_t waiter_pid = backend_pid(waiter.get());
  // The waiter may not have reached the lock yet when the first snapshot is taken, so poll until
  // the server reports a blocker for it.
  core::MonitorSnapshot snap = snapshot_until(*s, [&](const core::MonitorSnapshot& x) {
    const auto* w = find_process(x, waiter_pid);
    return w && !w->blocked_by.empty();
  });
  // The server is shared with tests running beside this one, whose waiters count too.
  EXPECT_GE(snap.blocked, 1);
  const auto* w = find_process(snap, waiter_pid);
  ASSERT_NE(w, nullptr);
  EXPECT_THAT(w->blocked_by, ElementsAre(holder_pid));
  EXPECT_EQ(w->wait, "Lock: relation");
  EXPECT_TRUE(w->active);
  EXPECT_NE(find_process(snap, editor_pid), nullptr) << "the editor's own backend is listed";
  // The waiter must also appear in the lock list, with its request for the table not yet granted.
  bool waiting_lock = false;
  for (const auto& l : snap.locks) {
    if (l.pid == waiter_pid && l.object == "locked" && !l.granted) waiting_lock = true;
  }
  EXPECT_TRUE(waiting_lock);
  ASSERT_TRUE(snap.connections);
  // admin_, holder, waiter and the editor's connection already make four; the catalog connection
  // and those of other tests can only add to that.
  EXPECT_GE(snap.connections->used, 4);
  // 100 is PostgreSQL's default max_connections, so the peer has to run with that setting.
  EXPECT_EQ(snap.connections->max, 100);
  ASSERT_TRUE(snap.replication);
  EXPECT_EQ(snap.replication->role, "primary");
  EXPECT_EQ(snap.replication->replicas, 0);
  // A primary without standbys has no lag to report; that is an empty value, not zero.
  EXPECT_FALSE(snap.replication->lag_secs);
  EXPECT_FALSE(snap.replication->state);
  EXPECT_EQ(snap.version, s->info().version);

  // Ending the holder lets the waiter read; its backend is gone.
  auto terminated = s->kill(std::to_string(holder_pid), true);
  ASSERT_TRUE(terminated.has_value()) << terminated.error().message;
  EXPECT_TRUE(*terminated);
  // Blocks until the lock is free: ending the holder rolls back its transaction and the SELECT
  // then runs. libpq needs the results read up to the null before the connection counts as idle,
  // and the cancel below relies on an idle waiter.
  while (PGresult* r = PQgetResult(waiter.get())) {
    EXPECT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQresultErrorMessage(r);
    PQclear(r);
  }
  // Terminating sends a signal and does not wait for the backend to exit, so the holder may still
  // be listed for a moment.
  snap = snapshot_until(*s, [&](const core::MonitorSnapshot& x) { return !find_process(x, holder_pid); });
  EXPECT_EQ(find_process(snap, holder_pid), nullptr);
  // Tests beside this one may hold their own waiters: none is in this database.
  for (const auto& p : snap.processes) {
    if (p.database == database_) {
      EXPECT_THAT(p.blocked_by, IsEmpty()) << p.pid;
    }
  }

  // Cancelling an idle backend signals it; nothing is sent for an id out of range.
  auto cancelled = s->kill(std::to_string(waiter_pid), false);
  ASSERT_TRUE(cancelled.has_value());
  // True says that the signal was sent, not that a statement was interrupted: the waiter has
  // nothing running by now.
  EXPECT_TRUE(*cancelled);
  // 2147483648 is one more than the largest 32-bit process id. The text after it is refused
  // earlier, as it is not a number at all.
  EXPECT_THAT(s->kill("2147483648", true), ErrorIs(ErrorKind::invalid_input, "Not a PostgreSQL process id."));
  EXPECT_THAT(s->kill("1; SELECT 1", true), ErrorIs(ErrorKind::invalid_input, "Enter the process id as a number."));
  // The smallest 32-bit value passes the range check and reaches the server. No process has that
  // id, so the answer is false and not an error.
  auto no_such = s->kill("-2147483648", false);
  ASSERT_TRUE(no_such.has_value()) << no_such.error().message;
  EXPECT_FALSE(*no_such);
}

// The session's own connections are named by the pids and application
// names the server lists them under, so the monitor can tell whose they are.
TEST_F(PgMonitorPeer, OwnProcessesAreTheServersPidsOfTheSessionsConnections) {
  auto s = open(request());
  ASSERT_TRUE(s);
  auto own = run(*s, "SELECT pg_backend_pid()::int8");
  ASSERT_EQ(own.rows.size(), 1u);
  const std::int64_t editor_pid = std::stoll(own.rows[0][0].to_text().value_or("0"));
  // A snapshot reads on the catalog connection, which opens it.
  ASSERT_TRUE(s->snapshot(60));

  const std::vector<core::OwnProcess> mine = s->own_processes();
  bool editor = false, catalog = false;
  for (const core::OwnProcess& p : mine) {
    editor = editor || (p.pid == editor_pid && p.application == "Zorvantis");
    catalog = catalog || p.application == "Zorvantis (catalog)";
    // Asks over the admin connection, so the session's own account of its pids and names is
    // compared with what the server lists.
    PGresult* r = PQexec(admin_.get(), fmt::format("SELECT application_name FROM pg_stat_activity WHERE pid = {}", p.pid).c_str());
    ASSERT_EQ(PQntuples(r), 1) << "pid " << p.pid << " is not on the server";
    EXPECT_EQ(std::string(PQgetvalue(r, 0, 0)), p.application) << p.pid;
    PQclear(r);
  }
  EXPECT_TRUE(editor) << "the editor's connection is listed";
  EXPECT_TRUE(catalog) << "the catalog connection is listed";
  ASSERT_TRUE(s->close());
  for (const core::OwnProcess& p : s->own_processes()) EXPECT_EQ(p.application, "Zorvantis") << "only the editor's is left";
}

TEST_F(PgMonitorPeer, SettingsAndLargestTables) {
  auto s = open(request());
  ASSERT_TRUE(s);
  auto work_mem = s->server_settings("work_mem");
  ASSERT_TRUE(work_mem.has_value()) << work_mem.error().message;
  // The search is a substring: maintenance_work_mem and its kin match too.
  bool exact = false;
  for (const auto& setting : *work_mem) {
    EXPECT_THAT(setting.name, HasSubstr("work_mem"));
    if (setting.name == "work_mem") {
      exact = true;
      EXPECT_EQ(setting.unit, "kB");
      EXPECT_EQ(setting.category, "Resource Usage / Memory");
    }
  }
  EXPECT_TRUE(exact);
  // Neither % nor _ is a wildcard of the search.
  auto percent = s->server_settings("%");
  ASSERT_TRUE(percent.has_value());
  // The search is matched literally. An unescaped % would match every setting, while no setting
  // name contains that character.
  EXPECT_THAT(*percent, IsEmpty());
  auto underscore = s->server_settings("_");
  auto all = s->server_settings("");
  ASSERT_TRUE(underscore.has_value() && all.has_value());
  EXPECT_GT(all->size(), 100u);
  // An unescaped _ would match any single character and so return the full list. Names without an
  // underscore, such as port, make the escaped result smaller.
  EXPECT_LT(underscore->size(), all->size());
  for (const auto& setting : *underscore) EXPECT_THAT(setting.name, HasSubstr("_"));

  // ANALYZE records the row count of `big` that is expected below, and the index gives it index
  // bytes. `never_analysed` has no statistics, so its row count must come back as unknown, not as
  // 0.
  ASSERT_TRUE(raw_exec(admin_.get(),
                       "DROP TABLE IF EXISTS big, never_analysed; CREATE TABLE big AS SELECT g AS n FROM "
                       "generate_series(1, 20000) g; ANALYZE big; CREATE TABLE never_analysed (n int); "
                       "CREATE INDEX ON big (n)"));
  // An empty database name stands for the session's own database, and a limit of 0 is raised to
  // one table.
  auto one = s->largest_tables("", 0);
  ASSERT_TRUE(one.has_value()) << one.error().message;
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].object.name, "big");
  EXPECT_EQ((*one)[0].object.database, database_);
  EXPECT_EQ((*one)[0].rows, 20000);
  EXPECT_GT((*one)[0].index_bytes, 0);
  EXPECT_EQ((*one)[0].total_bytes, (*one)[0].table_bytes + (*one)[0].index_bytes);
  // A limit of 5000 is lowered to 1000, and this time the database is named explicitly.
  auto many = s->largest_tables(database_, 5000);
  ASSERT_TRUE(many.has_value());
  EXPECT_LE(many->size(), 1000u);
  bool found = false;
  for (const auto& t : *many) {
    if (t.object.name == "never_analysed") {
      found = true;
      EXPECT_FALSE(t.rows);
    }
  }
  EXPECT_TRUE(found);
}

// A role that logs into the scratch database with a shim schema before pg_catalog.
class ShimRole {
 public:
  // Creates a schema and a login role of the same name. The order counts: the schema must exist
  // before its function, and the role before the grant. `admin` is borrowed and must stay open
  // until the destructor has run.
  ShimRole(PGconn* admin, std::string_view version_text) : admin_(admin) {
    std::random_device rd;
    name_ = fmt::format("zv_mshim_{:08x}", rd());
    password_ = fmt::format("{:08x}{:08x}", rd(), rd());
    exec(fmt::format("CREATE SCHEMA {0}", name_));
    // An unqualified version() from the role finds this function first. Dollar quoting lets the
    // text hold apostrophes unescaped, provided it contains neither $q$ nor $v$.
    exec(fmt::format("CREATE FUNCTION {0}.version() RETURNS text LANGUAGE sql AS $v$SELECT $q${1}$q$::text$v$", name_,
                     version_text));
    exec(fmt::format("CREATE ROLE {0} LOGIN PASSWORD '{1}'", name_, password_));
    exec(fmt::format("GRANT USAGE ON SCHEMA {0} TO {0}", name_));
    // Naming pg_catalog after the schema is what makes the look-alikes win; left out of the path,
    // it would be searched first. The setting applies at login, so it has to be in place before
    // the session opens.
    exec(fmt::format("ALTER ROLE {0} SET search_path = {0}, pg_catalog", name_));
  }
  // The role goes last, because PostgreSQL refuses to drop one that still owns objects or holds
  // grants. DROP OWNED removes the grants that lie outside the shim schema, such as those on
  // crdb_internal.
  ~ShimRole() {
    exec(fmt::format("DROP SCHEMA IF EXISTS {0} CASCADE", name_));
    exec(fmt::format("DROP OWNED BY {0}", name_));
    exec(fmt::format("DROP ROLE IF EXISTS {0}", name_));
  }
  /// Runs `sql` with {0} standing for the shim schema, then lets the role read it.
  void define(const std::string& sql) {
    // The text goes through fmt, so any literal brace in it has to be doubled.
    exec(fmt::format(fmt::runtime(sql), name_));
    // Repeated on each call, since the grant covers the tables and views that exist at that moment
    // and not later ones.
    exec(fmt::format("GRANT SELECT ON ALL TABLES IN SCHEMA {0} TO {0}", name_));
  }
  void exec(const std::string& sql) { raw_exec(admin_, sql); }
  const std::string& name() const { return name_; }

  // Takes over `base` but logs in as the shim role. `engine` sets the kind of the profile; the
  // variant is still told from what version() answers.
  core::ConnectionRequest request(core::ConnectionRequest base, core::EngineKind engine) const {
    auto r = testing::with_profile(std::move(base), [&](core::ConnConfig& c) {
      c.username = name_;
      c.engine = engine;
    });
    r.password = password_;
    return r;
  }

 private:
  PGconn* admin_;
  std::string name_;
  std::string password_;
};

// The server keeps at most track_activity_query_size bytes (1 kB by default,
// changed only by a restart), so the long texts come from a shim activity view.
// It also keeps the backend type of sessions the role may not see (as servers
// before 10 list them), so that their hidden texts are noted.
TEST_F(PgMonitorPeer, LongQueryTextsAreCutBetweenCharacters) {
  // Builds a statement of exactly `bytes` bytes by filling the literal with 'a' before `tail`. For
  // 4010 bytes and a tail of 10, that is 8 + 3991 + 10 + 1, so the tail starts at offset 3999.
  // `bytes` must be at least the length of head and end together, or the subtraction wraps around.
  auto statement = [](std::size_t bytes, std::string_view tail) {
    const std::string head = "SELECT '";
    const std::string end = std::string(tail) + "'";
    return head + std::string(bytes - head.size() - end.size(), 'a') + end;
  };
  const std::string euro = "\u20ac";
  const std::string ascii = statement(4001, "");
  // The euro sign takes bytes 3999 to 4001.
  const std::string multibyte = statement(4010, euro + "bcdefgh");
  ASSERT_EQ(ascii.size(), 4001u);
  ASSERT_EQ(multibyte.substr(3999, 3), euro);
  RawConn a = raw_connect(*peer_, database_);
  RawConn b = raw_connect(*peer_, database_);
  const std::int64_t pid_a = backend_pid(a.get());
  const std::int64_t pid_b = backend_pid(b.get());
  ShimRole shim(admin_.get(), "PostgreSQL 15.0 on x86_64-pc-linux-gnu");
  // Formatted twice: this call fills in the pids and texts and turns {{0}} into {0}, which
  // define() then replaces with the schema name. The texts must therefore hold no braces. The view
  // sets the state of the two sessions itself, because the server hides the state of other roles'
  // sessions from this role.
  shim.define(fmt::format(
      "CREATE VIEW {{0}}.pg_stat_activity AS SELECT a.pid, a.usename, a.datname, a.client_addr, CASE WHEN a.pid "
      "IN ({0}, {2}) THEN 'idle' ELSE a.state END AS state, a.query_start, a.backend_start, a.wait_event_type, "
      "a.wait_event, coalesce(a.backend_type, 'client backend') AS backend_type, CASE a.pid WHEN {0} THEN $t${1}$t$ WHEN {2} THEN $t${3}$t$ ELSE a.query END "
      "AS query, a.application_name FROM pg_catalog.pg_stat_activity a",
      pid_a, ascii, pid_b, multibyte));
  auto s = open(shim.request(request(), core::EngineKind::postgres));
  ASSERT_TRUE(s);
  auto snap = s->snapshot(60);
  ASSERT_TRUE(snap.has_value()) << snap.error().message;
  const auto* pa = find_process(*snap, pid_a);
  const auto* pb = find_process(*snap, pid_b);
  ASSERT_TRUE(pa && pb);
  ASSERT_TRUE(pa->query && pb->query);
  EXPECT_EQ(*pa->query, ascii.substr(0, 4000) + "\u2026");
  // A cut at 4000 bytes would keep the first byte of the euro sign and lose the other two, so the
  // prefix ends one byte earlier, at 3999.
  EXPECT_EQ(*pb->query, multibyte.substr(0, 3999) + "\u2026");
  EXPECT_EQ(pa->state, "idle");
  EXPECT_FALSE(pa->active);
  // The note appears once, however many sessions have a hidden text. The peer user's other
  // connections, admin_ among them, supply such sessions.
  EXPECT_THAT(snap->unavailable, ElementsAre(std::string(kHiddenQueryNote)));
}

TEST_F(PgMonitorPeer, CockroachDbSnapshotOnAShim) {
  ShimRole shim(admin_.get(), "CockroachDB CCL v23.1.11 (x86_64-pc-linux-gnu, built 2023/09/27, go1.19.10)");
  // This schema has a fixed name and is not the shim's own, so ShimRole does not remove it.
  // Dropping it first clears what a run that stopped early may have left.
  shim.exec("DROP SCHEMA IF EXISTS crdb_internal CASCADE; CREATE SCHEMA crdb_internal");
  // s1 holds the lock on key \x01 and s2 waits for it; the waiter's row is inserted first, so the
  // pairing cannot lean on insertion order. s3 has an internal application name and s4 is closed,
  // and neither may be listed. The phase of q2 is null, which must read as "executing".
  shim.exec(
      "CREATE TABLE crdb_internal.cluster_sessions (session_id text, pg_backend_pid int8, user_name text, "
      "client_address text, session_start timestamptz, kv_txn uuid, status text, application_name text);"
      "CREATE TABLE crdb_internal.cluster_queries (query_id text, session_id text, database text, phase text, "
      "start timestamptz, query text);"
      "CREATE TABLE crdb_internal.cluster_locks (txn_id uuid, lock_key bytea, lock_key_pretty text, lock_strength "
      "text, granted bool, schema_name text, table_name text, durability text);"
      "INSERT INTO crdb_internal.cluster_sessions VALUES "
      "('s1', 11, 'root', '10.0.0.1:5000', now() - interval '1 hour', 'aaaaaaaa-0000-0000-0000-000000000001', "
      "'ACTIVE', 'app'),"
      "('s2', 12, 'root', '10.0.0.2:5000', now() - interval '1 hour', 'aaaaaaaa-0000-0000-0000-000000000002', "
      "'ACTIVE', 'app'),"
      "('s3', 13, 'node', null, now(), 'aaaaaaaa-0000-0000-0000-000000000003', 'ACTIVE', '$ internal-gc'),"
      "('s4', 14, 'root', null, now(), null, 'CLOSED', 'app');"
      "INSERT INTO crdb_internal.cluster_queries VALUES "
      "('q1', 's1', 'app', 'executing', now() - interval '30 seconds', 'UPDATE t SET v = 1'),"
      "('q2', 's2', 'app', null, now() - interval '5 seconds', 'UPDATE t SET v = 2');"
      "INSERT INTO crdb_internal.cluster_locks VALUES "
      "('aaaaaaaa-0000-0000-0000-000000000002', '\\x01', '/Table/1/1/5', 'Exclusive', false, 'public', 't', null),"
      "('aaaaaaaa-0000-0000-0000-000000000001', '\\x01', '/Table/1/1/5', 'Exclusive', true, 'public', 't', "
      "'Replicated'),"
      "('aaaaaaaa-0000-0000-0000-000000000003', '\\x02', '/Table/1/1/6', 'Exclusive', true, 'public', 't', "
      "'Replicated')");
  shim.exec(fmt::format("GRANT USAGE ON SCHEMA crdb_internal TO {0}; GRANT SELECT ON ALL TABLES IN SCHEMA "
                        "crdb_internal TO {0}",
                        shim.name()));
  auto s = open(shim.request(request(), core::EngineKind::postgres));
  ASSERT_TRUE(s);
  ASSERT_EQ(s->variant(), PgVariant::CockroachDb);
  // With a threshold of 10 seconds, the query that started 30 seconds ago counts as long running
  // and the one from 5 seconds ago does not.
  auto snap = s->snapshot(10);
  ASSERT_TRUE(snap.has_value()) << snap.error().message;
  ASSERT_EQ(snap->processes.size(), 2u);  // neither the internal nor the closed session
  EXPECT_EQ(snap->processes[0].pid, 11);
  EXPECT_EQ(snap->processes[1].pid, 12);
  EXPECT_EQ(snap->processes[1].state, "executing");
  // The transaction ending in 2 waits on a key granted to the one ending in 1, which belongs to
  // the session with pid 11.
  EXPECT_THAT(snap->processes[1].blocked_by, ElementsAre(11));
  EXPECT_EQ(snap->processes[1].wait, "lock");
  ASSERT_EQ(snap->locks.size(), 2u);  // the internal session's lock is dropped
  EXPECT_EQ(snap->locks[0].lock_type, "row");
  EXPECT_EQ(snap->locks[0].object, "public.t");
  EXPECT_EQ(snap->blocked, 1);
  EXPECT_EQ(snap->active_queries, 2);
  EXPECT_EQ(snap->long_running, 1);
  // No connection or replication figures are expected for this variant, and their absence is not
  // reported as unavailable either.
  EXPECT_FALSE(snap->connections);
  EXPECT_FALSE(snap->replication);
  EXPECT_THAT(snap->unavailable, IsEmpty());

  // The session lookup of kill runs here; the cancel statements do not parse on PostgreSQL.
  EXPECT_THAT(s->kill("99", true), ErrorIs(ErrorKind::not_found, "The session has already ended."));
  // Leaves session 11 listed but with no query. Cancelling then answers false, whereas pid 99,
  // which has no session, gives not_found.
  shim.exec("DELETE FROM crdb_internal.cluster_queries WHERE session_id = 's1'");
  auto idle = s->kill("11", false);
  ASSERT_TRUE(idle.has_value()) << idle.error().message;
  EXPECT_FALSE(*idle);
  shim.exec("DROP SCHEMA crdb_internal CASCADE");
}

TEST_F(PgMonitorPeer, RedshiftSnapshotOnAShim) {
  ShimRole shim(admin_.get(),
                "PostgreSQL 8.0.2 on i686-pc-linux-gnu, compiled by GCC gcc (GCC) 3.4.2 20041017 (Red Hat "
                "3.4.2-6.fc3), Redshift 1.0.77467");
  // The monitor's own connection shows up in both views, as on the real server.
  shim.define(
      "CREATE TABLE {0}.sales (n int);"
      "CREATE FUNCTION {0}.getdate() RETURNS timestamp LANGUAGE sql AS 'SELECT localtimestamp';"
      "CREATE FUNCTION {0}.datediff(unit text, a timestamp, b timestamp) RETURNS int8 LANGUAGE sql AS "
      "'SELECT (extract(epoch FROM b - a) * 1000)::int8';"
      "CREATE VIEW {0}.stv_sessions AS SELECT * FROM (VALUES (pg_backend_pid(), 'me', 'dev', localtimestamp, "
      "'ms'), (200, 'alice  ', 'dev', localtimestamp - interval '1 hour', 'ms'), (300, 'bob', 'dev', "
      "localtimestamp - interval '2 minutes', 'ms')) v(process, user_name, db_name, starttime, ms);"
      "CREATE VIEW {0}.stv_recents AS SELECT * FROM (VALUES (200, 'Running', 90000000::int8, 'DELETE FROM sales'), "
      "(pg_backend_pid(), 'Running', 1::int8, 'SELECT 1')) v(pid, status, duration, query);"
      "CREATE VIEW {0}.svv_transactions AS SELECT * FROM (VALUES "
      "(300, 'relation', 'AccessShareLock', false, '{0}.sales'::regclass::oid::int8), "
      "(200, 'relation', 'AccessExclusiveLock', true, '{0}.sales'::regclass::oid::int8), "
      "(200, 'relation', 'ShareLock', true, 999999999::int8), "
      "(pg_backend_pid(), 'relation', 'AccessShareLock', true, '{0}.sales'::regclass::oid::int8)) "
      "v(pid, lockable_object_type, lock_mode, granted, relation)");
  shim.exec(fmt::format("GRANT EXECUTE ON ALL FUNCTIONS IN SCHEMA {0} TO {0}", shim.name()));
  auto s = open(shim.request(request(), core::EngineKind::redshift));
  ASSERT_TRUE(s);
  ASSERT_EQ(s->variant(), PgVariant::Redshift);
  auto snap = s->snapshot(60);
  ASSERT_TRUE(snap.has_value()) << snap.error().message;
  ASSERT_EQ(snap->processes.size(), 2u) << "the monitor's own process is left out";
  EXPECT_EQ(snap->processes[0].pid, 200);
  // The view pads the name with two spaces, which must be trimmed.
  EXPECT_EQ(snap->processes[0].user, "alice");
  EXPECT_EQ(snap->processes[0].state, "running");
  // The view gives the duration as 90000000 and the process must show 90000, a thousandth of it.
  EXPECT_EQ(snap->processes[0].duration_ms, 90000);
  EXPECT_EQ(snap->processes[1].state, "idle");
  EXPECT_THAT(snap->processes[1].blocked_by, ElementsAre(200));
  // Four rows go in; the one of the monitor's own process is dropped.
  ASSERT_EQ(snap->locks.size(), 3u);
  EXPECT_EQ(snap->locks[0].object, shim.name() + ".sales");
  // No table has this id, so the lock shows the number instead of a name.
  EXPECT_EQ(snap->locks[2].object, "999999999");
  // The statement of pid 200 has run for 90 seconds, above the threshold of 60. The session of pid
  // 300 is two minutes old but idle, so it does not count.
  EXPECT_EQ(snap->long_running, 1);
  EXPECT_EQ(snap->blocked, 1);
  EXPECT_THAT(snap->unavailable, IsEmpty());

  // A failing name lookup empties the locks and leaves no waits behind.
  shim.define(
      "CREATE VIEW {0}.pg_class AS SELECT (1 / (SELECT count(*) - count(*) FROM pg_catalog.pg_class))::oid AS "
      "oid, ''::name AS relname, 0::oid AS relnamespace");
  // The new view hides the real pg_class from the role. Its divisor, count(*) - count(*), is 0, so
  // the error comes when the view is read and not when it is created. The open session meets it on
  // its next name lookup.
  snap = s->snapshot(60);
  ASSERT_TRUE(snap.has_value()) << snap.error().message;
  EXPECT_THAT(snap->locks, IsEmpty());
  EXPECT_THAT(snap->unavailable, ElementsAre(HasSubstr("Locks: ")));
  // Without the lock rows nobody may be shown as blocked, although the sessions themselves are
  // still listed.
  EXPECT_EQ(snap->blocked, 0);
  // Uncovers the real pg_class again for the statements that follow.
  shim.exec(fmt::format("DROP VIEW {0}.pg_class", shim.name()));

  auto settings = s->server_settings("DateStyle");
  ASSERT_TRUE(settings.has_value()) << settings.error().message;
  ASSERT_EQ(settings->size(), 1u);
  EXPECT_EQ((*settings)[0].name, "DateStyle");
  // Settings of this variant come without a category, so the field stays empty.
  EXPECT_FALSE((*settings)[0].category);
}

TEST_F(PgMonitorPeer, GreenplumSegmentsOnAShim) {
  ShimRole shim(admin_.get(), "PostgreSQL 9.4.26 (Greenplum Database 6.25.3 build commit:367edc6b) on x86_64");
  // The row with content -1 is the coordinator and not a segment. That leaves four primaries, each
  // up, and no mirrors, hence "4 of 4" and zero replicas below.
  shim.define(
      "CREATE TABLE {0}.gp_segment_configuration (content int, role char, status char, mode char, hostname text, "
      "port int);"
      "INSERT INTO {0}.gp_segment_configuration VALUES (-1, 'p', 'u', 'n', 'mdw', 5432), (0, 'p', 'u', 'n', "
      "'sdw1', 6000), (1, 'p', 'u', 'n', 'sdw1', 6001), (2, 'p', 'u', 'n', 'sdw2', 6000), (3, 'p', 'u', 'n', "
      "'sdw2', 6001)");
  auto s = open(shim.request(request(), core::EngineKind::postgres));
  ASSERT_TRUE(s);
  // The version text begins with "PostgreSQL 9.4.26", so the variant has to be told from the
  // Greenplum part inside the parentheses.
  ASSERT_EQ(s->variant(), PgVariant::Greenplum);
  auto snap = s->snapshot(60);
  ASSERT_TRUE(snap.has_value()) << snap.error().message;
  ASSERT_TRUE(snap->replication);
  EXPECT_EQ(snap->replication->role, "coordinator");
  EXPECT_EQ(snap->replication->state, "4 of 4 primary segments up");
  EXPECT_EQ(snap->replication->replicas, 0);
  ASSERT_TRUE(snap->connections);
  EXPECT_THAT(snap->unavailable, IsEmpty());
}

}  // namespace
}  // namespace zv::engines::postgres
