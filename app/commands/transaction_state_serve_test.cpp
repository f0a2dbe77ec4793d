// Black-box: the tab's transaction state is the server's. Through the real
// binary on the PostgreSQL and MariaDB peers and on a SQLite file, each case
// runs its steps in a tab of its own; after each step the tab's state is the
// one the answer shows and, where the step says so, the server's own view of
// that tab's session (pg_stat_activity, another session's locking read,
// another connection's write lock) agrees. Once the tab is disconnected, the rows
// another session reads are those the tab said were committed.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "testing/peers.h"
#include "testing/serve_fixture.h"
#include "testing/skip.h"

namespace zv::testing {
namespace {

using nlohmann::json;

struct Step {
  std::string sql;  // "begin", "commit", "rollback": the window's transaction buttons
  std::string tx;   // the state the answer shows
  // What the server shows of the tab's session after the step; none: not read.
  std::optional<std::string> server = std::nullopt;
  std::string error = {};  // a part of the refusal; empty when the step succeeds
  // The first cell the statement answers; none: not read.
  std::optional<std::string> cell = std::nullopt;
};

struct Case {
  std::string name;
  std::vector<Step> steps;
  std::string rows;  // the table's values once the tab is gone, as another session reads them
};

class TransactionStateServe : public ServeFixture {
 protected:
  void SetUp() override {
    if (!peer_env("ZV_KEYRING_BUS")) ZV_PEER_SKIP() << "the keyring peer is not started";
    start_server(keyring_env());
  }

  std::string connect(const std::string& connection_id) const {
    const ServeAnswer opened = ipc("connect", json{{"connectionId", connection_id}}.dump());
    const auto* sid = opened.status == 200u ? opened.value.find("session_id") : nullptr;
    EXPECT_TRUE(sid && sid->is_string()) << opened.body;
    return sid && sid->is_string() ? sid->as_string() : std::string();
  }

  json run(const std::string& sid, const std::string& sql) const {
    const ServeAnswer a = ipc(
        "run_sql",
        json{{"sessionId", sid}, {"sql", sql}, {"confirmation", {{"acknowledged", true}}}}.dump());
    json v = json::parse(a.body, nullptr, false);
    return v.is_object() && v.contains("value") ? v["value"] : json();
  }

  /// The first cell of the first row `sql` answers on `sid`, as text.
  std::string cell(const std::string& sid, const std::string& sql) const {
    const json got = run(sid, sql);
    const json* rows = nullptr;
    if (got.is_object() && got["outcomes"].is_array() && !got["outcomes"].empty())
      rows = &got["outcomes"][0]["result"]["rows"];
    if (!rows || !rows->is_array() || rows->empty()) {
      ADD_FAILURE() << sql << ": " << got.dump();
      return "";
    }
    const json& v = (*rows)[0][0]["value"];
    return v.is_string() ? v.get<std::string>() : v.dump();
  }

  /// Runs each case in a tab of its own. `view(tab)` answers the server's
  /// view of the tab's session; `rows()` the table's values afterwards.
  void run_cases(const std::string& connection_id, const std::vector<Case>& cases,
                 const std::function<std::string(const std::string& tab)>& own_id,
                 const std::function<std::string(const std::string& id)>& view,
                 const std::function<std::string()>& rows) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string tab = connect(connection_id);
      ASSERT_FALSE(tab.empty());
      const std::string id = own_id(tab);
      for (const Step& step : c.steps) {
        SCOPED_TRACE(step.sql);
        if (step.sql == "begin" || step.sql == "commit" || step.sql == "rollback") {
          const ServeAnswer a =
              ipc("transaction", json{{"sessionId", tab}, {"action", step.sql}}.dump());
          if (step.error.empty()) {
            EXPECT_EQ(a.status, 200u) << a.body;
            EXPECT_EQ(a.body, "\"" + step.tx + "\"");
          } else {
            EXPECT_NE(a.body.find(step.error), std::string::npos) << a.body;
          }
        } else {
          const json got = run(tab, step.sql);
          ASSERT_TRUE(got.is_object()) << "no answer";
          const json& error = got["outcomes"].back()["error"];
          if (step.error.empty())
            EXPECT_TRUE(error.is_null()) << got.dump();
          else
            EXPECT_NE(error.dump().find(step.error), std::string::npos) << got.dump();
          EXPECT_EQ(got["tx"], step.tx) << got.dump();
          if (step.cell) {
            const json& rows = got["outcomes"].back()["result"]["rows"];
            ASSERT_TRUE(rows.is_array() && !rows.empty()) << got.dump();
            const json& v = rows[0][0]["value"];
            EXPECT_EQ(v.is_string() ? v.get<std::string>() : v.dump(), *step.cell) << got.dump();
          }
        }
        if (step.server) {
          EXPECT_EQ(view(id), *step.server);
        }
      }
      const ServeAnswer gone = ipc("disconnect", json{{"sessionId", tab}}.dump());
      EXPECT_EQ(gone.status, 200u) << gone.body;
      EXPECT_EQ(rows(), c.rows);
    }
  }

  /// The values of column k of `table`, in order, joined by commas.
  std::string values(const std::string& sid, const std::string& table) const {
    const json got = run(sid, "SELECT k FROM " + table + " ORDER BY k");
    std::string out;
    for (const json& r : got["outcomes"][0]["result"]["rows"]) {
      const json& v = r[0]["value"];
      out += (out.empty() ? "" : ",") + (v.is_string() ? v.get<std::string>() : v.dump());
    }
    return out;
  }

  static std::string unique_name(std::string_view stem) {
    return fmt::format("{}_{}_{}", stem, ::getpid(),
                       std::chrono::steady_clock::now().time_since_epoch().count() % 1000000007);
  }
};

// The forms the statements' words never told: autocommit set off by a
// variable or kept off across a Commit, a transaction begun inside a
// procedure or by EXECUTE IMMEDIATE, an UNLOCK TABLES that commits nothing,
// and an XA transaction that a plain Commit cannot end.
TEST_F(TransactionStateServe, MariaDbShowsTheTransactionTheServerHolds) {
  auto peer = MariaDbPeer::from_env();
  ZV_REQUIRE_PEER(peer);
  const std::string id =
      save_connection_id({.name = "MariaDB transactions",
                          .config = peer_config(core::EngineKind::mariadb, *peer),
                          .password = peer->password});
  ASSERT_FALSE(id.empty());
  const std::string observer = connect(id);
  ASSERT_FALSE(observer.empty());
  const std::string t = unique_name("zv_txs");
  const std::string p = t + "_p";
  ASSERT_TRUE(run(observer, "CREATE TABLE " + t +
                                " (k INT PRIMARY KEY) ENGINE=InnoDB")["outcomes"][0]["error"]
                  .is_null());
  ASSERT_TRUE(
      run(observer, "CREATE PROCEDURE " + p + "() START TRANSACTION")["outcomes"][0]["error"]
          .is_null());
  const auto insert = [&](int k) { return fmt::format("INSERT INTO {} VALUES ({})", t, k); };
  const std::string held = "1", none = "0";
  const std::vector<Case> cases = {
      {"autocommit off, a write, the window's Commit (one COMMIT sent), a write",
       {{"SET autocommit=0", "open"},
        {insert(1), "open", held},
        {"commit", "open", none},
        {"SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS WHERE VARIABLE_NAME = "
         "'COM_COMMIT'",
         "open", std::nullopt, "", "1"},
        {insert(2), "open", held}},
       "1"},
      {"autocommit off through a variable",
       {{"SET @v = 0", "auto"}, {"SET autocommit = @v", "open"}, {insert(3), "open", held}},
       "1"},
      {"UNLOCK TABLES with no table locked",
       {{"begin", "open"}, {insert(4), "open", held}, {"UNLOCK TABLES", "open", held}},
       "1"},
      {"a procedure that begins a transaction",
       {{"CALL " + p + "()", "open"}, {insert(5), "open", held}},
       "1"},
      {"EXECUTE IMMEDIATE 'START TRANSACTION'",
       {{"EXECUTE IMMEDIATE 'START TRANSACTION'", "open"}, {insert(6), "open", held}},
       "1"},
      {"DDL after a write commits it",
       {{"begin", "open"},
        {insert(7), "open", held},
        {"CREATE TABLE " + t + "_ddl (k INT)", "auto", none},
        {"DROP TABLE " + t + "_ddl", "auto"},
        {"commit", "auto", std::nullopt, "No transaction is open."}},
       "1,7"},
      {"a plain Commit the server refuses inside XA keeps it",
       {{"XA START 'zv'", "open"},
        {insert(8), "open", held},
        {"XA END 'zv'", "open"},
        {"commit", "open", held, "The transaction is still open on the server."},
        {"SELECT 1", "open", held},
        {"XA ROLLBACK 'zv'", "auto", none}},
       "1,7"},
      {"a failed statement keeps the transaction",
       {{"begin", "open"},
        {insert(9), "open", held},
        {insert(9), "open", held, "Duplicate"},
        {"commit", "auto", none}},
       "1,7,9"},
  };
  run_cases(
      id, cases, [](const std::string&) { return std::string(); },
      // Another session's locking read of the table, refused at once while
      // the tab's transaction holds a row of it (InnoDB's transaction list is
      // a cache, refreshed only every tenth of a second).
      [&](const std::string&) {
        const json got = run(observer, "SELECT COUNT(*) FROM " + t + " FOR UPDATE NOWAIT");
        return got.is_object() && got["outcomes"][0]["error"].is_null() ? none : held;
      },
      [&] { return values(observer, t); });
  EXPECT_TRUE(run(observer, "DROP PROCEDURE " + p)["outcomes"][0]["error"].is_null());
  EXPECT_TRUE(run(observer, "DROP TABLE " + t)["outcomes"][0]["error"].is_null());
}

// A COMMIT the server turned into a rollback (a deferred key broken) and a
// refused PREPARE TRANSACTION end the transaction; a failed statement leaves
// it taking only ROLLBACK.
TEST_F(TransactionStateServe, PostgresShowsTheTransactionTheServerHolds) {
  auto peer = PgPeer::from_env();
  ZV_REQUIRE_PEER(peer);
  const std::string id =
      save_connection_id({.name = "PostgreSQL transactions",
                          .config = peer_config(core::EngineKind::postgres, *peer),
                          .password = peer->password});
  ASSERT_FALSE(id.empty());
  const std::string observer = connect(id);
  ASSERT_FALSE(observer.empty());
  const std::string t = unique_name("zv_txs");
  const std::string child = t + "_c";
  ASSERT_TRUE(run(observer, "CREATE TABLE " + t + " (k int PRIMARY KEY)")["outcomes"][0]["error"]
                  .is_null());
  ASSERT_TRUE(run(observer, "CREATE TABLE " + child + " (k int REFERENCES " + t +
                                " DEFERRABLE INITIALLY DEFERRED)")["outcomes"][0]["error"]
                  .is_null());
  const auto insert = [&](int k) { return fmt::format("INSERT INTO {} VALUES ({})", t, k); };
  const std::string idle = "idle", in_tx = "idle in transaction",
                    aborted = "idle in transaction (aborted)";
  const std::vector<Case> cases = {
      {"a COMMIT that breaks a deferred key",
       {{"begin", "open", in_tx},
        {insert(1), "open", in_tx},
        {"INSERT INTO " + child + " VALUES (42)", "open", in_tx},
        {"COMMIT", "auto", idle, "23503"},
        {"commit", "auto", idle, "No transaction is open."}},
       ""},
      {"a refused PREPARE TRANSACTION",
       {{"begin", "open", in_tx},
        {insert(2), "open", in_tx},
        {"PREPARE TRANSACTION 'zv'", "auto", idle, "prepared transactions are disabled"}},
       ""},
      {"a failed statement, then Rollback",
       {{"begin", "open"},
        {insert(3), "open", in_tx},
        {"SELECT 1 / 0", "failed", aborted, "22012"},
        {"commit", "failed", aborted, "only Rollback is possible"},
        {"rollback", "auto", idle}},
       ""},
      {"BEGIN and COMMIT as statements",
       {{"BEGIN", "open", in_tx}, {insert(4), "open", in_tx}, {"COMMIT", "auto", idle}},
       "4"},
  };
  run_cases(
      id, cases, [&](const std::string& tab) { return cell(tab, "SELECT pg_backend_pid()"); },
      [&](const std::string& pid) {
        return cell(observer, "SELECT state FROM pg_stat_activity WHERE pid = " + pid);
      },
      [&] { return values(observer, t); });
  EXPECT_TRUE(run(observer, "DROP TABLE " + child + ", " + t)["outcomes"][0]["error"].is_null());
}

// A SAVEPOINT outside a transaction opens one, which its RELEASE commits;
// a failed statement inside a transaction keeps it.
TEST_F(TransactionStateServe, SqliteShowsTheTransactionItHolds) {
  const std::string file = (dir_ / "tx.db").string();
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t (k INTEGER PRIMARY KEY)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  core::ConnConfig config;
  config.engine = core::EngineKind::sqlite;
  config.database = file;
  const std::string id = save_connection_id({.name = "SQLite transactions", .config = config});
  ASSERT_FALSE(id.empty());
  // Another connection's BEGIN IMMEDIATE, refused at once while a transaction
  // holds the file for writing.
  const auto view = [&](const std::string&) -> std::string {
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) return "cannot open";
    const int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return rc == SQLITE_OK ? "free" : rc == SQLITE_BUSY ? "held" : "failed";
  };
  const auto rows = [&] {
    sqlite3* db = nullptr;
    std::string out;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) return std::string("cannot open");
    sqlite3_exec(
        db, "SELECT k FROM t ORDER BY k",
        [](void* to, int, char** v, char**) {
          auto& s = *static_cast<std::string*>(to);
          s += (s.empty() ? "" : ",") + std::string(v[0]);
          return 0;
        },
        &out, nullptr);
    sqlite3_close(db);
    return out;
  };
  const std::vector<Case> cases = {
      {"SAVEPOINT, a write, RELEASE",
       {{"SAVEPOINT s", "open", "free"},
        {"INSERT INTO t VALUES (1)", "open", "held"},
        {"RELEASE s", "auto", "free"},
        {"commit", "auto", std::nullopt, "No transaction is open."}},
       "1"},
      {"SAVEPOINT, a write, the window's Commit",
       {{"SAVEPOINT s", "open"},
        {"INSERT INTO t VALUES (2)", "open", "held"},
        {"commit", "auto", "free"}},
       "1,2"},
      {"a failed statement keeps the transaction",
       {{"begin", "open"},
        {"INSERT INTO t VALUES (3)", "open", "held"},
        {"INSERT INTO t VALUES (3)", "open", "held", "UNIQUE"},
        {"rollback", "auto", "free"}},
       "1,2"},
      {"a write left open is rolled back with the tab",
       {{"BEGIN", "open"}, {"INSERT INTO t VALUES (4)", "open", "held"}},
       "1,2"},
  };
  run_cases(
      id, cases, [](const std::string&) { return std::string(); }, view, rows);
}

}  // namespace
}  // namespace zv::testing
