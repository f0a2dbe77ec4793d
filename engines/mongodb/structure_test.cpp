/*
 * Builds document samples from shell literals with repeat counts and compares the inferred
 * columns, flattened to one short text, with the expected order, types and flags.
 */
#include "engines/mongodb/structure.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engines/mongodb/literal.h"

namespace zv::engines::mongodb {
namespace {

std::vector<Document> docs(std::initializer_list<std::pair<const char*, int>> texts) {
  std::vector<Document> out;
  for (const auto& [text, times] : texts) {
    for (int i = 0; i < times; ++i) out.push_back(parse_document_argument(text, "doc").value());
  }
  return out;
}

std::string columns_of(const std::vector<Document>& sample) {
  // name:type, then ! not nullable, # primary key, + numeric.
  std::string out;
  for (const core::ColumnInfo& c : infer_columns(sample)) {
    out += c.name + ":" + c.data_type + (c.nullable ? "" : "!") + (c.primary_key ? "#" : "") +
           (c.numeric ? "+" : "") + " ";
  }
  return out;
}

TEST(MongoInferColumns, TypesByMajorityAndOrder) {
  // 40 strings against 60 nulls still give String, so nulls do not outvote a real type. An even
  // split of Int32 and Double gives Double, while Int32 with Long gives Int32. `_id` comes first
  // and stays not nullable, though one document lists it second and the other lacks it.
  const struct {
    std::vector<Document> sample;
    std::string expected;
  } cases[] = {
      {docs({{"{ s: 'x' }", 40}, {"{ s: null }", 60}}), "s:String "},
      {docs({{"{ n: 1 }", 50}, {"{ n: 1.5 }", 50}}), "n:Double+ "},
      {docs({{"{ n: 1 }", 50}, {"{ n: Long(1) }", 50}}), "n:Int32+ "},
      {docs({{"{ z: null }", 3}}), "z:Null "},
      {docs({{"{ b: 1, _id: 1 }", 1}, {"{ a: 1 }", 1}}), "_id:Int32!#+ b:Int32+ a:Int32+ "},
      {docs({{"{ o: { deep: 1 }, l: [1] }", 1}}), "o:Object l:Array "},
      {docs({}), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(columns_of(c.sample), c.expected);
}

}  // namespace
}  // namespace zv::engines::mongodb
