#include "core/profile/text.h"

#include <gtest/gtest.h>

#include <string>

namespace zv::core::ptext {
namespace {

// The ASCII run before the first other byte is copied whole; what follows is
// read code point by code point, each damaged sequence one U+FFFD.
TEST(Utf8Lossy, KeepsValidTextAndMarksEachDamagedSequence) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"12345678.90", "12345678.90"},
      {"abcdefgh\xC3\xA9", "abcdefgh\xC3\xA9"},
      {"abcdefghij\xFF", "abcdefghij\xEF\xBF\xBD"},
      {"\xFF"
       "abcdefghij",
       "\xEF\xBF\xBD"
       "abcdefghij"},
      {"caf\xC3", "caf\xEF\xBF\xBD"},
      {"ab\xC0\xAF", "ab\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xEF\xBF\xBD ok", "\xEF\xBF\xBD ok"},
      {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace zv::core::ptext
