// Our Arrow reader against streams written by the official apache-arrow
// package (testdata/make_arrow_fixtures.mjs): every encoding Snowflake sends,
// the stream faults with their reasons, and damaged copies of a real stream.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/profile/base64.h"
#include "engines/snowflake/arrow.h"
#include "engines/snowflake/results.h"

namespace zv::engines::snowflake {
namespace {

using core::Cell;
using core::Row;

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(ZV_SNOWFLAKE_TESTDATA) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

RowType col(std::string name, std::string type, std::optional<std::int64_t> scale = {}) {
  return RowType{.name = std::move(name), .type = std::move(type), .scale = scale};
}

// The fixture's columns as Snowflake would describe them; its last column
// (EXTRA) has no entry, so no row may carry it.
std::vector<RowType> every_columns() {
  return {col("I8", "fixed", 1),
          col("I16", "fixed", 2),
          col("I32", "fixed", 0),
          col("I64", "fixed"),
          col("DEC", "fixed", 0),
          col("REAL", "real"),
          col("REAL32", "real"),
          col("TEXT", "text"),
          col("LARGE", "text"),
          col("DICT", "text"),
          col("BIN", "binary"),
          col("BOOL", "boolean"),
          col("DATE", "date"),
          col("TIME", "time", 9),
          col("TS_NTZ", "timestamp_ntz", 3),
          col("TS_TZ", "timestamp_tz", 1),
          col("TS_LTZ", "timestamp_ltz", 9),
          col("TS_SCALED", "timestamp_ntz", 3),
          col("VARIANT", "variant")};
}

std::vector<Row> every_expected() {
  const Cell null = Cell::null();
  return {
      {Cell::number("-0.5"), Cell::number("123.45"), Cell::number("7"),
       Cell::number("9223372036854775807"), Cell::number("-12345678901234567890.123"),
       Cell::number("3"), Cell::unsupported("real"), Cell::text("héllo"), Cell::text("large"),
       Cell::text("red"), core::binary_cell(std::string_view("\x0a\xff", 2), 1),
       Cell::boolean(true), Cell::temporal("2023-11-14", false),
       Cell::temporal("12:34:56.123456789", false),
       Cell::temporal("2023-11-14 22:13:20.123", false),
       Cell::temporal("2023-11-15 03:43:20.0 +05:30", true),
       Cell::temporal("2023-11-14 22:13:20.123456789", false),
       Cell::temporal("2023-11-14 22:13:20.123", false), Cell::json(R"({"a":1})")},
      {Cell::number("12.7"), Cell::number("-327.68"), null, Cell::number("-1500"),
       Cell::number("0.005"), Cell::number("0.1"), null, Cell::text(""), Cell::text("x"),
       Cell::text("blue"), core::binary_cell(std::string_view(), 1), Cell::boolean(false),
       Cell::temporal("1969-12-31", false), Cell::temporal("00:00:00.000000000", false),
       Cell::temporal("1969-12-31 23:59:58.500", false),
       Cell::temporal("2023-11-14 17:13:20.5 -05:00", true), null,
       Cell::temporal("1970-01-01 00:00:00.000", false), Cell::json("[1,2]")},
      {null, Cell::number("0.00"), Cell::number("-1"), Cell::number("0"), null, Cell::number("NaN"),
       Cell::unsupported("real"), null, Cell::text("y"), Cell::text("red"), null, null, null, null,
       null, Cell::temporal("1969-12-31 23:59:59.7 +00:00", true),
       Cell::temporal("1970-01-01 00:00:00.000000000", false),
       Cell::temporal("1969-12-31 23:59:59.999", false), null},
  };
}

TEST(SnowflakeArrow, EveryEncodingDecodesToSnowflakesTexts) {
  for (const char* name : {"every_encoding.arrows", "every_encoding_legacy.arrows"}) {
    auto rows = arrow_rows(fixture(name), every_columns(), std::nullopt, 1);
    ASSERT_TRUE(rows) << name << ": " << rows.error().message;
    ASSERT_EQ(rows->size(), 3u) << name;
    const auto expected = every_expected();
    for (std::size_t r = 0; r < 3; ++r) {
      ASSERT_EQ((*rows)[r].size(), expected[r].size()) << name << " row " << r;
      for (std::size_t c = 0; c < expected[r].size(); ++c)
        EXPECT_EQ(core::to_json((*rows)[r][c]), core::to_json(expected[r][c]))
            << name << " row " << r << " column " << every_columns()[c].name;
    }
  }
}

TEST(SnowflakeArrow, LimitsAndMismatchedTypes) {
  // A text cut inside "é" moves back to its first byte; the binary head stops at 1.
  std::vector<RowType> cols = {col("I8", "date"),      col("I16", "boolean"), col("I32", "binary"),
                               col("I64", "variant"),  col("DEC", "real"),    col("REAL", "time"),
                               col("REAL32", "fixed"), col("TEXT", "text")};
  auto rows = arrow_rows(fixture("every_encoding.arrows"), cols, 2, 1);
  ASSERT_TRUE(rows) << rows.error().message;
  const Row& first = rows->front();
  for (std::size_t c = 0; c + 1 < cols.size(); ++c)
    EXPECT_EQ(first[c], Cell::unsupported(cols[c].type)) << cols[c].name;
  EXPECT_EQ(core::to_json(first.back()), core::to_json(Cell::text_limited("héllo", 2)));
  EXPECT_EQ(core::to_json(first.back()), R"({"kind":"text","value":"h","truncated":true})");
}

TEST(SnowflakeArrow, BatchesInOrderAndEmptyStreams) {
  const std::vector<RowType> n = {col("N", "fixed")};
  auto two = arrow_rows(fixture("two_batches.arrows"), n, std::nullopt, std::nullopt);
  ASSERT_TRUE(two) << two.error().message;
  EXPECT_EQ(
      *two,
      (std::vector<Row>{
          {Cell::number("1")}, {Cell::number("2")}, {Cell::number("3")}, {Cell::number("4")}}));
  for (const char* name : {"schema_only.arrows", "no_bytes"}) {
    auto none = arrow_rows(std::string(name) == "no_bytes" ? "" : fixture(name), n, std::nullopt,
                           std::nullopt);
    ASSERT_TRUE(none) << name;
    EXPECT_TRUE(none->empty()) << name;
  }
}

TEST(SnowflakeArrow, StreamFaultsGiveTheirReasons) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {fixture("no_message.arrows"), "Ipc error: Expected schema message, found empty stream."},
      {fixture("batch_first.arrows"),
       "Ipc error: Expected a schema as the first message in the stream, got: RecordBatch"},
      {fixture("second_schema.arrows"), "Ipc error: Expected a record batch, but found a schema"},
      {fixture("tensor_message.arrows"),
       "Parser error: Unsupported message header type in IPC stream: 'Tensor'"},
      {fixture("unknown_message.arrows"),
       "Parser error: Unsupported message header type in IPC stream: '<UNKNOWN 9>'"},
      {std::string("\xff\xff\xff\xff\xf6\xff\xff\xff", 8),
       "Parser error: Invalid metadata length: -10"},
  };
  for (const auto& [bytes, reason] : cases) {
    auto rows = arrow_rows(bytes, {col("N", "fixed")}, std::nullopt, std::nullopt);
    ASSERT_FALSE(rows) << reason;
    EXPECT_EQ(rows.error().message, "unreadable result: " + reason);
    EXPECT_EQ(rows.error().kind, core::ErrorKind::internal);
    EXPECT_FALSE(rows.error().action);
  }
}

// Every cut and every overwritten byte of a real stream either reads or
// gives a reason; under ASan a read out of bounds would fail here.
TEST(SnowflakeArrow, DamagedStreamsNeverReadOutOfBounds) {
  const std::string good = fixture("every_encoding.arrows");
  const auto cols = every_columns();
  std::size_t refused = 0;
  for (std::size_t cut = 1; cut < good.size(); ++cut) {
    std::string copy = good.substr(0, cut);
    copy.shrink_to_fit();
    auto rows = arrow_rows(copy, cols, std::nullopt, std::nullopt);
    if (!rows) {
      ++refused;
      EXPECT_THAT(rows.error().message, ::testing::StartsWith("unreadable result: "));
    }
  }
  EXPECT_GT(refused, good.size() / 2);
  for (std::size_t at = 0; at < good.size(); ++at)
    for (unsigned char value : {0x00, 0x7f, 0xff}) {
      std::string copy = good;
      copy[at] = static_cast<char>(value);
      auto rows = arrow_rows(copy, cols, 64, 8);
      if (rows) {
        EXPECT_LE(rows->size(), 3u);
      }
    }
}

// 2^61 values of 64 bits would wrap to no bits at all: the length must be
// refused rather than let a short buffer be read past its end.
TEST(SnowflakeArrow, AValueCountThatWouldWrapIsRefused) {
  std::string s = fixture("two_batches.arrows");
  const std::string node = std::string("\x01\0\0\0\x02", 5) + std::string(15, '\0');
  const std::string buffers = std::string("\x02\0\0\0", 4) + std::string(24, '\0') +
                              std::string("\x10", 1) + std::string(7, '\0');
  const std::size_t n = s.find(node), b = s.find(buffers);
  ASSERT_NE(n, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  s[n + 4] = 0;
  s[n + 4 + 7] = 0x20;
  s[b + 4 + 24] = 0x08;
  auto rows = arrow_rows(s, {col("N", "fixed")}, std::nullopt, std::nullopt);
  ASSERT_FALSE(rows);
  EXPECT_THAT(rows.error().message, ::testing::HasSubstr("shorter than its values"));
}

TEST(SnowflakeArrow, Base64OfTheFirstRowset) {
  const std::vector<std::pair<std::string, std::string>> faults = {
      {"QU*D", "Invalid symbol 42, offset 2."},
      {"QQ==QQ==", "Invalid symbol 61, offset 2."},
      {"QUJDR", "Invalid input length: 5"},
      {"QQ=", "Invalid padding"},
      {"QQ", "Invalid padding"},
      {"QUJD=", "Invalid padding"},
      {"QR==", "Invalid last symbol 82, offset 1."},
      {"QUJ=", "Invalid last symbol 74, offset 2."},
  };
  for (const auto& [text, reason] : faults) {
    QueryData d;
    d.rowtype = {col("N", "fixed")};
    d.rowset_base64 = text;
    auto c = build_result_cursor(std::move(d), std::nullopt, std::nullopt);
    ASSERT_FALSE(c) << text;
    EXPECT_EQ(c.error().message, "unreadable result: " + reason) << text;
  }
  for (const auto& [text, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"", ""}, {"QQ==", "A"}, {"QUI=", "AB"}, {"QUJD", "ABC"}})
    EXPECT_EQ(arrow::decode_base64(text), bytes) << text;

  // A whole first rowset, and the chunks then read as Arrow.
  QueryData d;
  d.rowtype = {col("N", "fixed")};
  d.rowset_base64 = core::base64_encode(fixture("two_batches.arrows"));
  d.query_result_format = "ARROW";
  d.chunks = {Chunk{"https://storage.example/c0", 2}};
  auto c = build_result_cursor(std::move(d), std::nullopt, std::nullopt);
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->rows.size(), 4u);
  EXPECT_TRUE(c->arrow_chunks);
  auto chunk = parse_chunk(*c, fixture("two_batches.arrows"));
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->size(), 4u);
  auto json = parse_chunk(*c, R"(["1"])");
  ASSERT_FALSE(json);
  EXPECT_THAT(json.error().message, ::testing::StartsWith("unreadable result: "));
}

TEST(SnowflakeArrow, FormatDecidesHowChunksRead) {
  struct Case {
    bool rowset;
    std::optional<std::string> format;
    bool arrow;
  };
  for (const Case& k : std::vector<Case>{{false, std::nullopt, true},
                                         {false, "Arrow", true},
                                         {false, "json", false},
                                         {false, "arrow ", false},
                                         {true, "arrow", false}}) {
    QueryData d;
    d.rowtype = {col("N", "fixed")};
    if (k.rowset) d.rowset = std::vector<std::vector<core::json::Value>>{};
    d.query_result_format = k.format;
    auto c = build_result_cursor(std::move(d), std::nullopt, std::nullopt);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->arrow_chunks, k.arrow) << k.format.value_or("(none)") << " " << k.rowset;
    EXPECT_TRUE(c->rows.empty());
  }
}

}  // namespace
}  // namespace zv::engines::snowflake
