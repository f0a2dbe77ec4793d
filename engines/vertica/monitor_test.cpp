// The monitor's records from sessions, locks and settings rows.

#include "engines/vertica/monitor.h"

#include <gtest/gtest.h>

namespace zv::engines::vertica {
namespace {

// session_id, user, client, transaction_id, statement_id, ms, statement
TextRow session(std::string id, std::optional<std::string> tx, std::optional<std::string> ms,
                std::optional<std::string> statement) {
  // Columns are read by position, so this order must match the one build_snapshot indexes; the
  // statement is index 6, which LimitsFailuresAndLongStatements overwrites directly.
  return {id,
          "dbadmin",
          "10.0.0.1",
          std::move(tx),
          std::string("1"),
          std::move(ms),
          std::move(statement)};
}
// transaction_id, object, mode, scope, granted
TextRow lock(std::string tx, std::optional<std::string> object, bool granted) {
  return {tx, std::move(object), "X", "TRANSACTION", granted ? "t" : "f"};
}

TEST(VerticaMonitor, SessionNumbersAreFnv1aMaskedTo53Bits) {
  // An empty id leaves the FNV-1a offset basis 0xCBF29CE484222325 unchanged; keeping 53 bits turns
  // its top bytes CB F2 into 00 12.
  EXPECT_EQ(session_pid(""), 0x129CE484222325);
  EXPECT_EQ(session_pid("a"),
            static_cast<std::int64_t>(0xaf63dc4c8601ec8cULL & 0x1FFFFFFFFFFFFFULL));
}

TEST(VerticaMonitor, StatesDurationsAndBlockers) {
  const std::vector<TextRow> sessions = {
      session("s-90", std::nullopt, "90000", "SELECT 1"),
      session("s-91", std::nullopt, "91000", "SELECT 2"),
      session("idle-tx", "7", std::nullopt, ""),
      session("holder", "8", "5", "UPDATE a SET n = 1"),
      session("waiter", "9", "5", "UPDATE a SET n = 2"),
      session("idle", std::nullopt, std::nullopt, std::nullopt),
  };
  // Transaction 9 belongs to "waiter" and 8 to "holder"; both name object "a" and only 8's rows
  // are granted, which makes holder the blocker. The repeated row for 8 is deliberate input for
  // the duplicate check below.
  const std::vector<TextRow> locks = {lock("9", "a", false), lock("8", "a", true),
                                      lock("8", "a", true), lock("404", "b", true)};
  const auto snap = build_snapshot(sessions, locks, std::nullopt, 20, 90, "Vertica 24", "db");
  ASSERT_EQ(snap.processes.size(), 6u);
  EXPECT_EQ(snap.processes[2].state, "idle in transaction");
  EXPECT_FALSE(snap.processes[2].active);
  EXPECT_EQ(snap.processes[2].duration_ms, std::nullopt);
  // The empty statement text of "idle-tx" comes back as no query, the same as a null one.
  EXPECT_EQ(snap.processes[2].query, std::nullopt);
  EXPECT_EQ(snap.processes[5].state, "idle");
  EXPECT_EQ(snap.long_running, 1);  // 91 s, not 90 s
  EXPECT_EQ(snap.active_queries, 4);
  // The lock of a transaction no session holds is left out.
  EXPECT_EQ(snap.locks.size(), 3u);
  const auto holder = session_pid("holder");
  // Blockers are not deduplicated: holder's two granted rows give two entries, while the blocked
  // count below still counts the waiting session once.
  EXPECT_EQ(snap.processes[4].blocked_by, (std::vector<std::int64_t>{holder, holder}));
  EXPECT_EQ(snap.processes[4].wait, "Lock: X a");
  EXPECT_EQ(snap.blocked, 1);
  ASSERT_TRUE(snap.connections);
  // Six session rows are expected to give 7 used connections, one more than the rows passed in.
  EXPECT_EQ(snap.connections->used, 7);
  EXPECT_EQ(snap.connections->max, 20);
  EXPECT_TRUE(snap.unavailable.empty());
}

TEST(VerticaMonitor, LimitsFailuresAndLongStatements) {
  std::vector<TextRow> many;
  for (int i = 0; i < 600; ++i)
    many.push_back(session("s" + std::to_string(i), std::nullopt, "1", "x"));
  many[0][6] = "SELECT 'password=hunter2'";
  // 3,998 ASCII bytes, then three-byte characters across byte 4,000.
  many[1][6] = std::string(3998, 'x') + "\xE2\x82\xAC\xE2\x82\xAC";
  const auto snap =
      build_snapshot(many, {}, std::string("permission denied"), std::nullopt, 60, "v", "db");
  // 600 rows are cut to 500, and the active count below is taken from the rows that remain.
  EXPECT_EQ(snap.processes.size(), 500u);
  // Without a session maximum the connections record is absent rather than filled with a zero.
  EXPECT_FALSE(snap.connections);
  EXPECT_EQ(snap.active_queries, 500);
  EXPECT_EQ(snap.unavailable, (std::vector<std::string>{"Locks: permission denied"}));
  EXPECT_EQ(snap.processes[0].query->find("hunter2"), std::string::npos)
      << *snap.processes[0].query;
  // The first euro sign would fill bytes 3,999 to 4,001, so it is dropped whole instead of being
  // split, and an ellipsis marks the cut.
  EXPECT_EQ(snap.processes[1].query, std::string(3998, 'x') + "\xE2\x80\xA6");
}

TEST(VerticaMonitor, SettingsAndLargestTables) {
  EXPECT_EQ(settings_pattern("50%_x"), "%50\\%\\_x%");
  const auto settings = build_settings({{"MaxClientSessions", "50", "General", ""},
                                        {"AWSSecretKey", "abc", std::nullopt, "the key"},
                                        {"LDAPLinkBindPswd", "pw", "", std::nullopt}});
  ASSERT_EQ(settings.size(), 3u);
  EXPECT_EQ(settings[0].value, "50");
  EXPECT_EQ(settings[0].category, "General");
  EXPECT_EQ(settings[0].description, std::nullopt);
  EXPECT_EQ(settings[1].value, "***");
  EXPECT_EQ(settings[2].value, "***");
  // Zero is raised to the lower bound, so the statement still asks for one row.
  EXPECT_TRUE(largest_tables_sql(0).ends_with(" LIMIT 1"));
  EXPECT_TRUE(largest_tables_sql(5000).ends_with(" LIMIT 1000"));
  // The row count is null and must stay unknown, not turn into 0; the one size given serves as
  // both total and table bytes.
  const auto tables = build_largest({{"sales", "orders", "1024", std::nullopt}}, "db");
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(tables[0].object.schema, "sales");
  EXPECT_EQ(tables[0].total_bytes, 1024);
  EXPECT_EQ(tables[0].table_bytes, 1024);
  EXPECT_EQ(tables[0].index_bytes, 0);
  EXPECT_EQ(tables[0].rows, std::nullopt);
}

}  // namespace
}  // namespace zv::engines::vertica
