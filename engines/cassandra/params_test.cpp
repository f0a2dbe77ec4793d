/*
 * Checks how parameter texts become CQL values and what a user reads when one is refused. The two
 * tables go through read(), which chains cql_param_from_text and cql_value_to_text, so an expected
 * string shows the normalised form of an accepted text. A further test covers cql_param_value,
 * which puts the parameter's position and type in front of the same reasons. The last one also
 * sends values through encode_value and decode_value, tying the text forms to the wire format.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engines/cassandra/values.h"
#include "testing/matchers.h"

namespace zv::engines::cassandra {
namespace {

using ::testing::HasSubstr;
using ::zv::testing::ErrorIs;
using K = CqlValue::Kind;
using T = NativeType;

CqlType n(T t) { return CqlType::of(t); }

// The text a parameter reads as, or "refused: <reason>".
std::string read(std::string_view text, const CqlType& type) {
  // Folding both outcomes into one string lets a single table column expect either a value or a
  // refusal.
  auto v = cql_param_from_text(text, type);
  if (!v) return "refused: " + v.error();
  return cql_value_to_text(*v);
}

// The rows sit on the edges of each type. 2147483648 is one above the largest int and -129 one
// below the smallest tinyint. Spaces around " 42 " are dropped, but those in the text " a " are
// data and stay. A decimal keeps its written scale, so 1.50 does not shrink to 1.5. A time with
// offset +02:00 moves back two hours to UTC, 09:59 becoming 07:59. The duration
// 9223372036854775807ns1ns passes the 64-bit limit by one and is refused, not wrapped.
TEST(CqlParams, NativeTextsAcceptedAndRefused) {
  const struct {
    std::string_view text;
    T type;
    std::string_view want;
  } cases[] = {
      {" 42 ", T::int_, "42"},
      {"+5", T::int_, "5"},
      {"+", T::int_, "refused: `+` is not an int"},
      {"-", T::bigint, "refused: `-` is not a bigint"},
      {"2147483648", T::int_, "refused: `2147483648` is not an int"},
      {"-128", T::tinyint, "-128"},
      {"-129", T::tinyint, "refused: `-129` is not a tinyint"},
      {" a ", T::text, " a "},
      {"caf\xC3\xA9", T::ascii, "refused: ascii values cannot contain non-ASCII characters"},
      {"0x", T::blob, "0x"},
      {"0xabc", T::blob, "refused: `0xabc` is not hex bytes (0x\xE2\x80\xA6)"},
      {"0XAB", T::blob, "0xab"},
      {"Yes", T::boolean, "true"},
      {"maybe", T::boolean, "refused: `maybe` is not a boolean"},
      {"1_000", T::varint, "1000"},
      {"_1", T::varint, "refused: `_1` is not a whole number"},
      {"-123456789012345678901234567890", T::varint, "-123456789012345678901234567890"},
      {"1.50", T::decimal, "1.50"},
      {"1e3", T::decimal, "1000"},
      {"-.5", T::decimal, "-0.5"},
      {"2.5E-2", T::decimal, "0.025"},
      {"1e", T::decimal, "refused: `1e` is not a decimal number"},
      {"1e400", T::double_, "refused: `1e400` is not a number"},
      {"nan", T::double_, "refused: `nan` is not a number"},
      {"inf", T::double_, "refused: `inf` is not a number"},
      {"NaN", T::double_, "NaN"},
      {"-Infinity", T::float_, "-Infinity"},
      {"1e-400", T::double_, "0"},
      {"2026-10-14", T::date, "2026-10-14"},
      {"2026-02-30", T::date, "refused: `2026-02-30` is not a date (YYYY-MM-DD)"},
      {"9999999-01-01", T::date, "refused: `9999999-01-01` is not a supported date"},
      {"09:05:03.12", T::time, "09:05:03.120000000"},
      {"09:05", T::time, "09:05:00.000000000"},
      {"2026-10-14T09:59", T::timestamp, "2026-10-14T09:59:00.000Z"},
      {"2026-10-14 09:59:12+0000", T::timestamp, "2026-10-14T09:59:12.000Z"},
      {"2026-10-14T09:59:12.5+02:00", T::timestamp, "2026-10-14T07:59:12.500Z"},
      {"2026-10-14 09:59+01", T::timestamp, "2026-10-14T08:59:00.000Z"},
      {"2026-10-14T09:59:12Z", T::timestamp, "2026-10-14T09:59:12.000Z"},
      {"1000", T::timestamp, "1970-01-01T00:00:01.000Z"},
      {"2026-10-14", T::timestamp, "2026-10-14T00:00:00.000Z"},
      {"1H30M", T::duration, "1h30m"},
      {"30m1h", T::duration, "1h30m"},
      {"-1d", T::duration, "-1d"},
      {"1h 30m", T::duration, "refused: `1h 30m` is not a duration (e.g. 1h30m)"},
      {"-", T::duration, "refused: `-` is not a duration (e.g. 1h30m)"},
      {"5\xC2\xB5s", T::duration, "5us"},
      {"9223372036854775807ns1ns", T::duration,
       "refused: `9223372036854775807ns1ns` is not a duration (e.g. 1h30m)"},
      {"9999999999h", T::duration, "refused: `9999999999h` is not a duration (e.g. 1h30m)"},
      {"::1", T::inet, "::1"},
      {"1.2.3", T::inet, "refused: `1.2.3` is not an IP address"},
      {"{00112233-4455-6677-8899-AABBCCDDEEFF}", T::uuid, "00112233-4455-6677-8899-aabbccddeeff"},
      {"urn:uuid:00112233-4455-6677-8899-aabbccddeeff", T::uuid,
       "00112233-4455-6677-8899-aabbccddeeff"},
      {"00112233445566778899aabbccddeeff", T::uuid, "00112233-4455-6677-8899-aabbccddeeff"},
      {"00112233-4455-4677-8899-aabbccddeeff", T::timeuuid,
       "refused: a timeuuid must be a version 1 UUID"},
      {"00112233-4455-1677-8899-aabbccddeeff", T::timeuuid, "00112233-4455-1677-8899-aabbccddeeff"},
  };
  // The text is printed on failure to tell which row broke, and the loop goes on to the remaining
  // rows.
  for (const auto& c : cases) EXPECT_EQ(read(c.text, n(c.type)), c.want) << c.text;
}

// Composite values are written as JSON. Elements may be numbers or quoted texts, so [1, "2"] reads
// as two bigints, while 3.0 is refused for an integer type. A null may stand in a tuple but not in
// a collection. A missing user type field becomes null, whereas an unknown one is an error.
TEST(CqlParams, JsonFormsOfCompositeTypes) {
  // Field names and field types are parallel lists: the entry at one index in both describes one
  // field.
  CqlType addr;
  addr.kind = CqlType::Kind::udt;
  addr.keyspace = "ks";
  addr.name = "addr";
  addr.field_names = {"street", "zip"};
  addr.params = {n(T::text), n(T::int_)};
  const CqlType list_int = CqlType::list(n(T::int_));
  const CqlType map_text_int = CqlType::map(n(T::text), n(T::int_));
  // JSON object keys are strings, so a map with int keys prints as pairs: {"1": "a"} is accepted
  // and comes back as [[1,"a"]].
  const CqlType map_int_text = CqlType::map(n(T::int_), n(T::text));
  const struct {
    std::string_view text;
    CqlType type;
    std::string_view want;
  } cases[] = {
      {"[1, null]", list_int, "refused: collections cannot hold null"},
      {"[1, null]", CqlType::tuple({n(T::int_), n(T::text)}), "[1,null]"},
      {"[1]", CqlType::tuple({n(T::int_), n(T::text)}), "refused: expected 2 values"},
      {"5", list_int, "refused: expected a JSON array"},
      {"[1, \"2\", 3.0]", CqlType::set(n(T::bigint)), "refused: `3.0` is not a bigint"},
      {"[1, \"2\"]", CqlType::set(n(T::bigint)), "[1,2]"},
      {"{\"a\": 1, \"b\": 2}", map_text_int, "{\"a\":1,\"b\":2}"},
      {"[[\"a\", 1]]", map_text_int, "{\"a\":1}"},
      {"[[\"a\"]]", map_text_int, "refused: map entries are [key, value] pairs"},
      {"\"x\"", map_text_int, "refused: expected a JSON object"},
      {"{\"1\": \"a\"}", map_int_text, "[[1,\"a\"]]"},
      {"{\"x\": \"a\"}", map_int_text, "refused: `x` is not an int"},
      {"{\"zip\": 12}", addr, "{\"street\":null,\"zip\":12}"},
      {"{\"city\": \"x\"}", addr, "refused: addr has no field `city`"},
      {"[1.5, 2, 3]", CqlType::vector(n(T::float_), 3), "[1.5,2.0,3.0]"},
      {"[1.5]", CqlType::vector(n(T::float_), 3), "refused: expected 3 values"},
      {"[[1], [2, 3]]", CqlType::list(CqlType::list(n(T::int_), true)), "[[1],[2,3]]"},
      {"[1,", list_int, "refused: `[1,` is not valid JSON"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.text, c.type), c.want) << c.text;
}

// The position is printed as it was passed in, so callers count from one: 2 gives "Parameter 2".
TEST(CqlParams, RefusalsNameThePositionAndTheType) {
  auto v = cql_param_value(2, std::string("abc"), n(T::int_));
  EXPECT_THAT(v, ErrorIs(core::ErrorKind::invalid_input, "Parameter 2 (int): `abc` is not an int"));
  // The text 5 is valid JSON, so this reaches the check of the JSON's shape and not the one for
  // malformed text.
  v = cql_param_value(1, std::string("5"), CqlType::list(n(T::int_)));
  EXPECT_THAT(
      v, ErrorIs(core::ErrorKind::invalid_input, "Parameter 1 (list<int>): expected a JSON array"));
  v = cql_param_value(3, std::string("00112233-4455-4677-8899-aabbccddeeff"), n(T::timeuuid));
  EXPECT_THAT(v, ErrorIs(core::ErrorKind::invalid_input,
                         "Parameter 3 (timeuuid): a timeuuid must be a version 1 UUID"));
  ASSERT_TRUE(v.error().action == std::nullopt);

  // A null parameter is null whatever its type.
  auto null = cql_param_value(1, std::nullopt, CqlType::map(n(T::text), n(T::int_)));
  // Two layers: the outer result says the parameter was accepted, the inner optional is empty
  // because its value is null.
  ASSERT_TRUE(null.has_value());
  EXPECT_FALSE(null->has_value());

  // A long refused text is quoted as an excerpt, not whole.
  auto big = cql_param_value(1, std::string(10'000, 'x'), n(T::int_));
  // Ten thousand characters go in, and the whole message, prefix included, must stay under 400
  // bytes.
  ASSERT_FALSE(big.has_value());
  EXPECT_LT(big.error().message.size(), 400u);
}

// The texts are already in the form the printer gives, so the last step can compare with the input
// itself. Between them the rows cover a negative decimal, a duration with all three parts, an IPv6
// address, a map, a vector and a tuple with a null.
TEST(CqlParams, EveryValueEncodesAndDecodesBackToItsText) {
  const struct {
    std::string_view text;
    CqlType type;
  } cases[] = {
      {"-0.05", n(T::decimal)},
      {"1y2mo3d1h30m1ns", n(T::duration)},
      {"2001:db8::1", n(T::inet)},
      {"[[1,\"a\"]]", CqlType::map(n(T::int_), n(T::text))},
      {"[1.5,2.0]", CqlType::vector(n(T::float_), 2)},
      {"[\"x\",null]", CqlType::tuple({n(T::text), n(T::int_)})},
  };
  for (const auto& c : cases) {
    // Each step is asserted before its result is dereferenced, so a failure names the stage that
    // broke: reading, encoding or decoding.
    auto v = cql_param_from_text(c.text, c.type);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error();
    auto wire = encode_value(c.type, *v);
    ASSERT_TRUE(wire.has_value()) << c.text;
    // Decoding uses the same type as encoding, because the bytes carry no type of their own.
    auto back = decode_value(c.type, *wire);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(cql_value_to_text(*back), c.text);
  }
}

}  // namespace
}  // namespace zv::engines::cassandra
