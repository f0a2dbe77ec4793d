#include "app/args.h"

#include <gtest/gtest.h>

#include "core/profile/conn_config.h"

namespace zv::app {
namespace {

namespace json = core::json;

// A body read from text holds what reading the parsed value gives: a repeated
// argument keeps its first place and its last value; inside the values every
// key stays, for the readers to refuse.
TEST(ArgBodyTest, RepeatedKeysKeepTheirFirstPlaceAndLastValue) {
  const struct {
    std::string_view text;
    std::string_view value;
  } cases[] = {
      {R"({"a":1,"b":2})", R"({"a":1,"b":2})"},
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {R"({"a":{"x":1,"x":{"y":1,"y":2}},"a":{"z":[{"k":1,"k":2}],"z":0}})",
       R"({"a":{"z":[{"k":1,"k":2}],"z":0}})"},
      {R"([{"k":1,"j":0,"k":2},[{"k":3,"k":4}]])", R"([{"k":1,"j":0,"k":2},[{"k":3,"k":4}]])"},
      {R"({"a":1,"a":2,"a":3,"b":[],"b":{}})", R"({"a":3,"b":{}})"},
  };
  for (const auto& c : cases) {
    ArgBody body = ArgBody::from_json_text(c.text);
    ASSERT_EQ(body.kind, ArgBody::Kind::json) << c.text;
    EXPECT_EQ(json::to_string(body.value), c.value) << c.text;
    auto parsed = json::parse(c.text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(body.value, ArgBody::from_value(*parsed).value) << c.text;
    EXPECT_EQ(body.value.begin_offset(), json::kNoOffset);
  }
  EXPECT_EQ(ArgBody::from_json_text("{not json").kind, ArgBody::Kind::bytes);
}

}  // namespace
}  // namespace zv::app
