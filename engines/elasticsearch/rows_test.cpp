// Answers as grids: each answer shape, the count and failure notices, cell
// cutting and the write counts.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engines/elasticsearch/rows.h"

namespace zv::engines::elasticsearch {
namespace {

// Writes the columns as one line so that a case can state them as a string. "#" marks a numeric
// column, as in "c:Number# ", and each entry ends with a space, which the expected strings must
// include.
std::string columns_of(const EsGrid& g) {
  std::string out;
  for (const core::ColumnMeta& c : g.columns)
    out += c.name + ":" + c.type_name + (c.numeric ? "#" : "") + " ";
  return out;
}

// Each cell ends with a comma and a null cell reads NULL, so a row with no cells ("[]") differs
// from a row holding one null ("[NULL,]").
std::string rows_of(const EsGrid& g) {
  std::string out;
  for (const core::Row& r : g.rows) {
    out += "[";
    for (const core::Cell& c : r) out += c.to_text().value_or("NULL") + ",";
    out += "]";
  }
  return out;
}

TEST(EsAnswerToResult, EachAnswerShapeBecomesItsGrid) {
  // In the first case "a" is null in the first hit and a string in the second, and its column
  // stays Null because the first type wins. "c" exists only in the second hit, so the first row
  // gets NULL there. "sort" lies outside the source and makes no column.
  const struct {
    std::string answer;
    std::string columns;
    std::string rows;
    std::vector<std::string> notices;
  } cases[] = {
      {R"({"took":7,"hits":{"total":{"value":10000,"relation":"gte"},"hits":[
          {"_index":"o","_id":"1","_score":1.5,"_source":{"a":null,"b":"x"},"sort":[1]},
          {"_index":"o","_id":"2","_score":null,"_source":{"a":"s","c":3}}]}})",
       "_index:keyword _id:keyword _score:float# a:Null b:String c:Number# ",
       "[o,1,1.5,NULL,x,NULL,][o,2,NULL,s,NULL,3,]",
       {"10000+ hits in 7 ms."}},
      {R"({"hits":{"total":3,"hits":[]},"aggregations":{"m":{"value":1}}})",
       "",
       "",
       {"3 hits in 0 ms.", "Aggregations:\n{\n  \"m\": {\n    \"value\": 1\n  }\n}"}},
      {R"({"hits":{"hits":[{"_id":"x"}]}})",
       "_index:keyword _id:keyword _score:float# ",
       "[NULL,x,NULL,]",
       {}},
      {R"({"columns":[{"name":"n","type":"long"},{"name":"s","type":"keyword"}],
          "rows":[[1,"a"],[2],"bad"],"cursor":"c1"})",
       "n:long# s:keyword ",
       "[1,a,][2,][]",
       {"More rows exist; ask for them with the returned cursor."}},
      {R"([{"index":"a","docs.count":"3"},{"index":"b","health":"green"}])",
       "index:String docs.count:String health:String ",
       "[a,3,NULL,][b,NULL,green,]",
       {}},
      {R"([1,"a",{"b":2}])", "value:json ", "[1,][a,][{\"b\":2},]", {}},
      {R"({"took":3,"errors":true,"items":[{"index":{"_id":"1","status":201}},
          {"index":{"_id":"2","error":{"type":"document_parsing_exception","reason":"bad n"}}}]})",
       "took:Number# errors:Boolean items:Array ",
       "",
       {"Some items failed: bad n"}},
      {R"({"errors":true,"items":[]})",
       "errors:Boolean items:Array ",
       "",
       {"Some items failed: see the items column"}},
      {"green open orders\r\n\n   \nyellow open logs\n",
       "response:text ",
       "[green open orders,][yellow open logs,]",
       {}},
      {"", "response:text ", "", {}},
      {"42", "", "", {}},
  };
  for (const auto& c : cases) {
    // Going through read_answer lets the raw string decide between JSON and text: "42" parses and
    // gives an empty grid, while an empty answer counts as text and keeps its response column.
    const EsGrid g = es_answer_to_result(read_answer(c.answer), kConsoleTextLimit);
    EXPECT_EQ(columns_of(g), c.columns) << c.answer;
    // Rows are not compared for answers that contain "items"; those cases check columns and
    // notices, and their rows string stays empty.
    if (c.answer.find("\"items\"") == std::string::npos) {
      EXPECT_EQ(rows_of(g), c.rows) << c.answer;
    }
    EXPECT_EQ(g.notices, c.notices) << c.answer;
  }
}

TEST(EsAnswerToResult, LongTextsAreCutOnACharacterBoundary) {
  // 262,143 ASCII bytes, then a two-byte character straddling the limit.
  const std::string text = std::string(262'143, 'a') + "\xC3\xA9" + std::string(40'000, 'b');
  const core::Cell cell = json_cell(core::json::Value::string(text), kConsoleTextLimit);
  const auto& t = std::get<core::Cell::Text>(cell.v);
  // The limit of 262,144 falls between the two bytes of the character, so the cut steps back one
  // byte and drops the character whole.
  EXPECT_EQ(t.value.size(), 262'143u);
  EXPECT_EQ(t.truncated, true);
  // Without a limit nothing is cut. The flag may then be unset or false, and both pass.
  EXPECT_FALSE(std::get<core::Cell::Text>(json_cell(core::json::Value::string("é"), std::nullopt).v)
                   .truncated.value_or(false));
}

TEST(EsBulkAffected, CountsWhatTheWriteChanged) {
  // In the first case the null error counts as success, so two of three items changed something.
  // The pair with "deleted":0 shows that a zero needs a "total" beside it to count as an answer.
  const struct {
    std::string answer;
    std::optional<std::uint64_t> affected;
  } cases[] = {
      {R"({"items":[{"index":{"status":201}},{"index":{"error":{"reason":"x"}}},{"delete":{"error":null}}]})",
       2},
      {R"({"items":[]})", 0},
      {R"({"deleted":0,"total":0})", 0},
      {R"({"deleted":0})", std::nullopt},
      {R"({"deleted":4})", 4},
      {R"({"updated":0,"total":9})", 0},
      {R"({"result":"noop"})", 0},
      {R"({"result":"not_found"})", 0},
      {R"({"result":"created"})", 1},
      {R"({"acknowledged":true})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  // The parse result is used without a check, so each answer in the table has to be valid JSON.
  for (const auto& c : cases)
    EXPECT_EQ(bulk_affected(*core::json::parse(c.answer)), c.affected) << c.answer;
}

}  // namespace
}  // namespace zv::engines::elasticsearch
