/*
 * Checks the printer by comparing exact text. Single values are stored under the key "v" of a
 * fresh document, fetched back as a Value and printed on one line; whole documents are built from
 * JSON, from appended keys or from raw bytes and printed through write_shell_document. Most tests
 * are tables whose loop streams the input or expected text, so a failure names its row. The rows
 * cluster around limits: array length, number notation, years 0 and 9999, and nesting depth.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "engines/mongodb/shell_printer.h"
#include "engines/mongodb/value.h"

namespace zv::engines::mongodb {
namespace {

// The value of field "v" of a document filled by `fill`.
Value value_of(const std::function<void(Document&)>& fill) {
  // `fill` must append a field named "v", or the lookup below fails. The Value is built while `d`
  // still holds the bytes that the iterator points into.
  Document d = new_document();
  fill(d);
  bson_iter_t it;
  // EXPECT is used because the ASSERT macros return without a value, which does not compile in a
  // function that returns one.
  EXPECT_TRUE(bson_iter_init_find(&it, d.get(), "v"));
  return Value(*bson_iter_value(&it));
}

std::string one_line(const Value& v) {
  std::string out;
  write_shell_value(out, v.get(), false, 0);
  return out;
}

// Starts at depth 0, so the closing brace of the outermost document stands at the left margin.
std::string pretty(const bson_t& doc) {
  std::string out;
  write_shell_document(out, doc, true, 0);
  return out;
}

TEST(ShellPrinterTest, WritesEachType) {
  // Shared by three rows that take 16, 3 and 1 of its bytes. The lambdas capture it, `oid` and
  // `dec` by reference, so all three must live until the loop at the end of the test.
  const std::uint8_t uuid[16] = {0x12, 0x3e, 0x45, 0x67, 0xe8, 0x9b, 0x12, 0xd3,
                                 0xa4, 0x56, 0x42, 0x66, 0x14, 0x17, 0x40, 0x00};
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, "507f1f77bcf86cd799439011");
  bson_decimal128_t dec;
  // Decimal128 keeps trailing zeros, so the row expects 1.10 and not 1.1.
  bson_decimal128_from_string("1.10", &dec);
  const struct {
    std::string_view name;
    std::function<void(Document&)> fill;
    std::string_view text;
  } cases[] = {
      {"int32",
       [](Document& db) {
         bson_t* b = db.get();
         // The 1 after "v" is the key length in the bson_append calls, here and in the rows below.
         bson_append_int32(b, "v", 1, 5);
       },
       "5"},
      {"int64",
       [](Document& db) {
         bson_t* b = db.get();
         bson_append_int64(b, "v", 1, 5);
       },
       "Long('5')"},
      {"double",
       [](Document& db) {
         bson_t* b = db.get();
         // The integer 1 converts to a double, and the expected text needs its .0 to differ from
         // an int32.
         bson_append_double(b, "v", 1, 1);
       },
       "1.0"},
      {"string",
       [](Document& db) {
         bson_t* b = db.get();
         // A length of -1 makes libbson measure the string itself.
         bson_append_utf8(b, "v", 1, "it's", -1);
       },
       "'it\\'s'"},
      {"bool",
       [](Document& db) {
         bson_t* b = db.get();
         bson_append_bool(b, "v", 1, false);
       },
       "false"},
      {"null",
       [](Document& db) {
         bson_t* b = db.get();
         bson_append_null(b, "v", 1);
       },
       "null"},
      {"undefined",
       [](Document& db) {
         bson_t* b = db.get();
         bson_append_undefined(b, "v", 1);
       },
       "undefined"},
      {"minkey",
       [](Document& db) {
         bson_t* b = db.get();
         bson_append_minkey(b, "v", 1);
       },
       "MinKey()"},
      {"maxkey",
       [](Document& db) {
         bson_t* b = db.get();
         bson_append_maxkey(b, "v", 1);
       },
       "MaxKey()"},
      {"regex",
       [](Document& db) {
         bson_t* b = db.get();
         bson_append_regex(b, "v", 1, "a/b", "i");
       },
       "/a\\/b/i"},
      {"regex class",
       [](Document& db) {
         bson_t* b = db.get();
         // Inside a class a slash cannot end the literal, so it gains no backslash.
         bson_append_regex(b, "v", 1, "[/]", "");
       },
       "/[/]/"},
      {"regex escaped",
       [](Document& db) {
         bson_t* b = db.get();
         // The pattern already holds the backslash; the row proves that no second one is added.
         bson_append_regex(b, "v", 1, "\\/", "");
       },
       "/\\//"},
      {"regex pair",
       [](Document& db) {
         bson_t* b = db.get();
         // The pattern is \\/\[/] as characters. The first two backslashes form a pair, so the
         // slash after them is unescaped and gains its own. The \[ opens no class, so the second
         // slash needs one too.
         bson_append_regex(b, "v", 1, "\\\\/\\[/]", "");
       },
       "/\\\\\\/\\[\\/]/"},
      {"regex newline",
       [](Document& db) {
         bson_t* b = db.get();
         bson_append_regex(b, "v", 1, "a\nb", "m");
       },
       "/a\\nb/m"},
      {"regex empty",
       [](Document& db) {
         bson_t* b = db.get();
         // As a literal this would be //i, which reads as a line comment.
         bson_append_regex(b, "v", 1, "", "i");
       },
       "RegExp('', 'i')"},
      {"regex star",
       [](Document& db) {
         bson_t* b = db.get();
         bson_append_regex(b, "v", 1, "*a", "");
       },
       "RegExp('*a', '')"},
      {"regex open class",
       [](Document& db) {
         bson_t* b = db.get();
         // The class never closes, so no slash after it could end a literal.
         bson_append_regex(b, "v", 1, "[a/", "");
       },
       "RegExp('[a/', '')"},
      {"regex open escape",
       [](Document& db) {
         bson_t* b = db.get();
         // In a literal the final backslash would swallow the closing slash. In the RegExp form it
         // is only a string character, doubled by the quoting.
         bson_append_regex(b, "v", 1, "a\\", "");
       },
       "RegExp('a\\\\', '')"},
      {"code",
       [](Document& db) {
         bson_t* b = db.get();
         bson_append_code(b, "v", 1, "f()");
       },
       "Code('f()')"},
      {"code scope",
       [](Document& db) {
         bson_t* b = db.get();
         bson_t scope;
         bson_init(&scope);
         bson_append_int32(&scope, "a", 1, 1);
         bson_append_code_with_scope(b, "v", 1, "f()", &scope);
         // The scope can be released at once, because appending copies its bytes into the parent.
         bson_destroy(&scope);
       },
       "Code('f()', { a: 1 })"},
      {"timestamp",
       [](Document& db) {
         bson_t* b = db.get();
         bson_append_timestamp(b, "v", 1, 1700000000, 3);
       },
       "Timestamp({ t: 1700000000, i: 3 })"},
      {"timestamp max",
       [](Document& db) {
         bson_t* b = db.get();
         // Both parts are unsigned 32-bit numbers; printed as signed they would show as -1.
         bson_append_timestamp(b, "v", 1, 4294967295u, 4294967295u);
       },
       "Timestamp({ t: 4294967295, i: 4294967295 })"},
      {"uuid",
       [&](Document& db) {
         bson_t* b = db.get();
         bson_append_binary(b, "v", 1, BSON_SUBTYPE_UUID, uuid, 16);
       },
       "UUID('123e4567-e89b-12d3-a456-426614174000')"},
      {"uuid short",
       [&](Document& db) {
         bson_t* b = db.get();
         // The subtype says UUID but only three bytes are stored, so the row must fall back to
         // base64. The bytes 12 3e 45 encode as Ej5F.
         bson_append_binary(b, "v", 1, BSON_SUBTYPE_UUID, uuid, 3);
       },
       "Binary.createFromBase64('Ej5F', 4)"},
      {"binary",
       [](Document& db) {
         bson_t* b = db.get();
         bson_append_binary(b, "v", 1, BSON_SUBTYPE_BINARY,
                            reinterpret_cast<const std::uint8_t*>("abc"), 3);
       },
       "Binary.createFromBase64('YWJj', 0)"},
      {"binary user",
       [&](Document& db) {
         bson_t* b = db.get();
         // The subtype is printed in decimal, so 0x80 shows as 128. One byte encodes to two
         // characters and two signs of padding.
         bson_append_binary(b, "v", 1, BSON_SUBTYPE_USER, uuid, 1);
       },
       "Binary.createFromBase64('Eg==', 128)"},
      {"oid",
       [&](Document& db) {
         bson_t* b = db.get();
         bson_append_oid(b, "v", 1, &oid);
       },
       "ObjectId('507f1f77bcf86cd799439011')"},
      {"date 0",
       [](Document& db) {
         bson_t* b = db.get();
         bson_append_date_time(b, "v", 1, 0);
       },
       "ISODate('1970-01-01T00:00:00.000Z')"},
      {"date -1",
       [](Document& db) {
         bson_t* b = db.get();
         // One millisecond before the epoch must fall in the previous day, not at a negative time
         // of day.
         bson_append_date_time(b, "v", 1, -1);
       },
       "ISODate('1969-12-31T23:59:59.999Z')"},
      {"date 10000",
       [](Document& db) {
         bson_t* b = db.get();
         // The first millisecond of year 10000, one past the value in the next row, so the pair
         // pins the upper limit.
         bson_append_date_time(b, "v", 1, 253402300800000);
       },
       "new Date(253402300800000)"},
      {"date last",
       [](Document& db) {
         bson_t* b = db.get();
         bson_append_date_time(b, "v", 1, 253402300799999);
       },
       "ISODate('9999-12-31T23:59:59.999Z')"},
      {"date before 0",
       [](Document& db) {
         bson_t* b = db.get();
         // One millisecond before year 0 begins; the next row is the first value that prints as an
         // ISODate.
         bson_append_date_time(b, "v", 1, -62167219200001);
       },
       "new Date(-62167219200001)"},
      {"date year 0",
       [](Document& db) {
         bson_t* b = db.get();
         bson_append_date_time(b, "v", 1, -62167219200000);
       },
       "ISODate('0000-01-01T00:00:00.000Z')"},
      {"date min",
       [](Document& db) {
         bson_t* b = db.get();
         // The smallest possible value must be turned away by the day bounds before the calendar
         // types see it.
         bson_append_date_time(b, "v", 1, INT64_MIN);
       },
       "new Date(-9223372036854775808)"},
      {"symbol",
       [](Document& db) {
         bson_t* b = db.get();
         bson_append_symbol(b, "v", 1, "s", 1);
       },
       "Symbol('s')"},
      {"decimal",
       [&](Document& db) {
         bson_t* b = db.get();
         bson_append_decimal128(b, "v", 1, &dec);
       },
       "Decimal128('1.10')"},
      {"dbpointer",
       [&](Document& db) {
         bson_t* b = db.get();
         bson_append_dbpointer(b, "v", 1, "c", &oid);
       },
       "{ $dbPointer: { $ref: 'c', $id: ObjectId('507f1f77bcf86cd799439011') } }"},
      {"empty doc",
       [](Document& db) {
         bson_t* b = db.get();
         bson_t c;
         bson_append_document_begin(b, "v", 1, &c);
         // The child has to be ended before the parent is read, since ending it updates the
         // parent's length and closing bytes.
         bson_append_document_end(b, &c);
       },
       "{}"},
      {"empty array",
       [](Document& db) {
         bson_t* b = db.get();
         bson_t c;
         bson_append_array_begin(b, "v", 1, &c);
         bson_append_array_end(b, &c);
       },
       "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(one_line(value_of(c.fill)), c.text) << c.name;
}

// The rows at 0.0001 and 9999999999999998.0 are inside the plain range, and 0.00001 and 1e16 just
// outside it. 5e-324 and the largest double cover the ends of the exponent range.
TEST(ShellPrinterTest, FormatsDoubles) {
  const struct {
    double x;
    std::string_view text;
  } cases[] = {
      {1, "1.0"},
      {0.1, "0.1"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {0.0001, "0.0001"},
      {123.456, "123.456"},
      {9007199254740992.0, "9007199254740992.0"},
      {1e16, "1e16"},
      {123456789012345680000.0, "1.2345678901234568e20"},
      {0.00001, "1e-5"},
      {1.5e-7, "1.5e-7"},
      {-2.5e20, "-2.5e20"},
      {9999999999999998.0, "9999999999999998.0"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::nan(""), "NaN"},
      {HUGE_VAL, "Infinity"},
      {-HUGE_VAL, "-Infinity"},
  };
  // Comparing text lets the table hold NaN, which is unequal to itself, and tell -0.0 from 0.0,
  // which are equal as numbers.
  for (const auto& c : cases) EXPECT_EQ(format_shell_double(c.x), c.text) << c.text;
}

TEST(ShellPrinterTest, QuotesStringsAndKeys) {
  // The row with 0xc2 0x85 is a C1 control and gets escaped, while 0xc2 0xa0 is just past that
  // range and stays raw. The zero byte needs an explicit length, because a view made from the bare
  // literal would be empty.
  const struct {
    std::string_view in, out;
  } strings[] = {
      {"it's", "'it\\'s'"},
      {"\t", "'\\t'"},
      {"\x01", "'\\u0001'"},
      {"\x08", "'\\u0008'"},
      {"\"", "'\"'"},
      {"é", "'é'"},
      {"a\\b", "'a\\\\b'"},
      {"\r\n", "'\\r\\n'"},
      {"\x7f", "'\\u007f'"},
      {"\xc2\x85", "'\\u0085'"},
      {"\xc2\xa0", "'\xc2\xa0'"},
      {std::string_view("\0", 1), "'\\u0000'"},
  };
  for (const auto& c : strings) EXPECT_EQ(quote_shell_string(c.in), c.out) << c.out;

  // A key stays bare only when it would be a plain ASCII name; a leading digit, a space, a dash, a
  // dot or no characters at all bring quotes.
  const struct {
    std::string_view key, text;
  } keys[] = {
      {"_id", "{ _id: 1 }"},   {"$set", "{ $set: 1 }"}, {"a1", "{ a1: 1 }"},
      {"a b", "{ 'a b': 1 }"}, {"a-b", "{ 'a-b': 1 }"}, {"é", "{ 'é': 1 }"},
      {"1a", "{ '1a': 1 }"},   {"", "{ '': 1 }"},       {"a.b", "{ 'a.b': 1 }"},
  };
  for (const auto& c : keys) {
    Document d = new_document();
    // The length is passed along because a string_view need not end in a zero byte.
    bson_append_int32(d.get(), c.key.data(), static_cast<int>(c.key.size()), 1);
    std::string out;
    write_shell_document(out, *d, false, 0);
    EXPECT_EQ(out, c.text);
  }
}

// Eight numbers stay on one line in pretty layout and nine do not, and an array holding any
// container breaks even with a single element. Small JSON integers become int32, so they print
// without Long.
TEST(ShellPrinterTest, LaysOutDocumentsAndArrays) {
  auto doc = [](const char* json) {
    bson_error_t err;
    Document d(bson_new_from_json(reinterpret_cast<const std::uint8_t*>(json), -1, &err));
    // libbson returns null and fills `err` for bad JSON; the message is read only when the check
    // fails.
    EXPECT_TRUE(d) << err.message;
    return d;
  };
  const struct {
    const char* json;
    std::string_view one_line, pretty;
  } cases[] = {
      {R"({"a": 1, "b": "x"})", "{ a: 1, b: 'x' }", "{\n  a: 1,\n  b: 'x'\n}"},
      {R"({"o": {"p": 1}})", "{ o: { p: 1 } }", "{\n  o: {\n    p: 1\n  }\n}"},
      {R"({"a": [1, 2, 3, 4, 5, 6, 7, 8]})", "{ a: [ 1, 2, 3, 4, 5, 6, 7, 8 ] }",
       "{\n  a: [ 1, 2, 3, 4, 5, 6, 7, 8 ]\n}"},
      {R"({"a": [1, 2, 3, 4, 5, 6, 7, 8, 9]})", "{ a: [ 1, 2, 3, 4, 5, 6, 7, 8, 9 ] }",
       "{\n  a: [\n    1,\n    2,\n    3,\n    4,\n    5,\n    6,\n    7,\n    8,\n    9\n  ]\n}"},
      {R"({"a": [{"a": 1}]})", "{ a: [ { a: 1 } ] }",
       "{\n  a: [\n    {\n      a: 1\n    }\n  ]\n}"},
      {R"({"a": [[]]})", "{ a: [ [] ] }", "{\n  a: [\n    []\n  ]\n}"},
      {R"({"a": {}, "b": []})", "{ a: {}, b: [] }", "{\n  a: {},\n  b: []\n}"},
      {R"({})", "{}", "{}"},
  };
  for (const auto& c : cases) {
    Document d = doc(c.json);
    std::string line;
    write_shell_document(line, *d, false, 0);
    EXPECT_EQ(line, c.one_line) << c.json;
    EXPECT_EQ(pretty(*d), c.pretty) << c.json;
  }
  // Indentation follows the depth given.
  Document d = doc(R"({"p": 1})");
  std::string out;
  write_shell_document(out, *d, true, 2);
  // Depth 2 puts the field at level three, six spaces in, and the closing brace at four. The
  // opening brace has no indent, as it continues the caller's line.
  EXPECT_EQ(out, "{\n      p: 1\n    }");
}

TEST(ShellPrinterTest, VeryDeepNestingIsElided) {
  // A chain of 200000 documents, as a hostile server might send: bounded recursion.
  constexpr std::uint32_t kLevels = 200'000;
  // Written as bytes: each level is { a: <next level> }, the innermost { x: 1 }.
  const std::uint8_t inner[] = {12, 0, 0, 0, 0x10, 'x', 0, 1, 0, 0, 0, 0};
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t i = 0; i < kLevels; ++i) {
    // The innermost document takes 12 bytes, and each level around it adds 8: four for the length,
    // three for the type and key, one for the end. The outermost length is therefore 1600012 and
    // the last one written here is 20.
    std::uint32_t len = 12 + 8 * (kLevels - i);
    // BSON lengths are little-endian, lowest byte first.
    for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<std::uint8_t>(len >> (8 * b)));
    // 0x03 is the BSON type of an embedded document, followed by the key a and its terminator.
    bytes.insert(bytes.end(), {0x03, 'a', 0});
  }
  bytes.insert(bytes.end(), std::begin(inner), std::end(inner));
  // Each of the outer levels still needs its closing zero byte.
  bytes.insert(bytes.end(), kLevels, 0);
  Document root(bson_new_from_data(bytes.data(), bytes.size()));
  ASSERT_TRUE(root);
  std::string out;
  write_shell_document(out, *root, false, 0);
  EXPECT_NE(out.find("a: { … }"), std::string::npos);
  // A thousand levels at seven characters each, plus the elided one, come to about 7000, so the
  // limit fails if many more levels are printed.
  EXPECT_LT(out.size(), 10'000u);
}

TEST(ShellPrinterTest, IsoMillis) {
  EXPECT_EQ(format_iso_millis(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(format_iso_millis(951782400000), "2000-02-29T00:00:00.000Z");
  // Truncated division gives day -1 and rest -1, which must become day -2 with 86399999 ms, hence
  // December 30 and not 31.
  EXPECT_EQ(format_iso_millis(-86400001), "1969-12-30T23:59:59.999Z");
  EXPECT_EQ(format_iso_millis(253402300800000), std::nullopt);
  EXPECT_EQ(format_iso_millis(INT64_MAX), std::nullopt);
  EXPECT_EQ(format_iso_millis(INT64_MIN), std::nullopt);
}

}  // namespace
}  // namespace zv::engines::mongodb
