/*
 * Checks the CQL value renderers against tables of expected results: hand-built values go in, and
 * their display text, grid cells, type names or big-integer bytes are compared with literals. No
 * server or wire decoding takes part, because small builders fill the value's fields directly.
 * Adding a case means adding a table row; the loop under each table applies the same check to it.
 */
#include "engines/cassandra/values.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "engines/cassandra/bigint.h"

namespace zv::engines::cassandra {
namespace {

using core::Cell;
using K = CqlValue::Kind;

// Kinds that differ in meaning share this one integer payload: milliseconds for a timestamp, a day
// number for a date, nanoseconds for a duration.
CqlValue num(K k, std::int64_t v) { return CqlValue::integer(k, v); }
// The unscaled number is stored as two's complement bytes and the scale in `i`, so the value is
// unscaled × 10^-scale: (-5, 2) means -0.05, and a negative scale appends zeros, making (7, -3)
// 7000.
CqlValue decimal(long long unscaled, std::int32_t scale) {
  CqlValue v = CqlValue::of_bytes(K::decimal, int64_to_twos_complement(unscaled));
  v.i = scale;
  return v;
}
// Months, days and nanoseconds stay separate because a month has no fixed number of days and none
// of them can be folded into another.
CqlValue duration(std::int32_t months, std::int32_t days, std::int64_t nanos) {
  CqlValue v = num(K::duration, nanos);
  v.months = months;
  v.days = days;
  return v;
}
// Items lie flat for every kind. A map therefore alternates key and value, and needs an even
// number of items.
CqlValue seq(K k, std::vector<std::optional<CqlValue>> items) {
  CqlValue v;
  v.kind = k;
  v.items = std::move(items);
  return v;
}

// Durations split each part on its own: 25 months give 2y1mo, and 5'400'000'000'001 ns are 5400 s
// plus 1 ns, hence 1h30m1ns. Dates count days from an epoch at 2^31, so 0 lies 2^31 days before
// 1970; that day, like the largest timestamp, is shown as a bare number instead of a calendar
// date.
TEST(CqlValuesText, RenderersFollowTheirRules) {
  // The 0.1f case pins that a float is printed with the digits of its widened double, and the 1e-7
  // and 1e21 cases that no exponent appears.
  const struct {
    CqlValue v;
    std::string_view text;
  } cases[] = {
      {decimal(-5, 2), "-0.05"},
      {decimal(0, 0), "0"},
      {decimal(7, -3), "7000"},
      {decimal(12345, 2), "123.45"},
      {decimal(0, 2), "0.00"},
      {duration(0, -1, 0), "-1d"},
      {duration(25, 0, 0), "2y1mo"},
      {duration(0, 0, 1'500'000), "1ms500us"},
      {duration(14, 3, 5'400'000'000'001), "1y2mo3d1h30m1ns"},
      {duration(0, 0, 0), "0s"},
      {num(K::timestamp, -1), "1969-12-31T23:59:59.999Z"},
      {num(K::timestamp, INT64_MAX), "9223372036854775807"},
      {num(K::date, std::int64_t{1} << 31), "1970-01-01"},
      {num(K::date, 0), "-2147483648"},
      {CqlValue::floating(K::float_, static_cast<double>(0.1f)), "0.10000000149011612"},
      {CqlValue::floating(K::double_, 1e-7), "0.0000001"},
      {CqlValue::floating(K::double_, 1e21), "1000000000000000000000"},
      {CqlValue::floating(K::double_, 1.0), "1"},
      {CqlValue::floating(K::double_, -std::numeric_limits<double>::infinity()), "-Infinity"},
      {CqlValue::of_bytes(K::inet, std::string("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01", 16)),
       "2001:db8::1"},
      {CqlValue::of_bytes(K::varint, std::string("\xff\x00", 2)), "-256"},
  };
  for (const auto& c : cases) EXPECT_EQ(cql_value_to_text(c.v), c.text) << c.text;
}

// The limit counts bytes of the rendered text, and a cut is flagged in the cell. `[12345]` at
// limit 4 becomes `[123`, so a cut JSON cell no longer parses.
TEST(CqlValuesCells, LimitsKindsAndJson) {
  // A three-byte character straddles the limit: only the bytes before it stay.
  const std::string euro = "ab\xE2\x82\xAC";
  // JSON member names must be strings, so a map with text keys becomes an object while one with
  // int keys becomes a list of pairs. NaN has no JSON number form and is quoted there, though as a
  // cell of its own it stays a number. An empty value and an absent one both end as null.
  const struct {
    std::string_view what;
    std::optional<CqlValue> v;
    std::size_t limit;
    Cell want;
  } cases[] = {
      {"text at the limit", CqlValue::text("abcd"), 4, Cell::text("abcd")},
      {"text one over", CqlValue::text("abcde"), 4, Cell(Cell::Text{"abcd", true})},
      {"cut on a character boundary", CqlValue::text(euro), 4, Cell(Cell::Text{"ab", true})},
      {"null", std::nullopt, 4, Cell::null()},
      {"empty", CqlValue{}, 4, Cell::null()},
      {"NaN", CqlValue::floating(K::float_, std::nan("")), 4, Cell::number("NaN")},
      {"timestamp", num(K::timestamp, 0), 100, Cell::temporal("1970-01-01T00:00:00.000Z", true)},
      {"date", num(K::date, std::int64_t{1} << 31), 100, Cell::temporal("1970-01-01", false)},
      {"uuid as text", CqlValue::of_bytes(K::uuid, std::string(16, '\0')), 100,
       Cell::text("00000000-0000-0000-0000-000000000000")},
      {"map<int, text>",
       seq(K::map, {num(K::int_, 1), CqlValue::text("a"), num(K::int_, 2), CqlValue::text("b")}),
       100, Cell::json(R"([[1,"a"],[2,"b"]])")},
      {"map<text, int>",
       seq(K::map, {CqlValue::text("a"), num(K::int_, 1), CqlValue::text("b"), num(K::int_, 2)}),
       100, Cell::json(R"({"a":1,"b":2})")},
      {"NaN inside JSON", seq(K::list, {CqlValue::floating(K::double_, std::nan(""))}), 100,
       Cell::json(R"(["NaN"])")},
      {"vector<float, 3>",
       seq(K::vector, {CqlValue::floating(K::float_, 1), CqlValue::floating(K::float_, 2.5),
                       CqlValue::floating(K::float_, -0.5)}),
       100, Cell::json("[1.0,2.5,-0.5]")},
      {"frozen list of maps with a set",
       seq(K::list, {seq(K::map, {CqlValue::text("k"), seq(K::set, {num(K::int_, 1)})})}), 100,
       Cell::json(R"([{"k":[1]}])")},
      {"json cut", seq(K::list, {num(K::int_, 12345)}), 4, Cell(Cell::Json{"[123", true})},
      {"varint over the bound",
       CqlValue::of_bytes(K::varint, std::string(kMaxBigNumberBytes + 1, '\x01')), 100,
       Cell::unsupported("varint")},
  };
  for (const auto& c : cases) EXPECT_EQ(cql_value_to_cell(c.v, c.limit, 32), c.want) << c.what;

  // The two limits are independent: the text limit of 1000 does not widen the 32-byte head, and
  // `length` still reports all 100 bytes.
  Cell blob = cql_value_to_cell(CqlValue::of_bytes(K::blob, std::string(100, '\xAB')), 1000, 32);
  const auto* b = std::get_if<Cell::Binary>(&blob.v);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->length, 100u);
  // Each byte takes two hex digits, so the 32-byte head is 64 characters long.
  std::string head;
  for (int i = 0; i < 32; ++i) head += "ab";
  EXPECT_EQ(b->head_hex, head);
}

// The user-defined type prints its name without the keyspace, and `frozen` wraps only the level
// that carries the flag: the list inside the frozen map stays plain.
TEST(CqlValuesTypes, NamesAndNumericFlag) {
  CqlType udt;
  udt.kind = CqlType::Kind::udt;
  udt.keyspace = "ks";
  udt.name = "addr";
  udt.frozen = true;
  const struct {
    CqlType t;
    std::string_view name;
    bool numeric;
  } cases[] = {
      {CqlType::map(CqlType::of(NativeType::text), CqlType::list(CqlType::of(NativeType::int_)),
                    true),
       "frozen<map<text, list<int>>>", false},
      {CqlType::tuple({CqlType::of(NativeType::int_), CqlType::of(NativeType::text)}),
       "tuple<int, text>", false},
      {CqlType::vector(CqlType::of(NativeType::float_), 3), "vector<float, 3>", false},
      {udt, "frozen<addr>", false},
      {CqlType::of(NativeType::varint), "varint", true},
      {CqlType::of(NativeType::counter), "counter", true},
      {CqlType::of(NativeType::timestamp), "timestamp", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cql_type_name(c.t), c.name);
    // The flag is asked of the rendered name, so the spelling of both functions has to agree.
    EXPECT_EQ(is_numeric_cql_type(cql_type_name(c.t)), c.numeric) << c.name;
  }
}

// The values sit on both sides of the sign and byte boundaries: 127 and -128 fit one byte, 128 and
// -129 need two. The twenty-digit one is 2^64, too large for any 64-bit path.
TEST(CqlValuesBigint, DecimalTextAndBytesRoundTrip) {
  const std::string_view texts[] = {"0",
                                    "1",
                                    "-1",
                                    "127",
                                    "128",
                                    "-128",
                                    "-129",
                                    "255",
                                    "256",
                                    "18446744073709551616",
                                    "-99999999999999999999999999999"};
  for (auto t : texts) {
    auto b = decimal_to_twos_complement(t);
    ASSERT_TRUE(b.has_value()) << t;
    EXPECT_EQ(twos_complement_to_decimal(*b), t);
  }
  // A round trip would also pass with needless padding bytes, so the exact encoding is pinned
  // here. 128 needs a leading zero byte, or its top bit would read as a minus sign.
  EXPECT_EQ(*decimal_to_twos_complement("128"), std::string("\x00\x80", 2));
  EXPECT_EQ(*decimal_to_twos_complement("-128"), std::string("\x80", 1));
}

}  // namespace
}  // namespace zv::engines::cassandra
