#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engines/sqlite/values.h"

namespace zv::engines::sqlite {
namespace {

using core::Cell;
using V = SqliteValue;

TEST(SqliteValueTest, NumericDeclaredTypes) {
  for (std::string_view t : {"INTEGER", "bigint", "DECIMAL(10,2)", "double precision", "NUMERIC", "point", "Float"}) {
    EXPECT_TRUE(is_numeric_decltype(t)) << t;
  }
  for (std::string_view t : {"", "TEXT", "BLOB", "json", "date"}) EXPECT_FALSE(is_numeric_decltype(t)) << t;
}

TEST(SqliteValueTest, CellsAndTexts) {
  const auto real = [](double d) { V v; v.type = V::Type::real; v.real = d; return v; };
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

  const std::string big = std::string(262'143, 'a') + "\xC3\xA9" + std::string(40'000, 'b');
  const Cell cut = sqlite_value_to_cell({V::Type::text, 0, 0, big}, "TEXT", 262'144, 32);
  const auto& t = std::get<Cell::Text>(cut.v);
  EXPECT_EQ(t.value.size(), 262'143u);  // the two-byte character would cross the limit
  EXPECT_EQ(t.truncated, true);
  EXPECT_EQ(std::get<Cell::Text>(sqlite_value_to_cell({V::Type::text, 0, 0, "short"}, "", 262'144, 32).v).truncated,
            std::nullopt);
  EXPECT_EQ(sqlite_value_to_cell({V::Type::text, 0, 0, "a\xFF" "b"}, "", {}, {}), Cell::text("a\xEF\xBF\xBD" "b"));

  const std::string blob(1000, '\x01');
  const Cell b = sqlite_value_to_cell({V::Type::blob, 0, 0, blob}, "", {}, 32);
  std::string head;
  for (int i = 0; i < 32; ++i) head += "01";
  EXPECT_EQ(b, Cell(Cell::Binary{1000, head}));
  EXPECT_EQ(sqlite_value_to_cell({V::Type::blob, 0, 0, ""}, "", {}, 32), Cell(Cell::Binary{0, ""}));
  EXPECT_EQ(sqlite_value_to_cell({V::Type::integer, -42, 0, {}}, "", {}, {}), Cell::number("-42"));
  EXPECT_EQ(sqlite_value_text({}), std::nullopt);
}

}  // namespace
}  // namespace zv::engines::sqlite
