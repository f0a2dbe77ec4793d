#include "core/uuid.h"

#include <gtest/gtest.h>

#include <regex>

namespace zv::core {
namespace {

// Checks the form of each generated id: layout, version nibble and variant bits.
void expect_v4_form(const std::string& id) {
  static const std::regex kForm(
      "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(id, kForm)) << id;
}

TEST(UuidTest, RandomIdsAreDistinctVersion4InLowerCase) {
  const std::string a = random_uuid();
  const std::string b = random_uuid();
  auto c = try_random_uuid();
  ASSERT_TRUE(c.has_value());
  for (const std::string& id : {a, b, *c}) expect_v4_form(id);
  EXPECT_NE(a, b);
  EXPECT_NE(a, *c);
}

}  // namespace
}  // namespace zv::core
