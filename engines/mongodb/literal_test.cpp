/*
 * Pins down which texts the literal parser accepts, what value each one gives, and where a fault
 * is reported. Most checks go through parsed, which folds both outcomes into one string: the value
 * in shell notation, or "error: ", the message and the position after an @. The remaining tests
 * call parse_literal, parse_document_argument or LiteralCursor directly, to look at an error's
 * kind, message and position separately or at the cursor between two reads. The tests share no
 * state and can run in any order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "engines/mongodb/literal.h"
#include "engines/mongodb/test_util.h"
#include "testing/matchers.h"

namespace zv::engines::mongodb {
namespace {

using testing::parsed;

// nested(2, "1") gives "[[1]]". With n levels the inner text starts at position n + 1, which is
// how the positions expected below are worked out.
std::string nested(int levels, std::string_view inner) {
  return std::string(static_cast<std::size_t>(levels), '[') + std::string(inner) +
         std::string(static_cast<std::size_t>(levels), ']');
}

TEST(LiteralTest, ReadsValuesAndReportsFaultsWithPositions) {
  const struct {
    std::string_view text;
    // The type shows in the notation. 2147483648 is one above the int32 maximum and becomes a
    // Long, and 99999999999999999999 exceeds int64 and becomes the double 1e20. Hexadecimal has no
    // such fallback, so 0x8000000000000000 is an error. The sign counts before the width is
    // chosen: -0x80000000 still fits an int32.
    std::string_view shown;
  } cases[] = {
      // blanks, comments and trailing text
      {"", "error: Expected a value. @1"},
      {"   ", "error: Expected a value. @4"},
      {"1 2", "error: Unexpected text after the value. @3"},
      {"1 // note", "1"},
      {"{a: 1} /* x */", "{ a: 1 }"},
      {"/* open", "error: Expected a value. @8"},
      {"\u00a0\u30001", "1"},
      {"// only\n  7", "7"},
      // arrays
      {"[]", "[]"},
      {"[1, 2,]", "[ 1, 2 ]"},
      {"[,]", "error: Expected a value. @2"},
      {"[1 2]", "error: Expected `]` here. @4"},
      {"[1", "error: Expected `]` here. @3"},
      // documents
      {"{}", "{}"},
      {"{ a: 1, }", "{ a: 1 }"},
      {"{a 1}", "error: Expected `:` here. @4"},
      {"{a: 1 b: 2}", "error: Expected `}` here. @7"},
      {"{a:}", "error: Expected a value. @4"},
      {"{1a: 2}", "error: Expected `:` here. @3"},
      {"{-1: 2}", "error: Expected a field name. @2"},
      {"{ a: 1, a: 2 }", "{ a: 2 }"},
      {"{ a: 1, b: 2, a: 3 }", "{ a: 3, b: 2 }"},
      {"{'x': 1, \"y\": 2, `z`: 3, $inc: 4, _id: 5, 10: 6}",
       "{ x: 1, y: 2, z: 3, $inc: 4, _id: 5, '10': 6 }"},
      {"{ 007: 1 }", "{ '007': 1 }"},
      {"{ $match: {} }", "{ $match: {} }"},
      {"{ 'a.b': 1 }", "{ 'a.b': 1 }"},
      {"{ é: 1, ж2: 2, x١: 3 }", "{ 'é': 1, 'ж2': 2, 'x١': 3 }"},
      {"{ 'a\\0b': 1 }", "error: A field name cannot hold the character U+0000. @3"},
      // strings
      {"'a\\x41\\u0042\\u{43}\\q'", "'aABCq'"},
      {"'\\uD83D\\uDE00'", "'😀'"},
      {"'\\uDE00'", "error: Invalid escape. @8"},
      {"'\\uD800x'", "error: Invalid escape. @8"},
      {"'\\x4'", "error: Invalid escape. @4"},
      {"'\\u12'", "error: Invalid escape. @4"},
      {"'\\u{}'", "error: Invalid escape. @5"},
      {"'\\u{+}'", "error: Invalid escape. @5"},
      {"'\\u{110000}'", "error: Invalid escape. @12"},
      {"'\\u{D800}'", "error: Invalid escape. @10"},
      {"'\\u{1F600}'", "'😀'"},
      {"'\\u{12'", "error: Invalid escape. @5"},
      {"'abc", "error: This string is not closed. @1"},
      {"'abc\\", "error: This string is not closed. @1"},
      {"  \"é\\", "error: This string is not closed. @3"},
      {"'a\\\nb'", "'ab'"},
      {"'\\0' ", "'\\u0000'"},
      {"'\\01'", "'\\u00001'"},
      {"'\\b\\f\\v\\n\\r\\t'", "'\\u0008\\u000c\\u000b\\n\\r\\t'"},
      {"\"it's\"", "'it\\'s'"},
      {"`a ${b}`", "'a ${b}'"},
      {"'it''s'", "error: Unexpected text after the value. @5"},
      {"'a\nb\"`'", "'a\\nb\"`'"},
      // regular expressions
      {"/a\\/b[/]c/ix", "/a\\/b[/]c/ix"},
      {"/a/mi", "/a/im"},
      {"/a/g", "error: Unknown regular expression flag `g`. @1"},
      {"/a", "error: This regular expression is not closed. @1"},
      {"/a\nb/", "error: This regular expression is not closed. @1"},
      {"/a/ i", "error: Unexpected text after the value. @5"},
      {"/\\d+\\./", "/\\d+\\./"},
      {"/a\\", "error: This regular expression is not closed. @1"},
      {"/a\\\nb/", "error: This regular expression is not closed. @1"},
      // numbers
      {"42", "42"},
      {"2147483648", "Long('2147483648')"},
      {"99999999999999999999", "1e20"},
      {"-0", "0"},
      {"-0.0", "-0.0"},
      {"1e3", "1000.0"},
      {"0x1F", "31"},
      {"-0x80000000", "-2147483648"},
      {"0x7FFFFFFFFFFFFFFF", "Long('9223372036854775807')"},
      {"+5", "5"},
      {"1.", "1.0"},
      {".5", "0.5"},
      {"1.e5", "100000.0"},
      {".", "error: Invalid number. @1"},
      {"1.2.3", "error: Invalid number. @1"},
      {"1e", "error: Invalid number. @1"},
      {"1e5e5", "error: Invalid number. @1"},
      {" -1e", "error: Invalid number. @2"},
      {"1_000", "error: Unexpected text after the value. @2"},
      {"+", "error: Expected a value. @1"},
      {"+x", "error: Expected a value. @1"},
      {"--1", "error: Expected a value. @1"},
      {"-NaN", "error: Expected a value. @1"},
      {"0x", "error: Invalid number. @1"},
      {"0x8000000000000000", "error: Invalid number. @1"},
      {"-0x10000000000000000", "error: Invalid number. @1"},
      {"1e400", "Infinity"},
      {"-1e400", "-Infinity"},
      {"1e-400", "0.0"},
      {"-Infinity", "-Infinity"},
      {"+Infinity", "Infinity"},
      // keywords and names
      {"Infinity", "Infinity"},
      {"NaN", "NaN"},
      {"true", "true"},
      {"false", "false"},
      {"null", "null"},
      {"undefined", "undefined"},
      {"True", "error: `True` is not a value. Quote strings, e.g. 'True'. @1"},
      {"paid", "error: `paid` is not a value. Quote strings, e.g. 'paid'. @1"},
      {"{ s: paid }", "error: `paid` is not a value. Quote strings, e.g. 'paid'. @6"},
      {"'é' x", "error: Unexpected text after the value. @5"},
      {"'😀' x", "error: Unexpected text after the value. @5"},
      {"#", "error: Expected a value. @1"},
  };
  // EXPECT rather than ASSERT, so one run reports every failing row, each with its input.
  for (const auto& c : cases) EXPECT_EQ(parsed(c.text), c.shown) << c.text;
}

TEST(LiteralTest, LimitsNestingToOneHundredContainers) {
  // A value may have at most 100 containers around it. The 1 in nested(100, "1") has exactly 100
  // and passes.
  EXPECT_THAT(parsed(nested(100, "1")), ::testing::Not(::testing::StartsWith("error")));
  EXPECT_THAT(parsed(nested(101, "1")),
              ::testing::StartsWith("error: The value is nested too deeply."));
  // The innermost of 101 empty arrays has only 100 around it, so it is accepted; a 102nd bracket
  // has 101 and is reported at its own position.
  EXPECT_THAT(parsed(nested(101, "")), ::testing::Not(::testing::StartsWith("error")));
  EXPECT_EQ(parsed(nested(102, "")), "error: The value is nested too deeply. @102");
  std::string docs;
  for (int i = 0; i < 100; ++i) docs += "{a:";
  EXPECT_THAT(parsed(docs + "1" + std::string(100, '}')),
              ::testing::Not(::testing::StartsWith("error")));
  // Each "{a:" is three characters, so 101 of them fill positions 1 to 303 and the rejected 1
  // stands at 304.
  EXPECT_EQ(parsed("{a:" + docs + "1" + std::string(101, '}')),
            "error: The value is nested too deeply. @304");
  // Constructor arguments count as a level too.
  EXPECT_THAT(parsed(nested(100, "NumberInt(1)")),
              ::testing::StartsWith("error: The value is nested too deeply."));
}

// A repeated key replaces the value but not the place: k3 is given again after k39, yet 'x' must
// appear fourth.
TEST(LiteralTest, RepeatedKeyKeepsItsPlaceInLargeDocuments) {
  std::string text = "{";
  std::string expected = "{ ";
  for (int i = 0; i < 40; ++i) {
    // Every entry ends in a comma, the last one included, so the repeated k3 can simply be added
    // behind the loop.
    text += "k" + std::to_string(i) + ": " + std::to_string(i) + ", ";
    expected += "k" + std::to_string(i) + ": " + (i == 3 ? std::string("'x'") : std::to_string(i)) +
                (i < 39 ? ", " : " }");
  }
  text += "k3: 'x' }";
  EXPECT_EQ(parsed(text), expected);
}

TEST(LiteralTest, HostileTextFailsFast) {
  // A megabyte of brackets stops at the depth limit; an unclosed megabyte string at its quote.
  EXPECT_EQ(parsed(std::string(1 << 20, '[')), "error: The value is nested too deeply. @102");
  // The fault is reported at the opening quote, although the parser finds it only at the end of
  // the text.
  EXPECT_EQ(parsed("'" + std::string(1 << 20, 'a')), "error: This string is not closed. @1");
  // A pasted megabyte name is quoted in the message only in part.
  auto r = parse_literal(std::string(1 << 20, 'x'));
  // ASSERT, because reading the error of a result that succeeded would not be valid.
  ASSERT_FALSE(r);
  // The name appears twice in this message, each time cut to 200 characters plus a three-byte
  // ellipsis, which makes 448 bytes in all.
  EXPECT_LT(r.error().message.size(), 1000u);
  EXPECT_EQ(r.error().message, "`" + std::string(200, 'x') +
                                   "…` is not a value. Quote strings, e.g. '" +
                                   std::string(200, 'x') + "…'.");
  // A name followed by parentheses takes the path for calls, with a message of its own; the
  // excerpt is cut before the parentheses are added.
  auto call = parse_literal(std::string(300, 'y') + "()");
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().message, "`" + std::string(200, 'y') +
                                      "…()` is not supported. Only literal values can be used.");
}

// Positions count characters, not bytes, and a line break does not restart them. In "'é😀' 2" the 2
// is character 6 but byte 10. A carriage return and a line feed count as one each, and so does a
// byte that is not valid UTF-8.
TEST(LiteralTest, PositionsCountCharactersAcrossLines) {
  const struct {
    std::string_view text;
    std::uint32_t position;
  } cases[] = {
      {"\r\n[1 2]", 6}, {"'é😀' 2", 6}, {"[\n 'ab',\n x]", 11}, {"\xff 1", 1}, {"[\xff]", 2},
  };
  for (const auto& c : cases) {
    auto r = parse_literal(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().position, c.position) << c.text;
    EXPECT_EQ(r.error().kind, core::ErrorKind::syntax);
  }
}

TEST(LiteralTest, DocumentArgumentMustBeADocument) {
  using zv::testing::ErrorIs;
  // Blank text stands for an empty document. Its five bytes are the four-byte length and the
  // closing zero of BSON.
  auto empty = parse_document_argument(" \n\t", "filter");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->get()->len, 5u);
  ASSERT_TRUE(parse_document_argument("", "sort"));
  auto doc = parse_document_argument("{ status: 'paid' }", "filter");
  ASSERT_TRUE(doc);
  std::string out;
  write_shell_document(out, **doc, false, 0);
  EXPECT_EQ(out, "{ status: 'paid' }");
  // The last text is written with braces but converts to an ObjectId, so the check must look at
  // the parsed value and not at the first character.
  for (std::string_view text : {"[1]", "5", "ObjectId('507f1f77bcf86cd799439011')",
                                "{ $oid: '507f1f77bcf86cd799439011' }"}) {
    auto r = parse_document_argument(text, "filter");
    EXPECT_THAT(r, ErrorIs(core::ErrorKind::syntax,
                           "The filter must be an object such as { status: 'paid' }."))
        << text;
    // EXPECT_THAT does not stop the test, so the error is read only if there is one. It concerns
    // the value as a whole and therefore has no position.
    if (!r) {
      EXPECT_EQ(r.error().position, std::nullopt);
    }
  }
  // A comment alone is not blank text: it reaches the parser, which finds no value after its 14
  // characters and reports position 15.
  auto comment = parse_document_argument("// just a note", "projection");
  ASSERT_FALSE(comment);
  EXPECT_EQ(comment.error().message, "Expected a value.");
  EXPECT_EQ(comment.error().position, 15u);
  EXPECT_THAT(parse_document_argument("{a 1}", "sort"),
              ErrorIs(core::ErrorKind::syntax, "Expected `:` here."));
}

TEST(LiteralTest, CursorOperations) {
  LiteralCursor cur("  /* c */ abc$_1 ( 'x' ");
  EXPECT_EQ(cur.read_name(), "abc$_1");
  // A failed read still skips the blanks before it: the cursor moves from offset 16, the end of
  // the name, to the parenthesis at 17. These offsets count from zero, unlike error positions.
  EXPECT_FALSE(cur.read_name());
  EXPECT_EQ(cur.pos(), 17u);
  // A character that does not match is left in place, so the next call can still take the
  // parenthesis.
  EXPECT_FALSE(cur.eat_char(')'));
  EXPECT_TRUE(cur.eat_char('('));
  auto s = cur.read_quoted_string();
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, "x");
  // next_char skips nothing: it hands out the blank after the string, and then no value at the
  // end.
  EXPECT_EQ(cur.next_char(), U' ');
  EXPECT_EQ(cur.next_char(), std::nullopt);
  LiteralCursor digit(" 1a");
  EXPECT_FALSE(digit.read_name());
  EXPECT_EQ(digit.pos(), 1u);
  LiteralCursor bad("x");
  auto e = bad.read_quoted_string();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, "Expected a string.");
  // The expected position is one past the x, not the x itself.
  EXPECT_EQ(e.error().position, 2u);
}

}  // namespace
}  // namespace zv::engines::mongodb
