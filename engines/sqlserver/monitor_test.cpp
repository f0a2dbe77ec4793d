// The monitor's readers, and its statements against the fake TDS peer
// scripted with canned DMV rows.

#include "engines/sqlserver/monitor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "engines/sqlserver/session.h"
#include "engines/sqlserver/test_support.h"
#include "testing/matchers.h"

namespace zv::engines::sqlserver {
namespace {

using core::ErrorKind;
using core::TextRow;
using testing::FakeTdsTest;
using zv::testing::ErrorIs;
namespace ft = zv::testing::fake_tds;

TEST(SqlServerMonitorRows, QueryTextsAreCutAtACharacterBoundary) {
  EXPECT_EQ(cut_query_text(std::string(4000, 'a')), std::string(4000, 'a'));
  EXPECT_EQ(cut_query_text(std::string(5000, 'a')), std::string(4000, 'a') + "…");
  // "é" is two bytes; byte 4000 falls inside the last one.
  const std::string wide = std::string(3999, 'a') + "é" + "tail";
  EXPECT_EQ(cut_query_text(wide), std::string(3999, 'a') + "…");
}

TEST(SqlServerMonitorRows, SessionRows) {
  auto row = [](std::string id, std::optional<std::string> blocker) -> TextRow {
    return {id,   "sa",       "shop",       "host · app", "running",
            "12", "SELECT 1", std::nullopt, blocker,      "1"};
  };
  EXPECT_EQ(process_from_row(row("51", std::nullopt), 51), std::nullopt);
  auto p = process_from_row(row("60", "57"), 51);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->pid, 60);
  EXPECT_EQ(p->blocked_by, (std::vector<std::int64_t>{57}));
  EXPECT_EQ(p->client, "host · app");
  EXPECT_EQ(p->wait, std::nullopt);
  EXPECT_TRUE(p->active);
  EXPECT_TRUE(process_from_row(row("61", std::nullopt), 51)->blocked_by.empty());
}

ft::ResultSet texts(std::size_t n, std::vector<ft::Row> rows) {
  ft::ResultSet rs;
  for (std::size_t i = 0; i < n; ++i)
    rs.columns.push_back(ft::Column::of("", ft::type::nvarchar, 8000));
  rs.rows = std::move(rows);
  return rs;
}

ft::ResultSet ints(std::vector<ft::Row> rows) {
  ft::ResultSet rs;
  for (std::size_t i = 0; i < rows.at(0).size(); ++i)
    rs.columns.push_back(ft::Column::of("", ft::type::intn, 4));
  rs.rows = std::move(rows);
  return rs;
}

class SqlServerMonitor : public FakeTdsTest {
 protected:
  void SetUp() override {
    FakeTdsTest::SetUp();
    auto s = SqlServerSession::open(testing::fake_request(*fake_));
    ASSERT_TRUE(s) << s.error().message;
    session_ = *s;
  }
  // The fake answers on its own thread, which may be reading the scripts
  // (the session's own statements) while the test adds one.
  void script(std::string_view start, ft::Reply reply) {
    {
      std::lock_guard lock(scripts_mu_);
      scripts_.emplace_back(std::string(start), std::move(reply));
    }
    fake_->on_any([this](const ft::Event& e) -> std::optional<ft::Reply> {
      std::lock_guard lock(scripts_mu_);
      for (auto it = scripts_.rbegin(); it != scripts_.rend(); ++it)
        if (e.text.starts_with(it->first)) return it->second;
      return std::nullopt;
    });
  }
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const auto& e : fake_->transcript())
      if ((e.kind == ft::Event::Kind::batch || e.kind == ft::Event::Kind::rpc) &&
          !e.text.starts_with("SET TEXTSIZE"))
        out.push_back(e.text);
    return out;
  }
  std::mutex scripts_mu_;
  std::vector<std::pair<std::string, ft::Reply>> scripts_;  // Guarded by scripts_mu_.
  // Declared after the scripts, so that it goes first: its close still asks
  // the fake, whose answers read them.
  std::shared_ptr<SqlServerSession> session_;
};

TEST_F(SqlServerMonitor, SnapshotOnCannedRows) {
  const std::string own = std::to_string(session_->spid());
  ASSERT_NE(own, "0");
  auto session_row = [](std::string id, std::string ms, std::optional<std::string> blocker,
                        std::string text) -> ft::Row {
    ft::Row r = {id,
                 std::string("app"),
                 std::string("shop"),
                 std::string("host"),
                 std::string("running"),
                 ms,
                 text,
                 std::monostate{},
                 std::monostate{},
                 std::string("1")};
    if (blocker) r[8] = *blocker;
    return r;
  };
  script("SELECT HAS_PERMS_BY_NAME", {ints({{std::int64_t{0}}})});
  script("SELECT TOP 500 s.session_id",
         {texts(10, {session_row(own, "99999", std::nullopt, "SELECT own"),
                     session_row("60", "10000", std::nullopt, "SELECT 1"),
                     session_row("61", "10001", std::string("57"), std::string(5000, 'x'))})});
  script("SELECT (SELECT COUNT(*) FROM sys.dm_exec_sessions",
         {ints({{std::int64_t{7}, std::int64_t{0}, std::int64_t{32767}}})});
  script("SELECT TOP 200 l.request_session_id",
         {ft::ServerError{297, 1, 16, "The user does not have permission to perform this action.",
                          "", 1}});
  auto snap = session_->snapshot(10);
  ASSERT_TRUE(snap) << snap.error().message;
  ASSERT_EQ(snap->processes.size(), 2u);
  EXPECT_EQ(snap->processes[0].pid, 60);
  EXPECT_EQ(snap->processes[1].blocked_by, (std::vector<std::int64_t>{57}));
  EXPECT_EQ(snap->processes[1].query, std::string(4000, 'x') + "…");
  EXPECT_EQ(snap->active_queries, 2);
  EXPECT_EQ(snap->long_running, 1);
  EXPECT_EQ(snap->blocked, 1);
  ASSERT_TRUE(snap->connections);
  EXPECT_EQ(snap->connections->used, 7);
  EXPECT_EQ(snap->connections->max, 32767);
  EXPECT_TRUE(snap->locks.empty());
  ASSERT_EQ(snap->unavailable.size(), 2u);
  EXPECT_EQ(snap->unavailable[0], kNoServerState);
  EXPECT_THAT(snap->unavailable[1], ::testing::StartsWith("Locks: "));
  EXPECT_EQ(snap->version, session_->info().version);

  // A configured limit wins over the server's maximum.
  script("SELECT (SELECT COUNT(*) FROM sys.dm_exec_sessions",
         {ints({{std::int64_t{7}, std::int64_t{200}, std::int64_t{32767}}})});
  script("SELECT HAS_PERMS_BY_NAME", {ints({{std::int64_t{1}}})});
  auto limited = session_->snapshot(10);
  ASSERT_TRUE(limited) << limited.error().message;
  EXPECT_EQ(limited->connections->max, 200);
  EXPECT_EQ(limited->unavailable.size(), 1u);
}

TEST_F(SqlServerMonitor, SettingsLargestTablesAndKill) {
  ft::ResultSet settings =
      texts(4, {{std::string("max degree of parallelism"), std::string("0"),
                 std::string("maximum degree"), std::string("1")},
                {std::string("max_x"), std::string("5"), std::monostate{}, std::string("0")}});
  script("SELECT name, CAST(value_in_use", {settings});
  fake_->clear_transcript();
  auto found = session_->server_settings("max_");
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].category, "Advanced");
  EXPECT_EQ((*found)[1].category, "General");
  EXPECT_EQ((*found)[1].description, std::nullopt);
  const auto rpcs = fake_->events(ft::Event::Kind::rpc);
  ASSERT_EQ(rpcs.size(), 1u);
  EXPECT_EQ(rpcs[0].params.at(1).second, "%max\\_%");

  script("SELECT TOP (CAST(@P1 AS int)) OBJECT_SCHEMA_NAME",
         {texts(6, {{std::string("sales"), std::string("orders"), std::string("24576"),
                     std::string("16384"), std::string("8192"), std::monostate{}}})});
  fake_->clear_transcript();
  auto big = session_->largest_tables("", 10);
  ASSERT_TRUE(big) << big.error().message;
  ASSERT_EQ(big->size(), 1u);
  EXPECT_EQ((*big)[0].object,
            (core::ObjectRef{core::ObjectKind::table, "zv_test", "sales", "orders", {}}));
  EXPECT_EQ((*big)[0].total_bytes, 24576);
  EXPECT_EQ((*big)[0].rows, std::nullopt);
  EXPECT_EQ(fake_->events(ft::Event::Kind::rpc).at(0).params.at(1).second, "10");

  // Refusals send nothing.
  fake_->clear_transcript();
  EXPECT_THAT(
      session_->kill("60", false),
      ErrorIs(ErrorKind::unsupported,
              "SQL Server cannot cancel another session's statement. End the session instead."));
  EXPECT_THAT(session_->kill(std::to_string(session_->spid()), true),
              ErrorIs(ErrorKind::invalid_input,
                      "This is Zorvantis's own query connection; use Cancel in the editor."));
  EXPECT_THAT(session_->kill("000" + std::to_string(session_->spid()), true),
              ErrorIs(ErrorKind::invalid_input,
                      "This is Zorvantis's own query connection; use Cancel in the editor."));
  EXPECT_THAT(session_->kill("60; SHUTDOWN", true),
              ErrorIs(ErrorKind::invalid_input, "Enter the process id as a number."));
  EXPECT_TRUE(sent().empty());
  // Another live connection: its id, written with leading zeros, is sent plain.
  auto other = SqlServerSession::open(testing::fake_request(*fake_));
  ASSERT_TRUE(other) << other.error().message;
  const std::string victim = std::to_string((*other)->spid());
  fake_->clear_transcript();
  auto killed = session_->kill("00" + victim, true);
  ASSERT_TRUE(killed) << killed.error().message;
  EXPECT_EQ(sent(), (std::vector<std::string>{"KILL " + victim}));
}

}  // namespace
}  // namespace zv::engines::sqlserver
