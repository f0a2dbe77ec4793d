/*
 * Checks the type names, cells and number, time and interval texts of the Oracle values, together
 * with the statement helpers for text trimming, fetch sizes and placeholder names. Several tests
 * walk a table of inputs and expected results. The functions are called directly on literals, so
 * no connection is opened and no test depends on another having run. Columns come from the col
 * helper, and cells from a Value and a type given by its code.
 */
#include "engines/oracle/values.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "engines/oracle/statements.h"

namespace zv::engines::oracle {
namespace {

using core::Cell;

// The fractional seconds come before the leading field: col(2015, 0, 0, 0, 0, 3) is a day interval
// with leading precision 3 and no fraction.
ColumnInfo col(std::uint32_t type, std::uint32_t size = 0, std::int16_t prec = 0,
               std::int16_t scale = 0, std::uint8_t fs = 0, std::uint8_t lead = 0) {
  ColumnInfo c;
  c.oracle_type = type;
  c.size = size;
  c.precision = prec;
  c.scale = scale;
  c.fs_precision = fs;
  c.lead_precision = lead;
  return c;
}

// Paired rows show both sides of a default: precision 6 is left out of TIMESTAMP, while 3 is
// written. NUMBER with precision 0 and scale -127 must not be taken for a FLOAT, which has the
// same scale but a precision.
TEST(OracleValues, DescribesEveryTypeWithItsDisplayText) {
  ColumnInfo object = col(2023);
  object.object_schema = "ZV";
  object.object_name = "POINT_T";
  const struct {
    ColumnInfo in;
    std::string text;
    bool numeric;
  } cases[] = {
      {col(2001, 4000), "VARCHAR2(4000)", false},
      {col(2002, 20), "NVARCHAR2(20)", false},
      {col(2003, 3), "CHAR(3)", false},
      {col(2004, 3), "NCHAR(3)", false},
      {col(2005), "ROWID", false},
      {col(2006, 16), "RAW(16)", false},
      {col(2007), "BINARY_FLOAT", true},
      {col(2008), "BINARY_DOUBLE", true},
      {col(2010, 22, 0, -127), "NUMBER", true},
      {col(2010, 22, 10, 0), "NUMBER(10)", true},
      {col(2010, 22, 10, 2), "NUMBER(10,2)", true},
      {col(2010, 22, 126, -127), "FLOAT", true},
      {col(2010, 22, 63, -127), "FLOAT(63)", true},
      {col(2011), "DATE", false},
      {col(2012, 0, 0, 0, 6), "TIMESTAMP", false},
      {col(2012, 0, 0, 0, 3), "TIMESTAMP(3)", false},
      {col(2013, 0, 0, 0, 6), "TIMESTAMP WITH TIME ZONE", false},
      {col(2013, 0, 0, 0, 3), "TIMESTAMP(3) WITH TIME ZONE", false},
      {col(2014, 0, 0, 0, 0), "TIMESTAMP(0) WITH LOCAL TIME ZONE", false},
      {col(2015, 0, 0, 0, 6, 2), "INTERVAL DAY TO SECOND", false},
      {col(2015, 0, 0, 0, 0, 3), "INTERVAL DAY(3) TO SECOND(0)", false},
      {col(2016, 0, 0, 0, 0, 2), "INTERVAL YEAR TO MONTH", false},
      {col(2016, 0, 0, 0, 0, 4), "INTERVAL YEAR(4) TO MONTH", false},
      {col(2017), "CLOB", false},
      {col(2018), "NCLOB", false},
      {col(2019), "BLOB", false},
      {col(2020), "BFILE", false},
      {col(2021), "REF CURSOR", false},
      {col(2022), "BOOLEAN", false},
      {object, "ZV.POINT_T", false},
      {col(2024), "LONG", false},
      {col(2025), "LONG RAW", false},
      {col(2027), "JSON", false},
      {col(2032), "XML", false},
      {col(2009), "INT64 used internally", true},
  };
  for (const auto& c : cases) {
    auto meta = describe_columns({c.in});
    ASSERT_EQ(meta.size(), 1u);
    EXPECT_EQ(meta[0].type_name, c.text);
    EXPECT_EQ(meta[0].numeric, c.numeric) << c.text;
  }
  EXPECT_FALSE(column_type_of(col(1999)));
}

// A plain statement loses its closing semicolon or slash, while a PL/SQL block keeps the semicolon
// of its END and loses only the slash line. Leading blanks survive before a statement, but a text
// of blanks alone becomes empty.
TEST(OracleValues, CutsStatementTextsBeforeSending) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"SELECT 1 FROM dual;", "SELECT 1 FROM dual"},
      {"BEGIN NULL; END;", "BEGIN NULL; END;"},
      {"SELECT 1 FROM dual /", "SELECT 1 FROM dual"},
      {"CREATE OR REPLACE PROCEDURE p AS BEGIN NULL; END;\n/\n",
       "CREATE OR REPLACE PROCEDURE p AS BEGIN NULL; END;"},
      {"CREATE TABLE t (typename VARCHAR2(10));", "CREATE TABLE t (typename VARCHAR2(10));"},
      {"  \n\t ", ""},
      {"  SELECT 1 FROM dual ; \n", "  SELECT 1 FROM dual"},
      {"declare x number; begin null; end;", "declare x number; begin null; end;"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(prepare_statement_text(c.in), c.out) << c.in;
}

// Four mebibytes are 4194304 bytes, so width 10000 gives 419 rows. Width 22 would give far more
// and stops at 1000; width 60000 would give 69 and is raised to 100. Values read whole get 100
// even at width 22, and a request for 250 holds although the width would allow more.
TEST(OracleValues, SizesFetchArraysNearFourMebibytes) {
  const struct {
    std::int64_t width;
    bool whole;
    std::uint32_t requested;
    std::uint32_t rows;
  } cases[] = {
      {22, false, 4294967295u, 1000},
      {10000, false, 4294967295u, 419},
      {60000, false, 4294967295u, 100},
      {5000000, false, 4294967295u, 100},
      {22, true, 4294967295u, 100},
      {16, false, 250, 250},
      {0, false, 500, 500},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fetch_rows_for_width(c.width, c.whole, c.requested), c.rows)
        << c.width << " " << c.requested;
}

// A plus sign is accepted and a minus is not. The long run of nines does not fit 64 bits and must
// be refused rather than wrapped.
TEST(OracleValues, ReadsOnlyNumberedPlaceholderNames) {
  EXPECT_EQ(placeholder_number("1"), 1u);
  EXPECT_EQ(placeholder_number("+2"), 2u);
  EXPECT_EQ(placeholder_number("0"), 0u);
  for (std::string_view bad : {"NAME", "-1", "+", "", "1a", "99999999999999999999999"})
    EXPECT_FALSE(placeholder_number(bad)) << bad;
}

// Only a point without a digit before it changes the text; the exponent form and the empty text
// pass through.
TEST(OracleValues, NumberTextGetsTheLeadingZeroOciLeavesOut) {
  const struct {
    std::string_view in, out;
  } cases[] = {{".5", "0.5"}, {"-.25", "-0.25"},    {"0", "0"}, {"12.5", "12.5"},
               {"-3", "-3"},  {"1E+126", "1E+126"}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(number_text(std::string(c.in)), c.out) << c.in;
}

// The widened 0.1f shows the digits of its double value, since the shortest form is sought for a
// double. Results are compared as text, so NaN can be checked although it is not equal to itself.
TEST(OracleValues, WritesDoublesShortestWithoutExponent) {
  const struct {
    double in;
    std::string_view out;
  } cases[] = {
      {1.0, "1"},
      {0.1, "0.1"},
      {2.5, "2.5"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {-1234.5, "-1234.5"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(double_text(c.in), c.out);
}

TEST(OracleValues, WritesTemporalAndIntervalTexts) {
  Timestamp t{2024, 5, 1, 13, 45, 10, 123456000, 2, 0};
  EXPECT_EQ(timestamp_text(t, 6, false), "2024-05-01 13:45:10.123456");
  EXPECT_EQ(timestamp_text(t, 0, false), "2024-05-01 13:45:10");
  EXPECT_EQ(timestamp_text(t, 6, true), "2024-05-01 13:45:10.123456 +02:00");
  // Both offset fields are negative, yet the text carries one sign. At precision 3 the fraction
  // 123456000 is cut to 123.
  t.tz_hour = -3, t.tz_minute = -30;
  EXPECT_EQ(timestamp_text(t, 3, true), "2024-05-01 13:45:10.123 -03:30");
  // With zero hours the sign can come only from the minutes.
  t.tz_hour = 0, t.tz_minute = -30;
  EXPECT_EQ(timestamp_text(t, 0, true), "2024-05-01 13:45:10 -00:30");
  EXPECT_EQ(interval_ds_text({3, 4, 5, 6, 250000000}, 2, 6), "+03 04:05:06.250000");
  // Leading precision 0 pads nothing, so the day stays "1", and fractional precision 0 drops the
  // point as well.
  EXPECT_EQ(interval_ds_text({-1, -2, 0, 0, 0}, 0, 0), "-1 02:00:00");
  EXPECT_EQ(interval_ym_text({-1, -6}, 2), "-01-06");
  EXPECT_EQ(interval_ym_text({12, 0}, 4), "+0012-00");
}

// The limit of 262144 bytes cuts the 300000-byte text. A text that is not cut leaves the truncated
// flag at nullopt rather than false.
TEST(OracleValues, CutsTextsAndBinaryHeads) {
  const OracleColumnType clob{.code = 16};
  const OracleColumnType blob{.code = 18};
  const std::string big(300000, 'x');
  Cell c = read_cell(Bytes{big, big.size(), true}, clob, 262144, 32);
  ASSERT_EQ(c.kind(), core::CellKind::text);
  EXPECT_EQ(std::get<Cell::Text>(c.v).value.size(), 262144u);
  EXPECT_EQ(std::get<Cell::Text>(c.v).truncated, true);
  c = read_cell(Bytes{"0123456789", 10, true}, clob, 262144, 32);
  EXPECT_EQ(std::get<Cell::Text>(c.v).truncated, std::nullopt);
  // A head that fits the limit but is not the whole value is still cut.
  c = read_cell(Bytes{"0123", 400000, false}, clob, 262144, 32);
  EXPECT_EQ(std::get<Cell::Text>(c.v).truncated, true);
  // The euro sign takes three bytes, so under a two-byte limit no whole character fits and the
  // text is cut to nothing.
  c = read_cell(Bytes{"\xe2\x82\xac", 1, true}, OracleColumnType{.code = 0, .size = 3}, 2, 32);
  EXPECT_EQ(std::get<Cell::Text>(c.v).value, "");
  EXPECT_EQ(std::get<Cell::Text>(c.v).truncated, true);

  std::string bytes(100, '\xab');
  // Only 32 of the 100 bytes are handed over: the length must still be 100, and the head has 64
  // hex digits, two for a byte.
  c = read_cell(Bytes{bytes.substr(0, 32), 100, false}, blob, 262144, 32);
  EXPECT_EQ(std::get<Cell::Binary>(c.v).length, 100u);
  EXPECT_EQ(std::get<Cell::Binary>(c.v).head_hex.size(), 64u);
  c = read_cell(Bytes{bytes, 100, true}, blob, std::nullopt, std::nullopt);
  EXPECT_EQ(std::get<Cell::Binary>(c.v).head_hex.size(), 200u);
}

TEST(OracleValues, ReadsEachKindOfValue) {
  EXPECT_EQ(read_cell(std::monostate{}, {.code = 0}, 10, 10), Cell::null());
  EXPECT_EQ(read_cell(Bytes{"2.5", 3, true}, {.code = 8}, 10, 10), Cell::number("2.5"));
  EXPECT_EQ(read_cell(2.5, {.code = 7}, 10, 10), Cell::number("2.5"));
  EXPECT_EQ(read_cell(true, {.code = 21}, 10, 10), Cell::boolean(true));
  EXPECT_EQ(read_cell(Timestamp{2024, 2, 29, 0, 0, 0, 0, 0, 0}, {.code = 10}, 100, 10),
            Cell::temporal("2024-02-29 00:00:00", false));
  // Codes 12 and 13 give the same text for the same value and differ in the cell's flag alone.
  EXPECT_EQ(
      read_cell(Timestamp{2024, 2, 29, 0, 0, 0, 0, 1, 0}, {.code = 12, .fs_precision = 0}, 100, 10),
      Cell::temporal("2024-02-29 00:00:00 +01:00", true));
  EXPECT_EQ(
      read_cell(Timestamp{2024, 2, 29, 0, 0, 0, 0, 1, 0}, {.code = 13, .fs_precision = 0}, 100, 10),
      Cell::temporal("2024-02-29 00:00:00 +01:00", false));
  EXPECT_EQ(read_cell(Unreadable{}, {.code = 19}, 10, 10), Cell::unsupported("BFILE"));
  // The text an Unreadable value carries is kept beside the type name.
  EXPECT_EQ(read_cell(Unreadable{"<doc/>"}, {.code = 26}, 10, 10),
            Cell::unsupported("XML", "<doc/>"));
  EXPECT_EQ(read_cell(Unreadable{}, {.code = 22, .object_schema = "ZV", .object_name = "POINT_T"},
                      10, 10),
            Cell::unsupported("ZV.POINT_T"));
  // A value the client could not read in its own type.
  EXPECT_EQ(read_cell(Unreadable{}, {.code = 10}, 10, 10), Cell::unsupported("DATE"));
}

}  // namespace
}  // namespace zv::engines::oracle
