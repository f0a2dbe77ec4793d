/*
 * Checks type names, column metadata, cells, JSON and row texts with hand-built columns and
 * values. The cell tests separate values that arrive as bytes, where the column decides the
 * meaning, from typed ones. The JSON test has no expected strings of its own: it compares
 * `append_value_json` with the cell built from the same arguments, so it relies on the cell tests
 * for correctness. Text limits are tried at, just above and inside a character.
 */
#include "engines/mysql/values.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace zv::engines::mysql {
namespace {

using core::Cell;

// The default charset is not the binary one, so string and blob columns count as text unless a
// test passes 63.
ColumnDef col(FieldType t, std::uint16_t charset = 45, std::uint32_t flags = 0,
              std::uint32_t decimals = 0) {
  return ColumnDef{"c", static_cast<std::uint8_t>(t), charset, flags, decimals};
}

TEST(MysqlTypeName, ByFlagsThenTypeCode) {
  struct Case {
    ColumnDef column;
    std::string name;
  };
  // The SET case also carries the unsigned flag, and must not get the suffix. Neither must the two
  // timestamps, which are not numbers. Type code 200 is absent from the enum and checks that an
  // unlisted code still gets a name.
  const Case cases[] = {
      {col(FieldType::longlong, 63, kUnsignedFlag), "bigint unsigned"},
      {col(FieldType::string, 45, kEnumFlag), "enum"},
      {col(FieldType::string, 45, kSetFlag | kUnsignedFlag), "set"},
      {col(FieldType::string, 63), "binary"},
      {col(FieldType::string, 45), "char"},
      {col(FieldType::blob, 45), "text"},
      {col(FieldType::blob, 63), "blob"},
      {col(FieldType::var_string, 63), "varbinary"},
      {col(FieldType::varchar, 45), "varchar"},
      {col(FieldType::newdecimal), "decimal"},
      {col(FieldType::int24, 63, kUnsignedFlag), "mediumint unsigned"},
      {col(FieldType::datetime2), "datetime"},
      {col(FieldType::timestamp, 63, kUnsignedFlag), "timestamp"},
      {col(FieldType::timestamp2, 63, kUnsignedFlag), "timestamp"},
      {col(FieldType::json), "json"},
      {col(FieldType::null), "unknown"},
      {ColumnDef{"c", 200, 45, 0, 0}, "unknown"},
  };
  for (const Case& c : cases) EXPECT_EQ(mysql_type_name(c.column), c.name) << c.name;
}

TEST(MysqlColumns, NumericExcludesBitAndNamesAreRepairedUtf8) {
  // The third name ends in a byte that is never valid in UTF-8, so it must come back as U+FFFD,
  // three bytes long.
  std::vector<ColumnDef> cols = {col(FieldType::year), col(FieldType::bit, 63),
                                 ColumnDef{"a\xff", 3, 63, 0, 0}};
  auto metas = column_metas(cols);
  EXPECT_TRUE(metas[0].numeric);
  EXPECT_FALSE(metas[1].numeric);
  EXPECT_EQ(metas[2].name, "a\xEF\xBF\xBD");
}

TEST(MysqlValueToCell, BytesByColumnType) {
  const std::string bytes100(100, '\xab');
  // 100 bytes with a head of 32: the cell keeps the full length of 100, but the hex text covers
  // the first 32 bytes, 64 digits.
  Cell varbinary = value_to_cell(std::string_view(bytes100), col(FieldType::var_string, 63), 262144, 32);
  ASSERT_EQ(varbinary.kind(), core::CellKind::binary);
  EXPECT_EQ(std::get<Cell::Binary>(varbinary.v).length, 100u);
  std::string ab32;
  for (int i = 0; i < 32; ++i) ab32 += "ab";
  EXPECT_EQ(std::get<Cell::Binary>(varbinary.v).head_hex, ab32);

  // The length is passed explicitly, so the view's size doesn't depend on a terminator.
  Cell bit = value_to_cell(std::string_view("\x01", 1), col(FieldType::bit, 63), 262144, 32);
  EXPECT_EQ(bit, core::binary_cell(std::string_view("\x01", 1), 32));
  EXPECT_EQ(std::get<Cell::Binary>(bit.v).head_hex, "01");

  const std::string decimal = "12345678901234567890.1234567890";
  // The limit of 4 is far below the 31 characters of this number, which must still come through
  // whole.
  EXPECT_EQ(value_to_cell(std::string_view(decimal), col(FieldType::newdecimal), 4, 32),
            Cell::number(decimal));
  // A time that arrives as text is passed on as sent; the column's decimals play no part.
  EXPECT_EQ(value_to_cell(std::string_view("2024-01-02 03:04:05.678"), col(FieldType::datetime, 63, 0, 3),
                          262144, 32),
            Cell::temporal("2024-01-02 03:04:05.678", false));
  // NULL wins over the column type: no empty text or binary cell appears.
  EXPECT_EQ(value_to_cell(NullValue{}, col(FieldType::blob), 10, 10), Cell::null());
}

TEST(MysqlValueToCell, TextAndJsonCutOnACharacterBoundary) {
  // 262,141 ASCII bytes and one 4-byte character ending at byte 262,145.
  std::string text(262141, 'x');
  text += "\xF0\x9F\x98\x80";
  ASSERT_EQ(text.size(), 262145u);
  // The limit of 262,144 falls inside the last character, after three of its four bytes. The whole
  // character is dropped, which leaves 262,141 bytes.
  Cell cut = value_to_cell(std::string_view(text), col(FieldType::blob, 45), 262144, 32);
  const auto& t = std::get<Cell::Text>(cut.v);
  EXPECT_EQ(t.value.size(), 262141u);
  EXPECT_EQ(t.truncated, true);

  // The column has the binary charset, yet the value must become a JSON cell. Its 13 bytes exceed
  // the limit of 5, and the flag tells readers that the text is no longer complete JSON.
  Cell json_cut = value_to_cell(std::string_view(R"({"a":"bcdef"})"), col(FieldType::json, 63), 5, 32);
  EXPECT_EQ(std::get<Cell::Json>(json_cut.v).truncated, true);
  Cell json_whole = value_to_cell(std::string_view("[1]"), col(FieldType::json, 63), 5, 32);
  EXPECT_EQ(json_whole, Cell::json("[1]"));
  // Bad bytes are repaired before the cut, which then still keeps whole characters.
  Cell repaired = value_to_cell(std::string_view("ab\xff\xff" "cdef"), col(FieldType::var_string), 5, 32);
  // Each bad byte becomes three bytes, so "ab" and the first replacement fill the limit of 5
  // exactly and the second replacement is cut away.
  EXPECT_EQ(std::get<Cell::Text>(repaired.v).value, "ab\xEF\xBF\xBD");
  EXPECT_EQ(std::get<Cell::Text>(repaired.v).truncated, true);
  // Exactly at the limit stays whole and unflagged.
  EXPECT_EQ(value_to_cell(std::string_view("abcde"), col(FieldType::var_string), 5, 32), Cell::text("abcde"));
}

TEST(MysqlValueToCell, BinaryProtocolValues) {
  struct Case {
    Value value;
    ColumnDef column;
    Cell cell;
  };
  // The unsigned maximum would print as -1 if it passed through a signed type. 1e21 must appear
  // without an exponent. The same 678000 microseconds give ".678" with 3 decimals and nothing with
  // 0, and 500000 give ".5" with 1. One day and two hours become 26 hours, with the sign in front.
  const Case cases[] = {
      {std::int64_t{-42}, col(FieldType::longlong), Cell::number("-42")},
      {std::numeric_limits<std::uint64_t>::max(), col(FieldType::longlong, 63, kUnsignedFlag),
       Cell::number("18446744073709551615")},
      {0.1f, col(FieldType::float32), Cell::number("0.1")},
      {1e21, col(FieldType::float64), Cell::number("1000000000000000000000")},
      {DateTimeValue{2024, 1, 2, 3, 4, 5, 678000}, col(FieldType::datetime, 63, 0, 3),
       Cell::temporal("2024-01-02 03:04:05.678", false)},
      {DateTimeValue{2024, 1, 2, 3, 4, 5, 678000}, col(FieldType::datetime, 63, 0, 0),
       Cell::temporal("2024-01-02 03:04:05", false)},
      {DateTimeValue{2024, 1, 2, 0, 0, 0, 0}, col(FieldType::date), Cell::temporal("2024-01-02", false)},
      {TimeValue{true, 1, 2, 0, 0, 0}, col(FieldType::time), Cell::temporal("-26:00:00", false)},
      {TimeValue{false, 0, 1, 2, 3, 500000}, col(FieldType::time, 63, 0, 1),
       Cell::temporal("01:02:03.5", false)},
  };
  for (const Case& c : cases) EXPECT_EQ(value_to_cell(c.value, c.column, 262144, 32), c.cell) << to_json(c.cell);
}

// The page writer skips the cell for common values; its text and byte count
// must be the cell's, whatever the value.
TEST(MysqlValueJson, WritesTheBytesOfTheCell) {
  using namespace std::string_view_literals;
  struct Case {
    Value value;
    ColumnDef column;
    std::optional<std::size_t> limit;
  };
  // Together the cases take both routes: valid texts, numbers and times are written directly,
  // while bad bytes, binary columns and typed values go through a cell. The `sv` suffix keeps the
  // length of literals with a zero byte inside, which a plain pointer would end there. Six bytes
  // at limit 6 stay whole and seven are cut. The number case has a limit of 2 and must ignore it.
  // The last case has 60 microseconds at 3 decimals, which print as ".000".
  const Case cases[] = {
      {NullValue{}, col(FieldType::varchar), std::nullopt},
      {"plain"sv, col(FieldType::varchar), std::nullopt},
      {"quote \" back \\ nul \0 tab\t"sv, col(FieldType::blob), std::nullopt},
      {"h\xC3\xA9llo \xEF\xBF\xBD"sv, col(FieldType::varchar), std::nullopt},
      {"bad \xC3\x28 and \xFF"sv, col(FieldType::varchar), std::nullopt},
      {"\xC3\xA9\xC3\xA9\xC3\xA9"sv, col(FieldType::varchar), 3},
      {"abcdef"sv, col(FieldType::varchar), 6},
      {"abcdefg"sv, col(FieldType::varchar), 6},
      {R"({"a": [1, 2]})"sv, col(FieldType::json), 4},
      {"-12.50"sv, col(FieldType::newdecimal), 2},
      {"18446744073709551615"sv, col(FieldType::longlong, 63, kUnsignedFlag), std::nullopt},
      {"2024-02-29 23:59:59.123456"sv, col(FieldType::datetime2), std::nullopt},
      {"\x00\xFF\x10"sv, col(FieldType::blob, 63), std::nullopt},
      {"bits"sv, col(FieldType::bit, 63), std::nullopt},
      {std::int64_t{-7}, col(FieldType::longlong), std::nullopt},
      {2.5, col(FieldType::float64), std::nullopt},
      {DateTimeValue{2024, 1, 2, 3, 4, 5, 60}, col(FieldType::datetime2, 63, 0, 3), std::nullopt},
  };
  for (const Case& c : cases) {
    // Starting from a non-empty string shows that the function appends and leaves earlier output
    // alone.
    std::string text = "[";
    // A head of 2 is shorter than the three-byte blob above, so the shortened binary form is
    // compared as well.
    const std::size_t bytes = append_value_json(text, c.value, c.column, c.limit, 2);
    const Cell cell = value_to_cell(c.value, c.column, c.limit, 2);
    EXPECT_EQ(text, "[" + core::to_json(cell)) << core::to_json(cell);
    // The count must match too, although it is an estimate and not the length of the written JSON.
    EXPECT_EQ(bytes, core::approx_json_bytes(cell)) << core::to_json(cell);
  }
}

TEST(MysqlRowText, LiteralTextsAndMissingValues) {
  const std::vector<Value> row = {TimeValue{true, 1, 2, 0, 0, 0},
                                  DateTimeValue{2024, 1, 2, 0, 0, 0, 0},
                                  DateTimeValue{2024, 1, 2, 3, 4, 5, 7},
                                  NullValue{},
                                  std::string_view("x"),
                                  std::int64_t{7}};
  // Hours have at least three digits here, unlike the cell text, which would be "-26:00:00".
  EXPECT_EQ(row_text(row, 0), "-026:00:00");
  // Midnight is left out, so this reads like a plain date.
  EXPECT_EQ(row_text(row, 1), "2024-01-02");
  // The fraction is written with six digits whenever it isn't zero, as no column is there to give
  // a precision.
  EXPECT_EQ(row_text(row, 2), "2024-01-02 03:04:05.000007");
  EXPECT_EQ(row_text(row, 3), std::nullopt);
  EXPECT_EQ(row_text(row, 4), "x");
  EXPECT_EQ(row_text(row, 5), "7");
  // Index 6 is one past the end and must give nullopt, not an out-of-range access.
  EXPECT_EQ(row_text(row, 6), std::nullopt);
}

}  // namespace
}  // namespace zv::engines::mysql
