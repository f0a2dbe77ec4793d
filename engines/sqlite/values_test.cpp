#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "engines/sqlite/values.h"
#include "engines/sqlite/explain.h"

namespace zv::engines::sqlite {
namespace {

using core::Cell;
using core::ErrorKind;
using V = SqliteValue;

LibraryError fail(int code, std::string message) {
  LibraryError e;
  e.extended_code = code;
  e.message = std::move(message);
  return e;
}

LibraryError bind(std::string message) {
  LibraryError e = fail(0, std::move(message));
  e.type = LibraryError::Type::binding;
  return e;
}

TEST(SqliteErrorTest, ConvertsByCodeThenText) {
  using T = LibraryError::Type;
  const struct {
    LibraryError error;
    ErrorKind kind;
    std::optional<std::string> code;
    std::optional<std::string> action;
  } cases[] = {
      {fail(2067, "UNIQUE constraint failed: t.id"), ErrorKind::constraint, "2067", {}},
      {fail(SQLITE_BUSY, "database is locked"), ErrorKind::server, "5",
       "Another connection or program is writing to this file. Try again in a moment."},
      {fail(SQLITE_NOTADB, "file is not a database"), ErrorKind::storage, "26",
       "Choose a SQLite database file."},
      {fail(SQLITE_READONLY, "attempt to write a readonly database"), ErrorKind::permission, "8",
       "The database file is read-only, or the connection is."},
      {fail(SQLITE_INTERRUPT, "interrupted"), ErrorKind::cancelled, "9", {}},
      {fail(SQLITE_ERROR, "no such table: x"), ErrorKind::not_found, "1",
       "Check the name and its database."},
      {fail(SQLITE_ERROR, "incomplete input"), ErrorKind::syntax, "1", {}},
      {fail(SQLITE_TOOBIG, "string or blob too big"), ErrorKind::invalid_input, "18", {}},
      {fail(SQLITE_ERROR, "something else"), ErrorKind::server, "1", {}},
      {{T::positioned, 0, "near \"x\": syntax error", "x", 3}, ErrorKind::syntax, {}, {}},
      {{T::positioned, 0, "no such column: q", "q", 7}, ErrorKind::not_found, {},
       "Check the name and its database."},
      {bind("Multiple statements provided"), ErrorKind::invalid_input, {}, {}},
  };
  for (const auto& c : cases) {
    const core::Error e = convert_sqlite_error(c.error);
    EXPECT_EQ(e.kind, c.kind) << c.error.message;
    EXPECT_EQ(e.code, c.code) << c.error.message;
    EXPECT_EQ(e.action, c.action) << c.error.message;
  }
  const core::Error positioned = convert_sqlite_error({T::positioned, 0, "near \"x\": syntax error", "a x", 2});
  EXPECT_EQ(positioned.message, "near \"x\": syntax error in \"a x\" at offset 2");
  EXPECT_EQ(positioned.position, 2u);
}

TEST(SqliteErrorTest, ClassifiesServerTexts) {
  const struct {
    std::string_view text;
    ErrorKind kind;
    bool action;
  } cases[] = {
      {"UNIQUE CONSTRAINT FAILED: t.a", ErrorKind::constraint, false},
      {"no such column: q", ErrorKind::not_found, true},
      {"near \"x\": syntax error", ErrorKind::syntax, false},
      {"attempt to write a readonly database", ErrorKind::permission, false},
      {"interrupted", ErrorKind::cancelled, false},
      {"database is locked", ErrorKind::server, true},
      {"", ErrorKind::server, false},
  };
  for (const auto& c : cases) {
    auto [kind, action] = classify_sqlite_error(c.text);
    EXPECT_EQ(kind, c.kind) << c.text;
    EXPECT_EQ(action.has_value(), c.action) << c.text;
  }
}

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

TEST(SqlitePlanTest, FormatsRowsIntoATree) {
  const auto plan = format_query_plan({{2, 0, "SCAN t"}, {5, 0, "USE TEMP B-TREE FOR ORDER BY"},
                                       {7, 2, "CO-ROUTINE sub"}, {9, 7, "scan lower"}, {11, 99, "ORPHAN x"}});
  EXPECT_EQ(plan.raw,
            "SCAN t\nUSE TEMP B-TREE FOR ORDER BY\n  CO-ROUTINE sub\n    scan lower\n  ORPHAN x");
  ASSERT_TRUE(plan.plan);
  EXPECT_EQ(plan.plan->label, "QUERY PLAN");
  ASSERT_EQ(plan.plan->children.size(), 2u);
  EXPECT_EQ(plan.plan->children[0].label, "SCAN");
  EXPECT_EQ(plan.plan->children[0].detail, "t");
  EXPECT_EQ(plan.plan->children[1].label, "USE");
  const auto& co = plan.plan->children[0].children.at(0);
  EXPECT_EQ(co.label, "CO-ROUTINE");
  EXPECT_EQ(co.children.at(0).label, "scan lower");
  EXPECT_EQ(co.children.at(0).detail, std::nullopt);

  const auto single = format_query_plan({{3, 0, "SCAN t"}});
  EXPECT_EQ(single.plan->label, "SCAN");
  EXPECT_EQ(format_query_plan({}).plan->label, "QUERY PLAN");
  EXPECT_EQ(format_query_plan({}).raw, "");
  // Rows from a server may link in a cycle; the walk still ends.
  const auto cycle = format_query_plan({{1, 2, "A"}, {2, 1, "B"}});
  EXPECT_EQ(cycle.plan->children.size(), 0u);
}

}  // namespace
}  // namespace zv::engines::sqlite
