// Black-box: read-only and Production profiles through the real binary, on
// the PostgreSQL and Redis peers and on SQLite. Names defined with a column
// list are reads however they are spelt, while real calls of writing
// functions stay refused; an EVAL_RO script that reaches past reading is
// refused before it runs, judged by the server's slow log and log file.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"
#include "testing/peers.h"
#include "testing/serve_fixture.h"
#include "testing/skip.h"

namespace zv::testing {
namespace {

std::string quoted(std::string_view s) {
  std::string out;
  core::json::Writer w(out);
  w.string(s);
  return out;
}

class ReadOnlyServe : public ServeFixture {
 protected:
  void SetUp() override {}

  // `confirmed`: the destructive-statement prompt is answered yes up front.
  ServeAnswer run_sql(const std::string& sid, std::string_view sql, bool confirmed = false) const {
    const std::string confirmation = confirmed ? R"(,"confirmation":{"acknowledged":true})" : "";
    return ipc("run_sql",
               R"({"sessionId":")" + sid + R"(","sql":)" + quoted(sql) + confirmation + "}");
  }

  // The one statement's error of a run that went through, or the whole
  // answer when the run itself was refused or asked for a confirmation.
  static std::string outcome_fault(const ServeAnswer& a) {
    const core::json::Value* status = a.value.is_object() ? a.value.find("status") : nullptr;
    if (a.status != 200u || !status || status->as_string() != "done") return a.body.substr(0, 400);
    const auto& outcomes = a.value.find("value")->find("outcomes")->items();
    if (outcomes.size() != 1) return a.body.substr(0, 400);
    const core::json::Value* error = outcomes[0].find("error");
    return error && !error->is_null() ? a.body.substr(0, 400) : "";
  }

  // Every text and number held in the cells of the run's one result, as text.
  static std::vector<std::string> result_texts(const ServeAnswer& a) {
    std::vector<std::string> out;
    const core::json::Value* value = a.value.is_object() ? a.value.find("value") : nullptr;
    const core::json::Value* outcomes = value ? value->find("outcomes") : nullptr;
    if (!outcomes || outcomes->items().empty()) return out;
    const core::json::Value* result = outcomes->items()[0].find("result");
    const core::json::Value* rows = result ? result->find("rows") : nullptr;
    if (!rows) return out;
    std::vector<const core::json::Value*> todo{rows};
    while (!todo.empty()) {
      const core::json::Value* v = todo.back();
      todo.pop_back();
      if (v->is_string()) out.push_back(v->as_string());
      if (v->is_integer()) out.push_back(std::to_string(v->as_int64()));
      for (const core::json::Value& item : v->items()) todo.push_back(&item);
      // A cell is {"kind", "value"}: its kind is no text of the row.
      for (const auto& m : v->members())
        if (m.key != "kind") todo.push_back(&m.value);
    }
    return out;
  }

  static bool read_only_refusal(const ServeAnswer& a) {
    return a.status == 400u && a.kind() == "permission" &&
           a.message().find("is a read-only connection") != std::string::npos;
  }

  bool analyzed_as_write(std::string_view sql, std::string_view flavor) const {
    const ServeAnswer a = ipc(
        "analyze_sql", R"({"sql":)" + quoted(sql) + R"(,"flavor":")" + std::string(flavor) + "\"}");
    EXPECT_EQ(a.status, 200u) << a.body;
    if (!a.value.is_array() || a.value.items().size() != 1) return true;
    return a.value.items()[0].find("writes")->as_bool();
  }
};

// The four reads of the report, and others of their shape.
constexpr std::string_view kDefinedNames[] = {
    "WITH crosstab_src(a, b) AS (SELECT 1, 2) SELECT * FROM crosstab_src",
    "SELECT n FROM generate_series(1, 3) AS dblink_ids(n)",
    "SELECT * FROM (VALUES (1)) AS crosstab_v(a)",
    "WITH brin_summarize_range(x) AS (SELECT 1) SELECT * FROM brin_summarize_range",
    "WITH RECURSIVE \"DBLINK_T\"(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM \"DBLINK_T\" "
    "WHERE n < 3) SELECT * FROM \"DBLINK_T\"",
};

// Real calls beside such names, in the spellings the server reads as the
// function: refused on a read-only profile.
std::vector<std::string> real_calls() {
  std::vector<std::string> out;
  for (const std::string call :
       {"setval('zv_ro_seq', 5)", "SETVAL('zv_ro_seq', 5)", "\"setval\"('zv_ro_seq', 5)",
        "U&\"\\0073etval\"('zv_ro_seq', 5)", "u&\"!0073etval\" UESCAPE '!'('zv_ro_seq', 5)",
        "/* c */ pg_catalog.setval('zv_ro_seq', 5)"}) {
    out.push_back("WITH dblink_ids(n) AS (SELECT 1) SELECT " + call + " FROM dblink_ids");
    out.push_back("SELECT " + call + " FROM (VALUES (1)) AS crosstab_v(a)");
  }
  out.push_back("SELECT * FROM dblink('c', 'select 1') AS t(a int)");
  return out;
}

TEST_F(ReadOnlyServe, PostgresNamesDefinedWithColumnListsAreReads) {
  const auto pg = PgPeer::from_env();
  ZV_REQUIRE_PEER(pg);
  if (!std::getenv("ZV_KEYRING_BUS"))
    ZV_PEER_SKIP() << "the keyring peer (ZV_KEYRING_BUS) keeps the password";
  start_server(keyring_env());
  ASSERT_FALSE(token_.empty());
  core::ConnConfig admin = peer_config(core::EngineKind::postgres, *pg);
  const std::string admin_sid =
      open_session({.name = "admin", .config = admin, .password = pg->password});
  ASSERT_FALSE(admin_sid.empty());
  ASSERT_EQ(outcome_fault(run_sql(admin_sid, "DROP SEQUENCE IF EXISTS zv_ro_seq", true)), "");
  ASSERT_EQ(outcome_fault(run_sql(admin_sid, "CREATE SEQUENCE zv_ro_seq")), "");

  core::ConnConfig ro = admin;
  ro.read_only = true;
  const std::string sid = open_session(
      {.name = "ro prod", .config = ro, .environment = "Production", .password = pg->password});
  ASSERT_FALSE(sid.empty());
  // A Production profile asks before a write; these run without asking.
  const std::string prod_sid = open_session(
      {.name = "prod", .config = admin, .environment = "Production", .password = pg->password});
  ASSERT_FALSE(prod_sid.empty());
  for (std::string_view sql : kDefinedNames) {
    EXPECT_EQ(outcome_fault(run_sql(sid, sql)), "") << sql;
    EXPECT_EQ(outcome_fault(run_sql(prod_sid, sql)), "") << sql;
    EXPECT_FALSE(analyzed_as_write(sql, "postgres")) << sql;
    const ExportCounts counts = export_counts(sid, R"({"type":"query","sql":)" + quoted(sql) + "}");
    EXPECT_GT(counts.csv_rows, 0u) << sql;
    EXPECT_EQ(counts.csv_rows, counts.json_items) << sql;
  }
  for (const std::string& sql : real_calls()) {
    EXPECT_TRUE(read_only_refusal(run_sql(sid, sql))) << sql;
    EXPECT_TRUE(analyzed_as_write(sql, "postgres")) << sql;
  }
  // The sequence is where it was: no refused call reached it.
  const ServeAnswer value =
      run_sql(admin_sid, "SELECT CASE WHEN is_called THEN 'moved' ELSE 'kept' END FROM zv_ro_seq");
  EXPECT_EQ(result_texts(value), std::vector<std::string>{"kept"}) << value.body.substr(0, 400);
  EXPECT_EQ(outcome_fault(run_sql(admin_sid, "DROP SEQUENCE zv_ro_seq", true)), "");
}

TEST_F(ReadOnlyServe, SqliteNamesDefinedWithColumnListsAreReads) {
  start_server({});
  ASSERT_FALSE(token_.empty());
  core::ConnConfig config;
  config.engine = core::EngineKind::sqlite;
  config.database = (dir_ / "ro.db").string();
  config.read_only = true;
  std::ofstream(config.database, std::ios::app).flush();
  const std::string sid =
      open_session({.name = "ro prod", .config = config, .environment = "Production"});
  ASSERT_FALSE(sid.empty());
  for (std::string_view sql : kDefinedNames) {
    const ServeAnswer ran = run_sql(sid, sql);
    EXPECT_FALSE(read_only_refusal(ran)) << sql << ": " << ran.body.substr(0, 400);
    EXPECT_FALSE(analyzed_as_write(sql, "sqlite")) << sql;
    // SQLite has no column list on an alias and no generate_series of its
    // own: those it refuses itself, as a statement it cannot read.
    if (!sql.starts_with("WITH")) {
      EXPECT_NE(outcome_fault(ran), "") << sql;
      continue;
    }
    EXPECT_EQ(outcome_fault(ran), "") << sql;
    const ExportCounts counts = export_counts(sid, R"({"type":"query","sql":)" + quoted(sql) + "}");
    EXPECT_GT(counts.csv_rows, 0u) << sql;
  }
  EXPECT_TRUE(read_only_refusal(
      run_sql(sid, "WITH crosstab_v(a) AS (SELECT 1) SELECT load_extension('x') FROM crosstab_v")));
}

// What the Redis server shows of itself: its slow log's length and its log file.
struct RedisTrace {
  long long slowlog = -1;
  std::uintmax_t log_bytes = 0;
  std::string log;
};

TEST_F(ReadOnlyServe, RedisScriptsThatReachPastReadingAreRefused) {
  const auto redis = RedisPeer::from_env();
  ZV_REQUIRE_PEER(redis);
  if (!std::getenv("ZV_KEYRING_BUS"))
    ZV_PEER_SKIP() << "the keyring peer (ZV_KEYRING_BUS) keeps the password";
  start_server(keyring_env());
  ASSERT_FALSE(token_.empty());
  core::ConnConfig config;
  config.engine = core::EngineKind::redis;
  config.host = redis->host;
  config.port = redis->port;
  config.database = "0";
  config.ssl_mode = core::SslMode::disable;
  const std::string admin =
      open_session({.name = "admin", .config = config, .password = redis->password});
  ASSERT_FALSE(admin.empty());
  config.read_only = true;
  const std::string sid =
      open_session({.name = "ro", .config = config, .password = redis->password});
  ASSERT_FALSE(sid.empty());

  const ServeAnswer logfile = run_sql(admin, "CONFIG GET logfile");
  ASSERT_EQ(outcome_fault(logfile), "");
  std::string log_path;
  for (const std::string& s : result_texts(logfile))
    if (s.ends_with(".log")) log_path = s;
  ASSERT_TRUE(std::filesystem::exists(log_path)) << logfile.body.substr(0, 400);

  const auto trace = [&] {
    RedisTrace t;
    const ServeAnswer len = run_sql(admin, "SLOWLOG LEN");
    EXPECT_EQ(outcome_fault(len), "");
    for (const std::string& s : result_texts(len))
      if (!s.empty() && s.find_first_not_of("0123456789") == std::string::npos)
        t.slowlog = std::stoll(s);
    t.log_bytes = std::filesystem::file_size(log_path);
    std::ifstream in(log_path);
    t.log.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return t;
  };
  // A script slower than the slow log's bar puts an entry in it.
  ASSERT_EQ(outcome_fault(run_sql(
                admin, "EVAL \"local i = 0 while i < 30000000 do i = i + 1 end return i\" 0")),
            "");
  ASSERT_EQ(outcome_fault(run_sql(admin, "SET zv:ro:key zv-ro-value")), "");
  const RedisTrace before = trace();
  ASSERT_GT(before.slowlog, 0) << "the slow log has no entry to lose";

  const std::string_view refused[] = {
      "EVAL_RO \"return redis.call('slowlog', 'reset')\" 0",
      "EVAL_RO \"return redis . call ( 'SLOWLOG' , 'RESET' )\" 0",
      "EVAL_RO \"return redis['pcall']('slowlog', 'reset')\" 0",
      "EVAL_RO \"return redis.call([[slowlog]], [==[reset]==])\" 0",
      "EVAL_RO \"return redis.call('slowlog', ARGV[1])\" 0 reset",
      "EVAL_RO \"return redis.call(KEYS[1], 'reset')\" 1 slowlog",
      "EVAL_RO \"local c = redis.call return c('slowlog', 'reset')\" 0",
      "EVAL_RO \"return redis.call('memory', 'purge')\" 0",
      "EVAL_RO \"for i = 1, 2000 do redis.log(redis.LOG_WARNING, 'zv-ro-marker') end return 1\" 0",
      "EVAL_RO \"redis['log'](redis.LOG_WARNING, 'zv-ro-marker') return 1\" 0",
      // A CR ends a short comment, as LF does.
      "EVAL_RO \"-- c\\rreturn redis.call('slowlog','reset')\" 0",
      "EVAL_RO \"-- c\\rredis.log(redis.LOG_WARNING, 'zv-ro-marker') return 1\" 0",
      "EVAL_RO \"-- c\\rreturn redis.call('memory','purge')\" 0",
      "EVAL_RO \"-- c\\n\\rreturn redis.call('slowlog','reset')\" 0",
      // Valkey's other name for the table.
      "EVAL_RO \"return server.call('slowlog', 'reset')\" 0",
      "EVAL_RO \"-- c\\rserver.log(server.LOG_WARNING, 'zv-ro-marker') return 1\" 0",
  };
  for (std::string_view sql : refused) {
    EXPECT_TRUE(read_only_refusal(run_sql(sid, sql))) << sql;
  }
  const RedisTrace after = trace();
  EXPECT_GE(after.slowlog, before.slowlog) << "the slow log was cleared";
  EXPECT_EQ(after.log_bytes, before.log_bytes) << "the server's log file grew";
  // Only what was written since counts: an earlier run may have left the marker.
  EXPECT_EQ(after.log.find("zv-ro-marker", before.log.size()), std::string::npos)
      << "a script wrote the server's log";

  // Reads stay reads, a call hidden in a comment or a string among them.
  const std::string_view reads[] = {
      "EVAL_RO \"return redis.call('GET', KEYS[1])\" 1 zv:ro:key",
      "EVAL_RO \"-- redis.call('slowlog', 'reset')\\nreturn redis.call('get', KEYS[1])\" 1 "
      "zv:ro:key",
      "EVAL_RO \"--[[ redis.log(redis.LOG_WARNING, 'x') ]] return redis.pcall('GET', "
      "'zv:ro:key')\" 0",
      "EVAL_RO \"-- redis.call('slowlog', 'reset')\\rreturn redis.call('get', KEYS[1])\" 1 "
      "zv:ro:key",
      "EVAL_RO \"-- c\\r\\nreturn redis.call('get', KEYS[1])\" 1 zv:ro:key",
  };
  for (std::string_view sql : reads) {
    const ServeAnswer ran = run_sql(sid, sql);
    EXPECT_EQ(outcome_fault(ran), "") << sql;
    EXPECT_NE(ran.body.find("zv-ro-value"), std::string::npos)
        << sql << ": " << ran.body.substr(0, 400);
  }
  EXPECT_TRUE(read_only_refusal(run_sql(sid, "SLOWLOG RESET")));
  EXPECT_EQ(outcome_fault(run_sql(admin, "DEL zv:ro:key")), "");
}

}  // namespace
}  // namespace zv::testing
