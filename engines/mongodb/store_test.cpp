/*
 * Checks how MongoDB documents are paged, sorted and shown as list items. The cursor cases feed
 * strings to the page cursor parser, both offset cursors and "k" cursors that wrap base64url BSON,
 * and expect a parsed position or one fixed refusal. The other groups are tables of shell-syntax
 * documents with expected results, covering sort direction, index fitness, item rendering and
 * value equality. Documents are built from shell text by one helper, so a literal that does not
 * parse shows up as a test failure of its own.
 */
#include "engines/mongodb/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "core/profile/base64.h"
#include "engines/mongodb/literal.h"
#include "engines/mongodb/shell_printer.h"
#include "testing/matchers.h"

namespace zv::engines::mongodb {
namespace {

using core::ErrorKind;
using zv::testing::ErrorIs;

// Uses EXPECT rather than ASSERT because ASSERT cannot return from a function with a result. A
// parse failure is recorded with its text, and the empty document returned keeps the callers'
// dereference valid.
Document doc(std::string_view shell) {
  auto d = parse_document_argument(shell, "test");
  EXPECT_TRUE(d.has_value()) << shell;
  return d.has_value() ? std::move(d).value() : new_document();
}

// Encodes the raw BSON bytes using the explicit length, since BSON contains zero bytes that would
// cut a C string short.
std::string b64(const bson_t& d) {
  return core::base64url_encode_nopad(
      std::string_view(reinterpret_cast<const char*>(bson_get_data(&d)), d.len));
}

TEST(MongoPageCursor, ReadsOffsetsAndKeys) {
  auto plus = parse_page_cursor(std::string("+10"));
  ASSERT_TRUE(plus.has_value());
  EXPECT_EQ(plus.value().offset, 10u);
  EXPECT_FALSE(plus.value().key);

  // No cursor means the first page, at offset 0; an empty string is a different input and is
  // refused in the next test.
  auto first = parse_page_cursor(std::nullopt);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first.value().offset, 0u);

  // Round trip: what key_cursor writes for offset 2 and this ObjectId must parse back to the same
  // offset and an equal id.
  Value id(parse_literal("ObjectId('65a1f0c2e4b0a1b2c3d4e5f6')").value());
  auto key = parse_page_cursor(key_cursor(2, &id.get()));
  ASSERT_TRUE(key.has_value());
  EXPECT_TRUE(key.value().key);
  EXPECT_EQ(key.value().offset, 2u);
  ASSERT_TRUE(key.value().last_id.has_value());
  EXPECT_TRUE(*key.value().last_id == id);

  // A negative offset is raised to 0 instead of refused, and a key cursor without an id parses
  // with last_id unset.
  Document negative = doc("{ o: Long(-5) }");
  auto clamped = parse_page_cursor("k" + b64(*negative));
  ASSERT_TRUE(clamped.has_value());
  EXPECT_EQ(clamped.value().offset, 0u);
  EXPECT_FALSE(clamped.value().last_id.has_value());
}

TEST(MongoPageCursor, RefusesEverythingElse) {
  Document int32_o = doc("{ o: 2 }");
  Document no_o = doc("{ id: 1 }");
  const std::string refused[] = {
      "",
      "-1",
      "+",
      "1.5",
      "k",
      "k!!",
      "18446744073709551616",
      " 1",
      "1 ",
      // Not BSON: a length prefix that does not match.
      "k" + core::base64url_encode_nopad("not bson at all"),
      // Well-formed BSON but `o` is no int64, or is missing.
      "k" + b64(*int32_o),
      "k" + b64(*no_o),
      // Padding and the standard alphabet are not this cursor's encoding.
      "k" + b64(*doc("{ o: Long(1) }")) + "=",
      "kAA+/",
  };
  // Each bad cursor must give the same kind and message. The backticks make leading and trailing
  // blanks visible in a failure.
  for (const std::string& c : refused) {
    EXPECT_THAT(parse_page_cursor(c), ErrorIs(ErrorKind::invalid_input, "Invalid page cursor."))
        << "`" << c << "`";
  }
}

TEST(MongoPageCursor, RefusesMalformedBsonBehindAValidPrefix) {
  // Length 13, one int64 element "o" whose key runs past the end: only
  // validation catches it.
  std::string bytes = {13, 0, 0, 0, 0x12, 'o', 'o', 'o', 'o', 'o', 'o', 'o', 0};
  EXPECT_THAT(parse_page_cursor("k" + core::base64url_encode_nopad(bytes)),
              ErrorIs(ErrorKind::invalid_input, "Invalid page cursor."));
  // A good `o` followed by a string `id` whose length runs past the end: read
  // without validation, this would pass as a key cursor without an id.
  std::string tail = {26, 0, 0,    0,   0x12, 'o', 0,   2, 0, 0, 0,   0, 0,
                      0,  0, 0x02, 'i', 'd',  0,   100, 0, 0, 0, 'x', 0, 0};
  EXPECT_THAT(parse_page_cursor("k" + core::base64url_encode_nopad(tail)),
              ErrorIs(ErrorKind::invalid_input, "Invalid page cursor."));
}

// The number's type does not matter but its value must be exactly 1 or -1, so 0.5 is not rounded.
// An empty sort counts as ascending, and a second sort field gives none.
TEST(MongoDocumentSort, IdDirection) {
  const struct {
    std::string_view sort;
    IdSort expected;
  } cases[] = {
      {"{}", IdSort::ascending},           {"{ _id: 1 }", IdSort::ascending},
      {"{ _id: -1 }", IdSort::descending}, {"{ _id: Long(-1) }", IdSort::descending},
      {"{ _id: 1.0 }", IdSort::ascending}, {"{ _id: 0.5 }", IdSort::none},
      {"{ _id: 2 }", IdSort::none},        {"{ _id: 'asc' }", IdSort::none},
      {"{ total: 1 }", IdSort::none},      {"{ _id: 1, total: 1 }", IdSort::none},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(id_sort_direction(*doc(c.sort)), c.expected) << c.sort;
  }
}

// The sort must be a prefix of the index key with directions either all equal or all reversed.
// With { a: 1, b: -1 }, the sort { a: -1, b: 1 } is a full reversal and fits, while { a: 1, b: 1 }
// flips only b and does not. Sparse and partial indexes are refused because they can leave
// documents out.
TEST(MongoDocumentSort, IndexSupportsSort) {
  const struct {
    std::string_view index;
    std::string_view sort;
    bool expected;
  } cases[] = {
      {"{ key: { total: 1 } }", "{ total: -1 }", true},
      {"{ key: { total: 1 } }", "{ total: 1 }", true},
      {"{ key: { a: 1, b: -1 } }", "{ a: -1, b: 1 }", true},
      {"{ key: { a: 1, b: -1 } }", "{ a: 1, b: 1 }", false},
      {"{ key: { a: 1, b: 1 } }", "{ a: 1 }", true},
      {"{ key: { a: 1 } }", "{ a: 1, b: 1 }", false},
      {"{ key: { b: 1 } }", "{ a: 1 }", false},
      {"{ key: { a: 'text' } }", "{ a: 1 }", false},
      {"{ key: { a: 1 }, sparse: true }", "{ a: 1 }", false},
      {"{ key: { a: 1 }, partialFilterExpression: {} }", "{ a: 1 }", false},
      {"{ key: { a: 1 } }", "{}", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(index_supports_sort(*doc(c.index), *doc(c.sort)), c.expected)
        << c.index << " " << c.sort;
  }
}

TEST(MongoDocumentItem, LargeDocumentKeepsFieldsWithoutText) {
  Document big = new_document();
  BSON_APPEND_INT32(big.get(), "_id", 7);
  // At 5 MiB the item drops its text and sets truncated, yet keeps key, label, fields and the full
  // BSON size.
  const std::string filler(5 * 1024 * 1024, 'a');
  bson_append_utf8(big.get(), "blob", -1, filler.data(), static_cast<int>(filler.size()));
  core::DocumentEntry item = document_item(*big);
  EXPECT_EQ(item.key, "7");
  EXPECT_EQ(item.label, "_id: 7");
  EXPECT_TRUE(item.truncated);
  EXPECT_TRUE(item.text.empty());
  EXPECT_EQ(item.size_bytes, big->len);
  ASSERT_EQ(item.fields.size(), 2u);
  EXPECT_EQ(item.fields[1].key, "blob");

  // A document without _id is still listed, with "null" standing in for its key.
  core::DocumentEntry anonymous = document_item(*doc("{ a: 1 }"));
  EXPECT_EQ(anonymous.key, "null");
  EXPECT_EQ(anonymous.label, "_id: null");
  EXPECT_EQ(anonymous.text, "{\n  a: 1\n}");
  EXPECT_FALSE(anonymous.truncated);
}

// Field order is ignored inside nested documents but element order counts in arrays. Int32 1 and
// Double 1.0 differ by type, while 0.0 and -0.0 are equal.
TEST(MongoDocumentKeys, ValueEquality) {
  const struct {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"{ v: { a: 1, b: 2 } }", "{ v: { b: 2, a: 1 } }", true},
      {"{ v: { a: 1 } }", "{ v: { a: 1, b: 2 } }", false},
      {"{ v: [1, 2] }", "{ v: [2, 1] }", false},
      {"{ v: 1 }", "{ v: 1.0 }", false},
      {"{ v: 0.0 }", "{ v: -0.0 }", true},
      {"{ v: 'x' }", "{ v: 'x' }", true},
  };
  for (const auto& c : cases) {
    // The iterators point into these buffers, so both documents need names that live through the
    // comparison.
    Document a = doc(c.a), b = doc(c.b);
    bson_iter_t ia, ib;
    ASSERT_TRUE(bson_iter_init_find(&ia, a.get(), "v"));
    ASSERT_TRUE(bson_iter_init_find(&ib, b.get(), "v"));
    EXPECT_EQ(bson_values_equal(*bson_iter_value(&ia), *bson_iter_value(&ib)), c.equal)
        << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace zv::engines::mongodb
