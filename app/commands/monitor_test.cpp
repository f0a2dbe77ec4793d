#include "app/commands/monitor.h"

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/commands/query.h"
#include "app/records/monitor.h"
#include "app/state.h"
#include "testing/fake_session.h"

namespace zv::app {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using nlohmann::json;

core::ServerInfo server(core::EngineKind engine) {
  core::ServerInfo i;
  i.engine = engine;
  i.database = "app";
  return i;
}

// A session whose monitor records what reaches it.
class MonitorSession : public testing::FakeSession, public core::Monitor {
 public:
  MonitorSession() : FakeSession(server(core::EngineKind::postgres)) {}
  core::Monitor* monitor() override { return this; }

  core::Result<core::MonitorSnapshot> snapshot(std::uint32_t secs) override {
    thresholds.push_back(secs);
    core::MonitorSnapshot s;
    s.version = "PostgreSQL 15.4";
    s.processes = rows;
    return s;
  }
  std::vector<core::OwnProcess> own_processes() override { return own; }
  core::Result<std::vector<core::ServerSetting>> server_settings(std::string_view search) override {
    searches.emplace_back(search);
    return std::vector<core::ServerSetting>{};
  }
  core::Result<std::vector<core::LargeTable>> largest_tables(std::string_view database,
                                                             std::uint32_t limit) override {
    tables.emplace_back(std::string(database) + ":" + std::to_string(limit));
    return std::vector<core::LargeTable>{};
  }

  std::vector<core::MonitorProcess> rows;
  std::vector<core::OwnProcess> own;
  std::vector<std::uint32_t> thresholds;
  std::vector<std::string> searches;
  std::vector<std::string> tables;
  std::vector<std::string> kills;

 protected:
  bool valid_process_id(std::string_view) const override { return true; }
  core::Result<bool> kill_process(std::string_view pid, bool terminate) override {
    kills.push_back(std::string(terminate ? "terminate " : "cancel ") + std::string(pid));
    return true;
  }
};

class MonitorCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    session = std::make_shared<MonitorSession>();
    state.insert_session("s1", std::make_shared<SessionEntry>("c1", session, nullptr, 0));
    plain = std::make_shared<testing::FakeSession>(server(core::EngineKind::sqlite));
    state.insert_session("lite", std::make_shared<SessionEntry>("c1", plain, nullptr, 0));
    env.state = &state;
    env.saved_connection = [this](const std::string& id) -> core::Result<store::ConnectionSummary> {
      if (id != saved.id) return core::Error::not_found("This connection no longer exists.");
      return saved;
    };
    saved.id = "c1";
    saved.name = "orders-prod";
    saved.environment = core::Environment::Production;
  }
  Reply call(Reply (*body)(AppState&, const Args&), std::string_view name, const json& args) {
    ArgBody b = ArgBody::from_json_text(args.dump());
    return body(state, Args(name, b));
  }
  Reply kill(const json& args) {
    ArgBody b = ArgBody::from_json_text(args.dump());
    return kill_process_in(env, Args("kill_process", b));
  }
  static json parsed(const Reply& r) { return json::parse(r.json); }

  AppState state{nullptr, nullptr, nullptr};
  QueryEnv env;
  store::ConnectionSummary saved;
  std::shared_ptr<MonitorSession> session;
  std::shared_ptr<testing::FakeSession> plain;
};

TEST_F(MonitorCommands, SnapshotBoundsTheThreshold) {
  const struct {
    json secs;
    std::optional<std::uint32_t> asked;  // none: an argument error
  } cases[] = {
      {0, 1u}, {1, 1u}, {86400, 86400u}, {86401, 86400u}, {4294967295LL, 86400u},
      {-1, std::nullopt}, {1.5, std::nullopt}, {"60", std::nullopt},
  };
  for (const auto& c : cases) {
    session->thresholds.clear();
    Reply r = call(monitor_snapshot_in, "monitor_snapshot", {{"sessionId", "s1"}, {"longRunningSecs", c.secs}});
    if (c.asked) {
      EXPECT_TRUE(r.ok) << r.json;
      EXPECT_THAT(session->thresholds, ElementsAre(*c.asked)) << c.secs;
    } else {
      EXPECT_FALSE(r.ok) << c.secs;
      EXPECT_THAT(r.json, HasSubstr("invalid args `longRunningSecs` for command `monitor_snapshot`"));
      EXPECT_TRUE(session->thresholds.empty());
    }
  }
}

core::MonitorProcess process(std::int64_t pid, std::optional<std::string> application) {
  core::MonitorProcess p;
  p.pid = pid;
  p.application = std::move(application);
  return p;
}

// Each row that is a connection of one of the program's open sessions on the
// same saved connection carries that session's id; the server's application
// name stays, and one the server did not give comes from the session.
TEST_F(MonitorCommands, SnapshotNamesTheOwnSessionOfEachRow) {
  auto second = std::make_shared<MonitorSession>();
  state.insert_session("s2", std::make_shared<SessionEntry>("c1", second, nullptr, 0));
  auto elsewhere = std::make_shared<MonitorSession>();
  state.insert_session("s3", std::make_shared<SessionEntry>("c2", elsewhere, nullptr, 0));
  session->own = {{10, "Zorvantis"}, {11, "Zorvantis (catalog)"}};
  second->own = {{20, "Zorvantis"}, {21, "Zorvantis (edit)"}, {30, "Zorvantis (catalog)"}};
  // Another connection's session is on another server: its pid 40 means nothing here.
  elsewhere->own = {{40, "Zorvantis"}};
  // A pid two sessions claim (one of them stale) is nobody's.
  session->own.push_back({30, "Zorvantis"});
  session->rows = {process(10, "Zorvantis"), process(11, std::nullopt), process(20, "Zorvantis"),
                   process(21, ""), process(30, "Zorvantis"), process(40, "Zorvantis"),
                   process(50, "psql")};

  Reply r = call(monitor_snapshot_in, "monitor_snapshot", {{"sessionId", "s1"}, {"longRunningSecs", 5}});
  ASSERT_TRUE(r.ok) << r.json;
  const json rows = parsed(r)["processes"];
  const struct {
    std::int64_t pid;
    json session_id;
    json application;
  } want[] = {
      {10, "s1", "Zorvantis"}, {11, "s1", "Zorvantis (catalog)"}, {20, "s2", "Zorvantis"},
      {21, "s2", "Zorvantis (edit)"}, {30, nullptr, "Zorvantis"}, {40, nullptr, "Zorvantis"},
      {50, nullptr, "psql"},
  };
  ASSERT_EQ(rows.size(), std::size(want));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i]["pid"], want[i].pid);
    EXPECT_EQ(rows[i]["session_id"], want[i].session_id) << want[i].pid;
    EXPECT_EQ(rows[i]["application"], want[i].application) << want[i].pid;
  }
}

TEST_F(MonitorCommands, SettingsSearchIsTrimmedAndCutByCharacters) {
  // 150 characters, every other one outside ASCII (two bytes each).
  std::string mixed;
  for (int i = 0; i < 75; ++i) mixed += "a\u00e9";
  std::string first100;
  for (int i = 0; i < 50; ++i) first100 += "a\u00e9";
  const struct {
    json search;
    std::string asked;
  } cases[] = {
      {"work_mem", "work_mem"}, {"  \u3000work\t", "work"}, {"   ", ""}, {nullptr, ""},
      {mixed, first100}, {"  " + mixed, first100},
  };
  for (const auto& c : cases) {
    session->searches.clear();
    Reply r = call(server_settings_in, "server_settings", {{"sessionId", "s1"}, {"search", c.search}});
    ASSERT_TRUE(r.ok) << r.json;
    EXPECT_EQ(r.json, "[]");
    EXPECT_THAT(session->searches, ElementsAre(c.asked));
  }
  ASSERT_TRUE(call(server_settings_in, "server_settings", {{"sessionId", "s1"}}).ok);
}

TEST_F(MonitorCommands, LargestTablesPassesTheLimitUnchanged) {
  for (std::uint32_t limit : {0u, 5000u, 3'000'000u}) {
    Reply r = call(largest_tables_in, "largest_tables",
                   {{"sessionId", "s1"}, {"database", ""}, {"limit", limit}});
    ASSERT_TRUE(r.ok) << r.json;
  }
  EXPECT_THAT(session->tables, ElementsAre(":0", ":5000", ":3000000"));
}

TEST_F(MonitorCommands, EnginesWithoutAMonitorRefuseAtOnce) {
  const std::string refusal =
      R"({"kind":"unsupported","code":null,"message":"Monitoring is not available for this engine.",)"
      R"("detail":null,"hint":null,"action":null,"position":null})";
  Reply snap = call(monitor_snapshot_in, "monitor_snapshot", {{"sessionId", "lite"}, {"longRunningSecs", 5}});
  EXPECT_FALSE(snap.ok);
  EXPECT_EQ(snap.json, refusal);
  Reply settings = call(server_settings_in, "server_settings", {{"sessionId", "lite"}});
  EXPECT_THAT(settings.json, HasSubstr(refusal));
  Reply tables = call(largest_tables_in, "largest_tables", {{"sessionId", "lite"}, {"database", "x"}, {"limit", 1}});
  EXPECT_THAT(tables.json, HasSubstr(refusal));

  // kill_process asks first and refuses only once confirmed.
  Reply asked = kill({{"sessionId", "lite"}, {"pid", 17}, {"terminate", false}});
  ASSERT_TRUE(asked.ok) << asked.json;
  EXPECT_EQ(parsed(asked)["status"], "needs_confirmation");
  Reply confirmed = kill({{"sessionId", "lite"}, {"pid", 17}, {"terminate", false},
                          {"confirmation", {{"acknowledged", true}}}});
  EXPECT_FALSE(confirmed.ok);
  EXPECT_THAT(confirmed.json, HasSubstr(refusal));
}

TEST_F(MonitorCommands, KillAsksBeforeTheEngineHearsOfIt) {
  Reply asked = kill({{"sessionId", "s1"}, {"pid", 17}, {"terminate", false}});
  ASSERT_TRUE(asked.ok) << asked.json;
  EXPECT_EQ(parsed(asked),
            json::parse(R"({"status":"needs_confirmation","request":{"title":"Cancel process 17?",)"
                        R"j("reasons":["pid 17 · user unknown, seen through orders-prod (PostgreSQL)",)j"
                        R"("Cancelling stops the running statement; its transaction may roll back."],)"
                        R"("require_typed_name":null,"destructive":false,"connection_name":"orders-prod",)"
                        R"("environment":"Production"}})"));
  EXPECT_TRUE(session->kills.empty());

  Reply done = kill({{"sessionId", "s1"}, {"pid", 17}, {"terminate", false},
                     {"confirmation", {{"acknowledged", true}}}});
  ASSERT_TRUE(done.ok) << done.json;
  EXPECT_EQ(done.json, R"({"status":"done","value":true})");
  EXPECT_THAT(session->kills, ElementsAre("cancel 17"));
}

TEST_F(MonitorCommands, KillNamesWhoseSessionItIs) {
  saved.config.engine = core::EngineKind::mysql;
  const struct {
    json extra;
    std::string target;
  } cases[] = {
      {{{"user", "zv"}, {"application", "reporting-job"}},
       "pid 20234 · user zv · application reporting-job, seen through orders-prod (MySQL)"},
      {{{"user", "zv"}, {"application", ""}},
       "pid 20234 · user zv, seen through orders-prod (MySQL)"},
      {{{"application", "psql"}},
       "pid 20234 · user unknown · application psql, seen through orders-prod (MySQL)"},
  };
  for (const auto& c : cases) {
    json args = {{"sessionId", "s1"}, {"pid", 20234}, {"terminate", true}};
    args.update(c.extra);
    Reply r = kill(args);
    ASSERT_TRUE(r.ok) << r.json;
    EXPECT_EQ(parsed(r)["request"]["reasons"][0], c.target);
  }
}

TEST_F(MonitorCommands, KillNamesTheKindOnlyWhereTheNameLacksIt) {
  saved.config.engine = core::EngineKind::postgres;
  const struct {
    std::string name;
    std::string target;
  } cases[] = {
      {"Shop (PostgreSQL)", "pid 7 · user zv, seen through Shop (PostgreSQL)"},
      {"shop postgresql", "pid 7 · user zv, seen through shop postgresql"},
      {"PostgreSQL", "pid 7 · user zv, seen through PostgreSQL"},
      {"Shop", "pid 7 · user zv, seen through Shop (PostgreSQL)"},
      // Only the kind as a word of its own counts.
      {"MyPostgreSQLs", "pid 7 · user zv, seen through MyPostgreSQLs (PostgreSQL)"},
      {"Shop (Postgre)", "pid 7 · user zv, seen through Shop (Postgre) (PostgreSQL)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    saved.name = c.name;
    Reply r = kill({{"sessionId", "s1"}, {"pid", 7}, {"user", "zv"}, {"terminate", false}});
    ASSERT_TRUE(r.ok) << r.json;
    EXPECT_EQ(parsed(r)["request"]["reasons"][0], c.target);
  }
}

TEST_F(MonitorCommands, TerminatingOnProductionNeedsTheNameTyped) {
  const json ack = {{"acknowledged", true}};
  const json typed = {{"acknowledged", true}, {"typed_name", "orders-prod"}};
  const json wrong = {{"acknowledged", true}, {"typed_name", "orders"}};
  const struct {
    core::Environment environment;
    bool terminate;
    json confirmation;
    std::string status;  // empty: refused with invalid_input
  } cases[] = {
      {core::Environment::Production, true, nullptr, "needs_confirmation"},
      {core::Environment::Production, true, {{"acknowledged", false}}, "needs_confirmation"},
      {core::Environment::Production, true, ack, ""},
      {core::Environment::Production, true, wrong, ""},
      {core::Environment::Production, true, typed, "done"},
      {core::Environment::Production, false, ack, "done"},
      {core::Environment::Staging, true, ack, "done"},
  };
  for (const auto& c : cases) {
    saved.environment = c.environment;
    session->kills.clear();
    Reply r = kill({{"sessionId", "s1"}, {"pid", -2147483648LL}, {"user", "app"}, {"terminate", c.terminate},
                    {"confirmation", c.confirmation}});
    if (c.status.empty()) {
      EXPECT_FALSE(r.ok);
      EXPECT_THAT(r.json, HasSubstr("Type orders-prod exactly to confirm."));
      EXPECT_TRUE(session->kills.empty());
      continue;
    }
    ASSERT_TRUE(r.ok) << r.json;
    const json answer = parsed(r);
    EXPECT_EQ(answer["status"], c.status) << c.confirmation;
    if (c.status == "done") {
      EXPECT_THAT(session->kills, ElementsAre((c.terminate ? "terminate " : "cancel ") + std::string("-2147483648")));
    } else {
      const json& request = answer["request"];
      EXPECT_EQ(request["title"], "Terminate process -2147483648?");
      EXPECT_EQ(request["reasons"],
                json::array({"pid -2147483648 · user app, seen through orders-prod (PostgreSQL)",
                                                 "Terminating ends the session; its open transaction is rolled back."}));
      EXPECT_EQ(request["require_typed_name"], "orders-prod");
      EXPECT_EQ(request["destructive"], true);
    }
  }
}

TEST_F(MonitorCommands, KillReadsItsArgumentsFirst) {
  for (const json& pid : {json(1.5), json("17"), json(nullptr)}) {
    Reply r = kill({{"sessionId", "s1"}, {"pid", pid}, {"terminate", true}});
    EXPECT_FALSE(r.ok);
    EXPECT_THAT(r.json, HasSubstr("`pid` for command `kill_process`")) << pid;
  }
  // The saved connection is gone: no question is asked.
  saved.id = "other";
  Reply r = kill({{"sessionId", "s1"}, {"pid", 17}, {"terminate", true}});
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.json, HasSubstr("This connection no longer exists."));
}

TEST(MonitorRecords, SnapshotWritesEveryMemberInOrder) {
  core::MonitorSnapshot s;
  s.version = "PostgreSQL 15.4";
  s.connections = core::ConnectionUsage{3, 100};
  s.active_queries = 1;
  s.long_running = 0;
  s.blocked = 1;
  s.replication = core::Replication{"primary", std::numeric_limits<double>::quiet_NaN(), 0, std::nullopt};
  core::MonitorProcess p;
  p.pid = 42;
  p.application = "reporting-job";
  p.session_id = "s9";
  p.state = "active";
  p.duration_ms = 1500;
  p.blocked_by = {7, 7};
  p.active = true;
  s.processes = {p, core::MonitorProcess{}};
  s.locks = {core::LockInfo{42, "relation", "AccessShareLock", false, "public.t"}};
  s.unavailable = {"Locks: boom"};
  EXPECT_EQ(monitor_snapshot_to_json(s),
            R"({"version":"PostgreSQL 15.4","connections":{"used":3,"max":100},"active_queries":1,)"
            R"("long_running":0,"blocked":1,"replication":{"role":"primary","lag_secs":null,"replicas":0,)"
            R"("state":null},"processes":[{"pid":42,"user":null,"database":null,"client":null,)"
            R"("application":"reporting-job","session_id":"s9","state":"active","duration_ms":1500,"query":null,"wait":null,"blocked_by":[7,7],"active":true},)"
            R"({"pid":0,"user":null,"database":null,"client":null,"application":null,"session_id":null,"state":null,)"
            R"("duration_ms":null,"query":null,)"
            R"("wait":null,"blocked_by":[],"active":false}],"locks":[{"pid":42,"lock_type":"relation",)"
            R"("mode":"AccessShareLock","granted":false,"object":"public.t"}],"unavailable":["Locks: boom"]})");
  EXPECT_EQ(monitor_snapshot_to_json(core::MonitorSnapshot{}),
            R"({"version":"","connections":null,"active_queries":null,"long_running":null,"blocked":null,)"
            R"("replication":null,"processes":[],"locks":[],"unavailable":[]})");
}

TEST(MonitorRecords, TablesAndSettings) {
  core::LargeTable t;
  t.object = core::ObjectRef{core::ObjectKind::materialized_view, "app", "public", "mv", std::nullopt};
  t.total_bytes = 3145728;
  t.table_bytes = 3145728;
  EXPECT_EQ(largest_tables_to_json(std::vector{t}),
            R"([{"object":{"kind":"materialized_view","database":"app","schema":"public","name":"mv"},)"
            R"("total_bytes":3145728,"table_bytes":3145728,"index_bytes":0,"rows":null}])");
  core::ServerSetting setting{"work_mem", "4096", "kB", std::nullopt, "Sets memory."};
  EXPECT_EQ(server_settings_to_json(std::vector{setting}),
            R"([{"name":"work_mem","value":"4096","unit":"kB","category":null,"description":"Sets memory."}])");
}

}  // namespace
}  // namespace zv::app
