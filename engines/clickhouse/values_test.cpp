/*
 * Checks how type names are unwrapped and classified, and which cell a JSON value becomes for a
 * given column type. The first two tests are tables, where a new case is one more row; the last
 * one works at the edge of the text limit. The rows are parsed from JSON text, so they pass
 * through the same parser type the engine's values come in.
 */
#include "engines/clickhouse/values.h"

#include <gtest/gtest.h>

#include <string>

namespace zv::engines::clickhouse {
namespace {

// Dereferences the parse result unchecked, so the text passed in has to be valid JSON.
core::json::Value json(std::string_view text) { return *core::json::parse(text); }

TEST(ClickHouseValues, CoreTypePeelsBothWrappersEitherWay) {
  const struct {
    const char* type;
    const char* core;
    bool numeric;
  } cases[] = {
      {"LowCardinality(Nullable(String))", "String", false},
      {"Nullable(LowCardinality(String))", "String", false},
      {"Nullable(Int64)", "Int64", true},
      {"Nullable(Int64", "Nullable(Int64", false},
      {"Array(Int64)", "Array(Int64)", false},
      {"Decimal(38, 10)", "Decimal(38, 10)", true},
      {" BFloat16 ", "BFloat16", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core_type(c.type), c.core) << c.type;
    EXPECT_EQ(is_numeric_type(c.type), c.numeric) << c.type;
  }
  // The wrapped `UInt64` does not make this a numeric type, because just the start of the name
  // counts.
  EXPECT_TRUE(is_aggregate_or_object_type("SimpleAggregateFunction(sum, UInt64)"));
  EXPECT_EQ(column_metas({"a", "b", "c"}, {"Int8", "String"}).size(), 2u);
}

// The values as the server sends them with the engine's output settings.
TEST(ClickHouseValues, CellsFollowTheColumnType) {
  // `value` is JSON source, so a string carries its own quotes inside the C++ literal. In the
  // `JSON` row the outer string is unpacked and its content, `{"a":1}`, becomes the cell, while
  // the `Map` row starts as an object and is written out again without the space.
  const struct {
    const char* value;
    const char* type;
    core::Cell cell;
  } cases[] = {
      {"null", "Nullable(Int32)", core::Cell::null()},
      {"\"9223372036854775807\"", "Int64", core::Cell::number("9223372036854775807")},
      {"\"12.3400\"", "Decimal(18, 4)", core::Cell::number("12.3400")},
      {"\"inf\"", "Float64", core::Cell::number("inf")},
      {"\"nan\"", "Nullable(Float32)", core::Cell::number("nan")},
      {"1.5", "Float64", core::Cell::number("1.5")},
      {"7", "UInt8", core::Cell::number("7")},
      {"true", "Bool", core::Cell::boolean(true)},
      {"\"2024-01-01 00:00:00.123\"", "DateTime64(3, 'UTC')",
       core::Cell::temporal("2024-01-01 00:00:00.123", false)},
      {"\"2024-01-01\"", "Date32", core::Cell::temporal("2024-01-01", false)},
      {"\"x\"", "LowCardinality(Nullable(String))", core::Cell::text("x")},
      {"[1, [\"a\"]]", "Tuple(UInt8, Array(String))", core::Cell::json("[1,[\"a\"]]")},
      {"{\"k\": 1}", "Map(String, UInt8)", core::Cell::json("{\"k\":1}")},
      {"\"{\\\"a\\\":1}\"", "JSON", core::Cell::json("{\"a\":1}")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(value_to_cell(json(c.value), c.type, 262144), c.cell) << c.value << " " << c.type;
}

TEST(ClickHouseValues, TextsAreCutAtACharacterBoundary) {
  // Ten bytes at a limit of ten are kept whole; a limit of nine is the first that shortens them.
  EXPECT_FALSE(value_to_cell(json("\"0123456789\""), "String", 10).is_shortened());
  EXPECT_TRUE(value_to_cell(json("\"0123456789\""), "String", 9).is_shortened());
  // "é" is two bytes: a limit inside it drops it whole.
  EXPECT_EQ(value_to_cell(json("\"ab\xc3\xa9\""), "String", 3).to_text(), "ab");
}

}  // namespace
}  // namespace zv::engines::clickhouse
