// Answers read as they arrive, in pieces of every size: each gives the grid,
// the notices and the write count that the answer read whole gives.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/profile/text.h"
#include "engines/elasticsearch/answer_reader.h"

namespace zv::engines::elasticsearch {
namespace {

// The text in pieces of `step` bytes; it breaks off (abandoned) at `cut`.
ArrivingSource in_pieces(const std::string& text, std::size_t step,
                         std::size_t cut = std::string::npos) {
  const std::size_t end = std::min(cut, text.size());
  return [&text, step, end](std::size_t have) {
    const std::size_t n = std::min(end, have + step);
    return Arrived{std::string_view(text).substr(0, n), n == end, n == end && end < text.size()};
  };
}

std::string hit(int i, const std::string& source) {
  return "{\"_index\":\"o\",\"_id\":\"" + std::to_string(i) +
         "\",\"_score\":1.5,\"_source\":" + source + "}";
}

TEST(EsArrivingAnswer, GivesTheGridOfTheAnswerReadWhole) {
  // Longer than the lead a hit is read with, and longer than a cell keeps.
  const std::string big(300'000, 'x');
  std::string many;
  for (int i = 0; i < 40; ++i)
    many += (i ? "," : "") + hit(i, i == 30 ? R"({"n":1,"late":true})" : R"({"n":1.50})");
  const std::string cases[] = {
      // Fields that only later hits have, fields out of order, and what comes
      // after the hits: an error object, aggregations, the time.
      "{\"hits\":{\"total\":{\"value\":40,\"relation\":\"eq\"},\"hits\":[" + many +
          "]},\"error\":{\"type\":\"x\",\"reason\":\"y\"},\"aggregations\":{\"m\":{\"value\":1}},"
          "\"took\":3}",
      R"({"took":7,"hits":{"total":{"value":10000,"relation":"gte"},"hits":[
          {"_index":"o","_id":"1","_score":1.5,"_source":{"a":null,"b":"x"},"sort":[1]},
          {"_source":{"c":3,"a":"s"},"_score":null,"_id":"2","_index":"o"}]}})",
      "{\"hits\":{\"hits\":[" + hit(1, "{\"body\":\"" + big + "\",\"n\":2}") + "," +
          hit(2, R"({"n":3})") + "]}}",
      // Repeated keys: the first of each counts, in the hit and in the answer.
      R"({"hits":{"hits":[{"_id":"1","_id":"2","_source":5,"_source":{"a":1}},
          {"_id":"3","_source":{"_id":"s","a":"x","a":"y"}}]},"hits":{"hits":[{"_id":"4"}]}})",
      R"({"hits":{"hits":{"a":1},"hits":[{"_id":"1"}]}})",
      R"({"hits":{"hits":[1,null,{"_id":"x"},[2]]}})",
      R"({"hits":[1],"took":1})",
      R"({"hits":{"hits":[{"_id":"1","_source":{"v":[1,{"b":-0.0e0}],"w":12345678901234567890,"x":1e2,"y":"\u00e9\n"}}]}})",
      // Not JSON as it came: cut in a hit, trailing text, a byte that is no
      // UTF-8 (read whole, it becomes U+FFFD), nesting past the limit.
      R"({"hits":{"hits":[{"_id":"1","_source":{"a":"b)",
      R"({"hits":{"hits":[]}} x)",
      "{\"hits\":{\"hits\":[{\"_id\":\"\xff\"}]}}",
      "{\"hits\":{\"hits\":[{\"_source\":{\"a\":" + std::string(130, '[') + std::string(130, ']') +
          "}}]}}",
      // Other answers.
      R"({"took":3,"errors":true,"items":[{"index":{"_id":"1","status":201}},
          {"index":{"_id":"2","error":{"type":"document_parsing_exception","reason":"bad n"}}}]})",
      R"({"columns":[{"name":"n","type":"long"}],"rows":[[1],[2]],"cursor":"c1"})",
      R"({"acknowledged":true,"deleted":0,"total":0})",
      R"([{"index":"a"},{"index":"b","health":"green"}])",
      R"([1,"a",{"b":2}])",
      "green open orders\r\n\n   \nyellow open logs\n",
      "42",
      "",
  };
  for (const std::string& text : cases) {
    const EsAnswer answer = read_answer(core::ptext::utf8_lossy(text));
    const EsGrid want = es_answer_to_result(answer, kConsoleTextLimit);
    const auto affected = answer.is_json() ? bulk_affected(answer.json()) : std::nullopt;
    for (const std::size_t step : {1u, 2u, 7u, 4096u, 1u << 30}) {
      const AnswerGrid got = read_arriving_answer(in_pieces(text, step), kConsoleTextLimit);
      const std::string what = text.substr(0, 60) + " in pieces of " + std::to_string(step);
      EXPECT_EQ(got.grid.columns, want.columns) << what;
      EXPECT_EQ(got.grid.rows, want.rows) << what;
      EXPECT_EQ(got.grid.notices, want.notices) << what;
      EXPECT_EQ(got.affected, affected) << what;
    }
  }
}

TEST(EsArrivingAnswer, AnAbandonedAnswerGivesNothing) {
  const std::string text = "{\"hits\":{\"hits\":[" + hit(1, R"({"n":1})") + "," +
                           hit(2, R"({"n":2})") + "]},\"took\":1}";
  for (const std::size_t cut :
       {std::size_t{0}, std::size_t{5}, text.find("\"_id\":\"2"), text.size() - 3}) {
    const AnswerGrid got = read_arriving_answer(in_pieces(text, 16, cut), kConsoleTextLimit);
    EXPECT_TRUE(got.grid.columns.empty() && got.grid.rows.empty() && got.grid.notices.empty())
        << "cut at " << cut;
    EXPECT_EQ(got.affected, std::nullopt) << "cut at " << cut;
  }
}

}  // namespace
}  // namespace zv::engines::elasticsearch
