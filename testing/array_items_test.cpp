#include "testing/array_items.h"

#include <gtest/gtest.h>

#include <string>

namespace zv::testing {
namespace {

// A benchmark counts the rows of each answer with this: a miscount or a
// string cut at an escaped quote would make a run that lost rows look whole.
TEST(CountArrayItems, CountsItemsOutsideStringsAndEndsAfterTheArray) {
  const struct {
    std::string body;
    std::optional<std::size_t> count;
    std::size_t end;  // of the array, when counted
  } cases[] = {
      {R"({"rows":[],"has_more":false})", 0, 10},
      {R"({"rows":[[1],[2],[3]],"has_more":true})", 3, 21},
      {R"({"rows":[ [ "a" ] , {"b":[1,2]} ]})", 2, 33},
      {R"({"rows":[["a,b]"],["]["]]})", 2, 25},
      {R"({"rows":[["say \"x\", ]"],["\\"],["\\\""]]})", 3, 42},
      {R"({"x":"\"rows\":[1]","rows":[[1],[2]]})", 2, 36},
      {R"({"rows":[["unended)", std::nullopt, 0},
      {R"({"rows":[["a"],["b\"]]})", std::nullopt, 0},
      {R"({"other":[1]})", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const std::optional<ArrayItems> got = count_array_items(c.body, "rows");
    ASSERT_EQ(got.has_value(), c.count.has_value());
    if (!got) continue;
    EXPECT_EQ(got->count, *c.count);
    EXPECT_EQ(got->end, c.end);
    EXPECT_EQ(c.body[got->end - 1], ']');
  }
}

}  // namespace
}  // namespace zv::testing
