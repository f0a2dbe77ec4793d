/*
 * Checks the compare's value rules by running tables of inputs against expected results, one rule
 * to a test. The early tests fix the canonical texts of strings, numbers and times. The cell tests
 * then show what follows from those forms, both for equality and for the key value a cell turns
 * into. The ordering tests come last and build on one another: a hand-sorted list fixes the order
 * of key values, and the in-place comparison of cells is then measured against that order. The
 * tests share no state and can run in any sequence.
 */
#include "core/data_compare/values.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zv::core::data_compare {
namespace {

// The length is given apart from the hex digits because a cell may hold only the head of a longer
// value: bin(5, "0a") stands for five bytes of which one is present.
Cell bin(std::uint64_t length, std::string hex) {
  return Cell(Cell::Binary{length, std::move(hex)});
}

// Each flag is tried alone, so a step that leaks into the other mode shows up: with only `icase`
// the double spaces must survive, and with only `ws` the capitals must. Text made of nothing but
// white space shrinks to the empty string.
TEST(CompareValuesTest, NormalizesText) {
  const struct {
    std::string_view text;
    bool ws;
    bool icase;
    std::string_view want;
  } cases[] = {
      {"  Hello   World ", false, false, "  Hello   World "},
      {"  Hello   World ", true, false, "Hello World"},
      {"  Hello   World ", false, true, "  hello   world "},
      {"a\tb\u00a0c\u3000\u2028d", true, false, "a b c d"},
      {" \t\n ", true, false, ""},
      // Full lower-casing: the sigma ending a word is the final form.
      {"ΟΔΟΣ ΟΔΟΣ", false, true, "οδος οδος"},
      {"ΣΑΣ", false, true, "σας"},
      {"ÄÖÜ Straße", false, true, "äöü straße"},
      {"İ", false, true, "i\u0307"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_text_for_compare(c.text, c.ws, c.icase), c.want) << c.text;
  }
}

// The long decimal has more digits than a double can hold, so it passes only if plain decimals are
// handled as text. Exponent forms go by double range, which is why "1e999" is refused while "1e2"
// becomes "100". The rows with two signs guard against taking off one sign and then accepting the
// other.
TEST(CompareValuesTest, CanonicalNumbers) {
  const struct {
    std::string_view text;
    // nullopt here means that the text must be refused as a number.
    std::optional<std::string_view> want;
  } cases[] = {
      {" +007.500 ", "7.5"},
      {"-0.000", "0"},
      {".5", "0.5"},
      {"5.", "5"},
      {"1e2", "100"},
      {"1.5E-3", "0.0015"},
      {"-2.5e1", "-25"},
      {"-0", "0"},
      {"000", "0"},
      {"-12.340", "-12.34"},
      {"123456789012345678901234567890.000000000000000000001",
       "123456789012345678901234567890.000000000000000000001"},
      {"12,5", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"+", std::nullopt},
      {".", std::nullopt},
      {"-.", std::nullopt},
      {"1.2.3", std::nullopt},
      {"NaN", std::nullopt},
      {"inf", std::nullopt},
      {"1e999", std::nullopt},
      {"1e", std::nullopt},
      {"٣", std::nullopt},
      {"1 000", std::nullopt},
      {"0x10", std::nullopt},
      {"+-1e5", std::nullopt},
      {"-+1e5", std::nullopt},
      {"--1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = canonical_number_text(c.text);
    if (c.want) {
      EXPECT_EQ(got, std::optional<std::string>(std::string(*c.want))) << c.text;
    } else {
      EXPECT_EQ(got, std::nullopt) << c.text;
    }
  }
}

// The offset is subtracted to reach UTC, which can change the date: 00:30 at +01 on 1 January
// becomes 23:30 on 31 December of the year before, and 1 March 2024 goes back to 29 February.
// Fractions lose trailing zeros and keep at most nine digits. A text that is no real date or time,
// such as hour 25 or the offset "+2", comes back trimmed but otherwise as written, so its "T"
// stays too.
TEST(CompareValuesTest, CanonicalTemporalTexts) {
  const struct {
    std::string_view text;
    std::string_view want;
  } cases[] = {
      {"2024-01-01 12:00:00+02:00", "2024-01-01 10:00:00"},
      {"2024-01-01T12:00:00Z", "2024-01-01 12:00:00"},
      {"2024-01-01t01:30:00-01:30", "2024-01-01 03:00:00"},
      {"2024-01-01 00:30:00+01", "2023-12-31 23:30:00"},
      {"2024-03-01 00:30:00.25+0100", "2024-02-29 23:30:00.25"},
      {" 2024-01-01T10:00:00.500000 ", "2024-01-01 10:00:00.5"},
      {"2024-05-01 10:00:00.500", "2024-05-01 10:00:00.5"},
      {"2024-05-01 10:00:00.123456789123", "2024-05-01 10:00:00.123456789"},
      {"2024-01-01", "2024-01-01"},
      {"07:05:03.250", "07:05:03.25"},
      {"07:05:03", "07:05:03"},
      {"2024-02-30", "2024-02-30"},
      {"2024-01-01 25:00:00", "2024-01-01 25:00:00"},
      {"  yesterday ", "yesterday"},
      {"2024-01-01T10:00:00+2", "2024-01-01T10:00:00+2"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_temporal_text(c.text), c.want) << c.text;
}

TEST(CompareValuesTest, FormatsTimestamps) {
  EXPECT_EQ(format_compare_timestamp({2024, 5, 1, 10, 0, 0, 500'000'000}), "2024-05-01 10:00:00.5");
  EXPECT_EQ(format_compare_timestamp({7, 1, 2, 3, 4, 5, 0}), "0007-01-02 03:04:05");
  // A nanosecond count above one second does not carry: 1'000'000'001 prints as ".000000001" and
  // the seconds stay at 00.
  EXPECT_EQ(format_compare_timestamp({2024, 5, 1, 10, 0, 0, 1'000'000'001}),
            "2024-05-01 10:00:00.000000001");
}

// Numbers count by value, so "1.0", "+1" and "1e0" are all true, but 2 is no truth value at all
// rather than true. Words are matched without regard to case or outer blanks. The kind of the cell
// matters as well: a temporal cell holding "1" gives nullopt.
TEST(CompareValuesTest, ReadsTruthValues) {
  const struct {
    Cell cell;
    std::optional<bool> want;
  } cases[] = {
      {Cell::boolean(true), true},
      {Cell::number("1.0"), true},
      {Cell::number("+1"), true},
      {Cell::number("1e0"), true},
      {Cell::number("0"), false},
      {Cell::number("2"), std::nullopt},
      {Cell::text(" ON "), true},
      {Cell::text("Yes"), true},
      {Cell::text("t"), true},
      {Cell::text("off"), false},
      {Cell::text("FALSE"), false},
      {Cell::text("N"), false},
      {Cell::text(""), std::nullopt},
      {Cell::text("maybe"), std::nullopt},
      {Cell::temporal("1", false), std::nullopt},
      {Cell::null(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cell_as_bool(c.cell), c.want) << to_json(c.cell);
}

// The kinds of the two cells choose the rule, and display text is the last resort. "NaN" is not a
// number, so it meets "nan" as text and needs `ignore_case`; broken JSON falls back in the same
// way. Temporal cells do not follow the text options: "ABC" and "abc" differ even under `ws_case`.
// A bare date is not equal to midnight of that day.
TEST(CompareValuesTest, CellsEqual) {
  const ValueOptions none{};
  // The initializers follow the member order: tolerance, whitespace, case.
  const ValueOptions ws_case{0, true, true};
  const ValueOptions ws_only{0, true, false};
  const ValueOptions case_only{0, false, true};
  // With 0.01, 1.004 equals 1.0 because they are 0.004 apart, while 1.02 is 0.02 away and differs.
  // The limit itself counts as equal, which the row with 0.5 shows: 1.5 and 1 are exactly 0.5
  // apart, and these values have no rounding error in a double.
  const ValueOptions tol{0.01, false, false};
  // For JSON, the order of object keys is ignored and the order of array items is not. Integers
  // and floating-point numbers stay distinct, so 1 differs from 1.0 while 1.0 equals 1e0; this
  // holds even for 2^64, which no 64-bit integer can hold. Binary cells with the same head but
  // different lengths are different.
  const struct {
    ValueOptions options;
    Cell source;
    Cell target;
    bool equal;
  } cases[] = {
      // Whitespace and case.
      {none, Cell::text("  Hello   World "), Cell::text("hello world"), false},
      {ws_case, Cell::text("  Hello   World "), Cell::text("hello world"), true},
      {ws_only, Cell::text("  Hello   World "), Cell::text("hello world"), false},
      {case_only, Cell::text("  Hello   World "), Cell::text("hello world"), false},
      {ws_only, Cell::text("a\tb"), Cell::text("a b"), true},
      {ws_only, Cell::text("a\u00a0b"), Cell::text("a b"), true},
      {case_only, Cell::text("ΟΔΟΣ"), Cell::text("οδος"), true},
      {case_only, Cell::text("ΟΔΟΣ"), Cell::text("οδοσ"), false},
      // Numbers.
      {none, Cell::number("10.50"), Cell::text(" 10.5 "), true},
      {none, Cell::number("100"), Cell::text("1e2"), true},
      {none, Cell::number("0.1"), Cell::number(".1"), true},
      {none, Cell::number("-0"), Cell::number("0"), true},
      {none, Cell::number("1.004"), Cell::number("1.0"), false},
      {tol, Cell::number("1.004"), Cell::number("1.0"), true},
      {tol, Cell::number("1.02"), Cell::number("1.0"), false},
      {ValueOptions{0.5, false, false}, Cell::number("1.5"), Cell::number("1"), true},
      {none, Cell::number("5"), Cell::text("five"), false},
      {none, Cell::text("five"), Cell::number("5"), false},
      {case_only, Cell::number("NaN"), Cell::text("nan"), true},
      // Truth values.
      {none, Cell::boolean(true), Cell::number("1"), true},
      {none, Cell::boolean(true), Cell::number("1.0"), true},
      {none, Cell::boolean(true), Cell::text("Yes"), true},
      {none, Cell::boolean(true), Cell::text(" ON "), true},
      {none, Cell::boolean(true), Cell::text("t"), true},
      {none, Cell::boolean(false), Cell::text("0"), true},
      {none, Cell::boolean(false), Cell::text("off"), true},
      {none, Cell::boolean(true), Cell::text("maybe"), false},
      {none, Cell::text("maybe"), Cell::boolean(false), false},
      {none, Cell::boolean(false), Cell::boolean(true), false},
      // Dates and times.
      {none, Cell::temporal("2024-01-01 12:00:00+02:00", true),
       Cell::temporal("2024-01-01 10:00:00", false), true},
      {none, Cell::temporal("2024-01-01T10:00:00.500000", false),
       Cell::text("2024-01-01 10:00:00.5"), true},
      {none, Cell::text("2024-01-01"), Cell::temporal("2024-01-01 00:00:00", false), false},
      {ws_case, Cell::temporal("ABC", false), Cell::text("abc"), false},
      // JSON documents.
      {none, Cell::json("{\"a\":1,\"b\":[true,null]}"),
       Cell::json("{ \"b\": [true, null], \"a\": 1 }"), true},
      {none, Cell::json("[1,2]"), Cell::json("[2,1]"), false},
      {none, Cell::json("1"), Cell::json("1.0"), false},
      {none, Cell::json("1.0"), Cell::json("1e0"), true},
      {none, Cell::json("{\"a\":1}"), Cell::json("{\"a\":1,\"b\":2}"), false},
      {none, Cell::json("18446744073709551616"), Cell::json("18446744073709551616.0"), false},
      {none, Cell::json("\"x\""), Cell::text("\"x\""), true},
      {none, Cell::json("{bad"), Cell::text("{BAD"), false},
      {case_only, Cell::json("{bad"), Cell::text("{BAD"), true},
      // Binary.
      {none, bin(3, "0a0b0c"), bin(3, "0a0b0c"), true},
      {none, bin(3, "0a0b"), bin(4, "0a0b"), false},
      {none, bin(2, "0a0b"), Cell::text("\\x0a0b"), true},
      // Nulls and the rest.
      {none, Cell::null(), Cell::text(""), false},
      {none, Cell::text(""), Cell::null(), false},
      {none, Cell::null(), Cell::null(), true},
      {none, Cell::unsupported("geometry", "POINT(1 2)"), Cell::text("POINT(1 2)"), true},
      {case_only, Cell::unsupported("geometry"), Cell::text("<GEOMETRY>"), true},
  };
  for (const auto& c : cases) {
    // Only source against target is tried, so a rule that must hold in both directions needs a row
    // for each, as null against the empty text has.
    EXPECT_EQ(cells_equal(c.options, c.source, c.target), c.equal)
        << to_json(c.source) << " vs " << to_json(c.target);
  }
}

// A key value keeps the kind of its cell where equality may look past it: the text "42" stays Text
// and sorts after every Number, although a number cell and a text cell can be equal as values. The
// binary key is the bare head, without its length or the "\x" of the display text.
TEST(CompareValuesTest, KeyValuesOfCells) {
  const struct {
    Cell cell;
    KeyValue want;
  } cases[] = {
      {Cell::null(), {KeyValue::Null{}}},
      {Cell::number("007.50"), {KeyValue::Number{"7.5"}}},
      {Cell::number("abc"), {KeyValue::Text{"abc"}}},
      {Cell::boolean(true), {KeyValue::Number{"1"}}},
      {Cell::boolean(false), {KeyValue::Number{"0"}}},
      {Cell::temporal("2024-01-01T10:00:00Z", true), {KeyValue::Text{"2024-01-01 10:00:00"}}},
      {bin(5, "0a"), {KeyValue::Text{"0a"}}},
      {Cell::text("42"), {KeyValue::Text{"42"}}},
      {Cell::json("{}"), {KeyValue::Text{"{}"}}},
      {Cell::unsupported("xml"), {KeyValue::Text{"<xml>"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(key_value_of(c.cell), c.want) << to_json(c.cell);
}

TEST(CompareValuesTest, KeysSortInOneOrder) {
  // Ascending; every pair is checked both ways.
  const KeyValue ascending[] = {
      {KeyValue::Null{}},         {KeyValue::Number{"-10"}},   {KeyValue::Number{"-2"}},
      {KeyValue::Number{"-1.5"}}, {KeyValue::Number{"-1.25"}}, {KeyValue::Number{"0"}},
      {KeyValue::Number{"0.05"}}, {KeyValue::Number{"0.5"}},   {KeyValue::Number{"1.5"}},
      {KeyValue::Number{"9.99"}}, {KeyValue::Number{"10"}},    {KeyValue::Number{"100"}},
      {KeyValue::Text{""}},       {KeyValue::Text{"A"}},       {KeyValue::Text{"a"}},
      {KeyValue::Text{"ab"}},     {KeyValue::Text{"b"}},       {KeyValue::Text{"\xc3\xa9"}},
  };
  const std::size_t n = std::size(ascending);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      // The position in the list is the expected order, so the list must be strictly ascending
      // with no duplicates, and a new value has to go in at its sorted place. Negative numbers run
      // against their magnitude (-10 before -2), and the last text sorts after "b" only when bytes
      // compare as unsigned.
      auto want = i <=> j;
      EXPECT_EQ(compare_key_values(ascending[i], ascending[j]), want) << i << " vs " << j;
    }
  }
  const RowKey a = {{KeyValue::Number{"1"}}, {KeyValue::Text{"x"}}};
  const RowKey b = {{KeyValue::Number{"1"}}, {KeyValue::Text{"y"}}};
  // A key that is the start of another one must sort before it.
  const RowKey prefix = {{KeyValue::Number{"1"}}};
  EXPECT_EQ(compare_keys(a, b), std::strong_ordering::less);
  EXPECT_EQ(compare_keys(prefix, a), std::strong_ordering::less);
  EXPECT_EQ(compare_keys(a, a), std::strong_ordering::equal);
}

TEST(CompareValuesTest, KeyCellsOrderAsTheirKeyValues) {
  // Cells compared in place must order exactly as their key values do: texts
  // whose byte order differs from their numbers' order, numbers written in
  // forms that are not canonical, and cells of kinds that need converting.
  const Cell cells[] = {
      Cell::null(),
      Cell::number("9"),
      Cell::number("10"),
      Cell::number("100"),
      Cell::number("-5"),
      Cell::number("-10"),
      Cell::number("-0"),
      Cell::number("0"),
      Cell::number("007"),
      Cell::number("7"),
      Cell::number("1.50"),
      Cell::number("1.5"),
      Cell::number("-0.5"),
      Cell::number("0.5"),
      Cell::number(".5"),
      Cell::number("1e2"),
      Cell::number("+3"),
      Cell::number("01"),
      Cell::number("1."),
      Cell::number("abc"),
      Cell::number(""),
      Cell::number("-"),
      Cell::number("1.0"),
      Cell::number("-0.0"),
      Cell::text("10"),
      Cell::text("9"),
      Cell::text(""),
      Cell::text("abc"),
      Cell::text("\xc3\xa9"),
      Cell::text("Z"),
      Cell::boolean(true),
      Cell::boolean(false),
      Cell::temporal("2024-01-01T10:00:00Z", true),
      Cell::temporal("2024-01-01 10:00:00", false),
      bin(2, "0a0b"),
      Cell::json("{}"),
  };
  // Every cell meets every other in both orders, and itself. The expected result comes from the
  // slow path through `key_value_of`, so this proves agreement only; that the order itself is
  // right rests on the two tests before. As raw text "10" would sort before "9", yet as numbers it
  // must come after.
  for (const Cell& a : cells) {
    for (const Cell& b : cells) {
      const RowKey ka = {key_value_of(a)};
      const RowKey kb = {key_value_of(b)};
      EXPECT_EQ(compare_key_cells(std::span(&a, 1), std::span(&b, 1), 1), compare_keys(ka, kb))
          << to_json(a) << " vs " << to_json(b);
    }
  }
  // Later key columns decide only when the earlier ones are equal; cells past
  // the key count do not count.
  const std::vector<Cell> r1 = {Cell::number("1"), Cell::text("b"), Cell::text("x")};
  const std::vector<Cell> r2 = {Cell::number("1.0"), Cell::text("c"), Cell::text("a")};
  const std::vector<Cell> r3 = {Cell::number("2"), Cell::text("a"), Cell::text("a")};
  // 1 and 1.0 have the same canonical form, so the second column decides with "b" before "c". The
  // third cells, "x" and "a", would say the opposite and must not be read.
  EXPECT_EQ(compare_key_cells(r1, r2, 2), std::strong_ordering::less);
  // The first column settles this one, 1 before 2, even though "c" comes after "a" in the second.
  EXPECT_EQ(compare_key_cells(r2, r3, 2), std::strong_ordering::less);
  EXPECT_EQ(compare_key_cells(r1, r2, 1), std::strong_ordering::equal);
  EXPECT_EQ(compare_key_cells(r3, r1, 1), std::strong_ordering::greater);
}

// Inputs are unsigned and already canonical. A longer whole part wins (10 over 9), but length says
// nothing after the point: 1.5 beats 1.25 at the first decimal. A missing fraction counts as zero,
// so 1 is below 1.01.
TEST(CompareValuesTest, DecimalOrder) {
  const struct {
    std::string_view a;
    std::string_view b;
    std::strong_ordering want;
  } cases[] = {
      {"10", "9", std::strong_ordering::greater},  {"1.5", "1.25", std::strong_ordering::greater},
      {"1.2", "1.25", std::strong_ordering::less}, {"1", "1.01", std::strong_ordering::less},
      {"0.5", "0.5", std::strong_ordering::equal}, {"123", "124", std::strong_ordering::less},
  };
  for (const auto& c : cases)
    EXPECT_EQ(compare_decimal_text(c.a, c.b), c.want) << c.a << " " << c.b;
}

// Messages show the display text and not the key value: a bool appears as 'true' although its key
// is the number 1, and a binary cell keeps its "\x". Null has no quotes, which sets it apart from
// the text "NULL".
TEST(CompareValuesTest, KeyTexts) {
  const std::vector<Cell> row = {Cell::number("7"), Cell::text("x"), Cell::text("rest")};
  EXPECT_EQ(compare_key_text(row, 2), "('7', 'x')");
  EXPECT_EQ(compare_key_text(std::vector<Cell>{Cell::null()}, 1), "(NULL)");
  EXPECT_EQ(compare_key_text(std::vector<Cell>{Cell::text("it's")}, 1), "('it's')");
  EXPECT_EQ(compare_key_text(std::vector<Cell>{Cell::boolean(true), bin(2, "ff00")}, 2),
            "('true', '\\xff00')");
}

}  // namespace
}  // namespace zv::core::data_compare
