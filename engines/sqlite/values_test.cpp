/*
 * Pins down the exact text of converted SQLite values and then checks that the direct JSON writer
 * matches the way through a cell. The first two tests compare against literals written out by
 * hand. The last one takes its expected result from sqlite_value_to_cell, so it proves that the
 * two paths agree and relies on the earlier tests for the values themselves.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engines/sqlite/values.h"

namespace zv::engines::sqlite {
namespace {

using core::Cell;
using V = SqliteValue;

TEST(SqliteValueTest, NumericDeclaredTypes) {
  // "point" belongs to this list because the match is by substring and the word contains INT.
  for (std::string_view t : {"INTEGER", "bigint", "DECIMAL(10,2)", "double precision", "NUMERIC", "point", "Float"}) {
    EXPECT_TRUE(is_numeric_decltype(t)) << t;
  }
  for (std::string_view t : {"", "TEXT", "BLOB", "json", "date"}) EXPECT_FALSE(is_numeric_decltype(t)) << t;
}

TEST(SqliteValueTest, CellsAndTexts) {
  const auto real = [](double d) { V v; v.type = V::Type::real; v.real = d; return v; };
  // Each row holds the input, its cell text and its catalog text. The rows around 1e15 fix the
  // place where the cell form stops adding ".0": 999999999999999 still gets it and 1e15 does not.
  // Negative zero must keep its sign in both forms.
  const struct {
    double x;
    std::string_view cell;
    std::string_view text;
  } reals[] = {{2.0, "2.0", "2"}, {-2.0, "-2.0", "-2"}, {0.0, "0.0", "0"}, {0.5, "0.5", "0.5"},
               {0.1, "0.1", "0.1"}, {1e15, "1000000000000000", "1000000000000000"},
               {-0.0, "-0.0", "-0"}, {999'999'999'999'999.0, "999999999999999.0", "999999999999999"},
               {-999'999'999'999'999.0, "-999999999999999.0", "-999999999999999"},
               {1.0 / 0.0, "inf", "inf"}, {-1.0 / 0.0, "-inf", "-inf"}};
  for (const auto& c : reals) {
    EXPECT_EQ(sqlite_value_to_cell(real(c.x), "REAL", {}, {}), Cell::number(std::string(c.cell)));
    EXPECT_EQ(sqlite_value_text(real(c.x)), std::string(c.text));
  }

  V text{V::Type::text, 0, 0, "{\"a\":1}"};
  EXPECT_EQ(sqlite_value_to_cell(text, "JsonB", {}, {}).kind(), core::CellKind::json);
  EXPECT_EQ(sqlite_value_to_cell(text, "JSON1", {}, {}).kind(), core::CellKind::text);

  // The two-byte character fills bytes 262,143 and 262,144 counted from 0, so a limit of 262,144
  // falls between its halves. The string is a named variable because the value only borrows its
  // bytes.
  const std::string big = std::string(262'143, 'a') + "\xC3\xA9" + std::string(40'000, 'b');
  const Cell cut = sqlite_value_to_cell({V::Type::text, 0, 0, big}, "TEXT", 262'144, 32);
  const auto& t = std::get<Cell::Text>(cut.v);
  EXPECT_EQ(t.value.size(), 262'143u);  // the two-byte character would cross the limit
  EXPECT_EQ(t.truncated, true);
  EXPECT_EQ(std::get<Cell::Text>(sqlite_value_to_cell({V::Type::text, 0, 0, "short"}, "", 262'144, 32).v).truncated,
            std::nullopt);
  EXPECT_EQ(sqlite_value_to_cell({V::Type::text, 0, 0, "a\xFF" "b"}, "", {}, {}), Cell::text("a\xEF\xBF\xBD" "b"));

  // The cell must report all 1000 bytes while its hex stops after 32 of them, which is 64 digits.
  const std::string blob(1000, '\x01');
  const Cell b = sqlite_value_to_cell({V::Type::blob, 0, 0, blob}, "", {}, 32);
  std::string head;
  for (int i = 0; i < 32; ++i) head += "01";
  EXPECT_EQ(b, Cell(Cell::Binary{1000, head}));
  EXPECT_EQ(sqlite_value_to_cell({V::Type::blob, 0, 0, ""}, "", {}, 32), Cell(Cell::Binary{0, ""}));
  EXPECT_EQ(sqlite_value_to_cell({V::Type::integer, -42, 0, {}}, "", {}, {}), Cell::number("-42"));
  // A default value has the type null, which gives no text at all.
  EXPECT_EQ(sqlite_value_text({}), std::nullopt);
}

TEST(SqliteValueTest, CellJsonWrittenDirectlyIsTheCellsJson) {
  const std::string big = std::string(262'143, 'a') + "\xC3\xA9" + std::string(10, 'b');
  // The cases cover each value type and both ways through the writer: invalid UTF-8 and blobs go
  // through the cell, the others are written directly. The lowest integer is spelled as a
  // subtraction because its digits alone do not fit a signed 64-bit literal. Blobs with a zero
  // byte state their length, as the literal would otherwise end there.
  const struct {
    V value;
    std::string_view declared;
    // A case that leaves the limit out gets the page limit, while an explicit nullopt means no
    // limit. The limit of 2 falls inside the second character of its text, so only the h remains.
    std::optional<std::size_t> text_limit = core::kPageTextLimit;
    std::optional<std::size_t> binary_head = core::kPageBinaryHead;
  } cases[] = {
      {{V::Type::null, 0, 0, {}}, "TEXT"},
      {{V::Type::integer, -9'223'372'036'854'775'807 - 1, 0, {}}, "INTEGER"},
      {{V::Type::integer, 42, 0, {}}, ""},
      {{V::Type::real, 0, 2.0, {}}, "REAL"},
      {{V::Type::real, 0, -0.0, {}}, "REAL"},
      {{V::Type::real, 0, 0.1, {}}, "REAL"},
      {{V::Type::real, 0, 1.0 / 0.0, {}}, "REAL"},
      {{V::Type::real, 0, 0.0 / 0.0, {}}, "REAL"},
      {{V::Type::text, 0, 0, "plain"}, "TEXT"},
      {{V::Type::text, 0, 0, "quote \" back \\ nl \n \x01 \xC3\xA9"}, "TEXT"},
      {{V::Type::text, 0, 0, "{\"a\": 1}"}, "json"},
      {{V::Type::text, 0, 0, "{\"a\": 1}"}, "JsonB"},
      {{V::Type::text, 0, 0, "bad \xFF byte"}, "TEXT"},
      {{V::Type::text, 0, 0, "\xE2\x82"}, "TEXT"},
      {{V::Type::text, 0, 0, big}, "TEXT"},
      {{V::Type::text, 0, 0, big}, "TEXT", std::nullopt},
      {{V::Type::text, 0, 0, "h\xC3\xA9llo"}, "TEXT", 2},
      {{V::Type::text, 0, 0, ""}, "TEXT"},
      {{V::Type::blob, 0, 0, std::string_view("\x00\x01\xFF", 3)}, "BLOB"},
      {{V::Type::blob, 0, 0, std::string_view("\x00\x01\xFF", 3)}, "BLOB", 5, 1},
      {{V::Type::blob, 0, 0, {}}, "BLOB"},
  };
  for (const auto& c : cases) {
    const Cell cell = sqlite_value_to_cell(c.value, c.declared, c.text_limit, c.binary_head);
    // Starting with a bracket shows that the function appends and leaves earlier output alone.
    std::string out = "[";
    const std::size_t bytes =
        append_sqlite_cell_json(out, c.value, c.declared, c.text_limit, c.binary_head);
    EXPECT_EQ(out, "[" + core::to_json(cell)) << ::testing::PrintToString(c.value.bytes);
    // The size must match as well, since the direct path works it out without a cell.
    EXPECT_EQ(bytes, core::approx_json_bytes(cell));
  }
}

}  // namespace
}  // namespace zv::engines::sqlite
