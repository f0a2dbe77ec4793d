/*
 * Feeds fixed inputs to the functions of store.h and compares exact results, with no server or
 * session involved. Most of them form one loop: a reply row becomes a document, the last
 * document's id and sort keys become a cursor, and the parsed cursor's keys become the Cypher
 * condition for the next page. Values pass between these steps as typed JSON, objects with $type
 * and _value. Import cells go the other way, from plain text to such values. The tests share only
 * two small helpers, so they can run in any order.
 */
#include "engines/neo4j/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/profile/base64.h"
#include "testing/matchers.h"

namespace zv::engines::neo4j {
namespace {

namespace json = core::json;
using core::ErrorKind;
using zv::testing::ErrorIs;

// The text must be valid JSON, because the result is unwrapped without a check.
json::Value typed(std::string_view text) { return json::parse(text).value(); }

core::ObjectRef object(core::ObjectKind kind, std::string name) {
  return {kind, "neo4j", std::nullopt, std::move(name), std::nullopt};
}

TEST(Neo4jStore, CursorsAreOffsetsOrKeysetPositionsAndNothingElse) {
  const std::string k = "k" + core::base64url_encode_nopad(R"({"o":2,"id":"4:x:1","k":[]})");
  // The offsets test both sides of the 64-bit limit: 2^64 - 1 is accepted and 2^64 refused. Inside
  // a keyset cursor the offset must be a non-negative JSON number, so -1 and the string "2" fail
  // the whole cursor.
  const struct {
    std::optional<std::string> cursor;
    bool ok;
    std::uint64_t offset;
    bool seek;
  } cases[] = {
      {std::nullopt, true, 0, false},
      {"20", true, 20, false},
      {"+20", true, 20, false},
      {"18446744073709551615", true, 18446744073709551615u, false},
      {k, true, 2, true},
      // Without "id" the cursor pages by its offset.
      {"k" + core::base64url_encode_nopad(R"({"o":7,"k":[]})"), true, 7, false},
      {"", false, 0, false},
      {"+", false, 0, false},
      {"-1", false, 0, false},
      {"1x", false, 0, false},
      {"18446744073709551616", false, 0, false},
      {k + "=", false, 0, false},
      {"k+/8", false, 0, false},  // the standard alphabet, not the URL-safe one
      {"k" + core::base64url_encode_nopad("not json"), false, 0, false},
      {"k" + core::base64url_encode_nopad("[1]"), false, 0, false},
      {"k" + core::base64url_encode_nopad(R"({"o":-1})"), false, 0, false},
      {"k" + core::base64url_encode_nopad(R"({"o":"2"})"), false, 0, false},
      {"k", false, 0, false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_page_cursor(c.cursor);
    if (!c.ok) {
      EXPECT_THAT(parsed, ErrorIs(ErrorKind::invalid_input, "Invalid cursor."))
          << c.cursor.value_or("(none)");
      continue;
    }
    ASSERT_TRUE(parsed) << c.cursor.value_or("(none)");
    EXPECT_EQ(parsed->offset, c.offset);
    // This tells the two accepted forms apart: a keyset cursor without an id still parses, but
    // pages by offset alone.
    EXPECT_EQ(parsed->seek.has_value(), c.seek);
  }
  // What a page hands out reads back with its sort keys as sent.
  auto back =
      parse_page_cursor(keyset_cursor(4, "4:x:9", {typed(R"({"$type":"Integer","_value":"30"})")}));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->offset, 4u);
  ASSERT_TRUE(back->seek);
  EXPECT_EQ(back->seek->id, "4:x:9");
  ASSERT_EQ(back->seek->keys.size(), 1u);
  // The key comes back with its type tag. A bare 30 would lose the type that the seek condition
  // chooses its comparison by.
  EXPECT_EQ(json::to_string(back->seek->keys[0]), R"({"$type":"Integer","_value":"30"})");
}

TEST(Neo4jStore, TheSeekConditionFollowsThePageOrder) {
  // Pairs each sort key, with true for descending, with a value written as JSON text. A value
  // without $type, such as the bare 5 further down, is handled as a null key.
  const auto condition = [](std::vector<SortItem> keys, std::vector<std::string> values) {
    std::vector<json::Value> typed_values;
    for (const auto& v : values) typed_values.push_back(typed(v));
    return seek_condition(keys, typed_values);
  };
  // Descending from 30, smaller numbers come next and then the types that Cypher orders below
  // numbers, hence "not null and not a number". Nulls sort first in this direction and have
  // already been passed. Rows equal to 30 are split by element id, which rises even when the sort
  // falls.
  EXPECT_EQ(condition({{"n.age", true}}, {R"({"$type":"Integer","_value":"30"})"}),
            "((n.age) < $seek_0 OR ((n.age) IS NOT NULL AND NOT ((n.age) IS :: INTEGER NOT NULL "
            "OR (n.age) IS :: FLOAT NOT NULL))) OR ((n.age) = $seek_0 AND (elementId(n) > "
            "$seek_id))");
  // Ascending, Cypher puts booleans, numbers and nulls after strings, so each is named as still to
  // come. For a number no later type is left but null, which is why the next case has a plain
  // false in that place.
  EXPECT_EQ(condition({{"n.name", false}}, {R"({"$type":"String","_value":"b"})"}),
            "((n.name) > $seek_0 OR (n.name) IS :: BOOLEAN NOT NULL OR (n.name) IS :: INTEGER NOT "
            "NULL OR (n.name) IS :: FLOAT NOT NULL OR (n.name) IS NULL) OR ((n.name) = $seek_0 AND "
            "(elementId(n) > $seek_id))");
  // Numbers also pass NaN (the one value unequal to itself); nothing sorts after them.
  EXPECT_EQ(condition({{"n.v", false}}, {R"({"$type":"Float","_value":"1.5"})"}),
            "((n.v) > $seek_0 OR (n.v) <> (n.v) OR false OR (n.v) IS NULL) OR ((n.v) = $seek_0 "
            "AND (elementId(n) > $seek_id))");
  // A null key: ascending only nulls follow, descending everything that is not null.
  EXPECT_EQ(condition({{"n.a", false}, {"n.b", true}}, {R"({"$type":"Null","_value":null})", "5"}),
            "(n.a) IS NULL AND (((n.b) IS NOT NULL) OR ((n.b) IS NULL AND (elementId(n) > "
            "$seek_id)))");
  // Dates, non-finite floats and a key count that does not match fall back to offsets.
  for (const char* v :
       {R"({"$type":"Date","_value":"2020-01-01"})", R"({"$type":"Float","_value":"NaN"})",
        R"({"$type":"Float","_value":"Infinity"})"})
    EXPECT_EQ(condition({{"n.d", false}}, {v}), std::nullopt) << v;
  // Two sort keys with one value cannot describe a position, so there is no condition and the page
  // uses its offset.
  EXPECT_EQ(condition({{"n.a", false}, {"n.b", false}}, {R"({"$type":"Integer","_value":"1"})"}),
            std::nullopt);
}

TEST(Neo4jStore, DocumentsFromRows) {
  EXPECT_EQ(page_size(0), 1u);
  EXPECT_EQ(page_size(5000), 1000u);
  EXPECT_EQ(document_label(object(core::ObjectKind::table, "Person"), "4:abc:17"), "(:Person) 17");
  EXPECT_EQ(document_label(object(core::ObjectKind::view, "KNOWS"), "4:abc:17"), "[:KNOWS] 17");
  // An id without a colon is shown whole.
  EXPECT_EQ(document_label(object(core::ObjectKind::table, "Person"), "17"), "(:Person) 17");

  // The properties name and Name differ only in case, so the checks below show that both survive
  // and how they are ordered.
  const json::Value node =
      typed(R"({"$type":"Node","_value":{"_element_id":"4:x:3","_labels":["P"],"_properties":{)"
            R"("name":{"$type":"String","_value":"Ann"},"Name":{"$type":"String","_value":"A"},)"
            R"("age":{"$type":"Integer","_value":"30"},"tags":{"$type":"List","_value":[]}}}})");
  auto doc = document_from_row(object(core::ObjectKind::table, "P"),
                               {typed(R"({"$type":"String","_value":"4:x:3"})"), node});
  EXPECT_EQ(doc.key, "4:x:3");
  EXPECT_EQ(doc.label, "(:P) 3");
  EXPECT_EQ(doc.size_bytes, std::nullopt);
  // The text keeps the properties in the order the server sent them; only the fields below are
  // sorted.
  EXPECT_EQ(
      doc.text,
      "{\n  \"elementId\": \"4:x:3\",\n  \"labels\": [\n    \"P\"\n  ],\n  \"properties\": "
      "{\n    \"name\": \"Ann\",\n    \"Name\": \"A\",\n    \"age\": 30,\n    \"tags\": []\n  "
      "}\n}");
  std::vector<std::string> keys;
  for (const auto& f : doc.fields) keys.push_back(f.key);
  // The sort goes by character code, so the capital N of Name comes before the a of age.
  EXPECT_EQ(keys, (std::vector<std::string>{"Name", "age", "name", "tags"}));

  const json::Value rel = typed(
      R"({"$type":"Relationship","_value":{"_element_id":"5:x:1","_start_node_element_id":"4:x:1",)"
      R"("_end_node_element_id":"4:x:2","_type":"KNOWS","_properties":{"since":{"$type":"Integer","_value":"2001"}}}})");
  auto edge = document_from_row(object(core::ObjectKind::view, "KNOWS"),
                                {typed(R"({"$type":"String","_value":"5:x:1"})"), rel});
  keys.clear();
  for (const auto& f : edge.fields) keys.push_back(f.key);
  // The ids of the two end nodes come before the relationship's own properties, so they are not
  // sorted in among them.
  EXPECT_EQ(keys, (std::vector<std::string>{"start", "end", "since"}));
  EXPECT_EQ(edge.fields[0].type_label, "String");

  // A projected map keeps the server's member order; a short row is no document body.
  auto projected = document_from_row(
      object(core::ObjectKind::table, "P"),
      {typed(R"({"$type":"String","_value":"4:x:3"})"),
       typed(R"({"$type":"Map","_value":{"name":{"$type":"String","_value":"Ann"},)"
             R"("age":{"$type":"Integer","_value":"30"}}})")});
  ASSERT_EQ(projected.fields.size(), 2u);
  // Sorting would have put age first, so this shows that a projection's order is kept, unlike a
  // node's.
  EXPECT_EQ(projected.fields[0].key, "name");
  // A row without columns must not be read past its end: the key stays empty and the missing
  // document reads as null.
  auto empty = document_from_row(object(core::ObjectKind::table, "P"), {});
  EXPECT_EQ(empty.key, "");
  EXPECT_EQ(empty.text, "null");
  EXPECT_TRUE(empty.fields.empty());
}

TEST(Neo4jStore, ImportCellsTakeTheColumnsType) {
  // Blanks around numbers and booleans are trimmed, but a String cell keeps its own. Numbers stay
  // as written, so "+7" is not rewritten, and twenty nines fail because they exceed 64 bits. Date
  // is not one of the named types, so "12" is read as a parameter and becomes an Integer. An
  // absent cell is null even in an Integer column.
  const struct {
    const char* type;
    std::optional<std::string> cell;
    const char* typed_or_message;
  } cases[] = {
      {"Integer", " 42 ", R"({"$type":"Integer","_value":"42"})"},
      {"Integer", "+7", R"({"$type":"Integer","_value":"+7"})"},
      {"Integer", "4.5", "`4.5` is not a whole number"},
      {"Integer", "99999999999999999999", "`99999999999999999999` is not a whole number"},
      {"Float", "1e3", R"({"$type":"Float","_value":"1e3"})"},
      {"Float", "x", "`x` is not a number"},
      {"Boolean", "yes", R"({"$type":"Boolean","_value":true})"},
      {"Boolean", "T", R"({"$type":"Boolean","_value":true})"},
      {"Boolean", " no ", R"({"$type":"Boolean","_value":false})"},
      {"Boolean", "maybe", "`maybe` is not a boolean"},
      {"String", " 42 ", R"({"$type":"String","_value":" 42 "})"},
      {"Date", "12", R"({"$type":"Integer","_value":"12"})"},
      {"Integer", std::nullopt, R"({"$type":"Null","_value":null})"},
  };
  for (const auto& c : cases) {
    auto out = import_cell_to_typed(c.type, c.cell);
    // The result holds either a value or a message, and the one expected text serves both. The
    // message has no column name here; the import puts it in front, as in "ok `maybe` is not a
    // boolean".
    if (auto* v = std::get_if<json::Value>(&out))
      EXPECT_EQ(json::to_string(*v), c.typed_or_message) << c.type << " " << c.cell.value_or("-");
    else
      EXPECT_EQ(std::get<std::string>(out), c.typed_or_message) << c.type;
  }
}

}  // namespace
}  // namespace zv::engines::neo4j
