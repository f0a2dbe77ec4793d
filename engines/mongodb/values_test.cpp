/*
 * Checks how BSON values become result cells, JSON text, expanded trees, table pages and cleaned
 * replies. Inputs are mostly built from canonical Extended JSON, which states the exact BSON type,
 * and by hand with libbson where size matters. Most tests place an iterator on field "v" and pass
 * the value it yields to the function under test. That value points into its document and
 * iterator, so both must stay alive and in place while it is read.
 */
#include "engines/mongodb/values.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "testing/fake_mongo/fake_mongo.h"

namespace zv::engines::mongodb {
namespace {

namespace fm = zv::testing::fake_mongo;
using core::Cell;

/// The value of field "v" of a document written in canonical Extended JSON.
struct Field {
  // Holds the bytes that `it` walks; declared first so it is ready when the constructor body
  // places the iterator.
  fm::Bson doc;
  bson_iter_t it{};
  explicit Field(std::string_view json) : doc(fm::from_json(json)) {
    // EXPECT, not ASSERT: a constructor cannot use the `return` that ASSERT expands to. A missing
    // "v" is therefore recorded as a failure while the test runs on.
    EXPECT_TRUE(bson_iter_init_find(&it, doc.get(), "v"));
  }
  // libbson fills a value slot inside the iterator and returns its address, hence the non-const
  // pointer. The reference is good only while this Field lives, and another call writes the same
  // slot.
  const bson_value_t& value() const { return *bson_iter_value(const_cast<bson_iter_t*>(&it)); }
};

// Several rows sit on an edge. The double 5 prints as "5.0", so it stays distinct from an integer;
// 9007199254740993 is 2^53 + 1, which a double cannot hold, so its digits must survive as text;
// 253402300800000 ms is the first instant of year 10000, which falls back to `new Date(...)` text
// instead of a temporal cell. Code with and without scope shares the name "JavaScript".
TEST(MongoValues, CellOfEveryType) {
  const struct {
    std::string_view json;
    std::string_view type;
    std::string cell;  // core::to_json of the cell
  } cases[] = {
      {R"({"v": {"$numberDouble": "5"}})", "Double", R"j({"kind":"number","value":"5.0"})j"},
      {R"({"v": {"$numberDouble": "NaN"}})", "Double", R"j({"kind":"text","value":"NaN"})j"},
      {R"({"v": {"$numberDouble": "-Infinity"}})", "Double",
       R"j({"kind":"text","value":"-Infinity"})j"},
      {R"({"v": "hi"})", "String", R"j({"kind":"text","value":"hi"})j"},
      {R"({"v": {"a": 1, "b": [true, null]}})", "Object",
       R"j({"kind":"json","value":"{\"a\":1,\"b\":[true,null]}"})j"},
      {R"({"v": [{"$numberLong": "7"}, {"$numberDouble": "1.5"}]})", "Array",
       R"j({"kind":"json","value":"[7,1.5]"})j"},
      {R"({"v": true})", "Boolean", R"j({"kind":"bool","value":true})j"},
      {R"({"v": null})", "Null", R"j({"kind":"null"})j"},
      {R"({"v": {"$undefined": true}})", "Undefined", R"j({"kind":"null"})j"},
      {R"({"v": {"$numberInt": "-3"}})", "Int32", R"j({"kind":"number","value":"-3"})j"},
      {R"({"v": {"$numberLong": "9007199254740993"}})", "Int64",
       R"j({"kind":"number","value":"9007199254740993"})j"},
      {R"({"v": {"$numberDecimal": "1.10"}})", "Decimal128",
       R"j({"kind":"number","value":"1.10"})j"},
      {R"({"v": {"$oid": "65a1b2c3d4e5f60718293a4b"}})", "ObjectId",
       R"j({"kind":"text","value":"65a1b2c3d4e5f60718293a4b"})j"},
      {R"({"v": {"$date": {"$numberLong": "1714564800000"}}})", "Date",
       R"j({"kind":"temporal","value":"2024-05-01T12:00:00.000Z","zoned":true})j"},
      {R"({"v": {"$date": {"$numberLong": "253402300800000"}}})", "Date",
       R"j({"kind":"text","value":"new Date(253402300800000)"})j"},
      {R"({"v": {"$binary": {"base64": "AAEC", "subType": "04"}}})", "Binary",
       R"j({"kind":"binary","length":3,"head_hex":"000102"})j"},
      {R"({"v": {"$timestamp": {"t": 5, "i": 2}}})", "Timestamp",
       R"j({"kind":"text","value":"Timestamp({ t: 5, i: 2 })"})j"},
      {R"({"v": {"$minKey": 1}})", "MinKey", R"j({"kind":"text","value":"MinKey()"})j"},
      {R"({"v": {"$regularExpression": {"pattern": "^a", "options": "i"}}})", "Regex",
       R"j({"kind":"text","value":"/^a/i"})j"},
      {R"({"v": {"$symbol": "sym"}})", "Symbol", R"j({"kind":"text","value":"sym"})j"},
      {R"({"v": {"$dbPointer": {"$ref": "c", "$id": {"$oid": "65a1b2c3d4e5f60718293a4b"}}}})",
       "DbPointer",
       R"j({"kind":"text","value":"{ $dbPointer: { $ref: 'c', $id: ObjectId('65a1b2c3d4e5f60718293a4b') } }"})j"},
      {R"j({"v": {"$code": "g()", "$scope": {"x": 1}}})j", "JavaScript",
       R"j({"kind":"text","value":"Code('g()', { x: 1 })"})j"},
      {R"({"v": {"$maxKey": 1}})", "MaxKey", R"j({"kind":"text","value":"MaxKey()"})j"},
      {R"j({"v": {"$code": "f()"}})j", "JavaScript", R"j({"kind":"text","value":"Code('f()')"})j"},
  };
  for (const auto& c : cases) {
    // Adds the input JSON to a failure message, as the rows share the same two checks.
    SCOPED_TRACE(c.json);
    Field f(c.json);
    EXPECT_EQ(value_type_name(f.value().value_type), c.type);
    Cell cell = value_to_cell(f.value(), core::kPageTextLimit, core::kPageBinaryHead);
    EXPECT_EQ(core::to_json(cell), c.cell);
  }
}

// Dates switch form by range: 0 ms is 1970 and prints as ISO text, while -1 ms lies before 1970
// and keeps its `$numberLong` wrapper. Infinity, decimals and timestamps keep their wrappers too,
// since plain JSON would lose the value or its type.
TEST(MongoValues, RelaxedJsonOfSpecialValuesInDocuments) {
  fm::Bson doc = fm::from_json(
      R"({"d": {"$date": {"$numberLong": "0"}}, "old": {"$date": {"$numberLong": "-1"}}, "o": {"$oid": "65a1b2c3d4e5f60718293a4b"},
          "n": {"$numberDouble": "Infinity"}, "b": {"$binary": {"base64": "AA==", "subType": "80"}}, "k": {"$maxKey": 1},
          "dec": {"$numberDecimal": "2"}, "t": {"$timestamp": {"t": 1, "i": 2}}, "s": "q\""})");
  EXPECT_EQ(
      relaxed_json(*doc),
      R"({"d":{"$date":"1970-01-01T00:00:00.000Z"},"old":{"$date":{"$numberLong":"-1"}},)"
      R"("o":{"$oid":"65a1b2c3d4e5f60718293a4b"},"n":{"$numberDouble":"Infinity"},)"
      R"("b":{"$binary":{"base64":"AA==","subType":"80"}},"k":{"$maxKey":1},"dec":{"$numberDecimal":"2"},)"
      R"("t":{"$timestamp":{"t":1,"i":2}},"s":"q\""})");
}

TEST(MongoValues, LimitsCutOnCharacterBoundaries) {
  // 262143 ASCII bytes then a two-byte character: the cut keeps the ASCII only.
  std::string text(262143, 'a');
  // These two bytes take offsets 262143 and 262144. A cut at the limit of 262144 bytes would keep
  // the first and drop the second, so the text has to end one byte earlier.
  text += "\xc3\xa9";
  text += std::string(300000 - text.size(), 'b');
  fm::Bson doc(bson_new());
  // The key length of -1 makes libbson measure the key up to its terminator; the text's length is
  // given outright.
  bson_append_utf8(doc.get(), "v", -1, text.data(), static_cast<int>(text.size()));
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init_find(&it, doc.get(), "v"));
  Cell cell = value_to_cell(*bson_iter_value(&it), core::kPageTextLimit, core::kPageBinaryHead);
  const auto& t = std::get<Cell::Text>(cell.v);
  EXPECT_EQ(t.value.size(), 262143u);
  EXPECT_EQ(t.truncated, std::optional<bool>(true));

  Field small(R"({"v": "0123456789"})");
  EXPECT_FALSE(
      value_to_cell(small.value(), core::kPageTextLimit, core::kPageBinaryHead).is_shortened());

  // A binary cell reports the full length whatever it shows: 100 bytes with a limit of 32 give
  // length 100 and a head of 32 * 2 = 64 hex digits.
  std::string bytes(100, '\x01');
  fm::Bson bin(bson_new());
  bson_append_binary(bin.get(), "v", -1, BSON_SUBTYPE_BINARY,
                     reinterpret_cast<const std::uint8_t*>(bytes.data()), 100);
  ASSERT_TRUE(bson_iter_init_find(&it, bin.get(), "v"));
  // Held by value because the cell is a temporary; a reference into it would dangle after this
  // statement.
  const auto b =
      std::get<Cell::Binary>(value_to_cell(*bson_iter_value(&it), core::kPageTextLimit, 32).v);
  EXPECT_EQ(b.length, 100u);
  EXPECT_EQ(b.head_hex.size(), 64u);
}

TEST(MongoValues, ExpandedValuesKeepFiveHundredChildrenPerLevel) {
  fm::Bson doc(bson_new());
  bson_t arr;
  // `arr` writes into the parent's buffer, so `doc` must not be appended to or read until the
  // matching end call.
  bson_append_array_begin(doc.get(), "v", -1, &arr);
  for (int i = 0; i < 1200; ++i) {
    // BSON arrays are documents keyed by decimal index, so the keys have to be written out by hand
    // here.
    std::string key = std::to_string(i);
    bson_append_int32(&arr, key.c_str(), -1, i);
  }
  bson_append_array_end(doc.get(), &arr);
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init_find(&it, doc.get(), "v"));
  core::ValueNode expanded =
      value_to_node("v", *bson_iter_value(&it), true, core::kPageTextLimit, 32);
  ASSERT_EQ(expanded.children.size(), 500u);
  EXPECT_EQ(expanded.children.front().key, "0");
  EXPECT_EQ(expanded.children.back().key, "499");
  // 1200 elements less the 500 kept, which are indexes 0 to 499.
  EXPECT_EQ(expanded.more, 700u);
  EXPECT_EQ(expanded.type_label, "Array");
  // Without `expand` the same array stays one JSON cell, and its children are left empty.
  core::ValueNode flat = value_to_node("v", *bson_iter_value(&it), false, core::kPageTextLimit, 32);
  EXPECT_TRUE(flat.children.empty());
  EXPECT_EQ(flat.value.kind(), core::CellKind::json);

  // Expansion goes below the first level: "v" holds "a", which in turn holds "b".
  fm::Bson nested = fm::from_json(R"({"v": {"a": {"b": 1}}})");
  ASSERT_TRUE(bson_iter_init_find(&it, nested.get(), "v"));
  core::ValueNode tree =
      value_to_node("v", *bson_iter_value(&it), true, std::nullopt, std::nullopt);
  // Asserted before indexing, since an empty list would make the next lines read out of bounds.
  ASSERT_EQ(tree.children.size(), 1u);
  ASSERT_EQ(tree.children[0].children.size(), 1u);
  EXPECT_EQ(tree.children[0].children[0].key, "b");
  EXPECT_EQ(tree.children[0].children[0].type_label, "Int32");
}

TEST(MongoValues, PagesTakeColumnsInOrderOfFirstAppearance) {
  std::vector<Document> docs;
  // `from_json` returns a temporary that ends with this statement, so the page is given a deep
  // copy.
  docs.push_back(Document(bson_copy(fm::from_json(R"({"_id": 1, "a": "x"})").get())));
  docs.push_back(
      Document(bson_copy(fm::from_json(R"({"_id": 2, "b": {"$numberLong": "5"}})").get())));
  core::DocumentTable t = tabulate_page(docs);
  ASSERT_EQ(t.columns.size(), 3u);
  EXPECT_EQ(t.columns[0].name, "_id");
  EXPECT_EQ(t.columns[2].name, "b");
  // Column "b" first occurs in the second document, so its type is taken from there.
  EXPECT_EQ(t.columns[2].type_name, "Int64");
  EXPECT_TRUE(t.columns[2].numeric);
  ASSERT_EQ(t.rows.size(), 2u);
  // The first document has no "b"; its row still has a cell for that column, filled with null.
  EXPECT_TRUE(t.rows[0][2].is_null());
  EXPECT_TRUE(tabulate_page({}).columns.empty());
}

TEST(MongoValues, CleanReplyAndCounts) {
  fm::Bson reply = fm::from_json(
      R"({"n": 3, "ok": 1, "operationTime": {"$timestamp": {"t": 1, "i": 1}}, "$clusterTime": {"x": 1}, "nModified": 1})");
  Document clean = clean_reply(*reply);
  EXPECT_EQ(relaxed_json(*clean), R"({"n":3,"nModified":1})");
  EXPECT_EQ(affected_count(*reply), 3u);
  EXPECT_EQ(affected_count(*fm::from_json(R"({"ok": 1})")), 0u);
  EXPECT_EQ(affected_count(*fm::from_json(R"({"n": -2})")), 0u);
  // Cutting toward zero gives -2 here, where rounding down would give -3.
  EXPECT_EQ(reply_integer(*fm::from_json(R"({"n": {"$numberDouble": "-2.9"}})"), "n"), -2);
  // 1e300 is far outside the 64-bit range, where a plain cast would be undefined; the result is
  // held at the maximum.
  EXPECT_EQ(reply_integer(*fm::from_json(R"({"n": {"$numberDouble": "1e300"}})"), "n"),
            std::numeric_limits<std::int64_t>::max());
  // Text is not parsed, even when it spells a number.
  EXPECT_EQ(reply_integer(*fm::from_json(R"({"n": "3"})"), "n"), std::nullopt);
}

}  // namespace
}  // namespace zv::engines::mongodb
