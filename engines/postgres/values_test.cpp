/*
 * Builds values of the PostgreSQL binary format byte by byte and checks the cells, texts and JSON
 * made from them. Small helpers append big-endian integers, and builders put numerics and arrays
 * together from those. Most tests are tables of raw bytes beside a literal expected cell or text,
 * with built-in types going through `convert`. `expect_json_of_cell` works without literals: it
 * holds the direct writers against the cell path, so it can also run on random bytes. The tests
 * share no state, and the one random source has a fixed seed.
 */
#include "engines/postgres/values.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace zv::engines::postgres {
namespace {

using core::Cell;
using Bytes = std::vector<std::uint8_t>;

// Most significant byte first, as the protocol sends integers: 0x1234 is appended as 0x12, 0x34.
// The wider helpers split their value into halves, high half first, and end here.
void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
void put32(Bytes& b, std::uint32_t v) {
  put16(b, static_cast<std::uint16_t>(v >> 16));
  put16(b, static_cast<std::uint16_t>(v));
}
void put64(Bytes& b, std::uint64_t v) {
  put32(b, static_cast<std::uint32_t>(v >> 32));
  put32(b, static_cast<std::uint32_t>(v));
}

// Four 16-bit header fields, then digits in base 10000. The weight is the power of 10000 of the
// first digit, so weight 0 with {123, 4500} is 123 + 4500/10000, and a dscale of 4 prints it as
// 123.4500. A negative weight is passed in two's complement, -1 as 0xFFFF. The digit count is
// taken from the vector and so matches the data.
Bytes numeric(std::uint16_t weight, std::uint16_t sign, std::uint16_t dscale, std::vector<std::uint16_t> digits) {
  Bytes b;
  put16(b, static_cast<std::uint16_t>(digits.size()));
  put16(b, weight);
  put16(b, sign);
  put16(b, dscale);
  for (auto d : digits) put16(b, d);
  return b;
}

// The type pointer is dereferenced unchecked, so `oid` has to be one that `builtin_pg_type` knows.
// The pointer it returns lives until the end of the full expression, which covers the call.
Cell convert(std::uint32_t oid, const Bytes& raw, PgCellLimits limits = kPgPageLimits) {
  return pg_column_cell(*builtin_pg_type(oid), raw.data(), raw.size(), false, limits);
}

// The rows pin the place of the point, the padding to dscale and the special signs. Weight -1 with
// the digit 12 is 12/10000, hence 0.0012; the digit 5000 at dscale 2 is cut to 0.50. The last row
// has three bytes, less than the eight of the header, and must give no text at all.
TEST(PgValues, NumericFromBinary) {
  const struct {
    Bytes raw;
    std::optional<std::string> text;
  } cases[] = {
      {numeric(0, 0, 4, {123, 4500}), "123.4500"},
      {numeric(static_cast<std::uint16_t>(-1), 0, 4, {12}), "0.0012"},
      {numeric(static_cast<std::uint16_t>(-1), 0x4000, 2, {5000}), "-0.50"},
      {numeric(1, 0, 0, {1, 0}), "10000"},
      {numeric(2, 0, 0, {1}), "100000000"},  // groups beyond the digits count as 0
      {numeric(0, 0x4000, 0, {}), "0"},     // no digits: no sign
      {numeric(0, 0xC000, 0, {}), "NaN"},
      {numeric(0, 0xD000, 0, {}), "Infinity"},
      {numeric(0, 0xF000, 0, {}), "-Infinity"},
      {Bytes{0, 1, 0}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pg_numeric_text(c.raw), c.text);
}

// Months split into years and months (14 is 1 year 2 mons), but hours do not carry into days: 49
// hours stay 49:00:00. Each part has its own sign, so -14 months give "-1 years -2 mons".
TEST(PgValues, IntervalText) {
  const struct {
    std::int64_t micros;
    std::int32_t days, months;
    std::string_view text;
  } cases[] = {
      {4 * 3600'000'000LL + 5 * 60'000'000LL + 6'500'000, 3, 14, "1 year 2 mons 3 days 04:05:06.5"},
      {0, 0, 0, "00:00:00"},
      {-5'400'000'000LL, 0, 0, "-01:30:00"},
      {49 * 3600'000'000LL, 0, 0, "49:00:00"},
      {0, 0, 1, "1 mon"},
      {0, 0, -14, "-1 years -2 mons"},
      {0, 0, -12, "-1 years"},
      {0, 1, 24, "2 years 1 day"},
      {123, 0, 0, "00:00:00.000123"},
  };
  for (const auto& c : cases) EXPECT_EQ(pg_interval_text(c.micros, c.days, c.months), c.text);
}

TEST(PgValues, TimeWithZone) {
  // Twelve bytes: microseconds since midnight, then the zone in seconds west of UTC. The printed
  // offset is east of UTC and so has the opposite sign: -19800 prints as +05:30, 10800 as -03:00.
  auto timetz = [](std::int64_t micros, std::int32_t west) {
    Bytes b;
    put64(b, static_cast<std::uint64_t>(micros));
    put32(b, static_cast<std::uint32_t>(west));
    return b;
  };
  EXPECT_EQ(convert(1266, timetz(10 * 3600'000'000LL + 30 * 60'000'000LL, -19800)),
            Cell::temporal("10:30:00+05:30", true));
  EXPECT_EQ(convert(1266, timetz(8 * 3600'000'000LL, 10800)), Cell::temporal("08:00:00-03:00", true));
  EXPECT_EQ(convert(1266, timetz(0, 0)), Cell::temporal("00:00:00+00:00", true));
  // 3661 seconds are 1 h 1 min 1 s. The seconds of an offset are printed only here, where they are
  // not zero.
  EXPECT_EQ(convert(1266, timetz(500'000, -3661)), Cell::temporal("00:00:00.5+01:01:01", true));
  // 24:00:00 is the end of the day, a value of its own; past it is not a time.
  EXPECT_EQ(convert(1266, timetz(86'400'000'000LL, 0)), Cell::temporal("24:00:00+00:00", true));
  EXPECT_EQ(convert(1266, timetz(86'400'000'001LL, 0)), Cell::unsupported("timetz"));
  // Eight bytes hold a time but no zone, so the length alone makes the value unreadable.
  EXPECT_EQ(convert(1266, Bytes(8, 0)), Cell::unsupported("timetz"));
}

// The array's own name plays no part in what is expected of it: `pg_type_name` has to answer
// int4[] from the member, not _x.
std::shared_ptr<PgType> array_of(std::uint32_t element_oid) {
  auto t = std::make_shared<PgType>();
  t->oid = 1;
  t->name = "_x";
  t->kind = PgTypeKind::array;
  t->member = builtin_pg_type(element_oid);
  return t;
}

Bytes array_bytes(std::uint32_t element_oid, std::vector<std::int32_t> dims,
                  std::vector<std::optional<Bytes>> elements) {
  // Header of dimension count, null flag and element OID, then a length and lower bound for each
  // dimension, then the elements. `dims` and `elements` are not checked against each other, which
  // lets a case declare three elements and send one.
  Bytes b;
  put32(b, static_cast<std::uint32_t>(dims.size()));
  // The null flag stays 0 even when an element is NULL. The rendering test still expects NULL
  // there, so a reader has to go by the element's own length.
  put32(b, 0);
  put32(b, element_oid);
  for (auto d : dims) {
    put32(b, static_cast<std::uint32_t>(d));
    put32(b, 1);
  }
  for (const auto& e : elements) {
    if (!e) {
      // Length -1 marks NULL and no bytes follow it. An empty string has length 0 instead, and the
      // two must print differently: NULL and "".
      put32(b, 0xFFFFFFFF);
      continue;
    }
    put32(b, static_cast<std::uint32_t>(e->size()));
    b.insert(b.end(), e->begin(), e->end());
  }
  return b;
}

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes int4_bytes(std::int32_t v) {
  Bytes b;
  put32(b, static_cast<std::uint32_t>(v));
  return b;
}

// An element is quoted when it is empty, spells NULL, or holds a space (U+00A0 included), a brace,
// a quote or a backslash; quotes and backslashes inside get a backslash. Unquoted, the string NULL
// would read as a null element. No dimensions give {}, while dimensions 2 and 0 give two empty
// inner arrays.
TEST(PgValues, ArrayRendering) {
  const struct {
    std::uint32_t element;
    Bytes raw;
    std::string_view text;
  } cases[] = {
      {23, array_bytes(23, {2, 2}, {int4_bytes(1), int4_bytes(2), int4_bytes(3), int4_bytes(4)}), "{{1,2},{3,4}}"},
      {25, array_bytes(25, {4}, {text_bytes("a"), text_bytes("b c"), std::nullopt, text_bytes("say \"hi\"")}),
       R"({a,"b c",NULL,"say \"hi\""})"},
      {25, array_bytes(25, {3}, {text_bytes(""), text_bytes("NULL"), text_bytes("back\\slash")}),
       R"({"","NULL","back\\slash"})"},
      {25, array_bytes(25, {2}, {text_bytes("{x}"), text_bytes("a\u00a0b")}), "{\"{x}\",\"a\u00a0b\"}"},
      {25, array_bytes(25, {}, {}), "{}"},
      {23, array_bytes(23, {3}, {int4_bytes(7)}), "{7,NULL,NULL}"},  // elements missing from the data
      {23, array_bytes(23, {2, 0}, {}), "{{},{}}"},
      {23, array_bytes(23, {1}, {Bytes{1, 2}}), "{NULL}"},  // an element that cannot be read
  };
  for (const auto& c : cases) {
    auto type = array_of(c.element);
    // The array stays a text cell even when an element is absent or unreadable; just that element
    // becomes NULL.
    EXPECT_EQ(pg_column_cell(*type, c.raw.data(), c.raw.size(), false, kPgPageLimits), Cell::text(std::string(c.text)))
        << c.text;
  }
  EXPECT_EQ(pg_type_name(*array_of(23)), "int4[]");
}

TEST(PgValues, ScalarEdgeCases) {
  Bytes f4;
  float point1 = 0.1f;
  std::uint32_t bits4 = 0;
  // Copies the bit pattern of the float; a numeric cast would convert 0.1 to 0. The expected
  // 0.10000000149011612 is the float widened to double, not the shortest text of the float.
  std::memcpy(&bits4, &point1, 4);
  put32(f4, bits4);
  Bytes money;
  put64(money, static_cast<std::uint64_t>(-1205));
  // The largest and smallest 32-bit day counts are infinity and -infinity, not dates. Zero is
  // 2000-01-01, the day from which both dates and timestamps count.
  Bytes date_inf = int4_bytes(0x7FFFFFFF);
  Bytes date_epoch = int4_bytes(0);
  Bytes ts_before;  // 1999-12-31 23:59:59.25
  // Three quarters of a second before the epoch. Splitting it into day and time has to round down:
  // day -1 and 23:59:59.25, not day 0 with a negative time.
  put64(ts_before, static_cast<std::uint64_t>(-750'000LL));
  Bytes tstz;  // 2024-03-01 12:00:00+00
  // 762609600 seconds are 8826.5 days: 8766 to 2024-01-01, 60 more to March 1, and half a day for
  // 12:00.
  put64(tstz, static_cast<std::uint64_t>(762609600000000LL));
  // Address family, prefix length, cidr flag, address length, address. A full prefix (32 here, 128
  // for IPv6) is left out for inet but kept for cidr.
  Bytes inet32{2, 32, 0, 4, 10, 0, 0, 1};
  Bytes inet24{2, 24, 0, 4, 10, 0, 0, 1};
  Bytes cidr32{2, 32, 1, 4, 10, 0, 0, 0};
  Bytes inet6{3, 128, 0, 16, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  Bytes varbit;
  // A bit count, then the bits packed from the high end of each byte. Ten bits take two bytes, and
  // the last six bits of the second are padding that must not be printed. `bad_bits` claims ten
  // bits with one byte, so it cannot be read.
  put32(varbit, 10);
  varbit.push_back(0b10110000);
  varbit.push_back(0b01000000);
  Bytes bad_bits;
  put32(bad_bits, 10);
  bad_bits.push_back(1);
  // Further rows pin the checks on content: jsonb must start with version byte 1, bool must be one
  // byte long, and text must be valid UTF-8. The single byte 0xE9 of type 18 is taken as the code
  // point U+00E9 instead of being refused.
  const struct {
    std::uint32_t oid;
    Bytes raw;
    Cell cell;
  } cases[] = {
      {700, f4, Cell::number("0.10000000149011612")},
      {790, money, Cell::number("-12.05")},
      {1082, date_inf, Cell::temporal("infinity", false)},
      {1082, date_epoch, Cell::temporal("2000-01-01", false)},
      {1114, ts_before, Cell::temporal("1999-12-31 23:59:59.25", false)},
      {1184, tstz, Cell::temporal("2024-03-01T12:00:00+00:00", true)},
      {869, inet32, Cell::text("10.0.0.1")},
      {869, inet24, Cell::text("10.0.0.1/24")},
      {650, cidr32, Cell::text("10.0.0.0/32")},
      {869, inet6, Cell::text("2001:db8::1")},
      {1562, varbit, Cell::text("1011000001")},
      {1562, bad_bits, Cell::unsupported("varbit")},
      {16, Bytes{1, 1}, Cell::unsupported("bool")},
      {3802, Bytes{2, '{', '}'}, Cell::unsupported("jsonb")},
      {3802, Bytes{1, '[', ']'}, Cell::json("[]")},
      {18, Bytes{0xE9}, Cell::text("\u00e9")},
      {25, Bytes{0xFF}, Cell::unsupported("text")},
      {17, Bytes{}, Cell(Cell::Binary{0, ""})},
  };
  for (const auto& c : cases) EXPECT_EQ(convert(c.oid, c.raw), c.cell) << c.oid;
  EXPECT_EQ(pg_float_text(1e21), "1000000000000000000000");
  EXPECT_EQ(pg_date_text(static_cast<std::int32_t>(0x80000000)), "-infinity");
}

// `v` in its `bytes` lowest bytes, big-endian, as the binary format sends it.
Bytes be(std::uint64_t v, int bytes) {
  Bytes b;
  // `bytes` may be at most 8, since a shift by 64 or more is undefined. A width that does not fit
  // the type makes a value of the wrong length: be(1, 3) gives 0, 0, 1 for an int2.
  for (int i = bytes - 1; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return b;
}

// 00112233-4455-6677-8899-aabbccddeeff.
Bytes sample_uuid() {
  Bytes uuid;
  for (std::uint8_t i = 0; i < 16; ++i) uuid.push_back(static_cast<std::uint8_t>(i * 0x11));
  return uuid;
}

// The magnitude of the lowest integer does not fit its own signed type, so a conversion that just
// negates it would overflow. Years above 9999 get a plus sign, and there is a year 0000 with
// negative years before it. For 1083 the last valid value is exactly 24:00:00.
TEST(PgValues, DigitsAtTheEdgesOfEachWidth) {
  const Bytes uuid = sample_uuid();
  const struct {
    std::uint32_t oid;
    Bytes raw;
    Cell cell;
  } cases[] = {
      {21, be(0x8000, 2), Cell::number("-32768")},
      {23, be(0x80000000u, 4), Cell::number("-2147483648")},
      {20, be(0x8000000000000000ull, 8), Cell::number("-9223372036854775808")},
      {26, be(0xFFFFFFFFu, 4), Cell::number("4294967295")},
      {790, be(0x8000000000000000ull, 8), Cell::number("-92233720368547758.08")},
      {790, be(7, 8), Cell::number("0.07")},
      {2950, uuid, Cell::text("00112233-4455-6677-8899-aabbccddeeff")},
      // 20 cycles of 400 years after 2000, 5 and 6 before it.
      {1082, be(2921940, 4), Cell::temporal("+10000-01-01", false)},
      {1082, be(static_cast<std::uint32_t>(-730485), 4), Cell::temporal("0000-01-01", false)},
      {1082, be(static_cast<std::uint32_t>(-876582), 4), Cell::temporal("-0400-01-01", false)},
      {1114, be(123, 8), Cell::temporal("2000-01-01 00:00:00.000123", false)},
      {1083, be(86'399'999'999ull, 8), Cell::temporal("23:59:59.999999", false)},
      {1083, be(86'400'000'000ull, 8), Cell::temporal("24:00:00", false)},
      {1083, be(86'400'000'001ull, 8), Cell::unsupported("time")},
  };
  for (const auto& c : cases) EXPECT_EQ(convert(c.oid, c.raw), c.cell) << c.oid;
  // The sign is written once for the whole time, and hours may take more than two digits.
  EXPECT_EQ(pg_interval_text(-(100 * 3600'000'000LL + 1), 0, 0), "-100:00:00.000001");
  // The singular is kept for exactly 1; -1 takes the plural.
  EXPECT_EQ(pg_interval_text(0, -1, -1), "-1 mons -1 days");
}

TEST(PgValues, TextCutOnCharacterBoundary) {
  const std::string big(300'000, 'a');
  const Cell cut = convert(25, text_bytes(big));
  ASSERT_EQ(cut.kind(), core::CellKind::text);
  EXPECT_EQ(std::get<Cell::Text>(cut.v).value.size(), core::kPageTextLimit);
  EXPECT_EQ(std::get<Cell::Text>(cut.v).truncated, true);
  EXPECT_EQ(convert(25, text_bytes(std::string(core::kPageTextLimit, 'a'))).is_shortened(), false);
  // The two bytes of U+00E9 lie on either side of the limit. Cutting at the limit would leave half
  // a character, so the whole character goes and the text ends one byte short.
  std::string straddling(core::kPageTextLimit - 1, 'a');
  straddling += "\u00e9";
  const Cell c = convert(25, text_bytes(straddling));
  EXPECT_EQ(std::get<Cell::Text>(c.v).value.size(), core::kPageTextLimit - 1);
  // Unlimited conversions keep everything.
  EXPECT_FALSE(convert(25, text_bytes(big), kPgNoLimits).is_shortened());
}

// The page writer's JSON against the cell it stands for: the same bytes and
// the same byte count for the page bound, appended after what was there.
void expect_json_of_cell(const PgType& type, const Bytes& raw, bool is_null,
                         const PgCellLimits& limits) {
  const Cell cell = pg_column_cell(type, raw.data(), raw.size(), is_null, limits);
  // Starting from a non-empty string shows that the writer appends; one that assigned or cleared
  // would lose the bracket.
  std::string out = "[";
  const std::size_t bytes = append_pg_cell_json(out, type, raw.data(), raw.size(), is_null, limits);
  EXPECT_EQ(out, "[" + core::to_json(cell)) << type.name << " " << ::testing::PrintToString(raw);
  EXPECT_EQ(bytes, core::approx_json_bytes(cell)) << type.name;
  // A file export writes the same value as text: what the whole cell's text is.
  if (!is_null) {
    // The text writer takes no limits, so it is compared with the unlimited cell and not with
    // `cell`, which may be shortened.
    const Cell whole = pg_column_cell(type, raw.data(), raw.size(), false, kPgNoLimits);
    std::string text = "x";
    append_pg_cell_text(text, type, raw.data(), raw.size());
    // Where the cell has no text, the writer must append nothing.
    EXPECT_EQ(text, "x" + whole.to_text().value_or(""))
        << type.name << " " << ::testing::PrintToString(raw);
    // A data compare reads the same text with its kind, and gets the cell back.
    core::TextRows rows;
    rows.width = 1;
    std::optional<Cell> unsupported;
    const std::uint8_t kind =
        append_pg_cell_text(rows.text, type, raw.data(), raw.size(), unsupported);
    if (unsupported) rows.unsupported.emplace_back(0, std::move(*unsupported));
    rows.end_field(false, kind);
    EXPECT_EQ("x" + rows.text, text) << type.name << " " << ::testing::PrintToString(raw);
    // The full way back: text, kind and any unsupported cell kept beside them must rebuild the
    // cell exactly.
    EXPECT_EQ(rows.cell(0), whole) << type.name << " " << ::testing::PrintToString(raw);
  }
}

TEST(PgValues, CellJsonWrittenDirectlyIsTheCellsJson) {
  const Bytes uuid = sample_uuid();
  // Five bytes of text and a binary head of two. The accented row counts bytes, not characters: h,
  // the two bytes of U+00E9, l and l fill the five.
  const PgCellLimits five{5, 2};
  const struct {
    std::uint32_t oid;
    Bytes raw;
    PgCellLimits limits = kPgPageLimits;
  } cases[] = {
      {16, Bytes{1}},
      {16, Bytes{0}},
      {16, Bytes{1, 1}},
      {21, be(0x8000, 2)},
      {21, be(1, 3)},
      {23, be(0x80000000u, 4)},
      {23, be(7, 8)},
      {20, be(0x8000000000000000ull, 8)},
      {26, be(0xFFFFFFFFu, 4)},
      {700, be(0x3dcccccd, 4)},
      {701, be(0x7ff8000000000000ull, 8)},
      {790, be(7, 8)},
      {1700, numeric(0, 0, 4, {123, 4500})},
      {1700, numeric(0, 0xC000, 0, {})},
      {1700, numeric(static_cast<std::uint16_t>(-1), 0x4000, 2, {5000})},
      {1700, Bytes{0, 1, 0}},
      {25, text_bytes("plain")},
      {25, text_bytes("quote \" back \\ tab \t nul")},
      {25, Bytes{'a', 0, 0x1f, 'b'}},
      {25, Bytes{0xFF}},
      {25, text_bytes("")},
      {1043, text_bytes("h\u00e9llo w\u00f6rld"), five},
      {1042, text_bytes("abcdef"), five},
      {19, text_bytes("name")},
      {705, text_bytes("unknown")},
      {142, text_bytes("<a/>")},
      {25, text_bytes(std::string(core::kPageTextLimit + 3, 'x'))},
      {25, text_bytes(std::string(core::kPageTextLimit + 3, 'x')), kPgNoLimits},
      {114, text_bytes(R"({"a": "b"})")},
      {114, text_bytes(R"({"a": 1234})"), five},
      {3802, Bytes{1, '[', ']'}},
      {3802, Bytes{2, '[', ']'}},
      {3802, Bytes{}},
      {1082, be(0x7FFFFFFF, 4)},
      {1082, be(0x80000000u, 4)},
      {1082, be(2921940, 4)},
      {1082, be(static_cast<std::uint32_t>(-876582), 4)},
      {1082, be(0x7FFFFFFE, 4)},
      {1083, be(86'399'999'999ull, 8)},
      {1083, be(86'400'000'000ull, 8)},
      {1114, be(123, 8)},
      {1114, be(static_cast<std::uint64_t>(-750'000LL), 8)},
      {1184, be(762609600000000ull, 8)},
      {1184, be(0x7FFFFFFFFFFFFFFFull, 8)},
      {1184, be(0x8000000000000000ull, 8)},
      {1184, be(0x7FFFFFFFFFFFFFF0ull, 8)},
      {1184, be(1, 4)},
      {2950, uuid},
      {2950, uuid, five},
      {2950, Bytes{1, 2}},
      {17, Bytes{0xde, 0xad, 0xbe, 0xef}, five},
      {18, Bytes{0xE9}},
      {869, Bytes{2, 32, 0, 4, 10, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    expect_json_of_cell(*builtin_pg_type(c.oid), c.raw, false, c.limits);
    // The same bytes with the null flag set: the flag has to win over bytes that could be read.
    expect_json_of_cell(*builtin_pg_type(c.oid), c.raw, true, c.limits);
  }
  PgType mood{70000, "mood", PgTypeKind::enumeration, nullptr};
  expect_json_of_cell(mood, text_bytes("happy"), false, kPgPageLimits);
  // 0xC3 opens a two-byte UTF-8 sequence that never ends, so this label is not valid text.
  expect_json_of_cell(mood, Bytes{0xC3}, false, kPgPageLimits);
  // A domain is read through its member: four bytes are a valid int4, the two bytes of the second
  // call are not.
  PgType positive{99999, "positive", PgTypeKind::domain, builtin_pg_type(23)};
  expect_json_of_cell(positive, be(5, 4), false, kPgPageLimits);
  expect_json_of_cell(positive, be(5, 2), false, kPgPageLimits);
  expect_json_of_cell(*array_of(23), array_bytes(23, {2}, {int4_bytes(1), int4_bytes(2)}), false,
                      kPgPageLimits);
  PgType point{600, "point", PgTypeKind::simple, nullptr};
  expect_json_of_cell(point, text_bytes("(1,2)"), false, kPgPageLimits);
}

TEST(PgValues, CellJsonOfArbitraryBytesIsTheCellsJson) {
  // Damaged or hostile values take the same way out on both paths.
  std::mt19937 random(20240101);
  std::uniform_int_distribution<int> byte(0, 255);
  const std::uint32_t oids[] = {16,   17,   18,   19,   20,   21,   23,   25,   26,   114,  142,
                                650,  700,  701,  705,  790,  829,  869,  1042, 1043, 1082, 1083,
                                1114, 1184, 1186, 1266, 1560, 1562, 1700, 2950, 3802};
  for (std::uint32_t oid : oids) {
    // Sizes 0 to 20 cover the fixed widths up to 16 bytes as well as lengths just below and above
    // them. With 31 OIDs and 8 tries each, that makes 5208 values.
    for (std::size_t size = 0; size <= 20; ++size) {
      for (int i = 0; i < 8; ++i) {
        Bytes raw(size);
        for (auto& b : raw) b = static_cast<std::uint8_t>(byte(random));
        expect_json_of_cell(*builtin_pg_type(oid), raw, false, kPgPageLimits);
      }
    }
  }
}

// An unsupported cell carries the raw text when the bytes are printable, as with the point. The
// range holds zero bytes and gets the type name alone.
TEST(PgValues, OtherTypesAreUnsupported) {
  PgType range{3904, "int4range", PgTypeKind::range, nullptr};
  const Bytes raw{1, 0, 0, 0, 4, 0, 0, 0, 1};
  EXPECT_EQ(pg_column_cell(range, raw.data(), raw.size(), false, kPgPageLimits), Cell::unsupported("int4range"));
  PgType point{600, "point", PgTypeKind::simple, nullptr};
  const Bytes printable = text_bytes("(1,2)");
  EXPECT_EQ(pg_column_cell(point, printable.data(), printable.size(), false, kPgPageLimits),
            Cell::unsupported("point", "(1,2)"));
  EXPECT_EQ(pg_column_cell(point, nullptr, 0, true, kPgPageLimits), Cell::null());
  auto domain = std::make_shared<PgType>(PgType{99999, "positive", PgTypeKind::domain, builtin_pg_type(23)});
  // The domain reports its own name and is not numeric although its base type is int4.
  EXPECT_EQ(pg_column_meta("n", *domain), (core::ColumnMeta{"n", "positive", false}));
  EXPECT_EQ(pg_column_meta("n", *builtin_pg_type(1700)), (core::ColumnMeta{"n", "numeric", true}));
  EXPECT_TRUE(pg_type_decoded_natively(3802));
  // 705 has a built-in type entry, used in the tests above, but does not count as decoded
  // natively.
  EXPECT_FALSE(pg_type_decoded_natively(705));
  EXPECT_FALSE(pg_type_decoded_natively(0));
}

}  // namespace
}  // namespace zv::engines::postgres
