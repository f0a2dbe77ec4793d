// Black-box: run_sql and transaction through the real binary in serve mode
// (SQLite; PostgreSQL and MariaDB with the peers): what the tab is told about its
// transaction after each run.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/profile/conn_config.h"
#include "testing/peers.h"
#include "testing/serve_fixture.h"

namespace {

using nlohmann::json;

struct Answer {
  unsigned status = 0;
  json value;
};

class QueryServeTest : public zv::testing::ServeFixture {
 protected:
  Answer ipc(const std::string& command, const json& args) {
    const zv::testing::ServeAnswer a = ServeFixture::ipc(command, args.dump());
    return Answer{a.status, json::parse(a.body, nullptr, false)};
  }

  Answer run(const std::string& sid, const std::string& text) {
    return ipc("run_sql",
               {{"sessionId", sid}, {"sql", text}, {"confirmation", {{"acknowledged", true}}}});
  }

  Answer transaction(const std::string& sid, const std::string& action) {
    return ipc("transaction", {{"sessionId", sid}, {"action", action}});
  }

  void manual_commit(bool on) {
    ASSERT_EQ(ipc("save_settings", {{"settings", {{"manual_commit", on}}}}).status, 200u);
  }

  /// The errors of a run's outcomes, in order ("" for one that succeeded).
  static std::vector<std::string> errors(const Answer& a) {
    std::vector<std::string> out;
    const json outcomes = a.value.value(json::json_pointer("/value/outcomes"), json::array());
    if (!outcomes.is_array() || outcomes.empty()) return {"no outcomes: " + a.value.dump()};
    for (const json& o : outcomes) {
      const json error = o.value("error", json());
      out.push_back(error.is_null() ? "" : error.value("message", "?"));
    }
    return out;
  }

  /// The single cell of a one-row, one-column query.
  std::string scalar(const std::string& sid, const std::string& text) {
    const Answer a = run(sid, text);
    const json rows = a.value.value(json::json_pointer("/value/outcomes/0/result/rows"), json());
    if (!rows.is_array() || rows.empty()) {
      ADD_FAILURE() << a.value.dump();
      return "";
    }
    return rows[0][0].value("value", "");
  }
};

TEST_F(QueryServeTest, ManualCommitTakesTheScriptsOwnBeginAsItsTransaction) {
  const std::string sid = open_sqlite_session("Scripts", false);
  ASSERT_FALSE(sid.empty());
  ASSERT_THAT(errors(run(sid, "CREATE TABLE t (n INTEGER)")), ::testing::ElementsAre(""));
  manual_commit(true);
  const struct {
    std::string script;
    std::string tx;    // the state the run answers
    std::string kept;  // count(*) after a Rollback of whatever is left open
  } cases[] = {
      {"BEGIN; INSERT INTO t VALUES (1); COMMIT;", "auto", "1"},
      {"begin transaction; INSERT INTO t VALUES (2); INSERT INTO t VALUES (3); COMMIT", "auto",
       "3"},
      {"-- the script's own\nBEGIN IMMEDIATE; INSERT INTO t VALUES (4); ROLLBACK;", "auto", "3"},
      {"BEGIN; INSERT INTO t VALUES (5);", "open", "3"},
      {"BEGIN DEFERRED; INSERT INTO t VALUES (6); END", "auto", "4"},
      // No BEGIN of its own: the implicit one holds the script until Commit.
      {"INSERT INTO t VALUES (7); INSERT INTO t VALUES (8);", "open", "4"},
  };
  for (const auto& c : cases) {
    const Answer ran = run(sid, c.script);
    ASSERT_EQ(ran.status, 200u) << c.script << "\n" << ran.value.dump();
    for (const std::string& e : errors(ran)) EXPECT_EQ(e, "") << c.script;
    EXPECT_EQ(ran.value["value"].value("tx", ""), c.tx) << c.script;
    if (c.tx != "auto") {
      EXPECT_EQ(transaction(sid, "rollback").status, 200u) << c.script;
    }
    EXPECT_EQ(scalar(sid, "SELECT count(*) FROM t"), c.kept) << c.script;
    // The count ran in an implicit transaction of its own.
    EXPECT_EQ(transaction(sid, "rollback").status, 200u) << c.script;
  }
}

// The peers' servers: PostgreSQL and MariaDB, each with a table of its own.
class QueryPeerServeTest : public QueryServeTest {
 protected:
  enum class Peer { postgres, mariadb };

  void SetUp() override {
    pg_ = zv::testing::PgPeer::from_env();
    ZV_REQUIRE_PEER(pg_);
    maria_ = zv::testing::MariaDbPeer::from_env();
    ZV_REQUIRE_PEER(maria_);
    if (!std::getenv("ZV_KEYRING_BUS"))
      ZV_PEER_SKIP() << "the keyring peer keeps the saved password";
    start_server(keyring_env());
    ids_[0] = save_connection_id({.name = "PostgreSQL",
                                  .config = peer_config(zv::core::EngineKind::postgres, *pg_),
                                  .environment = "Development",
                                  .password = pg_->password});
    ids_[1] = save_connection_id({.name = "MariaDB",
                                  .config = peer_config(zv::core::EngineKind::mariadb, *maria_),
                                  .environment = "Development",
                                  .password = maria_->password});
    ASSERT_FALSE(ids_[0].empty() || ids_[1].empty());
    table_ = "zv_qs_" + std::to_string(getpid());
    for (const Peer peer : {Peer::postgres, Peer::mariadb}) {
      const std::string sid = connect(peer);
      ASSERT_THAT(errors(run(sid, "DROP TABLE IF EXISTS " + table_)), ::testing::Each(""));
      ASSERT_THAT(errors(run(sid, "CREATE TABLE " + table_ + " (n int)")), ::testing::Each(""));
    }
  }
  void TearDown() override {
    if (!ids_[0].empty() && !ids_[1].empty()) {
      manual_commit(false);
      for (const Peer peer : {Peer::postgres, Peer::mariadb}) {
        const std::string sid = connect(peer);
        if (!sid.empty()) (void)run(sid, "DROP TABLE IF EXISTS " + table_);
      }
    }
    QueryServeTest::TearDown();
  }

  std::string connect(Peer peer) {
    Answer opened = ipc("connect", {{"connectionId", ids_[peer == Peer::postgres ? 0 : 1]}});
    EXPECT_EQ(opened.status, 200u) << opened.value.dump();
    return opened.value.value("session_id", "");
  }

  std::optional<zv::testing::PgPeer> pg_;
  std::optional<zv::testing::MariaDbPeer> maria_;
  std::string ids_[2];
  std::string table_;
};

TEST_F(QueryPeerServeTest, AWithThatChangesRowsIsNamedByItsVerbAndCountsThem) {
  const std::string sid = connect(Peer::postgres);
  ASSERT_FALSE(sid.empty());
  const std::string& t = table_;
  const struct {
    std::string sql;
    std::string command;
    json affected;  // null when the statement answers rows
  } cases[] = {
      {"WITH v(n) AS (VALUES (1), (2), (3)) INSERT INTO " + t + " SELECT n FROM v", "INSERT", 3},
      {"with v as (select 2 as n) update " + t + " set n = n + 10 where n >= (select n from v)",
       "UPDATE", 2},
      {"WITH v AS (SELECT 12 AS n) DELETE FROM " + t + " WHERE n IN (SELECT n FROM v)", "DELETE",
       1},
      {"WITH RECURSIVE v(n) AS (SELECT 20 UNION ALL SELECT n + 1 FROM v WHERE n < 24) "
       "INSERT INTO " + t + " SELECT n FROM v",
       "INSERT", 5},
      {"WITH gone AS (DELETE FROM " + t + " WHERE n >= 20 RETURNING n) SELECT count(*) FROM gone",
       "WITH", nullptr},
  };
  for (const auto& c : cases) {
    const Answer ran = run(sid, c.sql);
    ASSERT_EQ(ran.status, 200u) << c.sql << "\n" << ran.value.dump();
    const json& o = ran.value["value"]["outcomes"][0];
    ASSERT_TRUE(o["error"].is_null()) << c.sql << "\n" << o.dump();
    EXPECT_EQ(o["result"]["command"], c.command) << c.sql;
    EXPECT_EQ(o["result"].value("affected", json()), c.affected) << c.sql;
  }
  EXPECT_EQ(scalar(sid, "SELECT string_agg(n::text, ',' ORDER BY n) FROM " + t), "1,13");
}

// A statement reaches the server as typed: the tag before it (and a planner
// hint), the comment inside it and the tag after its ";" are what the
// server's activity view shows while it runs. Its comments never make it a
// read where it writes.
TEST_F(QueryPeerServeTest, AStatementReachesTheServerWithItsComments) {
  const struct {
    Peer peer;
    std::string statement;  // as typed, with a comment on a line of its own after it
    std::string activity;   // what the other session reads the running statement's text with
    std::string cancel;     // ends the statement; {} stands for its session's id
  } cases[] = {
      {Peer::postgres,
       "/* lead-tag */ /*+ SeqScan(t) */\nselect /* mid-tag */ pg_sleep(60); -- tail-tag",
       "SELECT query || '|' || pid FROM pg_stat_activity WHERE pid <> pg_backend_pid() AND query "
       "LIKE '%mid-tag%'",
       "SELECT pg_cancel_backend({})"},
      {Peer::mariadb,
       "/* lead-tag */ /*+ NO_RANGE_OPTIMIZATION() */\n# a line of its own\nSELECT /* mid-tag */ "
       "SLEEP(60) -- tail-tag",
       "SELECT CONCAT(info, '|', id) FROM information_schema.processlist WHERE id <> "
       "CONNECTION_ID() AND info LIKE '%mid-tag%'",
       "KILL QUERY {}"},
  };
  for (const auto& c : cases) {
    const std::string name = c.peer == Peer::postgres ? "PostgreSQL" : "MariaDB";
    const std::string runner = connect(c.peer);
    const std::string watcher = connect(c.peer);
    ASSERT_FALSE(runner.empty() || watcher.empty()) << name;
    // The comment apart from the statement stays out of it.
    const std::string script = c.statement + "\n\n-- the script's own note\n";
    Answer ran;
    std::thread run_it([&] { ran = run(runner, script); });
    // Read from the other session until the statement shows (by the comment
    // inside it, which always went along), with a generous deadline for a
    // loaded machine.
    std::string seen;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(50);
    while (seen.empty() && std::chrono::steady_clock::now() < until) {
      const Answer a = run(watcher, c.activity);
      const json rows = a.value.value(json::json_pointer("/value/outcomes/0/result/rows"), json());
      if (rows.is_array() && !rows.empty()) seen = rows[0][0].value("value", "");
      if (seen.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::size_t bar = seen.rfind('|');
    if (bar != std::string::npos) {
      std::string cancel = c.cancel;
      cancel.replace(cancel.find("{}"), 2, seen.substr(bar + 1));
      (void)run(watcher, cancel);
    }
    run_it.join();
    ASSERT_NE(bar, std::string::npos) << name << ": the statement never showed";
    EXPECT_EQ(seen.substr(0, bar), c.statement) << name;
    ASSERT_EQ(ran.status, 200u) << name << ran.value.dump();
    EXPECT_EQ(ran.value["value"]["outcomes"].size(), 1u) << name << ran.value.dump();
    // The history keeps it as it ran; its recording may come after the answer.
    std::string kept;
    const auto recorded_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (kept.empty() && std::chrono::steady_clock::now() < recorded_by) {
      const Answer h = ipc("list_history", {{"query", {{"search", "lead-tag"}, {"limit", 5}}}});
      const std::string verb = c.peer == Peer::postgres ? "pg_sleep(60)" : "SLEEP(60)";
      for (const json& e : h.value.value("entries", json::array()))
        if (e.value("sql", "").find(verb) != std::string::npos) kept = e.value("sql", "");
      if (kept.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(kept, c.statement) << name;
    (void)ipc("disconnect", {{"sessionId", runner}});
    (void)ipc("disconnect", {{"sessionId", watcher}});
  }

  // A write whose comments read as a read is refused on a read-only
  // connection, and one whose comments read as a write is not.
  for (const Peer peer : {Peer::postgres, Peer::mariadb}) {
    const bool pg = peer == Peer::postgres;
    zv::core::ConnConfig config = pg ? peer_config(zv::core::EngineKind::postgres, *pg_)
                                     : peer_config(zv::core::EngineKind::mariadb, *maria_);
    config.read_only = true;
    const std::string sid = open_session({.name = pg ? "ro pg" : "ro maria",
                                          .config = config,
                                          .password = pg ? pg_->password : maria_->password});
    ASSERT_FALSE(sid.empty());
    for (const std::string& write :
         {"/* select */ delete from " + table_, "-- select 1;\ndelete from " + table_ + " -- ; select 1",
          "/* select */ insert into " + table_ + " values (1); -- select"}) {
      const Answer refused = run(sid, write);
      EXPECT_EQ(refused.status, 400u) << write << refused.value.dump();
      EXPECT_EQ(refused.value.value("kind", ""), "permission") << write;
    }
    const Answer read = run(sid, "/* delete from t */ select count(*) from " + table_ + " -- drop");
    EXPECT_EQ(read.status, 200u) << read.value.dump();
    EXPECT_THAT(errors(read), ::testing::ElementsAre("")) << (pg ? "PostgreSQL" : "MariaDB");
  }
}

// The server ends the session inside a transaction (pg_terminate_backend,
// KILL CONNECTION): the transaction went with it, so the tab is in
// autocommit again at once, told that the connection was lost and that what
// ran in it is undone.
TEST_F(QueryPeerServeTest, ASessionTheServerEndsLeavesNoTransactionOpen) {
  const std::string& t = table_;
  const struct {
    Peer peer;
    std::string name;
    bool manual_commit;
    bool begin_command;  // Begin pressed, rather than a BEGIN in the script
    std::string opening;
  } cases[] = {
      {Peer::postgres, "Begin, then a statement", false, true, "INSERT INTO " + t + " VALUES (1)"},
      {Peer::postgres, "the script's own BEGIN", false, false,
       "BEGIN; INSERT INTO " + t + " VALUES (2)"},
      {Peer::postgres, "manual commit", true, false, "INSERT INTO " + t + " VALUES (3)"},
      {Peer::postgres, "a failed transaction", false, false, "BEGIN; SELECT 1 / 0"},
      {Peer::mariadb, "Begin, then a statement", false, true, "INSERT INTO " + t + " VALUES (1)"},
      {Peer::mariadb, "the script's own BEGIN", false, false,
       "START TRANSACTION; INSERT INTO " + t + " VALUES (2)"},
      {Peer::mariadb, "manual commit", true, false, "INSERT INTO " + t + " VALUES (3)"},
  };
  for (const auto& c : cases) {
    const bool pg = c.peer == Peer::postgres;
    const std::string name = (pg ? "PostgreSQL, " : "MariaDB, ") + c.name;
    const std::string killer = connect(c.peer);
    const std::string sid = connect(c.peer);
    ASSERT_FALSE(killer.empty() || sid.empty()) << name;
    const std::string pid = scalar(sid, pg ? "SELECT pg_backend_pid()" : "SELECT CONNECTION_ID()");
    manual_commit(c.manual_commit);
    if (c.begin_command) {
      ASSERT_EQ(transaction(sid, "begin").status, 200u) << name;
    }
    const Answer opened = run(sid, c.opening);
    ASSERT_EQ(opened.status, 200u) << name;
    ASSERT_NE(opened.value.value(json::json_pointer("/value/tx"), ""), "auto")
        << name << opened.value.dump();
    // Both answer once the session is gone: PostgreSQL waits for its
    // process to end, MariaDB shuts its socket before answering.
    if (pg) {
      ASSERT_EQ(scalar(killer, "SELECT pg_terminate_backend(" + pid + ", 30000)::text"), "true")
          << name;
    } else {
      ASSERT_THAT(errors(run(killer, "KILL CONNECTION " + pid)), ::testing::ElementsAre(""))
          << name;
    }
    if (c.manual_commit) {
      ASSERT_EQ(transaction(killer, "rollback").status, 200u) << name;
    }

    const Answer next = run(sid, "SELECT 1; SELECT 2");
    ASSERT_EQ(next.status, 200u) << name << next.value.dump();
    const json v = next.value.value("value", json::object());
    ASSERT_EQ(v.value("outcomes", json::array()).size(), 1u) << name << next.value.dump();
    const json e = v["outcomes"][0].value("error", json::object());
    EXPECT_EQ(e.value("kind", ""), "network") << name << e.dump();
    EXPECT_EQ(e.value("action", ""),
              "The connection was lost; its uncommitted changes were rolled back. Run the "
              "statements again.")
        << name << e.dump();
    EXPECT_EQ(v["tx"], "auto") << name;
    EXPECT_EQ(v["rolled_back"], true) << name;
    EXPECT_EQ(v["rolled_back_from"], 0) << name;
    // Nothing is left to end.
    const Answer rollback = transaction(sid, "rollback");
    EXPECT_EQ(rollback.status, 400u) << name;
    EXPECT_EQ(rollback.value.value("message", ""), "No transaction is open.") << name;
    manual_commit(false);
    EXPECT_EQ(scalar(killer, "SELECT count(*) FROM " + t), "0") << name;
    (void)ipc("disconnect", {{"sessionId", killer}});
    (void)ipc("disconnect", {{"sessionId", sid}});
  }
}

}  // namespace
