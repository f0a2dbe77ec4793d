// The plan flow of the flavours without a server here, over a scripted runner:
// MySQL's measured plan stays text, SingleStore profiles and then reads the profile.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/explain.h"
#include "testing/fake_session.h"

namespace zv::engines::mysql {
namespace {

using ::testing::ElementsAre;

// Stands in for a server: it records each statement in order and returns what answer gives for it.
// The runner keeps a pointer to this object, so the Script must outlive it, and answer must be set
// before the first call because an empty std::function throws. Bound values are ignored.
struct Script {
  std::vector<std::string> sent;
  std::function<core::QueryResult(std::string_view)> answer;
  core::ExplainRunner runner() {
    return [this](std::string_view sql, const core::Params&) -> core::Result<core::QueryResult> {
      sent.emplace_back(sql);
      return answer(sql);
    };
  }
};

core::QueryResult one_cell(std::string text) {
  core::QueryResult r;
  r.columns = {core::ColumnMeta{"plan", "text", false}};
  r.rows = {{core::Cell::text(std::move(text))}};
  return r;
}

// The engine is mysql in both tests; only the version text differs, and it leads to the different
// plan flows.
core::ServerInfo server(std::string version) {
  core::ServerInfo info;
  info.engine = core::EngineKind::mysql;
  info.version = std::move(version);
  return info;
}

TEST(MysqlExplainScripted, MySqlAnalyzeKeepsTheRawText) {
  zv::testing::FakeSession session(server("MySQL 8.0.36"));
  Script script;
  const std::string text =
      "-> Filter: (t.a > 1)  (cost=0.45 rows=1) (actual time=0.02..0.03 rows=2 loops=1)\n";
  script.answer = [&](std::string_view sql) {
    // Any other statement of the flow gets an empty result without columns or rows.
    return sql.starts_with("EXPLAIN ANALYZE") ? one_cell(text) : core::QueryResult{};
  };
  auto plan = core::default_explain(session, "SELECT * FROM t WHERE a > 1;;", {}, true, 0, false,
                                    script.runner());
  ASSERT_TRUE(plan) << plan.error().message;
  // MySQL's measured plan is an indented text, not JSON, so there is no tree to build and raw must
  // hold it byte for byte.
  EXPECT_FALSE(plan->plan);
  EXPECT_TRUE(plan->analyzed);
  EXPECT_EQ(plan->raw, text);
  // The trailing semicolons are gone from the statement as sent. Contains leaves room for other
  // statements around it.
  EXPECT_THAT(script.sent, ::testing::Contains("EXPLAIN ANALYZE SELECT * FROM t WHERE a > 1"));
}

TEST(MysqlExplainScripted, SingleStoreProfilesThenReadsTheProfile) {
  zv::testing::FakeSession session(server("SingleStore 8.5.7"));
  Script script;
  script.answer = [&](std::string_view sql) {
    // Only this statement yields JSON. If the flow took the answer to PROFILE for the plan, it
    // would find no tree in it.
    if (sql == "SHOW PROFILE JSON") {
      return one_cell(
          R"({"profile":[{"executor":"Project","actual_row_count":{"value":3},"inputs":[]}]})");
    }
    // PROFILE answers the statement's own rows, which make no plan.
    return one_cell("not a plan");
  };
  auto plan =
      core::default_explain(session, "SELECT a FROM t", {}, true, 0, false, script.runner());
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_TRUE(plan->analyzed);
  EXPECT_TRUE(plan->plan);
  // Other statements the flow may send are filtered out, so the check below fixes just the order:
  // the statement must be profiled before its profile can be read.
  std::vector<std::string> plan_statements;
  for (const auto& s : script.sent) {
    if (s.starts_with("PROFILE") || s.starts_with("SHOW PROFILE")) plan_statements.push_back(s);
  }
  EXPECT_THAT(plan_statements, ElementsAre("PROFILE SELECT a FROM t", "SHOW PROFILE JSON"));
}

}  // namespace
}  // namespace zv::engines::mysql
