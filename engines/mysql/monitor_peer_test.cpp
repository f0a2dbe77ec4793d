// The monitor against the MariaDB peer: a row lock and its waiter, a limited
// account, replication of a lone server, settings, tables and kill.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "engines/mysql/test_support.h"
#include "testing/matchers.h"

namespace zv::engines::mysql::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

class MysqlMonitorPeer : public MariaDbTest {};

// Needs three sessions: one holds a row lock in an open transaction, one blocks on it, and one
// watches from outside. The snapshot must link the two by their connection ids.
TEST_F(MysqlMonitorPeer, AWaitingSessionNamesItsHolder) {
  auto holder = open();
  auto waiter = open();
  auto watcher = open();
  ASSERT_TRUE(holder && waiter && watcher);
  run(*holder, "DROP TABLE IF EXISTS zv_test_mon");
  run(*holder, "CREATE TABLE zv_test_mon (id INT PRIMARY KEY, v INT) ENGINE=InnoDB");
  run(*holder, "INSERT INTO zv_test_mon VALUES (1, 0)");
  run(*holder, "START TRANSACTION");
  run(*holder, "UPDATE zv_test_mon SET v = 1 WHERE id = 1");
  // This statement blocks until the holder lets go, so it runs on its own thread while the test
  // goes on to poll.
  auto waiting = std::async(std::launch::async, [&] {
    return waiter->execute("UPDATE zv_test_mon SET v = 2 WHERE id = 1", {}, 10, 30);
  });
  const std::int64_t holder_id = holder->connection_id();
  const std::int64_t waiter_id = waiter->connection_id();
  std::optional<core::MonitorSnapshot> seen;
  // The waiter may not have reached the lock yet, so the snapshot is repeated until it shows a
  // blocker, with up to 50 pauses of 100 ms, about five seconds of waiting.
  for (int i = 0; i < 50 && !seen; ++i) {
    auto s = watcher->monitor()->snapshot(10);
    ASSERT_TRUE(s) << s.error().message;
    for (const auto& p : s->processes) {
      if (p.pid == waiter_id && !p.blocked_by.empty()) seen = *s;
    }
    if (!seen) std::this_thread::sleep_for(100ms);
  }
  // The rollback must come before get(), since the waiter's update can finish only once the row is
  // released. Whether anything was seen is asserted after both, so the waiter has ended by then.
  run(*holder, "ROLLBACK");
  ASSERT_TRUE(waiting.get());
  ASSERT_TRUE(seen);
  for (const auto& p : seen->processes) {
    if (p.pid == waiter_id) {
      EXPECT_THAT(p.blocked_by, ElementsAre(holder_id));
    }
  }
  // Only a lower bound, because other sessions on the same server may be blocked too.
  EXPECT_GE(seen->blocked.value_or(0), 1);
  bool waiting_lock = false;
  for (const auto& l : seen->locks)
    waiting_lock = waiting_lock || (l.pid == waiter_id && !l.granted);
  EXPECT_TRUE(waiting_lock);
  // The streamed message is evaluated only when the expectation fails, so front() is not called on
  // an empty list.
  EXPECT_TRUE(seen->unavailable.empty()) << seen->unavailable.front();
  ASSERT_TRUE(seen->replication);
  // A server with no replicas and no source of its own still reports itself as primary, with a
  // count of 0.
  EXPECT_EQ(seen->replication->role, "primary");
  EXPECT_EQ(seen->replication->replicas, 0);
  ASSERT_TRUE(seen->connections);
  // The three sessions opened above are the least that can be connected.
  EXPECT_GE(seen->connections->used, 3);
  run(*holder, "DROP TABLE zv_test_mon");
}

TEST_F(MysqlMonitorPeer, TheProgramsOwnConnectionsAreNamedAndOthersAreNot) {
  auto mine = open();
  auto other = open();
  ASSERT_TRUE(mine && other);
  // One statement through the editor and one catalog read, so both kinds of connection exist.
  run(*mine, "SELECT 1");
  ASSERT_TRUE(mine->list_children(std::nullopt));
  auto s = mine->monitor()->snapshot(10);
  ASSERT_TRUE(s) << s.error().message;
  // An unset value means that the process was not listed at all, while "(none)" means that it was
  // listed without an application name. The comparisons below tell the two apart.
  std::optional<std::string> editor;
  std::optional<std::string> others;
  for (const auto& p : s->processes) {
    if (p.pid == static_cast<std::int64_t>(mine->connection_id()))
      editor = p.application.value_or("(none)");
    if (p.pid == static_cast<std::int64_t>(other->connection_id()))
      others = p.application.value_or("(none)");
  }
  EXPECT_EQ(editor, "Zorvantis");
  // Another session's connections are not this one's to claim.
  EXPECT_EQ(others, "(none)");
}

// Creates an account that can read one database but lacks PROCESS, then checks that the list holds
// that account's sessions alone and that the note says why.
TEST_F(MysqlMonitorPeer, ALimitedAccountSeesItsOwnSessionsWithANote) {
  std::random_device rd;
  // The random suffix keeps the account apart from those of other runs against the same server.
  const std::string user = fmt::format("zv_test_mon_{:08x}", rd());
  const std::string password = fmt::format("{:08x}{:08x}", rd(), rd());
  ASSERT_EQ(raw_script(*peer_, "",
                       fmt::format("CREATE USER '{0}'@'%' IDENTIFIED BY '{1}';\n"
                                   "GRANT SELECT ON {2}.* TO '{0}'@'%';\n",
                                   user, password, peer_->database)),
            "");
  core::ConnectionRequest r =
      with_profile(peer_request(*peer_), [&](core::ConnConfig& c) { c.username = user; });
  r.password = password;
  auto limited = open(r);
  ASSERT_TRUE(limited);
  auto s = limited->monitor()->snapshot(10);
  ASSERT_TRUE(s) << s.error().message;
  ASSERT_FALSE(s->unavailable.empty());
  EXPECT_EQ(s->unavailable.front(), "Other users' sessions need the PROCESS privilege.");
  // The process list omits the connection that queries it, so an entry here is another connection
  // of the same account.
  ASSERT_FALSE(s->processes.empty());
  for (const auto& p : s->processes) EXPECT_EQ(p.user, user);
  (void)limited->close();
  raw_script(*peer_, "", fmt::format("DROP USER '{}'@'%';\n", user));
}

TEST_F(MysqlMonitorPeer, SettingsTablesAndKill) {
  auto s = open();
  ASSERT_TRUE(s);
  // Upper case on purpose: the search must find the lower-case names regardless of case.
  auto settings = s->monitor()->server_settings("MAX_CONN");
  ASSERT_TRUE(settings) << settings.error().message;
  std::vector<std::string> names;
  for (const auto& v : *settings) names.push_back(v.name);
  EXPECT_THAT(names, Contains("max_connect_errors"));
  EXPECT_THAT(names, Contains("max_connections"));
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // The names part after "max_connect", where "_" (0x5F) meets "i" (0x69). Byte order puts the
  // underscore first, whereas the server's collation would not.
  EXPECT_LT(std::find(names.begin(), names.end(), "max_connect_errors"),
            std::find(names.begin(), names.end(), "max_connections"));
  // The underscore matches itself only.
  auto literal = s->monitor()->server_settings("max_conn_");
  ASSERT_TRUE(literal) << literal.error().message;
  EXPECT_TRUE(literal->empty());

  // A limit of 0 is raised to 1, so exactly one table comes back.
  auto one = s->monitor()->largest_tables("mysql", 0);
  ASSERT_TRUE(one) << one.error().message;
  EXPECT_EQ(one->size(), 1u);
  // A limit of 5000 is lowered to 1000; the schema may hold fewer tables, hence the upper bound.
  auto many = s->monitor()->largest_tables("mysql", 5000);
  ASSERT_TRUE(many) << many.error().message;
  EXPECT_GT(many->size(), 1u);
  EXPECT_LE(many->size(), 1000u);
  EXPECT_EQ((*many)[0].object.database, "mysql");

  auto gone = s->monitor()->kill("99999999", false);
  ASSERT_TRUE(gone) << gone.error().message;
  // Killing an id that the server does not know is a successful call that answers false, not an
  // error.
  EXPECT_FALSE(*gone);
  auto victim = open();
  ASSERT_TRUE(victim);
  auto killed = s->monitor()->kill(std::to_string(victim->connection_id()), true);
  ASSERT_TRUE(killed) << killed.error().message;
  EXPECT_TRUE(*killed);
  // The terminated session must fail its next statement, which shows that the kill reached the
  // connection and that the session did not quietly reconnect.
  EXPECT_FALSE(victim->execute("SELECT 1", {}, 10, 0));
}

}  // namespace
}  // namespace zv::engines::mysql::testing
