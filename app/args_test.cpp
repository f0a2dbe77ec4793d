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

// A large body is checked whole but its large members are read when asked
// for: every body, valid or not, must read as the same text read whole does.
TEST(ArgBodyTest, LargeBodiesReadAsTheWholeTextDoes) {
  const std::string list = [] {
    std::string s = "[";
    for (int i = 0; i < 40'000; ++i) s += std::to_string(i % 7 - 3) + ",";
    return s + "1.5]";
  }();
  const std::string text(70'000, 'x');
  auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + "1" + std::string(depth, ']');
  };
  const std::string pad = R"(,"pad":)" + list;
  const std::vector<std::string> cases = {
      R"({"ids":)" + list + R"(,"n":1,"s":"é"})",
      R"({"a":1,"ids":[],"a":)" + list + R"(,"ids":{"k":1,"k":2}})",
      " \n{ \"ids\" : " + list + " , \"t\":\"" + text + "\" }\t",
      R"({"deep":)" + nested(json::kMaxDepth - 1) + pad + "}",
      // Not JSON, or not as a whole: kept as bytes.
      R"({"deep":)" + nested(json::kMaxDepth) + pad + "}",
      R"({"ids":)" + list + ",}",
      R"({"ids":)" + list + "} x",
      R"({"ids":)" + list + R"(,"bad":[1,])" + "}",
      R"({"ids":)" + list + R"(,"s":")" + "\xff" + R"("})",
      R"({"ids":)" + list + R"(,"n":01})",
      R"({"ids":)" + list + R"( "n":1})",
      R"({"ids":)" + list,
      // Not an object: read whole.
      "[" + list + ",{\"a\":1,\"a\":2}]",
      "\"" + text + "\"",
  };
  for (const std::string& c : cases) {
    const std::string_view head = std::string_view(c).substr(0, 40);
    ArgBody body = ArgBody::from_json_body(c);
    auto whole = json::parse(c);
    if (!whole) {
      EXPECT_EQ(body.kind, ArgBody::Kind::bytes) << head;
      EXPECT_EQ(body.bytes, c) << head;
      continue;
    }
    ASSERT_EQ(body.kind, ArgBody::Kind::json) << head;
    const ArgBody expected = ArgBody::from_value(*whole);
    if (!expected.value.is_object()) {
      EXPECT_EQ(body.value, expected.value) << head;
      continue;
    }
    ASSERT_EQ(body.value.members().size(), expected.value.members().size()) << head;
    for (std::size_t i = 0; i < expected.value.members().size(); ++i) {
      const json::Member& m = expected.value.members()[i];
      EXPECT_EQ(body.value.members()[i].key, m.key) << head;
      const json::Value* v = body.find(m.key);
      ASSERT_NE(v, nullptr) << head << " " << m.key;
      EXPECT_EQ(*v, m.value) << head << " " << m.key;
      EXPECT_EQ(v->begin_offset(), json::kNoOffset);
    }
    EXPECT_EQ(body.find("absent"), nullptr);
  }
}

// A member nobody asks for is never built, a list read into a vector is read
// item by item, and one asked for as a value is built once, for every copy.
TEST(ArgBodyTest, ALargeMemberIsBuiltOnlyWhenAskedForAsAValue) {
  std::string text = R"({"sessionId":"s1","ids":[)";
  while (text.size() < 200'000) text += "12,";
  text += "12]}";
  const ArgBody body = ArgBody::from_json_body(std::move(text));
  EXPECT_TRUE(body.unread("ids"));
  EXPECT_FALSE(body.unread("sessionId"));
  const Args args("some_command", body);
  EXPECT_EQ(args.required<std::string>("sessionId").value(), "s1");
  auto ids = args.required<std::vector<std::uint32_t>>("ids");
  ASSERT_TRUE(ids.has_value());
  EXPECT_GT(ids->size(), 60'000u);
  EXPECT_EQ(ids->back(), 12u);
  auto maybe = args.optional<std::vector<std::uint64_t>>("ids");
  ASSERT_TRUE(maybe.has_value() && maybe->has_value());
  EXPECT_EQ((*maybe)->size(), ids->size());
  EXPECT_TRUE(body.unread("ids"));
  const ArgBody copy = body;
  const json::Value* built = Args("some_command", copy).required_value("ids").value();
  EXPECT_EQ(built->items().size(), ids->size());
  EXPECT_FALSE(body.unread("ids"));
  EXPECT_EQ(body.find("ids"), built);
  EXPECT_EQ(args.required<std::vector<std::uint32_t>>("ids").value(), *ids);
}

// Reading a list held as text refuses what reading the whole list refuses,
// with the same text.
TEST(ArgBodyTest, AListHeldAsTextIsRefusedAsAWholeOneIs) {
  std::string list = "[";
  while (list.size() < 100'000) list += "7,";
  const std::string cases[] = {list + "-1]",  list + R"("x"])", list + "7.5,7]",
                               list + "[7]]", list + "null]",   R"({"k":)" + list + "7]}"};
  for (const std::string& c : cases) {
    const std::string text = R"({"ids":)" + c + "}";
    const ArgBody lazy = ArgBody::from_json_body(text);
    ASSERT_TRUE(lazy.unread("ids")) << c.substr(c.size() - 10);
    const ArgBody whole = ArgBody::from_value(json::parse(text).value());
    auto a = Args("cmd", lazy).required<std::vector<std::uint32_t>>("ids");
    auto b = Args("cmd", whole).required<std::vector<std::uint32_t>>("ids");
    ASSERT_FALSE(b.has_value()) << c.substr(c.size() - 10);
    ASSERT_FALSE(a.has_value()) << c.substr(c.size() - 10);
    EXPECT_EQ(a.error(), b.error());
    auto oa = Args("cmd", lazy).optional<std::vector<std::uint32_t>>("ids");
    ASSERT_FALSE(oa.has_value());
    EXPECT_EQ(oa.error(), b.error());
  }
}

}  // namespace
}  // namespace zv::app
