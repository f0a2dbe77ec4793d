/*
 * Checks the typed JSON functions against literal inputs: validation messages, number syntax,
 * import conversion, item parsing, plain rendering, cells, size estimates and key comparison.
 * Where a test needs a typed value, `parse` builds it from JSON text, so the tables read like what
 * DynamoDB sends. Messages are compared word for word, so rewording one in the implementation
 * means changing its row here. The tests share no state and can run in any order.
 */
#include "engines/dynamodb/values.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zv::engines::dynamodb {
namespace {

namespace json = core::json;
using ::testing::HasSubstr;

// A malformed literal is reported with its text but does not stop the test: the fatal ASSERT
// macros need a function returning void, so a default value goes back instead.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

TEST(TypedValues, CheckMessages) {
  // Base64 is checked down to its unused bits: "AAE=" carries 18 bits for two bytes and its last
  // two are 00, while "AAF=" ends in 01 and is refused. The error inside the nested map names the
  // member `a` but gives no index for the list.
  const struct {
    std::string_view value;
    std::optional<std::string_view> message;
  } cases[] = {
      {R"({"S": "a"})", std::nullopt},
      {R"({"N": "-1.5e3"})", std::nullopt},
      {R"({"N": 1.5})", R"(1.5 is not a number (write numbers as strings: {"N": "1.5"}))"},
      {R"({"N": "abc"})", R"("abc" is not a number (write numbers as strings: {"N": "1.5"}))"},
      {R"({"NULL": false})", "NULL has the wrong payload type"},
      {R"({"S": "a", "N": "1"})",
       R"(expected one type such as {"S": "text"} or {"N": "1"}, got {"S":"a","N":"1"})"},
      {R"({"SS": []})", "SS cannot be empty"},
      {R"({"NS": ["1", "1"]})", "NS has `1` twice"},
      {R"({"NS": ["1", 2]})", "NS holds strings"},
      {R"({"BS": ["***"]})", "`***` is not base64"},
      {R"({"B": "AAE="})", std::nullopt},
      {R"({"B": "AAF="})", "B must be base64 text"},
      {R"({"M": {"a": {"L": [{"S": 1}]}}})", "a: S has the wrong payload type"},
      {R"({"L": "x"})", "L must be an array"},
  };
  for (const auto& c : cases) {
    const auto got = check_typed_value(parse(c.value));
    // The `<valid>` placeholder makes a wrongly accepted value show up as a readable mismatch
    // instead of an empty optional.
    if (c.message)
      EXPECT_EQ(got.value_or("<valid>"), *c.message) << c.value;
    else
      EXPECT_EQ(got, std::nullopt) << c.value;
  }
}

TEST(TypedValues, NumberTexts) {
  const std::string digits64(64, '7');
  const struct {
    // Owns its text because `digits64 + "7"` is a temporary that a string_view would outlive.
    // Those two rows sit on either side of `kMaxNumberTextBytes`: 64 bytes pass, 65 do not.
    std::string text;
    bool ok;
  } cases[] = {
      {digits64, true}, {digits64 + "7", false},
      {"1", true},      {".5", true},
      {"1.", true},     {"+2e-3", true},
      {"--5", true},    {"+-5", true},
      {"", false},      {".", false},
      {"e5", false},    {"1e", false},
      {"1.2.3", false}, {"0x10", false},
      {"1 000", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_number_text(c.text), c.ok) << c.text;
}

TEST(TypedValues, FromImportText) {
  // Without a declared type the text decides: " 42 " turns into a trimmed number, while " hello "
  // stays a string with its blanks. Set elements are turned into text before duplicates are looked
  // for, so "1" and 1 collide in an NS.
  const struct {
    std::string_view type, text;
    std::string_view expected;  // compact JSON, or the message
  } cases[] = {
      {"BOOL", " Yes ", R"({"BOOL":true})"},
      {"BOOL", "maybe", "`maybe` is not a boolean"},
      {"SS", R"(["a", 5])", R"({"SS":["a","5"]})"},
      {"NS", R"(["1", 1])", "NS has `1` twice"},
      {"", " 42 ", R"({"N":"42"})"},
      {"", " hello ", R"({"S":" hello "})"},
      {"M", R"({"a": [1, null]})", R"({"M":{"a":{"L":[{"N":"1"},{"NULL":true}]}}})"},
      {"L", "not json", "`not json` is not JSON"},
  };
  for (const auto& c : cases) {
    const auto r = typed_from_text(c.type, c.text);
    EXPECT_EQ(r ? json::to_string(*r) : r.error(), c.expected) << c.type << " " << c.text;
  }
}

TEST(TypedValues, ParseItemMessages) {
  EXPECT_EQ(parse_item("[]").error().message,
            "An item is a JSON object of attribute names to typed values.");
  // Key attributes are not asked for at this stage, so an empty object is a valid item.
  EXPECT_TRUE(parse_item(" {} ").has_value());
  EXPECT_EQ(
      parse_item(R"({"a": {"X": "1"}})").error().message,
      R"(Attribute `a`: expected one type such as {"S": "text"} or {"N": "1"}, got {"X":"1"})");
  // Just the fixed lead is pinned, which leaves the detail after it free to change.
  EXPECT_THAT(parse_item("{").error().message, HasSubstr("This is not valid DynamoDB JSON: "));
}

// The plain rendering is JSON that an independent reader takes for the same
// value as the item without its type wrappers.
TEST(TypedValues, PlainRenderingAgreesWithNlohmann) {
  const json::Value item = parse(R"({"M": {
      "s": {"S": "q\"uote \\ \u00e9 \u0001 \u2028"},
      "n": {"N": "-12.50"},
      "b": {"BOOL": false},
      "z": {"NULL": true},
      "l": {"L": [{"N": "1"}, {"S": "two"}, {"L": []}]},
      "ss": {"SS": ["x", "y"]},
      "ns": {"NS": ["3", "4.5"]},
      "m": {"M": {"deep": {"M": {}}}}}})");
  std::string out;
  write_plain_json(item, out);
  // `ordered_json` compares members in sequence, so this also checks that the rendering keeps the
  // item's attribute order.
  const auto expected = nlohmann::ordered_json::parse(
      R"({"s":"q\"uote \\ \u00e9 \u0001 \u2028","n":-12.50,"b":false,"z":null,"l":[1,"two",[]],)"
      R"("ss":["x","y"],"ns":[3,4.5],"m":{"deep":{}}})");
  EXPECT_EQ(nlohmann::ordered_json::parse(out), expected) << out;
  // Once parsed, -12.50 and -12.5 are equal, so the trailing zero can only be checked in the text.
  EXPECT_THAT(out, HasSubstr(R"("n":-12.50)"));  // number texts are copied verbatim
}

TEST(TypedValues, CellsOfAttributes) {
  const std::string long_text(300'000, 'x');
  const auto s =
      attribute_field("s", typed_value("S", json::Value::string(long_text)), 262'144, 32);
  EXPECT_TRUE(s.value.is_shortened());
  // The text limit of 4 must not cut a number: a shortened one would read as a different value.
  const auto n = attribute_field("n", parse(R"({"N": "123456789012345678901234567890"})"), 4, 32);
  EXPECT_EQ(n.value, core::Cell::number("123456789012345678901234567890"));
  // A payload that does not decode is still shown, as the text it came as.
  const auto bad_b = attribute_field("b", parse(R"({"B": "not base64!"})"), 262'144, 32);
  EXPECT_EQ(bad_b.value, core::Cell::text("not base64!"));
  // Five digits pack two to a byte, giving 3, plus 1 makes 4. The list below takes 3 for itself, 2
  // for "ab", 1 for the boolean and 1 for each of its two elements: 8.
  EXPECT_EQ(attribute_size(parse(R"({"N": "12345"})")), 4u);
  EXPECT_EQ(attribute_size(parse(R"({"L": [{"S": "ab"}, {"BOOL": true}]})")), 8u);
}

// One value, one text: the key DynamoDB sees, however the number is written.
TEST(TypedValues, NumbersCompareByValue) {
  // The 38-digit rows rule out comparing through a double, which would make the numbers ending in
  // 78 and 79 equal.
  const struct {
    std::string_view a, b;
    bool same;
  } cases[] = {
      {"1", "1.0", true},
      {"1", "1e0", true},
      {"1", "+1", true},
      {"10", "1e1", true},
      {"10", "1E+1", true},
      {"0", "-0", true},
      {"0", "0.000e5", true},
      {"-1.50", "-15e-1", true},
      {"0.00012", "1.2E-4", true},
      {"100", "1e2", true},
      {"007", "7", true},
      {"12345678901234567890123456789012345678", "1.2345678901234567890123456789012345678e37",
       true},
      {"1", "-1", false},
      {"1", "10", false},
      {"1", "1.000001", false},
      {"12345678901234567890123456789012345678", "12345678901234567890123456789012345679", false},
      {"1e2", "1e-2", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonical_number(c.a) == canonical_number(c.b), c.same) << c.a << " / " << c.b;
  }
  const std::vector<std::string> pk = {"pk"};
  const auto key = [&](std::string_view typed) { return item_key_identity(parse(typed), pk); };
  EXPECT_EQ(key(R"({"pk": {"N": "10"}})"), key(R"({"pk": {"N": "1e1"}})"));
  // The type belongs to the identity: number 10 and string "10" are different keys.
  EXPECT_NE(key(R"({"pk": {"N": "10"}})"), key(R"({"pk": {"S": "10"}})"));
  // Attributes outside the key names must not affect the identity. "AQID" is the bytes 1, 2, 3 and
  // "AQIE" is 1, 2, 4.
  EXPECT_EQ(key(R"({"pk": {"B": "AQID"}})"), key(R"({"pk": {"B": "AQID"}, "x": {"S": "y"}})"));
  EXPECT_NE(key(R"({"pk": {"B": "AQID"}})"), key(R"({"pk": {"B": "AQIE"}})"));
  EXPECT_EQ(key(R"({"other": {"N": "1"}})"), std::nullopt);
}

}  // namespace
}  // namespace zv::engines::dynamodb
