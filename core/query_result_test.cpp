/*
 * Checks the JSON text of query results, the paging flag and budget, and the reading of columns.
 * Written text is compared byte for byte with literals, so key order and the nulls for absent
 * values are fixed here. Page text built row by row is held against to_json, and a written row is
 * read back, so writers and reader have to agree.
 */
#include "core/query_result.h"

#include <gtest/gtest.h>

#include "core/json/read.h"

namespace zv::core {
namespace {

// Leaves affected and notices unset, so their empty forms, null and [], turn up in the exact text.
QueryResult sample_result(bool has_more) {
  QueryResult r;
  r.columns = {{"id", "int4", true}, {"name", "text", false}};
  r.rows = {{Cell::number("1"), Cell::text("a")}, {Cell::number("2"), Cell::null()}};
  r.has_more = has_more;
  r.command = "SELECT";
  r.duration_ms = 3;
  return r;
}

TEST(QueryResultTest, WritesResultPageExactly) {
  QueryResult r = sample_result(true);
  EXPECT_EQ(to_json(r),
            R"({"columns":[{"name":"id","type_name":"int4","numeric":true},)"
            R"({"name":"name","type_name":"text","numeric":false}],)"
            R"("rows":[[{"kind":"number","value":"1"},{"kind":"text","value":"a"}],)"
            R"([{"kind":"number","value":"2"},{"kind":"null"}]],)"
            R"("has_more":true,"command":"SELECT","affected":null,"duration_ms":3,"notices":[]})");

  QueryResult u;
  u.command = "UPDATE";
  u.affected = 4;
  u.notices = {"Row counts are estimates."};
  EXPECT_EQ(to_json(u), R"({"columns":[],"rows":[],"has_more":false,"command":"UPDATE",)"
                        R"("affected":4,"duration_ms":0,"notices":["Row counts are estimates."]})");

  // One row with no cells has to come out as [[]], not as an empty list of rows.
  RowPage p{{{}}, false, 9};
  EXPECT_EQ(to_json(p), R"({"rows":[[]],"has_more":false,"duration_ms":9})");
}

TEST(QueryResultTest, PiecewisePageTextIsThePageText) {
  const Row mixed{Cell::number("1"), Cell::text("a\"b"), Cell::null(), Cell::boolean(true)};
  // The cases cover no rows, a row without cells, one row and several. The long number is the
  // largest 64-bit value, whose 20 digits have to fit the buffer in end_row_page_json.
  const struct {
    std::vector<Row> rows;
    bool has_more;
    std::uint64_t duration_ms;
  } cases[] = {
      {{}, false, 0},
      {{{}}, true, 1},
      {{mixed}, false, 18'446'744'073'709'551'615ull},
      {{mixed, {Cell::temporal("2024-01-01", false)}, mixed}, true, 42},
  };
  for (const auto& c : cases) {
    std::string text(kRowPageJsonHead);
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      if (i > 0) text += ',';
      // Each row gets a fresh writer on the same string, so the loop has to add the commas between
      // rows.
      json::Writer w(text);
      write_row(w, c.rows[i]);
    }
    end_row_page_json(text, c.has_more, c.duration_ms);
    EXPECT_EQ(text, to_json(RowPage{c.rows, c.has_more, c.duration_ms}));
  }
}

TEST(QueryResultTest, RowsReadBackFromTheirText) {
  // Holds at least one cell of each kind that approx_json_bytes tells apart. row_from_json turns a
  // cell it cannot read into an unsupported one, which would make the comparison below fail.
  const Row row{Cell::number("1"),
                Cell(Cell::Text{"cut \"\\\n", true}),
                Cell::null(),
                Cell::boolean(false),
                Cell::temporal("2024-01-01T00:00:00+00:00", true),
                Cell(Cell::Json{"{\"a\":1}", std::nullopt}),
                Cell(Cell::Binary{40, "00ff"}),
                Cell::unsupported("point", "(1,2)"),
                Cell::unsupported("box")};
  std::string text;
  json::Writer w(text);
  write_row(w, row);
  EXPECT_EQ(row_from_json(text), row);
  EXPECT_EQ(row_from_json("[]"), Row{});
}

TEST(QueryResultTest, WritesOutcomes) {
  StatementOutcome ok_outcome{0, 0, 8, QueryResult{}, std::nullopt, false};
  EXPECT_EQ(to_json(ok_outcome),
            R"({"index":0,"from":0,"to":8,"result":{"columns":[],"rows":[],"has_more":false,)"
            R"("command":"","affected":null,"duration_ms":0,"notices":[]},"error":null,)"
            R"("can_fetch_more":false})");

  StatementOutcome failed{1, 9, 20, std::nullopt, Error::syntax("Bad statement."), false};
  EXPECT_EQ(to_json(failed),
            R"({"index":1,"from":9,"to":20,"result":null,"error":{"kind":"syntax","code":null,)"
            R"("message":"Bad statement.","detail":null,"hint":null,"action":null,)"
            R"("position":null},"can_fetch_more":false})");
}

TEST(QueryResultTest, OnlyTheLastOutcomeCanFetchMore) {
  std::vector<StatementOutcome> run(3);
  run[0].result = sample_result(false);
  run[1].result = sample_result(false);
  run[2].result = sample_result(true);
  mark_fetchable(run);
  EXPECT_FALSE(run[0].can_fetch_more);
  EXPECT_FALSE(run[1].can_fetch_more);
  EXPECT_TRUE(run[2].can_fetch_more);

  // The first call left run[2] flagged, so this also checks that an old flag is cleared. run[1]
  // has more rows but is not last, so no outcome is flagged.
  run[1].result = sample_result(true);
  run[2].result = sample_result(false);
  mark_fetchable(run);
  for (const auto& o : run) EXPECT_FALSE(o.can_fetch_more);

  run[2].result.reset();
  run[2].error = Error::syntax("x.");
  mark_fetchable(run);
  EXPECT_FALSE(run[2].can_fetch_more);
}

TEST(QueryResultTest, PageBudgetCountsTheTextOfEveryCell) {
  // The estimate is never below the text a cell writes, so the bound holds.
  const Row row{Cell::text(std::string(1000, 'x')), Cell::null(), Cell::number("12.5")};
  std::size_t written = 0;
  for (const Cell& c : row) written += to_json(c).size();
  // With 32 bytes of overhead per cell the row counts as 1000 + 0 + 4 + 96 = 1100, against 1073
  // bytes written. The limit is 3219: one row stays below it, and three rows reach 3300.
  PageBudget budget(written * 3);
  EXPECT_FALSE(budget.full());
  budget.add(row);
  EXPECT_GE(budget.used(), written);
  EXPECT_FALSE(budget.full());
  budget.add(row);
  budget.add(row);
  EXPECT_TRUE(budget.full());
}

TEST(QueryResultTest, ReadsColumns) {
  auto read = [](std::string_view text) {
    return json::read_text<std::vector<ColumnMeta>>(
        text, [](const json::Value& v) -> json::Read<std::vector<ColumnMeta>> {
          std::vector<ColumnMeta> cols;
          auto r = json::read_into(v, cols);
          if (!r) return std::unexpected(r.error());
          return cols;
        });
  };
  // An unknown key such as extra is ignored, and a column may also come as an array in field
  // order.
  auto ok = read(R"([{"name":"a","type_name":"int","numeric":true,"extra":1},["b","text",false]])");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(*ok, (std::vector<ColumnMeta>{{"a", "int", true}, {"b", "text", false}}));

  // Arrays of the wrong length fail in two places with different wording: read_json itself refuses
  // more than three elements, and a shorter array is left to json::read_struct.
  const struct {
    std::string_view json;
    std::string_view error;
  } cases[] = {
      {R"([{"name":"a","type_name":"int"}])", "missing field `numeric`"},
      {R"([{"name":"a","name":"b","type_name":"int","numeric":true}])", "duplicate field `name`"},
      {R"([{"name":1,"type_name":"int","numeric":true}])", "invalid type: integer `1`, expected a string"},
      {R"([{"name":"a","type_name":"int","numeric":"yes"}])",
       "invalid type: string \"yes\", expected a boolean"},
      {R"([["a","int"]])", "invalid length 2, expected struct ColumnMeta with 3 elements"},
      {R"([["a","int",true,1]])", "invalid length 4, expected 3 elements in sequence"},
      {R"({"name":"a"})", "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    auto r = read(c.json);
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_TRUE(r.error().starts_with(c.error)) << c.json << " gave " << r.error();
  }
}

}  // namespace
}  // namespace zv::core
