/*
 * Feeds shell-style literal texts to the parser and checks the value, error message or position
 * that comes back. Two tables go through `parsed`, which folds success and failure into one
 * string, so a whole row is a plain text comparison. The other tests call `parse_literal`,
 * `parse_iso_date` or `scalar_to_string` directly, because they need the raw milliseconds, the
 * error object or the empty optional. The tests share no state and can run in any order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "engines/mongodb/literal.h"
#include "engines/mongodb/test_util.h"

namespace zv::engines::mongodb {
namespace {

using testing::parsed;

// Covers the constructor calls, from argument conversion to the position of an error. A bad
// argument value is reported at the start of the call, `new` included, while a syntax error or
// unknown name is reported where it stands: in `NumberInt(paid)` the name starts at character 11,
// hence `@11`. When the text ends too early the position is one past the end, so `new` gives `@4`.
TEST(ConstructorTest, BuildsValuesOrSaysWhatIsWrong) {
  // Many rows sit on a limit: 4294967295 is the largest timestamp part, and 4294967296 is refused.
  // Dates behave differently from integers: `Date(1e300)` clamps to the largest 64-bit value,
  // whereas `NumberLong` refuses a number one past it. Fractions of a millisecond are cut toward
  // zero, so -1.9 becomes -1 and shows as 23:59:59.999. `AQJ=` fails although its length is right,
  // because its last digit sets bits that the padding says are unused.
  const struct {
    // In the `RegExp('a\\0')` row C++ leaves a backslash and a zero in the text, so it is the
    // parser that turns them into U+0000.
    std::string_view text;
    // The value printed back in its normal form, not an echo of the input: hex digits turn lower
    // case, offsets become UTC (10:30 at -01:30 shows as 12:00) and regex options are sorted, `mi`
    // to `im`. A failure reads `error: `, the message, then `@` and the position, counted from 1.
    std::string_view shown;
  } cases[] = {
      {"ObjectId('507f1f77bcf86cd799439011')", "ObjectId('507f1f77bcf86cd799439011')"},
      {"new ObjectID('507F1F77BCF86CD799439011')", "ObjectId('507f1f77bcf86cd799439011')"},
      {"ObjectId('xyz')", "error: ObjectId needs 24 hex digits. @1"},
      {"ObjectId(true)", "error: ObjectId() needs a value. @1"},
      {"ObjectId", "error: `ObjectId` is not a value. Quote strings, e.g. 'ObjectId'. @1"},
      // dates
      {"ISODate('2024-01-15')", "ISODate('2024-01-15T00:00:00.000Z')"},
      {"new Date('2024-01-15 10:30:00')", "ISODate('2024-01-15T10:30:00.000Z')"},
      {"ISODate('2024-01-15T10:30:00+02:00')", "ISODate('2024-01-15T08:30:00.000Z')"},
      {"ISODate(' 2024-01-15T10:30:00.1234567-01:30 ')", "ISODate('2024-01-15T12:00:00.123Z')"},
      {"ISODate('1969-12-31T23:59:59.9995Z')",
       "ISODate('1970-01-01T00:00:00.000Z')"},  // toward zero
      {"ISODate('2024-01-15T10:30')", "error: The date is not ISO 8601. @1"},
      {"ISODate('2023-02-29')", "error: The date is not ISO 8601. @1"},
      {"ISODate('2024-01-15T24:00:00Z')", "error: The date is not ISO 8601. @1"},
      {"new Date(1700000000000)", "ISODate('2023-11-14T22:13:20.000Z')"},
      {"Date(1.9)", "ISODate('1970-01-01T00:00:00.001Z')"},
      {"Date(-1.9)", "ISODate('1969-12-31T23:59:59.999Z')"},
      {"Date(NaN)", "ISODate('1970-01-01T00:00:00.000Z')"},
      {"Date(1e300)", "new Date(9223372036854775807)"},
      {"Date(NumberLong('-9223372036854775807'))", "new Date(-9223372036854775807)"},
      {"Date(true)", "error: The date is not valid. @1"},
      {"Date(Decimal128('5'))", "ISODate('1970-01-01T00:00:00.005Z')"},
      // integers, doubles, decimals
      {"NumberLong('9223372036854775807')", "Long('9223372036854775807')"},
      {"NumberLong(5)", "Long('5')"},
      {"Long(' 5 ')", "Long('5')"},
      {"Long('+5')", "Long('5')"},
      {"Long('-5')", "Long('-5')"},
      {"Long('+-5')", "error: Long needs a whole number. @1"},
      {"NumberLong(1e3)", "error: Long needs a whole number. @1"},
      {"NumberLong('9223372036854775808')", "error: Long needs a whole number. @1"},
      {"NumberInt('2147483648')", "error: Int32 needs a 32-bit whole number. @1"},
      {"NumberInt('-2147483648')", "-2147483648"},
      {"NumberInt()", "error: NumberInt() needs a value. @1"},
      {"Int32([])", "error: Int32() needs a value. @1"},
      {"Double('Infinity')", "Infinity"},
      {"Double(' -inf ')", "-Infinity"},
      {"Number('nan')", "NaN"},
      {"Double(3)", "3.0"},
      {"Double('x')", "error: Double needs a number. @1"},
      {"Double('1e')", "error: Double needs a number. @1"},
      {"NumberDecimal('1.10')", "Decimal128('1.10')"},
      {"Decimal128(2)", "Decimal128('2')"},
      {"Decimal128(0.5)", "Decimal128('0.5')"},
      {"Decimal128('abc')", "error: Decimal128 needs a decimal number. @1"},
      // timestamps
      {"Timestamp(1700000000, 1)", "Timestamp({ t: 1700000000, i: 1 })"},
      {"Timestamp({ t: 1700000000, i: 1 })", "Timestamp({ t: 1700000000, i: 1 })"},
      {"Timestamp('5', '6')", "Timestamp({ t: 5, i: 6 })"},
      {"Timestamp(4294967295, 0)", "Timestamp({ t: 4294967295, i: 0 })"},
      {"Timestamp(4294967296, 0)", "error: Timestamp(t, i) needs whole numbers. @1"},
      {"Timestamp(-1, 0)", "error: Timestamp(t, i) needs whole numbers. @1"},
      {"Timestamp({ t: 1.5, i: 0 })", "error: Timestamp({ t, i }) needs whole numbers. @1"},
      {"Timestamp({ t: 1 })", "error: Timestamp({ t, i }) needs whole numbers. @1"},
      {"Timestamp(5)", "error: Timestamp needs { t, i }. @1"},
      {"Timestamp()", "error: Timestamp needs { t, i }. @1"},
      {"Timestamp(1, 2, 3)", "error: Timestamp needs { t, i }. @1"},
      // binary data and UUIDs
      {"BinData(0, 'AQID')", "Binary.createFromBase64('AQID', 0)"},
      {"BinData('+128', ' AQID ')", "Binary.createFromBase64('AQID', 128)"},
      {"BinData(256, 'AQID')", "error: BinData(subtype, base64). @1"},
      {"BinData(0)", "error: BinData(subtype, base64). @1"},
      {"BinData(0, 'AQI')", "error: The base64 data is not valid. @1"},
      {"BinData(0, 'AQJ=')", "error: The base64 data is not valid. @1"},
      {"BinData(0, '')", "Binary.createFromBase64('', 0)"},
      {"Binary.createFromBase64('AQID', 'x')", "Binary.createFromBase64('AQID', 0)"},
      {"Binary.createFromBase64('AQID', 5)", "Binary.createFromBase64('AQID', 5)"},
      {"Binary.createFromBase64()", "error: Binary.createFromBase64() needs a value. @1"},
      {"Binary.createFromHexString('0a0B')", "Binary.createFromBase64('Cgs=', 0)"},
      {"Binary.createFromHexString('+a')", "Binary.createFromBase64('Cg==', 0)"},
      {"Binary.createFromHexString('abc')", "error: The hex string is not valid. @1"},
      {"Binary.createFromHexString(' ab')", "error: The hex string is not valid. @1"},
      {"UUID('123e4567-e89b-12d3-a456-426614174000')",
       "UUID('123e4567-e89b-12d3-a456-426614174000')"},
      {"UUID('123E4567E89B12D3A456426614174000')", "UUID('123e4567-e89b-12d3-a456-426614174000')"},
      {"UUID('{123e4567-e89b-12d3-a456-426614174000}')",
       "UUID('123e4567-e89b-12d3-a456-426614174000')"},
      {"UUID('urn:uuid:123e4567-e89b-12d3-a456-426614174000')",
       "UUID('123e4567-e89b-12d3-a456-426614174000')"},
      {"UUID('123e4567')", "error: UUID needs a valid UUID. @1"},
      {"UUID(' 123e4567-e89b-12d3-a456-426614174000')", "error: UUID needs a valid UUID. @1"},
      {"UUID(null)", "error: UUID() needs a value. @1"},
      // code, symbols, expressions, keys
      {"Code('x')", "Code('x')"},
      {"Code('x', { a: 1 })", "Code('x', { a: 1 })"},
      {"Code(1)", "error: Code needs a string. @1"},
      {"Code('x', 1)", "error: Code needs a string. @1"},
      {"Symbol('s')", "Symbol('s')"},
      {"Symbol()", "error: Symbol() needs a value. @1"},
      {"RegExp('a+', 'mi')", "/a+/im"},
      {"RegExp('a', 'g')", "RegExp('a', 'g')"},  // the literal would refuse g
      {"RegExp('a/b')", "/a\\/b/"},
      {"RegExp('a\\0')", "error: A regular expression cannot hold the character U+0000. @1"},
      {"RegExp()", "error: RegExp() needs a value. @1"},
      {"MinKey()", "MinKey()"},
      {"MaxKey(1, 2)", "MaxKey()"},
      // names, calls and arguments
      {"Math.random()",
       "error: `Math.random()` is not supported. Only literal values can be used. @1"},
      {"[1, Math.random()]",
       "error: `Math.random()` is not supported. Only literal values can be used. @5"},
      {"new", "error: Expected a type after `new`. @4"},
      {"new 5", "error: Expected a type after `new`. @5"},
      {"new Foo", "error: `Foo` is not a value. Quote strings, e.g. 'Foo'. @1"},
      {"new true()", "error: `true()` is not supported. Only literal values can be used. @1"},
      {"Binary.", "error: Expected a name. @8"},
      {"Binary. createFromBase64('AQID')", "Binary.createFromBase64('AQID', 0)"},
      {"Binary .createFromBase64('AQID')",
       "error: `Binary` is not a value. Quote strings, e.g. 'Binary'. @1"},
      {"NumberInt(1, )", "1"},
      {"NumberInt(1 2)", "error: Expected `)` here. @13"},
      {"NumberInt(paid)", "error: `paid` is not a value. Quote strings, e.g. 'paid'. @11"},
      {"NumberLong  ( '7' )", "Long('7')"},
  };
  // EXPECT lets the loop go on after a mismatch, and the streamed text tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(parsed(c.text), c.shown) << c.text;
}

// Calls without arguments make a new value each time, so no fixed text can be expected; the checks
// look at difference, shape and closeness to the clock instead.
TEST(ConstructorTest, FreshValuesDifferOnEachCall) {
  EXPECT_NE(parsed("ObjectId()"), parsed("ObjectId()"));
  auto a = parsed("UUID()"), b = parsed("UUID()");
  EXPECT_NE(a, b);
  // `UUID('` is 6 characters, the UUID 36 and `')` 2, which makes 44. This has to be an ASSERT,
  // since the next check indexes into the string and an error text could be shorter.
  ASSERT_EQ(a.size(), 44u) << a;
  // 6 skips `UUID('`, and 14 skips the groups of 8 and 4 digits, their two hyphens: 8 + 1 + 4 + 1.
  // The character there is the version digit.
  EXPECT_EQ(a[6 + 14], '4') << a;  // version 4
  auto now = parse_literal("Date()");
  // Stops the test before `now` is dereferenced below, which needs a parsed value.
  ASSERT_TRUE(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // Both sides are milliseconds since 1970 in UTC. The clock is read after the parse, so some gap
  // is normal; one minute leaves room for a slow machine, yet still catches a wrong unit or a time
  // zone shift.
  EXPECT_LE(std::llabs(now->get().value.v_datetime - ms), 60'000);
}

// Checks the date reader without a constructor around it. A date alone means midnight UTC, and a
// time without an offset is UTC too: 1705276800000 plus 10.5 hours (37800000 ms) is 1705314600000.
TEST(ConstructorTest, ReadsIsoDates) {
  const struct {
    std::string_view text;
    // Milliseconds since 1970, negative before it, as for year 0. `std::nullopt` means the text
    // must be refused, so a reader that returned 0 for bad input would fail here.
    std::optional<std::int64_t> ms;
  } cases[] = {
      {"2024-01-15", 1705276800000},
      {"2024-01-15T10:30:00Z", 1705314600000},
      {"2024-01-15 10:30:00", 1705314600000},
      {"2024-01-15t10:30:00z", 1705314600000},
      {"2024-01-15T10:30:00.5", 1705314600500},
      {"0000-01-01T00:00:00Z", -62167219200000},
      {"2024-01-15T10:30", std::nullopt},
      {"2024-1-15", std::nullopt},
      {"2024-01-15T10:30:00+2:00", std::nullopt},
      {"2024-01-15T10:30:00.Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_iso_date(c.text), c.ms) << c.text;
}

// A document turns into a typed value only when it has the shape of a known form; the last rows
// must come through as plain documents. Key order and case matter: `$oid` after another key, or
// `$OID`, converts nothing. The search goes into nested values, so `$dbPointer` stays a document
// while the `$oid` inside it becomes an ObjectId.
TEST(ExtendedJsonTest, ConvertsTheDollarFormsAndLeavesOperatorsAlone) {
  // The `subType` here is hexadecimal, so '80' gives 128, whereas the `BinData` constructor reads
  // its subtype as decimal.
  const struct {
    std::string_view text;
    std::string_view shown;
  } cases[] = {
      {"{ $oid: '507f1f77bcf86cd799439011' }", "ObjectId('507f1f77bcf86cd799439011')"},
      {"{ $numberLong: '42' }", "Long('42')"},
      {"{ $numberInt: '-7' }", "-7"},
      {"{ $numberDouble: '-Infinity' }", "-Infinity"},
      {"{ $numberDouble: '2.5' }", "2.5"},
      {"{ $numberDecimal: '1.10' }", "Decimal128('1.10')"},
      {"{ $date: '2024-01-15T00:00:00Z' }", "ISODate('2024-01-15T00:00:00.000Z')"},
      {"{ $date: { $numberLong: '1700000000000' } }", "ISODate('2023-11-14T22:13:20.000Z')"},
      {"{ $uuid: '123e4567-e89b-12d3-a456-426614174000' }",
       "UUID('123e4567-e89b-12d3-a456-426614174000')"},
      {"{ $binary: { base64: 'AQID', subType: '80' } }", "Binary.createFromBase64('AQID', 128)"},
      {"{ $binary: 'AQID', $type: '0' }", "Binary.createFromBase64('AQID', 0)"},
      {"{ $code: 'f()' }", "Code('f()')"},
      {"{ $code: 'f()', $scope: { a: 1 } }", "Code('f()', { a: 1 })"},
      {"{ $symbol: 's' }", "Symbol('s')"},
      {"{ $timestamp: { t: 5, i: 6 } }", "Timestamp({ t: 5, i: 6 })"},
      {"{ $timestamp: { i: 6, t: 4294967295 } }", "Timestamp({ t: 4294967295, i: 6 })"},
      {"{ $minKey: 1 }", "MinKey()"},
      {"{ $maxKey: 1 }", "MaxKey()"},
      {"{ $undefined: true }", "undefined"},
      {"{ $regularExpression: { pattern: 'a/b', options: 'i' } }", "/a\\/b/i"},
      {"{ $dbPointer: { $ref: 'c', $id: { $oid: '507f1f77bcf86cd799439011' } } }",
       "{ $dbPointer: { $ref: 'c', $id: ObjectId('507f1f77bcf86cd799439011') } }"},
      {"[{ $numberLong: '1' }]", "[ Long('1') ]"},
      // not forms: plain documents
      {"{ $gt: 5 }", "{ $gt: 5 }"},
      {"{ $oid: '507f1f77bcf86cd799439011', a: 1, b: 2 }",
       "{ $oid: '507f1f77bcf86cd799439011', a: 1, b: 2 }"},
      {"{ a: 1, $oid: 'x' }", "{ a: 1, $oid: 'x' }"},
      {"{ $regex: 'a', $options: 'i' }", "{ $regex: 'a', $options: 'i' }"},
      {"{ $ref: 'c', $id: 1 }", "{ $ref: 'c', $id: 1 }"},
      {"{ $OID: 'x' }", "{ $OID: 'x' }"},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.text), c.shown) << c.text;
}

// Once a document counts as a form, bad content is an error and does not fall back to a plain
// document. One extra key beside `$oid` is refused here, though the table above keeps a document
// with two extra keys. The forms are also stricter than the constructors: `Double` takes `-inf`
// and `ISODate` a date without a time, but `$numberDouble: 'inf'` and `$date: '2024-01-15'` fail.
TEST(ExtendedJsonTest, RefusedFormsFailAtTheirBrace) {
  const struct {
    std::string_view text;
    // Place of the form's own opening brace, counted from 1, even when it is nested: in ` { a: {
    // $uuid: 'x' } }` the inner brace is character 7.
    std::uint32_t position;
  } cases[] = {
      {"{ $numberLong: 42 }", 1},
      {"{ $oid: 'xyz' }", 1},
      {"[ 1, { $oid: '507f1f77bcf86cd799439011', a: 1 } ]", 6},
      {"{ $numberInt: '2147483648' }", 1},
      {"{ $date: 5 }", 1},
      {"{ $date: '2024-01-15' }", 1},
      {"{ $binary: { base64: 'AQI', subType: '0' } }", 1},
      {"{ $binary: 'AQID' }", 1},
      {"{ $timestamp: { t: -1, i: 0 } }", 1},
      {"{ $timestamp: { t: 1, i: 0, x: 1 } }", 1},
      {"{ $minKey: 2 }", 1},
      {"{ $undefined: false }", 1},
      {"{ $code: 'x', $other: {} }", 1},
      {"{ $numberDouble: 'inf' }", 1},
      {"{ $numberDecimal: 1 }", 1},
      {"{ $dbPointer: { $ref: 'c', $id: 1 } }", 1},
      {"{ $regularExpression: { pattern: 'a' } }", 1},
      {" { a: { $uuid: 'x' } }", 7},
  };
  for (const auto& c : cases) {
    auto r = parse_literal(c.text);
    // `r.error()` may be read only when parsing failed, so a row that parses ends the whole test
    // here.
    ASSERT_FALSE(r) << c.text;
    // The leading `::` selects GoogleTest's namespace, even if a nearer one is also called
    // `testing`.
    EXPECT_THAT(r.error().message, ::testing::StartsWith("Invalid Extended JSON value: "))
        << c.text;
    // The prefix alone is not enough; some reason has to follow it.
    EXPECT_GT(r.error().message.size(), std::string_view("Invalid Extended JSON value: ").size());
    EXPECT_EQ(r.error().position, c.position) << c.text;
  }
}

TEST(ConstructorTest, ScalarTexts) {
  // A text that does not parse also gives `std::nullopt`, the same as a value without a scalar
  // text. `v` dies when the lambda returns, so the result must own its characters.
  auto text_of = [](std::string_view literal) {
    auto v = parse_literal(literal);
    return v ? scalar_to_string(&*v) : std::nullopt;
  };
  // An exponent makes the number a double, and its text keeps the `.0` to show that. This is also
  // why `NumberLong(1e3)` is refused above.
  EXPECT_EQ(text_of("1e3"), "1000.0");
  EXPECT_EQ(text_of("-Infinity"), "-Infinity");
  EXPECT_EQ(text_of("'a b'"), "a b");
  EXPECT_EQ(text_of("-5"), "-5");
  // The smallest 64-bit value has no positive counterpart, so code that read the digits first and
  // negated afterwards would overflow.
  EXPECT_EQ(text_of("Long('-9223372036854775808')"), "-9223372036854775808");
  EXPECT_EQ(text_of("Decimal128('1.10')"), "1.10");
  // Booleans, documents and a null pointer have no scalar text and give an empty optional, not an
  // empty string.
  EXPECT_EQ(text_of("true"), std::nullopt);
  EXPECT_EQ(text_of("{}"), std::nullopt);
  EXPECT_EQ(scalar_to_string(nullptr), std::nullopt);
}

}  // namespace
}  // namespace zv::engines::mongodb
