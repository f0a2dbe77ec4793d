#include "app/records/workspace.h"

#include <gtest/gtest.h>

#include "core/record_cases.h"

namespace zv::app {
namespace {

using core::testing::accept;
using core::testing::expect_golden;
using core::testing::expect_refusals;
using core::testing::Refusal;
using store::HistoryQuery;
using store::HistoryStatus;
using store::ScriptDraft;
using store::SnippetDraft;

TEST(WorkspaceRecords, ScriptDraft) {
  // The store refuses the empty name; reading does not.
  const ScriptDraft empty = accept<ScriptDraft>("{}");
  EXPECT_FALSE(empty.id);
  EXPECT_EQ(empty.name, "");
  EXPECT_EQ(empty.sql, "");
  EXPECT_TRUE(empty.tags.empty());
  EXPECT_FALSE(empty.pinned);

  const ScriptDraft full = accept<ScriptDraft>(
      R"({"pinned":true,"tags":["a","b"],"folder":"f","connection_id":null,"sql":"select 1",)"
      R"("name":"n","id":"s1","other":[1]})");
  EXPECT_EQ(full.id, "s1");
  EXPECT_EQ(full.name, "n");
  EXPECT_EQ(full.sql, "select 1");
  EXPECT_FALSE(full.connection_id);
  EXPECT_EQ(full.folder, "f");
  EXPECT_EQ(full.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(full.pinned);

  const Refusal bad[] = {
      {R"({"tags":null})", "invalid type: null, expected a sequence"},
      {R"({"name":null})", "invalid type: null, expected a string"},
      {R"({"pinned":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"tags":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"name":"a","name":"b"})", "duplicate field `name`"},
      {R"("draft")", "invalid type: string \"draft\", expected struct ScriptDraft"},
  };
  expect_refusals<ScriptDraft>(bad);
}

TEST(WorkspaceRecords, SnippetDraft) {
  const SnippetDraft fresh = accept<SnippetDraft>(R"({"name":"n","prefix":"sel","body":"select"})");
  EXPECT_FALSE(fresh.id);
  EXPECT_EQ(fresh.prefix, "sel");
  EXPECT_EQ(accept<SnippetDraft>(R"({"id":"x","name":"n","prefix":"p","body":"b"})").id, "x");
  EXPECT_FALSE(accept<SnippetDraft>(R"({"id":null,"name":"n","prefix":"p","body":"b"})").id);

  const Refusal bad[] = {
      {R"({"name":"n","prefix":"p"})", "missing field `body`"},
      {R"({"name":"n","body":"b"})", "missing field `prefix`"},
      {"{}", "missing field `name`"},
      {R"({"name":"n","prefix":null,"body":"b"})", "invalid type: null, expected a string"},
      {R"(["x","n","p"])", "invalid length 3, expected struct SnippetDraft with 4 elements"},
  };
  expect_refusals<SnippetDraft>(bad);
}

TEST(WorkspaceRecords, HistoryQuery) {
  const HistoryQuery only_limit = accept<HistoryQuery>(R"({"limit":50})");
  EXPECT_EQ(only_limit.limit, 50u);
  EXPECT_FALSE(only_limit.search || only_limit.connection_id || only_limit.status ||
               only_limit.from_ms || only_limit.to_ms || only_limit.before_id);
  EXPECT_FALSE(accept<HistoryQuery>(R"({"limit":0,"status":null})").status);
  EXPECT_EQ(accept<HistoryQuery>(R"({"limit":4294967295,"status":"cancelled"})").status,
            HistoryStatus::cancelled);
  EXPECT_EQ(accept<HistoryQuery>(R"({"limit":1,"status":{"error":null}})").status,
            HistoryStatus::error);

  // The position form: all seven members in declaration order.
  const HistoryQuery arr =
      accept<HistoryQuery>(R"(["sel","c1","error",-5,9223372036854775807,42,10])");
  EXPECT_EQ(arr.search, "sel");
  EXPECT_EQ(arr.connection_id, "c1");
  EXPECT_EQ(arr.status, HistoryStatus::error);
  EXPECT_EQ(arr.from_ms, -5);
  EXPECT_EQ(arr.to_ms, 9223372036854775807);
  EXPECT_EQ(arr.before_id, 42);
  EXPECT_EQ(arr.limit, 10u);
  EXPECT_EQ(accept<HistoryQuery>(R"([null,null,null,null,null,null,3])").limit, 3u);

  const Refusal bad[] = {
      {"{}", "missing field `limit`"},
      {R"({"limit":1,"status":"Error"})",
       "unknown variant `Error`, expected one of `ok`, `error`, `cancelled`"},
      {R"({"limit":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"limit":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"limit":1,"from_ms":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"limit":1,"limit":2})", "duplicate field `limit`"},
      {R"(["a",null,null,null,null,null])",
       "invalid length 6, expected struct HistoryQuery with 7 elements"},
  };
  expect_refusals<HistoryQuery>(bad);
}

TEST(WorkspaceRecords, Writers) {
  const store::SavedScript script{"s1", "Daily \"report\"", "select 1;\n", std::nullopt, 10,
                                  20,   "reports",          {"a", "b"},    true};
  expect_golden(
      to_json(script),
      R"({"id":"s1","name":"Daily \"report\"","sql":"select 1;\n","connection_id":null,)"
      R"("created_at":10,"updated_at":20,"folder":"reports","tags":["a","b"],"pinned":true})");
  expect_golden(scripts_to_json({}), "[]");

  const store::Snippet snippet{"n1", "Select", "sel", "select *", -1};
  expect_golden(
      snippets_to_json({snippet}),
      R"([{"id":"n1","name":"Select","prefix":"sel","body":"select *","updated_at":-1}])");

  store::HistoryPage page;
  page.entries.push_back({7, "c1", "Prod", "app", "drop table x", 1000, 5, HistoryStatus::error,
                          std::nullopt, "permission denied"});
  page.entries.push_back(
      {6, std::nullopt, "", "", "select 1", 900, 0, HistoryStatus::ok, 1, std::nullopt});
  page.total = 12;
  expect_golden(
      to_json(page),
      R"({"entries":[{"id":7,"connection_id":"c1","connection_name":"Prod","database":"app",)"
      R"("sql":"drop table x","executed_at":1000,"duration_ms":5,"status":"error","rows":null,)"
      R"("error":"permission denied"},{"id":6,"connection_id":null,"connection_name":"",)"
      R"("database":"","sql":"select 1","executed_at":900,"duration_ms":0,"status":"ok",)"
      R"("rows":1,"error":null}],"total":12})");
  expect_golden(to_json(store::HistoryPage{}), R"({"entries":[],"total":0})");
}

}  // namespace
}  // namespace zv::app
