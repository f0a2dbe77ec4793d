// Snowflake's epoch texts, positive and before 1970.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "engines/snowflake/values.h"

namespace zv::engines::snowflake {
namespace {

// Each case compares the whole optional, so a rejected text must give nullopt, not a zero pair.
// Negative fractions round down to the second below: "-12.25" is -13 s plus 750,000,000 ns. That
// is why "-9223372036854775808.5" has no result, as it would need a second below INT64_MIN, while
// the same text without the fraction still fits.
TEST(SnowflakeEpochText, SecondsAndNanosecondsWithoutFloatingPoint) {
  using Split = std::optional<std::pair<std::int64_t, std::uint32_t>>;
  const struct {
    std::string text;
    Split split;
  } cases[] = {
      {"12.123456789", {{12, 123456789}}},
      {"12.5", {{12, 500000000}}},
      {"12", {{12, 0}}},
      {"12.1234567891", {{12, 123456789}}},
      {"+12.+1234567", {{12, 12345670}}},
      {"9223372036854775807.1", {{INT64_MAX, 100000000}}},
      {"-12.25", {{-13, 750000000}}},
      {"-0.25", {{-1, 750000000}}},
      {"-12", {{-12, 0}}},
      {"-9223372036854775808", {{INT64_MIN, 0}}},
      {"-9223372036854775808.5", std::nullopt},
      {".", std::nullopt},
      {"-", std::nullopt},
      {"+", std::nullopt},
      {"12a.5", std::nullopt},
      {"1.2.3", std::nullopt},
      {"", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"12.-5", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_epoch_fraction(c.text), c.split) << c.text;
}

}  // namespace
}  // namespace zv::engines::snowflake

namespace zv::engines::snowflake {
namespace {

namespace json = core::json;

// Without a scale the field stays nullopt, which the type texts below rely on to check their
// defaults. Tests that need a length or precision set it on the returned value.
RowType column(std::string type, std::optional<std::int64_t> scale = std::nullopt) {
  RowType c;
  c.name = "C";
  c.type = std::move(type);
  c.scale = scale;
  return c;
}

// Sends one JSON value through json_rows as a single row with a single column. Both limits default
// to none, so a value comes back whole unless the test passes a limit.
core::Cell one(std::string_view value_json, const RowType& c,
               std::optional<std::size_t> text_limit = std::nullopt,
               std::optional<std::size_t> binary_limit = std::nullopt) {
  auto v = json::parse(value_json);
  EXPECT_TRUE(v) << value_json;
  auto rows = json_rows({{*v}}, {c}, text_limit, binary_limit);
  // at() throws if the row or cell is missing, so a short result fails the test and is not read
  // out of bounds.
  return rows.at(0).at(0);
}

// A text that does not parse for its column keeps its characters but still gets the column's kind
// of cell, as "abc" does for a date.
TEST(SnowflakeValues, JsonTextsBecomeCellsByColumnType) {
  using core::Cell;
  // The second number of a timestamp_tz is the offset in minutes plus 1440: 1770 gives 330, or
  // +05:30, and 1140 gives -300, or -05:00. Without that number the offset is zero. An offset of
  // INT64_MIN cannot have 1440 subtracted in 64 bits, so the text is expected back unchanged.
  const struct {
    std::string value;
    RowType column;
    Cell cell;
  } cases[] = {
      {R"(null)", column("fixed"), Cell::null()},
      {R"("123.45")", column("fixed", 2), Cell::number("123.45")},
      {R"(7)", column("real"), Cell::number("7")},
      {R"("19675")", column("date"), Cell::temporal("2023-11-14", false)},
      {R"("abc")", column("date"), Cell::temporal("abc", false)},
      {R"("45296.123")", column("time", 3), Cell::text("45296.123")},
      {R"("1700000000.123456789")", column("timestamp_ntz", 9),
       Cell::temporal("2023-11-14 22:13:20.123456789", false)},
      {R"("1700000000.123456789")", column("timestamp_ltz", 3),
       Cell::temporal("2023-11-14 22:13:20.123", false)},
      {R"("1700000000.5")", column("timestamp_ntz", 0),
       Cell::temporal("2023-11-14 22:13:20", false)},
      {R"("-0.250000000")", column("timestamp_ntz", 3),
       Cell::temporal("1969-12-31 23:59:59.750", false)},
      {R"("1700000000.5 1770")", column("timestamp_tz", 1),
       Cell::temporal("2023-11-15 03:43:20.5 +05:30", true)},
      {R"("1700000000")", column("timestamp_tz", 0),
       Cell::temporal("2023-11-14 22:13:20 +00:00", true)},
      {R"("1700000000 1140")", column("timestamp_tz", 0),
       Cell::temporal("2023-11-14 17:13:20 -05:00", true)},
      {R"("1700000000 ")", column("timestamp_tz", 0), Cell::temporal("1700000000 ", true)},
      {R"("1700000000 -9223372036854775808")", column("timestamp_tz", 0),
       Cell::temporal("1700000000 -9223372036854775808", true)},
      {R"("x")", column("timestamp_ntz", 0), Cell::temporal("x", false)},
      {R"("1")", column("boolean"), Cell::boolean(true)},
      {R"("TRUE")", column("boolean"), Cell::boolean(true)},
      {R"("True")", column("boolean"), Cell::boolean(false)},
      {R"("0")", column("boolean"), Cell::boolean(false)},
      {R"({"a":[1,2]})", column("variant"), Cell::json(R"({"a":[1,2]})")},
      {R"("plain")", column("text"), Cell::text("plain")},
      {R"("plain")", column("geography"), Cell::text("plain")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(one(c.value, c.column), c.cell) << c.value << " " << c.column.type;
  EXPECT_EQ(one(R"("0aff")", column("binary"), std::nullopt, 1),
            core::binary_cell(std::string_view("\x0a\xff", 2), 1));
  // The pair "zz" is not hexadecimal and adds no byte, while the "0a" after it is still decoded.
  EXPECT_EQ(one(R"("zz0a")", column("binary")),
            core::binary_cell(std::string_view("\x0a", 1), std::nullopt));
  // Cut on a character boundary at the text limit.
  EXPECT_EQ(one(R"("abc\u00e9xyz")", column("text"), 4), Cell::text_limited("abc\xc3\xa9xyz", 4));
  // Four bytes under a limit of four are not cut: the limit is inclusive.
  EXPECT_EQ(one(R"("abcd")", column("text"), 4), Cell::text("abcd"));
  // A row keeps no more cells than there are columns.
  auto rows = json_rows({{json::Value::string("1"), json::Value::string("2")}}, {column("fixed")},
                        std::nullopt, std::nullopt);
  EXPECT_EQ(rows.at(0).size(), 1u);
}

TEST(SnowflakeValues, DecimalsTimestampsAndTypeTexts) {
  EXPECT_EQ(decimal_text(12345, 2), "123.45");
  // The digits are padded with zeros up to the scale, so one digit at scale 2 still gets "0.0" in
  // front of it.
  EXPECT_EQ(decimal_text(-5, 2), "-0.05");
  EXPECT_EQ(decimal_text(7, 0), "7");
  EXPECT_EQ(decimal_text(0, 3), "0.000");
  // 2 to the power of 100 does not fit in 64 bits, and a negative scale adds neither a point nor
  // zeros.
  EXPECT_EQ(decimal_text(-(static_cast<Int128>(1) << 100), -1),
            "-1267650600228229401496703205376");
  EXPECT_EQ(format_timestamp(1'700'000'000, 123'456'789, 12), "2023-11-14 22:13:20.123456789");
  EXPECT_EQ(format_timestamp(1'700'000'000, 1'000'000'000, 0), std::nullopt);
  // This second ends in :59, so nanoseconds of a second or more are accepted as a leap second and
  // the text stays at 59. The line before has the same kind of excess at :20 and gets nullopt.
  EXPECT_EQ(format_timestamp(1'699'999'979, 1'500'000'000, 1), "2023-11-14 22:12:59.5");
  EXPECT_EQ(format_timestamp(INT64_MAX / 2, 0, 0), std::nullopt);
  EXPECT_EQ(format_timestamp_tz(1'700'000'000, 0, 330, 0), "2023-11-15 03:43:20 +05:30");
  // Adding the offset of 3,600 seconds would pass INT64_MAX; the next line does the same below
  // INT64_MIN. Both must give nullopt and not wrap around.
  EXPECT_EQ(format_timestamp_tz(INT64_MAX, 0, 60, 0), std::nullopt);
  EXPECT_EQ(format_timestamp_tz(INT64_MIN, 0, -60, 0), std::nullopt);

  RowType t = column("text");
  EXPECT_EQ(row_type_text(t), "VARCHAR");
  t.length = 16'777'216;
  // A length of 16,777,216 is left out of the text, just like a missing one.
  EXPECT_EQ(row_type_text(t), "VARCHAR");
  t.length = 10;
  EXPECT_EQ(row_type_text(t), "VARCHAR(10)");
  RowType n = column("fixed", 2);
  n.precision = 10;
  EXPECT_EQ(row_type_text(n), "NUMBER(10,2)");
  // With neither precision nor scale set, the text falls back to 38 and 0.
  EXPECT_EQ(row_type_text(column("fixed")), "NUMBER(38,0)");
  EXPECT_EQ(row_type_text(column("timestamp_ntz", 9)), "TIMESTAMP_NTZ(9)");
  EXPECT_EQ(row_type_text(column("timestamp_tz")), "TIMESTAMP_TZ(0)");
  EXPECT_EQ(row_type_text(column("real")), "FLOAT");
  EXPECT_EQ(row_type_text(column("boolean")), "BOOLEAN");
  auto metas = row_type_columns({column("real"), column("fixed"), column("text")});
  EXPECT_TRUE(metas[0].numeric && metas[1].numeric && !metas[2].numeric);
  EXPECT_EQ(metas[2].type_name, "VARCHAR");
}

}  // namespace
}  // namespace zv::engines::snowflake
