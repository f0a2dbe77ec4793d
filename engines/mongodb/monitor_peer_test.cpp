// The server monitor on the fake MongoDB peer (in process): replies of
// serverStatus and $currentOp shaped after the MongoDB manual's examples, and
// the commands kill sends. Replica-set state is read from pure replies in
// monitor_test.cpp: the fake answers hello itself.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "engines/mongodb/monitor.h"
#include "engines/mongodb/peer_fixture.h"
#include "testing/fake_mongo/fake_mongo.h"
#include "testing/matchers.h"

namespace zv::engines::mongodb {
namespace {

using core::ErrorKind;
using testing::shell_of;
using zv::testing::ErrorIs;
using zv::testing::IsOk;
namespace fm = zv::testing::fake_mongo;

// Searches the printed shell text of the pipeline, so it relies on the printer writing exactly one
// space after the colon. A request without a pipeline prints as "(absent)" and counts as false.
bool all_users(const fm::Request& r) {
  return shell_of(r, "pipeline").find("allUsers: true") != std::string::npos;
}

class MongoMonitorPeer : public testing::FakeMongoFixture {
 protected:
  // Runs in SetUp, before a test opens its session, so the connection counts are scripted for each
  // test here.
  void script_fake() override {
    fake_->on("serverStatus", [](const fm::Request&) {
      return fm::Action::reply_json(R"({"connections": {"current": 5, "available": 95}})");
    });
  }

  // The fixture holds the session in `session_`, which keeps it open after this returns. Opening
  // also clears the recorded requests, so the request counts in the tests leave out those of
  // connecting.
  core::Monitor& open() { return *open_session().monitor(); }

  // The built-in $currentOp lists held operations; these tests script it.
  void operations(bool refuse_all_users) {
    // Answers aggregates on any database alike and builds the two rows anew for each request, so a
    // kill that lists the operations again finds the same opids as the snapshot before it.
    fake_->on("aggregate", [refuse_all_users](const fm::Request& r) {
      // Only the request for all users' operations gets error 13; a second, narrower request still
      // gets both rows.
      if (refuse_all_users && all_users(r)) {
        return fm::Action::error(13, "Unauthorized", "not authorized on admin to execute command");
      }
      std::vector<fm::Bson> v;
      // The busy row: a text opid, 9,000,000 microseconds (9 s) of running time and a lock wait,
      // so it alone feeds the active, long-running and blocked counts.
      v.push_back(fm::from_json(
          R"({"opid": "shardA:77", "active": true, "microsecs_running": 9000000, "ns": "app.orders", "command": {"find": "orders"}, "waitingForLock": true})"));
      // The idle row has an integer opid and no running time: it must be listed without raising
      // any of the three counts.
      v.push_back(fm::from_json(R"({"opid": 12, "active": false, "ns": "app"})"));
      return fm::Action::cursor(std::move(v));
    });
  }
};

TEST_F(MongoMonitorPeer, SnapshotCountsAndNotes) {
  operations(false);
  core::Monitor& m = open();
  // The threshold of 5 s lies below the 9 s of the busy row, hence one long-running operation.
  auto s = m.snapshot(5);
  ASSERT_THAT(s, IsOk());
  const core::MonitorSnapshot& snap = s.value();
  EXPECT_EQ(snap.version, "MongoDB 7.0.0-fake");
  ASSERT_TRUE(snap.connections.has_value());
  // The maximum is derived: 5 current plus 95 available connections.
  EXPECT_EQ(snap.connections->max, 100);
  ASSERT_EQ(snap.processes.size(), 2u);
  EXPECT_EQ(snap.active_queries, std::optional<std::int64_t>(1));
  EXPECT_EQ(snap.long_running, std::optional<std::int64_t>(1));
  EXPECT_EQ(snap.blocked, std::optional<std::int64_t>(1));
  // The fake answers hello as a standalone server.
  EXPECT_FALSE(snap.replication.has_value());
  // Without a `setName` in the hello reply there is no set to ask about, so the status command
  // must not be sent at all.
  EXPECT_TRUE(fake_->requests("replSetGetStatus").empty());
  EXPECT_EQ(snap.unavailable,
            std::vector<std::string>{
                "MongoDB locks are shown per operation (waiting for lock), not as a lock list."});
  const auto ops = fake_->requests("aggregate");
  // One aggregate shows that no second, narrower listing follows when the first is allowed.
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(shell_of(ops[0], "comment"), "'zorvantis-monitor'");
}

TEST_F(MongoMonitorPeer, OwnOperationsWithoutTheInprogPrivilege) {
  operations(true);
  core::Monitor& m = open();
  // 60 s is above the 9 s of the busy row, so the long-running count below is 0, yet present
  // rather than empty.
  auto s = m.snapshot(60);
  ASSERT_THAT(s, IsOk());
  EXPECT_EQ(s.value().processes.size(), 2u);
  EXPECT_FALSE(s.value().replication.has_value());
  // Vectors compare in order, so the privilege note has to come before the note on locks.
  EXPECT_EQ(s.value().unavailable,
            (std::vector<std::string>{
                "Only this user's operations are shown (the account lacks the inprog privilege).",
                "MongoDB locks are shown per operation (waiting for lock), not as a lock list."}));
  EXPECT_EQ(s.value().long_running, std::optional<std::int64_t>(0));
}

TEST_F(MongoMonitorPeer, KillSendsTheListedOpid) {
  operations(false);
  core::Monitor& m = open();
  auto s = m.snapshot(5);
  ASSERT_THAT(s, IsOk());
  // Row 0 has the text opid, so this pid is a hash from which the opid cannot be computed back;
  // the kill has to find it in the listing.
  const std::int64_t pid = s.value().processes[0].pid;
  ASSERT_THAT(m.kill(std::to_string(pid), false), IsOk());
  const auto kills = fake_->requests("killOp");
  ASSERT_EQ(kills.size(), 1u);
  // The quotes show that the opid went out as a string, not as the hashed number the caller passed
  // in.
  EXPECT_EQ(shell_of(kills[0], "op"), "'shardA:77'");
  EXPECT_EQ(kills[0].database, "admin");

  // 999 is the pid of neither row. The count of killOp requests stays at 1 afterwards, so nothing
  // is sent for an unmatched pid.
  EXPECT_THAT(m.kill("999", false),
              ErrorIs(ErrorKind::not_found, "The operation has already finished."));
  EXPECT_EQ(fake_->requests("killOp").size(), 1u);
}

TEST_F(MongoMonitorPeer, SettingsAndLargestCollections) {
  fake_->on("getParameter", [](const fm::Request&) {
    return fm::Action::reply_json(
        R"({"authenticationMechanisms": ["SCRAM-SHA-256"], "cursorTimeoutMillis": {"$numberLong": "600000"}, "logLevel": 0, "operationTime": {"$timestamp": {"t": 1, "i": 1}}})");
  });
  fake_->on("listCollections", [](const fm::Request&) {
    std::vector<fm::Bson> v;
    v.push_back(fm::from_json(R"({"name": "small", "type": "collection", "options": {}})"));
    v.push_back(fm::from_json(R"({"name": "big", "type": "collection", "options": {}})"));
    v.push_back(fm::from_json(R"({"name": "v", "type": "view", "options": {"viewOn": "big"}})"));
    v.push_back(fm::from_json(R"({"name": "secret", "type": "collection", "options": {}})"));
    return fm::Action::cursor(std::move(v));
  });
  fake_->on("aggregate", [](const fm::Request& r) {
    const std::string name = shell_of(r, "aggregate");
    // A collection whose statistics are refused is left out of the list; it must not fail the
    // whole call. Names compare with their quotes because shell_of prints strings as shell
    // literals.
    if (name == "'secret'") return fm::Action::error(13, "Unauthorized", "no");
    std::vector<fm::Bson> v;
    v.push_back(fm::from_json(
        name == "'big'"
            ? R"({"storageStats": {"storageSize": 8192, "totalIndexSize": 4096, "count": 10}})"
            : R"({"storageStats": {"storageSize": 100}})"));
    // The view "v" would get the same 100-byte answer if it were measured, so a result of two rows
    // also shows that views are skipped.
    return fm::Action::cursor(std::move(v));
  });
  core::Monitor& m = open();
  // The search ignores case: "MILLIS" finds cursorTimeoutMillis.
  auto settings = m.server_settings("MILLIS");
  ASSERT_THAT(settings, IsOk());
  ASSERT_EQ(settings.value().size(), 1u);
  EXPECT_EQ(settings.value()[0].name, "cursorTimeoutMillis");
  EXPECT_EQ(settings.value()[0].value, "Long('600000')");
  auto all = m.server_settings("");
  ASSERT_THAT(all, IsOk());
  EXPECT_EQ(all.value().size(), 3u);  // no ok, no operationTime

  // An empty database name falls back to the session's own, "app".
  auto largest = m.largest_tables("", 10);
  ASSERT_THAT(largest, IsOk());
  ASSERT_EQ(largest.value().size(), 2u);
  EXPECT_EQ(largest.value()[0].object.name, "big");
  EXPECT_EQ(largest.value()[0].object.database, "app");
  // Data and indexes together: 8192 + 4096 = 12288. "small" reports no index size or count and is
  // still listed, with its row count empty.
  EXPECT_EQ(largest.value()[0].total_bytes, 12288);
  EXPECT_EQ(largest.value()[0].rows, std::optional<std::int64_t>(10));
  EXPECT_EQ(largest.value()[1].object.name, "small");
  EXPECT_FALSE(largest.value()[1].rows.has_value());
  // A limit of 0 is raised to 1 and gives one row, neither an empty list nor an unlimited one.
  auto one = m.largest_tables("app", 0);
  ASSERT_THAT(one, IsOk());
  EXPECT_EQ(one.value().size(), 1u);
}

}  // namespace
}  // namespace zv::engines::mongodb
