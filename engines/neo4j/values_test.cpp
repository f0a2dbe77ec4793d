/*
 * Pins down how typed Neo4j values turn into cells, texts, plain JSON and trees, and how parameter
 * text turns back into typed values. The small helpers build a typed value from a type name and a
 * raw JSON payload, then run it through the conversion with the header's own limits. The
 * expectations therefore move with kTextLimit and kHeadLimit, while the tree test states its child
 * counts as plain numbers.
 */
#include "engines/neo4j/values.h"

#include <gtest/gtest.h>

#include <string>

#include "core/profile/base64.h"

namespace zv::engines::neo4j {
namespace {
namespace json = core::json;

// Bad JSON fails the expectation and prints the text, but a default value is returned so that the
// test goes on instead of reading an empty result.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// The payload is spliced in as raw JSON, so a string must bring its own quotes: typed("Float",
// R"("1.5")") gives {"$type":"Float","_value":"1.5"}.
json::Value typed(std::string_view type, std::string payload_json) {
  return parse(std::string(R"({"$type":")") + std::string(type) + R"(","_value":)" + payload_json +
               "}");
}

core::Cell cell(const json::Value& v) { return typed_to_cell(v, kTextLimit, kHeadLimit); }

TEST(Neo4jValues, ScalarsBecomeTheirCells) {
  const std::string digits24 = "123456789012345678901234";
  EXPECT_EQ(cell(typed("Integer", "\"" + digits24 + "\"")), core::Cell::number(digits24));
  EXPECT_EQ(cell(typed("Float", R"("1.5")")), core::Cell::number("1.5"));
  // A Float payload that is no finite double stays text exactly as written; 1e400 has number
  // syntax but lies beyond the range of a double.
  for (const char* odd : {"NaN", "Infinity", "1e400", "x"})
    EXPECT_EQ(cell(typed("Float", std::string("\"") + odd + "\"")), core::Cell::text(odd)) << odd;
  EXPECT_EQ(cell(typed("DateTime", R"("2024-01-02T03:04:05Z")")),
            core::Cell::temporal("2024-01-02T03:04:05Z", true));
  EXPECT_EQ(cell(typed("OffsetDateTime", R"("2024-01-02T03:04:05+01:00")")),
            core::Cell::temporal("2024-01-02T03:04:05+01:00", true));
  EXPECT_EQ(cell(typed("Time", R"("03:04:05+01:00")")),
            core::Cell::temporal("03:04:05+01:00", false));
  EXPECT_EQ(cell(typed("Boolean", "true")), core::Cell::boolean(true));
  // Without a "$type" the value reads as null, whatever "_value" holds. An unknown type name
  // instead shows its payload as JSON, quotes included.
  EXPECT_EQ(cell(parse(R"({"_value":1})")), core::Cell::null());
  EXPECT_EQ(cell(typed("Mystery", R"("a")")), core::Cell::json("\"a\""));
  EXPECT_EQ(typed_to_text(typed("Integer", "\"" + digits24 + "\"")), digits24);
  // In plain JSON the 24 digits become a string, so no digit is lost to a 64-bit or floating
  // number.
  EXPECT_EQ(json::to_string(typed_to_plain(typed("Integer", "\"" + digits24 + "\""))),
            "\"" + digits24 + "\"");
}

TEST(Neo4jValues, LongTextIsCutOnACharacterBoundary) {
  std::string big;
  while (big.size() < 300 * 1024) big += "\xC3\xA9";  // é, two bytes each
  // With one byte in front, the two-byte characters start at odd offsets. The one starting at
  // 262,143 would cross the 262,144 limit, so it is dropped whole and 262,143 bytes remain.
  big.insert(0, "a");                                 // the limit now falls inside a character
  const core::Cell c = cell(typed("String", "\"" + big + "\""));
  const auto& t = std::get<core::Cell::Text>(c.v);
  EXPECT_LE(t.value.size(), kTextLimit);
  EXPECT_EQ(t.value.size(), kTextLimit - 1);
  EXPECT_EQ(t.truncated, true);
  const core::Cell ascii = cell(typed("String", "\"" + std::string(300 * 1024, 'y') + "\""));
  EXPECT_EQ(std::get<core::Cell::Text>(ascii.v).value.size(), kTextLimit);
  EXPECT_EQ(std::get<core::Cell::Text>(ascii.v).truncated, true);
  const std::string exact(kTextLimit, 'x');
  // A text of exactly the limit is not cut and carries no truncation mark.
  EXPECT_EQ(cell(typed("String", "\"" + exact + "\"")), core::Cell::text(exact));
}

TEST(Neo4jValues, Base64IsBinaryWithAHead) {
  std::string bytes;
  for (int i = 0; i < 100; ++i) bytes += static_cast<char>(i);
  const std::string b64 = core::base64_encode(bytes);
  const auto bin = std::get<core::Cell::Binary>(cell(typed("Base64", "\"" + b64 + "\"")).v);
  EXPECT_EQ(bin.length, 100u);
  // The head is 32 bytes at two hex digits each, while the length still counts all 100 bytes.
  EXPECT_EQ(bin.head_hex.size(), 64u);
  EXPECT_EQ(bin.head_hex.substr(0, 6), "000102");
  // Text that does not decode is shown as it is; the empty string does decode, to a binary of zero
  // bytes.
  EXPECT_EQ(cell(typed("Base64", R"("not base64!")")), core::Cell::text("not base64!"));
  EXPECT_EQ(std::get<core::Cell::Binary>(cell(typed("Base64", R"("")")).v).length, 0u);
}

TEST(Neo4jValues, TreesKeepFiveHundredChildren) {
  std::string items = "[";
  for (int i = 0; i < 1200; ++i)
    items += std::string(i ? "," : "") + R"({"$type":"Integer","_value":"1"})";
  items += "]";
  const core::ValueNode tree =
      typed_value_tree("root", typed("List", items), kTextLimit, kHeadLimit);
  ASSERT_EQ(tree.children.size(), 500u);
  EXPECT_EQ(tree.children.back().key, "499");
  // Of 1,200 items the first 500 stay, keyed "0" to "499", and the other 700 are only counted.
  EXPECT_EQ(tree.more, 700u);
  const auto node = typed_value_tree(
      "n",
      typed(
          "Node",
          R"({"_element_id":"4:x:1","_labels":["P"],"_properties":{"b":{"$type":"Integer","_value":"2"},"a":{"$type":"String","_value":"x"},"ab":{"$type":"Null","_value":null}}})"),
      kTextLimit, kHeadLimit);
  // The children of a node value are its properties, sorted by key although the input has b, a,
  // ab; a null property keeps its place.
  ASSERT_EQ(node.children.size(), 3u);
  EXPECT_EQ(node.children[0].key, "a");
  EXPECT_EQ(node.children[1].key, "ab");
  EXPECT_EQ(node.children[2].key, "b");
}

TEST(Neo4jValues, ParametersFromText) {
  struct Case {
    std::optional<std::string> text;
    std::string want;
  };
  const Case cases[] = {
      {" 42 ", R"({"$type":"Integer","_value":"42"})"},
      {"1.5", R"({"$type":"Float","_value":"1.5"})"},
      {"12345678901234567890", R"({"$type":"String","_value":"12345678901234567890"})"},
      {"TRUE", R"({"$type":"String","_value":"TRUE"})"},
      {"true", R"({"$type":"Boolean","_value":true})"},
      {"   ", R"({"$type":"String","_value":"   "})"},
      {"{oops", R"({"$type":"String","_value":"{oops"})"},
      {std::nullopt, R"({"$type":"Null","_value":null})"},
      {"[1, 2.5]",
       R"({"$type":"List","_value":[{"$type":"Integer","_value":"1"},{"$type":"Float","_value":"2.5"}]})"},
  };
  // Spaces around a number are ignored, but blank text keeps its spaces as a string.
  // 12345678901234567890 is above the signed 64-bit maximum of 9223372036854775807, so it goes as
  // a string, as does anything that does not parse as JSON, such as TRUE.
  for (const Case& c : cases)
    EXPECT_EQ(json::to_string(param_from_text(c.text)), c.want) << c.text.value_or("(none)");
}

TEST(Neo4jValues, PointsAndLists) {
  // The fourth coordinate is dropped; text without a usable SRID or without coordinates comes back
  // unchanged.
  EXPECT_EQ(point_literal("SRID=4326;POINT (1.5 2 3 4)"),
            "point({srid: 4326, x: 1.5, y: 2, z: 3})");
  for (const char* same : {"POINT (1 2)", "SRID=;POINT (1 2)", "SRID=7;POINT"})
    EXPECT_EQ(point_literal(same), same);
  EXPECT_EQ(
      typed_to_text(typed(
          "List",
          R"([{"$type":"String","_value":"a"},{"$type":"Null","_value":null},{"$type":"Integer","_value":"3"}])")),
      "a, 3");
  const std::vector<std::vector<json::Value>> rows = {
      {typed("Null", "null")}, {}, {typed("Float", R"("2.5")")}};
  // The null in the first row and the second row's lack of any cell are both passed over until 2.5
  // supplies the type.
  EXPECT_EQ(column_meta("c", rows, 0), (core::ColumnMeta{"c", "Float", true}));
  EXPECT_EQ(column_meta("c", {}, 0), (core::ColumnMeta{"c", "Null", false}));
}

}  // namespace
}  // namespace zv::engines::neo4j
