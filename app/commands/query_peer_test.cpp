// The query commands against a real PostgreSQL server.

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/args.h"
#include "app/commands/monitor.h"
#include "app/commands/pg_peer_fixture.h"
#include "app/commands/query.h"
#include "app/state.h"

namespace zv::app {
namespace {

using nlohmann::json;

// Drives the command bodies in-process against one live session, "pg", and judges them by the JSON
// they answer. The fixture's seed() wires an environment whose settings come from a member, so a
// test steers the next command by changing that member first. Each command then goes through
// call(), which builds the arguments, invokes the body on that environment and parses its reply;
// run() is the short form for run_sql. Tests depend on the order of their calls, because
// transactions, temporary tables and open results live on in the session from one call to the
// next.
class PgQueryCommands : public PgPeerFixture {
 protected:
  PgQueryCommands() : PgPeerFixture("zv_query_", "/tmp/zv-pg-query-XXXXXX") {}

  void seed() override {
    state.add_adapter(adapter);
    settings.timeout_secs = 60;
    env.state = &state;
    env.saved_connection = saved_lookup();
    // Read anew at each call, so a test's change to the member holds from the next command on.
    env.settings = [this]() -> core::Result<Settings> { return settings; };
    // History tasks run inline on the calling thread, and the write below drops the entries and
    // reports success.
    env.history.spawn = [](std::function<void()> task) { task(); };
    env.history.write = [](std::vector<store::HistoryEntry>, std::uint32_t, std::uint32_t) {
      return core::ok();
    };
  }

  json call(Reply (*body)(QueryEnv&, const Args&), std::string_view name, const json& args) {
    ArgBody b = ArgBody::from_json_text(args.dump());
    Args a(name, b);
    Reply r = body(env, a);
    json out = json::parse(r.json);
    // Set only on failure, where the reply is an object; a success may be a bare string, as
    // transaction answers "auto".
    if (!r.ok) out["failed"] = true;
    return out;
  }
  // Runs `sql` through the run_sql command; it hides the fixture's run, which
  // goes to the session directly.
  json run(const std::string& sql, json confirmation = nullptr) {
    return call(run_sql_in, "run_sql", {{"sessionId", "pg"}, {"sql", sql}, {"confirmation", confirmation}});
  }
  // Reads the state kept on the session entry, to hold against the one a command answered.
  std::string tx() { return std::string(tx_state_name(entry->tx_state())); }

  Settings settings;
  QueryEnv env;
};

// The backend of `pid` is still listed by the server.
bool backend_listed(core::Session& s, std::int64_t pid) {
  auto r = s.execute(fmt::format("SELECT count(*) FROM pg_stat_activity WHERE pid = {}", pid), {}, 10, 10);
  // count(*) answers one row even when nothing matches, so its text decides, not the number of
  // rows.
  return r && !r->rows.empty() && r->rows[0][0].to_text() != "0";
}

TEST_F(PgQueryCommands, AConfirmedTerminateEndsTheOtherBackend) {
  // The victim is a second connection, so the "pg" session survives to look for it.
  auto other = adapter->connect(request);
  ASSERT_TRUE(other) << other.error().message;
  auto own = (*other)->execute("SELECT pg_backend_pid()", {}, 10, 10);
  ASSERT_TRUE(own) << own.error().message;
  const std::int64_t pid = std::stoll(*own->rows.at(0).at(0).to_text());

  auto kill = [&](json args) {
    ArgBody b = ArgBody::from_json_text(args.dump());
    Reply r = kill_process_in(env, Args("kill_process", b));
    return json::parse(r.json);
  };
  const json asked = kill({{"sessionId", "pg"}, {"pid", pid}, {"terminate", true}});
  EXPECT_EQ(asked["status"], "needs_confirmation") << asked.dump();
  EXPECT_TRUE(backend_listed(*entry->session(), pid));

  const json done = kill({{"sessionId", "pg"}, {"pid", pid}, {"terminate", true},
                          {"confirmation", {{"acknowledged", true}}}});
  EXPECT_EQ(done, json::parse(R"({"status":"done","value":true})")) << done.dump();
  // The server ends the backend on its own time after answering.
  bool gone = false;
  // Up to 200 looks with 50 ms between them: about ten seconds before the test gives up.
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = !backend_listed(*entry->session(), pid);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone);
  (void)(*other)->close();
}

TEST_F(PgQueryCommands, TransactionStateFollowsTheServer) {
  settings.manual_commit = true;
  EXPECT_EQ(run("select 1")["value"]["tx"], "open");
  // Switching manual commit off leaves the open transaction alone, so the savepoint has one to
  // live in.
  settings.manual_commit = false;
  EXPECT_EQ(run("savepoint s")["value"]["tx"], "open");
  json failed = run("select 1/0")["value"];
  EXPECT_EQ(failed["outcomes"][0]["error"]["kind"], "syntax");
  EXPECT_EQ(failed["tx"], "failed");
  // Returning to the savepoint revives the failed transaction instead of ending it; only the
  // rollback below brings back autocommit.
  EXPECT_EQ(run("rollback to savepoint s")["value"]["tx"], "open");
  json rolled = call(transaction_in, "transaction", {{"sessionId", "pg"}, {"action", "rollback"}});
  EXPECT_EQ(rolled, "auto");
  EXPECT_EQ(tx(), "auto");
}

TEST_F(PgQueryCommands, ProductionDeleteRunsOnlyAfterTheTypedName) {
  saved.environment = core::Environment::Production;
  // Even with this setting off, a DELETE without WHERE on a production connection asks for the
  // typed name, while the CREATE and INSERT run unasked.
  settings.confirm_production_writes = false;
  ASSERT_EQ(run("create temp table t (a int); insert into t values (1), (2)")["status"], "done");

  json ask = run("delete from t");
  EXPECT_EQ(ask["status"], "needs_confirmation");
  EXPECT_EQ(ask["request"]["require_typed_name"], "Sales DB");
  // Both rows are still there, so asking ran nothing.
  EXPECT_EQ(run("select count(*)::text from t")["value"]["outcomes"][0]["result"]["rows"][0][0]["value"], "2");

  json done = run("delete from t", {{"acknowledged", true}, {"typed_name", "Sales DB"}});
  EXPECT_EQ(done["status"], "done");
  EXPECT_EQ(done["value"]["outcomes"][0]["result"]["affected"], 2);
}

TEST_F(PgQueryCommands, ANewerStatementClosesTheOpenResult) {
  settings.row_limit = 10;
  json first = run("select generate_series(1, 100)")["value"];
  EXPECT_TRUE(first["outcomes"][0]["can_fetch_more"]);
  json page = call(fetch_more_in, "fetch_more", {{"sessionId", "pg"}, {"limit", 10}});
  EXPECT_EQ(page["rows"].size(), 10u);
  // Of 100 rows, 10 came with the run and 10 with the page. With 80 left, the refusal below comes
  // from the newer statement, not from an exhausted result.
  run("select 1");
  json closed = call(fetch_more_in, "fetch_more", {{"sessionId", "pg"}, {"limit", 10}});
  EXPECT_TRUE(closed.contains("failed"));
  EXPECT_EQ(closed["message"], "No more rows: the result was closed by a newer query.");
}

TEST_F(PgQueryCommands, CancelStopsARunningStatement) {
  // The run blocks in its own thread while this one sends cancels, which works because
  // cancel_query does not wait for the run lock.
  auto running = std::async(std::launch::async, [&] { return run("select pg_sleep(30)"); });
  // The cancel may come before the statement reaches the server; ask again
  // until the run has ended.
  while (running.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    json sent = call(cancel_query_in, "cancel_query", {{"sessionId", "pg"}});
    ASSERT_FALSE(sent.contains("failed")) << sent.dump();
  }
  // A cancelled statement is still an answered run: its error sits in the single outcome, not in a
  // failed reply.
  json v = running.get()["value"];
  ASSERT_EQ(v["outcomes"].size(), 1u);
  EXPECT_EQ(v["outcomes"][0]["error"]["kind"], "cancelled");
}

}  // namespace
}  // namespace zv::app
