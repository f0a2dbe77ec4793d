/*
 * Checks the conversion of text cells by comparing the shell form and numeric BSON type of the
 * results. Two small helpers build the actual and the expected string in the same format, so one
 * table can cover successes and error messages alike. Further tests cover errors passed on from
 * the literal parser, shortening and masking of quoted cells, and the pairing of columns with
 * cells.
 */
#include "engines/mongodb/typed.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "engines/mongodb/test_util.h"
#include "testing/matchers.h"

namespace zv::engines::mongodb {
namespace {

using core::ErrorKind;
using zv::testing::ErrorIs;

// The shell text and type of a typed cell, or "error: {message}".
std::string typed(std::string_view text, std::string_view type) {
  core::Result<Value> r = typed_value(text, type);
  // A failure becomes ordinary text, so the table can expect a message in the same column as a
  // value.
  if (!r) return "error: " + r.error().message;
  std::string out;
  write_shell_value(out, r.value().get(), false, 0);
  // The type number is part of the comparison because shell text alone need not show which BSON
  // type was stored.
  return out + " " + std::to_string(static_cast<int>(r.value().type()));
}

// Must build the same "text number" layout as typed(), or the successful cases in the table cannot
// match.
std::string t(const char* shell, bson_type_t type) {
  return std::string(shell) + " " + std::to_string(static_cast<int>(type));
}

TEST(MongoTypedValues, ConvertsByColumnType) {
  // Rows with a type name come first, then those that are guessed. Several rows form pairs that
  // fix a boundary: " 42 " is trimmed for "Int64" but kept whole for "String", and "-inf" converts
  // in a "Double" column while "inf" without a type stays a string.
  const struct {
    std::string_view text;
    std::string_view type;
    std::string expected;
  } cases[] = {
      {"3000000000", "Int32", t("Long('3000000000')", BSON_TYPE_INT64)},
      {"42", "Int32", t("42", BSON_TYPE_INT32)},
      {"12.5", "Int32", "error: `12.5` is not a whole number."},
      {"9223372036854775808", "Int64", "error: `9223372036854775808` is not a whole number."},
      {" 42 ", "Int64", t("Long('42')", BSON_TYPE_INT64)},
      {" 42 ", "String", t("' 42 '", BSON_TYPE_UTF8)},
      {"1e3", "Double", t("1000.0", BSON_TYPE_DOUBLE)},
      {"-inf", "Double", t("-Infinity", BSON_TYPE_DOUBLE)},
      {"nan(1)", "Double", "error: `nan(1)` is not a number."},
      {"0x10", "Double", "error: `0x10` is not a number."},
      {"YES", "Boolean", t("true", BSON_TYPE_BOOL)},
      {"No", "Boolean", t("false", BSON_TYPE_BOOL)},
      {"T", "Boolean", t("true", BSON_TYPE_BOOL)},
      {"2", "Boolean", "error: `2` is not true or false."},
      {"65A1F0C2E4B0A1B2C3D4E5F6", "ObjectId",
       t("ObjectId('65a1f0c2e4b0a1b2c3d4e5f6')", BSON_TYPE_OID)},
      {"65a1f0c2e4b0a1b2c3d4e5f", "ObjectId",
       "error: `65a1f0c2e4b0a1b2c3d4e5f` is not an ObjectId (24 hex digits)."},
      {"65a1f0c2e4b0a1b2c3d4e5fg", "ObjectId",
       "error: `65a1f0c2e4b0a1b2c3d4e5fg` is not an ObjectId (24 hex digits)."},
      {"2024-01-05", "Date", t("ISODate('2024-01-05T00:00:00.000Z')", BSON_TYPE_DATE_TIME)},
      {"yesterday", "Date", "error: `yesterday` is not an ISO 8601 date."},
      {"1.50", "Decimal128", t("Decimal128('1.50')", BSON_TYPE_DECIMAL128)},
      {"one", "Decimal128", "error: `one` is not a decimal number."},
      {"{a: 1}", "Array", t("{ a: 1 }", BSON_TYPE_DOCUMENT)},
      {"[1, 2]", "Object", t("[ 1, 2 ]", BSON_TYPE_ARRAY)},
      {"x", "Timestamp", t("'x'", BSON_TYPE_UTF8)},
      {"x", "int32", t("'x'", BSON_TYPE_UTF8)},
      // Untyped cells are guessed.
      {"42", "", t("42", BSON_TYPE_INT32)},
      {"9007199254740993", "", t("Long('9007199254740993')", BSON_TYPE_INT64)},
      {"007", "", t("7", BSON_TYPE_INT32)},
      {"1e3", "", t("1000.0", BSON_TYPE_DOUBLE)},
      {"-0.5", "Null", t("-0.5", BSON_TYPE_DOUBLE)},
      {"true", "", t("true", BSON_TYPE_BOOL)},
      {"True", "", t("'True'", BSON_TYPE_UTF8)},
      {"{a: 1}", "", t("{ a: 1 }", BSON_TYPE_DOCUMENT)},
      {"[1, 2]", "", t("[ 1, 2 ]", BSON_TYPE_ARRAY)},
      {"{oops", "", t("'{oops'", BSON_TYPE_UTF8)},
      {"NaN", "", t("'NaN'", BSON_TYPE_UTF8)},
      {"inf", "", t("'inf'", BSON_TYPE_UTF8)},
      {"  ", "", t("'  '", BSON_TYPE_UTF8)},
      {"null", "", t("'null'", BSON_TYPE_UTF8)},
  };
  for (const auto& c : cases) {
    // The type and cell are added to a failure message, since the loop shares one assertion line.
    EXPECT_EQ(typed(c.text, c.type), c.expected) << c.type << " `" << c.text << "`";
  }
}

// The unfinished literal must fail with the parser's own error kind, not with the invalid_input
// kind of the other conversions.
TEST(MongoTypedValues, ArrayColumnPassesTheParserError) {
  EXPECT_THAT(typed_value("[1,", "Array"), ErrorIs(ErrorKind::syntax, ::testing::_));
}

TEST(MongoTypedValues, QuotesAtMost200CharactersMasked) {
  // With 300 characters the cell passes the limit, so the message must hold exactly 200 of them
  // followed by the ellipsis inside the closing quote.
  const std::string cell = std::string(300, 'x');
  core::Result<Value> r = typed_value(cell, "Int32");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "`" + std::string(200, 'x') + "…` is not a whole number.");
  // This cell is far below the length limit, so its secret part has to disappear through masking
  // and not through shortening.
  core::Result<Value> secret = typed_value("password=hunter2", "Int64");
  ASSERT_FALSE(secret.has_value());
  EXPECT_EQ(secret.error().message.find("hunter2"), std::string::npos) << secret.error().message;
}

TEST(MongoTypedValues, DocumentPairsColumnsAndCells) {
  // Four columns meet three cells: "a" appears twice, the second cell is null and the last column
  // has no cell.
  const TypedColumn columns[] = {{"a", "Int32"}, {"b", ""}, {"a", "String"}, {"c", "Boolean"}};
  auto doc = typed_document(columns, TextCells{"1", std::nullopt, "x"});
  ASSERT_TRUE(doc.has_value());
  std::string shell;
  write_shell_document(shell, *doc.value(), false, 0);
  // The later `a` replaces the earlier in its place; the missing cell leaves `c` out.
  EXPECT_EQ(shell, "{ a: 'x', b: null }");

  // The opposite imbalance: the second cell has no column and must not show up or cause an error.
  const TypedColumn one[] = {{"n", "Int32"}};
  auto longer = typed_document(one, TextCells{"5", "ignored"});
  ASSERT_TRUE(longer.has_value());
  shell.clear();
  write_shell_document(shell, *longer.value(), false, 0);
  EXPECT_EQ(shell, "{ n: 5 }");

  // A failing cell makes the whole row fail with that cell's message; no partial document comes
  // back.
  EXPECT_THAT(typed_document(one, TextCells{"five"}),
              ErrorIs(ErrorKind::invalid_input, "`five` is not a whole number."));
}

}  // namespace
}  // namespace zv::engines::mongodb
